// The node of nodekeeperd's hub suites: the daemon beside the audit-log
// manager behind the real hub, the daemon's catalogue made for its audit
// records, both managers run with the scaled waits.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nodetabs/di_table.h"
#include "rm_node.h"
#include "vivid/vivid_messages.h"

namespace vividnode {

inline const rmnode::Manager kVivid{"nodekeeperd", "Zyb.VIVID"};
inline const rmnode::Manager kAudit{"logkeepd", "Zyb.AuditRM"};
inline const std::vector<rmnode::Manager> kManagers{kVivid, kAudit};
inline const std::string kRegistry = "/var/qv/IW/registry/local_tree";
// The daemon's catalogue, which its audit records name.
inline const std::string kNls = "/var/qv/nls";
// The test mechanism's script, for the suites that reach a node over TCP/IP
// (none there: the mechanism's defaults).
inline const std::string kTestMechScript = "/var/qv/testmech.script";

// One of the hub's node tables as the node-table library prints it (its
// dump routine), or what failed.
inline std::string dumpTable(int (*dump)(di_table_handle_t, FILE*)) {
    di_table_handle_t h = nullptr;
    if (di_init_table_1(DI_TABLE_OP_DUMP, &h) != 0) return "no dump";
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    const int rc = dump(h, out);
    std::fclose(out);
    di_free_table_1(h);
    std::string s(buf, len);
    std::free(buf);
    return rc == 0 ? s : "dump rc " + std::to_string(rc) + ": " + s;
}

// Once per program (rmnode::prepare with the catalogue and the managers'
// environment); "" or what failed.
inline std::string prepare(pid_t& master, const std::vector<std::string>& extraDescriptions = {},
                           const std::string& extraIds = "") {
    setenv("QV_TIME_SCALE", "0.25", 1);
    std::string why = rmnode::makeCatalogue(kNls + "/Zyb.VIVID.cat", vivid::cu_mesgtbl_VIVID_set,
                                            int(vivid::kMessageSlots));
    if (!why.empty()) return why;
    // The daemon's own sessions (its audit records) use the mechanism.
    return rmnode::prepare(master, kManagers,
                           "QV_TIME_SCALE=0.25 NLSPATH=" + kNls + "/%N QV_SEC_CONFIG=" +
                               rmnode::kSecConfig + " QV_TESTMECH_SCRIPT=" + kTestMechScript,
                           extraDescriptions, extraIds);
}

}  // namespace vividnode
