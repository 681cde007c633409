// hba_idlist_probe WHICH: prints the local host identity list of
// hba__get_localhost_idlist(WHICH) one entry a line ("TYPE TEXT"), then
// "--" and the interface walk it read ("NAME FAMILY ADDRESS up|down
// loopback|-"), so that a test on a lab node can tell what the list must be.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

#include "casd_internal.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    cas_hostidlist_t list{};
    const int rc = hba__get_localhost_idlist(std::atoi(argv[1]), &list);
    if (rc != 0) {
        std::printf("rc %d\n", rc);
        return 1;
    }
    for (uint32_t i = 0; i < list.count; ++i)
        std::printf("%u %s\n", list.entries[i].type, list.entries[i].value);
    cas__release_hostidlist(&list, 0);
    std::printf("--\n");
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return 1;
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        char text[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                      sizeof text);
        else if (family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                      sizeof text);
        else
            continue;
        std::printf("%s %d %s %s %s\n", i->ifa_name, family, text,
                    (i->ifa_flags & IFF_UP) ? "up" : "down",
                    (i->ifa_flags & IFF_LOOPBACK) ? "loopback" : "-");
    }
    freeifaddrs(all);
    return 0;
}
