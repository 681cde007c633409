// Pieces that need no controller and no fixed path: the object database
// stand-in in a private directory, and the framed TCP transport.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "subsysctl/srcobj.h"

namespace fs = std::filesystem;

namespace {

// The 60 s a send may wait for a peer become 1.2 s.
[[maybe_unused]] const bool kScaled = [] {
    setenv("QV_TIME_SCALE", "0.02", 1);
    return true;
}();

class SrcQuib : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quibtest.XXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(quib_initialize(), 0);
        char* prev = quib_set_path(dir_.c_str());
        ASSERT_NE(prev, (char*)-1);
        std::free(prev);
    }
    void TearDown() override {
        quib_terminate();
        fs::remove_all(dir_);
    }
    void add(const char* type, const char* subsys, int16_t code) {
        SRCsubsvr r{};
        std::strcpy(r.sub_type, type);
        std::strcpy(r.subsysname, subsys);
        r.sub_code = code;
        ASSERT_GT(quib_add_obj(SRCsubsvr_CLASS, &r), 0);
    }
    int count(const char* criteria) {
        SRCsubsvr r;
        void* p = quib_get_first(SRCsubsvr_CLASS, criteria, &r);
        if (p == QUIB_ERR_PTR) return -1;
        int n = 0;
        while (p != nullptr && p != QUIB_ERR_PTR) {
            ++n;
            p = quib_get_next(SRCsubsvr_CLASS, &r);
        }
        return p == QUIB_ERR_PTR ? -1 : n;
    }
    std::string dir_;
};

TEST_F(SrcQuib, CriteriaSelectObjects) {
    add("a", "s1", 5);
    add("b", "s1", 6);
    add("c", "s2", 5);
    struct {
        const char* criteria;
        int want;
    } cases[] = {
        {"", 3},
        {"subsysname = 's1'", 2},
        {"subsysname = s1", 2},
        {"subsysname = 's1' and sub_code = 6", 1},
        {"subsysname = 's1' and sub_code = '5'", 1},
        {"subsysname != 's1'", 1},
        {"sub_type = 'none'", 0},
        // Malformed criteria are errors, never a wider match.
        {"subsysname = 's1' or 1", -1},
        {"subsysname = 'x' or subsysname != 'y'", -1},
        {"subsysname = 'unterminated", -1},
        {"nosuchfield = 1", -1},
        {"sub_code = abc", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.criteria), c.want) << c.criteria;
}

TEST_F(SrcQuib, ChangeAndRemoveById) {
    add("a", "s1", 5);
    add("b", "s1", 6);
    SRCsubsvr r;
    ASSERT_NE(quib_get_first(SRCsubsvr_CLASS, "sub_type = 'b'", &r), nullptr);
    r.sub_code = 9;
    EXPECT_EQ(quib_change_obj(SRCsubsvr_CLASS, &r), 0);
    EXPECT_EQ(count("sub_code = 9"), 1);
    EXPECT_EQ(count("sub_type = 'a' and sub_code = 5"), 1);
    r._id = 999;
    EXPECT_LT(quib_change_obj(SRCsubsvr_CLASS, &r), 0);
    EXPECT_EQ(quib_rm_obj(SRCsubsvr_CLASS, "subsysname = 's1'"), 2);
    EXPECT_EQ(count(""), 0);
}

TEST_F(SrcQuib, DamagedClassFileIsAnErrorNotACrash) {
    add("a", "s1", 5);
    std::ofstream(dir_ + "/SRCsubsvr", std::ios::app) << "junk";
    SRCsubsvr r;
    EXPECT_EQ(quib_get_first(SRCsubsvr_CLASS, "", &r), QUIB_ERR_PTR);
    EXPECT_EQ(quiberrno, QUIB_E_CORRUPT);
    EXPECT_EQ(quib_add_obj(SRCsubsvr_CLASS, &r), -1);
    char* text = nullptr;
    EXPECT_EQ(quib_err_msg(quiberrno, &text), 0);
    EXPECT_NE(text, nullptr);
}

TEST_F(SrcQuib, BadDescriptorIsRefused) {
    QuibClass bad = SRCsubsvr_CLASS[0];
    bad.end_magic = 0;
    EXPECT_EQ(quib_open_class(&bad), -1);
    EXPECT_EQ(quiberrno, QUIB_E_BADCLASS);
}

TEST(SrcNameCheck, CharactersThatWouldChangeCriteria) {
    EXPECT_TRUE(src_name_ok("ctrmc"));
    EXPECT_TRUE(src_name_ok("IBM.ServiceRM"));
    for (const char* bad : {"a'b", "a\"b", "a\\b", "a b", "a\tb", "a\nb"})
        EXPECT_FALSE(src_name_ok(bad)) << bad;
}

TEST(SrcOptionParsing, ValuesAndBounds) {
    int16_t prio = 0;
    char name[30] = "";
    argview table[] = {
        {2, &prio, 3, 'E', 0, 1, 0, 39, -9117, nullptr},
        {30, name, 0, 's', 0, 1, 0, 29, -9102, nullptr},
        {0, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr},
    };
    auto parse = [&](std::vector<std::string> args) {
        for (argview* a = table; a->size; ++a) a->newval = 0;
        std::vector<char*> av;
        for (auto& s : args) av.push_back(s.data());
        av.push_back(nullptr);
        testing::internal::CaptureStdout();
        int n = parseopt((int)args.size(), av.data(), table, "E:s:");
        std::string out = testing::internal::GetCapturedStdout();
        return std::make_pair(n, out);
    };
    EXPECT_EQ(parse({"cmd", "-E", "39", "-s", std::string(29, 'x')}).first, 2);
    EXPECT_EQ(prio, 39);
    auto r = parse({"cmd", "-E", "40"});
    EXPECT_EQ(r.first, 0);
    EXPECT_NE(r.second.find("0513-117"), std::string::npos);
    EXPECT_EQ(parse({"cmd", "-E", "4x"}), std::make_pair(0, std::string()));
    EXPECT_EQ(parse({"cmd", "-s", "a", "-s", "b"}).first, 0);  // given twice
    EXPECT_EQ(parse({"cmd", "-s", "a", "extra"}).first, 0);
    r = parse({"cmd", "-s", std::string(30, 'x')});
    EXPECT_EQ(r.first, 0);
    EXPECT_NE(r.second.find("0513-102"), std::string::npos);
}

// ---- framed TCP transport ----

TEST(SrcTcpFrame, RoundTripAndMethodMismatch) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const char pkt[] = "a controller packet";
    EXPECT_EQ(srcsendtcppkt(sv[0], pkt, sizeof pkt), (int)sizeof pkt);
    char buf[64] = {};
    EXPECT_EQ(srcrecvtcppkt(sv[1], buf, sizeof buf, 5), (int)sizeof pkt);
    EXPECT_STREQ(buf, pkt);
    // Too big for the caller's buffer.
    EXPECT_EQ(srcsendtcppkt(sv[0], pkt, sizeof pkt), (int)sizeof pkt);
    EXPECT_EQ(srcrecvtcppkt(sv[1], buf, 4, 5), -9053);
    close(sv[0]);
    close(sv[1]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    srctcphdr h{12, 4, 7};  // a peer with a security method we do not have
    ASSERT_EQ(write(sv[0], &h, sizeof h), (ssize_t)sizeof h);
    ASSERT_EQ(write(sv[0], "abcd", 4), 4);
    EXPECT_EQ(srcrecvtcppkt(sv[1], buf, sizeof buf, 5), -9137);
    // Nothing arrives: time-out.
    EXPECT_EQ(srcrecvtcppkt(sv[0], buf, sizeof buf, 1), -9056);
    close(sv[0]);
    close(sv[1]);
}

TEST(SrcTcpFrame, SecurityLibraryMethodGoesIntoTheHeader) {
    // Loaded here by its path first: under the address sanitizer a library's
    // own run path is not searched by dlopen; the library's load by name then
    // finds this copy.
    ASSERT_NE(dlopen(SRC_TEST_LIB_DIR "/libsubsysauth.so", RTLD_LAZY | RTLD_GLOBAL), nullptr);
    ASSERT_EQ(srcsecload(0), 0);
    EXPECT_EQ(srcsec_meth, 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(srcsendtcppkt(sv[0], "xy", 2), 2);
    srctcphdr h{};
    ASSERT_EQ(read(sv[1], &h, sizeof h), (ssize_t)sizeof h);
    EXPECT_EQ(h.hdrlen, 12u);
    EXPECT_EQ(h.pktlen, 2u);
    EXPECT_EQ(h.cryptmeth, 1u);
    srcsecload_clear();
    EXPECT_EQ(srcsec_meth, 0);
    close(sv[0]);
    close(sv[1]);
}

// A peer that stops reading holds a send no longer than a requester waits
// for its reply (60 s, scaled here); the send then fails as unanswered,
// -9056, whether a datagram meets a full receive queue or a stream write a
// full buffer.  A send that asked not to wait fails at once as before.
TEST(SrcSend, APeerThatStopsReadingTimesTheSendOut) {
    using Clock = std::chrono::steady_clock;
    char tmpl[] = "/tmp/srcsend.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s/r", dir.c_str());
    const int deaf = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(deaf, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    std::vector<char> data(60000, 'd');
    auto until_failure = [&](auto send) {
        int rc = 0;
        Clock::duration took{};
        for (int i = 0; i < 100000 && rc >= 0; ++i) {
            const auto start = Clock::now();
            rc = send();
            took = Clock::now() - start;
        }
        EXPECT_EQ(rc, -9056);
        EXPECT_GE(took, std::chrono::milliseconds(1100));
        EXPECT_LT(took, std::chrono::seconds(30));
    };
    until_failure(
        [&] { return srcsendpkt(s, data.data(), 1000, 0, &to, src_what_sockaddr_size(&to)); });
    EXPECT_EQ(srcsendpkt(s, data.data(), 1000, MSG_DONTWAIT, &to, src_what_sockaddr_size(&to)),
              -9053);
    close(s);
    close(deaf);
    unlink(to.sun_path);
    rmdir(dir.c_str());

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    until_failure([&] { return srcsendtcppkt(sv[0], data.data(), int(data.size())); });
    close(sv[0]);
    close(sv[1]);
}

TEST(SrcAddresses, UnknownHostAndLocalAddress) {
    sockaddr_un a{};
    EXPECT_EQ(srcsockaddr(&a, "no-such-host.invalid"), -9054);
    EXPECT_EQ(srcsockaddr(&a, ""), 1);
    EXPECT_EQ(a.sun_family, AF_UNIX);
    EXPECT_STREQ(a.sun_path, "/dev/SRC");
    EXPECT_EQ(src_what_sockaddr_size(&a), 11);
    char path[110];
    src_get_sun_path(path, 1);
    EXPECT_EQ(std::string(path).rfind("/dev/.SRC-unix/SRC", 0), 0u);
    EXPECT_EQ(std::strlen(path), std::strlen(SRC_REPLY_TEMPLATE));
    EXPECT_NE(std::string(path), SRC_TUNNEL_SOCK);
}

// Requesters on several threads at once each get reply paths of their own.
TEST(SrcAddresses, ConcurrentRequestersDrawDistinctReplyPaths) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            char path[110];
            for (int i = 0; i < kEach; ++i) {
                src_get_sun_path(path, 1);
                drawn[size_t(t)].push_back(path);
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& d : drawn)
        for (const auto& p : d) {
            EXPECT_EQ(p.rfind("/dev/.SRC-unix/SRC", 0), 0u) << p;
            all.insert(p);
        }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

}  // namespace
