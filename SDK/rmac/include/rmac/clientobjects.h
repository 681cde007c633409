/*
 * The VIZ client class library: sessions, command groups, requests,
 * callbacks, responses, exceptions, trace and copies.
 */
#ifndef RMAC_CLIENTOBJECTS_H
#define RMAC_CLIENTOBJECTS_H

#include "rmac/RMACCallbacks.h"
#include "rmac/RMACCommandGroup.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACRequestRoot.h"
#include "rmac/RMACRequests.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACSession.h"
#include "rmac/RMACTrace.h"
#include "rmac/RMACUtils.h"

#endif
