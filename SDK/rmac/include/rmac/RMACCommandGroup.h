/*
 * One command group of the client API: requests that travel to the daemon
 * together and are answered together.  A group belongs to one session,
 * which keeps it in its table under an index; programs drive it through
 * the session (startCommandGroup, submitRequest(index, ...),
 * sendCommandGroup, sendAndWaitOnCommandGroup, cancelCommandGroup,
 * finishedCommandGroup).  Its requests use the client API's asynchronous
 * variants; callback requests get their results as each response arrives,
 * response-object requests through processResponse() once all are in.
 *
 * Deleting an unsent group cancels it; a group counts as sent from the
 * moment it is handed to the client API's send, even when that send fails
 * (the client API has consumed the group then).  A group sent without
 * waiting, its requests and its completion callback must stay alive until
 * the completion callback has run.
 */
#ifndef RMAC_RMACCOMMANDGROUP_H
#define RMAC_RMACCOMMANDGROUP_H

#include <pthread.h>

#include <atomic>

#include "resclient/mc_client.h"

class RMACSessionV1;
class RMACRequestRootV1;
class RMACCallbackBaseV1;
class RMACResponseBaseV1;
class RMACCompletionCallbackV1;

class RMACCommandGroupV1 {
    friend class RMACSessionV1;

  public:
    RMACCommandGroupV1(RMACSessionV1* _session, mc_cmd_grp_opts_t _options);
    RMACCommandGroupV1(const RMACCommandGroupV1&) = delete;
    RMACCommandGroupV1& operator=(const RMACCommandGroupV1&) = delete;
    ~RMACCommandGroupV1();

    int lock();
    int unlock();
    /* processResponse() of every request in the table, in submission
     * order; how many reported a failure. */
    int processResponse();
    bool getHandle(void** _handle) const;
    void setIndex(unsigned int _index) { groupIndex = _index; }
    unsigned int getIndex() const { return groupIndex; }
    bool isGroupOK() const { return groupOK; }
    void submittingGroup(bool _waiting) {
        groupSubmitted = true;
        groupBeingWaitedOn = _waiting;
    }

    static std::atomic<int> numberOfRMACCommandGroupsConstructed;
    static std::atomic<int> numberOfRMACCommandGroupsDestructed;

  protected:
    void submitRequest(RMACRequestRootV1* _request, RMACCallbackBaseV1* _callback);
    void submitRequest(RMACRequestRootV1* _request, RMACResponseBaseV1* _response);
    void send(RMACCompletionCallbackV1* _callback);
    void sendAndWait();
    void startGroup();
    void endGroup();
    void initializeData(RMACSessionV1* _session, mc_cmd_grp_opts_t _options);
    int addToRequestTable(RMACRequestRootV1* _request);
    /* The session goes before the group: no index, no session, and no
     * client group any more (ending the session destroyed it). */
    void detachFromSession();
    template <class Receiver>
    void submitWith(RMACRequestRootV1* _request, Receiver* _receiver, unsigned int traceId);

    mc_cmdgrp_hndl_t groupHandle = nullptr;
    mc_cmd_grp_opts_t groupOptions = MC_CMD_GRP_OPTS_NONE;
    unsigned int groupIndex = 0;
    bool groupOK = false;
    bool groupSubmitted = false;
    bool groupBeingWaitedOn = false;
    bool requestError = false;
    int startReturn = 0;
    int endReturn = 0;
    RMACSessionV1* groupSession = nullptr;
    RMACRequestRootV1** requestsTable = nullptr;
    unsigned int requestsCount = 0;
    unsigned int pointerRequestsCount = 0;
    unsigned int callbackRequestsCount = 0;
    unsigned int requestsCountMax = 0;
    pthread_mutex_t groupLock;
};

#endif
