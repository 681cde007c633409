// The public session calls and the read commands against the fake hub in the
// sandbox: the handshake as the hub records it (golden bytes), its variants,
// signed TCP sessions, queries over the hub's resource model, asynchronous
// use and cancellation.  The expected commands are written here byte by
// byte from the protocol's layouts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakehub/control.h"
#include "hub_support.h"
#include "imc_query.h"
#include "imc_session.h"
#include "nodeutil/cu_ext.h"
#include "qvtest/testsupport.h"
#include "resclient/mc_api.h"
#include "session_support.h"
#include "wireconv/qv_pmsg.h"

namespace {

using namespace hubtest;

Environment env;

// ---- bytes --------------------------------------------------------------------------------------

// The locale block of this process's locale, built here with the
// conversion library, as the hub must receive it.
Bytes locale_block() {
    int nc = 0, ni = 0, *cids = nullptr, *iids = nullptr;
    char **cnames = nullptr, **itexts = nullptr, *cs = nullptr;
    EXPECT_EQ(0, cu_get_locale_info_1(&nc, &cids, &cnames, &ni, &iids, &itexts, &cs));
    int nc2 = nc, ni2 = ni;
    uint32_t size = 0;
    EXPECT_EQ(0,
              qv_pmsg_size_protocol_locale_info_1(&nc2, cids, cnames, &ni2, iids, itexts, &size));
    Bytes b(size);
    nc2 = nc, ni2 = ni;
    EXPECT_EQ(0, qv_pmsg_build_protocol_locale_info_1(&nc2, cids, cnames, &ni2, iids, itexts,
                                                      b.data(), size));
    cu_rel_locale_info_1(nc, cids, cnames, ni, iids, itexts, cs);
    return b;
}

// ---- the hub ---------------------------------------------------------------------------------

const char* const kModel = R"(
class Zyb.Host 7
  persistent Name 1 string
  persistent Number 2 int32
  dynamic Load 3 float64
  classattr persistent Version 1 string:"1.0"
  classattr dynamic Count 2 uint32:3
  resource 1/0/0/0/0/1
  set Name string:a
  set Number int32:1
  set Load float64:0.5
  resource 1/0/0/0/0/2
  set Name string:b
  set Number int32:5
  resource 1/0/0/0/0/3
  set Name string:"c c"
  set Number int32:7
  set Load float64:2.25
  resource 1/0/0/0/0/4
  set Name string:d
  set Number int32:9
end
)";

// "qvremote" by name, or by its address (IP authentication wants an address).
qv_contact_t remote_contact(const char* host = "qvremote") {
    qv_contact_t c{};
    c.type = QV_CONTACT_IP;
    c.point.IP_point.port = 0;
    c.point.IP_point.name = const_cast<char*>(host);
    return c;
}

int open_session(const qv_contact_t& c, mc_sess_hndl_t* h, uint32_t options = 0) {
    return mc_start_session_2(&c, 1, mc_session_opts_t(options), h);
}

// The open descriptors, with what they name.
std::string fd_list() {
    std::string out;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[256] = {};
            const std::string p = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(p.c_str(), target, sizeof target - 1) > 0)
                out += std::string(e->d_name) + "->" + target + " ";
        }
        closedir(d);
    }
    return out;
}

// The session serves: an enumerate of the class finds its four resources.
void expect_every_host(mc_sess_hndl_t h) {
    mc_enumerate_rsp_t* en = nullptr;
    qv_uint32_t n = 0;
    ASSERT_EQ(0, mc_enumerate_resources_bp_1(h, &en, &n, "Zyb.Host", nullptr))
        << thread_error_text();
    ASSERT_EQ(1u, n);
    EXPECT_EQ(4u, en[0].mc_rsrc_handle_count);
    EXPECT_EQ(0, mc_free_response_1(en));
}

// ---- the road --------------------------------------------------------------------------------

TEST(Sessions, TheRoadStartEnumerateQueryFreeAndEndAsTheHubRecordsIt) {
    Hub hub(std::string("handshake\n") + kModel);
    timeval t0;
    gettimeofday(&t0, nullptr);
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
    timeval t1;
    gettimeofday(&t1, nullptr);

    mc_enumerate_rsp_t* en = nullptr;
    qv_uint32_t n = 0;
    ASSERT_EQ(0, mc_enumerate_resources_bp_1(h, &en, &n, "Zyb.Host", "Number > 2"))
        << thread_error_text();
    ASSERT_EQ(1u, n);
    EXPECT_EQ(0u, en[0].mc_error.mc_errnum);
    EXPECT_STREQ("Zyb.Host", en[0].mc_class_name);
    ASSERT_EQ(3u, en[0].mc_rsrc_handle_count);
    EXPECT_EQ(2u, en[0].mc_rsrc_handles[0].id.id4);
    EXPECT_EQ(4u, en[0].mc_rsrc_handles[2].id.id4);

    Names names{"Name"};
    mc_query_rsp_t* q = nullptr;
    ASSERT_EQ(0, mc_query_p_handle_bp_1(h, &q, en[0].mc_rsrc_handles[1], names, 1));
    EXPECT_EQ(3u, q->mc_rsrc_hndl.id.id4);
    ASSERT_EQ(1u, q->mc_attr_count);
    EXPECT_STREQ("Name", q->mc_attrs[0].mc_at_name);
    EXPECT_EQ(QV_CHAR_PTR, q->mc_attrs[0].mc_at_dtype);
    EXPECT_STREQ("c c", q->mc_attrs[0].mc_at_value.ptr_char);
    EXPECT_EQ(0, mc_free_response_1(en));
    EXPECT_EQ(0, mc_free_response_1(q));
    EXPECT_EQ(0, mc_end_session_1(h));

    // What the hub received: one command per group, sequence 1, 2, 3 ...
    auto g = hub.groups(7);
    ASSERT_EQ(7u, g.size());
    std::vector<Sent> s;
    for (size_t i = 0; i < g.size(); ++i) {
        s.push_back(parse(g[i].group()));
        EXPECT_EQ(i + 1, s[i].seq);
        EXPECT_EQ(1u, s[i].count);
        EXPECT_EQ(0u, g[i].sig_bytes);  // a local session does not sign
        EXPECT_EQ(0u, rd32(s[i].cmd, 8) & 0xFFFF);
    }
    const uint32_t codes[] = {1, 44, 2, 0x1000037, 46, 0x09, 0x8000000C};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(codes[i], rd32(s[i].cmd, 4)) << i;
    EXPECT_EQ(16, s[0].version);
    EXPECT_EQ(19, s[6].version);

    // Start session: the 96-byte fixed part, the locale block, "[]"; one
    // mechanism, so no list (and no reconciliation).
    const Bytes locale = locale_block();
    const uint32_t llen = uint32_t(locale.size());
    const Bytes& start = s[0].cmd;
    const int64_t sec = int64_t(rd32(start, 56)) | int64_t(rd32(start, 60)) << 32;
    EXPECT_GE(sec, t0.tv_sec);
    EXPECT_LE(sec, t1.tv_sec);
    Gold st;
    st.header(1, rd32(start, 8), 4, 0).w32(96).w32(llen).w32(~0u).w32(0);
    st.w64(uint64_t(int64_t(getpid()))).w64(uint64_t(sec)).w32(rd32(start, 64)).w32(96 + llen);
    st.w32(0xFFFF).w32(16).w32(0xFFFF).w32(0).w32(0).w32(0);
    st.raw(locale.data(), locale.size()).text("[]");
    EXPECT_EQ(st.done(), start);

    // Negotiation offers 16 to 19 with a fresh locale block.
    Gold ng;
    ng.header(44, rd32(s[1].cmd, 8), 0, ~0u).w32(60).w32(llen).w32(4);
    ng.w32(16).w32(17).w32(18).w32(19).raw(locale.data(), locale.size());
    EXPECT_EQ(ng.done(), s[1].cmd);

    // Authentication: the token at 40; protection asks for nothing locally.
    EXPECT_EQ(40u, rd32(s[2].cmd, 32));
    EXPECT_LT(0u, rd32(s[2].cmd, 36));
    Gold pr;
    pr.header(0x1000037, rd32(s[3].cmd, 8), 0, ~0u).w32(0).w32(0);
    EXPECT_EQ(pr.done(), s[3].cmd);

    // Session information: pid, start time, options, "[]" at 96.
    Gold si;
    si.header(46, rd32(s[4].cmd, 8), 0, ~0u).w32(0).w32(0).w32(0).w32(0);
    si.w64(uint64_t(int64_t(getpid()))).w64(uint64_t(sec)).w32(rd32(start, 64)).w32(96);
    si.w32(0xFFFF).w32(16).w32(0xFFFF).w32(0).w32(0).w32(0).text("[]");
    EXPECT_EQ(si.done(), s[4].cmd);

    // Enumerate: selection then class after the 40-byte fixed part.
    Gold en_cmd;
    en_cmd.header(0x09, rd32(s[5].cmd, 8), 0, ~0u).w32(51).w32(40);
    en_cmd.text("Number > 2").text("Zyb.Host");
    EXPECT_EQ(en_cmd.done(), s[5].cmd);
    EXPECT_EQ(64u, s[5].cmd.size());

    // Query by handle: the handle at 32, one name at 64.
    Gold qh;
    qh.header(0x8000000C, rd32(s[6].cmd, 8), 0, ~0u).w16(1).w16(0).w32(0).w32(0).w32(0).w32(3);
    qh.w32(0).w32(1).w32(64).text("Name");
    EXPECT_EQ(qh.done(), s[6].cmd);
}

TEST(Sessions, TwoMechanismsAreOfferedInTheStartAndReconciled) {
    const std::string mech = std::string(QV_LIB_DIR) + "/testmech.so I\n";
    write_file("/var/qv/cfg/qvsec.cfg", "10 test 99 " + mech + "20 tst2 98 " + mech);
    {
        Hub hub("handshake\n");
        mc_sess_hndl_t h{};
        EXPECT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
        EXPECT_EQ(0, mc_end_session_1(h));
        EXPECT_EQ((std::vector<uint32_t>{1, 44, 45, 2, 0x1000037, 46}), hub.codes());
        auto g = hub.groups(3);
        const Bytes start = parse(g[0].group()).cmd;
        const Bytes recon = parse(g[2].group()).cmd;
        // The list follows the locale block; the reconcile command sends it at 40.
        const uint32_t at = rd32(start, 40), len = rd32(start, 44);
        ASSERT_EQ(96 + rd32(start, 36), at);
        ASSERT_LT(0u, len);
        EXPECT_EQ(40u, rd32(recon, 32));
        EXPECT_EQ(len, rd32(recon, 36));
        EXPECT_EQ(Bytes(start.begin() + at, start.begin() + at + len),
                  Bytes(recon.begin() + 40, recon.begin() + 40 + len));
    }
    write_file("/var/qv/cfg/qvsec.cfg", "10 test 99 " + mech);
}

// ---- handshake variants -------------------------------------------------------------------------

TEST(Sessions, HandshakeVariantsAndTheErrorsTheyGive) {
    // Handshake answers carry two body words, whatever their error.
    const std::string words = "  u32 -1\n  u32 0\n";
    struct Case {
        const char* name;
        std::string scenario;
        bool tcp;
        uint32_t options;
        int rc;                       // of mc_start_session_2
        std::vector<uint32_t> codes;  // what the hub received
    } cases[] = {
        {"no negotiation flag: version 16", "handshake nonegotiate\n", false, 0, 0, {1, 2}},
        {"IP authentication at 16", "handshake nonegotiate\ntcp\n", true, 0x400, 51, {1}},
        {"IP authentication at 17", "handshake pver=17\ntcp\n", true, 0x400, 51, {1, 44}},
        {"version 19 and a wrong sequence", "handshake\nfault bad_seq\n", false, 0, 1, {1, 44, 2}},
        {"version 18 ignores sequences",
         "handshake pver=18\nfault bad_seq\n",
         false,
         0,
         0,
         {1, 44, 2, 0x1000037, 46}},
        {"daemon error 0x70001",
         "handshake\non 1\n  rsp last\n  err 0x70001\n  arg str sec_start\n  arg int 7\n" + words +
             "end\n",
         false,
         0,
         38,
         {1}},
        {"daemon error 0x70002",
         "handshake\non 2\n  rsp last\n  err 0x70002\n" + words + "end\n",
         false,
         0,
         39,
         {1, 44, 2}},
        {"daemon error 0x70003",
         "handshake\non 2\n  rsp last\n  err 0x70003\n" + words + "end\n",
         false,
         0,
         40,
         {1, 44, 2}},
        {"version 20 chosen", "handshake pver=20\n", false, 0, 1, {1, 44}},
        {"version 20 by fault", "handshake\nfault pver20\n", false, 0, 1, {1, 44}},
        {"no token from the daemon", "handshake noauth\n", false, 0, 41, {1, 44, 2}},
        {"connection lost in authentication",
         "handshake\non 2\n  close\nend\n",
         false,
         0,
         2,
         {1, 44, 2}},
        {"scope refused",
         "handshake\non 46\n  rsp last\n  err 0x30044\n" + words + "end\n",
         false,
         0x2,
         43,
         {1, 44, 2, 0x1000037, 46}},
    };
    const int fds = sesstest::count_entries("/proc/self/fd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub(c.scenario + kModel);
        mc_sess_hndl_t h{};
        const int rc =
            open_session(c.tcp ? remote_contact("127.0.0.2") : local_contact(), &h, c.options);
        EXPECT_EQ(c.rc, rc) << thread_error_text();
        EXPECT_EQ(rc, thread_error_id());  // the result and the thread's error agree
        if (rc == 0) {
            // Version 16 has neither protection nor session information.
            mc_enumerate_rsp_t* en = nullptr;
            qv_uint32_t n = 0;
            EXPECT_EQ(0, mc_enumerate_resources_bp_1(h, &en, &n, "Zyb.Host", nullptr));
            if (en) {
                EXPECT_EQ(0, mc_free_response_1(en));
            }
            EXPECT_EQ(0, mc_end_session_1(h));
            auto codes = hub.codes();
            ASSERT_FALSE(codes.empty());
            codes.pop_back();  // the enumerate
            EXPECT_EQ(c.codes, codes);
        } else {
            EXPECT_EQ(c.codes, hub.codes());
            if (c.rc == 51) {
                EXPECT_NE(std::string::npos, thread_error_text().find(", 18)"));
            }
        }
    }
    // The daemon's own security routine fails: its name and code come back.
    {
        Environment::script("fail mpm_receive_sec_context\n");
        Hub hub("handshake\n");
        mc_sess_hndl_t h{};
        EXPECT_EQ(38, open_session(local_contact(), &h));
        EXPECT_NE(std::string::npos, thread_error_text().find("sec_receive_sec_context()"))
            << thread_error_text();
        Environment::script("");
    }
    // A failed start leaves nothing behind.
    EXPECT_TRUE(
        qvtest::eventually([&] { return sesstest::count_entries("/proc/self/fd") == fds; }));
    EXPECT_EQ(fds, sesstest::count_entries("/proc/self/fd"));
}

// A hub that stops between two steps of a client's handshake: it answers
// the session start and hangs up.  The reader thread, which reads that
// answer, sees the hang-up next and ends the session before the caller goes
// on; the next step then fails the start as a lost connection does, instead
// of going out on the ended session and waiting for its answer for ever.
TEST(Sessions, AHangUpBetweenTwoHandshakeStepsFailsTheStart) {
    Hub hub("handshake\non 1\n  rsp last negotiate\n  u32 -1\n  u32 0\n  send\n  close\nend\n");
    static struct Start {
        std::atomic<bool> done{false};
        int rc = -1;
        int id = -1;
    } start;
    pthread_t t;
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void*) -> void* {
                         mc_sess_hndl_t h{};
                         start.rc = open_session(local_contact(), &h);
                         start.id = thread_error_id();
                         start.done = true;
                         return nullptr;
                     },
                     nullptr));
    const bool done = qvtest::eventually([] { return start.done.load(); });
    if (!done) pthread_cancel(t);
    pthread_join(t, nullptr);
    ASSERT_TRUE(done) << "the start still waits for an answer";
    EXPECT_EQ(2, start.rc);  // no session
    EXPECT_EQ(start.rc, start.id);
    EXPECT_EQ(std::vector<uint32_t>{1}, hub.codes());
}

// ---- hubs that do not answer a session start -------------------------------------------------

// The library's wait for a daemon that gives nothing (60 s, scaled).
std::chrono::milliseconds peer_limit() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(imc_peer_limit());
}

// mc_start_session_2 to the local hub on a thread of its own, given the
// library's limit and some to end: its result and the thread's error, or -1
// when it still waited then (the thread is cancelled, as a start allows, and
// `release` lets go of a thread held where it takes no cancellation).
struct TimedStart {
    int rc = -1;
    int id = -1;
    std::chrono::milliseconds took{};
};
TimedStart start_within_limit(const std::function<void()>& release) {
    struct Run {
        std::atomic<bool> done{false};
        TimedStart r;
    } run;
    const auto t0 = std::chrono::steady_clock::now();
    pthread_t t;
    EXPECT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void* a) -> void* {
                         auto* run = static_cast<Run*>(a);
                         mc_sess_hndl_t h{};
                         run->r.rc = open_session(local_contact(), &h);
                         run->r.id = thread_error_id();
                         if (run->r.rc == 0) mc_end_session_1(h);
                         run->done = true;
                         return nullptr;
                     },
                     &run));
    const bool done = qvtest::eventually([&] { return run.done.load(); },
                                         peer_limit() + std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!done) {
        pthread_cancel(t);
        release();
    }
    pthread_join(t, nullptr);
    if (!done) return {};
    run.r.took = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    return run.r;
}

// A hub that accepts the session and never answers a step of its start, or
// sends part of an answer and stalls: the start waits the library's limit
// for the answer, then fails as a start whose connection was lost
// (2610-602) and closes its socket.  It waited for ever before.
TEST(StartLimit, AHubThatDoesNotAnswerAStepFailsTheStartAtTheLimit) {
    // A response group of 96 bytes, its header whole.
    Gold header;
    header.w32(96).raw("\x13\x02\x01\x00", 4).w32(0x524D4350).w16(0x5253).w16(0);
    header.w32(1).w32(32).w32(1).w32(32);
    Bytes unit_part = header.b;
    unit_part.resize(unit_part.size() + 16, 0);
    struct Case {
        const char* name;
        uint32_t step;  // the code of the command left unanswered
        Bytes sent;     // what the hub sends of the answer
        std::vector<uint32_t> codes;
    } cases[] = {
        {"no answer to the start", 1, {}, {1}},
        {"no answer to the negotiation", 44, {}, {1, 44}},
        {"8 bytes of the group header", 1, Bytes(header.b.begin(), header.b.begin() + 8), {1}},
        {"the header and 16 bytes of the unit", 44, unit_part, {1, 44}},
    };
    // The first start of the process loads the security mechanisms, whose
    // objects stay loaded, each with the descriptor it was checked and
    // loaded from: a whole start first, so that the counts below see only
    // what a start leaves.
    {
        Hub hub("handshake\n");
        mc_sess_hndl_t h{};
        ASSERT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
        EXPECT_EQ(0, mc_end_session_1(h));
    }
    const int fds = sesstest::count_entries("/proc/self/fd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub("handshake\non " + std::to_string(c.step) + "\n  hold\nend\n");
        hub.codes();  // the control connection is open before counting
        const int before = sesstest::count_entries("/proc/self/fd");
        std::thread push([&] {
            if (c.sent.empty()) return;
            const auto g = hub.groups(c.codes.size());
            if (!g.empty()) {
                EXPECT_TRUE(hub.ctl.push_raw(g[0].session, c.sent));
            }
        });
        const TimedStart st = start_within_limit([&] { hub.ctl.close(-1); });
        push.join();
        if (st.rc == -1) {
            ADD_FAILURE() << "the start still waits for its answer";
            continue;
        }
        EXPECT_EQ(2, st.rc);
        EXPECT_EQ(st.rc, st.id);
        EXPECT_GE(st.took, peer_limit());
        EXPECT_EQ(c.codes, hub.codes());
        const auto sessions = hub.ctl.sessions();
        ASSERT_EQ(1u, sessions.size());
        EXPECT_TRUE(hub.ctl.wait_closed(sessions[0].id));
        EXPECT_EQ(before, sesstest::count_entries("/proc/self/fd")) << fd_list();
    }
    EXPECT_TRUE(
        qvtest::eventually([&] { return sesstest::count_entries("/proc/self/fd") == fds; }));
}

// A hub that takes no connection (its listen queue full, nothing accepted):
// the connect waits the library's limit, then the start fails as with no
// hub (2610-602).  It waited inside the connect for ever before.
TEST(StartLimit, AHubThatAcceptsNoConnectionFailsTheStartAtTheLimit) {
    qvtest::shell("mkdir -p /var/qv/IW/soc/mc");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/var/qv/IW/soc/mc/clsrv");
    unlink(a.sun_path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 0));
    // The one connection a queue of length 0 holds.
    const int queued = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a));
    const int before = sesstest::count_entries("/proc/self/fd");
    // A connect still waiting ends once the hub's socket goes.
    const TimedStart st = start_within_limit([&] { close(std::exchange(listener, -1)); });
    if (listener >= 0) close(listener);
    close(queued);
    unlink(a.sun_path);
    ASSERT_NE(-1, st.rc) << "the start still waits in the connect";
    EXPECT_EQ(2, st.rc);
    EXPECT_EQ(st.rc, st.id);
    EXPECT_GE(st.took, peer_limit());
    EXPECT_EQ(before - 2, sesstest::count_entries("/proc/self/fd")) << fd_list();
}

// A hub that answers every step late, each answer well within the limit
// but the whole start past it: the session starts and serves.
TEST(StartLimit, AHubThatAnswersEachStepSlowlyUnderTheLimitStarts) {
    // The answer to a step, half the limit late; its word at 60 is the
    // version chosen (negotiation) or 0.
    auto late = [](int code, const char* flags, int word60) {
        return "on " + std::to_string(code) + "\n  delay " +
               std::to_string(peer_limit().count() / 2) + "\n  rsp last" + flags +
               "\n  u32 -1\n  u32 " + std::to_string(word60) + "\nend\n";
    };
    Hub hub("handshake\n" + late(1, " negotiate", 0) + late(44, "", 19) + late(46, "", 0) + kModel);
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
    expect_every_host(h);
    EXPECT_EQ(0, mc_end_session_1(h));
    EXPECT_EQ((std::vector<uint32_t>{1, 44, 2, 0x1000037, 46, 0x09}), hub.codes());
}

// ---- the caller's answer limit
// --------------------------------------------------------------------------

// A session whose caller set an answer limit: a query the hub answers at
// once is served, an enumerate it never answers returns at the limit as a
// group whose session was interrupted (2610-611), and the session is then
// interrupted.  The blocking call waited for ever before.  An unknown handle
// is refused (2610-605).
TEST(AnswerLimit, AGroupTheHubNeverAnswersEndsAtTheCallersLimit) {
    Hub hub("handshake\non 0x09\n  rsp last\n  hold\nend\n" + std::string(kModel));
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
    EXPECT_EQ(5, mc_set_answer_limit_1(imc_sess_hndl(0x7FFE0001), 100));
    constexpr std::chrono::milliseconds kLimit{400};
    ASSERT_EQ(0, mc_set_answer_limit_1(h, qv_uint32_t(kLimit.count())));
    mc_query_rsp_t* q = nullptr;
    qv_uint32_t n = 0;
    ASSERT_EQ(0, mc_query_p_select_bp_1(h, &q, &n, "Zyb.Host", "Number > 2", nullptr, 0))
        << thread_error_text();
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, mc_free_response_1(q));

    struct Run {
        std::atomic<bool> done{false};
        int rc = -1, id = -1;
    } run;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        mc_enumerate_rsp_t* en = nullptr;
        qv_uint32_t count = 0;
        run.rc = mc_enumerate_resources_bp_1(h, &en, &count, "Zyb.Host", nullptr);
        run.id = thread_error_id();
        if (en != nullptr) mc_free_response_1(en);
        run.done = true;
    });
    const bool done = qvtest::eventually([&] { return run.done.load(); }, std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - t0;
    if (!done) hub.ctl.close(-1);  // the hang-up releases the waiting call
    waiter.join();
    ASSERT_TRUE(done) << "the enumerate still waits for its answer";
    EXPECT_EQ(11, run.rc);
    EXPECT_EQ(11, run.id);
    EXPECT_GE(took, kLimit);
    mc_sess_status_t status = MC_SESS_STATUS_NONE;
    EXPECT_EQ(0, mc_session_status_2(h, &status));
    EXPECT_EQ(MC_SESS_STATUS_INTRPT, status);
    EXPECT_EQ(0, mc_end_session_1(h));
}

// ---- signed TCP sessions
// ----------------------------------------------------------------------------

TEST(Sessions, ASignedTcpSessionToQvremote) {
    Hub hub(std::string("handshake\ntcp\n") + kModel);
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(remote_contact(), &h)) << thread_error_text();
    Names names{"Number"};
    mc_query_rsp_t* q = nullptr;
    ASSERT_EQ(0, mc_query_p_handle_bp_1(h, &q, handle_of(2), names, 1)) << thread_error_text();
    ASSERT_EQ(1u, q->mc_attr_count);
    EXPECT_EQ(5, q->mc_attrs[0].mc_at_value.val_int32);
    EXPECT_EQ(0, mc_free_response_1(q));
    // Protection asked for signing; from session information on every group
    // is signed (and the hub verified each, or it would have ended the session).
    auto g = hub.groups(6);
    ASSERT_EQ(6u, g.size());
    EXPECT_EQ(1u, rd32(parse(g[3].group()).cmd, 32));
    EXPECT_EQ(0u, g[3].sig_bytes);
    EXPECT_LT(8u, g[4].sig_bytes);
    EXPECT_LT(8u, g[5].sig_bytes);

    // One signed byte flipped: the session is unusable, every later call
    // reports the stored error.
    ASSERT_TRUE(hub.ctl.fault(g[5].session, "flip"));
    q = nullptr;
    const int rc = mc_query_p_handle_bp_1(h, &q, handle_of(2), names, 1);
    EXPECT_NE(0, rc);
    EXPECT_EQ(nullptr, q);
    mc_enumerate_rsp_t* en = nullptr;
    qv_uint32_t n = 0;
    EXPECT_EQ(rc, mc_enumerate_resources_bp_1(h, &en, &n, "Zyb.Host", nullptr));
    EXPECT_EQ(0, mc_end_session_1(h));
}

TEST(Sessions, ProtectionRefusedAndForcedUnauthenticatedContexts) {
    {
        Hub hub(std::string("handshake\ntcp\nfault protection0\n"));
        mc_sess_hndl_t h{};
        EXPECT_EQ(1, open_session(remote_contact(), &h));
    }
    Environment::script("unauth\n");
    {
        Hub hub("handshake\ntcp\n");
        mc_sess_hndl_t h{};
        EXPECT_EQ(41, open_session(remote_contact(), &h)) << thread_error_text();
        EXPECT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
        EXPECT_EQ(0, mc_end_session_1(h));
    }
    Environment::script("");
}

// ---- argument and state errors ------------------------------------------------------------------

TEST(Sessions, ArgumentAndStateErrorsSendNothing) {
    Hub hub("handshake\n");
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h));
    mc_sess_hndl_t ended{};
    ASSERT_EQ(0, open_session(local_contact(), &ended));
    const size_t before = hub.ctl.records().size();
    mc_sess_status_t status = MC_SESS_STATUS_INTRPT;
    int fd = -1;
    mc_cmdgrp_hndl_t keeper{};
    const mc_sess_hndl_t bogus = imc_sess_hndl(0x7FFE0001);
    struct Case {
        const char* what;
        std::function<int()> call;
        int rc;
    } cases[] = {
        {"two scopes", [&] { return open_session(local_contact(), &h, 0x2 | 0x4); }, 44},
        {"private with a remote scope",
         [&] { return open_session(local_contact(), &h, 0x8 | 0x2); }, 45},
        {"unknown handle status",
         [&] {
             const int r = mc_session_status_2(bogus, &status);
             EXPECT_EQ(MC_SESS_STATUS_NONE, status);
             return r;
         },
         5},
        {"unknown handle end", [&] { return mc_end_session_1(bogus); }, 5},
        // An unsent group keeps the ended session's object: 604 until it goes.
        {"a group", [&] { return mc_start_cmd_grp_1(ended, MC_CMD_GRP_OPTS_NONE, &keeper); }, 0},
        {"first end", [&] { return mc_end_session_1(ended); }, 0},
        {"status of an ended session", [&] { return mc_session_status_2(ended, &status); }, 4},
        {"second end", [&] { return mc_end_session_1(ended); }, 4},
        {"descriptor of an ended session", [&] { return mc_get_descriptor_1(ended, &fd); }, 4},
        {"the group goes", [&] { return mc_cancel_cmd_grp_1(keeper) * 0; }, 0},
        {"end once the object is gone", [&] { return mc_end_session_1(ended); }, 5},
        {"free descriptor -1", [&] { return mc_free_descriptor_1(h, -1); }, 7},
        {"free descriptor without pipe", [&] { return mc_free_descriptor_1(h, 0); }, 7},
        {"descriptor", [&] { return mc_get_descriptor_1(h, &fd); }, 0},
        {"second descriptor", [&] { return mc_get_descriptor_1(h, &fd); }, 17},
        {"free another descriptor", [&] { return mc_free_descriptor_1(h, fd + 1); }, 7},
        {"free the descriptor", [&] { return mc_free_descriptor_1(h, fd); }, 0},
        {"status", [&] { return mc_session_status_2(h, &status); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, c.call());
    }
    EXPECT_EQ(MC_SESS_STATUS_NONE, status);
    EXPECT_EQ(before, hub.ctl.records().size());
    // The option checks pass these (they then open sessions).
    for (uint32_t o : {0x8u, 0x8u | 0x1u}) {
        mc_sess_hndl_t x{};
        EXPECT_EQ(0, open_session(local_contact(), &x, o)) << o;
        EXPECT_EQ(0, mc_end_session_1(x));
    }
    // The older start keeps only the local scope.
    mc_sess_hndl_t old{};
    const qv_contact_t lc = local_contact();
    ASSERT_EQ(0, mc_start_session_1(&lc, 1, mc_session_opts_t(0x2), &old));
    auto g = hub.groups(5);
    EXPECT_EQ(0u, rd32(parse(g[0].group()).cmd, 88));
    EXPECT_EQ(0, mc_fini());
    EXPECT_EQ(5, mc_end_session_1(h));
    EXPECT_EQ(5, mc_end_session_1(old));
    EXPECT_EQ(0, mc_fini());
}

// ---- queries
// -------------------------------------------------------------------------------------------

TEST(Queries, SelectionsSplitOverResponsesAndGroupsHandlesAndClasses) {
    Hub hub(std::string("handshake\nsplit 1 2\n") + kModel);
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h));
    // Three chosen resources, one response each, in two response groups.
    mc_query_rsp_t* q = nullptr;
    qv_uint32_t n = 0;
    Names names{"Number", "Name"};
    ASSERT_EQ(0, mc_query_p_select_bp_1(h, &q, &n, "Zyb.Host", "Number >= 5", names, 2));
    ASSERT_EQ(3u, n);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(i + 2, q[i].mc_rsrc_hndl.id.id4);
        ASSERT_EQ(2u, q[i].mc_attr_count);
        EXPECT_STREQ("Number", q[i].mc_attrs[0].mc_at_name);
        EXPECT_STREQ("Name", q[i].mc_attrs[1].mc_at_name);
    }
    EXPECT_EQ(9, q[2].mc_attrs[0].mc_at_value.val_int32);
    EXPECT_EQ(0, mc_free_response_1(q));
    // Enumerate: one handle per response.
    mc_enumerate_rsp_t* en = nullptr;
    ASSERT_EQ(0, mc_enumerate_resources_bp_1(h, &en, &n, "Zyb.Host", nullptr));
    ASSERT_EQ(4u, n);
    EXPECT_EQ(1u, en[3].mc_rsrc_handle_count);
    EXPECT_EQ(4u, en[3].mc_rsrc_handles[0].id.id4);
    EXPECT_EQ(0, mc_free_response_1(en));
    // Dynamic by handle; an unknown handle is the response's error, not the call's.
    ASSERT_EQ(0, mc_query_d_handle_bp_1(h, &q, handle_of(3), nullptr, 0));
    ASSERT_EQ(1u, q->mc_attr_count);
    EXPECT_DOUBLE_EQ(2.25, q->mc_attrs[0].mc_at_value.val_float64);
    EXPECT_EQ(0, mc_free_response_1(q));
    ASSERT_EQ(0, mc_query_d_handle_bp_1(h, &q, handle_of(99), nullptr, 0));
    EXPECT_EQ(0x10003u, q->mc_error.mc_errnum);
    EXPECT_STREQ("no such resource", q->mc_error.mc_error_msg);
    EXPECT_EQ(0, mc_free_response_1(q));
    // Class queries of both kinds.
    mc_class_query_rsp_t* cq = nullptr;
    ASSERT_EQ(0, mc_class_query_p_bp_1(h, &cq, "Zyb.Host", nullptr, 0));
    EXPECT_STREQ("Zyb.Host", cq->mc_class_name);
    ASSERT_EQ(1u, cq->mc_attr_count);
    EXPECT_STREQ("1.0", cq->mc_attrs[0].mc_at_value.ptr_char);
    EXPECT_EQ(0, mc_free_response_1(cq));
    Names count{"Count"};
    ASSERT_EQ(0, mc_class_query_d_bp_1(h, &cq, "Zyb.Host", count, 1));
    ASSERT_EQ(1u, cq->mc_attr_count);
    EXPECT_EQ(3u, cq->mc_attrs[0].mc_at_value.val_uint32);
    EXPECT_EQ(0, mc_free_response_1(cq));
    EXPECT_EQ(0, mc_end_session_1(h));
}

// A session's blocking commands share one group in turn: nothing of an
// answer (its error, its values, its count) reaches the next command's.
TEST(Queries, BlockingQueriesInTurnOnOneSessionEachGetTheirOwnAnswer) {
    Hub hub(std::string("handshake\n") + kModel);
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h));
    struct Case {
        uint32_t id;
        uint32_t error;
        double value;
    };
    const Case cases[] = {{3, 0, 2.25}, {99, 0x10003u, 0}, {3, 0, 2.25}, {98, 0x10003u, 0}};
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "round " << round << " handle " << c.id);
            mc_query_rsp_t* q = nullptr;
            ASSERT_EQ(0, mc_query_d_handle_bp_1(h, &q, handle_of(c.id), nullptr, 0))
                << thread_error_text();
            ASSERT_NE(nullptr, q);
            EXPECT_EQ(c.error, q->mc_error.mc_errnum);
            if (c.error == 0) {
                ASSERT_EQ(1u, q->mc_attr_count);
                EXPECT_DOUBLE_EQ(c.value, q->mc_attrs[0].mc_at_value.val_float64);
            } else {
                EXPECT_EQ(0u, q->mc_attr_count);
            }
            EXPECT_EQ(0, mc_free_response_1(q));
            EXPECT_NE(0, mc_free_response_1(q));
        }
        // A selection of several answers between them.
        mc_query_rsp_t* q = nullptr;
        qv_uint32_t n = 0;
        Names names{"Number"};
        ASSERT_EQ(0, mc_query_p_select_bp_1(h, &q, &n, "Zyb.Host", "Number >= 5", names, 1));
        EXPECT_EQ(3u, n);
        EXPECT_EQ(0, mc_free_response_1(q));
    }
    EXPECT_EQ(0, mc_end_session_1(h));
}

TEST(Queries, ValuesOfEveryDataTypeComeBackInClientForm) {
    Hub hub(R"(handshake
class Zyb.Types 9
  persistent I32 2 int32
  persistent U32 3 uint32
  persistent I64 4 int64
  persistent U64 5 uint64
  persistent F32 6 float32
  persistent F64 7 float64
  persistent Str 8 string
  persistent Bin 9 binary
  persistent Hnd 10 handle
  persistent Sd 11 sd
  persistent Sbs 12 sbs
  persistent AI32 13 int32[]
  persistent AU32 14 uint32[]
  persistent AI64 15 int64[]
  persistent AU64 16 uint64[]
  persistent AF32 17 float32[]
  persistent AF64 18 float64[]
  persistent AStr 19 string[]
  persistent ABin 20 binary[]
  persistent AHnd 21 handle[]
  persistent ASd 22 sd[]
  resource 1/0/0/0/0/1
  set I32 int32:-5
  set U32 uint32:4000000000
  set I64 int64:-9000000000
  set U64 uint64:18000000000000000000
  set F32 float32:1.5
  set F64 float64:-2.75
  set Str string:"a b"
  set Bin binary:0102ff
  set Hnd handle:3/4/5/6/7/8
  set Sd sd(int32:1, string:x)
  set Sbs sbs:0400000107000000
  set AI32 int32[1, -2]
  set AU32 uint32[7]
  set AI64 int64[-1]
  set AU64 uint64[2, 3]
  set AF32 float32[0.5]
  set AF64 float64[0.25, 4]
  set AStr string["p", "q r"]
  set ABin binary[aa, bbcc]
  set AHnd handle[1/0/0/0/0/9]
  set ASd sd[(int32:2), (string:y)]
end
)");
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h));
    mc_query_rsp_t* q = nullptr;
    ASSERT_EQ(0, mc_query_p_handle_bp_1(h, &q, handle_of(1), nullptr, 0)) << thread_error_text();
    ASSERT_EQ(0u, q->mc_error.mc_errnum);
    ASSERT_EQ(21u, q->mc_attr_count);
    const mc_attribute_t* a = q->mc_attrs;
    for (uint32_t i = 0; i < 21; ++i) EXPECT_EQ(a[i].mc_at_id, uint32_t(a[i].mc_at_dtype)) << i;
    EXPECT_EQ(-5, a[0].mc_at_value.val_int32);
    EXPECT_EQ(4000000000u, a[1].mc_at_value.val_uint32);
    EXPECT_EQ(-9000000000LL, a[2].mc_at_value.val_int64);
    EXPECT_EQ(18000000000000000000ULL, a[3].mc_at_value.val_uint64);
    EXPECT_FLOAT_EQ(1.5f, a[4].mc_at_value.val_float32);
    EXPECT_DOUBLE_EQ(-2.75, a[5].mc_at_value.val_float64);
    EXPECT_STREQ("a b", a[6].mc_at_value.ptr_char);
    ASSERT_EQ(3u, a[7].mc_at_value.ptr_binary->length);
    EXPECT_EQ(0xFF, a[7].mc_at_value.ptr_binary->data[2]);
    EXPECT_EQ(8u, a[8].mc_at_value.ptr_rsrc_handle->id.id4);
    EXPECT_EQ(4, a[8].mc_at_value.ptr_rsrc_handle->header_halves[1]);
    ASSERT_EQ(2u, a[9].mc_at_value.ptr_sd->element_count);
    EXPECT_STREQ("x", a[9].mc_at_value.ptr_sd->elements[1].value.ptr_char);
    // One int32 field (length 4, type 0, serial number 1) of value 7.
    ASSERT_EQ(8, a[10].mc_at_value.ptr_sbs->length);
    EXPECT_EQ(4, a[10].mc_at_value.ptr_sbs->field1.field_length);
    EXPECT_EQ(1, a[10].mc_at_value.ptr_sbs->field1.field_sn);
    EXPECT_EQ(7, a[10].mc_at_value.ptr_sbs->field1.field_data[0]);
    const qv_value_t* e[10];
    for (int i = 0; i < 10; ++i) e[i] = a[11 + i].mc_at_value.ptr_array->elements;
    EXPECT_EQ(-2, e[0][1].val_int32);
    EXPECT_EQ(7u, e[1][0].val_uint32);
    EXPECT_EQ(-1, e[2][0].val_int64);
    EXPECT_EQ(3u, e[3][1].val_uint64);
    EXPECT_FLOAT_EQ(0.5f, e[4][0].val_float32);
    EXPECT_DOUBLE_EQ(4.0, e[5][1].val_float64);
    EXPECT_STREQ("q r", e[6][1].ptr_char);
    EXPECT_EQ(2u, e[7][1].ptr_binary->length);
    EXPECT_EQ(9u, e[8][0].ptr_rsrc_handle->id.id4);
    EXPECT_STREQ("y", e[9][1].ptr_sd->elements[0].value.ptr_char);
    EXPECT_EQ(0, mc_free_response_1(q));
    EXPECT_EQ(0, mc_end_session_1(h));
}

// The error arguments of an answer, from a hub of either byte order: an
// int, a long (32 bits on the wire, sign-extended here), a long long, a
// double and a text.
TEST(Queries, ErrorArgumentsOfEachTypeInBothByteOrders) {
    for (const char* order : {"little", "big"}) {
        SCOPED_TRACE(order);
        Hub hub(std::string("order ") + order +
                "\nhandshake\n"
                "on 0x8000000C\n"
                "  rsp last\n"
                "  err 0x40001 msg=\"%1$d %2$ld %3$ld %4$lld %5$.1f %6$s\"\n"
                "  arg int -5\n"
                "  arg long 8\n"
                "  arg long -3\n"
                "  arg longlong -4294967296\n"
                "  arg double 1.5\n"
                "  arg str xyz\n"
                "  handle 1/0/0/0/0/7\n"
                "  u32 0\n  u32 0\n  u32 0\n"
                "end\n" +
                kModel);
        mc_sess_hndl_t h{};
        ASSERT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
        mc_query_rsp_t* q = nullptr;
        ASSERT_EQ(0, mc_query_p_handle_bp_1(h, &q, handle_of(7), nullptr, 0))
            << thread_error_text();
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(0x40001u, q->mc_error.mc_errnum);
        ASSERT_EQ(6u, q->mc_error.mc_arg_count);
        const cu_error_arg_t* a = q->mc_error.mc_args;
        EXPECT_EQ(CU_ERROR_ARG_INT, a[0].cu_arg_type);
        EXPECT_EQ(-5, a[0].cu_arg_value.cu_arg_int);
        EXPECT_EQ(CU_ERROR_ARG_LONG, a[1].cu_arg_type);
        EXPECT_EQ(8L, a[1].cu_arg_value.cu_arg_long);
        EXPECT_EQ(-3L, a[2].cu_arg_value.cu_arg_long);
        EXPECT_EQ(-4294967296LL, a[3].cu_arg_value.cu_arg_long_long);
        EXPECT_DOUBLE_EQ(1.5, a[4].cu_arg_value.cu_arg_double);
        EXPECT_STREQ("xyz", a[5].cu_arg_value.cu_arg_char_str);
        EXPECT_STREQ("-5 8 -3 -4294967296 1.5 xyz", q->mc_error.mc_error_msg);
        EXPECT_EQ(0, mc_free_response_1(q));
        EXPECT_EQ(0, mc_end_session_1(h));
    }
}

TEST(Queries, TheCreateRoutineRetriesAtTheMaximumMultiplierAndShrinks) {
    // Twenty Latin-1 bytes become forty in UTF-8: more than the nominal
    // multiplier (1) sized for.
    const std::string wide(20, '\xE9');
    const char* names[] = {wide.c_str()};
    struct Case {
        const char* multipliers;
        int rc;
        uint32_t length;
    } cases[] = {{"1,4", 0, 112}, {"2,2", 0, 112}, {"1,1", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.multipliers);
        setenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS", c.multipliers, 1);
        cu_iconv_t* conv = nullptr;
        ASSERT_EQ(0, cu_iconv_open_1("ISO-8859-1", 0, &conv));
        unsetenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS");
        uint8_t* cmd = nullptr;
        EXPECT_EQ(c.rc, imc_query_select_create_pcmd(conv, 0, "C", nullptr, names, 1, &cmd));
        if (c.rc == 0) {
            ASSERT_NE(nullptr, cmd);
            // The fixed part, the name (41 bytes), the class (2): 107, padded.
            uint32_t len;
            std::memcpy(&len, cmd, 4);
            EXPECT_EQ(c.length, len);
            EXPECT_EQ(0u, len % 8);
        } else {
            EXPECT_EQ(nullptr, cmd);
        }
        std::free(cmd);
        cu_iconv_close_1(conv);
    }
    // Limits and kinds.
    uint8_t* cmd = nullptr;
    EXPECT_EQ(24, imc_query_select_create_pcmd(nullptr, 0, "C", nullptr, names, 0x3FFFFFF1, &cmd));
    EXPECT_EQ(1, imc_class_query_create_pcmd(nullptr, 2, "C", nullptr, 0, &cmd));
    EXPECT_EQ(nullptr, cmd);
}

// ---- asynchronous use
// -----------------------------------------------------------------------------

struct Done {
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
};

void on_complete(mc_sess_hndl_t, int result, void* arg) {
    auto* d = static_cast<Done*>(arg);
    d->result = result;
    ++d->calls;
}

TEST(Async, AnOrderedGroupOfTwoSelectQueriesWithACompletionCallback) {
    Hub hub(std::string("handshake\n") + kModel);
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h));
    mc_cmdgrp_hndl_t g{};
    ASSERT_EQ(0, mc_start_cmd_grp_1(h, MC_CMD_GRP_OPTS_ORDERED, &g));
    mc_query_rsp_t *q1 = nullptr, *q2 = nullptr;
    qv_uint32_t n1 = 0, n2 = 0;
    Names a{"Name"};
    Names b{"Number"};
    ASSERT_EQ(0, mc_query_p_select_ap_1(g, &q1, &n1, "Zyb.Host", "Number > 6", a, 1));
    ASSERT_EQ(0, mc_query_p_select_ap_1(g, &q2, &n2, "Zyb.Host", "Number > 6", b, 1));
    // A dynamic query has no targets: refused in an ordered group.
    mc_query_rsp_t* q3 = nullptr;
    qv_uint32_t n3 = 0;
    EXPECT_EQ(26, mc_query_d_select_ap_1(g, &q3, &n3, "Zyb.Host", "Number > 6", a, 1));
    Done done;
    ASSERT_EQ(0, mc_send_cmd_grp_1(g, on_complete, &done));
    // Pointer responses of a group are stored when it completes; dispatching
    // runs the completion callback.
    ASSERT_TRUE(qvtest::eventually([&] {
        if (done.calls == 0) mc_dispatch_1(h, MC_DISPATCH_OPTS_WAIT);
        return done.calls == 1;
    }));
    EXPECT_EQ(0, done.result);
    ASSERT_EQ(2u, n1);
    ASSERT_EQ(2u, n2);
    EXPECT_STREQ("c c", q1[0].mc_attrs[0].mc_at_value.ptr_char);
    EXPECT_EQ(9, q2[1].mc_attrs[0].mc_at_value.val_int32);
    EXPECT_EQ(0, mc_free_response_1(q1));
    EXPECT_EQ(0, mc_free_response_1(q2));
    // The second command went without its targets (the daemon applies the first's).
    auto rec = hub.groups(6);
    const Sent sent = parse(rec.back().group());
    ASSERT_EQ(2u, sent.count);
    EXPECT_NE(~0u, rd32(sent.cmds[0], 32));
    EXPECT_NE(~0u, rd32(sent.cmds[0], 36));
    EXPECT_EQ(~0u, rd32(sent.cmds[1], 32));
    EXPECT_EQ(~0u, rd32(sent.cmds[1], 36));
    EXPECT_EQ(0, mc_end_session_1(h));
}

// ---- cancellation
// ----------------------------------------------------------------------------------

// The descriptors and threads the process holds when made; nothing_left()
// waits until it holds no more and checks that no session handle slot is
// still in use.
struct Held {
    const int fds = sesstest::count_entries("/proc/self/fd");
    const std::set<long> threads = sesstest::thread_ids();
    const std::string before = fd_list();
    void expect_nothing_left() const {
        EXPECT_TRUE(qvtest::eventually([&] { return sesstest::threads_since(threads) == 0; }));
        EXPECT_TRUE(qvtest::eventually([&] {
            return sesstest::count_entries("/proc/self/fd") == fds;
        })) << before
            << "\n"
            << fd_list();
        uint32_t first = 0;
        EXPECT_FALSE(imc_next_sess_hndl(&first, true)) << "a session handle is left";
    }
};

TEST(Cancellation, InsideStartSessionNothingIsLeft) {
    // The hub holds back the answer the thread waits for.
    Hub hub(std::string("handshake\non 2\n  rsp last\n  hold\nend\n") + kModel);
    hub.codes();  // the control connection is open before counting
    const Held held;
    pthread_t t;
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void*) -> void* {
                         mc_sess_hndl_t h{};
                         qv_contact_t c = local_contact();
                         mc_start_session_2(&c, 1, MC_SESSION_OPTS_NONE, &h);
                         return nullptr;
                     },
                     nullptr));
    ASSERT_TRUE(qvtest::eventually([&] { return hub.codes().size() >= 3; }));
    ASSERT_EQ(0, pthread_cancel(t));
    void* res = nullptr;
    ASSERT_EQ(0, pthread_join(t, &res));
    EXPECT_EQ(PTHREAD_CANCELED, res);
    held.expect_nothing_left();
}

TEST(Cancellation, InsideASendWaitNothingIsLeft) {
    Hub hub(std::string("handshake\non 0x09\n  rsp last\n  hold\nend\n") + kModel);
    hub.codes();  // the control connection is open before counting
    const Held held;
    static mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h));
    pthread_t t;
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void*) -> void* {
                         mc_cmdgrp_hndl_t g{};
                         static mc_enumerate_rsp_t* en = nullptr;
                         static qv_uint32_t n = 0;
                         if (mc_start_cmd_grp_1(h, MC_CMD_GRP_OPTS_NONE, &g) == 0 &&
                             mc_enumerate_resources_ap_1(g, &en, &n, "Zyb.Host", nullptr) == 0)
                             mc_send_cmd_grp_wait_1(g);
                         return nullptr;
                     },
                     nullptr));
    ASSERT_TRUE(qvtest::eventually([&] { return hub.codes().size() >= 6; }));
    ASSERT_EQ(0, pthread_cancel(t));
    void* res = nullptr;
    ASSERT_EQ(0, pthread_join(t, &res));
    EXPECT_EQ(PTHREAD_CANCELED, res);
    EXPECT_EQ(0, mc_end_session_1(h));
    held.expect_nothing_left();
}

// The first session lets the library start what it keeps for good, before
// what the process holds is counted.
void first_session() {
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
    ASSERT_EQ(0, mc_end_session_1(h));
}

// A long-running client opens and ends sessions for as long as it runs:
// 300 of them one after the other each open, answer a query and end (by
// the client, or lost when the hub closes it under a dispatching thread),
// and leave no thread, descriptor or handle slot behind.
TEST(Lifetime, ThreeHundredSessionsOneAfterTheOtherLeaveNothing) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "closed by the hub" : "ended by the client");
        Hub hub(std::string("handshake\n") + kModel);
        hub.codes();  // the control connection is open before counting
        ASSERT_NO_FATAL_FAILURE(first_session());
        const Held held;
        mc_sess_hndl_t h{};
        for (int i = 0; i < 300; ++i) {
            SCOPED_TRACE("session " + std::to_string(i + 2));
            h = {};
            ASSERT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
            // Callers keep a null handle for "no session".
            ASSERT_NE(nullptr, h);
            mc_sess_status_t status = MC_SESS_STATUS_INTRPT;
            EXPECT_EQ(0, mc_session_status_2(h, &status)) << thread_error_text();
            EXPECT_EQ(MC_SESS_STATUS_NONE, status);
            ASSERT_NO_FATAL_FAILURE(expect_every_host(h));
            if (lost) {
                std::thread dispatcher([h] { mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN); });
                int id = -1;
                for (const auto& x : hub.ctl.sessions())
                    if (x.open) id = x.id;
                EXPECT_TRUE(hub.ctl.close(id)) << hub.ctl.error();
                dispatcher.join();
                EXPECT_EQ(0, mc_session_status_2(h, &status)) << thread_error_text();
                EXPECT_EQ(MC_SESS_STATUS_INTRPT, status);
            }
            ASSERT_EQ(0, mc_end_session_1(h)) << thread_error_text();
        }
        held.expect_nothing_left();
    }
}

// The session may be ended while other threads wait in calls on it: each
// waiting call returns (its answer, or the session's end as its error), and
// nothing is left.  Three threads ask one query after another while a
// fourth dispatches, and the session is ended at a varying moment: the end
// often comes right after the dispatching thread has handled a waiting
// call's last answer, before that call has woken to it.
TEST(Lifetime, EndingASessionUnderAWaitingCallReturnsItsErrorAndLeavesNothing) {
    Hub hub(std::string("handshake\n") + kModel);
    hub.codes();  // the control connection is open before counting
    ASSERT_NO_FATAL_FAILURE(first_session());
    const Held held;
    mc_sess_hndl_t h{};
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE("session " + std::to_string(i + 2));
        h = {};
        ASSERT_EQ(0, open_session(local_contact(), &h)) << thread_error_text();
        constexpr int kAskers = 3;
        std::atomic<int> answered{0}, failed{0};
        std::vector<std::thread> askers;
        for (int a = 0; a < kAskers; ++a)
            askers.emplace_back([&] {
                for (;;) {
                    mc_enumerate_rsp_t* en = nullptr;
                    qv_uint32_t n = 0;
                    const int rc = mc_enumerate_resources_bp_1(h, &en, &n, "Zyb.Host", nullptr);
                    if (en != nullptr) mc_free_response_1(en);
                    if (rc != 0) {
                        ++failed;
                        return;
                    }
                    ++answered;
                }
            });
        // A dispatching thread takes answers off the session's queue too.
        std::thread dispatcher([h] {
            while (mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN) == 0) {
            }
        });
        ASSERT_TRUE(qvtest::eventually([&] { return answered.load() >= kAskers; }));
        // A few microseconds more each time (no system call: on a busy
        // machine a yield can take a whole time slice).
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds((i % 20) * 5);
        while (std::chrono::steady_clock::now() < until) {
        }
        EXPECT_EQ(0, mc_end_session_1(h)) << thread_error_text();
        for (std::thread& t : askers) t.join();
        dispatcher.join();
        EXPECT_EQ(kAskers, failed.load()) << "a call on an ended session fails";
    }
    held.expect_nothing_left();
}

}  // namespace
