#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vnm/msgq.h"
#include "vnm_test_util.h"

using namespace std::chrono_literals;

namespace {

MSGQ& out() { return MSGtbl::msgtbl[OUTPUT_MSGQ]; }
MSGQ& parked() { return MSGtbl::msgtbl[INPUT_MSGQ]; }

const std::string kTrace = "TRACE: int MSGtbl::GetSerialMSG (MSG *&, int, int, timeval *)";

std::string line(const char* what, const char* type, const char* queue, int frame, int cage) {
    return std::string("LOG: MSGQ:GetSerialMSG ") + what + " " + type + " for " + queue +
           " to frame " + std::to_string(frame) + " cage " + std::to_string(cage);
}

std::vector<std::string> stamped_off(const LogTail& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines()) out.push_back(without_stamp(l));
    return out;
}

// A call with a zero time-out that finds nothing sendable.
void expect_nothing_sendable() {
    MSG* m = reinterpret_cast<MSG*>(1);
    timeval zero{0, 0};
    errno = 0;
    EXPECT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, &zero), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(m, nullptr);
}

class SerialSend : public ::testing::Test {
  protected:
    void TearDown() override {
        out().EmptyMSGQ();
        parked().EmptyMSGQ();
    }
};

}  // namespace

TEST_F(SerialSend, OneRequestPerFrameAndCageAFreeTargetOvertakes) {
    std::unique_ptr<MSG> a(make_msg(BPA_NOOP, 2, 3, 0, 0x10, 0, INIT_MSGQ));
    std::unique_ptr<MSG> b(make_msg(BPA_GETFRAME, 2, 3, 0, 0x11, 0, RECOV_MSGQ));
    std::unique_ptr<MSG> c(make_msg(DCA_READFSM, 2, 4, 0, 0x12, 0, INIT_MSGQ));
    ASSERT_EQ(out().PutMsg(a.get()), 0);
    ASSERT_EQ(out().PutMsg(b.get()), 0);
    ASSERT_EQ(out().PutMsg(c.get()), 0);

    LogTail log;
    MSG* m = nullptr;
    ASSERT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, nullptr), 0);
    EXPECT_EQ(m, a.get());
    EXPECT_EQ(stamped_off(log), (std::vector<std::string>{
                                    kTrace,
                                    line("blocking", "BPA_NOOP", "INIT_MSGQ", 2, 3),
                                    line("blocking", "BPA_GETFRAME", "RECOV_MSGQ", 2, 3),
                                    line("blocking", "DCA_READFSM", "INIT_MSGQ", 2, 4),
                                    line("SENDING", "BPA_NOOP", "INIT_MSGQ", 2, 3),
                                }));
    parked().PutMsg(m);  // sent: parked until its reply

    log.mark();
    ASSERT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, nullptr), 0);
    EXPECT_EQ(m, c.get());  // cage 4 overtakes the second cage 3 request
    EXPECT_EQ(stamped_off(log), (std::vector<std::string>{
                                    kTrace,
                                    line("blocking", "BPA_GETFRAME", "RECOV_MSGQ", 2, 3),
                                    line("blocking", "DCA_READFSM", "INIT_MSGQ", 2, 4),
                                    line("SENDING", "DCA_READFSM", "INIT_MSGQ", 2, 4),
                                }));
    parked().PutMsg(m);

    // b waits while a is outstanding, even when the output thread is woken
    std::atomic<MSG*> sent{nullptr};
    std::thread output([&] {
        MSG* x = nullptr;
        if (MSGtbl::GetSerialMSG(x, OUTPUT_MSGQ, INPUT_MSGQ, nullptr) == 0) sent = x;
    });
    std::this_thread::sleep_for(100ms);
    MSGtbl::MoreSerial(OUTPUT_MSGQ);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent.load(), nullptr);
    // a's reply arrives: it leaves the parked queue and the output thread looks again
    MSG* reply = nullptr;
    ASSERT_EQ(parked().GetSeq(reply, 0x10), 0);
    EXPECT_EQ(reply, a.get());
    MSGtbl::MoreSerial(OUTPUT_MSGQ);
    output.join();
    EXPECT_EQ(sent.load(), b.get());
}

TEST_F(SerialSend, OnlyFrameAndCageMakeTheTarget) {
    std::unique_ptr<MSG> busy(make_msg(BPA_NOOP, 5, 1, 0, 1));
    std::unique_ptr<MSG> same(make_msg(BPA_NOOP, 5, 1, 0, 2));
    same->hw.loc.chip = 3;
    same->hw.loc.type = 4;
    same->hw.loc.plane = 1;
    same->hw.loc.network = 6;
    busy->hw.loc.chip = 1;
    parked().PutMsg(busy.get());
    out().PutMsg(same.get());
    expect_nothing_sendable();

    std::unique_ptr<MSG> other_frame(make_msg(BPA_NOOP, 6, 1, 0, 3));
    out().PutMsg(other_frame.get());
    MSG* m = nullptr;
    timeval zero{0, 0};
    EXPECT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, &zero), 0);
    EXPECT_EQ(m, other_frame.get());
}

TEST_F(SerialSend, ExitMessageAtTheFrontGoesNextOnceParkedRequestsAreGone) {
    std::unique_ptr<MSG> parked_req(make_msg(BPA_NOOP, 0, 0, 0, 1));
    std::unique_ptr<MSG> waiting(make_msg(BPA_NOOP, 7, 7, 0, 2));
    std::unique_ptr<MSG> exitmsg(make_msg(VN_VNMEXIT, 0, 0));
    parked().PutMsg(parked_req.get());
    out().PutMsg(waiting.get());
    // shutdown: empty both queues, then the exit message at the front
    out().EmptyMSGQ();
    parked().EmptyMSGQ();
    out().InsertMsg(exitmsg.get());
    MSG* m = nullptr;
    ASSERT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, nullptr), 0);
    EXPECT_EQ(m, exitmsg.get());
}

// The stop races the output thread: a request to frame 0 cage 0 that it took
// before the queues were emptied is parked after.  Nobody reads its reply
// any more, so the exit message (frame 0 cage 0 too) must not wait for it;
// and the exit messages that shutdown hands the input queue mark no target.
TEST_F(SerialSend, ExitMessageNeverWaitsForATarget) {
    std::unique_ptr<MSG> late_parked(make_msg(CSP_GETFRAMENUMBER, 0, 0, 0, 1));
    std::unique_ptr<MSG> behind(make_msg(BPA_GETFRAME, 0, 0, 0, 2));
    std::unique_ptr<MSG> exitmsg(make_msg(VN_VNMEXIT, 0, 0));
    parked().PutMsg(late_parked.get());
    out().PutMsg(behind.get());
    out().InsertMsg(exitmsg.get());
    MSG* m = nullptr;
    timeval zero{0, 0};
    ASSERT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, &zero), 0);
    EXPECT_EQ(m, exitmsg.get());
    expect_nothing_sendable();  // the request behind still waits for its target

    MSG* gone = nullptr;
    ASSERT_EQ(parked().GetSeq(gone, 1), 0);
    std::unique_ptr<MSG> input_exit(make_msg(VN_VNMEXIT, 0, 0, 0, 0, 0, INPUT_MSGQ));
    parked().PutMsg(input_exit.get());
    ASSERT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, &zero), 0);
    EXPECT_EQ(m, behind.get());
}

TEST_F(SerialSend, ZeroTimeOutOnAnEmptyQueueWritesOnlyTheTrace) {
    LogTail log;
    expect_nothing_sendable();
    EXPECT_EQ(stamped_off(log), std::vector<std::string>{kTrace});
}

// An output thread, an input thread answering parked requests, and a producer
// running at once: every request is sent once, never while another request
// to its target is outstanding.  Under ThreadSanitizer this also checks the
// lock order (output queue, then input queue, then the log lock).
TEST_F(SerialSend, ConcurrentOutputAndInputKeepOneOutstandingPerTarget) {
    constexpr int total = 160, targets = 4;
    std::vector<std::unique_ptr<MSG>> reqs;
    for (int i = 0; i < total; ++i)
        reqs.emplace_back(make_msg(BPA_NOOP, 1, i % targets, 0, 1000 + i, 0, INIT_MSGQ));
    std::atomic<int> outstanding[targets] = {};
    std::atomic<int> violations{0}, sent{0}, answered{0};

    std::thread producer([&] {
        for (auto& r : reqs) {
            out().PutMsg(r.get());
            if (r->hw.seqnum % 16 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    // the replies to come, in sending order
    std::mutex answers_lock;
    std::deque<MSG*> answers;
    std::thread output([&] {
        while (sent < total) {
            MSG* m = nullptr;
            timeval limit{0, 100000};
            if (MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, &limit) != 0) continue;
            if (outstanding[m->hw.loc.uid]++ != 0) ++violations;
            ++sent;
            parked().PutMsg(m);
            std::lock_guard<std::mutex> g(answers_lock);
            answers.push_back(m);
        }
    });
    std::thread input([&] {
        while (answered < total) {
            MSG* next = nullptr;
            {
                std::lock_guard<std::mutex> g(answers_lock);
                if (!answers.empty()) {
                    next = answers.front();
                    answers.pop_front();
                }
            }
            if (next == nullptr) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // counted down before it leaves the parked queue, so the output
            // thread can never see its target free while it is counted
            --outstanding[next->hw.loc.uid];
            MSG* m = nullptr;
            EXPECT_EQ(parked().GetSeq(m, next->hw.seqnum), 0);
            EXPECT_EQ(m, next);
            ++answered;
            MSGtbl::MoreSerial(OUTPUT_MSGQ);
        }
    });
    producer.join();
    output.join();
    input.join();
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(sent, total);
    EXPECT_EQ(answered, total);
}

// Requests to one target go out in the order they were queued, even when the
// target's outstanding reply arrives while the output thread is looking
// through the queue: a table transfer's open, write and close must reach
// the service processor in that order, or it refuses them.  The queue holds
// the target's next two requests with many requests to busy targets between
// them, and a request to a free target last; the reply that frees the target
// comes at a different moment of the look each time, so that some land
// between the first request's check and the second's.  The second names
// another chip of the same frame and cage: the target held busy during the
// look is the frame and cage alone, as everywhere else.
TEST_F(SerialSend, ARequestNeverPassesAnEarlierOneToItsTarget) {
    constexpr int busy_targets = 300, rounds = 150;
    std::vector<std::unique_ptr<MSG>> keep;
    auto msg = [&](unsigned frame, uint32_t seq) {
        keep.emplace_back(make_msg(CSP_WRITETBL, frame, 1, 0, seq, 0, ROUTE_MSGQ));
        return keep.back().get();
    };
    MSG* outstanding = msg(1, 1);
    MSG* first = msg(1, 2);
    MSG* second = msg(1, 3);
    second->hw.loc.chip = 3;
    second->hw.loc.type = 4;
    second->hw.loc.plane = 1;
    second->hw.loc.network = 6;
    MSG* other = msg(2, 4);
    std::vector<MSG*> fillers, parked_fillers;
    for (int i = 0; i < busy_targets; ++i) {
        parked_fillers.push_back(msg(unsigned(100 + i), uint32_t(1000 + i)));
        fillers.push_back(msg(unsigned(100 + i), uint32_t(5000 + i)));
    }
    auto lay_out = [&] {
        out().EmptyMSGQ();
        parked().EmptyMSGQ();
        parked().PutMsg(outstanding);
        for (MSG* f : parked_fillers) parked().PutMsg(f);
        out().PutMsg(first);
        for (MSG* f : fillers) out().PutMsg(f);
        out().PutMsg(second);
        out().PutMsg(other);
    };
    // How long one look takes here, to spread the replies over it.
    lay_out();
    auto t0 = std::chrono::steady_clock::now();
    MSG* m = nullptr;
    timeval zero{0, 0};
    ASSERT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, &zero), 0);
    ASSERT_EQ(m, other);
    const auto look = std::chrono::steady_clock::now() - t0;
    int passed = 0;  // rounds in which the second request went first
    for (int r = 0; r < rounds; ++r) {
        lay_out();
        const auto at = look * r / rounds;
        std::thread reply([&] {
            std::this_thread::sleep_for(at);
            MSG* gone = nullptr;
            EXPECT_EQ(parked().GetSeq(gone, 1), 0);
        });
        ASSERT_EQ(MSGtbl::GetSerialMSG(m, OUTPUT_MSGQ, INPUT_MSGQ, &zero), 0);
        reply.join();
        passed += m == second;
    }
    EXPECT_EQ(passed, 0) << "of " << rounds;
}
