// Whether two communication groups can be one: every subnet of the one
// must reach every subnet of the other.  This node pings from its own
// subnet; each other subnet is tested by a node on it (TestNetConnectivity),
// since only a node that holds the subnet's addresses can test from them.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CommunicationGroupRccp.h"
#include "ParallelOps.h"
#include "PeerDomainRccp.h"
#include "RemoteOps.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"

namespace {

uint64_t localNodeId() {
    if (pRmcp != nullptr) return pRmcp->getNodeId();
    uint64_t id = 0;
    if (cu_get_node_id_1(&id) != 0)
        throw telk_rmf::RMOperError("doCGConnectivityTest", __LINE__, __FILE__, "cu_get_node_id",
                                    0);
    return id;
}

// The subnets of one group: their representatives and address lists.
struct GroupSubnets {
    const CGInfo* group = nullptr;
    NetIfInfo** reps = nullptr;
    int count = 0;
    int local = -1;
    std::vector<qv_array_t*> lists;  // one per representative
    ~GroupSubnets() {
        for (qv_array_t* l : lists) freeIPAddrList(l);
        freeSubnetList(reps);
    }
    int others() const { return count - (local >= 0 ? 1 : 0); }
};

// Structured data of address lists (the lists stay the caller's).
using ListsSd = std::unique_ptr<qv_structured_data_t, decltype(&std::free)>;
ListsSd makeLists(qv_array_t* first, const std::vector<qv_array_t*>& rest) {
    const uint32_t n = static_cast<uint32_t>(rest.size()) + 1;
    auto* sd = static_cast<qv_structured_data_t*>(std::calloc(
        1, offsetof(qv_structured_data_t, elements) + n * sizeof(qv_structured_data_element_t)));
    if (sd == nullptr)
        throw telk_rmf::RMOperError("doCGConnectivityTest", __LINE__, __FILE__, "malloc", 0);
    sd->element_count = n;
    for (uint32_t i = 0; i < n; ++i) {
        sd->elements[i].data_type = QV_CHAR_PTR_ARRAY;
        sd->elements[i].value.ptr_array = i == 0 ? first : rest[i - 1];
    }
    return ListsSd(sd, &std::free);
}

}  // namespace

int PeerDomainRccp::doCGConnectivityTest(CGInfo* a, CGInfo* b, NetIfInfo* interfaces) {
    const uint64_t self = localNodeId();
    GroupSubnets ga, gb;
    ga.group = a;
    gb.group = b;
    getSubnetsInCG(a, self, &ga.reps, &ga.count, &ga.local);
    getSubnetsInCG(b, self, &gb.reps, &gb.count, &gb.local);
    if (ga.count == 0 || gb.count == 0) return 0;

    // S, the group with fewer subnets away from this node, is tested
    // against every subnet of O.
    GroupSubnets& s = ga.others() < gb.others() ? ga : gb;
    GroupSubnets& o = &s == &ga ? gb : ga;
    for (int i = 0; i < o.count; ++i) {
        qv_array_t* l = nullptr;
        getIPAddrsInSubnet(o.group, o.reps[i], 0, &l);
        o.lists.push_back(l);
    }
    for (int i = 0; i < s.count; ++i) {
        qv_array_t* l = nullptr;
        if (i == s.local)
            getLclIpAddrInCG(s.group, self, &l);
        else
            getIPAddrsInSubnet(s.group, s.reps[i], 0, &l);
        s.lists.push_back(l);
    }

    int result = 1;
    if (s.local >= 0) {
        ListsSd lists = makeLists(s.lists[s.local], o.lists);
        result = doCGPingTest(lists.get());
    }
    if (result != 1 || s.others() == 0) return result;

    VIZTargetVector targets(8);
    for (int i = 0; i < s.count; ++i) {
        if (i == s.local) continue;
        const NetIfInfo* rep = s.reps[i];
        const char* subnetName = rep->subnet != nullptr && rep->subnet[0] != '\0'
                                     ? rep->subnet
                                     : (rep->ipAddress != nullptr ? rep->ipAddress : "");
        auto* op = new TestConnectivityOp(subnetName, rep->nodeId, nullptr, 0, s.lists[i],
                                          o.lists.data(), static_cast<int>(o.lists.size()));
        targets.addTarget(op);
        // The node is reached on its own addresses, the reached one first
        // and the down ones last; removed interfaces and excluded
        // duplicates give none.
        for (const NetIfInfo* n = interfaces; n != nullptr; n = n->next) {
            if (n->nodeId != rep->nodeId || (n->changeFlags & 7u) == 2u || n->ipAddress == nullptr)
                continue;
            op->addIpAddr(n->ipAddress, mapIpAddrType(n));
        }
    }
    targets.doParallelOperation(nullptr);
    if (targets.getNumErrors() > 0) {
        struct Release {
            cu_error_t* e;
            ~Release() {
                if (e != nullptr) cu_rel_error_1(e);
            }
        } first{targets.getError()};
        if (first.e != nullptr)
            CFDException("PeerDomainRccp::doCGConnectivityTest", __LINE__, __FILE__, first.e);
    }
    for (unsigned i = 0; i < targets.getNumTargets(); ++i) {
        auto* op = dynamic_cast<TestConnectivityOp*>(targets.getTargetByIndex(i));
        if (op == nullptr || op->getConnectivityStatus() == 0) return 0;
    }
    return 1;
}
