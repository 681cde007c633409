// Host-based authentication between two lab nodes, one hostauthd each:
// node1 (10.61.0.1) and node2 (10.61.0.2), each trusting the other by name
// and address.  Clients are hba_client runs as the sandbox's users; the
// credentials travel between the nodes as bytes carried by the test, as
// the unix mechanism carries them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cas/cas_proto.h"
#include "qvlab/lab.h"

namespace {

constexpr const char* kServer = "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo";

struct Reply {
    std::map<std::string, std::string> f;
    std::string operator[](const std::string& k) const {
        auto i = f.find(k);
        return i == f.end() ? "" : i->second;
    }
    int status() const { return f.count("status") ? std::stoi(f.at("status")) : -1; }
};

std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

bool oddParity(uint8_t b) { return __builtin_popcount(b) % 2 == 1; }

// The clear part of credentials as the codec reads them.
struct Creds {
    uint32_t version = 0, idtype = 0;
    std::string source;
    std::vector<std::pair<uint32_t, std::string>> list;
};
Creds decodeCreds(const std::string& hexed) {
    std::vector<uint8_t> bytes = unhex(hexed);
    const sec_buffer_desc b{int32_t(bytes.size()), bytes.data()};
    hba_creds_t c{};
    Creds out;
    EXPECT_EQ(0, hba_unmarshal_creds(&b, &c));
    out.version = c.version;
    out.idtype = c.word_c3;
    if (c.source != nullptr) out.source = c.source;
    if (c.source_list != nullptr)
        for (uint32_t i = 0; i < c.source_list->count; ++i)
            out.list.emplace_back(c.source_list->entries[i].type, c.source_list->entries[i].value);
    hba_release_creds(&c);
    return out;
}

class HbaLab : public qvlab::LabTest {
  protected:
    int nodes() const override { return 2; }

    void SetUp() override {
        qvlab::LabTest::SetUp();
        if (HasFatalFailure()) return;
        for (int k : {1, 2}) {
            if (HasFailure()) return;
            std::vector<std::string> config = {qvtest::bin("hba_client"), "config", "300"};
            if (!levels().empty()) config.push_back(levels());
            const auto made = lab->run(k, config);
            ASSERT_EQ(0, made.status) << made.out << made.err;
            const std::string log = "/tmp/hostauthd.node" + std::to_string(k) + ".log";
            ASSERT_GT(lab->spawn(k, daemon(k), log), 0);
            const std::string sock = lab->path(k, kServer);
            ASSERT_TRUE(qvtest::eventually([&] { return accepts(sock); }))
                << "node" << k << " " << sock << "\n"
                << qvtest::slurp(log);
        }
        const std::string key1 = pubkey(1), key2 = pubkey(2);
        trust(2, "node1", key1);
        trust(2, qvlab::Lab::address(0, 1), key1);
        trust(1, "node2", key2);
        trust(1, qvlab::Lab::address(0, 2), key2);
    }

    // The trace levels of both daemons; the default when empty.
    virtual std::string levels() const { return ""; }
    // The daemon each node runs.
    virtual std::vector<std::string> daemon(int) const { return {qvtest::bin("hostauthd"), "-b"}; }

    static bool accepts(const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path) return false;
        std::strcpy(a.sun_path, path.c_str());
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    std::string pubkey(int k) {
        auto r = lab->run(k, {qvtest::bin("hba_client"), "pubkey"});
        EXPECT_EQ(0, r.status) << r.out;
        return r.out.substr(0, r.out.find('\n'));
    }
    void trust(int k, const std::string& name, const std::string& key) {
        auto r = lab->run(k, {qvtest::bin("hba_client"), "trust", name, key});
        ASSERT_EQ(0, r.status) << r.out;
    }
    void untrust(int k, const std::string& name) {
        auto r = lab->run(k, {qvtest::bin("hba_client"), "untrust", name});
        ASSERT_EQ(0, r.status) << r.out;
    }
    Reply req(int k, const std::string& user, const std::string& code, const std::string& flags,
              const std::string& service, const std::string& host, const std::string& creds = "") {
        std::vector<std::string> argv = {
            qvtest::bin("hba_client"), "req", user, code, flags, service, host};
        if (!creds.empty()) argv.push_back(creds);
        auto r = lab->run(k, argv);
        Reply out;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            const size_t sp = line.find(' ');
            out.f[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
        }
        EXPECT_EQ("0", out["rc"]) << r.out << r.err;
        return out;
    }
    Reply acqc(const std::string& flags = "0", const std::string& host = "node2") {
        Reply r = req(1, "qvtest1", "acqc", flags, "qvtest2", host);
        EXPECT_EQ(0, r.status()) << r["msg"];
        return r;
    }
};

TEST_F(HbaLab, VersionOneEndToEnd) {
    const Reply c = acqc();
    EXPECT_EQ("00010202", c["keytype"]);
    const std::vector<uint8_t> key = unhex(c["key"]);
    ASSERT_EQ(8u, key.size());
    for (uint8_t b : key) EXPECT_TRUE(oddParity(b)) << int(b);
    const Creds clear = decodeCreds(c["creds"]);
    EXPECT_EQ(1u, clear.version);
    EXPECT_EQ(0u, clear.idtype);
    EXPECT_EQ("node1", clear.source);

    const Reply a = req(2, "qvtest2", "auth", "0", "", "", c["creds"]);
    ASSERT_EQ(0, a.status()) << a["msg"];
    EXPECT_EQ("qvtest1@node1", a["identity"]);
    EXPECT_EQ(std::to_string(std::string("qvtest1@node1").size() + 1), a["idlength"]);
    EXPECT_EQ(c["key"], a["key"]);

    // The same credentials again within the window are a replay.
    const Reply again = req(2, "qvtest2", "auth", "0", "", "", c["creds"]);
    EXPECT_EQ(9, again.status());
    EXPECT_EQ(0u, again["msg"].find("2651-130")) << again["msg"];
    EXPECT_EQ("", again["key"]);
}

TEST_F(HbaLab, MutualCredentials) {
    // Version 1: node2 names itself as the client named it, no key.
    const Reply c = acqc();
    const Reply m = req(2, "qvtest2", "acqa", "0", "", "", c["creds"]);
    ASSERT_EQ(0, m.status()) << m["msg"];
    EXPECT_EQ("qvtest1@node1", m["identity"]);
    EXPECT_EQ(c["key"], m["key"]);
    const Creds mutual = decodeCreds(m["creds"]);
    EXPECT_EQ(1u, mutual.version);
    EXPECT_EQ("node2", mutual.source);
    const Reply back = req(1, "qvtest1", "auth", "0", "", "", m["creds"]);
    ASSERT_EQ(0, back.status()) << back["msg"];
    EXPECT_EQ("qvtest2@node2", back["identity"]);
    EXPECT_EQ("", back["key"]);

    // Version 2 by address: the mutual credentials carry the one address
    // the client used, of type 2.
    const std::string addr2 = qvlab::Lab::address(0, 2);
    const Reply c2 = acqc("800", addr2);
    const Creds clear2 = decodeCreds(c2["creds"]);
    EXPECT_EQ(2u, clear2.version);
    EXPECT_EQ(2u, clear2.idtype);
    const Reply m2 = req(2, "qvtest2", "acqa", "800", "", "", c2["creds"]);
    ASSERT_EQ(0, m2.status()) << m2["msg"];
    EXPECT_EQ("qvtest1@" + qvlab::Lab::address(0, 1), m2["identity"]);
    const Creds mutual2 = decodeCreds(m2["creds"]);
    EXPECT_EQ(2u, mutual2.version);
    ASSERT_EQ(1u, mutual2.list.size());
    EXPECT_EQ(2u, mutual2.list[0].first);
    EXPECT_EQ(addr2, mutual2.list[0].second);
    const Reply back2 = req(1, "qvtest1", "auth", "800", "", "", m2["creds"]);
    ASSERT_EQ(0, back2.status()) << back2["msg"];
    EXPECT_EQ("qvtest2@" + addr2, back2["identity"]);
}

TEST_F(HbaLab, Refusals) {
    // Credentials for qvtest2 presented by qvtest1.
    const Reply wrong = req(2, "qvtest1", "auth", "0", "", "", acqc()["creds"]);
    EXPECT_EQ(31, wrong.status());
    EXPECT_EQ(0u, wrong["msg"].find("2651-127")) << wrong["msg"];
    EXPECT_EQ("", wrong["key"]);

    // No credentials at all.
    EXPECT_EQ(23, req(2, "qvtest2", "auth", "0", "", "").status());

    // One flipped byte anywhere in the encrypted data never passes.
    const std::string good = acqc()["creds"];
    const std::string tail = good.substr(good.size() - 40);
    std::string bad = good;
    bad[bad.size() - 30] = bad[bad.size() - 30] == '0' ? '1' : '0';
    const int flipped = req(2, "qvtest2", "auth", "0", "", "", bad).status();
    EXPECT_TRUE(flipped == 12 || flipped == 9 || flipped == 4) << flipped;

    // A target missing from node1's list: credentials without a key.
    untrust(1, "node2");
    const Reply nokey = acqc();
    EXPECT_EQ("", nokey["key"]);
    EXPECT_EQ("00000000", nokey["keytype"]);
    const Reply plain = req(2, "qvtest2", "auth", "0", "", "", nokey["creds"]);
    EXPECT_EQ(0, plain.status()) << plain["msg"];
    EXPECT_EQ("", plain["key"]);

    // node2 no longer trusts node1.
    const std::string creds = acqc()["creds"];
    untrust(2, "node1");
    const Reply untrusted = req(2, "qvtest2", "auth", "0", "", "", creds);
    EXPECT_EQ(16, untrusted.status());
    EXPECT_EQ(0u, untrusted["msg"].find("2651-134")) << untrusted["msg"];
}

// The version and identity type chosen by the flags and the target text,
// and no key (nor target lookup) with HBA_F_NO_SESSION_KEY.
TEST_F(HbaLab, VersionChoice) {
    struct {
        const char* flags;
        const char* host;
        uint32_t version, idtype;
    } table[] = {
        {"0", "10.61.0.2", 1, 0}, {"0", "fe80::1", 1, 0},    {"800", "0.0.0.0", 2, 1},
        {"800", "node2", 2, 1},   {"800", "10.1.2.3", 2, 2}, {"800", "u@10.1.2.3", 2, 2},
        {"800", "fe80::1", 2, 2}, {"400000", "node2", 1, 0},
    };
    for (const auto& k : table) {
        SCOPED_TRACE(std::string(k.flags) + " " + k.host);
        const Reply c = acqc(k.flags, k.host);
        const Creds clear = decodeCreds(c["creds"]);
        EXPECT_EQ(k.version, clear.version);
        EXPECT_EQ(k.idtype, clear.idtype);
        if (k.version == 2) {
            ASSERT_FALSE(clear.list.empty());
            for (const auto& e : clear.list) EXPECT_EQ(k.idtype, e.first) << e.second;
        }
    }
    const Reply bare = acqc("400000", "node2");
    EXPECT_EQ("00000000", bare["keytype"]);
    EXPECT_EQ("", bare["key"]);
    const Reply a = req(2, "qvtest2", "auth", "0", "", "", bare["creds"]);
    EXPECT_EQ(0, a.status()) << a["msg"];
    EXPECT_EQ("", a["key"]);
    // Only request magic 0x6c706172 and version 1 are served.
    for (const char* bad : {"0:m=6c706173", "0:v=2"}) {
        SCOPED_TRACE(bad);
        const Reply r = req(1, "qvtest1", "acqc", bad, "qvtest2", "node2");
        EXPECT_EQ(23, r.status());
        EXPECT_EQ(0u, r["msg"].find("2651-118")) << r["msg"];
        EXPECT_EQ("", r["creds"]);
    }
}

// No trace level writes key bytes: the trace files of both daemons, after
// an exchange at the most detailed levels, hold no session key the clients
// received, neither as bytes nor as hex text.
class HbaLabTraced : public HbaLab, public ::testing::WithParamInterface<const char*> {
  protected:
    std::string levels() const override { return GetParam(); }
};

TEST_P(HbaLabTraced, NoKeyInTheTrace) {
    std::vector<std::string> keys;
    for (const char* flags : {"0", "800"}) {
        const Reply c = acqc(flags, *flags == '0' ? "node2" : qvlab::Lab::address(0, 2).c_str());
        const Reply m = req(2, "qvtest2", "acqa", "0", "", "", c["creds"]);
        ASSERT_EQ(0, m.status()) << m["msg"];
        EXPECT_EQ(c["key"], m["key"]);
        EXPECT_EQ(0, req(1, "qvtest1", "auth", "0", "", "", m["creds"]).status());
        keys.push_back(c["key"]);
    }
    for (int k : {1, 2})
        for (const auto& key : keys) {
            const auto r = lab->run(k, {qvtest::bin("hba_client"), "find",
                                        "/var/qv/IW/log/qvsec/hostauthd/trace", key});
            ASSERT_EQ(0, r.status) << "no trace file on node" << k;
            EXPECT_EQ(0u, r.out.find("absent")) << "node" << k << ": " << r.out;
        }
}

INSTANTIATE_TEST_SUITE_P(Levels, HbaLabTraced,
                         ::testing::Values("_SEC:Info=8,_SEC:Errors=8,_SEC:Perf=3,_SEC:API=8",
                                           "_SEC:Info=4,_SEC:Errors=4,_SEC:Perf=2,_SEC:API=4",
                                           "_SEC:Info=1,_SEC:Errors=2,_SEC:Perf=7,_SEC:API=1"));

// node1's clock shifted by the test build's hook: its credentials carry a
// stamp that far from node2's clock, whose time to live is 300 s.  The
// margins of one second on the passing side and the ahead side allow for
// a second that begins between the two requests.
struct Shift {
    int seconds;
    int status;
};
class HbaLabClock : public HbaLab, public ::testing::WithParamInterface<Shift> {
  protected:
    std::vector<std::string> daemon(int k) const override {
        if (k != 1) return HbaLab::daemon(k);
        return {"/usr/bin/env", "QV_CASD_CLOCK_SHIFT=" + std::to_string(GetParam().seconds),
                qvtest::bin("hostauthd_hooked"), "-b"};
    }
};

TEST_P(HbaLabClock, AgeAgainstTimeToLive) {
    const Reply a = req(2, "qvtest2", "auth", "0", "", "", acqc()["creds"]);
    EXPECT_EQ(GetParam().status, a.status()) << a["msg"];
    if (GetParam().status == 33) {
        EXPECT_EQ(0u, a["msg"].find("2651-129")) << a["msg"];
    }
}

INSTANTIATE_TEST_SUITE_P(Stamps, HbaLabClock,
                         ::testing::Values(Shift{-301, 33}, Shift{302, 33}, Shift{-299, 0},
                                           Shift{299, 0}));

}  // namespace
