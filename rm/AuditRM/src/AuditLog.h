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
 * earlier in the order while it holds a later one.  A log is freed by its
 * undefine, which holds the template class lock and the log lock: a log
 * found in the index is used only under one of them.
 */
#ifndef AUDITRM_AUDITLOG_H
#define AUDITRM_AUDITLOG_H

#include <locale.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AuditFormat.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMClasses.h"
#include "rmf/RMTable.h"
#include "rmf/RMValues.h"
#include "rmshell/Shell.h"
#include "rmshell/StdClasses.h"
#include "telk_base/CMemMap.h"

namespace logkeepd {

class AuditLogRcp;
class AuditLogTemplateRcp;
struct DeleteRecordsCBToken_t;
class RecordScan;
class Selection;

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

    /* Prunes by time before the class lock is taken, then the standard
     * refresh. */
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    /* GetRecords (0) and DeleteRecords (1) over every log. */
    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* sd) override;

    /* ---- the record store (AuditRecords.cpp) ---- */
    /* Deletes the records past their log's retention period, for one log or
     * (-1) every log; takes the log lock for writing, flushes nothing. */
    void pruneByTime(int subsystemId);
    /* A log brought within its retention period and MaxSize (a change of
     * either); takes the log lock for writing and flushes. */
    void pruneLog(AuditLogRcp* log);
    /* Under the log lock held for writing: a log's records not later than
     * `threshold`, or its oldest records for at least `amount` bytes. */
    void deleteSSRecordsByTime(AuditLogRcp* log, int64_t threshold);
    void deleteSSRecordsBySize(AuditLogRcp* log, int64_t amount);
    /* Deletes a log's oldest records while `goes` says so; the first it
     * keeps is the log's oldest. */
    void deleteOldest(AuditLogRcp* log, const std::function<bool(uint32_t record)>& goes);
    /* The walks of the chain, oldest first: every record, one log's
     * records, one log's records of one template.  `visit` gets each
     * record the selection (none: every one) takes and returns 1 when it
     * removed the record; `deleting` walks to remove. */
    using RecordVisit =
        std::function<int(uint32_t record, AuditLogRcp* log, AuditLogTemplateRcp* tpl)>;
    void scanAllRecords(const Selection* selection, bool deleting, const RecordVisit& visit);
    void scanSSRecords(AuditLogRcp* log, const Selection* selection, bool deleting,
                       const RecordVisit& visit);
    void scanTPRecords(AuditLogRcp* log, unsigned int templateId, bool deleting,
                       const RecordVisit& visit);
    /* Removes one record (the deletion callback); 1. */
    int deleteRecordsCB(DeleteRecordsCBToken_t& token, uint32_t record, AuditLogRcp* log);
    /* Reports the removals the token holds, log by log. */
    void flushDeletes(DeleteRecordsCBToken_t& token);
    /* A byte range of the file that a change wrote, flushed by syncDirty. */
    void noteDirty(uint64_t offset, uint64_t length);
    /* Writes the noted pages to disk (or the whole mapping, when
     * setWholeFlush says so: the benchmark's comparison); a failure is
     * counted (syncFailures). */
    void syncDirty();
    void setWholeFlush(bool whole) { itsWholeFlush = whole; }
    /* Group commit of added records.  A record written under the log lock
     * (for writing) takes a ticket there; commitWritten, called with no lock
     * held, returns once a flush that began after the record was written
     * has ended.  One flush, under the log lock for reading (so that no
     * growth maps the file anew meanwhile), serves every record written
     * before it began, so concurrent adders share the device's flushes
     * instead of queueing one flush each behind the write lock. */
    uint64_t takeTicket() { return ++itsWritten; }
    void commitWritten(uint64_t ticket);
    /* A failed flush of the record file reports a lost page once, to
     * whichever flush comes first, so a change is on disk only when no flush
     * failed between its first write and the end of the one that covers it:
     * the count of failures is read (under the log lock) before the change
     * writes, and checkStored throws the failure's operation error, for
     * `routine`, when the count moved since. */
    uint64_t syncFailures() const { return itsSyncFailures.load(); }
    void checkStored(uint64_t failuresBefore, const char* routine) const;

  private:
    /* The one walk the three serve, with `scan`'s filters (AuditRecords.h). */
    void scanRecords(RecordScan& scan);
    /* The walk with `visit` in place of the scan's (a large GetRecords calls
     * it for every record: inlined, not through a std::function). */
    template <typename Visit>
    void walkRecords(RecordScan& scan, Visit&& visit);
    void flushWritten();
    // The noted pages (sorted here) of a file of `total` bytes to disk
    // through the file's descriptor.
    void flushPages(std::vector<uint32_t>& dirty, uint64_t total);
    // One fdatasync of the record file (`whole`: an msync of the whole
    // mapping, under the log lock), counted when it fails.
    void syncFile(bool whole);

  public:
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
    std::atomic<uint64_t> itsNumRecords{0};
    pthread_rwlock_t itsLogLock;
    // Page numbers of the file written since the last sync.
    std::vector<uint32_t> itsDirty;
    bool itsWholeFlush = false;
    bool itsGrown = false;
    // The group commit: tickets given under the log lock (for writing), the
    // highest ticket a finished flush covered, the count of flushes ended
    // (what the adders waiting for a flush sleep on), and whether a flush
    // runs.  An adder answered by a flush's end reads the first two alone:
    // woken all at once they need no lock, where a condition variable's
    // waiters took its mutex back one after another, a wake-up each.
    std::atomic<uint64_t> itsWritten{0};
    std::mutex itsCommitMutex;
    std::atomic<uint64_t> itsDurable{0};
    std::atomic<uint32_t> itsFlushEnds{0};
    bool itsFlushing = false;
    // The gathering of the others' records before a flush: the adders
    // waiting for a flush now, how many records a flush waits for (as many
    // as the last flush's end saw adders waiting, fewer once some did not
    // come), whether one adder waits for the rest (the adder whose record
    // completes them flushes; the one waiting flushes itself when they do
    // not come in time), and what the last flush took.
    std::condition_variable itsGatherCv;
    std::atomic<unsigned int> itsWaiting{0};
    unsigned int itsTogether = 1;
    bool itsGathering = false;
    std::chrono::nanoseconds itsLastFlush{0};
    // Every flush of the file runs under this lock, so that a failure is
    // counted before any later flush can report success.
    std::mutex itsSyncMutex;
    std::atomic<uint64_t> itsSyncFailures{0};
    std::atomic<int> itsSyncErrno{0};

    // The record actions of one log, or (null) of every log.
    void getRecords(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* sd,
                    AuditLogRcp* log = nullptr);
    void deleteRecords(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* sd,
                       AuditLogRcp* log = nullptr);
    friend class RecordScan;
    friend class AuditLogRcp;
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

    /* GetRecords (0), DeleteRecords (1) and AddRecord (2) of this log. */
    void invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                      qv_structured_data_t* sd) override;
    /* Deletes the records of a template (its undefine), under the log lock
     * held for writing. */
    void deleteAllRecords(unsigned int templateId);
    /* RecordsRemoved with the ranges (first and last sequence number each)
     * of one deletion, to the clients that monitor it. */
    void reportRemoved(const std::vector<int64_t>& pairs);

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
    // Changed by a set while the record code reads them.
    std::atomic<int64_t> itsRetention;
    std::atomic<int64_t> itsMaxSize;
    uint32_t itsConfigChanged = 0;
    std::vector<LogField> itsFields;
    int itsFieldCount = 0;
    std::vector<AuditLogTemplateRcp*> itsTemplates;
    // Kept under the log lock, read by reports and gets without it.
    std::atomic<uint64_t> itsNumRecords{0};
    std::atomic<uint64_t> itsSize{0};
    // Per language index, the texts found, by message number.
    std::vector<std::unordered_map<unsigned int, std::string>> itsMessages;

    void addRecord(telk_rmf::RMActionResponse* resp, qv_structured_data_t* sd);
    /* AddRecord's checks and the record written into the file under the log
     * lock: the record's group-commit ticket, 0 when it was refused, and the
     * flush failures counted before it wrote. */
    uint64_t writeRecord(telk_rmf::RMActionResponse* resp, qv_structured_data_t* sd,
                         uint64_t& failuresBefore);
    void getRecords(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* sd);
    void deleteRecords(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* sd);
};

/* ---- Zyb.AuditLogTemplate ----------------------------------------------------------- */

const rmshell::ClassAttrs& templateAttrs();

/* The language index of a client's message locale (its UTF-8 name, "C"
 * without one); -1 when the language table is full. */
int languageOf(AuditLogRccp* logs, const char* locale);
template <class Response>
int clientLanguage(AuditLogRccp* logs, Response* resp) {
    char* locale = nullptr;
    if (resp == nullptr || resp->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0)
        locale = nullptr;
    return languageOf(logs, locale);
}

/* The number of values a printf-style format text consumes, or -1 when it
 * is no valid format (mixed positional and sequential inserts, an unknown
 * conversion, a text that ends inside a specification, a position of more
 * than 11 digits or beyond 32 bits). */
int64_t countInserts(const char* text);

class AuditLogTemplateRccp : public rmshell::StdRccp {
  public:
    AuditLogTemplateRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~AuditLogTemplateRccp() override;
    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    AuditLogRccp* getLogs() { return itsLogs; }

  private:
    void loadTemplates();
    AuditLogRccp* itsLogs = nullptr;
};

/* One entry of a template's position map: the record slot of a log field,
 * or (position -1) a constant, the log's name for "Subsystem".  It is the
 * expression library's entry, so the map is handed to it as it is. */
using FieldPosition = cu_expr_posmap_entry_t;

class AuditLogTemplateRcp : public rmshell::StdRcp {
  public:
    /* Throws InvFieldDefCnt, InvFieldDefType, InvFieldName, InvFieldType,
     * InvFieldProp or InvFieldDef; a field it added to the log before the
     * failure is taken out again.  Leading blanks of the format text are
     * not kept (a template reads the same after a restart). */
    AuditLogTemplateRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
                        AuditLogRcp* log, unsigned int templateId, unsigned int formatMsgId,
                        const char* formatText, unsigned int insertCount,
                        qv_array_t* fieldDefinitions);
    ~AuditLogTemplateRcp() override;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    /* The log fields of the template, released again (its undefine). */
    void releaseFields();

    AuditLogRcp* getSubsystem() { return itsLog; }
    unsigned int getId() const { return itsId; }
    unsigned int getNumFields() const { return unsigned(itsFieldIds.size()); }
    unsigned int getFieldId(unsigned int i) const { return itsFieldIds[i]; }
    /* The record types of the fields, in field order. */
    const std::vector<qv_data_type_t>& getFieldTypes() const { return itsFieldTypes; }
    /* Its reference-typed fields, which a walk checks in each record. */
    const std::vector<auditfmt::Reference>& getReferences() const { return itsReferences; }
    /* Per field, whether it holds a message number shown as its text. */
    bool isMessageField(unsigned int i) const { return itsMessageFields[i] != 0; }
    const std::vector<FieldPosition>& getFieldMap() const { return itsFieldMap; }
    bool isPresent(unsigned int fieldId) const;
    /* 1 when the template's records have every log field whose bit is set
     * among the first `nbits` of `bits`, else 0 (also when nbits exceeds
     * the map). */
    int checkFieldCompat(const unsigned char* bits, int nbits) const;
    /* The element types of a GetRecords answer of this template: the six
     * common elements, then one per field (text for a message field). */
    const std::vector<qv_data_type_t>& getSkeleton() const { return itsSkeleton; }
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
    std::vector<auditfmt::Reference> itsReferences;
    std::vector<unsigned char> itsMessageFields;
    std::vector<FieldPosition> itsFieldMap;
    std::vector<unsigned char> itsPresent;
    std::vector<qv_data_type_t> itsSkeleton;
    bool itsFieldsHeld = false;
};

/* The class factories of the daemon's class list. */
telk_rmf::RMRccp* initAuditLog(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);
telk_rmf::RMRccp* initAuditLogTemplate(char* className, rm_object_type_t type,
                                       rmshell::ShellRmcp* rmcp);

}  // namespace logkeepd

#endif
