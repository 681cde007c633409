// faultfocusd: the service resource manager "Zyb.ServiceRM" of the console,
// serving Zyb.ServiceEvent and Zyb.Gkt through the hub.  Started by the
// subsystem controller (subsystem "faultfocusd"), which the hub asks to
// start it on a first request.
//
//   faultfocusd [Debug...] [SurveillanceDisabled...] [other arguments]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "GktRccp.h"
#include "ServiceRM.h"
#include "ringlog/ringlog.h"
#include "rmf/RMErrors.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_trace.h"
#include "telk_base/CException.h"

using namespace telk_rmf;

namespace {

const char kDiagnostics[] = "/usr/lpp/diagnostics/bin/diagServiceEvent";
const char* const kDirectories[] = {"/var/vyt/gkt/sedata", "/var/adm/perfmgr"};

// Access for the console's own users and the service programs; the
// program is given constant texts only.
const char* const kAccessCommands[] = {
    "/usr/sbin/telk/bin/addrmcacl Zyb.ServiceEvent LOCALHOST rw",
    "/usr/sbin/telk/bin/addrmcacl Zyb.ServiceEvent root@LOCALHOST rw",
    "/usr/sbin/telk/bin/addrmcacl Zyb.ServiceEvent vytroot@LOCALHOST rw",
    "/usr/sbin/telk/bin/addrmcacl Zyb.ServiceEvent tlmx@LOCALHOST rw",
    "/usr/sbin/telk/bin/addrmcacl Zyb.ServiceEvent UNAUTHENT r",
    "/usr/sbin/telk/bin/addrmcacl Zyb.Gkt LOCALHOST rw",
    "/usr/sbin/telk/bin/addrmcacl Zyb.Gkt root@LOCALHOST rw",
    "/usr/sbin/telk/bin/addrmcacl Zyb.Gkt vytroot@LOCALHOST rw",
    "/usr/sbin/telk/bin/addrmcacl Zyb.Gkt UNAUTHENT r",
    "/usr/sbin/telk/bin/addrmcacl DEFAULT LOCALHOST r",
    "/usr/sbin/telk/bin/addrmcacl DEFAULT root@LOCALHOST rw",
    "/usr/bin/refresh -s qvrmc",
};

bool argumentBegins(int argc, char** argv, const char* word) {
    const size_t n = strlen(word);
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], word, n) == 0) return true;
    return false;
}

// Every missing parent too; root-owned 0755: the service programs that
// store files there run as root, and no other user may write them.
void makeDirectory(const char* path) {
    std::string partial;
    for (const char* p = path; *p != '\0'; ++p) {
        partial.push_back(*p);
        if (p[1] == '/' || p[1] == '\0')
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                __VTrace("mkdir %s failed, errno %d", partial.c_str(), errno);
    }
}

[[noreturn]] void startFailed(std::exception& e) {
    fprintf(stderr, kStartFailedText, kServiceRMName, e.what());
    if (auto* c = dynamic_cast<telk_base::CException*>(&e))
        fprintf(stderr, kStartFailedCodeText, c->getErrorCode());
    if (auto* ce = dynamic_cast<telk_base::CErrorException*>(&e)) {
        cu_error_t* error = ce->getError();
        char* text = nullptr;
        if (error != nullptr && cu_get_errmsg_1(error, &text) == 0 && text != nullptr) {
            fprintf(stderr, kStartFailedMessageText, text);
            cu_rel_errmsg_1(text);
        }
        if (error != nullptr) cu_rel_error_1(error);
    }
    fflush(stderr);
    tr_flush_1();
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Children started here are either waited for (the hardware commands
    // of the LED) or started detached; none is left a zombie.
    signal(SIGCHLD, SIG_DFL);
    ServiceRMDaemon* daemon = nullptr;
    ServiceRMRmcp* rmcp = nullptr;
    try {
        tr_set_size_1(1280000);
        if (!initServiceTrace()) throw RMNoTrace();
        daemon = new ServiceRMDaemon(kServiceRMName, 262144, 5242880,
                                     "*:Errors=255,_RMF:Info=2,_SED:Info=1", "*:*=255");
        rmcp = new ServiceRMRmcp(kServiceRMName, 1);
        if (argumentBegins(argc, argv, "Debug")) GktDEBUG = 1;
        __VTrace("GktDEBUG=%d", GktDEBUG);
        if (rmcp->createRCCP(const_cast<char*>(kServiceEventClass), nullptr) == nullptr)
            throw RMOperError("main", __LINE__, __FILE__, "new Zyb.ServiceEvent", 0);
        if (argumentBegins(argc, argv, "SurveillanceDisabled")) surveillanceDisabled = 1;
        __VTrace("surveillanceDisabled=%d", surveillanceDisabled);
        for (const char* command : kAccessCommands) {
            const int rc = system(command);
            __VDebug("%s: %d", command, rc);
        }
        for (const char* dir : kDirectories) makeDirectory(dir);
        __VDebug("Before Create GktRCCP and startUp");
        auto* gkt = static_cast<GktRccp*>(rmcp->createRCCP(const_cast<char*>(kGktClass), nullptr));
        if (gkt == nullptr) throw RMOperError("main", __LINE__, __FILE__, "new Zyb.Gkt", 0);
        gkt->initGktPrivate();
        rmcp->start(nullptr);
        if (!gkt->startUp(argc, argv)) __VError("Can't initialize pGktRccp.");
        gkt->miscStartUp();
        struct stat st;
        if (stat(kDiagnostics, &st) == 0) {
            char* args[] = {const_cast<char*>(kDiagnostics), nullptr};
            if (srm::spawnDetached(kDiagnostics, args) != 0)
                __VTrace("diagnostics program not started, errno %d", errno);
        }
    } catch (std::exception& e) {
        startFailed(e);
    }
    sedPoint(SED_MainLoop);
    const int rc = daemon->handleSRC(0);
    delete rmcp;
    delete daemon;
    sedValue(SED_MainExit, rc);
    return rc;
}
