// From a sensor's change to the response's command: the hub starts evrespd,
// logkeepd and cmdgauged; a sensor whose command writes a timestamp when it
// runs (then reads the value file), a condition on its value, a response
// whose command writes a timestamp when it starts, an active association.
// Each change of the value (alternately over and under the condition, so
// every change is an event or a rearm event) is timed from the sensor run
// that read it to the command's start: p50 and p99.  The peer, in the same
// run: a plain client registration of the same expressions on the sensor,
// timed from the same sensor run to the notification's arrival (the hub
// alone).  The ratios come last.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/evrespd_event_bench [changes]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit_bench_util.h"
#include "zazi_node.h"

namespace {

using namespace audittest;
using namespace auditbench;

const std::string kValue = "/var/qv/bench.value";
const std::string kSensorRuns = "/var/qv/bench.sensor";
const std::string kStarts = "/var/qv/bench.starts";

int64_t NowNanos() {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::vector<int64_t> Stamps(const std::string& file) {
    std::vector<int64_t> out;
    std::ifstream in(file);
    long long v = 0;
    while (in >> v) out.push_back(v);
    return out;
}

void SetValue(int v) {
    std::ofstream(kValue + ".new") << "Int32=" << v << "\n";
    fs::permissions(kValue + ".new", fs::perms(0644));
    fs::rename(kValue + ".new", kValue);
}

std::string Handle(const Ran& r) {
    const size_t at = r.out.find("0x");
    std::string h = at == std::string::npos ? "" : r.out.substr(at);
    while (!h.empty() && (h.back() == '\n' || h.back() == ' ')) h.pop_back();
    return h;
}

std::string Make(const std::string& operand) {
    const Ran r = program("resmaker", {operand});
    if (r.status != 0) fail("resmaker " + operand + ": " + r.out + r.err);
    return Handle(r);
}

// The peer's notifications: their arrival times.
std::mutex g_lock;
std::vector<int64_t> g_arrivals;
void Arrived(mc_sess_hndl_t, mc_event_2_t* e, void*) {
    const int64_t now = NowNanos();
    if (e != nullptr && e->mc_error.mc_errnum == 0 &&
        !(unsigned(e->mc_event_flags) & MC_EVENT_EXPR_FALSE)) {
        std::lock_guard<std::mutex> hold(g_lock);
        g_arrivals.push_back(now);
    }
    mc_free_response_1(e);
}
size_t Arrivals() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_arrivals.size();
}

// The sensor run that read the value of an answer at `t`: the last one
// before it (the value is read right after the timestamp is written).
int64_t RunBefore(const std::vector<int64_t>& runs, int64_t t) {
    auto it = std::lower_bound(runs.begin(), runs.end(), t);
    return it == runs.begin() ? -1 : *(it - 1);
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setlocale(LC_ALL, "C.UTF-8");
    const int changes = argc > 1 ? std::atoi(argv[1]) : 100;
    if (changes <= 0) fail("usage: evrespd_event_bench [changes]");
    pid_t master = -1;
    std::string why = setUpHubNode(master);
    if (why.empty()) why = zazinode::AddDescriptions({"Zyb.ZAZI", "Zyb.SensorRM"});
    if (why.empty()) why = zazinode::ZaziCatalogue();
    if (why.empty()) why = zazinode::AddManager("evrespd");
    // The sensor's shortest refresh (10 s) takes 0.2 s here.
    if (why.empty()) why = zazinode::AddManager("cmdgauged", "QV_TIME_SCALE=0.02");
    if (!why.empty()) fail(why);
    freshHubNode();
    zazinode::AddDefinition("Zyb.ZAZI");
    zazinode::AddDefinition("Zyb.SensorRM");
    SetValue(1);
    // The sensor's command runs as the guest user: its timestamps go to a
    // file open to it.
    std::ofstream(kSensorRuns).flush();
    fs::permissions(kSensorRuns, fs::perms(0666));
    std::unique_ptr<Daemon> hub = startHub();
    if (hub == nullptr) fail("hub");

    Make("Zyb.Sensor::Name::B::Command::date +%s%N >> " + kSensorRuns + "; cat " + kValue +
         "::RefreshInterval::10");
    const std::string c = Make(
        "Zyb.Condition::Name::BC::ResourceClass::Zyb.Sensor::EventExpression::Int32 > 5"
        "::RearmExpression::Int32 <= 5::Severity::1");
    const std::string r =
        Make("Zyb.EventResponse::Name::BR::Actions::{[a,{},{},{},\"date +%s%N >> " + kStarts +
             "\",3,0,0,0,{},0]}");
    Make("Zyb.Association::ConditionHandle::" + c + "::EventResponseHandle::" + r +
         "::ActiveFlag::1");

    Session s;
    std::thread dispatch([&s] { mc_dispatch_1(s.h, MC_DISPATCH_OPTS_ASSIGN); });
    mc_reg_rsp_t* reg = nullptr;
    if (mc_reg_event_select_bp_2(s.h, &reg, MC_REG_OPTS_REARM_EVENT, "Zyb.Sensor", "Name == \"B\"",
                                 nullptr, 0, "Int32 > 5", "Int32 <= 5", Arrived, nullptr) != 0 ||
        reg == nullptr || reg->mc_error.mc_errnum != 0)
        fail("the peer's registration: " + ThreadError());
    mc_free_response_1(reg);
    // evrespd's registration made (its condition's MonitorStatus 1).
    const auto t0 = Clock::now();
    while (program("reslister", {"-s", "Zyb.Condition::Name=='BC'::MonitorStatus"})
               .out.rfind("[1,", 0) != 0) {
        if (seconds(t0) > 60) fail("the condition was not registered");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::vector<int64_t> written;
    for (int i = 0; i < changes; ++i) {
        const size_t had = Stamps(kStarts).size();
        const size_t heard = Arrivals();
        written.push_back(NowNanos());
        SetValue(i % 2 == 0 ? 7 : 3);
        const auto t1 = Clock::now();
        while (Stamps(kStarts).size() <= had || Arrivals() <= heard) {
            if (seconds(t1) > 30) fail("change " + std::to_string(i) + " ran no response");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const std::vector<int64_t> runs = Stamps(kSensorRuns), starts = Stamps(kStarts);
    std::vector<int64_t> arrivals;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        arrivals = g_arrivals;
    }
    if (starts.size() != size_t(changes)) fail("response runs: " + std::to_string(starts.size()));
    std::vector<double> chain, hubOnly;
    if (arrivals.size() < size_t(changes))
        fail("notifications: " + std::to_string(arrivals.size()));
    for (int i = 0; i < changes; ++i) {
        const int64_t read = RunBefore(runs, starts[size_t(i)]);
        const int64_t heard = RunBefore(runs, arrivals[size_t(i)]);
        if (read < written[size_t(i)] - 1000000000 || heard < 0)
            fail("no sensor run for change " + std::to_string(i));
        chain.push_back(double(starts[size_t(i)] - read) / 1e6);
        hubOnly.push_back(double(arrivals[size_t(i)] - heard) / 1e6);
    }
    const double c50 = Percentile(chain, 0.5), c99 = Percentile(chain, 0.99);
    const double h50 = Percentile(hubOnly, 0.5), h99 = Percentile(hubOnly, 0.99);
    std::printf("%d changes, from the sensor run that read the value:\n", changes);
    std::printf("  to the response command's start (evrespd): p50 %8.2f ms   p99 %8.2f ms\n", c50,
                c99);
    std::printf("  to a plain client's notification (peer):   p50 %8.2f ms   p99 %8.2f ms\n", h50,
                h99);
    mc_end_session_1(s.h);
    dispatch.join();
    s.h = nullptr;
    std::printf("ratios:\n");
    std::printf("  response start / plain notification: p50 %.2f, p99 %.2f\n", c50 / h50,
                c99 / h99);
    hub.reset();
    stopped("qvrmc");
    inoperative("logkeepd");
    qvtest::stop_controller(master);
    return 0;
}
