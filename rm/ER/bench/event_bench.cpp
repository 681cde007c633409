// From a sensor's change to the response's command: the hub starts evrespd,
// logkeepd and cmdgauged; a sensor whose command writes a timestamp when it
// runs (then reads the value file), a condition on its value, a response
// whose command writes a timestamp when it starts, an active association.
// Each change of the value (alternately over and under the condition, so
// every change is an event or a rearm event) is timed from the sensor run
// that read it to the command's start: p50 and p99.  The peer, in the same
// run: a plain client registration of the same expressions on the sensor,
// timed from the same sensor run to the notification's arrival (the hub
// alone).  Then events per second from the test manager pulserm (its
// action Pulse sets a Level at once) through the hub and evrespd to
// responses whose command appends one byte to a file, with 1, 10 and 100
// associations of the condition, beside a plain client registration on the
// same Level (the hub alone) and a raw UNIX-socket echo of a
// notification's bytes (the floor) and the same command line run by four
// posix_spawn threads (the commands' peer); the same with logkeepd stopped (the
// share of the audit records); a burst of 10,000 pulses and the backlog
// left behind it.  The ratios come last.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/evrespd_event_bench [changes]
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit_bench_util.h"
#include "spawn_peer.h"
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

const std::string kDone = "/var/qv/bench.done";

// pulserm's class beside the product's in the database, its definition file
// and its subsystem; "" or what failed.
std::string AddPulse() {
    const std::string defs = kProductCdb + ".cdefs";
    const std::string dir = std::string(QV_SOURCE_DIR) + "/rm/ER/test/pulserm";
    auto r = qvtest::run({qvtest::bin("cdbfixture"), "--cdef", dir + "/pulserm.desc", defs});
    if (r.status != 0) return "cdbfixture pulserm: " + r.err;
    const std::string ids = "/var/qv/bench_class_ids";
    std::ofstream(ids) << qvtest::slurp(kClassIds) << qvtest::slurp(dir + "/class_ids");
    r = qvtest::run(
        {qvtest::bin("classdbgen"), ids},
        {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
         "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(kProductCdb).parent_path().string(),
         "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(kProductCdb).filename().string()});
    if (r.status != 0) return "classdbgen: " + r.err;
    return zazinode::AddManager("pulserm");
}
void AddPulseDefinition() {
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/rm/ER/test/pulserm/pulserm.mdef",
                  kRmDefs + "/pulserm.mdef", fs::copy_options::overwrite_existing);
    fs::create_directories("/var/qv/IW/run/mc/pulserm");
    fs::create_directories("/var/qv/IW/log/mc/pulserm");
}

// One Pulse: the resource's Level set to `level`.
void Pulse(Session& s, qv_resource_handle_t h, int32_t level) {
    qv_structured_data_element_t frame[2] = {};
    auto* in = reinterpret_cast<qv_structured_data_t*>(frame);
    in->element_count = 1;
    in->elements[0].data_type = QV_INT32;
    in->elements[0].value.val_int32 = level;
    mc_action_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (mc_invoke_action_bp_1(s.h, &r, &n, h, "Pulse", in) != 0) fail("Pulse: " + ThreadError());
    if (n == 0 || r[0].mc_error.mc_errnum != 0) fail("Pulse refused");
    mc_free_response_1(r);
}

size_t DoneBytes() {
    std::error_code e;
    const auto n = fs::file_size(kDone, e);
    return e ? 0 : size_t(n);
}

// Waits until `want` holds (at most `limit` seconds).
void Await(const std::function<bool()>& want, const std::string& what, double limit = 120) {
    const auto t0 = Clock::now();
    while (!want()) {
        if (seconds(t0) > limit) fail(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The floor: a notification's bytes (`size`) echoed over a UNIX socket pair,
// per second.
double EchoRate(int count, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
    std::thread echo([&] {
        std::vector<char> b(size);
        for (int i = 0; i < count; ++i) {
            size_t got = 0;
            while (got < size) {
                const ssize_t n = read(sv[1], b.data() + got, size - got);
                if (n <= 0) return;
                got += size_t(n);
            }
            if (write(sv[1], b.data(), size) != ssize_t(size)) return;
        }
    });
    std::vector<char> b(size, 'x');
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (write(sv[0], b.data(), size) != ssize_t(size)) fail("echo write");
        size_t got = 0;
        while (got < size) {
            const ssize_t n = read(sv[0], b.data() + got, size - got);
            if (n <= 0) fail("echo read");
            got += size_t(n);
        }
    }
    const double rate = count / seconds(t0);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    return rate;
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
    if (why.empty()) why = AddPulse();
    if (!why.empty()) fail(why);
    freshHubNode();
    zazinode::AddDefinition("Zyb.ZAZI");
    zazinode::AddDefinition("Zyb.SensorRM");
    AddPulseDefinition();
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
    std::vector<std::string> ratios;
    char line[200];
    std::snprintf(line, sizeof line, "response start / plain notification: p50 %.2f, p99 %.2f",
                  c50 / h50, c99 / h99);
    ratios.push_back(line);

    // ---- events per second from pulserm --------------------------------------------
    Make("Zyb.Pulse::Name::P");
    qv_resource_handle_t pulse{};
    {
        mc_enumerate_rsp_t* e = nullptr;
        qv_uint32_t n = 0;
        if (mc_enumerate_resources_bp_1(s.h, &e, &n, "Zyb.Pulse", nullptr) != 0 || n == 0 ||
            e[0].mc_rsrc_handle_count == 0)
            fail("no pulse resource");
        pulse = e[0].mc_rsrc_handles[0];
        mc_free_response_1(e);
    }
    int32_t level = 0;
    auto next = [&] { return level = level > 0 ? 0 : 1; };
    // The peer: a plain registration of the same expressions on Level.
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_arrivals.clear();
    }
    mc_reg_rsp_t* preg = nullptr;
    if (mc_reg_event_select_bp_2(s.h, &preg, MC_REG_OPTS_REARM_EVENT, "Zyb.Pulse", nullptr, nullptr,
                                 0, "Level > 0", "Level <= 0", Arrived, nullptr) != 0 ||
        preg == nullptr || preg->mc_error.mc_errnum != 0)
        fail("the pulse peer's registration: " + ThreadError());
    const mc_registration_id_t peerId = preg->mc_registration_id;
    mc_free_response_1(preg);
    const int peerPulses = 2000;
    auto t0p = Clock::now();
    for (int i = 0; i < peerPulses; ++i) Pulse(s, pulse, next());
    Await([&] { return Arrivals() >= size_t(peerPulses); }, "the peer's notifications");
    const double hubRate = peerPulses / seconds(t0p);
    mc_unreg_rsp_t* u = nullptr;
    mc_unreg_event_bp_1(s.h, &u, peerId);
    if (u != nullptr) mc_free_response_1(u);
    const double echoRate = EchoRate(20000, 256);
    std::printf("pulses per second:\n");
    std::printf("  plain client registration (hub alone, peer): %8.0f/s\n", hubRate);
    std::printf("  raw UNIX-socket echo of 256 bytes (floor):   %8.0f/s\n", echoRate);

    const std::string pc = Make(
        "Zyb.Condition::Name::PC::ResourceClass::Zyb.Pulse::EventExpression::Level > 0"
        "::RearmExpression::Level <= 0");
    std::vector<std::string> responses;
    int associated = 0;
    // Pulses of one round with `n` associations; their rate.
    auto round = [&](int n, int pulses) {
        while (associated < n) {
            if (responses.size() <= size_t(associated))
                responses.push_back(
                    Make("Zyb.EventResponse::Name::PR" + std::to_string(associated) +
                         "::Actions::{[a,{},{},{},\"printf x >> " + kDone + "\",3,0,0,0,{},0]}"));
            Make("Zyb.Association::ConditionHandle::" + pc +
                 "::EventResponseHandle::" + responses[size_t(associated)] + "::ActiveFlag::1");
            ++associated;
        }
        Await(
            [&] {
                return program("reslister", {"-s", "Zyb.Condition::Name=='PC'::MonitorStatus"})
                           .out.rfind("[1,", 0) == 0;
            },
            "PC registered");
        // The registration's first notification may still come: settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t before = DoneBytes();
        const auto t = Clock::now();
        for (int i = 0; i < pulses; ++i) Pulse(s, pulse, next());
        Await([&] { return DoneBytes() >= before + size_t(pulses) * size_t(n); },
              std::to_string(n) + " associations: commands not all run", 600);
        return pulses / seconds(t);
    };
    double one = 0, hundred = 0;
    for (int n : {1, 10, 100}) {
        const int pulses = n == 1 ? 400 : n == 10 ? 100 : 20;
        const double rate = round(n, pulses);
        if (n == 1) one = rate;
        if (n == 100) hundred = rate;
        std::printf(
            "  through evrespd, %3d associations:           %8.1f events/s (%8.0f "
            "commands/s)\n",
            n, rate, rate * n);
        std::snprintf(line, sizeof line,
                      "%d associations: events / plain notifications %.4f, / echo %.5f", n,
                      rate / hubRate, rate / echoRate);
        ratios.push_back(line);
    }
    // The peer of the commands: the same line run by four posix_spawn
    // threads, 100 runs standing for one event's 100 associations.
    const double spawnRate = erbench::SpawnPeerRate(2000, "printf x >> /var/qv/bench.peer");
    std::printf("  posix_spawn of the same line, 4 threads (peer): %8.0f runs/s\n", spawnRate);
    std::snprintf(line, sizeof line,
                  "100 associations: one event's time / 100 posix_spawn runs on 4 threads %.2f",
                  spawnRate / (100.0 * hundred));
    ratios.push_back(line);
    // A burst: 10,000 pulses with one association, the commands left behind.
    if (program("resremover", {"-s", "Zyb.Association::"}).status != 0)
        fail("associations not removed");
    associated = 0;
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        round(1, 1);
        const size_t before = DoneBytes();
        const auto t = Clock::now();
        for (int i = 0; i < 10000; ++i) Pulse(s, pulse, next());
        const double sent = seconds(t);
        const size_t behind = 10000 - std::min<size_t>(10000, DoneBytes() - before);
        Await([&] { return DoneBytes() >= before + 10000; }, "the burst not all run", 1200);
        std::printf(
            "  burst of 10,000 pulses in %.1f s: %zu commands behind at its end, all run "
            "after %.1f s\n",
            sent, behind, seconds(t));
    }
    // The audit records' share: logkeepd stopped (and its start failing).
    sh(bin("subsyshalt") + " -s logkeepd");
    if (!inoperative("logkeepd")) fail("logkeepd did not stop");
    sh(bin("subsyschange") + " -s logkeepd -p /bin/false");
    const double without = round(1, 400);
    sh(bin("subsyschange") + " -s logkeepd -p /usr/bin/env -a " + logkeepdProgram());
    std::printf("  1 association, logkeepd stopped:             %8.1f events/s\n", without);
    // Without logkeepd each record's lookup fails instead (the hub tries to
    // start it): the difference is the records' cost either way.
    std::snprintf(line, sizeof line,
                  "1 association: events/s with logkeepd stopped / running %.2f (time per event "
                  "%+.0f%%)",
                  without / one, 100.0 * (one / without - 1.0));
    ratios.push_back(line);

    mc_end_session_1(s.h);
    dispatch.join();
    s.h = nullptr;
    std::printf("ratios:\n");
    for (const std::string& x : ratios) std::printf("  %s\n", x.c_str());
    hub.reset();
    stopped("qvrmc");
    inoperative("logkeepd");
    qvtest::stop_controller(master);
    return 0;
}
