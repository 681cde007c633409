// What every request shares: its links, the error it keeps, and the steps
// of the four execution forms.
#include "rmac/RMACRequestRoot.h"

#include "rmac/RMACCallbacks.h"
#include "rmac/RMACCommandGroup.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACSession.h"
#include "rmac_internal.h"

using rmac::kFyi;
using rmac::kRequest;
using rmac::record;

RMACRequestRootV1::RMACRequestRootV1() {
    record(kRequest, kFyi, 120, static_cast<const void*>(this));
    record(kRequest, kFyi, 121);
}

RMACRequestRootV1::~RMACRequestRootV1() {
    record(kRequest, kFyi, 122, static_cast<const void*>(this));
    // The request owns the error it kept in checkForError and gives it back here.
    if (errorBlock != nullptr) cu_rel_error_1(errorBlock);
    record(kRequest, kFyi, 123);
}

int RMACRequestRootV1::processResponse() {
    record(kRequest, kFyi, 124, static_cast<const void*>(this), static_cast<const void*>(response));
    // A request linked to a callback, or to nothing, has no response object and counts as a
    // success with 0.
    const int result = response != nullptr ? response->processResponse() : 0;
    record(kRequest, kFyi, 125, result);
    return result;
}

// Stores the code on success too, so errorVIZ reflects the latest call. The result is true for a
// failure.
bool RMACRequestRootV1::checkForError(int code) {
    errorVIZ = code;
    if (code == 0) return false;
    // The details of this failure replace those of an earlier one.
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) != 0) e = nullptr;
    // Released before the new one is stored; the block may become null when no details could be
    // fetched.
    if (errorBlock != nullptr) cu_rel_error_1(errorBlock);
    errorBlock = e;
    return true;
}

// Compares pointers, not contents: a request runs against the very object it was linked to.
void RMACRequestRootV1::checkTarget(RMACSessionV1* given, const char* location) {
    if (given != session) throw RMACWrongSessionV1(location, RMAC_LOCATION, given, session, this);
}

void RMACRequestRootV1::checkTarget(RMACCommandGroupV1* given, const char* location) {
    if (given != group) throw RMACWrongGroupV1(location, RMAC_LOCATION, given, group, this);
}

// Links both directions before the client API call and returns the argument the stub will get
// back.
void* RMACRequestRootV1::linkCallback(RMACCallbackBaseV1* c) {
    c->setRequest(this);
    setCallback(c);
    return rmacCallbackArgument(c);
}

void RMACRequestRootV1::linkResponse(RMACResponseBaseV1* r) {
    r->setRequest(this);
    setResponse(r);
}

// The handle starts null, so it stays null if getHandle stores nothing.
mc_sess_hndl_t RMACRequestRootV1::clientHandle(RMACSessionV1* s) {
    void* h = nullptr;
    s->getHandle(&h);
    return static_cast<mc_sess_hndl_t>(h);
}

mc_cmdgrp_hndl_t RMACRequestRootV1::clientHandle(RMACCommandGroupV1* g) {
    void* h = nullptr;
    g->getHandle(&h);
    return static_cast<mc_cmdgrp_hndl_t>(h);
}

qv_uint32_t* RMACRequestRootV1::countSlot(RMACResponseBaseV1* r) { return r->storeUint32At(); }

// Calls with a single structure report no count, so 1 is entered beforehand.
void RMACRequestRootV1::expectOne(RMACResponseBaseV1* r) { *r->storeUint32At() = 1; }
