// ackrelay's engine on one host: the library on the port of "viz" on every
// address, a peer played by a plain UDP socket on 127.0.0.2 (and 127.0.0.3)
// that speaks the datagrams by hand, and the heartbeat-client table filled
// with routes the test chooses.  Runs in the sandbox (private loopback, the
// root that raw ICMP sockets need).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "prm_internal.h"

namespace {

const int kTimeScale = (setenv("QV_TIME_SCALE", "0.05", 1), 0);  // one second is 50 ms

using Bytes = std::vector<uint8_t>;

struct Route {
    enum Kind { kIp, kDaemon, kNone } kind = kIp;
    std::vector<uint32_t> hops;
};
std::map<int, Route> g_routes;
int g_hb_errno = 0;
bool g_daemon_refuse = false;
std::vector<std::pair<Bytes, std::vector<int>>> g_daemon;  // datagram, nodes
std::vector<PrmResult_t> g_results;
std::function<void(PrmResult_t)> g_oncb;

int stub_my_node(short* n) {
    *n = 1;
    return kHbSuccess;
}
int stub_ip_route(int node, uint32_t (*route)[kPrmMaxHops], uint16_t* hops) {
    auto it = g_routes.find(node);
    if (it == g_routes.end() || it->second.kind != Route::kIp) {
        g_hb_errno = it != g_routes.end() && it->second.kind == Route::kDaemon ? 49 : 6;
        return kHbFailure;
    }
    for (size_t i = 0; i < it->second.hops.size(); ++i) (*route)[i] = it->second.hops[i];
    *hops = static_cast<uint16_t>(it->second.hops.size());
    return kHbSuccess;
}
int stub_errno() { return g_hb_errno; }
int stub_mcast(struct iovec* iov, int cnt, int, int* nodes, int num) {
    if (g_daemon_refuse) return kHbFailure;
    Bytes b;
    for (int i = 0; i < cnt; ++i) {
        auto* p = static_cast<uint8_t*>(iov[i].iov_base);
        b.insert(b.end(), p, p + iov[i].iov_len);
    }
    g_daemon.emplace_back(b, std::vector<int>(nodes, nodes + num));
    return kHbSuccess;
}

// The daemon's security state: off, nothing loaded.
int stub_sec_seq(uint32_t* seq) {
    *seq = 2;
    return kHbSuccess;
}
int stub_sec_info(PrmSecStatus_t* now, PrmSecStatus_t* prev, PrmKeyCache_t* cache) {
    *now = PrmSecStatus_t{};
    *prev = PrmSecStatus_t{};
    *cache = PrmKeyCache_t{};
    return kHbSuccess;
}
int stub_sec_free(PrmSecStatus_t*, PrmSecStatus_t*, PrmKeyCache_t*) { return kHbSuccess; }

void record(PrmResult_t r) {
    g_results.push_back(r);
    if (g_oncb) g_oncb(r);
}

uint32_t addr(const char* a) { return inet_addr(a); }

// A datagram as a peer writes it: the header in the given byte order.
Bytes datagram(uint16_t type, int16_t src, int16_t dst, uint16_t presumed, uint16_t seq1,
               uint16_t seq2, const std::string& data = "", bool big = false,
               std::optional<int> length = std::nullopt) {
    Bytes b(16 + data.size());
    const uint16_t tag = big ? PRM_ENDIAN_BIG : PRM_ENDIAN_LITTLE;
    const uint16_t t = htons(static_cast<uint16_t>((type & ~PRM_ENDIAN_MASK) | tag));
    memcpy(b.data(), &t, 2);
    const uint16_t f[7] = {
        static_cast<uint16_t>(length.value_or(16 + static_cast<int>(data.size()))),
        static_cast<uint16_t>(src),
        static_cast<uint16_t>(dst),
        0,
        presumed,
        seq1,
        seq2};
    for (int i = 0; i < 7; ++i) {
        const uint16_t v = big ? htons(f[i]) : f[i];
        memcpy(b.data() + 2 + 2 * i, &v, 2);
    }
    memcpy(b.data() + 16, data.data(), data.size());
    return b;
}

// The datagram with ConnNbr set (little-endian sender).
Bytes with_conn(Bytes b, uint16_t conn) {
    memcpy(b.data() + 8, &conn, 2);
    return b;
}

struct Got {
    PrmHdr_t h{};
    std::string data;
};

class Peer {
  public:
    explicit Peer(const char* a) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = static_cast<in_port_t>(PrmCb.Port);
        s.sin_addr.s_addr = addr(a);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
    }
    ~Peer() { close(fd_); }
    bool ok() const { return ok_; }
    // The next datagram the library sent this peer, decoded.
    std::optional<Got> take(int ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return std::nullopt;
        uint8_t b[65536];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n < 16) return std::nullopt;
        Got g;
        memcpy(&g.h, b, 16);
        struct iovec v {
            &g.h, 16
        };
        struct msghdr mh {};
        mh.msg_iov = &v;
        mh.msg_iovlen = 1;
        DecodeEndianFromMsgTransfer(&mh, nullptr);
        g.data.assign(reinterpret_cast<char*>(b) + 16, static_cast<size_t>(n - 16));
        return g;
    }
    bool quiet(int ms = 150) { return !take(ms).has_value(); }
    void send(const Bytes& d) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = static_cast<in_port_t>(PrmCb.Port);
        s.sin_addr.s_addr = addr("127.0.0.1");
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

struct Recv {
    int rc = 0, node = -1, len = 0, err = 0;
    unsigned long flags = 0;
    std::string data;
};

class PrmCore : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)kTimeScale;
        reset();
        char svc[] = "viz";
        int fd = -1;
        ASSERT_EQ(PrmBaseInit(svc, &fd, nullptr), 0) << PrmErrno;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        PrmHb = PrmHbClientRoutines_t{};
        PrmHb.hb_get_my_node_number = stub_my_node;
        PrmHb.hb_read_ip_route = stub_ip_route;
        PrmHb.hb_get_errno = stub_errno;
        PrmHb.hb_daemon_route_mcast = stub_mcast;
        PrmHb.hb_get_security_sequence = stub_sec_seq;
        PrmHb.hb_get_security_infomation = stub_sec_info;
        PrmHb.hb_free_security_info_keys = stub_sec_free;
        PrmCb.ThisNode = 1;
        PrmCb.CbFn[PrmSRCIndex] = record;
        PrmClusterMode |= kModeSRC;
        ASSERT_EQ(PrmSet(1, 3, 0, 1), 0);
        g_routes = {{2, {Route::kIp, {addr("127.0.0.2")}}}, {3, {Route::kIp, {addr("127.0.0.3")}}}};
        peer2 = std::make_unique<Peer>("127.0.0.2");
        peer3 = std::make_unique<Peer>("127.0.0.3");
        ASSERT_TRUE(peer2->ok() && peer3->ok());
    }
    void TearDown() override {
        peer2.reset();
        peer3.reset();
        reset();
    }
    static void reset() {
        for (auto& d : PrmNodeData) {
            PrmMsg_t* m = nullptr;
            while (DeqMsg(&m, &d.CB.PrmPreTxQ) == 0) {
            }
        }
        while (PrmMsgList.head != nullptr) PrmDeallocMsg(PrmMsgList.head);
        if (PrmClusterMode & kModeBase) close(PrmCb.ReadSock);
        if (PrmCb.ICMPSock > 0) close(PrmCb.ICMPSock);
        PrmClusterMode = 0;
        PrmSecWhole = 0;
        prmsec_reset_for_tests();
        g_results.clear();
        g_daemon.clear();
        g_oncb = nullptr;
        g_daemon_refuse = false;
    }
    // One datagram through the receive path.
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
        r.rc = PrmRecvMsg(&r.node, &v, 1, &r.len, &r.flags);
        r.err = PrmErrno;
        if (r.rc == 0) r.data.assign(buf, static_cast<size_t>(r.len));
        return r;
    }
    // Brings node 2 in sync: the library's SYN answered with a SYNACK
    // (peer's SndUna 500, the library's next number 7).
    void sync2() {
        send2("first", 1);
        auto syn = peer2->take();
        ASSERT_TRUE(syn);
        ASSERT_EQ(syn->h.MsgType & 0x1F, PRM_MSG_SYN);
        peer2->send(datagram(PRM_MSG_SYNACK, 2, 1, 0, 500, 7));
        EXPECT_EQ(recv().rc, PRM_NODATA);
        auto data = peer2->take();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->h.MsgType & 0x1F, PRM_MSG_DATA);
        EXPECT_EQ(data->h.SeqNbr1, 7);
        EXPECT_EQ(data->h.PresumedNxt, 6);
        EXPECT_EQ(data->data, "first");
        peer2->send(datagram(PRM_MSG_DATAACK, 2, 1, 0, 0, 8));
        EXPECT_EQ(recv().rc, PRM_NODATA);
        ASSERT_EQ(g_results.size(), 1u);
        g_results.clear();
    }
    // This node starts again, as a new process would.
    void restart() {
        TearDown();
        SetUp();
    }
    int send2(const std::string& s, int handle, unsigned long flags = 0, int node = 2) {
        bufs_.push_back(std::make_unique<std::string>(s));
        return PrmSendTo(node, bufs_.back()->data(), static_cast<int>(s.size()), handle, flags);
    }
    // Lets the library's timers run for about `ms` milliseconds.
    void run_timers(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            timeval t = PrmNextTime();
            int wait = t.tv_sec < 0 ? 5 : static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000);
            usleep(static_cast<useconds_t>(std::min(wait, 5)) * 1000 + 100);
            PrmRetry();
        }
    }
    std::unique_ptr<Peer> peer2, peer3;
    std::vector<std::unique_ptr<std::string>> bufs_;
};

TEST(PrmHeader, BigAndLittleEndianSendersDecodeAlike) {
    // One DATA header as a little-endian and as a big-endian sender write it.
    const Bytes le = {0x08, 0x01, 0x15, 0x00, 0x02, 0x00, 0x01, 0x00,
                      0x00, 0x00, 0x06, 0x00, 0x07, 0x00, 0x00, 0x00};
    const Bytes be = {0x04, 0x01, 0x00, 0x15, 0x00, 0x02, 0x00, 0x01,
                      0x00, 0x00, 0x00, 0x06, 0x00, 0x07, 0x00, 0x00};
    for (const Bytes* b : {&le, &be}) {
        PrmHdr_t h;
        memcpy(&h, b->data(), 16);
        struct iovec v {
            &h, 16
        };
        struct msghdr mh {};
        mh.msg_iov = &v;
        mh.msg_iovlen = 1;
        PrmMsgType_t tag = 0;
        ASSERT_EQ(DecodeEndianFromMsgTransfer(&mh, &tag), 0);
        EXPECT_EQ(tag, b == &le ? PRM_ENDIAN_LITTLE : PRM_ENDIAN_BIG);
        EXPECT_EQ(h.MsgType, PRM_MSG_DATA | PRM_ENDIAN_LITTLE);
        EXPECT_EQ(h.Length, 21);
        EXPECT_EQ(h.SrcNode, 2);
        EXPECT_EQ(h.DestNode, 1);
        EXPECT_EQ(h.PresumedNxt, 6);
        EXPECT_EQ(h.SeqNbr1, 7);
    }
    // Tags 0 and 0x0C00 are big-endian too; the encoder writes MsgType alone
    // big-endian with this host's tag.
    for (uint16_t tag : {0x0000, 0x0C00}) {
        PrmHdr_t h{htons(static_cast<uint16_t>(PRM_MSG_SYN | tag)), htons(16), 0, 0, 0, 0, 0, 0};
        struct iovec v {
            &h, 16
        };
        struct msghdr mh {};
        mh.msg_iov = &v;
        mh.msg_iovlen = 1;
        DecodeEndianFromMsgTransfer(&mh, nullptr);
        EXPECT_EQ(h.Length, 16);
        ASSERT_EQ(EncodeEndianToMsgTransfer(&mh), 0);
        const uint8_t* p = reinterpret_cast<uint8_t*>(&h);
        EXPECT_EQ(p[0], 0x08);
        EXPECT_EQ(p[1], 0x04);
    }
    struct msghdr empty {};
    EXPECT_EQ(EncodeEndianToMsgTransfer(&empty), PRM_EBADMSG);
    EXPECT_EQ(DecodeEndianFromMsgTransfer(&empty, nullptr), PRM_EBADMSG);
    EXPECT_EQ(DecodeEndianFromMsgTransfer(nullptr, nullptr), PRM_EBADMSG);
}

TEST(PrmHeader, SequenceNumbersCompareAcrossTheWrap) {
    struct {
        uint16_t a, b;
        bool later;
    } cases[] = {{0, 65535, true},  {65535, 0, false}, {5, 5, false},
                 {32768, 0, false}, {0, 32768, false}, {100, 90, true}};
    for (auto c : cases) EXPECT_EQ(PrmSeqLater(c.a, c.b) != 0, c.later) << c.a << " " << c.b;
}

TEST(PrmQueue, UrgentEntriesOvertakeOrdinaryOnesInTheirOrder) {
    PrmMsg_t a{}, b{}, u1{}, u2{};
    a.ApplHandle = 1;
    b.ApplHandle = 2;
    u1.ApplHandle = 3;
    u2.ApplHandle = 4;
    PrmPreTxQ_t q{};
    EnqMsg(&a, &q);
    EnqMsg(&b, &q);
    EnqUrgentMsg(&u1, &q);
    EnqUrgentMsg(&u2, &q);
    EXPECT_EQ(SizeQ(&q), 4);
    std::vector<int> order;
    PrmMsg_t* m = nullptr;
    while (DeqMsg(&m, &q) == 0) order.push_back(m->ApplHandle);
    EXPECT_EQ(order, (std::vector<int>{3, 4, 1, 2}));
    EXPECT_EQ(PrmErrno, PRM_EQEMPTY);
    EXPECT_EQ(EmptyQ(&q), 1);
    // Purging a shared handle takes the first entry only.
    a.UseCnt = b.UseCnt = 1;
    b.ApplHandle = 1;
    EnqMsg(&a, &q);
    EnqMsg(&b, &q);
    EXPECT_EQ(PurgeMsgFromQ(&q, 1), 0);
    EXPECT_EQ(a.UseCnt, 0);
    EXPECT_EQ(b.UseCnt, 1);
    EXPECT_EQ(PurgeMsgFromQ(&q, 99), 0);
    EXPECT_EQ(SizeQ(&q), 1);
    DeqMsg(&m, &q);
}

TEST(PrmApi, TextsTrailerAndSettings) {
    EXPECT_STREQ(PrmStrerror(1099), "Internal PRM error");
    EXPECT_STREQ(PrmStrerror(1037), "Unknown PRM error");
    EXPECT_STREQ(PrmStrerror(1000), "Unknown PRM error");
    EXPECT_STREQ(PrmStrerror(1018), "Bad PRM message seqence number receipt");
    EXPECT_STREQ(PrmStrerror(1028), "PrmGiveUp() removes PrmPreTxQ msgs");
    EXPECT_STREQ(PrmStrerror(1036), "Unable to generate or send session key - using asym keys");
    EXPECT_STREQ(PrmStrerror(110), strerror(110));
    EXPECT_EQ(PrmMaxTrailerSize(), 268);
    PrmCb.IntervalSecs = PrmCb.Intervals = 0;
    EXPECT_EQ(PrmSet(0, 3, 0, 1), -1);
    EXPECT_EQ(PrmErrno, EINVAL);
    EXPECT_EQ(PrmCb.Intervals, 0);
    EXPECT_EQ(PrmSet(2, 0, 0, 1), -1);
    EXPECT_EQ(PrmCb.IntervalSecs, 2);
    EXPECT_EQ(PrmSet(2, 3, -1, 1), -1);
    EXPECT_EQ(PrmSet(2, 3, 0, 1), 0);
}

TEST_F(PrmCore, SendRefusalsLeaveNothingBehind) {
    char b[40000] = {};
    struct iovec nine[9];
    for (auto& v : nine) v = {b, 1};
    struct iovec zero {
        b, 0
    };
    struct iovec big {
        b, 32768 - 16
    };
    struct {
        const char* what;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"flag 1", [&] { return PrmSendTo(2, b, 1, 1, 1); }, EINVAL},
        {"nine buffers", [&] { return PrmSendMsg(2, nine, 9, 1, 0); }, EINVAL},
        {"empty buffer", [&] { return PrmSendMsg(2, &zero, 1, 1, 0); }, EINVAL},
        {"too long", [&] { return PrmSendMsg(2, &big, 1, 1, 0); }, EINVAL},
        {"to itself", [&] { return PrmSendTo(1, b, 1, 1, 0); }, PRM_ESELF},
        {"unknown node", [&] { return PrmSendTo(5000, b, 1, 1, 0); }, PRM_EDESTNOTINCONFIG},
        {"DRC node", [&] { return PrmSendTo(0x10000001, b, 1, 1, 0); }, PRM_ECLUSTER},
        {"mcast with itself",
         [&] {
             int n[] = {2, 1};
             return PrmMcastTo(n, 2, b, 1, 1, 0);
         },
         PRM_ESELF},
        {"mcast mixed",
         [&] {
             int n[] = {2, 0x10000001};
             return PrmMcastTo(n, 2, b, 1, 1, 0);
         },
         PRM_ECLUSTER},
        {"mcast no nodes",
         [&] {
             int n[] = {2};
             return PrmMcastTo(n, 0, b, 1, 1, 0);
         },
         EINVAL},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(PrmErrno, c.err) << c.what;
        EXPECT_EQ(PrmMessages(), 0) << c.what;
        EXPECT_EQ(PrmWaiting(), 0) << c.what;
    }
    EXPECT_TRUE(g_results.empty());
    EXPECT_TRUE(peer2->quiet());
    // The largest datagram that fits is taken.
    struct iovec most {
        b, 32767 - 16
    };
    EXPECT_EQ(PrmSendMsg(2, &most, 1, 1, 0), 0);
}

TEST_F(PrmCore, HandshakeDataAndAcknowledgement) {
    send2("first", 1);
    EXPECT_EQ(send2("second", 2), 0);
    EXPECT_EQ(PrmWaiting(), 2);  // one in the window, one queued
    auto syn = peer2->take();
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->h.MsgType & 0x1F, PRM_MSG_SYN);
    EXPECT_EQ(syn->h.Length, 16);
    EXPECT_EQ(syn->h.SrcNode, 1);
    EXPECT_EQ(syn->h.DestNode, 2);
    peer2->send(datagram(PRM_MSG_SYNACK, 2, 1, 0, 500, 7));
    EXPECT_EQ(recv().rc, PRM_NODATA);
    auto d1 = peer2->take();
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1->h.SeqNbr1, 7);
    EXPECT_EQ(d1->h.Length, 16 + 5);
    EXPECT_TRUE(peer2->quiet());  // the second waits for the window
    // A stale or far-ahead acknowledgement completes nothing.
    for (uint16_t ack : {7, 200}) {
        peer2->send(datagram(PRM_MSG_DATAACK, 2, 1, 0, 0, ack));
        EXPECT_EQ(recv().rc, PRM_NODATA);
    }
    EXPECT_TRUE(g_results.empty());
    peer2->send(datagram(PRM_MSG_DATAACK, 2, 1, 0, 0, 8));
    EXPECT_EQ(recv().rc, PRM_NODATA);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].Node, 2);
    EXPECT_EQ(g_results[0].ApplHandle, 1);
    EXPECT_EQ(g_results[0].RC, 0);
    EXPECT_EQ(g_results[0].UseCnt, 0);
    auto d2 = peer2->take();
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->h.SeqNbr1, 8);
    EXPECT_EQ(d2->h.PresumedNxt, 7);
    EXPECT_EQ(d2->data, "second");
    peer2->send(datagram(PRM_MSG_DATAACK, 2, 1, 0, 0, 9, "", /*big=*/true));
    EXPECT_EQ(recv().rc, PRM_NODATA);
    EXPECT_EQ(g_results.size(), 2u);
    EXPECT_EQ(PrmMessages(), 0);
    EXPECT_EQ(PrmWaiting(), 0);
}

TEST_F(PrmCore, ReceivingDeliversOnceInOrderAndSkipsOnlyPresumedGaps) {
    peer2->send(datagram(PRM_MSG_DATA, 2, 1, 0, 40, 0, "early"));
    EXPECT_EQ(recv().rc, PRM_NODATA);  // not in sync: a SYN answers
    auto syn = peer2->take();
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->h.MsgType & 0x1F, PRM_MSG_SYN);
    peer2->send(datagram(PRM_MSG_SYNACK, 2, 1, 0, 40, 0));
    EXPECT_EQ(recv().rc, PRM_NODATA);
    struct {
        const char* what;
        Bytes dgram;
        int rc;
        int ack;  // SeqNbr2 of the DATAACK the peer gets, -1 none
    } cases[] = {
        {"expected", datagram(PRM_MSG_DATA, 2, 1, 39, 40, 0, "m40"), 0, 41},
        {"duplicate", datagram(PRM_MSG_DATA, 2, 1, 39, 40, 0, "m40"), PRM_NODATA, 41},
        {"big-endian sender", datagram(PRM_MSG_DATA, 2, 1, 40, 41, 0, "m41", true), 0, 42},
        {"gap not presumed", datagram(PRM_MSG_DATA, 2, 1, 41, 44, 0, "m44"), -1, -1},
        {"gap presumed", datagram(PRM_MSG_DATA, 2, 1, 44, 44, 0, "m44"), 0, 45},
        {"no-ack", datagram(PRM_MSG_DATA | PRM_MSG_NOACK, 2, 1, 44, 45, 0, "na"), 0, -1},
        // Its copy is a duplicate at once, although no acknowledgement
        // moved the expected number; the sender's next messages follow.
        {"no-ack replayed", datagram(PRM_MSG_DATA | PRM_MSG_NOACK, 2, 1, 44, 45, 0, "na"),
         PRM_NODATA, -1},
        {"next no-ack", datagram(PRM_MSG_DATA | PRM_MSG_NOACK, 2, 1, 46, 46, 0, "nb"), 0, -1},
        {"no-ack replayed again", datagram(PRM_MSG_DATA | PRM_MSG_NOACK, 2, 1, 46, 46, 0, "nb"),
         PRM_NODATA, -1},
        {"acknowledged after no-ack", datagram(PRM_MSG_DATA, 2, 1, 47, 47, 0, "m47"), 0, 48},
        {"out of band", datagram(PRM_MSG_DATA | PRM_MSG_OOB, 2, 1, 0, 0, 0, "oob"), 0, -1},
    };
    for (auto& c : cases) {
        peer2->send(c.dgram);
        Recv r = recv();
        EXPECT_EQ(r.rc, c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(r.node, 2) << c.what;
            EXPECT_EQ(r.data, std::string(reinterpret_cast<char*>(c.dgram.data()) + 16,
                                          c.dgram.size() - 16))
                << c.what;
        }
        if (c.rc == -1) {
            EXPECT_EQ(r.err, PRM_EBADSEQ) << c.what;
        }
        if (c.ack >= 0) {
            auto a = peer2->take();
            ASSERT_TRUE(a) << c.what;
            EXPECT_EQ(a->h.MsgType & 0x1F, PRM_MSG_DATAACK) << c.what;
            EXPECT_EQ(a->h.SeqNbr2, c.ack) << c.what;
        } else {
            EXPECT_TRUE(peer2->quiet()) << c.what;
        }
    }
    EXPECT_EQ(PrmNodeData[2].CB.BadSeqCnt, 1);
}

// Under the whole-datagram setting a SYN carries a value that its SYNACK
// must carry back (in PresumedNxt and ConnNbr).  A SYNACK and DATA captured
// before this node restarted deliver nothing after it, and DATA of an
// earlier exchange does not fit a new one that this node answered.
TEST_F(PrmCore, WholeDatagramSettingTiesEachSynackToItsSyn) {
    PrmSecWhole = 1;
    send2("first", 1);
    auto syn = peer2->take();
    ASSERT_TRUE(syn);
    ASSERT_EQ(syn->h.MsgType & 0x1F, PRM_MSG_SYN);
    const uint32_t value = syn->h.SeqNbr1 | uint32_t(syn->h.SeqNbr2) << 16;
    EXPECT_NE(value, 0u);
    auto synack = [](uint32_t v) {
        return with_conn(datagram(PRM_MSG_SYNACK, 2, 1, uint16_t(v), 500, 7), uint16_t(v >> 16));
    };
    // Another value: not this SYN's answer; the window's message waits.
    peer2->send(synack(value ^ 0x10000));
    EXPECT_EQ(recv().rc, PRM_NODATA);
    EXPECT_TRUE(peer2->quiet());
    EXPECT_EQ(PrmNodeData[2].CB.BadSYNACKCnt, 1);
    const Bytes captured_synack = synack(value);
    const Bytes captured_data = datagram(PRM_MSG_DATA, 2, 1, 499, 500, 0, "old");
    peer2->send(captured_synack);
    EXPECT_EQ(recv().rc, PRM_NODATA);
    auto data = peer2->take();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->h.SeqNbr1, 7);
    peer2->send(captured_data);
    EXPECT_EQ(recv().rc, 0);

    restart();
    PrmSecWhole = 1;
    peer2->send(captured_data);  // starts a handshake of the new node
    EXPECT_EQ(recv().rc, PRM_NODATA);
    auto syn2 = peer2->take();
    ASSERT_TRUE(syn2);
    EXPECT_EQ(syn2->h.MsgType & 0x1F, PRM_MSG_SYN);
    peer2->send(captured_synack);
    EXPECT_EQ(recv().rc, PRM_NODATA);
    peer2->send(captured_data);
    EXPECT_EQ(recv().rc, PRM_NODATA);
    EXPECT_EQ(PrmNodeData[2].CB.BadSYNACKCnt, 1);
    EXPECT_EQ(PrmNodeData[2].CB.State, SYNSent);

    // Node 3 starts a handshake with this node, which carries its value
    // back and gives node 3's numbers a fresh start in each incarnation.
    std::set<uint16_t> starts;
    for (int incarnation = 0; incarnation < 3; ++incarnation) {
        if (incarnation > 0) {
            restart();
            PrmSecWhole = 1;
        }
        peer3->send(datagram(PRM_MSG_SYN, 3, 1, 0, 0x1234, 0x5678));
        EXPECT_EQ(recv().rc, PRM_NODATA);
        auto ack = peer3->take();
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->h.MsgType & 0x1F, PRM_MSG_SYNACK);
        EXPECT_EQ(ack->h.PresumedNxt, 0x1234);
        EXPECT_EQ(uint16_t(ack->h.ConnNbr), 0x5678);
        const uint16_t next = ack->h.SeqNbr2;
        starts.insert(next);
        peer3->send(datagram(PRM_MSG_DATA, 3, 1, uint16_t(next - 1), next, 0, "fits"));
        Recv r = recv();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.data, "fits");
        ASSERT_TRUE(peer3->take());  // its acknowledgement
    }
    EXPECT_GT(starts.size(), 1u);
}

TEST_F(PrmCore, HostileDatagramsAreDroppedAsBadMessages) {
    sync2();
    const PrmNodeCB_t before = PrmNodeData[2].CB;
    struct {
        const char* what;
        Bytes dgram;
    } cases[] = {
        {"truncated header", Bytes{0x08, 0x01, 0x10, 0x00, 0x02}},
        {"length 40000", datagram(PRM_MSG_DATA, 2, 1, 7, 7, 0, "x", false, 40000)},
        {"length beyond the datagram", datagram(PRM_MSG_DATA, 2, 1, 7, 7, 0, "x", false, 60)},
        {"length below the header", datagram(PRM_MSG_DATA, 2, 1, 7, 7, 0, "x", false, 8)},
        {"retransmission flag on the wire", datagram(0x11, 2, 1, 0, 0, 0)},
        {"no kind", datagram(0x00, 2, 1, 0, 0, 0)},
        {"two kinds", datagram(0x03, 2, 1, 0, 0, 0)},
        {"unused bit", datagram(PRM_MSG_DATA | 0x2000, 2, 1, 7, 7, 0, "x")},
        {"peer-domain trailer bit", datagram(PRM_MSG_DATA | PRM_MSG_DRCEXT, 2, 1, 7, 7, 0, "x")},
        {"unknown sender", datagram(PRM_MSG_DATA, 5000, 1, 7, 7, 0, "x")},
        {"sender claims to be us", datagram(PRM_MSG_SYN, 1, 1, 0, 0, 0)},
        {"for another node", datagram(PRM_MSG_DATA, 2, 3, 7, 7, 0, "x")},
        {"larger than the buffers", datagram(PRM_MSG_DATA, 2, 1, 7, 7, 0, std::string(3000, 'x'))},
    };
    for (auto& c : cases) {
        peer2->send(c.dgram);
        Recv r = recv();
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.err, PRM_EBADMSG) << c.what;
    }
    EXPECT_EQ(memcmp(&before, &PrmNodeData[2].CB, sizeof before), 0);
    EXPECT_TRUE(g_results.empty());
    EXPECT_TRUE(peer2->quiet());
}

TEST_F(PrmCore, UnansweredMessageTimesOutAfterItsTransmissions) {
    send2("lost", 1);
    run_timers(400);  // 3 intervals of 50 ms and more
    int syns = 0;
    while (auto g = peer2->take(50)) syns += (g->h.MsgType & 0x1F) == PRM_MSG_SYN;
    EXPECT_EQ(syns, 3);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].RC, -1);
    EXPECT_EQ(g_results[0].Errno, ETIMEDOUT);
    EXPECT_EQ(g_results[0].UseCnt, 1);
    EXPECT_EQ(PrmNodeData[2].CB.Count[5], 1);
    timeval t = PrmNextTime();
    EXPECT_EQ(t.tv_sec, -1);  // the failed message waits for the caller
    EXPECT_EQ(PrmWaiting(), 1);
}

TEST_F(PrmCore, CallbacksDecideInsideTheCompletion) {
    sync2();
    // Try again twice from inside the callback, then give up the message and
    // the one queued behind it.
    int tries = 0;
    g_oncb = [&](PrmResult_t r) {
        if (r.RC != -1 || r.Errno != ETIMEDOUT) return;
        if (tries++ < 2) {
            EXPECT_EQ(PrmTryAgain(r), 0);
        } else {
            EXPECT_EQ(PrmGiveUp(r, 1), 0);
            EXPECT_EQ(PrmGiveUp(r, 1), -1);  // already decided
            EXPECT_EQ(PrmErrno, PRM_EWINDOWEMPTY);
        }
    };
    send2("doomed", 10);
    send2("queued", 11);
    run_timers(700);
    int data = 0;
    while (auto g = peer2->take(50)) {
        if ((g->h.MsgType & 0x1F) == PRM_MSG_DATA) {
            ++data;
            EXPECT_EQ(g->h.SeqNbr1, 8);
        }
    }
    EXPECT_EQ(data, 9);  // 3 transmissions, twice 3 more after each try
    ASSERT_EQ(g_results.size(), 4u);
    EXPECT_EQ(g_results[3].ApplHandle, 11);
    EXPECT_EQ(g_results[3].Errno, PRM_EGIVEUPQ);
    EXPECT_EQ(g_results[3].UseCnt, 0);
    EXPECT_EQ(PrmMessages(), 0);
    EXPECT_EQ(PrmWaiting(), 0);
    // The next message carries the abandoned number as presumed next, so the
    // receiver skips it.
    send2("after", 12);
    auto d = peer2->take();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->h.SeqNbr1, 9);
    EXPECT_EQ(d->h.PresumedNxt, 9);
    // Decisions on the wrong handle or node change nothing.
    PrmResult_t wrong{2, 99, -1, 110, 1};
    EXPECT_EQ(PrmGiveUp(wrong, 0), -1);
    EXPECT_EQ(PrmErrno, PRM_ENOHANDLE);
    wrong.Node = 3;
    EXPECT_EQ(PrmTryAgain(wrong), -1);
    EXPECT_EQ(PrmErrno, PRM_EWINDOWEMPTY);
    wrong.Node = 5000;
    EXPECT_EQ(PrmGiveUp(wrong, 0), -1);
    EXPECT_EQ(PrmErrno, PRM_EDESTNOTINCONFIG);
}

TEST_F(PrmCore, PurgeWaitingAndTheStateDump) {
    sync2();
    send2("in window", 20);
    send2("queued", 21);
    send2("queued too", 22);
    EXPECT_EQ(PrmWaiting(), 3);
    EXPECT_EQ(PrmPurge(21), 0);
    EXPECT_EQ(PrmWaiting(), 2);
    EXPECT_EQ(PrmPurge(21), -1);
    EXPECT_EQ(PrmErrno, PRM_ENOMSG);
    EXPECT_EQ(PrmPurge(20), 0);  // the window's: the next one goes out
    EXPECT_EQ(PrmWaiting(), 1);
    EXPECT_TRUE(g_results.empty());
    PrmSetDelayFactor(5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrmDumpState(2), 0);
    const std::string dump = testing::internal::GetCapturedStdout();
    PrmSetDelayFactor(0);
    const std::string want =
        "State variables for Node 2\n"
        "... State       = 2\t\t... Messages sent   = 3\n"
        "... ConnNbr     = 0\t\t... Timeout 1       = 0\n"
        "... SndNxt      = 10\t\t... Timeout 2       = 0\n"
        "... RcvNxt      = 500\t\t... Timeout 3       = 0\n"
        "... SndUna      = 9\t\t... Timeout 4       = 0\n"
        "... PresumedNxt = 9\t\t... Retry Limit     = 0\n"
        "... Unreachable = 0\t\t... Unreachable     = 0\n"
        "... Sinaddr     = 0200007f\t... Refused         = 0\n"
        "... IPSrcRtLen  = 0\n"
        "+++ Error counts = 0 0 0 0 0 0 0\n"
        "+++ Depth counts = 0 0 0 0 0 0\n"
        "... Sec/Xmitted = 0\t... Sec/RecvGood     = 0\n"
        "+++ SecRecvFailed = 0\n"
        "+++ Total delayed KB bytes=0, delay/KB=5 uSec.\n";
    EXPECT_EQ(dump, want);
    EXPECT_EQ(PrmDumpState(5000), -1);
    EXPECT_EQ(PrmErrno, EINVAL);
}

TEST_F(PrmCore, NoAckAndOutOfBandCompleteAtOnceWithOrWithoutRoute) {
    g_routes.erase(3);
    EXPECT_EQ(send2("oob", 30, PRM_SEND_OOB, 3), 0);
    EXPECT_EQ(send2("noack", 31, PRM_SEND_NOACK, 3), 0);
    ASSERT_EQ(g_results.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(g_results[i].ApplHandle, 30 + i);
        EXPECT_EQ(g_results[i].RC, 0);
    }
    EXPECT_EQ(PrmMessages(), 0);
    EXPECT_EQ(PrmNodeData[3].CB.SndNxt, 0);
    // Out of band to a node with a route: sent at once, outside sequencing.
    EXPECT_EQ(send2("oob2", 32, PRM_SEND_OOB), 0);
    auto g = peer2->take();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->h.MsgType & (PRM_MSG_OOB | 0x1F), PRM_MSG_OOB | PRM_MSG_DATA);
    EXPECT_EQ(g->h.SeqNbr1, 0);
    EXPECT_EQ(g_results.back().ApplHandle, 32);
}

// A no-ack DATA that completes without leaving (no route, daemon routing
// refused) has taken its sequence number all the same: the peer, still
// expecting that number, must be able to take the next DATA and the ones
// after it (it skips the number, as for a no-ack DATA lost on the way).
TEST_F(PrmCore, AnUnsentNoAckMessageLeavesThePairInStep) {
    struct {
        const char* what;
        Route route;
        bool refuse;
    } cases[] = {
        {"no route", {Route::kNone, {}}, false},
        {"daemon routing refused", {Route::kDaemon, {}}, true},
    };
    for (auto& c : cases) {
        restart();
        sync2();  // the peer now expects 8
        const Route direct = g_routes[2];
        g_routes[2] = c.route;
        g_daemon_refuse = c.refuse;
        EXPECT_EQ(send2("unsent", 2, PRM_SEND_NOACK), 0) << c.what;
        ASSERT_EQ(g_results.size(), 1u) << c.what;
        EXPECT_EQ(g_results[0].RC, 0) << c.what;
        g_routes[2] = direct;
        g_daemon_refuse = false;
        PrmSeq_t expected = 8;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(send2("next", 3 + i), 0) << c.what;
            auto d = peer2->take();
            ASSERT_TRUE(d) << c.what;
            ASSERT_EQ(d->h.MsgType & 0x1F, PRM_MSG_DATA) << c.what;
            // What the receiver takes: its expected number, or the
            // sender's presumed one ahead of it.
            EXPECT_TRUE(d->h.SeqNbr1 == expected ||
                        (PrmSeqLater(d->h.SeqNbr1, expected) && d->h.SeqNbr1 == d->h.PresumedNxt))
                << c.what << ": DATA " << i << " numbered " << d->h.SeqNbr1 << " presumed "
                << d->h.PresumedNxt << ", the peer expects " << expected;
            expected = static_cast<PrmSeq_t>(d->h.SeqNbr1 + 1);
            peer2->send(datagram(PRM_MSG_DATAACK, 2, 1, 0, 0, expected));
            EXPECT_EQ(recv().rc, PRM_NODATA) << c.what;
            ASSERT_EQ(g_results.size(), 2u + i) << c.what;
            EXPECT_EQ(g_results.back().RC, 0) << c.what;
        }
    }
}

TEST_F(PrmCore, DaemonRoutingOneDatagramForAllAndRefusalsStillComplete) {
    g_routes[2] = {Route::kDaemon, {}};
    g_routes[3] = {Route::kDaemon, {}};
    int nodes[] = {3, 2};
    char msg[] = "to all";
    ASSERT_EQ(PrmMcastTo(nodes, 2, msg, 6, 40, PRM_SEND_OOB), 0);
    ASSERT_EQ(g_daemon.size(), 1u);
    EXPECT_EQ(g_daemon[0].second, (std::vector<int>{3, 2}));  // in list order
    Got h;
    memcpy(&h.h, g_daemon[0].first.data(), 16);
    EXPECT_EQ(ntohs(h.h.MsgType), PRM_MSG_OOB | PRM_MSG_DATA | PRM_ENDIAN_LITTLE);
    EXPECT_EQ(h.h.DestNode, PRM_ANY_NODE);
    EXPECT_EQ(h.h.Length, 22);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].Node, -1);
    EXPECT_EQ(g_results[0].RC, 0);
    EXPECT_EQ(PrmMessages(), 0);

    // Refused: the multicast call fails and leaves nothing; a single
    // out-of-band send completes once; an acknowledged message retransmits
    // on its timer and times out.
    g_daemon_refuse = true;
    g_results.clear();
    EXPECT_EQ(PrmMcastTo(nodes, 2, msg, 6, 41, PRM_SEND_OOB), -1);
    EXPECT_EQ(PrmErrno, PRM_EDAEMONROUTE);
    EXPECT_EQ(PrmMessages(), 0);
    EXPECT_TRUE(g_results.empty());
    EXPECT_EQ(send2("oob", 42, PRM_SEND_OOB), 0);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].ApplHandle, 42);
    EXPECT_EQ(send2("acked", 43), 0);
    run_timers(400);
    ASSERT_EQ(g_results.size(), 2u);
    EXPECT_EQ(g_results[1].ApplHandle, 43);
    EXPECT_EQ(g_results[1].Errno, ETIMEDOUT);
}

TEST_F(PrmCore, HostDownCompletesWithNoRoute) {
    g_routes.erase(3);
    EXPECT_EQ(send2("down", 50, PRM_SEND_HOSTDOWN, 3), 0);
    EXPECT_EQ(PrmNodeData[3].CB.Unreachable, 1);
    run_timers(150);
    ASSERT_GE(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].RC, -1);
    EXPECT_EQ(g_results[0].Errno, EHOSTUNREACH);
}

TEST_F(PrmCore, SourceRouteIsSetForRoutedSendsAndClearedForDirectOnes) {
    g_routes[3] = {Route::kIp, {addr("127.0.0.2"), addr("127.0.0.3")}};
    send2("routed", 60, PRM_SEND_OOB, 3);
    EXPECT_EQ(PrmNodeData[3].CB.IPSrcRtLen, 12);
    const uint8_t head[4] = {1, 0x83, 11, 4};
    EXPECT_EQ(memcmp(PrmNodeData[3].CB.IPSrcRt, head, 4), 0);
    uint8_t opt[48];
    socklen_t len = sizeof opt;
    ASSERT_EQ(getsockopt(PrmCb.ReadSock, IPPROTO_IP, IP_OPTIONS, opt, &len), 0);
    EXPECT_GT(len, 0u);  // the kernel keeps the first hop apart
    uint32_t last;
    memcpy(&last, opt + len - 4, 4);
    EXPECT_EQ(last, addr("127.0.0.3"));
    send2("direct", 61, PRM_SEND_OOB, 2);
    len = sizeof opt;
    ASSERT_EQ(getsockopt(PrmCb.ReadSock, IPPROTO_IP, IP_OPTIONS, opt, &len), 0);
    EXPECT_EQ(len, 0u);
}

// A report as the kernel would make it for a datagram from `sport` to
// `dst`:`dport`, optionally quoting a header.
Bytes icmp_report(uint16_t sport, uint32_t dst, uint16_t dport, const Bytes& quoted_data) {
    Bytes b(8 + 20 + 8);
    b[0] = 3;
    b[1] = 3;
    uint8_t* ip = b.data() + 8;
    ip[0] = 0x45;
    ip[9] = IPPROTO_UDP;
    uint32_t src = addr("127.0.0.1");
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    memcpy(ip + 20, &sport, 2);
    memcpy(ip + 22, &dport, 2);
    b.insert(b.end(), quoted_data.begin(), quoted_data.end());
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    if (b.size() % 2) sum += static_cast<uint32_t>(b.back() << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t c = htons(static_cast<uint16_t>(~sum));
    memcpy(b.data() + 2, &c, 2);
    return b;
}

TEST_F(PrmCore, OnlyReportsQuotingOurDatagramsFailMessages) {
    PrmCb.ICMPSock = OpenICMPSocket(0);
    ASSERT_GT(PrmCb.ICMPSock, 0) << PrmErrno;
    sync2();
    send2("pending", 70);
    ASSERT_TRUE(peer2->take());
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(raw, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr("127.0.0.1");
    const uint16_t port = static_cast<uint16_t>(PrmCb.Port);
    const Bytes ours = datagram(PRM_MSG_DATA, 1, 2, 7, 8, 0, "pending");
    const Bytes theirs = datagram(PRM_MSG_DATA, 3, 2, 7, 8, 0, "pending");
    struct {
        const char* what;
        Bytes report;
        bool counts;
    } cases[] = {
        {"other source port", icmp_report(htons(999), addr("127.0.0.2"), port, ours), false},
        {"other destination port", icmp_report(port, addr("127.0.0.2"), htons(999), ours), false},
        {"unknown address", icmp_report(port, addr("127.0.0.9"), port, ours), false},
        {"quotes another sender", icmp_report(port, addr("127.0.0.2"), port, theirs), false},
        {"ours", icmp_report(port, addr("127.0.0.2"), port, ours), true},
    };
    for (auto& c : cases) {
        g_results.clear();
        ASSERT_GT(sendto(raw, c.report.data(), c.report.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                  0);
        // Read reports until this one (the socket also hears other ICMP).
        bool seen = false;
        for (int i = 0; i < 20 && !seen; ++i) {
            pollfd p{PrmCb.ICMPSock, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) break;
            uint8_t peek[4096];
            const ssize_t n = ::recv(PrmCb.ICMPSock, peek, sizeof peek, MSG_PEEK);
            seen = n >= static_cast<ssize_t>(20 + c.report.size()) &&
                   memcmp(peek + (peek[0] & 0xF) * 4, c.report.data(), c.report.size()) == 0;
            EXPECT_EQ(PrmRecvICMP(), 0);
        }
        EXPECT_TRUE(seen) << c.what;
        EXPECT_EQ(g_results.size(), c.counts ? 1u : 0u) << c.what;
        if (c.counts && !g_results.empty()) {
            EXPECT_EQ(g_results[0].ApplHandle, 70);
            EXPECT_EQ(g_results[0].Errno, ECONNREFUSED);
        }
    }
    close(raw);
}

}  // namespace
