// The link verify test: both ends under diagnosis, riser seating and link
// synchronisation checked at each switch-chip end, the first fault logged,
// and the ends given back as they were.
#include <cstring>

#include "diag_texts.h"
#include "diags.h"
#include "fabricmap/devicedb.h"

namespace {
// Goes with every trace of this unit through TR, so a trace line can be tied to its source and
// version.
constexpr DiagSrc SRC{linkver_text::SOURCE_FILE, linkver_text::SOURCE_VERSION};
// A macro rather than a function because __LINE__ has to expand where the trace is written. The
// port is cut to its low byte, so -1 would be traced as 255.
#define TR(entity, loc, port, ...) diagTrace(SRC, entity, loc, (port)&0xFF, __LINE__, __VA_ARGS__)

constexpr const char* kElaText = diag_text::ELA_TEXT;

}  // namespace

// Runs set-up, execution and clean-up in that order. A non-zero code from set-up or execution wins
// over one from clean-up, which is returned only when the test itself ended with 0.
int Diags::linkVerifyTest(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linkver_text::FN_LINK_VERIFY_TEST;
    // Checked before anything is changed, so a rejected request needs no clean-up. The far port
    // counts only if there is a far end; an open link is still tested at its near end.
    if (!portInRange(l1, p1) || (farEndPresent(l2) && !portInRange(l2, p2)))
        return diag_rc::CHECK_FAILED;
    TR(E, l1, p1, linkver_text::LINK_VERIFY_STARTED);
    int r = linkVerifyInitPhase(l1, p1, l2, p2);
    // Starts as the set-up code, so a failed set-up skips the execute phase and is still what the
    // caller gets after the clean-up.
    int e = r;
    if (r != 0)
        TR(E, l1, p1, linkver_text::LINK_VERIFY_SETUP_FAILED_RETURN_CODE, r);
    else
        e = linkVerifyExecPhase(l1, p1, l2, p2);
    // The clean-up undoes whatever the set-up managed, also after a failure.
    int c = linkVerifyCleanupPhase(l1, p1, l2, p2);
    if (c != 0) {
        TR(E, l1, p1, linkver_text::LINK_VERIFY_CLEANUP_FAILED_RETURN_CODE, c);
        if (e == 0) return c;
    }
    TR(E, l1, p1, linkver_text::LINK_VERIFY_TEST_COMPLETED_RETURN_CODE, e);
    return e;
}

// Saves the database statuses, marks the switch chips, then sets the links to DIAGNOSTIC. It
// returns at the first error without undoing anything; linkVerifyCleanupPhase does that, and so
// has to follow on every path. The statuses are kept in members, so a second set-up before the
// clean-up would overwrite them.
int Diags::linkVerifyInitPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linkver_text::FN_LINK_VERIFY_INIT_PHASE;
    DeviceDB db;
    const bool far = farEndPresent(l2);
    // Read before the first step that can fail: the clean-up writes this value back even when
    // set-up stops early, and reading after setStatus would save DIAGNOSTIC instead.
    port1Status = db.getStatus(l1, unsigned(p1));
    TR(E, l1, p1, linkver_text::SAVING_THE_DEVICE_DB_STATUS_NETWORK, E, int(l1.network),
       int(l1.plane), int(l1.frame), int(l1.uid), int(port1Status));
    if (far) {
        port2Status = db.getStatus(l2, unsigned(p2));
        TR(E, l2, p2, linkver_text::SAVING_THE_DEVICE_DB_STATUS_NETWORK, E, int(l2.network),
           int(l2.plane), int(l2.frame), int(l2.uid), int(port2Status));
    }
    // An adapter has no diagnostic-state register: only switch chips are
    // marked.
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = i == 0 ? l1 : l2;
        int p = i == 0 ? p1 : p2;
        if ((i == 1 && !far) || !isSwitchEnd(l)) continue;
        int rc = setDiagState(l, p);
        if (rc != 0) {
            TR(E, l, p, linkver_text::FAILED_TO_SET_DIAG_STATE_IN, rc);
            // Codes that is_failure accepts pass through unchanged; any other non-zero code
            // becomes DIAG_STATE.
            return diag_rc::is_failure(rc) ? rc : diag_rc::DIAG_STATE;
        }
    }
    TR(E, l1, p1, linkver_text::SETTING_DEVICE_STATE_IN_DATABASE);
    int rc = db.setStatus(l1, unsigned(p1), DIAGNOSTIC);
    if (rc != 0) {
        TR(E, l1, p1, diag_text::DEVICE_DATABASE_COULD_NOT_BE_UPDATED, rc);
        return diag_rc::DATABASE;
    }
    if (far) {
        TR(E, l2, p2, linkver_text::SETTING_DEVICE_STATE_IN_DATABASE);
        // By now the near end is already DIAGNOSTIC. An error here leaves it so until the clean-up
        // restores it.
        rc = db.setStatus(l2, unsigned(p2), DIAGNOSTIC);
        if (rc != 0) {
            TR(E, l2, p2, diag_text::DEVICE_DATABASE_COULD_NOT_BE_UPDATED, rc);
            return diag_rc::DATABASE;
        }
    }
    return 0;
}

// Traces both ends, then makes two passes over them: riser seating first, link synchronisation
// second. The first fault ends the test with one log entry, so later checks are not made. Adapter
// ends are traced but not checked.
int Diags::linkVerifyExecPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linkver_text::FN_LINK_VERIFY_EXEC_PHASE;
    const bool far = farEndPresent(l2);
    loc_id_t* ends[2] = {&l1, &l2};
    int ports[2] = {p1, p2};
    int rs[2], rp[2];
    for (int i = 0; i < 2; ++i) {
        // Adapter ends get -1 for slot and riser port, as the riser mapping takes a switch chip
        // and port.
        rs[i] = isSwitchEnd(*ends[i]) ? riserSlot(ends[i]->chip, ports[i]) : -1;
        rp[i] = isSwitchEnd(*ends[i]) ? riserPort(ends[i]->chip, ports[i]) : -1;
    }
    for (int i = 0; i < (far ? 2 : 1); ++i) {
        loc_id_t& l = *ends[i];
        const char* lead = i == 0 ? linkver_text::LINK_VERIFY_TEST_BEING_STARTED_ON
                                  : linkver_text::NETWORK_PLANE_FRAME_UID;
        char tail[40] = "";
        if (l.type == SMA) {
            // Only ports 0 to 3 of a switch chip go through a riser, so an adapter is traced by
            // card, a higher port by chip and port, and the rest by riser slot and riser port.
            TR(E, l, ports[i], lead, int(l.network), int(l.plane), int(l.frame), int(l.uid),
               linkver_text::FN_CARD, int(l.chip), i == 0 ? linkver_text::TO : linkver_text::SPACE,
               "");
        } else if (ports[i] > 3) {
            std::snprintf(tail, sizeof tail, linkver_text::PORT, ports[i]);
            TR(E, l, ports[i], lead, int(l.network), int(l.plane), int(l.frame), int(l.uid),
               diag_text::FN_CHIP, int(l.chip), tail, i == 0 ? linkver_text::TO : "");
        } else {
            std::snprintf(tail, sizeof tail, linkver_text::RISER_PORT, rp[i]);
            TR(E, l, ports[i], lead, int(l.network), int(l.plane), int(l.frame), int(l.uid),
               i == 0 ? linkver_text::RISER_SLOT : linkver_text::RISER_CARD, rs[i], tail,
               i == 0 ? linkver_text::TO : "");
        }
    }
    const unsigned char* ela = reinterpret_cast<const unsigned char*>(kElaText);
    unsigned char buf[EXT_BUFFER_SIZE];
    // Logs one fault against end i. The extended block is built anew in buf for that end, and n
    // tells how much of it is filled. Sub-code 0xF102 stands for a riser fault, 0xF103 for either
    // link fault.
    auto entry = [&](int i, unsigned short sub) {
        unsigned n = extBlock(*ends[i], ports[i], buf);
        logEntry(sub, endFru(*ends[i]).toLong(), diag_text::LINK_VERIFY, ela,
                 static_cast<unsigned>(std::strlen(kElaText)), buf, n);
    };
    // Riser seating at each switch-chip end that leaves through a riser.
    for (int i = 0; i < (far ? 2 : 1); ++i) {
        loc_id_t& l = *ends[i];
        if (!isSwitchEnd(l) || ports[i] > 3) continue;
        TR(E, l, ports[i], linkver_text::TESTING_IF_RISER_SEATED_PROPERLY);
        int rc = testRiserSeating(l, ports[i]);
        // The check itself could not be made, which says nothing about the riser, so the code goes
        // up without a log entry.
        if (diag_rc::is_failure(rc)) return rc;
        if (rc != 0) {
            TR(E, l, ports[i], linkver_text::RISER_CARD_IS_NOT_INSTALLED_IN, int(l.network),
               int(l.plane), int(l.frame), int(l.uid), rs[i]);
            entry(i, 0xF102);
            return diag_rc::RISER;
        }
    }
    // Starts only once the risers of both ends have passed, so an absent riser is reported as such
    // and not as a lost link. Ports above 3 are checked here too.
    for (int i = 0; i < (far ? 2 : 1); ++i) {
        loc_id_t& l = *ends[i];
        if (!isSwitchEnd(l)) continue;
        TR(E, l, ports[i], linkver_text::LOOKING_FOR_FEC_INDICATES_LINK_SYNC);
        int rc = testLinkSync(l, ports[i]);
        if (diag_rc::is_failure(rc)) return rc;
        // RISER from testLinkSync means that link enable is off, not that a riser is absent. It is
        // turned into NOT_ENABLED below, which keeps it apart from the RISER returned by the
        // seating pass.
        if (rc == diag_rc::SYNC_BIT || rc == diag_rc::RISER) {
            entry(i, 0xF103);
            TR(E, l, ports[i],
               rc == diag_rc::SYNC_BIT
                   ? linkver_text::LINK_SYNCHRONIZATION_FAILURE_NETWORK_PLANE_FRAME
                   : linkver_text::LINK_IS_NOT_ENABLED_NETWORK_PLANE,
               int(l.network), int(l.plane), int(l.frame), int(l.uid), int(l.chip), rs[i], rp[i]);
            return rc == diag_rc::SYNC_BIT ? diag_rc::SYNC_FAILURE : diag_rc::NOT_ENABLED;
        }
    }
    TR(E, l1, p1, linkver_text::COMPLETED_EXECUTE_PHASE_WITH_RC_0);
    return 0;
}

// Relies on port1Status and port2Status as saved by linkVerifyInitPhase. An error does not stop
// it: the remaining steps still run, and result keeps the first code recorded.
int Diags::linkVerifyCleanupPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linkver_text::FN_LINK_VERIFY_CLEANUP_PHASE;
    const bool far = farEndPresent(l2);
    int result = 0;
    TR(E, l1, p1, linkver_text::STARTING_CLEANUP_PHASE);
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = i == 0 ? l1 : l2;
        int p = i == 0 ? p1 : p2;
        // Same condition as in the set-up, so the ends reset here are those it marks.
        if ((i == 1 && !far) || !isSwitchEnd(l)) continue;
        TR(E, l, p, linkver_text::RESETTING_DIAG_MODE_IN_SW_SCRATCHPAD);
        int rc = resetDiagState(l, p);
        if (rc != 0) {
            TR(E, l, p, diag_text::SWITCH_NETWORK_COMPONENT_RC, rc);
            if (result == 0) result = diag_rc::DIAG_STATE;
        }
    }
    // The statuses go back whatever failed before; a status that another
    // task changed meanwhile stays.
    TR(E, l1, p1, linkver_text::RESTORING_DEVICE_DB_STATUS_NETWORK_PLANE, E, int(l1.network),
       int(l1.plane), int(l1.frame), int(l1.uid), p1, int(port1Status));
    int rc = restoreLink(l1, p1, port1Status);
    if (rc != 0) {
        TR(E, l1, p1, diag_text::DEVICE_DATABASE_COULD_NOT_BE_UPDATED, rc);
        if (result == 0) result = diag_rc::DATABASE;
    }
    if (far) {
        TR(E, l2, p2, linkver_text::RESTORING_DEVICE_DB_STATUS_NETWORK_PLANE, E, int(l2.network),
           int(l2.plane), int(l2.frame), int(l2.uid), p2, int(port2Status));
        rc = restoreLink(l2, p2, port2Status);
        if (rc != 0) TR(E, l2, p2, diag_text::DEVICE_DATABASE_COULD_NOT_BE_UPDATED, rc);
    }
    return result;
}

// Returns 0 for a seated riser, NO_RISER for an empty position, or the code of a failed read.
int Diags::testRiserSeating(loc_id_t& loc, int port) {
    const char* E = linkver_text::FN_TEST_RISER_SEATING;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, port, {0x31}, v);
    if (rc != 0) return rc;
    uint32_t value = v[0].value;
    TR(E, loc, port, linkver_text::RISER_TYPE, value);
    // Each port has two bits, port 0 in the topmost pair. For port 1 the mask is 0x30000000 and
    // the shift 28: 0xBA000000 gives 3, no riser, while 0xAA000000 gives 2, a standard riser.
    uint32_t mask = 0xC0000000u >> (2 * port);
    uint32_t bits = (value & mask) >> (30 - 2 * port);
    switch (bits) {
        case 0:
            TR(E, loc, port, linkver_text::ZYB_OSTREL_BRIDGE_CHIP_INSTALLED);
            return 0;
        case 1:
            TR(E, loc, port, linkver_text::UNDEFINED_PROBABLY_OPTICS_RISER);
            return 0;
        case 2:
            TR(E, loc, port, linkver_text::STANDARD_ZYB_OSTREL_RISER);
            return 0;
        // Two bits leave only the value 3 for this case.
        default:
            TR(E, loc, port, linkver_text::NO_RISER_FOUND_CHIP_PORT_RESULTS, int(loc.chip), port,
               value & mask);
            return diag_rc::NO_RISER;
    }
}

// Returns SYNC_BIT for lost synchronisation, RISER for a link that is not enabled, 0 if neither
// holds, or the code of a failed read.
int Diags::testLinkSync(loc_id_t& loc, int port) {
    const char* E = linkver_text::FN_TEST_LINK_SYNC;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, port, {0x024, 0x003, 0x005, 0x01F}, v);
    if (rc != 0) return rc;
    uint32_t errReport = 0, linkSync = 0, linkEnable = 0;
    // Each register read is traced; three of them decide.
    const struct {
        unsigned addr;
        // Null for a register that is traced but takes no part in the decision.
        uint32_t* into;
        const char* fmt;
    } regs[] = {{0x024, &errReport, linkver_text::REGISTER_0X024_0X},
                {0x003, nullptr, linkver_text::REGISTER_0X003_0X},
                {0x005, &linkSync, linkver_text::REGISTER_0X005_0X},
                {0x01F, &linkEnable, linkver_text::REGISTER_0X01F_0X}};
    for (const auto& e : v)
        for (const auto& r : regs) {
            // Values are matched by address, so the order of the entries in v does not matter.
            if (r.addr != e.addr) continue;
            if (r.into != nullptr) *r.into = e.value;
            TR(E, loc, port, r.fmt, E, e.value);
        }
    // One bit per port, counted down from 0x8000: port 1 tests 0x4000.
    const uint32_t m = 0x8000u >> port;
    // Both registers must show the port's bit; one alone is not a fault. This comes before the
    // enable check, so a link with both conditions is reported as a synchronisation failure.
    if ((errReport & m) && (linkSync & m)) {
        TR(E, loc, port, linkver_text::LINK_SYNCHRONIZATION_FAILURE_ERROR_BIT_IS, int(loc.chip),
           port);
        return diag_rc::SYNC_BIT;
    }
    // Here a clear bit is the fault: for port 1, 0xFFFFBF00 lacks 0x4000 and the link counts as
    // not enabled.
    if ((linkEnable & m) == 0) {
        TR(E, loc, port, linkver_text::LINK_ENABLE_IS_OFF_FOR_CHIP, int(loc.chip), port);
        return diag_rc::RISER;
    }
    return 0;
}
