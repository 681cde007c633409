// domclassdrv: the domain's class control points of peerdomd (its object
// library) on a lab node that is online in a domain, until the domain's own
// online sequence brings them up.  The domain's registry tree is built by
// the framework (telk_rmf::RMVerUpd over the journal's objects, in the tree
// of the node's current domain); the current domain is a double holding
// only that journal, its lock and states, and printing what the classes ask
// of it; the group protocol of "Zyb.ReroruVO" runs through the node's group
// services.  A test drives the class operations over standard input and
// reads back what committed on every node.  One answer block per command,
// ending in "<command> done"; what the double is asked prints as it happens.
//
//   init [nodomain]           the control point (with the resource manager
//                             API, serving no hub);
//                             the double as current domain unless nodomain
//   active TEXT               the double's active product version (text and
//                             number)
//   rccp NAME                 createRCCP: "rccp made" or "rccp none ..."
//   connect | join | quit     connectGS, joinGroup, disconnectGS
//   members                   "members leader=L count=N own=K"
//   tiebreakers NAME...       the recording tie-breaker double's names
//   netifs ID:NAME...         interface records the node lists read
//   addnode NUM ID NAME [HOST...]
//                             a new peer node recorded in the journal
//   delnode ID                the removal of the peer node of that id
//                             recorded in the journal
//   classupd ID=VALUE...      a change of class attributes of the peer-node
//                             class recorded in the journal (as the domain's
//                             own sequences record them)
//   applyfail on|off          the journal refuses (or takes) received updates
//   sendupdates [topo]        the recorded updates sent as one message
//                             (UpdateConfigRequest_NoTopology, or _With-)
//   racesend ID=VALUE ID=VALUE
//                             two senders of a class change each
//                             (sendRecordedUpdate) on threads of their own:
//                             the first is held after its take until the
//                             second comes to the journal (updseam.h):
//                             "racesend held=0|1 first=R second=R"
//   racefail ID=VALUE NAME ID=VALUE
//                             a sender of a class change held as racesend's
//                             first while the define of communication group
//                             NAME fails to record (updseam.h) and clears;
//                             after that clear the second class change is
//                             recorded alone (as classupd), and only then
//                             the held sender goes on: "racefail held=0|1
//                             cleared=0|1 first=R" after the define's answer
//   set CLASS ID=VALUE...     setClassAttributeValues; a VALUE is u:N
//                             (32-bit unsigned), l:N (64-bit), s:TEXT,
//                             i:N (32-bit signed), or an array U:N,N...,
//                             L:N,N... or S:TEXT,TEXT...; s: with nothing
//                             after it is the empty text, s:- a null text;
//                             h:HANDLE a resource handle as printed (h:0 a
//                             zero handle)
//   define CLASS ID=VALUE...  defineResource: "defined HANDLE" or an error
//   undefine CLASS HANDLE...  undefineResources
//   action CLASS N VALUE...   invokeClassAction N, the values the elements
//                             of its input: "result N [TYPE VALUE]..."
//   rget CLASS HANDLE ID... | rset CLASS HANDLE ID=VALUE... |
//   raction CLASS HANDLE N VALUE...
//                             the resource's get, set and action
//   ronline CLASS HANDLE | roffline CLASS HANDLE [VALUE...] |
//   rreset CLASS HANDLE       the resource's online, offline (the values
//                             its input) and reset: "simple ok|error ..."
//   rnotify CLASS HANDLE ID... | rmonitor CLASS HANDLE ID...
//                             enablePersResourceAttrsNotification,
//                             startMonitoringResourceAttrs
//   rtarget CLASS HANDLE OP   the resource's getTargetNodeId(OP)
//   ropstate HANDLE STATE     a peer node's setOpState
//   get CLASS ID...           getClassAttributeValues
//   notify CLASS ID... | unnotify CLASS ID...
//                             enable / disablePersClassAttrsNotification
//   monitor CLASS ID... | unmonitor CLASS ID...
//                             start / stopMonitoringClassAttrs
//   enum CLASS                enumerateResources
//   validate CLASS HANDLE...  validateResourceHandles (a handle as printed,
//                             or "bogus")
//   target CLASS OP           getTargetNodeId(OP): "target 0x..."
//   nodemap EXTRA NAMES       getNodeIdMap of the daemon's tree
//   nodelist FLAGS [SELECTION]  getNodeList of the daemon's tree
//   netifrows                 the interface rows of the daemon's tree:
//                             "netif NAME NODE VARIETY IP SUBNET DST GROUP
//                             HEARTBEAT-WORD"
//   harvest                   the harvest entry of a scheduled harvest:
//                             "harvest count=N failures=F"
//   harvestnow                the local harvest run directly
//   listfail N                the next N interface listings fail
//   harvestcancel             harvestNow on a thread cancelled while another
//                             harvest runs (from the start, or once it
//                             waits in its sleep), then whether a scheduled
//                             harvest ran within 30 seconds:
//                             "harvestcancel ended=E harvested=H"
//                             (E: the thread ended while the other ran)
//   mixedset M                the double's mixed-versions mark, silently
//   bcastrace N               N rounds of a node-state broadcast scheduled
//                             and asked for again, then scheduled and sent
//                             at once, while every removal of a scheduled
//                             operation comes late (after the operation
//                             began, as on a loaded machine):
//                             "bcastrace rounds=N"
//   tbhold                    a reader of the active tie-breaker's name (as
//                             the quorum and the tie's resolution read it)
//                             takes it now and keeps what it took across
//                             the next commit of this node
//   tbheld                    waits for that reader: "tbheld NAME", the
//                             name as it reads after the commit (bytes
//                             outside printable ASCII as '?')
//   tbslow activate|deactivate NAME | tbgo
//                             the next activation (or deactivation) of the
//                             tie-breaker double NAME waits (as one waits
//                             for its device) until tbgo, 30 seconds at
//                             most: "activated NAME" ("deactivated NAME")
//                             when it ends
//   version                   the journal's committed version, read as a
//                             peer's catch-up reads it (no borrow):
//                             "version HEX"
//   exit                      ends the program
//
// Answer lines: "answer ID ok", "answer ID error id=E msg=M TEXT",
// "value ID TYPE VALUE", "handle HEX", "complete".  Double's lines:
// "applied LEN", "committed V", "aborted", "activate NAME", "activated NAME",
// "deactivate NAME", "deactivated NAME", "quorum-eval", "mixed M", "unsched-quorum",
// "critrsrc", "newver HEX", "verdone", "secfile", "nodetables OP [ADD|DEL|CHG id num
// hosts]...", "leader N", "startnode NAME ID", "namemap-invalidated",
// "coordination OP NAME", "offlinenode".
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <clocale>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CurrentDomain.h"
#include "DomainObjects.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "driver_error.h"
#include "idle_domain.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"
#include "rmf/RMVerUpd.h"
#include "updseam.h"

namespace {

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string hex64(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%016" PRIx64, v);
    return t;
}

std::string handleText(const qv_resource_handle_t* h) {
    if (h == nullptr) return "-";
    std::string s;
    const auto* p = reinterpret_cast<const uint8_t*>(h);
    static const char k[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof *h; ++i) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

bool handleFrom(const std::string& text, qv_resource_handle_t* h) {
    if (text.size() != 2 * sizeof *h) return false;
    auto* p = reinterpret_cast<uint8_t*>(h);
    for (size_t i = 0; i < sizeof *h; ++i) p[i] = uint8_t(std::stoul(text.substr(2 * i, 2), 0, 16));
    return true;
}

std::string errorLine(const cu_error_t* err) {
    if (err == nullptr) return "ok";
    std::string s =
        "error id=" + std::to_string(err->cu_error_id) + " msg=" + std::to_string(err->cu_msg_num);
    char* text = nullptr;
    if (cu_get_errmsg_1(const_cast<cu_error_t*>(err), &text) == 0 && text != nullptr) {
        std::string t = text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        s += " " + t;
        cu_rel_errmsg_1(text);
    }
    return s;
}

std::string valueText(qv_data_type_t type, const qv_value_t& v) {
    switch (type) {
        case QV_UINT32:
            return "u " + std::to_string(v.val_uint32);
        case QV_INT32:
            return "i " + std::to_string(v.val_int32);
        case QV_UINT64:
            return "l " + hex64(v.val_uint64);
        case QV_CHAR_PTR:
            return v.ptr_char == nullptr ? "s -" : std::string("s ") + v.ptr_char;
        default:
            return "type " + std::to_string(int(type));
    }
}

// What every response double answers alike: a redirect and the locale are
// printed or empty; a completed answer is "complete".
template <typename Base>
struct Answers : Base {
    int redirectResponse(unsigned long long node) override {
        say("redirect " + hex64(node));
        return 0;
    }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};
template <typename Base>
struct CompleteAnswers : Answers<Base> {
    int responseComplete() override {
        say("complete");
        return 0;
    }
};

// The response doubles: every answer is a line.
struct IdResponse : CompleteAnswers<telk_rmf::RMAttributeIdResponse> {
    int attributeIdResponse(int id, cu_error_t* err) override {
        say("answer " + std::to_string(id) + " " + errorLine(err));
        return 0;
    }
};

struct ValueResponse : CompleteAnswers<telk_rmf::RMAttributeValueResponse> {
    int attributeValueResponse(rm_attribute_value_t* values, unsigned int count) override {
        for (unsigned i = 0; i < count; ++i)
            say("value " + std::to_string(values[i].rm_attribute_id) + " " +
                valueText(values[i].rm_data_type, values[i].rm_value));
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t* err) override {
        say("answer " + std::to_string(id) + " " + errorLine(err));
        return 0;
    }
    int attributeValueWarningResponse(cu_error_t* err, rm_attribute_value_t*) override {
        say("warning " + errorLine(err));
        return 0;
    }
};

struct SimpleResponse : Answers<telk_rmf::RMSimpleResponse> {
    int simpleResponse(cu_error_t* err) override {
        say("simple " + errorLine(err));
        return 0;
    }
};

struct EnumResponse : CompleteAnswers<telk_rmf::RMEnumResourcesResponse> {
    int enumResourcesResponse(qv_resource_handle_t* h) override {
        say("handle " + handleText(h));
        return 0;
    }
    int responseCompleteError(cu_error_t* err) override {
        say("complete " + errorLine(err));
        return 0;
    }
};

struct ValidateResponse : CompleteAnswers<telk_rmf::RMValidateResourceHandlesResponse> {
    int validateResourceHandlesResponse(qv_resource_handle_t* h, cu_error_t* err) override {
        say("valid " + handleText(h) + " " + errorLine(err));
        return 0;
    }
};

struct DefineResponse : Answers<telk_rmf::RMDefineResourceResponse> {
    int defineResourceResponse(qv_resource_handle_t* h, cu_error_t* err) override {
        say("defined " + (err != nullptr ? errorLine(err) : handleText(h)));
        return 0;
    }
};

struct UndefineResponse : CompleteAnswers<telk_rmf::RMUndefineResourcesResponse> {
    int undefineResourcesResponse(qv_resource_handle_t* h, cu_error_t* err) override {
        say("undefined " + handleText(h) + " " + errorLine(err));
        return 0;
    }
};

struct ActionResponse : CompleteAnswers<telk_rmf::RMActionResponse> {
    int actionResponse(int action, qv_structured_data_t* sd) override {
        std::string line = "result " + std::to_string(action);
        for (uint32_t i = 0; sd != nullptr && i < sd->element_count; ++i)
            line += " [" + valueText(sd->elements[i].data_type, sd->elements[i].value) + "]";
        say(line);
        return 0;
    }
    int actionErrorResponse(int action, cu_error_t* err) override {
        say("answer " + std::to_string(action) + " " + errorLine(err));
        return 0;
    }
    int sendResponse() override { return 0; }
};

// The tie-breaker double's call that waits next (tbslow): "activate NAME"
// or "deactivate NAME", empty for none.
std::mutex g_tbSlowLock;
std::condition_variable g_tbGo;
std::string g_tbSlow;

// The recording tie-breaker double.
struct Breaker : TieBreakerResource {
    std::string name;
    void activate() override { call("activate"); }
    void deactivate() override { call("deactivate"); }
    void call(const std::string& verb) {
        say(verb + " " + name);
        std::unique_lock<std::mutex> l(g_tbSlowLock);
        if (g_tbSlow != verb + " " + name) return;
        g_tbGo.wait_for(l, std::chrono::seconds(30), [] { return g_tbSlow.empty(); });
        g_tbSlow.clear();
        say(verb + "d " + name);
    }
    int reserve() override { return 3; }
    void release() override {}
    std::string getType() override { return name; }
    uint32_t getHeartbeatPeriod() override { return 0; }
    uint32_t getPreReserveWaitTime() override { return 0; }
    uint32_t getPostReserveWaitTime() override { return 0; }
    bool isReserved() override { return false; }
};
struct Breakers : TieBreakerClass {
    std::map<std::string, std::unique_ptr<Breaker>> all;
    TieBreakerResource* findRcpByName(const char* name) override {
        auto it = all.find(name != nullptr ? name : "");
        return it == all.end() ? nullptr : it->second.get();
    }
};
Breakers g_breakers;

// Removals of scheduled operations, linked through
// -Wl,--wrap=_ZN8telk_rmf10RMSchedule15removeOperationEPv: while
// g_lateRemovals holds, each one comes after the operation was due (10 ms
// for a node-state broadcast), so that its run has begun.
std::atomic<bool> g_lateRemovals{false};
constexpr auto kLateRemoval = std::chrono::milliseconds(200);

// Interface records handed to the node lists.
std::vector<std::pair<uint64_t, std::string>> g_netIfs;
NetIfInfo* readTestNetIfs(telk_rmf::RMTree*) {
    NetIfInfo* head = nullptr;
    NetIfInfo** tail = &head;
    for (const auto& [id, name] : g_netIfs) {
        auto* n = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
        n->nodeId = id;
        n->name = strdup(name.c_str());
        *tail = n;
        tail = &n->next;
    }
    return head;
}

// Commits of this node so far, for a reader that holds what it read across
// one.
std::mutex g_commitLock;
std::condition_variable g_commitSeen;
unsigned g_commits = 0;
std::thread g_tbHolder;

// The domain's journal over the framework's versioned-update object, saying
// what the group protocol applies and commits.
class Journal : public VerUpdJournal {
  public:
    using VerUpdJournal::VerUpdJournal;
    std::atomic<bool> refuse{false};
    void applyUpdates(void* data, unsigned int length) override {
        if (refuse)
            throw telk_rmf::RMOperError("Journal::applyUpdates", __LINE__, __FILE__,
                                        "vu_apply_updates", 5);
        VerUpdJournal::applyUpdates(data, length);
        say("applied " + std::to_string(length));
    }
    void commitUpdates(void* data) override {
        VerUpdJournal::commitUpdates(data);
        {
            std::lock_guard<std::mutex> l(g_commitLock);
            ++g_commits;
        }
        g_commitSeen.notify_all();
        say("committed " + hex64(getCommittedVersion()));
    }
    void abortUpdates() override {
        VerUpdJournal::abortUpdates();
        say("aborted");
    }
};

// The current domain: its journal, the journal's lock, the active version
// and what the classes ask of it.
class Domain : public IdleDomain {
  public:
    std::unique_ptr<telk_rmf::RMVerUpd> verUpd;
    std::unique_ptr<Journal> journal;
    // The journal's borrow: the group protocol takes it in one phase and
    // gives it back in a later one, which may run on another group thread,
    // so it is a semaphore, not a mutex.
    class BorrowLock {
      public:
        void lock() { itsFree.acquire(); }
        void unlock() { itsFree.release(); }

      private:
        std::binary_semaphore itsFree{1};
    };
    BorrowLock journalLock;
    std::string activeText = "2.3.1.0";
    std::atomic<uint32_t> active{0x02030100};
    std::atomic<int> mixed{0};

    uint64_t getConfigVersion() override {
        return journal != nullptr ? journal->getCommittedVersion() : 0;
    }
    uint32_t getTelkActiveVersionNum() override { return active; }
    const char* getTelkActiveVersion() override { return activeText.c_str(); }
    // The domain's directory is named by its id, the node's cluster id.
    const char* getIdText() override { return pRmcp->getClusterId(); }
    DomainJournal* getJournal() override {
        journalLock.lock();
        return journal.get();
    }
    void relJournal() override { journalLock.unlock(); }
    void newGroupLeader(int node) override { say("leader " + std::to_string(node)); }
    void updateOpQuorumState() override { say("quorum-eval"); }
    int getMixedVersions() override { return mixed; }
    void setMixedVersions(int m) override {
        mixed = m;
        say("mixed " + std::to_string(m));
    }
    void updMixedVersions() override { say("mixed-eval"); }
    void unschedReEvalOpQuorumState() override { say("unsched-quorum"); }
    void updateCritRsrcProtection() override { say("critrsrc"); }
    void prepNewTelkVerLcl(uint32_t v) override {
        char t[16];
        std::snprintf(t, sizeof t, "%08x", v);
        say(std::string("newver ") + t);
    }
    void completeTelkVersionChange() override { say("verdone"); }
    void genSecNodeFile() override { say("secfile"); }
    void applyNodeTableChanges(int op) override {
        std::string line = "nodetables " + std::to_string(op);
        if (PeerNodeRccp* pn = PeerNodeRccp::current())
            for (const NodeChange& c : pn->getNodeChanges()) {
                if (c.operation != op) continue;
                line += std::string(c.operation == kNodeTableAdd      ? " ADD "
                                    : c.operation == kNodeTableDelete ? " DEL "
                                                                      : " CHG ") +
                        hex64(c.nodeId) + " " + std::to_string(c.nodeNumber);
                for (const auto& h : c.hostNames) line += "," + h;
            }
        say(line);
    }
    void freeNodeChanges() override {
        if (PeerNodeRccp* pn = PeerNodeRccp::current()) pn->freeNodeChanges();
    }
    // A node's start says whom it would ask; the lab's nodes serve no hub.
    void startPeerNode(const char* name, uint64_t nodeId, telk_rmf::RMErrorList*) override {
        say(std::string("startnode ") + (name != nullptr ? name : "-") + " " + hex64(nodeId));
    }
    void invalidateNodeNameMap() override { say("namemap-invalidated"); }
    uint32_t configCoordinationAction(const char*, uint32_t, uint32_t operation,
                                      const char* nodeName) override {
        say("coordination " + std::to_string(operation) + " " +
            (nodeName != nullptr && *nodeName != '\0' ? nodeName : "-"));
        return 1;
    }
    void offlineNode(int, VIZTargetVector*) override { say("offlinenode"); }
};

Domain g_domain;
std::map<std::string, telk_rmf::RMRccp*> g_classes;

// Listings that fail as a socket that cannot be had fails, then the real one.
std::atomic<int> g_listFailures{0};
void failingLister(NetIfList** list) {
    if (g_listFailures.fetch_sub(1) > 0)
        throw telk_rmf::RMOperError("getNetIfList", __LINE__, __FILE__, "socket", EMFILE);
    getNetIfList(list);
}

// Whether thread `tid` of this process sits in a sleep.
bool sleeping(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep) return true;
#endif
    return nr == SYS_clock_nanosleep;
}

struct CancelledHarvest {
    NetworkInterfaceRccp* interfaces;
    std::atomic<pid_t> tid{0};
    std::binary_semaphore cancelled{0};
};

// harvestNow on a thread with its cancel already asked for, taken at the
// first cancellation point the harvest lets through.
void* harvestCancelled(void* arg) {
    auto* h = static_cast<CancelledHarvest*>(arg);
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    h->tid = static_cast<pid_t>(syscall(SYS_gettid));
    h->cancelled.acquire();
    pthread_setcancelstate(old, nullptr);
    h->interfaces->harvestNow();
    return nullptr;
}

std::string cancelledHarvest(NetworkInterfaceRccp* interfaces) {
    while (interfaces->setHarvestRunning() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const unsigned before = interfaces->getHarvestCount();
    CancelledHarvest h{interfaces};
    pthread_t t;
    if (pthread_create(&t, nullptr, harvestCancelled, &h) != 0) {
        interfaces->clearHarvestRunning();
        throw std::runtime_error("pthread_create");
    }
    while (h.tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pthread_cancel(t);
    h.cancelled.release();
    // Ended by the cancel, or waiting for the other harvest in its sleep.
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(ended = pthread_tryjoin_np(t, nullptr) == 0) && !sleeping(h.tid) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    interfaces->clearHarvestRunning();
    if (!ended) pthread_join(t, nullptr);
    bool harvested = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(harvested = interfaces->getHarvestCount() != before) &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return "harvestcancel ended=" + std::to_string(ended ? 1 : 0) +
           " harvested=" + std::to_string(harvested ? 1 : 0);
}

telk_rmf::RMRccp* classOf(const std::string& name) {
    auto it = g_classes.find(name);
    if (it == g_classes.end())
        throw telk_rmf::RMOperError("domclassdrv", __LINE__, __FILE__, "no such class", 0);
    return it->second;
}

// A value "u:N", "l:N", "i:N" or "s:TEXT" ("s:-" a null text).
struct ParsedValues {
    std::vector<rm_attribute_value_t> values;
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<qv_array_t, void (*)(void*)>> arrays;
    std::vector<std::unique_ptr<qv_resource_handle_t>> handles;
    // The values as the elements of structured data (an action's input).
    std::vector<unsigned char> sdMemory;
    qv_structured_data_t* asStructuredData() {
        sdMemory.assign(
            offsetof(qv_structured_data_t, elements) +
                (values.empty() ? 1 : values.size()) * sizeof(qv_structured_data_element_t),
            0);
        auto* sd = reinterpret_cast<qv_structured_data_t*>(sdMemory.data());
        sd->element_count = uint32_t(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            sd->elements[i].data_type = values[i].rm_data_type;
            sd->elements[i].value = values[i].rm_value;
        }
        return sd;
    }
    // A word without "ID=" is an element of structured data.
    void addElement(const std::string& word) { add("0=" + word); }
    void add(const std::string& word) {
        const size_t eq = word.find('=');
        rm_attribute_value_t v{};
        v.rm_attribute_id = std::stoi(word.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        const std::string kind = value.substr(0, value.find(':'));
        const std::string rest =
            value.find(':') == std::string::npos ? "" : value.substr(value.find(':') + 1);
        if (kind == "U" || kind == "L" || kind == "S") {
            std::vector<uint32_t> u32;
            std::vector<uint64_t> u64;
            std::vector<char*> strs;
            std::istringstream items(rest);
            for (std::string item; std::getline(items, item, ',');) {
                if (kind == "U") u32.push_back(uint32_t(std::stoul(item, nullptr, 0)));
                if (kind == "L") u64.push_back(std::stoull(item, nullptr, 0));
                if (kind == "S") {
                    texts.push_back(std::make_unique<std::string>(item));
                    strs.push_back(texts.back()->data());
                }
            }
            const qv_data_type_t type = kind == "U"   ? QV_UINT32_ARRAY
                                        : kind == "L" ? QV_UINT64_ARRAY
                                                      : QV_CHAR_PTR_ARRAY;
            void* data = kind == "U"   ? static_cast<void*>(u32.data())
                         : kind == "L" ? static_cast<void*>(u64.data())
                                       : static_cast<void*>(strs.data());
            const unsigned n = unsigned(kind == "U"   ? u32.size()
                                        : kind == "L" ? u64.size()
                                                      : strs.size());
            arrays.emplace_back(telk_rmf::RMMakeArray(type, n, data), std::free);
            v.rm_data_type = type;
            v.rm_value.ptr_array = arrays.back().get();
        } else if (kind == "h") {
            handles.push_back(std::make_unique<qv_resource_handle_t>());
            if (rest != "0") handleFrom(rest, handles.back().get());
            v.rm_data_type = QV_RSRC_HANDLE_PTR;
            v.rm_value.ptr_rsrc_handle = handles.back().get();
        } else if (kind == "u") {
            v.rm_data_type = QV_UINT32;
            v.rm_value.val_uint32 = uint32_t(std::stoul(rest, nullptr, 0));
        } else if (kind == "i") {
            v.rm_data_type = QV_INT32;
            v.rm_value.val_int32 = std::stoi(rest, nullptr, 0);
        } else if (kind == "l") {
            v.rm_data_type = QV_UINT64;
            v.rm_value.val_uint64 = std::stoull(rest, nullptr, 0);
        } else {
            v.rm_data_type = QV_CHAR_PTR;
            if (rest == "-") {
                v.rm_value.ptr_char = nullptr;
            } else {
                texts.push_back(std::make_unique<std::string>(rest));
                v.rm_value.ptr_char = texts.back()->data();
            }
        }
        values.push_back(v);
    }
};

// A new peer node recorded in the journal.
void addNode(uint32_t number, uint64_t id, const std::string& name,
             const std::vector<std::string>& hosts) {
    qv_resource_handle_t h{};
    unsigned short classId = 0;
    pRmcp->getResourceClassId("Zyb.PeerNode", &classId);
    telk_rmf::RMRmcp::makeResourceHandles(classId, number, 1, 1, &h);
    std::unique_ptr<qv_array_t, void (*)(void*)> numbers(
        telk_rmf::RMMakeArrayImm(QV_UINT32_ARRAY, 1, number), std::free);
    std::unique_ptr<qv_array_t, void (*)(void*)> ids(
        telk_rmf::RMMakeArrayImm(QV_UINT64_ARRAY, 1, static_cast<unsigned long long>(id)),
        std::free);
    std::vector<char*> hostPtrs;
    for (const auto& hn : hosts) hostPtrs.push_back(const_cast<char*>(hn.c_str()));
    std::unique_ptr<qv_array_t, void (*)(void*)> names(
        telk_rmf::RMMakeArray(QV_CHAR_PTR_ARRAY, unsigned(hostPtrs.size()), hostPtrs.data()),
        std::free);
    rm_attribute_value_t v[8] = {};
    v[0] = {kPnrName, QV_CHAR_PTR, {}};
    v[0].rm_value.ptr_char = const_cast<char*>(name.c_str());
    v[1] = {kPnrResourceHandle, QV_RSRC_HANDLE_PTR, {}};
    v[1].rm_value.ptr_rsrc_handle = &h;
    v[2] = {kPnrVariety, QV_UINT32, {}};
    v[2].rm_value.val_uint32 = 1;
    v[3] = {kPnrNodeList, QV_UINT32_ARRAY, {}};
    v[3].rm_value.ptr_array = numbers.get();
    v[4] = {kPnrNodeIDs, QV_UINT64_ARRAY, {}};
    v[4].rm_value.ptr_array = ids.get();
    v[5] = {kPnrTelkVersion, QV_CHAR_PTR, {}};
    v[5].rm_value.ptr_char = g_domain.activeText.data();
    v[6] = {kPnrNodeNames, QV_CHAR_PTR_ARRAY, {}};
    v[6].rm_value.ptr_array = names.get();
    v[7] = {kPnrCritRsrcProtMethod, QV_UINT32, {}};
    g_domain.verUpd->addResource(kObjectPeerNode, &h, v, 8, nullptr);
}

void command(const std::string& line) {
    std::istringstream in(line);
    std::string c;
    in >> c;
    ReroruVOProvider* p = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    try {
        if (c == "init") {
            std::string mode;
            in >> mode;
            // The string policy the resource manager API asks for, as the
            // daemon shell sets it.
            cu_prepare_locale_1();
            std::setlocale(LC_ALL, "C.UTF-8");
            cu_assume_utf8_1();
            cu_do_not_modify_utf8_1();
            pTrace = cfdNewTraceComponent();
            // The resource manager API knows the class ids of the node's
            // class database; no hub need be connected.
            pRmcp = new ReroruVORmcp("Zyb.ReroruVO", 1, 0);
            pTieBreakerRccp = &g_breakers;
            if (mode != "nodomain") {
                auto objects = domainJournalObjects();
                g_domain.verUpd =
                    std::make_unique<telk_rmf::RMVerUpd>(objects.data(), unsigned(objects.size()),
                                                         pRmcp, pRmcp->getClusterName(), nullptr);
                g_domain.journal = std::make_unique<Journal>(g_domain.verUpd.get());
                pCurrentDomain = &g_domain;
            }
            say("init ok node=" + std::to_string(pRmcp->getNodeNumber()) +
                " cluster=" + pRmcp->getClusterName());
        } else if (c == "active") {
            std::string v;
            in >> v;
            g_domain.activeText = v;
            g_domain.active = cvtVersionToNumeric(v.c_str());
        } else if (c == "rccp") {
            std::string name;
            in >> name;
            cu_error_t* err = nullptr;
            telk_rmf::RMRccp* r = pRmcp->createRCCP(name.data(), &err);
            if (r != nullptr) g_classes[name] = r;
            say(std::string("rccp ") + (r != nullptr ? "made" : "none") +
                (err != nullptr ? " " + errorLine(err) : ""));
            cu_rel_error_1(err);
        } else if (c == "connect") {
            say("connect rc=" + std::to_string(pRmcp->connectGS(0)));
        } else if (c == "join") {
            say("join rc=" + std::to_string(p->joinGroup()));
        } else if (c == "quit") {
            pRmcp->disconnectGS();
        } else if (c == "members") {
            say("members leader=" + std::to_string(p->getGroupLeader()) + " count=" +
                std::to_string(p->getMemberCount()) + " own=" + std::to_string(p->ownNode()));
        } else if (c == "tiebreakers") {
            for (std::string n; in >> n;) {
                auto b = std::make_unique<Breaker>();
                b->name = n;
                g_breakers.all[n] = std::move(b);
            }
        } else if (c == "netifs") {
            g_netIfs.clear();
            readNetIfInfo = readTestNetIfs;
            for (std::string w; in >> w;)
                g_netIfs.emplace_back(std::stoull(w.substr(0, w.find(':')), nullptr, 0),
                                      w.substr(w.find(':') + 1));
        } else if (c == "addnode") {
            uint32_t number = 0;
            std::string id, name;
            in >> number >> id >> name;
            std::vector<std::string> hosts;
            for (std::string h; in >> h;) hosts.push_back(h);
            std::lock_guard<Domain::BorrowLock> l(g_domain.journalLock);
            addNode(number, std::stoull(id, nullptr, 0), name, hosts);
        } else if (c == "delnode") {
            std::string id;
            in >> id;
            PeerNodeRccp* pn = PeerNodeRccp::current();
            PeerNodeRcp* node =
                pn != nullptr ? pn->findRcpByNodeId(std::stoull(id, nullptr, 0)) : nullptr;
            if (node == nullptr)
                throw telk_rmf::RMOperError("domclassdrv", __LINE__, __FILE__, "no such node", 0);
            std::lock_guard<Domain::BorrowLock> l(g_domain.journalLock);
            g_domain.verUpd->delResource(kObjectPeerNode, node->getResourceHandle(), nullptr);
        } else if (c == "applyfail") {
            std::string v;
            in >> v;
            g_domain.journal->refuse = v == "on";
        } else if (c == "classupd") {
            ParsedValues v;
            for (std::string w; in >> w;) v.add(w);
            std::lock_guard<Domain::BorrowLock> l(g_domain.journalLock);
            g_domain.verUpd->chgClass(kObjectPeerNode, v.values.data(), unsigned(v.values.size()),
                                      nullptr);
        } else if (c == "racesend") {
            ParsedValues v[2];
            for (auto& one : v) {
                std::string w;
                in >> w;
                one.add(w);
            }
            std::string result[2];
            auto send = [&](int k) {
                try {
                    sendRecordedUpdate(
                        [&](telk_rmf::RMVerUpd* verUpd) {
                            verUpd->chgClass(kObjectPeerNode, v[k].values.data(),
                                             unsigned(v[k].values.size()), nullptr);
                        },
                        UpdateConfigRequest_NoTopology);
                    result[k] = "ok";
                } catch (std::exception& e) {
                    result[k] = errorText(e);
                }
            };
            armHeldSend();
            std::thread first(send, 0);
            const bool held = waitHeldSend(std::chrono::seconds(120));
            std::thread second(send, 1);
            first.join();
            second.join();
            disarmHeldSend();
            say(std::string("racesend held=") + (held ? "1" : "0") + " first=" + result[0] +
                " second=" + result[1]);
        } else if (c == "racefail") {
            ParsedValues change, group, later;
            std::string w, name, l;
            in >> w >> name >> l;
            change.add(w);
            group.add("0=s:" + name);
            later.add(l);
            std::string result;
            telk_rmf::RMRccp* groups = classOf("Zyb.CommunicationGroup");
            armHeldSend();
            std::thread first([&] {
                try {
                    sendRecordedUpdate(
                        [&](telk_rmf::RMVerUpd* verUpd) {
                            verUpd->chgClass(kObjectPeerNode, change.values.data(),
                                             unsigned(change.values.size()), nullptr);
                        },
                        UpdateConfigRequest_NoTopology);
                    result = "ok";
                } catch (std::exception& e) {
                    result = errorText(e);
                }
            });
            const bool held = waitHeldSend(std::chrono::seconds(120));
            failNextAdd();
            DefineResponse r;
            // The define waits for the held sender once it takes the
            // senders' lock; it is released only after the record below.
            std::thread define([&] {
                groups->defineResource(&r, nullptr, group.values.data(),
                                       unsigned(group.values.size()));
            });
            const bool cleared = waitFailureClear(std::chrono::seconds(120));
            {
                std::lock_guard<Domain::BorrowLock> lk(g_domain.journalLock);
                g_domain.verUpd->chgClass(kObjectPeerNode, later.values.data(),
                                          unsigned(later.values.size()), nullptr);
            }
            releaseHeldSend();
            first.join();
            define.join();
            disarmHeldSend();
            say(std::string("racefail held=") + (held ? "1" : "0") +
                " cleared=" + (cleared ? "1" : "0") + " first=" + result);
        } else if (c == "sendupdates") {
            std::string topo;
            in >> topo;
            void* data = nullptr;
            unsigned int length = 0;
            {
                std::lock_guard<Domain::BorrowLock> l(g_domain.journalLock);
                g_domain.verUpd->getUpdates(&data, &length);
            }
            groupMessage_send_t segment;
            du_di_proposal_info_t proposal;
            p->setup_send_message_proposal(
                &proposal, &segment,
                topo == "topo" ? UpdateConfigRequest_WithTopology : UpdateConfigRequest_NoTopology,
                int32_t(length), data);
            const int rc = p->send_message(&proposal);
            {
                std::lock_guard<Domain::BorrowLock> l(g_domain.journalLock);
                g_domain.verUpd->clearUpdates();
            }
            say("sendupdates rc=" + std::to_string(rc) + " length=" + std::to_string(length));
        } else if (c == "set") {
            std::string cls;
            in >> cls;
            ParsedValues v;
            for (std::string w; in >> w;) v.add(w);
            IdResponse r;
            classOf(cls)->setClassAttributeValues(&r, v.values.data(), unsigned(v.values.size()));
        } else if (c == "get") {
            std::string cls;
            in >> cls;
            std::vector<int> ids;
            for (int id; in >> id;) ids.push_back(id);
            ValueResponse r;
            classOf(cls)->getClassAttributeValues(&r, ids.data(), unsigned(ids.size()));
        } else if (c == "notify" || c == "unnotify" || c == "monitor" || c == "unmonitor") {
            std::string cls;
            in >> cls;
            std::vector<int> ids;
            for (int id; in >> id;) ids.push_back(id);
            telk_rmf::RMRccp* rccp = classOf(cls);
            ValueResponse values;
            IdResponse answers;
            if (c == "notify") {
                rccp->enablePersClassAttrsNotification(&values, ids.data(), unsigned(ids.size()));
            } else if (c == "unnotify") {
                rccp->disablePersClassAttrsNotification(&answers, ids.data(), unsigned(ids.size()));
            } else if (c == "monitor") {
                std::vector<rm_monitoring_data_t> data;
                for (int id : ids) data.push_back({id, 0});
                rccp->startMonitoringClassAttrs(&values, data.data(), unsigned(data.size()));
            } else {
                rccp->stopMonitoringClassAttrs(&answers, ids.data(), unsigned(ids.size()));
            }
        } else if (c == "define") {
            std::string cls;
            in >> cls;
            ParsedValues v;
            for (std::string w; in >> w;) v.add(w);
            DefineResponse r;
            classOf(cls)->defineResource(&r, nullptr, v.values.data(), unsigned(v.values.size()));
        } else if (c == "undefine") {
            std::string cls;
            in >> cls;
            std::vector<qv_resource_handle_t> handles;
            for (std::string w; in >> w;) {
                qv_resource_handle_t h{};
                if (!handleFrom(w, &h)) std::memset(&h, 0x5a, sizeof h);
                handles.push_back(h);
            }
            UndefineResponse r;
            classOf(cls)->undefineResources(&r, nullptr, handles.data(), unsigned(handles.size()));
        } else if (c == "action") {
            std::string cls;
            int action = 0;
            in >> cls >> action;
            ParsedValues v;
            for (std::string w; in >> w;) v.addElement(w);
            ActionResponse r;
            classOf(cls)->invokeClassAction(&r, action, v.asStructuredData());
        } else if (c == "ropstate") {
            std::string handle;
            int state = 0;
            in >> handle >> state;
            qv_resource_handle_t h{};
            auto* node = dynamic_cast<PeerNodeRcp*>(
                handleFrom(handle, &h) ? classOf("Zyb.PeerNode")->findRcpByHandle(&h) : nullptr);
            if (node == nullptr)
                throw telk_rmf::RMOperError("domclassdrv", __LINE__, __FILE__, "no such node", 0);
            node->setOpState(state);
        } else if (c == "rget" || c == "rset" || c == "raction" || c == "ronline" ||
                   c == "roffline" || c == "rreset" || c == "rnotify" || c == "rmonitor" ||
                   c == "rtarget") {
            std::string cls, handle;
            in >> cls >> handle;
            qv_resource_handle_t h{};
            telk_rmf::RMRcp* rcp =
                handleFrom(handle, &h) ? classOf(cls)->findRcpByHandle(&h) : nullptr;
            if (rcp == nullptr)
                throw telk_rmf::RMOperError("domclassdrv", __LINE__, __FILE__, "no such resource",
                                            0);
            if (c == "rget") {
                std::vector<int> ids;
                for (int id; in >> id;) ids.push_back(id);
                ValueResponse r;
                rcp->getAttributeValues(&r, ids.data(), unsigned(ids.size()));
            } else if (c == "rset") {
                ParsedValues v;
                for (std::string w; in >> w;) v.add(w);
                IdResponse r;
                rcp->setAttributeValues(&r, v.values.data(), unsigned(v.values.size()));
            } else if (c == "ronline" || c == "roffline" || c == "rreset") {
                ParsedValues v;
                for (std::string w; in >> w;) v.addElement(w);
                SimpleResponse r;
                if (c == "ronline")
                    rcp->online(&r, nullptr, 0, nullptr);
                else if (c == "roffline")
                    rcp->offline(&r, rm_offline_opts_t{}, v.asStructuredData());
                else
                    rcp->reset(&r, nullptr);
            } else if (c == "rnotify" || c == "rmonitor") {
                std::vector<int> ids;
                for (int id; in >> id;) ids.push_back(id);
                ValueResponse r;
                if (c == "rnotify") {
                    rcp->enablePersResourceAttrsNotification(&r, ids.data(), unsigned(ids.size()));
                } else {
                    std::vector<rm_monitoring_data_t> data;
                    for (int id : ids) data.push_back({id, 0});
                    rcp->startMonitoringResourceAttrs(&r, data.data(), unsigned(data.size()));
                }
            } else if (c == "rtarget") {
                int op = 0;
                in >> op;
                say("target " + hex64(rcp->getTargetNodeId(telk_rmf::RMResourceOps(op))));
            } else {
                int action = 0;
                in >> action;
                ParsedValues v;
                for (std::string w; in >> w;) v.addElement(w);
                ActionResponse r;
                rcp->invokeAction(&r, action, v.asStructuredData());
            }
        } else if (c == "enum") {
            std::string cls;
            in >> cls;
            EnumResponse r;
            classOf(cls)->enumerateResources(&r);
        } else if (c == "validate") {
            std::string cls;
            in >> cls;
            std::vector<qv_resource_handle_t> handles;
            for (std::string w; in >> w;) {
                qv_resource_handle_t h{};
                if (!handleFrom(w, &h)) std::memset(&h, 0x5a, sizeof h);
                handles.push_back(h);
            }
            ValidateResponse r;
            classOf(cls)->validateResourceHandles(&r, handles.data(), unsigned(handles.size()));
        } else if (c == "target") {
            std::string cls;
            int op = 0;
            in >> cls >> op;
            say("target " + hex64(classOf(cls)->getTargetNodeId(telk_rmf::RMClassOps(op))));
        } else if (c == "nodemap") {
            unsigned extra = 0;
            int names = 0;
            in >> extra >> names;
            NodeIdMap* map = nullptr;
            PeerNodeRccp::getNodeIdMap(pRmcp->getTree(), extra, &map, names);
            std::string s = "nodemap";
            if (map == nullptr) {
                s += " none";
            } else {
                s += " count=" + std::to_string(map->count) +
                     " capacity=" + std::to_string(map->capacity);
                for (uint32_t i = 0; i < map->count; ++i)
                    s += " " + hex64(map->entries[i].nodeId) + ":" +
                         std::to_string(map->entries[i].nodeNumber) + ":" +
                         (map->entries[i].nodeName ? map->entries[i].nodeName : "-");
            }
            PeerNodeRccp::freeNodeIdMap(map);
            say(s);
        } else if (c == "nodelist") {
            std::string flags, selection;
            in >> flags;
            std::getline(in, selection);
            if (!selection.empty() && selection[0] == ' ') selection.erase(0, 1);
            NodeList* list =
                PeerNodeRccp::getNodeList(unsigned(std::stoul(flags, nullptr, 0)), pRmcp->getTree(),
                                          selection.empty() ? nullptr : selection.c_str());
            std::string s = "nodelist count=" + std::to_string(list->count);
            for (uint32_t i = 0; i < list->count; ++i) {
                const NodeListEntry& e = list->entries[i];
                s += " [" + hex64(e.nodeId) + " " + std::to_string(e.nodeNumber) + " " +
                     (e.nodeName ? e.nodeName : "-") + " " + (e.version ? e.version : "-");
                if (e.hostNames != nullptr)
                    for (uint32_t k = 0; k < e.hostNames->element_count; ++k)
                        s += std::string(k == 0 ? " " : ",") + e.hostNames->elements[k].ptr_char;
                for (NetIfInfo* n = e.interfaces; n != nullptr; n = n->next)
                    s += std::string(" if:") + (n->name ? n->name : "-");
                s += "]";
            }
            freeNodeList(list);
            say(s);
        } else if (c == "harvest" || c == "harvestnow") {
            NetworkInterfaceRccp* interfaces = pNetIfClass;
            if (interfaces == nullptr) throw std::runtime_error("no interface class");
            if (c == "harvest") {
                stubDoHarvest(interfaces);
            } else {
                interfaces->removeHarvestOperation();
                interfaces->doHarvest();
            }
            say("harvest count=" + std::to_string(interfaces->getHarvestCount()) +
                " failures=" + std::to_string(interfaces->getHarvestFailures()));
        } else if (c == "bcastrace") {
            int rounds = 0;
            in >> rounds;
            if (p == nullptr) throw std::runtime_error("no provider");
            g_lateRemovals = true;
            for (int i = 0; i < rounds; ++i) {
                // As the approvals of two joins in quick succession ask.
                p->schedBcastNodeState(0);
                p->schedBcastNodeState(0);
                std::this_thread::sleep_for(kLateRemoval);
                // As a change of the own node's state sends at once.
                p->schedBcastNodeState(0);
                p->broadcastNodeState(0);
            }
            g_lateRemovals = false;
            say("bcastrace rounds=" + std::to_string(rounds));
        } else if (c == "tbhold") {
            PeerNodeRccp* pn = PeerNodeRccp::current();
            if (pn == nullptr || g_tbHolder.joinable())
                throw std::runtime_error("no peer-node class or a reader already holds");
            unsigned seen = 0;
            {
                std::lock_guard<std::mutex> l(g_commitLock);
                seen = g_commits;
            }
            auto name = pn->getOpQuorumTieBreaker();
            g_tbHolder = std::thread([name, seen] {
                std::unique_lock<std::mutex> l(g_commitLock);
                g_commitSeen.wait(l, [&] { return g_commits != seen; });
                l.unlock();
                std::string text(name);
                for (char& ch : text)
                    if (ch < 0x20 || ch > 0x7e) ch = '?';
                say("tbheld " + text);
            });
        } else if (c == "tbslow") {
            std::string verb, name;
            in >> verb >> name;
            if (verb != "activate" && verb != "deactivate")
                throw std::runtime_error("tbslow activate|deactivate NAME");
            std::lock_guard<std::mutex> l(g_tbSlowLock);
            g_tbSlow = verb + " " + name;
        } else if (c == "tbgo") {
            {
                std::lock_guard<std::mutex> l(g_tbSlowLock);
                g_tbSlow.clear();
            }
            g_tbGo.notify_all();
        } else if (c == "version") {
            if (!g_domain.journal) throw std::runtime_error("no journal");
            say("version " + hex64(g_domain.journal->getCommittedVersion()));
        } else if (c == "tbheld") {
            if (!g_tbHolder.joinable()) throw std::runtime_error("no reader holds");
            g_tbHolder.join();
        } else if (c == "mixedset") {
            int m = 0;
            in >> m;
            g_domain.mixed = m;
        } else if (c == "harvestcancel") {
            NetworkInterfaceRccp* interfaces = pNetIfClass;
            if (interfaces == nullptr) throw std::runtime_error("no interface class");
            say(cancelledHarvest(interfaces));
        } else if (c == "listfail") {
            int n = 0;
            in >> n;
            g_listFailures = n;
            netIfLister = failingLister;
        } else if (c == "netifrows") {
            NetIfInfo* rows = nullptr;
            getNetIfInfo(&rows, pRmcp->getTree(), nullptr);
            std::vector<std::string> lines;
            auto t = [](const char* x) { return std::string(x != nullptr && *x ? x : "-"); };
            for (NetIfInfo* n = rows; n != nullptr; n = n->next) {
                char word[16];
                std::snprintf(word, sizeof word, "0x%08x", n->heartbeatActive);
                lines.push_back("netif " + t(n->name) + " " + hex64(n->nodeId) + " " +
                                std::to_string(n->variety) + " " + t(n->ipAddress) + " " +
                                t(n->subnet) + " " + t(n->dstAddress) + " " + t(n->commGroup) +
                                " " + word + " " + handleText(&n->resourceHandle));
            }
            freeNetIfInfo(rows);
            std::sort(lines.begin(), lines.end());
            for (const std::string& l : lines) say(l);
        } else {
            say("unknown " + c);
        }
    } catch (std::exception& e) {
        say(c + " " + errorText(e));
    }
    say(c + " done");
}

}  // namespace

extern "C" void __real__ZN8telk_rmf10RMSchedule15removeOperationEPv(void* schedule, void* op);
extern "C" void __wrap__ZN8telk_rmf10RMSchedule15removeOperationEPv(void* schedule, void* op) {
    if (g_lateRemovals) std::this_thread::sleep_for(kLateRemoval);
    __real__ZN8telk_rmf10RMSchedule15removeOperationEPv(schedule, op);
}

int main() { runCommands(command); }
