// libgrpsvc's calls in this process: refusals (tables), the messages, the
// socket paths and connection retries, and the notifications gssimd's
// control channel makes hostile or odd.  DU_DI_APIMSG is on for the whole
// program, so every refusal writes its message on standard error.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "grs_internal.h"
#include "gs_test.h"
#include "qv/coding.h"

namespace {

using namespace gstest;

// Runs the library against a simulated daemon and checks return codes, errno, message text and the
// callbacks that fire. Each test gets a new simulator, sets the library up, sends requests or has
// the simulator push raw notifications, and dispatches until the expected line appears. The
// callbacks turn every notification into one line of text in a shared list, which the waiting
// helper searches and shortens, so lines left over there show callbacks nobody expected. Two tests
// replace the simulator by a small socket thread to look at paths and connection retries.
[[maybe_unused]] const bool kApiMsg = [] {
    // Runs while globals are initialised, before any test can call the library.
    setenv("DU_DI_APIMSG", "1", 1);
    // The test that shortens this wait sets it back to the same 20, so both places have to agree.
    setenv("HAGS_NODE_MSG_WAIT_TIMER", "20", 1);
    return true;
}();

// Standard error of a block, as text.
class Stderr {
  public:
    Stderr() {
        // Text still buffered belongs to the time before the block and has to go to the old
        // descriptor.
        std::fflush(stderr);
        // Kept so that text() can put the real standard error back.
        saved_ = dup(2);
        // Truncated on opening, so each block starts with an empty file. Since the path is fixed,
        // two such objects must not be alive at once.
        const int fd = open("/tmp/grs_stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Ends the capture and gives what was written. A second call finds saved_ at -1 and only reads
    // the file again; messages written after the first call are no longer caught, so tests call it
    // once all refusals are done.
    std::string text() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return qvtest::slurp("/tmp/grs_stderr");
    }
    // Restores standard error also when a failed assertion leaves the test early.
    ~Stderr() { text(); }

  private:
    int saved_ = -1;
};

// What the callbacks saw, one line each.
std::vector<std::string> g_seen;

void seen(const std::string& s) { g_seen.push_back(s); }

// Tells a missing list from an empty one: null gives "-", a count of 0 gives an empty string, and
// two providers give "65537,65538,".
std::string members(const du_di_membership_t* m) {
    if (m == nullptr) return "-";
    std::string s;
    for (unsigned i = 0; i < m->gs_count; ++i)
        s += std::to_string(m->gs_providers[i].gs_provider_id) + ",";
    return s;
}

// Only records and does not vote, so a test decides itself when and how to answer an n-phase
// proposal. The state is copied by its length because it need not end in a NUL.
void cb_nphase(const du_di_n_phase_notification_t* n) {
    std::string s = "nphase " + std::to_string(n->gs_protocol_type);
    if (n->gs_proposal->gs_proposed_state_value != nullptr)
        s += " proposed=" +
             std::string(n->gs_proposal->gs_proposed_state_value->gs_state,
                         static_cast<size_t>(n->gs_proposal->gs_proposed_state_value->gs_length));
    if (n->gs_proposal->gs_current_providers != nullptr)
        s += " current=" + members(n->gs_proposal->gs_current_providers);
    seen(s);
}
// Shows "current=-" when the proposal has no provider list.
void cb_approved(const du_di_approved_notification_t* n) {
    seen("approved " + std::to_string(n->gs_protocol_type) +
         " current=" + members(n->gs_proposal->gs_current_providers));
}
void cb_rejected(const du_di_rejected_notification_t* n) {
    seen("rejected " + std::to_string(n->gs_protocol_type));
}
void cb_announce(const du_di_announcement_notification_t* n) {
    seen("announce " + std::to_string(n->gs_summary_code) + " " + members(n->gs_announcement));
}
void cb_sub(const du_di_subscription_notification_t* n) {
    seen("subscription " + std::to_string(n->gs_subscription_type) + " full=" +
         members(n->gs_full_membership) + " changing=" + members(n->gs_changing_membership));
}
// Writes out the request that the library hands back with a late error. Only the union member that
// belongs to the protocol type may be read, and each case prints the fields the test chose, so a
// wrongly rebuilt one shows in the line.
void cb_delayed(const du_di_delayed_error_notification_t* n) {
    const du_di_proposal_info_t& f = *n->gs_failing_request;
    std::string s = "delayed " + std::to_string(n->gs_protocol_type) +
                    " rc=" + std::to_string(n->gs_delayed_return_code);
    switch (n->gs_protocol_type) {
        case DU_DI_JOIN:
            s += std::string(" group=") + f._gs_join_request.gs_group_attributes->gs_group_name +
                 " name=" + f._gs_join_request.gs_provider_local_name +
                 " instance=" + std::to_string(f._gs_join_request.gs_provider_instance);
            break;
        case DU_DI_LEAVE:
            s += " code=" + std::to_string(f._gs_leave_request.gs_leave_code);
            break;
        case DU_DI_EXPEL:
            // A null flag is printed as "-", since adding a null pointer to a string is undefined.
            s += " count=" + std::to_string(f._gs_expel_request.gs_expel_list.gs_count) + " flag=" +
                 (f._gs_expel_request.gs_deactivate_flag ? f._gs_expel_request.gs_deactivate_flag
                                                         : "-");
            break;
        case DU_DI_STATE_VALUE_CHANGE:
            s +=
                " state=" +
                std::string(f._gs_state_change_request.gs_new_state.gs_state,
                            static_cast<size_t>(f._gs_state_change_request.gs_new_state.gs_length));
            break;
        case DU_DI_PROVIDER_MESSAGE:
            s += " message=" +
                 std::string(f._gs_message_request.gs_message.gs_message,
                             static_cast<size_t>(f._gs_message_request.gs_message.gs_length));
            break;
        case DU_DI_GROUP_ATTRIBUTE_CHANGE:
            s += " phases=" +
                 std::to_string(f._gs_attribute_change_request.gs_group_attributes->gs_num_phases);
            break;
        case DU_DI_SUBSCRIPTION:
            s += std::string(" group=") + f._gs_subscribe_request.gs_subscription_group;
            break;
        default:
            break;
    }
    seen(s);
}
du_di_callback_rc_t cb_ping(const du_di_responsiveness_notification_t*) {
    return DU_DI_CALLBACK_OK;
}

du_di_responsiveness_t no_resp() {
    du_di_responsiveness_t r{};
    r.gs_responsiveness_type = DU_DI_NO_RESPONSIVENESS;
    return r;
}

// The 7 counts the arguments after it, from &fd to the last nullptr. The count has to follow when
// an argument is added, as in the call with 8 that passes one more callback.
du_di_rc_t setup(int fdflags = 0) {
    du_di_descriptor_t fd = -1;
    const du_di_responsiveness_t r = no_resp();
    return du_di_setup(12, 7, &fd, static_cast<du_di_socket_ctrl_t>(fdflags), &r, nullptr, cb_ping,
                       cb_delayed, nullptr);
}

// A valid set of attributes that tests change in one place. The group name points into this
// object's own string, so whoever assigns name has to set gs_group_name again, and a copy would
// still point at the first object. src is not linked to the attributes until a test does so.
struct Attrs {
    std::string name = "G", src;
    du_di_group_attributes_t a{};
    Attrs() {
        a.gs_version = 1;
        a.gs_sizeof_group_attributes = 40;
        a.gs_num_phases = DU_DI_1_PHASE;
        a.gs_source_reflection_num_phases = DU_DI_1_PHASE;
        a.gs_group_default_vote = DU_DI_VOTE_APPROVE;
        a.gs_group_name = name.c_str();
    }
};

// Counted apart from g_seen because the merge test expects it to stay at 0.
int g_merges = 0;
void cb_merge(const du_di_merge_notification_t*) { ++g_merges; }

// The initialiser goes by position, so its order has to match the fields of the join request.
// Returning DU_DI_OK means only that the request was taken; the approval comes later through a
// callback.
du_di_rc_t join(du_di_group_attributes_t& a, du_di_token_t& t, int16_t instance = 1,
                bool merge = false) {
    du_di_proposal_info_t p{};
    p._gs_join_request = {&a,          instance,    "local",     cb_nphase,
                          cb_approved, cb_rejected, cb_announce, merge ? cb_merge : nullptr};
    return du_di_join(&t, &p);
}

// Dispatches until a callback line starting with `prefix` has been seen.
bool wait_seen(const std::string& prefix, std::string* line = nullptr) {
    // Removes just the first matching line and leaves the others, which lets a later check for an
    // empty g_seen find surplus callbacks. The match is on the prefix alone: "approved 1" would
    // also accept "approved 11".
    return qvtest::eventually([&] {
        du_di_dispatch(DU_DI_NON_BLOCKING);
        for (auto it = g_seen.begin(); it != g_seen.end(); ++it)
            if (it->rfind(prefix, 0) == 0) {
                if (line != nullptr) *line = *it;
                g_seen.erase(it);
                return true;
            }
        return false;
    });
}

// The simulator is a member, so it is built before SetUp and destroyed after TearDown. The library
// therefore quits its session while the daemon is still there.
class GsApi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ok()) << qvtest::slurp("/tmp/gssimd.log");
        g_seen.clear();
    }
    // Also runs for tests that quit themselves or never got a session.
    void TearDown() override { du_di_quit(); }
    // Set up and a member of "G" with token t.
    void member(du_di_token_t& t) {
        // A fatal assertion in a helper returns only from the helper. The calling test goes on and
        // would then fail at its own checks.
        ASSERT_EQ(DU_DI_OK, setup());
        Attrs a;
        ASSERT_EQ(DU_DI_OK, join(a.a, t));
        ASSERT_TRUE(wait_seen("approved 1"));
    }
    Sim sim;
};

// Each row breaks one argument of a call that is otherwise valid and names both the return code
// and a piece of the expected message. None of them may leave a session behind, since the later
// set-up has to succeed.
TEST_F(GsApi, SetUpRefusals) {
    const du_di_responsiveness_t none = no_resp();
    du_di_responsiveness_t ping = none, counter = none, bad = none;
    ping.gs_responsiveness_type = DU_DI_PING_RESPONSIVENESS;
    counter.gs_responsiveness_type = DU_DI_COUNTER_RESPONSIVENESS;
    // A value outside the responsiveness types the library takes, for its own message.
    bad.gs_responsiveness_type = static_cast<du_di_responsiveness_type_t>(3);
    du_di_descriptor_t fd;
    const struct {
        int version, argc;
        int sock;
        const du_di_responsiveness_t* resp;
        bool resp_cb, delayed_cb;
        du_di_rc_t rc;
        const char* message;
    } cases[] = {
        {0, 7, 0, &none, true, true, DU_DI_NOT_SUPPORTED, "2520-040"},
        {12, 6, 0, &none, true, true, DU_DI_BAD_PARAMETER, "2520-002"},
        {12, 9, 0, &none, true, true, DU_DI_BAD_PARAMETER, "2520-002"},
        {12, 7, 4, &none, true, true, DU_DI_BAD_PARAMETER, "2520-016"},
        {12, 7, DU_DI_SOCKET_SIGNAL, &none, true, true, DU_DI_NOT_SUPPORTED, "DU_DI_SOCKET_SIGNAL"},
        {12, 7, 0, &none, true, false, DU_DI_BAD_PARAMETER, "2520-003"},
        {12, 7, 0, &ping, false, true, DU_DI_BAD_PARAMETER, "2520-002"},
        {12, 7, 0, &counter, true, true, DU_DI_NOT_SUPPORTED, "DU_DI_COUNTER_RESPONSIVENESS"},
        {12, 7, 0, &bad, true, true, DU_DI_BAD_PARAMETER, "Bad responsiveness type given"},
    };
    // The capture is made anew for every row, so a message from an earlier row cannot satisfy this
    // one.
    for (const auto& c : cases) {
        Stderr err;
        // All eight arguments are passed whatever argc says; the rows with 6 and 9 show that the
        // count itself is checked.
        EXPECT_EQ(c.rc,
                  du_di_setup(c.version, c.argc, &fd, static_cast<du_di_socket_ctrl_t>(c.sock),
                              c.resp, nullptr, c.resp_cb ? cb_ping : nullptr,
                              c.delayed_cb ? cb_delayed : nullptr, nullptr, nullptr))
            << c.message;
        EXPECT_TRUE(has(err.text(), c.message)) << c.message;
    }
    // Version 13 runs at 12; root may ask for immediate domain control and
    // the daemon-must-die option.
    du_di_responsiveness_t die = none;
    die.gs_responsiveness_type =
        static_cast<du_di_responsiveness_type_t>(DU_DI_DAEMON_MUST_DIE_WHEN_SLOW);
    // The options below are for root only, so without it the next check would fail for another
    // reason.
    ASSERT_EQ(0u, geteuid());
    EXPECT_EQ(DU_DI_OK,
              du_di_setup(13, 8, &fd, DU_DI_IMMEDIATE_DOMAIN_CONTROL, &die, nullptr, cb_ping,
                          cb_delayed, nullptr, static_cast<du_di_domain_control_cb_t*>(nullptr)));
    EXPECT_TRUE(has(sim.log("init pid=")[0], "version=12"));
    // The session from the call above is still open, and a second set-up is refused instead of
    // replacing it.
    EXPECT_EQ(DU_DI_EXISTS, setup());
    du_di_quit();
}

TEST_F(GsApi, RootOnlyOptionsAreRefusedToOtherUsers) {
    // A user namespace that maps fewer ids may lack 65534, and seteuid would fail there.
    if (qvtest::slurp("/proc/self/uid_map").find("4294967295") == std::string::npos)
        GTEST_SKIP() << "needs real root to change user";
    // The child gives up root so that the test process keeps it. Failed checks in the child would
    // not reach the parent's test result, so each one has its own exit code.
    const pid_t pid = fork();
    if (pid == 0) {
        if (seteuid(65534) != 0) _exit(10);
        du_di_descriptor_t fd;
        du_di_responsiveness_t die = no_resp();
        // Built after the user change, but what counts is the effective user at the time of the
        // set-up call.
        die.gs_responsiveness_type =
            static_cast<du_di_responsiveness_type_t>(DU_DI_DAEMON_MUST_DIE_WHEN_SLOW);
        const du_di_responsiveness_t none = no_resp();
        // The two root-only options are refused with different codes: the domain control with
        // DU_DI_BAD_PARAMETER, the daemon option below with DU_DI_NOT_SUPPORTED.
        if (du_di_setup(12, 7, &fd, DU_DI_IMMEDIATE_DOMAIN_CONTROL, &none, nullptr, cb_ping,
                        cb_delayed, nullptr) != DU_DI_BAD_PARAMETER)
            _exit(1);
        if (du_di_setup(12, 7, &fd, DU_DI_SOCKET_NO_SIGNAL, &die, nullptr, cb_ping, cb_delayed,
                        nullptr) != DU_DI_NOT_SUPPORTED)
            _exit(2);
        // No set-up has succeeded here, so DU_DI_NOT_OK instead of DU_DI_NO_INIT shows that the
        // user is checked first.
        if (du_di_dissolve_domain(nullptr) != DU_DI_NOT_OK) _exit(3);
        // _exit skips destructors and exit handlers, so the child does not take down the simulator
        // that the parent still uses.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(GsApi, JoinRefusals) {
    ASSERT_EQ(DU_DI_OK, setup());
    // One character over and exactly at the limit of 32. Both strings must outlive the table,
    // which holds pointers into them.
    const std::string n33(33, 'x'), n32(32, 'y');
    // Reserved names are refused as group or as source, and "hagsglsm_cfg" appears twice: refused
    // with client version 0, accepted with 2259. The last two rows succeed and guard against
    // checks that refuse too much.
    const struct {
        const char* name;
        const char* src;
        int16_t client_version;
        int batch, phases, vote, merge;
        du_di_rc_t rc;
        bool merge_cb = false;
    } cases[] = {
        {"HostMembership", "", 0, 0, 1, 1, 0, DU_DI_INVALID_GROUP},
        {"allAdapterMembership", "", 0, 0, 1, 1, 0, DU_DI_INVALID_GROUP},
        {"hagsglsm_cfg", "", 0, 0, 1, 1, 0, DU_DI_INVALID_GROUP},
        {"cssMembership", "", 0, 0, 1, 1, 0, DU_DI_INVALID_GROUP},
        {"", "", 0, 0, 1, 1, 0, DU_DI_INVALID_GROUP},
        {n33.c_str(), "", 0, 0, 1, 1, 0, DU_DI_NAME_TOO_LONG},
        {"G", n33.c_str(), 0, 0, 1, 1, 0, DU_DI_NAME_TOO_LONG},
        {"G", "G", 0, 0, 1, 1, 0, DU_DI_INVALID_SOURCE_GROUP},
        {"G", "enMembership", 0, 0, 1, 1, 0, DU_DI_INVALID_SOURCE_GROUP},
        {"G", "cssRawMembership", 0, 0, 1, 1, 0, DU_DI_INVALID_GROUP},
        {"G", "HostMembership", 0, 0, 1, 1, 0, DU_DI_INVALID_SOURCE_GROUP},
        {"G", "", 0, 8, 1, 1, 0, DU_DI_BAD_GROUP_ATTRIBUTES},
        {"G", "", 0, 0, 3, 1, 0, DU_DI_BAD_GROUP_ATTRIBUTES},
        {"G", "", 0, 0, 1, 2, 0, DU_DI_BAD_GROUP_ATTRIBUTES},
        {"G", "", 0, 0, 1, 1, 4, DU_DI_BAD_GROUP_ATTRIBUTES, true},
        {"G", "", 0, 0, 1, 1, 1, DU_DI_BAD_PARAMETER},  // merge control without a merge callback
        {"hagsglsm_cfg", "", 2259, 0, 1, 1, 0, DU_DI_OK},
        {n32.c_str(), "", 0, 0, 1, 1, 0, DU_DI_OK},
    };
    for (const auto& c : cases) {
        Attrs a;
        a.name = c.name;
        a.src = c.src;
        // Taken again after the assignment, which may have moved the string's buffer.
        a.a.gs_group_name = a.name.c_str();
        a.a.gs_source_group_name = a.src.c_str();
        a.a.gs_client_version = c.client_version;
        a.a.gs_batch_control = static_cast<du_di_batch_ctrl_t>(c.batch);
        a.a.gs_num_phases = static_cast<du_di_num_phases_t>(c.phases);
        a.a.gs_group_default_vote = static_cast<du_di_vote_value_t>(c.vote);
        a.a.gs_merge_control = static_cast<du_di_merge_ctrl_t>(c.merge);
        du_di_token_t t = -1;
        // Names both groups on failure, since many rows share the same return code.
        EXPECT_EQ(c.rc, join(a.a, t, 1, c.merge_cb)) << c.name << " / " << c.src;
    }
}

// Follows one member through a whole n-phase vote and then through refused expels and state
// changes. The text of all refusals is gathered in one capture and compared at the end.
TEST_F(GsApi, VoteAndMemberRequestRefusals) {
    du_di_token_t t = -1;
    member(t);
    Stderr err;
    // No proposal is open yet, so even a valid vote has nothing to answer.
    EXPECT_EQ(DU_DI_VOTE_NOT_EXPECTED,
              du_di_vote(t, DU_DI_VOTE_APPROVE, nullptr, nullptr, DU_DI_NULL_VOTE));
    EXPECT_EQ(DU_DI_BAD_MEMBER_TOKEN,
              du_di_vote(77, DU_DI_VOTE_APPROVE, nullptr, nullptr, DU_DI_NULL_VOTE));
    du_di_proposal_info_t p{};
    p._gs_state_change_request = {DU_DI_N_PHASE, 0, {1, const_cast<char*>("s")}};
    ASSERT_EQ(DU_DI_OK, du_di_change_state_value(t, &p));
    // The first change is still waiting for votes, and a second request during it collides.
    EXPECT_EQ(DU_DI_COLLIDE, du_di_change_state_value(t, &p));
    ASSERT_TRUE(wait_seen("nphase 5"));
    // The last row has a valid vote with a bad default, so each argument is checked on its own.
    const struct {
        int vote, def;
        du_di_rc_t rc;
    } votes[] = {
        {0, 0, DU_DI_BAD_PARAMETER}, {4, 0, DU_DI_BAD_PARAMETER}, {1, 4, DU_DI_BAD_PARAMETER}};
    for (const auto& v : votes)
        EXPECT_EQ(v.rc, du_di_vote(t, static_cast<du_di_vote_value_t>(v.vote), nullptr, nullptr,
                                   static_cast<du_di_vote_value_t>(v.def)));
    // Succeeds only because the three refused votes above did not use up the vote of this phase.
    EXPECT_EQ(DU_DI_OK, du_di_vote(t, DU_DI_VOTE_APPROVE, nullptr, nullptr, DU_DI_NULL_VOTE));
    // One vote for each phase: the second is turned down although the protocol may not have
    // finished.
    EXPECT_EQ(DU_DI_VOTE_NOT_EXPECTED,
              du_di_vote(t, DU_DI_VOTE_APPROVE, nullptr, nullptr, DU_DI_NULL_VOTE));
    ASSERT_TRUE(wait_seen("approved 5"));
    // Expel checks; a body the 16-bit length cannot carry is refused whole.
    du_di_provider_t twice[2];
    twice[0]._gs_provider_info = {3, 7};
    twice[1]._gs_provider_info = {3, 7};
    du_di_proposal_info_t e{};
    e._gs_expel_request.gs_num_phases = DU_DI_1_PHASE;
    e._gs_expel_request.gs_expel_list = {2, twice};
    EXPECT_EQ(DU_DI_PROVIDER_APPEARS_TWICE, du_di_expel(t, &e));
    // The pointer is valid but the count is 0, and an empty list is refused.
    e._gs_expel_request.gs_expel_list = {0, twice};
    EXPECT_EQ(DU_DI_BAD_PARAMETER, du_di_expel(t, &e));
    // The list is still empty here, so this code instead of DU_DI_BAD_PARAMETER shows that the
    // phase is checked before the list.
    e._gs_expel_request.gs_deactivate_phase = 2;
    EXPECT_EQ(DU_DI_INVALID_DEACTIVATE_PHASE, du_di_expel(t, &e));
    // A 16-bit length ends at 65535. Cut down to 16 bits, 70000 would become 4464 and a shortened
    // value would go out.
    std::string big(70000, 'b');
    p._gs_state_change_request = {DU_DI_1_PHASE, 0, {static_cast<int>(big.size()), big.data()}};
    EXPECT_EQ(DU_DI_BAD_PARAMETER, du_di_change_state_value(t, &p));
    // Here the value is short and valid, so only the phase count of 3 can cause the refusal.
    p._gs_state_change_request.gs_num_phases = static_cast<du_di_num_phases_t>(3);
    p._gs_state_change_request.gs_new_state = {1, const_cast<char*>("s")};
    EXPECT_EQ(DU_DI_BAD_PARAMETER, du_di_change_state_value(t, &p));
    // Taken after the last refusal because it ends the capture.
    const std::string text = err.text();
    for (const char* m : {"2520-015", "2520-014 Provider token 77", "2520-018", "2520-019",
                          "2520-028 Provider \"3/7\"", "2520-027", "2520-025", "2520-009"})
        EXPECT_TRUE(has(text, m)) << m << "\n" << text;
    // The accepted change ran in n phases, so a line with phases=1 could come only from a request
    // that had been refused.
    EXPECT_TRUE(sim.log("state token=0 seq=1 provider=1/1 phases=1").empty())
        << "a cut state value reached the daemon";
}

// Calls the message routine directly with every index and one past the end, using the same inserts
// throughout.
TEST_F(GsApi, TheThirtySevenMessages) {
    Stderr err;
    for (int n = 1; n <= 38; ++n) grs::msg(n, "ins", 42, 43);
    const std::string text = err.text();
    const std::string prog = grs::program_name();
    // Indexes 1 to 28 print their own number, padded to three digits. Message 13 starts with the
    // dispatch call's name instead of the program's.
    for (int n = 1; n <= 28; ++n) {
        char id[24];
        std::snprintf(id, sizeof id, "2520-%03d", n);
        EXPECT_TRUE(has(text, (n == 13 ? std::string("du_di_dispatch()") : prog) + ": " + id))
            << id;
    }
    // The remaining nine messages are numbered 040 to 048, so the numbers jump after 028.
    for (int n = 40; n <= 48; ++n)
        EXPECT_TRUE(has(text, prog + ": 2520-0" + std::to_string(n))) << n;
    EXPECT_TRUE(has(text, "Group Default Vote specifed is not valid."));
    EXPECT_TRUE(
        has(text, "getmsg_du_di_hagsapi: Bad msg index(38) for msg cat du_di set hagsapi."));
    // 28 and 9 messages and the line for the bad index 38 make 38, so none is missing and none
    // takes two lines.
    EXPECT_EQ(38u, qvtest::lines_of(text).size());
}

// A stand-in daemon at a path: accepts one client, reads its init message,
// answers with the initial set-up and reports the client's socket name.
struct PathProbe {
    explicit PathProbe(const std::string& path, int delay_ms = 0) : path_(path) {
        // Works in its own thread because the set-up in the test thread waits for the answer sent
        // here.
        th_ = std::thread([this, delay_ms] {
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
            const int l = socket(AF_UNIX, SOCK_STREAM, 0);
            // A socket file left at the path would make bind fail even with nobody listening.
            unlink(path_.c_str());
            if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0)
                return;
            // Set after listen, so a client that waits for it cannot come too early.
            ready_ = true;
            pollfd p{l, POLLIN, 0};
            // Ends the thread when no client comes; without a limit the join in the destructor
            // would wait forever.
            if (poll(&p, 1, 20000) != 1) {
                close(l);
                return;
            }
            const int c = accept(l, nullptr, nullptr);
            sockaddr_un peer{};
            socklen_t pl = sizeof peer;
            // Gives a path only because the client binds its own socket before it connects.
            getpeername(c, reinterpret_cast<sockaddr*>(&peer), &pl);
            client_ = peer.sun_path;
            uint8_t hdr[4];
            recv(c, hdr, 4, MSG_WAITALL);
            // The second half of the 4-byte header is the body length in network order.
            std::vector<uint8_t> body(qv::get_ne16(hdr + 2));
            recv(c, body.data(), body.size(), MSG_WAITALL);
            // A header of 4 bytes and a body of 64: type 100 and length 64 in 16 bits each, then
            // the type once more as the first 32-bit word of the body.
            std::vector<uint8_t> setup(68, 0);
            qv::put_ne16(&setup[0], 100);
            qv::put_ne16(&setup[2], 64);
            qv::put_ne32(&setup[4], 100);
            send(c, setup.data(), setup.size(), MSG_NOSIGNAL);
            uint8_t b;
            recv(c, &b, 1, 0);  // until the client quits
            close(c);
            close(l);
            unlink(path_.c_str());
        });
    }
    ~PathProbe() {
        // A test that needs client_ early joins by itself, and joining a second time would be an
        // error.
        if (th_.joinable()) th_.join();
    }
    std::string path_, client_;
    // Atomic because the test thread polls it while this object's thread runs. client_ is a plain
    // string and may be read only after the join.
    std::atomic<bool> ready_{false};
    std::thread th_;
};

// Each row sets some variables and gives the daemon path that must be used and the start of the
// client's own socket name. A domain name is appended with a dot under /var/ha, while under
// /var/qv the cluster name is a directory of its own.
TEST_F(GsApi, SocketPathsFromTheEnvironment) {
    // Everything that can steer the path is cleared before each row, so a row depends on nothing
    // but its own settings.
    const char* vars[] = {"QV_DOMAIN",
                          "DU_DI_SUBSYS",
                          "GRSD_SUBSYS",
                          "HA_DOMAIN_NAME",
                          "HA_SYSPAR_NAME",
                          "GRSD_SUPP_SOCK",
                          "NODEUTIL_STANDIN_CLUSTER_NAME"};
    const struct {
        std::vector<std::pair<const char*, const char*>> env;
        const char* daemon;
        const char* clients;
    } cases[] = {
        {{{"DU_DI_SUBSYS", "hags"}, {"HA_DOMAIN_NAME", "d1"}},
         "/var/ha/soc/hagsdsocket.d1",
         "/var/ha/soc/hags.clients.d1/u"},
        {{{"GRSD_SUBSYS", "hags"}}, "/var/ha/soc/hagsdsocket.", "/var/ha/soc/hags.clients/u"},
        {{{"HA_SYSPAR_NAME", "sp"}}, "/var/ha/soc/hagsdsocket.sp", "/var/ha/soc/hags.clients.sp/u"},
        {{{"DU_DI_SUBSYS", "qvhags"}, {"HA_DOMAIN_NAME", "d1"}},
         "/var/qv/IW/soc/qvhags/qvhagsdsocket",
         "/var/qv/IW/soc/qvhags/qvhags.clients/u"},
        {{{"QV_DOMAIN", "yes"}, {"DU_DI_SUBSYS", "hags"}, {"NODEUTIL_STANDIN_CLUSTER_NAME", "c7"}},
         "/var/qv/c7/soc/qvhags/qvhagsdsocket",
         "/var/qv/c7/soc/qvhags/qvhags.clients/u"},
        {{{"GRSD_SUPP_SOCK", "/tmp/gs.sock."}, {"DU_DI_SUBSYS", "hags"}, {"HA_DOMAIN_NAME", "d2"}},
         "/tmp/gs.sock.d2",
         "/var/ha/soc/hags.clients.d2/u"},
        {{}, "/var/qv/IW/soc/qvhags/qvhagsdsocket", "/var/qv/IW/soc/qvhags/qvhags.clients/u"},
    };
    sim.ctl.command("close all");
    for (const auto& c : cases) {
        for (const char* v : vars) unsetenv(v);
        for (const auto& [k, v] : c.env) setenv(k, v, 1);
        // Cuts the "/u..." file part: "/var/ha/soc/hags.clients.d1/u" leaves the directory that
        // has to exist before the client can bind in it.
        const std::string dir = std::string(c.clients).substr(0, std::string(c.clients).rfind('/'));
        // Results are ignored on purpose of the loop: the directories exist already from the
        // second row on.
        mkdir("/var/ha/soc", 0755);
        mkdir("/var/qv/c7", 0755);
        mkdir("/var/qv/c7/soc", 0755);
        mkdir("/var/qv/c7/soc/qvhags", 0755);
        mkdir(dir.c_str(), 01777);
        // The simulator's own socket is in the way of the cluster-mode
        // cases; the probe takes its place for a moment.
        const std::string moved = std::string(c.daemon) + ".moved";
        // Fails without harm where no socket exists at the path, and so does the move back.
        rename(c.daemon, moved.c_str());
        {
            PathProbe probe(c.daemon);
            // These rows run without connection retries, so the listener has to be there first.
            ASSERT_TRUE(qvtest::eventually([&] { return probe.ready_.load(); }));
            EXPECT_EQ(DU_DI_OK, setup()) << c.daemon;
            // Closing the session ends the probe's last read; joining before this would wait
            // forever.
            du_di_quit();
            probe.th_.join();
            char own[16];
            // The process id is padded to five digits, so process 42 would use a file called
            // "u00042".
            std::snprintf(own, sizeof own, "%05d", static_cast<int>(getpid()));
            EXPECT_EQ(std::string(c.clients) + own, probe.client_) << c.daemon;
        }
        rename(moved.c_str(), c.daemon);
    }
    // The environment outlives the test, and the next fixture would otherwise look for its daemon
    // elsewhere.
    for (const char* v : vars) unsetenv(v);
}

// Covers three outcomes in turn: refused at once, reached after retries, and a path too long for a
// socket address.
TEST_F(GsApi, ConnectionRetriesAndLongPaths) {
    const std::string path = "/tmp/gs.late";
    setenv("GRSD_SUPP_SOCK", path.c_str(), 1);
    // A socket file without a listener refuses at once without retries.
    {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        // Bound but never listening, which makes the file exist while every connect gets
        // ECONNREFUSED.
        ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(DU_DI_CONNECT_FAILED, setup());
        EXPECT_EQ(ECONNREFUSED, errno);
        close(s);
    }
    // With tries, a daemon that starts late is reached.
    setenv("GRSD_CONNECT_TRIES", "200", 1);
    setenv("GRSD_RECONNECT_INTERVAL_USECS", "20000", 1);
    {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
        // Closing the socket does not remove its file, so connects go on being refused until the
        // probe unlinks the path and binds it anew.
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            close(s);
        });
        // Unlike in the path test, ready_ is not awaited: set-up has to bridge the gap by its own
        // retries.
        PathProbe probe(path, 350);
        EXPECT_EQ(DU_DI_OK, setup());
        du_di_quit();
        late.join();
    }
    unsetenv("GRSD_CONNECT_TRIES");
    unsetenv("GRSD_RECONNECT_INTERVAL_USECS");
    // A Unix socket address holds 108 bytes on Linux. This path has 125 and must be refused, not
    // cut to a different name.
    setenv("GRSD_SUPP_SOCK", ("/tmp/" + std::string(120, 'l')).c_str(), 1);
    EXPECT_EQ(DU_DI_CONNECT_FAILED, setup());
    EXPECT_EQ(ENAMETOOLONG, errno);
    unsetenv("GRSD_SUPP_SOCK");
}

// Pushes hand-built bodies to check how the library steps from field to field. A field is a tag, a
// length and that many bytes, with no padding between fields.
TEST_F(GsApi, FieldWalkingFixtures) {
    du_di_token_t t = -1;
    member(t);
    // An n-phase notification whose proposed state of 3 bytes is followed
    // directly by the current providers, unaligned.
    Body n;
    n.u32(3).u32(static_cast<uint32_t>(t)).u32(5).u32(0).u16(0).u16(0).u32(0).u32(0);
    // The length 7 covers the 4-byte count and "abc", so the next field starts at an odd offset
    // and has to be read without assuming alignment.
    n.u32(512).u32(7).u32(3).raw("abc");
    // Length 12 is the count and two ids of 4 bytes; 0x10001 is 65537 in the expected line.
    n.u32(16).u32(12).u32(2).u32(0x10001).u32(0x10002);
    ASSERT_EQ("ok 1", sim.ctl.command("push all 3 hex=" + hexs(n.b)));
    std::string line;
    ASSERT_TRUE(wait_seen("nphase 5", &line));
    EXPECT_EQ("nphase 5 proposed=abc current=65537,65538,", line);
    Body done;
    // No provider list follows, yet the callback must show one: the library fills in the providers
    // of the previous notification.
    done.u32(4).u32(static_cast<uint32_t>(t)).u32(5).u32(1).u16(0).u16(0).u32(0).u32(16);
    ASSERT_EQ("ok 1", sim.ctl.command("push all 4 hex=" + hexs(done.b)));
    ASSERT_TRUE(wait_seen("approved 5", &line));
    EXPECT_EQ("approved 5 current=65537,65538,", line) << "cached providers";
    // A subscription field longer than its content is skipped by its length.
    du_di_token_t s = -1;
    du_di_proposal_info_t sp{};
    sp._gs_subscribe_request = {DU_DI_SUBSCRIBE_MEMBERSHIP, "G", cb_sub};
    ASSERT_EQ(DU_DI_OK, du_di_subscribe(&s, &sp));
    // Takes the notification of the subscription itself out of the list, so the next wait can
    // match only the pushed one.
    ASSERT_TRUE(wait_seen("subscription"));
    Body sub;
    sub.u32(7).u32(static_cast<uint32_t>(s)).u32(8).u32(0).u32(0).u32(0);
    // The length 20 holds a count of 1, one id and three extra words. A reader that advanced by
    // the 8 bytes it uses would take 0xdead for the next tag.
    sub.u32(16).u32(20).u32(1).u32(0x10005).u32(0xdead).u32(0xbeef).u32(0xf00d);
    sub.u32(32).u32(8).u32(1).u32(0x10006);
    ASSERT_EQ("ok 1", sim.ctl.command("push all 7 hex=" + hexs(sub.b)));
    ASSERT_TRUE(wait_seen("subscription", &line));
    EXPECT_EQ("subscription 8 full=65541, changing=65542,", line);
    // Types 9 and 102 are unknown; a zero-length body is no end of stream.
    {
        Stderr err;
        // Four notifications are queued, and the last is an announcement that serves as a marker:
        // messages arrive in order, so once it is seen the others have been handled.
        ASSERT_EQ("ok 1", sim.ctl.command("push all 9 hex=01020304"));
        ASSERT_EQ("ok 1", sim.ctl.command("push all 102"));
        // Type 4 is known but has no body; it must bring neither a callback nor the end of the
        // session.
        ASSERT_EQ("ok 1", sim.ctl.command("push all 4"));
        ASSERT_EQ("ok 1", sim.ctl.command(
                              "push all 6 hex=" +
                              hexs(Body().u32(6).u32(static_cast<uint32_t>(t)).u32(64).u32(0).b)));
        ASSERT_TRUE(wait_seen("announce 64"));
        const std::string text = err.text();
        EXPECT_TRUE(has(
            text, "du_di_dispatch(): 2520-013 Unknown Notification Message, type=0x9, length=4."))
            << text;
        EXPECT_TRUE(has(text, "type=0x66, length=0.")) << text;
    }
    // None of the three before the marker reached a callback.
    EXPECT_TRUE(g_seen.empty());
    // Still connected: a request works.
    du_di_proposal_info_t m{};
    m._gs_message_request = {DU_DI_1_PHASE, 0, {2, const_cast<char*>("hi")}};
    EXPECT_EQ(DU_DI_OK, du_di_send_message(t, &m));
    ASSERT_TRUE(wait_seen("approved 6"));
}

// The announcement is held up by the simulator, and a non-blocking dispatch has to return without
// waiting for the rest.
TEST_F(GsApi, AStalledMessageDoesNotBlockANonBlockingDispatch) {
    du_di_token_t t = -1;
    member(t);
    Body a;
    a.u32(6).u32(static_cast<uint32_t>(t)).u32(16).u32(1).u32(0x10001);
    ASSERT_EQ("ok 1", sim.ctl.command("stall all 6 hex=" + hexs(a.b)));
    // Gives the bytes time to arrive, so that dispatch meets a started message and not just an
    // empty socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    // Cleared first, so that EAGAIN can come only from this dispatch.
    errno = 0;
    EXPECT_EQ(DU_DI_OK, du_di_dispatch(DU_DI_NON_BLOCKING));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(g_seen.empty());
}

// Every request is accepted and then fails through the delayed error callback, which must give
// back the request's own values. These are chosen to be recognisable, such as instance 4 or leave
// code 9.
TEST_F(GsApi, DelayedErrorRebuildForEveryRequestType) {
    du_di_token_t t = -1;
    member(t);
    // Adds a second member to G so that the expel has someone to name. The command takes 9 and
    // then 1, while the provider structure below has them as 1 and then 9.
    ASSERT_EQ("ok 9/1", sim.ctl.command("vprovider G 9 1 approve"));
    struct Case {
        const char* expect;
        std::function<du_di_rc_t()> request;
    };
    du_di_provider_t victim;
    victim._gs_provider_info = {1, 9};
    Attrs other;
    // The join needs a group of its own, and the name pointer has to be set again after this
    // change.
    other.name = "H";
    other.a.gs_group_name = other.name.c_str();
    du_di_token_t t2 = -1, ts = -1;
    // Differs from the attributes used at the join, with n phases and a rejecting default. The
    // lambdas capture by reference, so all these objects have to live until the loop ends.
    du_di_group_attributes_t change{};
    change.gs_num_phases = DU_DI_N_PHASE;
    change.gs_source_reflection_num_phases = DU_DI_1_PHASE;
    change.gs_group_default_vote = DU_DI_VOTE_REJECT;
    const std::vector<Case> cases = {
        {"delayed 1 rc=15 group=H name=local instance=4", [&] { return join(other.a, t2, 4); }},
        {"delayed 3 rc=15 code=9",
         [&] {
             du_di_proposal_info_t p{};
             p._gs_leave_request = {DU_DI_1_PHASE, 0, 9};
             return du_di_leave(t, &p);
         }},
        {"delayed 4 rc=15 count=1 flag=fl",
         [&] {
             du_di_proposal_info_t p{};
             p._gs_expel_request.gs_num_phases = DU_DI_1_PHASE;
             p._gs_expel_request.gs_expel_list = {1, &victim};
             p._gs_expel_request.gs_deactivate_flag = "fl";
             return du_di_expel(t, &p);
         }},
        {"delayed 5 rc=15 state=sv",
         [&] {
             du_di_proposal_info_t p{};
             p._gs_state_change_request = {DU_DI_1_PHASE, 0, {2, const_cast<char*>("sv")}};
             return du_di_change_state_value(t, &p);
         }},
        {"delayed 6 rc=15 message=echo",
         [&] {
             du_di_proposal_info_t p{};
             p._gs_message_request = {DU_DI_1_PHASE, 0, {4, const_cast<char*>("echo")}};
             return du_di_send_message(t, &p);
         }},
        {"delayed 11 rc=15 phases=2",
         [&] {
             du_di_proposal_info_t p{};
             p._gs_attribute_change_request = {DU_DI_1_PHASE, 0, &change, nullptr};
             return du_di_change_attributes(t, &p);
         }},
        {"delayed 10 rc=15 group=allAdapterMembership",
         [&] {
             du_di_proposal_info_t p{};
             p._gs_subscribe_request = {DU_DI_SUBSCRIBE_MEMBERSHIP, "allAdapterMembership", cb_sub};
             return du_di_subscribe(&ts, &p);
         }},
    };
    // The leave in the second row fails like all others, so the token stays a member's and the
    // rows after it can still use it.
    for (const auto& c : cases) {
        // Ordered anew for each request and before it is sent.
        ASSERT_EQ("ok", sim.ctl.command("delayed 15"));
        ASSERT_EQ(DU_DI_OK, c.request()) << c.expect;
        std::string line;
        ASSERT_TRUE(wait_seen("delayed", &line)) << c.expect;
        // Compares the whole line, so a wrong field fails the test even if the type and code are
        // right.
        EXPECT_EQ(c.expect, line);
    }
}

// Counts and lengths that go far beyond the bytes sent must reach no callback and must not disturb
// the adapter table.
TEST_F(GsApi, HostileNotificationsAreRefused) {
    ASSERT_EQ(DU_DI_OK, setup(DU_DI_ENABLE_ADAPTER_INFO));
    du_di_token_t t = -1;
    Attrs a;
    ASSERT_EQ(DU_DI_OK, join(a.a, t));
    ASSERT_TRUE(wait_seen("approved 1"));
    // In the first body the count 0x40000000 times 4 bytes for each id is exactly 2^32, which
    // becomes 0 in 32 bits. A check made on the product could pass, so the count has to be
    // compared with the bytes that are left.
    const std::vector<std::vector<uint8_t>> hostile = {
        // n-phase: a provider count far past the body
        Body()
            .u32(3)
            .u32(static_cast<uint32_t>(t))
            .u32(5)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(16)
            .u32(4)
            .u32(0x40000000)
            .b,
        // leave information: count past the body
        Body()
            .u32(4)
            .u32(static_cast<uint32_t>(t))
            .u32(3)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(64)
            .u32(4)
            .u32(0xffffffff)
            .u32(1)
            .b,
        // a state length past the body
        Body()
            .u32(4)
            .u32(static_cast<uint32_t>(t))
            .u32(5)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(256)
            .u32(4)
            .u32(0x7ffffff0)
            .b,
        // an announcement whose count exceeds its providers
        Body().u32(6).u32(static_cast<uint32_t>(t)).u32(16).u32(1000).u32(0x10001).b,
    };
    for (const auto& h : hostile) {
        // The first word of each body repeats the message type, so the type to push is read from
        // there.
        const uint16_t kind = static_cast<uint16_t>(qv::get_ne32(h.data()));
        ASSERT_EQ("ok 1", sim.ctl.command("push all " + std::to_string(kind) + " hex=" + hexs(h)));
    }
    // Adapter package 1 with unterminated slots, and a package whose
    // entry count runs past its end: the table stays as it was.
    Body p1;
    // One name slot and one type slot of 4 bytes each, filled completely by "abcd" and "wxyz", so
    // neither has a NUL.
    p1.u32(101).u32(1).u32(1).u32(1).u32(2).u32(1).u32(0).u32(5).u32(1).u32(1).u32(4).u32(4).raw(
        "abcdwxyz");
    Body p2;
    // Number 2 of 2 would be the last package and replace the table, but it claims 100000 entries
    // with no bytes after its header.
    p2.u32(101).u32(1).u32(1).u32(1).u32(2).u32(2).u32(100000).u32(5).u32(1).u32(1).u32(4).u32(4);
    ASSERT_EQ("ok 1", sim.ctl.command("push all 101 hex=" + hexs(p1.b)));
    ASSERT_EQ("ok 1", sim.ctl.command("push all 101 hex=" + hexs(p2.b)));
    ASSERT_EQ("ok 1",
              sim.ctl.command("push all 6 hex=" +
                              hexs(Body().u32(6).u32(static_cast<uint32_t>(t)).u32(64).u32(0).b)));
    // The marker comes last; seeing it means both packages have been dealt with and the session is
    // still alive.
    ASSERT_TRUE(wait_seen("announce 64"));
    du_di_ip_addr ip{};
    inet_pton(AF_INET, "10.61.1.2", &ip.ip4);
    du_di_adapter_info info{};
    // The node shows that the entries survived, and the network name that the tables of package 1
    // did.
    EXPECT_EQ(DU_DI_OK, du_di_get_adapter_info_by_addr(&ip, &info));
    EXPECT_EQ(2, info.node_number);
    EXPECT_STREQ("qvnet1", info.hb_network_name);
}

// Neither kind may reach a callback, yet neither may be reported as unknown.
TEST_F(GsApi, MergeAndQueryNotificationsAreNotDelivered) {
    ASSERT_EQ(DU_DI_OK, setup());
    Attrs a;
    a.a.gs_merge_control = DU_DI_DONTCARE_MERGE;
    du_di_token_t t = -1;
    // Joined with a merge callback, so a count of 0 cannot be explained by a missing one.
    ASSERT_EQ(DU_DI_OK, join(a.a, t, 1, true));
    ASSERT_TRUE(wait_seen("approved 1"));
    g_merges = 0;
    Stderr err;
    ASSERT_EQ("ok 1", sim.ctl.command("merge G"));
    ASSERT_EQ("ok 1", sim.ctl.command("query all"));
    // The loop goes on past them: the next notification is delivered.
    du_di_proposal_info_t m{};
    m._gs_message_request = {DU_DI_1_PHASE, 0, {2, const_cast<char*>("hi")}};
    EXPECT_EQ(DU_DI_OK, du_di_send_message(t, &m));
    // The member's own message serves as the marker that the merge and query notifications before
    // it have been read.
    ASSERT_TRUE(wait_seen("approved 6"));
    const std::string text = err.text();
    EXPECT_FALSE(has(text, "Unknown Notification")) << text;
    EXPECT_EQ(0, g_merges);
    EXPECT_TRUE(g_seen.empty());
}

// Three providers share one connection, so the loss of that connection has to be told to each of
// them.
TEST_F(GsApi, AWriteBrokenInsideAMessageLosesTheConnection) {
    ASSERT_EQ(DU_DI_OK, setup());
    Attrs a;
    du_di_token_t t[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(DU_DI_OK, join(a.a, t[i], static_cast<int16_t>(i + 1)));
        std::string now = "approved 1 current=";
        // Joins use instances 1, 2 and 3 and the ids count up from 0x10001. In the second round
        // the awaited line is "approved 1 current=65537,65538,".
        for (int k = 0; k <= i; ++k) now += std::to_string(0x10001 + k) + ",";
        ASSERT_TRUE(qvtest::eventually([&] {
            du_di_dispatch(DU_DI_NON_BLOCKING);
            // Every member in this process gets the approval, so the second join must give the
            // line twice.
            return std::count(g_seen.begin(), g_seen.end(), now) == i + 1;
        }));
        // Starts the next count from nothing and leaves the list empty for the exact comparison
        // below.
        g_seen.clear();
    }
    // gssimd leaves our requests unread and, once one of them is only
    // partly there, shuts its reading side: the write of that one fails
    // with part of it gone out.
    ASSERT_EQ("ok 1", sim.ctl.command("cut all"));
    std::string big(50000, 'x');
    du_di_rc_t rc = DU_DI_OK;
    int err = 0;
    // Each round uses another member, since a member with a request under way would collide. The
    // loop stops at the first write that fails.
    for (int i = 0; i < 3 && rc == DU_DI_OK; ++i) {
        du_di_proposal_info_t m{};
        m._gs_message_request = {DU_DI_1_PHASE, 0, {50000, big.data()}};
        errno = 0;
        rc = du_di_send_message(t[i], &m);
        // Saved at once, before other library or test calls can change errno.
        err = errno;
    }
    ASSERT_EQ(DU_DI_NOT_OK, rc);
    EXPECT_EQ(EPIPE, err);
    const auto cut = sim.log("cut id=");
    ASSERT_EQ(1u, cut.size());
    EXPECT_TRUE(has(cut[0], "inside a message of type 4: ")) << cut[0];
    // Whatever gssimd still sends is not read: the next dispatch is the
    // daemon's death, once for each provider.
    errno = -5;
    EXPECT_EQ(DU_DI_NOT_OK, du_di_dispatch(DU_DI_NON_BLOCKING));
    EXPECT_EQ(0, errno);
    const std::string died = "announce " + std::to_string(DU_DI_GROUP_SERVICES_HAS_DIED_HORRIBLY) +
                             " 65537,65538,65539,";
    // Three lines naming all three providers and nothing else: no message from before the loss may
    // be delivered after it.
    EXPECT_EQ(std::vector<std::string>(3, died), g_seen);
    du_di_proposal_info_t m{};
    m._gs_message_request = {DU_DI_1_PHASE, 0, {2, const_cast<char*>("hi")}};
    // The session ended with that dispatch, so even a former member's token no longer helps.
    EXPECT_EQ(DU_DI_NO_INIT, du_di_send_message(t[0], &m));
    // gssimd finds the stream ended inside a message and lets the client go.
    EXPECT_TRUE(qvtest::eventually([&] { return sim.ctl.lines("clients").empty(); }));
    // A new set-up works without quitting the dead session first.
    EXPECT_EQ(DU_DI_OK, setup());
}

// A daemon that stops reading (here: stopped outright) is not left to hold
// the caller: after the set-up's answer time without progress the write
// gives up with ETIMEDOUT and the session ends as at the daemon's death.
TEST_F(GsApi, AWriteToADaemonThatStopsReadingGivesUpAfterTheAnswerTime) {
    // Set before the session starts, as the limit belongs to the set-up. The destructor restores
    // the program-wide 20 on every way out of the test.
    struct Limit {
        Limit() { setenv("HAGS_NODE_MSG_WAIT_TIMER", "2", 1); }
        ~Limit() { setenv("HAGS_NODE_MSG_WAIT_TIMER", "20", 1); }
    } limit;
    du_di_token_t t;
    member(t);
    // Wakes the simulator even when an assertion fails; the fixture could otherwise not shut it
    // down in the normal way.
    struct Stopped {
        pid_t pid;
        ~Stopped() { kill(pid, SIGCONT); }
    } stopped{sim.pid()};
    ASSERT_EQ(0, kill(sim.pid(), SIGSTOP));
    du_di_rc_t rc = DU_DI_OK;
    int err = 0;
    std::chrono::steady_clock::duration took{};
    // Requests that no protocol holds back, far more than the socket takes;
    // the first write that finds no room for the whole limit fails.
    const du_di_responsiveness_t r = no_resp();
    // Writes succeed until the socket buffer is full, at a number of rounds that depends on the
    // system. The upper bound only keeps the loop from running forever.
    for (int i = 0; i < 100000 && rc == DU_DI_OK; ++i) {
        // Measured anew in each round, so took ends up as the duration of the one write that
        // failed.
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        rc = du_di_change_responsiveness(&r);
        err = errno;
        took = std::chrono::steady_clock::now() - start;
    }
    ASSERT_EQ(DU_DI_NOT_OK, rc);
    EXPECT_EQ(ETIMEDOUT, err);
    // The whole limit has to pass inside that call; giving up sooner would drop a daemon that is
    // merely slow.
    EXPECT_GE(took, std::chrono::seconds(2));
    // The session is over: the provider hears of the death, once, and no
    // request is taken any more.
    EXPECT_EQ(DU_DI_NOT_OK, du_di_dispatch(DU_DI_NON_BLOCKING));
    EXPECT_EQ(
        std::vector<std::string>{
            "announce " + std::to_string(DU_DI_GROUP_SERVICES_HAS_DIED_HORRIBLY) + " 65537,"},
        g_seen);
    du_di_proposal_info_t m{};
    m._gs_message_request = {DU_DI_1_PHASE, 0, {2, const_cast<char*>("hi")}};
    // The former member's request is refused at once instead of waiting for the limit again.
    EXPECT_EQ(DU_DI_NO_INIT, du_di_send_message(t, &m));
    // The daemon going on finds the stream ended and lets the client go; a
    // new session works.
    kill(sim.pid(), SIGCONT);
    // Having the client gone from the daemon's list shows that it saw the stream end, although it
    // was stopped when that happened.
    EXPECT_TRUE(qvtest::eventually([&] { return sim.ctl.lines("clients").empty(); }));
    EXPECT_EQ(DU_DI_OK, setup());
}

}  // namespace
