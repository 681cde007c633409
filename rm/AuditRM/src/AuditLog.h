/*
 * logkeepd's classes: Zyb.AuditLog (one resource per subsystem log), the
 * loading of the stored record templates (Zyb.AuditLogTemplate), and the
 * record file that holds the records of every log.
 *
 * Lock order over the whole daemon, kept by every path:
 *   template class lock -> log lock -> AuditLog class lock -> AuditLog
 *   resource lock.
 * The log lock (a read-write lock of the AuditLog class) guards the record
 * file; the framework's class and resource locks (telk_rmf::lockRccp,
 * lockRcp) guard the subsystem index, the language table and each log's
 * field table, template index and message cache.  No path waits for a lock
 * earlier in the order while it holds a later one.
 */
#ifndef AUDITRM_AUDITLOG_H
#define AUDITRM_AUDITLOG_H

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "AuditFormat.h"
#include "rmf/RMClasses.h"
#include "rmf/RMTable.h"
#include "rmf/RMValues.h"
#include "rmshell/Shell.h"
#include "rmshell/StdClasses.h"
#include "telk_base/CMemMap.h"

namespace logkeepd {

class AuditLogRcp;
class AuditLogTemplateRcp;

/* The record file and its work file. */
inline constexpr const char* kRunDir = "/var/qv/IW/run/mc/Zyb.AuditRM";
inline constexpr const char* kLogFile = "/var/qv/IW/run/mc/Zyb.AuditRM/auditlog";
inline constexpr const char* kWorkFile = "/var/qv/IW/run/mc/Zyb.AuditRM/auditlog.bak";

/* Persistent resource attribute ids of Zyb.AuditLog. */
enum LogAttr : int {
    kName = 0,
    kResourceHandle,
    kVariety,
    kMessageCatalog,
    kMessageSet,
    kDescriptionId,
    kDescriptionText,
    kRetentionPeriod,
    kMaxSize,
    kSubsystemId,
    kNodeIDs,
    kLogAttrCount
};
/* Dynamic resource attribute ids. */
enum LogDynAttr : int { kConfigChanged = 0, kRecordsAdded, kRecordsRemoved, kLogDynCount };
/* Dynamic class attribute ids (every class of the daemon). */
enum ClassDynAttr : int { kResourceDefined = 0, kResourceUndefined, kClassConfigChanged };

/* The attribute tables of the two classes, as the framework takes them. */
extern telk_rmf::RMPersAttrDef kAuditLogClassAttrs[1];
extern telk_rmf::RMPersAttrDef kAuditLogAttrs[kLogAttrCount];
extern telk_rmf::RMDynAttrDef kAuditLogClassDyn[3];
extern telk_rmf::RMDynAttrDef kAuditLogDyn[kLogDynCount];
extern telk_rmf::RMPersAttrDef kTemplateClassAttrs[1];
extern telk_rmf::RMPersAttrDef kTemplateAttrs[9];
extern telk_rmf::RMDynAttrDef kTemplateClassDyn[3];
extern telk_rmf::RMDynAttrDef kTemplateDyn[1];
const rmshell::ClassAttrs& auditLogAttrs();
const rmshell::StdErrors& stdErrors();

/* A retention period in hours as microseconds (the largest 64-bit value for
 * a period too long to count in them), and MaxSize in megabytes as bytes (0
 * and anything above 2047 are the 2 GiB limit of the file). */
int64_t retentionMicros(uint32_t hours);
int64_t maxSizeBytes(uint32_t megabytes);
/* A message catalogue name a log may have: not empty, at most 255 bytes,
 * without '/', ".." or a control character (the name is looked up through
 * NLSPATH for any client, so it must not name a file of its own). */
bool catalogueNameValid(const char* name);

/* ---- Zyb.AuditLog -------------------------------------------------------------- */

class AuditLogRccp : public rmshell::StdRccp {
  public:
    AuditLogRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~AuditLogRccp() override;

    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;

    /* The subsystem index, under the class lock. */
    AuditLogRcp* findSubsystem(const char* name);
    unsigned int allocSSIndexEntry();
    void setSSIndexEntry(unsigned int id, AuditLogRcp* log);
    void freeSSIndexEntry(unsigned int id);
    AuditLogRcp* getSSIndexEntry(unsigned int id);
    void resetSSTimes(unsigned int id);
    void updateSSTimes(unsigned int id, int64_t time);
    int64_t getOldestTime(unsigned int id);
    int64_t getNewestTime(unsigned int id);

    /* The language table, under the class lock: an index, -1 when the table
     * is full (the caller then answers default texts). */
    int getLangIndex(const char* language);
    const char* getLang(int index);

    telk_rmf::RMBaseTable* getTable() { return getResourceTable(); }
    telk_base::CMemMap* getMemMap() { return itsHeap; }
    uint8_t* getMapHdr();
    uint64_t getNumRecords() const { return itsNumRecords; }
    void incNumRecords() { ++itsNumRecords; }
    void addNumRecords(uint64_t n) { itsNumRecords += n; }
    void decNumRecords() { --itsNumRecords; }
    int isMonitored(int id) { return testMonitoringFlag(id); }

    /* The record file at start (main thread, before any request). */
    void prepareFile();
    int checkLogOk();
    void recoverLog();
    void convertLog();

    /* The log lock. */
    void rdlockLog();
    void wrlockLog();
    void unlockLog();

  private:
    struct SSEntry {
        uint32_t inUse = 0;
        AuditLogRcp* log = nullptr;
        int64_t oldest = INT64_MAX;
        int64_t newest = 0;
    };
    void loadLogs();
    void clearRecordFigures();
    // The record store rebuilt from the damaged or old image into the work
    // file, which then replaces the log; `convert` picks the walk.
    void rebuild(bool convert, const char* routine);

    std::vector<SSEntry> itsIndex;
    std::vector<char*> itsLanguages;
    telk_base::CMemMap* itsHeap = nullptr;
    uint64_t itsNumRecords = 0;
    pthread_rwlock_t itsLogLock;
};

/* The log lock held for a scope. */
class LogLock {
  public:
    LogLock(AuditLogRccp* c, bool write) : p(c) { write ? p->wrlockLog() : p->rdlockLog(); }
    ~LogLock() { p->unlockLog(); }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

  private:
    AuditLogRccp* p;
};

/* One field of a log's field table. */
struct LogField {
    bool used = false;
    std::string name;
    qv_data_type_t type = QV_UNKNOWN;
    unsigned int useCount = 0;
    unsigned int descriptionMsg = 0;
    unsigned int displayNameMsg = 0;
    unsigned int properties = 0;
};

class AuditLogRcp : public rmshell::StdRcp {
  public:
    AuditLogRcp(const qv_resource_handle_t* handle, AuditLogRccp* rccp, const char* name,
                unsigned int subsystemId, const char* catalogue, unsigned int messageSet,
                unsigned int descriptionId, int64_t retention, int64_t maxSize);
    ~AuditLogRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    /* The field table, under the resource lock. */
    int addField(const char* name, qv_data_type_t type, unsigned int descriptionMsg,
                 unsigned int displayNameMsg, unsigned int properties);
    void setField(int id, const char* name, qv_data_type_t type, unsigned int descriptionMsg,
                  unsigned int displayNameMsg, unsigned int properties);
    void removeField(int id);
    int findField(const char* name);
    int getMaxFields();
    int getNumFields();
    qv_data_type_t getFieldType(int id);
    unsigned int getFieldProp(int id);

    /* The template index. */
    void setTPIndexEntry(unsigned int templateId, AuditLogTemplateRcp* tpl);
    AuditLogTemplateRcp* getTPIndexEntry(unsigned int templateId);
    unsigned int getNumTemplates();

    /* The text of message `number` of the log's catalogue and set in the
     * language of index `language` (cached once found), else the default. */
    std::string getMessage(int language, unsigned int number, const char* defaultText);

    const char* getName() const { return itsName.c_str(); }
    unsigned int getId() const { return itsId; }
    AuditLogRccp* getLogRccp() { return itsRccp; }
    uint64_t getNumRecords() const { return itsNumRecords; }
    void incNumRecords() { ++itsNumRecords; }
    void addNumRecords(uint64_t n) { itsNumRecords += n; }
    void decNumRecords() { --itsNumRecords; }
    void clrNumRecords() { itsNumRecords = 0; }
    uint64_t getSize() const { return itsSize; }
    void incSize(uint64_t n) { itsSize += n; }
    void decSize(uint64_t n) { itsSize -= n; }
    void resetSize() { itsSize = 0; }
    int64_t getMaxSize() const { return itsMaxSize; }
    int64_t getRetentionPeriod() const { return itsRetention; }
    /* Now minus the retention period, in microseconds; 0 without one. */
    int64_t getThresholdTime() const;
    int isMonitored(int id) { return testMonitoringFlag(id); }

  private:
    AuditLogRccp* itsRccp;
    std::string itsName;
    unsigned int itsId;
    std::string itsCatalogue;
    unsigned int itsMessageSet;
    unsigned int itsDescriptionId;
    int64_t itsRetention;
    int64_t itsMaxSize;
    uint32_t itsConfigChanged = 0;
    std::vector<LogField> itsFields;
    int itsFieldCount = 0;
    std::vector<AuditLogTemplateRcp*> itsTemplates;
    uint64_t itsNumRecords = 0;
    uint64_t itsSize = 0;
    // Per language index, the texts found, by message number.
    std::vector<std::unordered_map<unsigned int, std::string>> itsMessages;
};

/* ---- Zyb.AuditLogTemplate: the stored templates ------------------------------------ */

class AuditLogTemplateRccp : public telk_rmf::RMRccp {
  public:
    AuditLogTemplateRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~AuditLogTemplateRccp() override;
    telk_rmf::RMBaseTable* getClassTable() override;
    virtual void coordinatorElected(telk_rmf::RMSimpleResponse* resp);

  private:
    void loadTemplates(AuditLogRccp* logs);
    telk_rmf::RMBaseTable* itsClassTable = nullptr;
};

/* One entry of a template's position map: the record slot of a log field. */
struct FieldPosition {
    int32_t position;
    const char* constant; /* "Subsystem": the log's name */
};

class AuditLogTemplateRcp : public telk_rmf::RMRcp {
  public:
    /* Throws InvFieldDefCnt, InvFieldDefType, InvFieldName, InvFieldType,
     * InvFieldProp or InvFieldDef; a field it added to the log before the
     * failure is taken out again. */
    AuditLogTemplateRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
                        AuditLogRcp* log, unsigned int templateId, unsigned int formatMsgId,
                        const char* formatText, unsigned int insertCount,
                        qv_array_t* fieldDefinitions);
    ~AuditLogTemplateRcp() override;

    AuditLogRcp* getSubsystem() { return itsLog; }
    unsigned int getId() const { return itsId; }
    unsigned int getNumFields() const { return unsigned(itsFieldIds.size()); }
    unsigned int getFieldId(unsigned int i) const { return itsFieldIds[i]; }
    /* The record types of the fields, in field order. */
    const std::vector<qv_data_type_t>& getFieldTypes() const { return itsFieldTypes; }
    const std::vector<FieldPosition>& getFieldMap() const { return itsFieldMap; }
    bool isPresent(unsigned int fieldId) const;
    const char* getDefMsgText() const { return itsFormatText.c_str(); }
    unsigned int getFormatMsgId() const { return itsFormatMsgId; }
    unsigned int getInsertCount() const { return itsInsertCount; }

  private:
    AuditLogRcp* itsLog;
    unsigned int itsId;
    unsigned int itsFormatMsgId;
    unsigned int itsInsertCount;
    std::string itsFormatText;
    std::vector<uint16_t> itsFieldIds;
    std::vector<qv_data_type_t> itsFieldTypes;
    std::vector<FieldPosition> itsFieldMap;
    std::vector<unsigned char> itsPresent;
};

/* The class factories of the daemon's class list. */
telk_rmf::RMRccp* initAuditLog(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);
telk_rmf::RMRccp* initAuditLogTemplate(char* className, rm_object_type_t type,
                                       rmshell::ShellRmcp* rmcp);

}  // namespace logkeepd

#endif
