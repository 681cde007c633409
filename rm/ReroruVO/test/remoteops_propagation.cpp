// remoteopsdrv's propagation command: one round of the configuration
// propagation of domain dom1 against the daemons of other lab nodes, over
// a domain the command line describes (this node first):
//
//   propagate [-s MS] [-w N] CRITERION LIMIT ID=ADDR[,ADDR...]...
//
// The local node's version is above any real one, so no configuration is
// fetched.  With -s the round is stopped after MS milliseconds.  With -w the
// table is watched while the round runs: "refused ID AT" each time an
// entry's request is refused for a while (AT the time of day, in
// microseconds, from which it may be asked again), and the round is
// stopped once one entry has been refused N times.  Output: "stopped R"
// (with -s), "complete C", "elapsed MS", "threads M joined J retries R",
// "entry ID state S version V flags F" per table entry, then "errors N" and
// "error NAME: TEXT" lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DomainModel.h"
#include "NetworkInterfaceRccp.h"
#include "Propagation.h"
#include "remoteops_registry.h"

namespace {

// Far above any committed version, below the no-configuration marker.
constexpr uint64_t kLocalVersion = 0x7fffffff00000000ull;

struct Node {
    uint64_t id;
    std::vector<std::string> addresses;
};

struct CommandDomain : PropagationDomain {
    std::vector<Node> nodes;
    void getConfigInfo(uint64_t* version, NetIfInfo** list) override {
        *version = kLocalVersion;
        NetIfInfo** tail = list;
        *tail = nullptr;
        for (const Node& n : nodes)
            for (const std::string& a : n.addresses) {
                *tail = allocNetIfInfo("eth", 0, nullptr, n.id, 1, a.c_str(), "255.255.255.0", "",
                                       nullptr, "eth", "CG1", 0, 0, 0, 0);
                tail = &(*tail)->next;
            }
    }
    int getOpState() override { return 2; }
    std::string getDomainName() override { return "dom1"; }
    std::string getIdText() override { return "dom1"; }
    std::string getNodeName(uint64_t id) override {
        for (const Node& n : nodes)
            if (n.id == id) return n.addresses[0];
        return "";
    }
    RemoteDomain* getRemoteDomain() override { return nullptr; }
    std::string readDefaultDomain() override { return "IW"; }
    std::string getNoDomainId() override { return ""; }
    void bringOnline() override {}
    void takeOffline() override {}
};

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// Prints each refusal of an entry while the round runs; stops the round
// once one entry has been refused `times` times.  A refusal sets the
// entry's retry time and then its retry wait; under the round's lock an
// entry seen in its retry wait stays in it, so its retry time is read
// safely (a retry and refusal between two looks are not seen).
void watchRefusals(Propagation& p, long times) {
    std::map<const PropagTableEntry*, std::pair<uint64_t, long>> seen;  // retry time, refusals
    while (p.isActive() != 0) {
        bool enough = false;
        p.lock();
        for (PropagTableEntry* e = p.getPropagTable(); e != nullptr; e = e->next) {
            auto& [at, count] = seen[e];
            if (e->getState() != ENTRY_RETRY_WAIT || e->retryTime == at) continue;
            at = e->retryTime;
            std::printf("refused 0x%016llx %llu\n", static_cast<unsigned long long>(e->nodeId),
                        static_cast<unsigned long long>(at));
            enough = enough || ++count >= times;
        }
        p.unlock();
        if (enough) {
            p.stopPropagation();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int runPropagate(const std::vector<std::string>& args) {
    size_t i = 0;
    long stopAfter = -1;
    long watchFor = -1;
    for (; args.size() > i + 1 && (args[i] == "-s" || args[i] == "-w"); i += 2)
        (args[i] == "-s" ? stopAfter : watchFor) = std::strtol(args[i + 1].c_str(), nullptr, 10);
    if (args.size() < i + 3) return 2;
    const uint32_t criterion = uint32_t(std::strtoul(args[i].c_str(), nullptr, 10));
    const uint32_t limit = uint32_t(std::strtoul(args[i + 1].c_str(), nullptr, 10));
    CommandDomain domain;
    for (size_t k = i + 2; k < args.size(); ++k) {
        const size_t eq = args[k].find('=');
        if (eq == std::string::npos) return 2;
        domain.nodes.push_back({std::strtoull(args[k].substr(0, eq).c_str(), nullptr, 0),
                                split(args[k].substr(eq + 1))});
    }
    Propagation p(&domain, domain.nodes[0].id);
    const auto start = std::chrono::steady_clock::now();
    p.startPropagation(criterion, limit, kPropagRequested, 0, 1);
    if (stopAfter >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAfter));
        std::printf("stopped %d\n", p.stopPropagation());
    }
    if (watchFor > 0) watchRefusals(p, watchFor);
    p.waitCompletion();
    const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    std::printf("complete %d\nelapsed %ld\n", p.isPropagationComplete(), ms);
    const Propagation::RoundCounts c = p.getRoundCounts();
    std::printf("threads %u joined %u retries %u\n", c.threadsMade, c.threadsJoined, c.retries);
    for (PropagTableEntry* e = p.getPropagTable(); e != nullptr; e = e->next)
        std::printf("entry 0x%016llx state %u version 0x%llx flags %u\n",
                    static_cast<unsigned long long>(e->nodeId), unsigned(e->getState()),
                    static_cast<unsigned long long>(e->version), unsigned(e->flags));
    remoteops::printErrors(p);
    std::fflush(stdout);
    return 0;
}

const remoteops::Registrar reg("propagate", "[-s MS] CRITERION LIMIT ID=ADDR[,ADDR...]...",
                               runPropagate);

}  // namespace
