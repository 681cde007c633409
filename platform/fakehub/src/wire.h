// The fake hub's own codec of the client protocol: what it reads of a
// command group and how it lays out responses, response groups and value
// forms.  Written from the layouts alone, apart from the client library and
// the conversion library, so that a layout error on one side shows up
// against the other instead of being mirrored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fakehub {

using Bytes = std::vector<uint8_t>;

enum class Order { little, big };

inline constexpr uint32_t kMagic = 0x524D4350;
inline constexpr uint16_t kCommandGroup = 0x4344;
inline constexpr uint16_t kResponseGroup = 0x5253;
inline constexpr uint32_t kNone = 0xFFFFFFFF;
inline constexpr size_t kGroupFixed = 28;
inline constexpr size_t kCommandHeader = 32;
inline constexpr size_t kResponseHeader = 56;
inline constexpr uint32_t kEventBit = 0x20000000;

// Architecture byte of a message written in `o`.
inline uint8_t arch_of(Order o) { return o == Order::big ? 1 : 2; }

inline size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Integers at fixed places of a byte buffer in one byte order.
struct Codec {
    Order order = Order::little;
    uint16_t get16(const uint8_t* p) const;
    uint32_t get32(const uint8_t* p) const;
    uint64_t get64(const uint8_t* p) const;
    void put16(uint8_t* p, uint16_t v) const;
    void put32(uint8_t* p, uint32_t v) const;
    void put64(uint8_t* p, uint64_t v) const;
};

// A growing buffer written in one byte order; every append returns the
// offset it wrote at, so words can be filled in later.
struct Writer {
    Codec c;
    Bytes b;
    explicit Writer(Order o) { c.order = o; }
    size_t u16(uint16_t v);
    size_t u32(uint32_t v);
    size_t u64(uint64_t v);
    size_t raw(const void* p, size_t n);
    size_t zeros(size_t n);
    void pad8() { zeros(align8(b.size()) - b.size()); }
    void set16(size_t at, uint16_t v) { c.put16(b.data() + at, v); }
    void set32(size_t at, uint32_t v) { c.put32(b.data() + at, v); }
    void set64(size_t at, uint64_t v) { c.put64(b.data() + at, v); }
};

// ---- what the hub reads: command groups ----

struct Command {
    size_t at = 0;  // offset in the group
    uint32_t length = 0, code = 0, cmd_id = 0, flags = 0, reg_id = 0;
    uint32_t data_offset = 0, data_length = 0, reserved = 0;
};

struct CommandGroup {
    Order order = Order::little;
    uint32_t length = 0;
    uint8_t version = 0, arch = 0, proto = 0;
    uint32_t magic = 0;
    uint16_t type = 0, flags = 0;
    uint32_t sequence = 0, hdr_length = 0, count = 0;
    std::vector<uint32_t> offsets;
    std::vector<Command> commands;
};

// The byte order an architecture byte names; false when it names none.
bool order_of(uint8_t arch, Order& o);

// Reads a whole command group (no signature blocks).  Every field is
// checked against the buffer in 64-bit arithmetic before it is used; a
// group that does not hold together gives false and the reason.
bool parse_command_group(const uint8_t* p, size_t n, CommandGroup& g, std::string& why);

// ---- what the hub writes: value forms, responses, response groups ----

// A value of the value model in the form the scenario gives it.
struct Value {
    uint32_t type = 1;  // 1 none, 2..12 scalars and pointers, 13..22 arrays
    uint64_t bits = 0;  // scalars: the slot's value (floats by their bits)
    Bytes data;         // string (without NUL), binary, SBS bytes
    uint16_t h16[2] = {0, 0};
    uint32_t h32[4] = {0, 0, 0, 0};  // resource handle
    bool null = false;               // structured data given as absent
    std::vector<Value> elems;        // structured data, arrays
};

// Writes `v`'s 8-byte slot at `slot` of `w` and appends its indirect data
// (padded to 8) to `area`, whose start is the base of the anchors.
void put_value(Writer& w, size_t slot, const Value& v, Writer& area);

// Reads the value of type `type` whose 8-byte slot is at `slot`; pointer
// types take their data from the area [base, base + size) that their anchor
// counts from.  False when an anchor, a length or a nested type leaves its
// area or makes no sense.
bool get_value(const Codec& c, const uint8_t* slot, uint32_t type, const uint8_t* base, size_t size,
               Value& out);

struct ErrorArg {
    uint32_t type = 0;  // 0 int, 1 long, 2 long long, 3 double, 4 long double, 5 text, 6 pointer
    uint64_t bits = 0;
    std::string text;
};

// One item of a response body, in order after the 56-byte header.
struct Item {
    // blob: an offset word and a length word, the bytes in the text area;
    // list: an offset word and the count `num`, the bytes in the text area
    enum Kind { u8, u16, u32, u64, text, bytes, handle, value, attr, blob, list } kind = u32;
    uint64_t num = 0;
    bool null = false;  // text given as absent: offset -1
    std::string str;    // text, attribute name
    Bytes raw;          // bytes, blob
    Value val;          // handle, value, attribute value
};

struct Response {
    uint32_t code = 0, cmd_id = 0, reg_id = 0, flags = 0;
    uint32_t errnum = 0;
    bool has_ffdc = false, has_msg = false;
    std::string ffdc, msg;
    std::vector<ErrorArg> args;
    std::vector<Item> body;
};

// Lays out one response unit: header, body, error arguments, texts, the
// value-data area; the whole padded to 8.  Texts count from the unit start,
// value anchors from the value-data area.
Bytes encode_response(Order o, const Response& r);

struct GroupHeader {
    uint8_t version = 16;
    uint32_t sequence = 1;
};

// A response group of the units: header, offset table, zero padding, units.
Bytes encode_group(Order o, const GroupHeader& h, const std::vector<Bytes>& units);

}  // namespace fakehub
