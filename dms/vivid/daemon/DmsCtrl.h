/*
 * Zyb.DmsCtrl: the management domain's settings in one resource that the
 * class makes itself the first time it starts on a node.  Clients read and
 * set its attributes; the other classes read the settings through the
 * accessors of the class control point.  Frequency and Sensitivity are the
 * hub's heartbeat tuning, handed to it at every start and after every set
 * of either.
 */
#ifndef QV_VIVID_DMSCTRL_H
#define QV_VIVID_DMSCTRL_H

#include <stdint.h>

#include <atomic>

#include "rmf/RMSchedule.h"
#include "rmshell/StdClasses.h"

namespace vivid {

class VIVIDRmcp;

/* Persistent resource attribute ids (the index in the table). */
enum DmsCtrlAttr : int {
    kDcResourceHandle = 0,
    kDcVariety,
    kDcNodeIDs,
    kDcAddUnrecognizedNodes,
    kDcRemoteShell,
    kDcClusterTM,
    kDcClusterSNum,
    kDcSetupRemoteShell,
    kDcRegSyncDelay,
    kDcMigrationInfo,
    kDcFrequency,
    kDcSensitivity,
    kDcAttrCount
};

inline constexpr const char* kDefaultRemoteShell = "/usr/bin/ssh";
inline constexpr const char* kDefaultClusterTM = "5823-470";
inline constexpr uint32_t kDefaultFrequency = 12;
inline constexpr uint32_t kDefaultSensitivity = 8;

/* The resource table's path in the daemon's tree and its columns. */
inline constexpr const char* kDmsCtrlResources = "/Zyb/DmsCtrl/Resources";
extern telk_rmf::RMPersAttrDefs kDmsCtrlAttrs[kDcAttrCount];
/* The class's own attributes and the dynamic ones. */
extern telk_rmf::RMPersAttrDefs kDmsCtrlClassAttrs[1];
extern telk_rmf::RMDynAttrDefs kDmsCtrlClassDyn[3];
extern telk_rmf::RMDynAttrDefs kDmsCtrlDyn[1];

/* The class's attribute tables (ids as the class description gives them). */
const rmshell::ClassAttrs& dmsCtrlAttrs();

class DmsCtrlRccp : public rmshell::StdRccp {
  public:
    DmsCtrlRccp(const char* className, rm_object_type_t type, VIVIDRmcp* rmcp);
    ~DmsCtrlRccp() override;

    telk_rmf::RMMonitor* getMonitor() override;

    /* The settings as stored now; each falls back to its default (traced)
     * when the row cannot be read. */
    int isRemoteShellSetupRequired();
    uint32_t getRegSyncDelay();
    /* A new copy the caller frees. */
    char* getClusterTM();
    char* getClusterSNum();
    uint32_t getHbFrequency();
    uint32_t getHbSensitivity();
    int isRunningOnPym() const { return itsOnConsole; }
    int isAddUnrecognizedNodeSet() const { return itsAddUnrecognized.load() != 0; }
    void setAddUnrecognizedFlag(uint32_t value) { itsAddUnrecognized.store(value); }

    /* The stored tuning handed to the hub (its result ignored). */
    void tuneHeartbeat();

  private:
    void createResource();
    void loadResource();
    char* storedText(const char* column, const char* routine);

    telk_rmf::RMMonitor* itsMonitor = nullptr;
    std::atomic<uint32_t> itsAddUnrecognized{0};
    int itsOnConsole = 0;
};

class DmsCtrlRcp : public rmshell::StdRcp {
  public:
    DmsCtrlRcp(const qv_resource_handle_t* handle, DmsCtrlRccp* rccp, unsigned int variety);
    ~DmsCtrlRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    DmsCtrlRccp* getRccp() { return static_cast<DmsCtrlRccp*>(telk_rmf::RMRcp::getRccp()); }

  private:
    /* The error of one value, null when it may be stored. */
    cu_error_t* check(const rm_attribute_value_t& v, rmshell::SeenSet& accepted);

    uint32_t itsConfigChanged = 0;
};

/* The factory of the class table. */
telk_rmf::RMRccp* initDmsCtrl(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace vivid

#endif
