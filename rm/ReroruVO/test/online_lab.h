// The lab of a domain that comes alive: lab nodes as the define lab makes
// them (hostauthd, the hub, peerdomd, the key server), with topology and
// group services (hbsimd as "qvhats", gssimd as "qvhags") under each node's
// controller, and domain dom1 defined by pdclient on node1 over all nodes.
//
// The services "qvhats", "qvhags" and "qvrmc" and the class database
// generator run through srcjournal, which writes each start (arguments and
// environment) and each end into the node's journal of the telk stand-ins:
// the one journal then shows the order of the commands, stops and starts
// that an online or offline sequence makes.
#pragma once

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "define_lab.h"

namespace onlab {

using pdlab::bin;
namespace fs = std::filesystem;
using pdlab::has;
using pdlab::slurp;

inline const std::string kJournaled = pdlab::kTelk + "/journaled";
inline const std::string kMarker = "/var/qv/cfg/ReroruVO-online.autostart";
inline const std::string kCurrent = "/var/qv/cfg/current_cluster";
inline const std::string kDefault = "/var/qv/cfg/default_cluster";

// srcjournal as `name` in `dir`, running `real`.
inline void journaled(const std::string& dir, const std::string& name, const std::string& real) {
    fs::create_directories(dir + "/real");
    fs::remove(dir + "/real/" + name);
    fs::create_symlink(real, dir + "/real/" + name);
    fs::copy_file(bin("srcjournal"), dir + "/" + name, fs::copy_options::overwrite_existing);
}

// Sandbox-wide, after install_define_lab: the journaled programs.
inline void install_online_lab() {
    journaled(kJournaled, "qvhats", bin("hbsimd"));
    journaled(kJournaled, "qvhags", bin("gssimd"));
    journaled(kJournaled, "qvrmc", bin("monitord"));
    journaled(pdlab::kTelk + "/bin", "classdbgen", bin("classdbgen"));
}

// The services of every node as define_subsystems makes them, the three
// of a domain's road through srcjournal.
inline void define_journaled_subsystems(qvlab::Lab& lab) {
    pdlab::define_subsystems(lab);
    const auto change = [&](const std::string& name, const std::string& program) {
        const auto r = lab.run(1, {bin("subsyschange"), "-s", name, "-p", program});
        EXPECT_EQ(0, r.status) << name << ": " << r.out << r.err;
    };
    change("qvrmc", kJournaled + "/qvrmc");
    change("qvhats", kJournaled + "/qvhats");
    change("qvhags", kJournaled + "/qvhags");
}

// The records of node k's journal; `from` of them skipped.
inline std::vector<std::string> journal(qvlab::Lab& lab, int k, size_t from = 0) {
    std::vector<std::string> all = pdlab::journal(lab, k);
    return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
}

// A record's first line: the command or "start NAME ARGS", "ended NAME".
inline std::string head_of(const std::string& record) {
    return record.substr(0, record.find('\n'));
}

// The value of variable `name` in a record's environment ("" when absent).
inline std::string env_of(const std::string& record, const std::string& name) {
    const std::string key = "\n  " + name + "=";
    const size_t p = record.find(key);
    if (p == std::string::npos) return "";
    const size_t b = p + key.size();
    return record.substr(b, record.find('\n', b) - b);
}

// The heads of the records, one a line, for a failure's message.
inline std::string heads_text(const std::vector<std::string>& records) {
    std::string s;
    for (const std::string& r : records) s += "  " + head_of(r) + "\n";
    return s;
}

// Where the records whose heads begin with each of `wanted` are, in order:
// the index of each one found after the previous; -1 from the first that
// is not.
inline std::vector<int> in_order(const std::vector<std::string>& records,
                                 const std::vector<std::string>& wanted) {
    std::vector<int> at;
    size_t from = 0;
    for (const std::string& w : wanted) {
        int found = -1;
        for (size_t i = from; i < records.size(); ++i)
            if (head_of(records[i]).rfind(w, 0) == 0) {
                found = static_cast<int>(i);
                break;
            }
        at.push_back(found);
        if (found < 0) {
            at.resize(wanted.size(), -1);
            return at;
        }
        from = static_cast<size_t>(found) + 1;
    }
    return at;
}

// The long status of subsystem `name` on node k.
inline std::string long_status(qvlab::Lab& lab, int k, const std::string& name) {
    return lab.run(k, {bin("subsysls"), "-l", "-s", name}).out;
}

// The process id in node k's status line of `name` (0 when none).
inline pid_t pid_of(qvlab::Lab& lab, int k, const std::string& name) {
    std::istringstream in(pdlab::status_of(lab, k, name));
    for (std::string w; in >> w;)
        if (!w.empty() && std::all_of(w.begin(), w.end(), ::isdigit)) return std::stoi(w);
    return 0;
}

// The first line of `text` that holds `what` ("" when none).
inline std::string line_with(const std::string& text, const std::string& what) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (has(l, what)) return l;
    return "";
}

// Dynamic attribute `attr` of dom1 on node k as pdclient reads it (-1 when
// it cannot be read).
inline long dom_attr(qvlab::Lab& lab, int k, const std::string& attr,
                     const std::string& domain = "dom1") {
    const auto r = deflab::pdclient(lab, k, {"attrs", domain, attr});
    const std::string l = line_with(r.out, attr + "=");
    if (r.status != 0 || l.empty()) return -1;
    return std::strtol(l.c_str() + l.find('=') + 1, nullptr, 0);
}

// The node number of the configuration group's leader as node k's long
// status names it ("GroupLeader: NAME, ID, NUMBER"), 0 when none.
inline int leader_number(qvlab::Lab& lab, int k) {
    const std::string l = line_with(long_status(lab, k, "Zyb.ReroruVO"), "GroupLeader:");
    const size_t comma = l.rfind(',');
    return comma == std::string::npos ? 0 : std::atoi(l.c_str() + comma + 1);
}

// A node's tree (`from`) copied to `to` (directories, files and links;
// sockets and other special files are left out).
inline void copy_tree(const std::string& from, const std::string& to) {
    // `to` may be a mount point: only what it holds goes.
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(to)) fs::remove_all(e.path());
    for (auto it = fs::recursive_directory_iterator(from); it != fs::end(it); ++it) {
        // Not fs::relative: it resolves "/proc/PID/root", a link.
        const fs::path rel = it->path().string().substr(from.size() + 1);
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            fs::create_symlink(fs::read_symlink(it->path()), to / rel);
        } else if (fs::is_directory(st)) {
            fs::create_directories(to / rel);
            fs::permissions(to / rel, st.permissions());
        } else if (fs::is_regular_file(st)) {
            std::error_code ec;
            fs::copy_file(it->path(), to / rel, ec);
            if (!ec) fs::permissions(to / rel, st.permissions());
        }
    }
}

// An online or offline sequence stops and starts services on every node:
// on two busy cores that takes long.
inline constexpr std::chrono::seconds kSequencePatience{240};

// Waits until dom1's OpState on node k is `state`.
inline bool wait_opstate(qvlab::Lab& lab, int k, long state,
                         std::chrono::milliseconds patience = kSequencePatience) {
    return qvtest::eventually([&] { return dom_attr(lab, k, "OpState") == state; }, patience);
}

// Waits until peerdomd's long status on node k shows `providers` providers
// and is online in dom1.
inline bool wait_providers(qvlab::Lab& lab, int k, int providers,
                           std::chrono::milliseconds patience = kSequencePatience) {
    return qvtest::eventually(
        [&] {
            const std::string s = long_status(lab, k, "Zyb.ReroruVO");
            return has(s, "Online in dom1") &&
                   has(s, "Providers: " + std::to_string(providers) + "\n");
        },
        patience);
}

// What a failure shows of node k: peerdomd's output, long status, trace
// and the journal's heads.
inline std::string node_report(qvlab::Lab& lab, int k) {
    std::string trace;
    for (const char* t :
         {"/var/qv/IW/log/mc/Zyb.ReroruVO/trace", "/var/qv/dom1/log/mc/Zyb.ReroruVO/trace"}) {
        const std::string d = lab.run(k, {bin("ringdump"), t}).out;
        trace += d.size() > 6000 ? d.substr(d.size() - 6000) : d;
    }
    std::string current;
    std::istringstream(pdlab::node_file(lab, k, kCurrent)) >> current;
    hbsim::Control gs(pdlab::gs_control(lab, k, current));
    // Group services' own notes: when clients were admitted, links lost,
    // the coordinator changed (a split group starts there).
    std::vector<std::string> notes;
    for (const auto& l : gs.lines("log"))
        if (has(l, "admitted") || has(l, "link") || has(l, "coordinator") || has(l, "gone"))
            notes.push_back(l);
    return "== node" + std::to_string(k) + "\n" + long_status(lab, k, "Zyb.ReroruVO") +
           "group services:\n" + pdlab::lines_text(gs.lines("state")) +
           pdlab::lines_text(gs.lines("groups")) + pdlab::lines_text(notes) +
           pdlab::status_of(lab, k, "qvhats") + "\n" + pdlab::status_of(lab, k, "qvhags") + "\n" +
           pdlab::status_of(lab, k, "qvrmc") + "\ncurrent " + pdlab::node_file(lab, k, kCurrent) +
           "default " + pdlab::node_file(lab, k, kDefault) +
           pdlab::node_file(lab, k, "/var/qv/peerdomd.out") + "journal:\n" +
           heads_text(journal(lab, k)) + "trace (tail):\n" + trace;
}

// The lab with dom1 defined by node1 over nodes 1..nodes(), offline on
// every node; `id` its resource id and iw[k] node k's no-domain id.
class OnlineLab : public pdlab::PeerDomLab {
  protected:
    int nodes() const override { return 3; }
    // The nodes dom1 is defined on, 1 to domain_nodes(); the others are
    // lab nodes outside it, their keys trusted as the domain's are.
    virtual int domain_nodes() const { return nodes(); }
    // The product version every node has installed; none: the lab's own.
    virtual const char* product_version() const { return nullptr; }

    static void SetUpTestSuite() {
        pdlab::PeerDomLab::SetUpTestSuite();
        deflab::install_define_lab();
        install_online_lab();
    }
    // Whether the controller starts peerdomd again when it ends (its
    // last-resort exit then shows as a restart), as a node of a domain
    // defines it.
    virtual bool respawned() const { return true; }

    void SetUp() override {
        lab = std::make_unique<qvlab::Lab>(nodes());
        ASSERT_TRUE(lab->ok()) << lab->error();
        pdlab::on_each_node(nodes(), [&](int k) { pdlab::install_node(*lab, k, nodes()); });
        if (HasFatalFailure()) return;
        if (const char* v = product_version())
            for (int k = 1; k <= nodes(); ++k)
                qvlab::put(*lab, k, "/var/qv/cfg/qv_version", std::string(v) + "\n");
        ASSERT_TRUE(qvlab::start_controller(*lab, 1));
        define_journaled_subsystems(*lab);
        if (respawned()) {
            const auto r = lab->run(1, {bin("subsyschange"), "-s", "Zyb.ReroruVO", "-R"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
        for (int k = 2; k <= nodes(); ++k) ASSERT_TRUE(qvlab::start_controller(*lab, k));
        pdlab::on_each_node(nodes(), [&](int k) { pdlab::serve_hostpublic(*lab, k); });
        if (HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(deflab::prepare_trust(*lab, nodes(), {}, &why)) << why;
        deflab::map_addresses(*lab, nodes());
        pdlab::on_each_node(nodes(), [&](int k) { start_node(k); });
        if (HasFatalFailure()) return;
        for (int k = 1; k <= nodes(); ++k) iw[k] = pdlab::iw_id(*lab, k);
        std::vector<std::string> define = {"define", "Name=s:dom1"};
        for (int k = 1; k <= domain_nodes(); ++k) define.insert(define.end(), {"-n", node(k)});
        const auto r = deflab::pdclient(*lab, 1, define);
        ASSERT_EQ(0, r.status) << r.out << r.err << report();
        id = deflab::domain_id(*lab, 1, "dom1");
        ASSERT_EQ(22u, id.size()) << slurp(lab->path(1, deflab::kClusters));
    }

    // A sanitizer's reports of each node's peerdomd, on its standard error
    // (the controller gives daemons no sanitizer settings, so they never
    // reach the suite's report directory), fail the case: the address and
    // undefined-behaviour ones as well as the thread one.
    void TearDown() override {
        if (lab != nullptr)
            for (int k = 1; k <= nodes(); ++k) {
                EXPECT_EQ("", qvtest::sanitizer_report(lab->path(k, "/var/qv/peerdomd.out")))
                    << "node" << k;
            }
        pdlab::PeerDomLab::TearDown();
    }

    // Node k's hub and peerdomd, started as the node's boot would.
    void start_node(int k) {
        pdlab::start_hub(*lab, k, "-d sec=2");
        if (!HasFatalFailure()) pdlab::start_peerdomd(*lab, k);
    }

    static std::string node(int k) { return "node" + std::to_string(k); }

    // Node k, killed, boots again with the disk `disk` (a copy of its
    // /var/qv): its controller, key server, hub and peerdomd.
    void reboot(int k, const std::string& disk) {
        ASSERT_TRUE(lab->revive(k));
        copy_tree(disk, lab->path(k, "/var/qv"));
        ASSERT_TRUE(qvlab::start_controller(*lab, k));
        pdlab::serve_hostpublic(*lab, k);
        start_node(k);
    }

    // pdclient on node k.
    qvtest::RunResult client(int k, const std::vector<std::string>& args) {
        return deflab::pdclient(*lab, k, args);
    }

    // Online of dom1 asked on node k, then every node in `up` online with
    // all of them as providers.  With nodes of the domain down the request
    // answers that they could not be started (2632-048) and goes on.
    void online_on(int k, const std::set<int>& up, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"online", "dom1"};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = client(k, args);
        if (static_cast<int>(up.size()) == domain_nodes()) {
            ASSERT_EQ(0, r.status) << r.out << r.err << report();
            ASSERT_TRUE(has(r.out, "online dom1")) << r.out;
        } else {
            ASSERT_TRUE(has(r.out, "2632-048")) << r.out << r.err << report();
        }
        for (int j : up) {
            ASSERT_TRUE(wait_opstate(*lab, j, 1)) << "node" << j << "\n" << report();
            ASSERT_TRUE(wait_providers(*lab, j, static_cast<int>(up.size()))) << "node" << j << "\n"
                                                                              << report();
        }
    }
    void online_all() {
        std::set<int> all;
        for (int k = 1; k <= domain_nodes(); ++k) all.insert(k);
        online_on(1, all);
    }

    // Offline of dom1 asked on node k.  The request is answered once the
    // stop is sent to the group, while the stop itself already runs on
    // node k too and stops its hub: the answer may be lost with the hub
    // (the session ended after the request was sent, error 0xb), which
    // says nothing of the stop.  The callers check the stop on every node.
    void offline_on(int k) {
        const auto r = client(k, {"offline", "dom1"});
        if (r.status != 0) {
            ASSERT_TRUE(has(r.out, "error 0xb request")) << r.out << r.err << report();
        }
    }

    // Waits until dom1's OpQuorumState on node k is `state`.
    bool wait_quorum(int k, long state) {
        return qvtest::eventually([&] { return dom_attr(*lab, k, "OpQuorumState") == state; },
                                  kSequencePatience);
    }
    // The lines of node k's group-services request log that hold `what`.
    std::vector<std::string> gs_log(int k, const std::string& what) {
        hbsim::Control c(pdlab::gs_control(*lab, k, id));
        std::vector<std::string> out;
        for (const auto& l : c.lines("log"))
            if (has(l, what)) out.push_back(l);
        return out;
    }
    // The InformOpQuorumState messages node k's daemon gave its group
    // services (the log shows a message by its head, not by its name).
    size_t state_broadcasts(int k) {
        size_t n = 0;
        for (const auto& l : gs_log(k, "head=0100000009000000")) n += has(l, "message ");
        return n;
    }
    // The system-log lines that hold `what`.
    static size_t syslog_count(const std::string& what) {
        const auto lines = qvtest::lines_of(slurp(pdlab::kSyslog));
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return has(l, what); }));
    }

    std::string report() {
        std::string s;
        for (int k = 1; k <= nodes(); ++k) s += node_report(*lab, k);
        return s + "== syslog (tail)\n" + tail(slurp(pdlab::kSyslog), 4000);
    }
    static std::string tail(const std::string& s, size_t n) {
        return s.size() > n ? s.substr(s.size() - n) : s;
    }

    std::string id;
    std::map<int, std::string> iw;
};

}  // namespace onlab
