// The transfer layer and the input task against the hardware-server
// simulator over TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "hwsim/packet.h"
#include "vnm/msgs.h"
#include "vnm_comm.h"
#include "xfer_fixture.h"

using namespace std::chrono_literals;

namespace {

// Request lifetimes of 120 s become 1.2 s.
const bool scaled = [] {
    // Set while statics are initialised, before main runs a test. The final 1 overwrites a value
    // already in the environment, so an outer setting cannot change the timings the tests below
    // expect.
    setenv("QV_TIME_SCALE", "0.01", 1);
    return true;
}();

bool has_line(const LogTail& log, const std::string& text) {
    return log.text().find(text) != std::string::npos;
}

// The fields not assigned here, such as async, keep the struct's own defaults; a test that needs
// them sets them on the returned copy.
hwsim::Fault fault(hwsim::FaultKind k, int arg = 0, int type = -1) {
    hwsim::Fault f;
    f.kind = k;
    f.arg = arg;
    f.msgtype = type;
    return f;
}

}  // namespace

class Transfer : public XferFixture {};

// Three requests go to frame 1, two of them to cage 255, and one to frame 2. The simulator's log
// then shows from its time stamps which requests overlapped and which one overtook.
TEST_F(Transfer, SerialSendsReplyToRequesterAndFreeTargetOvertakes) {
    ASSERT_TRUE(scaled);
    // A slow reply keeps each target busy long enough for a wrongly overlapping send to show in
    // the log.
    sim->set_reply_delay_ms(150);
    run_layer();
    PktLib init(INIT_MSGQ);
    ASSERT_EQ(init.GetAvailableFRUs(loc(FRAME1, 255)), 0);
    ASSERT_EQ(init.GetDownloadabFRUs(loc(FRAME1, 255)), 0);
    ASSERT_EQ(init.RiserInventory(loc(FRAME1, 1)), 0);
    ASSERT_EQ(init.GetAvailableFRUs(loc(FRAME2, 255)), 0);
    init.QueueRequests(0);

    // Replies are keyed by type because their order across targets is not fixed. The two
    // GetAvailableFRUs replies share a key, so the later one frees the earlier; only the DCA entry
    // is looked at afterwards.
    std::map<int, std::unique_ptr<MSG>> by_type;
    for (int i = 0; i < 4; ++i) {
        MSG* m = take(INIT_MSGQ);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->GetRet(), RC_GOOD) << m->msgtypestr();
        EXPECT_EQ(m->msgstate, MSG_REPLY);
        EXPECT_FALSE(XferLib::IsForeign(m));
        by_type[m->hw.msgtype].reset(m);
    }
    // The DCA reply comes back behind its pass-through byte.
    MSG* dca = by_type[DCA_RISERINVENTORY].get();
    ASSERT_NE(dca, nullptr);
    EXPECT_EQ(dca->packet()[0], DCA_PASSTHROUGH);

    auto recs = sim->request_log();
    ASSERT_EQ(recs.size(), 4u);
    // The numbers follow the order of arrival although one request overtook others, which holds
    // only when a number is given out at sending and not at queueing.
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].seqnum, recs[0].seqnum + i);
    // Never two outstanding to one frame and cage.
    for (size_t i = 0; i < recs.size(); ++i)
        for (size_t j = i + 1; j < recs.size(); ++j)
            if (recs[i].frame == recs[j].frame && recs[i].cage == recs[j].cage) {
                // With the 150 ms delay, a request received at 0 ms is replied to at about 150 ms.
                // One for the same target received at 10 ms would fail here, while one for another
                // target is not compared.
                EXPECT_GE(recs[j].received_ms, recs[i].replied_ms) << i << " " << j;
            }
    // Frame 2's request, queued last, did not wait behind frame 1's.
    auto frame2 =
        std::find_if(recs.begin(), recs.end(), [](auto& r) { return r.frame == int(FRAME2); });
    ASSERT_NE(frame2, recs.end());
    auto second = std::find_if(recs.begin(), recs.end(),
                               [](auto& r) { return r.msgtype == BPA_GETDOWNLOADABFRUS; });
    EXPECT_LT(frame2, second);
    // Each reply has to give back the count its request took, so both of frame 1's targets end at
    // zero.
    EXPECT_EQ(XferLib::targets().Count(FRAME1, 255), 0);
    EXPECT_EQ(XferLib::targets().Count(FRAME1, 1), 0);
}

// One injected fault and the return code it must lead to. The type picks the request to send, and
// arg is both the status the simulator is given and the one whose text is expected in the log.
struct ErrorCase {
    const char* name;
    hwsim::FaultKind kind;
    int arg;
    int type;  // 0 BPA, 1 DCA, 2 CSP
    int code;
};

class ErrorReplies : public XferFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorReplies, GiveTheirCodeAndLogLine) {
    const ErrorCase& c = GetParam();
    run_layer();
    // The fault has to be in place before the request is queued, since the running layer may send
    // it at once.
    sim->inject(fault(c.kind, c.arg));
    PktLib init(INIT_MSGQ);
    if (c.type == 0) init.GetAvailableFRUs(loc(FRAME1, 255));
    if (c.type == 1) init.RiserInventory(loc(FRAME1, 1));
    if (c.type == 2) init.GetPollFreq(loc(CSPFRAME1, 1));
    init.QueueRequests(0);
    std::unique_ptr<MSG> m(take(INIT_MSGQ));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetRet(), c.code);
    std::string rc;
    MSG_Err_String(c.code, rc);
    std::string status;
    // Only the three device errors have a status text. For other codes, such as 1, the string
    // stays empty and the expected log line ends with the text of the return code.
    if (c.code == RC_BPA_ERROR) BPA_Err_String(c.arg, status);
    if (c.code == RC_DCA_ERROR) DCA_Err_String(c.arg, status);
    if (c.code == RC_CSP_ERROR) CSP_Err_String(c.arg, status);
    EXPECT_TRUE(has_line(log, std::string("XferLib placed an error ") + m->msgtypestr() +
                                  m->msgqidstr() + rc + status))
        << log.text();
    // An error reply lands unshifted, even for a DCA request.
    if (c.type == 1 && c.code == RC_DCA_ERROR) {
        EXPECT_NE(m->packet()[0], DCA_PASSTHROUGH);
    }
}

// DcaPassThroughStatus puts a BPA status on a DCA request: the result is 6, the BPA's code, and
// not the 8 that a DCA status gives. A failure in the pass-through is therefore reported as the
// BPA's own.
INSTANTIATE_TEST_SUITE_P(
    Faults, ErrorReplies,
    ::testing::Values(ErrorCase{"ServerError", hwsim::FaultKind::ServerError, 1, 0, 1},
                      ErrorCase{"Refuse56", hwsim::FaultKind::Refuse56, 0, 2, 1},
                      ErrorCase{"Refuse59", hwsim::FaultKind::Refuse59, 0, 0, 1},
                      ErrorCase{"BpaStatus", hwsim::FaultKind::BpaStatus, 3, 0, 6},
                      ErrorCase{"DcaPassThroughStatus", hwsim::FaultKind::BpaStatus, 3, 1, 6},
                      ErrorCase{"DcaStatus", hwsim::FaultKind::DcaStatus, 5, 1, 8},
                      ErrorCase{"CspStatus", hwsim::FaultKind::CspStatus, 2, 2, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfer, ResendsKeepTheSequenceNumberThenGiveTheError) {
    run_layer();
    // One fault for each attempt: QueueRequests(2) below allows two resends, so 1 + 2 = 3 sends
    // must all fail before the error reaches the requester. With only two faults the last attempt
    // would succeed.
    for (int i = 0; i < 3; ++i) sim->inject(fault(hwsim::FaultKind::BpaStatus, 3));
    PktLib init(INIT_MSGQ);
    init.GetAvailableFRUs(loc(FRAME1, 255));
    init.QueueRequests(2);
    std::unique_ptr<MSG> m(take(INIT_MSGQ));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetRet(), RC_BPA_ERROR);
    auto recs = sim->request_log();
    ASSERT_EQ(recs.size(), 3u);
    for (auto& r : recs) EXPECT_EQ(r.seqnum, recs[0].seqnum);
    // The log writes the sequence number in hex, so the expected text must too: number 26 is
    // looked for as 1a.
    std::ostringstream resend;
    resend << "XferLib will resend a " << m->msgtypestr() << " request, seq# " << std::hex
           << m->hw.seqnum;
    auto text = log.text();
    size_t first = text.find(resend.str());
    ASSERT_NE(first, std::string::npos);
    // Starting one past the first hit finds the line of the second resend.
    EXPECT_NE(text.find(resend.str(), first + 1), std::string::npos);
}

// Taken from the queue, and waited for by the requester, which meanwhile
// watches the connection itself: what the input task's time-out check gives
// back must still wake it.
TEST_F(Transfer, NoReplyGivesCodeTwoAfterTheLifetime) {
    run_layer();
    PktLib init(INIT_MSGQ);
    for (bool task_waits : {false, true}) {
        SCOPED_TRACE(task_waits ? "GetReply" : "take");
        // Injected anew in each round, as each round sends a request of its own that must stay
        // unanswered.
        sim->inject(fault(hwsim::FaultKind::NoReply));
        init.GetAvailableFRUs(loc(FRAME2, 255));
        auto start = std::chrono::steady_clock::now();
        init.QueueRequests(0);
        std::unique_ptr<MSG> m;
        if (task_waits) {
            MSG* r = nullptr;
            // Far longer than the request's lifetime, so that a GetReply which was not woken by
            // the time-out fails the PATIENCE check below instead of ending at about the same
            // moment.
            timeval tv{long(10 * PATIENCE.count()), 0};
            ASSERT_EQ(init.GetReply(r, &tv), 0);
            m.reset(r);
        } else {
            m.reset(take(INIT_MSGQ));
        }
        ASSERT_NE(m, nullptr);
        // GetReply decodes, and the unanswered request's own command byte
        // is no status.
        EXPECT_EQ(m->GetRet(), RC_TIMEOUT);
        // The scaled lifetime of this request is 1.2 s. The lower bound catches a time-out given
        // back too early, the upper one a waiter that was left asleep.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, PATIENCE);
        // A time-out must release the target just as a reply does; the next round sends to the
        // same frame and cage again.
        EXPECT_EQ(XferLib::targets().Count(FRAME2, 255), 0);
    }
    EXPECT_TRUE(has_line(log, "XferLib::PurgeTimeouts Timed out MSG# "));
}

// Tasks waiting at once read the connection in turn and hand each other's
// replies on: each gets its own, and a target still has one request out at
// a time although the tasks send their requests themselves.
TEST_F(Transfer, ConcurrentWaitersEachGetTheirOwnReplies) {
    run_layer();
    sim->set_reply_delay_ms(1);
    struct Waiter {
        int q;
        unsigned frame, cage;
    };
    // The first two waiters share frame 1, cage 1, so their sends compete for one target. The
    // other two have targets of their own and may run alongside.
    const Waiter waiters[] = {{INIT_MSGQ, FRAME1, 1},
                              {RECOV_MSGQ, FRAME1, 1},
                              {ROUTE_MSGQ, FRAME1, 2},
                              {DIAGS_MSGQ, FRAME2, 1}};
    constexpr int kReads = 60;
    // Each thread writes only to its own element, so no lock is needed, and the main thread reads
    // them after the joins. An empty string means that no fault was found.
    std::vector<std::string> faults(std::size(waiters));
    std::vector<std::thread> threads;
    for (size_t w = 0; w < std::size(waiters); ++w) {
        threads.emplace_back([&, w] {
            const Waiter& me = waiters[w];
            PktLib lib(me.q);
            for (int i = 0; i < kReads && faults[w].empty(); ++i) {
                // The queue number and the loop count travel as tags and come back in user1 and
                // user2. A reply handed to the wrong task, or one belonging to an earlier read, is
                // told apart by them.
                lib.SwJtagRead(loc(me.frame, me.cage), 0x01, {0x0B, 0x0C}, uint8_t(me.q),
                               uint8_t(i));
                lib.QueueRequests(0);
                MSG* m = nullptr;
                timeval tv{long(PATIENCE.count()), 0};
                if (lib.GetReply(m, &tv) != 0 || m == nullptr) {
                    faults[w] = "no reply to read " + std::to_string(i);
                    break;
                }
                std::unique_ptr<MSG> own(m);
                if (m->GetRet() != RC_GOOD || m->hw.user1 != me.q || m->hw.user2 != uint8_t(i))
                    faults[w] = "read " + std::to_string(i) + " got rc " +
                                std::to_string(m->GetRet()) + " tags " +
                                std::to_string(m->hw.user1) + "/" + std::to_string(m->hw.user2);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (size_t w = 0; w < std::size(waiters); ++w) EXPECT_EQ(faults[w], "") << w;
    auto recs = sim->request_log();
    for (size_t i = 0; i < recs.size(); ++i)
        for (size_t j = i + 1; j < recs.size(); ++j)
            if (recs[i].frame == recs[j].frame && recs[i].cage == recs[j].cage) {
                // The same overlap check as for queued requests, here over up to 4 * 60 = 240
                // reads that the tasks send themselves.
                EXPECT_GE(recs[j].received_ms, recs[i].replied_ms) << i << " " << j;
            }
    EXPECT_EQ(XferLib::targets().Count(FRAME1, 1), 0);
}

namespace {

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Packets that one read of the connection brings together each reach their
// queue: behind a task's reply read by that task, and two asyncs read by the
// input task.  Each packet read keeps its line of the input task's wake-up,
// whichever thread read it.
TEST_F(Transfer, PacketsReadTogetherEachReachTheirQueue) {
    run_layer();
    sim->inject(fault(hwsim::FaultKind::Coalesce));
    PktLib lib(DIAGS_MSGQ);
    ASSERT_EQ(lib.SwJtagRead(loc(FRAME1, 1), 0x01, {0x0B}, 1, 1), 0);
    lib.QueueRequests(0);
    // The reply is held until the async behind it goes out with it.
    std::thread push([&] {
        // The async must not go out before the simulator has the request, or it would not be the
        // packet behind the reply. The wait for a logged request fixes that order.
        if (eventually([&] { return !sim->request_log().empty(); }))
            sim->dca_async(BPA2, 'R', 3, {1, 2, 3, 4});
    });
    MSG* m = nullptr;
    timeval tv{long(PATIENCE.count()), 0};
    // The result is kept and checked only after the join. A failed ASSERT returns from the test,
    // and destroying a thread that is still joinable would end the whole process.
    const int rc = lib.GetReply(m, &tv);
    push.join();
    ASSERT_EQ(rc, 0);
    std::unique_ptr<MSG> reply(m);
    EXPECT_EQ(reply->GetRet(), RC_GOOD);
    std::unique_ptr<MSG> behind(take(INIT_MSGQ));
    ASSERT_NE(behind, nullptr);
    EXPECT_EQ(behind->hw.msgtype, AD_RISERUNPLUG);

    hwsim::Fault two = fault(hwsim::FaultKind::Coalesce);
    // Makes the fault hold an async instead of a reply, so the first of the two below waits for
    // the second and both go out together.
    two.async = true;
    sim->inject(two);
    ASSERT_TRUE(sim->dca_async(BPA2, 'R', 4, {1, 2, 3, 4}));
    ASSERT_TRUE(sim->dca_async(BPA2, 'R', 5, {1, 2, 3, 4}));
    // Cage 4 was pushed first, so this also checks that packets read together keep their order on
    // the queue.
    for (unsigned cage : {4u, 5u}) {
        std::unique_ptr<MSG> a(take(INIT_MSGQ));
        ASSERT_NE(a, nullptr) << cage;
        EXPECT_EQ(a->hw.loc.uid, cage);
    }
    const std::string received = "TRACE: int XferLib::ReceiveMsg (MSG *&, timeval *)";
    // Held lines reach the file within a tenth of a second.
    EXPECT_TRUE(eventually([&] { return count_of(log.text(), received) >= 4; }));
    const std::string text = log.text();
    // Four packets in all: the reply, the async behind it and the later pair, 1 + 1 + 2. Waiting
    // for at least four and then comparing exactly also catches a line written twice.
    EXPECT_EQ(count_of(text, received), 4u);
    EXPECT_GE(count_of(text, "int Input_Task::handle_input (int)"), 4u);
}

TEST_F(Transfer, FailedTransactionMemberReturnsTheOthersAborted) {
    run_layer();
    // All three requests have the same target, so the delayed first reply leaves the other two
    // still queued when the failure arrives.
    sim->set_reply_delay_ms(100);
    sim->inject(fault(hwsim::FaultKind::BpaStatus, 3));
    PktLib init(INIT_MSGQ);
    init.GetAvailableFRUs(loc(FRAME1, 255));
    init.GetDownloadabFRUs(loc(FRAME1, 255));
    init.GetAvailableFRUs(loc(FRAME1, 255));
    int tid = init.QueueTransaction(0);
    std::vector<std::unique_ptr<MSG>> got;
    for (int i = 0; i < 3; ++i) {
        MSG* m = take(INIT_MSGQ);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->tid, tid);
        got.emplace_back(m);
    }
    // The members that were not sent come back first as aborted, and the one that failed comes
    // last with its own error. All three carry the transaction's id, so the requester can account
    // for the whole set.
    EXPECT_EQ(got[0]->GetRet(), RC_ABORTED);
    EXPECT_EQ(got[1]->GetRet(), RC_ABORTED);
    EXPECT_EQ(got[2]->GetRet(), RC_BPA_ERROR);
    // Only the failing member went out; the aborted ones must not reach the hardware server.
    EXPECT_EQ(sim->request_log().size(), 1u);
}

// The lines of a send are made once the request is out, by the task that
// sends it itself and by the output loop alike: still in their order, and
// all of them before any line of its reply.
TEST_F(Transfer, ASendsLinesStayInTheirOrderBeforeItsReply) {
    run_layer();
    PktLib init(INIT_MSGQ);
    for (int requests : {1, 2}) {
        SCOPED_TRACE(requests == 1 ? "sent by the task" : "sent by the output loop");
        // Offsets into text() stay valid from one call to the next, since the tail's start does
        // not move and the log grows at its end. Each round can therefore search only what it
        // wrote itself.
        const size_t from = log.text().size();
        for (int i = 0; i < requests; ++i) init.GetAvailableFRUs(loc(FRAME1, 255));
        init.QueueRequests(0);
        for (int i = 0; i < requests; ++i) {
            MSG* r = nullptr;
            timeval tv{long(10 * PATIENCE.count()), 0};
            ASSERT_EQ(init.GetReply(r, &tv), 0);
            std::unique_ptr<MSG> m(r);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->GetRet(), RC_GOOD);
        }
        // A reply's packet dump is written after the reply is handed to its
        // task, and held lines reach the file a moment later: the reply can
        // be taken before its dump is there.
        ASSERT_TRUE(eventually([&] {
            return count_of(log.text().substr(from), "Packet Received ====") >= size_t(requests);
        })) << log.text().substr(from);
        const std::string text = log.text();
        size_t at = from;
        // Each search starts just past the previous hit, so a line found only before its
        // predecessor fails. With two requests a later hit may belong to the second one, which is
        // why the first reply is compared with the first send separately below.
        for (const char* line : {"int XferLib::SendMsg (MSG *)", "XferLib::GetTimeout - ",
                                 "XferLib::SendMsg has message ",
                                 "Packet Sent ====", "int XferLib::PutMsg (int, MSG *)",
                                 "XferLib::ReceiveMsg has valid reply packet ",
                                 "XferLib placed a good ", "Packet Received ===="}) {
            const size_t next = text.find(line, at);
            ASSERT_NE(next, std::string::npos) << line << " after " << at << ":\n"
                                               << text.substr(from);
            at = next + 1;
        }
        // The first reply's lines come after the first send's last one.
        EXPECT_LT(text.find("int XferLib::PutMsg (int, MSG *)", from),
                  text.find("XferLib::ReceiveMsg has valid reply packet ", from));
    }
}

TEST_F(Transfer, NoVportGivesCodeFourAndGivesTheCountBack) {
    run_layer();
    PktLib init(INIT_MSGQ);
    // Frame 26 has no entry in the vport map. The log shows it in hex, as frame 1a, and cage 255
    // as ff.
    init.GetAvailableFRUs(loc(26, 255));
    init.QueueRequests(0);
    std::unique_ptr<MSG> m(take(INIT_MSGQ));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetRet(), RC_NO_VPORT);
    EXPECT_TRUE(has_line(log, "VPortMap has no BPA entry for frame 1a cage ff"));
    // The count must be given back although no request went out; otherwise the target would look
    // busy with no reply to free it.
    EXPECT_EQ(XferLib::targets().Count(26, 255), 0);
    EXPECT_TRUE(sim->request_log().empty());
}

// A read for one of a frame's two power assemblies goes to that one, not to
// the frame's first; one whose vport is not up gets code 4 and nothing is
// sent.
TEST_F(Transfer, ReadForOnePowerAssemblyGoesToItsVport) {
    run_layer();
    PktLib init(INIT_MSGQ);
    init.ReadEEPROM(loc(FRAME1, 255), 1, 0, 15, 1, 2, BPA2);
    init.QueueRequests(0);
    std::unique_ptr<MSG> m(take(INIT_MSGQ));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetRet(), RC_GOOD);
    EXPECT_EQ(m->hw.user2, 2);
    ASSERT_EQ(sim->request_log().size(), 1u);
    EXPECT_EQ(sim->request_log()[0].vport, BPA2);

    // The frame and cage are valid, but no vport 0x999 is up. The request must not fall back to
    // the frame's other assembly, so the simulator's log stays at the one read above.
    init.ReadEEPROM(loc(FRAME1, 255), 1, 0, 15, 1, 2, 0x999);
    init.QueueRequests(0);
    m.reset(take(INIT_MSGQ));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetRet(), RC_NO_VPORT);
    EXPECT_EQ(sim->request_log().size(), 1u);
    EXPECT_EQ(XferLib::targets().Count(FRAME1, 255), 0);
}

TEST_F(Transfer, InvalidSequenceNumberIsLoggedAndDropped) {
    run_layer();
    sim->inject(fault(hwsim::FaultKind::BadSeq));
    PktLib init(INIT_MSGQ);
    init.GetAvailableFRUs(loc(FRAME1, 255));
    init.QueueRequests(0);
    std::unique_ptr<MSG> m(take(INIT_MSGQ));
    ASSERT_NE(m, nullptr);
    // The reply with the wrong number is not matched to the request, which stays outstanding until
    // its lifetime ends. The requester therefore sees a time-out and not a decode error.
    EXPECT_EQ(m->GetRet(), RC_TIMEOUT);
    EXPECT_TRUE(has_line(log, "XferLib:ReceiveMsg - Invalid packet arrived"));
}

// ------------------------------------------------------------------ asyncs

struct AlertCase {
    // The alert byte as the simulator sends it; type is the message it turns into, and copy is a
    // second queue that must receive the same alert.
    uint8_t code;
    uint8_t type;
    int queue;
    int copy;  // 0 none
};

class Alerts : public XferFixture, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(Alerts, ReachTheirQueue) {
    const AlertCase& c = GetParam();
    run_layer();
    ASSERT_TRUE(sim->alert(CSP1, c.code, 7));
    std::unique_ptr<MSG> m(take(c.queue));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hw.msgtype, c.type);
    EXPECT_EQ(m->hw.loc.frame, CSPFRAME1);
    EXPECT_EQ(m->hw.loc.uid, 1u);
    if (c.copy != 0) {
        std::unique_ptr<MSG> second(take(c.copy));
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->hw.msgtype, c.type);
        // The two queues must hold separate messages, because each receiver deletes its own. One
        // shared object would be freed twice here.
        EXPECT_NE(second.get(), m.get());
    }
}

// Codes 6 and 7 are the ones delivered twice, once to INIT_MSGQ and once to ROUTE_MSGQ; the others
// reach a single queue.
INSTANTIATE_TEST_SUITE_P(Routing, Alerts,
                         ::testing::Values(AlertCase{1, AC_SMACONFIGURED, INIT_MSGQ, 0},
                                           AlertCase{2, AC_SMAVNMERROR, RECOV_MSGQ, 0},
                                           AlertCase{3, AC_SMACSPERROR, RECOV_MSGQ, 0},
                                           AlertCase{4, AC_SMAINITIALIZED, ROUTE_MSGQ, 0},
                                           AlertCase{5, AC_DOWNLOADBEGIN, INIT_MSGQ, 0},
                                           AlertCase{6, AC_DOWNLOADEND, INIT_MSGQ, ROUTE_MSGQ},
                                           AlertCase{7, AC_IPLREADY, INIT_MSGQ, ROUTE_MSGQ},
                                           AlertCase{8, AC_PREDOWNLOAD, INIT_MSGQ, 0},
                                           AlertCase{16, AC_CECRECOVERED, RECOV_MSGQ, 0},
                                           AlertCase{17, AC_SMACHECKSTOP, RECOV_MSGQ, 0},
                                           AlertCase{18, AC_CECCHECKSTOP, RECOV_MSGQ, 0},
                                           AlertCase{19, AC_CECMPFATAL, RECOV_MSGQ, 0},
                                           AlertCase{64, AC_SERVICEPACKETATTN, DIAGS_MSGQ, 0}));

TEST_F(Transfer, UnknownAlertAndUnknownVportMakeNoMessage) {
    run_layer();
    // Neither 9 nor 20 has an entry in the routing table above, though both come from a vport that
    // is known.
    for (uint8_t code : {9, 20}) ASSERT_TRUE(sim->alert(CSP1, code, 1));
    std::vector<uint8_t> alert(44, 0);
    alert[11] = 1;
    sim->raw_async(0xA0, 0x70, 0x999, alert);
    auto unknown = [&] {
        std::string text = log.text();
        size_t n = 0;
        for (size_t at = text.find("Unknown ASYNC received - no message made!");
             at != std::string::npos;
             at = text.find("Unknown ASYNC received - no message made!", at + 1))
            ++n;
        return n;
    };
    // Two unrouted codes and one unmapped vport make three lines. Waiting for them also shows that
    // all three packets were handled, so the empty queues checked below mean that no message was
    // made, not that none has arrived yet.
    EXPECT_TRUE(eventually([&] { return unknown() == 3; })) << log.text();
    EXPECT_TRUE(
        has_line(log, "XferLib::MapVport couldn't find a frame for this vport - no message made"));
    for (int q = 1; q < NUM_MSGQ; ++q) EXPECT_TRUE(drain(q).empty()) << q;
}

TEST_F(Transfer, DcaAsyncAndVportEvents) {
    run_layer();
    // The frame of the message is derived from the sending vport, BPA2 giving FRAME2, while the
    // cage is the 3 passed here.
    ASSERT_TRUE(sim->dca_async(BPA2, 'R', 3, {1, 2, 3, 4}));
    std::unique_ptr<MSG> r(take(INIT_MSGQ));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hw.msgtype, AD_RISERUNPLUG);
    EXPECT_EQ(r->hw.loc.frame, FRAME2);
    EXPECT_EQ(r->hw.loc.uid, 3u);
    EXPECT_EQ(r->packet()[0], 'R');

    sim->vport_event(0x75, CSP2);
    std::unique_ptr<MSG> down(take(COMM_MSGQ));
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->hw.msgtype, HS_CSPDOWN);
    EXPECT_EQ(down->hw.id, COMM_MSGQ);
    EXPECT_EQ(down->hw.vport, CSP2);

    // A relay too short to hold a DCA record is dropped.
    sim->raw_async(0xA0, 0x71, BPA1, {0x7A});
    EXPECT_TRUE(
        eventually([&] { return has_line(log, "Unknown ASYNC received - no message made!"); }));
    // An oversized alert is cut to its record.
    std::vector<uint8_t> big(600, 0);
    // This value sends the alert to RECOV_MSGQ, as code 2 does in the routing table, so the record
    // still has to be read correctly out of the long packet.
    big[11] = 2;
    sim->raw_async(0xA0, 0x70, CSP1, big);
    std::unique_ptr<MSG> cut(take(RECOV_MSGQ));
    ASSERT_NE(cut, nullptr);
    // A cut message is still delivered, and its return code tells the receiver not to rely on the
    // content.
    EXPECT_EQ(cut->GetRet(), RC_DECODE_ERROR);
}

// ------------------------------------------------------------------ other consoles

namespace {

// The caller owns the descriptor and closes it, after the reply has been seen where one is
// expected.
int connect_console() { return qvtest::connect_local(HWSERVER_PORT); }

// A BPA FRU-list request of another console for queue qid, as its own
// client writes it.
bool send_foreign_request(int fd, uint32_t ip, uint32_t seq, uint32_t vport, uint8_t qid,
                          uint8_t type = BPA_GETAVAILABLEFRUS,
                          std::vector<uint8_t> payload = {0x33, 0x01}) {
    hwsim::Packet p;
    p.hdr.major = 0x80;
    p.hdr.minor = 0x54;
    p.hdr.vport = vport;
    p.hdr.cageid = 255;
    p.hdr.set_seqnum(seq);
    // The address is stored low byte first: 0x0A010203 becomes 03 02 01 0A in bytes 8 to 11. The
    // type and queue id follow it, and these fields are what the daemon later reads back from the
    // copied reply.
    for (int i = 0; i < 4; ++i) p.hdr.corr[8 + i] = uint8_t(ip >> (8 * i));
    p.hdr.corr[12] = type;
    p.hdr.corr[13] = qid;
    p.payload = std::move(payload);
    auto w = p.wire();
    // A short write counts as failure, since the simulator would have only part of a packet.
    return ::write(fd, w.data(), w.size()) == ssize_t(w.size());
}

}  // namespace

TEST_F(Transfer, AnotherConsolesReplyArrivesMarkedForeign) {
    run_layer();
    int fd = connect_console();
    ASSERT_GE(fd, 0);
    // Has the simulator pass the answer to the other console on to the daemon's connection as
    // well.
    sim->inject(fault(hwsim::FaultKind::Copy));
    uint32_t ip = 0x0A010203;
    ASSERT_TRUE(send_foreign_request(fd, ip, 77, BPA1, RECOV_MSGQ));
    // The other console's connection stays open until its copied reply has been taken, and is
    // closed before any assertion can leave the test.
    std::unique_ptr<MSG> m(take(RECOV_MSGQ));
    ::close(fd);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(XferLib::IsForeign(m.get()));
    EXPECT_EQ(m->hw.ip, ip);
    EXPECT_EQ(m->hw.msgtype, BPA_GETAVAILABLEFRUS);
    EXPECT_EQ(m->tid, 0);
}

TEST_F(Transfer, ForeignReplyLongerThanItsPacketIsCut) {
    run_layer();
    int fd = connect_console();
    ASSERT_GE(fd, 0);
    sim->inject(fault(hwsim::FaultKind::Copy));
    // A 202-byte BPA reply laid into a DCA message of 131 bytes.
    ASSERT_TRUE(send_foreign_request(fd, 0x0A010203, 78, BPA1, INIT_MSGQ, DCA_RESET,
                                     {0x31, 1, 0, 0, 0, 0, 200}));
    std::unique_ptr<MSG> m(take(INIT_MSGQ));
    ::close(fd);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetRet(), RC_DECODE_ERROR);
    EXPECT_EQ(m->packet()[0], DCA_PASSTHROUGH);
    // The length in the reply is larger than the message made for the claimed type. What is
    // reported as available must stay within the buffer, or a reader trusting it would run past
    // the end.
    EXPECT_LE(m->payload_avail(), m->packet_size());
}

// ------------------------------------------------------------------ broken connections

struct BreakCase {
    const char* name;
    hwsim::FaultKind kind;
    bool task_waits;  // the requester waits for its reply, watching the connection
};

class BrokenConnection : public XferFixture, public ::testing::WithParamInterface<BreakCase> {};

// The break may be noticed by the input task or by the requester watching the connection in
// GetReply. Either way the exit path has to run, and just once.
TEST_P(BrokenConnection, StartsTheExitPathOnce) {
    run_layer();
    sim->inject(fault(GetParam().kind));
    PktLib init(INIT_MSGQ);
    init.GetAvailableFRUs(loc(FRAME1, 255));
    init.QueueRequests(0);
    if (GetParam().task_waits) {
        // The exit path drops the parked request: no reply comes, or, when
        // the request's lifetime ends first (a loaded machine), its time-out.
        MSG* m = nullptr;
        // Longer than the request's scaled lifetime of 1.2 s, so both outcomes allowed below can
        // occur within the wait.
        timeval tv{2, 0};
        const int rc = init.GetReply(m, &tv);
        if (rc == 0) {
            std::unique_ptr<MSG> timed_out(m);
            ASSERT_NE(timed_out, nullptr);
            EXPECT_NE(timed_out->GetRet(), RC_GOOD);
        } else {
            EXPECT_EQ(rc, -1);
        }
    }
    // The exit path stops the output loop through VN_VNMEXIT on OUTPUT_MSGQ.
    out_thread.join();
    const std::string exit_line = "An VNM Exit message from qid 7";
    ASSERT_TRUE(qvtest::eventually([&] { return log.text().find(exit_line) != std::string::npos; },
                                   PATIENCE))
        << log.text();
    // A second start of the exit path would come within a moment of the first.
    std::this_thread::sleep_for(1200ms);
    auto text = log.text();
    size_t first = text.find(exit_line);
    ASSERT_NE(first, std::string::npos) << text;
    // A second exit line after the first would mean that two threads had each started the exit
    // path for the same break.
    EXPECT_EQ(text.find(exit_line, first + 1), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenConnection,
    ::testing::Values(BreakCase{"Close", hwsim::FaultKind::Close, false},
                      BreakCase{"PartialHeaderThenClose", hwsim::FaultKind::PartialClose, false},
                      BreakCase{"Oversize", hwsim::FaultKind::Oversize, false},
                      BreakCase{"CloseUnderAWaitingTask", hwsim::FaultKind::Close, true},
                      BreakCase{"PartialHeaderUnderAWaitingTask", hwsim::FaultKind::PartialClose,
                                true},
                      BreakCase{"OversizeUnderAWaitingTask", hwsim::FaultKind::Oversize, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ start-up cycle

TEST_F(Transfer, GetRequestLoopEndsOnItsOwnReply) {
    // Another console's copied reply of the same type is read first.
    int fd = connect_console();
    ASSERT_GE(fd, 0);
    sim->inject(fault(hwsim::FaultKind::Copy));
    ASSERT_TRUE(send_foreign_request(fd, 9, 5, BPA2, INIT_MSGQ));
    // Answered (and copied to us) once the simulator marks it replied.
    ASSERT_TRUE(eventually([&] {
        auto recs = sim->request_log();
        return !recs.empty() && recs.back().replied_ms >= 0;
    }));
    PktLib init(INIT_MSGQ);
    init.GetAvailableFRUs(loc(FRAME1, 255));
    init.QueueRequests(0);
    // No layer threads run in this test: the loop is called directly, sends the queued request and
    // reads replies itself. Ending on the foreign reply would leave its own one unread and the
    // queue one message short.
    EXPECT_EQ(out->GetRequestLoop(), 0);
    ::close(fd);
    auto got = drain(INIT_MSGQ);
    ASSERT_EQ(got.size(), 2u);
    int own = 0;
    for (auto& m : got)
        if (!XferLib::IsForeign(m.get())) {
            ++own;
            EXPECT_EQ(m->GetRet(), RC_GOOD);
        }
    EXPECT_EQ(own, 1);
}

TEST_F(Transfer, GetRequestLoopWithoutVportReturnsAtOnce) {
    PktLib init(INIT_MSGQ);
    init.GetAvailableFRUs(loc(26, 255));
    init.QueueRequests(0);
    EXPECT_EQ(out->GetRequestLoop(), 0);
    // Taken without waiting, as the error reply must already be on the queue when the loop
    // returns.
    std::unique_ptr<MSG> m(take(INIT_MSGQ, 0));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetRet(), RC_NO_VPORT);
}

// ------------------------------------------------------------------ input task

TEST_F(Transfer, InputTaskDeletesIllegalMessagesAndHonoursTheQuitFlag) {
    run_layer();
    // An async type has no business on the input task's own queue. The task takes ownership and
    // deletes it, so the test keeps no pointer.
    MSGtbl::msgtbl[INPUT_MSGQ].PutMsg(make_msg(AC_SMACONFIGURED));
    EXPECT_TRUE(eventually(
        [&] { return has_line(log, "INPUT_TASK: received illegal MSG, will delete it"); }));
    // SIGINT handled on the input thread itself, as the daemon's handler
    // would set the flag.
    struct sigaction sa {
    }, old{};
    // The struct is zeroed, so SA_RESTART is not set and the signal can interrupt a blocking call
    // in the input thread.
    sa.sa_handler = quit_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &sa, &old), 0);
    // Aimed at one thread: a signal sent to the process could be handled by any thread that does
    // not block it, leaving the input task asleep.
    pthread_kill(in_thread.native_handle(), SIGINT);
    in_thread.join();
    sigaction(SIGINT, &old, nullptr);
    // The flag is global to the process, so it is cleared again or later tests would start with a
    // quit already requested.
    quitvnmd = 0;
    EXPECT_TRUE(has_line(log, "INPUT_TASK: Caught interrupt signal, will exit."));
    EXPECT_TRUE(has_line(log, "INPUT_TASK: SYS_Reactor shutdown"));
    out_thread.join();  // the exit path stopped the output loop
}

// The base of 1.2 s is multiplied by the queue length, and slow commands add 0.6 s once:
// CSP_READTBL at length 3 gives 3 * 1.2 + 0.6 = 4.2 s, not 3 * 1.8 = 5.4 s.
TEST(XferTimeout, LifetimeGrowsWithTheTargetQueueAndSlowCommands) {
    XferLib x;
    struct Case {
        uint8_t type;
        int qlen;
        long usec;  // at the test's time scale of 0.01
    } cases[] = {{BPA_GETAVAILABLEFRUS, 1, 1200000},
                 {BPA_GETAVAILABLEFRUS, 3, 3600000},
                 {CSP_READTBL, 3, 4200000},
                 {CSP_GETCECMTMS, 1, 1800000}};
    for (const Case& c : cases) {
        std::unique_ptr<MSG> m(make_msg(c.type));
        timeval tv{};
        x.GetTimeout(m.get(), &tv, c.qlen, false);
        EXPECT_EQ(tv.tv_sec * 1000000L + tv.tv_usec, c.usec) << int(c.type) << " " << c.qlen;
    }
}
