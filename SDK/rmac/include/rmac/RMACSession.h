/*
 * One session with a VIZ daemon (the local one, or the daemon of a node
 * named by host name or address), opened on construction and ended on
 * destruction.  Requests submitted to it run through the client API's
 * blocking calls on the submitting thread; requests submitted into one of
 * its command groups travel with the group.  Every failure is raised as
 * one of the library's exceptions (RMACErrors.h); a failed call of a
 * request itself is kept in the request.
 *
 * A session and its command-group table are used by one thread at a time,
 * with two exceptions: endSession() may be called from another thread to
 * cut short a request blocked on the owning thread (the blocked call then
 * returns the client API's session-ended code, which the request keeps),
 * and any number of threads may dispatch the session while its owner
 * submits.  Groups still in the table when the session is destroyed are
 * detached from it (index 0, no session, not started) and stay the
 * caller's to delete.
 */
#ifndef RMAC_RMACSESSION_H
#define RMAC_RMACSESSION_H

#include <pthread.h>

#include <atomic>

#include "resclient/mc_client.h"

class RMACCommandGroupV1;
class RMACCompletionCallbackV1;
class RMACCallbackBaseV1;
class RMACRequestRootV1;
class RMACResponseBaseV1;

/* Initialises a recursive mutex; throws RMACOperErrorV1. */
void RMACInitMutex(pthread_mutex_t* mutex);

class RMACSessionV1 {
    friend class RMACCommandGroupV1;

  public:
    /* A null or empty host: the local daemon (no contact).  `useTrace` is
     * not used: the library's trace component is set up in any case. */
    RMACSessionV1(unsigned char useTrace, const char* host, unsigned int port,
                  mc_session_opts_t opts);
    RMACSessionV1(const RMACSessionV1&) = delete;
    RMACSessionV1& operator=(const RMACSessionV1&) = delete;
    ~RMACSessionV1();

    void startSession();
    /* Ends an open session; a second call does nothing.  The session
     * counts as ended even when the client API's end fails. */
    void endSession();
    bool isSessionConnected() const { return sessionOK.load(std::memory_order_acquire); }
    /* Stores the client handle; whether the session is open. */
    bool getHandle(void** handle) const;
    int lock();
    int unlock();

    void submitRequest(RMACRequestRootV1* request, RMACCallbackBaseV1* callback);
    void submitRequest(RMACRequestRootV1* request, RMACResponseBaseV1* response);
    void submitRequest(unsigned int groupIndex, RMACRequestRootV1* request,
                       RMACCallbackBaseV1* callback);
    void submitRequest(unsigned int groupIndex, RMACRequestRootV1* request,
                       RMACResponseBaseV1* response);

    unsigned int startCommandGroup(mc_cmd_grp_opts_t opts);
    unsigned int startCommandGroup(RMACCommandGroupV1* group);
    bool cancelCommandGroup(unsigned int groupIndex);
    bool cancelCommandGroup(RMACCommandGroupV1* group, unsigned int groupIndex);
    void finishedCommandGroup(unsigned int groupIndex, bool _delete);
    void sendCommandGroup(unsigned int groupIndex, RMACCompletionCallbackV1* completion);
    void sendAndWaitOnCommandGroup(unsigned int groupIndex);

    void getDescriptor(int* descriptor);
    void freeDescriptor();
    void dispatchAndStay();
    void dispatchAndReturn();

    /* Finished constructions and destructions, for the trace. */
    static std::atomic<int> numberOfRMACSessionsConstructed;
    static std::atomic<int> numberOfRMACSessionsDestructed;

  protected:
    int haveCommandGroupTable(bool grow);
    RMACCommandGroupV1* findCommandGroup(unsigned int groupIndex, bool remove);
    RMACCommandGroupV1* removeCommandGroup(unsigned int groupIndex) {
        return findCommandGroup(groupIndex, true);
    }
    unsigned int storeCommandGroup(RMACCommandGroupV1* group);
    void initializeData(unsigned char useTrace);

    void cleanUpConstruction(bool mutexMade);
    template <class Receiver>
    void submitInto(unsigned int groupIndex, RMACRequestRootV1* request, Receiver* receiver,
                    unsigned int traceId);

    std::atomic<mc_sess_hndl_t> sessionHandle{nullptr};
    mc_session_opts_t sessionOpts = MC_SESSION_OPTS_NONE;
    int startReturn = 0;
    std::atomic<int> endReturn{0};
    std::atomic<bool> sessionOK{false};
    int sessionDescriptor = -1;
    bool haveDescriptor = false;
    pthread_mutex_t sessionLock;
    std::atomic<unsigned int> longStayThreads{0};
    std::atomic<unsigned int> shortStayThreads{0};
    qv_contact_t* contactArray = nullptr;
    unsigned int numberOfContacts = 0;
    RMACCommandGroupV1** commandGroupTable = nullptr;
    int commandGroupCount = 0;
    int commandGroupMax = 0;
};

#endif
