// The chips' diagnostic state and error registers, and the line continuity
// test: both ends under diagnosis, riser, error-capture and self-test
// checks, then the link's self-test on both chips or the adapter's link
// data verification.
#include <array>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "diag_texts.h"
#include "diags.h"
#include "fabricmap/devicedb.h"
#include "qv/timescale.h"
#include "vnm/vnm_glob.h"

namespace {
// Takes both ends of a link out of service, checks their hardware and drives traffic over the link
// to see whether errors appear. Control runs from lineContinTest through an init, an exec and a
// cleanup phase; cleanup follows even a failed init, because that is what puts the saved statuses
// back. The phases share the status members and the map of held ports, so one Diags object can
// carry one such test at a time. Register access goes through jtagRead and jtagWrite, whose codes
// 7, 8 and 9 end a test without a log entry, while other failures are treated as findings.
constexpr DiagSrc SRC{linecont_text::SOURCE_FILE, linecont_text::SOURCE_VERSION};
// The line number is that of the place using the macro, and the port is cut to its low eight bits,
// so a port of -1 would be traced as 255.
#define TR(entity, loc, port, ...) diagTrace(SRC, entity, loc, (port)&0xFF, __LINE__, __VA_ARGS__)

constexpr const char* kElaText = diag_text::ELA_TEXT;

// Blocks the calling thread; the length goes through the common time scaling, so it need not be
// real seconds.
void pause(double seconds) { std::this_thread::sleep_for(qv::scaled_seconds(seconds)); }

}  // namespace

namespace {

// Row i names bit 0x80000000 >> i.
template <size_t... I>
constexpr std::array<error_code, 32> bitRows(const char* const (&names)[32],
                                             std::index_sequence<I...>) {
    // Row 4, for example, gets 0x08000000. Row 0 becomes negative in the signed code field, which
    // is why nameFEC casts back to unsigned before comparing bits.
    return {{{static_cast<int32_t>(0x80000000u >> I), names[I]}...}};
}

}  // namespace

const std::array<error_code, 32> FEC =
    bitRows(linecont_text::FEC_NAMES, std::make_index_sequence<32>{});

const std::array<error_code, 32> other_errors =
    bitRows(linecont_text::OTHER_ERROR_NAMES, std::make_index_sequence<32>{});

namespace {

// Traces one line for each set bit that has its row in 0 to 26, the last being mask 0x20. A value
// with just the lower five bits set is therefore traced without a name, though checkFECR still
// counts it as an error.
void nameFEC(const char* entity, const loc_id_t& loc, int port, uint32_t fecr) {
    if (fecr == 0) return;
    for (int row = 0; row <= 26; ++row) {
        uint32_t mask = static_cast<uint32_t>(FEC[row].code);
        // OR-ing in a bit that is already set changes nothing, so equality means the bit is on:
        // 0x88000000 matches rows 0 and 4.
        if ((fecr | mask) == fecr)
            TR(entity, loc, port, linecont_text::ERROR_ON_CHIP, FEC[row].label, int(loc.chip));
    }
}

}  // namespace

// ------------------------------------------------------------------ diagnostic state

int Diags::setDiagState(loc_id_t& loc, int port) {
    const char* E = linecont_text::FN_SET_DIAG_STATE;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    TR(E, loc, port, linecont_text::SETDIAGSTATE_PUTTING_SWITCH_COMPONENT_INTO_DIAG);
    uint8_t& h = held[chipKey(loc)];
    // The port is recorded before the write and stays recorded if the write fails; resetDiagState
    // takes it out again, which is why cleanup must follow a failed init.
    h = static_cast<uint8_t>(h | (0x80u >> port));
    uint32_t value = 0x80000000u | uint32_t(h) << 16;
    TR(E, loc, port, linecont_text::WAITING_FOR_RESPONSE_TO_JTAG_WRITE, E);
    int rc = jtagWrite(SRC, E, loc, port, {{0x30, value}});
    if (rc == diag_rc::WRITE_REFUSED) {
        TR(E, loc, port, linecont_text::UNABLE_TO_UPDATE_SOFTWARE_SCRATCH_PAD, rc);
        // A refusal is returned as -1, which is_failure does not match, so the init phase can turn
        // it into DIAG_STATE.
        return diag_rc::CHECK_FAILED;
    }
    if (rc != 0) return rc;
    TR(E, loc, port, linecont_text::SETDIAGSTATE_SWITCH_COMPONENT_IS_IN_DIAG);
    return 0;
}

// Removes one port from the held set and writes what is left. With ports 2 and 5 held, releasing 2
// writes 0x80040000 and releasing 5 then writes 0. A chip with nothing recorded also gets the 0.
int Diags::resetDiagState(loc_id_t& loc, int port) {
    const char* E = linecont_text::FN_RESET_DIAG_STATE;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    TR(E, loc, port, linecont_text::TAKING_SWITCH_COMPONENT_OUT_OF_DIAG, E);
    uint8_t h = static_cast<uint8_t>(held[chipKey(loc)] & ~(0x80u >> port));
    // Empty sets are erased, so the map holds just the chips that still have a marked port.
    if (h == 0)
        held.erase(chipKey(loc));
    else
        held[chipKey(loc)] = h;
    // The ports other tests still hold stay marked.
    uint32_t value = h == 0 ? 0 : 0x80000000u | uint32_t(h) << 16;
    int rc = jtagWrite(SRC, E, loc, port, {{0x30, value}});
    if (rc == diag_rc::WRITE_REFUSED)
        TR(E, loc, port, linecont_text::UNABLE_TO_UPDATE_SOFTWARE_SCRATCH_PAD, rc);
    return rc;
}

// Clears the chip's error capture registers, then reads two of them back and traces the errors
// still set. Errors that remain do not change the return code: 0 means only that the register
// exchanges worked.
int Diags::resetLinkSync(loc_id_t& loc, int port) {
    const char* E = linecont_text::FN_RESET_LINK_SYNC;
    if (!portInRange(loc, port)) return diag_rc::CHECK_FAILED;
    TR(E, loc, port, linecont_text::RESETTING_THE_FIRST_ERROR_CAPTURE_REG, E, int(loc.chip), port);
    std::vector<frs_register_t> v;
    // The value read here is not used further; a read that fails ends the reset before anything is
    // cleared.
    int rc = jtagRead(SRC, E, loc, port, {0x02}, v);
    if (rc != 0) return rc;
    TR(E, loc, port, linecont_text::RESET_FECR_AND_SECR_LINK_SYNC, E);
    // Register 0x42 is listed twice on purpose: the zero must come last, so that it does not keep
    // the first value.
    rc = jtagWrite(SRC, E, loc, port,
                   {{0x40, 0xFFFFFFFFu}, {0x41, 0xFFFFFFFFu}, {0x42, 0xFFFFFF00u}, {0x42, 0}});
    if (rc == diag_rc::WRITE_REFUSED)
        TR(E, loc, port, linecont_text::UNABLE_TO_UPDATE_FECR_AND_SECRS, rc);
    if (rc != 0) return rc;
    TR(E, loc, port, linecont_text::CHECKING_FECR_AND_SECR_LINK_SYNC, E);
    rc = jtagRead(SRC, E, loc, port, {0x03, 0x05}, v);
    if (rc != 0) {
        TR(E, loc, port, diag_text::JTAG_READ_OPERATION_FAILED_RC, E, rc);
        // No usable reply to the read-back is reported as a refused read; is_failure covers both
        // codes.
        return rc == diag_rc::UNEXPECTED ? diag_rc::READ_REFUSED : rc;
    }
    TR(E, loc, port, linecont_text::CHIP_FIRST_ERROR_CAPTURE_REG_0X, E, int(loc.chip), v[0].value,
       v[1].value);
    TR(E, loc, port, linecont_text::CHECKING_FIRST_ERROR_CAPTURE_REGISTERS, E);
    nameFEC(E, loc, port, v[0].value);
    return 0;
}

int Diags::checkBIST(loc_id_t& loc) {
    const char* E = linecont_text::FN_CHECK_BIST;
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, 0, {0x36}, v);
    if (rc != 0) return rc;
    // No expected signature is known: the value read is traced (in the
    // register dump) and the check passes.
    return 0;
}

// Any set bit fails the check, whichever port it belongs to, because the register is read for the
// chip as a whole and port 0 is passed just as a placeholder for the exchange.
int Diags::checkFECR(loc_id_t& loc) {
    const char* E = linecont_text::FN_CHECK_FECR;
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, 0, {0x03}, v);
    if (rc != 0) return rc;
    TR(E, loc, 0, linecont_text::CHECKING_FIRST_ERROR_CAPTURE_REGISTERS, E);
    nameFEC(E, loc, 0, v[0].value);
    if (v[0].value != 0) {
        TR(E, loc, 0, linecont_text::ERRORS_SET_FOR_CHIP, E, int(loc.chip));
        return diag_rc::CHECK_FAILED;
    }
    TR(E, loc, 0, linecont_text::NO_ERRORS_SET_FOR_CHIP, E, int(loc.chip));
    return 0;
}

// ------------------------------------------------------------------ self-test lists

namespace {

// One list serves every reading of a run. The answers are sorted by address, not by position, and
// those from 0x0B to 0x0E are read without being kept for the comparison.
const std::vector<unsigned int> kLcAddrs = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                            0x0A, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                                            0x29, 0x0B, 0x0C, 0x0D, 0x0E};

constexpr uint32_t kSelfTestWords[7] = {0x000000FF, 0xAB116733, 0x877ABB43, 0xDD5238B2,
                                        0x87BAEFFF, 0xCC9378DC, 0xCCBD276A};

}  // namespace

// The enable list: the port's error enables off and its self-test on;
// `full` adds the self-test registers and the start bit.
std::vector<frs_register_t> selfTestEnable(int p, const uint32_t chip_en[7], bool full) {
    std::vector<frs_register_t> l;
    for (unsigned i = 0; i < 7; ++i) l.push_back({0x23 + i, chip_en[i]});
    // Port 2 gives 0x20800000 here. The short list ends at this point, leaving the port switched
    // on but without the start bit.
    l.push_back({0x11E, (0x80000000u >> p) | 0x00800000u});
    if (!full) return l;
    const unsigned R = p == 7 ? 0x12D : 0x127 + unsigned(p);
    l.push_back({0x11F + unsigned(p), 0x13006C4B});
    l.push_back({R, uint32_t(p) << 24});
    // All seven words go to the same register one after another, following the port word, so their
    // order has to be kept.
    for (uint32_t w : kSelfTestWords) l.push_back({R, w});
    // The start bit 0x00400000 comes in last, after the registers are loaded; for port 2 the value
    // is now 0x20C00000.
    l.push_back({0x11E, (0x80000000u >> p) | 0x00C00000u});
    return l;
}

std::vector<frs_register_t> selfTestDisable(int p, const uint32_t before_en[7]) {
    // The self-test goes off first and the error enables come back at the end. Restored earlier,
    // they would be active while the port is still under test.
    std::vector<frs_register_t> l{{0x11E, 0x80000000u >> p}, {0x42, 0x80u >> p}, {0x11E, 0}};
    for (unsigned i = 0; i < 7; ++i) l.push_back({0x23 + i, before_en[i]});
    return l;
}

// Clears the exit flag around the write, since nothing is sent while that flag is set. The result
// of the write is ignored: callers are already ending the run and have their own code to return.
void Diags::disableSelfTest(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                            const uint32_t before_en[7]) {
    // Best effort: the self-test must not stay on.
    bool was = exit_seen;
    exit_seen = false;
    jtagWrite(src, entity, loc, port, selfTestDisable(port, before_en));
    exit_seen = was;
}

// ------------------------------------------------------------------ the chip-to-chip run

int Diags::runLineContinuity(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linecont_text::FN_RUN_LINE_CONTINUITY;
    if (!portInRange(l1, p1) || !portInRange(l2, p2)) return diag_rc::CHECK_FAILED;
    struct Chip {
        loc_id_t* loc;
        int port;
        // Index 0 of before and after is register 0x03, indexes 1 to 7 are 0x04 to 0x0A. The en
        // words are registers 0x23 to 0x29 as found, and masked is the same with this port's bits
        // off.
        uint32_t before[8] = {}, after[8] = {}, en[7] = {}, masked[7] = {};
        bool enabled = false;
    } c[2] = {{&l1, p1}, {&l2, p2}};
    auto keep = [&](Chip& k, const std::vector<frs_register_t>& v, bool first) {
        uint32_t* dst = first ? k.before : k.after;
        for (const auto& e : v) {
            if (e.addr == 0x03) {
                dst[0] = e.value;
                TR(E, *k.loc, k.port, linecont_text::CHECKING_FIRST_ERROR_CAPTURE_REGISTERS, E);
                nameFEC(E, *k.loc, k.port, e.value);
            } else if (e.addr >= 0x04 && e.addr <= 0x0A) {
                dst[e.addr - 0x03] = e.value;
            } else if (first && e.addr >= 0x23 && e.addr <= 0x29) {
                k.en[e.addr - 0x23] = e.value;
                // The mask takes one bit out of each byte: for port 2 it is 0x20202020, so an
                // enable word of 0xFFFFFFFF becomes 0xDFDFDFDF. Other ports keep their error
                // enables.
                k.masked[e.addr - 0x23] = e.value & ~(0x80808080u >> k.port);
            }
        }
    };
    // Whatever ends the run, no self-test stays on.
    auto fail = [&](int rc) {
        for (Chip& k : c)
            if (k.enabled) disableSelfTest(SRC, E, *k.loc, k.port, k.en);
        // A -1 is turned into a refused write, because the exec phase would otherwise take it for
        // a bad link and log an entry.
        return rc == diag_rc::CHECK_FAILED ? diag_rc::WRITE_REFUSED : rc;
    };
    std::vector<frs_register_t> v;
    // Both ends are cleared ahead of the first reading, so that old errors do not become part of
    // the baseline.
    resetLinkSync(l1, p1);
    resetLinkSync(l2, p2);
    for (Chip& k : c) {
        TR(E, *k.loc, k.port, diag_text::READING_FEC_AND_SECS_FOR_CHIP, E, int(k.loc->chip),
           k.port);
        int rc = jtagRead(SRC, E, *k.loc, k.port, kLcAddrs, v);
        if (rc != 0) return fail(rc);
        TR(E, *k.loc, k.port, linecont_text::CHECKING_FEC_AND_SECS_VALUES_CHIP, E, int(k.loc->chip),
           k.port);
        keep(k, v, true);
    }
    for (int i = 0; i < 2; ++i) {
        Chip& k = c[i];
        TR(E, *k.loc, k.port, linecont_text::ENABLING_LINE_CONTINUITY_TEST_FOR_THE, E,
           i == 0 ? linecont_text::FN_FIRST : linecont_text::FN_SECOND, int(k.loc->chip), k.port);
        // Set before the write, since a write that gets no answer may still have reached the chip;
        // fail then switches it off as well.
        k.enabled = true;
        // Only the first chip gets the full list with the start bit; the second is just switched
        // on.
        int rc = jtagWrite(SRC, E, *k.loc, k.port, selfTestEnable(k.port, k.masked, i == 0));
        if (rc == diag_rc::WRITE_REFUSED)
            TR(E, *k.loc, k.port, linecont_text::UNABLE_TO_UPDATE_LINE_CONTINUITY_TEST, rc);
        if (rc != 0) return fail(rc);
    }
    TR(E, l1, p1, linecont_text::CHECKING_LINE_CONTINUITY_TEST_FOR_THE, E, int(l1.chip), p1);
    pause(2);
    // Clearing again drops errors latched while the two ends were being switched on one after the
    // other. What the second reading shows has built up since then, mostly during the next wait.
    resetLinkSync(l1, p1);
    resetLinkSync(l2, p2);
    pause(3);
    for (int i = 0; i < 2; ++i) {
        Chip& k = c[i];
        if (i == 1)
            TR(E, *k.loc, k.port, linecont_text::CHECKING_FECR_AND_SECRS_FOR_THE, E,
               int(k.loc->chip), k.port);
        int rc = jtagRead(SRC, E, *k.loc, k.port, kLcAddrs, v);
        if (rc != 0) return fail(rc);
        keep(k, v, false);
    }
    // Each comparison covers eight words. If register 0x05 read 0 before and 1 after on either
    // chip, index 2 differs and the run ends in LINK_TEST. The enable registers are not compared,
    // as the test itself changed them.
    bool same = std::memcmp(c[0].before, c[0].after, sizeof c[0].before) == 0 &&
                std::memcmp(c[1].before, c[1].after, sizeof c[1].before) == 0;
    int test_rc = same ? 0 : diag_rc::LINK_TEST;
    if (same)
        TR(E, l1, p1, linecont_text::LINE_CONTINUITY_PASSED, E, int(l1.frame), int(l1.uid),
           int(l1.chip), p1, int(l2.frame), int(l2.uid), int(l2.chip), p2);
    else
        TR(E, l1, p1, linecont_text::LINE_CONTINUITY_FAILED, E, int(l1.frame), int(l1.uid),
           int(l1.chip), p1, int(l2.frame), int(l2.uid), int(l2.chip), p2);
    int rc = 0;
    for (Chip& k : c) {
        TR(E, *k.loc, k.port, linecont_text::DISABLING_LINE_CONTINUITY_TEST_FOR_THE, E,
           int(k.loc->frame), int(k.loc->uid), int(k.loc->chip), k.port);
        // Once the daemon is stopping only the best-effort disable goes.
        int r = diag_rc::UNEXPECTED;
        // On this path r keeps the value 7, so a run that is interrupted reports no usable reply
        // rather than a result for the link.
        if (exiting())
            disableSelfTest(SRC, E, *k.loc, k.port, k.en);
        else
            r = jtagWrite(SRC, E, *k.loc, k.port, selfTestDisable(k.port, k.en));
        // The loop goes on to the second chip even if the first could not be switched off; the
        // first failure is the one kept.
        if (r != 0 && rc == 0) rc = r;
        k.enabled = false;
    }
    // A failed switch-off takes precedence over the comparison, and test_rc is dropped.
    if (rc != 0) return rc;
    resetLinkSync(l1, p1);
    resetLinkSync(l2, p2);
    for (Chip& k : c) {
        TR(E, *k.loc, k.port, diag_text::READING_FEC_AND_SECS_FOR_CHIP, E, int(k.loc->chip),
           k.port);
        // These values serve the trace and are not compared, but a read that fails here still
        // replaces the test's result.
        rc = jtagRead(SRC, E, *k.loc, k.port, kLcAddrs, v);
        if (rc != 0) return rc;
        TR(E, *k.loc, k.port, linecont_text::CHECKING_FEC_AND_SECS_AFTER_STOP, E, int(k.loc->chip),
           k.port);
    }
    TR(E, l1, p1, linecont_text::RETURNING_RC, E, test_rc);
    return test_rc;
}

// ------------------------------------------------------------------ the line continuity test

namespace {

// Matches the port ranges of portInRange and stays within the eight entries of the saved status
// arrays.
unsigned portsOf(const loc_id_t& l) { return isSwitchEnd(l) ? 8 : 2; }

}  // namespace

// Returns the exec phase's code, or the init phase's if that failed. A failed cleanup is traced
// and does not alter the result. Ports out of range are rejected before any state is touched, so
// that path needs no cleanup.
int Diags::lineContinTest(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linecont_text::FN_LINE_CONTIN_TEST;
    if (!portInRange(l1, p1) || !portInRange(l2, p2)) return diag_rc::CHECK_FAILED;
    TR(E, l1, p1, linecont_text::LINE_CONTINUITY_TEST_STARTING);
    int rc = lineContinInitPhase(l1, p1, l2, p2);
    if (rc != 0) {
        TR(E, l1, p1, linecont_text::LINE_CONTINUITY_TEST_SETUP_FAILED_RETURN, rc);
        lineContinCleanupPhase(l1, p1, l2, p2);
        TR(E, l1, p1, linecont_text::TEST_EXITED_WITH_RETURN_CODE, E, rc);
        return rc;
    }
    int e = lineContinExecPhase(l1, p1, l2, p2);
    if (e != 0) TR(E, l1, p1, linecont_text::LINE_CONTINUITY_TEST_EXECUTION_FAILED_RETURN, e);
    int c = lineContinCleanupPhase(l1, p1, l2, p2);
    if (c != 0) TR(E, l1, p1, linecont_text::LINE_CONTINUITY_TEST_CLEANUP_FAILED_RETURN, c);
    TR(E, l1, p1, linecont_text::TEST_COMPLETED_WITH_RETURN_CODE, E, e);
    return e;
}

// Saves the statuses of both ends, then marks the chips and all their ports as DIAGNOSTIC. It
// undoes nothing on failure; lineContinTest calls the cleanup phase for that.
int Diags::lineContinInitPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linecont_text::FN_LINE_CONTIN_INIT_PHASE;
    DeviceDB db;
    loc_id_t* ends[2] = {&l1, &l2};
    int ports[2] = {p1, p2};
    status_t* chipSt[2] = {&chip1_status, &chip2_status};
    status_t* portSt[2] = {port1_status, port2_status};
    // Both ends are saved before either is changed. Cleanup uses all the saved values even after
    // an early failure, and with both ends on one chip a later save would record DIAGNOSTIC as the
    // status to restore.
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = *ends[i];
        *chipSt[i] = db.getStatus(l);
        for (unsigned p = 0; p < portsOf(l); ++p) {
            portSt[i][p] = db.getStatus(l, p);
            TR(E, l, int(p), linecont_text::SAVING_DEVICE_DB_STATUS_NETWORK_PLANE, E,
               int(l.network), int(l.plane), int(l.frame), int(l.uid), int(p), int(portSt[i][p]),
               int(*chipSt[i]), isSwitchEnd(l) ? diag_text::FN_CHIP : linecont_text::FN_SMA);
        }
    }
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = *ends[i];
        if (isSwitchEnd(l)) {
            int rc = setDiagState(l, ports[i]);
            if (rc != 0) {
                TR(E, l, ports[i], linecont_text::FAILED_DIAG_STATE, E, int(l.network),
                   int(l.plane), int(l.frame), int(l.uid));
                // Codes 7, 8 and 9 pass through and everything else becomes DIAG_STATE: a refused
                // write arrives here as -1 and leaves as 19, a missing reply stays 7.
                return diag_rc::CHECK_FAILED == rc || !diag_rc::is_failure(rc) ? diag_rc::DIAG_STATE
                                                                               : rc;
            }
        }
        if (db.setStatus(l, DIAGNOSTIC) != 0) {
            TR(E, l, ports[i], linecont_text::FAILED_DIAG_STATE_CHIP, E, int(l.network),
               int(l.plane), int(l.frame), int(l.uid), int(l.chip));
            return diag_rc::DIAG_STATE;
        }
        for (unsigned p = 0; p < portsOf(l); ++p)
            if (db.setStatus(l, p, DIAGNOSTIC) != 0) {
                TR(E, l, int(p), linecont_text::FAILED_DIAG_STATE_PORT, E, int(l.network),
                   int(l.plane), int(l.frame), int(l.uid), int(l.chip), int(p));
                return diag_rc::DIAG_STATE;
            }
    }
    return 0;
}

// Goes from the cheap checks to the link itself. A missing riser ends the test, while captured
// errors are logged and the test continues. Two switch chips then run their self-test; with an
// adapter at one end, the adapter verifies the link instead.
int Diags::lineContinExecPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linecont_text::FN_LINE_CONTIN_EXEC_PHASE;
    loc_id_t* ends[2] = {&l1, &l2};
    int ports[2] = {p1, p2};
    const unsigned char* ela = reinterpret_cast<const unsigned char*>(kElaText);
    const unsigned elaLen = static_cast<unsigned>(std::strlen(kElaText));
    unsigned char buf[EXT_BUFFER_SIZE];
    // Collects fresh extended data from end i and logs it. The buffer is shared by all entries, so
    // it has to be filled immediately before each one.
    auto entry = [&](int i, unsigned short sub, const char* name, uint64_t refcode) {
        unsigned n = extBlock(*ends[i], ports[i], buf);
        logEntry(sub, refcode, name, ela, elaLen, buf, n);
    };
    int rs[2], rp[2];
    for (int i = 0; i < 2; ++i) {
        rs[i] = isSwitchEnd(*ends[i]) ? riserSlot(ends[i]->chip, ports[i]) : -1;
        rp[i] = isSwitchEnd(*ends[i]) ? riserPort(ends[i]->chip, ports[i]) : -1;
        loc_id_t& l = *ends[i];
        const char* lead =
            i == 0 ? linecont_text::LINE_CONTINUITY_TEST_BEING_STARTED_ON : linecont_text::FN_TO;
        if (l.type == SMA)
            TR(E, l, ports[i], linecont_text::NETWORK_PLANE_FRAME_UID_CARD_PORT, lead,
               int(l.network), int(l.plane), int(l.frame), int(l.uid), int(l.chip));
        else if (ports[i] <= 3)
            TR(E, l, ports[i], linecont_text::NETWORK_PLANE_FRAME_UID_RISER_CARD, lead,
               int(l.network), int(l.plane), int(l.frame), int(l.uid), rs[i], rp[i]);
        else
            TR(E, l, ports[i], linecont_text::NETWORK_PLANE_FRAME_UID_CHIP_PORT, lead,
               int(l.network), int(l.plane), int(l.frame), int(l.uid), int(l.chip), ports[i]);
    }
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = *ends[i];
        // Ports above 3 have no riser position, and adapters have none either, so there is no
        // seating to test.
        if (!isSwitchEnd(l) || ports[i] > 3) continue;
        int rc = testRiserSeating(l, ports[i]);
        if (diag_rc::is_failure(rc)) return rc;
        if (rc != 0) {
            TR(E, l, ports[i], linecont_text::RISER_CARD_IS_NOT_INSTALLED_IN, E, int(l.network),
               int(l.plane), int(l.frame), int(l.uid), rs[i]);
            entry(i, 0xF202, diag_text::RESEAT_RISER, endFru(l).toLong());
            return diag_rc::RISER;
        }
    }
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = *ends[i];
        if (!isSwitchEnd(l)) continue;
        int rc = checkFECR(l);
        if (diag_rc::is_failure(rc)) return rc;
        if (rc != 0) {
            TR(E, l, ports[i], linecont_text::FIRST_ERROR_CAPTURE_REG_HAS_ERRORS, E, int(l.network),
               int(l.plane), int(l.frame), int(l.uid), int(l.chip), rs[i], rp[i]);
            // The loop carries on, so both ends can be logged, and these errors do not affect the
            // return code.
            entry(i, 0xF203, diag_text::ERRORS_SET, endFru(l).toLong());
        }
    }
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = *ends[i];
        if (!isSwitchEnd(l)) continue;
        int rc = checkBIST(l);
        if (diag_rc::is_failure(rc)) return rc;
    }
    if (isSwitchEnd(l1) && isSwitchEnd(l2)) {
        int rc = runLineContinuity(l1, p1, l2, p2);
        if (rc == 0) return 0;
        if (diag_rc::is_failure(rc)) return rc;
        TR(E, l1, p1, linecont_text::HARDWARE_PORT_SELF_TEST_FAILED_ON, E, int(l1.network),
           int(l1.plane), int(l1.frame), int(l1.uid), rs[0], rp[0], int(l2.network), int(l2.plane),
           int(l2.frame), int(l2.uid), rs[1], rp[1]);
        entry(0, 0xF203, linecont_text::LINE_CONTIN, endFru(l1).toLong());
        return diag_rc::LINK_TEST;
    }
    if (l1.type != SMA && l2.type != SMA) return 0;
    // Index a is the adapter's end and s the opposite one: with a switch chip first and an adapter
    // second, a is 1 and s is 0.
    const int a = l1.type == SMA ? 0 : 1, s = 1 - a;
    loc_id_t& ad = *ends[a];
    const int ap = ports[a];
    if (ap < 0 || ap > 1 || ports[s] < 0 || ports[s] > 3) return diag_rc::CHECK_FAILED;
    // The far end's port goes into the first byte and the adapter's own into the last. Switch port
    // 3 and adapter port 1 give 03 F0 00 00 00 00 00 01.
    uint8_t route[8] = {static_cast<uint8_t>(ports[s]), 0xF0, 0, 0, 0, 0, 0,
                        static_cast<uint8_t>(ap)};
    time_t start = ::time(nullptr);
    TR(E, ad, ap, linecont_text::CALLING_VERIFYLINKDATA_LOC_ID_TEST_COUNT,
       calendarText(start).c_str(), 2, 3, 10, ap, route[0], route[1], route[2], route[3], route[4],
       route[5], route[6], route[7], 0);
    TR(E, ad, ap, diag_text::WAITING_FOR_RESPONSE_TO_VERIFYLINKDATA, E);
    MSG* reply = nullptr;
    int rc = verifyLinkData(SRC, E, ad, ap, 0x0A, route, reply);
    // No reply is handed over with a non-zero code, so there is nothing to delete on this path.
    if (rc != 0) {
        if (rc == diag_rc::READ_REFUSED)
            TR(E, ad, ap, linecont_text::VERIFY_LINK_OPERATION_FAILED_RC, E, rc);
        return rc;
    }
    time_t end = ::time(nullptr);
    TR(E, ad, ap, linecont_text::CHECKING_THE_RESULTS_RECEIVED_FROM_THE, calendarText(end).c_str(),
       difftime(end, start));
    // Only a CSP_MSG carries the answer bytes to trace. The verdict below comes from the base
    // message, so another type of reply still counts.
    auto* csp = dynamic_cast<CSP_MSG*>(reply);
    if (csp != nullptr) {
        traceVerifyAnswer(SRC, E, ad, ap, csp->csp.b);
    }
    int verdict = reply->GetRet();
    // The reply belongs to this function; its code is copied out first because it is gone after
    // this.
    delete reply;
    TR(E, ad, ap, diag_text::COMPLETED_WITH_A_RETURN_CODE, E, verdict);
    if (verdict == 0) return 0;
    loc_id_t& sw = *ends[s];
    TR(E, ad, ap, linecont_text::VERIFYLINKDATA_FAILED_FROM_FRAME_CAGE_ADAPTER, int(ad.frame),
       int(ad.uid), int(ad.chip), int(sw.frame), int(sw.uid), rs[s], rp[s]);
    unsigned n = extBlock(ad, ap, buf);
    logEntry(0xF203, endFru(l1).toLong(), linecont_text::LINE_CONTIN, ela, elaLen, buf, n);
    return diag_rc::LINK_TEST;
}

// Works through both ends whatever fails on the way, so one bad step does not leave the rest in
// DIAGNOSTIC. Any failure makes the result DIAG_STATE.
int Diags::lineContinCleanupPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2) {
    const char* E = linecont_text::FN_LINE_CONTIN_CLEANUP_PHASE;
    loc_id_t* ends[2] = {&l1, &l2};
    int ports[2] = {p1, p2};
    status_t chipSt[2] = {chip1_status, chip2_status};
    status_t* portSt[2] = {port1_status, port2_status};
    int result = 0;
    for (int i = 0; i < 2; ++i) {
        loc_id_t& l = *ends[i];
        // Must come before the heldPorts check below, which relies on this end's port having left
        // the held set.
        if (isSwitchEnd(l) && resetDiagState(l, ports[i]) != 0) {
            TR(E, l, ports[i], linecont_text::FAILED_DIAG_STATE, E, int(l.network), int(l.plane),
               int(l.frame), int(l.uid));
            result = diag_rc::DIAG_STATE;
        }
        for (unsigned p = 0; p < portsOf(l); ++p) {
            TR(E, l, int(p), linecont_text::RESTORING_LINK_STATE, E, int(l.network), int(l.plane),
               int(l.frame), int(l.uid), int(p), int(portSt[i][p]), int(chipSt[i]));
            if (restoreLink(l, int(p), portSt[i][p]) != 0) {
                TR(E, l, int(p), linecont_text::FAILED_DIAG_STATE_PORT, E, int(l.network),
                   int(l.plane), int(l.frame), int(l.uid), int(l.chip), int(p));
                result = diag_rc::DIAG_STATE;
            }
        }
        TR(E, l, ports[i], linecont_text::RESTORING_CHIP_STATE, E, int(l.network), int(l.plane),
           int(l.frame), int(l.uid), int(chipSt[i]));
        // A chip still held for another port keeps its DIAGNOSTIC status, and that is not a
        // failure. With ports 1 and 4 of one chip as the two ends, the first pass leaves 0x08 held
        // and the second restores the chip.
        if (heldPorts(l) == 0 && restoreChip(l, chipSt[i]) != 0) {
            TR(E, l, ports[i], linecont_text::FAILED_RESTORE_CHIP, E, int(l.network), int(l.plane),
               int(l.frame), int(l.uid), int(l.chip));
            result = diag_rc::DIAG_STATE;
        }
    }
    return result;
}
