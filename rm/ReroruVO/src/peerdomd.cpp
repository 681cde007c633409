// peerdomd: the configuration resource manager "Zyb.ReroruVO", started by
// the hub through the subsystem controller ("subsysstart -s Zyb.ReroruVO").
// No arguments are read; the exit status is the controller loop's.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "ParallelOps.h"
#include "PeerDomainRccp.h"
#include "ReroruVODaemon.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_files.h"
#include "cfd_messages.h"
#include "rmac/RMACTrace.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

namespace {

constexpr const char* kName = "Zyb.ReroruVO";

// The standard lines of a start-up that an exception ended.
void reportStartFailure(std::exception& e) {
    std::fprintf(stderr, kStartFailedText, kName, e.what());
    if (auto* c = dynamic_cast<telk_base::CException*>(&e))
        std::fprintf(stderr, kStartErrorCodeText, c->getErrorCode());
    if (auto* ce = dynamic_cast<telk_base::CErrorException*>(&e)) {
        if (cu_error_t* err = ce->getError()) {
            char* text = nullptr;
            if (cu_get_errmsg_1(err, &text) == 0 && text != nullptr) {
                std::fprintf(stderr, kStartMessageText, text);
                cu_rel_errmsg_1(text);
            }
            cu_rel_error_1(err);
        }
    }
    std::fflush(stderr);
}

}  // namespace

int main() {
    int rc = 0;
    ReroruVODaemon* daemon = nullptr;
    // The sequences change only its value later (the domain their group
    // services connection looks for); commands never inherit it.
    if (getenv(kClusterNameVariable) == nullptr) setenv(kClusterNameVariable, "", 0);
    try {
        log_error(RERORUVO_STARTED_ST, __FILE__, __LINE__, kCfdVersion, FFDC_STATE, nullptr, 0,
                  nullptr);
        pTrace = cfdNewTraceComponent();
        if (pTrace == nullptr) throw telk_rmf::RMNoTrace();
        RMACTrace::initializeRMACTrace();
        daemon = new (std::nothrow) ReroruVODaemon(
            kName, 262144, 5242880, "*:Errors=255,_RMF:Info=2,_CFD:Info=1,_RCA:*=1", "*:*=255");
        if (daemon == nullptr)
            throw telk_rmf::RMOperError("main", __LINE__, __FILE__, "new ReroruVODaemon", 0);
        daemon->setStatusString("Initializing connection to VIZ");
        pRmcp = new (std::nothrow) ReroruVORmcp(kName, 1);
        if (pRmcp == nullptr)
            throw telk_rmf::RMOperError("main", __LINE__, __FILE__, "new ReroruVORmcp", 0);
        daemon->setStatusString("Initializing PeerDomain class");
        unsigned short classId = 0;
        if (pRmcp->getResourceClassId("Zyb.PeerDomain", &classId) == 0) {
            if (new (std::nothrow)
                    PeerDomainRccp("Zyb.PeerDomain", RM_OBJECT_BASIC, pRmcp) == nullptr)
                throw telk_rmf::RMOperError("main", __LINE__, __FILE__, "new PeerDomainRccp", 0);
        }
        pRmcp->startCallbackThreads();
        rc = daemon->handleSRC(0);
    } catch (std::exception& e) {
        reportStartFailure(e);
        return 1;
    }
    delete pRmcp;
    pRmcp = nullptr;
    delete daemon;
    log_error(RERORUVO_STOPPED_ST, __FILE__, __LINE__, kCfdVersion, FFDC_STATE, nullptr, 0,
              nullptr);
    if (pTrace != nullptr) pTrace->recordInt32(kCfdInfo, 1, kTrcExit, rc);
    return rc;
}
