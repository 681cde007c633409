// The definition of "Zyb.TieBreaker" and its predefined resources.
#include "TieBreakerRccp.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "nodeutil/cu_error.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "tb_modules.h"

namespace {

using telk_rmf::RMPersAttrDefs;
// Variety mask given to each attribute in the tables below. TieBreakerRcp::setAttributeValues
// tests bit 1 of it and refuses to change an attribute whose mask lacks that bit.
constexpr uint64_t kV1 = telk_rmf::kRmDefaultVarieties;
const uint32_t kOne = 1;

// A field count followed by the fields themselves; classAttrs casts its address to sr_sd_def_t*,
// so the count must equal the array length. The field order is a rule too: loadTypes takes the
// name from element 0 and the path from element 1.
struct {
    uint32_t number_of_fields;
    sr_typed_field_t fields[2];
} typesDef = {
    2, {{QV_CHAR_PTR, const_cast<char*>("TypeName")}, {QV_CHAR_PTR, const_cast<char*>("Path")}}};

// Describes NodeInfo as clients see it, with a node name in element 0. The stored form differs:
// cvtNodeInfoToInt puts the 64-bit node id in its place, and getAttributeValues turns the id back
// into a name.
struct {
    uint32_t number_of_fields;
    sr_typed_field_t fields[2];
} nodeInfoDef = {
    2, {{QV_CHAR_PTR, const_cast<char*>("NodeName")}, {QV_CHAR_PTR, const_cast<char*>("Info")}}};

// The position in this array is the attribute id: getClassAttributeValues indexes it with the
// requested id, and createPredefined writes DefinableTypes as id 1. Reordering the entries would
// change what stored and requested ids mean.
RMPersAttrDefs classAttrs[2] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kV1},
    {"DefinableTypes", QV_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_t*>(&typesDef), nullptr, 0, 0x20,
     kV1},
};

// Indexed by attribute id, so the order has to agree with the kTb ids. In the sixth column, bit
// 0x20 makes setAttributeValues refuse the attribute: 0x32 contains it, so ResourceHandle and
// Variety can't be set, while 0x07 and 0x0B don't, so the others can.
RMPersAttrDefs resourceAttrs[11] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07, kV1},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kV1},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x32, kV1},
    {"Type", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07, kV1},
    {"DeviceInfo", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0B, kV1},
    {"ReprobeData", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0B, kV1},
    {"ReleaseRetryPeriod", QV_UINT32, nullptr, nullptr, 0, 0x0B, kV1},
    {"HeartbeatPeriod", QV_UINT32, nullptr, nullptr, 0, 0x0B, kV1},
    {"PreReserveWaitTime", QV_UINT32, nullptr, nullptr, 0, 0x0B, kV1},
    {"PostReserveWaitTime", QV_UINT32, nullptr, nullptr, 0, 0x0B, kV1},
    {"NodeInfo", QV_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_t*>(&nodeInfoDef), nullptr, 0, 0x0B,
     kV1},
};

telk_rmf::RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QV_NONE, nullptr, 3, 1, kV1},
    {"ResourceUndefined", QV_NONE, nullptr, 3, 1, kV1},
    {"ConfigChanged", QV_NONE, nullptr, 3, 1, kV1},
};

telk_rmf::RMDynAttrDefs dynResourceAttrs[1] = {
    {"ConfigChanged", QV_UINT32, nullptr, 2, 1, kV1},
};

// A bitmap by attribute id, read as bit id % 8 of byte id / 8. 0x09 has bits 0 and 3, so a
// definition must give Name and Type. Two bytes cover ids 0 to 15, enough for the 11 attributes.
const unsigned char requiredAtDefine[] = {0x09, 0x00};
// Same bit layout: 0x06 has bits 1 and 2, so defineResource refuses a caller's ResourceHandle or
// Variety. It creates the handle itself.
const unsigned char invalidAtDefine[] = {0x06, 0x00};
const unsigned char requiredForRcp[] = {0x07, 0x00};

// One predefined type or tie-breaker.
constexpr const char* kPredefinedTypes[] = {"SCSI", "Operator", "Fail"};

// Records one built-in tie-breaker in the caller's journal and sends nothing. The same string
// serves as Name and as Type, which is why "Operator" and "Fail" must also be names of definable
// types.
void addPredefined(telk_rmf::RMVerUpd* verUpd, const char* name, unsigned short classId,
                   unsigned int nodeNumber) {
    qv_resource_handle_t handle{};
    telk_rmf::RMRmcp::makeResourceHandles(classId, nodeNumber, 0, 1, &handle);
    // The zero initialisation counts: values[5] and values[6] set no value of their own, so
    // ReleaseRetryPeriod and HeartbeatPeriod are recorded as 0. Ids 2 and 8 to 10 are not passed
    // at all.
    rm_attribute_value_t values[7] = {};
    values[0].rm_attribute_id = 0;
    values[0].rm_data_type = QV_CHAR_PTR;
    values[0].rm_value.ptr_char = const_cast<char*>(name);
    values[1].rm_attribute_id = 1;
    values[1].rm_data_type = QV_RSRC_HANDLE_PTR;
    values[1].rm_value.ptr_rsrc_handle = &handle;
    values[2].rm_attribute_id = 3;
    values[2].rm_data_type = QV_CHAR_PTR;
    values[2].rm_value.ptr_char = const_cast<char*>(name);
    values[3].rm_attribute_id = 4;
    values[3].rm_data_type = QV_CHAR_PTR;
    values[3].rm_value.ptr_char = const_cast<char*>("");
    values[4].rm_attribute_id = 5;
    values[4].rm_data_type = QV_CHAR_PTR;
    values[4].rm_value.ptr_char = const_cast<char*>("");
    values[5].rm_attribute_id = 6;
    values[5].rm_data_type = QV_UINT32;
    values[6].rm_attribute_id = 7;
    values[6].rm_data_type = QV_UINT32;
    // The VerUpdRecordLock is a temporary, so it is gone at the end of this statement and covers
    // just this one record.
    VerUpdRecordLock(verUpd)->addResource(kObjectTieBreaker, &handle, values, 7, nullptr);
}

}  // namespace

// The numbers after the attribute arrays are their lengths (2, 11, 3 and 1) and must be changed
// along with them. Note the order of the bitmaps: the invalid ones come before the required ones.
telk_rmf::RMClassDef tieBreakerClassDef = {"Zyb.TieBreaker",
                                           0x14,
                                           invalidAtDefine,
                                           requiredAtDefine,
                                           requiredForRcp,
                                           classAttrs,
                                           2,
                                           resourceAttrs,
                                           11,
                                           dynClassAttrs,
                                           3,
                                           dynResourceAttrs,
                                           1,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0};

// Fills a journal with the initial tie-breaker data: two resources, the list of types, and the
// peer-node class's active tie-breaker. Below kTieBreakerVersion it records nothing. Sending or
// committing the journal is left to the caller.
void TieBreakerRccp::createPredefined(telk_rmf::RMVerUpd* verUpd, uint32_t version) {
    if (version < kTieBreakerVersion) return;
    unsigned short classId = 0;
    unsigned int nodeNumber = 0;
    // Without pRmcp both numbers stay 0, and the handles are built from those.
    if (pRmcp != nullptr) {
        pRmcp->getResourceClassId("Zyb.TieBreaker", &classId);
        nodeNumber = pRmcp->getNodeNumber();
    }
    // Just these two types get a ready-made resource. "SCSI" is listed as a type below, and a
    // tie-breaker of that type comes into being through defineResource.
    addPredefined(verUpd, "Operator", classId, nodeNumber);
    addPredefined(verUpd, "Fail", classId, nodeNumber);

    // The three types, each a {TypeName, Path} without a path.
    struct TypeSd {
        uint32_t count = 2;
        uint32_t pad = 0;
        qv_structured_data_element_t elements[2]{};
    } types[3];
    static_assert(offsetof(TypeSd, elements) == offsetof(qv_structured_data_t, elements),
                  "laid out as qv_structured_data_t");
    struct {
        uint32_t count = 3;
        uint32_t pad = 0;
        qv_value_t elements[3]{};
    } typeArray;
    // The array elements point into the local types array, so both must stay in scope until
    // chgClass below has run.
    for (int i = 0; i < 3; ++i) {
        types[i].elements[0].data_type = QV_CHAR_PTR;
        types[i].elements[0].value.ptr_char = const_cast<char*>(kPredefinedTypes[i]);
        types[i].elements[1].data_type = QV_CHAR_PTR;
        types[i].elements[1].value.ptr_char = const_cast<char*>("");
        typeArray.elements[i].ptr_sd = reinterpret_cast<qv_structured_data_t*>(&types[i]);
    }
    rm_attribute_value_t definable{};
    definable.rm_attribute_id = 1;
    definable.rm_data_type = QV_SD_PTR_ARRAY;
    definable.rm_value.ptr_array = reinterpret_cast<qv_array_t*>(&typeArray);
    VerUpdRecordLock(verUpd)->chgClass(kObjectTieBreaker, &definable, 1, nullptr);

    // Makes "Operator" the active tie-breaker. The name must be that of a resource recorded above,
    // because the active one is known by name and not by handle.
    rm_attribute_value_t active{};
    active.rm_attribute_id = kPnOpQuorumTieBreaker;
    active.rm_data_type = QV_CHAR_PTR;
    active.rm_value.ptr_char = const_cast<char*>("Operator");
    VerUpdRecordLock(verUpd)->chgClass(kObjectPeerNode, &active, 1, nullptr);
}

// ============================================================ the class

TieBreakerRccp* pTieBreakerClass = nullptr;

namespace {

const char kClassTablePath[] = "/Zyb/TieBreaker/Class";
const char kResourceTablePath[] = "/Zyb/TieBreaker/Resources";
const ResourceAttrTable kTbTable{resourceAttrs, kTbResourceAttrs, -1};

// The predefined types and their modules, in table order.
struct PredefinedType {
    // Ties a type name to the functions that implement it. loadTypes matches by name, so the order
    // here does not affect the lookup. A stored type with no entry here keeps a null module, and
    // checkValue then refuses it as a tie-breaker's Type.
    const char* name;
    const tb_func_table_t* module;
};
const PredefinedType kTypeModules[] = {
    {"SCSI", &tb_scsi}, {"Operator", &tb_operator}, {"Fail", &tb_fail}};

// The caller owns the returned error and releases it after answering. The line number in it is
// that of this helper, so `where` is what tells the callers apart.
cu_error_t* noDomainError(const char* where) {
    return pkg_error(6, 12, where, __LINE__, __FILE__, nullptr);
}

// Picks out the four numeric attributes that share the upper limit kTbMaxPeriod in checkValue.
bool isPeriod(int id) {
    return id == kTbReleaseRetryPeriod || id == kTbHeartbeatPeriod || id == kTbPreReserveWaitTime ||
           id == kTbPostReserveWaitTime;
}

// The domain's active version is new enough for tie-breakers: none, else
// 2632-103 naming the version needed and the active one.
cu_error_t* versionRefusal(const char* where) {
    // Loaded once into a local, so that the null test and the calls below use the same pointer
    // even if the global changes in between.
    CurrentDomain* domain = pCurrentDomain.load();
    if (domain == nullptr) return noDomainError(where);
    if (domain->getTelkActiveVersionNum() >= kTieBreakerVersion) return nullptr;
    const char* active = domain->getTelkActiveVersion();
    return pkg_error(32, 103, where, __LINE__, __FILE__, nullptr, gateVersionText(kGateTieBreakers),
                     active != nullptr ? active : "");
}

// Turns a null string into an empty one, since building a std::string from a null pointer is
// undefined.
std::string text(const qv_value_t& v) { return v.ptr_char != nullptr ? v.ptr_char : ""; }

// The answer to an exception of a journal change; what the journal
// recorded before it (held when `verUpd` is set) is forgotten, so that
// the next change does not send it.
cu_error_t* failedChangeError(std::exception& ex, telk_rmf::RMVerUpd* verUpd) {
    // Must run inside the handler. A null `verUpd` means that the journal was not obtained or was
    // already released, for instance when the send failed, and it is then left alone. Callers
    // therefore null their pointer right after relDomainVerUpd, or the journal would be released
    // twice.
    cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
    CFDMapError(-1, &e);
    if (verUpd != nullptr) {
        clearDomainUpdates(verUpd);
        relDomainVerUpd();
    }
    return e;
}

// The name of the active tie-breaker (the peer-node class's), empty when
// none is known.
std::string activeName() {
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    return nodes != nullptr ? nodes->getOpQuorumTieBreaker() : std::string();
}

}  // namespace

TieBreakerRccp::TieBreakerRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp)
    : DomainDataRccp(className, type, rmcp, true), itsRmcp(rmcp) {
    // Tie-breakers exist only inside a domain: outside one the class has no
    // tables.
    if (pCurrentDomain != nullptr) {
        itsTree = rmcp->getTree();
        try {
            // The order matters: the tables have to exist before loadTypes reads the class row and
            // before the stored rows are walked to create one TieBreakerRcp for each.
            createTables(kClassTablePath, classAttrs, 2, kResourceTablePath, resourceAttrs,
                         kTbResourceAttrs, 1);
            loadTypes();
            forEachStoredResource(itsResourceTable,
                                  [this](const qv_resource_handle_t* handle, const char* name) {
                                      telk_rmf::RMNewRcp<TieBreakerRcp>(handle, this, name);
                                  });
        } catch (...) {
            // A constructor that throws does not get its own destructor run, so the cleanup is
            // called by hand before the exception goes on.
            release();
            throw;
        }
    }
    // Published last, once construction has succeeded, and also when there is no domain.
    // initTieBreaker uses the first pointer to tell whether the class already exists.
    pTieBreakerClass = this;
    pTieBreakerRccp = this;
}

TieBreakerRccp::~TieBreakerRccp() { release(); }

// Shared by the destructor and the failed constructor. The global is cleared only if it points to
// this object, so a half-built instance can't remove the pointer to another one.
void TieBreakerRccp::release() {
    if (pTieBreakerClass == this) pTieBreakerClass = nullptr;
    unpublishDomainClass(pTieBreakerRccp, this);
    releaseTables();
}

// Rebuilds the list of types from the class table. The list is put together in a local and moved
// in under itsTypesLock at the end, so getFuncTable sees either the old list or the new one and
// doesn't wait for the table read. With no table or no row the list becomes empty.
void TieBreakerRccp::loadTypes() {
    std::vector<TypeEntry> types;
    if (itsClassTable != nullptr && tableRowCount(itsClassTable) > 0) {
        qv_value_t v{};
        itsClassTable->getFieldsByIndexV(0, 1, const_cast<char*>("DefinableTypes"), &v);
        const qv_array_t* array = v.ptr_array;
        for (uint32_t i = 0; array != nullptr && i < array->element_count; ++i) {
            const qv_structured_data_t* sd = array->elements[i].ptr_sd;
            // An entry without a readable name is passed over and the rest are still loaded. A
            // missing or mistyped path is accepted and becomes an empty string.
            if (sd == nullptr || sd->element_count < 2 ||
                sd->elements[0].data_type != QV_CHAR_PTR ||
                sd->elements[0].value.ptr_char == nullptr)
                continue;
            TypeEntry e{sd->elements[0].value.ptr_char, nullptr,
                        sd->elements[1].data_type == QV_CHAR_PTR &&
                                sd->elements[1].value.ptr_char != nullptr
                            ? sd->elements[1].value.ptr_char
                            : ""};
            for (const auto& t : kTypeModules)
                if (e.name == t.name) e.module = t.module;
            types.push_back(std::move(e));
        }
        // The table hands out an allocated array that the caller frees. This has to come after the
        // loop, which reads names and paths from inside it.
        std::free(v.ptr_array);
    }
    std::lock_guard<std::mutex> hold(itsTypesLock);
    itsTypes = std::move(types);
}

// Ignores the values passed in and reads the whole list again, so the list in memory follows the
// committed table.
void TieBreakerRccp::chgClassCommitted(rm_attribute_value_t*, unsigned int, qv_structured_data_t*) {
    loadTypes();
}

// Null means either that the type is not listed or that it is listed without a module; callers
// treat both alike. The pointer stays usable after the lock is dropped, even across a reload,
// because it refers to one of the global module tables and not to the list.
const tb_func_table_t* TieBreakerRccp::getFuncTable(const char* type) {
    if (type == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(itsTypesLock);
    for (const auto& t : itsTypes)
        if (t.name == type) return t.module;
    return nullptr;
}

// Takes the name from the given values if they hold one, else from the stored row of this handle.
// If neither has it, the object is made with a null name, which its constructor turns into an
// empty one.
telk_rmf::RMRcp* TieBreakerRccp::createRCP(qv_resource_handle_t* handle,
                                           rm_attribute_value_t* values, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == kTbName && values[i].rm_data_type == QV_CHAR_PTR &&
            values[i].rm_value.ptr_char != nullptr)
            return telk_rmf::RMNewRcp<TieBreakerRcp>(handle, this, values[i].rm_value.ptr_char);
    qv_value_t name{};
    if (itsResourceTable != nullptr) {
        qv_value_t key{};
        key.ptr_rsrc_handle = handle;
        itsResourceTable->getFieldsByKeyV(key, QV_RSRC_HANDLE_PTR, 1, const_cast<char*>("Name"),
                                          &name);
    }
    // Frees the name read from the table on return, after the new object has made its own copy;
    // this also holds if the creation throws.
    std::unique_ptr<char, decltype(&std::free)> owned(name.ptr_char, &std::free);
    return telk_rmf::RMNewRcp<TieBreakerRcp>(handle, this, name.ptr_char);
}

TieBreakerRcp* TieBreakerRccp::findTieBreaker(const char* name) {
    if (name == nullptr) return nullptr;
    return findRcpWhere<TieBreakerRcp>(this, [name](TieBreakerRcp* t) { return t->hasName(name); });
}

TieBreakerResource* TieBreakerRccp::findRcpByName(const char* name) { return findTieBreaker(name); }

// Answers once for each handle, in the order given, then completes the response. Without a domain
// each handle gets the no-domain error, whether or not it is known. Each error is released as soon
// as it has been passed on.
void TieBreakerRccp::validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                             qv_resource_handle_t* handles, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = nullptr;
        if (pCurrentDomain == nullptr)
            e = noDomainError("validateResourceHandles");
        else if (RMRccp::findRcpByHandle(&handles[i]) == nullptr)
            e = commonError(0x10008, "validateResourceHandles", __LINE__);
        resp->validateResourceHandlesResponse(&handles[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

// Converts NodeInfo from node names to node ids. The first pass resolves names and adds up the
// size, the second fills a single block, so one std::free by the caller releases everything. An
// unknown node gives null with *error set, and failed memory throws. A null array gives an empty
// array, not null.
qv_array_t* TieBreakerRccp::cvtNodeInfoToInt(const qv_array_t* array, cu_error_t** error) {
    *error = nullptr;
    const uint32_t n = array != nullptr ? array->element_count : 0;
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    // One block: the array, then the elements, then the info texts.
    size_t size = offsetof(qv_array_t, elements) + sizeof(qv_value_t) * (n > 0 ? n : 1);
    const size_t sdSize =
        offsetof(qv_structured_data_t, elements) + 2 * sizeof(qv_structured_data_element_t);
    size += sdSize * n;
    std::vector<uint64_t> ids(n, 0);
    // The default "" makes a missing or mistyped text a stored empty string. Each text counts its
    // terminator: for two nodes with "a" and no text, the texts add 2 + 1 = 3 bytes to the block.
    std::vector<const char*> infos(n, "");
    for (uint32_t j = 0; j < n; ++j) {
        const qv_structured_data_t* sd = array->elements[j].ptr_sd;
        const char* nodeName =
            sd != nullptr && sd->element_count >= 1 && sd->elements[0].data_type == QV_CHAR_PTR
                ? sd->elements[0].value.ptr_char
                : nullptr;
        PeerNodeRcp* node = nodes != nullptr ? nodes->findRcpByName(nodeName) : nullptr;
        if (node == nullptr) {
            *error = pkg_error(39, 98, "cvtNodeInfoToInt", __LINE__, __FILE__, nullptr,
                               nodeName != nullptr ? nodeName : "");
            return nullptr;
        }
        ids[j] = node->getNodeId();
        if (sd->element_count >= 2 && sd->elements[1].data_type == QV_CHAR_PTR &&
            sd->elements[1].value.ptr_char != nullptr)
            infos[j] = sd->elements[1].value.ptr_char;
        size += std::strlen(infos[j]) + 1;
    }
    auto* block = static_cast<char*>(std::calloc(1, size));
    if (block == nullptr)
        throw telk_rmf::RMOperError("TieBreakerRccp::cvtNodeInfoToInt", __LINE__, __FILE__,
                                    "malloc", ENOMEM);
    auto* out = reinterpret_cast<qv_array_t*>(block);
    out->element_count = n;
    // These offsets repeat the size calculation above, including the room for one element when n
    // is 0, so the two must be changed together. The texts go last because they need no alignment,
    // while the structures before them do.
    char* sdAt = block + offsetof(qv_array_t, elements) + sizeof(qv_value_t) * (n > 0 ? n : 1);
    char* textAt = sdAt + sdSize * n;
    for (uint32_t j = 0; j < n; ++j) {
        auto* sd = reinterpret_cast<qv_structured_data_t*>(sdAt + sdSize * j);
        sd->element_count = 2;
        sd->elements[0].data_type = QV_UINT64;
        sd->elements[0].value.val_uint64 = ids[j];
        sd->elements[1].data_type = QV_CHAR_PTR;
        const size_t len = std::strlen(infos[j]) + 1;
        std::memcpy(textAt, infos[j], len);
        sd->elements[1].value.ptr_char = textAt;
        textAt += len;
        out->elements[j].ptr_sd = sd;
    }
    return out;
}

// Checks one value against its attribute's own rule and returns null if it is acceptable. The id
// must already be in range, as it indexes resourceAttrs directly. A converted NodeInfo is left in
// *converted, which the caller has to free, also when a later value fails.
cu_error_t* TieBreakerRccp::checkValue(const rm_attribute_value_t& value, qv_array_t** converted,
                                       const char* where) {
    const int id = int(value.rm_attribute_id);
    if (value.rm_data_type != resourceAttrs[id].dataType)
        return commonError(0x10014, where, __LINE__);
    switch (id) {
        case kTbName:
            if (value.rm_value.ptr_char != nullptr && findTieBreaker(value.rm_value.ptr_char))
                return pkg_error(0x18024, 97, where, __LINE__, __FILE__, nullptr,
                                 value.rm_value.ptr_char);
            return nullptr;
        case kTbType:
            if (getFuncTable(value.rm_value.ptr_char) == nullptr)
                return pkg_error(39, 93, where, __LINE__, __FILE__, nullptr,
                                 value.rm_value.ptr_char != nullptr ? value.rm_value.ptr_char : "");
            return nullptr;
        case kTbNodeInfo: {
            // A null NodeInfo is accepted without conversion; the callers then store the null as
            // it was given.
            if (value.rm_value.ptr_array == nullptr) return nullptr;
            cu_error_t* e = nullptr;
            // Drops the result of an earlier conversion before the pointer is overwritten. Freeing
            // null does nothing, so the first call needs no special case.
            std::free(*converted);
            *converted = cvtNodeInfoToInt(value.rm_value.ptr_array, &e);
            return e;
        }
        default:
            // The limit itself is allowed: a period equal to kTbMaxPeriod passes and one more is
            // refused.
            if (isPeriod(id) && value.rm_value.val_uint32 > kTbMaxPeriod)
                return pkg_error(39, 95, where, __LINE__, __FILE__, nullptr,
                                 resourceAttrs[id].pName, int(kTbMaxPeriod));
            return nullptr;
    }
}

// Checks everything first and touches the journal only if no check failed; the first error ends
// the checks and is the single answer. The ConfigWriteLock is held from the checks to the send, so
// another holder of that lock can't slip in a change between them.
void TieBreakerRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t*,
                                    rm_attribute_value_t* values, unsigned int count) {
    ConfigWriteLock lock;
    const char* where = "TieBreakerRccp::defineResource";
    cu_error_t* error = versionRefusal(where);
    if (error == nullptr) error = domainChangeRefusal(where);
    qv_array_t* nodeInfo = nullptr;
    SeenIds seen;
    const char* type = nullptr;
    uint32_t heartbeat = 0;
    // The range test has to come first, since the later ones index resourceAttrs and the bitmaps
    // by id. For id 1, 0x06 >> 1 is 3 and its low bit is set, so ResourceHandle is refused; for id
    // 3 the shift gives 0 and Type goes on to checkValue.
    for (unsigned int i = 0; error == nullptr && i < count; ++i) {
        const int id = int(values[i].rm_attribute_id);
        if (id < 0 || id >= kTbResourceAttrs) {
            error = commonError(0x10006, where, __LINE__);
        } else if (!seen.first(id)) {
            error =
                pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, resourceAttrs[id].pName);
        } else if (values[i].rm_data_type != resourceAttrs[id].dataType) {
            error = commonError(0x10014, where, __LINE__);
        } else if ((invalidAtDefine[id / 8] >> (id % 8)) & 1) {
            error =
                pkg_error(0x10006, 1, where, __LINE__, __FILE__, nullptr, resourceAttrs[id].pName);
        } else {
            error = checkValue(values[i], &nodeInfo, where);
            // Remembered for the heartbeat check after the loop, because the values may come in
            // any order and HeartbeatPeriod can precede Type.
            if (id == kTbType) type = values[i].rm_value.ptr_char;
            if (id == kTbHeartbeatPeriod) heartbeat = values[i].rm_value.val_uint32;
        }
    }
    // Looks for required attributes that were not given. With Name alone, id 0 is satisfied, id 3
    // is not, and the error names "Type".
    for (int id = 0; error == nullptr && id < kTbResourceAttrs; ++id) {
        bool given = false;
        for (unsigned int i = 0; i < count; ++i) given |= int(values[i].rm_attribute_id) == id;
        if (((requiredAtDefine[id / 8] >> (id % 8)) & 1) && !given)
            error =
                pkg_error(0x18006, 5, where, __LINE__, __FILE__, nullptr, resourceAttrs[id].pName);
    }
    // A nonzero heartbeat needs a module with a heartbeat function. Zero is accepted for any type.
    // By now `type` is set, as the loop above has refused a definition without it.
    if (error == nullptr && heartbeat != 0) {
        const tb_func_table_t* module = getFuncTable(type);
        if (module == nullptr || module->heartbeat == nullptr)
            error = pkg_error(39, 94, where, __LINE__, __FILE__, nullptr);
    }
    qv_resource_handle_t handle{};
    if (error == nullptr) {
        // Works on a copy, so that the caller's array keeps its own NodeInfo pointer and the new
        // handle can be appended. The copied values still point into the caller's data and into
        // nodeInfo.
        std::vector<rm_attribute_value_t> stored(values, values + count);
        for (auto& v : stored)
            if (int(v.rm_attribute_id) == kTbNodeInfo && nodeInfo != nullptr)
                v.rm_value.ptr_array = nodeInfo;
        // Before the journal: a failed record's clear must not empty another
        // sender's batch in flight.
        const PendingUpdatesSender sender;
        telk_rmf::RMVerUpd* verUpd = nullptr;
        try {
            makeResourceHandles(itsRmcp->getNodeNumber(), 0, 1, &handle);
            rm_attribute_value_t h{};
            h.rm_attribute_id = kTbResourceHandle;
            h.rm_data_type = QV_RSRC_HANDLE_PTR;
            h.rm_value.ptr_rsrc_handle = &handle;
            stored.push_back(h);
            // From here until relDomainVerUpd the journal is held, and a non-null verUpd tells the
            // handler so. It is released before the send, so a failure in sendDomainUpdates
            // reaches the handler with null and clears nothing here.
            verUpd = getDomainVerUpd();
            VerUpdRecordLock(verUpd)->addResource(kObjectTieBreaker, &handle, stored.data(),
                                                  unsigned(stored.size()), nullptr);
            relDomainVerUpd();
            verUpd = nullptr;
            sendDomainUpdates(UpdateConfigRequest_NoTopology);
        } catch (std::exception& ex) {
            error = failedChangeError(ex, verUpd);
        }
    }
    // Freed only now because the stored copy pointed into it until the send was over. It is null
    // if NodeInfo was not given or could not be converted.
    std::free(nodeInfo);
    if (error != nullptr) {
        resp->defineResourceResponse(nullptr, error);
        cu_rel_error_1(error);
    } else {
        resp->defineResourceResponse(&handle, nullptr);
    }
}

// Refused handles are answered at once, while the accepted ones are recorded together, sent as one
// update and answered with its result. For "Fail" and two removable tie-breakers, the first gets
// its error in the loop and the other two are answered after the send.
void TieBreakerRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                       qv_structured_data_t*, qv_resource_handle_t* handles,
                                       unsigned int count) {
    ConfigWriteLock lock;
    const char* where = "TieBreakerRccp::undefineResources";
    std::vector<bool> answered(count, false);
    // Before the journal: a failed record's clear must not empty another
    // sender's batch in flight.
    const PendingUpdatesSender sender;
    telk_rmf::RMVerUpd* verUpd = nullptr;
    // Read once before the loop, so the whole request is judged against the same active name.
    const std::string active = activeName();
    cu_error_t* sendError = nullptr;
    try {
        for (unsigned int i = 0; i < count; ++i) {
            cu_error_t* e = domainChangeRefusal(where);
            auto* rcp = e == nullptr
                            ? dynamic_cast<TieBreakerRcp*>(RMRccp::findRcpByHandle(&handles[i]))
                            : nullptr;
            if (e == nullptr && rcp == nullptr) e = commonError(0x10008, where, __LINE__);
            // The two built-in tie-breakers are protected by name, whatever their type. The active
            // one can't be removed either, since the peer-node class would be left with a name
            // that no longer has a resource.
            if (e == nullptr && (rcp->hasName("Operator") || rcp->hasName("Fail")))
                e = pkg_error(39, 91, where, __LINE__, __FILE__, nullptr, rcp->getName().c_str());
            if (e == nullptr && active == rcp->getName())
                e = pkg_error(39, 92, where, __LINE__, __FILE__, nullptr);
            if (e != nullptr) {
                resp->undefineResourcesResponse(&handles[i], e);
                cu_rel_error_1(e);
                answered[i] = true;
                continue;
            }
            // Fetched at the first accepted handle. If all handles are refused it stays null, and
            // nothing is released or sent.
            if (verUpd == nullptr) verUpd = getDomainVerUpd();
            VerUpdRecordLock(verUpd)->delResource(kObjectTieBreaker, &handles[i], nullptr);
        }
        if (verUpd != nullptr) {
            relDomainVerUpd();
            verUpd = nullptr;
            sendDomainUpdates(UpdateConfigRequest_NoTopology);
        }
    } catch (std::exception& ex) {
        sendError = failedChangeError(ex, verUpd);
    }
    // After an exception in the loop this also covers handles that were not looked at yet, so each
    // handle gets exactly one answer. They share one error object, which is why it is released
    // after the loop and not inside it; null means success.
    for (unsigned int i = 0; i < count; ++i)
        if (!answered[i]) resp->undefineResourcesResponse(&handles[i], sendError);
    if (sendError != nullptr) cu_rel_error_1(sendError);
    resp->responseComplete();
}

// Replies with success at once and does no other work.
void TieBreakerRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    resp->simpleResponse(nullptr);
}

// Each id is answered on its own, so a bad one does not stop the others. The range test comes
// before any use of the id as an index, and a repeated id is answered with an error.
void TieBreakerRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = nullptr;
        if (ids[i] < 0 || ids[i] >= 2)
            e = commonError(0x10006, "getClassAttributeValues", __LINE__);
        else if (!seen.first(ids[i]))
            e = pkg_error(0x18004, 2, "getClassAttributeValues", __LINE__, __FILE__, nullptr,
                          classAttrs[ids[i]].pName);
        else if (pCurrentDomain == nullptr || itsClassTable == nullptr)
            e = noDomainError("getClassAttributeValues");
        if (e == nullptr) {
            try {
                // Class values live in row 0 of the class table, and the field is found by the
                // attribute's name.
                qv_value_t v{};
                itsClassTable->getFieldsByIndexV(0, 1, const_cast<char*>(classAttrs[ids[i]].pName),
                                                 &v);
                rm_attribute_value_t a{};
                a.rm_attribute_id = unsigned(ids[i]);
                a.rm_data_type = classAttrs[ids[i]].dataType;
                a.rm_value = v;
                resp->attributeValueResponse(&a, 1);
                // Just DefinableTypes (id 1) returns allocated memory, freed once the response has
                // used it. Variety is a number in the same union, and freeing it would treat that
                // number as an address.
                if (ids[i] == 1) std::free(v.ptr_array);
            } catch (std::exception& ex) {
                e = telk_rmf::RMMapExceptionToError(ex);
                CFDMapError(-1, &e);
            }
        }
        if (e != nullptr) {
            resp->attributeValueErrorResponse(ids[i], e);
            cu_rel_error_1(e);
        }
    }
    resp->responseComplete();
}

void TieBreakerRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                             rm_attribute_value_t* values, unsigned int count) {
    // Both class attributes are read-only: every set fails.
    ConfigWriteLock lock;
    cu_error_t* refusal = domainChangeRefusal("TieBreakerRccp::setClassAttributeValues");
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(values[i].rm_attribute_id);
        // Each answer gets its own error, and a refusal is duplicated for it, so it can be
        // released in every round. The shared refusal stays valid until the loop ends and is
        // released after it.
        cu_error_t* e = nullptr;
        if (refusal != nullptr)
            cu_dup_error_1(refusal, &e);
        else if (id < 0 || id >= 2)
            e = commonError(0x10006, "setClassAttributeValues", __LINE__);
        else if (!seen.first(id))
            e = pkg_error(0x18004, 2, "setClassAttributeValues", __LINE__, __FILE__, nullptr,
                          classAttrs[id].pName);
        else
            e = commonError(0x10005, "setClassAttributeValues", __LINE__);
        resp->attributeIdResponse(id, e);
        cu_rel_error_1(e);
    }
    if (refusal != nullptr) cu_rel_error_1(refusal);
    resp->responseComplete();
}

// Makes the class once: the constructor sets pTieBreakerClass, so a second call returns the same
// object and ignores its arguments.
telk_rmf::RMRccp* initTieBreaker(const char* className, ReroruVORmcp* rmcp) {
    if (pTieBreakerClass != nullptr) return pTieBreakerClass;
    return new TieBreakerRccp(className, RM_OBJECT_BASIC, rmcp);
}

// ========================================================= the resources

TieBreakerRcp::TieBreakerRcp(const qv_resource_handle_t* handle, TieBreakerRccp* rccp,
                             const char* name)
    : ConfigChangedRcp(handle, rccp, 1, kTbTable),
      itsName(name != nullptr ? name : ""),
      itsDevice(itsName, pRmcp != nullptr ? pRmcp->getScheduler() : nullptr, [] {
          // Run by the device when it needs the operational quorum looked at again. The domain is
          // fetched at the time of the call and may be gone by then, in which case nothing is
          // scheduled.
          if (CurrentDomain* domain = pCurrentDomain.load()) domain->schedReEvalOpQuorumState(0);
      }) {}

TieBreakerRcp::~TieBreakerRcp() = default;

// Returns a copy made under the lock, because a committed rename can replace the string while a
// caller is still using it.
std::string TieBreakerRcp::getName() {
    std::lock_guard<std::mutex> hold(itsNameLock);
    return itsName;
}

bool TieBreakerRcp::hasName(const char* name) {
    std::lock_guard<std::mutex> hold(itsNameLock);
    return name != nullptr && itsName == name;
}

// The name is the one attribute updated in memory here; activate and getType read the others from
// the table when they need them.
void TieBreakerRcp::chgResourceCommitted(rm_attribute_value_t* values, unsigned int count,
                                         qv_structured_data_t*) {
    // A new name is the one the active tie-breaker is looked up by.
    for (unsigned int i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == kTbName && values[i].rm_data_type == QV_CHAR_PTR &&
            values[i].rm_value.ptr_char != nullptr) {
            std::lock_guard<std::mutex> hold(itsNameLock);
            itsName = values[i].rm_value.ptr_char;
        }
}

// Reads the stored row, turns it into settings and starts the device. It does nothing if the
// device is already active, so changed settings take effect at an activation from the inactive
// state. Without a table it returns quietly and the device stays inactive.
void TieBreakerRcp::activate() {
    if (itsDevice.isActive()) return;
    auto* rccp = static_cast<TieBreakerRccp*>(getRccp());
    telk_rmf::RMBaseTable* table = rows();
    if (table == nullptr) return;
    qv_value_t key{};
    key.ptr_rsrc_handle = getResourceHandle();
    // Zeroed so that a field the table does not fill reads as 0 or as an empty string.
    qv_value_t type{}, device{}, reprobe{}, retry{}, hb{}, pre{}, post{}, nodeInfo{};
    // The 8 is the number of name and value pairs that follow. The argument list is variable, so
    // the compiler won't notice a mismatch: adding an attribute means changing both.
    table->getFieldsByKeyV(
        key, QV_RSRC_HANDLE_PTR, 8, const_cast<char*>("Type"), &type,
        const_cast<char*>("DeviceInfo"), &device, const_cast<char*>("ReprobeData"), &reprobe,
        const_cast<char*>("ReleaseRetryPeriod"), &retry, const_cast<char*>("HeartbeatPeriod"), &hb,
        const_cast<char*>("PreReserveWaitTime"), &pre, const_cast<char*>("PostReserveWaitTime"),
        &post, const_cast<char*>("NodeInfo"), &nodeInfo);
    TieBreakerSettings settings;
    settings.type = text(type);
    settings.deviceInfo = text(device);
    settings.reprobeData = text(reprobe);
    settings.releaseRetryPeriod = retry.val_uint32;
    settings.heartbeatPeriod = hb.val_uint32;
    settings.preReserveWaitTime = pre.val_uint32;
    settings.postReserveWaitTime = post.val_uint32;
    // The local node's info text of NodeInfo (stored by node id).
    std::string localInfo;
    // Keeps "not listed" apart from "listed with an empty text": the first passes null to the
    // device, the second an empty string. If the local node were listed twice, the later entry
    // would win.
    bool haveLocal = false;
    const uint64_t localId = pRmcp != nullptr ? pRmcp->getNodeId() : 0;
    const qv_array_t* array = nodeInfo.ptr_array;
    for (uint32_t i = 0; array != nullptr && i < array->element_count; ++i) {
        const qv_structured_data_t* sd = array->elements[i].ptr_sd;
        if (sd != nullptr && sd->element_count >= 2 && sd->elements[0].data_type == QV_UINT64 &&
            sd->elements[0].value.val_uint64 == localId &&
            sd->elements[1].data_type == QV_CHAR_PTR) {
            localInfo = text(sd->elements[1].value);
            haveLocal = true;
        }
    }
    // The three strings and the array are allocated by the table read, while the four periods are
    // plain numbers. By now settings and localInfo hold their own copies.
    for (char* p : {type.ptr_char, device.ptr_char, reprobe.ptr_char}) std::free(p);
    std::free(nodeInfo.ptr_array);
    itsDevice.activate(settings, rccp->getFuncTable(settings.type.c_str()),
                       haveLocal ? localInfo.c_str() : nullptr);
}

// While the device is active, its own type is reported; otherwise the stored one is read. Without
// a table the result is empty, for which getFuncTable finds no module unless an unnamed type is
// stored.
std::string TieBreakerRcp::getType() {
    if (itsDevice.isActive()) return itsDevice.getType();
    telk_rmf::RMBaseTable* table = rows();
    if (table == nullptr) return "";
    qv_value_t key{}, type{};
    key.ptr_rsrc_handle = getResourceHandle();
    table->getFieldsByKeyV(key, QV_RSRC_HANDLE_PTR, 1, const_cast<char*>("Type"), &type);
    std::string t = text(type);
    std::free(type.ptr_char);
    return t;
}

void TieBreakerRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                       unsigned int count) {
    // NodeInfo is answered by node names; the other ids as stored.
    std::vector<int> plain;
    // The first request for NodeInfo is answered here; a repeated one goes to the base class with
    // the other ids.
    bool nodeInfo = false;
    for (unsigned int i = 0; i < count; ++i) {
        if (ids[i] == kTbNodeInfo && !nodeInfo)
            nodeInfo = true;
        else
            plain.push_back(ids[i]);
    }
    if (nodeInfo && rows() != nullptr) {
        qv_value_t key{}, v{};
        key.ptr_rsrc_handle = getResourceHandle();
        try {
            rows()->getFieldsByKeyV(key, QV_RSRC_HANDLE_PTR, 1, const_cast<char*>("NodeInfo"), &v);
            PeerNodeRccp* nodes = PeerNodeRccp::current();
            const qv_array_t* stored = v.ptr_array;
            const uint32_t n = stored != nullptr ? stored->element_count : 0;
            std::vector<char> block(offsetof(qv_array_t, elements) +
                                    sizeof(qv_value_t) * (n > 0 ? n : 1));
            // One buffer for each structure, because the output array holds pointers to them. When
            // the outer vector grows, the inner ones are moved and keep their memory, so those
            // pointers stay good.
            std::vector<std::vector<char>> sdBlocks;
            auto* out = reinterpret_cast<qv_array_t*>(block.data());
            // Raised only when an entry is kept, so the output has no gaps. With three stored
            // nodes of which one is no longer known, the answer holds two entries, and the unknown
            // node is left out without an error.
            out->element_count = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const qv_structured_data_t* sd = stored->elements[i].ptr_sd;
                if (sd == nullptr || sd->element_count < 2 ||
                    sd->elements[0].data_type != QV_UINT64)
                    continue;
                PeerNodeRcp* node = nodes != nullptr
                                        ? nodes->findRcpByNodeId(sd->elements[0].value.val_uint64)
                                        : nullptr;
                if (node == nullptr) continue;
                sdBlocks.emplace_back(offsetof(qv_structured_data_t, elements) +
                                      2 * sizeof(qv_structured_data_element_t));
                auto* copy = reinterpret_cast<qv_structured_data_t*>(sdBlocks.back().data());
                copy->element_count = 2;
                copy->elements[0].data_type = QV_CHAR_PTR;
                copy->elements[0].value.ptr_char = const_cast<char*>(node->getName());
                // Copies the element with its pointer, not the text itself, so the info text still
                // lies in the stored array.
                copy->elements[1] = sd->elements[1];
                out->elements[out->element_count++].ptr_sd = copy;
            }
            rm_attribute_value_t a{};
            a.rm_attribute_id = kTbNodeInfo;
            a.rm_data_type = QV_SD_PTR_ARRAY;
            a.rm_value.ptr_array = out;
            resp->attributeValueResponse(&a, 1);
        } catch (std::exception& ex) {
            cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &e);
            resp->attributeValueErrorResponse(kTbNodeInfo, e);
            cu_rel_error_1(e);
        }
        // Comes after the response because the answered entries point to texts inside this array.
        // On an error it frees whatever was read, or null.
        std::free(v.ptr_array);
    }
    // Called even if no plain ids are left, as this method does not call responseComplete itself.
    DomainDataRcp::getAttributeValues(resp, plain.data(), unsigned(plain.size()));
}

// All or nothing: each value is checked and its error kept, and the journal is used only if none
// failed. This differs from defineResource, which stops at the first error, because here the
// response is given per attribute.
void TieBreakerRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                       rm_attribute_value_t* values, unsigned int count) {
    ConfigWriteLock lock;
    const char* where = "TieBreakerRcp::setAttributeValues";
    cu_error_t* refusal = domainChangeRefusal(where);
    // The active tie-breaker can't be changed, not even renamed, since the peer-node class refers
    // to it by name and the device has already taken its settings.
    if (refusal == nullptr && activeName() == getName())
        refusal = pkg_error(39, 96, where, __LINE__, __FILE__, nullptr);
    if (refusal != nullptr) {
        for (unsigned int i = 0; i < count; ++i)
            resp->attributeIdResponse(int(values[i].rm_attribute_id), refusal);
        cu_rel_error_1(refusal);
        resp->responseComplete();
        return;
    }
    auto* rccp = static_cast<TieBreakerRccp*>(getRccp());
    const std::string type = getType();
    const tb_func_table_t* module = rccp->getFuncTable(type.c_str());
    SeenIds seen;
    std::vector<cu_error_t*> errors(count, nullptr);
    qv_array_t* nodeInfo = nullptr;
    bool failed = false;
    for (unsigned int i = 0; i < count; ++i) {
        // The range test precedes each use of the id as an index. Setting the name it already has
        // is let through before checkValue, which would find this very tie-breaker and report the
        // name as taken.
        const int id = int(values[i].rm_attribute_id);
        cu_error_t* e = nullptr;
        if (id < 0 || id >= kTbResourceAttrs)
            e = commonError(0x10006, where, __LINE__);
        else if (!seen.first(id))
            e = pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, resourceAttrs[id].pName);
        else if ((resourceAttrs[id].varieties & (uint64_t(1) << 1)) == 0)
            e = commonError(0x10015, where, __LINE__);
        else if (resourceAttrs[id].properties & 0x20)
            e = commonError(0x10005, where, __LINE__);
        else if (id == kTbName && values[i].rm_data_type == QV_CHAR_PTR &&
                 values[i].rm_value.ptr_char != nullptr && hasName(values[i].rm_value.ptr_char))
            e = nullptr;  // its own name again
        else if (id == kTbHeartbeatPeriod && values[i].rm_data_type == QV_UINT32 &&
                 values[i].rm_value.val_uint32 != 0 &&
                 (module == nullptr || module->heartbeat == nullptr))
            e = pkg_error(39, 94, where, __LINE__, __FILE__, nullptr);
        else
            e = rccp->checkValue(values[i], &nodeInfo, where);
        // Kept at the index of its value, so that each error can be matched to its attribute; null
        // marks a value that passed.
        errors[i] = e;
        failed |= e != nullptr;
    }
    cu_error_t* error = nullptr;
    if (!failed) {
        // A copy, so that NodeInfo can be swapped for its id form without changing the caller's
        // array.
        std::vector<rm_attribute_value_t> stored(values, values + count);
        for (auto& v : stored)
            if (int(v.rm_attribute_id) == kTbNodeInfo && nodeInfo != nullptr)
                v.rm_value.ptr_array = nodeInfo;
        // Before the journal: a failed record's clear must not empty another
        // sender's batch in flight.
        const PendingUpdatesSender sender;
        telk_rmf::RMVerUpd* verUpd = nullptr;
        try {
            verUpd = getDomainVerUpd();
            VerUpdRecordLock(verUpd)->chgResource(kObjectTieBreaker, getResourceHandle(),
                                                  stored.data(), unsigned(stored.size()), nullptr);
            relDomainVerUpd();
            verUpd = nullptr;
            sendDomainUpdates(UpdateConfigRequest_WithTopology);
        } catch (std::exception& ex) {
            error = failedChangeError(ex, verUpd);
        }
        // The values were recorded as one change, so they succeed or fail together and each gets
        // the same result.
        for (unsigned int i = 0; i < count; ++i)
            resp->attributeIdResponse(int(values[i].rm_attribute_id), error);
    } else {
        // The errors go along by index, with null for the values that had nothing wrong, though
        // none of the values was stored.
        answerRefusedSet(resp, kTbTable, values, errors);
    }
    for (cu_error_t* e : errors)
        if (e != nullptr) cu_rel_error_1(e);
    if (error != nullptr) cu_rel_error_1(error);
    // Must follow the send, as the stored values pointed into this block. The errors released
    // above are separate objects and don't refer to it.
    std::free(nodeInfo);
    resp->responseComplete();
}
