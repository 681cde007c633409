// The class layer's utilities: GSString and GSBitSet edge cases, the code
// names exactly, per-thread buffers, and the debug output's level, file,
// routines and line formats, and its routines swapped beside a thread that
// writes through them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "gscl/GSUtil.h"

namespace {

using namespace telk_gscl_V1;
using telk_gscl::GSClientState;
using telk_gscl::GSClientType;
using telk_gscl::GSWaitForRC;

// The level and the file come from the environment at the first reading.
const std::string kDebugFile = "/tmp/gscl_util_test." + std::to_string(getpid());
// Must stay below kDebugFile: initialisers in one file run in order of definition, and this one
// uses that string. It runs before main, so both variables are set before any test reads the
// level. The level has two bits on, 0x10000000 and 0x20000000.
[[maybe_unused]] const bool kEnv = [] {
    setenv("GSCL_DBGLVL", "0x30000000", 1);
    setenv("GSCL_DBGFILE", kDebugFile.c_str(), 1);
    return true;
}();

// A file that can't be opened gives an empty string, which then fails the caller's match.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(GSStringTest, CopiesAppendsAndCompares) {
    GSString a(33);
    EXPECT_EQ(33, a.size());
    // The source has 40 characters and the limit is 32; with the terminator that exactly fills the
    // area of 33.
    a.set_string("0123456789012345678901234567890123456789", 32);
    EXPECT_STREQ("01234567890123456789012345678901", static_cast<const char*>(a));
    EXPECT_EQ(32, a.length());

    GSString n("x");
    n.set_string(nullptr, 0);
    EXPECT_EQ(0, n.size());
    EXPECT_EQ(nullptr, static_cast<const char*>(n));
    // A null string equals a null pointer but not "": unset and empty are kept apart.
    EXPECT_EQ(1, n == nullptr);
    EXPECT_EQ(0, n == "");

    GSString s(4);
    s = "abc";
    EXPECT_EQ(4, s.size());
    // "abcdef" needs 6 characters and a terminator, so the area of 4 grows to 7.
    s += "def";
    EXPECT_STREQ("abcdef", static_cast<const char*>(s));
    EXPECT_EQ(7, s.size());
    GSString big(20);
    big = "abc";
    big += "def";
    EXPECT_EQ(20, big.size()) << "room enough: the area is kept";
    EXPECT_EQ(1, big == "abcdef");

    GSString none;
    none += "xyz";
    EXPECT_EQ(1, none == "xyz");
    EXPECT_EQ(1, (GSString("ab") + "cd") == "abcd");
    // Appending null leaves the text as it was.
    EXPECT_EQ(1, (GSString("ab") + nullptr) == "ab");
    EXPECT_EQ(1, (GSString() + "cd") == "cd");
    char* c = GSString::newCopyString("copy");
    EXPECT_STREQ("copy", c);
    // The copy belongs to the caller and is released with delete[].
    delete[] c;
    EXPECT_EQ(nullptr, GSString::newCopyString(nullptr));
    GSString self("self");
    // The source is the string's own area; releasing that before copying would read freed memory.
    self = static_cast<const char*>(self);
    EXPECT_EQ(1, self == "self");
}

TEST(GSBitSetTest, GrowsByWordsAndCompares) {
    GSBitSet b(33, 1);
    // 33 bits round up to two words of 32, and the fill value covers all 64 bits, not just the 33
    // asked for.
    EXPECT_EQ(64, b.size());
    for (int i = 0; i < 64; ++i) EXPECT_EQ(1, b.get(i)) << i;
    // Reading outside the set gives 0, even though the set was filled with ones.
    EXPECT_EQ(0, b.get(64));
    EXPECT_EQ(0, b.get(-1));
    b.set(100, 1);
    // Bit 100 lies in the fourth word, so the set grows to 4 * 32 = 128. The added words start at
    // zero whatever the constructor's fill was, as bit 99 shows.
    EXPECT_EQ(128, b.size());
    EXPECT_EQ(1, b.get(63));
    EXPECT_EQ(1, b.get(100));
    EXPECT_EQ(0, b.get(99));
    b.set(-3, 1);
    b.set(100, 0);
    EXPECT_EQ(0, b.get(100));

    GSBitSet one(32, 0), three(96, 0);
    one.set(5, 1);
    three.set(5, 1);
    // Sizes differ, 32 against 96, but words that the shorter set lacks count as zeros. Bit 70
    // lies in the third word and so makes them differ.
    EXPECT_EQ(1, one.AreTheySame(three));
    EXPECT_EQ(1, three.AreTheySame(one));
    three.set(70, 1);
    EXPECT_EQ(0, one.AreTheySame(three));
    one.CopyFrom(three);
    // The copy takes over the size as well as the bits.
    EXPECT_EQ(96, one.size());
    EXPECT_EQ(1, one.AreTheySame(three));
    one.fillall(0);
    EXPECT_EQ(1, one.AreAllZero());
    // Unlike fillall(0), which clears the bits, this gives up the words too; a set without words
    // still counts as all zero.
    one.eraseall();
    EXPECT_EQ(0, one.size());
    EXPECT_EQ(1, one.AreAllZero());
    GSBitSet empty(0, 1);
    EXPECT_EQ(0, empty.size());
}

TEST(CodeNamesTest, Tables) {
    struct Case {
        const char* got;
        const char* want;
    };
    // All the pointers are taken before the first comparison, so texts composed for unlisted
    // values, such as rc_code[23] and request-type[12], must exist side by side until the loop
    // reads them. Sums of bits are split into names: 0x38 is 0x08 + 0x10 + 0x20 and gives three,
    // while the function for a single code prints 0x30 as a number.
    const Case cases[] = {
        {gscl_rc_name(DU_DI_OK), "DU_DI_OK"},
        {gscl_rc_name(DU_DI_INVALID_SOURCE_GROUP), "DU_DI_INVALID_SOURCE_GROUP"},
        {gscl_rc_name(static_cast<du_di_rc_t>(23)), "rc_code[23]"},
        {gscl_num_phase_name(DU_DI_N_PHASE), "DU_DI_N_PHASE"},
        {gscl_num_phase_name(static_cast<du_di_num_phases_t>(3)), "UNKNOWN_PHASE"},
        {gscl_vote_value_name(DU_DI_VOTE_CONTINUE), "DU_DI_VOTE_CONTINUE"},
        {gscl_vote_value_name(static_cast<du_di_vote_value_t>(4)), "UNKNWON_VOTE"},
        {gscl_notification_type_name(static_cast<du_di_notification_type_t>(-1)),
         "empty-notification"},
        {gscl_notification_type_name(DU_DI_MERGE_NOTIFICATION), "DU_DI_MERGE_NOTIFICATION"},
        {gscl_notification_type_name(static_cast<du_di_notification_type_t>(9)),
         "notification-type[9]"},
        {gscl_request_type_name(DU_DI_GROUP_ATTRIBUTE_CHANGE), "DU_DI_GROUP_ATTRIBUTE_CHANGE"},
        {gscl_request_type_name(static_cast<du_di_request_t>(12)), "request-type[12]"},
        {gscl_summary_a_code_name(static_cast<du_di_summary_code_t>(0)), ""},
        {gscl_summary_code_name(static_cast<du_di_summary_code_t>(0x108)),
         "DU_DI_DEFAULT_REJECT|DU_DI_DISSOLVED"},
        {gscl_summary_code_names(static_cast<du_di_summary_code_t>(0x38)),
         "DU_DI_DEFAULT_REJECT|DU_DI_TIME_LIMIT_EXCEEDED|DU_DI_PROVIDER_FAILED"},
        {gscl_summary_a_code_name(static_cast<du_di_summary_code_t>(0x30)), "summary-code[0x30]"},
        {gscl_subscription_ctrl_name(static_cast<du_di_subscription_ctrl_t>(30)),
         "DU_DI_SUBSCRIBE_ALL_MEMBERSHIP|_ADAPTER_INFO"},
        {gscl_subscription_ctrl_name(static_cast<du_di_subscription_ctrl_t>(8)),
         "subscribe_ctrl[0x8]"},
        {gscl_subscription_a_type_name(static_cast<du_di_subscription_type_t>(73)),
         "DU_DI_SUBSCRIPTION_MEMBERSHIP|_STATE|_SPECIAL_DATA"},
        {gscl_subscription_type_name(static_cast<du_di_subscription_type_t>(256)),
         "DU_DI_SUBSCRIPTION_GS_HAS_DIED"},
        {gscl_subscription_type_names(static_cast<du_di_subscription_type_t>(12)),
         "subscription_type[0xc]"},
        {gscl_GSClientTypeName(telk_gscl::GS_SUBSCRIBER), "GS_SUBSCRIBER"},
        {gscl_GSClientTypeName(static_cast<GSClientType>(0)), "GS_UNKNCLIENT"},
        {gscl_GSClientStateName(telk_gscl::GS_IAM_SUBSCRIBED), "GS_IAM_SUBSCRIBED"},
        {gscl_GSClientStateName(static_cast<GSClientState>(9)), "client-state[9]"},
        {gscl_GSWaitForRCName(telk_gscl::GS_WAITFOR_RECEIVED), "GS_NOTIFICATION_RECEIVED"},
        {gscl_GSWaitForRCName(telk_gscl::GS_WAITFOR_EFAULT), "GS_WAITFOR_EFAULT"},
        {gscl_GSWaitForRCName(telk_gscl::GS_WAITFOR_NOT_SUPPORTED), "GS_WAITFOR_NOT_SUPPORTED"},
        {gscl_GSWaitForRCName(static_cast<GSWaitForRC>(7)), "WaitForRC[7]"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.want, c.got);
}

TEST(CodeNamesTest, UnlistedValuesUseABufferOfTheCallingThread) {
    // The pointer is kept while another thread formats 25; with one buffer for the process it
    // would then read rc_code[25].
    const char* mine = gscl_rc_name(static_cast<du_di_rc_t>(24));
    std::string theirs;
    // Copied into a std::string inside the thread, because the buffer belongs to that thread,
    // which has ended by the time of the check.
    std::thread([&] { theirs = gscl_rc_name(static_cast<du_di_rc_t>(25)); }).join();
    EXPECT_STREQ("rc_code[24]", mine);
    EXPECT_EQ("rc_code[25]", theirs);
}

TEST(ThreadBuffersTest, GrowNeverShrinkAndCheckTheirIndex) {
    // Three buffers make 0 to 2 the valid indexes; 3 is refused below by both realloc and free.
    ASSERT_EQ(1, telk_gscl::gscl_thr_specific_init_buffer(3));
    void* b = telk_gscl::gscl_thr_specific_realloc_buffer(0, 10);
    ASSERT_NE(nullptr, b);
    // A smaller request gets the same block back, so its address stays valid.
    EXPECT_EQ(b, telk_gscl::gscl_thr_specific_realloc_buffer(0, 5));
    EXPECT_EQ(nullptr, telk_gscl::gscl_thr_specific_realloc_buffer(0, 0));
    EXPECT_EQ(nullptr, telk_gscl::gscl_thr_specific_realloc_buffer(3, 10));
    EXPECT_EQ(-1, telk_gscl::gscl_thr_specific_free_buffer(3));
    // Index 2 was never allocated in this thread; freeing it still succeeds.
    EXPECT_EQ(0, telk_gscl::gscl_thr_specific_free_buffer(2));
    void* other = nullptr;
    std::thread([&] { other = telk_gscl::gscl_thr_specific_realloc_buffer(1, 8); }).join();
    // Only compared with null: the thread that asked for the buffer is gone.
    EXPECT_NE(nullptr, other);
    timespec t{};
    EXPECT_EQ(nullptr, GSGetAbsTime(&t, -1));
    EXPECT_EQ(-1, t.tv_sec);
    // Read before the call, so the lower bound holds even if the clock moves to the next second in
    // between.
    const time_t now = time(nullptr);
    EXPECT_EQ(&t, GSGetAbsTime(&t, 5));
    EXPECT_GE(t.tv_sec, now + 5);
    EXPECT_LT(t.tv_nsec, 1000000000L);
}

std::string g_last;
// Keeps only the last line. The string has no lock, so this routine suits output from a single
// thread.
void capture(int, char* s) { g_last = s; }

TEST(DebugTest, LevelFileRoutinesAndLines) {
    EXPECT_EQ(0x30000000, GSDebugLevel());
    // The argument is a mask tested against the level: 0x30000000 contains this bit and the next
    // one, but not 0x08000000. A mask of 0 passes, which later calls use to write without
    // depending on a bit.
    EXPECT_EQ(1, GSDebugging(0x10000000));
    EXPECT_EQ(1, GSDebugging(0x20000000));
    EXPECT_EQ(0, GSDebugging(0x08000000));
    EXPECT_EQ(1, GSDebugging(0));
    // Decimal and 0x forms are both read: 805306368 is 0x30000000. Text that is no number gives 0.
    EXPECT_EQ(805306368L, HexStrToLong("805306368"));
    EXPECT_EQ(0x30000000L, HexStrToLong("0X30000000"));
    EXPECT_EQ(0L, HexStrToLong("level"));
    char buf[32];
    EXPECT_STREQ("0x1f", LongToHexStr(31, buf));

    GSdebugf(0x20000000, "plain %d\n", 7);
    GSdebugf(0x08000000, "not written\n");
    {
        // The new level still contains 0x20000000, so "inside" is written. The cast is needed
        // because the top bit doesn't fit a positive int.
        GSSetDebugLevel(static_cast<int>(0xa0000000u));
        // Lives in its own block because its destructor writes the Leaving line and takes the name
        // away again, which the null check after the block relies on.
        GSTraceFn fn("outerFn");
        EXPECT_STREQ("outerFn", GSTraceDebugName());
        GSdebugf(0x20000000, "inside\n");
    }
    EXPECT_EQ(nullptr, GSTraceDebugName());
    GStracef(0, "traced %s\n", "line");
    gscl_set_debug_file(nullptr);
    const std::string text = slurp(kDebugFile);
    unlink(kDebugFile.c_str());
    const std::string stamp =
        "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} TID=0x[0-9a-f]+ ";
    // Anchored at both ends, so a stray "not written" line would break the match. Lines inside the
    // traced function are indented by two spaces; those before and after are not.
    const std::regex want("^" + stamp + "plain 7\n" + stamp + "  outerFn:Entering\\.\\.\\.\\.\n" +
                          stamp + "  outerFn:inside\n" + stamp + "  outerFn:Leaving\\.\\.\\.\n" +
                          stamp + "TRC_GSCL traced line\n$");
    EXPECT_TRUE(std::regex_match(text, want)) << text;

    // Each setter returns the routine it replaces, so the next line both checks the swap and puts
    // the standard routine back.
    EXPECT_EQ(&_std_tracef, GSSetTraceRtn(capture));
    EXPECT_EQ(&capture, GSSetTraceRtn(_std_tracef));
    EXPECT_EQ(&_std_debugf, GSSetDebugRtn(capture));
    GSdebugf(0, "%s", std::string(5000, 'x').c_str());
    // 5000 characters are cut to 2047, which with the terminator makes 2048.
    EXPECT_EQ(2047u, g_last.size()) << "cut, not overflowed";
    GSSetDebugRtn(nullptr);
    // Emptied first, or the long line captured above would look like new output. A null routine
    // means that nothing is written.
    g_last.clear();
    GSdebugf(0, "nothing\n");
    EXPECT_TRUE(g_last.empty());
    // The routine is set for the whole process, so later tests need the standard one back.
    GSSetDebugRtn(_std_debugf);
}

// A process sets its routines while a dispatching thread writes through
// them: every line reaches one of the routines, each swap gives back the
// routine set before it (ThreadSanitizer watches the routine's pointer).
std::atomic<long> g_linesA{0}, g_linesB{0};
// Has to be atomic: the writer thread counts while the test thread reads. One routine serves both
// debug and trace output, as their signatures agree.
void countA(int, char*) { ++g_linesA; }
void countB(int, char*) { ++g_linesB; }

TEST(DebugTest, RoutinesSwappedWhileAThreadWritesThroughThem) {
    // Kept so that the routines found here can be put back at the end.
    const gscl_debugf_rtn debugBefore = GSSetDebugRtn(countA);
    const gscl_tracef_rtn traceBefore = GSSetTraceRtn(countA);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) {
            GSdebugf(0, "debug line\n");
            GStracef(0, "trace line\n");
        }
    });
    // The writer runs before the swaps begin.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_linesA == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Tells a writer that never got going within 60 seconds from one that did; without it the
    // swaps could pass with nobody writing.
    EXPECT_NE(0, g_linesA) << "the writer wrote nothing";
    gscl_debugf_rtn set = countA;
    for (int i = 0; i < 20000; ++i) {
        // Even rounds install countB and odd ones countA, so each swap really changes the pointer.
        // After 20000 rounds countA is set again.
        const gscl_debugf_rtn next = i % 2 == 0 ? countB : countA;
        EXPECT_EQ(set, GSSetDebugRtn(next));
        EXPECT_EQ(set, GSSetTraceRtn(next));
        set = next;
    }
    // The writer has to end before the old routines return, or its endless lines would go out
    // through them.
    done = true;
    writer.join();
    EXPECT_EQ(set, GSSetDebugRtn(debugBefore));
    EXPECT_EQ(set, GSSetTraceRtn(traceBefore));
}

}  // namespace
