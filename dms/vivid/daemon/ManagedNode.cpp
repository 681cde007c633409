// Zyb.ManagedNode: the class (define, undefine, the look-ups, create or
// update) and its tables.
#include "ManagedNode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "Columns.h"
#include "DmsCtrl.h"
#include "NodeVIZIface.h"
#include "VividRmcp.h"
#include "nodeutil/cu_ext.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {

using telk_rmf::RMOperError;

namespace {

constexpr const char* kFile = "dms/vivid/ManagedNode";
constexpr const char* kClassTable = "/Zyb/ManagedNode/Class";
constexpr unsigned int kVariety = 1;
// Bit 1 set, for variety 1, the same form as the mask of DmsCtrl.
constexpr uint64_t kVarieties = uint64_t(1) << kVariety;

// The class attribute table keeps this address, so the number needs static storage.
const uint32_t kOne = 1;

}  // namespace

telk_rmf::RMPersAttrDefs kManagedNodeClassAttrs[1] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kVarieties}};

// A text column without a default; such columns differ just in name and property word. Undefined
// again right after the table.
#define MN_STR(name, props) \
    { name, QV_CHAR_PTR, nullptr, nullptr, 0, props, kVarieties }
// The position of an entry is its attribute id: Name(id), the type check of a define and the id
// loops all index this array directly. A new column has to be put in at the same place as its id.
telk_rmf::RMPersAttrDefs kManagedNodeAttrs[kMnAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kVarieties},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, kVarieties},
    MN_STR("Hostname", 0x7),
    MN_STR("InstallAdapterMacaddr", 0xb),
    MN_STR("HWType", 0xb),
    MN_STR("HWModel", 0xb),
    MN_STR("HWSerialNum", 0xb),
    MN_STR("LParID", 0xb),
    MN_STR("Name", 0x33),
    MN_STR("ConsolePortNum", 0xb),
    MN_STR("ConsoleServerName", 0xb),
    MN_STR("HWControlPoint", 0xb),
    MN_STR("HWControlNodeId", 0xb),
    MN_STR("InstallOSName", 0xb),
    MN_STR("InstallDistributionVersion", 0xb),
    MN_STR("InstallDistributionName", 0xb),
    MN_STR("InstallKernelVersion", 0xb),
    MN_STR("InstallDiskType", 0xb),
    MN_STR("InstallDisk", 0xb),
    MN_STR("InstallMethod", 0xb),
    {"UniversalId", QV_UINT64, nullptr, nullptr, 0, 0xa, kVarieties},
    MN_STR("ConsoleMethod", 0xb),
    MN_STR("ConsoleServerNumber", 0xb),
    MN_STR("PowerMethod", 0xb),
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, kVarieties},
    MN_STR("LastCFMUpdateTime", 0xb),
    {"AllowManageRequest", QV_UINT32, nullptr, nullptr, 0, 0xb, kVarieties},
    MN_STR("ManagementServer", 0xb),
    MN_STR("InstallPkgArchitecture", 0xb),
    MN_STR("InstallDyxVersion", 0xb),
    MN_STR("InstallAdapterType", 0xb),
    MN_STR("InstallAdapterSpeed", 0xb),
    MN_STR("InstallAdapterDuplex", 0xb),
    MN_STR("Mode", 0xb),
    MN_STR("DyxVersion", 0xb),
    {"UpdatenodeFailed", QV_INT32, nullptr, nullptr, 0, 0xb, kVarieties},
    MN_STR("UserComment", 0xb),
    MN_STR("ConsoleSerialDevice", 0xb),
    MN_STR("InstallServer", 0xb),
    MN_STR("InstallTemplate", 0xb),
    MN_STR("InstallAdapterGateway", 0xb),
    MN_STR("InstallAdapterNetmask", 0xb)};
#undef MN_STR

telk_rmf::RMDynAttrDefs kManagedNodeClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties}};

telk_rmf::RMDynAttrDefs kManagedNodeDyn[kMnDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 1, kVarieties},
    {"Status", QV_UINT32, nullptr, VIZ_STATE, 1, kVarieties},
    {"PowerStatus", QV_UINT32, nullptr, VIZ_STATE, 1, kVarieties},
    {"ChangedAttributes", QV_CHAR_PTR_ARRAY, nullptr, VIZ_STATE, 1, kVarieties},
    {"InstallStatus", QV_CHAR_PTR, nullptr, VIZ_STATE, 1, kVarieties}};

namespace {

const rmshell::StdErrors& stdErrors() { return nodekeeperdErrors(); }

char* Name(int id) { return const_cast<char*>(kManagedNodeAttrs[id].pName); }

// Tests a set of ids held as 48 bits, the lowest bit of each byte first: id 10 is byte 1, bit 2.
// An id outside 0 to 47 is in no list.
bool InList(const unsigned char (&bits)[6], int id) {
    return id >= 0 && id < 48 && (bits[id / 8] >> (id % 8)) & 1;
}

// Wraps the pointer without copying, so the handle has to outlive the table call that uses the
// key.
qv_value_t Key(const qv_resource_handle_t* handle) {
    qv_value_t k{};
    k.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
    return k;
}

// A null equals nothing, not even another null, so an unreadable hostname counts as different.
bool Same(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

}  // namespace

// Takes letters, digits and the characters - _ . : in names of 1 to 255 characters that do not
// begin with a dash. Null and empty are refused.
bool validHostname(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '-') return false;
    size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        // Made unsigned so that bytes above 127 compare as 128 to 255 and fall outside each range,
        // whatever the sign of char.
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
        // n counts the characters before this one, so the 255th is met with n = 254 and passes,
        // and a 256th is refused.
        if (!ok || n >= 255) return false;
    }
    return true;
}

// Frees the strings and then the array, whose elements are part of the same block. For arrays of
// strings only: it reads each element as a char pointer.
void freeStrArray(qv_array_t* array) {
    if (array == nullptr) return;
    for (uint32_t i = 0; i < array->element_count; ++i) std::free(array->elements[i].ptr_char);
    std::free(array);
}

const rmshell::ClassAttrs& managedNodeAttrs() {
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kManagedNodeClassAttrs), rmshell::AttrTable(kManagedNodeAttrs),
        rmshell::AttrTable(kManagedNodeClassDyn), rmshell::AttrTable(kManagedNodeDyn)};
    return attrs;
}

// ---- the index ---------------------------------------------------------------------------

void NodeIndex::set(const qv_resource_handle_t& handle, const char* hostname, const uint64_t* id) {
    // Creates the row of a handle not seen before, with an empty name. A null hostname or id
    // leaves that part of the row as it is, so one can be changed without the other.
    Row& row = itsRows[handle];
    if (hostname != nullptr) {
        auto at = itsByHost.find(row.hostname);
        // The old entry is removed just when it still belongs to this node. If node A held n1 and
        // B was then indexed as n1, renaming A to n2 must not take away B's entry.
        if (at != itsByHost.end() && std::memcmp(&at->second, &handle, sizeof handle) == 0)
            itsByHost.erase(at);
        row.hostname = hostname;
        // An empty name is kept in the row but not in the look-up, so nodes without a name do not
        // displace each other.
        if (!row.hostname.empty()) itsByHost[row.hostname] = handle;
    }
    if (id != nullptr) {
        // The same rule for the id, with 0 standing for no id.
        auto at = itsById.find(row.id);
        if (at != itsById.end() && std::memcmp(&at->second, &handle, sizeof handle) == 0)
            itsById.erase(at);
        row.id = *id;
        if (row.id != 0) itsById[row.id] = handle;
    }
}

// Takes the column arrays of a table write and picks out the two columns the index follows. Run it
// with each write that may touch them, or the look-ups go on answering with the old name or id.
void NodeIndex::setColumns(const qv_resource_handle_t& handle, char** names, qv_value_t** values,
                           unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        if (std::strcmp(names[i], Name(kMnHostname)) == 0)
            set(handle, values[i]->ptr_char ? values[i]->ptr_char : "", nullptr);
        else if (std::strcmp(names[i], Name(kMnUniversalId)) == 0)
            set(handle, nullptr, &values[i]->val_uint64);
    }
}

// The look-up entries go first, through set() with an empty name and id 0, since the row holds the
// old name and id needed to find them. Removing the row first would leave both entries behind.
void NodeIndex::erase(const qv_resource_handle_t& handle) {
    const uint64_t none = 0;
    set(handle, "", &none);
    itsRows.erase(handle);
}

// The result points into the map and is good only until the index changes. Callers use or copy it
// while they still hold itsLookupLock.
const qv_resource_handle_t* NodeIndex::byHostname(const char* hostname) const {
    auto at = itsByHost.find(hostname);
    return at == itsByHost.end() ? nullptr : &at->second;
}

const qv_resource_handle_t* NodeIndex::byId(uint64_t id) const {
    auto at = itsById.find(id);
    return at == itsById.end() ? nullptr : &at->second;
}

// ---- construction ---------------------------------------------------------------------

ManagedNodeRccp::ManagedNodeRccp(const char* className, rm_object_type_t type, VIVIDRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, managedNodeAttrs(), stdErrors()) {
    // Looked up once, here, so the DmsCtrl class has to exist before this one is made; otherwise
    // the pointer stays null.
    itsDmsCtrl = dynamic_cast<DmsCtrlRccp*>(rmcp->findRccpByName("Zyb.DmsCtrl"));
    itsOnConsole = isOnAnPym();
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(
            telk_rmf::RMCreateClassTable(tree, kClassTable, kManagedNodeClassAttrs, 1, "Variety"));
        itsTable = openSyncedTable(rmcp, kManagedNodeResources, kManagedNodeAttrs, kMnAttrCount,
                                   "ManagedNodeRccp::ManagedNodeRccp");
        // The same table under two names: itsTable for this class's own calls, the base's resource
        // table for the inherited ones. closeTables later ends both.
        setResourceTable(itsTable);
        const int rows = rmshell::rowCount(itsTable);
        // Every stored node gets its control point and its index entry again, since neither is
        // kept in the table.
        for (int r = 0; r < rows; ++r) {
            qv_value_t handle{}, variety{}, host{}, id{};
            itsTable->getFieldsByIndexV(unsigned(r), 4, Name(kMnResourceHandle), &handle,
                                        Name(kMnVariety), &variety, Name(kMnHostname), &host,
                                        Name(kMnUniversalId), &id);
            // Heap copies of this row, freed at the end of each round.
            std::unique_ptr<qv_resource_handle_t, void (*)(void*)> held(handle.ptr_rsrc_handle,
                                                                        std::free);
            std::unique_ptr<char, void (*)(void*)> heldHost(host.ptr_char, std::free);
            // A row without a handle cannot be addressed, so it gets neither control point nor
            // index entry; the rest still load.
            if (handle.ptr_rsrc_handle == nullptr) continue;
            telk_rmf::RMNewRcp<ManagedNodeRcp>(handle.ptr_rsrc_handle, this, variety.val_uint32);
            itsIndex.set(*handle.ptr_rsrc_handle, host.ptr_char ? host.ptr_char : "",
                         &id.val_uint64);
        }
    } catch (...) {
        // A throwing constructor gets no destructor call, so the mount, the control points made so
        // far and the tables are given up here.
        tree->unmountTree();
        rmshell::deleteRcps(*this);
        closeTables();
        throw;
    }
    tree->unmountTree();
    // Everything from here on works with the loaded nodes, so it starts after the table, control
    // points and index are complete.
    itsVIZIface = new NodeVIZIface(this);
    itsScheduler = new telk_rmf::RMSchedule();
    // The callback holds this object's address; the destructor clears it before anything else.
    VIVIDRmcp::setStopFlush([this] { flushTableSync(); });
    initializeDistributedVIZInfo(this);
    startPowerStatus();
}

ManagedNodeRccp::~ManagedNodeRccp() {
    // First of all, so a stop can no longer call flushTableSync on an object being taken apart.
    VIVIDRmcp::setStopFlush(nullptr);
    stopPowerStatus();
    // No write-back or retry runs from here on; the pending write-back is
    // done now.
    delete itsScheduler;
    itsScheduler = nullptr;
    // Needs the table still open and the scheduler already gone, or a new write-back could be
    // queued behind it.
    flushTableSync();
    stopManagementSessions();
    delete itsMonitor;
    itsMonitor = nullptr;
    // Control points go before the tables close, as in the constructor's handler.
    rmshell::deleteRcps(*this);
    closeTables();
    itsTable = nullptr;
    delete itsVIZIface;
    itsVIZIface = nullptr;
}

telk_rmf::RMMonitor* ManagedNodeRccp::getMonitor() { return itsMonitor; }

VIVIDRmcp* ManagedNodeRccp::getVividRmcp() { return static_cast<VIVIDRmcp*>(getRmcp()); }

// ---- define ---------------------------------------------------------------------------

void ManagedNodeRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp,
                                     qv_structured_data_t* options, rm_attribute_value_t* values,
                                     unsigned int count) {
    // The lock covers just the creation. The response is sent after it is released, so a slow
    // client does not hold up other defines.
    cu_error_t* error = nullptr;
    qv_resource_handle_t* handle = nullptr;
    {
        telk_rmf::lockRccp hold(this);
        handle = createResource(options, values, count, &error);
    }
    resp->defineResourceResponse(handle, error);
    if (error) cu_rel_error_1(error);
    // createResource returned a heap copy; on failure this is null, which free accepts.
    std::free(handle);
}

qv_resource_handle_t* ManagedNodeRccp::createResource(qv_structured_data_t*,
                                                      rm_attribute_value_t* values,
                                                      unsigned int count, cu_error_t** error) {
    // Checks every value first and touches nothing until all have passed. The callers,
    // defineResource and createOrUpdateResource, hold the class lock, so between the test that a
    // name is free and the new row no other define can take it. On success the caller gets a heap
    // copy of the handle to free.
    constexpr const char* kRoutine = "createResource";
    *error = nullptr;
    rmshell::SeenSet seen(kMnAttrCount);
    const char* hostname = nullptr;
    bool givenNodeIds = false, givenMode = false;
    for (unsigned i = 0; i < count && *error == nullptr; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (id < 0 || id >= kMnAttrCount) {
            *error = pkg_common_error(0x10006, kRoutine, nullptr, kRoutine);
            // Leaves before the id is used as an index into the attribute table.
            break;
        }
        // In the chain below the type is compared before any value is read, because reading a
        // pointer out of a number would crash.
        const telk_rmf::RMPersAttrDefs& a = kManagedNodeAttrs[id];
        if (seen.has(id)) {
            *error = pkg_error(0x18004, kMsgDuplicateAttribute, kRoutine, nullptr, a.pName);
        } else if (v.rm_data_type != a.dataType) {
            *error = pkg_common_error(0x10014, kRoutine, nullptr, a.pName);
        } else if (InList(ManagedNodeInvAttrList, id)) {
            *error = pkg_error(0x10006, kMsgNotAtDefine, kRoutine, nullptr, a.pName);
        } else if (id == kMnHostname) {
            const char* h = v.rm_value.ptr_char;
            // Three answers: 1 for a used name, 0 for a free one, and -1 for an empty one with the
            // error already set. A null name counts as free here and is then refused by
            // validHostname.
            const int exists = hostnameExists(h, error);
            if (exists == 1)
                *error = pkg_error(0x18000, kMsgHostnameUsed, kRoutine, nullptr, h);
            else if (exists == 0 && !validHostname(h))
                *error = pkg_error(0x18000, kMsgHostnameInvalid, kRoutine, nullptr);
            // Borrowed from the caller's values; used again below as the Name column and for
            // addResourceData.
            hostname = h;
        } else if (id == kMnUniversalId && universalIdExists(v.rm_value.val_uint64, error) == 1) {
            *error = pkg_error(0x18000, kMsgUniversalIdUsed, kRoutine, nullptr);
        } else if (id == kMnAllowManageRequest && v.rm_value.val_uint32 > 1) {
            *error = pkg_error(267, kMsgAllowManageRequest, kRoutine, nullptr);
        }
        if (*error) break;
        // Marked after all tests, so the pass over required attributes sees just those that were
        // given and good.
        seen.mark(id);
        givenNodeIds = givenNodeIds || id == kMnNodeIDs;
        givenMode = givenMode || id == kMnMode;
    }
    // Runs over the whole id range and reports the first required attribute that is absent.
    if (*error == nullptr)
        for (int id = 0; id < kMnAttrCount; ++id)
            if (InList(ManagedNodeReqdAttrList, id) && !seen.has(id)) {
                *error = pkg_error(0x18006, kMsgRequired, kRoutine, nullptr, Name(id));
                break;
            }
    if (*error) return nullptr;

    // The row points at this local handle, so it has to stay in place until addResourceData
    // returns.
    qv_resource_handle_t handle{};
    ManagedNodeRcp* rcp = nullptr;
    try {
        makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &handle);
        Columns row;
        // Takes the type from the attribute table, so a column cannot be written with a type other
        // than its definition's.
        auto add = [&](int id, qv_value_t value) {
            row.add(Name(id), value, kManagedNodeAttrs[id].dataType);
        };
        add(kMnResourceHandle, Key(&handle));
        for (unsigned i = 0; i < count; ++i) add(values[i].rm_attribute_id, values[i].rm_value);
        qv_value_t v{};
        v.val_uint32 = kVariety;
        add(kMnVariety, v);
        // Declared outside the block below, because the row keeps a pointer to this array until
        // the write.
        std::unique_ptr<qv_array_t, void (*)(void*)> nodes(nullptr, std::free);
        if (!givenNodeIds) {
            nodes.reset(static_cast<qv_array_t*>(std::calloc(1, sizeof(qv_array_t))));
            if (!nodes) throw RMOperError(kRoutine, __LINE__, kFile, "malloc", ENOMEM);
            nodes->element_count = 1;
            // A node defined without NodeIDs gets the id of the node this class runs on, as a list
            // of one.
            nodes->elements[0].val_uint64 = getRmcp()->getNodeId();
            v = {};
            v.ptr_array = nodes.get();
            add(kMnNodeIDs, v);
        }
        v = {};
        // The Name column repeats the hostname; both come from the same pointer.
        v.ptr_char = const_cast<char*>(hostname);
        add(kMnName, v);
        // The mode is filled in just when the client gave none; two Mode columns in one row would
        // conflict.
        if (!givenMode) {
            v = {};
            v.ptr_char = const_cast<char*>(kModePreManaged);
            add(kMnMode, v);
        }
        // Made before the row is written: if memory runs out nothing has been stored, and if the
        // write fails the control point is simply deleted again.
        rcp = telk_rmf::RMNewRcp<ManagedNodeRcp>(std::nothrow, &handle, this, kVariety);
        if (rcp == nullptr)
            throw RMOperError("ManagedNodeRccp::DefineResource", __LINE__, kFile,
                              "new ManagedNodeRcp", ENOMEM);
        if (addResourceData(hostname, row.names(), row.values(), row.types(), row.count(), error) !=
            0) {
            // addResourceData has already set the error, so only the control point is undone.
            rcp->deleteRcp();
            return nullptr;
        }
    } catch (std::exception& e) {
        // rcp is still null when the exception came before the control point was made.
        if (rcp) rcp->deleteRcp();
        *error = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("ManagedNodeRccp::createResource", *error);
        return nullptr;
    }
    // After the row is in place, and just where itsOnConsole was set at construction.
    if (itsOnConsole) rcp->addPartitionEntry();
    auto* copy = static_cast<qv_resource_handle_t*>(std::malloc(sizeof handle));
    if (copy) *copy = handle;
    int defined = kMnResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
    return copy;
}

// ---- undefine and removal ----------------------------------------------------------------

void ManagedNodeRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                        qv_structured_data_t*, qv_resource_handle_t* handles,
                                        unsigned int count) {
    // Handles that really went away. The events at the end are built from this list, so a refused
    // handle is not announced.
    std::vector<qv_resource_handle_t> removed;
    // This server's record on each removed node, taken away once the class
    // lock is released: the node's hub is outside the console's control and
    // may be slow or never answer, and meanwhile every define, rename,
    // undefine and request to be managed waits for that lock.
    struct OnNode {
        // Copies, since the control point and the row are gone by the time the node is called.
        qv_resource_handle_t handle;
        std::string host, server;
    };
    std::vector<OnNode> onNodes;
    {
        telk_rmf::lockRccp hold(this);
        for (unsigned i = 0; i < count; ++i) {
            // Fresh for each handle: one failure is answered for that handle and the loop goes on.
            cu_error_t* err = nullptr;
            try {
                auto* rcp = dynamic_cast<ManagedNodeRcp*>(findRcpByHandle(&handles[i]));
                if (rcp == nullptr || rcp->isDeleted()) {
                    err = pkg_common_error(0x10008, "undefineResource", nullptr);
                } else {
                    // Hostname, management server and id are read before the removal, because
                    // afterwards the row that holds them is gone.
                    std::unique_ptr<char, void (*)(void*)> host(rcp->getHostName(), std::free);
                    qv_value_t ms = rcp->getAttrValue(kMnManagementServer);
                    std::unique_ptr<char, void (*)(void*)> server(ms.ptr_char, std::free);
                    const uint64_t id = rcp->getHostUniversalId();
                    if (removeResourceData(&handles[i], &err) == 0) {
                        // With an id and a hostname there is a node to call, so the answer waits
                        // for the second loop. Otherwise, as with id 0, the handle is answered at
                        // once.
                        if (id != 0 && host)
                            onNodes.push_back({handles[i], host.get(), server ? server.get() : ""});
                        else
                            resp->undefineResourcesResponse(&handles[i], nullptr);
                        if (host) itsPartitionStatus.removeHost(host.get());
                        rcp->deleteRcp();
                        removed.push_back(handles[i]);
                        // Skips the failure answer below; this handle is answered above or in the
                        // second loop.
                        continue;
                    }
                }
            } catch (std::exception& e) {
                // An error already made would leak if the mapped one simply replaced it.
                if (err) cu_rel_error_1(err);
                err = telk_rmf::RMMapExceptionToError(e);
                dmsrmlog_error("ManagedNodeRccp::undefineResources", err);
            }
            resp->undefineResourcesResponse(&handles[i], err);
            if (err) cu_rel_error_1(err);
        }
    }
    // Each answered once its node has answered (or failed), as before.
    for (OnNode& n : onNodes) {
        // Runs without the class lock. A failure does not change the answer: the resource is
        // already removed here, so the undefine still counts as done.
        if (itsVIZIface->removeMgmtSvrInfo(n.host.c_str(),
                                           n.server.empty() ? nullptr : n.server.c_str()) != 0) {
            cu_error_t* e = pkg_error(267, kMsgRemoveMgmtSvr, "ManagedNodeRccp::undefineResources",
                                      nullptr, n.host.c_str());
            cu_rel_error_1(e);
        }
        resp->undefineResourcesResponse(&n.handle, nullptr);
    }
    resp->responseComplete();
    // No event and no notification when every handle was refused.
    if (removed.empty()) return;
    // One ResourceUndefined report for the whole batch, however many nodes went.
    int undefined = kMnResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
    std::vector<qv_resource_handle_t*> list;
    // Points into removed, which no longer grows, so the addresses hold until the notification.
    for (qv_resource_handle_t& h : removed) list.push_back(&h);
    notifyResourcesUndefined(list.data(), unsigned(list.size()));
}

// The same removal for one node on the class's own account, with no client to answer: errors end
// here. A removeOnNode of 0 leaves the node itself alone.
void ManagedNodeRccp::removeResource(const qv_resource_handle_t* handle, int removeOnNode) {
    constexpr const char* kRoutine = "ManagedNodeRccp::removeResource";
    cu_error_t* err = nullptr;
    try {
        auto* rcp = dynamic_cast<ManagedNodeRcp*>(findRcpByHandle(handle));
        if (rcp == nullptr || rcp->isDeleted()) {
            err = pkg_common_error(0x10008, kRoutine, nullptr);
            cu_rel_error_1(err);
            return;
        }
        // Read before removeResourceData, as in undefineResources, since the row is gone after it.
        std::unique_ptr<char, void (*)(void*)> host(rcp->getHostName(), std::free);
        qv_value_t ms = rcp->getAttrValue(kMnManagementServer);
        std::unique_ptr<char, void (*)(void*)> server(ms.ptr_char, std::free);
        const uint64_t id = rcp->getHostUniversalId();
        if (removeResourceData(handle, &err) != 0) {
            if (err) cu_rel_error_1(err);
            return;
        }
        // Calls the node just when asked to and when it has both an id and a hostname; a failure
        // does not bring the resource back.
        if (removeOnNode && id != 0 && host &&
            itsVIZIface->removeMgmtSvrInfo(host.get(),
                                           server && *server ? server.get() : nullptr) != 0) {
            cu_error_t* e = pkg_error(267, kMsgRemoveMgmtSvr, kRoutine, nullptr, host.get());
            cu_rel_error_1(e);
        }
        // Taken before deleteRcp, so the notification does not depend on the memory behind the
        // caller's pointer.
        qv_resource_handle_t copy = *handle;
        if (host) itsPartitionStatus.removeHost(host.get());
        rcp->deleteRcp();
        qv_resource_handle_t* list[] = {&copy};
        notifyResourcesUndefined(list, 1);
        int undefined = kMnResourceUndefined;
        reportDynAttributeValues(&undefined, 1, nullptr);
    } catch (std::exception& e) {
        err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error(kRoutine, err);
        cu_rel_error_1(err);
    }
}

// ---- create or update -----------------------------------------------------------------

qv_resource_handle_t* ManagedNodeRccp::createOrUpdateResource(const char* hostname,
                                                              uint64_t universalId,
                                                              rm_attribute_value_t* values,
                                                              unsigned int count,
                                                              cu_error_t** error) {
    // Held from the look-up to the create or update, so two calls for the same new node cannot
    // both find it absent and define it twice.
    telk_rmf::lockRccp hold(this);
    *error = nullptr;
    // Comes back reserved when found, so each way out after this has to unreserve it.
    ManagedNodeRcp* rcp = hostExists(hostname, universalId, error);
    // The hostname and the id belong to two different nodes; hostExists has released both.
    if (*error) return nullptr;
    if (rcp == nullptr) return createResource(nullptr, values, count, error);
    // Allocated before the update, so running out of memory leaves the node unchanged.
    auto* copy = static_cast<qv_resource_handle_t*>(std::malloc(sizeof(qv_resource_handle_t)));
    if (copy == nullptr) {
        rcp->unreserve();
        throw RMOperError("ManagedNodeRccp::createOrUpdateResource", __LINE__, kFile, "malloc",
                          ENOMEM);
    }
    *copy = *rcp->getResourceHandle();
    // May set the error, and the handle is returned all the same: callers judge success by the
    // error, not by the pointer.
    rcp->updateAttributeValues(values, count, error);
    rcp->unreserve();
    return copy;
}

uint64_t ManagedNodeRccp::createOrUpdateResourceRetNodeId(const char* hostname,
                                                          uint64_t universalId,
                                                          rm_attribute_value_t* values,
                                                          unsigned int count, cu_error_t** error) {
    qv_resource_handle_t* handle =
        createOrUpdateResource(hostname, universalId, values, count, error);
    std::free(handle);
    // The id of the node this class runs on, not of the node just updated; 0 stands for failure.
    return *error == nullptr ? getRmcp()->getNodeId() : 0;
}

// ---- look-ups -------------------------------------------------------------------------

namespace {

bool selectionBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Recognises just one form of selection, Hostname == with one quoted text and blanks allowed
// between the parts, so that it can be answered from the index. Hostname == "n1" gives n1; with ||
// and a second condition behind it the result is false and the table does the work. The name is
// written only on success.
bool hostnameEquality(const char* selection, std::string* name) {
    if (selection == nullptr) return false;
    const char* p = selection;
    while (selectionBlank(*p)) ++p;
    constexpr const char kColumn[] = "Hostname";
    if (std::strncmp(p, kColumn, sizeof kColumn - 1) != 0) return false;
    // sizeof counts the closing zero, hence the minus one: 9 - 1 = 8 characters.
    p += sizeof kColumn - 1;
    while (selectionBlank(*p)) ++p;
    // Also turns away longer column names that merely begin with Hostname, as the next character
    // is then not an equals sign.
    if (p[0] != '=' || p[1] != '=') return false;
    p += 2;
    while (selectionBlank(*p)) ++p;
    // The text ends at the same kind of quote that opened it, so the other kind may stand inside
    // unescaped.
    const char quote = *p;
    if (quote != '"' && quote != '\'') return false;
    std::string text;
    for (++p;; ++p) {
        // The closing quote never came.
        if (*p == '\0') return false;
        if (*p == quote) break;
        if (*p != '\\') {
            text += *p;
            continue;
        }
        // Steps onto the character after the backslash. If the selection ends there, the zero
        // falls to the default case and the scan stops inside the string.
        switch (*++p) {
            case '"':
            case '\'':
            case '\\':
                text += *p;
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            default:
                return false;  // the table's selection reports it
        }
    }
    ++p;
    while (selectionBlank(*p)) ++p;
    // Anything behind the closing quote makes it a larger expression, which the index cannot
    // answer.
    if (*p != '\0') return false;
    *name = std::move(text);
    return true;
}

void ManagedNodeRccp::enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                               char* selection) {
    std::string name;
    // An empty name is no node's (a define refuses it); the table says so.
    if (!hostnameEquality(selection, &name) || name.empty()) {
        rmshell::StdRccp::enumerateSelectResources(resp, selection);
        return;
    }
    // Copied out while the lock is held, since the index's pointer may not survive a later change;
    // the response then goes out without the lock.
    qv_resource_handle_t found{};
    bool any = false;
    {
        std::shared_lock<std::shared_mutex> read(itsLookupLock);
        if (const qv_resource_handle_t* h = itsIndex.byHostname(name.c_str())) {
            found = *h;
            any = true;
        }
    }
    if (any) resp->enumResourcesResponse(&found);
    // A name no node has is an empty answer, not an error.
    resp->responseComplete();
}

// Call with itsLookupLock held, because the handle points into the index. The control point comes
// back reserved and the caller must unreserve it.
ManagedNodeRcp* ManagedNodeRccp::reserveIndexed(const qv_resource_handle_t* handle) {
    return handle ? dynamic_cast<ManagedNodeRcp*>(findAndReserveRcp(handle)) : nullptr;
}

ManagedNodeRcp* ManagedNodeRccp::getRcpByHostname(const char* hostname) {
    // An empty name is not in the index, so null and empty both mean no node.
    if (hostname == nullptr || *hostname == '\0') return nullptr;
    // Shared, so look-ups run side by side, and kept until the control point is reserved.
    std::shared_lock<std::shared_mutex> read(itsLookupLock);
    return reserveIndexed(itsIndex.byHostname(hostname));
}

ManagedNodeRcp* ManagedNodeRccp::getRcpByUniversalId(uint64_t universalId) {
    // 0 marks a node without an id and is not indexed.
    if (universalId == 0) return nullptr;
    std::shared_lock<std::shared_mutex> read(itsLookupLock);
    return reserveIndexed(itsIndex.byId(universalId));
}

// Finds a node by id and by name, with the id going first. If id 5 belongs to n1 and the call says
// n2, n1's node is returned when no n2 exists, which lets an update rename it; when n2 is another
// node the call fails. Whatever is returned is reserved once.
ManagedNodeRcp* ManagedNodeRccp::hostExists(const char* hostname, uint64_t universalId,
                                            cu_error_t** error) {
    ManagedNodeRcp* a = getRcpByUniversalId(universalId);
    ManagedNodeRcp* b = getRcpByHostname(hostname);
    if (a == nullptr) return b;
    std::unique_ptr<char, void (*)(void*)> aHost(a->getHostName(), std::free);
    if (!Same(aHost.get(), hostname)) {
        if (b != nullptr && b != a) {
            // Both look-ups reserved their node, so both are released before the failure.
            a->unreserve();
            b->unreserve();
            if (error) *error = pkg_error(268, kMsgTwoNodes, "hostExists", nullptr);
            return nullptr;
        }
    }
    // Drops the second reservation, also when both look-ups found the same node and it was
    // reserved twice.
    if (b != nullptr) b->unreserve();
    return a;
}

// Answers 1 for used, 0 for free and -1 for an empty name, the one case that sets an error. Null
// gives 0 and is left to the caller to refuse.
int ManagedNodeRccp::hostnameExists(const char* hostname, cu_error_t** error) {
    if (hostname == nullptr) return 0;
    if (*hostname == '\0') {
        if (error) *error = pkg_error(0x18000, kMsgHostnameInvalid, "hostnameExists", nullptr);
        return -1;
    }
    std::shared_lock<std::shared_mutex> read(itsLookupLock);
    return itsIndex.byHostname(hostname) != nullptr ? 1 : 0;
}

int ManagedNodeRccp::universalIdExists(uint64_t universalId, cu_error_t**) {
    // Many nodes may have no id at all, so 0 never counts as taken.
    if (universalId == 0) return 0;
    std::shared_lock<std::shared_mutex> read(itsLookupLock);
    return itsIndex.byId(universalId) != nullptr ? 1 : 0;
}

// Answers 127 when name and id belong to two nodes, 0 for an unknown node, 1 for a known one that
// does not allow the request and 2 for one that does.
int ManagedNodeRccp::isAllowMngReq(const char* hostname, uint64_t universalId, cu_error_t** error) {
    cu_error_t* local = nullptr;
    // hostExists sets the error just on a conflict and does not clear it, so a caller's *error
    // must be null on entry. A caller without one is served by local.
    ManagedNodeRcp* rcp = hostExists(hostname, universalId, error ? error : &local);
    if (local) cu_rel_error_1(local);
    if ((error && *error) || local) return 127;
    if (rcp == nullptr) return 0;
    const uint32_t allow = rcp->getAllowManageReqFlag();
    rcp->unreserve();
    return allow == 1 ? 2 : 1;
}

qv_array_t* ManagedNodeRccp::selectStrMembers(const char* selection) {
    if (selection == nullptr || *selection == '\0') return nullptr;
    // A lone star is shorthand for all hostnames and is turned into a selection the table
    // understands.
    const char* text = std::strcmp(selection, "*") == 0 ? "Hostname?=\"*\"" : selection;
    std::shared_lock<std::shared_mutex> read(itsLookupLock);
    char* columns[] = {Name(kMnHostname)};
    telk_rmf::RMBaseTable* result = nullptr;
    qv_array_t* out = nullptr;
    try {
        result = itsTable->selectText(columns, 1, text);
        const int rows = rmshell::rowCount(result);
        if (rows > 0) {
            // One block for header and elements, cleared, so element_count starts at 0. With no
            // rows nothing is allocated and the result is null.
            out = static_cast<qv_array_t*>(
                std::calloc(1, sizeof(qv_array_t) + sizeof(qv_value_t) * size_t(rows)));
            if (out == nullptr)
                throw RMOperError("selectStrMembers", __LINE__, kFile, "malloc", ENOMEM);
            for (int r = 0; r < rows; ++r) {
                qv_value_t v{};
                result->getFieldByIndex(unsigned(r), Name(kMnHostname), &v);
                // The array takes over the string the table returned. The count grows with each
                // string stored, so after an exception freeStrArray frees exactly those read so
                // far.
                out->elements[out->element_count++] = v;
            }
        }
    } catch (std::exception&) {
        dmsrminfo_trace("selectStrMembers: Exception thrown.");
        freeStrArray(out);
        out = nullptr;
    }
    // Reached with and without an exception, so the selection's result table is closed either way.
    if (result) getRmcp()->getTree()->closeTable(result);
    return out;
}

// Tries the selection on the table and drops the result. Any exception counts as not valid,
// whatever its cause.
bool ManagedNodeRccp::selectionValid(const char* selection) {
    std::shared_lock<std::shared_mutex> read(itsLookupLock);
    char* columns[] = {Name(kMnHostname)};
    try {
        telk_rmf::RMBaseTable* result = itsTable->selectText(columns, 1, selection);
        if (result) getRmcp()->getTree()->closeTable(result);
        return true;
    } catch (std::exception&) {
        return false;
    }
}

qv_array_t* ManagedNodeRccp::getAllRsrcHandles() {
    std::shared_lock<std::shared_mutex> read(itsLookupLock);
    const int rows = rmshell::rowCount(itsTable);
    // With no rows this is an empty array, not null; null means that memory ran out.
    auto* out = static_cast<qv_array_t*>(
        std::calloc(1, sizeof(qv_array_t) + sizeof(qv_value_t) * size_t(rows > 0 ? rows : 0)));
    if (out == nullptr) return nullptr;
    try {
        for (int r = 0; r < rows; ++r) {
            qv_value_t v{};
            itsTable->getFieldByIndex(unsigned(r), Name(kMnResourceHandle), &v);
            out->elements[out->element_count++] = v;
        }
    } catch (std::exception&) {
        // The handles read so far are kept and returned, whereas selectStrMembers gives up its
        // whole list.
        dmsrminfo_trace("getAllRsrcHandles: Exception thrown.");
    }
    return out;
}

// ---- the class's own changes of a node --------------------------------------------------

void ManagedNodeRccp::writeNodeAttr(ManagedNodeRcp* rcp, int id, qv_value_t value,
                                    qv_data_type_t type) {
    // Takes off a pending write-back before the change; a new one is scheduled once the change is
    // in.
    removeTableSyncOp();
    {
        // Exclusive, around both the table and the index, so no look-up sees the new value in one
        // and the old in the other.
        std::unique_lock<std::shared_mutex> write(itsLookupLock);
        itsTable->setFieldByKey(Key(rcp->getResourceHandle()), QV_RSRC_HANDLE_PTR, Name(id), &value,
                                type);
        char* names[] = {Name(id)};
        qv_value_t* values[] = {&value};
        // Matters when id is Hostname or UniversalId; for other columns setColumns finds nothing
        // to do.
        itsIndex.setColumns(*rcp->getResourceHandle(), names, values, 1);
    }
    // After the lock is released: std::shared_mutex is not recursive, so a look-up on this thread
    // under the exclusive lock would hang.
    rcp->attrValChngNotification(value, id);
    scheduleTableSync();
    nodeChanged(nullptr, nullptr);
}

void ManagedNodeRccp::resetAllowManageReqAttr(const char* hostname) {
    telk_rmf::lockRccp hold(this);
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return;
    try {
        // Writes just when the flag is 1, so a repeated call causes no write-back and no
        // notification.
        if (rcp->getAllowManageReqFlag() == 1) {
            qv_value_t v{};
            v.val_uint32 = 0;
            writeNodeAttr(rcp, kMnAllowManageRequest, v, QV_UINT32);
        }
    } catch (std::exception& e) {
        // Exceptions end here after being logged, so the unreserve below is reached on this path
        // too.
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("ManagedNodeRccp::resetAllowManageReqAttr", err);
        cu_rel_error_1(err);
    }
    rcp->unreserve();
}

void ManagedNodeRccp::reqNodeMgmtSuccCB(const char* hostname) {
    dmsrminfo_trace("reqNodeMgmtSuccCB: Entered for %s", hostname ? hostname : "");
    telk_rmf::lockRccp hold(this);
    // A null or unknown hostname gives no node, and the call then does nothing but trace.
    if (ManagedNodeRcp* rcp = getRcpByHostname(hostname)) {
        try {
            qv_value_t v{};
            // Replaces whatever mode the node had, such as the kModePreManaged that a define
            // without a mode stores.
            v.ptr_char = const_cast<char*>(kModeManaged);
            writeNodeAttr(rcp, kMnMode, v, QV_CHAR_PTR);
        } catch (std::exception& e) {
            cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
            dmsrmlog_error("ManagedNodeRccp::reqNodeMgmtSuccCB", err);
            cu_rel_error_1(err);
        }
        rcp->unreserve();
    }
    dmsrminfo_trace("reqNodeMgmtSuccCB: Leaving for %s", hostname ? hostname : "");
}

// Records the state the hub reported. Where itsOnConsole is set, a node whose heartbeat and power
// status are both 0 is removed as well; a heartbeat of 0 with any other power status keeps it.
void ManagedNodeRccp::setHeartbeat(const char* hostname, uint32_t status) {
    if (hostname == nullptr) {
        dmsrminfo_trace("setHeartbeat: hostname NULL");
        return;
    }
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) {
        dmsrminfo_trace("setHeartbeat: hostname %s not a ManagedNode resource", hostname);
        return;
    }
    rcp->setHeartbeat(status);
    dmsrminfo_trace("setHeartbeat: %s %u", hostname, status);
    const bool remove = itsOnConsole && status == 0 && rcp->getPowerStatus() == 0;
    // Copied while the control point is still reserved; after unreserve its own handle may no
    // longer be used.
    qv_resource_handle_t handle = *rcp->getResourceHandle();
    rcp->unreserve();
    // The 0 leaves out the call to the node.
    if (remove) removeResource(&handle, 0);
}

// ---- class attributes -----------------------------------------------------------------

void ManagedNodeRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                              unsigned int count) {
    telk_rmf::lockRccp hold(this);
    rmshell::StdRccp::getClassAttributeValues(resp, ids, count);
}

// The class has one attribute, Variety with id 0, and it is read-only, so each value is refused
// and the choice is just which error. No branch leaves err null on purpose, as it is answered and
// released below.
void ManagedNodeRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                              rm_attribute_value_t* values, unsigned int count) {
    telk_rmf::lockRccp hold(this);
    rmshell::SeenSet seen(1);
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        cu_error_t* err = nullptr;
        if (id != 0)
            err = pkg_common_error(0x10006, "setClassAttributeValues", nullptr,
                                   "setClassAttributeValues");
        else if (seen.seenBefore(0))
            err = pkg_error(0x18004, kMsgDuplicateAttribute, "setClassAttributeValues", nullptr,
                            "Variety");
        else
            err = pkg_common_error(0x10005, "setClassAttributeValues", nullptr, "Variety");
        resp->attributeIdResponse(id, err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
}

telk_rmf::RMRccp* initManagedNode(char* className, rm_object_type_t type,
                                  rmshell::ShellRmcp* rmcp) {
    // The cast is not checked, so the factory needs a VIVIDRmcp, as initDmsCtrl does.
    return new ManagedNodeRccp(className, type, static_cast<VIVIDRmcp*>(rmcp));
}

}  // namespace vivid
