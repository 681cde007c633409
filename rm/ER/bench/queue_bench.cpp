// Events per second through QueueEvent, the four workers and a `true`
// command, with 1 and 10 actions per response, the record sink off and on,
// and the latency from QueueEvent to a command's start (p50, p99); next to
// the peer: four threads each running posix_spawn of root's shell with the
// same command line and waiting for it.  A program, not a test; it uses the
// fixed paths: run it in the sandbox (tools/sandbox build/bin/evrespd_queue_bench).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Condition.h"
#include "Event.h"
#include "EventResponse.h"
#include "EvrespdMain.h"
#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "evnode.h"
#include "evtest.h"
#include "spawn_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the records; with `keep` it also copies each one, as a sink that
// writes them somewhere would, and notes the start records' times.
class CountingSink : public evrespd::AuditSink {
  public:
    explicit CountingSink(bool keep) : keep(keep) {}
    void addAuditRecord(qv_structured_data_t* sd) override {
        if (keep) {
            std::vector<qv_structured_data_element_t> copy(sd->elements,
                                                           sd->elements + sd->element_count);
            std::lock_guard<std::mutex> hold(lock);
            kept += copy.size();
            if (sd->elements[2].value.val_uint32 == 39) starts.push_back(Clock::now());
        }
        if (sd->elements[2].value.val_uint32 != 39) ended.fetch_add(1);
    }
    bool keep;
    std::atomic<long> ended{0};
    std::mutex lock;
    size_t kept = 0;
    std::vector<Clock::time_point> starts;
};

struct Result {
    double perSecond = 0, p50 = 0, p99 = 0;
};

Result RunQueue(int actions, bool sinkOn, int events) {
    evtest::FreshNode();
    auto* rmcp = new evrespd::ZAziRmcp(rmshell::kEvrespdTable, evrespd::kFactories);
    evrespd::EventResponseRccp* responses = evrespd::buildClasses(*rmcp);
    auto* conditions = dynamic_cast<evrespd::ConditionRccp*>(rmcp->findRccpByName("Zyb.Condition"));
    auto* sink = new CountingSink(sinkOn);
    conditions->setAuditSink(std::unique_ptr<evrespd::AuditSink>(sink));
    evtest::Store s;
    std::vector<qv_value_t> sds;
    for (int i = 0; i < actions; ++i) {
        evtest::Action a;
        a.name = "a" + std::to_string(i);
        sds.push_back(evtest::Store::Ptr(a.build(s)));
    }
    rm_attribute_value_t v[2] = {};
    v[0].rm_attribute_id = evrespd::kRespName;
    v[0].rm_data_type = QV_CHAR_PTR;
    v[0].rm_value.ptr_char = s.text("bench");
    v[1].rm_attribute_id = evrespd::kRespActions;
    v[1].rm_data_type = QV_SD_PTR_ARRAY;
    v[1].rm_value.ptr_array = s.fromVector(sds);
    struct Define : telk_rmf::RMDefineResourceResponse {
        qv_resource_handle_t h{};
        int defineResourceResponse(qv_resource_handle_t* x, cu_error_t*) override {
            if (x) h = *x;
            return 0;
        }
        int redirectResponse(unsigned long long) override { return 0; }
        int getClientLocale(rm_get_locale_type_t, int, char** out) override {
            *out = nullptr;
            return 0;
        }
    } d;
    responses->defineResource(&d, nullptr, v, 2);

    std::vector<Clock::time_point> queued;
    const long commands = long(events) * actions;
    const auto t0 = Clock::now();
    for (int i = 0; i < events; ++i) {
        // Queued at the pace the workers take them, so that the latency is
        // the queue's and not a backlog's.
        while (long(i) * actions - sink->ended.load() >= 4) std::this_thread::yield();
        if (sinkOn)
            for (int k = 0; k < actions; ++k) queued.push_back(Clock::now());
        responses->QueueEvent(evtest::MakeEvent(evtest::EventSpec(), d.h, rmcp));
    }
    while (sink->ended.load() < commands)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t1 = Clock::now();
    Result r;
    r.perSecond = events / std::chrono::duration<double>(t1 - t0).count();
    if (sinkOn) {
        // Starts and queue times in order: the queue is first in, first out.
        std::vector<double> lat;
        std::vector<Clock::time_point> starts = sink->starts;
        std::sort(starts.begin(), starts.end());
        for (size_t i = 0; i < starts.size() && i < queued.size(); ++i)
            lat.push_back(std::chrono::duration<double, std::micro>(starts[i] - queued[i]).count());
        std::sort(lat.begin(), lat.end());
        if (!lat.empty()) {
            r.p50 = lat[lat.size() / 2];
            r.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
        }
    }
    delete rmcp;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 400;
    setenv("LC_ALL", "C.UTF-8", 1);
    std::setlocale(LC_ALL, "C.UTF-8");
    const std::string failed = evtest::AssembleProductCdb(QV_SOURCE_DIR);
    if (!failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        return 1;
    }
    const double peer = erbench::SpawnPeerRate(events, "true");
    std::printf("peer posix_spawn of the shell line, 4 threads: %.0f runs/s\n", peer);
    double oneAction = 0;
    for (int actions : {1, 10})
        for (bool sinkOn : {false, true}) {
            const int n = actions == 1 ? events : std::max(1, events / 10);
            const Result r = RunQueue(actions, sinkOn, n);
            std::printf("%2d action(s), sink %-3s: %8.0f events/s (%8.0f commands/s)", actions,
                        sinkOn ? "on" : "off", r.perSecond, r.perSecond * actions);
            if (sinkOn) std::printf(", QueueEvent to start p50 %.0f us, p99 %.0f us", r.p50, r.p99);
            std::printf("\n");
            if (actions == 1 && !sinkOn) oneAction = r.perSecond;
        }
    std::printf("ratio (evrespd commands/s with 1 action, sink off, / peer runs/s): %.2f\n",
                oneAction / peer);
    return 0;
}
