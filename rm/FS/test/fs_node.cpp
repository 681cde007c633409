// The node of mountmgrd's sandbox tests.
#include "fs_node.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "qvtest/controller.h"

namespace fsnode {

namespace fs = std::filesystem;

namespace {

const std::string kBin = QV_BIN_DIR;
const std::string kProductCdb = "/var/qv/product/mc.cdb";
const std::string kRmDefs = "/usr/sbin/telk/cfg/rmdefs";
const std::string kMechanism = "/var/qv/lib/unix.mpm";
constexpr unsigned kLoopMajor = 7;

void Write(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// The class database as an install assembles it.
std::string Assemble() {
    const std::string defs = "/var/qv/product/cdefs";
    fs::remove_all(defs);
    fs::create_directories(defs);
    auto r = qvtest::run({kBin + "/cdbfixture", "--cdef",
                          std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.FSRM.desc",
                          defs});
    if (r.status != 0) return "cdbfixture: " + r.err;
    r = qvtest::run(
        {kBin + "/classdbgen", std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids"},
        {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
         "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(kProductCdb).parent_path().string(),
         "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(kProductCdb).filename().string()});
    return r.status == 0 ? std::string() : "classdbgen: " + r.err;
}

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
    if (std::string e = Add("mountmgrd", "-p /usr/bin/env -a 'QV_TIME_SCALE=" + managerScale +
                                             " " + kBin + "/mountmgrd'");
        !e.empty())
        return e;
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
                          "/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/Zyb.FSRM",
                          "/var/qv/IW/log/mc/Zyb.FSRM"})
        fs::create_directories(d);
    chmod("/var/qv/IW/lck/mc", 0755);
    fs::copy_file(kProductCdb, "/var/qv/IW/cfg/mc.cdb");
    fs::remove_all(kRmDefs);
    fs::create_directories(kRmDefs);
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.FSRM.mdef",
                  kRmDefs + "/Zyb.FSRM.mdef");
    for (const std::string& f : {kOut, kHubOut}) unlink(f.c_str());
    fs::create_directories(kImages);
    fs::create_directories(kMounts);
}

std::string hubEnvironment(const std::string& scale) {
    return "PATH=" + kBin + ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecConfig +
           " QV_TIME_SCALE=" + scale + " MONITORD_SESSION_TIMEOUT=6000";
}

qvtest::RunResult program(const std::string& name, const std::vector<std::string>& args,
                          bool asTestUser) {
    std::vector<std::string> argv;
    if (asTestUser)
        argv = {"/usr/bin/setpriv", "--reuid=4101", "--regid=4101", "--clear-groups"};
    argv.push_back(kBin + "/" + name);
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, {"QV_SEC_CONFIG=" + kSecConfig, "QV_CLI_QUOTE_STRING",
                              "QV_MANAGEMENT_SCOPE", "QV_CONTACT", "LC_ALL=C.UTF-8"});
}

std::string shell(const std::string& command) {
    return qvtest::shell(command, {.merge_stderr = true}).out;
}

std::string managerTrace() { return shell(kBin + "/ringdump " + kTrace); }

// ---- loop devices ----------------------------------------------------------------------

std::string loopUnavailable() {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return std::string("no /dev/loop-control: ") + std::strerror(errno);
    close(control);
    const std::string probe = "/dev/.qvfs-probe";
    if (mknod(probe.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, 0)) != 0)
        return std::string("device nodes cannot be made here: ") + std::strerror(errno);
    unlink(probe.c_str());
    return "";
}

std::string attachImage(const std::string& image, const std::string& kind, int megabytes,
                        std::string& why) {
    unlink(image.c_str());
    const std::string mkfs = shell("truncate -s " + std::to_string(megabytes) + "M " + image +
                                   " && mkfs." + kind + " -q -F " + image + " 2>&1; echo rc=$?");
    if (mkfs.find("rc=0") == std::string::npos) return why = "mkfs." + kind + ": " + mkfs, "";
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return why = std::string("loop-control: ") + std::strerror(errno), "";
    const int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    // Another process may take the free device first: ask again then.
    for (int attempt = 0; attempt < 20 && image_fd >= 0; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            why = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
            break;
        }
        const std::string device = "/dev/loop" + std::to_string(n);
        unlink(device.c_str());
        if (mknod(device.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, unsigned(n))) != 0) {
            why = "mknod " + device + ": " + std::strerror(errno);
            break;
        }
        const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && ioctl(fd, LOOP_SET_FD, image_fd) == 0) {
            close(fd);
            close(image_fd);
            close(control);
            return device;
        }
        if (fd >= 0) close(fd);
        unlink(device.c_str());
    }
    if (why.empty()) why = "no loop device could be attached";
    if (image_fd >= 0) close(image_fd);
    close(control);
    return "";
}

void detach(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
    unlink(device.c_str());
}

}  // namespace fsnode
