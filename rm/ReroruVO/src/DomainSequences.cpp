// The online and offline sequences of a domain on the state-change thread,
// the reservation of that thread against a harvest, and the node scan the
// merge negotiation and GetDomainState read.
#include <stdarg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <tuple>
#include <vector>

#include "CommunicationGroupRccp.h"
#include "CurrentDomain.h"
#include "HubNodeTable.h"
#include "NetworkInterfaceRccp.h"
#include "ParallelOps.h"
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "RemoteOps.h"
#include "ReroruVOController.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "TelkParametersRccp.h"
#include "TieBreakerRccp.h"
#include "cfd_errors.h"
#include "cfd_files.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

namespace {

// Takes the node into a domain and out of it again by stopping, reconfiguring and restarting the
// cluster services and the hub in a fixed order. doOnline runs its steps in one try block and, on
// failure, backs out through doOffline, which wraps offlineSteps and ends the process if that
// fails too. Both sequences change the same process-wide class pointers, pCurrentDomain, the
// daemon's tree and the domain files, so the order of their steps matters. The node scan only
// reads membership and connection state, and fetchConfigFrom gets a configuration from a remote
// domain.
constexpr const char* kHatsCtrl = "/usr/sbin/telk/bin/qvhatsctrl";
constexpr const char* kHagsCtrl = "/usr/sbin/telk/bin/qvhagsctrl";
// Messages and error ids of the services' (un)configuration commands.
constexpr int kMsgHatsCtrl = 104, kErrHatsCtrl = 27;
constexpr int kMsgHagsCtrl = 105, kErrHagsCtrl = 41;
// The detail data of a failed sequence's system-log row.
constexpr unsigned kErrorDetail = 100;
// The domain name in the detail data of RERORUVO_ONLINE_ST.
constexpr size_t kOnlineDetailName = 79;

// The daemon's state text, shown in the subsystem's long status.
void status(const char* format, ...) __attribute__((format(printf, 1, 2)));
void status(const char* format, ...) {
    // vsnprintf cuts a longer text to 511 characters and still ends it with a zero byte.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcText, text);
    // The text goes through "%s" because a name in it may hold a percent sign, which must not be
    // read as a format again.
    if (telk_rmf::pRMDaemon != nullptr) telk_rmf::pRMDaemon->setStatusString("%s", text);
}

// The daemon's own QV_CLUSTER_NAME, which its group-services connection
// reads: changed only here, on the state-change thread, and only in value
// (start-up put it into the environment), so a reader on another thread
// sees the old or the new text.
void setClusterName(const char* name) { setenv(kClusterNameVariable, name ? name : "", 1); }

// One NAME=value entry for a command's environment. The name must not be null, since it is
// appended to a std::string.
std::vector<std::string> clusterEnv(const char* name) {
    return {std::string(kClusterNameVariable) + "=" + name};
}

// A failed sequence's error as the system log's detail data.
void logFailure(int row, std::exception& e) {
    cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
    // Zeroed because all 100 bytes are logged, also when the exception maps to no error and
    // nothing is packed.
    unsigned char detail[kErrorDetail] = {};
    if (error != nullptr) packErrorDetail(error, detail, sizeof detail);
    log_error(row, __FILE__, __LINE__, kCfdVersion, FFDC_ERROR, detail, int(sizeof detail),
              nullptr);
    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    cu_rel_error_1(error);
}

// The classes that exist only while the node is online in a domain, with
// their process-wide pointers cleared.
void deleteDomainClasses() {
    deleteInterfaceClass();
    // Deleting a null pointer does nothing and the pointer is cleared afterwards, so a second run,
    // as when a failed online goes on to doOffline, finds nothing left here.
    delete pCommunicationGroupRccp;
    pCommunicationGroupRccp = nullptr;
    delete pTelkParametersRccp;
    pTelkParametersRccp = nullptr;
    // Withdrawn once the quorum worker is done with a tie-breaker of it.
    withdrawDomainClass(pTieBreakerRccp);
    delete pTieBreakerClass;
    deletePeerNodeClass();
}

// The tie-breaker named by the peer-node class's OpQuorumTieBreaker, none
// while the tie-breaker class does not exist.
TieBreakerResource* activeTieBreaker() {
    // Loaded once into a local so that the null check and the lookup below work on the same value.
    TieBreakerClass* breakers = pTieBreakerRccp.load();
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    if (breakers == nullptr || nodes == nullptr) return nullptr;
    const std::string name = nodes->getOpQuorumTieBreaker();
    return name.empty() ? nullptr : breakers->findRcpByName(name.c_str());
}

// Whether the daemon's group-services connection is up (its dispatching
// threads run while it is).
bool gsConnected(ReroruVORmcp* rmcp) {
    // One running thread of the two is enough. offlineSteps relies on this answer to skip leaving
    // the group and disconnecting when the connection never came up.
    for (int i = 0; i < 2; ++i) {
        ReroruVOGroupThread* t = rmcp->getGroupThread(i);
        if (t != nullptr && t->getRunning()) return true;
    }
    return false;
}

// From a sequence's stop of the hub until it has started the resource
// manager API again (or failed on the way).
class HubRestart {
  public:
    explicit HubRestart(ReroruVORmcp* rmcp) : itsRmcp(rmcp) { itsRmcp->setHubRestarting(true); }
    // Clears the flag when an exception leaves the scope. After an explicit done() it merely
    // clears it a second time.
    ~HubRestart() { done(); }
    // A copy would clear the flag when it is destroyed, while the original sequence is still
    // restarting the hub.
    HubRestart(const HubRestart&) = delete;
    HubRestart& operator=(const HubRestart&) = delete;
    void done() { itsRmcp->setHubRestarting(false); }

  private:
    ReroruVORmcp* itsRmcp;
};

}  // namespace

void traceSubsystemTry(const char* what) {
    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcSubsystem, what);
}

// ------------------------------------------------ reservation of the thread

int PeerDomainRccp::suspendStateChange() {
    // Does not wait: a lock that is taken, or a state change under way, gives 0 with nothing held.
    // A result of 1 leaves the lock held until resumeStateChange.
    if (trylock() != 0) return 0;
    if (itsStateChange) {
        unlock();
        return 0;
    }
    return 1;
}

// To be called only after suspendStateChange returned 1; after a 0 the caller holds no lock to
// release.
void PeerDomainRccp::resumeStateChange() { unlock(); }

// ----------------------------------------------------------------- online

void PeerDomainRccp::doOnline(PeerDomainRcp* domain, int) {
    ReroruVORmcp* rmcp = getRmcp();
    ReroruVOProvider* provider = rmcp->getGroupProvider();
    const char* name = domain->getName();
    const std::string id = domain->getIdText();
    telk_rmf::RMTree* tree = nullptr;
    // These tell the catch block how far the sequence got: whether the daemon has taken over the
    // tree, and whether the group has to be left.
    bool treeIsDaemons = false, joined = false;
    TieBreakerResource* breaker = nullptr;
    try {
        status("Pending Online %s: begin", name);
        // The two sequences set 5 while going online, 1 once online, 6 while going offline and 2
        // once offline.
        domain->setOpState(5);

        char installed[64] = {};
        if (cu_get_version_1(installed, sizeof installed) != 0) installed[0] = '\0';
        const uint32_t have = cvtVersionToNumeric(installed);
        const uint32_t active = domain->getTelkActiveVersionNum();
        // An installed version numerically below the domain's active one is rejected unless both
        // count as equivalent; a newer one passes. This comes before the tree is opened and the
        // journal borrowed, so neither has to be undone for it.
        if (have < active && !equivTelkVersions(have, active))
            CFDException("PeerDomainRccp::doOnline", __LINE__, __FILE__, 32, 81);

        tree = rmcp->openClusterTree(id.c_str());
        // Paired with giveBackOnlineBorrow in offlineSteps, which a failed online reaches through
        // doOffline.
        domain->borrowForOnline();

        status("Pending Online %s: stopping Topology/Group Services subsystems", name);
        // qvhags goes down before qvhats, the reverse of the order in which the start below names
        // them.
        stopSubsystems(1, "qvhags");
        stopSubsystems(1, "qvhats");

        status("Pending Online %s: configuring Topology/Group Services subsystems", name);
        // Has to be in place before connectGS, because the daemon's own connection reads it. The
        // commands get the name separately through clusterEnv.
        setClusterName(name);
        run_command(kMsgHatsCtrl, kErrHatsCtrl,
                    {kHatsCtrl, "-a", "-p", std::to_string(domain->getTSPort())}, clusterEnv(name));
        run_command(kMsgHagsCtrl, kErrHagsCtrl,
                    {kHagsCtrl, "-a", "-p", std::to_string(domain->getGSPort())}, clusterEnv(name));

        // The loop has no end condition: it is left by the break after a good connection or by an
        // exception. If attempt 1 fails, both services are stopped and attempt 2 starts them
        // afresh; if attempt 2 fails, its error goes to the outer catch.
        for (int attempt = 1;; ++attempt) {
            try {
                status("Pending Online %s: starting Topology/Group Services subsystems", name);
                startSubsystems(domain, 2, "qvhats", "qvhags");
                status("Pending Online %s: connecting to Group Services", name);
                const int rc = rmcp->connectGS(0);
                if (rc != 0)
                    throw telk_rmf::RMOperError("PeerDomainRccp::doOnline", __LINE__, __FILE__,
                                                "connectGS", rc);
                break;
            } catch (std::exception& e) {
                if (attempt >= 2) throw;
                // Once more on freshly started services.
                if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
                // An exception from these stops is not retried; it leaves the loop straight for
                // the outer catch.
                stopSubsystems(1, "qvhags");
                stopSubsystems(1, "qvhats");
            }
        }
        // The connection is up, so the name is no longer needed. The variable is set to an empty
        // text, not removed.
        setClusterName(nullptr);

        status("Pending Online %s: stopping resource managers", name);
        stopSubsystems(1, kRmGroup);
        status("Pending Online %s: stopping DIZ avorez", name);
        // Declared inside the try block, so on a failure its destructor clears the flag before the
        // catch block runs, and offlineSteps then sets it anew with its own object.
        HubRestart restart(rmcp);
        stopSubsystems(1, "qvrmc");

        // Callback threads are started first when none are active, so that RMapiTerm does not run
        // without them. waitCallbackThreads follows before the classes are deleted, because a
        // callback still running could use a class object.
        if (rmcp->isRMapiInited()) {
            status("Pending Online %s: cleaning up connection to DIZ avorez", name);
            if (rmcp->getRMThreadsActive() == 0) rmcp->startCallbackThreads();
            rmcp->RMapiTerm();
            status("Pending Online %s: cleaning up callback threads", name);
            rmcp->waitCallbackThreads();
        }

        status("Pending Online %s: deleting RCCPs", name);
        deleteDomainClasses();

        status("Pending Online %s: configuring ReroruVO environment", name);
        changeDomainFile(kCurrentDomainFile, id.c_str());
        if (telk_rmf::RMTree* old = rmcp->getTree()) rmcp->closeClusterTree(old);
        rmcp->setTree(tree);
        // From here the daemon's tree is the new one, so the catch block must not close it; on a
        // failure offlineSteps closes it through getTree.
        treeIsDaemons = true;
        if (telk_rmf::pRMDaemon != nullptr)
            telk_rmf::pRMDaemon->refreshClusterInfo(rmcp->getResourceManagerName());
        // Changed while the hub is down, just as offlineSteps clears it between the stop and the
        // start of the hub.
        pCurrentDomain = domain;

        status("Pending Online %s: starting DIZ avorez", name);
        enableOnlineAutoStart();
        // Must come before the start of qvrmc, which starts on this database. A failure here ends
        // the online attempt, while offlineSteps carries on with the database there is.
        rebuildRMCcdb(id.c_str());
        HubNodeTable::setVIZDomainDefn(tree);
        startSubsystems(domain, 1, "qvrmc");

        status("Pending Online %s: connecting to DIZ avorez", name);
        rmcp->RMapiInit();
        restart.done();

        status("Pending Online %s: joining ReroruVO group", name);
        // Attached before joinGroup so that the domain is already in place for whatever the join
        // sets off.
        provider->setPeerDomainRcp(domain);
        const int rc = provider->joinGroup();
        if (rc != 0)
            throw telk_rmf::RMOperError("PeerDomainRccp::doOnline", __LINE__, __FILE__, "joinGroup",
                                        rc);
        // A failure after this point makes the catch block say goodbye to the group.
        joined = true;

        // The hub may have bound a class meanwhile: such a control point
        // is kept (the class table hands out the existing one).
        if (PeerNodeRccp::current() == nullptr)
            new PeerNodeRccp("Zyb.PeerNode", RM_OBJECT_BASIC, rmcp);
        ensureInterfaceClass(rmcp);
        if (pTieBreakerClass == nullptr)
            new TieBreakerRccp("Zyb.TieBreaker", RM_OBJECT_BASIC, rmcp);

        // Asked for again because the class may be one the hub bound or the one just made, and the
        // result of new is not kept.
        PeerNodeRccp* nodes = PeerNodeRccp::current();
        if (nodes != nullptr &&
            nodes->getCommittedTelkVersionNum() != domain->getTelkActiveVersionNum()) {
            // The version committed in the peer-node class differs from the one the domain holds,
            // so the local preparation runs. The domain takes over the committed version only if
            // no version change is in progress and its text is present.
            domain->prepNewTelkVerLcl(nodes->getCommittedTelkVersionNum());
            if (!nodes->isActiveVersionChanging() && nodes->getCommittedTelkVersion() != nullptr)
                domain->setTelkActiveVersion(nodes->getCommittedTelkVersion());
        }

        // Looked up only now, since activeTieBreaker returns none before the classes exist. The
        // variable lives outside the try block so that the catch block can deactivate the same
        // tie-breaker.
        breaker = activeTieBreaker();
        if (breaker != nullptr) breaker->activate();

        domain->updateOpQuorumState();
        rmcp->schedTimeoutOp(5);
        // Started only after the peer-node, interface and tie-breaker classes have been set up and
        // the quorum state updated.
        rmcp->startCallbackThreads();
        domain->getClassesWithAction();

        // The leader may already be settled by the time the join is done, so newGroupLeader is
        // called from here if it is this node. A negative leader value is ruled out first and
        // cannot match a node number made negative by the cast.
        if (provider->getGroupLeader() >= 0 &&
            provider->getGroupLeader() == static_cast<int>(rmcp->getNodeNumber()))
            domain->newGroupLeader(provider->getGroupLeader());

        provider->broadcastNodeState(1);
        domain->setOpState(1);
        status("Online in %s", name);
        // The whole 80 bytes are logged: the name is cut to 79 characters and the rest stays zero.
        char detail[kOnlineDetailName + 1] = {};
        std::snprintf(detail, sizeof detail, "%s", name);
        log_error(RERORUVO_ONLINE_ST, __FILE__, __LINE__, kCfdVersion, FFDC_STATE, detail,
                  int(sizeof detail), nullptr);
    } catch (std::exception& e) {
        // Logged before the clean-up, so the cause is on record even if the clean-up ends the
        // process.
        logFailure(RERORUVO_ONLINEFAILED_ER, e);
        try {
            domain->unschedReEvalOpQuorumState();
            // Has to precede doOffline, which deletes the class the tie-breaker belongs to.
            if (breaker != nullptr) breaker->deactivate();
            setClusterName(nullptr);
            if (joined) {
                // A failed goodbye is only traced, so that the tree, the domain file and doOffline
                // still get their turn.
                try {
                    provider->goodbyeGroup();
                } catch (std::exception& g) {
                    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, g.what());
                }
            }
            // The offline sequence gives back the journal the online one
            // borrowed, if it got that far.
            if (tree != nullptr && !treeIsDaemons) rmcp->closeClusterTree(tree);
            // Only the default file is written here; offlineSteps writes the current one.
            changeDomainFile(kDefaultDomainFile, iwDomainId());
            // Ends the process itself when a step fails, so a return means that offlineSteps ran
            // to its end.
            doOffline(domain);
        } catch (std::exception& f) {
            // The node is in no known state: the subsystem controller
            // starts the daemon again, which finds it offline.
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, f.what());
            // _exit leaves at once, without running static destructors or exit handlers on
            // half-changed state.
            _exit(0);
        }
        // Rethrows the original online error, as the inner handlers are finished by now. The
        // caller gets it with the node already offline.
        throw;
    }
}

// ---------------------------------------------------------------- offline

void PeerDomainRccp::doOffline(PeerDomainRcp* domain) {
    try {
        offlineSteps(domain);
    } catch (std::exception& e) {
        logFailure(RERORUVO_OFFLINEFAILED_ER, e);
        try {
            // Lets the restarted daemon find the node outside the domain. If the write fails this
            // is traced and the process ends all the same.
            changeDomainFile(kCurrentDomainFile, iwDomainId());
        } catch (std::exception& f) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, f.what());
        }
        // The restart finds the node offline and brings back the no-domain
        // state.
        _exit(0);
    }
}

// The pointer refers to the member buffer or to a literal, so the caller must not free it.
const char* PeerDomainRccp::iwDomainId() const {
    return itsIWDomainId[0] != '\0' ? itsIWDomainId : "IW";
}

// Steps that must succeed throw out to doOffline, which ends the process. Steps the node can do
// without, such as leaving the group or unconfiguring a service, are caught and traced where they
// happen.
void PeerDomainRccp::offlineSteps(PeerDomainRcp* domain) {
    ReroruVORmcp* rmcp = getRmcp();
    const char* iw = iwDomainId();
    status("Pending Offline: begin");
    // A null domain is accepted: the steps that belong to a domain are skipped, while the services
    // are still stopped and the hub restarted.
    if (domain != nullptr) {
        domain->setOpState(6);
        domain->unschedPrepNewTelkVerGbl();
        domain->unschedReEvalOpQuorumState();
    }
    disableOnlineAutoStart();
    // Must come before deleteDomainClasses, since the tie-breaker is found through the classes
    // deleted there.
    if (TieBreakerResource* breaker = activeTieBreaker()) breaker->deactivate();

    status("Pending Offline: stopping resource managers");
    threeTries([] { stopSubsystems(1, kRmGroup); });
    status("Pending Offline: stopping diz avorez");
    HubRestart restart(rmcp);
    threeTries([] { stopSubsystems(1, "qvrmc"); });
    // Stopped a second time now that the hub is down, to catch a resource manager that came up
    // between the first stop and the end of the hub.
    threeTries([] { stopSubsystems(1, kRmGroup); });

    pCurrentDomain = nullptr;
    status("Pending Offline: changing current domain file.");
    changeDomainFile(kCurrentDomainFile, iw);

    if (rmcp->isRMapiInited()) {
        status("Pending Offline: closing connection to DIZ avorez");
        if (rmcp->getRMThreadsActive() == 0) rmcp->startCallbackThreads();
        rmcp->RMapiTerm();
        status("Pending Offline: cleaning up callback threads");
        rmcp->waitCallbackThreads();
    }

    status("Pending Offline: deleting RCCPs");
    deleteDomainClasses();
    if (domain != nullptr) domain->freeCritRsrcOwners();

    status("Pending Offline: configuring ReroruVO environment");
    // As in doOnline, the cluster information is refreshed only after the current domain file has
    // been changed.
    if (telk_rmf::pRMDaemon != nullptr)
        telk_rmf::pRMDaemon->refreshClusterInfo(rmcp->getResourceManagerName());

    status("Pending Offline: start DIZ avorez");
    try {
        rebuildRMCcdb(iw);
    } catch (std::exception& e) {
        // The hub starts on the database it has.
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    threeTries([] { startSubsystems(nullptr, 1, "qvrmc"); });

    // False when an online attempt failed before connectGS succeeded; there is then no group to
    // leave and nothing to disconnect.
    if (gsConnected(rmcp)) {
        if (ReroruVOProvider* provider = rmcp->getGroupProvider()) {
            status("Pending Offline: leaving ReroruVO group");
            try {
                provider->goodbyeGroup();
            } catch (std::exception& e) {
                if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
            }
            // Also reached when the goodbye failed, so the provider does not keep pointing at the
            // domain.
            provider->setPeerDomainRcp(nullptr);
        }
        status("Pending Offline: disconnecting from Group Services");
        try {
            rmcp->disconnectGS();
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }

    status("Pending Offline: stopping Topology/Group Services subsystems");
    threeTries([] { stopSubsystems(1, "qvhags"); });
    threeTries([] { stopSubsystems(1, "qvhats"); });

    if (domain != nullptr) {
        status("Pending Offline: unconfiguring HATS/HAGS");
        const char* name = domain->getName();
        setClusterName(name);
        // Each row holds a command with its own message and error id. The try block is inside the
        // loop, so a failure for qvhats does not keep qvhags from being unconfigured.
        for (const auto& [command, message, error] :
             {std::tuple{kHatsCtrl, kMsgHatsCtrl, kErrHatsCtrl},
              std::tuple{kHagsCtrl, kMsgHagsCtrl, kErrHagsCtrl}}) {
            try {
                run_command(message, error, {command, "-d"}, clusterEnv(name));
            } catch (std::exception& e) {
                if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
            }
        }
        setClusterName(nullptr);
        domain->giveBackOnlineBorrow();
    }

    // After a failed online this is the domain's tree if the daemon had taken it over, otherwise
    // the one from before the attempt.
    if (telk_rmf::RMTree* old = rmcp->getTree()) rmcp->closeClusterTree(old);
    rmcp->setTree(rmcp->openClusterTree("IW"));

    status("Pending Offline: connecting to DIZ avorez");
    rmcp->RMapiInit();
    // The flag covers the time from the stop of the hub to this point, where the resource manager
    // API is up again.
    restart.done();
    rmcp->startCallbackThreads();

    if (domain != nullptr) {
        // Releases what getClassesWithAction set up at the end of the online sequence.
        domain->freeClassesWithAction();
        // Set last, so the domain shows 2 only when the hub is connected again and the callback
        // threads have been started.
        domain->setOpState(2);
    }
    status("Offline");
    log_error(RERORUVO_OFFLINE_ST, __FILE__, __LINE__, kCfdVersion, FFDC_STATE, nullptr, 0,
              nullptr);
}

// -------------------------------------------------------------- node scan

int PeerDomainRccp::nodeOpState(const PeerNodeRcp* node) {
    // Gives 2 for a node outside the group or when there is no provider to ask, 5 for a member
    // whose hub connection is not up, and 1 for a member with both.
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    if (provider == nullptr || node == nullptr) return 2;
    const int number = static_cast<int>(node->getNodeNumber());
    if (!provider->testMembership(number)) return 2;
    return provider->testVIZConnected(number) ? 1 : 5;
}

int PeerDomainRccp::scanNodes(void* arg, telk_rmf::RMRcp* rcp, int) {
    auto* scan = static_cast<NodeScan*>(arg);
    auto* node = dynamic_cast<PeerNodeRcp*>(rcp);
    // Returns 1 here as on the normal path, so an object that is no peer node is passed over like
    // any other.
    if (scan == nullptr || node == nullptr) return 1;
    const int state = nodeOpState(node);
    if (state == 1 || state == 4) {
        ++scan->online;
        const uint32_t number = node->getNodeNumber();
        // In lowestNode 0 means none found yet, so a node numbered 0 is counted but never becomes
        // the lowest. Online nodes 7, 0 and 3 leave online at 3 and take lowestNode from 7 to 3.
        if (number != 0 && (scan->lowestNode == 0 || number < scan->lowestNode))
            scan->lowestNode = number;
    }
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    // The local node is asked through pCurrentDomain and a remote one through the provider. This
    // is done whatever the node's state, so a node not counted as online can still set critRsrc.
    const bool local = pRmcp != nullptr && node->getNodeId() == pRmcp->getNodeId();
    CurrentDomain* current = pCurrentDomain;
    const int crit =
        local
            ? (current != nullptr ? current->hasCritRsrc() : 0)
            : (provider != nullptr ? provider->testCritRsrcActive(int(node->getNodeNumber())) : 0);
    // Only ever set, never cleared, so one node with a critical resource decides the result of the
    // whole scan.
    if (crit) scan->critRsrc = 1;
    return 1;
}

PeerDomainRccp::NodeScan PeerDomainRccp::scanLocalNodes() {
    NodeScan scan;
    // Without a peer-node class nothing is enumerated and the scan is returned as constructed.
    if (PeerNodeRccp* nodes = PeerNodeRccp::current()) nodes->enumerateRcps(scanNodes, &scan);
    return scan;
}

// ------------------------------------------------------------- StartNode

void PeerDomainRccp::fetchConfigFrom(PeerDomainRcp* domain,
                                     const std::vector<const char*>& addresses) {
    // Starts at a value other than 1, so a missing remote domain or an empty address list ends in
    // the same error as a failed fetch.
    uint32_t result = 3;
    RemoteDomain* remote = domain->getRemoteDomain();
    if (remote != nullptr && !addresses.empty()) {
        VIZTargetVector targets;
        // One operation is given all the addresses and yields a single result. That result is read
        // while targets is still in scope.
        auto* fetch = new UpdateConfigOp(addresses[0], 0, remote);
        targets.addTarget(fetch);
        for (const char* a : addresses) fetch->addIpAddr(a, kAddrEnd);
        targets.doParallelOperation(nullptr);
        result = fetch->getResult();
        if (result != 1 && pTrace) pTrace->recordInt32(kCfdErrors, 1, kTrcValues, int(result));
    }
    if (result != 1)
        CFDException("PeerDomainRccp::startNodeAction", __LINE__, __FILE__, 20, 27,
                     domain->getName());
}
