// Benchmark (a program, not a test): one row change recorded, taken, applied
// and committed on a versioned table of 1k and 10k rows, and the buffer that
// brings a fresh node up to date, next to SQLite in WAL mode applying the
// same change in one transaction.
//   vu_bench [DIR [ROUNDS]]  (DIR: where the trees and databases go,
//                             /dev/shm; ROUNDS: changes of each, 200)
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "regengine/sr_face.h"
#include "tabversions/vu.h"

namespace {

using Clock = std::chrono::steady_clock;
// The double representation keeps fractions, so 1500 ns comes out as 1.5.
double Us(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Serves the registry, versioning and SQLite calls alike, since each of them reports success as 0.
// std::exit does not unwind main, so after a failure the Pair is not torn down and the working
// directory stays on disk.
void Check(int rc, const char* what) {
    if (rc != 0) {
        std::fprintf(stderr, "%s: %d\n", what, rc);
        std::exit(1);
    }
}

// One versioned table and one SQLite table of the same rows, changed in
// turns: each round times one change of each, so that both meet the same
// moment of a shared, noisy disk, and the medians are compared.
struct Pair {
    sr_opaque_handle_t tree = 0;
    vu_handle_t h = nullptr;
    sqlite3* db = nullptr;
    // Prepared once by openSqlite and reused by every sqlite() call; parameter 1 is the new Id,
    // parameter 2 the row's Name.
    sqlite3_stmt* up = nullptr;
    // Parallel to types: index 0 is the key column, index 1 the changed one. versioned() passes
    // names + 1 and types + 1 to write Id alone.
    char* names[2] = {const_cast<char*>("Name"), const_cast<char*>("Id")};
    qv_data_type_t types[2] = {QV_CHAR_PTR, QV_UINT32};

    Pair(const std::string& dir, unsigned rows) {
        openVersioned(dir, rows);
        openSqlite(dir, rows);
    }
    // The versioning handle was initialised on the tree, so it ends before the tree closes. The
    // statement is finalized before sqlite3_close, which refuses with SQLITE_BUSY while one is
    // outstanding.
    ~Pair() {
        vu_term_1(h);
        sr_close_tree(tree);
        sqlite3_finalize(up);
        sqlite3_close(db);
    }

    void openVersioned(const std::string& dir, unsigned rows) {
        Check(sr_open_tree(&tree, 0, nullptr, nullptr), "open tree");
        // The row count in the name keeps the two table sizes apart: tree1000 and tree10000.
        const std::string root = dir + "/tree" + std::to_string(rows);
        ::mkdir(root.c_str(), 0755);
        Check(sr_mount_local_tree(tree, const_cast<char*>("Server"),
                                  const_cast<char*>(root.c_str()), 1),
              "mount");
        sr_column_struct_t c[2];
        // Members not assigned below stay zero.
        std::memset(c, 0, sizeof c);
        c[0].name = names[0];
        c[0].type = QV_CHAR_PTR;
        c[0].qualifier = SR_PRIMARY_KEY;
        c[0].default_value.ptr_char = const_cast<char*>("");
        c[1].name = names[1];
        c[1].type = QV_UINT32;
        c[1].qualifier = SR_STANDARD;
        sr_create_directory(tree, const_cast<char*>("/Server/b"), SR_PERSISTENT, 1);
        sr_opaque_handle_t t = 0;
        Check(sr_create_table(tree, const_cast<char*>("/Server/b/T"), c, 2, &t), "create");
        char name[32];
        qv_value_t v[2];
        // The pointers stay fixed while the loop rewrites v, so each pass only has to set the two
        // values.
        qv_value_t* p[2] = {&v[0], &v[1]};
        for (unsigned i = 0; i < rows; ++i) {
            std::snprintf(name, sizeof name, "row%u", i);
            v[0].ptr_char = name;
            v[1].val_uint32 = i;
            Check(sr_add_row(t, names, p, types, 2), "add row");
        }
        sr_close_table(t);
        // The id 1 given here is the one versioned() names when it records a change.
        vu_object_t o{VU_OBJECT_TABLE, 1, const_cast<char*>("/Server/b/T")};
        // The trailing root fills the %s, so for 1000 rows the version path ends in tree1000/v.
        Check(vu_init_1(&o, 1, const_cast<char*>("%s/v"), tree, &h, root.c_str()), "init");
    }

    void openSqlite(const std::string& dir, unsigned rows) {
        const std::string file = dir + "/bench" + std::to_string(rows) + ".db";
        ::unlink(file.c_str());
        Check(sqlite3_open(file.c_str(), &db), "sqlite open");
        // With synchronous=FULL, SQLite syncs the WAL at every commit, so each timed transaction
        // includes that cost.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                     nullptr);
        // The BEGIN holds all the inserts in one transaction until the COMMIT below; otherwise
        // each row would commit, and sync, by itself.
        sqlite3_exec(db, "CREATE TABLE T(Name TEXT PRIMARY KEY, Id INTEGER); BEGIN;", nullptr,
                     nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO T VALUES(?, ?)", -1, &ins, nullptr);
        char name[32];
        for (unsigned i = 0; i < rows; ++i) {
            std::snprintf(name, sizeof name, "row%u", i);
            // SQLITE_TRANSIENT makes SQLite copy the text, as name is overwritten on the next
            // pass.
            sqlite3_bind_text(ins, 1, name, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 2, int(i));
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        // Prepared here so that parsing the SQL stays out of the timed rounds. Name is the primary
        // key, so the update finds its row through an index, not a scan.
        sqlite3_prepare_v2(db, "UPDATE T SET Id = ? WHERE Name = ?", -1, &up, nullptr);
    }

    // A change of `changed` rows (row5, row6, ...) recorded, taken, applied
    // and committed: the times of the four steps.
    void versioned(unsigned value, unsigned changed, double step[4]) {
        qv_value_t v;
        v.val_uint32 = value;
        qv_value_t* p = &v;
        char name[32];
        qv_value_t key;
        // The key points at name, so formatting the next row name in the loop is enough to move
        // the key on.
        key.ptr_char = name;
        const auto t0 = Clock::now();
        for (unsigned i = 0; i < changed; ++i) {
            std::snprintf(name, sizeof name, "row%u", 5 + i);
            Check(vu_set_fields_by_key_1(h, 1, key, QV_CHAR_PTR, names + 1, &p, types + 1, 1,
                                         nullptr),
                  "record");
        }
        const auto t1 = Clock::now();
        void* buffer;
        uint32_t length;
        Check(vu_get_updates_1(h, &buffer, &length), "get");
        const auto t2 = Clock::now();
        Check(vu_apply_updates_1(h, buffer, tree), "apply");
        const auto t3 = Clock::now();
        Check(vu_commit_updates_1(h, tree), "commit");
        const auto t4 = Clock::now();
        // Comes after the commit because an applied buffer has to stay unchanged until then. It
        // also lies after t4, so clearing counts in none of the four steps.
        Check(vu_clear_updates_1(h), "clear");
        step[0] = Us(t0, t1);
        step[1] = Us(t1, t2);
        step[2] = Us(t2, t3);
        step[3] = Us(t3, t4);
    }

    // Makes the same change as versioned(), to row5 and onwards, and returns the microseconds from
    // before BEGIN until after COMMIT, the counterpart of the four steps added up.
    double sqlite(unsigned value, unsigned changed) {
        char name[32];
        const auto t0 = Clock::now();
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        for (unsigned i = 0; i < changed; ++i) {
            std::snprintf(name, sizeof name, "row%u", 5 + i);
            sqlite3_bind_int(up, 1, int(value));
            sqlite3_bind_text(up, 2, name, -1, SQLITE_TRANSIENT);
            sqlite3_step(up);
            sqlite3_reset(up);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        return Us(t0, Clock::now());
    }

    double buildForFreshNode() {
        const auto t0 = Clock::now();
        void* out = nullptr;
        uint32_t length = 0;
        // The null peer versions stand for a node that has none yet. The result is the caller's to
        // free, which happens after the clock is read.
        Check(vu_bld_changes_1(h, nullptr, tree, &out, &length), "bld");
        const double us = Us(t0, Clock::now());
        std::free(out);
        return us;
    }
};

// Takes a copy, so sorting leaves the caller's samples in their order. Needs at least one sample;
// for an even count it picks the upper middle one, so 200 samples give index 100.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::size_t(q * double(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : "/dev/shm";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    // Also catches text that is not a number, which atoi turns into 0; the medians need at least
    // one round.
    if (rounds < 1) return 2;
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/vubench.XXXXXX", base.c_str());
    // mkdtemp replaces the six X in place, so dir can only be taken from pattern afterwards.
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    std::printf("%d rounds, each one change of each in turn; medians (total: p10-p90)\n", rounds);
    std::printf("%-6s %-7s %9s %9s %9s %9s %17s %17s %7s\n", "rows", "changed", "record", "get",
                "apply", "commit", "total", "sqlite", "ratio");
    std::vector<std::string> ratios;
    for (unsigned rows : {1000u, 10000u}) {
        // Lives for one table size: both change sizes run on the same tables, and everything is
        // closed before the next size starts.
        Pair pair(dir, rows);
        // A one-row change, and two rows in one buffer (which took copies
        // of the table once: a quarter of the rounds).
        for (unsigned changed : {1u, 2u}) {
            // 200 rounds give 50 for the two-row change; fewer than 4 would divide to 0 and are
            // raised to 1.
            const int n = changed == 1 ? rounds : std::max(rounds / 4, 1);
            std::vector<double> step[4], total, peer;
            for (int r = 0; r < n; ++r) {
                double t[4];
                // The initial Ids end at 9999, so a value from 100000 up differs from what the row
                // was created with.
                pair.versioned(100000u + unsigned(r), changed, t);
                for (int i = 0; i < 4; ++i) step[i].push_back(t[i]);
                // Summed per round, so the median total need not equal the sum of the four step
                // medians.
                total.push_back(t[0] + t[1] + t[2] + t[3]);
                peer.push_back(pair.sqlite(100000u + unsigned(r), changed));
            }
            // A ratio above 1 means the versioned change took longer: 300us against 200us prints
            // 1.50.
            const double ours = Median(total), theirs = Median(peer);
            std::printf(
                "%-6u %-7u %7.1fus %7.1fus %7.0fus %7.0fus %6.0fus %4.0f-%-4.0f %6.0fus "
                "%4.0f-%-4.0f %7.2f\n",
                rows, changed, Median(step[0]), Median(step[1]), Median(step[2]), Median(step[3]),
                ours, Quantile(total, 0.1), Quantile(total, 0.9), theirs, Quantile(peer, 0.1),
                Quantile(peer, 0.9), ours / theirs);
            char line[128];
            std::snprintf(line, sizeof line,
                          "%u rows, %u changed: versioned total / SQLite's transaction %.2f", rows,
                          changed, ours / theirs);
            ratios.push_back(line);
        }
        // A single measurement, not a median, taken after all the change rounds on this table.
        std::printf("%-6u bld_changes for a fresh node: %.0fus\n", rows, pair.buildForFreshNode());
    }
    // The ratios last, where a reader of the run looks first.
    std::printf("ratios:\n");
    for (const std::string& r : ratios) std::printf("  %s\n", r.c_str());
    // The quotes keep a DIR containing blanks as one argument. Both Pairs are already destroyed,
    // so no tree or database is still open in there.
    std::string cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
