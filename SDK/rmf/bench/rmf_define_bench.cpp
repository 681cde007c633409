// rmf_define_bench: the generic define and set of a resource class in
// process (each a versioned update applied and committed on this node),
// into classes already holding 100, 1,000 and 10,000 resources, next to the
// registry row operations behind them (one row added to, one row changed in
// a table of that size) and SQLite in WAL mode inserting and updating the
// same rows in the same run.  With "growth" it instead defines N resources
// of samplerm's Zyb.Sample (unique names) one after the other into an empty
// class, for N = 1,000 and 10,000, and prints the cost of a define near the
// start and near the end of the run beside SQLite (WAL, synchronous FULL)
// inserting the same rows one transaction each into a table whose names are
// unique.  A define whose cost grows with the table shows as a last-500
// figure far above the first-500 one.  Every mode prints its ratios last,
// one line each.  Runs as root inside tools/sandbox:
//
//   tools/sandbox build/bin/rmf_define_bench [requests per case]
//   tools/sandbox build/bin/rmf_define_bench growth [N ...]
//   tools/sandbox build/bin/rmf_define_bench floating [N ...]   (undefines of
//     floating resources, each an aggregate with two constituents)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdb_fixture.h"
#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "rmf_test_cdb.h"
#include "samplerm_class.h"
#include "telk_base/CException.h"

using namespace telk_rmf;

namespace {

const int32_t kZero = 0;
RMPersAttrDefs ResAttrs[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"Value", QV_INT32, nullptr, &kZero, 1, 0, 2},
};

// A response that is not redirected and asks for no locale; `ok` while no
// answer carried an error.
template <typename Base>
struct Quiet : Base {
    bool ok = true;
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

struct DefineResp : Quiet<RMDefineResourceResponse> {
    DefineResp() { ok = false; }  // until the define is answered
    qv_resource_handle_t handle{};
    int defineResourceResponse(qv_resource_handle_t* h, cu_error_t* e) override {
        ok = e == nullptr;
        if (h != nullptr) handle = *h;
        return 0;
    }
};
struct IdResp : Quiet<RMAttributeIdResponse> {
    int attributeIdResponse(int, cu_error_t* e) override {
        ok = ok && e == nullptr;
        return 0;
    }
    int responseComplete() override { return 0; }
};
struct UndefineResp : Quiet<RMUndefineResourcesResponse> {
    int undefineResourcesResponse(qv_resource_handle_t*, cu_error_t* e) override {
        ok = ok && e == nullptr;
        return 0;
    }
    int responseComplete() override { return 0; }
};

class Rccp : public RMRccp {
  public:
    using RMRccp::RMRccp;
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t* v, unsigned int n) override {
        return new RMRcp(h, this, v, n);
    }
};

// What each mode prints last: one line per ratio, each naming what over what.
std::vector<std::string> g_ratios;

// The ratios last, where a reader of the run looks first.
int PrintRatios() {
    std::printf("ratios:\n");
    for (const std::string& r : g_ratios) std::printf("  %s\n", r.c_str());
    return 0;
}

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One define of the timed loops; a refused one is said, and its handle is
// the empty one.
qv_resource_handle_t Define(RMRccp* rccp, rm_attribute_value_t* v, unsigned n, int i) {
    DefineResp resp;
    rccp->defineResource(&resp, nullptr, v, n);
    if (!resp.ok) std::fprintf(stderr, "define %d failed\n", i);
    return resp.handle;
}

// The peer's database, new: WAL, synchronous FULL, one table r(h, name,
// value) keyed by the handle, its name column of type `nameType`.
sqlite3* OpenPeer(const char* nameType) {
    unlink("/tmp/define_bench.db");
    unlink("/tmp/define_bench.db-wal");
    sqlite3* db = nullptr;
    sqlite3_open("/tmp/define_bench.db", &db);
    const std::string schema =
        std::string(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE r(h BLOB "
            "PRIMARY KEY, name ") +
        nameType + ", value INT);";
    sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
    return db;
}

struct Row {
    double define, set, regAdd, regSet, sqlAdd, sqlSet;
};

Row Measure(int size, int requests) {
    qvtest::shell("rm -rf /var/qv/IW/registry && mkdir -p /var/qv/IW/registry/local_tree");
    RMClassDef def{};
    def.pClassName = "Zyb.Sample";
    def.pPersResAttrs = ResAttrs;
    def.persResAttrCount = 3;
    RMRmcp rmcp("TestRM", 1, nullptr, 0, 1);
    auto* rccp = new Rccp(&def, &rmcp, 0);
    RMVerUpd* vu = rccp->getVerUpd();
    // The class filled in one versioned update.
    std::vector<qv_resource_handle_t> handles(size);
    for (int i = 0; i < size; ++i) {
        RMRmcp::makeResourceHandles(2, 0, 0, 1, &handles[i]);
        std::string name = "r" + std::to_string(i);
        rm_attribute_value_t row[3] = {};
        row[0] = {0, QV_CHAR_PTR, {}};
        row[0].rm_value.ptr_char = name.data();
        row[1] = {1, QV_RSRC_HANDLE_PTR, {}};
        row[1].rm_value.ptr_rsrc_handle = &handles[i];
        row[2] = {2, QV_INT32, {}};
        vu->addResource(1, &handles[i], row, 3, nullptr);
    }
    if (size > 0) vu->doUpdates(nullptr);
    rccp->createRCPs();

    Row r{};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        std::string name = "new" + std::to_string(i);
        rm_attribute_value_t v{0, QV_CHAR_PTR, {}};
        v.rm_value.ptr_char = name.data();
        Define(rccp, &v, 1, i);
    }
    r.define = requests / Since(t0);

    RMRcp* rcp = rccp->findRcpByHandle(&handles[0]);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < requests && rcp != nullptr; ++i) {
        rm_attribute_value_t v{2, QV_INT32, {}};
        v.rm_value.val_int32 = i + 1;
        IdResp resp;
        rcp->setAttributeValues(&resp, &v, 1);
        if (!resp.ok) std::fprintf(stderr, "set %d failed\n", i);
    }
    r.set = requests / Since(t0);

    // The registry row operations alone, on the class's table in place.
    RMBaseTable* t = rccp->getResourceTable();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        qv_resource_handle_t h{};
        RMRmcp::makeResourceHandles(2, 0, 0, 1, &h);
        std::string name = "reg" + std::to_string(i);
        char* names[] = {const_cast<char*>("Name"), const_cast<char*>("ResourceHandle")};
        qv_value_t a, b;
        a.ptr_char = name.data();
        b.ptr_rsrc_handle = &h;
        qv_value_t* values[] = {&a, &b};
        qv_data_type_t types[] = {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR};
        t->addRow(names, values, types, 2);
    }
    r.regAdd = requests / Since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        qv_value_t key, v;
        key.ptr_rsrc_handle = &handles[0];
        v.val_int32 = i;
        t->setFieldByKey(key, QV_RSRC_HANDLE_PTR, const_cast<char*>("Value"), &v, QV_INT32);
    }
    r.regSet = requests / Since(t0);
    delete rccp;

    // SQLite (WAL, synchronous FULL) with the same rows.
    sqlite3* db = OpenPeer("TEXT");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?, ?, 0)", -1, &ins, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < size; ++i) {
        sqlite3_bind_blob(ins, 1, &handles[i], 20, SQLITE_STATIC);
        std::string name = "r" + std::to_string(i);
        sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        qv_resource_handle_t h{};
        RMRmcp::makeResourceHandles(2, 0, 0, 1, &h);
        sqlite3_bind_blob(ins, 1, &h, 20, SQLITE_TRANSIENT);
        std::string name = "new" + std::to_string(i);
        sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    r.sqlAdd = requests / Since(t0);
    sqlite3_stmt* upd = nullptr;
    sqlite3_prepare_v2(db, "UPDATE r SET value=? WHERE h=?", -1, &upd, nullptr);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        sqlite3_bind_int(upd, 1, i);
        sqlite3_bind_blob(upd, 2, &handles.front(), 20, SQLITE_STATIC);
        sqlite3_step(upd);
        sqlite3_reset(upd);
    }
    r.sqlSet = requests / Since(t0);
    sqlite3_finalize(ins);
    sqlite3_finalize(upd);
    sqlite3_close(db);
    return r;
}

class SampleRccp : public RMRccp {
  public:
    explicit SampleRccp(RMRmcp* rmcp) : RMRccp(&samplerm::kClassDef, rmcp, 0) {}
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t* v, unsigned int n) override {
        return new RMRcp(h, this, v, n);
    }
};

// Microseconds per operation over a stretch of a run.
struct Stretch {
    double first = 0, last = 0, mean = 0;
};

Stretch Stretches(const std::vector<double>& at, int window) {
    Stretch s;
    const int n = static_cast<int>(at.size()) - 1;
    const int w = std::min(window, n);
    s.first = (at[w] - at[0]) * 1e6 / w;
    s.last = (at[n] - at[n - w]) * 1e6 / w;
    s.mean = (at[n] - at[0]) * 1e6 / n;
    return s;
}

// N defines into an empty Zyb.Sample, then N single-row transactions into
// SQLite; `at[i]` is the time before the i-th operation.
void Growth(int n) {
    const int window = 500;
    qvtest::shell("rm -rf /var/qv/IW/registry && mkdir -p /var/qv/IW/registry/local_tree");
    std::vector<double> at;
    at.reserve(n + 1);
    std::vector<qv_resource_handle_t> handles(static_cast<size_t>(n));
    double setGet = 0, undefine = 0;
    {
        RMRmcp rmcp("samplerm", 1, nullptr, 0, 1);
        auto* rccp = new SampleRccp(&rmcp);
        rccp->createRCPs();
        const auto t0 = std::chrono::steady_clock::now();
        char name[16];
        for (int i = 0; i < n; ++i) {
            at.push_back(Since(t0));
            std::snprintf(name, sizeof name, "r%05d", i);
            rm_attribute_value_t v[2] = {{samplerm::kName, QV_CHAR_PTR, {}},
                                         {samplerm::kValue, QV_INT32, {}}};
            v[0].rm_value.ptr_char = name;
            v[1].rm_value.val_int32 = i;
            handles[size_t(i)] = Define(rccp, v, 2, i);
        }
        at.push_back(Since(t0));
        // Sets of resources spread over the class, each followed by a read
        // of the resource's stored row (through the cached copy).
        const auto s0 = std::chrono::steady_clock::now();
        for (int i = 0; i < window; ++i) {
            RMRcp* rcp = rccp->findRcpByHandle(&handles[size_t(i) * size_t(n) / size_t(window)]);
            rm_attribute_value_t v{samplerm::kValue, QV_INT32, {}};
            v.rm_value.val_int32 = -i;
            IdResp resp;
            if (rcp != nullptr) rcp->setAttributeValues(&resp, &v, 1);
            qv_value_t key, got{};
            if (rcp != nullptr) {
                key.ptr_rsrc_handle = rcp->getResourceHandle();
                rccp->getResourceTable()->getFieldByKey(key, QV_RSRC_HANDLE_PTR,
                                                        const_cast<char*>("Value"), &got);
            }
            if (rcp == nullptr || !resp.ok || got.val_int32 != -i)
                std::fprintf(stderr, "set %d failed\n", i);
        }
        setGet = Since(s0) * 1e6 / window;
        // Undefines of resources spread over the class (others than the
        // ones set).
        const auto u0 = std::chrono::steady_clock::now();
        for (int i = 0; i < window; ++i) {
            UndefineResp resp;
            rccp->undefineResources(&resp, nullptr,
                                    &handles[size_t(i) * size_t(n) / size_t(window) + 1], 1);
            if (!resp.ok) std::fprintf(stderr, "undefine %d failed\n", i);
        }
        undefine = Since(u0) * 1e6 / window;
        delete rccp;
    }
    const Stretch d = Stretches(at, window);

    at.clear();
    sqlite3* db = OpenPeer("TEXT UNIQUE");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?, ?, ?)", -1, &ins, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    char name[16];
    for (int i = 0; i < n; ++i) {
        at.push_back(Since(t0));
        qv_resource_handle_t h{};
        RMRmcp::makeResourceHandles(2, 0, 0, 1, &h);
        std::snprintf(name, sizeof name, "r%05d", i);
        sqlite3_bind_blob(ins, 1, &h, 20, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 3, i);
        if (sqlite3_step(ins) != SQLITE_DONE) std::fprintf(stderr, "sqlite insert %d failed\n", i);
        sqlite3_reset(ins);
    }
    at.push_back(Since(t0));
    sqlite3_stmt* upd = nullptr;
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "UPDATE r SET value=? WHERE name=?", -1, &upd, nullptr);
    sqlite3_prepare_v2(db, "SELECT value FROM r WHERE name=?", -1, &sel, nullptr);
    const auto s0 = std::chrono::steady_clock::now();
    for (int i = 0; i < window; ++i) {
        std::snprintf(name, sizeof name, "r%05d", i * n / window);
        sqlite3_bind_int(upd, 1, -i);
        sqlite3_bind_text(upd, 2, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(sel, 1, name, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(upd) != SQLITE_DONE || sqlite3_step(sel) != SQLITE_ROW ||
            sqlite3_column_int(sel, 0) != -i)
            std::fprintf(stderr, "sqlite update %d failed\n", i);
        sqlite3_reset(upd);
        sqlite3_reset(sel);
    }
    const double sqlSetGet = Since(s0) * 1e6 / window;
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM r WHERE name=?", -1, &del, nullptr);
    const auto u0 = std::chrono::steady_clock::now();
    for (int i = 0; i < window; ++i) {
        std::snprintf(name, sizeof name, "r%05d", i * n / window + 1);
        sqlite3_bind_text(del, 1, name, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(del) != SQLITE_DONE || sqlite3_changes(db) != 1)
            std::fprintf(stderr, "sqlite delete %d failed\n", i);
        sqlite3_reset(del);
    }
    const double sqlUndefine = Since(u0) * 1e6 / window;
    sqlite3_finalize(del);
    sqlite3_finalize(upd);
    sqlite3_finalize(sel);
    sqlite3_finalize(ins);
    sqlite3_close(db);
    const Stretch q = Stretches(at, window);
    std::printf(
        "%-6d %9.1f %9.1f %9.1f   %9.1f %9.1f %9.1f   %8.1f %8.1f   %8.1f %8.1f   %6.2f %6.2f "
        "%6.2f %6.2f\n",
        n, d.first, d.last, d.mean, q.first, q.last, q.mean, setGet, sqlSetGet, undefine,
        sqlUndefine, d.last / d.first, undefine / sqlUndefine, setGet / sqlSetGet, d.mean / q.mean);
    std::fflush(stdout);
    char line[192];
    std::snprintf(line, sizeof line, "N %d: define last 500 / first 500 %.2f", n, d.last / d.first);
    g_ratios.push_back(line);
    std::snprintf(line, sizeof line,
                  "N %d: define / SQLite insert (means) %.2f, set+get / SQLite's %.2f, "
                  "undefine / SQLite delete %.2f",
                  n, d.mean / q.mean, setGet / sqlSetGet, undefine / sqlUndefine);
    g_ratios.push_back(line);
}

// N floating Zyb.Sample resources on nodes 1 and 2 (each an aggregate and
// two constituents) in the cluster "Beta", then 500 of them undefined one
// by one (each with its constituents), beside SQLite deleting an aggregate
// row and its constituents (found by an index of their aggregate column)
// in one transaction each.
void Floating(int n) {
    const int window = std::min(500, n);
    qvtest::shell(
        "rm -rf /var/qv/Beta && mkdir -p /var/qv/Beta/cfg /var/qv/Beta/registry/local_tree");
    if (!mgrlink_test::write_cdb(samplerm::kCdb, "/var/qv/Beta/cfg/mc.cdb")) return;
    setenv("NODEUTIL_STANDIN_CLUSTER_ID", "Beta", 1);
    setenv("NODEUTIL_STANDIN_CLUSTER_NAME", "Beta", 1);
    double undefine = 0;
    {
        RMRmcp rmcp("samplerm", 1, nullptr, 0, 1);
        auto* rccp = new SampleRccp(&rmcp);
        rccp->createRCPs();
        std::vector<uint8_t> mem(8 + 16);
        auto* nodes = reinterpret_cast<qv_array_t*>(mem.data());
        nodes->element_count = 2;
        nodes->elements[0].val_uint64 = 1;
        nodes->elements[1].val_uint64 = 2;
        std::vector<qv_resource_handle_t> handles(static_cast<size_t>(n));
        char name[16];
        for (int i = 0; i < n; ++i) {
            std::snprintf(name, sizeof name, "f%05d", i);
            rm_attribute_value_t v[2] = {{samplerm::kName, QV_CHAR_PTR, {}},
                                         {samplerm::kNodeIDs, QV_UINT64_ARRAY, {}}};
            v[0].rm_value.ptr_char = name;
            v[1].rm_value.ptr_array = nodes;
            handles[size_t(i)] = Define(rccp, v, 2, i);
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < window; ++i) {
            UndefineResp resp;
            rccp->undefineResources(&resp, nullptr,
                                    &handles[size_t(i) * size_t(n) / size_t(window)], 1);
            if (!resp.ok) std::fprintf(stderr, "undefine %d failed\n", i);
        }
        undefine = Since(t0) * 1e6 / window;
        delete rccp;
    }
    unsetenv("NODEUTIL_STANDIN_CLUSTER_ID");
    unsetenv("NODEUTIL_STANDIN_CLUSTER_NAME");

    sqlite3* db = OpenPeer("TEXT");
    sqlite3_exec(db, "ALTER TABLE r ADD COLUMN agg BLOB; CREATE INDEX r_agg ON r(agg);", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?, ?, 0, ?)", -1, &ins, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<qv_resource_handle_t> aggs(static_cast<size_t>(n));
    char name[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "f%05d", i);
        RMRmcp::makeResourceHandles(2, 0, 0, 1, &aggs[size_t(i)]);
        for (int row = 0; row < 3; ++row) {
            qv_resource_handle_t h = aggs[size_t(i)];
            if (row > 0) RMRmcp::makeResourceHandles(2, 0, 0, 1, &h);
            sqlite3_bind_blob(ins, 1, &h, 20, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, name, -1, SQLITE_TRANSIENT);
            if (row > 0)
                sqlite3_bind_blob(ins, 3, &aggs[size_t(i)], 20, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(ins, 3);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* delAgg = nullptr;
    sqlite3_stmt* delOne = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM r WHERE agg = ?", -1, &delAgg, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM r WHERE h = ?", -1, &delOne, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < window; ++i) {
        const qv_resource_handle_t* a = &aggs[size_t(i) * size_t(n) / size_t(window)];
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(delAgg, 1, a, 20, SQLITE_STATIC);
        sqlite3_bind_blob(delOne, 1, a, 20, SQLITE_STATIC);
        if (sqlite3_step(delAgg) != SQLITE_DONE || sqlite3_step(delOne) != SQLITE_DONE ||
            sqlite3_changes(db) != 1)
            std::fprintf(stderr, "sqlite delete %d failed\n", i);
        sqlite3_reset(delAgg);
        sqlite3_reset(delOne);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double sql = Since(t0) * 1e6 / window;
    sqlite3_finalize(ins);
    sqlite3_finalize(delAgg);
    sqlite3_finalize(delOne);
    sqlite3_close(db);
    std::printf("%-6d %12.1f %12.1f %8.2f\n", n, undefine, sql, undefine / sql);
    std::fflush(stdout);
    char line[96];
    std::snprintf(line, sizeof line, "N %d: floating undefine / SQLite delete %.2f", n,
                  undefine / sql);
    g_ratios.push_back(line);
}

int Run(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    qvtest::shell(
        "mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc && chmod 0755 "
        "/var/qv/IW/lck/mc");
    if (argc > 1 && std::strcmp(argv[1], "floating") == 0) {
        std::printf("µs per undefine of a floating Zyb.Sample on two nodes beside SQLite's\n");
        std::printf("%-6s %12s %12s %8s\n", "N", "undefine", "sqlite", "ratio");
        std::vector<int> sizes;
        for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
        if (sizes.empty()) sizes = {1000, 10000};
        for (int n : sizes)
            if (n > 1) Floating(n);
        return PrintRatios();
    }
    if (argc > 1 && std::strcmp(argv[1], "growth") == 0) {
        if (!mgrlink_test::write_cdb(samplerm::kCdb, "/var/qv/IW/cfg/mc.cdb")) return 1;
        std::printf(
            "µs per define of Zyb.Sample (first 500, last 500, mean) and per set followed by a "
            "read of the row and per undefine (500 over the class) beside SQLite's\n");
        std::printf("%-6s %9s %9s %9s   %9s %9s %9s   %8s %8s   %8s %8s   %6s %6s %6s %6s\n", "N",
                    "first", "last", "mean", "sql first", "sql last", "sql mean", "set+get",
                    "sql s+g", "undef", "sql del", "growth", "u/sql", "s+g/sql", "ratio");
        std::vector<int> sizes;
        for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
        if (sizes.empty()) sizes = {1000, 10000};
        for (int n : sizes)
            if (n > 1) Growth(n);
        return PrintRatios();
    }
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20;
    if (!mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb")) return 1;
    std::printf("%-8s %10s %10s %12s %12s %12s %12s %8s %8s\n", "rows", "defines/s", "sets/s",
                "reg adds/s", "reg sets/s", "sqlite adds/s", "sqlite sets/s", "def x", "set x");
    for (int size : {100, 1000, 10000}) {
        Row r = Measure(size, requests);
        // Last, how many times SQLite's time a define and a set take.
        std::printf("%-8d %10.1f %10.1f %12.0f %12.0f %12.0f %12.0f %8.2f %8.2f\n", size, r.define,
                    r.set, r.regAdd, r.regSet, r.sqlAdd, r.sqlSet, r.sqlAdd / r.define,
                    r.sqlSet / r.set);
        std::fflush(stdout);
        // servicerm_bench reads the rows above by their leading numbers: a
        // ratio line begins with a word.
        char line[128];
        std::snprintf(line, sizeof line,
                      "rows %d: time a define / SQLite insert %.2f, a set / SQLite update %.2f",
                      size, r.sqlAdd / r.define, r.sqlSet / r.set);
        g_ratios.push_back(line);
    }
    return PrintRatios();
}

// The framework refuses to start a manager by throwing (a database the
// hub's version record disagrees with, a lock another process holds); the
// run says why and fails instead of aborting.
int Refused(telk_base::CErrorException& e) {
    cu_error_t* error = e.getError();
    char* text = nullptr;
    if (error != nullptr && cu_get_errmsg_1(error, &text) == 0) {
        std::fprintf(stderr, "rmf_define_bench: %s\n", text);
        cu_rel_errmsg_1(text);
    } else {
        std::fprintf(stderr, "rmf_define_bench: %s\n", e.what());
    }
    cu_rel_error_1(error);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (telk_base::CErrorException& e) {
        return Refused(e);
    }
}
