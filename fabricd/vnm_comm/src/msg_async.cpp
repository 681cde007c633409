// Asynchronous message classes: DCA asyncs and service-processor alerts.
#include <cstring>

#include "vnm/msgs.h"
#include "vnm_texts.h"

namespace t = vnm_text;

// The wire fields stay big-endian in attn; the derived decoders call this first and then read
// their own data.
void DCA_ASYNC_MSG::Decode() { seqno = get_be16(attn.seqno_be); }

void DCA_ASYNC_MSG::dump(std::ostream& os) {
    if (returncode != 0) {
        MSG::dump(os);
    } else {
        static const char* const names[] = {"Type  ", "Cage  ", "Frame ", "Seqno ", "TOD   "};
        os << t::DCA_ASYNC_DUMP_START << t::DCA_ASYNC_NOTE << "\n";
        // One format letter goes with each name, and the widths add up to the length given: 1 + 1
        // + 2 + 2 + 8 = 14. A changed field needs all three adjusted.
        dumpfields(os, &attn.type, 14, "bbSsH", names);
    }
    os << t::DCA_ASYNC_DUMP_END << "\n";
}

void SwChipAttn_MSG::Decode() {
    DCA_ASYNC_MSG::Decode();
    // The reply carries values without addresses, so the position decides: word i lies at byte 2 +
    // 4 * i behind two leading bytes and belongs to addrs[i]. Register 3 is read at byte 2,
    // register 52 at byte 42.
    static const uint32_t addrs[11] = {3, 4, 5, 6, 7, 8, 9, 10, 50, 51, 52};
    // Emptied first, so decoding a message again does not double the list.
    regs.clear();
    for (size_t i = 0; i < 11; ++i) regs.push_back({addrs[i], get_be32(data() + 2 + 4 * i)});
}

void SwChipAttn_MSG::dump(std::ostream& os) {
    DCA_ASYNC_MSG::dump(os);
    static const char* const names[] = {"chp attn", "chip no.", "Fecr  - ", "Sec 4 - ",
                                        "Sec 5 - ", "Sec 6 - ", "Sec 7 - ", "Sec 8 - ",
                                        "Sec 9 - ", "Sec A - ", "TOD   - ", "Sw Loc- "};
    // The same 46 bytes that Decode reads: two single bytes, eight words, one 8-byte field and a
    // last word. The 8-byte field shown as TOD is what Decode stores as registers 50 and 51.
    dumpfields(os, data(), 46, "BBIIIIIIIIHI", names);
}

void StatChg_MSG::dump(std::ostream& os) {
    DCA_ASYNC_MSG::dump(os);
    os << std::hex << "Previous -";
    for (uint8_t b : prev) os << "[" << unsigned(b) << "]";
    os << "\nCurrent -";
    for (uint8_t b : cur) os << "[" << unsigned(b) << "]";
    os << std::dec << "\n";
}

// The data holds the earlier status in 16 bytes, followed by the current one in the next 16.
void RiserStatChg_MSG::Decode() {
    DCA_ASYNC_MSG::Decode();
    std::memcpy(prev, data(), 16);
    std::memcpy(cur, data() + 16, 16);
}

// Same order as the riser form but 8 bytes each, so the current status begins at byte 8.
void SwLinkStatChg_MSG::Decode() {
    DCA_ASYNC_MSG::Decode();
    std::memcpy(prev, data(), 8);
    std::memcpy(cur, data() + 8, 8);
}

void PowerComplete_MSG::Decode() {
    DCA_ASYNC_MSG::Decode();
    // The four status bytes are kept as received; only the level behind them is converted from
    // big-endian.
    std::memcpy(stat, data(), 4);
    interface_level = get_be16(data() + 4);
}

// Fills host with converted copies and leaves attn in wire order, because the dump prints from
// attn.
void CSP_ASYNC_MSG::Decode() {
    host.seqnum = get_be16(attn.seqnum_be);
    host.smaid = get_be32(attn.smaid_be);
    host.prdchip = get_be32(attn.prdchip_be);
    host.prdsig = get_be32(attn.prdsig_be);
    host.fileid = get_be32(attn.fileid_be);
    host.tod = get_be64(attn.tod_be);
}

void CSP_ASYNC_MSG::dump(std::ostream& os) {
    static const char* const names[] = {"Seq Num     ", "Event       ", "Alert       ",
                                        "Select mode ", "Data size   ", "Csp Info    ",
                                        "PAD         ", "Chip Id     ", "PRD-VNM Chip",
                                        "PRD-VNM Err ", "File Id     ", "TOD         "};
    os << t::CSP_ASYNC_DUMP_START;
    // Reads the wire bytes and not host, so the output does not depend on Decode having run.
    dumpfields(os, attn.seqnum_be, CSP_ATTN_SIZE - 8, "SbbbbbbIIIIH", names);
    os << t::CSP_ASYNC_DUMP_END << "\n";
}

// This form ends in a file size where the other one has the time of day.
void CSP_ASYNC2_MSG::Decode() {
    host.smaid = get_be32(attn.smaid_be);
    host.prdchip = get_be32(attn.prdchip_be);
    host.prdsig = get_be32(attn.prdsig_be);
    host.fileid = get_be32(attn.fileid_be);
    host.filesize = get_be32(attn.filesize_be);
}

void CSP_ASYNC2_MSG::dump(std::ostream& os) {
    static const char* const names[] = {
        "Seq Num     ", "Event       ", "Alert       ", "Select Mode ", "PAD         ",
        "PAD         ", "PAD         ", "Data Size   ", "csp Info    ", "PAD         ",
        "PAD         ", "PRD-VNM Chip", "PRD-VNM Err ", "File Id     ", "File Size   "};
    os << t::CSP_ASYNC_DUMP_START;
    dumpfields(os, attn.seqnum_be, CSP_ATTN_SIZE - 8, "SbbbbbbbbbbIIII", names);
    os << t::CSP_ASYNC_DUMP_END << "\n";
}
