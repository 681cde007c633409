// remoteopsdrv's remote-operation commands against the hubs of other lab
// nodes (the shim forwards every call to the real client API):
//
//   key ADDRESS...       the unauthenticated key query of each address:
//                        "key ADDRESS HEX" or "nokey ADDRESS" per target,
//                        then "errors N" and "error NAME: TEXT" lines
//   harvest ADDRESS...   Harvest of each (domain dom1, the default ports):
//                        "harvest ADDRESS id 0x.. version V key N" and one
//                        "netif ADDRESS NAME IP hb 0x.." per record, the
//                        reached address first; then the errors
#include <cstdio>
#include <string>
#include <vector>

#include "ParallelOps.h"
#include "RemoteOps.h"
#include "nodeutil/cu_error.h"
#include "remoteops_registry.h"

namespace {

std::string hex(const qv_binary_t* b) {
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (uint32_t i = 0; b != nullptr && i < b->length; ++i) {
        t += digits[b->data[i] >> 4];
        t += digits[b->data[i] & 15];
    }
    return t;
}

// The vector's errors, one "error NAME: TEXT" line per line of their text.
void printErrorLines(VIZTargetVector& vector) {
    std::printf("errors %u\n", vector.getNumErrors());
    cu_error_t* all = vector.getCompositeError(nullptr, 0, nullptr, nullptr);
    if (all == nullptr) return;
    char* text = nullptr;
    if (cu_get_errmsg_1(all, &text) == 0 && text != nullptr) {
        for (const char* at = text; *at != '\0';) {
            const char* nl = at;
            while (*nl != '\0' && *nl != '\n') ++nl;
            if (nl > at) std::printf("error %.*s\n", static_cast<int>(nl - at), at);
            at = *nl == '\n' ? nl + 1 : nl;
        }
        cu_rel_errmsg_1(text);
    }
    cu_rel_error_1(all);
}

int runKey(const std::vector<std::string>& args) {
    VIZTargetVector keys(8);
    for (size_t i = 0; i < args.size(); ++i)
        keys.addTarget(new HarvestKey(args[i].c_str(), static_cast<unsigned>(i)));
    keys.doParallelOperation(nullptr);
    for (unsigned i = 0; i < keys.getNumTargets(); ++i) {
        auto* k = dynamic_cast<HarvestKey*>(keys.getTargetByIndex(i));
        if (k->getPubKey() != nullptr)
            std::printf("key %s %s\n", k->getName(), hex(k->getPubKey()).c_str());
        else
            std::printf("nokey %s\n", k->getName());
    }
    printErrorLines(keys);
    return 0;
}

int runHarvest(const std::vector<std::string>& args) {
    VIZTargetVector targets(8);
    for (const std::string& a : args) {
        auto* h = new HarvestInfo(a.c_str());
        targets.addTarget(h);
        h->addIpAddr(a.c_str(), kAddrAfterPreferred);
    }
    qv_resource_handle_t handle{};
    qv_binary_t none{};
    HarvestOpArgs op{kHarvestOpHarvest, "dom1", &handle, 12347, 12348, 657, "", 0, &none};
    targets.doParallelOperation(&op);
    for (unsigned i = 0; i < targets.getNumTargets(); ++i) {
        auto* h = dynamic_cast<HarvestInfo*>(targets.getTargetByIndex(i));
        if (!h->hasBeenHarvested()) continue;
        std::printf("harvest %s id 0x%llx version %s key %u\n", h->getName(),
                    static_cast<unsigned long long>(h->getNodeId()),
                    h->getTelkVersion() != nullptr ? h->getTelkVersion() : "-",
                    h->getPublicKey() != nullptr ? h->getPublicKey()->length : 0u);
        for (uint32_t j = 0; j < h->getNumNetworkInterfaces(); ++j) {
            const NetIfInfo* n = h->getNetIfInfo(j);
            std::printf("netif %s %s %s hb 0x%x\n", h->getName(), n->name, n->ipAddress,
                        n->heartbeatActive);
        }
    }
    printErrorLines(targets);
    return 0;
}

remoteops::Registrar keyCommand("key", "ADDRESS...", runKey);
remoteops::Registrar harvestCommand("harvest", "ADDRESS...", runHarvest);

}  // namespace
