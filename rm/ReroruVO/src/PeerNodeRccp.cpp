// The class control point of "Zyb.PeerNode".
#include "PeerNodeRccp.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "ReroruVOSubscriber.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace {

using telk_rmf::RMPersAttrDefs;

constexpr uint64_t kV1 = telk_rmf::kRmDefaultVarieties;
// The attribute tables below keep the addresses of these two defaults rather than their values, so
// both need static storage and must be defined ahead of the tables.
const uint32_t kOne = 1;
const uint32_t kZero = 0;

// The position in this table is the attribute id: the code indexes it as classAttrs[id], so the
// rows must stay in the order of the kPn ids. setClassAttributeValues refuses a row whose
// properties include 0x20. That covers Variety through ActiveVersionChanging (0x20 or 0x21), while
// the three rows from OpQuorumOverride on (0x01) can be set by a request.
RMPersAttrDefs classAttrs[kPnClassAttrs] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kV1},
    {"MaxNodeNumAllocated", QV_UINT32, nullptr, nullptr, 0, 0x20, kV1},
    {"LastNodeNumAssigned", QV_UINT32, nullptr, nullptr, 0, 0x20, kV1},
    {"CommittedTelkVersion", QV_CHAR_PTR, nullptr, nullptr, 0, 0x21, kV1},
    {"ActiveVersionChanging", QV_UINT32, nullptr, &kZero, 1, 0x21, kV1},
    {"OpQuorumOverride", QV_UINT32, nullptr, &kZero, 1, 0x01, kV1},
    {"CritRsrcProtMethod", QV_UINT32, nullptr, &kOne, 1, 0x01, kV1},
    {"OpQuorumTieBreaker", QV_CHAR_PTR, nullptr, "Operator", 1, 0x01, kV1},
};

// Indexed by the kPnr ids in the same way, so a row inserted in the middle shifts the ids of those
// after it. Several readers below also name columns by literal text such as "NodeList" or
// "NodeIDs", and a renamed column has to be changed there too.
RMPersAttrDefs resourceAttrs[kPnResourceAttrs] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07, kV1},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kV1},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x32, kV1},
    {"NodeList", QV_UINT32_ARRAY, nullptr, nullptr, 0, 0x2b, kV1},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x32, kV1},
    {"TelkVersion", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kV1},
    {"ClassVersions", QV_UINT32_ARRAY, nullptr, nullptr, 0, 0x33, kV1},
    {"PublicKey", QV_BINARY_PTR, nullptr, nullptr, 0, 0x32, kV1},
    {"NodeNames", QV_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0x32, kV1},
    {"CritRsrcProtMethod", QV_UINT32, nullptr, &kZero, 1, 0x13, kV1},
};

}  // namespace

const ResourceAttrTable kPeerNodeAttrTable = {resourceAttrs, kPnResourceAttrs, -1};

namespace {

telk_rmf::RMDynAttrDefs dynClassAttrs[kPnDynClassAttrs] = {
    {"ResourceDefined", QV_NONE, nullptr, 3, 1, kV1},
    {"ResourceUndefined", QV_NONE, nullptr, 3, 1, kV1},
    {"ConfigChanged", QV_NONE, nullptr, 3, 1, kV1},
};

telk_rmf::RMDynAttrDefs dynResourceAttrs[3] = {
    {"OpState", QV_UINT32, nullptr, 2, 1, kV1},
    {"ConfigChanged", QV_UINT32, nullptr, 2, 1, kV1},
    {"CritRsrcActive", QV_UINT32, nullptr, 2, 1, kV1},
};

// The input of "UpdateTelkVersion": NodeId, Version.
struct {
    // A count followed directly by its field definitions, because classActions casts the address
    // of this object to sr_sd_def_t. The member order and the count of 2 must agree with the
    // fields listed, as the cast hides a mismatch from the compiler.
    uint32_t number_of_fields;
    sr_typed_field_t fields[2];
} updateVersionIn = {
    2, {{QV_UINT64, const_cast<char*>("NodeId")}, {QV_CHAR_PTR, const_cast<char*>("Version")}}};

telk_rmf::RMActionDefs classActions[1] = {
    {"UpdateTelkVersion", reinterpret_cast<sr_sd_def_t*>(&updateVersionIn), nullptr, 1, kV1},
};

// Bitmaps over the persistent resource attribute ids.
const unsigned char requiredAtDefine[] = {0x01, 0x00};
const unsigned char invalidAtDefine[] = {0xf6, 0x03};
const unsigned char requiredForRcp[] = {0x1f, 0x00};

constexpr const char* kClassTable = "/Zyb/PeerNode/Class";
constexpr const char* kResourceTable = "/Zyb/PeerNode/Resources";

// The caller owns the error returned and releases it with cu_rel_error_1, in most places through
// OwnedError. The insert is an optional trailing argument, so it is passed only when there is one.
cu_error_t* commonError(int code, const char* insert = nullptr) {
    cu_error_t* e = nullptr;
    if (insert != nullptr)
        telk_rmf::RMPkgCommonError(code, nullptr, &e, insert);
    else
        telk_rmf::RMPkgCommonError(code, nullptr, &e);
    return e;
}

// The line recorded in the error is the one inside this helper, the same for each caller, so the
// `where` text is what tells the callers apart.
cu_error_t* noDomainError(const char* where) {
    return pkg_error(6, 12, where, __LINE__, __FILE__, nullptr);
}

// Holds an error until the response that carries it has been sent, then releases it on each way
// out of the scope. Copying is disabled because two owners of one pointer would release it twice.
// In the loops below a null `e` is what reports success for an item.
struct OwnedError {
    cu_error_t* e = nullptr;
    OwnedError() = default;
    explicit OwnedError(cu_error_t* error) : e(error) {}
    ~OwnedError() { cu_rel_error_1(e); }
    OwnedError(const OwnedError&) = delete;
    OwnedError& operator=(const OwnedError&) = delete;
};

// Relies on the order of the enum: every type from QV_CHAR_PTR upwards counts as a pointer.
// RowValues::release frees values by this test, so a scalar type numbered above QV_CHAR_PTR would
// have its number passed to free().
bool isPointer(qv_data_type_t t) { return t >= QV_CHAR_PTR; }

char* copyText(const char* text, const char* where) {
    // Null stays null and is not an error. The copy comes from strdup, so its owner must use
    // free(), as release() does for the committed version.
    if (text == nullptr) return nullptr;
    char* c = strdup(text);
    if (c == nullptr) throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "strdup", ENOMEM);
    return c;
}

// The first element of an array value of the given type, 0 when absent.
uint64_t firstElement(const rm_attribute_value_t* values, unsigned int count, int id,
                      qv_data_type_t type) {
    // The entry must match in both id and type, because the type decides which union member may be
    // read. A null or empty array gives 0 just like a missing attribute, so callers cannot tell an
    // absent node id or number from a stored 0.
    for (unsigned i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == id && values[i].rm_data_type == type) {
            const qv_array_t* a = values[i].rm_value.ptr_array;
            if (a == nullptr || a->element_count == 0) return 0;
            return type == QV_UINT64_ARRAY ? a->elements[0].val_uint64 : a->elements[0].val_uint32;
        }
    return 0;
}

const rm_attribute_value_t* valueOf(const rm_attribute_value_t* values, unsigned int count, int id,
                                    qv_data_type_t type) {
    // A value that has the right id but another type is treated as absent. Callers can therefore
    // read the matching union member without checking the type again.
    for (unsigned i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == id && values[i].rm_data_type == type) return &values[i];
    return nullptr;
}

// A class-table row read by index; pointer values are freed with it.
struct RowValues {
    // The three vectors run in parallel: index i is the i-th add(), and readers below pick values
    // by that position. Changing the order of the add() calls means changing each values[n] that
    // follows them.
    std::vector<char*> names;
    std::vector<qv_value_t> values;
    std::vector<qv_data_type_t> types;
    RowValues() = default;
    RowValues(const RowValues&) = delete;
    RowValues& operator=(const RowValues&) = delete;
    void add(const char* name, qv_data_type_t type) {
        names.push_back(const_cast<char*>(name));
        types.push_back(type);
    }
    void read(telk_rmf::RMBaseTable* table, unsigned int row) {
        // The values start zeroed so that, if the table read throws, release() finds null pointers
        // where nothing was stored. Call read() once per object: assign() overwrites earlier
        // pointers without freeing them.
        values.assign(names.size(), qv_value_t{});
        std::vector<qv_value_t*> ptrs;
        for (auto& v : values) ptrs.push_back(&v);
        table->getFieldsByIndex(row, names.data(), ptrs.data(), unsigned(names.size()));
    }
    void release() {
        // One free() per value, whatever kind of pointer the union holds. A reader that wants to
        // keep a value sets its pointer to null first, as getNodeList does, and free(nullptr) then
        // does nothing.
        for (size_t i = 0; i < values.size(); ++i)
            if (isPointer(types[i])) std::free(values[i].ptr_char);
        values.clear();
    }
    ~RowValues() { release(); }
};

// The resource table of a registry tree opened for one read (mounted while
// open), or the class control point's own when it serves that tree.
class ResourceTable {
  public:
    explicit ResourceTable(telk_rmf::RMTree* tree) {
        PeerNodeRccp* own = PeerNodeRccp::current();
        // When the tree asked for is the daemon's own, the table already open in the control point
        // is reused and itsTree stays null, which tells the destructor to close and unmount
        // nothing. While the control point is still being constructed with a domain it is not yet
        // published, so current() does not yield it here.
        if (own != nullptr && own->getTable() != nullptr && pRmcp != nullptr &&
            tree == pRmcp->getTree()) {
            itsTable = own->getTable();
            return;
        }
        if (tree == nullptr)
            throw telk_rmf::RMOperError("PeerNodeRccp::getNodeList", __LINE__, __FILE__,
                                        "openServerTable", EINVAL);
        tree->mountTree();
        try {
            itsTable = tree->openServerTable(kResourceTable, 1);
        } catch (...) {
            // A constructor that throws gets no destructor call, so the mount has to be undone
            // here. For the same reason itsTree is set only after both steps have worked: it marks
            // that there is something to close and unmount.
            tree->unmountTree();
            throw;
        }
        itsTree = tree;
    }
    ~ResourceTable() {
        if (itsTree == nullptr) return;
        // Closing and unmounting are guarded separately, so a failed close is traced and the tree
        // is still unmounted.
        try {
            itsTree->closeTable(itsTable);
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
        // A destructor that threw would end the daemon.
        try {
            itsTree->unmountTree();
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
    ResourceTable(const ResourceTable&) = delete;
    ResourceTable& operator=(const ResourceTable&) = delete;
    telk_rmf::RMBaseTable* get() const { return itsTable; }

  private:
    telk_rmf::RMBaseTable* itsTable = nullptr;
    telk_rmf::RMTree* itsTree = nullptr;
};

// A selection's table, closed at the end.
struct Selection {
    // Holds a table made by selectText and closes it through the tree that it belongs to. Declare
    // it after the ResourceTable it selects from: locals are destroyed in reverse order, so the
    // selection closes before that table is closed and its tree unmounted.
    telk_rmf::RMBaseTable* table = nullptr;
    ~Selection() {
        if (table == nullptr) return;
        try {
            table->getTree()->closeTable(table);
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
};

uint32_t rowCount(telk_rmf::RMBaseTable* table) {
    telk_rmf::RMTableMetadata* m = table->getMetadata(0);
    // Missing metadata and a zero or negative row count all become 0, so the row loops built on
    // this simply do not run. The metadata is freed once the number has been copied out.
    const uint32_t n = m != nullptr && m->number_of_rows > 0 ? uint32_t(m->number_of_rows) : 0;
    table->freeMetadata(m);
    return n;
}

NodeList* readNodeListHook(unsigned int flags, telk_rmf::RMTree* tree, const char* selection) {
    return PeerNodeRccp::getNodeList(flags, tree, selection);
}

// Binary search: the index of the first entry whose id is not below `id`.
uint32_t lowerBound(const NodeIdMap* map, uint64_t id) {
    // Entries before `low` are below the id and entries from `high` on are not. With ids 3, 5, 5,
    // 9 and a search for 5, high goes 4, 2, 1, then low becomes 1 and the first of the equal ids
    // is returned. A search for 10 returns 4, the count, which is a valid place to insert but not
    // an entry to read.
    uint32_t low = 0, high = map->count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (map->entries[mid].nodeId < id)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

int findEntry(const NodeIdMap* map, uint64_t id) {
    if (map == nullptr || map->count == 0) return -1;
    // The bounds are signed 64-bit because `high` drops to -1 when the id is below the first
    // entry. With one entry of id 7 and a search for 3, mid is 0 and high becomes -1, which ends
    // the loop; an unsigned bound would wrap. Among equal ids it returns whichever one the halving
    // meets first.
    int64_t low = 0, high = int64_t(map->count) - 1;
    while (low <= high) {
        const int64_t mid = (low + high) / 2;
        const uint64_t v = map->entries[mid].nodeId;
        if (v < id)
            low = mid + 1;
        else if (v > id)
            high = mid - 1;
        else
            return int(mid);
    }
    return -1;
}

// A tie-breaker's activation or deactivation from a hook of the journal's
// apply, commit or abort: it waits for the device (a command to it, a
// reservation running), so not under the journal's locks.  Looked up by
// name then.
void callTieBreaker(std::string name, void (TieBreakerResource::*call)()) {
    // The closure holds its own copy of the name, so it does not depend on the journal's value or
    // on the caller's string staying alive. A class or tie-breaker that is gone by the time the
    // closure runs is skipped silently.
    outsideJournalLocks([name = std::move(name), call] {
        TieBreakerClass* tb = pTieBreakerRccp.load();
        if (tb == nullptr) return;
        if (TieBreakerResource* r = tb->findRcpByName(name.c_str())) (r->*call)();
    });
}

}  // namespace

// Holds pointers to the static tables above, each paired with its length, so a table and its count
// must change together. The fields are positional: two bitmaps swapped here would still compile.
telk_rmf::RMClassDef peerNodeClassDef = {"Zyb.PeerNode",
                                         0x3d,
                                         invalidAtDefine,
                                         requiredAtDefine,
                                         requiredForRcp,
                                         classAttrs,
                                         kPnClassAttrs,
                                         resourceAttrs,
                                         kPnResourceAttrs,
                                         dynClassAttrs,
                                         kPnDynClassAttrs,
                                         dynResourceAttrs,
                                         3,
                                         classActions,
                                         1,
                                         nullptr,
                                         0};

// ---------------------------------------------------------------- resource

PeerNodeRcp::PeerNodeRcp(const qv_resource_handle_t* handle, PeerNodeRccp* rccp,
                         uint32_t nodeNumber, uint64_t nodeId, const char* name,
                         uint32_t critRsrcProtMethod, uint32_t variety)
    : telk_rmf::RMRcp(handle, rccp, variety),
      itsNodeNumber(nodeNumber),
      itsNodeId(nodeId),
      itsCritRsrcProtMethod(critRsrcProtMethod) {
    // The text is a heap string behind a unique_ptr, and itsName points into it. Adding further
    // names may move the vector's elements but not the strings, so a pointer taken from getName()
    // is not invalidated by such growth. A null name becomes an empty string.
    itsNames.push_back(std::make_unique<std::string>(name != nullptr ? name : ""));
    itsName = itsNames.back()->c_str();
}

PeerNodeRcp::~PeerNodeRcp() = default;

NodeList* PeerNodeRcp::getNodeList(unsigned int flags) {
    // Without pRmcp the tree is null, and ResourceTable then throws EINVAL instead of giving back
    // an empty list.
    return PeerNodeRccp::getNodeList(flags, pRmcp != nullptr ? pRmcp->getTree() : nullptr,
                                     itsNodeId);
}

// ------------------------------------------------------------ construction

void deletePeerNodeClass() {
    // The published pointer is withdrawn before the object is destroyed. If what comes back is
    // null or of another type, the cast gives null and the delete does nothing.
    delete dynamic_cast<PeerNodeRccp*>(withdrawDomainClass(pPeerNodeRccp));
}

// Null until the constructor has published the object, and again once it is withdrawn, so callers
// must test the result.
PeerNodeRccp* PeerNodeRccp::current() { return dynamic_cast<PeerNodeRccp*>(pPeerNodeRccp.load()); }

PeerNodeRccp::PeerNodeRccp(const char* className, rm_object_type_t, ReroruVORmcp* rmcp)
    // The framework's hooks name the journal's values by this definition;
    // the tables are the class's own (made below, in the daemon's tree).
    : telk_rmf::RMRccp(&peerNodeClassDef, rmcp, 2 | 4), itsRmcp(rmcp) {
    (void)className;
    readNodeList = readNodeListHook;
    // With no domain there is nothing to load, so the object is published at once with null
    // tables. The class operations below test for that state and answer with an empty result or
    // the no-domain error.
    if (pCurrentDomain == nullptr) {
        pPeerNodeRccp = this;
        return;
    }
    try {
        itsTree = rmcp->getTree();
        // The mount covers just the creation of the two tables. If either one fails, the inner
        // handler undoes the mount and the outer one closes whatever had already been created.
        itsTree->mountTree();
        try {
            itsClassTable = telk_rmf::RMCreateClassTable(itsTree, kClassTable, classAttrs,
                                                         kPnClassAttrs, "Variety");
            itsResourceTable =
                telk_rmf::RMCreateResourceTable(itsTree, kResourceTable, resourceAttrs,
                                                kPnResourceAttrs, "ResourceHandle", nullptr, 0);
        } catch (...) {
            itsTree->unmountTree();
            throw;
        }
        itsTree->unmountTree();
        setResourceTable(itsResourceTable);
        readClassRow();
        loadResources();
        // Found by the group threads (membership, node states) only once its
        // resources are whole: they read them as soon as it is there.
        pPeerNodeRccp = this;
        if (ReroruVOSubscriber* s = rmcp->getHostMembershipSubscriber()) s->enableSubscribe();
        // loadResources sets this flag when the local node's row names a version other than the
        // installed one. It has to be tested after the rows are loaded.
        if (itsLocalBehind) schedVersionUpd(5, 0);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the cleanup it
        // shares with this path is called here by hand.
        release();
        throw;
    }
}

void PeerNodeRccp::stopOwnThreads() { stopVersionUpd(); }

void PeerNodeRccp::release() {
    // Runs both for a complete object and for one whose constructor failed midway, so each member
    // may still be null. The order matters: first the object is withdrawn so that no new user
    // finds it, then the version update is stopped, and only then are the tables closed that such
    // work could be reading.
    unpublishDomainClass(pPeerNodeRccp, this);
    stopVersionUpd();
    if (itsTree != nullptr) {
        for (telk_rmf::RMBaseTable** t : {&itsClassTable, &itsResourceTable})
            if (*t != nullptr) {
                // A table that fails to close is traced, and its pointer is cleared all the same,
                // so the other table still gets its turn and neither is closed twice.
                try {
                    itsTree->closeTable(*t);
                } catch (std::exception& e) {
                    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
                }
                *t = nullptr;
            }
    }
    std::free(itsCommittedVersion);
    itsCommittedVersion = nullptr;
    std::lock_guard<std::mutex> hold(itsTieBreakerLock);
    itsTieBreaker.clear();
}

PeerNodeRccp::~PeerNodeRccp() {
    try {
        setResourceTable(nullptr);
        // A class table exists only if the constructor found a domain, and that is also the only
        // path that enables the subscription. Exceptions are traced here because they must not
        // leave a destructor, and release() stands after the block so that it runs either way.
        if (itsClassTable != nullptr && itsRmcp != nullptr)
            if (ReroruVOSubscriber* s = itsRmcp->getHostMembershipSubscriber())
                s->disableSubscribe();
    } catch (std::exception& e) {
        if (pTrace)
            pTrace->recordString(kCfdErrors, 1, kTrcError, "catch in PeerNodeRccp Desctructor");
    }
    release();
}

void PeerNodeRccp::readClassRow() {
    RowValues row;
    // The values below are picked by their place in this list, which is not the order of the
    // attribute table: CritRsrcProtMethod comes before OpQuorumOverride, so values[4] is the
    // protection method and values[5] the override.
    for (int id : {kPnMaxNodeNumAllocated, kPnLastNodeNumAssigned, kPnCommittedTelkVersion,
                   kPnActiveVersionChanging, kPnCritRsrcProtMethod, kPnOpQuorumOverride,
                   kPnOpQuorumTieBreaker})
        row.add(classAttrs[id].pName, classAttrs[id].dataType);
    row.read(itsClassTable, 0);
    itsMaxNodeNumAllocated = row.values[0].val_uint32;
    itsLastNodeNumAssigned = row.values[1].val_uint32;
    const char* committed = row.values[2].ptr_char;
    // A class row without a committed version takes the domain's active version, and if that is
    // missing too, an empty string. itsCommittedVersion is therefore not null once this has
    // returned, and the numeric form is derived from the same text.
    if (committed == nullptr || *committed == '\0')
        committed = pCurrentDomain != nullptr ? pCurrentDomain->getTelkActiveVersion() : nullptr;
    itsCommittedVersion = copyText(committed != nullptr ? committed : "", "PeerNodeRccp");
    itsCommittedVersionNum = cvtVersionToNumeric(itsCommittedVersion);
    itsActiveVersionChanging = row.values[3].val_uint32 != 0;
    itsCritRsrcProtMethod = uint8_t(row.values[4].val_uint32);
    itsOpQuorumOverride = uint8_t(row.values[5].val_uint32);
    const char* tb = row.values[6].ptr_char;
    std::lock_guard<std::mutex> hold(itsTieBreakerLock);
    itsTieBreaker = tb != nullptr ? tb : "";
}

std::string PeerNodeRccp::getOpQuorumTieBreaker() const {
    // Returns a copy made under the lock, because chgClassCommitted can replace the string while
    // another thread asks for it. A reference would outlive the lock.
    std::lock_guard<std::mutex> hold(itsTieBreakerLock);
    return itsTieBreaker;
}

void PeerNodeRccp::loadResources() {
    const uint32_t rows = rowCount(itsResourceTable);
    for (uint32_t r = 0; r < rows; ++r) {
        // Declared inside the loop so that each row's strings, arrays and handle are freed before
        // the next row is read.
        RowValues row;
        for (int id : {kPnrResourceHandle, kPnrNodeList, kPnrNodeIDs, kPnrName, kPnrVariety,
                       kPnrCritRsrcProtMethod, kPnrTelkVersion})
            row.add(resourceAttrs[id].pName, resourceAttrs[id].dataType);
        row.read(itsResourceTable, r);
        const qv_array_t* numbers = row.values[1].ptr_array;
        const qv_array_t* ids = row.values[2].ptr_array;
        const uint64_t nodeId =
            ids != nullptr && ids->element_count > 0 ? ids->elements[0].val_uint64 : 0;
        // The local node's row still names an older product version: a
        // node that moved past 2.3.0.255 writes the security node file in
        // the newer form.
        if (itsRmcp != nullptr && nodeId == itsRmcp->getNodeId() && pCurrentDomain != nullptr) {
            char installed[64] = "";
            const char* stored = row.values[6].ptr_char != nullptr ? row.values[6].ptr_char : "";
            itsLocalBehind = cu_get_version_1(installed, sizeof installed) == 0 &&
                             std::strcmp(stored, installed) != 0;
            if (itsLocalBehind && cvtVersionToNumeric(stored) <= 0x020300FF &&
                cvtVersionToNumeric(installed) > 0x020300FF)
                pCurrentDomain->genSecNodeFile();
        }
        // The result is not kept here: the object is reached later through the base class, by
        // handle or by enumeration. Note the argument order, with the protection method
        // (values[5]) ahead of the variety (values[4]).
        telk_rmf::RMNewRcp<PeerNodeRcp>(
            row.values[0].ptr_rsrc_handle, this,
            numbers != nullptr && numbers->element_count > 0 ? numbers->elements[0].val_uint32 : 0,
            nodeId, row.values[3].ptr_char, row.values[5].val_uint32, row.values[4].val_uint32);
        ++itsNumNodes;
    }
}

telk_rmf::RMRcp* PeerNodeRccp::createRCP(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                                         unsigned int count) {
    // Values missing from the request fall back to number 0, id 0, an empty name, protection
    // method 0 and variety 1. The last two equal the defaults in resourceAttrs, so an object made
    // here agrees with one loaded from a row that holds those defaults.
    const rm_attribute_value_t* name = valueOf(values, count, kPnrName, QV_CHAR_PTR);
    const rm_attribute_value_t* variety = valueOf(values, count, kPnrVariety, QV_UINT32);
    const rm_attribute_value_t* crit = valueOf(values, count, kPnrCritRsrcProtMethod, QV_UINT32);
    return telk_rmf::RMNewRcp<PeerNodeRcp>(
        handle, this, uint32_t(firstElement(values, count, kPnrNodeList, QV_UINT32_ARRAY)),
        firstElement(values, count, kPnrNodeIDs, QV_UINT64_ARRAY),
        name != nullptr && name->rm_value.ptr_char != nullptr ? name->rm_value.ptr_char : "",
        crit != nullptr ? crit->rm_value.val_uint32 : 0,
        variety != nullptr ? variety->rm_value.val_uint32 : 1);
}

// ------------------------------------------------------- class operations

namespace {
// The handles of a table's rows, answered one by one.
void answerHandles(telk_rmf::RMBaseTable* table, telk_rmf::RMEnumResourcesResponse* resp) {
    const uint32_t rows = rowCount(table);
    for (uint32_t r = 0; r < rows; ++r) {
        // The handle belongs to this row and is freed at the end of the pass, so the pointer given
        // to the response is valid only during that call.
        RowValues row;
        row.add("ResourceHandle", QV_RSRC_HANDLE_PTR);
        row.read(table, r);
        resp->enumResourcesResponse(row.values[0].ptr_rsrc_handle);
    }
}
}  // namespace

void PeerNodeRccp::enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) {
    // Having no domain is not an error for an enumeration: the answer is complete and empty. Each
    // path completes the response exactly once, which is why the error path returns before the
    // final responseComplete().
    if (pCurrentDomain == nullptr || itsResourceTable == nullptr) {
        resp->responseComplete();
        return;
    }
    try {
        answerHandles(itsResourceTable, resp);
    } catch (std::exception& e) {
        OwnedError err(telk_rmf::RMMapExceptionToError(e));
        resp->responseCompleteError(err.e);
        return;
    }
    resp->responseComplete();
}

void PeerNodeRccp::enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                            char* selectString) {
    if (pCurrentDomain == nullptr || itsResourceTable == nullptr) {
        resp->responseComplete();
        return;
    }
    try {
        // One column is enough, as answerHandles reads nothing else from the selected table. A
        // null selection string is passed on as an empty one. The Selection closes its table on
        // leaving the block, also when answering the handles throws.
        char* column[] = {const_cast<char*>("ResourceHandle")};
        Selection sel;
        sel.table = itsResourceTable->selectText(column, 1, selectString ? selectString : "");
        answerHandles(sel.table, resp);
    } catch (std::exception& e) {
        OwnedError err(telk_rmf::RMMapExceptionToError(e));
        resp->responseCompleteError(err.e);
        return;
    }
    resp->responseComplete();
}

void PeerNodeRccp::validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                           qv_resource_handle_t* handles, unsigned int count) {
    // Each handle gets its own answer, in the order given, and a null error means that a resource
    // with that handle was found. A handle listed twice is answered twice.
    for (unsigned i = 0; i < count; ++i) {
        OwnedError err;
        if (pCurrentDomain == nullptr)
            err.e = noDomainError("PeerNodeRccp::validateResourceHandles");
        else if (findRcpByHandle(&handles[i]) == nullptr)
            err.e = commonError(0x10008);
        resp->validateResourceHandlesResponse(&handles[i], err.e);
    }
    resp->responseComplete();
}

void PeerNodeRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    resp->simpleResponse(nullptr);
}

void PeerNodeRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                           unsigned int count) {
    std::vector<int> valid;
    for (unsigned i = 0; i < count; ++i) {
        OwnedError err;
        // The range test comes first because the duplicate test uses the id as an index to name
        // the attribute. Only repeats are refused: for ids 1, 2, 1 the first two are answered with
        // values and the third with an error.
        if (ids[i] < 0 || ids[i] >= kPnClassAttrs)
            err.e = commonError(0x10006);
        else
            for (unsigned k = 0; k < i && err.e == nullptr; ++k)
                if (ids[k] == ids[i])
                    err.e = pkg_error(0x18004, 2, "PeerNodeRccp::getClassAttributeValues", __LINE__,
                                      __FILE__, nullptr, classAttrs[ids[i]].pName);
        if (err.e == nullptr && (pCurrentDomain == nullptr || itsClassTable == nullptr))
            err.e = noDomainError("PeerNodeRccp::getClassAttributeValues");
        if (err.e != nullptr)
            resp->attributeValueErrorResponse(ids[i], err.e);
        else
            valid.push_back(ids[i]);
    }
    // The accepted ids are fetched in a single read of row 0, so their values come from the same
    // call. If that read fails, each of them is answered with the same mapped error.
    if (!valid.empty()) {
        RowValues row;
        for (int id : valid) row.add(classAttrs[id].pName, classAttrs[id].dataType);
        try {
            row.read(itsClassTable, 0);
            for (size_t i = 0; i < valid.size(); ++i) {
                rm_attribute_value_t v{};
                v.rm_attribute_id = valid[i];
                v.rm_data_type = row.types[i];
                // Copies the union and not what it points to. The memory stays with `row`, which
                // outlives the loop, so nothing is freed here.
                v.rm_value = row.values[i];
                resp->attributeValueResponse(&v, 1);
            }
        } catch (std::exception& e) {
            OwnedError err(telk_rmf::RMMapExceptionToError(e));
            for (int id : valid) resp->attributeValueErrorResponse(id, err.e);
        }
    }
    resp->responseComplete();
}

void PeerNodeRccp::answerOnce(telk_rmf::RMAttributeIdResponse* resp, int id, cu_error_t* err) {
    resp->attributeIdResponse(id, err);
}

void PeerNodeRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                           rm_attribute_value_t* values, unsigned int count) {
    // Declared before everything else in the method, so it is released last, after the response
    // has been completed and the recorded change cleared. No early return can leave the daemon's
    // lock held.
    struct WriteLock {
        ReroruVORmcp* r;
        explicit WriteLock(ReroruVORmcp* rmcp) : r(rmcp) {
            if (r) r->wrlock();
        }
        ~WriteLock() {
            if (r) r->rwunlock();
        }
    } lock(itsRmcp);
    if (count == 0) {
        resp->responseComplete();
        return;
    }
    // Safe to read only after the test for an empty request above. A failure that concerns the
    // request as a whole is answered once, under this first id.
    const int firstId = values[0].rm_attribute_id;
    ReroruVOProvider* provider = itsRmcp != nullptr ? itsRmcp->getGroupProvider() : nullptr;
    if (pCurrentDomain == nullptr || itsClassTable == nullptr) {
        OwnedError err(noDomainError("PeerNodeRccp::setClassAttributeValues"));
        answerOnce(resp, firstId, err.e);
        resp->responseComplete();
        return;
    }
    if (!haveQuorum(provider, 0)) {
        OwnedError err(pkg_error(33, 72, "PeerNodeRccp::setClassAttributeValues", __LINE__,
                                 __FILE__, nullptr));
        answerOnce(resp, firstId, err.e);
        resp->responseComplete();
        return;
    }
    // Each value's own first error.
    std::vector<cu_error_t*> errors(count, nullptr);
    struct Release {
        std::vector<cu_error_t*>& v;
        ~Release() {
            for (cu_error_t* e : v) cu_rel_error_1(e);
        }
    } release{errors};
    const uint32_t active = pCurrentDomain->getTelkActiveVersionNum();
    int firstFailed = -1;
    // Each test runs only while `e` is still null, so an attribute keeps the first error found for
    // it. The order is needed: the range check guards the table lookups, and the type check guards
    // the union reads in the value checks further down.
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        cu_error_t*& e = errors[i];
        if (id < 0 || id >= kPnClassAttrs) {
            e = commonError(0x10006);
        } else {
            for (unsigned k = 0; k < i && e == nullptr; ++k)
                if (values[k].rm_attribute_id == id)
                    e = pkg_error(0x18004, 2, "PeerNodeRccp::setClassAttributeValues", __LINE__,
                                  __FILE__, nullptr, classAttrs[id].pName);
            // 0x20 in the properties marks an attribute that a request may not set.
            // LastNodeNumAssigned (0x20) is refused here, while OpQuorumOverride (0x01) goes on to
            // the next test.
            if (e == nullptr && (classAttrs[id].properties & 0x20) != 0) e = commonError(0x10005);
            if (e == nullptr && v.rm_data_type != classAttrs[id].dataType) e = commonError(0x10014);
            if (e == nullptr &&
                (id == kPnOpQuorumOverride || id == kPnCritRsrcProtMethod ||
                 id == kPnOpQuorumTieBreaker) &&
                active < kOpQuorumVersion) {
                const char* text = pCurrentDomain->getTelkActiveVersion();
                e = pkg_error(32, 103, "PeerNodeRccp::setClassAttributeValues", __LINE__, __FILE__,
                              nullptr, kOpQuorumVersionText, text != nullptr ? text : "");
            }
            if (e == nullptr && id == kPnOpQuorumTieBreaker) {
                const char* name = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
                // The tie-breaker must exist now, because its name is all that gets recorded. An
                // empty name is refused like an unknown one, so a request cannot clear the
                // attribute.
                TieBreakerClass* tb = pTieBreakerRccp.load();
                if (tb == nullptr || *name == '\0' || tb->findRcpByName(name) == nullptr)
                    e = pkg_error(39, 88, "PeerNodeRccp::setClassAttributeValues", __LINE__,
                                  __FILE__, nullptr, name);
            }
            // The override accepts 0 or 1, and the protection method below 1 to 6. Both fit the
            // uint8_t members in which chgClassCommitted stores them.
            if (e == nullptr && id == kPnOpQuorumOverride && v.rm_value.val_uint32 > 1)
                e = pkg_error(39, 89, "PeerNodeRccp::setClassAttributeValues", __LINE__, __FILE__,
                              nullptr);
            if (e == nullptr && id == kPnCritRsrcProtMethod &&
                (v.rm_value.val_uint32 < 1 || v.rm_value.val_uint32 > 6))
                e = pkg_error(39, 90, "PeerNodeRccp::setClassAttributeValues", __LINE__, __FILE__,
                              nullptr);
        }
        if (e != nullptr && firstFailed < 0) firstFailed = int(i);
    }
    // The request is applied as a whole or not at all. If OpQuorumOverride is 2 and
    // CritRsrcProtMethod is 3, the first is answered with its range error, the second with 0x18026
    // naming that attribute, and nothing is recorded or sent.
    if (firstFailed >= 0) {
        const auto nameOf = [&](int id) {
            return id >= 0 && id < kPnClassAttrs ? classAttrs[id].pName : "";
        };
        for (unsigned i = 0; i < count; ++i) {
            const int id = values[i].rm_attribute_id;
            if (errors[i] != nullptr) {
                resp->attributeIdResponse(id, errors[i]);
            } else {
                OwnedError other(commonError(0x18026, nameOf(id)));
                resp->attributeIdResponse(id, other.e);
            }
        }
        resp->responseComplete();
        return;
    }
    // The journal is borrowed to record and to clear the change, not
    // across the send: every node, this one included, borrows it to apply
    // and commit the update while the send waits for the protocol.  The
    // daemon's write lock keeps other changes out meanwhile; the senders'
    // lock keeps the journal's pending updates this sender's.
    const PendingUpdatesSender sender;
    bool recorded = false;
    const auto borrow = [&]() {
        // A successful borrow leaves the journal held, and the caller must give it back with
        // relJournal() on each path. When the cast fails there is nobody to do so, hence the
        // release before the throw.
        auto* vu = dynamic_cast<VerUpdJournal*>(pCurrentDomain->getJournal());
        if (vu == nullptr) {
            pCurrentDomain->relJournal();
            throw telk_rmf::RMOperError("PeerNodeRccp::setClassAttributeValues", __LINE__, __FILE__,
                                        "PeerDomainRcp::getVerUpd", EINVAL);
        }
        return vu->getVerUpd();
    };
    try {
        std::vector<uint8_t> block;
        telk_rmf::RMVerUpd* verUpd = borrow();
        try {
            // The record lock is a temporary and ends with this statement, so takePendingUpdates
            // runs without it but still inside the borrow. `recorded` is set straight after, so
            // that a failure in taking the block still leads to the change being cleared below.
            VerUpdRecordLock(verUpd)->chgClass(kObjectPeerNode, values, count, nullptr);
            recorded = true;
            block = takePendingUpdates(verUpd);
        } catch (...) {
            pCurrentDomain->relJournal();
            throw;
        }
        pCurrentDomain->relJournal();
        groupMessage_send_t segment;
        du_di_proposal_info_t proposal;
        // The proposal is set up with the address and size of the block, so `block`, `segment` and
        // `proposal` all have to stay alive until send_message has returned.
        provider->setup_send_message_proposal(&proposal, &segment, UpdateConfigRequest_NoTopology,
                                              int32_t(block.size()), block.data());
        const int rc = provider->send_message(&proposal);
        if (rc != 0)
            throw telk_rmf::RMOperError("PeerNodeRccp::setClassAttributeValues", __LINE__, __FILE__,
                                        "ReroruVOProvider::send_message", rc);
    } catch (std::exception& ex) {
        OwnedError err(telk_rmf::RMMapExceptionToError(ex));
        if (err.e == nullptr) CFDMapError(-1, &err.e);
        answerOnce(resp, firstId, err.e);
    }
    // Cleared whether the send worked or failed; otherwise the change would still be pending when
    // the next sender takes the journal's updates. By now the request's outcome is settled, so a
    // failure here is only traced.
    if (recorded) {
        try {
            telk_rmf::RMVerUpd* vu = borrow();
            try {
                VerUpdRecordLock(vu)->clearUpdates();
            } catch (...) {
                pCurrentDomain->relJournal();
                throw;
            }
            pCurrentDomain->relJournal();
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
    resp->responseComplete();
}

void PeerNodeRccp::enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                    int* ids, unsigned int count) {
    // The notified and monitored sets change on the dispatch threads.
    telk_rmf::lockRccp guard(this);
    std::vector<int> added;
    for (unsigned i = 0; i < count; ++i) {
        OwnedError err;
        if (ids[i] < 0 || ids[i] >= kPnClassAttrs)
            err.e = commonError(0x10006);
        else if (pCurrentDomain == nullptr)
            err.e = noDomainError("PeerNodeRccp::enablePersClassAttrsNotification");
        if (err.e != nullptr) {
            resp->attributeValueErrorResponse(ids[i], err.e);
            continue;
        }
        // One bit for each attribute id. The mask is handled as uint8_t, so ids 0 to 7 fit and a
        // ninth class attribute would need a wider type. An id whose bit is already set, including
        // a repeat within this request, is accepted without being reported again.
        if ((itsNotified & (1u << ids[i])) == 0) {
            itsNotified |= uint8_t(1u << ids[i]);
            added.push_back(ids[i]);
        }
    }
    if (!added.empty()) {
        try {
            // The bits are set before this call because reportPersAttributeValues leaves out ids
            // that are not enabled. On an error they stay set and each newly added id is answered
            // with that error.
            reportPersAttributeValues(added.data(), unsigned(added.size()), resp);
        } catch (std::exception& e) {
            OwnedError err(telk_rmf::RMMapExceptionToError(e));
            for (int id : added) resp->attributeValueErrorResponse(id, err.e);
        }
    }
    resp->responseComplete();
}

void PeerNodeRccp::disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                     int* ids, unsigned int count) {
    // The notified and monitored sets change on the dispatch threads.
    telk_rmf::lockRccp guard(this);
    // Turning off a notification that was not on is not an error: clearing a clear bit changes
    // nothing and the id is answered with a null error.
    for (unsigned i = 0; i < count; ++i) {
        OwnedError err;
        if (ids[i] < 0 || ids[i] >= kPnClassAttrs)
            err.e = commonError(0x10006);
        else if (pCurrentDomain == nullptr)
            err.e = noDomainError("PeerNodeRccp::disablePersClassAttrsNotification");
        else
            itsNotified &= uint8_t(~(1u << ids[i]));
        resp->attributeIdResponse(ids[i], err.e);
    }
    resp->responseComplete();
}

void PeerNodeRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                             telk_rmf::RMAttributeValueResponse* resp) {
    if (itsClassTable == nullptr) return;
    std::vector<int> report;
    // Ids that are out of range, not enabled or repeated are dropped quietly, so callers can pass
    // the list of what changed without filtering it. If nothing is left, the table is not read.
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kPnClassAttrs || (itsNotified & (1u << id)) == 0) continue;
        bool seen = false;
        for (int r : report) seen = seen || r == id;
        if (!seen) report.push_back(id);
    }
    if (report.empty()) return;
    RowValues row;
    for (int id : report) row.add(classAttrs[id].pName, classAttrs[id].dataType);
    row.read(itsClassTable, 0);
    // These entries share their pointers with `row`, so they must be used before the method
    // returns. With a response the values are answered one at a time; without one they go out
    // together as a notification.
    std::vector<rm_attribute_value_t> values;
    for (size_t i = 0; i < report.size(); ++i) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = report[i];
        v.rm_data_type = row.types[i];
        v.rm_value = row.values[i];
        values.push_back(v);
    }
    if (resp != nullptr)
        for (auto& v : values) resp->attributeValueResponse(&v, 1);
    else
        notifyPersistentClassAttrsModified(values.data(), unsigned(values.size()));
}

void PeerNodeRccp::startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                             rm_monitoring_data_t* data, unsigned int count) {
    // The notified and monitored sets change on the dispatch threads.
    telk_rmf::lockRccp guard(this);
    std::vector<int> ids;
    for (unsigned i = 0; i < count; ++i) {
        const int id = data[i].rm_attribute_id;
        if (id < 0 || id >= kPnDynClassAttrs) {
            OwnedError err(commonError(0x10006));
            resp->attributeValueErrorResponse(id, err.e);
            continue;
        }
        // The bit is set first because reportDynAttributeValues skips ids that are not monitored.
        // Unlike the persistent attributes, an id that was already monitored is reported again on
        // each start.
        itsMonitored |= uint8_t(1u << id);
        ids.push_back(id);
    }
    if (!ids.empty()) reportDynAttributeValues(ids.data(), unsigned(ids.size()), resp);
    resp->responseComplete();
}

void PeerNodeRccp::stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                            unsigned int count) {
    // The notified and monitored sets change on the dispatch threads.
    telk_rmf::lockRccp guard(this);
    for (unsigned i = 0; i < count; ++i) {
        OwnedError err;
        if (ids[i] < 0 || ids[i] >= kPnDynClassAttrs)
            err.e = commonError(0x10006);
        else
            itsMonitored &= uint8_t(~(1u << ids[i]));
        resp->attributeIdResponse(ids[i], err.e);
    }
    resp->responseComplete();
}

void PeerNodeRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                            telk_rmf::RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        // The value reported is the constant 1, so no table is read. With itsMonitored at 0x05 and
        // ids 0, 1, 2, 2 the report holds 0 and 2 once each, since bit 1 is clear and the repeat
        // is dropped.
        if (id < 0 || id >= kPnDynClassAttrs || (itsMonitored & (1u << id)) == 0) continue;
        bool seen = false;
        for (auto& v : values) seen = seen || v.rm_attribute_id == id;
        if (seen) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = QV_UINT32;
        v.rm_value.val_uint32 = 1;
        values.push_back(v);
    }
    if (values.empty()) return;
    if (resp != nullptr)
        for (auto& v : values) resp->attributeValueResponse(&v, 1);
    else
        notifyDynamicClassAttrsModified(values.data(), unsigned(values.size()));
}

unsigned long long PeerNodeRccp::getTargetNodeId(telk_rmf::RMClassOps op) {
    return isConfigClassOp(op) ? leaderNodeId() : 0;
}

// ------------------------------------------------ versioned-update callbacks

void PeerNodeRccp::newResourceApplied(qv_resource_handle_t*, rm_attribute_value_t* values,
                                      unsigned int count, qv_structured_data_t*) {
    NodeChange c;
    c.operation = kNodeTableAdd;
    c.nodeId = firstElement(values, count, kPnrNodeIDs, QV_UINT64_ARRAY);
    c.nodeNumber = uint32_t(firstElement(values, count, kPnrNodeList, QV_UINT32_ARRAY));
    // A null host name is kept as an empty string, so the remaining names hold their positions.
    // The resource object itself is not made at this stage but in newResourceCommitted.
    if (const rm_attribute_value_t* names =
            valueOf(values, count, kPnrNodeNames, QV_CHAR_PTR_ARRAY))
        if (const qv_array_t* a = names->rm_value.ptr_array)
            for (uint32_t i = 0; i < a->element_count; ++i)
                c.hostNames.push_back(a->elements[i].ptr_char != nullptr ? a->elements[i].ptr_char
                                                                         : "");
    addNodeChange(std::move(c));
}

void PeerNodeRccp::newResourceCommitted(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                                        unsigned int count, qv_structured_data_t*) {
    telk_rmf::RMRcp* rcp = findRcpByHandle(handle);
    // An object that already exists for the handle is reused, so the node does not get a second
    // one.
    if (rcp == nullptr) rcp = createRCP(handle, values, count);
    ++itsNumNodes;
    if (pCurrentDomain == nullptr) return;
    if (auto* node = dynamic_cast<PeerNodeRcp*>(rcp)) {
        // A failure here is traced and goes no further, so the version and quorum updates below
        // still take place.
        try {
            updNodeTHL(node);
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
    const rm_attribute_value_t* version = valueOf(values, count, kPnrTelkVersion, QV_CHAR_PTR);
    const char* active = pCurrentDomain->getTelkActiveVersion();
    if (!pCurrentDomain->getMixedVersions() && version != nullptr &&
        version->rm_value.ptr_char != nullptr &&
        (active == nullptr || std::strcmp(version->rm_value.ptr_char, active) != 0))
        pCurrentDomain->setMixedVersions(1);
    // Comes last, once itsNumNodes and the mixed-version flag both take account of the new node.
    pCurrentDomain->updateOpQuorumState();
}

void PeerNodeRccp::delResourceApplied(qv_resource_handle_t* handle, qv_structured_data_t*) {
    NodeChange c;
    c.operation = kNodeTableDelete;
    // A deletion brings no attribute values, so the node id is taken from the handle itself and
    // the node number is recorded as 0.
    c.nodeId = cu_get_resource_node_id_1(handle);
    c.nodeNumber = 0;
    std::lock_guard<std::mutex> l(itsChangesLock);
    itsNodeChanges.push_back(std::move(c));
}

void PeerNodeRccp::delResourceCommitted(qv_resource_handle_t*, qv_structured_data_t*) {
    --itsNumNodes;
    if (pCurrentDomain == nullptr) return;
    if (pCurrentDomain->getMixedVersions()) pCurrentDomain->updMixedVersions();
    pCurrentDomain->updateOpQuorumState();
}

void PeerNodeRccp::chgClassApplied(rm_attribute_value_t* values, unsigned int count,
                                   qv_structured_data_t*) {
    // A tie-breaker change is spread over three callbacks. For a change from A to B, B is
    // activated here, then the commit deactivates A, or an abort deactivates B again. Activating
    // ahead of the commit means that the new one has been asked to start before the old one is
    // told to stop.
    const rm_attribute_value_t* v = valueOf(values, count, kPnOpQuorumTieBreaker, QV_CHAR_PTR);
    if (v == nullptr || v->rm_value.ptr_char == nullptr || pTieBreakerRccp.load() == nullptr)
        return;
    callTieBreaker(v->rm_value.ptr_char, &TieBreakerResource::activate);
}

void PeerNodeRccp::chgClassAborted(rm_attribute_value_t* values, unsigned int count,
                                   qv_structured_data_t*) {
    const rm_attribute_value_t* v = valueOf(values, count, kPnOpQuorumTieBreaker, QV_CHAR_PTR);
    if (v == nullptr) return;
    // The scheduled re-evaluation is cancelled before the tie-breaker is deactivated, and this
    // happens even if the name is null or the tie-breaker class is absent.
    if (pCurrentDomain != nullptr) pCurrentDomain->unschedReEvalOpQuorumState();
    if (pTieBreakerRccp.load() == nullptr || v->rm_value.ptr_char == nullptr) return;
    callTieBreaker(v->rm_value.ptr_char, &TieBreakerResource::deactivate);
}

void PeerNodeRccp::chgClassCommitted(rm_attribute_value_t* values, unsigned int count,
                                     qv_structured_data_t*) {
    // The loop only updates the members and notes what changed; the calls into the domain follow
    // it. They therefore see all the new values together, and the quorum state is updated once
    // even when both the override and the protection method have changed.
    bool migrationStarted = false, migrationEnded = false, quorum = false, critical = false;
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        switch (v.rm_attribute_id) {
            case kPnMaxNodeNumAllocated:
                itsMaxNodeNumAllocated = v.rm_value.val_uint32;
                break;
            case kPnLastNodeNumAssigned:
                itsLastNodeNumAssigned = v.rm_value.val_uint32;
                break;
            case kPnCommittedTelkVersion: {
                // The new copy is made before the old string is freed, so a failed allocation
                // throws with the previous version still in place.
                char* copy = copyText(v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "",
                                      "PeerNodeRccp::chgClassCommitted");
                std::free(itsCommittedVersion);
                itsCommittedVersion = copy;
                itsCommittedVersionNum = cvtVersionToNumeric(copy);
                break;
            }
            case kPnActiveVersionChanging:
                // Only a real transition counts: zero to non-zero starts the version change and
                // non-zero to zero ends it. A commit that repeats the current state sets neither
                // flag.
                if (!itsActiveVersionChanging && v.rm_value.val_uint32 != 0) {
                    itsActiveVersionChanging = 1;
                    migrationStarted = true;
                } else if (itsActiveVersionChanging && v.rm_value.val_uint32 == 0) {
                    itsActiveVersionChanging = 0;
                    migrationEnded = true;
                }
                break;
            case kPnOpQuorumOverride:
                if (itsOpQuorumOverride != v.rm_value.val_uint32) {
                    itsOpQuorumOverride = uint8_t(v.rm_value.val_uint32);
                    quorum = true;
                }
                break;
            case kPnCritRsrcProtMethod:
                if (itsCritRsrcProtMethod != v.rm_value.val_uint32) {
                    itsCritRsrcProtMethod = uint8_t(v.rm_value.val_uint32);
                    quorum = critical = true;
                }
                break;
            case kPnOpQuorumTieBreaker: {
                if (pCurrentDomain != nullptr) pCurrentDomain->unschedReEvalOpQuorumState();
                std::string previous;
                {
                    // The lock covers just the exchange of the two strings. The deactivation is
                    // requested after it is released, so readers of the name do not wait for it.
                    // An empty previous name means that there was no tie-breaker to stop.
                    std::lock_guard<std::mutex> hold(itsTieBreakerLock);
                    previous = std::move(itsTieBreaker);
                    itsTieBreaker = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
                }
                if (pTieBreakerRccp.load() != nullptr && !previous.empty())
                    callTieBreaker(std::move(previous), &TieBreakerResource::deactivate);
                break;
            }
            default:
                break;
        }
    }
    if (pCurrentDomain == nullptr) return;
    // Reads the committed version after the whole list has been handled, so an update that carries
    // both attributes works whichever of them comes first.
    if (migrationStarted) pCurrentDomain->prepNewTelkVerLcl(itsCommittedVersionNum);
    if (migrationEnded) pCurrentDomain->completeTelkVersionChange();
    if (quorum) pCurrentDomain->updateOpQuorumState();
    if (critical) pCurrentDomain->updateCritRsrcProtection();
}

std::vector<NodeChange> PeerNodeRccp::getNodeChanges() {
    // Gives out a copy and leaves the list as it is. Entries pile up from one applied update to
    // the next until freeNodeChanges() is called.
    std::lock_guard<std::mutex> l(itsChangesLock);
    return itsNodeChanges;
}

void PeerNodeRccp::freeNodeChanges() {
    std::lock_guard<std::mutex> l(itsChangesLock);
    itsNodeChanges.clear();
}

void PeerNodeRccp::addNodeChange(NodeChange change) {
    std::lock_guard<std::mutex> l(itsChangesLock);
    itsNodeChanges.push_back(std::move(change));
}

// ------------------------------------------------------------------ finders

namespace {
template <typename Match>
PeerNodeRcp* findNode(PeerNodeRccp* rccp, Match match) {
    struct Search {
        Match& match;
        PeerNodeRcp* found;
    } s{match, nullptr};
    // The enumeration takes a plain function with a user pointer, so the lambda cannot capture and
    // gets the matcher and the result through `s`. It returns 0 to stop at the first match and 1
    // to go on. Objects of another type are passed over.
    rccp->enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            auto* search = static_cast<Search*>(user);
            auto* node = dynamic_cast<PeerNodeRcp*>(rcp);
            if (node != nullptr && search->match(node)) {
                search->found = node;
                return 0;
            }
            return 1;
        },
        &s);
    return s.found;
}
}  // namespace

PeerNodeRcp* PeerNodeRccp::findNodeByNumber(uint32_t n) {
    return findNode(this, [n](PeerNodeRcp* r) { return r->getNodeNumber() == n; });
}

PeerNodeResource* PeerNodeRccp::findRcpByNodeNumber(int nodeNumber) {
    // A negative number would turn into a large unsigned one, -1 into 4294967295, so it is
    // answered as not found before the conversion.
    return nodeNumber < 0 ? nullptr : findNodeByNumber(uint32_t(nodeNumber));
}

PeerNodeRcp* PeerNodeRccp::findRcpByNodeId(uint64_t id) {
    return findNode(this, [id](PeerNodeRcp* r) { return r->getNodeId() == id; });
}

PeerNodeRcp* PeerNodeRccp::findRcpByName(const char* name) {
    if (name == nullptr) return nullptr;
    return findNode(this, [name](PeerNodeRcp* r) { return std::strcmp(r->getName(), name) == 0; });
}

// ------------------------------------------------------------- node id map

NodeIdMap* PeerNodeRccp::getNodeIdMap(telk_rmf::RMTree* tree, uint32_t extra, NodeIdMap** out,
                                      int withNames) {
    // Cleared first, so the caller's pointer is null after an exception and also when there is
    // nothing to map.
    if (out != nullptr) *out = nullptr;
    ResourceTable table(tree);
    const uint32_t rows = rowCount(table.get());
    // Added in 64 bits so that a large `extra` cannot wrap the sum to a small allocation. `extra`
    // leaves free slots for entries that the caller inserts later, as the map does not grow. A
    // capacity of 0 returns null, which also keeps `capacity - 1` below from wrapping.
    const uint64_t capacity = uint64_t(rows) + extra;
    if (capacity == 0) return nullptr;
    if (capacity > UINT32_MAX)
        throw telk_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "malloc",
                                    ENOMEM);
    // NodeIdMap already contains its first entry, so room for five entries is the structure plus
    // four more.
    auto* map = static_cast<NodeIdMap*>(
        std::calloc(1, sizeof(NodeIdMap) + (capacity - 1) * sizeof(NodeIdMapEntry)));
    if (map == nullptr)
        throw telk_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "malloc",
                                    ENOMEM);
    map->capacity = uint32_t(capacity);
    try {
        for (uint32_t r = 0; r < rows; ++r) {
            RowValues row;
            row.add("NodeList", QV_UINT32_ARRAY);
            row.add("NodeIDs", QV_UINT64_ARRAY);
            row.add("Name", QV_CHAR_PTR);
            row.read(table.get(), r);
            const qv_array_t* numbers = row.values[0].ptr_array;
            const qv_array_t* ids = row.values[1].ptr_array;
            // A row without a node number or a node id gets no entry, so the map's count can be
            // lower than the number of rows.
            if (numbers == nullptr || numbers->element_count == 0 || ids == nullptr ||
                ids->element_count == 0)
                continue;
            // The capacity is at least the number of rows, so the map cannot be full here, and the
            // only failure left is the copy of the name. Names are stored only when withNames is
            // exactly 1.
            if (insNodeIdMapEntry(map, ids->elements[0].val_uint64, numbers->elements[0].val_uint32,
                                  withNames == 1 ? row.values[2].ptr_char : nullptr) != 0)
                throw telk_rmf::RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__,
                                            "strdup", ENOMEM);
        }
    } catch (...) {
        freeNodeIdMap(map);
        throw;
    }
    // The out parameter and the return value are the same map, to be freed once with
    // freeNodeIdMap.
    if (out != nullptr) *out = map;
    return map;
}

void PeerNodeRccp::freeNodeIdMap(NodeIdMap* map) {
    if (map == nullptr) return;
    // Each entry owns its name, so the names go before the block that holds the entries. Entries
    // without a name hold null, which free() ignores.
    for (uint32_t i = 0; i < map->count; ++i) std::free(map->entries[i].nodeName);
    std::free(map);
}

int PeerNodeRccp::insNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId, uint32_t nodeNumber,
                                    const char* name) {
    if (map == nullptr || map->count >= map->capacity) return -1;
    char* copy = nullptr;
    // The name is copied before any entry is moved, so a failure leaves the map as it was.
    if (name != nullptr && (copy = strdup(name)) == nullptr) return -1;
    // After the entries of an equal id: insertion order among equals.
    uint32_t at = lowerBound(map, nodeId);
    while (at < map->count && map->entries[at].nodeId == nodeId) ++at;
    // The ranges overlap, hence memmove. With ids 3, 5, 5, 9 and another 5 to insert, the search
    // stops at index 3, the one entry behind it moves to index 4 and the new one takes its place.
    // The check against the capacity above guarantees the extra slot.
    std::memmove(&map->entries[at + 1], &map->entries[at],
                 (map->count - at) * sizeof(NodeIdMapEntry));
    map->entries[at] = NodeIdMapEntry{nodeId, nodeNumber, copy};
    ++map->count;
    return 0;
}

void PeerNodeRccp::rmNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId) {
    // Removes one entry. If several share the id, it is the one that findEntry hits, and the
    // others remain. In a map of four with the match at index 1, the two entries behind it move
    // down, and the freed slot can be used again.
    const int at = findEntry(map, nodeId);
    if (at < 0) return;
    std::free(map->entries[at].nodeName);
    std::memmove(&map->entries[at], &map->entries[at + 1],
                 (map->count - uint32_t(at) - 1) * sizeof(NodeIdMapEntry));
    --map->count;
}

uint32_t PeerNodeRccp::lookupNodeNumber(const NodeIdMap* map, uint64_t nodeId) {
    const int at = findEntry(map, nodeId);
    // An unknown id gives 0xFFFFFFFF and not 0, because 0 could be the number stored in an entry.
    return at < 0 ? 0xFFFFFFFFu : map->entries[at].nodeNumber;
}

const char* PeerNodeRccp::lookupNodeName(const NodeIdMap* map, uint64_t nodeId) {
    const int at = findEntry(map, nodeId);
    // Null means either an unknown id or an entry stored without a name. The text belongs to the
    // map and is gone once the entry is removed or the map freed.
    return at < 0 ? nullptr : map->entries[at].nodeName;
}

// -------------------------------------------------------------- node lists

NodeList* PeerNodeRccp::getNodeList(unsigned int flags, telk_rmf::RMTree* tree,
                                    const char* selection) {
    ResourceTable table(tree);
    Selection sel;
    telk_rmf::RMBaseTable* rows = table.get();
    if (selection != nullptr && *selection != '\0') {
        std::vector<char*> columns;
        // A selected table has just the columns named here, so the list must include each one that
        // the loop below reads. Without a selection the rows come from the full resource table.
        for (int id : {kPnrNodeIDs, kPnrName, kPnrNodeList, kPnrPublicKey, kPnrTelkVersion,
                       kPnrNodeNames, kPnrResourceHandle})
            columns.push_back(const_cast<char*>(resourceAttrs[id].pName));
        sel.table = rows->selectText(columns.data(), unsigned(columns.size()), selection);
        rows = sel.table;
    }
    const uint32_t n = rowCount(rows);
    NodeList* list = allocNodeList(n);
    try {
        for (uint32_t r = 0; r < n; ++r) {
            RowValues row;
            row.add("NodeIDs", QV_UINT64_ARRAY);
            row.add("Name", QV_CHAR_PTR);
            row.add("NodeList", QV_UINT32_ARRAY);
            row.add("PublicKey", QV_BINARY_PTR);
            row.add("TelkVersion", QV_CHAR_PTR);
            row.add("NodeNames", QV_CHAR_PTR_ARRAY);
            row.add("ResourceHandle", QV_RSRC_HANDLE_PTR);
            row.read(rows, r);
            // The count grows with each row, before the entry is filled, so if a later step
            // throws, the list passed to freeNodeList already counts the entry in progress.
            NodeListEntry& e = list->entries[list->count++];
            const qv_array_t* ids = row.values[0].ptr_array;
            e.nodeId = ids != nullptr && ids->element_count > 0 ? ids->elements[0].val_uint64 : 0;
            // The row's copies move into the entry where the flags ask for
            // them; what stays is freed with the row.
            auto take = [&](size_t i) {
                // ptr_char stands for whichever pointer the union holds, so the same lambda serves
                // text, binary and array values. Setting it to null afterwards passes ownership to
                // the entry, as the row would otherwise free the memory at the end of the pass.
                void* p = row.values[i].ptr_char;
                row.values[i].ptr_char = nullptr;
                return p;
            };
            if ((flags & kNodeListName) && row.values[1].ptr_char != nullptr &&
                *row.values[1].ptr_char != '\0')
                e.nodeName = static_cast<char*>(take(1));
            if (flags & kNodeListNumber) {
                const qv_array_t* numbers = row.values[2].ptr_array;
                e.nodeNumber = numbers != nullptr && numbers->element_count > 0
                                   ? numbers->elements[0].val_uint32
                                   : 0;
            }
            if ((flags & kNodeListPublicKey) && row.values[3].ptr_binary != nullptr &&
                row.values[3].ptr_binary->length > 0)
                e.publicKey = static_cast<qv_binary_t*>(take(3));
            if ((flags & kNodeListVersion) && row.values[4].ptr_char != nullptr &&
                *row.values[4].ptr_char != '\0')
                e.version = static_cast<char*>(take(4));
            if ((flags & kNodeListHostNames) && row.values[5].ptr_array != nullptr)
                e.hostNames = static_cast<qv_array_t*>(take(5));
            // The handle is copied by value into the entry, so unlike the values that are taken
            // over, the row's own copy stays and is freed with it.
            if ((flags & kNodeListHandle) && row.values[6].ptr_rsrc_handle != nullptr)
                e.resourceHandle = *row.values[6].ptr_rsrc_handle;
        }
        if (flags & kNodeListInterfaces) {
            NetIfInfo* all = readNetIfInfo != nullptr ? readNetIfInfo(tree) : nullptr;
            while (all != nullptr) {
                // The link is saved first, since the element is then either attached to another
                // list or freed. Each interface goes to the end of its node's list, which keeps
                // the order in which they were read. An interface whose node is not in the list,
                // for instance because the selection left it out, is freed.
                NetIfInfo* next = all->next;
                all->next = nullptr;
                NodeListEntry* owner = nullptr;
                for (uint32_t i = 0; i < list->count && owner == nullptr; ++i)
                    if (list->entries[i].nodeId == all->nodeId) owner = &list->entries[i];
                if (owner != nullptr) {
                    NetIfInfo** tail = &owner->interfaces;
                    while (*tail != nullptr) tail = &(*tail)->next;
                    *tail = all;
                } else {
                    freeNetIfInfo(all);
                }
                all = next;
            }
        }
    } catch (...) {
        freeNodeList(list);
        throw;
    }
    return list;
}

NodeList* PeerNodeRccp::getNodeList(unsigned int flags, telk_rmf::RMTree* tree, uint64_t nodeId) {
    char selection[48];
    // A node id of 0x1234 gives the text "NodeIDs|<0x1234". The fixed part has 11 characters and
    // the id at most 16 digits, so 28 bytes with the terminator are enough and the buffer does not
    // truncate. The text is never empty, so the call below always takes the selection path.
    std::snprintf(selection, sizeof selection, "NodeIDs|<0x%" PRIx64, nodeId);
    return getNodeList(flags, tree, selection);
}
