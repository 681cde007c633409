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

#include "ServiceClassRccp.h"
#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "seModel.h"

class GktRccp : public ServiceClassRccp {
  public:
    GktRccp(const char* className, rm_object_type_t objectType, telk_rmf::RMRmcp* rmcp);
    ~GktRccp() override;

    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* input) override;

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
