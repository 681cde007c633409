// Hardware-server, BPA and DCA message classes: decoders and dumps.
#include <cstring>
#include <iomanip>

#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm_texts.h"

namespace t = vnm_text;

// ------------------------------------------------------------------ BPA

// A request that came back without a reply (its lifetime ended, no vport,
// its transaction aborted) still holds its own bytes, which are no status:
// its code stands.
void BPA_MSG::Decode() {
    if (returncode == 0 && bpa.cmd != 0) returncode = RC_BPA_ERROR;
}

// The status text is printed in both cases; the general message dump comes before it only for a
// failed message.
void BPA_MSG::dump(std::ostream& os) {
    if (returncode != 0) MSG::dump(os);
    std::string text;
    BPA_Err_String(bpa.cmd, text);
    os << t::BPA_DUMP_START << text << t::DUMP_RULE << "\n";
}

// The data is a row of records: a count byte c, a cage, then c - 1 FRU ids. The bytes 03 05 10 11
// (hexadecimal) give cage 5 with FRUs 10 and 11, and the next record starts four bytes on.
void GetAvailableFRUs_MSG::Decode() {
    BPA_MSG::Decode();
    if (returncode != 0 || hw.length <= 2) return;
    // Data bytes of the reply, bounded by the packet's data area.
    size_t end = payload_avail() - 2;
    const uint8_t* d = bpa.b;
    size_t p = 0;
    while (p < end) {
        unsigned c = d[p];
        // A count of 0 or 1 leaves no room for an FRU id, so the record is passed over. The step
        // of c + 1 is at least one, so the loop ends even on zero bytes.
        if (c >= 2) {
            // p + c is the index of the record's last byte and must itself lie before end. Records
            // read earlier stay in frulist when this fails.
            if (p + c >= end) {
                // The record announces more FRU ids than the reply holds.
                returncode = RC_DECODE_ERROR;
                return;
            }
            uint8_t cage = d[p + 1];
            for (unsigned k = 2; k <= c; ++k) frulist.emplace_back(cage, d[p + k]);
        }
        p += c + 1;
    }
}

void GetAvailableFRUs_MSG::dump(std::ostream& os) {
    BPA_MSG::dump(os);
    if (returncode != 0) return;
    os << t::FRU_LIST_FRAME << std::hex << hw.loc.frame << "\n";
    for (const fru_info& f : frulist)
        os << "Cage " << unsigned(f.uid) << " Fru " << unsigned(f.fru) << " | ";
    os << std::dec << "\n";
}

void GetFrame_MSG::Decode() {
    BPA_MSG::Decode();
    // frame changes only on success; after an error it keeps its earlier value.
    if (returncode == 0) frame = get_be16(bpa.b);
}

void GetFrame_MSG::dump(std::ostream& os) {
    BPA_MSG::dump(os);
    static const char* const names[] = {"Frame  "};
    if (returncode == 0) dumpfields(os, bpa.b, 2, "S", names);
}

// ------------------------------------------------------------------ DCA

void DCA_MSG::Decode() {
    // A nonzero value in one of the three status bytes is enough to fail the reply, but a code the
    // message already carries is kept.
    if (returncode == 0 && (dca.status2 != 0 || dca.status1 != 0 || dca.status0 != 0))
        returncode = RC_DCA_ERROR;
}

void DCA_MSG::dump(std::ostream& os) {
    if (returncode != 0) {
        MSG::dump(os);
    } else {
        static const char* const names[] = {"SRC ID   ", "SEQ NUM  ", "Major    ",
                                            "Minor    ", "Ring     ", "Chip Sel ",
                                            "Word Cnt ", "Reg Cnt  ", "Status   "};
        os << t::DCA_DUMP_START;
        // Eight single bytes and one 4-byte status make up the 12 bytes starting at srcid.
        dumpfields(os, &dca.srcid, 12, "bbbbbbbbI", names);
    }
    std::string text;
    DCA_Err_String(dca.status0, text);
    os << text << t::DUMP_RULE << "\n";
}

// Empties the register lists, which are indexed by chip number.
void SwJtag_MSG::clear_regs() {
    for (auto& l : regvals) l.clear();
}

void SwJtag_MSG::dump_regs(std::ostream& os, const char* title) {
    // The count goes out in the base the stream is in (the first chip's in
    // that of the fields before, the others' in decimal); the registers,
    // in hexadecimal, are put together by hand.
    std::string regs;
    for (unsigned c = 0; c < 8; ++c) {
        os << title << c << " has " << regvals[c].size() << " registers\n";
        regs.clear();
        for (const frs_register_t& r : regvals[c]) {
            regs += '[';
            put_hex_field(regs, r.addr, 3);
            regs += ':';
            put_hex_field(regs, r.value, 8);
            regs += "]  ";
        }
        regs += '\n';
        os.write(regs.data(), static_cast<std::streamsize>(regs.size()));
        os << std::dec;
    }
}

SwJtagRead_MSG::SwJtagRead_MSG() { hw.msgtype = DCA_SWJTAGREAD; }

namespace {
// Stands in a register until the reply supplies its value; whatever still holds it at the end of
// Decode counts as missing.
constexpr uint32_t JTAG_UNFILLED = 0xDEADBEEF;
}  // namespace

// The reply holds regcnt 16-bit addresses and then 32-bit values grouped by register, one for each
// selected chip in rising order. With two registers and chips 0 and 3, the addresses fill bytes 0
// to 3; register 0 is at byte 4 for chip 0 and byte 8 for chip 3, register 1 at bytes 12 and 16.
void SwJtagRead_MSG::Decode() {
    DCA_MSG::Decode();
    if (returncode != 0) return;
    size_t n = dca.regcnt;
    int k = countbits(dca.chipmask);
    size_t avail = data_avail();
    // For the console's own request regvals is left as it stands, so its lists must already hold
    // the addresses that were asked for.
    if (!VNM_Glob::isMyIp(hw.ip)) {
        // Another console's request: the addresses come from the reply.
        clear_regs();
        if (2 * n > avail) {
            returncode = RC_DECODE_ERROR;
            return;
        }
        for (unsigned c = 0; c < 8; ++c) {
            if (!(dca.chipmask & (1u << c))) continue;
            for (size_t j = 0; j < n; ++j)
                regvals[c].push_back({get_be16(dca.b + 2 * j), JTAG_UNFILLED});
        }
    }
    for (size_t j = 0; j < n; ++j) {
        int tpos = 0;
        for (unsigned c = 0; c < 8; ++c) {
            // A chip without a list has no values in the reply, so it must not advance tpos;
            // otherwise the chips after it would read their neighbour's values.
            if (regvals[c].empty()) continue;
            size_t at = 2 * n + 4 * (j * static_cast<size_t>(k) + static_cast<size_t>(tpos));
            ++tpos;
            // tpos has already moved on, so a chip skipped here still uses up its place and the
            // following chips stay aligned.
            if (j >= regvals[c].size() || at + 4 > avail) continue;
            frs_register_t& r = regvals[c][j];
            uint32_t v = get_be32(dca.b + at);
            // Registers 0x94 to 0x97 go through adapter_loc_fixup, as the location words of the
            // link information do; other values are stored as read.
            r.value = (r.addr >= 0x94 && r.addr <= 0x97) ? adapter_loc_fixup(v) : v;
        }
    }
    // A value skipped above because the reply was too short shows up here and fails the whole
    // message.
    for (const auto& l : regvals)
        for (const frs_register_t& r : l)
            if (r.value == JTAG_UNFILLED) returncode = RC_DECODE_ERROR;
}

void SwJtagRead_MSG::dump(std::ostream& os) {
    DCA_MSG::dump(os);
    dump_regs(os, "JTAG Read Chip ");
}

void SwJtagWrite_MSG::Decode() {
    DCA_MSG::Decode();
    // A request of this console keeps the registers it was built with; only those of other
    // consoles are rebuilt from the packet.
    if (returncode != 0 || VNM_Glob::isMyIp(hw.ip)) return;
    size_t n = dca.regcnt;
    size_t avail = data_avail();
    clear_regs();
    if (2 * n > avail) {
        returncode = RC_DECODE_ERROR;
        return;
    }
    std::vector<frs_register_t> entries;
    for (size_t j = 0; j < n; ++j) entries.push_back({get_be16(dca.b + 2 * j), 0});
    // wordcnt is measured in 16-bit words: the addresses take n of them and each value two. With n
    // = 2, a wordcnt of 6 covers both values, while 4 covers only the first and leaves the second
    // at 0. Values not covered are no error.
    size_t word = n;
    size_t at = 2 * n;
    for (size_t j = 0; j < n && word + 1 < dca.wordcnt && at + 4 <= avail; ++j, word += 2, at += 4)
        entries[j].value = get_be32(dca.b + at);
    // Each selected chip receives the same list, since the packet carries a single set of values.
    for (unsigned c = 0; c < 8; ++c)
        if (dca.chipmask & (1u << c)) regvals[c] = entries;
}

void SwJtagWrite_MSG::dump(std::ostream& os) {
    DCA_MSG::dump(os);
    dump_regs(os, "JTAG Write - Chip ");
}

void SwJtagMulti_MSG::Decode() {
    DCA_MSG::Decode();
    if (returncode != 0 || VNM_Glob::isMyIp(hw.ip)) return;
    size_t avail = data_avail();
    clear_regs();
    size_t n = dca.regcnt;
    // One 16-bit address shared by the chips comes first, then regcnt values of four bytes.
    if (2 + 4 * n > avail) {
        returncode = RC_DECODE_ERROR;
        return;
    }
    uint32_t addr = get_be16(dca.b);
    // v counts the values used, not the chips: with chipmask 0x05 and two values, chip 0 takes the
    // one at byte 2 and chip 2 the one at byte 6. Selected chips beyond the values given keep an
    // empty list.
    size_t v = 0;
    for (unsigned c = 0; c < 8 && v < n; ++c)
        if (dca.chipmask & (1u << c)) regvals[c].push_back({addr, get_be32(dca.b + 2 + 4 * v++)});
}

void SwJtagMulti_MSG::dump(std::ostream& os) {
    DCA_MSG::dump(os);
    dump_regs(os, "JTAG Multi Chip ");
}

void RiserInventory_MSG::Decode() {
    DCA_MSG::Decode();
    if (returncode == 0) std::memcpy(id_bytes, dca.b, sizeof id_bytes);
}

void SwitchPowerStat_MSG::Decode() {
    DCA_MSG::Decode();
    if (returncode != 0) return;
    // The fields sit at fixed offsets; bytes 10 to 15 are not read.
    const uint8_t* d = dca.b;
    power_status = d[0];
    por_progress = d[1];
    por_rc = get_be32(d + 2);
    sw_stat0 = d[6];
    sw_stat1 = d[7];
    sw_stat2 = d[8];
    sw_stat3 = d[9];
    bpa_async_pending[0] = d[16];
    bpa_async_pending[1] = d[17];
    interface_level = get_be16(d + 18);
}

void DcaFsm_MSG::Decode() {
    DCA_MSG::Decode();
    if (returncode == 0) DCAdata.decode(dca.b);
}

void DcaFsm_MSG::dump(std::ostream& os) {
    DCA_MSG::dump(os);
    static const char* const names[] = {"nw pl          ",
                                        "switch number: ", "ep mask:       ", "scn low        "};
    if (returncode == 0) dumpfields(os, dca.b, 6, "bbss", names);
}

namespace {
// Shared by the two state dumps: the first byte has a blank label, and the second is the one their
// decoders keep as state.
const char* const STATE_NAMES[] = {"      ", "state "};
}

void AttnState_MSG::Decode() {
    DCA_MSG::Decode();
    if (returncode == 0) state = dca.b[1];
}

void AttnState_MSG::dump(std::ostream& os) {
    DCA_MSG::dump(os);
    if (returncode == 0) dumpfields(os, dca.b, 2, "bb", STATE_NAMES);
}

void LedState_MSG::Decode() {
    DCA_MSG::Decode();
    if (returncode != 0) return;
    state = dca.b[1];
    // The text starts behind the two state bytes, so its limit is two less than the data area.
    location = bounded_text(dca.b + 2, sizeof dca.b - 2);
}

void LedState_MSG::dump(std::ostream& os) {
    DCA_MSG::dump(os);
    if (returncode != 0) return;
    dumpfields(os, dca.b, 2, "bb", STATE_NAMES);
    os << "Location  : " << location << "\n";
}

// Does not go through DCA_MSG::Decode: here status0 alone is no failure, and the locations are
// still read. The dump nevertheless prints the text for status0.
void LedList_MSG::Decode() {
    if (returncode == 0 && (dca.status2 != 0 || dca.status1 != 0)) returncode = RC_DCA_ERROR;
    if (returncode == 0) locations = bounded_text(dca.b, sizeof dca.b);
}

void LedList_MSG::dump(std::ostream& os) {
    DCA_MSG::dump(os);
    if (returncode == 0) os << "Location List : " << locations << "\n";
}
