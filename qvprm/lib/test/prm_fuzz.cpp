// libFuzzer target over ackrelay's receive path: each input is a series of
// datagrams that peers (node 2 or any other) send this node (node 1).  The
// first byte decides whether a message to node 2 is queued first, so that
// acknowledgements and handshakes meet a window with something in it.  The
// node is in both modes: with bit 0x10 the datagrams get a peer-domain
// trailer naming a known peer (so that the session check runs on them),
// with bit 0x20 single-cluster security is on with a key (Cluster form, or
// the VORN form with bit 0x40), so that security trailers are parsed.
//
// The second byte: 0x01 the node starts afresh (its state as after start-up),
// 0x02 the whole-datagram setting is on, 0x04 each datagram is signed here
// with the cluster key as its sender would sign it (header and data from the
// input), so that the engine behind the security check is reached.  Then
// the datagrams, each as two bytes of length (little-endian) and its bytes;
// the last one takes what is left.
//
// What must hold, whatever the input: nothing is delivered past the
// caller's buffers; a DATA taken in sequence is never taken again when the
// same bytes come a second time (a replay); and where the signature covers
// the whole datagram, a copy of an accepted signed datagram with any byte
// changed is refused by the security check.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "prm_internal.h"

extern "C" int PrmLoadHbClient(PrmHbClientRoutines_t*) { return 0; }

namespace {

int g_peer = -1;
char g_out[64] = "fuzz";
bool g_secure = false, g_vorn = false;
sec_key_desc g_key{}, g_vorn_key{};  // the VORN form holds 8-byte signatures
constexpr uint64_t kPeerId = 0x0A0B0C0D01020304ULL;
constexpr int kManaged = 0x10000001, kServer = 0x20000000;

int my_node(short* n) {
    *n = 1;
    return kHbSuccess;
}
int ip_route(int node, uint32_t (*route)[kPrmMaxHops], uint16_t* hops) {
    (*route)[0] = 0x0100007f;
    *hops = node == 3 ? 0 : 1;
    return node == 4 ? kHbFailure : kHbSuccess;
}
int hb_errno() { return 49; }
int mcast(struct iovec*, int, int, int*, int) { return kHbSuccess; }
int sec_info(PrmSecStatus_t* now, PrmSecStatus_t* prev, PrmKeyCache_t* cache) {
    *now = PrmSecStatus_t{};
    *prev = PrmSecStatus_t{};
    *cache = PrmKeyCache_t{};
    now->securityOn = g_secure ? 1 : 0;
    now->VORN_compatible = g_vorn ? 1 : 0;
    now->key = g_vorn ? g_vorn_key : g_key;  // owned here, never released by the library's stub
    cache->keyCacheCount = 1;
    cache->keyCache[0] = now->key;
    return kHbSuccess;
}
int sec_free(PrmSecStatus_t*, PrmSecStatus_t*, PrmKeyCache_t*) { return kHbSuccess; }
uint32_t g_secseq = 2;
int sec_seq_var(uint32_t* seq) {
    *seq = g_secseq;
    return kHbSuccess;
}
int token_of(PrmDRCNodeID_t* id, PrmDRCNodeToken_t* t) {
    if (*id == kPeerId)
        *t = kManaged;
    else if (*id == kPeerId + 1)
        *t = kServer;
    else
        return -1;
    return 0;
}
void callback(PrmResult_t r) {
    // Decide failed messages at once, as a daemon would.
    if (r.RC == -1 && r.Errno != PRM_EGIVEUPQ) PrmGiveUp(r, r.ApplHandle & 1);
}

void reset() {
    for (auto& d : PrmNodeData) {
        PrmMsg_t* m = nullptr;
        while (DeqMsg(&m, &d.CB.PrmPreTxQ) == 0) {
        }
    }
    while (PrmMsgList.head != nullptr) PrmDeallocMsg(PrmMsgList.head);
    const int fd = PrmCb.ReadSock;
    PrmInitData();
    PrmCb.ReadSock = fd;
    PrmCb.ThisNode = 1;
    PrmCb.CbFn[PrmSRCIndex] = callback;
    PrmCb.IntervalSecs = 1;
    PrmCb.Intervals = 3;
    PrmClusterMode = kModeBase | kModeSRC | kModeDRC;
    PrmCb.CbFn[PrmDRCIndex] = callback;
    PrmCb.GetTokenFn = token_of;
    PrmCb.NodeID = 1;
    for (uint64_t k = 0; k < 2; ++k) {
        PrmDRCNodeID_t id = kPeerId + k;
        struct in_addr a {
            0x0100007f
        };
        PrmDRCAddNode(k == 0 ? kManaged : kServer, &id, &a, 1, PRM_SECPOLICY_DISABLED, nullptr);
    }
    prmsec_reset_for_tests();
}

void setup() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv);
    g_peer = sv[1];
    PrmCb.ReadSock = sv[0];
    PrmHb.hb_get_my_node_number = my_node;
    PrmHb.hb_read_ip_route = ip_route;
    PrmHb.hb_get_errno = hb_errno;
    PrmHb.hb_daemon_route_mcast = mcast;
    PrmHb.hb_get_security_sequence = sec_seq_var;
    PrmHb.hb_get_security_infomation = sec_info;
    PrmHb.hb_free_security_info_keys = sec_free;
    sec_generate_sym_key(SEC_KEY_DES_MD5, &g_key);
    g_key.version = 7;
    sec_generate_sym_key(SEC_KEY_DES_CBC, &g_vorn_key);
    g_vorn_key.version = 8;
    PrmTraceOff();
    reset();
}

// A trailer that names a known peer, its session fields from the input.
void add_drc_trailer(std::vector<uint8_t>& d) {
    uint8_t t[32] = {1};
    const size_t take = std::min<size_t>(d.size() - 16, 24);
    memcpy(t + 8, &kPeerId, 8);
    memcpy(t + 1, d.data() + 16, std::min<size_t>(take, 1));
    if (take > 8) memcpy(t + 16, d.data() + d.size() - 16, 16);
    d.insert(d.end(), t, t + 32);
    d[0] |= PRM_MSG_DRCEXT >> 8;
}

// Signs the datagram as a sender of this library would: the header's fields
// (host order) and the data from the input, a correct Length, the trailer of
// the key state's form.  False when no key state makes a signature.
bool sign(std::vector<uint8_t>& d) {
    if (d.size() < 16 || d.size() > 1500) return false;
    if (prmsec_fetch_key_from_hats(&PrmCb) != 0 || !prmsec_am_i_secure(&PrmCb)) return false;
    PrmHdr_t h;
    memcpy(&h, d.data(), 16);
    h.MsgType =
        static_cast<PrmMsgType_t>(h.MsgType & ~(PRM_ENDIAN_MASK | PRM_MSG_SECEXT | PRM_MSG_DRCEXT));
    h.Length = static_cast<int16_t>(d.size());
    unsigned char trailer[kPrmSecMaxTrailer] = {};
    struct iovec v[3] = {{&h, 16}, {d.data() + 16, d.size() - 16}, {}};
    struct msghdr mh {};
    mh.msg_iov = v;
    mh.msg_iovlen = d.size() > 16 ? 2 : 1;
    if (prmsec_seal_message_HATS(&mh, trailer) != 0) return false;
    EncodeEndianToMsgTransfer(&mh);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < mh.msg_iovlen; ++i) {
        const auto* p = static_cast<const uint8_t*>(v[i].iov_base);
        out.insert(out.end(), p, p + v[i].iov_len);
    }
    d.swap(out);
    return true;
}

bool g_oob = false;

// One datagram through the receive path.
int receive(const std::vector<uint8_t>& d, uint8_t op) {
    g_oob = false;
    if (write(g_peer, d.data(), d.size()) < 0) return -99;
    char a[16], b[2048];
    struct iovec v[2] = {{a, sizeof a}, {b, sizeof b}};
    int node = 0, len = 0;
    unsigned long flags = 0;
    const int rc = PrmRecvMsg(&node, v, (op & 4) ? 2 : 1, &len, &flags);
    if (rc == 0 &&
        (len < 0 || static_cast<size_t>(len) > ((op & 4) ? sizeof a + sizeof b : sizeof a)))
        __builtin_trap();  // never more than was placed in the buffers
    g_oob = rc == 0 && flags == PRM_SEND_OOB;
    return rc;
}

// The security check alone on copies with one byte changed, each byte in
// turn (the byte-order tag, which the sender does not sign, left alone):
// each refused, when the unchanged datagram passes.
void tamper_refused(const std::vector<uint8_t>& d) {
    auto check = [](std::vector<uint8_t> c) {
        struct iovec v[2] = {{c.data(), 16}, {c.data() + 16, c.size() - 16}};
        int data_len = 0;
        return prmsec_unseal_message_HATS(1, v, c.size() > 16 ? 2 : 1, c.size(), &data_len);
    };
    if (d.size() < 16 || check(d) != 0) return;
    for (size_t at = 0; at < d.size(); ++at) {
        std::vector<uint8_t> c = d;
        c[at] ^= at == 0 ? 0x40 : 0x01;       // at 0 a type bit: the tag is 0x0C of byte 0
        if (check(c) == 0) __builtin_trap();  // a changed byte passed the signature
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_peer < 0) setup();
    if (size < 2) return 0;
    const uint8_t op = data[0], op2 = data[1];
    if (op2 & 1) reset();
    PrmSecWhole = (op2 & 2) != 0;
    if (op & 1)
        PrmSendTo(2 + (op >> 6), g_out, 1 + (op >> 1) % 40, op, (op & 2) ? PRM_SEND_NOACK : 0);
    const bool secure = (op & 0x20) != 0, vorn = (op & 0x40) != 0;
    if (secure != g_secure || vorn != g_vorn) {
        g_secure = secure;
        g_vorn = vorn;
        g_secseq += 2;
    }
    for (size_t at = 2; at < size;) {
        size_t n = size - at;
        if (n >= 2) {
            const size_t want = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1])
                                                                    << 8;
            at += 2;
            n = std::min(want, size - at);
        }
        std::vector<uint8_t> d(data + at, data + at + n);
        at += n;
        if ((op2 & 4) && !sign(d)) continue;
        if ((op & 0x10) && d.size() >= 16) add_drc_trailer(d);
        if (receive(d, op) == 0 && !g_oob) {
            if (receive(d, op) == 0) __builtin_trap();  // the same DATA taken twice
        }
        if ((op2 & 4) && secure && (!vorn || PrmSecWhole)) tamper_refused(d);
    }
    if (op & 8) PrmRetry();
    if ((op & 0x18) == 0x18) {
        PrmCb.HbQ.Flags |= kHbScheduled;
        PrmCb.HbQ.NextHbTime = timeval{1, 0};
        PrmDRCRedriveHB();
    }
    if (PrmMessages() > 200) reset();
    return 0;
}
