// Consoles that share machines, each a lab node running the whole console
// stack: its own controller, its hub (the control point of a domain of its
// own, TCP clients on 4657), faultfocusd started by that hub from its
// definition file and the managed-node stand-in mnodefake.  A console's
// sessions to another are authenticated by the test mechanism, and each
// hub's access list names the other consoles' root beside its own.  Each
// console keeps "/var/vyt" to itself (settings, console information, the
// switch-manager list's temporary files), as separate consoles do.
#pragma once

#include <sys/mount.h>

#include <map>

#include "partition_lab.h"

namespace srmlab {

// The machine the consoles share unless a test names another.
inline const std::string kSharedMT = "9119-595";
inline const std::string kSharedMS = "02ABCDE";

class ConsoleLab : public PartitionLab {
  protected:
    // The consoles, nodes 1 .. consoles().
    virtual int consoles() const { return 2; }
    int nodes() const override { return consoles(); }

    void SetUp() override {
        // Every console's domain table names itself alone: made before any
        // hub runs (the table library writes the file itself then).
        std::map<int, std::string> tables;
        for (int k = 1; k <= consoles(); ++k) tables[k] = ownDomainTable(k);
        lab = std::make_unique<qvlab::Lab>(consoles());
        ASSERT_TRUE(lab->ok()) << lab->error();
        for (int k = 1; k <= consoles(); ++k) {
            node(k);
            std::string acl = "DEFAULT\n";
            for (int p = 1; p <= consoles(); ++p) acl += " " + identity(p) + " * rw\n";
            peerlab::put(*lab, k, "/var/qv/cfg/qvrmc.acls",
                         acl + "Zyb.ServiceEvent" + acl.substr(7) + "Zyb.Gkt" + acl.substr(7));
            const auto r = lab->run(k, {"sh", "-c",
                                        "mount -t tmpfs -o mode=0755 consolelab /var/vyt && "
                                        "mkdir -p -m 0755 /var/vyt/tmp"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
        // The nodes' controllers take the definitions the sandbox's
        // controller holds when they start; one made before may hold
        // another fixture's environment and arguments.
        const std::string mech = "QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript;
        const std::string daemon = mech + " XNB_STANDIN_LOG=" + kBridgeLog +
                                   " QV_TIME_SCALE=" + daemonScale + daemonEnv + " " +
                                   bin("faultfocusd") + daemonArgs;
        for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
                 {"faultfocusd", daemon}, {"mnodefake", mech + " " + bin("mnodefake")}}) {
            const auto r =
                qvtest::run({bin("subsysadd"), "-s", name, "-u", "0", "-o",
                             "/var/qv/" + name + ".out", "-e", "/var/qv/" + name + ".out", "-i",
                             "/dev/null", "-p", "/usr/bin/env", "-a", args, "-O", "-K"});
            ASSERT_TRUE(r.status == 0 ||
                        (r.out + r.err).find("already on file") != std::string::npos)
                << r.out << r.err;
        }
        const auto changed = qvtest::run({bin("subsyschange"), "-s", "faultfocusd", "-a", daemon});
        ASSERT_EQ(0, changed.status) << changed.out << changed.err;
        for (int k = 1; k <= consoles(); ++k) {
            startConsoleHub(k, tables[k]);
            if (HasFatalFailure()) return;
        }
    }

    // The network identity of console k's processes (root on host nodeK).
    static std::string identity(int k) { return "root@node" + std::to_string(k); }
    static std::string address(int k) { return qvlab::Lab::address(0, k); }

    // Console k's domain table: node k alone, as the hubs' own tables name
    // the lab's nodes.
    static std::string ownDomainTable(int k) {
        constexpr const char* kPath = "/var/qv/cfg/qvrmc.mntbl";
        fs::create_directories("/var/qv/cfg");
        fs::remove(kPath);
        di_table_handle_t h = nullptr;
        EXPECT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const std::string name = "node" + std::to_string(k), addr = address(k),
                          tok = "tok" + std::to_string(k);
        const char* names[] = {name.c_str()};
        const char* addrs[] = {addr.c_str()};
        EXPECT_EQ(0, di_mn_table_entry_1(h, uint32_t(peerlab::node_id(k)), tok.c_str(), names, 1,
                                         addrs, 1));
        EXPECT_EQ(0, di_refresh_table_1(h));
        EXPECT_EQ(0, di_free_table_1(h));
        const std::string text = slurp(kPath);
        fs::remove(kPath);
        return text;
    }

    // Console k's hub: the control point of its own one-node domain, with
    // TCP clients; up once it listens for them.
    void startConsoleHub(int k, const std::string& table) {
        peerlab::put(*lab, k, "/var/qv/cfg/qv_node_id", peerlab::node_id_text(k) + "\n");
        peerlab::put(*lab, k, "/var/qv/cfg/qvrmc.isdd", "");
        peerlab::put(*lab, k, "/var/qv/cfg/qvrmc.mntbl", table);
        peerlab::put(*lab, k, "/var/qv/IW/cfg/mc.cdb", slurp(kConsoleCdb));
        ASSERT_TRUE(qvlab::start_controller(*lab, k));
        ASSERT_TRUE(qvlab::add_subsystem(
            *lab, k,
            {"-s", "qvrmc", "-u", "0", "-o", "/var/qv/qvrmc.out", "-e", "/var/qv/qvrmc.out", "-i",
             "/dev/null", "-p", bin("monitord"), "-K"}));
        const std::string env =
            qvtest::daemon_path() + " QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript;
        const auto r =
            lab->run(k, {bin("subsysstart"), "-s", "qvrmc", "-e", env, "-a", "-r -d pci=1"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        ASSERT_TRUE(eventually(
            [&] {
                return peerlab::hub_trace(*lab, k).find("cci: listening on TCP port 4657") !=
                       std::string::npos;
            },
            60))
            << peerlab::hub_trace(*lab, k) << slurp(lab->path(k, "/var/qv/qvrmc.out"));
    }

    // Consoles k and p both manage the machine of serial ms: each one's
    // console information (what gktutil leaves) names itself and the other.
    void shareMachine(int k, int p, const std::string& ms = kSharedMS) {
        auto entry = [](int n) {
            return "vyt" + std::to_string(n) + " console" + std::to_string(n) + " " + address(n);
        };
        peerlab::put(*lab, k, "/var/qv/console/vytinfo/" + ms,
                     "VYTINFO=" + entry(k) + "\nOTHER_VYTINFO=" + entry(p) + "\n");
        peerlab::put(*lab, p, "/var/qv/console/vytinfo/" + ms,
                     "VYTINFO=" + entry(p) + "\nOTHER_VYTINFO=" + entry(k) + "\n");
    }
    // Console k manages machine mt/ms: a partition of it, switched off (the
    // machine is in the console's table from its start on).
    void manage(int k, const std::string& name, const std::string& mt = kSharedMT,
                const std::string& ms = kSharedMS) {
        const auto r = program(k, "resmaker",
                               {"Zyb.ManagedNode::Name::" + name + "::Hostname::" + name +
                                ".partitions.lab::HWType::LPAR::HWModel::" + mt +
                                "::HWSerialNum::" + ms + "::LParID::1::InitialPower::0"});
        ASSERT_EQ(0, r.status) << r.out << r.err << slurp(lab->path(k, "/var/qv/mnodefake.out"))
                               << peerlab::hub_trace(*lab, k);
    }
    // The first request to console k's classes, which starts its
    // faultfocusd.
    void startConsole(int k) {
        const auto r = program(k, "reslister", {"-c", "Zyb.Gkt::Variety"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }

    // Console k's faultfocusd started again through its controller, up
    // once it answers.
    void restartConsole(int k) {
        const auto r = lab->run(k, {bin("subsysstart"), "-s", "faultfocusd"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        ASSERT_TRUE(eventually(
            [&] {
                return program(k, "reslister", {"-c", "Zyb.Gkt::Variety"}).status == 0;
            },
            60))
            << traceOf(k);
    }
    // Console k's faultfocusd stopped (its hub does not start it again).
    void stopConsole(int k) {
        const auto halted = lab->run(k, {bin("subsyshalt"), "-s", "faultfocusd"});
        ASSERT_EQ(0, halted.status) << halted.out << halted.err;
        ASSERT_TRUE(eventually(
            [&] {
                return lab->run(k, {bin("subsysls"), "-s", "faultfocusd"})
                           .out.find("inoperative") != std::string::npos;
            },
            60));
    }

    // The definition of an event of error class `cls` for machine mt/ms
    // with the code `code`; more attributes in `more` ("::NAME::VALUE").
    static std::string eventText(const std::string& cls, const std::string& code,
                                 const std::string& more = "", const std::string& mt = kSharedMT,
                                 const std::string& ms = kSharedMS) {
        const std::string now = eventStamp();
        const std::string node = "[" + cls + ",{\"" + mt + "\"},{\"" + ms + "\"},\"\",\"\"," +
                                 code + ",\"\",\"\",\"\",\"\",\"\",\"\",\"" + now + "\",\"\"]";
        return "Zyb.ServiceEvent::CallHomeCandidate::Yes::Nodes::{" + node + "}" + more;
    }
    // That event reported on console k.
    qvtest::RunResult report(int k, const std::string& cls, const std::string& code,
                             const std::string& more = "", const std::string& mt = kSharedMT,
                             const std::string& ms = kSharedMS) {
        return program(k, "resmaker", {eventText(cls, code, more, mt, ms)});
    }
    // Definitions `defs` made on console k, 100 to a run of resmaker (a run
    // ends at the run deadline, and defines slow down as events add up).
    void reportAll(int k, const std::vector<std::string>& defs) {
        for (size_t i = 0; i < defs.size(); i += 100) {
            std::vector<std::string> some(defs.begin() + long(i),
                                          defs.begin() + long(std::min(defs.size(), i + 100)));
            const auto r = program(k, "resmaker", some);
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
    }
    // Console k's events: every one's counter and node entries.
    std::string eventsOn(int k) {
        const auto r = program(k, "reslister",
                               {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::ChangeCounter::Nodes"});
        return r.out + r.err;
    }
    // Consoles 1 and 2 share the machine, each managing a partition of it,
    // both up and done with their start pulls: console 2 started first,
    // console 1 by its pull, and console 1's start told console 2 to pull.
    void startSharing() {
        shareMachine(1, 2);
        for (int k = 1; k <= 2; ++k) manage(k, "p" + std::to_string(k));
        ASSERT_FALSE(HasFatalFailure());
        startConsole(2);
        ASSERT_FALSE(HasFatalFailure());
        startConsole(1);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(eventually([&] {
            const std::string t = traceOf(2);
            const size_t all = t.find("Enter __doVytSyncRHThread");
            return all != std::string::npos &&
                   t.find("Exit syncWithOneVyt\n", all) != std::string::npos &&
                   traceOf(1).find("Exit syncWithOtherVyts") != std::string::npos;
        })) << traceOf(1)
            << traceOf(2);
    }
    // A client program run on console k against console p's hub.
    qvtest::RunResult programAt(int k, int p, const std::string& name,
                                std::vector<std::string> args) {
        args.insert(args.begin(), bin(name));
        args.insert(args.begin(),
                    {"env", "QV_SEC_CONFIG=" + kSecCfg, "QV_TESTMECH_SCRIPT=" + kScript,
                     "LC_ALL=C.UTF-8", "QV_CONTACT=" + address(p)});
        return lab->run(k, args);
    }
    std::string traceOf(int k) { return lab->run(k, {bin("ringdump"), kTrace}).out; }
};

}  // namespace srmlab
