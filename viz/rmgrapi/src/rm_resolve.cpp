// Received resource-manager messages: resolution into a view of their own.
//
// Nothing received is written to.  Every offset, count and length from the
// peer is checked in 64-bit arithmetic before it is used; a violation is the
// internal error for the whole message and nothing outside it is read.

#include <cstdlib>

#include "nodeutil/cu_ext.h"
#include "rm_proto.h"
#include "wireconv/qv_pmsg.h"

namespace rmi {

namespace {

// Work types of the command codes 0x4000 + index and notifications 0x1000 + index.
constexpr uint8_t kCommandWork[37] = {0,  7,  8,  9,  0,  0,  10, 11, 0,  0,  0,  12, 13,
                                      14, 15, 16, 17, 18, 0,  19, 20, 21, 22, 23, 24, 25,
                                      26, 27, 28, 29, 30, 31, 32, 33, 0,  35, 36};
// A zero entry means no work type, the same answer as for a code past the end of the table;
// 0x1003, for example, gives 1.
constexpr uint8_t kNotificationWork[7] = {0, 3, 4, 1, 5, 6, 2};

// The test subtracts instead of adding, so it cannot wrap: `total - off` is only formed once off
// <= total is known. With total 16, off 8 and len 8 pass, while off 12 and len 8 fail because only
// 4 bytes remain. An empty range at the very end is accepted.
bool inside(uint64_t off, uint64_t len, uint64_t total) {
    return off <= total && len <= total - off;
}

// A NUL-terminated string starting at `off` and ending inside [0, total).
bool string_inside(const uint8_t* base, uint64_t off, uint64_t total) {
    // The strict `off < total` leaves memchr at least one byte to search; a lone NUL in the last
    // byte is a valid empty string.
    return off < total && std::memchr(base + off, 0, total - off) != nullptr;
}

int bad(Fault* f) { return fail(f, kErrInternal); }

}  // namespace

// The low 12 bits are the table index, so 0x4007 reads entry 7 and gives 11. The command bit is
// tested first and wins if both bits are set and the index fits. Codes without an entry give 0.
int pkt_to_proc_type(uint16_t code) {
    uint32_t idx = code & 0xfff;
    if ((code & 0x4000) && idx < sizeof kCommandWork) return kCommandWork[idx];
    if ((code & 0x1000) && idx < sizeof kNotificationWork) return kNotificationWork[idx];
    return 0;
}

// All offsets in the block, including those of string arguments, count from the start of the
// packet and not from the block. `out` stays empty on failure and also when there is no block, so
// a zero return alone does not mean that an error object exists.
int package_client_error(const uint8_t* pkt, uint32_t len, uint32_t off, OwnedError* out,
                         Fault* f) {
    out->reset();
    if (off == kNone) return 0;
    if (!inside(off, kErrBlockHead, len)) return bad(f);
    const uint8_t* b = pkt + off;
    uint32_t argc = rd16(b + 24);
    // The whole argument array is proved to be inside the packet before the vector is sized or an
    // argument is read.
    if (!inside(uint64_t{off} + kErrBlockHead, uint64_t{kErrArg} * argc, len)) return bad(f);
    auto str = [&](uint32_t o, const char** s) {
        *s = nullptr;
        // An absent string is a success with a null pointer; only a real offset that leaves the
        // packet or lacks its NUL fails.
        if (o == kNone) return true;
        if (!string_inside(pkt, o, len)) return false;
        *s = reinterpret_cast<const char*>(pkt + o);
        return true;
    };
    const char *ffdc, *cat, *def;
    if (!str(rd32(b + 4), &ffdc) || !str(rd32(b + 8), &cat) || !str(rd32(b + 20), &def))
        return bad(f);
    std::vector<cu_error_arg_t> args(argc);
    for (uint32_t i = 0; i < argc; ++i) {
        const uint8_t* a = b + kErrBlockHead + kErrArg * i;
        cu_error_arg_t& x = args[i];
        x = cu_error_arg_t{};
        uint32_t t = rd32(a);
        x.cu_arg_type = cu_error_arg_type_t(t);
        switch (t) {
            case CU_ERROR_ARG_INT:
                x.cu_arg_value.cu_arg_int = int32_t(rd32(a + 4));
                break;
            // 32-bit on the wire; widened explicitly.
            case CU_ERROR_ARG_LONG:
                // The step through int32_t keeps the sign: 0xFFFFFFFE becomes -2, where widening
                // the unsigned word directly would give 4294967294 with a 64-bit long.
                x.cu_arg_value.cu_arg_long = long(int32_t(rd32(a + 4)));
                break;
            case CU_ERROR_ARG_VOID_PTR:
                // This is just the peer's 32-bit number, zero-extended; nothing here dereferences
                // it.
                x.cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(uintptr_t(rd32(a + 4)));
                break;
            case CU_ERROR_ARG_LONG_LONG:
                x.cu_arg_value.cu_arg_long_long = int64_t(rd64(a + 4));
                break;
            case CU_ERROR_ARG_DOUBLE:
                // Copied bytewise because nothing has checked that `a + 4` is aligned for a
                // double.
                std::memcpy(&x.cu_arg_value.cu_arg_double, a + 4, 8);
                break;
            case CU_ERROR_ARG_CHAR_STR: {
                const char* s;
                if (!str(rd32(a + 4), &s)) return bad(f);
                x.cu_arg_value.cu_arg_char_str = const_cast<char*>(s);
                break;
            }
            default:
                // An argument of no known kind is carried as an int of 0.
                x.cu_arg_type = CU_ERROR_ARG_INT;
                break;
        }
    }
    // The result is the peer's error id, which may be anything: only the
    // object tells success.
    cu_error_t* e = nullptr;
    cu_apkg_error_1(&e, int32_t(rd32(b)), ffdc, cat, int32_t(rd32(b + 12)), int32_t(rd32(b + 16)),
                    def, argc ? args.data() : nullptr, argc);
    if (!e) return bad(f);
    out->reset(e);
    return 0;
}

namespace {

// The view is built in a local owner and handed to `pv` only at the end, so a failed check leaves
// no half-filled notification. `bytes` points into the packet, which must outlive the view; the
// nodes are copied out.
int resolve_notification(const uint8_t* p, uint32_t len, PacketView* pv, Fault* f) {
    if (len < 20) return bad(f);
    auto n = std::make_unique<NotificationView>();
    n->code = rd16(p + 4);
    n->target = read_target(p + 8);
    switch (n->code) {
        case 0x1001:
        case 0x1002:
            if (len < 24) return bad(f);
            n->word = rd32(p + 20);
            break;
        case 0x1003:
            if (len < 28) return bad(f);
            n->word = rd32(p + 20);
            if (int rc = package_client_error(p, len, rd32(p + 24), &n->error, f)) return rc;
            break;
        case 0x1004: {
            if (len < 36) return bad(f);
            n->node = rd64(p + 24);
            uint32_t m = rd32(p + 32);
            if (!inside(36, m, len)) return bad(f);
            // An empty payload is given as null instead of a pointer to just past the fixed
            // fields.
            n->bytes = m ? p + 36 : nullptr;
            n->bytes_len = m;
            break;
        }
        case 0x1005: {
            if (len < 40) return bad(f);
            n->word = rd32(p + 20);
            uint32_t k = rd32(p + 32);
            // The product needs 64 bits: k = 0x20000000 times 8 would wrap to 0 in 32 bits and
            // pass. Checking before the resize also bounds the allocation by the packet's real
            // size.
            if (!inside(40, uint64_t{k} * 8, len)) return bad(f);
            if (int rc = package_client_error(p, len, rd32(p + 24), &n->error, f)) return rc;
            n->nodes.resize(k);
            for (uint32_t i = 0; i < k; ++i) n->nodes[i] = rd64(p + 40 + 8 * uint64_t{i});
            break;
        }
        // A code not listed is no error: its view carries just the code and the target.
        default:
            break;
    }
    pv->notification = std::move(n);
    return 0;
}

// A spare group is taken over for the memory its vectors already hold. On failure the group is
// dropped with that memory, and a later call allocates a new one.
int resolve_group(const uint8_t* p, uint32_t len, PacketView* pv, std::unique_ptr<GroupView>* spare,
                  Fault* f) {
    if (len < 56) return bad(f);
    std::unique_ptr<GroupView> g;
    if (*spare != nullptr) {
        g = std::move(*spare);
        // The vectors are moved out before the group is overwritten, so every other field returns
        // to its default while their capacity survives. Clearing them matters: the later resize
        // then creates fresh elements, and a skipped command cannot show a view from an earlier
        // message.
        std::vector<Target> targets = std::move(g->targets);
        std::vector<CommandView> commands = std::move(g->commands);
        targets.clear();
        commands.clear();
        *g = GroupView{};
        g->targets = std::move(targets);
        g->commands = std::move(commands);
    } else {
        g = std::make_unique<GroupView>();
    }
    g->id1 = rd32(p + 4);
    g->id2 = rd32(p + 8);
    g->flags = p[12];
    uint32_t t = rd32(p + 16), c = rd32(p + 20);
    if (!inside(56, uint64_t{c} * 8, len)) return bad(f);
    uint32_t sec_len = rd32(p + 24), loc_len = rd32(p + 28);
    uint32_t sec_off = rd32(p + 32), loc_off = rd32(p + 40), tl = rd32(p + 48);
    // A zero length counts as no security data, and the offset is then not looked at. The locale
    // below differs: once its offset is present, a length shorter than its header is refused.
    if (sec_off != kNone && sec_len) {
        if (!inside(sec_off, sec_len, len)) return bad(f);
        g->security = p + sec_off;
        g->security_len = sec_len;
    }
    if (loc_off != kNone) {
        if (loc_len < QV_PMSG_LOCALE_INFO_HDR || !inside(loc_off, loc_len, len)) return bad(f);
        g->locale = p + loc_off;
        g->locale_len = loc_len;
    }
    // The list's offset must lie within the packet even when there are no targets.
    if (!inside(tl, uint64_t{t} * kTargetSize, len)) return bad(f);
    g->targets.resize(t);
    for (uint32_t i = 0; i < t; ++i) {
        g->targets[i] = read_target(p + tl + kTargetSize * uint64_t{i});
        // Keeps `first_cmd` a valid index into `commands`; a group with targets but no commands is
        // therefore refused.
        if (g->targets[i].first_cmd >= c) return bad(f);
    }
    g->commands.resize(c);
    for (uint32_t i = 0; i < c; ++i) {
        uint32_t off = rd32(p + 56 + 8 * uint64_t{i});
        // The slot stays in place with a default view, so that the positions `first_cmd` refers to
        // do not shift.
        if (off == kNone) continue;
        if (!inside(off, 8, len)) return bad(f);
        CommandView& cv = g->commands[i];
        cv.cmd = p + off;
        cv.len = rd32(cv.cmd);
        // `avail` reaches to the end of the packet, beyond the command itself, because a value
        // region may follow the command. At offset 120 in a packet of 200 bytes, a command of
        // length 40 has avail 80, and region() accepts offset 40 with length 40.
        cv.avail = len - off;
        if (cv.len < 8 || cv.len > cv.avail) return bad(f);
        cv.code = rd16(cv.cmd + 4);
        cv.work_type = pkt_to_proc_type(cv.code);
    }
    pv->group = std::move(g);
    return 0;
}

}  // namespace

// Keeps the first group found for resolve_group to reuse, unless a spare is already held; the rest
// are freed with the packets.
void MessageView::clear() {
    for (PacketView& pv : packets)
        if (pv.group != nullptr && spare_group == nullptr) spare_group = std::move(pv.group);
    packets.clear();
}

// All or nothing: any violation empties `out`, including packets already resolved. The views point
// into `msg`, so it must stay in place and unchanged while they are used.
int resolve_message(const uint8_t* msg, uint32_t len, MessageView* out, Fault* f) {
    out->clear();
    auto refuse = [&] {
        out->clear();
        return bad(f);
    };
    // The length is tested first so that the header can be read, and the length stated there must
    // match the received one exactly.
    if (len < kMsgHeader || rd32(msg) != len) return refuse();
    uint32_t n = rd32(msg + 8);
    if (!inside(kMsgHeader, uint64_t{n} * kPktTableEntry, len)) return refuse();
    out->packets.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = rd32(msg + kMsgHeader + 8 * uint64_t{i});
        // Empty table entries leave no gap, so a position in `packets` need not equal the position
        // in the table.
        if (off == kNone) continue;
        if (!inside(off, 8, len)) return refuse();
        const uint8_t* p = msg + off;
        // The top byte is the type and the low 24 bits are the length: 0x02000038 means type 2 and
        // 56 bytes.
        uint32_t w0 = rd32(p);
        PacketView pv;
        pv.type = uint8_t(w0 >> 24);
        pv.len = w0 & 0x00FFFFFF;
        pv.pkt = p;
        if (pv.len < 8 || !inside(off, pv.len, len)) return refuse();
        int rc = 0;
        if (pv.type == kPktNotification)
            rc = resolve_notification(p, pv.len, &pv, f);
        else if (pv.type == kPktGroup)
            rc = resolve_group(p, pv.len, &pv, &out->spare_group, f);
        else
            return refuse();
        // The resolver has already filled in the fault, so its code is passed on unchanged.
        if (rc) {
            out->clear();
            return rc;
        }
        out->packets.push_back(std::move(pv));
    }
    return 0;
}

// ---- commands ----

namespace {

// Owned, 8-aligned storage carved into pieces.
struct Arena {
    std::unique_ptr<uint64_t[]> mem;
    uint64_t size = 0, used = 0;
    bool reserve(uint64_t n) {
        // Rounds up to whole 8-byte words: 13 becomes 16, and 16 stays 16.
        size = (n + 7) & ~uint64_t{7};
        if (size > 0x7FFFFFFF) return false;
        // The extra word keeps the array non-empty for size 0, and the trailing parentheses zero
        // the memory.
        mem.reset(new (std::nothrow) uint64_t[size / 8 + 1]());
        return mem != nullptr;
    }
    // No bound is checked here: the caller must have reserved enough for the sum of all pieces,
    // each rounded up to 8 bytes.
    uint8_t* take(uint64_t n) {
        uint8_t* p = reinterpret_cast<uint8_t*>(mem.get()) + used;
        used += (n + 7) & ~uint64_t{7};
        return p;
    }
};

// Holds a reference, so it must not outlive the CommandView. has() tests against the command's own
// length, and u32() tests nothing, so a has() covering the word must come first.
struct Cmd {
    const CommandView& c;
    Fault* f;
    bool has(uint64_t off, uint64_t n) const { return inside(off, n, c.len); }
    uint32_t u32(uint32_t off) const { return rd32(c.cmd + off); }
};

// The command's value region, as a range within the command's packet.
int region(const Cmd& k, const uint8_t** base, uint32_t* len) {
    *base = nullptr;
    *len = 0;
    if (!k.has(8, 8)) return bad(k.f);
    // The offset counts from the start of the command but is bounded by `avail`, not by the
    // command's length. An absent region succeeds with a null base and length 0.
    uint32_t off = k.u32(8), l = k.u32(12);
    if (off == kNone) return 0;
    if (!inside(off, l, k.c.avail)) return bad(k.f);
    *base = k.c.cmd + off;
    *len = l;
    return 0;
}

int conv_fail(Fault* f, int status) { return fail(f, kErrInternal, status); }

}  // namespace

// Frees the storage of the previous command, so its `attrs`, `sd` and `binary` pointers end here;
// only the capacity of `attr_ids` is carried over.
void CommandArgs::reset() {
    std::vector<int32_t> ids = std::move(attr_ids);
    *this = CommandArgs{};
    ids.clear();
    attr_ids = std::move(ids);
}

// The result may be used only after a zero return: converted values live in the local arena, which
// passes to `out` in the last step and is freed on any earlier return.
int resolve_command(const CommandView& c, CommandArgs* out, Fault* f) {
    out->reset();
    out->code = c.code;
    if (!c.cmd) return bad(f);
    Cmd k{c, f};
    // `first` is given separately because the array need not follow the count directly. For 0x4002
    // the count is at 8 and the array at 14, so 3 ids of 2 bytes need a command of at least 20
    // bytes.
    auto count_at = [&](uint32_t at, uint64_t first, uint64_t size, uint32_t* n) {
        if (!k.has(at, 4)) return false;
        *n = k.u32(at);
        return k.has(first, uint64_t{*n} * size);
    };
    // Commands with values: the region is copied to aligned storage and
    // converted there, with whatever arrays the command carries.
    const uint8_t* rbase = nullptr;
    uint32_t rlen = 0;
    uint32_t n = 0;
    Arena arena;
    auto prepare = [&](uint64_t extra, uint64_t copies = 1) -> int {
        if (int rc = region(k, &rbase, &rlen)) return rc;
        // Client values are built inside the region copy; asked once.
        static const bool in_place = qv_pmsg_client_values_built_conv_without_alloc_1(0) != 0;
        if (!in_place) return bad(f);
        // The 8 added per copy absorbs the rounding in take(). For 0x400d with a region of 20
        // bytes and 2 attributes, (20 + 8) * 2 + 40 + 8 reserves 104 bytes, and the pieces 24 + 32
        // + 24 + 8 take 88. A new take() in any case needs its bytes added to `extra`.
        if (!arena.reserve((uint64_t{rlen} + 8) * copies + extra + 8)) return fail(f, kErrNoMemory);
        return 0;
    };
    auto sd_at = [&](uint32_t type_at, uint32_t slot_at, uint8_t* rcopy) -> int {
        // The type word precedes the slot in every call, so this one check covers both reads.
        if (!k.has(slot_at, 8)) return bad(f);
        if (k.u32(type_at) != QV_SD_PTR) return bad(f);
        qv_pmsg_value_t slot;
        std::memcpy(&slot, c.cmd + slot_at, 8);
        auto* holder = reinterpret_cast<qv_structured_data_t**>(arena.take(8));
        int rc = qv_pmsg_build_conv_client_sd_1(nullptr, holder, &slot, rcopy, rlen);
        if (rc) return conv_fail(f, rc);
        out->sd = *holder;
        return 0;
    };
    auto attrs_at = [&](uint8_t* rcopy, uint32_t first) -> int {
        // Uses the `n` set by count_at, which must have run first. The entries are copied to the
        // arena and converted there, the same array serving as source and destination.
        auto* a = reinterpret_cast<AttrValue*>(arena.take(uint64_t{n} * 16));
        std::memcpy(a, c.cmd + first, uint64_t{n} * 16);
        qv_uint32_t done = 0;
        int rc = qv_pmsg_build_conv_client_values_1(nullptr, 0, QV_UNKNOWN, n, a, 16, 8, a, 16, 8,
                                                    4, rcopy, rlen, &done);
        if (rc) return conv_fail(f, rc);
        out->attrs = a;
        return 0;
    };
    auto copy_region = [&]() {
        uint8_t* r = arena.take(rlen);
        // With no region `rbase` is null, which memcpy must not be given even for 0 bytes.
        if (rlen) std::memcpy(r, rbase, rlen);
        return r;
    };
    int rc = 0;
    switch (c.code) {
        case 0x4001:
            if (!count_at(8, 12, kHandleSize, &n)) return bad(f);
            out->handles.resize(n);
            if (n) std::memcpy(out->handles.data(), c.cmd + 12, uint64_t{n} * kHandleSize);
            break;
        case 0x4002:
        case 0x4003:
            if (!count_at(8, 14, 2, &n)) return bad(f);
            out->class_ids.resize(n);
            for (uint32_t i = 0; i < n; ++i) out->class_ids[i] = rd16(c.cmd + 14 + 2 * uint64_t{i});
            break;
        case 0x4007:
            // The string must end within the command itself, not merely within the packet;
            // `selection` points at the received bytes.
            if (!k.has(8, 1) || !string_inside(c.cmd, 8, c.len)) return bad(f);
            out->selection = reinterpret_cast<const char*>(c.cmd + 8);
            break;
        case 0x400b:
            if (!count_at(8, 12, 24, &n)) return bad(f);
            out->handles.resize(n);
            out->words.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                // Each 24-byte entry is split over two parallel arrays: the handle from its start,
                // the word from byte 20.
                const uint8_t* e = c.cmd + 12 + 24 * uint64_t{i};
                std::memcpy(&out->handles[i], e, kHandleSize);
                out->words[i] = rd32(e + 20);
            }
            break;
        case 0x400c:
            if (!count_at(8, 12, 4, &n)) return bad(f);
            out->words.resize(n);
            for (uint32_t i = 0; i < n; ++i) out->words[i] = rd32(c.cmd + 12 + 4 * uint64_t{i});
            break;
        case 0x400d: {
            // The attribute values and the options each get a copy of the
            // region: built in place, the one converted second wrote its
            // pointers over data of the first wherever the two overlapped
            // (the hub reads each on its own and lets that pass), and an
            // array's count or a binary's length the first had checked
            // then named memory far past the region.
            if (!count_at(32, 40, 16, &n)) return bad(f);
            if ((rc = prepare(uint64_t{n} * 16 + 8, 2))) return rc;
            if ((rc = attrs_at(copy_region(), 40)) || (rc = sd_at(16, 24, copy_region())))
                return rc;
            break;
        }
        case 0x400e: {
            if (!count_at(32, 36, kHandleSize, &n)) return bad(f);
            out->handles.resize(n);
            if (n) std::memcpy(out->handles.data(), c.cmd + 36, uint64_t{n} * kHandleSize);
            if ((rc = prepare(8))) return rc;
            if ((rc = sd_at(16, 24, copy_region()))) return rc;
            break;
        }
        case 0x4010:
            if (!k.has(8, 8)) return bad(f);
            out->word1 = k.u32(8);
            out->word2 = k.u32(12);
            break;
        case 0x4011:
        case 0x4016:
        case 0x401d:
            if (!k.has(16, 4)) return bad(f);
            out->word1 = k.u32(16);
            if ((rc = prepare(8))) return rc;
            if ((rc = sd_at(24, 32, copy_region()))) return rc;
            break;
        case 0x4013:
        case 0x401e:
        case 0x401f:
            if (!count_at(8, 12, 4, &n)) return bad(f);
            out->attr_ids.resize(n);
            for (uint32_t i = 0; i < n; ++i)
                out->attr_ids[i] = int32_t(rd32(c.cmd + 12 + 4 * uint64_t{i}));
            break;
        case 0x4014: {
            if (!count_at(16, 24, 16, &n)) return bad(f);
            if ((rc = prepare(uint64_t{n} * 16))) return rc;
            if ((rc = attrs_at(copy_region(), 24))) return rc;
            break;
        }
        case 0x4015: {
            if (!count_at(32, 40, 8, &n)) return bad(f);
            out->nodes.resize(n);
            for (uint32_t i = 0; i < n; ++i) out->nodes[i] = rd64(c.cmd + 40 + 8 * uint64_t{i});
            if ((rc = prepare(8))) return rc;
            if ((rc = sd_at(16, 24, copy_region()))) return rc;
            break;
        }
        case 0x4017:
            if ((rc = prepare(8))) return rc;
            if ((rc = sd_at(16, 24, copy_region()))) return rc;
            break;
        case 0x4018:
            if (!k.has(8, 4)) return bad(f);
            out->word1 = k.u32(8);
            break;
        case 0x401a:
        case 0x401c: {
            // The ACL is a binary, as the command declares.
            if ((rc = prepare(8))) return rc;
            if (!k.has(24, 8) || k.u32(16) != QV_BINARY_PTR) return bad(f);
            uint8_t* r = copy_region();
            qv_pmsg_value_t slot;
            std::memcpy(&slot, c.cmd + 24, 8);
            auto* v = reinterpret_cast<qv_value_t*>(arena.take(8));
            if ((rc = qv_pmsg_build_conv_client_value_1(nullptr, 0, QV_BINARY_PTR, v, &slot, r,
                                                        rlen)))
                return conv_fail(f, rc);
            out->binary = v->ptr_binary;
            break;
        }
        case 0x4020:
            if (!count_at(12, 16, 8, &n)) return bad(f);
            out->word1 = k.u32(8);
            out->monitoring.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* e = c.cmd + 16 + 8 * uint64_t{i};
                // The wire order is reversed here: the 32-bit field at 4 comes first in
                // MonitoringData, the 16-bit field at 0 second.
                out->monitoring[i] = MonitoringData{int32_t(rd32(e + 4)), int32_t(rd16(e))};
            }
            break;
        case 0x4021:
            if (!count_at(12, 16, 4, &n)) return bad(f);
            out->word1 = rd16(c.cmd + 8);
            out->attr_ids.resize(n);
            for (uint32_t i = 0; i < n; ++i)
                out->attr_ids[i] = int32_t(rd32(c.cmd + 16 + 4 * uint64_t{i}));
            break;
        case 0x4023:
            if (!k.has(8, 12) || !string_inside(c.cmd, 20, c.len)) return bad(f);
            out->match_set = rd64(c.cmd + 8);
            out->word1 = k.u32(16);
            out->selection = reinterpret_cast<const char*>(c.cmd + 20);
            break;
        case 0x4024:
            if (!k.has(8, 8)) return bad(f);
            out->match_set = rd64(c.cmd + 8);
            break;
        // Other codes succeed with `code` set and no arguments.
        default:
            break;
    }
    out->count = n;
    // Moving the owner leaves the memory at its address, so the pointers set above stay valid for
    // as long as `storage` is held.
    out->storage = std::move(arena.mem);
    return 0;
}

}  // namespace rmi
