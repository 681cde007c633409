// The UDP socket every node sends and receives on, the raw ICMP socket that
// hears port-unreachable reports, and the IP source-route option.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "prm_internal.h"

namespace {

int sock_fail(const char* op, const char* call) {
    PrmErrno = errno;
    prm_fail(op, call, PrmErrno);
    return -1;
}

}  // namespace

extern "C" {

int OpenUdpSocket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sock_fail("OpenUdpSocket", "socket");
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = static_cast<in_port_t>(port);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return sock_fail("OpenUdpSocket", "bind");
    }
    return fd;
}

int OpenICMPSocket(int /*port*/) {
    int proto = 0;
    if (ProtoToNbr("icmp", &proto) != 0) {
        prm_fail("OpenICMPSocket", "ProtoToNbr", PrmErrno);
        return -1;
    }
    pr_dbg("icmp is protocol number %d\n", proto);
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto);
    if (fd < 0) return sock_fail("OpenICMPSocket", "socket");
    return fd;
}

int ServiceToPort(const char* ServName, const char* ProtoName, int* Port) {
    struct servent* s = getservbyname(ServName, ProtoName);
    if (s == nullptr) {
        // getservbyname leaves errno alone on a plain miss.
        PrmErrno = errno != 0 ? errno : ENOENT;
        prm_fail("ServiceToPort", "getservbyname", PrmErrno);
        return -1;
    }
    *Port = s->s_port;
    return 0;
}

int ProtoToNbr(const char* ProtoName, int* ProtoNbr) {
    struct protoent* p = getprotobyname(ProtoName);
    if (p == nullptr) {
        // No protocols database: ICMP keeps its assigned number.
        if (std::string_view(ProtoName) == "icmp") {
            *ProtoNbr = IPPROTO_ICMP;
            return 0;
        }
        PrmErrno = errno != 0 ? errno : ENOENT;
        prm_fail("ProtoToNbr", "getprotobyname", PrmErrno);
        return -1;
    }
    *ProtoNbr = p->p_proto;
    return 0;
}

int SetSrcRt(int fd, const unsigned char* SrcRt, int SrcRtLen) {
    if (setsockopt(fd, IPPROTO_IP, IP_OPTIONS, SrcRtLen > 0 ? SrcRt : nullptr,
                   static_cast<socklen_t>(SrcRtLen)) != 0)
        return sock_fail("SetSrcRt", "setsockopt");
    return 0;
}

}  // extern "C"
