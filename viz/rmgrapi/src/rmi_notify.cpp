// Notifications to the hub: the announcement, the shared-memory segment and
// the events the resource manager reports through its method tables; and the
// connection status of the resource manager and its classes.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qv/timescale.h"
#include "rmi_work.h"

// Held by the two attribute notification routines while they read or change the attribute records
// of an object, and released before the packet is queued.
rmi_fast_mutex rmi_attr_mutex;

namespace {

// How long an announcement waits for a listener that takes nothing.
constexpr double kAnnounceLimitSeconds = 60;

using Disp = rmi_error_disposition;

// The hook is set inside the initialiser, so no caller can get the cells without it. They live on
// the heap and are not deleted, so they stay usable while other statics are destroyed at exit.
rmi::ShmCells& shm_instance() {
    static rmi::ShmCells* cells = [] {
        auto* c = new rmi::ShmCells();
        c->set_exhausted_hook(rmi_send_shmseg_exhausted_notification, nullptr);
        return c;
    }();
    return *cells;
}

// The acquire load pairs with the release store in rmi_bind_object_to_session, because
// notification routines read the pointer without a lock. A null result means that no session is
// bound.
rmi_session* session_of(const rmi_base_object* o) {
    return static_cast<rmi_session*>(__atomic_load_n(&o->last_session, __ATOMIC_ACQUIRE));
}

int queue(rmi::Packet* p, rmi_session* s, Disp* d) { return rmi_xmit_pkt(p, s, d); }

// The object may be null, as for the two shared-memory notifications, which belong to no object;
// the target buffer is zeroed beforehand. A non-zero return means that the packet was not set up
// and the fault has gone to d.
int init_ntf(rmi::Packet* p, const rmi_base_object* o, uint16_t code, uint32_t count, Disp* d) {
    uint8_t target[rmi::kTargetSize] = {};
    rmi::copy_object_to_target(o, target);
    rmi::Target t = rmi::read_target(target);
    rmi::Fault f;
    if (rmi::init_notification_pkt(p, &t, code, count, &f) != 0) return rmi::report_fault(f, d);
    return 0;
}

// The common checks: the token's kind, the handle, a bound session.
template <typename Obj>
int check_object(rm_lib_token_t token, rm_object_handle_t handle, bool resource_too, Obj** out,
                 Disp* d) {
    // The class magic is tried first and the resource magic only when the caller accepts both
    // kinds, so a resource token given to a class-only routine ends as an invalid token.
    void* o = rmi_object_from_token(token, RMI_RCCP_MAGIC);
    if (o == nullptr && resource_too) o = rmi_object_from_token(token, RMI_RCP_MAGIC);
    if (o == nullptr) return RMI_ERROR(d, RMI_EINVALIDTOKEN);
    auto* base = static_cast<rmi_base_object*>(o);
    // A live token is not enough: the handle must also be the one the object holds now, which is
    // read atomically since another thread may be setting it.
    if (__atomic_load_n(&base->rm_handle, __ATOMIC_ACQUIRE) != handle)
        return RMI_ERROR(d, RMI_EHANDLEMISMATCH);
    *out = static_cast<Obj*>(o);
    // The registry holds the address of the base member, so this cast to the full type depends on
    // base being at offset zero.
    return 0;
}

// Only success resets the error state; a failing code passes through and leaves the error state as
// it was.
int leave(int rc) {
    if (rc == 0) cu_set_no_error_1();
    return rc;
}

// The change is delivered as a work item and not by a direct call. The session may be null, and
// false means that no work item could be allocated.
bool schedule_conn_changed(rmi_base_object* cp, rmi_session* s, rm_conn_changed_t status) {
    Disp none{RMI_RETURN_ONLY, 0, nullptr};
    rmi_work_item* w = rmi_alloc_work_item(&none);
    if (w == nullptr) return false;
    rmi_init_internal_work_item(w, s, cp, RMI_WT_CONN_CHANGED);
    w->conn_status = status;
    rmi_schedule_work_item(w);
    return true;
}

}  // namespace

rmi::ShmCells& rmi_shm() { return shm_instance(); }

// Only the edges of the count are reported. Two connects and two disconnects take it through 1, 2,
// 1, 0, and just the first and the last of these schedule an item and return 1.
int rmi_update_rccp_conn_status(rmi_rccp* rccp, bool connect, rmi_session* s) {
    rccp->lock.lock();
    int before = rccp->daemon_connections;
    // A disconnect at zero leaves the count at zero, so before and after are equal and nothing is
    // reported.
    if (connect)
        ++rccp->daemon_connections;
    else if (rccp->daemon_connections > 0)
        --rccp->daemon_connections;
    int after = rccp->daemon_connections;
    // The decision below uses the two local copies, so the lock need not be held while the work
    // item is allocated and scheduled.
    rccp->lock.unlock();
    if (before == 0 && after == 1) {
        schedule_conn_changed(&rccp->base, s, RM_VIZ_CONNECTED);
        return 1;
    }
    if (before == 1 && after == 0) {
        schedule_conn_changed(&rccp->base, s, RM_VIZ_DISCONNECTED);
        return 1;
    }
    return 0;
}

int rmi_update_rccp_conn_status(rmi_rccp* rccp, bool connect) {
    return rmi_update_rccp_conn_status(rccp, connect, nullptr);
}

int rmi_set_rmcp_conn_status(bool connected, rmi_session* s) {
    rmi_rmcp* rmcp = rmi_api_rmcp();
    if (rmcp == nullptr) return 0;
    int32_t status = connected ? RM_VIZ_CONNECTED : RM_VIZ_DISCONNECTED;
    // The exchange makes the test and the update one step: if two threads report the same new
    // status, only one sees a change. A new object starts as disconnected, so an initial
    // disconnect schedules nothing.
    if (__atomic_exchange_n(&rmcp->conn_status, status, __ATOMIC_ACQ_REL) == status) return 0;
    return schedule_conn_changed(&rmcp->base, s, rm_conn_changed_t(status)) ? 1 : 0;
}

// The format must take exactly one string, the resource manager's name, and gives the socket path.
// Having no listener counts as success, so callers see an error only for local failures before the
// sending starts.
int rmi_send_rmgr_id_notification(const char* fmt, Disp* d) {
    uint8_t msg[rmi::kAnnouncementSize];
    rmi_rmcp* rmcp = rmi_api_rmcp();
    if (rmcp == nullptr) return 0;
    const char* name = rmcp->rm_definition->name;
    rmi::build_announcement(rmcp->rm_definition->rm_id, 0, uint16_t(rmcp->version), msg);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RMI_SYSCALL(d, "socket", errno);
    if (int rc = rmi_set_fd_cloexec(fd, d)) {
        close(fd);
        return rc;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int len = std::snprintf(addr.sun_path, sizeof addr.sun_path, fmt, name);
    // snprintf returns the length it wanted, so a length equal to the buffer size already means a
    // cut path. With a 108-byte sun_path, 107 characters pass and 108 are refused.
    if (len < 0 || size_t(len) >= sizeof addr.sun_path) {
        close(fd);
        return RMI_INTERNAL(d);
    }
    int rc;
    do {
        // The address length is the two bytes of the family plus the path without its terminating
        // null.
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(2 + len));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        close(fd);
        // These errors mean that nobody is listening at the path, which is no fault of the
        // resource manager.
        if (err == ENOENT || err == ECONNREFUSED || err == EADDRNOTAVAIL) return 0;
        return RMI_SYSCALL(d, "connect", err);
    }
    int on = 1;
    // The socket turns non-blocking only after connect, so the connect is an ordinary blocking
    // call and just the sends are subject to the deadline.
    if (ioctl(fd, FIONBIO, &on) != 0) {
        int err = errno;
        close(fd);
        return RMI_SYSCALL(d, "ioctl", err);
    }
    // A listener that takes nothing for the writer's limit is not waited
    // for any longer (and never with a spinning loop).
    size_t done = 0;
    // The deadline is set once for the whole message; a listener that takes a few bytes at a time
    // does not extend it.
    const auto deadline =
        std::chrono::steady_clock::now() + qv::scaled_seconds(kAnnounceLimitSeconds);
    while (done < sizeof msg) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE; without it the process would get SIGPIPE.
        ssize_t n = send(fd, msg + done, sizeof msg - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Rounding up matters: 0.4 ms left becomes a wait of 1 ms, whereas rounding down would
            // give poll a zero timeout and make the loop spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() > 0) {
                pollfd p{fd, POLLOUT, 0};
                // The result is not needed: after readiness, timeout or a signal the loop tries to
                // send again and works out the time left anew.
                poll(&p, 1, int(left.count()));
                continue;
            }
            // Gives the report below a meaningful code in place of EAGAIN.
            errno = ETIMEDOUT;
        }
        // A failed send is reported through d but does not change the return value, and a peer
        // that closed early is not reported at all.
        if (n < 0 && errno != 0 && errno != EPIPE) RMI_SYSCALL(d, "write", errno);
        break;
    }
    close(fd);
    return 0;
}

int rmi_send_shmseg_id_notification(rmi_session* s, Disp* d) {
    rmi::Packet p;
    if (int rc = init_ntf(&p, nullptr, 0x2002, 0, d)) return rc;
    rmi::wr32(p.fixed + 20, uint32_t(rmi_shm().id_to_report()));
    return queue(&p, s, d);
}

// Has the signature of the hook set in shm_instance, so there is no caller to hand an error to:
// failures are dropped. It goes to the first session in the table.
void rmi_send_shmseg_exhausted_notification(void*) {
    Disp none{RMI_RETURN_ONLY, 0, nullptr};
    rmi::Packet p;
    if (init_ntf(&p, nullptr, 0x2009, 0, &none) == 0) queue(&p, &rmi_sessions[0], &none);
}

// ---- the notification routines of the method tables ----------------------------

int rmi_default_NotifyMatchSetsChanged(rm_object_handle_t h, rm_lib_token_t t,
                                       qv_resource_handle_t* handle, rm_match_set_change_t* changes,
                                       uint32_t count) {
    Disp d = rmi_caller_disposition();
    rmi_rccp* rccp = nullptr;
    if (int rc = check_object(t, h, false, &rccp, &d)) return rc;
    rmi_session* s = session_of(&rccp->base);
    // With no session bound there is nobody to tell, which is success; this holds for the other
    // notification routines too.
    if (s == nullptr) return leave(0);
    if (count != 0 && (changes == nullptr || handle == nullptr))
        return RMI_ERROR(&d, RMI_EINVALIDPARM);
    rmi::Packet p;
    // The count is that of the changes offered; the loop may add fewer.
    if (int rc = init_ntf(&p, &rccp->base, 0x2008, count, &d)) return rc;
    rmi::ntf_set_handle(&p, *handle);
    uint32_t added = 0;
    rmi::Fault f;
    // The lock keeps the table in place while it is read, since growing it in rmi_alloc_match_set
    // can move it.
    rccp->lock.lock();
    for (uint32_t i = 0; i < count; ++i) {
        // The id used by the resource manager is an index into the table, while the packet carries
        // the entry's own id. A negative value becomes a huge unsigned one and fails the range
        // test.
        uint32_t index = uint32_t(changes[i].rm_match_set_id);
        if (index >= rccp->match_set_length) continue;
        const rmi_match_set& m = rccp->match_sets[index];
        // Entries of another session, or in any state but 3, are passed over without an error.
        if (m.session != s || m.state != 3) continue;
        if (rmi::ntf_add_match_change(&p, m.id, uint32_t(changes[i].rm_change_type), &f) == 0)
            ++added;
    }
    rccp->lock.unlock();
    // When no change applied to this session the packet is dropped, and the call still succeeds.
    if (added == 0) {
        rmi::free_pkt_buffers(&p);
        return leave(0);
    }
    return leave(queue(&p, s, &d));
}

int rmi_default_NotifyResourcesUndefined(rm_object_handle_t h, rm_lib_token_t t,
                                         qv_resource_handle_t** handles, uint32_t count) {
    Disp d = rmi_caller_disposition();
    rmi_rccp* rccp = nullptr;
    if (int rc = check_object(t, h, false, &rccp, &d)) return rc;
    rmi_session* s = session_of(&rccp->base);
    if (s == nullptr) return leave(0);
    if (count != 0 && handles == nullptr) return RMI_ERROR(&d, RMI_EINVALIDPARM);
    rmi::Packet p;
    if (int rc = init_ntf(&p, &rccp->base, 0x2003, count, &d)) return rc;
    rmi::Fault f;
    for (uint32_t i = 0; i < count; ++i) {
        // One bad handle abandons the whole notification, including handles already added. The
        // null test comes first, so the dereference is not reached for a null entry.
        if (handles[i] == nullptr || rmi::ntf_add_handle(&p, *handles[i], &f) != 0) {
            rmi::free_pkt_buffers(&p);
            return handles[i] == nullptr ? RMI_ERROR(&d, RMI_EINVALIDPARM)
                                         : rmi::report_fault(f, &d);
        }
    }
    return leave(queue(&p, s, &d));
}

int rmi_default_NotifyResourceMoved(rm_object_handle_t h, rm_lib_token_t t,
                                    qv_resource_handle_t* handle, uint64_t node) {
    Disp d = rmi_caller_disposition();
    rmi_rccp* rccp = nullptr;
    if (int rc = check_object(t, h, false, &rccp, &d)) return rc;
    rmi_session* s = session_of(&rccp->base);
    if (s == nullptr) return leave(0);
    if (handle == nullptr) return RMI_ERROR(&d, RMI_EINVALIDPARM);
    rmi::Packet p;
    if (int rc = init_ntf(&p, &rccp->base, 0x200a, 0, &d)) return rc;
    rmi::ntf_set_handle(&p, *handle);
    rmi::wr64(p.fixed + 40, node);
    return leave(queue(&p, s, &d));
}

int rmi_default_NotifyPersistentAttrsModified(rm_object_handle_t h, rm_lib_token_t t,
                                              rm_attribute_value_t* values, uint32_t count) {
    Disp d = rmi_caller_disposition();
    rmi_base_object* o = nullptr;
    // Passing true accepts a class or a resource token, so the routine works on the base object
    // that both share.
    if (int rc = check_object(t, h, true, &o, &d)) return rc;
    rmi_session* s = session_of(o);
    if (s == nullptr) return leave(0);
    if (count != 0 && values == nullptr) return RMI_ERROR(&d, RMI_EINVALIDPARM);
    rmi::Packet p;
    if (int rc = init_ntf(&p, o, 0x2004, count, &d)) return rc;
    rmi::Fault f;
    int rc = 0;
    std::unique_lock<rmi_fast_mutex> records(rmi_attr_mutex);
    // All or nothing: the first value that fails a check ends the loop, and the packet is freed
    // with the values it already holds.
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        const rm_attribute_value_t& v = values[i];
        if (v.rm_attribute_id < 0 || v.rm_attribute_id >= o->pers_count) {
            rc = RMI_ERROR(&d, RM_EINVALIDATTRID);
            break;
        }
        const rmi_pattr& rec = o->pers[v.rm_attribute_id];
        if (v.rm_data_type != rec.data_type) {
            rc = RMI_ERROR(&d, RM_EINVALIDDATATYPE);
            break;
        }
        // The field is a mask of session bits. Zero means that no session enabled the attribute,
        // which is an error; with mask 1 and a session bit of 2, the value is merely left out
        // further down.
        if (rec.notified == 0) {
            rc = RMI_ERROR(&d, RMI_ENOTENABLED);
            break;
        }
        if ((rec.notified & s->bit) && rmi::ntf_add_attr_value(&p, v, &f) != 0)
            rc = rmi::report_fault(f, &d);
    }
    records.unlock();
    // This word of the packet is taken as the number of values added; zero means that none was
    // meant for this session.
    if (rc != 0 || rmi::rd32(p.fixed + 28) == 0) {
        rmi::free_pkt_buffers(&p);
        return rc != 0 ? rc : leave(0);
    }
    return leave(queue(&p, s, &d));
}

int rmi_default_NotifyDynamicAttrsModified(rm_object_handle_t h, rm_lib_token_t t,
                                           rm_attribute_value_t* values, uint32_t count) {
    Disp d = rmi_caller_disposition();
    rmi_base_object* o = nullptr;
    if (int rc = check_object(t, h, true, &o, &d)) return rc;
    rmi_session* s = session_of(o);
    if (s == nullptr) return leave(0);
    if (count != 0 && values == nullptr) return RMI_ERROR(&d, RMI_EINVALIDPARM);
    // The packet is set up only when a value has to be sent; until then its fixed part is null,
    // which the end of the routine uses as its test.
    rmi::Packet p;
    bool forced = false;
    rmi::Fault f;
    int rc = 0;
    std::unique_lock<rmi_fast_mutex> records(rmi_attr_mutex);
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        const rm_attribute_value_t& v = values[i];
        if (v.rm_attribute_id < 0 || v.rm_attribute_id >= o->dyn_count) {
            rc = RMI_ERROR(&d, RM_EINVALIDATTRID);
            break;
        }
        rmi_dattr& rec = o->dyn[v.rm_attribute_id];
        // Monitoring is a mask of session bits: zero is an error, while a mask without this
        // session's bit only keeps the value out of the packet.
        if (rec.monitoring == 0) {
            rc = RMI_ERROR(&d, RMI_ENOTMONITORED);
            break;
        }
        if (v.rm_data_type != rec.data_type) {
            rc = RMI_ERROR(&d, RM_EINVALIDDATATYPE);
            break;
        }
        // This bit works once: it is cleared here and makes the value go out in a packet even if
        // it also has a cell.
        if (rec.start_pending & 8) {
            rec.start_pending &= uint8_t(~8);
            forced = true;
        }
        // State and quantum variables bypass the cells and travel in packets; the other types are
        // normally published by storing them in their cell, with no packet.
        bool cells = rec.variable_type != VIZ_STATE && rec.variable_type != VIZ_QUANTUM;
        if (cells && rec.value_cell != nullptr)
            rmi::store_cell(rec.value_cell, v.rm_data_type, v.rm_value);
        if (cells && !forced) continue;
        if (!(rec.monitoring & s->bit)) continue;
        // The count covers this value and those after it, the most that can still be added: if
        // value 3 of 5 (from zero) is the first to be sent, it is 2.
        if (p.fixed == nullptr && (rc = init_ntf(&p, o, 0x2005, count - i, &d)) != 0) break;
        if (rmi::ntf_add_attr_value(&p, v, &f) != 0) rc = rmi::report_fault(f, &d);
    }
    records.unlock();
    // A null fixed part with no error means that cells took the values or this session does not
    // monitor them, so there is nothing to queue.
    if (rc != 0 || p.fixed == nullptr) {
        rmi::free_pkt_buffers(&p);
        return rc != 0 ? rc : leave(0);
    }
    return leave(queue(&p, s, &d));
}

// The hub of this system has no use for these two; they answer as the
// original did and send nothing.
int rmi_default_NotifyNewCoordinator(rm_object_handle_t, rm_lib_token_t) {
    cu_set_no_error_1();
    return 0;
}

int rmi_default_SendMessage(rm_object_handle_t, rm_lib_token_t, int32_t, uint64_t*, uint32_t, void*,
                            uint32_t) {
    cu_set_no_error_1();
    return 0;
}
