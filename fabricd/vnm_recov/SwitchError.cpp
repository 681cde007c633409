// Classification and analysis of switch-chip attentions.
#include "SwitchError.h"

#include <cstdio>
#include <iomanip>

#include "fabricmap/devicedb.h"
#include "quill/eventlog.h"
#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;
using P = policy;

// The row's position is its key: errorTableLookup computes a row number and never searches, so
// rows can't be moved or inserted without changing its arithmetic. Rows 0-23 belong to attention
// bytes 6-29, one byte per row. Rows 24-31, 32-39 and 40-45 belong to the single bits of bytes 30,
// 31 and 32, highest bit first. The log and hot intervals are in minutes, so 1440 is one day. Rows
// with the IGNORE policy carry logType 0.
const SwitchErr SwitchError::errTable[MAX_NUM_OF_ERRORS] = {
    {"LCRC Error", 0x80000000, 0x00, 0, 1, 1, 1, 1, P::IGNORE},
    {"LCRC Threshold Error", 0x40000000, 0x00, 32, 3, 5, 10, 5, P::NOISE},
    {"ECRC Error", 0x20000000, 0x00, 0, 1, 1, 1, 1, P::IGNORE},
    {"ECRC Threshold Error", 0x10000000, 0x00, 32, 3, 5, 10, 5, P::NOISE},
    {"Receive Buffer Overflow Error", 0x08000000, 0x00, 32, 3, 1, 3, 1, P::LOGIC_ERROR},
    {"TSEQ Number Error", 0x04000000, 0x00, 0, 1, 1, 1, 1, P::IGNORE},
    {"Link Synchronization Failure Error", 0x02000000, 0x00, 32, 1, 1, 3, 60, P::LINK_DOWN},
    {"Reserve Type Error", 0x01000000, 0x00, 32, 3, 1, 3, 1, P::LOGIC_ERROR},
    {"Missing Header Flit Error", 0x00800000, 0x00, 32, 3, 1, 3, 1, P::LOGIC_ERROR},
    {"Missing Tail Flit Error", 0x00400000, 0x00, 32, 3, 1, 3, 1, P::LOGIC_ERROR},
    {"Receive MC Packet too Long Error", 0x00200000, 0x00, 32, 1, 1, 1, 1, P::SOFTWARE},
    {"Receiver Internal Error", 0x00100000, 0x00, 32, 3, 1440, 3, 1440, P::HARDWARE},
    {"Invalid Route Error", 0x00080000, 0x00, 0, 1, 1, 1, 1, P::IGNORE},
    {"Receiver Init State Machine Error", 0x00040000, 0x00, 32, 3, 1440, 3, 1440, P::HARDWARE},
    {"Data on Disabled VL Error", 0x00020000, 0x00, 0, 1, 1, 1, 1, P::IGNORE},
    {"Sender Internal Error", 0x00010000, 0x00, 32, 3, 1440, 3, 1440, P::HARDWARE},
    {"Sender Hang Detected Error", 0x00008000, 0x00, 32, 3, 1, 3, 1, P::LOG_ONCE},
    {"Missing RSEQ Error", 0x00004000, 0x00, 0, 1, 1, 1, 1, P::IGNORE},
    {"Retry Count Threshold Error", 0x00002000, 0x00, 32, 5, 1, 10, 5, P::NOISE},
    {"RSEQ Number Error", 0x00001000, 0x00, 32, 5, 1, 5, 1, P::LOG_ONCE},
    {"ECRC/Parity Error on Data", 0x00000800, 0x00, 32, 3, 1440, 3, 1440, P::HARDWARE},
    {"Parity Error on TOD", 0x00000400, 0x00, 32, 3, 1440, 3, 1440, P::HARDWARE},
    {"Credit Count Overflow Error", 0x00000200, 0x00, 32, 3, 1, 3, 1, P::LOG_ONCE},
    {"Received Invalid Packet Error", 0x00000100, 0x00, 32, 5, 1, 5, 1, P::LOG_ONCE},
    {"CQ - Chunk List Parity Error", 0x80, 0x80, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"CQ - Free Space List Parity Error", 0x80, 0x40, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"CQ - Repeat Count Array Parity Error", 0x80, 0x20, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"CQ - Packet List Parity Error", 0x80, 0x10, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"CQ - Logic Error", 0x80, 0x08, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"CQ - Reserve Overflow Error", 0x80, 0x04, 16, 1, 1, 1, 1, P::SOFTWARE},
    {"CQ - MultiCast > Reserved Error", 0x80, 0x02, 16, 1, 1, 1, 1, P::SOFTWARE},
    {"CQ - Reserved", 0x80, 0x01, 0, 1, 1, 1, 1, P::IGNORE},
    {"Service - Chip ID Error", 0x40, 0x80, 16, 1, 1, 1, 1, P::SOFTWARE},
    {"Service - Incorrect ECRC/Data Parity on Service Packet Error", 0x40, 0x40, 16, 3, 1440, 3,
     1440, P::HARDWARE},
    {"Service - Service Array Overflow Error", 0x40, 0x20, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"Service - Parity Error on Service Array Input", 0x40, 0x10, 16, 3, 1440, 3, 1440,
     P::HARDWARE},
    {"Service - Parity Error on Route Table", 0x40, 0x08, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"Service - Parity Error on Service Array Output", 0x40, 0x04, 16, 3, 1440, 3, 1440,
     P::HARDWARE},
    {"Service - Undefined Service Command Error", 0x40, 0x02, 16, 1, 1, 1, 1, P::SOFTWARE},
    {"Service - Internal Error", 0x40, 0x01, 16, 1, 1, 1, 1, P::HARDWARE},
    {"TOD - TOD Parity Error", 0x20, 0x80, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"TOD - TOD Update Missing Error", 0x20, 0x40, 0, 1, 1, 1, 1, P::IGNORE},
    {"TOD - Invalid TOD Load Error", 0x20, 0x20, 16, 1, 1, 1, 1, P::SOFTWARE},
    {"TOD - Lost TOD Pulse Error", 0x20, 0x10, 16, 3, 1440, 3, 1440, P::HARDWARE},
    {"TOD - Invalid TOD Propagate Error", 0x20, 0x08, 16, 1, 1, 1, 1, P::SOFTWARE},
    {"TOD - TOD Ring Parity Error", 0x20, 0x04, 16, 3, 1440, 3, 1440, P::HARDWARE},
};

SwitchError::SwitchError() : Error("", 1, 1, 1, 1, policy::IGNORE) {
    err = errorType::SWITCH_ERROR;
    setChipMask(errLoc);
    now = recov::clock().now();
}

// errorTableLookup dereferences msg, so it must not run on a clone until setMsg has supplied an
// attention.
std::unique_ptr<Error> SwitchError::clone() const {
    auto c = std::make_unique<SwitchError>(*this);
    c->msg = nullptr;
    return c;
}

// Returns the table row (0-45), or -1 when the message is refused or names no error; the IGNORE
// path can also return a register or reset code. A bad location, message type or chip is refused
// before any member changes, while the later refusals leave msg, seqNum and errLoc already set.
int SwitchError::createSwitchError(MSG* m) {
    static const char* const op = "createSwitchError";
    // A null message gets an empty location; should that pass validLoc, the cast below still
    // yields null and the message is refused.
    loc_id_t hdr = m != nullptr ? m->hw.loc : loc_id_t{};
    if (!recov::validLoc(hdr)) {
        RTRACE(SOFTWARE_ERR, errLoc, tod, rt::INVALID_LOC, op);
        return -1;
    }
    auto* a = dynamic_cast<SwChipAttn_MSG*>(m);
    if (a == nullptr) {
        RTRACE(SOFTWARE_ERR, errLoc, tod, rt::NULL_ATTN, op);
        return -1;
    }
    const uint8_t* b = a->attn.b;
    unsigned chip = b[1] & 0xF;
    // The nibble can hold 0-15, but the chip mask is one byte with a bit for each of chips 0-7.
    if (chip > 7) {
        RTRACE(SOFTWARE_ERR, errLoc, tod, rt::BAD_CHIP, op, int(chip));
        return -1;
    }
    msg = a;
    seqNum = a->seqno;
    lnk_id_t l{};
    l.loc_id = hdr;
    // The chip number comes from the attention itself and replaces whatever the message header
    // carried.
    l.loc_id.chip = chip;
    devDB().getNetworkPlane(l.loc_id);
    devDB().DeviceChipExists(l.loc_id);
    errLoc = l;
    // Chip 0 keeps the mask the object already has, which on a new object is the constructor's.
    // Chip 3 gives 1 << 3 = 0x08.
    if (chip != 0) setChipMask(errLoc);
    RTRACE(COMMENTS, errLoc, tod, rt::ATTN_PACKET, op);
    printSwChipAttn_MSG(a);
    bool anySec = false;
    // Registers 1-7 are the ones errorTableLookup fills SECreg from. Register 0 is the FEC value
    // and does not count here, and the size test covers a short register list.
    for (size_t k = 1; k <= 7 && k < a->regs.size(); ++k) anySec |= a->regs[k].value != 0;
    if (!anySec) {
        RTRACE(COMMENTS, errLoc, tod, rt::NO_SEC, op);
        return -1;
    }
    // A TOD group byte that only has the two bits below the group names no
    // error: refused before any row or register is touched.
    if (b[32] != 0 && (b[32] & 0xFC) == 0) {
        // errorTableLookup starts its bit search for byte 32 at bit 2. Without this refusal a
        // value of 0x01 would run the search to bit 8, and 45 - (8 - 2) = 39 would pick a Service
        // row.
        RTRACE(SOFTWARE_ERR, errLoc, tod, rt::BAD_TOD_BYTE, op, unsigned(b[32]));
        return -1;
    }
    int rc = errorTableLookup();
    // An ignored error is masked at once instead of waiting for a hot count. RC_NOT_MASTER from
    // the read is no failure: it skips the register write, and the database gets only the
    // statuses. This path returns before tod and the reference code location are set.
    if (pol == policy::IGNORE) {
        frs_register_t reg{};
        int r = getEnableRegister(reg, errLoc);
        if (r == recov::RC_SHUTDOWN || (r != 0 && r != recov::RC_NOT_MASTER)) return r;
        const bool haveValue = r == 0;
        if (haveValue) {
            r = disableError(reg, errLoc);
            if (r != 0) return r;
        }
        updateDeviceDB(reg, errLoc, haveValue);
        r = resetError();
        // Other reset failures are dropped, because the row is still the result of the
        // classification.
        if (r == recov::RC_SHUTDOWN) return r;
        return rc;
    }
    tod = 0;
    // Eight bytes, most significant first: if bytes 40 and 41 are 0x01 and 0x02 and the rest are
    // zero, tod becomes 0x0102.
    for (int i = 34; i <= 41; ++i) tod = tod << 8 | b[i];
    RTRACE(COMMENTS, errLoc, tod, rt::TOD, op, tod);
    if (rc < 0) return rc;
    setExtRefCodeLoc(errLoc, ELA::deviceType::SWITCH);
    RTRACE(COMMENTS, errLoc, tod, rt::EXT_REF, op, getLongExtRefCode());
    return rc;
}

// Turns the attention bytes into one table row and copies that row's name, limits and policy into
// the object. One error is chosen per attention: the highest nonzero byte from 32 down to 6 wins,
// then one bit within it. Later steps, including the log entry, depend on index, SECreg, errLoc
// and eventID set here.
int SwitchError::errorTableLookup() {
    static const char* const op = "errorTableLookup";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    const uint8_t* b = msg->attn.b;
    const auto& regs = msg->regs;
    // A register the message does not carry reads as 0, so a short list never causes an
    // out-of-range access.
    auto regv = [&](size_t k) { return k < regs.size() ? regs[k].value : 0u; };
    lnk_id_t L = errLoc;
    uint32_t f = regv(0);
    now = recov::clock().now();
    timeStamp(now, 2);
    RTRACE(COMMENTS, errLoc, tod, rt::FEC, op, f);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%#010x", f);
    recovLog2 << "\n" << op << ": FEC = " << buf << "\n";
    recovLog2.flush();
    RTRACE(COMMENTS, errLoc, tod, "%s", rt::SECS);
    for (int i = 6; i <= 33; ++i) {
        if ((i - 6) % 4 == 0) RTRACE(COMMENTS, errLoc, tod, "%s", " ");
        RTRACE(COMMENTS, errLoc, tod, "%02x", unsigned(b[i]));
    }
    RTRACE(COMMENTS, errLoc, tod, "%s", rt::NL);
    int m = 32;
    while (m >= 6 && b[m] == 0) --m;
    if (m < 6) {
        // NOISE keeps createSwitchError out of its IGNORE branch, which would otherwise mask
        // something although no error was found.
        pol = policy::NOISE;
        RTRACE(COMMENTS, errLoc, tod, rt::NOT_FOUND, op);
        return -1;
    }
    unsigned row = 0, s = 0;
    uint8_t v = 0;
    if (m <= 29) {
        row = unsigned(m - 6);
        index = row;
        RTRACE(COMMENTS, errLoc, tod, rt::INDEX, op, int(row));
        // Four consecutive rows share one register, at addresses 4-9, held in regs[1] to regs[6].
        // Byte 13 gives row 7, address 7 / 4 + 4 = 5 and regs[2].
        s = row / 4 + 4;
        SECreg = regv(s - 3);
        RTRACE(COMMENTS, errLoc, tod, rt::SEC_BYTE, op, SECreg);
        v = b[m];
        RTRACE(COMMENTS, errLoc, tod, rt::SEC_BYTE_B, op, m, unsigned(v));
        // Ports are numbered from the top bit, so 0x20 means port 2, and with several bits set the
        // lowest port number wins. The byte is nonzero here, so the search always ends below 8.
        unsigned p = 0;
        while (p < 8 && (v & (0x80u >> p)) == 0) ++p;
        L.port = p;
        RTRACE(COMMENTS, errLoc, tod, rt::PORT_OF, int(p));
        setPortMask(L);
    } else {
        // Here each bit is an error of its own and the lowest set bit wins. lastRow is the row of
        // the group's lowest valid bit, and higher bits step backwards through the table. Byte 31
        // with 0x10 has bit 4 set and gives 39 - 4 = 35; byte 32 with 0x20 gives 45 - (5 - 2) =
        // 42.
        const unsigned lastRow = m == 30 ? 31 : m == 31 ? 39 : 45;
        const unsigned firstBit = m == 32 ? 2 : 0;
        unsigned bit = firstBit;
        while (bit < 8 && (b[m] & (1u << bit)) == 0) ++bit;
        row = lastRow - (bit - firstBit);
        index = row;
        RTRACE(COMMENTS, errLoc, tod, rt::INDEX, op, int(row));
        // All three groups share register 7 at address 10. They name no port, so L.port stays as
        // it was and SECbits becomes 0.
        SECreg = regv(7);
        s = 10;
    }
    // Bit position counted from the top, taken from the lowest set bit: 0x20000000 gives q = 2. A
    // zero register also gives 0, the same as when only the top bit is set.
    unsigned q = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (SECreg & (1u << bit)) {
            q = 31 - bit;
            break;
        }
    }
    const SwitchErr& e = errTable[row];
    RTRACE(COMMENTS, errLoc, tod, rt::ROW_AT, op, int(row), e.name, s);
    RTRACE(COMMENTS, errLoc, tod, rt::SEC_VALUE, op, SECreg);
    std::snprintf(buf, sizeof buf, "%#05x", s);
    recovLog2 << op << ": " << m << ", " << e.name << " at SEC address " << buf << "\n";
    std::snprintf(buf, sizeof buf, "%#010x", SECreg);
    recovLog2 << op << ": SEC value = " << buf << "\n";
    recovLog2.flush();
    RTRACE(COMMENTS, errLoc, tod, rt::SEC_BIT_POS, op, q);
    name = e.name;
    // This is the row's mask from the table, not the FEC value read from the message; the log
    // entry prints this mask.
    FECreg = e.FECmask;
    SECbits = v;
    errLoc = L;
    logType = e.logType;
    logFloodThresh = e.logThresh;  // the table's log threshold caps the entries
    logIntvl = e.logIntvl;
    hotThresh = e.hotThresh;
    hotIntvl = e.hotIntvl;
    pol = e.pol;
    setPortMask(L);
    // The parts occupy separate bits: logType from bit 16, the register address from bit 8, the
    // bit position below. logType 32, address 5 and q = 2 give 0xBB200502. logSwitchError passes
    // on only the low 16 bits.
    eventID = 0xBB000000u + (logType << 16) + (s << 8) + q;
    RTRACE(COMMENTS, errLoc, tod, rt::POLICY, op, policyName(pol));
    RTRACE(COMMENTS, errLoc, tod, rt::EVENT_ID, op, eventID);
    const loc_id_t& l = errLoc.loc_id;
    RTRACE(COMMENTS, errLoc, tod, rt::LOCATION_LINE, op, int(l.network), int(l.plane), int(l.type),
           int(l.frame), int(l.uid), int(l.chip), int(errLoc.port));
    recovLog2 << op << ": Location ID:" << std::hex << " nwk " << l.network << " plane " << l.plane
              << " type " << l.type << " frame " << l.frame << " slot " << l.uid << " chip "
              << l.chip << " "
              << "port " << errLoc.port << std::dec << "\n";
    recovLog2.flush();
    return int(row);
}

// Writes the event telling that the error was disabled. A thrown code goes to stdout and the trace
// and is not passed on, so analyzeError continues with the database update and the reset.
void SwitchError::logErrDisabled() {
    const loc_id_t& l = errLoc.loc_id;
    int32_t locWord = int32_t(l.to_u32());
    int32_t port = int32_t(errLoc.port);
    try {
        SNSystemEventLog ev(rt::ERR_DISABLED_EVENT, rt::ERR_DISABLED_SOURCE, 3, 1, int(name.size()),
                            name.c_str(), 3, 4, &locWord, 3, 4, &port);
    } catch (int code) {
        char line[256];
        std::snprintf(line, sizeof line, rt::EVENT_CAUGHT, code, name.c_str(), int(l.network),
                      int(l.plane), int(l.type), int(l.frame), int(l.uid), int(l.chip),
                      int(errLoc.port));
        std::fputs(line, stdout);
        std::fflush(stdout);
        // The finished line is passed as an argument, not as the format, so a percent sign in it
        // can't be taken for a conversion.
        RTRACE(SOFTWARE_ERR, errLoc, tod, "%s", line);
    }
}

// Counts one occurrence in the hot window and logs it; reaching hotThresh also masks the error.
// With hotThresh 3 and hotIntvl 1440, the third occurrence within a day is the hot one; with
// hotThresh 1, the first already is. An expired window is renewed first, then the method calls
// itself to count the occurrence in the new one.
int SwitchError::analyzeError() {
    static const char* const op = "analyzeError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    now = recov::clock().now();
    const unsigned long t = static_cast<unsigned long>(now.tv_sec);
    if (t > hotTimeIntervalExpires) {
        if (errorCount == 1) {
            hotTimeIntervalExpires = startWindow(rt::INIT_HOT, op, hotIntvl);
        } else if (hotCount > hotThresh) {
            RTRACE(COMMENTS, errLoc, tod, rt::SHOULD_BE_DISABLED, op);
            return 0;
        } else {
            RTRACE(COMMENTS, errLoc, tod, rt::HOT_EXPIRED, op);
            // The new window runs from this occurrence, not from the end of the old one; 5 minutes
            // make 300 seconds.
            hotTimeIntervalExpires = t + hotIntvl * 60ul;
            hotCount = 0;
        }
        return analyzeError();
    }
    if (hotCount > hotThresh) {
        RTRACE(COMMENTS, errLoc, tod, rt::SHOULD_BE_DISABLED, op);
        return 0;
    }
    ++hotCount;
    RTRACE(COMMENTS, errLoc, tod, rt::HOT_COUNT, op, hotCount, hotThresh);
    // A failed log entry is traced and the steps after it still run; only
    // the shutdown stops them.
    auto logged = [&](int r, const char* step) {
        if (r != 0 && r != recov::RC_SHUTDOWN && r != recov::RC_NOT_MASTER)
            RTRACE(SOFTWARE_ERR, errLoc, tod, rt::FAILED_STEP, op, step, r);
        return r == recov::RC_SHUTDOWN;
    };
    const bool master = VNM_Glob::isaSNM();
    if (hotCount == hotThresh) {
        RTRACE(COMMENTS, errLoc, tod, rt::HOT_REACHED, op);
        // Must be set before logError, since getSecondaryDataBlock adds its hot-threshold line
        // only when this flag is on.
        errorHot = true;
        // Logging precedes masking and reset, so the register dump in the entry is taken while the
        // chip's error state has not yet been reset by this pass.
        if (logged(logError(), "logError")) return recov::RC_SHUTDOWN;
        frs_register_t reg{};
        int r = getEnableRegister(reg, errLoc);
        if (r == recov::RC_SHUTDOWN) return r;
        if (r != 0 && r != recov::RC_NOT_MASTER) return r;
        const bool haveValue = r == 0;
        // With swrecovoption set, neither the chip's enable register nor the database is changed.
        if (!VNM_Glob::swrecovoption && haveValue) {
            r = disableError(reg, errLoc);
            if (r != 0) return r;
        }
        logErrDisabled();
        if (!VNM_Glob::swrecovoption) updateDeviceDB(reg, errLoc, haveValue);
        if (master) {
            r = resetError();
            if (r != 0) return r;
            // isaSNM is asked again instead of using the earlier answer, so a manager that has
            // lost the role in the meantime sends no routing notice.
            if (pol == policy::LINK_DOWN && VNM_Glob::isaSNM()) processRoutingError();
        }
        RTRACE(COMMENTS, errLoc, tod, rt::HOT_COUNT, op, hotCount, hotThresh);
        // Reached only when the steps above succeeded; the next occurrence then starts a fresh
        // count.
        hotCount = 0;
    } else {
        if (logged(logError(), "logError")) return recov::RC_SHUTDOWN;
        if (master) {
            int r = resetError();
            if (r != 0) return r;
        }
    }
    RTRACE(COMMENTS, errLoc, tod, rt::HOT_COUNT_NL, op, hotCount, hotThresh);
    RTRACE(COMMENTS, errLoc, tod, rt::LOG_FLOOD_COUNT_A, op, logFloodCount, logFloodThresh);
    RTRACE(COMMENTS, errLoc, tod, rt::LOG_COUNT, op, logCount, logThresh);
    return 0;
}

void SwitchError::printTitle() const {
    recovLog << std::left << std::setfill(' ') << std::setw(16) << "\nTime" << std::setw(36)
             << "Error Name" << std::setw(8) << "Count" << std::setw(16) << "Log Threshold"
             << std::setw(12) << "Policy" << std::setw(16) << "FEC Register"
             << "\n"
             << std::setw(16) << "----" << std::setw(36) << "----------" << std::setw(8) << "-----"
             << std::setw(16) << "-------------" << std::setw(12) << "------" << std::setw(16)
             << "------------";
    recovLog.flush();
}

void SwitchError::print() const {
    // Name and count together take 39 columns: a 10-character name leaves 29 for the count. The
    // cast keeps the subtraction signed, so a longer name gives a negative number, which becomes
    // width 0.
    int fill = 39 - int(name.size());
    recovLog << "\n"
             << std::left << std::setw(16) << long(now.tv_sec) << name << std::right
             << std::setw(fill > 0 ? fill : 0) << errorCount << std::setw(12) << logThresh << "/";
    // For 60 and 1440 the text from intervalLabel stands alone, without a number.
    if (logIntvl != 60 && logIntvl != 1440) recovLog << logIntvl;
    recovLog << intervalLabel(logIntvl) << policyName(pol);
    char fec[16];
    // Formatted as text first, so that setw pads the prefix and digits as one column.
    std::snprintf(fec, sizeof fec, "0x%x", FECreg);
    recovLog << std::setw(16) << fec << std::dec;
    recovLog.flush();
}

void SwitchError::printSwChipAttn_MSG(SwChipAttn_MSG* a) {
    const DCA_ASYNC& r = a->attn;
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ATTN_TYPE, unsigned(r.type));
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ATTN_CAGE, unsigned(r.cage), unsigned(r.framemsb),
           unsigned(r.framelsb));
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ATTN_SEQ, unsigned(a->seqno));
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ATTN_STATUS, unsigned(r.b[0]), unsigned(r.b[1]));
    for (size_t k = 0; k < 10; ++k) {
        // Word k covers bytes 2 + 4k to 5 + 4k: word 1 is bytes 6-9, matching regs[1] in
        // errorTableLookup, and word 9 ends at byte 41. The bytes are traced last one first.
        const uint8_t* p = r.b + 2 + 4 * k;
        RTRACE(TRACE_NOTIFY, errLoc, tod, "%s", rt::ATTN_LABELS[k]);
        RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ATTN_BYTES, unsigned(p[3]), unsigned(p[2]),
               unsigned(p[1]), unsigned(p[0]));
        RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ATTN_VALUE,
               k < a->regs.size() ? a->regs[k].value : 0);
    }
}
