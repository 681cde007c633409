// The class "Zyb.PeerDomain": its definition, the class control point's
// construction with the start-up decision, the class requests and the
// dispatch of the class actions.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "Propagation.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "ReroruVOSubscriber.h"
#include "VersionGates.h"
#include "cfd_errors.h"
#include "cfd_files.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "qv/coding.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "telk_base/CException.h"

PublishedPointer<PeerDomainRccp> pPeerDomainRccp;

namespace {

using telk_rmf::RMPersAttrDefs;

constexpr uint64_t kV1 = telk_rmf::kRmDefaultVarieties;
constexpr uint32_t kReadOnly = 0x20;
const uint32_t kOne = 1;
const uint32_t kZero = 0;
const uint32_t kTSPortDefault = kDefaultTopologyPort;
const uint32_t kGSPortDefault = kDefaultGroupPort;
const uint32_t kVIZPortDefault = kDefaultVIZPort;

RMPersAttrDefs classAttrs[kPdClassAttrs] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, kReadOnly, kV1},
    {"OnlineDomain", QV_CHAR_PTR, nullptr, nullptr, 0, 0x01, kV1},
};

// Element lists of structured data (the resource classes of a domain, the
// class actions as clients see them).
template <unsigned N>
struct SdDef {
    uint32_t number_of_fields;
    sr_typed_field_t fields[N];
};
SdDef<3> resourceClassSd = {3,
                            {{QV_CHAR_PTR, const_cast<char*>("ClassName")},
                             {QV_UINT32, const_cast<char*>("Id")},
                             {QV_UINT32, const_cast<char*>("Version")}}};

RMPersAttrDefs resourceAttrs[kPdResourceAttrs] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07, kV1},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kV1},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x32, kV1},
    {"TelkActiveVersion", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kV1},
    {"MixedVersions", QV_UINT32, nullptr, &kZero, 1, 0x33, kV1},
    {"TSPort", QV_UINT32, nullptr, &kTSPortDefault, 1, 0x0B, kV1},
    {"GSPort", QV_UINT32, nullptr, &kGSPortDefault, 1, 0x0B, kV1},
    {"VIZPort", QV_UINT32, nullptr, &kVIZPortDefault, 1, 0x33, kV1},
    {"ResourceClasses", QV_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_t*>(&resourceClassSd), nullptr,
     0, 0x33, kV1},
};

telk_rmf::RMDynAttrDefs dynClassAttrs[kPdDynClassAttrs] = {
    {"ResourceDefined", QV_NONE, nullptr, 3, 1, kV1},
    {"ResourceUndefined", QV_NONE, nullptr, 3, 1, kV1},
    {"ConfigChanged", QV_NONE, nullptr, 3, 1, kV1},
};

telk_rmf::RMDynAttrDefs dynResourceAttrs[kPdDynResourceAttrs] = {
    {"OpState", QV_UINT32, nullptr, 2, 1, kV1},
    {"ConfigChanged", QV_UINT32, nullptr, 2, 1, kV1},
    {"OpQuorumState", QV_UINT32, nullptr, 2, 1, kV1},
};

#define PD_FIELD(type, name) \
    { type, const_cast<char*>(name) }
SdDef<1> propagateIn = {1, {PD_FIELD(QV_UINT32, "RequestCode")}};
SdDef<1> propagateOut = {1, {PD_FIELD(QV_UINT32, "ResponseCode")}};
SdDef<3> deltasIn = {
    3,
    {PD_FIELD(QV_CHAR_PTR, "DomainName"), PD_FIELD(QV_RSRC_HANDLE_PTR, "ResourceHandle"),
     PD_FIELD(QV_BINARY_PTR, "VersionInfo")}};
SdDef<1> deltasOut = {1, {PD_FIELD(QV_BINARY_PTR, "ConfigData")}};
SdDef<1> informDeltasIn = {1, {PD_FIELD(QV_CHAR_PTR, "IPAddress")}};
SdDef<1> resultOut = {1, {PD_FIELD(QV_UINT32, "Result")}};
SdDef<1> harvestIn = {1, {PD_FIELD(QV_UINT32, "RequestedInfo")}};
SdDef<1> harvestOut = {1, {PD_FIELD(QV_UINT32, "ConfigType")}};
SdDef<9> initIn = {
    9,
    {PD_FIELD(QV_CHAR_PTR, "DomainName"), PD_FIELD(QV_RSRC_HANDLE_PTR, "ResourceHandle"),
     PD_FIELD(QV_UINT32, "NodeNumber"), PD_FIELD(QV_CHAR_PTR, "TelkVersion"),
     PD_FIELD(QV_UINT32, "MixedVersions"), PD_FIELD(QV_UINT32, "TSPort"),
     PD_FIELD(QV_UINT32, "GSPort"), PD_FIELD(QV_UINT32, "VIZPort"),
     PD_FIELD(QV_BINARY_PTR, "ConfigData")}};
SdDef<2> resultMsgOut = {2, {PD_FIELD(QV_UINT32, "Result"), PD_FIELD(QV_UINT32, "MsgId")}};
SdDef<2> domainIn = {
    2, {PD_FIELD(QV_CHAR_PTR, "DomainName"), PD_FIELD(QV_RSRC_HANDLE_PTR, "ResourceHandle")}};
SdDef<1> startOut = {1, {PD_FIELD(QV_UINT32, "ResultCode")}};
SdDef<1> connectIn = {1, {PD_FIELD(QV_CHAR_PTR, "IPAddress")}};
SdDef<1> connectOut = {1, {PD_FIELD(QV_UINT32, "ConnectStatus")}};
SdDef<2> critIn = {2, {PD_FIELD(QV_CHAR_PTR, "Owner"), PD_FIELD(QV_UINT32, "CritRsrcPresent")}};
SdDef<1> optionsIn = {1, {PD_FIELD(QV_UINT32, "Options")}};
SdDef<1> ownershipIn = {1, {PD_FIELD(QV_UINT32, "Ownership")}};
#undef PD_FIELD

template <unsigned N>
sr_sd_def_t* sd(SdDef<N>& d) {
    return reinterpret_cast<sr_sd_def_t*>(&d);
}

telk_rmf::RMActionDefs classActions[kPdActions] = {
    {"PropagateConfig", sd(propagateIn), sd(propagateOut), 1, kV1},
    {"GetConfigDeltas", sd(deltasIn), sd(deltasOut), 1, kV1},
    {"InformConfigDeltas", sd(informDeltasIn), sd(resultOut), 1, kV1},
    {"Harvest", sd(harvestIn), sd(harvestOut), 1, kV1},
    {"InitConfig", sd(initIn), sd(resultMsgOut), 1, kV1},
    {"RemoveConfig", sd(domainIn), sd(resultMsgOut), 1, kV1},
    {"StartNode", sd(domainIn), sd(startOut), 1, kV1},
    {"TestNetConnectivity", sd(connectIn), sd(connectOut), 1, kV1},
    {"InformCritRsrc", sd(critIn), sd(resultOut), 1, kV1},
    {"CompleteMigration", sd(optionsIn), sd(resultOut), 1, kV1},
    {"ResolveOpQuorumTie", sd(ownershipIn), sd(resultOut), 1, kV1},
    {"GetDomainState", sd(optionsIn), sd(resultOut), 1, kV1},
};

// Bitmaps over the persistent resource attribute ids: Name is required,
// ResourceHandle, Variety, TelkActiveVersion, MixedVersions and
// ResourceClasses are not allowed at define.
const unsigned char requiredAtDefine[] = {0x01, 0x00};
const unsigned char invalidAtDefine[] = {0x1e, 0x01};
const unsigned char requiredForRcp[] = {0x03, 0x00};

// The version ResolveOpQuorumTie needs, and the lowest version whose
// migration is recorded domain-wide.
constexpr uint32_t kTieVersionNeeded = gateVersion(kGateResolveTie) - 1;
constexpr const char* kTieVersionText = gateVersionText(kGateResolveTie);
constexpr uint32_t kMigrationRecorded = 0x02030000;

struct OwnedError {
    cu_error_t* e = nullptr;
    OwnedError() = default;
    explicit OwnedError(cu_error_t* error) : e(error) {}
    ~OwnedError() { cu_rel_error_1(e); }
    OwnedError(const OwnedError&) = delete;
    OwnedError& operator=(const OwnedError&) = delete;
};

// An exception as the error an action answers.
cu_error_t* mappedError(std::exception& ex) {
    cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
    CFDMapError(-1, &e);
    return e;
}

void answerError(telk_rmf::RMActionResponse* resp, int action, cu_error_t* e) {
    resp->actionErrorResponse(action, e);
    cu_rel_error_1(e);
}

// One structured data of `n` uint32 elements as the answer.
void answerUint32(telk_rmf::RMActionResponse* resp, int action, std::initializer_list<uint32_t> v) {
    std::vector<unsigned char> block(sizeof(qv_structured_data_t) +
                                     v.size() * sizeof(qv_structured_data_element_t));
    auto* out = reinterpret_cast<qv_structured_data_t*>(block.data());
    out->element_count = uint32_t(v.size());
    unsigned i = 0;
    for (uint32_t x : v) {
        out->elements[i].data_type = QV_UINT32;
        out->elements[i].value.val_uint32 = x;
        ++i;
    }
    resp->actionResponse(action, out);
}

// The asker's version block: the journal trusts the block's own length
// word, which must lie within what arrived.
bool holdsVersions(const qv_binary_t* b) {
    return b != nullptr && b->length >= 4 && qv::get_ne32(b->data) <= b->length;
}

bool elementIs(const qv_structured_data_t* in, unsigned index, qv_data_type_t type) {
    return in != nullptr && index < in->element_count && in->elements[index].data_type == type;
}

// Whether a domain file's word means "in no domain".
bool namesNoDomain(const char* word, const char* iwId) {
    return word == nullptr || *word == '\0' || std::strcmp(word, "IW") == 0 ||
           (iwId[0] != '\0' && std::strcmp(word, iwId) == 0);
}

void closeQuietly(telk_rmf::RMTree* tree, telk_rmf::RMBaseTable* table) {
    if (tree == nullptr || table == nullptr) return;
    try {
        tree->closeTable(table);
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
}

int countRows(telk_rmf::RMBaseTable* table) { return tableRowCount(table); }

}  // namespace

telk_rmf::RMClassDef peerDomainClassDef = {"Zyb.PeerDomain",
                                           0x3d,
                                           invalidAtDefine,
                                           requiredAtDefine,
                                           requiredForRcp,
                                           classAttrs,
                                           kPdClassAttrs,
                                           resourceAttrs,
                                           kPdResourceAttrs,
                                           dynClassAttrs,
                                           kPdDynClassAttrs,
                                           dynResourceAttrs,
                                           kPdDynResourceAttrs,
                                           classActions,
                                           kPdActions,
                                           nullptr,
                                           0};

// ------------------------------------------------------------ construction

PeerDomainRccp::PeerDomainRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp)
    : telk_rmf::RMRccp(className, type, rmcp) {
    char* defaultWord = nullptr;
    char* currentWord = nullptr;
    bool tookStateChange = false;
    try {
        findIWDomainId(itsIWDomainId, sizeof itsIWDomainId);
        itsStateChangeThread = new StateChangeThread(this);
        telk_rmf::RMTree* tree = rmcp->getIWTree();
        tree->mountTree();
        try {
            itsClassTable = telk_rmf::RMCreateClassTable(tree, kPdClassTable, classAttrs,
                                                         kPdClassAttrs, "Variety");
            itsResourceTable =
                telk_rmf::RMCreateResourceTable(tree, kPdResourceTable, resourceAttrs,
                                                kPdResourceAttrs, "ResourceHandle", nullptr, 0);
        } catch (...) {
            tree->unmountTree();
            throw;
        }
        tree->unmountTree();
        setResourceTable(itsResourceTable);
        loadDomains();
        if (countRows(itsResourceTable) > 0)
            enableAutoStart();
        else
            disableAutoStart();
        itsMonitored = 0;
        itsNotified = 0;
        if (!ReroruVODebug) cleanupDomainDefn(nullptr);
        readDomainFile(kDefaultDomainFile, &defaultWord);
        readDomainFile(kCurrentDomainFile, &currentWord);
        if (namesNoDomain(defaultWord, itsIWDomainId)) {
            if (!namesNoDomain(currentWord, itsIWDomainId)) {
                // The daemon stopped while the node was online or changing
                // state: the offline sequence brings the services back into
                // the no-domain state.
                if (StateChangeThread* t = setStateChange()) {
                    tookStateChange = true;
                    t->setTarget(2, nullptr);
                    t->start(nullptr);
                }
            } else {
                startupDecision();
            }
            if (telk_rmf::pRMDaemon != nullptr) telk_rmf::pRMDaemon->setStatusString("Offline");
        }
    } catch (...) {
        if (tookStateChange) clearStateChange();
        std::free(defaultWord);
        std::free(currentWord);
        releaseTables();
        throw;
    }
    std::free(defaultWord);
    std::free(currentWord);
    pPeerDomainRccp = this;
}

void PeerDomainRccp::startupDecision() {
    disableOnlineAutoStart();
    threeTries([] { stopSubsystems(1, "qvhags"); });
    threeTries([] { stopSubsystems(1, "qvhats"); });
    try {
        rebuildRMCcdb(itsIWDomainId[0] != '\0' ? itsIWDomainId : "IW");
    } catch (std::exception& e) {
        // VIZ still starts on the database it had.
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    threeTries([] { startSubsystems(nullptr, 1, "qvrmc"); });
}

void PeerDomainRccp::loadDomains() {
    const int rows = countRows(itsResourceTable);
    for (int i = 0; i < rows; ++i) {
        char* names[] = {
            const_cast<char*>("ResourceHandle"), const_cast<char*>("Name"),
            const_cast<char*>("Variety"),        const_cast<char*>("TelkActiveVersion"),
            const_cast<char*>("MixedVersions"),  const_cast<char*>("TSPort"),
            const_cast<char*>("GSPort"),         const_cast<char*>("VIZPort")};
        qv_value_t v[8] = {};
        qv_value_t* p[8];
        for (int k = 0; k < 8; ++k) p[k] = &v[k];
        itsResourceTable->getFieldsByIndex(unsigned(i), names, p, 8);
        try {
            if (v[0].ptr_rsrc_handle != nullptr && v[1].ptr_char != nullptr)
                telk_rmf::RMNewRcp<PeerDomainRcp>(v[0].ptr_rsrc_handle, v[1].ptr_char, this,
                                                  v[5].val_uint32, v[6].val_uint32, v[7].val_uint32,
                                                  v[3].ptr_char, v[4].val_uint32, v[2].val_uint32);
        } catch (...) {
            std::free(v[0].ptr_rsrc_handle);
            std::free(v[1].ptr_char);
            std::free(v[3].ptr_char);
            throw;
        }
        std::free(v[0].ptr_rsrc_handle);
        std::free(v[1].ptr_char);
        std::free(v[3].ptr_char);
    }
}

void PeerDomainRccp::releaseTables() {
    // A sequence still running on the state-change thread works on one of
    // the domains: it ends before they go.
    delete itsStateChangeThread;
    itsStateChangeThread = nullptr;
    // The domains go before the table they came from.
    std::vector<PeerDomainRcp*> domains;
    enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            if (auto* d = dynamic_cast<PeerDomainRcp*>(rcp))
                static_cast<std::vector<PeerDomainRcp*>*>(user)->push_back(d);
            return 1;
        },
        &domains);
    for (PeerDomainRcp* d : domains) delete d;
    telk_rmf::RMTree* tree = getRmcp()->getIWTree();
    setResourceTable(nullptr);
    closeQuietly(tree, itsClassTable);
    closeQuietly(tree, itsResourceTable);
    itsClassTable = nullptr;
    itsResourceTable = nullptr;
}

PeerDomainRccp::~PeerDomainRccp() {
    if (pPeerDomainRccp == this) pPeerDomainRccp = nullptr;
    delete itsMonitor;
    itsMonitor = nullptr;
    releaseTables();
}

ReroruVORmcp* PeerDomainRccp::getRmcp() { return static_cast<ReroruVORmcp*>(RMRccp::getRmcp()); }

// ------------------------------------------------------- the state change

StateChangeThread* PeerDomainRccp::setStateChange() {
    {
        telk_rmf::lockRccp guard(this);
        if (itsStateChange) return nullptr;
        itsStateChange = 1;
    }
    itsStateChangeThread->syncStop();
    return itsStateChangeThread;
}

void PeerDomainRccp::stopOwnThreads() {
    // The resource manager deletes the domains and the domain classes
    // next, and a sequence works on them: it ends first, and none starts
    // again.
    if (itsStateChangeThread == nullptr) return;
    itsStateChangeThread->syncStop();
    telk_rmf::lockRccp guard(this);
    itsStateChange = 1;
}

void PeerDomainRccp::clearStateChange() {
    telk_rmf::lockRccp guard(this);
    itsStateChange = 0;
}

int PeerDomainRccp::getStateChangeFlag() {
    telk_rmf::lockRccp guard(this);
    return itsStateChange;
}

// ------------------------------------------------------------- lookups

PeerDomainRcp* PeerDomainRccp::findRcpByName(const char* name) {
    if (name == nullptr) return nullptr;
    return findRcpWhere<PeerDomainRcp>(
        this, [name](PeerDomainRcp* d) { return std::strcmp(d->getName(), name) == 0; });
}

PeerDomainRcp* PeerDomainRccp::findDomainByHandle(const qv_resource_handle_t* handle) {
    if (handle == nullptr) return nullptr;
    return dynamic_cast<PeerDomainRcp*>(findRcpByHandle(handle));
}

PeerDomainRcp* PeerDomainRccp::findOnlineRcp() {
    return findRcpWhere<PeerDomainRcp>(
        this, [](PeerDomainRcp* d) { return d->getOpState() != 2 && d->getOpState() != 3; });
}

// --------------------------------------------------- enumeration, target

void PeerDomainRccp::enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) {
    enumerateTableRows(getRmcp()->getIWTree(), itsResourceTable, resp, nullptr);
}

void PeerDomainRccp::enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                              char* selectString) {
    enumerateTableRows(getRmcp()->getIWTree(), itsResourceTable, resp,
                       selectString != nullptr ? selectString : "");
}

void PeerDomainRccp::validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                             qv_resource_handle_t* handles, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        if (findRcpByHandle(&handles[i]) != nullptr) {
            resp->validateResourceHandlesResponse(&handles[i], nullptr);
        } else {
            OwnedError e(commonError(0x10008, "validateResourceHandles", __LINE__));
            resp->validateResourceHandlesResponse(&handles[i], e.e);
        }
    }
    resp->responseComplete();
}

void PeerDomainRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    resp->simpleResponse(nullptr);
}

unsigned long long PeerDomainRccp::getTargetNodeId(telk_rmf::RMClassOps op) {
    if (op != telk_rmf::RM_CLSOPS_REFRESH_CONFIG || pCurrentDomain == nullptr) return 0;
    return leaderNodeId();
}

// ---------------------------------------------------- class attributes

namespace {

const char* classAttrName(int id) { return id == kPdcOnlineDomain ? "OnlineDomain" : "Variety"; }

// The row-0 values of the class table for the ids asked (Variety and
// OnlineDomain as stored); pointer values are the caller's to free.
void readClassRow(telk_rmf::RMBaseTable* table, rm_attribute_value_t* out, const int* ids,
                  unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        out[i] = rm_attribute_value_t{};
        out[i].rm_attribute_id = ids[i];
        out[i].rm_data_type = classAttrs[ids[i]].dataType;
        if (ids[i] == kPdcVariety) out[i].rm_value.val_uint32 = 1;
    }
    if (table == nullptr || countRows(table) == 0) return;
    for (unsigned i = 0; i < n; ++i) {
        qv_value_t v{};
        table->getFieldsByIndexV(0, 1, const_cast<char*>(classAttrs[ids[i]].pName), &v);
        if (ids[i] == kPdcVariety)
            out[i].rm_value.val_uint32 = v.val_uint32;
        else
            out[i].rm_value.ptr_char = v.ptr_char;
    }
}

void freeClassValues(rm_attribute_value_t* values, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (values[i].rm_data_type == QV_CHAR_PTR) std::free(values[i].rm_value.ptr_char);
}

}  // namespace

void PeerDomainRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) {
    SeenIds seen;
    bool failed = false;
    OwnedError tableError;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kPdClassAttrs) {
            OwnedError e(commonError(0x10006, "getClassAttributeValues", __LINE__));
            resp->attributeValueErrorResponse(id, e.e);
            continue;
        }
        if (!seen.first(id)) {
            OwnedError e(pkg_error(0x18004, 2, "getClassAttributeValues", __LINE__, __FILE__,
                                   nullptr, classAttrName(id)));
            resp->attributeValueErrorResponse(id, e.e);
            continue;
        }
        if (failed) {
            resp->attributeValueErrorResponse(id, tableError.e);
            continue;
        }
        rm_attribute_value_t value{};
        value.rm_attribute_id = id;
        if (id == kPdcOnlineDomain) {
            // The domain the node is online in, not what a set stored.
            value.rm_data_type = QV_CHAR_PTR;
            value.rm_value.ptr_char =
                const_cast<char*>(pCurrentDomain != nullptr ? pCurrentDomain->getName() : "");
            resp->attributeValueResponse(&value, 1);
            continue;
        }
        try {
            readClassRow(itsClassTable, &value, &id, 1);
            resp->attributeValueResponse(&value, 1);
        } catch (telk_base::CErrorException& ex) {
            failed = true;
            tableError.e = mappedError(ex);
            resp->attributeValueErrorResponse(id, tableError.e);
        }
    }
    resp->responseComplete();
}

void PeerDomainRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                             rm_attribute_value_t* values, unsigned int count) {
    telk_rmf::lockRccp guard(this);
    SeenIds seen;
    std::vector<cu_error_t*> errors(count, nullptr);
    std::vector<char*> names;
    std::vector<qv_value_t*> stored;
    std::vector<qv_data_type_t> types;
    std::vector<int> accepted;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(values[i].rm_attribute_id);
        if (id < 0 || id >= kPdClassAttrs)
            errors[i] = commonError(0x10006, "setClassAttributeValues", __LINE__);
        else if (!seen.first(id))
            errors[i] = pkg_error(0x18004, 2, "setClassAttributeValues", __LINE__, __FILE__,
                                  nullptr, classAttrName(id));
        else if ((classAttrs[id].properties & kReadOnly) != 0)
            errors[i] = commonError(0x10005, "setClassAttributeValues", __LINE__);
        else if (values[i].rm_data_type != classAttrs[id].dataType)
            errors[i] = commonError(0x10014, "setClassAttributeValues", __LINE__);
        if (errors[i] != nullptr) continue;
        names.push_back(const_cast<char*>(classAttrs[id].pName));
        stored.push_back(reinterpret_cast<qv_value_t*>(&values[i].rm_value));
        types.push_back(classAttrs[id].dataType);
        accepted.push_back(id);
    }
    if (!accepted.empty()) {
        try {
            if (itsClassTable == nullptr)
                throw telk_rmf::RMOperError("PeerDomainRccp::setClassAttributeValues", __LINE__,
                                            __FILE__, "getClassTable", EINVAL);
            itsClassTable->setFieldsByIndex(0, names.data(), stored.data(), types.data(),
                                            unsigned(names.size()));
        } catch (std::exception& ex) {
            // Nothing was written: every accepted value gets the error.
            OwnedError e(mappedError(ex));
            for (unsigned int i = 0; i < count; ++i)
                if (errors[i] == nullptr) cu_dup_error_1(e.e, &errors[i]);
            accepted.clear();
        }
    }
    for (unsigned int i = 0; i < count; ++i) {
        resp->attributeIdResponse(int(values[i].rm_attribute_id), errors[i]);
        cu_rel_error_1(errors[i]);
    }
    resp->responseComplete();
    if (accepted.empty()) return;
    reportPersAttributeValues(accepted.data(), unsigned(accepted.size()), nullptr);
    int changed = kPdcConfigChanged;
    reportDynAttributeValues(&changed, 1, nullptr);
}

void PeerDomainRccp::enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                      int* ids, unsigned int count) {
    std::vector<int> enabled;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kPdClassAttrs) {
            OwnedError e(commonError(0x10006, "enablePersClassAttrsNotification", __LINE__));
            resp->attributeValueErrorResponse(id, e.e);
            continue;
        }
        if ((itsNotified & (1u << id)) == 0) enabled.push_back(id);
        itsNotified |= uint8_t(1u << id);
    }
    if (!enabled.empty()) reportPersAttributeValues(enabled.data(), unsigned(enabled.size()), resp);
    resp->responseComplete();
}

void PeerDomainRccp::disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                       int* ids, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kPdClassAttrs) {
            OwnedError e(commonError(0x10006, "disablePersClassAttrsNotification", __LINE__));
            resp->attributeIdResponse(id, e.e);
            continue;
        }
        itsNotified &= uint8_t(~(1u << id));
        resp->attributeIdResponse(id, nullptr);
    }
    resp->responseComplete();
}

void PeerDomainRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                               telk_rmf::RMAttributeValueResponse* resp) {
    int chosen[kPdClassAttrs];
    unsigned n = 0;
    SeenIds seen;
    for (unsigned int i = 0; i < count && n < kPdClassAttrs; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kPdClassAttrs || !seen.first(id) || (itsNotified & (1u << id)) == 0)
            continue;
        chosen[n++] = id;
    }
    if (n == 0) return;
    rm_attribute_value_t values[kPdClassAttrs];
    try {
        readClassRow(itsClassTable, values, chosen, n);
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        return;
    }
    if (resp != nullptr)
        resp->attributeValueResponse(values, n);
    else
        notifyPersistentClassAttrsModified(values, n);
    freeClassValues(values, n);
}

void PeerDomainRccp::startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                               rm_monitoring_data_t* data, unsigned int count) {
    std::vector<int> ids;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(data[i].rm_attribute_id);
        if (id < 0 || id >= kPdDynClassAttrs) {
            OwnedError e(commonError(0x10006, "startMonitoringClassAttrs", __LINE__));
            resp->attributeValueErrorResponse(id, e.e);
            continue;
        }
        itsMonitored |= uint8_t(1u << id);
        ids.push_back(id);
    }
    if (!ids.empty()) reportDynAttributeValues(ids.data(), unsigned(ids.size()), resp);
    resp->responseComplete();
}

void PeerDomainRccp::stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kPdDynClassAttrs) {
            OwnedError e(commonError(0x10006, "stopMonitoringClassAttrs", __LINE__));
            resp->attributeIdResponse(id, e.e);
            continue;
        }
        itsMonitored &= uint8_t(~(1u << id));
        resp->attributeIdResponse(id, nullptr);
    }
    resp->responseComplete();
}

void PeerDomainRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                              telk_rmf::RMAttributeValueResponse* resp) {
    rm_attribute_value_t values[kPdDynClassAttrs];
    unsigned n = 0;
    SeenIds seen;
    for (unsigned int i = 0; i < count && n < kPdDynClassAttrs; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kPdDynClassAttrs || !seen.first(id) || (itsMonitored & (1u << id)) == 0)
            continue;
        values[n] = rm_attribute_value_t{};
        values[n].rm_attribute_id = id;
        values[n].rm_data_type = QV_UINT32;
        values[n].rm_value.val_uint32 = 1;
        ++n;
    }
    if (n == 0) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values, n);
    else
        notifyDynamicClassAttrsModified(values, n);
}

void PeerDomainRccp::reportClassEvent(int id) { reportDynAttributeValues(&id, 1, nullptr); }

// ---------------------------------------------------------- class actions

void PeerDomainRccp::invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                                       qv_structured_data_t* data) {
    switch (actionId) {
        case kActPropagateConfig:
            // Its handler completes the response (the propagation may
            // answer later).
            propagationAction(actionId, data, resp);
            return;
        case kActGetConfigDeltas:
            getConfigDeltasAction(actionId, data, resp);
            break;
        case kActHarvest:
            harvestAction(actionId, data, resp);
            break;
        case kActInitConfig:
            initConfigAction(actionId, data, resp);
            break;
        case kActRemoveConfig:
            removeConfigAction(actionId, data, resp);
            break;
        case kActTestNetConnectivity:
            netConnectivityAction(actionId, data, resp);
            break;
        case kActInformCritRsrc:
            informCritRsrcAction(actionId, data, resp);
            break;
        case kActCompleteMigration:
            // A redirected request is answered by the leader.
            completeMigration(actionId, data, resp);
            return;
        case kActResolveOpQuorumTie:
            resolveOpQuorumTieAction(actionId, data, resp);
            break;
        case kActStartNode:
            // Its handler completes the response before the domain's
            // online sequence starts.
            startNodeAction(actionId, data, resp);
            return;
        case kActGetDomainState:
            getDomainStateAction(actionId, data, resp);
            break;
        default:
            // InformConfigDeltas is declared only.
            answerError(resp, actionId, commonError(0x1000E, "invokeClassAction", __LINE__));
            break;
    }
    resp->responseComplete();
}

void PeerDomainRccp::propagationAction(int action, qv_structured_data_t* input,
                                       telk_rmf::RMActionResponse* resp) {
    cu_error_t* e = nullptr;
    PeerDomainRcp* domain = nullptr;
    if (!elementIs(input, 0, QV_UINT32) || !elementIs(input, 1, QV_CHAR_PTR) ||
        input->elements[1].value.ptr_char == nullptr)
        e = pkg_error(4, 22, "propagationAction", __LINE__, __FILE__, nullptr);
    else if ((domain = findRcpByName(input->elements[1].value.ptr_char)) == nullptr)
        e = pkg_error(6, 23, "propagationAction", __LINE__, __FILE__, nullptr);
    else if (input->elements[0].value.val_uint32 == kPropagRequestCode &&
             domain->getPropagation() != nullptr) {
        // The propagation answers and completes.
        domain->getPropagation()->processMessage(action, input, resp);
        return;
    } else
        // No sender uses another request code.
        e = commonError(0x1000E, "propagationAction", __LINE__);
    answerError(resp, action, e);
    resp->responseComplete();
}

void PeerDomainRccp::getConfigDeltasAction(int action, qv_structured_data_t* input,
                                           telk_rmf::RMActionResponse* resp) {
    if (input == nullptr || input->element_count != 3 || !elementIs(input, 0, QV_CHAR_PTR) ||
        !elementIs(input, 1, QV_RSRC_HANDLE_PTR) || !elementIs(input, 2, QV_BINARY_PTR) ||
        !holdsVersions(input->elements[2].value.ptr_binary)) {
        answerError(resp, action,
                    pkg_error(4, 10, "getConfigDeltasAction", __LINE__, __FILE__, nullptr));
        return;
    }
    PeerDomainRcp* domain = findDomainByHandle(input->elements[1].value.ptr_rsrc_handle);
    if (domain == nullptr) {
        answerError(resp, action,
                    pkg_error(6, 23, "getConfigDeltasAction", __LINE__, __FILE__, nullptr));
        return;
    }
    bool borrowed = false;
    try {
        telk_rmf::RMVerUpd* vu = domain->getVerUpd();
        borrowed = true;
        void* changes = nullptr;
        unsigned int length = 0;
        {
            VerUpdReadLock held(vu);
            vu->bldChanges(input->elements[2].value.ptr_binary->data, &changes, &length);
        }
        qv_binary_t* bin = static_cast<qv_binary_t*>(std::malloc(sizeof(qv_binary_t) + length));
        if (bin == nullptr) {
            std::free(changes);
            throw telk_rmf::RMOperError("getConfigDeltasAction", __LINE__, __FILE__, "malloc",
                                        ENOMEM);
        }
        bin->length = length;
        if (length > 0) std::memcpy(bin->data, changes, length);
        std::free(changes);
        qv_structured_data_t out{};
        out.element_count = 1;
        out.elements[0].data_type = QV_BINARY_PTR;
        out.elements[0].value.ptr_binary = bin;
        resp->actionResponse(action, &out);
        std::free(bin);
        domain->relVerUpd();
    } catch (std::exception& ex) {
        if (borrowed) domain->relVerUpd();
        answerError(resp, action, mappedError(ex));
    }
}

void PeerDomainRccp::informCritRsrcAction(int action, qv_structured_data_t* input,
                                          telk_rmf::RMActionResponse* resp) {
    if (!elementIs(input, 0, QV_CHAR_PTR) || input->elements[0].value.ptr_char == nullptr ||
        input->elements[0].value.ptr_char[0] == '\0' || !elementIs(input, 1, QV_UINT32) ||
        input->elements[1].value.val_uint32 >= 3) {
        answerError(resp, action,
                    pkg_error(4, 62, "informCritRsrcAction", __LINE__, __FILE__, nullptr,
                              "InformCritRsrc"));
        return;
    }
    // Without a domain there is no owner list: nothing is recorded.
    uint32_t result = 1;
    try {
        if (pCurrentDomain != nullptr)
            result = pCurrentDomain->updateCritRsrcOwners(input->elements[0].value.ptr_char,
                                                          int(input->elements[1].value.val_uint32));
    } catch (std::exception& ex) {
        answerError(resp, action, mappedError(ex));
        return;
    }
    answerUint32(resp, action, {result});
}

void PeerDomainRccp::completeMigration(int action, qv_structured_data_t* input,
                                       telk_rmf::RMActionResponse* resp) {
    cu_error_t* e = nullptr;
    ReroruVOProvider* provider = getRmcp()->getGroupProvider();
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    if (pCurrentDomain == nullptr)
        e = pkg_error(6, 12, "completeMigration", __LINE__, __FILE__, nullptr);
    else if (provider == nullptr || haveQuorum(provider, 0) == 0)
        e = pkg_error(33, 72, "completeMigration", __LINE__, __FILE__, nullptr);
    else if (nodes != nullptr && nodes->isActiveVersionChanging())
        e = pkg_error(36, 82, "completeMigration", __LINE__, __FILE__, nullptr);
    if (e != nullptr) {
        answerError(resp, action, e);
        resp->responseComplete();
        return;
    }
    du_di_provider_t leader{};
    if (provider->getMemberAt(0, &leader) == 1 &&
        uint32_t(leader._gs_provider_info._gs_node_number) != getRmcp()->getNodeNumber()) {
        PeerNodeRcp* node =
            nodes != nullptr
                ? nodes->findNodeByNumber(uint32_t(leader._gs_provider_info._gs_node_number))
                : nullptr;
        if (node != nullptr)
            resp->redirectResponse(node->getNodeId());
        else
            resp->responseComplete();
        return;
    }
    try {
        ConfigWriteLock lock;
        completeMigrationAction(action, input, resp);
    } catch (std::exception& ex) {
        answerError(resp, action, mappedError(ex));
    }
    resp->responseComplete();
}

void PeerDomainRccp::completeMigrationAction(int action, qv_structured_data_t*,
                                             telk_rmf::RMActionResponse* resp) {
    const PendingUpdatesSender sender;
    DomainJournal* journal = pCurrentDomain->getJournal();
    auto* vu = dynamic_cast<VerUpdJournal*>(journal);
    if (vu == nullptr) {
        pCurrentDomain->relJournal();
        throw telk_rmf::RMOperError("completeMigrationAction", __LINE__, __FILE__,
                                    "PeerDomainRcp::getVerUpd", EINVAL);
    }
    uint32_t minimum = 0xFFFFFFFFu;
    NodeList* list = nullptr;
    try {
        list = PeerNodeRccp::getNodeList(kNodeListVersion, vu->getTree(), nullptr);
    } catch (...) {
        pCurrentDomain->relJournal();
        throw;
    }
    if (list != nullptr)
        for (uint32_t i = 0; i < list->count; ++i)
            if (list->entries[i].version != nullptr && list->entries[i].version[0] != '\0') {
                const uint32_t v = cvtVersionToNumeric(list->entries[i].version);
                if (v < minimum) minimum = v;
            }
    freeNodeList(list);
    if (minimum == 0xFFFFFFFFu || pCurrentDomain->getTelkActiveVersionNum() >= minimum) {
        pCurrentDomain->relJournal();
        answerError(resp, action,
                    pkg_error(36, 83, "completeMigrationAction", __LINE__, __FILE__, nullptr));
        return;
    }
    if (minimum < kMigrationRecorded) {
        pCurrentDomain->relJournal();
        resp->actionResponse(action, nullptr);
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", minimum >> 24, (minimum >> 16) & 0xFF,
                  (minimum >> 8) & 0xFF, minimum & 0xFF);
    rm_attribute_value_t values[2] = {};
    values[0].rm_attribute_id = kPnCommittedTelkVersion;
    values[0].rm_data_type = QV_CHAR_PTR;
    values[0].rm_value.ptr_char = text;
    values[1].rm_attribute_id = kPnActiveVersionChanging;
    values[1].rm_data_type = QV_UINT32;
    values[1].rm_value.val_uint32 = 1;
    std::vector<uint8_t> block;
    telk_rmf::RMVerUpd* verUpd = vu->getVerUpd();
    try {
        VerUpdRecordLock(verUpd)->chgClass(kObjectPeerNode, values, 2, nullptr);
        block = takePendingUpdates(verUpd);
    } catch (...) {
        pCurrentDomain->relJournal();
        throw;
    }
    // The journal is not held across the send: every node borrows it to
    // apply and commit the update.
    pCurrentDomain->relJournal();
    ReroruVOProvider* provider = getRmcp()->getGroupProvider();
    groupMessage_send_t segment;
    du_di_proposal_info_t proposal;
    provider->setup_send_message_proposal(&proposal, &segment, UpdateConfigRequest_NoTopology,
                                          int32_t(block.size()), block.data());
    const int rc = provider->send_message(&proposal);
    DomainJournal* again = pCurrentDomain->getJournal();
    if (auto* j = dynamic_cast<VerUpdJournal*>(again)) {
        try {
            VerUpdRecordLock(j->getVerUpd())->clearUpdates();
        } catch (std::exception& ex) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
        }
    }
    pCurrentDomain->relJournal();
    if (rc != 0) {
        char what[48];
        std::snprintf(what, sizeof what, "send_message failed rc=%d", rc);
        throw telk_rmf::RMOperError("completeMigrationAction", __LINE__, __FILE__, what, rc);
    }
    pCurrentDomain->prepNewTelkVerGbl();
    resp->actionResponse(action, nullptr);
}

void PeerDomainRccp::resolveOpQuorumTieAction(int action, qv_structured_data_t* input,
                                              telk_rmf::RMActionResponse* resp) {
    cu_error_t* e = nullptr;
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    if (!elementIs(input, 0, QV_UINT32) || input->elements[0].value.val_uint32 > 1) {
        e = pkg_error(4, 85, "resolveOpQuorumTieAction", __LINE__, __FILE__, nullptr);
    } else if (pCurrentDomain == nullptr) {
        e = pkg_error(6, 12, "resolveOpQuorumTieAction", __LINE__, __FILE__, nullptr);
    } else if (pCurrentDomain->getTelkActiveVersionNum() <= kTieVersionNeeded) {
        const char* active = pCurrentDomain->getTelkActiveVersion();
        e = pkg_error(32, 103, "resolveOpQuorumTieAction", __LINE__, __FILE__, nullptr,
                      kTieVersionText, active != nullptr ? active : "");
    } else if (nodes == nullptr || nodes->getOpQuorumTieBreaker() != "Operator") {
        e = pkg_error(39, 86, "resolveOpQuorumTieAction", __LINE__, __FILE__, nullptr);
    } else {
        ReroruVOSubscriber* hosts = getRmcp()->getHostMembershipSubscriber();
        if (hosts == nullptr || getMembershipState(hosts) != 0)
            e = pkg_error(37, 87, "resolveOpQuorumTieAction", __LINE__, __FILE__, nullptr);
    }
    if (e != nullptr) {
        answerError(resp, action, e);
        return;
    }
    const int state = input->elements[0].value.val_uint32 == 1 ? 0 : 2;
    try {
        pCurrentDomain->unschedReEvalOpQuorumState();
    } catch (std::exception& ex) {
        answerError(resp, action, mappedError(ex));
        return;
    }
    // A failed send is tried again from the scheduler, not on this
    // dispatch thread, and only while the tie lasts.
    pCurrentDomain->broadcastTieOutcome(state);
    resp->actionResponse(action, nullptr);
}

// ----------------------------------------------------- scheduler callback

void stubPrepNewTelkVerGbl(void*) {
    if (pCurrentDomain == nullptr || pRmcp == nullptr) return;
    pRmcp->wrlock();
    try {
        pCurrentDomain->prepNewTelkVerGbl();
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    pRmcp->rwunlock();
}

// ------------------------------------------- StartNode and GetDomainState

namespace {

// The requester's addresses a StartNode names (elements 5 on), at most
// this many.
constexpr uint32_t kMaxStartAddresses = 11;

bool numericAddress(const char* text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return text != nullptr &&
           (inet_pton(AF_INET, text, buffer) == 1 || inet_pton(AF_INET6, text, buffer) == 1);
}

// The requester's addresses of a StartNode input, the one at the start
// index first and the others following round; false when the input is
// not one.
bool startNodeInput(const qv_structured_data_t* in, std::vector<const char*>* addresses) {
    if (in == nullptr || in->element_count < 5 || !elementIs(in, 0, QV_CHAR_PTR) ||
        in->elements[0].value.ptr_char == nullptr || !elementIs(in, 1, QV_RSRC_HANDLE_PTR) ||
        in->elements[1].value.ptr_rsrc_handle == nullptr || !elementIs(in, 2, QV_UINT64) ||
        !elementIs(in, 3, QV_UINT32) || !elementIs(in, 4, QV_UINT32))
        return false;
    const uint32_t n = in->elements[4].value.val_uint32;
    const uint32_t start = in->elements[3].value.val_uint32;
    if (n > kMaxStartAddresses || in->element_count < 5 + n || (n > 0 && start >= n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t k = 5 + (start + i) % n;
        if (!elementIs(in, k, QV_CHAR_PTR) || !numericAddress(in->elements[k].value.ptr_char))
            return false;
        addresses->push_back(in->elements[k].value.ptr_char);
    }
    return true;
}

}  // namespace

void PeerDomainRccp::startNodeAction(int action, qv_structured_data_t* input,
                                     telk_rmf::RMActionResponse* resp) {
    std::vector<const char*> addresses;
    if (!startNodeInput(input, &addresses)) {
        answerError(resp, action, pkg_error(4, 10, "startNodeAction", __LINE__, __FILE__, nullptr));
        resp->responseComplete();
        return;
    }
    StateChangeThread* thread = nullptr;
    PeerDomainRcp* domain = nullptr;
    uint32_t result = 0;
    try {
        domain = findDomainByHandle(input->elements[1].value.ptr_rsrc_handle);
        if (domain == nullptr) {
            result = 4;
        } else if ((thread = setStateChange()) == nullptr) {
            result = 1;
        } else if (PeerDomainRcp* online = findOnlineRcp()) {
            result = online == domain ? 3 : 2;
            clearStateChange();
            thread = nullptr;
        } else if (domain->getConfigVersion() != input->elements[2].value.val_uint64) {
            fetchConfigFrom(domain, addresses);
        }
    } catch (std::exception& ex) {
        if (thread != nullptr) clearStateChange();
        answerError(resp, action, mappedError(ex));
        resp->responseComplete();
        return;
    }
    answerUint32(resp, action, {result});
    resp->responseComplete();
    if (thread == nullptr) return;
    try {
        domain->onlineNode(thread);
    } catch (std::exception& ex) {
        // The requester was answered; onlineNode gave the thread back, and
        // by now it may be another request's.
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
    }
}

void PeerDomainRccp::getDomainStateAction(int action, qv_structured_data_t*,
                                          telk_rmf::RMActionResponse* resp) {
    auto* domain = dynamic_cast<PeerDomainRcp*>(pCurrentDomain.load());
    const uint32_t state = domain != nullptr ? uint32_t(domain->getOpState()) : 2u;
    if (state != 1 && state != 4 && state != 5) {
        answerUint32(resp, action, {0, state});
        return;
    }
    qv_resource_handle_t handle = *domain->getResourceHandle();
    const NodeScan scan = scanLocalNodes();
    const uint64_t version = domain->getConfigVersion();
    std::vector<unsigned char> block(sizeof(qv_structured_data_t) +
                                     9 * sizeof(qv_structured_data_element_t));
    auto* out = reinterpret_cast<qv_structured_data_t*>(block.data());
    out->element_count = 9;
    auto put32 = [&](unsigned i, uint32_t v) {
        out->elements[i].data_type = QV_UINT32;
        out->elements[i].value.val_uint32 = v;
    };
    auto put64 = [&](unsigned i, uint64_t v) {
        out->elements[i].data_type = QV_UINT64;
        out->elements[i].value.val_uint64 = v;
    };
    put32(0, 0);
    put32(1, state);
    out->elements[2].data_type = QV_RSRC_HANDLE_PTR;
    out->elements[2].value.ptr_rsrc_handle = &handle;
    put64(3, version);
    put32(4, domain->getOpQuorumState());
    put32(5, scan.online);
    put32(6, scan.critRsrc);
    put32(7, scan.lowestNode);
    put64(8, getRmcp()->getNodeId());
    resp->actionResponse(action, out);
}
