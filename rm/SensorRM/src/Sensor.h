/*
 * cmdgauged's class Zyb.Sensor: a sensor is a command line that the daemon
 * runs as a chosen user whenever its values are wanted (at its refresh
 * interval while they are monitored, or on request) and whose name=value
 * output becomes nine dynamic attributes.
 *
 * Threads and locks.  Requests arrive on the one dispatch thread; the
 * monitor reports each sensor in an update thread of its own, so several
 * sensors' commands run at once.  A run holds its sensor's control-point
 * lock (telk_rmf::RMRcp::lock) from start to end, so a sensor's runs and
 * reports follow one another; nothing else waits for that lock on an update
 * thread.  The name, read by the duplicate check and the trace while a run
 * may be going on, has a small lock of its own, as has the run state the
 * daemon's stop looks at.  Every run is ended at its limit (the larger of
 * the refresh interval and 60 s) by the class's scheduler, so no command
 * holds a lock or a thread for longer.  The answer to a start of monitoring
 * (a query's as well) is made on a thread of the sensor's own, so a run on
 * request, or the wait for the monitor's run going on, holds no dispatcher:
 * the library runs nothing else of that sensor until the answer is
 * complete, so there is at most one such thread a sensor.
 */
#ifndef SENSORRM_SENSOR_H
#define SENSORRM_SENSOR_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmf/RMValues.h"
#include "rmshell/Shell.h"
#include "rmshell/StdClasses.h"
#include "telk_base/CCommand.h"

namespace cmdgauged {

/* Persistent resource attribute ids of Zyb.Sensor. */
enum SensorAttr : int {
    kResourceHandle = 0,
    kName,
    kVariety,
    kNodeIDs,
    kCommand,
    kUserName,
    kRefreshInterval,
    kDescription,
    kErrorExitValue,
    kSensorAttrCount
};
/* Dynamic resource attribute ids. */
enum SensorDynAttr : int {
    kConfigChanged = 0,
    kExitValue,
    kString,
    kInt32,
    kUint32,
    kInt64,
    kUint64,
    kFloat32,
    kFloat64,
    kQuantum,
    kSensorDynCount
};
/* Dynamic class attribute ids. */
enum ClassDynAttr : int { kResourceDefined = 0, kResourceUndefined, kClassConfigChanged };

/* Which exit codes count as a failed run. */
enum ErrorExit : uint32_t { kFailNone = 0, kFailNonZero = 1, kFailZero = 2 };

/* The user a sensor without one runs as. */
inline constexpr const char* kDefaultUser = "guest";
/* The shortest refresh interval, and the shortest run limit, in seconds. */
inline constexpr uint32_t kMinRefresh = 10;
inline constexpr uint32_t kMinRunLimit = 60;
/* The most of a run's standard output (and of its standard error) kept: the
 * rest is read and dropped, so that a command that writes without end costs
 * the daemon no more memory than this. */
inline constexpr size_t kCaptureLimit = 4u << 20;

extern telk_rmf::RMPersAttrDef kSensorClassAttrs[1];
extern telk_rmf::RMPersAttrDef kSensorAttrs[kSensorAttrCount];
extern telk_rmf::RMDynAttrDef kSensorClassDyn[3];
extern telk_rmf::RMDynAttrDef kSensorDyn[kSensorDynCount];
const rmshell::ClassAttrs& sensorAttrs();
const rmshell::StdErrors& stdErrors();

/* 1 when the text holds a control character (0 for none or empty); 1 when it
 * is absent, empty or holds no printable character (a space is printable). */
int containsCtrlChars(const char* text);
int isBlank(const char* text);

class SensorRcp;

/* ---- the class ------------------------------------------------------------------- */

class SensorRccp : public rmshell::StdRccp {
  public:
    SensorRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~SensorRccp() override;

    telk_rmf::RMMonitor* getMonitor() override;
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;

    /* 0, or the error number of the user-database lookup: ENOENT for a name
     * it does not know, EPERM for a name of uid 0 (a sensor never runs as
     * root). */
    int validateUserName(const char* name);
    /* The same check before a run, from any thread: 0 for a blank name (the
     * run is guest's). */
    static int validateRunUser(const char* name);
    /* The sensor of that exact name, or none; `except` is left out. */
    SensorRcp* findRcpByName(const char* name, const SensorRcp* except = nullptr);

    /* The dynamic ids that need a run of the command (1 to 9). */
    bool runCmdForUpdate(int id) const { return id >= kExitValue && id <= kQuantum; }

    /* A run's limit: the scheduler ends the command at `seconds` (scaled for
     * tests) unless disarmed first; arm returns the token. */
    void* armRunLimit(SensorRcp* rcp, double seconds);
    void disarmRunLimit(void* token);

    /* The daemon is stopping: no run starts any more, and every one going
     * on is ended; returns once none is left (or after a bound). */
    void stopRuns();
    bool stopping() const { return itsStopping.load(); }
    /* The daemon's stop from its main thread: stopRuns of the class, when
     * it is bound.  The class is made and deleted on a dispatch thread, so
     * main reaches it only through this. */
    static void stopAll();

  private:
    void loadSensors();
    void freeAll();

    telk_rmf::RMMonitor* itsMonitor = nullptr;
    telk_rmf::RMSchedule* itsLimits = nullptr;
    char* itsPwBuffer = nullptr;
    size_t itsPwBufferSize = 0;
    std::atomic<bool> itsStopping{false};

    // The bound class, for stopAll: set once it is made, cleared before it
    // is freed.
    static std::mutex theBoundLock;
    static SensorRccp* theBound;
};

/* ---- a sensor ------------------------------------------------------------------- */

/* One capture buffer: the data always ends in a zero byte. */
struct Capture {
    char* data = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    bool truncated = false;
};

class SensorRcp : public rmshell::StdRcp, public telk_base::CCommand {
  public:
    /* `userName` may be absent.  A copy that cannot be made throws
     * telk_rmf::RMOperError. */
    SensorRcp(const qv_resource_handle_t* handle, SensorRccp* rccp, const char* name,
              const char* command, uint32_t refreshInterval, const char* userName,
              uint32_t errorExitValue);
    ~SensorRcp() override;

    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    /* Called by the command runner for each piece of output. */
    void outputCapture(char* out, int outLength, char* err, int errLength) override;
    /* Parses the captured output into the current values; the bits of the
     * values that changed are set in reportBits (one bit per dynamic id). */
    void updateValues(int exitCode, unsigned char reportBits[2]);
    void freeStdout();
    void freeStderr();

    /* The name, a copy taken under its lock. */
    std::string name() const;
    /* The user the command runs as: the sensor's, or "guest" for none. */
    const char* runUser() const;

    /* The current values, for the daemon's own reports and for tests. */
    uint32_t exitValue() const { return itsExitValue; }
    const char* stringValue() const { return itsString; }
    int32_t int32Value() const { return itsInt32; }
    uint32_t uint32Value() const { return itsUint32; }
    int64_t int64Value() const { return itsInt64; }
    uint64_t uint64Value() const { return itsUint64; }
    float float32Value() const { return itsFloat32; }
    double float64Value() const { return itsFloat64; }

    /* The scheduler's end of a run at its limit. */
    void endAtLimit();
    /* The sensor is removed: no run starts any more, and one going on is
     * ended (the library may keep the object a while). */
    void retire();
    /* The daemon's stop: a command going on is ended; true when one was,
     * or while an answer on the sensor's own thread is not yet complete. */
    bool endRun();

    friend void RcpCleanupHandler(void* rcp);

  private:
    SensorRccp* rccp() const;
    // One run of the command; false when the report is to be dropped.
    bool runCommand(telk_rmf::RMAttributeValueResponse* resp, unsigned char reportBits[2]);
    // Answers the start of monitoring of `ids` on the sensor's own thread;
    // false when that thread cannot be made.
    bool answerApart(const std::vector<int>& ids, telk_rmf::RMAttributeValueResponse* resp);
    // The report with the response, its error answered for `ids` when it
    // throws, and the response completed.
    void answer(std::vector<int>& ids, telk_rmf::RMAttributeValueResponse* resp);
    void setName(const char* name);
    static void append(Capture& c, const char* piece, int length);

    mutable std::mutex itsNameLock;
    char* itsName = nullptr;
    char* itsCommand = nullptr;
    char* itsUserName = nullptr;
    uint32_t itsRefreshInterval;
    uint32_t itsErrorExitValue;
    std::atomic<uint32_t> itsConfigChanged{0};
    std::atomic<unsigned int> itsCmdAttrsMonitored{0};

    Capture itsOut, itsErr;

    // Whether a command is going on, and whether the limit ended it; and
    // whether the sensor is going, so no run starts any more.
    std::mutex itsRunLock;
    bool itsRunning = false;
    bool itsEnding = false;
    std::atomic<bool> itsTimedOut{false};

    // The thread of the last answer made apart, and whether it has not yet
    // completed it.
    std::thread itsAsker;
    std::atomic<bool> itsAsking{false};

    uint32_t itsExitValue = 0;
    int32_t itsInt32 = 0;
    uint32_t itsUint32 = 0;
    int64_t itsInt64 = 0;
    uint64_t itsUint64 = 0;
    float itsFloat32 = 0;
    double itsFloat64 = 0;
    char* itsString = nullptr;
};

/* The thread clean-up step of a run: the capture buffers freed, the lock
 * given back (also when the run's thread is cancelled). */
void RcpCleanupHandler(void* rcp);

/* The class factory of the daemon's class list. */
telk_rmf::RMRccp* initSensor(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace cmdgauged

#endif
