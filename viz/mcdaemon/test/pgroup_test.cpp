// The peer group against the group-services simulator: the hub's parts in
// this process, the simulator (node 1) started by the test, fictitious
// providers on other nodes driven through its control channel.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gs_test.h"
#include "mcd_cdb.h"
#include "mcd_peer.h"
#include "mcd_pgroup.h"
#include "qvtest/testsupport.h"

// What membership told the rest of the hub.
std::vector<std::string> pgrp_journal;
std::set<uint16_t> pgrp_busy_nodes;
bool pgrp_node_busy(uint16_t node) { return pgrp_busy_nodes.count(node) != 0; }
void pgrp_peer_joined(uint16_t node, uint16_t level) {
    pgrp_journal.push_back("joined " + std::to_string(node) + "/" + std::to_string(level));
}
void pgrp_peer_recover(uint16_t node) { pgrp_journal.push_back("recover " + std::to_string(node)); }
void pgrp_close_peer(uint16_t node) { pgrp_journal.push_back("close " + std::to_string(node)); }
void pgrp_members_ready() { pgrp_journal.push_back("ready"); }

namespace {

// The single-cluster start of reliable messaging, recorded: the library's
// own needs the heartbeat daemon.
std::vector<std::string> prm_journal;
int prm_peer_end = -1;
int f_src_init(char* service, PrmCallback_t cb, int* sock, int* icmp, PrmInitFlags_t flags) {
    prm_journal.push_back(std::string("init ") + service + (cb == prm_callback ? " cb" : " ?") +
                          (icmp == nullptr ? " noicmp" : " icmp") + " flags " +
                          std::to_string(flags));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return -1;
    *sock = sv[0];
    prm_peer_end = sv[1];
    return 0;
}
int f_set(int a, int b, int c, int d) {
    prm_journal.push_back("set " + std::to_string(a) + std::to_string(b) + std::to_string(c) +
                          std::to_string(d));
    return 0;
}
int f_trailer() { return 268; }

TEST(PeerGroupState, LayoutOfTheValueTheFirstMemberProposes) {
    const int saved = node_number_SR;
    char saved_cdb[sizeof CDB_version];
    std::memcpy(saved_cdb, CDB_version, sizeof saved_cdb);
    struct Case {
        int node;
        const char* cdb;
        const char* pinst;
        const char* cdb_kept;
    } cases[] = {
        {7, "1048,77,0x1a2b", "0007", "1048,77,0x1a2b"},
        {1234, "", "1234", ""},
        // Five digits do not fit the field with its NUL.
        {65535, "v", "6553", "v"},
        // A version of 31 characters fills the field with its NUL.
        {2, "0123456789012345678901234567890", "0002", "0123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        node_number_SR = c.node;
        std::snprintf(CDB_version, sizeof CDB_version, "%s", c.cdb);
        GroupStateBytes b = pgrp_encode_state(pgrp_own_state());
        EXPECT_EQ(1, b[0]);
        EXPECT_EQ(1, b[1]);
        EXPECT_EQ(0, b[2]);
        EXPECT_EQ(0, b[3]);
        EXPECT_STREQ(c.pinst, reinterpret_cast<const char*>(b.data() + 4)) << c.node;
        EXPECT_EQ(0, b[8]);
        EXPECT_STREQ(c.cdb_kept, reinterpret_cast<const char*>(b.data() + 9));
        EXPECT_EQ(0, b[40]);
        PeerGroupState back;
        ASSERT_TRUE(pgrp_decode_state(b.data(), b.size(), &back));
        EXPECT_EQ(0, std::memcmp(pgrp_encode_state(back).data(), b.data(), b.size()));
    }
    // Bytes without their NULs still decode to terminated texts; other
    // lengths are no state value of this group.
    GroupStateBytes full;
    full.fill('9');
    PeerGroupState s;
    ASSERT_TRUE(pgrp_decode_state(full.data(), full.size(), &s));
    EXPECT_EQ(4u, std::strlen(s.pinst_node));
    EXPECT_EQ(31u, std::strlen(s.cdb_version));
    EXPECT_FALSE(pgrp_decode_state(full.data(), 40, &s));
    EXPECT_FALSE(pgrp_decode_state(full.data(), 42, &s));
    node_number_SR = saved;
    std::memcpy(CDB_version, saved_cdb, sizeof saved_cdb);
}

// The peer-domain table of the test: nodes 1 (this one), 2 and 3 of 8
// slots; node 5 is unknown.
const char* const kNames2[] = {"n2"};
const char* const kNames3[] = {"n3"};
DcfgNode g_nodes[4];
DcfgNode* g_by_number[8];

class PeerGroup : public ::testing::Test {
  protected:
    void SetUp() override {
        init_callback_tables();
        init_signals();
        sched_setitimer = ::setitimer;
        std::memset(g_nodes, 0, sizeof g_nodes);
        std::memset(g_by_number, 0, sizeof g_by_number);
        for (uint16_t n = 1; n <= 3; ++n) {
            g_nodes[n].node_number = n;
            g_nodes[n].table_kind = 4;
            g_by_number[n] = &g_nodes[n];
        }
        g_nodes[2].name_count = 1;
        g_nodes[2].names = kNames2;
        g_nodes[3].name_count = 1;
        g_nodes[3].names = kNames3;
        cluster_domain_info[DOM_SR].by_number = g_by_number;
        cluster_domain_info[DOM_SR].number_slots = 8;
        saved_node_ = node_number_SR;
        node_number_SR = 1;
        std::snprintf(CDB_version, sizeof CDB_version, "%s", "1048,77,0x1a2b");
        monitord_flags |= kFlagSR;
        pgrp_journal.clear();
        pgrp_busy_nodes.clear();
        saved_prm_ = prm;
        prm.SRCInit = f_src_init;
        prm.Set = f_set;
        prm.MaxTrailerSize = f_trailer;
        std::swap(saved_peer_, peer_state);
        prm_journal.clear();
        start_sim();
        ASSERT_TRUE(sim_->ok());
    }
    // The loop's signals are blocked in this process; the simulator must
    // not inherit that, or it would never hear its SIGTERM.
    void start_sim() {
        sigset_t old;
        pthread_sigmask(SIG_UNBLOCK, &signal_mask, &old);
        sim_ = std::make_unique<gstest::Sim>();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    void TearDown() override {
        sim_.reset();
        // The session ends with the simulator; the next set-up is the test's.
        turn_until([] { return (monitord_flags & kFlagGsConnected) == 0; });
        monitord_flags &= ~(kFlagSR | kFlagJoined | kFlagGsConnected);
        // Retries still scheduled find the hub out of a peer domain and end;
        // no timer of this test is left running for the next.
        double t[64];
        for (int i = 0; i < 64 && sched_queue_times(t, 64) > 0; ++i) sched_process_work_queue();
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        const timespec now{};
        while (sigtimedwait(&alarm, nullptr, &now) > 0) {
        }
        caught_alrm = 0;
        if (peer_state.sock >= 0) {
            free_read_select(peer_state.sock);
            close(peer_state.sock);
            close(prm_peer_end);
        }
        std::swap(saved_peer_, peer_state);
        saved_peer_ = PeerState{};
        prm = saved_prm_;
        cluster_domain_info[DOM_SR].by_number = nullptr;
        cluster_domain_info[DOM_SR].number_slots = 0;
        node_number_SR = saved_node_;
    }

    // Turns the loop while something is ready, until `cond` or 60 s.
    static bool turn_until(const std::function<bool()>& cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::vector<pollfd> fds;
            for (int d = 0; d <= highest_fd; ++d)
                if (FD_ISSET(d, &read_select_mask)) fds.push_back({d, POLLIN, 0});
            // A timer's signal waits, blocked, for the loop's select.
            sigset_t pending;
            sigpending(&pending);
            bool signalled = false;
            for (int sig : {SIGALRM, SIGCHLD, SIGTERM})
                signalled = signalled || sigismember(&pending, sig) == 1;
            if (signalled || poll(fds.data(), fds.size(), 50) > 0) ctrl_loop_turn();
        }
        return true;
    }
    // Ends the session from the simulator's side; the retry it schedules
    // finds the hub out of the peer domain for a moment and ends.
    void close_for_next_case() {
        ASSERT_EQ("ok 1", sim_->ctl.command("close all"));
        ASSERT_TRUE(turn_until([] { return (monitord_flags & kFlagGsConnected) == 0; }));
        monitord_flags &= ~kFlagSR;
        double t[64];
        while (sched_queue_times(t, 64) > 0) sched_process_work_queue();
        monitord_flags |= kFlagSR;
    }
    // The simulator's line of the group.
    std::string group_line() {
        for (const auto& l : sim_->ctl.lines("groups"))
            if (l.rfind(peer_group_name + " ", 0) == 0) return l;
        return "";
    }
    int seq() {
        const std::string l = group_line();
        const auto at = l.find(" seq=");
        return at == std::string::npos ? -1 : std::stoi(l.substr(at + 5));
    }
    bool joined() {
        return turn_until([] { return (monitord_flags & kFlagJoined) != 0; });
    }
    // Drives one protocol of the group to its end (the simulator's sequence
    // moves on) and the notifications that went out to the hub.
    void protocol(const std::string& command) {
        const int before = seq();
        ASSERT_EQ("ok", sim_->ctl.command(command).substr(0, 2)) << command;
        ASSERT_TRUE(turn_until([&] { return seq() > before; })) << command;
        // What the simulator sent when it ended is read by the next turns.
        ASSERT_TRUE(turn_until([&] {
            struct pollfd p = {gs_fd(), POLLIN, 0};
            return poll(&p, 1, 200) == 0;
        }));
    }
    // The last vote the hub cast, as the simulator logged it.
    std::string last_vote() {
        const auto v = sim_->log("vote token=");
        return v.empty() ? "" : v.back();
    }
    static int gs_fd() {
        for (int d = 0; d <= highest_fd; ++d)
            if (soc_call_tbl[d].func == dispatch_gs) return d;
        return -1;
    }
    std::unique_ptr<gstest::Sim> sim_;
    int saved_node_ = 0;
    PrmOps saved_prm_{};
    PeerState saved_peer_;
};

TEST_F(PeerGroup, FirstMemberSetsTheStateValueAndJoinsAsInstance3) {
    gsi_init_grs();
    ASSERT_TRUE(joined());
    EXPECT_TRUE(monitord_flags & kFlagGsConnected);
    EXPECT_EQ(0x00010003u, monitord_provider_ID);
    const std::string line = group_line();
    EXPECT_NE(std::string::npos, line.find("members=1/3")) << line;
    const GroupStateBytes own = pgrp_encode_state(pgrp_own_state());
    EXPECT_NE(std::string::npos, line.find("state=" + gstest::hexs({own.begin(), own.end()})))
        << line;
    ASSERT_EQ(kGroupStateSize, cur_group_state_len);
    EXPECT_EQ(0, std::memcmp(own.data(), cur_group_state, kGroupStateSize));
    EXPECT_STREQ("0001", gsi_group_state.pinst_node);
    EXPECT_STREQ("1048,77,0x1a2b", gsi_group_state.cdb_version);
    EXPECT_EQ((std::vector<std::string>{"ready"}), pgrp_journal);
    // A member starts reliable messaging in single-cluster form and reads
    // its socket.
    EXPECT_EQ((std::vector<std::string>{"init viz cb noicmp flags 1", "set 2301"}), prm_journal);
    ASSERT_GE(peer_state.sock, 0);
    EXPECT_EQ(pci_receive, soc_call_tbl[peer_state.sock].func);
    EXPECT_EQ(268, peer_state.prm_msg_trailer_size);
    const auto joins = sim_->log("join ");
    ASSERT_EQ(1u, joins.size());
    EXPECT_NE(std::string::npos, joins[0].find("group=" + peer_group_name)) << joins[0];
}

struct ProtocolCase {
    std::string command;  // GROUP stands for the group's name
    std::set<uint16_t> busy;
    const char* vote;    // the hub's vote as logged, "" none
    const char* member;  // a member afterwards, or with '!' not
    std::vector<std::string> journal;
    uint16_t node;
    uint16_t status;
    uint32_t up;
};

TEST_F(PeerGroup, VotesOnJoinsStateValuesAndFollowsLeaves) {
    gsi_init_grs();
    ASSERT_TRUE(joined());
    const GroupStateBytes own = pgrp_encode_state(pgrp_own_state());
    const std::string same = gstest::hexs({own.begin(), own.end()});
    GroupStateBytes changed = own;
    changed[3] = 1;
    const std::string other = gstest::hexs({changed.begin(), changed.end()});
    const std::string shorter = same.substr(0, same.size() - 2);
    const ProtocolCase cases[] = {
        {"vjoin GROUP 2 3 approve", {}, "vote=1", "2/3", {"joined 2/3"}, 2, kNodeUp, 1},
        // Instance 2 is back-level.
        {"vjoin GROUP 3 2 approve",
         {},
         "vote=1",
         "3/2",
         {"joined 3/2"},
         3,
         kNodeUp | kNodeBackLevel,
         2},
        // Node 5 is not in the table; node 3 still owes answers of an
        // earlier life (its new instance cannot be let in yet).
        {"vjoin GROUP 5 3 approve", {}, "vote=3", "!5/3", {}, 5, 0, 2},
        {"vjoin GROUP 3 4 approve", {3}, "vote=3", "!3/4", {}, 3, kNodeUp | kNodeBackLevel, 2},
        // State values: only the group's own is approved.
        {"vstate GROUP 2 3 " + same, {}, "vote=1", "2/3", {}, 2, kNodeUp, 2},
        {"vstate GROUP 2 3 " + other, {}, "vote=3", "2/3", {}, 2, kNodeUp, 2},
        {"vstate GROUP 2 3 " + shorter, {}, "vote=3", "2/3", {}, 2, kNodeUp, 2},
        // Failures: recovered now, or once its messages settle.
        {"vfail GROUP 2 3", {}, "", "!2/3", {"recover 2", "close 2"}, 2, kNodeWentDown, 1},
        {"vfail GROUP 3 2",
         {3},
         "",
         "!3/2",
         {"close 3"},
         3,
         kNodeWentDown | kNodeRecoveryPending | kNodeBackLevel,
         0},
    };
    for (const auto& c : cases) {
        std::string command = c.command;
        command.replace(command.find("GROUP"), 5, peer_group_name);
        SCOPED_TRACE(command);
        pgrp_journal.clear();
        pgrp_busy_nodes = c.busy;
        sim_->ctl.command("log clear");
        protocol(command);
        // What the hub makes of the protocol's end may come a little later.
        turn_until([&] {
            return pgrp_journal == c.journal && pgrp_up_count == c.up &&
                   (c.node >= 4 || g_nodes[c.node].status == c.status);
        });
        if (*c.vote != 0) {
            EXPECT_NE(std::string::npos, last_vote().find(c.vote)) << last_vote();
        } else {
            EXPECT_EQ("", last_vote());
        }
        const std::string line = group_line();
        if (c.member[0] == '!') {
            EXPECT_EQ(std::string::npos, line.find(c.member + 1)) << line;
        } else {
            EXPECT_NE(std::string::npos, line.find(c.member)) << line;
        }
        EXPECT_NE(std::string::npos, line.find("state=" + same)) << line;
        EXPECT_EQ(c.journal, pgrp_journal);
        if (c.node < 4) {
            EXPECT_EQ(c.status, g_nodes[c.node].status);
        }
        EXPECT_EQ(c.up, pgrp_up_count);
    }
}

TEST_F(PeerGroup, APeerNotRespondingIsLoggedAndGoesDown) {
    gsi_init_grs();
    ASSERT_TRUE(joined());
    protocol("vjoin " + peer_group_name + " 2 3 approve");
    pgrp_journal.clear();
    testing::internal::CaptureStderr();
    ASSERT_EQ("ok 1", sim_->ctl.command("announce " + peer_group_name + " 64 2/3"));
    ASSERT_TRUE(turn_until([] { return (g_nodes[2].status & kNodeWentDown) != 0; }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("2610-219 The peer daemon on node n2 is not responding to Group Services."))
        << err;
    EXPECT_EQ(0, g_nodes[2].status & kNodeUp);
    EXPECT_EQ(0u, pgrp_up_count);
    EXPECT_EQ((std::vector<std::string>{"recover 2", "close 2"}), pgrp_journal);
    // Other announcements change nothing.
    ASSERT_EQ("ok 1", sim_->ctl.command("announce " + peer_group_name + " 128 3/3"));
    ASSERT_TRUE(turn_until([] {
        struct pollfd p = {gs_fd(), POLLIN, 0};
        return poll(&p, 1, 200) == 0;
    }));
    EXPECT_TRUE(monitord_flags & kFlagJoined);
    EXPECT_EQ(0, g_nodes[3].status);
}

TEST_F(PeerGroup, BeingNotRespondingItselfEndsTheDaemonWithStatus1) {
    gsi_init_grs();
    ASSERT_TRUE(joined());
    const std::string command = "announce " + peer_group_name + " 16 1/3";
    EXPECT_EXIT(
        {
            hbsim::Control ctl{gstest::kControl};
            ctl.command(command);
            turn_until([] { return false; });
        },
        testing::ExitedWithCode(1), "");
}

// The session breaks: the hub leaves (its peers go down), says so, and
// joins again 5 seconds later; a group that lived on keeps its state.
TEST_F(PeerGroup, ABrokenSessionIsLeftAndJoinedAgain) {
    gsi_init_grs();
    ASSERT_TRUE(joined());
    protocol("vjoin " + peer_group_name + " 2 3 approve");
    const GroupStateBytes first = pgrp_encode_state(pgrp_own_state());
    struct Case {
        const char* what;
        bool restart;       // the simulator killed and started again
        const char* state;  // the state size of the hub's own join vote
    } cases[] = {{"connection closed", false, "state=0"},
                 {"simulator restarted", true, "state=41"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pgrp_journal.clear();
        sim_->ctl.command("log clear");
        testing::internal::CaptureStderr();
        if (c.restart) {
            sim_.reset();
            start_sim();
            ASSERT_TRUE(sim_->ok());
        } else {
            ASSERT_EQ("ok 1", sim_->ctl.command("close all"));
        }
        ASSERT_TRUE(turn_until([] { return (monitord_flags & kFlagGsConnected) == 0; }));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("2610-218 Internal error. Error data")) << err;
        EXPECT_NE(std::string::npos, err.find("du_di_dispatch")) << err;
        EXPECT_EQ(0u, monitord_provider_ID);
        ASSERT_TRUE(joined());
        const auto votes = sim_->log("vote token=");
        ASSERT_FALSE(votes.empty());
        EXPECT_NE(std::string::npos, votes.front().find(c.state)) << votes.front();
        EXPECT_NE(std::string::npos,
                  group_line().find("state=" + gstest::hexs({first.begin(), first.end()})));
        // Node 2 went down with the session; it is up again when the group
        // lived on with it, and not in the simulator's new group.
        EXPECT_EQ((std::vector<std::string>{"recover 2", "close 2", "ready"}), pgrp_journal);
        EXPECT_EQ(c.restart ? kNodeWentDown : kNodeUp | kNodeWentDown, g_nodes[2].status);
        EXPECT_EQ(c.restart ? 0u : 1u, pgrp_up_count);
        // The library refuses a second single-cluster start: the one of
        // the first join goes on serving.
        EXPECT_EQ(2u, prm_journal.size());
        EXPECT_EQ(pci_receive, soc_call_tbl[peer_state.sock].func);
    }
}

// A join the group refused, or one group services took for a second of
// the same instance, is tried again 15 seconds later.
TEST_F(PeerGroup, ARefusedOwnJoinIsTriedAgainAfter15Seconds) {
    const char* cases[] = {"reject", "delayed 15"};
    for (const char* command : cases) {
        SCOPED_TRACE(command);
        double t[64];
        ASSERT_EQ(0u, sched_queue_times(t, 64));
        ASSERT_EQ("ok", sim_->ctl.command(command));
        gsi_init_grs();
        ASSERT_TRUE(turn_until([&] { return sched_queue_times(t, 64) == 1; }));
        EXPECT_EQ(15.0, t[0]);
        EXPECT_FALSE(monitord_flags & kFlagJoined);
        EXPECT_TRUE(monitord_flags & kFlagGsConnected);
        sched_process_work_queue();
        ASSERT_TRUE(joined());
        EXPECT_EQ(2u, sim_->log("join ").size());
        // The next case starts without a session.
        close_for_next_case();
        sim_->ctl.command("log clear");
    }
}

}  // namespace
