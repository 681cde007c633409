// The domain settings' round trips through the real hub next to the
// framework's floor, samplerm:
//
//   tools/sandbox build/bin/vivid_dmsctrl_bench [ROUNDS]      (default 500)
//
// nodekeeperd and samplerm started by the hub under the subsystem
// controller; one client session; blocking requests by resource handle:
//   get         Frequency of Zyb.DmsCtrl, Value of a Zyb.Sample resource;
//   set         RegSyncDelay (a row write), Value;
//   set+tune    Frequency (a row write and the heartbeat tuning file and
//               request to the hub), next to samplerm's set of Value.
// Each figure is requests per second over ROUNDS requests; the ratios are
// nodekeeperd's rate over samplerm's (below 1: slower than the floor).
//
//   tools/sandbox build/bin/vivid_dmsctrl_bench ROUNDS NODES   (NODES 1000)
//
// then defines NODES managed nodes (each with a UniversalId, so each is
// entered in the hub's managed-node table; the names do not resolve) next to
// NODES Zyb.Sample defines; ROUNDS look-ups of one node by Hostname next to
// one sample by Name (a selection on the hub, answered from each daemon's
// table), each beside SQLite's indexed SELECT of the same names in a table
// of the same rows (WAL, synchronous FULL: the peer the registry's
// benchmarks name); and the bytes nodekeeperd writes (its /proc io wchar)
// for a burst of ten UserComment sets and their one write-back.
//
// Last the hub's managed-node table with the NODES nodes and a resolver
// fixture (every name in the sandbox's own /etc/hosts): nodekeeperd's start,
// which rebuilds the table, without and with the fixture (no entry, NODES
// entries, each name resolved first), and ROUNDS UniversalId sets of one
// node (each moves its entry: the names resolved, the table written) next
// to as many UserComment sets (the row alone).
// Not a test.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "resclient/mc_api.h"
#include "rm_node.h"
#include "vivid/vivid_messages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBin = QV_BIN_DIR;
const std::string kSource = QV_SOURCE_DIR;
const rmnode::Manager kVivid{"nodekeeperd", "Zyb.VIVID"};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "vivid_dmsctrl_bench: %s\n", what.c_str());
    std::exit(1);
}

// Requests per second of `rounds` calls of `one` (each true when answered
// without error).
double Rate(int rounds, const std::function<bool(int)>& one) {
    if (!one(0)) return -1;
    const auto start = Clock::now();
    for (int i = 1; i <= rounds; ++i)
        if (!one(i)) return -1;
    return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

qv_resource_handle_t OneHandle(mc_sess_hndl_t s, const char* cls, const char* selection = nullptr) {
    mc_enumerate_rsp_t* e = nullptr;
    qv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(s, &e, &n, cls, selection) != 0 || n == 0 ||
        e[0].mc_rsrc_handle_count == 0)
        Fail(std::string("no resource of ") + cls);
    const qv_resource_handle_t h = e[0].mc_rsrc_handles[0];
    mc_free_response_1(e);
    return h;
}

bool Get(mc_sess_hndl_t s, qv_resource_handle_t h, const char* name, qv_data_type_t* type) {
    char* names[] = {const_cast<char*>(name)};
    mc_query_rsp_t* r = nullptr;
    const bool ok = mc_query_p_handle_bp_1(s, &r, h, names, 1) == 0 && r != nullptr &&
                    r->mc_error.mc_errnum == 0 && r->mc_attr_count == 1;
    if (ok && type != nullptr) *type = r->mc_attrs[0].mc_at_dtype;
    if (r != nullptr) mc_free_response_1(r);
    return ok;
}

// One attribute set by handle; true when answered without error.
bool SetOne(mc_sess_hndl_t s, qv_resource_handle_t h, const char* name, qv_data_type_t type,
            qv_value_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = type;
    a.mc_at_value = value;
    mc_set_rsp_t* r = nullptr;
    const bool ok =
        mc_set_handle_bp_1(s, &r, h, &a, 1) == 0 && r != nullptr && r->mc_error.mc_errnum == 0;
    if (r != nullptr) mc_free_response_1(r);
    return ok;
}

bool Set(mc_sess_hndl_t s, qv_resource_handle_t h, const char* name, qv_data_type_t type,
         uint32_t value) {
    qv_value_t v{};
    if (type == QV_INT32)
        v.val_int32 = int32_t(value);
    else
        v.val_uint32 = value;
    return SetOne(s, h, name, type, v);
}

// Defines per second of `count` resources of `cls` named by `attr`.
double Defines(mc_sess_hndl_t s, const char* cls, const char* attr, int count, bool withId) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::string name = "n" + std::to_string(i) + ".bench";
        mc_attribute_t a[2]{};
        a[0].mc_at_name = const_cast<char*>(attr);
        a[0].mc_at_dtype = QV_CHAR_PTR;
        a[0].mc_at_value.ptr_char = name.data();
        a[1].mc_at_name = const_cast<char*>("UniversalId");
        a[1].mc_at_dtype = QV_UINT64;
        a[1].mc_at_value.val_uint64 = 0x10000 + uint64_t(i);
        mc_define_rsrc_rsp_t* r = nullptr;
        const bool ok = mc_define_resource_bp_1(s, &r, cls, a, withId ? 2 : 1, nullptr) == 0 &&
                        r != nullptr && r->mc_error.mc_errnum == 0;
        if (r != nullptr) mc_free_response_1(r);
        if (!ok) return -1;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

bool Lookup(mc_sess_hndl_t s, const char* cls, const char* attr, int i, int count) {
    const std::string sel = std::string(attr) + "==\"n" + std::to_string(i % count) + ".bench\"";
    mc_enumerate_rsp_t* e = nullptr;
    qv_uint32_t n = 0;
    const bool ok = mc_enumerate_resources_bp_1(s, &e, &n, cls, sel.c_str()) == 0 && n == 1 &&
                    e[0].mc_rsrc_handle_count == 1;
    if (e != nullptr) mc_free_response_1(e);
    return ok;
}

// Look-ups per second of `rounds` names (the same as Lookup's) in an
// indexed SQLite table of `count` rows like the managed nodes' (a handle,
// Hostname, UniversalId): one prepared SELECT each, one row expected.
double SqliteLookups(int rounds, int count) {
    const std::string path = "/tmp/vivid_lookup_bench.db";
    for (const char* end : {"", "-wal", "-shm"}) unlink((path + end).c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("SQLite: no database");
    auto exec = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail(std::string("SQLite: ") + sqlite3_errmsg(db));
    };
    exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE nodes(h BLOB PRIMARY KEY, Hostname TEXT, UniversalId INTEGER);"
        "CREATE INDEX nodes_hostname ON nodes(Hostname);");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO nodes VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        unsigned char handle[20] = {};
        std::memcpy(handle, &i, sizeof i);
        const std::string name = "n" + std::to_string(i) + ".bench";
        sqlite3_bind_blob(insert, 1, handle, sizeof handle, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, 0x10000 + i);
        if (sqlite3_step(insert) != SQLITE_DONE) Fail("SQLite: insert");
        sqlite3_reset(insert);
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT h FROM nodes WHERE Hostname = ?1", -1, &select, nullptr);
    const double rate = Rate(rounds, [&](int i) {
        const std::string name = "n" + std::to_string(i % count) + ".bench";
        sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        const bool one = sqlite3_step(select) == SQLITE_ROW &&
                         sqlite3_column_bytes(select, 0) == 20 &&
                         sqlite3_step(select) == SQLITE_DONE;
        sqlite3_reset(select);
        return one;
    });
    sqlite3_finalize(select);
    sqlite3_close(db);
    for (const char* end : {"", "-wal", "-shm"}) unlink((path + end).c_str());
    return rate;
}

// Seconds from nodekeeperd's start by the controller to its first answer
// for a managed node: the class loads its rows and rebuilds the hub's
// table before it serves.
double Restart(mc_sess_hndl_t s, qv_resource_handle_t node) {
    rmnode::shell(kBin + "/subsyshalt -s nodekeeperd");
    if (!rmnode::inoperative("nodekeeperd")) Fail("nodekeeperd does not stop");
    const auto start = Clock::now();
    rmnode::shell(kBin + "/subsysstart -s nodekeeperd");
    while (!Get(s, node, "Hostname", nullptr)) {
        if (Clock::now() - start > std::chrono::minutes(5)) Fail("nodekeeperd does not answer");
        usleep(1000);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool SetText(mc_sess_hndl_t s, qv_resource_handle_t h, const char* name, const std::string& text) {
    std::string held = text;
    qv_value_t v{};
    v.ptr_char = held.data();
    return SetOne(s, h, name, QV_CHAR_PTR, v);
}

bool SetId(mc_sess_hndl_t s, qv_resource_handle_t h, uint64_t id) {
    qv_value_t v{};
    v.val_uint64 = id;
    return SetOne(s, h, "UniversalId", QV_UINT64, v);
}

long long FileSize(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? -1 : (long long)n;
}

long long Written(const std::string& pid) {
    std::ifstream io("/proc/" + pid + "/io");
    for (std::string key; io >> key;) {
        long long v = 0;
        io >> v;
        if (key == "wchar:") return v;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    if (rounds <= 0) Fail("ROUNDS must be positive");
    if (std::getenv("QV_SANDBOX") == nullptr) Fail("run it in the sandbox (tools/sandbox)");
    const std::string nls = "/var/qv/nls";
    if (std::string e = rmnode::makeCatalogue(nls + "/Zyb.VIVID.cat", vivid::cu_mesgtbl_VIVID_set,
                                              int(vivid::kMessageSlots));
        !e.empty())
        Fail(e);
    pid_t master = -1;
    // samplerm's class beside the product's, under an id of its own.
    if (std::string e = rmnode::prepare(
            master, {kVivid},
            "QV_TIME_SCALE=1 NLSPATH=" + nls + "/%N QV_SEC_CONFIG=" + rmnode::kSecConfig,
            {kSource + "/viz/mcdaemon/test/classes/samplerm.desc"}, "Zyb.Sample 8102\n");
        !e.empty())
        Fail(e);
    rmnode::shell(kBin +
                  "/subsysadd -s samplerm -u 0 -o /var/qv/samplerm.out -e "
                  "/var/qv/samplerm.out -i /dev/null -p " +
                  kBin + "/samplerm -O -K");
    rmnode::fresh({kVivid});
    fs::copy_file(kSource + "/viz/mcdaemon/test/rmdefs/samplerm.mdef",
                  "/usr/sbin/telk/cfg/rmdefs/samplerm.mdef", fs::copy_options::overwrite_existing);
    for (const char* dir : {"/var/qv/IW/run/mc/samplerm", "/var/qv/IW/log/mc/samplerm"})
        fs::create_directories(dir);
    const std::string hub =
        rmnode::shell(kBin + "/subsysstart -s qvrmc -e '" + rmnode::hubEnvironment("1") + "'");
    if (!qvtest::eventually([] {
            return rmnode::program("deflister", {"-c", "Zyb.DmsCtrl"}).status == 0;
        }))
        Fail("the hub does not answer: " + hub);
    if (rmnode::program("resmaker", {"Zyb.Sample::Name::bench"}).status != 0)
        Fail("no Zyb.Sample resource");

    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t s{};
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) Fail("no session");
    const qv_resource_handle_t dms = OneHandle(s, "Zyb.DmsCtrl");
    const qv_resource_handle_t sample = OneHandle(s, "Zyb.Sample");
    qv_data_type_t valueType = QV_INT32;
    if (!Get(s, sample, "Value", &valueType)) Fail("samplerm's Value cannot be read");

    const double dmsGet = Rate(rounds, [&](int) { return Get(s, dms, "Frequency", nullptr); });
    const double sampleGet = Rate(rounds, [&](int) { return Get(s, sample, "Value", nullptr); });
    const double dmsSet = Rate(rounds, [&](int i) {
        return Set(s, dms, "RegSyncDelay", QV_UINT32, 1 + uint32_t(i % 59));
    });
    const double dmsTune = Rate(
        rounds, [&](int i) { return Set(s, dms, "Frequency", QV_UINT32, 10 + uint32_t(i % 2)); });
    const double sampleSet =
        Rate(rounds, [&](int i) { return Set(s, sample, "Value", valueType, uint32_t(i)); });
    const int nodes = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (nodes <= 0) Fail("NODES must be positive");
    if (!Set(s, dms, "RegSyncDelay", QV_UINT32, 2)) Fail("RegSyncDelay cannot be set");
    const double nodeDefines = Defines(s, "Zyb.ManagedNode", "Hostname", nodes, true);
    const double sampleDefines = Defines(s, "Zyb.Sample", "Name", nodes, false);
    const double nodeLookups =
        Rate(rounds, [&](int i) { return Lookup(s, "Zyb.ManagedNode", "Hostname", i, nodes); });
    const double sampleLookups =
        Rate(rounds, [&](int i) { return Lookup(s, "Zyb.Sample", "Name", i, nodes); });
    std::string pid = rmnode::shell("pidof nodekeeperd");
    pid = pid.substr(0, pid.find_first_of(" \n"));
    sleep(4);  // the defines' write-back is done
    const qv_resource_handle_t node0 = OneHandle(s, "Zyb.ManagedNode", "Hostname==\"n0.bench\"");
    const long long before = Written(pid);
    for (int i = 0; i < 10; ++i) SetText(s, node0, "UserComment", "c" + std::to_string(i));
    sleep(4);
    const long long burst = Written(pid) - before;
    const double sqliteLookups = SqliteLookups(rounds, nodes);

    // The hub's table: rebuilt at the start with no name resolving, then
    // with every name in the resolver fixture.
    const std::string table = "/var/qv/cfg/qvrmc.mntbl";
    const double startUnresolved = Restart(s, node0);
    const long long tableUnresolved = FileSize(table);
    {
        std::ofstream hosts("/etc/hosts", std::ios::app);
        for (int i = 0; i < nodes; ++i)
            hosts << "10.38." << i / 250 << "." << i % 250 + 1 << "\tn" << i << ".bench\n";
        if (!hosts) Fail("the resolver fixture cannot be written");
    }
    const double startResolved = Restart(s, node0);
    const long long tableResolved = FileSize(table);
    // One node's entry moved ROUNDS times in the table of NODES entries.
    const double idSets =
        Rate(rounds, [&](int i) { return SetId(s, node0, 0x900000 + uint64_t(i % 2)); });
    const double commentSets = Rate(
        rounds, [&](int i) { return SetText(s, node0, "UserComment", "t" + std::to_string(i)); });
    mc_end_session_1(s);
    rmnode::shell(kBin + "/subsyshalt -s qvrmc");
    rmnode::inoperative("nodekeeperd");
    rmnode::inoperative("samplerm");
    if (dmsGet < 0 || sampleGet < 0 || dmsSet < 0 || dmsTune < 0 || sampleSet < 0 ||
        nodeDefines < 0 || sampleDefines < 0 || nodeLookups < 0 || sampleLookups < 0 ||
        sqliteLookups < 0 || idSets < 0 || commentSets < 0)
        Fail("a request failed");

    std::printf("%d round trips each, requests per second\n", rounds);
    std::printf("  get       Zyb.DmsCtrl %9.0f   Zyb.Sample %9.0f   ratio %.2f\n", dmsGet,
                sampleGet, dmsGet / sampleGet);
    std::printf("  set       Zyb.DmsCtrl %9.0f   Zyb.Sample %9.0f   ratio %.2f\n", dmsSet,
                sampleSet, dmsSet / sampleSet);
    std::printf("  set+tune  Zyb.DmsCtrl %9.0f   Zyb.Sample %9.0f   ratio %.2f\n", dmsTune,
                sampleSet, dmsTune / sampleSet);
    std::printf("%d defines each, per second\n", nodes);
    std::printf("  define    Zyb.ManagedNode %9.0f   Zyb.Sample %9.0f   ratio %.2f\n", nodeDefines,
                sampleDefines, nodeDefines / sampleDefines);
    std::printf("  look-up   Zyb.ManagedNode %9.0f   Zyb.Sample %9.0f   ratio %.2f\n", nodeLookups,
                sampleLookups, nodeLookups / sampleLookups);
    std::printf("  look-up   Zyb.ManagedNode %9.0f   SQLite indexed SELECT %9.0f\n", nodeLookups,
                sqliteLookups);
    std::printf("  a burst of ten sets and its write-back: %lld bytes written\n", burst);
    std::printf("the hub's managed-node table, %d nodes\n", nodes);
    std::printf("  start, no name resolves  %8.3f s   table %lld bytes (-1: none)\n",
                startUnresolved, tableUnresolved);
    std::printf("  start, resolver fixture  %8.3f s   table %lld bytes   rebuild %.3f s\n",
                startResolved, tableResolved, startResolved - startUnresolved);
    std::printf(
        "  entry moved (UniversalId set) %9.0f/s   UserComment set %9.0f/s   "
        "entry write %.2f ms\n",
        idSets, commentSets, 1000.0 / idSets - 1000.0 / commentSets);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratios:\n");
    std::printf("  get / Zyb.Sample %.2f, set %.2f, set+tune %.2f\n", dmsGet / sampleGet,
                dmsSet / sampleSet, dmsTune / sampleSet);
    std::printf("  define / Zyb.Sample %.2f, look-up / Zyb.Sample %.2f\n",
                nodeDefines / sampleDefines, nodeLookups / sampleLookups);
    std::printf("  look-up %d nodes / SQLite indexed SELECT %.4f\n", nodes,
                nodeLookups / sqliteLookups);
    return 0;
}
