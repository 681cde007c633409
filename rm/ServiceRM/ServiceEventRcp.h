/*
 * The resource control point of one serviceable event: the requests of the
 * hub on its attributes, change notification and monitoring, and for the
 * rest of the daemon the write-back cache of the event's row (`myValues`)
 * and the list of attributes changed since the last report
 * (`ConfigChangedName`).
 *
 * Every value in the cache is one heap block (a value read from the table
 * is one; an update stores its new value as a one-block copy through
 * replaceMyValue), so a write-back releases each with one free().
 */
#ifndef SERVICERM_SERVICEEVENTRCP_H
#define SERVICERM_SERVICEEVENTRCP_H

#include <atomic>

#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "seModel.h"
#include "seRequests.h"

class ServiceEventRccp;

class ServiceEventRcp : public telk_rmf::RMRcp {
  public:
    ServiceEventRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
                    unsigned int variety);
    ~ServiceEventRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) override;
    void disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* items, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    /* ---- the cache ---- */
    qv_data_type_t getMyValuesDataType(int i) { return myValues[i].rm_data_type; }
    int getMyValuesId(int i) { return myValues[i].rm_attribute_id; }
    qv_value_t getMyValues(int i) { return myValues[i].rm_value; }
    /* Replaces the cached value only (id and type stay); the cache owns it. */
    void setMyValues(int i, qv_value_t value) { myValues[i].rm_value = value; }
    const char* getMyValuesNames(int i) { return myValuesNames[i]; }
    /* Stores a one-block copy of `value` (the caller keeps `value`) and
     * releases the value it replaces. */
    void replaceMyValue(int i, qv_value_t value);
    bool cacheLoaded() const { return myValuesReady != 0; }

    virtual void addConfigChangedName(int id);
    virtual void getMyData();
    virtual void getMyData(rm_attribute_value_t* out);
    virtual void putMyData();
    virtual qv_array_t* getNodeList();

    /* A report (changedNames null) or a peer console's change (its
     * ConfigChangedName) applied to the stored event. */
    virtual void updateResource(rm_attribute_value_t* changedNames, rm_attribute_value_t* values,
                                unsigned int count);
    /* The stored node entry the report's node entry is, or -1. */
    virtual int getNode(rm_attribute_value_t* values, unsigned int count);
    /* SE_Nodes when stored entry `index` took something of the report's. */
    virtual int updateNode(int index, qv_array_t* nodes);
    /* The index of the report's node entry appended, or -1. */
    virtual int createNode(rm_attribute_value_t* values, unsigned int count);
    /* SE_CEComments when the comments changed, else 0. */
    virtual int updateCEComment(rm_attribute_value_t* value);
    /* SE_FRUList or SE_FRUListAdditional when that list changed, else 0. */
    virtual int updateFRUList(rm_attribute_value_t* value);
    /* 1 when the two lists count as equal; rows of `input` of an older,
     * shorter form may be widened in place. */
    virtual int equivalentSDArrays(qv_array_t* stored, qv_array_t* input, int attributeId);
    /* A FRU list of the stored list's rows, each the stored or the input
     * row by their replacements (a list the caller releases). */
    virtual qv_array_t* reallocMergeFRUListArray(const qv_array_t* stored, const qv_array_t* input);
    /* Extended error data of node entry `index`: the partition map started
     * and the partition's files fetched into the EED area, the entry's
     * paths made local or cleared (the caller writes the event back). */
    virtual int collectEEData(int index);
    /* Field `field` of node entry `index` of the cache set to `path`. */
    void setNodePath(int index, int field, const char* path);
    /* The call-home decision for node entry `index`: 1 when a request was
     * handed to the agent (or a LAN-surveillance event's notification is
     * off), 0 when skipped or failed; the call-home state moves only on a
     * request handed over. */
    virtual int doCallHome(int index);
    /* Writes the request of `type` (0 normal, 1 checkstop) from `values`
     * and starts the agent's request program with it: 1, or 0 when the
     * file could not be made whole or the program not started. */
    virtual int doCallHome(rm_attribute_value_t* values, int type);

    virtual int updateStatus(char* status);
    virtual int updateCalledHome(unsigned int value);
    virtual unsigned int updateNodeCounters(int index);

    /* Removes the event's extended error data (inside the EED area only)
     * before it is pruned. */
    virtual void removeEEData();

    unsigned int getCalledHome();
    const char* getCheckStopEED();
    bool getCallHomeCandidate();
    /* All 19 attributes in a new array (the caller frees the array, not the
     * values, which are the cache's); returns 1. */
    virtual int intGetAttributeValues(mc_attribute_t** out, unsigned int* count);

    ServiceEventRccp* getRccp();
    /* The current list of changed names (test and status use). */
    int changedNameCount() const { return *CcnCount; }
    const char* changedName(int i) const { return CcnList->elements[i].ptr_char; }
    int getEEDState() const { return eedState; }

  private:
    /* Stores `list` (a copy is kept; the caller keeps `list`). */
    void replaceList(int id, qv_array_t* list);
    int updateFRUListNew(const qv_structured_data_t* n);
    bool inVariety(int id);
    /* The errors of an id unknown or outside the event's variety. */
    SeRefusal persRefusal();
    SeRefusal dynRefusal();
    /* The 18 columns of ids 1 .. 18 of this event's row into `values`. */
    void readRow(rm_attribute_value_t* values);
    void releaseCache();
    void clearChangedNames();

    uint32_t configChanged = 0;
    std::atomic<uint8_t> monitorFlags{0};
    std::atomic<uint32_t> notifyFlags{0};
    qv_structured_data_t* pConfigChangedName = nullptr;
    int32_t* CcnCount = nullptr;
    qv_array_t* CcnList = nullptr;
    rm_attribute_value_t myValues[SE_PERS_COUNT] = {};
    qv_value_t* myValuesPtrs[SE_PERS_COUNT] = {};
    char* myValuesNames[SE_PERS_COUNT] = {};
    qv_data_type_t myValuesTypes[SE_PERS_COUNT] = {};
    int myValuesReady = 0;
    int eedState = 0;
};

#endif /* SERVICERM_SERVICEEVENTRCP_H */
