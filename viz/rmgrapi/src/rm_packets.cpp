// Outgoing resource-manager packets: building in three regions and assembly.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "qv/kept_blocks.h"
#include "rm_proto.h"
#include "wireconv/qv_pmsg.h"

namespace rmi {

namespace {

// Regions grow in whole steps of this many bytes, so a run of small strings or values does not
// cause a reallocation each time.
constexpr uint32_t kRegionStep = 256;
// Spare entries for answers whose length is not known beforehand. response_form starts such a list
// with this capacity, and the builders pass the same number to next_entry as the least growth.
constexpr uint32_t kEnumGrowth = 40, kListGrowth = 10;

// The blocks of the packets a thread built and handed off, kept for its next
// packet: an answer to a query allocated its fixed part and its value region
// and freed both once they were copied out.  Only blocks up to kKeptLimit
// are kept, one fixed part and two regions (values and errors) a thread.
// A kept block serves a part of its size or less; a full cache gives up its
// smallest block for a larger one (a small packet's block must not keep a
// query's answer from its room).
constexpr uint32_t kKeptLimit = 16384;
struct PacketBlockPolicy {
    static bool keeps(std::size_t size) { return size <= kKeptLimit; }
    // First fit: the first filled slot that is large enough wins, even if a later one would fit
    // more closely. Null sends take_block to calloc.
    static qv::KeptSlot* serving(qv::KeptSlot* first, qv::KeptSlot* last, std::size_t size) {
        for (qv::KeptSlot* k = first; k != last; ++k)
            if (k->block != nullptr && k->size >= size) return k;
        return nullptr;
    }
    // Chooses the slot to give up for a block of `size` bytes. Null means that even the smallest
    // kept block is at least as large, so the newcomer is not worth keeping.
    static qv::KeptSlot* victim(qv::KeptSlot* first, qv::KeptSlot* last, unsigned&,
                                std::size_t size) {
        qv::KeptSlot* smallest = first;
        for (qv::KeptSlot* k = first; k != last; ++k)
            if (k->size < smallest->size) smallest = k;
        return smallest->size < size ? smallest : nullptr;
    }
    static void release(void* b) { std::free(b); }
};
struct PacketBlocks {
    qv::KeptBlocks<1, PacketBlockPolicy> fixed;
    qv::KeptBlocks<2, PacketBlockPolicy> region;
};
// One cache a thread, so taking and keeping need no lock. A packet released on another thread than
// its builder's leaves its blocks in the releasing thread's cache.
thread_local PacketBlocks t_kept;

// A kept block of at least `size` bytes, cleared to `size`, or a new
// cleared one; null when memory is short.
template <class Kept>
uint8_t* take_block(Kept& k, uint32_t size) {
    auto* b = static_cast<uint8_t*>(k.take(size));
    if (b == nullptr) return static_cast<uint8_t*>(std::calloc(1, size));
    // A kept block still holds the bytes of an earlier packet. The builders count on untouched
    // fields being zero, as they are after calloc.
    std::memset(b, 0, size);
    return b;
}

// The answer forms the hub reads, as the shared header gives them.
using mcrm::ActionResultEntry;
using mcrm::AttrValueEntry;
using mcrm::GetAclAnswer;
using mcrm::ListAnswerHead;
constexpr uint32_t kListCountAt = offsetof(ListAnswerHead, count);
constexpr uint32_t kListFirst = sizeof(ListAnswerHead);
constexpr uint32_t kListDataAt = offsetof(ListAnswerHead, data_at);
constexpr uint32_t kListDataLen = offsetof(ListAnswerHead, data_len);
// rsp_action writes QV_SD_PTR as the type of each successful result. This ties that number to the
// one the shared header promises the reader.
static_assert(QV_SD_PTR == mcrm::kActionResultType);

// Rounds up to whole steps: 1 and 256 give 256, 257 gives 512. Zero also gives a full step, so a
// growth is never empty.
uint32_t round_step(uint64_t n) {
    if (n == 0) return kRegionStep;
    return uint32_t((n + kRegionStep - 1) / kRegionStep * kRegionStep);
}

// Grows a region so that `need` more bytes fit behind `used`.
bool grow_region(uint8_t** buf, uint32_t* size, uint32_t used, uint64_t need) {
    // Subtracting `used` from the size, rather than adding `need` to it, keeps the test within
    // range. `used` never passes the size, because it moves only over reserved bytes.
    if (*buf && uint64_t{*size} - used >= need) return true;
    // By half of what is there at least: an answer of many values would
    // otherwise be copied again for every few of them.
    uint64_t add = std::max<uint64_t>(round_step(need), round_step(*buf ? *size / 2 : 0));
    // With 1024 bytes, 1000 of them used and 100 needed, the step for the need is 256 and half the
    // buffer gives 512, so the region becomes 1536. Since the addition alone covers the need, the
    // result fits however full the region was.
    uint64_t n = uint64_t{*buf ? *size : 0} + add;
    if (n > 0x7FFFFFFF) return false;
    if (*buf == nullptr) {
        // The block handed out may be larger than asked for, but only `n` bytes of it are cleared,
        // so `n` is what gets recorded as its size.
        auto* b = take_block(t_kept.region, uint32_t(n));
        if (!b) return false;
        *buf = b;
        *size = uint32_t(n);
        return true;
    }
    auto* b = static_cast<uint8_t*>(std::realloc(*buf, n));
    // A failed realloc leaves the old block valid and still owned by the packet, so buffer and
    // size are left unchanged and free_pkt_buffers can release them later.
    if (!b) return false;
    // realloc leaves the added bytes undefined. They are cleared so that the region behaves like a
    // fresh block and bytes no writer touches go out as zero.
    std::memset(b + (*buf ? *size : 0), 0, add);
    *buf = b;
    *size = uint32_t(n);
    return true;
}

// Both init functions put the code at +4, so this works for either packet type. The fixed part
// must exist.
uint16_t pkt_code(const Packet* p) { return rd16(p->fixed + 4); }

// Where the entry count of a list form sits, and each entry's offset and size.
struct ListForm {
    // Entry i starts at first + entry * i, counted from the start of the fixed part.
    uint32_t count_at, first, entry;
};

// Gives the layout of responses that carry a counted list, and false, with `lf` untouched, for the
// rest. These numbers must agree with those in asm_rule: next_entry places entries by this table,
// while prepare_pkt_for_xmit finds their error offsets and the packet's end by the other.
bool list_form(uint16_t code, ListForm* lf) {
    switch (code) {
        case 0x4001:
        case 0x400d:
        case 0x400e:
            *lf = {40, 48, 32};
            return true;
        case 0x4002:
        case 0x4003:
        case 0x400c:
        case 0x4010:
        case 0x4014:
        case 0x401f:
        case 0x4021:
            *lf = {40, 48, 16};
            return true;
        case 0x4006:
        case 0x4007:
        case 0x4023:
            *lf = {48, 52, 20};
            return true;
        case 0x400b:
            *lf = {40, 48, 40};
            return true;
        case 0x4011:
            *lf = {kListCountAt, kListFirst, sizeof(ActionResultEntry)};
            return true;
        case 0x4020:
            *lf = {48, 56, 32};
            return true;
        case 0x4013:
            *lf = {kListCountAt, kListFirst, sizeof(AttrValueEntry)};
            return true;
        case 0x401e:
            *lf = {48, 56, 24};
            return true;
        case 0x4018:
            *lf = {40, 44, 16};
            return true;
        default:
            return false;
    }
}

// What the packet holds with the entry being built (a list form's fixed
// part up to it; another's as allocated) and both regions.  Its length
// travels in 24 bits of word 0: a packet may not pass 16 MiB - 1, or the
// hub would read the rest of the stream from the wrong place.
uint64_t packet_extent(const Packet* p) {
    ListForm lf;
    uint64_t fixed = p->fixed_size;
    // Lists are often allocated with spare entries that are not sent, so the count decides here
    // and not the allocation. For 0x4006 with three handles stored, the fixed part is taken as 52
    // + 20 * 4 = 132 bytes, the fourth being the one under construction.
    if (p->fixed && (rd32(p->fixed) >> 24) == kPktResponse && list_form(pkt_code(p), &lf))
        fixed = lf.first + uint64_t{lf.entry} * (uint64_t{rd32(p->fixed + lf.count_at)} + 1);
    return fixed + p->err_used + p->val_used;
}

// Room for `more` bytes in the packet's regions beside the entry being built.
bool packet_room(const Packet* p, uint64_t more) {
    return packet_extent(p) + more <= mcrm::kMaxPacketLen;
}

// The next entry of a list-form response, or null when the capacity is used
// or the packet would outgrow its length.
uint8_t* next_entry(Packet* p, Fault* f, int* rc, uint32_t growth = 0) {
    ListForm lf;
    *rc = 0;
    if (!list_form(pkt_code(p), &lf)) {
        *rc = fail(f, kErrInternal);
        return nullptr;
    }
    uint32_t n = rd32(p->fixed + lf.count_at);
    // Asks for no extra bytes because packet_extent already includes the entry about to be handed
    // out.
    if (!packet_room(p, 0)) {
        *rc = fail(f, kErrCapacity);
        return nullptr;
    }
    if (n >= p->capacity) {
        if (!growth) {
            *rc = fail(f, kErrCapacity);
            return nullptr;
        }
        // By half the list at least, for the same reason.
        growth = std::max(growth, p->capacity / 2);
        uint64_t size = uint64_t{lf.first} + uint64_t{lf.entry} * (p->capacity + growth);
        auto* b = static_cast<uint8_t*>(std::realloc(p->fixed, size));
        if (!b) {
            *rc = fail(f, kErrNoMemory);
            return nullptr;
        }
        // Builders leave fields they do not use unwritten, so the new entries must start as zero
        // like the first ones.
        std::memset(b + p->fixed_size, 0, size - p->fixed_size);
        p->fixed = b;
        p->fixed_size = uint32_t(size);
        p->capacity += growth;
    }
    return p->fixed + lf.first + uint64_t{lf.entry} * n;
}

// Makes the entry from next_entry part of the packet, and marks the packet as having content. It
// must come last in a builder, once nothing can fail any more. The form lookup is not checked
// because next_entry has already succeeded for the same code.
void count_up(Packet* p) {
    ListForm lf;
    list_form(pkt_code(p), &lf);
    wr32(p->fixed + lf.count_at, rd32(p->fixed + lf.count_at) + 1);
    p->content |= 1;
}

// Stores the error in the error region and its offset at `at`. With no error the field becomes
// kNone rather than zero, since zero is the offset of the first block. The offset counts from the
// start of the region until prepare_pkt_for_xmit shifts it.
int put_error(Packet* p, const cu_error_t* e, uint8_t* at, Fault* f) {
    uint32_t off;
    if (int rc = copy_error_to_pkt(p, e, &off, f)) return rc;
    wr32(at, off);
    return 0;
}

// A null handle is written as zeros, so the entry keeps its place and size when there is nothing
// to name.
void put_handle(uint8_t* at, const qv_resource_handle_t* h) {
    if (h)
        std::memcpy(at, h, kHandleSize);
    else
        std::memset(at, 0, kHandleSize);
}

// An entry of a 32-bit word at +0 and an error-block offset at `err_at`.
int word_error_entry(Packet* p, uint32_t word, uint32_t err_at, const cu_error_t* e, Fault* f) {
    // A packet without a fixed part collects no answer. The response builders all treat this as
    // success, so callers need not ask first whether a response is being built.
    if (!p->fixed) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc);
    if (!en) return rc;
    // The error goes in before the other fields and the count, as it is the step that can fail.
    // Copying it may move the error region but not the fixed part, so `en` stays good.
    if ((rc = put_error(p, e, en + err_at, f))) return rc;
    wr32(en, word);
    count_up(p);
    return 0;
}

}  // namespace

// Writes the 12-byte target. The halfword at +6 is always cleared, and read_target skips it.
void write_target(uint8_t* p, const Target& t) {
    wr16(p, t.kind);
    wr16(p + 2, t.first_cmd);
    wr16(p + 4, t.class_id);
    wr16(p + 6, 0);
    wr32(p + 8, t.token);
}

Target read_target(const uint8_t* p) {
    Target t;
    t.kind = rd16(p);
    t.first_cmd = rd16(p + 2);
    t.class_id = rd16(p + 4);
    t.token = rd32(p + 8);
    return t;
}

// Gives the size and starting capacity of a response's fixed part for init_response_pkt. `n` is
// the number of entries the caller expects; some codes replace it. For 0x4001 with n = 3 this is
// 48 + 32 * 3 = 144 bytes. False means that the code has no response form.
bool response_form(uint16_t code, uint32_t n, uint32_t* size, uint32_t* capacity) {
    switch (code) {
        case 0x400f:
        case 0x4015:
        case 0x4016:
        case 0x4017:
        case 0x4024:
        case 0x401a:
        case 0x401c:
        case 0x401d:
            *size = 48, *capacity = 1;
            return true;
        case 0x4019:
        case 0x401b:
            *size = kGetAclSize, *capacity = 1;
            return true;
        case 0x4006:
        case 0x4007:
        case 0x4023:
            // The length of an enumeration is not known when the answer is set up, so the caller's
            // `n` is ignored: 52 + 20 * 40 = 852 bytes to begin with, and rsp_enum_rsrc lets the
            // list grow.
            n = kEnumGrowth;
            break;
        case 0x4010:
        case 0x4011:
            // The same holds for the answers of rsp_integrity_check and rsp_action, which start
            // with ten entries and may grow.
            n = kListGrowth;
            break;
        case 0x400d:
            n = 1;
            break;
        default:
            break;
    }
    ListForm lf;
    if (!list_form(code, &lf)) return false;
    *size = lf.first + lf.entry * n;
    *capacity = n;
    return true;
}

namespace {
// Size of the fixed part with `n` entries; codes without a list ignore `n`. Zero marks an unknown
// code, which init_notification_pkt refuses. The bases and entry sizes must match those in
// asm_rule.
uint32_t notification_size(uint16_t code, uint32_t n) {
    switch (code) {
        case 0x2001:
            return 28;
        case 0x2002:
            return 24;
        case 0x2003:
            return 24 + 20 * n;
        case 0x2004:
        case 0x2005:
            return 32 + 16 * n;
        case 0x2006:
        case 0x2009:
            return 20;
        case 0x2007:
            return 40 + 8 * n;
        case 0x2008:
            return 48 + 12 * n;
        case 0x200a:
            return 48;
        default:
            return 0;
    }
}
}  // namespace

int init_notification_pkt(Packet* p, const Target* target, uint16_t code, uint32_t count,
                          Fault* f) {
    *p = Packet{};
    uint32_t size = notification_size(code, count);
    // The size above is computed in 32 bits and may have wrapped for a huge count. Such a size is
    // never used, since the limit on the count keeps even 20 bytes an entry well within range.
    if (!size || count > 0x00FFFFFF) return fail(f, kErrInternal);
    p->fixed = take_block(t_kept.fixed, size);
    if (!p->fixed) return fail(f, kErrNoMemory);
    p->fixed_size = size;
    // Unlike some responses, a notification never grows its list: the count given here is the most
    // the ntf_ functions accept.
    p->capacity = count;
    // Only the type is set for now. The low 24 bits, the length, stay zero until
    // prepare_pkt_for_xmit knows how much was built.
    wr32(p->fixed, uint32_t{kPktNotification} << 24);
    wr16(p->fixed + 4, code);
    if (target) write_target(p->fixed + 8, *target);
    return 0;
}

int init_response_pkt(Packet* p, const CommandRef& cmd, const Target& target, uint32_t size,
                      uint32_t capacity, Fault* f) {
    *p = Packet{};
    // The header fields and the target below are written without further checks, so a smaller
    // block would be overrun.
    if (size < kRspHeader) return fail(f, kErrInternal);
    p->fixed = take_block(t_kept.fixed, size);
    if (!p->fixed) return fail(f, kErrNoMemory);
    p->fixed_size = size;
    p->capacity = capacity;
    wr32(p->fixed, uint32_t{kPktResponse} << 24);
    wr16(p->fixed + 4, cmd.code);
    // The two group ids and the index are copied from the command, so the answer can be matched to
    // it.
    wr32(p->fixed + 8, cmd.group_id1);
    wr32(p->fixed + 12, cmd.group_id2);
    wr32(p->fixed + 16, cmd.index);
    Target t = target;
    // first_cmd is not passed on in a response. It is cleared in a copy because the caller's
    // target is const.
    t.first_cmd = 0;
    write_target(p->fixed + 20, t);
    return 0;
}

void free_pkt_buffers(Packet* p) {
    // Most calls find the packet empty already (a work item's reset).
    if (p->fixed == nullptr && p->val == nullptr && p->err == nullptr) {
        *p = Packet{};
        return;
    }
    // The packet gives up its blocks here, and the reset below drops its pointers so that a second
    // call finds it empty. The sizes passed on are those recorded while building; take_block later
    // relies on them when it clears a block for reuse.
    t_kept.fixed.keep(p->fixed, p->fixed_size);
    t_kept.region.keep(p->val, p->val_size);
    t_kept.region.keep(p->err, p->err_size);
    *p = Packet{};
}

// Adds room to the error region whatever is still free in it, unlike grow_region, which first
// looks at the unused part. A need of 257 adds 512 bytes. On failure the old region stays as it
// was.
int resize_pkt_data_buffer(Packet* p, uint32_t need, Fault* f) {
    uint64_t add = round_step(need);
    uint64_t n = uint64_t{p->err_size} + add;
    if (n > 0x7FFFFFFF) return fail(f, kErrNoMemory);
    auto* b = static_cast<uint8_t*>(std::realloc(p->err, n));
    if (!b) return fail(f, kErrNoMemory);
    std::memset(b + p->err_size, 0, add);
    p->err = b;
    p->err_size = uint32_t(n);
    return 0;
}

// The argument type as the caller stored it: a value outside the enumeration
// (an odd sender) must be read as a number, never loaded as the enum.
static uint32_t arg_type_of(const cu_error_arg_t& a) {
    static_assert(sizeof a.cu_arg_type == sizeof(uint32_t));
    uint32_t v;
    std::memcpy(&v, &a.cu_arg_type, sizeof v);
    return v;
}

// Appends one error block to the error region: a head, the argument slots, then the strings with
// their terminators. Every string offset in it counts from the start of the region, not of the
// block. No error, or one with id 0, leaves `offset` at kNone and counts as success.
int copy_error_to_pkt(Packet* p, const cu_error_t* e, uint32_t* offset, Fault* f) {
    *offset = kNone;
    if (!e || e->cu_error_id == 0) return 0;
    // The count travels in 16 bits, so further arguments are cut off. A null argument array counts
    // as no arguments whatever the count says.
    uint32_t argc = !e->cu_args ? 0 : e->cu_arg_cnt > 0xFFFF ? 0xFFFF : e->cu_arg_cnt;
    // A block has a minimum size that also serves zero or one argument; from two on it is the head
    // plus one slot for each.
    uint64_t blen = argc < 2 ? kErrBlockMin : kErrBlockHead + uint64_t{kErrArg} * argc;
    const char* strs[3] = {e->cu_msg_cat ? e->cu_msg_cat : "", e->cu_ffdc_id ? e->cu_ffdc_id : "",
                           e->cu_msg_default ? e->cu_msg_default : ""};
    // The sum must cover exactly what the put_str calls below write: three strings and one for
    // each string argument, a null one counting as its terminator alone. A string added below has
    // to be added here too.
    uint64_t need = blen;
    for (const char* s : strs) need += std::strlen(s) + 1;
    for (uint32_t i = 0; i < argc; ++i)
        if (arg_type_of(e->cu_args[i]) == CU_ERROR_ARG_CHAR_STR) {
            const char* s = e->cu_args[i].cu_arg_value.cu_arg_char_str;
            need += (s ? std::strlen(s) : 0) + 1;
        }
    // The whole block with its strings is reserved at once, so a failure
    // leaves the region as it was.
    if (!packet_room(p, need)) return fail(f, kErrCapacity);
    if (!grow_region(&p->err, &p->err_size, p->err_used, need)) return fail(f, kErrNoMemory);
    uint8_t* b = p->err + p->err_used;
    uint32_t at = p->err_used;
    std::memset(b, 0, blen);
    uint32_t pos = uint32_t(at + blen);
    // Copies a string with its terminator to `pos` and returns the offset where it starts. It
    // never grows the region, so `b` and `a` stay good throughout.
    auto put_str = [&](const char* s) {
        size_t l = std::strlen(s) + 1;
        std::memcpy(p->err + pos, s, l);
        uint32_t o = pos;
        pos += uint32_t(l);
        return o;
    };
    wr32(b, uint32_t(e->cu_error_id));
    wr32(b + 12, uint32_t(e->cu_msg_set));
    wr32(b + 16, uint32_t(e->cu_msg_num));
    wr16(b + 24, uint16_t(argc));
    wr32(b + 8, put_str(strs[0]));
    wr32(b + 4, put_str(strs[1]));
    wr32(b + 20, put_str(strs[2]));
    for (uint32_t i = 0; i < argc; ++i) {
        uint8_t* a = b + kErrBlockHead + kErrArg * i;
        const cu_error_arg_t& arg = e->cu_args[i];
        const uint32_t type = arg_type_of(arg);
        wr32(a, type);
        switch (type) {
            case CU_ERROR_ARG_INT:
                wr32(a + 4, uint32_t(arg.cu_arg_value.cu_arg_int));
                break;
            // long and pointer travel as 32-bit values, as on the original build.
            case CU_ERROR_ARG_LONG:
                wr32(a + 4, uint32_t(int32_t(arg.cu_arg_value.cu_arg_long)));
                break;
            case CU_ERROR_ARG_VOID_PTR:
                wr32(a + 4,
                     uint32_t(reinterpret_cast<uintptr_t>(arg.cu_arg_value.cu_arg_void_ptr)));
                break;
            case CU_ERROR_ARG_LONG_LONG:
                wr64(a + 4, uint64_t(arg.cu_arg_value.cu_arg_long_long));
                break;
            case CU_ERROR_ARG_DOUBLE:
                // The slot's value field starts 4 bytes in and need not be aligned for a double,
                // so the bytes are copied instead of assigned.
                std::memcpy(a + 4, &arg.cu_arg_value.cu_arg_double, 8);
                break;
            case CU_ERROR_ARG_CHAR_STR: {
                const char* s = arg.cu_arg_value.cu_arg_char_str;
                wr32(a + 4, put_str(s ? s : ""));
                break;
            }
            default:
                // Keeps its type with a zero value; the sender's error is odd.
                RMI_TRACE_INCONSISTENCY(type);
                break;
        }
    }
    // The block counts as part of the region only from here on.
    p->err_used = pos;
    *offset = at;
    return 0;
}

// Converts a value into its 8-byte packet form at `slot`, with any data behind it going to the
// value region. It runs in two passes: the first asks how many region bytes are needed, the second
// writes them once the room is there. `slot` must lie in the fixed part, because growing the value
// region may move that region.
int copy_qv_value_to_pkt(Packet* p, uint32_t type, const qv_value_t* v, uint8_t* slot, Fault* f) {
    qv_uint32_t need = 0;
    if (int rc = qv_pmsg_size_conv_protocol_value_1(1, 0, qv_data_type_t(type), v, &need))
        return fail(f, kErrInternal, rc);
    if (!packet_room(p, need)) return fail(f, kErrCapacity);
    if (need && !grow_region(&p->val, &p->val_size, p->val_used, need))
        return fail(f, kErrNoMemory);
    // The slot may sit unaligned inside the fixed part: convert into an aligned copy.
    qv_pmsg_value_t pv{};
    // The builder gets a copy of the fill mark and moves it forward. The packet's own mark follows
    // only on success, so a failed conversion leaves no data counted.
    qv_uint32_t used = p->val_used;
    uint8_t dummy[8] = {};
    // A value that needs no region bytes can come before any region exists. The builder then gets
    // a valid address with a size of zero in place of a null base.
    void* base = p->val ? static_cast<void*>(p->val) : dummy;
    uint32_t size = p->val ? p->val_size : 0;
    if (int rc = qv_pmsg_build_conv_protocol_value_1(nullptr, 0, qv_data_type_t(type), v, &pv, base,
                                                     size, &used))
        return fail(f, kErrInternal, rc);
    p->val_used = used;
    std::memcpy(slot, &pv, 8);
    return 0;
}

// Fills a 16-byte slot: attribute id, data type, then the 8-byte value. Id and type are already
// written when the conversion fails, so callers clear the slot in that case.
int copy_attr_value_to_pkt(Packet* p, const AttrValue& v, uint8_t* slot, Fault* f) {
    wr32(slot, uint32_t(v.rm_attribute_id));
    wr32(slot + 4, v.rm_data_type);
    return copy_qv_value_to_pkt(p, v.rm_data_type, &v.rm_value, slot + 8, f);
}

// ---- response builders ----

int rsp_simple(Packet* p, const cu_error_t* e, Fault* f) {
    if (!p->fixed) return 0;
    if (int rc = put_error(p, e, p->fixed + 40, f)) return rc;
    p->content |= 1;
    return 0;
}

int rsp_class_id(Packet* p, uint16_t class_id, const cu_error_t* e, Fault* f) {
    if (!p->fixed) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc);
    if (!en) return rc;
    if ((rc = put_error(p, e, en + 8, f))) return rc;
    wr16(en, class_id);
    count_up(p);
    return 0;
}

int rsp_bind_rcp(Packet* p, const qv_resource_handle_t* h, uint32_t bind_ref, uint16_t class_id,
                 uint32_t token, const cu_error_t* e, Fault* f) {
    if (!p->fixed) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc);
    if (!en) return rc;
    if ((rc = put_error(p, e, en + 32, f))) return rc;
    put_handle(en, h);
    wr16(en + 20, class_id);
    // A failed bind reports token 0, whatever the caller passed in.
    wr32(en + 24, e && e->cu_error_id != 0 ? 0 : token);
    wr32(en + 28, bind_ref);
    count_up(p);
    return 0;
}

int rsp_unbind_rcp(Packet* p, uint32_t token, const cu_error_t* e, Fault* f) {
    return word_error_entry(p, token, 8, e, f);
}

int rsp_rsrc_handle(Packet* p, const qv_resource_handle_t* h, const cu_error_t* e, Fault* f) {
    if (!p->fixed) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc);
    if (!en) return rc;
    if ((rc = put_error(p, e, en + 24, f))) return rc;
    put_handle(en, h);
    count_up(p);
    return 0;
}

// Takes one of three steps of an enumeration. An error goes into the answer's single error field
// and sets the count to zero, which drops handles stored before it. A null handle without an error
// gives an empty, successful answer. A handle is appended, the list growing as needed.
int rsp_enum_rsrc(Packet* p, const qv_resource_handle_t* h, const cu_error_t* e, Fault* f) {
    if (!p->fixed) return 0;
    if (e && e->cu_error_id != 0) {
        if (int rc = put_error(p, e, p->fixed + 40, f)) return rc;
        wr32(p->fixed + 48, 0);
        p->content |= 1;
        return 0;
    }
    // A zero here would point at the first error block, so success has to be stated as kNone.
    wr32(p->fixed + 40, kNone);
    if (!h) {
        wr32(p->fixed + 48, 0);
        p->content |= 1;
        return 0;
    }
    int rc;
    uint8_t* en = next_entry(p, f, &rc, kEnumGrowth);
    if (!en) return rc;
    put_handle(en, h);
    count_up(p);
    return 0;
}

int rsp_integrity_check(Packet* p, uint32_t flags, uint32_t severity, const cu_error_t* e,
                        Fault* f) {
    if (!p->fixed) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc, kListGrowth);
    if (!en) return rc;
    if ((rc = put_error(p, e, en + 8, f))) return rc;
    wr32(en, flags);
    wr32(en + 4, severity);
    count_up(p);
    return 0;
}

int rsp_action(Packet* p, uint32_t word, const qv_structured_data_t* out, const cu_error_t* e,
               Fault* f) {
    if (!p->fixed) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc, kListGrowth);
    if (!en) return rc;
    constexpr uint32_t type_at = offsetof(ActionResultEntry, type);
    constexpr uint32_t value_at = offsetof(ActionResultEntry, value);
    constexpr uint32_t error_at = offsetof(ActionResultEntry, error_at);
    // An entry carries either an error or a structured value. With an error, the type and value
    // fields are left as they are in the cleared slot.
    if (e && e->cu_error_id != 0) {
        if ((rc = put_error(p, e, en + error_at, f))) return rc;
    } else {
        qv_value_t v{};
        v.ptr_sd = const_cast<qv_structured_data_t*>(out);
        wr32(en + type_at, QV_SD_PTR);
        if ((rc = copy_qv_value_to_pkt(p, QV_SD_PTR, &v, en + value_at, f))) {
            // The slot is not counted, but the next call gets it again. Clearing it keeps a
            // half-written type from showing up in a later error entry, which does not write that
            // field.
            std::memset(en + type_at, 0, error_at - type_at);
            return rc;
        }
        wr32(en + error_at, kNone);
    }
    wr32(en + offsetof(ActionResultEntry, word), word);
    count_up(p);
    return 0;
}

int rsp_attr_value(Packet* p, const AttrValue& v, Fault* f) {
    if (!p->fixed) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc);
    if (!en) return rc;
    // copy_attr_value_to_pkt puts the attribute id at +0 of what it is given, here the whole
    // entry, so the id must be the entry's first field.
    static_assert(offsetof(AttrValueEntry, attr_id) == 0);
    if ((rc = copy_attr_value_to_pkt(p, v, en, f))) {
        std::memset(en, 0, offsetof(AttrValueEntry, error_at));
        return rc;
    }
    wr32(en + offsetof(AttrValueEntry, error_at), kNone);
    count_up(p);
    return 0;
}

int rsp_attr_value_error(Packet* p, int32_t attr_id, const cu_error_t* e, Fault* f) {
    return word_error_entry(p, uint32_t(attr_id), offsetof(AttrValueEntry, error_at), e, f);
}

int rsp_attr_id(Packet* p, int32_t attr_id, const cu_error_t* e, Fault* f) {
    return word_error_entry(p, uint32_t(attr_id), 8, e, f);
}

// Builds an entry with an attribute value and, where given, a warning. Flag 1 says that a warning
// is attached, flag 2 that the value is unknown; both may be set, giving 3. The cell and flags are
// written last, after the steps that can fail.
int rsp_monitor(Packet* p, const AttrValue& v, uint32_t cell, const cu_error_t* warning, Fault* f) {
    if (!p->fixed) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc);
    if (!en) return rc;
    uint32_t flags = 0;
    // An unknown value has nothing to convert. The attribute id is still sent, with the type
    // QV_NONE.
    if (v.rm_data_type == QV_UNKNOWN) {
        flags |= 2;
        wr32(en + 8, uint32_t(v.rm_attribute_id));
        wr32(en + 12, QV_NONE);
    } else if ((rc = copy_attr_value_to_pkt(p, v, en + 8, f))) {
        std::memset(en + 8, 0, 16);
        return rc;
    }
    wr32(en + 24, kNone);
    if (warning && warning->cu_error_id != 0) {
        if ((rc = put_error(p, warning, en + 24, f))) return rc;
        flags |= 1;
    }
    wr32(en, cell);
    wr32(en + 4, flags);
    count_up(p);
    return 0;
}

// The counterpart of rsp_monitor for an attribute that failed. It insists on a real error, because
// its entry has kNone in place of a cell and would say nothing without one.
int rsp_monitor_error(Packet* p, int32_t attr_id, const cu_error_t* e, Fault* f) {
    if (!p->fixed) return 0;
    if (!e || e->cu_error_id == 0) return fail(f, kErrBadArg);
    int rc;
    uint8_t* en = next_entry(p, f, &rc);
    if (!en) return rc;
    if ((rc = put_error(p, e, en + 24, f))) return rc;
    wr32(en, kNone);
    wr32(en + 8, uint32_t(attr_id));
    count_up(p);
    return 0;
}

int rsp_control_log(Packet* p, const ControlLogEntry* entry, Fault* f) {
    if (!p->fixed || !entry) return 0;
    int rc;
    uint8_t* en = next_entry(p, f, &rc);
    if (!en) return rc;
    if ((rc = put_error(p, entry->error, en + 4, f))) return rc;
    wr32(en, entry->type);
    wr32(en + 12, entry->timestamp);
    count_up(p);
    return 0;
}

int rsp_simple_value(Packet* p, uint32_t type, const qv_value_t* v, const cu_error_t* e, Fault* f) {
    if (!p->fixed) return 0;
    // Only the codes that response_form gives kGetAclSize have the value fields; the other single
    // answers are 48 bytes long.
    if (p->fixed_size < kGetAclSize) return fail(f, kErrInternal);
    if (int rc = put_error(p, e, p->fixed + offsetof(GetAclAnswer, error_at), f)) return rc;
    // An error wins over a value: with both given, only the error is sent and the value fields
    // stay zero.
    if (v && !(e && e->cu_error_id != 0)) {
        constexpr uint32_t type_at = offsetof(GetAclAnswer, type);
        wr32(p->fixed + type_at, type);
        if (int rc =
                copy_qv_value_to_pkt(p, type, v, p->fixed + offsetof(GetAclAnswer, value), f)) {
            std::memset(p->fixed + type_at, 0, sizeof(GetAclAnswer) - type_at);
            return rc;
        }
    }
    p->content |= 1;
    return 0;
}

// ---- notification bodies ----

namespace {
// Counts the entry at once, unlike next_entry. That is right only for callers whose writing cannot
// fail; ntf_add_attr_value, where the conversion can, does its own counting afterwards. The
// offsets given must be those of the packet's code.
uint8_t* next_ntf_entry(Packet* p, uint32_t count_at, uint32_t first, uint32_t size, Fault* f,
                        int* rc) {
    *rc = 0;
    uint32_t n = rd32(p->fixed + count_at);
    if (n >= p->capacity) {
        *rc = fail(f, kErrCapacity);
        return nullptr;
    }
    wr32(p->fixed + count_at, n + 1);
    p->content |= 1;
    return p->fixed + first + uint64_t{size} * n;
}
}  // namespace

// The list of code 0x2003: count at +20, 20-byte entries from +24.
int ntf_add_handle(Packet* p, const qv_resource_handle_t& h, Fault* f) {
    int rc;
    uint8_t* en = next_ntf_entry(p, 20, 24, 20, f, &rc);
    if (en) std::memcpy(en, &h, kHandleSize);
    return rc;
}

// Appends to the list of codes 0x2004 and 0x2005: count at +28, 16-byte entries from +32. A failed
// conversion clears the slot and leaves the count alone, so the packet can still be sent with what
// it held.
int ntf_add_attr_value(Packet* p, const AttrValue& v, Fault* f) {
    uint32_t n = rd32(p->fixed + 28);
    if (n >= p->capacity) return fail(f, kErrCapacity);
    uint8_t* en = p->fixed + 32 + 16 * uint64_t{n};
    if (int rc = copy_attr_value_to_pkt(p, v, en, f)) {
        std::memset(en, 0, 16);
        return rc;
    }
    wr32(p->fixed + 28, n + 1);
    p->content |= 1;
    return 0;
}

// Fills the body of code 0x2007: the node list goes into the fixed part and the message bytes into
// the error region, which here holds plain bytes and no error blocks. Both limits are tested
// before anything is written.
int ntf_set_message(Packet* p, int32_t msg_id, const uint64_t* nodes, uint32_t n, const void* bytes,
                    uint32_t len, Fault* f) {
    if (n > p->capacity || (bytes && len && !packet_room(p, len))) return fail(f, kErrCapacity);
    wr32(p->fixed + 20, uint32_t(msg_id));
    wr32(p->fixed + 24, n);
    for (uint32_t i = 0; i < n; ++i) wr64(p->fixed + 40 + 8 * i, nodes[i]);
    // Stands when there are no bytes to send, as offset 0 would mean a message at the start of the
    // region.
    wr32(p->fixed + 32, kNone);
    if (bytes && len) {
        if (!grow_region(&p->err, &p->err_size, p->err_used, len)) return fail(f, kErrNoMemory);
        std::memcpy(p->err + p->err_used, bytes, len);
        wr32(p->fixed + 32, p->err_used);
        p->err_used += len;
    }
    p->content |= 1;
    return 0;
}

// The handle sits at +20 with no list around it. Neither the code nor the size is tested, so the
// packet must have been set up with a fixed part that reaches past the handle, as the 48 bytes of
// 0x200a do.
int ntf_set_handle(Packet* p, const qv_resource_handle_t& h) {
    std::memcpy(p->fixed + 20, &h, kHandleSize);
    p->content |= 1;
    return 0;
}

// The list of code 0x2008: count at +40, 12-byte entries from +48, each a 64-bit match set and a
// 32-bit type.
int ntf_add_match_change(Packet* p, uint64_t match_set, uint32_t type, Fault* f) {
    int rc;
    uint8_t* en = next_ntf_entry(p, 40, 48, 12, f, &rc);
    if (en) {
        wr64(en, match_set);
        wr32(en + 8, type);
    }
    return rc;
}

// ---- assembly ----

namespace {

// Tells prepare_pkt_for_xmit where a packet's fixed part ends and which of its fields hold region
// offsets. The fixed part is base + per * count long; `per` zero means no list, and count_at is
// then not read.
struct AsmRule {
    uint32_t base, per, count_at;
    // err_first counts from the start of the packet, not of the entry. For 0x4001 the error
    // offsets are at 48 + 24 = 72, then 104, 136 and so on.
    uint32_t err_first, err_entry;  // entry error offsets (entry 0: none)
    int32_t single_err;             // a single error offset field, -1 none
    int32_t val_off;                // value-region offset field, -1 none
    int32_t val_len;
};

// The type is looked at first, as notifications and responses have separate sets of codes. A code
// added to notification_size or response_form needs its rule here as well, or its offsets go out
// unshifted.
bool asm_rule(uint8_t type, uint16_t code, AsmRule* r) {
    if (type == kPktNotification) {
        switch (code) {
            case 0x2001:
                *r = {28, 0, 0, 0, 0, -1, -1, -1};
                return true;
            case 0x2002:
                *r = {24, 0, 0, 0, 0, -1, -1, -1};
                return true;
            case 0x2003:
                *r = {24, 20, 20, 0, 0, -1, -1, -1};
                return true;
            case 0x2004:
            case 0x2005:
                *r = {32, 16, 28, 0, 0, -1, 20, 24};
                return true;
            case 0x2006:
            case 0x2009:
                *r = {20, 0, 0, 0, 0, -1, -1, -1};
                return true;
            case 0x2007:
                *r = {40, 8, 24, 0, 0, 32, -1, -1};
                return true;
            case 0x2008:
                *r = {48, 12, 40, 0, 0, -1, -1, -1};
                return true;
            case 0x200a:
                *r = {48, 0, 0, 0, 0, -1, -1, -1};
                return true;
            default:
                return false;
        }
    }
    switch (code) {
        case 0x4001:
        case 0x400d:
        case 0x400e:
            *r = {48, 32, 40, 48 + 24, 32, -1, -1, -1};
            return true;
        case 0x4002:
        case 0x4003:
        case 0x400c:
        case 0x4010:
        case 0x4014:
        case 0x401f:
        case 0x4021:
            *r = {48, 16, 40, 48 + 8, 16, -1, -1, -1};
            return true;
        case 0x4006:
        case 0x4007:
        case 0x4023:
            *r = {52, 20, 48, 0, 0, 40, -1, -1};
            return true;
        case 0x400b:
            *r = {48, 40, 40, 48 + 32, 40, -1, -1, -1};
            return true;
        case 0x400f:
        case 0x4015:
        case 0x4016:
        case 0x4017:
        case 0x401a:
        case 0x401c:
        case 0x401d:
        case 0x4024:
            *r = {48, 0, 0, 0, 0, 40, -1, -1};
            return true;
        case 0x4011:
            *r = {kListFirst,
                  sizeof(ActionResultEntry),
                  kListCountAt,
                  kListFirst + offsetof(ActionResultEntry, error_at),
                  sizeof(ActionResultEntry),
                  -1,
                  kListDataAt,
                  kListDataLen};
            return true;
        case 0x4020:
            *r = {56, 32, 48, 56 + 24, 32, -1, 40, 44};
            return true;
        case 0x4013:
            *r = {kListFirst,
                  sizeof(AttrValueEntry),
                  kListCountAt,
                  kListFirst + offsetof(AttrValueEntry, error_at),
                  sizeof(AttrValueEntry),
                  -1,
                  kListDataAt,
                  kListDataLen};
            return true;
        case 0x401e:
            *r = {56, 24, 48, 56 + 16, 24, -1, 40, 44};
            return true;
        case 0x4018:
            *r = {44, 16, 40, 44 + 4, 16, -1, -1, -1};
            return true;
        case 0x4019:
        case 0x401b:
            *r = {kGetAclSize,
                  0,
                  0,
                  0,
                  0,
                  offsetof(GetAclAnswer, error_at),
                  offsetof(GetAclAnswer, data_at),
                  offsetof(GetAclAnswer, data_len)};
            return true;
        default:
            return false;
    }
}

// Moves one error block's own string offsets from region to packet counting.
void adjust_block(Packet* p, uint32_t off, uint32_t by) {
    if (uint64_t{off} + kErrBlockHead > p->err_used) return;
    uint8_t* b = p->err + off;
    for (uint32_t at : {4u, 8u, 20u})
        if (rd32(b + at) != kNone) wr32(b + at, rd32(b + at) + by);
    uint32_t argc = rd16(b + 24);
    // The argument count is read from the block itself, so the slots are checked against the used
    // part before they are walked.
    if (uint64_t{off} + kErrBlockHead + uint64_t{kErrArg} * argc > p->err_used) return;
    for (uint32_t i = 0; i < argc; ++i) {
        uint8_t* a = b + kErrBlockHead + kErrArg * i;
        // Only string arguments hold an offset. Shifting the number in an integer argument would
        // change its value.
        if (rd32(a) == CU_ERROR_ARG_CHAR_STR && rd32(a + 4) != kNone) wr32(a + 4, rd32(a + 4) + by);
    }
}

// Turns one region offset into a packet offset; kNone stays as it is. `block` says whether an
// error block lies there, whose inner offsets must move along.
void adjust_field(Packet* p, uint8_t* field, uint32_t by, bool block) {
    uint32_t off = rd32(field);
    if (off == kNone) return;
    if (block) adjust_block(p, off, by);
    wr32(field, off + by);
}

}  // namespace

// Fixes the layout for sending: fixed part, error region, value region, with no gaps. Offsets
// stored while building count from their region and are changed in place to count from the packet,
// so this must run exactly once, after the last builder and before pkt_length or pkt_bytes. An
// unknown code gets its length, with the whole fixed part, but no shifted offsets, and returns
// false.
bool prepare_pkt_for_xmit(Packet* p) {
    if (!p->fixed) return false;
    uint8_t type = uint8_t(rd32(p->fixed) >> 24);
    uint16_t code = rd16(p->fixed + 4);
    AsmRule r;
    bool known = asm_rule(type, code, &r);
    uint32_t F;
    if (!known) {
        F = p->fixed_size;
    } else {
        uint32_t n = r.per ? rd32(p->fixed + r.count_at) : 0;
        // Spare entries are left out. A 0x401e answer with two entries has 56 + 24 * 2 = 104 bytes
        // here; an error block at region offset 0 then becomes offset 104, and with 60 bytes of
        // errors the values start at 164.
        F = r.base + r.per * n;
        if (F > p->fixed_size) F = p->fixed_size;  // never beyond what was built
        bool message = type == kPktNotification && code == 0x2007;
        // The bytes of a 0x2007 message are not an error block. Only the field naming them is
        // shifted, since treating them as a block would alter the message.
        if (r.single_err >= 0) adjust_field(p, p->fixed + r.single_err, F, !message);
        if (r.err_entry)
            for (uint32_t i = 0; i < n; ++i)
                adjust_field(p, p->fixed + r.err_first + r.err_entry * i, F, true);
        if (r.val_off >= 0) {
            if (p->val_used) {
                wr32(p->fixed + r.val_off, F + p->err_used);
                wr32(p->fixed + r.val_len, p->val_used);
            } else {
                // Without values the offset is kNone, so the reader does not take the end of the
                // packet for data.
                wr32(p->fixed + r.val_off, kNone);
                wr32(p->fixed + r.val_len, 0);
            }
        }
    }
    p->fixed_len = F;
    // Word 0 holds the type in its top byte and the length below it. The builders' packet_room
    // tests keep the length within 24 bits, so the mask cuts nothing off.
    wr32(p->fixed, uint32_t(type) << 24 | ((F + p->err_used + p->val_used) & 0x00FFFFFF));
    return known;
}

uint32_t pkt_length(const Packet& p) { return p.fixed_len + p.err_used + p.val_used; }

// Appends the parts in the order the offsets were computed for; any other order would make them
// point at the wrong bytes. The regions are taken only up to their used size.
void pkt_bytes(const Packet& p, std::vector<uint8_t>* out) {
    out->insert(out->end(), p.fixed, p.fixed + p.fixed_len);
    if (p.err_used) out->insert(out->end(), p.err, p.err + p.err_used);
    if (p.val_used) out->insert(out->end(), p.val, p.val + p.val_used);
}

void write_message_header(uint8_t* p, uint32_t total, uint32_t count) {
    wr32(p, total);
    p[4] = 1;
    p[5] = qv_pmsg_arch_props;
    p[6] = QV_PMSG_PROTO_RM;
    p[7] = 0;
    wr32(p + 8, count);
    wr32(p + 12, 0);
}

// Lays out a message: header, a table with one entry for each packet, then the packets. What `out`
// held before is replaced. Each packet must have been through prepare_pkt_for_xmit, as the table
// is filled from their lengths before any bytes are copied.
void build_message(const Packet* const* pkts, size_t n, std::vector<uint8_t>* out) {
    size_t head = kMsgHeader + kPktTableEntry * n;
    out->assign(head, 0);
    uint32_t at = uint32_t(head);
    for (size_t i = 0; i < n; ++i) {
        // Offsets count from the start of the message. With a 16-byte header and 8-byte table
        // entries, as build_announcement has them, packets of 100 and 60 bytes start at 32 and 132
        // and the total is 192. The other half of each table entry stays zero.
        wr32(out->data() + kMsgHeader + 8 * i, at);
        at += pkt_length(*pkts[i]);
    }
    write_message_header(out->data(), at, uint32_t(n));
    for (size_t i = 0; i < n; ++i) pkt_bytes(*pkts[i], out);
}

// Writes a complete one-packet message into the caller's buffer, without a Packet and so without
// any allocation that could fail. The layout is that of build_message: the table entry at +16
// names the packet at +24.
void build_announcement(uint16_t rm_id, uint16_t lock_slot, uint16_t version,
                        uint8_t out[kAnnouncementSize]) {
    std::memset(out, 0, kAnnouncementSize);
    write_message_header(out, kAnnouncementSize, 1);
    wr32(out + 16, 24);
    uint8_t* p = out + 24;
    // The length is known, so type and length are written together. The 28 bytes are the size
    // notification_size gives for 0x2001; the target at +8 stays zero.
    wr32(p, uint32_t{kPktNotification} << 24 | 28);
    wr16(p + 4, 0x2001);
    wr16(p + 20, rm_id);
    wr16(p + 22, lock_slot);
    wr16(p + 24, version);
}

}  // namespace rmi
