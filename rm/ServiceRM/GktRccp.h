/*
 * The class control point of "Zyb.Gkt", the class-only class of the
 * console's service settings: its class table, the class attributes with
 * their notification and monitoring, and the dispatch of its fifteen class
 * actions.  It also owns what the daemon keeps of the managed world (the
 * console identity, the surveillance timers, the scheduler, the sessions
 * and machine table, which later parts of the daemon fill).
 */
#ifndef SERVICERM_GKTRCCP_H
#define SERVICERM_GKTRCCP_H

#include <atomic>

#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "seModel.h"

class GktRccp : public telk_rmf::RMRccp {
  public:
    GktRccp(const char* className, rm_object_type_t objectType, telk_rmf::RMRmcp* rmcp);
    ~GktRccp() override;

    telk_rmf::RMBaseTable* getClassTable() override { return classTable; }
    telk_rmf::RMMonitor* getMonitor() override { return monitor; }

    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;
    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* input) override;
    void enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                          unsigned int count) override;
    void disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                           unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    void startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                   rm_monitoring_data_t* list, unsigned int count) override;
    void stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                  unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    virtual void coordinatorElected(telk_rmf::RMSimpleResponse* resp);

    /* The distributed session after the hub entered cluster mode; the
     * sessions come with the node-session part of the daemon. */
    virtual void initDRMCSession();
    /* Hands a changed event on for propagation; propagation comes with its
     * own part of the daemon. */
    virtual void intProcessServiceEvent(qv_resource_handle_t* handle, mc_attribute_t* changed,
                                        unsigned int count);

    unsigned int getCECArrSize() const { return cecArrSize; }
    bool intOnVyt() const { return onVyt; }
    const char* getVytName() const { return vytName; }
    const char* getVytID() const { return vytID; }

  private:
    telk_rmf::RMBaseTable* classTable = nullptr;
    telk_rmf::RMMonitor* monitor = nullptr;
    std::atomic<uint8_t> monitoredSet{0};
    std::atomic<uint8_t> notifiedSet{0};
    uint64_t propTree = 0;
    uint64_t propTable = 0;
    bool onVyt = false;
    char vytName[25] = "";
    char vytID[25] = "";
    char vytHost[25] = "";
    unsigned int remSessionCount = 0;
    unsigned int cecArrSize = 0;
    uint32_t survConnected = 0;
    uint32_t survDisconnected = 0;
    uint32_t survInterval = 0;
    telk_rmf::RMSchedule* scheduler = nullptr;
    void* refreshOperation = nullptr;
};

/* The class table's factory (Zyb.Gkt). */
telk_rmf::RMRccp* initGkt(const char* className, rm_object_type_t objectType,
                          telk_rmf::RMRmcp* rmcp);

#endif /* SERVICERM_GKTRCCP_H */
