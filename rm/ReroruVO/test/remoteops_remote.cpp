// remoteopsdrv's remote-operation commands against the hubs of other lab
// nodes (the shim forwards every call to the real client API):
//
//   key ADDRESS...       the unauthenticated key query of each address:
//                        "key ADDRESS HEX" or "nokey ADDRESS" per target,
//                        then "errors N" and "error NAME: TEXT" lines;
//                        a thread reads the environment meanwhile, as the
//                        daemon's other threads do, and says "QV_SEC_MECH
//                        none seen beside the query" when the query's
//                        start without security showed there
//   harvest ADDRESS...   Harvest of each (domain dom1, the default ports):
//                        "harvest ADDRESS id 0x.. version V key N" and one
//                        "netif ADDRESS NAME IP hb 0x.." per record, the
//                        reached address first; then the errors
//   cgtest G:NODEID:NAME:IP:SUBNET...
//                        whether groups a and b (interfaces of group G,
//                        a or b) can be one: "connected N", or "error
//                        TEXT" when the test failed
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "CGList.h"
#include "NetworkInterfaceRccp.h"
#include "ParallelOps.h"
#include "PeerDomainRccp.h"
#include "RemoteOps.h"
#include "nodeutil/cu_error.h"
#include "remoteops_registry.h"
#include "rmf/RMErrors.h"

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

int runKey(const std::vector<std::string>& args) {
    VIZTargetVector keys(8);
    for (size_t i = 0; i < args.size(); ++i)
        keys.addTarget(new HarvestKey(args[i].c_str(), static_cast<unsigned>(i)));
    std::atomic<bool> done{false}, seen{false};
    std::thread reader([&] {
        while (!done.load()) {
            const char* mech = std::getenv("QV_SEC_MECH");
            if (mech != nullptr && std::strcmp(mech, "none") == 0) seen = true;
        }
    });
    keys.doParallelOperation(nullptr);
    done = true;
    reader.join();
    if (seen.load()) std::printf("QV_SEC_MECH none seen beside the query\n");
    for (unsigned i = 0; i < keys.getNumTargets(); ++i) {
        auto* k = dynamic_cast<HarvestKey*>(keys.getTargetByIndex(i));
        if (k->getPubKey() != nullptr)
            std::printf("key %s %s\n", k->getName(), hex(k->getPubKey()).c_str());
        else
            std::printf("nokey %s\n", k->getName());
    }
    remoteops::printErrors(keys);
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
    remoteops::printErrors(targets);
    return 0;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t c; (c = text.find(by, at)) != std::string::npos; at = c + 1)
        parts.push_back(text.substr(at, c - at));
    parts.push_back(text.substr(at));
    return parts;
}

int runCgTest(const std::vector<std::string>& args) {
    CGInfo* a = allocCGInfo("a", 0, nullptr, 4, 1, 1, 1, nullptr, nullptr, 1);
    CGInfo* b = allocCGInfo("b", 0, nullptr, 4, 1, 1, 1, nullptr, nullptr, 1);
    a->next = b;
    NetIfInfo* interfaces = nullptr;
    NetIfInfo** tail = &interfaces;
    for (const std::string& spec : args) {
        const auto f = split(spec, ':');
        if (f.size() != 5 || (f[0] != "a" && f[0] != "b")) {
            std::fprintf(stderr, "cgtest: bad interface %s\n", spec.c_str());
            freeCGInfo(a);
            freeNetIfInfo(interfaces);
            return 2;
        }
        NetIfInfo* n = allocNetIfInfo(
            f[2].c_str(), 0, nullptr, std::strtoull(f[1].c_str(), nullptr, 0), 1, f[3].c_str(),
            "255.255.255.0", f[4].c_str(), nullptr, f[2].c_str(), f[0].c_str(), 1, 0, -1, 0);
        *tail = n;
        tail = &n->next;
        addNetIfToCGList(a, n);
    }
    int rc = 0;
    try {
        std::printf("connected %d\n", PeerDomainRccp::doCGConnectivityTest(a, b, interfaces));
    } catch (std::exception& e) {
        cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
        char* text = nullptr;
        if (error != nullptr && cu_get_errmsg_1(error, &text) == 0 && text != nullptr) {
            std::printf("error %s\n", text);
            cu_rel_errmsg_1(text);
        }
        if (error != nullptr) cu_rel_error_1(error);
        rc = 1;
    }
    freeCGInfo(a);
    freeNetIfInfo(interfaces);
    return rc;
}

remoteops::Registrar keyCommand("key", "ADDRESS...", runKey);
remoteops::Registrar harvestCommand("harvest", "ADDRESS...", runHarvest);
remoteops::Registrar cgCommand("cgtest", "G:NODEID:NAME:IP:SUBNET...", runCgTest);

}  // namespace
