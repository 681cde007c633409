// The interface harvest of "Zyb.NetworkInterface": the node's addresses
// listed every 60 seconds, written to the local rows outside a domain and
// sent to the group leader as UpdateIPConfig inside one.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "NetworkInterfaceRccp.h"
#include "PeerDomainRccp.h"
#include "PeerNodeRccp.h"
#include "Propagation.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "qv/no_cancel.h"
#include "qv/timescale.h"
#include "rmac/RMACRequests.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACSession.h"
#include "rmac/RMACTrace.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "tb_modules.h"

// Reads the node's IPv4 and IPv6 interface addresses from the system and brings the stored
// interface records into line with them. The lister is called through this pointer and yields a
// chain of NetIfList blocks; doHarvest applies it to the rows and resource objects here, while
// doHarvestDomainMode merges it with the stored records and sends only the differences. Both
// schedule the next run when they return normally, and their callers do so when an exception comes
// out. The running flag keeps stubDoHarvest and harvestNow from harvesting at the same time, and
// itsHarvestLock guards both that flag and the scheduled operation.
NetIfLister netIfLister = getNetIfList;

namespace {

const char kFile[] = "rm/ReroruVO/InterfaceHarvest";
constexpr double kHarvestSeconds = 60.0;
// The kernel's answer grows by this much until it fits.
constexpr int kIfconfFirst = 3200;
// The step must hold at least one more ifreq, or a cut-off list could look complete in listIPv4.
// With 40-byte records, as on 64-bit Linux, the first size holds 80 and each step adds 8.
constexpr int kIfconfStep = 320;
constexpr uint32_t kUp = IFF_UP;
constexpr uint32_t kRunning = IFF_RUNNING;

[[noreturn]] void listingFailed(const char* call, int line, int error) {
    throw telk_rmf::RMOperError("getNetIfList", line, kFile, call, error);
}

// Closes the socket and frees the buffer and a partial list on every way out.
struct ListingScope {
    // The defaults mean that there is nothing to release: -1 is no socket, and free and
    // freeNetIfList both accept null.
    int socket = -1;
    char* buffer = nullptr;
    NetIfList* list = nullptr;
    ~ListingScope() {
        if (socket >= 0) ::close(socket);
        std::free(buffer);
        freeNetIfList(list);
    }
};

// The caller's buffer must have at least 46 bytes, the size of INET6_ADDRSTRLEN. A null address or
// one of another family gives an empty text, so a missing mask is stored as "".
void addressText(const sockaddr* a, char* out) {
    out[0] = '\0';
    if (a == nullptr) return;
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, out, 46);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, out, 46);
}

void switchData(NetIfList* e) {
    switch_adapter_info_t info{0, -1, 0};
    get_switch_adapter_info(e->deviceName, &info);
    e->deviceSubType = uint32_t(info.subType);
    e->logicalId = info.logicalId;
    e->networkId = uint32_t(info.networkId);
}

// The IPv4 addresses through SIOCGIFCONF, each put in front of `scope.list`.
void listIPv4(ListingScope& scope) {
    // SIOCGIFCONF cuts a list that does not fit without reporting an error, so the loop ends only
    // when two successive sizes give the same length. With 85 records of 40 bytes the answers are
    // 3200 at size 3200, 3400 at 3520 and 3400 at 3840, where it stops. Even a short list
    // therefore takes two calls.
    int length = kIfconfFirst;
    int last = -1;
    struct ifconf conf {};
    for (;;) {
        char* buffer = static_cast<char*>(std::realloc(scope.buffer, size_t(length)));
        if (buffer == nullptr) listingFailed("malloc", __LINE__, ENOMEM);
        scope.buffer = buffer;
        std::memset(buffer, 0, size_t(length));
        conf.ifc_len = length;
        conf.ifc_buf = buffer;
        if (ioctl(scope.socket, SIOCGIFCONF, &conf) < 0) {
            // EINVAL before the first success is taken to mean that the buffer is too small, and a
            // larger one is tried. Once a call has succeeded, any error is final.
            if (errno != EINVAL || last != -1) listingFailed("ioctl", __LINE__, errno);
        } else {
            // A list that did not fit changes the length.
            if (conf.ifc_len == last) break;
            last = conf.ifc_len;
        }
        length += kIfconfStep;
    }
    const auto* requests = reinterpret_cast<const struct ifreq*>(scope.buffer);
    const size_t count = size_t(conf.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < count; ++i) {
        struct ifreq r = requests[i];
        // The terminator is forced in a copy because strchr, and later the name copy, rely on it.
        // Names with a colon, such as eth0:1, are passed over along with other address families.
        r.ifr_name[IFNAMSIZ - 1] = '\0';
        if (r.ifr_addr.sa_family != AF_INET || std::strchr(r.ifr_name, ':') != nullptr) continue;
        NetIfList* e = allocNetIfBlock(r.ifr_name, AF_INET);
        // The block joins the list before the next call that can fail, so ListingScope frees it if
        // one of the ioctls below throws. Putting it in front reverses the kernel's order, which
        // cmpNetIfList does not mind.
        e->next = scope.list;
        scope.list = e;
        addressText(&r.ifr_addr, e->ipAddress);
        struct ifreq q {};
        std::memcpy(q.ifr_name, r.ifr_name, IFNAMSIZ);
        // One request serves all the queries. The flags, mask and far address share storage in
        // ifreq, so each answer is copied out before the next ioctl overwrites it, while the name
        // stays in place.
        if (ioctl(scope.socket, SIOCGIFFLAGS, &q) < 0) listingFailed("ioctl", __LINE__, errno);
        // ifr_flags is a signed short. Going through uint16_t keeps a set top bit from spreading:
        // 0x9043 stays 0x00009043 instead of becoming 0xffff9043.
        e->flags = int32_t(uint16_t(q.ifr_flags));
        if (ioctl(scope.socket, SIOCGIFNETMASK, &q) < 0)
            listingFailed("ioctl(SIOCGIFNETMASK)", __LINE__, errno);
        addressText(&q.ifr_netmask, e->subnetMask);
        if ((e->flags & IFF_POINTOPOINT) != 0) {
            if (ioctl(scope.socket, SIOCGIFDSTADDR, &q) < 0)
                listingFailed("ioctl(SIOCGIFDSTADDR)", __LINE__, errno);
            addressText(&q.ifr_dstaddr, e->dstAddress);
        }
        switchData(e);
    }
}

bool isLinkLocal6(const sockaddr* a) {
    // Tests the ten leading bits of fe80::/10. Second bytes 0x80 to 0xbf match, so febf:: is
    // link-local, whereas fec0:: gives 0xc0 and is not. The caller must have checked that the
    // family is AF_INET6.
    const auto* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// The IPv6 addresses: the socket controls give none, getifaddrs gives the
// full 16-byte address, mask and far end.  Link-local addresses have the
// same prefix on every link and cannot carry the domain's traffic.
void listIPv6(ListingScope& scope) {
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) listingFailed("getifaddrs", __LINE__, errno);
    // The system's list is freed on every way out, also when allocNetIfBlock throws in the middle
    // of the loop.
    std::unique_ptr<struct ifaddrs, decltype(&freeifaddrs)> hold(all, &freeifaddrs);
    for (struct ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        // getifaddrs reports interfaces without an address with a null ifa_addr, so that test has
        // to come before the family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 ||
            a->ifa_name == nullptr || std::strchr(a->ifa_name, ':') != nullptr ||
            isLinkLocal6(a->ifa_addr))
            continue;
        NetIfList* e = allocNetIfBlock(a->ifa_name, AF_INET6);
        e->next = scope.list;
        scope.list = e;
        e->flags = int32_t(a->ifa_flags);
        addressText(a->ifa_addr, e->ipAddress);
        addressText(a->ifa_netmask, e->subnetMask);
        if ((a->ifa_flags & IFF_POINTOPOINT) != 0) addressText(a->ifa_dstaddr, e->dstAddress);
        switchData(e);
    }
}

bool same(const char* a, const char* b) {
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// The test looks at the first two letters only, so lo0 counts as well as lo. A null name does not
// count.
bool isLoopback(const char* name) { return name != nullptr && std::strncmp(name, "lo", 2) == 0; }

bool isIPv6Text(const char* address) {
    // A colon occurs in every IPv6 text and in no dotted IPv4 text. A null or empty address
    // therefore counts as IPv4 when records are matched by family.
    return address != nullptr && std::strchr(address, ':') != nullptr;
}

void replaceText(char** field, const char* value) {
    // The copy is made before the old text is freed, so value may point into the old text, and an
    // exception from the copy leaves the field as it was.
    char* copy = lclStrDup(value != nullptr ? value : "", "mergeHarvest");
    std::free(*field);
    *field = copy;
}

void trace(const char* text) {
    if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcText, text);
}

// The time of day `seconds` (scaled) from now.
struct timespec harvestTime(double seconds) {
    struct timespec when {};
    clock_gettime(CLOCK_REALTIME, &when);
    const long long us = qv::scaled_seconds(seconds).count();
    when.tv_sec += time_t(us / 1000000);
    when.tv_nsec += long(us % 1000000) * 1000;
    // Both parts are below one second, so their sum is below two and a single carry is enough.
    // Adding 1.5 s to a time with 700000000 ns gives 1200000000, which becomes one more second and
    // 200000000 ns.
    if (when.tv_nsec >= 1000000000L) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000L;
    }
    return when;
}

// The records of an UpdateIPConfig input: the request code, then 12 or 15
// elements a record (texts point into the records, none sent as empty).
class IPConfigInput {
  public:
    IPConfigInput(NetIfInfo* records, bool switchAttrs) {
        const unsigned size = switchAttrs ? 15 : 12;
        unsigned count = 0;
        for (NetIfInfo* r = records; r != nullptr; r = r->next) ++count;
        // Element 0 is the request code and the records follow without gaps. Two records take 1 +
        // 2 * 12 = 25 elements, the second starting at 13, or 1 + 2 * 15 = 31 with the switch
        // attributes, the second starting at 16. The element order is the layout of the action's
        // input, so it cannot be changed on this side alone.
        itsBlock = std::make_unique<SdBlock>(1 + count * size);
        itsBlock->setUint32(0, 0);
        unsigned i = 1;
        for (NetIfInfo* r = records; r != nullptr; r = r->next, i += size) {
            itsBlock->setText(i, text(r->name));
            itsBlock->setUint32(i + 1, r->changeFlags);
            itsBlock->setHandle(i + 2, &r->resourceHandle);
            itsBlock->setUint64(i + 3, r->nodeId);
            itsBlock->setUint32(i + 4, r->variety);
            itsBlock->setText(i + 5, text(r->ipAddress));
            itsBlock->setText(i + 6, text(r->subnetMask));
            itsBlock->setText(i + 7, text(r->subnet));
            // The far address is sent for point-to-point links only; for other kinds an old text
            // in the record is replaced by an empty one.
            itsBlock->setText(i + 8,
                              r->variety == kNiVarietyPointToPoint ? text(r->dstAddress) : "");
            itsBlock->setText(i + 9, text(r->deviceName));
            itsBlock->setText(i + 10, text(r->commGroup));
            itsBlock->setUint32(i + 11, r->heartbeatActive);
            if (switchAttrs) {
                itsBlock->setUint32(i + 12, r->deviceSubType);
                itsBlock->setInt32(i + 13, r->logicalId);
                itsBlock->setUint32(i + 14, r->networkId);
            }
        }
    }
    qv_structured_data_t* get() { return itsBlock->get(); }

  private:
    static const char* text(const char* s) { return s != nullptr ? s : ""; }
    std::unique_ptr<SdBlock> itsBlock;
};

// Sends the records to the group leader: the class's target rule takes the
// action there.  Failures throw.
void sendIPConfig(NetIfInfo* records, bool switchAttrs) {
    IPConfigInput input(records, switchAttrs);
    RMACSessionV1 session(RMACTrace::RMAC_TRACE_LEVEL_FYI, nullptr, 0, MC_SESSION_OPTS_SR_SCOPE);
    RMACInvokeClassActionRequestV1 request("Zyb.NetworkInterface", "UpdateIPConfig", nullptr, 0,
                                           input.get());
    UpdIpCfgCB answer;
    session.submitRequest(&request, &answer);
    // Two failures are told apart: the request itself may not have been carried out, and a request
    // that was may bring back an error in the answer. If the request has failed but offers no
    // error block, one is made so that there is something to throw.
    if (request.haveError()) {
        cu_error_t* e = request.getErrorBlock();
        if (e == nullptr) e = pkg_error(12, 78, "sendIPConfig", __LINE__, __FILE__, nullptr, "");
        CFDException("doHarvestDomainMode", __LINE__, kFile, e);
    }
    if (cu_error_t* e = answer.getError()) CFDException("doHarvestDomainMode", __LINE__, kFile, e);
}

}  // namespace

// ================================================================ listing

NetIfList* allocNetIfBlock(const char* name, int32_t family) {
    // Block and name are one allocation, so the name is never freed by itself. calloc supplies the
    // name's terminator, empty address texts and a null next; logicalId starts at -1 because 0
    // would look like a real value to the comparisons. A null name becomes an empty one.
    const size_t length = std::strlen(name != nullptr ? name : "");
    auto* e = static_cast<NetIfList*>(std::calloc(1, sizeof(NetIfList) + length + 1));
    if (e == nullptr) listingFailed("malloc", __LINE__, ENOMEM);
    e->name = reinterpret_cast<char*>(e + 1);
    if (length != 0) std::memcpy(e->name, name, length);
    e->family = family;
    e->logicalId = -1;
    return e;
}

void freeNetIfBlock(NetIfList* entry) {
    if (entry == nullptr) return;
    std::free(entry->deviceName);
    std::free(entry);
}

void freeNetIfList(NetIfList* list) {
    while (list != nullptr) {
        NetIfList* next = list->next;
        freeNetIfBlock(list);
        list = next;
    }
}

void getNetIfList(NetIfList** list) {
    *list = nullptr;
    ListingScope scope;
    scope.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (scope.socket < 0) listingFailed("socket", __LINE__, errno);
    listIPv4(scope);
    listIPv6(scope);
    *list = scope.list;
    // Ownership has passed to the caller, so the scope must forget the list or its destructor
    // would free it. When a listing step throws instead, the caller's pointer is still null and
    // there is nothing for it to free.
    scope.list = nullptr;
}

int cmpNetIfList(const NetIfList* a, const NetIfList* b) {
    // Returns 0 when the lists agree and 1 when they differ, with no ordering in the result. Two
    // null lists agree, so an empty listing equals a saved list that was never set.
    unsigned na = 0, nb = 0;
    for (const NetIfList* e = a; e != nullptr; e = e->next) ++na;
    for (const NetIfList* e = b; e != nullptr; e = e->next) ++nb;
    if (na != nb) return 1;
    // Entries are looked up by content, not position, so a mere change in the order of interfaces
    // does not count as a difference. The running bit is part of flags, so losing the carrier
    // counts even if the addresses stay.
    for (const NetIfList* e = a; e != nullptr; e = e->next) {
        bool found = false;
        for (const NetIfList* f = b; f != nullptr && !found; f = f->next)
            found = std::strcmp(e->name, f->name) == 0 && e->family == f->family &&
                    e->flags == f->flags && std::strcmp(e->ipAddress, f->ipAddress) == 0 &&
                    std::strcmp(e->subnetMask, f->subnetMask) == 0 &&
                    std::strcmp(e->dstAddress, f->dstAddress) == 0 &&
                    e->deviceSubType == f->deviceSubType && e->logicalId == f->logicalId &&
                    e->networkId == f->networkId;
        if (!found) return 1;
    }
    return 0;
}

uint32_t harvestedVariety(const NetIfList* e) {
    // The point-to-point flag decides first, before the name is looked at. The switch test applies
    // only where isVantorCodeActivated says so; everything else is broadcast.
    if ((e->flags & IFF_POINTOPOINT) != 0) return kNiVarietyPointToPoint;
    if (isVantorCodeActivated() != 0 && is_kvx_switch(e->name) != 0) return kNiVarietySwitch;
    return kNiVarietyBroadcast;
}

NetIfInfo* harvestedNetIfInfo(const NetIfList* list, uint64_t nodeId) {
    NetIfInfo* chain = nullptr;
    NetIfInfo** tail = &chain;
    try {
        for (const NetIfList* e = list; e != nullptr; e = e->next) {
            if (isLoopback(e->name)) continue;
            const uint32_t variety = harvestedVariety(e);
            char subnet[kSubnetTextSize] = "";
            if (computeSubnetId(e->ipAddress, e->subnetMask, subnet) != 0) subnet[0] = '\0';
            const bool up = (uint32_t(e->flags) & kUp) != 0;
            // A down interface gets kHbInterfaceDown together with the 1 that an interface that is
            // up gets alone. The record goes onto the chain at once, so the handler below frees it
            // if a later one fails.
            NetIfInfo* r = allocNetIfInfo(
                e->name, 1, nullptr, nodeId, variety, e->ipAddress, e->subnetMask, subnet,
                variety == kNiVarietyPointToPoint ? e->dstAddress : "", e->deviceName, nullptr,
                up ? 1u : kHbInterfaceDown | 1u, e->deviceSubType, e->logicalId, e->networkId);
            *tail = r;
            tail = &r->next;
        }
    } catch (...) {
        freeNetIfInfo(chain);
        throw;
    }
    return chain;
}

// Consumes both chains and returns just the records that need sending. A stored record with a
// harvested partner is updated and gets flag 4 if something differs, one without a partner gets
// flag 2, and unchanged ones are freed. Harvested records left over are new and are appended with
// the flags they came with. Stored eth0 and eth1 against harvested eth0 with another mask and eth2
// gives eth0 with 4, eth1 with 2, then eth2. Null means that nothing has changed.
NetIfInfo* mergeHarvest(NetIfInfo* stored, NetIfInfo* harvested, bool switchAttrs) {
    NetIfInfo* merged = nullptr;
    NetIfInfo** tail = &merged;
    try {
        while (stored != nullptr) {
            NetIfInfo* s = stored;
            stored = s->next;
            s->next = nullptr;
            s->changeFlags = 0;
            // link points at the pointer that leads to the candidate, so a match can be unlinked
            // without a special case for the head. Name and address family must both agree, since
            // one interface can have an IPv4 and an IPv6 record.
            NetIfInfo** link = &harvested;
            while (*link != nullptr &&
                   !(same((*link)->name, s->name) &&
                     isIPv6Text((*link)->ipAddress) == isIPv6Text(s->ipAddress)))
                link = &(*link)->next;
            // Taking the match out of the chain keeps a second stored record of the same name from
            // using it again, and leaves only the new interfaces at the end.
            if (NetIfInfo* h = *link) {
                *link = h->next;
                h->next = nullptr;
                std::unique_ptr<NetIfInfo, decltype(&freeNetIfInfo)> hold(h, &freeNetIfInfo);
                bool changed = false;
                // Only the down bit comes from the harvest; the other bits of the stored value are
                // kept. Stored 1 against harvested kHbInterfaceDown | 1 differs in that bit alone,
                // and flipping it gives the harvested state.
                if ((s->heartbeatActive ^ h->heartbeatActive) & kHbInterfaceDown) {
                    s->heartbeatActive ^= kHbInterfaceDown;
                    changed = true;
                }
                if (!same(s->ipAddress, h->ipAddress)) {
                    replaceText(&s->ipAddress, h->ipAddress);
                    changed = true;
                }
                if (!same(s->subnetMask, h->subnetMask)) {
                    replaceText(&s->subnetMask, h->subnetMask);
                    changed = true;
                }
                // A new subnet or kind of link needs a group again: the
                // topology update assigns one.
                if (!same(s->subnet, h->subnet)) {
                    replaceText(&s->subnet, h->subnet);
                    replaceText(&s->commGroup, "");
                    changed = true;
                }
                // The far address matters for point-to-point links only. When a link stops being
                // one, the harvested record carries an empty far address, so the old one is
                // cleared along with the group.
                if (s->variety != h->variety ||
                    (h->variety == kNiVarietyPointToPoint && !same(s->dstAddress, h->dstAddress))) {
                    s->variety = h->variety;
                    replaceText(&s->dstAddress, h->dstAddress);
                    replaceText(&s->commGroup, "");
                    changed = true;
                }
                if (switchAttrs && (s->deviceSubType != h->deviceSubType ||
                                    s->logicalId != h->logicalId || s->networkId != h->networkId)) {
                    s->deviceSubType = h->deviceSubType;
                    s->logicalId = h->logicalId;
                    s->networkId = h->networkId;
                    changed = true;
                }
                if (changed) s->changeFlags = 4;
            } else {
                s->changeFlags = 2;
            }
            if (s->changeFlags == 0) {
                freeNetIfInfo(s);
                continue;
            }
            *tail = s;
            tail = &s->next;
        }
    } catch (...) {
        freeNetIfInfo(stored);
        freeNetIfInfo(harvested);
        freeNetIfInfo(merged);
        throw;
    }
    *tail = harvested;
    return merged;
}

// ================================================================ schedule

int NetworkInterfaceRccp::setHarvestRunning() {
    // Test and set happen under one lock, so of two callers just one gets 1. The one that gets 1
    // has to call clearHarvestRunning afterwards; 0 means that a harvest is already under way.
    std::lock_guard<std::mutex> hold(itsHarvestLock);
    if (itsHarvestRunning) return 0;
    itsHarvestRunning = true;
    return 1;
}

void NetworkInterfaceRccp::clearHarvestRunning() {
    std::lock_guard<std::mutex> hold(itsHarvestLock);
    itsHarvestRunning = false;
}

void NetworkInterfaceRccp::addHarvestOperation() {
    telk_rmf::RMSchedule* s = itsRmcp != nullptr ? itsRmcp->getScheduler() : nullptr;
    if (s == nullptr) return;
    // Any earlier operation is withdrawn first, so at most the new one remains remembered. This
    // has to come before the lock is taken below, because the removal is given the same mutex and
    // std::mutex cannot be locked twice by one thread.
    removeHarvestOperation();
    struct timespec when = harvestTime(kHarvestSeconds);
    std::lock_guard<std::mutex> hold(itsHarvestLock);
    // Checked under the lock that also guards itsHarvestOp, so once the class is marked as closing
    // no further harvest is scheduled with a pointer to it.
    if (itsClosing) return;
    itsHarvestOp = s->addOperation("Harvest", stubDoHarvest, this, &when);
}

void NetworkInterfaceRccp::removeHarvestOperation() {
    removeScheduledOp(itsHarvestLock, &itsHarvestOp,
                      itsRmcp != nullptr ? itsRmcp->getScheduler() : nullptr);
}

void stubDoHarvest(void* arg) {
    auto* rccp = static_cast<NetworkInterfaceRccp*>(arg);
    // Nothing is scheduled on this way out: the harvest that holds the flag schedules the next one
    // itself.
    if (rccp->setHarvestRunning() == 0) return;
    rccp->countHarvest();
    rccp->removeHarvestOperation();
    PeerDomainRccp* domains = pPeerDomainRccp;
    // The choice between domain and local mode is made while state changes are suspended, so the
    // mode should not change under the running harvest. If the suspension is not granted, the
    // harvest is put off by one period, and there is nothing to resume.
    if (domains != nullptr && domains->suspendStateChange() == 1) {
        try {
            if (pCurrentDomain != nullptr)
                rccp->doHarvestDomainMode();
            else
                rccp->doHarvest();
        } catch (std::exception& ex) {
            // A listing that failed once may work the next time: the
            // harvest goes on being scheduled.
            rccp->countHarvestFailure();
            if (pTrace)
                pTrace->recordFmtString(kCfdErrors, 1, kTrcText, "stubDoHarvest: %s", ex.what());
            rccp->addHarvestOperation();
        }
        domains->resumeStateChange();
    } else {
        rccp->addHarvestOperation();
    }
    rccp->clearHarvestRunning();
}

void NetworkInterfaceRccp::firstHarvest() {
    const char* cluster = itsRmcp->getClusterName();
    try {
        // The cluster name "IW" selects the local update, even if pCurrentDomain is set. With
        // another name or none and no current domain, nothing is harvested or scheduled here.
        // itsRmcp must be set before this is called.
        if (cluster != nullptr && std::strcmp(cluster, "IW") == 0) {
            doHarvest();
        } else if (pCurrentDomain != nullptr) {
            doHarvestDomainMode();
        }
    } catch (std::exception& ex) {
        countHarvestFailure();
        if (pTrace) pTrace->recordFmtString(kCfdErrors, 1, kTrcText, "firstHarvest: %s", ex.what());
        addHarvestOperation();
    }
}

// ================================================================ local update

void NetworkInterfaceRccp::doHarvest() {
    NetIfList* list = nullptr;
    // If listing or updating throws, the next harvest is not scheduled here; stubDoHarvest,
    // firstHarvest and harvestNow each do that in their handlers.
    netIfLister(&list);
    try {
        updateDefinitions(list);
    } catch (...) {
        freeNetIfList(list);
        throw;
    }
    freeNetIfList(list);
    addHarvestOperation();
}

void NetworkInterfaceRccp::harvestNow() {
    // From the withdrawal of the scheduled harvest until the next one is
    // scheduled no cancel is taken (the wait for another caller's harvest
    // sleeps): unwound in between, the class would harvest no more.  A
    // cancel is taken at the caller's next cancellation point.
    const qv::NoCancel scheduling;
    removeHarvestOperation();
    if (telk_rmf::RMSchedule* s = itsRmcp != nullptr ? itsRmcp->getScheduler() : nullptr)
        s->waitOperation(1, "Harvest");
    // Another caller's harvest now under way lists the same interfaces:
    // its end is waited for as well.
    while (setHarvestRunning() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    try {
        doHarvest();
    } catch (...) {
        // Unlike the scheduled harvest, the caller gets the exception. Before it goes on, the flag
        // is cleared and a next run scheduled, since a flag left set would make stubDoHarvest
        // return without work and keep later callers waiting here for good.
        countHarvestFailure();
        clearHarvestRunning();
        addHarvestOperation();
        throw;
    }
    clearHarvestRunning();
}

void NetworkInterfaceRcp::updateAttrs(const NetIfList* e, const NetIfInfo* row, bool switchAttrs) {
    lock();
    struct Unlock {
        NetworkInterfaceRcp* rcp;
        ~Unlock() { rcp->unlock(); }
    } unlockAtEnd{this};
    if (pTrace)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText,
                                "Name=%s DeviceName=%s adapterType=%d adapterId=%d "
                                "adapterNetworkId=%d",
                                e->name, e->deviceName != nullptr ? e->deviceName : "",
                                int(e->deviceSubType), e->logicalId, int(e->networkId));
    const uint64_t ownId = getRmcp() != nullptr ? getRmcp()->getNodeId() : 0;
    const uint32_t variety = harvestedVariety(e);
    const bool up = (uint32_t(e->flags) & kUp) != 0;
    std::vector<std::string> texts;
    // The pointers into texts are set only when all changes are collected, because growth of the
    // vector could move short strings and leave the pointers dangling.
    texts.reserve(8);
    std::vector<rm_attribute_value_t> changes;
    auto addText = [&](int id, const char* value) {
        texts.emplace_back(value != nullptr ? value : "");
        rm_attribute_value_t v{};
        v.rm_attribute_id = viz_attribute_id_t(id);
        v.rm_data_type = QV_CHAR_PTR;
        changes.push_back(v);
    };
    auto addUint = [&](int id, qv_data_type_t type, uint32_t value) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = viz_attribute_id_t(id);
        v.rm_data_type = type;
        v.rm_value.val_uint32 = value;
        changes.push_back(v);
    };
    // Laid out like the library's counted array with one element. It is a local of this method, so
    // the pointer in changes holds for both the row update and the notification below.
    struct {
        uint32_t element_count;
        qv_value_t elements[1];
    } nodeIds{1, {}};
    nodeIds.elements[0].val_uint64 = ownId;
    if (row->nodeId != ownId) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = viz_attribute_id_t(kNiNodeIDs);
        v.rm_data_type = QV_UINT64_ARRAY;
        v.rm_value.ptr_array = reinterpret_cast<qv_array_t*>(&nodeIds);
        changes.push_back(v);
    }
    const bool addressChanged = !same(row->ipAddress, e->ipAddress);
    const bool maskChanged = !same(row->subnetMask, e->subnetMask);
    if (addressChanged) addText(kNiIPAddress, e->ipAddress);
    if (maskChanged) addText(kNiSubnetMask, e->subnetMask);
    if (!same(row->name, e->name)) addText(kNiName, e->name);
    if (!same(row->deviceName, e->deviceName)) addText(kNiDeviceName, e->deviceName);
    const bool storedDown = (row->heartbeatActive & kHbInterfaceDown) != 0;
    // Equality means disagreement here, since one side says up and the other says down: up with a
    // stored down bit clears the bit, down without it sets it. Other bits of the stored value are
    // written back unchanged.
    if (up == storedDown)
        addUint(kNiHeartbeatActive, QV_UINT32,
                up ? row->heartbeatActive & ~kHbInterfaceDown
                   : row->heartbeatActive | kHbInterfaceDown);
    if (row->variety != variety) addUint(kNiVariety, QV_UINT32, variety);
    if (variety == kNiVarietyPointToPoint &&
        (row->dstAddress == nullptr || !same(row->dstAddress, e->dstAddress)))
        addText(kNiDstAddress, e->dstAddress);
    // The subnet follows from address and mask, so it is written whenever one of them changes. If
    // one is empty or the computation fails, an empty subnet replaces the old one, which would no
    // longer belong to the address.
    if (addressChanged || maskChanged) {
        char subnet[kSubnetTextSize] = "";
        if (*e->ipAddress != '\0' && *e->subnetMask != '\0' &&
            computeSubnetId(e->ipAddress, e->subnetMask, subnet) != 0) {
            trace("updateAttrs: the subnet cannot be computed");
            subnet[0] = '\0';
        }
        addText(kNiSubnet, subnet);
    }
    if (switchAttrs) {
        if (row->deviceSubType != e->deviceSubType)
            addUint(kNiDeviceSubType, QV_UINT32, e->deviceSubType);
        if (row->logicalId != e->logicalId) addUint(kNiLogicalID, QV_INT32, uint32_t(e->logicalId));
        if (row->networkId != e->networkId) addUint(kNiNetworkID, QV_UINT32, e->networkId);
    }
    if (changes.empty()) return;
    // The texts are final now: point the values at them.
    size_t t = 0;
    // Each text change added one string, in the same order, so t steps through texts only at the
    // text values.
    for (rm_attribute_value_t& v : changes)
        if (v.rm_data_type == QV_CHAR_PTR) v.rm_value.ptr_char = texts[t++].data();
    std::vector<char*> names;
    std::vector<qv_value_t*> values;
    std::vector<qv_data_type_t> types;
    for (rm_attribute_value_t& v : changes) {
        // Attribute ids double as indexes into kNetIfResourceAttrs, which supplies the column name
        // for the row update.
        names.push_back(const_cast<char*>(kNetIfResourceAttrs[v.rm_attribute_id].pName));
        values.push_back(&v.rm_value);
        types.push_back(v.rm_data_type);
    }
    telk_rmf::RMTree* tree = static_cast<NetworkInterfaceRccp*>(getRccp())->getTree();
    tree->mountTree();
    try {
        qv_value_t key{};
        key.ptr_rsrc_handle =
            const_cast<qv_resource_handle_t*>(telk_rmf::RMRcp::getResourceHandle());
        rows()->setFieldsByKey(key, QV_RSRC_HANDLE_PTR, names.data(), values.data(), types.data(),
                               unsigned(names.size()));
    } catch (...) {
        tree->unmountTree();
        throw;
    }
    tree->unmountTree();
    // The object's own copy changes only after the row has been written, so a failed write leaves
    // both at the old address. updateDefinitions uses this copy to tell the object's address
    // family.
    if (addressChanged) {
        char* copy = lclStrDup(e->ipAddress, "updateAttrs");
        std::free(itsIpAddress);
        itsIpAddress = copy;
    }
    std::vector<rm_attribute_value_t> notified;
    // The row gets every change, but subscribers hear only of attributes whose notification flag
    // is set. The dynamic attribute below is reported in either case.
    for (const rm_attribute_value_t& v : changes)
        if (testNotificationFlag(int(v.rm_attribute_id))) notified.push_back(v);
    if (!notified.empty())
        notifyPersistentResourceAttrsModified(notified.data(), unsigned(notified.size()));
    itsConfigChanged = 1;
    int id = kNiDynConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
}

void NetworkInterfaceRccp::updateDefinitions(NetIfList* list) {
    const bool switchAttrs = isVantorCodeActivated() != 0;
    std::vector<const NetIfList*> work;
    for (const NetIfList* e = list; e != nullptr; e = e->next)
        if (!isLoopback(e->name)) work.push_back(e);
    NetIfInfo* rowsRead = nullptr;
    getNetIfInfo(&rowsRead, itsTree, nullptr);
    std::unique_ptr<NetIfInfo, decltype(&freeNetIfInfo)> holdRows(rowsRead, &freeNetIfInfo);
    std::vector<NetworkInterfaceRcp*> rcps;
    // The objects are collected first and handled afterwards, so that deleteRcp is not called from
    // inside the enumeration.
    enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            if (auto* n = dynamic_cast<NetworkInterfaceRcp*>(rcp))
                static_cast<std::vector<NetworkInterfaceRcp*>*>(user)->push_back(n);
            return 1;
        },
        &rcps);
    bool removed = false;
    for (NetworkInterfaceRcp* rcp : rcps) {
        const qv_resource_handle_t* handle = rcp->telk_rmf::RMRcp::getResourceHandle();
        try {
            // Name and family together identify the interface. The address itself is not compared,
            // so an object keeps its identity when its address changes within the same family.
            const bool v6 = isIPv6Text(rcp->getIpAddress());
            auto found = work.end();
            for (auto it = work.begin(); it != work.end(); ++it)
                if (rcp->isDeviceName((*it)->name) && ((*it)->family == AF_INET6) == v6) {
                    found = it;
                    break;
                }
            if (found != work.end()) {
                const NetIfList* e = *found;
                // The entry leaves work before the update is tried. If updateAttrs then throws,
                // the interface is not added a second time as new, and the next harvest compares
                // it with its row again.
                work.erase(found);
                const NetIfInfo* row = rowsRead;
                while (row != nullptr &&
                       std::memcmp(&row->resourceHandle, handle, sizeof *handle) != 0)
                    row = row->next;
                if (row != nullptr) rcp->updateAttrs(e, row, switchAttrs);
                const uint32_t f = uint32_t(e->flags);
                // State 1 needs both the up and the running flag; an interface that is up but has
                // no carrier gets 2. This is set even when no row was found for the object.
                rcp->setOpState((f & kUp) != 0 && (f & kRunning) != 0 ? 1 : 2);
                continue;
            }
            // The interface has gone.
            qv_resource_handle_t copy = *handle;
            itsTree->mountTree();
            try {
                itsResourceTable->deleteRows("ResourceHandle == $RH", &copy);
            } catch (...) {
                itsTree->unmountTree();
                throw;
            }
            itsTree->unmountTree();
            // The row goes first: if deleting it throws, the object stays and the next harvest
            // tries again. From here on only the copied handle is used, because the original
            // pointer came from the object being deleted.
            rcp->deleteRcp();
            if (isBoundTo()) {
                qv_resource_handle_t* handles[] = {&copy};
                notifyResourcesUndefined(handles, 1);
            }
            removed = true;
        } catch (std::exception& ex) {
            if (pTrace)
                pTrace->recordFmtString(kCfdErrors, 1, kTrcText, "updateDefinitions: %s",
                                        ex.what());
        }
    }
    // One report covers all the interfaces removed in this pass.
    if (removed) {
        int id = 1;  // ResourceUndefined
        reportDynAttributeValues(&id, 1, nullptr);
    }
    // What is still in work matched no object and is therefore new. An exception here ends the
    // loop, and the interfaces after it are left to the next harvest.
    for (const NetIfList* e : work) addInterface(e, switchAttrs);
}

void NetworkInterfaceRccp::addInterface(const NetIfList* e, bool switchAttrs) {
    const uint64_t ownId = itsRmcp->getNodeId();
    qv_resource_handle_t handle{};
    makeResourceHandles(uint32_t(ownId), 1, 1, &handle);
    const uint32_t variety = harvestedVariety(e);
    const char* dst = variety == kNiVarietyPointToPoint ? e->dstAddress : "";
    char subnet[kSubnetTextSize] = "";
    if (*e->ipAddress != '\0' && *e->subnetMask != '\0' &&
        computeSubnetId(e->ipAddress, e->subnetMask, subnet) != 0)
        subnet[0] = '\0';
    const bool up = (uint32_t(e->flags) & kUp) != 0;
    // The object is created before its row. If the row cannot be added, the handler below deletes
    // the object again, so that the next harvest sees the interface as new instead of finding an
    // object without a row.
    auto* rcp =
        telk_rmf::RMNewRcp<NetworkInterfaceRcp>(&handle, this, e->name, variety, e->ipAddress);
    try {
        struct {
            uint32_t element_count;
            qv_value_t elements[1];
        } nodeIds{1, {}};
        nodeIds.elements[0].val_uint64 = ownId;
        qv_value_t v[13]{};
        v[0].ptr_rsrc_handle = &handle;
        v[1].val_uint32 = variety;
        v[2].ptr_array = reinterpret_cast<qv_array_t*>(&nodeIds);
        v[3].ptr_char = const_cast<char*>(e->name);
        v[4].ptr_char = const_cast<char*>(e->ipAddress);
        v[5].ptr_char = const_cast<char*>(e->subnetMask);
        v[6].ptr_char = subnet;
        v[7].ptr_char = const_cast<char*>(dst);
        v[8].ptr_char = const_cast<char*>(e->deviceName != nullptr ? e->deviceName : "");
        v[9].val_uint32 = up ? 0 : kHbInterfaceDown;
        v[10].val_uint32 = e->deviceSubType;
        v[11].val_int32 = e->logicalId;
        v[12].val_uint32 = e->networkId;
        // Names, types and values correspond by position. The three switch columns have to stay
        // last, because without the switch attributes only the first 10 are passed to addRow.
        const char* columns[13] = {
            "ResourceHandle", "Variety",   "NodeIDs",    "Name",       "IPAddress",
            "SubnetMask",     "Subnet",    "DstAddress", "DeviceName", "HeartbeatActive",
            "DeviceSubType",  "LogicalID", "NetworkID"};
        qv_data_type_t types[13] = {QV_RSRC_HANDLE_PTR, QV_UINT32,   QV_UINT64_ARRAY, QV_CHAR_PTR,
                                    QV_CHAR_PTR,        QV_CHAR_PTR, QV_CHAR_PTR,     QV_CHAR_PTR,
                                    QV_CHAR_PTR,        QV_UINT32,   QV_UINT32,       QV_INT32,
                                    QV_UINT32};
        qv_value_t* pointers[13];
        for (int i = 0; i < 13; ++i) pointers[i] = &v[i];
        itsTree->mountTree();
        try {
            itsResourceTable->addRow(const_cast<char**>(columns), pointers, types,
                                     switchAttrs ? 13 : 10);
        } catch (...) {
            itsTree->unmountTree();
            throw;
        }
        itsTree->unmountTree();
    } catch (...) {
        rcp->deleteRcp();
        throw;
    }
    const uint32_t f = uint32_t(e->flags);
    rcp->setOpState((f & kUp) != 0 && (f & kRunning) != 0 ? 1 : 2);
}

// ================================================================ domain mode

void NetworkInterfaceRccp::doHarvestDomainMode() {
    ReroruVOProvider* provider = itsRmcp->getGroupProvider();
    CurrentDomain* domain = pCurrentDomain;
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    // No listing is made until there is a group provider, the domain is in state 1 and no change
    // of the active version is running. The later test then compares members with nodes while
    // itsHarvestCount is at most 10; from 11 on haveQuorum decides, so a node that stays away
    // cannot hold up harvesting for ever.
    bool ready = provider != nullptr && domain != nullptr && domain->getOpState() == 1 &&
                 nodes != nullptr && nodes->isActiveVersionChanging() == 0;
    // The first harvests after a start wait for every node; later ones
    // need the configuration quorum only.
    if (ready)
        ready = itsHarvestCount > 10 ? haveQuorum(provider, 0) != 0
                                     : provider->getMemberCount() >= nodes->getNumNodes();
    if (!ready) {
        addHarvestOperation();
        return;
    }
    NetIfList* list = nullptr;
    netIfLister(&list);
    // The saved list is the last one dealt with successfully. If nothing differs from it, neither
    // the rows are read nor the leader bothered.
    if (cmpNetIfList(list, itsSavedList) == 0) {
        freeNetIfList(list);
        addHarvestOperation();
        return;
    }
    bool sent = false;
    NetIfInfo* merged = nullptr;
    try {
        const uint64_t ownId = itsRmcp->getNodeId();
        char selection[64];
        // The node id is at most 16 hexadecimal digits, so the text needs no more than 13 + 16 + 1
        // = 30 of the 64 bytes.
        std::snprintf(selection, sizeof selection, "NodeIDs |< 0x%llx",
                      static_cast<unsigned long long>(ownId));
        NetIfInfo* stored = nullptr;
        getNetIfInfo(&stored, itsTree, selection);
        NetIfInfo* harvested = nullptr;
        // Until mergeHarvest takes over both chains, the stored one belongs to this method and has
        // to be freed if building the other fails.
        try {
            harvested = harvestedNetIfInfo(list, ownId);
        } catch (...) {
            freeNetIfInfo(stored);
            throw;
        }
        const bool switchAttrs = isVantorCodeActivated() != 0;
        merged = mergeHarvest(stored, harvested, switchAttrs);
        // Nothing to send also counts as success: the rows already agree with the listing, so it
        // can be saved and the same listing is not merged again.
        if (merged != nullptr) sendIPConfig(merged, switchAttrs);
        sent = true;
    } catch (std::exception& ex) {
        if (pTrace)
            pTrace->recordFmtString(kCfdErrors, 1, kTrcText, "doHarvestDomainMode: %s", ex.what());
    }
    // The records can go only now, because the request's input pointed at their texts while it was
    // being sent.
    freeNetIfInfo(merged);
    // The list is saved only after success. After a failure, which is logged and not passed on,
    // the old saved list stays, so the next harvest finds the difference again and repeats the
    // attempt.
    if (sent) {
        freeNetIfList(itsSavedList);
        itsSavedList = list;
    } else {
        freeNetIfList(list);
    }
    addHarvestOperation();
}
