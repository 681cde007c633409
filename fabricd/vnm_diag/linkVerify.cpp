// The link verify test: both ends under diagnosis, riser seating and link
// synchronisation checked at each switch-chip end, the first fault logged,
// and the ends given back as they were.
#include <cstring>

#include "diags.h"
#include "fabricmap/devicedb.h"

namespace {
constexpr DiagSrc SRC{"vnm_diag/linkVerify", "1.24"};
#define TR(entity, loc, port, ...) diagTrace(SRC, entity, loc, (port)&0xFF, __LINE__, __VA_ARGS__)

const char kElaText[] =
    "refcodeExt_endptDevs=N/A refcodeExt_riserDevs=N/A serviceClass=S snapVNList=N/A";

bool inRange(const loc_id_t& l, int port) {
    return l.chip <= 7 && port >= 0 && port <= (isSwitchEnd(l) ? 7 : 1);
}

}  // namespace

int Diags::linkVerifyTest(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = "linkVerifyTest";
    if (!inRange(l1, p1) || (farEndPresent(l2) && !inRange(l2, p2))) return diag_rc::CHECK_FAILED;
    TR(E, l1, p1, "Link Verify started");
    int r = linkVerifyInitPhase(l1, p1, l2, p2);
    int e = r;
    if (r != 0)
        TR(E, l1, p1, "Link Verify setup failed, return code= %d", r);
    else
        e = linkVerifyExecPhase(l1, p1, l2, p2);
    // The clean-up undoes whatever the set-up managed, also after a failure.
    int c = linkVerifyCleanupPhase(l1, p1, l2, p2);
    if (c != 0) {
        TR(E, l1, p1, "Link Verify cleanup failed, return code= %d", c);
        if (e == 0) return c;
    }
    TR(E, l1, p1, "Link Verify Test completed, return code = %d", e);
    return e;
}

int Diags::linkVerifyInitPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = "linkVerifyInitPhase";
    DeviceDB db;
    const bool far = farEndPresent(l2);
    port1Status = db.getStatus(l1, unsigned(p1));
    TR(E, l1, p1,
       "%s: Saving the device db status: network %d, plane %d, frame %d, uid %d - saving %d state.",
       E, int(l1.network), int(l1.plane), int(l1.frame), int(l1.uid), int(port1Status));
    if (far) {
        port2Status = db.getStatus(l2, unsigned(p2));
        TR(E, l2, p2,
           "%s: Saving the device db status: network %d, plane %d, frame %d, uid %d - saving %d "
           "state.",
           E, int(l2.network), int(l2.plane), int(l2.frame), int(l2.uid), int(port2Status));
    }
    // An adapter has no diagnostic-state register: only switch chips are
    // marked.
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = i == 0 ? l1 : l2;
        int p = i == 0 ? p1 : p2;
        if ((i == 1 && !far) || !isSwitchEnd(l)) continue;
        int rc = setDiagState(l, p);
        if (rc != 0) {
            TR(E, l, p, "Failed to set DIAG state in device DB, rc = %d", rc);
            return diag_rc::is_failure(rc) ? rc : diag_rc::DIAG_STATE;
        }
    }
    TR(E, l1, p1, "Setting device state in database.");
    int rc = db.setStatus(l1, unsigned(p1), DIAGNOSTIC);
    if (rc != 0) {
        TR(E, l1, p1, "Device Database could not be updated, rc = %d", rc);
        return diag_rc::DATABASE;
    }
    if (far) {
        TR(E, l2, p2, "Setting device state in database.");
        rc = db.setStatus(l2, unsigned(p2), DIAGNOSTIC);
        if (rc != 0) {
            TR(E, l2, p2, "Device Database could not be updated, rc = %d", rc);
            return diag_rc::DATABASE;
        }
    }
    return 0;
}

int Diags::linkVerifyExecPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = "linkVerifyExecPhase";
    const bool far = farEndPresent(l2);
    loc_id_t* ends[2] = {&l1, &l2};
    int ports[2] = {p1, p2};
    int rs[2], rp[2];
    for (int i = 0; i < 2; ++i) {
        rs[i] = isSwitchEnd(*ends[i]) ? riserSlot(ends[i]->chip, ports[i]) : -1;
        rp[i] = isSwitchEnd(*ends[i]) ? riserPort(ends[i]->chip, ports[i]) : -1;
    }
    for (int i = 0; i < (far ? 2 : 1); ++i) {
        loc_id_t& l = *ends[i];
        const char* lead =
            i == 0 ? "Link Verify Test being started on the link from: network %d, plane %d, frame "
                     "%d, uid %d, %s %d%s%s"
                   : " network %d, plane %d, frame %d, uid %d, %s %d%s%s";
        char tail[40] = "";
        if (l.type == SMA) {
            TR(E, l, ports[i], lead, int(l.network), int(l.plane), int(l.frame), int(l.uid), "card",
               int(l.chip), i == 0 ? " to:" : " ", "");
        } else if (ports[i] > 3) {
            std::snprintf(tail, sizeof tail, ", port %d", ports[i]);
            TR(E, l, ports[i], lead, int(l.network), int(l.plane), int(l.frame), int(l.uid), "chip",
               int(l.chip), tail, i == 0 ? " to:" : "");
        } else {
            std::snprintf(tail, sizeof tail, ", riser port %d", rp[i]);
            TR(E, l, ports[i], lead, int(l.network), int(l.plane), int(l.frame), int(l.uid),
               i == 0 ? "riser slot" : "riser card", rs[i], tail, i == 0 ? " to:" : "");
        }
    }
    const unsigned char* ela = reinterpret_cast<const unsigned char*>(kElaText);
    unsigned char buf[EXT_BUFFER_SIZE];
    auto entry = [&](int i, unsigned short sub) {
        unsigned n = extBlock(*ends[i], ports[i], buf);
        logEntry(sub, endFru(*ends[i]).toLong(), "Link Verify", ela, sizeof kElaText - 1, buf, n);
    };
    // Riser seating at each switch-chip end that leaves through a riser.
    for (int i = 0; i < (far ? 2 : 1); ++i) {
        loc_id_t& l = *ends[i];
        if (!isSwitchEnd(l) || ports[i] > 3) continue;
        TR(E, l, ports[i], "Testing if riser seated properly");
        int rc = testRiserSeating(l, ports[i]);
        if (diag_rc::is_failure(rc)) return rc;
        if (rc != 0) {
            TR(E, l, ports[i],
               "Riser card is not installed in: network %d, plane %d, frame %d, uid %d, riser slot "
               "%d",
               int(l.network), int(l.plane), int(l.frame), int(l.uid), rs[i]);
            entry(i, 0xF102);
            return diag_rc::RISER;
        }
    }
    for (int i = 0; i < (far ? 2 : 1); ++i) {
        loc_id_t& l = *ends[i];
        if (!isSwitchEnd(l)) continue;
        TR(E, l, ports[i], "Looking for FEC indicates Link Sync.");
        int rc = testLinkSync(l, ports[i]);
        if (diag_rc::is_failure(rc)) return rc;
        if (rc == diag_rc::SYNC_BIT || rc == diag_rc::RISER) {
            entry(i, 0xF103);
            TR(E, l, ports[i],
               rc == diag_rc::SYNC_BIT
                   ? "Link Synchronization Failure: network %d, plane %d, frame %d, uid %d, chip "
                     "%d "
                     "(riser slot %d, port %d)"
                   : "Link is not enabled: network %d, plane %d, frame %d, uid %d, chip %d (riser "
                     "slot %d, port %d)",
               int(l.network), int(l.plane), int(l.frame), int(l.uid), int(l.chip), rs[i], rp[i]);
            return rc == diag_rc::SYNC_BIT ? diag_rc::SYNC_FAILURE : diag_rc::NOT_ENABLED;
        }
    }
    TR(E, l1, p1, "Completed execute phase with rc = 0");
    return 0;
}

int Diags::linkVerifyCleanupPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = "linkVerifyCleanupPhase";
    const bool far = farEndPresent(l2);
    int result = 0;
    TR(E, l1, p1, "Starting cleanup phase.");
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = i == 0 ? l1 : l2;
        int p = i == 0 ? p1 : p2;
        if ((i == 1 && !far) || !isSwitchEnd(l)) continue;
        TR(E, l, p, "Resetting diag mode in SW scratchpad..");
        int rc = resetDiagState(l, p);
        if (rc != 0) {
            TR(E, l, p, "Switch Network Component, rc = %d", rc);
            if (result == 0) result = diag_rc::DIAG_STATE;
        }
    }
    // The statuses go back whatever failed before; a status that another
    // task changed meanwhile stays.
    TR(E, l1, p1,
       "%s: Restoring device db status: network %d plane %d frame %d uid %d port %d - %d state.", E,
       int(l1.network), int(l1.plane), int(l1.frame), int(l1.uid), p1, int(port1Status));
    int rc = restoreLink(l1, p1, port1Status);
    if (rc != 0) {
        TR(E, l1, p1, "Device Database could not be updated, rc = %d", rc);
        if (result == 0) result = diag_rc::DATABASE;
    }
    if (far) {
        TR(E, l2, p2,
           "%s: Restoring device db status: network %d plane %d frame %d uid %d port %d - %d "
           "state.",
           E, int(l2.network), int(l2.plane), int(l2.frame), int(l2.uid), p2, int(port2Status));
        rc = restoreLink(l2, p2, port2Status);
        if (rc != 0) TR(E, l2, p2, "Device Database could not be updated, rc = %d", rc);
    }
    return result;
}

int Diags::testRiserSeating(loc_id_t& loc, int port) {
    const char* E = "testRiserSeating";
    if (loc.chip > 7 || port < 0 || port > 7) return diag_rc::CHECK_FAILED;
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, port, {0x31}, v);
    if (rc != 0) return rc;
    uint32_t value = v[0].value;
    TR(E, loc, port, "Riser type = %x.", value);
    uint32_t mask = 0xC0000000u >> (2 * port);
    uint32_t bits = (value & mask) >> (30 - 2 * port);
    switch (bits) {
        case 0:
            TR(E, loc, port, "Zyb Ostrel Bridge Chip installed.");
            return 0;
        case 1:
            TR(E, loc, port, "Undefined (probably optics) riser.");
            return 0;
        case 2:
            TR(E, loc, port, "Standard Zyb Ostrel riser.");
            return 0;
        default:
            TR(E, loc, port, "No riser found, chip %d port %d results 0x%x.", int(loc.chip), port,
               value & mask);
            return diag_rc::NO_RISER;
    }
}

int Diags::testLinkSync(loc_id_t& loc, int port) {
    const char* E = "testLinkSync";
    if (loc.chip > 7 || port < 0 || port > 7) return diag_rc::CHECK_FAILED;
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, port, {0x024, 0x003, 0x005, 0x01F}, v);
    if (rc != 0) return rc;
    uint32_t errReport = 0, fec = 0, linkSync = 0, linkEnable = 0;
    for (const auto& e : v) {
        const char* fmt = nullptr;
        switch (e.addr) {
            case 0x024:
                errReport = e.value;
                fmt = "%s: Register 0x024 = 0x%08x";
                break;
            case 0x003:
                fec = e.value;
                fmt = "%s: Register 0x003 = 0x%08x";
                break;
            case 0x005:
                linkSync = e.value;
                fmt = "%s: Register 0x005 = 0x%08x";
                break;
            case 0x01F:
                linkEnable = e.value;
                fmt = "%s: Register 0x01f = 0x%08x";
                break;
            default:
                continue;
        }
        TR(E, loc, port, fmt, E, e.value);
    }
    (void)fec;
    const uint32_t m = 0x8000u >> port;
    if ((errReport & m) && (linkSync & m)) {
        TR(E, loc, port, "Link Synchronization Failure Error bit is on for chip %d port %d.",
           int(loc.chip), port);
        return diag_rc::SYNC_BIT;
    }
    if ((linkEnable & m) == 0) {
        TR(E, loc, port, "Link Enable is OFF for chip %d port %d.", int(loc.chip), port);
        return diag_rc::RISER;
    }
    return 0;
}
