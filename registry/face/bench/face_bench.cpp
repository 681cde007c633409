// Row operations through the registry face on a mounted persistent tree
// (1k and 10k rows) and the read-after-write latency between two processes,
// next to SQLite in WAL mode with two connections on the same rows.
//   regface_bench [dir]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../../lib/test/tree_fixture.h"
#include "regengine/sr_face.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

treefx::Columns gTable;
sr_column_struct_t* const gColumns = gTable.c;

std::string Key(unsigned i) {
    char b[32];
    std::snprintf(b, sizeof b, "row%08u", i);
    return b;
}

struct Figures {
    double insert, get, set, select, remove;  // operations per second
};

Figures Face(const std::string& root, unsigned rows) {
    sr_opaque_handle_t tree = 0, t = 0;
    sr_open_tree(&tree, 0, nullptr, nullptr);
    sr_mount_local_tree(tree, const_cast<char*>("Server"), const_cast<char*>(root.c_str()), 1);
    const std::string path = "/Server/bench" + std::to_string(rows);
    if (sr_create_table(tree, const_cast<char*>(path.c_str()), gColumns, 2, &t) != 0) std::abort();
    char* names[2] = {const_cast<char*>("Name"), const_cast<char*>("Id")};
    char* idName[1] = {const_cast<char*>("Id")};
    qv_value_t v[2];
    qv_value_t* p[2] = {&v[0], &v[1]};
    qv_data_type_t types[2] = {QV_CHAR_PTR, QV_UINT32};
    Figures f{};
    auto start = Clock::now();
    for (unsigned i = 0; i < rows; ++i) {
        const std::string k = Key(i);
        v[0].ptr_char = const_cast<char*>(k.c_str());
        v[1].val_uint32 = i;
        if (sr_add_row(t, names, p, types, 2) != 0) std::abort();
    }
    f.insert = rows / Seconds(start);
    const unsigned ops = 1000;
    start = Clock::now();
    for (unsigned i = 0; i < ops; ++i) {
        const std::string k = Key((i * 7919u) % rows);
        qv_value_t key, out;
        qv_value_t* outs[1] = {&out};
        key.ptr_char = const_cast<char*>(k.c_str());
        if (sr_get_fields_by_key(t, key, QV_CHAR_PTR, idName, outs, 1) != 0) std::abort();
    }
    f.get = ops / Seconds(start);
    start = Clock::now();
    for (unsigned i = 0; i < ops; ++i) {
        const std::string k = Key((i * 7919u) % rows);
        qv_value_t key, value;
        key.ptr_char = const_cast<char*>(k.c_str());
        value.val_uint32 = i;
        if (sr_set_field_by_key(t, key, QV_CHAR_PTR, const_cast<char*>("Id"), &value, QV_UINT32) !=
            0) {
            std::abort();
        }
    }
    f.set = ops / Seconds(start);
    // A selection naming one key, its result table read for its row count.
    start = Clock::now();
    for (unsigned i = 0; i < ops; ++i) {
        const std::string k = Key((i * 7919u) % rows);
        sr_opaque_handle_t found = 0;
        sr_table_metadata_t* md = nullptr;
        if (sr_select(t, nullptr, 0, &found, const_cast<char*>("Name == $S"), k.c_str()) != 0 ||
            sr_get_table_metadata(found, 0, &md) != 0 || md->number_of_rows != 1)
            std::abort();
        sr_free_table_metadata(md);
        sr_close_table(found);
    }
    f.select = ops / Seconds(start);
    start = Clock::now();
    for (unsigned i = 0; i < ops; ++i) {
        const std::string k = Key(i);
        if (sr_delete_rows(t, const_cast<char*>("Name == $S"), k.c_str()) != 0) std::abort();
    }
    f.remove = ops / Seconds(start);
    sr_close_table(t);
    sr_unmount_directory(tree, const_cast<char*>("Server"));
    sr_close_tree(tree);
    return f;
}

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
    Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    return db;
}

Figures Sqlite(const std::string& file, unsigned rows) {
    sqlite3* db = OpenSqlite(file);
    Exec(db, "CREATE TABLE IF NOT EXISTS t (Name TEXT PRIMARY KEY, Id INTEGER); DELETE FROM t;");
    sqlite3_stmt *insert, *get, *set, *select, *remove;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT Id FROM t WHERE Name = ?", -1, &get, nullptr);
    sqlite3_prepare_v2(db, "UPDATE t SET Id = ? WHERE Name = ?", -1, &set, nullptr);
    sqlite3_prepare_v2(db, "SELECT Name, Id FROM t WHERE Name = ?", -1, &select, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM t WHERE Name = ?", -1, &remove, nullptr);
    Figures f{};
    auto step = [](sqlite3_stmt* s) {
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
    };
    auto start = Clock::now();
    for (unsigned i = 0; i < rows; ++i) {
        const std::string k = Key(i);
        sqlite3_bind_text(insert, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, int(i));
        step(insert);
    }
    f.insert = rows / Seconds(start);
    const unsigned ops = 1000;
    start = Clock::now();
    for (unsigned i = 0; i < ops; ++i) {
        const std::string k = Key((i * 7919u) % rows);
        sqlite3_bind_text(get, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        step(get);
    }
    f.get = ops / Seconds(start);
    start = Clock::now();
    for (unsigned i = 0; i < ops; ++i) {
        const std::string k = Key((i * 7919u) % rows);
        sqlite3_bind_int(set, 1, int(i));
        sqlite3_bind_text(set, 2, k.c_str(), -1, SQLITE_TRANSIENT);
        step(set);
    }
    f.set = ops / Seconds(start);
    start = Clock::now();
    for (unsigned i = 0; i < ops; ++i) {
        const std::string k = Key((i * 7919u) % rows);
        sqlite3_bind_text(select, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        step(select);
    }
    f.select = ops / Seconds(start);
    start = Clock::now();
    for (unsigned i = 0; i < ops; ++i) {
        const std::string k = Key(i);
        sqlite3_bind_text(remove, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        step(remove);
    }
    f.remove = ops / Seconds(start);
    for (auto* s : {insert, get, set, select, remove}) sqlite3_finalize(s);
    sqlite3_close(db);
    return f;
}

// A writer process (this program run anew with "--writer", so it shares no
// registry state with the reader) sets a field each round; the reader (this
// process) waits until it reads the new value: the mean time from the
// request to the write until the read sees it.
template <class Read>
double Latency(unsigned rounds, const char* kind, const std::string& where, Read read) {
    int toWriter[2], toReader[2];
    if (::pipe(toWriter) != 0 || ::pipe(toReader) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toWriter[0], 0);
        ::dup2(toReader[1], 1);
        for (int fd : {toWriter[0], toWriter[1], toReader[0], toReader[1]}) ::close(fd);
        ::execl("/proc/self/exe", "regface_bench", "--writer", kind, where.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(toWriter[0]);
    ::close(toReader[1]);
    double total = 0;
    for (unsigned r = 1; r <= rounds; ++r) {
        const auto start = Clock::now();
        if (::write(toWriter[1], &r, sizeof r) != sizeof r) std::abort();
        unsigned done;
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
        if (::write(1, &round, sizeof round) != sizeof round) break;
    }
    if (db) sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return Writer(argv[2], argv[3]);
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string root = dir + "/regface_bench." + std::to_string(::getpid());
    const std::string db = root + ".sqlite";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%-8s %-7s %12s %12s %12s %12s %12s\n", "rows", "engine", "insert/s", "get/s",
                "set/s", "select/s", "delete/s");
    for (unsigned rows : {1000u, 10000u}) {
        const Figures face = Face(root, rows);
        const Figures lite = Sqlite(db, rows);
        std::printf("%-8u %-7s %12.0f %12.0f %12.0f %12.0f %12.0f\n", rows, "face", face.insert,
                    face.get, face.set, face.select, face.remove);
        std::printf("%-8u %-7s %12.0f %12.0f %12.0f %12.0f %12.0f\n", rows, "sqlite", lite.insert,
                    lite.get, lite.set, lite.select, lite.remove);
        std::printf("%-8u %-7s %12.2f %12.2f %12.2f %12.2f %12.2f\n", rows, "ratio",
                    face.insert / lite.insert, face.get / lite.get, face.set / lite.set,
                    face.select / lite.select, face.remove / lite.remove);
    }

    // Read after write between two processes, 200 rounds each.
    sr_opaque_handle_t tree = 0, t = 0;
    sr_open_tree(&tree, 0, nullptr, nullptr);
    sr_mount_local_tree(tree, const_cast<char*>("Server"), const_cast<char*>(root.c_str()), 1);
    sr_open_table(tree, const_cast<char*>("/Server/bench10000"), 1, &t);
    auto faceRead = [&] {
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
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix, ignored);
    return 0;
}
