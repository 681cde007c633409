// Peer messages: building the fragments of each kind, and converting and
// checking what a peer sent.
//
// Conversion walks a message part by part and swaps every multi-byte field
// in place; the same walk without swapping checks a message of this
// machine's order.  Every field is reached through `Walk`, which refuses an
// access beyond its part, and every count is read only after it was
// swapped, so no count or offset of a peer's leads a read or a write
// outside the message.
#include "mcd_peermsg.h"

#include <byteswap.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// ---- building ---------------------------------------------------------------------------

PeerFrag new_frag(const PeerMsgId& id, uint32_t payload) {
    // The fragment starts all zero, so the data length, handle fields and fragment numbers read as
    // 0 until a builder fills them in.
    PeerFrag f(kPeerHeaderSize + payload, 0);
    PeerHdr h{};
    h.one = 1;
    h.order = kLocalOrder;
    h.one2 = 1;
    h.kind = id.kind;
    h.msg_number = id.msg_number;
    h.incarnation = id.incarnation;
    h.msg_index = id.msg_index;
    // The refresh field is kept for commands; for the other kinds it is sent as 0, whatever the
    // caller's id holds.
    h.refresh = id.kind == PEER_COMMAND ? id.refresh : 0;
    std::memcpy(f.data(), &h, sizeof h);
    return f;
}

// The pointer is good until the fragment next grows: an insert may move the vector's storage. That
// is why the builders call this again after adding bytes instead of keeping the result.
PeerHdr* hdr_of(PeerFrag& f) { return reinterpret_cast<PeerHdr*>(f.data()); }

// Runs last in a builder, because the total is not known before. Numbers start at 1: three
// fragments become 1 of 3, 2 of 3 and 3 of 3, and qv_convert_peer_pmh refuses a number of 0 or one
// above the total.
void number_frags(std::vector<PeerFrag>& frags) {
    for (size_t i = 0; i < frags.size(); ++i) {
        PeerHdr h;
        std::memcpy(&h, frags[i].data(), sizeof h);
        h.frag_number = static_cast<uint16_t>(i + 1);
        h.frag_count = static_cast<uint16_t>(frags.size());
        std::memcpy(frags[i].data(), &h, sizeof h);
    }
}

}  // namespace

// Cuts the command data into fragments of at most kPeerFragData bytes, then places the handle
// entries behind the last data and, if they do not fit there, in fragments that carry entries
// alone. The receiver joins data and entries separately in peer_gather, so the split points carry
// no meaning.
std::vector<PeerFrag> peer_build_command(const PeerMsgId& id, const uint8_t* data, size_t len,
                                         const uint8_t* entries, uint32_t entry_count) {
    std::vector<PeerFrag> out;
    size_t at = 0;
    // The body runs at least once, so a command without data still yields one fragment, which can
    // then take entries. With a length of 0, `data` is not read.
    do {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kPeerFragData, len - at));
        PeerFrag f = new_frag(id, n);
        if (n != 0) std::memcpy(f.data() + kPeerHeaderSize, data + at, n);
        hdr_of(f)->data_len = n;
        out.push_back(std::move(f));
        at += n;
    } while (at < len);
    uint32_t done = 0;
    // Entries after the data of the last fragment, as many as fit.
    PeerFrag& last = out.back();
    const uint32_t dl = hdr_of(last)->data_len;
    // Entries share the last data fragment when its data ends on a multiple of 8: after 40 bytes
    // they may follow, after 42 they start in a fragment of their own. A fragment filled with data
    // gives a fit of 0 and takes the same way out.
    if (entry_count != 0 && dl % 8 == 0) {
        const uint32_t fit = std::min(entry_count, (kPeerFragData - dl) / kRhEntrySize);
        if (fit != 0) {
            last.insert(last.end(), entries, entries + size_t{fit} * kRhEntrySize);
            hdr_of(last)->rh_offset = static_cast<uint16_t>(kPeerHeaderSize + dl);
            hdr_of(last)->rh_count = static_cast<uint16_t>(fit);
            done = fit;
        }
    }
    // The push_back below may move the vector's elements, so `last` must not be used from here on.
    while (done < entry_count) {
        const uint32_t n = std::min(entry_count - done, kRhEntriesPerFrag);
        PeerFrag f = new_frag(id, 0);
        f.insert(f.end(), entries + size_t{done} * kRhEntrySize,
                 entries + size_t{done + n} * kRhEntrySize);
        hdr_of(f)->rh_offset = kPeerHeaderSize;
        hdr_of(f)->rh_count = static_cast<uint16_t>(n);
        // new_frag copied the refresh value from the id; fragments holding nothing but entries go
        // out with 0, so the value travels with the data fragments.
        hdr_of(f)->refresh = 0;
        out.push_back(std::move(f));
        done += n;
    }
    number_frags(out);
    return out;
}

// Packs the responses one after another, each behind a prefix whose first word is its length and
// whose other bytes are zero. A response may run on over several fragments, since the receiver
// walks the joined data and finds the next prefix from the length.
std::vector<PeerFrag> peer_build_responses(const PeerMsgId& id,
                                           const std::vector<std::vector<uint8_t>>& responses) {
    std::vector<PeerFrag> out;
    PeerFrag cur = new_frag(id, 0);
    auto room = [&] { return kPeerFragMax - static_cast<uint32_t>(cur.size()); };
    // Sets the data length from what was really written, seals the fragment and starts an empty
    // one. Unused room at the end is therefore not counted, and the joined data has no gaps.
    auto close = [&] {
        hdr_of(cur)->data_len = static_cast<uint32_t>(cur.size()) - kPeerHeaderSize;
        out.push_back(std::move(cur));
        cur = new_frag(id, 0);
    };
    for (const std::vector<uint8_t>& r : responses) {
        // A prefix is kept whole within one fragment, while the response bytes behind it may be
        // split anywhere.
        if (room() < kRespPrefix) close();
        uint8_t prefix[kRespPrefix] = {};
        const uint32_t rlen = static_cast<uint32_t>(r.size());
        std::memcpy(prefix, &rlen, 4);
        cur.insert(cur.end(), prefix, prefix + kRespPrefix);
        size_t at = 0;
        while (at < r.size()) {
            if (room() == 0) close();
            const size_t n = std::min<size_t>(room(), r.size() - at);
            cur.insert(cur.end(), r.begin() + static_cast<ptrdiff_t>(at),
                       r.begin() + static_cast<ptrdiff_t>(at + n));
            at += n;
        }
    }
    // An empty response still leaves its prefix in the fragment and so is sent. With no responses
    // at all, the second condition makes one fragment with a data length of 0.
    if (cur.size() > kPeerHeaderSize || out.empty()) close();
    number_frags(out);
    return out;
}

// The first fragment holds the fixed body, followed by either handles or a text, and further
// handles go into fragments without data. peer_gather relies on this: it demands kSamiBodySize
// bytes of data in the first fragment and none in the others.
std::vector<PeerFrag> peer_build_sami(const PeerMsgId& id, const PeerSamiBody& body,
                                      const uint8_t* handles, uint32_t handle_count,
                                      const char* text) {
    std::vector<PeerFrag> out;
    PeerFrag first = new_frag(id, kSamiBodySize);
    std::memcpy(first.data() + kPeerHeaderSize, &body, sizeof body);
    hdr_of(first)->data_len = kSamiBodySize;
    uint32_t done = 0;
    // The text is sent when there are no handles; with handles it is ignored. It is counted
    // neither in the data length nor in the handle count, so the receiver recognizes it by a first
    // fragment that is longer than header and body.
    if (handle_count == 0) {
        if (text != nullptr) {
            // A longer text is cut so that, with the zero byte added below, it takes at most
            // kSamiTextMax bytes. peer_gather refuses a text without that zero byte.
            const size_t n = strnlen(text, kSamiTextMax - 1);
            first.insert(first.end(), text, text + n);
            first.push_back(0);
        }
        out.push_back(std::move(first));
    } else {
        done = std::min(handle_count, kSamiHandlesPerFrag);
        first.insert(first.end(), handles, handles + size_t{done} * kHandleSize);
        hdr_of(first)->rh_offset = kPeerHeaderSize + kSamiBodySize;
        hdr_of(first)->rh_count = static_cast<uint16_t>(done);
        out.push_back(std::move(first));
    }
    while (done < handle_count) {
        const uint32_t n = std::min(handle_count - done, kSamiHandlesPerFrag);
        PeerFrag f = new_frag(id, 0);
        f.insert(f.end(), handles + size_t{done} * kHandleSize,
                 handles + size_t{done + n} * kHandleSize);
        hdr_of(f)->rh_offset = kPeerHeaderSize;
        hdr_of(f)->rh_count = static_cast<uint16_t>(n);
        out.push_back(std::move(f));
        done += n;
    }
    number_frags(out);
    return out;
}

// Keeps the id of the message being answered and changes the kind. It is a single fragment,
// numbered here directly, with exactly the 16 bytes of data that peer_gather expects of a reject.
PeerFrag peer_build_reject(const PeerMsgId& id, uint32_t index, uint32_t number, uint16_t class_id,
                           uint8_t cmd_kind) {
    PeerMsgId r = id;
    r.kind = PEER_REJECT;
    PeerFrag f = new_frag(r, 16);
    PeerRejectBody b{1, index, number, class_id, cmd_kind, 0};
    std::memcpy(f.data() + kPeerHeaderSize, &b, sizeof b);
    hdr_of(f)->data_len = 16;
    hdr_of(f)->frag_number = 1;
    hdr_of(f)->frag_count = 1;
    return f;
}

// Copies the header out, so the fragment needs no alignment. The fields come as they are stored:
// for a peer of the other byte order they make sense after qv_convert_peer_pmh has swapped them.
PeerHdr peer_header(const uint8_t* frag) {
    PeerHdr h;
    std::memcpy(&h, frag, sizeof h);
    return h;
}

// ---- conversion -------------------------------------------------------------------------

namespace {

// One part of a message: every access is checked against the part, and
// with `swap` a field is turned into this machine's order before it is read.
struct Walk {
    uint8_t* p;
    uint64_t len;
    bool swap;
    // Once false it stays false for this part. A failed read returns 0, so a count that lies
    // outside the part makes its loop run zero times, and a converter can test once at the end.
    bool ok = true;

    bool has(uint64_t off, uint64_t n) {
        // Comparing with `len - off` after `off <= len` cannot wrap, whereas `off + n` could. In a
        // part of 40 bytes, offset 36 with 8 bytes is refused because 4 remain.
        if (off <= len && n <= len - off) return true;
        ok = false;
        return false;
    }
    // Reads and swaps in one step, so each field must go through here once: a second call would
    // swap it back to the sender's order. Use native32 to read a converted word again.
    uint16_t u16(uint64_t off) {
        if (!has(off, 2)) return 0;
        uint16_t v;
        std::memcpy(&v, p + off, 2);
        if (swap) {
            v = bswap_16(v);
            std::memcpy(p + off, &v, 2);
        }
        return v;
    }
    uint32_t u32(uint64_t off) {
        if (!has(off, 4)) return 0;
        uint32_t v;
        std::memcpy(&v, p + off, 4);
        if (swap) {
            v = bswap_32(v);
            std::memcpy(p + off, &v, 4);
        }
        return v;
    }
    void u64(uint64_t off) {
        if (!has(off, 8)) return;
        uint64_t v;
        std::memcpy(&v, p + off, 8);
        if (swap) {
            v = bswap_64(v);
            std::memcpy(p + off, &v, 8);
        }
    }
    // A field read in the sender's order, left as it is.
    uint32_t peek32(uint64_t off) {
        if (!has(off, 4)) return 0;
        uint32_t v;
        std::memcpy(&v, p + off, 4);
        return swap ? bswap_32(v) : v;
    }
    // A field already in this machine's order.
    uint32_t native32(uint64_t off) {
        if (!has(off, 4)) return 0;
        uint32_t v;
        std::memcpy(&v, p + off, 4);
        return v;
    }
    void u32s(uint64_t off, uint64_t n) {
        // The whole run is checked before the first swap, so a count that is too large changes
        // nothing. The 64-bit `n` keeps the product from overflowing for a 32-bit count.
        if (!has(off, 4 * n)) return;
        for (uint64_t i = 0; i < n; ++i) u32(off + 4 * i);
    }
    void u16s(uint64_t off, uint64_t n) {
        if (!has(off, 2 * n)) return;
        for (uint64_t i = 0; i < n; ++i) u16(off + 2 * i);
    }
    // A range outside the part marks both this part and the returned one as failed. A failure
    // inside the new part does not come back to this one, so callers that go on with both must
    // test both.
    Walk sub(uint64_t off, uint64_t n) {
        if (!has(off, n)) return Walk{p, 0, swap, false};
        return Walk{p + off, n, swap};
    }
    int result(int other = CNV_OK) const { return ok ? other : CNV_BOUNDS; }
};

// Covers 20 bytes: two 16-bit fields and four words.
void handle(Walk& w, uint64_t off) {
    w.u16(off);
    w.u16(off + 2);
    w.u32s(off + 4, 4);
}

// `n` bare resource handles from `off`.
void qv_convert_peer_rh(Walk& w, uint64_t off, uint64_t n) {
    if (!w.has(off, n * kHandleSize)) return;
    for (uint64_t i = 0; i < n; ++i) handle(w, off + i * kHandleSize);
}

// An empty part means that the message has no such section, which is allowed. Otherwise 36 bytes
// are needed: the word at 0 and seven from 8 to 35; bytes 4 to 7 stay as sent.
void qv_convert_peer_locinfo(Walk& w) {
    if (w.len == 0) return;
    w.u32(0);
    w.u32s(8, 7);
}

// Structured data can hold structured data, so a peer decides how deep the recursion goes. Depths
// 0 to 8 are walked and a value at depth 9 is refused.
constexpr int kMaxValueDepth = 8;

// One 8-byte value at `v` of `w`, its data `base` bytes into `w`.
int convert_peer_value(Walk& w, uint64_t v, uint32_t type, uint64_t base, int depth) {
    if (depth > kMaxValueDepth) return CNV_BOUNDS;
    switch (type) {
        case 2:  // int32, uint32, float32
        case 3:
        case 6:
            w.u32(v);
            return w.result();
        case 4:  // int64, uint64, float64
        case 5:
        case 7:
            w.u64(v);
            return w.result();
    }
    // Types 0, 1 and those above 22 leave the value bytes as sent and do not count as an error.
    if (type < 8 || type > 22) return w.result();
    if (type == 12) return CNV_UNCONVERTIBLE;  // SBS
    const uint32_t off = w.u32(v);
    const uint32_t vlen = w.u32(v + 4);
    if (!w.ok) return CNV_BOUNDS;
    // This offset marks a value without data: the two words have been swapped and nothing more is
    // followed.
    if (off == 0xffffffffu) return CNV_OK;
    // Without this check `w.len - base` on the next line could wrap to a huge length.
    if (!w.has(base, 0)) return CNV_BOUNDS;
    // The data part runs from its start to the end of `w`. With length 100, base 40 and offset 24
    // it begins at 64 and has 36 bytes; with offset 80 the length becomes 0 and sub refuses the
    // start at 120.
    Walk d = w.sub(base + off, w.len - base - std::min<uint64_t>(off, w.len - base));
    if (!w.ok) return CNV_BOUNDS;
    switch (type) {
        case 8:  // a text: its bytes stay
            return d.has(0, vlen) ? CNV_OK : CNV_BOUNDS;
        case 9:
            d.u32(0);
            return d.result();
        case 10:
            handle(d, 0);
            return d.result();
        case 11: {
            const uint32_t n = d.u32(0);
            d.u32(4);
            // The count is held against the part before the loop, so a huge one is refused at
            // once. Elements take 16 bytes from offset 8: with three they lie at 8, 24 and 40.
            if (!d.has(8, 16ull * n)) return CNV_BOUNDS;
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t e = 8 + 16ull * i;
                const uint32_t t = d.u32(e);
                d.u32(e + 4);
                // Offsets inside structured data count from the start of that data, hence base 0
                // on `d` and not the outer base.
                const int rc = convert_peer_value(d, e + 8, t, 0, depth + 1);
                if (rc != CNV_OK) return rc;
            }
            return d.result();
        }
    }
    // Arrays 13-22 of the types 2-11.
    const uint32_t n = d.u32(0);
    d.u32(4);
    if (!d.has(8, 8ull * n)) return CNV_BOUNDS;
    // Array types lie 11 above their element types: 13 is an array of type 2, 16 of type 5 and 22
    // of type 11.
    const uint32_t element = type - 11;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t e = 8 + 8ull * i;
        int rc = CNV_OK;
        switch (element) {
            case 2:
            case 3:
            case 6:
                d.u32(e);
                break;
            case 4:
            case 5:
            case 7:
                d.u64(e);
                break;
            case 8:
                d.u32(e);
                d.u32(e + 4);
                break;
            default:  // binary, handle, structured data: values on the array's data
                rc = convert_peer_value(d, e, element, 0, depth + 1);
                break;
        }
        if (rc != CNV_OK) return rc;
    }
    return d.result();
}

// The value at `v` with its type in the u32 at `t` of the command (a field
// already converted).
int typed_value(Walk& c, uint64_t v, uint64_t t, uint64_t base) {
    const uint32_t type = c.native32(t);
    return c.ok ? convert_peer_value(c, v, type, base, 0) : CNV_BOUNDS;
}

// `n` 16-byte attributes from `at`: u32 id, u32 type, value.
int attributes(Walk& c, uint64_t at, uint32_t n, uint64_t base) {
    if (!c.has(at, 16ull * n)) return CNV_BOUNDS;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t a = at + 16ull * i;
        c.u32(a);
        const uint32_t type = c.u32(a + 4);
        const int rc = convert_peer_value(c, a + 8, type, base, 0);
        if (rc != CNV_OK) return rc;
    }
    return c.result();
}

// ---- directed commands (the resource manager's), by code ----------------------------------

using CmdCnv = int (*)(Walk&);

// A row repeats the code that its position stands for. The lookups compare the two, so a row in
// the wrong place refuses the command instead of converting it with another layout.
struct CmdCnvRow {
    uint16_t code;  // a directed command's code, an indirect command's kind
    CmdCnv cnv;
};

// For commands without fields after the 8-byte head.
int cnv_nothing(Walk& c) { return c.result(); }

// As in the other directed converters, offsets count from the start of the command and begin at 8,
// because cnv_rm_group has already swapped the head. Touching bytes 0 to 7 here would undo that.
int cnv_valrh(Walk& c) {
    const uint32_t n = c.u32(8);
    qv_convert_peer_rh(c, 12, n);
    return c.result();
}

int cnv_bind_rccp(Walk& c) {
    const uint32_t n = c.u32(8);
    c.u16(12);
    c.u16s(14, n);
    return c.result();
}

int cnv_unbind_rccp(Walk& c) {
    const uint32_t n = c.u32(8);
    c.u16s(14, n);
    return c.result();
}

int cnv_define_constraint(Walk& c) {
    c.u32(8);
    c.u16(12);
    c.u16(14);
    c.u32s(16, 5);
    c.u16(36);
    c.u16(38);
    c.u32s(40, 6);
    const uint32_t n = c.u32(64);
    qv_convert_peer_rh(c, 68, n);
    return c.result();
}

int cnv_one_word(Walk& c) {
    c.u32(8);
    return c.result();
}

int cnv_constraint_advance(Walk& c) {
    const uint32_t n = c.u32(8);
    if (!c.has(12, 44ull * n)) return c.result();
    for (uint32_t i = 0; i < n; ++i) {
        // An entry is a word and two 20-byte groups laid out like a handle: 4 + 20 + 20 = 44
        // bytes.
        const uint64_t e = 12 + 44ull * i;
        c.u32(e);
        c.u16(e + 4);
        c.u16(e + 6);
        c.u32s(e + 8, 4);
        c.u16(e + 24);
        c.u16(e + 26);
        c.u32s(e + 28, 4);
    }
    return c.result();
}

int cnv_bind_rcp(Walk& c) {
    const uint32_t n = c.u32(8);
    if (!c.has(12, 24ull * n)) return c.result();
    for (uint32_t i = 0; i < n; ++i) {
        // An entry has the 20 bytes of a handle and one more word, 24 in all; the last word is
        // taken along by the run of five.
        const uint64_t e = 12 + 24ull * i;
        c.u16(e);
        c.u16(e + 2);
        c.u32s(e + 4, 5);
    }
    return c.result();
}

// A count at 8 and that many words from 12.
int cnv_word_list(Walk& c) {
    const uint32_t n = c.u32(8);
    c.u32s(12, n);
    return c.result();
}

int cnv_define_rsrc(Walk& c) {
    const uint64_t base = c.u32(8);
    // Converts the words at 12, 16 and 20. The type at 16 must be in this machine's order before
    // typed_value reads it for the value at 24.
    c.u32s(12, 3);
    if (int rc = typed_value(c, 24, 16, base); rc != CNV_OK) return rc;
    const uint32_t n = c.u32(32);
    c.u32(36);
    if (!c.ok) return c.result();
    // The attributes' data is found from the same base as that of the value at 24.
    return attributes(c, 40, n, base);
}

int cnv_undefine_rsrc(Walk& c) {
    const uint64_t base = c.u32(8);
    c.u32s(12, 3);
    if (int rc = typed_value(c, 24, 16, base); rc != CNV_OK) return rc;
    const uint32_t n = c.u32(32);
    qv_convert_peer_rh(c, 36, n);
    return c.result();
}

int cnv_two_words(Walk& c) {
    c.u32(8);
    c.u32(12);
    return c.result();
}

// Data offset, five words, and the value typed by the last of them.
int cnv_action(Walk& c) {
    const uint64_t base = c.u32(8);
    // These words span 12 to 31 and so include the type at 24, which typed_value reads next.
    c.u32s(12, 5);
    return typed_value(c, 32, 24, base);
}

int cnv_set_attrs(Walk& c) {
    const uint64_t base = c.u32(8);
    c.u32(12);
    const uint32_t n = c.u32(16);
    c.u32(20);
    if (!c.ok) return c.result();
    return attributes(c, 24, n, base);
}

int cnv_online(Walk& c) {
    const uint64_t base = c.u32(8);
    c.u32s(12, 3);
    const uint32_t n = c.u32(32);
    c.u32(36);
    if (c.has(40, 8ull * n))
        for (uint32_t i = 0; i < n; ++i) c.u64(40 + 8ull * i);
    if (!c.ok) return c.result();
    return typed_value(c, 24, 16, base);
}

// Data offset, three words, and the value typed by the last of them.
int cnv_typed_value(Walk& c) {
    const uint64_t base = c.u32(8);
    c.u32s(12, 3);
    return typed_value(c, 24, 16, base);
}

int cnv_start_monitor(Walk& c) {
    c.u16(8);
    c.u16(10);
    const uint32_t n = c.u32(12);
    // Two words for each counted item, so three items take the 24 bytes from 16 to 39;
    // cnv_stop_monitor has one word for each.
    c.u32s(16, 2ull * n);
    return c.result();
}

int cnv_stop_monitor(Walk& c) {
    c.u16(8);
    c.u16(10);
    const uint32_t n = c.u32(12);
    c.u32s(16, n);
    return c.result();
}

int cnv_start_monitor_match(Walk& c) {
    // Index and sequence: two words, so that both orders read them alike.
    c.u32(8);
    c.u32(12);
    c.u32(16);
    return c.result();
}

// Row i holds code 0x4000 + i.
constexpr CmdCnvRow dir_cmd_cnv_funcs[] = {
    {0xFFFF, nullptr},
    {0x4001, cnv_valrh},
    {0x4002, cnv_bind_rccp},
    {0x4003, cnv_unbind_rccp},
    {0x4004, cnv_nothing},  // join phase 0
    {0x4005, cnv_nothing},  // join phase 1
    {0x4006, cnv_nothing},  // enumerate resources
    {0x4007, cnv_nothing},  // enumerate selected resources
    {0x4008, cnv_define_constraint},
    {0x4009, cnv_one_word},  // undefine constraint
    {0x400a, cnv_constraint_advance},
    {0x400b, cnv_bind_rcp},
    {0x400c, cnv_word_list},  // unbind resource control point
    {0x400d, cnv_define_rsrc},
    {0x400e, cnv_undefine_rsrc},
    {0x400f, cnv_nothing},    // refresh configuration
    {0x4010, cnv_two_words},  // integrity check
    {0x4011, cnv_action},     // invoke action
    {0x4012, cnv_nothing},    // enumerate constraints
    {0x4013, cnv_word_list},  // get attribute values
    {0x4014, cnv_set_attrs},
    {0x4015, cnv_online},
    {0x4016, cnv_action},       // offline
    {0x4017, cnv_typed_value},  // reset
    {0x4018, cnv_one_word},     // get control log
    {0x4019, cnv_nothing},      // get ACL
    {0x401a, cnv_typed_value},  // set ACL
    {0x401b, cnv_nothing},      // get new-resource ACL
    {0x401c, cnv_typed_value},  // set new-resource ACL
    {0x401d, cnv_action},       // inject error
    {0x401e, cnv_word_list},    // enable persistent-attribute notification
    {0x401f, cnv_word_list},    // disable persistent-attribute notification
    {0x4020, cnv_start_monitor},
    {0x4021, cnv_stop_monitor},
    {0x4022, cnv_nothing},  // coordinator elected
    {0x4023, cnv_start_monitor_match},
    {0x4024, cnv_two_words},  // stop monitoring a match set
};
// Row 0 and the codes 0x4001 to 0x4024 make 37 rows. A row left out or added without changing this
// number stops the build.
static_assert(std::size(dir_cmd_cnv_funcs) == 37);

// A resource-manager command group: each command converted by its row of
// the directed table.
int cnv_rm_group(Walk& g) {
    // Peeked, since the run of words from 0 below swaps this field. One flag bit shares the word
    // with the length and is masked off for the check but stays in the message: 0x2000048 gives a
    // length of 72.
    const uint32_t total = g.peek32(0) & ~0x2000000u;
    if (!g.ok || total < 56 || total > g.len) return CNV_BOUNDS;
    // From here on the checks are made against the group's own length, even if more bytes follow
    // it.
    g.len = total;
    g.u32s(0, 9);
    const uint32_t loc = g.u32(40);
    g.u32(48);
    // The count at 20 was swapped with the nine words above. The table from 56 has 8 bytes for
    // each command, of which the first word is the command's offset from the start of the group.
    const uint32_t n = g.native32(20);
    if (!g.has(56, 8ull * n)) return CNV_BOUNDS;
    for (uint32_t j = 0; j < n; ++j) g.u32(56 + 8ull * j);
    if (loc != 0) {
        Walk l = g.sub(loc, 36);
        qv_convert_peer_locinfo(l);
        if (!l.ok) return CNV_BOUNDS;
    }
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t off = g.native32(56 + 8ull * j);
        // The head is converted first through a part of its own, because the command's length must
        // be known before the part for the whole command can be made.
        Walk head = g.sub(off, 8);
        if (!g.ok) return CNV_BOUNDS;
        const uint32_t clen = head.u32(0);
        const uint16_t code = head.u16(4);
        head.u16(6);
        // A command must at least contain its own head; the converters start right after it.
        if (clen < 8) return CNV_BOUNDS;
        Walk c = g.sub(off, clen);
        if (!g.ok) return CNV_BOUNDS;
        const uint32_t row = code & 0x0FFFu;
        // The low 12 bits choose the row, so 0x400d and 0x500d both lead to row 13; comparing the
        // full code refuses the second. Row 0 is refused as it has no converter.
        if (row >= std::size(dir_cmd_cnv_funcs) || dir_cmd_cnv_funcs[row].code != code ||
            dir_cmd_cnv_funcs[row].cnv == nullptr)
            return CNV_UNCONVERTIBLE;
        const int rc = dir_cmd_cnv_funcs[row].cnv(c);
        if (rc != CNV_OK) return rc;
    }
    return g.result();
}

// ---- indirect commands (the daemon's own packets), by kind --------------------------------

int cnv_reg_event(Walk& b) {
    b.u32s(0, 7);
    b.u32s(32, 3);
    const uint32_t n = b.u32(44);
    if (n > 0) b.u32s(48, n);
    return b.result();
}

int cnv_query_dattr(Walk& b) {
    const uint32_t total = b.u32(0);
    b.u32(4);
    b.u32(8);
    const uint32_t trailing = b.u32(16);
    const uint32_t n = b.u32(20);
    if (n > 0) b.u32s(24, n);
    // Both offsets must be checked before the subtraction below, which would wrap if `trailing`
    // were larger than `total`. A total of 64 with trailing data at 48 leaves four words.
    if (!b.ok || total > b.len || trailing > total) return CNV_BOUNDS;
    b.u32s(trailing, (total - trailing) / 4);
    return b.result();
}

int cnv_query_def(Walk& b) {
    b.u32s(0, 5);
    b.u32(24);
    const uint32_t n = b.u32(28);
    if (n > 0) b.u32s(32, n);
    return b.result();
}

int cnv_sami(Walk& b) {
    b.u32s(0, 4);
    b.u16(16);
    return b.result();
}

int cnv_unreg(Walk& b) {
    b.u32s(0, 5);
    return b.result();
}

int cnv_valrh_entries(Walk& b) {
    b.u32s(0, 4);
    const uint32_t n = b.u32(20);
    // Returns before any entry is touched if the count does not fit. In each 16-byte entry the two
    // 16-bit fields and the word at 8 are swapped; bytes 4 to 7 and 12 to 15 stay as sent.
    if (!b.has(24, 16ull * n)) return CNV_BOUNDS;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t e = 24 + 16ull * i;
        b.u16(e);
        b.u16(e + 2);
        b.u32(e + 8);
    }
    return b.result();
}

int cnv_query_event(Walk& b) {
    b.u32s(0, 5);
    b.u32(24);
    return b.result();
}

// Row i holds kind i; kind 4, the resource-manager command group, is
// converted through the directed table before this one is looked at.
constexpr CmdCnvRow ind_cmd_cnv_funcs[] = {
    {0xFFFF, nullptr},       // no kind 0
    {1, cnv_reg_event},      // register event
    {2, cnv_query_dattr},    // query dynamic attributes
    {3, cnv_query_def},      // query definition
    {4, nullptr},            // resource-manager command group
    {5, nullptr},            // none
    {6, cnv_sami},           // select and monitor
    {7, cnv_sami},           // end of select and monitor
    {8, cnv_unreg},          // unregister
    {9, cnv_valrh_entries},  // validate handles
    {10, cnv_unreg},         // proxy unregister
    {11, cnv_query_event},   // query event
};
static_assert(std::size(ind_cmd_cnv_funcs) == 12);

// The parts of a message (layouts of the peer message format).
void qv_convert_peer_credinfo(Walk& id) { id.u32s(0, 5); }

// An entry is a handle with two more 16-bit fields behind it, at 20 and 22. Each access is checked
// by the walk, so a count larger than the part shows in its `ok`.
void qv_convert_peer_pmr(Walk& e, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t o = uint64_t{i} * kRhEntrySize;
        handle(e, o);
        e.u16(o + 20);
        e.u16(o + 22);
    }
}

void qv_convert_peer_prh(Walk& d, uint64_t at) {
    d.u32(at);
    d.u32(at + 4);
}

// The trailer's 24 bytes: three words, two 16-bit fields and one 8-byte field.
void qv_convert_peer_prt(Walk& t) {
    t.u32s(0, 3);
    t.u16(12);
    t.u16(14);
    t.u64(16);
}

void qv_convert_peer_psr(Walk& d) {
    d.u32s(0, 4);
    d.u32(16);
    d.u32(20);
}

void qv_convert_peer_prr(Walk& d) {
    d.u32s(0, 3);
    d.u16(12);
}

// The command section of a command message: its sizes, converted, in *words.
void qv_convert_peer_pmc(Walk& d, uint16_t* section_len, uint32_t* cmds, uint32_t* words) {
    d.u16(0);
    d.u16(2);
    *section_len = d.u16(6);
    *cmds = d.u32(8);
    *words = d.u32(12);
    // The caller reads four sizes from 16 to 31, so fewer than four words, or words that reach
    // beyond the section, are left alone here. The caller repeats the test and refuses the
    // message.
    if (d.ok && *words >= 4 && *section_len >= 16 + 4ull * *words) d.u32s(16, *words);
}

}  // namespace

int convert_peer_value(uint8_t* cmd, uint32_t cmd_len, uint32_t value_off, uint32_t type,
                       uint32_t base_off, bool swap) {
    Walk w{cmd, cmd_len, swap};
    return convert_peer_value(w, value_off, type, base_off, 0);
}

// Converts one command body in place according to its kind. Kinds without a converter, such as 0
// and 5, are refused even when no swap is needed.
int qv_convert_peer_commands(uint8_t* p, uint32_t len, uint8_t kind, bool swap) {
    Walk b{p, len, swap};
    if (kind == 4) return cnv_rm_group(b);
    if (kind >= std::size(ind_cmd_cnv_funcs) || ind_cmd_cnv_funcs[kind].code != kind ||
        ind_cmd_cnv_funcs[kind].cnv == nullptr)
        return CNV_UNCONVERTIBLE;
    return ind_cmd_cnv_funcs[kind].cnv(b);
}

// Must come first for a fragment: the order is in a single byte, readable whichever machine sent
// it, and its answer is the `swap` that the later steps take.
int qv_peer_cnv_required(const uint8_t* frag, bool* swap) {
    const uint8_t order = frag[1] & 0x3;
    if (order != kOrderBig && order != kOrderLittle) return CNV_BAD_ORDER;
    *swap = order != kLocalOrder;
    return CNV_OK;
}

// Swaps the header in place and then checks it, once for each fragment and before peer_gather,
// which trusts the lengths and offsets found there. A second call with `swap` would undo the
// first.
int qv_convert_peer_pmh(uint8_t* frag, uint32_t len, bool swap) {
    if (len < kPeerHeaderSize || len > kPeerFragMax + 512) return CNV_BOUNDS;
    Walk h{frag, kPeerHeaderSize, swap};
    h.u32(4);
    h.u64(8);
    h.u32(16);
    h.u16(20);
    h.u16(22);
    h.u32(24);
    h.u16(28);
    h.u16(30);
    h.u16(32);
    const PeerHdr hd = peer_header(frag);
    if (hd.kind < PEER_COMMAND || hd.kind > PEER_REJECT) return CNV_UNCONVERTIBLE;
    if (hd.frag_number == 0 || hd.frag_number > hd.frag_count || hd.frag_count > kPeerMaxFrags)
        return CNV_BOUNDS;
    // The subtraction cannot wrap, as a fragment shorter than the header was refused at the top.
    if (hd.data_len > kPeerFragData || hd.data_len > len - kPeerHeaderSize) return CNV_BOUNDS;
    // Handles must begin behind the data and end within the received bytes. The size of one
    // depends on the kind: bare handles in a select-and-monitor response, longer entries
    // elsewhere.
    if (hd.rh_count != 0) {
        const uint32_t size = hd.kind == PEER_SAMI_RESPONSE ? kHandleSize : kRhEntrySize;
        if (hd.rh_offset < kPeerHeaderSize + hd.data_len ||
            uint64_t{hd.rh_offset} + uint64_t{hd.rh_count} * size > len)
            return CNV_BOUNDS;
    }
    return CNV_OK;
}

// Joins fragments, given in order with converted headers, into one run of data and one of handles.
// The output must be fresh, because bytes are appended and the handle count is added to.
int peer_gather(const std::vector<const uint8_t*>& frags, const std::vector<uint32_t>& lens,
                PeerMessage* out) {
    if (frags.empty()) return CNV_BOUNDS;
    out->hdr = peer_header(frags[0]);
    const uint8_t kind = out->hdr.kind;
    const uint32_t size = kind == PEER_SAMI_RESPONSE ? kHandleSize : kRhEntrySize;
    size_t data = 0, handles = 0;
    for (const uint8_t* f : frags) {
        const PeerHdr h = peer_header(f);
        data += h.data_len;
        handles += size_t{h.rh_count} * size;
    }
    out->data.reserve(data);
    out->handles.reserve(handles);
    for (size_t i = 0; i < frags.size(); ++i) {
        const PeerHdr h = peer_header(frags[i]);
        const uint8_t* f = frags[i];
        // A reject must be one fragment with 16 bytes of data.
        if (kind == PEER_REJECT && (frags.size() != 1 || h.data_len != 16)) return CNV_BOUNDS;
        if (kind == PEER_SAMI_RESPONSE && h.data_len != (i == 0 ? kSamiBodySize : 0))
            return CNV_BOUNDS;
        out->data.insert(out->data.end(), f + kPeerHeaderSize, f + kPeerHeaderSize + h.data_len);
        if (h.rh_count != 0) {
            // Of all kinds, commands and select-and-monitor responses may carry handles.
            if (kind != PEER_COMMAND && kind != PEER_SAMI_RESPONSE) return CNV_BOUNDS;
            out->handles.insert(out->handles.end(), f + h.rh_offset,
                                f + h.rh_offset + size_t{h.rh_count} * size);
            out->handle_count += h.rh_count;
        }
        if (kind == PEER_SAMI_RESPONSE && i == 0 && h.rh_count == 0 &&
            lens[0] > kPeerHeaderSize + kSamiBodySize) {
            const char* t = reinterpret_cast<const char*>(f + kPeerHeaderSize + kSamiBodySize);
            const size_t room = lens[0] - kPeerHeaderSize - kSamiBodySize;
            // The zero byte must lie within the received fragment, so that whoever reads the text
            // stops inside it.
            if (std::memchr(t, 0, room) == nullptr) return CNV_BOUNDS;
            // The text is not copied: it points into the first fragment, which must live as long
            // as the message's text is used.
            out->text = t;
        }
    }
    return CNV_OK;
}

// Converts the gathered data and handles in place, so it may run once for a message. After an
// error part of the message may already be swapped, and it must not be used.
int peer_convert_message(PeerMessage* m) {
    Walk d{m->data.data(), m->data.size(), m->swap};
    switch (m->hdr.kind) {
        case PEER_COMMAND: {
            uint16_t slen = 0;
            uint32_t cmds = 0, words = 0;
            qv_convert_peer_pmc(d, &slen, &cmds, &words);
            // Ensures that the four sizes read next lie inside the command section and have been
            // converted.
            if (!d.ok || words < 4 || slen < 16 + 4ull * words) return CNV_BOUNDS;
            const uint32_t loc = d.native32(16), ident = d.native32(20), rows = d.native32(24),
                           body = d.native32(28);
            // The parts follow each other without gaps. With a section of 32 bytes and sizes 36,
            // 20, 4 and 100, they start at 32, 68, 88 and 92, and the data must hold 192 bytes.
            // The 64-bit sums cannot wrap.
            const uint64_t at_loc = slen, at_id = at_loc + loc, at_rows = at_id + ident,
                           at_body = at_rows + rows;
            // Location and identity may be absent, with size 0, but not shorter than the fields
            // converted in them. The rows need two bytes for each command counted in the low 16
            // bits of `cmds`.
            if (at_body + body > d.len || (loc != 0 && loc < 36) || (ident != 0 && ident < 20) ||
                rows < 2ull * (cmds & 0xffff))
                return CNV_BOUNDS;
            Walk l = d.sub(at_loc, loc);
            qv_convert_peer_locinfo(l);
            Walk id = d.sub(at_id, ident);
            if (ident != 0) {
                qv_convert_peer_credinfo(id);
                // Its first word is its own length.
                if (!id.ok || std::memcmp(id.p, &ident, 4) != 0) return CNV_BOUNDS;
            }
            d.u16s(at_rows, rows / 2);
            if (!d.ok || !l.ok || !id.ok) return CNV_BOUNDS;
            // The kind is a single byte at 4 of the command section and needs no swapping.
            const int rc = qv_convert_peer_commands(d.p + at_body, body, d.p[4], m->swap);
            if (rc != CNV_OK) return rc;
            Walk e{m->handles.data(), m->handles.size(), m->swap};
            qv_convert_peer_pmr(e, m->handle_count);
            return e.result();
        }
        case PEER_RESPONSE: {
            uint64_t at = 0;
            while (at < d.len) {
                // Peeked because the next call swaps the prefix, this length included.
                const uint32_t rlen = d.peek32(at);
                qv_convert_peer_prh(d, at);
                Walk r = d.sub(at + kRespPrefix, rlen);
                if (!d.ok) return CNV_BOUNDS;
                // The word at 52 of a response is the offset of its trailer. It is read without
                // being changed: apart from the trailer, the response's own bytes stay in the
                // sender's order here. A response shorter than 56 bytes fails this read and is
                // refused below.
                const uint32_t trailer = r.peek32(52);
                Walk t = r.sub(trailer, kRespTrailer);
                if (!r.ok) return CNV_BOUNDS;
                qv_convert_peer_prt(t);
                // Moves on by at least the prefix, so the loop ends even when every response has
                // length 0.
                at += kRespPrefix + uint64_t{rlen};
            }
            return d.result();
        }
        case PEER_SAMI_RESPONSE: {
            qv_convert_peer_psr(d);
            Walk h{m->handles.data(), m->handles.size(), m->swap};
            qv_convert_peer_rh(h, 0, m->handle_count);
            return d.ok && h.ok ? CNV_OK : CNV_BOUNDS;
        }
        case PEER_REJECT:
            qv_convert_peer_prr(d);
            return d.result();
    }
    return CNV_UNCONVERTIBLE;
}
