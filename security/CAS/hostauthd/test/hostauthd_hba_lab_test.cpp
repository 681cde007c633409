// Host-based authentication between two lab nodes, one hostauthd each:
// node1 (10.61.0.1) and node2 (10.61.0.2), each trusting the other by name
// and address.  Clients are hba_client runs as the sandbox's users; the
// credentials travel between the nodes as bytes carried by the test, as
// the unix mechanism carries them.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cas/cas_proto.h"
#include "hba_lab.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The daemons inherit the suppression of the leak a cancelled main thread
// leaves (lsan.supp).
const bool g_lsan_set =
    qvtest::suppress_leaks(QV_SOURCE_DIR "/security/CAS/hostauthd/test/lsan.supp");
#endif

using hbalab::Reply;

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
    uint32_t encdata_length = 0;
};
Creds decodeCreds(const std::string& hexed) {
    std::vector<uint8_t> bytes = unhex(hexed);
    const sec_buffer_desc b{int32_t(bytes.size()), bytes.data()};
    hba_creds_t c{};
    Creds out;
    EXPECT_EQ(0, hba_unmarshal_creds(&b, &c));
    out.version = c.version;
    out.idtype = c.word_c3;
    out.encdata_length = c.encdata_length;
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
            std::vector<std::string> config = {qvtest::bin("hba_client"), "config", ttl()};
            if (!levels().empty()) config.push_back(levels());
            const auto made = lab->run(k, config);
            ASSERT_EQ(0, made.status) << made.out << made.err;
            runner[k] = hbalab::StartDaemon(*lab, k, daemon(k),
                                            "/tmp/hostauthd.node" + std::to_string(k) + ".log");
            ASSERT_GT(runner[k], 0);
        }
        const std::string key1 = pubkey(1), key2 = pubkey(2);
        trust(2, "node1", key1);
        trust(2, qvlab::Lab::address(0, 1), key1);
        trust(1, "node2", key2);
        trust(1, qvlab::Lab::address(0, 2), key2);
    }

    pid_t runner[3] = {-1, -1, -1};  // the local runners of the nodes' daemons
    // The credentials' time to live on both nodes.
    virtual std::string ttl() const { return "300"; }
    // The trace levels of both daemons; the default when empty.
    virtual std::string levels() const { return ""; }
    // The daemon each node runs.
    virtual std::vector<std::string> daemon(int) const { return {qvtest::bin("hostauthd"), "-b"}; }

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
        std::vector<std::string> args = {user, code, flags, service, host};
        if (!creds.empty()) args.push_back(creds);
        return hbalab::Request(*lab, k, args);
    }
    // Credentials crafted on node1 (hba_client craft KEY=VALUE...).
    std::string craft(const std::vector<std::string>& fields) {
        std::vector<std::string> argv = {qvtest::bin("hba_client"), "craft"};
        argv.insert(argv.end(), fields.begin(), fields.end());
        auto r = lab->run(1, argv);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out.substr(0, r.out.find('\n'));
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

// The encrypted data of encoded credentials rewritten by `change` (its
// bytes and the modulus length m); the other elements as they were.
std::string withEncdata(const std::string& hexed, size_t m,
                        const std::function<bool(std::vector<uint8_t>&, size_t)>& change) {
    std::vector<uint8_t> b = unhex(hexed), out;
    for (size_t at = 0; at + 6 <= b.size();) {
        const uint32_t n = uint32_t(b[at + 2]) << 24 | uint32_t(b[at + 3]) << 16 |
                           uint32_t(b[at + 4]) << 8 | b[at + 5];
        std::vector<uint8_t> value(b.begin() + long(at + 6), b.begin() + long(at + 6 + n));
        if ((b[at] << 8 | b[at + 1]) == 0xB0C5 && !change(value, m)) return "";
        out.insert(out.end(), b.begin() + long(at), b.begin() + long(at + 2));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value.size() >> shift));
        out.insert(out.end(), value.begin(), value.end());
        at += 6 + n;
    }
    std::string text;
    char two[3];
    for (uint8_t v : out) text += (std::snprintf(two, sizeof two, "%02x", v), two);
    return text;
}

// Accepted credentials in another form that opens to the same data are the
// same credentials: a replay.  Each RSA block stands alone, so the last one
// repeated is skipped after the end label, and a block plus the modulus
// (when that still fits the block) is reduced to the block itself.  Both
// passed as new, with the session key, while the replay check took the
// cipher's bytes for the credentials.
TEST_F(HbaLab, OtherFormsOfAcceptedCredentialsAreReplays) {
    // node1's modulus, from its public host token (8 bytes of token
    // header, then form, 16-bit bits and the modulus).
    const std::vector<uint8_t> token = unhex(pubkey(1));
    ASSERT_GT(token.size(), 11u);
    const size_t m = (size_t(token[9]) << 8 | token[10]) / 8;
    ASSERT_GE(token.size(), 11 + m);
    const std::vector<uint8_t> modulus(token.begin() + 11, token.begin() + long(11 + m));
    auto repeatLast = [](std::vector<uint8_t>& e, size_t m) {
        if (e.size() < m) return false;
        const std::vector<uint8_t> last(e.end() - long(m), e.end());
        e.insert(e.end(), last.begin(), last.end());
        return true;
    };
    auto plusModulus = [&modulus](std::vector<uint8_t>& e, size_t m) {
        for (size_t block = 0; block + m <= e.size(); block += m) {
            std::vector<uint8_t> sum(e.begin() + long(block), e.begin() + long(block + m));
            unsigned carry = 0;
            for (size_t i = m; i-- > 0;) {
                carry += unsigned(sum[i]) + modulus[i];
                sum[i] = uint8_t(carry);
                carry >>= 8;
            }
            if (carry == 0) {
                std::copy(sum.begin(), sum.end(), e.begin() + long(block));
                return true;
            }
        }
        return false;  // no block leaves room for the modulus
    };
    struct {
        const char* what;
        std::function<bool(std::vector<uint8_t>&, size_t)> change;
        int tries;  // acquisitions until one has a block the change fits
    } table[] = {{"the last block repeated", repeatLast, 1},
                 {"a block plus the modulus", plusModulus, 16}};
    for (const auto& k : table) {
        SCOPED_TRACE(k.what);
        std::string creds, other;
        for (int i = 0; i < k.tries && other.empty(); ++i) {
            creds = acqc()["creds"];
            other = withEncdata(creds, m, k.change);
        }
        // The modulus may leave no room in any block of these credentials.
        if (other.empty()) continue;
        const Reply a = req(2, "qvtest2", "auth", "0", "", "", creds);
        ASSERT_EQ(0, a.status()) << a["msg"];
        const Reply again = req(2, "qvtest2", "auth", "0", "", "", other);
        EXPECT_EQ(9, again.status()) << again["identity"];
        EXPECT_EQ(0u, again["msg"].find("2651-130")) << again["msg"];
        EXPECT_EQ("", again["key"]);
    }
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

// Two acquisitions of credentials for one target within one second (as two
// sessions to one node opened at once ask for them) are two credentials:
// each passes once where it is presented, and only the same bytes presented
// again are a replay.  Without a session key nothing but the stamp's second
// varies by itself: credentials asked for without a key, and mutual ones,
// which never carry one.
TEST_F(HbaLab, TwoAcquisitionsWithinOneSecondEachPassOnce) {
    const std::string a2 = qvlab::Lab::address(0, 2);
    const struct {
        const char* name;
        bool mutual;  // credentials of node2's 'acqa' for node1, else node1's 'acqc'
        const char* flags;
        std::string host;
    } table[] = {
        {"with a session key", false, "0", "node2"},
        {"without a session key", false, "400000", "node2"},
        {"mutual, version 1", true, "0", "node2"},
        {"mutual, version 2", true, "800", a2},
    };
    using Clock = std::chrono::system_clock;
    const auto second = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::string first, again;
        // The daemons read the same clock as this test: two acquisitions
        // begun and ended within one second of it carry the same stamp.
        bool sameSecond = false;
        for (int attempt = 0; attempt < 20 && !sameSecond; ++attempt) {
            std::string clientCreds[2];
            if (row.mutual)
                for (std::string& c : clientCreds) c = acqc(row.flags, row.host)["creds"];
            const Clock::time_point began = Clock::now();
            for (int i = 0; i < 2; ++i) {
                const Reply r = row.mutual ? req(2, "qvtest2", "acqa", "0", "", "", clientCreds[i])
                                           : acqc(row.flags, row.host);
                ASSERT_EQ(0, r.status()) << r["msg"];
                (i == 0 ? first : again) = r["creds"];
            }
            sameSecond = second(began) == second(Clock::now());
        }
        ASSERT_TRUE(sameSecond) << "no two acquisitions within one second in 20 attempts";
        EXPECT_NE(first, again);
        // Where each is presented: node2 for node1's credentials as qvtest2,
        // node1 for node2's mutual ones as qvtest1.
        const int at = row.mutual ? 1 : 2;
        const std::string user = row.mutual ? "qvtest1" : "qvtest2";
        for (const std::string* creds : {&first, &again}) {
            const Reply a = req(at, user, "auth", "0", "", "", *creds);
            EXPECT_EQ(0, a.status()) << a["msg"];
        }
        const Reply replay = req(at, user, "auth", "0", "", "", first);
        EXPECT_EQ(9, replay.status());
        EXPECT_EQ(0u, replay["msg"].find("2651-130")) << replay["msg"];
    }
}

TEST_F(HbaLab, Refusals) {
    // Credentials for qvtest2 presented by qvtest1.
    const Reply wrong = req(2, "qvtest1", "auth", "0", "", "", acqc()["creds"]);
    EXPECT_EQ(31, wrong.status());
    EXPECT_EQ(0u, wrong["msg"].find("2651-127")) << wrong["msg"];
    EXPECT_EQ("", wrong["key"]);
    // ... and by QVTEST2, another account whose name differs only in case.
    const Reply twin = req(2, "QVTEST2", "auth", "0", "", "", acqc()["creds"]);
    EXPECT_EQ(31, twin.status()) << twin["identity"];
    EXPECT_EQ(0u, twin["msg"].find("2651-127")) << twin["msg"];
    EXPECT_EQ("", twin["key"]);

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

// Encoded credentials (hex) without the element of that tag: each element
// is a 16-bit tag, a 32-bit length and its bytes.
std::string dropElement(const std::string& hexed, uint16_t tag) {
    const std::vector<uint8_t> b = unhex(hexed);
    std::string out;
    for (size_t at = 0; at + 6 <= b.size();) {
        const uint16_t t = uint16_t(b[at] << 8 | b[at + 1]);
        const uint32_t n = uint32_t(b[at + 2]) << 24 | uint32_t(b[at + 3]) << 16 |
                           uint32_t(b[at + 4]) << 8 | b[at + 5];
        const size_t end = std::min(b.size(), at + 6 + n);
        if (t != tag) out += hexed.substr(2 * at, 2 * (end - at));
        at = end;
    }
    return out;
}

// Credentials node1 crafts with one field wrong each, presented to node2 by
// qvtest2: the status and the message each fault must give, never 0.  The
// version 2 rows walk the list of client identities: the first entry that
// passes every step names the client; otherwise the gravest reason wins.
TEST_F(HbaLab, CraftedCredentials) {
    const std::string a1 = qvlab::Lab::address(0, 1), a2 = qvlab::Lab::address(0, 2);
    const std::string v1target = "target=qvtest2@node2", v2target = "target=qvtest2@" + a2;
    // An address node2 trusts with its own key: node1's data does not open.
    trust(2, "10.61.0.99", pubkey(2));
    struct Row {
        const char* name;
        std::vector<std::string> fields;
        int status;
        const char* msg;
        const char* identity;
    };
    const std::vector<Row> table = {
        {"v1 stamp 0", {"src=node1", v1target, "stamp=0"}, 33, "2651-129", ""},
        {"v2 stamp 0", {"v=2", "src=" + a1, v2target, "stamp=0"}, 33, "2651-129", ""},
        {"v1 clear host differs", {"src=node1", "isrc=node3", v1target}, 13, "2651-130", ""},
        {"v2 clear list differs in case",
         {"v=2", "src=" + a1 + ",FE80::9", "isrc=" + a1 + ",fe80::9", v2target},
         13,
         "2651-130",
         ""},
        {"v2 empty list", {"v=2", "src=", "isrc=" + a1, v2target}, 13, "2651-130", ""},
        {"26-byte key", {"src=node1", v1target, "skey=26"}, 12, "2651-130", ""},
        // Its target is a list, which version 1 cannot split.
        {"encrypted data of version 2", {"src=node1", v1target, "ev=2"}, 13, "2651-130", ""},
        {"walk: first untrusted, second passes",
         {"v=2", "src=10.61.0.98," + a1, v2target},
         0,
         "",
         "qvtest1@10.61.0.1"},
        {"walk: all untrusted", {"v=2", "src=10.61.0.97,10.61.0.98", v2target}, 16, "2651-134", ""},
        {"walk: undecryptable, then the wrong target",
         {"v=2", "src=10.61.0.99," + a1, "target=qvtest1@" + a2},
         31,
         "2651-127",
         ""},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        const Reply a = req(2, "qvtest2", "auth", "0", "", "", craft(row.fields));
        EXPECT_EQ(row.status, a.status()) << a["msg"];
        EXPECT_EQ(0u, a["msg"].find(row.msg)) << a["msg"];
        EXPECT_EQ(row.identity, a["identity"]);
        if (row.status != 0) {
            EXPECT_EQ("", a["key"]);
        }
    }

    // A credentials field without its tag: the codec's status and message.
    const Reply missing =
        req(2, "qvtest2", "auth", "0", "", "", dropElement(acqc()["creds"], 0xB0C3));
    EXPECT_EQ(4, missing.status());
    EXPECT_EQ(0u, missing["msg"].find("2651-104")) << missing["msg"];

    // The loopback rule: a target named by a loopback identity passes only
    // for the source that is the same text.
    trust(2, "localhost", pubkey(1));
    trust(2, "127.0.0.1", pubkey(1));
    const struct {
        std::vector<std::string> fields;
        int status;
    } loopback[] = {
        {{"src=localhost", "target=qvtest2@localhost"}, 0},
        {{"src=node1", "target=qvtest2@localhost"}, 31},
        {{"v=2", "src=127.0.0.1", "target=qvtest2@127.0.0.1"}, 0},
        {{"v=2", "src=" + a1, "target=qvtest2@127.0.0.1"}, 31},
    };
    for (const auto& row : loopback) {
        SCOPED_TRACE(row.fields[0] + " " + row.fields.back());
        const Reply a = req(2, "qvtest2", "auth", "0", "", "", craft(row.fields));
        EXPECT_EQ(row.status, a.status()) << a["msg"];
        if (row.status == 0) {
            const std::string& src = row.fields[row.fields.size() - 2];
            EXPECT_EQ("qvtest1@" + src.substr(4), a["identity"]);
        }
    }

    // Keys of different sizes.  node2 holds an older 512-bit key for node1,
    // which now uses 1024 bits: the 128-byte blocks are whole 64-byte blocks
    // that do not open (12).  node1 encrypting with a 512-bit key while
    // node2 holds its 1024-bit key: an odd number of 64-byte blocks is not
    // whole blocks of that key (29, 2651-133).
    const auto made = lab->run(1, {qvtest::bin("hba_client"), "genkey", "512"});
    ASSERT_EQ(0, made.status);
    const std::string priv512 = made.out.substr(0, made.out.find('\n'));
    std::string pub512 = made.out.substr(made.out.find('\n') + 1);
    pub512 = pub512.substr(0, pub512.find('\n'));
    std::string odd;
    for (const char* pad : {"pad=0", "pad=62"}) {
        const std::string c = craft({"src=node1", v1target, "priv=" + priv512, pad});
        if (decodeCreds(c).encdata_length / 64 % 2 == 1) odd = c;
    }
    ASSERT_FALSE(odd.empty());
    const Reply sizes = req(2, "qvtest2", "auth", "0", "", "", odd);
    EXPECT_EQ(29, sizes.status());
    EXPECT_EQ(0u, sizes["msg"].find("2651-133")) << sizes["msg"];
    trust(2, "node1", pub512);
    const Reply stale = req(2, "qvtest2", "auth", "0", "", "", acqc()["creds"]);
    EXPECT_EQ(12, stale.status());
    EXPECT_EQ(0u, stale["msg"].find("2651-130")) << stale["msg"];
}

// 16 clients of node1 sending 500 mixed requests each while node1's
// trusted host list gains and loses node2 again and again: every answer is
// one the request can have (a key or none, a replay, an untrusted host, the
// wrong user), nobody waits for ever, the daemon lives on.
TEST_F(HbaLab, ConcurrentClientsWhileTheListChanges) {
    const std::string creds = req(2, "qvtest2", "acqc", "0", "qvtest1", "node1")["creds"];
    ASSERT_FALSE(creds.empty());
    // 8000 requests on two busy cores take their time.
    qvtest::RunOptions patient;
    patient.deadline = std::chrono::minutes(8);
    const auto r =
        lab->run(1, {qvtest::bin("hba_client"), "load", "16", "500", pubkey(2), creds}, patient);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("ok\n")) << r.out;
    // Each kind of request was served; of all the presentations of the one
    // credentials exactly one passed, the others were replays, untrusted
    // while node2 was missing, or the wrong user's.
    for (const char* served : {"acqc 0", "acqc2 0", "auth 31", "acqa 9", "setu 101"})
        EXPECT_NE(std::string::npos, r.out.find(served)) << r.out;
    int passed = 0;
    for (const char* pass : {"\nauth 0 ", "\nacqa 0 "}) {
        const size_t at = r.out.find(pass);
        if (at != std::string::npos) passed += std::atoi(r.out.c_str() + at + 8);
    }
    EXPECT_EQ(1, passed) << r.out;
    EXPECT_EQ(0, req(1, "qvtest1", "acqc", "0", "qvtest2", "node2").status());
}

// node1's daemon, the test build that checks every freed key, data and
// identity buffer, serves 1000 mixed requests and stops in order: every
// such buffer was zero when freed, and (in a sanitizer build) nothing
// leaked.
class HbaLabSecrets : public HbaLab {
  protected:
    std::vector<std::string> daemon(int k) const override {
        if (k != 1) return HbaLab::daemon(k);
        return {"/usr/bin/env", "QV_CASD_HOOKS=zero-check", qvtest::bin("hostauthd_hooked"), "-b"};
    }
};

TEST_F(HbaLabSecrets, FreedSecretsAreZeroAndNothingLeaks) {
    const std::string creds = req(2, "qvtest2", "acqc", "0", "qvtest1", "node1")["creds"];
    const auto r = lab->run(1, {qvtest::bin("hba_client"), "load", "4", "250", pubkey(2), creds});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("ok\n")) << r.out;
    const std::string log = "/tmp/hostauthd.node1.log";
    const std::string text = qvtest::slurp(log);
    const size_t at = text.rfind("hook: pid ");
    ASSERT_NE(std::string::npos, at) << text;
    int pid = 0;
    long checked = 0, unzeroed = -1;
    ASSERT_EQ(3, std::sscanf(text.c_str() + at, "hook: pid %d; frees checked %ld, not zeroed %ld",
                             &pid, &checked, &unzeroed));
    EXPECT_GT(checked, 4000);  // a handful per request
    EXPECT_EQ(0, unzeroed);
    ASSERT_EQ(0, lab->run(1, {"/bin/kill", "-TERM", std::to_string(pid)}).status);
    int status = 0;
    ASSERT_TRUE(qvtest::eventually([&] { return waitpid(runner[1], &status, WNOHANG) > 0; }))
        << qvtest::slurp(log);
    runner[1] = -1;
    const std::string after = qvtest::slurp(log);
    EXPECT_EQ(std::string::npos, after.find("LeakSanitizer")) << after;
    EXPECT_EQ(std::string::npos, after.find("AddressSanitizer")) << after;
}

// With the age check off (time to live 0 configured) a stamp of 0 passes,
// and so do the same credentials again: the risk the start names.
class HbaLabNoAge : public HbaLab {
  protected:
    std::string ttl() const override { return "0"; }
};

TEST_F(HbaLabNoAge, StampZeroAndReplayPass) {
    const std::string creds = craft({"src=node1", "target=qvtest2@node2", "stamp=0"});
    for (int i = 0; i < 2; ++i) {
        const Reply a = req(2, "qvtest2", "auth", "0", "", "", creds);
        EXPECT_EQ(0, a.status()) << a["msg"];
        EXPECT_EQ("qvtest1@node1", a["identity"]);
    }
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
// received, neither as bytes nor as hex text.  At Perf 2 and 3 the steps of
// the requests and of credential building and verification are timed; the
// mutual credentials node2 builds have no key, and it looks no target up.
struct Traced {
    const char* levels;
    std::vector<std::string> node1, node2;  // step names each node's trace shows
    std::vector<std::string> not_node2;     // and those node2's must not
};
class HbaLabTraced : public HbaLab, public ::testing::WithParamInterface<Traced> {
  protected:
    std::string levels() const override { return GetParam().levels; }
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
    const std::string trace = "/var/qv/IW/log/qvsec/hostauthd/trace";
    for (int k : {1, 2}) {
        for (const auto& key : keys) {
            const auto r = lab->run(k, {qvtest::bin("hba_client"), "find", trace, key});
            ASSERT_EQ(0, r.status) << "no trace file on node" << k;
            EXPECT_EQ(0u, r.out.find("absent")) << "node" << k << ": " << r.out;
        }
        const auto dump = lab->run(k, {qvtest::bin("ringdump"), trace});
        ASSERT_EQ(0, dump.status) << dump.err;
        for (const auto& step : k == 1 ? GetParam().node1 : GetParam().node2)
            EXPECT_NE(std::string::npos, dump.out.find(step + ": ")) << "node" << k << ": " << step;
        if (k == 2) {
            for (const auto& step : GetParam().not_node2) {
                EXPECT_EQ(std::string::npos, dump.out.find(step + ": ")) << step;
            }
        }
    }
}

const std::vector<std::string> kBuilding = {"credentials: identity",
                                            "credentials: encrypted data",
                                            "credentials: target key",
                                            "credentials: session key",
                                            "credentials: session key encryption",
                                            "credentials: encrypted data encoding",
                                            "credentials: encrypted data encryption"};
const std::vector<std::string> kVerifying = {"verification: local identities",
                                             "verification: source host key",
                                             "verification: encrypted data",
                                             "verification: target split",
                                             "verification: encrypted data sniff",
                                             "verification: target check",
                                             "verification: challenge",
                                             "verification: time stamp",
                                             "verification: session key"};

INSTANTIATE_TEST_SUITE_P(
    Levels, HbaLabTraced,
    ::testing::Values(Traced{"_SEC:Info=8,_SEC:Errors=8,_SEC:Perf=3,_SEC:API=8",
                             kBuilding,
                             {kVerifying.begin(), kVerifying.end()},
                             {"credentials: target key", "credentials: session key"}},
                      Traced{
                          "_SEC:Info=4,_SEC:Errors=4,_SEC:Perf=2,_SEC:API=4",
                          {"'acqc': private key", "'acqc': client identity", "'acqc': request",
                           "'acqc': credentials", "'auth': client identity", "'auth': request",
                           "'auth': verification"},
                          {"'acqa': private key and client identity", "'acqa': request",
                           "'acqa': verification", "'acqa': mutual credentials", "'acqa': reply"},
                          {}},
                      Traced{"_SEC:Info=1,_SEC:Errors=2,_SEC:Perf=7,_SEC:API=1", {}, {}, {}}));

// Credentials whose clear list names node1 a thousand times, each entry
// opening the whole encrypted data (node1 is trusted) and then failing the
// target check: the daemon tries each identity once (every repetition
// failed the same way and cost one decryption of the data, a worker's
// seconds for one request), and the answer is that of one entry.
class HbaLabEntries : public HbaLab {
  protected:
    std::string levels() const override { return "_SEC:Info=4,_SEC:Errors=1"; }
};

TEST_F(HbaLabEntries, RepeatedSourceEntriesAreTriedOnce) {
    const std::string a1 = qvlab::Lab::address(0, 1), a2 = qvlab::Lab::address(0, 2);
    std::string src = "src=" + a1;
    for (int i = 0; i < 999; ++i) src += "," + a1;
    const std::string creds = craft({"v=2", src, "isrc=" + a1, "target=qvtest1@" + a2, "pad=8000"});
    ASSERT_EQ(1000u, decodeCreds(creds).list.size());
    const Reply a = req(2, "qvtest2", "auth", "0", "", "", creds);
    EXPECT_EQ(31, a.status()) << a["msg"];
    EXPECT_EQ(0u, a["msg"].find("2651-127")) << a["msg"];
    const auto dump =
        lab->run(2, {qvtest::bin("ringdump"), "/var/qv/IW/log/qvsec/hostauthd/trace"});
    ASSERT_EQ(0, dump.status) << dump.err;
    const std::string failed = "entry " + a1 + " failed: ";
    size_t tried = 0;
    for (size_t at = 0; (at = dump.out.find(failed, at)) != std::string::npos; at += failed.size())
        ++tried;
    EXPECT_EQ(1u, tried);
}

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
