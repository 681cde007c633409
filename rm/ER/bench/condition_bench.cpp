// evrespd's monitoring through the hub: registrations and unregistrations
// per second of 1, 100 and 1,000 conditions (a client starts and stops
// monitoring their EventOccurred, evrespd registers and unregisters each
// condition's event with monitord, until every MonitorStatus says so), and
// the cost of one audit record (the log's lookup and AddRecord) with logkeepd
// running and stopped, beside the peer: a plain query round trip through the
// client library and the hub.  The ratios come last.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/evrespd_condition_bench [records]
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "Condition.h"
#include "ERAuditLog.h"
#include "audit_bench_util.h"
#include "zazi_node.h"

namespace {

using namespace audittest;
using namespace auditbench;

// Microseconds per call of `step`, run `count` times.
double microsEach(int count, const std::function<void()>& step) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) step();
    return seconds(t0) * 1e6 / count;
}

// The peer: one persistent-attribute query of a class through the hub.
void queryRoundTrip(Session& s) {
    mc_query_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    char* names[] = {const_cast<char*>("Name")};
    if (mc_query_p_select_bp_1(s.h, &r, &n, "Zyb.AuditLog", nullptr, names, 1) != 0)
        fail("query: " + ThreadError());
    mc_free_response_1(r);
}

// The conditions' MonitorStatus "Status" values: how many have `status`.
size_t withStatus(Session& s, int32_t status) {
    mc_query_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    char* names[] = {const_cast<char*>("MonitorStatus")};
    if (mc_query_d_select_bp_1(s.h, &r, &n, "Zyb.Condition", nullptr, names, 1) != 0)
        fail("MonitorStatus: " + ThreadError());
    size_t count = 0;
    for (qv_uint32_t i = 0; i < n; ++i)
        if (r[i].mc_error.mc_errnum == 0 && r[i].mc_attr_count == 1 &&
            r[i].mc_attrs[0].mc_at_value.ptr_sd != nullptr &&
            r[i].mc_attrs[0].mc_at_value.ptr_sd->elements[0].value.val_int32 == status)
            ++count;
    mc_free_response_1(r);
    return count;
}

// Waits (polling every 2 ms, at most a minute) until `count` conditions show
// `status`.
void waitStatus(Session& s, size_t count, int32_t status) {
    const auto t0 = Clock::now();
    while (withStatus(s, status) < count) {
        if (seconds(t0) > 60) fail("MonitorStatus " + std::to_string(status) + " not reached");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void defineConditions(Session& s, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string name = "bench" + std::to_string(i);
        const auto [error, message] =
            Define(s,
                   {Text("Name", name.c_str()), Text("ResourceClass", "Zyb.Sensor"),
                    Text("EventExpression", "Int32 > 5"), Text("RearmExpression", "Int32 <= 5")},
                   "Zyb.Condition");
        if (error != 0) fail("condition define: " + message);
    }
}

void noEvent(mc_sess_hndl_t, mc_event_2_t* e, void*) { mc_free_response_1(e); }

struct Rates {
    double reg = 0, unreg = 0;
};

// A client monitors the EventOccurred of every condition (evrespd registers
// each), then stops (evrespd unregisters each).
Rates monitorOnce(Session& s, size_t count) {
    Rates out;
    mc_reg_rsp_t* r = nullptr;
    const auto t0 = Clock::now();
    if (mc_reg_event_select_bp_2(s.h, &r, MC_REG_OPTS_NONE, "Zyb.Condition", nullptr, nullptr, 0,
                                 "EventOccurred.Occurred > 0", nullptr, noEvent, nullptr) != 0 ||
        r == nullptr || r->mc_error.mc_errnum != 0)
        fail("client registration: " + ThreadError());
    const mc_registration_id_t id = r->mc_registration_id;
    mc_free_response_1(r);
    waitStatus(s, count, 0x2);  // a client reason, registered
    out.reg = double(count) / seconds(t0);
    mc_unreg_rsp_t* u = nullptr;
    const auto t1 = Clock::now();
    if (mc_unreg_event_bp_1(s.h, &u, id) != 0) fail("client unregistration: " + ThreadError());
    mc_free_response_1(u);
    waitStatus(s, count, 0);
    out.unreg = double(count) / seconds(t1);
    return out;
}

// `rounds` of monitorOnce: the rates over all of them.
Rates monitorAll(Session& s, size_t count, int rounds) {
    double reg = 0, unreg = 0;
    for (int i = 0; i < rounds; ++i) {
        const Rates r = monitorOnce(s, count);
        reg += double(count) / r.reg;
        unreg += double(count) / r.unreg;
    }
    return {double(count) * rounds / reg, double(count) * rounds / unreg};
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setlocale(LC_ALL, "C.UTF-8");
    const int each = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (each <= 0) fail("usage: evrespd_condition_bench [records]");
    pid_t master = -1;
    std::string why = setUpHubNode(master);
    if (why.empty()) why = zazinode::AddDescriptions({"Zyb.ZAZI", "Zyb.SensorRM"});
    if (why.empty()) why = zazinode::ZaziCatalogue();
    if (why.empty()) why = zazinode::AddManager("evrespd");
    if (why.empty()) why = zazinode::AddManager("cmdgauged");
    if (!why.empty()) fail(why);
    freshHubNode();
    zazinode::AddDefinition("Zyb.ZAZI");
    zazinode::AddDefinition("Zyb.SensorRM");
    std::unique_ptr<Daemon> hub = startHub();
    if (hub == nullptr) fail("hub");
    std::vector<std::string> ratios;
    {
        Session s;
        // The session's notifications are taken by a thread of their own.
        std::thread dispatch([&s] { mc_dispatch_1(s.h, MC_DISPATCH_OPTS_ASSIGN); });

        const double query = microsEach(each, [&] { queryRoundTrip(s); });
        std::printf("query round trip (the peer):             %8.1f us\n", query);

        evrespd::ERAuditLog log;
        log.setSession(s.h);
        if (log.defineAuditSS() != 0) fail("the ZAZI log");
        log.defineAuditTP();
        evrespd::AuditRecord record(0, 1, 1);
        record.addText("bench");
        const double running = microsEach(each, [&] { log.addAuditRecord(record.data()); });
        Store st;
        if (zazinode::ZaziRecords(s, st).size() != size_t(each)) fail("records lost");
        std::printf("audit record, logkeepd running:          %8.1f us\n", running);
        // Stopped, and its start failing, so that the hub does not start it
        // again at the next command.
        sh(bin("subsyshalt") + " -s logkeepd");
        if (!inoperative("logkeepd")) fail("logkeepd did not stop");
        sh(bin("subsyschange") + " -s logkeepd -p /bin/false");
        const int few = std::max(1, each / 10);
        const double stopped = microsEach(few, [&] { log.addAuditRecord(record.data()); });
        std::printf("audit record, logkeepd stopped:          %8.1f us (%d records)\n", stopped,
                    few);
        sh(bin("subsyschange") + " -s logkeepd -p /usr/bin/env -a " + logkeepdProgram());
        char line[200];
        std::snprintf(line, sizeof line,
                      "audit record / query round trip: %.2f running, %.2f stopped",
                      running / query, stopped / query);
        ratios.push_back(line);

        std::printf("conditions monitored by a client, per second:\n");
        for (int n : {1, 100, 1000}) {
            defineConditions(s, n);
            // Rounds enough for 100 registrations of each size at least.
            const Rates r = monitorAll(s, size_t(n), std::max(1, 100 / n));
            std::printf("  %5d conditions: registrations %8.0f/s   unregistrations %8.0f/s\n", n,
                        r.reg, r.unreg);
            std::snprintf(line, sizeof line,
                          "%d conditions: registration / query round trip %.2f, unregistration "
                          "/ query round trip %.2f",
                          n, (1e6 / r.reg) / query, (1e6 / r.unreg) / query);
            ratios.push_back(line);
            if (program("resremover", {"-s", "Zyb.Condition::"}).status != 0)
                fail("conditions not removed");
        }
        mc_end_session_1(s.h);
        dispatch.join();
        s.h = nullptr;
    }
    std::printf("ratios:\n");
    for (const std::string& r : ratios) std::printf("  %s\n", r.c_str());
    hub.reset();
    stopped("qvrmc");
    inoperative("logkeepd");
    qvtest::stop_controller(master);
    return 0;
}
