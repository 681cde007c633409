// The class control point of "Zyb.TelkParameters".
#include "TelkParametersRccp.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "PeerDomainRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "ScopedDomain.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

// Serves the tuning parameters of a domain: they are read from row 0 of a class table and changed
// by an update sent to the group, not by a direct local write. A set checks the values, lays them
// over the current ones, records the class, topology and file changes in the journal, sends them
// as one block and then clears the journal. An attribute's position in telkParamsClassAttrs is its
// id throughout. Notification and monitoring keep one bit per attribute, and the report methods
// send values only for bits that are set.
TelkParametersRccp* pTelkParametersRccp = nullptr;

namespace {

// The attribute definitions keep pointers to these defaults, so they need static storage and may
// be shared: four signed parameters point to kDefUnset.
const uint32_t kDefVariety = 1;
const int32_t kDefUnset = -1;
const uint32_t kDefPinned = 0;
// Every attribute serves variety 1.
constexpr uint64_t kVariety1 = 2;
// The property bit that checkSetValues() tests to refuse a change; of the attributes below only
// "Variety" carries it.
constexpr uint32_t kReadOnly = 0x20;

}  // namespace

// The order is part of the interface: the position is the attribute id that attrName(), readRow()
// and updateTelkParamsInfo() index with. Moving an entry would pair values with the wrong names
// and types. "Variety" at 0 is also the column named when the class table is created.
telk_rmf::RMPersAttrDefs telkParamsClassAttrs[kTelkParamsAttrCount] = {
    {"Variety", QV_UINT32, nullptr, &kDefVariety, 1, kReadOnly, kVariety1},
    {"TSLogSize", QV_INT32, nullptr, &kDefUnset, 1, 0x01, kVariety1},
    {"TSFixedPriority", QV_INT32, nullptr, &kDefUnset, 1, 0x01, kVariety1},
    {"TSPinnedRegions", QV_UINT32, nullptr, &kDefPinned, 1, 0x01, kVariety1},
    {"GSLogSize", QV_INT32, nullptr, &kDefUnset, 1, 0x01, kVariety1},
    {"GSMaxDirSize", QV_INT32, nullptr, &kDefUnset, 1, 0x01, kVariety1},
};

namespace {

// Dynamic attributes are not in the class table. This one has no data type, and its state is a bit
// of itsMonitored.
telk_rmf::RMDynAttrDefs dynClassAttrs[1] = {
    {"ConfigChanged", QV_NONE, nullptr, 3, 0x01, kVariety1},
};

}  // namespace

// Ties the two attribute lists to the class name. Each list is passed with its length, so an added
// attribute needs its count changed too.
telk_rmf::RMClassDef telkParamsClassDef = {"Zyb.TelkParameters",
                                           4,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           telkParamsClassAttrs,
                                           kTelkParamsAttrCount,
                                           nullptr,
                                           0,
                                           dynClassAttrs,
                                           1,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0};

namespace {

// Error of a common framework code; the caller owns it.
cu_error_t* tracedCommonError(int code, const char* where, int line, ...) {
    // Stays null if no error object is produced, hence the test before tracing. The arguments
    // after the line number are passed on as the message's inserts, such as an attribute name.
    cu_error_t* error = nullptr;
    va_list ap;
    va_start(ap, line);
    telk_rmf::RMPkgCommonErrorV(code, nullptr, &ap, &error);
    va_end(ap);
    if (error != nullptr && pTrace)
        pTrace->recordError(kCfdErrors, 1, kTrcError, where, line, __FILE__, &error);
    return error;
}

// Gives a new error for each call, since answer() releases the one it is handed.
cu_error_t* notInDomain(const char* where, int line) {
    return pkg_error(6, 12, where, line, __FILE__, nullptr);
}

// Does not check its argument; callers test validId() first or pass ids that have passed it.
const char* attrName(int id) { return telkParamsClassAttrs[id].pName; }

// Both ends matter: ids come from the request and index an array, so a negative one must be
// refused as well.
bool validId(int id) { return id >= 0 && id < kTelkParamsAttrCount; }

// Takes over the error: it is released once the response has been given it, so the caller must not
// use it afterwards.
void answer(telk_rmf::RMAttributeValueResponse* resp, int id, cu_error_t* error) {
    resp->attributeValueErrorResponse(id, error);
    if (error != nullptr) cu_rel_error_1(error);
}

// A null error is passed on as it is and reports that the operation on this id succeeded.
void answer(telk_rmf::RMAttributeIdResponse* resp, int id, cu_error_t* error) {
    resp->attributeIdResponse(id, error);
    if (error != nullptr) cu_rel_error_1(error);
}

// The attribute of `id` in `info` (ids 1 to 5).
void storeValue(TelkParamsInfo* info, int id, const qv_value_t& v) {
    // The id selects the union member as well as the field; tsPinnedRegions is the one unsigned
    // value. Other ids, including "Variety", are ignored.
    switch (id) {
        case kTpTSLogSize:
            info->tsLogSize = v.val_int32;
            break;
        case kTpTSFixedPriority:
            info->tsFixedPriority = v.val_int32;
            break;
        case kTpTSPinnedRegions:
            info->tsPinnedRegions = v.val_uint32;
            break;
        case kTpGSLogSize:
            info->gsLogSize = v.val_int32;
            break;
        case kTpGSMaxDirSize:
            info->gsMaxDirSize = v.val_int32;
            break;
        default:
            break;
    }
}

void traceInfo(const TelkParamsInfo& info) {
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcValues, 5, info.tsLogSize, info.tsFixedPriority,
                                static_cast<int32_t>(info.tsPinnedRegions), info.gsLogSize,
                                info.gsMaxDirSize);
}

// Reads `ids` (valid, distinct) from row 0 of the table into `values`.
void readRow(telk_rmf::RMBaseTable* table, const int* ids, unsigned int n,
             rm_attribute_value_t* values) {
    // The table is given two parallel arrays, the column names and where to put each value, and so
    // fills the caller's array directly. They have room for one entry per attribute, which is why
    // the ids must be distinct.
    char* names[kTelkParamsAttrCount];
    qv_value_t* places[kTelkParamsAttrCount];
    for (unsigned i = 0; i < n; ++i) {
        values[i].rm_attribute_id = ids[i];
        values[i].rm_data_type = telkParamsClassAttrs[ids[i]].dataType;
        values[i].rm_value = qv_value_t{};
        names[i] = const_cast<char*>(attrName(ids[i]));
        // Points into the caller's array, so the values are in place as soon as the read returns.
        places[i] = &values[i].rm_value;
    }
    table->getFieldsByIndex(0, names, places, n);
}

// Gives the write lock back on each way out of setClassAttributeValues(), by return or by
// exception.
struct Unlock {
    ReroruVORmcp* rmcp;
    ~Unlock() {
        if (rmcp != nullptr) rmcp->rwunlock();
    }
};

}  // namespace

// Makes the text of the parameter file, one "name = value" line per parameter. The uneven spaces
// before the equals signs are part of the format.
std::string formatTelkParams(const TelkParamsInfo& info) {
    char text[256];
    const int n = std::snprintf(
        text, sizeof text,
        "TSLogSize  = %d\nTSFixedPriority   = %d\nTSPinnedRegions   = %u\nGSLogSize = %d\n"
        "GSMaxDirSize  = %d\n",
        info.tsLogSize, info.tsFixedPriority, info.tsPinnedRegions, info.gsLogSize,
        info.gsMaxDirSize);
    // The length returned by snprintf can be used directly because nothing is cut: the labels and
    // line ends take 86 characters and the longest numbers 54, so at most 140 of the 256 are
    // needed.
    return std::string(text, static_cast<size_t>(n));
}

TelkParametersRccp::TelkParametersRccp(const char* className, rm_object_type_t type,
                                       ReroruVORmcp* rmcp)
    : telk_rmf::RMRccp(className, type, rmcp) {
    // Without a domain no table is made and itsClassTable stays null; the get and report methods
    // allow for that.
    if (pCurrentDomain != nullptr) {
        telk_rmf::RMTree* tree = rmcp->getTree();
        // The tree is mounted only while the table is created, and unmounted on the failing path
        // as well as the normal one.
        tree->mountTree();
        try {
            itsClassTable = telk_rmf::RMCreateClassTable(
                tree, kTelkParamsClassTable, telkParamsClassAttrs, kTelkParamsAttrCount, "Variety");
        } catch (...) {
            tree->unmountTree();
            throw;
        }
        tree->unmountTree();
    }
    // Set last, so that a constructor that throws leaves no pointer to a half-built object.
    pTelkParametersRccp = this;
}

TelkParametersRccp::~TelkParametersRccp() {
    // Cleared only if it still names this object; a newer instance may have taken its place.
    if (pTelkParametersRccp == this) pTelkParametersRccp = nullptr;
    if (itsClassTable != nullptr) {
        // An exception leaving a destructor would end the program, so a failed close is only
        // traced.
        try {
            getRmcp()->getTree()->closeTable(itsClassTable);
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
    itsClassTable = nullptr;
}

// Null when the object was constructed outside a domain.
telk_rmf::RMBaseTable* TelkParametersRccp::getClassTable() { return itsClassTable; }

ReroruVORmcp* TelkParametersRccp::getRmcp() {
    // The cast holds because the constructor accepts nothing but a ReroruVORmcp and hands that to
    // the base class.
    return static_cast<ReroruVORmcp*>(telk_rmf::RMRccp::getRmcp());
}

void TelkParametersRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    // This class does no work of its own on a refresh, but the response must still be completed.
    resp->simpleResponse(nullptr);
}

void TelkParametersRccp::coordinatorElected(telk_rmf::RMSimpleResponse* resp) {
    // The values lie in the registry, not in a coordinator's memory, so an election changes
    // nothing here.
    resp->simpleResponse(nullptr);
}

// ------------------------------------------------------------------ get

void TelkParametersRccp::answerGet(telk_rmf::RMBaseTable* table,
                                   telk_rmf::RMAttributeValueResponse* resp, const int* ids,
                                   unsigned int count) {
    // Wrong ids are answered at once and good ones are queued for a single read. For the ids 3,
    // -1, 3 the first is queued, -1 is answered as unknown and the second 3 as a duplicate.
    int queued[kTelkParamsAttrCount];
    unsigned n = 0;
    unsigned seen = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (!validId(id)) {
            answer(resp, id, tracedCommonError(0x10006, "getClassAttributeValues", __LINE__));
        } else if (seen & (1u << id)) {
            answer(resp, id,
                   pkg_error(0x18004, 2, "getClassAttributeValues", __LINE__, __FILE__, nullptr,
                             attrName(id)));
        } else {
            // Marked before the table is tested, so a repeated id is a duplicate outside a domain
            // too. As one bit stands for each valid id, the queue cannot outgrow its array.
            seen |= 1u << id;
            if (table == nullptr)
                answer(resp, id, notInDomain("getClassAttributeValues", __LINE__));
            else
                queued[n++] = id;
        }
    }
    if (n > 0) {
        rm_attribute_value_t values[kTelkParamsAttrCount];
        try {
            // All queued values come from one read, so they belong to the same state of the row,
            // and none is answered before the read has succeeded.
            readRow(table, queued, n, values);
            for (unsigned i = 0; i < n; ++i) resp->attributeValueResponse(&values[i], 1);
        } catch (std::exception& e) {
            cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
            // One error object serves all the queued ids and is released after the loop. answer()
            // is not used here because it would release the object at the first id.
            for (unsigned i = 0; i < n; ++i) resp->attributeValueErrorResponse(queued[i], error);
            cu_rel_error_1(error);
        }
    }
    // Sent once, after every id has had its answer, and also when the list of ids is empty.
    resp->responseComplete();
}

void TelkParametersRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                                 unsigned int count) {
    // Outside a domain there are no parameters, whatever table this
    // instance still has.
    answerGet(pCurrentDomain != nullptr ? itsClassTable : nullptr, resp, ids, count);
}

// ------------------------------------------------------------------ set

bool TelkParametersRccp::checkSetValues(const rm_attribute_value_t* values, unsigned int count,
                                        TelkParamsInfo* info, cu_error_t** errors) {
    // Accepts all the values or none. On success the caller's info holds the new values; on
    // failure it is unchanged and each entry of errors is filled, good values being marked as
    // refused because of the others.
    unsigned seen = 0;
    bool failed = false;
    // Values are collected in a copy, so an error late in the list leaves the caller's info as it
    // was.
    TelkParamsInfo changed = *info;
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        cu_error_t* error = nullptr;
        // The order of the tests matters. The id is proven valid before it indexes the attribute
        // table, and the data type is proven right before the unsigned member of the value is
        // compared with kPinnedRegionsMax. The first test that fails gives the error.
        if (!validId(id))
            error = tracedCommonError(0x10006, "setClassAttributeValues", __LINE__);
        else if (seen & (1u << id))
            error = pkg_error(0x18004, 2, "setClassAttributeValues", __LINE__, __FILE__, nullptr,
                              attrName(id));
        else if (telkParamsClassAttrs[id].properties & kReadOnly)
            error = tracedCommonError(0x10005, "setClassAttributeValues", __LINE__);
        else if (v.rm_data_type != telkParamsClassAttrs[id].dataType)
            error = tracedCommonError(0x10014, "setClassAttributeValues", __LINE__);
        else if (!failed && id == kTpTSPinnedRegions && v.rm_value.val_uint32 > kPinnedRegionsMax)
            error = pkg_error(0x1000F, 30, "setClassAttributeValues", __LINE__, __FILE__, nullptr,
                              attrName(id));
        // A refused id is marked as well, so a second attempt at a read-only attribute is reported
        // as a duplicate.
        if (validId(id)) seen |= 1u << id;
        // For a good value, a read-only one and another good one, the errors become 0x18026,
        // 0x10005 and 0x18026: this branch goes back over the first, and the next branch marks the
        // third.
        if (error != nullptr && !failed) {
            // Every value before the first error is refused for its sake.
            failed = true;
            for (unsigned j = 0; j < i; ++j)
                errors[j] = tracedCommonError(0x18026, "setClassAttributeValues", __LINE__,
                                              attrName(values[j].rm_attribute_id));
        } else if (error == nullptr && failed) {
            // Later values with an error of their own keep it; only the good ones get this error.
            error = tracedCommonError(0x18026, "setClassAttributeValues", __LINE__, attrName(id));
        }
        errors[i] = error;
        // The flag is already up to date for this value, so a wrong one is not stored, and a value
        // that gets here has a valid id.
        if (!failed) storeValue(&changed, id, v.rm_value);
    }
    // The single place where the caller's info changes, after the whole list has passed.
    if (!failed) *info = changed;
    return !failed;
}

void TelkParametersRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                                 rm_attribute_value_t* values, unsigned int count) {
    static const char* const kWhere = "setClassAttributeValues";
    ReroruVORmcp* rmcp = getRmcp();
    // Taken before the current values are read and held until the method returns, so that no other
    // change made under this lock slips in between the read and the update built from it.
    rmcp->wrlock();
    Unlock unlock{rmcp};
    // Errors that concern the whole request are reported against its first id, or against 0 when
    // the request is empty.
    const int first = count > 0 ? values[0].rm_attribute_id : 0;
    ReroruVOProvider* provider = rmcp->getGroupProvider();
    if (pCurrentDomain == nullptr) {
        answer(resp, first, notInDomain(kWhere, __LINE__));
        resp->responseComplete();
        return;
    }
    // Tested before anything is read or recorded, since the change has to be made by the group.
    if (haveQuorum(provider, 0) == 0) {
        answer(resp, first, pkg_error(33, 72, kWhere, __LINE__, __FILE__, nullptr));
        resp->responseComplete();
        return;
    }
    // Turns an exception into one answer for the request. CFDMapError() gets the address of the
    // error and may put another in its place, so the answer uses the pointer only after that call.
    auto failWith = [&](std::exception& e) {
        cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
        CFDMapError(-1, &error);
        answer(resp, first, error);
    };
    // Starts from the current values because the update carries all five parameters: a request
    // with GSLogSize alone sends the other four as they stand.
    TelkParamsInfo info{};
    try {
        getTelkParamsInfo(&info, rmcp->getTree());
    } catch (std::exception& e) {
        failWith(e);
        resp->responseComplete();
        return;
    }
    // One slot for each value of the request; answer() takes over and releases what
    // checkSetValues() puts there.
    std::vector<cu_error_t*> errors(count, nullptr);
    if (!checkSetValues(values, count, &info, errors.data())) {
        for (unsigned i = 0; i < count; ++i)
            if (errors[i] != nullptr) answer(resp, values[i].rm_attribute_id, errors[i]);
        resp->responseComplete();
        return;
    }
    // An empty request still passes the domain and quorum tests, but nothing is proposed to the
    // group.
    if (count == 0) {
        resp->responseComplete();
        return;
    }
    // The journal is borrowed to record and to clear the change, not across
    // the send: every node, this one too, borrows it to apply and commit
    // the update while the send waits for the protocol.  The write lock
    // keeps other changes out meanwhile; the senders' lock keeps the
    // journal's pending updates this sender's.
    const PendingUpdatesSender sender;
    // Set as soon as the journal has been borrowed, before the first change is recorded. If the
    // second recording step throws, what the first one left is still cleared below.
    bool recorded = false;
    try {
        if (provider == nullptr)
            throw telk_rmf::RMOperError(kWhere, __LINE__, __FILE__, "getGroupProvider", EINVAL);
        // Declared outside the inner scope because the proposal is built on its data: the journal
        // is given back first, while the bytes must last until send_message() returns.
        std::vector<uint8_t> block;
        {
            BorrowedVerUpd verUpd(kWhere);
            recorded = true;
            updateTelkParamsInfo(&info, verUpd.get());
            updateTelkParamsFile(&info, verUpd.get(), pCurrentDomain->getIdText());
            block = takePendingUpdates(verUpd.get());
        }
        groupMessage_send_t segment;
        du_di_proposal_info_t proposal;
        provider->setup_send_message_proposal(&proposal, &segment, UpdateConfigRequest_WithTopology,
                                              static_cast<int32_t>(block.size()), block.data());
        // A nonzero result becomes an exception, so a failed send takes the same path as a failed
        // recording: one answer to the client, then the clearing of the journal.
        const int rc = provider->send_message(&proposal);
        if (rc != 0) {
            char what[48];
            std::snprintf(what, sizeof what, "send_message failed rc=%d", rc);
            throw telk_rmf::RMOperError(kWhere, __LINE__, __FILE__, what, rc);
        }
    } catch (std::exception& e) {
        failWith(e);
    }
    // The local registry keeps its values unless the group committed them.
    if (recorded) {
        try {
            // Both temporary objects live to the end of this statement, so the clearing is done
            // with the journal borrowed and the record lock held; the lock goes first, then the
            // journal.
            VerUpdRecordLock(BorrowedVerUpd(kWhere).get())->clearUpdates();
        } catch (std::exception& e) {
            // Failing to clear is traced and not answered, as the result of the request is already
            // settled.
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
    // After a success this is the whole reply; ids are answered one by one only for errors.
    resp->responseComplete();
}

void TelkParametersRccp::getTelkParamsInfo(TelkParamsInfo* info, telk_rmf::RMTree* tree) {
    // Leaves out "Variety", which is no tuning parameter and has no field in TelkParamsInfo.
    static const int ids[] = {kTpTSLogSize, kTpTSFixedPriority, kTpTSPinnedRegions, kTpGSLogSize,
                              kTpGSMaxDirSize};
    rm_attribute_value_t values[5];
    {
        // The inner scope closes the table and unmounts the tree as soon as the row is read, also
        // when the read throws; info is then left untouched.
        MountedTable table(tree, kTelkParamsClassTable, 0);
        readRow(table.get(), ids, 5, values);
    }
    for (const rm_attribute_value_t& v : values) storeValue(info, v.rm_attribute_id, v.rm_value);
    traceInfo(*info);
}

// Records two changes in the same journal, the class values and the topology configuration derived
// from them, so that they travel in one block. A failure in the second leaves the first recorded,
// and the caller clears it.
void TelkParametersRccp::updateTelkParamsInfo(TelkParamsInfo* info, telk_rmf::RMVerUpd* verUpd) {
    traceInfo(*info);
    rm_attribute_value_t values[5];
    for (int i = 0; i < 5; ++i) {
        // Position 0 holds id 1, since "Variety" is not changed; the assignments after the loop
        // rely on this order, so values[2] is id 3, the pinned regions.
        values[i].rm_attribute_id = i + 1;
        values[i].rm_data_type = telkParamsClassAttrs[i + 1].dataType;
        values[i].rm_value = qv_value_t{};
    }
    values[0].rm_value.val_int32 = info->tsLogSize;
    values[1].rm_value.val_int32 = info->tsFixedPriority;
    values[2].rm_value.val_uint32 = info->tsPinnedRegions;
    values[3].rm_value.val_int32 = info->gsLogSize;
    values[4].rm_value.val_int32 = info->gsMaxDirSize;
    // This records the change and does not alter the class table; the values get there when the
    // update is committed.
    VerUpdRecordLock(verUpd)->chgClass(kObjectTelkParameters, values, 5, nullptr);
    // Topology services take their priority, pinned regions and log size
    // from hats.info: rebuilt with the new values, the machine list with it.
    if (pCurrentDomain == nullptr || pRmcp == nullptr)
        throw telk_rmf::RMOperError("updateTelkParamsInfo", __LINE__, __FILE__, "pCurrentDomain",
                                    EINVAL);
    telk_rmf::RMTree* tree = verUpd->getTree();
    NodeIdMap* map = PeerNodeRccp::getNodeIdMap(tree, 8, nullptr, 0);
    // The map is owned here and freed on both ways out. The new info is handed along because the
    // table still has the old values at this point.
    try {
        PeerDomainRccp::updateTopologyConfig(
            verUpd, pCurrentDomain->getName(), pCurrentDomain->getIdText(),
            int(pRmcp->getNodeNumber()), pCurrentDomain->getTopologyPort(), map, tree, nullptr,
            nullptr, info);
    } catch (...) {
        PeerNodeRccp::freeNodeIdMap(map);
        throw;
    }
    PeerNodeRccp::freeNodeIdMap(map);
}

void TelkParametersRccp::updateTelkParamsFile(const TelkParamsInfo* info,
                                              telk_rmf::RMVerUpd* verUpd,
                                              const char* domainIdText) {
    // An id with a slash, or one of the two dot names, would make the path below point to another
    // directory, so it is refused before the path is built.
    static const char* const kWhere = "updateTelkParamsFile";
    // The id names one directory level under /var/qv.
    if (domainIdText == nullptr || *domainIdText == '\0' || std::strchr(domainIdText, '/') ||
        std::strcmp(domainIdText, ".") == 0 || std::strcmp(domainIdText, "..") == 0)
        throw telk_rmf::RMOperError(kWhere, __LINE__, __FILE__, "cu_rsrc_id_to_string", EINVAL);
    char path[4096];
    // snprintf returns the length it would have needed, so a result of 4096 or more means the path
    // was cut and must not be used.
    const int n = std::snprintf(path, sizeof path, "/var/qv/%s/cfg/telkparams.new", domainIdText);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        throw telk_rmf::RMOperError(kWhere, __LINE__, __FILE__, "snprintf", ENAMETOOLONG);
    // If the write fails the function removes its own partial file, so the call can stand outside
    // the try block.
    writeTelkParamsFile(path, *info);
    try {
        VerUpdRecordLock(verUpd)->replaceFile(kObjectTelkParamsFile, path, nullptr);
    } catch (...) {
        // The ".new" file only carries the text into the journal, so it is removed when the
        // recording fails just as after it succeeds.
        unlink(path);
        throw;
    }
    if (pTrace) pTrace->recordId(kCfdInfo, 1, kTrcText);
    unlink(path);
}

// On return the text has been handed to the disk; on a write or close error the partial file is
// removed and the system's error number is thrown.
void TelkParametersRccp::writeTelkParamsFile(const char* path, const TelkParamsInfo& info) {
    static const char* const kWhere = "updateTelkParamsFile";
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) throw telk_rmf::RMOperError(kWhere, __LINE__, __FILE__, "fopen", errno);
    if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcText, path);
    const std::string text = formatTelkParams(info);
    // The order is needed: fflush() moves the text from the stream's buffer to the kernel, and
    // fdatasync() can push only what is there to the disk.
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0 ||
        fdatasync(fileno(f)) != 0) {
        // Saved first, because fclose() and unlink() may overwrite errno and hide the reason of
        // the failure.
        const int e = errno;
        std::fclose(f);
        unlink(path);
        throw telk_rmf::RMOperError(kWhere, __LINE__, __FILE__, "fwrite", e);
    }
    // Closing can fail as well, and the stream is gone either way, so the file is removed without
    // a second close.
    if (std::fclose(f) != 0) {
        const int e = errno;
        unlink(path);
        throw telk_rmf::RMOperError(kWhere, __LINE__, __FILE__, "fclose", e);
    }
}

// ------------------------------------------------- notification, monitoring

void TelkParametersRccp::enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                          int* ids, unsigned int count) {
    // Collects the ids whose bit is newly set in this call. A repeated id finds its bit already
    // set and is not added again, so the array cannot overflow.
    int added[kTelkParamsAttrCount];
    unsigned n = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (!validId(id)) {
            answer(resp, id,
                   tracedCommonError(0x10006, "enablePersClassAttrsNotification", __LINE__));
        } else if (pCurrentDomain == nullptr) {
            answer(resp, id, notInDomain("enablePersClassAttrsNotification", __LINE__));
        } else if (!(itsNotified & (1u << id))) {
            // The bit must be set before the report below, since reportPersAttributeValues()
            // leaves out ids that are not enabled.
            itsNotified = static_cast<uint8_t>(itsNotified | (1u << id));
            added[n++] = id;
        }
    }
    // A report that fails still answers every id and completes.
    if (n > 0) {
        try {
            // Enabling also answers with the current value, so the client has a starting point for
            // later changes.
            reportPersAttributeValues(added, n, resp);
        } catch (std::exception& e) {
            cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
            // The same error object goes to each id, so it is released after the loop and not
            // through answer().
            for (unsigned i = 0; i < n; ++i) resp->attributeValueErrorResponse(added[i], err);
            if (err != nullptr) cu_rel_error_1(err);
        }
    }
    resp->responseComplete();
}

void TelkParametersRccp::disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                           int* ids, unsigned int count) {
    // Clearing a bit that is not set changes nothing, so disabling twice, or naming an id twice,
    // is answered without an error.
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* error = nullptr;
        if (!validId(id))
            error = tracedCommonError(0x10006, "disablePersClassAttrsNotification", __LINE__);
        else if (pCurrentDomain == nullptr)
            error = notInDomain("disablePersClassAttrsNotification", __LINE__);
        else
            itsNotified = static_cast<uint8_t>(itsNotified & ~(1u << id));
        answer(resp, id, error);
    }
    resp->responseComplete();
}

void TelkParametersRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                                   telk_rmf::RMAttributeValueResponse* resp) {
    int wanted[kTelkParamsAttrCount];
    unsigned n = 0;
    unsigned taken = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        // Keeps ids that are valid, enabled and not yet taken. With itsNotified at 0x06, which is
        // ids 1 and 2, the list 2, 3, 2 leaves just 2.
        if (validId(id) && (itsNotified & (1u << id)) && !(taken & (1u << id))) {
            taken |= 1u << id;
            wanted[n++] = id;
        }
    }
    // Nothing is read when no id is left or when there is no table, which is the case for an
    // object constructed outside a domain.
    if (n == 0 || itsClassTable == nullptr) return;
    rm_attribute_value_t values[kTelkParamsAttrCount];
    readRow(itsClassTable, wanted, n, values);
    // The same method serves two callers: with a response the values answer that request, without
    // one they go out as a change notification.
    if (resp != nullptr)
        resp->attributeValueResponse(values, n);
    else
        notifyPersistentClassAttrsModified(values, n);
}

void TelkParametersRccp::startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                                   rm_monitoring_data_t* data, unsigned int count) {
    // One slot is enough because the class has a single dynamic attribute; the test on n keeps a
    // repeated id from writing past it.
    int added[1];
    unsigned n = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int id = data[i].rm_attribute_id;
        if (id != kTpConfigChanged) {
            answer(resp, id, tracedCommonError(0x10006, "startMonitoringClassAttrs", __LINE__));
            continue;
        }
        // Bit 0 stands for kTpConfigChanged. A domain is not required here, unlike for the
        // notification of persistent attributes.
        itsMonitored |= 1u;
        if (n == 0) added[n++] = id;
    }
    // Made after the bit is set, as the report is silent for an attribute that is not monitored.
    if (n > 0) reportDynAttributeValues(added, n, resp);
    resp->responseComplete();
}

void TelkParametersRccp::stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                                  unsigned int count) {
    // Each id gets its own answer, with a null error for success, even if monitoring was not
    // active.
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* error = nullptr;
        if (id != kTpConfigChanged)
            error = tracedCommonError(0x10006, "stopMonitoringClassAttrs", __LINE__);
        else
            itsMonitored = static_cast<uint8_t>(itsMonitored & ~1u);
        answer(resp, id, error);
    }
    resp->responseComplete();
}

void TelkParametersRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                                  telk_rmf::RMAttributeValueResponse* resp) {
    // The attribute is reported at most once however often the list names it, and not at all
    // unless its monitoring bit is set.
    bool wanted = false;
    for (unsigned i = 0; i < count; ++i) wanted |= ids[i] == kTpConfigChanged;
    if (!wanted || !(itsMonitored & 1u)) return;
    rm_attribute_value_t value;
    value.rm_attribute_id = kTpConfigChanged;
    value.rm_data_type = QV_NONE;
    value.rm_value = qv_value_t{};
    value.rm_value.val_uint32 = 1;
    // A request that starts monitoring gets the value as its answer; without a response it is sent
    // out as an event.
    if (resp != nullptr)
        resp->attributeValueResponse(&value, 1);
    else
        notifyDynamicClassAttrsModified(&value, 1);
}

// ---------------------------------------------------------- target node

unsigned long long TelkParametersRccp::targetNodeFor(telk_rmf::RMClassOps op,
                                                     unsigned long long leaderNodeId,
                                                     unsigned long long ownNodeId) {
    // For a configuration operation with leader 5, node 3 gets 5 and node 5 itself gets 0. Any
    // other operation gives 0 on all nodes.
    return isConfigClassOp(op) && leaderNodeId != ownNodeId ? leaderNodeId : 0;
}

unsigned long long TelkParametersRccp::getTargetNodeId(telk_rmf::RMClassOps op) {
    // The leader is looked up only for operations that change the configuration; the others give 0
    // without asking.
    return isConfigClassOp(op) ? leaderNodeId() : 0;
}
