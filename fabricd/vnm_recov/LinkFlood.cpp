// Flood control: a switch board that floods the recovery task is switched
// off in its chips' error-enable registers and brought back when its time
// has come; a link-up notice re-arms one link's synchronisation error.
#include <memory>

#include "AdapterError.h"
#include "WorkArea.h"
#include "fabricmap/devicedb.h"
#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;

namespace {

// The range includes both ends, so eight registers are read per chip. 0x029 lies among them and
// gets its own treatment in disableSwitch().
constexpr unsigned kFirstEnable = 0x023, kLastEnable = 0x02A, kChipGroupEnable = 0x029;

// The statuses of a chip's eight link ends and their far ends.
std::vector<ChangedStatus> statusesOf(loc_id_t chip) {
    std::vector<ChangedStatus> out;
    // A far end is added only where getNeighbor() returns 0 and a nonzero location, so the list
    // holds 8 to 16 entries. UNKNOWN is a filler: noteChanges() writes the later value into
    // entries of its own.
    for (unsigned q = 0; q < 8; ++q) {
        loc_id_t me = chip;
        out.push_back({me, q, devDB().getStatus(me, q), UNKNOWN});
        loc_id_t far{};
        unsigned fport = 0;
        if (devDB().getNeighbor(me, q, far, fport) == 0 && far.to_u32() != 0)
            out.push_back({far, fport, devDB().getStatus(far, fport), UNKNOWN});
    }
    return out;
}

// Notes in `into` every status of `before` that is different now.
void noteChanges(const std::vector<ChangedStatus>& before, std::vector<ChangedStatus>& into) {
    for (const auto& s : before) {
        loc_id_t l = s.loc;
        status_t now = devDB().getStatus(l, s.port);
        if (now == s.before) continue;
        bool known = false;
        // A link between two chips of the board can turn up in both their snapshots. The entry
        // then keeps its first before value and takes only the newer set value: A to B, then B to
        // C, is kept as A to C, so a restore goes back to A.
        for (auto& c : into) {
            if (c.loc.to_u32() == s.loc.to_u32() && c.port == s.port) {
                c.set = now;
                known = true;
            }
        }
        if (!known) into.push_back({s.loc, s.port, s.before, now});
    }
}

// Puts back the statuses the disable set that nobody changed since.
void restoreStatuses(const std::vector<ChangedStatus>& changed) {
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
        loc_id_t l = it->loc;
        if (devDB().getStatus(l, it->port) == it->set) devDB().setStatus(l, it->port, it->before);
    }
}

}  // namespace

void Link::printTitle() const {
    recovLog << "Frame  Cage   Count   Time Interval Expires Disabled\n"
             << "-----  ----   -----   --------------------- --------\n";
    recovLog.flush();
}

void Link::print() const {
    recovLog << frame << "  " << cage << "  " << floodCount << "  " << linkFloodTimeInterval << "  "
             << (linksDisabled ? 1 : 0) << "\n";
    recovLog.flush();
}

// The location of e is moved from chip to chip, so the caller passes a copy. On a failure the
// chips already done stay in record, and the caller has to run undoSwitch() to bring them back.
// Traces appear under the name of disableLink().
int WorkArea::disableSwitch(Link& record, SwitchError& e) {
    static const char* const op = "disableLink";
    const lnk_id_t L = e.getLocation();
    const uint64_t tod = e.getTOD();
    for (unsigned c = 0; c < 8; ++c) {
        lnk_id_t at = L;
        at.loc_id.chip = c;
        e.setLocation(at);
        const loc_id_t& l = at.loc_id;
        RTRACE(COMMENTS, at, tod, rt::CHIP_N, op, int(c));
        RTRACE(COMMENTS, at, tod, rt::CHIP_LOCATION, op, int(l.network), int(l.plane), int(l.type),
               int(l.frame), int(l.uid), int(l.chip));
        std::vector<unsigned> addrs;
        for (unsigned a = kFirstEnable; a <= kLastEnable; ++a) addrs.push_back(a);
        SwJtagRead_MSG* reply = nullptr;
        int r = e.readRegister(addrs, reply, at);
        // Taken before updateDeviceDB() runs, or noteChanges() would have no earlier value to
        // compare with.
        const auto before = statusesOf(at.loc_id);
        if (r == recov::RC_NOT_MASTER) {
            // A backup marks the links as the master does; it knows no
            // register value, so the masks stay.
            for (unsigned a : addrs) e.updateDeviceDB({a, 0}, at, false);
            noteChanges(before, record.statuses);
            continue;
        }
        if (r != 0) {
            delete reply;
            return r;
        }
        std::vector<frs_register_t> saved, disable;
        for (const auto& reg : reply->regvals[c]) {
            saved.push_back(reg);
            frs_register_t d = reg;
            // Register 0x029 keeps its low byte, so 0x1A5 becomes 0xA5; the others go to 0. saved
            // holds the values as read, for the way back.
            d.value = reg.addr == kChipGroupEnable ? (reg.value & 0xFF) : 0;
            e.updateDeviceDB(d, at);
            disable.push_back(d);
        }
        delete reply;
        // Noted before the registers are written, so that a failing disableError() still leaves
        // undoSwitch() the statuses to put back.
        noteChanges(before, record.statuses);
        RTRACE(COMMENTS, at, tod, rt::DISABLE_LIST_SIZE, op, int(disable.size()));
        if (disable.empty()) continue;
        r = e.disableError(disable, at);
        if (r != 0) return r;
        // The index is the chip number: when chip 2 is the first with registers, the vector grows
        // to 3 and entries 0 and 1 stay empty, which undoSwitch() and reenableLink() skip. Only a
        // chip whose disable returned 0 gets here.
        record.savedRegs.resize(c + 1);
        record.savedRegs[c] = std::move(saved);
    }
    return 0;
}

// A shutdown ends the register writes, but the statuses are still restored. Both lists are
// cleared, so a second call would find nothing to do.
void WorkArea::undoSwitch(Link& record, SwitchError& e) {
    const lnk_id_t L = record.where;
    for (size_t c = 0; c < record.savedRegs.size(); ++c) {
        if (record.savedRegs[c].empty()) continue;
        lnk_id_t at = L;
        at.loc_id.chip = unsigned(c);
        if (e.enableError(record.savedRegs[c], at) == recov::RC_SHUTDOWN) break;
    }
    restoreStatuses(record.statuses);
    record.savedRegs.clear();
    record.statuses.clear();
}

// Returns 0 with a record added to disabledLinks, or the code of the step that failed. The type
// value and the class of e must agree; if neither the switch nor the adapter branch is taken, r
// stays -1 and the count and flag are rolled back as after a failure.
int WorkArea::disableLink(int linkIndex, Error& e) {
    static const char* const op = "disableLink";
    const lnk_id_t L = e.getLocation();
    const uint64_t tod = e.getTOD();
    RTRACE(TRACE_NOTIFY, L, tod, rt::ENTERED_WA, op);
    RTRACE(COMMENTS, L, tod, rt::DISABLED_COUNT, op, int(incrementDisabledCount()));
    linkList[size_t(linkIndex)].setDisabled(true);
    // Copied after the flag is set, so the record carries it too. The record must hold its own
    // location, since reenableLink() works from it long after e is gone.
    Link record = linkList[size_t(linkIndex)];
    record.where = L;
    int r = -1;
    auto* sw = dynamic_cast<SwitchError*>(&e);
    if (e.getErrorType() == errorType::SWITCH_ERROR && sw != nullptr) {
        SwitchError worker = *sw;
        r = disableSwitch(record, worker);
        if (r != 0) {
            RTRACE(COMMENTS, L, tod, rt::DISABLE_UNDONE, op, r, int(record.savedRegs.size()));
            undoSwitch(record, worker);
        }
    }
    auto* ad = dynamic_cast<AdapterError*>(&e);
    if (e.getErrorType() == errorType::ADAPTER_ERROR && ad != nullptr) {
        AdapterError worker = *ad;
        r = disableCec(record, worker);
        if (r != 0) {
            RTRACE(COMMENTS, L, tod, rt::DISABLE_UNDONE, op, r, int(record.maskedAdapters.size()));
            // A shutdown met during the undo replaces the code that led to it.
            if (unmaskCec(record) == recov::RC_SHUTDOWN) r = recov::RC_SHUTDOWN;
        }
    }
    e.setLocation(L);
    if (r != 0) {
        // Nothing stays switched off: the count and the flag go back.
        decrementDisabledCount();
        linkList[size_t(linkIndex)].setDisabled(false);
        return r;
    }
    disabledLinks.push_back(std::move(record));
    for (size_t i = 0; i < disabledLinks.size(); ++i)
        RTRACE(TRACE_NOTIFY, L, tod, rt::DISABLED_LINE, op, int(i),
               int(disabledLinks[i].getFrame()), int(disabledLinks[i].getCage()));
    return 0;
}

// Returns how many records were brought back, or the shutdown code negated to keep it apart from a
// count. On a shutdown the current record stays in disabledLinks and in the disabled count.
int WorkArea::reenableLink() {
    static const char* const op = "reenableLink";
    const lnk_id_t none{};
    RTRACE(TRACE_NOTIFY, none, 0, rt::ENTERED_WA, op);
    RTRACE(TRACE_NOTIFY, none, 0, rt::LINKS_DISABLED, op, int(linksDisabledCount));
    for (size_t i = 0; i < disabledLinks.size(); ++i) {
        RTRACE(TRACE_NOTIFY, none, 0, rt::DISABLED_LINE, op, int(i),
               int(disabledLinks[i].getFrame()), int(disabledLinks[i].getCage()));
        RTRACE(TRACE_NOTIFY, none, 0, rt::REENABLED_AT, op,
               int(disabledLinks[i].getFloodInterval()));
    }
    // The pass reads the clock itself: a board that sends nothing more is
    // brought back all the same.
    const unsigned t = unsigned(recov::nowSec());
    int n = 0;
    for (size_t i = 0; i < disabledLinks.size();) {
        Link& d = disabledLinks[i];
        // The value is an end time in seconds: with 5000 the record waits at 4999 and is due at
        // 5000.
        if (t < d.getFloodInterval()) {
            ++i;
            continue;
        }
        RTRACE(TRACE_NOTIFY, none, 0, rt::REENABLE_LINK, op, int(d.getFrame()), int(d.getCage()));
        SwitchError restorer;
        for (size_t c = 0; c < d.savedRegs.size(); ++c) {
            if (d.savedRegs[c].empty()) continue;
            lnk_id_t at = d.where;
            at.loc_id.chip = unsigned(c);
            restorer.setLocation(at);
            for (const auto& reg : d.savedRegs[c]) restorer.updateDeviceDB(reg, at);
            if (restorer.enableError(d.savedRegs[c], at) == recov::RC_SHUTDOWN)
                return -recov::RC_SHUTDOWN;
        }
        if (unmaskCec(d) == recov::RC_SHUTDOWN) return -recov::RC_SHUTDOWN;
        // Runs after updateDeviceDB(), so the comparison with set sees what those calls left
        // behind. A board disabled as backup has no saved registers, and its links get their
        // statuses back here.
        restoreStatuses(d.statuses);
        // The record is a copy with no index into linkList, so its entry is found by frame and
        // cage.
        for (auto& k : linkList)
            if (k.getFrame() == d.getFrame() && k.getCage() == d.getCage()) k.setDisabled(false);
        // d refers to the erased entry and must not be used from here on. i stays, as the next
        // record moves into its place.
        disabledLinks.erase(disabledLinks.begin() + long(i));
        decrementDisabledCount();
        ++n;
    }
    return n;
}

// Sets the port's bits in register 0x024 by reading, combining and writing back, so the bits of
// other ports keep their values. e must be a SwitchError; the work is done on a copy.
int WorkArea::enableSwLink(Error& e) {
    static const char* const op = "enableSwLink";
    RTRACE(TRACE_NOTIFY, e.getLocation(), e.getTOD(), rt::ENTERED_WA, op);
    auto* sw = dynamic_cast<SwitchError*>(&e);
    if (sw == nullptr) {
        RTRACE(COMMENTS, e.getLocation(), e.getTOD(), rt::NO_LINK_TO_ENABLE, op);
        return -1;
    }
    SwitchError c = *sw;
    const lnk_id_t at = c.getLocation();
    frs_register_t reg{0x024, 0};
    int r = c.getEnableRegister(reg, at);
    if (r != 0) {
        RTRACE(COMMENTS, at, c.getTOD(), rt::CANNOT_ENABLE_SW, op);
        return r == recov::RC_SHUTDOWN ? r : -1;
    }
    c.setPortMask(at);
    unsigned m = c.getPortMask();
    RTRACE(COMMENTS, at, c.getTOD(), rt::PORT_EQ, op, int(at.port), m);
    // The mask belongs eight bits up: 0x08 becomes 0x800 and turns a register of 0x00FF into
    // 0x08FF.
    m <<= 8;
    RTRACE(COMMENTS, at, c.getTOD(), rt::MASK_EQ, op, m);
    RTRACE(COMMENTS, at, c.getTOD(), rt::BEFORE_DATA, op, reg.value);
    const uint32_t before = reg.value;
    reg.value |= m;
    RTRACE(COMMENTS, at, c.getTOD(), rt::AFTER_DATA, op, reg.value);
    // The bits were already on, so nothing is written and the caller still gets success.
    if (reg.value == before) return 0;
    return c.enableError({reg}, at);
}
