// One Zyb.NodeGroup resource: its sets, its three actions, its expansion
// and the reports of its changes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "ManagedNode.h"
#include "NodeGroup.h"
#include "VividRmcp.h"
#include "rmf/RMErrors.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {

using telk_rmf::RMOperError;

namespace {

constexpr const char* kFile = "dms/vivid/NodeGroupRcp";

const rmshell::StdErrors& stdErrors() { return nodekeeperdErrors(); }

// The table calls want a non-const char*, hence the cast. The id indexes kNodeGroupAttrs
// unchecked, so a caller passes a kNg constant or an id that has already passed a range check.
char* Col(int id) { return const_cast<char*>(kNodeGroupAttrs[id].pName); }

using HeldArray = std::unique_ptr<qv_array_t, void (*)(qv_array_t*)>;

// The array is freed when the returned holder goes out of scope. A raw pointer taken with get()
// must therefore not be used after that, so the callers keep the holder in a local until the call
// that reads the array has returned.
HeldArray Held(const Names& names) { return HeldArray(makeStrArray(names), freeStrArray); }

bool InNames(const std::string& name, const Names& names) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

// A set or an action that finds no row for its group came while an undefine
// took the row and not yet the group: answered as the group that is gone,
// as the framework answers those that come after the group.
cu_error_t* groupGone(const char* routine) { return pkg_common_error(0x1000a, routine, nullptr); }

}  // namespace

const rmshell::ClassAttrs& nodeGroupAttrs();

NodeGroupRcp::NodeGroupRcp(const qv_resource_handle_t* handle, NodeGroupRccp* rccp,
                           unsigned int variety)
    : rmshell::StdRcp(handle, rccp, variety, nodeGroupAttrs(), stdErrors()) {}

NodeGroupRcp::~NodeGroupRcp() { leaveMonitor(); }

// ---- expansion ----------------------------------------------------------------------------

bool NodeGroupRcp::retExpandedMemberList(bool live, Names& out) {
    // Two lists grow during the walk: groups is the work list and nodes the result. The stored
    // member lists are walked, not the expanded lists of the nested groups.
    NodeGroupRccp* rccp = getRccp();
    GroupRow row;
    if (!rccp->readRow(*getResourceHandle(), row)) return false;
    Names groups, nodes;
    // The live flag goes to the step for this group alone; the nested groups are walked with
    // false. A negative result at any step gives up the whole expansion.
    if (rccp->getandAddMembersToLst(row.name, groups, nodes, live) < 0) return false;
    // Groups reached on the way join the end of the list and are walked
    // too; a name enters once, so stored cycles end the walk.
    for (size_t i = 0; i < groups.size(); ++i)
        if (rccp->getandAddMembersToLst(groups[i], groups, nodes, false) < 0) return false;
    // Written at the end alone, so a failed walk leaves the caller's list as it was and no
    // half-expanded list gets out.
    out = std::move(nodes);
    return true;
}

// Compares the lists as multisets: order does not count, the number of copies does. Old [a, a, b]
// against new [a, b, c] gives added [c] and removed [a]; [a, b] against [b, a] gives false. Names
// are appended to added and removed and the result is read from those two lists, so both must be
// empty on entry.
bool NodeGroupRcp::getDifference(const Names& oldList, const Names& newList, Names& added,
                                 Names& removed) {
    std::unordered_map<std::string, int> count;
    for (const std::string& n : oldList) ++count[n];
    for (const std::string& n : newList) {
        auto at = count.find(n);
        if (at != count.end() && at->second > 0)
            --at->second;
        else
            added.push_back(n);
    }
    // The first pass has used up its counts, so the opposite direction counts the new list afresh.
    std::unordered_map<std::string, int> fresh;
    for (const std::string& n : newList) ++fresh[n];
    for (const std::string& n : oldList) {
        auto at = fresh.find(n);
        if (at != fresh.end() && at->second > 0)
            --at->second;
        else
            removed.push_back(n);
    }
    return !added.empty() || !removed.empty();
}

// Expands the group again and, if the result differs from the stored list, stores and announces
// it. A missing row, a failed expansion or an equal list ends it silently, with the stored list
// kept and nothing reported. The two flags choose the monitor reports; the attribute notification
// does not depend on them.
void NodeGroupRcp::updateExpMemList(int reportConfig, int reportMembers) {
    NodeGroupRccp* rccp = getRccp();
    GroupRow row;
    if (!rccp->readRow(*getResourceHandle(), row)) return;
    // A group with a select string is expanded live, one without it from its member list as
    // stored.
    Names fresh;
    if (!retExpandedMemberList(!row.selectStr.empty(), fresh)) return;
    Names added, removed;
    if (!getDifference(row.expanded, fresh, added, removed)) return;
    HeldArray list = Held(fresh);
    qv_value_t v{};
    v.ptr_array = list.get();
    rccp->getTable()->setFieldByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                    Col(kNgExpMemberList), &v, QV_CHAR_PTR_ARRAY);
    // The list reaches the stored table with the next write of it; one is
    // always due, so a restart finds the list as it was last reported.
    rccp->scheduleTableSync();
    notifyExpMembershipChange(fresh);
    if (reportConfig) reportConfigChange();
    // updateNodeGroupMONITORD takes the name alone and reads the expanded list back from the
    // group's row, so it must come after the field is set above. While an entry batch is open it
    // just queues the name.
    if (reportMembers) {
        reportMembershipChange(added, removed, fresh);
        rccp->updateNodeGroupMONITORD(row.name);
    }
}

// Looks at the direct members: [n1, +g2] gives 1, [n1, n2] gives 0. An unreadable row also gives
// 0, so 0 does not prove that the group exists.
int NodeGroupRcp::containsNG() {
    GroupRow row;
    if (!getRccp()->readRow(*getResourceHandle(), row)) return 0;
    for (const std::string& m : row.members)
        if (!m.empty() && m[0] == '+') return 1;
    return 0;
}

// ---- reports ------------------------------------------------------------------------------

void NodeGroupRcp::reportConfigChange() {
    if (!testMonitoringFlag(kNgDynConfigChanged)) return;
    // The attribute is a pulse. reportDynAttributeValues reads this field, which is 1 for the
    // length of that call and 0 again afterwards.
    itsConfigChanged = 1;
    int id = kNgDynConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
    itsConfigChanged = 0;
}

void NodeGroupRcp::reportMembershipChange(const Names& added, const Names& removed,
                                          const Names& current) {
    if (!testMonitoringFlag(kNgDynMembershipChanged)) return;
    // The lists are borrowed from the caller, not copied, and handed to reportDynAttributeValues
    // through these fields. They are cleared after the call because the caller's lists may go
    // away; a later request then sees empty lists.
    itsAdded = &added;
    itsRemoved = &removed;
    itsCurrent = &current;
    int id = kNgDynMembershipChanged;
    reportDynAttributeValues(&id, 1, nullptr);
    itsAdded = itsRemoved = itsCurrent = nullptr;
}

void NodeGroupRcp::notifyNames(int id, const Names& names) {
    // Tested first, so no array is built when the attribute has no notification flag.
    if (!testNotificationFlag(id)) return;
    HeldArray list = Held(names);
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_CHAR_PTR_ARRAY;
    v.rm_value.ptr_array = list.get();
    notifyPersistentResourceAttrsModified(&v, 1);
}

void NodeGroupRcp::notifyMembershipChange(const Names& members) {
    notifyNames(kNgMemberList, members);
}

void NodeGroupRcp::notifyExpMembershipChange(const Names& expanded) {
    notifyNames(kNgExpMemberList, expanded);
}

// The two report methods come through here with a null resp. Ids that are out of range, repeated
// or not monitored are skipped without an error, so fewer values than count may be sent.
void NodeGroupRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                            telk_rmf::RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    rmshell::SeenSet seen(kNgDynCount);
    static const Names kNone;
    // Built outside the loop because the structured value points into these arrays until
    // sendDynValues has run. With no membership report under way, all three are made from an empty
    // list.
    HeldArray lists[3] = {Held(itsAdded ? *itsAdded : kNone),
                          Held(itsRemoved ? *itsRemoved : kNone),
                          Held(itsCurrent ? *itsCurrent : kNone)};
    // Also outside the loop, as values keeps the raw pointer. One holder is enough for one
    // structured attribute; a second one would free the first one's data before it is sent.
    std::unique_ptr<qv_structured_data_t, void (*)(void*)> sd(nullptr, std::free);
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kNgDynCount || seen.seenBefore(id) || !testMonitoringFlag(id)) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = kNodeGroupDyn[id].dataType;
        if (id == kNgDynConfigChanged) {
            v.rm_value.val_uint32 = itsConfigChanged;
        } else {
            // The structure already has room for one element, so four more make the five that are
            // filled in below.
            sd.reset(static_cast<qv_structured_data_t*>(std::calloc(
                1, sizeof(qv_structured_data_t) + 4 * sizeof(qv_structured_data_element_t))));
            if (!sd)
                throw RMOperError("NodeGroupRcp::reportDynAttributeValues", __LINE__, kFile,
                                  "malloc", ENOMEM);
            sd->element_count = 5;
            // The layout is the added count, the removed count, then the added, removed and
            // current lists. If n3 joins a group that had n1, the elements are 1, 0, [n3], [] and
            // [n1, n3].
            sd->elements[0].data_type = QV_INT32;
            sd->elements[0].value.val_int32 = int32_t(lists[0]->element_count);
            sd->elements[1].data_type = QV_INT32;
            sd->elements[1].value.val_int32 = int32_t(lists[1]->element_count);
            for (int k = 0; k < 3; ++k) {
                sd->elements[2 + k].data_type = QV_CHAR_PTR_ARRAY;
                sd->elements[2 + k].value.ptr_array = lists[k].get();
            }
            v.rm_value.ptr_sd = sd.get();
        }
        values.push_back(v);
    }
    rmshell::sendDynValues(*this, values, resp);
}

// ---- sets ---------------------------------------------------------------------------------

void NodeGroupRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                      rm_attribute_value_t* values, unsigned int count) {
    constexpr const char* kRoutine = "setAttributeValues";
    NodeGroupRccp* rccp = getRccp();
    // Held until the method returns, so the row read here stays the basis for the checks, the
    // write and the reports that follow.
    telk_rmf::lockRccp hold(rccp);
    GroupRow row;
    if (!rccp->readRow(*getResourceHandle(), row)) {
        cu_error_t* err = groupGone(kRoutine);
        // One error object answers every attribute and is released once, after the loop.
        for (unsigned i = 0; i < count; ++i)
            resp->attributeIdResponse(values[i].rm_attribute_id, err);
        cu_rel_error_1(err);
        resp->responseComplete();
        return;
    }
    rmshell::SeenSet seen(kNgAttrCount);
    std::vector<rm_attribute_value_t> accepted;
    bool touched = false, renamed = false, gotMembers = false, gotSelect = false;
    std::string newName;
    Names members;
    std::string selectStr;
    const unsigned variety = getResourceVariety();
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        cu_error_t* err = nullptr;
        if (id < 0 || id >= kNgAttrCount) {
            err = pkg_common_error(0x10006, kRoutine, nullptr, kRoutine);
        } else {
            const telk_rmf::RMPersAttrDefs& a = kNodeGroupAttrs[id];
            // The order of these tests matters. The type is matched before a branch below reads
            // that member of the value's union, and a variety of 64 or more is refused before it
            // can be used as a shift count.
            if (seen.has(id))
                err = pkg_error(0x18004, kMsgDuplicateAttribute, kRoutine, nullptr, a.pName);
            else if (variety >= 64 || ((a.varieties >> variety) & 1) == 0)
                err = pkg_common_error(0x10015, kRoutine, nullptr, a.pName);
            else if (a.properties & rmshell::kPropReadOnly)
                err = pkg_common_error(0x10005, kRoutine, nullptr, a.pName);
            else if (v.rm_data_type != a.dataType)
                err = pkg_common_error(0x10014, kRoutine, nullptr, a.pName);
            else if (id == kNgName) {
                const std::string name = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
                // ngExist can set err itself, so the tests that follow look at err first. A group
                // that another group lists cannot be renamed, since member lists refer to groups
                // by name.
                const int exists = rccp->ngExist(name, &err);
                if (err == nullptr && exists == 1)
                    err = pkg_error(0x103, kMsgGroupExists, kRoutine, nullptr, name.c_str());
                else if (err == nullptr && rccp->isMemberofOtherNG(row.name))
                    err = pkg_error(0x108, kMsgGroupListed, kRoutine, nullptr);
                if (err == nullptr) {
                    newName = name;
                    renamed = true;
                }
            } else if (id == kNgMemberList) {
                members = namesOf(v.rm_value.ptr_array);
                gotMembers = touched = true;
                if (NodeGroupRccp::checkForDuplicateStrings(members))
                    err = pkg_error(0x105, kMsgDuplicateMembers, kRoutine, nullptr);
                else
                    rccp->validateMembers(members, row.validate == 1 ? 1 : 0, row.name, &err);
            } else if (id == kNgSelectStr) {
                // A null string is taken as an empty one, which is how a request clears the select
                // string. The row's stored validate value must be 1 for either.
                selectStr = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
                gotSelect = touched = true;
                if (row.validate != 1)
                    err = pkg_error(0x18000, kMsgSelectNeedsValidate, kRoutine, nullptr);
                else if (!rccp->validateSelectStr(selectStr.c_str()))
                    err = pkg_error(0x106, kMsgSelectStrInvalid, kRoutine, nullptr);
            }
        }
        // A refused attribute is answered at once and does not stop the others, so a request can
        // succeed in part.
        if (err) {
            resp->attributeIdResponse(id, err);
            cu_rel_error_1(err);
            continue;
        }
        // Marked on acceptance alone: after a refused value, a second value for the same attribute
        // is judged on its own and not as a duplicate.
        seen.mark(id);
        accepted.push_back(v);
    }
    // The one check across the attributes, on what the request would leave.
    cu_error_t* across = nullptr;
    // Members and a select string exclude each other. With a select string stored, a request that
    // sets members alone is refused, but one that also sets the select string to empty passes,
    // because gotSelect is then true.
    if (!members.empty() && !selectStr.empty())
        across = pkg_error(0x18000, kMsgBothMemberKinds, kRoutine, nullptr);
    else if (!members.empty() && !gotSelect && !row.selectStr.empty())
        across = pkg_error(0x18000, kMsgSelectStrIsSet, kRoutine, nullptr);
    else if (!selectStr.empty() && !gotMembers && !row.members.empty())
        across = pkg_error(0x18000, kMsgMemberListIsSet, kRoutine, nullptr);
    // A conflict refuses all the accepted attributes together, before anything is written. If none
    // was accepted, the errors have gone out already and just the completion is left.
    if (across || accepted.empty()) {
        for (const rm_attribute_value_t& v : accepted)
            resp->attributeIdResponse(v.rm_attribute_id, across);
        if (across) cu_rel_error_1(across);
        resp->responseComplete();
        return;
    }
    try {
        std::vector<char*> names;
        std::vector<qv_value_t> vals;
        std::vector<qv_data_type_t> types;
        for (const rm_attribute_value_t& v : accepted) {
            names.push_back(Col(v.rm_attribute_id));
            vals.push_back(v.rm_value);
            types.push_back(v.rm_data_type);
        }
        // Taken in a second loop, once vals is full: a push_back may move its elements and leave
        // earlier pointers dangling.
        std::vector<qv_value_t*> slots;
        for (qv_value_t& v : vals) slots.push_back(&v);
        // The sync below writes the table now, so a write scheduled earlier is no longer needed.
        rccp->removeTableSyncOp();
        rccp->getTable()->setFieldsByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                         names.data(), slots.data(), types.data(),
                                         unsigned(names.size()));
        rccp->getTable()->sync();
    } catch (std::exception& e) {
        // The accepted attributes share the one error, and the method ends before any notification
        // or report.
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        dmsrmlog_error("NodeGroupRcp::setAttributeValues", err);
        for (const rm_attribute_value_t& v : accepted)
            resp->attributeIdResponse(v.rm_attribute_id, err);
        cu_rel_error_1(err);
        resp->responseComplete();
        return;
    }
    // Accepted attributes get no answer of their own; completion without an error for them is the
    // success. It comes after the sync and before the reports.
    resp->responseComplete();
    std::vector<rm_attribute_value_t> notify;
    for (const rm_attribute_value_t& v : accepted)
        if (testNotificationFlag(v.rm_attribute_id)) notify.push_back(v);
    if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
    // A rename alone does not change which nodes the group expands to, so the expansion is skipped
    // for it.
    if (touched) updateExpMemList(0, 1);
    reportConfigChange();
    // The row carries the new name by now, so lookups by name have to use it.
    const std::string current = renamed ? newName : row.name;
    if (touched && rccp->isMemberofOtherNG(current))
        rccp->updateExpMemListAllmemListNG(1, 1, current.c_str());
    // The hub's table is keyed by name, so a rename is a removal and an addition. The addition
    // reads the expanded list through the new name and so needs the renamed row in place.
    if (renamed) {
        rccp->removeNodeGroupMONITORD(row.name);
        rccp->addNodeGroupMONITORD(newName);
    } else {
        rccp->updateNodeGroupMONITORD(row.name);
    }
}

// ---- actions ------------------------------------------------------------------------------

void NodeGroupRcp::invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                                qv_structured_data_t* input) {
    switch (actionId) {
        case kNgGetMembers:
            returnMembers(resp, actionId);
            break;
        case kNgAddMembers:
        case kNgRemMembers:
            changeMembers(resp, actionId, input, actionId == kNgAddMembers);
            break;
        default: {
            cu_error_t* err = pkg_common_error(0x1000e, "invokeAction", nullptr);
            resp->actionErrorResponse(actionId, err);
            cu_rel_error_1(err);
        }
    }
    // The one completion for all actions, errors included; returnMembers and changeMembers must
    // not send their own.
    resp->responseComplete();
}

void NodeGroupRcp::returnMembers(telk_rmf::RMActionResponse* resp, int actionId) {
    GroupRow row;
    if (!getRccp()->readRow(*getResourceHandle(), row)) {
        // With the completion alone the client heard a success with no
        // members.
        cu_error_t* err = groupGone("NodeGroupRcp::returnMembers");
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
        return;
    }
    // Answers from the stored expanded list without expanding again, so it is as fresh as the last
    // updateExpMemList that stored one.
    HeldArray list = Held(row.expanded);
    qv_structured_data_t out{};
    // An empty group is answered with no elements at all, not with one element holding an empty
    // array.
    if (!row.expanded.empty()) {
        out.element_count = 1;
        out.elements[0].data_type = QV_CHAR_PTR_ARRAY;
        out.elements[0].value.ptr_array = list.get();
    }
    resp->actionResponse(actionId, &out);
}

void NodeGroupRcp::changeMembers(telk_rmf::RMActionResponse* resp, int actionId,
                                 qv_structured_data_t* input, bool add) {
    constexpr const char* kRoutine = "changeMembers";
    const char* action = add ? "AddMembers" : "RemoveMembers";
    NodeGroupRccp* rccp = getRccp();
    telk_rmf::lockRccp hold(rccp);
    GroupRow row;
    // Carries the first failure through the stages below; each stage runs while it is still null,
    // so a single error is answered.
    cu_error_t* err = nullptr;
    if (!rccp->readRow(*getResourceHandle(), row)) err = groupGone("NodeGroupRcp::changeMembers");
    Names given;
    if (err == nullptr) {
        if (input == nullptr || input->element_count != 1)
            err = pkg_error(0x10a, kMsgActionFields, kRoutine, nullptr, action);
        else if (input->elements[0].data_type != QV_CHAR_PTR_ARRAY)
            err = pkg_error(0x10a, kMsgActionType, kRoutine, nullptr, action);
        else
            given = namesOf(input->elements[0].value.ptr_array);
    }
    // Adding is all or nothing: with members [a, b], adding [b, c] is refused because b is
    // present, and c is not added either.
    if (err == nullptr && add) {
        bool present = false;
        for (const std::string& g : given) present = present || InNames(g, row.members);
        if (NodeGroupRccp::checkForDuplicateStrings(given))
            err = pkg_error(0x105, kMsgDuplicateMembers, kRoutine, nullptr);
        else if (present)
            err = pkg_error(0x105, kMsgMemberExists, kRoutine, nullptr);
        else if (!row.selectStr.empty())
            err = pkg_error(0x10a, kMsgSelectStrIsSet, kRoutine, nullptr);
        else
            rccp->validateMembers(given, row.validate == 1 ? 1 : 0, row.name, &err);
    } else if (err == nullptr && !row.selectStr.empty()) {
        err = pkg_error(0x10a, kMsgSelectStrIsSet, kRoutine, nullptr);
    }
    if (err) {
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
        return;
    }
    Names members;
    if (add) {
        members = row.members;
        members.insert(members.end(), given.begin(), given.end());
    } else {
        // Names that are not members are ignored here: removing [b, x] from [a, b, c] leaves [a,
        // c].
        for (const std::string& m : row.members)
            if (!InNames(m, given)) members.push_back(m);
    }
    qv_structured_data_t none{};
    // Adding can only lengthen the list and removing only shorten it, so an equal size means no
    // change. Removing [x] from [a, b] is thus a success with no write and no reports.
    if (members.size() == row.members.size()) {
        resp->actionResponse(actionId, &none);
        return;
    }
    HeldArray list = Held(members);
    qv_value_t v{};
    v.ptr_array = list.get();
    rccp->removeTableSyncOp();
    rccp->getTable()->setFieldByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                    Col(kNgMemberList), &v, QV_CHAR_PTR_ARRAY);
    rccp->getTable()->sync();
    // Answered once the change is stored and before the follow-up work. The row passed on is the
    // one read before the change; its name is what the next method uses.
    resp->actionResponse(actionId, &none);
    afterMembershipChange(row, members);
}

void NodeGroupRcp::afterMembershipChange(const GroupRow& row, const Names& members) {
    NodeGroupRccp* rccp = getRccp();
    // Runs after the table write, since updateExpMemList reads the row again, and with the
    // caller's lock still held. This group's own expansion is renewed before the groups that list
    // it are dealt with.
    notifyMembershipChange(members);
    updateExpMemList(0, 1);
    reportConfigChange();
    if (rccp->isMemberofOtherNG(row.name))
        rccp->updateExpMemListAllmemListNG(1, 1, row.name.c_str());
}

}  // namespace vivid
