// clog_bench: informational records per second through libauditpost, with
// one handle and with 8 handles (8 threads), as ratios to
//  (a) the floor: a loop of mc_invoke_action_bp_1 "AddRecord" with the same
//      record on one held session (what the library's session per record,
//      validation and session end cost on top of it);
//  (b) the peer: util-linux logger writing the same texts to the sandbox's
//      syslog socket (one logger run reading them, one line each);
// then auditrecs over 10^5 records of the "CLOG" log (table and long form)
// beside the command-line action runner (actrunner GetRecords) on the same
// records.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/clog_bench [records] [listed]
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audit_bench_util.h"
#include "audit_client.h"
#include "clog/clog.h"
#include "clog_texts.h"

namespace {

using namespace audittest;
using namespace auditbench;

std::string text(int i) {
    return "clog_bench record " + std::to_string(i) + " " + std::string(40, 't');
}

double handles(int count, int total) {
    std::vector<qv_clog_ptr> h(size_t(count), nullptr);
    for (auto& p : h)
        if (clog_init(&p, "_DMD", "dyx.server", "Zyb.CLOG.cat", 1) != 0) fail("clog_init");
    const int each = total / count;
    std::vector<int> failed(size_t(count), 0);
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                if (clog_rec(h[size_t(t)], __FILE__, __LINE__, "b", CLOG_INFO_MSG, 0, "%s",
                             text(i).c_str()) != 0)
                    ++failed[size_t(t)];
        });
    for (auto& th : threads) th.join();
    const double rate = count * each / seconds(t0);
    for (int t = 0; t < count; ++t)
        if (failed[size_t(t)] != 0) fail("clog_rec");
    for (auto& p : h) clog_fini(p);
    return rate;
}

double heldSession(int total) {
    Session s;
    const qv_resource_handle_t h = LogHandle(s, "CLOG");
    Store st;
    const auto t0 = Clock::now();
    for (int i = 0; i < total; ++i) {
        const std::string m = text(i);
        const qv_structured_data_t* sd = st.sd({{QV_INT64, Store::i64(Now())},
                                                {QV_UINT32, Store::u32(0)},
                                                {QV_UINT32, Store::u32(0)},
                                                {QV_UINT32, Store::u32(0)},
                                                {QV_CHAR_PTR, st.text("_DMD")},
                                                {QV_CHAR_PTR, st.text(m)}});
        mc_action_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        if (mc_invoke_action_bp_1(s.h, &r, &n, h, "AddRecord", sd) != 0 || r == nullptr || n == 0 ||
            r[0].mc_error.mc_errnum != 0)
            fail("AddRecord on a held session");
        mc_free_response_1(r);
    }
    return total / seconds(t0);
}

double loggerRate(int total) {
    const std::string file = "/var/qv/clog_bench.lines";
    {
        std::ofstream out(file);
        for (int i = 0; i < total; ++i) out << "[_DMD] " << text(i) << "\n";
    }
    const auto t0 = Clock::now();
    const auto r = qvtest::run({"logger", "-u", "/dev/log", "-t", "clog_bench", "-f", file});
    const double rate = total / seconds(t0);
    if (r.status != 0) fail("logger: " + r.err);
    unlink(file.c_str());
    return rate;
}

// The "CLOG" log, its template and `count` records, stored straight into
// the daemon's tables and record file (logkeepd starts at the next command).
void prefill(size_t count) {
    std::vector<auditfix::Record> records;
    records.reserve(count);
    const int64_t t0 = Now() - int64_t(count) * 1000;
    for (size_t i = 0; i < count; ++i) {
        auditfix::Record r;
        r.time = t0 + int64_t(i) * 1000;
        r.subsystem = 1;
        r.sequence = int64_t(i) + 1;
        r.fields = {auditfix::text("_DMD"), auditfix::text(text(int(i)))};
        records.push_back(std::move(r));
    }
    auditreg::Template t{
        "CLOG",    0, {{"Component ID", auditfix::kString}, {"Message text", auditfix::kString}}, 0,
        "[%s] %s", 2};
    auditreg::store({{"CLOG", 1, "Zyb.CLOG.cat", 1, 6, 0, 0}}, {t});
    write_bytes(kLog, auditfix::write(records, int64_t(count)).bytes);
}

double timed(const std::string& name, const std::vector<std::string>& args, size_t* lines) {
    const auto t0 = Clock::now();
    const Ran r = program(name, args);
    const double s = seconds(t0);
    if (r.status != 0) fail(name + ": " + r.err);
    *lines = qvtest::lines_of(r.out).size();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setlocale(LC_ALL, "C.UTF-8");
    const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
    const size_t listed = argc > 2 ? size_t(std::atol(argv[2])) : 100000;
    if (total < 8 || listed == 0) fail("usage: clog_bench [records] [listed]");
    pid_t master = -1;
    std::string why = setUpHubNode(master);
    if (!why.empty()) fail(why);
    std::vector<std::pair<int, std::string>> texts;
    for (int n = 1; n < clogtext::kMessages; ++n) texts.push_back({n, clogtext::text(n)});
    why = MakeCatalogue(kNls + "/Zyb.CLOG.cat", CatalogueSource(texts));
    if (!why.empty()) fail(why);

    freshHubNode();
    {
        std::unique_ptr<Daemon> hub = startHub();
        if (!hub) fail("hub");
        handles(1, 8);  // the log and template made, logkeepd started
        const double one = handles(1, total);
        const double eight = handles(8, total);
        const double floor = heldSession(total);
        const double peer = loggerRate(total);
        std::printf(
            "records/s (%d records): one handle %.0f, 8 handles %.0f, "
            "AddRecord on a held session %.0f, logger %.0f\n",
            total, one, eight, floor, peer);
        std::printf(
            "ratios: one handle/held session %.3f, 8 handles/held session %.3f, "
            "one handle/logger %.3f, 8 handles/logger %.3f\n",
            one / floor, eight / floor, one / peer, eight / peer);
    }
    if (!stopped("qvrmc") || !inoperative("logkeepd")) fail("hub stop");

    freshHubNode();
    prefill(listed);
    std::unique_ptr<Daemon> hub = startHub();
    if (!hub) fail("hub");
    size_t a = 0, b = 0, c = 0;
    const double table = timed("auditrecs", {"-S", "CLOG"}, &a);
    const double longForm = timed("auditrecs", {"-l", "-S", "CLOG"}, &b);
    const double runner = timed(
        "actrunner",
        {"-s", "Zyb.AuditLog::Name=='CLOG'::GetRecords::MatchCriteria::::IncludeDetail::1"}, &c);
    std::printf(
        "%zu records: auditrecs table %.2f s (%zu lines), long form %.2f s (%zu lines), "
        "actrunner GetRecords %.2f s (%zu lines)\n",
        listed, table, a, longForm, b, runner, c);
    std::printf("ratios: auditrecs table/actrunner %.2f, long form/actrunner %.2f\n",
                table / runner, longForm / runner);
    hub.reset();
    stopped("qvrmc");
    inoperative("logkeepd");
    qvtest::stop_controller(master);
    return 0;
}
