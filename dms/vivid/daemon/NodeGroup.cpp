// Zyb.NodeGroup: the class (define, undefine, the member-list checks), the
// expansion of groups into node names, and its two timers.
#include "NodeGroup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "ManagedNode.h"
#include "VividRmcp.h"
#include "nodeutil/cu_ext.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {

using telk_rmf::RMOperError;

namespace {

constexpr const char* kFile = "dms/vivid/NodeGroup";
constexpr const char* kClassTable = "/Zyb/NodeGroup/Class";
constexpr unsigned int kVariety = 1;
// Bit n stands for variety n, so variety 1 gives 1 << 1 = 2. The attribute definitions below carry
// this mask, and defined rows store kVariety itself.
constexpr uint64_t kVarieties = uint64_t(1) << kVariety;
constexpr double kDebounceSeconds = 1.0;

// The default of the class attribute Variety is given by address, so the value has to be an object
// that lives as long as the definitions table.
const uint32_t kOne = 1;

const rmshell::StdErrors& stdErrors() { return nodekeeperdErrors(); }

// The table calls take column names as char*, hence the cast. The string belongs to
// kNodeGroupAttrs and must not be freed.
char* Col(int id) { return const_cast<char*>(kNodeGroupAttrs[id].pName); }

// Tests the bit for an attribute id in a one-byte list. With 0x43, id 6 gives 0x43 >> 6 = 1, so it
// is listed; id 2 gives 0x10, whose low bit is 0, so it is not. An id outside 0 to 7 counts as not
// listed, which also keeps the shift in range.
bool InList(const unsigned char (&bits)[1], int id) {
    return id >= 0 && id < 8 && (bits[0] >> id) & 1;
}

// The key borrows the handle and copies nothing, so the handle must outlive the table call that
// uses the key.
qv_value_t Key(const qv_resource_handle_t* handle) {
    qv_value_t k{};
    k.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
    return k;
}

// An ordered list of unique names: a name joins at the end, once.
class UniqueList {
  public:
    // Names already in the list count as seen. This lets several calls in a row extend one list,
    // each with its own UniqueList, without adding a name twice.
    explicit UniqueList(Names& names) : itsNames(names) {
        for (const std::string& n : names) itsSeen.insert(n);
    }
    void add(const std::string& name) {
        if (itsSeen.insert(name).second) itsNames.push_back(name);
    }
    bool has(const std::string& name) const { return itsSeen.count(name) != 0; }

  private:
    Names& itsNames;
    std::unordered_set<std::string> itsSeen;
};

// The selection of the groups named `name`; the name is quoted, so that a
// quote in it cannot select another group.
std::string NameSelection(const std::string& name) {
    // The quoted string comes from the C heap, so it is released with std::free, also when
    // building the result throws.
    std::unique_ptr<char, void (*)(void*)> q(cu_quote_expr_string_1(name.c_str()), std::free);
    if (!q) throw RMOperError("NameSelection", __LINE__, kFile, "cu_quote_expr_string_1", ENOMEM);
    return std::string("Name==") + q.get();
}

// The registry gives each value in one block, an array with its strings.
void FreeRowValues(qv_value_t* v) {
    // Lists the columns whose value is a pointer; ValidateNodes holds a number and must stay out.
    // Slots that were not filled are null from the zeroed array, and free accepts null.
    for (int id : {kNgResourceHandle, kNgName, kNgMemberList, kNgSelectStr, kNgExpMemberList})
        std::free(v[id].ptr_char);
}

// Copies everything out of the value blocks, so the caller can free them straight afterwards. A
// null string becomes an empty one, and a null handle leaves row.handle as it was.
void ToRow(const qv_value_t* v, GroupRow& row) {
    if (v[kNgResourceHandle].ptr_rsrc_handle) row.handle = *v[kNgResourceHandle].ptr_rsrc_handle;
    row.name = v[kNgName].ptr_char ? v[kNgName].ptr_char : "";
    row.validate = v[kNgValidateNodes].val_uint32;
    row.members = namesOf(v[kNgMemberList].ptr_array);
    row.selectStr = v[kNgSelectStr].ptr_char ? v[kNgSelectStr].ptr_char : "";
    row.expanded = namesOf(v[kNgExpMemberList].ptr_array);
}

// The columns a row is read with (all but Variety and NodeIDs).
constexpr int kRowColumns[] = {kNgResourceHandle, kNgName,      kNgValidateNodes,
                               kNgMemberList,     kNgSelectStr, kNgExpMemberList};

// Shared by the reads by key, by row index and from a selection result: the caller's function
// makes the table call, while this one prepares the slots and frees the values. names and slots
// run in parallel, one pair for each id in kRowColumns.
void ReadColumns(const std::function<void(char**, qv_value_t**, unsigned)>& read, GroupRow& row) {
    // Zeroed because FreeRowValues also runs after a read that failed partway, when some slots
    // were not filled.
    qv_value_t v[kNgAttrCount] = {};
    std::vector<char*> names;
    std::vector<qv_value_t*> slots;
    for (int id : kRowColumns) {
        names.push_back(Col(id));
        slots.push_back(&v[id]);
    }
    try {
        read(names.data(), slots.data(), unsigned(names.size()));
    } catch (...) {
        FreeRowValues(v);
        throw;
    }
    ToRow(v, row);
    FreeRowValues(v);
}

}  // namespace

telk_rmf::RMPersAttrDefs kNodeGroupClassAttrs[1] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kVarieties}};

// The order must match enum NodeGroupAttr, because the code indexes this table by attribute id,
// for example kNodeGroupAttrs[kNgName]. An entry added or moved here needs the same change in the
// enum and in the one-byte attribute lists.
telk_rmf::RMPersAttrDefs kNodeGroupAttrs[kNgAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kVarieties},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, kVarieties},
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x07, kVarieties},
    {"ValidateNodes", QV_UINT32, nullptr, nullptr, 0, 0x2b, kVarieties},
    {"MemberList", QV_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0x0b, kVarieties},
    {"SelectStr", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0b, kVarieties},
    {"ExpMemberList", QV_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0x31, kVarieties},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, kVarieties}};

// Positions count here too: defineResource reports ResourceDefined as index 0.
telk_rmf::RMDynAttrDefs kNodeGroupClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 1, kVarieties}};

// The order follows enum NodeGroupDyn.
telk_rmf::RMDynAttrDefs kNodeGroupDyn[kNgDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 1, kVarieties},
    {"MembershipChanged", QV_SD_PTR, nullptr, VIZ_STATE, 1, kVarieties}};

// Built at the first call and kept for the life of the process, so the reference handed to the
// base class stays valid.
const rmshell::ClassAttrs& nodeGroupAttrs() {
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kNodeGroupClassAttrs), rmshell::AttrTable(kNodeGroupAttrs),
        rmshell::AttrTable(kNodeGroupClassDyn), rmshell::AttrTable(kNodeGroupDyn)};
    return attrs;
}

// Builds the array and its strings on the C heap; the caller owns the result and releases it with
// freeStrArray. No names give an array with a count of 0, not null.
qv_array_t* makeStrArray(const Names& names) {
    auto* a = static_cast<qv_array_t*>(
        std::calloc(1, sizeof(qv_array_t) + sizeof(qv_value_t) * names.size()));
    if (a == nullptr) throw RMOperError("makeStrArray", __LINE__, kFile, "malloc", ENOMEM);
    for (const std::string& n : names) {
        char* copy = strdup(n.c_str());
        if (copy == nullptr) {
            freeStrArray(a);
            throw RMOperError("makeStrArray", __LINE__, kFile, "strdup", ENOMEM);
        }
        // The count grows only after a copy has succeeded, so when a later strdup fails, the array
        // passed to freeStrArray counts just the filled slots.
        a->elements[a->element_count++].ptr_char = copy;
    }
    return a;
}

// Copies the strings and leaves the array with its owner. A null element becomes an empty name, so
// the result has as many entries as the array.
Names namesOf(const qv_array_t* array) {
    Names out;
    if (array == nullptr) return out;
    for (uint32_t i = 0; i < array->element_count; ++i)
        out.emplace_back(array->elements[i].ptr_char ? array->elements[i].ptr_char : "");
    return out;
}

// ---- construction ---------------------------------------------------------------------

NodeGroupRccp::NodeGroupRccp(const char* className, rm_object_type_t type, VIVIDRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, nodeGroupAttrs(), stdErrors()) {
    // The tree stays mounted while the class table and the resource table are opened and the
    // stored groups get their control points. Expansion comes afterwards, since it finds the
    // groups through those tables and control points.
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(
            telk_rmf::RMCreateClassTable(tree, kClassTable, kNodeGroupClassAttrs, 1, "Variety"));
        itsTable = openSyncedTable(rmcp, kNodeGroupResources, kNodeGroupAttrs, kNgAttrCount,
                                   "NodeGroupRccp::NodeGroupRccp");
        setResourceTable(itsTable);
        forEachStoredResource(itsTable, [this](const qv_resource_handle_t* h, unsigned v) {
            telk_rmf::RMNewRcp<NodeGroupRcp>(h, this, v);
        });
    } catch (...) {
        // The destructor does not run when a constructor throws, so the control points and tables
        // made so far are released here before the exception goes on.
        tree->unmountTree();
        rmshell::deleteRcps(*this);
        closeTables();
        throw;
    }
    tree->unmountTree();
    itsScheduler = new telk_rmf::RMSchedule();
    {
        telk_rmf::lockRccp hold(this);
        // Brings the stored expansions up to date at start with both report arguments 0. The hub's
        // table is then sent whole, after the expansions, so that it gets the refreshed lists.
        updateExpMemListAll(0, 0, nullptr);
        sendAllNodeGroupsMONITORD();
    }
    // Attached last: from here on the managed-node class may call in, and those calls need the
    // scheduler and the table.
    if (ManagedNodeRccp* nodes = managedNodes()) nodes->attachGroups(this);
}

NodeGroupRccp::~NodeGroupRccp() {
    // The managed-node class calls in no more; a call under way ends first.
    if (ManagedNodeRccp* nodes = managedNodes()) nodes->attachGroups(nullptr);
    // The timers use the table and the control points, so the scheduler goes before either of
    // them.
    delete itsScheduler;
    itsScheduler = nullptr;
    try {
        // A delayed table sync that was still pending is gone with the scheduler, so unsaved
        // changes are written here. A failure is logged and must not leave the destructor.
        if (itsTable) itsTable->sync();
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRccp::~NodeGroupRccp", err);
        cu_rel_error_1(err);
    }
    rmshell::deleteRcps(*this);
    closeTables();
    itsTable = nullptr;
}

VIVIDRmcp* NodeGroupRccp::getVividRmcp() { return static_cast<VIVIDRmcp*>(getRmcp()); }

// Looked up by name at each call. The result is null when the class is not registered or has
// another type, so callers have to test it.
ManagedNodeRccp* NodeGroupRccp::managedNodes() {
    return dynamic_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("Zyb.ManagedNode"));
}

void NodeGroupRccp::getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                            unsigned int count) {
    telk_rmf::lockRccp hold(this);
    rmshell::StdRccp::getClassAttributeValues(resp, ids, count);
}

void NodeGroupRccp::setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                            rm_attribute_value_t* values, unsigned int count) {
    telk_rmf::lockRccp hold(this);
    rmshell::StdRccp::setClassAttributeValues(resp, values, count);
}

// ---- rows ---------------------------------------------------------------------------------

bool NodeGroupRccp::readRow(const qv_resource_handle_t& handle, GroupRow& row) {
    // A failure to read the row is reported as false and does not throw. The handle is then set
    // from the argument, so the row carries the one it was asked for.
    try {
        ReadColumns(
            [&](char** names, qv_value_t** slots, unsigned n) {
                itsTable->getFieldsByKey(Key(&handle), QV_RSRC_HANDLE_PTR, names, slots, n);
            },
            row);
        row.handle = handle;
        return true;
    } catch (std::exception&) {
        dmsrminfo_trace("NodeGroupRccp::readRow: Exception thrown.");
        return false;
    }
}

// Returns copies of all rows, not a view of the table. Callers change the table while they walk
// the result, for instance nodeDelOrChangeCB when it stores new member lists.
std::vector<GroupRow> NodeGroupRccp::allRows() {
    std::vector<GroupRow> rows;
    const int n = rmshell::rowCount(itsTable);
    for (int r = 0; r < n; ++r) {
        GroupRow row;
        ReadColumns(
            [&](char** names, qv_value_t** slots, unsigned count) {
                itsTable->getFieldsByIndex(unsigned(r), names, slots, count);
            },
            row);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<GroupRow> NodeGroupRccp::rowsNamed(const std::string& name) {
    std::vector<char*> columns;
    for (int id : kRowColumns) columns.push_back(Col(id));
    telk_rmf::RMBaseTable* result =
        itsTable->selectText(columns.data(), unsigned(columns.size()), NameSelection(name).c_str());
    std::vector<GroupRow> rows;
    try {
        const int n = rmshell::rowCount(result);
        // Two rows are enough to tell none, exactly one and more than one apart, which is what the
        // callers need.
        for (int r = 0; r < n && r < 2; ++r) {
            GroupRow row;
            ReadColumns(
                [&](char** names, qv_value_t** slots, unsigned count) {
                    result->getFieldsByIndex(unsigned(r), names, slots, count);
                },
                row);
            rows.push_back(std::move(row));
        }
    } catch (...) {
        // The selection result is a table of its own and has to be closed on the failure path as
        // well as on the normal one.
        getRmcp()->getTree()->closeTable(result);
        throw;
    }
    getRmcp()->getTree()->closeTable(result);
    return rows;
}

// ---- member-list checks -------------------------------------------------------------------

int NodeGroupRccp::ngExist(const std::string& name, cu_error_t** error) {
    try {
        return rowsNamed(name).empty() ? 0 : 1;
    } catch (std::exception& e) {
        *error = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRccp::ngExist", *error);
        return -1;
    }
}

int NodeGroupRccp::isValidateMembersSet(const std::string& name, cu_error_t** error) {
    try {
        const std::vector<GroupRow> rows = rowsNamed(name);
        // Exactly one row is required. With none or two the answer would be ambiguous, so both end
        // in the error below.
        if (rows.size() == 1) return rows[0].validate == 1 ? 1 : 0;
        *error = pkg_error(0x109, kMsgUnexpected, "isValidateMembersSet", nullptr,
                           "isValidateMembersSet");
    } catch (std::exception& e) {
        *error = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRccp::isValidateMembersSet", *error);
    }
    return -1;
}

int NodeGroupRccp::isMemberofOtherNG(const std::string& name) {
    // Nested groups are stored with a leading "+". For the group "web" the search is for "+web",
    // while a plain "web" entry is a host name and does not count.
    const std::string entry = "+" + name;
    try {
        for (const GroupRow& row : allRows()) {
            // A group's own row is skipped, so an entry for itself does not make it a member of
            // another group.
            if (row.name == name) continue;
            for (const std::string& m : row.members)
                if (m == entry) return 1;
        }
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRccp::isMemberofOtherNG", err);
        cu_rel_error_1(err);
    }
    return 0;
}

// Compares the entries as they are written, so "web" and "+web" are different, the first being a
// host and the second a group.
int NodeGroupRccp::checkForDuplicateStrings(const Names& names) {
    std::unordered_set<std::string> seen;
    for (const std::string& n : names)
        if (!seen.insert(n).second) return 1;
    return 0;
}

int NodeGroupRccp::validateSelectStr(const char* selection) {
    // No selection, an empty one and "*" are accepted without asking the managed-node class. Any
    // other selection is invalid when that class is not there.
    if (selection == nullptr || *selection == '\0' || std::strcmp(selection, "*") == 0) return 1;
    ManagedNodeRccp* nodes = managedNodes();
    return nodes != nullptr && nodes->selectionValid(selection) ? 1 : 0;
}

// Stops at the first bad entry and leaves its error in *error. Group entries are checked whatever
// `validate` is; host names are looked up only when it is 1.
int NodeGroupRccp::validateMembers(const Names& members, uint32_t validate,
                                   const std::string& group, cu_error_t** error) {
    constexpr const char* kRoutine = "validateMembers";
    ManagedNodeRccp* nodes = managedNodes();
    for (const std::string& m : members) {
        if (!m.empty() && m[0] == '+') {
            const std::string name = m.substr(1);
            const int exists = ngExist(name, error);
            // A negative result means that the called check has already filled *error, so it is
            // passed on unchanged.
            if (exists < 0) return 0;
            if (exists == 0) {
                *error = pkg_error(0x105, kMsgNotAGroup, kRoutine, nullptr, name.c_str());
                return 0;
            }
            // Comes after the existence check because the walk fails with an unexpected error for
            // a group that is not there, which would hide the clearer "not a group" message.
            const int cyclic = checkForCyclicDep(group, name, error);
            if (cyclic < 0) return 0;
            if (cyclic == 1) {
                *error = pkg_error(0x105, kMsgCyclicGroups, kRoutine, nullptr, name.c_str());
                return 0;
            }
            // A validated group may nest only validated groups; otherwise unchecked host names
            // could enter it through the nested one.
            if (validate == 1) {
                const int v = isValidateMembersSet(name, error);
                if (v < 0) return 0;
                if (v == 0) {
                    *error =
                        pkg_error(0x105, kMsgGroupNotValidated, kRoutine, nullptr, name.c_str());
                    return 0;
                }
            }
        } else if (validate == 1) {
            // Without the managed-node class no host name can be confirmed, so each counts as
            // unknown.
            const int exists = nodes ? nodes->hostnameExists(m.c_str(), error) : 0;
            if (exists < 0) return 0;
            if (exists == 0) {
                *error = pkg_error(0x105, kMsgNotANode, kRoutine, nullptr, m.c_str());
                return 0;
            }
        }
    }
    return 1;
}

// ---- define -------------------------------------------------------------------------------

cu_error_t* NodeGroupRccp::checkDefineValue(const rm_attribute_value_t& v, rmshell::SeenSet& seen) {
    constexpr const char* kRoutine = "defineResource";
    const int id = v.rm_attribute_id;
    // The range check has to come before the id is used as an index into kNodeGroupAttrs.
    if (id < 0 || id >= kNgAttrCount) return pkg_common_error(0x10006, kRoutine, nullptr, kRoutine);
    const telk_rmf::RMPersAttrDefs& a = kNodeGroupAttrs[id];
    if (seen.has(id)) return pkg_error(0x18004, kMsgDuplicateAttribute, kRoutine, nullptr, a.pName);
    // The type must match before the switch below reads a member of the value union.
    if (v.rm_data_type != a.dataType) return pkg_common_error(0x10014, kRoutine, nullptr, a.pName);
    if (InList(NodeGroupInvAttrList, id))
        return pkg_error(0x10006, kMsgNotAtDefine, kRoutine, nullptr, a.pName);
    cu_error_t* err = nullptr;
    switch (id) {
        case kNgName: {
            const char* name = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
            // exists is -1 exactly when err is set, so testing err covers the failed look-up. A
            // null name is treated as empty.
            const int exists = ngExist(name, &err);
            if (err) return err;
            if (exists == 1) return pkg_error(0x103, kMsgGroupExists, kRoutine, nullptr, name);
            break;
        }
        case kNgValidateNodes:
            if (v.rm_value.val_uint32 > 1)
                return pkg_error(0x104, kMsgValidateNodes, kRoutine, nullptr);
            break;
        case kNgMemberList:
            if (checkForDuplicateStrings(namesOf(v.rm_value.ptr_array)))
                return pkg_error(0x105, kMsgDuplicateMembers, kRoutine, nullptr);
            break;
        case kNgSelectStr:
            if (!validateSelectStr(v.rm_value.ptr_char))
                return pkg_error(0x106, kMsgSelectStrInvalid, kRoutine, nullptr);
            break;
        default:
            break;
    }
    // Marked only once the value has passed its checks. defineResource later uses these marks to
    // find required attributes that were not given.
    seen.mark(id);
    return nullptr;
}

// Works in three stages under the class lock: check the values one by one, check how they go
// together, then store the row, expand it and mirror it to the hub. A failure at any stage sets
// `error`, which skips the later ones. The response and the event follow after the lock is
// released.
void NodeGroupRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t*,
                                   rm_attribute_value_t* values, unsigned int count) {
    constexpr const char* kRoutine = "defineResource";
    cu_error_t* error = nullptr;
    qv_resource_handle_t handle{};
    bool made = false;
    {
        telk_rmf::lockRccp hold(this);
        rmshell::SeenSet seen(kNgAttrCount);
        std::string name;
        Names members;
        std::string selectStr;
        // -1 means not given. That must differ from an explicit 0, which is refused with a
        // selection, while a missing value is filled in as 1.
        int validate = -1;
        for (unsigned i = 0; i < count && error == nullptr; ++i) {
            const rm_attribute_value_t& v = values[i];
            error = checkDefineValue(v, seen);
            if (error) break;
            switch (v.rm_attribute_id) {
                case kNgName:
                    name = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
                    break;
                case kNgValidateNodes:
                    validate = int(v.rm_value.val_uint32);
                    break;
                case kNgMemberList:
                    members = namesOf(v.rm_value.ptr_array);
                    break;
                case kNgSelectStr:
                    selectStr = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
                    break;
                default:
                    break;
            }
        }
        // Runs after all values have been seen, since attributes may come in any order. With the
        // mask 0x04 only id 2, Name, is required.
        for (int id = 0; error == nullptr && id < kNgAttrCount; ++id)
            if (InList(NodeGroupReqdAttrList, id) && !seen.has(id))
                error = pkg_error(0x18006, kMsgRequired, kRoutine, nullptr, Col(id));
        bool addValidate = false;
        if (error == nullptr) {
            // A group is either static or dynamic, so members and a selection exclude each other.
            // With neither, the group is stored empty. The result of validateMembers is not needed
            // here, because a failure shows in `error`.
            if (!members.empty() && !selectStr.empty())
                error = pkg_error(0x18000, kMsgBothMemberKinds, kRoutine, nullptr);
            else if (!members.empty())
                validateMembers(members, validate == 1 ? 1 : 0, name, &error);
            else if (!selectStr.empty() && validate == 0)
                error = pkg_error(0x18000, kMsgSelectNeedsValidate, kRoutine, nullptr);
            else if (!selectStr.empty() && validate < 0)
                addValidate = true;
        }
        if (error == nullptr) {
            NodeGroupRcp* rcp = nullptr;
            try {
                makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &handle);
                rmshell::NewRow row;
                qv_value_t v{};
                v.ptr_rsrc_handle = &handle;
                row.add(Col(kNgResourceHandle), v, QV_RSRC_HANDLE_PTR);
                // The caller's values go in as given. The handle, Variety, a default ValidateNodes
                // and NodeIDs are added around them where the caller did not or may not give them.
                row.addValues(attrs().persRes, values, count);
                v = {};
                v.val_uint32 = kVariety;
                row.add(Col(kNgVariety), v, QV_UINT32);
                if (addValidate) {
                    v = {};
                    v.val_uint32 = 1;
                    row.add(Col(kNgValidateNodes), v, QV_UINT32);
                }
                if (!seen.has(kNgNodeIDs))
                    row.addNodeIds(getRmcp()->getNodeId(), "NodeGroupRccp::DefineResource", kFile);
                // Made before the row is added, so a failure here leaves the table unchanged. The
                // nothrow form returns null, which the next test turns into an exception for the
                // common error path.
                rcp = telk_rmf::RMNewRcp<NodeGroupRcp>(std::nothrow, &handle, this, kVariety);
                if (rcp == nullptr)
                    throw RMOperError("NodeGroupRccp::DefineResource", __LINE__, kFile,
                                      "new NodeGroupRcp", ENOMEM);
                // The row is written at once below, so a delayed sync still pending is dropped.
                removeTableSyncOp();
                row.addTo(itsTable);
                itsTable->sync();
                Names expanded;
                // The row must already be in the table, because expansion looks groups up by their
                // stored rows. If the expansion fails, the define still succeeds and ExpMemberList
                // is not set here.
                if (rcp->retExpandedMemberList(true, expanded)) {
                    std::unique_ptr<qv_array_t, void (*)(qv_array_t*)> list(makeStrArray(expanded),
                                                                            freeStrArray);
                    qv_value_t e{};
                    // The value only borrows the array; `list` frees it when the block ends, also
                    // if the table call throws.
                    e.ptr_array = list.get();
                    itsTable->setFieldByKey(Key(&handle), QV_RSRC_HANDLE_PTR, Col(kNgExpMemberList),
                                            &e, QV_CHAR_PTR_ARRAY);
                    // Stored now: a static group is not expanded again at start.
                    itsTable->sync();
                }
                addNodeGroupMONITORD(name);
                made = true;
            } catch (std::exception& e) {
                // Undoes the define: the control point goes first, then the row. If the failure
                // came before the row was added, the deletion has nothing to match.
                if (rcp) rcp->deleteRcp();
                error = telk_rmf::RMMapExceptionToError(e);
                dmsrmlog_error("NodeGroupRccp::defineResource", error);
                // A failing deletion must not escape, or the caller would get no response. The
                // first error is the one reported.
                try {
                    if (rcp) itsTable->deleteRows("ResourceHandle == $RH", &handle);
                } catch (std::exception&) {
                    dmsrminfo_trace("NodeGroupRccp::defineResource: row not removed");
                }
            }
        }
    }
    // The response carries either the handle or the error. It copies nothing back into this call,
    // and the error is released right after it.
    resp->defineResourceResponse(made ? &handle : nullptr, error);
    if (error) cu_rel_error_1(error);
    if (made) {
        int defined = 0;  // ResourceDefined
        reportDynAttributeValues(&defined, 1, nullptr);
    }
}

// ---- undefine -----------------------------------------------------------------------------

void NodeGroupRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                      qv_structured_data_t*, qv_resource_handle_t* handles,
                                      unsigned int count) {
    // Carries the group's name from the check to the step after the deletion, when the row can no
    // longer be read. The two functions must therefore run as a pair for one group before the next
    // is checked.
    std::string name;
    undefineEach(
        resp, handles, count, count == 0 ? 1 : count,
        [&](telk_rmf::RMRcp& rcp) -> cu_error_t* {
            removeTableSyncOp();
            GroupRow row;
            if (!readRow(*rcp.getResourceHandle(), row))
                return pkg_error(0x109, kMsgUnexpected, "undefineResources", nullptr,
                                 "undefineResources");
            name = row.name;
            // A group that another group lists may not go, since its "+name" entry would then
            // point to nothing and later expansions of the listing group would fail on it.
            if (isMemberofOtherNG(name))
                return pkg_error(0x108, kMsgGroupListed, "undefineResources", nullptr);
            return nullptr;
        },
        [&](telk_rmf::RMRcp&) {
            // The deletion is written to the table before the hub's entry is removed.
            itsTable->sync();
            removeNodeGroupMONITORD(name);
        });
}

// ---- expansion ----------------------------------------------------------------------------

int NodeGroupRccp::getandAddMembersToLst(const std::string& name, Names& groups, Names& nodes,
                                         bool live) {
    try {
        // `name` may refer to an element of `groups`, as it does in checkForCyclicDep. It has to
        // be used before the lists grow, because adding a name can move the elements and leave the
        // reference dangling.
        const std::vector<GroupRow> rows = rowsNamed(name);
        if (rows.size() != 1) return -1;
        const GroupRow& row = rows[0];
        // Both lists keep what earlier calls put there. For the members "n1" and "+b", the call
        // adds n1 to the nodes and b to the groups, if they are new; b's own members come only
        // when the caller goes on to b.
        UniqueList g(groups), n(nodes);
        for (const std::string& m : row.members) {
            if (!m.empty() && m[0] == '+')
                g.add(m.substr(1));
            else
                n.add(m);
        }
        if (!row.selectStr.empty()) {
            // With `live`, the selection is evaluated now by the managed-node class. Otherwise the
            // node names come from the expanded list stored with the row.
            if (live) {
                ManagedNodeRccp* managed = managedNodes();
                qv_array_t* found =
                    managed ? managed->selectStrMembers(row.selectStr.c_str()) : nullptr;
                for (const std::string& h : namesOf(found)) n.add(h);
                // The array from the selection belongs to this call, and its names have been
                // copied by now.
                freeStrArray(found);
            } else {
                for (const std::string& h : row.expanded) n.add(h);
            }
        }
        return 1;
    } catch (std::exception&) {
        dmsrminfo_trace("getandAddMembersToLst: Exception thrown.");
        return -1;
    }
}

// Walks all groups reachable from `member` and looks for `group` among them. Say b lists "+c" and
// c lists "+a": checking b as a member of a grows the list from b to b, c and then b, c, a, so the
// result is 1. A group named as its own member is found at once, as the first entry.
int NodeGroupRccp::checkForCyclicDep(const std::string& group, const std::string& member,
                                     cu_error_t** error) {
    Names groups{member}, nodes;
    // The list grows while it is walked, so it is indexed and its size read again at each step.
    // Names join once, so the walk ends even if the stored groups already form a cycle.
    for (size_t i = 0; i < groups.size(); ++i) {
        // Only the group names matter here, so the stored node lists will do and no selection is
        // evaluated.
        if (getandAddMembersToLst(groups[i], groups, nodes, false) < 0) {
            *error =
                pkg_error(0x109, kMsgUnexpected, "checkForCyclicDep", nullptr, "checkForCyclicDep");
            return -1;
        }
    }
    for (const std::string& g : groups)
        if (g == group) return 1;
    return 0;
}

// Re-expands the groups that have a selection, except the one named `excluded`. The caller holds
// the class lock, as for the other two update methods.
void NodeGroupRccp::updateExpMemListAllSlctStrNG(int reportConfig, int reportMembers,
                                                 const char* excluded) {
    beginEntryBatch();
    try {
        for (const GroupRow& row : allRows()) {
            if (row.selectStr.empty() || (excluded && row.name == excluded)) continue;
            // A row without a control point of this class is passed over.
            if (auto* rcp = dynamic_cast<NodeGroupRcp*>(findRcpByHandle(&row.handle)))
                rcp->updateExpMemList(reportConfig, reportMembers);
        }
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRccp::updateExpMemListAllSlctStrNG", err);
        cu_rel_error_1(err);
    }
    // Placed after the handler so that it also runs when the loop threw; begin and end must
    // balance, or the batch would never be written.
    endEntryBatch();
}

// Re-expands the static groups that nest other groups. Those that list only host names are left
// out, since a change in another group does not affect them.
void NodeGroupRccp::updateExpMemListAllmemListNG(int reportConfig, int reportMembers,
                                                 const char* excluded) {
    beginEntryBatch();
    try {
        for (const GroupRow& row : allRows()) {
            if (excluded && row.name == excluded) continue;
            bool nested = false;
            for (const std::string& m : row.members) nested = nested || (!m.empty() && m[0] == '+');
            if (!nested) continue;
            if (auto* rcp = dynamic_cast<NodeGroupRcp*>(findRcpByHandle(&row.handle)))
                rcp->updateExpMemList(reportConfig, reportMembers);
        }
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRccp::updateExpMemListAllmemListNG", err);
        cu_rel_error_1(err);
    }
    endEntryBatch();
}

void NodeGroupRccp::updateExpMemListAll(int reportConfig, int reportMembers, const char* excluded) {
    // The two calls open batches of their own inside this one, so their changed entries are
    // written together when this outer batch ends.
    beginEntryBatch();
    // Selections go first, so that a group nesting a dynamic one is expanded after it.
    updateExpMemListAllSlctStrNG(reportConfig, reportMembers, excluded);
    updateExpMemListAllmemListNG(reportConfig, reportMembers, excluded);
    endEntryBatch();
}

// ---- the managed nodes changed ------------------------------------------------------------

void NodeGroupRccp::nodeDelOrChangeCB(const char* oldName, const char* newName) {
    if (oldName == nullptr) return;
    {
        telk_rmf::lockRccp hold(this);
        // Drops a pending table sync before the changes; a new one is scheduled at the end, after
        // the lock is released.
        removeTableSyncOp();
        beginEntryBatch();
        try {
            for (const GroupRow& row : allRows()) {
                // Only groups with validated members follow their nodes. In the others an entry is
                // free text that need not name a managed node, so it stays.
                if (row.members.empty() || row.validate != 1) continue;
                auto* rcp = dynamic_cast<NodeGroupRcp*>(findRcpByHandle(&row.handle));
                if (rcp == nullptr) continue;
                Names members;
                bool touched = false;
                for (const std::string& m : row.members) {
                    if (m != oldName) {
                        members.push_back(m);
                        continue;
                    }
                    touched = true;
                    if (newName) members.emplace_back(newName);
                }
                // A group that does not list the node is left as it is.
                if (!touched) continue;
                std::unique_ptr<qv_array_t, void (*)(qv_array_t*)> list(makeStrArray(members),
                                                                        freeStrArray);
                qv_value_t v{};
                v.ptr_array = list.get();
                // The new list is stored before updateExpMemList runs, because expansion reads the
                // members from the row.
                itsTable->setFieldByKey(Key(&row.handle), QV_RSRC_HANDLE_PTR, Col(kNgMemberList),
                                        &v, QV_CHAR_PTR_ARRAY);
                rcp->notifyMembershipChange(members);
                rcp->updateExpMemList(0, 1);
                rcp->reportConfigChange();
            }
        } catch (std::exception&) {
            // The failure is traced and not passed on, so the batch still ends and the two timers
            // below are still set.
            dmsrminfo_trace("nodeDelOrChangeCB: Exception thrown.");
        }
        endEntryBatch();
    }
    // Scheduled after the class lock is released: a running re-expansion,
    // which this waits for, takes that lock.
    scheduleUpdateExpMemList();
    // The member lists changed above are in the table but not yet synced; this delayed write does
    // it, joining changes that come close together.
    scheduleTableSync();
}

// ---- the timers ---------------------------------------------------------------------------

// Waits for a running re-expansion to end.
void NodeGroupRccp::removeUpdateExpMemList() { itsUpdateExp.remove(itsScheduler); }

namespace {

// The scaled delay is a count of microseconds, turned back into seconds. If the 1.0 second delay
// is not scaled, that is 1000000 / 1e6 = 1.0.
timespec Debounced() { return DueIn(double(qv::scaled_seconds(kDebounceSeconds).count()) / 1e6); }

}  // namespace

// Each call cancels the pending run and starts the wait again. Calls at 0, 0.3 and 0.6 seconds
// thus give one run at about 1.6 seconds, if the delay is unscaled. The caller must not hold the
// class lock.
void NodeGroupRccp::scheduleUpdateExpMemList() {
    removeUpdateExpMemList();
    itsUpdateExp.schedule(itsScheduler, "updateExpMemList", delayedUpdateExpList, this,
                          Debounced());
}

void NodeGroupRccp::delayedUpdateExpList(void* arg) {
    auto* self = static_cast<NodeGroupRccp*>(arg);
    // Remembers which scheduled entry this run belongs to, so that the end of the run clears that
    // one and not a newer entry.
    void* mine = self->itsUpdateExp.current();
    dmsrminfo_trace("NodeGroupRccp::updateExpMemListAllWithLock: started");
    {
        telk_rmf::lockRccp hold(self);
        // The flag is tested under the lock. A run that was waiting for the lock while
        // stopExpansions set the flag therefore does nothing.
        if (!self->itsExpansionsStopped) self->updateExpMemListAll(1, 1, nullptr);
    }
    dmsrminfo_trace("NodeGroupRccp::updateExpMemListAllWithLock: done");
    // One scheduled meanwhile stays pending.
    if (mine != nullptr) self->itsUpdateExp.forget(mine);
}

// The control point deletes every resource of the class before the class,
// whose end stops the scheduler by cancelling its thread: a re-expansion
// running then read the deleted resources, and its cancellation unwound the
// node-table library's calls half done (the change table stayed busy and
// could not be freed).
void NodeGroupRccp::stopExpansions() {
    {
        // The flag is set under the lock, but the lock is released before the removal below. That
        // removal waits for a running re-expansion, which needs this lock to finish, so holding it
        // would deadlock.
        telk_rmf::lockRccp hold(this);
        itsExpansionsStopped = true;
    }
    removeUpdateExpMemList();
}

void NodeGroupRccp::removeTableSyncOp() { itsTableSync.remove(itsScheduler); }

void NodeGroupRccp::scheduleTableSync() {
    itsTableSync.schedule(itsScheduler, "TableSync", tableSync, this, Debounced());
}

// The table's own lock serialises the write with the class's changes, so
// no class lock is taken here.
void NodeGroupRccp::tableSync(void* arg) {
    auto* self = static_cast<NodeGroupRccp*>(arg);
    // Cleared before the write and not after it, so a sync scheduled while the write runs keeps
    // its entry, and the change behind it is written later.
    self->itsTableSync.forget();
    try {
        if (self->itsTable) self->itsTable->sync();
    } catch (std::exception& e) {
        // An exception must not leave the timer callback, so it ends here as a logged error, which
        // is then released.
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRccp::tableSync", err);
        cu_rel_error_1(err);
    }
}

// The cast is unchecked, so the class must be registered with a VIVIDRmcp. The constructor may
// throw; otherwise the new object passes to the caller.
telk_rmf::RMRccp* initNodeGroup(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    return new NodeGroupRccp(className, type, static_cast<VIVIDRmcp*>(rmcp));
}

}  // namespace vivid
