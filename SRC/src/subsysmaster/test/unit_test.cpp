// Word splitting of command lines and the "$6$" password hash.
#include <gtest/gtest.h>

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

}  // namespace
