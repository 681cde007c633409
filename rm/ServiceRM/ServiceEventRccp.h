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
#include <mutex>
#include <string>
#include <vector>

#include "ServiceClassRccp.h"
#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "seMatchIndex.h"
#include "seModel.h"

class ServiceEventRcp;
struct SeReport;

class ServiceEventRccp : public ServiceClassRccp {
  public:
    ServiceEventRccp(const char* className, rm_object_type_t objectType, telk_rmf::RMRmcp* rmcp);
    ~ServiceEventRccp() override;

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
    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* input) override;

    /* ---- node table, counters and class data ---- */
    /* ---- the locale table ---- */
    void initSERccpPriv();
    void cleanupSERccpPriv();
    /* Makes `name` the first locale and pushes it to the nodes on a
     * console; C, US English and a name over 11 characters are not kept. */
    void addLocale(const char* name);
    /* The first locale, "" while none is set. */
    std::string getLocale();

    virtual void incrementNodeCounter(char* errorClass, char* mt, char* ms, char* partId,
                                      char* partName);
    virtual unsigned int updateNodeCounters(char* errorClass, char* mt, char* ms, char* partId,
                                            char* partName, unsigned int changeCounter,
                                            int changeVyt);
    /* The define road: the handle of the new or updated event in *handle,
     * or an error the caller releases. */
    virtual cu_error_t* intDefineResource(rm_attribute_value_t* values, unsigned int count,
                                          qv_resource_handle_t* handle);
    /* A peer console's event: 0 when it updated or created one, else 1. */
    virtual int intChangeResource(mc_attribute_t* changed, mc_attribute_t* values,
                                  unsigned int count);
    /* The handles a selection picks (a heap list the caller frees, null
     * when none) and their number in *count. */
    virtual qv_resource_handle_t* intFindResource(char* selection, unsigned int* count);
    /* The stored event a report belongs to, in define (1) or change (0)
     * mode; false when there is none. */
    virtual bool getResource(rm_attribute_value_t* values, unsigned int count, int mode,
                             qv_resource_handle_t* found);
    /* A new event made from the report; false when none was made. */
    virtual bool createResource(rm_attribute_value_t* values, unsigned int count,
                                qv_resource_handle_t* made);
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
    /* A file of this node in pieces of 31744 bytes (ReturnCode 0, then 1
     * with no data); 22 for bad input, 23 for a file that may not be or
     * cannot be read. */
    virtual void transferEEDFile(telk_rmf::RMActionResponse* resp, int id,
                                 qv_structured_data_t* input);
    virtual void caXFerGetFile(telk_rmf::RMActionResponse* resp, int id,
                               qv_structured_data_t* input);
    /* GetServiceInfo: the locale list (GetID 1), the event-support query
     * (6); every failure inside the four answer elements (Rc 24 or 29). */
    virtual void getServiceInfo(telk_rmf::RMActionResponse* resp, int id,
                                qv_structured_data_t* input);
    virtual void caGetNlsList(telk_rmf::RMActionResponse* resp, int id,
                              qv_structured_data_t* input);
    virtual void caGetSESupport(telk_rmf::RMActionResponse* resp, int id,
                                qv_structured_data_t* input);
    /* The partition gateway: a performance file (GetID 5), an inventory
     * file (2, 3, 4, 8) or any inventory file (9) of a partition fetched
     * into /var/adm/perfmgr or /var/adm/tesmer; four answer elements. */
    virtual void caGetPMFile(telk_rmf::RMActionResponse* resp, int id, qv_structured_data_t* input);
    virtual void caGetTesmerFile(telk_rmf::RMActionResponse* resp, int id,
                                 qv_structured_data_t* input);
    virtual void caGetTesmerAnyFile(telk_rmf::RMActionResponse* resp, int id,
                                    qv_structured_data_t* input);
    /* GetID 7: a file of /var/adm/tesmer/microcode sent to the partition
     * in chunks of 31744 bytes (1, 2, ..., the last 65535). */
    virtual void caGetMicDownload(telk_rmf::RMActionResponse* resp, int id,
                                  qv_structured_data_t* input);
    /* SetServiceInfo: the locale (SetID 1, at most 11 characters) or the
     * debug flag (4); anything else the single integer 22. */
    virtual void setServiceInfo(telk_rmf::RMActionResponse* resp, int id,
                                qv_structured_data_t* input);
    /* Whether a stored event's PtrVytEED or node paths name this file (a
     * canonical path). */
    bool isStoredEEDPath(const std::string& canonical);
    /* The file opened for reading when a caller may have it (a regular
     * file, no link last), else -1. */
    int openServedFile(const char* name);

    /* The cached value of class attribute i (0 .. 2) as getClassData last
     * loaded it. */
    qv_value_t getClassValue(int i) { return classValues[i].rm_value; }
    /* Whether this daemon serves Zyb.Gkt (it runs on a console). */
    bool onConsole();
    /* The daemon wrote (or deleted) the event's row: the matching index
     * reads it again. */
    void rowWritten(const qv_resource_handle_t& handle);
    void rowDeleted(const qv_resource_handle_t& handle);
    SeMatchIndex& getMatchIndex() { return matchIndex; }

  private:
    void traceClassValues();
    void releaseClassValues();
    /* Removed events told to the class's monitors (ResourceUndefined) and
     * to the framework. */
    void reportRemoved(std::vector<qv_resource_handle_t>& removed);
    /* The handles of the stored events a selection picks. */
    std::vector<qv_resource_handle_t> selectHandles(const char* selection);
    /* The first event of those `selection` picks whose stored node entries
     * take the report (the matching rule's verification). */
    int verifyFound(const std::string& selection, const SeReport& report,
                    qv_resource_handle_t* found, const std::vector<std::string>& keys);
    /* The handles `selection` picks among the rows that hold one of `keys`
     * (every row that selection can pick holds one). */
    /* verifyFound over the rows `selection` picks in the whole table. */
    int verifyPicked(const std::string& selection, const SeReport& report,
                     qv_resource_handle_t* found);
    std::vector<qv_resource_handle_t> selectIndexed(const std::string& selection,
                                                    const std::vector<std::string>& keys);
    /* The define checks; null when the request may go on. */
    cu_error_t* defineChecks(rm_attribute_value_t* values, unsigned int count, bool* osEvent);

    telk_rmf::RMBaseTable* resourceTable = nullptr;
    SeMatchIndex matchIndex;
    rm_attribute_value_t classValues[SC_COUNT] = {};
    qv_value_t* classValuePtrs[SC_COUNT] = {};
    char* classValueNames[SC_COUNT] = {};
    qv_data_type_t classValueTypes[SC_COUNT] = {};
    bool classValuesLoaded = false;
    /* One message locale: only its name is kept, no converter is opened. */
    struct LCList {
        void* converter;
        char name[12];
    };
    /* The locale table: the first entry only is ever used; guarded by
     * localeMutex, since session threads read it while actions set it. */
    std::mutex localeMutex;
    unsigned int lcListSize = 0;
    unsigned int maxLcUsed = 0;
    std::vector<LCList> lcList;
};

/* The LANG value of "/etc/sysconfig/i18n" (at most 19 characters) into a
 * 20-byte buffer, empty without one. */
void __GetLANGFrom_i18n(char* buffer);
/* C and US English: no translated texts are needed for them. */
bool localeUntranslated(const char* name);

/* Whether the report holds Nodes whose first entry's ErrorClass is
 * exactly `className` (never for an empty name). */
bool IsErrorClass(rm_attribute_value_t* values, unsigned int count, const char* className);

/* The class table's factory (Zyb.ServiceEvent). */
telk_rmf::RMRccp* initServiceEvent(const char* className, rm_object_type_t objectType,
                                   telk_rmf::RMRmcp* rmcp);

#endif /* SERVICERM_SERVICEEVENTRCCP_H */
