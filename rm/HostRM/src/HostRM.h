/*
 * sysinfod, the host resource manager "Zyb.HostRM": the control point with
 * its scheduler, code-set converters and the hub's mode; the host class
 * Zyb.Host (its metrics sampled through libhostperf); the host public key
 * class Zyb.HostPublic; and the four network-device classes.
 *
 * Threads and locks.  Requests arrive on the one dispatch thread; each
 * class's monitor thread reports its sampled attributes; the scheduler's
 * thread runs the host's configuration check ("HostHarvest") and the key
 * refresh ("UpdateKey").  The host's processor computation and the reading
 * of its results hold the resource's lock; a device harvest and a device
 * report hold the class lock, so the two never interleave on a device.
 * Scheduled operations are removed in the destructors of the control points
 * they name (the scheduler waits for one that is running).
 */
#ifndef HOSTRM_HOSTRM_H
#define HOSTRM_HOSTRM_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hostperf/hostperf.h"
#include "nodeutil/cu_iconv.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmf/RMValues.h"
#include "rmshell/Shell.h"
#include "rmshell/StdClasses.h"

namespace sysinfod {

/* The daemon's own trace points (the shell's are below 100). */
enum TraceEvent : unsigned int {
    kTrMode = 100,     /* a mode notice and the mode stored */
    kTrConvert = 101,  /* converters opened, a conversion failed */
    kTrConfig = 102,   /* the host's configuration check */
    kTrReport = 103,   /* a dynamic report */
    kTrKey = 104,      /* the key refresh */
    kTrHarvest = 105,  /* a device harvest */
    kTrSchedule = 106, /* a scheduled operation failed */
};

/* Message numbers of "Zyb.HostRM.cat". */
enum Msg : int {
    kMsgAttrInvalid = 1, /* 2634-000 */
    kMsgNoHandle = 3,    /* 2634-003 */
    kMsgReadOnly = 5,    /* 2634-005 */
    kMsgRepeated = 6,    /* 2634-006 */
    kMsgWrongType = 7,   /* 2634-007 */
};

/* A new error of the catalogue, traced as one of `routine`. */
cu_error_t* hostError(const char* routine, int errorId, int number, ...);
/* An exception turned into an error and traced (scheduled work and the
 * monitor's reports, which nothing may leave). */
void traceException(const char* routine, std::exception& e);
const rmshell::StdErrors& stdErrors();

/* ---- the control point ------------------------------------------------------------ */

class HostRMRmcp : public rmshell::ShellRmcp {
  public:
    HostRMRmcp(const rmshell::DaemonTable& table, const rmshell::ClassFactory* factories);
    ~HostRMRmcp() override;

    telk_rmf::RMSchedule* getScheduler() { return itsScheduler; }
    /* The hub's mode (0 to 7): bit 0 peer domain, bit 1 management control
     * point, bit 2 managed node. */
    uint32_t getMode() const { return itsMode.load(); }

    /* 0 with *out allocated (free it), the converter's error, or 17 without
     * a converter. */
    int convUtf8ToSys(const char* in, char** out);
    int convSysToUtf8(const char* in, char** out);

  protected:
    void onAsyncError(rm_async_error_level_t level, int code, cu_error_t* error) override;

  private:
    int convert(cu_iconv_t* conv, const char* in, char** out);

    telk_rmf::RMSchedule* itsScheduler = nullptr;
    std::atomic<uint32_t> itsMode{0};
    cu_iconv_t* itsToUtf8 = nullptr;
    cu_iconv_t* itsFromUtf8 = nullptr;
    std::mutex itsConvLock;
};

/* The class factories, in the order of the daemon table's class names
 * (null for a class not served yet). */
extern const rmshell::ClassFactory kHostFactories[7];

/* The daemon's control point (set at its construction). */
HostRMRmcp* hostRmcp();

/* Takes the operation of `token` (kept under `lock`) off the daemon's
 * scheduler, and any successor a running one scheduled meanwhile (removing
 * waits for a run): nothing of it is pending after.  Returns how many were
 * removed. */
unsigned removeScheduled(std::mutex& lock, void*& token);

/* ---- Zyb.Host --------------------------------------------------------------------- */

/* Dynamic resource attribute ids that have code of their own. */
enum HostDyn : int {
    kHostConfigChanged = 0,
    kTotalPgSpSize = 3,
    kTotalPgSpFree = 4,
    kPctTotalPgSpUsed = 5,
    kPctTotalPgSpFree = 6,
    kPctTotalTimeIdle = 7,
    kPctTotalTimeWait = 8,
    kPctTotalTimeUser = 9,
    kPctTotalTimeKernel = 10,
    kPctRealMemFree = 11,
    kVMPgInRate = 14,
    kVMPgOutRate = 15,
    kVMPgSpInRate = 17,
    kVMPgSpOutRate = 18,
    kLoadAverage = 49,
    kNumUsers = 50,
    kUpTime = 51,
    kActiveMgtScopes = 52,
    kHostDynCount = 53
};
/* Persistent resource attribute ids. */
enum HostPers : int {
    kName = 0,
    kResourceHandle,
    kVariety,
    kNodeIDs,
    kNumProcessors,
    kRealMemSize,
    kOSName,
    kKernelVersion,
    kDistributionName,
    kDistributionVersion,
    kArchitecture,
    kHostPersCount
};

/* The distribution of the release files under `root` ("" the system's):
 * name and version, each cut to its buffer.  Throws RMOperError naming
 * "fopen" or "fread" for a file that exists but cannot be read. */
void getDistroInfo(const std::string& root, char* name, size_t nameSize, char* version,
                   size_t versionSize);

/* The processor percentages of two samples of the counters. */
struct CpuPercent {
    double idle = 100, wait = 0, user = 0, kernel = 0;
};
/* The deltas of `now` over `previous` (0 where a counter went back), and
 * `previous` becomes `now`. */
CpuPercent computeCpuSum(mt_cpu_times& previous, const mt_cpu_times& now);
/* ActiveMgtScopes of a mode. */
uint32_t mgtScopes(uint32_t mode);

class HostRcp;

class HostRccp : public rmshell::StdRccp {
  public:
    HostRccp(const char* className, rm_object_type_t type, HostRMRmcp* rmcp);
    ~HostRccp() override;

    telk_rmf::RMMonitor* getMonitor() override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;

    int64_t getBootTime() const { return itsBootTime; }
    /* Total RAM in bytes; throws RMOperError when it cannot be sampled. */
    static uint64_t getTotalRam();

  private:
    void createResource();
    telk_rmf::RMMonitor* itsMonitor = nullptr;
    int64_t itsBootTime = 0;
    bool itsPerfStarted = false;
};

class HostRcp : public rmshell::StdRcp, public telk_rmf::RMCallback {
  public:
    HostRcp(const qv_resource_handle_t* handle, HostRccp* rccp, unsigned int variety);
    ~HostRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    /* The scheduled configuration check. */
    void callback(void* argument) override;

    /* The configuration check: the host name, processors and memory, and
     * with `full` the operating system and distribution. */
    void updateConfig(int full);

  private:
    HostRccp* rccp() { return static_cast<HostRccp*>(getRccp()); }
    void schedule(unsigned int milliseconds);
    void cancelCheck();

    std::atomic<uint32_t> itsConfigChanged{0};
    std::atomic<bool> itsEnding{false};
    void* itsToken = nullptr;  // the scheduled check (under itsTokenLock)
    std::mutex itsTokenLock;
    mt_cpu_times itsPrevious{};  // under the resource's lock
    CpuPercent itsPercent;
};

telk_rmf::RMRccp* initHost(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

/* ---- Zyb.HostPublic ------------------------------------------------------------ */

class HostPublicRccp : public telk_rmf::RMRccp {
  public:
    HostPublicRccp(telk_rmf::RMClassDef* def, telk_rmf::RMRmcp* rmcp, unsigned int flags);
    ~HostPublicRccp() override;
    telk_rmf::RMRcp* createRCP(qv_resource_handle_t* handle, rm_attribute_value_t* values,
                               unsigned int count) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    int validateSetClassParms(rm_attribute_value_t* values, cu_error_t** errors,
                              unsigned int count) override;
    void startMonitoring(int attrId, unsigned int interval) override;
    void stopMonitoring(int attrId) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

  private:
    void createResource();
};

class HostPublicRcp : public telk_rmf::RMRcp {
  public:
    HostPublicRcp(qv_resource_handle_t* handle, HostPublicRccp* rccp, rm_attribute_value_t* values,
                  unsigned int count);
    ~HostPublicRcp() override;
    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    int validateSetResourceParms(rm_attribute_value_t* values, cu_error_t** errors,
                                 unsigned int count) override;
    void startMonitoring(int attrId, unsigned int interval) override;
    void stopMonitoring(int attrId) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    /* Refreshes PublicKey and PublicKeyBinary from the host's public key
     * file; writes only when the key changed. */
    void updateKey();
    /* The scheduled refresh: updateKey, then the next one in 60 s (also
     * after a failure, which is traced). */
    void scheduledRefresh();

  private:
    void cancelRefresh();
    uint32_t itsConfigChanged = 0;
    void* itsToken = nullptr;  // under itsTokenLock
    bool itsRefreshing = false;
    std::mutex itsTokenLock;
};

extern telk_rmf::RMClassDef HostPublicClassDef;
telk_rmf::RMRccp* initHostPublic(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

/* ---- the network-device classes ------------------------------------------------ */

enum NetDyn : int { kNetConfigChanged = 0, kNetDynCount = 19 };
/* Undefined resources are announced in batches of this many. */
inline constexpr unsigned int kUndefineBatch = 16;

class NetDeviceRcp;

class NetDeviceRccp : public rmshell::StdRccp {
  public:
    NetDeviceRccp(const char* className, rm_object_type_t type, HostRMRmcp* rmcp,
                  const char* resTable, const char* classTable, const char* prefix);
    ~NetDeviceRccp() override;

    telk_rmf::RMMonitor* getMonitor() override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;

    /* One harvest under the class lock: resources made for new interfaces
     * of the prefix, removed for vanished ones. */
    void doHarvest();
    /* The device of a name (system code set), or null. */
    NetDeviceRcp* findRcpByName(const std::string& name);
    /* Announces undefined handles (a test hook counts the calls). */
    void announceUndefined(std::vector<qv_resource_handle_t>& batch);
    /* Stops and deletes the monitor (once the session has ended, before the
     * devices go): the devices' ends then have no monitor to wait for. */
    void stopMonitor();

  private:
    void processDevice(const char* name, uint64_t handle, bool& mounted);
    std::string itsPrefix;
    std::string itsResTable, itsClassTable;
    telk_rmf::RMMonitor* itsMonitor = nullptr;
};

class NetDeviceRcp : public rmshell::StdRcp {
  public:
    NetDeviceRcp(const qv_resource_handle_t* handle, NetDeviceRccp* rccp, const std::string& name);
    ~NetDeviceRcp() override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    const std::string& getName() const { return itsName; }
    void setHarvestFlags(uint8_t f) { itsHarvest = f; }
    uint8_t getHarvestFlags() const { return itsHarvest; }
    void setKernelHandle(uint64_t h) { itsKernelHandle = h; }
    uint64_t getKernelHandle() const { return itsKernelHandle; }

  private:
    std::string itsName;
    uint8_t itsHarvest = 0;
    uint64_t itsKernelHandle = 0;
};

telk_rmf::RMRccp* initATMDevice(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);
telk_rmf::RMRccp* initEthernetDevice(char* className, rm_object_type_t type,
                                     rmshell::ShellRmcp* rmcp);
telk_rmf::RMRccp* initFDDIDevice(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);
telk_rmf::RMRccp* initTokenRingDevice(char* className, rm_object_type_t type,
                                      rmshell::ShellRmcp* rmcp);

/* Attribute tables. */
extern telk_rmf::RMPersAttrDefs kHostClassAttrs[1];
extern telk_rmf::RMPersAttrDefs kHostAttrs[kHostPersCount];
extern telk_rmf::RMDynAttrDefs kHostClassDyn[3];
extern telk_rmf::RMDynAttrDefs kHostDyn[kHostDynCount];
extern telk_rmf::RMPersAttrDefs kNetClassAttrs[2];
extern telk_rmf::RMPersAttrDefs kNetAttrs[4];
extern telk_rmf::RMDynAttrDefs kNetClassDyn[3];
extern telk_rmf::RMDynAttrDefs kNetDyn[kNetDynCount];
const rmshell::ClassAttrs& hostAttrs();
const rmshell::ClassAttrs& netAttrs();

/* The host resource's variety (mask of its attributes). */
inline constexpr unsigned int kHostVariety = 2;

}  // namespace sysinfod

#endif
