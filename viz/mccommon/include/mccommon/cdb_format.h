// The class-definition database file: one layout for the per-class
// definition files (".cdef") and the assembled database "mc.cdb".
//
// The file holds its numbers in the writer's byte order; the console writes
// and reads it on little-endian machines only, so every field goes through
// the little-endian coders of qv/coding.h.  The structures below are images
// of the records: fixed-width fields in file order, no padding, sizes
// asserted.  References are 8-byte slots whose first four bytes hold a signed
// offset (-1 none); they are never pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mccdb {

constexpr uint32_t kFormatWord = 0x666D7431;
constexpr int32_t kNone = -1;
// Class ids are 13 bits in a resource handle; the highest means "no class".
constexpr uint16_t kNoClass = 8191;
constexpr uint16_t kMaxClassId = 8190;
// The daemon keeps a class's varieties in a 64-bit set.
constexpr uint32_t kMaxVariety = 64;

enum DsectType : uint32_t {
    DSECT_RSRC_MGR = 3,
    DSECT_VAR_CLASS = 4,
    DSECT_CLASS = 5,
    DSECT_CMMAP = 6,
    DSECT_CLASS_HASH = 7,
};

// An 8-byte reference; only the first four bytes are read.
struct Slot {
    int32_t offset;
    uint32_t rest;
};

// An 8-byte stored value (qv_value_t): a number, or for the pointer data
// types the string-area offset of its data in the first four bytes.
struct Value {
    uint8_t bytes[8];
    int32_t offset() const;
};

struct Header {
    uint32_t length;    // the file's length minus 4
    uint32_t checksum;  // rules: assembled_checksum, cdef_checksum
    uint32_t format;    // kFormatWord
    uint32_t version;   // 0 from the assembler
    uint32_t time_sec;  // time of assembly
    uint32_t time_usec;
    uint32_t dsect_count;
    uint16_t max_rm_id;
    uint16_t max_class_id;
    uint8_t carried[48];  // copied from the first input, never interpreted
};

struct Descriptor {
    uint32_t type;
    uint32_t offset;  // from the start of the file
    uint32_t length;
    uint32_t reserved;
};

// DSECT_RSRC_MGR: the head, then the string area (the name).
struct RmHead {
    uint32_t word0;  // carried into the daemon's manager entry
    uint16_t rm_id;
    uint16_t unused6;
    uint32_t name_offset;  // from the string area
    uint8_t unused12[12];
};

// DSECT_CLASS head.  Slot indexes of `slots` name the references; the
// tables count from the record, the areas' lists from their area, strings
// from the string area (the record's tail).
enum ClassSlot : uint32_t {
    kSlotName = 0,
    kSlotName2 = 1,
    kSlotPattrClass = 2,  // 72-byte entries, counts[0]
    kSlotDattrClass = 3,  // 136-byte entries, counts[1]
    kSlotPattrRsrc = 4,   // counts[2]
    kSlotDattrRsrc = 5,   // counts[3]
    kSlotSdDefine = 6,    // structured-data definitions (SD area) of the
    kSlotSdUndefine = 7,  // arguments of define, undefine, online,
    kSlotSdOnline = 8,    // offline and reset
    kSlotSdOffline = 9,
    kSlotSdReset = 10,
    kSlotActionClass = 11,  // 56-byte entries, counts[4]
    kSlotActionRsrc = 12,   // counts[5]
    kSlotErrors = 13,       // 48-byte entries, counts[6]
    kSlotTable8 = 14,       // 8-byte entries, counts[7], copied only
    kSlotVarietyArea = 15,  // area_lengths[0]
    kSlotOpaqueArea = 16,   // area_lengths[1], copied only
    kSlotSdArea = 17,       // area_lengths[2]
    kSlotVvArea = 18,       // area_lengths[3]
    kSlotStrings = 19,      // to the end of the record
    kClassSlots = 20,
};

// The class record's tables, in the order of their counts.
enum ClassTable : uint32_t {
    kPattrClass,
    kDattrClass,
    kPattrRsrc,
    kDattrRsrc,
    kActionClass,
    kActionRsrc,
    kErrors,
    kTable8,
    kClassTables,
};

enum ClassArea : uint32_t { kVarietyArea, kOpaqueArea, kSdArea, kVvArea, kClassAreas };

struct ClassHead {
    uint32_t word0;
    uint32_t props;  // 32768: globalised management
    Slot slots[kClassSlots];
    uint16_t counts[kClassTables];
    uint32_t area_lengths[kClassAreas];
    uint8_t unused200[8];
    uint16_t class_id;  // from the class id map, written by the assembler
    uint16_t desc_msg;
    uint16_t display_msg;
    uint16_t locator;  // index in the persistent resource attributes, 0xFFFF none
    uint8_t unused216[8];
};

struct PattrEntry {
    uint32_t word0;
    uint32_t props;
    Slot name;
    uint16_t desc_msg, display_msg, group_msg, group_id;
    Value default_value;
    uint32_t attr_id;
    uint32_t data_type;
    Slot variety, vv, sd;
    uint8_t unused64[8];
};

struct DattrEntry {
    uint32_t word0;
    uint32_t props;
    Slot name;
    Slot link;  // the daemon's link to the variable class; ignored in the file
    uint8_t unused24[8];
    Value init, min, max;
    Slot variety, vv, sd, expr, rearm;
    uint8_t unused96[8];
    uint32_t data_type;
    uint32_t var_type;  // counter 0, quantity 1, state 2, quantum 3
    uint16_t desc_msg, display_msg, group_msg, group_id;
    uint32_t attr_id;
    uint16_t unused124;
    uint16_t expr_desc_msg;
    uint16_t rearm_desc_msg;
    uint8_t unused130[6];
};

struct ActionEntry {
    uint32_t word0;
    uint32_t action_id;
    uint32_t props;
    uint16_t desc_msg, display_msg, confirm_msg, timeout;
    uint32_t permissions;
    Slot name, variety, in_sd, out_sd;
};

struct ErrorEntry {
    uint8_t unused0[16];
    Slot text;
    Slot ref;  // not interpreted
    Slot sd;
    uint8_t unused40[8];
};

// Lists inside the areas: a 4-byte word not interpreted, a count, entries.
struct ListHead {
    uint32_t unused;
    uint32_t count;
};

struct VarietyRange {
    uint32_t first, last;
};

struct VvEntry {
    Value low;  // the only value that may be of a pointer type
    Value high;
    uint16_t label_msg;
    uint8_t unused18[6];
};

struct SdElement {
    Slot name;
    uint32_t data_type;
    uint16_t display_msg, desc_msg;
    Slot vv;
    uint32_t unused24;
    uint32_t has_vv;  // 1: vv is a list
};

// DSECT_VAR_CLASS: the head, the string area, then the variable ids.
struct VarClassHead {
    uint32_t word0;
    uint16_t obsv_interval, report_interval;
    Slot name, compat;
    uint32_t var_count;
    uint32_t strings_length;
    uint8_t unused32[8];
};

// DSECT_CMMAP.  Its last two bytes are not interpreted and may be absent.
struct CmmapHead {
    uint32_t word0;
    uint16_t class_id, rm_id;
    Slot catalog;             // from the string area
    uint32_t strings_offset;  // from the record
    uint32_t unused20;
    uint16_t msg_set, first_key, last_key;
    uint16_t unused30;
};

static_assert(sizeof(Slot) == 8 && sizeof(Value) == 8);
static_assert(sizeof(Header) == 80 && offsetof(Header, max_class_id) == 30);
static_assert(sizeof(Descriptor) == 16);
static_assert(sizeof(RmHead) == 24);
static_assert(sizeof(ClassHead) == 224 && offsetof(ClassHead, counts) == 168 &&
              offsetof(ClassHead, area_lengths) == 184 && offsetof(ClassHead, class_id) == 208);
static_assert(sizeof(PattrEntry) == 72 && offsetof(PattrEntry, data_type) == 36);
static_assert(sizeof(DattrEntry) == 136 && offsetof(DattrEntry, data_type) == 104 &&
              offsetof(DattrEntry, attr_id) == 120 && offsetof(DattrEntry, rearm_desc_msg) == 128);
static_assert(sizeof(ActionEntry) == 56 && offsetof(ActionEntry, name) == 24);
static_assert(sizeof(ErrorEntry) == 48);
static_assert(sizeof(VvEntry) == 24 && sizeof(SdElement) == 32 &&
              offsetof(SdElement, has_vv) == 28);
static_assert(sizeof(VarClassHead) == 40);
static_assert(sizeof(CmmapHead) == 32 && offsetof(CmmapHead, last_key) == 28);

constexpr uint32_t kHeaderSize = sizeof(Header);
constexpr uint32_t kDescriptorSize = sizeof(Descriptor);
constexpr uint32_t kCmmapMin = offsetof(CmmapHead, unused30);
// Bytes of one entry of each class table.
constexpr uint32_t kTableEntrySize[kClassTables] = {
    sizeof(PattrEntry),  sizeof(DattrEntry),  sizeof(PattrEntry), sizeof(DattrEntry),
    sizeof(ActionEntry), sizeof(ActionEntry), sizeof(ErrorEntry), 8};
// The slot of each table and area.
constexpr uint32_t kTableSlot[kClassTables] = {kSlotPattrClass, kSlotDattrClass,  kSlotPattrRsrc,
                                               kSlotDattrRsrc,  kSlotActionClass, kSlotActionRsrc,
                                               kSlotErrors,     kSlotTable8};
constexpr uint32_t kAreaSlot[kClassAreas] = {kSlotVarietyArea, kSlotOpaqueArea, kSlotSdArea,
                                             kSlotVvArea};

// Field offsets the assembler rewrites.
constexpr uint32_t kRmIdOffset = offsetof(RmHead, rm_id);
constexpr uint32_t kClassIdOffset = offsetof(ClassHead, class_id);
constexpr uint32_t kCmmapClassIdOffset = offsetof(CmmapHead, class_id);
constexpr uint32_t kCmmapRmIdOffset = offsetof(CmmapHead, rm_id);
constexpr uint32_t kHeaderChecksumOffset = offsetof(Header, checksum);

// A variable id: the class id in the upper 16 bits; bit 15 set for a dynamic
// class attribute (index in bits 0-14), clear for a dynamic resource
// attribute (index in bits 0-15).
constexpr uint32_t kVarIdClassAttr = 0x8000;
constexpr uint32_t var_id(uint16_t class_id, bool class_attr, uint32_t index) {
    return uint32_t{class_id} << 16 | (class_attr ? kVarIdClassAttr | (index & 0x7FFF) : index);
}

// Decoding and encoding at `p`, which holds the whole structure.
Header decode_header(const uint8_t* p);
void encode_header(const Header& h, uint8_t* p);
Descriptor decode_descriptor(const uint8_t* p);
void encode_descriptor(const Descriptor& d, uint8_t* p);
RmHead decode_rm_head(const uint8_t* p);
ClassHead decode_class_head(const uint8_t* p);
PattrEntry decode_pattr(const uint8_t* p);
DattrEntry decode_dattr(const uint8_t* p);
ActionEntry decode_action(const uint8_t* p);
ErrorEntry decode_error(const uint8_t* p);
ListHead decode_list_head(const uint8_t* p);
VarietyRange decode_variety(const uint8_t* p);
VvEntry decode_vv(const uint8_t* p);
SdElement decode_sd_element(const uint8_t* p);
VarClassHead decode_var_class_head(const uint8_t* p);
// A class map record of `length` bytes (at least kCmmapMin).
CmmapHead decode_cmmap_head(const uint8_t* p, uint32_t length);

// The two checksums over a file of `size` bytes (at least the header),
// with the covered length taken from word 0.  Words at or past the end of
// the file count as 0.
//   assembled: words 0, 8, 12 and (length - 20) / 4 words from offset 24;
//              the two time words are not covered.
//   cdef:      word 0 and (length - 4) / 4 words from offset 8.
uint32_t assembled_checksum(const uint8_t* file, uint64_t size);
uint32_t cdef_checksum(const uint8_t* file, uint64_t size);

// A database's version: "%d,%d,%d" of header words 0, 4 and 12.
std::string version_text(const Header& h);

// Data types (qv_data_type_t codes) as far as the file's values need them.
constexpr uint32_t kLastDataType = 22;
constexpr bool is_pointer_type(uint32_t t) { return t >= 8 && t <= 22; }
constexpr bool is_array_type(uint32_t t) { return t >= 13 && t <= 22; }
// The element type of an array type; other types are their own.
constexpr uint32_t base_type(uint32_t t) { return is_array_type(t) ? t - 11 : t; }

}  // namespace mccdb
