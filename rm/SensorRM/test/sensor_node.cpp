// The node of cmdgauged's tests and benchmark.
#include "sensor_node.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qvtest/controller.h"

namespace sensornode {

namespace fs = std::filesystem;

namespace {

const std::string kBin = QV_BIN_DIR;
const std::string kProductCdb = "/var/qv/product/mc.cdb";
const std::string kRmDefs = "/usr/sbin/telk/cfg/rmdefs";
const std::string kMechanism = "/var/qv/lib/unix.mpm";

void Write(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// The class database as an install assembles it: the description's ".cdef"
// files and the class id map through classdbgen.
std::string Assemble() {
    const std::string defs = "/var/qv/product/cdefs";
    fs::remove_all(defs);
    fs::create_directories(defs);
    auto r = qvtest::run({kBin + "/cdbfixture", "--cdef",
                          std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.SensorRM.desc",
                          defs});
    if (r.status != 0) return "cdbfixture: " + r.err;
    r = qvtest::run(
        {kBin + "/classdbgen", std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids"},
        {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
         "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(kProductCdb).parent_path().string(),
         "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(kProductCdb).filename().string()});
    return r.status == 0 ? std::string() : "classdbgen: " + r.err;
}

// A subsystem of the controller (once per controller's object file).
std::string Add(const std::string& name, const std::string& program) {
    const std::string out =
        shell(kBin + "/subsysadd -s " + name + " -u 0 -o /var/qv/" + name + ".out -e /var/qv/" +
              name + ".out -i /dev/null " + program + " -O -K");
    if (out.find("has been added") != std::string::npos ||
        out.find("0513-075") != std::string::npos)
        return "";
    return "subsysadd " + name + ": " + out;
}

}  // namespace

std::string prepare(pid_t& master, const std::string& managerScale) {
    if (!qvtest::start_syslog()) return "no system logger";
    if (!qvtest::install_subsyswatch()) return "no subsyswatch";
    master = qvtest::start_controller();
    if (master <= 0) return "no controller";
    if (std::string e = Assemble(); !e.empty()) return e;
    if (std::string e = Add("qvrmc", "-p " + kBin + "/monitord"); !e.empty()) return e;
    // The controller gives a subsystem only the environment of its start
    // request, and the hub's start command has none: the manager is
    // defined to run with its time scale.
    if (std::string e = Add("cmdgauged", "-p /usr/bin/env -a 'QV_TIME_SCALE=" + managerScale + " " +
                                             kBin + "/cmdgauged'");
        !e.empty())
        return e;
    // The "unix" mechanism where every user may load it, copied beside it
    // and renamed into place (a mapped earlier copy keeps its pages).
    fs::create_directories(fs::path(kMechanism).parent_path());
    fs::copy_file(std::string(QV_LIB_DIR) + "/unix.mpm", kMechanism + ".new",
                  fs::copy_options::overwrite_existing);
    chmod((kMechanism + ".new").c_str(), 0755);
    fs::rename(kMechanism + ".new", kMechanism);
    Write(kSecConfig, "10 unix 1 " + kMechanism + " I\n", 0644);
    Write("/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n", 0644);
    setenv("QV_SEC_CONFIG", kSecConfig.c_str(), 1);
    return "";
}

void fresh() {
    fs::remove_all("/var/qv/IW");
    for (const char* d : {"/var/qv/IW/cfg", "/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc",
                          "/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/Zyb.SensorRM",
                          "/var/qv/IW/log/mc/Zyb.SensorRM"})
        fs::create_directories(d);
    chmod("/var/qv/IW/lck/mc", 0755);
    fs::copy_file(kProductCdb, "/var/qv/IW/cfg/mc.cdb");
    fs::remove_all(kRmDefs);
    fs::create_directories(kRmDefs);
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.SensorRM.mdef",
                  kRmDefs + "/Zyb.SensorRM.mdef");
    for (const std::string& f : {kOut, kHubOut}) unlink(f.c_str());
    fs::remove_all(kFiles);
    fs::create_directories(kFiles);
    chmod(kFiles.c_str(), 01777);
}

std::string hubEnvironment(const std::string& scale) {
    return "PATH=" + kBin + ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecConfig +
           " QV_TIME_SCALE=" + scale + " MONITORD_SESSION_TIMEOUT=6000";
}

qvtest::RunResult program(const std::string& name, const std::vector<std::string>& args,
                          bool asTestUser) {
    std::vector<std::string> argv;
    if (asTestUser)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kTestUser),
                "--regid=" + std::to_string(kTestUser), "--clear-groups"};
    argv.push_back(kBin + "/" + name);
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, {"QV_SEC_CONFIG=" + kSecConfig, "QV_CLI_QUOTE_STRING",
                              "QV_MANAGEMENT_SCOPE", "QV_CONTACT", "LC_ALL=C.UTF-8"});
}

std::string fakeSensor(const std::string& name) {
    return std::string(QV_SOURCE_DIR) + "/rm/SensorRM/test/sensors/fake-sensor.sh " + kFiles + "/" +
           name;
}

void writeFile(const std::string& name, const std::string& text) {
    // Written beside and renamed, so that a run never reads half of it.
    const std::string path = kFiles + "/" + name;
    Write(path + ".new", text, 0644);
    fs::rename(path + ".new", path);
}

std::string shell(const std::string& command) {
    return qvtest::shell(command, {.merge_stderr = true}).out;
}

std::string managerTrace() { return shell(kBin + "/ringdump " + kTrace); }

int countProcesses(const std::string& cmdline) {
    int n = 0;
    DIR* d = opendir("/proc");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string args = qvtest::slurp(std::string("/proc/") + e->d_name + "/cmdline");
        for (char& c : args)
            if (c == '\0') c = ' ';
        if (!args.empty() && args.back() == ' ') args.pop_back();
        n += args == cmdline;
    }
    closedir(d);
    return n;
}

int subsystemPid(const std::string& name) {
    const std::string s = shell(kBin + "/subsysls -s " + name);
    for (const std::string& line : qvtest::lines_of(s)) {
        if (line.find(name) == std::string::npos || line.find(" active") == std::string::npos)
            continue;
        // "cmdgauged          1234   active"
        size_t at = line.find_first_of("0123456789", line.find(name) + name.size());
        if (at != std::string::npos) return std::atoi(line.c_str() + at);
    }
    return -1;
}

}  // namespace sensornode
