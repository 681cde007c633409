// A switch chip's error registers over JTAG, the reset of an error's bits,
// the device-database marks and the link-down notice to the route task.
#include <memory>

#include "SwitchError.h"
#include "fabricmap/devicedb.h"
#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;

namespace {

// Applied separately to each of jtagLoop's three counters: failed waits, bad return codes and
// replies of the wrong type.
constexpr int kLimit = 30;
// In seconds, and subject to the recovery clock's scale. At real-time scale, thirty waits that
// each run out add up to 30 minutes before jtagLoop gives up.
constexpr double kReplyWait = 60;
constexpr double kRetryPause = 1;

}  // namespace

// Sends one read or write request and loops until its reply arrives, sending again after a failed
// wait or a bad return code. Returns 0 on success, -1 when the chip mask is 0 or a counter hits
// kLimit, RC_NOT_MASTER on a backup manager and RC_SHUTDOWN on an exit message. On a successful
// read the caller owns reply and must delete it; otherwise reply is left as it was passed in.
int SwitchError::jtagLoop(bool write, const std::vector<unsigned int>& addrs,
                          const std::vector<frs_register_t>& regs, SwJtagRead_MSG*& reply,
                          lnk_id_t link, const char* op) {
    const unsigned char c = getChipMask(link);
    // Second half of the tag pair that matches a reply to its request. Only the low byte of the
    // first address or value survives: a read of 0x023 is tagged 0x23, a write of 0x4000FF00 is
    // tagged 0x00.
    const unsigned char t = static_cast<unsigned char>(write ? (regs.empty() ? 0 : regs[0].value)
                                                             : (addrs.empty() ? 0 : addrs[0]));
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_SWITCH, op);
    if (write)
        for (size_t k = 0; k < regs.size(); ++k)
            RTRACE(COMMENTS, link, tod, rt::WRITE_ITEM, op, int(k), regs[k].addr, regs[k].value);
    if (c == 0) {
        RTRACE(SOFTWARE_ERR, link, tod, rt::NO_CHIP_MASK, op, int(link.loc_id.chip));
        return -1;
    }
    // A backup manager sends nothing, so it has no reply to wait for.
    if (!VNM_Glob::isaSNM()) {
        RTRACE(COMMENTS, link, tod, rt::NOT_MASTER, op);
        return recov::RC_NOT_MASTER;
    }
    int waits = 0, badCodes = 0, wrong = 0;
    // True only when a request must go out: at the start, after a failed wait and after a bad
    // return code. Foreign or wrong-type replies leave it false, so the loop listens on for the
    // request already sent.
    bool send = true;
    for (;;) {
        if (send) {
            if (write)
                pLib.SwJtagWrite(link.loc_id, c, regs, c, t);
            else
                pLib.SwJtagRead(link.loc_id, c, addrs, c, t);
            pLib.QueueRequests(0);
        }
        send = false;
        MSG* m = nullptr;
        timeval tv = recov::clock().queueWait(kReplyWait);
        int r = pLib.GetReply(m, &tv);
        if (r == 0 && m != nullptr) {
            // The exit message comes through the same wait as the replies, so it has to be tested
            // before the tags; otherwise the tag check could drop it and the shutdown would go
            // unnoticed.
            if (m->hw.msgtype == VN_VNMEXIT) {
                delete m;
                return recov::RC_SHUTDOWN;
            }
            if (write)
                RTRACE(COMMENTS, link, tod, rt::WRITE_TAGS, unsigned(c),
                       regs.empty() ? 0u : regs[0].value);
            else
                RTRACE(COMMENTS, link, tod, rt::JTAG_TAGS, unsigned(c), unsigned(m->hw.user1),
                       unsigned(t), unsigned(m->hw.user2));
            // A reply to some other request is dropped without raising a counter or sending again;
            // the next pass starts a fresh wait.
            if (m->hw.user1 != c || m->hw.user2 != t) {
                delete m;
                continue;
            }
        }
        now = recov::clock().now();
        if (r != 0 || m == nullptr) {
            ++waits;
            RTRACE(COMMENTS, link, tod, write ? rt::WRITE_REPLY_RC : rt::READ_REPLY_RC, op, waits,
                   r);
            if (waits >= kLimit) {
                RTRACE(COMMENTS, link, tod, write ? rt::WRITE_BAD_RC : rt::READ_BAD_RC, r);
                return -1;
            }
            send = true;
            continue;
        }
        if (m->GetRet() != 0) {
            ++badCodes;
            RTRACE(COMMENTS, link, tod, write ? rt::WRITE_BAD_CODE : rt::READ_BAD_CODE, op,
                   badCodes, m->GetRet());
            delete m;
            if (badCodes >= kLimit) return -1;
            recov::clock().sleep(kRetryPause);
            send = true;
            continue;
        }
        // Checked after the return code, so a failed reply counts as a bad code whatever its type
        // is.
        const uint8_t expected = write ? DCA_SWJTAGWRITE : DCA_SWJTAGREAD;
        if (m->hw.msgtype != expected) {
            ++wrong;
            RTRACE(COMMENTS, link, tod, write ? rt::WRITE_WRONG : rt::READ_WRONG, op, wrong,
                   m->msgtypestr());
            delete m;
            if (wrong >= kLimit) return -1;
            recov::clock().sleep(kRetryPause);
            continue;
        }
        auto* j = dynamic_cast<SwJtag_MSG*>(m);
        RTRACE(COMMENTS, link, tod, write ? rt::WRITE_OK : rt::READ_OK, op);
        RTRACE(COMMENTS, link, tod, rt::RESPONSE_SIZE, op, j != nullptr ? int(j->dca.regcnt) : 0);
        if (j != nullptr)
            for (const auto& list : j->regvals)
                for (const auto& reg : list) {
                    RTRACE(COMMENTS, link, tod, rt::REGISTER, op, reg.addr);
                    RTRACE(COMMENTS, link, tod, rt::REGISTER_VALUE, reg.value);
                }
        // Only a read hands its message on; in the other case it is deleted here. If a read's
        // reply is not a SwJtagRead_MSG the result is still 0 with reply unset, so callers must
        // test the pointer as well as the code.
        auto* rd = dynamic_cast<SwJtagRead_MSG*>(m);
        if (!write && rd != nullptr) {
            reply = rd;
        } else {
            delete m;
        }
        return 0;
    }
}

int SwitchError::readRegister(std::vector<unsigned int> addrs, SwJtagRead_MSG*& reply,
                              lnk_id_t link) {
    return jtagLoop(false, addrs, {}, reply, link, "readRegister");
}

int SwitchError::writeRegister(std::vector<frs_register_t> regs, lnk_id_t link) {
    // Fills the reference parameter of jtagLoop, which leaves it null on a write, so there is
    // nothing to delete.
    SwJtagRead_MSG* none = nullptr;
    return jtagLoop(true, {}, regs, none, link, "writeRegister");
}

// Reads the enable register that covers this error into reg.value. A caller may preset reg.addr; 0
// asks for the address to be derived from index. On failure reg.value keeps its old content.
int SwitchError::getEnableRegister(frs_register_t& reg, lnk_id_t link) {
    static const char* const op = "getEnableRegister";
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_SWITCH, op);
    // Four port errors share one register: index 0 to 3 gives 0x023, index 9 gives 0x023 + 2 =
    // 0x025 and index 23 gives 0x028. From 24 on, the chip errors share 0x029.
    if (reg.addr == 0) reg.addr = index <= 23 ? 0x023 + index / 4 : 0x029;
    RTRACE(COMMENTS, link, tod, rt::ENABLE_ADDR, op, reg.addr);
    SwJtagRead_MSG* reply = nullptr;
    int r = readRegister({reg.addr}, reply, link);
    if (r == 0) {
        const unsigned chip = link.loc_id.chip;
        // The chip number is checked before it indexes regvals, and the chip's list before its
        // first element is read.
        if (reply == nullptr || chip > 7 || reply->regvals[chip].empty()) {
            r = -1;
            RTRACE(COMMENTS, link, tod, rt::READ_NULL, op);
        } else {
            reg.value = reply->regvals[chip][0].value;
            RTRACE(COMMENTS, link, tod, rt::ENABLE_VALUE, op, reg.value);
        }
    }
    delete reply;
    return r;
}

// Clears this error's bits in an enable register value read earlier, as by getEnableRegister, and
// writes the result back. The other bits go back as they were read, so reg.value must be current
// or their settings are overwritten with old ones.
int SwitchError::disableError(frs_register_t reg, lnk_id_t link) {
    static const char* const op = "disableError";
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_SWITCH, op);
    const frs_register_t temp = reg;
    RTRACE(COMMENTS, link, tod, rt::ENABLE_ADDR_EQ, op, reg.addr);
    RTRACE(COMMENTS, link, tod, rt::ENABLE_VALUE_EQ, op, reg.value);
    RTRACE(COMMENTS, link, tod, rt::TEMP_ADDR, op, temp.addr);
    RTRACE(COMMENTS, link, tod, rt::TEMP_VALUE, op, temp.value);
    if (index >= 24) {
        // Chip errors take one bit each, counted from the top: index 24 is 0x80000000 and index 26
        // is 0x20000000.
        uint32_t bit = 0x80000000u >> (index - 24);
        RTRACE(COMMENTS, link, tod, rt::ERROR_BIT, op, bit);
        reg.value &= ~bit;
        RTRACE(COMMENTS, link, tod, rt::ERROR_BIT, op, ~bit);
        RTRACE(COMMENTS, link, tod, rt::DATA, op, reg.value);
    } else {
        uint32_t p = portMask;
        RTRACE(COMMENTS, link, tod, rt::PORT_MASK, op, p);
        // Each port error has a byte with one bit per port, and the lowest index sits in the top
        // byte. For index 5 the shift is 8 * (3 - 1) = 16, so a portMask of 0x10 becomes
        // 0x00100000.
        uint32_t mask = p << (8 * (3 - index % 4));
        RTRACE(COMMENTS, link, tod, rt::MASK, op, mask);
        RTRACE(COMMENTS, link, tod, rt::FLIPPED, op, ~mask);
        reg.value &= ~mask;
        RTRACE(COMMENTS, link, tod, rt::DATA, op, reg.value);
    }
    // The bits were clear already, so the chip is left alone and the call counts as a success.
    if (reg.value == temp.value) {
        RTRACE(COMMENTS, link, tod, rt::WRITE_ABORTED, op);
        return 0;
    }
    return writeRegister({reg}, link);
}

// Writes complete register values as given, with no masking. Whether errors go off or on depends
// on the values alone, and enableError takes the same path.
int SwitchError::disableError(std::vector<frs_register_t> regs, lnk_id_t link) {
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_SWITCH, "disableError");
    return writeRegister(std::move(regs), link);
}

int SwitchError::enableError(std::vector<frs_register_t> regs, lnk_id_t link) {
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_SWITCH, "enableError");
    return writeRegister(std::move(regs), link);
}

// Builds the reset writes for registers 0x040, 0x041 and 0x042 from the saved FECreg and sends
// them as one request. Nothing is written if the read before it fails; that code is returned
// instead.
int SwitchError::resetError() {
    static const char* const op = "resetError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    SwJtagRead_MSG* reply = nullptr;
    // Only the outcome of this read matters: its reply is thrown away and the bits below come from
    // FECreg.
    int r = readRegister({0x002}, reply, errLoc);
    delete reply;
    if (r != 0) return r;
    const uint32_t f = FECreg;
    RTRACE(COMMENTS, errLoc, tod, rt::RESET_FEC, op, f);
    std::vector<frs_register_t> list;
    uint32_t rx = f & 0xFFFE0000u;
    RTRACE(COMMENTS, errLoc, tod, rt::RX_RESULT, op, rx);
    if (rx != 0) {
        uint32_t v = rx;
        // The low 17 bits of rx are masked off, so these additions fill empty bytes and cannot
        // carry. With both flags set, 0x50000000 becomes 0x5000FFFF.
        if (rx & 0x40000000u) v += 0xFF00;
        if (rx & 0x10000000u) v += 0x00FF;
        list.push_back({0x040, v});
    }
    uint32_t tx = f & 0x0001FF00u;
    RTRACE(COMMENTS, errLoc, tod, rt::TX_RESULT, op, tx);
    if (tx != 0) {
        // Moves bits 8 to 16 up to bits 23 to 31, leaving the low bytes free for the addition. A
        // tx of 0x2000 gives 0x10000000, then 0x1000FF00.
        uint32_t v = tx << 15;
        if (tx & 0x2000u) v += 0xFF00;
        list.push_back({0x041, v});
    }
    uint32_t ch = f & 0xE0u;
    uint32_t bit = 0;
    if (ch != 0 && index >= 24 && index < MAX_NUM_OF_ERRORS) {
        bit = 0x80000000u >> (index - 24);
        RTRACE(COMMENTS, errLoc, tod, rt::CHIP_RESULT, op, ch);
        RTRACE(COMMENTS, errLoc, tod, rt::CHIP_ERROR, op, bit);
    }
    // Added even when bit is 0, so the list is never empty and the write has a first value to take
    // its tag from.
    list.push_back({0x042, bit});
    return writeRegister(list, errLoc);
}

// Records a disabled error in the device database. A chip error marks all eight ports and their
// neighbors, while a port error marks only the near port and updates the reporting data at both
// ends. With haveValue false, reg is not stored.
int SwitchError::updateDeviceDB(frs_register_t reg, lnk_id_t link, bool haveValue) {
    static const char* const op = "updateDeviceDB";
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_SWITCH, op);
    loc_id_t L = link.loc_id;
    const unsigned p = link.port;
    const bool chipError = index >= 24;
    const uint32_t bit = chipError ? 0x80000000u >> (index - 24) : 0;
    auto traceLoc = [&](const char* fmt, const loc_id_t& l, unsigned port) {
        RTRACE(COMMENTS, link, tod, fmt, op, int(l.network), int(l.plane), int(l.type),
               int(l.frame), int(l.uid), int(l.chip), int(port));
    };
    status_t s = devDB().getStatus(L, p);
    // An earlier error already took the port out of service, so its status stays as it is and only
    // the reporting data is brought up to date.
    if (s == ERROR_DISABLED || s == ERROR_THRESHOLD_REACHED) {
        traceLoc(rt::ALREADY_DISABLED, L, p);
        if (chipError) {
            devDB().updateChipReporting(L, bit);
            return 0;
        }
        loc_id_t far{};
        unsigned fport = 0;
        int r = devDB().getNeighbor(L, p, far, fport);
        traceLoc(rt::LOC_ID, L, p);
        traceLoc(rt::NEIGHBOR, far, fport);
        if (haveValue) devDB().updateLinkReporting(L, reg);
        // far starts out zeroed, so a neighbor that was not filled in fails this test and gets no
        // update.
        if (recov::validLoc(far)) {
            if (haveValue) devDB().updateLinkReporting(far, reg);
        } else {
            RTRACE(COMMENTS, link, tod, rt::NEIGHBOR_INVALID, op);
        }
        return r;
    }
    if (chipError) {
        RTRACE(COMMENTS, link, tod, rt::ERROR_BIT, op, bit);
        for (unsigned q = 0; q < 8; ++q) {
            devDB().setStatus(L, q, ERROR_DISABLED);
            traceLoc(rt::IS_ERROR_DISABLED, L, q);
            loc_id_t far{};
            unsigned fport = 0;
            devDB().getNeighbor(L, q, far, fport);
            devDB().setStatus(far, fport, ERROR_DISABLED);
            traceLoc(rt::NEIGHBOR, far, fport);
        }
        devDB().updateChipReporting(L, bit);
        DeviceTblEntry entry;
        devDB().getDeviceEntry(L, entry);
        RTRACE(COMMENTS, link, tod, rt::CHIP_ENTRY, op, entry.chip_reporting_mask);
        return 0;
    }
    loc_id_t far{};
    unsigned fport = 0;
    devDB().getNeighbor(L, p, far, fport);
    traceLoc(rt::LOC_ID, L, p);
    traceLoc(rt::NEIGHBOR, far, fport);
    RTRACE(COMMENTS, link, tod, rt::ENABLE_ADDR, op, reg.addr);
    RTRACE(COMMENTS, link, tod, rt::ENABLE_VALUE, op, reg.value);
    // The threshold status needs both the link-down policy and a hot error; any other combination
    // is stored as ERROR_DISABLED.
    if (pol == policy::LINK_DOWN && errorHot) {
        devDB().setStatus(L, p, ERROR_THRESHOLD_REACHED);
        RTRACE(COMMENTS, link, tod, rt::STATUS_THRESHOLD, op);
    } else {
        devDB().setStatus(L, p, ERROR_DISABLED);
        RTRACE(COMMENTS, link, tod, rt::STATUS_DISABLED, op);
    }
    if (haveValue) devDB().updateLinkReporting(L, reg);
    if (recov::validLoc(far)) {
        if (haveValue) devDB().updateLinkReporting(far, reg);
    } else {
        traceLoc(rt::NOT_CABLED, L, p);
    }
    return 0;
}

// Puts a link-down message for the error's location and port on the route task's queue. It carries
// no error index or register value.
void SwitchError::processRoutingError() {
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, "processRoutingError");
    auto* m = new Vnm_MSG;
    m->hw.msgtype = VN_SWITCHLINKDOWN;
    m->hw.loc = errLoc.loc_id;
    m->port = errLoc.port;
    pLib.ReQueueMsg(ROUTE_MSGQ, m);
}
