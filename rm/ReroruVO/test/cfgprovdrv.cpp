// cfgprovdrv: the group-services controller and the provider of
// "Zyb.ReroruVO" of peerdomd (its object library) run against the node's
// group services, driven over standard input, with a double of the current
// domain that records what the group protocol asks of it.  One answer line
// per command; what the double is asked prints as it happens:
//
//   init [nodomain]           the control point (no resource manager API);
//                             with the double as current domain unless
//                             nodomain
//   version V | active HEX    the double's configuration / active version
//   coord N                   its coordination answer (1 agrees)
//   applyfail on|off          its journal refuses (or takes) received updates
//   crit 0|1                  its critical-resource flag
//   ownervote                 an owner registers (the flag set, the provider
//                             told, from another thread) as the next join's
//                             vote reads the version: "owner registered"
//   hubvote                   the hub connects (from another thread) as the
//                             next join's vote reads the version:
//                             "hub connected"
//   connect                   connectGS(0): "connect rc=N tries=T ms=M"
//   join | goodbye | quit     joinGroup, goodbyeGroup, disconnectGS
//   send REQ LEN [SEED [interleaved]]
//                             a message of LEN bytes (byte i is (SEED + 7 i)
//                             & 255); interleaved: a one-byte node-state
//                             proposal is set up between its set-up and send
//   sendtext REQ TEXT         a message whose payload is TEXT
//                             (either prints "collided" once the send
//                             first collided, before its answer)
//   latesend REQ LEN SEED     a message as send whose wait for its protocol
//                             gives up after the first phase (provseam.h);
//                             its second phase comes once the send is over:
//                             "latesend threw=TEXT vote=V message=0|1", the
//                             provider's vote in that phase
//   bench REQ LEN COUNT       COUNT messages of LEN bytes one after the
//                             other: "bench n=COUNT p50=US p99=US rate=PER_S
//                             collisions=C"
//   quiet on|off              the double's "applied" and "committed" lines
//                             left out (while a benchmark runs)
//   bcast P                   broadcastNodeState(P)
//   viz 0|1                   setVIZConnectedState: the own hub connection
//   hub 0|1                   the hub's connection ends or is made, as the
//                             resource manager API reports it
//   timeout S                 the hub connection's time-out scheduled for S
//                             seconds on; "timeout ran" once it has run
//   members                   "members leader=L count=N own=K ids=..."
//   state K                   the node-state byte of node K
//   rccp NAME | thread N      createRCCP / getGroupThread answers
//   exit                      ends the program
//
// Double's lines: "applied LEN HASH", "committed V", "aborted", "exit ...",
// "coord OP ORIG NODE", "offline REMOVE", "leader N", "quorum S",
// "nodestate N CRITCHANGED CRIT", "secfile", "nodetables OP", "halt".
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CurrentDomain.h"
#include "ReroruVOController.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "driver_error.h"
#include "provseam.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

namespace {

std::mutex g_out;
// A benchmark runs: the double keeps quiet.
std::atomic<bool> g_quiet{false};

void say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

uint64_t fnv(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::string hex(const void* data, int len) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < len; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(data)[i];
        s += k[b >> 4];
        s += k[b & 15];
    }
    return s;
}

// The journal of the double: received blocks are taken whole (any bytes),
// versions count up; its pending updates are the last update sent.
class Journal : public DomainJournal {
  public:
    std::atomic<bool> refuse{false};
    uint64_t applied = 0, committed = 0;
    std::vector<uint8_t> pending;
    void mountTree() override {}
    void unmountTree() override {}
    void getUpdates(void** data, unsigned int* length) override {
        *data = pending.empty() ? nullptr : pending.data();
        *length = static_cast<unsigned int>(pending.size());
    }
    void applyUpdates(void* data, unsigned int length) override {
        if (refuse)
            throw telk_rmf::RMOperError("Journal::applyUpdates", __LINE__, __FILE__,
                                        "vu_apply_updates", 5);
        applied = committed + 1;
        if (g_quiet) return;
        char line[96];
        std::snprintf(line, sizeof line, "applied %u %016llx", length,
                      static_cast<unsigned long long>(fnv(static_cast<uint8_t*>(data), length)));
        say(line);
    }
    void commitUpdates(void*) override {
        committed = applied;
        if (!g_quiet) say("committed " + std::to_string(committed));
    }
    void abortUpdates() override { say("aborted"); }
    uint64_t getObjectVersion(unsigned int) override { return committed; }
    uint64_t getAppliedVersion() override { return applied; }
    uint64_t getCommittedVersion() override { return committed; }
};

class Domain : public CurrentDomain {
  public:
    Journal journal;
    std::atomic<uint64_t> version{0};
    std::atomic<uint32_t> active{0x02030100};
    std::atomic<uint32_t> coordination{1};
    std::atomic<int> crit{0};
    std::atomic<bool> ownerAtVote{false};
    std::atomic<bool> hubAtVote{false};
    const char* getName() override { return "dom1"; }
    const char* getIdText() override { return "dom1-id"; }
    int getOpState() override { return 1; }
    uint64_t getConfigVersion() override {
        // After the join read the owners, before its approval names the own
        // provider.
        if (ownerAtVote.exchange(false)) {
            crit = 1;
            std::thread([] { pRmcp->getGroupProvider()->setCritRsrcState(1); }).join();
            say("owner registered");
        }
        // The join is under way, the provider not yet joined.
        if (hubAtVote.exchange(false)) {
            std::thread([] { pRmcp->connectionChanged(RM_VIZ_CONNECTED); }).join();
            say("hub connected");
        }
        return version;
    }
    uint32_t getTelkActiveVersionNum() override { return active; }
    DomainJournal* getJournal() override { return &journal; }
    void relJournal() override {}
    int hasCritRsrc() override { return crit; }
    uint32_t configCoordinationAction(const char*, uint32_t originator, uint32_t op,
                                      const char* node) override {
        say("coord " + std::to_string(op) + " " + std::to_string(originator) + " " +
            (node != nullptr && *node ? node : "-"));
        return coordination;
    }
    void offlineNode(int remove, VIZTargetVector*) override {
        say("offline " + std::to_string(remove));
    }
    void newGroupLeader(int node) override { say("leader " + std::to_string(node)); }
    void setOpQuorumState(int s) override { say("quorum " + std::to_string(s)); }
    void haltOS() override { say("halt"); }
    void exitAndRestart(int status, int row, int event, const char*, int, const char*,
                        const void* detail, int length, int stopGS) override {
        say("exit status=" + std::to_string(status) + " row=" + std::to_string(row) +
            " event=" + std::to_string(event) + " detail=" + hex(detail, length) +
            " stopgs=" + std::to_string(stopGS));
    }
    VIZTargetVector* removalTargets(const du_di_membership_t*) override { return nullptr; }
    void applyNodeTableChanges(int op) override { say("nodetables " + std::to_string(op)); }
    void freeNodeChanges() override {}
    void genSecNodeFile() override { say("secfile"); }
    void peerNodeStateChanged(int node, int changed, int active) override {
        say("nodestate " + std::to_string(node) + " " + std::to_string(changed) + " " +
            std::to_string(active));
    }
    int hostMembershipState() override { return 0; }
    void rewriteHubNodeTables() override {}
    const char* getNodeNameByNumber(int, uint64_t*) override { return nullptr; }
};

Domain g_domain;

// The payload of LEN bytes from SEED: byte i is (SEED + 7 i) & 255.
std::vector<uint8_t> seeded(int len, int seed) {
    std::vector<uint8_t> payload;
    for (int i = 0; i < len; ++i) payload.push_back(static_cast<uint8_t>((seed + 7 * i) & 0xff));
    return payload;
}

// An update is in the journal before it is sent: a send that collides
// takes it from there again.
void journalUpdate(unsigned request, const std::vector<uint8_t>& payload) {
    if (request == UpdateConfigRequest_WithTopology || request == UpdateConfigRequest_NoTopology)
        g_domain.journal.pending = payload;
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
            pTrace = cfdNewTraceComponent();
            pRmcp = new ReroruVORmcp("Zyb.ReroruVO", 1, kRmcpNoApi);
            if (mode != "nodomain") pCurrentDomain = &g_domain;
            say("init ok node=" + std::to_string(pRmcp->getNodeNumber()));
        } else if (c == "version") {
            unsigned long long v = 0;
            in >> v;
            g_domain.version = v;
            say("version ok");
        } else if (c == "active") {
            std::string v;
            in >> v;
            g_domain.active = static_cast<uint32_t>(std::stoul(v, nullptr, 16));
            say("active ok");
        } else if (c == "coord") {
            unsigned v = 1;
            in >> v;
            g_domain.coordination = v;
            say("coord ok");
        } else if (c == "applyfail") {
            std::string v;
            in >> v;
            g_domain.journal.refuse = v == "on";
            say("applyfail ok");
        } else if (c == "crit") {
            int v = 0;
            in >> v;
            g_domain.crit = v;
            say("crit ok");
        } else if (c == "ownervote") {
            g_domain.ownerAtVote = true;
            say("ownervote ok");
        } else if (c == "hubvote") {
            g_domain.hubAtVote = true;
            say("hubvote ok");
        } else if (c == "connect") {
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = pRmcp->connectGS(0);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
            say("connect rc=" + std::to_string(rc) +
                " tries=" + std::to_string(pRmcp->getConnectTries()) + " ms=" + std::to_string(ms));
        } else if (c == "join") {
            say("join rc=" + std::to_string(p->joinGroup()));
        } else if (c == "goodbye") {
            say("goodbye rc=" + std::to_string(p->goodbyeGroup()));
        } else if (c == "quit") {
            pRmcp->disconnectGS();
            say("quit ok");
        } else if (c == "send" || c == "sendtext") {
            unsigned req = 0;
            in >> req;
            std::vector<uint8_t> payload;
            bool interleaved = false;
            if (c == "send") {
                int len = 0, seed = 0;
                std::string more;
                in >> len >> seed >> more;
                interleaved = more == "interleaved";
                payload = seeded(len, seed);
            } else {
                std::string text;
                std::getline(in, text);
                if (!text.empty() && text[0] == ' ') text.erase(0, 1);
                payload.assign(text.begin(), text.end());
            }
            journalUpdate(req, payload);
            groupMessage_send_t segment;
            du_di_proposal_info_t proposal;
            p->setup_send_message_proposal(&proposal, &segment, req,
                                           static_cast<int32_t>(payload.size()),
                                           payload.empty() ? nullptr : payload.data());
            // Another thread sets up its proposal (a node-state broadcast)
            // before this one is sent.
            groupMessage_send_t otherSegment;
            du_di_proposal_info_t otherProposal;
            uint8_t otherState = 0;
            if (interleaved)
                p->setup_send_message_proposal(&otherProposal, &otherSegment, InformNodeStateChange,
                                               1, &otherState);
            const unsigned before = p->getCollisions();
            char hash[24];
            std::snprintf(hash, sizeof hash, "%016llx",
                          static_cast<unsigned long long>(fnv(payload.data(), payload.size())));
            // Told while the send goes on, so that a test can change the
            // group under a send that collides.
            struct Watch {
                std::atomic<bool> sending{true};
                std::thread thread;
                ~Watch() {
                    sending = false;
                    thread.join();
                }
            } watch;
            watch.thread = std::thread([&] {
                while (watch.sending) {
                    if (p->getCollisions() != before) {
                        say("collided");
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            const int rc = p->send_message(&proposal);
            say("send rc=" + std::to_string(rc) +
                " collisions=" + std::to_string(p->getCollisions() - before) + " hash=" + hash);
        } else if (c == "latesend") {
            unsigned req = 0;
            int len = 0, seed = 0;
            in >> req >> len >> seed;
            const std::vector<uint8_t> payload = seeded(len, seed);
            journalUpdate(req, payload);
            std::string threw = "none";
            armLateSend();
            {
                groupMessage_send_t segment;
                du_di_proposal_info_t proposal;
                p->setup_send_message_proposal(&proposal, &segment, req, len, payload.data());
                try {
                    p->send_message(&proposal);
                } catch (std::exception& e) {
                    threw = errorText(e);
                }
            }
            lateSendEnded();
            int vote = 0;
            bool withMessage = false;
            const bool voted = lateVote(&vote, &withMessage, std::chrono::seconds(120));
            say("latesend threw=" + threw + " vote=" +
                (voted ? telk_gscl::gscl_vote_value_name(static_cast<du_di_vote_value_t>(vote))
                       : "none") +
                " message=" + (withMessage ? "1" : "0"));
        } else if (c == "bench") {
            unsigned req = 0;
            int len = 0, count = 0;
            in >> req >> len >> count;
            std::vector<uint8_t> payload(static_cast<size_t>(std::max(len, 0)));
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<uint8_t>((7 * i) & 0xff);
            if (req == UpdateConfigRequest_WithTopology || req == UpdateConfigRequest_NoTopology)
                g_domain.journal.pending = payload;
            std::vector<double> us;
            const unsigned before = p->getCollisions();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                groupMessage_send_t segment;
                du_di_proposal_info_t proposal;
                p->setup_send_message_proposal(&proposal, &segment, req, len,
                                               payload.empty() ? nullptr : payload.data());
                const auto s0 = std::chrono::steady_clock::now();
                p->send_message(&proposal);
                us.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s0)
                        .count());
            }
            const double all =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::sort(us.begin(), us.end());
            char line[160];
            std::snprintf(line, sizeof line, "bench n=%d p50=%.1f p99=%.1f rate=%.2f collisions=%u",
                          count, us.empty() ? 0 : us[us.size() / 2],
                          us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)],
                          all > 0 ? count / all : 0, p->getCollisions() - before);
            say(line);
        } else if (c == "quiet") {
            std::string v;
            in >> v;
            g_quiet = v == "on";
            say("quiet ok");
        } else if (c == "bcast") {
            int v = 0;
            in >> v;
            p->broadcastNodeState(v);
            say("bcast ok");
        } else if (c == "viz") {
            int v = 0;
            in >> v;
            p->setVIZConnectedState(v);
            say("viz ok");
        } else if (c == "hub") {
            int v = 0;
            in >> v;
            pRmcp->connectionChanged(v != 0 ? RM_VIZ_CONNECTED : RM_VIZ_DISCONNECTED);
            say("hub ok");
        } else if (c == "timeout") {
            int seconds = 1;
            in >> seconds;
            pRmcp->schedTimeoutOp(seconds);
            // The scheduler's one thread runs its operations in time order:
            // one due after the time-out has run once the time-out is over.
            struct Ran {
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
            } ran;
            struct timespec when {};
            getCurrentTime(&when);
            when.tv_sec += seconds + 1;
            pRmcp->getScheduler()->addOperation(
                "timeoutProbe",
                [](void* arg) {
                    auto* r = static_cast<Ran*>(arg);
                    std::lock_guard<std::mutex> l(r->m);
                    r->done = true;
                    r->cv.notify_all();
                },
                &ran, &when);
            std::unique_lock<std::mutex> l(ran.m);
            ran.cv.wait(l, [&] { return ran.done; });
            say("timeout ran");
        } else if (c == "members") {
            std::string ids;
            for (int i = 0; i < p->getMemberCount(); ++i) {
                du_di_provider_t id{};
                if (p->getMemberAt(i, &id) == 1)
                    ids += (ids.empty() ? "" : ",") +
                           std::to_string(id._gs_provider_info._gs_node_number);
            }
            say("members leader=" + std::to_string(p->getGroupLeader()) +
                " count=" + std::to_string(p->getMemberCount()) +
                " own=" + std::to_string(p->ownNode()) + " ids=" + ids);
        } else if (c == "state") {
            int k = 0;
            in >> k;
            say("state " + std::to_string(k) + " " + std::to_string(p->getNodeState(k)) +
                " viz=" + std::to_string(p->testVIZConnected(k)) +
                " crit=" + std::to_string(p->testCritRsrcActive(k)));
        } else if (c == "rccp") {
            std::string name;
            in >> name;
            cu_error_t* err = nullptr;
            telk_rmf::RMRccp* r = pRmcp->createRCCP(name.data(), &err);
            say(std::string("rccp ") + (r != nullptr ? "made" : "none") +
                (err != nullptr ? " id=" + std::to_string(err->cu_error_id) +
                                      " msg=" + std::to_string(err->cu_msg_num)
                                : ""));
            cu_rel_error_1(err);
        } else if (c == "thread") {
            int i = 0;
            in >> i;
            say(std::string("thread ") + (pRmcp->getGroupThread(i) != nullptr ? "some" : "none"));
        } else {
            say("unknown " + c);
        }
    } catch (std::exception& e) {
        say(c + " " + errorText(e));
    }
}

}  // namespace

int main() { runCommands(command); }
