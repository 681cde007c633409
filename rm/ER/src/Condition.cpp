// Zyb.Condition's control points: the class's tables, define, undefine,
// get and set with their checks (the hub's own check of a registration
// among them), and the one path of the daemon's audit records.  The
// monitoring itself is ConditionMonitor.cpp.
#include "Condition.h"

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Association.h"
#include "ERAuditLog.h"
#include "EventResponse.h"
#include "ZAzi.h"
#include "nodeutil/cu_ext.h"
#include "resclient/mc_api.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace evrespd {

using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/ER/Condition";

// Ids not allowed at define (made by the class) and required there.
constexpr uint32_t kNotAtDefine = 1u << kCondResourceHandle | 1u << kCondVariety;
constexpr uint32_t kRequired =
    1u << kCondName | 1u << kCondResourceClass | 1u << kCondEventExpression;
// The attributes a registration is made of.
constexpr uint32_t kRegistration = 1u << kCondResourceClass | 1u << kCondSelectionString |
                                   1u << kCondEventExpression | 1u << kCondRearmExpression |
                                   1u << kCondNodeNames;

// Messages of this class beyond the shared ones.
constexpr int kMsgNameTaken = 24;      // 2636-050
constexpr int kMsgBadCondHandle = 25;  // 2636-051
constexpr int kMsgImmediate = 30;      // 2636-056
constexpr int kMsgSeverity = 31;       // 2636-057
constexpr int kMsgOtherFailed = 35;    // 2636-061
constexpr int kMsgReadOnly = 5;        // 2636-005
constexpr int kMsgVizError = 37;       // 2636-063
constexpr int kMsgBadAction = 71;      // 2636-064
constexpr int kMsgNameEmpty = 74;      // 2636-067
constexpr int kMsgScope = 109;         // 2636-070
constexpr int kNameRefused = 275;
constexpr int kNameTaken = 272;

bool ValidScope(int32_t s) { return s == 1 || s == 2 || s == 4; }

// A NodeNames element the node clause could not quote.
bool QuotedNodeName(const qv_array_t* a) {
    for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i)
        if (a->elements[i].ptr_char != nullptr && std::strchr(a->elements[i].ptr_char, '"'))
            return true;
    return false;
}

// A selection table, closed through the tree when it goes.
struct Selection {
    telk_rmf::RMTree* tree;
    telk_rmf::RMBaseTable* table;
    ~Selection() {
        if (table != nullptr) tree->closeTable(table);
    }
};

// The expression compiler's variable callback: the first name, cut before
// its '@', and the compile stopped there.
int getDynAttr(void* out, char* name, unsigned int, unsigned int, cu_validate_data*) {
    auto* text = static_cast<std::string*>(out);
    if (text->empty() && name != nullptr) {
        const char* at = std::strchr(name, '@');
        text->assign(name, at != nullptr ? size_t(at - name) : std::strlen(name));
    }
    return -1;
}

std::string DynAttrOf(const char* expression) {
    std::string name;
    if (expression != nullptr)
        cu_comp_expr_1(expression, CU_EXPR_EVENT, getDynAttr, &name, nullptr);
    return name;
}

const char* TextOr(const char* t, const char* none) { return t != nullptr ? t : none; }

cu_error_t* Dup(const cu_error_t* e) {
    cu_error_t* copy = nullptr;
    if (e != nullptr) cu_dup_error_1(e, &copy);
    return copy;
}

// The client library's error text of the calling thread's last call.
std::string ClientErrorText(int rc) {
    std::string text;
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) == 0 && e != nullptr) {
        char* m = nullptr;
        if (cu_get_errmsg_1(e, &m) == 0 && m != nullptr) {
            text = m;
            cu_rel_errmsg_1(m);
        }
        cu_rel_error_1(e);
    }
    if (text.empty()) text = "client error " + std::to_string(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

// ---- audit records --------------------------------------------------------------------

AuditSink::~AuditSink() = default;
void AuditSink::setSession(mc_sess_hndl_t) {}

AuditRecord::AuditRecord(uint32_t category, uint32_t templateId, uint32_t sourceNode) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    addInt64(int64_t(now.tv_sec) * 1000000 + now.tv_usec);
    addUint32(category);
    addUint32(templateId);
    addUint32(sourceNode);
}

void AuditRecord::add(qv_data_type_t type, qv_value_t value) {
    qv_structured_data_element_t e{};
    e.data_type = type;
    e.value = value;
    itsElements.push_back(e);
}

void AuditRecord::addUint32(uint32_t v) {
    qv_value_t x{};
    x.val_uint32 = v;
    add(QV_UINT32, x);
}

void AuditRecord::addInt32(int32_t v) {
    qv_value_t x{};
    x.val_int32 = v;
    add(QV_INT32, x);
}

void AuditRecord::addInt64(int64_t v) {
    qv_value_t x{};
    x.val_int64 = v;
    add(QV_INT64, x);
}

void AuditRecord::addText(const char* text) {
    qv_value_t x{};
    x.ptr_char = const_cast<char*>(text != nullptr ? text : "");
    add(QV_CHAR_PTR, x);
}

qv_structured_data_t* AuditRecord::data() {
    // The 8-byte header takes the place of one half element: one element
    // slot more than the fields holds it with room to spare.
    static_assert(offsetof(qv_structured_data_t, elements) == 8, "8-byte header");
    itsFrame.assign(itsElements.size() + 1, qv_structured_data_element_t{});
    auto* sd = reinterpret_cast<qv_structured_data_t*>(itsFrame.data());
    sd->element_count = uint32_t(itsElements.size());
    std::memcpy(sd->elements, itsElements.data(),
                itsElements.size() * sizeof(qv_structured_data_element_t));
    return sd;
}

// ---- helpers --------------------------------------------------------------------------

void CondInitMutex(pthread_mutex_t* mutex, const char* operation) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw RMOperError(operation, __LINE__, kFile, "pthread_mutex_init", rc);
}

bool IsEmptyArray(const qv_array_t* a) { return a == nullptr || a->element_count == 0; }

void buildRegSelStr(std::string& selection, const qv_array_t* nodeNames) {
    if (IsEmptyArray(nodeNames)) return;
    std::string clause = "NodeNameList |< {";
    bool any = false;
    for (uint32_t i = 0; i < nodeNames->element_count; ++i) {
        const char* n = nodeNames->elements[i].ptr_char;
        if (n == nullptr) continue;
        if (std::strcmp(n, "*") == 0) return;
        if (any) clause += ',';
        // A string of the language, its backslashes escaped: a name that
        // ended in one escaped its closing quote, and the next names were
        // read as words of the selection.
        const std::unique_ptr<char, void (*)(void*)> quoted(cu_quote_expr_string_1(n), std::free);
        if (quoted == nullptr) throw std::bad_alloc();
        clause += quoted.get();
        any = true;
    }
    if (!any) return;
    clause += '}';
    selection = selection.empty() ? clause : clause + "&&(" + selection + ")";
}

// ---- the class lock -------------------------------------------------------------------

void ConditionRccp::CondLock() {
    pthread_mutex_lock(&itsMutex);
    itsOwner.store(pthread_self());
    ++itsDepth;
}

void ConditionRccp::CondUnlock() {
    if (--itsDepth == 0) itsOwner.store(pthread_t{});
    pthread_mutex_unlock(&itsMutex);
}

DropClassLock::DropClassLock(ConditionRccp* rccp) : itsRccp(rccp), itsLevels(0) {
    if (!pthread_equal(rccp->itsOwner.load(), pthread_self())) return;
    itsLevels = rccp->itsDepth;
    for (int i = 0; i < itsLevels; ++i) rccp->CondUnlock();
}

DropClassLock::~DropClassLock() {
    for (int i = 0; i < itsLevels; ++i) itsRccp->CondLock();
}

namespace {
// The class mutex held for a scope.
struct ClassHold {
    explicit ClassHold(ConditionRccp* c) : p(c) { p->CondLock(); }
    ~ClassHold() { p->CondUnlock(); }
    ConditionRccp* p;
};
}  // namespace

// ---- construction ---------------------------------------------------------------------

ConditionRccp::ConditionRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, conditionAttrs(), stdErrors()) {
    setAuditSink(std::make_unique<ERAuditLog>());
    CondInitMutex(&itsMutex, "ConditionRccp::ConditionRccp");
    liveClass(this, true);
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/Condition/Class",
                                                   kConditionClassAttrs, 2, "Variety"));
        setResourceTable(telk_rmf::RMCreateResourceTable(tree, "/Zyb/Condition/Resources",
                                                         kConditionAttrs, kCondAttrCount,
                                                         "ResourceHandle", nullptr));
        tree->unmountTree();
        loadRcps(*this, [this](const qv_resource_handle_t* h) {
            auto* rcp = telk_rmf::RMNewRcp<ConditionRcp>(h, this);
            rm_attribute_value_t v{};
            v.rm_attribute_id = kCondManagementScope;
            cu_error_t* err = nullptr;
            if (rcp->getPersResourceAttrsFromTable(&v, 1, &err) != 0) {
                traceAndRelease("ConditionRccp::ConditionRccp", err);
                throw RMOperError("ConditionRccp::ConditionRccp", __LINE__, kFile,
                                  "getPersResourceAttrsFromTable", EIO);
            }
            if (ValidScope(v.rm_value.val_int32)) rcp->setItsManagementScope(v.rm_value.val_int32);
        });
    } catch (...) {
        tree->unmountTree();
        liveClass(this, false);
        pthread_mutex_destroy(&itsMutex);
        throw;
    }
}

ConditionRccp::~ConditionRccp() {
    // Done by the control point before the conditions went; here it finds
    // nothing left, unless the class goes without its control point's end.
    stopMonitoring();
    liveClass(this, false);
    // The command workers record through this class: they end first.
    if (auto* responses =
            dynamic_cast<EventResponseRccp*>(getRmcp()->findRccpByName("Zyb.EventResponse"))) {
        responses->cancelCmdThreads();
        responses->conditionsGone();
    }
    closeTables();
    pthread_mutex_destroy(&itsMutex);
}

void ConditionRccp::processConnectionChange(rm_conn_changed_t) {}

void ConditionRccp::makeAuditRecord(qv_structured_data_t* record) {
    if (itsTerminating.load() != 0 || record == nullptr) return;
    if (itsAudit != nullptr) itsAudit->addAuditRecord(record);
}

void ConditionRccp::setAuditSink(std::unique_ptr<AuditSink> sink) {
    itsAuditLog = dynamic_cast<ERAuditLog*>(sink.get());
    itsAudit = std::move(sink);
}

void ConditionRccp::auditSession(mc_sess_hndl_t session) {
    // A session a recovery opened while the class began to end is ended
    // with the others: the sink is never given it.
    if (session != nullptr && isTerminating()) return;
    if (itsAudit != nullptr) itsAudit->setSession(session);
}

void ConditionRccp::auditDefine() {
    if (itsAuditLog == nullptr || isTerminating()) return;
    DropClassLock unlocked(this);
    itsAuditLog->defineAuditSS();
    itsAuditLog->defineAuditTP();
}

// ---- the checks -----------------------------------------------------------------------

int ConditionRccp::validateResourceName(const char* name, cu_error_t** error,
                                        const qv_resource_handle_t* self) {
    static const char kRoutine[] = "ConditionRccp::validateResourceName";
    if (name == nullptr) {
        *error = zaziError(kRoutine, kNameRefused, kMsgNameEmpty);
        return kNameRefused;
    }
    if (std::strchr(name, '"') != nullptr) {
        *error = zaziError(kRoutine, kNameRefused, kMsgInvalid, name);
        return kNameRefused;
    }
    bool blank = true;
    for (const char* p = name; *p != '\0'; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) blank = false;
    if (blank) {
        *error = zaziError(kRoutine, kNameRefused, kMsgNameEmpty);
        return kNameRefused;
    }
    // A condition that keeps its own name is no clash.
    char* columns[] = {const_cast<char*>("ResourceHandle")};
    Selection rows{getRmcp()->getTree(), getResourceTable()->select(columns, 1, "Name==$S", name)};
    const int n = rmshell::rowCount(rows.table);
    bool taken = false;
    for (int i = 0; i < n && !taken; ++i) {
        qv_value_t h{};
        rows.table->getFieldsByIndexV(unsigned(i), 1, const_cast<char*>("ResourceHandle"), &h);
        taken = self == nullptr || h.ptr_rsrc_handle == nullptr ||
                !cu_rsrcs_are_same_1(h.ptr_rsrc_handle, self);
        std::free(h.ptr_rsrc_handle);
    }
    if (taken) {
        *error = zaziError(kRoutine, kNameTaken, kMsgNameTaken, name);
        return kNameTaken;
    }
    return 0;
}

int ConditionRccp::validateRMCregSyntax(const char* resourceClass, const char* selection,
                                        const char* expression, const char* rearm,
                                        const qv_array_t* nodeNames, cu_error_t** error) {
    static const char kRoutine[] = "ConditionRccp::validateRMCregSyntax";
    *error = nullptr;
    mc_sess_hndl_t session = getSessHndl(erLCtype);
    if (session == nullptr) return kRcCheckFailed;
    std::string sel = TextOr(selection, "");
    buildRegSelStr(sel, nodeNames);
    const char* rearmOrNone = rearm != nullptr && *rearm != '\0' ? rearm : nullptr;
    mc_reg_rsp_t* rsp = nullptr;
    int rc;
    {
        // The hub may ask this daemon while it checks (a condition on a
        // class this daemon serves): no class mutex across the call.
        DropClassLock unlocked(this);
        rc = mc_reg_event_select_bp_2(session, &rsp, MC_REG_OPTS_NO_REG, resourceClass,
                                      sel.empty() ? nullptr : sel.c_str(), nullptr, 0, expression,
                                      rearmOrNone, cond_event_cb, nullptr);
    }
    if (rc != 0) {
        *error = zaziError(kRoutine, kRcRegRefused, kMsgVizError, ClientErrorText(rc).c_str());
        return kRcCheckFailed;
    }
    const uint32_t answer = rsp != nullptr ? rsp->mc_error.mc_errnum : 0;
    if (answer == 0x30026) {
        mc_free_response_1(rsp);
        return 0;
    }
    std::string text = rsp != nullptr ? TextOr(rsp->mc_error.mc_error_msg, "") : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "error " + std::to_string(answer);
    if (rsp != nullptr) mc_free_response_1(rsp);
    *error = zaziError(kRoutine, kRcRegRefused, kMsgVizError, text.c_str());
    return kRcCheckFailed;
}

int ConditionRccp::validateCondRH(const qv_resource_handle_t* handle) {
    telk_rmf::RMRcp* rcp = findRcpByHandle(handle);
    return rcp != nullptr && !rcp->isDeleted() ? 0 : 0x10008;
}

// ---- the standard operations --------------------------------------------------------

void ConditionRccp::enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) {
    ClassHold hold(this);
    rmshell::enumerateResources(*this, resp);
}

void ConditionRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    auditDefine();
    adjustAll(0);
    resp->simpleResponse(nullptr);
}

void ConditionRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t*,
                                   rm_attribute_value_t* values, unsigned int count) {
    static const char kRoutine[] = "ConditionRccp::defineResource";
    ClassHold hold(this);
    const rmshell::AttrTable& defs = attrs().persRes;
    cu_error_t* err = nullptr;
    uint32_t given = 0;
    const char* name = nullptr;
    const char* resourceClass = nullptr;
    const char* expression = nullptr;
    const char* rearm = nullptr;
    const char* selection = nullptr;
    const qv_array_t* nodeNames = nullptr;
    int32_t scope = 1;
    for (unsigned i = 0; i < count && err == nullptr; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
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
                case kCondName:
                    name = v.rm_value.ptr_char;
                    validateResourceName(name, &err);
                    break;
                case kCondImmediateEvaluate:
                    if (v.rm_value.val_uint32 > 1)
                        err = zaziError(kRoutine, 0x1000F, kMsgImmediate);
                    break;
                case kCondSeverity:
                    if (v.rm_value.val_uint32 > 2) err = zaziError(kRoutine, 0x1000F, kMsgSeverity);
                    break;
                case kCondManagementScope:
                    scope = v.rm_value.val_int32;
                    if (!ValidScope(scope)) err = zaziError(kRoutine, 0x1000F, kMsgScope);
                    break;
                case kCondNodeIDs: {
                    const qv_array_t* a = v.rm_value.ptr_array;
                    if (CountOf(a) == 0 || a->elements[0].val_uint64 != getRmcp()->getNodeId())
                        err = zaziError(kRoutine, 0x1000F, kMsgBadNodeList);
                    break;
                }
                case kCondNodeNames:
                    // An element with a double quote would break out of the
                    // node clause's quotes.
                    nodeNames = v.rm_value.ptr_array;
                    if (QuotedNodeName(nodeNames))
                        err = zaziError(kRoutine, 0x1000F, kMsgBadNodeList);
                    break;
                case kCondResourceClass:
                    resourceClass = v.rm_value.ptr_char;
                    break;
                case kCondEventExpression:
                    expression = v.rm_value.ptr_char;
                    break;
                case kCondRearmExpression:
                    rearm = v.rm_value.ptr_char;
                    break;
                case kCondSelectionString:
                    selection = v.rm_value.ptr_char;
                    break;
                default:
                    break;
            }
        given |= 1u << id;
    }
    if (err == nullptr && scope == 1 && !IsEmptyArray(nodeNames))
        err = zaziError(kRoutine, 0x1000F, kMsgInvalid, "NodeNames");
    if (err == nullptr)
        for (int id = 0; id < kCondAttrCount; ++id)
            if ((kRequired & (1u << id)) && !(given & (1u << id))) {
                err = zaziError(kRoutine, 0x18006, kMsgRequired, defs[id].name);
                break;
            }
    // The hub's own check (without the class mutex); without a local session
    // nothing is checked.
    if (err == nullptr)
        validateRMCregSyntax(resourceClass, selection, expression, rearm, nodeNames, &err);
    // Another define may have taken the name while the hub checked.
    if (err == nullptr) validateResourceName(name, &err);
    if (err != nullptr) {
        resp->defineResourceResponse(nullptr, err);
        cu_rel_error_1(err);
        return;
    }

    const std::string dynAttr =
        (given & (1u << kCondDynamicAttribute)) ? std::string() : DynAttrOf(expression);
    qv_resource_handle_t handle{};
    ConditionRcp* rcp = nullptr;
    try {
        makeResourceHandles(0, 1, 1, &handle);
        rcp = telk_rmf::RMNewRcp<ConditionRcp>(std::nothrow, &handle, this);
        if (rcp == nullptr)
            throw RMOperError(kRoutine, __LINE__, kFile, "new ConditionRcp", ENOMEM);
        rmshell::NewRow row;
        qv_value_t h{};
        h.ptr_rsrc_handle = &handle;
        row.add(defs[kCondResourceHandle].name, h, QV_RSRC_HANDLE_PTR);
        qv_value_t variety{};
        row.add(defs[kCondVariety].name, variety, QV_UINT32);
        row.addValues(defs, values, count);
        if (!(given & (1u << kCondDynamicAttribute))) {
            qv_value_t d{};
            d.ptr_char = const_cast<char*>(dynAttr.c_str());
            row.add(defs[kCondDynamicAttribute].name, d, QV_CHAR_PTR);
        }
        if (!(given & (1u << kCondNodeIDs)))
            row.addNodeIds(getRmcp()->getNodeId(), kRoutine, kFile);
        row.addTo(getResourceTable());
        rcp->setItsManagementScope(scope);
    } catch (std::exception& e) {
        // Nothing of a refused define stays: no row, no control point.
        if (rcp != nullptr) rcp->deleteRcp();
        cu_error_t* failed = telk_rmf::RMMapExceptionToError(e);
        resp->defineResourceResponse(nullptr, failed);
        cu_rel_error_1(failed);
        return;
    }
    rmshell::traceLine(kTrResponse, "condition \"%s\" defined", name);
    resp->defineResourceResponse(&handle, nullptr);
    int defined = kResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

void ConditionRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                      qv_structured_data_t*, qv_resource_handle_t* handles,
                                      unsigned int count) {
    auto* associations =
        dynamic_cast<AssociationRccp*>(getRmcp()->findRccpByName("Zyb.Association"));
    const size_t batch = count > 3 ? count : 16;
    std::vector<qv_resource_handle_t> bound;
    bool anyRemoved = false;
    {
        ClassHold hold(this);
        for (unsigned i = 0; i < count; ++i) {
            cu_error_t* err = nullptr;
            try {
                auto* rcp = dynamic_cast<ConditionRcp*>(findRcpByHandle(&handles[i]));
                if (rcp == nullptr || rcp->isDeleted() || rcp->itsDeleting) {
                    err = zaziError("ConditionRccp::undefineResources", 0x10008, kMsgNoHandle);
                } else {
                    rcp->reserve();
                    // Unregistered first (the runner of another thread, if
                    // any, finishes it), then the row.
                    rcp->itsDeleting = true;
                    rcp->itsAuditUnreg = true;
                    rcp->runRegistration();
                    waitIdle(rcp);
                    if (rcp->isDeleted()) {
                        rcp->unreserve();
                        err = zaziError("ConditionRccp::undefineResources", 0x10008, kMsgNoHandle);
                    } else {
                        try {
                            getResourceTable()->deleteRows("ResourceHandle == $RH", &handles[i]);
                        } catch (...) {
                            rcp->itsDeleting = false;
                            rcp->unreserve();
                            throw;
                        }
                        resp->undefineResourcesResponse(&handles[i], nullptr);
                        if (rcp->isBoundTo()) {
                            if (bound.size() >= batch) {
                                std::vector<qv_resource_handle_t*> list;
                                for (qv_resource_handle_t& h : bound) list.push_back(&h);
                                notifyResourcesUndefined(list.data(), unsigned(list.size()));
                                bound.clear();
                            }
                            bound.push_back(handles[i]);
                        }
                        if (associations != nullptr)
                            associations->deleteRHfromTable(AssociationRccp::kOfCondition,
                                                            &handles[i]);
                        rcp->deleteRcp();
                        rcp->unreserve();
                        anyRemoved = true;
                        continue;
                    }
                }
            } catch (std::exception& e) {
                err = telk_rmf::RMMapExceptionToError(e);
            }
            resp->undefineResourcesResponse(&handles[i], err);
            cu_rel_error_1(err);
        }
    }
    resp->responseComplete();
    if (anyRemoved) {
        int undefined = kResourceUndefined;
        reportDynAttributeValues(&undefined, 1, nullptr);
    }
    if (!bound.empty()) {
        std::vector<qv_resource_handle_t*> list;
        for (qv_resource_handle_t& h : bound) list.push_back(&h);
        notifyResourcesUndefined(list.data(), unsigned(list.size()));
    }
}

// ---- the resource -----------------------------------------------------------------------

ConditionRcp::ConditionRcp(const qv_resource_handle_t* handle, ConditionRccp* rccp)
    : RowRcp(handle, rccp, conditionAttrs(), kRcReadFailed), itsRccp(rccp) {
    CondInitMutex(&itsMutex, "ConditionRcp::ConditionRcp");
}

ConditionRcp::~ConditionRcp() { pthread_mutex_destroy(&itsMutex); }

void ConditionRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                      unsigned int count) {
    ClassHold hold(itsRccp);
    getUnlessDeleted(resp, ids, count);
}

void ConditionRcp::invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                                qv_structured_data_t* data) {
    if (actionId == 0) {
        queryEventStatus(resp, actionId, data);
        return;
    }
    cu_error_t* err =
        zaziError("ConditionRcp::invokeAction", 0x1000E, kMsgBadAction, actionId, "Zyb.Condition");
    resp->actionErrorResponse(actionId, err);
    cu_rel_error_1(err);
    resp->responseComplete();
}

void ConditionRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                      rm_attribute_value_t* values, unsigned int count) {
    static const char kRoutine[] = "ConditionRcp::setAttributeValues";
    ClassHold hold(itsRccp);
    const rmshell::AttrTable& defs = attrs().persRes;
    auto answerAll = [&](auto make) {
        for (unsigned i = 0; i < count; ++i) {
            cu_error_t* e = make(values[i]);
            resp->attributeIdResponse(values[i].rm_attribute_id, e);
            cu_rel_error_1(e);
        }
        resp->responseComplete();
    };
    if (isDeleted() || itsDeleting) {
        answerAll([&](const rm_attribute_value_t&) {
            return zaziError(kRoutine, 0x10008, kMsgNoHandle);
        });
        return;
    }
    // Each value's answer: none yet (passed), or its error.
    std::vector<cu_error_t*> answers(count, nullptr);
    std::vector<bool> answered(count, false);
    auto fail = [&](unsigned i, cu_error_t* e) {
        cu_rel_error_1(answers[i]);
        answers[i] = e;
        answered[i] = true;
    };
    bool failed = false;
    uint32_t given = 0;
    const rm_attribute_value_t* byId[kCondAttrCount] = {};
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
        else
            switch (id) {
                case kCondName:
                    itsRccp->validateResourceName(v.rm_value.ptr_char, &err, getResourceHandle());
                    break;
                case kCondImmediateEvaluate:
                    if (v.rm_value.val_uint32 > 1)
                        err = zaziError(kRoutine, 0x1000F, kMsgImmediate);
                    break;
                case kCondSeverity:
                    if (v.rm_value.val_uint32 > 2) err = zaziError(kRoutine, 0x1000F, kMsgSeverity);
                    break;
                case kCondManagementScope:
                    if (!ValidScope(v.rm_value.val_int32))
                        err = zaziError(kRoutine, 0x1000F, kMsgScope);
                    break;
                case kCondNodeNames:
                    if (QuotedNodeName(v.rm_value.ptr_array))
                        err = zaziError(kRoutine, 0x1000F, kMsgBadNodeList);
                    break;
                default:
                    break;
            }
        if (defs.valid(id)) given |= 1u << id;
        if (err != nullptr) {
            fail(i, err);
            failed = true;
        } else if (defs.valid(id)) {
            byId[id] = &v;
        }
    }
    auto indexOf = [&](int id) -> int {
        for (unsigned i = 0; i < count; ++i)
            if (values[i].rm_attribute_id == id && byId[id] == &values[i]) return int(i);
        return -1;
    };
    // The scope and NodeNames that will hold together.
    int32_t scope = itsScope;
    if (!failed && (byId[kCondManagementScope] != nullptr || byId[kCondNodeNames] != nullptr)) {
        if (byId[kCondManagementScope] != nullptr)
            scope = byId[kCondManagementScope]->rm_value.val_int32;
        rm_attribute_value_t stored{};
        stored.rm_attribute_id = kCondNodeNames;
        const qv_array_t* names = nullptr;
        std::unique_ptr<qv_array_t, void (*)(void*)> keep(nullptr, std::free);
        if (byId[kCondNodeNames] != nullptr) {
            names = byId[kCondNodeNames]->rm_value.ptr_array;
        } else {
            cu_error_t* e = nullptr;
            if (getPersResourceAttrsFromTable(&stored, 1, &e) != 0) {
                fail(unsigned(indexOf(kCondManagementScope)), e);
                failed = true;
            }
            keep.reset(stored.rm_value.ptr_array);
            names = keep.get();
        }
        if (!failed && scope == 1 && !IsEmptyArray(names)) {
            for (int id : {kCondManagementScope, kCondNodeNames})
                if (byId[id] != nullptr)
                    fail(unsigned(indexOf(id)),
                         zaziError(kRoutine, 0x1000F, kMsgInvalid, "NodeNames"));
            failed = true;
        }
    }
    const bool regChanged = (given & kRegistration) != 0;
    std::string dynAttr;
    bool deriveDyn = false;
    if (!failed && regChanged) {
        // The registration as it will be: the new values over the stored ones.
        rm_attribute_value_t stored[5] = {};
        const int regIds[5] = {kCondResourceClass, kCondSelectionString, kCondEventExpression,
                               kCondRearmExpression, kCondNodeNames};
        for (int k = 0; k < 5; ++k) stored[k].rm_attribute_id = regIds[k];
        cu_error_t* e = nullptr;
        rmshell::ValueList keep;
        if (getPersResourceAttrsFromTable(stored, 5, &e) != 0) {
            for (int id : regIds)
                if (byId[id] != nullptr) fail(unsigned(indexOf(id)), Dup(e));
            cu_rel_error_1(e);
            failed = true;
        } else {
            for (auto& s : stored) {
                keep.values.push_back(s);
                keep.borrowed.push_back(false);
            }
            auto pick = [&](int k) -> qv_value_t {
                return byId[regIds[k]] != nullptr ? byId[regIds[k]]->rm_value : stored[k].rm_value;
            };
            // The copies of the values live in `keep` and the request while
            // the class mutex is dropped for the hub's check.
            const int rc =
                itsRccp->validateRMCregSyntax(pick(0).ptr_char, pick(1).ptr_char, pick(2).ptr_char,
                                              pick(3).ptr_char, pick(4).ptr_array, &e);
            if (rc != 0) {
                // Without a local session the change cannot be checked: it is
                // refused as the hub's error would be, never left unanswered.
                if (e == nullptr)
                    e = zaziError(kRoutine, kRcRegRefused, kMsgVizError,
                                  "no session with the local VIZ subsystem");
                for (int id : regIds)
                    if (byId[id] != nullptr) fail(unsigned(indexOf(id)), Dup(e));
                cu_rel_error_1(e);
                failed = true;
            } else if (byId[kCondEventExpression] != nullptr) {
                dynAttr = DynAttrOf(byId[kCondEventExpression]->rm_value.ptr_char);
                deriveDyn = true;
            }
        }
        // The condition may have gone while the hub checked.
        if (!failed && (isDeleted() || itsDeleting)) {
            for (unsigned i = 0; i < count; ++i) cu_rel_error_1(answers[i]);
            answerAll([&](const rm_attribute_value_t&) {
                return zaziError(kRoutine, 0x10008, kMsgNoHandle);
            });
            return;
        }
        // And another condition may have taken the name meanwhile.
        if (!failed && byId[kCondName] != nullptr) {
            cu_error_t* n = nullptr;
            if (itsRccp->validateResourceName(byId[kCondName]->rm_value.ptr_char, &n,
                                              getResourceHandle()) != 0) {
                fail(unsigned(indexOf(kCondName)), n);
                failed = true;
            }
        }
    }
    std::vector<rm_attribute_value_t> write, notify;
    if (!failed) {
        for (unsigned i = 0; i < count; ++i) {
            write.push_back(values[i]);
            if (testNotificationFlag(values[i].rm_attribute_id)) notify.push_back(values[i]);
        }
        if (deriveDyn) {
            rm_attribute_value_t d{};
            d.rm_attribute_id = kCondDynamicAttribute;
            d.rm_data_type = QV_CHAR_PTR;
            d.rm_value.ptr_char = const_cast<char*>(dynAttr.c_str());
            write.push_back(d);
            if (testNotificationFlag(kCondDynamicAttribute)) notify.push_back(d);
        }
        cu_error_t* e = nullptr;
        if (setPersResourceAttrsToTable(write.data(), unsigned(write.size()), &e) != 0) {
            for (unsigned i = 0; i < count; ++i) fail(i, Dup(e));
            cu_rel_error_1(e);
            failed = true;
        }
    }
    if (failed) {
        // The values that passed were not written either: they say so.
        for (unsigned i = 0; i < count; ++i) {
            if (!answered[i]) answers[i] = zaziError(kRoutine, 0x18026, kMsgOtherFailed);
            resp->attributeIdResponse(values[i].rm_attribute_id, answers[i]);
            cu_rel_error_1(answers[i]);
        }
        resp->responseComplete();
        return;
    }
    const bool scopeGiven = byId[kCondManagementScope] != nullptr;
    if (regChanged || scopeGiven) {
        CondLock();
        itsEvent = CondOccurrence{};
        CondUnlock();
        if (getRegCnt() > 0) {
            // Unregistered on its old session, registered on the new one.
            itsAuditUnreg = true;
            itsReregister = true;
            if (scopeGiven) itsNextScope = scope;
            itsAuditReg = true;
            itsPendingTemplate = kTpMonitorStarted;
            runRegistration();
        } else if (scopeGiven) {
            itsScope = scope;
        }
    }
    resp->responseComplete();
    if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
    noteChange();
    if (testMonitoringFlag(kCondConfigChanged)) {
        int id = kCondConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

int ConditionRcp::setPersResourceAttrsToTable(rm_attribute_value_t* values, unsigned int count,
                                              cu_error_t** error) {
    const rmshell::AttrTable& defs = attrs().persRes;
    std::vector<char*> names;
    std::vector<qv_value_t*> vals;
    std::vector<qv_data_type_t> types;
    for (unsigned i = 0; i < count; ++i) {
        if (values[i].rm_attribute_id == 0 || !defs.valid(values[i].rm_attribute_id)) continue;
        names.push_back(const_cast<char*>(defs[values[i].rm_attribute_id].name));
        vals.push_back(&values[i].rm_value);
        types.push_back(values[i].rm_data_type);
    }
    if (names.empty()) return 0;
    try {
        getRccp()->getResourceTable()->setFieldsByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                                      names.data(), vals.data(), types.data(),
                                                      unsigned(names.size()));
    } catch (std::exception& e) {
        if (error != nullptr) *error = telk_rmf::RMMapExceptionToError(e);
        return 291;
    }
    return 0;
}

telk_rmf::RMRccp* initCondition(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    return new ConditionRccp(className, type, rmcp);
}

}  // namespace evrespd
