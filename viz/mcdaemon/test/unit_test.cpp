// The hub's parts in one process, in the sandbox (its fixed paths are the
// sandbox's own): scheduler, waits, memory and control blocks, search trees,
// catalogue, definition files, stream I/O, one turn of the control loop, the
// default log's rotation, the message trace and the class database in
// memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mccommon/cdb_format.h"
#include "mcd_fetch.h"
#include "mcd_handles.h"
#include "mcd_messages.h"
#include "mcd_parts.h"
#include "mcd_qdef.h"
#include "mcd_sami.h"
#include "mcd_shm.h"
#include "mcd_smallvec.h"
#include "mcd_validate.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "secgate/secgate.h"
#include "unit_support.h"
#include "wireconv/qv_pmsg.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, clang through __has_feature. Both
// branches set the same name, so the two places further down that care about leak checking test
// one macro whichever compiler built the file.
#define QV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_LEAK_CHECKED 1
#endif
#endif
#ifndef QV_LEAK_CHECKED
// Defined as 0 rather than left undefined, so a plain #if works later on, and a build without the
// sanitizer neither includes lsan_interface.h nor refers to the __lsan functions, which it would
// have nothing to link with.
#define QV_LEAK_CHECKED 0
#endif
#if QV_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace fs = std::filesystem;

// ---- the parts a turn of the loop hands work to, recorded ------------------

namespace {
// Shared by the callbacks of this file: each appends a short text when it runs, and a test
// compares the whole vector, so that both a missing call and a wrong order show. It outlives a
// test, hence the clear() at the start of the tests and fixtures that use it.
std::vector<std::string> journal;
bool stop_while_routing = false;
}  // namespace

// Has external linkage, unlike its neighbours, so that the loop's call for commands to route ends
// up in this function. It records that routing was reached and leaves the command it is given
// untouched, which is why a zeroed ctb on the stack is enough to trigger it.
void rtg_route_cmds(ctb*) {
    journal.push_back("route");
    if (stop_while_routing) monitord_flags |= kFlagStopNormal;
}
namespace {
// Takes the place of the scheduler's query wake-up function in the instance-wait test. The context
// must be a C string there, since it is written out as text: context "a", wake value 0 and caller
// 11 give "a:0:11".
void record_query_wake(SchedInst*, void* context, uint32_t wake, uint32_t caller) {
    journal.push_back(std::string(static_cast<const char*>(context)) + ":" + std::to_string(wake) +
                      ":" + std::to_string(caller));
}
}  // namespace

namespace {

// Replaces whatever the file held before. The stream is a temporary, so it is flushed and closed
// at the end of the statement and the code under test can open the file as soon as this returns.
void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// ---- scheduler ----------------------------------------------------------------

struct itimerval fake_timer {};
// Mirrors setitimer's contract: the old value is handed out before the new one is stored. The
// stored time does not run down and no SIGALRM comes of it, so a test that wants time to pass
// edits fake_timer.it_value itself, and the scheduler then takes that as the time left.
int fake_setitimer(int, const struct itimerval* value, struct itimerval* old) {
    if (old != nullptr) *old = fake_timer;
    fake_timer = *value;
    return 0;
}

// The plainest scheduler action: its first argument is the text to record. The tests pass string
// literals with the const cast away, which works because the text is just read.
void note(void* what, void*) { journal.push_back(static_cast<const char*>(what)); }

// Gives the queue as the scheduler stores it: each number is the delay after the element before
// it, not after now. Three actions due together in two seconds read as {2, 0, 0}. The buffer takes
// 64 elements, more than the tests here look at in one go.
std::vector<double> queue_times() {
    double t[64];
    size_t n = sched_queue_times(t, 64);
    return std::vector<double>(t, t + n);
}

class Scheduler : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come before the first sched_action of a test: with the real setitimer a SIGALRM
        // could arrive seconds later in the middle of some other test.
        sched_setitimer = fake_setitimer;
        fake_timer = {};
        journal.clear();
    }
    void TearDown() override {
        // Every test leaves the queue empty.
        while (!queue_times().empty()) sched_process_work_queue();
        // Zero-delay actions leave this flag and kFlagNoWait set as a request to skip the next
        // wait. They are cleared so that a following test which expects them to be set proves that
        // its own call did it, and a later loop test does not skip its first wait.
        caught_alrm = 0;
        monitord_flags &= ~kFlagNoWait;
    }
};

TEST_F(Scheduler, DelaysRoundUpToHalfSeconds) {
    const double cases[][2] = {{0.2, 0.5}, {0.5, 0.5}, {0.7, 1.0}, {3.0, 3.0}, {0, 0}, {1.25, 1.5}};
    for (const auto& c : cases) EXPECT_EQ(c[1], sched_round_delay(c[0])) << c[0];
}

// B finds A at the same instant and goes behind it. C then goes behind A as well, ahead of B, so
// the batch reads A, C, B. Code that relies on the order of same-time actions has to reckon with
// this.
TEST_F(Scheduler, SameTimeActionsRunAsACB) {
    sched_action(note, const_cast<char*>("A"), 2.0);
    sched_action(note, const_cast<char*>("B"), 2.0);
    sched_action(note, const_cast<char*>("C"), 2.0);
    // The first element carries the full two seconds and the other two carry 0, which marks them
    // as part of the same batch. The timer is armed once, for the front.
    EXPECT_EQ((std::vector<double>{2.0, 0, 0}), queue_times());
    EXPECT_EQ(2, fake_timer.it_value.tv_sec);
    // One call runs the front element and the elements after it whose difference is 0, so a single
    // alarm serves the three of them.
    sched_process_work_queue();
    EXPECT_EQ((std::vector<std::string>{"A", "C", "B"}), journal);
}

// The front element keeps the time left on the timer; a nearer action goes
// in front of it.
TEST_F(Scheduler, NewActionBeforeTheFrontTakesTheTimeLeft) {
    sched_action(note, const_cast<char*>("old"), 3.0);
    // Stands for 1.7 seconds having passed. The scheduler has to ask the timer for the remaining
    // time, because the 3.0 stored with the element is out of date by now.
    fake_timer.it_value = {1, 300000};  // 1.3 s left
    sched_action(note, const_cast<char*>("new"), 1.0);
    const std::vector<double> times = queue_times();
    ASSERT_EQ(2u, times.size());
    EXPECT_EQ(1.0, times[0]);
    // The old action was due in 1.3 s and the new one takes the first 1.0 s of it, leaving 0.3 s
    // after the new front. The difference is not exact in binary, hence the tolerance. The
    // remainder is kept as it is, not rounded up to a half second like a fresh delay.
    EXPECT_NEAR(0.3, times[1], 1e-9);
    EXPECT_EQ(1, fake_timer.it_value.tv_sec);
    EXPECT_EQ(0, fake_timer.it_value.tv_usec);
    sched_process_work_queue();
    EXPECT_EQ((std::vector<std::string>{"new"}), journal);
    EXPECT_EQ(0, fake_timer.it_value.tv_sec);
    // Once the new front has run, the timer is armed with the 0.3 s the old action still needs, so
    // it comes due 3.0 s after it was scheduled, as asked.
    EXPECT_EQ(300000, fake_timer.it_value.tv_usec);
}

// Actions scheduled more often than every quarter second (a client
// connecting ten times a second, each connection its timeouts) leave the
// front action's time running down: it comes due when it was meant to.
TEST_F(Scheduler, FrequentSchedulingDoesNotPostponeTheFront) {
    // Nineteen steps of a tenth of a second use up 1.9 s of the 2.0 s. If an insert rounded the
    // time left up to a half second, the 1.9 s after the first step would turn into 2.0 s again
    // and the front would stay out of reach.
    sched_action(note, const_cast<char*>("due"), 2.0);
    for (int i = 0; i < 19; ++i) {
        // A tenth of a second passes on the armed timer.
        timeval& left = fake_timer.it_value;
        // Time passes by hand: take 100,000 microseconds off and borrow a second if that goes
        // below zero. From {2 s, 0} the first step gives {1 s, 900000}.
        left.tv_usec -= 100000;
        if (left.tv_usec < 0) {
            left.tv_usec += 1000000;
            --left.tv_sec;
        }
        // Lands far behind the front, so nothing about the front's due time should change. What is
        // tested is the side effect of each insert on the timer that is already running.
        sched_action(note, const_cast<char*>("timeout"), 60.0);
    }
    EXPECT_EQ(0, fake_timer.it_value.tv_sec);
    EXPECT_EQ(100000, fake_timer.it_value.tv_usec);
    // One batch, and it holds just the front: the nineteen timeouts are nearly a minute away and
    // must not be pulled along. The fixture runs them when it empties the queue.
    sched_process_work_queue();
    EXPECT_EQ((std::vector<std::string>{"due"}), journal);
}

// An action later than all the others joins at the end without a walk;
// the end's time follows every change of the list (an insert in the
// middle, the front's time left, batches run, the list emptied), so that
// later ones still land where a walk would put them.
TEST_F(Scheduler, LaterActionsJoinAtTheEndWhereAWalkWouldPutThem) {
    auto at = [](const char* name, double seconds) {
        sched_action(note, const_cast<char*>(name), seconds);
    };
    at("A", 5);
    at("B", 10);   // after all: the end
    at("C", 10);   // the last instant: in B's batch, after B
    at("D", 7);    // in the middle
    at("E", 20);   // the end again
    at("F", 0.5);  // the front
    // In absolute times the queue is F 0.5, A 5, D 7, B 10, C 10, E 20. The differences follow: 5
    // - 0.5 = 4.5, then 2, 3, 0 and 10.
    EXPECT_EQ((std::vector<double>{0.5, 4.5, 2, 3, 0, 10}), queue_times());
    sched_process_work_queue();    // F
    fake_timer.it_value = {3, 0};  // of A's 4.5 s, 1.5 s have passed
    at("G", 17);                   // 14 s after A: between C and E
    at("H", 21);                   // after E: the end
    // A is due in 3 s, D 2 s later, B 3 s after D and C with B. G at 17 s is 9 s after C, which is
    // due at 8 s. E is due at 18 s, 1 s after G, and H at 21 s, 3 s after E. A stale time for the
    // end of the list would misplace H.
    EXPECT_EQ((std::vector<double>{3, 2, 3, 0, 9, 1, 3}), queue_times());
    while (!queue_times().empty()) sched_process_work_queue();
    // Running the queue dry confirms the same placement by execution: G falls between C and E
    // although it was scheduled after both.
    EXPECT_EQ((std::vector<std::string>{"F", "A", "D", "B", "C", "G", "E", "H"}), journal);
    // With the list emptied, the remembered time of its end must be back at zero. If the old end
    // were kept, J would be compared with a moment that no longer means anything, and the
    // difference of 1 s would not come out.
    at("I", 3);  // an empty list again
    at("J", 4);
    EXPECT_EQ((std::vector<double>{3, 1}), queue_times());
}

// Actions scheduled while due ones run wait for a later turn, in the order
// they were scheduled, even with no delay.
void schedule_two(void*, void*) {
    // Runs as the due action itself and schedules two more from inside the batch. They carry no
    // delay, so a loop that simply went on while the front is due would run them in the same call.
    journal.push_back("first");
    sched_action(note, const_cast<char*>("x"), 0);
    sched_action(note, const_cast<char*>("y"), 0);
}

TEST_F(Scheduler, ActionsScheduledWhileRunningWaitForTheNextBatch) {
    sched_action(schedule_two, nullptr, 1.0);
    sched_process_work_queue();
    EXPECT_EQ((std::vector<std::string>{"first"}), journal);
    // Both new actions wait with difference 0, and in the order x, y. That differs from the A, C,
    // B order of actions with the same non-zero delay.
    EXPECT_EQ((std::vector<double>{0, 0}), queue_times());
    // Since the new front is due at once, the timer cannot announce it: an interval timer set to
    // zero is disarmed. The flag pretends the alarm has come, and kFlagNoWait keeps the loop from
    // blocking before it looks at the queue.
    EXPECT_TRUE(caught_alrm);
    EXPECT_TRUE(monitord_flags & kFlagNoWait);
    sched_process_work_queue();
    EXPECT_EQ((std::vector<std::string>{"first", "x", "y"}), journal);
}

// The same shortcut on an empty queue: no timer is set for a zero delay, the two flags carry the
// request instead. A zero it_value would otherwise mean that no alarm comes and the action waits
// for some unrelated event.
TEST_F(Scheduler, ZeroDelayOnAnEmptyQueueSkipsTheNextWait) {
    sched_action(note, const_cast<char*>("now"), 0);
    EXPECT_TRUE(caught_alrm);
    EXPECT_TRUE(monitord_flags & kFlagNoWait);
    EXPECT_EQ(0, fake_timer.it_value.tv_sec);
    EXPECT_EQ(0, fake_timer.it_value.tv_usec);
}

// ---- waits ------------------------------------------------------------------

void woken(void* key, void* data, uint32_t wake) {
    // Writes key, data and wake value as "k1/d2=7". Key and data are the waiter's own pointers, so
    // a wake-up sent with kAnyData still shows which waiter it reached. Both must be C strings in
    // the tests that use it.
    journal.push_back(std::string(static_cast<const char*>(key)) + "/" +
                      static_cast<const char*>(data) + "=" + std::to_string(wake));
}

// Three waits over two keys and two data values cover the matching: the exact pair first, then a
// key with any data, then cancellation. The third wait, k2/d1, shares its data with one wait and
// its key with none, so a match on data alone would show up.
TEST(Waits, KeyWakeupsMatchKeyAndData) {
    journal.clear();
    char k1[] = "k1", k2[] = "k2", d1[] = "d1", d2[] = "d2";
    sched_wait(woken, k1, d1);
    sched_wait(woken, k1, d2);
    sched_wait(woken, k2, d1);
    // Picks k1/d2 and leaves k1/d1 and k2/d1 waiting. The awake flag tells the loop that the awake
    // queue has something to process, and sched_process_awake_queue clears it once the queue has
    // been worked off.
    sched_wakeup(k1, d2, 7);
    EXPECT_TRUE(monitord_flags & kFlagAwake);
    sched_process_awake_queue();
    EXPECT_EQ((std::vector<std::string>{"k1/d2=7"}), journal);
    EXPECT_FALSE(monitord_flags & kFlagAwake);
    // The wildcard stands for the data only. Of the two waits left it reaches k1/d1 and not k2/d1,
    // and the wake value 8 replaces nothing in the entry recorded before.
    sched_wakeup(k1, kAnyData, 8);
    sched_process_awake_queue();
    EXPECT_EQ((std::vector<std::string>{"k1/d2=7", "k1/d1=8"}), journal);
    // A cancelled wait is gone from the waiting and from the awake queue.
    sched_wait(woken, k1, d1);
    // Moves k2/d1 over to the awake queue without processing it, so that the cancel on the next
    // line has to find it there. The cancel for k1 after it finds its wait on the waiting queue,
    // and the wake-up with 9 then has nobody left to reach.
    sched_wakeup(k2, kAnyData, 1);
    sched_cancel_wait(k2, d1);
    sched_cancel_wait(k1, kAnyData);
    sched_wakeup(k1, kAnyData, 9);
    sched_process_awake_queue();
    EXPECT_EQ(2u, journal.size());
}

// Waiters on an instance carry a bit mask of what they need, and the instance carries what is
// available. With 0x1 available, a (needs 0x1) can go and b (needs 0x3 in the first word and 0x4
// in the second) cannot.
TEST(Waits, InstanceWaitersNeedEveryBitOfTheirMask) {
    journal.clear();
    // The hook is one variable for the process, so the previous function is kept and put back at
    // the end. The checks in between are EXPECT, which do not leave the function early, so the
    // restore is reached.
    auto* const saved_fn = sched_qry_awake_fn;
    sched_qry_awake_fn = record_query_wake;
    uint32_t avail[2] = {0x1, 0};
    SchedInst inst;
    // The mask length is in bytes: 8 covers the two 32-bit words of avail and of the need masks.
    // The instance keeps a pointer to avail, so the array must live as long as waiters do.
    inst.mask_len = 8;
    inst.avail = avail;
    const uint32_t need_a[2] = {0x1, 0}, need_b[2] = {0x3, 0x4};
    char a[] = "a", b[] = "b";
    sched_wait_ri(&inst, a, need_a, 11);
    sched_wait_ri(&inst, b, need_b, 12);
    EXPECT_TRUE(inst.waiters);
    // Wake value 0 means the mask decides. Only a qualifies, and the instance stays marked as
    // having waiters because b is left on its list.
    sched_wakeup_ri(&inst, 0);
    EXPECT_TRUE(monitord_flags & kFlagQryAwake);
    sched_process_qry_awake_queue();
    EXPECT_EQ((std::vector<std::string>{"a:0:11"}), journal);
    EXPECT_TRUE(inst.waiters) << "b still waits";
    // The available bits have not changed, yet b is woken now: a non-zero wake value reaches a
    // waiter whatever its mask says, and is handed on so that the waiter can tell the difference
    // ("b:1:12"). With the last waiter gone the list head is null and the mark is cleared.
    sched_wakeup_ri(&inst, 1);
    sched_process_qry_awake_queue();
    EXPECT_EQ((std::vector<std::string>{"a:0:11", "b:1:12"}), journal);
    EXPECT_FALSE(inst.waiters);
    EXPECT_EQ(nullptr, inst.first);
    sched_qry_awake_fn = saved_fn;
}

// ---- memory ------------------------------------------------------------------

TEST(Memory, IndexTablesGrowBy32AndTryTheNextIndexFirst) {
    // The table is created by the first save through the pointer to the pointer, and may be
    // replaced or freed by later calls. That is the reason the functions which change it take &t
    // while the lookup takes t.
    IndexTable* t = nullptr;
    int blocks[40];
    for (int i = 0; i < 32; ++i) EXPECT_EQ(i, save_ptr_get_index(&t, &blocks[i]));
    // The first table has room for 32 pointers, indices 0 to 31. One more pointer adds another 32,
    // so the highest index becomes 63.
    EXPECT_EQ(31, t->highest);
    EXPECT_EQ(32, save_ptr_get_index(&t, &blocks[32]));
    EXPECT_EQ(63, t->highest);
    // Index 5 freed while 33 is next: 33 comes before 5 is used again.
    remove_ptr_for_index(&t, 5);
    // The search for a free index starts behind the one given out last and not at the bottom. A
    // number just freed therefore stays unused for a while, which keeps a late answer that names
    // it from meeting a new owner at once.
    EXPECT_EQ(33, save_ptr_get_index(&t, &blocks[33]));
    EXPECT_EQ(&blocks[33], ptr_for_index(t, 33));
    // Frees the 34 pointers, index 5 among them a second time, which the table has to put up with.
    // A table that has grown is given back with its last pointer and the caller's pointer turns
    // null.
    for (int i = 0; i < 34; ++i) remove_ptr_for_index(&t, static_cast<uint16_t>(i));
    EXPECT_EQ(nullptr, t) << "the last removal frees the table";
    EXPECT_EQ(0, save_ptr_get_index(&t, &blocks[0]));
    EXPECT_EQ(1, save_ptr_get_index(&t, &blocks[1]));
    remove_ptr_for_index(&t, 0);
    remove_ptr_for_index(&t, 1);
    // A table of the first size stays once empty and numbers from 0 again.
    ASSERT_NE(nullptr, t);
    // Unlike the grown table above, one of the first size is kept when it runs empty. Its
    // numbering starts over too: the next save gets 0 although 1 was given out last.
    EXPECT_EQ(0, t->in_use);
    EXPECT_EQ(nullptr, ptr_for_index(t, 1));
    EXPECT_EQ(0, save_ptr_get_index(&t, &blocks[2]));
    EXPECT_EQ(&blocks[2], ptr_for_index(t, 0));
    remove_ptr_for_index(&t, 0);
    // Since the small table stays after its last removal, it is up to the test to release it.
    monitord_free(t);
}

// The cache starts empty in each test: blocks left by others would change
// which block a request gets.
class HubCache : public ::testing::Test {
  protected:
    // Two things must hold before a cache test starts: the cache is empty, so that a block it
    // returns can be traced to this test, and it is claimed by the thread that runs the test,
    // since blocks freed by other threads bypass it.
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        // A skip inside SetUp also skips the test body. The checks on reused addresses and cached
        // bytes have no meaning when blocks are not cached.
        GTEST_SKIP() << "under ASan every block goes back to the C library";
#endif
        hub_cache_release();
        ASSERT_TRUE(hub_cache_claim());
    }
};

// Requests fall into size classes, and a freed block serves a later request of the same class. 24
// and 17 share a class, so the block comes back. 40 and 24 do not, in either direction: a larger
// block is not used for a smaller class.
TEST_F(HubCache, ABlockGivenBackServesTheNextRequestOfItsClassOnly) {
    // kept: the freed block waits in the cache; same: the request gets it.
    struct {
        size_t freed, asked;
        bool kept, same;
    } cases[] = {
        {24, 24, true, true},       {24, 17, true, true},   {40, 24, true, false},
        {24, 40, true, false},      {104, 104, true, true}, {1000, 1000, true, true},
        {1000, 900, true, false},    // 900 is a smaller class
        {2000, 2000, false, false},  // past the largest class: to the C library
    };
    for (const auto& k : cases) {
        // Each case starts from nothing, so hub_cache_bytes() says directly whether the one block
        // just freed was kept. Claiming again from the thread that already holds the cache is
        // allowed.
        hub_cache_release();
        ASSERT_TRUE(hub_cache_claim());
        void* p = monitord_malloc(k.freed);
        // Fills the block before it is freed, so that a cached block handed out by
        // monitord_malloc_clear without clearing would show 0xab in the check below.
        std::memset(p, 0xab, k.freed);
        monitord_free(p);
        EXPECT_EQ(k.kept, hub_cache_bytes() != 0) << k.freed;
        auto* q = static_cast<uint8_t*>(monitord_malloc_clear(k.asked));
        // Addresses are compared just for blocks the cache kept. A block that went to the C
        // library may well come back at the same address, which would say nothing about the cache.
        if (k.kept) {
            EXPECT_EQ(k.same, p == static_cast<void*>(q)) << k.freed << " -> " << k.asked;
        }
        // Asks the C library how much room the block has. This works because a cached block is an
        // ordinary malloc block that is passed on unchanged, and it proves that the class chosen
        // is large enough for the request.
        EXPECT_GE(malloc_usable_size(q), k.asked);
        // Cleared where the caller asked for it, whichever block it is.
        EXPECT_TRUE(std::all_of(q, q + k.asked, [](uint8_t b) { return b == 0; }))
            << k.freed << " -> " << k.asked;
        // Writing to the full size asked for would damage whatever the cache might keep inside the
        // block while it is in use, and the free right after would then run into it.
        std::memset(q, 0xcd, k.asked);  // the whole block is the caller's
        monitord_free(q);
    }
}

// Two limits are checked: blocks per class, and bytes over the whole cache. The cache must not
// grow with the peak load, so anything beyond a limit goes back to the C library at the moment it
// is freed.
TEST_F(HubCache, KeepsAtMostItsCapsAndGivesTheRestBack) {
    // One class: at most 32 blocks wait; the others go back at once.
    std::vector<void*> blocks;
    // Fifty blocks against a limit of 32 for the class. They have to be allocated before the first
    // is freed, otherwise the same block would go round and the limit would not be reached.
    for (int i = 0; i < 50; ++i) blocks.push_back(monitord_malloc(200));
    for (void* b : blocks) monitord_free(b);
    const size_t one_class = hub_cache_bytes();
    EXPECT_GT(one_class, 0u);
    // At most 32 blocks of at most 224 bytes each, 7168 in total. The upper figure leaves room for
    // the rounding of a 200-byte request to its class and for the C library's own rounding.
    EXPECT_LE(one_class, 32u * 224);
    // Every class full: never more than the byte limit.
    blocks.clear();
    // Sizes 16 to 1008 in steps of 16 are 63 sizes, 40 blocks of each, so that the classes are
    // filled beyond their 32 blocks and the byte limit gets its turn.
    for (size_t size = 16; size <= 1008; size += 16)
        for (int i = 0; i < 40; ++i) blocks.push_back(monitord_malloc(size));
    for (void* b : blocks) monitord_free(b);
    EXPECT_GT(hub_cache_bytes(), one_class);
    EXPECT_LE(hub_cache_bytes(), kHubCacheBytes);
    // Taken again they come from the cache, which empties.
    blocks.clear();
    for (size_t size = 16; size <= 1008; size += 16)
        for (int i = 0; i < 40; ++i) blocks.push_back(monitord_malloc(size));
    // Forty requests per size are more than a class holds, so the cache is drained whatever share
    // of the blocks it had kept. The count at 0 shows that the bytes are subtracted again as
    // blocks leave.
    EXPECT_EQ(0u, hub_cache_bytes());
    for (void* b : blocks) monitord_free(b);
    hub_cache_release();
    EXPECT_EQ(0u, hub_cache_bytes());
}

// The cache belongs to one thread and has no need of a lock as long as others stay out of it. The
// test sends a block across in each direction and checks which side's free puts it into the cache.
TEST_F(HubCache, OtherThreadsUseTheCLibraryAndMayFreeTheHubsBlocks) {
    void* from_hub = monitord_malloc(64);
    void* from_other = nullptr;
    // Starts as true so that the expectation below can fail: were the thread not to run its body,
    // the value would still say claimed.
    bool claimed = true;
    size_t cached_meanwhile = 0;
    std::thread t([&] {
        claimed = hub_cache_claim();
        const size_t before = hub_cache_bytes();
        // The block came from the hub's thread, but what counts is who frees it. In a thread that
        // has not got the claim it goes to the C library, and the byte count stays where it was.
        monitord_free(from_hub);  // freed on the other side
        from_other = monitord_malloc(56);
        cached_meanwhile = hub_cache_bytes() - before;
    });
    // The join comes before the results are read, which both waits for the thread and makes its
    // writes to claimed, from_other and cached_meanwhile visible to this one.
    t.join();
    EXPECT_FALSE(claimed) << "the hub's thread holds the cache";
    EXPECT_EQ(0u, cached_meanwhile);
    const size_t before = hub_cache_bytes();
    // The opposite direction: the block was allocated elsewhere, but it is an ordinary C library
    // block, so the hub's thread can keep it. The next request for 56 bytes gets exactly this
    // block.
    monitord_free(from_other);  // a block of the other thread waits here
    EXPECT_GT(hub_cache_bytes(), before);
    void* again = monitord_malloc(56);
    EXPECT_EQ(from_other, again);
    monitord_free(again);
}

// The counts are chosen around the inline room of four: empty, one, exactly full, the first one
// past it, and two well beyond, where the elements have moved to the heap and may move again as
// the list grows.
TEST(Memory, SmallListsKeepTheirOrderPastTheirInlineRoom) {
    for (size_t n : {0u, 1u, 4u, 5u, 9u, 100u}) {
        std::vector<uint32_t> want;
        for (size_t i = 0; i < n; ++i) want.push_back(static_cast<uint32_t>(i * 7 + 3));
        // The same contents are built in two ways, by pushing one at a time and by the constructor
        // that takes an array. The second knows the size in advance and so takes a different path
        // to the heap.
        SmallVec<uint32_t, 4> pushed;
        for (uint32_t v : want) pushed.push_back(v);
        SmallVec<uint32_t, 4> copied(want.data(), want.size());
        for (const auto* list : {&pushed, &copied}) {
            ASSERT_EQ(n, list->size());
            EXPECT_EQ(n == 0, list->empty());
            EXPECT_EQ(want, std::vector<uint32_t>(list->begin(), list->end())) << n;
        }
    }
}

// The size list after the count ends with 0. A size of -1 repeats the one before it for the
// entries left, or gives 512 if there is none before, and entries that the list does not reach
// stay without a buffer.
TEST(Memory, XcbSizeLists) {
    XcbQueue q;
    xcb* a = alloc_xcb(&q, 3, 100, -1, 0);
    // Three entries, but the list names two sizes and then ends: size 1 yields capacity 0 and no
    // buffer, 64 goes to the second entry, and the third gets nothing. That gives the {0, 64, 0}
    // below.
    xcb* b = alloc_xcb(nullptr, 3, 1, 64, 0);
    xcb* c = alloc_xcb(nullptr, 2, -1, 0);
    struct {
        xcb* x;
        std::vector<uint32_t> capacities;
    } cases[] = {{a, {100, 100, 100}}, {b, {0, 64, 0}}, {c, {512, 512}}};
    for (const auto& k : cases) {
        ASSERT_EQ(k.capacities.size(), k.x->allocated);
        for (size_t i = 0; i < k.capacities.size(); ++i) {
            EXPECT_EQ(k.capacities[i], k.x->e[i].capacity) << i;
            // Capacity and pointer go together: an entry with capacity 0 has a null buffer, so
            // code can test either of the two.
            EXPECT_EQ(k.capacities[i] != 0, k.x->e[i].buf != nullptr) << i;
        }
    }
    EXPECT_EQ(a, q.first);
    EXPECT_EQ(a, q.last);
    uint32_t freed = daemon_cntrs[CNT_XCB_FREE], lists = daemon_cntrs[CNT_XCB_FREE_CMDLIST];
    // The kind is changed on c alone. Three frees are counted in total, two under the kind the
    // blocks were allocated with and one under unknown, which shows that freeing an odd kind still
    // releases the block and merely counts it apart.
    c->kind = 3;  // a kind no part uses
    uint32_t unknown = daemon_cntrs[CNT_XCB_FREE_UNKNOWN];
    for (xcb* x : {a, b, c}) free_xcb(x);
    EXPECT_EQ(freed + 3, daemon_cntrs[CNT_XCB_FREE]);
    EXPECT_EQ(lists + 2, daemon_cntrs[CNT_XCB_FREE_CMDLIST]);
    EXPECT_EQ(unknown + 1, daemon_cntrs[CNT_XCB_FREE_UNKNOWN]);
}

// The buffer lies in the xcb's own block, cleared and aligned, and goes
// with it: the queue links it like any other.
TEST(Memory, XcbWithRoomHoldsItsBufferInItsBlock) {
    // Starts with one ordinary xcb in the queue, so that the later appends are seen to leave the
    // front alone and the final count includes a block of either sort.
    XcbQueue q;
    xcb* first = alloc_xcb(&q, 1, 16, 0);
    for (uint32_t bytes : {0u, 1u, 24u, 100u, 1000u, 5000u}) {
        SCOPED_TRACE(bytes);
        // One allocation holds both the header with a single entry and the buffer. A request for 0
        // bytes still gives a valid xcb with a non-null, aligned address in its block.
        xcb* x = alloc_xcb_with_room(&q, bytes);
        EXPECT_EQ(x, q.last);
        EXPECT_EQ(kXcbEye, x->eye);
        ASSERT_EQ(1, x->allocated);
        // The capacity stays 0 although the buffer pointer is set. That is how an entry whose
        // bytes lie in the xcb's own block differs from one with a buffer of its own.
        EXPECT_EQ(0u, x->e[0].capacity);
        auto* buf = static_cast<uint8_t*>(x->e[0].buf);
        auto* block = reinterpret_cast<uint8_t*>(x);
        // The room starts behind the header for one entry, at a multiple of 8, and ends inside the
        // malloc block. Together the three checks rule out an overlap with the header and an
        // overrun at the end.
        EXPECT_GE(buf, block + xcb_bytes(1));
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buf) % 8);
        EXPECT_LE(buf + bytes, block + malloc_usable_size(x));
        EXPECT_TRUE(std::all_of(buf, buf + bytes, [](uint8_t b) { return b == 0; }));
        std::memset(buf, 0xab, bytes);  // the whole room is the caller's
    }
    EXPECT_EQ(first, q.first);
    const uint32_t freed = daemon_cntrs[CNT_XCB_FREE];
    free_xcb_queue(&q);
    // One ordinary xcb and six with room make seven. Freeing the queue must release each block
    // once, without a separate free of the inner buffers.
    EXPECT_EQ(freed + 7, daemon_cntrs[CNT_XCB_FREE]);
}

// The tail lies after the entries, cleared, until the xcb grows: then the
// new entries take its place and none is left.
TEST(Memory, XcbTailLastsUntilTheXcbGrows) {
    for (uint16_t tail : {uint16_t{0}, uint16_t{8}, uint16_t{32}, uint16_t{200}}) {
        SCOPED_TRACE(tail);
        // Asks for three entries and a tail of the given size behind them. The entries come
        // without buffers, and the tail is memory that the caller may use for a record of its own.
        xcb* x = alloc_xcb_entries(nullptr, 3, tail);
        EXPECT_EQ(tail, x->tail);
        ASSERT_EQ(3, x->allocated);
        uint8_t* t = xcb_tail(x);
        // The tail has no pointer of its own: its place is computed as the address just past the
        // last entry. Growing the array of entries therefore has to take that place over.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(&x->e[3]), t);
        EXPECT_LE(t + tail, reinterpret_cast<uint8_t*>(x) + malloc_usable_size(x));
        EXPECT_TRUE(std::all_of(t, t + tail, [](uint8_t b) { return b == 0; }));
        // Leaves a pattern where the new entries will come to lie. An xcb that grew without
        // clearing them would have entries with wild pointers and lengths, which free_xcb would
        // then trip over.
        std::memset(t, 0xab, tail);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(nullptr, x->e[i].buf) << i;
        // Asking for one more entry raises the number from 3 to 8. The result must be taken over
        // by the caller, since the block may have moved, and pointers into the old one, t
        // included, are no longer good.
        x = realloc_xcb(x, 1);
        EXPECT_EQ(0, x->tail);
        EXPECT_EQ(8, x->allocated);
        // The entries past the old ones are cleared, where the tail stood too.
        for (int i = 3; i < 8; ++i) {
            EXPECT_EQ(nullptr, x->e[i].buf) << i;
            EXPECT_EQ(0u, x->e[i].len) << i;
        }
        free_xcb(x);
    }
}

class Blocks : public ::testing::Test {
  protected:
    // alloc_ctb is handed the daemon's locale block by these tests, so it must exist first. It is
    // made just when nobody did so before, as it serves the whole process.
    static void SetUpTestSuite() {
        if (daemon_locale_info == nullptr) init_locale_info();
    }
};

// free_ctb_check frees a command only when nothing holds it any more and says so with its result:
// 0 means that it is still needed and nothing was changed, 1 means that the pointer must not be
// used again.
TEST_F(Blocks, CtbLivesWhileResponsesAreOutstanding) {
    uint32_t created = daemon_cntrs[CNT_CTB_CREATED], freed = daemon_cntrs[CNT_CTB_FREED];
    ctb* c = alloc_ctb(2, daemon_locale_info, daemon_locale_len, nullptr, 0);
    EXPECT_EQ(kCtbEye, c->eye);
    EXPECT_NE(nullptr, c->msg_locale);
    // The command's index doubles as its slot in the table, which is how an answer that carries
    // the number finds the command again.
    EXPECT_EQ(c, ptr_for_index(ctb_index_table, static_cast<uint16_t>(c->index)));
    c->outstanding = 1;
    // An answer is still to come and will look the command up, so the free is refused. With the
    // count back at 0 the keep-alive bit alone has the same effect.
    EXPECT_EQ(0, free_ctb_check(c));
    c->outstanding = 0;
    c->flags |= 1u << 12;  // kept alive
    EXPECT_EQ(0, free_ctb_check(c));
    c->flags &= ~(1u << 12);
    // An smb still waiting for a response outlives its ctb.
    smb* waiting = alloc_smb();
    // Two answers expected and one received: this block must survive its command, because the
    // second answer will still arrive for it. The other one below expects one and has one failure,
    // which counts as settled.
    waiting->expected = 2;
    waiting->responses = 1;
    waiting->owner = c;
    smb* done = alloc_smb();
    done->expected = 1;
    done->failures = 1;
    // Links the two blocks into the command's list with the unfinished one in front, so that the
    // free has to step over a block it keeps and still reach the one it releases.
    waiting->next = done;
    c->smbs = waiting;
    uint32_t smbs_freed = daemon_cntrs[CNT_SMB_FREED];
    EXPECT_EQ(1, free_ctb_check(c));
    EXPECT_EQ(created + 1, daemon_cntrs[CNT_CTB_CREATED]);
    EXPECT_EQ(freed + 1, daemon_cntrs[CNT_CTB_FREED]);
    // Exactly one smb goes with the command. The remaining one has lost its owner pointer, so that
    // the late answer does not reach for a command that has been freed.
    EXPECT_EQ(smbs_freed + 1, daemon_cntrs[CNT_SMB_FREED]);
    EXPECT_EQ(kSmbEye, waiting->eye);
    EXPECT_EQ(nullptr, waiting->owner);
    // Nobody else refers to the orphaned block in this test, so it is released by hand.
    free_smb(waiting);
}

TEST_F(Blocks, EachCommandsMessageLocaleIsFoundInItsOwnCopyOfTheBlock) {
    // Built as a client builds them: categories in the order given, then
    // the radix character if there is one.
    struct Case {
        const char* messages;
        const char* ctype;  // before the messages category, when given
        const char* radix;
    };
    // Builds a locale block in the client's own way. The size is asked for first and the block
    // then built into a buffer of exactly that size, so a wrong size would show up as an error of
    // the second call.
    auto block = [](const Case& k) {
        std::vector<int> ids;
        std::vector<char*> names;
        if (k.ctype != nullptr) {
            ids.push_back(LC_CTYPE);
            names.push_back(const_cast<char*>(k.ctype));
        }
        ids.push_back(LC_MESSAGES);
        names.push_back(const_cast<char*>(k.messages));
        // The item count decides whether the radix text is looked at. With no radix given it is 0,
        // and the null pointer in texts does not matter.
        int cats = static_cast<int>(ids.size()), items = k.radix != nullptr ? 1 : 0;
        const int item_ids[] = {RADIXCHAR};
        char* texts[] = {const_cast<char*>(k.radix)};
        uint32_t size = 0;
        EXPECT_EQ(0, qv_pmsg_size_protocol_locale_info_1(&cats, ids.data(), names.data(), &items,
                                                         item_ids, texts, &size));
        std::vector<uint8_t> b(size);
        EXPECT_EQ(0, qv_pmsg_build_protocol_locale_info_1(&cats, ids.data(), names.data(), &items,
                                                          item_ids, texts, b.data(), size));
        return b;
    };
    // The same block again, another of the same length, a radix character
    // behind the name, a longer name, the name further in at the same
    // length, and the first once more.
    const Case cases[] = {{"C", nullptr, nullptr},       {"C", nullptr, nullptr},
                          {"D", nullptr, nullptr},       {"C", nullptr, ","},
                          {"en_US.UTF-8", nullptr, "."}, {"en_US.UTF-8", nullptr, nullptr},
                          {"yy", nullptr, nullptr},      {"C", "xx", nullptr},
                          {"yy", "x", nullptr},          {"C", nullptr, nullptr}};
    // The order of the cases is part of the test. A lookup that reuses what it found in the
    // previous block has to compare contents and not just lengths: the blocks for "C" and "D" have
    // the same size, and "x" before "yy" moves the name without changing its text.
    for (const Case& k : cases) {
        const std::vector<uint8_t> b = block(k);
        // The vector with the block goes away at the end of the round while a command normally
        // lives on, so the command needs its own copy, and the message locale has to point into
        // that copy.
        ctb* c = alloc_ctb(0, b.data(), static_cast<uint32_t>(b.size()), nullptr, 0);
        ASSERT_NE(nullptr, c->msg_locale);
        EXPECT_STREQ(k.messages, c->msg_locale) << b.size();
        const auto* at = reinterpret_cast<const uint8_t*>(c->msg_locale);
        const auto* own = static_cast<const uint8_t*>(c->locale);
        EXPECT_TRUE(at > own && at < own + b.size()) << "inside the command's own copy";
        EXPECT_EQ(1, free_ctb_check(c));
    }
}

// Commands and smbs draw their sequence numbers from one counter, so an smb made between two
// commands takes the number between theirs. A number thus identifies one block, whatever its sort.
TEST_F(Blocks, SequenceNumbersAreSharedAndRingOwnersTrackTheirCommands) {
    CtbRing ring;
    ctb* a = alloc_ctb(0, daemon_locale_info, daemon_locale_len, nullptr, 0);
    smb* s = alloc_smb();
    ctb* b = alloc_ctb(0, daemon_locale_info, daemon_locale_len, nullptr, 0);
    EXPECT_EQ(a->seq + 1, s->seq);
    EXPECT_EQ(s->seq + 1, b->seq);
    ctb_ring_add(&ring, a);
    ctb_ring_add(&ring, b);
    EXPECT_EQ(2u, ring.count);
    // Freeing a command takes it out of the ring it belongs to: the head moves on to b and the
    // count follows. The owner is not asked, so code that walks a ring must fetch the next element
    // before it frees the present one.
    EXPECT_EQ(1, free_ctb_check(a));
    EXPECT_EQ(b, ring.head);
    // A ring of one element points to itself and not to null. Removing that element is what makes
    // the head null.
    EXPECT_EQ(b, b->next);
    EXPECT_EQ(1, free_ctb_check(b));
    EXPECT_EQ(nullptr, ring.head);
    free_smb(s);
}

TEST(Memory, PoolsGrowByWholeChunksAndCountTheirElements) {
    // Each pool has two neighbouring counters, elements made and elements free, found at twice the
    // pool's number from CNT_POOL_FIRST. They are held as references so that the current values
    // are read after each step.
    uint32_t& created = daemon_cntrs[CNT_POOL_FIRST + 2 * POOL_GQE];
    uint32_t& free_now = daemon_cntrs[CNT_POOL_FIRST + 2 * POOL_GQE + 1];
    uint32_t c0 = created, f0 = free_now;
    void* e = alloc_element(POOL_GQE);
    uint32_t grew = created - c0;
    // Either the pool had a spare element and did not grow, or it grew by a whole chunk of 16.
    // Which of the two depends on what ran before in this process, so both are accepted, and the
    // check of the free count works for either: with 0 spare and 16 made, 15 remain.
    EXPECT_TRUE(grew == 0 || grew == 16) << grew;
    EXPECT_EQ(f0 + grew - 1, free_now);
    free_element(POOL_GQE, e);
    EXPECT_EQ(f0 + grew, free_now);
    // The free list works like a stack. This tells a maintainer that a stale pointer to a freed
    // element will soon point to somebody else's live one.
    EXPECT_EQ(alloc_element(POOL_GQE), e) << "the element freed last is reused first";
    free_element(POOL_GQE, e);
}

TEST(Memory, SortedTableComparisons) {
    struct Rec {
        int32_t id;
        int32_t other;
    } recs[] = {{5, 0}, {-2, 9}, {7, 1}};
    // The comparison reads the first four bytes of each record as a signed number, which is why -2
    // sorts in front of 5. The second member has other values to show that it takes no part.
    std::qsort(recs, 3, sizeof(Rec), monitord_cmp_attr_id);
    EXPECT_EQ(-2, recs[0].id);
    EXPECT_EQ(7, recs[2].id);
    uint16_t a = 0xFFFF, b = 1;
    // 0xFFFF has to come out greater than 1. Read as a signed 16-bit number it would be -1 and the
    // tables sorted with this function would be searched in the wrong order.
    EXPECT_EQ(1, monitord_cmp_uint16(&a, &b));
}

// ---- search trees ---------------------------------------------------------------

qv_resource_handle_t handle(uint16_t h0, uint16_t h1, uint32_t id) {
    // Fills in just the parts the trees compare: the two header halves and the last word of the
    // id. The rest is zero, so two handles from the same arguments are equal.
    qv_resource_handle_t h{};
    h.header_halves[0] = h0;
    h.header_halves[1] = h1;
    h.id = {0, 0, 0, id};
    return h;
}

// The object for key kind 1: the tree finds the handle through a pointer in the third word of the
// object. The first two words are fillers that fix its position.
struct Kind1 {
    void* w0;
    void* w1;
    qv_resource_handle_t* rh;
};
// The object for key kind 3: the key is the string pointer in the second word. The position of the
// member is what matters, so members must not be added in front of it.
struct Kind3 {
    void* w0;
    const char* name;
};

// The objects of each key kind keyed "c", "a", "b" (by name or handle id).
std::vector<void*> objects(int kind) {
    // Objects are made in the order c, a, b, so the sorted array in the test cannot be the order
    // of insertion. How each is allocated matters as well: kinds 2 and 3 must come from the pool
    // and from malloc, because the tree itself releases those when it is cleaned.
    std::vector<void*> out;
    const uint32_t ids[] = {3, 1, 2};
    for (int i = 0; i < 3; ++i) {
        const char* names[] = {"c", "a", "b"};
        switch (kind) {
            case 0:
                out.push_back(new qv_resource_handle_t(handle(5, 0, ids[i])));
                break;
            case 1:
                out.push_back(
                    new Kind1{nullptr, nullptr, new qv_resource_handle_t(handle(5, 0, ids[i]))});
                break;
            case 2: {
                auto* n = static_cast<NodeNameBlock*>(alloc_element(POOL_NNB));
                n->name = const_cast<char*>(names[i]);
                out.push_back(n);
                break;
            }
            case 3: {
                // Allocated with malloc and not new, since rst_clean hands the objects of this
                // kind to free.
                auto* k = static_cast<Kind3*>(std::malloc(sizeof(Kind3)));
                *k = {reinterpret_cast<void*>(1), names[i]};
                out.push_back(k);
                break;
            }
        }
    }
    return out;
}

// One course of operations for the four key kinds: insert, refused duplicate, sorted array, find,
// delete, clean. The objects in again have equal keys at other addresses, so a comparison of
// addresses would fail.
TEST(SearchTree, FourKeyKindsInsertFindDeleteAndArray) {
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kind);
        McdRst tree;
        rst_init(&tree, kind);
        std::vector<void*> objs = objects(kind);
        uint32_t& made = daemon_cntrs[CNT_POOL_FIRST + 2 * POOL_RSN];
        uint32_t& spare = daemon_cntrs[CNT_POOL_FIRST + 2 * POOL_RSN + 1];
        uint32_t made0 = made, spare0 = spare;
        for (void* o : objs) {
            // The functions take the address of a pointer and may overwrite it, so a copy is
            // passed. Passing the element of objs itself would lose the original when a duplicate
            // is replaced by the stored object.
            void* p = o;
            EXPECT_EQ(1, rst_insert(&tree, &p));
        }
        // Nodes taken are those made in the meantime plus the drop in spare ones. If the pool was
        // empty and made 16, then 13 are left spare and 16 + 0 - 13 = 3. If it had enough spare
        // ones, the first term is 0 and the second is 3.
        EXPECT_EQ(3u, (made - made0) + spare0 - spare) << "nodes come from pool 1";
        // A second object with an equal key: refused, the stored one handed back.
        std::vector<void*> again = objects(kind);
        void* dup = again[0];
        EXPECT_EQ(0, rst_insert(&tree, &dup));
        // The caller learns which object is already stored under the key. It can use that one and
        // must still dispose of the refused object itself.
        EXPECT_EQ(objs[0], dup);
        void** array = nullptr;
        uint32_t count = 0;
        // The array comes from malloc and belongs to the caller. Its order is that of the keys.
        rst_array(&tree, &array, &count);
        ASSERT_EQ(3u, count);
        EXPECT_EQ(objs[1], array[0]);  // a
        EXPECT_EQ(objs[2], array[1]);  // b
        EXPECT_EQ(objs[0], array[2]);  // c
        std::free(array);
        void* key = again[1];
        EXPECT_EQ(1, rst_find(&tree, &key));
        EXPECT_EQ(objs[1], key);
        key = again[1];
        // Deletion hands back the stored object, objs[1], and not the one used as the key. It
        // leaves the tree without being freed, whatever the kind, which is why the clean-up below
        // treats objs[1] apart.
        EXPECT_EQ(1, rst_delete(&tree, &key));
        EXPECT_EQ(objs[1], key);
        key = again[1];
        EXPECT_EQ(0, rst_find(&tree, &key));
        EXPECT_EQ(0, rst_delete(&tree, &key));
        // Empties the tree of the two objects left. For kinds 2 and 3 it releases them as well, so
        // the test must not touch objs[0] and objs[2] of those kinds afterwards.
        rst_clean(&tree);
        EXPECT_EQ(0u, tree.tree.rst_node_cnt);
        if (kind == 3) {
            // Kind 3 objects went with the tree (but the deleted one).
            std::free(objs[1]);
            for (void* o : again) std::free(o);
        }
        if (kind == 2) {
            // As with kind 3, what the test still owns is the deleted object and the three that
            // were not inserted. They go back to the pool they came from.
            free_element(POOL_NNB, objs[1]);
            for (void* o : again) free_element(POOL_NNB, o);
        }
        if (kind <= 1) {
            // For kinds 0 and 1 the tree leaves the objects alone, so the three stored ones and
            // the three spare ones are deleted here. The handle inside a Kind1 goes first, while
            // the pointer to it can still be read.
            for (auto* list : {&objs, &again}) {
                for (void* o : *list) {
                    if (kind == 1) delete static_cast<Kind1*>(o)->rh;
                    if (kind == 1) {
                        delete static_cast<Kind1*>(o);
                    } else {
                        delete static_cast<qv_resource_handle_t*>(o);
                    }
                }
            }
        }
    }
}

// Two handles differ just in their second header half, 1 against 2. The difference counts when
// bits 0x6000 of the first half read 0x4000. With neither bit, with 0x2000 alone or with both bits
// set, the handles are the same key.
TEST(SearchTree, SecondHandleFieldCountsOnlyWithTheNodeBits) {
    McdRst tree;
    rst_init(&tree, 0);
    const struct {
        uint16_t h0;
        bool equal;
    } cases[] = {{0x0005, true}, {0x2005, true}, {0x4005, false}, {0x6005, true}};
    for (const auto& c : cases) {
        qv_resource_handle_t a = handle(c.h0, 1, 9), b = handle(c.h0, 2, 9);
        void* p = &a;
        // The key object lives on the stack. That works for kind 0 because cleaning the tree frees
        // its nodes and not the handles, as the test above relies on too.
        ASSERT_EQ(1, rst_insert(&tree, &p));
        void* q = &b;
        EXPECT_EQ(c.equal ? 1 : 0, rst_find(&tree, &q)) << std::hex << c.h0;
        rst_clean(&tree);
    }
}

// ---- catalogue ---------------------------------------------------------------

TEST(Catalogue, DefaultsAndTheBadIdText) {
    // Numbers outside the set, 0 and one past the last, give a text of their own instead of an
    // empty buffer or a read past the table. The argument 7 is passed in each case and ignored by
    // texts that have no insert.
    char text[256];
    const struct {
        int number;
        const char* text;
    } cases[] = {
        {kLastMsg + 1, "Bad message id for message set monitord_set"},
        {0, "Bad message id for message set monitord_set"},
        {1, "Trace flags set:"},
        {24, "Highest file descriptor in use is 7"},
    };
    for (const auto& c : cases) {
        cat_get_infomsg(text, sizeof text, c.number, 7);
        EXPECT_STREQ(c.text, text) << c.number;
    }
    cat_get_infomsg(text, sizeof text, 35, "open", 2, "No such file");
    // The inserts follow the order of the call: the name of the call, the error number, its text.
    // The expected string ends in a blank and a newline, both part of the catalogue's text.
    EXPECT_STREQ("2610-202 The system call open returned the error (2) No such file \n", text);
    // A client's locale is never a path.
    EXPECT_EQ(reinterpret_cast<nl_catd>(-1), cat_open_loc_cat("../../etc", kCatalogue));
    EXPECT_EQ(reinterpret_cast<nl_catd>(-1), cat_open_loc_cat("a/b", kCatalogue));
}

// ---- resource-manager definition files ------------------------------------------

TEST(RmDefinitions, CodesLinesAndPositions) {
    const std::string full =
        "ResourceManager\n\tClassKey=1\n\tStartCommand=/bin/true\n\tStopCommand=x\n\tStartTime=9\n";
    const struct {
        // Lines and positions count from 1. In " ClassKey=5x" the 5 stands at 11 and the x that
        // does not belong at 12, so 12 is reported. Errors of the definition as a whole, such as a
        // missing attribute, have position 0 and the number of the last line read.
        const char* what;
        std::string text;
        int code, line, pos;
        const char* name;
    } cases[] = {
        {"only comments", "# a\n  # b\n\n", 14, 3, 0, "ClassKey"},
        {"blanks around =", "ResourceManager\n  ClassKey = 5\n", 5, 2, 11, "ClassKey"},
        {"unknown name", "ResourceManager\n  Colour=red\n", 6, 2, 3, "Colour"},
        {"header of another stanza", "Manager\n", 7, 1, 1, "Manager"},
        {"second stanza", full + "ResourceManager\n", 3, 6, 1, "ResourceManager"},
        {"attribute first", "  ClassKey=1\n", 4, 1, 1, "ResourceManager"},
        {"empty value", "ResourceManager\n  ClassKey=\n", 8, 2, 12, "ClassKey"},
        {"blank value", "ResourceManager\n  ClassKey= 4\n", 8, 2, 12, "ClassKey"},
        {"twice", "ResourceManager\n ClassKey=1\n ClassKey=2\n", 9, 3, 2, "ClassKey"},
        {"number left over", "ResourceManager\n ClassKey=5x\n", 10, 2, 12, "ClassKey"},
        {"blank unquoted", "ResourceManager\n StartCommand=/bin/a b\n", 10, 2, 21, "/bin/a b"},
        {"bad escape", "ResourceManager\n StartCommand=\"a\\nb\"\n", 10, 2, 17, "\"a\\nb\""},
        {"unknown keyword", "ResourceManager\n Properties=MkDirs,Fast\n", 11, 2, 20, "Fast"},
        {"blank after comma", "ResourceManager\n Properties=MkDirs, AutoStart\n", 11, 2, 20,
         " AutoStart"},
        {"keyword twice", "ResourceManager\n Properties=AutoStart,AutoStart\n", 12, 2, 23,
         "AutoStart"},
        {"lone quote", "ResourceManager\n UserName=\"\n", 13, 2, 11, "\""},
        {"quote inside", "ResourceManager\n UserName=ab\"c\n", 13, 2, 13, "ab\"c"},
        {"unclosed", "ResourceManager\n UserName=\"abc\n", 13, 2, 14, "\"abc"},
        {"MkDirs without user", full + "\tProperties=MkDirs\n", 14, 6, 0, "UserName"},
        {"no stop command", "ResourceManager\n ClassKey=1\n StartCommand=x\n StartTime=2\n", 14, 4,
         0, "StopCommand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path is reused for each case, so the reader cannot keep anything from an
        // earlier file under that name.
        write_file("/tmp/rmdef/T.mdef", c.text);
        RmDef* d = nullptr;
        RmDefError e;
        // On an error the definition pointer stays null, and code, line, position and name
        // together say what was wrong. The name is the offending word or value as it stands in the
        // file, quotes included, or the attribute that is missing.
        EXPECT_EQ(c.code, viz_read_rm_def("/tmp/rmdef/T.mdef", "T", &d, &e));
        EXPECT_EQ(nullptr, d);
        EXPECT_EQ(c.line, e.line);
        EXPECT_EQ(c.pos, e.pos);
        EXPECT_EQ(c.name, e.name);
    }
}

TEST(RmDefinitions, ValuesOfAGoodFile) {
    // One good file that uses each liberty the syntax allows: extra words after the stanza name,
    // numbers with a base prefix, quoted text with escapes, and remarks after a value, quoted or
    // not.
    write_file("/tmp/rmdef/G.mdef",
               "ResourceManager extra words\n"
               "\tClassKey=0x10\n"
               "\tStartCommand=\"/bin/rm start \\\"q\\\" \\\\ x\"  // remark\n"
               "\tStopCommand=stop\n"
               "\tStartTime=010\n"
               "\tProperties=MkDirs,AutoStart\n"
               "\tUserName=root // who\n"
               "\tStartCondition=/var/cond\n");
    RmDef* d = nullptr;
    RmDefError e;
    ASSERT_EQ(0, viz_read_rm_def("/tmp/rmdef/G.mdef", "G", &d, &e)) << e.line << " " << e.name;
    // Numbers follow the C prefixes: 0x10 is 16, and 010 is octal and gives 8. A start time
    // written with a leading zero therefore does not mean what it appears to.
    EXPECT_EQ(16, d->class_key);
    EXPECT_EQ(8, d->start_time);
    EXPECT_EQ(kRmMkDirs | kRmAutoStart, d->props);
    EXPECT_STREQ("G", d->name);
    // The quotes are gone, the two escapes are resolved to a quote and a backslash, and the remark
    // behind the closing quote is dropped. The command's own blanks survive because it was quoted.
    EXPECT_STREQ("/bin/rm start \"q\" \\ x", d->start_cmd);
    EXPECT_STREQ("stop", d->stop_cmd);
    EXPECT_STREQ("root", d->user);
    EXPECT_STREQ("/var/cond", d->start_cond);
    // One free releases the definition. The strings read above are not freed one by one and must
    // not be used after this.
    std::free(d);
    // No file is no error and no definition; a path that cannot be a file is.
    EXPECT_EQ(0, viz_read_rm_def("/tmp/rmdef/none.mdef", "none", &d, &e));
    EXPECT_EQ(nullptr, d);
    // Here the path runs through a regular file, so the open fails with ENOTDIR and not ENOENT.
    // Any reason other than a missing file would hide a real problem if it were treated as no
    // definition, so it is reported with its errno.
    EXPECT_EQ(2, viz_read_rm_def("/tmp/rmdef/G.mdef/x.mdef", "x", &d, &e));
    EXPECT_EQ(ENOTDIR, e.sys_errno);
    // A manager's name from mc.cdb never leaves the definition directory.
    EXPECT_EQ(2, viz_get_rm_info("../../../tmp/rmdef/G", &d, &e));
    EXPECT_EQ(nullptr, d);
}

// ---- stream I/O ------------------------------------------------------------------

struct Pair {
    int fd[2];
    // Both ends are non-blocking. A writer that fills the socket gets a partial write instead of
    // hanging the test, and drain() can read until nothing is left.
    Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd)); }
    // A test that closes an end early sets the number to -1. Closing -1 fails without effect,
    // whereas closing the old number again could hit a descriptor opened since.
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

std::vector<uint8_t> message(uint32_t length) {
    std::vector<uint8_t> m(length, 0);
    // A repeating pattern that differs from byte to byte, so that bytes lost, doubled or shifted
    // during reassembly are noticed. The first four are then overwritten with the length, so a
    // message needs at least four bytes.
    for (uint32_t i = 0; i < length; ++i) m[i] = static_cast<uint8_t>(i * 7);
    qv::put_le32(m.data(), length);
    return m;
}

// The state that read_stream_soc keeps between calls for one connection: the buffer, its size and
// how much has arrived. It starts out null and zero, the reader allocates on first use, and
// whatever is left is freed here.
struct Reader {
    uint8_t* buf = nullptr;
    uint32_t allocated = 0, received = 0;
    ~Reader() { std::free(buf); }
    int read(int fd, uint32_t header = 32) {
        return read_stream_soc(fd, &buf, &allocated, &received, header, nullptr, 0, 0);
    }
};

// The worst case for a stream reader: a hundred calls with one byte each. A result of 0 means that
// the message is not complete yet, and 1 comes with the last byte and not before, which shows that
// the reader stops at the length in the header.
TEST(StreamIo, ReaderAssemblesAMessageFromOneBytePieces) {
    Pair p;
    std::vector<uint8_t> m = message(100);
    Reader r;
    for (size_t i = 0; i < m.size(); ++i) {
        ASSERT_EQ(1, write(p.fd[1], &m[i], 1));
        int rc = r.read(p.fd[0]);
        ASSERT_EQ(i + 1 == m.size() ? 1 : 0, rc) << "after byte " << i;
    }
    EXPECT_EQ(0, std::memcmp(m.data(), r.buf, m.size()));
}

TEST(StreamIo, ReaderLengths) {
    // A length is judged as soon as the header is in. 701 does not fit the first 512 bytes and
    // grows the buffer to 704. A length below the header's own size, or beyond the limit, is
    // refused with the buffer still at its first size, so a peer cannot make the hub allocate by
    // claiming a length.
    const struct {
        const char* what;
        uint32_t length;
        int rc;
        uint32_t allocated;
    } cases[] = {
        {"exactly the header", 32, 1, 512},
        {"one growth, to a multiple of 4", 701, 1, 704},
        {"below the header", 20, -1, 512},
        {"4 GiB: closed, nothing allocated", 0xFFFFFFFFu, -1, 512},
        {"past the limit", (64u << 20) + 4, -1, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        // For lengths that are refused, 32 bytes with the false length in front are enough: the
        // reader has to decide on the header alone and must not wait for a body that will not
        // come. The other cases send the full message.
        std::vector<uint8_t> m = message(c.length > 1000 ? 32 : c.length < 32 ? 32 : c.length);
        qv::put_le32(m.data(), c.length);
        ASSERT_EQ(static_cast<ssize_t>(m.size()), write(p.fd[1], m.data(), m.size()));
        Reader r;
        EXPECT_EQ(c.rc, r.read(p.fd[0]));
        EXPECT_EQ(c.allocated, r.allocated);
    }
    Pair p;
    // The peer is gone without having sent anything. A read of 0 bytes at the end of the stream
    // must come back as -1, the same as a broken message, so that the caller closes the
    // connection.
    close(p.fd[1]);
    p.fd[1] = -1;
    Reader r;
    EXPECT_EQ(-1, r.read(p.fd[0])) << "end of file";
}

// Messages read one after another into the buffer the last one left: a
// first-size buffer serves the next, a grown one is given back.
TEST(StreamIo, AHandledMessageLeavesAFirstSizeBufferForTheNext) {
    // 512 is the last length that fits the first buffer and 701 the one that forces growth. After
    // the grown one has been given back, the message of 60 starts with a new buffer of the first
    // size.
    const struct {
        uint32_t length;
        bool kept;  // the buffer stays once the message is handled
    } cases[] = {{100, true}, {32, true}, {701, false}, {60, true}, {512, true}};
    Pair p;
    Reader r;
    const uint8_t* last = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> m = message(c.length);
        ASSERT_EQ(static_cast<ssize_t>(m.size()), write(p.fd[1], m.data(), m.size()));
        ASSERT_EQ(1, r.read(p.fd[0]));
        // last is null after the message of 701, and then there is nothing to compare with: the
        // next read allocates afresh.
        if (last != nullptr && c.length <= 512) {  // a longer one grows it
            EXPECT_EQ(last, r.buf) << "the kept buffer was not used";
        }
        EXPECT_EQ(c.length, r.received);
        EXPECT_EQ(0, std::memcmp(m.data(), r.buf, m.size()));
        // Ends the life of the message in the buffer. The received count goes back to 0, which the
        // next read needs in order to begin with a header, and the buffer is kept or freed
        // depending on whether it has grown.
        stream_message_done(&r.buf, &r.allocated, &r.received);
        EXPECT_EQ(0u, r.received);
        EXPECT_EQ(c.kept, r.buf != nullptr);
        EXPECT_EQ(c.kept ? 512u : 0u, r.allocated);
        last = r.buf;
    }
}

// A queue of one message of `entries` buffers of `each` bytes.
xcb* queued(XcbQueue* q, int entries, int each) {
    // One size followed by -1 gives each entry a buffer of that size. Each is filled with its own
    // letter, so that the bytes read at the other end show the order, and total_len is set to the
    // sum of the pieces, as the writer expects it.
    xcb* x = alloc_xcb(q, entries, each, -1, 0);
    x->used = static_cast<uint16_t>(entries);
    x->kind = XCB_RM_CMD;
    for (int i = 0; i < entries; ++i) {
        x->e[i].len = static_cast<uint32_t>(each);
        std::memset(x->e[i].buf, 'a' + i % 26, static_cast<size_t>(each));
    }
    x->total_len = static_cast<uint32_t>(entries * each);
    return x;
}

// Collects what has arrived so far. It ends when read gives 0 or an error, so the descriptor has
// to be non-blocking; on a blocking one it would wait for more.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST(StreamIo, WriterResumesPartialWrites) {
    // A send buffer this small cannot hold the 200,000 bytes of the message, 50 entries of 4000,
    // so the writer is cut off repeatedly, and often in the middle of an entry.
    Pair p;
    int small = 4096;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    XcbQueue q;
    xcb* x = queued(&q, 50, 4000);
    std::string expect;
    for (int i = 0; i < 50; ++i) expect.append(4000, static_cast<char>('a' + i % 26));
    std::string got;
    int partial = 0, rc;
    // 1 means that the socket is full and the rest is still queued. The message stays at the front
    // with the bytes gone out noted in written, and the next call goes on from there. Reading at
    // the other end makes the room; without it the loop would not get any further.
    while ((rc = write_stream_soc(p.fd[0], &q, 0)) == 1) {
        ++partial;
        EXPECT_EQ(x, q.first);
        EXPECT_GT(x->written, 0u);
        got += drain(p.fd[1]);
    }
    EXPECT_EQ(0, rc);
    EXPECT_GT(partial, 0);
    // The writer took the finished message off the queue and released it, so x is not to be used
    // from here on.
    EXPECT_EQ(nullptr, q.first);
    got += drain(p.fd[1]);
    // Comparing the full text and not just its length catches a resume that starts at the wrong
    // entry or at the wrong offset in it.
    EXPECT_EQ(expect, got);
}

// Linux accepts at most 1024 pieces in one writev. 1500 pieces need two calls, one with 1024 and
// one with 476, and the counter of calls that were filled to the limit goes up by one.
TEST(StreamIo, WriterGathersAtMost1024PiecesACall) {
    Pair p;
    XcbQueue q;
    queued(&q, 1500, 10);
    uint32_t calls = daemon_cntrs[CNT_WRITEV], maxd = daemon_cntrs[CNT_MAXD_WRITTEN];
    EXPECT_EQ(0, write_stream_soc(p.fd[0], &q, 0));
    EXPECT_EQ(calls + 2, daemon_cntrs[CNT_WRITEV]);
    EXPECT_EQ(maxd + 1, daemon_cntrs[CNT_MAXD_WRITTEN]);
    EXPECT_EQ(15000u, drain(p.fd[1]).size());
}

// Queued messages go out together: three messages, one call.
TEST(StreamIo, WriterGathersQueuedMessagesInOneCall) {
    Pair p;
    XcbQueue q;
    // Six pieces of 100 bytes in three messages. Gathering across message borders saves system
    // calls, and the count of messages still has to go up by three for a single call.
    for (int i = 0; i < 3; ++i) queued(&q, 2, 100);
    uint32_t calls = daemon_cntrs[CNT_WRITEV], msgs = daemon_cntrs[CNT_MSGS_WRITTEN];
    EXPECT_EQ(0, write_stream_soc(p.fd[0], &q, 0));
    EXPECT_EQ(calls + 1, daemon_cntrs[CNT_WRITEV]);
    EXPECT_EQ(msgs + 3, daemon_cntrs[CNT_MSGS_WRITTEN]);
    EXPECT_EQ(nullptr, q.first);
    EXPECT_EQ(600u, drain(p.fd[1]).size());
}

// A command's packet may go to several managers in turn, so the writer must not free it after the
// first. Its flag tells the writer to reset it instead.
TEST(StreamIo, ReusableMessagesStayAndBrokenPeersAreNoStop) {
    Pair p;
    XcbQueue q;
    xcb* x = queued(&q, 2, 8);
    x->kind = XCB_CMDLIST;
    x->flags |= kXcbReusable;
    // The owner is told that its list is no longer being written: the writer clears this bit. As
    // long as it is set, the list must not be changed, since the writer still points into it.
    ctb owner{};
    owner.flags = kCtbCmdListWriting;
    x->owner = &owner;
    EXPECT_EQ(0, write_stream_soc(p.fd[0], &q, 0));
    // The block is still valid and its written count is back at 0, so the next write starts from
    // the beginning.
    EXPECT_EQ(kXcbEye, x->eye);
    EXPECT_EQ(0u, x->written);
    EXPECT_EQ(0u, owner.flags & kCtbCmdListWriting);
    // The same list to a second manager that has gone away.
    Pair gone;
    close(gone.fd[1]);
    gone.fd[1] = -1;
    // The first queue has let go of the xcb, so it can be linked into another one. The peer there
    // is closed, and the write has to fail with -1 without SIGPIPE ending the process.
    XcbQueue q2{x, x};
    EXPECT_EQ(-1, write_stream_soc(gone.fd[0], &q2, 0));
    // Neither the finished nor the failed write released the reusable block. It belongs to its
    // owner, and that is this test.
    free_xcb(x);
}

// ---- one turn of the loop ------------------------------------------------------

class Loop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_callback_tables();
        init_signals();
        sched_setitimer = fake_setitimer;
    }
    void SetUp() override {
        journal.clear();
        // A signal of the loop's that came while blocked (the SIGCHLD of
        // an earlier case's child) is not this case's.
        const struct timespec now = {0, 0};
        // Takes pending signals of the loop's set without running their handlers. With a timeout
        // of zero the call returns at once when none is left. They can be pending in the first
        // place because the set is blocked outside the loop's wait.
        while (sigtimedwait(&signal_mask, nullptr, &now) > 0) {
        }
    }
    // Every signal caught has its turn at the self-pipe, which then is empty.
    void TearDown() override {
        // Cleared before the turns below, which would otherwise end with a stop at once and leave
        // the pipe as it is.
        caught_term = 0;
        monitord_flags &= ~(kFlagStopNormal | kFlagStopForced | kFlagNoWait);
        // A caught signal leaves a byte in the self-pipe. The poll with timeout 0 asks whether one
        // is there, and turns are run until the loop has read it, so the next test's first turn is
        // not woken by a signal of this one.
        struct pollfd p = {dsig_pfds[0], POLLIN, 0};
        while (poll(&p, 1, 0) == 1) ctrl_loop_turn();
    }
};

TEST_F(Loop, TwoTermsMakeOnePipeWriteAndOneStop) {
    uint32_t writes = dsig_writes;
    // The signals are unblocked for two raises only, so the handlers run here and not in the
    // loop's wait. raise returns after the handler has run, so both signals are in before the mask
    // is put back.
    ASSERT_EQ(0, pthread_sigmask(SIG_UNBLOCK, &signal_mask, nullptr));
    raise(SIGTERM);
    raise(SIGTERM);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &signal_mask, nullptr));
    // The second signal finds a wake-up already in the pipe and does not add another. Without
    // this, a burst of signals could fill the pipe.
    EXPECT_EQ(writes + 1, dsig_writes);
    // The result of the turn tells the daemon why to stop; 3 is the answer to SIGTERM here.
    EXPECT_EQ(3, ctrl_loop_turn());
    // The pipe is drained once both signals have had their turn.
    caught_term = 0;
    // Two more turns run to 0, and the pipe is empty after them: a non-blocking read gives EAGAIN.
    // A byte left behind would make each later wait return at once and the daemon spin.
    EXPECT_EQ(0, ctrl_loop_turn());
    EXPECT_EQ(0, ctrl_loop_turn());
    char c;
    EXPECT_EQ(-1, read(dsig_pfds[0], &c, 1));
    EXPECT_EQ(EAGAIN, errno);
}

// Global because the action that needs the process id is a plain function called by the scheduler,
// long after fork has returned.
pid_t g_child = 0;
// The alarm's action notes whether the child had been reaped before it ran.
void note_reaped(void*, void*) {
    errno = 0;
    // ECHILD means that the child has already been collected by somebody else, and in this process
    // that is the loop's handling of SIGCHLD. If the child is still there, waitpid succeeds and
    // the journal says so.
    bool reaped = waitpid(g_child, nullptr, WNOHANG) < 0 && errno == ECHILD;
    journal.push_back(reaped ? "chld" : "not reaped");
    journal.push_back("alrm");
}

TEST_F(Loop, ChildAndAlarmOfOneWaitAreBothHandledChildFirst) {
    g_child = fork();
    // The child leaves through _exit so that it does not run the test program's own exit handlers
    // or flush its copied output a second time.
    if (g_child == 0) _exit(0);
    ASSERT_GT(g_child, 0);
    // The child has ended (a zombie) before the signals are raised.
    siginfo_t info{};
    // WNOWAIT waits for the end of the child but leaves it as a zombie. The loop still has
    // something to reap, and the SIGCHLD is sure to have a cause when the turn starts.
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(g_child), &info, WEXITED | WNOWAIT));
    sched_action(note_reaped, nullptr, 10);
    // The alarm is sent first on purpose. Both signals are blocked and stay pending until the
    // turn's wait, and the loop's own order, child before alarm, has to prevail over the order of
    // sending.
    kill(getpid(), SIGALRM);
    kill(getpid(), SIGCHLD);
    EXPECT_EQ(0, ctrl_loop_turn());
    EXPECT_EQ((std::vector<std::string>{"chld", "alrm"}), journal);
}

// Records the call and leaves the byte in the pipe, so the descriptor stays readable for a
// following turn.
void read_callback(intptr_t) { journal.push_back("read"); }

TEST_F(Loop, NoWaitTurnHandlesNoDescriptor) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(1, write(p[1], "x", 1));
    set_read_callback(p[0], read_callback, p[0]);
    // Simulates work that is already due. The turn may then not block, and since it has not
    // waited, it knows nothing about descriptors, so no callback is run even though a byte is
    // there.
    monitord_flags |= kFlagNoWait;
    EXPECT_EQ(0, ctrl_loop_turn());
    EXPECT_TRUE(journal.empty());
    // The flag holds for one turn. Left set, it would keep the loop from ever serving a
    // descriptor.
    EXPECT_FALSE(monitord_flags & kFlagNoWait);
    EXPECT_EQ(0, ctrl_loop_turn());
    EXPECT_EQ((std::vector<std::string>{"read"}), journal);
    // The descriptor is taken out of the read set before it is closed. A closed one left in the
    // set would make the next wait fail with EBADF.
    free_read_select(p[0]);
    close(p[0]);
    close(p[1]);
}

void write_callback(intptr_t) { journal.push_back("write"); }

// The wait reports exactly what is ready, whatever its sets held before:
// the read set always, the write set when it is given.
TEST_F(Loop, TheWaitLeavesOnlyWhatIsReadyInItsSets) {
    // Two pipes: the first has a byte to read, the second can take one to write. The second is
    // writable in each of the cases, but it counts just while a write callback is registered for
    // it.
    int in[2], out[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    ASSERT_EQ(1, write(in[1], "x", 1));
    set_read_callback(in[0], read_callback, in[0]);
    struct Case {
        bool write_waiter;
        bool give_write_set;
        int want_ready;
    } cases[] = {{false, false, 1}, {false, true, 1}, {true, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "waiter " << c.write_waiter << ", set " << c.give_write_set);
        if (c.write_waiter) set_write_callback(out[1], write_callback, out[1]);
        fd_set rd, wr;
        // Filled with ones to stand for rubbish from an earlier turn. A wait that merely adds
        // bits, or returns early without clearing, would leave descriptors marked that are not
        // ready, and the loop would call callbacks that do not exist.
        std::memset(&rd, 0xff, sizeof rd);
        std::memset(&wr, 0xff, sizeof wr);
        // The result counts ready descriptors over both sets: 1 for the pipe with the byte, and 2
        // when the writer is registered too. Without a write set there is no place to report a
        // writer and it is left out.
        EXPECT_EQ(c.want_ready, wait_for_descriptors(&rd, c.give_write_set ? &wr : nullptr));
        for (int fd = 0; fd < kMaxDescriptors; ++fd) {
            EXPECT_EQ(fd == in[0], FD_ISSET(fd, &rd) != 0) << "read set, fd " << fd;
            if (c.give_write_set) {
                EXPECT_EQ(c.write_waiter && fd == out[1], FD_ISSET(fd, &wr) != 0)
                    << "write set, fd " << fd;
            }
        }
        // Unregistered in the same round, so that the order of the cases does not matter and the
        // descriptor is out of the masks before it is closed.
        if (c.write_waiter) clear_write_callback(out[1]);
    }
    free_read_select(in[0]);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

TEST_F(Loop, StopDuringRoutingWaitsForTheResponseAndCommandQueues) {
    // A zeroed command is enough here, because the routing function of this test program does not
    // look at it. Its presence on the queue is what makes the turn call the function.
    ctb c{};
    routing_queue = {&c, &c};
    // A session with one message to write, on the response queue.
    int sp[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
    // The session is built by hand, in the state of one that has an answer ready. The flag for
    // being on the response queue has to agree with the queue itself, or it would be entered twice
    // or not at all.
    auto* session = static_cast<lccb*>(calloc(1, sizeof(lccb)));
    session->eye = kLccbEye;
    session->fd = sp[0];
    session->flags = kLccbOnResponseQ;
    xcb* x = alloc_xcb(nullptr, 1, 8, 0);
    std::memcpy(x->e[0].buf, "response", 8);
    x->e[0].len = 8;
    x->used = 1;
    x->total_len = 8;
    session->out = {x, x};
    response_queue = {session, session};
    // A manager with a packet to write, on the command queue.
    int rp[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, rp));
    rsrc_mgr_ctrl rm{};
    rm.name = "R";
    rm.fd = rp[0];
    // Puts a packet into the manager's write queue and the manager on the command queue, as the
    // check on the next line confirms. The stop must not lose it.
    viz_queue_error_to_rm(&rm, 1, 3);
    ASSERT_EQ(&rm, command_queue.head);
    stop_while_routing = true;
    // Keeps the turn from blocking: no descriptor is about to become ready in this test.
    monitord_flags |= kFlagNoWait;
    // The stop is requested in the middle of the turn, by the routing function, and the turn
    // returns 1 for it. What the checks below establish is that both queues were written out
    // before it returned.
    EXPECT_EQ(1, ctrl_loop_turn());
    stop_while_routing = false;
    EXPECT_EQ((std::vector<std::string>{"route"}), journal);
    uint8_t sent[100] = {};
    // 16 bytes of stream header, 8 for the one packet's offset and 76 for the packet itself make
    // 100. The packet starts at 24, and its code is 4 bytes into it.
    EXPECT_EQ(100, read(rp[1], sent, sizeof sent));
    EXPECT_EQ(0x1003, qv::get_le16(sent + 24 + 4));
    close(rp[0]);
    close(rp[1]);
    char got[8] = {};
    EXPECT_EQ(8, read(sp[1], got, 8));
    EXPECT_EQ(0, std::memcmp(got, "response", 8));
    // Once its output is written the session is off the queue and its flag is cleared too, and the
    // same goes for the manager. A flag that stayed set would keep it from being queued again.
    EXPECT_EQ(0u, session->flags & kLccbOnResponseQ);
    EXPECT_EQ(nullptr, session->out.first);
    EXPECT_EQ(0, rm.cq_flags & kRmCommandQueued);
    EXPECT_EQ(nullptr, response_queue.head);
    EXPECT_EQ(nullptr, command_queue.head);
    monitord_flags &= ~kFlagStopNormal;
    free(session);
    close(sp[0]);
    close(sp[1]);
}

// A manager whose error packet is written loses its connection; with an
// announcement queued it is connected again at once (not after the retry
// delay of a manager still on the send queue), and its client ID goes out
// on the next turn.
TEST_F(Loop, AReconnectDuringTheSendIsSentOnTheNextTurn) {
    // A listening socket at the path that belongs to the name LoopRM plays the manager, so the
    // reconnect made inside the turn finds somebody to talk to.
    fs::create_directories("/var/qv/IW/soc/mc");
    const char* path = "/var/qv/IW/soc/mc/RMLoopRM.0";
    unlink(path);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 4));
    int old[2];
    // The connection that is about to be given up. One end is the manager record's descriptor, the
    // other lets the test see what was sent last.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, old));
    rsrc_mgr_ctrl rm{};
    rm.name = "LoopRM";
    rm.fd = old[0];
    rm.pipe_fd = -1;
    rm.shm_id = -1;
    // Connected, but marked for a protocol error: the error packet is the last thing to go out
    // before the connection is closed. The queued announcement is what makes the hub connect again
    // at once.
    rm.flags = kRmConnected | kRmProtocolError;
    rm.queued_announcements = 1;
    // Registered as for a live connection, so that closing it also exercises the removal of its
    // read callback. Without the removal, the next wait would include a closed descriptor.
    set_read_callback(rm.fd, viz_read_resmon_soc, reinterpret_cast<intptr_t>(&rm));
    viz_queue_error_to_rm(&rm, 1, 3);
    monitord_flags |= kFlagNoWait;
    EXPECT_EQ(0, ctrl_loop_turn());
    EXPECT_EQ(100, static_cast<int>(drain(old[1]).size()));
    EXPECT_TRUE(rm.flags & kRmConnected);
    EXPECT_NE(old[0], -1);
    struct pollfd pending = {listener, POLLIN, 0};
    // The timeout is 0: the new connection must have been made during the turn that has just
    // ended. A retry by timer would not be visible yet.
    ASSERT_EQ(1, poll(&pending, 1, 0)) << "not connected again at once";
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // The manager came off the command queue during the send and is on it again by the time the
    // turn ends. The loop must therefore cope with a queue that grows while it is worked off.
    EXPECT_EQ(&rm, command_queue.head);
    monitord_flags |= kFlagNoWait;
    EXPECT_EQ(0, ctrl_loop_turn());
    uint8_t m[48] = {};
    struct pollfd in = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&in, 1, 0)) << "the client ID was not sent";
    // 48 bytes are a stream header with one offset, 24 together, and a packet of 24. Its code
    // 0x1001 at 24 + 4 marks it as the client ID, the first thing a new connection is sent.
    EXPECT_EQ(48, read(fd, m, sizeof m));
    EXPECT_EQ(0x1001, qv::get_le16(m + 28));
    // The record now holds the new descriptor, which the test unregisters and closes itself.
    // old[0] is left out, since the hub closed it when it gave up the connection.
    free_read_select(rm.fd);
    close(rm.fd);
    close(fd);
    close(old[1]);
    close(listener);
    unlink(path);
}

// What a child that starts a resource manager leaves its program: standard
// descriptors only, default signal actions but those it was asked to ignore
// or keep, and no blocked signal.
void usr2_catcher(int) {}

// Runs in a child, because kleenup closes descriptors and resets signals for the whole process and
// would take the test program's own away.
TEST(Kleenup, LeavesTheStartedProgramACleanSlate) {
    pid_t child = fork();
    if (child == 0) {
        int fd = open("/dev/null", O_RDONLY);
        struct sigaction sa {};
        // Catchers go on SIGUSR2 and SIGHUP, and just the first is listed as one to keep. The pair
        // shows that the list is honoured and that a signal left out of both lists falls back to
        // its default.
        sa.sa_handler = usr2_catcher;
        sigaction(SIGUSR2, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        // Both lists end with 0. The first argument of the call, 3, is the lowest descriptor to
        // close, so 0, 1 and 2 survive.
        const int ignore[] = {SIGUSR1, 0}, keep[] = {SIGUSR2, 0};
        kleenup(3, ignore, keep);
        struct sigaction usr1 {
        }, usr2{}, hup{};
        sigaction(SIGUSR1, nullptr, &usr1);
        sigaction(SIGUSR2, nullptr, &usr2);
        sigaction(SIGHUP, nullptr, &hup);
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        // The file opened above has to be gone, which fcntl reports as EBADF, while descriptor 2
        // is still open. SIGTERM was blocked before the call and must not be now, since a started
        // program would inherit the mask across exec.
        bool ok = fcntl(fd, F_GETFD) == -1 && errno == EBADF && fcntl(2, F_GETFD) != -1 &&
                  usr1.sa_handler == SIG_IGN && usr2.sa_handler == usr2_catcher &&
                  hup.sa_handler == SIG_DFL && !sigismember(&now, SIGTERM);
        // The verdict travels in the exit status. An EXPECT in the child would be noted in the
        // child's copy of the test state and get lost.
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// ---- default log -------------------------------------------------------------

class DefaultLog : public ::testing::Test {
  protected:
    // Keeps the real standard error aside, since log_open_default puts the log file in its place.
    // TearDown copies it back before closing the spare, otherwise later failures would be printed
    // into the log.
    void SetUp() override {
        saved_ = dup(2);
        fs::remove_all("/var/qv/IW/log/mc");
        fs::create_directories("/var/qv/IW/log/mc");
        log_open_default();
    }
    void TearDown() override {
        dup2(saved_, 2);
        close(saved_);
    }
    // Writes through descriptor 2, as the daemon's messages do, so the size that the rotation
    // looks at is that of the file behind standard error.
    static void grow(size_t bytes) {
        std::string fill(bytes, 'x');
        ASSERT_EQ(static_cast<ssize_t>(bytes), write(2, fill.data(), bytes));
    }
    // -1 stands for a file that is not there, which sets it apart from an empty one with size 0.
    // The rotation tests need both answers.
    static off_t size_of(const char* path) {
        struct stat st {};
        return stat(path, &st) == 0 ? st.st_size : -1;
    }
    int saved_ = -1;
};

constexpr char kLog[] = "/var/qv/IW/log/mc/default";
constexpr char kLast[] = "/var/qv/IW/log/mc/default.last";

TEST_F(DefaultLog, RotatesAt256KiB) {
    // One byte below 262,144: nothing happens. The next single byte reaches the limit, and the
    // check then rotates, so the limit itself already counts as full.
    grow(262143);
    log_test_default();
    EXPECT_EQ(-1, size_of(kLast));
    grow(1);
    log_test_default();
    // The old contents moved as a whole and the new file starts empty. The message written
    // afterwards has to land in the new one, which proves that descriptor 2 was moved along and
    // not just the name.
    EXPECT_EQ(262144, size_of(kLast));
    EXPECT_EQ(0, size_of(kLog));
    MCD_LOG_ERR(MSG_TRACE_FLAGS);
    EXPECT_LT(0, size_of(kLog)) << "standard error is the new file";
}

// A rotation that stopped between its two renames: standard error is the
// ".last" file already; the next check completes it without a second rename.
TEST_F(DefaultLog, ARotationStoppedBetweenItsRenamesIsCompleted) {
    grow(262144);
    // Does the first half of a rotation by hand and sets the flag that goes with it. Descriptor 2
    // now writes to a file whose name is the ".last" one.
    ASSERT_EQ(0, rename(kLog, kLast));
    log_stderr_is_default = false;
    log_test_default();
    EXPECT_TRUE(log_stderr_is_default);
    // Still the full size: a second rename would have replaced the only copy of the old log by an
    // empty file.
    EXPECT_EQ(262144, size_of(kLast));
    EXPECT_EQ(0, size_of(kLog));
}

TEST_F(DefaultLog, ALogRemovedByAnOperatorIsStartedAgain) {
    grow(262144);
    // Standard error keeps writing to a file that has no name any more. The size check still sees
    // it as full, but there is nothing to rename, so a new log appears and no ".last" file.
    ASSERT_EQ(0, unlink(kLog));
    log_test_default();
    EXPECT_EQ(0, size_of(kLog));
    EXPECT_EQ(-1, size_of(kLast));
}

// A resource manager's error in its own catalogue's words (here the default
// text): its texts and inserts are read only inside the record.
TEST_F(DefaultLog, ManagerErrorsAreWrittenWithTheirInserts) {
    // The record starts at the beginning of a 256-byte buffer, and its texts are given as offsets
    // from there. Numbers go in with the put_ne forms, texts through put, which copies the
    // terminating zero as well.
    std::vector<uint8_t> rec(256, 0);
    auto put = [&](size_t at, const char* text) {
        std::memcpy(rec.data() + at, text, std::strlen(text) + 1);
    };
    uint8_t* e = rec.data();
    qv::put_ne32(e + 8, 120);  // catalogue
    qv::put_ne32(e + 12, 1);
    qv::put_ne32(e + 16, 7);
    qv::put_ne32(e + 20, 140);  // default text
    // Three inserts, each a group of 12 bytes from offset 32 on: the type first and its value 4
    // bytes later. For a text the value is again an offset into the buffer.
    qv::put_ne16(e + 24, 3);
    qv::put_ne32(e + 32, 5);  // a text
    qv::put_ne32(e + 36, 200);
    qv::put_ne32(e + 44, 0);  // an int
    qv::put_ne32(e + 48, 42);
    qv::put_ne32(e + 56, 1);  // a long: 32 bits, the next word 0
    qv::put_ne32(e + 60, static_cast<uint32_t>(-7));
    put(120, "none.cat");
    put(140, "manager %1$s failed with %2$d after %3$ld\n");
    put(200, "FakeRM");
    // There is no catalogue of the name "none.cat", so the default text from the record is used,
    // with the inserts put in at their numbered places.
    log_rm_error(e, rec.data(), static_cast<uint32_t>(rec.size()));
    // A record whose texts lie outside it prints nothing.
    qv::put_ne32(e + 20, 4096);
    log_rm_error(e, rec.data(), static_cast<uint32_t>(rec.size()));
    EXPECT_EQ("manager FakeRM failed with 42 after -7\n", qvtest::slurp(kLog));
}

// ---- trace levels ----------------------------------------------------------------

TEST(TraceLevels, InitialLevelsRequestsAndTheMessageTrace) {
    fs::create_directories("/var/qv/IW/log/mc");
    // Items given at start-up, before the trace is enabled. A name alone is accepted like one with
    // a level; an unknown name, a level that is no number and an overlong name are refused with -1
    // and leave nothing behind.
    const struct {
        const char* item;
        int rc;
    } initial[] = {{"msgs", 0},
                   {"query=300", 0},
                   {"bogus", -1},
                   {"cci=x", -1},
                   {"a_name_that_is_far_too_long_to_be_one", -1}};
    for (const auto& c : initial) EXPECT_EQ(c.rc, set_initial_trace_level(c.item)) << c.item;
    // The levels noted so far take effect here. 300 was asked for and 255 is the result, so a
    // level is capped and does not wrap round to 44. A name without a level counts as 1.
    trc_enable();
    EXPECT_EQ(255, trace_levels[TRC_QUERY]);
    EXPECT_EQ(1, trace_levels[TRC_MSGS]);
    EXPECT_EQ(1, trace_levels[TRC_INIT]) << "its default";
    EXPECT_GE(trace_msg_fd, 0) << "msgs opens the message trace";
    // Sets the other components to 2 and takes msgs, and with it iolists, down to 0. As the
    // message trace is at 0 now, its file is closed, so descriptor and level go together.
    EXPECT_EQ(0, trc_set_level("all_but_msgs=2"));
    EXPECT_EQ(2, trace_levels[TRC_CCI]);
    EXPECT_EQ(0, trace_levels[TRC_MSGS]);
    EXPECT_EQ(0, trace_levels[TRC_IOLISTS]);
    EXPECT_LT(trace_msg_fd, 0) << "and its end closes it";
    EXPECT_NE(0, trc_set_level("bogus"));
    EXPECT_EQ(0, trc_set_level("regs")) << "a one-time dump";
    // A request for 0 is not taken literally for a component with a minimum: cci stays at 1, while
    // shm really goes to 0.
    EXPECT_EQ(0, trc_set_level("all=0"));
    EXPECT_EQ(0, trace_levels[TRC_SHM]);
    EXPECT_EQ(1, trace_levels[TRC_CCI]) << "its minimum";
}

// ---- message trace -------------------------------------------------------------

// A protected command group as a client sends it: two signature blocks, then
// the group with an authentication round (its token) and an action (its
// value data).
std::vector<uint8_t> signed_group() {
    // Each secret part gets a filler byte of its own, 0xAB for signatures, 0xCD for the token and
    // 0xEE for the action's values, so that a leak into the trace names its source.
    std::vector<uint8_t> b;
    for (uint8_t kind : {0xEF, 0xDF}) {
        // A signature block is 4 bytes of head and its data. The length stands in the second and
        // third byte with the high one first, 0x0010 for the 16 bytes that follow, and the fourth
        // tells the two blocks apart. Both together take 40 bytes.
        b.insert(b.end(), {0xFF, 0x00, 0x10, kind});
        b.insert(b.end(), 16, 0xAB);
    }
    size_t g = b.size();
    // Offsets inside the group: the header with its two command offsets is rounded up to 40, the
    // first command takes 64 and so the second begins at 104. The group is 168 bytes long and the
    // whole message 208.
    const uint32_t cmd1 = 32 + 8, cmd2 = cmd1 + 64;
    b.resize(g + cmd2 + 64, 0);
    uint8_t* p = b.data() + g;
    qv::put_le32(p, cmd2 + 64);
    p[4] = 16, p[5] = 2, p[6] = 1;
    qv::put_le32(p + 8, 0x524D4350);
    qv::put_le16(p + 12, 0x4344);
    qv::put_le32(p + 20, 32 + 8);
    qv::put_le32(p + 24, 2);
    qv::put_le32(p + 28, cmd1);
    qv::put_le32(p + 32, cmd2);
    uint8_t* a = p + cmd1;  // authenticate: token at 40
    qv::put_le32(a, 64);
    qv::put_le32(a + 4, 2);
    // Token offset and length, counted from the start of the command: 40 + 24 ends exactly at the
    // command's 64 bytes.
    qv::put_le32(a + 32, 40);
    qv::put_le32(a + 36, 24);
    std::memset(a + 40, 0xCD, 24);
    uint8_t* v = p + cmd2;  // invoke action: value area at 40
    qv::put_le32(v, 64);
    qv::put_le32(v + 4, 0x80000021);
    qv::put_le32(v + 20, 40);
    qv::put_le32(v + 24, 24);
    std::memset(v + 40, 0xEE, 24);
    return b;
}

TEST(MessageTrace, FileIsPrivateAndHoldsNoSecrets) {
    fs::create_directories("/var/qv/IW/log/mc");
    // Removed first, so the mode checked below is that of a file the daemon has just created and
    // not one left over with other rights.
    fs::remove("/var/qv/IW/log/mc/msgtrace");
    open_trace_msg_file();
    ASSERT_GE(trace_msg_fd, 0);
    std::vector<uint8_t> m = signed_group();
    xcb x{};
    x.kind = XCB_CLIENT_CMD;
    x.used = 1;
    x.allocated = 1;
    x.total_len = static_cast<uint32_t>(m.size());
    // The entry points into the vector and has capacity 0. The xcb is not passed to free_xcb, so
    // the vector stays the owner of the bytes.
    x.e[0] = {0, m.data(), x.total_len};
    uint32_t first = msgtrace_seqno + 1;
    dump_msg(&x, 4242);
    dump_msg(&x, 4242);
    // The total no longer equals the sum of the pieces, and the record is skipped. The file size
    // checked below has room for two records and not a third.
    x.total_len += 1;  // pieces that do not add up: no record
    dump_msg(&x, 4242);
    // Ends the tracing before the file is examined.
    trc_suspend();
    struct stat st {};
    ASSERT_EQ(0, stat("/var/qv/IW/log/mc/msgtrace", &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::vector<uint8_t> file = qvtest::slurp_bytes("/var/qv/IW/log/mc/msgtrace");
    ASSERT_EQ(2 * (32 + m.size()), file.size());
    for (int r = 0; r < 2; ++r) {
        // Each record is a 32-byte head followed by the message. The head carries a running
        // number, the length of the whole record, the kind of the message and, at byte 20, the
        // number passed to dump_msg.
        const uint8_t* h = file.data() + r * (32 + m.size());
        EXPECT_EQ(0x54724D67u, qv::get_ne32(h));
        EXPECT_EQ(first + r, qv::get_ne32(h + 4));
        EXPECT_EQ(32 + m.size(), qv::get_ne32(h + 8));
        EXPECT_EQ(uint32_t{XCB_CLIENT_CMD}, qv::get_ne32(h + 12));
        EXPECT_EQ(4242u, qv::get_ne32(h + 20));
    }
    for (int r = 0; r < 2; ++r) {
        auto body = file.begin() + r * (32 + m.size()) + 32;
        for (uint8_t secret : {0xAB, 0xCD, 0xEE})
            EXPECT_EQ(body + m.size(), std::find(body, body + m.size(), secret)) << int{secret};
    }
    // The lengths stay: the signature blocks' and the token's.
    EXPECT_EQ(0x10, file[32 + 2]);
    // The token's length field can be located by adding up: 32 for the record's head, 40 for the
    // signature blocks, 40 to the first command and 36 inside it. Masking the data but leaving the
    // lengths lets a reader of the trace still see the structure.
    EXPECT_EQ(24u, qv::get_le32(file.data() + 32 + 40 + 40 + 36));
}

// ---- class database in memory ------------------------------------------------

const std::string kClasses = std::string(QV_TEST_DIR) + "/classes";

// Two tools are run in turn: cdbfixture makes one definition file from each description, and
// classdbgen joins these with the list of class ids into mc.cdb. The directory between them is
// emptied first, so that definitions from an earlier run cannot get in.
void assemble_cdb() {
    fs::remove_all("/var/qv/cdefs");
    fs::create_directories("/var/qv/cdefs");
    fs::create_directories("/var/qv/IW/cfg");
    for (const char* d : {"FakeRM.desc", "samplerm.desc"}) {
        auto r =
            qvtest::run({qvtest::bin("cdbfixture"), "--cdef", kClasses + "/" + d, "/var/qv/cdefs"});
        ASSERT_EQ(0, r.status) << r.err;
    }
    auto r = qvtest::run({qvtest::bin("classdbgen"), kClasses + "/class_ids"},
                         {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/cdefs",
                          "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/IW/cfg",
                          "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
    ASSERT_EQ(0, r.status) << r.err;
}

// The text in the version file ends in a newline, and the one the daemon holds in memory does not.
// Both are compared with the version decoded straight from the database's header.
TEST_F(ClassDatabase, VersionFileHoldsTheLoadedVersion) {
    std::vector<uint8_t> file = qvtest::slurp_bytes("/var/qv/IW/cfg/mc.cdb");
    std::string want = mccdb::version_text(mccdb::decode_header(file.data())) + "\n";
    EXPECT_EQ(want, qvtest::slurp("/var/qv/IW/cfg/mc.cdb_vers"));
    EXPECT_EQ(want, std::string(CDB_version) + "\n");
    EXPECT_TRUE(monitord_flags & kFlagCdbLoaded);
}

TEST_F(ClassDatabase, ClassMapsBindOnlyTheirKeyRange) {
    // Class 2 exists and is found by name, but samplerm's key 5 does not bring it to that manager,
    // so its manager pointer is null. Code that goes from a class to its manager has to allow for
    // this.
    uint16_t sample = cdbi_get_class_id("Zyb.Sample");
    ASSERT_EQ(2, sample);
    EXPECT_EQ(nullptr, rsrc_class_ctrl_ptrs[sample]->rm);
    int rm = cdbi_get_rm_id("samplerm");
    ASSERT_GE(rm, 0);
    EXPECT_EQ(5, rsrc_mgr_ctrl_ptrs[rm]->class_key);
    EXPECT_STREQ("/bin/s", rsrc_mgr_ctrl_ptrs[rm]->start_cmd);
    // The definition file has a stop command, yet the manager's record does not take it over. Its
    // descriptor starts at -1, which means not connected; 0 would be a valid descriptor.
    EXPECT_EQ(nullptr, rsrc_mgr_ctrl_ptrs[rm]->stop_cmd);
    EXPECT_EQ(-1, rsrc_mgr_ctrl_ptrs[rm]->fd);
    EXPECT_STREQ("FakeRM", rsrc_class_ctrl_ptrs[cdbi_get_class_id("Test.A")]->rm->name);
    // The two lookups report a miss differently: kNoClass for a class, -1 for a manager. Neither
    // may be used as an index without a check.
    EXPECT_EQ(mccdb::kNoClass, cdbi_get_class_id("No.Such"));
    EXPECT_EQ(-1, cdbi_get_rm_id("nobody"));
}

// Without a definition file a manager is still a manager, with class key 0
// (it serves no class) and no start command.  Loaded in a child: the
// database of a daemon is loaded once.
TEST_F(ClassDatabase, AManagerWithoutDefinitionFileHasNoStartCommand) {
    // Renamed and not deleted, and renamed back at the end of the test, because later tests load
    // or inspect the same directory.
    fs::rename("/usr/sbin/telk/cfg/rmdefs/samplerm.mdef", "/usr/sbin/telk/cfg/rmdefs/samplerm.off");
    pid_t child = fork();
    if (child == 0) {
        // The same two steps as in the normal load, in the same order. The child begins with the
        // parent's tables in its memory and replaces them in its own copy, so the parent's remain
        // untouched.
        get_CDB_version_from_CDB();
        read_reloc_cdb();
        const rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("samplerm")];
        // A missing start command is an empty string and not null, so it can be used without a
        // check. FakeRM is looked at as well, to show that the missing file affects just the one
        // manager.
        bool ok = std::strcmp(rm->start_cmd, "") == 0 && rm->class_key == 0 &&
                  rsrc_class_ctrl_ptrs[2]->rm == nullptr &&
                  std::strcmp(rsrc_class_ctrl_ptrs[12]->rm->name, "FakeRM") == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    fs::rename("/usr/sbin/telk/cfg/rmdefs/samplerm.off", "/usr/sbin/telk/cfg/rmdefs/samplerm.mdef");
}

// The attribute is not in the class definitions: the hub adds it to a class whose NodeIDs is an
// array of 64-bit numbers. Test.A has such an attribute and gets it, Test.B has not.
TEST_F(ClassDatabase, NodeNameListOnlyWithNodeIDsOfU64Array) {
    uint16_t a = cdbi_get_class_id("Test.A"), b = cdbi_get_class_id("Test.B");
    // The last argument picks the table: lower-case p for the persistent attributes of resources,
    // capital P for those of the class itself. The added attribute exists in the first and not in
    // the second.
    const CdbPattr* names = cdbi_get_pattr_p(a, "NodeNameList", 'p');
    ASSERT_NE(nullptr, names);
    EXPECT_EQ(kNodeNameListWord, names->word0);
    EXPECT_EQ(kNodeNameListId, names->attr_id);
    EXPECT_EQ(uint32_t{QV_CHAR_PTR_ARRAY}, names->data_type);
    EXPECT_EQ(181, names->desc_msg);
    EXPECT_EQ(180, names->display_msg);
    EXPECT_EQ(0x20u, names->props & 0x20);
    const CdbPattr* ids = cdbi_get_pattr_p(a, "NodeIDs", 'p');
    ASSERT_NE(nullptr, ids);
    EXPECT_EQ(179, ids->desc_msg);
    EXPECT_EQ(178, ids->display_msg);
    EXPECT_EQ(0u, ids->props & 0x20);
    EXPECT_EQ(nullptr, cdbi_get_pattr_p(a, "NodeNameList", 'P'));
    EXPECT_EQ(nullptr, cdbi_get_pattr_p(b, "NodeNameList", 'p'));
}

TEST_F(ClassDatabase, DefinitionsBecomeNativeRecords) {
    uint16_t a = cdbi_get_class_id("Test.A");
    // After loading, the definitions are ordinary structures with pointers, no longer offsets into
    // the file. The test follows the pointers from the class to attributes, value lists,
    // structured data and actions.
    const rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[a];
    EXPECT_STREQ("Test.A", c->name);
    EXPECT_EQ(4, c->highest_variety);
    EXPECT_TRUE(c->class_flags & kClassHasObserved);
    EXPECT_TRUE(c->rm->flags & kRmNeedsShm);
    EXPECT_STREQ("Test.cat", c->catalog);
    EXPECT_EQ(1, c->msg_set);
    // An attribute's id also tells whether it is the class's locator, the attribute by which
    // resources are assigned to nodes.
    EXPECT_EQ(1, cdbi_attr_is_locator(a, 0)) << "Name is the locator";
    EXPECT_EQ(0, cdbi_attr_is_locator(a, 1));

    const CdbPattr* state = cdbi_get_pattr_p(a, "State", 'p');
    ASSERT_NE(nullptr, state);
    ASSERT_NE(nullptr, state->vv);
    ASSERT_EQ(3u, state->vv->count);
    // The value list gives each value with the number of its label in the class's message
    // catalogue: value 2 has label 12.
    EXPECT_EQ(2u, state->vv->values[2].low.val_uint32);
    EXPECT_EQ(12, state->vv->values[2].label_msg);
    ASSERT_NE(nullptr, state->variety);
    EXPECT_EQ(2u, state->variety->count);
    EXPECT_EQ(4u, state->variety->ranges[1].last);

    const CdbPattr* where = cdbi_get_pattr_p(a, "Where", 'p');
    ASSERT_NE(nullptr, where);
    ASSERT_NE(nullptr, where->sd);
    EXPECT_EQ(2, cdbi_get_sd_field_id(where->sd, "Colour"));
    // The field id returned by name is also the index into the elements, so 2 for "Colour" leads
    // to elements[2]. A field can have a value list of its own, and for text fields its values are
    // string pointers.
    const CdbSdElement& colour = where->sd->elements[2];
    ASSERT_NE(nullptr, colour.vv);
    EXPECT_STREQ("green", colour.vv->values[1].low.ptr_char);

    const CdbDattr* load_attr = cdbi_get_dattr_p(a, "Load", 'D');
    ASSERT_NE(nullptr, load_attr);
    EXPECT_STREQ("Load > 90", load_attr->expr);
    EXPECT_STREQ("Load < 60", load_attr->rearm);
    // A dynamic attribute points to its variable's class, which holds the name and the observation
    // interval. Expression and re-arm expression are the defaults from the definition.
    ASSERT_NE(nullptr, load_attr->var_class);
    EXPECT_STREQ("Test.A.Load", load_attr->var_class->name);
    EXPECT_EQ(5, load_attr->var_class->obsv_interval);
    const CdbDattr* value = cdbi_get_dattr_p(cdbi_get_class_id("Test.B"), "Value", 'd');
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("TestBValue", value->var_class->compat);

    const CdbAction* move = cdbi_get_action_p(a, "Move", 'r');
    ASSERT_NE(nullptr, move);
    EXPECT_EQ(30, move->timeout);
    EXPECT_EQ(where->sd->count, move->in_sd->count);
    EXPECT_STREQ("Code", move->out_sd->elements[0].name);
    // Actions come in two separate tables, r for those on resources and c for those of the class.
    // A name found in one is not found in the other, which the two lines show from both sides.
    EXPECT_EQ(nullptr, cdbi_get_action_p(a, "Move", 'c'));
    EXPECT_NE(nullptr, cdbi_get_action_p(a, "Reset", 'c'));
    EXPECT_EQ(a, cu_get_resource_class_id_1(&c->self.handle));
}

// ---- node sets -------------------------------------------------------------------------

std::vector<std::pair<int, int>> ranges(const ctb& c) {
    std::vector<std::pair<int, int>> v;
    if (c.flags & kCtbSingleNode) {
        int n = static_cast<int>(reinterpret_cast<uintptr_t>(c.node_list));
        return {{n, n}};
    }
    auto* l = static_cast<const NodeRangeList*>(c.node_list);
    for (uint32_t i = 0; l != nullptr && i < l->count; ++i)
        v.push_back({l->r[i].first, l->r[i].last});
    return v;
}

NodeRangeList* range_list(const std::vector<std::pair<int, int>>& v) {
    // The structure has room for a variable number of ranges, so its size comes from
    // node_range_list_bytes. It is allocated with calloc, and whoever takes it over has to free
    // it.
    auto* l = static_cast<NodeRangeList*>(
        calloc(1, node_range_list_bytes(static_cast<uint32_t>(v.size()))));
    l->count = static_cast<uint32_t>(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        l->r[i] = {static_cast<uint16_t>(v[i].first), static_cast<uint16_t>(v[i].second)};
    return l;
}

TEST(NodeSets, BitMapsAndTheSetsOfARegistration) {
    nlm* m = nullptr;
    // Node 40 needs the second 32-bit word, so the map is made with two words. The result 1 says
    // that the node was new; adding it again gives 0 and does not count it twice in bits.
    EXPECT_EQ(1, add_node_to_nlm(&m, 40));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(2, m->words);
    EXPECT_EQ(1, m->bits);
    EXPECT_EQ(0, add_node_to_nlm(&m, 40));
    EXPECT_TRUE(check_node_in_nlm(m, 40));
    EXPECT_FALSE(check_node_in_nlm(m, 41));
    // Node 400 lies beyond the words the map has. The lookup has to answer no without reading
    // there.
    EXPECT_FALSE(check_node_in_nlm(m, 400));
    // Removing a node that is not in the map leaves it alone. Removing the last one frees the map
    // and sets the caller's pointer to null, so an empty map does not exist.
    remove_node_from_nlm(&m, 41);
    ASSERT_NE(nullptr, m);
    remove_node_from_nlm(&m, 40);
    EXPECT_EQ(nullptr, m);
    remove_node_from_nlm(&m, 40);  // a null map is allowed

    RegNodeSets reg{};
    // A registration with a single node keeps the number right in the word that would otherwise be
    // a pointer to a map, and a flag says which of the two it is. This saves an allocation in the
    // common case.
    EXPECT_EQ(1, add_node_to_reg_nlm(&reg, 5, 1));
    EXPECT_EQ(kRegDirect1, reg.flags);
    EXPECT_EQ(5u, reg.maps[0]);
    EXPECT_EQ(0, add_node_to_reg_nlm(&reg, 5, 1));
    // The second node forces a real map. The number held directly has to move into it first, which
    // is why both 5 and 7 are looked up below and the flag is expected to be gone.
    EXPECT_EQ(1, add_node_to_reg_nlm(&reg, 7, 1));
    EXPECT_EQ(0u, reg.flags & kRegDirect1);
    auto* map = reinterpret_cast<nlm*>(reg.maps[0]);
    EXPECT_TRUE(check_node_in_nlm(map, 5));
    EXPECT_TRUE(check_node_in_nlm(map, 7));
    EXPECT_EQ(2, map->bits);
    remove_node_from_reg_nlm(&reg, 5, 1);
    remove_node_from_reg_nlm(&reg, 7, 1);
    // With both nodes removed the word is 0 again: the map was freed by the last removal and not
    // left empty.
    EXPECT_EQ(0u, reg.maps[0]);
    // Kind 2 is its own set.
    EXPECT_EQ(1, add_node_to_reg_nlm(&reg, 3, 2));
    EXPECT_EQ(kRegDirect2, reg.flags);
    remove_node_from_reg_nlm(&reg, 3, 2);
    EXPECT_EQ(0u, reg.flags);
}

// Taking a node from the middle splits a range: 5-9 without 7 becomes 5-6 and 8-9, one range more
// than before. At an end the range shrinks, a range of one disappears, and a node that is not in
// the list changes nothing and gives 0.
TEST(NodeSets, RangeListsLoseANode) {
    const struct {
        std::vector<std::pair<int, int>> list;
        int remove;
        int rc;
        std::vector<std::pair<int, int>> after;
        bool single;
    } cases[] = {
        {{{5, 9}}, 7, 1, {{5, 6}, {8, 9}}, false}, {{{5, 5}, {9, 12}}, 5, 1, {{9, 12}}, false},
        {{{5, 5}, {9, 9}}, 5, 1, {{9, 9}}, true},  {{{5, 9}}, 20, 0, {{5, 9}}, false},
        {{{5, 9}}, 5, 1, {{6, 9}}, false},         {{{5, 9}}, 9, 1, {{5, 8}}, false},
    };
    for (const auto& c : cases) {
        ctb block{};
        block.node_list = range_list(c.list);
        EXPECT_EQ(c.rc, remove_node_from_node_list(&block, static_cast<uint32_t>(c.remove)));
        EXPECT_EQ(c.after, ranges(block)) << c.remove;
        // When a list shrinks to one node, it changes to the direct form: {5, 9} without 5 leaves
        // the number 9 in the pointer. The pointer must then not be freed, hence the condition
        // below.
        EXPECT_EQ(c.single, (block.flags & kCtbSingleNode) != 0);
        if (!(block.flags & kCtbSingleNode)) nl_free_list(block.node_list);
    }
    // A single node held directly becomes an empty list; no list at all is -1.
    ctb one{};
    one.flags = kCtbSingleNode;
    one.node_list = reinterpret_cast<void*>(uintptr_t{4});
    EXPECT_EQ(0, remove_node_from_node_list(&one, 5));
    EXPECT_EQ(1, remove_node_from_node_list(&one, 4));
    // Removing the only node gives a list with no ranges instead of a null pointer. The difference
    // matters, because a null list stands for no list at all, and removal from that is answered
    // with -1.
    EXPECT_EQ(0u, static_cast<NodeRangeList*>(one.node_list)->count);
    nl_free_list(one.node_list);
    ctb none{};
    EXPECT_EQ(-1, remove_node_from_node_list(&none, 1));
    // The two differences of lists.
    ctb d{};
    d.node_list = range_list({{1, 10}, {20, 20}});
    NodeRangeList* other = range_list({{5, 6}, {20, 25}});
    NodeRangeList *mine = nullptr, *theirs = nullptr;
    // Splits two lists into what each has alone. Of 1-10 and 20 against 5-6 and 20-25, the first
    // alone has 1-4 and 7-10, the second alone 21-25. Neither input is changed, so the first is
    // used again below.
    get_diff_node_lists(&d, other, &mine, &theirs);
    ctb a{}, b{};
    a.node_list = mine;
    b.node_list = theirs;
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 4}, {7, 10}}), ranges(a));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{21, 25}}), ranges(b));
    nl_free_list(mine);
    nl_free_list(theirs);
    NodeRangeList* same = range_list({{1, 10}, {20, 20}});
    get_diff_node_lists(&d, same, &mine, &theirs);
    // Equal lists give null for both differences, where an empty list would also be imaginable.
    // Callers can test the pointers.
    EXPECT_EQ(nullptr, mine);
    EXPECT_EQ(nullptr, theirs);
    for (void* p : {static_cast<void*>(other), static_cast<void*>(same), d.node_list}) free(p);
}

TEST(NodeSets, SelectionPrefixesForTheLocalNodeAndVarieties) {
    // Sets up the trees that the name lookups at the end of this test search.
    init_misc();  // the domains' trees
    node_ID = 0x0000000000abcdefull;
    node_number_SR = 3;
    CdbPattr locator{};
    locator.name = "Node";
    locator.data_type = QV_UINT32;
    // Varieties 1, 2, 3, 5, 7, 8 of 8.
    const uint64_t mask = 0x1 | 0x2 | 0x4 | 0x10 | 0x40 | 0x80;
    // Each part of the selection is optional: the locator's condition, the varieties and the
    // client's own text, joined with && in this order and each in parentheses. Mask bit n - 1
    // stands for variety n, so 0xd7 reads 1..3, 5, 7, 8. Three in a row become a range, two are
    // listed.
    const struct {
        const CdbPattr* locator;
        uint32_t type;
        DcfgDomain* domain;
        const char* selection;
        uint64_t mask;
        const char* want;
    } cases[] = {
        {nullptr, 0, nullptr, "Name == \"a\"", mask,
         "(Variety |< {1..3,5,7,8}) && (Name == \"a\")"},
        {&locator, QV_UINT32, nullptr, nullptr, 0, "(Node |< {3})"},
        {&locator, QV_UINT64_ARRAY, nullptr, "X > 1", 0x3,
         "(Node |< {0x0000000000abcdef}) && (Variety |< {1,2}) && (X > 1)"},
        {&locator, QV_UINT64_ARRAY, &cluster_domain_info[DOM_MN], nullptr, 0x1,
         "(Node |< {__NodeID}) && (Variety |< {1})"},
        {nullptr, 0, nullptr, "Name == \"a\"", 0, "Name == \"a\""},
    };
    for (const auto& c : cases) {
        // The locator's type decides how the node is written: by its number for a 32-bit
        // attribute, by its id for an array of 64-bit numbers. For the domain of the third locator
        // case a placeholder name stands in for the id.
        locator.data_type = c.type;
        char* got = alloc_select_str_buf(c.domain, c.selection, 0, nullptr, c.locator, c.mask, 8);
        EXPECT_STREQ(c.want, got);
        free(got);
    }
    // Node names as node IDs: a name nobody has gives the ID of no node.
    const char* nosuch = "nosuch";
    qv_value_t v{}, out{};
    v.ptr_char = const_cast<char*>(nosuch);
    SelectContext x{&cluster_domain_info[DOM_SR], nullptr, nullptr};
    qv_data_type_t t = QV_UNKNOWN;
    EXPECT_EQ(0, translate_value(&x, kNodeNameListId, -1, QV_CHAR_PTR, v, &t, &out));
    EXPECT_EQ(QV_UINT64_ARRAY, t);
    ASSERT_EQ(1u, out.ptr_array->element_count);
    // An unknown name turns into an id with all bits set instead of an error. The condition stays
    // valid and simply does not match.
    EXPECT_EQ(~uint64_t{0}, out.ptr_array->elements[0].val_uint64);
    free_value(&x, t, &out);
    // Without a domain a local host name stands for this node.
    local_node_names[0] = const_cast<char*>("here");
    v.ptr_char = const_cast<char*>("here");
    x.domain = nullptr;
    EXPECT_EQ(0, translate_value(&x, kNodeNameListId, -1, QV_CHAR_PTR, v, &t, &out));
    EXPECT_EQ(node_ID, out.ptr_array->elements[0].val_uint64);
    free_value(&x, t, &out);
}

// ---- client responses -------------------------------------------------------------------

TEST(Responses, AMessageOfThreeResponsesAndTheErrorDataOfOne) {
    // Builds responses the way commands do: each is appended to the message under construction,
    // and the message goes out when it is completed. The fourth argument is the number of
    // responses belonging to the command.
    PairSession p;
    init_locale_info();
    ced* e = mcp_make_ced(nullptr, 114, "si", "sec_start", 7);
    // The returned pointer leads to the response's bytes in the message and is used again after
    // the message is completed, since its buffers simply move on to the session's output queue.
    uint8_t* r0 = mcp_rsp_common(p.s, 9, 0x10001, 3, 104, 0, nullptr, nullptr, nullptr);
    uint8_t* r1 = mcp_rsp_common(p.s, 9, 0x10002, 3, 104, 0x70001, "ffdc-id", e, nullptr);
    uint8_t* r2 = mcp_rsp_common(p.s, 12, 0x10003, 3, 112, 0, nullptr, nullptr, nullptr);
    // The error data have been copied into the second response by now, so the block can go before
    // the message is complete.
    mcp_free_ced(e);
    EXPECT_TRUE(p.s->flags & kLccbOnResponseQ);
    mcp_complete_response(p.s);
    const uint8_t* h = p.header();
    // The header is 28 bytes and one offset of 4 bytes per response: 28 + 3 x 4 = 40. The first
    // response therefore starts at 40 and each further one at the sum of the lengths before it.
    EXPECT_EQ(40u, qv::get_le32(h + 20));
    EXPECT_EQ(3u, qv::get_le32(h + 24));
    EXPECT_EQ(1u, qv::get_le32(h + 16));  // the connection's first message
    EXPECT_EQ(0x5253, qv::get_le16(h + 12));
    EXPECT_EQ(19, h[4]);
    const uint32_t l0 = qv::get_le32(r0), l1 = qv::get_le32(r1), l2 = qv::get_le32(r2);
    EXPECT_EQ(40u, qv::get_le32(h + 28));
    EXPECT_EQ(40 + l0, qv::get_le32(h + 32));
    EXPECT_EQ(40 + l0 + l1, qv::get_le32(h + 36));
    EXPECT_EQ(40 + l0 + l1 + l2, qv::get_le32(h));
    // The error data of the second: arguments at the fixed size, strings
    // and text as offsets from the response, then the FFDC id.
    EXPECT_EQ(0x70001u, qv::get_le32(r1 + 32));
    EXPECT_EQ(104u, qv::get_le32(r1 + 44));
    EXPECT_EQ(2u, qv::get_le32(r1 + 48));
    EXPECT_EQ(0u, l1 % 8);
    // Arguments are 16 bytes each from 104 on, the fixed size given for this response: the type
    // first, the value 8 bytes later. The text's value is an offset from the response, and the
    // number of the second argument is the value itself.
    EXPECT_EQ(5u, qv::get_le32(r1 + 104));
    EXPECT_STREQ("sec_start", reinterpret_cast<const char*>(r1 + qv::get_le32(r1 + 112)));
    EXPECT_EQ(0u, qv::get_le32(r1 + 120));
    EXPECT_EQ(7u, qv::get_le32(r1 + 128));
    // The text still contains its numbered inserts: the hub sends format and arguments apart, and
    // the client puts them together.
    EXPECT_STREQ("2610-371 The security function %1$s returned the error value %2$d.\n",
                 reinterpret_cast<const char*>(r1 + qv::get_le32(r1 + 40)));
    EXPECT_STREQ("ffdc-id", reinterpret_cast<const char*>(r1 + qv::get_le32(r1 + 36)));
    // A response without an error has -1 in the field that would point to the arguments. An offset
    // of 0 would look like a valid position.
    EXPECT_EQ(0xFFFFFFFFu, qv::get_le32(r0 + 44));
    EXPECT_EQ(0xFFFFFFFFu, qv::get_le32(r0 + 28));  // version 19
    // The next message carries sequence 2; one built for a closing session
    // is dropped.
    mcp_rsp_common(p.s, 9, 0x20001, 1, 104, 0, nullptr, nullptr, nullptr);
    mcp_complete_response(p.s);
    EXPECT_EQ(2u, qv::get_le32(p.header() + 16));
    xcb* kept = p.s->out.last;
    mcp_rsp_common(p.s, 9, 0x20002, 1, 104, 0, nullptr, nullptr, nullptr);
    // A session marked for closing takes no further messages. Completing one discards it: the last
    // queued message is still the earlier one, and the message under construction is gone too.
    p.s->flags |= kLccbCloseAfter;
    mcp_complete_response(p.s);
    EXPECT_EQ(kept, p.s->out.last);
    EXPECT_EQ(nullptr, p.s->rsp);
}

// A long error argument is one word in a response (the next word 0), from
// a manager's error record (one word there too) and from an error object.
TEST(Responses, ALongArgumentIsOneWordFromAManagerAndFromAnError) {
    // The error record lies at 64 inside a larger message from the manager, and its text offsets
    // count from the start of the message and not of the record. The text is therefore put at 200
    // and not at 136.
    std::vector<uint8_t> rm(256, 0);
    uint8_t* b = rm.data() + 64;
    qv::put_ne32(b, 0x10006);
    for (uint32_t off : {4u, 8u}) qv::put_ne32(b + off, 0xFFFFFFFF);
    qv::put_ne32(b + 20, 200);
    std::memcpy(rm.data() + 200, "%1$ld %2$lld", 13);
    qv::put_ne16(b + 24, 2);
    // In the manager's record an argument takes 12 bytes, so the second begins at 44. In the
    // response it takes 16. The conversion thus has to lay the arguments out anew and cannot copy
    // them as a block.
    qv::put_ne32(b + 32, CU_ERROR_ARG_LONG);
    qv::put_ne32(b + 36, static_cast<uint32_t>(-7));
    qv::put_ne32(b + 44, CU_ERROR_ARG_LONG_LONG);
    qv::put_ne64(b + 48, static_cast<uint64_t>(-7));
    uint32_t number = 0;
    const char* ffdc = nullptr;
    // The text and the arguments are taken over into an error object of the hub's own, and the
    // error number comes back separately, as it goes into the response's own field.
    ced* from_rm = mcp_ced_from_rm_error(nullptr, b, rm.data(), 256, &number, &ffdc);
    ASSERT_NE(nullptr, from_rm);
    EXPECT_EQ(0x10006u, number);
    cu_error_arg_t args[1] = {};
    args[0].cu_arg_type = CU_ERROR_ARG_LONG;
    args[0].cu_arg_value.cu_arg_long = -7;
    cu_error_t err{};
    err.cu_error_id = 1;
    err.cu_msg_default = const_cast<char*>("%1$ld");
    err.cu_args = args;
    err.cu_arg_cnt = 1;
    ced* from_error = mcp_make_ced_from_cu_error(nullptr, &err);
    PairSession p;
    init_locale_info();
    uint8_t* r0 = mcp_rsp_common(p.s, 9, 1, 2, 104, number, nullptr, from_rm, nullptr);
    uint8_t* r1 = mcp_rsp_common(p.s, 9, 2, 2, 104, 1, nullptr, from_error, nullptr);
    mcp_free_ced(from_rm);
    mcp_free_ced(from_error);
    for (const uint8_t* r : {r0, r1}) {
        // Both responses are read in the same way, whatever the source. -7 fills one word and the
        // next one is 0. Writing the long as 64 bits would put ffffffff there and a client that
        // reads 32 bits and one that reads 64 would see different things.
        const uint8_t* a = r + qv::get_le32(r + 44);
        EXPECT_EQ(uint32_t{CU_ERROR_ARG_LONG}, qv::get_le32(a));
        EXPECT_EQ(static_cast<uint32_t>(-7), qv::get_le32(a + 8));
        EXPECT_EQ(0u, qv::get_le32(a + 12));
    }
    // The second argument of the first response follows after 16 bytes. As a long long it uses
    // both words, so the sign is found in the upper one as well.
    const uint8_t* a = r0 + qv::get_le32(r0 + 44) + 16;
    EXPECT_EQ(uint32_t{CU_ERROR_ARG_LONG_LONG}, qv::get_le32(a));
    EXPECT_EQ(static_cast<uint64_t>(-7), qv::get_le64(a + 8));
    mcp_complete_response(p.s);
}

// ---- signing ------------------------------------------------------------------------------

// A security context of each side, established over a socket pair with the
// test mechanism.
struct Contexts {
    // Holds both sides of a security context in one process. The constructor returns early when a
    // step fails and leaves established at false, so a test has to assert it before it uses the
    // contexts.
    sec_token_t server_svc = nullptr, client_svc = nullptr, server = nullptr, client = nullptr;
    int sp[2] = {-1, -1};
    bool established = false;
    Contexts() {
        fs::create_directories("/var/qv/cfg");
        write_file("/var/qv/cfg/qvsec.cfg",
                   "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n");
        write_file("/var/qv/unit.key", "unit test key");
        // The key file is made private, as for a real key.
        chmod("/var/qv/unit.key", 0600);
        write_file("/var/qv/unit.script", "key /var/qv/unit.key\n");
        // The environment has to be in place before sec_start, since it names the configuration
        // and the test mechanism's script that are to be read.
        setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
        setenv("QV_TESTMECH_SCRIPT", "/var/qv/unit.script", 1);
        socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
        sec_status_desc st{};
        if (sec_start(&st, 0x40, &server_svc) != 0 ||
            sec_login_as_service(&st, "qvrmc", server_svc) != 0 ||
            sec_setup_socket(server_svc, sp[0], 0x11000000, nullptr, &server) != 0 ||
            sec_start(&st, 0, &client_svc) != 0)
            return;
        sec_buffer_desc mechs{0, nullptr};
        int n = 0;
        sec_get_auth_methods(&mechs, &n);
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        sec_buffer_desc c{0, nullptr}, r{0, nullptr};
        int rc = sec_start_sec_context(&st, client_svc, &mechs, "qvrmc", host, 1, &client, &c);
        sec_release_buffer(&mechs);
        // The two sides pass tokens back and forth: what the client produced goes to the server,
        // whose answer goes back to the client. 0 means finished and 1 go on, so the loop ends
        // well when both sides report 0 in the same round, and ends badly with anything above 1.
        while (rc <= 1) {
            int src = sec_receive_sec_context(&st, server_svc, &c, &server, &r);
            // Each token is used up by the other side and released at once, which also readies the
            // buffer to receive the next one.
            sec_release_buffer(&c);
            if (src > 1) break;
            rc = sec_complete_sec_context(&st, &r, &client, &c);
            sec_release_buffer(&r);
            if (rc == 0 && src == 0) {
                established = true;
                break;
            }
        }
        sec_release_buffer(&c);
    }
    // Ends the client's context and both services. The server's context is not touched here: the
    // signing test lends it to a session and gives it up there.
    ~Contexts() {
        sec_status_desc st{};
        if (client != nullptr) sec_end_context(&st, client, nullptr);
        if (server_svc != nullptr) sec_end(&st, 0, server_svc);
        if (client_svc != nullptr) sec_end(&st, 0, client_svc);
        close(sp[0]);
        close(sp[1]);
    }
};

TEST(Signing, AMessageOf1500ResponsesIsSignedOverEachPiece) {
    Contexts ctx;
    ASSERT_TRUE(ctx.established);
    PairSession p;
    p.s->sec_ctx = ctx.server;
    p.s->flags |= kLccbProtected;
    // Response lengths of 56, 64 and 72 bytes in turn, so the message has many pieces of unequal
    // size. 1500 pieces are also more than a single gathering write takes.
    for (uint32_t i = 0; i < 1500; ++i)
        mcp_rsp_common(p.s, 9, i, 1500, 56 + 8 * (i % 3), 0, nullptr, nullptr, nullptr);
    mcp_complete_response(p.s);
    xcb* x = p.s->out.last;
    ASSERT_EQ(0, x->first);
    // The first entry is set aside for the signatures and is filled once the message is complete.
    // The data start in the entries after it: the header with the offsets in the second, the
    // responses from the third on.
    const auto* slot = static_cast<const uint8_t*>(x->e[0].buf);
    ASSERT_EQ(0xFF, slot[0]);
    ASSERT_EQ(0xEF, slot[3]);
    // Layout of the slot: 4 bytes of head, l1 bytes of the first signature, again 4 bytes of head
    // and l2 bytes of the second. The second head thus begins at 4 + l1, its length is at 5 + l1,
    // its kind at 7 + l1 and its data at 8 + l1.
    const uint32_t l1 = qv::get_be16(slot + 1);
    ASSERT_EQ(0xDF, slot[7 + l1]);
    const uint32_t l2 = qv::get_be16(slot + 5 + l1);
    EXPECT_EQ(8 + l1 + l2, x->e[0].len);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < x->used; ++i) sum += x->e[i].len;
    // The total has to include the signatures, which were added last. Both the writer and the
    // message trace depend on it agreeing with the pieces.
    EXPECT_EQ(sum, x->total_len);
    // The client checks both over the bytes it reads.
    std::vector<uint8_t> units;
    for (uint32_t i = 2; i < x->used; ++i) {
        // Joins the pieces into one stretch, which is how the client sees them. The signature is
        // made over the separate pieces and must hold for their concatenation.
        const auto* b = static_cast<const uint8_t*>(x->e[i].buf);
        units.insert(units.end(), b, b + x->e[i].len);
    }
    sec_status_desc st{};
    sec_buffer_desc s1{static_cast<int32_t>(l1), const_cast<uint8_t*>(slot + 4)};
    sec_buffer_desc s2{static_cast<int32_t>(l2), const_cast<uint8_t*>(slot + 8 + l1)};
    // The first signature covers the first 32 bytes of the header, the second the responses. The
    // client can so check the head before it believes the lengths in it.
    sec_buffer_desc head{32, x->e[1].buf};
    sec_buffer_desc body{static_cast<int32_t>(units.size()), units.data()};
    EXPECT_EQ(0, sec_verify_data_v(&st, ctx.client, &s1, 1, &head));
    EXPECT_EQ(0, sec_verify_data_v(&st, ctx.client, &s2, 1, &body));
    // One flipped bit in the middle has to break the second signature. Without this the checks
    // above could pass with a mechanism that accepts anything.
    units[units.size() / 2] ^= 1;
    EXPECT_NE(0, sec_verify_data_v(&st, ctx.client, &s2, 1, &body));
    // Releases the context through the session that borrowed it. The pointer here is cleared
    // afterwards, as it no longer leads anywhere.
    dsec_free_context(p.s);
    ctx.server = nullptr;
}

// ---- accepting ----------------------------------------------------------------------------

TEST(Accepting, Descriptor231IsTakenAnd232Refused) {
    init_callback_tables();
    sched_setitimer = fake_setitimer;
    const char* path = "/tmp/accept-test.sock";
    unlink(path);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 8));
    // Connects without anyone accepting yet. The listen queue of 8 holds the connections, so both
    // can be made before the descriptors run out.
    auto client = [&] {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(0, connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
        return c;
    };
    // Every lower descriptor taken, so that the next accept gets 231.
    int c1 = client(), c2 = client();
    std::vector<int> fillers;
    // The kernel gives out the lowest free number, so each gap below 231 is closed with a
    // duplicate of the listener. Numbers already in use are left alone and are not in the list of
    // those to close later.
    for (int fd = 0; fd < 231; ++fd)
        if (fcntl(fd, F_GETFD) < 0) fillers.push_back(dup2(listener, fd));
    const uint32_t rejects = daemon_cntrs[CNT_CCI_REJECTS];
    lccb* s = common_accept(listener, 'U');
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(231, s->fd);
    // 231 is still held by the first session, so the second connection gets 232. The connection is
    // taken from the listen queue and closed rather than left waiting, since it would otherwise
    // wake the loop again and again.
    EXPECT_EQ(nullptr, common_accept(listener, 'U'));  // 232
    EXPECT_EQ(rejects + 1, daemon_cntrs[CNT_CCI_REJECTS]);
    EXPECT_EQ(-1, fcntl(232, F_GETFD));  // closed again
    close_client_conn(s);
    for (int fd : fillers) close(fd);
    for (int fd : {c1, c2, listener}) close(fd);
    unlink(path);
    while (!queue_times().empty()) sched_process_work_queue();
}

// ---- the kernel's socket table ------------------------------------------------------------

TEST(Pruning, TheSocketTableIsReadOrEveryCandidateStays) {
    // A candidate: a socket file of a process that is gone.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Collects the child, so that its number no longer belongs to any process, not even a zombie.
    // The number goes into the file name, which is how a socket file is traced to its owner.
    waitpid(dead, nullptr, 0);
    const std::string dir = "/tmp/prune-unit";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string file = dir + "/.qv_mc_" + std::to_string(dead) + "_x";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", file.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
    // Closing a bound socket does not remove its file. That is precisely the sort of residue the
    // pruning is for.
    close(fd);
    // The variable keeps the pointer and not a copy, so dir has to stay alive and unchanged until
    // the variable is set back at the end.
    cci_residual_dir = dir.c_str();
    const std::string header = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    const std::string line = "0000000000000000: 00000002 00000000 00010000 0001 01 12345";
    // The table is parsed strictly: an unexpected header or line means that the format is not
    // understood, and the answer is -1. Lines without a path and abstract names with an @ are
    // legal and belong to no file.
    const struct {
        const char* name;
        std::string table;
        int rc;
    } cases[] = {
        {"header and lines of every form",
         header + line + " /run/x.sock\n" + line + "\n" + line + " @abstract\n", 0},
        {"a header of other words", "Num RefCount Protocol Flags Type St Inode\n", -1},
        {"a line of six fields", header + "0000000000000000: 00000002 00000000 00010000 0001 01\n",
         -1},
        {"a path that is not one", header + line + " run/x\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("/tmp/prune-unit.table", c.table);
        cci_proc_net_unix = "/tmp/prune-unit.table";
        ResidualSockFile* list = nullptr;
        ASSERT_EQ(0, find_residual_client_sock_files(&list));
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(dead, list->pid);
        // Fed with a table that does not mention the file. When the table cannot be read, the list
        // is left as it was, and the result tells the caller not to act on it.
        EXPECT_EQ(c.rc, verify_residual_client_sock_files(&list));
        EXPECT_NE(nullptr, list);  // not listed: still a candidate
        free_residual_client_sock_files(list);
    }
    // The real table lists the file while a socket holds it: it stays.
    cci_proc_net_unix = "/proc/net/unix";
    // Binds a new socket to the same path, so the file belongs to a live socket although the
    // process in its name is gone. The process number alone must not decide.
    int held = socket(AF_UNIX, SOCK_STREAM, 0);
    unlink(file.c_str());
    ASSERT_EQ(0, bind(held, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
    // Finds the file, then finds it in the kernel's table and leaves it. After the socket is
    // closed the same call removes it.
    cci_prune_client_sock_files(nullptr);
    EXPECT_TRUE(fs::exists(file));
    close(held);
    cci_prune_client_sock_files(nullptr);
    EXPECT_FALSE(fs::exists(file));
    cci_residual_dir = "/tmp";
}

// ---- node sets of the classes ----------------------------------------------------------

TEST_F(ClassDatabase, HandlesOfUnknownClassesAndTheFirstManagementNode) {
    init_locale_info();
    qv_resource_handle_t h{};
    uint16_t id = 0;
    // The low 13 bits of the first half are the class id, the bits above are flags. 12 without
    // flags is a handle of Test.A that names no node.
    h.header_halves[0] = 12;  // Test.A
    EXPECT_EQ(0u, check_resource_handle(&h, &id, nullptr, nullptr, nullptr));
    EXPECT_EQ(12, id);
    h.header_halves[0] = 0x1FF0;
    ced* e = nullptr;
    // The class id is returned even when no such class exists, so the caller can name it in a
    // message. The error object is made because a place for it was passed; with null in its place
    // the same check just gives the number.
    EXPECT_EQ(0x3002cu, check_resource_handle(&h, &id, &e, nullptr, nullptr));
    EXPECT_EQ(0x1FF0, id);
    ASSERT_NE(nullptr, e);
    const auto* b = reinterpret_cast<const uint8_t*>(e);
    // In an error object the text's offset is at byte 4 and counts from byte 12, where the
    // arguments begin. The word at 8 is the number of arguments, 0 here, so the text follows
    // directly.
    EXPECT_STREQ("2610-350 The specified resource handle is incorrect.\n",
                 reinterpret_cast<const char*>(b + 12 + qv::get_le32(b + 4)));
    EXPECT_EQ(0u, qv::get_le32(b + 8));
    mcp_free_ced(e);
    // A node ID the domain does not know, with the handle's node flag.
    DcfgDomain& dd = cluster_domain_info[DOM_DD];
    dd.table_kind = 3;
    // With bit 0x4000 the handle carries a node id, high half in id1 and low half in id2. The id
    // then has to belong to a node that the domain knows.
    h.header_halves[0] = 0x4000 | 12;
    h.id.id1 = 0;
    h.id.id2 = 77;
    EXPECT_EQ(0x3002cu, check_resource_handle(&h, &id, nullptr, nullptr, &dd));
    DcfgNode n77{nullptr, 77, 3, 2, 0, 0, nullptr};
    // The node is looked up in the table of ids, so entering it there is enough to make the same
    // handle valid. The number 2 that belongs to it is what the lookup by id returns.
    node_ID_hash_insert(&n77);
    EXPECT_EQ(0u, check_resource_handle(&h, &id, nullptr, nullptr, &dd));
    EXPECT_EQ(2, get_node_num_from_ID(&dd, 77, 0));
    // 0xffff means that no node has this id. 0 could be mistaken for a node number.
    EXPECT_EQ(0xffff, get_node_num_from_ID(&dd, 78, 0));
    node_ID_hash_remove(&n77);

    // The management-domain map {3, 40}: the first node whose entry has
    // status bit 0, else the highest.
    const char* n3_names[] = {"three"};
    const char* n40_names[] = {"forty"};
    DcfgNode n3{nullptr, 3, 3, 3, 0, 1, n3_names}, n40{nullptr, 40, 3, 40, 1, 1, n40_names};
    // The table is indexed by node number, so a highest number of 40 needs 41 slots. Slots without
    // a node stay null, which a lookup of node 4 below runs into.
    std::vector<DcfgNode*> by(41, nullptr);
    by[3] = &n3;
    by[40] = &n40;
    dd.by_number = by.data();
    dd.number_slots = 41;
    add_node_to_class_nlm(1, 12, 3);
    add_node_to_class_nlm(1, 12, 40);
    // Node 40 has the status bit and 3 has not, so 40 is chosen although 3 is lower. With neither
    // marked, the highest is taken, which is 40 again. Once 3 has the bit, it wins as the first.
    EXPECT_EQ(40u, find_first_node_in_map_DD(12));
    n40.status = 0;
    EXPECT_EQ(40u, find_first_node_in_map_DD(12));
    n3.status = 1;
    EXPECT_EQ(3u, find_first_node_in_map_DD(12));
    EXPECT_STREQ("three", get_node_name_from_number(DOM_DD, 3));
    EXPECT_STREQ("Unknown_Node_Name", get_node_name_from_number(DOM_DD, 4));
    // Class id 8191 stands for every class.
    add_node_to_class_nlm(0, mccdb::kNoClass, 9);
    EXPECT_TRUE(check_node_in_nlm(static_cast<nlm*>(rsrc_class_ctrl_ptrs[2]->sr_nlm), 9));
    EXPECT_TRUE(check_node_in_nlm(static_cast<nlm*>(rsrc_class_ctrl_ptrs[13]->sr_nlm), 9));
    // Removal with the same special id undoes it for each class, and as node 9 was the only one in
    // the map of class 2, that map is freed.
    remove_node_from_class_nlm(0, mccdb::kNoClass, 9);
    EXPECT_EQ(nullptr, rsrc_class_ctrl_ptrs[2]->sr_nlm);
    remove_node_from_class_nlm(1, 12, 3);
    remove_node_from_class_nlm(1, 12, 40);
    // The domain still points to the local vector and nodes, so it is reset completely before they
    // go out of scope. The number and the two trees are set up again, because a zeroed structure
    // is not yet a usable domain.
    dd = DcfgDomain{};
    dd.index = DOM_DD;
    rst_init(&dd.names, 2);
    rst_init(&dd.groups, 3);
}

// ---- the ACL check ----------------------------------------------------------------------

// A command block of one command (table row) from a client.
struct Command1 {
    // Owns one command for the length of a test case. The destructor frees it, so it must not be
    // used for a command that is handed over to a queue.
    ctb* c = nullptr;
    Command1(uint16_t row, uint16_t class_id, const char* network, const char* mapped,
             bool class_cmd = false) {
        uint32_t* id = make_identity_record(network, mapped);
        c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, id, class_cmd ? kCtbClassCmd : 0);
        // The record can be freed at once: the command made its own copy of the identity, which is
        // read later through c->identity.
        free(id);
        c->class_index = class_id;
        // The upper half of a slot's first word is the row of the command table. The access check
        // derives the right it asks for from this row.
        c->slots[0].w[0] = static_cast<uint32_t>(row) << 16;
    }
    ~Command1() { free_ctb_check(c); }
};

TEST_F(ClassDatabase, AccessChecksAgainstTheAclFile) {
    init_locale_info();
    // The built-in lines apply to this node, and LOCALHOST in names stands for its id. The id
    // therefore has to be fixed before the ACLs are loaded.
    std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016llx", 0xabcdefULL);
    const std::string id = str_node_ID;
    const uint16_t a = cdbi_get_class_id("Test.A"), b = cdbi_get_class_id("Test.B");
    // Rows: 12 query (q), 9 enumerate (l), 4 register (e), 31 set (s),
    // 16 a class definition (no ACL), 51 an action (without its packet: no
    // action, which nobody may run).
    const struct {
        const char* name;
        const char* file;  // null: no file, the built-in lines
        uint16_t row;
        uint16_t class_id;
        const char* network;
        const char* mapped;
        bool class_cmd;
        int denied;
    } cases[] = {
        {"built-in: root queries", nullptr, 12, a, "root@LOCALHOST", nullptr, false, 0},
        {"built-in: root sets", nullptr, 31, a, "root@LOCALHOST", nullptr, false, 0},
        {"built-in: root has no a", nullptr, 51, a, "root@LOCALHOST", nullptr, false, 1},
        {"built-in: a local user queries", nullptr, 12, a, "ann@LOCALHOST", nullptr, false, 0},
        {"built-in: a local user sets nothing", nullptr, 31, a, "ann@LOCALHOST", nullptr, false, 1},
        {"built-in: a remote user", nullptr, 12, a, "root@far", nullptr, false, 1},
        {"built-in: UNAUTHENT", nullptr, 12, a, "UNAUTHENT", nullptr, false, 1},
        {"definitions need no ACL", nullptr, 16, a, "UNAUTHENT", nullptr, false, 0},
        {"first match wins", "Test.A\n h1 * q\n u@h1 * l\n", 9, a, "u@h1", nullptr, false, 1},
        {"the first entry allows", "Test.A\n h1 * q\n u@h1 * l\n", 12, a, "u@h1", nullptr, false,
         0},
        {"OTHER for a class without its stanza", "Test.A\n x@h * r\nOTHER\n y@h * r\n", 12, b,
         "y@h", nullptr, false, 0},
        {"a class with its stanza does not use OTHER", "Test.A\n x@h * r\nOTHER\n y@h * r\n", 12, a,
         "y@h", nullptr, false, 1},
        {"DEFAULT after the class's own", "Test.A\n x@h * q\nDEFAULT\n y@h * r\n", 12, a, "y@h",
         nullptr, false, 0},
        {"DEFAULT does not widen a class entry that matched",
         "Test.A\n y@h * q\nDEFAULT\n y@h * r\n", 9, a, "y@h", nullptr, false, 1},
        {"a host entry without @", "DEFAULT\n h2 * q\n", 12, a, "anyone@h2", nullptr, false, 0},
        {"a host entry is no other host", "DEFAULT\n h2 * q\n", 12, a, "anyone@h3", nullptr, false,
         1},
        {"* is every authenticated client", "DEFAULT\n * * r\n", 12, a, "u@h", nullptr, false, 0},
        {"* is not UNAUTHENT", "DEFAULT\n * * r\n", 12, a, "UNAUTHENT", nullptr, false, 1},
        {"UNAUTHENT by its name", "DEFAULT\n UNAUTHENT * r\n", 12, a, "UNAUTHENT", nullptr, false,
         0},
        {"none:root by the mapped identity", "DEFAULT\n none:root * r\n", 12, a, "x@far", "root",
         false, 0},
        {"none:root is no other mapped user", "DEFAULT\n none:root * r\n", 12, a, "root@far", "ann",
         false, 1},
        {"an e-only entry denies a query", "DEFAULT\n u@h * e\n", 12, a, "u@h", nullptr, false, 1},
        {"an e-only entry allows a registration", "DEFAULT\n u@h * e\n", 4, a, "u@h", nullptr,
         false, 0},
        {"an R entry is no class command", "DEFAULT\n u@h R q\n", 14, a, "u@h", nullptr, true, 1},
        {"a C entry is", "DEFAULT\n u@h C q\n", 14, a, "u@h", nullptr, true, 0},
        {"LOCALHOST in a file is this node", "DEFAULT\n u@LOCALHOST * q\n", 12, a, "u@LOCALHOST",
         nullptr, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both possible places are cleared for each case, so a file from the case before cannot
        // answer for this one. The refresh after it then loads either the new file or the built-in
        // lines.
        fs::remove(acl_file_paths[0]);
        fs::remove(acl_file_paths[1]);
        if (c.file != nullptr) write_file(acl_file_paths[0], c.file);
        ASSERT_EQ(0, acl_refresh(0));
        Command1 cmd(c.row, c.class_id, c.network, c.mapped, c.class_cmd);
        // 0 means allowed and 1 denied. The second argument is where a reason could be stored, and
        // null declines it.
        EXPECT_EQ(c.denied, acl_check(cmd.c, nullptr));
    }
    // The daemon's own commands carry no identity.
    ctb* own = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, 0);
    own->slots[0].w[0] = 12u << 16;
    EXPECT_EQ(0, acl_check(own, nullptr));
    free_ctb_check(own);
    // A file with an error leaves the ACLs as they were.
    write_file(acl_file_paths[0], "DEFAULT\n u@h * rq\n");
    // A faulty file gives 1 and does not replace what is in force, which is still the list of the
    // last case of the table. That is why u@LOCALHOST can go on querying.
    EXPECT_EQ(1, acl_refresh(0));
    Command1 still(12, a, "u@LOCALHOST", nullptr);
    EXPECT_EQ(0, acl_check(still.c, nullptr));
    fs::remove(acl_file_paths[0]);
    ASSERT_EQ(0, acl_refresh(0));
    // The name LOCALHOST has been replaced by the node id in the stored identity, so names from
    // different nodes cannot be confused later. The temporary command lives until the end of the
    // statement, long enough for the comparison.
    EXPECT_STREQ(("root@" + id).c_str(),
                 identity_network(Command1(12, a, "root@LOCALHOST", nullptr).c->identity));
}

// The bits an action command needs are its action's permission word in
// mc.cdb, looked up in the class's class actions or resource actions by
// the command's row (Test.A: class action 1 Reset "a", resource action 2
// Move "ao"; neither table has the other's id), whether the packets are a
// client group's (one entry each) or a peer's group as it came; an id the
// database lacks, or a packet too short to carry one, needs bits no entry
// grants.
TEST_F(ClassDatabase, AnActionNeedsItsOwnPermissionWord) {
    init_locale_info();
    const uint16_t a = cdbi_get_class_id("Test.A");
    // The row decides which table the action id is looked up in, 51 for resource actions and 52
    // for class actions. The same id in the other table is a different action or none.
    constexpr uint16_t kResourceRow = 51, kClassRow = 52;
    // Builds the smallest action packet: length, code and the action id at byte 16. With a length
    // of 16 the id is left out, because it would lie outside the packet.
    auto packet = [](uint32_t action, uint32_t len = 40) {
        std::vector<uint8_t> p(len, 0);
        qv::put_le32(p.data(), len);
        qv::put_le16(p.data() + 4, 0x4011);
        if (len >= 20) qv::put_le32(p.data() + 16, action);
        return p;
    };
    // The expected bits add up: "a" is 0x100, and "ao" adds another 0x80. A result of 0 must be
    // read as not permitted by the caller, and not as no right needed.
    const struct {
        const char* what;
        uint16_t row;
        std::vector<uint8_t> packet;
        uint32_t bits;
    } cases[] = {
        {"class action 1", kClassRow, packet(1), 0x100},
        {"resource action 2", kResourceRow, packet(2), 0x180},
        {"no resource action 1", kResourceRow, packet(1), 0},
        {"no class action 2", kClassRow, packet(2), 0},
        {"a packet too short", kClassRow, packet(1, 16), 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (const bool peer : {false, true}) {
            SCOPED_TRACE(peer ? "a peer's group" : "a client's group");
            // Slot 0 a query, slot 1 the action.
            ctb* c = alloc_ctb(2, daemon_locale_info, daemon_locale_len, nullptr,
                               peer ? kCtbPeerBody : 0);
            c->class_index = a;
            c->kind = 4;
            c->cmd_count = 2;
            // The action is deliberately in the second slot, behind a query. An implementation
            // that looks at the first packet regardless of the slot would find the query's zeros.
            c->slots[0].w[0] = 12u << 16;
            c->slots[1].w[0] = static_cast<uint32_t>(k.row) << 16;
            const std::vector<uint8_t> query = packet(0, 16);
            if (!peer) {
                for (const auto* p : {&query, &k.packet}) {
                    // Own commands keep each packet in an entry of its own, so the packet for slot
                    // 1 is found by counting entries.
                    uint8_t* b = mcp_get_next_cmd_buf(c, static_cast<uint32_t>(p->size()), 2);
                    std::memcpy(b, p->data(), p->size());
                }
            } else {
                std::vector<uint8_t> g(72, 0);
                // A peer's group is one piece with a table of offsets, 8 bytes per command from
                // byte 56. The query starts at 72 and the action 16 bytes later, at 88. To find
                // the action, the hub has to go through this table.
                qv::put_le32(g.data() + 56, 72);
                qv::put_le32(g.data() + 64, 72 + static_cast<uint32_t>(query.size()));
                g.insert(g.end(), query.begin(), query.end());
                g.insert(g.end(), k.packet.begin(), k.packet.end());
                qv::put_le32(g.data(), 0x02000000u | static_cast<uint32_t>(g.size()));
                // Allocated with the hub's own function, because the xcb takes the buffer over and
                // frees it together with the command.
                auto* body = static_cast<uint8_t*>(monitord_malloc(g.size()));
                std::memcpy(body, g.data(), g.size());
                xcb* x = alloc_xcb(nullptr, 1, 0);
                x->kind = XCB_CMDLIST;
                x->flags |= kXcbReusable;
                x->owner = c;
                x->e[0] = {static_cast<uint32_t>(g.size()), body, static_cast<uint32_t>(g.size())};
                x->used = 1;
                x->total_len = static_cast<uint32_t>(g.size());
                c->cmd_list = x;
            }
            EXPECT_EQ(k.bits, cmd_action_permission(c, 1));
            // The command has two slots, 0 and 1. Asking for a third gives 0 and must not read
            // past the offsets.
            EXPECT_EQ(0u, cmd_action_permission(c, 2)) << "no such slot";
            free_ctb_check(c);
        }
    }
}

}  // namespace

// The class database for the tests of other sources (loaded once).
namespace {
// The loader of the suite is a protected static member, so a derived type is needed to reach it
// from outside a test. It is not meant to be instantiated.
struct CdbLoader : ClassDatabase {
    static void load() { SetUpTestSuite(); }
};
}  // namespace
void unit_test_load_cdb() {
    // Loads the database if no ClassDatabase suite has done it yet in this process. The flag is
    // the daemon's own mark of a loaded database.
    if (!(monitord_flags & kFlagCdbLoaded)) CdbLoader::load();
}

// ---- validation of client commands -------------------------------------------------------

// A client command as the client library lays it out: the 32-byte header,
// the command's fixed fields (name offsets included), then its texts.  Error
// blocks hold the message's format; the client fills the inserts in.
struct CmdBuilder {
    // The vector is the command itself and grows at the end as texts are added. Offsets stay right
    // when it moves, pointers into it do not, so methods work with offsets.
    std::vector<uint8_t> b;
    // Starts with zeros for the fixed part and fills in the code, the command id 77 that tests
    // look for in answers, and -1 in two fields that are absent by default.
    CmdBuilder(uint32_t code, uint32_t fixed) : b(fixed, 0) {
        put(4, code);
        put(8, 77);
        put(16, 0xFFFFFFFF);
        put(20, 0xFFFFFFFF);
    }
    void put(uint32_t off, uint32_t v) {
        if (b.size() < off + 4) b.resize(off + 4, 0);
        qv::put_le32(b.data() + off, v);
    }
    uint32_t str(const char* s) {
        // A null text becomes the offset 0xFFFFFFFF, which means not given. An empty string is
        // different: it has an offset and points to a zero byte. Several checks depend on this
        // distinction.
        if (s == nullptr) return 0xFFFFFFFF;
        const uint32_t at = static_cast<uint32_t>(b.size());
        b.insert(b.end(), s, s + std::strlen(s) + 1);
        return at;
    }
    // The text is appended first and its position is then stored in the field. The fixed part must
    // have its full size before the first text, or the text would lie where a later field belongs.
    void text(uint32_t field, const char* s) { put(field, str(s)); }
    // A name list: count at `count_field`, offsets from `count_field + 4`.
    void names(uint32_t count_field, const std::vector<const char*>& v) {
        put(count_field, static_cast<uint32_t>(v.size()));
        // Reserves the whole row of offsets before the first name is appended. Otherwise a row
        // that extends past the present end would be interleaved with the names.
        for (size_t i = 0; i < v.size(); ++i) put(count_field + 4 + 4 * i, 0);
        for (size_t i = 0; i < v.size(); ++i) put(count_field + 4 + 4 * i, str(v[i]));
    }
    const uint8_t* done() {
        // The length is entered last, when nothing more will be added. The returned pointer is
        // valid until the builder is changed again or destroyed.
        put(0, static_cast<uint32_t>(b.size()));
        return b.data();
    }
};

// A definition query: options 32, class name 36, selector 40, names 48.
CmdBuilder qdef(uint32_t code, const char* cls, uint32_t selector,
                const std::vector<const char*>& names = {}) {
    // The fixed part is 52 bytes, with the count of names at 48, and 4 more for each name. The
    // texts start directly after it.
    CmdBuilder c(code, static_cast<uint32_t>(52 + 4 * names.size()));
    c.text(36, cls);
    c.put(40, selector);
    c.names(48, names);
    return c;
}

std::string ced_text(const void* e) {
    // Skips the 12 bytes in front and adds the offset stored at byte 4, which gives the message's
    // format text.
    const auto* p = static_cast<const uint8_t*>(e);
    return reinterpret_cast<const char*>(p + 12 + qv::get_le32(p + 4));
}

TEST_F(ClassDatabase, DefinitionQueriesAreValidatedAgainstTheClass) {
    init_locale_info();
    lccb s{};
    const uint16_t a = cdbi_get_class_id("Test.A"), b = cdbi_get_class_id("Test.B");
    // Attribute ids are looked up by name instead of being written into the table, so the cases
    // survive a change of the class description. The lookup is followed without a check, so the
    // names must exist.
    auto pid = [&](const char* n, char k) { return cdbi_get_pattr_p(a, n, k)->attr_id; };
    auto did = [&](uint16_t c, const char* n, char k) {
        return cdbi_get_dattr_p(c, n, k)->attr_id;
    };
    // The id of the added attribute NodeNameList. It is the highest positive 32-bit number, which
    // places it behind the real ones in a list of all attributes.
    const uint32_t A = 0x7FFFFFFF;
    const std::vector<uint32_t> a_rsrc = {pid("Name", 'p'), pid("ResourceHandle", 'p'),
                                          pid("NodeIDs", 'p'), pid("State", 'p'),
                                          pid("Where", 'p')};
    std::vector<uint32_t> a_rsrc_nnl = a_rsrc;
    a_rsrc_nnl.push_back(A);
    // For each case either an error number and the message's text, or the kind letter of the
    // resulting record and the ids in it. An empty id list with error 0 is a valid result: a class
    // without actions is no mistake when all of them are asked for.
    const struct {
        const char* what;
        CmdBuilder cmd;
        uint32_t error;
        char kind;  // of the record
        std::vector<uint32_t> ids;
        const char* text;  // of the error, or null
    } cases[] = {
        {"pattr: every resource attribute, then NodeNameList", qdef(0x11, "Test.A", 0), 0, 'p',
         a_rsrc_nnl, nullptr},
        {"pattr: named, NodeNameList keeps its id",
         qdef(0x11, "Test.A", 0, {"State", "NodeNameList"}),
         0,
         'p',
         {pid("State", 'p'), A},
         nullptr},
        {"pattr: no class name",
         qdef(0x11, "", 0),
         0x30018,
         0,
         {},
         "2610-330 The resource class name is not specified in the command\n"},
        {"pattr: unknown class",
         qdef(0x11, "Nope", 0),
         0x30002,
         0,
         {},
         "2610-301 The resource class name %1$s is not defined.\n"},
        {"pattr: class without class attributes",
         qdef(0x11, "Test.B", 1),
         0x3002A,
         0,
         {},
         "2610-348 There are no class persistent attributes defined for the resource class "
         "%1$s.\n"},
        {"pattr: an unknown name",
         qdef(0x11, "Test.A", 0, {"State", "Bogus"}),
         0x30025,
         0,
         {},
         "2610-343 The attribute array contains an undefined attribute name at index %1$d: "
         "%2$s.\n"},
        {"pattr: a name twice",
         qdef(0x11, "Test.A", 0, {"State", "State"}),
         0x3001F,
         0,
         {},
         "2610-337 The attribute array contains a duplicate attribute name at index %1$d: %2$s.\n"},
        {"pattr: an empty name", qdef(0x11, "Test.A", 1, {""}), 0x30024, 0, {}, nullptr},
        {"dattr: all-quantum class attributes are listed",
         qdef(0x12, "Test.B", 1),
         0,
         'D',
         {did(b, "Pulse", 'D'), did(b, "Beat", 'D')},
         nullptr},
        {"dattr: resource attributes",
         qdef(0x12, "Test.B", 0),
         0,
         'd',
         {did(b, "Value", 'd'), did(b, "Op", 'd'), did(b, "Count", 'd'), did(b, "Total", 'd')},
         nullptr},
        {"sd: usage 8",
         qdef(0x14, "Test.A", 8),
         0x30037,
         0,
         {},
         "2610-361 An incorrect sd_use argument was specified.\n"},
        {"sd: usage 9 with a name", qdef(0x14, "Test.A", 9, {"X"}), 0x30038, 0, {}, nullptr},
        {"sd: usage 9 without define argument",
         qdef(0x14, "Test.B", 9),
         0x30039,
         0,
         {},
         "2610-363 No Structured Data for the specified use are defined for class %1$s.\n"},
        {"sd: usage 9, the define argument", qdef(0x14, "Test.A", 9), 0, 'c', {}, nullptr},
        {"sd: resource attributes of SD type only",
         qdef(0x14, "Test.A", 1),
         0,
         'a',
         {pid("Where", 'p')},
         nullptr},
        {"sd: a name not of SD type", qdef(0x14, "Test.A", 1, {"State"}), 0x3003A, 0, {}, nullptr},
        {"sd: resource action inputs", qdef(0x14, "Test.A", 4), 0, 'A', {2}, nullptr},
        {"sd: class actions without input", qdef(0x14, "Test.A", 6), 0x30039, 0, {}, nullptr},
        {"sd: an action without SD response",
         qdef(0x14, "Test.A", 7, {"Reset"}),
         0x3003E,
         0,
         {},
         nullptr},
        {"vv: usage 6",
         qdef(0x15, "Test.A", 6),
         0x3003F,
         0,
         {},
         "2610-369 An incorrect vv_use argument was specified.\n"},
        {"vv: every resource attribute, no NodeNameList", qdef(0x15, "Test.A", 1), 0, 'a', a_rsrc,
         nullptr},
        {"vv: define argument missing", qdef(0x15, "Test.B", 7), 0x30040, 0, {}, nullptr},
        {"action: resource actions", qdef(0x16, "Test.A", 0), 0, 'i', {2}, nullptr},
        {"action: a class without actions", qdef(0x16, "Zyb.Sample", 0), 0, 'i', {}, nullptr},
        {"action: an unknown action",
         qdef(0x16, "Test.A", 1, {"Move"}),
         0x3003C,
         0,
         {},
         "2610-366 The action array contains an undefined action name at index %1$d: %2$s.\n"},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.what);
        CmdBuilder cmd = c0.cmd;
        const uint8_t* p = cmd.done();
        // The command's code is the row number in the table, and the row supplies the matching
        // functions for checking and freeing. The test thus covers the table's entries as well as
        // the functions.
        const CmdTableRow& row = cmd_vgf_funcs[qv::get_le32(p + 4)];
        void* result = nullptr;
        ValidationContext vc{mccdb::kNoClass, 0};
        const uint32_t rc = row.validate(&s, p, &result, &vc);
        EXPECT_EQ(c0.error, rc);
        // The result pointer has two meanings: an error object when the number is not 0, else the
        // record of the command. Each has its own way to be freed, and mixing them up would
        // corrupt memory.
        if (rc != 0) {
            ASSERT_NE(nullptr, result);
            if (c0.text != nullptr) {
                EXPECT_EQ(c0.text, ced_text(result));
            }
            mcp_free_ced(static_cast<ced*>(result));
            continue;
        }
        const auto* d = static_cast<const QdefData*>(result);
        EXPECT_EQ(c0.kind, d->kind);
        // A result of kind c stands for the class's define argument, of which there is one, so it
        // has no list of ids to compare.
        if (c0.kind != 'c') {
            EXPECT_EQ(c0.ids, std::vector<uint32_t>(d->ids, d->ids + d->count));
        }
        row.free_data(result);
    }
    // A class query without a class name stands for every class.
    CmdBuilder all = qdef(0x10, nullptr, 0);
    void* result = nullptr;
    ValidationContext vc{mccdb::kNoClass, 0};
    ASSERT_EQ(0u, mcpval_qdef_class(&s, all.done(), &result, &vc));
    EXPECT_EQ(mccdb::kNoClass, static_cast<QdefClassData*>(result)->class_index);
    mcpfvd_qdef(result);
    // Three texts end in a newline and then the period.
    for (int m : {138, 150, 151}) {
        const std::string t = monitord_default_msg(m);
        EXPECT_EQ("\n.", t.substr(t.size() - 2)) << m;
    }
}

// Offsets, counts and texts that leave the command are a protocol error,
// and nothing outside the command is read (AddressSanitizer watches).
// Enumerate (class 32, selection 36) and registrations (handle or class at
// 32, selection 36, options 52, expression 56, re-arm 60, names from 64).
CmdBuilder enumerate_cmd(const char* cls, const char* selection) {
    // The smallest command with a selection: 40 bytes of fixed fields, of which the last two are
    // the offsets of the class name and the selection. Either can be null.
    CmdBuilder c(0x9, 40);
    c.text(32, cls);
    c.text(36, selection);
    return c;
}

CmdBuilder register_cmd(uint32_t code, const void* handle, const char* cls, const char* selection,
                        const char* expr, const char* rearm, uint32_t options = 0,
                        const std::vector<const char*>& names = {}) {
    // The fixed part has 68 bytes, up to and including the count of names. A handle takes the 20
    // bytes from 32, and a command by class uses the first two words of the same place for its
    // offsets, so the code decides how they are read.
    CmdBuilder c(code, static_cast<uint32_t>(68 + 4 * names.size()));
    if (handle != nullptr) {
        std::memcpy(c.b.data() + 32, handle, sizeof(qv_resource_handle_t));
    } else {
        c.text(32, cls);
        c.text(36, selection);
    }
    c.put(52, options);
    c.names(64, names);
    c.text(56, expr);
    c.text(60, rearm);
    return c;
}

TEST_F(ClassDatabase, MalformedCommandsAreProtocolErrors) {
    init_locale_info();
    lccb s{};
    // The parameter is a copy, so the length can be entered without disturbing the original, and
    // the bytes are returned without the builder.
    auto exact = [](CmdBuilder c) {  // the command in a buffer of its own size
        c.done();
        return c.b;
    };
    std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
    {
        CmdBuilder c = qdef(0x11, "Test.A", 0);
        c.put(36, 4096);
        cases.push_back({"class name past the command", exact(c)});
    }
    {
        CmdBuilder c = qdef(0x11, "Test.A", 0);
        c.b.pop_back();  // "Test.A" loses its zero byte at the end
        cases.push_back({"class name without its zero byte", exact(c)});
    }
    {
        CmdBuilder c = qdef(0x11, "Test.A", 0);
        // 0x40000000 names of 4 bytes are exactly 2 to the 32nd power, which becomes 0 in 32 bits.
        // A check that adds 52 to this would find the command long enough.
        c.put(48, 0x40000000);  // 52 + 4n wraps in 32 bits
        cases.push_back({"a count that wraps", exact(c)});
    }
    {
        CmdBuilder c = qdef(0x11, "Test.A", 0, {"State"});
        c.put(52, 0xFFFFFF00);
        cases.push_back({"a name offset outside", exact(c)});
    }
    {
        // The selector of this query is at byte 40, and the command ends there. Reading the field
        // before checking the length would be the mistake this looks for.
        CmdBuilder c(0x14, 40);
        c.put(36, 0xFFFFFFFF);
        cases.push_back({"a command too short for its selector", exact(c)});
    }
    {
        CmdBuilder c(0x10, 40);
        // The offset lies inside the command, but the text runs up to its end without a zero byte.
        // The check must search for the end of the text within the command, and not just test the
        // offset.
        c.put(36, 38);  // two bytes of text that never end
        c.b[38] = 'T';
        c.b[39] = 'e';
        cases.push_back({"an unterminated text at the end", exact(c)});
    }
    {
        CmdBuilder c = enumerate_cmd("Test.A", "Name == \"a\"");
        c.b.pop_back();  // the selection, last in the command, never ends
        cases.push_back({"a selection without its zero byte", exact(c)});
    }
    {
        CmdBuilder c = register_cmd(0x44000005, nullptr, "Test.B", nullptr, "Pulse", nullptr);
        c.put(56, 0x7FFFFFF0);
        cases.push_back({"an expression past the command", exact(c)});
    }
    {
        CmdBuilder c = register_cmd(0x48000003, nullptr, "Test.A", "State > 1", "Count > 1", "");
        // Three times 2 to the 30th power names: multiplied by 4 this is a multiple of 2 to the
        // 32nd and again gives 0 in 32 bits, this time with the top bit set in the count.
        c.put(64, 0xC0000000);
        cases.push_back({"a registration whose name count wraps", exact(c)});
    }
    {
        CmdBuilder c(0x8800000A, 60);
        c.text(32, "Test.A");
        // An offset equal to the length is the first one that is outside. The limit has to be
        // tested with less than and not with less or equal.
        c.put(36, static_cast<uint32_t>(c.b.size()));  // where the command ends
        cases.push_back({"a selection at the command's end", exact(c)});
    }
    for (auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        qv::put_le32(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // A heap copy of exactly the command's length.
        std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size()]);
        // In the builder's vector there might be spare room behind the command, where a read past
        // the end goes unnoticed. A block of the exact size puts the sanitizer's guard directly
        // behind the last byte.
        std::memcpy(p.get(), bytes.data(), bytes.size());
        // The upper 8 bits of a code are flags, the lower 24 the row of the table.
        const CmdTableRow& row = cmd_vgf_funcs[qv::get_le32(p.get() + 4) & 0xFFFFFF];
        // Set to a non-null value beforehand, so that the check for null proves that the
        // validation cleared it. With this error there is no error object, and a caller that freed
        // the leftover value would crash.
        void* result = reinterpret_cast<void*>(1);
        ValidationContext vc{mccdb::kNoClass, 0};
        EXPECT_EQ(0x20001u, row.validate(&s, p.get(), &result, &vc));
        EXPECT_EQ(nullptr, result);
    }
}

// Commands on one resource or a class: the handle or class, the routing
// style the class calls for, the property the command needs.
TEST_F(ClassDatabase, CommandsOnResourcesNeedTheirClassAndItsStyle) {
    init_locale_info();
    lccb s{};
    // In local scope the hub deals with the command itself, without a domain, and node names can
    // only mean this node.
    s.flags = kLccbScopeLocal;
    const uint16_t a = cdbi_get_class_id("Test.A");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    // Their argument at 56 is absent.
    auto with_handle = [](uint32_t code, const qv_resource_handle_t& h) {
        // 64 bytes reach past the argument field at 56 and stop before the count of node names at
        // 64. The case of a command too short for its node names uses just that.
        CmdBuilder c(code, 64);
        c.put(56, 0xFFFFFFFF);
        std::memcpy(c.b.data() + 32, &h, sizeof h);
        return c;
    };
    auto with_class = [](uint32_t code, const char* name) {
        CmdBuilder c(code, 36);
        c.text(32, name);
        return c;
    };
    auto online_named = [&](const std::vector<const char*>& nodes) {
        CmdBuilder c(0x80000035, static_cast<uint32_t>(68 + 4 * nodes.size()));
        c.put(56, 0xFFFFFFFF);
        std::memcpy(c.b.data() + 32, &ca->self.handle, sizeof ca->self.handle);
        c.names(64, nodes);
        return c;
    };
    // Invoke action: handle or class name at 32, action name at 52, node
    // names from 64.
    auto invoke_cmd = [&](uint32_t code, const char* cls, const char* action,
                          const std::vector<const char*>& nodes) {
        CmdBuilder c(code, static_cast<uint32_t>(68 + 4 * nodes.size()));
        c.put(56, 0xFFFFFFFF);
        if (cls != nullptr) {
            c.text(32, cls);
        } else {
            std::memcpy(c.b.data() + 32, &ca->self.handle, sizeof ca->self.handle);
        }
        c.names(64, nodes);
        c.text(52, action);
        return c;
    };
    qv_resource_handle_t unknown = ca->self.handle;
    // Replaces the low 13 bits, the class id, by one that no class has, and leaves the flag bits
    // above as they are.
    unknown.header_halves[0] = static_cast<uint16_t>((unknown.header_halves[0] & ~0x1FFF) | 0x1FFE);
    const uint32_t props = ca->head.props;
    // class_props are the class's property bits for the case. Without 0x2000 or 0x8000 the class
    // has neither routing style and most commands are refused with 0x30049. The other bits switch
    // single abilities, such as define or online and offline.
    const struct {
        const char* what;
        CmdBuilder cmd;
        uint32_t class_props;
        uint32_t error;
        uint32_t routing;
        int message;  // of the error block, 0 none checked
    } cases[] = {
        {"refresh: no class name", with_class(0x1C, nullptr), 0x2006, 0x30018, 0, 73},
        {"refresh: unknown class", with_class(0x1C, "Nope"), 0x2006, 0x30002, 0, 51},
        {"refresh: neither subdivided nor globalized", with_class(0x1C, "Test.A"), 0x6, 0x30049, 0,
         151},
        {"refresh: subdivided", with_class(0x1C, "Test.A"), 0x2006, 0, 0x2000, 0},
        {"refresh: globalized in local scope", with_class(0x1C, "Test.A"), 0x8006, 0, 0x2000, 0},
        {"undefine: a handle of no class", with_handle(0x1B, unknown), 0x2006, 0x3002C, 0, 93},
        {"undefine: define not supported", with_handle(0x1B, ca->self.handle), 0x2006, 0x3001E, 0,
         79},
        {"undefine", with_handle(0x1B, ca->self.handle), 0x200E, 0, 0x2000, 0},
        {"offline: no control interface", with_handle(0x80000036, ca->self.handle), 0x2002, 0x3001E,
         0, 79},
        {"offline", with_handle(0x80000036, ca->self.handle), 0x2006, 0, 0x2000, 0},
        {"reset: neither style", with_handle(0x80000028, ca->self.handle), 0x6, 0x30049, 0, 151},
        {"online, version 16", with_handle(0x80000026, ca->self.handle), 0x2006, 0, 0x2000, 0},
        {"online: no node names", online_named({}), 0x2006, 0, 0x2000, 0},
        {"online: a command too short for its node names", with_handle(0x80000035, ca->self.handle),
         0x2006, 0x20001, 0, 0},
        {"resource action", invoke_cmd(0x80000033, nullptr, "Move", {}), 0x2006, 0, 0x2000, 0},
        {"resource action, version 16", invoke_cmd(0x80000021, nullptr, "Move", {}), 0x2006, 0,
         0x2000, 0},
        {"an unknown action", invoke_cmd(0x80000033, nullptr, "Jump", {}), 0x2006, 0x3003C, 0, 109},
        {"class action, version 16", invoke_cmd(0x04000022, "Test.A", "Reset", {}), 0x2006, 0,
         0x2000, 0},
        {"class action on a node not the local one",
         invoke_cmd(0x04000034, "Test.A", "Reset", {"elsewhere"}), 0x2006, 0x30045, 0, 146},
        {"class action naming nodes of a class not subdivided",
         invoke_cmd(0x04000034, "Test.A", "Reset", {"elsewhere"}), 0x8006, 0x30047, 0, 147},
        {"online: a node name that is not the local one", online_named({"elsewhere"}), 0x2006,
         0x30045, 0, 144},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.what);
        // The one loaded class takes a different set of properties for each case. The loaded value
        // is saved above and put back behind the loop, since other tests work with the same class.
        ca->head.props = c0.class_props;
        CmdBuilder cmd = c0.cmd;
        const uint8_t* p = cmd.done();
        const CmdTableRow& row = cmd_vgf_funcs[qv::get_le32(p + 4) & 0xFFFFFF];
        void* result = nullptr;
        ValidationContext vc{mccdb::kNoClass, 0};
        EXPECT_EQ(c0.error, row.validate(&s, p, &result, &vc));
        if (c0.error == 0x20001) {
            // A protocol error ends the connection and has no message to send, so there is no
            // error object to free.
            EXPECT_EQ(nullptr, result);
            continue;
        }
        if (c0.error != 0) {
            ASSERT_NE(nullptr, result);
            EXPECT_EQ(monitord_default_msg(c0.message), ced_text(result));
            mcp_free_ced(static_cast<ced*>(result));
            continue;
        }
        // The validation leaves two things in the context: the routing style and the class. A
        // group uses the class for its later commands, and the style goes into the flags of the
        // ctb.
        EXPECT_EQ(c0.routing, vc.flags);
        EXPECT_EQ(a, vc.class_index);
        row.free_data(result);
    }
    ca->head.props = props;
    // Attribute queries by handle and of the class; in an ordered group the
    // second works on the first one's class and its handle is not checked.
    auto query = [](uint32_t code, const std::vector<const char*>& names) {
        CmdBuilder c(code, static_cast<uint32_t>(60 + 4 * names.size()));
        c.names(56, names);
        return c;
    };
    rsrc_class_ctrl* cb = rsrc_class_ctrl_ptrs[cdbi_get_class_id("Test.B")];
    const uint32_t b_props = cb->head.props;
    ca->head.props = cb->head.props = 0x2006;
    {
        CmdBuilder first = query(0x8000000C, {"State"});
        std::memcpy(first.b.data() + 32, &ca->self.handle, sizeof ca->self.handle);
        CmdBuilder second = query(0x8000000C, {"Name"});
        std::memcpy(second.b.data() + 32, &unknown, sizeof unknown);
        ValidationContext ordered{mccdb::kNoClass, 0};
        void* d1 = nullptr;
        void* d2 = nullptr;
        ASSERT_EQ(0u, mcpval_query_attrs(&s, first.done(), &d1, &ordered));
        EXPECT_EQ(a, ordered.class_index);
        ASSERT_EQ(0u, mcpval_query_attrs(&s, second.done(), &d2, &ordered));
        EXPECT_EQ(a, static_cast<QueryData*>(d2)->class_index);
        EXPECT_EQ('p', static_cast<QueryData*>(d2)->kind);
        EXPECT_EQ(cdbi_get_pattr_p(a, "Name", 'p')->attr_id, static_cast<QueryData*>(d2)->ids[0]);
        mcpfvd_query_attrs(d1);
        mcpfvd_query_attrs(d2);
        // Alone, the second one's handle is refused.
        ValidationContext alone{mccdb::kNoClass, 0};
        // The same bytes with a fresh context, so the difference in the result is due to the
        // context and nothing else.
        EXPECT_EQ(0x3002Cu, mcpval_query_attrs(&s, second.done(), &d2, &alone));
        mcp_free_ced(static_cast<ced*>(d2));
    }
    {
        // Class dynamic attributes that are all quantum: nothing to query.
        CmdBuilder all_quantum = query(0x0400000F, {});
        all_quantum.text(32, "Test.B");
        ValidationContext vc2{mccdb::kNoClass, 0};
        void* d = nullptr;
        // Two numbers for related mistakes: 0x30033 when the query is for all dynamic attributes
        // and none can be queried, 0x30032 when such an attribute is named.
        EXPECT_EQ(0x30033u, mcpval_query_attrs(&s, all_quantum.done(), &d, &vc2));
        EXPECT_EQ(monitord_default_msg(100), ced_text(d));
        mcp_free_ced(static_cast<ced*>(d));
        CmdBuilder named = query(0x0400000F, {"Pulse"});
        named.text(32, "Test.B");
        vc2 = {mccdb::kNoClass, 0};
        EXPECT_EQ(0x30032u, mcpval_query_attrs(&s, named.done(), &d, &vc2));
        mcp_free_ced(static_cast<ced*>(d));
    }
    ca->head.props = props;
    cb->head.props = b_props;
    // A handle that does not fit in the command.
    CmdBuilder short_cmd(0x80000028, 40);
    void* result = nullptr;
    ValidationContext vc{mccdb::kNoClass, 0};
    EXPECT_EQ(0x20001u, mcpval_reset(&s, short_cmd.done(), &result, &vc));
}

// ---- resource-manager stream messages ---------------------------------------------

// A manager record of its own on one end of a socket pair.
struct RmPair {
    // Gives a test its own manager record and a peer end to read from, without the class database.
    // Both ends are non-blocking, and the optional send buffer size provokes partial writes.
    int fd[2] = {-1, -1};
    rsrc_mgr_ctrl rm{};
    explicit RmPair(int sndbuf = 0) {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd));
        if (sndbuf != 0) setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        rm.name = "R";
        rm.fd = fd[0];
        rm.pipe_fd = -1;
        rm.shm_id = -1;
    }
    ~RmPair() {
        // The order matters: the write callback is removed while the descriptor is still valid,
        // the unsent packets are freed, and the global queue is emptied because it links to the
        // record that is about to go.
        if (rm.flags & kRmWritePending) clear_write_callback(rm.fd);
        while (xcb* x = rm.wq.first) {
            rm.wq.first = x->next;
            free_xcb(x);
        }
        command_queue = RmQueue{};
        close(fd[0]);
        close(fd[1]);
    }
    std::vector<uint8_t> read_all() {
        std::string got = drain(fd[1]);
        return std::vector<uint8_t>(got.begin(), got.end());
    }
};

// 16 bytes of stream header, 8 for the offset entry and 24 for the packet. The packet's first word
// has its kind, 1, in the top byte and the length in the lower three.
TEST(RmStream, TheClientIdAloneIsA48ByteMessage) {
    RmPair p;
    queue_client_ID_to_rm(&p.rm);
    EXPECT_EQ(&p.rm, command_queue.head);
    viz_send_cmd(&p.rm, 0);
    std::vector<uint8_t> m = p.read_all();
    ASSERT_EQ(48u, m.size());
    const uint8_t head[16] = {48, 0, 0, 0, 1, 2, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(head, m.data(), 16));
    EXPECT_EQ(24u, qv::get_le32(m.data() + 16));
    EXPECT_EQ(0x01000018u, qv::get_le32(m.data() + 24));
    EXPECT_EQ(0x1001, qv::get_le16(m.data() + 28));
    EXPECT_EQ(1, qv::get_le16(m.data() + 24 + 20));
}

// The header lists one packet per command group or daemon packet and one
// per buffer of a multi-command list, at the offsets their lengths give.
TEST(RmStream, HeaderCountsPacketsOfEveryKind) {
    RmPair p;
    // Two buffers but a single packet: a command group is sent in pieces that belong together. It
    // therefore counts once, with its total of 100 bytes.
    xcb* group = alloc_xcb(&p.rm.wq, 2, 56, 44, 0);
    group->kind = XCB_CMDLIST;
    group->used = 2;
    group->e[0].len = 56;
    group->e[1].len = 44;
    group->total_len = 100;
    viz_queue_error_to_rm(&p.rm, 1, 3);
    xcb* h = make_msg_stream_hdr(&p.rm);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(h, p.rm.wq.first);
    EXPECT_EQ(group, h->next);
    auto* b = static_cast<uint8_t*>(h->e[0].buf);
    // Two packets need 16 + 2 x 8 = 32 bytes of header. The first packet starts there, the second
    // at 32 + 100 = 132, and the whole message is 32 + 100 + 76 = 208 bytes long.
    EXPECT_EQ(32u, h->total_len);
    EXPECT_EQ(2u, qv::get_le32(b + 8));
    EXPECT_EQ(32u, qv::get_le32(b + 16));
    EXPECT_EQ(132u, qv::get_le32(b + 24));
    EXPECT_EQ(32u + 100 + 76, qv::get_le32(b));

    // Once that much is written, only what follows gets a header.
    p.rm.last_written = p.rm.wq.last;
    xcb* multi = alloc_xcb(&p.rm.wq, 3, 24, -1, 0);
    // With this kind each buffer is a packet by itself, so three entries are listed. The header is
    // 16 + 3 x 8 = 40 bytes, and the packets follow at 40, 64 and 88.
    multi->kind = XCB_MCMDLIST;
    multi->used = 3;
    for (int i = 0; i < 3; ++i) multi->e[i].len = 24;
    multi->total_len = 72;
    xcb* h2 = make_msg_stream_hdr(&p.rm);
    EXPECT_EQ(h2, p.rm.last_written->next);
    EXPECT_EQ(multi, h2->next);
    b = static_cast<uint8_t*>(h2->e[0].buf);
    EXPECT_EQ(3u, qv::get_le32(b + 8));
    EXPECT_EQ(40u, qv::get_le32(b + 16));
    EXPECT_EQ(64u, qv::get_le32(b + 24));
    EXPECT_EQ(88u, qv::get_le32(b + 32));
    EXPECT_EQ(40u + 72, qv::get_le32(b));
    // Cleared before the pair's destructor frees the queue, so that the record does not keep a
    // pointer to a freed block.
    p.rm.last_written = nullptr;
}

TEST(RmStream, BindOfThreeClassesHasA24ByteBody) {
    RmPair p;
    // The structure ends in a list of ids, and the additional 4 bytes make room for the third. The
    // block comes from the C library, because the send releases it.
    auto* binds = static_cast<PendingBinds*>(std::calloc(1, sizeof(PendingBinds) + 4));
    binds->capacity = 3;
    binds->count = 3;
    binds->ids[0] = 12;
    binds->ids[1] = 13;
    binds->ids[2] = 2;
    p.rm.pending_binds = binds;
    // Binds go out just to a manager that is ready, so the flag is set by hand.
    p.rm.flags |= kRmReady;
    viz_send_cmd(&p.rm, 0);
    EXPECT_EQ(nullptr, p.rm.pending_binds);
    std::vector<uint8_t> m = p.read_all();
    const uint32_t l = daemon_locale_len;
    // The message adds up from 24 bytes of stream header with one offset, 64 bytes and the locale
    // text of the group packet, 16 more bytes and the body of 24. The locale's length varies with
    // the machine, hence the sum with l.
    ASSERT_EQ(24u + 64 + l + 16 + 24, m.size());
    const uint8_t* pkt = m.data() + 24;
    EXPECT_EQ(0x02000000u + 64 + l + 16 + 24, qv::get_le32(pkt));
    EXPECT_EQ(64 + l, qv::get_le32(pkt + 48));
    EXPECT_EQ(80 + l, qv::get_le32(pkt + 56));
    const uint8_t* body = pkt + 80 + l;
    EXPECT_EQ(24u, qv::get_le32(body));
    EXPECT_EQ(0x4002, qv::get_le16(body + 4));
    EXPECT_EQ(3u, qv::get_le32(body + 8));
    // The ids are 16 bits each and stand side by side: the first at 14, the third at 18. They end
    // at 20, and the body is filled up to a multiple of 8, which gives the 24.
    EXPECT_EQ(12, qv::get_le16(body + 14));
    EXPECT_EQ(2, qv::get_le16(body + 18));
}

// A write the socket does not take whole parks the manager in the write
// mask; packets queued meanwhile follow in their own message, in order.
TEST(RmStream, PartialWritesParkTheManagerAndCompleteInOrder) {
    init_callback_tables();
    RmPair p(4096);
    constexpr uint32_t kFirst = 3000;
    // 3000 packets of 76 bytes are far more than the small socket buffer takes. Each carries its
    // number i, by which the order can be checked at the other end.
    for (uint32_t i = 0; i < kFirst; ++i) viz_queue_error_to_rm(&p.rm, 1, i);
    viz_send_cmd(&p.rm, 0);
    ASSERT_TRUE(p.rm.flags & kRmWritePending);
    EXPECT_TRUE(FD_ISSET(p.rm.fd, &write_select_mask));
    // Takes the manager off the command queue, together with the flag that says it is there. If
    // the next packet then put it back on, the check for null below would see it.
    command_queue = RmQueue{};
    p.rm.cq_flags = 0;
    viz_queue_error_to_rm(&p.rm, 1, kFirst);
    EXPECT_EQ(nullptr, command_queue.head);  // the write callback sends it
    std::vector<uint8_t> got;
    // Plays the loop: read what has arrived, which makes room, then call the write callback as if
    // select had reported the socket. The limit on the turns ends the test in case the flag is not
    // cleared.
    for (int turns = 0; (p.rm.flags & kRmWritePending) && turns < 100000; ++turns) {
        std::vector<uint8_t> part = p.read_all();
        got.insert(got.end(), part.begin(), part.end());
        wsoc_call_tbl[p.rm.fd].func(wsoc_call_tbl[p.rm.fd].arg);
    }
    EXPECT_FALSE(p.rm.flags & kRmWritePending);
    EXPECT_FALSE(FD_ISSET(p.rm.fd, &write_select_mask));
    std::vector<uint8_t> rest = p.read_all();
    got.insert(got.end(), rest.begin(), rest.end());
    // Two messages: kFirst packets, then one.
    uint32_t value = 0;
    size_t at = 0;
    // Parses the stream as a manager would, from header to header. The packet queued during the
    // write must not appear in the first message, whose header with the count of 3000 had already
    // gone out.
    for (uint32_t expect_count : {kFirst, 1u}) {
        ASSERT_LE(at + 16, got.size());
        uint32_t total = qv::get_le32(got.data() + at);
        ASSERT_EQ(expect_count, qv::get_le32(got.data() + at + 8));
        for (uint32_t i = 0; i < expect_count; ++i) {
            uint32_t off = qv::get_le32(got.data() + at + 16 + 8 * i);
            // The number stored with each packet, at byte 32, runs on across both messages. That
            // shows that nothing was lost, doubled or overtaken.
            EXPECT_EQ(value++, qv::get_le32(got.data() + at + off + 32));
        }
        at += total;
    }
    EXPECT_EQ(got.size(), at);
}

// ---- resource-manager input ----------------------------------------------------------

std::vector<uint8_t> le32(uint32_t v) {
    // These small builders are declared in the shared header and used by other test sources, so
    // they have external linkage. This one turns a word into its four bytes on the wire.
    std::vector<uint8_t> b(4);
    qv::put_le32(b.data(), v);
    return b;
}
std::vector<uint8_t> handle_of(uint16_t class_id) {
    // A handle in a packet is 20 bytes, with the class id in the first two. The rest is zero: the
    // checks tested with it look at the class alone.
    std::vector<uint8_t> h(20, 0);
    qv::put_le16(h.data(), class_id);
    return h;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    // Bodies are put together from parts, in order and without padding, so the caller is
    // responsible for alignment.
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::set<ctb*> tracked_ctbs() {
    std::set<ctb*> all;
    // Goes through the index table, in which each command has its slot, so no list of commands has
    // to be kept by the tests. Null slots are free indices, and without a table there are no
    // commands.
    for (uint32_t i = 0; ctb_index_table != nullptr && i <= ctb_index_table->highest; ++i)
        if (auto* c = static_cast<ctb*>(ctb_index_table->slots[i])) all.insert(c);
    return all;
}

namespace {

// The queue without the commands of `gone`, each of which waited there once.
void unqueue(CtbQueue& q, const std::set<ctb*>& gone) {
    // Builds a new queue from the commands that stay and leaves out the others. The next pointer
    // is fetched and cleared first, since appending to the new queue writes to the same link.
    CtbQueue kept;
    for (ctb* c = q.head; c != nullptr;) {
        ctb* next = c->wait_next;
        c->wait_next = nullptr;
        if (gone.count(c) != 0) {
            // Each wait on such a queue counts once in the command's elem_count, so leaving the
            // queue takes one away. The check against 0 keeps the unsigned count from wrapping
            // round.
            if (c->elem_count > 0) --c->elem_count;
        } else {
            queue_append(kept, c, &ctb::wait_next);
        }
        c = next;
    }
    q = kept;
}

}  // namespace

void end_ctbs_made_since(const std::set<ctb*>& before) {
    // The commands to end are those in the table now that were not there before. The comparison is
    // by address, which works because the earlier ones are still alive and their addresses not
    // free for reuse.
    std::set<ctb*> made;
    for (ctb* c : tracked_ctbs())
        if (before.count(c) == 0) made.insert(c);
    CtbQueue routed;
    // The routing queue has its own link, rt_next, and is rebuilt in the same manner as the
    // waiting queues. The commands must be off it before they are freed, or the loop would route
    // freed memory later.
    for (ctb* c = routing_queue.head; c != nullptr;) {
        ctb* next = c->rt_next;
        c->rt_next = nullptr;
        if (made.count(c) == 0) queue_append(routed, c, &ctb::rt_next);
        c = next;
    }
    routing_queue = routed;
    for (uint32_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id)
        if (rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[id]) {
            // A command can wait for its class's control point, for those of resources, or,
            // stalled, for its manager. These are the queues that may still point to it.
            unqueue(cls->ccp_waiting, made);
            unqueue(cls->rcp_waiting, made);
        }
    for (uint32_t id = 0; rsrc_mgr_ctrl_ptrs != nullptr && id <= CDB_max_rm_id; ++id)
        if (rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[id]) unqueue(rm->stalled, made);
    // None answers any other: each goes without telling one it was made for.
    for (ctb* c : made) {
        // Clears whatever free_ctb_check regards as a reason to keep the command, and cuts the
        // links to client and parent, so that its end does not produce an answer.
        if (c->owner != nullptr) ctb_ring_remove(c);
        c->client = nullptr;
        c->parent = -1;
        c->outstanding = 0;
        c->elem_count = 0;
        c->flags &= ~(kCtbKeepAlive | kCtbOnRoutingQ);
    }
    // A loop of its own: the links between the commands are cut for the whole set before the first
    // one is freed, so the end of one cannot reach for another that is already gone.
    for (ctb* c : made) EXPECT_EQ(1, free_ctb_check(c));
}

std::vector<std::string> broken_counts() {
    // The check writes a line for each count that does not agree with the references found. An
    // empty vector is the good result, and the fixture prints the lines otherwise.
    std::vector<std::string> faults;
    rh_check_counts(&faults);
    return faults;
}

// Every packet's framing, each notification's target, class, counts and
// handles; the first non-zero result names its packet.  FakeRM serves
// Test.A (12) and Test.B (13) and needs a segment; samplerm serves no class
// here and needs none.
TEST_F(ClassDatabase, ManagerInputIsFramedAndCheckedPacketByPacket) {
    // Both managers come from the loaded database and are shared with other tests, which explains
    // the restoring of flags, queues and segment at the end.
    rsrc_mgr_ctrl* fake = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    rsrc_mgr_ctrl* sample = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("samplerm")];
    ASSERT_TRUE(fake->flags & kRmNeedsShm);
    ASSERT_FALSE(sample->flags & kRmNeedsShm);
    fs::create_directories("/var/qv/IW/lck/mc");
    const uint16_t a = 12, b = 13;
    const auto shm = [](int32_t id) { return le32(static_cast<uint32_t>(id)); };
    // The part of a move notification that follows the handle: 28 bytes with the target's node id
    // at 20. This node's own id makes it a move to where the resource already is.
    std::vector<uint8_t> far_node(28, 0);
    qv::put_le64(far_node.data() + 20, node_ID);
    // A packet of a kind that does not belong in a message from a manager. It is placed second, so
    // that the index of the offending packet, 1, can be told from the default of 0.
    std::vector<uint8_t> kind2(24, 0);
    qv::put_le32(kind2.data(), 0x02000018);
    std::vector<uint8_t> response(40, 0);
    qv::put_le32(response.data(), 0x03000028);
    qv::put_le16(response.data() + 4, 0x4012);
    // The results fall into groups: small numbers for broken framing, from 100 on for wrong
    // contents, and negative ones for trouble with the shared segment. 0 means accepted.
    struct Case {
        const char* what;
        rsrc_mgr_ctrl* rm;
        std::vector<uint8_t> msg;
        int result;
        uint32_t index;
    } cases[] = {
        {"segment -1 asked", fake, RmMsg().ntf(0x2002, 0, 0, shm(-1)).bytes(), 0, 0},
        {"segment -1, no shared memory", sample, RmMsg().ntf(0x2002, 0, 0, shm(-1)).bytes(), 0, 0},
        {"segment id, no shared memory", sample, RmMsg().ntf(0x2002, 0, 0, shm(7)).bytes(), -1, 0},
        {"segment id not ours", fake, RmMsg().ntf(0x2002, 0, 0, shm(7)).bytes(), -1, 0},
        {"second packet kind 2", fake, RmMsg().ntf(0x2002, 0, 0, shm(-1)).raw(kind2).bytes(), 3, 1},
        {"a response code without a routine", fake, RmMsg().raw(response).bytes(), 200, 0},
        {"segment with target 2", fake, RmMsg().ntf(0x2002, 2, a, shm(-1)).bytes(), 101, 0},
        {"short segment packet", fake, RmMsg().ntf(0x2002, 0, 0).bytes(), 2, 0},
        {"undefined", fake, RmMsg().ntf(0x2003, 2, a, cat({le32(1), handle_of(a)})).bytes(), 0, 0},
        {"undefined of another class", fake,
         RmMsg().ntf(0x2003, 2, a, cat({le32(2), handle_of(a), handle_of(b)})).bytes(), 106, 0},
        {"undefined count past the packet", fake,
         RmMsg().ntf(0x2003, 2, a, cat({le32(1000000), handle_of(a)})).bytes(), 2, 0},
        {"undefined in a class of another manager", fake,
         RmMsg().ntf(0x2003, 2, 2, cat({le32(1), handle_of(2)})).bytes(), 102, 0},
        {"undefined with target 0", fake, RmMsg().ntf(0x2003, 0, a, le32(0)).bytes(), 101, 0},
        {"moved to this node", fake,
         RmMsg().ntf(0x200a, 2, a, cat({handle_of(a), far_node})).bytes(), 220, 0},
        {"moved, handle of another class", fake,
         RmMsg().ntf(0x200a, 2, a, cat({handle_of(b), far_node})).bytes(), 106, 0},
        {"new coordinator: no routine", fake, RmMsg().ntf(0x2006, 0, 0).bytes(), 100, 0},
        {"announcement on a connection", fake, RmMsg().ntf(0x2001, 0, 0, shm(0)).bytes(), 100, 0},
        {"above 0x200a", fake, RmMsg().ntf(0x200b, 0, 0).bytes(), 100, 0},
        {"a hub's code", fake, RmMsg().ntf(0x1001, 0, 0, shm(1)).bytes(), 100, 0},
        {"attributes, entries past the packet", fake,
         RmMsg().ntf(0x2005, 3, a, cat({le32(0), le32(0), le32(3)})).bytes(), 2, 0},
        {"segment exhausted", fake, RmMsg().ntf(0x2009, 0, 0).bytes(), -2, 0},
    };
    for (const Case& c : cases) {
        uint32_t index = 99;
        // A manager is made ready by its first segment notification. Clearing the flag for each
        // case lets the cases start alike, in whatever state the last one left the manager.
        c.rm->flags &= ~kRmReady;
        EXPECT_EQ(c.result,
                  parse_rsp_msg(c.rm, c.msg.data(), static_cast<uint32_t>(c.msg.size()), &index))
            << c.what;
        EXPECT_EQ(c.index, index) << c.what;
    }
    // A segment notification makes the manager ready and puts it on the
    // send queue; a manager that needs a segment is told its id (0x1002).
    EXPECT_TRUE(sample->flags & kRmReady);
    EXPECT_EQ(nullptr, sample->wq.first);
    // The packet with the segment's id waits in the write queue. Since nothing is sent in this
    // test, it is still there and has to be freed at the end.
    ASSERT_NE(nullptr, fake->wq.first);
    EXPECT_NE(nullptr, fake->shm_seg);
    EXPECT_TRUE(fake->cq_flags & kRmCommandQueued);

    // A subdivided class's resources do not move.
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    // 0x2000 marks the class as subdivided, and the move that was refused with 220 before is
    // refused with 219 now. The check on the class thus comes before the one on the target node.
    ca->head.props |= 0x2000;
    std::vector<uint8_t> moved = RmMsg().ntf(0x200a, 2, a, cat({handle_of(a), far_node})).bytes();
    uint32_t index = 0;
    EXPECT_EQ(219, parse_rsp_msg(fake, moved.data(), static_cast<uint32_t>(moved.size()), &index));
    ca->head.props &= ~0x2000u;

    // Offsets and lengths of the stream header itself.
    std::vector<uint8_t> m = RmMsg().ntf(0x2002, 0, 0, shm(-1)).bytes();
    auto parse = [&](std::vector<uint8_t> v) {
        uint32_t i = 0;
        return parse_rsp_msg(fake, v.data(), static_cast<uint32_t>(v.size()), &i);
    };
    std::vector<uint8_t> off = m;
    // The packet's offset points 2 bytes before the end, where not even a packet's first word
    // fits. This is an error of the stream header, 1, and not of the packet, 2.
    qv::put_le32(off.data() + 16, static_cast<uint32_t>(m.size()) - 2);
    EXPECT_EQ(1, parse(off));
    std::vector<uint8_t> count = m;
    // 0x20000000 entries of 8 bytes wrap to 0 in 32 bits, so the count has to be compared with the
    // room there is and not multiplied first.
    qv::put_le32(count.data() + 8, 0x20000000);
    EXPECT_EQ(1, parse(count));
    std::vector<uint8_t> len = m;
    // Here the packet begins in the right place but claims 4000 bytes, more than the message has
    // left. The fault lies with the packet, hence 2.
    qv::put_le32(len.data() + 24, 0x01000000 | 4000);
    EXPECT_EQ(2, parse(len));
    // 12 bytes are less than the fixed header of 16, so nothing behind them may be read, not even
    // the count.
    EXPECT_EQ(1, parse(std::vector<uint8_t>{12, 0, 0, 0, 1, 2, 2, 0, 0, 0, 0, 0}));

    // The value sent to the manager: positive results go as they are, the known negative ones get
    // numbers from 300 on, and an unknown one becomes 399.
    for (auto [result, value] : {std::pair{3, 3u}, {101, 101u}, {-1, 300u}, {-2, 301u}, {-9, 399u}})
        EXPECT_EQ(value, protocol_error_value(result));
    fake->cq_flags = 0;
    sample->cq_flags = 0;
    fake->flags &= ~kRmReady;
    sample->flags &= ~kRmReady;
    command_queue = RmQueue{};
    while (xcb* x = fake->wq.first) {
        fake->wq.first = x->next;
        free_xcb(x);
    }
    fake->wq = XcbQueue{};
    // Removes the segment without leaving a key file for its size, so that later tests start
    // without a trace of it.
    shm_del_shm_seg_keep(fake, false);
    fake->shm_size = 0;
}

// Dumps are private and capped per manager: eleven errors leave the newest
// ten.
TEST(RmInput, ProtocolErrorDumpsArePrivateAndCapped) {
    fs::create_directories("/var/qv/IW/log/mc");
    for (const auto& e : fs::directory_iterator("/var/qv/IW/log/mc"))
        if (e.path().filename().string().rfind("rmpe.", 0) == 0) fs::remove(e.path());
    rsrc_mgr_ctrl rm{};
    rm.name = "R";
    // A message with a code that has no routine, as a sample of what gets dumped. The dump has to
    // contain these bytes unchanged.
    std::vector<uint8_t> msg = RmMsg().ntf(0x2006, 0, 0).bytes();
    std::vector<std::string> paths;
    for (int i = 0; i < 11; ++i) {
        // Returns the path of the new dump. The manager's record remembers its paths too, and that
        // list is what decides which file has to go when the limit is reached.
        paths.push_back(
            rm_protocol_error_dump(&rm, msg.data(), static_cast<uint32_t>(msg.size()), 0, 100));
        // Dump names are the time in microseconds: the next one is later.
        struct timeval t0 {
        }, t1{};
        gettimeofday(&t0, nullptr);
        // Spins until the clock shows another microsecond. Two dumps in the same one would have
        // the same name, and the second would overwrite the first.
        do gettimeofday(&t1, nullptr);
        while (t1.tv_sec == t0.tv_sec && t1.tv_usec == t0.tv_usec);
    }
    // The eleventh dump pushed out the oldest and none of the others, so the limit is ten.
    EXPECT_FALSE(fs::exists(paths[0]));
    for (int i = 1; i < 11; ++i) {
        struct stat st {};
        ASSERT_EQ(0, stat(paths[i].c_str(), &st)) << paths[i];
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(msg, qvtest::slurp_bytes(paths[i]));
    }
    // The paths and their list belong to the record. As this record lives on the stack, they are
    // freed by hand.
    for (uint32_t i = 0; i < rm.dump_count; ++i) std::free(rm.dumps[i]);
    std::free(rm.dumps);
}

// ---- resource-manager responses ------------------------------------------------------

// A response packet: header, then the body words from byte 40.
std::vector<uint8_t> rsp(uint16_t code, uint32_t cmd_id, uint16_t target, uint16_t class_id,
                         std::vector<uint8_t> body) {
    // Fills the fields the hub checks first: kind 3 with the length, the code, the number of the
    // command it answers, target and class. Offsets in the body count from the start of the
    // packet, so the first body byte is at 40.
    std::vector<uint8_t> p(40, 0);
    p.insert(p.end(), body.begin(), body.end());
    qv::put_le32(p.data(), 0x03000000u | static_cast<uint32_t>(p.size()));
    qv::put_le16(p.data() + 4, code);
    qv::put_le16(p.data() + 6, 1);
    qv::put_le32(p.data() + 8, cmd_id);
    qv::put_le16(p.data() + 20, target);
    qv::put_le16(p.data() + 24, class_id);
    return p;
}

// The bind answer's entries: {class id, error offset}, 16 bytes each.
std::vector<uint8_t> bind_entries(std::initializer_list<std::pair<uint16_t, uint32_t>> e) {
    // A count, a zero word and 16 bytes per entry with the class id at 0 and the offset of an
    // error record at 8. 0xffffffff stands for no error.
    std::vector<uint8_t> b = le32(static_cast<uint32_t>(e.size()));
    b.resize(8, 0);
    for (const auto& [id, err] : e) {
        std::vector<uint8_t> x(16, 0);
        qv::put_le16(x.data(), id);
        qv::put_le32(x.data() + 8, err);
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

// The bind answer is checked whole before any class changes: a bad last
// entry leaves the first one requested; a good answer binds both.
TEST_F(ClassDatabase, BindAnswersAreCheckedWholeBeforeAnyClassIsBound) {
    rsrc_mgr_ctrl* fake = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    const uint16_t a = 12, b = 13;
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    rsrc_class_ctrl* cb = rsrc_class_ctrl_ptrs[b];
    // An error record at 72 (after two entries) with a non-zero id.
    std::vector<uint8_t> with_error = bind_entries({{a, 0xffffffff}, {b, 80}});
    // Body offset 8 + 2 x 16 = 40 is packet offset 40 + 40 = 80, the number the second entry
    // carries. 32 bytes of error record are added there, and a non-zero id in its first word makes
    // it a real error.
    with_error.resize(80 - 40 + 32, 0);
    qv::put_le32(with_error.data() + 40, 0x10004);
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        int result;
    } cases[] = {
        {"a command id", rsp(0x4002, 5, 1, 0, bind_entries({{a, 0xffffffff}})), 999},
        {"target of a class", rsp(0x4002, 0, 2, 0, bind_entries({{a, 0xffffffff}})), 999},
        {"no entries", rsp(0x4002, 0, 1, 0, bind_entries({})), 207},
        {"unknown class last",
         rsp(0x4002, 0, 1, 0, bind_entries({{a, 0xffffffff}, {99, 0xffffffff}})), 206},
        {"a class of another manager", rsp(0x4002, 0, 1, 0, bind_entries({{2, 0xffffffff}})), 206},
        {"an error", rsp(0x4002, 0, 1, 0, with_error), 218},
        {"error record past the packet", rsp(0x4002, 0, 1, 0, bind_entries({{a, 4000}})), 2},
        {"entries past the packet", rsp(0x4002, 0, 1, 0, cat({le32(3), le32(0)})), 2},
        {"a code without bit 0x4000", rsp(0x0002, 0, 1, 0, {}), 200},
    };
    for (const Case& c : cases) {
        // Both classes are in the state in which a bind answer is expected, so that a refusal can
        // have just the reason the case is about.
        ca->self.bind_flags = cb->self.bind_flags = kRccpRequested;
        const std::vector<uint8_t> m = RmMsg().raw(c.packet).bytes();
        uint32_t index = 99;
        EXPECT_EQ(c.result, parse_rsp_msg(fake, m.data(), static_cast<uint32_t>(m.size()), &index))
            << c.what;
        // Class a stands first in several of the answers and is correct there. It must still be in
        // its old state, or a manager with a faulty answer would be left half bound.
        EXPECT_EQ(kRccpRequested, ca->self.bind_flags) << c.what;
    }
    // Not requested: 208, nothing bound.
    ca->self.bind_flags = 0;
    cb->self.bind_flags = kRccpRequested;
    std::vector<uint8_t> both =
        RmMsg().raw(rsp(0x4002, 0, 1, 0, bind_entries({{b, 0xffffffff}, {a, 0xffffffff}}))).bytes();
    uint32_t index = 0;
    EXPECT_EQ(208, parse_rsp_msg(fake, both.data(), static_cast<uint32_t>(both.size()), &index));
    EXPECT_EQ(kRccpRequested, cb->self.bind_flags);
    // The identical packet succeeds once a has been requested as well, so the refusal was due to
    // the state of the class and not to the packet.
    ca->self.bind_flags = kRccpRequested;
    EXPECT_EQ(0, parse_rsp_msg(fake, both.data(), static_cast<uint32_t>(both.size()), &index));
    EXPECT_EQ(kRccpBound, ca->self.bind_flags);
    EXPECT_EQ(kRccpBound, cb->self.bind_flags);
    // An answer for a command no longer tracked is dropped.
    std::vector<uint8_t> untracked =
        RmMsg().raw(rsp(0x4006, 4000, 2, a, cat({le32(0xffffffff), le32(0), le32(0)}))).bytes();
    EXPECT_EQ(
        0, parse_rsp_msg(fake, untracked.data(), static_cast<uint32_t>(untracked.size()), &index));
    ca->self.bind_flags = cb->self.bind_flags = 0;
}

// Two commands for an unbound class in one turn ask for one bind and wait
// for it; the manager's end answers both 0x4000a (2610-415) as the last of
// their commands.  A class no manager serves is answered at once.
// A client's enumerate of Test.A (class 12), command sequence `id`.
ctb* enumerate_of_test_a(lccb* client, uint32_t id) {
    // Made as a command that has been accepted and waits for its class: one slot with the row in
    // the upper half, the client's id next to it, and one answer outstanding. The client may be
    // null, for a command that nobody waits for.
    ctb* c =
        alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kCtbClientCmd | kCtbClassCmd);
    c->client = client;
    c->class_index = 12;
    c->kind = 4;
    c->cmd_count = 1;
    c->slots[0].w[0] = 0x9u << 16;  // enumerate
    c->slots[0].w[1] = id;
    c->slots[0].w[2] = 1;
    c->outstanding = 1;
    return c;
}

TEST_F(ClassDatabase, CommandsWaitForOneBindAndAManagersEndAnswersThem) {
    init_locale_info();
    PairSession p;
    rsrc_mgr_ctrl* fake = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[12];
    auto command = [&](uint32_t id) { return enumerate_of_test_a(p.s, id); };
    // With the flag set, the bind is simply put with the manager's pending ones. Otherwise the hub
    // would try to start or connect the manager.
    fake->flags |= kRmReady;  // bound through the send queue, nothing started
    cmd_send_to_RCCP(command(1));
    // The class is already marked as requested by the first command, so the second just joins the
    // queue. One entry in the pending list for two waiting commands is the point.
    cmd_send_to_RCCP(command(2));
    auto* binds = static_cast<PendingBinds*>(fake->pending_binds);
    ASSERT_NE(nullptr, binds);
    EXPECT_EQ(1u, binds->count);
    EXPECT_EQ(12u, binds->ids[0]);
    EXPECT_EQ(32u, binds->capacity);
    EXPECT_EQ(kRccpRequested, ca->self.bind_flags);
    ASSERT_NE(nullptr, ca->ccp_waiting.head);
    EXPECT_EQ(ca->ccp_waiting.tail, ca->ccp_waiting.head->wait_next);
    EXPECT_EQ(nullptr, p.s->rsp) << "nothing answered while the bind is out";

    fake->flags |= kRmDisconnected;
    // What happens when the manager goes away: the pending bind is dropped, the waiting commands
    // are answered and the class is marked as gone.
    rm_fail_waiting_cmds(fake);
    EXPECT_EQ(nullptr, fake->pending_binds);
    EXPECT_EQ(nullptr, ca->ccp_waiting.head);
    EXPECT_EQ(kRccpGone, ca->self.bind_flags);
    // A class of no manager: at once.
    rsrc_mgr_ctrl* owner = ca->rm;
    // Takes the manager away from the class for one call. No bind can help then, and the answer is
    // given at once instead of after a wait that would not end.
    ca->rm = nullptr;
    cmd_send_to_RCCP(command(3));
    ca->rm = owner;
    ASSERT_NE(nullptr, p.s->rsp);
    xcb* x = p.s->rsp;
    // Two leading entries, for the signatures and the header, and one entry for each response. The
    // waiting commands were answered in their order, 1 and 2, followed by 3.
    ASSERT_EQ(5u, x->used) << "three responses";
    for (uint32_t i = 0; i < 3; ++i) {
        const auto* r = static_cast<const uint8_t*>(x->e[2 + i].buf);
        EXPECT_EQ(9u, qv::get_le32(r + 4));
        EXPECT_EQ(i + 1, qv::get_le32(r + 8));
        EXPECT_EQ(1u, qv::get_le32(r + 12) & 1) << "the last of its command";
        // The three share the same error, whether the manager ended or was missing from the start.
        EXPECT_EQ(0x4000au, qv::get_le32(r + 32));
    }
    const auto* first = static_cast<const uint8_t*>(x->e[2].buf);
    const std::string all(reinterpret_cast<const char*>(first), x->e[2].len);
    // The message with its argument (inserted by the client).
    EXPECT_NE(std::string::npos, all.find("2610-415 Cannot execute the command.")) << all;
    EXPECT_NE(std::string::npos, all.find("FakeRM")) << all;
    mcp_complete_response(p.s);
    // The manager and the class are shared by the suite, so flags, queue and state of the bind go
    // back to where they were.
    fake->flags &= ~(kRmReady | kRmDisconnected);
    fake->cq_flags &= static_cast<uint8_t>(~kRmCommandQueued);
    command_queue = RmQueue{};
    ca->self.bind_flags = 0;
}

TEST_F(ClassDatabase, AStartWindowEndingWhileTheManagerStillConnectsFailsItsWaitingCommands) {
    init_locale_info();
    sched_setitimer = fake_setitimer;
    PairSession p;
    rsrc_mgr_ctrl* fake = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[12];
    auto command = [&](uint32_t id) { return enumerate_of_test_a(p.s, id); };
    ASSERT_TRUE(queue_times().empty());
    // Its lock is held, its socket refuses: connecting, retries to come.
    const uint32_t was = fake->flags;
    // The manager is neither ready nor connected nor given up: a connection attempt has failed and
    // the next is scheduled. A command that comes now may not wait for it without limit.
    fake->flags = (was & ~(kRmReady | kRmConnected | kRmDisconnected)) | kRmConnecting |
                  kRmStartedOnce | kRmRetryScheduled;
    cmd_send_to_RCCP(command(1));
    EXPECT_TRUE(fake->flags & kRmStartWindow);
    // The command has opened a window of limited length, and its end is the one action in the
    // queue. The retry itself is represented just by its flag.
    ASSERT_EQ(1u, queue_times().size()) << "the start window's end";
    EXPECT_EQ(nullptr, p.s->rsp);

    // Lets the window end. The command is answered with an error, but the connection attempts are
    // not affected: the flag for connecting stays.
    sched_process_work_queue();
    EXPECT_FALSE(fake->flags & kRmStartWindow);
    EXPECT_TRUE(fake->flags & kRmConnecting) << "the retries go on";
    EXPECT_FALSE(fake->flags & kRmDisconnected);
    EXPECT_EQ(nullptr, ca->ccp_waiting.head);
    EXPECT_EQ(nullptr, fake->pending_binds);
    // The answer is in the session's output and not just under construction. The alarm's action
    // runs outside the normal processing of a command, so it has to complete the message itself.
    ASSERT_NE(nullptr, p.s->out.last) << "answered and written out when the window ended";
    ASSERT_EQ(3u, p.s->out.last->used);
    const auto* r = static_cast<const uint8_t*>(p.s->out.last->e[2].buf);
    EXPECT_EQ(1u, qv::get_le32(r + 8));
    EXPECT_EQ(1u, qv::get_le32(r + 12) & 1);
    EXPECT_EQ(0x4000au, qv::get_le32(r + 32));
    const xcb* first = p.s->out.last;

    // The manager is not gone: a later command asks for the bind again and
    // opens a new window.
    cmd_send_to_RCCP(command(2));
    auto* binds = static_cast<PendingBinds*>(fake->pending_binds);
    ASSERT_NE(nullptr, binds);
    EXPECT_EQ(1u, binds->count);
    EXPECT_EQ(kRccpRequested, ca->self.bind_flags);
    EXPECT_EQ(1u, queue_times().size());
    EXPECT_EQ(first, p.s->out.last);
    sched_process_work_queue();
    // The pointer differs from the earlier message, so a second one was queued, and it carries the
    // number of the second command.
    ASSERT_NE(first, p.s->out.last);
    EXPECT_EQ(2u, qv::get_le32(static_cast<const uint8_t*>(p.s->out.last->e[2].buf) + 8));
    EXPECT_TRUE(queue_times().empty());
    fake->flags = was;
    fake->cq_flags &= static_cast<uint8_t>(~kRmCommandQueued);
    command_queue = RmQueue{};
    ca->self.bind_flags = 0;
}

// What the daemon makes for itself: from its own locale and the identity
// given, or from the command it works for (locale, identity, scope); in
// recovery the class counts it.
TEST_F(ClassDatabase, CommandsTheDaemonMakesTakeTheirOriginsLocaleIdentityAndScope) {
    init_locale_info();
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[12];
    // Two identity records that can be told apart by their third word. The first word is the
    // length in bytes, 16 and 24, and the rest is filler for this test.
    const uint32_t mine[4] = {16, 2, 0x61616161, 0};
    const uint32_t theirs[6] = {24, 3, 0x62626262, 0x62626262, 0x62626262, 0};
    struct Case {
        const char* what;
        bool origin;
        bool recovering;
    } cases[] = {
        {"own", false, false}, {"for a client's", true, false}, {"in recovery", false, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ctb* origin = nullptr;
        if (k.origin) {
            // The origin has a scope and also a routing style. The new command takes over the
            // first but not the second, because its own class decides how it is routed.
            origin = alloc_ctb(1, daemon_locale_info, daemon_locale_len, theirs,
                               kCtbClientCmd | kLccbScopeSR | 0x2000);
        }
        const uint16_t was = ca->class_flags;
        const uint32_t counted = ca->recovery_cmds;
        if (k.recovering)
            ca->class_flags = static_cast<uint16_t>((was & ~kClassRecoveryDone) | kClassRecovering);
        uint8_t* body = nullptr;
        // Makes the command with a body of 16 bytes and returns where to write it. The command is
        // on the routing queue by then, so the caller has to fill in the body before the loop gets
        // its next turn.
        ctb* c = cmdu_make_common_cmd(ca, origin, mine, 16, &body);
        ASSERT_NE(nullptr, body);
        EXPECT_EQ(routing_queue.tail, c);
        EXPECT_TRUE(c->flags & kCtbOnRoutingQ);
        EXPECT_EQ(
            kCtbDaemonMade | (k.origin ? kLccbScopeSR : 0u) | (k.recovering ? 0x1000000u : 0u),
            c->flags & ~kCtbOnRoutingQ)
            << "scope only, not the origin's routing style";
        EXPECT_EQ(4u, c->kind);
        EXPECT_EQ(19u, c->pver);
        EXPECT_EQ(-1, c->parent);
        EXPECT_EQ(12u, c->class_index);
        EXPECT_EQ(nullptr, c->client);
        ASSERT_EQ(daemon_locale_len, c->locale_len);
        EXPECT_NE(daemon_locale_info, c->locale) << "a copy of its own";
        EXPECT_EQ(0, std::memcmp(daemon_locale_info, c->locale, c->locale_len));
        ASSERT_NE(nullptr, c->identity);
        // Both identities are given in the case with an origin, and the origin's wins. A command
        // made on behalf of a client thus runs with that client's rights.
        EXPECT_EQ(k.origin ? theirs[2] : mine[2], c->identity[2]);
        EXPECT_EQ(counted + (k.recovering ? 1u : 0u), ca->recovery_cmds);
        // One command: the group packet of 56 + 8 bytes, the locale, the body.
        qv::put_le32(body, 16);
        qv::put_le16(body + 4, 0x400f);
        // Writes the packet's head once the body has been filled in. Total length and body offset
        // include the locale, which lies between the head of 64 bytes and the body.
        mcp_make_cmd_grp_pkt_hdr(c);
        const auto* h = static_cast<const uint8_t*>(c->cmd_list->e[0].buf);
        EXPECT_EQ(0x02000000u | (64 + c->locale_len + 16), qv::get_le32(h));
        EXPECT_EQ(1u, qv::get_le32(h + 20));
        EXPECT_EQ(64 + c->locale_len, qv::get_le32(h + 56)) << "the body after the locale";

        ca->class_flags = was;
        ca->recovery_cmds = counted;
        routing_queue = CtbQueue{};
        // Besides the queue flag, the mark of a counted recovery command is removed. The count was
        // put back by hand just above, and the end of the command should not lower it a second
        // time.
        c->flags &= ~(kCtbOnRoutingQ | 0x1000000u);
        EXPECT_EQ(1, free_ctb_check(c));
        if (origin != nullptr) {
            EXPECT_EQ(1, free_ctb_check(origin));
        }
    }
}

// The bind asks for the unsent entries that need it, in list order, each
// once; its tokens are positions in its own list, not addresses.
TEST_F(ClassDatabase, ABindOfResourceControlPointsNamesOnlyTheHandlesStillToBind) {
    init_locale_info();
    ctb* c = enumerate_of_test_a(nullptr, 1);
    c->flags &= ~kCtbClassCmd;
    // One line for each reason why a handle is left out of a bind: already sent, bound, requested
    // by somebody else, undefined, stale, its manager gone, or refused to this user. Entries 2 and
    // 8 are the two that remain.
    struct Entry {
        uint16_t elem_flags;
        uint32_t entry_flags;
        bool asked;
    } table[] = {
        {0, 0, false},  // sent before (below the next-to-send index)
        {kRhRcpBound, 0, false},
        {0, 0, true},
        {kRhRcpRequested, 0, false},  // another command asked already
        {kRhUndefined, 0, false},
        {kRhStale, 0, false},
        {kRhRmGone, 0, false},
        {0, kRhEntryAccessDenied, false},
        {0, 0, true},
    };
    constexpr uint32_t kN = sizeof table / sizeof table[0];
    // The list holds pointers to the elements, so the vector gets its final size here and is not
    // resized later.
    std::vector<rhcb> elems(kN);
    rhcl* list = alloc_rhcl(kN);
    for (uint32_t i = 0; i < kN; ++i) {
        elems[i] = rhcb{};
        elems[i].handle.id.id1 = 0x100 + i;
        elems[i].flags = table[i].elem_flags;
        elems[i].refs = 1;
        list->e[i] = {&elems[i], table[i].entry_flags, 0};
    }
    list->count = kN;
    // The index of the next entry to send. Entries in front of it have been dealt with, so the
    // first line is passed over although its flags would allow a bind.
    list->w1 = 1;
    c->lists[0] = list;

    // The 2 is the number of handles that need a bind, counted by the caller. The packet is sized
    // with it, so it must agree with what the function finds.
    ctb* b = cmd_bind_to_RCP(c, 2);
    EXPECT_EQ(routing_queue.tail, b);
    EXPECT_EQ(kCtbDaemonMade | kCtbClassCmd | 0x20u, b->flags & ~kCtbOnRoutingQ);
    EXPECT_EQ(1, b->outstanding);
    const xcb* x = b->cmd_list;
    ASSERT_EQ(2u, x->used);
    const auto* body = static_cast<const uint8_t*>(x->e[1].buf);
    // The entries start at 12 and take 24 bytes each, so they end at 60, and the body is rounded
    // up to 64.
    ASSERT_EQ(64u, x->e[1].len) << "24 * 2 + 16";
    EXPECT_EQ(64u, qv::get_le32(body));
    EXPECT_EQ(0x400bu, qv::get_le16(body + 4));
    EXPECT_EQ(0u, qv::get_le16(body + 6));
    EXPECT_EQ(2u, qv::get_le32(body + 8));
    uint32_t k = 0;
    for (uint32_t i = 0; i < kN; ++i) {
        SCOPED_TRACE(i);
        const bool asked = table[i].asked;
        // The bind holds a reference to each element it names, since the answer may come after the
        // command that wanted it has ended. Elements that were left out keep their count.
        EXPECT_EQ(asked ? 2 : 1, elems[i].refs);
        EXPECT_EQ(table[i].elem_flags | (asked ? kRhRcpRequested : 0), elems[i].flags);
        if (!asked) continue;
        const uint8_t* e = body + 12 + 24 * k;
        EXPECT_EQ(0x100 + i, qv::get_le32(e + 4)) << "the handle";
        // The token is the position in the bind's own list, 0 and 1 here. The manager sends it
        // back, and a number can be checked against the length of the list, which an address could
        // not.
        EXPECT_EQ(k, qv::get_le32(e + 20)) << "its token";
        EXPECT_EQ(&elems[i], static_cast<rhcl*>(b->lists[0])->e[k].cb);
        ++k;
    }
    const auto* h = static_cast<const uint8_t*>(x->e[0].buf);
    EXPECT_EQ(0x02000000u | (64 + b->locale_len + 64), qv::get_le32(h));

    routing_queue = CtbQueue{};
    b->flags &= ~kCtbOnRoutingQ;
    b->outstanding = 0;
    EXPECT_EQ(1, free_ctb_check(b));
    for (uint32_t i = 0; i < kN; ++i)
        EXPECT_EQ(1, elems[i].refs) << "the bind's references go with it";
    c->outstanding = 0;
    EXPECT_EQ(1, free_ctb_check(c));
}

// Test.A's control point bound, its recovery done, its manager's queues
// emptied again at the end.
struct BoundTestA {
    // The order of the members matters: they are initialised from top to bottom, and the saved
    // flags are read through cls. The destructor puts the class and the queues back even if a test
    // leaves early.
    rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[cdbi_get_rm_id("FakeRM")];
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[12];
    uint16_t was = cls->class_flags;
    BoundTestA() {
        cls->class_flags |= kClassRecoveryDone;
        cls->self.bind_flags = kRccpBound;
    }
    ~BoundTestA() {
        // The queue is dropped and not freed, because the command lists in it belong to their
        // commands. Packets that belong to the queue itself have to be freed by the test before
        // this.
        rm->wq = XcbQueue{};
        rm->cq_flags &= static_cast<uint8_t>(~kRmCommandQueued);
        command_queue = RmQueue{};
        routing_queue = CtbQueue{};
        cls->self.bind_flags = 0;
        cls->class_flags = was;
    }
};

// A command counted for the class's recovery that its user may not send is
// never queued: the count still runs down, and recovery complete (0x1006)
// goes to the manager once the last counted command is done with.  (A
// match-set start made again after a reconnect for a user whose rights
// went meanwhile.)
TEST_F(ClassDatabase, ARefusedCommandStillCountsDownTheClassRecovery) {
    init_locale_info();
    BoundTestA bound;
    rsrc_class_ctrl* ca = bound.cls;
    const uint32_t counted = ca->recovery_cmds;
    // The class is recovering while the start command is made, so the command is counted. The bit
    // is taken away afterwards, which is the state in which the hub waits for the counted commands
    // to finish.
    ca->class_flags =
        static_cast<uint16_t>((ca->class_flags & ~kClassRecoveryDone) | kClassRecovering);
    uint32_t* user = make_identity_record("qvtest1@nodeA", nullptr);
    sami* r = sami_make_record(ca, 7, 70, 0, kSamiLocal, "x", user);
    std::free(user);
    ctb* start = cmdu_start_monitor_match_set(ca, r);
    ca->class_flags &= static_cast<uint16_t>(~kClassRecovering);
    ASSERT_EQ(counted + 1, ca->recovery_cmds);
    routing_queue = CtbQueue{};
    start->flags &= ~kCtbOnRoutingQ;
    aclc* const saved_default = default_aclc;
    aclc* const saved_class = ca->acl;
    // No ACL applies any more, neither the class's nor the default, so nobody has any rights and
    // the command is refused. Both pointers are put back immediately after the call.
    default_aclc = nullptr;
    ca->acl = nullptr;
    // Noted before the call, because the command is freed in it and its fields cannot be read
    // later. The slot in the index table is then the evidence that it is gone.
    const uint16_t index = static_cast<uint16_t>(start->index);
    cmd_send_to_RCCP(start);
    default_aclc = saved_default;
    ca->acl = saved_class;
    EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, index)) << "answered as refused";
    // The record of the monitoring request learns that its start failed, even though the manager
    // was not asked.
    EXPECT_TRUE(r->flags & kSamiFailed);
    EXPECT_EQ(counted, ca->recovery_cmds);
    EXPECT_TRUE(ca->class_flags & kClassRecoveryDone);
    ASSERT_NE(nullptr, bound.rm->wq.first);
    // The packet at the end of the queue announces the completed recovery, with class 12 at byte
    // 12. It must also be sent when the last counted command fails, or the manager would wait for
    // it.
    const auto* p = static_cast<const uint8_t*>(bound.rm->wq.last->e[0].buf);
    EXPECT_EQ(0x1006u, qv::get_le16(p + 4));
    EXPECT_EQ(12u, qv::get_le32(p + 12));
    while (xcb* x = bound.rm->wq.first) {
        bound.rm->wq.first = x->next;
        free_xcb(x);
    }
    sami_remove_record(r);
    ca->recovery_cmds = counted;
}

// The daemon's query of Test.A's resources, its handles still to be given.
ctb* query_of_test_a_resources() {
    // Turns the helper's class command into one on resources by removing the class flag, and gives
    // it a body and a group head. The list of handles is left to the caller.
    ctb* c = enumerate_of_test_a(nullptr, 1);
    c->flags &= ~kCtbClassCmd;
    uint8_t* body = mcp_get_next_cmd_buf(c, 16, 1);
    qv::put_le32(body, 16);
    qv::put_le16(body + 4, 0x4013);
    mcp_make_cmd_grp_pkt_hdr(c);
    return c;
}

// Partly bound handles: one bind for the rest, the command waits and goes
// once with every target; handles that come while that message is unwritten
// wait on the manager's stalled queue and go as a second message.
TEST_F(ClassDatabase, ResourceCommandsWaitForTheirBindsAndForTheirUnwrittenMessage) {
    init_locale_info();
    BoundTestA bound;
    rsrc_mgr_ctrl* fake = bound.rm;
    rsrc_class_ctrl* ca = bound.cls;
    ctb* c = query_of_test_a_resources();
    std::vector<rhcb> elems(4);
    rhcl* list = alloc_rhcl(4);
    for (uint32_t i = 0; i < 4; ++i) {
        elems[i].handle.id.id1 = 0x200 + i;
        elems[i].refs = 1;
        // The upper half of the entry's flags word is the row of the command that the handle
        // belongs to. It comes back as 7 in the targets checked below.
        list->e[i] = {&elems[i], 0x70000u, 0};  // command row 7
    }
    // The first element is bound already, with index 40 in the manager's table. The command waits
    // nevertheless, as it goes out once with its targets together.
    elems[0].flags = kRhRcpBound;
    elems[0].rcp_class = 12;
    elems[0].rcp_index = 40;
    list->count = 3;  // the fourth comes later
    c->lists[0] = list;

    cmd_send_to_RCP(c);
    EXPECT_EQ(kCtbRcpPending, c->flags & (kCtbRcpPending | kCtbStalled));
    EXPECT_EQ(c, ca->rcp_waiting.head);
    ASSERT_NE(nullptr, routing_queue.head);
    ctb* bind = routing_queue.head;
    EXPECT_EQ(bind, routing_queue.tail) << "one bind";
    // The bind asks for two handles out of three. The element that is already bound does not
    // appear in it.
    EXPECT_EQ(2u, qv::get_le32(static_cast<const uint8_t*>(bind->cmd_list->e[1].buf) + 8));
    cmd_send_to_RCP(c);  // a second pass while it waits changes nothing
    EXPECT_EQ(bind, routing_queue.tail);
    // The command is alone on the waiting queue. Entering it a second time would have linked it to
    // itself or counted it twice.
    EXPECT_EQ(nullptr, c->wait_next);

    // The bind's answer.
    for (uint32_t i = 1; i < 3; ++i) {
        // Sets the elements as a good answer would do, then calls what such an answer triggers.
        // The processing of the answer itself has a test of its own.
        elems[i].flags = kRhRcpBound;
        elems[i].rcp_class = 12;
        elems[i].rcp_index = 40 + i;
    }
    cmd_send_pending_to_RCP(ca);
    EXPECT_EQ(nullptr, ca->rcp_waiting.head);
    EXPECT_EQ(0u, c->elem_count);
    EXPECT_TRUE(c->flags & kCtbAtRm);
    ASSERT_EQ(c->cmd_list, fake->wq.last);
    // Checks the last piece of the packet, 12 bytes for each target: a constant, the command's
    // row, the class, the place in the command's list and the index in the manager's table. The
    // head gives the number of targets at 16 and the offset of this piece at 48.
    auto targets = [&](uint32_t want_first, uint32_t n) {
        const xcb* x = c->cmd_list;
        const auto* h = static_cast<const uint8_t*>(x->e[0].buf);
        const XcbEntry& tl = x->e[x->used - 1];
        ASSERT_EQ(12 * n, tl.len);
        EXPECT_EQ(n, qv::get_le32(h + 16));
        EXPECT_EQ(x->total_len, qv::get_le32(h) & 0xFFFFFF);
        EXPECT_EQ(x->total_len - tl.len, qv::get_le32(h + 48));
        for (uint32_t k = 0; k < n; ++k) {
            const auto* t = static_cast<const uint8_t*>(tl.buf) + 12 * k;
            EXPECT_EQ(3u, qv::get_le16(t));
            EXPECT_EQ(7u, qv::get_le16(t + 2));
            EXPECT_EQ(12u, qv::get_le16(t + 4));
            EXPECT_EQ(want_first + k, qv::get_le16(t + 6)) << "its place in the list";
            EXPECT_EQ(40 + want_first + k, qv::get_le32(t + 8));
        }
    };
    targets(0, 3);

    // One more handle, bound, while the message is still unwritten.
    elems[3].flags = kRhRcpBound;
    elems[3].rcp_class = 12;
    elems[3].rcp_index = 43;
    list->count = 4;
    // The first message is still in the manager's queue, and its bytes are the command's own list.
    // Changing that list now would garble it, so the command is put on the stalled queue.
    cmd_send_to_RCP(c);
    EXPECT_EQ(c, fake->stalled.head);
    EXPECT_TRUE(c->flags & kCtbStalled);
    // Imitates the end of the write: the queue is empty and the command's list is free again. In
    // the daemon the writer clears the flag, and the stalled commands are looked at afterwards.
    fake->wq = XcbQueue{};  // written
    c->flags &= ~kCtbCmdListWriting;
    cmd_send_stalled_to_RCP(fake);
    EXPECT_EQ(nullptr, fake->stalled.head);
    EXPECT_FALSE(c->flags & kCtbStalled);
    ASSERT_EQ(c->cmd_list, fake->wq.last);
    // The second message has one target, the fourth entry. The three that went before are not
    // repeated, which is what the next-to-send index is for.
    targets(3, 1);

    fake->wq = XcbQueue{};
    fake->cq_flags &= static_cast<uint8_t>(~kRmCommandQueued);
    command_queue = RmQueue{};
    routing_queue = CtbQueue{};
    bind->flags &= ~kCtbOnRoutingQ;
    bind->outstanding = 0;
    EXPECT_EQ(1, free_ctb_check(bind));
    c->outstanding = 0;
    // The message is not going to be answered in this test, so the marks of being at the manager
    // and being written are removed for the final free to succeed.
    c->flags &= ~(kCtbAtRm | kCtbCmdListWriting);
    EXPECT_EQ(1, free_ctb_check(c));
}

// BindRCP answers: every entry checked before any element changes; a good
// one binds the elements (the class's table grown to the index + 16), and
// sends the command that waited for them.
TEST_F(ClassDatabase, BindRcpAnswersAreCheckedWholeThenBindAndSendTheWaitingCommand) {
    init_locale_info();
    BoundTestA bound;
    rsrc_mgr_ctrl* fake = bound.rm;
    rsrc_class_ctrl* ca = bound.cls;
    // A table of the first size with one place taken. The occupied index 3 serves the case of a
    // manager that gives out an index twice.
    ca->rcps = static_cast<void**>(calloc(16, sizeof(void*)));
    ca->rcp_count = 16;
    ca->rcps[3] = &ca->self;  // in use
    ctb* c = query_of_test_a_resources();
    std::vector<rhcb> elems(2);
    rhcl* list = alloc_rhcl(2);
    for (uint32_t i = 0; i < 2; ++i) {
        qv::put_le16(reinterpret_cast<uint8_t*>(&elems[i].handle), 12);
        elems[i].handle.id.id1 = 0x300 + i;
        elems[i].refs = 1;
        list->e[i] = {&elems[i], 0, 0};
    }
    list->count = 2;
    c->lists[0] = list;
    cmd_send_to_RCP(c);
    ctb* bind = routing_queue.head;
    ASSERT_NE(nullptr, bind);
    // The low 16 bits of the index are what a packet carries as command number, and by them the
    // answer finds the bind.
    const uint32_t id = bind->index & 0xFFFF;

    struct E {
        uint32_t handle_of;  // element whose handle the entry carries
        uint32_t index, token, error_at;
    };
    // Composes an answer of 40 bytes per entry: the handle, a zero word, the index, the token, the
    // error's offset and another zero word. es says whose handle is sent, so a wrong one can be
    // sent on purpose.
    auto answer = [&](uint32_t cmd, std::vector<E> es, uint32_t pad = 0) {
        std::vector<uint8_t> b = cat({le32(static_cast<uint32_t>(es.size())), le32(0)});
        for (const E& e : es) {
            std::vector<uint8_t> h(20);
            std::memcpy(h.data(), &elems[e.handle_of].handle, 20);
            b = cat({b, h, le32(0), le32(e.index), le32(e.token), le32(e.error_at), le32(0)});
        }
        b.resize(b.size() + pad, 0);
        return rsp(0x400b, cmd, 2, 12, b);
    };
    const uint32_t none = 0xffffffff;
    // Two entries end at 48 + 2 x 40 = 128, and that is where the error record is put, in the
    // padding of 32 bytes. The first entry points to it.
    std::vector<uint8_t> failed = answer(id, {{0, 40, 0, 128}, {1, 41, 1, none}}, 32);
    qv::put_le32(failed.data() + 128, 0x10004);
    // The element already counts as failed, so a second failure for it is an inconsistency. The
    // flag stays during the whole table, and the other cases are refused for their own reasons
    // first.
    elems[0].flags |= kRhStale;  // as if failed before: the check sees it
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        int result;
    } cases[] = {
        {"untracked", answer(0xFFFF, {{0, 40, 0, none}}), 208},
        {"no entries", answer(id, {}), 207},
        {"a token beyond the bind", answer(id, {{0, 40, 2, none}}), 210},
        {"another element's handle", answer(id, {{1, 40, 0, none}}), 210},
        {"an index in use", answer(id, {{0, 40, 0, none}, {1, 3, 1, none}}), 211},
        {"one index twice", answer(id, {{0, 40, 0, none}, {1, 40, 1, none}}), 211},
        {"an index no table holds", answer(id, {{0, 1u << 20, 0, none}}), 211},
        {"failed twice", failed, 217},
        {"entries past the packet", rsp(0x400b, id, 2, 12, cat({le32(2), le32(0)})), 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.result, viz_process_response(fake, k.packet.data(),
                                                 static_cast<uint32_t>(k.packet.size())));
        // Looks at the second element because the first has the additional flag. In several cases
        // one of the two entries is good, and it must not have been applied.
        EXPECT_EQ(kRhRcpRequested, elems[1].flags) << "nothing changed";
        EXPECT_EQ(16u, ca->rcp_count);
    }
    elems[0].flags &= ~kRhStale;

    std::vector<uint8_t> good = answer(id, {{0, 40, 0, none}, {1, 7, 1, none}});
    ASSERT_EQ(0, viz_process_response(fake, good.data(), static_cast<uint32_t>(good.size())));
    // The largest index in the answer is 40, beyond the 16 places there are. The table grows to 40
    // + 16, so that the next few indices do not make it grow again.
    EXPECT_EQ(56u, ca->rcp_count) << "40 + 16";
    EXPECT_EQ(&elems[0], ca->rcps[40]);
    EXPECT_EQ(&elems[1], ca->rcps[7]);
    EXPECT_EQ(&ca->self, ca->rcps[3]);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(kRhRcpBound, elems[i].flags);
        EXPECT_EQ(12u, elems[i].rcp_class);
        // One reference for the command's list and one for the class's table. The bind's own was
        // released when it was complete.
        EXPECT_EQ(2, elems[i].refs) << "the list's and the table's; the bind's went with it";
    }
    EXPECT_EQ(nullptr, ptr_for_index(ctb_index_table, static_cast<uint16_t>(id)))
        << "the bind is complete";
    EXPECT_EQ(nullptr, ca->rcp_waiting.head);
    // The answer not only binds: it also sends the command that was waiting, within the same call.
    ASSERT_EQ(c->cmd_list, fake->wq.last) << "the command went";
    const XcbEntry& tl = c->cmd_list->e[c->cmd_list->used - 1];
    ASSERT_EQ(24u, tl.len);
    EXPECT_EQ(40u, qv::get_le32(static_cast<const uint8_t*>(tl.buf) + 8));
    EXPECT_EQ(7u, qv::get_le32(static_cast<const uint8_t*>(tl.buf) + 20));

    fake->wq = XcbQueue{};
    fake->cq_flags &= static_cast<uint8_t>(~kRmCommandQueued);
    command_queue = RmQueue{};
    routing_queue = CtbQueue{};
    c->outstanding = 0;
    c->flags &= ~(kCtbAtRm | kCtbCmdListWriting);
    EXPECT_EQ(1, free_ctb_check(c));
    // The table was allocated by this test at first and enlarged by the hub later, so the current
    // pointer is freed and the class is left without one.
    free(ca->rcps);
    ca->rcps = nullptr;
    ca->rcp_count = 0;
}

// ---- selections and event expressions --------------------------------------------------

uint32_t ced_int(const void* e, uint32_t i) {
    // An error's arguments start at byte 12 and take 16 bytes each, with the value 8 bytes into
    // each. The caller has to know that argument i exists and is a number.
    return qv::get_le32(static_cast<const uint8_t*>(e) + 12 + 16 * i + 8);
}

// One command validated through its table row, alone (not after another
// of an ordered group).
const CmdTableRow& validate_alone(lccb* s, CmdBuilder& cmd, uint32_t* rc, void** result,
                                  ValidationContext* vc) {
    // The record that comes back may point into the command's bytes, so the builder is taken by
    // reference and has to outlive the result. Context and result are reset first, which makes the
    // calls independent.
    const uint8_t* p = cmd.done();
    const CmdTableRow& row = cmd_vgf_funcs[qv::get_le32(p + 4) & 0xFFFFFF];
    *vc = {mccdb::kNoClass, 0};
    *result = nullptr;
    *rc = row.validate(s, p, result, vc);
    return row;
}

// Class props changed for a test and restored after it.
struct PropsSwap {
    // Remembers the old value and writes it back when the test ends, early exits included. It
    // holds the address, so the class must outlive it.
    uint32_t* at;
    uint32_t was;
    PropsSwap(uint32_t* p, uint32_t now) : at(p), was(*p) { *p = now; }
    ~PropsSwap() { *at = was; }
};

TEST_F(ClassDatabase, SelectionsCompileAgainstTheClass) {
    init_locale_info();
    init_misc();
    lccb s{};
    s.flags = kLccbScopeLocal;
    const uint16_t a = cdbi_get_class_id("Test.A");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    rsrc_class_ctrl* cb = rsrc_class_ctrl_ptrs[cdbi_get_class_id("Test.B")];
    PropsSwap pa(&ca->head.props, 0x2006), pb(&cb->head.props, 0x2000);
    // Where (structured data) made selectable; State only in varieties 3
    // and 4 for the case that needs it.
    auto* where = const_cast<CdbPattr*>(cdbi_get_pattr_p(a, "Where", 'p'));
    // 0x10 in an attribute's properties makes it selectable. The loaded attribute is constant to
    // the tests, so the const is cast away for the change and the guard restores it.
    PropsSwap pw(&where->props, where->props | 0x10);
    auto* state = const_cast<CdbPattr*>(cdbi_get_pattr_p(a, "State", 'p'));
    const mccdb::VarietyRange three_four{3, 4};
    CdbVarietyList only34{1, &three_four};
    CdbVarietyList* const state_varieties = state->variety;
    char locator[64];
    // The part that the hub puts in front of the client's selection: Name is the locator of
    // Test.A, and the part restricts it to this node's number.
    std::snprintf(locator, sizeof locator, "(Name |< {%d})", node_number_SR);
    const std::string prefix = std::string(locator) + " && ";
    // A selection is limited to the varieties that its attributes have in common or, joined with
    // ||, can have. If nothing is left for an && of two attributes, the selection cannot match,
    // and that is reported as an error.
    const struct {
        const char* what;
        CmdBuilder cmd;
        uint32_t error;
        // Success: the manager's selection after the locator's part (""
        // the locator alone); failure: the message default, or null.
        const char* rm_select;
        bool disjoint = false;  // State's varieties 3-4
    } cases[] = {
        {"no class name before anything else", enumerate_cmd("", "Bogus =="), 0x30018,
         "2610-330 The resource class name is not specified in the command\n"},
        {"a class without resources", enumerate_cmd("Test.B", nullptr), 0x3002F,
         "2610-353 The command specified one or more resources but the class %1$s does not "
         "support resources.\n"},
        {"no selection: the locator alone", enumerate_cmd("Test.A", nullptr), 0, ""},
        {"an empty selection selects as much as none", enumerate_cmd("Test.A", ""), 0, ""},
        {"attributes sharing variety 1", enumerate_cmd("Test.A", "Name == \"a\" && State == 1"), 0,
         "(Variety |< {1}) && (Name == \"a\" && State == 1)"},
        {"one attribute twice", enumerate_cmd("Test.A", "Name == \"a\" || Name == \"b\""), 0,
         "(Variety |< {1,2}) && (Name == \"a\" || Name == \"b\")"},
        {"attributes of no common variety", enumerate_cmd("Test.A", "Name == \"a\" && State == 1"),
         0x30042,
         "2610-375 The following select string contains attributes that cannot select any "
         "resources:\n%1$s\n",
         true},
        {"a field of structured data", enumerate_cmd("Test.A", "Where.X > 1"), 0, "(Where.X > 1)"},
        {"an unknown attribute (callback 1)", enumerate_cmd("Test.A", "Bogus == 1"), 0x60003,
         nullptr},
        {"a class attribute is not a resource one", enumerate_cmd("Test.A", "Owner == \"x\""),
         0x60003, nullptr},
        {"not selectable (callback 4)", enumerate_cmd("Test.A", "NodeIDs == 1"), 0x60003, nullptr},
        {"an unknown field (callback 3)", enumerate_cmd("Test.A", "Where.Z > 1"), 0x60003, nullptr},
        {"a syntax error", enumerate_cmd("Test.A", "Name =="), 0x60002, nullptr},
        {"a query by selection",
         [] {
             CmdBuilder c(0x8800000A, 64);
             c.text(32, "Test.A");
             c.text(36, "State > 0");
             c.names(56, {"Name"});
             return c;
         }(),
         0, "(Variety |< {1,3,4}) && (State > 0)"},
        {"a query by selection of an unknown attribute",
         [] {
             CmdBuilder c(0x0800000B, 60);
             c.text(32, "Test.A");
             c.text(36, "Nope > 0");
             return c;
         }(),
         0x60003, nullptr},
    };
    // The code each refused name is expected to have, in the order in which the cases with 0x60003
    // appear in the table: unknown, class attribute, not selectable, unknown field, unknown. A new
    // case in the table needs its entry here.
    const int callback_of[] = {1, 1, 4, 3, 1};
    int refused = 0;
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.what);
        state->variety = c0.disjoint ? &only34 : state_varieties;
        CmdBuilder cmd = c0.cmd;
        uint32_t rc;
        void* result;
        ValidationContext vc;
        const CmdTableRow& row = validate_alone(&s, cmd, &rc, &result, &vc);
        // Put back before the first check, since an ASSERT would leave the function and the class
        // would keep pointing to a list on the stack.
        state->variety = state_varieties;
        EXPECT_EQ(c0.error, rc);
        if (rc != 0) {
            ASSERT_NE(nullptr, result);
            if (c0.rm_select != nullptr) {
                EXPECT_EQ(c0.rm_select, ced_text(result));
            }
            if (rc == 0x60003) {
                // The compiler's text, the name refused and the callback's code.
                EXPECT_NE(std::string::npos, ced_text(result).find("is not accepted"));
                EXPECT_EQ(callback_of[refused++], static_cast<int>(ced_int(result, 1)));
            }
            mcp_free_ced(static_cast<ced*>(result));
            continue;
        }
        EXPECT_EQ(a, vc.class_index);
        EXPECT_EQ(0x2000u, vc.flags);
        // The two kinds of command have different records, and the row's code says which one this
        // is. Reading the field through the wrong type would give some other member.
        const char* rm = row.code == 0x9 ? static_cast<EnumData*>(result)->rm_select
                                         : static_cast<QueryData*>(result)->rm_select;
        ASSERT_NE(nullptr, rm);
        // The attribute's own text is expected unchanged in parentheses behind the locator's part.
        // An empty expectation stands for the locator's part alone, without &&.
        EXPECT_EQ(*c0.rm_select == '\0' ? std::string(locator) : prefix + c0.rm_select, rm);
        row.free_data(result);
    }
}

TEST_F(ClassDatabase, EventExpressionsNameOneDynamicAttribute) {
    init_locale_info();
    lccb s{};
    s.flags = kLccbScopeLocal;
    const uint16_t a = cdbi_get_class_id("Test.A"), b = cdbi_get_class_id("Test.B");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    rsrc_class_ctrl* cb = rsrc_class_ctrl_ptrs[b];
    PropsSwap pa(&ca->head.props, 0x2006), pb(&cb->head.props, 0x2000);
    const void* h = &ca->self.handle;
    // Registrations on a resource, by handle, use dynamic attributes of resources. on_b below
    // registers for the class and uses those of the class, so the same names are resolved in
    // different tables.
    auto on_a = [&](const char* expr, const char* rearm, uint32_t options = 0,
                    const std::vector<const char*>& names = {}) {
        return register_cmd(0x40000004, h, nullptr, nullptr, expr, rearm, options, names);
    };
    auto on_b = [&](const char* expr, const char* rearm) {
        return register_cmd(0x44000005, nullptr, "Test.B", nullptr, expr, rearm);
    };
    const uint32_t opstate = cdbi_get_dattr_p(a, "OpState", 'd')->attr_id;
    const uint32_t pulse = cdbi_get_dattr_p(b, "Pulse", 'D')->attr_id;
    // The checks have an order, which a few cases pin down: a missing expression is reported even
    // if a name in the list is wrong as well. detail is the message number, or for 0x50003 the
    // code that the attribute callback gave.
    const struct {
        const char* what;
        CmdBuilder cmd;
        uint32_t error;
        int detail;  // message of the error, or the callback's code for 0x50003
    } cases[] = {
        {"a comparison", on_a("OpState > 1", nullptr), 0, 0},
        {"previous and raw values of one attribute",
         on_a("OpState@P != OpState && OpState@R > OpState@PR || OpState@RP == 0", "OpState < 1"),
         0, 0},
        {"@X", on_a("OpState@X > 1", nullptr), 0x50003, 1},
        {"@ with nothing after it", on_a("OpState@ > 1", nullptr), 0x50003, 2},
        {"@PP", on_a("OpState@PP > 1", nullptr), 0x50003, 3},
        {"@PRX", on_a("OpState@PRX > 1", nullptr), 0x50003, 4},
        {"an unknown attribute", on_a("Nope > 1", nullptr), 0x50003, 5},
        {"two attributes", on_a("OpState > 1 && Count > 2", nullptr), 0x50003, 6},
        {"a field of a number", on_a("OpState.X > 1", nullptr), 0x50004, 0},
        {"no expression, even with a wrong name", on_a(nullptr, nullptr, 0, {"Nope"}), 0x30021, 82},
        {"an empty expression", on_a("", nullptr), 0x30021, 82},
        {"no attribute", on_a("5 > 1", nullptr), 0x30020, 81},
        {"an empty re-arm expression", on_a("OpState > 1", ""), 0x30022, 83},
        {"a re-arm on another attribute", on_a("OpState > 1", "Count < 1"), 0x30023, 84},
        {"a re-arm without attribute", on_a("OpState > 1", "1 < 2"), 0x30020, 81},
        {"a syntax error in the re-arm", on_a("OpState > 1", "OpState <"), 0x50002, 0},
        {"an unknown attribute name", on_a("OpState > 1", nullptr, 0, {"Nope"}), 0x30025, 86},
        {"check only", on_a("OpState > 1", nullptr, 1, {"Name"}), 0x30026, 87},
        {"a quantum attribute alone", on_b("Pulse", ""), 0, 0},
        {"a quantum attribute compared", on_b("Pulse > 1", nullptr), 0x30030, 97},
        {"a quantum attribute twice", on_b("Pulse || Pulse", nullptr), 0x50003, 6},
        {"a quantum attribute with a re-arm", on_b("Pulse", "Pulse"), 0x30031, 98},
        {"a resource attribute in a class event", on_b("OpState > 1", nullptr), 0x50003, 5},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.what);
        CmdBuilder cmd = c0.cmd;
        uint32_t rc;
        void* result;
        ValidationContext vc;
        const CmdTableRow& row = validate_alone(&s, cmd, &rc, &result, &vc);
        const uint8_t* p = cmd.b.data();
        EXPECT_EQ(c0.error, rc);
        if (c0.error != 0) {
            ASSERT_NE(nullptr, result);
            if (c0.error == 0x50003) {
                EXPECT_EQ(c0.detail, static_cast<int>(ced_int(result, 1)));
            } else if (c0.detail != 0) {
                EXPECT_EQ(monitord_default_msg(c0.detail), ced_text(result));
            }
            mcp_free_ced(static_cast<ced*>(result));
            continue;
        }
        const auto* d = static_cast<RegisterData*>(result);
        const bool of_class = row.code == 0x44000005;
        // The letter says which table the attribute came from. The id belongs to that table, so it
        // means nothing without the letter.
        EXPECT_EQ(of_class ? 'D' : 'd', d->expr_kind);
        EXPECT_EQ(of_class ? pulse : opstate, d->attr_id);
        const char* expr = reinterpret_cast<const char*>(p + qv::get_le32(p + 56));
        EXPECT_STREQ(expr, d->expr);
        // The length includes the zero byte, since the text is copied into a packet together with
        // it.
        EXPECT_EQ(std::strlen(expr) + 1, d->expr_len);
        // An empty re-arm of a quantum attribute is no re-arm.
        const uint32_t rearm_off = qv::get_le32(p + 60);
        if (of_class || rearm_off == 0xFFFFFFFF) {
            EXPECT_EQ(nullptr, d->rearm);
        } else {
            EXPECT_STREQ(reinterpret_cast<const char*>(p + rearm_off), d->rearm);
        }
        row.free_data(result);
    }
    // By selection: the manager's selection, a copy of the client's, and
    // NodeNameList named among the attributes reported as NodeIDs.
    CmdBuilder by_select = register_cmd(0x48000003, nullptr, "Test.A", "State > 1", "Count > 5",
                                        nullptr, 0, {"Name", "NodeNameList"});
    void* result = nullptr;
    ValidationContext vc{mccdb::kNoClass, 0};
    ASSERT_EQ(0u, mcpval_register(&s, by_select.done(), &result, &vc));
    const auto* d = static_cast<RegisterData*>(result);
    EXPECT_STREQ("State > 1", d->client_select);
    ASSERT_NE(nullptr, d->rm_select);
    EXPECT_NE(nullptr, std::strstr(d->rm_select, "(State > 1)"));
    EXPECT_EQ(1, d->nnl);
    ASSERT_EQ(2u, d->count);
    EXPECT_EQ(static_cast<uint32_t>(ca->nodeids_id), d->ids[1]);
    mcpfvd_register(result);
}

// A locator the selection constrains, in a domain of nodes 1-4: the nodes
// it names, or the errors of a locator of the wrong kind.
TEST_F(ClassDatabase, LocatorProbesMakeNodeLists) {
    init_locale_info();
    init_misc();
    const uint16_t a = cdbi_get_class_id("Test.A");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    DcfgDomain* dom = &cluster_domain_info[DOM_SR];
    const uint32_t slots = dom->number_slots;
    // The slots are numbered from 0, so 5 slots make 1 to 4 the possible node numbers. The
    // original value is put back at the end of the test.
    dom->number_slots = 5;
    lccb s{};
    s.flags = kLccbScopeSR;
    s.domain = dom;
    PropsSwap pa(&ca->head.props, 0x2006);
    auto list_of = [](const NodeRangeList* l) {
        std::string out;
        for (uint32_t i = 0; l != nullptr && i < l->count; ++i)
            out += std::to_string(l->r[i].first) + "-" + std::to_string(l->r[i].last) + " ";
        return out;
    };
    // Node numbers as the probe gives them: ranges, or those excluded.
    auto probe = [](uint32_t complement, const std::vector<uint32_t>& v) {
        // A probe is a list of pairs, each a range from first to last. With complement set, the
        // ranges are what is excluded.
        auto* p =
            static_cast<cu_probe_t*>(calloc(1, sizeof(cu_probe_t) + sizeof(qv_value_t) * v.size()));
        p->complement = complement;
        p->data_type = QV_UINT32_ARRAY;
        p->count = static_cast<uint32_t>(v.size());
        for (size_t i = 0; i < v.size(); ++i) p->values[i].val_uint32 = v[i];
        return p;
    };
    // Ranges are cut to the nodes that exist: 0-10 becomes 1-4, and 3-9 becomes 3-4. Excluding 7-9
    // excludes nobody and leaves 1-4, while excluding 2 splits the rest into 1 and 3-4. An empty
    // string stands for no node.
    const struct {
        uint32_t complement;
        std::vector<uint32_t> values;
        const char* want;
    } numbers[] = {
        {0, {0, 10}, "1-4 "},     {1, {7, 9}, "1-4 "},
        {1, {2, 2}, "1-1 3-4 "},  {0, {0, 0, 2, 3}, "2-3 "},
        {1, {1, 4}, ""},          {0, {5, 9}, ""},
        {1, {0, 0xFFFFFFFF}, ""}, {0, {1, 1, 3, 9}, "1-1 3-4 "},
    };
    for (const auto& n : numbers) {
        cu_probe_t* p = probe(n.complement, n.values);
        NodeRangeList* l = make_node_list_from_node_numbers(dom, p);
        EXPECT_EQ(n.want, list_of(l)) << n.complement << " " << n.values[0] << "-" << n.values[1];
        if (l != nullptr) nl_free_list(l);
        free(p);
    }
    {
        // Node ids: a range of three ids or more is skipped, unknown ids drop.
        auto* p = static_cast<cu_probe_t*>(calloc(1, sizeof(cu_probe_t) + 4 * sizeof(qv_value_t)));
        // Ids are not consecutive like numbers, so a range from 0x100 to 0x102 cannot be turned
        // into nodes and is skipped. The second pair is a single id, but one that no node has.
        // Nothing is left, and the result is -1.
        p->data_type = QV_UINT64_ARRAY;
        p->count = 4;
        p->values[0].val_uint64 = 0x100;
        p->values[1].val_uint64 = 0x102;
        p->values[2].val_uint64 = 0x999;
        p->values[3].val_uint64 = 0x999;
        EXPECT_EQ(-1, convert_probe_results(dom, p));
        free(p);
    }
    // Through the selection check: the locator is made NodeIDs, which with
    // NodeNameList becomes selectable for these cases.
    auto* nodeids = const_cast<CdbPattr*>(cdbi_get_pattr_p(a, "NodeIDs", 'p'));
    PropsSwap pn(&nodeids->props, nodeids->props | 0x10);
    PropsSwap pl(&ca->node_name_list.props, ca->node_name_list.props | 0x10);
    // Name is the locator of the loaded class, with a type that cannot name a node. Some cases
    // therefore swap in NodeIDs, and the loop puts the old one back right after each call.
    const uint16_t locator = ca->head.locator;
    const struct {
        const char* selection;
        bool nodeids_locator;
        uint32_t error;
        // A selection gets a node list when it restricts the locator. With an || to another
        // attribute it does not, and the list stays null, which means all nodes. An empty list
        // means none.
        int message;
        const char* nodes;  // null: no list
    } cases[] = {
        {"Name == \"x\"", false, 0x30014, 68, nullptr},
        {"Name == \"x\" || State > 0", false, 0, 0, nullptr},  // does not constrain Name
        {"NodeIDs == 5", true, 0x30012, 149, nullptr},
        {"NodeNameList == 5", true, 0x30043, 143, nullptr},
        {"NodeNameList |< {\"n1\", \"n2\"}", true, 0, 0, ""},  // no name known: an empty list
        {"State > 0", true, 0, 0, nullptr},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.selection);
        ca->head.locator = c0.nodeids_locator ? static_cast<uint16_t>(ca->nodeids_id) : locator;
        CmdBuilder cmd = enumerate_cmd("Test.A", c0.selection);
        void* result = nullptr;
        ValidationContext vc{mccdb::kNoClass, 0};
        const uint32_t rc = mcpval_enumerate(&s, cmd.done(), &result, &vc);
        ca->head.locator = locator;
        EXPECT_EQ(c0.error, rc);
        if (rc != 0) {
            EXPECT_EQ(monitord_default_msg(c0.message), ced_text(result));
            mcp_free_ced(static_cast<ced*>(result));
            continue;
        }
        const auto* d = static_cast<EnumData*>(result);
        if (c0.nodes == nullptr) {
            EXPECT_EQ(nullptr, d->node_list);
        } else {
            ASSERT_NE(nullptr, d->node_list);
            EXPECT_EQ(c0.nodes, list_of(d->node_list));
        }
        // The peer domain's selection carries no locator part; node names
        // go to the manager as the node IDs they name (here none).
        if (std::strstr(c0.selection, "NodeNameList") != nullptr) {
            // The unknown names become a single id with all bits set, and the attribute is
            // renamed, since the manager has no attribute NodeNameList.
            EXPECT_STREQ("NodeIDs |< {0xffffffffffffffff}", d->rm_select);
        } else {
            EXPECT_NE(nullptr, std::strstr(d->rm_select, c0.selection));
            EXPECT_EQ(nullptr, std::strstr(d->rm_select, "Name |<"));
        }
        mcpfvd_enumerate(result);
    }
    dom->number_slots = slots;
}

// ---- attribute values ------------------------------------------------------------------

// A value entry: scalars in their 8 bytes, pointer types as their data in
// the value area.
struct ValueEntry {
    // Either the scalar is used or the data: with data present, the entry's 8 bytes are offset and
    // length of a piece of the value area.
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;  // empty: `scalar` is the value
    uint64_t scalar = 0;
};

// The zero byte is part of the value. A string sent without it is one of the malformed cases
// further down.
std::vector<uint8_t> text_value(const char* s) { return {s, s + std::strlen(s) + 1}; }

std::vector<uint8_t> id_array(const std::vector<uint64_t>& ids) {
    // A count, padded to 8 bytes, and then the ids. One id makes 16 bytes, which is the size that
    // the hub's own node-id buffer has to show later.
    std::vector<uint8_t> b(8 + 8 * ids.size(), 0);
    qv::put_le32(b.data(), static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) qv::put_le64(b.data() + 8 + 8 * i, ids[i]);
    return b;
}

// Its string elements are anchors counted from the start of the array.
std::vector<uint8_t> name_array(const std::vector<const char*>& names) {
    std::vector<uint8_t> b(8 + 8 * names.size(), 0);
    qv::put_le32(b.data(), static_cast<uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        const uint32_t len = static_cast<uint32_t>(std::strlen(names[i]) + 1);
        // The offset is where the text is about to be appended. For the single name "here" it is 8
        // + 8 = 16, with a length of 5 including the zero byte.
        qv::put_le32(b.data() + 8 + 8 * i, static_cast<uint32_t>(b.size()));
        qv::put_le32(b.data() + 12 + 8 * i, len);
        b.insert(b.end(), names[i], names[i] + len);
    }
    return b;
}

// The entries' count at `count_field`, the entries after it, then the
// names and the value area (8-aligned, like everything the client writes).
CmdBuilder values_cmd(uint32_t code, uint32_t count_field, const std::vector<ValueEntry>& es) {
    // Entries take 24 bytes each: the offset of the name at 0, the type at 8 and the value at 16.
    // The count's position differs between define and set, so the caller passes it.
    CmdBuilder c(code, static_cast<uint32_t>(count_field + 4 + 24 * es.size()));
    c.put(count_field, static_cast<uint32_t>(es.size()));
    const uint32_t first = count_field + 4;
    for (size_t i = 0; i < es.size(); ++i) {
        c.put(static_cast<uint32_t>(first + 24 * i), c.str(es[i].name));
        c.put(static_cast<uint32_t>(first + 24 * i + 8), es[i].type);
    }
    c.b.resize((c.b.size() + 7) & ~size_t{7}, 0);
    // The value area begins here, at a multiple of 8. Offsets in the entries count from this point
    // and not from the start of the command, so the names in front can have any length.
    const uint32_t area = static_cast<uint32_t>(c.b.size());
    bool any = false;
    for (size_t i = 0; i < es.size(); ++i) {
        // The pointer is taken anew for each entry and used before the insert further down, which
        // may move the vector's storage.
        uint8_t* slot = c.b.data() + first + 24 * i + 16;
        if (es[i].data.empty()) {
            qv::put_le64(slot, es[i].scalar);
            continue;
        }
        any = true;
        const uint32_t off = static_cast<uint32_t>(c.b.size()) - area;
        qv::put_le32(slot, off);
        qv::put_le32(slot + 4, static_cast<uint32_t>(es[i].data.size()));
        c.b.insert(c.b.end(), es[i].data.begin(), es[i].data.end());
        c.b.resize((c.b.size() + 7) & ~size_t{7}, 0);
    }
    // The header names the area's position and size. Without pointer values there is no area,
    // which is written as -1 and 0.
    c.put(20, any ? area : 0xFFFFFFFF);
    c.put(24, any ? static_cast<uint32_t>(c.b.size()) - area : 0);
    return c;
}

CmdBuilder define_cmd(const char* cls, const std::vector<ValueEntry>& es) {
    // The define command has its count at 44, the class name at 40 and the options at 32, here
    // absent. The name is appended after the value area, which is allowed, as it lies outside the
    // area's length.
    CmdBuilder c = values_cmd(0x1A, 44, es);
    c.put(32, 0xFFFFFFFF);  // no define options
    c.text(40, cls);
    return c;
}

TEST_F(ClassDatabase, DefineAndSetCheckEveryValue) {
    init_locale_info();
    init_misc();
    lccb s{};
    s.flags = kLccbScopeLocal;
    const uint16_t a = cdbi_get_class_id("Test.A");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    PropsSwap pa(&ca->head.props, 0x200E);
    local_node_names[0] = const_cast<char*>("here");
    node_ID = 0x0000000000abcdefull;
    const uint32_t nodeids = static_cast<uint32_t>(ca->nodeids_id);
    const uint16_t name_locator = ca->head.locator;
    // A set exists in three forms: by handle, by selection and for the class. They share the
    // entries at 52 and differ in what stands at 32 and 36.
    auto set_cmd = [&](uint32_t code, const std::vector<ValueEntry>& es) {
        CmdBuilder c = values_cmd(code, 52, es);
        if (code == 0x8000001F) {
            std::memcpy(c.b.data() + 32, &ca->self.handle, sizeof ca->self.handle);
        } else {
            c.text(32, "Test.A");
            if (code == 0x8800001E) c.text(36, "State > 1");
        }
        return c;
    };
    const ValueEntry state5{"State", QV_UINT32, {}, 5};
    // nodeids_locator switches the class's locator, and with it whether the values decide the node
    // of a new resource. scope and class_props do the same for the domain and for what the class
    // permits.
    const struct {
        const char* what;
        CmdBuilder cmd;
        bool nodeids_locator;
        uint32_t scope;
        uint32_t class_props;
        uint32_t error;
        int message;         // of the error
        uint16_t target;     // of a define
        uint64_t buffer_id;  // the node-id buffer's one id, 0 none
    } cases[] = {
        {"define without the locator, locally", define_cmd("Test.A", {state5}), false,
         kLccbScopeLocal, 0x200E, 0, 0, 0, 0},
        {"define without the locator in the peer domain", define_cmd("Test.A", {state5}), false,
         kLccbScopeSR, 0x200E, 0x3002D, 94, 0, 0},
        {"define: a class that cannot be defined", define_cmd("Test.A", {}), false, kLccbScopeLocal,
         0x2006, 0x3001E, 79, 0, 0},
        {"define: no class name", define_cmd(nullptr, {}), false, kLccbScopeLocal, 0x200E, 0x30018,
         73, 0, 0},
        {"define: a value of the wrong type", define_cmd("Test.A", {{"State", QV_INT32, {}, 5}}),
         false, kLccbScopeLocal, 0x200E, 0x3002E, 95, 0, 0},
        {"define: an unknown attribute", define_cmd("Test.A", {{"Nope", QV_UINT32, {}, 5}}), false,
         kLccbScopeLocal, 0x200E, 0x30025, 86, 0, 0},
        {"define: an empty name", define_cmd("Test.A", {{"", QV_UINT32, {}, 5}}), false,
         kLccbScopeLocal, 0x200E, 0x30024, 85, 0, 0},
        {"define: the local node's id as locator",
         define_cmd("Test.A", {{"NodeIDs", QV_UINT64_ARRAY, id_array({node_ID})}}), true,
         kLccbScopeLocal, 0x200E, 0, 0, 1, 0},
        {"define: two ids as locator",
         define_cmd("Test.A", {{"NodeIDs", QV_UINT64_ARRAY, id_array({node_ID, 7})}}), true,
         kLccbScopeLocal, 0x200E, 0x30041, 138, 0, 0},
        {"define: an id of no node",
         define_cmd("Test.A", {{"NodeIDs", QV_UINT64_ARRAY, id_array({node_ID + 1})}}), true,
         kLccbScopeLocal, 0x200E, 0x30048, 150, 0, 0},
        {"define: the local node's name as locator",
         define_cmd("Test.A", {state5, {"NodeNameList", QV_CHAR_PTR_ARRAY, name_array({"here"})}}),
         true, kLccbScopeLocal, 0x200E, 0, 0, 1, node_ID},
        {"define: a node name nobody has",
         define_cmd("Test.A", {{"NodeNameList", QV_CHAR_PTR_ARRAY, name_array({"elsewhere"})}}),
         true, kLccbScopeLocal, 0x200E, 0x30045, 144, 0, 0},
        {"define: NodeNameList and NodeIDs both",
         define_cmd("Test.A", {{"NodeIDs", QV_UINT64_ARRAY, id_array({node_ID})},
                               {"NodeNameList", QV_CHAR_PTR_ARRAY, name_array({"here"})}}),
         true, kLccbScopeLocal, 0x200E, 0x3001F, 80, 0, 0},
        {"set by handle", set_cmd(0x8000001F, {state5}), false, kLccbScopeLocal, 0x200E, 0, 0, 0,
         0},
        {"set by selection", set_cmd(0x8800001E, {{"Name", QV_CHAR_PTR, text_value("x")}}), false,
         kLccbScopeLocal, 0x200E, 0, 0, 0, 0},
        {"set without values", set_cmd(0x8000001F, {}), false, kLccbScopeLocal, 0x200E, 0x30034,
         101, 0, 0},
        {"class set of a class only subdivided",
         set_cmd(0x04000020, {{"Version", QV_UINT32, {}, 2}}), false, kLccbScopeLocal, 0x200E,
         0x30035, 102, 0, 0},
        {"class set of a class subdivided and globalized",
         set_cmd(0x04000020, {{"Version", QV_UINT32, {}, 2}}), false, kLccbScopeLocal, 0xA00E, 0, 0,
         0, 0},
        {"class set of a resource attribute", set_cmd(0x04000020, {state5}), false, kLccbScopeLocal,
         0xA00E, 0x30025, 86, 0, 0},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.what);
        ca->head.locator = c0.nodeids_locator ? static_cast<uint16_t>(nodeids) : name_locator;
        ca->head.props = c0.class_props;
        s.flags = c0.scope;
        CmdBuilder cmd = c0.cmd;
        uint32_t rc;
        void* result;
        ValidationContext vc;
        const CmdTableRow& row = validate_alone(&s, cmd, &rc, &result, &vc);
        // Restored before the checks, because an ASSERT in the loop would leave the class with the
        // other locator for the tests after this one.
        ca->head.locator = name_locator;
        EXPECT_EQ(c0.error, rc);
        if (rc != 0) {
            ASSERT_NE(nullptr, result);
            EXPECT_EQ(monitord_default_msg(c0.message), ced_text(result));
            mcp_free_ced(static_cast<ced*>(result));
            continue;
        }
        EXPECT_EQ(a, vc.class_index);
        if (row.code == 0x1A) {
            const auto* d = static_cast<DefineData*>(result);
            EXPECT_EQ(c0.target, d->target_node);
            // The node names of the client have been turned into ids in a buffer of the hub's: 8
            // bytes for the count and 8 for the one id. The attribute's id is changed along with
            // the value, since the manager knows just NodeIDs.
            if (c0.buffer_id != 0) {
                ASSERT_NE(nullptr, d->nid_buf);
                EXPECT_EQ(16u, d->nid_size);
                EXPECT_EQ(1u, qv::get_le32(d->nid_buf));
                EXPECT_EQ(c0.buffer_id, qv::get_le64(d->nid_buf + 8));
                EXPECT_EQ(nodeids, d->ids[1]);  // NodeNameList goes as NodeIDs
            } else {
                EXPECT_EQ(nullptr, d->nid_buf);
            }
        } else {
            const auto* d = static_cast<SetData*>(result);
            // A set of the class works with the class's attributes, kind P, the other two with
            // those of resources. A selection for the manager exists just for the form that
            // selects.
            EXPECT_EQ(row.code == 0x04000020 ? 'P' : 'p', d->kind);
            EXPECT_EQ(row.code == 0x8800001E, d->rm_select != nullptr);
        }
        row.free_data(result);
    }
    // Values whose data leaves the value area, or the command.
    std::vector<std::pair<const char*, std::vector<uint8_t>>> hostile;
    auto add = [&](const char* what, CmdBuilder c, const std::function<void(CmdBuilder&)>& f) {
        f(c);
        c.done();
        hostile.push_back({what, c.b});
    };
    const ValueEntry name_x{"Name", QV_CHAR_PTR, text_value("x")};
    add("a string past the value area", define_cmd("Test.A", {name_x}),
        [](CmdBuilder& c) { c.put(48 + 16, 4096); });
    add("a string without its zero byte", define_cmd("Test.A", {{"Name", QV_CHAR_PTR, {'x', 'y'}}}),
        [](CmdBuilder&) {});
    add("a value area past the command", define_cmd("Test.A", {name_x}),
        [](CmdBuilder& c) { c.put(24, 0xFFFFFF00); });
    add("a pointer value without value area", define_cmd("Test.A", {name_x}),
        [](CmdBuilder& c) { c.put(20, 0xFFFFFFFF); });
    add("a name element outside its array",
        define_cmd("Test.A", {{"NodeNameList", QV_CHAR_PTR_ARRAY, name_array({"here"})}}),
        [](CmdBuilder& c) {
            const uint32_t area = qv::get_le32(c.b.data() + 20);
            qv::put_le32(c.b.data() + area + 8, 0x7FFFFFF0);
        });
    add("an entry count that wraps", define_cmd("Test.A", {name_x}),
        [](CmdBuilder& c) { c.put(44, 0xAAAAAAAB); });
    add("a set whose entries leave the command", set_cmd(0x8000001F, {state5}),
        [](CmdBuilder& c) { c.put(52, 3); });
    for (auto& [what, bytes] : hostile) {
        SCOPED_TRACE(what);
        std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size()]);
        std::memcpy(p.get(), bytes.data(), bytes.size());
        const CmdTableRow& row = cmd_vgf_funcs[qv::get_le32(p.get() + 4) & 0xFFFFFF];
        void* result = reinterpret_cast<void*>(1);
        ValidationContext vc{mccdb::kNoClass, 0};
        EXPECT_EQ(0x20001u, row.validate(&s, p.get(), &result, &vc));
        EXPECT_EQ(nullptr, result);
    }
    // The literal set at the start is taken out again, so later tests do not find a local name
    // "here".
    local_node_names[0] = nullptr;
}

// ---- formatting ------------------------------------------------------------------------

std::string hex(const uint8_t* p, size_t n) {
    // Bytes in pairs of digits with a blank after each fourth, but not at the end, so that words
    // can be joined to an expected text with a single blank.
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
        if (i % 4 == 3 && i + 1 < n) out += ' ';
    }
    return out;
}

// Each command validated alone in local scope and formatted into a ctb of
// its own: the ctb's kind and flags, and the manager's body (or the
// internal record) byte for byte.  Words below are little-endian; "ffffffff"
// is -1, the value area absent.
TEST_F(ClassDatabase, CommandsAreFormattedIntoManagerBodies) {
    init_locale_info();
    init_misc();
    lccb s{};
    s.flags = kLccbScopeLocal;
    // Number 0 stands for a node that is in no peer domain. The node id is fixed, because it
    // appears byte for byte in some of the expected bodies.
    node_number_SR = 0;
    const uint16_t a = cdbi_get_class_id("Test.A");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    PropsSwap pa(&ca->head.props, 0x200E);
    local_node_names[0] = const_cast<char*>("here");
    node_ID = 0x0000000000abcdefull;
    const uint16_t name_locator = ca->head.locator;
    ca->head.locator = static_cast<uint16_t>(ca->nodeids_id);
    const uint32_t state = cdbi_get_pattr_p(a, "State", 'p')->attr_id;
    const uint32_t name = cdbi_get_pattr_p(a, "Name", 'p')->attr_id;
    const uint32_t nodeids = static_cast<uint32_t>(ca->nodeids_id);
    const uint32_t opstate = cdbi_get_dattr_p(a, "OpState", 'd')->attr_id;
    const uint32_t count = cdbi_get_dattr_p(a, "Count", 'd')->attr_id;
    // Expected bodies are written as a row of such words. A code and the field behind it share a
    // word, so they appear as literal digits, for example " 14400000" for code 0x4014.
    auto w = [](uint32_t v) {  // one little-endian word as hex
        uint8_t b[4];
        qv::put_le32(b, v);
        return hex(b, 4);
    };
    // A body of a code and a text, padded to 8 (at least text + 12).
    auto text_body = [&](uint16_t code, const char* text) {
        // The body is as long as the text plus 12, rounded up to a multiple of 8. The text starts
        // at 8 and the rest is zero, so it is terminated in any case.
        const size_t n = std::strlen(text);
        std::vector<uint8_t> b((n + 12 + 7) & ~size_t{7}, 0);
        qv::put_le32(b.data(), static_cast<uint32_t>(b.size()));
        qv::put_le16(b.data() + 4, code);
        std::memcpy(b.data() + 8, text, n);
        return hex(b.data(), b.size());
    };
    auto by_handle = [&](uint32_t code, uint32_t size) {
        CmdBuilder c(code, size);
        std::memcpy(c.b.data() + 32, &ca->self.handle, sizeof ca->self.handle);
        c.put(52, 0x5);         // offline options
        c.put(56, 0xFFFFFFFF);  // no argument
        return c;
    };
    const std::string handle = hex(reinterpret_cast<const uint8_t*>(&ca->self.handle), 20);
    CmdBuilder online = by_handle(0x80000035, 68);
    online.names(64, {"here"});
    CmdBuilder invoke = by_handle(0x80000033, 68);
    invoke.text(52, "Move");
    CmdBuilder undefine = by_handle(0x1B, 64);
    CmdBuilder query_p = by_handle(0x8000000C, 64);
    query_p.names(56, {"State", "Name"});
    CmdBuilder query_d = by_handle(0xD, 64);
    query_d.names(56, {"Count", "OpState"});
    CmdBuilder refresh(0x1C, 36);
    refresh.text(32, "Test.A");
    CmdBuilder reg = register_cmd(0x40000004, &ca->self.handle, nullptr, nullptr, "OpState > 1",
                                  "OpState < 1", 0, {"State", "Name"});
    // The number by which the client will later name this registration, 42. The unregister case
    // uses the same one, and both bodies have to contain it.
    reg.put(16, 42);
    CmdBuilder unreg(0x10000008, 32);
    unreg.put(16, 42);
    const std::string minus1 = "ffffffff";
    // Set and define copy the client's value area behind their entries; a
    // NodeNameList entry goes as NodeIDs pointing at the node-id buffer
    // behind the area.
    CmdBuilder set = values_cmd(0x8000001F, 52, {{"Name", QV_CHAR_PTR, text_value("x")}});
    std::memcpy(set.b.data() + 32, &ca->self.handle, sizeof ca->self.handle);
    // Completes the lengths now, because area_hex reads the area's position and size from the
    // header before the case is run.
    set.done();
    auto area_hex = [](const CmdBuilder& c) {
        return hex(c.b.data() + qv::get_le32(c.b.data() + 20), qv::get_le32(c.b.data() + 24));
    };
    // The longest body: 40 bytes of fixed part and two entries of 16 put the value area at 72. The
    // area has 24 bytes from the client and 16 for the node-id buffer behind them, 112 in all. The
    // NodeNameList entry points to offset 24 in the area with length 16.
    CmdBuilder define = define_cmd(
        "Test.A",
        {{"State", QV_UINT32, {}, 5}, {"NodeNameList", QV_CHAR_PTR_ARRAY, name_array({"here"})}});
    define.done();
    const struct {
        const char* what;
        CmdBuilder cmd;
        uint8_t kind;
        uint32_t flags;  // of the ctb, besides routing and scope
        std::string body;
        bool no_locator = false;
    } cases[] = {
        {"enumerate without selection or locator", enumerate_cmd("Test.A", nullptr), 4,
         kCtbClassCmd, w(8) + " 06400000", true},
        {"enumerate with a selection", enumerate_cmd("Test.A", "State > 1"), 4, kCtbClassCmd,
         text_body(0x4007,
                   "(NodeIDs |< {0x0000000000abcdef}) && (Variety |< {1,3,4}) && "
                   "(State > 1)")},
        {"query persistent by handle: ids ascending", query_p, 4, 0,
         w(24) + " 13400000 " + w(2) + " " + w(std::min(state, name)) + " " +
             w(std::max(state, name)) + " " + w(0)},
        {"undefine", undefine, 4, kCtbClassCmd,
         w(56) + " 0e400000 " + minus1 + " " + w(0) + " " + w(11) + " " + w(0) + " " + minus1 +
             " " + w(0) + " " + w(1) + " " + handle},
        {"refresh", refresh, 4, kCtbClassCmd, w(8) + " 0f400000"},
        {"set by handle", set, 4, 0,
         w(48) + " 14400000 " + w(40) + " " + w(8) + " " + w(1) + " " + w(0) + " " + w(name) + " " +
             w(QV_CHAR_PTR) + " " + w(0) + " " + w(2) + " " + area_hex(set)},
        {"define naming its node", define, 4, kCtbClassCmd | kCtbSingleNode,
         w(112) + " 0d400000 " + w(72) + " " + w(24 + 16) + " " + w(11) + " " + w(0) + " " +
             minus1 + " " + w(0) + " " + w(2) + " " + w(0) + " " + w(state) + " " + w(QV_UINT32) +
             " " + w(5) + " " + w(0) + " " + w(nodeids) + " " + w(QV_UINT64_ARRAY) + " " + w(24) +
             " " + w(16) + " " + area_hex(define) + " " + w(1) + " " + w(0) + " efcdab00 00000000"},
        {"online naming the local node", online, 4, 0,
         w(48) + " 15400000 " + minus1 + " " + w(0) + " " + w(11) + " " + w(0) + " " + minus1 +
             " " + w(0) + " " + w(1) + " " + w(0) + " efcdab00 00000000"},
        {"offline", by_handle(0x80000036, 64), 4, 0,
         w(40) + " 16400000 " + minus1 + " " + w(0) + " " + w(5) + " " + w(0) + " " + w(11) + " " +
             w(0) + " " + minus1 + " " + w(0)},
        {"reset", by_handle(0x80000028, 64), 4, 0,
         w(32) + " 17400000 " + minus1 + " " + w(0) + " " + w(11) + " " + w(0) + " " + minus1 +
             " " + w(0)},
        {"invoke action", invoke, 4, 0,
         w(40) + " 11400000 " + minus1 + " " + w(0) + " " +
             w(cdbi_get_action_p(a, "Move", 'r')->action_id) + " " + w(0) + " " + w(11) + " " +
             w(0) + " " + minus1 + " " + w(0)},
        {"query dynamic: a record with the ids' bitmap", query_d, 2, 0,
         w(40) + " 0d000000 " + w(77) + " 64000000 " + w(32) + " " + w(2) + " " +
             w(std::min(opstate, count)) + " " + w(std::max(opstate, count)) + " " +
             w((1u << opstate) | (1u << count)) + " " + w(0)},
        {"registration: ids ascending, the expressions after them", reg, 1, 0xA0, ""},
        {"unregister", unreg, 8, 0x20,
         w(24) + " 08000010 " + w(77) + " " + w(42) + " " + w(0) + " " + w(0)},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.what);
        // Without a locator the class's selection gets no node part, so an enumerate without a
        // selection has nothing to say at all and its body is just the 8 bytes of length and code.
        ca->head.locator = c0.no_locator ? 0xFFFF : static_cast<uint16_t>(nodeids);
        CmdBuilder cmd = c0.cmd;
        uint32_t rc;
        void* result;
        ValidationContext vc;
        const CmdTableRow& row = validate_alone(&s, cmd, &rc, &result, &vc);
        ASSERT_EQ(0u, rc);
        ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                           kCtbClientCmd | vc.flags | kLccbScopeLocal);
        ASSERT_NE(nullptr, row.format);
        row.format(cmd.b.data(), result, c, 1);
        // The record of the validation is freed right after the formatting. What the checks below
        // read must therefore be copies in the command.
        row.free_data(result);
        EXPECT_EQ(c0.kind, c->kind);
        EXPECT_EQ(c0.flags, c->flags & (kCtbClassCmd | kCtbSingleNode | 0x20 | 0x80 | 0x10000000));
        if (c->flags & kCtbSingleNode) {
            // Local scope has one node, which is given the number 1 and is stored in the pointer
            // itself. This list must not be freed.
            EXPECT_EQ(1u, reinterpret_cast<uintptr_t>(c->node_list));
        }
        ASSERT_NE(nullptr, c->cmd_list);
        // For kind 4 the first entry is reserved for the head of the group packet, so the body is
        // in the second. The other kinds are internal records that start in the first.
        const XcbEntry& e = c->cmd_list->e[c->kind == 4 ? 1 : 0];
        const auto* p = static_cast<const uint8_t*>(e.buf);
        if (!c0.body.empty()) {
            EXPECT_EQ(c0.body, hex(p, e.len));
        } else {
            // 48 + 4 x 2 ids, then both expressions of 12 bytes each.
            EXPECT_EQ(80u, qv::get_le32(p));
            EXPECT_EQ(42u, qv::get_le32(p + 12));
            EXPECT_EQ(c->seq, qv::get_le32(p + 20));
            EXPECT_EQ('d', p[28]);
            EXPECT_EQ(opstate, qv::get_le32(p + 32));
            EXPECT_EQ(56u, qv::get_le32(p + 36));
            EXPECT_EQ(68u, qv::get_le32(p + 40));
            EXPECT_EQ(2u, qv::get_le32(p + 44));
            EXPECT_EQ(std::min(state, name), qv::get_le32(p + 48));
            // The ids are sorted although the client named them in its own order. Sorted ids can
            // be searched and merged without looking at the rest.
            EXPECT_EQ(std::max(state, name), qv::get_le32(p + 52));
            EXPECT_STREQ("OpState > 1", reinterpret_cast<const char*>(p + 56));
            EXPECT_STREQ("OpState < 1", reinterpret_cast<const char*>(p + 68));
        }
        c->outstanding = 0;
        EXPECT_EQ(1, free_ctb_check(c));
    }
    ca->head.locator = name_locator;
    local_node_names[0] = nullptr;
}

// A command that fails after its ctb exists is answered with its own
// kind's body: the class's name behind the fixed part, its handle or the
// one the failure names.
TEST_F(ClassDatabase, FailuresOfAcceptedCommandsAnswerWithTheirOwnBody) {
    init_locale_info();
    PairSession p;
    const uint16_t a = cdbi_get_class_id("Test.A");
    const rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    qv_resource_handle_t given = ca->self.handle;
    // Changes the second half of the handle, so that it differs from the class's own handle while
    // the class id stays the same. The answers below have to show which of the two was used.
    given.header_halves[1] ^= 0x55;  // a resource of the class
    auto same = [](const uint8_t* at, const qv_resource_handle_t& h) {
        return std::memcmp(at, &h, sizeof h) == 0;
    };
    // Each command has its own form of answer, with the class's name behind a fixed part of a
    // certain size. Byte 56 holds the handle from the failure if there is one, else the class's,
    // or the invalid handle for a query by selection, which has no single resource.
    const struct {
        const char* what;
        uint32_t code;
        uint8_t pver;
        uint32_t flags;
        bool give;         // the failure names `given`
        uint32_t name_at;  // 0: no class name
        const void* at56;  // the handle expected at 56
        int minus1_at;     // a field that must be -1, 0 none
        int zero_at;       // a field that must be 0, 0 none
    } cases[] = {
        {"class set", 0x04000020, 19, kCtbClassCmd, false, 112, &ca->self.handle, 108, 0},
        {"set by handle", 0x8000001F, 19, 0, true, 112, &given, 108, 0},
        {"query by selection", 0x8800000A, 19, 0, false, 112, &invalid_resource_handle, 88, 96},
        {"enumerate", 0x9, 19, kCtbClassCmd, false, 104, &ca->self.handle, 0, 80},
        {"invoke action, version 16", 0x80000021, 16, 0, true, 96, &given, 0, 80},
        {"invoke action", 0x80000033, 17, 0, true, 96, &given, 80, 0},
        {"define", 0x1A, 19, kCtbClassCmd, false, 104, &ca->self.handle, 0, 100},
        {"refresh", 0x1C, 19, kCtbClassCmd, false, 80, &ca->self.handle, 0, 0},
        {"online, version 16: the code sent", 0x80000026, 16, 0, true, 0, &given, 0, 76},
        {"reset", 0x80000028, 19, 0, true, 0, &given, 0, 76},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.what);
        const CmdTableRow& row = cmd_vgf_funcs[c0.code & 0xFFFFFF];
        ASSERT_NE(nullptr, row.build_error);
        ctb* c =
            alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kCtbClientCmd | c0.flags);
        c->client = p.s;
        c->class_index = a;
        c->pver = c0.pver;
        // The slot has room for the row alone, so the flag bits of the code are lost here. The
        // answer must nevertheless carry the full code the client used, which the hub has to
        // restore from the row and the protocol version.
        c->slots[0].w[0] = (c0.code & 0xFFFFFF) << 16;
        c->slots[0].w[1] = 99;
        uint8_t* r =
            row.build_error(c, 0, 1, c0.give ? &given : nullptr, 0x40007, nullptr, nullptr, 1, 0);
        EXPECT_EQ(c0.code, qv::get_le32(r + 4));
        EXPECT_EQ(99u, qv::get_le32(r + 8));
        EXPECT_EQ(0x40007u, qv::get_le32(r + 32));
        EXPECT_TRUE(same(r + 56, *static_cast<const qv_resource_handle_t*>(c0.at56)));
        if (c0.name_at != 0) {
            EXPECT_EQ(c0.name_at, qv::get_le32(r + 76));
            EXPECT_STREQ("Test.A", reinterpret_cast<const char*>(r + c0.name_at));
        }
        // 0 in the table means that there is nothing to check, which works because no such field
        // lies at offset 0.
        EXPECT_TRUE(c0.minus1_at == 0 || qv::get_le32(r + c0.minus1_at) == 0xFFFFFFFFu);
        EXPECT_TRUE(c0.zero_at == 0 || qv::get_le32(r + c0.zero_at) == 0);
        EXPECT_EQ(1, free_ctb_check(c));
    }
    // The responses of the loop have been collected in one message. Completing it moves them to
    // the session's output, where the destructor frees them.
    mcp_complete_response(p.s);
}

// Where a ctb goes: 0x1 processed here, 0x2 sent to other nodes, by its
// scope, target and the nodes its class is on (here 2 and, for some, 4).
TEST_F(ClassDatabase, CommandsAreRoutedByScopeTargetAndTheClassNodes) {
    const uint16_t a = cdbi_get_class_id("Test.A");
    NodeRangeList* one_to_three =
        static_cast<NodeRangeList*>(monitord_malloc_clear(node_range_list_bytes(1)));
    // One list serves the cases with more than one target. It is lent to the command and taken
    // back in each round, so it can be freed once at the end.
    one_to_three->count = 1;
    one_to_three->r[0] = {1, 3};
    // The result has a bit for each direction, so 0x3 means both. want follows from the nodes
    // concerned: the class's nodes, cut down by a target if there is one, divided into this node
    // and the others.
    const struct {
        const char* what;
        uint32_t scope, style;
        uint8_t kind;
        uint32_t extra_flags;
        int target;  // > 0 one node, -1 the list {1, 3}, 0 none
        bool node4;  // the class is on node 4 too
        uint32_t local;
        int want;
    } cases[] = {
        {"local scope", kLccbScopeLocal, 0x2000, 4, 0, 0, false, 0, 0x1},
        {"a list {1, 3} on node 2", kLccbScopeSR, 0x2000, 4, 0, -1, false, 2, 0x3},
        {"a list {1, 3} on node 5", kLccbScopeSR, 0x2000, 4, 0, -1, false, 5, 0x2},
        {"the local node as target is never sent", kLccbScopeSR, 0x2000, 4, 0, 2, false, 2, 0x1},
        {"another node as target", kLccbScopeSR, 0x2000, 4, 0, 4, false, 2, 0x2},
        {"a class only here", kLccbScopeSR, 0x2000, 4, 0, 0, false, 2, 0x1},
        {"a class here and on node 4", kLccbScopeSR, 0x2000, 4, 0, 0, true, 2, 0x3},
        {"a class elsewhere only", kLccbScopeSR, 0x2000, 4, 0, 0, true, 3, 0x2},
        {"a registration whose local part is done", kLccbScopeSR, 0x2000, 1, 0x02000000, 0, false,
         2, 0x0},
        {"unregister is always sent", kLccbScopeLocal, 0x2000, 8, 0, 0, false, 0, 0x2},
        {"globalized, the local node as target", kLccbScopeSR, 0x4000, 4, 0, 2, false, 2, 0x1},
        {"globalized, another node as target", kLccbScopeSR, 0x4000, 4, 0, 4, false, 2, 0x2},
        {"globalized without target", kLccbScopeSR, 0x4000, 2, 0, 0, false, 2, 0x1},
    };
    add_node_to_class_nlm(0, a, 2);
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.what);
        if (c0.node4) add_node_to_class_nlm(0, a, 4);
        // Decides which node the test is running on for this case. The same list {1, 3} gives both
        // directions on node 2 in the table and just the outgoing one on node 5.
        node_number_SR = static_cast<int>(c0.local);
        ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                           kCtbClientCmd | c0.scope | c0.style | c0.extra_flags);
        c->kind = c0.kind;
        c->class_index = a;
        c->cmd_count = 1;
        if (c0.target > 0) {
            // A single target is stored as a number in the pointer, marked by the flag on the next
            // line. A pointer to a list and a number must not be confused, so both are set
            // together.
            c->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(c0.target));
            c->flags |= kCtbSingleNode;
        } else if (c0.target < 0) {
            c->node_list = one_to_three;
        }
        // The class's style selects the function, as the router would do. In the globalized style
        // the class counts as one whole and the command goes to a single node.
        const int got = c0.style == 0x2000 ? route_subdivided(c) : route_globalized(c);
        EXPECT_EQ(c0.want, got);
        // Processed here, each command expects its answer (a registration
        // counts its own).
        EXPECT_EQ((got & 0x1) && c0.kind != 1 ? 1 : 0, c->outstanding);
        c->outstanding = 0;
        // Takes the borrowed list, or the number, out of the command before it is freed, as
        // freeing would release the list that the next case needs.
        c->node_list = nullptr;
        c->flags &= ~kCtbSingleNode;
        EXPECT_EQ(1, free_ctb_check(c));
        if (c0.node4) remove_node_from_class_nlm(0, a, 4);
    }
    remove_node_from_class_nlm(0, a, 2);
    std::free(one_to_three);
    node_number_SR = 0;
}

// Ordered groups through the parser: a group of three whose second command
// is wrong answers 0x30001, its error, then 0x30036; three right ones make
// one ctb with three bodies and the first command's class and handle.
TEST_F(ClassDatabase, OrderedGroupsStandOrFallTogether) {
    init_locale_info();
    const uint16_t a = cdbi_get_class_id("Test.A");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    PropsSwap pa(&ca->head.props, 0x2006);
    qv_resource_handle_t other = ca->self.handle;
    // A handle whose class does not exist. Sent alone it would be refused, so its acceptance in a
    // group shows that it was not looked at.
    other.header_halves[0] = static_cast<uint16_t>((other.header_halves[0] & ~0x1FFF) | 0x1FFE);
    auto query = [&](const char* name, const qv_resource_handle_t& h) {
        CmdBuilder c(0x8000000C, 64);
        std::memcpy(c.b.data() + 32, &h, sizeof h);
        c.names(56, {name});
        c.done();
        return c.b;
    };
    // The group: 32-byte header (count at 24, ordered bit 0x1 at 14), the
    // offsets of the commands from 28, then the commands.
    auto group = [](const std::vector<std::vector<uint8_t>>& cmds) {
        // Offsets are stored from byte 28 on and count from the start of the group. The first
        // command follows directly after the last offset.
        std::vector<uint8_t> g(28 + 4 * cmds.size(), 0);
        qv::put_le16(g.data() + 14, 0x1);
        qv::put_le32(g.data() + 24, static_cast<uint32_t>(cmds.size()));
        for (size_t i = 0; i < cmds.size(); ++i) {
            qv::put_le32(g.data() + 28 + 4 * i, static_cast<uint32_t>(g.size()));
            g.insert(g.end(), cmds[i].begin(), cmds[i].end());
        }
        qv::put_le32(g.data(), static_cast<uint32_t>(g.size()));
        // Allocated with malloc because mcp_process_client_cmds takes the message over. The test
        // does not free it.
        auto* p = static_cast<uint8_t*>(malloc(g.size()));
        std::memcpy(p, g.data(), g.size());
        return p;
    };
    {
        PairSession p;
        ASSERT_EQ(
            0, mcp_process_client_cmds(p.s, group({query("State", ca->self.handle),
                                                   query("Bogus", other), query("Name", other)})));
        std::vector<uint32_t> errors;
        const xcb* x = p.s->out.last;
        ASSERT_NE(nullptr, x);
        for (uint32_t i = 2; i < x->used; ++i)
            errors.push_back(qv::get_le32(static_cast<const uint8_t*>(x->e[i].buf) + 32));
        // The command in front of the wrong one was valid but is refused with the rest, and the
        // one behind is not examined. The three numbers tell the client which is which: not
        // carried out, the real error, and skipped because of an earlier one.
        EXPECT_EQ((std::vector<uint32_t>{0x30001, 0x30025, 0x30036}), errors);
        EXPECT_EQ(nullptr, routing_queue.head);
    }
    {
        // The later ones work on the first one's class: their handles are
        // not looked at.
        PairSession p;
        // The first block of this test needed no ctb and so no locale. Here one is made from the
        // session's, which is lent from the daemon and not owned by the session.
        p.s->locale = daemon_locale_info;  // the ctb copies the session's
        p.s->locale_len = daemon_locale_len;
        ASSERT_EQ(
            0, mcp_process_client_cmds(p.s, group({query("State", ca->self.handle),
                                                   query("Name", other), query("Where", other)})));
        ctb* c = routing_queue.head;
        ASSERT_NE(nullptr, c);
        routing_queue = CtbQueue{};
        EXPECT_EQ(4, c->kind);
        EXPECT_EQ(a, c->class_index);
        EXPECT_EQ(3, c->cmd_count);
        // The head of the group and three bodies, each with the code of an attribute query. One
        // ctb for the three is what makes the manager treat them as a unit.
        ASSERT_EQ(4u, c->cmd_list->used);
        for (uint32_t i = 1; i <= 3; ++i)
            EXPECT_EQ(0x4013, qv::get_le16(static_cast<const uint8_t*>(c->cmd_list->e[i].buf) + 4));
        // The first command's handle only, answered once for each command
        // (every command's handle made nine answers of three resources).
        EXPECT_EQ(3, c->outstanding);
        ASSERT_NE(nullptr, c->lists[0]);
        const auto* handles = static_cast<rhcl*>(c->lists[0]);
        ASSERT_EQ(1u, handles->count);
        EXPECT_EQ(0, std::memcmp(&ca->self.handle, &handles->e[0].cb->handle,
                                 sizeof(qv_resource_handle_t)));
        c->flags &= ~kCtbOnRoutingQ;
        c->outstanding = 0;
        EXPECT_EQ(1, free_ctb_check(c));
    }
}

// Validate handles: the valid handles by (node, class) in order of first
// appearance, one 0x4001 body each; the others copied in command order.
TEST_F(ClassDatabase, HandlesToValidateAreGroupedByNodeAndClass) {
    init_locale_info();
    const uint16_t a = cdbi_get_class_id("Test.A"), b = cdbi_get_class_id("Test.B");
    rsrc_class_ctrl* ca = rsrc_class_ctrl_ptrs[a];
    rsrc_class_ctrl* cb = rsrc_class_ctrl_ptrs[b];
    PropsSwap pa(&ca->head.props, 0x2006), pb(&cb->head.props, 0x2002);
    node_ID = 0x0000000000abcdefull;
    // Builds a handle from class, a number for the resource and a node. A node other than 0 is
    // entered with the flag 0x4000 that says it is there.
    auto handle = [](uint16_t cls, uint32_t resource, uint64_t node) {
        qv_resource_handle_t h{};
        h.header_halves[0] = static_cast<uint16_t>(cls | (node != 0 ? 0x4000 : 0));
        h.header_halves[1] = static_cast<uint16_t>(resource);
        h.id.id1 = static_cast<uint32_t>(node >> 32);
        h.id.id2 = static_cast<uint32_t>(node);
        return h;
    };
    // Two valid handles of A and one of B for this node, and three that are invalid for different
    // reasons: no such class, no node although the class needs one, and a node that is not this
    // one.
    const std::vector<qv_resource_handle_t> hs = {
        handle(a, 1, node_ID),    handle(b, 2, node_ID), handle(0x1FFE, 3, node_ID),
        handle(a, 4, node_ID),    handle(a, 5, 0),  // A is subdivided: a node id needed
        handle(a, 6, node_ID + 1)};                 // not this node
    CmdBuilder cmd(0x19, static_cast<uint32_t>(36 + 20 * hs.size()));
    cmd.put(32, static_cast<uint32_t>(hs.size()));
    for (size_t i = 0; i < hs.size(); ++i) std::memcpy(cmd.b.data() + 36 + 20 * i, &hs[i], 20);
    lccb s{};
    s.flags = kLccbScopeLocal;
    uint32_t rc;
    void* result;
    ValidationContext vc;
    const CmdTableRow& row = validate_alone(&s, cmd, &rc, &result, &vc);
    ASSERT_EQ(0u, rc);
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kCtbClientCmd | s.flags);
    row.format(cmd.b.data(), result, c, 1);
    EXPECT_EQ(9, c->kind);
    const auto* r = static_cast<const ValHandlesRecord*>(c->cmd_list->e[0].buf);
    // 24 bytes of head and 16 for each group. The order of the groups is that of their first
    // handle, A before B, even though A's second handle comes after B's.
    EXPECT_EQ(24u + 16 * 2, r->length);
    ASSERT_EQ(2u, r->group_count);
    EXPECT_EQ(a, r->groups[0].class_index);
    EXPECT_EQ(b, r->groups[1].class_index);
    EXPECT_EQ(0, r->groups[0].node);
    const uint8_t* body = r->groups[0].body;
    // The body has 12 bytes in front and 20 for each handle: 52, rounded up to 56. The handles are
    // copied as they are, the first and the fourth of the command.
    EXPECT_EQ(56u, qv::get_le32(body));  // 12 + 2 x 20, to a multiple of 8
    EXPECT_EQ(0x4001, qv::get_le16(body + 4));
    ASSERT_EQ(2u, qv::get_le32(body + 8));
    EXPECT_EQ(0, std::memcmp(body + 12, &hs[0], 20));
    EXPECT_EQ(0, std::memcmp(body + 32, &hs[3], 20));
    // The invalid handles do not make the command fail. They are answered by the hub itself, and
    // the valid ones are sent on to be checked by their managers.
    ASSERT_EQ(3u, r->invalid_count);
    EXPECT_EQ(0, std::memcmp(r->invalid, &hs[2], 20));
    EXPECT_EQ(0, std::memcmp(r->invalid + 2, &hs[5], 20));
    EXPECT_EQ(1, free_ctb_check(c));
    // Handles that leave the command are the protocol error.
    CmdBuilder past(0x19, 36);
    // 20 x 0x0CCCCCCD is 2 to the 32nd power plus 4, so 4 in 32 bits. A check on this product
    // would accept more than 200 million handles in a command of 36 bytes.
    past.put(32, 0x0CCCCCCD);  // 20 x n wraps in 32 bits
    EXPECT_EQ(0x20001u, mcpval_val_rsrc_handles(&s, past.done(), &result, &vc));
}

// Start commands split at runs of blanks and tabs; the program and at most
// 50 more words.
TEST(RmStart, CommandsSplitAtBlanksAndTabsKeepingFiftyWords) {
    using Words = std::vector<std::string>;
    // Sixty words behind the program, ten more than are kept. The expected list stops at w50, so
    // the rest is dropped without an error.
    std::string many = "/bin/prog";
    Words fifty = {"/bin/prog"};
    for (int i = 1; i <= 60; ++i) {
        many += " w" + std::to_string(i);
        if (i <= 50) fifty.push_back("w" + std::to_string(i));
    }
    struct Case {
        std::string command;
        Words words;
    } cases[] = {
        {"/usr/bin/x  \t-a\t\t b   c", {"/usr/bin/x", "-a", "b", "c"}},
        {" \t lead trail \t", {"lead", "trail"}},
        {"", {}},
        {" \t ", {}},
        {many, fifty},
    };
    // Runs of blanks and tabs count as one separator, and those at the start or end do not make
    // empty words. A command of blanks alone gives no words at all, which a caller must check
    // before it takes the first as the program.
    for (const Case& c : cases)
        EXPECT_EQ(c.words, split_start_command(c.command.c_str())) << c.command;
}

// Texts of a class's catalogue in the client's locale, the default where
// the locale has no catalogue (this machine has the C locale only), and
// the default again for a message the catalogue lacks.
TEST(Catalogue, ClassTextsInTheClientsLocaleElseTheDefault) {
    // Catalogues of the sandbox's own directory (the system's are the host's).
    setenv("NLSPATH", "/var/qv/nls/%L/%N", 1);
    const std::string dir = "/var/qv/nls/C.UTF-8";
    fs::create_directories(dir);
    // The catalogue is compiled from source with the system's gencat. It has one set with two
    // messages, so that message 3 can serve as one that is missing.
    write_file("/tmp/test_cat.msg", "$set 1\n1 Test A, from its catalogue\n2 Class A\n");
    ASSERT_EQ(
        0, qvtest::run({"/usr/bin/gencat", dir + "/QvTestTexts.cat", "/tmp/test_cat.msg"}).status);
    // The client's locale is called C, and its texts are found in the C.UTF-8 directory. The path
    // is put together by the C library from NLSPATH, with the locale for %L and the catalogue's
    // name for %N.
    EXPECT_EQ("Test A, from its catalogue",
              locale_text("C", "QvTestTexts.cat", 1, 1, "description is not available"));
    EXPECT_EQ("Class A", locale_text("C", "QvTestTexts.cat", 1, 2, "Test.A"));
    EXPECT_EQ("Test.A", locale_text("C", "QvTestTexts.cat", 1, 3, "Test.A"));
    EXPECT_EQ("description is not available",
              locale_text("xx_XX", "QvTestTexts.cat", 1, 1, "description is not available"));
    // Kept open: asked again, the same text without the file.
    fs::remove(dir + "/QvTestTexts.cat");
    // The catalogue is opened once and then kept, so a file that is removed or replaced later has
    // no effect on the running daemon. This also saves an open for each text.
    EXPECT_EQ("Class A", locale_text("C", "QvTestTexts.cat", 1, 2, "Test.A"));
    EXPECT_EQ("Test.A", locale_text("C", "NoSuchTexts.cat", 1, 2, "Test.A"));
    unsetenv("NLSPATH");
}

// A manager socket above descriptor 254 cannot be watched: counted, logged
// (2610-203 "R(to)"), closed, and a retry scheduled.
TEST(RmStart, ASocketAboveDescriptor254IsRefusedAndRetried) {
    init_callback_tables();
    sched_setitimer = fake_setitimer;
    std::vector<int> held;
    // dup gives the lowest free number, so the loop fills the gaps and collects the descriptors up
    // to 254. The socket that the hub opens next must therefore lie above the limit.
    for (int fd = dup(0); fd >= 0 && fd < 255; fd = dup(0)) held.push_back(fd);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(254, held.back());
    // Static, because the retry that is scheduled holds a pointer to the record and may run after
    // the test has returned.
    static rsrc_mgr_ctrl rm{};
    rm.name = "Full";
    rm.fd = -1;
    rm.pipe_fd = -1;
    uint32_t rejects = daemon_cntrs[CNT_VIZ_REJECTS];
    // The message goes to standard error, which is captured around the one call. It names the type
    // of connection, so the log tells a manager's socket from a client's.
    testing::internal::CaptureStderr();
    connect_to_rm(&rm);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rejects + 1, daemon_cntrs[CNT_VIZ_REJECTS]);
    EXPECT_EQ(-1, rm.fd);
    EXPECT_TRUE(rm.flags & kRmRetryScheduled);
    EXPECT_NE(std::string::npos, log.find("2610-203 The socket connection type R(to) rejected."))
        << log;
    // The retry, should it run, finds nothing to do.
    rm.flags &= ~kRmConnecting;
    for (int fd : held) close(fd);
}

// The class database of every ClassDatabase test (loaded once per process).
void load_test_class_database() {
    // The order counts: the class database must exist before its version is read, and the
    // managers' definition files must be in place before read_reloc_cdb looks for them. Their
    // directory is emptied first, so that managers are defined by exactly these two files.
    assemble_cdb();
    fs::remove_all("/usr/sbin/telk/cfg/rmdefs");
    fs::create_directories("/usr/sbin/telk/cfg/rmdefs");
    fs::copy_file(std::string(QV_TEST_DIR) + "/rmdefs/FakeRM.mdef",
                  "/usr/sbin/telk/cfg/rmdefs/FakeRM.mdef");
    write_file("/usr/sbin/telk/cfg/rmdefs/samplerm.mdef",
               "ResourceManager\n ClassKey=5\n StartCommand=/bin/s\n StopCommand=x\n "
               "StartTime=3\n");
    get_CDB_version_from_CDB();
    // Each suite starts from a freshly loaded database and the daemon loads
    // it once in its life, so the tables of the previous load are dropped
    // here on purpose; nothing of this load is a leak to report.
#if QV_LEAK_CHECKED
    __lsan_disable();
#endif
    // Allocations made between the two sanitizer calls are not reported as leaks. The brackets are
    // kept tight around the load, so that leaks elsewhere in the tests are still found.
    ASSERT_EQ(0, read_reloc_cdb());
#if QV_LEAK_CHECKED
    // Must follow the load directly: leak checking is off for the thread until this call, and a
    // disable without its enable would silence the rest of the program.
    __lsan_enable();
#endif
}

#include "unit_handles.inc"
#include "unit_redirect.inc"
