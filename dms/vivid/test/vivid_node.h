// The node of nodekeeperd's hub suites: the daemon beside the audit-log
// manager behind the real hub, the daemon's catalogue made for its audit
// records, both managers run with the scaled waits.
#pragma once

#include <string>
#include <vector>

#include "rm_node.h"
#include "vivid/vivid_messages.h"

namespace vividnode {

inline const rmnode::Manager kVivid{"nodekeeperd", "Zyb.VIVID"};
inline const rmnode::Manager kAudit{"logkeepd", "Zyb.AuditRM"};
inline const std::vector<rmnode::Manager> kManagers{kVivid, kAudit};
inline const std::string kRegistry = "/var/qv/IW/registry/local_tree";
// The daemon's catalogue, which its audit records name.
inline const std::string kNls = "/var/qv/nls";

// Once per program (rmnode::prepare with the catalogue and the managers'
// environment); "" or what failed.
inline std::string prepare(pid_t& master, const std::vector<std::string>& extraDescriptions = {},
                           const std::string& extraIds = "") {
    setenv("QV_TIME_SCALE", "0.25", 1);
    std::string why = rmnode::makeCatalogue(kNls + "/Zyb.VIVID.cat", vivid::cu_mesgtbl_VIVID_set,
                                            int(vivid::kMessageSlots));
    if (!why.empty()) return why;
    // The daemon's own sessions (its audit records) use the mechanism.
    return rmnode::prepare(
        master, kManagers,
        "QV_TIME_SCALE=0.25 NLSPATH=" + kNls + "/%N QV_SEC_CONFIG=" + rmnode::kSecConfig,
        extraDescriptions, extraIds);
}

}  // namespace vividnode
