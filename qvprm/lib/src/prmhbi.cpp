// The table through which the library reaches the heartbeat-daemon client
// pulseclient.
#include "prm_internal.h"
#include "pulseclient/hb_client.h"

namespace {

int my_node(short* node) { return hb_get_my_node_number(node); }
int ip_route(int node, uint32_t (*route)[kPrmMaxHops], uint16_t* hops) {
    return hb_read_ip_route(node, route, hops);
}
int route(int node, uint32_t (*r)[kPrmMaxHops], uint16_t* hops) {
    return hb_read_route(node, r, hops);
}
int get_errno() { return hb_get_errno(); }
int daemon_mcast(struct iovec* iov, int cnt, int port, int* nodes, int num) {
    return hb_daemon_route_mcast(iov, cnt, port, nodes, num);
}
int sec_sequence(uint32_t* seq) { return hb_get_security_sequence(seq); }

}  // namespace

extern "C" int PrmLoadHbClient(PrmHbClientRoutines_t* pHb) {
    pHb->hb_get_my_node_number = my_node;
    pHb->hb_read_ip_route = ip_route;
    pHb->hb_get_errno = get_errno;
    pHb->hb_daemon_route_mcast = daemon_mcast;
    pHb->hb_read_route = route;
    pHb->hb_get_security_sequence = sec_sequence;
    pHb->hb_get_security_infomation = reinterpret_cast<void*>(&hb_get_security_infomation);
    pHb->hb_free_security_info_keys = reinterpret_cast<void*>(&hb_free_security_info_keys);
    return 0;
}
