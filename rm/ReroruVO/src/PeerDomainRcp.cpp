// A "Zyb.PeerDomain" resource and the state-change thread of its class.
#include "PeerDomainRcp.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "ClassAttrOps.h"
#include "DomainObjects.h"
#include "ParallelOps.h"
#include "PeerDomainRccp.h"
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
            itsRccp->offlineNoDomain();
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
