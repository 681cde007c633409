// The management server's sessions with its nodes (MgmtSvrSession.h).
#include "MgmtSvrSession.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ManagedNode.h"
#include "NodeVIZIface.h"
#include "nodetabs/di_table.h"
#include "nodeutil/cu_ext.h"
#include "qv/timescale.h"
#include "vivid/dyx_common.h"
#include "vivid/vivid_log.h"

namespace vivid {

namespace {

// Catalogue messages of these operations.
enum : int {
    kMsgActionInput = 50,
    kMsgReturnedError = 49,
    kMsgNoServerRecord = 57,
    kMsgNodeSilent = 79,
};
constexpr int kErrActionInput = 266;
constexpr int kErrReturned = 267;

std::string Quoted(const char* text) {
    char* q = cu_quote_expr_string_1(text);
    std::string s = q != nullptr ? q : "\"\"";
    std::free(q);
    return s;
}

const char* MsgText(const mc_errnum_t& e) {
    return e.mc_error_msg != nullptr ? e.mc_error_msg : "";
}

// A copy of the value of a managed-node attribute the answer gave.
bool CopyValue(const qv_structured_data_element_t& from, rm_attribute_value_t& to) {
    to.rm_data_type = from.data_type;
    to.rm_value = qv_value_t{};
    switch (from.data_type) {
        case QV_CHAR_PTR:
            to.rm_value.ptr_char = strdup(from.value.ptr_char ? from.value.ptr_char : "");
            return to.rm_value.ptr_char != nullptr;
        default:
            to.rm_value = from.value;
            return true;
    }
}

void FreeValue(rm_attribute_value_t& v) {
    if (v.rm_data_type == QV_CHAR_PTR) std::free(v.rm_value.ptr_char);
    v.rm_value = qv_value_t{};
}

bool IsInteger(qv_data_type_t t, int64_t* value, const qv_value_t& v) {
    switch (t) {
        case QV_INT32:
            *value = v.val_int32;
            return true;
        case QV_UINT32:
            *value = v.val_uint32;
            return true;
        case QV_INT64:
            *value = v.val_int64;
            return true;
        case QV_UINT64:
            *value = v.val_uint64 > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v.val_uint64);
            return true;
        default:
            return false;
    }
}

// A malloc'ed array of strings (empty when `from` is null).
qv_array_t* OrEmpty(qv_array_t* from) {
    if (from != nullptr) return from;
    return static_cast<qv_array_t*>(std::calloc(1, sizeof(qv_array_t)));
}

std::chrono::microseconds NodeAnswerLimit() { return qv::scaled_seconds(kNodeAnswerSeconds); }

// A blocking command to a node, timed: when it fails after the node's
// answer limit has passed, the node is silent (its session was ended for
// that), which its caller hears as such rather than as a lost session.
class NodeCall {
  public:
    NodeCall() : itsStart(std::chrono::steady_clock::now()) {}
    // The failure traced and logged under `function`: 2655-211 naming the
    // node when the limit has passed, else the client library's error.
    // Released unless the caller keeps it.
    cu_error_t* failure(const char* function, const char* hostname, bool keep) const {
        const auto limit = NodeAnswerLimit();
        if (std::chrono::steady_clock::now() - itsStart < limit)
            return LogClientError(function, keep);
        cu_error_t* library = TakeError();
        if (library != nullptr) cu_rel_error_1(library);
        const long long us = (long long)limit.count();
        const int seconds = int(std::max(1LL, (us + 999999) / 1000000));
        cu_error_t* e = pkg_error(kErrReturned, kMsgNodeSilent, function, nullptr,
                                  hostname != nullptr ? hostname : "", seconds);
        if (!keep && e != nullptr) {
            cu_rel_error_1(e);
            return nullptr;
        }
        return e;
    }

  private:
    std::chrono::steady_clock::time_point itsStart;
};

// Holds the owner's class lock for a scope.
class ClassLock {
  public:
    explicit ClassLock(MgmtSvrOwner* o) : itsOwner(o) { o->lockClass(); }
    ~ClassLock() { itsOwner->unlockClass(); }
    ClassLock(const ClassLock&) = delete;
    ClassLock& operator=(const ClassLock&) = delete;

  private:
    MgmtSvrOwner* itsOwner;
};

}  // namespace

// The calling thread's error of its last client call (null when none).
cu_error_t* TakeError() {
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) != 0) return nullptr;
    return e;
}

// The client error traced and logged under `function`, then released
// unless the caller keeps it.
cu_error_t* LogClientError(const char* function, bool keep) {
    cu_error_t* e = TakeError();
    dmsrminfo_trace("%s: client error 0x%x", function, e ? unsigned(e->cu_error_id) : 0u);
    dmsrmlog_error(function, e);
    if (!keep && e != nullptr) {
        cu_rel_error_1(e);
        return nullptr;
    }
    return e;
}

struct timespec initRetryDue() {
    struct timespec due {};
    clock_gettime(CLOCK_REALTIME, &due);
    const long long us = qv::scaled_seconds(kInitRetrySeconds).count();
    due.tv_sec += us / 1000000;
    due.tv_nsec += (us % 1000000) * 1000;
    if (due.tv_nsec >= 1000000000) {
        due.tv_sec += 1;
        due.tv_nsec -= 1000000000;
    }
    return due;
}

int startSession(const char* hostname, mc_session_opts_t options, mc_sess_hndl_t* session) {
    if (hostname == nullptr) return mc_start_session_2(nullptr, 0, options, session);
    qv_contact_t contact{};
    contact.type = QV_CONTACT_IP;
    contact.point.IP_point.port = 0;
    contact.point.IP_point.name = const_cast<char*>(hostname);
    const int rc = mc_start_session_2(&contact, 1, options, session);
    if (rc != 0) return rc;
    // A node outside this system's control that takes a command and never
    // answers would hold the request thread (and the node's lock) for good.
    const long long ms = std::max(1LL, (long long)(NodeAnswerLimit().count() / 1000));
    mc_set_answer_limit_1(*session, qv_uint32_t(std::min(ms, 0xFFFFFFFFLL)));
    return 0;
}

int startLocalSession(const char* hostname, mc_sess_hndl_t* session) {
    return startSession(hostname, MC_SESSION_OPTS_LOCAL_SCOPE, session);
}

int startDistributedSession(const char* hostname, mc_sess_hndl_t* session) {
    return startSession(hostname, MC_SESSION_OPTS_DM_SCOPE, session);
}

int endSession(mc_sess_hndl_t session) { return mc_end_session_1(session); }

int regForMgmtSvrConfigChngEvnt(mc_sess_hndl_t session, mc_event_cb_2_t* callback, void* argument,
                                mc_registration_id_t* registration) {
    static const char kFn[] = "NodeVIZIface::regForMgmtSvrConfigChngEvnt";
    char hostnameAttr[] = "Hostname";
    char* names[] = {hostnameAttr};
    mc_reg_rsp_t* rsp = nullptr;
    const int rc =
        mc_reg_event_select_bp_2(session, &rsp, MC_REG_OPTS_IMMED_EVAL, kMgmtServerClass, nullptr,
                                 names, 1, "ConfigChanged", nullptr, callback, argument);
    if (rc != 0) {
        LogClientError(kFn, false);
        if (rsp != nullptr) mc_free_response_1(rsp);
        return rc;
    }
    if (rsp != nullptr && rsp->mc_error.mc_errnum != 0) {
        cu_error_t* e = pkg_error(kErrReturned, kMsgReturnedError, kFn, nullptr,
                                  "regForMgmtSvrConfigChngEvnt", MsgText(rsp->mc_error));
        cu_rel_error_1(e);
    } else if (rsp != nullptr) {
        *registration = rsp->mc_registration_id;
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    return 0;
}

qv_structured_data_t* buildSyncInput(const char* hostname, bool console, const char* clusterTM,
                                     const char* clusterSNum) {
    const unsigned n = console ? kSyncInputConsoleElements : kSyncInputElements;
    auto* sd = static_cast<qv_structured_data_t*>(
        std::calloc(1, sizeof(qv_structured_data_t) + n * sizeof(qv_structured_data_element_t)));
    if (sd == nullptr) return nullptr;
    sd->element_count = n;
    unsigned i = 0;
    auto tag = [&](int32_t value) {
        sd->elements[i].data_type = QV_INT32;
        sd->elements[i++].value.val_int32 = value;
    };
    auto text = [&](const char* value) {
        sd->elements[i].data_type = QV_CHAR_PTR;
        sd->elements[i++].value.ptr_char = strdup(value != nullptr ? value : "");
    };
    auto list = [&](qv_array_t* value) {
        sd->elements[i].data_type = QV_CHAR_PTR_ARRAY;
        sd->elements[i++].value.ptr_array = OrEmpty(value);
    };
    sd->elements[i].data_type = QV_UINT32;
    sd->elements[i++].value.val_uint32 = 1;
    if (!console) {
        tag(10);
        text(clusterTM);
        tag(11);
        text(clusterSNum);
    }
    qv_array_t* own = nullptr;
    if (const int rc = DYX_COMMON::fetchLocalHostPrimaryHostnames(&own, 0); rc != 0) {
        dmsrminfo_trace("syncData::fetchLocalHostPrimaryHostnames rc=%d", rc);
        own = nullptr;
    }
    tag(8);
    list(own);
    qv_array_t* reach = nullptr;
    if (DYX_COMMON::fetchConnectivityNames(hostname, &reach, 0) != 0) reach = nullptr;
    tag(1000);
    list(reach);
    return sd;
}

void freeSyncInput(qv_structured_data_t* input) {
    if (input == nullptr) return;
    for (uint32_t i = 0; i < input->element_count; ++i) {
        qv_structured_data_element_t& e = input->elements[i];
        if (e.data_type == QV_CHAR_PTR) std::free(e.value.ptr_char);
        if (e.data_type == QV_CHAR_PTR_ARRAY) DYX_COMMON::freeStringArray(e.value.ptr_array);
    }
    std::free(input);
}

qv_data_type_t nodeAttrType(unsigned id) {
    static_assert(kNodeAttrCount == kMnAttrCount, "a node's answer names the class's attributes");
    return id < kNodeAttrCount ? kManagedNodeAttrs[id].dataType : QV_UNKNOWN;
}

bool nodeAttrServers(unsigned id) { return id == 0 || id == 1 || id == 8 || id == 24; }

int readNodeData(qv_sd_ptr_t* data, uint32_t count, rm_attribute_value_t* out) {
    // Where each id sits in `out` (-1: not yet given).
    int slot[kNodeAttrCount];
    for (int& s : slot) s = -1;
    int n = 0;
    auto refuse = [&] {
        for (int i = 0; i < n; ++i) FreeValue(out[i]);
        return -1;
    };
    for (uint32_t d = 0; data != nullptr && d < count; ++d) {
        const qv_structured_data_t* sd = data[d];
        if (sd == nullptr || sd->element_count == 0) continue;
        if ((sd->element_count - 1) % 2 != 0) return refuse();
        for (uint32_t e = 1; e + 1 < sd->element_count; e += 2) {
            const qv_structured_data_element_t& idEl = sd->elements[e];
            const qv_structured_data_element_t& valEl = sd->elements[e + 1];
            int64_t id = 0;
            if (!IsInteger(idEl.data_type, &id, idEl.value)) return refuse();
            // The handle, variety, name and node list are the server's own.
            if (id < 0 || id >= int64_t(kNodeAttrCount) || nodeAttrServers(unsigned(id))) continue;
            if (valEl.data_type != nodeAttrType(unsigned(id))) return refuse();
            // A string cut from the answer is no value.
            if (valEl.data_type == QV_CHAR_PTR && valEl.value.ptr_char == nullptr) return refuse();
            rm_attribute_value_t v{};
            v.rm_attribute_id = viz_attribute_id_t(id);
            if (!CopyValue(valEl, v)) return refuse();
            if (slot[id] >= 0) {
                FreeValue(out[slot[id]]);
                out[slot[id]] = v;
            } else {
                slot[id] = n;
                out[n++] = v;
            }
        }
    }
    return n;
}

void freeNodeValues(rm_attribute_value_t* values, unsigned count) {
    for (unsigned i = 0; values != nullptr && i < count; ++i) FreeValue(values[i]);
}

rm_attribute_value_t* syncNodeData(const char* hostname, const char* managementServerName,
                                   const qv_structured_data_t* input, unsigned* count,
                                   cu_error_t** error) {
    static const char kFn[] = "NodeVIZIface::syncNodeData";
    static const char kActFn[] = "NodeVIZIface::getNodeSystemData";
    *count = 0;
    mc_sess_hndl_t session = nullptr;
    if (startLocalSession(hostname, &session) != 0) {
        *error = LogClientError(kFn, true);
        return nullptr;
    }
    const std::string selection =
        "Hostname == " + Quoted(managementServerName) + " && ManagerType == \"Dyx\"";
    mc_enumerate_rsp_t* listed = nullptr;
    uint32_t listedCount = 0;
    rm_attribute_value_t* result = nullptr;
    if (NodeCall call; mc_enumerate_resources_bp_1(session, &listed, &listedCount, kMgmtServerClass,
                                                   selection.c_str()) != 0) {
        *error = call.failure(kFn, hostname, true);
    } else if (listed == nullptr || listedCount == 0) {
        *error = pkg_error(kErrReturned, kMsgNoServerRecord, kFn, nullptr);
    } else if (listed[0].mc_error.mc_errnum != 0) {
        *error = pkg_error(kErrReturned, kMsgReturnedError, kFn, nullptr, "getNodeSystemData",
                           MsgText(listed[0].mc_error));
    } else if (listed[0].mc_rsrc_handle_count == 0) {
        *error = pkg_error(kErrReturned, kMsgNoServerRecord, kFn, nullptr);
    } else {
        mc_action_rsp_t* answer = nullptr;
        uint32_t answers = 0;
        if (NodeCall call;
            mc_invoke_action_bp_1(session, &answer, &answers, listed[0].mc_rsrc_handles[0],
                                  "SyncData", input) != 0) {
            *error = call.failure(kActFn, hostname, true);
        } else if (answer != nullptr && answers > 0) {
            if (answer[0].mc_error.mc_errnum != 0) {
                *error = pkg_error(kErrReturned, kMsgReturnedError, kActFn, nullptr,
                                   "getNodeSystemData", MsgText(answer[0].mc_error));
            } else {
                rm_attribute_value_t values[kNodeAttrCount];
                const int n = readNodeData(answer[0].mc_data, answer[0].mc_count, values);
                if (n < 0) {
                    *error = pkg_error(kErrActionInput, kMsgActionInput, kActFn, nullptr);
                } else if (n > 0) {
                    result = static_cast<rm_attribute_value_t*>(
                        std::malloc(sizeof(rm_attribute_value_t) * unsigned(n)));
                    if (result == nullptr) {
                        freeNodeValues(values, unsigned(n));
                    } else {
                        std::memcpy(result, values, sizeof(rm_attribute_value_t) * unsigned(n));
                        *count = unsigned(n);
                    }
                }
            }
        }
        if (answer != nullptr) mc_free_response_1(answer);
    }
    if (listed != nullptr) mc_free_response_1(listed);
    endSession(session);
    return result;
}

int removeMgmtSvrInfo(const char* hostname, const char* managementServerName) {
    static const char kFn[] = "NodeVIZIface::removeMgmtSvrInfo";
    if (hostname == nullptr || *hostname == '\0') return -1;
    char* own = nullptr;
    const char* name = managementServerName;
    if (name == nullptr || *name == '\0') name = own = NodeVIZIface::getPrimaryHostname(nullptr);
    if (name == nullptr || *name == '\0') {
        std::free(own);
        return -1;
    }
    mc_sess_hndl_t session = nullptr;
    if (startLocalSession(hostname, &session) != 0) {
        LogClientError(kFn, false);
        std::free(own);
        return -1;
    }
    const std::string selection = "Hostname==" + Quoted(name);
    std::free(own);
    mc_enumerate_rsp_t* listed = nullptr;
    uint32_t listedCount = 0;
    int result = -1;
    if (NodeCall call; mc_enumerate_resources_bp_1(session, &listed, &listedCount, kMgmtServerClass,
                                                   selection.c_str()) != 0) {
        call.failure(kFn, hostname, false);
    } else if (listed == nullptr || listedCount == 0 || listed[0].mc_error.mc_errnum != 0) {
        result = -1;
    } else if (listed[0].mc_rsrc_handle_count == 0) {
        result = 0;
    } else {
        qv_structured_data_t options{};
        options.element_count = 1;
        options.elements[0].data_type = QV_UINT32;
        options.elements[0].value.val_uint32 = 1;
        mc_undefine_rsrc_rsp_t* undone = nullptr;
        if (NodeCall call; mc_undefine_resource_bp_1(session, &undone, listed[0].mc_rsrc_handles[0],
                                                     &options) != 0) {
            call.failure(kFn, hostname, false);
        } else if (undone != nullptr && undone->mc_error.mc_errnum != 0) {
            dmsrminfo_trace("%s: undefine error 0x%x", kFn, undone->mc_error.mc_errnum);
        } else {
            result = 0;
        }
        if (undone != nullptr) mc_free_response_1(undone);
    }
    if (listed != nullptr) mc_free_response_1(listed);
    endSession(session);
    return result;
}

bool startDistributedInfo(MgmtSvrOwner* owner) {
    static const char kFn[] = "initializeDistributedVIZInfo";
    dmsrminfo_trace("initializeDistributedVIZInfo: Before startSession");
    if (startDistributedSession(nullptr, &owner->drmcSession) != 0) {
        LogClientError(kFn, false);
        owner->drmcSession = nullptr;
        return false;
    }
    dmsrminfo_trace("initializeDistributedVIZInfo: After startSession");
    dmsrminfo_trace("initializeDistributedVIZInfo: Before Registration");
    if (regForMgmtSvrConfigChngEvnt(owner->drmcSession, mgmtSvrCfgChngEvntCB, owner,
                                    &owner->drmcRegistration) != 0) {
        // The session stays open without a dispatcher; no retry.
        owner->drmcRegistration = nullptr;
        dmsrminfo_trace("NodeVIZIface::initializeDistributedVIZInfo: registration failed");
        return true;
    }
    dmsrminfo_trace("initializeDistributedVIZInfo: After Registration");
    dmsrminfo_trace("initializeDistributedVIZInfo: Before createRMCCBThread");
    createRMCCBThread(owner);
    dmsrminfo_trace("initializeDistributedVIZInfo: After createRMCCBThread");
    return true;
}

void mgmtSvrCfgChngEvntCB(mc_sess_hndl_t, mc_event_2_t* event, void* argument) {
    auto* owner = static_cast<MgmtSvrOwner*>(argument);
    if (event == nullptr) return;
    if (owner == nullptr) {
        mc_free_response_1(event);
        return;
    }
    try {
        ClassLock held(owner);
        dmsrminfo_trace("mgmtSvrCfgChngEvntCB: Entered");
        const char* node = event->mc_node_name;
        if (node != nullptr)
            dmsrminfo_trace("mgmtSvrCfgChngEvntCB: Event on %s", node);
        else
            dmsrminfo_trace("mgmtSvrCfgChngEvntCB: mc_node_name NULL in Evnt Rsp");
        const char* server = nullptr;
        for (uint32_t i = 0; event->mc_attrs != nullptr && i < event->mc_attr_count; ++i) {
            const mc_attribute_t& a = event->mc_attrs[i];
            if (a.mc_at_name != nullptr && std::strcmp(a.mc_at_name, "Hostname") == 0) {
                if (a.mc_at_dtype == QV_CHAR_PTR) server = a.mc_at_value.ptr_char;
                break;
            }
        }
        const uint32_t err = event->mc_error.mc_errnum;
        bool undefined = false;
        if (err != 0) {
            dmsrminfo_trace("mgmtSvrCfgChngEvntCB: Error Event errnum %x", err);
        } else {
            dmsrminfo_trace("mgmtSvrCfgChngEvntCB: event Flag %x", unsigned(event->mc_event_flags));
            dmsrminfo_trace("mgmtSvrCfgChngEvntCB: Attribute Count %u", event->mc_attr_count);
            dmsrminfo_trace("mgmtSvrCfgChngEvntCB: ManagmentServer Name %s",
                            server != nullptr ? server : "");
        }
        if (err == 0 && (event->mc_event_flags & MC_EVENT_UNASSIGN) != 0) {
            dmsrminfo_trace("mgmtSvrCfgChngEvntCB: MC_EVENT_UNASSIGN");
            undefined = true;
        } else if (err == 0) {
            owner->setHeartbeat(node, 1);
        } else if (err == kErrNodeLeft) {
            owner->setHeartbeat(node, 0);
        } else if (err == kErrRsrcUndefined) {
            undefined = true;
        }
        if (undefined) {
            dmsrminfo_trace("mgmtSvrCfgChngEvntCB: Resource undefined");
            if (server != nullptr && *server != '\0') owner->rsrcUndefCB(node, server);
        }
    } catch (std::exception& e) {
        // The hub's dispatch must go on: the event is dropped, not the session.
        dmsrminfo_trace("mgmtSvrCfgChngEvntCB: %s", e.what());
    }
    mc_free_response_1(event);
    dmsrminfo_trace("mgmtSvrCfgChngEvntCB leaving");
}

RMCCBThread::RMCCBThread() : telk_rmf::RMRunnable(0, 0, 1, 0), itsOwner(nullptr) {}
RMCCBThread::RMCCBThread(MgmtSvrOwner* owner) : telk_rmf::RMRunnable(0, 0, 1, 0), itsOwner(owner) {}

void* RMCCBThread::run(void* sessionAddress) {
    dmsrminfo_trace("RMCCBThread: Entered");
    if (sessionAddress == nullptr) return nullptr;
    mc_sess_hndl_t session = *static_cast<mc_sess_hndl_t*>(sessionAddress);
    const int rc = mc_dispatch_1(session, MC_DISPATCH_OPTS_ASSIGN);
    dmsrminfo_trace("RMCCBThread: mc_dispatch rc %d", rc);
    if (itsOwner == nullptr) return nullptr;
    {
        ClassLock held(itsOwner);
        // A session the owner has taken back (its stop, or a set-up that ran
        // again) is not this thread's to clear.
        if (itsOwner->drmcSession == session) {
            if (rc != kDispatchSessionEnded) {
                endSession(session);
                itsOwner->scheduleDRMCUpdate();
            }
            itsOwner->drmcSession = nullptr;
            itsOwner->drmcRegistration = nullptr;
        }
    }
    itsOwner->dispatchEnded();
    return nullptr;
}

void createRMCCBThread(MgmtSvrOwner* owner) {
    auto* thread = new RMCCBThread(owner);
    thread->start(&owner->drmcSession);
    owner->adoptCallbackThread(thread);
}

}  // namespace vivid
