// The domains' node tables in one process: files written by the node-table
// library, whose request to the controller this program answers itself the
// way the hub's request handler does (dcfg_request, its result as an error
// reply), so the library sees the hub's results; damaged files are made from
// its files and announced through the same entry point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "mcd_domtab.h"
#include "nodetabs/di_table.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "subsysctl/srcctl.h"
#include "subsysctl/srcerr.h"
#include "subsysctl/srcpkt.h"
#include "unit_support.h"

namespace fs = std::filesystem;

void install_fake_prm();  // peer_test.cpp: reliable messaging recorded

namespace {
// false: the controller says the hub is not running (the library then puts
// its file in place itself).
bool g_hub_running = true;
std::vector<std::string> g_requests;
}  // namespace

// The controller as the library reaches it: request 261 handed to the hub's
// entry point, a non-zero result answered as an error reply with its number.
extern "C" int srcsrqt_r(const char*, const char*, pid_t, short reqlen, const void* req, short*,
                         void* reply, int, int* cont, void** handle) {
    *cont = SRC_END;
    if (handle != nullptr) *handle = nullptr;
    if (!g_hub_running) return SRC_NOTSTARTED;
    const auto* r = static_cast<const char*>(req);
    const int code = qv::get_ne16(r + 4);
    const std::string text = reqlen > 38 ? std::string(r + 38, strnlen(r + 38, reqlen - 38)) : "";
    g_requests.push_back(std::to_string(code) + ":" + text);
    const int rc = dcfg_request(code, qv::get_ne16(r + 6), text.empty() ? nullptr : text.c_str());
    if (rc == 0) return 0;
    auto* rep = static_cast<srcrep*>(reply);
    std::memset(rep, 0, sizeof *rep);
    std::snprintf(rep->svrreply.rtnmsg, SRCMSG, "%d", rc);
    return -1;
}

namespace {

const std::string kCfg = "/var/qv/cfg";
const std::string kMN = kCfg + "/qvrmc.mntbl";
const std::string kMCP = kCfg + "/qvrmc.mcptbl";
const std::string kNGN = kCfg + "/qvrmc.ngntbl";
const std::string kSRCN = "/var/qv/IW/cfg/qvrmc.srcntbl";

// The library's result of the last table written.
int g_refresh_rc = 0;

struct MnNode {
    uint64_t id;
    const char* token;
    std::vector<const char*> names;
    std::vector<const char*> addrs;
};

// Writes a table in replace mode with the library and returns its bytes.
std::vector<uint8_t> write_mn(const std::vector<MnNode>& nodes) {
    if (!nodes.empty()) fs::remove(kMN);
    di_table_handle_t h = nullptr;
    EXPECT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
    if (nodes.empty()) {
        EXPECT_EQ(0, di_mn_null_table_1(h));
    }
    for (const MnNode& n : nodes)
        EXPECT_EQ(0, di_mn_table_entry_1(h, n.id, n.token, n.names.data(), n.names.size(),
                                         n.addrs.data(), n.addrs.size()));
    g_refresh_rc = di_refresh_table_1(h);
    di_free_table_1(h);
    return fs::exists(kMN) ? qvtest::slurp_bytes(kMN) : std::vector<uint8_t>{};
}

std::vector<uint8_t> write_mcp(const std::vector<MnNode>& nodes) {
    if (!nodes.empty()) fs::remove(kMCP);
    di_table_handle_t h = nullptr;
    EXPECT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
    if (nodes.empty()) {
        EXPECT_EQ(0, di_mcp_null_table_1(h));
    }
    for (const MnNode& n : nodes)
        EXPECT_EQ(
            0, di_mcp_table_entry_1(h, n.id, n.token, n.names[0], n.addrs.data(), n.addrs.size()));
    g_refresh_rc = di_refresh_table_1(h);
    di_free_table_1(h);
    return fs::exists(kMCP) ? qvtest::slurp_bytes(kMCP) : std::vector<uint8_t>{};
}

std::vector<uint8_t> write_srcn(const std::vector<std::pair<uint64_t, uint16_t>>& nodes) {
    fs::remove(kSRCN);
    di_table_handle_t h = nullptr;
    EXPECT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
    std::vector<std::string> names;
    for (const auto& n : nodes) names.push_back("sr" + std::to_string(n.first));
    for (size_t i = 0; i < nodes.size(); ++i) {
        const char* one = names[i].c_str();
        EXPECT_EQ(0, di_srcn_table_entry_1(h, nodes[i].first, nodes[i].second, &one, 1));
    }
    g_refresh_rc = di_refresh_table_1(h);
    di_free_table_1(h);
    return fs::exists(kSRCN) ? qvtest::slurp_bytes(kSRCN) : std::vector<uint8_t>{};
}

std::vector<uint8_t> write_ngn(const char* group, std::vector<const char*> members) {
    fs::remove(kNGN);
    di_table_handle_t h = nullptr;
    EXPECT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
    EXPECT_EQ(0, di_ngn_table_entry_1(h, group, members.data(), members.size()));
    g_refresh_rc = di_refresh_table_1(h);
    di_free_table_1(h);
    return fs::exists(kNGN) ? qvtest::slurp_bytes(kNGN) : std::vector<uint8_t>{};
}

uint32_t get32(const std::vector<uint8_t>& f, size_t at) { return qv::get_ne32(f.data() + at); }
void set32(std::vector<uint8_t>& f, size_t at, uint32_t v) { qv::put_ne32(f.data() + at, v); }
void set16(std::vector<uint8_t>& f, size_t at, uint16_t v) { qv::put_ne16(f.data() + at, v); }

// Makes the check word agree with the bytes again.
void reseal(std::vector<uint8_t>& f) {
    uint32_t check = get32(f, 0);
    for (size_t at = 8; at + 4 <= f.size(); at += 4) check ^= get32(f, at);
    set32(f, 4, check);
}

// A table the library writes with no hub to take it (for damaging).
template <typename F>
std::vector<uint8_t> offline(F write) {
    g_hub_running = false;
    std::vector<uint8_t> bytes = write();
    g_hub_running = true;
    return bytes;
}

void put_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, out);
    if (!bytes.empty()) {
        ASSERT_EQ(1u, std::fwrite(bytes.data(), bytes.size(), 1, out));
    }
    std::fclose(out);
}

class DomainTablesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_fake_prm();
        init_misc();
        dcfg_reset();
        fs::remove_all(kCfg);
        fs::remove_all("/var/qv/IW/cfg");
        fs::create_directories(kCfg);
        fs::create_directories("/var/qv/IW/cfg");
        std::strcpy(cluster_id, "IW");
        cat_open_cat();
        node_ID = 0x1111;
        monitord_flags = kFlagDD;
        // The library's diagnostic log goes to the working directory.
        cwd_ = fs::current_path();
        fs::create_directories("/var/qv/IW/log/mc");
        fs::current_path("/var/qv/IW/log/mc");
        saved_ = dup(2);
        int fd = open(kLog, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    void TearDown() override {
        dup2(saved_, 2);
        close(saved_);
        dcfg_reset();
        monitord_flags = 0;
        fs::current_path(cwd_);
    }
    // Announces `bytes` as MN table with suffix `s` (request 261, code 0).
    int announce(int code, const std::string& base, const std::vector<uint8_t>& bytes,
                 const char* s = "77") {
        put_file(base + "." + s, bytes);
        return dcfg_request(code, 0, s);
    }
    static std::string log() { return qvtest::slurp(kLog); }
    static constexpr const char* kLog = "/var/qv/IW/log/mc/domtab.log";
    int saved_ = -1;
    fs::path cwd_;
};

const std::vector<MnNode> kThree = {
    {0x1111, "tok-n1", {"n1"}, {"10.0.0.1"}},
    {0x2222, "tok-n2", {"n2", "n2b"}, {"10.0.0.2"}},
    {0x3333, "tok-n3", {"n3"}, {"10.0.0.3", "10.0.1.3"}},
};

}  // namespace

// A managed-node table as the library writes it: the local node is listed
// (bit 0x2000, its number), every node numbered in table order, the names
// and addresses read, the file renamed into place.
TEST_F(DomainTablesTest, AManagedNodeTableIsReadNumberedAndPutInPlace) {
    g_requests.clear();
    const std::vector<uint8_t> file = write_mn(kThree);
    ASSERT_EQ(0, g_refresh_rc);
    ASSERT_EQ(1u, g_requests.size());
    EXPECT_EQ("0:" + std::to_string(getpid()), g_requests[0]);
    EXPECT_FALSE(fs::exists(kMN + "." + std::to_string(getpid())));
    EXPECT_EQ(get32(file, 0), file.size());
    const DcfgDomain& d = cluster_domain_info[DOM_DD];
    EXPECT_EQ(4u, d.slot_count);
    EXPECT_EQ(1u, d.local_node_num);
    EXPECT_TRUE(monitord_flags & kFlagLocalMN);
    EXPECT_EQ(2u, d.node_count);
    for (uint32_t n = 1; n <= 3; ++n) {
        const TableNode* e = dcfg_node(DOM_DD, n);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(kThree[n - 1].id, e->n.node_id);
        EXPECT_STREQ(kThree[n - 1].token, e->key_token);
        EXPECT_EQ(kThree[n - 1].addrs.size(), e->addrs.size());
    }
    EXPECT_STREQ("n2", get_node_name_from_number(DOM_DD, 2));
    EXPECT_EQ(2, get_node_num_from_ID(&d, 0x2222, 0));
    EXPECT_EQ(0x0300000au, dcfg_node(DOM_DD, 3)->addrs[0]);  // 10.0.0.3 as stored
    // Both names of n2 lead to it.
    for (const char* name : {"n2", "n2b"}) {
        NodeNameBlock key{const_cast<char*>(name), 0};
        void* k = &key;
        ASSERT_EQ(1, rst_find(&cluster_domain_info[DOM_DD].names, &k)) << name;
        EXPECT_EQ(0x2222u, reinterpret_cast<DcfgNode*>(static_cast<NodeNameBlock*>(k)->w)->node_id);
    }
}

// Numbers: entries 0, 0, 5 give 1, 2, 5 and six slots; two nodes whose
// tables list the same nodes in the same order number them alike; a
// replacement keeps the numbers of the nodes that stay and gives a new one
// the lowest free number.
TEST_F(DomainTablesTest, NumberingIsByTableOrderAndSurvivesReplacement) {
    std::vector<uint8_t> file = offline([] { return write_mn(kThree); });
    set16(file, 80 + 2 * kEntrySizeMN + 16, 5);
    reseal(file);
    ASSERT_EQ(0, announce(0, kMN, file));
    EXPECT_EQ(6u, cluster_domain_info[DOM_DD].slot_count);
    EXPECT_EQ(1, dcfg_node(DOM_DD, 1) ? 1 : 0);
    EXPECT_EQ(0x1111u, dcfg_node(DOM_DD, 1)->n.node_id);
    EXPECT_EQ(0x2222u, dcfg_node(DOM_DD, 2)->n.node_id);
    EXPECT_EQ(0x3333u, dcfg_node(DOM_DD, 5)->n.node_id);
    EXPECT_EQ(nullptr, dcfg_node(DOM_DD, 3));

    // Two nodes of the domain (local ids differ), the same table order.
    std::vector<std::vector<uint64_t>> seen;
    for (uint64_t local : {0x1111ull, 0x3333ull}) {
        dcfg_reset();
        node_ID = local;
        write_mn(kThree);
        ASSERT_EQ(0, g_refresh_rc);
        std::vector<uint64_t> ids;
        for (uint32_t n = 1; n < cluster_domain_info[DOM_DD].slot_count; ++n)
            ids.push_back(dcfg_node(DOM_DD, n) ? dcfg_node(DOM_DD, n)->n.node_id : 0);
        seen.push_back(ids);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(3u, cluster_domain_info[DOM_DD].local_node_num);

    // n2 leaves, n4 comes: n1 and n3 keep 1 and 3, n4 takes 2.
    std::vector<MnNode> next = {kThree[0], {0x4444, "tok-n4", {"n4"}, {"10.0.0.4"}}, kThree[2]};
    write_mn(next);
    ASSERT_EQ(0, g_refresh_rc);
    EXPECT_EQ(0x1111u, dcfg_node(DOM_DD, 1)->n.node_id);
    EXPECT_EQ(0x4444u, dcfg_node(DOM_DD, 2)->n.node_id);
    EXPECT_EQ(0x3333u, dcfg_node(DOM_DD, 3)->n.node_id);
    EXPECT_STREQ("n4", get_node_name_from_number(DOM_DD, 2));
    EXPECT_EQ(0xffff, get_node_num_from_ID(&cluster_domain_info[DOM_DD], 0x2222, 0));
}

// Every damaged file is refused whole: result 4 with a 2610-218 line naming
// its reason and path, the table in use stays, the new file keeps its name.
TEST_F(DomainTablesTest, DamagedTablesAreRefusedAndTheOldOneKept) {
    const std::vector<uint8_t> good = write_mn(kThree);
    ASSERT_EQ(0, g_refresh_rc);
    const size_t e1 = 80 + kEntrySizeMN;  // the second entry
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool reseal;
        int reason;
    } cases[] = {
        {"size word", [](auto& f) { set32(f, 0, get32(f, 0) + 4); }, true, 1},
        {"file not whole words", [](auto& f) { f.push_back(0); }, false, 1},
        {"check word", [](auto& f) { f[f.size() - 1] ^= 1; }, false, 3},
        {"type word", [](auto& f) { set32(f, 12, 3); }, true, 4},
        {"entries past the file", [](auto& f) { set32(f, 20, get32(f, 0) - 8); }, true, 5},
        {"entry count above the entries", [](auto& f) { set32(f, 28, 4); }, true, 5},
        {"string area wrapping", [](auto& f) { set32(f, 60, 0xfffffff0u); }, true, 5},
        {"key token past the strings", [=](auto& f) { set32(f, e1 + 24, get32(f, 60)); }, true, 6},
        {"text without its end",
         [=](auto& f) { std::memset(f.data() + get32(f, 56), 'x', get32(f, 60)); }, true, 6},
        {"name list past its area", [=](auto& f) { set32(f, e1 + 28, get32(f, 36)); }, true, 6},
        {"name list wrapping", [=](auto& f) { set16(f, e1 + 40, 0xffff); }, true, 6},
        {"addresses past their area", [=](auto& f) { set16(f, e1 + 42, 500); }, true, 6},
        {"entry of another type", [=](auto& f) { set32(f, e1 + 12, 3); }, true, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        if (c.reseal) reseal(bad);
        const off_t before = static_cast<off_t>(log().size());
        EXPECT_EQ(DCFG_REJECTED, announce(0, kMN, bad, "9"));
        EXPECT_NE(std::string::npos, log().find("2610-218 Internal error. Error data " +
                                                    std::to_string(c.reason) + " 0 " + kMN + ".9",
                                                static_cast<size_t>(before)))
            << log();
        EXPECT_TRUE(fs::exists(kMN + ".9"));
        EXPECT_EQ(good, qvtest::slurp_bytes(kMN));
        EXPECT_EQ(0x2222u, dcfg_node(DOM_DD, 2)->n.node_id);
    }
    // An empty file is a bad request; it keeps its name.
    EXPECT_EQ(DCFG_BAD, announce(0, kMN, {}, "0"));
    EXPECT_TRUE(fs::exists(kMN + ".0"));
    // Missing, and suffixes that would leave the directory or are too long.
    EXPECT_EQ(DCFG_MISSING, dcfg_request(0, 0, "nosuch"));
    for (const char* s : {"../x", "a/b", "..", "", "123456789012345678901234567890123"})
        EXPECT_EQ(DCFG_BAD, dcfg_request(0, 0, s)) << s;
    EXPECT_EQ(DCFG_BAD, dcfg_request(0, 0, nullptr));
    EXPECT_TRUE(dcfg_suffix_ok("12345678901234567890123456789012"));
    EXPECT_EQ(DCFG_BAD, dcfg_request(9, 0, "1"));
    EXPECT_EQ(0x2222u, dcfg_node(DOM_DD, 2)->n.node_id);
}

// The file's writer still at work (its lock on the first byte) is busy.
TEST_F(DomainTablesTest, ALockedNewTableIsBusy) {
    put_file(kMN + ".5", offline([] { return write_mn(kThree); }));
    int locked[2], done[2];
    ASSERT_EQ(0, pipe(locked));
    ASSERT_EQ(0, pipe(done));
    pid_t child = fork();
    if (child == 0) {
        close(locked[0]);
        close(done[1]);
        int fd = open((kMN + ".5").c_str(), O_RDWR);
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_len = 1;
        fcntl(fd, F_SETLKW, &lk);
        (void)!write(locked[1], "x", 1);
        char c;
        (void)!read(done[0], &c, 1);  // until the parent closes its end
        _exit(0);
    }
    close(locked[1]);
    close(done[0]);
    char c;
    ASSERT_EQ(1, read(locked[0], &c, 1));
    EXPECT_EQ(DCFG_BUSY, dcfg_request(0, 0, "5"));
    close(done[1]);
    close(locked[0]);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(DCFG_OK, dcfg_request(0, 0, "5"));
}

// Mode requests and the other table kinds.
TEST_F(DomainTablesTest, ModesGroupsControlPointsAndTuning) {
    // Two entries with one name: the first keeps it (the library refuses
    // such a table, so the second entry's name list is pointed at the
    // first's).
    std::vector<uint8_t> file = offline([] { return write_mn(kThree); });
    set32(file, 80 + kEntrySizeMN + 28, get32(file, 80 + 28));
    set16(file, 80 + kEntrySizeMN + 40, 1);
    reseal(file);
    ASSERT_EQ(0, announce(0, kMN, file));
    NodeNameBlock key{const_cast<char*>("n1"), 0};
    void* k = &key;
    ASSERT_EQ(1, rst_find(&cluster_domain_info[DOM_DD].names, &k));
    EXPECT_EQ(0x1111u, reinterpret_cast<DcfgNode*>(static_cast<NodeNameBlock*>(k)->w)->node_id);

    // (The library refuses to build on such a file: a sound one again.)
    write_mn(kThree);
    ASSERT_EQ(0, g_refresh_rc);
    // Node groups resolve their members against the names.
    write_ngn("g1", {"n3", "nobody"});
    ASSERT_EQ(0, g_refresh_rc);
    DcfgNodeGroup gk{nullptr, "g1", 0, nullptr};
    k = &gk;
    ASSERT_EQ(1, rst_find(&cluster_domain_info[DOM_DD].groups, &k));
    auto* g = static_cast<DcfgNodeGroup*>(k);
    ASSERT_EQ(2u, g->count);
    EXPECT_EQ(0x3333u, g->members[0]->node_id);
    EXPECT_EQ(nullptr, g->members[1]);

    // DD off while nodes are listed: busy (the library's 2610-025); an
    // empty table then lets it go once the groups are empty too.
    EXPECT_EQ(DI_EDAEMONBUSY, di_unset_dd_1());
    write_mn({});
    ASSERT_EQ(0, g_refresh_rc);
    EXPECT_EQ(0u, cluster_domain_info[DOM_DD].slot_count);
    EXPECT_FALSE(monitord_flags & kFlagLocalMN);
    EXPECT_EQ(DCFG_BUSY, dcfg_request(5, 0, nullptr));
    {
        di_table_handle_t h = nullptr;
        ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        ASSERT_EQ(0, di_ngn_null_table_1(h));
        ASSERT_EQ(0, di_refresh_table_1(h));
        di_free_table_1(h);
    }
    EXPECT_EQ(0, di_unset_dd_1());
    EXPECT_FALSE(monitord_flags & kFlagDD);
    // Not a control point: the library's 2610-027.
    EXPECT_EQ(DCFG_NOT_DD, dcfg_request(5, 0, nullptr));
    write_mn(kThree);
    EXPECT_EQ(DI_ENOTDD, g_refresh_rc);
    write_ngn("g", {"n1"});
    EXPECT_EQ(DI_ENOTDD, g_refresh_rc);
    EXPECT_EQ(0, di_set_dd_1());
    EXPECT_TRUE(monitord_flags & kFlagDD);

    // Control points: entries turn MN mode on, an empty table off again.
    write_mcp({{0x9999, "tok-mcp", {"mcp1"}, {"10.0.9.9"}}});
    ASSERT_EQ(0, g_refresh_rc);
    EXPECT_TRUE(monitord_flags & kFlagMN);
    EXPECT_STREQ("mcp1", get_node_name_from_number(DOM_MN, 1));
    write_mcp({});
    ASSERT_EQ(0, g_refresh_rc);
    EXPECT_FALSE(monitord_flags & kFlagMN);

    // Heartbeat tuning texts.
    const struct {
        const char* text;
        bool ok;
        uint16_t f, s;
    } tunings[] = {{"30:0x10", true, 30, 16}, {"30:16", true, 30, 16},   {"2:010", true, 2, 8},
                   {"30", false, 0, 0},       {"30:", false, 0, 0},      {":5", false, 0, 0},
                   {"30:5x", false, 0, 0},    {"-1:5", false, 0, 0},     {"30:-5", false, 0, 0},
                   {"70000:1", false, 0, 0},  {"1:0x10000", false, 0, 0}};
    for (const auto& t : tunings) {
        uint16_t f = 0, s = 0;
        EXPECT_EQ(t.ok, dcfg_parse_tuning(t.text, &f, &s)) << t.text;
        if (t.ok) {
            EXPECT_EQ(t.f, f) << t.text;
            EXPECT_EQ(t.s, s) << t.text;
        }
        EXPECT_EQ(t.ok ? DCFG_OK : DCFG_BAD, dcfg_request(8, 0, t.text)) << t.text;
    }
    // Through the library: 0, and a result other than 2 and 5 is its error 1.
    EXPECT_EQ(0, di_tune_heartbeat_1(30, 16));
    EXPECT_EQ(DI_EINTERNAL, di_tune_heartbeat_1(70000, 1));
}

// The peer domain: numbers come from the file; a replacement that drops a
// node still up is refused (the file stays unrenamed), one that drops a
// node that is down is taken.  A number given twice is refused.
TEST_F(DomainTablesTest, PeerDomainReplacementsKeepUpNodes) {
    monitord_flags = kFlagSR;
    write_srcn({{0x1111, 4}, {0x2222, 2}, {0x3333, 0}});
    ASSERT_EQ(0, g_refresh_rc);
    EXPECT_EQ(0x1111u, dcfg_node(DOM_SR, 4)->n.node_id);
    EXPECT_EQ(0x3333u, dcfg_node(DOM_SR, 1)->n.node_id);
    EXPECT_EQ(4, node_number_SR);
    EXPECT_EQ(4u, hop_count_SR);
    dcfg_node(DOM_SR, 2)->n.status |= kNodeUp;
    const std::vector<uint8_t> without2 = offline([] {
        return write_srcn({{0x1111, 4}, {0x3333, 1}});
    });
    EXPECT_EQ(DCFG_BUSY, announce(3, kSRCN, without2));
    EXPECT_TRUE(fs::exists(kSRCN + ".77"));
    EXPECT_EQ(0x2222u, dcfg_node(DOM_SR, 2)->n.node_id);
    dcfg_node(DOM_SR, 2)->n.status &= ~kNodeUp;
    EXPECT_EQ(DCFG_OK, announce(3, kSRCN, without2));
    EXPECT_EQ(nullptr, dcfg_node(DOM_SR, 2));
    std::vector<uint8_t> twice = without2;
    set16(twice, 80 + kEntrySizeSRCN + 16, 4);
    reseal(twice);
    EXPECT_EQ(DCFG_REJECTED, announce(3, kSRCN, twice, "8"));
    EXPECT_NE(std::string::npos, log().find("2610-218 Internal error. Error data 7 0 "));
}

// Request 262: the local node "S S"; others I or O (up), R or A (a peer
// connection held), lower case for a back-level peer; the control points'
// table has no local node.
TEST_F(DomainTablesTest, DomainStatusLines) {
    write_mn(kThree);
    ASSERT_EQ(0, g_refresh_rc);
    write_mcp({{0x1111, "tok-mcp", {"mcp1"}, {"10.0.9.9"}}});
    ASSERT_EQ(0, g_refresh_rc);
    dcfg_node(DOM_DD, 2)->n.status |= kNodeUp;
    domain_tables[DOM_DD].conns[2] = reinterpret_cast<lccb*>(&monitord_flags);  // any non-null
    dcfg_node(DOM_DD, 3)->n.status |= kNodeBackLevel;
    const std::vector<std::string> want = {
        "Management Domain Status: Managed Nodes\n",
        "  S S  0x0000000000001111  0001  n1\n",
        "  I R  0x0000000000002222  0002  n2\n",
        "  o a  0x0000000000003333  0003  n3\n",
        "Management Domain Status: Management Control Points\n",
        "  O A  0x0000000000001111  0001  mcp1\n",
    };
    EXPECT_EQ(want, dcfg_domain_status_lines());
    domain_tables[DOM_DD].conns[2] = nullptr;
}

// "dcfgs": each cached table as its anchor (the areas where its copy holds
// them), its kind and one block per entry, names and addresses one a line.
TEST_F(DomainTablesTest, TheTableDumpShowsEachCachedTable) {
    const std::vector<uint8_t> mn = write_mn(kThree);
    ASSERT_EQ(0, g_refresh_rc);
    write_ngn("g1", {"n3", "nobody"});
    ASSERT_EQ(0, g_refresh_rc);
    write_mcp({{0x9999, "tok-mcp", {"mcp1"}, {"10.0.9.9"}}});
    ASSERT_EQ(0, g_refresh_rc);
    dcfg_node(DOM_DD, 2)->n.status |= kNodeUp;
    fresh_trace();
    ASSERT_EQ(0, check_onetime_trace("dcfgs"));
    const std::string t = trace_record_text();

    const std::regex anchor(
        "Configuration Table Anchor  cfgtp = 0x[0-9a-f]{8,}\n"
        "\ttable type = (\\d+)  seq_no = (\\d+)  size = (\\d+)  count = (\\d+)\n"
        "\tbase=0x([0-9a-f]{8,})  nptrs=0x([0-9a-f]{8,})  IPaddrs=0x([0-9a-f]{8,})  "
        "strings=0x([0-9a-f]{8,})\n");
    std::vector<std::smatch> anchors;
    for (auto it = std::sregex_iterator(t.begin(), t.end(), anchor); it != std::sregex_iterator();
         ++it)
        anchors.push_back(*it);
    ASSERT_EQ(3u, anchors.size()) << t;
    // The managed nodes' table: its size, count and areas as in its file.
    const std::smatch& a = anchors[0];
    EXPECT_EQ("1", a[1].str());
    EXPECT_EQ(std::to_string(get32(mn, 8)), a[2].str());
    EXPECT_EQ(std::to_string(mn.size()), a[3].str());
    EXPECT_EQ("3", a[4].str());
    const auto address = [&a](int i) { return std::stoull(a[i].str(), nullptr, 16); };
    EXPECT_EQ(get32(mn, 32) - get32(mn, 20), address(6) - address(5));
    EXPECT_EQ(get32(mn, 44) - get32(mn, 20), address(7) - address(5));
    EXPECT_EQ(get32(mn, 56) - get32(mn, 20), address(8) - address(5));
    EXPECT_EQ("2", anchors[1][1].str());
    EXPECT_EQ("1", anchors[1][4].str());
    EXPECT_EQ("3", anchors[2][1].str());

    const std::vector<const char*> blocks = {
        "Managed Node Table\n",
        "\tnode_id = 0x0000000000001111  table type = 1  seq_no = ",
        "\tnode number = 1  status = 0x0000  function level = ",
        "\tkey token = tok-n1\n\tnode names:\n\t\tn1\n\tIP addresses:\n\t\t10.0.0.1\n",
        "\tnode number = 2  status = 0x0021  function level = ",
        "\tkey token = tok-n2\n\tnode names:\n\t\tn2\n\t\tn2b\n\tIP addresses:\n\t\t10.0.0.2\n",
        "\tkey token = tok-n3\n\tnode names:\n\t\tn3\n\tIP "
        "addresses:\n\t\t10.0.0.3\n\t\t10.0.1.3\n",
        "Node Group Name Table\n",
        "\tnode group = g1  seq_no = ",
        "  members = 2\n\t\tn3\n\t\tnobody\n",
        "Management Control Point Table\n",
        "\tnode_id = 0x0000000000009999  table type = 3  seq_no = ",
        "\tkey token = tok-mcp\n\tnode names:\n\t\tmcp1\n\tIP addresses:\n\t\t10.0.9.9\n",
    };
    EXPECT_TRUE(in_order(t, blocks));
    EXPECT_EQ(std::string::npos, t.find("Shared Resource Cluster Node Table"));
}
