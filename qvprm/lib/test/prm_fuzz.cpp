// libFuzzer target over ackrelay's receive path: each input is one datagram
// that a peer (node 2 or any other) sends this node (node 1); the first byte
// decides whether a message to node 2 is queued first, so that
// acknowledgements and handshakes meet a window with something in it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "prm_internal.h"

extern "C" int PrmLoadHbClient(PrmHbClientRoutines_t*) { return 0; }

namespace {

int g_peer = -1;
char g_out[64] = "fuzz";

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
int sec_seq(uint32_t* seq) {
    *seq = 2;
    return kHbSuccess;
}
int sec_info(PrmSecStatus_t* now, PrmSecStatus_t* prev, PrmKeyCache_t* cache) {
    *now = PrmSecStatus_t{};
    *prev = PrmSecStatus_t{};
    *cache = PrmKeyCache_t{};
    return kHbSuccess;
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
    PrmClusterMode = kModeBase | kModeSRC;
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
    PrmHb.hb_get_security_sequence = sec_seq;
    PrmHb.hb_get_security_infomation = sec_info;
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
    if (write(g_peer, data + 1, size - 1) < 0) return 0;
    char a[16], b[2048];
    struct iovec v[2] = {{a, sizeof a}, {b, sizeof b}};
    int node = 0, len = 0;
    unsigned long flags = 0;
    const int rc = PrmRecvMsg(&node, v, (op & 4) ? 2 : 1, &len, &flags);
    if (rc == 0 &&
        (len < 0 || static_cast<size_t>(len) > ((op & 4) ? sizeof a + sizeof b : sizeof a)))
        __builtin_trap();  // never more than was placed in the buffers
    if (op & 8) PrmRetry();
    if (PrmMessages() > 200) reset();
    return 0;
}
