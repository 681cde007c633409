// The table through which the library reaches the heartbeat-daemon client
// pulseclient.
#include <cstddef>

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

// The two security wrappers below cast between the library's structs and the client's instead of
// copying fields, so both sides must share one layout. These checks stop the build when a size, or
// the offset of key or keyCacheCount, drifts apart; a field changed in one struct has to be
// changed in its counterpart too.
static_assert(sizeof(PrmSecStatus_t) == sizeof(Hb_Security_Status));
static_assert(offsetof(PrmSecStatus_t, key) == offsetof(Hb_Security_Status, key));
static_assert(sizeof(PrmKeyCache_t) == sizeof(Hb_Key_Cache));
static_assert(offsetof(PrmKeyCache_t, keyCacheCount) == offsetof(Hb_Key_Cache, keyCacheCount));
int sec_info(PrmSecStatus_t* now, PrmSecStatus_t* prev, PrmKeyCache_t* cache) {
    return hb_get_security_infomation(reinterpret_cast<Hb_Security_Status*>(now),
                                      reinterpret_cast<Hb_Security_Status*>(prev),
                                      reinterpret_cast<Hb_Key_Cache*>(cache));
}
int sec_free(PrmSecStatus_t* now, PrmSecStatus_t* prev, PrmKeyCache_t* cache) {
    return hb_free_security_info_keys(reinterpret_cast<Hb_Security_Status*>(now),
                                      reinterpret_cast<Hb_Security_Status*>(prev),
                                      reinterpret_cast<Hb_Key_Cache*>(cache));
}

}  // namespace

// The caller owns the table, which must not be null; the result is always 0.
extern "C" int PrmLoadHbClient(PrmHbClientRoutines_t* pHb) {
    pHb->hb_get_my_node_number = my_node;
    pHb->hb_read_ip_route = ip_route;
    pHb->hb_get_errno = get_errno;
    pHb->hb_daemon_route_mcast = daemon_mcast;
    // route and ip_route have the same signature, and so do sec_info and sec_free. Assigning the
    // wrong one of a pair would still compile, so check these lines by eye.
    pHb->hb_read_route = route;
    pHb->hb_get_security_sequence = sec_sequence;
    pHb->hb_get_security_infomation = sec_info;
    pHb->hb_free_security_info_keys = sec_free;
    return 0;
}
