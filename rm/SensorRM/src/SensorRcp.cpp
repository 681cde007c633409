// A sensor (a resource of Zyb.Sensor): its monitor entries, the runs of its
// command with their limit and their failures, its dynamic values, and the
// standard resource operations with the rename's own checks.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "Sensor.h"
#include "SensorErrors.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"

namespace cmdgauged {

namespace {

const char kFile[] = "rm/SensorRM/SensorRcp";

bool Bit(const unsigned char bits[2], int id) { return (bits[id / 8] >> (id % 8)) & 1; }

// Whether the exit code counts as a failed run under the error exit value.
bool Fails(uint32_t errorExitValue, int exitCode) {
    return (errorExitValue == kFailNonZero && exitCode != 0) ||
           (errorExitValue == kFailZero && exitCode == 0);
}

// A run in progress: the limit disarmed and the run state cleared however
// the run ends (its thread cancelled too).
struct RunGuard {
    SensorRccp* rccp;
    void* token;
    std::mutex& lock;
    bool& running;
    ~RunGuard() {
        if (rccp != nullptr) rccp->disarmRunLimit(token);
        std::lock_guard<std::mutex> hold(lock);
        running = false;
    }
};

}  // namespace

SensorRcp::SensorRcp(const qv_resource_handle_t* handle, SensorRccp* rccp, const char* name,
                     const char* command, uint32_t refreshInterval, const char* userName,
                     uint32_t errorExitValue)
    : rmshell::StdRcp(handle, rccp, 1u, sensorAttrs(), stdErrors()),
      telk_base::CCommand(256),
      itsRefreshInterval(refreshInterval),
      itsErrorExitValue(errorExitValue) {
    itsName = strdup(name != nullptr ? name : "");
    itsCommand = strdup(command != nullptr ? command : "");
    itsUserName = userName != nullptr ? strdup(userName) : nullptr;
    if (itsName == nullptr || itsCommand == nullptr || (userName != nullptr && !itsUserName)) {
        std::free(itsName);
        std::free(itsCommand);
        std::free(itsUserName);
        throw telk_rmf::RMOperError("SensorRcp::SensorRcp", __LINE__, kFile, "malloc", ENOMEM);
    }
}

SensorRcp::~SensorRcp() {
    // What reports this sensor ends before the values it reads go: the
    // monitor's update thread (its command ended with it), then a run on
    // request that the daemon's stop has ended, waited for through the lock
    // it holds.
    if (SensorRccp* c = rccp())
        if (telk_rmf::RMMonitor* m = c->getMonitor()) m->removeObject(this);
    retire();
    // An answer made apart: its command ended (asked again while a run that
    // was starting may not have its process yet), its response completed.
    while (itsAsking.load()) {
        endRun();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (itsAsker.joinable()) itsAsker.join();
    endRun();
    telk_rmf::RMRcp::lock();
    telk_rmf::RMRcp::unlock();
    killCommand();
    waitCompletion(nullptr);
    freeStdout();
    freeStderr();
    std::free(itsName);
    std::free(itsCommand);
    std::free(itsUserName);
    std::free(itsString);
}

SensorRccp* SensorRcp::rccp() const {
    return static_cast<SensorRccp*>(const_cast<SensorRcp*>(this)->getRccp());
}

std::string SensorRcp::name() const {
    std::lock_guard<std::mutex> hold(itsNameLock);
    return itsName;
}

void SensorRcp::setName(const char* name) {
    char* copy = strdup(name != nullptr ? name : "");
    if (copy == nullptr)
        throw telk_rmf::RMOperError("SensorRcp::setAttributeValues", __LINE__, kFile, "malloc",
                                    ENOMEM);
    std::lock_guard<std::mutex> hold(itsNameLock);
    std::free(itsName);
    itsName = copy;
}

const char* SensorRcp::runUser() const {
    // An absent or empty user name never reaches the runner.
    return isBlank(itsUserName) ? kDefaultUser : itsUserName;
}

// ---- the rename ---------------------------------------------------------------------

void SensorRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                   rm_attribute_value_t* values, unsigned int count) {
    rmshell::Hooks hooks;
    // Only the name can be set, and it is checked as at define (a control
    // character, a line end among them, would reach the trace, the stored
    // row and every 2633-009 as written; another sensor's name is refused);
    // the sensor is changed once one value passes.
    hooks.checkSet = [this](const rm_attribute_value_t& v) -> cu_error_t* {
        if (v.rm_attribute_id == kName) {
            const char* name = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
            SensorRccp* c = rccp();
            if (containsCtrlChars(name))
                return sensorError("setAttributeValues", 0x18000, kMsgNameCtrl);
            if (isBlank(name)) return sensorError("setAttributeValues", 0x18000, kMsgNameBlank);
            if (c != nullptr && c->findRcpByName(name, this) != nullptr)
                return sensorError("setAttributeValues", 0x18000, kMsgNameTaken, name);
        }
        itsConfigChanged = 1;
        return nullptr;
    };
    const std::string before = name();
    for (const rm_attribute_value_t& v : setValues(resp, values, count, hooks))
        if (v.rm_attribute_id == kName) {
            setName(v.rm_value.ptr_char);
            rmshell::traceLine(kTrSensor, "sensor \"%s\" renamed \"%s\"", before.c_str(),
                               v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "");
        }
}

// ---- monitoring ---------------------------------------------------------------------

void SensorRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                             rm_monitoring_data_t* data, unsigned int count) {
    const rmshell::AttrTable& defs = sensorAttrs().dynRes;
    SensorRccp* c = rccp();
    telk_rmf::RMMonitor* monitor = c != nullptr ? c->getMonitor() : nullptr;
    // The sensor's own interval, whatever the client asks; scaled for tests.
    // The monitor counts whole seconds in an int: a RefreshInterval past it
    // (any 32-bit value is taken) is the longest interval the monitor keeps,
    // not one wrapped round to a second.
    const double scaled = std::round(double(itsRefreshInterval) * qv::time_scale());
    const int interval = int(std::clamp(scaled, 1.0, double(std::numeric_limits<int>::max())));
    rmshell::SeenSet seen(kSensorDynCount);
    std::vector<int> started;
    for (unsigned i = 0; i < count; ++i) {
        const int id = data[i].rm_attribute_id;
        if (!defs.valid(id)) {
            cu_error_t* err = stdErrors().invalidId("startMonitoringResourceAttrs");
            resp->attributeValueErrorResponse(id, err);
            cu_rel_error_1(err);
            continue;
        }
        // An id named twice, or monitored already, is taken once: the
        // monitor entry and the count stay one per attribute.
        if (seen.seenBefore(id)) continue;
        if (c != nullptr && c->runCmdForUpdate(id) && !testMonitoringFlag(id)) {
            try {
                if (monitor != nullptr) monitor->addRcpAttribute(this, interval, id, 1);
            } catch (std::exception& e) {
                cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
                resp->attributeValueErrorResponse(id, err);
                cu_rel_error_1(err);
                continue;
            }
            ++itsCmdAttrsMonitored;
        }
        setMonitoringFlag(id);
        started.push_back(id);
    }
    if (started.empty()) {
        resp->responseComplete();
        return;
    }
    // The answer may run the command, or wait for the monitor's run that
    // holds the lock, for as long as the run's limit: the one dispatch
    // thread is not held meanwhile, or every other client's request waits.
    if (!answerApart(started, resp)) answer(started, resp);
}

bool SensorRcp::answerApart(const std::vector<int>& ids, telk_rmf::RMAttributeValueResponse* resp) {
    // The last answer made apart is complete (the library has run nothing
    // else of this sensor before): its thread is ending, if not gone.
    if (itsAsker.joinable()) itsAsker.join();
    itsAsking = true;
    try {
        itsAsker = std::thread([this, own = ids, resp]() mutable { answer(own, resp); });
    } catch (std::exception&) {
        itsAsking = false;
        return false;
    }
    return true;
}

void SensorRcp::answer(std::vector<int>& ids, telk_rmf::RMAttributeValueResponse* resp) {
    try {
        reportDynAttributeValues(ids.data(), unsigned(ids.size()), resp);
    } catch (std::exception& e) {
        // As the framework answers an operation that threw.
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        for (int id : ids) resp->attributeValueErrorResponse(id, err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
    itsAsking = false;
}

void SensorRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                            unsigned int count) {
    const rmshell::AttrTable& defs = sensorAttrs().dynRes;
    SensorRccp* c = rccp();
    telk_rmf::RMMonitor* monitor = c != nullptr ? c->getMonitor() : nullptr;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* err = nullptr;
        if (!defs.valid(id)) {
            err = stdErrors().invalidId("stopMonitoringResourceAttrs");
            traceError("stopMonitoringResourceAttrs", err);
        } else if (testMonitoringFlag(id)) {
            bool removed = true;
            if (c != nullptr && c->runCmdForUpdate(id)) {
                try {
                    if (monitor != nullptr) monitor->removeRcpAttribute(this, id);
                    --itsCmdAttrsMonitored;
                } catch (std::exception& e) {
                    err = telk_rmf::RMMapExceptionToError(e);
                    removed = false;
                }
            }
            if (removed) clearMonitoringFlag(id);
        }
        resp->attributeIdResponse(id, err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
}

// ---- runs and reports -----------------------------------------------------------------

void RcpCleanupHandler(void* p) {
    auto* rcp = static_cast<SensorRcp*>(p);
    rcp->freeStdout();
    rcp->freeStderr();
    rcp->telk_rmf::RMRcp::unlock();
}

void SensorRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                         telk_rmf::RMAttributeValueResponse* resp) {
    // The capture buffers are the run's that holds the lock: a run on
    // request and the monitor's may come at once.
    telk_rmf::RMRcp::lock();
    itsOut = Capture{};
    itsErr = Capture{};
    pthread_cleanup_push(RcpCleanupHandler, this);
    // With a response every value asked for is answered; without one only
    // the values that change (and ConfigChanged, which only a set reports).
    unsigned char bits[2] = {0x01, 0x00};
    if (resp != nullptr) bits[0] = bits[1] = 0xFF;
    // A start of monitoring for fewer attributes than are monitored already
    // answers the values the monitor's runs keep current.
    bool ran = resp != nullptr && count < itsCmdAttrsMonitored.load();
    bool drop = false;
    rmshell::SeenSet handled(kSensorDynCount);
    std::vector<rm_attribute_value_t> values;
    static char empty[] = "";
    for (unsigned i = 0; i < count && !drop; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kSensorDynCount || handled.seenBefore(id) || !testMonitoringFlag(id))
            continue;
        if (id != kConfigChanged && !ran) {
            ran = true;
            if (!runCommand(resp, bits)) {
                drop = true;
                break;
            }
        }
        if (!Bit(bits, id)) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = kSensorDyn[id].dataType;
        switch (id) {
            case kConfigChanged:
                v.rm_value.val_uint32 = itsConfigChanged.exchange(0);
                break;
            case kExitValue:
                v.rm_value.val_uint32 = itsExitValue;
                break;
            case kString:
                v.rm_value.ptr_char = itsString != nullptr ? itsString : empty;
                break;
            case kInt32:
                v.rm_value.val_int32 = itsInt32;
                break;
            case kUint32:
                v.rm_value.val_uint32 = itsUint32;
                break;
            case kInt64:
                v.rm_value.val_int64 = itsInt64;
                break;
            case kUint64:
                v.rm_value.val_uint64 = itsUint64;
                break;
            case kFloat32:
                v.rm_value.val_float32 = itsFloat32;
                break;
            case kFloat64:
                v.rm_value.val_float64 = itsFloat64;
                break;
            default:
                break;  // Quantum: no value
        }
        values.push_back(v);
    }
    if (!drop && !values.empty()) {
        if (resp != nullptr)
            resp->attributeValueResponse(values.data(), unsigned(values.size()));
        else
            notifyDynamicResourceAttrsModified(values.data(), unsigned(values.size()));
    }
    pthread_cleanup_pop(1);
}

bool SensorRcp::runCommand(telk_rmf::RMAttributeValueResponse* resp, unsigned char bits[2]) {
    SensorRccp* c = rccp();
    // The user is checked as a define checks it, at every run: a stored
    // sensor comes back at a restart unchecked, and the user database may
    // have changed since its define (a name gone, or given to uid 0).
    const int refused = SensorRccp::validateRunUser(itsUserName);
    {
        std::lock_guard<std::mutex> hold(itsRunLock);
        // The daemon is stopping, or the sensor going: a monitored report
        // is dropped, a request is answered the current values.
        if ((c != nullptr && c->stopping()) || itsEnding) return resp != nullptr;
        itsRunning = refused == 0;
    }
    itsTimedOut = false;
    const uint32_t limit = std::max(itsRefreshInterval, kMinRunLimit);
    int exitCode = int(itsExitValue);
    cu_error_t* runError = nullptr;
    if (refused != 0) {
        // Traced as it is made, as a define's refusal is.
        runError =
            sensorError("SensorRcp::reportDynAttributeValues", 0x18000, kMsgBadUser, refused);
    } else {
        RunGuard guard{c, nullptr, itsRunLock, itsRunning};
        guard.token = c != nullptr ? c->armRunLimit(this, limit) : nullptr;
        try {
            runUserCommandWait(itsCommand, nullptr, runUser(), &exitCode,
                               telk_base::kCommandCaptureOut | telk_base::kCommandCaptureErr);
        } catch (std::exception& e) {
            // The runner reports an exit code it has not seen: the sensor
            // keeps the one it has.
            runError = telk_rmf::RMMapExceptionToError(e);
            exitCode = int(itsExitValue);
        }
    }
    const std::string who = name();
    const bool timedOut = itsTimedOut.load();
    if (timedOut)
        rmshell::traceLine(kTrLimit, "the command of sensor \"%s\" was ended at its limit of %u s",
                           who.c_str(), limit);
    if (runError != nullptr) {
        if (refused == 0) traceError("SensorRcp::reportDynAttributeValues", runError);
        cu_rel_error_1(runError);
        rmshell::traceLine(kTrRun, "sensor \"%s\": the command could not be run", who.c_str());
        if (resp == nullptr) return false;
    } else {
        const bool failed = timedOut || Fails(itsErrorExitValue, exitCode);
        rmshell::traceLine(kTrRun, "sensor \"%s\": exit code %d%s", who.c_str(), exitCode,
                           failed ? ", a failed run" : "");
        if (failed) {
            if (resp == nullptr) return false;
            cu_rel_error_1(sensorError("SensorRcp::reportDynAttributeValues", 0x18000, kMsgExitCode,
                                       who.c_str(), exitCode));
        }
    }
    updateValues(exitCode, bits);
    freeStderr();
    return true;
}

void SensorRcp::endAtLimit() {
    itsTimedOut = true;
    killCommand();
}

void SensorRcp::retire() {
    {
        std::lock_guard<std::mutex> hold(itsRunLock);
        itsEnding = true;
    }
    endRun();
}

bool SensorRcp::endRun() {
    std::lock_guard<std::mutex> hold(itsRunLock);
    if (itsRunning) killCommand();
    return itsRunning || itsAsking.load();
}

}  // namespace cmdgauged
