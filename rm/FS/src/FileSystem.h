/*
 * mountmgrd's class Zyb.FileSystem: one resource per local partition that
 * holds an ext2, ext3 or reiserfs file system.  The harvest (FsHarvest.h)
 * finds them; this class keeps them in its registry table, serves their
 * facts and usage, and mounts and unmounts them on request.
 *
 * Threads and locks.  Requests arrive on the one dispatch thread (the first
 * harvest runs on the thread that binds the class, refreshes on the
 * dispatcher); the monitor's thread reports the monitored resources, the
 * scheduler's thread runs the daily harvest.  A harvest and a report hold
 * the class lock (recursive), so a harvest never changes a resource in the
 * middle of its report.  A mount or unmount runs without it: the
 * operational state it sets is read by the reports through atomics.
 */
#ifndef FSRM_FILESYSTEM_H
#define FSRM_FILESYSTEM_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "FsHarvest.h"
#include "nodeutil/cu_iconv.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmf/RMValues.h"
#include "rmshell/Shell.h"
#include "rmshell/StdClasses.h"

namespace mountmgrd {

/* Persistent resource attribute ids of Zyb.FileSystem: the harvest's. */
using enum fsharvest::FsAttr;
/* Dynamic resource attribute ids. */
enum FsDynAttr : int {
    kConfigChanged = 0,
    kOpState,
    kPercentTotUsed,
    kPercentINodeUsed,
    kFsDynCount
};
/* Dynamic class attribute ids. */
enum ClassDynAttr : int { kResourceDefined = 0, kResourceUndefined, kClassConfigChanged };

/* Operational states of a file system. */
enum OpState : uint32_t {
    kOnline = 1,
    kOffline = 2,
    kStuckOnline = 4,
    kPendingOnline = 5,
    kPendingOffline = 6
};

using fsharvest::kHarvestVariety;
/* The interval at which the state attributes are polled, in seconds
 * (scaled for tests). */
inline constexpr double kStatePoll = 60;
/* The daily harvest, in seconds (not scaled: a day is a day). */
inline constexpr int kHarvestPeriod = 86400;
/* Removed resources are announced in batches of this many (of all of them
 * when more than three go at once). */
inline constexpr unsigned int kUndefineBatch = 16;

extern telk_rmf::RMPersAttrDefs kFsClassAttrs[1];
extern telk_rmf::RMPersAttrDefs kFsAttrs[kFsAttrCount];
extern telk_rmf::RMDynAttrDefs kFsClassDyn[3];
extern telk_rmf::RMDynAttrDefs kFsDyn[kFsDynCount];
const rmshell::ClassAttrs& fsAttrs();
const rmshell::StdErrors& stdErrors();
/* Whether the persistent attribute exists for the variety. */
bool persForVariety(int id, unsigned int variety);

class FileSystemRcp;

/* ---- the class ------------------------------------------------------------------- */

class FileSystemRccp : public rmshell::StdRccp, public fsharvest::CodeSet {
  public:
    FileSystemRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~FileSystemRccp() override;

    telk_rmf::RMMonitor* getMonitor() override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    /* The daily harvest running at the stop ends, and none runs again. */
    void stopOwnThreads() override;

    /* One harvest: resources added for new partitions, removed for vanished
     * ones, changed attributes stored; with `schedule` the next daily one is
     * scheduled (also when this one failed).  0, or 294 when the partition
     * list could not be read. */
    int harvest(int schedule);

    /* Text conversions between the system's code set and UTF-8: 0 with *out
     * allocated (free it), else the converter's error (17 without one). */
    int convSysToUtf8(const char* in, char** out) override;
    int convUtf8ToSys(const char* in, char** out) override;
    /* The same as strings; false when the conversion failed (traced). */
    bool sysToUtf8(const std::string& in, std::string& out);
    bool utf8ToSys(const std::string& in, std::string& out);

    /* The found values of a partition added as a new resource (traced and
     * dropped when refused). */
    void addResources(rm_attribute_value_t* values, unsigned int count);
    /* The rows of these handles deleted and their resources' reports ended;
     * finishDeletes, once the class lock is given back, deletes the control
     * points and announces the undefinition. */
    void deleteResources(const std::vector<qv_resource_handle_t>& handles);
    void finishDeletes();

  private:
    int harvestLocked(int schedule);
    void openTables();
    void loadResources();
    void scheduleHarvest();
    void freeAll();
    int convert(cu_iconv_t* conv, const char* in, char** out);

    std::string itsLocale;
    std::string itsCodeSet;
    cu_iconv_t* itsToUtf8 = nullptr;
    cu_iconv_t* itsFromUtf8 = nullptr;
    std::mutex itsConvLock;  // a converter serves one thread at a time
    std::atomic<int> itsLastConversion{0};
    telk_rmf::RMMonitor* itsMonitor = nullptr;
    telk_rmf::RMSchedule* itsScheduler = nullptr;
    bool itsFirst = true;
    // Resources whose rows a harvest deleted, to go once it has ended.
    struct Going {
        FileSystemRcp* rcp;
        qv_resource_handle_t handle;
        bool bound;
    };
    std::vector<Going> itsGoing;
};

/* ---- a file system ------------------------------------------------------------------ */

class FileSystemRcp : public rmshell::StdRcp {
  public:
    FileSystemRcp(const qv_resource_handle_t* handle, FileSystemRccp* rccp, unsigned int variety,
                  uint32_t manualMode);
    ~FileSystemRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) override;
    void disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) override;
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    void online(telk_rmf::RMSimpleResponse* resp, unsigned long long* nodeIds, unsigned int count,
                qv_structured_data_t* options) override;
    void offline(telk_rmf::RMSimpleResponse* resp, rm_offline_opts_t option,
                 qv_structured_data_t* options) override;
    void reset(telk_rmf::RMSimpleResponse* resp, qv_structured_data_t* options) override;

    /* The persistent values a harvest found changed, stored in one write and
     * notified; ConfigChanged reported once when monitored. */
    void setPraValues(rm_attribute_value_t* values, unsigned int count);
    /* Its row is gone: no report of it starts any more. */
    void markGoing() { itsGoing = true; }
    /* The device, mount point and type the mount uses (UTF-8). */
    void saveMountInfo(const char* dev, const char* mountPoint, const char* vfs);

  private:
    FileSystemRccp* rccp() const;
    /* Reads the mount facts from the resource's row. */
    void getMountInfo();
    /* The unmount of offline and reset; the error answered, or none. */
    cu_error_t* unmount(bool reset);
    /* The directory the device is mounted on now, into dir; false when the
     * kernel's list names it nowhere. */
    bool mountedAt(std::string& dir) const;

    std::atomic<int> itsOpState{0};
    std::atomic<uint32_t> itsConfigChanged{0};
    std::atomic<int> itsBusy{0};
    std::atomic<bool> itsGoing{false};
    std::atomic<int> itsLastOpState{0};
    std::atomic<uint32_t> itsLastConfigChanged{0};
    uint32_t itsManualMode;

    // The mount facts: read from the row by each online, offline and reset
    // on the dispatch thread (saveMountInfo fills them for a resource the
    // harvest adds, before any client can name it).
    std::string itsDevice, itsDeviceSys, itsPathSys, itsType;
    bool itsNoSuid = false, itsNoDev = false, itsReadOnly = false, itsNoExec = false;
};

/* The class factory of the daemon's class list. */
telk_rmf::RMRccp* initFileSystem(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace mountmgrd

#endif
