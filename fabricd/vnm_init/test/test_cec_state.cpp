// The CEC download-window table and its summary counters: every transition,
// the refusals for CECs without a row, and calls from several threads while
// CECs are added.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "CecState.h"
#include "qv/timescale.h"
#include "tables_support.h"
#include "vnm/msg.h"
#include "vnm/msgtypes.h"

using namespace tables_test;
using S = CecState::cec_state_t;

namespace {

enum class Op { Begin, End, Response, Unanswered };
enum class Window { Unknown, Open, Closed };

struct Step {
    const char* name;
    S from;
    int users;  // window users before the step
    Window window;
    Op op;
    unsigned type;
    unsigned char status;
    int rc;
    S to;
    int usersAfter;
};

// A CEC in the given state with the given number of window users.
loc_id_t prepare(S state, int users, Window w) {
    loc_id_t l = cec(freshFrame(), 3);
    CS.addCec(l);
    for (int i = 0; i < users; ++i) CS.beginWindow(l);  // UNKNOWN stays UNKNOWN
    if (w == Window::Open) CS.setWindowOpen(l);
    if (w == Window::Closed) CS.setWindowClosed(l);
    CS.changeCecState(l, state);
    return l;
}

// The requests of the tasks in the order they are queued for the CEC.
class Wire {
  public:
    void send(const char* what) {
        std::lock_guard<std::mutex> g(lock);
        queued.push_back(what);
    }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> g(lock);
        return queued;
    }

  private:
    std::mutex lock;
    std::vector<std::string> queued;
};

// Runs `held` (a table operation whose request waits at the hold `wait`
// calls) and then `other` on a thread each.  A task that can pass the held
// request ends while it waits; one that cannot waits for it whatever the
// while.
template <class Held, class Other>
void race(Held held, Other other) {
    std::atomic<bool> holding{false}, go{false}, passed{false};
    auto wait = [&] {
        holding = true;
        while (!go) std::this_thread::yield();
    };
    std::thread first([&] { held(wait); });
    while (!holding) std::this_thread::yield();
    std::thread second([&] {
        other();
        passed = true;
    });
    const auto until = std::chrono::steady_clock::now() + qv::scaled_seconds(0.5);
    while (!passed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    go = true;
    first.join();
    second.join();
}

}  // namespace

TEST(CecStates, Transitions) {
    const Step steps[] = {
        {"begin on SMAS_CONFIGD", S::SMAS_CONFIGD, 0, Window::Unknown, Op::Begin, 0, 0, 1,
         S::WINDOW_WAIT, 1},
        {"second begin", S::WINDOW_WAIT, 1, Window::Unknown, Op::Begin, 0, 0, 2, S::WINDOW_WAIT, 2},
        {"begin on IPL_READY", S::IPL_READY, 0, Window::Unknown, Op::Begin, 0, 0, 1,
         S::PENDING_WINDOW_RESPONSE, 1},
        {"begin on IPL_READY, window closed", S::IPL_READY, 0, Window::Closed, Op::Begin, 0, 0, 1,
         S::PENDING_WINDOW_RESPONSE, 1},
        {"begin on IPL_READY, window open", S::IPL_READY, 0, Window::Open, Op::Begin, 0, 0, 1,
         S::IPL_DOWNLOAD, 1},
        {"begin elsewhere", S::INITIAL, 0, Window::Unknown, Op::Begin, 0, 0, 1, S::INITIAL, 1},
        {"begin reply 0", S::WINDOW_WAIT, 2, Window::Unknown, Op::Response, CSP_BEGINDOWNLOAD, 0, 2,
         S::DOWNLOAD, 2},
        {"begin reply 18", S::WINDOW_WAIT, 2, Window::Unknown, Op::Response, CSP_BEGINDOWNLOAD, 18,
         2, S::DOWNLOAD, 2},
        // A refusal answers one user's request, who gives its use back;
        // with another user left the state waits for that one's answer.
        {"begin reply 5", S::WINDOW_WAIT, 1, Window::Unknown, Op::Response, CSP_BEGINDOWNLOAD, 5, 1,
         S::TABLES_LOCKED, 1},
        {"begin reply 5, another user", S::WINDOW_WAIT, 2, Window::Unknown, Op::Response,
         CSP_BEGINDOWNLOAD, 5, 2, S::WINDOW_WAIT, 2},
        {"begin reply 5, window open for another user", S::IPL_DOWNLOAD, 2, Window::Open,
         Op::Response, CSP_BEGINDOWNLOAD, 5, 2, S::IPL_DOWNLOAD, 2},
        {"post-IPL begin reply 0", S::PENDING_WINDOW_RESPONSE, 1, Window::Unknown, Op::Response,
         CSP_BEGINDOWNLOAD, 0, 1, S::IPL_DOWNLOAD, 1},
        {"post-IPL begin reply 5", S::PENDING_WINDOW_RESPONSE, 1, Window::Unknown, Op::Response,
         CSP_BEGINDOWNLOAD, 5, 1, S::IPL_READY, 1},
        {"end reply", S::DOWNLOAD, 1, Window::Open, Op::Response, CSP_ENDDOWNLOAD, 0, 1,
         S::TABLES_LOCKED, 1},
        {"post-IPL end reply", S::IPL_DOWNLOAD, 1, Window::Open, Op::Response, CSP_ENDDOWNLOAD, 0,
         1, S::IPL_READY, 1},
        {"unknown reply type", S::DOWNLOAD, 1, Window::Open, Op::Response, 113, 0, -99, S::DOWNLOAD,
         1},
        {"end, window open", S::DOWNLOAD, 1, Window::Open, Op::End, 0, 0, 0, S::DOWNLOAD, 0},
        {"end, window closed", S::DOWNLOAD, 2, Window::Closed, Op::End, 0, 0, 1, S::TABLES_LOCKED,
         1},
        {"post-IPL end, window closed", S::IPL_DOWNLOAD, 1, Window::Closed, Op::End, 0, 0, 0,
         S::IPL_READY, 0},
        {"end without user", S::DOWNLOAD, 0, Window::Unknown, Op::End, 0, 0, -98, S::DOWNLOAD, 0},
        // The begin request's last answer lost: one use back, and the last
        // user's CEC as refused; other users' requests are still out.
        {"unanswered begin", S::WINDOW_WAIT, 1, Window::Unknown, Op::Unanswered, 0, 0, 0,
         S::TABLES_LOCKED, 0},
        {"unanswered post-IPL begin", S::PENDING_WINDOW_RESPONSE, 1, Window::Unknown,
         Op::Unanswered, 0, 0, 0, S::IPL_READY, 0},
        {"unanswered begin, another user", S::WINDOW_WAIT, 2, Window::Unknown, Op::Unanswered, 0, 0,
         1, S::WINDOW_WAIT, 1},
        {"unanswered without user", S::WINDOW_WAIT, 0, Window::Unknown, Op::Unanswered, 0, 0, -98,
         S::TABLES_LOCKED, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        loc_id_t l = prepare(s.from, s.users, s.window);
        int rc = s.op == Op::Begin        ? CS.beginWindow(l)
                 : s.op == Op::End        ? CS.endWindow(l)
                 : s.op == Op::Unanswered ? CS.windowUnanswered(l)
                                          : CS.windowResponse(l, s.type, s.status);
        EXPECT_EQ(rc, s.rc);
        S now{};
        CS.getCecState(l, now);
        EXPECT_EQ(now, s.to);
        EXPECT_EQ(CS.getWindowUseCount(l), s.usersAfter);
    }
}

// Begins left unanswered, or refused, while another user held on leave the
// CEC waiting for an answer no one will get; the last user's release ends
// the wait as a refusal would, queuing the end only for a window that may be
// open (the CEC waited for good, out of the IPL-ready list of microcode
// levels; after a refusal no end went and nothing settled it).
TEST(CecStates, TheLastReleaseEndsAWaitNoAnswerEnded) {
    struct Case {
        S from, to;
        int replies;
        unsigned char status;
        int rc;
        bool ended;
    };
    const Case cases[] = {{S::IPL_READY, S::IPL_READY, 2, 0, RC_TIMEOUT, true},
                          {S::SMAS_CONFIGD, S::TABLES_LOCKED, 2, 0, RC_TIMEOUT, true},
                          {S::IPL_READY, S::IPL_READY, 1, 5, 0, false},
                          {S::SMAS_CONFIGD, S::TABLES_LOCKED, 1, 5, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CecState::stateText(c.from)) + " status " +
                     std::to_string(c.status));
        loc_id_t l = cec(freshFrame(), 3);
        CS.addCec(l);
        CS.changeCecState(l, c.from);
        int ends = 0;
        auto end = [&ends] { return ++ends, true; };
        ASSERT_EQ(CS.beginWindow(l), 1);
        ASSERT_EQ(CS.beginWindow(l), 2);
        for (int i = 0; i < c.replies; ++i)
            EXPECT_EQ(CS.windowResponse(l, CSP_BEGINDOWNLOAD, c.status, true, c.rc), 2);
        EXPECT_EQ(CS.endWindow(l, end), 1);
        S waiting{};
        CS.getCecState(l, waiting);
        EXPECT_NE(waiting, c.to);
        bool ended = !c.ended;
        EXPECT_EQ(CS.endWindow(l, end, &ended), 0);
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(ends, c.ended ? 1 : 0);
        S now{};
        CS.getCecState(l, now);
        EXPECT_EQ(now, c.to);
    }
}

// A last release that queues no end (none given, or a backup's, which
// sends none) settles a CEC still waiting as a refusal does, unless a begin
// of its users is still out: then that begin's answer settles it.  (The CEC
// waited for good when no begin was out: a backup's use, a use taken
// without asking, or a begin whose answer was lost while another user held
// on.)
TEST(CecStates, ALastReleaseWithoutAnEndLeavesNoCecWaitingForNothing) {
    enum class Then { Nothing, Granted, Refused, Unanswered };
    struct Case {
        const char* name;
        bool asked;          // the first user's begin goes
        bool lostMeanwhile;  // its answer is lost while a second user holds on
        Then then;           // what comes after the last release
        S fromBoot, toBoot, fromIpl, toIpl;
    };
    const Case cases[] = {
        {"no begin asked", false, false, Then::Nothing, S::SMAS_CONFIGD, S::TABLES_LOCKED,
         S::IPL_READY, S::IPL_READY},
        {"its answer lost while another user held on", true, true, Then::Nothing, S::SMAS_CONFIGD,
         S::TABLES_LOCKED, S::IPL_READY, S::IPL_READY},
        {"begin out, then granted", true, false, Then::Granted, S::SMAS_CONFIGD, S::DOWNLOAD,
         S::IPL_READY, S::IPL_DOWNLOAD},
        {"begin out, then refused", true, false, Then::Refused, S::SMAS_CONFIGD, S::TABLES_LOCKED,
         S::IPL_READY, S::IPL_READY},
        {"begin out, then unanswered", true, false, Then::Unanswered, S::SMAS_CONFIGD,
         S::TABLES_LOCKED, S::IPL_READY, S::IPL_READY},
    };
    auto noEnd = [] { return false; };
    for (const Case& c : cases)
        for (const auto& [from, to] : {std::pair{c.fromBoot, c.toBoot}, {c.fromIpl, c.toIpl}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + CecState::stateText(from));
            loc_id_t l = cec(freshFrame(), 3);
            CS.addCec(l);
            CS.changeCecState(l, from);
            int begins = 0;
            auto begin = [&begins] { ++begins; };
            ASSERT_EQ(CS.beginWindow(l, c.asked ? CecStates::BeginDownload(begin) : nullptr), 1);
            ASSERT_EQ(begins, c.asked ? 1 : 0);
            S waiting{};
            CS.getCecState(l, waiting);
            if (c.lostMeanwhile) {
                ASSERT_EQ(CS.beginWindow(l), 2);
                EXPECT_EQ(CS.windowUnanswered(l), 1);
            }
            bool ended = true;
            EXPECT_EQ(CS.endWindow(l, noEnd, &ended), 0);
            EXPECT_FALSE(ended);
            S now{};
            CS.getCecState(l, now);
            EXPECT_EQ(now, c.then == Then::Nothing ? to : waiting) << CecState::stateText(now);
            if (c.then == Then::Granted) CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0);
            if (c.then == Then::Refused) CS.windowResponse(l, CSP_BEGINDOWNLOAD, 5);
            if (c.then == Then::Unanswered) CS.windowUnanswered(l);
            CS.getCecState(l, now);
            EXPECT_EQ(now, to) << CecState::stateText(now);
        }
}

// A window granted to this manager after every user has left with no end
// queued behind the begin is ended at once through the table, and the CEC
// goes on as an ended window leaves it; a user still holding on keeps it,
// and a backup sends no end.  (Granted with no one left to end it, the
// window stayed open until the CEC's own time-out: after a refusal of the
// first user's begin and a grant of a second user's who had left, or after
// a last release that queued no end while the begin was out.)
TEST(CecStates, AWindowGrantedAfterItsUsersLeftIsEnded) {
    enum class Before { FirstRefused, LeftWithoutEnd, HoldsOn, LeftWithEnd };
    struct Case {
        const char* name;
        Before before;
        bool sends;  // the grant's end goes (a backup's does not)
        int ends;    // ends queued in all
        bool closed;
    };
    const Case cases[] = {
        {"first refused, granted to one that left", Before::FirstRefused, true, 1, true},
        {"last release without an end", Before::LeftWithoutEnd, true, 1, true},
        {"last release without an end, a backup", Before::LeftWithoutEnd, false, 0, false},
        {"a user holds on", Before::HoldsOn, true, 0, false},
        {"its end queued at the last release", Before::LeftWithEnd, true, 1, true},
    };
    for (const Case& c : cases)
        for (const auto& [from, open, ended, next] :
             {std::tuple{S::SMAS_CONFIGD, S::DOWNLOAD, S::TABLES_LOCKED, S::TABLES_LOCKED},
              {S::IPL_READY, S::IPL_DOWNLOAD, S::IPL_READY, S::PENDING_WINDOW_RESPONSE}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + CecState::stateText(from));
            loc_id_t l = cec(freshFrame(), 3);
            CS.addCec(l);
            CS.changeCecState(l, from);
            int begins = 0, ends = 0;
            auto begin = [&begins] { ++begins; };
            auto end = [&ends] { return ++ends, true; };
            auto backup = [] { return false; };
            ASSERT_EQ(CS.beginWindow(l, begin), 1);
            if (c.before == Before::FirstRefused) {
                // A second user asks too and leaves at once; the first
                // user's begin is refused and its use goes back.
                ASSERT_EQ(CS.beginWindow(l, begin, CecStates::Asks::EVERY), 2);
                EXPECT_EQ(CS.endWindow(l, end), 1);
                EXPECT_EQ(CS.windowResponse(l, CSP_BEGINDOWNLOAD, 5, true, 0, end), 1);
                EXPECT_EQ(CS.endWindow(l, end), 0);
            } else if (c.before == Before::LeftWithoutEnd) {
                EXPECT_EQ(CS.endWindow(l, backup), 0);
            } else if (c.before == Before::LeftWithEnd) {
                EXPECT_EQ(CS.endWindow(l, end), 0);
            }
            ASSERT_EQ(ends, c.before == Before::LeftWithEnd ? 1 : 0);
            const int users = c.before == Before::HoldsOn ? 1 : 0;
            EXPECT_EQ(CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0, true, 0,
                                        c.sends ? CecStates::EndDownload(end) : backup),
                      users);
            EXPECT_EQ(ends, c.ends);
            S now{};
            CS.getCecState(l, now);
            EXPECT_EQ(now, c.closed ? ended : open) << CecState::stateText(now);
            // The next user, the first again, asks for the next window
            // behind the end: after the boot, it waits for the answer.
            const int asked = begins;
            EXPECT_EQ(CS.beginWindow(l, begin), users + 1);
            EXPECT_EQ(begins, asked + (users == 0 ? 1 : 0));
            CS.getCecState(l, now);
            EXPECT_EQ(now, c.closed ? next : open) << CecState::stateText(now);
        }
}

TEST(CecStates, WindowCycleAndTraces) {
    unsigned f = freshFrame();
    loc_id_t l = cec(f, 7);
    CS.addCec(l);
    CS.changeCecState(l, S::SMAS_CONFIGD);
    std::string log = written_by([&] { EXPECT_EQ(CS.beginWindow(l), 1); });
    std::string fc = "f" + std::to_string(f) + "-7";
    EXPECT_EQ(log, "CecStates::beginWindow: for " + fc +
                       " state Smas Configured use_count 0\n"
                       "CecStates::beginWindow: for " +
                       fc + " new state Waiting for DownloadWindow Response during CEC boot\n");
    // The open window keeps the state through a release; the end reply
    // locks the tables, and a later release finds them locked.
    EXPECT_EQ(CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0), 1);
    EXPECT_EQ(CS.beginWindow(l), 2);
    EXPECT_EQ(CS.endWindow(l), 1);
    EXPECT_STREQ(CS.CecStateStr(l), "IPL Download Window Open");
    log = written_by([&] { EXPECT_EQ(CS.windowResponse(l, CSP_ENDDOWNLOAD, 0), 1); });
    EXPECT_EQ(log, "CecStates::windowResponse: " + fc +
                       " response_type CSP_ENDDOWNLOAD state on entry IPL Download Window Open\n"
                       "CecStates::windowResponse: " +
                       fc + "  state on exit Tables Locked\n");
    EXPECT_EQ(CS.endWindow(l), 0);
    EXPECT_EQ(CS.endWindow(l), -98);
    EXPECT_STREQ(CS.CecStateStr(l), "Tables Locked");
    log = written_by([&] { EXPECT_EQ(CS.windowResponse(l, 113, 0), -99); });
    EXPECT_EQ(log, "CecStates::windowResponse: " + fc +
                       " response_type CSP_ENDDOWNLOAD state on entry Tables Locked\n"
                       "CecStates::windowResponse: " +
                       fc + " Error - unrecognized response type 113\n");
    log = written_by([&] { CS.changeCecState(l, S::IPL_READY); });
    EXPECT_EQ(log, "CecStates::changeCecState: change state for " + fc + " to IPL Ready\n");
}

// The last user's release queues the window's end in the same step as its
// count reaching 0, so a task taking the window meanwhile finds it ending:
// it asks for the next window, its begin behind the end, and waits for the
// answer, whether the window was one after the IPL or the CEC's boot
// window.  (Queued in a step of its own, the end could follow the other
// task's begin: the CEC granted that begin as the window open already,
// then ended the window and refused that task's writes.)
TEST(CecStates, TheLastReleaseEndsTheWindowBeforeTheNextTake) {
    const struct {
        S before, taken;
    } cases[] = {{S::IPL_READY, S::PENDING_WINDOW_RESPONSE}, {S::SMAS_CONFIGD, S::TABLES_LOCKED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(CecState::stateText(c.before));
        loc_id_t l = cec(freshFrame(), 3);
        CS.addCec(l);
        CS.changeCecState(l, c.before);
        ASSERT_EQ(CS.beginWindow(l), 1);
        CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0);
        Wire wire;
        race(
            [&](auto wait) {
                CS.endWindow(l, [&] {
                    wait();
                    wire.send("end");
                    return true;
                });
            },
            [&] {
                if (CS.beginWindow(l) == 1) wire.send("begin");
            });
        EXPECT_EQ(wire.order(), (std::vector<std::string>{"end", "begin"}));
        S s = S::UNKNOWN;
        CS.getCecState(l, s);
        EXPECT_EQ(s, c.taken) << CecState::stateText(s);
        EXPECT_EQ(CS.getWindowUseCount(l), 1);
        CS.endWindow(l);
    }
}

// The first user's begin is queued in the same step as its take, so a user
// joining the window while it is still being asked for finds the begin
// queued: its own begin, when it asks too, and its writes go behind it.
// (Queued in a step of its own, the begin could follow the joiner's writes,
// which the CEC refused as outside any window.)
TEST(CecStates, AJoinersWritesGoBehindTheFirstUsersBegin) {
    using A = CecStates::Asks;
    const struct {
        A first, joiner;
        std::vector<std::string> wire;
    } cases[] = {
        {A::FIRST, A::FIRST, {"begin", "write"}},
        {A::EVERY, A::EVERY, {"begin", "begin", "write"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire.size());
        loc_id_t l = cec(freshFrame(), 3);
        CS.addCec(l);
        CS.changeCecState(l, S::IPL_READY);
        Wire wire;
        race(
            [&](auto wait) {
                CS.beginWindow(
                    l,
                    [&] {
                        wait();
                        wire.send("begin");
                    },
                    c.first);
            },
            [&] {
                if (CS.beginWindow(
                        l, [&] { wire.send("begin"); }, c.joiner) == 2)
                    wire.send("write");
            });
        EXPECT_EQ(wire.order(), c.wire);
        EXPECT_EQ(CS.getWindowUseCount(l), 2);
        CS.endWindow(l);
        CS.endWindow(l);
    }
}

// With no user left, the window's end is queued in the same step as the
// count is read, so a task taking the window meanwhile asks for the next
// one behind that end; with a user left no end goes.  (Read and ended in
// two steps, the end could follow the other task's begin and close the
// window granted to it.)
TEST(CecStates, AnUnusedWindowEndsBeforeTheNextTake) {
    loc_id_t l = cec(freshFrame(), 3);
    CS.addCec(l);
    CS.changeCecState(l, S::IPL_READY);
    ASSERT_EQ(CS.beginWindow(l), 1);
    CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0);
    EXPECT_FALSE(CS.endUnused(l, [] { return ADD_FAILURE() << "ended in use", true; }));
    CS.endWindow(l);
    Wire wire;
    race(
        [&](auto wait) {
            EXPECT_TRUE(CS.endUnused(l, [&] {
                wait();
                wire.send("end");
                return true;
            }));
        },
        [&] { CS.beginWindow(l, [&] { wire.send("begin"); }); });
    EXPECT_EQ(wire.order(), (std::vector<std::string>{"end", "begin"}));
    S s = S::UNKNOWN;
    CS.getCecState(l, s);
    EXPECT_EQ(s, S::PENDING_WINDOW_RESPONSE) << CecState::stateText(s);
    CS.endWindow(l);
}

// The replies to a CEC's window requests are handled by the task that
// queued each request, the initialisation task's and the route task's on
// two threads, so a reply may be handled after the reply to a later request
// of the other task.  A reply acts only as the answer to the last request
// of its kind the table queued: an end reply a later begin followed leaves
// the window that begin opened (it used to close it under its user), a
// begin reply an end followed leaves the window closed as that end did (it
// used to reopen it); another manager's end closes the window whatever this
// manager queued.  Steps: T a take that queues its begin, R a release that
// queues the end, g a granted begin reply, e an end reply, x another
// manager's end reply.
TEST(CecStates, AWindowReplyActsOnlyOnTheRequestItAnswers) {
    const struct {
        const char* steps;
        S before, after;
    } cases[] = {
        {"TgRTge", S::IPL_READY, S::IPL_DOWNLOAD}, {"TgRTeg", S::IPL_READY, S::IPL_DOWNLOAD},
        {"TReg", S::IPL_READY, S::IPL_READY},      {"TReg", S::SMAS_CONFIGD, S::TABLES_LOCKED},
        {"TgRTgx", S::IPL_READY, S::IPL_READY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.steps) + " from " + CecState::stateText(c.before));
        loc_id_t l = cec(freshFrame(), 3);
        CS.addCec(l);
        CS.changeCecState(l, c.before);
        for (const char* p = c.steps; *p; ++p) {
            if (*p == 'T') CS.beginWindow(l, [] {});
            if (*p == 'R') CS.endWindow(l, [] { return true; });
            if (*p == 'g') CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0);
            if (*p == 'e' || *p == 'x') CS.windowResponse(l, CSP_ENDDOWNLOAD, 0, *p == 'e');
        }
        S s = S::UNKNOWN;
        CS.getCecState(l, s);
        EXPECT_EQ(s, c.after) << CecState::stateText(s);
    }
}

TEST(CecStates, RowsAndCecsWithoutRow) {
    unsigned f = freshFrame();
    unsigned before = CS.CecDataSize();
    CS.addCec(cec(f, 1, 0));
    CS.addCec(cec(f, 1, 5));  // another adapter of the same CEC
    CS.addCec(cec(f, 2, 0));
    ASSERT_EQ(CS.CecDataSize(), before + 2);
    EXPECT_EQ(CS.getCecIndex(cec(f, 1, 3)), before);
    EXPECT_EQ(CS.getCecIndex(cec(f, 2)), before + 1);
    EXPECT_EQ(CS.getLoc(before + 1).to_u32(), cec(f, 2).to_u32());
    EXPECT_EQ(CS.getLoc(before + 2).to_u32(), 0u);

    loc_id_t none = cec(f, 9);
    EXPECT_EQ(CS.getCecIndex(none), CS.CecDataSize());
    EXPECT_EQ(CS.beginWindow(none), -99);
    // Without a use, a user that asks for every use still asks the CEC.
    int begins = 0;
    const CecStates::BeginDownload ask = [&] { ++begins; };
    EXPECT_EQ(CS.beginWindow(none, ask, CecStates::Asks::EVERY), -99);
    EXPECT_EQ(CS.beginWindow(none, ask, CecStates::Asks::FIRST), -99);
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(CS.endWindow(none), -99);
    EXPECT_EQ(CS.windowResponse(none, CSP_BEGINDOWNLOAD, 0), -99);
    EXPECT_EQ(CS.setWindowOpen(none), -99);
    EXPECT_EQ(CS.setWindowClosed(none), -99);
    EXPECT_EQ(CS.getWindowUseCount(none), -99);
    EXPECT_STREQ(CS.CecStateStr(none), "");
    S st = S::DOWNLOAD;
    CS.getCecState(none, st);
    EXPECT_EQ(st, S::UNKNOWN);
    CS.setCecAsyncSeq(none, 7);
    EXPECT_EQ(CS.getCecAsyncSeq(none), 0);
    CS.changePendingLevel(none, "x");
    CS.changeUcodeLevel(none, "y");
    EXPECT_EQ(CS.getPendingLevel(none), "");
    EXPECT_EQ(CS.getUcodeLevel(none), "");
    CS.changeCecState(none, S::IPL_READY);
    EXPECT_EQ(CS.CecDataSize(), before + 2);

    // A new row, and the levels.
    loc_id_t l = cec(f, 1);
    EXPECT_STREQ(CS.CecStateStr(l), "Unknown");
    EXPECT_EQ(CS.getWindowUseCount(l), 0);
    CS.setCecAsyncSeq(l, 0xBEEF);
    EXPECT_EQ(CS.getCecAsyncSeq(cec(f, 1, 4)), 0xBEEF);
    CS.changePendingLevel(l, "2027.01");
    CS.changeUcodeLevel(l, "2026.11");
    EXPECT_EQ(CS.getUcodeLevel(l), "2026.11");
    CS.changeUcodeLevel(l);
    EXPECT_EQ(CS.getUcodeLevel(l), "2027.01");
    EXPECT_EQ(CS.getPendingLevel(l), "2027.01");
}

// The CEC reports IPL-ready while the window its boot opened is still in
// use, and the route task then takes a use of that window without asking
// for it again: the end of the window leaves the CEC IPL-ready, its level
// listed (it used to wait for a begin reply that never came).
TEST(CecStates, IplReadyInsideTheBootWindowEndsIplReady) {
    loc_id_t l = cec(freshFrame(), 1);
    CS.addCec(l);
    CS.changeCecState(l, S::SMAS_CONFIGD);
    ASSERT_EQ(CS.beginWindow(l), 1);
    ASSERT_EQ(CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0), 1);
    ASSERT_EQ(CS.endWindow(l), 0);
    CS.changeCecState(l, S::IPL_READY);
    CS.changeUcodeLevel(l, "L1");
    EXPECT_EQ(CS.beginWindow(l), 1);
    EXPECT_STREQ(CS.CecStateStr(l), "Post-IPL Download Window Open");
    EXPECT_EQ(CS.endWindow(l), 0);
    EXPECT_EQ(CS.windowResponse(l, CSP_ENDDOWNLOAD, 0), 0);
    EXPECT_STREQ(CS.CecStateStr(l), "IPL Ready");
    std::list<ucodeInfo> got;
    CS.listUcodeLevel(got);
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [&](const ucodeInfo& u) {
                                return u.frame == int(l.frame) && u.cage == 1 &&
                                       u.timestamp == "L1";
                            }),
              1);
}

TEST(CecStates, ListUcodeLevelTakesIplReadyCecsInRowOrder) {
    unsigned f = freshFrame();
    const struct {
        unsigned cage;
        S state;
        const char* level;
    } rows[] = {{4, S::IPL_READY, "L4"},
                {2, S::DOWNLOAD, "L2"},
                {9, S::IPL_READY, "L9"},
                {1, S::IPL_DOWNLOAD, "L1"}};
    for (const auto& r : rows) {
        CS.addCec(cec(f, r.cage));
        CS.changeCecState(cec(f, r.cage), r.state);
        CS.changeUcodeLevel(cec(f, r.cage), r.level);
    }
    std::list<ucodeInfo> got{{1, 1, "kept"}};
    EXPECT_EQ(CS.listUcodeLevel(got), 0);
    std::vector<std::string> mine;
    for (const ucodeInfo& u : got)
        if (u.frame == int(f)) mine.push_back(std::to_string(u.cage) + ":" + u.timestamp);
    EXPECT_EQ(got.front().timestamp, "kept");
    EXPECT_EQ(mine, (std::vector<std::string>{"4:L4", "9:L9"}));
}

TEST(CecSum, RowsFollowTheCecs) {
    unsigned f = freshFrame();
    loc_id_t a = cec(f, 1), b = cec(f, 2);
    CecSummary.addCec(a);
    unsigned ia = CS.getCecIndex(a);
    CecSummary.addCec(cec(f, 1, 6));  // the same CEC: no second row
    CecSummary.addCec(b);
    unsigned ib = CS.getCecIndex(b);
    ASSERT_EQ(ib, ia + 1);
    ASSERT_EQ(CS.CecDataSize(), ib + 1);
    // A CEC added to the table alone still gets the counters of its row.
    loc_id_t c = cec(f, 3);
    CS.addCec(c);
    CecSummary.addCec(cec(f, 4));

    for (int i = 0; i < 3; ++i) CecSummary.bumpTableDownLoadErrors(a);
    CecSummary.bumpTableDownLoadErrors(b);
    CecSummary.bumpTableDownLoadErrors(c);
    CecSummary.setTotalSmas(a, 8);
    CecSummary.setTotalSmas(b, 6);
    CecSummary.setTotalSmas(cec(f, 5), 1);  // no row: nothing
    EXPECT_EQ(CecSummary.getSumData(ia).tableDownLoadErrors, 3u);
    EXPECT_EQ(CecSummary.getSumData(ia).totalSmas, 8u);
    EXPECT_EQ(CecSummary.getSumData(ib).tableDownLoadErrors, 1u);
    EXPECT_EQ(CecSummary.getSumData(CS.getCecIndex(c)).tableDownLoadErrors, 1u);
    EXPECT_EQ(CecSummary.getSumData(CS.getCecIndex(cec(f, 4))).tableDownLoadErrors, 0u);

    CecSummary.reset(a);
    EXPECT_EQ(CecSummary.getSumData(ia).tableDownLoadErrors, 0u);
    EXPECT_EQ(CecSummary.getSumData(ia).totalSmas, 0u);
    EXPECT_EQ(CecSummary.getSumData(ib).tableDownLoadErrors, 1u);
    EXPECT_EQ(CecSummary.getSumData(ib).totalSmas, 6u);
}

// Four threads use their own objects, as the tasks do, while one of them
// adds CECs; run under ThreadSanitizer in the thread-sanitizer build.
TEST(CecStates, FourThreadsWhileCecsAreAdded) {
    const unsigned f = freshFrame();
    // The added CECs: frames of their own, 256 cages each.
    auto added = [](int n) { return cec(3000 + unsigned(n) / 256, unsigned(n) % 256); };
    constexpr int kMaxAdded = 4000;
    constexpr int kRounds = 300;
    std::vector<loc_id_t> own;
    for (unsigned t = 0; t < 3; ++t) {
        own.push_back(cec(f, t));
        CS.addCec(own.back());
        CS.changeCecState(own.back(), S::SMAS_CONFIGD);
    }
    std::atomic<bool> wrong{false};
    std::atomic<int> ready{0}, workersLeft{3}, nAdded{0};
    auto startTogether = [&] {
        ++ready;
        while (ready.load() < 4) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    // Adds CECs for as long as the others run.
    threads.emplace_back([&] {
        CecSum sum;
        startTogether();
        for (int i = 0; i < kMaxAdded && workersLeft.load() > 0; ++i) {
            sum.addCec(added(i));
            sum.bumpTableDownLoadErrors(added(i));
            nAdded = i + 1;
        }
    });
    for (unsigned t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            CecStates mine;
            loc_id_t l = own[t];
            startTogether();
            for (int r = 0; r < kRounds; ++r) {
                if (mine.beginWindow(l) != r + 1) wrong = true;
                unsigned n = mine.CecDataSize();
                unsigned i = mine.getCecIndex(l);
                if (i >= n || mine.getLoc(i).uid != l.uid) wrong = true;
                std::list<ucodeInfo> levels;
                mine.listUcodeLevel(levels);
                (void)mine.CecStateStr(added(r));
            }
            for (int r = kRounds; r > 0; --r)
                if (mine.endWindow(l) != r - 1) wrong = true;
            --workersLeft;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrong);
    // Every use given back and no begin asked for: no CEC is left waiting.
    for (unsigned t = 0; t < 3; ++t) {
        EXPECT_EQ(CS.getWindowUseCount(own[t]), 0);
        S st{};
        CS.getCecState(own[t], st);
        EXPECT_EQ(st, S::TABLES_LOCKED);
    }
    for (int i = 0; i < nAdded; ++i) {
        unsigned idx = CS.getCecIndex(added(i));
        ASSERT_LT(idx, CS.CecDataSize());
        EXPECT_EQ(CecSummary.getSumData(idx).tableDownLoadErrors, 1u) << i;
    }
}
