// Byte-order, formatting and record helpers of the message classes.
#include <cstdio>
#include <cstring>
#include <iomanip>

#include "vnm/hw_hdr.h"
#include "vnm/mp_regs.h"
#include "vnm/msg.h"
#include "vnm/msgpkt.h"

size_t MSG::set_payload(const uint8_t* data, size_t n) {
    uint8_t* area = packet();
    size_t size = packet_size();
    if (area == nullptr || size == 0) return 0;
    size_t take = n < size ? n : size;
    if (data == nullptr) take = 0;
    if (take > 0) std::memcpy(area, data, take);
    std::memset(area + take, 0, size - take);
    return take;
}

unsigned MSG::ChipToDev(unsigned chip) { return ::ChipToDev(chip); }

unsigned ChipToDev(unsigned chip) {
    static const unsigned dev[8] = {2, 3, 6, 7, 8, 9, 12, 13};
    return chip < 8 ? dev[chip] : 0;
}

std::string byteToHex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "[%02x]", value);
    return text;
}

std::string bounded_text(const uint8_t* p, size_t max) {
    return std::string(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), max));
}

uint32_t adapter_loc_fixup(uint32_t v) {
    if (((v >> 24) & 0xF) == 1) v = (v & ~0xFF0u) | ((v >> 4) & 0xF0u);
    return v;
}

int countbits(uint8_t byte) {
    int n = 0;
    for (; byte != 0; byte = static_cast<uint8_t>(byte & (byte - 1))) ++n;
    return n;
}

void put_hex_field(std::string& out, uint64_t v, int width) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += digits[--n];
}

void dumpfields(std::ostream& os, const uint8_t* data, size_t size, const char* format,
                const char* const* names) {
    if (format == nullptr || data == nullptr) return;
    // Left in hexadecimal, as the fields are written, for what follows.
    os << std::hex;
    size_t pos = 0;
    // Each reply's dump goes through here: the line is put together by hand
    // and written at once (a stream's padded number cost more than the rest).
    std::string line;
    auto put = [&os, &line](const char* name, uint64_t v, int width) {
        line.assign(name);
        line += ": ";
        put_hex_field(line, v, width);
        line += '\n';
        os.write(line.data(), static_cast<std::streamsize>(line.size()));
    };
    for (size_t i = 0; format[i] != '\0'; ++i) {
        const uint8_t* p = data + pos;
        size_t left = size - pos;
        const char* name = names[i];
        switch (format[i]) {
            case 'b':
            case 'B':
                if (left < 1) return;
                put(name, p[0], 2);
                pos += 1;
                break;
            case 's':
                if (left < 2) return;
                put(name, get_le16(p), 4);
                pos += 2;
                break;
            case 'S':
                if (left < 2) return;
                put(name, get_be16(p), 4);
                pos += 2;
                break;
            case 'i':
                if (left < 4) return;
                put(name, get_le32(p), 8);
                pos += 4;
                break;
            case 'I':
                if (left < 4) return;
                put(name, get_be32(p), 8);
                pos += 4;
                break;
            case 'h':
                if (left < 8) return;
                put(name, uint64_t(get_le32(p + 4)) << 32 | get_le32(p), 16);
                pos += 8;
                break;
            case 'H':
                if (left < 8) return;
                put(name, get_be64(p), 16);
                pos += 8;
                break;
            case 'x': {
                // A text without its end inside the data is cut there.
                size_t len = strnlen(reinterpret_cast<const char*>(p), left);
                os << name << ": " << std::string(reinterpret_cast<const char*>(p), len) << "\n";
                pos += len + 1;
                if (pos > size) pos = size;
                break;
            }
            case '1':
            case '2':
            case '4':
            case '8': {
                size_t skip = static_cast<size_t>(format[i] - '0');
                if (left < skip) return;
                os << "\n";
                pos += skip;
                break;
            }
            default:
                return;
        }
    }
}

void membits::ushort2(uint16_t& v) {
    std::memcpy(c, &v, 2);
    ushort2();
    std::memcpy(&v, c, 2);
}
void membits::int2(uint32_t& v) {
    std::memcpy(c, &v, 4);
    int2();
    std::memcpy(&v, c, 4);
}
void membits::huge2(uint64_t& v) {
    std::memcpy(c, &v, 8);
    huge2();
    std::memcpy(&v, c, 8);
}

void DCAscratch::encode(uint8_t out[DCA_SCRATCH_SIZE]) const {
    out[0] = nw_pl;
    out[1] = switch_number;
    put_le16(out + 2, epmask);
    put_le16(out + 4, scn_low);
    std::memcpy(out + 6, unused, sizeof unused);
}

void DCAscratch::decode(const uint8_t in[DCA_SCRATCH_SIZE]) {
    nw_pl = in[0];
    switch_number = in[1];
    epmask = get_le16(in + 2);
    scn_low = get_le16(in + 4);
    std::memcpy(unused, in + 6, sizeof unused);
}

SmaLinkInfo SmaLinkInfo::decode(const uint8_t in[SMA_LINK_INFO_SIZE]) {
    SmaLinkInfo r;
    r.smadevice = get_be32(in + 0);
    r.chipid = get_be32(in + 4);
    r.mac0a = get_be64(in + 8);
    r.mac0b = get_be64(in + 16);
    r.mac0status = get_be64(in + 24);
    r.mac1a = get_be64(in + 32);
    r.mac1b = get_be64(in + 40);
    r.mac1status = get_be64(in + 48);
    r.link0status = get_be32(in + 56);
    r.link1status = get_be32(in + 60);
    r.physid = get_be32(in + 64);
    r.pad1 = get_be32(in + 68);
    return r;
}

void MP_Regs_Cmd_t::encode(uint8_t out[MP_REGS_CMD_BYTES]) const {
    out[0] = isValid;
    out[1] = cmd;
    out[2] = reserved1;
    out[3] = chipSelectMode;
    put_be32(out + 4, chipID);
    put_be32(out + 8, SCOMaddr);
    put_be32(out + 12, reserved2);
    put_be64(out + 16, regval);
    put_be64(out + 24, dataMask);
}

MP_Regs_Cmd_t MP_Regs_Cmd_t::decode(const uint8_t in[MP_REGS_CMD_BYTES]) {
    MP_Regs_Cmd_t e;
    e.isValid = in[0];
    e.cmd = in[1];
    e.reserved1 = in[2];
    e.chipSelectMode = in[3];
    e.chipID = get_be32(in + 4);
    e.SCOMaddr = get_be32(in + 8);
    e.reserved2 = get_be32(in + 12);
    e.regval = get_be64(in + 16);
    e.dataMask = get_be64(in + 24);
    return e;
}
