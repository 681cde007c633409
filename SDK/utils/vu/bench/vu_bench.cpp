// Benchmark (a program, not a test): one row change recorded, taken, applied
// and committed on a versioned table of 1k and 10k rows, and the buffer that
// brings a fresh node up to date, next to SQLite in WAL mode applying the
// same change in one transaction.
//   vu_bench [DIR]     (DIR: where the trees and databases go, /dev/shm)
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "regengine/sr_face.h"
#include "tabversions/vu.h"

namespace {

using Clock = std::chrono::steady_clock;
double Us(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

void Check(int rc, const char* what) {
    if (rc != 0) {
        std::fprintf(stderr, "%s: %d\n", what, rc);
        std::exit(1);
    }
}

struct Figures {
    double record, get, apply, commit, build;
};

Figures Versioned(const std::string& dir, unsigned rows, int rounds) {
    sr_opaque_handle_t tree = 0;
    Check(sr_open_tree(&tree, 0, nullptr, nullptr), "open tree");
    const std::string root = dir + "/tree" + std::to_string(rows);
    ::mkdir(root.c_str(), 0755);
    Check(
        sr_mount_local_tree(tree, const_cast<char*>("Server"), const_cast<char*>(root.c_str()), 1),
        "mount");
    sr_column_struct_t c[2];
    std::memset(c, 0, sizeof c);
    c[0].name = const_cast<char*>("Name");
    c[0].type = QV_CHAR_PTR;
    c[0].qualifier = SR_PRIMARY_KEY;
    c[0].default_value.ptr_char = const_cast<char*>("");
    c[1].name = const_cast<char*>("Id");
    c[1].type = QV_UINT32;
    c[1].qualifier = SR_STANDARD;
    sr_create_directory(tree, const_cast<char*>("/Server/b"), SR_PERSISTENT, 1);
    sr_opaque_handle_t t = 0;
    Check(sr_create_table(tree, const_cast<char*>("/Server/b/T"), c, 2, &t), "create");
    char* names[2] = {c[0].name, c[1].name};
    qv_data_type_t types[2] = {QV_CHAR_PTR, QV_UINT32};
    char name[32];
    qv_value_t v[2];
    qv_value_t* p[2] = {&v[0], &v[1]};
    for (unsigned i = 0; i < rows; ++i) {
        std::snprintf(name, sizeof name, "row%u", i);
        v[0].ptr_char = name;
        v[1].val_uint32 = i;
        Check(sr_add_row(t, names, p, types, 2), "add row");
    }
    sr_close_table(t);
    vu_object_t o{VU_OBJECT_TABLE, 1, const_cast<char*>("/Server/b/T")};
    vu_handle_t h = nullptr;
    Check(vu_init_1(&o, 1, const_cast<char*>("%s/v"), tree, &h, root.c_str()), "init");
    Figures f{};
    qv_value_t key;
    key.ptr_char = const_cast<char*>("row5");
    for (int r = 0; r < rounds; ++r) {
        v[1].val_uint32 = 100000u + unsigned(r);
        const auto t0 = Clock::now();
        Check(
            vu_set_fields_by_key_1(h, 1, key, QV_CHAR_PTR, names + 1, p + 1, types + 1, 1, nullptr),
            "record");
        const auto tr = Clock::now();
        void* buffer;
        uint32_t length;
        Check(vu_get_updates_1(h, &buffer, &length), "get");
        const auto t1 = Clock::now();
        Check(vu_apply_updates_1(h, buffer, tree), "apply");
        const auto t2 = Clock::now();
        Check(vu_commit_updates_1(h, tree), "commit");
        const auto t3 = Clock::now();
        Check(vu_clear_updates_1(h), "clear");
        f.record += Us(t0, tr) / rounds;
        f.get += Us(tr, t1) / rounds;
        f.apply += Us(t1, t2) / rounds;
        f.commit += Us(t2, t3) / rounds;
    }
    const auto t0 = Clock::now();
    void* out = nullptr;
    uint32_t length = 0;
    Check(vu_bld_changes_1(h, nullptr, tree, &out, &length), "bld");
    f.build = Us(t0, Clock::now());
    std::free(out);
    vu_term_1(h);
    sr_close_tree(tree);
    return f;
}

double Sqlite(const std::string& dir, unsigned rows, int rounds) {
    const std::string file = dir + "/bench" + std::to_string(rows) + ".db";
    ::unlink(file.c_str());
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), "sqlite open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "CREATE TABLE T(Name TEXT PRIMARY KEY, Id INTEGER); BEGIN;", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO T VALUES(?, ?)", -1, &ins, nullptr);
    char name[32];
    for (unsigned i = 0; i < rows; ++i) {
        std::snprintf(name, sizeof name, "row%u", i);
        sqlite3_bind_text(ins, 1, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 2, int(i));
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_stmt* up = nullptr;
    sqlite3_prepare_v2(db, "UPDATE T SET Id = ? WHERE Name = 'row5'", -1, &up, nullptr);
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_bind_int(up, 1, 100000 + r);
        sqlite3_step(up);
        sqlite3_reset(up);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    const double us = Us(t0, Clock::now()) / rounds;
    sqlite3_finalize(up);
    sqlite3_close(db);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : "/dev/shm";
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/vubench.XXXXXX", base.c_str());
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    const int rounds = 20;
    std::printf("%-6s %10s %10s %10s %10s %10s %10s %8s\n", "rows", "record", "get", "apply",
                "commit", "total", "sqlite", "ratio");
    for (unsigned rows : {1000u, 10000u}) {
        const Figures f = Versioned(dir, rows, rounds);
        const double s = Sqlite(dir, rows, rounds);
        const double total = f.record + f.get + f.apply + f.commit;
        std::printf("%-6u %8.1fus %8.1fus %8.0fus %8.0fus %8.0fus %8.0fus %8.1f\n", rows, f.record,
                    f.get, f.apply, f.commit, total, s, total / s);
        std::printf("%-6u bld_changes for a fresh node: %.0fus\n", rows, f.build);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
