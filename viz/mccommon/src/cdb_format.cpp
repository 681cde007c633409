// Field-by-field coding of the class-definition database's structures.
#include "mccommon/cdb_format.h"

#include <cstdio>
#include <cstring>

#include "qv/coding.h"

namespace mccdb {

namespace {

// Both readers take an absolute byte offset into the record and check no bounds, so a caller must
// know that the record holds the bytes before it decodes a head or an entry.
uint16_t u16(const uint8_t* p, uint32_t off) { return qv::get_le16(p + off); }
uint32_t u32(const uint8_t* p, uint32_t off) { return qv::get_le32(p + off); }

// The first word is read as signed so that a stored 0xffffffff comes out as -1, the mark of an
// absent item. The second word, 4 bytes on, stays unsigned.
Slot slot(const uint8_t* p, uint32_t off) {
    return {static_cast<int32_t>(u32(p, off)), u32(p, off + 4)};
}

// The bytes are copied undecoded because their meaning depends on a data type held elsewhere in
// the entry. Whoever uses the value must look at that type first.
Value value(const uint8_t* p, uint32_t off) {
    Value v;
    std::memcpy(v.bytes, p + off, sizeof v.bytes);
    return v;
}

// The word at `off`, bytes at or past `size` counting as 0.
uint32_t word_or_zero(const uint8_t* file, uint64_t size, uint64_t off) {
    uint8_t w[4] = {0, 0, 0, 0};
    // With size 10 and off 8, bytes 8 and 9 are read and the upper two stay 0. This lets a
    // checksum run past the end of the file without reading outside the buffer.
    for (uint64_t i = 0; i < 4; ++i)
        if (off + i < size) w[i] = file[off + i];
    return qv::get_le32(w);
}

// `count` is signed because callers derive it by subtraction from a length in the file: zero or a
// negative count reads nothing and gives 0.
uint32_t xor_words(const uint8_t* file, uint64_t size, uint64_t from, int64_t count) {
    uint32_t sum = 0;
    for (int64_t i = 0; i < count; ++i) sum ^= word_or_zero(file, size, from + 4 * uint64_t(i));
    return sum;
}

}  // namespace

// Uses just the first four bytes, so it has meaning only for a value whose type stores an offset;
// 0xffffffff gives -1.
int32_t Value::offset() const { return static_cast<int32_t>(qv::get_le32(bytes)); }

Header decode_header(const uint8_t* p) {
    Header h;
    h.length = u32(p, 0);
    h.checksum = u32(p, 4);
    h.format = u32(p, 8);
    h.version = u32(p, 12);
    h.time_sec = u32(p, 16);
    h.time_usec = u32(p, 20);
    h.dsect_count = u32(p, 24);
    h.max_rm_id = u16(p, 28);
    h.max_class_id = u16(p, 30);
    std::memcpy(h.carried, p + 32, sizeof h.carried);
    return h;
}

// Mirrors decode_header offset for offset, so a field moved in one must move in the other. The
// checksum is written as given, not computed. Both checksum functions read encoded bytes and leave
// word 4 out, so it can be filled in after the rest of the file is in place.
void encode_header(const Header& h, uint8_t* p) {
    qv::put_le32(p, h.length);
    qv::put_le32(p + 4, h.checksum);
    qv::put_le32(p + 8, h.format);
    qv::put_le32(p + 12, h.version);
    qv::put_le32(p + 16, h.time_sec);
    qv::put_le32(p + 20, h.time_usec);
    qv::put_le32(p + 24, h.dsect_count);
    qv::put_le16(p + 28, h.max_rm_id);
    qv::put_le16(p + 30, h.max_class_id);
    std::memcpy(p + 32, h.carried, sizeof h.carried);
}

Descriptor decode_descriptor(const uint8_t* p) {
    return {u32(p, 0), u32(p, 4), u32(p, 8), u32(p, 12)};
}

void encode_descriptor(const Descriptor& d, uint8_t* p) {
    qv::put_le32(p, d.type);
    qv::put_le32(p + 4, d.offset);
    qv::put_le32(p + 8, d.length);
    qv::put_le32(p + 12, d.reserved);
}

RmHead decode_rm_head(const uint8_t* p) {
    RmHead r{};
    r.word0 = u32(p, 0);
    r.rm_id = u16(p, 4);
    r.unused6 = u16(p, 6);
    r.name_offset = u32(p, 8);
    std::memcpy(r.unused12, p + 12, sizeof r.unused12);
    return r;
}

// The three arrays lie back to back: slots from byte 8, counts from 168, area lengths from 184, up
// to byte 200. That leaves room for 20 slots, 8 counts and 4 lengths; a larger array constant
// would read into the next group.
ClassHead decode_class_head(const uint8_t* p) {
    ClassHead c{};
    c.word0 = u32(p, 0);
    c.props = u32(p, 4);
    for (uint32_t i = 0; i < kClassSlots; ++i) c.slots[i] = slot(p, 8 + 8 * i);
    for (uint32_t i = 0; i < kClassTables; ++i) c.counts[i] = u16(p, 168 + 2 * i);
    for (uint32_t i = 0; i < kClassAreas; ++i) c.area_lengths[i] = u32(p, 184 + 4 * i);
    std::memcpy(c.unused200, p + 200, sizeof c.unused200);
    c.class_id = u16(p, 208);
    c.desc_msg = u16(p, 210);
    c.display_msg = u16(p, 212);
    c.locator = u16(p, 214);
    std::memcpy(c.unused216, p + 216, sizeof c.unused216);
    return c;
}

PattrEntry decode_pattr(const uint8_t* p) {
    PattrEntry e{};
    e.word0 = u32(p, 0);
    e.props = u32(p, 4);
    e.name = slot(p, 8);
    e.desc_msg = u16(p, 16);
    e.display_msg = u16(p, 18);
    e.group_msg = u16(p, 20);
    e.group_id = u16(p, 22);
    e.default_value = value(p, 24);
    e.attr_id = u32(p, 32);
    e.data_type = u32(p, 36);
    e.variety = slot(p, 40);
    e.vv = slot(p, 48);
    e.sd = slot(p, 56);
    std::memcpy(e.unused64, p + 64, sizeof e.unused64);
    return e;
}

DattrEntry decode_dattr(const uint8_t* p) {
    DattrEntry e{};
    e.word0 = u32(p, 0);
    e.props = u32(p, 4);
    e.name = slot(p, 8);
    e.link = slot(p, 16);
    std::memcpy(e.unused24, p + 24, sizeof e.unused24);
    e.init = value(p, 32);
    e.min = value(p, 40);
    e.max = value(p, 48);
    e.variety = slot(p, 56);
    e.vv = slot(p, 64);
    e.sd = slot(p, 72);
    e.expr = slot(p, 80);
    e.rearm = slot(p, 88);
    std::memcpy(e.unused96, p + 96, sizeof e.unused96);
    e.data_type = u32(p, 104);
    e.var_type = u32(p, 108);
    e.desc_msg = u16(p, 112);
    e.display_msg = u16(p, 114);
    e.group_msg = u16(p, 116);
    e.group_id = u16(p, 118);
    e.attr_id = u32(p, 120);
    e.unused124 = u16(p, 124);
    e.expr_desc_msg = u16(p, 126);
    e.rearm_desc_msg = u16(p, 128);
    std::memcpy(e.unused130, p + 130, sizeof e.unused130);
    return e;
}

ActionEntry decode_action(const uint8_t* p) {
    ActionEntry e{};
    e.word0 = u32(p, 0);
    e.action_id = u32(p, 4);
    e.props = u32(p, 8);
    e.desc_msg = u16(p, 12);
    e.display_msg = u16(p, 14);
    e.confirm_msg = u16(p, 16);
    e.timeout = u16(p, 18);
    e.permissions = u32(p, 20);
    e.name = slot(p, 24);
    e.variety = slot(p, 32);
    e.in_sd = slot(p, 40);
    e.out_sd = slot(p, 48);
    return e;
}

ErrorEntry decode_error(const uint8_t* p) {
    ErrorEntry e{};
    std::memcpy(e.unused0, p, sizeof e.unused0);
    e.text = slot(p, 16);
    e.ref = slot(p, 24);
    e.sd = slot(p, 32);
    std::memcpy(e.unused40, p + 40, sizeof e.unused40);
    return e;
}

ListHead decode_list_head(const uint8_t* p) { return {u32(p, 0), u32(p, 4)}; }

VarietyRange decode_variety(const uint8_t* p) { return {u32(p, 0), u32(p, 4)}; }

VvEntry decode_vv(const uint8_t* p) {
    VvEntry e{};
    e.low = value(p, 0);
    e.high = value(p, 8);
    e.label_msg = u16(p, 16);
    std::memcpy(e.unused18, p + 18, sizeof e.unused18);
    return e;
}

SdElement decode_sd_element(const uint8_t* p) {
    SdElement e{};
    e.name = slot(p, 0);
    e.data_type = u32(p, 8);
    e.display_msg = u16(p, 12);
    e.desc_msg = u16(p, 14);
    e.vv = slot(p, 16);
    e.unused24 = u32(p, 24);
    e.has_vv = u32(p, 28);
    return e;
}

VarClassHead decode_var_class_head(const uint8_t* p) {
    VarClassHead v{};
    v.word0 = u32(p, 0);
    v.obsv_interval = u16(p, 4);
    v.report_interval = u16(p, 6);
    v.name = slot(p, 8);
    v.compat = slot(p, 16);
    v.var_count = u32(p, 24);
    v.strings_length = u32(p, 28);
    std::memcpy(v.unused32, p + 32, sizeof v.unused32);
    return v;
}

// Bytes 0 to 29 are read whatever `length` says, so the record must hold at least 30.
CmmapHead decode_cmmap_head(const uint8_t* p, uint32_t length) {
    CmmapHead m{};
    m.word0 = u32(p, 0);
    m.class_id = u16(p, 4);
    m.rm_id = u16(p, 6);
    m.catalog = slot(p, 8);
    m.strings_offset = u32(p, 16);
    m.unused20 = u32(p, 20);
    m.msg_set = u16(p, 24);
    m.first_key = u16(p, 26);
    m.last_key = u16(p, 28);
    // A record may end before this last halfword; it then counts as 0 instead of being read past
    // the end.
    m.unused30 = length >= sizeof(CmmapHead) ? u16(p, 30) : 0;
    return m;
}

uint32_t assembled_checksum(const uint8_t* file, uint64_t size) {
    // Widened to signed 64 bits so that a length below 20 makes the count zero or negative instead
    // of wrapping to a huge one.
    int64_t covered = u32(file, 0);
    uint32_t sum = u32(file, 0) ^ u32(file, 8) ^ u32(file, 12);
    // Words 4 (the checksum itself), 16 and 20 (the time) are left out, so a new time stamp keeps
    // the sum. The covered bytes end at length + 4: for length 100, (100 - 20) / 4 = 20 words,
    // bytes 24 to 103. A remainder of less than a word is ignored.
    return sum ^ xor_words(file, size, 24, (covered - 20) / 4);
}

uint32_t cdef_checksum(const uint8_t* file, uint64_t size) {
    int64_t covered = u32(file, 0);
    // Starts at byte 8, so the time words count here and only the checksum word is skipped. Length
    // 100 gives 24 words, bytes 8 to 103.
    return u32(file, 0) ^ xor_words(file, size, 8, (covered - 4) / 4);
}

std::string version_text(const Header& h) {
    // Three signed numbers of at most 11 characters, two commas and the terminator need 36 bytes.
    // A checksum with its top bit set prints as negative: 0xffffffff becomes -1.
    char text[40];
    std::snprintf(text, sizeof text, "%d,%d,%d", static_cast<int32_t>(h.length),
                  static_cast<int32_t>(h.checksum), static_cast<int32_t>(h.version));
    return text;
}

}  // namespace mccdb
