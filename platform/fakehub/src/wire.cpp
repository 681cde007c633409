/*
 * Turns command groups from bytes into structures and turns responses and groups of responses into
 * bytes, in either byte order. Codec reads and writes single numbers, and Writer appends them to a
 * growing buffer whose fields can be filled in later. Values use 8-byte slots: small ones sit in
 * the slot itself, larger ones sit in a separate data block that the slot points to by offset and
 * length. encode_response builds one unit, and encode_group then joins finished units behind a
 * header and an offset table.
 */
#include "wire.h"

#include <cstring>

#include "qv/coding.h"

namespace fakehub {

// The order is looked at on each call, so the same parsing and encoding code serves peers of both
// byte orders.
uint16_t Codec::get16(const uint8_t* p) const {
    return order == Order::big ? qv::get_be16(p) : qv::get_le16(p);
}
uint32_t Codec::get32(const uint8_t* p) const {
    return order == Order::big ? qv::get_be32(p) : qv::get_le32(p);
}
uint64_t Codec::get64(const uint8_t* p) const {
    return order == Order::big ? qv::get_be64(p) : qv::get_le64(p);
}
void Codec::put16(uint8_t* p, uint16_t v) const {
    order == Order::big ? qv::put_be16(p, v) : qv::put_le16(p, v);
}
void Codec::put32(uint8_t* p, uint32_t v) const {
    order == Order::big ? qv::put_be32(p, v) : qv::put_le32(p, v);
}
void Codec::put64(uint8_t* p, uint64_t v) const {
    order == Order::big ? qv::put_be64(p, v) : qv::put_le64(p, v);
}

// Like the other appending functions, this returns the offset where the field starts, so a caller
// can reserve a word and set it once its value is known. Offsets stay valid when the buffer grows;
// pointers into it would not.
size_t Writer::u16(uint16_t v) {
    size_t at = zeros(2);
    set16(at, v);
    return at;
}
size_t Writer::u32(uint32_t v) {
    size_t at = zeros(4);
    set32(at, v);
    return at;
}
size_t Writer::u64(uint64_t v) {
    size_t at = zeros(8);
    set64(at, v);
    return at;
}
// n bytes are copied from p, which must not point into this writer's own buffer, as the insertion
// may move it.
size_t Writer::raw(const void* p, size_t n) {
    size_t at = b.size();
    const auto* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
    return at;
}
size_t Writer::zeros(size_t n) {
    size_t at = b.size();
    b.resize(at + n, 0);
    return at;
}

bool order_of(uint8_t arch, Order& o) {
    // Only the low two bits count: 0x12 gives 2 and so little endian. For 0 and 3 the result is
    // false and o keeps its value.
    switch (arch & 3) {
        case 1:
            o = Order::big;
            return true;
        case 2:
            o = Order::little;
            return true;
        default:
            return false;
    }
}

bool parse_command_group(const uint8_t* p, size_t n, CommandGroup& g, std::string& why) {
    g = CommandGroup{};
    if (n < 32) return why = "shorter than 32 bytes", false;
    g.arch = p[5];
    // The order must be settled before any wider field is read, because even the length word
    // depends on it. The architecture is a single byte and can be read without it.
    if (!order_of(g.arch, g.order))
        return why = "architecture byte " + std::to_string(g.arch), false;
    Codec c{g.order};
    g.length = c.get32(p);
    g.version = p[4];
    g.proto = p[6];
    g.magic = c.get32(p + 8);
    g.type = c.get16(p + 12);
    g.flags = c.get16(p + 14);
    g.sequence = c.get32(p + 16);
    g.hdr_length = c.get32(p + 20);
    g.count = c.get32(p + 24);
    // From here on n and the length word are the same number, so either can bound the offsets.
    if (g.length != n) return why = "length word differs from the message", false;
    if (g.length % 8 != 0) return why = "length not a multiple of 8", false;
    if (g.proto != 1) return why = "protocol type " + std::to_string(g.proto), false;
    if (g.magic != kMagic) return why = "magic", false;
    if (g.type != kCommandGroup) return why = "message type", false;
    if (g.count == 0) return why = "no commands", false;
    // Computed in 64 bits so that a huge count cannot wrap. Requiring table_end <= hdr_length < n
    // then proves that the whole offset table lies inside the message before it is read.
    const uint64_t table_end = kGroupFixed + 4ull * g.count;
    if (g.hdr_length < table_end || g.hdr_length % 8 != 0 || g.hdr_length >= n)
        return why = "header length", false;
    for (uint64_t at = table_end; at < g.hdr_length; ++at)
        if (p[at] != 0) return why = "padding after the offsets not zero", false;
    for (uint32_t i = 0; i < g.count; ++i) g.offsets.push_back(c.get32(p + kGroupFixed + 4 * i));
    // The first command starts right where the header ends, which leaves no unexplained bytes
    // between them.
    if (g.offsets[0] != g.hdr_length) return why = "first offset", false;
    for (uint32_t i = 0; i < g.count; ++i) {
        const uint64_t at = g.offsets[i];
        // A command runs to the next offset, the last one to the end of the message. With offsets
        // 40 and 104 in a message of 168 bytes, both spans are 64, and each command's own length
        // word must say 64 too.
        const uint64_t end = i + 1 < g.count ? uint64_t{g.offsets[i + 1]} : uint64_t{n};
        if (end <= at || end > n) return why = "offsets out of order", false;
        if (end - at < kCommandHeader) return why = "command shorter than its header", false;
        Command cmd;
        const uint8_t* q = p + at;
        cmd.at = at;
        cmd.length = c.get32(q);
        cmd.code = c.get32(q + 4);
        cmd.cmd_id = c.get32(q + 8);
        cmd.flags = c.get32(q + 12);
        cmd.reg_id = c.get32(q + 16);
        cmd.data_offset = c.get32(q + 20);
        cmd.data_length = c.get32(q + 24);
        cmd.reserved = c.get32(q + 28);
        if (cmd.length != end - at) return why = "command length differs from its span", false;
        // As the header length is also a multiple of 8, this keeps every command start on an
        // 8-byte boundary.
        if (cmd.length % 8 != 0) return why = "command length not a multiple of 8", false;
        g.commands.push_back(cmd);
    }
    return true;
}

namespace {

bool is_array(uint32_t t) { return t >= 13 && t <= 22; }
uint32_t base_of(uint32_t array) { return array - 11; }  // 13..22 hold 2..11

// Declared ahead because the two functions call each other: a slot may need indirect data, and
// that data may hold further slots.
Bytes indirect(Order o, const Value& v);

// The slot of `v` at `slot`; pointer types get their data placed at the end
// of `block` (offset from the block's start) with the anchor pointing there.
void slot_into(Writer& w, size_t slot, const Value& v, Writer& block) {
    // The slot must already be zeroed. A 32-bit value fills only its first four bytes, in both
    // byte orders, and a value without data writes nothing.
    if (v.type >= 2 && v.type <= 7) {
        if (v.type == 4 || v.type == 5 || v.type == 7)
            w.set64(slot, v.bits);
        else
            w.set32(slot, static_cast<uint32_t>(v.bits));
        return;
    }
    if (v.type < 8 || v.type > 22) return;  // none: 8 zero bytes
    // Null structured data is marked by the offset kNone. Structured data that is merely empty
    // still gets a block, with a count of 0, so the reader can tell the two apart.
    if (v.type == 11 && v.null) {
        w.set32(slot, kNone);
        w.set32(slot + 4, 0);
        return;
    }
    // Built in a buffer of its own before it is appended, since w and block are the same writer
    // when values are nested.
    const Bytes data = indirect(w.c.order, v);
    const size_t at = block.raw(data.data(), data.size());
    w.set32(slot, static_cast<uint32_t>(at));
    w.set32(slot + 4, static_cast<uint32_t>(data.size()));
}

// The indirect data of a pointer-type value, padded to 8, nested pieces
// included, offsets relative to its own start.
Bytes indirect(Order o, const Value& v) {
    Writer w(o);
    switch (v.type) {
        case 8:
            // The slot's length covers the NUL and the padding, so "abc" is announced as 8 bytes
            // for a 4-byte text; the reader stops at the first NUL.
            w.raw(v.data.data(), v.data.size());
            w.zeros(1);
            break;
        case 9:
        case 12:
            // The count in front gives the real size, which the padded slot length cannot: 5 bytes
            // of data take 4 + 5 = 9, padded to 16.
            w.u32(static_cast<uint32_t>(v.data.size()));
            w.raw(v.data.data(), v.data.size());
            break;
        case 10:
            w.u16(v.h16[0]);
            w.u16(v.h16[1]);
            for (uint32_t x : v.h32) w.u32(x);
            break;
        case 11: {
            w.u32(static_cast<uint32_t>(v.elems.size()));
            w.u32(0);
            // All slots are reserved before any is filled, so nested data lands behind the
            // complete element table. For an int32 and the string "ab" the slots are at 16 and 32,
            // the table ends at 8 + 2 * 16 = 40, and the string's slot says offset 40, length 8.
            std::vector<size_t> slots;
            for (const Value& e : v.elems) {
                w.u32(e.type);
                w.u32(0);
                slots.push_back(w.zeros(8));
            }
            for (size_t i = 0; i < v.elems.size(); ++i) slot_into(w, slots[i], v.elems[i], w);
            break;
        }
        default:
            if (is_array(v.type)) {
                w.u32(static_cast<uint32_t>(v.elems.size()));
                w.u32(0);
                std::vector<size_t> slots;
                for (size_t i = 0; i < v.elems.size(); ++i) slots.push_back(w.zeros(8));
                for (size_t i = 0; i < v.elems.size(); ++i) {
                    // The array's type decides how its elements are written, whatever type they
                    // carry themselves; the copy lets it be replaced.
                    Value e = v.elems[i];
                    e.type = base_of(v.type);
                    slot_into(w, slots[i], e, w);
                }
            }
    }
    w.pad8();
    return w.b;
}

bool get_value_at(const Codec& c, const uint8_t* slot, uint32_t type, const uint8_t* base,
                  size_t size, Value& out, int depth) {
    out = Value{};
    out.type = type;
    if (type == 1) return true;
    // Types 2 to 7 are taken from the slot alone, so base and size play no part and a 32-bit value
    // is widened without sign extension.
    if (type >= 2 && type <= 7) {
        out.bits = (type == 4 || type == 5 || type == 7) ? c.get64(slot) : c.get32(slot);
        return true;
    }
    if (type < 8 || type > 22 || depth > 4) return false;
    const uint32_t off = c.get32(slot), len = c.get32(slot + 4);
    if (type == 11 && off == kNone) {
        out.null = true;
        return true;
    }
    // Added in 64 bits: offset 0xFFFFFFF8 with length 16 would wrap to 8 in 32 bits and pass.
    if (uint64_t(off) + len > size) return false;
    const uint8_t* p = base + off;
    switch (type) {
        case 8: {
            // An empty field has no terminating zero (and may lie at a null
            // base).
            if (len == 0) return false;
            const void* nul = std::memchr(p, 0, len);
            if (!nul) return false;
            out.data.assign(p, static_cast<const uint8_t*>(nul));
            return true;
        }
        case 9:
        case 12: {
            // The inner count may be smaller than the space left, because the writer pads the
            // piece, but it may not reach past it.
            if (len < 4 || uint64_t(c.get32(p)) + 4 > len) return false;
            out.data.assign(p + 4, p + 4 + c.get32(p));
            return true;
        }
        case 10:
            if (len < 20) return false;
            out.h16[0] = c.get16(p);
            out.h16[1] = c.get16(p + 2);
            for (int i = 0; i < 4; ++i) out.h32[i] = c.get32(p + 4 + 4 * i);
            return true;
        default: {
            // Structured data: count, spare, {type, spare, slot} each; an
            // array: count, spare, one slot each.  Nested anchors count
            // from the start of this piece.
            if (len < 8) return false;
            const uint64_t n = c.get32(p);
            const uint64_t stride = type == 11 ? 16 : 8;
            // Bounds the count before the loop reads anything. A 40-byte piece of structured data
            // can hold at most two elements, 8 + 2 * 16.
            if (8 + n * stride > len) return false;
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t* e = p + 8 + i * stride;
                const uint32_t et = type == 11 ? c.get32(e) : base_of(type);
                // Structured data may not contain arrays or more structured data. The deepest
                // chain is therefore an array of structured data with a plain value inside.
                if (type == 11 && (et == 11 || is_array(et))) return false;
                Value v;
                // The piece itself, p and len, becomes the new base and limit, so a nested offset
                // cannot reach outside its parent.
                if (!get_value_at(c, type == 11 ? e + 8 : e, et, p, len, v, depth + 1))
                    return false;
                out.elems.push_back(std::move(v));
            }
            return true;
        }
    }
}

}  // namespace

bool get_value(const Codec& c, const uint8_t* slot, uint32_t type, const uint8_t* base, size_t size,
               Value& out) {
    // The caller must make sure that the slot itself can be read; size only limits the data a slot
    // refers to.
    return get_value_at(c, slot, type, base, size, out, 0);
}

void put_value(Writer& w, size_t slot, const Value& v, Writer& area) {
    // The slot must have been reserved in w with zeros. Offsets written into it count from the
    // start of area, not of w.
    slot_into(w, slot, v, area);
}

Bytes encode_response(Order o, const Response& r) {
    Writer w(o);
    w.u32(0);  // rh_length
    w.u32(r.code);
    w.u32(r.cmd_id);
    w.u32(r.flags);
    w.u32(r.reg_id);
    // Keeps the place of the data offset and length, which stay kNone and 0 when the body has no
    // value slots.
    const size_t data_words = w.u32(kNone);
    w.u32(0);
    w.u32(0);  // reserved
    // Anchor for the error fields: FFDC id at err + 4, message at err + 8, arguments at err + 12.
    // The fixed part is 56 bytes long, and the body follows it directly.
    const size_t err = w.u32(r.errnum);
    w.u32(kNone);  // FFDC id
    w.u32(kNone);  // message
    w.u32(kNone);  // arguments
    w.u32(static_cast<uint32_t>(r.args.size()));
    w.u32(0);  // reserved

    // Text whose place is not known yet: word is the offset field to fill in once the bytes are
    // appended after the body and the error arguments. Blobs and lists share it without the NUL,
    // as a count travels beside their offset.
    struct Text {
        size_t word;
        std::string s;
        bool nul = true;
    };
    // Points into the response being encoded, which outlives the call, so no value is copied.
    struct Slot {
        size_t at;
        const Value* v;
    };
    std::vector<Text> texts;
    std::vector<Slot> slots;
    if (r.errnum != 0) {
        if (r.has_ffdc) texts.push_back({err + 4, r.ffdc});
        if (r.has_msg) texts.push_back({err + 8, r.msg});
    }
    for (const Item& it : r.body) {
        switch (it.kind) {
            // Body items are packed one after another with no alignment added between them.
            case Item::u8:
                w.b.push_back(static_cast<uint8_t>(it.num));
                break;
            case Item::u16:
                w.u16(static_cast<uint16_t>(it.num));
                break;
            case Item::u32:
                w.u32(static_cast<uint32_t>(it.num));
                break;
            case Item::u64:
                w.u64(it.num);
                break;
            case Item::text: {
                const size_t at = w.u32(kNone);
                if (!it.null) texts.push_back({at, it.str});
                break;
            }
            case Item::bytes:
                w.raw(it.raw.data(), it.raw.size());
                break;
            case Item::blob:
            case Item::list: {
                const size_t at = w.u32(kNone);
                // A list announces its number of entries, a blob its size in bytes. The count is
                // written even when the item is null and its offset stays kNone.
                w.u32(static_cast<uint32_t>(it.kind == Item::list ? it.num : it.raw.size()));
                if (!it.null)
                    texts.push_back({at, std::string(it.raw.begin(), it.raw.end()), false});
                break;
            }
            case Item::handle:
                w.u16(it.val.h16[0]);
                w.u16(it.val.h16[1]);
                for (uint32_t x : it.val.h32) w.u32(x);
                break;
            case Item::value:
                slots.push_back({w.zeros(8), &it.val});
                break;
            case Item::attr: {
                const size_t name = w.u32(kNone);
                if (!it.null) texts.push_back({name, it.str});
                w.u32(static_cast<uint32_t>(it.num));
                w.u32(it.val.type);
                w.u32(0);
                slots.push_back({w.zeros(8), &it.val});
                break;
            }
        }
    }
    if (r.errnum != 0 && !r.args.empty()) {
        // Aligns the argument table, whose entries are 16 bytes each: type, spare word and an
        // 8-byte value.
        w.pad8();
        w.set32(err + 12, static_cast<uint32_t>(w.b.size()));
        for (const ErrorArg& a : r.args) {
            w.u32(a.type);
            w.u32(0);
            const size_t v = w.zeros(8);
            // These type numbers are not those of Value: here 2 and 3 fill all 8 bytes, while
            // slot_into writes types 2 and 3 as 32 bits. A text argument has its offset put in the
            // first word later.
            if (a.type == 2 || a.type == 3)
                w.set64(v, a.bits);
            else if (a.type == 5)
                texts.push_back({v, a.text});
            else if (a.type == 4)
                w.set64(v, a.bits);  // no defined form; sent as it is scripted
            else
                w.set32(v, static_cast<uint32_t>(a.bits));
        }
    }
    // Offsets count from the start of the unit. With one body item, the text "ab", its word is at
    // 56, the text starts at 60, and the unit is padded from 63 to 64.
    for (const Text& t : texts) {
        w.set32(t.word, static_cast<uint32_t>(w.b.size()));
        w.raw(t.s.data(), t.s.size());
        if (t.nul) w.zeros(1);
    }
    w.pad8();
    if (!slots.empty()) {
        // Value data is collected apart from the unit, so slot offsets start at 0 wherever the
        // area ends up; the data words then say where that is. If no value needs indirect data,
        // the area's length is 0.
        Writer area(o);
        for (const Slot& s : slots) put_value(w, s.at, *s.v, area);
        w.set32(data_words, static_cast<uint32_t>(w.b.size()));
        w.set32(data_words + 4, static_cast<uint32_t>(area.b.size()));
        w.raw(area.b.data(), area.b.size());
    }
    w.pad8();
    // Set last, so that the length includes texts, value data and padding.
    w.set32(0, static_cast<uint32_t>(w.b.size()));
    return w.b;
}

Bytes encode_group(Order o, const GroupHeader& h, const std::vector<Bytes>& units) {
    Writer w(o);
    w.u32(0);
    // The version and the three fields after it are single bytes and need no byte order.
    w.raw(&h.version, 1);
    const uint8_t arch = arch_of(o), proto = 1, spare = 0;
    w.raw(&arch, 1);
    w.raw(&proto, 1);
    w.raw(&spare, 1);
    w.u32(kMagic);
    w.u16(kResponseGroup);
    w.u16(0);
    w.u32(h.sequence);
    const size_t hdr = w.u32(0);
    w.u32(static_cast<uint32_t>(units.size()));
    const size_t table = w.zeros(4 * units.size());
    w.pad8();
    // The header length covers the offset table and its padding, and is also the first unit's
    // offset. Two units give 28 + 8 = 36, padded to 40.
    w.set32(hdr, static_cast<uint32_t>(w.b.size()));
    for (size_t i = 0; i < units.size(); ++i) {
        w.set32(table + 4 * i, static_cast<uint32_t>(w.b.size()));
        // Units are copied as they are, so they should already be padded to 8 as encode_response
        // leaves them. After a 40-byte header, two units of 64 bytes start at 40 and 104, and the
        // total is 168.
        w.raw(units[i].data(), units[i].size());
    }
    w.set32(0, static_cast<uint32_t>(w.b.size()));
    return w.b;
}

}  // namespace fakehub
