// Zyb.Association's control points: define, undefine, set and class action
// 0 with their checks, the registration of the active associations'
// conditions, the propagation of a condition's event to their responses,
// and the removal of the associations of an undefined response or
// condition.
#include "Association.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "Condition.h"
#include "Event.h"
#include "EventResponse.h"
#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace evrespd {

using telk_rmf::RMOperError;

namespace {

// Passed with __LINE__ to each RMOperError thrown here, so an error names this source in place of
// a build path.
const char kFile[] = "rm/ER/Association";

// Error codes of the class.
constexpr int kReadFailed = 0x222;
// Returned by setPersResourceAttrsToTable when the table write throws; the detailed error travels
// separately through its error argument.
constexpr int kWriteFailed = 0x223;
constexpr int kDeleteFailed = 0x221;
// Serves both as the error code inside a cu_error_t and as the plain return value of StartUp and
// registerActiveRes when the condition class cannot be found.
constexpr int kNoConditions = 0x200;
constexpr int kNoResponses = 0x201;
constexpr int kDuplicate = 0x202;
// Covers a class action whose input has the wrong shape, be it count or type. A flag with a bad
// value is answered with 0x1000F instead.
constexpr int kBadActionInput = 0x203;

// Messages of this class beyond the shared ones.
constexpr int kMsgReadOnly = 5;        // 2636-005
constexpr int kMsgBadCondHandle = 25;  // 2636-051
constexpr int kMsgBadRespHandle = 26;  // 2636-052
constexpr int kMsgActiveFlag = 32;     // 2636-058
constexpr int kMsgDuplicate = 33;      // 2636-059
constexpr int kMsgOtherFailed = 35;    // 2636-061
constexpr int kMsgBadAction = 71;      // 2636-064
constexpr int kMsgParmCount = 72;      // 2636-065
constexpr int kMsgParmType = 73;       // 2636-066

// Ids not allowed at define (made by the class) and required there.
constexpr uint32_t kNotAtDefine = 1u << kAssoResourceHandle | 1u << kAssoVariety;
// One bit per attribute id, compared in defineResource with the mask of ids that the request has
// given. An id must stay below 32 to fit.
constexpr uint32_t kRequired = 1u << kAssoConditionHandle | 1u << kAssoEventResponseHandle;

// The response class's absence is told without a catalogue.
cu_error_t* NoResponsesError() {
    // The error belongs to the caller, who releases it with cu_rel_error_1 once it has been sent
    // in an answer.
    cu_error_t* e = nullptr;
    cu_pkg_error_1(&e, kNoResponses, nullptr, nullptr, kSet, 1,
                   "The EventResponseRccp control point cannot be obtained.");
    return e;
}

// A selection table, closed through the tree when it goes.
struct Selection {
    telk_rmf::RMTree* tree;
    telk_rmf::RMBaseTable* table;
    // The table may be null, for instance when a select yields none, so that case is tested.
    // Closing in the destructor also covers an exception thrown while the rows are read.
    ~Selection() {
        if (table != nullptr) tree->closeTable(table);
    }
};

// Reads one handle column of row i. The table hands back an allocated handle, which is copied out
// and freed here, so callers hold a plain value that outlives the table. A null column gives an
// all-zero handle, not an error.
qv_resource_handle_t HandleAt(telk_rmf::RMBaseTable* rows, int i, const char* column) {
    qv_value_t h{};
    rows->getFieldsByIndexV(unsigned(i), 1, const_cast<char*>(column), &h);
    qv_resource_handle_t out{};
    if (h.ptr_rsrc_handle != nullptr) out = *h.ptr_rsrc_handle;
    std::free(h.ptr_rsrc_handle);
    return out;
}

// Each answer in setAttributeValues is released on its own, so one error told for several values
// needs a copy per value. A null error gives null.
cu_error_t* Dup(const cu_error_t* e) {
    cu_error_t* copy = nullptr;
    if (e != nullptr) cu_dup_error_1(e, &copy);
    return copy;
}

bool SameHandle(const qv_resource_handle_t& a, const qv_resource_handle_t& b) {
    return cu_rsrcs_are_same_1(&a, &b) != 0;
}

}  // namespace

// ---- construction -------------------------------------------------------------------

AssociationRccp::AssociationRccp(const char* className, rm_object_type_t type,
                                 telk_rmf::RMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, associationAttrs(), stdErrors()) {
    // The tree has to be mounted while the two tables are created. It is unmounted before the
    // control points are loaded from the resource table's rows.
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/Association/Class",
                                                   kAssociationClassAttrs, 2, "Variety"));
        setResourceTable(telk_rmf::RMCreateResourceTable(tree, "/Zyb/Association/Resources",
                                                         kAssociationAttrs, kAssoAttrCount,
                                                         "ResourceHandle", nullptr));
        tree->unmountTree();
        // Makes one AssociationRcp per stored association, so that findRcpByHandle finds those
        // defined in earlier runs. No condition is registered here; registerActiveRes does that
        // later.
        loadRcps(*this, [this](const qv_resource_handle_t* h) {
            telk_rmf::RMNewRcp<AssociationRcp>(h, this);
        });
    } catch (...) {
        tree->unmountTree();
        throw;
    }
}

// The tables are closed here, while this class's part of the object still exists.
AssociationRccp::~AssociationRccp() { closeTables(); }

// Looked up by name at each call and not kept. The result is null when the class is not there or
// is of another type, and each caller has to test for it.
ConditionRccp* AssociationRccp::conditions() {
    return dynamic_cast<ConditionRccp*>(getRmcp()->findRccpByName("Zyb.Condition"));
}

// Associations have nothing of their own to start: the call is passed on to the condition class
// and its result returned.
int AssociationRccp::StartUp() {
    ConditionRccp* c = conditions();
    if (c == nullptr) {
        traceAndRelease("AssociationRccp::StartUp",
                        zaziError("AssociationRccp::StartUp", kNoConditions, kMsgNoConditionRccp));
        return kNoConditions;
    }
    return c->StartUp();
}

// Carries out the registrations that the callers collected while they held the class lock. They
// call this after giving that lock up, so the condition class is never entered with it held. The
// list is worked through in order, and a failing entry is traced without stopping the rest. An
// empty list returns before the condition class is even looked up.
void AssociationRccp::applyRegChanges(const std::vector<RegChange>& changes) {
    ConditionRccp* c = changes.empty() ? nullptr : conditions();
    if (c == nullptr) return;
    for (const RegChange& ch : changes) {
        cu_error_t* err = nullptr;
        if (ch.reg)
            c->regCondRcp(&ch.condition, &err);
        else
            c->unregCondRcp(&ch.condition, &err);
        traceAndRelease(ch.reg ? "AssociationRccp::regCondRcp" : "AssociationRccp::unregCondRcp",
                        err);
    }
}

// Works in two passes. The first, under the class lock, lists the active associations with their
// conditions; the second registers the conditions with the lock released and takes it again only
// to note each result. The registration mutex is held throughout, so defines, sets and class
// actions cannot change a registration in between.
int AssociationRccp::registerActiveRes() {
    std::lock_guard<std::mutex> reg(itsRegMutex);
    ConditionRccp* c = conditions();
    if (c == nullptr) {
        traceAndRelease(
            "AssociationRccp::registerActiveRes",
            zaziError("AssociationRccp::registerActiveRes", kNoConditions, kMsgNoConditionRccp));
        return kNoConditions;
    }
    struct Active {
        qv_resource_handle_t association, condition;
    };
    // Holds copies of the handles, because the table's rows may change once the lock is given up.
    std::vector<Active> active;
    {
        telk_rmf::lockRccp hold(this);
        telk_rmf::RMBaseTable* table = getResourceTable();
        const int rows = rmshell::rowCount(table);
        for (int i = 0; i < rows; ++i) {
            const qv_resource_handle_t h = HandleAt(table, i, "ResourceHandle");
            // Each row is expected to have its control point. A row without one ends the whole
            // pass with an exception, before any condition has been registered.
            auto* rcp = dynamic_cast<AssociationRcp*>(findRcpByHandle(&h));
            if (rcp == nullptr)
                throw RMOperError("AssociationRccp::registerActiveRes", __LINE__, kFile,
                                  "findRcpByHandle", 0x10008);
            qv_value_t flag{};
            table->getFieldsByIndexV(unsigned(i), 1, const_cast<char*>("ActiveFlag"), &flag);
            // Cleared for every row, active or not, so that a status left from an earlier session
            // does not count. Only a registration that succeeds below sets it again.
            rcp->setRegStatusOff();
            if (flag.val_uint32 == 1) active.push_back({h, HandleAt(table, i, "ConditionHandle")});
        }
    }
    for (const Active& a : active) {
        cu_error_t* err = nullptr;
        const int rc = c->regCondRcp(&a.condition, &err);
        traceAndRelease("AssociationRccp::registerActiveRes", err);
        // The association is looked up again by handle, not kept as a pointer: while the lock was
        // free, the removal of a condition, which does not take the registration mutex, may have
        // deleted it. In that case there is no status to set.
        telk_rmf::lockRccp hold(this);
        if (auto* rcp = dynamic_cast<AssociationRcp*>(findRcpByHandle(&a.association)))
            rc == 0 ? rcp->setRegStatusOn() : rcp->setRegStatusOff();
    }
    // A condition that could not be registered is traced and leaves its association's status off;
    // it does not make the whole call fail. Only a missing condition class gives another result.
    return 0;
}

// ---- the checks -----------------------------------------------------------------------

int AssociationRccp::validateAssoUnique(const qv_resource_handle_t* condition,
                                        const qv_resource_handle_t* response, cu_error_t** error,
                                        const qv_resource_handle_t* self) {
    // Only the handle column is selected, as it is all the comparison with self needs. The two $RH
    // marks in the selection take the condition and the response, in that order.
    char* columns[] = {const_cast<char*>("ResourceHandle")};
    Selection rows{
        getRmcp()->getTree(),
        getResourceTable()->select(columns, 1, "ConditionHandle==$RH && EventResponseHandle==$RH",
                                   condition, response)};
    const int n = rmshell::rowCount(rows.table);
    // Counts the rows with this pair that are not self. With self null, as at define, one match is
    // a duplicate; with self given, a single match that is the association itself leaves 0 and
    // passes.
    int others = 0;
    for (int i = 0; i < n; ++i) {
        // An association keeping its own pair is no clash with itself.
        if (self != nullptr && SameHandle(HandleAt(rows.table, i, "ResourceHandle"), *self))
            continue;
        ++others;
    }
    if (others == 0) return 0;
    cu_error_t* e = zaziError("AssociationRccp::validateAssoUnique", kDuplicate, kMsgDuplicate);
    // With an error pointer, the caller takes over the error and must release it. Without one, it
    // is traced and released here, and only the return code tells of the clash.
    if (error != nullptr)
        *error = e;
    else
        traceAndRelease("AssociationRccp::validateAssoUnique", e);
    return kDuplicate;
}

// A control point may still be found by its handle after it was marked deleted, so both are
// tested. Callers hold the class lock, or the answer could be out of date before it is used.
int AssociationRccp::validateAssoRH(const qv_resource_handle_t* handle) {
    telk_rmf::RMRcp* rcp = findRcpByHandle(handle);
    return rcp != nullptr && !rcp->isDeleted() ? 0 : 0x10008;
}

// ---- define, undefine -------------------------------------------------------------------

void AssociationRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp,
                                     qv_structured_data_t*, rm_attribute_value_t* values,
                                     unsigned int count) {
    static const char kRoutine[] = "AssociationRccp::defineResource";
    // The registration mutex comes before the class lock, here and in the other methods that take
    // both. Reversing the order in one of them could deadlock. It also keeps the stored flag, the
    // registration status and the call to the condition class in step.
    std::lock_guard<std::mutex> reg(itsRegMutex);
    qv_resource_handle_t handle{};
    qv_resource_handle_t condition{};
    bool activate = false;
    {
        telk_rmf::lockRccp hold(this);
        const rmshell::AttrTable& defs = attrs().persRes;
        cu_error_t* err = nullptr;
        ConditionRccp* c = conditions();
        auto* responses =
            dynamic_cast<EventResponseRccp*>(getRmcp()->findRccpByName("Zyb.EventResponse"));
        if (c == nullptr)
            err = zaziError(kRoutine, kNoConditions, kMsgNoConditionRccp);
        else if (responses == nullptr)
            err = NoResponsesError();
        // Bit id is set once attribute id has been seen. It serves three tests: a repeated
        // attribute, a missing required one, and whether the node list was given or has to be
        // filled in.
        uint32_t given = 0;
        const qv_resource_handle_t* response = nullptr;
        const qv_resource_handle_t* cond = nullptr;
        for (unsigned i = 0; i < count && err == nullptr; ++i) {
            const rm_attribute_value_t& v = values[i];
            const int id = v.rm_attribute_id;
            // This test comes first because the id is used below as an index into defs and as a
            // shift count.
            if (!defs.valid(id)) {
                err = zaziError(kRoutine, 0x18000, kMsgAttrInvalid);
                break;
            }
            const char* attr = defs[id].name;
            if (given & (1u << id))
                err = zaziError(kRoutine, 0x18004, kMsgRepeated, attr);
            else if (v.rm_data_type != defs[id].type)
                err = zaziError(kRoutine, 0x18005, kMsgWrongType, attr);
            else if (kNotAtDefine & (1u << id))
                err = zaziError(kRoutine, 0x18000, kMsgNotAtDefine, attr);
            else
                switch (id) {
                    case kAssoActiveFlag:
                        if (v.rm_value.val_uint32 > 1)
                            err = zaziError(kRoutine, 0x1000F, kMsgActiveFlag);
                        // A flag of 0, or none at all, defines an inactive association, which is
                        // stored without registering its condition.
                        activate = v.rm_value.val_uint32 == 1;
                        break;
                    case kAssoConditionHandle:
                        cond = v.rm_value.ptr_rsrc_handle;
                        if (cond == nullptr || c->validateCondRH(cond) != 0)
                            err = zaziError(kRoutine, 0x1000F, kMsgBadCondHandle);
                        break;
                    case kAssoEventResponseHandle:
                        response = v.rm_value.ptr_rsrc_handle;
                        if (response == nullptr || responses->ValidateERRH(response) != 0)
                            err = zaziError(kRoutine, 0x1000F, kMsgBadRespHandle);
                        break;
                    case kAssoNodeIDs: {
                        const qv_array_t* a = v.rm_value.ptr_array;
                        // The count is tested first, so that elements[0] is read only when the
                        // list has an element. That element must be the id of this node.
                        if (CountOf(a) == 0 || a->elements[0].val_uint64 != getRmcp()->getNodeId())
                            err = zaziError(kRoutine, 0x1000F, kMsgBadNodeList);
                        break;
                    }
                    default:
                        break;
                }
            given |= 1u << id;
        }
        // Runs only when every given value passed, and names the first missing attribute in id
        // order. After it, cond and response are both known to be set and valid.
        if (err == nullptr)
            for (int id = 0; id < kAssoAttrCount; ++id)
                if ((kRequired & (1u << id)) && !(given & (1u << id))) {
                    err = zaziError(kRoutine, 0x18006, kMsgRequired, defs[id].name);
                    break;
                }
        // No self is passed, since the new association has no row yet: any row with this pair
        // refuses the define.
        if (err == nullptr) validateAssoUnique(cond, response, &err);
        if (err != nullptr) {
            resp->defineResourceResponse(nullptr, err);
            cu_rel_error_1(err);
            return;
        }
        // Copied out of the request's values so that it can be used for the registration after the
        // class lock's block has ended.
        condition = *cond;
        AssociationRcp* rcp = nullptr;
        try {
            // The control point is made before the row, and the row is added as the last step that
            // can throw. A failure thus leaves no row behind, and the catch only has the control
            // point to take away.
            makeResourceHandles(0, 1, 1, &handle);
            rcp = telk_rmf::RMNewRcp<AssociationRcp>(std::nothrow, &handle, this);
            if (rcp == nullptr)
                throw RMOperError(kRoutine, __LINE__, kFile, "new AssociationRcp", ENOMEM);
            rmshell::NewRow row;
            qv_value_t h{};
            h.ptr_rsrc_handle = &handle;
            row.add(defs[kAssoResourceHandle].name, h, QV_RSRC_HANDLE_PTR);
            qv_value_t variety{};
            variety.val_uint32 = 1;
            row.add(defs[kAssoVariety].name, variety, QV_UINT32);
            row.addValues(defs, values, count);
            // Without a node list in the request, the row is stored with this node's id. A given
            // list was already added by addValues.
            if (!(given & (1u << kAssoNodeIDs)))
                row.addNodeIds(getRmcp()->getNodeId(), kRoutine, kFile);
            row.addTo(getResourceTable());
        } catch (std::exception& e) {
            // Nothing of a refused define stays: no row, no control point.
            if (rcp != nullptr) rcp->deleteRcp();
            cu_error_t* failed = telk_rmf::RMMapExceptionToError(e);
            resp->defineResourceResponse(nullptr, failed);
            cu_rel_error_1(failed);
            return;
        }
        // Set while the lock is still held, ahead of the registration itself. An undefine that
        // follows then sees status 1 and gives the registration up; it cannot overtake, as it
        // waits for the registration mutex.
        if (activate) rcp->setRegStatusOn();
    }
    // Done outside the class lock but before the answer, so the condition class has been asked to
    // register by the time the client learns of its new association.
    if (activate) applyRegChanges({{condition, true}});
    resp->defineResourceResponse(&handle, nullptr);
    int defined = kResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

void AssociationRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                        qv_structured_data_t*, qv_resource_handle_t* handles,
                                        unsigned int count) {
    static const char kRoutine[] = "AssociationRccp::undefineResources";
    std::lock_guard<std::mutex> reg(itsRegMutex);
    const size_t batch = count > 3 ? count : 16;
    std::vector<qv_resource_handle_t> bound;
    std::vector<RegChange> changes;
    bool anyRemoved = false;
    // The pointer list refers to the elements of bound, so it is built afresh at each call and
    // used before bound is cleared or grows again.
    auto notifyBound = [&] {
        std::vector<qv_resource_handle_t*> list;
        for (qv_resource_handle_t& h : bound) list.push_back(&h);
        if (!list.empty()) notifyResourcesUndefined(list.data(), unsigned(list.size()));
        bound.clear();
    };
    {
        telk_rmf::lockRccp hold(this);
        // Each handle succeeds or fails by itself and gets its own answer; one bad handle does not
        // stop the others.
        for (unsigned i = 0; i < count; ++i) {
            cu_error_t* err = nullptr;
            auto* rcp = dynamic_cast<AssociationRcp*>(findRcpByHandle(&handles[i]));
            if (rcp == nullptr || rcp->isDeleted()) {
                err = zaziError(kRoutine, 0x10008, kMsgNoHandle);
            } else {
                // The condition handle first: a read failure keeps the row.
                qv_resource_handle_t condition{};
                // The condition matters only if there is a registration to give up, so an
                // association with status 0 is removed without reading its row.
                if (rcp->getItsRegStatus() == 1) {
                    rm_attribute_value_t v{};
                    v.rm_attribute_id = kAssoConditionHandle;
                    if (conditions() == nullptr) {
                        err = zaziError(kRoutine, kNoConditions, kMsgNoConditionRccp);
                    } else if (rcp->getPersResourceAttrsFromTable(&v, 1, &err) == 0) {
                        if (v.rm_value.ptr_rsrc_handle != nullptr)
                            condition = *v.rm_value.ptr_rsrc_handle;
                        // The table read allocates the handle. It was copied into condition just
                        // above, and is freed here.
                        std::free(v.rm_value.ptr_rsrc_handle);
                    }
                }
                if (err == nullptr) {
                    try {
                        // The row goes first. If the delete throws, the control point, its status
                        // and its registration are all left as they were, and the client is told
                        // the error.
                        getResourceTable()->deleteRows("ResourceHandle == $RH", &handles[i]);
                    } catch (std::exception& e) {
                        err = telk_rmf::RMMapExceptionToError(e);
                    }
                }
                if (err == nullptr) {
                    if (rcp->getItsRegStatus() == 1) {
                        changes.push_back({condition, false});
                        rcp->setRegStatusOff();
                    }
                    // Has to be asked before deleteRcp. The handles are kept aside, and those
                    // bound to them are told after the lock is released.
                    if (rcp->isBoundTo()) {
                        if (bound.size() >= batch) notifyBound();
                        bound.push_back(handles[i]);
                    }
                    rcp->deleteRcp();
                    anyRemoved = true;
                }
            }
            resp->undefineResourcesResponse(&handles[i], err);
            cu_rel_error_1(err);
        }
    }
    // Gives up the registrations once the class lock is free, with the registration mutex still
    // held, and before the client hears that the request is complete.
    applyRegChanges(changes);
    resp->responseComplete();
    if (anyRemoved) {
        int undefined = kResourceUndefined;
        reportDynAttributeValues(&undefined, 1, nullptr);
    }
    notifyBound();
}

void AssociationRccp::deleteRHfromTable(int kind, const qv_resource_handle_t* handle) {
    // The associations of a response give up their conditions'
    // registrations: that takes the registration mutex; the condition class
    // ends its own registration, and calls here with its mutex held.
    std::unique_lock<std::mutex> reg(itsRegMutex, std::defer_lock);
    // Locking it in the condition case as well would block on a thread that is taking the locks in
    // the other order, since that caller already holds the condition class's mutex.
    if (kind == kOfResponse) reg.lock();
    const char* where =
        kind == kOfCondition ? "ConditionHandle == $RH" : "EventResponseHandle == $RH";
    std::vector<RegChange> changes;
    std::vector<qv_resource_handle_t> bound;
    bool anyRemoved = false;
    {
        telk_rmf::lockRccp hold(this);
        char* columns[] = {const_cast<char*>("ResourceHandle"),
                           const_cast<char*>("ConditionHandle")};
        // The rows are copied and the selection closed at the end of the inner block, so the
        // deletes below do not run while a selection on the same table is open.
        std::vector<std::pair<qv_resource_handle_t, qv_resource_handle_t>> rows;
        {
            Selection sel{getRmcp()->getTree(),
                          getResourceTable()->select(columns, 2, where, handle)};
            const int n = rmshell::rowCount(sel.table);
            for (int i = 0; i < n; ++i)
                rows.push_back({HandleAt(sel.table, i, "ResourceHandle"),
                                HandleAt(sel.table, i, "ConditionHandle")});
        }
        for (auto& [h, condition] : rows) {
            auto* rcp = dynamic_cast<AssociationRcp*>(findRcpByHandle(&h));
            // Only an association that is registered has something to give up. Clearing the status
            // together with the entry in changes keeps the registration from being given up twice.
            if (kind == kOfResponse && rcp != nullptr && rcp->getItsRegStatus() == 1) {
                changes.push_back({condition, false});
                rcp->setRegStatusOff();
            }
            // A row is deleted even if no control point is found for it, so no association is left
            // that refers to the removed resource.
            getResourceTable()->deleteRows("ResourceHandle == $RH", &h);
            anyRemoved = true;
            if (rcp != nullptr) {
                if (rcp->isBoundTo()) bound.push_back(h);
                rcp->deleteRcp();
            }
        }
    }
    // For a condition the list is empty, so this returns at once and never calls back into the
    // condition class, whose mutex the caller holds.
    applyRegChanges(changes);
    if (!anyRemoved) return;
    int undefined = kResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
    std::vector<qv_resource_handle_t*> list;
    for (qv_resource_handle_t& h : bound) list.push_back(&h);
    if (!list.empty()) notifyResourcesUndefined(list.data(), unsigned(list.size()));
}

// ---- class action 0 ---------------------------------------------------------------------

void AssociationRccp::invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                                        qv_structured_data_t* data) {
    // Either branch only sends its answers or its error. The response is completed once, below, so
    // setActiveFlags must not complete it itself.
    if (actionId == 0) {
        setActiveFlags(resp, actionId, data);
    } else {
        cu_error_t* err = zaziError("AssociationRccp::invokeClassAction", 0x1000E, kMsgBadAction,
                                    actionId, "Zyb.Association");
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
}

void AssociationRccp::setActiveFlags(telk_rmf::RMActionResponse* resp, int actionId,
                                     qv_structured_data_t* data) {
    static const char kRoutine[] = "AssociationRccp::setActiveFlags";
    std::lock_guard<std::mutex> reg(itsRegMutex);
    cu_error_t* err = nullptr;
    const qv_array_t* handles = nullptr;
    const qv_array_t* flags = nullptr;
    // Two elements are needed: the handles and the flags. Elements beyond them are ignored, and
    // both arrays must have the same length, as handle i goes with flag i.
    if (data == nullptr || data->element_count < 2) {
        err = zaziError(kRoutine, kBadActionInput, kMsgParmCount);
    } else if (data->elements[0].data_type != QV_RSRC_HANDLE_PTR_ARRAY ||
               data->elements[1].data_type != QV_INT32_ARRAY) {
        err = zaziError(kRoutine, kBadActionInput, kMsgParmType);
    } else {
        handles = data->elements[0].value.ptr_array;
        flags = data->elements[1].value.ptr_array;
        if (CountOf(handles) != CountOf(flags))
            err = zaziError(kRoutine, kBadActionInput, kMsgParmCount);
    }
    // A flag other than 0 and 1 would register a condition whose events
    // never reach a response: refused before anything changes.
    for (uint32_t i = 0; err == nullptr && i < CountOf(flags); ++i)
        if (flags->elements[i].val_int32 != 0 && flags->elements[i].val_int32 != 1)
            err = zaziError(kRoutine, 0x1000F, kMsgActiveFlag);
    if (err != nullptr) {
        rmshell::traceLine(kTrNotice, "class action %d refused", actionId);
        resp->actionErrorResponse(actionId, err);
        cu_rel_error_1(err);
        return;
    }
    // Kept as two lists so that all registrations can be carried out before any is given up.
    std::vector<RegChange> regs, unregs;
    {
        telk_rmf::lockRccp hold(this);
        for (uint32_t i = 0; i < CountOf(handles); ++i) {
            const qv_resource_handle_t* h = handles->elements[i].ptr_rsrc_handle;
            const uint32_t f = uint32_t(flags->elements[i].val_int32);
            // An unknown or deleted association is answered with the number 1 and its handle, and
            // the loop goes on. A null handle is answered with the all-zero kNone, so the response
            // always has a handle to point at.
            if (h == nullptr || validateAssoRH(h) != 0) {
                static const qv_resource_handle_t kNone{};
                // Raw room for the structured data's count and its two elements, which would not
                // fit in a plain qv_structured_data_t variable if that declares only one.
                qv_structured_data_element_t frame[3] = {};
                auto* out = reinterpret_cast<qv_structured_data_t*>(frame);
                out->element_count = 2;
                out->elements[0].data_type = QV_INT32;
                out->elements[0].value.val_int32 = 1;
                out->elements[1].data_type = QV_RSRC_HANDLE_PTR;
                out->elements[1].value.ptr_rsrc_handle =
                    const_cast<qv_resource_handle_t*>(h != nullptr ? h : &kNone);
                resp->actionResponse(actionId, out);
                continue;
            }
            // The lock has been held since validateAssoRH found the handle, so the lookup cannot
            // give null here.
            auto* rcp = static_cast<AssociationRcp*>(findRcpByHandle(h));
            rm_attribute_value_t v[2] = {};
            v[0].rm_attribute_id = kAssoActiveFlag;
            v[1].rm_attribute_id = kAssoConditionHandle;
            cu_error_t* e = nullptr;
            // The flag and the condition are read in one call, as both are needed to decide on the
            // registration. A failure is traced and only this association is passed over.
            if (rcp->getPersResourceAttrsFromTable(v, 2, &e) != 0) {
                traceAndRelease(kRoutine, e);
                continue;
            }
            // The handle was allocated by the read; owning it here frees it on each of the ways
            // out of this pass.
            std::unique_ptr<qv_resource_handle_t, void (*)(void*)> condition(
                v[1].rm_value.ptr_rsrc_handle, std::free);
            // A flag that already has the wanted value is neither written nor reported. For
            // example, stored 1 and wanted 1 goes on to the next handle with no notification.
            if (v[0].rm_value.val_uint32 == f || condition == nullptr) continue;
            rm_attribute_value_t w{};
            w.rm_attribute_id = kAssoActiveFlag;
            w.rm_data_type = QV_UINT32;
            w.rm_value.val_uint32 = f;
            // The flag is stored before the status changes. If the write fails, the association
            // keeps its old flag and its old registration.
            if (rcp->setPersResourceAttrsToTable(&w, 1, &e) != 0) {
                traceAndRelease(kRoutine, e);
                continue;
            }
            // The registration follows the stored flag, counted once.
            if (f != 0 && rcp->getItsRegStatus() == 0) {
                regs.push_back({*condition, true});
                rcp->setRegStatusOn();
            } else if (f == 0 && rcp->getItsRegStatus() == 1) {
                unregs.push_back({*condition, false});
                rcp->setRegStatusOff();
            }
            rcp->reportConfigChanged(&w, 1);
        }
    }
    // Registrations come first. If one action turns association A on and B off, both on the same
    // condition, the condition is registered for A before B's registration is given up, so it is
    // not left without one in between.
    regs.insert(regs.end(), unregs.begin(), unregs.end());
    applyRegChanges(regs);
}

// ---- the event --------------------------------------------------------------------------

void AssociationRccp::propagateEvent(const CondEventRecord* r) {
    static const char kRoutine[] = "AssociationRccp::propagateEvent";
    auto* responses =
        dynamic_cast<EventResponseRccp*>(getRmcp()->findRccpByName("Zyb.EventResponse"));
    // Without the response class there is nobody to hand the event to, and the event is dropped.
    if (responses == nullptr || r == nullptr) return;
    try {
        char* columns[] = {const_cast<char*>("EventResponseHandle")};
        // The selection takes only associations whose stored flag is 1, so one turned off gets no
        // event even if its condition is still registered for another. Each row found leads to one
        // Event.
        Selection sel{
            getRmcp()->getTree(),
            getResourceTable()->select(columns, 1, "(ConditionHandle == $RH) && (ActiveFlag == 1)",
                                       r->conditionHandle)};
        const int n = rmshell::rowCount(sel.table);
        struct timeval when {};
        when.tv_sec = time_t(r->sec);
        when.tv_usec = suseconds_t(r->usec);
        static const qv_value_t kNoValue{};
        // Only the first attribute of the record goes into the event. Without attributes, the name
        // is null, the type QV_NONE and the value the zero kNoValue.
        const mc_attribute_t* a0 = r->attrs;
        for (int i = 0; i < n; ++i) {
            const qv_resource_handle_t response = HandleAt(sel.table, i, "EventResponseHandle");
            auto* event = new (std::nothrow) Event(
                r->conditionHandle, r->conditionName, r->nodeName, r->nodeNames, r->severity,
                r->resourceHandle, r->resourceName, r->classDisplayName, r->className, &when,
                r->flags, r->expression, r->attrDisplayName,
                a0 != nullptr ? a0->mc_at_name : nullptr, a0 != nullptr ? a0->mc_at_dtype : QV_NONE,
                a0 != nullptr ? &a0->mc_at_value : &kNoValue, &response,
                dynamic_cast<ZAziRmcp*>(getRmcp()));
            // Turns the failed allocation into the exception handled below, which traces it.
            // Events already queued for earlier rows stay queued.
            if (event == nullptr) throw RMOperError(kRoutine, __LINE__, kFile, "new Event", ENOMEM);
            responses->QueueEvent(event);
        }
    } catch (std::exception& e) {
        // The error ends here: an event that could not be passed on must not throw into the caller
        // that reported it.
        traceAndRelease(kRoutine, telk_rmf::RMMapExceptionToError(e));
    }
}

// ---- the resource -----------------------------------------------------------------------

AssociationRcp::AssociationRcp(const qv_resource_handle_t* handle, AssociationRccp* rccp)
    : RowRcp(handle, rccp, associationAttrs(), kReadFailed), itsRccp(rccp) {}

// Takes the class lock so that the resource cannot be deleted or its row changed between the
// deletion test and the read.
void AssociationRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                        unsigned int count) {
    telk_rmf::lockRccp hold(itsRccp);
    getUnlessDeleted(resp, ids, count);
}

int AssociationRcp::setPersResourceAttrsToTable(rm_attribute_value_t* values, unsigned int count,
                                                cu_error_t** error) {
    const rmshell::AttrTable& defs = attrs().persRes;
    std::vector<char*> names;
    std::vector<qv_value_t*> vals;
    std::vector<qv_data_type_t> types;
    for (unsigned i = 0; i < count; ++i) {
        // Id 0 and ids unknown to the table are left out, so the arrays may be shorter than count.
        // The three vectors grow together, and entry k of each describes the same field.
        if (values[i].rm_attribute_id == 0 || !defs.valid(values[i].rm_attribute_id)) continue;
        names.push_back(const_cast<char*>(defs[values[i].rm_attribute_id].name));
        vals.push_back(&values[i].rm_value);
        types.push_back(values[i].rm_data_type);
    }
    // With nothing left to write, the table is not called and the result is success.
    if (names.empty()) return 0;
    try {
        // All fields go in one call on the row with this resource's handle, so a request with
        // several attributes needs no separate write for each.
        itsRccp->getResourceTable()->setFieldsByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                                    names.data(), vals.data(), types.data(),
                                                    unsigned(names.size()));
    } catch (std::exception& e) {
        // The error then belongs to the caller. With a null error pointer, only the return code
        // tells of the failure.
        if (error != nullptr) *error = telk_rmf::RMMapExceptionToError(e);
        return kWriteFailed;
    }
    return 0;
}

void AssociationRcp::reportConfigChanged(rm_attribute_value_t* values, unsigned int count) {
    // Only the attributes somebody asked to be notified of are sent; with none of them among the
    // values, no notification goes out.
    std::vector<rm_attribute_value_t> notify;
    for (unsigned i = 0; i < count; ++i)
        if (testNotificationFlag(values[i].rm_attribute_id)) notify.push_back(values[i]);
    if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
    noteChange();
    // Dynamic attribute 0 is reported only while it is monitored, and after noteChange has
    // recorded the change.
    if (testMonitoringFlag(0)) {
        int id = 0;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

// All or nothing: every value is checked first, then the pair as it would become, and then all are
// written in one call. If one fails, none is stored and each value is answered with an error.
// Registration changes are collected under the class lock and carried out after it.
void AssociationRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                        rm_attribute_value_t* values, unsigned int count) {
    static const char kRoutine[] = "AssociationRcp::setAttributeValues";
    std::lock_guard<std::mutex> reg(itsRccp->regMutex());
    std::vector<AssociationRccp::RegChange> changes;
    {
        telk_rmf::lockRccp hold(itsRccp);
        const rmshell::AttrTable& defs = attrs().persRes;
        if (isDeleted()) {
            // A deleted association still owes an answer for each value, all with the same error,
            // before the response is completed.
            for (unsigned i = 0; i < count; ++i) {
                cu_error_t* e = zaziError(kRoutine, 0x10008, kMsgNoHandle);
                resp->attributeIdResponse(values[i].rm_attribute_id, e);
                cu_rel_error_1(e);
            }
            resp->responseComplete();
            return;
        }
        // Each value's answer: none yet (passed), or its error.
        std::vector<cu_error_t*> answers(count, nullptr);
        bool failed = false;
        // A value can be refused twice, so the earlier error is released before the new one takes
        // its place.
        auto fail = [&](unsigned i, cu_error_t* e) {
            cu_rel_error_1(answers[i]);
            answers[i] = e;
            failed = true;
        };
        uint32_t given = 0;
        // at[id] is the index of the value that gives attribute id, or -1. If the request holds
        // the flag and then the condition, at[kAssoActiveFlag] is 0 and at[kAssoConditionHandle]
        // is 1. Refused values are not entered.
        int at[kAssoAttrCount];
        for (int& x : at) x = -1;
        for (unsigned i = 0; i < count; ++i) {
            const rm_attribute_value_t& v = values[i];
            const int id = v.rm_attribute_id;
            cu_error_t* err = nullptr;
            if (!defs.valid(id))
                err = zaziError(kRoutine, 0x18000, kMsgAttrInvalid);
            else if (given & (1u << id))
                err = zaziError(kRoutine, 0x18004, kMsgRepeated, defs[id].name);
            else if (defs[id].properties & rmshell::kPropReadOnly)
                err = zaziError(kRoutine, 0x10005, kMsgReadOnly, defs[id].name);
            else if (v.rm_data_type != defs[id].type)
                err = zaziError(kRoutine, 0x18005, kMsgWrongType, defs[id].name);
            else if (id == kAssoActiveFlag && v.rm_value.val_uint32 > 1)
                err = zaziError(kRoutine, 0x1000F, kMsgActiveFlag);
            // Marked even when the value was refused, so a second value for the same attribute is
            // always told as repeated.
            if (defs.valid(id)) given |= 1u << id;
            if (err != nullptr)
                fail(i, err);
            else
                at[id] = int(i);
        }
        const rm_attribute_value_t* newFlag =
            at[kAssoActiveFlag] >= 0 ? &values[at[kAssoActiveFlag]] : nullptr;
        const rm_attribute_value_t* newCond =
            at[kAssoConditionHandle] >= 0 ? &values[at[kAssoConditionHandle]] : nullptr;
        const rm_attribute_value_t* newResp =
            at[kAssoEventResponseHandle] >= 0 ? &values[at[kAssoEventResponseHandle]] : nullptr;
        // A change of the flag alone needs the condition class too, because it may start or end a
        // registration. If the class is missing, the error goes to the condition's value when
        // there is one, otherwise to the flag's.
        if (newFlag != nullptr || newCond != nullptr) {
            ConditionRccp* c = itsRccp->conditions();
            const unsigned i =
                unsigned(newCond != nullptr ? at[kAssoConditionHandle] : at[kAssoActiveFlag]);
            if (c == nullptr)
                fail(i, zaziError(kRoutine, kNoConditions, kMsgNoConditionRccp));
            else if (newCond != nullptr &&
                     (newCond->rm_value.ptr_rsrc_handle == nullptr ||
                      c->validateCondRH(newCond->rm_value.ptr_rsrc_handle) != 0))
                fail(i, zaziError(kRoutine, 0x1000F, kMsgBadCondHandle));
        }
        if (newResp != nullptr) {
            auto* responses =
                dynamic_cast<EventResponseRccp*>(getRmcp()->findRccpByName("Zyb.EventResponse"));
            const unsigned i = unsigned(at[kAssoEventResponseHandle]);
            if (responses == nullptr)
                fail(i, NoResponsesError());
            else if (newResp->rm_value.ptr_rsrc_handle == nullptr ||
                     responses->ValidateERRH(newResp->rm_value.ptr_rsrc_handle) != 0)
                fail(i, zaziError(kRoutine, 0x1000F, kMsgBadRespHandle));
        }
        // The stored values, and the write; a failure answers every value.
        rm_attribute_value_t stored[kAssoAttrCount] = {};
        // Asks for the whole row, not only the given attributes: the checks below need the half of
        // the pair that is not being changed, and the old flag and condition.
        for (int id = 0; id < kAssoAttrCount; ++id) stored[id].rm_attribute_id = id;
        // Declared at this level, not inside the block that fills it, because oldCond and the
        // stored response point into its values until the end.
        rmshell::ValueList keep;
        auto failAll = [&](cu_error_t* e) {
            // Answers that already have an error keep it; the others each get their own copy, and
            // the original is released last.
            for (unsigned i = 0; i < count; ++i)
                if (answers[i] == nullptr) fail(i, Dup(e));
            failed = true;
            cu_rel_error_1(e);
        };
        if (!failed && count > 0) {
            cu_error_t* e = nullptr;
            if (getPersResourceAttrsFromTable(stored, kAssoAttrCount, &e) != 0) {
                failAll(e);
            } else {
                for (auto& s : stored) {
                    keep.values.push_back(s);
                    keep.borrowed.push_back(false);
                }
            }
        }
        // Null if the row was not read or has no condition; each use below allows for that.
        const qv_resource_handle_t* oldCond = stored[kAssoConditionHandle].rm_value.ptr_rsrc_handle;
        // The pair is checked as it would be after the write. If only the response changes from R1
        // to R2 while the condition stays C, the pair looked for is C with R2.
        if (!failed && count > 0 && (newCond != nullptr || newResp != nullptr)) {
            const qv_resource_handle_t* cond =
                newCond != nullptr ? newCond->rm_value.ptr_rsrc_handle : oldCond;
            const qv_resource_handle_t* response =
                newResp != nullptr ? newResp->rm_value.ptr_rsrc_handle
                                   : stored[kAssoEventResponseHandle].rm_value.ptr_rsrc_handle;
            cu_error_t* e = nullptr;
            if (cond == nullptr || response == nullptr ||
                itsRccp->validateAssoUnique(cond, response, &e, getResourceHandle()) != 0)
                failAll(e != nullptr ? e : zaziError(kRoutine, kDuplicate, kMsgDuplicate));
        }
        if (!failed && count > 0) {
            cu_error_t* e = nullptr;
            if (setPersResourceAttrsToTable(values, count, &e) != 0) failAll(e);
        }
        // Nothing has been stored on this path, so it returns before the registration or any
        // notification is touched.
        if (failed) {
            // The values that passed were not written either: they say so.
            for (unsigned i = 0; i < count; ++i) {
                if (answers[i] == nullptr)
                    answers[i] = zaziError(kRoutine, 0x18026, kMsgOtherFailed);
                resp->attributeIdResponse(values[i].rm_attribute_id, answers[i]);
                cu_rel_error_1(answers[i]);
            }
            resp->responseComplete();
            return;
        }
        // A request without values is complete without a write, and reports no change.
        if (count == 0) {
            resp->responseComplete();
            return;
        }
        // The registration as the stored flag now says.
        const bool active = (newFlag != nullptr ? newFlag->rm_value.val_uint32
                                                : stored[kAssoActiveFlag].rm_value.val_uint32) == 1;
        // The condition as it now stands in the row: the new one if given, otherwise the stored
        // one.
        const qv_resource_handle_t* cond =
            newCond != nullptr ? newCond->rm_value.ptr_rsrc_handle : oldCond;
        // Three cases change something. Off to active registers the condition as it now is; on to
        // inactive gives up the old one; staying active with another condition swaps them. Status
        // 1 with the flag written as 1 again and the same condition leaves the registration alone.
        if (itsRegStatus == 0 && active && cond != nullptr) {
            changes.push_back({*cond, true});
            itsRegStatus = 1;
        } else if (itsRegStatus == 1 && !active && oldCond != nullptr) {
            // The old condition is given up even if the request names a new one as well, since the
            // existing registration was made for the old.
            changes.push_back({*oldCond, false});
            itsRegStatus = 0;
        } else if (itsRegStatus == 1 && active && newCond != nullptr && oldCond != nullptr &&
                   !SameHandle(*cond, *oldCond)) {
            // The new condition is registered before the old one is given up. The status stays 1,
            // as the association remains registered throughout.
            changes.push_back({*cond, true});
            changes.push_back({*oldCond, false});
        }
        resp->responseComplete();
        reportConfigChanged(values, count);
    }
    // Runs after the class lock's block has ended, as in the other methods, but with the
    // registration mutex still held, so no other request can slip in between the status change and
    // the registration.
    itsRccp->applyRegChanges(changes);
}

telk_rmf::RMRccp* initAssociation(char* className, rm_object_type_t type,
                                  rmshell::ShellRmcp* rmcp) {
    // Has the form of a class factory for the shell's table.
    return new AssociationRccp(className, type, rmcp);
}

}  // namespace evrespd
