// Zyb.Sensor's class control point: its tables and the sensors loaded from
// them, define and undefine with the checks of a definition, who a command
// may run as, the run limits and the daemon's stop.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "Sensor.h"
#include "SensorErrors.h"
#include "qv/no_cancel.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"

namespace cmdgauged {

using telk_rmf::lockRccp;
using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/SensorRM/SensorRccp";
// Undefined sensors are announced in batches of this many (of all of them
// when a request names more than three).
constexpr unsigned int kUndefineBatch = 16;
// The longest user-database entry looked up.
constexpr size_t kPwBufferMax = 1u << 20;
// How long the stop waits for the commands it ends.
constexpr auto kStopBound = std::chrono::seconds(10);

// Where a lookup's buffer starts when the system names no size.
constexpr size_t kPwBufferStart = 16384;

// 0, or the error number of the user-database lookup of `name`: ENOENT for
// a name it does not know, EPERM for a name of uid 0.  The buffer grows
// (up to kPwBufferMax) while an entry does not fit.
int CheckUser(const char* name, char*& buffer, size_t& size) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc;
    for (;;) {
        rc = getpwnam_r(name, &entry, buffer, size, &found);
        if (rc == EINTR) continue;
        if (rc != ERANGE || size >= kPwBufferMax) break;
        char* grown = static_cast<char*>(std::realloc(buffer, size * 2));
        if (grown == nullptr) break;
        buffer = grown;
        size *= 2;
    }
    if (rc != 0) return rc;
    if (found == nullptr) return ENOENT;
    // Root of the node is the only one who may define a sensor, so a sensor
    // of uid 0 would hand root's rights to whatever its command line reads.
    if (found->pw_uid == 0) return EPERM;
    return 0;
}

constexpr bool Required(int id) { return id == kName || id == kCommand || id == kRefreshInterval; }

// Values of one stored row, freed with it.
struct Row {
    qv_value_t handle{}, name{}, command{}, errorExit{}, user{}, refresh{};
    ~Row() {
        std::free(handle.ptr_rsrc_handle);
        std::free(name.ptr_char);
        std::free(command.ptr_char);
        std::free(user.ptr_char);
    }
};

}  // namespace

// ---- construction -------------------------------------------------------------------

SensorRccp::SensorRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, sensorAttrs(), stdErrors()) {
    telk_rmf::RMTree* tree = rmcp->getTree();
    bool mounted = false;
    try {
        tree->mountTree();
        mounted = true;
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/Sensor/Class", kSensorClassAttrs, 1,
                                                   "Variety"));
        setResourceTable(telk_rmf::RMCreateResourceTable(tree, "/Zyb/Sensor/Resources",
                                                         kSensorAttrs, kSensorAttrCount,
                                                         "ResourceHandle", nullptr));
        tree->unmountTree();
        mounted = false;
        itsLimits = new telk_rmf::RMSchedule();
        loadSensors();
        itsMonitor = new telk_rmf::RMMonitor();
        const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        itsPwBufferSize = size > 0 ? size_t(size) : kPwBufferStart;
        itsPwBuffer = static_cast<char*>(std::malloc(itsPwBufferSize));
        if (itsPwBuffer == nullptr)
            throw RMOperError("SensorRccp::DefineResource", __LINE__, kFile, "malloc", ENOMEM);
        std::lock_guard<std::mutex> bound(theBoundLock);
        theBound = this;
    } catch (...) {
        // The framework keeps nothing of a class that failed to start.
        if (mounted) tree->unmountTree();
        freeAll();
        throw;
    }
}

SensorRccp::~SensorRccp() {
    {
        // A stop going on ends its runs before the class goes.
        std::lock_guard<std::mutex> bound(theBoundLock);
        if (theBound == this) theBound = nullptr;
    }
    freeAll();
}

std::mutex SensorRccp::theBoundLock;
SensorRccp* SensorRccp::theBound = nullptr;

void SensorRccp::stopAll() {
    std::lock_guard<std::mutex> bound(theBoundLock);
    if (theBound != nullptr) theBound->stopRuns();
}

void SensorRccp::freeAll() {
    // The monitor first: its threads report the sensors.
    delete itsMonitor;
    itsMonitor = nullptr;
    enumerateRcps(
        [](void*, telk_rmf::RMRcp* rcp, int) {
            delete rcp;
            return 1;
        },
        nullptr);
    delete itsLimits;
    itsLimits = nullptr;
    std::free(itsPwBuffer);
    itsPwBuffer = nullptr;
    closeTables();
}

void SensorRccp::loadSensors() {
    telk_rmf::RMBaseTable* table = getResourceTable();
    telk_rmf::RMTableMetadata* m = table->getMetadata(0);
    const int rows = m != nullptr ? m->number_of_rows : 0;
    table->freeMetadata(m);
    for (int i = 0; i < rows; ++i) {
        Row r;
        table->getFieldsByIndexV(
            unsigned(i), 6, const_cast<char*>("Name"), &r.name, const_cast<char*>("ResourceHandle"),
            &r.handle, const_cast<char*>("Command"), &r.command,
            const_cast<char*>("ErrorExitValue"), &r.errorExit, const_cast<char*>("UserName"),
            &r.user, const_cast<char*>("RefreshInterval"), &r.refresh);
        if (r.handle.ptr_rsrc_handle == nullptr) {
            rmshell::traceLine(kTrSensor, "row %d has no resource handle: not served", i);
            continue;
        }
        telk_rmf::RMNewRcp<SensorRcp>(r.handle.ptr_rsrc_handle, this, r.name.ptr_char,
                                      r.command.ptr_char, r.refresh.val_uint32, r.user.ptr_char,
                                      r.errorExit.val_uint32);
        // Served all the same (it can be listed and undefined), but each of
        // its runs checks its user as a define does, and refuses.
        if (const int rc = validateRunUser(r.user.ptr_char))
            rmshell::traceLine(kTrSensor,
                               "stored sensor \"%s\": its user \"%s\" is not valid (errno %d): "
                               "its command is not run",
                               r.name.ptr_char != nullptr ? r.name.ptr_char : "", r.user.ptr_char,
                               rc);
    }
    rmshell::traceLine(kTrSensor, "%d stored sensors loaded", rows);
}

telk_rmf::RMMonitor* SensorRccp::getMonitor() { return itsMonitor; }

// ---- names and users ---------------------------------------------------------------

int SensorRccp::validateUserName(const char* name) {
    return CheckUser(name, itsPwBuffer, itsPwBufferSize);
}

int SensorRccp::validateRunUser(const char* name) {
    if (isBlank(name)) return 0;  // runs as "guest", as at define
    // A run's thread may be cancelled, and the lookup is no place for it
    // (its buffer would be lost, and what the name services hold).
    const qv::NoCancel lookup;
    size_t size = kPwBufferStart;
    char* buffer = static_cast<char*>(std::malloc(size));
    const int rc = buffer != nullptr ? CheckUser(name, buffer, size) : ENOMEM;
    std::free(buffer);
    return rc;
}

SensorRcp* SensorRccp::findRcpByName(const char* name, const SensorRcp* except) {
    struct Search {
        const char* name;
        const SensorRcp* except;
        SensorRcp* found;
    } s{name, except, nullptr};
    if (name == nullptr) return nullptr;
    enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            auto* s = static_cast<Search*>(user);
            auto* sensor = dynamic_cast<SensorRcp*>(rcp);
            if (sensor == nullptr || sensor == s->except || sensor->name() != s->name) return 1;
            s->found = sensor;
            return 0;
        },
        &s);
    return s.found;
}

// ---- run limits and the stop ----------------------------------------------------------

void* SensorRccp::armRunLimit(SensorRcp* rcp, double seconds) {
    if (itsLimits == nullptr) return nullptr;
    timespec when{};
    telk_rmf::RMGetCurrentTime(&when);
    const long long us = qv::scaled_seconds(seconds).count();
    // The whole seconds go into the time as they are: the limit of a
    // RefreshInterval past 2^31 s wrapped round in RMAddTime's int and was
    // due at once, so every run of the sensor was ended as it started.
    when.tv_sec += time_t(us / 1000000);
    telk_rmf::RMAddTime(&when, 0, int(us % 1000000));
    return itsLimits->addOperation(
        "SensorRunLimit", [](void* r) { static_cast<SensorRcp*>(r)->endAtLimit(); }, rcp, &when);
}

void SensorRccp::disarmRunLimit(void* token) {
    if (itsLimits != nullptr && token != nullptr) itsLimits->removeOperation(token);
}

void SensorRccp::stopRuns() {
    itsStopping = true;
    // A run that was about to start when the flag went up may not have its
    // process yet: it is asked again until every run has ended.
    const auto until = std::chrono::steady_clock::now() + kStopBound;
    for (;;) {
        bool any = false;
        enumerateRcps(
            [](void* user, telk_rmf::RMRcp* rcp, int) {
                auto* sensor = dynamic_cast<SensorRcp*>(rcp);
                if (sensor != nullptr && sensor->endRun()) *static_cast<bool*>(user) = true;
                return 1;
            },
            &any);
        if (!any || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- define and undefine -------------------------------------------------------------

void SensorRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t*,
                                rm_attribute_value_t* values, unsigned int count) {
    // Its refusals are traced as the operation's.
    static const char kRoutine[] = "defineResource";
    lockRccp hold(this);
    const rmshell::AttrTable& defs = sensorAttrs().persRes;
    rmshell::SeenSet given(kSensorAttrCount);
    const char* name = nullptr;
    const char* command = nullptr;
    const char* user = nullptr;
    uint32_t refresh = 0, errorExit = kFailNonZero;
    bool addNodes = true;
    cu_error_t* err = nullptr;
    for (unsigned i = 0; i < count && err == nullptr; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (!defs.valid(id)) {
            err = sensorError(kRoutine, 0x18000, kMsgAttrInvalid);
            break;
        }
        const char* attr = defs[id].name;
        const char* text = v.rm_value.ptr_char;
        if (given.seenBefore(id)) {
            err = sensorError(kRoutine, 0x18000, kMsgRepeated, attr);
        } else if (v.rm_data_type != defs[id].type) {
            err = sensorError(kRoutine, 0x18005, kMsgWrongType, attr);
        } else if (id == kResourceHandle || id == kVariety) {
            err = sensorError(kRoutine, 0x18000, kMsgNotAtDefine, attr);
        } else if (id == kName) {
            name = text != nullptr ? text : "";
            if (containsCtrlChars(name))
                err = sensorError(kRoutine, 0x18000, kMsgNameCtrl);
            else if (isBlank(name))
                err = sensorError(kRoutine, 0x18000, kMsgNameBlank);
            else if (findRcpByName(name) != nullptr)
                err = sensorError(kRoutine, 0x18000, kMsgNameTaken, name);
        } else if (id == kNodeIDs) {
            const qv_array_t* a = v.rm_value.ptr_array;
            if (a == nullptr || a->element_count != 1 ||
                a->elements[0].val_uint64 != getRmcp()->getNodeId()) {
                telk_rmf::RMPkgCommonError(0x1000F, nullptr, &err, "SensorRccp::defineResource");
                traceError(kRoutine, err);
            }
            addNodes = false;
        } else if (id == kCommand) {
            command = text;
            if (containsCtrlChars(command) || isBlank(command))
                err = sensorError(kRoutine, 0x18000, kMsgBadCommand);
        } else if (id == kUserName) {
            user = text;
            if (!isBlank(user))
                if (const int rc = validateUserName(user))
                    err = sensorError(kRoutine, 0x18000, kMsgBadUser, rc);
        } else if (id == kRefreshInterval) {
            refresh = v.rm_value.val_uint32;
            if (refresh < kMinRefresh) err = sensorError(kRoutine, 0x18000, kMsgBadInterval);
        } else if (id == kErrorExitValue) {
            errorExit = v.rm_value.val_uint32;
            if (errorExit > kFailZero) err = sensorError(kRoutine, 0x18000, kMsgBadErrorExit);
        }
    }
    for (int id = 0; err == nullptr && id < kSensorAttrCount; ++id)
        if (Required(id) && !given.has(id))
            err = sensorError(kRoutine, 0x18006, kMsgRequired, defs[id].name);
    if (err != nullptr) {
        resp->defineResourceResponse(nullptr, err);
        cu_rel_error_1(err);
        return;
    }

    qv_resource_handle_t handle{};
    SensorRcp* sensor = nullptr;
    try {
        makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &handle);
        rmshell::NewRow row;
        qv_value_t h{};
        h.ptr_rsrc_handle = &handle;
        row.add("ResourceHandle", h, QV_RSRC_HANDLE_PTR);
        row.addValues(defs, values, count);
        if (addNodes) row.addNodeIds(getRmcp()->getNodeId(), "SensorRccp::defineResource", kFile);
        sensor = telk_rmf::RMNewRcp<SensorRcp>(std::nothrow, &handle, this, name, command, refresh,
                                               user, errorExit);
        if (sensor == nullptr)
            throw RMOperError("SensorRccp::DefineResource", __LINE__, kFile, "new SensorRcp",
                              ENOMEM);
        row.addTo(getResourceTable());
    } catch (std::exception& e) {
        if (sensor != nullptr) sensor->deleteRcp();
        cu_error_t* failed = telk_rmf::RMMapExceptionToError(e);
        resp->defineResourceResponse(nullptr, failed);
        cu_rel_error_1(failed);
        return;
    }
    rmshell::traceLine(kTrSensor, "sensor \"%s\" defined, run as %s every %u s", name,
                       sensor->runUser(), refresh);
    resp->defineResourceResponse(&handle, nullptr);
    int defined = kResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

void SensorRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                   qv_structured_data_t*, qv_resource_handle_t* handles,
                                   unsigned int count) {
    undefineEach(
        resp, handles, count, count <= 3 ? kUndefineBatch : count,
        [](telk_rmf::RMRcp&) -> cu_error_t* { return nullptr; },
        [](telk_rmf::RMRcp& rcp) {
            // Its command, on request or monitored, does not go on to its
            // limit after it.
            auto& sensor = static_cast<SensorRcp&>(rcp);
            rmshell::traceLine(kTrSensor, "sensor \"%s\" undefined", sensor.name().c_str());
            sensor.retire();
        });
}

telk_rmf::RMRccp* initSensor(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    return new SensorRccp(className, type, rmcp);
}

}  // namespace cmdgauged
