// The switch-manager consoles share their PYM events through the master,
// the first console of the lsswmanprop list: it pulls every console's events
// and hands each new one to the others; a slave sends its own to the master.
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "GktCalls.h"
#include "GktRccp.h"
#include "ServiceRM.h"
#include "resclient/mc_api.h"
#include "seUtils.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

// Pause between two monitor cycles. A console that joins, leaves or becomes master is noticed at
// the next cycle, so up to this long afterwards.
inline constexpr double kMonitorSeconds = 30;
inline constexpr char kGkt[] = "Zyb.Gkt";

// Builds the order for one pull or one notice. A null handle means all events (syncAll 1),
// otherwise the handle is copied, so the caller's need not outlive the call. Null on lack of
// memory. The thread that gets the order deletes it; the caller does so only when that thread
// cannot be started.
SwitchSyncData* switchData(GktRccp* owner, const char* ip, int32_t isMaster,
                           const qv_resource_handle_t* handle) {
    auto* d = new (std::nothrow) SwitchSyncData{};
    if (d == nullptr) return nullptr;
    d->owner = owner;
    snprintf(d->ip, sizeof d->ip, "%s", ip);
    d->isMaster = isMaster;
    d->syncAll = handle == nullptr ? 1 : 0;
    if (handle != nullptr) d->handle = *handle;
    return d;
}

// Address and uptime must both match, so a console back at the same address with another uptime
// string counts as new and is synced again.
bool sameConsole(const PymInfo& a, const PymInfo& b) {
    return strcmp(a.ip, b.ip) == 0 && strcmp(a.uptime, b.uptime) == 0;
}

}  // namespace

std::string GktRccp::switchAddress() {
    std::lock_guard<std::mutex> hold(switchAddressMutex);
    // An empty answer is not kept for good: the next call asks again, so callers treat an empty
    // address as "not known yet". The copy is made under the lock.
    if (myIPAddr.empty()) myIPAddr = getIPAddr();
    return myIPAddr;
}

mc_sess_hndl_t GktRccp::getSession(const char* address) {
    return srm::openPeerSession(address, "before mc_start_session (%s)",
                                "mc_start_session(%s) failed rc=%d.");
}

void GktRccp::initSwitchProcessing() {
    if (startActionThread([this] { SNMMonitor(); }) != 0) __VWarning("Unable to start SNMMonitor");
}

void GktRccp::SNMMonitor() {
    __VTrace("SNMMonitor: starting");
    // Lives as long as the monitor thread and is handed to each cycle, which compares the console
    // list with the one before.
    SwitchMonitorState state;
    try {
        do switchMonitorCycle(state);
        while (pauseUnlessEnding(kMonitorSeconds));
    } catch (const std::bad_alloc&) {
        // Lack of memory ends the monitor altogether, not just the cycle in which it happened.
        __VWarning("Out of memory!");
    }
    __VTrace("SNMMonitor: ending");
}

// One look at the console list. A console that has just become master pulls from all the others
// and then tells them to pull everything; one that already was master deals only with consoles not
// in the previous list; a slave just remembers the list.
void GktRccp::switchMonitorCycle(SwitchMonitorState& state) {
    const std::string me = switchAddress();
    if (me.empty()) {
        __VDebug("SNMMonitor: Local IP Address is unknown");
        return;
    }
    std::vector<PymInfo> list;
    // An empty or failed list leaves the state as it was, so a passing failure neither ends
    // mastership nor makes every console look new next time.
    if (getSNMList(list) <= 0) return;
    // A pull in a thread of its own that the monitor waits for.
    auto pullThread = [this](SwitchSyncData* data) -> std::thread {
        try {
            return std::thread([this, data] { syncSwitchWithPym(data); });
        } catch (const std::system_error&) {
            __VTrace("SNMMonitor: failed to create thread for syncSwitchWithPym");
            // syncSwitchWithPym would have deleted the order, but it never ran. The empty thread
            // returned is not joinable, which the callers test before joining.
            delete data;
            return std::thread();
        }
    };
    if (me == list[0].ip) {
        if (!state.wasMaster) {
            __VTrace("SNMMonitor: New Master Sync starting");
            // While this is set syncOneSwitchEvent does nothing, so the events stored by these
            // pulls are not announced one by one; the notice to pull everything, sent at the end,
            // covers them.
            newMasterSync = 1;
            std::vector<std::thread> pulls;
            // With the room reserved, push_back cannot fail for memory while threads are running;
            // destroying a vector that holds unjoined threads would end the process.
            pulls.reserve(list.size());
            bool outOfMemory = false;
            // Entry 0 is this console. With a list of one nothing is pulled, and the notice below
            // finds nobody to tell.
            for (size_t i = 1; i < list.size() && !outOfMemory; ++i) {
                __VDebug("SNMMonitor: New Master Sync with %s", list[i].ip);
                SwitchSyncData* d = switchData(this, list[i].ip, 0, nullptr);
                if (d == nullptr)
                    outOfMemory = true;
                else
                    pulls.push_back(pullThread(d));
            }
            // The pulls started are waited for even when the monitor ends.
            for (std::thread& t : pulls)
                if (t.joinable()) t.join();
            if (outOfMemory) {
                // Cleared before the monitor ends, otherwise syncOneSwitchEvent would stay silent
                // for the life of the process.
                newMasterSync = 0;
                throw std::bad_alloc();
            }
            // Cleared before the notice goes out so that no event falls between: one stored
            // earlier is already here when the others pull everything, one stored later is
            // announced by itself.
            newMasterSync = 0;
            setSlavesOutOfSync(nullptr);
            __VTrace("SNMMonitor: New Master Sync ending");
        } else {
            __VDebug("SNMMonitor: Still the Master");
            for (size_t i = 1; i < list.size(); ++i) {
                bool known = false;
                // With A and B in the previous list and A, B and C now, only C gets past this
                // test.
                for (const PymInfo& p : state.previous) known = known || sameConsole(p, list[i]);
                if (known) continue;
                __VDebug("SNMMonitor: Need to sync with new Pym %s", list[i].ip);
                // isMaster 1 sets beMaster while each event is stored, so syncOneSwitchEvent hands
                // it to the other consoles.
                SwitchSyncData* d = switchData(this, list[i].ip, 1, nullptr);
                if (d == nullptr) throw std::bad_alloc();
                std::thread t = pullThread(d);
                if (t.joinable()) t.join();
                // The second half of the exchange: once its events are here, the new console is
                // told to pull all of ours. This goes out even if the pull could not be started.
                SwitchSyncData* ask = switchData(this, list[i].ip, 0, nullptr);
                if (ask == nullptr) throw std::bad_alloc();
                if (startActionThread([this, ask] { setPymSwitchOutOfSync(ask); }) != 0) {
                    __VWarning("Unable to start setPymSwitchOutOfSync");
                    delete ask;
                }
            }
        }
        state.wasMaster = true;
    } else {
        __VDebug("SNMMonitor: Not the Master, iterate");
        // Regaining mastership later thus starts with the full pull again.
        state.wasMaster = false;
    }
    state.previous = std::move(list);
}

// Passes on one event, named by its handle, as this console's role demands: the master tells every
// other console, a slave tells the master about its own events only.
void GktRccp::syncOneSwitchEvent(const qv_resource_handle_t* handle) {
    __VTrace("syncOneSwitchEvent: starting");
    if (newMasterSync) {
        __VDebug("syncOneSwitchEvent: New Master Sync.  Do nothing now.");
        __VTrace("syncOneSwitchEvent: ending");
        return;
    }
    const std::string me = switchAddress();
    if (me.empty()) __VWarning("Local IP Address is unknown");
    std::vector<PymInfo> list;
    const int count = getSNMList(list);
    if (count < 0) __VWarning("getSNMList returned %d", count);
    if (count > 0) {
        // beMaster counts even when the own address is unknown; it is set for the time a pull made
        // as master stores an event.
        if (beMaster || (!me.empty() && me == list[0].ip)) {
            __VDebug("syncOneSwitchEvent: I am master");
            setSlavesOutOfSync(handle);
        } else if (!eventSource) {
            __VDebug("syncOneSwitchEvent: Local event, send it to master");
            // isMaster 1 because the receiver, first in the list, is the master.
            SwitchSyncData* d = switchData(this, list[0].ip, 1, handle);
            if (d == nullptr) {
                __VWarning("Out of memory!");
            } else if (startActionThread([this, d] { setPymSwitchOutOfSync(d); }) != 0) {
                __VWarning("Failed to create setPymSwitchOutOfSync!");
                delete d;
            }
        } else {
            // eventSource is set while a pulled event is being stored. Sending such an event on
            // would return it to where it came from.
            __VDebug("syncOneSwitchEvent: Remote event, do not send to master");
        }
    }
    __VTrace("syncOneSwitchEvent: ending");
}

// Tells every console but this one to pull, each in its own thread so that a slow one does not
// hold up the rest. A null handle asks for everything.
void GktRccp::setSlavesOutOfSync(const qv_resource_handle_t* handle) {
    __VTrace("setSlavesOutOfSync: starting");
    const std::string me = switchAddress();
    if (me.empty()) __VError("Local IP Address is unknown");
    std::vector<PymInfo> list;
    const int count = getSNMList(list);
    if (count < 0) __VWarning("getSNMList returned %d", count);
    for (const PymInfo& p : list) {
        if (me == p.ip) continue;
        SwitchSyncData* d = switchData(this, p.ip, 0, handle);
        if (d == nullptr) {
            __VWarning("Out of memory!");
            break;
        }
        if (startActionThread([this, d] { setPymSwitchOutOfSync(d); }) != 0) {
            __VWarning("Unable to start setPymSwitchOutOfSync");
            // Only this console misses the notice; the loop goes on, unlike after lack of memory.
            delete d;
        }
    }
    __VTrace("setSlavesOutOfSync: ending");
}

// Sends one notice and waits for the answer. Takes over data and deletes it on every way out.
void GktRccp::setPymSwitchOutOfSync(SwitchSyncData* data) {
    __VTrace("setPymSwitchOutOfSync: starting, destPym = %s, syncAll = %d", data->ip,
             int(data->syncAll));
    const std::string me = switchAddress();
    if (me.empty()) {
        __VError("Local IP Address is unknown");
    } else {
        // {sourcePym, IsMaster, syncAll, RHandle}
        auto* input = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + 3 * sizeof(qv_structured_data_element_t)));
        if (input == nullptr) {
            __VError("GKT_MALLOC_SD failed");
        } else {
            input->element_count = 4;
            input->elements[0].data_type = QV_CHAR_PTR;
            // The structure only borrows the address text and the handle, so both must stay valid
            // until the call returns. free(input) releases the structure alone.
            input->elements[0].value.ptr_char = const_cast<char*>(me.c_str());
            input->elements[1].data_type = QV_UINT32;
            input->elements[1].value.val_uint32 = uint32_t(data->isMaster);
            input->elements[2].data_type = QV_UINT32;
            input->elements[2].value.val_uint32 = uint32_t(data->syncAll);
            input->elements[3].data_type = QV_RSRC_HANDLE_PTR;
            input->elements[3].value.ptr_rsrc_handle = &data->handle;
            if (mc_sess_hndl_t session = getSession(data->ip)) {
                mc_class_action_rsp_2_t* rsp = nullptr;
                qv_uint32_t count = 0;
                int rc = callNode(session, [&] {
                    return mc_invoke_class_action_bp_2(session, &rsp, &count, kGkt,
                                                       "setPymSwitchOutOfSync", nullptr, 0, input);
                });
                // A refusal (the receiver does not list this console) answers
                // its code: a failure all the same.
                for (qv_uint32_t i = 0; rc == 0 && rsp != nullptr && i < count; ++i) {
                    const mc_class_action_rsp_2_t& r = rsp[i];
                    if (r.mc_error.mc_errnum != 0) rc = int(r.mc_error.mc_errnum);
                    const qv_structured_data_t* out =
                        r.mc_count > 0 && r.mc_data != nullptr ? r.mc_data[0] : nullptr;
                    if (out != nullptr && out->element_count > 0 &&
                        out->elements[0].data_type == QV_UINT32)
                        rc = int(out->elements[0].value.val_uint32);
                }
                if (rc != 0) __VWarning("setPymSwitchOutOfSync failed for %s, rc=%d", data->ip, rc);
                if (rsp != nullptr) mc_free_response_1(rsp);
                mc_end_session_1(session);
            }
            free(input);
        }
    }
    delete data;
    __VTrace("setPymSwitchOutOfSync: ending");
}

// Pulls from one console, either all its PYM events or the one in data->handle, and stores them
// here. Takes over data and deletes it at the end.
void GktRccp::syncSwitchWithPym(SwitchSyncData* data) {
    __VTrace("syncSwitchWithPym: starting");
    // The event lock is held for each store, never across a call to the
    // other console: that console may be pulling from this one, and its
    // answers wait for its own event lock (two pulls held that way waited
    // on each other until their calls' bound).  The pull's flags describe
    // exactly the event being stored.
    const PulledStore store = [this, data](const mc_attribute_t* attrs, int count) {
        SeLock hold;
        // The old values are put back before the lock is released, so another thread storing under
        // the same lock does not see this pull's flags.
        const int savedSource = eventSource.exchange(1);
        const int savedMaster = beMaster.exchange(data->isMaster);
        __CreateLocalSE(this, attrs, count);
        eventSource = savedSource;
        beMaster = savedMaster;
    };
    if (mc_sess_hndl_t session = getSession(data->ip)) {
        if (data->syncAll) {
            __VDebug("syncSwitchWithPym: Sync'ing all events from remote Pym %s", data->ip);
            // Neither bound matters for "PYM": the selection leaves the counter out, and a local
            // bound of 0 lets every counter through.
            DoSyncSE(this, session, "PYM", 0, 0, nullptr, store);
        } else {
            __VDebug("syncSwitchWithPym: Sync'ing one event from remote Pym %s", data->ip);
            mc_query_rsp_t* rsp = nullptr;
            const int rc = callNode(session, [&] {
                return mc_query_p_handle_bp_1(session, &rsp, data->handle, retAttrs(),
                                              kPullAttrCount);
            });
            if (rc != 0 || rsp == nullptr) {
                __VError("mc_query_p_select_bp failed. rc=%d", rc);
            } else {
                __VDebug("syncSwitchWithPym: num attr return = %u", rsp->mc_attr_count);
                // A handle the other console does not have answers with an
                // error and no attributes.
                if (rsp->mc_attr_count == 0 || rsp->mc_attrs == nullptr ||
                    rsp->mc_error.mc_errnum != 0) {
                    __VWarning("syncSwitchWithPym: No SE resource found!");
                } else {
                    __VDebug("syncSwitchWithPym: Calling __CreateLocalSE!");
                    store(rsp->mc_attrs, int(rsp->mc_attr_count));
                }
            }
            // Freed only after the store, since the attributes passed to it lie inside the answer.
            if (rsp != nullptr) mc_free_response_1(rsp);
        }
        mc_end_session_1(session);
    }
    delete data;
    __VTrace("syncSwitchWithPym: ending");
}
