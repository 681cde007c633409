// The wrap tests: a chip port's self-test through a wrap plug, its start
// and cancel requests, the adapter's wrap test through its service
// processor, and the bounce of a chip port's link.
#include <cstring>
#include <ctime>
#include <thread>

#include "diags.h"
#include "fabricmap/devicedb.h"
#include "qv/timescale.h"

namespace {
constexpr DiagSrc SRC{"vnm_diag/wrapTest", "1.27"};
#define TR(entity, loc, port, ...) diagTrace(SRC, entity, loc, (port)&0xFF, __LINE__, __VA_ARGS__)

const char kElaData[] = "Res Class:S\nResource Name:SRC";

void pause(double seconds) { std::this_thread::sleep_for(qv::scaled_seconds(seconds)); }

bool chipPortInRange(const loc_id_t& l, int port) { return l.chip <= 7 && port >= 0 && port <= 7; }

uint64_t linkKey(const loc_id_t& l, int port) {
    return (uint64_t(l.frame) << 12 | uint64_t(l.uid) << 4 | l.chip) << 8 | unsigned(port & 0xFF);
}

}  // namespace

int Diags::wrapTest(loc_id_t& loc, int port) {
    const char* E = "wrapTest";
    int r = wrapTestExecPhase(loc, port);
    if (r != 0) {
        TR(E, loc, port, "Wrap Test execution failed, return code = %d\n", r);
        return r;
    }
    TR(E, loc, port, "Wrap Test execution completed successfully");
    return 0;
}

int Diags::wrapTestInitPhase(loc_id_t& loc, int port) {
    const char* E = "wrapTestInitPhase";
    if (!chipPortInRange(loc, port)) return diag_rc::CHECK_FAILED;
    TR(E, loc, port,
       "%s: Putting component into diag state: network %d, plane %d, frame %d, uid %d", E,
       int(loc.network), int(loc.plane), int(loc.frame), int(loc.uid));
    DeviceDB db;
    // The statuses as they were before the first start for this link.
    const uint64_t key = linkKey(loc, port);
    // The chip's status as before its first port's start.
    status_t chip = db.getStatus(loc);
    for (const auto& [k, saved] : wrapStatus)
        if (k >> 8 == key >> 8) chip = saved.chip;
    if (wrapStatus.find(key) == wrapStatus.end())
        wrapStatus[key] = SavedWrap{db.getStatus(loc, unsigned(port)), chip};
    int rc = setDiagState(loc, port);
    if (rc != 0) {
        TR(E, loc, port, "Switch Network Component, rc = %d", rc);
        wrapTestCleanupPhase(loc, port);
        return diag_rc::is_failure(rc) ? rc : diag_rc::DIAG_STATE;
    }
    uint8_t& w = wrapHeld[chipKey(loc)];
    w = static_cast<uint8_t>(w | (0x80u >> port));
    rc = db.setSwitchDiagState(loc, static_cast<unsigned short>(0x8000u | (0x80u >> port)));
    if (rc == 0) rc = db.setStatus(loc, unsigned(port), DIAGNOSTIC);
    if (rc != 0) {
        TR(E, loc, port, "Device Database could not be updated, rc = %d", rc);
        wrapTestCleanupPhase(loc, port);
        return diag_rc::DATABASE;
    }
    return 0;
}

int Diags::wrapTestCleanupPhase(loc_id_t& loc, int port) {
    const char* E = "wrapTestCleanupPhase";
    if (!chipPortInRange(loc, port)) return diag_rc::CHECK_FAILED;
    DeviceDB db;
    const uint64_t key = linkKey(loc, port);
    auto saved = wrapStatus.find(key);
    if (db.getStatus(loc, unsigned(port)) != DIAGNOSTIC && saved == wrapStatus.end() &&
        (heldPorts(loc) & (0x80u >> port)) == 0)
        return 0;
    int result = 0;
    resetLinkSync(loc, port);
    if (int rc = resetDiagState(loc, port); rc != 0) {
        TR(E, loc, port, "Switch Network Component, rc = %d", rc);
        result = -1;
    }
    uint8_t left = static_cast<uint8_t>(wrapHeld[chipKey(loc)] & ~(0x80u >> port));
    if (left == 0)
        wrapHeld.erase(chipKey(loc));
    else
        wrapHeld[chipKey(loc)] = left;
    int rc =
        db.setSwitchDiagState(loc, left == 0 ? 0 : static_cast<unsigned short>(0x8000u | left));
    if (rc != 0) {
        TR(E, loc, port, "setSwitchDiagState, rc = %d", rc);
        result = -1;
    }
    if (saved != wrapStatus.end()) {
        if (restoreLink(loc, port, saved->second.link) != 0) {
            TR(E, loc, port, "Device Database could not be updated, rc = %d", rc);
            result = -1;
        }
        if (left == 0) restoreChip(loc, saved->second.chip);
        wrapStatus.erase(saved);
    }
    return result;
}

int Diags::wrapTestExecPhase(loc_id_t& loc, int port) {
    const char* E = "wrapTestExecPhase";
    if (!chipPortInRange(loc, port)) return diag_rc::CHECK_FAILED;
    const int rs = riserSlot(loc.chip, port), rp = riserPort(loc.chip, port);
    FRU_loc_id_t f = endFru(loc);
    f.port = unsigned(port) & 0xF;
    f.chip = loc.chip;
    unsigned char secondary[EXT_BUFFER_SIZE];
    auto entry = [&](unsigned short sub, const char* name) {
        unsigned n = extBlock(loc, port, secondary);
        logEntry(sub, f.toLong(), name, reinterpret_cast<const unsigned char*>(kElaData),
                 sizeof kElaData - 1, secondary, n);
    };
    const int n = int(loc.network), pl = int(loc.plane), fr = int(loc.frame), u = int(loc.uid);
    int rc = port <= 3 ? testRiserSeating(loc, port) : 0;
    if (diag_rc::is_failure(rc)) return rc;
    if (rc != 0) {
        TR(E, loc, port,
           "%s: Riser card is not installed in: network %d, plane %d, frame %d, uid %d, riser slot "
           "%d riser port %d",
           E, n, pl, fr, u, rs, rp);
        entry(0xF302, "Reseat Riser");
        return diag_rc::RISER;
    }
    rc = checkFECR(loc);
    if (diag_rc::is_failure(rc)) return rc;
    if (rc != 0) {
        TR(E, loc, port,
           "%s: First Error Capture Reg. has errors reported for: network %d, plane %d, frame %d, "
           "uid %d, riser slot %d, riser port %d",
           E, n, pl, fr, u, rs, rp);
        entry(0xF303, "Errors Set  ");
    }
    rc = checkBIST(loc);
    if (diag_rc::is_failure(rc)) return rc;
    rc = wrapTestFromChip(loc, port);
    if (rc == 0) return 0;
    if (diag_rc::is_failure(rc)) return rc;
    TR(E, loc, port,
       "%s: wrapTestFromChip Failure: network %d plane %d frame %d uid %d  riser slot %d riser "
       "port "
       "%d, return code = %d",
       E, n, pl, fr, u, rs, rp, rc);
    entry(0xF303, "Wrap Test   ");
    return rc == diag_rc::NO_PLUG ? diag_rc::NO_PLUG : diag_rc::WRAP_FAILED;
}

int Diags::wrapTestFromChip(loc_id_t& loc, int port) {
    const char* E = "wrapTestFromChip";
    if (!chipPortInRange(loc, port)) return diag_rc::CHECK_FAILED;
    const int p = port, chip = int(loc.chip);
    const int rs = riserSlot(loc.chip, p), rp = riserPort(loc.chip, p);
    const std::vector<unsigned int> addrs = {0x03, 0x04,
                                             0x05, 0x06,
                                             0x07, 0x08,
                                             0x09, 0x0A,
                                             0x23, 0x24,
                                             0x25, 0x26,
                                             0x27, 0x28,
                                             0x29, 0x0B + unsigned(p) / 2,
                                             0x34, 0x94 + unsigned(p)};
    int rc = resetChipPort(loc, p);
    if (diag_rc::is_failure(rc)) return rc;
    rc = resetLinkSync(loc, p);
    if (diag_rc::is_failure(rc)) return rc;
    TR(E, loc, p, "%s: Reading FECR and SECRs.", E);
    TR(E, loc, p, "%s: Reading FEC and SECs for chip %d, port %d.", E, chip, p);
    std::vector<frs_register_t> v;
    rc = jtagRead(SRC, E, loc, p, addrs, v);
    if (rc != 0) return rc;
    TR(E, loc, p, "%s: Saving FECR and SECRs for later.", E);
    uint32_t before[8] = {}, after[8] = {}, en[7] = {}, masked[7] = {};
    uint32_t recv = 0, locid = 0, nbr = 0;
    for (const auto& e : v) {
        if (e.addr >= 0x03 && e.addr <= 0x0A) {
            before[e.addr - 0x03] = e.value;
        } else if (e.addr >= 0x0B && e.addr <= 0x0E) {
            recv = e.value;
        } else if (e.addr >= 0x23 && e.addr <= 0x29) {
            en[e.addr - 0x23] = e.value;
            masked[e.addr - 0x23] = e.value & ~(0x80808080u >> p);
        } else if (e.addr == 0x34) {
            locid = e.value;
        } else if (e.addr >= 0x94 && e.addr <= 0x9B) {
            nbr = e.value;
        }
    }
    TR(E, loc, p, "Chip location id = 0x%08x, neighbor location id = 0x%08x, recv state = 0x%08x",
       locid, nbr, recv);
    const uint32_t timed = p % 2 == 0 ? 0x00800000u : 0x00000080u;
    if ((recv & timed) == 0 || nbr != locid) {
        TR(E, loc, p,
           "The wrap plug has NOT been installed to chip %d, port %d  riser slot %d, riser port "
           "%d.",
           chip, p, rs, rp);
        return diag_rc::NO_PLUG;
    }
    TR(E, loc, p, "%s: Enabling Port Self Test for chip %d, port %d.", E, chip, p);
    rc = jtagWrite(SRC, E, loc, p, selfTestEnable(p, masked, true));
    if (rc != 0) {
        if (rc == diag_rc::WRITE_REFUSED)
            TR(E, loc, p, "Unable to update Port Self test Enable - SwJtagWrite() return code=%d",
               rc);
        else
            disableSelfTest(SRC, E, loc, p, en);
        return rc;
    }
    TR(E, loc, p, "%s: Sleeping to give test time to run.", E);
    pause(5);
    TR(E, loc, p, "%s: Reading FECR and SECRs to see if any errors occurred.", E);
    rc = jtagRead(SRC, E, loc, p, addrs, v);
    if (rc != 0) {
        disableSelfTest(SRC, E, loc, p, en);
        return rc;
    }
    for (const auto& e : v)
        if (e.addr >= 0x03 && e.addr <= 0x0A) after[e.addr - 0x03] = e.value;
    TR(E, loc, p,
       "%s: Comparing FECR and SECRs against earlier values to see if any new errors occurred.", E);
    int test_rc = 0;
    if (std::memcmp(before, after, sizeof before) == 0) {
        TR(E, loc, p,
           "Wrap Test from the link on chip %d, port %d  riser slot %d, riser port %d  PASSED.",
           chip, p, rs, rp);
    } else {
        TR(E, loc, p,
           "Wrap Test for the link on chip %d, port %d  riser slot %d, riser port %d FAILED.", chip,
           p, rs, rp);
        test_rc = diag_rc::WRAP_FAILED;
    }
    TR(E, loc, p, "%s: Disabling Port Self Test for the link on chip %d, port %d.\n", E, chip, p);
    rc = jtagWrite(SRC, E, loc, p, selfTestDisable(p, en));
    if (rc != 0) return rc;
    rc = jtagRead(SRC, E, loc, p, addrs, v);
    if (rc != 0) return rc;
    TR(E, loc, p, "%s: Checking FECR and SECRs after the test has been stopped.", E);
    TR(E, loc, p, "%s: Completed with a return code = %d.", E, test_rc);
    return test_rc;
}

int Diags::resetChipPort(loc_id_t& loc, int port) {
    const char* E = "resetChipPort";
    if (!chipPortInRange(loc, port)) return diag_rc::CHECK_FAILED;
    const std::vector<unsigned int> addrs = {0x1F, 0x20, 0x32, 0x33};
    TR(E, loc, port, "%s: Reading Regs 0x1f and 0x20 from chip %d.", E, int(loc.chip));
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, port, addrs, v);
    if (rc != 0) return rc;
    uint32_t r1f = 0, r20 = 0;
    for (const auto& e : v) {
        if (e.addr != 0x1F && e.addr != 0x20) continue;
        if (e.value == 0xDEADBEEFu) {
            TR(E, loc, port, "%s: JTag Read operation returned 0xdeadbeef", E);
            return diag_rc::READ_REFUSED;
        }
        (e.addr == 0x1F ? r1f : r20) = e.value;
        TR(E, loc, port,
           e.addr == 0x1F ? "%s: Register 0x1f rc = 0x%08x" : "%s: Register 0x20 rc = 0x%08x", E,
           e.value);
    }
    const uint32_t le = 0x8000u >> port, fld = 0x80000000u >> port;
    const uint32_t turnOffLE = r1f & ~le, turnOnLE = r1f | le;
    const uint32_t turnOnFLD = r20 | fld, turnOffFLD = r20 & ~fld;
    TR(E, loc, port, "%s: Turning off Link Enable bit in register 0x1f 0x%08x", E, turnOffLE);
    TR(E, loc, port, "%s: Turning on  Full Link Disable bit in register 0x20 0x%08x", E, turnOnFLD);
    rc = jtagWrite(SRC, E, loc, port, {{0x1F, turnOffLE}, {0x20, turnOnFLD}});
    // From here on a failure puts both registers back as first read.
    auto restore = [&](int code) {
        bool was = exit_seen;
        exit_seen = false;
        jtagWrite(SRC, E, loc, port, {{0x20, r20}, {0x1F, r1f}});
        exit_seen = was;
        return code;
    };
    if (rc != 0) {
        if (rc == diag_rc::WRITE_REFUSED)
            TR(E, loc, port, "Unable to reset chip port - SwJtagWrite() return code=%d", rc);
        return rc == diag_rc::WRITE_REFUSED ? rc : restore(rc);
    }
    rc = jtagRead(SRC, E, loc, port, addrs, v);
    if (rc != 0) return restore(rc);
    pause(1);
    TR(E, loc, port, "%s: Turning off Full Link Disable bit in register 0x20 0x%08x", E,
       turnOffFLD);
    TR(E, loc, port, "%s: Turning on  Link Enable bit in register 0x1f 0x%08x", E, turnOnLE);
    rc = jtagWrite(SRC, E, loc, port, {{0x20, turnOffFLD}, {0x1F, turnOnLE}});
    if (rc != 0) return restore(rc);
    rc = jtagRead(SRC, E, loc, port, addrs, v);
    if (rc != 0) return rc;
    pause(1);
    return 0;
}

int Diags::wrapTestFromAdapter(loc_id_t& loc, int port) {
    const char* E = "wrapTestFromAdapter";
    if (loc.chip > 7 || port < 0 || port > 1) return diag_rc::CHECK_FAILED;
    FRU_loc_id_t f = endFru(loc);
    f.port = unsigned(port);
    const uint8_t route[8] = {0x0F, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(port)};
    TR(E, loc, port, "%s: Initiating the test on the adapter.", E);
    TR(E, loc, port,
       "%s: Location id: Network: %d Plane: %d Type: %d Frame: %d Uid: %d Card: %d Port: %d", E,
       int(loc.network), int(loc.plane), int(loc.type), int(loc.frame), int(loc.uid), int(loc.chip),
       port);
    time_t start = ::time(nullptr);
    TR(E, loc, port,
       "%s: Calling VerifyLinkData(loc_id, test =%d, count =%d, mask =0x%02x, port =%d, route "
       "=0x%02x%02x%02x%02x %02x%02x%02x%02x , data =%d)",
       calendarText(start).c_str(), 2, 3, 0x0E, port, route[0], route[1], route[2], route[3],
       route[4], route[5], route[6], route[7], 0);
    TR(E, loc, port, "%s: Waiting for response to VerifyLinkData().", E);
    MSG* reply = nullptr;
    int rc = verifyLinkData(SRC, E, loc, port, 0x0E, route, reply);
    if (rc != 0) {
        if (rc == diag_rc::READ_REFUSED)
            TR(E, loc, port, "%s: Verify Link operation failed, rc = (%d)", E, rc);
        return rc;
    }
    time_t end = ::time(nullptr);
    TR(E, loc, port,
       "Checking the results received from the adapter. The command ended at %s. It took %f "
       "seconds",
       calendarText(end).c_str(), difftime(end, start));
    int test_rc = reply->GetRet();
    if (auto* csp = dynamic_cast<CSP_MSG*>(reply)) {
        const uint8_t* b = csp->csp.b;
        TR(E, loc, port, "%s: CSP Returned values:", E);
        for (int o = 0; o < 88; o += 8)
            TR(E, loc, port, "0x%x (%d) 0x%02x%02x%02x%02x 0x%02x%02x%02x%02x", o, o, b[o],
               b[o + 1], b[o + 2], b[o + 3], b[o + 4], b[o + 5], b[o + 6], b[o + 7]);
        traceVerifyAnswer(SRC, E, loc, port, b);
    }
    delete reply;
    if (test_rc == 0) {
        TR(E, loc, port, "%s: Completed with a return code = %d.", E, 0);
        return 0;
    }
    TR(E, loc, port,
       "%s: VerifyLinkData Test Failed on the link from: frame %d, cage %d, adapter %d", E,
       int(loc.frame), int(loc.uid), int(loc.chip));
    TR(E, loc, port, "%s: VerifyLinkData return code =  0x%x", E, unsigned(test_rc));
    unsigned char secondary[EXT_BUFFER_SIZE];
    // The adapter's own location names no switch chip: no extended data.
    std::memset(secondary, 0, sizeof secondary);
    logEntry(0xF203, f.toLong(), "Wrap Test   ", reinterpret_cast<const unsigned char*>(kElaData),
             sizeof kElaData - 1, secondary, 0);
    return diag_rc::WRAP_FAILED;
}
