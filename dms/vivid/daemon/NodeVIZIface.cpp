// The names and addresses of a node as the hub's managed-node table holds
// them, and this server's primary host name.
#include "NodeVIZIface.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "nodeutil/cu_ext.h"

namespace vivid {
namespace {

// The comparison is case-sensitive, so "Node1" and "node1" are two names here.
bool Listed(const HostIdList& list, const char* name) {
    for (uint32_t i = 0; i < list.nameCount; ++i)
        if (std::strcmp(list.names[i], name) == 0) return true;
    return false;
}

// A full table or a failed copy drops the name without an error, so nameCount cannot pass the 32
// slots allocated for it.
void AddName(HostIdList& list, const char* name, size_t length) {
    if (list.nameCount >= kMaxHostIds) return;
    // The copy comes before the lookup because `name` may be only the front of a longer string:
    // "node1.example.com" with length 5 must become a terminated "node1" for strcmp.
    char* copy = strndup(name, length);
    if (copy == nullptr) return;
    if (Listed(list, copy)) {
        std::free(copy);
        return;
    }
    list.names[list.nameCount++] = copy;
}

}  // namespace

int NodeVIZIface::getNameAndIpAddrList(const char* hostname, HostIdList* list) {
    if (list == nullptr) return -1;
    *list = HostIdList{};
    // The list is already reset at this point, so freeHostIdsContent may be called on it after any
    // failure past the null check.
    if (hostname == nullptr || *hostname == '\0') return -1;
    list->names = static_cast<char**>(std::calloc(kMaxHostIds, sizeof(char*)));
    list->addresses = static_cast<char**>(std::calloc(kMaxHostIds, sizeof(char*)));
    if (list->names == nullptr || list->addresses == nullptr) {
        freeHostIdsContent(list);
        return -1;
    }
    AddName(*list, hostname, std::strlen(hostname));
    // A name that starts with a dot has no short form; without the second test an empty name would
    // be listed.
    if (const char* dot = std::strchr(hostname, '.'); dot != nullptr && dot != hostname)
        AddName(*list, hostname, size_t(dot - hostname));
    struct hostent* entry = nullptr;
    // On this failure the names added above stay in the list, and the caller still has to free
    // them.
    if (cu_gethostbyname_1(hostname, &entry) != 0 || entry == nullptr) return -1;
    if (entry->h_name != nullptr) AddName(*list, entry->h_name, std::strlen(entry->h_name));
    for (char** alias = entry->h_aliases; alias != nullptr && *alias != nullptr; ++alias)
        AddName(*list, *alias, std::strlen(*alias));
    if (entry->h_addrtype == AF_INET)
        for (char** a = entry->h_addr_list; a != nullptr && *a != nullptr; ++a) {
            if (list->addressCount >= kMaxHostIds) break;
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, *a, text, sizeof text) == nullptr) continue;
            if (char* copy = strdup(text)) list->addresses[list->addressCount++] = copy;
        }
    return 0;
}

void NodeVIZIface::freeHostIdsContent(HostIdList* list) {
    if (list == nullptr) return;
    for (uint32_t i = 0; list->names != nullptr && i < list->nameCount; ++i)
        std::free(list->names[i]);
    for (uint32_t i = 0; list->addresses != nullptr && i < list->addressCount; ++i)
        std::free(list->addresses[i]);
    std::free(list->names);
    std::free(list->addresses);
    *list = HostIdList{};
}

char* NodeVIZIface::getPrimaryHostname(const char* name) {
    char local[256] = {};
    if (name == nullptr) {
        // One byte is held back so that the zeroed buffer still ends the string if the host name
        // is cut short.
        if (gethostname(local, sizeof local - 1) != 0) return nullptr;
        name = local;
    }
    struct hostent* entry = nullptr;
    if (cu_gethostbyname_1(name, &entry) == 0 && entry != nullptr && entry->h_name != nullptr)
        return strdup(entry->h_name);
    return strdup(name);
}

}  // namespace vivid
