/*
 * guestrelayd: the partition-command resource manager "Zyb.LparCmdRM" and
 * its one class Zyb.LparCmd.  The class control point owns two VIZ client
 * sessions (the local one, on which the console's managed-node database is
 * followed, and the management-domain one, through which the partitions are
 * reached) and one record per managed node.
 *
 * Locking: one mutex of the class control point guards the session table,
 * every record's fields and the time of the last capability notice.  No
 * VIZ call and no sleep is made while it is held: they work on a copy of
 * the node's name and the results are written back under the mutex, to the
 * record that still carries that name.  Records never move (the table grows
 * by blocks), so a class action may keep a record across a partition call.
 *
 * A partition's dynamic-partitioning commands run one after another on a
 * thread of that partition's own, never on the three dispatch threads: a
 * partition that answers slowly, or never, would otherwise hold them all
 * with its command and the ones waiting behind it, and every other
 * client's action would wait for it.
 */
#ifndef LPARCMD_LPARCMD_H
#define LPARCMD_LPARCMD_H

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resclient/mc_api.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmshell/Shell.h"
#include "rmshell/StdClasses.h"

namespace lparcmd {

class LparCmdRccp;

/* Slot states. */
enum : int32_t { kStateFree = 1, kStateActive = 8, kStateInactive = 16 };
/* Refresh modes of refreshRemoteSessions. */
enum : int { NODE_NEW = 0x2, NODE_DELETE = 0x4, NODE_QUERY = 0x20 };
/* Busy mark of statMasks: a dynamic-partitioning command runs. */
inline constexpr uint32_t kBusyMark = 0x1;

inline constexpr size_t kNameSize = 100;
inline constexpr size_t kFieldSize = 25;

/* The debug lines switch (the "Debug" argument, RemoteCommand id 3). */
extern int cmdDEBUG;

/* One VIZ session and what is known of its node. */
struct NodeSession {
    int32_t state;
    qv_resource_handle_t rsrcHandle;
    mc_sess_hndl_t sessHndl;
    LparCmdRccp* pCmd;
    char nodeName[kNameSize];
    int32_t startRc;
    char hwModel[kFieldSize];
    char hwSerialNum[kFieldSize];
    char lparId[kFieldSize];
    char osName[kFieldSize];
    char kernelVersion[kFieldSize];
    char dyxVersion[kFieldSize];
    uint32_t dlparCaps;
    uint8_t drmInfo[16];
    uint32_t remCmdCaps1;
    uint32_t remCmdCaps2;
    int32_t status;
    int32_t queryFailed;
    uint32_t statMasks;

    void setNodeFree();
    /* Ends an open session (closeSession) and marks the record inactive. */
    void setNodeInactive();
    void closeSession();
    bool isMTMS(const char* mtm, const char* ms) const;
    bool inUse() const { return state != kStateFree; }
};

/* A field of at most `size` bytes as a string (a full field has no NUL). */
std::string fieldText(const char* field, size_t size);
/* Copies `text` into a field of `size` bytes, cut to it (NUL when room). */
void copyField(char* field, size_t size, const char* text);

/* The dotted IPv4 address of a host name that holds a letter; "" for an
 * empty name, one without letters and one that does not resolve. */
std::string ConvertHostNameToIP(const char* name);
/* 1 when `text` holds a character the partitions must never receive
 * (anything but letters, digits, blank and -_.,:=/+@%), with the warning
 * line; else 0. */
int __IllegalString(const char* text);

/* The dispatch thread of one of the two sessions. */
class CondVIZRunnable : public telk_rmf::RMRunnable {
  public:
    explicit CondVIZRunnable(LparCmdRccp* owner);
    void* run(void* name) override;

  private:
    LparCmdRccp* itsOwner;
};

/* The scheduler's re-query: refreshRemoteSessions(NODE_QUERY). */
void doRefresh(void* rccp);

class LparCmdRccp : public rmshell::StdRccp {
  public:
    LparCmdRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~LparCmdRccp() override;

    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* data) override;

    virtual void initCmdPrivate();
    virtual void cleanupCmdPrivate();
    virtual int startUp(int argc, char** argv);
    virtual void addScheduler(int minutes);
    virtual void removeScheduler();
    virtual void initLocalSession();
    virtual void initDRMCSession();
    virtual void initRemoteSessions();
    virtual NodeSession* initOneSession(const char* nodeName, const qv_resource_handle_t& handle);
    virtual void refreshRemoteSessions(int mode);
    virtual int RMCdispatch(const char* name);
    virtual int DRMCDispatch(const char* name);
    virtual int assignEventCBThread(NodeSession* session);
    /* Look-ups: the caller holds tableMutex(). */
    virtual NodeSession* getRemSession(const qv_resource_handle_t& handle);
    virtual NodeSession* getRemSession(const char* nodeName);
    virtual NodeSession* getRemSession(const char* mtm, const char* ms, const char* lparId);
    virtual NodeSession* getLocSession() { return &itsLocal; }
    virtual NodeSession* getDRMCSession() { return &itsDrmc; }
    /* Throws telk_base::CNoMemory (the table unchanged) when it cannot grow. */
    virtual int getFreeSessionSlot();
    virtual int getSessionIndex(const char* nodeName);
    virtual void caQueryPartition(qv_structured_data_t* input, telk_rmf::RMActionResponse* resp,
                                  int id);
    /* True when the command went to its partition's runner, which answers
     * and completes the response; else it was answered here. */
    virtual bool caDlparCommand(qv_structured_data_t* input, telk_rmf::RMActionResponse* resp,
                                int id);
    virtual void caRemoteCommand(qv_structured_data_t* input, telk_rmf::RMActionResponse* resp,
                                 int id);
    virtual void printAllNodes();

    /* The partition query of the record named `name`; the result is kept
     * in the record that still carries the name. */
    void queryDRM(const std::string& name);
    /* Tells the console's capability tool about the record named `name`. */
    void NotifyCimom(const std::string& name);
    /* The daemon stops: the re-query operation is removed, the local
     * session ended and the event under way on its thread finished (its
     * partition calls on the still open management-domain session), then
     * that session ended (a partition's command under way ends with it);
     * returns when neither dispatch thread nor a partition's command
     * thread uses this object any more. */
    void stop();
    /* The dispatch thread of the local (0) or management-domain (1)
     * session leaves this object: its last use of it. */
    void dispatchEnded(int which);

    std::mutex& tableMutex() { return itsMutex; }
    unsigned int sessionCount() const { return itsCount; }
    /* The record at index `i` (the caller holds the mutex). */
    NodeSession& slot(unsigned int i) { return itsBlocks[i / kBlock][i % kBlock]; }
    int started() const { return itsStarted.load(); }

    /* Called by the managed-node event callbacks. */
    void classEvent(int kind);
    void configEvent(mc_event_2_t* event, int kind);

  private:
    static constexpr unsigned int kBlock = 32;

    /* A dynamic-partitioning command bound for the partition of `record`,
     * the node then named `node`. */
    struct DlparRun {
        NodeSession* record;
        std::string node;
        std::string cmd;
        int32_t level;
        telk_rmf::RMActionResponse* resp;
        int id;
    };
    /* The runner of one partition: its command, then each one queued behind
     * it, then the busy mark cleared. */
    void runDlpar(DlparRun run);
    /* One command answered (refused with `refused` when not 0) and its
     * response completed. */
    void answerDlpar(const DlparRun& run, int refused);
    /* The partition's Zyb.DRM "QueryPartition", made on a thread of its own
     * and waited for at most the query limit: the call's result, or -1 when
     * no answer came in time, no thread could be made, or a query given up
     * before is still unanswered.  A query of the partition still waited
     * for by another thread is waited out first: one call at a time. */
    int askPartition(mc_sess_hndl_t h, const std::string& name, mc_class_action_rsp_2_t** rsp,
                     qv_uint32_t* count);

    void RegisterManagedNodeEvent();
    void getSessionInfo(const std::string& name, const qv_resource_handle_t& handle);
    void GetOSInfo(const std::string& name);
    int WaitForCim();
    bool startSession(NodeSession& record, mc_session_opts_t scope, const char* name,
                      const char* againWarning, const char* failure);
    void grow();

    std::mutex itsMutex;
    NodeSession itsLocal{};
    NodeSession itsDrmc{};
    std::vector<std::unique_ptr<NodeSession[]>> itsBlocks;
    unsigned int itsCount = 0;
    telk_rmf::RMSchedule* itsScheduler = nullptr;
    void* itsRefreshOp = nullptr;
    std::mutex itsSchedMutex;
    std::atomic<int> itsStarted{0};
    std::atomic<bool> itsStopping{false};
    /* Dispatch threads running, by session (0 local, 1 management domain),
     * counted under the mutex; the condition tells their end and the stop. */
    int itsDispatching[2] = {0, 0};
    /* The commands waiting for a busy partition, in their order, and the
     * runners going on (under the mutex; the condition tells a runner's end). */
    std::map<const NodeSession*, std::deque<DlparRun>> itsDlparQueue;
    int itsRunners = 0;
    /* The partitions whose capability query is in the client library, each
     * true while its asker still waits for it, false once the wait was given
     * up; shared with the threads that make the calls, which may outlive the
     * wait and this object (the condition tells a call's end or a wait given
     * up). */
    struct Asking {
        std::mutex m;
        std::condition_variable cv;
        std::map<std::string, bool> out;
    };
    std::shared_ptr<Asking> itsAsking = std::make_shared<Asking>();
    std::condition_variable itsThreadsCv;
    time_t itsLastNotify = 0;
    telk_base::CTraceComponent* itsTrace = nullptr;
    telk_rmf::RMMonitor* itsMonitor = nullptr;
};

/* The factory of the class list. */
telk_rmf::RMRccp* initLparCmd(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

/* The control point of the class, once made at start. */
LparCmdRccp* theRccp();

}  // namespace lparcmd

#endif
