/*
 * The class control point of "Zyb.ServiceEvent": the class's two registry
 * tables, the resource control point of every stored event, enumeration,
 * selection, validation, define and undefine, the class attributes and
 * their notification and monitoring, the class actions; the class values
 * cache with the node table of change counters, the collection switches,
 * pruning and the attention LED.
 */
#ifndef SERVICERM_SERVICEEVENTRCCP_H
#define SERVICERM_SERVICEEVENTRCCP_H

#include <atomic>
#include <string>
#include <vector>

#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "seModel.h"

class ServiceEventRcp;

class ServiceEventRccp : public telk_rmf::RMRccp {
  public:
    ServiceEventRccp(const char* className, rm_object_type_t objectType, telk_rmf::RMRmcp* rmcp);
    ~ServiceEventRccp() override;

    telk_rmf::RMBaseTable* getClassTable() override { return classTable; }
    telk_rmf::RMMonitor* getMonitor() override { return monitor; }
    telk_rmf::RMBaseTable* getTable() { return resourceTable; }

    void enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) override;
    void enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                  char* selection) override;
    void validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                 qv_resource_handle_t* handles, unsigned int count) override;
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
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
    void coordinatorElected(telk_rmf::RMSimpleResponse* resp);

    /* ---- node table, counters and class data ---- */
    virtual void incrementNodeCounter(char* errorClass, char* mt, char* ms, char* partId,
                                      char* partName);
    virtual unsigned int updateNodeCounters(char* errorClass, char* mt, char* ms, char* partId,
                                            char* partName, unsigned int changeCounter,
                                            int changeVyt);
    /* The define road: the handle of the new or updated event in *handle,
     * or an error the caller releases. */
    virtual cu_error_t* intDefineResource(rm_attribute_value_t* values, unsigned int count,
                                          qv_resource_handle_t* handle);
    virtual int setMtmsLed(char* mt, char* ms);
    virtual void pruneResources();
    virtual void getClassData();
    virtual void putClassData();
    virtual qv_structured_data_t* getNodeTableEntry(char* errorClass, char* mt, char* ms,
                                                    char* partId, char* partName);
    virtual qv_structured_data_t* addNodeTableEntry(char* errorClass, char* mt, char* ms,
                                                    char* partId, char* partName,
                                                    unsigned int counter);
    virtual int getCollectEEDFlag(char* errorClass);
    virtual void updateCollectEEDFlag(char* errorClass, unsigned int value);
    virtual void setEEDCollect(telk_rmf::RMActionResponse* resp, int id,
                               qv_structured_data_t* input);
    virtual void getEEDCollect(telk_rmf::RMActionResponse* resp, int id,
                               qv_structured_data_t* input);
    virtual void getHighestChangeCounter(telk_rmf::RMActionResponse* resp, int id,
                                         qv_structured_data_t* input);
    virtual unsigned int intGetHighestChangeCounter(char* mt, char* ms, char* errorClass,
                                                    char* partId);

    /* The cached value of class attribute i (0 .. 2) as getClassData last
     * loaded it. */
    qv_value_t getClassValue(int i) { return classValues[i].rm_value; }
    /* Whether this daemon serves Zyb.Gkt (it runs on a console). */
    bool onConsole();

  private:
    /* The common answer of an action whose handler comes with a later part. */
    void actionNotSupported(telk_rmf::RMActionResponse* resp, int id);
    void traceClassValues();
    void releaseClassValues();
    /* The stored events whose ChangeCounter is above 0. */
    std::vector<qv_resource_handle_t> eventsWithCounter();

    telk_rmf::RMBaseTable* classTable = nullptr;
    telk_rmf::RMBaseTable* resourceTable = nullptr;
    telk_rmf::RMMonitor* monitor = nullptr;
    std::atomic<uint8_t> monitoredSet{0};
    std::atomic<uint8_t> notificationSet{0};
    rm_attribute_value_t classValues[SC_COUNT] = {};
    qv_value_t* classValuePtrs[SC_COUNT] = {};
    char* classValueNames[SC_COUNT] = {};
    qv_data_type_t classValueTypes[SC_COUNT] = {};
    bool classValuesLoaded = false;
    /* The locale table (its entries come with the service-information
     * actions). */
    unsigned int localeSize = 0;
    unsigned int localeCount = 0;
    char** locales = nullptr;
};

/* The class table's factory (Zyb.ServiceEvent). */
telk_rmf::RMRccp* initServiceEvent(const char* className, rm_object_type_t objectType,
                                   telk_rmf::RMRmcp* rmcp);

/* Error ids of the catalogue's messages. */
inline constexpr int kErrRepeated = 0x18004;

#endif /* SERVICERM_SERVICEEVENTRCCP_H */
