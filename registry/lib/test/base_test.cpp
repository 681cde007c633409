// Strings, paths, result codes, references, caches and the write guards.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "nodeutil/nodeutil.h"
#include "regengine/SRException.h"
#include "regengine/SRPath.h"
#include "regengine/SRResource.h"
#include "regengine/SRResourceCache.h"
#include "regengine/SRString.h"
#include "regengine/sr_codes.h"

static_assert(!std::is_base_of_v<std::exception, SRException>);
static_assert(std::is_base_of_v<SRException, SRResourceCache<SRResource>::ResourceNotFound>);

TEST(SRStringTest, NumbersRoundTripInTheirOwnWidth) {
    EXPECT_STREQ(SRString(4294967295u).c_str(), "-1");
    EXPECT_EQ(SRString("-1").asUint(), 4294967295u);
    EXPECT_EQ(SRString("abc").asInt(), 0);
    EXPECT_STREQ(SRString(1.5f).c_str(), "1.5");
    EXPECT_FLOAT_EQ(SRString("1.5").asFloat(), 1.5f);
    EXPECT_STREQ(SRString(18446744073709551615ull).c_str(), "-1");
    EXPECT_EQ(SRString("-1").asUint64(), 18446744073709551615ull);
    EXPECT_EQ(SRString(-9000000000ll).asInt64(), -9000000000ll);
    EXPECT_DOUBLE_EQ(SRString(3.25).asDouble(), 3.25);
    EXPECT_DOUBLE_EQ(SRString(1.0 / 3).asDouble(), 0.333333);  // six digits
}

TEST(SRStringTest, TextOperations) {
    SRString s("ab");
    EXPECT_EQ(s.length(), 2u);
    EXPECT_EQ(s[1], 'b');
    EXPECT_EQ(s[2], '\0');
    EXPECT_EQ(s[100], '\0');
    EXPECT_TRUE(s + "c" == "abc");
    EXPECT_TRUE("x" + s == "xab");
    s += s;
    EXPECT_TRUE(s == SRString("abab"));
    EXPECT_TRUE("abab" == s);
    EXPECT_TRUE(s != "ab");
    EXPECT_EQ(SRString("ab").hashValue(), (2ull << 32) | ('a' + 'b'));
    EXPECT_EQ(SRString("\xff").hashValue(), (1ull << 32) | 255u);
    EXPECT_TRUE(SRString(static_cast<const char*>(nullptr)) == "");
    char a[] = "one", b[] = "two";
    char* texts[] = {a, b};
    SRString* list = SRString::List(texts, 2);
    EXPECT_TRUE(list[1] == "two");
    delete[] list;
}

TEST(SRStringTest, NamesAreClassifiedInAscii) {
    for (int c = 0; c < 256; ++c) {
        const char ch = char(c);
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        EXPECT_EQ(SRIsAsciiAlpha(ch), alpha) << c;
        EXPECT_EQ(SRIsAsciiAlnum(ch), alpha || digit) << c;
        EXPECT_EQ(SRIsAsciiSpace(ch), c == ' ' || (c >= '\t' && c <= '\r')) << c;
    }
}

TEST(SRPathTest, SplitsIntoDirectoryAndLeaf) {
    const struct {
        const char* text;
        unsigned count;
        const char* directory;
        const char* leaf;
        bool namesDirectory;
        std::vector<std::string> components;
    } cases[] = {
        {"/a/b/c", 3, "/a/b", "c", false, {"a", "b", "c"}},
        {"a/b", 2, "/a", "b", false, {"a", "b"}},
        {"/a/b/", 2, "/a/b", "", true, {"a", "b"}},
        {"c", 1, "/", "c", false, {"c"}},
        {"/c", 1, "/", "c", false, {"c"}},
        {"/", 0, "/", "", true, {}},
        {"", 0, "", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SRPath p(c.text);
        const SRPath copy(p);
        for (const SRPath* q : {static_cast<const SRPath*>(&p), &copy}) {
            EXPECT_EQ(q->componentCount(), c.count);
            EXPECT_STREQ(q->directory().c_str(), c.directory);
            EXPECT_STREQ(q->leafName().c_str(), c.leaf);
            EXPECT_EQ(q->namesDirectory(), c.namesDirectory);
            for (unsigned i = 0; i < q->componentCount(); ++i) {
                EXPECT_EQ(q->component(i), c.components[i]);
            }
        }
    }
    SRPath p("/a/b");
    EXPECT_STREQ(p.beyond(0).c_str(), "/a/b");
    EXPECT_STREQ(p.beyond(1).c_str(), "/b");
    EXPECT_STREQ(p.beyond(2).c_str(), "/");
    EXPECT_STREQ(p.beyond(7).c_str(), "/");
}

TEST(ResultCodes, OneTableOfMeanings) {
    EXPECT_STREQ(SRResultText(605), "table files are damaged");
    EXPECT_STREQ(SRResultText(SR_LOCK_FILE), "the lock file could not be locked");
    EXPECT_STREQ(SRResultText(666), "no space left on the device");
    EXPECT_STREQ(SRResultText(int(0xFFFFF005)), "value conversion failed");
    EXPECT_STREQ(SRResultText(int(0x80000005)), "selection expression failed");
    EXPECT_STREQ(SRResultText(12345), "unknown result code");
}

namespace {

// A resource that records the calls its guards make and fails where told.
class Probe : public SRResource {
  public:
    explicit Probe(const char* name, std::string* log = nullptr) : SRResource(name), log_(log) {}
    ~Probe() override {
        if (log_) *log_ += "~";
    }
    int lockRead() override { return step("r", failRead); }
    int lockWrite(unsigned char) override { return step("w", failWrite); }
    int unlockRead() override { return step("R", 0); }
    int unlockWrite() override { return step("W", 0); }
    int checkpoint() override { return step("c", failCheckpoint); }
    int synchronize() override { return step("s", failSync); }
    int recover() override { return step("v", 0); }

    int failRead = 0, failWrite = 0, failCheckpoint = 0, failSync = 0;
    std::string calls;

  private:
    int step(const char* what, int rc) {
        calls += what;
        return rc;
    }
    std::string* log_;
};

int Thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const SRException& e) {
        return e.code();
    }
    return -999;
}

}  // namespace

TEST(Guards, WriteBracketsCommitOrRollBack) {
    Probe p("t");
    { SRResource::WriteOperation op(&p); }
    EXPECT_EQ(p.calls, "wcsW");
    p.calls.clear();
    {
        SRResource::WriteOperation op(&p);
        op.cancel();
    }
    EXPECT_EQ(p.calls, "wcvW");
    p.calls.clear();
    {
        int rc = 0;
        SRResource::WriteOperationRC op(&p, rc);
        rc = 406;
    }
    EXPECT_EQ(p.calls, "wcvW");
    p.calls.clear();
    // Leaving by an exception rolls back and throws nothing more.
    EXPECT_EQ(Thrown([&] {
                  SRResource::WriteOperation op(&p);
                  p.failSync = 603;
                  throw SRException(666);
              }),
              666);
    EXPECT_EQ(p.calls, "wcvW");
    p.calls.clear();
    EXPECT_EQ(Thrown([&] { SRResource::WriteOperation op(&p); }), 603);
    EXPECT_EQ(p.calls, "wcsW");
    p.failSync = 0;
    p.calls.clear();
    p.failCheckpoint = 605;
    EXPECT_EQ(Thrown([&] { SRResource::WriteOperation op(&p); }), 605);
    EXPECT_EQ(p.calls, "wcW");
    p.calls.clear();
    p.failWrite = 1070;
    EXPECT_EQ(Thrown([&] { SRResource::WriteOperation op(&p); }), 1070);
    EXPECT_EQ(p.calls, "w");
    p.calls.clear();
    p.failRead = 1064;
    EXPECT_EQ(Thrown([&] { SRResource::ReadOperation op(&p); }), 1064);
    p.failRead = 0;
    { SRResource::ReadOperation op(&p); }
    { SRResource::WriteLock lock(&p); }
    EXPECT_EQ(p.calls, "rrRwW");
}

namespace {

// Commits with a pause (a cancellation point) inside the bracket.  The
// bracket has a frame of its own: the sanitizer would misread the stack
// that a cancelled frame with scoped objects leaves behind.
__attribute__((noinline)) void WriteWithPause(Probe* probe) {
    SRResource::WriteOperation op(probe);
    for (int i = 0; i < 100; ++i) ::usleep(1000);
    probe->calls += "-";
}

void* CancelledWriter(void* probe) {
    WriteWithPause(static_cast<Probe*>(probe));
    pthread_testcancel();
    static_cast<Probe*>(probe)->calls += "!";
    return nullptr;
}

}  // namespace

// A cancellation that arrives inside a write bracket waits for its end: the
// write is made whole, then the thread ends at its next cancellation point.
TEST(Guards, CancellationWaitsForTheBracketToEnd) {
    Probe p("t");
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, CancelledWriter, &p), 0);
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    // Cancelled in lockWrite's place (before it), or after the whole bracket.
    EXPECT_TRUE(p.calls == "" || p.calls == "wc-sW") << p.calls;
}

TEST(Caches, SharedObjectsLiveUntilTheirLastReference) {
    std::string log;
    SRReference<Probe> kept;
    {
        SRResourceCache<Probe> cache;
        SRReference<Probe> a = cache.add(new Probe("alpha", &log));
        EXPECT_EQ(a.useCount(), 2);
        cache.add(new Probe("ahpla", &log));  // same bytes, same bucket
        EXPECT_EQ(Thrown([&] { cache.add(new Probe("alpha", &log)); }), SR_INTERNAL);
        EXPECT_EQ(log, "~");
        EXPECT_STREQ(cache.lookup("ahpla")->name().c_str(), "ahpla");
        kept = cache.lookup("alpha");
        EXPECT_EQ(kept.useCount(), 3);
        a->markDeleted();
        EXPECT_EQ(Thrown([&] { cache.lookup("alpha"); }), 0);
        EXPECT_THROW(cache.lookup("beta"), SRResourceCacheBase::ResourceNotFound);
        // A deleted entry still holds its name.
        EXPECT_EQ(Thrown([&] { cache.add(new Probe("alpha", &log)); }), SR_INTERNAL);
        cache.remove("ahpla");
        EXPECT_EQ(log, "~~~");
    }
    EXPECT_EQ(kept.useCount(), 1);
    EXPECT_STREQ(kept->name().c_str(), "alpha");
    kept = SRReference<Probe>();
    EXPECT_EQ(log, "~~~~");
}

// Threads that copy and drop handles of one object at once (as table reads
// do) leave the count exact: the object goes with the last handle, once.
TEST(Caches, HandlesSharedByThreadsDeleteTheObjectOnceWithTheLast) {
    struct Counted {
        std::atomic<int>* deleted;
        ~Counted() { deleted->fetch_add(1); }
    };
    std::atomic<int> deleted{0};
    SRReference<Counted> first(new Counted{&deleted});
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&first] {
                SRReference<Counted> mine = first;
                for (int i = 0; i < 20000; ++i) {
                    SRReference<Counted> copy = mine;
                    SRReference<Counted> other(copy);
                    other = SRReference<Counted>();
                }
            });
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(deleted.load(), 0);
    EXPECT_EQ(first.useCount(), 1);
    SRReference<Counted> last = first;
    first = SRReference<Counted>();
    EXPECT_EQ(deleted.load(), 0);
    last = SRReference<Counted>();
    EXPECT_EQ(deleted.load(), 1);
}

// What the registry relies on of the common utilities is all there.
TEST(CommonUtilities, EveryServiceTheRegistryCallsExists) {
    const void* services[] = {
        reinterpret_cast<const void*>(&cu_set_error_1),
        reinterpret_cast<const void*>(&cu_set_no_error_1),
        reinterpret_cast<const void*>(&cu_get_error_1),
        reinterpret_cast<const void*>(&cu_pset_error_1),
        reinterpret_cast<const void*>(&cu_pkg_error_1),
        reinterpret_cast<const void*>(&cu_vpkg_error_1),
        reinterpret_cast<const void*>(&cu_apkg_error_1),
        reinterpret_cast<const void*>(&cu_dup_error_1),
        reinterpret_cast<const void*>(&cu_rel_error_1),
        reinterpret_cast<const void*>(&cu_comp_expr_1),
        reinterpret_cast<const void*>(&cu_exec_expr_1),
        reinterpret_cast<const void*>(&cu_free_expr_1),
        reinterpret_cast<const void*>(&cu_get_locale_info_1),
        reinterpret_cast<const void*>(&cu_rel_locale_info_1),
        reinterpret_cast<const void*>(&cu_utf8_is_not_modified_1),
        reinterpret_cast<const void*>(&cu_iconv_open_1),
        reinterpret_cast<const void*>(&cu_iconv_dup_1),
        reinterpret_cast<const void*>(&cu_iconv_str_1),
        reinterpret_cast<const void*>(&cu_iconv_close_1),
        reinterpret_cast<const void*>(&cu_prepare_locale_1),
        reinterpret_cast<const void*>(&cu_assume_utf8_1),
        reinterpret_cast<const void*>(&cu_do_not_modify_utf8_1),
        reinterpret_cast<const void*>(&cu_gen_rsrc_ids_init_1),
        reinterpret_cast<const void*>(&cu_gen_rsrc_ids_1),
        reinterpret_cast<const void*>(&cu_gen_rsrc_ids_for_specified_node_1),
        reinterpret_cast<const void*>(&cu_gen_resource_handle_ext_1),
        reinterpret_cast<const void*>(&cu_mk_resource_handle_1),
        reinterpret_cast<const void*>(&cu_rsrcs_are_same_1),
        reinterpret_cast<const void*>(&cu_rsrc_hndl_cmp_1),
        reinterpret_cast<const void*>(&cu_rsrc_is_fixed_1),
        reinterpret_cast<const void*>(&cu_get_resource_node_id_1),
        reinterpret_cast<const void*>(&cu_get_resource_class_id_1),
        reinterpret_cast<const void*>(&cu_get_cluster_info_1),
        reinterpret_cast<const void*>(&cu_get_node_id_1),
        reinterpret_cast<const void*>(&cu_get_procs_1),
        reinterpret_cast<const void*>(&cu_dtc_table_1),
        reinterpret_cast<const void*>(&cu_dtc_base_types_1),
        reinterpret_cast<const void*>(&cu_ptr_empty_char_1),
        reinterpret_cast<const void*>(&cu_ptr_empty_binary_1),
        reinterpret_cast<const void*>(&cu_ptr_empty_sd_1),
        reinterpret_cast<const void*>(&cu_ptr_empty_array_1),
        reinterpret_cast<const void*>(&cu_ptr_invld_rsrc_hndl_1),
    };
    for (const void* s : services) EXPECT_NE(s, nullptr);
    // The type flags the engine reads: pointer-valued types and arrays.
    EXPECT_TRUE(cu_dtc_table_1[QV_CHAR_PTR] & 0x04);
    EXPECT_FALSE(cu_dtc_table_1[QV_INT32] & 0x04);
    EXPECT_TRUE(cu_dtc_table_1[QV_SD_PTR_ARRAY] & 0x10);
    EXPECT_FALSE(cu_dtc_table_1[QV_SD_PTR] & 0x10);
}
