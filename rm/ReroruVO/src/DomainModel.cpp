// The node list and interface records shared by the domain's classes.
#include "DomainModel.h"

#include <cerrno>
#include <cstdlib>

#include "rmf/RMErrors.h"

ReaderHook<NodeList*, unsigned int, telk_rmf::RMTree*, const char*> readNodeList;
ReaderHook<NetIfInfo*, telk_rmf::RMTree*> readNetIfInfo;
std::atomic<TieBreakerClass*> pTieBreakerRccp{nullptr};
std::atomic<PeerNodeClass*> pPeerNodeRccp{nullptr};
std::atomic<NetworkInterfaceClass*> pNetworkInterfaceRccp{nullptr};
std::shared_mutex domainClassLock;

PeerNodeResource::~PeerNodeResource() = default;
PeerNodeClass::~PeerNodeClass() = default;
NetworkInterfaceResource::~NetworkInterfaceResource() = default;
NetworkInterfaceClass::~NetworkInterfaceClass() = default;
DefinedDomain::~DefinedDomain() = default;
TieBreakerResource::~TieBreakerResource() = default;
TieBreakerClass::~TieBreakerClass() = default;

void freeNetIfInfo(NetIfInfo* chain) {
    while (chain != nullptr) {
        NetIfInfo* next = chain->next;
        for (char* s : {chain->name, chain->ipAddress, chain->subnetMask, chain->subnet,
                        chain->dstAddress, chain->deviceName, chain->commGroup})
            std::free(s);
        std::free(chain);
        chain = next;
    }
}

void freeCGInfo(CGInfo* chain) {
    while (chain != nullptr) {
        CGInfo* next = chain->next;
        std::free(chain->name);
        std::free(chain->nimPathName);
        std::free(chain->nimParameters);
        std::free(chain->members);
        std::free(chain);
        chain = next;
    }
}

NodeList* allocNodeList(uint32_t capacity) {
    const uint32_t room = capacity > 0 ? capacity : 1;
    auto* list = static_cast<NodeList*>(
        std::calloc(1, sizeof(NodeList) + (room - 1) * sizeof(NodeListEntry)));
    if (list == nullptr)
        throw telk_rmf::RMOperError("allocNodeList", __LINE__, __FILE__, "malloc", ENOMEM);
    list->capacity = capacity;
    return list;
}

void freeNodeList(NodeList* list) {
    if (list == nullptr) return;
    for (uint32_t i = 0; i < list->count; ++i) {
        NodeListEntry& e = list->entries[i];
        std::free(e.nodeName);
        std::free(e.publicKey);
        std::free(e.version);
        freeNetIfInfo(e.interfaces);
        std::free(e.hostNames);
    }
    std::free(list);
}
