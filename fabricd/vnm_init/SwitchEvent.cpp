// Switch board events after the initialisation: riser changes and link-ups.
#include "SwitchEvent.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "quill/eventlog.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

namespace et = swevent_text;
using namespace swregs;

namespace {

const InitTraceSource kSource{et::SOURCE_FILE, et::SOURCE_VERSION};

// Fixed logging points of the "at line" texts.
constexpr int kRiserUnplugPoint = 161;
constexpr int kRisErrorPoint = 186;
constexpr int kLinkUpPoint = 575;
constexpr int kSwRecablePoint = 731;
constexpr int kSmaRecablePoint = 858;

// The error-report registers and the full enable mask of each.
constexpr uint32_t kErrRepFirst = 0x23, kErrRepLast = 0x28;
// A clear byte in the mask means the register has no enable bits there: 0x00ff00ff for address
// 0x23 leaves out the first and third byte, counted from the top. The value travels as an int and
// writeErrorEnableRegs turns it back into unsigned before testing bits.
constexpr int errRepInit(uint32_t addr) {
    switch (addr) {
        case 0x23:
        case 0x26:
            return 0x00ff00ff;
        case 0x24:
        case 0x27:
            return int(0xff00ffffu);
        default:
            return int(0xffffffffu);
    }
}

// The event log throws an int when it cannot take an entry; the event goes
// on either way.
// One trace line; the log keeps it a line of its own.
void evTrace(unsigned level, const char* entity, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void evTrace(unsigned level, const char* entity, unsigned line, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // One byte is held back from vsnprintf so that the newline still fits: a text cut at 510
    // characters gets its newline at index 510 and the terminator at 511, the last byte of the
    // buffer.
    int n = std::vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = std::strlen(buf);
    if (len == 0 || buf[len - 1] != '\n') {
        buf[len] = '\n';
        buf[len + 1] = '\0';
    }
    initTraceLine(kSource, level, entity, line, buf);
}

// Runs the callback at once, so it may capture the caller's locals by reference. Just an int is
// caught and traced; an exception of another type leaves through here to the caller.
template <class F>
void eventLog(const char* entity, const char* what, F&& f) {
    try {
        f();
    } catch (int) {
        evTrace(TRACE_NOTIFY, entity, __LINE__, et::EVENTLOG_FAILED, entity, what);
    }
}

// The board comes in by value, so the caller's location keeps its own chip number.
loc_id_t chipOf(loc_id_t board, unsigned chip) {
    board.chip = chip & 0xF;
    return board;
}

// Network, plane and type take no part in the comparison, so a location read from a register
// matches one from the database even when those fields are filled in on one side alone.
bool sameChip(const loc_id_t& a, const loc_id_t& b) {
    return a.frame == b.frame && a.uid == b.uid && a.chip == b.chip;
}

// A neighbour register that names nothing: 0, all ones, or an adapter whose
// every field but its type is 0.
bool emptyNbr(uint32_t v) {
    if (v == 0 || v == 0xffffffffu) return true;
    loc_id_t l = loc_id_t::from_u32(v);
    if (l.type == SMA) {
        l.type = 0;
        return l.to_u32() == 0;
    }
    return false;
}

// A record with nothing but its type set to adapter counts as no neighbour. The type is cleared in
// the local copy, so the caller's location is untouched.
bool hasNbr(loc_id_t rn) {
    if (rn.type == SMA) rn.type = 0;
    return rn.to_u32() != 0;
}

// An adapter whose link came up at another switch port leaves the port it
// was recorded at (was, wasPort): that port's row forgets it too, unless
// another device has taken the port since, so that one port alone names
// the adapter.  Returns whether the adapter had a port on record.
bool leaveRecordedPort(DeviceDB& db, const char* name, loc_id_t& sma, loc_id_t& was,
                       unsigned& wasPort) {
    // The adapter's own side of the link is its port 0. The old place goes back to the caller
    // through was and wasPort, which checkAdapterLink needs for its recable event.
    db.getNeighbor(sma, 0, was, wasPort);
    if (!hasNbr(was)) return false;
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::PREV_NBR, name, unsigned(sma.frame),
            unsigned(sma.uid), unsigned(sma.chip), 0u, unsigned(was.frame), unsigned(was.uid),
            unsigned(was.chip), wasPort);
    loc_id_t zero{}, back{};
    unsigned bp = 0;
    // The adapter's record is cleared first, without a condition. The old port's row follows if it
    // can be read and still names this adapter at port 0; clearing it unchecked would cut off a
    // device that has since been plugged in there.
    db.setNeighbor(sma, 0, zero, 0);
    if (db.getNeighbor(was, wasPort, back, bp) == 0 && back.type == SMA && sameChip(back, sma) &&
        bp == 0)
        db.setNeighbor(was, wasPort, zero, 0);
    return true;
}

}  // namespace

// The base starts each job as OP_INIT, so both constructors have to mark this one as an event job.
SwitchEvent::SwitchEvent(loc_id_t loc, unsigned char& count) : Switch(loc), EventCount(count) {
    optype = OP_EVENT;
}

SwitchEvent::SwitchEvent(unsigned network, unsigned plane, unsigned type, unsigned frame,
                         unsigned cage, unsigned char& count)
    : Switch(network, plane, type, frame, cage), EventCount(count) {
    optype = OP_EVENT;
}

bool SwitchEvent::OutstandingAcks() const {
    for (const auto& l : ack_list)
        if (!l.empty()) return true;
    return false;
}

void SwitchEvent::printACKs() {
    evTrace(TRACE_NOTIFY, "printACKs", __LINE__, et::ACKS_HEAD, "SwitchEvent :: printACKs",
            unsigned(locid.frame), unsigned(locid.uid), unsigned(EventCount));
    Switch::printACKs();
}

// ------------------------------------------------------------------ risers

int SwitchEvent::RiserStatusChange(RiserStatChg_MSG* m) {
    static const char* const kName = "SwitchEvent::RiserStatusChange";
    const uint8_t* p = m->prev;
    const uint8_t* c = m->cur;
    const unsigned f = locid.frame, cg = locid.uid;
    sysevent(et::RISER_HEAD);
    syseventf(et::RISER_PREV, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10],
              p[11], p[12], p[13], p[14], p[15]);
    syseventf(et::RISER_CUR, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
              c[11], c[12], c[13], c[14], c[15]);
    DeviceDB db;
    // Shared by a reported unplug and by one that is inferred from the database, so both leave the
    // same record.
    auto unplugRecord = [&](unsigned r, unsigned chip) {
        eventLog(kName, et::UNPLUG_TEXT, [&] {
            SNSwtHWErrLog e(0x50, 0xFEEB, 0, refcodeExt(locid, 0, 4, r, chip, 0), et::UNPLUG_TEXT,
                            nullptr, 0);
        });
    };
    // Each riser carries two neighbouring ports, p0 and p0 + 1, of the chip that RISER_CHIP names,
    // and both get the same update. A refused database update ends the loop with 3: risers already
    // handled keep their changes, later ones are not looked at.
    for (unsigned r = 0; r < 16; ++r) {
        if (p[r] == c[r]) continue;
        const unsigned chip = RISER_CHIP[r];
        const unsigned p0 = riserFirstPort(r);
        loc_id_t l = chipOf(locid, chip);
        int r0 = 0, r1 = 0;
        if (!riserPlugged(p[r]) && riserPlugged(c[r])) {
            // The message calls the slot empty before, yet the database still has a riser type for
            // it, so an unplug went unrecorded. It is logged first, which keeps unplug and plug
            // records in pairs.
            if (db.getRiserType(l, p0) != 0) {
                syseventf(et::UNPLUG_ASSUMED, r, f, cg);
                evTrace(TRACE_NOTIFY, kName, __LINE__, et::UNPLUG_BEGIN_ASSUMED, kName,
                        kRiserUnplugPoint);
                unplugRecord(r, chip);
                evTrace(TRACE_NOTIFY, kName, __LINE__, et::UNPLUG_FINISH, kName, kRiserUnplugPoint);
            }
            syseventf(et::PLUGGED, r, f, cg, c[r]);
            const uint8_t type = decodeRiserByte(c[r]);
            // An undecodable riser is logged with a subclass taken from its raw byte, but it does
            // not stop the work: the BAD_RISER type is stored for both ports below like a good
            // one.
            if (type == BAD_RISER) {
                evTrace(TRACE_NOTIFY, kName, __LINE__, et::RIS_ERROR_BEGIN, kName, kRisErrorPoint);
                eventLog(kName, et::RIS_ERROR_TEXT, [&] {
                    SNSwtHWErrLog e(0x50, static_cast<unsigned short>(riserSubclass(c[r])), 0,
                                    refcodeExt(locid, 0, 4, r, chip, 0), et::RIS_ERROR_TEXT,
                                    nullptr, 0);
                });
                evTrace(TRACE_NOTIFY, kName, __LINE__, et::RIS_ERROR_FINISH, kName, kRisErrorPoint);
                syseventf(et::BAD_RISER, r, f, cg, c[r]);
            }
            r0 = db.setRiserType(l, p0, type);
            r1 = db.setRiserType(l, p0 + 1, type);
        } else if (riserPlugged(p[r]) && !riserPlugged(c[r])) {
            evTrace(TRACE_NOTIFY, kName, __LINE__, et::UNPLUG_BEGIN, kName, kRiserUnplugPoint);
            unplugRecord(r, chip);
            evTrace(TRACE_NOTIFY, kName, __LINE__, et::UNPLUG_FINISH, kName, kRiserUnplugPoint);
            syseventf(et::UNPLUGGED, r, f, cg, c[r]);
            db.setRiserType(l, p0, 0);
            db.setRiserType(l, p0 + 1, 0);
            // With the riser gone nothing is known about the two ports. The UNKNOWN status also
            // sends a later neighbour report for them to the base class's check in checkNbrRcvd.
            r0 = db.setStatus(l, p0, UNKNOWN);
            r1 = db.setStatus(l, p0 + 1, UNKNOWN);
        } else {
            // The byte changed while the slot stayed plugged or stayed empty; the database is left
            // as it is.
            continue;
        }
        if (r0 != 0 || r1 != 0) {
            syseventf(et::RISER_DB_ERROR, r0, r1, f, cg);
            return 3;
        }
    }
    return 0;
}

// ------------------------------------------------------------------ link up

int SwitchEvent::SwitchLinkUp(SwLinkStatChg_MSG* m) {
    static const char* const kName = "SwitchEvent::SwitchLinkUp";
    // Byte c belongs to chip c and bit p, counted from the lowest, to its port p: b[2] = 0x05
    // means ports 0 and 2 of chip 2 have come up.
    const uint8_t* b = m->prev;
    syseventf(et::LINK_UP_BITS, kName, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    // The port ids of every chip go first: the neighbour checks need them.
    pkt.SwJtagRead(locid, 0xff, {R_PORTIDS}, USER1, EventCount);
    // One entry stands for the read of all eight chips. The first value in the reply takes it off,
    // and removeACK does nothing for the other chips' values.
    addACK(JREAD, R_PORTIDS);
    // The message is copied because its port bits are needed again when the error-enable values
    // arrive: writeErrorEnableRegs tests them to find the ports that came up.
    sw_msg = *m;
    DeviceDB db;
    for (unsigned c = 0; c < 8; ++c) {
        std::vector<unsigned> regs;
        loc_id_t l = chipOf(locid, c);
        for (unsigned p = 0; p < 8; ++p) {
            if (!(b[c] >> p & 1)) continue;
            syseventf(et::NEWLY_TIMED, unsigned(locid.frame), unsigned(locid.uid), c, p);
            // RCVR_GOOD also decides how the neighbour reply is treated: a port still UNKNOWN,
            // POWERED_OFF or POWERED_ON would go to the base class's check instead of the link-up
            // handling here.
            if (int rc = db.setStatus(l, p, RCVR_GOOD); rc != 0) {
                syseventf(et::SETSTATUS_RC, rc, unsigned(locid.frame), unsigned(locid.uid), c, p);
                pkt.QueueRequests(0);
                return 3;
            }
            regs.push_back(R_NBR_LOC + p);
            addACK(JREAD, R_NBR_LOC + p);
        }
        if (regs.empty()) continue;
        // Chips without a new port are passed over. For the others two reads go out: the six
        // error-report registers, whose reply leads to the enable writes, and the neighbour
        // registers of the new ports, whose reply leads to checkNbrRcvd.
        readErrorEnableRegs(c);
        pkt.SwJtagRead(locid, uint8_t(1u << c), regs, USER1, EventCount);
        pkt.QueueRequests(0);
    }
    return 0;
}

// Every address gets its own JREAD entry per chip, so after a link-up on two chips each of the six
// addresses is listed twice and each chip's value takes one off.
int SwitchEvent::readErrorEnableRegs(unsigned chip) {
    std::vector<unsigned> regs;
    for (uint32_t a = kErrRepFirst; a <= kErrRepLast; ++a) {
        regs.push_back(a);
        addACK(JREAD, a);
    }
    if (INITdebug)
        evTrace(COMMENTS, "readErrorEnableRegs", __LINE__, et::READ_ERRREP, unsigned(locid.frame),
                unsigned(locid.uid), chip);
    pkt.SwJtagRead(locid, uint8_t(1u << chip), regs, USER1, EventCount);
    pkt.QueueRequests(0);
    return 0;
}

int SwitchEvent::SwJtagReadResp(SwJtagRead_MSG* m) {
    static const char* const kName = "SwJtagReadResp";
    const unsigned f = locid.frame, cg = locid.uid;
    // The first chip with values gives the number of registers in the reply. A chip with a shorter
    // list is skipped for the missing places in the loop below.
    int fc = -1;
    for (int c = 0; c < 8 && fc < 0; ++c)
        if (!m->regvals[c].empty()) fc = c;
    const size_t n = fc >= 0 ? m->regvals[fc].size() : 0;
    evTrace(COMMENTS, kName, __LINE__, et::READ_HEAD, f, cg, int(n));
    if (m->GetRet() != 0) {
        evTrace(TRACE_NOTIFY, kName, __LINE__, et::REPLY_ERROR, kName, m->dca.status0,
                m->dca.status1, m->dca.status2, f, cg);
        // A failed reply brings no usable values, but its addresses still say which requests it
        // answers. They come off both read lists before the error is handled, or the job would
        // keep waiting for them.
        for (size_t k = 0; k < n; ++k) {
            removeACK(JREADCONNX, m->regvals[fc][k].addr);
            removeACK(JREAD, m->regvals[fc][k].addr);
        }
        return DCApktError(m);
    }
    // The register is the outer loop and the chip the inner one, so a register is handled on all
    // chips before the next one starts.
    for (size_t k = 0; k < n; ++k) {
        for (unsigned ch = 0; ch < 8; ++ch) {
            if (m->regvals[ch].size() <= k) continue;
            const frs_register_t reg = m->regvals[ch][k];
            const uint32_t a = reg.addr;
            evTrace(COMMENTS, kName, __LINE__, et::READ_REG, a);
            removeACK(JREAD, a);
            int rc = 0;
            if (a >= kErrRepFirst && a <= kErrRepLast) {
                writeErrorEnableRegs(ch, reg, errRepInit(a));
            } else if (isNbrLocReg(a)) {
                rc = checkNbrRcvd(ch, a - R_NBR_LOC, reg.value);
            } else if (a == R_PORTIDS) {
                evTrace(COMMENTS, kName, __LINE__, et::PORT_IDS, f, cg, ch, reg.value);
                // Kept for the neighbour checks: checkNbrRcvd takes the far end's port number from
                // this word, which is why the port ids are requested ahead of the neighbour
                // registers.
                port_ids_rcvd[ch] = reg.value;
            } else {
                syseventf(et::UNKNOWN_REG, a);
            }
            if (rc != 0) return rc;
        }
    }
    return 0;
}

// Adds the missing enable bits of the ports that came up to the value just read, leaving other
// bits as they were. Each bit it adds also queues a VN_SWITCHLINKUP message for that port, so a
// port with its bits already set produces neither message nor write.
int SwitchEvent::writeErrorEnableRegs(unsigned chip, frs_register_t reg, int init) {
    static const char* const kName = "writeErrorEnableRegs";
    const uint32_t full = uint32_t(init);
    if (INITdebug) evTrace(COMMENTS, kName, __LINE__, et::WRITE_ERRREP, reg.addr, reg.value, full);
    DeviceDB db;
    loc_id_t l = chipOf(locid, chip);
    uint32_t value = reg.value;
    bool changed = false;
    for (unsigned p = 0; p < 8; ++p) {
        if (!(sw_msg.prev[chip & 7] >> p & 1)) continue;
        // A port that has reached its error threshold does not get its reporting switched on again
        // by a link-up.
        if (db.getStatus(l, p) == ERROR_THRESHOLD_REACHED) continue;
        for (unsigned byte = 0; byte < 4; ++byte) {
            // Each byte holds one bit per port with port 0 at the top. For port 2 the four bits
            // are 29, 21, 13 and 5; the mask 0x00ff00ff of register 0x23 allows 21 and 5, so a
            // value of 0 becomes 0x00200020 and two messages are queued.
            const uint32_t bit = 1u << (31 - 8 * byte - p);
            if (!(full & bit) || (value & bit)) continue;
            value |= bit;
            changed = true;
            Vnm_MSG* v = dynamic_cast<Vnm_MSG*>(NewMSG(VN_SWITCHLINKUP));
            // Without a message the bit still goes into the value, which was updated before this
            // point, so the register write does not depend on the allocation.
            if (v == nullptr) continue;
            v->hw.loc = l;
            v->port = p;
            evTrace(COMMENTS, kName, __LINE__, et::ENQ_LINKUP, kName, unsigned(locid.frame),
                    unsigned(locid.uid), chip, p);
            pkt.ReQueueMsg(RECOV_MSGQ, v);
        }
    }
    // The messages above are queued on whichever manager runs this, while the register is written
    // by the one for which isaSNM() holds. The JWRITE entry is added together with the write, so a
    // manager that does not write has nothing to wait for.
    if (changed && VNM_Glob::isaSNM()) {
        if (INITdebug)
            evTrace(COMMENTS, kName, __LINE__, et::WRITE_REG, kName, reg.addr, value, full);
        pkt.SwJtagWrite(locid, uint8_t(1u << chip), {frs_register_t{reg.addr, value}}, USER1,
                        EventCount);
        addACK(JWRITE, reg.addr);
        pkt.QueueRequests(0);
    }
    return 0;
}

int SwitchEvent::SwJtagWriteResp(SwJtagWrite_MSG* m) {
    static const char* const kName = "SwJtagWriteResp";
    const unsigned f = locid.frame, cg = locid.uid;
    int fc = -1;
    for (int c = 0; c < 8 && fc < 0; ++c)
        if (!m->regvals[c].empty()) fc = c;
    const size_t n = fc >= 0 ? m->regvals[fc].size() : 0;
    evTrace(COMMENTS, kName, __LINE__, et::WRITE_HEAD, f, cg, int(n));
    if (m->GetRet() != 0) {
        evTrace(TRACE_NOTIFY, kName, __LINE__, et::REPLY_ERROR, kName, m->dca.status0,
                m->dca.status1, m->dca.status2, f, cg);
        // The entries are removed on failure too; otherwise OutstandingAcks() would stay true for
        // a request that has already been answered.
        for (size_t k = 0; k < n; ++k) removeACK(JWRITE, m->regvals[fc][k].addr);
        return DCApktError(m);
    }
    DeviceDB db;
    for (size_t k = 0; k < n; ++k) {
        for (unsigned ch = 0; ch < 8; ++ch) {
            if (m->regvals[ch].size() <= k) continue;
            frs_register_t reg = m->regvals[ch][k];
            evTrace(COMMENTS, kName, __LINE__, et::WRITE_ENTERED, ch, reg.addr, reg.value);
            removeACK(JWRITE, reg.addr);
            loc_id_t l = chipOf(locid, ch);
            // The link reporting in the database is updated here, on a successful reply, and not
            // when the write is sent. A failed reply returns above and does not get this far.
            db.updateLinkReporting(l, reg);
        }
    }
    return 0;
}

// ------------------------------------------------------------------ neighbours

void SwitchEvent::logLinkUp(loc_id_t& my, unsigned port, loc_id_t& nbr, unsigned nbr_port,
                            bool adapter) {
    static const char* const kName = "SwitchEvent::checkNbrRcvd";
    const unsigned chip = my.chip;
    char text[256];
    // The same text serves as a trace line and as the detail data of the log entry. An adapter and
    // a switch neighbour differ in the two numbers around the chip card and in the entry's code,
    // 0x60 or 0x510.
    std::snprintf(text, sizeof text, et::NBR_INFO, unsigned(nbr.network), unsigned(nbr.plane),
                  unsigned(nbr.frame), unsigned(nbr.uid), unsigned(nbr.chip), nbr_port,
                  adapter ? 2 : 3, chipCard(nbr.chip), adapter ? 1 : 0);
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, "%s", text);
    int32_t riser = DeviceDB::getRiserId(int(chip), int(port));
    const char* what = adapter ? et::ADPT_LINK_TEXT : et::SW_LINK_TEXT;
    eventLog(kName, what, [&] {
        SNSwtHWErrLog e(0x60, adapter ? 0x60 : 0x510, 0,
                        refcodeExt(locid, 0, 3, chipCard(chip), chip, port), what,
                        reinterpret_cast<const unsigned char*>(text),
                        static_cast<unsigned>(std::strlen(text)), 1, 4, 16, &riser);
    });
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, adapter ? et::ADPT_LINK_FINISH : et::SW_LINK_FINISH,
            kName, kLinkUpPoint);
}

int SwitchEvent::checkNbrRcvd(unsigned chip, unsigned port, unsigned nbr_loc) {
    static const char* const kName = "checkNbrRcvd";
    // The chip indexes port_ids_rcvd, which has eight entries; a chip or port out of range is
    // dropped as handled.
    if (chip > 7 || port > 7) return 0;
    DeviceDB db;
    loc_id_t my = chipOf(locid, chip);
    db.getNetworkPlane(my);
    loc_id_t nbr = loc_id_t::from_u32(nbr_loc);
    // Valid once the chip's port-id word has arrived; until then the word is 0 from its
    // initialiser.
    const unsigned nbr_port = nbrPort(port_ids_rcvd[chip], port);
    const unsigned f = my.frame, cg = my.uid;
    evTrace(COMMENTS, kName, __LINE__, et::NBR_HEAD, kName, f, cg, chip, port, unsigned(nbr.frame),
            unsigned(nbr.uid), unsigned(nbr.chip), nbr_port, nbr_loc);
    if (emptyNbr(nbr_loc)) {
        evTrace(COMMENTS, kName, __LINE__, et::NBR_INVALID, kName, f, cg, chip, port);
        return 0;
    }
    const status_t ls = db.getStatus(my, port);
    // These three states mean the receiver has not been found good, so the base class's neighbour
    // check takes over and no link-up event is logged.
    if (ls == UNKNOWN || ls == POWERED_OFF || ls == POWERED_ON)
        return Switch::checkNbrRcvd(chip, port, nbr_loc);
    if (port >= 4) {
        evTrace(COMMENTS, kName, __LINE__, et::ONBOARD, kName);
        return Switch::checkNbrRcvd(chip, port, nbr_loc);
    }
    // Whether the far end is an adapter is what it reports: chips 4 to 7
    // of an ISB face NSBs.
    const bool adapter = nbr.type == SMA;
    logLinkUp(my, port, nbr, nbr_port, adapter);
    // The port reports itself, as when chip 3 port 1 names chip 3 port 1: the cable or plug leads
    // back. It is linked to itself and marked WRAPPED, and the comparison with the expected wiring
    // is skipped.
    if (nbr_port == port && sameChip(nbr, my)) {
        evTrace(COMMENTS, kName, __LINE__, et::WRAPPED, kName, f, cg, chip, port);
        db.linkNeighbors(my, port, my, port);
        db.setStatus(my, port, WRAPPED);
        return 0;
    }
    loc_id_t rn{};
    unsigned rp = 0;
    db.getNeighbor(my, port, rn, rp);
    const bool recorded = hasNbr(rn);
    // The link came back as it was recorded, so no row has to be rewritten and just the statuses
    // are settled.
    if (recorded && sameChip(rn, nbr) && rp == nbr_port) {
        evTrace(COMMENTS, kName, __LINE__, "%s", et::MATCHES);
        if (!adapter) {
            loc_id_t en{}, back{};
            unsigned ep = 0, bp = 0;
            db.getExpNeighbor(my, port, en, ep);
            db.getExpNeighbor(nbr, nbr_port, back, bp);
            // A record that matches can still be wrong cabling that was stored earlier. The
            // expected wiring must therefore agree from both ends before the link may become
            // INITIALIZED.
            if (!sameChip(en, nbr) || ep != nbr_port || !sameChip(back, my) || bp != port) {
                db.setStatus(nbr, nbr_port, MISWIRED);
                return 0;
            }
        } else if (db.getStatus(my, port) == MISWIRED) {
            // An adapter has no expected neighbour to compare with here, so an earlier MISWIRED
            // verdict on the switch port stands.
            return 0;
        }
        // The far end is set first; if the database refuses it, the near port keeps its status and
        // the caller gets 3.
        if (int rc = db.setStatus(nbr, nbr_port, INITIALIZED); rc != 0) {
            syseventf(et::NBR_SETSTATUS, rc, unsigned(nbr.frame), unsigned(nbr.uid),
                      unsigned(nbr.chip), nbr_port);
            return 3;
        }
        db.setStatus(my, port, INITIALIZED);
        return 0;
    }
    evTrace(COMMENTS, kName, __LINE__, "%s", et::NO_MATCH);
    evTrace(COMMENTS, kName, __LINE__, et::HDWR_DB, unsigned(nbr.frame), unsigned(nbr.uid),
            unsigned(nbr.chip), nbr_port, unsigned(rn.frame), unsigned(rn.uid), unsigned(rn.chip),
            rp);
    // From here the database is out of date: either it has no neighbour for this port or it names
    // a different one. The recorded flag and the old neighbour are handed on to tell a new link
    // from a recabled one.
    if (!adapter) return checkSwitchLink(my, port, nbr, nbr_port, recorded, rn, rp);
    return checkAdapterLink(my, port, nbr, recorded, rn, rp);
}

// Records the link as the hardware reports it, then judges it against the expected wiring. The
// reported neighbour is stored even if it turns out miswired, so the database shows the real
// cabling.
int SwitchEvent::checkSwitchLink(loc_id_t& my, unsigned port, loc_id_t& nbr, unsigned nbr_port,
                                 bool recorded, loc_id_t& rn, unsigned rp) {
    static const char* const kName = "SwitchEvent::checkNbrRcvd";
    const unsigned f = my.frame, cg = my.uid, chip = my.chip;
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, "%s", et::SS_UP);
    DeviceDB db;
    if (recorded) {
        syseventf(et::REGS_MISMATCH, f, cg, chip, port);
        syseventf(et::REGS_MISMATCH2, unsigned(nbr.frame), unsigned(nbr.uid), unsigned(nbr.chip),
                  nbr_port, unsigned(rn.frame), unsigned(rn.uid), unsigned(rn.chip), rp);
        evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::SW_RECABLE_BEGIN, kName, kSwRecablePoint);
        eventLog(kName, "SWTRecable", [&] {
            // The event entry takes the addresses of its values, so they are put into named
            // variables that live as long as the entry does.
            int32_t net = int32_t(my.network), prev = int32_t(rn.to_u32()), prevp = int32_t(rp);
            int32_t now = int32_t(nbr.to_u32()), nowp = int32_t(nbr_port);
            SNSystemEventLog e(4038, "SWTRecable", 5, 3, 4, &net, 3, 4, &prev, 3, 4, &prevp, 3, 4,
                               &now, 3, 4, &nowp);
        });
        evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::SW_RECABLE_FINISH, kName, kSwRecablePoint);
        // The stale records of both ends go before the new link is stored; done after
        // linkNeighbors, the clean-up would work on the new rows.
        consistencyCheck(my, port, nbr, nbr_port);
    }
    db.linkNeighbors(my, port, nbr, nbr_port);
    loc_id_t en{};
    unsigned ep = 0;
    db.getExpNeighbor(my, port, en, ep);
    if (recorded)
        syseventf(et::EXPECTED, unsigned(en.frame), unsigned(en.uid), unsigned(en.chip), ep);
    if (sameChip(en, nbr) && ep == nbr_port) {
        // A first-time link to a port marked UNKNOWN_DEVICE is stored, but both statuses stay as
        // they are.
        if (!recorded && db.getStatus(nbr, nbr_port) == UNKNOWN_DEVICE) {
            syseventf(et::OTHER_SIDE, f, cg, chip, port, unsigned(nbr.frame), unsigned(nbr.uid),
                      unsigned(nbr.chip), nbr_port);
            return 0;
        }
        if (!recorded)
            syseventf(et::SET_INIT, f, cg, chip, port, unsigned(nbr.frame), unsigned(nbr.uid),
                      unsigned(nbr.chip), nbr_port);
        db.setStatus(my, port, INITIALIZED);
        db.setStatus(nbr, nbr_port, INITIALIZED);
        return 0;
    }
    syseventf(et::SS_MISWIRE, f, cg, chip, port, unsigned(nbr.frame), unsigned(nbr.uid),
              unsigned(nbr.chip), nbr_port, unsigned(en.frame), unsigned(en.uid), unsigned(en.chip),
              ep);
    db.setStatus(my, port, MISWIRED);
    db.setStatus(nbr, nbr_port, MISWIRED);
    return 0;
}

int SwitchEvent::checkAdapterLink(loc_id_t& my, unsigned port, loc_id_t& nbr, bool recorded,
                                  loc_id_t& rn, unsigned rp) {
    static const char* const kName = "SwitchEvent::checkNbrRcvd";
    const unsigned f = my.frame, cg = my.uid, chip = my.chip;
    const unsigned af = nbr.frame, ac = nbr.uid, ach = nbr.chip;
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::SMA_UP, nbr.to_u32());
    DeviceDB db;
    // The switch port had no neighbour. The adapter may still be on record elsewhere, so that port
    // is released before the new link is stored. No status is set here: the link goes into
    // node_links as SMA_UNKNOWN, with 0xdeadbeef standing in until the adapter's own port is
    // learnt.
    if (!recorded) {
        evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::NEW_SMA, af, ac, ach, f, cg, chip);
        loc_id_t was{};
        unsigned wasPort = 0;
        leaveRecordedPort(db, kName, nbr, was, wasPort);
        db.linkNeighbors(my, port, nbr, 0);
        node_lnk_t l;
        l.setLoc(nbr);
        l.setPort(0xdeadbeef);
        l.setSwNbrLoc(my);
        l.setSwNbrPort(port);
        l.setLinkUpType(node_lnk_t::SMA_UNKNOWN);
        node_links.push_back(l);
        return 0;
    }
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::DB_NBR, f, cg, chip, port, unsigned(rn.frame),
            unsigned(rn.uid), unsigned(rn.chip), rp);
    db.getNetworkPlane(my);
    db.getNetworkPlane(nbr);
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::NWP, unsigned(my.network), unsigned(my.plane),
            unsigned(nbr.network), unsigned(nbr.plane));
    // An adapter may be moved within its own network and plane. On network 0 or with any
    // difference the function returns before the first database change, so the old link stays on
    // record.
    if (my.network == 0 || my.network != nbr.network || my.plane != nbr.plane) {
        evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::SMA_MISWIRED, "checkNbrRcvd", af, ac, ach,
                unsigned(my.network), unsigned(my.plane), unsigned(nbr.network),
                unsigned(nbr.plane));
        return 0;
    }
    // Read before the links change: the number belongs to the adapter's present place, and the
    // route message below needs it beside the one read after relinking.
    const unsigned short old_scn = db.getScn(nbr);
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::OLD_SCN, unsigned(old_scn), af, ac, ach, 0u);
    // The switch port's old adapter and the adapter's old switch port lose
    // each other.
    loc_id_t zero{};
    db.setNeighbor(my, port, zero, 0);
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::PREV_NBR, kName, f, cg, chip, port,
            unsigned(rn.frame), unsigned(rn.uid), unsigned(rn.chip), rp);
    // Another adapter held this port: its cable was pulled to make room.
    // It has no switch chip now, so it leaves the operational adapters
    // (whose switch-chip numbers the route task needs) until its link
    // comes up again; its endpoint id stays reserved for it.
    if (rn.type == SMA && !rn.same_device(nbr)) {
        loc_id_t rnn{};
        // The displaced adapter's row is cleared if it still points at this very port; a row
        // naming another place is kept. Its port and the adapter itself become UNKNOWN in both
        // cases.
        unsigned rnp = 0;
        if (db.getNeighbor(rn, rp, rnn, rnp) == 0 && rnn.same_device(my) && rnp == port)
            db.setNeighbor(rn, rp, zero, 0);
        db.setStatus(rn, rp, UNKNOWN);
        db.setStatus(rn, UNKNOWN);
        evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::DISPLACED, kName, unsigned(rn.frame),
                unsigned(rn.uid), unsigned(rn.chip), f, cg, chip, port);
    }
    loc_id_t an{};
    unsigned ap = 0;
    // This has to come before linkNeighbors, since afterwards the adapter's record would name the
    // new port and the old one could no longer be found or cleared.
    const bool hadNbr = leaveRecordedPort(db, kName, nbr, an, ap);
    db.linkNeighbors(my, port, nbr, 0);
    db.setStatus(my, port, INITIALIZED);
    db.setStatus(nbr, 0, INITIALIZED);
    // With no earlier port there is no recabling to report: the link is stored and INITIALIZED,
    // but no event, route message or node_links entry follows.
    if (!hadNbr) {
        evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::NO_PREV, kName, af, ac, ach, 0u);
        return 0;
    }
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::SMA_RECABLE_BEGIN, kName, kSmaRecablePoint);
    eventLog(kName, "SMARecable", [&] {
        int32_t net = int32_t(nbr.network), prev = int32_t(an.to_u32()), prevp = int32_t(ap);
        int32_t now = int32_t(my.to_u32()), nowp = int32_t(port);
        SNSystemEventLog e(4039, "SMARecable", 5, 3, 4, &net, 3, 4, &prev, 3, 4, &prevp, 3, 4, &now,
                           3, 4, &nowp);
    });
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::SMA_RECABLE_FINISH, kName, kSmaRecablePoint);
    const unsigned short epid = EPmap_db.getEPid(nbr);
    const unsigned short new_scn = db.getScn(nbr);
    // The endpoint id stays with the adapter and just its switch-chip number changes. The new
    // number is invalidated for its previous use first; in the other order that call would hit the
    // entry just made.
    EPmap_db.invalidateScn(nbr.network, new_scn);
    EPmap_db.setCurrentSCN(nbr.network, epid, new_scn);
    EPmap_db.PrintEPmap();
    evTrace(COMMENTS, "checkNbrRcvd", __LINE__, et::ENQ_RECABLE, kName, af, ac, ach, unsigned(epid),
            unsigned(old_scn), unsigned(new_scn));
    // The route side gets both numbers, so it can tell the place the adapter left from the one it
    // has now. If no message can be made, the node_links entry below is still added.
    if (auto* v = dynamic_cast<Vnm_MSG*>(NewMSG(VN_SMARECABLE))) {
        v->hw.loc = nbr;
        v->epid = epid;
        v->old_scn = old_scn;
        v->new_scn = new_scn;
        pkt.ReQueueMsg(ROUTE_MSGQ, v);
    }
    node_lnk_t l;
    l.setLoc(nbr);
    l.setPort(0xdeadbeef);
    l.setSwNbrLoc(my);
    l.setSwNbrPort(port);
    // SMA_RECABLE sets this entry apart from the SMA_UNKNOWN one of a first-time link: this
    // adapter is already known and has merely changed its switch port.
    l.setLinkUpType(node_lnk_t::SMA_RECABLE);
    node_links.push_back(l);
    return 0;
}
