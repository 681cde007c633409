// The wrap tests: a chip port's self-test through a wrap plug, its start
// and cancel requests, the adapter's wrap test through its service
// processor, and the bounce of a chip port's link.
#include <cstring>
#include <ctime>
#include <thread>

#include "diag_texts.h"
#include "diags.h"
#include "fabricmap/devicedb.h"
#include "qv/timescale.h"

namespace {
constexpr DiagSrc SRC{wrap_text::SOURCE_FILE, wrap_text::SOURCE_VERSION};
#define TR(entity, loc, port, ...) diagTrace(SRC, entity, loc, (port)&0xFF, __LINE__, __VA_ARGS__)

constexpr const char* kElaData = wrap_text::ELA_ADAPTER_TEXT;

// The time passes through qv::scaled_seconds, so the real wait can differ from the number given.
void pause(double seconds) { std::this_thread::sleep_for(qv::scaled_seconds(seconds)); }

// Puts the port in bits 0 to 7, the chip from bit 8, the uid from bit 12 and the frame from bit
// 20. Frame 1, uid 2, chip 3, port 4 gives 0x102304. Shifting the key right by 8 leaves the part
// shared by all ports of one chip, which wrapTestInitPhase relies on.
uint64_t linkKey(const loc_id_t& l, int port) {
    return (uint64_t(l.frame) << 12 | uint64_t(l.uid) << 4 | l.chip) << 8 | unsigned(port & 0xFF);
}

}  // namespace

// Runs the execution phase alone. Putting the link into the diagnostic state and taking it out
// again are the separate init and cleanup calls.
int Diags::wrapTest(loc_id_t& loc, int port) {
    const char* E = wrap_text::FN_WRAP_TEST;
    int r = wrapTestExecPhase(loc, port);
    if (r != 0) {
        TR(E, loc, port, wrap_text::WRAP_TEST_EXECUTION_FAILED_RETURN_CODE, r);
        return r;
    }
    TR(E, loc, port, wrap_text::WRAP_TEST_EXECUTION_COMPLETED_SUCCESSFULLY);
    return 0;
}

// Saves the old statuses, sets the diagnostic state, notes the port as held and then updates the
// database. The save must come first, because the later steps overwrite what wrapTestCleanupPhase
// has to put back. A failure after the save runs that cleanup before returning.
int Diags::wrapTestInitPhase(loc_id_t& loc, int port) {
    const char* E = wrap_text::FN_WRAP_TEST_INIT_PHASE;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    TR(E, loc, port, wrap_text::PUTTING_COMPONENT_INTO_DIAG_STATE_NETWORK, E, int(loc.network),
       int(loc.plane), int(loc.frame), int(loc.uid));
    DeviceDB db;
    // The statuses as they were before the first start for this link.
    const uint64_t key = linkKey(loc, port);
    // The chip's status as before its first port's start.
    status_t chip = db.getStatus(loc);
    // If another port of this chip was started earlier, the database may already show the changed
    // chip status. The one saved with that port is used instead.
    for (const auto& [k, saved] : wrapStatus)
        if (k >> 8 == key >> 8) chip = saved.chip;
    // A second start for the same link keeps the first entry. Saving again would record DIAGNOSTIC
    // as the status to restore.
    if (wrapStatus.find(key) == wrapStatus.end())
        wrapStatus[key] = SavedWrap{db.getStatus(loc, unsigned(port)), chip};
    int rc = setDiagState(loc, port);
    // The cleanup works even though the port is not yet marked as held, because the saved entry
    // above tells it that there is something to undo.
    if (rc != 0) {
        TR(E, loc, port, diag_text::SWITCH_NETWORK_COMPONENT_RC, rc);
        wrapTestCleanupPhase(loc, port);
        // Failure codes pass through unchanged; other codes are folded into DIAG_STATE.
        return diag_rc::is_failure(rc) ? rc : diag_rc::DIAG_STATE;
    }
    // The mask has one bit for each held port of the chip, with port 0 as 0x80 and port 2 as 0x20.
    // The first port creates the entry with value 0. It is set before the database calls so that a
    // cleanup after their failure finds the port held.
    uint8_t& w = wrapHeld[chipKey(loc)];
    w = static_cast<uint8_t>(w | (0x80u >> port));
    // The port's bit goes out together with 0x8000, so port 2 gives 0x8020.
    rc = db.setSwitchDiagState(loc, static_cast<unsigned short>(0x8000u | (0x80u >> port)));
    if (rc == 0) rc = db.setStatus(loc, unsigned(port), DIAGNOSTIC);
    if (rc != 0) {
        TR(E, loc, port, diag_text::DEVICE_DATABASE_COULD_NOT_BE_UPDATED, rc);
        wrapTestCleanupPhase(loc, port);
        return diag_rc::DATABASE;
    }
    return 0;
}

// Undoes wrapTestInitPhase, also after a start that stopped halfway. It goes on after a failed
// step so that as much as possible is restored, and reports -1 at the end if one of the checked
// steps failed.
int Diags::wrapTestCleanupPhase(loc_id_t& loc, int port) {
    const char* E = wrap_text::FN_WRAP_TEST_CLEANUP_PHASE;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    DeviceDB db;
    const uint64_t key = linkKey(loc, port);
    auto saved = wrapStatus.find(key);
    // With no diagnostic status, no saved entry and no held bit there is nothing to undo. A
    // repeated cleanup therefore returns 0 without touching the chip.
    if (db.getStatus(loc, unsigned(port)) != DIAGNOSTIC && saved == wrapStatus.end() &&
        (heldPorts(loc) & (0x80u >> port)) == 0)
        return 0;
    int result = 0;
    resetLinkSync(loc, port);
    if (int rc = resetDiagState(loc, port); rc != 0) {
        TR(E, loc, port, diag_text::SWITCH_NETWORK_COMPONENT_RC, rc);
        result = -1;
    }
    // Ports of one chip can be held at the same time, so this port's bit alone is removed. With
    // ports 2 and 4 held the mask is 0x28, and releasing port 2 leaves 0x08.
    uint8_t left = static_cast<uint8_t>(wrapHeld[chipKey(loc)] & ~(0x80u >> port));
    if (left == 0)
        wrapHeld.erase(chipKey(loc));
    else
        wrapHeld[chipKey(loc)] = left;
    // The database gets 0 when the last port leaves, otherwise 0x8000 with the ports still held,
    // 0x8008 in the example above.
    int rc =
        db.setSwitchDiagState(loc, left == 0 ? 0 : static_cast<unsigned short>(0x8000u | left));
    if (rc != 0) {
        TR(E, loc, port, wrap_text::SETSWITCHDIAGSTATE_RC, rc);
        result = -1;
    }
    if (saved != wrapStatus.end()) {
        if (int r = restoreLink(loc, port, saved->second.link); r != 0) {
            TR(E, loc, port, diag_text::DEVICE_DATABASE_COULD_NOT_BE_UPDATED, r);
            result = -1;
        }
        // The chip's own status returns when its last held port is released. Restoring it earlier
        // would end the diagnostic status under the other ports.
        if (left == 0) restoreChip(loc, saved->second.chip);
        // The entry is erased last because both restores read it. It goes even if a restore
        // failed, so a later start saves the statuses anew.
        wrapStatus.erase(saved);
    }
    return result;
}

// Checks the riser, the error capture register and the built-in test before the wrap test itself.
// Codes that is_failure accepts mean that a step could not be carried out and are returned at once
// without a log entry. Other non-zero codes are findings about the hardware.
int Diags::wrapTestExecPhase(loc_id_t& loc, int port) {
    const char* E = wrap_text::FN_WRAP_TEST_EXEC_PHASE;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    const int rs = riserSlot(loc.chip, port), rp = riserPort(loc.chip, port);
    FRU_loc_id_t f = endFru(loc);
    f.port = unsigned(port) & 0xF;
    f.chip = loc.chip;
    unsigned char secondary[EXT_BUFFER_SIZE];
    // Each log entry builds its own extended block at the time it is written, and the length
    // returned by extBlock says how much of the buffer is logged.
    auto entry = [&](unsigned short sub, const char* name) {
        unsigned n = extBlock(loc, port, secondary);
        logEntry(sub, f.toLong(), name, reinterpret_cast<const unsigned char*>(kElaData),
                 static_cast<unsigned>(std::strlen(kElaData)), secondary, n);
    };
    const int n = int(loc.network), pl = int(loc.plane), fr = int(loc.frame), u = int(loc.uid);
    // The seating test applies to ports 0 to 3; higher ports go on as if it had passed.
    int rc = port <= 3 ? testRiserSeating(loc, port) : 0;
    if (diag_rc::is_failure(rc)) return rc;
    if (rc != 0) {
        TR(E, loc, port, wrap_text::RISER_CARD_IS_NOT_INSTALLED_IN, E, n, pl, fr, u, rs, rp);
        entry(0xF302, diag_text::RESEAT_RISER);
        return diag_rc::RISER;
    }
    rc = checkFECR(loc);
    if (diag_rc::is_failure(rc)) return rc;
    // Errors already captured are logged, but the test goes on, as wrapTestFromChip judges by
    // changes against its own first reading.
    if (rc != 0) {
        TR(E, loc, port, wrap_text::FIRST_ERROR_CAPTURE_REG_HAS_ERRORS, E, n, pl, fr, u, rs, rp);
        entry(0xF303, diag_text::ERRORS_SET);
    }
    rc = checkBIST(loc);
    if (diag_rc::is_failure(rc)) return rc;
    rc = wrapTestFromChip(loc, port);
    if (rc == 0) return 0;
    if (diag_rc::is_failure(rc)) return rc;
    TR(E, loc, port, wrap_text::WRAPTESTFROMCHIP_FAILURE_NETWORK_PLANE_FRAME_UID, E, n, pl, fr, u,
       rs, rp, rc);
    entry(0xF303, wrap_text::WRAP_TEST);
    // A missing plug keeps its own code so that callers can tell it from a bad link. Other
    // findings become WRAP_FAILED.
    return rc == diag_rc::NO_PLUG ? diag_rc::NO_PLUG : diag_rc::WRAP_FAILED;
}

// Resets the port, reads the error registers, runs the self-test for a while and reads them again;
// a change means failure. Once the self-test may be on, each way out tries to turn it off again.
int Diags::wrapTestFromChip(loc_id_t& loc, int port) {
    const char* E = wrap_text::FN_WRAP_TEST_FROM_CHIP;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    const int p = port, chip = int(loc.chip);
    const int rs = riserSlot(loc.chip, p), rp = riserPort(loc.chip, p);
    // The last entries depend on the port: one register from 0x0B to 0x0E serves two ports, while
    // 0x94 to 0x9B hold one port each. Port 5 reads 0x0D and 0x99.
    const std::vector<unsigned int> addrs = {0x03, 0x04,
                                             0x05, 0x06,
                                             0x07, 0x08,
                                             0x09, 0x0A,
                                             0x23, 0x24,
                                             0x25, 0x26,
                                             0x27, 0x28,
                                             0x29, 0x0B + unsigned(p) / 2,
                                             0x34, 0x94 + unsigned(p)};
    // The resets come before the first reading, so errors they stir up are part of the baseline
    // and do not count against the link.
    int rc = resetChipPort(loc, p);
    if (diag_rc::is_failure(rc)) return rc;
    rc = resetLinkSync(loc, p);
    if (diag_rc::is_failure(rc)) return rc;
    TR(E, loc, p, wrap_text::READING_FECR_AND_SECRS, E);
    TR(E, loc, p, diag_text::READING_FEC_AND_SECS_FOR_CHIP, E, chip, p);
    std::vector<frs_register_t> v;
    rc = jtagRead(SRC, E, loc, p, addrs, v);
    if (rc != 0) return rc;
    TR(E, loc, p, wrap_text::SAVING_FECR_AND_SECRS_FOR_LATER, E);
    // before and after hold registers 0x03 to 0x0A, en and masked hold 0x23 to 0x29. en keeps the
    // values as read for the later restore.
    uint32_t before[8] = {}, after[8] = {}, en[7] = {}, masked[7] = {};
    uint32_t recv = 0, locid = 0, nbr = 0;
    for (const auto& e : v) {
        if (e.addr >= 0x03 && e.addr <= 0x0A) {
            before[e.addr - 0x03] = e.value;
        } else if (e.addr >= 0x0B && e.addr <= 0x0E) {
            recv = e.value;
        } else if (e.addr >= 0x23 && e.addr <= 0x29) {
            en[e.addr - 0x23] = e.value;
            // Clears this port's bit in each of the four bytes; for port 1 the mask is 0x40404040.
            // The masked values are used during the test and the unmasked ones in en when it is
            // disabled.
            masked[e.addr - 0x23] = e.value & ~(0x80808080u >> p);
        } else if (e.addr == 0x34) {
            locid = e.value;
        } else if (e.addr >= 0x94 && e.addr <= 0x9B) {
            nbr = e.value;
        }
    }
    TR(E, loc, p, wrap_text::CHIP_LOCATION_ID_0X_NEIGHBOR_LOCATION, locid, nbr, recv);
    // Two ports share the register in recv. The even one has its bit in the upper half, the odd
    // one in the lower half.
    const uint32_t timed = p % 2 == 0 ? 0x00800000u : 0x00000080u;
    // A wrap plug leads the port back to itself, so the neighbor's location must equal the chip's
    // own. A different neighbor or a missing bit ends here, before the self-test is enabled.
    if ((recv & timed) == 0 || nbr != locid) {
        TR(E, loc, p, wrap_text::THE_WRAP_PLUG_HAS_NOT_BEEN, chip, p, rs, rp);
        return diag_rc::NO_PLUG;
    }
    TR(E, loc, p, wrap_text::ENABLING_PORT_SELF_TEST_FOR_CHIP, E, chip, p);
    rc = jtagWrite(SRC, E, loc, p, selfTestEnable(p, masked, true));
    if (rc != 0) {
        // A refused write is treated as not having reached the chip, so there is nothing to undo.
        // After other failures the self-test may be on and is disabled.
        if (rc == diag_rc::WRITE_REFUSED)
            TR(E, loc, p, wrap_text::UNABLE_TO_UPDATE_PORT_SELF_TEST, rc);
        else
            disableSelfTest(SRC, E, loc, p, en);
        return rc;
    }
    TR(E, loc, p, wrap_text::SLEEPING_TO_GIVE_TEST_TIME_TO, E);
    pause(5);
    TR(E, loc, p, wrap_text::READING_FECR_AND_SECRS_TO_SEE, E);
    rc = jtagRead(SRC, E, loc, p, addrs, v);
    // The self-test is running at this point, so even a failed read has to turn it off before
    // leaving.
    if (rc != 0) {
        disableSelfTest(SRC, E, loc, p, en);
        return rc;
    }
    for (const auto& e : v)
        if (e.addr >= 0x03 && e.addr <= 0x0A) after[e.addr - 0x03] = e.value;
    TR(E, loc, p, wrap_text::COMPARING_FECR_AND_SECRS_AGAINST_EARLIER, E);
    int test_rc = 0;
    // All eight registers must be unchanged; a single differing bit fails the test. Errors present
    // before the test do not matter.
    if (std::memcmp(before, after, sizeof before) == 0) {
        TR(E, loc, p, wrap_text::WRAP_TEST_FROM_THE_LINK_ON, chip, p, rs, rp);
    } else {
        TR(E, loc, p, wrap_text::WRAP_TEST_FOR_THE_LINK_ON, chip, p, rs, rp);
        test_rc = diag_rc::WRAP_FAILED;
    }
    TR(E, loc, p, wrap_text::DISABLING_PORT_SELF_TEST_FOR_THE, E, chip, p);
    // From here on an access failure replaces the test result in the return code, even if the test
    // itself had passed.
    rc = jtagWrite(SRC, E, loc, p, selfTestDisable(p, en));
    if (rc != 0) return rc;
    // The values of this last read are not compared; the read has to succeed for test_rc to be
    // returned.
    rc = jtagRead(SRC, E, loc, p, addrs, v);
    if (rc != 0) return rc;
    TR(E, loc, p, wrap_text::CHECKING_FECR_AND_SECRS_AFTER_THE, E);
    TR(E, loc, p, diag_text::COMPLETED_WITH_A_RETURN_CODE, E, test_rc);
    return test_rc;
}

// Takes the link down and brings it up again by way of registers 0x1F and 0x20. It ends with the
// link enabled even if it was off at the start.
int Diags::resetChipPort(loc_id_t& loc, int port) {
    const char* E = wrap_text::FN_RESET_CHIP_PORT;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    const std::vector<unsigned int> addrs = {0x1F, 0x20, 0x32, 0x33};
    TR(E, loc, port, wrap_text::READING_REGS_0X1F_AND_0X20_FROM, E, int(loc.chip));
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, port, addrs, v);
    if (rc != 0) return rc;
    uint32_t r1f = 0, r20 = 0;
    for (const auto& e : v) {
        if (e.addr != 0x1F && e.addr != 0x20) continue;
        // This pattern is treated as a failed read. It must be caught before the write below,
        // which would otherwise put bits derived from it into the chip.
        if (e.value == 0xDEADBEEFu) {
            TR(E, loc, port, wrap_text::JTAG_READ_OPERATION_RETURNED_0XDEADBEEF, E);
            return diag_rc::READ_REFUSED;
        }
        (e.addr == 0x1F ? r1f : r20) = e.value;
        TR(E, loc, port,
           e.addr == 0x1F ? wrap_text::REGISTER_0X1F_RC_0X : wrap_text::REGISTER_0X20_RC_0X, E,
           e.value);
    }
    // Port 0 has the highest bit of each field. For port 3 the link enable bit is 0x1000 and the
    // full link disable bit is 0x10000000.
    const uint32_t le = 0x8000u >> port, fld = 0x80000000u >> port;
    const uint32_t turnOffLE = r1f & ~le, turnOnLE = r1f | le;
    const uint32_t turnOnFLD = r20 | fld, turnOffFLD = r20 & ~fld;
    TR(E, loc, port, wrap_text::TURNING_OFF_LINK_ENABLE_BIT_IN, E, turnOffLE);
    TR(E, loc, port, wrap_text::TURNING_ON_FULL_LINK_DISABLE_BIT, E, turnOnFLD);
    // The order matters and is mirrored later: the enable bit goes off before the disable bit goes
    // on, and coming up the disable bit is cleared first.
    rc = jtagWrite(SRC, E, loc, port, {{0x1F, turnOffLE}, {0x20, turnOnFLD}});
    // From here on a failure puts both registers back as first read.
    auto restore = [&](int code) {
        // exit_seen is cleared for this one write so that a shutdown in progress does not keep the
        // registers from being restored, and is put back afterwards. The result of the write is
        // ignored; the caller gets the code of the first failure.
        bool was = exit_seen;
        exit_seen = false;
        jtagWrite(SRC, E, loc, port, {{0x20, r20}, {0x1F, r1f}});
        exit_seen = was;
        return code;
    };
    if (rc != 0) {
        if (rc == diag_rc::WRITE_REFUSED)
            TR(E, loc, port, wrap_text::UNABLE_TO_RESET_CHIP_PORT_SWJTAGWRITE, rc);
        // After a refused write the registers are taken as unchanged, so no restore is tried.
        return rc == diag_rc::WRITE_REFUSED ? rc : restore(rc);
    }
    // The values are not looked at, but a failed read here counts as a failed reset and restores
    // both registers.
    rc = jtagRead(SRC, E, loc, port, addrs, v);
    if (rc != 0) return restore(rc);
    pause(1);
    TR(E, loc, port, wrap_text::TURNING_OFF_FULL_LINK_DISABLE_BIT, E, turnOffFLD);
    TR(E, loc, port, wrap_text::TURNING_ON_LINK_ENABLE_BIT_IN, E, turnOnLE);
    rc = jtagWrite(SRC, E, loc, port, {{0x20, turnOffFLD}, {0x1F, turnOnLE}});
    if (rc != 0) return restore(rc);
    rc = jtagRead(SRC, E, loc, port, addrs, v);
    if (rc != 0) return rc;
    pause(1);
    return 0;
}

// Lets the adapter's service processor test the link and judges by the return code of its answer.
// The adapter has ports 0 and 1. A failed test is logged; a request that got no usable answer
// returns its code without a log entry.
int Diags::wrapTestFromAdapter(loc_id_t& loc, int port) {
    const char* E = wrap_text::FN_WRAP_TEST_FROM_ADAPTER;
    if (loc.chip > 7 || port < 0 || port > 1) return diag_rc::CHECK_FAILED;
    FRU_loc_id_t f = endFru(loc);
    f.port = unsigned(port);
    // The first byte is fixed and the last names the port; the same bytes go to the trace and to
    // the request.
    const uint8_t route[8] = {0x0F, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(port)};
    TR(E, loc, port, wrap_text::INITIATING_THE_TEST_ON_THE_ADAPTER, E);
    TR(E, loc, port, wrap_text::LOCATION_ID_NETWORK_PLANE_TYPE_FRAME, E, int(loc.network),
       int(loc.plane), int(loc.type), int(loc.frame), int(loc.uid), int(loc.chip), port);
    time_t start = ::time(nullptr);
    TR(E, loc, port, wrap_text::CALLING_VERIFYLINKDATA_LOC_ID_TEST_COUNT,
       calendarText(start).c_str(), 2, 3, 0x0E, port, route[0], route[1], route[2], route[3],
       route[4], route[5], route[6], route[7], 0);
    TR(E, loc, port, diag_text::WAITING_FOR_RESPONSE_TO_VERIFYLINKDATA, E);
    MSG* reply = nullptr;
    int rc = verifyLinkData(SRC, E, loc, port, 0x0E, route, reply);
    if (rc != 0) {
        if (rc == diag_rc::READ_REFUSED)
            TR(E, loc, port, wrap_text::VERIFY_LINK_OPERATION_FAILED_RC, E, rc);
        return rc;
    }
    time_t end = ::time(nullptr);
    TR(E, loc, port, wrap_text::CHECKING_THE_RESULTS_RECEIVED_FROM_THE, calendarText(end).c_str(),
       difftime(end, start));
    // Read now because the reply is deleted before the code is judged. The traces in between do
    // not influence the result.
    int test_rc = reply->GetRet();
    // A reply of another type has no such bytes, so the dump is skipped and its return code still
    // counts.
    if (auto* csp = dynamic_cast<CSP_MSG*>(reply)) {
        const uint8_t* b = csp->csp.b;
        TR(E, loc, port, wrap_text::CSP_RETURNED_VALUES, E);
        // Eleven lines of eight bytes, offsets 0 to 87.
        for (int o = 0; o < 88; o += 8)
            TR(E, loc, port, wrap_text::T_0X_0X_0X, o, o, b[o], b[o + 1], b[o + 2], b[o + 3],
               b[o + 4], b[o + 5], b[o + 6], b[o + 7]);
        traceVerifyAnswer(SRC, E, loc, port, b);
    }
    delete reply;
    if (test_rc == 0) {
        TR(E, loc, port, diag_text::COMPLETED_WITH_A_RETURN_CODE, E, 0);
        return 0;
    }
    TR(E, loc, port, wrap_text::VERIFYLINKDATA_TEST_FAILED_ON_THE_LINK, E, int(loc.frame),
       int(loc.uid), int(loc.chip));
    TR(E, loc, port, wrap_text::VERIFYLINKDATA_RETURN_CODE_0X, E, unsigned(test_rc));
    unsigned char secondary[EXT_BUFFER_SIZE];
    // The adapter's own location names no switch chip: no extended data.
    std::memset(secondary, 0, sizeof secondary);
    logEntry(0xF203, f.toLong(), wrap_text::WRAP_TEST,
             reinterpret_cast<const unsigned char*>(kElaData),
             static_cast<unsigned>(std::strlen(kElaData)), secondary, 0);
    return diag_rc::WRAP_FAILED;
}
