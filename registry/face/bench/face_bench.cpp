// Row operations through the registry face on a mounted persistent tree
// (1k and 10k rows) and the read-after-write latency between two processes,
// next to SQLite in WAL mode with two connections on the same rows.  Each
// operation but the first inserts runs in ten rounds that alternate between
// the engines; the figures are the medians of the rounds' rates.
//   regface_bench [dir]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../lib/test/tree_fixture.h"
#include "regengine/sr_face.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never steps backwards, so a change of the system time during a run cannot
// distort an interval.
double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

treefx::Columns gTable;
sr_column_struct_t* const gColumns = gTable.c;

// Zero padding gives keys one length and makes text order match number order: Key(42) is
// "row00000042". Key(9999) is "row00009999", the row that the latency part names literally.
std::string Key(unsigned i) {
    char b[32];
    std::snprintf(b, sizeof b, "row%08u", i);
    return b;
}

// One engine's side of the run: a table of `rows` rows keyed by Name, and
// the row operations the rounds time.  Every write is durable on its own,
// except a bracket, which adds 100 rows in one commit (a held write; one
// transaction).
class FaceSide {
  public:
    // The row count is part of the table's path, so the two passes make separate tables under one
    // root. Writer and main later open "/Server/bench10000" by that name.
    FaceSide(const std::string& root, unsigned rows) {
        sr_open_tree(&tree_, 0, nullptr, nullptr);
        sr_mount_local_tree(tree_, const_cast<char*>("Server"), const_cast<char*>(root.c_str()), 1);
        const std::string path = "/Server/bench" + std::to_string(rows);
        if (sr_create_table(tree_, const_cast<char*>(path.c_str()), gColumns, 2, &t_) != 0)
            std::abort();
    }
    ~FaceSide() {
        sr_close_table(t_);
        sr_unmount_directory(tree_, const_cast<char*>("Server"));
        sr_close_tree(tree_);
    }
    void insert(const std::string& k, unsigned id) {
        // The three arrays run in parallel, one entry per column, and p holds pointers into v. The
        // Name value borrows k's buffer, which outlives the call.
        char* names[2] = {const_cast<char*>("Name"), const_cast<char*>("Id")};
        qv_value_t v[2];
        qv_value_t* p[2] = {&v[0], &v[1]};
        qv_data_type_t types[2] = {QV_CHAR_PTR, QV_UINT32};
        v[0].ptr_char = const_cast<char*>(k.c_str());
        v[1].val_uint32 = id;
        if (sr_add_row(t_, names, p, types, 2) != 0) std::abort();
    }
    void bracket(const std::string& prefix, unsigned first) {
        if (sr_begin_held_write(t_) != 0) std::abort();
        for (unsigned k = 0; k < 100; ++k) insert(prefix + Key(first + k), k);
        if (sr_end_held_write(t_, 1) != 0) std::abort();
    }
    // The value read is not used, but a failed lookup ends the run, so a miss is never counted as
    // a fast get.
    void get(const std::string& k) {
        char* idName[1] = {const_cast<char*>("Id")};
        qv_value_t key, out;
        qv_value_t* outs[1] = {&out};
        key.ptr_char = const_cast<char*>(k.c_str());
        if (sr_get_fields_by_key(t_, key, QV_CHAR_PTR, idName, outs, 1) != 0) std::abort();
    }
    void set(const std::string& k, unsigned id) {
        qv_value_t key, value;
        key.ptr_char = const_cast<char*>(k.c_str());
        value.val_uint32 = id;
        if (sr_set_field_by_key(t_, key, QV_CHAR_PTR, const_cast<char*>("Id"), &value, QV_UINT32) !=
            0)
            std::abort();
    }
    // A selection naming one key, its result table read for its row count.
    void select(const std::string& k) {
        sr_opaque_handle_t found = 0;
        sr_table_metadata_t* md = nullptr;
        // The checks run left to right: found is used only after the selection succeeds, and md
        // only after the metadata call does. Exactly one row is required, so the key must still be
        // in the table.
        if (sr_select(t_, nullptr, 0, &found, const_cast<char*>("Name == $S"), k.c_str()) != 0 ||
            sr_get_table_metadata(found, 0, &md) != 0 || md->number_of_rows != 1)
            std::abort();
        sr_free_table_metadata(md);
        sr_close_table(found);
    }
    void remove(const std::string& k) {
        if (sr_delete_rows(t_, const_cast<char*>("Name == $S"), k.c_str()) != 0) std::abort();
    }
    // A selection of the rows whose Id is at least `least` (Id has no
    // index in either engine), its result table read for its row count.
    unsigned selectFrom(unsigned least) {
        sr_opaque_handle_t found = 0;
        sr_table_metadata_t* md = nullptr;
        if (sr_select(t_, nullptr, 0, &found, const_cast<char*>("Id >= $UI"), least) != 0 ||
            sr_get_table_metadata(found, 0, &md) != 0)
            std::abort();
        // The count is copied out before the metadata that holds it is freed.
        const unsigned rows = md->number_of_rows;
        sr_free_table_metadata(md);
        sr_close_table(found);
        return rows;
    }

  private:
    sr_opaque_handle_t tree_ = 0, t_ = 0;
};

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error);
        std::abort();
    }
}

sqlite3* OpenSqlite(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    // Synchronous is a setting of the connection, not of the file, so it has to be set on each
    // open. FULL syncs the log at each commit, which makes each single write durable.
    Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    return db;
}

class LiteSide {
  public:
    explicit LiteSide(const std::string& file) : db_(OpenSqlite(file)) {
        // Both passes use the same database file, so rows of the 1000-row pass are still there
        // when the 10000-row pass starts. Without the DELETE, inserting "row00000000" again would
        // break the primary key. The table must also exist before the statements below can be
        // prepared.
        Exec(db_,
             "CREATE TABLE IF NOT EXISTS t (Name TEXT PRIMARY KEY, Id INTEGER); DELETE FROM t;");
        sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?, ?)", -1, &insert_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT Id FROM t WHERE Name = ?", -1, &get_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE t SET Id = ? WHERE Name = ?", -1, &set_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT Name, Id FROM t WHERE Name = ?", -1, &select_, nullptr);
        sqlite3_prepare_v2(db_, "DELETE FROM t WHERE Name = ?", -1, &remove_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT Name, Id FROM t WHERE Id >= ?", -1, &selectFrom_, nullptr);
    }
    ~LiteSide() {
        // Statements are finalized first because sqlite3_close refuses to close a connection that
        // still has any.
        for (auto* s : {insert_, get_, set_, select_, remove_, selectFrom_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    void insert(const std::string& k, unsigned id) {
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text. Outside a BEGIN, running
        // the statement is a commit of its own.
        sqlite3_bind_text(insert_, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert_, 2, int(id));
        step(insert_);
    }
    void bracket(const std::string& prefix, unsigned first) {
        Exec(db_, "BEGIN");
        for (unsigned k = 0; k < 100; ++k) insert(prefix + Key(first + k), k);
        Exec(db_, "COMMIT");
    }
    void get(const std::string& k) { text(get_, 1, k); }
    void set(const std::string& k, unsigned id) {
        // Placeholders count from 1 in the order of the SQL text, so Id is 1 and Name is 2. The Id
        // must be bound first, because text() binds the name and runs the statement at once.
        sqlite3_bind_int(set_, 1, int(id));
        text(set_, 2, k);
    }
    void select(const std::string& k) { text(select_, 1, k); }
    void remove(const std::string& k) { text(remove_, 1, k); }
    // The rows' values are read, as the registry's result table holds them.
    unsigned selectFrom(unsigned least) {
        // The 64-bit bind holds any unsigned value unchanged.
        sqlite3_bind_int64(selectFrom_, 1, least);
        unsigned rows = 0;
        size_t bytes = 0;
        while (sqlite3_step(selectFrom_) == SQLITE_ROW) {
            bytes +=
                std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(selectFrom_, 0)));
            bytes += unsigned(sqlite3_column_int(selectFrom_, 1));
            ++rows;
        }
        sqlite3_reset(selectFrom_);
        // The result depends on bytes, so the column reads above cannot be dropped as unused.
        // Names from Key are never empty, so bytes is zero only when no row matched.
        return bytes != 0 ? rows : 0;
    }

  private:
    static void step(sqlite3_stmt* s) {
        // A write finishes on the first step and never enters the loop; a query steps through its
        // rows. The reset then makes the statement ready to be bound and run again.
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
    }
    static void text(sqlite3_stmt* s, int at, const std::string& k) {
        sqlite3_bind_text(s, at, k.c_str(), -1, SQLITE_TRANSIENT);
        step(s);
    }
    sqlite3* db_;
    sqlite3_stmt *insert_ = nullptr, *get_ = nullptr, *set_ = nullptr, *select_ = nullptr,
                 *remove_ = nullptr, *selectFrom_ = nullptr;
};

// Takes a copy, so sorting leaves the caller's order alone. v must not be empty. For an even count
// it picks the upper of the two middle values: with ten rates, index 5, the sixth smallest.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Rounds of `ops` calls of `op(side, i)` for each engine in turn (the one
// that goes first alternates), so that both meet the same stretch of a
// shared machine's load: the median rate of each, `weight` rows a call.
struct Rates {
    double face, lite;
};
template <class Op>
Rates Rounds(FaceSide& face, LiteSide& lite, unsigned rounds, unsigned ops, unsigned weight,
             Op op) {
    std::vector<double> f, l;
    for (unsigned r = 0; r < rounds; ++r) {
        auto timed = [&](auto& side) {
            const auto start = Clock::now();
            // The index goes on from round to round, and both engines get the same range: with 100
            // ops, round 3 covers 300 to 399. Removal relies on this, since each key can be
            // deleted only once.
            for (unsigned i = r * ops; i < (r + 1) * ops; ++i) op(side, i);
            return double(ops) * weight / Seconds(start);
        };
        if (r % 2 == 0) {
            f.push_back(timed(face));
            l.push_back(timed(lite));
        } else {
            l.push_back(timed(lite));
            f.push_back(timed(face));
        }
    }
    return {Median(f), Median(l)};
}

// A writer process (this program run anew with "--writer", so it shares no
// registry state with the reader) sets a field each round; the reader (this
// process) waits until it reads the new value: the mean time from the
// request to the write until the read sees it.
template <class Read>
double Latency(unsigned rounds, const char* kind, const std::string& where, Read read) {
    // In each pair, [0] is the read end and [1] the write end. Both pipes must exist before the
    // fork so that the child inherits them.
    int toWriter[2], toReader[2];
    if (::pipe(toWriter) != 0 || ::pipe(toReader) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toWriter[0], 0);
        ::dup2(toReader[1], 1);
        // The child must not keep toWriter[1]: while it held a write end of its own input, it
        // would never see end of file, and the waitpid below would not return.
        for (int fd : {toWriter[0], toWriter[1], toReader[0], toReader[1]}) ::close(fd);
        ::execl("/proc/self/exe", "regface_bench", "--writer", kind, where.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(toWriter[0]);
    ::close(toReader[1]);
    double total = 0;
    // Rounds count from 1 because both readers give 0 when they find no row. The row's Id is 9999
    // beforehand, as neither the sets nor the deletes reach it, so no round matches before its
    // write.
    for (unsigned r = 1; r <= rounds; ++r) {
        const auto start = Clock::now();
        if (::write(toWriter[1], &r, sizeof r) != sizeof r) std::abort();
        unsigned done;
        // Blocks until the writer reports its update done, so the loop below only spins for what
        // is left until the value is visible here. The :: prefix is needed because the parameter
        // read hides the system call's name.
        if (::read(toReader[0], &done, sizeof done) != sizeof done) std::abort();
        while (read() != r) {
        }
        total += Seconds(start);
    }
    ::close(toWriter[1]);
    ::waitpid(pid, nullptr, 0);
    return total / rounds;
}

int Writer(const std::string& kind, const std::string& where) {
    sr_opaque_handle_t tree = 0, t = 0;
    sqlite3* db = nullptr;
    if (kind == "face") {
        sr_open_tree(&tree, 0, nullptr, nullptr);
        sr_mount_local_tree(tree, const_cast<char*>("Server"), const_cast<char*>(where.c_str()), 1);
        if (sr_open_table(tree, const_cast<char*>("/Server/bench10000"), 2, &t) != 0) return 1;
    } else {
        db = OpenSqlite(where);
    }
    unsigned round;
    // A round number is one fixed-size message. When the parent closes its end, the read comes
    // back short and the loop ends.
    while (::read(0, &round, sizeof round) == sizeof round) {
        if (db == nullptr) {
            qv_value_t key, value;
            key.ptr_char = const_cast<char*>("row00009999");
            value.val_uint32 = round;
            sr_set_field_by_key(t, key, QV_CHAR_PTR, const_cast<char*>("Id"), &value, QV_UINT32);
        } else {
            const std::string sql =
                "UPDATE t SET Id = " + std::to_string(round) + " WHERE Name = 'row00009999'";
            Exec(db, sql.c_str());
        }
        // The answer goes out only after the update has returned. Standard output is the reply
        // channel here, so nothing else may be printed to it; Exec reports errors on stderr.
        if (::write(1, &round, sizeof round) != sizeof round) break;
    }
    if (db) sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This must come before the rest: Latency starts the same program again, and without this
    // branch the child would begin a whole benchmark of its own.
    if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return Writer(argv[2], argv[3]);
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string root = dir + "/regface_bench." + std::to_string(::getpid());
    const std::string db = root + ".sqlite";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%-8s %-7s %12s %12s %12s %12s %12s %12s %12s\n", "rows", "engine", "insert/s",
                "get/s", "set/s", "select/s", "10%sel/s", "delete/s", "x100 rows/s");
    constexpr unsigned kRounds = 10;
    // The 10000-row pass must be last, because the latency part reads "row00009999" from what it
    // leaves behind. Both sides are closed at the end of each pass, before that part opens its own
    // handles.
    for (unsigned rows : {1000u, 10000u}) {
        FaceSide face(root, rows);
        LiteSide lite(db);
        Rates insert{};
        auto start = Clock::now();
        for (unsigned i = 0; i < rows; ++i) face.insert(Key(i), i);
        insert.face = rows / Seconds(start);
        start = Clock::now();
        for (unsigned i = 0; i < rows; ++i) lite.insert(Key(i), i);
        insert.lite = rows / Seconds(start);
        // 7919 shares no factor with either row count, so the keys jump about yet cover the table
        // evenly: 10000 gets touch each of 1000 rows ten times, or each of 10000 rows once. The
        // largest product, 9999 * 7919, fits in 32 bits.
        auto spread = [rows](unsigned i) { return Key((i * 7919u) % rows); };
        const Rates get = Rounds(face, lite, kRounds, 1000, 1,
                                 [&](auto& side, unsigned i) { side.get(spread(i)); });
        const Rates set = Rounds(face, lite, kRounds, 100, 1,
                                 [&](auto& side, unsigned i) { side.set(spread(i), i); });
        const Rates select = Rounds(face, lite, kRounds, 1000, 1,
                                    [&](auto& side, unsigned i) { side.select(spread(i)); });
        // A tenth of the rows (the sets above moved few of them).
        const Rates tenth = Rounds(face, lite, kRounds, 20, 1, [&](auto& side, unsigned) {
            if (side.selectFrom(rows - rows / 10) == 0) std::abort();
        });
        // New rows after the table's own, 100 to a commit.
        const Rates bracket = Rounds(face, lite, kRounds, 2, 100,
                                     [&](auto& side, unsigned i) { side.bracket("x", i * 100); });
        // Deletes keys 0 to 999, which are all the original rows of the small table, so it has to
        // follow the gets, sets and selects.
        const Rates remove = Rounds(face, lite, kRounds, 100, 1,
                                    [&](auto& side, unsigned i) { side.remove(Key(i)); });
        std::printf("%-8u %-7s %12.0f %12.0f %12.0f %12.0f %12.0f %12.0f %12.0f\n", rows, "face",
                    insert.face, get.face, set.face, select.face, tenth.face, remove.face,
                    bracket.face);
        std::printf("%-8u %-7s %12.0f %12.0f %12.0f %12.0f %12.0f %12.0f %12.0f\n", rows, "sqlite",
                    insert.lite, get.lite, set.lite, select.lite, tenth.lite, remove.lite,
                    bracket.lite);
        // Rates are compared here, so above 1 means the face is faster. The latency line at the
        // end compares times, where above 1 means it is slower.
        std::printf("%-8u %-7s %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f\n", rows, "ratio",
                    insert.face / insert.lite, get.face / get.lite, set.face / set.lite,
                    select.face / select.lite, tenth.face / tenth.lite, remove.face / remove.lite,
                    bracket.face / bracket.lite);
    }

    // Read after write between two processes, 200 rounds each.
    sr_opaque_handle_t tree = 0, t = 0;
    sr_open_tree(&tree, 0, nullptr, nullptr);
    sr_mount_local_tree(tree, const_cast<char*>("Server"), const_cast<char*>(root.c_str()), 1);
    sr_open_table(tree, const_cast<char*>("/Server/bench10000"), 1, &t);
    auto faceRead = [&] {
        // out starts at zero, so a read that stores nothing yields 0, which equals no round
        // number, and the wait goes on.
        qv_value_t key, out{};
        qv_value_t* outs[1] = {&out};
        char* idName[1] = {const_cast<char*>("Id")};
        key.ptr_char = const_cast<char*>("row00009999");
        sr_get_fields_by_key(t, key, QV_CHAR_PTR, idName, outs, 1);
        return out.val_uint32;
    };
    const double faceLatency = Latency(200, "face", root, faceRead);

    sqlite3* reader = OpenSqlite(db);
    sqlite3_stmt* get;
    sqlite3_prepare_v2(reader, "SELECT Id FROM t WHERE Name = 'row00009999'", -1, &get, nullptr);
    auto liteRead = [&] {
        unsigned v = 0;
        if (sqlite3_step(get) == SQLITE_ROW) v = unsigned(sqlite3_column_int(get, 0));
        // The reset ends the read transaction. While one stays open, WAL keeps showing its old
        // snapshot; a fresh one can see the writer's latest commit.
        sqlite3_reset(get);
        return v;
    };
    const double liteLatency = Latency(200, "sqlite", db, liteRead);
    std::printf("read after write between processes: face %.1f us, sqlite %.1f us, ratio %.2f\n",
                faceLatency * 1e6, liteLatency * 1e6, faceLatency / liteLatency);
    sqlite3_finalize(get);
    sqlite3_close(reader);
    sr_close_table(t);
    sr_close_tree(tree);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    // WAL mode keeps its log and shared index in files beside the database. One that is already
    // gone is no error, and the error code keeps a failed removal from throwing.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix, ignored);
    return 0;
}
