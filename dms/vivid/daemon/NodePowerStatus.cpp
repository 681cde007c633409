// The nodes' PowerStatus.  Off the console it follows the PowerStatus of the
// local hub's Zyb.NodeHwCtrl resources (a hardware-control class outside
// this daemon) through an event registration on a local session with its
// own dispatch thread.  On the console it is the state of the node's
// partition as PartitionStatus polls it; a node whose partition is gone and
// that is not reachable through its hub is removed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ManagedNode.h"
#include "MgmtSvrSession.h"
#include "VividRmcp.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "vivid/vivid_log.h"

namespace vivid {

namespace {

constexpr char kHwCtrlClass[] = "Zyb.NodeHwCtrl";
// Both delays pass through qv::scaled_seconds before use, so they are nominal seconds that stretch
// or shrink with the time scale.
constexpr double kFirstRegSeconds = 15.0;
constexpr double kRegRetrySeconds = 30.0;
// startPowerStatus polls once itself. The first scheduled poll follows two scaled minutes later,
// and the later ones are five apart.
constexpr unsigned kFirstPollMinutes = 2;
constexpr unsigned kPollMinutes = 5;

// Event errors that make a node's power state unknown: the resource is
// stale, the hardware-control manager is unavailable, ended or silent, or
// access is denied.
constexpr uint32_t kUnknownPowerErrors[] = {0x40004, 0x4000a, 0x4000b, 0x4000c, 0x40010};

using CharPtr = std::unique_ptr<char, void (*)(void*)>;

// The local session of one class control point, its registration, and the
// dispatch threads still inside the class.  The class lock guards the
// session and registration.
struct LocalSession {
    // Null means that no session is published: before a registration succeeds, after its dispatch
    // has ended, or once the stop has taken the session over.
    mc_sess_hndl_t session = nullptr;
    mc_registration_id_t registration = nullptr;
    // Tells a registration that finishes late, and a dispatch thread that returns late, that the
    // stop has begun. It is read and set to true under the class lock.
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable ended;
    // Counts the dispatch threads started and not yet finished. Guarded by the record's own mutex,
    // not by the class lock, so stopPowerStatus can wait on it while the threads still take the
    // class lock.
    int dispatching = 0;
};

// Guards only the map. What a record contains has its own locks, described at LocalSession.
std::mutex gLocalMutex;
std::map<ManagedNodeRccp*, std::unique_ptr<LocalSession>> gLocal;

// Finds the record or creates it on first use. The map holds records by unique_ptr and nothing
// here erases one, so the returned pointer stays valid after the lock is released and when other
// classes are added.
LocalSession* LocalOf(ManagedNodeRccp* rccp) {
    std::lock_guard<std::mutex> hold(gLocalMutex);
    auto& s = gLocal[rccp];
    if (!s) s = std::make_unique<LocalSession>();
    return s.get();
}

// Dispatches the local session until it ends.
class LocalRMCCBThread : public telk_rmf::RMRunnable {
  public:
    LocalRMCCBThread() : telk_rmf::RMRunnable(0, 0, 1, 0), itsRccp(nullptr) {}
    explicit LocalRMCCBThread(ManagedNodeRccp* rccp)
        : telk_rmf::RMRunnable(0, 0, 1, 0), itsRccp(rccp) {}

    // Runs on its own thread and blocks in the dispatch until the session ends or the dispatch
    // fails. Events reach powerStatusEventCB from inside that call, so the class lock must not be
    // held around it.
    void* run(void* sessionAddress) override {
        dmsrminfo_trace("LocalRMCCBThread: Entered");
        if (sessionAddress == nullptr || itsRccp == nullptr) return nullptr;
        LocalSession* local = static_cast<LocalSession*>(sessionAddress);
        mc_sess_hndl_t session = nullptr;
        {
            // The session handle is copied under the lock, then compared again after the dispatch
            // to see whether the record still refers to the same session.
            telk_rmf::lockRccp hold(itsRccp);
            session = local->session;
        }
        const int rc = mc_dispatch_1(session, MC_DISPATCH_OPTS_ASSIGN);
        dmsrminfo_trace("LocalRMCCBThread: mc_dispatch rc %d", rc);
        {
            telk_rmf::lockRccp hold(itsRccp);
            // A session the class has taken back at its stop is not this
            // thread's to end.
            if (local->session == session && !local->stopping) {
                // Any other return code leaves a session that still has to be ended, and a new
                // registration is scheduled to replace it. When the session has already ended, the
                // record is only cleared.
                if (rc != kDispatchSessionEnded) {
                    endSession(session);
                    itsRccp->scheduleLocalVIZEventReg(kRegRetrySeconds);
                }
                local->session = nullptr;
                local->registration = nullptr;
            }
        }
        // The class lock is released by now. The count goes down last, so a stop that sees zero
        // knows this thread has no further use for the record's session.
        std::lock_guard<std::mutex> hold(local->mutex);
        --local->dispatching;
        local->ended.notify_all();
        return nullptr;
    }

  private:
    ManagedNodeRccp* itsRccp;
};

// Finds an attribute by name and by data type. A matching name with another type counts as absent,
// so callers can read the union member of the requested type. The result points into the event and
// is valid only until the event is freed.
const mc_attribute_t* Attr(const mc_event_2_t* event, const char* name, qv_data_type_t type) {
    const mc_attribute_t* found = nullptr;
    for (uint32_t i = 0; event->mc_attrs != nullptr && i < event->mc_attr_count; ++i) {
        const mc_attribute_t& a = event->mc_attrs[i];
        if (a.mc_at_name != nullptr && std::strcmp(a.mc_at_name, name) == 0 &&
            a.mc_at_dtype == type)
            found = &a;  // the last of a repeated name
    }
    return found;
}

// Runs on the dispatch thread for each event of the registration. An event without error carries
// the new PowerStatus; the listed errors set the node to unknown, and other errors leave its last
// value in place. This function owns the event and frees it on every path where there is one.
void powerStatusEventCB(mc_sess_hndl_t, mc_event_2_t* event, void* argument) {
    auto* rccp = static_cast<ManagedNodeRccp*>(argument);
    if (event == nullptr) return;
    if (rccp == nullptr) {
        mc_free_response_1(event);
        return;
    }
    // The caller is a C library, which an exception must not unwind through. The lock lives inside
    // the block as well, so it is released before the event is freed.
    try {
        telk_rmf::lockRccp hold(rccp);
        dmsrminfo_trace("powerStatusEventCB: Entered");
        const uint32_t err = event->mc_error.mc_errnum;
        const mc_attribute_t* host = Attr(event, "Hostname", QV_CHAR_PTR);
        // Borrowed from the event, hence used only before the response is freed at the end.
        const char* hostname = host != nullptr ? host->mc_at_value.ptr_char : nullptr;
        if (err != 0) {
            dmsrminfo_trace("powerStatusEventCB: Error Event errnum %x", err);
        } else {
            dmsrminfo_trace("powerStatusEventCB: event Flag %x", unsigned(event->mc_event_flags));
            dmsrminfo_trace("powerStatusEventCB: Attribute Count %d", int(event->mc_attr_count));
        }
        if (err == 0) {
            // Both values are needed: without a Hostname the status cannot be matched to a node,
            // and without a PowerStatus there is nothing to store. Such an event changes nothing.
            const mc_attribute_t* power = Attr(event, "PowerStatus", QV_UINT32);
            if (power != nullptr && hostname != nullptr)
                rccp->setPowerStatus(hostname, power->mc_at_value.val_uint32);
        } else if (std::find(std::begin(kUnknownPowerErrors), std::end(kUnknownPowerErrors), err) !=
                   std::end(kUnknownPowerErrors)) {
            dmsrminfo_trace("powerStatusEventCB: Error event - Hostname %s",
                            hostname != nullptr ? hostname : "");
            if (hostname != nullptr) rccp->setPowerStatus(hostname, kStatusUnknown);
        }
    } catch (std::exception& e) {
        // The dispatch goes on: the event is dropped, not the session.
        dmsrminfo_trace("powerStatusEventCB: %s", e.what());
    }
    mc_free_response_1(event);
}

// PartitionStatus takes plain functions with a void pointer, so this stub and the next turn the
// pointer back into the class object that startPowerStatus registered.
void PowerStatusChangeCBStub(void* rccp, const std::vector<std::string>& hostnames) {
    if (rccp != nullptr) static_cast<ManagedNodeRccp*>(rccp)->PowerStatusChangeCB(hostnames);
}

void PartitionDeleteStub(void* rccp, const char* hostname) {
    if (rccp != nullptr) static_cast<ManagedNodeRccp*>(rccp)->PartitionDeleteCB(hostname);
}

// The scaled count is in microseconds, and dividing by 1e6 gives the seconds DueIn expects. At a
// scale of one, 5 minutes become 300 seconds, or 300000000 counted, and 300.0 again after the
// division.
timespec MinutesAhead(unsigned minutes) {
    return DueIn(double(qv::scaled_seconds(60.0 * minutes).count()) / 1e6);
}

}  // namespace

// ---- off the console ------------------------------------------------------------------

void ManagedNodeRccp::scheduleLocalVIZEventReg(double seconds) {
    if (itsScheduler == nullptr) return;
    timespec due = DueIn(double(qv::scaled_seconds(seconds).count()) / 1e6);
    itsScheduler->addOperation("PowerStatusEventReg", regLocalVIZEvent, this, &due);
}

// Runs on the main scheduler: opens a local session, registers for power changes, publishes both
// in the record and starts the dispatch thread. Each failure ends what was opened and schedules
// another try, so registration continues until it succeeds or the stop intervenes.
void ManagedNodeRccp::regLocalVIZEvent(void* arg) {
    static const char kFn[] = "ManagedNodeRccp::regLocalVIZEvent";
    auto* self = static_cast<ManagedNodeRccp*>(arg);
    if (self == nullptr) return;
    LocalSession* local = LocalOf(self);
    mc_sess_hndl_t session = nullptr;
    if (startSession(nullptr, MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0) {
        cu_error_t* e = TakeError();
        dmsrminfo_trace("%s: no local session, error 0x%x", kFn, e ? unsigned(e->cu_error_id) : 0u);
        if (e != nullptr) cu_rel_error_1(e);
        self->scheduleLocalVIZEventReg(kRegRetrySeconds);
        return;
    }
    // The registration call takes writable char pointers, so the name is a local array instead of
    // a literal.
    char hostnameAttr[] = "Hostname";
    char* names[] = {hostnameAttr};
    mc_reg_rsp_t* rsp = nullptr;
    // The expression compares the value with its previous one, so an event comes when PowerStatus
    // changes, and the immediate evaluation option asks for a first evaluation at once. No
    // selection string is given, so the resources of the class are not narrowed. Hostname is
    // requested in addition because the callback finds the node by it.
    const int rc = mc_reg_event_select_bp_2(session, &rsp, MC_REG_OPTS_IMMED_EVAL, kHwCtrlClass,
                                            nullptr, names, 1, "PowerStatus!=PowerStatus@P",
                                            nullptr, powerStatusEventCB, self);
    // The call itself can succeed while the response carries an error. A missing response counts
    // as refused too, so rsp is never null beyond this check.
    const bool refused = rc == 0 && (rsp == nullptr || rsp->mc_error.mc_errnum != 0);
    if (rc != 0 || refused) {
        if (rc != 0) {
            LogClientError(kFn, false);
        } else {
            dmsrminfo_trace("%s: registration refused, error 0x%x", kFn,
                            rsp ? unsigned(rsp->mc_error.mc_errnum) : 0u);
            if (rsp != nullptr && rsp->mc_error.mc_error_msg != nullptr) {
                cu_error_t* e = nullptr;
                cu_pkg_error_1(&e, rsp->mc_error.mc_errnum, nullptr, nullptr, 1, 1, "%s",
                               rsp->mc_error.mc_error_msg);
                dmsrmlog_error(kFn, e);
                if (e != nullptr) cu_rel_error_1(e);
            }
        }
        if (rsp != nullptr) mc_free_response_1(rsp);
        endSession(session);
        self->scheduleLocalVIZEventReg(kRegRetrySeconds);
        return;
    }
    dmsrminfo_trace("ManagedNodeRccp::regLocalVIZEvent: Registration Successful");
    // The id is copied first because the response that holds it is freed on the next line.
    const mc_registration_id_t registration = rsp->mc_registration_id;
    mc_free_response_1(rsp);
    {
        telk_rmf::lockRccp hold(self);
        // The stop ran while this registration was under way and found no session in the record.
        // Nobody else knows this one, so it is ended here and no thread is started.
        if (local->stopping) {
            endSession(session);
            return;
        }
        local->session = session;
        local->registration = registration;
        // Counted before the thread starts, and under the class lock together with the session.
        // Were the thread to count itself, a stop in between could see zero and not wait for it.
        std::lock_guard<std::mutex> count(local->mutex);
        ++local->dispatching;
    }
    auto* thread = new LocalRMCCBThread(self);
    thread->start(local);
    self->getRmcp()->startCallbackThread(nullptr, thread);
}

void ManagedNodeRccp::setPowerStatus(const char* hostname, uint32_t status) {
    if (hostname == nullptr) {
        dmsrminfo_trace("setPowerStatus: hostname NULL");
        return;
    }
    // The lookup returns the node reserved, so every path that got one must unreserve it. A null
    // result is a host that is not managed here, and its event is ignored.
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return;
    rcp->setPowerStatus(status);
    dmsrminfo_trace("setPowerStatus: %s %d", hostname, int(status));
    rcp->unreserve();
}

// ---- on the console -------------------------------------------------------------------

std::vector<std::string> ManagedNodeRccp::readHostList() {
    std::vector<std::string> hosts;
    const int rows = rmshell::rowCount(itsTable);
    for (int r = 0; r < rows; ++r) {
        qv_value_t host{};
        itsTable->getFieldsByIndexV(unsigned(r), 1, const_cast<char*>("Hostname"), &host);
        // The table returns a string the caller must free. The guard takes it before the test, so
        // a skipped empty name is released as well.
        CharPtr held(host.ptr_char, std::free);
        if (host.ptr_char != nullptr && *host.ptr_char != '\0') hosts.emplace_back(host.ptr_char);
    }
    return hosts;
}

// Builds the starting entries for PartitionStatus, one for each table row that has all four
// values. A row with a null or empty value is left out.
std::vector<PartitionEntry> ManagedNodeRccp::getPartitionInfo() {
    std::vector<PartitionEntry> entries;
    const int rows = rmshell::rowCount(itsTable);
    for (int r = 0; r < rows; ++r) {
        qv_value_t host{}, model{}, serial{}, lpar{};
        itsTable->getFieldsByIndexV(
            unsigned(r), 4, const_cast<char*>("Hostname"), &host, const_cast<char*>("HWModel"),
            &model, const_cast<char*>("HWSerialNum"), &serial, const_cast<char*>("LParID"), &lpar);
        CharPtr h(host.ptr_char, std::free), m(model.ptr_char, std::free),
            s(serial.ptr_char, std::free), l(lpar.ptr_char, std::free);
        dmsrminfo_trace("The hostname is %s", h ? h.get() : "");
        if (!h || !m || !s || !l || !*h || !*m || !*s || !*l) continue;
        dmsrminfo_trace("The model is %s", m.get());
        dmsrminfo_trace("The serial number is %s", s.get());
        dmsrminfo_trace("The LPAR ID is %s", l.get());
        // For LPAR id 3, model M1 and serial S9 the key is "3*M1*S9". addPartitionEntry builds the
        // same form for the same PartitionStatus, so a change of order or separator must be made
        // in both.
        const std::string key = std::string(l.get()) + "*" + m.get() + "*" + s.get();
        dmsrminfo_trace("LPARInfo is %s", key.c_str());
        entries.push_back(PartitionEntry{h.get(), key, kPartitionUnknown, 0});
    }
    return entries;
}

void ManagedNodeRccp::schedulePowerStatusUpdates() {
    // There is no partition scheduler off the console or after the stop, which is also what ends
    // the chain of polls.
    if (itsPartitionScheduler == nullptr) return;
    timespec due = MinutesAhead(itsPowerInterval);
    itsPartitionScheduler->addOperation("NodePowerStatusUpdate", nodePowerStatusUpdate, this, &due);
}

// Each run schedules the next one only after its own poll has finished, so polls do not overlap
// however long one takes.
void ManagedNodeRccp::nodePowerStatusUpdate(void* arg) {
    auto* self = static_cast<ManagedNodeRccp*>(arg);
    if (self == nullptr) return;
    // Without the class lock: the partition status calls back into the
    // class, which takes it.
    if (self->itsOnConsole) self->itsPartitionStatus.updateStatus();
    self->schedulePowerStatusUpdates();
}

void ManagedNodeRccp::PowerStatusChangeCB(const std::vector<std::string>& hostnames) {
    telk_rmf::lockRccp hold(this);
    for (const std::string& h : hostnames) {
        ManagedNodeRcp* rcp = getRcpByHostname(h.c_str());
        if (rcp == nullptr) continue;
        // Caught for each node, so one that cannot report does not keep the others from reporting,
        // and its unreserve below is still reached.
        try {
            int id = kMnDynPowerStatus;
            rcp->reportDynAttributeValues(&id, 1, nullptr);
        } catch (std::exception& e) {
            cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
            dmsrmlog_error("PowerStatusChangeCB", err);
            cu_rel_error_1(err);
        }
        rcp->unreserve();
    }
}

// Called for a host whose partition is gone. The node is removed from the class unless its status
// is 1; a host without a node only loses its partition entry.
void ManagedNodeRccp::PartitionDeleteCB(const char* hostname) {
    if (hostname == nullptr) return;
    telk_rmf::lockRccp hold(this);
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) {
        itsPartitionStatus.removeHost(hostname);
        return;
    }
    const uint32_t status = rcp->getStatus();
    // Copied by value, because the pointer belongs to the node and must not be used after the
    // unreserve.
    qv_resource_handle_t handle = *rcp->getResourceHandle();
    rcp->unreserve();
    dmsrminfo_trace("PartitionDeleteCB: %s Status %u", hostname, status);
    // A node its hub still answers for stays.
    if (status == 1) return;
    removeResource(&handle, 0);
}

// ---- construction and stop ------------------------------------------------------------

void ManagedNodeRccp::startPowerStatus() {
    LocalOf(this)->stopping = false;
    itsPowerInterval = kPollMinutes;
    if (!itsOnConsole) {
        scheduleLocalVIZEventReg(kFirstRegSeconds);
        return;
    }
    // The callbacks and their arguments are set before any host is added or polled, since the
    // first updateStatus below can already call them.
    itsPartitionStatus.partitionStatusCB = PowerStatusChangeCBStub;
    itsPartitionStatus.partitionStatusCBArg = this;
    itsPartitionStatus.partitionDeleteCB = PartitionDeleteStub;
    itsPartitionStatus.partitionDeleteCBArg = this;
    itsPartitionScheduler = new telk_rmf::RMSchedule();
    if (!readHostList().empty()) itsPartitionStatus.addInitialHosts(getPartitionInfo());
    itsPartitionStatus.updateStatus();
    // The interval is read when the poll is scheduled, so setting it to 2 for one call and back to
    // 5 afterwards shortens just the first wait.
    itsPowerInterval = kFirstPollMinutes;
    schedulePowerStatusUpdates();
    itsPowerInterval = kPollMinutes;
}

// Must be called without the class lock: a running poll and a dispatch thread both take that lock
// to finish, and this function waits for both.
void ManagedNodeRccp::stopPowerStatus() {
    // No poll runs from here on (a running one is waited for).
    delete itsPartitionScheduler;
    itsPartitionScheduler = nullptr;
    // The record stays: a registration still running on the main scheduler
    // must find it stopping.
    LocalSession* local = LocalOf(this);
    mc_sess_hndl_t session = nullptr;
    mc_registration_id_t registration = nullptr;
    {
        telk_rmf::lockRccp hold(this);
        // Flag and handover happen in one locked step. A dispatch thread or registration sees
        // either the state before the stop or the complete stop, so the session is ended by one
        // side only.
        local->stopping = true;
        session = local->session;
        registration = local->registration;
        local->session = nullptr;
        local->registration = nullptr;
    }
    // Outside the class lock, which an event callback still in progress may need. The result of
    // the unregistration does not matter, as the session is ended next in either case.
    if (session != nullptr) {
        if (registration != nullptr) {
            mc_unreg_rsp_t* rsp = nullptr;
            if (mc_unreg_event_bp_1(session, &rsp, registration) == 0 && rsp != nullptr)
                mc_free_response_1(rsp);
        }
        endSession(session);
    }
    // Bounded: a hub that never answers the end must not hold the stop.
    std::unique_lock<std::mutex> hold(local->mutex);
    // The condition is tested before the first wait, so with no dispatch thread, as on the
    // console, this returns at once.
    local->ended.wait_for(hold, std::chrono::seconds(30), [&] { return local->dispatching == 0; });
}

// ---- one node -------------------------------------------------------------------------

uint32_t ManagedNodeRcp::getPowerStatus() {
    // Off the console the value is the one the last event stored through setPowerStatus. On the
    // console nothing is stored in the node, and each call asks PartitionStatus by hostname.
    if (!getRccp()->onConsole()) return itsPowerStatus;
    CharPtr host(getHostName(), std::free);
    if (!host || *host == '\0') return kStatusUnknown;
    return uint32_t(getRccp()->partitionStatus().getHostStatus(host.get()));
}

// Enters the node under its current hostname and partition key. Without all four values it returns
// with neither an entry nor a report.
void ManagedNodeRcp::addPartitionEntry() {
    if (!getRccp()->onConsole()) return;
    CharPtr host(getHostName(), std::free);
    CharPtr model(getAttrValue(kMnHWModel).ptr_char, std::free);
    CharPtr serial(getAttrValue(kMnHWSerialNum).ptr_char, std::free);
    CharPtr lpar(getAttrValue(kMnLParID).ptr_char, std::free);
    if (!host || !model || !serial || !lpar || !*host || !*model || !*serial || !*lpar) return;
    const std::string key = std::string(lpar.get()) + "*" + model.get() + "*" + serial.get();
    getRccp()->partitionStatus().addHost(host.get(), key.c_str());
    // Reported after the entry is in place, because getPowerStatus reads the value from there.
    int id = kMnDynPowerStatus;
    reportDynAttributeValues(&id, 1, nullptr);
}

// Called with the attributes written and the hostname from before the write. A change to the
// hostname or to one of the three key parts replaces the partition entry; other attributes leave
// it alone.
void ManagedNodeRcp::partitionChanged(const std::string& oldHostname,
                                      const std::vector<rm_attribute_value_t>& written) {
    if (!getRccp()->onConsole()) return;
    bool relevant = false;
    for (const rm_attribute_value_t& v : written) {
        const int id = v.rm_attribute_id;
        relevant = relevant || id == kMnHostname || id == kMnHWModel || id == kMnHWSerialNum ||
                   id == kMnLParID;
    }
    if (!relevant) return;
    PartitionStatus& partitions = getRccp()->partitionStatus();
    // The entry is filed under the old name, so that one is removed first. After a rename from a
    // to b, entry a goes and b is added; with an unchanged name the entry is simply rebuilt with
    // the new key.
    partitions.removeHost(oldHostname.c_str());
    addPartitionEntry();
    // A node that lost its partition values is unknown from now on.
    CharPtr host(getHostName(), std::free);
    if (host && partitions.getHostStatus(host.get()) == kPartitionUnknown) {
        int id = kMnDynPowerStatus;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

}  // namespace vivid
