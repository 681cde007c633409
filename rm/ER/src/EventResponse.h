/*
 * Zyb.EventResponse: responses, each a unique name and a list of actions
 * (commands with the days and times they may run, the kinds of event they
 * answer, how their result is judged and what environment they get); and
 * the queue whose four worker threads run the commands of the actions that
 * match an event.
 *
 * Locks: the table lock (a read-write lock over the resource table) is held
 * for writing by define, undefine and a response's set, for reading by the
 * enumerations and the handle validation.  Queueing an event takes no table
 * lock: it holds a reservation of the response's control point and reads its
 * row through a selection of its own.  The queue mutex guards the queue
 * alone; a running command holds no lock.
 */
#ifndef EVRESPD_EVENTRESPONSE_H
#define EVRESPD_EVENTRESPONSE_H

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <vector>

#include "ZAziRcp.h"
#include "rmf/RMClasses.h"
#include "rmshell/StdClasses.h"
#include "telk_base/CCommand.h"

namespace evrespd {

class AssociationRccp;
class AuditRecord;
class ConditionRccp;
class Event;
class RunCommand;
class ZAziRmcp;

/* ---- the command queue --------------------------------------------------------- */

/* One queued command, linked from the oldest to the newest. */
class ERCommand {
  public:
    explicit ERCommand(RunCommand* command) : itsCommand(command) {}
    void setOlder(ERCommand* e) { itsOlder = e; }
    void setNewer(ERCommand* e) { itsNewer = e; }
    ERCommand* getOlder() const { return itsOlder; }
    ERCommand* getNewer() const { return itsNewer; }
    RunCommand* getpRunCommand() const { return itsCommand; }

  private:
    ERCommand* itsOlder = nullptr;
    ERCommand* itsNewer = nullptr;
    RunCommand* itsCommand;
};

/* The cancellation clean-up of a worker waiting in the queue. */
extern "C" void unlockQueue(void* mutex);

class ERCommandQ {
  public:
    /* Throws telk_rmf::RMOperError when its mutex or condition variable
     * cannot be made. */
    ERCommandQ();
    ~ERCommandQ();
    ERCommandQ(const ERCommandQ&) = delete;
    ERCommandQ& operator=(const ERCommandQ&) = delete;

    /* Queues the command as the newest; false (nothing queued) once the
     * workers were told to end. */
    bool AddRunCommand(RunCommand* command);
    /* One round of a worker: waits for a command (or the end) and runs the
     * oldest; a command once taken is always run. */
    void AssignRunCommand();
    /* The workers are told to end: those waiting return. */
    void signalWaitThreads();
    /* The commands still queued freed without being run (oldest first), their
     * events dropped; their number. */
    size_t freeQueued();

  private:
    pthread_mutex_t itsMutex;
    pthread_cond_t itsCond;
    int itsStop = 0;
    ERCommand* itsNewest = nullptr;
    ERCommand* itsOldest = nullptr;
};

/* A worker: rounds of the queue until the class says stop. */
class ERThread : public telk_rmf::RMRunnable {
  public:
    ERThread() : telk_rmf::RMRunnable(0, 0, 1, 0) {}
    void* run(void* eventResponseRccp) override;
};

/* One command run: its start and end recorded through the condition class,
 * its output captured as far as the records keep it. */
class RunCommand final : public telk_base::CCommand {
  public:
    /* The bytes of each stream a record keeps. */
    static constexpr size_t kOutputLimit = 2048;
    /* Capture flags: standard output (when the action asks), standard error. */
    static constexpr unsigned int kCaptureOut = telk_base::kCommandCaptureOut;
    static constexpr unsigned int kCaptureErr = telk_base::kCommandCaptureErr;

    /* Takes no reference of the event: the caller gives it one.  Throws
     * telk_base::CNoMemory or a thread-primitive error. */
    RunCommand(ConditionRccp* conditions, unsigned int eventTypeMsg, const char* conditionName,
               const char* command, const char* eventResponseName, const struct timeval* eventTime,
               unsigned int checkFlag, int expectedCode, const qv_array_t* envList, Event* event,
               unsigned int captureFlags, unsigned int readBufferSize);
    ~RunCommand();

    /* On a worker: the start record, the run as "root" through root's shell,
     * the completion record.  Nothing escapes. */
    void startCommand();
    Event* getEvent() const { return itsEvent; }
    const char* const* getEnvironment() const { return itsEnv.data(); }

    void outputCapture(char* out, int outLength, char* err, int errLength) override;
    void commandComplete(int exitStatus) override;
    void commandError(const std::exception& e) override;

  private:
    /* The fields a start and a completion record begin with: the event's
     * type, condition and time, the command, the response. */
    void addEventFields(AuditRecord& record) const;

    ConditionRccp* itsConditions;
    unsigned int itsEventTypeMsg;
    const char* itsConditionName; /* the event's */
    std::string itsCommand;
    const char* itsEventResponseName; /* the event's */
    struct timeval itsEventTime;
    unsigned int itsCheckFlag;
    int itsExpectedCode;
    std::vector<std::string> itsExtra; /* the action's EnvList */
    std::vector<const char*> itsEnv;   /* the event's entries, the EnvList's, a null */
    Event* itsEvent;
    unsigned int itsCaptureFlags;
    std::string itsOut, itsErr;
    // Whether a stream's kept text has reached the limit: from then on its
    // output is dropped, even when the cut gave back a split character.
    bool itsOutFull = false, itsErrFull = false;
};

/* ---- Zyb.EventResponse ------------------------------------------------------------ */

class EventResponseRcp;

class EventResponseRccp : public rmshell::StdRccp {
  public:
    static constexpr unsigned int kWorkers = 4;

    EventResponseRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~EventResponseRccp() override;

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

    /* Once, from main: the queue and its four workers, the condition class,
     * then the association class's start (its result). */
    virtual int StartUp(AssociationRccp* association);
    /* Takes the event: the matching actions of its response queued, the
     * event deleted once the last of them has run (or at once).  0. */
    virtual int QueueEvent(Event* event);
    /* An Actions value's checks: *error null when it is good, else the
     * first failure's error.  `caller` names the operation in the trace. */
    virtual void ValidateActions(const rm_attribute_value_t& value, const char* caller,
                                 cu_error_t** error);
    /* 0 when a response has this handle, 1 when none has. */
    virtual int ValidateERRH(const qv_resource_handle_t* handle);

    /* 0 when the name may be used (by the response `self`, when given), else
     * non-zero with *error set. */
    int validateResourceName(const char* name, cu_error_t** error,
                             const qv_resource_handle_t* self = nullptr);
    /* Workers told to end; returns when each has (a running command runs to
     * its end); the commands still queued are freed without being run. */
    void cancelCmdThreads();
    /* The condition class goes: no command is recorded through it from now. */
    void conditionsGone();

    ConditionRccp* getConditionRccp() const { return itsConditions; }
    ERCommandQ* getQueue() const { return itsQueue; }
    ZAziRmcp* getZAziRmcp();
    bool isStopping() const { return itsStop.load() != 0; }
    void workerEnded() { itsEnded.fetch_add(1); }

    /* An Actions value that asks nothing: no array, no element, or one
     * structured value without a field. */
    static bool actionsEmpty(const rm_attribute_value_t& value);

    void readLockTable();
    void writeLockTable();
    void unlockTable();

  private:
    pthread_rwlock_t itsTableLock;
    ConditionRccp* itsConditions = nullptr;
    ERCommandQ* itsQueue = nullptr;
    unsigned long itsThreadIds[kWorkers] = {};
    unsigned int itsStarted = 0;
    std::atomic<int> itsStop{0};
    std::atomic<unsigned int> itsEnded{0};
    bool itsCancelled = false;
};

/* The table lock held for a scope. */
class TableLock {
  public:
    TableLock(EventResponseRccp* c, bool write) : p(c) {
        write ? p->writeLockTable() : p->readLockTable();
    }
    ~TableLock() { p->unlockTable(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

  private:
    EventResponseRccp* p;
};

class EventResponseRcp : public ZAziRcp {
  public:
    EventResponseRcp(const qv_resource_handle_t* handle, EventResponseRccp* rccp);

    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;

    /* Queues the actions that match the event; adds their number to *queued. */
    virtual void RunCommands(Event* event, int* queued);

  private:
    EventResponseRccp* itsRccp;
};

telk_rmf::RMRccp* initEventResponse(char* className, rm_object_type_t type,
                                    rmshell::ShellRmcp* rmcp);

}  // namespace evrespd

#endif
