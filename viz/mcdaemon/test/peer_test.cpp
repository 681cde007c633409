// Peer communication in one process, on a recording stand-in of the
// reliable-messaging calls: the DRC start and the nodes and keys given to
// it from the tables, key files re-read when their nanosecond times change,
// the timers, unrecognised messages, reassembly, rejects and dispatch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mcd_cmdsend.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_peer.h"
#include "qvtest/testsupport.h"

namespace fs = std::filesystem;

namespace {

struct Call {
    std::string what;
    uint32_t token;
    uint32_t count;
};
std::vector<Call> g_calls;
std::vector<std::string> g_hosts;
struct timeval g_next {
    - 1, 0
};

int f_add_ip(PrmDRCNodeToken_t t, struct in_addr*) {
    g_calls.push_back({"addip", static_cast<uint32_t>(t), 0});
    return 0;
}
int f_add_node(PrmDRCNodeToken_t t, PrmDRCNodeID_t*, struct in_addr*, uint32_t n,
               PrmDRCSecPolicy_t policy, sec_key_t) {
    g_calls.push_back({"addnode", static_cast<uint32_t>(t), n});
    EXPECT_EQ(PRM_SECPOLICY_ENABLED, policy);
    return 0;
}
int f_priv(sec_key_t) {
    g_calls.push_back({"privkey", 0, 0});
    return 0;
}
int f_pub(PrmDRCNodeToken_t t, sec_key_t) {
    g_calls.push_back({"pubkey", static_cast<uint32_t>(t), 0});
    return 0;
}
int f_init(char* service, PrmCallback_t, int* sock, int* icmp, PrmDRCNodeID_t*,
           PrmDRCGetNodeTokenCB_t, int user, PrmDRCRefreshSecKeysCB_t, sec_key_t,
           PrmInitFlags_t f) {
    EXPECT_STREQ("viz", service);
    EXPECT_EQ(nullptr, icmp);
    EXPECT_EQ(3, user);
    EXPECT_EQ(1, f);
    *sock = 200;
    g_calls.push_back({"init", 0, 0});
    return 0;
}
struct timeval f_next() {
    return g_next;
}
int f_redrive() { return 0; }
int f_rem_ip(PrmDRCNodeToken_t t, struct in_addr*) {
    g_calls.push_back({"remip", static_cast<uint32_t>(t), 0});
    return 0;
}
// As the library does when asked (g_report_removal): a node removed has
// its unfinished messages reported "removed", from inside the removal and
// after the node has left the library's configuration.
bool g_report_removal = false;
std::vector<std::pair<int, int>> g_unfinished;  // node token, handle
std::set<int> g_removed;
int f_rem_node(PrmDRCNodeToken_t t, PrmDRCNodeID_t*) {
    g_calls.push_back({"remnode", static_cast<uint32_t>(t), 0});
    if (!g_report_removal) return 0;
    g_removed.insert(t);
    std::vector<std::pair<int, int>> left;
    for (const auto& [node, handle] : g_unfinished)
        if (node == t)
            prm_callback(PrmResult_t{node, handle, -1, PRM_ENODEREMOVED, 0});
        else
            left.emplace_back(node, handle);
    g_unfinished.swap(left);
    return 0;
}
// A decision on a message of a node the library no longer has fails.
int decided(const char* what, const PrmResult_t& r) {
    g_calls.push_back({what, static_cast<uint32_t>(r.Node), 0});
    if (!g_removed.count(r.Node)) return 0;
    PrmErrno = PRM_EDESTNOTINCONFIG;
    return -1;
}
int f_tune(PrmHBTuning_t* t) {
    g_calls.push_back({"tune", t->Frequency, t->Sensitivity});
    return 0;
}
int f_give_up(PrmResult_t r, int) { return decided("giveup", r); }
int f_trailer() { return 268; }
int f_recv(int*, char*, int*, unsigned long*) { return PRM_NODATA; }
int f_retry() { return 0; }
int g_last_handle = 0;
int f_send(int node, struct iovec* v, int n, int handle, unsigned long) {
    g_calls.push_back({"send", static_cast<uint32_t>(node), static_cast<uint32_t>(v[0].iov_len)});
    g_last_handle = handle;
    if (g_report_removal) g_unfinished.emplace_back(node, handle);
    EXPECT_EQ(1, n);
    return 0;
}
int f_set(int a, int b, int c, int d) {
    g_calls.push_back({"set", static_cast<uint32_t>(a * 1000 + b * 100 + c * 10 + d), 0});
    return 0;
}
int f_try(PrmResult_t r) { return decided("tryagain", r); }
int f_src_init(char*, PrmCallback_t, int*, int*, PrmInitFlags_t) {
    g_calls.push_back({"srcinit", 0, 0});
    return 0;
}
int f_keys(const char* host, sec_key_t, sec_key_t) {
    g_hosts.push_back(host != nullptr ? host : "(local)");
    return 0;
}

size_t calls(const std::string& what) {
    size_t n = 0;
    for (const Call& c : g_calls) n += c.what == what;
    return n;
}

}  // namespace

void install_fake_prm() {
    prm = PrmOps{f_add_ip, f_add_node, f_priv, f_pub,     f_init,    f_next, f_redrive,
                 f_rem_ip, f_rem_node, f_tune, f_give_up, f_trailer, f_next, f_recv,
                 f_retry,  f_send,     f_set,  f_try,     f_src_init};
    peer_read_host_keys = f_keys;
}

namespace {

const std::string kMN = "/var/qv/cfg/qvrmc.mntbl";

// A managed-node table written directly in the library's layout (only the
// fields the hub reads), so that a node may have 70 addresses.
std::vector<uint8_t> mn_table(const std::vector<std::pair<uint64_t, uint32_t>>& nodes) {
    std::vector<uint8_t> strings, names, addrs, entries;
    auto str = [&](const std::string& s) {
        const uint32_t at = static_cast<uint32_t>(strings.size());
        strings.insert(strings.end(), s.begin(), s.end());
        strings.push_back(0);
        return at;
    };
    auto put32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); };
    auto put16 = [](std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); };
    for (size_t i = 0; i < nodes.size(); ++i) {
        const size_t e = entries.size();
        entries.resize(e + kEntrySizeMN, 0);
        std::memcpy(&entries[e], &nodes[i].first, 8);
        put32(entries, e + 12, 1);
        put32(entries, e + 24, str("tok" + std::to_string(i + 1)));
        const uint32_t nl = static_cast<uint32_t>(names.size());
        names.resize(nl + 4);
        put32(names, nl, str("n" + std::to_string(i + 1)));
        put32(entries, e + 28, nl);
        put16(entries, e + 40, 1);
        put32(entries, e + 32, static_cast<uint32_t>(addrs.size()));
        for (uint32_t a = 0; a < nodes[i].second; ++a) {
            const uint32_t ip = 0x0a000000u + static_cast<uint32_t>(i * 256 + a);
            addrs.resize(addrs.size() + 4);
            put32(addrs, addrs.size() - 4, ip);
        }
        put16(entries, e + 42, static_cast<uint16_t>(nodes[i].second));
        put32(entries, e + 36, 1);
    }
    while (strings.size() % 4) strings.push_back(0);
    std::vector<uint8_t> f(80, 0);
    const uint32_t eo = 80, no = eo + static_cast<uint32_t>(entries.size()),
                   ao = no + static_cast<uint32_t>(names.size()),
                   so = ao + static_cast<uint32_t>(addrs.size());
    f.insert(f.end(), entries.begin(), entries.end());
    f.insert(f.end(), names.begin(), names.end());
    f.insert(f.end(), addrs.begin(), addrs.end());
    f.insert(f.end(), strings.begin(), strings.end());
    const uint32_t words[] = {static_cast<uint32_t>(f.size()),
                              0,
                              1,
                              1,
                              0x4D4E3031,
                              eo,
                              static_cast<uint32_t>(entries.size()),
                              static_cast<uint32_t>(nodes.size()),
                              no,
                              static_cast<uint32_t>(names.size()),
                              0,
                              ao,
                              static_cast<uint32_t>(addrs.size()),
                              0,
                              so,
                              static_cast<uint32_t>(strings.size())};
    for (size_t i = 0; i < std::size(words); ++i) put32(f, 4 * i, words[i]);
    uint32_t check = words[0];
    for (size_t at = 8; at < f.size(); at += 4) {
        uint32_t w;
        std::memcpy(&w, &f[at], 4);
        check ^= w;
    }
    put32(f, 4, check);
    return f;
}

}  // namespace

// The handle of the last message sent, for the peer tests of other files.
int peer_test_last_handle() { return g_last_handle; }

// The managed-node table of the peer tests of other files.
bool peer_test_managed_node_2_up() {
    init_misc();
    dcfg_reset();
    monitord_flags = kFlagDD;
    std::filesystem::create_directories("/var/qv/cfg");
    FILE* f = std::fopen("/var/qv/cfg/qvrmc.mntbl.1", "wb");
    const auto t = mn_table({{0x1111, 1}, {0x2222, 1}});
    std::fwrite(t.data(), t.size(), 1, f);
    std::fclose(f);
    if (dcfg_request(0, 0, "1") != 0) return false;
    dcfg_node(DOM_DD, 2)->n.status |= kNodeUp;
    return true;
}

namespace {

class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_fake_prm();
        init_misc();
        dcfg_reset();
        fs::create_directories("/var/qv/cfg");
        fs::create_directories("/var/qv/IW/log/mc");
        node_ID = 0x1111;
        monitord_flags = kFlagDD;
        peer_state = PeerState{};
        g_calls.clear();
        g_hosts.clear();
        saved_ = dup(2);
        int fd = open(kLog, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    void TearDown() override {
        // The fakes serve the peer tests of other files too.
        g_report_removal = false;
        g_unfinished.clear();
        g_removed.clear();
        dup2(saved_, 2);
        close(saved_);
        if (peer_state.sock >= 0) free_read_select(peer_state.sock);
        dcfg_reset();
        monitord_flags = 0;
    }
    static int announce(const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen((kMN + ".1").c_str(), "wb");
        std::fwrite(bytes.data(), bytes.size(), 1, f);
        std::fclose(f);
        return dcfg_request(0, 0, "1");
    }
    static std::string log() { return qvtest::slurp(kLog); }
    static constexpr const char* kLog = "/var/qv/IW/log/mc/peer.log";
    int saved_ = -1;
};

}  // namespace

// Management domain: the library started once (service viz, user token 3,
// retransmission 2, 3, 0, 1), every node but the local one added with its
// public key, at most 64 of its addresses; a later table adds only the new
// node and removes the one gone.
TEST_F(PeerTest, ManagedNodesAreGivenToReliableMessagingWithTheirKeys) {
    ASSERT_EQ(0, announce(mn_table({{0x1111, 2}, {0x2222, 70}, {0x3333, 1}})));
    EXPECT_EQ(1u, calls("init"));
    ASSERT_EQ(1u, calls("set"));
    EXPECT_EQ(2301u, std::find_if(g_calls.begin(), g_calls.end(), [](const Call& c) {
                         return c.what == "set";
                     })->token);
    std::vector<std::pair<uint32_t, uint32_t>> added;
    for (const Call& c : g_calls)
        if (c.what == "addnode") added.emplace_back(c.token, c.count);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x10000002, 64}, {0x10000003, 1}};
    EXPECT_EQ(want, added);
    std::vector<std::string> remote;
    for (const std::string& h : g_hosts)
        if (h != "(local)") remote.push_back(h);
    EXPECT_EQ(std::vector<std::string>({"tok2", "tok3"}), remote);
    EXPECT_TRUE(dcfg_node(DOM_DD, 2)->n.status & kNodeAdded);
    EXPECT_FALSE(dcfg_node(DOM_DD, 1)->n.status & kNodeAdded);
    EXPECT_TRUE(monitord_flags & kFlagPrmDM);
    EXPECT_EQ(2u, peer_state.pci_DRC_node_count);

    g_calls.clear();
    ASSERT_EQ(0, announce(mn_table({{0x1111, 2}, {0x3333, 1}, {0x4444, 1}})));
    EXPECT_EQ(0u, calls("init"));
    EXPECT_EQ(1u, calls("remnode"));
    EXPECT_EQ(1u, calls("addnode"));
    EXPECT_EQ(0x10000002u, std::find_if(g_calls.begin(), g_calls.end(), [](const Call& c) {
                               return c.what == "addnode";
                           })->token);  // n4 took the free number 2
    EXPECT_EQ(2u, peer_state.pci_DRC_node_count);

    // Heartbeat tuning reaches the library once it runs.
    EXPECT_EQ(0, dcfg_request(8, 0, "30:0x10"));
    ASSERT_EQ(1u, calls("tune"));
    EXPECT_EQ(30u, g_calls.back().token);
    EXPECT_EQ(16u, g_calls.back().count);
}

// Every class's management-domain node list holds the nodes of the table,
// the local node (never given to the library) among them; a node the next
// table drops, the local one too, leaves the lists.
TEST_F(PeerTest, TheTablesNodesAndTheLocalOneAreInEveryClassNodeList) {
    rsrc_class_ctrl a{}, b{};
    rsrc_class_ctrl* ptrs[14] = {};
    ptrs[2] = &a;
    ptrs[13] = &b;
    rsrc_class_ctrl** saved = rsrc_class_ctrl_ptrs;
    const uint16_t saved_max = CDB_max_class_id;
    rsrc_class_ctrl_ptrs = ptrs;
    CDB_max_class_id = 13;
    monitord_flags |= kFlagCdbLoaded;
    auto listed = [&](const rsrc_class_ctrl& c) {
        std::vector<uint32_t> v;
        for (uint32_t n = 0; n < 8; ++n)
            if (c.dm_nlm != nullptr && check_node_in_nlm(static_cast<nlm*>(c.dm_nlm), n))
                v.push_back(n);
        return v;
    };
    ASSERT_EQ(0, announce(mn_table({{0x1111, 1}, {0x2222, 1}, {0x3333, 1}})));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), listed(a));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), listed(b));
    EXPECT_EQ(2u, calls("addnode"));
    // The local node stays listed while a table names it.
    ASSERT_EQ(0, announce(mn_table({{0x1111, 1}, {0x3333, 1}})));
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), listed(a));
    ASSERT_EQ(0, announce(mn_table({{0x3333, 1}})));
    EXPECT_EQ((std::vector<uint32_t>{3}), listed(a));
    EXPECT_EQ((std::vector<uint32_t>{3}), listed(b));
    ASSERT_EQ(0, announce(mn_table({{0x3333, 1}, {0x1111, 1}})));
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), listed(b));
    monitord_flags &= ~kFlagCdbLoaded;
    remove_node_from_class_nlm(1, mccdb::kNoClass, 1);
    remove_node_from_class_nlm(1, mccdb::kNoClass, 3);
    rsrc_class_ctrl_ptrs = saved;
    CDB_max_class_id = saved_max;
}

// Key files are read again when their modification time changes, to the
// nanosecond, and only once per loop turn.
TEST_F(PeerTest, KeysAreReadAgainWhenTheirFileTimeChanges) {
    const char* thl = "/var/qv/cfg/qv_has.thl";
    {
        FILE* f = std::fopen(thl, "w");
        std::fputs("keys", f);
        std::fclose(f);
    }
    auto set_time = [&](long ns) {
        struct timespec t[2] = {{1000, ns}, {1000, ns}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, thl, t, 0));
    };
    set_time(5);
    ++loop_count;
    get_sec_timestamps();
    EXPECT_EQ(5, peer_state.THL_timestamp.tv_nsec);
    PeerKey k;
    EXPECT_EQ(1, get_key(peer_state.THL_timestamp, &k, "tok2"));
    EXPECT_EQ(0, get_key(peer_state.THL_timestamp, &k, "tok2"));
    set_time(6);
    get_sec_timestamps();  // the same turn: not looked at again
    EXPECT_EQ(5, peer_state.THL_timestamp.tv_nsec);
    ++loop_count;
    get_sec_timestamps();
    EXPECT_EQ(6, peer_state.THL_timestamp.tv_nsec);
    EXPECT_EQ(1, get_key(peer_state.THL_timestamp, &k, "tok2"));
    EXPECT_EQ(2u, g_hosts.size());
    fs::remove(thl);
    ++loop_count;
    get_sec_timestamps();
    EXPECT_EQ(-1, peer_state.THL_timestamp.tv_sec);
    peer_read_host_keys = [](const char*, sec_key_t, sec_key_t) { return 1; };
    PeerKey none;
    EXPECT_EQ(-1, get_key(timespec{2000, 0}, &none, "tok9"));
    EXPECT_FALSE(none.held);
}

// Timers, unrecognised messages and reassembly.
TEST_F(PeerTest, TimersCountsAndReassembly) {
    EXPECT_DOUBLE_EQ(0.1, prm_redrive_delay({0, 0}));
    EXPECT_DOUBLE_EQ(1.5, prm_redrive_delay({1, 500000}));
    EXPECT_DOUBLE_EQ(-1, prm_redrive_delay({-1, 0}));

    peer_state.unrec_start = time(nullptr);
    int lines = 0;
    for (int i = 0; i < 600; ++i) lines += note_unrecognised(peer_state.unrec_start) ? 1 : 0;
    EXPECT_EQ(1, lines);
    EXPECT_EQ(0u, peer_state.unrec_count);
    EXPECT_NE(std::string::npos,
              log().find("2610-217 Received 600 unrecognized messages in the last 0.000000 "
                         "minutes. Service is viz."))
        << log();
    // An interval longer than 599 seconds reports what it has and restarts.
    const time_t start = peer_state.unrec_start;
    EXPECT_TRUE(note_unrecognised(start + 700));
    EXPECT_EQ(start + 700, peer_state.unrec_start);

    // Fragment 2 without 1 is dropped; a new fragment 1 drops a half message.
    std::vector<uint8_t> data(5000, 7);
    const PeerMsgId a{PEER_COMMAND, 10, 1, 1, 0}, b{PEER_COMMAND, 11, 1, 1, 0};
    std::vector<PeerFrag> fa = peer_build_command(a, data.data(), data.size(), nullptr, 0);
    std::vector<PeerFrag> fb = peer_build_command(b, data.data(), data.size(), nullptr, 0);
    PeerPartial p;
    EXPECT_EQ(1, check_msg_completeness(&p, fa[1]));
    EXPECT_TRUE(p.frags.empty());
    EXPECT_EQ(1, check_msg_completeness(&p, fa[0]));
    EXPECT_EQ(1, check_msg_completeness(&p, fb[0]));
    EXPECT_EQ(11u, p.first.msg_number);
    EXPECT_EQ(1, check_msg_completeness(&p, fa[1]));  // not of the message assembled
    EXPECT_TRUE(p.frags.empty());
    EXPECT_EQ(1, check_msg_completeness(&p, fb[0]));
    EXPECT_EQ(0, check_msg_completeness(&p, fb[1]));
    EXPECT_EQ(2u, p.frags.size());
}

// Fragments from a node: dropped unless it is up; a command that cannot be
// used is counted and rejected with one 64-byte fragment; an unknown kind
// is a 2610-218 line; a good two-fragment message is dispatched converted.
TEST_F(PeerTest, ReceivedFragmentsAreCheckedRejectedOrDispatched) {
    ASSERT_EQ(0, announce(mn_table({{0x1111, 1}, {0x2222, 1}})));
    const PeerMsgId id{PEER_COMMAND, 10, 1, 4, 0};
    std::vector<uint8_t> data(5000, 0);
    std::vector<PeerFrag> f = peer_build_command(id, data.data(), data.size(), nullptr, 0);
    pci_take_fragment(DOM_DD, 2, f[0]);  // not up: dropped
    EXPECT_TRUE(peer_state.partials.empty());
    dcfg_node(DOM_DD, 2)->n.status |= kNodeUp;

    // All zeros is no command section: unrecognised, rejected.
    pci_take_fragment(DOM_DD, 2, f[0]);
    pci_take_fragment(DOM_DD, 2, f[1]);
    EXPECT_EQ(1u, peer_state.unrec_count);
    ASSERT_EQ(1u, peer_state.queue.size());
    ASSERT_EQ(1u, peer_state.queue[0]->frags.size());
    EXPECT_EQ(kRejectSize, peer_state.queue[0]->frags[0].size());
    const PeerHdr rh = peer_header(peer_state.queue[0]->frags[0].data());
    EXPECT_EQ(PEER_REJECT, rh.kind);
    const auto* body =
        reinterpret_cast<const PeerRejectBody*>(peer_state.queue[0]->frags[0].data() + 48);
    EXPECT_EQ(4u, body->index);
    EXPECT_EQ(10u, body->number);
    // Sent to the node: one fragment, its token.
    pci_send_to_node();
    ASSERT_EQ(1u, calls("send"));
    EXPECT_EQ(0x10000002u, g_calls.back().token);
    EXPECT_EQ(64u, g_calls.back().count);

    // Byte order 3 and a kind 7.
    PeerFrag bad = f[0];
    bad[1] = 3;
    pci_take_fragment(DOM_DD, 2, bad);
    EXPECT_EQ(2u, peer_state.unrec_count);
    bad = peer_build_reject(id, 1, 2, 3, 4);
    bad[3] = 7;
    pci_take_fragment(DOM_DD, 2, bad);
    EXPECT_NE(std::string::npos, log().find("2610-218 Internal error. Error data 7 2 1")) << log();

    // A response of two fragments, dispatched as one message.
    const PeerMsgId rid{PEER_RESPONSE, 12, 1, 0, 0};
    std::vector<uint8_t> r(5000, 0);
    const uint32_t trailer = 4976;
    std::memcpy(r.data() + 52, &trailer, 4);
    std::vector<PeerFrag> rf = peer_build_responses(rid, {r});
    ASSERT_EQ(2u, rf.size());
    const uint64_t received = daemon_cntrs[CNT_PRM_RCVD];
    pci_take_fragment(DOM_DD, 2, rf[0]);
    EXPECT_EQ(received, daemon_cntrs[CNT_PRM_RCVD]);
    pci_take_fragment(DOM_DD, 2, rf[1]);
    EXPECT_EQ(received + 1, daemon_cntrs[CNT_PRM_RCVD]);

    // A message for a node that is down is not sent.
    dcfg_node(DOM_DD, 2)->n.status &= ~kNodeUp;
    g_calls.clear();
    pci_enqueue_frags(DOM_DD, 2, rf, nullptr);
    pci_send_to_node();
    EXPECT_EQ(0u, calls("send"));
}

// What reliable messaging hands over, queued for the fake's receive.
std::vector<PeerFrag> g_incoming;
int f_recv_queued(int* token, char* buf, int* len, unsigned long*) {
    if (g_incoming.empty()) return PRM_NODATA;
    const PeerFrag f = g_incoming.front();
    g_incoming.erase(g_incoming.begin());
    EXPECT_LE(f.size(), static_cast<size_t>(*len));
    std::memcpy(buf, f.data(), f.size());
    *len = static_cast<int>(f.size());
    *token = 0x10000002;
    return 0;
}

// A half-received message holds the bytes its fragments carry, nothing
// more: each fragment kept the receive buffer's whole room (a trailer's
// more than the largest fragment), so that one node's 16,384 fragments held
// some 70 MiB, not the 64 MiB a message may have.
TEST_F(PeerTest, AHalfReceivedMessageHoldsOnlyItsFragmentsBytes) {
    ASSERT_EQ(0, announce(mn_table({{0x1111, 1}, {0x2222, 1}})));
    dcfg_node(DOM_DD, 2)->n.status |= kNodeUp;
    peer_state.prm_msg_trailer_size = f_trailer();
    const PeerMsgId id{PEER_COMMAND, 10, 1, 4, 0};
    std::vector<uint8_t> data(3 * kPeerFragData + 100, 0);
    const std::vector<PeerFrag> f = peer_build_command(id, data.data(), data.size(), nullptr, 0);
    ASSERT_EQ(4u, f.size());
    prm.RecvFrom = f_recv_queued;
    // All but the short last one: the message stays half received.
    g_incoming.assign(f.begin(), f.end() - 1);
    for (size_t i = 0; i + 1 < f.size(); ++i) pci_receive(0);
    size_t received = 0, held = 0;
    for (const auto& [lcid, partial] : peer_state.partials)
        for (const std::vector<uint8_t>& frag : partial.frags) {
            received += frag.size();
            held += frag.capacity();
        }
    EXPECT_EQ(3u * kPeerFragMax, received);
    EXPECT_LE(held, received);
    prm.RecvFrom = f_recv;
}

namespace {

// A daemon-made command of `kind` for node 2 of the management domain.
ctb* command_for_node2(uint8_t kind, uint32_t flags) {
    if (daemon_locale_info == nullptr) init_locale_info();
    ctb* c =
        alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kLccbScopeDM | 0x2000 | flags);
    c->kind = kind;
    c->cmd_count = 1;
    c->node_list = reinterpret_cast<void*>(uintptr_t{2});
    auto* r = static_cast<uint8_t*>(monitord_malloc_clear(24));
    xcb* x = alloc_xcb(nullptr, 1, 0);
    x->owner = c;
    x->e[0] = {24, r, 24};
    x->used = 1;
    c->cmd_list = x;
    return c;
}

}  // namespace

// A block sent for a command: a registration's node joins its nodes once
// sent; an unregister, which no node answers, is released (and freed with
// its block) once its fragments are acknowledged.
TEST_F(PeerTest, SentBlocksCompleteTheirCommands) {
    ASSERT_EQ(0, announce(mn_table({{0x1111, 1}, {0x2222, 1}})));
    dcfg_node(DOM_DD, 2)->n.status |= kNodeUp;
    auto ack = [](int handle) {
        PrmResult_t r{};
        r.Node = 0x10000002;
        r.ApplHandle = handle;
        prm_callback(r);
    };

    ereg reg{};
    ctb* c = command_for_node2(1, kCtbSingleNode);
    c->ereg = &reg;
    cmd_send_cmds({c});
    EXPECT_EQ(0u, reg.nodes.flags);
    pci_send_to_node();
    EXPECT_EQ(kRegDirect1, reg.nodes.flags);
    EXPECT_EQ(2u, reg.nodes.maps[0]);
    ack(g_last_handle);
    EXPECT_EQ(1, c->outstanding);  // the node's answer is still to come
    c->outstanding = 0;
    c->ereg = nullptr;
    const uint32_t smbs_freed = daemon_cntrs[CNT_SMB_FREED];
    EXPECT_EQ(1, free_ctb_check(c));
    EXPECT_EQ(smbs_freed + 1, daemon_cntrs[CNT_SMB_FREED]);

    c = command_for_node2(kCmdKindUnregister, 0x800);
    cmd_send_cmds({c});
    pci_send_to_node();
    EXPECT_EQ(1, c->outstanding);
    const uint32_t ctbs_freed = daemon_cntrs[CNT_CTB_FREED];
    ack(g_last_handle);
    EXPECT_EQ(ctbs_freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    EXPECT_EQ(smbs_freed + 2, daemon_cntrs[CNT_SMB_FREED]);
}

// A node that stopped acknowledging (it may still answer heartbeats) is
// owed no more than its share: once a message to it timed out, a further
// message past the share is not sent, as to a node down, until the node
// acknowledges again.  A node that takes its messages may fall behind by
// any amount.  Without the share, a peer that sent bad commands and took
// none of their rejects grew the hub by some 40 MB a second.
TEST_F(PeerTest, ANodeThatStoppedAcknowledgingIsOwedNoMoreThanItsShare) {
    // Node 3, to which no other case leaves anything unacknowledged.
    ASSERT_EQ(0, announce(mn_table({{0x1111, 1}, {0x2222, 1}, {0x3333, 1}})));
    dcfg_node(DOM_DD, 3)->n.status |= kNodeUp;
    const uint64_t share = cci_limits.peer_queue_bytes;
    cci_limits.peer_queue_bytes = 3 * (kRejectSize + kPeerSendOverhead);
    const PeerMsgId id{PEER_REJECT, 10, 1, 4, 0};
    auto reject = [&] {
        g_calls.clear();
        pci_enqueue_frags(DOM_DD, 3, {peer_build_reject(id, 1, 2, 3, 4)}, nullptr);
        pci_send_to_node();
        return calls("send");
    };
    auto complete = [](int handle, int rc, int err) {
        PrmResult_t r{};
        r.Node = 0x10000003;
        r.ApplHandle = handle;
        r.RC = rc;
        r.Errno = err;
        prm_callback(r);
    };
    std::vector<int> handles;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(1u, reject()) << "behind, past the share: " << i;
        handles.push_back(g_last_handle);
    }
    g_calls.clear();
    complete(handles[0], -1, ETIMEDOUT);
    EXPECT_EQ(1u, calls("tryagain"));
    EXPECT_EQ(0u, reject()) << "stopped acknowledging, past the share";
    complete(handles[0], 0, 0);
    EXPECT_EQ(1u, reject()) << "acknowledging again";
    handles.push_back(g_last_handle);
    for (size_t i = 1; i < handles.size(); ++i) complete(handles[i], 0, 0);
    cci_limits.peer_queue_bytes = share;
}

// A node leaves the table with a block to it unacknowledged, whether or not
// it was still up: the library reports the block "removed" after the node
// is out of its configuration, so there is nothing left to retry or give
// up; the block has failed and is released, and the hub goes on.
TEST_F(PeerTest, ABlockToANodeRemovedFailsWithoutADecision) {
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "node up" : "node down");
        g_report_removal = true;
        g_removed.clear();
        g_unfinished.clear();
        ASSERT_EQ(0, announce(mn_table({{0x1111, 1}, {0x2222, 1}})));
        dcfg_node(DOM_DD, 2)->n.status |= kNodeUp;
        ctb* c = command_for_node2(kCmdKindUnregister, 0x800);
        cmd_send_cmds({c});
        pci_send_to_node();
        ASSERT_EQ(1u, g_unfinished.size());
        if (!up) dcfg_node(DOM_DD, 2)->n.status &= ~kNodeUp;
        const uint32_t smbs_freed = daemon_cntrs[CNT_SMB_FREED];
        g_calls.clear();
        ASSERT_EQ(0, announce(mn_table({{0x1111, 1}})));
        EXPECT_EQ(1u, calls("remnode"));
        EXPECT_EQ(0u, calls("giveup") + calls("tryagain"));
        EXPECT_TRUE(g_unfinished.empty());
        EXPECT_EQ(smbs_freed + 1, daemon_cntrs[CNT_SMB_FREED]);
        EXPECT_EQ(std::string::npos, log().find("2610-101")) << log();
        dcfg_reset();
    }
}
