// Configuration coordination: the resource classes that define the class
// action "configCoordination" or "configCoordinationAll" are asked before a
// domain or a node stops or a domain is removed; the first answer other
// than 1 stops the round.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "Propagation.h"
#include "RemoteOps.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "rmac/RMACRequests.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACSession.h"
#include "rmac/RMACTrace.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

namespace {

const char* const kActionNames[] = {"configCoordination", "configCoordinationAll"};
constexpr unsigned kActionCount = 2;
constexpr uint32_t kWantedClasses = kClassGlobalized | kClassSubdivided;
constexpr uint32_t kNoMoreEntries = 0x3003C;

std::unique_ptr<RMACSessionV1> openSession(mc_session_opts_t scope) {
    // A copy: make_unique takes its arguments by reference, and the class
    // constant has no definition to refer to (an unoptimised or sanitized
    // build does not link).
    const unsigned char level = RMACTrace::RMAC_TRACE_LEVEL_FYI;
    return std::make_unique<RMACSessionV1>(level, nullptr, 0, scope);
}

}  // namespace

bool coordinationAsks(const ClassWithAction& c, bool originator) {
    if ((c.mask & 2u) != 0) return true;
    return (c.mask & 1u) != 0 && (coordinationLocalOnly(c) || originator);
}

uint32_t coordinationMask(const char* const* actionNames, unsigned int count) {
    uint32_t mask = 0;
    for (unsigned i = 0; i < count; ++i)
        for (unsigned j = 0; j < kActionCount; ++j)
            if (actionNames[i] != nullptr && std::string(actionNames[i]) == kActionNames[j])
                mask |= 1u << j;
    return mask;
}

void PeerDomainRcp::freeClassesWithAction() {
    std::lock_guard<std::mutex> hold(itsCoordinationLock);
    itsClassesWithAction.clear();
}

void PeerDomainRcp::getClassesWithAction() {
    std::vector<ClassWithAction> found;
    try {
        auto session = openSession(MC_SESSION_OPTS_LOCAL_SCOPE);
        RMACQdefResClassRequestV1 every(nullptr, MC_QDEF_OPTS_NODSCRP);
        RMACQdefResClassResponseV1 classes;
        session->submitRequest(&every, &classes);
        for (unsigned i = 0; i < classes.getUint32(); ++i) {
            const mc_qdef_rsrc_class_rsp_t& c = classes.getClassQdef()[i];
            if (c.mc_error.mc_errnum != 0)
                CFDException("PeerDomainRcp::getClassesWithAction", __LINE__, __FILE__, 25, 56,
                             c.mc_error.mc_error_msg != nullptr ? c.mc_error.mc_error_msg : "");
            if (c.mc_class_action_count == 0 || c.mc_class_name == nullptr ||
                (uint32_t(c.mc_properties) & kWantedClasses) == 0)
                continue;
            RMACQdefActionRequestV1 query(c.mc_class_name, MC_QDEF_OPTS_NODSCRP, 1, nullptr, 0);
            RMACQdefActionResponseV1 actions;
            session->submitRequest(&query, &actions);
            uint32_t mask = 0;
            for (unsigned k = 0; k < actions.getUint32(); ++k) {
                const mc_qdef_actions_rsp_t& a = actions.getResp()[k];
                if (a.mc_error.mc_errnum == kNoMoreEntries) break;
                if (a.mc_error.mc_errnum != 0) {
                    if (pTrace)
                        pTrace->recordFmtString(kCfdErrors, 1, kTrcText,
                                                "Error looking up action names, error = %d",
                                                int(a.mc_error.mc_errnum));
                    continue;
                }
                std::vector<const char*> names;
                for (qv_uint32_t n = 0; n < a.mc_action_count; ++n)
                    names.push_back(a.mc_actions[n].mc_action_name);
                mask |= coordinationMask(names.data(), unsigned(names.size()));
            }
            if (mask != 0) found.push_back({mask, uint32_t(c.mc_properties), c.mc_class_name});
        }
    } catch (std::exception& ex) {
        // Without the definitions no class is asked; the domain still works.
        if (pTrace)
            pTrace->recordFmtString(kCfdErrors, 1, kTrcText, "getClassesWithAction: %s", ex.what());
        found.clear();
    }
    for (const ClassWithAction& c : found)
        if (pTrace)
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText,
                                    "coordination class %s mask=%u props=0x%x", c.name.c_str(),
                                    c.mask, c.properties);
    std::lock_guard<std::mutex> hold(itsCoordinationLock);
    itsClassesWithAction = std::move(found);
}

uint32_t PeerDomainRcp::configCoordinationAction(const char* domainName, uint32_t originator,
                                                 uint32_t operation, const char* nodeName) {
    std::vector<ClassWithAction> classes;
    {
        std::lock_guard<std::mutex> hold(itsCoordinationLock);
        classes = itsClassesWithAction;
    }
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    if (classes.empty() || nodes == nullptr) return 1;
    uint64_t nodeId = 0;
    if (nodeName != nullptr && *nodeName != '\0')
        if (PeerNodeRcp* n = nodes->findRcpByName(nodeName)) nodeId = n->getNodeId();
    std::string localName;
    if (pRmcp != nullptr)
        if (PeerNodeRcp* self = nodes->findRcpByNodeId(pRmcp->getNodeId()))
            localName = self->getName();
    auto session = openSession(MC_SESSION_OPTS_SR_SCOPE);
    uint32_t result = 1;
    for (const ClassWithAction& c : classes) {
        if (result != 1) break;
        if (!coordinationAsks(c, originator != 0)) continue;
        char* local[] = {localName.data()};
        const bool all = (c.mask & 2u) != 0;
        SdBlock input(all ? 4 : 3);
        input.setUint32(0, operation);
        input.setText(1, domainName != nullptr ? domainName : "");
        input.setText(2, nodeName != nullptr ? nodeName : "");
        if (all) input.setUint64(3, nodeId);
        RMACInvokeClassActionRequestV1 request(c.name.c_str(),
                                               all ? "configCoordinationAll" : "configCoordination",
                                               coordinationLocalOnly(c) ? local : nullptr,
                                               coordinationLocalOnly(c) ? 1 : 0, input.get());
        ConfigCoordinationCallback answer;
        session->submitRequest(&request, &answer);
        if (cu_error_t* e = answer.getError())
            throw telk_base::CErrorException("PeerDomainRcp::configCoordinationAction", e, __LINE__,
                                             __FILE__, pTrace, kTrcError, kCfdErrors, 1);
        result = answer.getResponseStatus();
    }
    return result;
}
