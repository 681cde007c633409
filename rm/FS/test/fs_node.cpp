// The node of mountmgrd's sandbox tests.
#include "fs_node.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "rm_node.h"

namespace fsnode {

namespace fs = std::filesystem;

namespace {

// Passed to rm_node.h by prepare, fresh and managerTrace alike, so all three act on the same
// manager.
const rmnode::Manager kManager{"mountmgrd", "Zyb.FSRM"};
// The loop driver's block major. The minor is the device number, so /dev/loop3 is 7:3.
constexpr unsigned kLoopMajor = 7;

}  // namespace

std::string prepare(pid_t& master, const std::string& managerScale) {
    return rmnode::prepare(master, kManager, managerScale);
}

void fresh() {
    rmnode::fresh(kManager);
    fs::create_directories(kImages);
    fs::create_directories(kMounts);
}

std::string managerTrace() { return rmnode::managerTrace(kManager); }

// ---- loop devices ----------------------------------------------------------------------

std::string loopUnavailable() {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return std::string("no /dev/loop-control: ") + std::strerror(errno);
    close(control);
    const std::string probe = "/dev/.qvfs-probe";
    // Opening loop-control is not enough, since attachImage must also make device nodes. The probe
    // node is never opened: only the right to make one is tested.
    if (mknod(probe.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, 0)) != 0)
        return std::string("device nodes cannot be made here: ") + std::strerror(errno);
    unlink(probe.c_str());
    return "";
}

std::string attachImage(const std::string& image, const std::string& kind, int megabytes,
                        std::string& why) {
    unlink(image.c_str());
    // The echoed status is that of the whole && list, so a failed truncate counts too. -F lets
    // mkfs work on a plain file.
    const std::string mkfs =
        rmnode::shell("truncate -s " + std::to_string(megabytes) + "M " + image + " && mkfs." +
                      kind + " -q -F " + image + " 2>&1; echo rc=$?");
    // The comma operator sets `why` first, then yields the empty string to return.
    if (mkfs.find("rc=0") == std::string::npos) return why = "mkfs." + kind + ": " + mkfs, "";
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return why = std::string("loop-control: ") + std::strerror(errno), "";
    const int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    // Another process may take the free device first: ask again then.
    for (int attempt = 0; attempt < 20 && image_fd >= 0; ++attempt) {
        // The number is only an offer: nothing is reserved until LOOP_SET_FD succeeds.
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            why = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
            break;
        }
        const std::string device = "/dev/loop" + std::to_string(n);
        // A node left from an earlier run would make mknod fail with EEXIST.
        unlink(device.c_str());
        if (mknod(device.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, unsigned(n))) != 0) {
            why = "mknod " + device + ": " + std::strerror(errno);
            break;
        }
        const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        // The kernel keeps its own reference to the image, so the device stays attached after
        // these descriptors are closed.
        if (fd >= 0 && ioctl(fd, LOOP_SET_FD, image_fd) == 0) {
            close(fd);
            close(image_fd);
            close(control);
            return device;
        }
        if (fd >= 0) close(fd);
        unlink(device.c_str());
    }
    // Still empty when the image could not be opened or all 20 tries failed. Callers pass `why`
    // empty, or an older text would stay.
    if (why.empty()) why = "no loop device could be attached";
    if (image_fd >= 0) close(image_fd);
    close(control);
    return "";
}

void detach(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        // Removing the node alone would leave the image attached, so the binding is cleared while
        // the path still opens.
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
    unlink(device.c_str());
}

}  // namespace fsnode
