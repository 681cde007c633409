// ackrelay's single-cluster message security on one host: the heartbeat
// daemon's key state given by test stubs holding real keys of msgguard, a
// peer (node 2 on 127.0.0.2) whose datagrams this test signs with its own
// encoder of the security trailers, and the library's own datagrams checked
// on the peer's side.  Runs in the sandbox (private loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prm_internal.h"
#include "prm_sec_codec.h"

namespace {

using namespace prmtest;

// The daemon's state as the stubs hand it out.
struct Daemon {
    bool readable = true;  // the security sequence can be read
    bool info_ok = true;   // the state behind it can be read
    // publish() raises this by 2, so the number a test hands out is never one handed out before in
    // that test.
    uint32_t seq = 2;
    int on = 1;
    int vorn = 0;
    sec_key_desc current{};
    // Keys a peer may still sign with besides the current one; stub_info copies no more than the
    // first 10 into the library's table.
    std::vector<sec_key_desc> cache;
} g_d;
// Filled by record(), which SetUp installs as the library's result callback. A test that counts
// entries must clear it before the send it checks.
std::vector<PrmResult_t> g_results;

int stub_my_node(short* n) {
    *n = 1;
    return kHbSuccess;
}
int stub_route(int node, uint32_t (*route)[kPrmMaxHops], uint16_t* hops) {
    (*route)[0] = inet_addr(node == 2 ? "127.0.0.2" : "127.0.0.3");
    *hops = 1;
    return kHbSuccess;
}
int stub_errno() { return 0; }
// On failure *seq is left as it was, so the caller has just the return code to go by.
int stub_seq(uint32_t* seq) {
    if (!g_d.readable) return kHbFailure;
    *seq = g_d.seq;
    return kHbSuccess;
}
// Fails without touching the outputs when info_ok is false, even if stub_seq has just succeeded.
// That pair makes a new sequence number whose state cannot be read.
int stub_info(PrmSecStatus_t* now, PrmSecStatus_t* prev, PrmKeyCache_t* cache) {
    if (!g_d.info_ok) return kHbFailure;
    *now = PrmSecStatus_t{};
    *prev = PrmSecStatus_t{};
    *cache = PrmKeyCache_t{};
    now->securityOn = g_d.on;
    now->VORN_compatible = g_d.vorn;
    // 0 or 1: an empty descriptor (length 0) publishes a state with security on but no key, which
    // SigningFailsClosed uses.
    now->keyCount = g_d.current.length > 0;
    now->key = g_d.current;  // the test owns the keys; the free stub keeps them
    for (size_t i = 0; i < g_d.cache.size() && i < 10; ++i) cache->keyCache[i] = g_d.cache[i];
    cache->keyCacheCount = static_cast<uint32_t>(g_d.cache.size());
    return kHbSuccess;
}
// The library was handed copies of descriptors that g_d still holds. Releasing the keys here would
// break the next read and make TearDown release them a second time.
int stub_free(PrmSecStatus_t*, PrmSecStatus_t*, PrmKeyCache_t*) { return kHbSuccess; }
void record(PrmResult_t r) { g_results.push_back(r); }

// Checks a datagram the library sent, as its peer would: the form, the
// length rules and the signature under `key` (the VORN form over the whole
// datagram with `whole`).
::testing::AssertionResult verifies(const Bytes& b, bool vorn, sec_key_t key, bool whole = false) {
    if (b.size() < 16) return ::testing::AssertionFailure() << "short";
    // MsgType must be read first and as big-endian, since its tag tells the byte order of the
    // fields that follow.
    const uint16_t type = static_cast<uint16_t>(get(&b[0], 2, true));
    const bool big = (type & PRM_ENDIAN_MASK) != PRM_ENDIAN_LITTLE;
    if (!(type & PRM_MSG_SECEXT)) return ::testing::AssertionFailure() << "unsigned";
    const size_t len = get(&b[2], 2, big);
    // The sender signs the header with MsgType untagged and in its own byte order, while the wire
    // has it tagged and big-endian. The signed form is rebuilt in a copy; checked over the wire
    // bytes, a good signature would fail.
    Bytes h(b.begin(), b.begin() + 16);
    put(&h[0], type & ~PRM_ENDIAN_MASK, 2, big);
    if (vorn) {
        // The VORN Length counts the 20-byte trailer: 8 data bytes give 16 + 8 + 20 = 44, the
        // whole datagram. The Cluster Length stops at the end of the data, 24 for the same
        // message, with the trailer after it.
        if (len != b.size()) return ::testing::AssertionFailure() << "VORN Length " << len;
        const uint8_t* t = &b[len - 20];
        if (get(t, 2, big) != 1) return ::testing::AssertionFailure() << "MsgVer";
        if (whole) {
            // Three pieces are signed in wire order: header, data, trailer header. The data is
            // Length less 16 for the header and 20 for the trailer, so 44 gives 8.
            sec_buffer_desc p[3] = {{16, h.data()},
                                    {static_cast<int32_t>(len - 36), const_cast<uint8_t*>(&b[16])},
                                    {12, const_cast<uint8_t*>(t)}};
            // With no data (Length 36) the trailer header moves into the second slot and two
            // pieces are passed, as signed_datagram does for an empty message.
            if (len == 36) p[1] = p[2];
            sec_buffer_desc sig{8, const_cast<uint8_t*>(t + 12)};
            return sec_verify_message_v(key, len == 36 ? 2 : 3, p, &sig) == 0
                       ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "whole sig";
        }
        // Without `whole` the signature covers 18 bytes: MsgType, Length and SrcNode from the
        // header, then the 12 bytes of trailer header.
        uint8_t d18[18];
        memcpy(d18, h.data(), 6);
        memcpy(d18 + 6, t, 12);
        sec_buffer_desc m{18, d18}, sig{8, const_cast<uint8_t*>(t + 12)};
        return sec_verify_message(key, &m, &sig) == 0 ? ::testing::AssertionSuccess()
                                                      : ::testing::AssertionFailure() << "sig";
    }
    // The Cluster trailer begins where Length ends: 12 bytes of header, 4 bytes of signature
    // length, then the signature itself from offset 16.
    const uint8_t* t = &b[len];
    const int sl = static_cast<int>(get(t + 12, 4, big));
    if (len + 16 + static_cast<size_t>(sl) != b.size())
        return ::testing::AssertionFailure() << "Cluster sizes " << len << " " << sl;
    // MsgVer 2 marks the Cluster form, and the low bit of MsgFlag marks the datagram as secure.
    // Seal's default 0x0801 has that bit; 0x0800 is the "secure bit clear" case.
    if (get(t, 2, big) != 2 || (get(t + 2, 2, big) & 1) == 0)
        return ::testing::AssertionFailure() << "trailer header";
    sec_buffer_desc p[3] = {{16, h.data()},
                            {static_cast<int32_t>(len - 16), const_cast<uint8_t*>(&b[16])},
                            {12, const_cast<uint8_t*>(t)}};
    sec_buffer_desc sig{sl, const_cast<uint8_t*>(t + 16)};
    const int n = len > 16 ? 3 : 2;
    if (n == 2) p[1] = p[2];
    return sec_verify_message_v(key, n, p, &sig) == 0 ? ::testing::AssertionSuccess()
                                                      : ::testing::AssertionFailure() << "sig";
}

// Plays node 2 with a plain UDP socket, so a test sees the library's datagrams as raw bytes and
// can send it any bytes in return.
class Peer {
  public:
    Peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Linux lets a wildcard and a specific address share a UDP port only if both sockets have
        // SO_REUSEADDR. SetUp therefore sets it on the library's socket before it builds the Peer.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        // Copied without htons, so PrmCb.Port has to be in network byte order already.
        s.sin_port = static_cast<in_port_t>(PrmCb.Port);
        s.sin_addr.s_addr = inet_addr("127.0.0.2");
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
    }
    ~Peer() { close(fd_); }
    bool ok() const { return ok_; }
    // Returns nullopt when nothing arrives in `ms`; tests use a 300 ms wait to show that nothing
    // was sent. Datagrams queue in the socket, so one left untaken would be returned by the next
    // call.
    std::optional<Bytes> take(int ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return std::nullopt;
        Bytes b(65536);
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    void send(const Bytes& d) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = static_cast<in_port_t>(PrmCb.Port);
        s.sin_addr.s_addr = inet_addr("127.0.0.1");
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// Outcome of one receive: rc is -99 if no datagram came in time, otherwise PrmRecvMsg's result.
// data is filled only when rc is 0, and err matters only when it is not.
struct Recv {
    int rc = 0, node = 0, err = 0;
    std::string data;
};

class PrmSec : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* k : {&des_md5_, &old_, &des_cbc_}) *k = sec_key_desc{};
        ASSERT_EQ(sec_generate_sym_key(SEC_KEY_DES_MD5, &des_md5_), 0);
        ASSERT_EQ(sec_generate_sym_key(SEC_KEY_DES_MD5, &old_), 0);
        ASSERT_EQ(sec_generate_sym_key(SEC_KEY_DES_CBC, &des_cbc_), 0);
        // The version travels in the trailer and picks the key: 5 is current, 4 is found in the
        // cache, and 77 in the tests matches neither. Both current keys may be 5 because a test
        // publishes one of them at a time.
        des_md5_.version = 5;
        old_.version = 4;
        des_cbc_.version = 5;
        // g_d outlives a test and still holds descriptors of keys the previous TearDown released,
        // so it is replaced before the library can ask for them.
        g_d = Daemon{};
        g_d.current = des_md5_;
        g_d.cache = {old_};
        g_results.clear();
        char svc[] = "viz";
        int fd = -1;
        ASSERT_EQ(PrmBaseInit(svc, &fd, nullptr), 0) << PrmErrno;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Zeroed first, so that routines not given a stub below stay null instead of keeping what
        // an earlier step put there.
        PrmHb = PrmHbClientRoutines_t{};
        PrmHb.hb_get_my_node_number = stub_my_node;
        PrmHb.hb_read_ip_route = stub_route;
        PrmHb.hb_get_errno = stub_errno;
        PrmHb.hb_get_security_sequence = stub_seq;
        PrmHb.hb_get_security_infomation = stub_info;
        PrmHb.hb_free_security_info_keys = stub_free;
        PrmCb.ThisNode = 1;
        PrmCb.CbFn[PrmSRCIndex] = record;
        PrmClusterMode |= kModeSRC;
        // The library's state lives as long as the process. SigningFailsClosed relies on starting
        // with no security state loaded by an earlier test.
        prmsec_reset_for_tests();
        ASSERT_EQ(PrmSet(1, 3, 0, 1), 0);
        // Built after PrmBaseInit and the socket option: the constructor reads PrmCb.Port and
        // needs the library's socket to allow address reuse.
        peer_ = std::make_unique<Peer>();
        ASSERT_TRUE(peer_->ok());
    }
    void TearDown() override {
        peer_.reset();
        while (PrmMsgList.head != nullptr) PrmDeallocMsg(PrmMsgList.head);
        // Messages still waiting to be sent sit in per-node queues outside PrmMsgList; each queue
        // is drained until DeqMsg reports it empty, so the next test starts with none.
        for (auto& d : PrmNodeData) {
            PrmMsg_t* m = nullptr;
            while (DeqMsg(&m, &d.CB.PrmPreTxQ) == 0) {
            }
        }
        close(PrmCb.ReadSock);
        PrmClusterMode = 0;
        PrmSecWhole = 0;
        prmsec_reset_for_tests();
        for (auto* k : {&des_md5_, &old_, &des_cbc_}) sec_release_typed_key(k);
    }
    // Waits for a datagram and lets the library process exactly one. PrmErrno is read right after
    // the call, before another call can change it.
    Recv recv(int ms = 3000) {
        Recv r;
        pollfd p{PrmCb.ReadSock, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            r.rc = -99;
            return r;
        }
        char buf[2048];
        struct iovec v {
            buf, sizeof buf
        };
        unsigned long flags = 0;
        int len = 0;
        r.rc = PrmRecvMsg(&r.node, &v, 1, &len, &flags);
        r.err = PrmErrno;
        if (r.rc == 0) r.data.assign(buf, static_cast<size_t>(len));
        return r;
    }
    // A new state of the daemon (a new sequence number).
    void publish() { g_d.seq += 2; }

    sec_key_desc des_md5_{}, old_{}, des_cbc_{};
    std::unique_ptr<Peer> peer_;
};

TEST_F(PrmSec, SignedDatagramsOfBothFormsAndByteOrdersVerify) {
    struct {
        const char* what;
        bool vorn, big;
    } cases[] = {{"Cluster, little-endian", false, false},
                 {"Cluster, big-endian", false, true},
                 {"VORN, little-endian", true, false},
                 {"VORN, big-endian", true, true}};
    for (auto& c : cases) {
        g_d.vorn = c.vorn;
        // The key type goes with the form: the DES_CBC key for VORN, the DES_MD5 key for Cluster.
        g_d.current = c.vorn ? des_cbc_ : des_md5_;
        publish();
        Seal s;
        s.vorn = c.vorn;
        s.big = c.big;
        s.key = &g_d.current;
        peer_->send(signed_datagram("payload", s));
        const Recv r = recv();
        EXPECT_EQ(r.rc, 0) << c.what << " " << r.err;
        EXPECT_EQ(r.data, "payload") << c.what;
        EXPECT_EQ(r.node, 2) << c.what;
    }
    // One accepted datagram for each of the four cases.
    EXPECT_EQ(PrmNodeData[2].CB.N_SecRecvGood, 4);
    long ver = 0;
    EXPECT_EQ(PrmSecStatus(&ver), 1);
    EXPECT_EQ(ver, 5);
    EXPECT_EQ(PrmSecStatus(nullptr), 1);
}

TEST_F(PrmSec, BadlySignedDatagramsAreRefusedWithTheirCodes) {
    publish();
    struct {
        const char* what;
        std::function<void(Seal&)> change;
        int err;
    } cases[] = {
        {"a changed payload byte", [](Seal& s) { s.tamper = 3; }, PRM_EBADSIG},
        {"signed 121 s ago", [](Seal& s) { s.age = 121; }, PRM_ETOOOLD},
        {"signed 121 s ahead", [](Seal& s) { s.age = -121; }, PRM_ETOOOLD},
        {"signed 120 s ago", [](Seal& s) { s.age = 120; }, 0},
        {"signed 120 s ahead", [](Seal& s) { s.age = -120; }, 0},
        {"unknown key version", [](Seal& s) { s.keyver = 77; }, PRM_ENOKEY},
        {"previous key from the cache", [this](Seal& s) { s.key = &old_; }, 0},
        {"secure bit clear", [](Seal& s) { s.flag = 0x0800; }, PRM_ENOTSECURE},
        {"VORN form to a Cluster node", [](Seal& s) { s.ver = 1; }, PRM_EBADSIG},
        {"signature length 129", [](Seal& s) { s.sign_len = 129; }, PRM_EBADSIG},
        {"signature past the datagram", [](Seal& s) { s.cut = 3; }, PRM_EBADSIG},
        {"trailer header cut", [](Seal& s) { s.cut = 30; }, PRM_EBADSIG},
    };
    for (auto& c : cases) {
        Seal s;
        s.key = &des_md5_;
        c.change(s);
        // Ages are whole seconds and the limit is 120. Signed late in a second with age 120, a
        // datagram could be checked in the next one as 121 and refused; one dated 121 s ahead
        // could shrink to 120 and pass.
        if (s.age != 0) second_start();
        peer_->send(signed_datagram("payload", s));
        const Recv r = recv();
        if (c.err == 0) {
            EXPECT_EQ(r.rc, 0) << c.what << " " << r.err;
        } else {
            EXPECT_EQ(r.rc, PRM_SECERR) << c.what;
            EXPECT_EQ(r.err, c.err) << c.what;
        }
    }
    // Security on and a plain datagram.
    peer_->send(plain_datagram("plain"));
    Recv r = recv();
    EXPECT_EQ(r.rc, PRM_SECERR);
    EXPECT_EQ(r.err, PRM_ENOTSECURE);
    // Nine of the twelve cases are refused (both 120 s cases and the cached key pass), and the
    // plain datagram makes ten.
    EXPECT_EQ(PrmCb.N_SecRecvFailed, 10);
    // Security off: signed and plain datagrams are taken.
    g_d.on = 0;
    publish();
    Seal s;
    s.key = &des_md5_;
    peer_->send(signed_datagram("signed", s));
    r = recv();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, "signed");
    peer_->send(plain_datagram("plain"));
    r = recv();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, "plain");
}

TEST_F(PrmSec, TheLibrarySignsWhatItSendsInTheDaemonsForm) {
    for (int vorn = 0; vorn < 2; ++vorn) {
        g_d.vorn = vorn;
        g_d.current = vorn ? des_cbc_ : des_md5_;
        publish();
        char m[] = "outgoing";
        ASSERT_EQ(PrmSendTo(2, m, 8, 10 + vorn, PRM_SEND_OOB), 0);
        auto got = peer_->take();
        ASSERT_TRUE(got);
        EXPECT_TRUE(verifies(*got, vorn != 0, &g_d.current)) << vorn;
        // An acknowledged message's handshake is signed too.
        ASSERT_EQ(PrmSendTo(2, m, 8, 20 + vorn, 0), 0);
        got = peer_->take();
        ASSERT_TRUE(got);
        EXPECT_TRUE(verifies(*got, vorn != 0, &g_d.current)) << vorn;
        // The peer never answers the handshake, so message 20 + vorn would stay pending. It is
        // given up before the next form is published.
        PrmResult_t r{2, 20 + vorn, -1, 0, 1};
        PrmGiveUp(r, 1);
    }
    EXPECT_EQ(PrmNodeData[2].CB.N_SecXmitted, 4);
}

// The whole-datagram setting: the VORN-compatible trailer signs every byte.
// A captured DATA re-aimed at the next sequence number with new data of the
// same length is refused and leaves the sequence alone; so is a datagram of
// a node that signs headers only (the setting is for clusters whose every
// node has it).  What the library sends verifies over the whole datagram.
TEST_F(PrmSec, WholeDatagramSettingSignsEveryByteOfTheVornForm) {
    PrmSecWhole = 1;
    g_d.vorn = 1;
    g_d.current = des_cbc_;
    publish();
    Seal syn;
    syn.vorn = syn.whole = true;
    syn.key = &des_cbc_;
    syn.type = PRM_MSG_SYN;
    syn.seq1 = 0x1111;
    syn.seq2 = 0x2222;
    peer_->send(signed_datagram("", syn));
    // A SYN brings the caller no data, so PRM_NODATA is the good result here; the SYNACK goes out
    // during this call.
    EXPECT_EQ(recv().rc, PRM_NODATA);
    auto ack = peer_->take();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(verifies(*ack, true, &des_cbc_, true));
    EXPECT_FALSE(verifies(*ack, true, &des_cbc_, false));
    // It carries back the value of node 2's SYN.
    EXPECT_EQ(get(&(*ack)[10], 2, false), 0x1111u);
    EXPECT_EQ(get(&(*ack)[8], 2, false), 0x2222u);
    // The number the library expects on node 2's first DATA; the cases below count from it.
    const auto next = static_cast<uint16_t>(get(&(*ack)[14], 2, false));  // SYNACK's SeqNbr2

    struct {
        const char* what;
        uint16_t seq;
        std::function<void(Seal&)> change;
        int err;  // 0: delivered
    } cases[] = {
        {"in sequence", next, [](Seal&) {}, 0},
        {"captured, re-aimed at the next number, new data", next,
         [&](Seal& s) {
             s.reaim = uint16_t(next + 1);
             s.tamper = 0;
         },
         PRM_EBADSIG},
        {"captured for node 3, sent to this node", next, [](Seal& s) { s.dst = 3; }, PRM_EBADSIG},
        {"signed over the header only", uint16_t(next + 1), [](Seal& s) { s.whole = false; },
         PRM_EBADSIG},
        {"the sender's next message", uint16_t(next + 1), [](Seal&) {}, 0},
    };
    // The cases run in order on one connection. If next is 500, DATA 500 is delivered, three
    // datagrams are refused, and then 501 is still taken, which shows that the refused ones did
    // not move the sequence.
    for (auto& c : cases) {
        Seal s;
        s.vorn = s.whole = true;
        s.key = &des_cbc_;
        s.type = PRM_MSG_DATA;
        s.seq1 = c.seq;
        s.presumed = uint16_t(c.seq - 1);
        c.change(s);
        Bytes d = signed_datagram("data", s);
        // The signature was made over DestNode 3; writing 1 into the finished bytes leaves it
        // stale, hence PRM_EBADSIG.
        if (s.dst != 1) {
            // Re-aimed at this node after signing for another.
            put(&d[6], 1, 2, false);
        }
        peer_->send(d);
        const Recv r = recv();
        if (c.err == 0) {
            EXPECT_EQ(r.rc, 0) << c.what << " " << r.err;
            EXPECT_EQ(r.data, "data") << c.what;
            // Taking the acknowledgement also empties the peer's queue, so that the take() after
            // the loop gets the outgoing message.
            EXPECT_TRUE(peer_->take()) << c.what;  // its acknowledgement
        } else {
            EXPECT_EQ(r.rc, PRM_SECERR) << c.what;
            EXPECT_EQ(r.err, c.err) << c.what;
        }
    }
    char m[] = "outgoing";
    ASSERT_EQ(PrmSendTo(2, m, 8, 40, PRM_SEND_OOB), 0);
    auto got = peer_->take();
    ASSERT_TRUE(got);
    EXPECT_TRUE(verifies(*got, true, &des_cbc_, true));
}

TEST_F(PrmSec, SigningFailsClosed) {
    // The daemon's state never read: nothing is sent, nothing taken.
    g_d.readable = false;
    char m[] = "secret";
    // PrmSendTo still returns 0; the failure comes through the result callback, so a caller that
    // looks only at the return value would miss it.
    ASSERT_EQ(PrmSendTo(2, m, 6, 31, 0), 0);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].ApplHandle, 31);
    EXPECT_EQ(g_results[0].RC, -1);
    EXPECT_EQ(g_results[0].Errno, PRM_ENOSEC);
    EXPECT_FALSE(peer_->take(300));
    PrmGiveUp(g_results[0], 1);
    peer_->send(plain_datagram("plain"));
    Recv r = recv();
    // The missing state gives -1 with PRM_ENOSEC, unlike PRM_SECERR, which reports a fault of the
    // datagram itself.
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, PRM_ENOSEC);

    // Loaded once, then unreadable: the last state stays in force.
    g_d.readable = true;
    g_results.clear();
    ASSERT_EQ(PrmSendTo(2, m, 6, 32, PRM_SEND_OOB), 0);
    auto got = peer_->take();
    ASSERT_TRUE(got);
    EXPECT_TRUE(verifies(*got, false, &des_md5_));
    // The sequence number moves on but the state behind it cannot be read; further down the number
    // itself becomes unreadable too. In both steps the peer must still see signatures under the
    // key loaded first.
    g_d.info_ok = false;
    publish();
    ASSERT_EQ(PrmSendTo(2, m, 6, 33, PRM_SEND_OOB), 0);
    got = peer_->take();
    ASSERT_TRUE(got);
    EXPECT_TRUE(verifies(*got, false, &des_md5_));
    g_d.readable = false;
    ASSERT_EQ(PrmSendTo(2, m, 6, 34, PRM_SEND_OOB), 0);
    got = peer_->take();
    ASSERT_TRUE(got);
    EXPECT_TRUE(verifies(*got, false, &des_md5_));
    peer_->send(plain_datagram("plain"));
    r = recv();
    EXPECT_EQ(r.rc, PRM_SECERR);
    EXPECT_EQ(r.err, PRM_ENOTSECURE);

    // A key that cannot sign: the message fails, nothing leaves unsigned.
    g_d.readable = g_d.info_ok = true;
    // This state is read without error, but its key is empty. The earlier key must not be used in
    // its place, unlike after a failed read.
    g_d.current = sec_key_desc{};
    publish();
    g_results.clear();
    ASSERT_EQ(PrmSendTo(2, m, 6, 35, PRM_SEND_OOB), 0);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].RC, -1);
    EXPECT_EQ(g_results[0].Errno, PRM_ENOSEC);
    EXPECT_FALSE(peer_->take(300));
    EXPECT_EQ(PrmMessages(), 0);

    // The VORN trailer counts in the signed 16-bit Length: a datagram it
    // would carry past 32767 bytes cannot be signed (its Length would read
    // negative) and is not sent; the largest that fits is.
    g_d.vorn = 1;
    g_d.current = des_cbc_;
    publish();
    g_results.clear();
    static char big[32767 - 16];
    // The array holds 32767 - 16 = 32751 bytes. Less the 20-byte trailer and plus one, that is
    // 32732 bytes of data, and 16 + 32732 + 20 = 32768 is one past the limit. The later send has
    // one byte less and makes exactly 32767.
    ASSERT_EQ(PrmSendTo(2, big, sizeof big - kPrmSecVornTrailer + 1, 36, PRM_SEND_OOB), 0);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].RC, -1);
    EXPECT_EQ(g_results[0].Errno, PRM_ENOSEC);
    EXPECT_FALSE(peer_->take(300));
    ASSERT_EQ(PrmSendTo(2, big, sizeof big - kPrmSecVornTrailer, 37, PRM_SEND_OOB), 0);
    got = peer_->take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 32767u);
    EXPECT_TRUE(verifies(*got, true, &des_cbc_));
}

}  // namespace
