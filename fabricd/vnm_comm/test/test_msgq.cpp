/*
 * Exercises the message queue: which message each kind of take selects, how long it waits, and
 * what it leaves behind. The first test is driven by a table whose rows list messages to put and
 * steps to run on one queue, with optional feeder threads that deliver a message in the middle of
 * a wait. The others put several threads on one queue, check that a batch stays contiguous in the
 * shared output queue, and check that foreign replies are passed over. The queue hands out the
 * same pointers it was given, so each test has to settle who deletes a message.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/timescale.h"
#include "vnm/msgq.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_test_util.h"

using namespace std::chrono;

namespace {

// The time-out cases run at a tenth of their length unless the caller chose.
const int scale_set = (::setenv("QV_TIME_SCALE", "0.1", 0), 0);

enum class Op {
    GetMsg,
    GetReply,
    GetAsync,
    GetRPC,
    GetSeq,
    GetTime,
    GetTid,
    MsgReady,
    ReplyReady,
    AsyncReady,
    Empty
};

// Negative, so it cannot be confused with a zero time-out, which still looks at the queue once.
constexpr long NO_LIMIT = -1;

// One message queued before the steps run. Its tag is also its key in the test's map, so tags
// within a case must differ: reusing one would delete a message that the queue still points to.
struct Put {
    const char* tag;
    uint8_t type;
    int tid = 0;
    uint32_t seq = 0;
    long life = 0;
    // True puts the message at the head through InsertMsg, ahead of those already waiting.
    bool front = false;
    int tseq = 0;
};

// One call on the queue and what it must yield. The meaning of arg depends on op, and a message
// that a step does not take stays queued for the steps after it, so their order matters.
struct Step {
    Op op;
    long arg = 0;               // time-out in scaled seconds*1e6 (NO_LIMIT: null), tid, seq or now
    const char* want = "";      // tag taken; "" for -1; "true"/"false" for the readiness tests
    int err = 0;                // errno with -1
    const char* log = nullptr;  // the line this step writes (time stamp removed)
    // Another thread puts this message `feed_after` (scaled seconds) into the call.
    const char* feed = nullptr;
    uint8_t feed_type = 0;
    double feed_after = 0;
    // Bounds of the call's duration, scaled seconds.  A loaded machine only
    // makes calls late, so the upper bounds leave room and the waits that
    // must end early are long.
    double min_s = -1, max_s = -1;
};

// A fresh queue is made for each case, so nothing carries over from one case to the next.
struct Case {
    const char* name;
    std::vector<Put> puts;
    std::vector<Step> steps;
};

// Converts scaled seconds to real microseconds: at a scale of 0.1, 10 s becomes 1000000.
long scaled_us(double s) { return static_cast<long>(qv::scaled_seconds(s).count()); }

const std::vector<Case>& cases() {
    // Static, so the table is built once, on the first call.
    static const std::vector<Case> table = {
        {"put, put, insert: the inserted one first",
         {{"a", BPA_NOOP}, {"b", BPA_NOOP}, {"c", BPA_NOOP, 0, 0, 0, true}},
         {{Op::GetMsg, 0, "c"},
          {Op::GetMsg, 0, "a"},
          {Op::GetMsg, 0, "b"},
          {Op::GetMsg, 0, "", ETIMEDOUT}}},
        {"GetReply skips asyncs",
         {{"async", AC_SMACONFIGURED}, {"reply", BPA_NOOP}},
         {{Op::ReplyReady, 0, "true"},
          {Op::GetReply, 0, "reply"},
          {Op::ReplyReady, 0, "false"},
          {Op::GetReply, 0, "", ETIMEDOUT},
          {Op::GetMsg, 0, "async"}}},
        {"hardware-server notifications are neither reply nor async",
         {{"bpaup", HS_BPAUP}, {"illegal", MSG_ILLEGAL}, {"reserved", 15}},
         {{Op::ReplyReady, 0, "false"},
          {Op::AsyncReady, 0, "false"},
          {Op::MsgReady, 0, "true"},
          {Op::GetReply, 0, "", ETIMEDOUT},
          {Op::GetAsync, 0, "", ETIMEDOUT},
          {Op::GetMsg, 0, "bpaup"},
          {Op::GetMsg, 0, "illegal"},
          {Op::GetMsg, 0, "reserved"},
          {Op::MsgReady, 0, "false"}}},
        {"class borders",
         {{"t1", HS_REGISTRATION},
          {"t4", HS_RAW},
          {"t16", BPA_TYPEMODELSERIAL},
          {"t127", 127},
          {"t128", AH_VPORTDOWN},
          {"t255", 255}},
         {{Op::GetAsync, 0, "t128"},
          {Op::GetAsync, 0, "t255"},
          {Op::GetAsync, 0, "", ETIMEDOUT},
          {Op::GetReply, 0, "t1"},
          {Op::GetReply, 0, "t4"},
          {Op::GetReply, 0, "t16"},
          {Op::GetReply, 0, "t127"}}},
        {"VN_VNMEXIT is taken as reply, async and any, never as expired",
         {{"exit1", VN_VNMEXIT, 0, 0, 5},
          {"exit2", VN_VNMEXIT, 0, 0, 5},
          {"exit3", VN_VNMEXIT, 0, 0, 5}},
         {{Op::GetTime, 1000, "", ENOMSG},
          {Op::ReplyReady, 0, "true"},
          {Op::AsyncReady, 0, "true"},
          {Op::GetReply, 0, "exit1"},
          {Op::GetAsync, 0, "exit2"},
          {Op::GetMsg, 0, "exit3"}}},
        {"GetRPC takes the transaction's message",
         {{"t5", BPA_NOOP, 5}, {"t7", BPA_NOOP, 7}},
         {{Op::GetRPC, 0, "", ETIMEDOUT}, {Op::GetRPC, 7, "t7"}, {Op::GetMsg, 0, "t5"}}},
        {"GetTime compares whole seconds strictly",
         {{"l100", BPA_NOOP, 0, 0x21, 100}, {"l99", BPA_NOOP, 0, 0x2f, 99}},
         {{Op::GetTime, 100, "l99", 0, "LOG: MSGQ::GetTime Timeout for seq#2f"},
          {Op::GetTime, 100, "", ENOMSG},
          {Op::GetTime, 101, "l100", 0, "LOG: MSGQ::GetTime Timeout for seq#21"}}},
        {"GetSeq logs the queue and the outcome",
         {{"s1a", BPA_NOOP, 0, 0x1a}, {"s1b", BPA_NOOP, 0, 0x1b}},
         {{Op::GetSeq, 0x1b, "s1b", 0, "LOG: GetSeq {1a}{1b} - found a MSG with seq#1b"},
          {Op::GetSeq, 0x1c, "", ENOMSG, "LOG: GetSeq {1a} - seq# 1c not found"},
          {Op::MsgReady, 0, "true"},
          {Op::GetMsg, 0, "s1a"},
          {Op::GetSeq, 0x1a, "", ENOMSG, "LOG: GetSeq  - seq# 1a not found"}}},
        {"GetTid takes a transaction member",
         {{"other", BPA_NOOP, 3}, {"member", BPA_NOOP, 0x1c, 0, 0, false, 2}},
         {{Op::GetTid, 0x1c, "member", 0, "LOG: MSGQ::GetTid return TID 1c tseq 2"},
          {Op::GetTid, 0x1c, "", ENOMSG}}},
        {"EmptyMSGQ drops entries without destroying them",
         {{"a", BPA_NOOP}, {"b", AC_IPLREADY}},
         {{Op::Empty}, {Op::MsgReady, 0, "false"}, {Op::GetMsg, 0, "", ETIMEDOUT}}},
        {"zero time-out looks once",
         {},
         {{Op::GetMsg, 0, "", ETIMEDOUT, nullptr, nullptr, 0, 0, -1, 5.0}}},
        {"no limit waits until a match arrives",
         {{"async", AC_IPLREADY}},
         {{Op::GetReply, NO_LIMIT, "late", 0, nullptr, "late", BPA_NOOP, 1.0, 0.9, 30.0},
          {Op::GetMsg, 0, "async"}}},
        // The async comes long before the first wait would end, so a late
        // feeder under load cannot turn the case into a plain time-out.
        {"each wait is bounded anew: an async after 0.5 s restarts a 10 s wait",
         {},
         {{Op::GetReply, 10000000, "", ETIMEDOUT, nullptr, "async", AC_IPLREADY, 0.5, 10.4, 60.0},
          {Op::AsyncReady, 0, "true"},
          {Op::GetAsync, 0, "async"}}},
        {"a matching message ends a bounded wait",
         {},
         {{Op::GetAsync, 300000000, "fed", 0, nullptr, "fed", AC_IPLREADY, 0.5, 0.4, 250.0}}},
    };
    return table;
}

}  // namespace

// Runs each case in three stages: queue its messages, create those that feeders will deliver, then
// carry out the steps in order. Every step times its call and compares the result, errno, log line
// and duration with the table.
TEST(MSGQ, SelectionsOrderClassesTimeOutsAndLogLines) {
    (void)scale_set;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        MSGQ q;
        // Owns the messages throughout, while the queue holds plain pointers; a take is therefore
        // checked by comparing addresses.
        std::map<std::string, std::unique_ptr<MSG>> msgs;
        for (const Put& p : c.puts) {
            MSG* m = make_msg(p.type, 0, 0, p.tid, p.seq, p.life);
            m->tseq = static_cast<int16_t>(p.tseq);
            msgs[p.tag].reset(m);
            ASSERT_EQ(p.front ? q.InsertMsg(m) : q.PutMsg(m), 0);
        }
        for (const Step& s : c.steps) {
            // Created before any step runs, so the feeder thread needs only a ready pointer and
            // never touches the map.
            if (s.feed != nullptr) msgs[s.feed].reset(make_msg(s.feed_type));
        }
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // The lower bounds count from before the feeder starts (the call
            // cannot end before the feed), the upper ones from the call.
            auto fed_from = steady_clock::now();
            std::thread feeder;
            if (s.feed != nullptr) {
                MSG* fm = msgs[s.feed].get();
                feeder = std::thread([&q, fm, after = s.feed_after] {
                    std::this_thread::sleep_for(qv::scaled_seconds(after));
                    q.PutMsg(fm);
                });
            }
            timeval limit{0, 0};
            // Zero and NO_LIMIT both leave limit at zero; NO_LIMIT is then passed as a null
            // pointer instead. An arg of 10000000 means 10 scaled seconds, which at a scale of 0.1
            // gives a limit of 1 s and 0 us.
            if (s.arg > 0) {
                long us = scaled_us(s.arg / 1e6);
                limit = timeval{us / 1000000, us % 1000000};
            }
            timeval* tv = s.arg == NO_LIMIT ? nullptr : &limit;
            // Set up before the call so that it can pick up the line the call writes.
            LogTail log;
            // A non-null start value proves that a failed take sets the pointer to null itself.
            MSG* got = reinterpret_cast<MSG*>(1);
            int rc = 0;
            std::string ready;
            errno = 0;
            auto t0 = steady_clock::now();
            switch (s.op) {
                case Op::GetMsg:
                    rc = q.GetMsg(got, tv);
                    break;
                case Op::GetReply:
                    rc = q.GetReply(got, tv);
                    break;
                case Op::GetAsync:
                    rc = q.GetAsync(got, tv);
                    break;
                case Op::GetRPC:
                    // Here arg is the transaction number, but the code above has also turned it
                    // into a limit. For 7 that is 7 scaled microseconds, so the call hardly waits
                    // at all.
                    rc = q.GetRPC(got, static_cast<int>(s.arg), &limit);
                    break;
                case Op::GetSeq:
                    rc = q.GetSeq(got, static_cast<unsigned>(s.arg));
                    break;
                case Op::GetTime:
                    // The 999999 microseconds would make a life of 100 look expired at second 100
                    // if fractions counted. Only whole seconds may, so that message is taken at
                    // 101.
                    rc = q.GetTime(got, timeval{s.arg, 999999});
                    break;
                case Op::GetTid:
                    rc = q.GetTid(got, static_cast<int>(s.arg));
                    break;
                case Op::MsgReady:
                    ready = q.MsgReady() ? "true" : "false";
                    break;
                case Op::ReplyReady:
                    ready = q.ReplyReady() ? "true" : "false";
                    break;
                case Op::AsyncReady:
                    ready = q.AsyncReady() ? "true" : "false";
                    break;
                case Op::Empty:
                    q.EmptyMSGQ();
                    break;
            }
            // Saved at once, since joining the thread or reading the log could change errno.
            int err = errno;
            auto done = steady_clock::now();
            // Dividing by the scale brings real time back to the table's units: 1.05 s at a scale
            // of 0.1 counts as 10.5.
            double took = duration<double>(done - t0).count() / qv::time_scale();
            double since_feed = duration<double>(done - fed_from).count() / qv::time_scale();
            // Joined before any check, because a failing ASSERT returns from the test and
            // destroying a thread that is still joinable ends the process.
            if (feeder.joinable()) feeder.join();

            // Only the readiness tests fill this string, so it separates them from the takes.
            // Op::Empty has no result of its own; the steps after it show its effect.
            if (!ready.empty()) {
                EXPECT_EQ(ready, s.want);
            } else if (s.op != Op::Empty) {
                if (*s.want == '\0') {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(got, nullptr);
                    EXPECT_EQ(err, s.err);
                } else {
                    EXPECT_EQ(rc, 0);
                    EXPECT_EQ(got, msgs[s.want].get()) << "wanted " << s.want;
                }
            }
            // A null log makes no claim about what the step wrote.
            if (s.log != nullptr) {
                auto lines = log.lines();
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(without_stamp(lines[0]), s.log);
            }
            if (s.min_s >= 0) {
                // In the restarted wait the async arrives at 0.5 and a full 10 s follows, about
                // 10.5 in all. A wait that kept its first deadline would end near 10 and miss the
                // bound of 10.4.
                EXPECT_GE(since_feed, s.min_s);
            }
            if (s.max_s >= 0) {
                EXPECT_LE(took, s.max_s);
            }
        }
        q.EmptyMSGQ();  // the messages stay ours and are deleted here
    }
}

// Several producers and consumers on one queue: nothing lost, nothing taken
// twice (and, under ThreadSanitizer, no race).
TEST(MSGQ, ConcurrentPutsAndTakes) {
    MSGQ q;
    constexpr int producers = 4, per = 500;
    std::vector<std::thread> threads;
    std::atomic<int> taken{0};
    // One counter per sequence number, which the consumers raise from different threads.
    std::vector<std::atomic<int>> seen(producers * per);
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < per; ++i) {
                // The number p * per + i is unique, from 0 to 1999, and serves as the index into
                // seen. Odd i makes a reply and even i an async, so each producer sends 250 of
                // both.
                MSG* m = make_msg(i % 2 ? BPA_NOOP : AC_IPLREADY, 0, 0, 0, p * per + i);
                // Every seventh message goes in at the front, so both ends of the queue are
                // changed while others take from it.
                if (i % 7 == 0)
                    q.InsertMsg(m);
                else
                    q.PutMsg(m);
            }
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&q, &taken, &seen, c] {
            // The wait is bounded so that a consumer whose kind has run out returns to look at
            // taken again; with a null limit it could block for good.
            timeval limit{0, 200000};
            while (taken < producers * per) {
                MSG* m = nullptr;
                // One consumer takes only replies, one only asyncs and the third anything, so they
                // compete for both kinds.
                int rc = c == 0   ? q.GetReply(m, &limit)
                         : c == 1 ? q.GetAsync(m, &limit)
                                  : q.GetMsg(m, &limit);
                if (rc == 0) {
                    // The number must be read before the delete below; whoever takes a message
                    // owns it.
                    ++seen[m->hw.seqnum];
                    ++taken;
                    delete m;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken, producers * per);
    for (auto& s : seen) EXPECT_EQ(s, 1);
}

// A task's requests reach the output queue in one piece while another task
// queues too: nothing falls between them (between a table's open and its
// writes, another transfer of that table would take the service
// processor's one transfer away).
TEST(MSGQ, ABatchOfRequestsReachesTheOutputQueueInOnePiece) {
    MSGQ& out = MSGtbl::msgtbl[OUTPUT_MSGQ];
    // The output queue is shared by the whole process, so leftovers from other tests are removed
    // first.
    drain_queue(OUTPUT_MSGQ);
    constexpr int kBatch = 2000;
    PktLib init(INIT_MSGQ);
    loc_id_t cec{};
    cec.frame = 1;
    cec.uid = 1;
    // The requests gather in init until QueueRequests sends them. The wait for the other thread's
    // first message relies on this, since a request queued here would end it too early.
    for (int i = 0; i < kBatch; ++i) ASSERT_EQ(init.GetPollFreq(cec), 0);
    std::atomic<bool> done{false};
    std::thread other([&] {
        // Another task's singles, until the batch is in.
        while (!done) out.PutMsg(make_msg(BPA_NOOP, 2, 255, 0, 0, 0, RECOV_MSGQ));
    });
    // The other task runs before the batch goes.
    while (!out.MsgReady()) std::this_thread::yield();
    init.QueueRequests(0);
    // Set only after the batch is in, so the other thread competes for as long as the batch is
    // being queued.
    done = true;
    other.join();
    auto queued = drain_queue(OUTPUT_MSGQ);
    // Starting first at the size lets min pick the first match; the two indexes then mark the span
    // of this task's requests.
    size_t first = queued.size(), last = 0, mine = 0;
    for (size_t i = 0; i < queued.size(); ++i)
        if (queued[i]->hw.id == INIT_MSGQ) {
            first = std::min(first, i);
            last = i;
            ++mine;
        }
    ASSERT_EQ(mine, size_t(kBatch));
    // With exactly 2000 requests counted, a span of 2000 leaves no room for others; a single
    // message in between would make it 2001.
    EXPECT_EQ(last - first + 1, size_t(kBatch));
}

namespace {

// Another console's reply forwarded to a task queue is never taken as the
// answer to the task's own request; the task still sees it among its messages.
TEST(MSGQ, ForeignRepliesAreNotTakenAsReplies) {
    MSGQ q;
    MSG* foreign = make_msg(BPA_NOOP, 0, 0, 0, 7);
    // Both messages have the same type, so this flag is what makes GetReply pass over one and take
    // the other.
    foreign->foreign = true;
    q.PutMsg(foreign);
    EXPECT_FALSE(q.ReplyReady());
    MSG* got = nullptr;
    // A short bound, because the first GetReply finds no match and has to run into its time-out.
    timeval tv{0, 10000};
    EXPECT_EQ(q.GetReply(got, &tv), -1);
    EXPECT_EQ(got, nullptr);
    MSG* own = make_msg(BPA_NOOP, 0, 0, 0, 8);
    q.PutMsg(own);
    ASSERT_EQ(q.GetReply(got, &tv), 0);
    EXPECT_EQ(got, own);
    delete got;
    // GetMsg takes any message, so the foreign one, skipped but never removed, comes out now.
    ASSERT_EQ(q.GetMsg(got, &tv), 0);
    EXPECT_EQ(got, foreign);
    delete got;
}

}  // namespace
