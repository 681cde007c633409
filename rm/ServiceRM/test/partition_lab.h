// The console and its partitions on lab nodes, for faultfocusd's lab test
// and its benchmark: the console on lab node 1 (its controller, hub,
// faultfocusd and the managed-node stand-in mnodefake), each partition
// node with its own controller and hub (TCP clients on 4657), a
// partition's service manager pseventstub, which the partition's hub
// starts from its definition file, and the partition's sysinfod.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "peer_lab_support.h"

namespace srmlab {

inline const std::string kConsoleCdb = "/var/qv/product/srmlab_console.cdb";
inline const std::string kPartitionCdb = "/var/qv/product/srmlab_partition.cdb";
inline const std::string kFake = std::string(QV_SOURCE_DIR) + "/pym/LparCmdRM/test/mnodefake";
inline const std::string kBridgeLog = "/var/qv/bridge.log";
inline const std::string kStubLog = "/var/qv/psevent.log";
// The attribute sets a partition's manager received.
inline const std::string kSetLog = "/var/qv/psevent.sets";
inline const std::string kSecCfg = "/var/qv/cfg/qvsec.cfg";
inline const std::string kScript = "/var/qv/testmech.script";
inline const std::string kTrace = "/var/qv/IW/log/mc/Zyb.ServiceRM/trace";

// Support mask bits 31 and 30: file actions and performance data.
inline const char kMask[] = "0xC0000000";

// Whether the partitions serve Zyb.Host (through sysinfod).
inline bool g_partitionHosts = true;

// The class database of `descs` (and the ids of `ids`) at `out`.
inline void database(const std::vector<std::string>& descs, const std::string& ids,
                     const std::string& out) {
    const std::string defs = "/var/qv/product/srmlab_defs";
    fs::remove_all(defs);
    fs::create_directories(defs);
    for (const std::string& d : descs) {
        auto r = qvtest::run({bin("cdbfixture"), "--cdef", d, defs});
        ASSERT_EQ(0, r.status) << r.err;
    }
    auto r = qvtest::run({bin("classdbgen"), ids},
                         {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
                          "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(out).parent_path().string(),
                          "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(out).filename().string()});
    ASSERT_EQ(0, r.status) << r.err;
}

// Now as an event's node entry carries its time (local, to the second).
inline std::string eventStamp() {
    char now[32];
    const time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    strftime(now, sizeof now, "%m/%d/%Y %H:%M:%S", &tm);
    return now;
}

// A fake hub's answer to the event class's action `action`: the last
// response, its value the structured data of `value` ("uint32:2").  The
// scenario goes on with the rest of the answer's block ("  hold\n") and
// its "end".
inline std::string classActionAnswer(const std::string& action, const std::string& value) {
    return "on 0x04000034 " + action + R"(
  rsp last
  handle 0/0/0/0/0/0
  text Zyb.ServiceEvent
  text -
  u32 1
  value sd()" +
           value + ")\n";
}

class PartitionLab : public ::testing::Test {
  protected:
    // The console (node 1) and its partitions.
    virtual int nodes() const { return 3; }
    // Whether node k gets its hub (and what that hub starts) at set-up.
    virtual bool realHub(int) const { return true; }

    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        // The sandbox's controller keeps the subsystem definitions the
        // nodes' controllers share.
        g_master = qvtest::start_controller();
        ASSERT_GT(g_master, 0);
        fs::create_directories("/var/qv/product");
        const std::string srmDesc =
            std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.ServiceRM.desc";
        const std::string ids = "/var/qv/product/srmlab_ids";
        write_file(ids, slurp(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids") +
                            slurp(kFake + "/class_ids"));
        database({srmDesc, kFake + "/mnodefake.desc"}, ids, kConsoleCdb);
        // A partition's event class is its own manager's.
        std::string desc = slurp(srmDesc);
        const std::string rm = "rm Zyb.ServiceRM key=1";
        ASSERT_NE(std::string::npos, desc.find(rm));
        desc.replace(desc.find(rm), rm.size(), "rm pseventstub key=1");
        write_file("/var/qv/product/pseventstub.desc", desc);
        // Zyb.Host of a partition is its own sysinfod's.
        std::vector<std::string> partition = {"/var/qv/product/pseventstub.desc"};
        if (g_partitionHosts)
            partition.push_back(std::string(QV_SOURCE_DIR) +
                                "/viz/mcconfig/classdefs/Zyb.HostRM.desc");
        database(partition, ids, kPartitionCdb);
        // The definitions directory is the sandbox's, shared by the nodes:
        // each hub starts the managers of its own database.
        fs::remove_all(kRmDefs);
        fs::create_directories(kRmDefs);
        fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.ServiceRM.mdef",
                      kRmDefs + "/Zyb.ServiceRM.mdef");
        fs::copy_file(kFake + "/mnodefake.mdef", kRmDefs + "/mnodefake.mdef");
        fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.HostRM.mdef",
                      kRmDefs + "/Zyb.HostRM.mdef");
        write_file(kRmDefs + "/pseventstub.mdef",
                   "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=60\n"
                   "\tStartCommand=\"" +
                       bin("pseventstub") + " --log " + kStubLog + " --mask " + kMask +
                       " --fail-highest /var/qv/psevent.fail --hold-highest /var/qv/psevent.hold" +
                       " --hold-select /var/qv/psevent.holdsel --set-log " + kSetLog +
                       " --refuse-set /var/qv/psevent.refuse\"\n");
    }

    static void TearDownTestSuite() { qvtest::stop_controller(g_master); }

    void SetUp() override {
        peerlab::write_tables(nodes());
        lab = std::make_unique<qvlab::Lab>(nodes());
        ASSERT_TRUE(lab->ok()) << lab->error();
        for (int k = 1; k <= nodes(); ++k) node(k);
        for (int k = 1; k <= nodes(); ++k) {
            if (realHub(k)) hub(k);
            if (HasFatalFailure()) return;
        }
        consoleDaemons();
        if (HasFatalFailure()) return;
        const std::string mech = "QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript;
        // The partitions' host manager, started by their hubs.
        for (int k = 2; k <= nodes(); ++k) {
            if (!realHub(k)) continue;
            ASSERT_TRUE(qvlab::add_subsystem(
                *lab, k,
                {"-s", "sysinfod", "-u", "0", "-o", "/var/qv/sysinfod.out", "-e",
                 "/var/qv/sysinfod.out", "-i", "/dev/null", "-p", "/usr/bin/env", "-a",
                 mech + " " + bin("sysinfod"), "-O", "-K"}));
        }
    }
    // The console's managers on node 1 (faultfocusd and mnodefake), which
    // its hub starts.
    void consoleDaemons() {
        const std::string mech = "QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript;
        // The controller gives a daemon only the environment of its
        // definition: the mechanism, the bridge's log and the time scale.
        const std::string daemon = mech + " XNB_STANDIN_LOG=" + kBridgeLog +
                                   " QV_TIME_SCALE=" + daemonScale + daemonEnv + " " +
                                   bin("faultfocusd") + daemonArgs;
        for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
                 {"faultfocusd", daemon}, {"mnodefake", mech + " " + bin("mnodefake")}})
            ASSERT_TRUE(
                qvlab::add_subsystem(*lab, 1,
                                     {"-s", name, "-u", "0", "-o", "/var/qv/" + name + ".out", "-e",
                                      "/var/qv/" + name + ".out", "-i", "/dev/null", "-p",
                                      "/usr/bin/env", "-a", args, "-O", "-K"}));
        // The definitions outlive the test: an earlier one may hold
        // another fixture's environment and arguments.
        const auto changed = lab->run(1, {bin("subsyschange"), "-s", "faultfocusd", "-a", daemon});
        ASSERT_EQ(0, changed.status) << changed.out << changed.err;
    }
    void TearDown() override {
        if (lab != nullptr)
            for (int k = 1; k <= nodes(); ++k)
                for (const char* s : {"faultfocusd", "mnodefake", "sysinfod", "qvrmc"})
                    lab->run(k, {bin("subsyshalt"), "-s", s});
        lab.reset();
    }

    // Node k's files: the mechanism, its database, an access list open to
    // the console's sessions, the managers' directories.
    void node(int k) {
        peerlab::put(*lab, k, kSecCfg,
                     "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n");
        peerlab::put(*lab, k, "/var/qv/testmech.key", "partition lab key");
        chmod(lab->path(k, "/var/qv/testmech.key").c_str(), 0600);
        peerlab::put(*lab, k, kScript, "key /var/qv/testmech.key\n");
        peerlab::put(*lab, k, "/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rw\n");
        for (const char* d :
             {"/var/qv/IW/run/mc/Zyb.ServiceRM", "/var/qv/IW/log/mc/Zyb.ServiceRM",
              "/var/qv/IW/run/mc/mnodefake", "/var/qv/IW/log/mc/mnodefake",
              "/var/qv/IW/run/mc/pseventstub", "/var/qv/IW/log/mc/pseventstub",
              "/var/qv/IW/run/mc/Zyb.HostRM", "/var/qv/IW/log/mc/Zyb.HostRM", "/var/qv/console",
              "/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc", "/var/qv/IW/registry/local_tree"})
            fs::create_directories(lab->path(k, d));
        fs::permissions(lab->path(k, "/var/qv/IW/lck/mc"), fs::perms(0755));
    }

    // Node k's hub as the lab's hubs run (node 1 the domain's control
    // point), with TCP clients; up once its domain has its nodes.
    void hub(int k) {
        const std::string env =
            qvtest::daemon_path() + " QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript;
        peerlab::start_hub(*lab, k, nodes(), env, "-r -d pci=1",
                           k == 1 ? kConsoleCdb : kPartitionCdb);
    }

    qvtest::RunResult program(int k, const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), bin(name));
        args.insert(args.begin(), {"env", "QV_SEC_CONFIG=" + kSecCfg,
                                   "QV_TESTMECH_SCRIPT=" + kScript, "LC_ALL=C.UTF-8"});
        return lab->run(k, args);
    }

    // A partition through the stand-in (node k's address its host name).
    void define(const std::string& name, int k, int power) {
        define(name, qvlab::Lab::address(0, k), "02ABCDE", std::to_string(k), power);
    }
    void define(const std::string& name, const std::string& host, const std::string& serial,
                const std::string& lpar, int power, const std::string& more = "") {
        const auto r =
            program(1, "resmaker",
                    {"Zyb.ManagedNode::Name::" + name + "::Hostname::" + host +
                     "::HWType::LPAR::HWModel::9119-595::HWSerialNum::" + serial +
                     "::LParID::" + lpar + "::InitialPower::" + std::to_string(power) + more});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    qvtest::RunResult setPower(const std::string& name, int power) {
        return program(1, "actrunner",
                       {"-s", "Zyb.ManagedNode::Name=='" + name +
                                  "'::SetPower::PowerStatus::" + std::to_string(power)});
    }

    // An "OS" event stored by node k's manager with its counter and code.
    void storeEvent(int k, int counter, const std::string& code) {
        const std::string now = eventStamp();
        const std::string node = "[OS,{\"Zyb,9119-595\"},{\"Zyb,02ABCDE\"},\"\",\"\"," + code +
                                 ",\"\",\"\"," + std::to_string(k) + ",\"\",lpar" +
                                 std::to_string(k) + ",AIX,\"" + now + "\",\"\"]";
        const auto r = program(k, "resmaker",
                               {"Zyb.ServiceEvent::ChangeCounter::" + std::to_string(counter) +
                                "::CallHomeCandidate::Yes::Nodes::{" + node + "}"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    // The error codes of the console's events.
    std::string consoleEvents() {
        const auto r = program(1, "reslister", {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::Nodes"});
        return r.out + r.err;
    }

    // An event of partition k (node k) of its own, a class the console
    // never hands back, so that the console's pull of it sets nothing;
    // the handle it was stored under.
    // Events of other codes `code` are events of their own.
    std::string partitionEvent(int k, const std::string& code = "") {
        const std::string node = "[SURVALNC,{\"9119-595\"},{\"02ABCDE\"},\"\",\"\"," +
                                 (code.empty() ? "P" + std::to_string(k) : code) + ",\"\",\"\"," +
                                 std::to_string(k) + ",\"\",lpar" + std::to_string(k) + ",AIX,\"" +
                                 stamp + "\",\"\"]";
        const auto r = program(k, "resmaker",
                               {"Zyb.ServiceEvent::ChangeCounter::1::CallHomeCandidate::No::"
                                "Nodes::{" +
                                node + "}"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    // One report of the console's event `code` (class `errorClass`) from a
    // Linux partition: `lpar` and `host` name its node, `handle` is the
    // partition's own handle of it.  Reports of one code and time from
    // other partitions are node entries of one event.
    qvtest::RunResult reportFrom(const std::string& lpar, const std::string& host,
                                 const std::string& handle, const std::string& errorClass,
                                 const std::string& code) {
        const std::string node = "[" + errorClass +
                                 ",{\"9119-595\"},{\"02ABCDE\"},9119-595,02ABCDE," + code +
                                 ",\"Disk failure\",\"\"," + lpar + ",\"\"," + host + ",ULX,\"" +
                                 stamp + "\",\"\",\"\",0,0,\"\",\"\"," + handle + "]";
        return program(
            1, "resmaker",
            {"Zyb.ServiceEvent::Status::Open::CallHomeCandidate::No::ErrLogLabel::DISK_ERR::"
             "Nodes::{" +
             node + "}"});
    }
    // The sets partition k received for its event `handle`.
    std::vector<std::string> setsOf(int k, const std::string& handle) {
        std::vector<std::string> out;
        for (const std::string& l : qvtest::lines_of(slurp(lab->path(k, kSetLog))))
            if (l.rfind("set " + handle + " ", 0) == 0) out.push_back(l.substr(5 + handle.size()));
        return out;
    }
    std::string trace() { return lab->run(1, {bin("ringdump"), kTrace}).out; }
    std::string bridge() { return slurp(lab->path(1, kBridgeLog)); }
    std::string stubLog(int k) { return slurp(lab->path(k, kStubLog)); }
    // The state faultfocusd last traced of the record of node k.
    std::string record(int k) {
        const std::string t = trace();
        const std::string key = "NodeName=[" + qvlab::Lab::address(0, k) + "] ";
        const size_t at = t.rfind(key);
        if (at == std::string::npos) return "";
        return t.substr(at + key.size(), t.find('\n', at) - at - key.size());
    }
    // The times of day (seconds) of the trace's lines holding `text`.
    static std::vector<double> timesOf(const std::string& t, const std::string& text) {
        std::vector<double> out;
        std::istringstream in(t);
        static const std::regex stamp("^ *([0-9]{2}):([0-9]{2}):([0-9]{2}\\.[0-9]+) ");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (line.find(text) != std::string::npos && std::regex_search(line, m, stamp))
                out.push_back(std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]));
        }
        return out;
    }
    // Seconds from `a` to `b`, over midnight too.
    static double since(double a, double b) { return b >= a ? b - a : b + 86400 - a; }
    bool eventually(const std::function<bool()>& f, int seconds = 90) {
        return qvtest::eventually(f, std::chrono::seconds(seconds));
    }
    pid_t hubPid(int k) {
        const auto r = lab->run(k, {bin("subsysls"), "-s", "qvrmc"});
        std::smatch m;
        if (!std::regex_search(r.out, m,
                               std::regex("qvrmc\\s+(?:[A-Za-z]\\S*\\s+)?([0-9]+)\\s+active")))
            return -1;
        return std::stoi(m[1]);
    }

    // The time of day the test's events report.
    const std::string stamp = eventStamp();
    std::unique_ptr<qvlab::Lab> lab;
    // More of faultfocusd's environment and its arguments (" NAME=VALUE",
    // " ARG"), and its time scale, set by a derived fixture before SetUp.
    std::string daemonEnv, daemonArgs, daemonScale = "0.05";
};

}  // namespace srmlab
