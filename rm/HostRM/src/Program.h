/*
 * Zyb.Program: a program named by its command name, narrowed by a filter
 * over the process's users, arguments and exec state, whose matching
 * process ids the class keeps current while `Processes` is monitored.
 *
 * Locks.  The class lock (recursive) guards the implicit match-set list,
 * the program hash, the process table, the user-name cache, every
 * process-id list and the process-watch table; a resource's reference
 * count is changed under its own lock.  The scan timers run on the
 * daemon's scheduler thread and take the class lock themselves.
 *
 * Process facts (the common-utilities records) as the scan reads them:
 * `ruser` is the name of cu_uid (the real id) and `user` that of cu_euid
 * (the effective id); a process not found, or in state 'X', is gone and one
 * in state 'Z' has ended; cu_flags are the kernel's process flags, whose bit
 * 0x4 (exiting) and 0x2 (skip) leave a process out and whose bit 0x40
 * (forked, no exec yet) makes `exec` 0; a process is the same one while its
 * cu_start_ticks stay the same (whole seconds would take a pid reused
 * within one second for the old process).
 */
#ifndef HOSTRM_PROGRAM_H
#define HOSTRM_PROGRAM_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "HostRM.h"
#include "LinuxProg.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"
#include "rmf/RMSchedule.h"

namespace sysinfod {

enum ProgramPers : int {
    kProgName = 0,
    kProgHandle,
    kProgVariety,
    kProgNodeIDs,
    kProgProgramName,
    kProgFilter,
    kProgOrigin,
    kProgPersCount
};
enum ProgramDyn : int { kProgConfigChanged = 0, kProgProcesses = 1, kProgDynCount };
/* The filter variables, by id. */
enum FilterVar : int { kVarRuser = 0, kVarUser, kVarArgs, kVarExec, kFilterVarCount };

inline constexpr int kProgramBuckets = 256;
inline constexpr int kProcBuckets = 128;
inline constexpr int kUserBuckets = 256;
/* Seconds between two scans and between two checks of watched processes. */
inline constexpr double kScanSeconds = 10.0;

extern telk_rmf::RMPersAttrDefs kProgramClassAttrs[1];
extern telk_rmf::RMPersAttrDefs kProgramAttrs[kProgPersCount];
extern telk_rmf::RMDynAttrDefs kProgramClassDyn[3];
extern telk_rmf::RMDynAttrDefs kProgramDyn[kProgDynCount];
const rmshell::ClassAttrs& programAttrs();

/* A sorted list of 64-bit process ids with its capacity. */
struct PidList {
    qv_array_t* array = nullptr;
    uint32_t capacity = 0;
    uint32_t count() const { return array != nullptr ? array->element_count : 0; }
    void clear() {
        if (array != nullptr) array->element_count = 0;
    }
    void release();
};
/* 1 when inserted, 0 when present; grows by doubling (8 from empty), a
 * failed allocation throws RMOperError ("malloc"). */
int insertInt64ArrayElm(PidList& list, int64_t value);
/* 1 when removed, 0 when absent. */
int removeInt64ArrayElm(PidList& list, int64_t value);

class ProgramRccp;

/* The selections that name exactly one program (a match set that a
 * resource of the class serves by itself). */
class ProgramSelection {
  public:
    /* Throws the compiler's error when a pattern does not compile. */
    ProgramSelection();
    ~ProgramSelection();
    ProgramSelection(const ProgramSelection&) = delete;
    ProgramSelection& operator=(const ProgramSelection&) = delete;
    /* 1 with the program and its filter ("" without one) when `selection`
     * names one program; 0 when it is the framework's; -1 with *err. */
    int match(const char* selection, std::string& prog, std::string& filter,
              cu_error_t** err) const;

  private:
    cu_expr_t* itsPatterns[8] = {};
    unsigned itsMasks[8] = {};
};

class ProgramRcp : public rmshell::StdRcp {
  public:
    ProgramRcp(const qv_resource_handle_t* handle, ProgramRccp* rccp, const char* progName,
               const char* filter, uint32_t origin);
    ~ProgramRcp() override;

    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    const char* getProgName() const { return itsName.c_str(); }
    const char* getProgNameUtf8() const { return itsNameUtf8.c_str(); }
    /* Null when the resource has no Filter. */
    const char* getFilterString() const { return itsHasFilter ? itsFilter.c_str() : nullptr; }
    const char* getFilterStringUtf8() const {
        return itsHasFilter ? itsFilterUtf8.c_str() : nullptr;
    }
    const cu_expr_t* getFilter() const { return itsExpr; }
    unsigned getFilterVars() const { return itsVars; }
    uint32_t getOrigin() const { return itsOrigin; }
    int getRefCnt() const { return itsRefCnt; }
    int incRefCnt();
    int decRefCnt();
    ProgramRcp* getHashNext() const { return itsNext; }
    ProgramRcp* getHashPrev() const { return itsPrev; }
    void setHashNext(ProgramRcp* p) { itsNext = p; }
    void setHashPrev(ProgramRcp* p) { itsPrev = p; }
    bool inHash() const { return itsInHash; }
    void setInHash(bool in) { itsInHash = in; }
    ProgramRccp* getProgramRccp() const { return itsRccp; }

    /* The process-id lists (class lock held). */
    int addPid(pid_t pid);
    int removePid(pid_t pid);
    void flushPidChanges();
    const PidList& currentList() const { return itsCurrent; }
    const PidList& changeList() const { return itsChange; }
    uint32_t currentCapacity() const { return itsCurrent.capacity; }

    void beginMonitoringProgram();
    void endMonitoringProgram();

  private:
    enum Change : int { kNone = 0, kAdded = 1, kRemoved = 2 };
    ProgramRccp* itsRccp;
    uint32_t itsConfigChanged = 0;
    std::string itsName, itsNameUtf8, itsFilter, itsFilterUtf8;
    bool itsHasFilter = false;
    cu_expr_t* itsExpr = nullptr;
    unsigned itsVars = 0;
    uint32_t itsOrigin;
    int itsRefCnt = 0;
    int itsChangeKind = kNone;
    PidList itsCurrent, itsChange;
    ProgramRcp* itsNext = nullptr;
    ProgramRcp* itsPrev = nullptr;
    bool itsInHash = false;
};

/* One process that a monitored program names. */
struct ProcData {
    ProcData* next;
    ProcData* prev;
    int32_t pid;
    uint64_t startTime; /* clock ticks after boot */
    int64_t ruid, euid; /* -1 until fetched */
    char name[64];
    qv_value_t values[kFilterVarCount];
    int16_t refCnt;
    int16_t matchCnt;
    uint16_t flags; /* kWatched, kArgsTooLarge */
};
inline constexpr uint16_t kWatched = 0x1;
/* The argument text was beyond the bounds of getProcArgs: not read again
 * until the command name changes. */
inline constexpr uint16_t kArgsTooLarge = 0x2;

class ProgramRccp : public rmshell::StdRccp, public telk_rmf::RMCallback {
  public:
    ProgramRccp(const char* className, rm_object_type_t type, HostRMRmcp* rmcp);
    ~ProgramRccp() override;

    telk_rmf::RMMonitor* getMonitor() override { return nullptr; }
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    void startMonitoringMatchSet(telk_rmf::RMEnumResourcesResponse* resp, char* selectString,
                                 unsigned long long matchSetId,
                                 rm_match_set_monitor_opts_t options) override;
    void stopMonitoringMatchSet(telk_rmf::RMSimpleResponse* resp,
                                unsigned long long matchSetId) override;
    void connectionChanged(rm_conn_changed_t state) override;
    void callback(void* argument) override;

    rm_conn_changed_t getConnectionState() const { return itsConnState; }
    /* The new resource, or null with *err (released by the caller). */
    ProgramRcp* defineResourceInt(rm_attribute_value_t* values, unsigned int count, uint32_t origin,
                                  cu_error_t** err);
    cu_error_t* undefineResourcesInt(ProgramRcp* rcp);
    void removeUnused();

    /* The scan (class lock held or taken). */
    void addProgHash(ProgramRcp* p);
    void removeProgHash(ProgramRcp* p);
    int checkNewProcs(int first);
    void sendChanges();
    ProcData* findProcData(pid_t pid);
    void freeProcData(ProcData* pd);
    int forgetProc(ProcData* pd);
    int monitoredPrograms() const { return itsProgCount; }
    /* For tests and traces: operations pending of each kind. */
    bool newProcTimerPending() const { return itsNewToken != nullptr; }
    bool deadProcTimerPending() const { return itsDeadToken != nullptr; }

  private:
    struct ImplicitSet {
        ImplicitSet* next;
        unsigned long long id;
        ProgramRcp* rcp;
    };
    struct UserName {
        UserName* next;
        uid_t uid;
        char* name;
    };

    cu_proc_info_t* readProcTable(unsigned* count);
    int checkFilterMatch(const cu_proc_info_t& rec, ProgramRcp* prog, ProcData* pd);
    int watchProc(ProcData* pd);
    int removeDeadProc(ProcData* pd);
    int dropUnlisted(const cu_proc_info_t* procs, unsigned count);
    void detectDeadProcs();
    void checkDeadProcs();
    ProcData* allocProcData(pid_t pid, const char* name);
    const char* getUserName(uid_t uid);
    qv_array_t* getProcArgs(pid_t pid, bool* tooLarge);
    void armTimers();
    void arm(void*& token, const char* name, uintptr_t arg);
    void freeAll();
    ProgramRcp* findImplicit(const char* name, const char* filter);

    rm_conn_changed_t itsConnState = RM_VIZ_DISCONNECTED;
    ProgramSelection* itsSelection = nullptr;
    ImplicitSet* itsImplicit = nullptr;
    ProgramRcp** itsProgHash = nullptr;
    int itsProgCount = 0;
    ProcData** itsProcs = nullptr;
    UserName** itsUsers = nullptr;
    const SRC_ke_if* itsWatch = nullptr;
    int itsWatchHandle = -1;
    void* itsNewToken = nullptr;
    void* itsDeadToken = nullptr;
    bool itsEnding = false;
};

telk_rmf::RMRccp* initProgram(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace sysinfod

#endif
