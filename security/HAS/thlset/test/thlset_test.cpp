// Trusted host lists in memory and the cache of the list file, against the
// list at its fixed path inside the sandbox.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "has_internal.h"
#include "has_test_util.h"
#include "thlset/sec_thlset.h"

using namespace hastest;

namespace {

const std::string kThl = SEC_THL_FILE;

// A host token of type rsa512 whose key value is the given hex text.
sec_buffer_desc* token(const char* hex) {
    sec_buffer_t t = nullptr;
    EXPECT_EQ(sec_set_host_token(hex, SEC_HOSTID_RSA512, &t), 0);
    return t;
}
Bytes bytesOf(const sec_buffer_desc& t) {
    auto* p = static_cast<const uint8_t*>(t.value);
    return Bytes(p, p + t.length);
}

// A list built from (name, key hex) pairs, released at scope end.
struct List {
    sec_thlist_t l = nullptr;
    List() = default;
    List(std::initializer_list<std::pair<const char*, const char*>> entries) {
        for (auto& [name, hex] : entries) {
            sec_buffer_t t = token(hex);
            EXPECT_EQ(sec_add_host_token_to_list(name, t, &l), 0);
            sec_release_host_token(&t);
        }
    }
    ~List() { sec_release_thl_list(l); }
    List(const List&) = delete;
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (sec_thlist_t n = l; n; n = n->stl_next) v.push_back(n->stl_hostname);
        return v;
    }
};

class ThlSet : public ::testing::Test {
  protected:
    void SetUp() override {
        ::mkdir("/var/qv", 0755);
        ::mkdir("/var/qv/cfg", 0755);
        ::unsetenv("QVSEC_TESTING_THL_FILE");
        writeFile(kThl, {}, 0444);
        cu_set_no_error_1();
    }
    // Writes the pairs into the list file.
    static void record(std::initializer_list<std::pair<const char*, const char*>> entries) {
        List l(entries);
        ASSERT_EQ(sec_rec_thl_list(l.l), 0);
    }
};

// ------------------------------------------------------- set operations

TEST_F(ThlSet, MergeTable) {
    struct Case {
        const char* what;
        std::initializer_list<std::pair<const char*, const char*>> a, b;
        int command;
        int rc;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"union of localhost and nothing", {{"LocalHost", "01"}}, {}, 0, 0, {}},
        {"union sorted, shared host once",
         {{"c", "03"}, {"a", "01"}},
         {{"b", "02"}, {"a", "01"}},
         0,
         0,
         {"a", "b", "c"}},
        {"union with a different token", {{"a", "01"}}, {{"a", "02"}}, 0, 16, {}},
        {"intersection",
         {{"a", "01"}, {"b", "02"}, {"localhost", "09"}},
         {{"b", "02"}, {"localhost", "09"}},
         1,
         0,
         {"b"}},
        {"intersection with nothing", {{"a", "01"}}, {}, 1, 0, {}},
        {"intersection with a different token", {{"a", "01"}}, {{"a", "02"}}, 1, 16, {}},
        {"difference of a list with itself",
         {{"a", "01"}, {"b", "02"}},
         {{"a", "01"}, {"b", "02"}},
         2,
         0,
         {}},
        {"difference of localhost and nothing", {{"localhost", "01"}}, {}, 2, 0, {}},
        {"difference both ways, sorted",
         {{"d", "04"}, {"a", "01"}},
         {{"c", "03"}, {"a", "01"}},
         2,
         0,
         {"c", "d"}},
        {"difference with a different token", {{"a", "01"}}, {{"a", "02"}}, 2, 16, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List a(c.a), b(c.b), out;
        out.l = reinterpret_cast<sec_thlist_t>(1);  // must be cleared on failure
        EXPECT_EQ(sec_merge_thl_lists(a.l, b.l, c.command, &out.l), c.rc);
        if (c.rc == 16) {
            EXPECT_EQ(out.l, nullptr);
            const Err e = lastError();
            EXPECT_EQ(e.msgId(), "2650-993");
            EXPECT_NE(e.text.find("\tHost name: a\n"), std::string::npos) << e.text;
        } else {
            EXPECT_EQ(out.names(), c.names);
        }
    }
    List a({{"a", "01"}}), out;
    EXPECT_EQ(sec_merge_thl_lists(a.l, a.l, 3, &out.l), 4);
    EXPECT_EQ(lastError().msgId(), "2650-951");
    EXPECT_EQ(out.l, nullptr);
}

TEST_F(ThlSet, AddPutsFirstAndDeleteRelinks) {
    List l({{"a", "01"}, {"b", "02"}, {"c", "03"}});
    ASSERT_EQ(l.names(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(sec_del_host_token_from_list("zz", &l.l), 16);
    EXPECT_EQ(l.names(), (std::vector<std::string>{"c", "b", "a"}));
    ASSERT_EQ(sec_del_host_token_from_list("c", &l.l), 0);
    EXPECT_EQ(l.names(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(l.l->stl_prev, nullptr);
    ASSERT_EQ(sec_del_host_token_from_list("a", &l.l), 0);
    ASSERT_EQ(sec_del_host_token_from_list("b", &l.l), 0);
    EXPECT_EQ(l.l, nullptr);
}

TEST_F(ThlSet, ReleasedNamesAndTokensAreCleared) {
    static std::atomic<int> freed{0}, dirty{0};
    sec__thlset_free_hook = [](const void* p, size_t n) {
        freed++;
        for (size_t i = 0; i < n; ++i)
            if (static_cast<const uint8_t*>(p)[i]) {
                dirty++;
                break;
            }
    };
    {
        List l({{"node1", "a1b2c3d4"}, {"node2", "e5f60718"}});
        sec_thlist_t u = nullptr;
        ASSERT_EQ(sec_merge_thl_lists(l.l, nullptr, 0, &u), 0);
        sec_release_thl_list(u);
        ASSERT_EQ(sec_del_host_token_from_list("node1", &l.l), 0);
    }
    sec__thlset_free_hook = nullptr;
    EXPECT_GE(freed.load(), 12);  // name, token bytes and node of each of the four nodes
    EXPECT_EQ(dirty.load(), 0);
}

// ------------------------------------------------------ the list file

TEST_F(ThlSet, FileRoundTripIsSortedAndSkipsInactiveRecords) {
    record({{"zeta", "05"}, {"alpha", "01"}, {"mid", "03"}});
    ASSERT_EQ(sec_delete_host_token("mid"), 0);  // deactivated, still in the file
    sec_thlist_t l = nullptr;
    ASSERT_EQ(sec_get_thl_list(&l), 0);
    List held;
    held.l = l;
    EXPECT_EQ(held.names(), (std::vector<std::string>{"alpha", "zeta"}));
    sec_buffer_t expect = token("05");
    EXPECT_EQ(bytesOf(l->stl_next->stl_id), bytesOf(*expect));
    sec_release_host_token(&expect);

    ::unlink(kThl.c_str());
    sec_thlist_t none = nullptr;
    EXPECT_EQ(sec_get_thl_list(&none), 21);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ThlSet, ModificationTest) {
    time_t stamp = 0;
    int modified = -1;
    ASSERT_EQ(sec_is_thl_modified(&stamp, &modified), 0);
    EXPECT_EQ(modified, 1);
    EXPECT_NE(stamp, 0);
    ASSERT_EQ(sec_is_thl_modified(&stamp, &modified), 0);
    EXPECT_EQ(modified, 0);
    time_t future = time(nullptr) + 3600;
    EXPECT_EQ(sec_is_thl_modified(&future, &modified), 4);
    ::unlink(kThl.c_str());
    EXPECT_EQ(sec_is_thl_modified(&stamp, &modified), 21);
}

// The stamp a call gave back is never "in the future" for the next call,
// also just after the second turns: a file's time can come from the fine
// clock, a tick ahead of the coarse one that time() reads.
TEST_F(ThlSet, AStampGivenBackIsAcceptedAcrossASecondsTurn) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    int refused = 0, rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        writeFile(kThl, {}, 0444);
        time_t stamp = 0;
        int modified = -1;
        ASSERT_EQ(sec_is_thl_modified(&stamp, &modified), 0);
        refused += sec_is_thl_modified(&stamp, &modified) != 0;
        ++rounds;
    }
    EXPECT_EQ(0, refused) << "of " << rounds;
}

// ------------------------------------------------------------------ cache

struct Cache {
    sec_thlcache_desc c;
    Cache() { EXPECT_EQ(sec_init_thl_cache(&c), 0); }
    ~Cache() { sec_destroy_thl_cache(&c); }
    // The key value found for `name`, or empty with the status in *rc.
    Bytes look(const char* name, int* rc = nullptr) {
        sec_buffer_t t = nullptr;
        const int r = sec_get_host_token_from_cache(name, &c, &t);
        if (rc) *rc = r;
        Bytes b = t ? bytesOf(*t) : Bytes{};
        sec_release_host_token(&t);
        return b;
    }
};
Bytes key(const char* hex) {
    sec_buffer_t t = token(hex);
    Bytes b = bytesOf(*t);
    sec_release_host_token(&t);
    return b;
}

TEST_F(ThlSet, CacheLooksUpIgnoringCaseAndFollowsTheFile) {
    record({{"node1", "0101"}, {"node2", "0202"}});
    Cache cache;
    int rc = -1;
    EXPECT_EQ(cache.look("NODE1", &rc), key("0101"));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(cache.look("node3", &rc).empty());
    EXPECT_EQ(rc, 16);
    EXPECT_EQ(lastError().msgId(), "2650-949");
    // Rewritten right after the load: a load within the tick of the file's
    // change can never pass for the loaded state.
    record({{"node1", "0303"}});
    EXPECT_EQ(cache.look("node1"), key("0303"));

    // Bad arguments are the caller's.
    sec_buffer_t t = nullptr;
    EXPECT_EQ(sec_get_host_token_from_cache("", &cache.c, &t), 4);
    EXPECT_EQ(sec_get_host_token_from_cache("node1", nullptr, &t), 4);
}

// The node the cache holds for `name`: a reload builds new nodes before it
// frees the old ones, so the address changes with every reload.
const void* cachedNode(sec_thlcache_desc& c, const char* name) {
    sec_thlist_desc probe{};
    probe.stl_hostname = const_cast<char*>(name);
    void* found = &probe;
    return rst_find(&c.stc_cache, &found) == 1 ? found : nullptr;
}

// Sets the list file's modification time; its change time becomes now.
void stampList(time_t seconds, long nanos) {
    const timespec t[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, kThl.c_str(), t, 0), 0);
}

// Waits until the list file's last change is a good way behind the clock,
// so that a load from now on is one the cache may trust.
void waitPastLastChange() {
    struct stat st {};
    ASSERT_EQ(::stat(kThl.c_str(), &st), 0);
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::system_clock::now() < changed + std::chrono::milliseconds(200)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(ThlSet, CacheTrustsAnUnchangedFileOnlyWellAfterItsChange) {
    record({{"node1", "0101"}});
    waitPastLastChange();
    Cache cache;
    EXPECT_EQ(cache.look("node1"), key("0101"));
    const void* loaded = cachedNode(cache.c, "node1");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(cache.look("node1"), key("0101"));
    EXPECT_EQ(cachedNode(cache.c, "node1"), loaded);  // not read again
    // A load within the tick of the file's last change is read again.
    cache.c.stc_read_ns = cache.c.stc_stamp.sts_ctime_ns;
    EXPECT_EQ(cache.look("node1"), key("0101"));
    EXPECT_NE(cachedNode(cache.c, "node1"), loaded);
}

// Two writes stamped within one second, the cache loaded between them and
// (by the clock) in a later second than the first: the second write is
// seen, even one that restores the first one's time stamp and size.
TEST_F(ThlSet, CacheSeesAWriteStampedInTheSecondOfTheLoadedOne) {
    const time_t second = time(nullptr) - 100;
    const struct {
        const char* what;
        long second_write_ns;
    } cases[] = {{"later in the same second", 600000000}, {"the very same stamp", 100000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record({{"node1", "0101"}});
        stampList(second, 100000000);
        waitPastLastChange();
        Cache cache;
        ASSERT_EQ(cache.look("node1"), key("0101"));
        record({{"node1", "0202"}});
        stampList(second, c.second_write_ns);
        EXPECT_EQ(cache.look("node1"), key("0202"));
    }
}

TEST_F(ThlSet, FailedReloadKeepsTheOldTree) {
    record({{"node1", "0101"}, {"node2", "0202"}});
    Cache cache;
    ASSERT_EQ(cache.look("node1"), key("0101"));
    const sec_thl_stamp loaded = cache.c.stc_stamp;
    // A record that claims more bytes than the file holds.
    Bytes broken = readFile(kThl);
    broken.insert(broken.end(), {0x00, 0x00, 0x10, 0x00, 0x00});
    writeFile(kThl, broken, 0444);
    int rc = 0;
    EXPECT_TRUE(cache.look("node1", &rc).empty());
    EXPECT_EQ(rc, 21);
    EXPECT_EQ(cache.c.stc_cache.rst_node_cnt, 2u);
    EXPECT_EQ(std::memcmp(&cache.c.stc_stamp, &loaded, sizeof loaded), 0);  // not advanced
    sec_thlist_desc probe{};
    probe.stl_hostname = const_cast<char*>("node2");
    void* found = &probe;
    EXPECT_EQ(rst_find(&cache.c.stc_cache, &found), 1);
}

// Readers look up while a writer rewrites the list: every answer is the old
// or the new key, never a failure or a half-loaded tree, and nobody waits
// for ever.
TEST_F(ThlSet, ConcurrentLookupsDuringRewrites) {
    record({{"node1", "0101"}, {"node2", "0202"}});
    Cache cache;
    const Bytes k1 = key("0101"), k2 = key("0303"), other = key("0202");
    const time_t past = time(nullptr) - 50;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i)
        readers.emplace_back([&, i] {
            while (!done) {
                int rc = -1;
                const Bytes b = cache.look(i % 2 ? "node1" : "NODE1", &rc);
                if (rc != 0 || (b != k1 && b != k2)) bad++;
                if (cache.look("node2", &rc) != other || rc != 0) bad++;
                lookups++;
            }
        });
    for (int round = 0; round < 200; ++round) {
        record({{"node1", round % 2 ? "0101" : "0303"}});
        if (round % 3 == 0) {
            // A stamp that goes back as well as forward.
            const timespec t[2] = {{past, 0}, {past, 0}};
            ::utimensat(AT_FDCWD, kThl.c_str(), t, 0);
        }
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}

}  // namespace
