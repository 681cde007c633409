// Service-processor message classes: decoders and dumps.
#include <cstring>
#include <iomanip>

#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm_texts.h"

namespace t = vnm_text;

namespace {

// CSP data bytes a reply really holds (behind the 8-byte command head).
size_t data_avail(const MSG& m) { return m.payload_avail() > 8 ? m.payload_avail() - 8 : 0; }

// Shared by the two packet forms, whose csp members differ in type. The status text closes the
// dump whether or not the message failed.
template <class Pkt>
void csp_dump(MSG& m, const Pkt& csp, std::ostream& os, const char* title) {
    if (m.returncode != 0) {
        // The qualified call reaches the base class dump directly; a call to an override would
        // lead back into this function.
        m.MSG::dump(os);
    } else {
        static const char* const names[] = {"Status   ", "Command  ", "Resource ", "opcode   "};
        os << title;
        dumpfields(os, &csp.status, 4, "bbbb", names);
    }
    std::string text;
    CSP_Err_String(csp.status, text);
    os << text << t::DUMP_RULE << "\n";
}

}  // namespace

// As BPA_MSG::Decode: a code already given stands.
void CSP_MSG::Decode() {
    if (returncode == 0 && csp.status != 0) returncode = RC_CSP_ERROR;
}
void CSP_MSG::dump(std::ostream& os) { csp_dump(*this, csp, os, t::CSP_DUMP_START); }

// The same rule as for CSP_MSG, applied to the second packet form.
void CSP2_MSG::Decode() {
    if (returncode == 0 && csp.status != 0) returncode = RC_CSP_ERROR;
}
void CSP2_MSG::dump(std::ostream& os) { csp_dump(*this, csp, os, t::CSP2_DUMP_START); }

void SetIplDelay_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    static const char* const names[] = {"Delay  "};
    // The delay is a single byte, printed from the packet itself.
    if (returncode == 0) dumpfields(os, csp.b, 1, "b", names);
}

// ------------------------------------------------------------------ link information

void GetSmaLinkInfo_MSG::Decode() {
    // The data starts with two 32-bit masks, present and functional, and the records follow from
    // byte 8. There is one record per functional adapter, not per present one.
    CSP2_MSG::Decode();
    if (returncode != 0) return;
    const uint8_t* d = csp.b;
    SMApresent = get_be32(d);
    SMAfunctional = get_be32(d + 4);
    int n = 0;
    // Counts the bits of the functional mask in its raw bytes, where byte order does not matter. A
    // mask of 0x00000005 gives two records, at byte 8 and at 8 + SMA_LINK_INFO_SIZE.
    for (int i = 4; i < 8; ++i) n += countbits(d[i]);
    smainfo.clear();
    size_t avail = data_avail(*this);
    for (int r = 0; r < n; ++r) {
        size_t at = 8 + static_cast<size_t>(r) * SMA_LINK_INFO_SIZE;
        // Each record must fit completely into the data received. Those decoded before a short one
        // stay in smainfo, so the return code has to be looked at first.
        if (at + SMA_LINK_INFO_SIZE > avail) {
            // Fewer records than functional adapters.
            returncode = RC_DECODE_ERROR;
            return;
        }
        smainfo.push_back(SmaLinkInfo::decode(d + at));
    }
}

namespace {
// Location words from the adapter need this fix-up before they are split into their fields.
loc_id_t fixed_loc(uint32_t v) { return loc_id_t::from_u32(adapter_loc_fixup(v)); }
}  // namespace

// Finds the record by its device id, because the records cover functional adapters only and their
// index is not the chip number. Without a match, or for a chip above 7, the result is
// smainfo.size(), which Extract turns into -1.
size_t GetSmaLinkInfo_MSG::RecordOf(unsigned chip) const {
    size_t i = 0;
    while (i < smainfo.size() && (chip > 7 || smainfo[i].smadevice != ChipToDev(chip))) ++i;
    return i;
}

// Fills link from the raw registers of record i; on -1 link is left untouched.
int GetSmaLinkInfo_MSG::Extract(size_t i, SMAlink_t& link) const {
    if (i >= smainfo.size()) return -1;
    const SmaLinkInfo& r = smainfo[i];
    // Timing counts as good when the top byte of the link status is zero: 0x00123456 gives true,
    // 0x01000000 false.
    link.link0Timing = (r.link0status >> 24) == 0;
    link.link1Timing = (r.link1status >> 24) == 0;
    // The adapter's own location is in bits 20 to 51 of mac0a; the shift drops the lower bits and
    // the cast the upper ones.
    link.SMAloc = fixed_loc(static_cast<uint32_t>(r.mac0a >> 20));
    // The neighbour's location is the low 32 bits of the status and its port bits 33 to 35. A
    // mac0status of 0x0000000612345678 gives location word 0x12345678 and port 3.
    link.port0_nbr_loc = fixed_loc(static_cast<uint32_t>(r.mac0status));
    link.port1_nbr_loc = fixed_loc(static_cast<uint32_t>(r.mac1status));
    link.port0_nbr_port = static_cast<uint8_t>((r.mac0status >> 33) & 0x7);
    link.port1_nbr_port = static_cast<uint8_t>((r.mac1status >> 33) & 0x7);
    // Bit 57 is the link enable and bit 58 the port enable, at the same places in mac0a and mac1a.
    link.port0_link_enable = static_cast<uint8_t>((r.mac0a >> 57) & 1);
    link.port0_port_enable = static_cast<uint8_t>((r.mac0a >> 58) & 1);
    link.port1_link_enable = static_cast<uint8_t>((r.mac1a >> 57) & 1);
    link.port1_port_enable = static_cast<uint8_t>((r.mac1a >> 58) & 1);
    // Keeps bits 16 to 31 of the register.
    link.physicalID_reg = static_cast<uint16_t>(r.physid >> 16);
    return 0;
}

void GetSmaLinkInfo_MSG::dump(std::ostream& os) {
    CSP2_MSG::dump(os);
    if (returncode != 0) return;
    os << std::hex << std::showbase;
    os << "SMA present " << SMApresent << " - SMA functional " << SMAfunctional << "\n";
    for (const SmaLinkInfo& r : smainfo) {
        os << "smadevice: " << r.smadevice << "\n"
           << "chipid:    " << r.chipid << "\n"
           << "mac0a:     " << r.mac0a << "\n"
           << "mac0b:     " << r.mac0b << "\n"
           << "mac0stat:  " << r.mac0status << "\n"
           << "mac1a:     " << r.mac1a << "\n"
           << "mac1b:     " << r.mac1b << "\n"
           << "mac1stat:  " << r.mac1status << "\n"
           << "link0stat: " << r.link0status << "\n"
           << "link1stat: " << r.link1status << "\n"
           << "physid:    " << r.physid << "\n";
    }
    // Only the base prefix is switched off; the stream stays hexadecimal afterwards.
    os << std::noshowbase;
}

// ------------------------------------------------------------------ system state, VPD, time

void GetCspSysInfo_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0) return;
    // The first eight data bytes are not used, and neither are the three between the state and the
    // adapter word.
    stateInfo = csp.b[8];
    adapter_ready = get_be32(csp.b + 12);
}

void GetCspSysInfo_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    if (returncode != 0) return;
    static const char* const names[] = {"State Info:     ", "pad             ", "pad             ",
                                        "pad             ", "adapter ready : "};
    // Prints bytes 8 to 15, the range Decode reads from, with the unused bytes shown as pad.
    dumpfields(os, csp.b + 8, 8, "BBBBI", names);
    for (unsigned c = 0; c < 8; ++c)
        os << "Adapter " << c << " isReady " << (isReady(c) ? 1 : 0) << "\n";
}

void GetSmaVpd_MSG::Decode() {
    CSP_MSG::Decode();
    // Copies a fixed number of bytes, set by the size of VPData and not by the length of the
    // reply.
    if (returncode == 0) std::memcpy(VPData, csp.b, sizeof VPData);
}

void GetSmaVpd_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    if (returncode != 0) return;
    os << std::hex << "VPD DATA - ";
    for (uint8_t b : VPData) os << "[" << unsigned(b) << "]";
    os << std::dec << "\n";
}

void GetCECTOD_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0) return;
    // Only the year takes two bytes, high byte first: 07 D4 is 2004. The remaining parts are plain
    // binary bytes.
    year = get_be16(csp.b);
    month = csp.b[2];
    day = csp.b[3];
    hour = csp.b[4];
    min = csp.b[5];
    sec = csp.b[6];
}

void GetCECTOD_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    static const char* const names[] = {"Year ", "Month", "Day  ", "Hour ", "Min  ", "Sec  "};
    if (returncode == 0) dumpfields(os, csp.b, 7, "Sbbbbb", names);
}

// ------------------------------------------------------------------ texts of the server

void GetCECMTMS_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0) return;
    // mtms keeps the raw bytes next to the two texts; the serial number starts at byte 9.
    std::memcpy(mtms, csp.b, sizeof mtms);
    machine_text = bounded_text(csp.b, sizeof csp.b);
    sn_text = bounded_text(csp.b + 9, sizeof csp.b - 9);
    // machine and sn point into the strings held by this object, so they are valid only while
    // those strings stay unchanged. The strings must therefore be assigned first.
    machine = machine_text.c_str();
    sn = sn_text.c_str();
}

void GetCECMTMS_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    // The pointers can be null if no reply was decoded. The line is printed only when both texts
    // are present and not empty.
    if (returncode != 0 || machine == nullptr || sn == nullptr || *machine == '\0' || *sn == '\0')
        return;
    os << std::hex << "MTMS - Machine " << machine << " Serial No. " << sn << std::dec << "\n";
}

// Takes the number behind the first dot and maps it to a cage: "U1.9-P1" gives 9 and so cage 5.
// Without a dot, or without a digit right after it, the result is 255 for no known cage.
uint8_t GetCECLocationCode_MSG::CageOfLocationCode(const std::string& code) {
    size_t dot = code.find('.');
    if (dot == std::string::npos) return 255;
    size_t i = dot + 1;
    if (i >= code.size() || code[i] < '0' || code[i] > '9') return 255;
    unsigned n = 0;
    // Stops at the first character that is no digit; cutting to 16 bits at each step keeps a long
    // row of digits from overflowing.
    for (; i < code.size() && code[i] >= '0' && code[i] <= '9'; ++i)
        n = (n * 10 + unsigned(code[i] - '0')) & 0xFFFF;
    // Only the low eight bits of the number choose the case, so 257 is treated like 1.
    switch (n % 256) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 5:
            return 3;
        case 6:
            return 4;
        case 9:
            return 5;
        case 10:
            return 6;
        case 13:
            return 7;
        case 14:
            return 8;
        case 19:
            return 9;
        case 20:
            return 10;
        case 23:
            return 11;
        case 24:
            return 12;
        case 27:
            return 13;
        case 28:
            return 14;
        case 31:
            return 15;
        // Both numbers mean cage 0, a valid result that callers must keep apart from 255.
        case 18:
        case 32:
            return 0;
        default:
            return 255;
    }
}

void GetCECLocationCode_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0) return;
    locode_text = bounded_text(csp.b, sizeof csp.b);
    // Points into locode_text, so it has to be set again whenever that string changes.
    locode = locode_text.c_str();
    cage = CageOfLocationCode(locode_text);
}

void GetCECLocationCode_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    if (returncode != 0) return;
    // locode may still be null on a message that was never decoded, and streaming a null pointer
    // is not allowed.
    os << "Location Code " << (locode ? locode : "") << " Cage " << unsigned(cage) << "\n";
}

void GetFrameNumber_MSG::Decode() {
    CSP_MSG::Decode();
    // Two bytes, high byte first, as in the frame reply of a BPA.
    if (returncode == 0) frame = get_be16(csp.b);
}

void GetFrameNumber_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    static const char* const names[] = {"Frame  "};
    if (returncode == 0) dumpfields(os, csp.b, 2, "S", names);
}

void GetPollFreq_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0) return;
    freq = get_be16(csp.b);
    timeout = csp.b[2];
    stat = csp.b[3];
    // The name takes the rest of the data area behind the four bytes of numbers, which is why its
    // limit is four less.
    vytname_text = bounded_text(csp.b + 4, sizeof csp.b - 4);
    vytname = vytname_text.c_str();
}

void GetPollFreq_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    static const char* const names[] = {"Poll Frequency  ", "Timeout         ", "Connect Status  ",
                                        "Vyt Name        "};
    if (returncode == 0) dumpfields(os, csp.b, sizeof csp.b, "SBBx", names);
}

void EventRegs_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0) return;
    // Two big-endian words, the events first and their handler in the next four bytes.
    events = get_be32(csp.b);
    handler = get_be32(csp.b + 4);
}

void EventRegs_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    static const char* const names[] = {"Events  ", "Handler "};
    if (returncode == 0) dumpfields(os, csp.b, 8, "II", names);
}

// ------------------------------------------------------------------ tables and files

void OpenReadTable_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0) return;
    // The size is taken from each good reply. The id is read only for other consoles' requests;
    // one of this console keeps the id it already has.
    filesize = get_be32(csp.b + 4);
    if (!VNM_Glob::isMyIp(hw.ip)) fileid = get_be32(csp.b);
}

void OpenReadTable_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    if (returncode == 0)
        os << std::hex << "Stored File ID " << fileid << " File size " << filesize << std::dec
           << "\n";
}

void OpenWriteTable_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0 || VNM_Glob::isMyIp(hw.ip)) return;
    fileid = get_be32(csp.b);
    realoffset = fileid;
}

void OpenWriteTable_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    if (returncode == 0)
        os << std::hex << "Stored File Id " << fileid << " Stored Read Offset " << realoffset
           << std::dec << "\n";
}

void CloseTableEntries_MSG::Decode() {
    CSP_MSG::Decode();
    // The id comes from the reply only when another console sent the request.
    if (returncode == 0 && !VNM_Glob::isMyIp(hw.ip)) fileid = get_be32(csp.b);
}

void CloseTableEntries_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    if (returncode != 0) return;
    os << std::hex << "Stored File Id " << fileid << std::dec << "\n";
    static const char* const names[] = {"File ID             ", "Disposition         ",
                                        "Extended Error Code "};
    // Prints the packet's own bytes, 4 + 1 + 1 = 6, so the id here can differ from the stored one
    // in the line before.
    dumpfields(os, csp.b, 6, "IBB", names);
}

void GetSmaErrors_MSG::Decode() {
    CSP_MSG::Decode();
    if (returncode != 0) return;
    // The count is the second byte and the ids start at byte 4, so two ids need 12 data bytes.
    size_t n = csp.b[1];
    size_t avail = data_avail(*this);
    for (size_t i = 0; i < n; ++i) {
        size_t at = 4 + 4 * i;
        if (at + 4 > avail) {
            // The ids read so far remain in fileids although the message is marked as failed.
            returncode = RC_DECODE_ERROR;
            return;
        }
        fileids.push_back(get_be32(csp.b + at));
    }
}

void GetSmaErrors_MSG::dump(std::ostream& os) {
    CSP_MSG::dump(os);
    if (returncode != 0) return;
    os << std::hex;
    for (uint32_t id : fileids) os << "Retrieved file id " << id << "\n";
    os << std::dec;
}

void ReadTableEntries_MSG::Decode() {
    // Cleared before anything can return, so a failed reply never leaves a pointer from an earlier
    // decode.
    dataoffset = nullptr;
    CSP2_MSG::Decode();
    if (returncode != 0) return;
    bytecount = get_be32(csp.b + 8);
    // Points into the packet and copies nothing: the bytes are usable only as long as this message
    // keeps its reply. File id, offset and byte count fill the 12 bytes before them.
    dataoffset = csp.b + 12;
    if (!VNM_Glob::isMyIp(hw.ip)) {
        fileid = get_be32(csp.b);
        realoffset = get_be32(csp.b + 4);
    }
    size_t avail = data_avail(*this);
    // Testing avail first keeps the unsigned subtraction from wrapping around. With 100 data bytes
    // and 200 announced, room is 88; bytecount becomes 88 and the message fails.
    size_t room = avail > 12 ? avail - 12 : 0;
    if (bytecount > room) {
        // The reply holds fewer bytes than it announces: only those are readable.
        bytecount = static_cast<uint32_t>(room);
        returncode = RC_DECODE_ERROR;
    }
}

void ReadTableEntries_MSG::dump(std::ostream& os) {
    CSP2_MSG::dump(os);
    if (returncode != 0) return;
    os << std::hex << "File Id " << fileid << "Read Offset " << realoffset << "Byte Count"
       << bytecount;
    // Shows the first data byte as a character, not the pointer.
    if (dataoffset != nullptr)
        os << " dataoffset" << static_cast<char>(*dataoffset);
    else
        os << " dataoffset not set yet, m->decode not called.";
    os << std::dec << "\n";
}

void WriteTableEntries_MSG::Decode() {
    CSP2_MSG::Decode();
    // The file id is the only field taken over, and only from another console's request.
    if (returncode == 0 && !VNM_Glob::isMyIp(hw.ip)) fileid = get_be32(csp.b);
}

void WriteTableEntries_MSG::dump(std::ostream& os) {
    CSP2_MSG::dump(os);
    if (returncode == 0) os << std::hex << "File Id " << fileid << std::dec << "\n";
}

namespace {
const char* const SCOM_NAMES[] = {"Entry valid  ", "R/W/M        ", "reserved     ",
                                  "selectmode   ", "chip id      ", "SCOM Address ",
                                  "reserved     ", "Data         ", "Mask         "};
}

void SCOMRegister_MSG::Decode() {
    CSP2_MSG::Decode();
    if (returncode != 0) return;
    // n is the number of entries, and the data holds two blocks of that many behind a 4-byte head.
    size_t n = get_be16(csp.b);
    scomlist.clear();
    size_t avail = data_avail(*this);
    // Skips the first block, so scomlist is filled from the second one only. Entry i therefore
    // lies at 4 + MP_REGS_CMD_BYTES * (n + i).
    size_t first = 4 + MP_REGS_CMD_BYTES * n;
    for (size_t i = 0; i < n; ++i) {
        size_t at = first + MP_REGS_CMD_BYTES * i;
        if (at + MP_REGS_CMD_BYTES > avail) {
            returncode = RC_DECODE_ERROR;
            return;
        }
        scomlist.push_back(MP_Regs_Cmd_t::decode(csp.b + at));
    }
}

void SCOMRegister_MSG::dump(std::ostream& os) {
    CSP2_MSG::dump(os);
    if (returncode != 0) return;
    for (const MP_Regs_Cmd_t& e : scomlist) {
        // dumpfields works on bytes in wire order, so each decoded entry is encoded again before
        // printing.
        uint8_t wire[MP_REGS_CMD_BYTES];
        e.encode(wire);
        dumpfields(os, wire, sizeof wire, "bbbbIIIHH", SCOM_NAMES);
    }
}

void GetTraceLog_MSG::Decode() {
    CSP2_MSG::Decode();
    if (returncode == 0) size = get_be16(csp.b);
}

void GetTraceLog_MSG::dump(std::ostream& os) {
    // Starts with the general dump and not with that of CSP2_MSG, so it appears for good replies
    // too and no status text is printed.
    MSG::dump(os);
    if (returncode == 0) os << "Command Trace Log size :" << std::hex << size << std::dec << "\n";
}
