// The peer-domain lab: nodes of the multi-node lab (tools/lab) installed
// as the configuration resource manager finds a node, with each node's
// services under a subsystem controller of its own: "qvrmc" (monitord -r),
// "qvcas" (hostauthd, its own host keys), "Zyb.ReroruVO" (peerdomd, started
// by the hub from its definition file), "qvhats" (hbsimd) and "qvhags"
// (gssimd).  Every part of peerdomd's tests runs on it.
//
// Sandbox-wide, once per test program (install_telk, define_subsystems):
// the private "/usr/sbin/telk" with the real classdbgen, the class files of
// "Zyb.ReroruVO", the hub's default ACL file and the stand-ins qvhats, qvhatsctrl and qvhagsctrl
// (platform/telkcmds/), and the subsystem definitions (the controller's
// object database is the sandbox's, shared by the nodes; a controller
// reads it when it starts).
//
// Per node (install_node): the installed no-domain state: node id
// 0x1001*K, product version "2.3.1.0", a clusters line "<id> IW" of a fresh
// 22-character id, that id's directory tree, the link "/var/qv/IW", both
// domain files naming it, the hub's class database of that id, and
// "/var/qv/cfg/qvsec_map.global" mapping "unix" root@nodeJ of every lab node
// and root of every node of the domain the node is online in to root, and
// the "unix" mechanism as the security configuration ("/var/qv/cfg/qvsec.cfg", the hub's service in
// "/var/qv/cfg/unix.map").  make_domain writes a domain's files on a node as a define would
// (clusters line, tree, link, nodedef.cfg, the machine list of the lab's nodes); set_current makes
// it the node's current domain.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hbsim/control.h"
#include "qvlab/lab.h"
#include "qvlab/services.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"

namespace pdlab {

namespace fs = std::filesystem;
using qvtest::bin;
using qvtest::slurp;

inline const std::string kTelk = "/usr/sbin/telk";
inline const std::string kJournal = "/var/qv/telkcmds.journal";
inline const std::string kSyslog = "/var/adm/syslog.log";
inline const std::string kSource = QV_SOURCE_DIR;

// The 19 directories of a domain's tree, in the order they are made.
inline const std::vector<std::string> kTreeDirs = {"",
                                                   "/log",
                                                   "/log/mc",
                                                   "/log/mc/Zyb.ReroruVO",
                                                   "/log/qvhats",
                                                   "/log/qvhags",
                                                   "/cfg",
                                                   "/cfg/rmdefs",
                                                   "/run",
                                                   "/run/mc",
                                                   "/run/mc/Zyb.ReroruVO",
                                                   "/run/qvhats",
                                                   "/run/qvhags",
                                                   "/soc",
                                                   "/soc/mc",
                                                   "/lck",
                                                   "/lck/mc",
                                                   "/registry",
                                                   "/registry/local_tree"};

inline bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

inline std::string node_id_text(int k) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%016llx", 0x1001ull * static_cast<unsigned>(k));
    return t;
}

// A fresh resource id in text form: 22 characters of 0-9A-Za-z+_.
inline std::string new_id() {
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    static std::mt19937_64 rng(std::random_device{}());
    static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+_";
    std::string id;
    // 22 digits of 6 bits hold the id's 128: the first is 0 to 3.
    for (int i = 0; i < 22; ++i) id += kChars[rng() % (i == 0 ? 4 : 64)];
    return id;
}

// The lab's nodes 1..n as the heartbeat simulator's cluster description:
// the machine list "qvhats -b" makes for a domain of them (networks 0 and
// 1, a node's adapters 10.61.0.K and 10.61.1.K), heartbeats every
// `interval` seconds.
inline std::string machine_list(int n, double interval = 0.25, int sensitivity = 4) {
    std::string d = "max_nodes " + std::to_string(n + 1) + "\nadapters_per_node 2\ninterval " +
                    std::to_string(interval) + "\nsensitivity " + std::to_string(sensitivity) +
                    "\nnetwork 0 CG1 ether\nnetwork 1 CG2 ether\n";
    for (int k = 1; k <= n; ++k)
        d += "node " + std::to_string(k) + " node" + std::to_string(k) + "\n";
    for (int k = 1; k <= n; ++k)
        for (int net = 0; net < 2; ++net)
            d += "adapter " + std::to_string(k) + " " + std::to_string(net) + " " +
                 qvlab::Lab::address(net, k) + " ether\n";
    return d;
}

// The sandbox's "/usr/sbin/telk": classdbgen, the stand-ins, the class id
// map and the class files, as the product installs them.
inline void install_telk() {
    fs::create_directories(kTelk + "/bin");
    fs::create_directories(kTelk + "/cfg/rmdefs");
    const auto copy = [](const std::string& from, const std::string& to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    };
    copy(bin("classdbgen"), kTelk + "/bin/classdbgen");
    for (const char* name : {"qvhats", "qvhatsctrl", "qvhagsctrl"})
        copy(bin("telkcmd"), kTelk + "/bin/" + name);
    copy(kSource + "/viz/mcconfig/qv_class_ids", kTelk + "/cfg/qv_class_ids");
    copy(kSource + "/viz/mcconfig/qvrmc.acls", kTelk + "/cfg/qvrmc.acls");
    copy(kSource + "/viz/mcconfig/rmdefs/Zyb.ReroruVO.mdef",
         kTelk + "/cfg/rmdefs/Zyb.ReroruVO.mdef");
    const auto r =
        qvtest::run({bin("cdbfixture"), "--cdef",
                     kSource + "/viz/mcconfig/classdefs/Zyb.ReroruVO.desc", kTelk + "/cfg/rmdefs"});
    EXPECT_EQ(0, r.status) << r.err;
}

// The services of every node: what subsysadd makes them (the object
// database is the sandbox's; one definition serves every node).
inline void define_subsystems(qvlab::Lab& lab) {
    auto add = [&](std::vector<std::string> a) { qvlab::add_subsystem(lab, 1, a); };
    const auto out = [](const std::string& name) { return "/var/qv/" + name + ".out"; };
    add({"-s", "qvrmc", "-u", "0", "-o", out("qvrmc"), "-e", out("qvrmc"), "-i", "/dev/null", "-p",
         bin("monitord"), "-a", "-r", "-K"});
    add({"-s", "qvcas", "-u", "0", "-o", out("qvcas"), "-e", out("qvcas"), "-i", "/dev/null", "-S",
         "-n", "15", "-f", "9", "-O", "-p", bin("hostauthd")});
    add({"-s", "Zyb.ReroruVO", "-G", "telk_rm", "-u", "0", "-o", out("peerdomd"), "-e",
         out("peerdomd"), "-i", "/dev/null", "-p", bin("peerdomd"), "-O", "-K"});
    add({"-s", "qvhats", "-u", "0", "-o", out("qvhats"), "-e", out("qvhats"), "-i", "/dev/null",
         "-p", bin("hbsimd"), "-a", "-S", "-O", "-K"});
    add({"-s", "qvhags", "-u", "0", "-o", out("qvhags"), "-e", out("qvhags"), "-i", "/dev/null",
         "-p", bin("gssimd"), "-a", "-R -M peerdomd", "-O", "-K"});
}

// Node k's own "IW" id (install_node made it).
inline std::string iw_id(qvlab::Lab& lab, int k) {
    std::ifstream in(lab.path(k, "/var/qv/cfg/current_cluster"));
    std::string id;
    in >> id;
    return id;
}

// A clusters line and the directory tree of domain `id` named `name` on
// node k, and the link "/var/qv/<name>" (made on the node: its target is
// the node's path).
inline void make_tree(qvlab::Lab& lab, int k, const std::string& id, const std::string& name) {
    for (const std::string& d : kTreeDirs) {
        fs::create_directories(lab.path(k, "/var/qv/" + id + d));
        chmod(lab.path(k, "/var/qv/" + id + d).c_str(), 0775);
    }
    lab.run(k, {"ln", "-sfn", "/var/qv/" + id, "/var/qv/" + name});
    std::ofstream(lab.path(k, "/var/qv/cfg/clusters"), std::ios::app) << id << " " << name << "\n";
}

// The hub's class database of domain `id` on node k, as the configuration
// manager builds it.
inline void build_cdb(qvlab::Lab& lab, int k, const std::string& id) {
    const auto r = lab.run(
        k, {"env",
            "VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/" + id + "/cfg/rmdefs:" + kTelk + "/cfg/rmdefs",
            "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/" + id + "/cfg",
            "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb", kTelk + "/bin/classdbgen",
            kTelk + "/cfg/qv_class_ids"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

// The installed no-domain state of node k in a lab of n nodes.
inline void install_node(qvlab::Lab& lab, int k, int n) {
    fs::create_directories(lab.path(k, "/var/qv/cfg"));
    qvlab::put(lab, k, "/var/qv/cfg/qv_node_id", node_id_text(k) + "\n");
    qvlab::put(lab, k, "/var/qv/cfg/qv_version", "2.3.1.0\n");
    const std::string id = new_id();
    make_tree(lab, k, id, "IW");
    for (const char* f : {"/var/qv/cfg/current_cluster", "/var/qv/cfg/default_cluster"})
        qvlab::put(lab, k, f, id + "\n");
    std::string map;
    for (int j = 1; j <= n; ++j) map += "unix: root@node" + std::to_string(j) + " = root\n";
    // Root of a node of the domain this node is online in (a local client
    // is root@<node id>) is root too; the mapped name goes with a command
    // the node's hub sends on to another node.
    map += "unix: root@<cluster> = root\n";
    qvlab::put(lab, k, "/var/qv/cfg/qvsec_map.global", map);
    // The "unix" mechanism for the VIZ sessions, the hub's service login.
    qvlab::put(lab, k, "/var/qv/cfg/qvsec.cfg",
               std::string("10 unix 1 ") + QV_LIB_DIR + "/unix.mpm I\n");
    qvlab::put(lab, k, "/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n");
    build_cdb(lab, k, id);
}

// Domain `name` (id) on node k as a define leaves it: its clusters line,
// tree and link, nodedef.cfg of node number k, the machine list of the
// lab's n nodes, the hub's class database.
inline void make_domain(qvlab::Lab& lab, int k, int n, const std::string& id,
                        const std::string& name) {
    make_tree(lab, k, id, name);
    qvlab::put(lab, k, "/var/qv/" + id + "/cfg/nodedef.cfg",
               std::to_string(k) + " -------- -------- " + id + " " + name + " " +
                   std::to_string(k) + "\n");
    qvlab::put(lab, k, "/var/qv/" + id + "/cfg/machine.lst", machine_list(n));
    build_cdb(lab, k, id);
}

// The node's current domain (what the online sequence writes).
inline void set_current(qvlab::Lab& lab, int k, const std::string& id) {
    qvlab::put(lab, k, "/var/qv/cfg/current_cluster", id + "\n");
}

// A file as node k sees it (through the node's links, which name the
// node's own paths).
inline std::string node_file(qvlab::Lab& lab, int k, const std::string& path) {
    return lab.run(k, {"cat", path}).out;
}

// What `name`'s status line says on node k ("" when the controller names
// no such subsystem).
inline std::string status_of(qvlab::Lab& lab, int k, const std::string& name) {
    const auto r = lab.run(k, {bin("subsysls"), "-s", name});
    const auto lines = qvtest::lines_of(r.out);
    return lines.size() > 1 ? lines.back() : "";
}
inline bool is_active(qvlab::Lab& lab, int k, const std::string& name) {
    return status_of(lab, k, name).find(" active") != std::string::npos;
}
inline bool is_stopped(qvlab::Lab& lab, int k, const std::string& name) {
    const std::string s = status_of(lab, k, name);
    return s.find("inoperative") != std::string::npos || s.find("inactive") != std::string::npos;
}

// subsysstart of subsystem `name` without the command's fixed pause of
// three seconds before it asks the controller (nothing here needs it).
inline std::vector<std::string> subsysstart(const std::string& name) {
    return {"env", "QV_TIME_SCALE=0.01", bin("subsysstart"), "-s", name};
}

// fn(k) for the nodes 1..n at once, each in a thread of its own: for the
// per-node steps of a set-up that wait on nothing of another node.
inline void on_each_node(int n, const std::function<void(int)>& fn) {
    std::vector<std::thread> threads;
    for (int k = 1; k <= n; ++k) threads.emplace_back(fn, k);
    for (std::thread& t : threads) t.join();
}

// The hub started on node k (its controller running) with `options`, up
// once it answers clients; the PATH it gives the managers it starts finds
// the controller's commands.
inline void start_hub(qvlab::Lab& lab, int k, const std::string& options = "") {
    const std::string path =
        "PATH=" + fs::path(bin("subsysstart")).parent_path().string() + ":/usr/bin:/bin";
    std::vector<std::string> argv = subsysstart("qvrmc");
    argv.insert(argv.end(), {"-e", path});
    if (!options.empty()) argv.insert(argv.end(), {"-a", options});
    auto r = lab.run(k, argv);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    qvtest::RunResult last;
    ASSERT_TRUE(qvtest::eventually([&] {
        last = lab.run(k, {bin("deflister"), "-c", "Zyb.PeerDomain"});
        return last.status == 0;
    })) << last.out
        << last.err << status_of(lab, k, "qvrmc") << "\n"
        << node_file(lab, k, "/var/qv/qvrmc.out") << node_file(lab, k, "/var/qv/IW/log/mc/default")
        << slurp(kSyslog);
}

// peerdomd started by node k's hub for a command of its class, up once the
// controller calls it active and it answers the hub.
inline void start_peerdomd(qvlab::Lab& lab, int k) {
    qvtest::RunResult last;
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            last = lab.run(k, {bin("reslister"), "-c", "Zyb.PeerDomain::Variety"});
            return is_active(lab, k, "Zyb.ReroruVO");
        },
        std::chrono::seconds(90)))
        << status_of(lab, k, "Zyb.ReroruVO") << "\nreslister: " << last.status
        << (last.timed_out ? " timed out\n" : "\n") << last.out << last.err
        << node_file(lab, k, "/var/qv/peerdomd.out") << node_file(lab, k, "/var/qv/qvrmc.out")
        << node_file(lab, k, "/var/qv/IW/log/mc/default")
        << lab.run(k, {bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out;
}

// Journal records of the telk stand-ins on node k, one text each.
inline std::vector<std::string> journal(qvlab::Lab& lab, int k) {
    std::vector<std::string> records;
    std::string cur;
    for (const auto& l : qvtest::read_lines(lab.path(k, kJournal))) {
        if (l.empty()) {
            if (!cur.empty()) records.push_back(cur);
            cur.clear();
        } else {
            cur += (cur.empty() ? "" : "\n") + l;
        }
    }
    if (!cur.empty()) records.push_back(cur);
    return records;
}

inline std::string lines_text(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// The control channel of node k's gssimd as "qvhags" in domain `id`.
inline std::string gs_control(qvlab::Lab& lab, int k, const std::string& id) {
    return lab.path(k, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.ctl");
}

// What the nodes' group and topology services say, for a failure's message.
inline std::string all_states(qvlab::Lab& lab, int n, const std::string& id,
                              const std::string& started) {
    std::string s;
    for (int j = 1; j <= n; ++j) {
        hbsim::Control c(gs_control(lab, j, id));
        s += "== node " + std::to_string(j) + "\n" + lines_text(c.lines("state")) +
             node_file(lab, j, "/var/qv/" + id + "/cfg/nodedef.cfg") + status_of(lab, j, "qvhats") +
             status_of(lab, j, "qvhags") + lab.run(j, {bin("subsysls"), "-a"}).out +
             lab.run(j, {"ss", "-uan"}).out + node_file(lab, j, "/var/qv/qvhats.out");
    }
    return s + started;
}

// Domain dom1 (id) of nodes 1..n, current on each, their topology and
// group services started by peerdomd's subsystem control (srcctldrv) and
// seeing each other.
inline void start_domain(qvlab::Lab& lab, int n, const std::string& id) {
    std::string started;
    for (int k = 1; k <= n; ++k) {
        make_domain(lab, k, n, id, "dom1");
        set_current(lab, k, id);
        qvtest::RunOptions o;
        o.input = "start dom1 " + id + " qvhats qvhags\nexit\n";
        const auto r = lab.run(k, {bin("srcctldrv")}, o);
        ASSERT_TRUE(has(r.out, "start ok")) << r.out << r.err;
        started += r.out + r.err;
    }
    for (int k = 1; k <= n; ++k) {
        hbsim::Control gctl(gs_control(lab, k, id));
        ASSERT_TRUE(qvtest::eventually(
            [&] {
                int alive = 0;
                for (const auto& l : gctl.lines("state")) alive += has(l, " alive");
                return alive == n;
            },
            std::chrono::seconds(60)))
            << k << ": " << status_of(lab, k, "qvhats") << "\n"
            << status_of(lab, k, "qvhags") << "\n"
            << lines_text(gctl.lines("state")) << all_states(lab, n, id, started)
            << node_file(lab, k, "/var/qv/qvhags.out") << node_file(lab, k, "/var/qv/qvhats.out");
    }
}

// A program on a node fed its commands through a FIFO of the node, its
// output in a log of the test's own tree (cfgprovdrv unless named).
struct Driver {
    int fd = -1;
    pid_t pid = -1;
    std::string log;
    ~Driver() { close_input(); }
    void close_input() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool start(qvlab::Lab& lab, int k, const std::string& name = "cfgprov",
               const std::string& command = "env QV_TIME_SCALE=0.01 " + bin("cfgprovdrv")) {
        log = ::testing::TempDir() + name + "drv" + std::to_string(k) + ".log";
        unlink(log.c_str());
        const std::string fifo = lab.path(k, "/tmp/" + name + ".in");
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) return false;
        fd = open(fifo.c_str(), O_RDWR);
        if (fd < 0) return false;
        pid = lab.spawn(k, {"sh", "-c", "exec " + command + " < /tmp/" + name + ".in"}, log);
        return pid > 0;
    }
    std::string out() const { return slurp(log); }
    // Sends a command without waiting.
    void tell(const std::string& command) const {
        const std::string l = command + "\n";
        EXPECT_EQ(static_cast<ssize_t>(l.size()), write(fd, l.data(), l.size()));
    }
    // The first line starting with `answer` after `mark` (a size of out()),
    // once there; "" when none came in time.
    std::string answer_after(size_t mark, const std::string& answer,
                             std::chrono::milliseconds patience = std::chrono::seconds(60)) const {
        std::string found;
        qvtest::eventually(
            [&] {
                const std::string s = out().substr(std::min(mark, out().size()));
                const size_t p = s.find(answer);
                if (p == std::string::npos || (p != 0 && s[p - 1] != '\n')) return false;
                const size_t e = s.find('\n', p);
                if (e == std::string::npos) return false;
                found = s.substr(p, e - p);
                return true;
            },
            patience);
        return found;
    }
    // Sends a command; the first line starting with `answer` that follows.
    std::string ask(const std::string& command, const std::string& answer,
                    std::chrono::milliseconds patience = std::chrono::seconds(60)) const {
        const size_t mark = out().size();
        tell(command);
        return answer_after(mark, answer, patience);
    }
};

// The lines a driver answers to one command (the command's "<word> done"
// line ends them; "(no answer) " and all its output when none came).
inline std::string answer_block(const Driver& d, const std::string& command,
                                std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    const size_t mark = d.out().size();
    const std::string word = command.substr(0, command.find(' '));
    d.tell(command);
    if (d.answer_after(mark, word + " done", patience).empty())
        return "(no answer) " + d.out().substr(mark);
    const std::string s = d.out().substr(mark);
    return s.substr(0, s.find(word + " done\n"));
}

// The lab with the sandbox prepared once per program; nodes() nodes, each
// installed and running its controller (the services are the test's to
// start).
class PeerDomLab : public ::testing::Test {
  protected:
    virtual int nodes() const { return 1; }
    static void SetUpTestSuite() {
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        install_telk();
    }
    void SetUp() override {
        lab = std::make_unique<qvlab::Lab>(nodes());
        ASSERT_TRUE(lab->ok()) << lab->error();
        // A controller reads the definitions when it starts: the other
        // nodes' controllers start once node 1 has made them.
        on_each_node(nodes(), [&](int k) { install_node(*lab, k, nodes()); });
        if (HasFatalFailure()) return;
        ASSERT_TRUE(qvlab::start_controller(*lab, 1));
        define_subsystems(*lab);
        for (int k = 2; k <= nodes(); ++k) ASSERT_TRUE(qvlab::start_controller(*lab, k));
    }
    void TearDown() override { lab.reset(); }

    std::unique_ptr<qvlab::Lab> lab;
};

}  // namespace pdlab
