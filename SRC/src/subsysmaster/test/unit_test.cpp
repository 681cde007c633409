// Word splitting of command lines, the "$6$" password hash and the trust in
// a datagram requester by its name.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "master.h"
#include "sha512crypt.h"

namespace {

std::vector<std::string> split(const std::string& t) {
    auto l = master::split_words(t.c_str(), t.size());
    return {l.begin(), l.end()};
}

TEST(SplitWords, Table) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"", {}},
        {"  a  b ", {"a", "b"}},
        {"a\tb c", {"a\tb", "c"}},  // a tab does not end a word
        {"'x y' z", {"x y", "z"}},  // leading quote: quotes removed
        {"\"p \\\" q\" r", {"p \\\" q", "r"}},
        {"a\\ b c", {"a\\ b", "c"}},       // backslash keeps both characters
        {"k='v w'x y", {"k='v w'", "y"}},  // inner quote kept, next character eaten
        {"'open", {"open"}},
    };
    for (auto& c : cases) EXPECT_EQ(split(c.in), c.out) << c.in;
}

// The hashes were made with an independent implementation (openssl passwd -6).
TEST(Sha512Crypt, MatchesOracle) {
    EXPECT_EQ(master::sha512_crypt("qvpass1", "$6$qvtestsalt$"),
              "$6$qvtestsalt$juRWOtdZ/"
              "KvcL1.2rH2pn14rbIKQ4TgtmTKqzDoMpyIMHLGUNZ4uzNXVZ1IoYnPbhJeDwdilYH7Y7RJepmeAd/");
    EXPECT_EQ(master::sha512_crypt("qvpass2", "$6$rounds=6000$qvsalt2$x"),
              "$6$rounds=6000$qvsalt2$zk5j8Lt8MulB/"
              "KUyN7pJz4G1tupX0D5R2bpcjDxnMtNpe7PTWg0NUM.EYq05nFt1OrTO2ZafI9nYdy2w7nnsc1");
    EXPECT_EQ(master::sha512_crypt("x", "$1$abc$"), "");
}

TEST(Sha512Crypt, LongKeyAgainstOpenssl) {
    std::string key(150, 'k');
    FILE* p = popen(("openssl passwd -6 -salt abcdefgh " + key + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) GTEST_SKIP();
    char buf[256] = {};
    if (fgets(buf, sizeof buf, p) == nullptr) {
        pclose(p);
        GTEST_SKIP() << "openssl not available";
    }
    pclose(p);
    std::string want = buf;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(master::sha512_crypt(key, "$6$abcdefgh$"), want);
}

// A datagram peer is trusted by a name only when that name's own addresses
// lead back to it: whoever answers for an address's reverse zone can give
// it the name of a trusted host.
TEST(PeerTrust, NameMustLeadBackToThePeer) {
    auto addr = [](const char* text) {
        struct in_addr a {};
        inet_pton(AF_INET, text, &a);
        return a;
    };
    struct Case {
        const char* what;
        const char* peer;
        const char* reverse;               // the name the peer's address is given
        std::vector<const char*> forward;  // that name's addresses
        bool rhosts;                       // whether the rules trust the name
        int16_t want;
        bool asked;  // whether the rules were consulted
    } cases[] = {
        {"confirmed and trusted", "10.1.0.7", "trusted", {"10.1.0.9", "10.1.0.7"}, true, 0, true},
        {"confirmed, not trusted", "10.1.0.7", "other", {"10.1.0.7"}, false, SRC_NOTTRUSTED, true},
        {"reverse zone names a trusted host",
         "10.9.9.9",
         "trusted",
         {"10.1.0.7"},
         true,
         SRC_NOHOSTNAME,
         false},
        {"name with no addresses", "10.9.9.9", "trusted", {}, true, SRC_NOHOSTNAME, false},
        {"address without a name", "10.9.9.9", "", {"10.9.9.9"}, true, SRC_NOHOSTNAME, false},
    };
    master::PeerLookups saved = master::peer_lookups();
    for (auto& c : cases) {
        bool asked = false;
        master::peer_lookups() = {
            [&](const struct in_addr& a) {
                return a.s_addr == addr(c.peer).s_addr ? std::string(c.reverse) : std::string();
            },
            [&](const std::string& name) {
                std::vector<struct in_addr> v;
                if (name == c.reverse)
                    for (const char* f : c.forward) v.push_back(addr(f));
                return v;
            },
            [&](const std::string& host) {
                asked = true;
                return c.rhosts && host == c.reverse;
            },
        };
        EXPECT_EQ(c.want, master::peer_trust(addr(c.peer))) << c.what;
        EXPECT_EQ(c.asked, asked) << c.what;
    }
    master::peer_lookups() = saved;
}

// The system's own lookups: the loopback address's name leads back to it.
TEST(PeerTrust, SystemLookupsConfirmLoopback) {
    struct in_addr lo {};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    const std::string name = master::peer_lookups().name_of(lo);
    if (name.empty()) GTEST_SKIP() << "127.0.0.1 has no name here";
    auto back = master::peer_lookups().addresses_of(name);
    EXPECT_TRUE(std::any_of(back.begin(), back.end(), [&](const struct in_addr& a) {
        return a.s_addr == lo.s_addr;
    })) << name;
}

}  // namespace
