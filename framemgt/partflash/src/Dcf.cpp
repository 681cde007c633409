#include "frameucode/Dcf.h"

#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include "frameucode/regular_file.h"
#include "frameucode/ucode_rc.h"
#include "jotter/trace_rec.h"
#include "ucode_texts.h"
#include "ucode_trace.h"

std::string Dcf::DCF_DIR_PATH = "/var/vyt/correctiveservice/frame/";

namespace {

// One hexadecimal number (an optional 0x prefix, as a hexadecimal stream
// takes it) of at most `max`; `sign` also takes a leading minus.
bool parse_hex(const std::string& tok, uint64_t max, bool sign, int64_t& out) {
    size_t i = 0;
    bool neg = false;
    if (sign && i < tok.size() && (tok[i] == '-' || tok[i] == '+')) neg = tok[i++] == '-';
    if (tok.size() - i > 2 && tok[i] == '0' && (tok[i + 1] == 'x' || tok[i + 1] == 'X')) i += 2;
    if (i >= tok.size()) return false;
    uint64_t v = 0;
    for (; i < tok.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(tok[i]))) return false;
        const int d = std::isdigit(static_cast<unsigned char>(tok[i]))
                          ? tok[i] - '0'
                          : std::tolower(static_cast<unsigned char>(tok[i])) - 'a' + 10;
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > max + (neg ? 1 : 0)) return false;
    }
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// Reads one blank-separated token and where it began; false at the end.
bool next_token(std::istream& in, std::string& tok, long& at) {
    in >> std::ws;
    at = static_cast<long>(in.tellg());
    return static_cast<bool>(in >> tok);
}

// One record's fields in file order: each a 16- or 32-bit number, but the
// image name and the FEPROM kind.
struct Field {
    const char* name;
    uint16_t DcfFru::*u16;
    uint32_t DcfFru::*u32;
};
#define DCF_U16(f) \
    Field { #f, &DcfFru::f, nullptr }
#define DCF_U32(f) \
    Field { #f, nullptr, &DcfFru::f }
const Field kFields[] = {
    DCF_U16(fru_type),
    Field{"code_file_id", nullptr, nullptr},
    DCF_U16(code_level),
    Field{"feprom_type", nullptr, nullptr},
    DCF_U32(sector_buffer_address),
    DCF_U16(feprom_pgm_reg),
    DCF_U16(feprom_pgm_mask),
    DCF_U32(swap_cmd_reg),
    DCF_U16(swap_cmd_mask),
    DCF_U32(feprom_copy_reg),
    DCF_U16(feprom_copy_mask),
    DCF_U32(feprom_prg_address),
    DCF_U32(stop_appl_reg),
    DCF_U16(stop_appl_mask),
    DCF_U32(sdes_reg),
    DCF_U16(sdes_size),
    DCF_U32(reset_sdes_reg),
    DCF_U16(reset_sdes_mask),
    DCF_U32(feprom_erase_reg),
    DCF_U16(feprom_erase_mask),
    DCF_U32(this_code_reg),
    DCF_U32(other_code_reg),
    DCF_U32(copy_in_progress_reg),
    DCF_U16(copy_in_progress_mask),
    DCF_U32(rom_bad_reg),
    DCF_U16(rom_bad_mask),
    DCF_U32(init_sector_bufr_reg),
    DCF_U16(init_sector_bufr_mask),
};
#undef DCF_U16
#undef DCF_U32
static_assert(sizeof kFields / sizeof kFields[0] == 28, "a DCF record has 28 fields");

// What a control file can hold: a record of every FRU type, each on a line
// of its own in its widest plain form (204 bytes), fits with room, and a
// line holds such a record twenty times over.  A file beyond either, or one
// that is not a regular file (a device, a pipe, a directory), is a damaged
// control file: reading it would wait for ever or grow without end.
constexpr size_t kMaxDcfLine = 4096;
constexpr size_t kMaxDcfSize = size_t{16} << 20;

// The text of the control file at `path`.  False when it cannot be had:
// `damage` then says why, or is null when the file could not be opened.
bool read_text(const std::string& path, std::string& text, const char** damage) {
    *damage = nullptr;
    switch (read_regular_file(path, kMaxDcfSize, kMaxDcfLine, text)) {
        case FileRead::Ok:
            return true;
        case FileRead::NoFile:
            return false;
        case FileRead::NotRegular:
            *damage = "not a regular file";
            return false;
        case FileRead::TooLarge:
            *damage = "more than 16 MiB";
            return false;
        case FileRead::LineTooLong:
            *damage = "a line of more than 4096 bytes";
            return false;
        case FileRead::Unreadable:
            break;
    }
    *damage = "not readable";
    return false;
}

std::string version_path(int version) {
    if (version < 0) return Dcf::DEFAULT_DCF;
    char name[16];
    snprintf(name, sizeof name, "dcf.%x", static_cast<unsigned>(version));
    return Dcf::DCF_DIR_PATH + name;
}

}  // namespace

DcfFru::DcfFru(std::istream& in, Read* how) {
    Read result = Read::Ok;
    for (const Field& f : kFields) {
        std::string tok;
        long at = -1;
        if (!next_token(in, tok, at)) {
            // The attempt that meets the end stores nothing.
            result = Read::End;
            break;
        }
        int64_t v = 0;
        bool good;
        if (f.u16 != nullptr) {
            good = parse_hex(tok, 0xFFFF, false, v);
            if (good) this->*f.u16 = static_cast<uint16_t>(v);
        } else if (f.u32 != nullptr) {
            good = parse_hex(tok, 0xFFFFFFFFu, false, v);
            if (good) this->*f.u32 = static_cast<uint32_t>(v);
        } else if (f.name[0] == 'c') {
            good = tok.size() < sizeof code_file_id;
            if (good) std::memcpy(code_file_id, tok.c_str(), tok.size() + 1);
        } else {
            // Read as an integer, its low byte kept.
            good = parse_hex(tok, 0x7FFFFFFF, true, v);
            if (good) feprom_type = static_cast<uint8_t>(v & 0xFF);
        }
        if (!good || (f.u16 == &DcfFru::fru_type && (fru_type & 0xFF) == '#')) {
            // A malformed token, or a marker: its record ends after its type.
            bad_field = f.name;
            bad_offset = at;
            result = good ? Read::Marker : Read::Malformed;
            break;
        }
    }
    if (how != nullptr) *how = result;
}

void DcfFru::display() const {
    std::cout << "Type=" << fru_type << ", Ucode file=" << code_file_id
              << ", Ucode level=" << code_level
              << ", feprom type=" << static_cast<unsigned>(feprom_type)
              << ", sector buffer address=" << sector_buffer_address
              << ", feprom pgm reg=" << feprom_pgm_reg << ", feprom pgm mask=" << feprom_pgm_mask
              << ", swap cmd reg=" << swap_cmd_reg << ", swap cmd mask=" << swap_cmd_mask
              << ", feprom copy reg=" << feprom_copy_reg
              << ", feprom copy mask=" << feprom_copy_mask
              << ", feprom prg address=" << feprom_prg_address
              << ", stop appl reg=" << stop_appl_reg << ", stop appl mask=" << stop_appl_mask
              << ", sdes reg=" << sdes_reg << ", sdes size=" << sdes_size
              << ", reset sdes reg=" << reset_sdes_reg << ", reset sdes mask=" << reset_sdes_mask
              << ", feprom erase reg=" << feprom_erase_reg
              << ", feprom erase mask=" << feprom_erase_mask << ", this code reg=" << this_code_reg
              << ", other code reg=" << other_code_reg
              << ", copy in progress reg=" << copy_in_progress_reg
              << ", copy in progress_mask=" << copy_in_progress_mask
              << ", rom bad reg=" << rom_bad_reg << ", rom bad mask=" << rom_bad_mask
              << ", init sector bufr reg=" << init_sector_bufr_reg
              << ", init sector bufr mask=" << init_sector_bufr_mask << std::endl;
}

Dcf::Dcf(const std::string& path)
    : file_name(path == "def" || path == "default" ? DEFAULT_DCF : path) {
    std::istringstream in(load(false));
    read(in, nullptr);
}

Dcf::Dcf(int version) : file_name(version_path(version)) {
    UC_TRACE(TRACE_NOTIFY, uctext::kDcfOpen, file_name.c_str());
    std::istringstream in(load(true));
    read(in, &version);
}

// The file's text, or 1301 thrown: a file that cannot be opened (traced
// by version only), or one that is not a control file (always traced).
std::string Dcf::load(bool trace_open) const {
    std::string text;
    const char* damage = nullptr;
    if (read_text(file_name, text, &damage)) return text;
    if (damage != nullptr) {
        UC_TRACE(CONFIG_ERR, uctext::kDcfDamaged, damage, UC_DCF_UNREADABLE, file_name.c_str());
    } else if (trace_open) {
        UC_TRACE(CONFIG_ERR, uctext::kDcfOpenFailed, file_name.c_str(), UC_DCF_UNREADABLE);
    }
    throw int(UC_DCF_UNREADABLE);
}

// Header, then records to the end.  A malformed token stops the reading
// (a stream that failed before its end would never reach it) and nothing
// is kept: the caller gets 1301, never a part of a release.  By version a
// marker record is malformed too; by path it is dropped.
void Dcf::read(std::istream& in, const int* version) {
    auto malformed = [&](const char* field, long at) {
        UC_TRACE(CONFIG_ERR, uctext::kDcfMalformed, field, at, UC_DCF_UNREADABLE,
                 file_name.c_str());
        throw int(UC_DCF_UNREADABLE);
    };
    std::string word, number;
    long at = -1;
    // By path the first header token is one character, so that a header
    // whose first token is one character reads alike both ways.
    char first = 0;
    if (version == nullptr ? !(in >> first) : !next_token(in, word, at)) malformed("header", at);
    int64_t v = 0;
    if (!next_token(in, number, at) || !parse_hex(number, 0x7FFFFFFF, true, v))
        malformed("version", at);
    level = static_cast<int32_t>(v);
    if (!next_token(in, word, at)) malformed("header", at);
    if (version != nullptr && level != *version) {
        UC_TRACE(CONFIG_ERR, uctext::kDcfMismatch, file_name.c_str(), UC_DCF_VERSION_MISMATCH);
        throw int(UC_DCF_VERSION_MISMATCH);
    }
    for (;;) {
        DcfFru::Read how = DcfFru::Read::Ok;
        DcfFru rec(in, &how);
        if (how == DcfFru::Read::End) break;
        if (how == DcfFru::Read::Malformed) malformed(rec.bad_field, rec.bad_offset);
        if (how == DcfFru::Read::Marker) {
            if (version == nullptr) continue;
            UC_TRACE(CONFIG_ERR, uctext::kDcfMarker, rec.bad_offset, UC_DCF_UNREADABLE,
                     file_name.c_str());
            throw int(UC_DCF_UNREADABLE);
        }
        if (rec.fru_type == 0) continue;
        frus.emplace(rec.fru_type, rec);  // the first record of a type wins
    }
}

bool Dcf::isFruTypeInDcf(int type) const { return frus.count(static_cast<uint16_t>(type)) != 0; }

DcfFru* Dcf::getDcfFru(int type) {
    auto it = frus.find(static_cast<uint16_t>(type));
    return it == frus.end() ? nullptr : &it->second;
}

uint16_t Dcf::getFruUcodeLevel(int type) const {
    auto it = frus.find(static_cast<uint16_t>(type));
    return it == frus.end() ? 0 : it->second.code_level;
}

uint8_t Dcf::getFruFepromType(int type) const {
    auto it = frus.find(static_cast<uint16_t>(type));
    return it == frus.end() ? 0 : it->second.feprom_type;
}

void Dcf::display() const {
    std::cout << std::hex << "Dcf Version: " << level << " (FRU number=" << frus.size() << ")"
              << std::endl;
    unsigned n = 0;
    for (const auto& [type, rec] : frus) {
        std::cout << ++n << "." << std::endl;
        rec.display();
    }
    std::cout << std::endl;
}

// The directory itself, not a listing through a shell: names "dcf." and a
// hexadecimal number only (dcf.1a52.old is passed over).
bool Dcf::isDownlevel() const {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(DCF_DIR_PATH.c_str()), closedir);
    if (!dir) return false;
    while (const dirent* e = readdir(dir.get())) {
        const char* name = e->d_name;
        if (std::strncmp(name, "dcf.", 4) != 0 || std::strlen(name + 4) > 8) continue;
        int64_t v = 0;
        const std::string digits = name + 4;
        if (digits.empty() ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            !parse_hex(digits, 0xFFFFFFFFu, false, v))
            continue;
        if (static_cast<uint32_t>(v) > static_cast<uint32_t>(level)) return true;
    }
    return false;
}
