/*
 * The root of every request: one VIZ operation with its arguments, handed
 * to a session or a command group with a callback or a response object.
 *
 * A request is executed at most once, in one of four forms: through a
 * session with a callback (the client API's blocking callback variant, bc),
 * with a response object (blocking pointer, bp), or added to a command
 * group with a callback (ac) or a response object (ap).  A failed client
 * API call raises nothing: the request keeps the code and a copy of the
 * thread's error object (haveError, getErrorCode, getErrorBlock).
 *
 * The request does not own the session, group, callback or response it is
 * linked to; it owns its copies of the arguments and its error block.
 */
#ifndef RMAC_RMACREQUESTROOT_H
#define RMAC_RMACREQUESTROOT_H

#include "nodeutil/cu_error.h"
#include "resclient/mc_client.h"
#include "rmac/RMACResponses.h"

class RMACSessionV1;
class RMACCommandGroupV1;
class RMACCallbackBaseV1;

class RMACRequestRootV1 {
    friend class RMACSessionV1;
    friend class RMACCommandGroupV1;

  public:
    RMACRequestRootV1(const RMACRequestRootV1&) = delete;
    RMACRequestRootV1& operator=(const RMACRequestRootV1&) = delete;
    virtual ~RMACRequestRootV1();
    /* The response object's processResponse(), 0 without one. */
    virtual int processResponse();
    virtual bool haveSession() { return session != nullptr; }
    virtual bool haveGroup() { return group != nullptr; }
    virtual bool haveCallback() { return callback != nullptr; }
    virtual bool haveResponse() { return response != nullptr; }
    virtual bool getPersistentAttributes() { return false; }
    virtual bool getDynamicAttributes() { return false; }
    virtual void setSession(RMACSessionV1* s) { session = s; }
    virtual void setGroup(RMACCommandGroupV1* g) { group = g; }
    virtual void setCallback(RMACCallbackBaseV1* c) { callback = c; }
    virtual void setResponse(RMACResponseBaseV1* r) { response = r; }
    virtual RMACSessionV1* getSession() { return session; }
    virtual RMACCommandGroupV1* getCommandGroup() { return group; }
    virtual RMACCallbackBaseV1* getCallback() { return callback; }
    virtual RMACResponseBaseV1* getResponse() { return response; }
    /* Keeps `code`; a non-zero one also takes a copy of the calling
     * thread's error object.  Whether the code is non-zero. */
    virtual bool checkForError(int code);
    virtual int getErrorCode() { return errorVIZ; }
    virtual cu_error_t* getErrorBlock() { return errorBlock; }
    virtual bool haveError() { return errorVIZ != 0; }

  protected:
    /* Each returns the client API's code. */
    virtual int executeRequest(RMACSessionV1* _session, RMACCallbackBaseV1* _callback) = 0;
    virtual int executeRequest(RMACSessionV1* _session, RMACResponseBaseV1* _response) = 0;
    virtual int executeRequest(RMACCommandGroupV1* _group, RMACCallbackBaseV1* _callback) = 0;
    virtual int executeRequest(RMACCommandGroupV1* _group, RMACResponseBaseV1* _response) = 0;

    RMACRequestRootV1();

    /* The steps every form shares.  `location` names the class and
     * "::executeRequest". */
    void checkTarget(RMACSessionV1* given, const char* location);
    void checkTarget(RMACCommandGroupV1* given, const char* location);
    /* Links the receiver; the argument the client API passes its stub. */
    void* linkCallback(RMACCallbackBaseV1* c);
    void linkResponse(RMACResponseBaseV1* r);
    static mc_sess_hndl_t clientHandle(RMACSessionV1* s);
    static mc_cmdgrp_hndl_t clientHandle(RMACCommandGroupV1* g);
    /* The response object's slots, typed for the client API. */
    template <class Rsp>
    static Rsp** responseSlot(RMACResponseBaseV1* r);
    static qv_uint32_t* countSlot(RMACResponseBaseV1* r);
    /* For an operation whose result is one structure: the response object
     * will hold one, and processes that one. */
    static void expectOne(RMACResponseBaseV1* r);
    int finish(int code) {
        checkForError(code);
        return code;
    }

    RMACSessionV1* session = nullptr;
    RMACCommandGroupV1* group = nullptr;
    RMACCallbackBaseV1* callback = nullptr;
    RMACResponseBaseV1* response = nullptr;
    int errorVIZ = 0;
    cu_error_t* errorBlock = nullptr;
};

template <class Rsp>
Rsp** RMACRequestRootV1::responseSlot(RMACResponseBaseV1* r) {
    return reinterpret_cast<Rsp**>(r->storeResponsePointerAt());
}

#endif
