// The define section of parallel_ops_bench: pdclient on node1 of a lab of
// three defines a domain of the three nodes, and the daemon's trace of
// node1 splits each define into its steps: the pings of its three parallel
// operations (key query, harvest, seeding: from an operation's start to its
// first session thread), the harvest (the key query's and the harvest's
// sessions), the checks with the building and local install of the
// configuration, and the seeding of the other two nodes.  Each domain is
// undefined again on every node before the next one.  Printed, not
// asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "define_lab.h"
#include "parallel_ops_sections.h"
#include "trace_records.h"

namespace {

constexpr int kNodes = 3;
constexpr int kRounds = 5;

using benchtrace::Record;

std::vector<Record> traceOf(qvlab::Lab& lab) { return benchtrace::traceOf(lab, 1); }

struct Split {
    double ping = 0, harvest = 0, checks = 0, seeding = 0, total = 0;
};

// The steps of the define of `name` among the records.
bool splitOf(const std::vector<Record>& records, const std::string& name, Split* out) {
    const std::string begins = "define " + name + " of ";
    size_t i = 0;
    while (i < records.size() && !pdlab::has(records[i].text, begins)) ++i;
    if (i == records.size()) return false;
    const int64_t start = records[i].us;
    int64_t opStart = -1, firstSession = -1, checked = -1, answered = -1;
    int op = 0;  // 1 key query, 2 harvest, 3 seeding
    Split s;
    for (++i; i < records.size(); ++i) {
        const Record& r = records[i];
        if (pdlab::has(r.text, "parallel operation over")) {
            ++op;
            opStart = r.us;
            firstSession = -1;
        } else if (pdlab::has(r.text, "session thread ") && pdlab::has(r.text, " for ") &&
                   firstSession < 0 && opStart >= 0) {
            firstSession = r.us;
            s.ping += double(firstSession - opStart) / 1000.0;
        } else if (pdlab::has(r.text, "parallel operation done") && opStart >= 0) {
            const int64_t from = firstSession >= 0 ? firstSession : opStart;
            (op == 3 ? s.seeding : s.harvest) += double(r.us - from) / 1000.0;
            if (op == 2) s.checks = -double(r.us) / 1000.0;
            opStart = -1;
        } else if (pdlab::has(r.text, "define " + name + " checked")) {
            checked = r.us;
            s.checks += double(checked) / 1000.0;
        } else if (pdlab::has(r.text, "define " + name + " answered")) {
            answered = r.us;
            break;
        }
    }
    if (checked < 0 || answered < 0) return false;
    s.total = double(answered - start) / 1000.0;
    *out = s;
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

void benchDefineSection() {
    std::printf("== define of a domain of %d lab nodes from node 1, by step\n", kNodes);
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch()) {
        std::printf("  the sandbox's logger or the controller's watcher is missing\n");
        return;
    }
    pdlab::install_telk();
    deflab::install_define_lab();
    qvlab::Lab lab(kNodes);
    if (!lab.ok()) {
        std::printf("  the lab did not start: %s\n", lab.error().c_str());
        return;
    }
    for (int k = 1; k <= kNodes; ++k) pdlab::install_node(lab, k, kNodes);
    if (!qvlab::start_controller(lab, 1)) return;
    pdlab::define_subsystems(lab);
    for (int k = 2; k <= kNodes; ++k)
        if (!qvlab::start_controller(lab, k)) return;
    for (int k = 1; k <= kNodes; ++k) {
        pdlab::serve_hostpublic(lab, k);
    }
    std::string why;
    if (!deflab::prepare_trust(lab, kNodes, {}, &why)) {
        std::printf("define: %s\n", why.c_str());
        return;
    }
    for (int k = 1; k <= kNodes; ++k) {
        pdlab::start_hub(lab, k);
        pdlab::start_peerdomd(lab, k);
    }
    std::vector<double> ping, harvest, checks, seeding, total, client;
    for (int round = 1; round <= kRounds; ++round) {
        const std::string name = "bench" + std::to_string(round);
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = deflab::pdclient(
            lab, 1, {"define", "Name=s:" + name, "-n", "node1", "-n", "node2", "-n", "node3"});
        const auto t1 = std::chrono::steady_clock::now();
        if (r.status != 0) {
            std::printf("define %s failed: %s%s\n", name.c_str(), r.out.c_str(), r.err.c_str());
            return;
        }
        Split s;
        if (!splitOf(traceOf(lab), name, &s)) {
            std::printf("define %s: its steps are not in the trace\n", name.c_str());
            return;
        }
        ping.push_back(s.ping);
        harvest.push_back(s.harvest);
        checks.push_back(s.checks);
        seeding.push_back(s.seeding);
        total.push_back(s.total);
        client.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        for (int k = 1; k <= kNodes; ++k) deflab::pdclient(lab, k, {"undefine", name, "-f"});
    }
    std::printf(
        "  median of %d (ms): ping %.1f, harvest %.1f, checks and local install %.1f, seeding "
        "%.1f; in the daemon %.1f, at the client %.1f\n",
        kRounds, median(ping), median(harvest), median(checks), median(seeding), median(total),
        median(client));
}
