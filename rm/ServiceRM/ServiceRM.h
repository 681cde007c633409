/*
 * The service resource manager "Zyb.ServiceRM": its process-wide values,
 * trace component "_SED" with its fixed trace points, message catalogue
 * "Zyb.ServiceRM.cat", and the daemon object and resource-manager control
 * point of the daemon shell.
 */
#ifndef SERVICERM_SERVICERM_H
#define SERVICERM_SERVICERM_H

#include "rmf/RMClasses.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMTree.h"
#include "telk_base/CTraceComponent.h"

/* Set before any thread of the daemon starts, read afterwards. */
extern int GktDEBUG;
extern int surveillanceDisabled;
extern telk_base::CTraceComponent* pTrace;

inline constexpr char kServiceRMName[] = "Zyb.ServiceRM";
inline constexpr char kServiceEventClass[] = "Zyb.ServiceEvent";
inline constexpr char kGktClass[] = "Zyb.Gkt";
inline constexpr char kLocalTreePath[] = "/var/qv/IW/registry/local_tree";
inline constexpr char kServiceCatalogue[] = "Zyb.ServiceRM.cat";

/* Fixed trace points of "_SED" (id-only unless a value is named). */
enum SedTraceId : uint32_t {
    SED_MainLoop = 0,
    SED_MainExit = 1, /* the exit code */
    SED_DaemonIn = 2,
    SED_DaemonOut = 3,
    SED_RmcpIn = 4,
    SED_RmcpOut = 5,
    SED_RmcpDtorIn = 6,
    SED_RmcpDtorOut = 7,
    SED_CreateRccpIn = 8,
    SED_CreateRccpOut = 9,
    SED_AsyncError = 10, /* the error id; needs a non-zero "Errors" level */
    SED_SeRccpIn = 11,
    SED_SeRccpOut = 12,
    SED_SeDtorIn = 13,
    SED_SeDtorOut = 14,
    SED_SeRcpIn = 15,
    SED_SeRcpOut = 16,
    SED_SeGet = 19, /* the attribute id */
    SED_SeSet = 20, /* the attribute id */
    SED_GktIn = 21,
    SED_GktOut = 22,
    SED_GktDtorIn = 23,
    SED_GktDtorOut = 24,
    SED_GktGet = 29, /* the attribute id */
    SED_GktSet = 30  /* the attribute id */
};

/* An id-only point at "Info" level 1. */
void sedPoint(uint32_t id);
/* A point with one 32-bit value at "Info" level 1. */
void sedValue(uint32_t id, int32_t value);

/* The catalogue's default texts (set 1, by number) and its bad-id text. */
extern const char* const cu_mesgtbl_ServiceRM_set[16];
extern const char cu_badid_ServiceRM_set[];
/* The texts of a failed start on standard error. */
extern const char kStartFailedText[];
extern const char kStartFailedCodeText[];
extern const char kStartFailedMessageText[];
enum ServiceRMMessage : int {
    SRM_MSG_DefineRefused = 1,
    SRM_MSG_Repeated = 2,
    SRM_MSG_UnknownClass = 3,
    SRM_MSG_NoControlPoint = 4,
    SRM_MSG_DefineRequired = 5,
    SRM_MSG_SetEEDCount = 6,
    SRM_MSG_SetEEDType = 7,
    SRM_MSG_SetEEDValue = 8,
    SRM_MSG_GetEEDCount = 9,
    SRM_MSG_GetEEDSystem = 10,
    SRM_MSG_HighestCount = 11,
    SRM_MSG_HighestType = 12,
    SRM_MSG_TransferCount = 13,
    SRM_MSG_TransferType = 14,
    SRM_MSG_Expired = 15
};

/* Registers "_SED" (Errors, Info) and hands it, the catalogue and GktDEBUG
 * to the common trace helpers; false when no component could be made. */
bool initServiceTrace();

class ServiceRMDaemon : public telk_rmf::RMDaemon {
  public:
    ServiceRMDaemon(const char* rmName, unsigned int traceFileSize, unsigned int workingSpaceLimit,
                    const char* traceSpec, const char* traceSpecOn);
    ~ServiceRMDaemon() override;
};

class ServiceRMRmcp : public telk_rmf::RMRmcp {
  public:
    ServiceRMRmcp(const char* rmName, int flags);
    ~ServiceRMRmcp() override;
    telk_rmf::RMTree* getTree() override;
    telk_rmf::RMRccp* createRCCP(char* className, cu_error_t** err) override;
    void asyncError(rm_async_error_level_t level, int code, cu_error_t* err) override;
    /* Ends the resource manager API session, deletes the control points,
     * then the tree. */
    void cleanup();

  private:
    telk_rmf::RMTree* tree;
};

#endif /* SERVICERM_SERVICERM_H */
