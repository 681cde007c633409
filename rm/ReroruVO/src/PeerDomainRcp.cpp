// A "Zyb.PeerDomain" resource and the state-change thread of its class.
#include "PeerDomainRcp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "ClassAttrOps.h"
#include "DomainObjects.h"
#include "GroupMessages.h"
#include "HubNodeTable.h"
#include "NetworkInterfaceRccp.h"
#include "ParallelOps.h"
#include "PeerDomainRccp.h"
#include "PeerNodeRccp.h"
#include "Propagation.h"
#include "RemoteOps.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "ReroruVOSubscriber.h"
#include "cfd_errors.h"
#include "cfd_files.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

// The peer-domain resource as the remote operations see it (the names of
// its operations are not the resource's own).
class RcpRemoteDomain final : public RemoteDomain {
  public:
    explicit RcpRemoteDomain(PeerDomainRcp* rcp);
    const char* getName() override;
    const qv_resource_handle_t* getResourceHandle() override;
    uint32_t getTSPort() override;
    uint32_t getGSPort() override;
    uint32_t getVIZPort() override;
    const char* getActiveVersion() override;
    uint32_t getMixedVersions() override;
    uint32_t getNodeNumber(uint64_t nodeId) override;
    DomainJournal* getJournal() override;
    void relJournal() override;
    void buildConfig(void** data, uint32_t* length) override;
    void getVersions(void** data, uint32_t* length) override;
    void releaseBlock(void* data) override;
    void configReceived(bool nodesChanged) override;

  private:
    // Borrowed, not owned: the resource creates this adapter in its constructor and deletes it in
    // its destructor, so the pointer holds for as long as the adapter exists.
    PeerDomainRcp* itsRcp;
};

namespace {

// Built on the first call and shared from then on by the persistent-attribute operations, so
// answering, notifying and reporting work from one description of the attributes.
const ResourceAttrTable& attrTable() {
    static const ResourceAttrTable table{peerDomainClassDef.pPersResAttrs,
                                         int(peerDomainClassDef.persResAttrCount), -1};
    return table;
}

// A borrow of the domain's versioned-update object, given back on every
// path.
class VerUpdScope {
  public:
    // Taking the borrow mounts the tree and counts one use, which the destructor undoes. Scopes
    // may nest, because only the last release drops the object. If getVerUpd throws, the scope was
    // never constructed and nothing is given back.
    explicit VerUpdScope(PeerDomainRcp* rcp) : itsRcp(rcp), itsVerUpd(rcp->getVerUpd()) {}
    ~VerUpdScope() { itsRcp->relVerUpd(); }
    // A copy would release the same borrow a second time and could drop the object while another
    // user still reads it.
    VerUpdScope(const VerUpdScope&) = delete;
    VerUpdScope& operator=(const VerUpdScope&) = delete;
    telk_rmf::RMVerUpd* get() const { return itsVerUpd; }

  private:
    PeerDomainRcp* itsRcp;
    telk_rmf::RMVerUpd* itsVerUpd;
};

// The class's state-change thread held for one change of the domain's
// definition, so that no online or StartNode starts on it meanwhile; none
// when another state change has it.
class StateChangeHold {
  public:
    // The outcome is remembered because the destructor may clear only a hold this object took.
    // Clearing unconditionally would end the state change of whoever has the thread. Construction
    // does not fail when the thread is taken, so the caller has to ask held().
    explicit StateChangeHold(PeerDomainRccp* rccp)
        : itsRccp(rccp), itsHeld(rccp->setStateChange() != nullptr) {}
    ~StateChangeHold() {
        if (itsHeld) itsRccp->clearStateChange();
    }
    StateChangeHold(const StateChangeHold&) = delete;
    StateChangeHold& operator=(const StateChangeHold&) = delete;
    bool held() const { return itsHeld; }

  private:
    PeerDomainRccp* itsRccp;
    bool itsHeld;
};

// The id the domain files name when the node is in no domain.
const char* noDomainId(PeerDomainRccp* rccp) {
    const char* id = rccp->getIWDomainId();
    // A null or empty id falls back to the literal, so callers get a non-empty word to write to
    // the default-domain file or to pass to rebuildRMCcdb.
    return id != nullptr && id[0] != '\0' ? id : "IW";
}

// Without a trace object the exception text is dropped; callers carry on either way.
void traceException(std::exception& e) {
    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
}

// Runs a step whose failure must not stop the ones after it.
template <typename Step>
void ignoringErrors(Step step) {
    // Only exceptions derived from std::exception are absorbed. Anything else leaves through the
    // caller.
    try {
        step();
    } catch (std::exception& e) {
        traceException(e);
    }
}

// The text form of the resource id is what recoverAfterRestart compares with the words in the
// domain files, and what getVerUpd passes to newDomainVerUpd. The buffer starts zeroed, and the
// returned string is a copy of it.
std::string idTextOf(const qv_resource_handle_t* handle) {
    char text[32] = {};
    cu_rsrc_id_to_string_1(cu_get_resource_id_ext_1(handle), text);
    return text;
}

const char* dynName(int id) {
    // Indexed by attribute id, so the order of the names has to match the numbering of the dynamic
    // attributes.
    static const char* const names[kPdDynResourceAttrs] = {"OpState", "ConfigChanged",
                                                           "OpQuorumState"};
    return id >= 0 && id < kPdDynResourceAttrs ? names[id] : "";
}

// The dynamic ids of a request: 0x10006 out of range, 2632-002 repeated,
// 0x10015 outside the resource's variety.
cu_error_t* dynIdError(SeenIds& seen, int id, uint32_t variety, const char* where) {
    // The range test comes first because the checks below use the id as an index. A null result
    // means the id is accepted; otherwise the caller owns the error and releases it.
    if (id < 0 || id >= kPdDynResourceAttrs) return commonError(0x10006, where, __LINE__);
    // The id is marked as seen before its variety is tested, so a second occurrence is reported as
    // repeated even when the first was refused. For ids 0, 0 the first goes on to the variety test
    // and the second gets 0x18004.
    if (!seen.first(id))
        return pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, dynName(id));
    // Varieties are bits of a 64-bit mask: variety 2 tests the bit with value 4. Shifting by more
    // than 63 is undefined in C++, so a larger variety is refused before the shift is evaluated.
    if (variety > 63 ||
        (peerDomainClassDef.pDynResAttrs[id].varieties & (uint64_t(1) << variety)) == 0)
        return commonError(0x10015, where, __LINE__);
    return nullptr;
}

}  // namespace

// Construction can take long: its last step may run a whole rejoin on the state-change thread and
// wait for it. Name, id text, remote domain and propagation are set up before that step because
// the rejoin and the fallback use them.
PeerDomainRcp::PeerDomainRcp(const qv_resource_handle_t* handle, const char* name,
                             PeerDomainRccp* rccp, uint32_t tsPort, uint32_t gsPort,
                             uint32_t vizPort, const char* activeVersion, uint32_t mixedVersions,
                             uint32_t variety)
    : telk_rmf::RMRcp(handle, rccp, variety),
      itsTSPort(tsPort),
      itsGSPort(gsPort),
      itsVIZPort(vizPort),
      itsMixedVersions(uint8_t(mixedVersions != 0)) {
    try {
        itsName = name != nullptr ? name : "";
        if (activeVersion != nullptr) itsActiveVersion = activeVersion;
        itsIdText = idTextOf(handle);
    } catch (std::bad_alloc&) {
        // Running out of memory is turned into the framework's own exception with ENOMEM, so the
        // creator of the resource handles one kind of error.
        throw telk_rmf::RMOperError("PeerDomainRcp::PeerDomainRcp", __LINE__, __FILE__, "strdup",
                                    ENOMEM);
    }
    // A domain without an active version gets the number 0 and keeps the text member as it was
    // initialised.
    itsActiveVersionNum = activeVersion != nullptr ? cvtVersionToNumeric(activeVersion) : 0;
    itsRemoteDomain = new RcpRemoteDomain(this);
    itsPropagation = new Propagation(this, rccp->getRmcp()->getNodeId());
    recoverAfterRestart();
}

// Two files decide what a restart does. If the default file does not name this domain, nothing
// happens. If both files name it, the node was online and a rejoin is tried. If only the default
// file does, or the rejoin fails, the services are stopped and an automatic propagation round
// starts.
void PeerDomainRcp::recoverAfterRestart() {
    char* defaultWord = nullptr;
    char* currentWord = nullptr;
    try {
        // A word that is still null after a failed read counts as no match, so a default file that
        // cannot be read leaves the domain alone.
        PeerDomainRccp::readDomainFile(kDefaultDomainFile, &defaultWord);
        PeerDomainRccp::readDomainFile(kCurrentDomainFile, &currentWord);
    } catch (std::exception& e) {
        traceException(e);
    }
    const bool meantOnline = defaultWord != nullptr && itsIdText == defaultWord;
    const bool wasOnline = currentWord != nullptr && itsIdText == currentWord;
    std::free(defaultWord);
    std::free(currentWord);
    if (!meantOnline) return;
    // Stored directly, not through setOpState, so nobody is notified of this starting value. The
    // later change to 1 or 2 goes through setOpState.
    itsOpState = 5;
    if (wasOnline) {
        // The rejoin changes the daemon's QV_CLUSTER_NAME, which only the
        // state-change thread does; nothing else holds it at start-up.
        if (StateChangeThread* thread = getRccp()->setStateChange()) {
            // Target 3 makes the thread's run() call rejoin() on this object.
            thread->setTarget(3, this);
            thread->start(nullptr);
            // The result is read only after the thread has ended, because run() writes it. The
            // constructor therefore does not return while the rejoin is still using the object.
            thread->join(nullptr);
            if (thread->rejoined()) return;
        }
    }
    // Reached when the node was not online before, when the state-change thread could not be had,
    // or when the rejoin failed and has undone its own steps.
    fallBackAndPropagate();
}

namespace {

// Whether both of the domain's services run: then a restarted daemon joins
// them again instead of starting them anew.
bool servicesBothActive() {
    // Both services must be reported and both must have status 1. One active service out of two
    // gives a count of 1 and the answer false, as does a reply that lists fewer than two.
    static const char* const names[] = {"qvhats", "qvhags"};
    ssStatus* list = nullptr;
    int n = 0;
    PeerDomainRccp::getSubsystemStatus(names, 2, &list, &n);
    int active = 0;
    for (int i = 0; i < n; ++i)
        if (list[i].status == 1) ++active;
    std::free(list);
    return n == 2 && active == 2;
}

// This is not the opposite of active: exactly one entry with status 2 is required. With any other
// status or an empty reply the answer is false, and rejoin() then leaves the subsystem as it is.
bool subsystemInactive(const char* name) {
    const char* const names[] = {name};
    ssStatus* list = nullptr;
    int n = 0;
    PeerDomainRccp::getSubsystemStatus(names, 1, &list, &n);
    const bool inactive = n == 1 && list[0].status == 2;
    std::free(list);
    return inactive;
}

void setStatus(const char* format, const char* name) {
    // The daemon object may not exist, in which case the status text is skipped. The format is
    // expected to hold one %s for the name.
    if (telk_rmf::pRMDaemon != nullptr) telk_rmf::pRMDaemon->setStatusString(format, name);
}

}  // namespace

// Runs on the state-change thread. Each step that needs undoing sets a flag once it has succeeded,
// and a failure is thrown into the single handler at the end, which undoes just the flagged steps.
// On success the borrow and the group connection stay in place for as long as the node is online.
bool PeerDomainRcp::rejoin() {
    ReroruVORmcp* rmcp = getRccp()->getRmcp();
    ReroruVOProvider* provider = rmcp->getGroupProvider();
    bool borrowed = false, connected = false, joined = false;
    bool madeNodes = false, madeNetIfs = false;
    try {
        // The versioned-update object stays lent for as long as the node is
        // online, as the online sequence keeps it.
        borrowForOnline();
        borrowed = true;
        if (!servicesBothActive())
            throw std::runtime_error("topology or group services not active");
        setStatus("Pending Online %s: connecting to Group Services", itsName.c_str());
        // The daemon's connection finds the domain's group services by the
        // variable, as the online sequence sets it.
        setenv(kClusterNameVariable, itsName.c_str(), 1);
        const int rc = rmcp->connectGS(0);
        // Cleared before the return code is looked at, so that success and failure both leave the
        // variable empty.
        setenv(kClusterNameVariable, "", 1);
        if (rc != 0)
            throw telk_rmf::RMOperError("PeerDomainRcp::rejoin", __LINE__, __FILE__, "connectGS",
                                        rc);
        connected = true;
        // Only an inactive qvrmc goes through the stop, rebuild and start sequence; a running one
        // is left untouched. The rebuild sits between stop and start so that the subsystem comes
        // up on the rebuilt data.
        if (subsystemInactive("qvrmc")) {
            setStatus("Pending Online %s: stopping resource managers", itsName.c_str());
            PeerDomainRccp::stopSubsystems(1, kRmGroup);
            setStatus("Pending Online %s: stopping DIZ avorez", itsName.c_str());
            PeerDomainRccp::stopSubsystems(1, "qvrmc");
            PeerDomainRccp::rebuildRMCcdb(itsIdText.c_str());
            setStatus("Pending Online %s: starting DIZ avorez", itsName.c_str());
            PeerDomainRccp::startSubsystems(this, 1, "qvrmc");
        }
        // Reading itsVerUpd directly is possible here because the online borrow taken at the start
        // keeps the object and its mounted tree in existence.
        HubNodeTable::setVIZDomainDefn(itsVerUpd->getTree());
        // Set before the join: getOpQuorumState, newGroupLeader and onlineNodeClass recognise the
        // current domain by this pointer, and the steps below depend on them. The handler takes it
        // back if a later step fails.
        pCurrentDomain = this;
        setStatus("Pending Online %s: joining ReroruVO group", itsName.c_str());
        if (provider == nullptr)
            throw telk_rmf::RMOperError("PeerDomainRcp::rejoin", __LINE__, __FILE__, "joinGroup",
                                        EINVAL);
        provider->setPeerDomainRcp(this);
        const du_di_rc_t jrc = provider->joinGroup();
        if (jrc != DU_DI_OK)
            throw telk_rmf::RMOperError("PeerDomainRcp::rejoin", __LINE__, __FILE__, "joinGroup",
                                        int(jrc));
        joined = true;
        // Classes a bind made outside the domain hold no tables: they are
        // made again over the domain's tree.
        PeerNodeRccp* nodes = PeerNodeRccp::current();
        if (nodes == nullptr || nodes->getTable() == nullptr) {
            deletePeerNodeClass();
            new PeerNodeRccp("Zyb.PeerNode", RM_OBJECT_BASIC, rmcp);
            // Set only after the class was made here, so the handler never deletes a class that
            // was already in use before the rejoin.
            madeNodes = true;
        }
        ensureInterfaceClass(rmcp, &madeNetIfs);
        // No tie-breaker class control point exists yet: nothing to activate.
        updateOpQuorumState();
        getClassesWithAction();
        du_di_provider_t leader{};
        // The member at position 0 is treated as the group's leader. If it is this node, the
        // leader's duty of finishing a version migration is taken up now, because the node may
        // have been leading without a change of leader being seen.
        if (provider->getMemberAt(0, &leader) == 1 &&
            uint32_t(leader._gs_provider_info._gs_node_number) == rmcp->getNodeNumber())
            newGroupLeader(int(rmcp->getNodeNumber()));
        // The members cleared this node's state when its old daemon left
        // the group, and the approval of a join tells it only once online:
        // the hub connection the join found away (it connects only after
        // the rejoin) and any owner are told here, as the online sequence
        // tells them.
        provider->broadcastNodeState(1);
        // The state becomes 1 only after the classes exist and the members have been told, since
        // onlineNodeClass starts to hand out live node resources from this moment.
        setOpState(1);
        setStatus("Online in %s", itsName.c_str());
        return true;
    } catch (std::exception& e) {
        traceException(e);
        // Repeated here because the failure may have come between setting the variable and
        // clearing it.
        setenv(kClusterNameVariable, "", 1);
        // The undo runs roughly backwards: scheduled work, classes, the current-domain pointer,
        // the group, the connection. The borrow goes last, since giving it back can delete the
        // versioned-update object whose tree the earlier steps worked on. Each step is shielded so
        // that one failure does not keep the rest from running.
        ignoringErrors([&] { unschedReEvalOpQuorumState(); });
        if (madeNetIfs) deleteInterfaceClass();
        if (madeNodes) deletePeerNodeClass();
        if (pCurrentDomain == static_cast<CurrentDomain*>(this)) pCurrentDomain = nullptr;
        // The provider can be null when the rejoin fails early, but the joined flag is set only
        // after a successful join and so implies that it is not.
        if (joined) ignoringErrors([&] { provider->goodbyeGroup(); });
        if (connected) ignoringErrors([&] { rmcp->disconnectGS(); });
        if (borrowed) ignoringErrors([&] { giveBackOnlineBorrow(); });
        return false;
    }
}

void PeerDomainRcp::fallBackAndPropagate() {
    // The node starts in no domain and the automatic round decides whether
    // it comes online.
    ignoringErrors([] { PeerDomainRccp::stopSubsystems(1, "qvhags"); });
    // Each stop is shielded on its own, so a service that cannot be stopped does not keep the
    // other from being stopped or qvrmc from being started again.
    ignoringErrors([] { PeerDomainRccp::stopSubsystems(1, "qvhats"); });
    ignoringErrors([&] { PeerDomainRccp::rebuildRMCcdb(noDomainId(getRccp())); });
    try {
        // Starting qvrmc and starting the round share one handler: if either fails there is no
        // round to wait for, and the domain has to be put in the offline state here.
        PeerDomainRccp::startSubsystems(nullptr, 1, "qvrmc");
        itsPropagation->startPropagation(kEndMajority, kPropagNoTimeLimit, kPropagAutomatic, 0, 0);
    } catch (std::exception& e) {
        traceException(e);
        ignoringErrors([&] { itsPropagation->freePropagTable(); });
        // Leaving state 5 matters because online, offline and attribute changes all depend on it.
        // The default file is rewritten as well, so that the next restart finds no match and does
        // not try the same recovery again.
        setOpState(2);
        ignoringErrors(
            [&] { PeerDomainRccp::changeDomainFile(kDefaultDomainFile, noDomainId(getRccp())); });
    }
}

// The order follows the dependencies: first whatever can still call into this object from another
// thread, then the borrows, then the current-domain state, and finally the objects owned through
// plain pointers.
PeerDomainRcp::~PeerDomainRcp() {
    // The propagation calls back into this object: it ends first.
    delete itsPropagation;
    itsPropagation = nullptr;
    // The worker may be inside a reservation: it ends with it.
    stopQuorumWorker();
    ignoringErrors([&] { unschedQuorumOps(); });
    freeCritRsrcOwners();
    ignoringErrors([&] { unschedPrepNewTelkVerGbl(); });
    invalidateNodeNameMap();
    // Borrows still open, such as the online one, are returned one at a time so that each mount of
    // the tree gets its unmount. The last release deletes the journal and the versioned-update
    // object and nulls both pointers, which makes the deletes further down do nothing. If a
    // release throws, those deletes still free the two.
    try {
        while (itsVerUpdUses > 0) relVerUpd();
    } catch (std::exception& e) {
        traceException(e);
    }
    if (pCurrentDomain == static_cast<CurrentDomain*>(this)) {
        ReroruVORmcp* rmcp = getRccp()->getRmcp();
        // The control point is moved back to the tree used outside a domain. The old tree is
        // closed only when it is not that tree already, as the IW tree is used by the class
        // whether or not a domain exists.
        ignoringErrors([&] {
            telk_rmf::RMTree* tree = rmcp->getTree();
            if (tree != nullptr && tree != rmcp->getIWTree()) rmcp->closeClusterTree(tree);
            rmcp->setTree(rmcp->openClusterTree("IW"));
        });
        pCurrentDomain = nullptr;
    }
    {
        // Made by the first committed update that reached this node.
        std::lock_guard<std::mutex> guard(itsHubTableLock);
        delete itsHubTable;
        itsHubTable = nullptr;
    }
    // The journal was constructed over the versioned-update object, so it goes first.
    delete itsJournal;
    delete itsVerUpd;
    delete itsRemoteDomain;
}

PeerDomainRccp* PeerDomainRcp::getRccp() {
    // The cast holds because the constructor accepts only a PeerDomainRccp and hands that same
    // object to the base class.
    return static_cast<PeerDomainRccp*>(telk_rmf::RMRcp::getRccp());
}

bool PeerDomainRcp::onlineUnderWay() {
    // The flag belongs to the class, so a state change of another domain counts here too. The
    // propagation is this domain's own.
    return getRccp()->getStateChangeFlag() != 0 || itsPropagation->isActive() != 0;
}

// ------------------------------------------------------------ attributes

void PeerDomainRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                       unsigned int count) {
    answerResourceAttrs(this, getRccp()->getTable(), attrTable(), getResourceVariety(), ids, count,
                        resp);
}

void PeerDomainRcp::enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                        int* ids, unsigned int count) {
    enableResourceNotification(this, getRccp()->getTable(), attrTable(), getResourceVariety(), resp,
                               ids, count);
}

void PeerDomainRcp::disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                         int* ids, unsigned int count) {
    disableResourceNotification(this, attrTable(), getResourceVariety(), resp, ids, count);
}

void PeerDomainRcp::reportPersAttributeValues(int* ids, unsigned int count,
                                              telk_rmf::RMAttributeValueResponse* resp) {
    reportResourceAttrs(this, getRccp()->getTable(), attrTable(), getResourceVariety(), ids, count,
                        resp);
}

void PeerDomainRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                                 rm_monitoring_data_t* data, unsigned int count) {
    // Tracks the ids of this request alone; an id monitored by an earlier request is not an error.
    SeenIds seen;
    std::vector<int> started;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(data[i].rm_attribute_id);
        if (cu_error_t* e =
                dynIdError(seen, id, getResourceVariety(), "startMonitoringResourceAttrs")) {
            resp->attributeValueErrorResponse(id, e);
            cu_rel_error_1(e);
            continue;
        }
        // Only ids that were not monitored yet are collected, so asking again for a monitored
        // attribute brings no value back. The bit is set before the report because
        // reportDynAttributeValues leaves out ids whose bit is clear. Monitoring ids 0 and 2 from
        // nothing gives the mask 1 + 4 = 5.
        if ((itsMonitored & (1u << id)) == 0) started.push_back(id);
        itsMonitored |= uint8_t(1u << id);
    }
    if (!started.empty()) reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    // Sent whether or not any value or error went out, so that an empty request is completed too.
    resp->responseComplete();
}

void PeerDomainRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                                unsigned int count) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e =
            dynIdError(seen, ids[i], getResourceVariety(), "stopMonitoringResourceAttrs");
        // Clearing a bit that is already clear is no error; only a bad or repeated id is. The
        // answer carries either the error or null for each id in the request.
        if (e == nullptr) itsMonitored &= uint8_t(~(1u << ids[i]));
        resp->attributeIdResponse(ids[i], e);
        cu_rel_error_1(e);
    }
    resp->responseComplete();
}

uint32_t PeerDomainRcp::getOpQuorumState() const {
    // Only the domain the node is online in has a quorum of its own.
    if (pCurrentDomain.load() != static_cast<const CurrentDomain*>(this)) return 2;
    return itsOpQuorumState;
}

void PeerDomainRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                             telk_rmf::RMAttributeValueResponse* resp) {
    // One slot per dynamic attribute is enough, because a repeated id is skipped and so no id can
    // take two slots.
    rm_attribute_value_t values[kPdDynResourceAttrs];
    unsigned n = 0;
    SeenIds seen;
    for (unsigned int i = 0; i < count && n < kPdDynResourceAttrs; ++i) {
        const int id = ids[i];
        // Bad, repeated and unmonitored ids are dropped silently. Callers that owe the client an
        // error have checked the ids beforehand.
        if (id < 0 || id >= kPdDynResourceAttrs || !seen.first(id) ||
            (itsMonitored & (1u << id)) == 0)
            continue;
        values[n] = rm_attribute_value_t{};
        values[n].rm_attribute_id = id;
        values[n].rm_data_type = QV_UINT32;
        values[n].rm_value.val_uint32 = id == kPdOpState         ? uint32_t(itsOpState)
                                        : id == kPdConfigChanged ? itsConfigChanged.load()
                                                                 : getOpQuorumState();
        ++n;
    }
    if (n == 0) return;
    // The same values go one of two ways: into the response of a request, or, with a null
    // response, out as a change notification to whoever monitors the resource.
    if (resp != nullptr)
        resp->attributeValueResponse(values, n);
    else
        notifyDynamicResourceAttrsModified(values, n);
}

void PeerDomainRcp::setOpState(int state) {
    // The exchange makes reading the old state and storing the new one a single step, so setting
    // the same state again triggers neither the trust update nor a notification.
    if (itsOpState.exchange(state) == state) return;
    // Online here: what its seeding trusted is the domain's now.
    if (state == 1) getRccp()->keepSeedTrust(itsIdText, nullptr);
    int id = kPdOpState;
    reportDynAttributeValues(&id, 1, nullptr);
}

// ---------------------------------------------------- the domain's journal

telk_rmf::RMVerUpd* PeerDomainRcp::getVerUpd() {
    // Each successful call needs one relVerUpd. The first borrower creates the object and its
    // journal, later ones share them, and each call mounts the tree once more.
    std::lock_guard<std::mutex> guard(itsVerUpdLock);
    if (itsVerUpd == nullptr) {
        itsVerUpd = newDomainVerUpd(itsIdText.c_str());
        itsJournal = new VerUpdJournal(itsVerUpd);
    }
    itsVerUpd->getTree()->mountTree();
    // Counted only after the mount succeeded, so a mount that throws leaves no use behind to be
    // released.
    ++itsVerUpdUses;
    return itsVerUpd;
}

void PeerDomainRcp::relVerUpd() {
    std::lock_guard<std::mutex> guard(itsVerUpdLock);
    // A release without an open borrow does nothing, which keeps the count from wrapping below
    // zero.
    if (itsVerUpdUses == 0) return;
    --itsVerUpdUses;
    itsVerUpd->getTree()->unmountTree();
    // With two borrows open, the first release only unmounts once and leaves the count at 1. The
    // second brings it to 0 and drops both objects, so a pointer obtained from getVerUpd or
    // getJournal must not be used after its own release.
    if (itsVerUpdUses == 0) {
        delete itsJournal;
        itsJournal = nullptr;
        delete itsVerUpd;
        itsVerUpd = nullptr;
    }
}

void PeerDomainRcp::borrowForOnline() {
    // At most one borrow is held for being online, however often this is called. The flag is set
    // after getVerUpd returned, so a failure leaves nothing to give back.
    if (itsOnlineBorrow.load()) return;
    getVerUpd();
    itsOnlineBorrow.store(true);
}

void PeerDomainRcp::giveBackOnlineBorrow() {
    // The exchange lets only one caller see true, so the online borrow is released once even if
    // the rejoin's cleanup and another path both ask for it.
    if (itsOnlineBorrow.exchange(false)) relVerUpd();
}

DomainJournal* PeerDomainRcp::getJournal() {
    // The journal lives only while a borrow is open, so this takes one on the caller's behalf. The
    // caller ends it with relJournal.
    getVerUpd();
    return itsJournal;
}

void PeerDomainRcp::relJournal() { relVerUpd(); }

// ------------------------------------------------------ persistent sets

void PeerDomainRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                       rm_attribute_value_t* values, unsigned int count) {
    // Held for the whole request, so that the checks, the stored row and the members change as one
    // with respect to other users of this lock.
    telk_rmf::lockRcp guard(this);
    const char* where = "PeerDomainRcp::setAttributeValues";
    // The online, StartNode and the propagation's threads read the name and
    // ports while the domain is still offline here.
    StateChangeHold hold(getRccp());
    // State 2 alone is not enough: a sequence may be about to start or a propagation may be
    // reading the values. If any of the three conditions fails, the changes are refused with
    // 0x10005. The hold lasts until this method returns, so the answer stays true while the row is
    // written.
    const bool offlineHere = itsOpState == 2 && hold.held() && itsPropagation->isActive() == 0;
    const uint32_t variety = getResourceVariety();
    // One slot per requested value, in request order. Null means no error so far, and the slots
    // are what the answers at the end are made from.
    std::vector<cu_error_t*> errors(count, nullptr);
    SeenIds seen;
    // What passes the framework's checks: only Name, TSPort and GSPort can.
    const char* newName = nullptr;
    // Starting from the current ports lets a request that changes one port be checked against the
    // other as it is now. If only TSPort is sent, gsPort still holds the present group-services
    // port when the pair is tested.
    uint32_t tsPort = itsTSPort, gsPort = itsGSPort;
    std::vector<unsigned> accepted;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(values[i].rm_attribute_id);
        if (id < 0 || id >= kPdResourceAttrs) {
            errors[i] = commonError(0x10006, where, __LINE__);
            continue;
        }
        const telk_rmf::RMPersAttrDefs& def = peerDomainClassDef.pPersResAttrs[id];
        if (!seen.first(id))
            errors[i] = pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, def.pName);
        else if (variety > 63 || (def.varieties & (uint64_t(1) << variety)) == 0)
            errors[i] = commonError(0x10015, where, __LINE__);
        else if ((def.properties & 0x20) != 0)
            errors[i] = commonError(0x10005, where, __LINE__);
        else if (values[i].rm_data_type != def.dataType)
            errors[i] = commonError(0x10014, where, __LINE__);
        // A domain's name and ports are what its running services were
        // configured with: they change only while it is offline here.
        else if (!offlineHere)
            errors[i] = commonError(0x10005, where, __LINE__);
        // Its own name again is no change, not a second domain of that name.
        else if (id == kPdName)
            errors[i] =
                values[i].rm_value.ptr_char != nullptr && itsName == values[i].rm_value.ptr_char
                    ? nullptr
                    : getRccp()->checkDomainName(values[i].rm_value.ptr_char, where);
        else if (PeerDomainRccp::validatePort(id == kPdTSPort ? &tsPort : &gsPort,
                                              values[i].rm_value.val_uint32, def.pName,
                                              &errors[i]) != 0)
            continue;
        if (errors[i] != nullptr) continue;
        // Points into the caller's request, not to a copy, and is used only within this call.
        if (id == kPdName) newName = values[i].rm_value.ptr_char;
        accepted.push_back(i);
    }
    // The ports as the define checks them: distinct, and none another
    // service's.
    if (tsPort != itsTSPort || gsPort != itsGSPort) {
        // The pair can be judged only after the loop, when both new values are known. Swapping the
        // two ports in one request therefore passes through no intermediate state where they are
        // equal.
        cu_error_t* e = nullptr;
        if (PeerDomainRccp::checkPortInUse(tsPort, gsPort, itsVIZPort, &e) != 0) {
            // A refused pair costs only the port attributes, each of which gets its own copy of
            // the error. A name accepted in the same request stays on the list and is still
            // written.
            std::vector<unsigned> kept;
            for (unsigned i : accepted) {
                const int id = int(values[i].rm_attribute_id);
                if (id == kPdTSPort || id == kPdGSPort)
                    cu_dup_error_1(e, &errors[i]);
                else
                    kept.push_back(i);
            }
            accepted.swap(kept);
            // Put back because these variables are copied into the members after the write, even
            // when only the name is left to change.
            tsPort = itsTSPort;
            gsPort = itsGSPort;
        }
        cu_rel_error_1(e);
    }
    std::vector<int> written;
    if (!accepted.empty()) {
        try {
            // Three parallel lists, where the same index means the same attribute. They hold
            // pointers into the class definition and into the request, so both have to stay in
            // place until setFieldsByKey returns.
            std::vector<char*> names;
            std::vector<qv_value_t*> stored;
            std::vector<qv_data_type_t> types;
            for (unsigned i : accepted) {
                const int id = int(values[i].rm_attribute_id);
                names.push_back(const_cast<char*>(peerDomainClassDef.pPersResAttrs[id].pName));
                stored.push_back(reinterpret_cast<qv_value_t*>(&values[i].rm_value));
                types.push_back(values[i].rm_data_type);
            }
            // The link and clusters line first: a rename they refuse leaves
            // the row as it was.
            if (newName != nullptr && itsName != newName)
                PeerDomainRccp::renameDomainDefn(itsName.c_str(), newName, itsIdText.c_str());
            // The domain's row is kept in the tree used outside a domain, not in the domain's own
            // tree. It has to be mounted around the access and unmounted on both ways out.
            telk_rmf::RMTree* tree = getRccp()->getRmcp()->getIWTree();
            tree->mountTree();
            try {
                qv_value_t key{};
                key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(getResourceHandle());
                getRccp()->getTable()->setFieldsByKey(key, QV_RSRC_HANDLE_PTR, names.data(),
                                                      stored.data(), types.data(),
                                                      unsigned(names.size()));
            } catch (...) {
                tree->unmountTree();
                // The rename was done before the row was written, so a failed write has to be
                // answered by the reverse rename. itsName still holds the old name at this point
                // because it is updated only after success.
                if (newName != nullptr && itsName != newName)
                    PeerDomainRccp::renameDomainDefn(newName, itsName.c_str(), itsIdText.c_str());
                throw;
            }
            tree->unmountTree();
            if (newName != nullptr) itsName = newName;
            itsTSPort = tsPort;
            itsGSPort = gsPort;
            for (unsigned i : accepted) written.push_back(int(values[i].rm_attribute_id));
        } catch (std::exception& ex) {
            // All accepted attributes go to the table in one call, so they fail together and each
            // gets a copy of the same error.
            cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &e);
            for (unsigned i : accepted) cu_dup_error_1(e, &errors[i]);
            cu_rel_error_1(e);
        }
    }
    for (unsigned int i = 0; i < count; ++i) {
        resp->attributeIdResponse(int(values[i].rm_attribute_id), errors[i]);
        cu_rel_error_1(errors[i]);
    }
    resp->responseComplete();
    // Nothing stored means nothing to announce. The client has its answer by now, and the
    // notifications follow it.
    if (written.empty()) return;
    reportPersAttributeValues(written.data(), unsigned(written.size()), nullptr);
    if ((itsMonitored & (1u << kPdConfigChanged)) != 0) {
        // ConfigChanged is a pulse: it is 1 only while the notification is built and then falls
        // back to 0. Somebody who starts monitoring afterwards reads 0, while a current monitor
        // receives the 1.
        itsConfigChanged = 1;
        int id = kPdConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
        itsConfigChanged = 0;
    }
}

// ------------------------------------------------- control operations

namespace {

// The end criterion an online request's option element selects.
constexpr uint32_t kDefaultEndCriterion = 1;
// Applies unless the options are exactly two QV_UINT32 elements, in which case the second element
// replaces it.
constexpr uint32_t kDefaultTimeLimit = 120;
// A configuration version a node reports that says nothing: not known, or
// the no-configuration marker.
bool validVersion(uint64_t v) { return v != 0 && v != kNoConfigVersion; }

// Takes over the error: it is released once it has been sent, so the caller must not use or
// release it afterwards.
void answer(telk_rmf::RMSimpleResponse* resp, cu_error_t* e) {
    resp->simpleResponse(e);
    cu_rel_error_1(e);
}

// The StartNode input: domain name, handle, version, start index 0, the
// count of this node's addresses and the addresses.
class StartNodeInput {
  public:
    // The elements point to the given name and handle and do not copy them, so both have to
    // outlive this object. Callers keep the interface list alive for the same span as well.
    StartNodeInput(const char* name, const qv_resource_handle_t* handle, uint64_t version,
                   NetIfInfo** interfaces, uint64_t localNodeId) {
        qv_structured_data_element_t addresses[kStartNodeAddresses] = {};
        int n = 0;
        bldIpAddrList(interfaces, nullptr, localNodeId, addresses, &n, kStartNodeAddresses);
        itsBlock.resize(sizeof(qv_structured_data_t) +
                        (5 + n) * sizeof(qv_structured_data_element_t));
        // The header and its elements share one zero-filled block. With two addresses it carries 5
        // + 2 = 7 elements, with the count 2 in element 4 and the addresses in elements 5 and 6.
        auto* sd = get();
        sd->element_count = 5 + uint32_t(n);
        sd->elements[0].data_type = QV_CHAR_PTR;
        sd->elements[0].value.ptr_char = const_cast<char*>(name);
        sd->elements[1].data_type = QV_RSRC_HANDLE_PTR;
        sd->elements[1].value.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
        sd->elements[2].data_type = QV_UINT64;
        sd->elements[2].value.val_uint64 = version;
        sd->elements[3].data_type = QV_UINT32;
        sd->elements[3].value.val_uint32 = 0;
        sd->elements[4].data_type = QV_UINT32;
        sd->elements[4].value.val_uint32 = uint32_t(n);
        for (int i = 0; i < n; ++i) sd->elements[5 + i] = addresses[i];
    }
    qv_structured_data_t* get() { return reinterpret_cast<qv_structured_data_t*>(itsBlock.data()); }

    // The number of this node's addresses the input carries.
    uint32_t addressCount() { return get()->elements[4].value.val_uint32; }

  private:
    static constexpr int kStartNodeAddresses = 11;
    // Sized once in the constructor and not resized later, so the pointer from get() stays valid
    // for the life of the object.
    std::vector<unsigned char> itsBlock;
};

// The domain's committed version and interface records, freed at the end.
struct DomainInterfaces {
    // The two members have their zero defaults before this body runs, and getConfigInfo then fills
    // them from one commit. The object has to live as long as anything made from the list is in
    // use.
    explicit DomainInterfaces(PeerDomainRcp* domain) { domain->getConfigInfo(&version, &list); }
    ~DomainInterfaces() { freeNetIfInfo(list); }
    DomainInterfaces(const DomainInterfaces&) = delete;
    DomainInterfaces& operator=(const DomainInterfaces&) = delete;
    uint64_t version = 0;
    NetIfInfo* list = nullptr;
};

// A StartNode target for every node of `interfaces` that `wanted` picks,
// named by `nameOf` and placed at each of that node's addresses.
template <typename Wanted, typename NameOf>
void addStartTargets(VIZTargetVector& targets, NetIfInfo* interfaces, RemoteDomain* domain,
                     Wanted wanted, NameOf nameOf) {
    // The list has one entry per interface, so a node can appear several times. Its first usable
    // entry creates the target and later ones only add addresses. A node with three interfaces,
    // one of them placed at kAddrNone, ends up as one target with two addresses.
    for (NetIfInfo* i = interfaces; i != nullptr; i = i->next) {
        if (i->ipAddress == nullptr) continue;
        VIZTargetInfo* target = targets.getTargetByNodeId(i->nodeId);
        if (target == nullptr) {
            // The choice is made only while the node has no target, so a node that was turned down
            // is asked about again for each of its interfaces.
            if (!wanted(i->nodeId)) continue;
            const std::string name = nameOf(i);
            target = new StartNodeOp(name.c_str(), i->nodeId, nullptr, 0, domain);
            targets.addTarget(target);
        }
        const int position = mapIpAddrType(i);
        if (position != kAddrNone) target->addIpAddr(i->ipAddress, position);
    }
}

}  // namespace

bool PeerDomainRcp::peerNodeOnline(uint64_t nodeId) {
    PeerNodeRccp* nodes = onlineNodeClass();
    // A domain that is not online here has no live node resources, so its nodes all count as not
    // online.
    if (nodes == nullptr) return false;
    PeerNodeRcp* node = nodes->findRcpByNodeId(nodeId);
    // A member of the group whose VIZ connection is not up yet (op state 5)
    // may still need its start.
    return node != nullptr && PeerDomainRccp::nodeOpState(node) == 1;
}

void PeerDomainRcp::online(telk_rmf::RMSimpleResponse* resp, unsigned long long*, unsigned int,
                           qv_structured_data_t* options) {
    const char* where = "PeerDomainRcp::online";
    uint32_t criterion = kDefaultEndCriterion;
    uint32_t timeLimit = kDefaultTimeLimit;
    bool forceNew = false;
    // Options of any other shape are not refused; the defaults of criterion 1 and limit 120 apply
    // instead.
    if (options != nullptr && options->element_count == 2 &&
        options->elements[0].data_type == QV_UINT32 &&
        options->elements[1].data_type == QV_UINT32) {
        const uint32_t v = options->elements[0].value.val_uint32;
        if (v > 3) {
            answer(resp, pkg_error(24, 49, where, __LINE__, __FILE__, nullptr, int(v)));
            return;
        }
        // 0, 1, 2 select criteria 1, 2, 3; 3 is criterion 3 in a round of
        // its own.
        criterion = v == 3 ? uint32_t(kEndLocal) : v + 1;
        forceNew = v == 3;
        timeLimit = options->elements[1].value.val_uint32;
        // A round of its own cannot start beside a running one, whatever
        // else is online.
        if (forceNew && itsPropagation->isActive()) {
            answer(resp, pkg_error(13, 21, where, __LINE__, __FILE__, nullptr));
            return;
        }
    }
    // A node can be online in one domain at a time. The error names the other domain, while a
    // repeated request for this one goes on.
    if (PeerDomainRcp* other = getRccp()->findOnlineRcp(); other != nullptr && other != this) {
        answer(resp, pkg_error(13, 20, where, __LINE__, __FILE__, nullptr, other->getName()));
        return;
    }
    // Errors from the propagation, the removals and the node starts are gathered here and answered
    // as one composite at the end, since a failure on some nodes does not stop this node.
    telk_rmf::RMErrorList errors(8);
    StateChangeThread* thread = nullptr;
    {
        // One borrow spans the whole sequence, so the nested borrows of the helpers reuse the
        // mounted object and do not build and drop it each time.
        VerUpdScope borrowed(this);
        bool goOn = true;
        // A domain already online here skips the propagation unless criterion 3 was asked for. In
        // that case thread stays null, and the request only starts the nodes that are not online
        // yet.
        if (itsOpState != 1 || criterion == kEndLocal) {
            if (itsPropagation->isActive()) {
                // Tested again because a round may have begun since the options were examined.
                if (forceNew) {
                    answer(resp, pkg_error(13, 21, where, __LINE__, __FILE__, nullptr));
                    invalidateNodeNameMap();
                    return;
                }
                // A return of 1 means that the running round has taken over the new criterion and
                // limit. The request is then answered at once and that round carries it on. With
                // any other result the method goes on to seek a state change of its own.
                if (itsPropagation->updatePropagationParms(criterion, timeLimit) == 1) {
                    invalidateNodeNameMap();
                    resp->simpleResponse(nullptr);
                    return;
                }
            }
            thread = getRccp()->setStateChange();
            // From here on the state change is held, and every way out has to clear it or hand it
            // to onlineNode. Otherwise no later online or offline could get the thread.
            if (thread == nullptr) {
                answer(resp, pkg_error(13, 21, where, __LINE__, __FILE__, nullptr));
                invalidateNodeNameMap();
                return;
            }
            try {
                goOn = propagateBeforeOnline(criterion, timeLimit, &errors);
            } catch (...) {
                getRccp()->clearStateChange();
                invalidateNodeNameMap();
                throw;
            }
        }
        if (goOn) {
            try {
                startOtherNodes(&errors);
            } catch (...) {
                if (thread != nullptr) getRccp()->clearStateChange();
                invalidateNodeNameMap();
                throw;
            }
            // Outside the try block on purpose of ownership: onlineNode clears the state change
            // itself if it fails, and after a successful start the thread clears it when it ends.
            if (thread != nullptr) onlineNode(thread);
        } else if (thread != nullptr) {
            getRccp()->clearStateChange();
        }
        invalidateNodeNameMap();
    }
    if (errors.getNumErrors() == 0) {
        resp->simpleResponse(nullptr);
        return;
    }
    char* locale = nullptr;
    // If the client's locale cannot be had, the composite is built with none.
    if (resp->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0) locale = nullptr;
    cu_error_t* all = errors.getCompositeError(nullptr, 21, nullptr, locale);
    answer(resp, all);
}

bool PeerDomainRcp::propagateBeforeOnline(uint32_t criterion, uint32_t timeLimit,
                                          telk_rmf::RMErrorList* errors) {
    const char* where = "PeerDomainRcp::online";
    // Frees the propagation table however this method is left. It runs at the very end, after the
    // errors have been moved out and removeFromNewerNodes has walked the table.
    struct TableRelease {
        Propagation* p;
        ~TableRelease() { p->freePropagTable(); }
    } release{itsPropagation};
    itsPropagation->startPropagation(criterion, timeLimit, kPropagRequested, 0, 1);
    itsPropagation->waitCompletion();
    bool goOn = true;
    // An incomplete round stops the online, while a complete one with errors on some nodes only
    // adds a heading and goes on. The heading is added before the single errors are moved, so it
    // comes ahead of them in the list.
    if (!itsPropagation->isPropagationComplete()) {
        cu_error_t* e = pkg_error(15, 46, where, __LINE__, __FILE__, nullptr);
        errors->addError(e);
        cu_rel_error_1(e);
        goOn = false;
    } else if (itsPropagation->getNumErrors() != 0) {
        cu_error_t* e = pkg_error(15, 47, where, __LINE__, __FILE__, nullptr);
        errors->addError(e);
        cu_rel_error_1(e);
    }
    errors->moveErrors(itsPropagation);
    if (goOn) removeFromNewerNodes(errors);
    return goOn;
}

void PeerDomainRcp::removeFromNewerNodes(telk_rmf::RMErrorList* errors) {
    // Offline nodes that hold a newer configuration than the one this node
    // brings online would bring theirs back: their definition goes, and
    // the StartNode that follows seeds them again.
    const uint64_t local = getConfigVersion();
    VIZTargetVector targets;
    // Guards the walk through the table only. It is released before the remote removal, which can
    // take long and does not need the table.
    itsPropagation->lock();
    try {
        VerUpdScope borrowed(this);
        for (PropagTableEntry* e = itsPropagation->getPropagTable(); e != nullptr; e = e->next) {
            // Only entries that finished, are not stale and hold a known version above the local
            // one count. With local version 7, a node reporting 9 is picked, while 7, 5, 0 and the
            // no-configuration marker are passed over.
            if (e->getState() != ENTRY_FINISHED || (e->flags & kPropagStale) != 0 ||
                !validVersion(e->version) || e->version <= local || e->addresses == nullptr)
                continue;
            NodeList* list = PeerNodeRccp::getNodeList(kNodeListName | kNodeListHandle,
                                                       borrowed.get()->getTree(), e->nodeId);
            // A node that this configuration does not define is left alone, as there is no
            // resource handle to address it with.
            if (list == nullptr || list->count == 0) {
                freeNodeList(list);
                continue;
            }
            // A reference into the list, so the name and handle have to be handed to the target
            // before the list is freed.
            const NodeListEntry& node = list->entries[0];
            auto* target =
                new HarvestInfo(node.nodeName != nullptr ? node.nodeName : e->addresses->address);
            target->setNodeId(e->nodeId);
            target->setResourceHandle(&node.resourceHandle);
            freeNodeList(list);
            bool first = true;
            for (PropagAddress* a = e->addresses; a != nullptr; a = a->next) {
                // Placing the first address in front and the others behind it keeps the order of
                // the table entry.
                target->addIpAddr(a->address, first ? kAddrFront : kAddrEnd);
                first = false;
            }
            target->hasBeenSeeded(1);
            targets.addTarget(target);
        }
    } catch (...) {
        itsPropagation->unlock();
        throw;
    }
    itsPropagation->unlock();
    if (targets.getNumTargets() == 0) return;
    getRccp()->removeConfigRemoteNodes(itsName.c_str(), getResourceHandle(), &targets);
    errors->moveErrors(&targets);
}

void PeerDomainRcp::startOtherNodes(telk_rmf::RMErrorList* errors) {
    // Declared before the input and the targets that are built from it, so it is destroyed after
    // them.
    DomainInterfaces config(this);
    const uint64_t localNode = getRccp()->getRmcp()->getNodeId();
    StartNodeInput input(itsName.c_str(), getResourceHandle(), config.version, &config.list,
                         localNode);
    VIZTargetVector targets;
    addStartTargets(
        targets, config.list, getRemoteDomain(),
        // Nodes online in the domain need no start.
        [&](uint64_t node) {
            return node != localNode && !(itsOpState == 1 && peerNodeOnline(node));
        },
        [&](const NetIfInfo* i) {
            const std::string name = getNodeName(i->nodeId);
            // A node without a known name is shown under its address, so errors about it can still
            // be told apart.
            return name.empty() ? std::string(i->ipAddress) : name;
        });
    if (targets.getNumTargets() == 0) return;
    targets.doParallelOperation(input.get());
    // Failed starts are recorded under one heading and not thrown, so the online of this node
    // continues.
    if (targets.getNumErrors() == 0) return;
    cu_error_t* e = pkg_error(13, 48, "PeerDomainRcp::online", __LINE__, __FILE__, nullptr);
    errors->addError(e);
    cu_rel_error_1(e);
    errors->moveErrors(&targets);
}

// Starts one node, with the same input as the start of all the others. Unlike there, failing to
// find an address is thrown, while errors of the start itself are moved to the caller's list
// without a heading.
void PeerDomainRcp::startPeerNode(const char* name, uint64_t nodeId,
                                  telk_rmf::RMErrorList* errors) {
    const char* where = "PeerNodeRcp::online";
    DomainInterfaces config(this);
    StartNodeInput input(itsName.c_str(), getResourceHandle(), config.version, &config.list,
                         getRccp()->getRmcp()->getNodeId());
    // The node answers at these addresses.
    if (input.addressCount() == 0)
        throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "pSd->elements[4].value.val_uint32",
                                    EINVAL);
    VIZTargetVector targets;
    addStartTargets(
        targets, config.list, getRemoteDomain(), [&](uint64_t node) { return node == nodeId; },
        [&](const NetIfInfo*) { return std::string(name != nullptr ? name : ""); });
    // Nothing was picked when no interface entry with an address carries this node id.
    if (targets.getNumTargets() == 0)
        throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "Cannot find target node IP address",
                                    ENOENT);
    targets.doParallelOperation(input.get());
    errors->moveErrors(&targets);
}

void PeerDomainRcp::offline(telk_rmf::RMSimpleResponse* resp, rm_offline_opts_t,
                            qv_structured_data_t* options) {
    const bool force = options != nullptr && options->element_count == 1 &&
                       options->elements[0].data_type == QV_UINT32 &&
                       options->elements[0].value.val_uint32 == 1;
    // The state picks the way: an online domain is stopped through the group, a pending one by
    // stopping its propagation. In any other state there is nothing to stop and the request simply
    // succeeds.
    if (itsOpState == 1) {
        // Every node stops the domain when the group protocol delivers the
        // request, this one too.
        ReroruVOProvider* provider = getRccp()->getRmcp()->getGroupProvider();
        if (provider == nullptr)
            throw telk_rmf::RMOperError("PeerDomainRcp::offline", __LINE__, __FILE__,
                                        "send_message", EINVAL);
        groupMessage_send_t segment;
        du_di_proposal_info_t proposal;
        provider->setup_send_message_proposal(
            &proposal, &segment, force ? StopDomainRequest_Force : StopDomainRequest, 0, nullptr);
        // Only the sending is checked. The client is answered once the request is on its way, not
        // when the nodes have stopped.
        const int rc = provider->send_message(&proposal);
        if (rc != 0)
            throw telk_rmf::RMOperError("PeerDomainRcp::offline", __LINE__, __FILE__,
                                        "send_message", rc);
    } else if (itsOpState == 5) {
        // A return of 0 means that there was no round to stop, so the request is refused with the
        // same message as when another state change is under way.
        if (itsPropagation->stopPropagation() == 0) {
            answer(resp, pkg_error(13, 21, "PeerDomainRcp::offline", __LINE__, __FILE__, nullptr));
            return;
        }
    }
    resp->simpleResponse(nullptr);
}

void PeerDomainRcp::reset(telk_rmf::RMSimpleResponse* resp, qv_structured_data_t*) {
    // The client is answered first. The two states that follow make monitors see a full passage to
    // offline, even if the domain was at 2 already; no service is stopped here.
    resp->simpleResponse(nullptr);
    setOpState(6);
    setOpState(2);
}

void PeerDomainRcp::onlineNode(StateChangeThread* thread) {
    // online() hands in a state change that it already holds, while other callers pass null and
    // have it taken here. Either way this method is responsible for it until the thread runs.
    if (thread == nullptr) thread = getRccp()->setStateChange();
    if (thread == nullptr) CFDException("PeerDomainRcp::onlineNode", __LINE__, __FILE__, 14, 21);
    try {
        thread->setTarget(1, this);
        // A domain online here already (a forced local configuration
        // pushed from an online node) stays online: the thread then finds
        // nothing to do instead of running the sequence again.
        if (itsOpState != 1) setOpState(5);
        // Written before the thread starts, so that a restart in the middle of the sequence finds
        // the domain named as the one meant to be online.
        PeerDomainRccp::changeDomainFile(kDefaultDomainFile, itsIdText.c_str());
        // From a successful start on, run() clears the state change. Only a failure up to this
        // point is cleared here.
        thread->start(nullptr);
    } catch (...) {
        getRccp()->clearStateChange();
        throw;
    }
}

// Takes over targets in all cases: they go to the thread for the removal, or are deleted here when
// no removal is wanted or the start fails.
void PeerDomainRcp::offlineNode(int removeDomain, VIZTargetVector* targets) {
    StateChangeThread* thread = getRccp()->setStateChange();
    if (thread == nullptr) {
        delete targets;
        CFDException("PeerDomainRcp::offlineNode", __LINE__, __FILE__, 13, 21);
    }
    try {
        // Has to come before setRemoveDomain, because setTarget resets the removal flag.
        thread->setTarget(2, this);
        if (removeDomain)
            thread->setRemoveDomain(targets);
        else
            delete targets;
        // They are gone or belong to the thread now; without the null the handler below would
        // delete them a second time.
        targets = nullptr;
        setOpState(6);
        // Once the file no longer names the domain, a restart during the sequence does not bring
        // it online again.
        PeerDomainRccp::changeDomainFile(kDefaultDomainFile, noDomainId(getRccp()));
        thread->start(nullptr);
    } catch (...) {
        delete targets;
        getRccp()->clearStateChange();
        throw;
    }
}

uint64_t PeerDomainRcp::getConfigVersion() {
    // Declared before the read lock, so the lock is let go first and the object it belongs to can
    // be dropped only afterwards.
    VerUpdScope scope(this);
    unsigned long long v = 0;
    VerUpdReadLock held(scope.get());
    scope.get()->getCommittedVersion(&v);
    return v;
}

void PeerDomainRcp::getConfigInfo(uint64_t* version, NetIfInfo** list) {
    VerUpdScope scope(this);
    unsigned long long v = 0;
    // The version and the interfaces of one commit.
    VerUpdReadLock held(scope.get());
    scope.get()->getCommittedVersion(&v);
    // Either output may be null. The list becomes the caller's, to be freed with freeNetIfInfo as
    // DomainInterfaces does.
    if (list != nullptr) ::getNetIfInfo(list, scope.get()->getTree(), nullptr);
    if (version != nullptr) *version = v;
}

// The online domain's peer-node class, none when this is not it.
PeerNodeRccp* PeerDomainRcp::onlineNodeClass() {
    // Both tests are needed: rejoin() sets the pointer well before the state reaches 1, and in
    // between the node lookups still have to use the stored map.
    if (pCurrentDomain != static_cast<CurrentDomain*>(this) || itsOpState != 1) return nullptr;
    return PeerNodeRccp::current();
}

std::string PeerDomainRcp::getNodeName(uint64_t nodeId) {
    // Online, the live node resources answer and the map is not consulted, even for an unknown id.
    // Otherwise the map built from the domain's tree answers. An unknown node gives an empty
    // string.
    if (PeerNodeRccp* nodes = onlineNodeClass()) {
        PeerNodeRcp* node = nodes->findRcpByNodeId(nodeId);
        return node != nullptr ? node->getName() : "";
    }
    // The name found belongs to the map, so it is copied into the returned string while the lock
    // still keeps invalidateNodeNameMap from freeing it.
    std::lock_guard<std::mutex> guard(itsNodeIdMapLock);
    buildNodeIdMap();
    const char* name = PeerNodeRccp::lookupNodeName(itsNodeIdMap, nodeId);
    return name != nullptr ? name : "";
}

int PeerDomainRcp::getNodeNumber(uint64_t nodeId) {
    if (PeerNodeRccp* nodes = onlineNodeClass()) {
        PeerNodeRcp* node = nodes->findRcpByNodeId(nodeId);
        return node != nullptr ? int(node->getNodeNumber()) : -1;
    }
    std::lock_guard<std::mutex> guard(itsNodeIdMapLock);
    buildNodeIdMap();
    const uint32_t number = PeerNodeRccp::lookupNodeNumber(itsNodeIdMap, nodeId);
    // The lookup reports a missing node as 0xFFFFFFFF, which becomes -1 here, the same answer that
    // the online branch gives.
    return number == 0xFFFFFFFFu ? -1 : int(number);
}

void PeerDomainRcp::buildNodeIdMap() {
    // Called with itsNodeIdMapLock held. The map is built once and kept until it is invalidated.
    // Building it takes the lock of the versioned-update object inside the map lock, so code
    // holding the former must not ask for the latter.
    if (itsNodeIdMap != nullptr) return;
    VerUpdScope scope(this);
    PeerNodeRccp::getNodeIdMap(scope.get()->getTree(), 0, &itsNodeIdMap, 1);
}

void PeerDomainRcp::invalidateNodeNameMap() {
    // Needed after the configuration has changed, since a finished map is not compared with the
    // tree again. The next lookup builds a new one.
    std::lock_guard<std::mutex> guard(itsNodeIdMapLock);
    PeerNodeRccp::freeNodeIdMap(itsNodeIdMap);
    itsNodeIdMap = nullptr;
}

void PeerDomainRcp::exitAndRestart(int status, int syslogRow, int eventType, const char* file,
                                   int line, const char* version, const void* detail,
                                   int detailLength, int stopGroupServices) {
    // This method does not return. Each step before the exit has its own handler, so that a
    // failure in one cannot keep the process from ending.
    try {
        PeerDomainRccp::disableOnlineAutoStart();
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    if (stopGroupServices) {
        try {
            PeerDomainRccp::stopSubsystems(1, "qvhags");
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
    // A row of -1 means that no system log entry is wanted; the trace still records the status.
    if (syslogRow != -1)
        log_error(syslogRow, file, line, version, eventType, detail, detailLength, nullptr);
    if (pTrace) pTrace->recordInt32(kCfdErrors, 1, kTrcExit, status);
    // The last state change's thread has ended but is not collected until
    // the next one starts; taking the state change collects it (never waits
    // for a sequence that still runs, nor for this thread itself).
    try {
        if (PeerDomainRccp* rccp = getRccp()) rccp->setStateChange();
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    // No static destructor may run under the threads still working: the
    // subsystem controller sees the status all the same.
    ::_exit(status);
}

// ------------------------------------------------ the current domain

void PeerDomainRcp::newGroupLeader(int nodeNumber) {
    // A new leader finishes a migration the old one left unfinished.
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    ReroruVORmcp* rmcp = getRccp()->getRmcp();
    // All of this has to hold: the new leader is this node, the domain is the current one, and a
    // change of the active version is under way. On the other members the call does nothing.
    if (rmcp != nullptr && uint32_t(nodeNumber) == rmcp->getNodeNumber() &&
        pCurrentDomain.load() == this && nodes != nullptr && nodes->isActiveVersionChanging() != 0)
        schedPrepNewTelkVerGbl(1);
}

// Collects the defined nodes that are neither in the given membership nor this node, which are
// those the group cannot reach. With nodes 1, 2 and 3 defined, 1 local and 1 and 2 in the group,
// the result is node 3. The caller owns the result, which is null when there is nobody to tell.
VIZTargetVector* PeerDomainRcp::removalTargets(const du_di_membership_t* providers) {
    NodeList* list = nullptr;
    {
        VerUpdScope borrowed(this);
        list = PeerNodeRccp::getNodeList(
            kNodeListName | kNodeListNumber | kNodeListInterfaces | kNodeListHandle,
            borrowed.get()->getTree(), nullptr);
    }
    auto* targets = new VIZTargetVector();
    try {
        for (uint32_t n = 0; list != nullptr && n < list->count; ++n) {
            const NodeListEntry& node = list->entries[n];
            bool member = false;
            // A null membership makes nobody a member, so every node but this one becomes a
            // target.
            for (unsigned i = 0; providers != nullptr && i < providers->gs_count && !member; ++i)
                member = uint32_t(providers->gs_providers[i]._gs_provider_info._gs_node_number) ==
                         node.nodeNumber;
            if (member || node.nodeId == getRccp()->getRmcp()->getNodeId()) continue;
            auto* target = new HarvestInfo(node.nodeName != nullptr ? node.nodeName : "");
            targets->addTarget(target);
            target->setNodeId(node.nodeId);
            target->setResourceHandle(&node.resourceHandle);
            for (NetIfInfo* i = node.interfaces; i != nullptr; i = i->next) {
                const int position = mapIpAddrType(i);
                if (i->ipAddress != nullptr && position != kAddrNone)
                    target->addIpAddr(i->ipAddress, position);
            }
            target->hasBeenSeeded(1);
        }
    } catch (...) {
        // The list is freed here and again on the normal way out; the targets are built while it
        // still exists, as their data is read from it.
        freeNodeList(list);
        delete targets;
        throw;
    }
    freeNodeList(list);
    if (targets->getNumTargets() == 0) {
        delete targets;
        return nullptr;
    }
    return targets;
}

void PeerDomainRcp::applyNodeTableChanges(int operation) {
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    if (nodes == nullptr) return;
    std::lock_guard<std::mutex> guard(itsHubTableLock);
    // Made when first needed and kept for later changes. It is given a function and not a tree, so
    // the tree is looked up when the table asks for it.
    if (itsHubTable == nullptr)
        itsHubTable =
            new HubNodeTable([] { return pRmcp != nullptr ? pRmcp->getTree() : nullptr; });
    for (const NodeChange& c : nodes->getNodeChanges()) {
        // Changes of other operations stay in the class's list for the call that names them.
        if (c.operation != operation) continue;
        // These are pointers into the host names of the change, valid only within this turn of the
        // loop.
        std::vector<const char*> names;
        for (const std::string& n : c.hostNames) names.push_back(n.c_str());
        itsHubTable->addNodeToChgList(operation, c.nodeId, c.nodeNumber, names.data(),
                                      uint32_t(names.size()));
    }
    // Called once after the changes of this operation have been queued, so they are applied
    // together.
    itsHubTable->chgVIZDomainDefn(operation);
}

void PeerDomainRcp::freeNodeChanges() {
    // The changes are kept in two places, the node class and the hub table, and both are emptied
    // so that a later update does not meet old entries.
    if (PeerNodeRccp* nodes = PeerNodeRccp::current()) nodes->freeNodeChanges();
    std::lock_guard<std::mutex> guard(itsHubTableLock);
    if (itsHubTable != nullptr) itsHubTable->freeNodeChgList();
}

void PeerDomainRcp::genSecNodeFile() { ::genSecNodeFile(getRccp()); }

void PeerDomainRcp::peerNodeStateChanged(int node, int critRsrcChanged, int critRsrcActive) {
    // The node's resource computes its state from the provider's node
    // states, which just changed; the critical-resource protection that
    // follows a change comes with the operational quorum.
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    PeerNodeRcp* rcp =
        nodes != nullptr && node > 0 ? nodes->findNodeByNumber(uint32_t(node)) : nullptr;
    // A number that is zero, negative or unknown to the class is ignored.
    if (rcp == nullptr) return;
    // Stored first, so that the critical-resource state is current when updateOpState runs.
    if (critRsrcChanged != 0) rcp->setCritRsrcState(uint32_t(critRsrcActive));
    rcp->updateOpState();
}

int PeerDomainRcp::hostMembershipState() {
    ReroruVOSubscriber* hosts = getRccp()->getRmcp()->getHostMembershipSubscriber();
    // Without a subscriber the membership state is reported as -1.
    return hosts != nullptr ? getMembershipState(hosts) : -1;
}

void PeerDomainRcp::rewriteHubNodeTables() {
    VerUpdScope borrowed(this);
    HubNodeTable::setVIZDomainDefn(borrowed.get()->getTree());
}

const char* PeerDomainRcp::getNodeNameByNumber(int number, uint64_t* nodeId) {
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    PeerNodeRcp* node =
        nodes != nullptr && number > 0 ? nodes->findNodeByNumber(uint32_t(number)) : nullptr;
    if (node == nullptr) return nullptr;
    // Written only when the node is found. The returned name belongs to the node resource and is
    // not a copy.
    if (nodeId != nullptr) *nodeId = node->getNodeId();
    return node->getName();
}

// ------------------------------------------ the domain for remote operations

RemoteDomain* PeerDomainRcp::getRemoteDomain() { return itsRemoteDomain; }

RcpRemoteDomain::RcpRemoteDomain(PeerDomainRcp* rcp) : itsRcp(rcp) {}

const char* RcpRemoteDomain::getName() { return itsRcp->getName(); }

const qv_resource_handle_t* RcpRemoteDomain::getResourceHandle() {
    return itsRcp->getResourceHandle();
}

uint32_t RcpRemoteDomain::getTSPort() { return itsRcp->getTSPort(); }
uint32_t RcpRemoteDomain::getGSPort() { return itsRcp->getGSPort(); }
uint32_t RcpRemoteDomain::getVIZPort() { return itsRcp->getVIZPort(); }
const char* RcpRemoteDomain::getActiveVersion() { return itsRcp->getTelkActiveVersion(); }
uint32_t RcpRemoteDomain::getMixedVersions() { return uint32_t(itsRcp->getMixedVersions()); }

uint32_t RcpRemoteDomain::getNodeNumber(uint64_t nodeId) {
    const int n = itsRcp->getNodeNumber(nodeId);
    // The remote side takes an unsigned number, so the -1 of an unknown node is turned into 0 and
    // does not wrap to 4294967295.
    return n < 0 ? 0 : uint32_t(n);
}

DomainJournal* RcpRemoteDomain::getJournal() { return itsRcp->getJournal(); }
void RcpRemoteDomain::relJournal() { itsRcp->relJournal(); }

void RcpRemoteDomain::buildConfig(void** data, uint32_t* length) {
    *data = nullptr;
    *length = 0;
    // The borrow is taken by hand and returned on both ways out. The read lock lives inside the
    // try block, so it is let go before relVerUpd can delete the object.
    telk_rmf::RMVerUpd* vu = itsRcp->getVerUpd();
    try {
        unsigned int n = 0;
        // No versions of the peer: every object whole.
        VerUpdReadLock held(vu);
        vu->bldChanges(nullptr, data, &n);
        *length = n;
    } catch (...) {
        itsRcp->relVerUpd();
        throw;
    }
    itsRcp->relVerUpd();
}

void RcpRemoteDomain::getVersions(void** data, uint32_t* length) {
    *data = nullptr;
    *length = 0;
    telk_rmf::RMVerUpd* vu = itsRcp->getVerUpd();
    try {
        void* versions = nullptr;
        unsigned int n = 0;
        // The buffer is the object's own, rewritten as it is read: copied under the lock.
        VerUpdReadLock held(vu);
        vu->getVersions(&versions, &n);
        // The library's own buffer: a copy the caller gives back.
        void* copy = std::malloc(n > 0 ? n : 1);
        if (copy == nullptr)
            throw telk_rmf::RMOperError("RcpRemoteDomain::getVersions", __LINE__, __FILE__,
                                        "malloc", ENOMEM);
        if (n > 0) std::memcpy(copy, versions, n);
        *data = copy;
        *length = n;
    } catch (...) {
        itsRcp->relVerUpd();
        throw;
    }
    itsRcp->relVerUpd();
}

// Pairs with the malloc in getVersions, so a block obtained there must be given back through this
// call.
void RcpRemoteDomain::releaseBlock(void* data) { std::free(data); }

void RcpRemoteDomain::configReceived(bool nodesChanged) {
    // The journal is needed for updDomainTHL only. A failure there is traced and the borrow still
    // returned, so that the steps below run whatever became of it.
    DomainJournal* journal = itsRcp->getJournal();
    try {
        updDomainTHL(journal);
    } catch (std::exception& e) {
        traceException(e);
    }
    itsRcp->relJournal();
    // The received configuration may name other nodes, so the stored map is dropped before the
    // remaining steps.
    itsRcp->invalidateNodeNameMap();
    ignoringErrors([&] { ::genSecNodeFile(itsRcp->getRccp()); });
    if (nodesChanged) ignoringErrors([&] { updMixedVersions(itsRcp); });
}

// -------------------------------------------------- the state-change thread

StateChangeThread::StateChangeThread(PeerDomainRccp* rccp)
    : telk_base::CRunnable(0, 0, 1, 1), itsRccp(rccp) {}

StateChangeThread::~StateChangeThread() = default;

void StateChangeThread::setTarget(int target, PeerDomainRcp* domain) {
    // 1 brings the domain online, 2 takes it offline and 3 rejoins it after a restart. The removal
    // flag and the rejoin result are reset as well, because one thread object may serve several
    // state changes in turn.
    itsTarget = target;
    itsDomain = domain;
    itsRemoveDomain = 0;
    itsRejoined = false;
}

void StateChangeThread::setRemoveDomain(VIZTargetVector* targets) {
    itsRemoveDomain = 1;
    // The thread owns the targets from here on and deletes them at the end of its run. Null is
    // accepted and means that there are no other nodes to clean up.
    itsTargets = targets;
}

// Carries out one state change. An exception ends the sequence but not the cleanup below, so the
// state change is released after a failure as well.
void* StateChangeThread::run(void*) {
    try {
        if (pTrace)
            pTrace->recordString(kCfdInfo, 1, kTrcText,
                                 itsDomain != nullptr ? itsDomain->getName() : "(no domain)");
        PeerDomainRccp::enableAutoStart();
        if (itsTarget == 3) {
            itsRejoined = itsDomain->rejoin();
        } else if (itsTarget == 1) {
            // A domain that was online when the thread was started stays as it is; onlineNode
            // relies on this test.
            if (itsDomain->getOpState() != 1) itsRccp->doOnline(itsDomain, 0);
        } else {
            itsRccp->doOffline(itsDomain);
            // The removal follows the offline sequence, so the definition is not deleted under a
            // domain that is still running.
            if (itsRemoveDomain && itsDomain != nullptr) removeDomain();
        }
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    delete itsTargets;
    // Reset before the state change is released, since another caller may take this object and set
    // new targets as soon as clearStateChange has run.
    itsTargets = nullptr;
    itsRemoveDomain = 0;
    itsRccp->clearStateChange();
    return nullptr;
}

void StateChangeThread::removeDomain() {
    // Each step runs whatever became of the one before: a definition half
    // removed is worse than one removed as far as it goes.
    const std::string name = itsDomain->getName();
    // Name and handle are copied up front, because the resource they come from is deleted halfway
    // through while the later steps still need both.
    const qv_resource_handle_t handle = *itsDomain->getResourceHandle();
    ignoringErrors([&] { itsRccp->cleanupDomainLocal(1, name.c_str(), &handle); });
    ignoringErrors([&] {
        telk_rmf::RMTree* tree = itsRccp->getRmcp()->getIWTree();
        tree->mountTree();
        try {
            // Removes the domain's row from the class table by binding the saved handle to the $RH
            // of the selection.
            itsRccp->getTable()->deleteRows("ResourceHandle == $RH", &handle);
        } catch (...) {
            tree->unmountTree();
            throw;
        }
        tree->unmountTree();
    });
    ignoringErrors([&] { delete itsDomain; });
    // Nulled even if the destructor's step reported an error, so that nothing later in the run can
    // reach the deleted resource.
    itsDomain = nullptr;
    ignoringErrors([&] { ::genSecNodeFile(itsRccp); });
    ignoringErrors([&] {
        // Clients are told only if the class is bound to. The call takes handles that are not
        // const, so it is given a copy of its own.
        if (itsRccp->isBoundTo()) {
            qv_resource_handle_t copy = handle;
            qv_resource_handle_t* handles[] = {&copy};
            itsRccp->notifyResourcesUndefined(handles, 1);
        }
    });
    // The other nodes come last, after the local definition is gone, so unreachable nodes do not
    // delay the local removal. Deleting and nulling the targets here makes the delete in run() do
    // nothing.
    if (itsTargets != nullptr) {
        ignoringErrors(
            [&] { itsRccp->removeConfigRemoteNodes(name.c_str(), &handle, itsTargets); });
        delete itsTargets;
        itsTargets = nullptr;
    }
}
