// A node for mountmgrd's sandbox tests: the subsystem controller with the
// hub "qvrmc" and the file-system manager "mountmgrd" defined as
// subsystems, the class database made from the product's description, the
// hub's definition file for the manager, the "unix" mechanism for local
// clients, and file-system images attached to loop devices (the sandbox
// hook tools/sandbox.d/70-fs.sh gives the private "/etc/fstab",
// "/etc/mtab" and "/dev/loop-control").
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qvtest/testsupport.h"
#include "rm_node.h"

namespace fsnode {

inline const std::string kOut = "/var/qv/mountmgrd.out";
inline const std::string kHubOut = "/var/qv/qvrmc.out";
inline const std::string kTrace = "/var/qv/IW/log/mc/Zyb.FSRM/trace";
// Images and mount points live here.
inline const std::string kImages = "/var/qv/fsimages";
inline const std::string kMounts = "/var/qv/mnt";

// The node of rm_node.h for mountmgrd.
std::string prepare(pid_t& master, const std::string& managerScale);
void fresh();
using rmnode::hubEnvironment;
using rmnode::inoperative;
using rmnode::program;
using rmnode::shell;
// mountmgrd's trace as ringdump shows it.
std::string managerTrace();

// Why loop devices cannot be attached here, or "".
std::string loopUnavailable();
// An image of `megabytes` made by mkfs (`kind` "ext2" or "ext3"), attached
// to a free loop device whose node is made in the private /dev; the
// device's path, or "" (with the reason in `why`).
std::string attachImage(const std::string& image, const std::string& kind, int megabytes,
                        std::string& why);
// Detaches the loop device and removes its node.
void detach(const std::string& device);

}  // namespace fsnode
