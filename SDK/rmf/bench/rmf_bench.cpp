// rmf_bench: GetAttributeValues round trips per second from the fake hub
// through mgrlink to rmftest, which reads one row by key from its
// "Resources" table (a server table or a cached copy), with 1, 4 and 16
// dispatch threads; next to SQLite in WAL mode reading the same row by key
// in the same run.  Runs as root inside tools/sandbox:
//
//   tools/sandbox build/bin/rmf_bench [seconds per case]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cdb_fixture.h"
#include "fakehub/control.h"
#include "qvtest/testsupport.h"

namespace {

const char kDescription[] = R"(
rm 1 TestRM
class 2 Zyb.Sample
  rpattr First 2
map 2 1 1 3
)";

const char kGroups[] = R"(
group bind-class
  target 1/0/0/0
  cmd 0x4002 u32:1 u16:0 u16:2
end
group bind-resource
  target 2/0/2/0
  cmd 0x400b u32:1 u32:0 u32:7 u32:0 u32:0 u32:0 u32:9
end
group get
  target 3/0/2/0
  cmd 0x4013 u32:1 u32:0
end
)";

constexpr int kBatch = 32;

double Hub(const std::string& table, int threads, double seconds) {
    qvtest::shell("rm -rf /var/qv/IW/registry && mkdir -p /var/qv/IW/registry/local_tree");
    unlink("/tmp/bench.until");
    pid_t hub =
        fakehub::start_hub(qvtest::bin("fakehubd"), {"-R", "TestRM:1", "-G", "/tmp/bench.groups"});
    pid_t rm =
        qvtest::start_orphan({qvtest::bin("rmftest"), "TestRM", "1", "--until", "/tmp/bench.until",
                              "--threads", std::to_string(threads), "--table", table});
    fakehub::Control ctl;
    double rate = -1;
    size_t seen = 2;
    auto run = [&](const std::string& groups, size_t answers) {
        if (!ctl.request("rm-run " + groups)) return false;
        seen += answers;
        return ctl.request("rm-wait-dump " + std::to_string(seen));
    };
    if (hub > 0 && rm > 0 && ctl.request("rm-wait-announce 1") && ctl.request("rm-wait-dump 2") &&
        run("bind-class", 1) && run("bind-resource", 1)) {
        std::string batch = "get";
        for (int i = 1; i < kBatch; ++i) batch += " get";
        run(batch, kBatch);  // warm
        long done = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const auto end = t0 + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end && run(batch, kBatch)) done += kBatch;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rate = done / s;
    } else {
        std::fprintf(stderr, "rmf_bench: set-up failed: %s\n", ctl.error().c_str());
    }
    std::ofstream("/tmp/bench.until") << "";
    fakehub::stop_hub(hub);
    for (int i = 0; i < 500 && rm > 0 && kill(rm, 0) == 0; ++i) usleep(10000);
    return rate;
}

double Sqlite(double seconds) {
    unlink("/tmp/bench.db");
    sqlite3* db = nullptr;
    sqlite3_open("/tmp/bench.db", &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE r(h BLOB PRIMARY KEY, first INT);",
                 nullptr, nullptr, nullptr);
    const unsigned char key[20] = {2, 0, 0, 0, 7};
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?, 42)", -1, &ins, nullptr);
    sqlite3_bind_blob(ins, 1, key, 20, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_finalize(ins);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT first FROM r WHERE h = ?", -1, &sel, nullptr);
    long done = 0;
    long sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 1000; ++i) {
            sqlite3_bind_blob(sel, 1, key, 20, SQLITE_STATIC);
            if (sqlite3_step(sel) == SQLITE_ROW) sum += sqlite3_column_int(sel, 0);
            sqlite3_reset(sel);
        }
        done += 1000;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_finalize(sel);
    sqlite3_close(db);
    return sum > 0 ? done / s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    qvtest::shell(
        "mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc && "
        "chmod 0755 /var/qv/IW/lck/mc");
    if (!mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb")) {
        std::fprintf(stderr, "rmf_bench: cannot write mc.cdb\n");
        return 1;
    }
    std::ofstream("/tmp/bench.groups") << kGroups;
    const double lite = Sqlite(seconds);
    std::printf("%-8s %8s %14s %14s %10s\n", "table", "threads", "round trips/s", "sqlite reads/s",
                "ratio");
    for (const char* table : {"direct", "cached"})
        for (int threads : {1, 4, 16}) {
            const double r = Hub(table, threads, seconds);
            std::printf("%-8s %8d %14.0f %14.0f %10.1f\n", table, threads, r, lite,
                        r > 0 ? lite / r : 0.0);
            std::fflush(stdout);
        }
    return 0;
}
