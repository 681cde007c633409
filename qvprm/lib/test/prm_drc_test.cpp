// ackrelay's peer-domain mode on one host: the library on the port of "viz",
// a peer played by a plain UDP socket on 127.0.0.2 that writes datagrams
// with this test's own encoder of the header and the 32-byte trailer, and
// the node tables, addresses, heartbeat ring and tuning file looked at
// directly.  Runs in the sandbox (private loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prm_internal.h"
#include "qvtest/testsupport.h"

namespace {

// Dynamic initialization runs this before the first test body, so the scale is in the environment
// by the time the library is started. The last argument of setenv overwrites a value set outside.
// The comma expression leaves 0 in the constant, which exists for the side effect alone.
const int kTimeScale = (setenv("QV_TIME_SCALE", "0.05", 1), 0);  // one second is 50 ms

using Bytes = std::vector<uint8_t>;

// An identifier has to be in here before PrmDRCAddNode is called, because the library asks
// token_of during the add and refuses it when the answer does not match.
std::map<uint64_t, int> g_ids;  // node identifier -> token, as the caller knows them
// Reports in the order the library made them. Tests check them by index and by count, so a test
// with several steps clears this between them.
std::vector<PrmResult_t> g_results;
int g_token_override = 0;  // a callback that answers another token

// Answers -1 and leaves *token alone for an identifier that is not in g_ids. A non-zero
// g_token_override replaces the right token, which lets a test play a caller whose answers
// disagree with the add.
int token_of(PrmDRCNodeID_t* id, PrmDRCNodeToken_t* token) {
    auto it = g_ids.find(*id);
    if (it == g_ids.end()) return -1;
    *token = g_token_override != 0 ? g_token_override : it->second;
    return 0;
}
int refresh(int) { return 0; }
void record(PrmResult_t r) { g_results.push_back(r); }

// Each of the two identifiers has eight different bytes, so one read in the wrong byte order
// cannot equal the right one.
constexpr uint64_t kMyId = 0x0102030405060708ULL;
constexpr uint64_t kPeerId = 0x1112131415161718ULL;
// 0x10000000 marks the table of managed nodes and the low bits are the index in it, here 1. Tokens
// with 0x20000000 go to the server table.
constexpr int kPeer = 0x10000001;

// Writes the low n bytes of v at offset at. For v = 0x0304 and n = 2, big shifts by 8 and then 0
// and gives 03 04, little gives 04 03. The buffer must already reach at + n, since it is not grown
// here.
void put(Bytes& b, size_t at, uint64_t v, int n, bool big) {
    for (int i = 0; i < n; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (big ? n - 1 - i : i)));
}

// Field values in host order, which drc_datagram encodes. A test sets just what it varies: the
// defaults name the known peer with token 9 and leave both session identifiers zero.
struct Trailer {
    uint8_t state = 0;
    uint16_t flags = 0;
    uint16_t token = 9;
    uint64_t id = kPeerId;
    uint32_t src[2] = {0, 0};
    uint32_t dst[2] = {0, 0};
};

// A peer-domain datagram as a peer writes it: header and trailer in the
// sender's byte order, MsgType big-endian with its tag.
Bytes drc_datagram(uint16_t type, const Trailer& t, bool big = false, uint16_t seq1 = 0,
                   const std::string& data = "", int length = -1) {
    // 16 bytes of header, the data, 32 bytes of trailer. All of it starts as zero, and the offsets
    // not written below stay so: 8, 9, 14 and 15 of the header and the two bytes after the
    // trailer's session state.
    Bytes b(16 + data.size() + 32, 0);
    const uint16_t tag = big ? PRM_ENDIAN_BIG : PRM_ENDIAN_LITTLE;
    // The type word is big-endian whatever the sender's order, so a receiver can read the tag in
    // it first and learn from that how to read the other fields.
    put(b, 0, static_cast<uint16_t>(type | PRM_MSG_DRCEXT | tag), 2, true);
    // A length of 0 or more goes into the header in place of the real size while the buffer stays
    // as it is. That makes headers that lie, such as 200 in a datagram of 48 bytes.
    put(b, 2, static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(b.size())), 2, big);
    put(b, 4, 0xFFF0, 2, big);
    put(b, 6, 0xFFF0, 2, big);
    put(b, 10, seq1, 2, big);  // PresumedNxt
    put(b, 12, seq1, 2, big);  // SeqNbr1
    memcpy(b.data() + 16, data.data(), data.size());
    // The trailer follows the data without padding. With "hello" it starts at 16 + 5 = 21, so its
    // wider fields may be unaligned, which put() copes with by writing single bytes.
    const size_t o = 16 + data.size();
    b[o] = 1;
    b[o + 1] = t.state;
    put(b, o + 4, t.flags, 2, big);
    put(b, o + 6, t.token, 2, big);
    put(b, o + 8, t.id, 8, big);
    put(b, o + 16, t.src[0], 4, big);
    put(b, o + 20, t.src[1], 4, big);
    put(b, o + 24, t.dst[0], 4, big);
    put(b, o + 28, t.dst[1], 4, big);
    return b;
}

// The remote node, as a bare socket. It takes its port from PrmCb, so it can be made only once
// PrmDRCInit has run.
class Peer {
  public:
    explicit Peer(const char* a) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Linux lets UDP sockets with overlapping addresses share a port when both carry this
        // option. SetUp sets it on the library's socket before this one binds.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        // PrmCb.Port goes in without htons, here and in send(), so it has to be in network byte
        // order already.
        s.sin_port = static_cast<in_port_t>(PrmCb.Port);
        s.sin_addr.s_addr = inet_addr(a);
        // A constructor cannot return the failure, so it is kept for ok(), which SetUp asserts.
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
    }
    ~Peer() { close(fd_); }
    bool ok() const { return ok_; }
    // Waits at most ms milliseconds and returns nullopt on a timeout or an error. An empty
    // datagram is not an error and comes back as an empty vector. The 65536 bytes hold the largest
    // UDP datagram, so none is cut.
    std::optional<Bytes> take(int ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return std::nullopt;
        Bytes b(65536);
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }
    // Datagrams waiting now, without waiting for more.
    std::vector<Bytes> drain() {
        // Tests also call this and ignore the result, to throw away what an earlier step left in
        // the socket before they judge what the next step sends.
        std::vector<Bytes> out;
        while (auto b = take(0)) out.push_back(*b);
        return out;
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

// The trailer of a datagram the library sent (this host's byte order).
PrmDRCTrailer_t trailer_of(const Bytes& b) {
    // Stays all zero for a datagram under 48 bytes, the header's 16 and the trailer's 32. The
    // trailer is located from the end, so the length of the data need not be known.
    PrmDRCTrailer_t t{};
    if (b.size() >= 48)
        PrmDRCDecodeTrailer(b.data() + b.size() - 32,
                            __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0, &t);
    return t;
}

// Outcome of one PrmRecvMsg call. rc -99 is the fixture's own value for "nothing arrived in time",
// err is PrmErrno right after the call, and data is filled only when rc is 0.
struct Recv {
    int rc = 0, node = 0, len = 0, err = 0;
    std::string data;
};

// Starts the library in this process for each test, with a Peer on the same port and the trace
// going to a file. The library's state is global, so tests depend on reset() before and after
// them.
class PrmDRC : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)kTimeScale;
        // Run here as well as in TearDown, so that a test starts from the same state whatever ran
        // before it in this process.
        reset();
        tune_ = std::string("/tmp/prm_drc_tunehb");
        // A tuning file left by an earlier test has to be gone before PrmDRCInit, or its settings
        // could reach a test that expects the defaults.
        unlink(tune_.c_str());
        PrmTuneFile = tune_.c_str();
        trace_ = std::string("/tmp/prm_drc_trace");
        // "w+" empties the file, so trace() shows nothing of earlier tests. Tracing starts before
        // the init so that a failed init leaves its lines too.
        trace_file_ = fopen(trace_.c_str(), "w+");
        PrmStartDebug(trace_file_);
        PrmTraceOn(5);
        char svc[] = "viz";
        int fd = -1;
        uint64_t id = kMyId;
        ASSERT_EQ(PrmDRCInit(svc, record, &fd, nullptr, &id, token_of, 3, refresh, &key_, 0), 0)
            << PrmErrno;
        int on = 1;
        // Has to come before the Peer is made, whose bind to the same port depends on it.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ASSERT_EQ(PrmSet(1, 3, 0, 1), 0);
        peer_ = std::make_unique<Peer>("127.0.0.2");
        ASSERT_TRUE(peer_->ok());
    }
    // Also runs when an assertion in SetUp failed, hence the null check. Tracing stops before the
    // file is closed, as the library would otherwise write to a closed stream.
    void TearDown() override {
        peer_.reset();
        PrmStopDebug();
        PrmTraceOff();
        if (trace_file_ != nullptr) fclose(trace_file_);
        reset();
    }
    // The order matters. Messages are released while the list can still be reached, and the socket
    // is closed while PrmClusterMode still tells that one was opened and PrmCb still holds it. On
    // the first call nothing is open and both steps do nothing.
    static void reset() {
        while (PrmMsgList.head != nullptr) PrmDeallocMsg(PrmMsgList.head);
        if (PrmClusterMode & kModeBase) close(PrmCb.ReadSock);
        PrmInitData();
        PrmClusterMode = 0;
        g_ids.clear();
        g_results.clear();
        g_token_override = 0;
    }
    // The library writes through the same FILE, so its buffer is flushed before the file is read
    // by name. The result covers the whole test so far; to judge one step, search from the size
    // taken before it.
    std::string trace() {
        fflush(trace_file_);
        return qvtest::slurp(trace_);
    }
    // Enters the token in g_ids first, because the library asks for it during the add, and the
    // entry stays even if the add is refused. An empty addrs makes a node without an address. A
    // null key stands for key_, so a test of a missing key has to call PrmDRCAddNode itself.
    int add(int token, uint64_t id, std::vector<const char*> addrs = {"127.0.0.2"},
            int policy = PRM_SECPOLICY_ENABLED, sec_key_t key = nullptr) {
        g_ids[id] = token;
        std::vector<in_addr> a;
        for (auto* s : addrs) a.push_back(in_addr{inet_addr(s)});
        return PrmDRCAddNode(token, &id, a.data(), static_cast<uint32_t>(a.size()),
                             static_cast<PrmDRCSecPolicy_t>(policy), key != nullptr ? key : &key_);
    }
    // Waits for the library's socket to become readable and makes a single PrmRecvMsg call. One
    // datagram sent by the test thus needs one recv() to be taken in, even if it carries no
    // message and rc is PRM_HBRECV or PRM_NODATA.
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
        r.rc = PrmRecvMsg(&r.node, &v, 1, &r.len, &flags);
        r.err = PrmErrno;
        if (r.rc == 0) r.data.assign(buf, static_cast<size_t>(r.len));
        return r;
    }
    PrmDRCNodeCB_t* node(int token = kPeer) { return PrmGetDRCNodeCB(token); }
    // The defaults of every setting, the socket and callbacks kept.
    static void defaults() {
        // PrmInitData overwrites all of PrmCb, so the fields that tie it to the running instance
        // are saved and put back. Without ReadSock the test could no longer receive, and reset()
        // could not close the socket.
        const PrmCb_t keep = PrmCb;
        PrmInitData();
        PrmCb.ReadSock = keep.ReadSock;
        PrmCb.Port = keep.Port;
        PrmCb.CbFn[PrmDRCIndex] = keep.CbFn[PrmDRCIndex];
        PrmCb.GetTokenFn = keep.GetTokenFn;
        PrmCb.IntervalSecs = keep.IntervalSecs;
        PrmCb.Intervals = keep.Intervals;
    }

    sec_key_desc key_{};
    std::string tune_, trace_;
    FILE* trace_file_ = nullptr;
    std::unique_ptr<Peer> peer_;
};

// The bytes of each wide field differ from one another, so a field swapped wrongly or written at a
// wrong offset shows in the comparison.
TEST_F(PrmDRC, TrailerLayoutIsTheSameFromBothByteOrders) {
    static_assert(kPrmDRCTrailerSize == 32);
    PrmDRCTrailer_t t{};
    t.Version = 1;
    t.SessionState = 2;
    t.Flags = 0x0102;
    t.ClientToken = 0x0304;
    t.SrcNodeID = 0x05060708090A0B0CULL;
    t.SrcSessId.Parts[0] = 0x11121314;
    t.SrcSessId.Parts[1] = 0x15161718;
    t.DstSessId.Parts[0] = 0x21222324;
    t.DstSessId.Parts[1] = 0x25262728;
    // The node identifier is swapped as one 64-bit value, 0C down to 05. A session identifier is
    // swapped in its two 32-bit parts, which keep their order: 14 13 12 11 and then 18 17 16 15,
    // not 18 down to 11.
    const unsigned char little[32] = {1,    2,    0,    0,    0x02, 0x01, 0x04, 0x03,
                                      0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05,
                                      0x14, 0x13, 0x12, 0x11, 0x18, 0x17, 0x16, 0x15,
                                      0x24, 0x23, 0x22, 0x21, 0x28, 0x27, 0x26, 0x25};
    const unsigned char big[32] = {1,    2,    0,    0,    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                                   0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
    // b is the byte order handed to the library, 0 for little and 1 for big, so both layouts are
    // tested whatever the host's own order is.
    for (int b = 0; b < 2; ++b) {
        const unsigned char* golden = b ? big : little;
        unsigned char out[32];
        PrmDRCEncodeTrailer(&t, out, b);
        EXPECT_EQ(memcmp(out, golden, 32), 0) << (b ? "big" : "little");
        PrmDRCTrailer_t d{};
        PrmDRCDecodeTrailer(golden, b, &d);
        // Compares the whole structure, the bytes between the named fields included, which is why
        // d and t both start out as {}.
        EXPECT_EQ(memcmp(&d, &t, sizeof t), 0) << (b ? "big" : "little");
    }
}

TEST_F(PrmDRC, NodeTablesGrowByTheirUnitAndRefuseBadAdds) {
    // Index 100 needs 101 entries and the managed table grows to 128. Count counts the nodes in
    // it, not the entries.
    EXPECT_EQ(add(0x10000000 | 100, 0xA100), 0);
    EXPECT_EQ(PrmDRCManagedNodes.Size, 128u);
    EXPECT_EQ(PrmDRCManagedNodes.Count, 1u);
    // The server table grows in steps of two: index 5 needs 6 entries and gets 6, index 6 needs 7
    // and gets 8.
    EXPECT_EQ(add(0x20000000 | 5, 0xB005), 0);
    EXPECT_EQ(PrmDRCServerNodes.Size, 6u);
    EXPECT_EQ(add(0x20000000 | 6, 0xB006, {}, PRM_SECPOLICY_DISABLED), 0);
    EXPECT_EQ(PrmDRCServerNodes.Size, 8u);
    EXPECT_EQ(PrmDRCServerNodes.Count, 2u);
    // One thing is wrong in each row. An override_token of 0 lets the callback answer the right
    // token, and reason is the text expected in the trace.
    struct {
        const char* what;
        int token;
        uint64_t id;
        int policy;
        bool null_key;
        int override_token;
        const char* reason;
    } cases[] = {
        {"index in use", 0x10000000 | 100, 0xA200, 2, false, 0, "node index in use"},
        {"not a DRC token", 7, 0xA300, 2, false, 0, "PRM_IS_DRC_NODE"},
        {"policy 3", 0x10000002, 0xA400, 3, false, 0, "SecPolicy"},
        {"policy required: never met", 0x10000002, 0xA400, 4, false, 0, "SecPolicy"},
        {"no public key", 0x10000002, 0xA400, 2, true, 0, "PublicKey"},
        {"callback names another token", 0x10000002, 0xA400, 2, false, 0x10000003,
         "GetTokenFn(token)"},
    };
    for (auto& c : cases) {
        g_token_override = c.override_token;
        static sec_key_desc k{};
        // The callback must know the identifier, or the add could fail for that instead of for the
        // row's own reason.
        g_ids[c.id] = c.token;
        uint64_t id = c.id;
        const int rc =
            PrmDRCAddNode(c.token, &id, nullptr, 0, static_cast<PrmDRCSecPolicy_t>(c.policy),
                          c.null_key ? nullptr : &k);
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(PrmErrno, EINVAL) << c.what;
        EXPECT_NE(trace().find(std::string("PrmDRCAddNode : ") + c.reason + " (22)"),
                  std::string::npos)
            << c.what;
        // A refused add leaves no node behind. Several rows use index 2 again, so it has to be
        // free after each of them.
        EXPECT_EQ(PrmGetDRCNodeCB(0x10000002), nullptr) << c.what;
    }
    g_token_override = 0;
    // Policy "disabled" needs no key.
    uint64_t id = 0xA500;
    g_ids[id] = 0x10000004;
    EXPECT_EQ(PrmDRCAddNode(0x10000004, &id, nullptr, 0, PRM_SECPOLICY_DISABLED, nullptr), 0);
    // A new node is not up: no remote token, and sends are refused.
    PrmDRCUserToken_t t = 0;
    // The trace line below names PrmDRCGetNodeVersion, not the function called here, so look for
    // that name when searching a trace.
    EXPECT_EQ(PrmDRCGetRemoteToken(0x10000004, &t), -1);
    EXPECT_NE(trace().find("PrmDRCGetNodeVersion : node not up (22)"), std::string::npos);
    char m[] = "x";
    EXPECT_EQ(PrmSendTo(0x10000004, m, 1, 1, 0), -1);
    EXPECT_EQ(PrmErrno, PRM_ENODEDOWN);
    // Recovery is accepted only from the down state. A node just added has not been reported down,
    // so it is refused as well.
    EXPECT_EQ(PrmDRCNodeRecovered(0x10000004), -1);
    EXPECT_NE(trace().find("PrmDRCNodeRecovered : node not down (22)"), std::string::npos);
    // Removal wants token and identifier to belong together. The token alone is right here, and
    // the node stays.
    uint64_t other = 0xFFFF;
    EXPECT_EQ(PrmDRCRemNode(0x10000004, &other), -1);
    EXPECT_NE(trace().find("PrmDRCRemNode : token|ID mismatch (22)"), std::string::npos);
}

TEST_F(PrmDRC, AddressesRotateAfterTheRetriesOfEach) {
    ASSERT_EQ(add(kPeer, kPeerId, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}), 0);
    PrmDRCNodeCB_t* n = node();
    ASSERT_NE(n, nullptr);
    // Clears the retries and goes back to the first address, so the sequence below starts from a
    // known point.
    for (uint16_t i = 0; i < n->IPCount; ++i) n->IPTable[i].CurrRetry = 0;
    n->IPCurrent = 0;
    std::string seq;
    for (int i = 0; i < 12; ++i) {
        in_addr ip{};
        ASSERT_EQ(PrmDRCSelectIP(n, &ip, 1), 0);
        seq += static_cast<char>('A' + (ntohl(ip.s_addr) & 0xFF) - 1);
    }
    EXPECT_EQ(seq, "AAABBBCCCAAA");
    // A known address becomes current; an unknown one is appended.
    in_addr c{inet_addr("10.0.0.3")};
    // Adding a known address makes no second entry. It moves IPCurrent to index 2 and clears the
    // retry count, so that address gets its full number of tries.
    EXPECT_EQ(PrmDRCAddIPAddr(kPeer, &c), 0);
    EXPECT_EQ(n->IPCurrent, 2);
    EXPECT_EQ(n->IPTable[2].CurrRetry, 0u);
    in_addr d{inet_addr("10.0.0.4")};
    EXPECT_EQ(PrmDRCAddIPAddr(kPeer, &d), 0);
    EXPECT_EQ(n->IPCount, 4);
    EXPECT_EQ(n->IPSize, 4);
    in_addr unknown{inet_addr("10.9.9.9")};
    // Removing an address the node does not have counts as success and changes nothing: of the
    // four entries, just the one removed next is missing afterwards.
    EXPECT_EQ(PrmDRCRemIPAddr(kPeer, &unknown), 0);
    EXPECT_EQ(PrmDRCRemIPAddr(kPeer, &c), 0);
    EXPECT_EQ(n->IPCount, 3);
    // Without any address nothing is sent, and the message still completes.
    for (auto* a : {"10.0.0.1", "10.0.0.2", "10.0.0.4"}) {
        in_addr x{inet_addr(a)};
        PrmDRCRemIPAddr(kPeer, &x);
    }
    in_addr ip{};
    EXPECT_EQ(PrmDRCSelectIP(n, &ip, 0), -1);
}

// Every datagram's source is learned, but a sender that writes from ever new
// addresses (spoofed, or a captured datagram sent again from many) must not
// grow the node's table without end: the given addresses stay, the latest
// learned ones are kept, the oldest learned ones give way.
TEST_F(PrmDRC, LearnedAddressesAreBoundedAndTheGivenOnesStay) {
    ASSERT_EQ(add(kPeer, kPeerId, {"127.0.0.2", "10.0.0.7"}), 0);
    PrmDRCNodeCB_t* n = node();
    ASSERT_NE(n, nullptr);
    // The answers go to the peer's first address only: the loopback
    // addresses learned here would bring them back to the library itself.
    PrmCb.HbQ.MaxIPRetries = 0xFFFF;
    // A heartbeat of the known peer. Because the identifier in the trailer names the node, it is
    // accepted from whatever address it comes.
    Trailer hb;
    hb.state = PrmSessionRecovered;
    hb.flags = kPrmTrailerHb;
    const Bytes d = drc_datagram(0, hb);
    auto from = [](int i) { return "127.0.1." + std::to_string(i); };
    // The heartbeat from another source address of the loopback.
    auto send_from = [&](int i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = inet_addr(from(i).c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0) << from(i);
        // The same structure served as the source address for bind and now becomes the
        // destination.
        s.sin_addr.s_addr = inet_addr("127.0.0.1");
        s.sin_port = static_cast<in_port_t>(PrmCb.Port);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
        close(fd);
        // Taking each datagram in before the next is sent fixes the order in which the addresses
        // are learned, and the checks below depend on that order.
        EXPECT_EQ(recv().rc, PRM_HBRECV) << from(i);
    };
    // Three times the bound, so most sources have to give way. The highest number used below is
    // four times the bound and must still fit the last byte of an address, at most 255.
    constexpr int kSources = 3 * kPrmMaxLearnedIP;
    for (int i = 1; i <= kSources; ++i) send_from(i);
    auto known = [&](const std::string& a) {
        for (uint16_t i = 0; i < n->IPCount; ++i)
            if (n->IPTable[i].IPAddr.s_addr == inet_addr(a.c_str())) return true;
        return false;
    };
    EXPECT_EQ(n->IPCount, 2 + kPrmMaxLearnedIP);
    // The table may have up to two entries more than are in use, but it must not have grown with
    // the number of sources heard.
    EXPECT_LE(n->IPSize, 2 + kPrmMaxLearnedIP + 2);
    EXPECT_TRUE(known("127.0.0.2"));
    EXPECT_TRUE(known("10.0.0.7"));
    // Only the latest kPrmMaxLearnedIP sources remain. With a bound of 4, for example, 12 sources
    // would be heard and 9 to 12 kept.
    for (int i = 1; i <= kSources; ++i)
        EXPECT_EQ(known(from(i)), i > kSources - kPrmMaxLearnedIP) << from(i);
    // An address the caller gives is the caller's: later learning leaves it.
    in_addr given{inet_addr(from(kSources).c_str())};
    // This address was learned before and now counts as given. It no longer takes up a learned
    // place, so after another full set of sources the table holds 3 given and kPrmMaxLearnedIP
    // learned ones.
    EXPECT_EQ(PrmDRCAddIPAddr(kPeer, &given), 0);
    // The peer's own address, heard again, is the one used next.
    peer_->send(d);
    EXPECT_EQ(recv().rc, PRM_HBRECV);
    for (int i = kSources + 1; i <= kSources + kPrmMaxLearnedIP; ++i) send_from(i);
    EXPECT_TRUE(known(from(kSources)));
    EXPECT_TRUE(known("127.0.0.2"));
    // IPCurrent is an index, so when entries are taken out of the table it has to go on leading to
    // the same address. The check therefore compares the address and not the number.
    ASSERT_LT(n->IPCurrent, n->IPCount);
    EXPECT_EQ(n->IPTable[n->IPCurrent].IPAddr.s_addr, inet_addr("127.0.0.2"));
    EXPECT_EQ(n->IPCount, 3 + kPrmMaxLearnedIP);
    // The address in use never gives way, even when heard least recently.
    const in_addr oldest = n->Learned[0];
    for (uint16_t i = 0; i < n->IPCount; ++i)
        if (n->IPTable[i].IPAddr.s_addr == oldest.s_addr) n->IPCurrent = i;
    PrmDRCLearnIPAddr(n, in_addr{inet_addr("10.1.1.1")});
    EXPECT_EQ(n->IPTable[n->IPCurrent].IPAddr.s_addr, oldest.s_addr);
    EXPECT_TRUE(known("10.1.1.1"));
    EXPECT_EQ(n->IPCount, 3 + kPrmMaxLearnedIP);
}

TEST_F(PrmDRC, HeartbeatIntervalFollowsRingSizeAndTuning) {
    // The frequency is divided by the number of groups. 100 nodes with at most 64 per group make 2
    // groups of 50 and 12 / 2 = 6 s; 1000 nodes make 16 groups of at most 63 and 12 / 16 = 0.75 s.
    // A frequency of 1 would give 62.5 ms and is held at 0.25 s. Servers alone keep the full
    // interval. A frequency of 0 counts as 1 s, and a sensitivity below 2 as 2.
    struct {
        int managed, servers;
        uint16_t frequency, sensitivity;
        timeval interval;
        int group, missed;
    } cases[] = {
        {10, 0, 12, 8, {12, 0}, 10, 8},       {100, 0, 12, 8, {6, 0}, 50, 8},
        {1000, 0, 12, 8, {0, 750000}, 63, 8}, {1000, 0, 1, 1, {0, 250000}, 63, 2},
        {0, 2, 12, 0, {12, 0}, 0, 2},         {0, 2, 0, 8, {1, 0}, 0, 8},
    };
    for (auto& c : cases) {
        PrmDRCFreeAll();
        // Starts each row with an empty queue, so no ring of the previous row is left. This also
        // wipes the defaults, so the ones the row needs are set again, with the flag that asks for
        // the ring to be built anew.
        PrmCb.HbQ = PrmDRCHbQueue_t{};
        PrmCb.HbQ.Order = PRM_HB_BACK;
        PrmCb.HbQ.MaxGrpSz = 64;
        PrmCb.HbQ.MaxIPRetries = 3;
        PrmCb.HbQ.Flags = kHbReconfig;
        // The nodes get no address, so up to a thousand of them can be added without datagrams
        // going out.
        for (int i = 0; i < c.managed; ++i) ASSERT_EQ(add(0x10000000 | i, 0xC000 + i, {}), 0);
        for (int i = 0; i < c.servers; ++i) ASSERT_EQ(add(0x20000000 | i, 0xD000 + i, {}), 0);
        PrmHBTuning_t t{c.frequency, c.sensitivity, 0, 0};
        ASSERT_EQ(PrmDRCTuneHeartbeat(&t), 0);
        const timeval iv = PrmDRCNextHBTime();
        const std::string what = std::to_string(c.managed) + "/" + std::to_string(c.servers);
        EXPECT_EQ(iv.tv_sec, c.interval.tv_sec) << what;
        EXPECT_EQ(iv.tv_usec, c.interval.tv_usec) << what;
        // The ring groups are made of managed nodes. In rows with servers alone the group column
        // is a filler and is not compared.
        if (c.managed > 0) {
            EXPECT_EQ(PrmCb.HbQ.GroupSize, c.group) << what;
        }
        EXPECT_EQ(PrmCb.HbQ.MaxMissed, c.missed) << what;
    }
    // Redrives: not before their time, and once per scheduling.
    PrmCb.HbQ.NextHbTime.tv_sec += 100;
    EXPECT_EQ(PrmDRCRedriveHB(), -1);
    EXPECT_EQ(PrmErrno, PRM_ENOHBSCHED);
    EXPECT_NE(trace().find("PrmDRCRedriveHB : Not time yet (1034)"), std::string::npos);
    // This time lies in the past, so the heartbeat is due. The first redrive uses the schedule up,
    // and the second is refused although no time has been set in the future.
    PrmCb.HbQ.NextHbTime = timeval{1, 0};
    EXPECT_EQ(PrmDRCRedriveHB(), 0);
    EXPECT_EQ(PrmDRCRedriveHB(), -1);
    EXPECT_EQ(PrmErrno, PRM_ENOHBSCHED);
    // Without nodes there is nothing to schedule.
    PrmDRCFreeAll();
    // A tv_sec of -1 means there is no next time, so a caller must check for it before using the
    // value as a timeout.
    const timeval none = PrmDRCNextHBTime();
    EXPECT_EQ(none.tv_sec, -1);
    EXPECT_EQ(PrmErrno, PRM_ENODRCNODES);
    EXPECT_NE(trace().find("PrmDRCHbNextTime: NODRCNODES."), std::string::npos);
}

TEST_F(PrmDRC, TuningFileLinesAndTheirTraces) {
    // A missing file keeps the defaults.
    PrmHbTuningOverride();
    EXPECT_NE(trace().find("PrmHbTuningOverride: stat(" + tune_ + ") failed errno=2."),
              std::string::npos);
    EXPECT_EQ(PrmCb.HbQ.Tuning.Frequency, 12);
    // applied is called after the file has been read. A null trace marks a line that is accepted
    // without comment. The rows show that a blank and trailing words around a number are
    // tolerated, that keywords are case-sensitive, and that 10 and 1 for the session key times are
    // raised to 60 and 5 without a trace line.
    struct {
        const char* line;
        std::function<bool()> applied;
        const char* trace;
    } cases[] = {
        {"FREQUENCY=1", [] { return PrmCb.HbQ.Tuning.Frequency == 1; }, nullptr},
        {"SENSITIVITY= 2 rounds", [] { return PrmCb.HbQ.Tuning.Sensitivity == 2; }, nullptr},
        {"GROUPSIZE=300", [] { return PrmCb.HbQ.MaxGrpSz == 300; }, nullptr},
        {"IP_RETRIES=5", [] { return PrmCb.HbQ.MaxIPRetries == 5; }, nullptr},
        {"MS_RCVBUF=1000000", [] { return PrmCb.HbQ.MS_RcvBufSz == 1000000; }, nullptr},
        {"GLOBAL_SECPOLICY=3", [] { return PrmCb.SecGlobalPolicy == 2; },
         "PrmHbTuningOverride: Invalid sec policy=3. Must be 1(disabled),2(enabled) or "
         "4(required)."},
        {"SESSKEY_TYPE=5", [] { return PrmCb.SecSessKeyType == 0x00030204u; },
         "PrmHbTuningOverride: unsupported sesskey type 5 using default."},
        {"SESSKEY_EXP=10", [] { return PrmCb.SecSessKeyExp == 60u; }, nullptr},
        {"SESSKEY_OVERLAP=1", [] { return PrmCb.SecSessKeyOverlap == 5u; }, nullptr},
        {"frequency=3", [] { return PrmCb.HbQ.Tuning.Frequency == 12; },
         "PrmHbTuningOverride: unknown input on line 1."},
        {"FREQUENCY=often", [] { return PrmCb.HbQ.Tuning.Frequency == 12; },
         "PrmHbTuningOverride: unknown input on line 1."},
    };
    for (auto& c : cases) {
        // Puts every setting back to its default, so a row cannot pass on a value that an earlier
        // row has set.
        defaults();
        PrmCb.HbQ.Flags = 0;
        std::ofstream(tune_) << c.line << "\n";
        // Two rows expect the same text, so the search starts where the trace ended before this
        // row.
        const size_t before = trace().size();
        PrmHbTuningOverride();
        EXPECT_TRUE(c.applied()) << c.line;
        if (c.trace != nullptr) {
            EXPECT_NE(trace().find(c.trace, before), std::string::npos) << c.line;
        }
        // Whether the line should ask for a new ring: accepted heartbeat settings do, while
        // security settings and refused lines leave the ring alone.
        const bool ring = strncmp(c.line, "GLOBAL", 6) != 0 && strncmp(c.line, "SESS", 4) != 0 &&
                          c.trace == nullptr;
        EXPECT_EQ((PrmCb.HbQ.Flags & kHbReconfig) != 0, ring) << c.line;
    }
    // GROUPSIZE is clamped when the ring is configured.
    defaults();
    // Reading the file stores 300 as it is, as the row above shows. The limits, 256 for the group
    // size and 900 for the frequency, are applied later by PrmConfigHeartbeat.
    std::ofstream(tune_) << "GROUPSIZE=300\nFREQUENCY=2000\n";
    PrmHbTuningOverride();
    ASSERT_EQ(add(kPeer, kPeerId), 0);
    PrmConfigHeartbeat();
    EXPECT_EQ(PrmCb.HbQ.MaxGrpSz, 256);
    EXPECT_EQ(PrmCb.HbQ.Tuning.Frequency, 900);
    // A global "required" policy refuses every node: peer-domain traffic is
    // never signed.
    defaults();
    std::ofstream(tune_) << "GLOBAL_SECPOLICY=4\n";
    PrmHbTuningOverride();
    // The node's own policy is "disabled", which alone would be accepted. The global setting takes
    // precedence over it.
    EXPECT_EQ(add(kPeer, kPeerId, {"127.0.0.2"}, PRM_SECPOLICY_DISABLED), -1);
    EXPECT_EQ(PrmErrno, EINVAL);
}

// Every row of the session check, driven by datagrams of the peer: a no-ack
// DATA datagram that is delivered unless the check drops it.
TEST_F(PrmDRC, SessionCheckEveryRow) {
    // What the check does to the session: take it down, bring it up, answer with a heartbeat, take
    // over the peer's session identifier, or do that and come up. kNone leaves the session as it
    // was.
    enum { kNone, kDown, kUp, kHb, kLearn, kLearnUp };
    // mine is this node's session, theirs the session of the peer the node already knows, and
    // other a different session of the same peer, as after a restart.
    const uint32_t mine[2] = {100, 1}, theirs[2] = {200, 2}, other[2] = {300, 3};
    const uint32_t zero[2] = {0, 0};
    struct Row {
        int node_state;
        bool node_dst_known;
        int msg_state;
        const uint32_t* src;  // trailer's SrcSessId
        const uint32_t* dst;  // trailer's DstSessId
        int action;
        bool drop;
    } rows[] = {
        {PrmSessionUp, true, PrmSessionUp, theirs, mine, kNone, false},
        {PrmSessionUp, true, PrmSessionUp, other, mine, kDown, true},
        {PrmSessionUp, true, PrmSessionRecovered, theirs, mine, kNone, false},
        {PrmSessionUp, true, PrmSessionRecovered, theirs, zero, kNone, false},
        {PrmSessionUp, true, PrmSessionRecovered, other, zero, kDown, true},
        {PrmSessionUp, true, PrmSessionDown, theirs, mine, kDown, true},
        {PrmSessionRecovered, true, PrmSessionUp, theirs, mine, kUp, false},
        {PrmSessionRecovered, false, PrmSessionUp, theirs, mine, kLearnUp, false},
        {PrmSessionRecovered, true, PrmSessionUp, other, mine, kHb, true},
        {PrmSessionRecovered, true, PrmSessionRecovered, theirs, mine, kUp, false},
        {PrmSessionRecovered, true, PrmSessionRecovered, other, zero, kLearnUp, false},
        {PrmSessionRecovered, true, PrmSessionDown, other, zero, kLearn, true},
        {PrmSessionDown, true, PrmSessionUp, theirs, mine, kHb, true},
        {PrmSessionDown, true, PrmSessionRecovered, other, zero, kLearn, true},
        {PrmSessionDown, true, PrmSessionDown, other, zero, kLearn, true},
        {PrmSessionDown, true, 7, theirs, mine, kNone, true},
        {PrmSessionUp, true, 7, other, zero, kNone, false},
        {PrmSessionRecovered, true, 7, other, zero, kNone, false},
    };
    ASSERT_EQ(add(kPeer, kPeerId), 0);
    int i = 0;
    for (const Row& r : rows) {
        const std::string what = "row " + std::to_string(++i);
        PrmDRCNodeCB_t* n = node();
        ASSERT_NE(n, nullptr);
        peer_->drain();
        g_results.clear();
        n->SessionState = r.node_state;
        // kDRCUp has to agree with SessionState. The states are forced into the node here, so the
        // flag is set along with them, and no row depends on the outcome of the one before.
        n->Flags = r.node_state == PrmSessionUp ? (n->Flags | kDRCUp) : (n->Flags & ~kDRCUp);
        n->SrcSessId.Parts[0] = mine[0];
        n->SrcSessId.Parts[1] = mine[1];
        n->DstSessId.Parts[0] = r.node_dst_known ? theirs[0] : 0;
        n->DstSessId.Parts[1] = r.node_dst_known ? theirs[1] : 0;
        // The receive state matches the sequence number 5 sent below, so the data is next in
        // order. If it does not arrive, the session check dropped it and not the sequencing.
        n->Base.State = InSync;
        n->Base.RcvNxt = 5;
        Trailer t;
        t.state = static_cast<uint8_t>(r.msg_state);
        memcpy(t.src, r.src, 8);
        memcpy(t.dst, r.dst, 8);
        // i has already been counted up, so odd rows are sent little-endian and even rows
        // big-endian.
        peer_->send(drc_datagram(PRM_MSG_DATA | PRM_MSG_NOACK, t, i % 2 == 0, 5, "hello"));
        const Recv got = recv();
        // A datagram dropped by the check is reported as PRM_NODATA, not as an error.
        EXPECT_EQ(got.rc, r.drop ? PRM_NODATA : 0) << what;
        if (!r.drop) {
            EXPECT_EQ(got.data, "hello") << what;
            EXPECT_EQ(got.node, kPeer) << what;
        }
        const bool down = r.action == kDown;
        const bool up = r.action == kUp || r.action == kLearnUp;
        EXPECT_EQ(n->SessionState, down ? PrmSessionDown
                                   : up ? PrmSessionUp
                                        : r.node_state)
            << what;
        // 9 is the token in the Trailer defaults. It is taken over when the session comes up,
        // which is why it can be asked for only from then on.
        if (up) {
            EXPECT_EQ(n->ClientToken, 9) << what;
        }
        const bool learn = r.action == kLearn || r.action == kLearnUp;
        if (learn) {
            EXPECT_EQ(n->DstSessId.Parts[0], r.src[0]) << what;
            EXPECT_EQ(n->DstSessId.Parts[1], r.src[1]) << what;
        } else if (!down) {
            // Without learning, the known identifier must stay, even when the datagram carried
            // another one. Rows that go down are left out here because the identifier is cleared,
            // which is checked further down.
            EXPECT_EQ(n->DstSessId.Parts[0], r.node_dst_known ? theirs[0] : 0u) << what;
        }
        ASSERT_EQ(g_results.size(), down || up ? 1u : 0u) << what;
        if (down || up) {
            EXPECT_EQ(g_results[0].RC, PRM_NODE_EVENT) << what;
            EXPECT_EQ(g_results[0].Errno, down ? PRM_ENODEDOWN : PRM_ENODEUP) << what;
        }
        // Down and "heartbeat" rows answer with a heartbeat.
        bool hb = false;
        // Other datagrams may be waiting too, so it is enough that one of them is a heartbeat.
        // Rows with other actions are not checked for heartbeats.
        for (auto& d : peer_->drain()) hb |= trailer_of(d).Flags == kPrmTrailerHb;
        if (down || r.action == kHb) {
            EXPECT_TRUE(hb) << what;
        }
        if (down) {
            EXPECT_FALSE(n->SrcSessId.Parts[0] == mine[0] && n->SrcSessId.Parts[1] == mine[1])
                << what << ": a fresh identifier";
            EXPECT_EQ(n->DstSessId.Parts[0], 0u) << what;
        }
    }
}

TEST_F(PrmDRC, HostileTrailersChangeNothing) {
    ASSERT_EQ(add(kPeer, kPeerId), 0);
    PrmDRCNodeCB_t* n = node();
    peer_->drain();
    // A copy of the whole node, taken after the add has settled. Comparing it bytewise at the end
    // also catches changes in fields this test does not name.
    const PrmDRCNodeCB_t before = *n;
    Trailer ok;
    ok.state = PrmSessionRecovered;
    ok.flags = kPrmTrailerHb;
    Trailer stranger = ok;
    stranger.id = 0xDEAD;
    Bytes truncated = drc_datagram(0, ok);
    // 40 bytes are the header and 24 bytes of the trailer, while the Length in the header still
    // says 48.
    truncated.resize(40);
    Bytes secure = drc_datagram(0, ok);
    // The type word is big-endian on the wire, so its high byte comes first and the flag is
    // shifted down by 8 to match.
    secure[0] |= PRM_MSG_SECEXT >> 8;
    // A trailer the session check would learn from: a datagram that is no
    // message must not get that far.
    Trailer news;
    // Recovered with a new source session and a zero destination is a combination that
    // SessionCheckEveryRow shows being learned, so a check made too late would change the node.
    news.state = PrmSessionRecovered;
    news.src[0] = 5;
    news.src[1] = 6;
    struct {
        const char* what;
        Bytes d;
        int rc, err;
    } cases[] = {
        {"unknown sender", drc_datagram(0, stranger), -1, PRM_EBADMSG},
        {"trailer cut short", truncated, -1, PRM_EBADMSG},
        {"length past the datagram", drc_datagram(0, ok, false, 0, "", 200), -1, PRM_EBADMSG},
        {"length without a trailer", drc_datagram(0, ok, false, 0, "", 40), -1, PRM_EBADMSG},
        {"security trailer bit", secure, PRM_SECERR, PRM_ESECURE},
        {"two kinds", drc_datagram(PRM_MSG_DATA | PRM_MSG_SYN, news), -1, PRM_EBADMSG},
        {"retransmission flag on the wire", drc_datagram(0x11, news), -1, PRM_EBADMSG},
        {"no kind and no heartbeat", drc_datagram(0, news), -1, PRM_EBADMSG},
        {"data larger than the buffers",
         drc_datagram(PRM_MSG_DATA, news, false, 0, std::string(3000, 'x')), -1, PRM_EBADMSG},
    };
    for (auto& c : cases) {
        peer_->send(c.d);
        const Recv r = recv();
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    EXPECT_EQ(memcmp(&before, n, sizeof before), 0);
    EXPECT_TRUE(g_results.empty());
    EXPECT_TRUE(peer_->drain().empty());
}

TEST_F(PrmDRC, RemovingANodeCompletesItsMessagesThenReportsIt) {
    ASSERT_EQ(add(kPeer, kPeerId), 0);
    PrmDRCNodeCB_t* n = node();
    // Puts the node up by hand, as no session is negotiated here. Without this PrmSendTo would
    // refuse with PRM_ENODEDOWN.
    n->SessionState = PrmSessionUp;
    n->Flags |= kDRCUp;
    char a[] = "one", b[] = "two";
    ASSERT_EQ(PrmSendTo(kPeer, a, 3, 11, 0), 0);
    ASSERT_EQ(PrmSendTo(kPeer, b, 3, 12, 0), 0);
    EXPECT_EQ(PrmWaiting(), 2);
    uint64_t id = kPeerId;
    ASSERT_EQ(PrmDRCRemNode(kPeer, &id), 0);
    ASSERT_EQ(g_results.size(), 4u);
    // Columns are node, handle, RC, Errno and UseCnt. First the node is reported down, naming
    // message 11, which was in the window. Then both messages fail with 1031 in the order sent,
    // and the node itself comes last with handle 0, so a caller knows that nothing more follows
    // for it.
    const int expect[4][5] = {{kPeer, 11, -4, 1030, 1},
                              {kPeer, 11, -1, 1031, 0},
                              {kPeer, 12, -1, 1031, 0},
                              {kPeer, 0, -4, 1031, 0}};
    for (int i = 0; i < 4; ++i) {
        const PrmResult_t& r = g_results[static_cast<size_t>(i)];
        EXPECT_EQ((std::vector<int>{r.Node, r.ApplHandle, r.RC, r.Errno, r.UseCnt}),
                  (std::vector<int>(expect[i], expect[i] + 5)))
            << i;
    }
    EXPECT_EQ(PrmMessages(), 0);
    EXPECT_EQ(PrmWaiting(), 0);
    EXPECT_EQ(node(), nullptr);
    EXPECT_EQ(PrmDRCManagedNodes.Count, 0u);
}

// The trailer counts in the header's signed 16-bit Length: a message whose
// datagram would pass 32767 bytes with it is refused, as it could never be
// taken (its Length would read negative), and the largest that fits goes.
TEST_F(PrmDRC, TheTrailerCountsInTheLongestMessage) {
    ASSERT_EQ(add(kPeer, kPeerId), 0);
    PrmDRCNodeCB_t* n = node();
    n->SessionState = PrmSessionUp;
    n->Flags |= kDRCUp;
    peer_->drain();
    static char b[32768];
    // 32767 - 16 - 32 = 32719 bytes of data. One byte more would need a Length of 32768, which a
    // signed 16-bit field cannot hold.
    constexpr size_t kMost = 32767 - 16 - kPrmDRCTrailerSize;
    struct iovec over {
        b, kMost + 1
    };
    EXPECT_EQ(PrmSendMsg(kPeer, &over, 1, 81, PRM_SEND_OOB), -1);
    EXPECT_EQ(PrmErrno, EINVAL);
    // The refusal comes before a message is kept or a datagram sent, so no completion will follow
    // for handle 81.
    EXPECT_EQ(PrmMessages(), 0);
    EXPECT_TRUE(peer_->drain().empty());
    struct iovec most {
        b, kMost
    };
    ASSERT_EQ(PrmSendMsg(kPeer, &most, 1, 82, PRM_SEND_OOB), 0);
    auto got = peer_->take();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 32767u);
    int16_t len = 0;
    // Length is in the sender's byte order and the sender is this host, so the two bytes are
    // copied without swapping.
    memcpy(&len, got->data() + 2, 2);
    EXPECT_EQ(len, 32767);
}

// A node without any address still completes its message: the message's
// timer runs as if the transmissions had been lost.
TEST_F(PrmDRC, AMessageToANodeWithoutAddressTimesOut) {
    ASSERT_EQ(add(kPeer, kPeerId, {}), 0);
    PrmDRCNodeCB_t* n = node();
    n->SessionState = PrmSessionUp;
    n->Flags |= kDRCUp;
    char m[] = "nowhere";
    ASSERT_EQ(PrmSendTo(kPeer, m, 7, 61, 0), 0);
    // Only a guard against hanging. The loop normally ends with the first report.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_results.empty() && std::chrono::steady_clock::now() < end) {
        const timeval t = PrmNextTime();
        ASSERT_GE(t.tv_sec, 0) << "no timer runs";
        // poll without descriptors serves as a sleep. The division cuts off part of a millisecond,
        // so 1 is added to avoid waking before the timer is due: 1500 us gives 1 + 1 = 2 ms.
        poll(nullptr, 0, static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000) + 1);
        PrmRetry();
    }
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].ApplHandle, 61);
    EXPECT_EQ(g_results[0].RC, -1);
    EXPECT_EQ(g_results[0].Errno, ETIMEDOUT);
}

// A node that goes down with an empty window and two queued messages names
// the first of them, which is now in the window for the caller's decision.
TEST_F(PrmDRC, DownReportNamesTheFirstQueuedMessage) {
    ASSERT_EQ(add(kPeer, kPeerId, {}), 0);
    PrmDRCNodeCB_t* n = node();
    n->SessionState = PrmSessionUp;
    n->Flags |= kDRCUp;
    PrmMsg_t* m[2];
    for (int i = 0; i < 2; ++i) {
        // The messages are put straight into the queue instead of going through PrmSendTo, which
        // would move the first into the window and spoil the starting state.
        m[i] = PrmAllocMsg();
        m[i]->ApplHandle = 71 + i;
        m[i]->UseCnt = 1;
        m[i]->Message.VecLen = 1;
        ASSERT_EQ(EnqMsg(m[i], &n->Base.PrmPreTxQ), 0);
    }
    PrmDRCNodeDown(n, 0);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].ApplHandle, 71);
    EXPECT_EQ(g_results[0].Errno, PRM_ENODEDOWN);
    EXPECT_EQ(g_results[0].UseCnt, 1);
    // Going down has moved the first message from the queue into the window and left the second
    // one waiting, so the order of sending is kept for a later recovery.
    EXPECT_EQ(PrmWindowMsg(&n->Base), m[0]);
    EXPECT_EQ(SizeQ(&n->Base.PrmPreTxQ), 1);
    EXPECT_EQ(n->SessionState, PrmSessionDown);
    EXPECT_EQ(PrmDRCNodeRecovered(kPeer), 0);
    // Recovering does not bring the node up by itself. That takes a datagram from the peer, as the
    // rows of SessionCheckEveryRow that start in this state show.
    EXPECT_EQ(n->SessionState, PrmSessionRecovered);
}

}  // namespace
