/*
 * The daemon's audit-log client: the subsystem log "ZAZI" of logkeepd, its
 * 51 record templates, and every record added to it with the log's
 * AddRecord action over the local session.
 *
 * Nothing here reaches the conditions, the responses or a client: every
 * failure is traced and the record is lost.  Without a session (handle 0)
 * nothing is defined and every record is dropped.
 */
#ifndef EVRESPD_ERAUDITLOG_H
#define EVRESPD_ERAUDITLOG_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "Condition.h"
#include "resclient/mc_api.h"

namespace evrespd {

/* The log's definition and its templates, as the daemon defines them. */
namespace zazilog {

inline constexpr const char* kLogName = "ZAZI";
inline constexpr unsigned kTemplates = 51;
inline constexpr unsigned kFields = 13;

struct Field {
    const char* name;
    qv_data_type_t type;
    uint32_t displayMsg; /* message numbers of "Zyb.ZAzi.cat" set 1 */
    uint32_t descriptionMsg;
    uint32_t properties; /* 1: the value is a message number */
};
extern const Field kFieldTable[kFields];

/* Field indexes into kFieldTable. */
enum FieldId : uint8_t {
    fCondName,
    fEventTime,
    fEventType,
    fEtype,
    fResName,
    fErrorMsg,
    fErName,
    fCommand,
    fRetCode,
    fExpCode,
    fStdOut,
    fStdErr,
    fNode
};

struct Template {
    uint32_t formatMsg;
    uint8_t fieldCount;
    FieldId fields[9];
};
/* Template t (1 to 51) is kTemplateTable[t - 1]. */
extern const Template kTemplateTable[kTemplates];

}  // namespace zazilog

class ERAuditLog : public AuditSink {
  public:
    ERAuditLog();
    ~ERAuditLog() override;

    /* The local session, set whenever it is opened, 0 while there is none;
     * the log's handle is looked up anew on it. */
    void setSession(mc_sess_hndl_t session) override;
    mc_sess_hndl_t session() const { return itsSession.load(); }

    /* 0 when the log exists or was made, 1 otherwise. */
    int defineAuditSS();
    /* 0 when more than 50 templates exist or all 51 were made, 1 otherwise. */
    int defineAuditTP();
    /* One template from its five attributes; 0 or 1. */
    int mcdefineTP(mc_attribute_t* attributes, unsigned count);

    /* Runs the log's AddRecord on the handle of the last look-up (the log is
     * looked up at the first record of a session, a missing log defined again
     * once first); a record refused on a remembered handle (the log removed
     * meanwhile) is sent once more after a fresh look-up.  The record is lost
     * on any other failure; the caller keeps it. */
    void addAuditRecord(qv_structured_data_t* record) override;
    /* The AddRecord answer of a record sent (addAuditRecord_cb). */
    void recordAnswered(struct SentRecord* sent, const mc_action_rsp_t& response);

    /* The first handle and the handle count of the class's resources chosen
     * by the selection; 0 or 1 (count 0). */
    int enumerateResources(const char* className, const char* selection,
                           qv_resource_handle_t* handle, unsigned* count);

    static void traceErrorMsg(const char* function, const char* errorText);

  private:
    /* The log's handle, defining the log and its templates again once when
     * it is gone; false when there is none to send to. */
    bool logHandle(mc_sess_hndl_t session, qv_resource_handle_t* handle);

    /* The log's handle for the next record: none until a look-up found
     * the log on the current session. */
    bool rememberedHandle(qv_resource_handle_t* handle);
    void rememberHandle(const qv_resource_handle_t& handle, bool found);
    /* Sends one kept record; false (the record freed) when it is not sent. */
    bool send(mc_sess_hndl_t session, struct SentRecord* sent);
    std::atomic<mc_sess_hndl_t> itsSession{nullptr};
    /* Guards the remembered handle and the records awaiting their answers,
     * which the daemon frees at its end (an ended session answers none). */
    pthread_mutex_t itsHandleLock;
    bool itsHaveHandle = false;
    qv_resource_handle_t itsHandle{};
    struct SentRecord* itsSent = nullptr;
    /* Held while a log found gone is defined again, so that writers which
     * find it gone at the same time define it once. */
    pthread_mutex_t itsRedefine;
    /* Set while the log and its templates are defined again: a writer that
     * finds the log already back waits for its templates too, since a record
     * of a template not yet defined is refused. */
    std::atomic<bool> itsRedefining{false};
};

/* The AddRecord response: an error traced, the response freed. */
extern "C" void addAuditRecord_cb(mc_sess_hndl_t, mc_action_rsp_t* response, void*);

}  // namespace evrespd

#endif
