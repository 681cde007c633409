// A "Zyb.PeerDomain" resource and the state-change thread of its class.
#include "PeerDomainRcp.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "ClassAttrOps.h"
#include "DomainObjects.h"
#include "NetworkInterfaceRccp.h"
#include "ParallelOps.h"
#include "PeerDomainRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_files.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace {

const ResourceAttrTable& attrTable() {
    static const ResourceAttrTable table{peerDomainClassDef.pPersResAttrs,
                                         int(peerDomainClassDef.persResAttrCount), -1};
    return table;
}

// A borrow of the domain's versioned-update object, given back on every
// path.
class VerUpdScope {
  public:
    explicit VerUpdScope(PeerDomainRcp* rcp) : itsRcp(rcp), itsVerUpd(rcp->getVerUpd()) {}
    ~VerUpdScope() { itsRcp->relVerUpd(); }
    VerUpdScope(const VerUpdScope&) = delete;
    VerUpdScope& operator=(const VerUpdScope&) = delete;
    telk_rmf::RMVerUpd* get() const { return itsVerUpd; }

  private:
    PeerDomainRcp* itsRcp;
    telk_rmf::RMVerUpd* itsVerUpd;
};

std::string idTextOf(const qv_resource_handle_t* handle) {
    char text[32] = {};
    cu_rsrc_id_to_string_1(cu_get_resource_id_ext_1(handle), text);
    return text;
}

const char* dynName(int id) {
    static const char* const names[kPdDynResourceAttrs] = {"OpState", "ConfigChanged",
                                                           "OpQuorumState"};
    return id >= 0 && id < kPdDynResourceAttrs ? names[id] : "";
}

// The dynamic ids of a request: 0x10006 out of range, 2632-002 repeated,
// 0x10015 outside the resource's variety.
cu_error_t* dynIdError(SeenIds& seen, int id, uint32_t variety, const char* where) {
    if (id < 0 || id >= kPdDynResourceAttrs) return commonError(0x10006, where, __LINE__);
    if (!seen.first(id))
        return pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, dynName(id));
    if (variety > 63 ||
        (peerDomainClassDef.pDynResAttrs[id].varieties & (uint64_t(1) << variety)) == 0)
        return commonError(0x10015, where, __LINE__);
    return nullptr;
}

}  // namespace

PeerDomainRcp::PeerDomainRcp(const qv_resource_handle_t* handle, const char* name,
                             PeerDomainRccp* rccp, uint32_t tsPort, uint32_t gsPort,
                             uint32_t vizPort, const char* activeVersion, uint32_t mixedVersions,
                             uint32_t variety)
    : telk_rmf::RMRcp(handle, rccp, variety),
      itsTSPort(tsPort),
      itsGSPort(gsPort),
      itsVIZPort(vizPort),
      itsMixedVersions(uint8_t(mixedVersions != 0)) {
    try {
        itsName = name != nullptr ? name : "";
        if (activeVersion != nullptr) itsActiveVersion = activeVersion;
        itsIdText = idTextOf(handle);
    } catch (std::bad_alloc&) {
        throw telk_rmf::RMOperError("PeerDomainRcp::PeerDomainRcp", __LINE__, __FILE__, "strdup",
                                    ENOMEM);
    }
    itsActiveVersionNum = activeVersion != nullptr ? cvtVersionToNumeric(activeVersion) : 0;
}

PeerDomainRcp::~PeerDomainRcp() {
    try {
        while (itsVerUpdUses > 0) relVerUpd();
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    delete itsJournal;
    delete itsVerUpd;
}

PeerDomainRccp* PeerDomainRcp::getRccp() {
    return static_cast<PeerDomainRccp*>(telk_rmf::RMRcp::getRccp());
}

// ------------------------------------------------------------ attributes

void PeerDomainRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                       unsigned int count) {
    answerResourceAttrs(this, getRccp()->getTable(), attrTable(), getResourceVariety(), ids, count,
                        resp);
}

void PeerDomainRcp::enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                        int* ids, unsigned int count) {
    enableResourceNotification(this, getRccp()->getTable(), attrTable(), getResourceVariety(), resp,
                               ids, count);
}

void PeerDomainRcp::disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                         int* ids, unsigned int count) {
    disableResourceNotification(this, attrTable(), getResourceVariety(), resp, ids, count);
}

void PeerDomainRcp::reportPersAttributeValues(int* ids, unsigned int count,
                                              telk_rmf::RMAttributeValueResponse* resp) {
    reportResourceAttrs(this, getRccp()->getTable(), attrTable(), getResourceVariety(), ids, count,
                        resp);
}

void PeerDomainRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                                 rm_monitoring_data_t* data, unsigned int count) {
    SeenIds seen;
    std::vector<int> started;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(data[i].rm_attribute_id);
        if (cu_error_t* e =
                dynIdError(seen, id, getResourceVariety(), "startMonitoringResourceAttrs")) {
            resp->attributeValueErrorResponse(id, e);
            cu_rel_error_1(e);
            continue;
        }
        if ((itsMonitored & (1u << id)) == 0) started.push_back(id);
        itsMonitored |= uint8_t(1u << id);
    }
    if (!started.empty()) reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    resp->responseComplete();
}

void PeerDomainRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                                unsigned int count) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e =
            dynIdError(seen, ids[i], getResourceVariety(), "stopMonitoringResourceAttrs");
        if (e == nullptr) itsMonitored &= uint8_t(~(1u << ids[i]));
        resp->attributeIdResponse(ids[i], e);
        cu_rel_error_1(e);
    }
    resp->responseComplete();
}

uint32_t PeerDomainRcp::getOpQuorumState() const {
    // Only the domain the node is online in has a quorum of its own.
    if (pCurrentDomain == nullptr || std::strcmp(pCurrentDomain->getName(), itsName.c_str()) != 0)
        return 2;
    return itsOpQuorumState;
}

void PeerDomainRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                             telk_rmf::RMAttributeValueResponse* resp) {
    rm_attribute_value_t values[kPdDynResourceAttrs];
    unsigned n = 0;
    SeenIds seen;
    for (unsigned int i = 0; i < count && n < kPdDynResourceAttrs; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kPdDynResourceAttrs || !seen.first(id) ||
            (itsMonitored & (1u << id)) == 0)
            continue;
        values[n] = rm_attribute_value_t{};
        values[n].rm_attribute_id = id;
        values[n].rm_data_type = QV_UINT32;
        values[n].rm_value.val_uint32 = id == kPdOpState         ? uint32_t(itsOpState)
                                        : id == kPdConfigChanged ? itsConfigChanged
                                                                 : getOpQuorumState();
        ++n;
    }
    if (n == 0) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values, n);
    else
        notifyDynamicResourceAttrsModified(values, n);
}

void PeerDomainRcp::setOpState(int state) {
    if (state == itsOpState) return;
    itsOpState = state;
    int id = kPdOpState;
    reportDynAttributeValues(&id, 1, nullptr);
}

// ---------------------------------------------------- the domain's journal

telk_rmf::RMVerUpd* PeerDomainRcp::getVerUpd() {
    std::lock_guard<std::mutex> guard(itsVerUpdLock);
    if (itsVerUpd == nullptr) {
        itsVerUpd = newDomainVerUpd(itsIdText.c_str());
        itsJournal = new VerUpdJournal(itsVerUpd);
    }
    itsVerUpd->getTree()->mountTree();
    ++itsVerUpdUses;
    return itsVerUpd;
}

void PeerDomainRcp::relVerUpd() {
    std::lock_guard<std::mutex> guard(itsVerUpdLock);
    if (itsVerUpdUses == 0) return;
    --itsVerUpdUses;
    itsVerUpd->getTree()->unmountTree();
    if (itsVerUpdUses == 0) {
        delete itsJournal;
        itsJournal = nullptr;
        delete itsVerUpd;
        itsVerUpd = nullptr;
    }
}

DomainJournal* PeerDomainRcp::getJournal() {
    getVerUpd();
    return itsJournal;
}

void PeerDomainRcp::relJournal() { relVerUpd(); }

// ------------------------------------------------- control operations

void PeerDomainRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                       rm_attribute_value_t* values, unsigned int count) {
    telk_rmf::RMRcp::setAttributeValues(resp, values, count);
}

void PeerDomainRcp::online(telk_rmf::RMSimpleResponse* resp, unsigned long long* nodeIds,
                           unsigned int count, qv_structured_data_t* options) {
    telk_rmf::RMRcp::online(resp, nodeIds, count, options);
}

void PeerDomainRcp::offline(telk_rmf::RMSimpleResponse* resp, rm_offline_opts_t option,
                            qv_structured_data_t* options) {
    telk_rmf::RMRcp::offline(resp, option, options);
}

void PeerDomainRcp::reset(telk_rmf::RMSimpleResponse* resp, qv_structured_data_t*) {
    resp->simpleResponse(nullptr);
    setOpState(6);
    setOpState(2);
}

void PeerDomainRcp::onlineNode(StateChangeThread* thread) {
    if (thread == nullptr) thread = getRccp()->setStateChange();
    if (thread == nullptr) CFDException("PeerDomainRcp::onlineNode", __LINE__, __FILE__, 14, 21);
    thread->setTarget(1, this);
    setOpState(5);
    PeerDomainRccp::changeDomainFile(kDefaultDomainFile, itsIdText.c_str());
    thread->start(nullptr);
}

void PeerDomainRcp::offlineNode(int removeDomain, VIZTargetVector* targets) {
    StateChangeThread* thread = getRccp()->setStateChange();
    if (thread == nullptr) {
        delete targets;
        CFDException("PeerDomainRcp::offlineNode", __LINE__, __FILE__, 13, 21);
    }
    thread->setTarget(2, this);
    if (removeDomain) thread->setRemoveDomain(targets);
    setOpState(6);
    PeerDomainRccp::changeDomainFile(kDefaultDomainFile, getRccp()->getIWDomainId());
    thread->start(nullptr);
}

uint64_t PeerDomainRcp::getConfigVersion() {
    VerUpdScope scope(this);
    unsigned long long v = 0;
    scope.get()->getCommittedVersion(&v);
    return v;
}

void PeerDomainRcp::getConfigInfo(uint64_t* version, NetIfInfo** list) {
    VerUpdScope scope(this);
    unsigned long long v = 0;
    scope.get()->getCommittedVersion(&v);
    if (list != nullptr) ::getNetIfInfo(list, scope.get()->getTree(), nullptr);
    if (version != nullptr) *version = v;
}

// The online domain's peer-node class, none when this is not it.
PeerNodeRccp* PeerDomainRcp::onlineNodeClass() {
    if (pCurrentDomain != static_cast<CurrentDomain*>(this) || itsOpState != 1) return nullptr;
    return PeerNodeRccp::current();
}

std::string PeerDomainRcp::getNodeName(uint64_t nodeId) {
    if (PeerNodeRccp* nodes = onlineNodeClass()) {
        PeerNodeRcp* node = nodes->findRcpByNodeId(nodeId);
        return node != nullptr ? node->getName() : "";
    }
    std::lock_guard<std::mutex> guard(itsNodeIdMapLock);
    buildNodeIdMap();
    const char* name = PeerNodeRccp::lookupNodeName(itsNodeIdMap, nodeId);
    return name != nullptr ? name : "";
}

int PeerDomainRcp::getNodeNumber(uint64_t nodeId) {
    if (PeerNodeRccp* nodes = onlineNodeClass()) {
        PeerNodeRcp* node = nodes->findRcpByNodeId(nodeId);
        return node != nullptr ? int(node->getNodeNumber()) : -1;
    }
    std::lock_guard<std::mutex> guard(itsNodeIdMapLock);
    buildNodeIdMap();
    const uint32_t number = PeerNodeRccp::lookupNodeNumber(itsNodeIdMap, nodeId);
    return number == 0xFFFFFFFFu ? -1 : int(number);
}

void PeerDomainRcp::buildNodeIdMap() {
    if (itsNodeIdMap != nullptr) return;
    VerUpdScope scope(this);
    PeerNodeRccp::getNodeIdMap(scope.get()->getTree(), 0, &itsNodeIdMap, 1);
}

void PeerDomainRcp::invalidateNodeNameMap() {
    std::lock_guard<std::mutex> guard(itsNodeIdMapLock);
    PeerNodeRccp::freeNodeIdMap(itsNodeIdMap);
    itsNodeIdMap = nullptr;
}

void PeerDomainRcp::exitAndRestart(int status, int syslogRow, int eventType, const char* file,
                                   int line, const char* version, const void* detail,
                                   int detailLength, int stopGroupServices) {
    try {
        PeerDomainRccp::disableOnlineAutoStart();
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    if (stopGroupServices) {
        try {
            PeerDomainRccp::stopSubsystems(1, "qvhags");
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
    if (syslogRow != -1)
        log_error(syslogRow, file, line, version, eventType, detail, detailLength, nullptr);
    if (pTrace) pTrace->recordInt32(kCfdErrors, 1, kTrcExit, status);
    // No static destructor may run under the threads still working: the
    // subsystem controller sees the status all the same.
    ::_exit(status);
}

int PeerDomainRcp::hasCritRsrc() { return 0; }
uint32_t PeerDomainRcp::configCoordinationAction(const char*, uint32_t, uint32_t, const char*) {
    return 1;
}
void PeerDomainRcp::newGroupLeader(int) {}
void PeerDomainRcp::setOpQuorumState(int state) { itsOpQuorumState = uint32_t(state); }
void PeerDomainRcp::haltOS() {}
VIZTargetVector* PeerDomainRcp::removalTargets(const du_di_membership_t*) { return nullptr; }
void PeerDomainRcp::applyNodeTableChanges(int) {}
void PeerDomainRcp::freeNodeChanges() {}
void PeerDomainRcp::genSecNodeFile() {}
void PeerDomainRcp::peerNodeStateChanged(int, int, int) {}
int PeerDomainRcp::hostMembershipState() { return 0; }
void PeerDomainRcp::rewriteHubNodeTables() {}
const char* PeerDomainRcp::getNodeNameByNumber(int, uint64_t*) { return nullptr; }

// -------------------------------------------------- the state-change thread

StateChangeThread::StateChangeThread(PeerDomainRccp* rccp)
    : telk_base::CRunnable(0, 0, 1, 1), itsRccp(rccp) {}

StateChangeThread::~StateChangeThread() = default;

void StateChangeThread::setTarget(int target, PeerDomainRcp* domain) {
    itsTarget = target;
    itsDomain = domain;
    itsRemoveDomain = 0;
}

void StateChangeThread::setRemoveDomain(VIZTargetVector* targets) {
    itsRemoveDomain = 1;
    itsTargets = targets;
}

void* StateChangeThread::run(void*) {
    try {
        PeerDomainRccp::enableAutoStart();
        if (itsTarget == 2 && itsDomain == nullptr) {
            itsRccp->doOffline(nullptr);
        } else if (pTrace) {
            // Online and offline of a defined domain come with the
            // domain's online and offline sequences.
            pTrace->recordString(kCfdErrors, 1, kTrcText, itsDomain->getName());
        }
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    delete itsTargets;
    itsTargets = nullptr;
    itsRccp->clearStateChange();
    return nullptr;
}
