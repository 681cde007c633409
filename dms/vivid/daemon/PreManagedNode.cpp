// Zyb.PreManagedNode: the class, its nodes and their conversion.
#include "PreManagedNode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ManagedNode.h"
#include "VividRmcp.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "rmshell/StdOps.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {

using telk_rmf::RMOperError;

namespace {

constexpr const char* kFile = "dms/vivid/PreManagedNode";
constexpr const char* kClassTable = "/Zyb/PreManagedNode/Class";
constexpr unsigned int kVariety = 1;
// A bit mask with the bit of variety 1 set, so its value is 2. The attribute tables below carry it
// in each row.
constexpr uint64_t kVarieties = uint64_t(1) << kVariety;
// This 0 and the next are positions in two different tables: ConfigChanged is row 0 of the node's
// dynamic attributes, ResourceDefined row 0 of the class's.
constexpr int kConfigChanged = 0;
constexpr int kResourceDefined = 0;

// The class attribute table keeps the address of this value as the default for Variety, so it
// needs static storage.
const uint32_t kOne = 1;

}  // namespace

telk_rmf::RMPersAttrDefs kPreManagedNodeClassAttrs[1] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kVarieties}};

#define PM_STR(name, props) \
    { name, QV_CHAR_PTR, nullptr, nullptr, 0, props, kVarieties }
// A row's position is its attribute id: Name() and the define and convert code index this table
// directly with the kPm constants. Moving a row means changing those constants and the two bit
// lists with it. There are 30 rows, and InList can hold ids only up to 31. The third and fourth
// fields are null, so no row here brings a default value.
telk_rmf::RMPersAttrDefs kPreManagedNodeAttrs[kPmAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kVarieties},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, kVarieties},
    PM_STR("Hostname", 0x7),
    PM_STR("InstallAdapterMacaddr", 0xb),
    PM_STR("HWType", 0xb),
    PM_STR("HWModel", 0xb),
    PM_STR("HWSerialNum", 0xb),
    PM_STR("LParID", 0xb),
    PM_STR("Name", 0x33),
    PM_STR("ConsolePortNum", 0xb),
    PM_STR("ConsoleServerName", 0xb),
    PM_STR("HWControlPoint", 0xb),
    PM_STR("HWControlNodeId", 0xb),
    PM_STR("InstallOSName", 0xb),
    PM_STR("InstallDistributionVersion", 0xb),
    PM_STR("InstallDistributionName", 0xb),
    PM_STR("InstallKernelVersion", 0xb),
    PM_STR("InstallDiskType", 0xb),
    PM_STR("InstallDisk", 0xb),
    PM_STR("InstallMethod", 0xb),
    PM_STR("ConsoleMethod", 0xb),
    PM_STR("ConsoleServerNumber", 0xb),
    PM_STR("PowerMethod", 0xb),
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, kVarieties},
    PM_STR("InstallDyxVersion", 0xb),
    PM_STR("ManagementServer", 0xb),
    PM_STR("InstallAdapterType", 0xb),
    PM_STR("InstallAdapterSpeed", 0xb),
    PM_STR("InstallAdapterDuplex", 0xb),
    PM_STR("InstallPkgArchitecture", 0xb)};
#undef PM_STR

telk_rmf::RMDynAttrDefs kPreManagedNodeClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties}};
// At the node ConfigChanged carries a number, which reportDynAttributeValues fills in; the
// attribute of the same name in the class table has no value.
telk_rmf::RMDynAttrDefs kPreManagedNodeDyn[1] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 1, kVarieties}};

namespace {

const rmshell::StdErrors& stdErrors() { return nodekeeperdErrors(); }

const rmshell::ClassAttrs& preManagedNodeAttrs() {
    // Built once, at the first call, and shared by the class and all its nodes.
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kPreManagedNodeClassAttrs), rmshell::AttrTable(kPreManagedNodeAttrs),
        rmshell::AttrTable(kPreManagedNodeClassDyn), rmshell::AttrTable(kPreManagedNodeDyn)};
    return attrs;
}

// The cast only suits calls that take char*. The name belongs to the table and must not be changed
// or freed, and the id is not checked here.
char* Name(int id) { return const_cast<char*>(kPreManagedNodeAttrs[id].pName); }

// Bit `id % 8` of byte `id / 8`: id 10 is bit 2 of byte 1. An id outside 0 to 31 counts as not
// listed.
bool InList(const unsigned char (&bits)[4], int id) {
    return id >= 0 && id < 32 && (bits[id / 8] >> (id % 8)) & 1;
}

// A Hostname a pre-managed node may take (caller holds the class lock):
// null, or the error refusing it.
cu_error_t* CheckHostname(PreManagedNodeRccp* rccp, const char* hostname, const char* routine) {
    // The form is checked first, so the table is searched only for a well-formed name.
    if (!validHostname(hostname)) return pkg_error(0x18000, kMsgHostnameInvalid, routine, nullptr);
    cu_error_t* err = nullptr;
    const int exists = rccp->hostnameExists(hostname, &err);
    if (err) return err;
    if (exists == 1) return pkg_error(0x10006, kMsgHostnameUsed, routine, nullptr, hostname);
    return nullptr;
}

}  // namespace

// ---- the class ------------------------------------------------------------------------

PreManagedNodeRccp::PreManagedNodeRccp(const char* className, rm_object_type_t type,
                                       VIVIDRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, preManagedNodeAttrs(), stdErrors()) {
    telk_rmf::RMTree* tree = rmcp->getTree();
    // The tree is mounted while the tables are opened and the stored nodes read, and unmounted on
    // both ways out.
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, kClassTable, kPreManagedNodeClassAttrs, 1,
                                                   "Variety"));
        itsTable = openResourceTable(rmcp, kPreManagedNodeResources, kPreManagedNodeAttrs,
                                     kPmAttrCount, 0);
        setResourceTable(itsTable);
        // Makes one object for each stored row. The pointers are not kept here; deleteRcps later
        // reaches the objects through the class.
        forEachStoredResource(itsTable, [this](const qv_resource_handle_t* h, unsigned v) {
            telk_rmf::RMNewRcp<PreManagedNodeRcp>(h, this, v);
        });
    } catch (...) {
        // A constructor that throws gets no destructor call for its own class, so the clean-up of
        // the destructor is repeated here: nodes first, then the tables they use.
        tree->unmountTree();
        rmshell::deleteRcps(*this);
        closeTables();
        throw;
    }
    tree->unmountTree();
}

PreManagedNodeRccp::~PreManagedNodeRccp() {
    // The nodes go before the tables are closed, since their methods work on the class's table.
    rmshell::deleteRcps(*this);
    closeTables();
    itsTable = nullptr;
}

int PreManagedNodeRccp::hostnameExists(const char* hostname, cu_error_t** error) {
    if (hostname == nullptr) return 0;
    // Quoting makes the name a string literal of the selection, so that no character in it is read
    // as part of the expression. Running out of memory is thrown, not returned through `error`.
    std::unique_ptr<char, void (*)(void*)> q(cu_quote_expr_string_1(hostname), std::free);
    if (!q)
        throw RMOperError("PreManagedNodeRccp::hostnameExists", __LINE__, kFile, "quote", ENOMEM);
    return pMNodeExists((std::string("Hostname==") + q.get()).c_str(), error);
}

int PreManagedNodeRccp::pMNodeExists(const char* selection, cu_error_t**) {
    // One column is enough, as only the number of rows matters. The result is a table of its own
    // and has to be closed after counting.
    char* columns[] = {Name(kPmHostname)};
    telk_rmf::RMBaseTable* result = itsTable->selectText(columns, 1, selection);
    const int rows = rmshell::rowCount(result);
    getRmcp()->getTree()->closeTable(result);
    return rows > 0 ? 1 : 0;
}

// Checks the given values, then writes the row and makes the node object as one step, all under
// the class lock. The answer and the ResourceDefined report follow once the lock is released.
void PreManagedNodeRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp,
                                        qv_structured_data_t*, rm_attribute_value_t* values,
                                        unsigned int count) {
    constexpr const char* kRoutine = "defineResource";
    cu_error_t* error = nullptr;
    qv_resource_handle_t handle{};
    bool made = false;
    {
        // The uniqueness check and the new row under one hold: two defines
        // of one host name cannot both pass it.
        telk_rmf::lockRccp hold(this);
        rmshell::SeenSet seen(kPmAttrCount);
        const char* hostname = nullptr;
        bool givenNodeIds = false;
        // Stops at the first error, so the caller is told of one problem even when several values
        // are wrong.
        for (unsigned i = 0; i < count && error == nullptr; ++i) {
            const rm_attribute_value_t& v = values[i];
            const int id = v.rm_attribute_id;
            // The range must be tested before the id is used as an index into the attribute table.
            if (id < 0 || id >= kPmAttrCount) {
                error = pkg_common_error(0x10006, kRoutine, nullptr, kRoutine);
                break;
            }
            const telk_rmf::RMPersAttrDefs& a = kPreManagedNodeAttrs[id];
            // The order of the tests matters: the data type is confirmed before the Hostname
            // branch reads the value as a string pointer.
            if (seen.has(id))
                error = pkg_error(0x18004, kMsgDuplicateAttribute, kRoutine, nullptr, a.pName);
            else if (v.rm_data_type != a.dataType)
                error = pkg_common_error(0x10014, kRoutine, nullptr, a.pName);
            else if (InList(PreManagedNodeInvAttrList, id))
                error = pkg_error(0x10006, kMsgNotAtDefine, kRoutine, nullptr, a.pName);
            else if (id == kPmHostname)
                error = CheckHostname(this, hostname = v.rm_value.ptr_char, kRoutine);
            seen.mark(id);
            givenNodeIds = givenNodeIds || id == kPmNodeIDs;
        }
        // Can only run after the loop, when all given ids are marked. The first required attribute
        // not among them is named in the error.
        for (int id = 0; error == nullptr && id < kPmAttrCount; ++id)
            if (InList(PreManagedNodeReqdAttrList, id) && !seen.has(id))
                error = pkg_error(0x18006, kMsgRequired, kRoutine, nullptr, Name(id));
        if (error == nullptr) {
            PreManagedNodeRcp* rcp = nullptr;
            try {
                makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &handle);
                rmshell::NewRow row;
                qv_value_t v{};
                v.ptr_rsrc_handle = &handle;
                row.add(Name(kPmResourceHandle), v, QV_RSRC_HANDLE_PTR);
                // Cleared before each reuse so that nothing of the previous member is left in the
                // union.
                v = {};
                v.val_uint32 = kVariety;
                row.add(Name(kPmVariety), v, QV_UINT32);
                // This server's node id is filled in only when the caller gave no NodeIDs, so the
                // column is not added twice.
                if (!givenNodeIds)
                    row.addNodeIds(getRmcp()->getNodeId(), "PreManagedNodeRccp::DefineResource",
                                   kFile);
                v = {};
                // Name starts as a copy of Hostname; setAttributeValues keeps the two equal later.
                v.ptr_char = const_cast<char*>(hostname);
                row.add(Name(kPmName), v, QV_CHAR_PTR);
                row.addValues(attrs().persRes, values, count);
                // The object is made before the row is stored. If storing then throws, the handler
                // deletes the object, and neither half is left alone. The nothrow form returns
                // null, which is turned into the same kind of exception.
                rcp = telk_rmf::RMNewRcp<PreManagedNodeRcp>(std::nothrow, &handle, this, kVariety);
                if (rcp == nullptr)
                    throw RMOperError("PreManagedNodeRccp::DefineResource", __LINE__, kFile,
                                      "new PreManagedNodeRcp", ENOMEM);
                row.addTo(itsTable);
                // Set only once the row is in the table; the response and the report both depend
                // on it.
                made = true;
            } catch (std::exception& e) {
                if (rcp) rcp->deleteRcp();
                error = telk_rmf::RMMapExceptionToError(e);
                dmsrmlog_error("PreManagedNodeRccp::defineResource", error);
            }
        }
    }
    resp->defineResourceResponse(made ? &handle : nullptr, error);
    // Released only after the response has been given the error.
    if (error) cu_rel_error_1(error);
    if (made) {
        int defined = kResourceDefined;
        reportDynAttributeValues(&defined, 1, nullptr);
    }
}

void PreManagedNodeRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                           qv_structured_data_t*, qv_resource_handle_t* handles,
                                           unsigned int count) {
    // The two callbacks are empty: this class has no objection of its own to a removal and nothing
    // extra to tidy up.
    undefineEach(
        resp, handles, count, count == 0 ? 1 : count,
        [](telk_rmf::RMRcp&) -> cu_error_t* { return nullptr; }, [](telk_rmf::RMRcp&) {});
}

// ---- one pre-managed node -------------------------------------------------------------

PreManagedNodeRcp::PreManagedNodeRcp(const qv_resource_handle_t* handle, PreManagedNodeRccp* rccp,
                                     unsigned int variety)
    : rmshell::StdRcp(handle, rccp, variety, preManagedNodeAttrs(), stdErrors()) {}

// Ids other than ConfigChanged, or ones not being monitored, are passed over. The send is made
// even if the list ends up empty.
void PreManagedNodeRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                                 telk_rmf::RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    for (unsigned i = 0; i < count; ++i)
        if (ids[i] == kConfigChanged && testMonitoringFlag(kConfigChanged)) {
            rm_attribute_value_t v{};
            v.rm_attribute_id = kConfigChanged;
            v.rm_data_type = QV_UINT32;
            v.rm_value.val_uint32 = itsConfigChanged;
            values.push_back(v);
        }
    rmshell::sendDynValues(*this, values, resp);
}

// Takes the class lock first and the node lock second. Code that needs both must keep this order,
// or two threads could wait for each other.
void PreManagedNodeRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                           rm_attribute_value_t* values, unsigned int count) {
    constexpr const char* kRoutine = "setAttributeValues";
    PreManagedNodeRccp* rccp = getRccp();
    // A new Hostname is checked against every node under the class lock.
    telk_rmf::lockRccp classHold(rccp);
    telk_rmf::lockRcp hold(this);
    rmshell::Hooks hooks;
    // Runs CheckHostname, which relies on the class lock taken above: two nodes cannot be given
    // the same new name at the same time.
    hooks.checkSet = [&](const rm_attribute_value_t& v) -> cu_error_t* {
        return v.rm_attribute_id == kPmHostname ? CheckHostname(rccp, v.rm_value.ptr_char, kRoutine)
                                                : nullptr;
    };
    // The change is reported with ConfigChanged 1, then it is back to 0.
    itsConfigChanged = 1;
    const std::vector<rm_attribute_value_t> written =
        rmshell::setAttributeValues(*this, attrs(), errors(), resp, values, count, hooks);
    itsConfigChanged = 0;
    // Goes through the values actually written, so a refused Hostname leaves Name alone. Changing
    // Hostname from "n1" to "n2" sets Name to "n2" as well.
    for (const rm_attribute_value_t& v : written)
        if (v.rm_attribute_id == kPmHostname) {
            qv_value_t name = v.rm_value;
            rccp->getTable()->setFieldByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                            Name(kPmName), &name, QV_CHAR_PTR);
        }
}

// Action 0, the conversion, is the only one known. The response is completed here for both
// branches, so convertToManagedNode must not complete it itself.
void PreManagedNodeRcp::invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                                     qv_structured_data_t* input) {
    if (actionId == 0) {
        convertToManagedNode(resp, actionId, input);
    } else {
        cu_error_t* err = pkg_common_error(0x1000e, "invokeAction", nullptr);
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
}

// Reads the node's row, translates it into managed-node attributes, and has the other class create
// or update the resource. The answer is the new handle or an error. The pre-managed node itself is
// not removed here.
void PreManagedNodeRcp::convertToManagedNode(telk_rmf::RMActionResponse* resp, int actionId,
                                             qv_structured_data_t* input) {
    constexpr const char* kRoutine = "convertToManagedNode";
    cu_error_t* err = nullptr;
    // Stays 0 when the action comes without input; with input, exactly one 64-bit unsigned element
    // is accepted.
    uint64_t universalId = 0;
    if (input != nullptr) {
        if (input->element_count != 1)
            err = pkg_error(0x102, kMsgConvertCount, kRoutine, nullptr);
        else if (input->elements[0].data_type != QV_UINT64)
            err = pkg_error(0x10014, kMsgConvertType, kRoutine, nullptr);
        else
            universalId = input->elements[0].value.val_uint64;
    }
    // The cast gives null both when the class is not found and when the object is of another type,
    // so the one test below covers both. An input error found earlier takes precedence.
    auto* managed =
        dynamic_cast<ManagedNodeRccp*>(getRccp()->getRmcp()->findRccpByName("Zyb.ManagedNode"));
    if (err == nullptr && managed == nullptr)
        err = pkg_error(0x18000, kMsgUnknownClass, kRoutine, nullptr, "Zyb.ManagedNode");
    if (err) {
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
        return;
    }
    // The node's whole row, carried by name to the managed node's
    // attributes (its handle, variety, name and node list are its own).
    std::vector<char*> names;
    // `names`, `row` and `slots` run in parallel by attribute id, so row[id] receives the column
    // called Name(id).
    for (int id = 0; id < kPmAttrCount; ++id) names.push_back(Name(id));
    // The values start zeroed, so freeRow may run even if the read fails before filling them:
    // freeing null does nothing.
    std::vector<qv_value_t> row(kPmAttrCount);
    std::vector<qv_value_t*> slots;
    for (qv_value_t& v : row) slots.push_back(&v);
    // Variety is the one number held in the union itself, and freeing it would treat that number
    // as an address. The other columns are pointers, all released through ptr_char.
    auto freeRow = [&] {
        for (int id = 0; id < kPmAttrCount; ++id)
            if (kPreManagedNodeAttrs[id].dataType != QV_UINT32) std::free(row[size_t(id)].ptr_char);
    };
    try {
        // The node lock covers only the read and is gone before the managed-node class is called.
        telk_rmf::lockRcp hold(this);
        getRccp()->getTable()->getFieldsByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                              names.data(), slots.data(), kPmAttrCount);
    } catch (std::exception& e) {
        err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("PreManagedNodeRcp::convertToManagedNode", err);
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
        freeRow();
        return;
    }
    const rmshell::AttrTable& target = managedNodeAttrs().persRes;
    std::vector<rm_attribute_value_t> list;
    for (int id = 0; id < kPmAttrCount; ++id) {
        if (id == kPmResourceHandle || id == kPmVariety || id == kPmName || id == kPmNodeIDs)
            continue;
        // The two classes number their attributes differently, so the name is the link. An
        // attribute the managed node does not have is left out.
        const int to = target.find(Name(id));
        if (to < 0) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = to;
        v.rm_data_type = kPreManagedNodeAttrs[id].dataType;
        // Only the pointer is copied. The strings still belong to `row`, so freeRow has to wait
        // until createOrUpdateResource is done with the list.
        v.rm_value = row[size_t(id)];
        // A column never set reads as no string: the managed node's own
        // default stands.
        if (v.rm_data_type == QV_CHAR_PTR && v.rm_value.ptr_char == nullptr) continue;
        list.push_back(v);
    }
    // Added by hand because no pre-managed attribute holds it; it is sent even when it is 0.
    rm_attribute_value_t uid{};
    uid.rm_attribute_id = kMnUniversalId;
    uid.rm_data_type = QV_UINT64;
    uid.rm_value.val_uint64 = universalId;
    list.push_back(uid);
    const char* hostname = row[kPmHostname].ptr_char;
    qv_resource_handle_t* made = managed->createOrUpdateResource(hostname, universalId, list.data(),
                                                                 unsigned(list.size()), &err);
    // An update that is refused still returns the node's handle, with the
    // error: the error is the answer.
    if (made == nullptr || err != nullptr) {
        // The handle is this function's to free on both branches, including a refused update that
        // returned one.
        std::free(made);
        if (err == nullptr) err = pkg_common_error(0x10008, kRoutine, nullptr);
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
    } else {
        qv_structured_data_t out{};
        out.element_count = 1;
        out.elements[0].data_type = QV_RSRC_HANDLE_PTR;
        // `out` only points at the handle, so it is freed after the response has been sent.
        out.elements[0].value.ptr_rsrc_handle = made;
        resp->actionResponse(actionId, &out);
        std::free(made);
    }
    freeRow();
}

telk_rmf::RMRccp* initPreManagedNode(char* className, rm_object_type_t type,
                                     rmshell::ShellRmcp* rmcp) {
    // The cast is not checked at run time: the caller must pass an object that really is a
    // VIVIDRmcp.
    return new PreManagedNodeRccp(className, type, static_cast<VIVIDRmcp*>(rmcp));
}

}  // namespace vivid
