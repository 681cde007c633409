/*
 * The management server's sessions with its nodes: the distributed session
 * on which the nodes' Zyb.ManagementServer records tell that a node is
 * reachable, has left or has dropped this server; the per-node sessions
 * that fetch a node's own data ("SyncData") and remove this server's
 * record on a node; and the callback thread that dispatches the distributed
 * session.  What the events mean for the managed nodes is the owner's
 * (MgmtSvrOwner, the managed-node class), so the sessions are the same for
 * the daemon and for the lab's probe.
 */
#ifndef QV_VIVID_MGMTSVR_SESSION_H
#define QV_VIVID_MGMTSVR_SESSION_H

#include <time.h>

#include <cstdint>

#include "mgrlink/rm_api.h"
#include "nodeutil/cu_error.h"
#include "resclient/mc_api.h"
#include "rmf/RMClasses.h"

namespace vivid {

inline constexpr char kMgmtServerClass[] = "Zyb.ManagementServer";
/* Errors the hub's events carry that the callback acts on. */
inline constexpr uint32_t kErrRsrcUndefined = 0x40002;
inline constexpr uint32_t kErrNodeLeft = 0x40011;
/* The hub's result of a dispatch whose session this process ended. */
inline constexpr int kDispatchSessionEnded = 4;
/* Retry of the whole set-up after a failure, in seconds (scaled in tests). */
inline constexpr double kInitRetrySeconds = 20.0;
/* How long a node's hub has for each answer on a session to it, in seconds
 * (scaled in tests): a node that has not answered by then is silent. */
inline constexpr double kNodeAnswerSeconds = 60.0;
/* The managed-node attribute ids a node's data may name (0 .. 41). */
inline constexpr unsigned kNodeAttrCount = 42;
/* "SyncData" input elements: 9, or 5 on the console. */
inline constexpr unsigned kSyncInputElements = 9;
inline constexpr unsigned kSyncInputConsoleElements = 5;

class RMCCBThread;

/* The managed-node class as the sessions see it.  The callback and the
 * set-up run their work between lockClass and unlockClass; setHeartbeat and
 * rsrcUndefCB are called with the class lock held. */
class MgmtSvrOwner {
  public:
    virtual ~MgmtSvrOwner() = default;
    virtual void lockClass() = 0;
    virtual void unlockClass() = 0;
    /* "InitDRMCInfo" again, kInitRetrySeconds (scaled) from now. */
    virtual void scheduleDRMCUpdate() = 0;
    virtual void setHeartbeat(const char* hostname, uint32_t status) = 0;
    virtual void rsrcUndefCB(const char* hostname, const char* managementServerName) = 0;
    /* Hands a started callback thread to the daemon's thread slots, which
     * own it from then on. */
    virtual void adoptCallbackThread(RMCCBThread* thread) = 0;
    /* The callback thread's dispatch has ended and it touches the owner no
     * more. */
    virtual void dispatchEnded() {}

    /* The distributed session and its registration; the class lock guards
     * both. */
    mc_sess_hndl_t drmcSession = nullptr;
    mc_registration_id_t drmcRegistration = nullptr;
};

/* The calling thread's error of its last client call (null when none). */
cu_error_t* TakeError();
/* That error traced and logged under `function`, then released unless the
 * caller keeps it (the kept error, or null). */
cu_error_t* LogClientError(const char* function, bool keep);

/* The due time of a retry of the set-up. */
struct timespec initRetryDue();

/* Sessions: none for `hostname` is the local hub, else one contact, whose
 * answers are each awaited at most kNodeAnswerSeconds. */
int startSession(const char* hostname, mc_session_opts_t options, mc_sess_hndl_t* session);
int startLocalSession(const char* hostname, mc_sess_hndl_t* session);
int startDistributedSession(const char* hostname, mc_sess_hndl_t* session);
int endSession(mc_sess_hndl_t session);

int regForMgmtSvrConfigChngEvnt(mc_sess_hndl_t session, mc_event_cb_2_t* callback, void* argument,
                                mc_registration_id_t* registration);

/* The "SyncData" input for a node: element 0 (1), the cluster machine type
 * and serial number pairs unless `console`, then this server's host names
 * and the names it reaches the node by.  Freed with freeSyncInput. */
qv_structured_data_t* buildSyncInput(const char* hostname, bool console, const char* clusterTM,
                                     const char* clusterSNum);
void freeSyncInput(qv_structured_data_t* input);

/* A node's answer read whole: in each structured value the elements after
 * element 0 are (id, value) pairs; ids 0 .. 41 are taken once each (the
 * last value wins, in the order first seen), others skipped.  An id that is
 * not an integer, a value whose type is not the attribute's, or a pair cut
 * short refuses the whole answer: -1 and nothing in `out` (syncNodeData
 * answers 2655-050, the action's input error).  Otherwise the
 * number of values; their strings are copies the caller frees with
 * freeNodeValues.  The ids of the server's own attributes (handle, variety,
 * name, node list) are skipped. */
int readNodeData(qv_sd_ptr_t* data, uint32_t count, rm_attribute_value_t* out);
void freeNodeValues(rm_attribute_value_t* values, unsigned count);
bool nodeAttrServers(unsigned id);
/* The data type of managed-node attribute `id` (0 .. 41). */
qv_data_type_t nodeAttrType(unsigned id);

/* Runs "SyncData" on the node's record of this server: a malloc'ed list of
 * `*count` values (freeNodeValues and free), or null with `*error` set, or
 * null without an error when the node gave no answer.  A node that leaves a
 * command unanswered for kNodeAnswerSeconds is 2655-211. */
rm_attribute_value_t* syncNodeData(const char* hostname, const char* managementServerName,
                                   const qv_structured_data_t* input, unsigned* count,
                                   cu_error_t** error);

/* Undefines this server's record on the node (options {1}): 0 or -1. */
int removeMgmtSvrInfo(const char* hostname, const char* managementServerName);

/* The distributed part of the set-up ("InitDRMCInfo", after the hub is
 * made the distinguished daemon and has the table), under the class lock:
 * the session, the registration and its callback thread.  False when the
 * session could not be opened (the caller retries); a failed registration
 * leaves the session open and is not retried. */
bool startDistributedInfo(MgmtSvrOwner* owner);
/* The event callback of the registration; `argument` is the owner. */
void mgmtSvrCfgChngEvntCB(mc_sess_hndl_t session, mc_event_2_t* event, void* argument);

/* Dispatches the distributed session until it ends. */
class RMCCBThread : public telk_rmf::RMRunnable {
  public:
    RMCCBThread();
    explicit RMCCBThread(MgmtSvrOwner* owner);
    /* `sessionAddress`: the owner's drmcSession. */
    void* run(void* sessionAddress) override;

  private:
    MgmtSvrOwner* itsOwner;
};

/* Creates the callback thread of the owner's session, starts it and hands
 * it to the owner. */
void createRMCCBThread(MgmtSvrOwner* owner);

}  // namespace vivid

#endif
