/*
 * The class control point of "Zyb.Gkt", the class-only class of the
 * console's service settings: its class table, the class attributes with
 * their notification and monitoring, and the dispatch of its fifteen class
 * actions.  It also owns what the daemon keeps of the managed world (the
 * console identity, the surveillance timers, the scheduler, the sessions
 * and machine table, which later parts of the daemon fill).
 */
#ifndef SERVICERM_GKTRCCP_H
#define SERVICERM_GKTRCCP_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServiceClassRccp.h"
#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "seModel.h"

/* The switches and other-console knowledge of one managed machine (CEC).
 * Texts hold at most 24 characters. */
struct CECState {
    char mtm[25];
    char ms[25];
    char otherName[25];
    char otherID[25];
    char otherHost[25];
    uint32_t infoMask; /* 0x1: own console line read, 0x2: another console manages it */
    bool synced;
    bool syncStarted;
    bool occupied;
    bool callHome;
    bool eed[6]; /* by kEEDClasses */
    bool surveillance;
    bool survNotify;
    bool managed; /* a managed node's machine (its session set-up added or met it) */
};

/* The error classes of the extended-error-data switches, in record order. */
inline constexpr const char* kEEDClasses[6] = {"OS", "CECCSP", "CEC", "BPA", "PYM", "ROZU"};
inline constexpr char kGktSettingsDir[] = "/var/vyt/gkt/";
inline constexpr unsigned int kInitialTableSize = 16;
/* How many machines that no managed node names a set action may add to the
 * machine table, and how many settings directories of such machines may
 * lie below the settings directory.  The class is open to every local user
 * and a set action names any machine: each new one costs a record and a
 * directory made as root, so past this the action answers 24 (machine not
 * found or added).  A console's own machines are never refused. */
inline constexpr unsigned int kMaxUnmanagedMachines = 64;

/* A machine type-model or serial that may name a file: not empty, at most
 * 24 characters, no "/", not "." or "..".  The values come from actions,
 * events and node attributes, so every file name built from them is
 * checked first. */
bool gktKeyUsable(const char* key);
/* Splits "id name host" into the three 25-byte fields, each cut at 24
 * characters; a text beginning with a space leaves the first empty. */
void __ParseInfo(const char* text, char* first, char* second, char* third);

class GktRccp;
class NodeSession;

/* What a settings action hands to its forwarding thread. */
struct PropThreadData {
    int32_t actionId; /* 0 setEEDCollection, 2 setCallHome */
    uint32_t flag;    /* a forwarded +10 removed */
    GktRccp* owner;
    char mtm[25];
    char ms[25];
    char errorClass[26]; /* empty for setCallHome */
};

/* A peer console's out-of-sync notice for one machine's event (a zero
 * handle: all of them). */
struct RemVytSyncData {
    GktRccp* owner;
    char mtm[25];
    char ms[25];
    qv_resource_handle_t handle;
};

/* A pull asked for by a console of the switch-manager group. */
struct SwitchSyncData {
    GktRccp* owner;
    char ip[28];
    int32_t isMaster;
    int32_t syncAll;
    qv_resource_handle_t handle; /* only when syncAll is 0 */
};

/* One console of the switch-manager list. */
struct PymInfo {
    char ip[25];
    char uptime[40];
};

/* States of a session record. */
inline constexpr int32_t kNodeFree = 1;
inline constexpr int32_t kNodeActive = 8;
inline constexpr int32_t kNodeInactive = 16;
/* CapMasks bits. */
inline constexpr uint32_t kCapDistributed = 0x2;
inline constexpr uint32_t kCapFileActions = 0x8;
inline constexpr uint32_t kCapPerfData = 0x10;
inline constexpr char kLocalSessionName[] = "localNode0";
inline constexpr char kDRMCSessionName[] = "DRMCsession";

/* The context of one event registration. */
struct EventCBack {
    int32_t kind;
    GktRccp* owner;
    NodeSession* session;
};

/* One VIZ peer: the local hub, the management domain or a managed node.  A
 * record keeps its address for the daemon's life (registrations and
 * dispatch threads hold it); its session fields are changed under the
 * owner's session lock. */
class NodeSession {
  public:
    NodeSession() { setNodeFree(); }
    void setNodeFree();
    /* State 16; an open session is ended. */
    void setNodeInactive();
    void closeSession();
    /* A distributed node's commands go through the distributed session. */
    mc_sess_hndl_t getSessHandle();
    bool isMTMS(const char* mt, const char* ms) const;
    bool isMTMSLParID(const char* mt, const char* ms, const char* lpar) const;
    /* A managed node's power (direct nodes) or status (distributed nodes)
     * changed: the session opened or ended. */
    void processPowerStatusEvent(int value);
    void processStatusEvent(int value);

    int32_t activeFlag;
    uint8_t havePropEvent;
    qv_resource_handle_t resourceHandle;
    int32_t syncInProgress;
    int32_t resyncRequested;
    mc_sess_hndl_t sessHndl;
    // Read without the session lock by the event threads, which need it to
    // find that lock; written under it.
    std::atomic<GktRccp*> pGkt{nullptr};
    char Name[100];
    int32_t sessRc;
    char MTypeModel[25];
    char MSerial[25];
    char LParID[25];
    char OSName[25];
    char KernelVersion[25];
    int32_t PowerStatus;
    int32_t Status;
    EventCBack configEventCB;
    EventCBack configNameEventCB;
    /* The session each of the two change events (ConfigChanged,
     * ConfigChangedName) is registered on; a registration lives as long as
     * its session, so a pull again on it registers nothing more. */
    mc_sess_hndl_t changesRegisteredOn[2];
    uint32_t CapMasks;
    int32_t syncFailed;
};

/* "B301" + the session's return code as at least four hex digits +
 * "00000070": the reference code of a surveillance disconnect. */
std::string survReferenceCode(int32_t sessRc);

class GktRccp : public ServiceClassRccp {
  public:
    GktRccp(const char* className, rm_object_type_t objectType, telk_rmf::RMRmcp* rmcp);
    ~GktRccp() override;

    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* input) override;

    /* The management-domain session (at start and after the hub entered
     * cluster mode) with its dispatch thread. */
    virtual void initDRMCSession();
    /* A defined or changed event routed by its first node entry's class:
     * the peer console, the switch managers, or its partitions. */
    virtual void intProcessServiceEvent(qv_resource_handle_t* handle, mc_attribute_t* changed,
                                        unsigned int count);

    /* Timers read, the machine table emptied, the surveillance bridge
     * started (on a thread of its own). */
    void initGktPrivate();
    /* The bridge closed; the sessions are not closed here. */
    void cleanupGktPrivate();
    /* After startUp: the pulls from peer consoles and the switch-manager
     * processing. */
    void miscStartUp();

    // ---- the class actions, in id order
    void caSetEEDCollect(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caGetEEDCollect(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caSetCallHome(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caGetCallHome(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caSetPrune(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caGetPrune(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caGetNodesInfo(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caSetSurveillance(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caGetSurveillance(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caSetSurvTimers(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caGetSurvTimers(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caSetSurveillanceNotification(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp,
                                       int id);
    void caGetSurveillanceNotification(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp,
                                       int id);
    void caSetVytOutOfSync(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id);
    void caSetPymSwitchOutOfSync(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp,
                                 int id);

    // ---- what the actions hand on to peer consoles
    /* The console list of lsswmanprop: its count, -1 when it failed. */
    int getSNMList(std::vector<PymInfo>& list);
    virtual void propagateSetting(PropThreadData* data);
    virtual void syncWithOneVyt(const char* mtm, const char* ms,
                                const qv_resource_handle_t* handle);
    virtual void syncSwitchWithPym(SwitchSyncData* data);
    virtual void syncWithOtherVyts();
    virtual void initSwitchProcessing();
    /* A changed CECCSP or ROZU event: the peer console that shares the
     * machine is told to pull it. */
    virtual void setRemoteVytOutOfSync(const char* mtm, const char* ms,
                                       const qv_resource_handle_t* handle);
    // ---- pulls between the consoles that share a machine
    /* What a claim of a machine's peer pull found: the claim is tested and
     * set under cecMutex, so two pulls of one machine never run at once. */
    enum class PeerClaim { NoCEC, Unused, Busy, Claimed };
    /* Claims the machine's pull; `host` gets the other console's contact.
     * `skipAware`: a record with its skip flag set counts as unused. */
    PeerClaim claimPeerPull(const char* mtm, const char* ms, bool skipAware, char (&host)[25]);
    /* Another console serves the machine and no pull of it runs. */
    bool peerPullStartable(const char* mtm, const char* ms);
    void setRemVytSyncThread(RemVytSyncData* data);
    /* The peer's event of one machine's class may be taken here: its first
     * node entry names that class (CECCSP or ROZU) and that machine. */
    static bool peerEventFits(const mc_attribute_t* attrs, unsigned count, const char* mtm,
                              const char* ms);

    /* A changed PYM event: handed to the other switch-manager consoles. */
    virtual void syncOneSwitchEvent(const qv_resource_handle_t* handle);

    // ---- the switch-manager group: the consoles of the lsswmanprop list
    // share their PYM events through the first of them, the master.
    /* A session to the console at `address`, null when it cannot be had. */
    mc_sess_hndl_t getSession(const char* address);
    /* Every other listed console told to pull `handle` (null: all). */
    void setSlavesOutOfSync(const qv_resource_handle_t* handle);
    /* Asks data->ip to pull from this console; owns `data`. */
    void setPymSwitchOutOfSync(SwitchSyncData* data);
    /* What the monitor keeps from one cycle to the next. */
    struct SwitchMonitorState {
        bool wasMaster = false;
        std::vector<PymInfo> previous;
    };
    /* One cycle of the 30 s monitor: the election and the pulls it calls for. */
    void switchMonitorCycle(SwitchMonitorState& state);
    /* This console's address in the list, resolved when not known yet. */
    std::string switchAddress();
    /* Set by a pull from another console while it holds seGlobalMutex: an
     * event it stores is remote, and with beMaster this console hands it on. */
    std::atomic<int> eventSource{0};
    std::atomic<int> beMaster{0};
    /* While a new master pulls from everybody, its final request to pull all
     * distributes what came in. */
    std::atomic<int> newMasterSync{0};

  private:
    void SNMMonitor();
    std::mutex switchAddressMutex;
    std::string myIPAddr;

  public:
    // ---- an event's change set on the partitions its node entries name,
    // with the table "/Gkt/PropTable" of the nodes still owed it (one bit
    // per entry, entries 0 to 31).  The callers hold seGlobalMutex, or
    // processPropTable takes it for its whole pass.
    /* Every entry is tried; `newMask` keeps the bits of `mask` of the nodes
     * not served (an entry without a session record is given up). */
    bool propagateSEvent(const qv_array_t* nodes, mc_attribute_t* attrs, unsigned count,
                         uint32_t mask, uint32_t* newMask);
    /* Every row retried: served rows and rows of events gone are deleted. */
    virtual void processPropTable();
    void createPropTables();
    void closePropTables();
    /* A row for the event; an event that has one gets its mask replaced. */
    void addPropTableRow(const qv_resource_handle_t* handle, uint32_t mask);
    void updatePropTableRow(const qv_resource_handle_t* handle, uint32_t mask);
    void delPropTableRow(const qv_resource_handle_t* handle);
    void printPropTable();

    // ---- the machine (CEC) table: records never move or go away once made,
    // so a pointer handed out stays valid; the table itself is guarded by
    // cecMutex, and callers that read a record's switches use the int* forms.
    bool addCEC(const char* mtm, const char* ms);
    bool removeCEC(const char* mtm, const char* ms);
    /* The machine of a managed node: added when missing, and never counted
     * among the machines a set action may add only so many of. */
    void markCECManaged(const char* mtm, const char* ms);
    CECState* findCEC(const char* mtm, const char* ms);
    CECState* findCEC(unsigned int index);
    unsigned int getCECArrSize() const;
    int intGetCallHome(const char* mtm, const char* ms, int& flag);
    int intGetSurveillanceNotification(const char* mtm, const char* ms, int& flag);
    int GetEEDCollection(CECState* cec, const char* errorClass, int& flag);

    // ---- settings files
    void ReadSurvTimers(uint32_t& connected, uint32_t& disconnected, uint32_t& interval);
    void WriteSurvTimers(uint32_t connected, uint32_t disconnected, uint32_t interval);
    void ReadGKTSettings(const char* mtm, const char* ms, bool& callHome, bool& surveillance,
                         bool& notify);
    void WriteGKTSettings(const char* mtm, const char* ms, bool callHome, bool surveillance,
                          bool notify);
    /* Every saved per-machine surveillance switch to the bridge. */
    void InitSurvSettings();
    void intGetSurvTimers(uint32_t& connected, uint32_t& disconnected, uint32_t& interval);
    void intSetSurvTimers(const uint32_t& connected, const uint32_t& disconnected,
                          const uint32_t& interval);

    // ---- console information
    uint32_t getVytInfo(const char* mtm, const char* ms);
    void getVytInfo();
    /* This console's IPv4 address as dotted text, "" when it has none: a
     * result per call, since several kinds of thread ask. */
    std::string getIPAddr();

    // ---- sessions: the local record, the distributed record and the table
    // of managed nodes (records never move; the table grows by doubling).
    bool startUp(int argc, char** argv);
    int getFreeSessionSlot();
    int getSessionIndex(const char* name);
    NodeSession* getLocSession() { return &localSession; }
    NodeSession* getDRMCSession() { return &drmcSession; }
    NodeSession* getRemSession(int index);
    NodeSession* getRemSession(const char* name);
    NodeSession* getRemSession(const char* mt, const char* ms, const char* lpar);
    NodeSession* getRemSession(const char* mt, const char* ms);
    unsigned int getRemSessionCount();
    mc_sess_hndl_t intGetMTMSHandle(const char* mt, const char* ms);
    virtual void initLocalSession();
    /* Starts the record's dispatch thread; a record the framework has no
     * thread for any more (256 of them) is left inactive. */
    virtual int assignEventCBThread(NodeSession* record);
    virtual int RMCdispatch(const char* name);
    virtual int DRMCDispatch(const char* name);
    /* A record for every Zyb.ManagedNode of the local hub. */
    virtual void initRemoteSessions();
    /* The record of one node, its session opened when the node is on
     * (action 1); null for an empty name. */
    virtual NodeSession* initOneRemoteSession(const char* name, const qv_resource_handle_t& handle,
                                              int action);
    virtual void initOneDRMCRemoteNode(NodeSession* record);
    // ---- what the local hub tells of the managed nodes
    void RegisterManagedNodeEvent(NodeSession* local);
    void managedNodeClassEvent(int kind);
    void managedNodeConfigEvent(const mc_event_2_t* event, int kind);
    /* Machine, partition, capability and power of the record's node. */
    void __getSessionInfo(NodeSession* local, NodeSession* record);
    void GetOSInfo(NodeSession* record);
    /* Refreshes the record's node handle; never reports the node gone. */
    bool __ObsoleteManagedNode(NodeSession* local, NodeSession* record);
    void SettingMiscMasksAndSurv(NodeSession* record);
    /* The node's events pulled (repeated while changes arrive during it),
     * then its event changes registered. */
    virtual void syncWithManagedNode(NodeSession* record);
    /* A node's ConfigChanged (23) or ConfigChangedName (24) event. */
    void nodeEventChanged(NodeSession* record, const mc_event_2_t* event, int kind);
    void addScheduler(int minutes);
    void removeScheduler();
    bool schedulerHasRefresh() const { return refreshOperation != nullptr; }
    virtual void refreshRemoteSessions(int action);
    virtual void intNotifySurvDisconnect(NodeSession* record);
    void printAllNodes();
    /* The console's locale to every active node, to one node, and a given
     * locale to one node (SetServiceInfo, SetID 1); C and US English are
     * never sent. */
    virtual void sendPymLocale(const char* locale);
    virtual void sendPymLocale(NodeSession* record);
    virtual void sendPymLocale(NodeSession* record, const char* locale);
    /* Every session ended and every dispatch thread waited for. */
    void endSessions();
    /* A blocking call to a node on `session`, its record's (GktCalls.h):
     * bounded, and when cut the record drops the ended session and its
     * dispatch thread restarts it.  Calls on the local and the domain
     * session go to the console's own hub and are made as they are. */
    int callNode(mc_sess_hndl_t session, const std::function<int()>& call);
    /* Whether `session` ended because a call on it was cut (asked once). */
    bool takeCut(mc_sess_hndl_t session);
    /* The session lock: table growth, slot use and the records' states. */
    std::recursive_mutex& sessionLock() { return sessionMutex; }

    bool intOnVyt() const { return onVyt; }
    const char* getVytName() const { return vytName; }
    const char* getVytID() const { return vytID; }
    const char* getVytHost() const { return vytHost; }

  protected:
    /* On the bridge's start thread once it answered (or gave up). */
    void surveillanceStarted(int rc);
    /* The sessions already active, told to a bridge that came late. */
    virtual void reportSessionsToBridge();

  private:
    /* Waits `seconds` (scaled); false when the daemon is stopping. */
    bool pauseUnlessEnding(double seconds);
    bool stopping();
    /* A node's session came up: its system, the locale, its support mask
     * and the bridge told. */
    void nodeOpened(NodeSession* record);
    void registerCEC(NodeSession* record);
    NodeSession* dispatchRecord(const std::string& name);
    CECState* findCECLocked(const char* mtm, const char* ms);
    /* A set action's record of the machine, added when it is new; null,
     * with nothing added, when the machine is none of a managed node's and
     * the console already keeps kMaxUnmanagedMachines such machines (in the
     * table, or, for an action that writes the settings file and would
     * make its directory, below the settings directory). */
    CECState* findOrAddCEC(const char* mtm, const char* ms, bool writesSettings);
    bool unmanagedMachineAdmitted(const char* mtm, const char* ms, bool newRecord,
                                  bool writesSettings);
    unsigned int unmanagedRecordsLocked() const;
    unsigned int unmanagedDirectories();
    /* Sets one switch and writes the machine's settings file. */
    void writeSwitch(CECState* cec, bool CECState::*which, bool on);
    void getSwitchAction(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id,
                         const char* name, const char* debugName, bool CECState::*which);
    void setSwitchAction(qv_structured_data_t* in, telk_rmf::RMActionResponse* resp, int id,
                         const char* name, bool CECState::*which);
    void startPropagation(int actionId, uint32_t flag, const char* mtm, const char* ms,
                          const char* errorClass);
    void releaseVytSync(const char* mtm, const char* ms);
    void doVytSyncRHThread(RemVytSyncData* data);
    bool switchManagerListed(const char* address);
    /* A detached thread of an action; the control point goes only after
     * every one has ended.  0, or the error of the thread's start. */
    int startActionThread(std::function<void()> body);
    /* (this->*body)(data) on an action thread that takes `data` over;
     * `data` is deleted here when it is null or the thread does not start,
     * the failure traced with the thread's `name`. */
    template <class Data>
    void startOwningThread(Data* data, void (GktRccp::*body)(Data*), const char* name);
    void waitActionThreads();
    /* 0 with the switch `which` of the machine in `flag`, 1 when unknown. */
    int intGetSwitch(const char* mtm, const char* ms, bool CECState::*which, int& flag);
    void resetCECTable();

    uint64_t propTree = 0;
    uint64_t propTable = 0;
    bool propMounted = false;
    bool onVyt = false;
    char vytName[25] = "";
    char vytID[25] = "";
    char vytHost[25] = "";
    NodeSession localSession;
    NodeSession drmcSession;
    std::recursive_mutex sessionMutex;
    std::vector<std::unique_ptr<NodeSession>> remSessions;
    unsigned int remSessionCount = 0;
    /* The bridge has been told of the sessions: later ones tell it
     * themselves (each session exactly once). */
    bool bridgeSessionsReported = false;
    /* Dispatch threads: those the framework would not take are joined here. */
    std::mutex dispatchMutex;
    std::condition_variable dispatchDone;
    bool ending = false;
    unsigned int dispatchStarted = 0;
    unsigned int dispatchFinished = 0;
    std::mutex actionThreadMutex;
    std::condition_variable actionThreadsDone;
    unsigned int actionThreads = 0;
    std::vector<telk_rmf::RMRunnable*> unslotted;
    unsigned int cecArrSize = 0;
    mutable std::mutex cecMutex;
    /* cecArrSize slots, each record a block of its own. */
    std::vector<std::unique_ptr<CECState>> cecArray;
    uint32_t survConnected = 0;
    uint32_t survDisconnected = 0;
    uint32_t survInterval = 0;
    telk_rmf::RMSchedule* scheduler = nullptr;
    void* refreshOperation = nullptr;
    /* Sessions ended by a cut call whose dispatch has not seen it yet. */
    std::mutex cutMutex;
    std::vector<mc_sess_hndl_t> cutSessions;
};

/* A node's events pulled and followed (the console's side of the event
 * synchronisation). */
void UpdateLocalSessionSE(GktRccp* owner, NodeSession* record, NodeSession* local,
                          const char* errorClass);
/* How a pull stores one answer's attributes: __CreateLocalSE unless the
 * pull says otherwise. */
using PulledStore = std::function<void(const mc_attribute_t* attrs, int count)>;
/* `node` names the one node of a domain session whose events are meant
 * (null on a session to one hub).  No lock is held across the query: each
 * store takes the event lock for itself. */
void DoSyncSE(GktRccp* owner, mc_sess_hndl_t session, const char* errorClass, uint32_t localHighest,
              uint32_t remoteHighest, const char* node = nullptr, const PulledStore& store = {});
void RegisterSEvent(NodeSession* record, GktRccp* owner);
/* The 13 attribute names of a pull, ChangeCounter first. */
inline constexpr unsigned kPullAttrCount = 13;
qv_char_t** retAttrs();
/* How a peer answered getHighestChangeCounter {mt, ms, class, lpar} (with
 * `node` the one node of a domain session); `rc` the call's code. */
enum class HighestAnswer { Value, CallFailed, NoData, Refused, BadValue };
HighestAnswer askHighestChangeCounter(GktRccp* owner, mc_sess_hndl_t session, const char* mt,
                                      const char* ms, const char* errorClass, const char* lpar,
                                      const char* node, uint32_t& value, int& rc, unsigned& errnum);
/* The first entry of the "Nodes" attribute among `attrs`, null without one. */
const qv_structured_data_t* firstNodeEntry(const mc_attribute_t* attrs, unsigned count);
/* A peer's event made local: created, or merged into the matching one. */
void __CreateLocalSE(GktRccp* owner, const mc_attribute_t* attrs, int count);
void __PrintMcAttributeT(const mc_attribute_t* attrs, unsigned count);

/* The class table's factory (Zyb.Gkt). */
telk_rmf::RMRccp* initGkt(const char* className, rm_object_type_t objectType,
                          telk_rmf::RMRmcp* rmcp);

#endif /* SERVICERM_GKTRCCP_H */
