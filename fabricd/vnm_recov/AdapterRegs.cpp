// What an adapter error asks of the adapter's service processor: SCOM reads
// and the reset of the error bit, the oscillator check, the routing and
// adapter-list notices to the other tasks, and the adapter reset.
#include <memory>

#include "AdapterError.h"
#include "MSS_list.h"
#include "fabricmap/devicedb.h"
#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;

namespace {

// The exchange loops keep separate counts of timeouts, bad return codes and unexpected types, and
// give up when one of them reaches 30. With a wait of 60 per try, silence alone can hold a caller
// for 30 * 60 = 1800 before it gets -1.
constexpr int kLimit = 30;
constexpr double kReplyWait = 60;
constexpr double kRetryPause = 1;
constexpr double kSettle = 30;
constexpr int kRetries = 10;

// The bit numbers count from the least significant bit as 0. kClearMask has ones everywhere except
// bits 52 to 55.
constexpr uint64_t kBit63 = 0x8000000000000000ull;
constexpr uint64_t kBit56 = 0x0100000000000000ull;
constexpr uint64_t kBit50 = 0x0004000000000000ull;
constexpr uint64_t kClearMask = 0xFF0FFFFFFFFFFFFFull;

}  // namespace

// Builds one entry of a register list. It leaves dataMask alone, so a caller that needs a mask, as
// the clearing step of resetAdapter does, must set it afterwards.
MP_Regs_Cmd_t scomCommand(lnk_id_t at, uint8_t cmd, uint32_t addr, uint64_t value) {
    MP_Regs_Cmd_t c;
    c.setCmd(cmd);
    c.setChipID(at.loc_id);
    c.setAddr(addr);
    c.regval = value;
    return c;
}

// Sends a request through `build` and waits for a reply of type `expected`. On 0 the caller owns
// `reply`; on every other result `reply` is null. -1 means a count ran out, and RC_NOT_MASTER and
// RC_SHUTDOWN tell the caller that the exchange was not made or was cut short. A caller that
// passes `shared` carries its counts from one exchange into the next, so the limit of 30 then
// spans them together.
int AdapterError::cspExchange(const char* op, const char* what, uint8_t expected,
                              const std::function<void()>& build, MSG*& reply, bool masterOnly,
                              bool keepTime, LoopCounters* shared) {
    reply = nullptr;
    const bool master = VNM_Glob::isaSNM();
    // A backup sends no request, so it has no reply to wait for.
    if (masterOnly && !master) {
        RTRACE(COMMENTS, errLoc, tod, rt::NOT_MASTER, op);
        return recov::RC_NOT_MASTER;
    }
    LoopCounters own;
    LoopCounters& n = shared != nullptr ? *shared : own;
    int& waits = n.waits;
    int& badCodes = n.badCodes;
    int& wrong = n.wrong;
    bool send = true;
    for (;;) {
        // Only the first pass, a timeout or a bad return code sends the request. `build` can
        // therefore run many times and must not use up what it captures.
        if (send) {
            build();
            pLib.QueueRequests(0);
        }
        send = false;
        MSG* m = nullptr;
        // The wait is computed anew on each pass, so that every try gets its full time.
        timeval tv = recov::clock().queueWait(kReplyWait);
        int r = pLib.GetReply(m, &tv);
        // The exit message is tested first, so a shutdown is neither counted nor retried, and
        // `now` stays as it was.
        if (r == 0 && m != nullptr && m->hw.msgtype == VN_VNMEXIT) {
            delete m;
            return recov::RC_SHUTDOWN;
        }
        // The adapter reset passes false here, so its long waits leave the error's time unchanged.
        if (keepTime) now = recov::clock().now();
        if (r != 0 || m == nullptr) {
            ++waits;
            RTRACE(COMMENTS, errLoc, tod, rt::A_LOOP_TIMEOUT, op, what, waits, r);
            // The thirtieth timeout returns without another send.
            if (waits >= kLimit) return -1;
            send = true;
            continue;
        }
        // The return code is looked at before the type, so a message with a bad code counts here
        // and causes a new send even if its type is not the expected one.
        if (m->GetRet() != 0) {
            ++badCodes;
            RTRACE(COMMENTS, errLoc, tod, rt::A_LOOP_BAD_RC, op, what, badCodes, m->GetRet());
            delete m;
            if (badCodes >= kLimit) return -1;
            recov::clock().sleep(kRetryPause);
            send = true;
            continue;
        }
        // A message of another type is dropped and the wait goes on without a new send, because
        // the request is still open and its reply may yet arrive. Sending again would ask for a
        // second reply that a later exchange could pick up.
        if (m->hw.msgtype != expected) {
            ++wrong;
            RTRACE(COMMENTS, errLoc, tod, rt::A_LOOP_WRONG, op, what, wrong, m->msgtypestr());
            delete m;
            if (wrong >= kLimit) return -1;
            recov::clock().sleep(kRetryPause);
            continue;
        }
        reply = m;
        return 0;
    }
}

// Reads one register through cspExchange. `value` is written only when the result is 0, and a
// backup gets RC_NOT_MASTER, which callers must tell apart from a failed read.
int AdapterError::readScom(const char* op, unsigned addr, uint64_t& value) {
    MSG* reply = nullptr;
    const loc_id_t L = errLoc.loc_id;
    int r = cspExchange(
        op, rt::A_SCOM_READ, CSP_ACCESSSCOMREG,
        [&] {
            pLib.AccessSCOMRegister(L, 0, addr, static_cast<const uchar*>(nullptr), nullptr, 0, 0);
        },
        reply, true);
    if (r != 0) return r;
    // Ownership is taken before the cast, so the reply is freed on the short-reply path too.
    std::unique_ptr<MSG> own(reply);
    auto* s = dynamic_cast<SCOMRegister_MSG*>(reply);
    if (s == nullptr || s->scomlist.empty()) {
        // A reply that holds no value is used no further.
        RTRACE(SOFTWARE_ERR, errLoc, tod, rt::A_SHORT_REPLY, op, 1, 0);
        return -1;
    }
    value = s->scomlist[0].regval;
    return 0;
}

// Writes the complement of the register value back to the same address, giving a zero at each bit
// that was set: 0x10 becomes 0xFFFFFFFFFFFFFFEF. An address of 0 means there is no register to
// write and counts as success.
int AdapterError::resetError(sma_register_t& reg) {
    static const char* const op = "resetError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    const uint64_t data = ~reg.value;
    RTRACE(COMMENTS, errLoc, tod, rt::A_MASK, op, static_cast<unsigned long long>(data));
    if (reg.addr == 0) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_NO_REGISTER, op, int(errMacro));
        return 0;
    }
    MSG* reply = nullptr;
    const loc_id_t L = errLoc.loc_id;
    const uint32_t addr = reg.addr;
    int r = cspExchange(
        op, rt::A_SCOM_WRITE, CSP_ACCESSSCOMREG,
        [&] {
            pLib.AccessSCOMRegister(L, 1, addr, static_cast<unsigned long long>(data), 0ull, 0, 0);
        },
        reply, true);
    // The reply's contents are not used. After a failed exchange it is null, and deleting null
    // does nothing.
    delete reply;
    return r;
}

// Chooses the event ID by bit 39 of the register. If the read fails, or on a backup, eventID keeps
// its former value and the code goes back to the caller.
int AdapterError::oscillatorCheck() {
    static const char* const op = "analyzeError";
    uint64_t v = 0;
    int r = readScom(op, 0x21030, v);
    if (r != 0) return r;
    RTRACE(COMMENTS, errLoc, tod, rt::A_VALUE2, op, static_cast<unsigned long long>(v));
    eventID = (v & 0x0000008000000000ull) != 0 ? 0xBB306011u : 0xBB3060E0u;
    return 0;
}

// Updates the device database, then decides whether the route task must hear of the error and with
// which message. An adapter in the adapter list also causes a list notice. A return of 0 can thus
// also mean that no notice was needed or that this node is a backup.
int AdapterError::processRoutingError() {
    static const char* const op = "processRoutingError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    loc_id_t l = errLoc.loc_id;
    // The status must be read before updateDeviceDB, since the comparison below needs the state
    // from before this error. A port that was already disabled still gets the update but no second
    // notice.
    const status_t before = devDB().getStatus(l, errLoc.port);
    updateDeviceDB(errLoc);
    const status_t after = devDB().getStatus(l, errLoc.port);
    if (before == ERROR_DISABLED) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_ALREADY_DISABLED, op);
        return 0;
    }
    // These five signatures are reported whatever the port's state. Others go on only if the
    // update left the port disabled or at its threshold, and are then sent as a link-down.
    const bool path = (PRDsig >= 0x600024 && PRDsig <= 0x600027) || PRDsig == 0x60002B;
    if (!path && after != ERROR_DISABLED && after != ERROR_THRESHOLD_REACHED) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_PORT_NOT_DOWN, op, int(after));
        return 0;
    }
    auto v = std::make_unique<Vnm_MSG>();
    v->hw.loc = errLoc.loc_id;
    v->port = errLoc.port;
    bool enable = false;
    if (path) {
        uint64_t value = 0;
        int r = readScom(op, 0x28830, value);
        if (r == recov::RC_NOT_MASTER) {
            // A backup reads nothing and tells the route task nothing.
            return 0;
        }
        if (r != 0) return r;
        // The index is the top ten bits, so it lies between 0 and 1023: 0x0140000000000000 gives
        // 5.
        v->index = static_cast<uint32_t>(value >> 54);
        RTRACE(COMMENTS, errLoc, tod, rt::A_VALUE, op, static_cast<unsigned long long>(value));
        RTRACE(COMMENTS, errLoc, tod, rt::A_INDEX, op, v->index);
        if (PRDsig == 0x60002B) {
            v->hw.msgtype = VN_SMAPATHERR;
            RTRACE(COMMENTS, errLoc, tod, rt::A_IS_PATHERR, op);
        } else {
            v->hw.msgtype = VN_SMAROUTEPARITYERR;
            RTRACE(COMMENTS, errLoc, tod, rt::A_IS_PARITYERR, op);
            // The table number follows from the signature and runs from 0 to 3; 0x600026 gives 2.
            v->table = PRDsig - 0x600024;
            RTRACE(COMMENTS, errLoc, tod, rt::A_TABLE, op, int(v->table));
            // A hot error is sent with err_enable off, and in that case no echo is awaited below.
            v->err_enable = !errorHot;
            enable = v->err_enable;
            RTRACE(COMMENTS, errLoc, tod, enable ? rt::A_ENABLE_TRUE : rt::A_ENABLE_FALSE, op);
        }
    } else {
        v->hw.msgtype = VN_SMALINKDOWN;
        RTRACE(COMMENTS, errLoc, tod, "%s", rt::A_IS_LINKDOWN);
    }
    // The type is copied now because `v` gives up the message when it is queued.
    const uint8_t type = v->hw.msgtype;
    // A link-down on a backup gets this far; the message is freed with `v` and nothing is queued.
    if (!VNM_Glob::isaSNM()) return 0;
    // rtgMsg is a plain pointer without ownership, set before release() hands the message over.
    // For a parity error with err_enable on, waitRouteEcho sets it back to null when the echo
    // arrives.
    rtgMsg = v.get();
    pLib.ReQueueMsg(ROUTE_MSGQ, v.release());
    if (type == VN_SMAROUTEPARITYERR && enable) {
        int r = waitRouteEcho(op);
        if (r != 0) return r;
    }
    loc_id_t m = errLoc.loc_id;
    // The list notice comes after the route message and, where one is awaited, after its echo. A
    // failed wait returns earlier and sends no list notice.
    if (MSSlist.inMSSlist(m)) processMSSlistChange(errLoc);
    return 0;
}

// Waits for the route task to send the parity message back. Unlike cspExchange it sends nothing
// again after a timeout or bad code, and it needs no count of unexpected types because the queue
// call asks for just two. The time in `now` moves on with each pass except on shutdown.
int AdapterError::waitRouteEcho(const char* op) {
    int waits = 0, badCodes = 0;
    for (;;) {
        MSG* m = nullptr;
        timeval tv = recov::clock().queueWait(kReplyWait);
        // Only the echo or the exit: whatever else arrives stays queued
        // for the main loop.
        int r = pLib.GetOfTypes(m, &tv, {VN_SMAROUTEPARITYERR, VN_VNMEXIT});
        if (r == 0 && m != nullptr && m->hw.msgtype == VN_VNMEXIT) {
            delete m;
            return recov::RC_SHUTDOWN;
        }
        now = recov::clock().now();
        if (r != 0 || m == nullptr) {
            ++waits;
            RTRACE(COMMENTS, errLoc, tod, rt::A_LOOP_TIMEOUT, op, rt::A_ROUTING, waits, r);
            if (waits >= kLimit) return -1;
            continue;
        }
        if (m->GetRet() != 0) {
            ++badCodes;
            RTRACE(COMMENTS, errLoc, tod, rt::A_LOOP_BAD_RC, op, rt::A_ROUTING, badCodes,
                   m->GetRet());
            delete m;
            if (badCodes >= kLimit) return -1;
            recov::clock().sleep(kRetryPause);
            continue;
        }
        delete m;
        rtgMsg = nullptr;
        RTRACE(COMMENTS, errLoc, tod, rt::A_ECHO, op);
        return 0;
    }
}

// Brings the device database up to date for the ports the error affects, then queues an
// adapter-list notice with a reason. A negative result from updateDeviceDB stops the work at once,
// so ports updated before it stay updated and no notice goes out.
int AdapterError::processMSSlistChange(lnk_id_t link) {
    static const char* const op = "processMSSlistChange";
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_ADAPTER, op);
    // Takes the link by value, so the caller's copy keeps its port. Port 0 becomes 1, and any
    // other port becomes 0.
    auto other = [](lnk_id_t x) {
        x.port = x.port == 0 ? 1 : 0;
        return x;
    };
    int last = 0;
    bool tod_ = false, master = false, backup = false;
    // The order of the tests matters. A LINK_DOWN policy updates one port even when the attention
    // is MP_FATAL, which by itself would update both ports of the chip.
    if (pol == policy::LINK_DOWN) {
        last = updateDeviceDB(link);
        if (last < 0) return last;
    } else if (attention == attnType::MP_FATAL) {
        last = updateDeviceDB(link);
        if (last < 0) return last;
        last = updateDeviceDB(other(link));
        if (last < 0) return last;
    } else if (attention == attnType::CHECKSTOP) {
        // A checkstop covers both ports of every chip that getSMAchips lists. Only the low four
        // bits of a listed number are used as the chip, so 0x13 becomes chip 3.
        std::vector<unsigned int> chips;
        devDB().getSMAchips(link.loc_id, chips);
        for (unsigned c : chips) {
            lnk_id_t x = link;
            x.loc_id.chip = c & 0xF;
            last = updateDeviceDB(x);
            if (last < 0) return last;
            last = updateDeviceDB(other(x));
            if (last < 0) return last;
        }
    } else if (PRDsig == 0x600010) {
        tod_ = true;
        // Both registers are asked for in one request, and the reply is read by position: entry 0
        // tells whether this is the master, entry 1 whether it is the backup.
        std::vector<MP_Regs_Cmd_t> cmds{scomCommand(link, 0, 0x21000),
                                        scomCommand(link, 0, 0x21010)};
        const loc_id_t L = link.loc_id;
        MSG* reply = nullptr;
        int r = cspExchange(
            op, rt::A_SCOM_READ, CSP_ACCESSSCOMREG, [&] { pLib.AccessSCOMRegister(L, cmds, 0, 0); },
            reply, true);
        if (r == recov::RC_NOT_MASTER) return 0;  // no role read, nothing to say
        if (r != 0) return r;
        std::unique_ptr<MSG> own(reply);
        auto* s = dynamic_cast<SCOMRegister_MSG*>(reply);
        const size_t n = s != nullptr ? s->scomlist.size() : 0;
        // One entry is enough to go on. Without a second one, an adapter that is not master is
        // treated as a slave.
        if (n < 1) {
            RTRACE(SOFTWARE_ERR, link, tod, rt::A_SHORT_REPLY, op, 2, int(n));
            return -1;
        }
        const int chip = int(link.loc_id.chip);
        if (s->scomlist[0].isTODmaster()) {
            master = true;
            RTRACE(COMMENTS, link, tod, rt::A_TOD_MASTER, op, chip);
        } else if (n >= 2 && s->scomlist[1].isTODbackup()) {
            backup = true;
            RTRACE(COMMENTS, link, tod, rt::A_TOD_BACKUP, op, chip);
        } else {
            RTRACE(COMMENTS, link, tod, rt::A_TOD_SLAVE, op, chip);
        }
    }
    MSSReasonCode reason = SMA_DOWN;
    if (tod_) {
        if (backup) {
            // A backup's role changes nothing in the adapter list.
            RTRACE(COMMENTS, link, tod, rt::A_TOD_BACKUP_NOTHING, op);
            return 0;
        }
        // Only a master or a slave gets here: the master gives MASTER_TAKEOVER, a slave
        // MSS_RESIGNATION.
        reason = master ? MASTER_TAKEOVER : MSS_RESIGNATION;
    }
    // MP_FATAL is tested last and wins, so a LINK_DOWN policy with that attention ends as
    // SMA_DOWN. Neither line can replace a reason chosen above, because tod_ is set only when both
    // conditions are false.
    if (pol == policy::LINK_DOWN) reason = SMA_LINK_DOWN;
    if (attention == attnType::MP_FATAL) reason = SMA_DOWN;
    auto v = std::make_unique<Vnm_MSG>();
    v->hw.loc = link.loc_id;
    v->hw.msgtype = VN_MSSLISTCHANGE;
    v->reason = reason;
    rtgMsg = v.get();
    pLib.ReQueueMsg(INIT_MSGQ, v.release());
    // Negative results have already returned, so this turns a positive result of updateDeviceDB
    // into 0.
    return last > 0 ? 0 : last;
}

// Resets the adapter in fixed steps: wait until the enabled registers all show bit 56, clear them,
// pre-reset, dump, then full reset until they all show bits 63 and 50. A step that fails ends the
// sequence, and the steps before it are not undone.
int AdapterError::resetAdapter() {
    static const char* const op = "resetAdapter";
    const lnk_id_t L = errLoc;
    RTRACE(TRACE_NOTIFY, L, tod, rt::ENTERED_ADAPTER, op);
    const unsigned chip = L.loc_id.chip & 0xF;
    RTRACE(COMMENTS, L, tod, rt::A_CHIP_ARROW, op, chip);
    RTRACE(COMMENTS, L, tod, rt::A_CHIP_OFFSET, chip * 0x80);
    std::vector<MP_Regs_Cmd_t> full, enabled;
    // Sixteen registers lie 0x1000 apart, with 0x80 per chip: for chip 1, k = 2 gives 0x12080. The
    // largest chip offset is 0x780, so the chips' addresses do not overlap.
    for (unsigned k = 0; k < 16; ++k)
        full.push_back(scomCommand(L, 0, 0x10000 + k * 0x1000 + chip * 0x80));
    // The first pass reads all sixteen registers and fixes the list of enabled ones; later passes
    // read only that list.
    bool built = false;
    int retry = 0;
    // On 0 the caller owns `out` and it is not null. A reply of another class is freed here and
    // becomes -1.
    auto listExchange = [&](const char* what, const std::vector<MP_Regs_Cmd_t>& cmds,
                            SCOMRegister_MSG*& out) {
        MSG* reply = nullptr;
        int r = cspExchange(
            op, what, CSP_ACCESSSCOMREG, [&] { pLib.AccessSCOMRegister(L.loc_id, cmds, 0, 0); },
            reply, true, false);
        out = dynamic_cast<SCOMRegister_MSG*>(reply);
        if (r == 0 && out == nullptr) {
            delete reply;
            return -1;
        }
        return r;
    };
    RTRACE(COMMENTS, L, tod, rt::A_WAITING_30, op);
    for (;;) {
        // The settling time comes before every read, the first included, in thirty steps so that
        // the trace shows progress.
        for (int i = 0; i < 30; ++i) {
            recov::clock().sleep(kSettle / 30);
            RTRACE(COMMENTS, L, tod, "%s", rt::WAIT_DOT);
        }
        RTRACE(COMMENTS, L, tod, rt::A_READING_ISRS, op);
        SCOMRegister_MSG* s = nullptr;
        int r = listExchange(rt::A_SCOM_READ, built ? enabled : full, s);
        // Here a backup's refusal becomes a plain failure, so the caller sees -1 and no reset is
        // attempted.
        if (r != 0) return r == recov::RC_NOT_MASTER ? -1 : r;
        std::unique_ptr<MSG> own(s);
        const size_t asked = built ? enabled.size() : full.size();
        // The reply may hold fewer entries than were asked for. On later passes the absent ones
        // are not counted, so a short reply leads to another try.
        const size_t n = std::min(asked, s->scomlist.size());
        int safe = 0;
        for (size_t i = 0; i < n; ++i) {
            const MP_Regs_Cmd_t& e = s->scomlist[i];
            RTRACE(COMMENTS, L, tod, rt::A_ISR_ADDR, op, e.SCOMaddr);
            RTRACE(COMMENTS, L, tod, rt::A_ISR_VALUE, static_cast<unsigned long long>(e.regval));
            // A register without bit 63 on the first pass stays out of the list for the rest of
            // the reset.
            if ((e.regval & kBit63) == 0) continue;
            RTRACE(COMMENTS, L, tod, rt::A_LPAR_ENABLED, op, int(i));
            if (!built) {
                MP_Regs_Cmd_t c = scomCommand(L, 0, e.SCOMaddr, e.regval);
                enabled.push_back(c);
            }
            if ((e.regval & kBit56) != 0) {
                RTRACE(COMMENTS, L, tod, rt::A_LPAR_SAFE, op, int(i));
                ++safe;
            }
            RTRACE(COMMENTS, L, tod, rt::A_NUMBER_SAFE, op, safe);
        }
        built = true;
        RTRACE(COMMENTS, L, tod, rt::A_REGISTERS, op, int(enabled.size()));
        // Without this return, the test 0 >= 0 at the end of the loop would let the reset go on
        // with no register at all.
        if (enabled.empty()) {
            RTRACE(COMMENTS, L, tod, rt::A_NO_LPARS, op);
            return -1;
        }
        if (safe == 0 || size_t(safe) < enabled.size()) {
            // The tenth pass that falls short gives up. With three enabled registers and two
            // counted, the first pass sets retry to 1 and the loop waits again.
            if (++retry >= kRetries) {
                RTRACE(COMMENTS, L, tod, rt::A_SAFE_TIMEOUT, op);
                return -1;
            }
            RTRACE(COMMENTS, L, tod, safe == 0 ? rt::A_NONE_SAFE : rt::A_NOT_ALL_SAFE, op);
        }
        RTRACE(COMMENTS, L, tod, rt::A_RETRY, op, retry);
        if (size_t(safe) >= enabled.size()) break;
    }
    RTRACE(COMMENTS, L, tod, rt::A_CLEARING, op);
    // The copy keeps the addresses and changes the command, value and mask. The values that come
    // back are only traced, not compared.
    std::vector<MP_Regs_Cmd_t> clear = enabled;
    for (auto& c : clear) {
        c.setCmd(2);
        c.regval = 0;
        c.dataMask = kClearMask;
        RTRACE(COMMENTS, L, tod, rt::A_ADDRESS_10, op, c.SCOMaddr);
    }
    {
        SCOMRegister_MSG* s = nullptr;
        int r = listExchange(rt::A_SCOM_WRITE, clear, s);
        if (r != 0) return r;
        std::unique_ptr<MSG> own(s);
        for (const auto& e : s->scomlist) {
            RTRACE(COMMENTS, L, tod, rt::A_ADDRESS_10, op, e.SCOMaddr);
            RTRACE(COMMENTS, L, tod, rt::A_VALUE_16, op, static_cast<unsigned long long>(e.regval));
        }
    }
    // For requests where only the outcome counts. The reply is freed here, and `now` is left
    // alone.
    auto simple = [&](const char* what, uint8_t type, const std::function<void()>& build) {
        MSG* reply = nullptr;
        int r = cspExchange(op, what, type, build, reply, true, false);
        delete reply;
        return r;
    };
    RTRACE(COMMENTS, L, tod, rt::A_PRE_RESET, op);
    // The second argument of ResetSma is 1 for this pre-reset and 0 for the full reset below. The
    // dump lies between them, so a failed dump returns before the full reset.
    int r = simple(rt::A_RESETSMA, CSP_RESETSMA, [&] { pLib.ResetSma(L.loc_id, 1); });
    if (r != 0) return r;
    RTRACE(COMMENTS, L, tod, rt::A_PRE_RESET_DONE, op);
    RTRACE(COMMENTS, L, tod, rt::A_DUMPING, op);
    // The dump carries the error's time of day, most significant byte first.
    uchar todBytes[8];
    // A tod of 0x0102030405060708 gives the bytes 1, 2, 3 and so on up to 8.
    for (int i = 0; i < 8; ++i) todBytes[i] = static_cast<uchar>(tod >> (56 - 8 * i));
    r = simple(rt::A_MPFATALDUMP, CSP_MPFATALDUMP, [&] { pLib.MpFatalDump(L.loc_id, todBytes); });
    if (r != 0) return r;
    RTRACE(COMMENTS, L, tod, rt::A_DUMP_DONE, op);
    // The counter also served the first wait; without this line its passes would use up some of
    // the ten tries here.
    retry = 0;
    RTRACE(COMMENTS, L, tod, rt::A_FULL_RESET, op);
    std::vector<MP_Regs_Cmd_t> avail = clear;
    for (auto& c : avail) c.setCmd(0);
    // Each try sends the full reset again, not just the read. The first read follows the reset
    // directly, and the pause comes only after a try that fell short.
    for (;;) {
        r = simple(rt::A_RESETSMA, CSP_RESETSMA, [&] { pLib.ResetSma(L.loc_id, 0); });
        if (r != 0) return r;
        for (const auto& c : avail) RTRACE(COMMENTS, L, tod, rt::A_ADDRESS_10, op, c.SCOMaddr);
        SCOMRegister_MSG* s = nullptr;
        r = listExchange(rt::A_SCOM_READ, avail, s);
        if (r != 0) return r;
        std::unique_ptr<MSG> own(s);
        const size_t n = std::min(avail.size(), s->scomlist.size());
        int up = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t v = s->scomlist[i].regval;
            RTRACE(COMMENTS, L, tod, rt::A_MACREG, op, static_cast<unsigned long long>(v));
            RTRACE(COMMENTS, L, tod, rt::A_RESULT, op, static_cast<unsigned long long>(v & kBit63));
            // A register counts as up only with both bit 63 and bit 50 set.
            if ((v & kBit63) == 0) continue;
            RTRACE(COMMENTS, L, tod, rt::A_RESULT, op, static_cast<unsigned long long>(v & kBit50));
            if ((v & kBit50) != 0) {
                RTRACE(COMMENTS, L, tod, rt::A_LPAR_AVAILABLE, op, int(i));
                ++up;
            }
            RTRACE(COMMENTS, L, tod, rt::A_NUMBER_AVAILABLE, op, up);
        }
        if (size_t(up) < avail.size()) {
            if (++retry >= kRetries) {
                RTRACE(COMMENTS, L, tod, rt::A_AVAIL_TIMEOUT, op);
                return -1;
            }
            for (int i = 0; i < 30; ++i) {
                recov::clock().sleep(kSettle / 30);
                RTRACE(COMMENTS, L, tod, "%s", rt::WAIT_DOT);
            }
        }
        RTRACE(COMMENTS, L, tod, rt::A_RETRY_NL, op, retry);
        if (size_t(up) >= avail.size()) break;
    }
    RTRACE(COMMENTS, L, tod, rt::A_RESET_COMPLETE, op);
    return 0;
}
