// remoteopsdrv's parallel-operation commands: a vector of probe targets
// pinged for real (loopback addresses and addresses nothing answers) whose
// sessions the call-recording shim opens without a hub, so that refusals of
// the session start and of the operation can be injected.
//
//   parallel [--refuse CODE:TIMES] [--op-error ID:TIMES] [--sleep MS]
//            [--aliases N] [--disable-after NAME] [--runs N] [NAME=ADDR,ADDR...]...
//
// --refuse: the next TIMES session starts answer CODE (2 is 2610-602, 51
// 2610-651); --op-error: the first TIMES operations report error ID (an
// error of the hub's catalogue); --sleep: each operation lasts MS ms;
// --aliases: N more targets alias1.. on 127.1.x.y; --disable-after: NAME is
// disabled after the first run; --runs: the vector runs N times.
//
// Output, after the last run: per target "target NAME state S ops K
// address A options O,O..." (A the contact of its sessions, "-" for the
// local hub; O the start options of each session start), then
// "max-concurrent N" (operations running at once), "starts N",
// "elapsed-ms N", "errors N" and one "error NAME: TEXT" line per error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ParallelOps.h"
#include "nodeutil/cu_error.h"
#include "remoteops_registry.h"
#include "rmac/RMACSession.h"
#include "rmac_shim.h"

namespace {

std::atomic<int> running{0};
std::atomic<int> maxRunning{0};
std::atomic<int> opErrorsLeft{0};
unsigned opErrorId = 0;
int sleepMs = 0;

// What a probe's sessions started with, from the shim's record of the
// session's start.
void startOf(RMACSessionV1* session, std::string* host, unsigned* options) {
    void* handle = nullptr;
    session->getHandle(&handle);
    for (const rmacshim::Call& c : rmacshim::callsOf("mc_start_session_2"))
        if (c.handle == handle && c.code == 0) {
            *host = c.contacts == 0 ? "-" : c.host;
            *options = c.options;
        }
}

class ProbeTarget : public VIZTargetInfo {
  public:
    using VIZTargetInfo::VIZTargetInfo;
    std::string operationName() const override { return "probe"; }
    void doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void*) override {
        const int now = ++running;
        int seen = maxRunning.load();
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        ++ops;
        unsigned options = 0;
        startOf(session, &address, &options);
        optionList += (optionList.empty() ? "" : ",") + std::to_string(options);
        if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        --running;
        if (opErrorsLeft.fetch_sub(1) > 0) {
            cu_error_t* e = nullptr;
            cu_pkg_error_1(&e, static_cast<int>(opErrorId), nullptr, "qv_viz.cat", 1, 418,
                           "2610-418 Permission is denied to access the resources or resource "
                           "class specified in this command.\n");
            errors->addError(const_cast<char*>(getName()), e);
            cu_rel_error_1(e);
            setState(TARGET_OP_FAILED);
            return;
        }
        setState(TARGET_DONE);
    }
    int ops = 0;
    std::string address = "none";
    std::string optionList;
};

std::vector<const char*> splitAddresses(const std::string& list, std::vector<std::string>* keep) {
    keep->clear();
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) keep->push_back(list.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char*> out;
    for (const auto& a : *keep) out.push_back(a.c_str());
    return out;
}

bool pair(const std::string& text, long* a, long* b) {
    char* end = nullptr;
    *a = std::strtol(text.c_str(), &end, 0);
    if (end == nullptr || *end != ':') return false;
    *b = std::strtol(end + 1, &end, 0);
    return *end == '\0';
}

int runParallel(const std::vector<std::string>& args) {
    rmacshim::reset();
    rmacshim::answerAll(0);
    VIZTargetVector vector;
    std::string disableAfter;
    int runs = 1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool more = i + 1 < args.size();
        long x = 0, y = 0;
        if (a == "--refuse" && more && pair(args[i + 1], &x, &y)) {
            rmacshim::failTimes("mc_start_session_2", static_cast<int>(x),
                                static_cast<unsigned>(y));
            ++i;
        } else if (a == "--op-error" && more && pair(args[i + 1], &x, &y)) {
            opErrorId = static_cast<unsigned>(x);
            opErrorsLeft = static_cast<int>(y);
            ++i;
        } else if (a == "--sleep" && more) {
            sleepMs = std::atoi(args[++i].c_str());
        } else if (a == "--runs" && more) {
            runs = std::atoi(args[++i].c_str());
        } else if (a == "--disable-after" && more) {
            disableAfter = args[++i];
        } else if (a == "--aliases" && more) {
            const int n = std::atoi(args[++i].c_str());
            for (int k = 1; k <= n; ++k) {
                char name[32], address[32];
                std::snprintf(name, sizeof name, "alias%d", k);
                std::snprintf(address, sizeof address, "127.1.%d.%d", k / 250, k % 250 + 1);
                const char* list[] = {address};
                vector.addTarget(new ProbeTarget(name, static_cast<uint64_t>(1000 + k), list, 1));
            }
        } else if (a.find('=') != std::string::npos) {
            std::vector<std::string> keep;
            const std::string name = a.substr(0, a.find('='));
            auto list = splitAddresses(a.substr(a.find('=') + 1), &keep);
            vector.addTarget(new ProbeTarget(name.c_str(), vector.getNumTargets() + 1, list.data(),
                                             static_cast<unsigned>(list.size())));
        } else {
            std::fprintf(stderr, "remoteopsdrv parallel: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < runs; ++r) {
        vector.doParallelOperation(nullptr);
        if (r == 0 && !disableAfter.empty())
            for (unsigned i = 0; i < vector.getNumTargets(); ++i)
                if (disableAfter == vector.getTargetByIndex(i)->getName())
                    vector.getTargetByIndex(i)->disable();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    std::vector<ProbeTarget*> sorted;
    for (unsigned i = 0; i < vector.getNumTargets(); ++i)
        sorted.push_back(static_cast<ProbeTarget*>(vector.getTargetByIndex(i)));
    std::sort(sorted.begin(), sorted.end(), [](ProbeTarget* a, ProbeTarget* b) {
        return std::strcmp(a->getName(), b->getName()) < 0;
    });
    for (ProbeTarget* t : sorted)
        std::printf("target %s state %u ops %d address %s options %s\n", t->getName(),
                    static_cast<unsigned>(t->getState()), t->ops, t->address.c_str(),
                    t->optionList.empty() ? "-" : t->optionList.c_str());
    std::printf("max-concurrent %d\n", maxRunning.load());
    std::printf("starts %zu\n", rmacshim::count("mc_start_session_2"));
    std::printf("elapsed-ms %lld\n", static_cast<long long>(elapsed));
    remoteops::printErrors(vector);
    return 0;
}

remoteops::Registrar parallelCommand(
    "parallel",
    "[--refuse CODE:TIMES] [--op-error ID:TIMES] [--sleep MS] [--aliases N] "
    "[--disable-after NAME] [--runs N] [NAME=ADDR,...]...",
    runParallel);

}  // namespace
