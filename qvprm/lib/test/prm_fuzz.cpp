// libFuzzer target over ackrelay's receive path: each input is one datagram
// that a peer (node 2 or any other) sends this node (node 1); the first byte
// decides whether a message to node 2 is queued first, so that
// acknowledgements and handshakes meet a window with something in it.  The
// node is in both modes: with bit 0x10 the datagram gets a peer-domain
// trailer naming a known peer (so that the session check runs on it), with
// bit 0x20 single-cluster security is on with a key (Cluster form, or the
// VORN form with bit 0x40), so that security trailers are parsed.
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
sec_key_desc g_key{};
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
    now->key = g_key;  // owned here, never released by the library's stub
    cache->keyCacheCount = 1;
    cache->keyCache[0] = g_key;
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
    PrmTraceOff();
    reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_peer < 0) setup();
    if (size < 1) return 0;
    const uint8_t op = data[0];
    if (op & 1)
        PrmSendTo(2 + (op >> 6), g_out, 1 + (op >> 1) % 40, op, (op & 2) ? PRM_SEND_NOACK : 0);
    const bool secure = (op & 0x20) != 0, vorn = (op & 0x40) != 0;
    if (secure != g_secure || vorn != g_vorn) {
        g_secure = secure;
        g_vorn = vorn;
        g_secseq += 2;
    }
    std::vector<uint8_t> d(data + 1, data + size);
    if ((op & 0x10) && d.size() >= 16) {
        // A trailer that names a known peer, its session fields from the input.
        uint8_t t[32] = {1};
        const size_t take = std::min<size_t>(d.size() - 16, 24);
        memcpy(t + 8, &kPeerId, 8);
        memcpy(t + 1, d.data() + 16, std::min<size_t>(take, 1));
        if (take > 8) memcpy(t + 16, d.data() + d.size() - 16, 16);
        d.insert(d.end(), t, t + 32);
        d[0] |= PRM_MSG_DRCEXT >> 8;
    }
    if (write(g_peer, d.data(), d.size()) < 0) return 0;
    char a[16], b[2048];
    struct iovec v[2] = {{a, sizeof a}, {b, sizeof b}};
    int node = 0, len = 0;
    unsigned long flags = 0;
    const int rc = PrmRecvMsg(&node, v, (op & 4) ? 2 : 1, &len, &flags);
    if (rc == 0 &&
        (len < 0 || static_cast<size_t>(len) > ((op & 4) ? sizeof a + sizeof b : sizeof a)))
        __builtin_trap();  // never more than was placed in the buffers
    if (op & 8) PrmRetry();
    if ((op & 0x18) == 0x18) {
        PrmCb.HbQ.Flags |= kHbScheduled;
        PrmCb.HbQ.NextHbTime = timeval{1, 0};
        PrmDRCRedriveHB();
    }
    if (PrmMessages() > 200) reset();
    return 0;
}
