// The console node of guestrelayd's suite and benchmark: the real
// controller with the hub, guestrelayd and the managed-node stand-in
// mnodefake as subsystems, the class database of their classes, the hub's
// default access list, and the clients run as root with the "unix"
// mechanism.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakehub/control.h"
#include "sandbox_support.h"

namespace {
namespace lparnode {

const std::string kSecCfg = "/var/qv/cfg/qvsec_unix.cfg";
const std::string kOut = "/var/qv/guestrelayd.out";
const std::string kAclLog = "/var/qv/console/addrmcacl.log";
const std::string kCapLog = "/var/qv/console/setlparcap.log";

const std::string kFake = std::string(QV_SOURCE_DIR) + "/pym/LparCmdRM/test/mnodefake";

// The product's classes of the two managers and the managed-node stand-in's.
std::string AssembleCdb() {
    const std::string defs = "/var/qv/product/cdefs";
    fs::remove_all("/var/qv/product");
    fs::create_directories(defs);
    // The hub knows one action more than the manager serves (id 3), so
    // that a client reaches the manager's answer to an unknown id.
    const std::string lparDesc = "/var/qv/product/Zyb.LparCmdRM.desc";
    write_file(lparDesc, qvtest::slurp(std::string(QV_SOURCE_DIR) +
                                       "/viz/mcconfig/classdefs/Zyb.LparCmdRM.desc") +
                             "  action 3 NotServed in=QueryIn out=RemoteOut perm=r props=1\n");
    for (const std::string& desc :
         {lparDesc, std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.ServiceRM.desc",
          kFake + "/mnodefake.desc"}) {
        auto r = qvtest::run({bin("cdbfixture"), "--cdef", desc, defs});
        if (r.status != 0) return "cdbfixture: " + r.err;
    }
    const std::string ids = "/var/qv/product/class_ids";
    write_file(ids, qvtest::slurp(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids") +
                        qvtest::slurp(kFake + "/class_ids"));
    auto r =
        qvtest::run({bin("classdbgen"), ids}, {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
                                               "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/product",
                                               "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
    return r.status == 0 ? "" : "classdbgen: " + r.err;
}

qvtest::RunResult Program(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, {"QV_SEC_CONFIG=" + kSecCfg, "LC_ALL=C.UTF-8"});
}

qvtest::RunResult Lsguest(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("lsguest")};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, {"QV_SEC_CONFIG=" + kSecCfg, "LC_ALL=C.UTF-8"});
}

// The daemon's own lines of its trace.
std::string DaemonTrace() {
    return sh(bin("ringdump") + " /var/qv/IW/log/mc/Zyb.LparCmdRM/trace 2>&1 | grep -a ' ILPD '");
}

// `launcher` runs the daemon (its words before the program's path).
std::string DaemonArgs(const std::string& args, const std::string& launcher = "") {
    return "QV_SEC_CONFIG=" + kSecCfg + " QV_TIME_SCALE=0.05 " + launcher + bin("guestrelayd") +
           (args.empty() ? "" : " " + args);
}

// The three subsystems and what they run by fixed paths; "" or what failed.
inline std::string AddConsole() {
    if (std::string e = AssembleCdb(); !e.empty()) return e;
    std::string out =
        sh(bin("subsysadd") +
           " -s qvrmc -u 0 -o /var/qv/qvrmc.out -e /var/qv/qvrmc.out -i /dev/null -p " +
           bin("monitord") + " -O -K");
    if (out.find("has been added") == std::string::npos) return out;
    // The controller gives a daemon only the environment of its start
    // request: the mechanism and the time scale come through env.
    out = sh(bin("subsysadd") + " -s guestrelayd -u 0 -o " + kOut + " -e " + kOut +
             " -i /dev/null -p /usr/bin/env -a '" + DaemonArgs("") + "' -O -K");
    if (out.find("has been added") == std::string::npos) return out;
    out = sh(bin("subsysadd") +
             " -s mnodefake -u 0 -o /var/qv/mnodefake.out -e /var/qv/mnodefake.out -i /dev/null "
             "-p /usr/bin/env -a 'QV_SEC_CONFIG=" +
             kSecCfg + " " + bin("mnodefake") + "' -O -K");
    if (out.find("has been added") == std::string::npos) return out;
    // The system's refresh at the path the daemon runs it by (the sandbox
    // keeps a file of its own there).
    fs::copy_file(bin("refresh"), "/usr/bin/refresh", fs::copy_options::overwrite_existing);
    use_unix_mechanism(kSecCfg);
    setenv("QV_SEC_CONFIG", kSecCfg.c_str(), 1);
    return "";
}

// Fresh node directories with the database, both definition files, no logs
// of the console tools, and the hub's default access list as the
// configuration manager gives a node (the daemon's start adds its stanza).
inline void FreshConsole() {
    fs::remove_all("/var/qv/IW");
    for (const char* d : {"/var/qv/IW/cfg", "/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc",
                          "/var/qv/IW/registry/local_tree", "/var/qv/IW/log/mc/Zyb.LparCmdRM",
                          "/var/qv/IW/run/mc/Zyb.LparCmdRM", "/var/qv/IW/log/mc/mnodefake",
                          "/var/qv/IW/run/mc/mnodefake"})
        fs::create_directories(d);
    fs::permissions("/var/qv/IW/lck/mc", fs::perms(0755));
    fs::copy_file("/var/qv/product/mc.cdb", "/var/qv/IW/cfg/mc.cdb");
    fs::remove_all(kRmDefs);
    fs::create_directories(kRmDefs);
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.LparCmdRM.mdef",
                  kRmDefs + "/Zyb.LparCmdRM.mdef");
    fs::copy_file(kFake + "/mnodefake.mdef", kRmDefs + "/mnodefake.mdef");
    unlink(kOut.c_str());
    unlink(kAclLog.c_str());
    unlink(kCapLog.c_str());
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qvrmc.acls", "/var/qv/cfg/qvrmc.acls",
                  fs::copy_options::overwrite_existing);
}

// The hub's environment: the controller's commands on its path.
inline std::string HubEnv() {
    return "PATH=" + fs::path(bin("subsysstart")).parent_path().string() +
           ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecCfg + " MONITORD_SESSION_TIMEOUT=6000";
}

// The partitions' side played by the fake hub: guestrelayd's two client
// sessions reach it instead of the real hub (the daemon runs in a mount
// namespace of its own where the client socket is the fake hub's), while
// its class is served through the real hub.  `n` managed nodes p1 .. pN of
// server 7040-681*0123ABC, all on and with the management software; every
// Zyb.DRM class action is answered as QueryPartition (caps 7, shutdown bit
// on), whose first element a command that went through would give as its
// CmdRc (5).  Writes the scenario and the launcher; the launcher's words
// (for DaemonArgs).
inline constexpr char kFakeSocket[] = "/var/qv/fakehub/clsrv";
inline constexpr char kFakeScenario[] = "/var/qv/fakehub/partitions.scn";
inline std::string PartitionSide(int n) {
    std::string scn =
        "handshake\nclass Zyb.ManagedNode 101\n  persistent Name 1 string\n"
        "  persistent Hostname 2 string\n  persistent HWType 3 string\n"
        "  persistent HWModel 4 string\n  persistent HWSerialNum 5 string\n"
        "  persistent LParID 6 string\n  persistent DyxVersion 7 string\n"
        "  dynamic Status 8 int32\n";
    for (int i = 1; i <= n; ++i) {
        const std::string id = std::to_string(i);
        scn += "  resource 1/0/0/0/0/" + id + "\n  set Name string:p" + id +
               "\n  set Hostname string:p" + id +
               "\n  set HWType string:LPAR\n  set HWModel string:7040-681\n"
               "  set HWSerialNum string:0123ABC\n  set LParID string:" +
               id + "\n  set DyxVersion string:2.1\n  set Status int32:1\n";
    }
    scn += "end\n";
    for (const char* code : {"0x04000034", "0x04000022"})
        scn += std::string("on ") + code +
               "\n  rsp last\n  handle 0/0/0/0/0/0\n  text Zyb.DRM\n  text -\n  u32 1\n"
               "  value sd(int32:5, uint32:7, int32[1, 2], uint32:1, int32:0)\nend\n";
    fs::create_directories("/var/qv/fakehub");
    write_file(kFakeScenario, scn);
    const std::string launcher = "/var/qv/fakehub/relay.sh";
    write_file(launcher, std::string("mount --bind ") + kFakeSocket +
                             " /var/qv/IW/soc/mc/clsrv || exit 1\nexec \"$@\"\n");
    return "/usr/bin/unshare -m /bin/sh " + launcher + " ";
}
inline pid_t StartPartitionSide() {
    return fakehub::start_hub(bin("fakehubd"), {"-s", kFakeScenario, "-l", kFakeSocket});
}

// A managed node through the stand-in: "" or what failed.
std::string DefineNode(const std::string& name, const std::string& host, const std::string& mtm,
                       const std::string& ms, const std::string& lpar, const std::string& dyx,
                       int status) {
    std::string spec = "Zyb.ManagedNode::Name::" + name + "::Hostname::" + host + "::HWType::LPAR" +
                       "::HWModel::" + mtm + "::HWSerialNum::" + ms + "::LParID::" + lpar +
                       "::InitialStatus::" + std::to_string(status);
    if (!dyx.empty()) spec += "::DyxVersion::" + dyx;
    const auto r = Program("resmaker", {spec});
    return r.status == 0 ? "" : r.out + r.err;
}

}  // namespace lparnode
}  // namespace
