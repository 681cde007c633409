// Sessions of this library against the fake hub (fakehubd, raw mode) in the
// sandbox: the hub records every command group byte for byte, answers from
// its scenario, speaks either byte order and spoils messages on request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakehub/control.h"
#include "imc_int.h"
#include "qvtest/testsupport.h"
#include "session_support.h"

namespace {

using namespace sesstest;

// A namespace-scope object, so its constructor runs before main starts the first test.
const Environment env;

/* Query answers with a resource handle and no attributes, so that either
 * byte order converts them. */
const char* const kQueryAnswer = R"(
  handle 1/0/0/0/0/7
  u32 0
  u32 0
  u32 0
)";

/* An event notification for registration 0 of registration group 0, with
 * a resource handle and no attributes. */
const char* const kEventBlock = R"(
block ev
  event reg=0
  u32 0
  handle 1/0/0/0/0/9
  u32 0
  u32 0
  u64 0
  u32 0
  u32 0
end
)";

// Owns one fakehubd process for as long as the object lives. The tests declare it before their
// Client, so the reverse order of destruction ends the session first and stops the hub afterwards.
struct Hub {
    pid_t pid = -1;
    fakehub::Control ctl;
    explicit Hub(const std::string& scenario, std::vector<std::string> args = {}) {
        // The scenario must be on disk before the hub starts, because the hub is given its path on
        // the command line. The name is fixed, so the next Hub overwrites the file.
        Environment::write("/var/qv/hub.scn", scenario);
        // The scenario option goes in front of the caller's options: {"-t"} becomes -s
        // /var/qv/hub.scn -t.
        args.insert(args.begin(), {"-s", "/var/qv/hub.scn"});
        pid = fakehub::start_hub(qvtest::bin("fakehubd"), args);
        EXPECT_GT(pid, 0);
    }
    ~Hub() { EXPECT_TRUE(fakehub::stop_hub(pid)); }
    // The hub records in its own process, so a group just sent may not be in its records yet;
    // hence the polling. On a timeout the failure is noted and the incomplete list is still
    // returned, so callers must assert its size before they index it.
    std::vector<fakehub::RecordedGroup> of_session(int session, size_t n) {
        std::vector<fakehub::RecordedGroup> mine;
        EXPECT_TRUE(qvtest::eventually([&] {
            // ctl.records() is walked from the start on each poll; without the clear, groups found
            // by an earlier poll would be counted twice.
            mine.clear();
            for (auto& r : ctl.records())
                if (r.session == session) mine.push_back(r);
            return mine.size() >= n;
        }));
        return mine;
    }
};

// The session's reader thread changes this count, so it is read through Client::locked.
uint32_t queued(Client& c) {
    return c.locked([](imc_sess_t* s) { return s->ses_recv_queue_cnt; });
}

TEST(HubTransport, RawModeLocalSocketAndTcpRecordedByteExact) {
    Hub hub(std::string("on *\n  rsp last\n") + kQueryAnswer + "end\n", {"-t"});
    // The number serves twice: it is the hub's number for the connection, counted from 1 in order
    // of arrival, and it chooses the transport.
    for (int session : {1, 2}) {
        const bool tcp = session == 2;
        SCOPED_TRACE(tcp ? "TCP to qvremote, port of service viz" : "local socket");
        Client client;
        qv_contact_t c = ip_contact("qvremote", 0);
        ASSERT_EQ(client.open(tcp ? &c : nullptr, tcp ? 1 : 0), 0);
        if (tcp) {
            EXPECT_STREQ(client.s->ses_contact->address, "127.0.0.2");
            EXPECT_EQ(client.s->ses_contact->port, 4657);
        }
        // golden_group takes the sequence number, which starts at 1, and then the group's index,
        // which starts at 0. The last of these three is therefore expected with 3 and 2.
        const std::vector<std::vector<uint32_t>> groups = {
            {0x8000000C}, {0x8000000C, 0x0000000D}, {0x0000000D}};
        for (const auto& g : groups) client.send(g);
        auto got = hub.of_session(session, 3);
        ASSERT_EQ(got.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(got[i].group(), golden_group(i + 1, i, groups[i])) << "group " << i;
        // The first three groups are on record by now, so they have their numbers already. The
        // next one takes 0xFFFFFFFF and the one after it 1, while the index simply goes on with 3
        // and 4.
        client.locked([](imc_sess_t* s) { return s->ses_send_seq = 0xFFFFFFFFu; });
        client.send({0x0000000D});
        client.send({0x0000000D});
        got = hub.of_session(session, 5);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[3].group(), golden_group(0xFFFFFFFFu, 3, {0x0000000D}));
        EXPECT_EQ(got[4].group(), golden_group(1, 4, {0x0000000D}));
        // Every command answered; the answers' sequence numbers checked.
        ASSERT_TRUE(qvtest::eventually([&] { return queued(client) == 6; }));
        // The six answers are 1 + 2 + 1 for the first three groups and 1 + 1 for those around the
        // wrap. A refused answer would have left IMC_SES_FAILED here, as the bad_seq fault does
        // below.
        client.locked([](imc_sess_t* s) {
            EXPECT_EQ(s->ses_flags, 0u);
            return 0;
        });
        client.end();
    }
}

// The two answers to 0x8000000C are held back until 0x0000000D arrives, whose entry sends
// everything interleaved: first answer of the one, answer of the other, second answer of the one.
// That gives the command ids 0, 0x10000, 0 which the test expects.
std::string routing_scenario() {
    return std::string("on 0x8000000C\n  rsp\n") + kQueryAnswer + "  rsp last\n" + kQueryAnswer +
           "  hold\nend\n"
           "on 0x0000000D\n  rsp last\n" +
           kQueryAnswer + "  send interleave\nend\n" + kEventBlock;
}

TEST(HubRouting, InterleavedGroupsAndEventsInBothByteOrders) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian hub" : "little-endian hub");
        Hub hub(routing_scenario(),
                big ? std::vector<std::string>{"-B"} : std::vector<std::string>{});
        Client client;
        ASSERT_EQ(client.open(nullptr, 0), 0);
        const int pipe_fd = client.locked([](imc_sess_t* s) {
            EXPECT_EQ(imc_ses_pipe_create(s), 0);
            return s->ses_pipe_fd[0];
        });
        // The registration has to exist before the event is pushed, since an event for an unknown
        // one is dropped.
        imc_reg_t* reg = client.registration();
        // The order of sending fixes the ids: this group becomes 0 and the next one 1, so the
        // command of b has the id 0x00010000.
        imc_cmdgrp_t* a = client.send({0x8000000C});
        imc_cmdgrp_t* b = client.send({0x0000000D}, true);
        // Waiting here keeps the event from being pushed before b has its answer; the event is
        // expected last in the queue.
        EXPECT_EQ(Client::wait_group(b), 0);
        ASSERT_TRUE(hub.ctl.push(1, "ev")) << hub.ctl.error();
        ASSERT_TRUE(qvtest::eventually([&] { return queued(client) == 4; }));
        client.locked([&](imc_sess_t* s) {
            EXPECT_EQ(s->ses_flags, 0u);
            const std::vector<uint32_t> order = check_routed(s, a, b, reg);
            // The queue is a ring that runs through its own head, so the walk ends on coming back
            // to &s->ses_recv_queue, and an empty queue gives no pass at all.
            for (imc_link_t* l = s->ses_recv_queue.next; l != &s->ses_recv_queue; l = l->next) {
                // The event block has one u32 ahead of its handle, which moves the handle's last
                // word from 72 to 76. Had the big-endian hub's bytes 00 00 00 09 been left
                // unconverted, get_le32 would give 0x09000000 and not 9.
                auto* r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
                // The handle's last word, in this machine's order.
                if (r->prl_flags & IMC_PRL_EVENT)
                    EXPECT_EQ(qv::get_le32(r->prl_msg + 76), 9u);
                else
                    EXPECT_EQ(qv::get_le32(r->prl_msg + 72), 7u);
            }
            EXPECT_EQ(order, (std::vector<uint32_t>{0, 0x10000, 0, 0}));
            return 0;
        });
        EXPECT_TRUE(readable(pipe_fd));
        client.end();
    }
}

TEST(HubFaults, EachInjectedFaultGivesItsOutcome) {
    struct Fault {
        const char* name;
        int waiter;      // what the waiting thread gets
        uint32_t flags;  // the session's state afterwards
    };
    const Fault faults[] = {
        {"bad_magic", IMC_ESEVERE, IMC_SES_FAILED},
        {"version20", IMC_ESEVERE, IMC_SES_FAILED},
        {"hdr_length", IMC_ESEVERE, IMC_SES_FAILED},
        {"unit_count", IMC_ESEVERE, IMC_SES_FAILED},
        {"short_unit", IMC_ESEVERE, IMC_SES_FAILED},
        {"rh_length", IMC_ESEVERE, IMC_SES_FAILED},
        {"sig_marker", IMC_ESEVERE, IMC_SES_FAILED},
        {"sig_4097", IMC_ESEVERE, IMC_SES_FAILED},
        {"unknown_cmd", IMC_ESEVERE, IMC_SES_FAILED},
        {"bad_seq", IMC_ESEVERE, IMC_SES_FAILED},
        {"len_4g", IMC_ESEVERE, IMC_SES_FAILED},
        {"close_mid", IMC_ESESS_INTR_SENT, IMC_SES_INTERRUPTED},
        {"trickle", 0, 0},
        // A response's registration id is not read; a flipped byte in an
        // unsigned response's reserved words is not either.
        {"unknown_reg", 0, 0},
        {"flip", 0, 0},
    };
    Hub hub(std::string("on *\n  rsp last\n") + kQueryAnswer + "end\n" + kEventBlock);
    // Mirrors the hub's own count of connections, so it must go up once for each client opened, or
    // the fault would be aimed at another session.
    int session = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        Client client;
        ASSERT_EQ(client.open(nullptr, 0), 0);
        ++session;
        // A connect can succeed before the hub has accepted the connection, so the test waits
        // until the hub knows the session it is to spoil.
        ASSERT_TRUE(hub.ctl.wait_sessions(size_t(session)));
        ASSERT_TRUE(hub.ctl.fault(session, f.name)) << hub.ctl.error();
        imc_cmdgrp_t* g = client.send({0x8000000C}, true);
        EXPECT_EQ(Client::wait_group(g), f.waiter);
        // After a harmless fault the reader goes on reading, so waiting for IMC_THR_DONE would
        // just run into the timeout.
        if (f.flags != 0) {
            EXPECT_TRUE(qvtest::eventually([&] {
                return client.locked(
                    [](imc_sess_t* s) { return s->ses_reader_state == IMC_THR_DONE; });
            }));
        }
        client.locked([&](imc_sess_t* s) {
            EXPECT_EQ(s->ses_flags, f.flags);
            return 0;
        });
        client.end();
    }
    // An event notification for a registration the session never made is
    // dropped; the next one, for the registration it has, is queued.
    Client client;
    ASSERT_EQ(client.open(nullptr, 0), 0);
    ++session;
    ASSERT_TRUE(hub.ctl.wait_sessions(size_t(session)));
    client.registration();
    ASSERT_TRUE(hub.ctl.fault(session, "unknown_reg"));
    ASSERT_TRUE(hub.ctl.push(session, "ev")) << hub.ctl.error();
    ASSERT_TRUE(hub.ctl.push(session, "ev")) << hub.ctl.error();
    EXPECT_TRUE(qvtest::eventually(
        [&] { return client.locked([](imc_sess_t* s) { return s->ses_recv_queue_cnt; }) == 1; }));
    client.locked([](imc_sess_t* s) {
        EXPECT_EQ(s->ses_flags, 0u);
        EXPECT_EQ(s->ses_events_active_cnt, 1u);
        return 0;
    });
}

TEST(HubEnding, ClosedSessionWakesTheWaiterWithInterrupted) {
    Hub hub("on 0x8000000C\n  rsp last\n  hold\nend\n");  // never answered
    Client client;
    ASSERT_EQ(client.open(nullptr, 0), 0);
    imc_cmdgrp_t* g = client.send({0x8000000C}, true);
    // The close must come after the hub has the group; the expected result is the one for a
    // command group already sent.
    ASSERT_TRUE(hub.ctl.wait_records(1));
    // No expected result is -1, so a waiter that stored nothing is noticed. The value is read
    // after join, which puts the thread's write before the check.
    int got = -1;
    std::thread waiter([&] { got = Client::wait_group(g); });
    ASSERT_TRUE(hub.ctl.close(1));
    waiter.join();
    EXPECT_EQ(got, IMC_ESESS_INTR_SENT);
    client.end();
}

}  // namespace
