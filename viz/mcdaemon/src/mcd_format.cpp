// Formatting of validated client commands: the ctb's kind, class, target
// and flags, and what will be processed or sent: a resource manager's
// command body (kind 4, one per command in the ctb's command list) or an
// internal command record (kinds 1, 2, 8, 11).  Formatting cannot fail: a
// validated command always fits, and whatever does not is an internal
// error.  The client's value area is copied whole behind a body, so the
// 8-byte values the client wrote still point into it.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_handles.h"
#include "mcd_smallvec.h"
#include "mcd_validate.h"

using namespace mccdb;

namespace {

// Stands for "absent" in both directions: a client command whose word at 20 holds it has no value
// area, and a body or record gets it as the offset of a part it does not carry.
constexpr uint32_t kMinus1 = 0xFFFFFFFF;
constexpr uint32_t kFlagProcessLocally = 0x20;
constexpr uint32_t kFlagPreStep = 0x80;
constexpr uint32_t kFlagNodeNameList = 0x10000000;
// Tested in the ctb's flags before a node is chosen, so routing must have been settled before any
// formatter runs. Without this bit node_list and kCtbSingleNode stay as they were.
constexpr uint32_t kRouteSubdivided = 0x2000;
// Written 8 bytes ahead of each 8-byte value that copy8 places in a body: at 16 for a value at 24,
// or at 24 for a value at 32.
constexpr uint32_t kSdType = 11;

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16. The sum is made in 64 bits so that
// adding 7 cannot wrap before the result is narrowed.
uint32_t round8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~7ull); }

void put32(uint8_t* p, uint32_t v) { qv::put_le32(p, v); }

// The client command's value area (validated inside the command).
struct Area {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
};

// The result points into the client's command and owns nothing. Without an area the data is null
// and the length 0, so callers can add a.len to a body's size without testing for it.
Area area_of(const uint8_t* cmd) {
    const CmdView v(cmd);
    const uint32_t off = v.word_or(20, kMinus1);
    if (off == kMinus1) return {};
    return {cmd + off, v.word_or(24, 0)};
}

// The 8 bytes at `off` of the command (inside it: validated).
void copy8(uint8_t* to, const uint8_t* cmd, uint32_t off) {
    // The end is computed in 64 bits; in 32 bits an offset near the top of the range would wrap
    // and pass the check.
    MCD_ASSERT(uint64_t{off} + 8 <= CmdView(cmd).length(), off, 0, "formatted value");
    std::memcpy(to, cmd + off, 8);
}

// A body of the ctb's command list; every body starts with its length and
// code.
uint8_t* body(ctb* c, uint32_t len, uint16_t code, uint32_t count) {
    uint8_t* b = mcp_get_next_cmd_buf(c, len, count);
    put32(b, len);
    qv::put_le16(b + 4, code);
    MCD_TRACE(TRC_MCP, 2, "mcp: ctb %u body 0x%04x, %u bytes\n", c->index & 0xFFFF, code, len);
    return b;
}

// The value-area fields at 8 and 12 and the area itself at `at`.
void value_area_at(uint8_t* b, uint32_t at, const Area& a, uint32_t extra = 0) {
    // Without an area the offset is kMinus1 and the length 0, and `extra` is ignored. With one,
    // `extra` only enlarges the announced length: 40 bytes of area and an extra of 16 give 56 at
    // offset 12, and the caller copies the 16 bytes behind the area itself.
    put32(b + 8, a.data != nullptr ? at : kMinus1);
    put32(b + 12, a.data != nullptr ? a.len + extra : 0);
    if (a.data != nullptr) std::memcpy(b + at, a.data, a.len);
}

// The first command of a ctb sets its kind, class and flags; a later one
// of an ordered group only adds its body.
bool first_of(ctb* c, uint8_t kind, uint16_t class_index, uint32_t flags) {
    // More than one entry in use means an earlier command has added its body. Formatters therefore
    // ask this before they call body(), since their own body would change the answer.
    if (c->cmd_list != nullptr && c->cmd_list->used > 1) {
        MCD_ASSERT(c->kind == 4 && kind == 4, c->kind, kind, "later command of an ordered group");
        return false;
    }
    c->kind = kind;
    c->class_index = class_index;
    // Or-ed in, because the scope and routing bits already in the flags are read later by the
    // targeting helpers.
    c->flags |= flags;
    return true;
}

void single(uint32_t count, const uint8_t* cmd) {
    MCD_ASSERT(count == 1, count, qv::get_le32(cmd + 4), "command not alone in its ctb");
}

// Node targeting under subdivided routing: one node, or the list taken
// over by the ctb.
void target_nodes(ctb* c, NodeRangeList** list, bool enumerate) {
    if (!(c->flags & kRouteSubdivided) || *list == nullptr) return;
    NodeRangeList* l = *list;
    // A list naming exactly one node is reduced to the node's number, stored in the pointer field
    // itself; kCtbSingleNode tells the two uses apart. A range 5 to 5 becomes the number 5 and the
    // list stays with the caller, while 5 to 6 is handed over as a list.
    if (l->count == 1 && l->r[0].first == l->r[0].last) {
        c->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(l->r[0].first));
        c->flags |= kCtbSingleNode;
        return;
    }
    // An enumeration whose list came out empty is flagged for local processing; the empty list is
    // still handed over below.
    if (enumerate && l->count == 0) c->flags |= kFlagProcessLocally | kFlagPreStep;
    // From here the ctb owns the list. The caller's pointer is cleared so that the command data
    // does not hold it as well.
    c->node_list = l;
    *list = nullptr;
}

void target_node(ctb* c, uint32_t node) {
    // The same encoding as in target_nodes: a number in a pointer field, valid only together with
    // kCtbSingleNode. The routing bit is not tested here, so callers test it first.
    c->node_list = reinterpret_cast<void*>(static_cast<uintptr_t>(node));
    c->flags |= kCtbSingleNode;
}

// Class queries and the class set outside local scope: the local node of
// the scope's domain.
void class_target(ctb* c) {
    // Needs c->class_index, which first_of sets, for the lookup by class below. With neither scope
    // bit set no target is chosen.
    if (!(c->flags & kRouteSubdivided)) return;
    if (c->flags & kLccbScopeSR) {
        target_node(c, static_cast<uint32_t>(node_number_SR));
    } else if (c->flags & kLccbScopeDM) {
        // A local node number of 0 means this node has none in the domain, so the first node in
        // the class's map is used instead.
        const uint32_t n = cluster_domain_info[DOM_DD].local_node_num;
        target_node(c, n != 0 ? n : find_first_node_in_map_DD(c->class_index));
    }
}

// An internal command record as entry 0 of a reusable list of its own.
xcb* record_list(ctb* c, uint8_t* record, uint32_t len, int entries) {
    // `entries` is the room of the list, not its fill: the record takes entry 0 and add_text puts
    // texts behind it, so a caller must count its texts in beforehand.
    xcb* x = alloc_cmd_list(c, record, len, entries);
    MCD_TRACE(TRC_MCP, 2, "mcp: ctb %u record code 0x%08x, %u bytes\n", c->index & 0xFFFF,
              qv::get_le32(record + 4), len);
    return x;
}

// A text as one more entry of the list (taken over, with its zero byte).
void add_text(xcb* x, char* text) {
    MCD_ASSERT(x->used < x->allocated, x->used, x->allocated, "record list full");
    const uint32_t len = static_cast<uint32_t>(std::strlen(text) + 1);
    // The first number is the size of the buffer and the last the bytes in use, which are the same
    // for a text. The terminating zero is counted in: "abc" gives 4.
    x->e[x->used++] = {len, text, len};
}

uint8_t* new_record(const uint8_t* cmd, uint32_t len) {
    // The memory is cleared, so fields a formatter does not write read as zero. The attribute
    // bitmap in mcpfmt_query_d_attrs depends on that, as it only ors bits in.
    auto* r = static_cast<uint8_t*>(monitord_malloc_clear(len));
    put32(r, len);
    put32(r + 4, qv::get_le32(cmd + 4));
    put32(r + 8, qv::get_le32(cmd + 8));
    return r;
}

// Callers keep the list where they declare it: a returned one would be
// moved out of its inline room.
void sort_ids(SmallVec<uint32_t, 16>& v) { std::sort(v.begin(), v.end()); }

// Attribute entries {id, type, value} in entry order; a NodeNameList entry
// goes as the node-id buffer behind the value area.
void attr_entries(uint8_t* to, const uint8_t* cmd, uint64_t entries_at, const uint32_t* ids,
                  uint32_t n, const Area& a, uint32_t nid_size) {
    // Client entries are 24 bytes apart, with the name's offset at 0, the type at 8 and the value
    // at 16; body entries take 16 bytes. ids[i] belongs to entry i, so the ids must not be sorted
    // here as they are for queries.
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = cmd + entries_at + 24ull * i;
        uint8_t* out = to + 16ull * i;
        put32(out, ids[i]);
        const uint32_t type = qv::get_le32(e + 8);
        if (type == QV_CHAR_PTR_ARRAY && nid_size != 0 &&
            std::strcmp(reinterpret_cast<const char*>(cmd + qv::get_le32(e)), "NodeNameList") ==
                0) {
            // The value becomes an offset into the value area and a size. With an area of 40 bytes
            // and a node-id buffer of 16, the words are 40 and 16, and the caller must copy the
            // buffer directly behind the area for this to hold.
            put32(out + 4, QV_UINT64_ARRAY);
            put32(out + 8, a.len);
            put32(out + 12, nid_size);
        } else {
            put32(out + 4, type);
            // The 8 bytes go over unchanged; they stay right when they refer to the value area
            // because that is copied whole and in the same order.
            std::memcpy(out + 8, e + 16, 8);
        }
    }
}

// The 0x4013 query body.
void query_p_body(ctb* c, const QueryData* d, uint32_t count) {
    MCD_ASSERT(d->count != 0, d->count, 0, "query without attributes");
    // Two ids need 12 + 8 = 20 bytes and make a body of 24; three fill 24 exactly.
    uint8_t* b = body(c, round8(12 + 4ull * d->count), 0x4013, count);
    put32(b + 8, d->count);
    SmallVec<uint32_t, 16> ids(d->ids, d->count);
    sort_ids(ids);
    // The ids go out in ascending order, whatever order the client named them in.
    for (uint32_t i = 0; i < d->count; ++i) put32(b + 12 + 4 * i, ids[i]);
}

// The RM selection of a persistent query or set by selection goes in the
// list's last entry (taken over).
void selection_entry(ctb* c, char** rm_select) {
    // Must run after body(), because the list may not exist before the first body is added.
    xcb* x = c->cmd_list;
    const uint32_t len = static_cast<uint32_t>(std::strlen(*rm_select) + 1);
    // Placed by `allocated`, not by `used`, and `used` is not advanced, unlike in add_text. The
    // bodies fill the list from the front and do not meet it.
    x->e[x->allocated - 1] = {len, *rm_select, len};
    *rm_select = nullptr;
}

// Commands on one resource, a query or a set, without an earlier command
// of the group: kind 4 and the target by the code.
void resource_target(ctb* c, uint32_t code, NodeRangeList** nodes) {
    // With neither bit set the command names its resource by handle; no node is chosen here, and
    // named_handle gives the handle to the ctb.
    if (code & 0x04000000u) {
        class_target(c);
    } else if (code & 0x08000000u) {
        target_nodes(c, nodes, false);
    }
}

uint32_t selection_flags(uint32_t code) {
    // A command by selection is processed locally first, which gives 0x20 | 0x80 = 0xA0; a class
    // command is marked as such, and one by handle needs no flag.
    if (code & 0x08000000u) return kFlagProcessLocally | kFlagPreStep;
    if (code & 0x04000000u) return kCtbClassCmd;
    return 0;
}

// A command naming its resource by handle (at 32) gives it to the ctb.
// Only the first command of an ordered group does: the group works on its
// target, and each handle the ctb holds is answered once per command, so a
// later command's handle would be bound, sent and answered once more.
void named_handle(ctb* c, const uint8_t* cmd, bool first) {
    // The mask joins the class bit and the selection bit, so only a command by handle passes. One
    // call serves the whole group, since cmdu_assign_rsrc_hndls counts the handle once for each of
    // the ctb's commands. It needs the class index first_of has set.
    if (first && !(qv::get_le32(cmd + 4) & 0x0C000000u)) cmdu_assign_rsrc_hndls(c, cmd + 32, 1);
}

}  // namespace

void mcpfmt_enumerate(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    single(count, cmd);
    auto* d = static_cast<EnumData*>(data);
    first_of(c, 4, d->class_index, kCtbClassCmd);
    target_nodes(c, &d->node_list, true);
    // Without a selection the body is only its 8-byte head, under a code of its own.
    if (d->rm_select == nullptr) {
        body(c, 8, 0x4006, count);
        return;
    }
    const size_t n = std::strlen(d->rm_select);
    // The head and the text with its zero need n + 9 bytes, so n + 12 before rounding is always
    // enough: 5 characters give a body of 24, of which bytes 8 to 13 hold the text.
    uint8_t* b = body(c, round8(n + 12), 0x4007, count);
    std::memcpy(b + 8, d->rm_select, n + 1);
}

void mcpfmt_query_p_attrs(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    auto* d = static_cast<QueryData*>(data);
    const uint32_t code = qv::get_le32(cmd + 4);
    const bool first = first_of(c, 4, d->class_index,
                                selection_flags(code) | (d->nnl != 0 ? kFlagNodeNameList : 0));
    if (first) {
        // The field is untyped, so a typed copy is passed on and written back afterwards. The
        // write-back matters: if the ctb took the list over, the copy is null and the command data
        // must no longer point to the list.
        auto* nodes = static_cast<NodeRangeList*>(d->node_list);
        resource_target(c, code, &nodes);
        d->node_list = nodes;
    } else {
        MCD_ASSERT(!(code & 0x04000000u), code, 0, "class query in an ordered group");
    }
    query_p_body(c, d, count);
    named_handle(c, cmd, first);
    // Last, after the body has been added, because selection_entry works on the ctb's list.
    if (d->rm_select != nullptr && (code & 0x08000000u)) selection_entry(c, &d->rm_select);
}

void mcpfmt_query_d_attrs(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    single(count, cmd);
    auto* d = static_cast<QueryData*>(data);
    const uint32_t code = qv::get_le32(cmd + 4);
    MCD_ASSERT(d->count != 0, d->count, 0, "query without attributes");
    first_of(c, 2, d->class_index, selection_flags(code));
    auto* nodes = static_cast<NodeRangeList*>(d->node_list);
    resource_target(c, code, &nodes);
    d->node_list = nodes;
    // One bit for each attribute id of the class, in whole 32-bit words: 32 ids take one word, 33
    // take two.
    const uint32_t words = (d->class_count + 31) / 32;
    // The record is a 24-byte head, the ids and then the bitmap. Three ids of a class with 40 make
    // 24 + 12 + 8 = 44, rounded to 48, with the bitmap at 36, which is the offset stored at 16.
    const uint32_t len = round8(24 + 4ull * d->count + 4ull * words);
    uint8_t* r = new_record(cmd, len);
    r[12] = d->kind;
    put32(r + 16, 24 + 4 * d->count);
    put32(r + 20, d->count);
    SmallVec<uint32_t, 16> ids(d->ids, d->count);
    sort_ids(ids);
    uint8_t* bitmap = r + 24 + 4 * d->count;
    for (uint32_t i = 0; i < d->count; ++i) {
        put32(r + 24 + 4 * i, ids[i]);
        MCD_ASSERT(ids[i] / 32 < words, ids[i], d->class_count, "queried attribute id");
        uint8_t* w = bitmap + 4 * (ids[i] / 32);
        // Id 37 sets bit 5 of word 1. An id listed twice sets the same bit again and does no harm
        // to the bitmap.
        put32(w, qv::get_le32(w) | 1u << (ids[i] % 32));
    }
    xcb* x = record_list(c, r, len, d->rm_select != nullptr && (code & 0x08000000u) ? 2 : 1);
    // Room for two was asked for only when there is a selection text, so the room itself tells
    // whether to add one. The list owns the text afterwards, hence the cleared pointer.
    if (x->allocated == 2) {
        add_text(x, d->rm_select);
        d->rm_select = nullptr;
    }
    // The command is alone in its ctb, so it counts as the first without asking first_of.
    named_handle(c, cmd, true);
}

void mcpfmt_set_attrs(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    auto* d = static_cast<SetData*>(data);
    const uint32_t code = qv::get_le32(cmd + 4);
    const bool first = first_of(c, 4, d->class_index, selection_flags(code));
    if (first) {
        resource_target(c, code, &d->node_list);
    } else {
        MCD_ASSERT(!(code & 0x04000000u), code, 0, "class set in an ordered group");
    }
    const Area a = area_of(cmd);
    // The value area starts behind the entries. With two entries it is at 56; an area of 40 bytes
    // then ends at 96, and a node-id buffer of 16 makes a body of 112.
    const uint32_t at = 24 + 16 * d->count;
    uint8_t* b = body(c, at + a.len + d->nid_size, 0x4014, count);
    value_area_at(b, at, a, d->nid_size);
    put32(b + 16, d->count);
    attr_entries(b + 24, cmd, 56, d->ids, d->count, a, d->nid_size);
    // Directly behind the area, where the offset a.len written by attr_entries points.
    if (d->nid_buf != nullptr) std::memcpy(b + at + a.len, d->nid_buf, d->nid_size);
    named_handle(c, cmd, first);
    if (d->rm_select != nullptr && (code & 0x08000000u)) selection_entry(c, &d->rm_select);
}

void mcpfmt_define_rsrc(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    single(count, cmd);
    auto* d = static_cast<DefineData*>(data);
    first_of(c, 4, d->class_index, kCtbClassCmd);
    // A node number of 0 means the client chose none, and the target is then left unset.
    if ((c->flags & kRouteSubdivided) && d->target_node != 0) target_node(c, d->target_node);
    const Area a = area_of(cmd);
    const uint32_t at = 40 + 16 * d->count;
    uint8_t* b = body(c, at + a.len + d->nid_size, 0x400D, count);
    value_area_at(b, at, a, d->nid_size);
    put32(b + 16, kSdType);
    copy8(b + 24, cmd, 32);
    put32(b + 32, d->count);
    // The client's entries begin at 48 in this command, not at 56 as in a set.
    attr_entries(b + 40, cmd, 48, d->ids, d->count, a, d->nid_size);
    if (d->nid_buf != nullptr) std::memcpy(b + at + a.len, d->nid_buf, d->nid_size);
}

void mcpfmt_undefine_rsrc(const uint8_t* cmd, void*, ctb* c, uint32_t count) {
    single(count, cmd);
    // The low 13 bits of the handle's first halfword are the class; the bits above are flags,
    // among them 0x4000 for a handle with a node id.
    const uint16_t class_index = qv::get_le16(cmd + 32) & 0x1FFF;
    first_of(c, 4, class_index, kCtbClassCmd);
    if ((c->flags & kRouteSubdivided) && (c->flags & (kLccbScopeSR | kLccbScopeDM))) {
        const DcfgDomain* dom = c->client != nullptr ? c->client->domain : nullptr;
        // The default is this node's number in the client's domain, or 0 without a domain. A
        // handle that carries a node id overrides it, but only if the domain knows that id; 0xFFFF
        // means it does not.
        uint32_t node = dom != nullptr ? dom->local_node_num : 0;
        qv_resource_handle_t h;
        std::memcpy(&h, cmd + 32, sizeof h);
        if ((h.header_halves[0] & 0x4000) && dom != nullptr) {
            const uint16_t n = get_node_num_from_ID(dom, h.id.id2, h.id.id1);
            if (n != 0xFFFF) node = n;
        }
        target_node(c, node);
    }
    const Area a = area_of(cmd);
    uint8_t* b = body(c, 56 + a.len, 0x400E, count);
    value_area_at(b, 56, a);
    put32(b + 16, kSdType);
    copy8(b + 24, cmd, 56);
    // One handle follows its count: 20 bytes from 36 end at 56, which is where the value area was
    // placed.
    put32(b + 32, 1);
    std::memcpy(b + 36, cmd + 32, sizeof(qv_resource_handle_t));
}

void mcpfmt_refresh_cfg(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    single(count, cmd);
    first_of(c, 4, static_cast<QdefClassData*>(data)->class_index, kCtbClassCmd);
    body(c, 8, 0x400F, count);
}

void mcpfmt_online(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    const auto* d = static_cast<const OnlineData*>(data);
    const bool first = first_of(c, 4, qv::get_le16(cmd + 32) & 0x1FFF, 0);
    const uint32_t k = d != nullptr ? d->count : 0;
    // There is room for at least one node id even when none is given: a count of 0 puts the area
    // at 48 with the slot left unwritten, and a count of 3 puts it at 64. The count at 32 tells
    // the two cases apart.
    const uint32_t at = 40 + 8 * std::max<uint32_t>(k, 1);
    const Area a = area_of(cmd);
    uint8_t* b = body(c, at + a.len, 0x4015, count);
    value_area_at(b, at, a);
    put32(b + 16, kSdType);
    copy8(b + 24, cmd, 56);
    put32(b + 32, k);
    for (uint32_t i = 0; i < k; ++i) qv::put_le64(b + 40 + 8 * i, d->ids[i]);
    named_handle(c, cmd, first);
}

void mcpfmt_offline(const uint8_t* cmd, void*, ctb* c, uint32_t count) {
    const bool first = first_of(c, 4, qv::get_le16(cmd + 32) & 0x1FFF, 0);
    const Area a = area_of(cmd);
    uint8_t* b = body(c, 40 + a.len, 0x4016, count);
    value_area_at(b, 40, a);
    // This word from the client is what moves the later fields 8 bytes behind their places in the
    // reset body.
    put32(b + 16, qv::get_le32(cmd + 52));
    put32(b + 24, kSdType);
    copy8(b + 32, cmd, 56);
    named_handle(c, cmd, first);
}

void mcpfmt_reset(const uint8_t* cmd, void*, ctb* c, uint32_t count) {
    const bool first = first_of(c, 4, qv::get_le16(cmd + 32) & 0x1FFF, 0);
    const Area a = area_of(cmd);
    uint8_t* b = body(c, 32 + a.len, 0x4017, count);
    value_area_at(b, 32, a);
    put32(b + 16, kSdType);
    copy8(b + 24, cmd, 56);
    named_handle(c, cmd, first);
}

void mcpfmt_invoke_action(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    auto* d = static_cast<InvokeData*>(data);
    const bool of_class = (qv::get_le32(cmd + 4) & 0x04000000u) != 0;
    const bool first = first_of(c, 4, d->class_index, of_class ? kCtbClassCmd : 0);
    // Only the first command sets the target, which holds for the whole group. An action on a
    // class goes to the nodes the client listed, not to the scope's local node as class queries
    // do.
    if (first && of_class) {
        auto* nodes = static_cast<NodeRangeList*>(d->node_list);
        target_nodes(c, &nodes, false);
        d->node_list = nodes;
    }
    const Area a = area_of(cmd);
    uint8_t* b = body(c, 40 + a.len, 0x4011, count);
    value_area_at(b, 40, a);
    put32(b + 16, d->action_id);
    put32(b + 24, kSdType);
    copy8(b + 32, cmd, 56);
    if (!of_class) named_handle(c, cmd, first);
}

void mcpfmt_register(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    single(count, cmd);
    auto* d = static_cast<RegisterData*>(data);
    const uint32_t code = qv::get_le32(cmd + 4);
    uint32_t flags = kFlagProcessLocally | kFlagPreStep;
    if (code == 0x44000005) flags |= kCtbClassCmd;
    if (d->nnl != 0) flags |= kFlagNodeNameList;
    first_of(c, 1, d->class_index, flags);
    // Only this code registers by handle; the others are directed by the client's node list.
    if (code != 0x40000004) {
        target_nodes(c, &d->node_list, false);
    } else {
        cmdu_assign_rsrc_hndls(c, cmd + 32, 1);
    }
    // The ids come first, then the expression, then the rearm expression. Two ids, 10 and 7 bytes
    // put the expression at 56 and the rearm at 66, and 73 bytes round to a record of 80.
    const uint32_t expr_at = 48 + 4 * d->count;
    const uint32_t len = round8(uint64_t{expr_at} + d->expr_len + d->rearm_len);
    uint8_t* r = new_record(cmd, len);
    put32(r + 12, CmdView(cmd).word_or(16, kMinus1));
    put32(r + 20, c->seq);
    put32(r + 24, CmdView(cmd).word_or(52, 0));
    r[28] = d->expr_kind;
    put32(r + 32, d->attr_id);
    put32(r + 36, expr_at);
    // kMinus1 rather than 0 marks a missing rearm expression.
    put32(r + 40, d->rearm != nullptr ? expr_at + d->expr_len : kMinus1);
    put32(r + 44, d->count);
    SmallVec<uint32_t, 16> ids(d->ids, d->count);
    sort_ids(ids);
    for (uint32_t i = 0; i < d->count; ++i) put32(r + 48 + 4 * i, ids[i]);
    std::memcpy(r + expr_at, d->expr, d->expr_len);
    if (d->rearm != nullptr) std::memcpy(r + expr_at + d->expr_len, d->rearm, d->rearm_len);
    // Registration by selection needs three entries: the record and the two selection texts, in
    // that order.
    xcb* x = record_list(c, r, len, code == 0x48000003 ? 3 : 1);
    if (code == 0x48000003) {
        // Traced before the texts are handed over, since their pointers are cleared below.
        MCD_TRACE(TRC_MCP, 2, "mcp: registration selections \"%s\" \"%s\"\n", d->rm_select,
                  d->client_select != nullptr ? d->client_select : "no select string");
        add_text(x, d->rm_select);
        d->rm_select = nullptr;
        // A missing client selection becomes an empty text, so the list has both texts at fixed
        // places. It is allocated because the list takes its entries over.
        if (d->client_select == nullptr)
            d->client_select = static_cast<char*>(monitord_malloc_clear(1));
        add_text(x, d->client_select);
        d->client_select = nullptr;
    }
}

void mcpfmt_qevent(const uint8_t* cmd, void*, ctb* c, uint32_t count) {
    single(count, cmd);
    first_of(c, 11, kNoClass, kFlagProcessLocally | kFlagPreStep);
    uint8_t* r = new_record(cmd, 32);
    put32(r + 12, CmdView(cmd).word_or(16, kMinus1));
    r[20] = 'd';
    record_list(c, r, 32, 1);
}

void mcpfmt_unreg(const uint8_t* cmd, void*, ctb* c, uint32_t count) {
    single(count, cmd);
    first_of(c, kCmdKindUnregister, kNoClass, kFlagProcessLocally);
    uint8_t* r = new_record(cmd, 24);
    put32(r + 12, CmdView(cmd).word_or(16, kMinus1));
    record_list(c, r, 24, 1);
}

// ---- validate resource handles ------------------------------------------------------

namespace {

// A handle's (node, class) when it is valid for this session.
bool handle_group(const ctb* c, const qv_resource_handle_t& h, uint16_t* node, uint16_t* cls,
                  uint32_t* flags) {
    *cls = h.header_halves[0] & 0x1FFF;
    if (*cls > CDB_max_class_id || rsrc_class_ctrl_ptrs[*cls] == nullptr) return false;
    // Routing is asked with the session's scope bits alone; the ctb's other flags must not
    // influence it.
    lccb scope{};
    scope.flags = c->flags & kLccbScopes;
    if (mcp_get_routing_type(&scope, *cls, flags, nullptr) != 0) return false;
    *node = 0;
    // Node 0 here means "no particular node": all handles of such a class fall into one group.
    if (!(*flags & kRouteSubdivided)) return true;
    if (h.header_halves[0] & 0x4000) {
        const DcfgDomain* dom = c->client != nullptr ? c->client->domain : nullptr;
        // Without a domain only this node can be meant, so the two halves of the id, id1 on top,
        // must equal its own. The node number stays 0.
        if (dom == nullptr) return (static_cast<uint64_t>(h.id.id1) << 32 | h.id.id2) == node_ID;
        const uint16_t n = get_node_num_from_ID(dom, h.id.id2, h.id.id1);
        *node = n;
        return n != 0xFFFF;
    }
    // Without a node id only a class that is not itself subdivided.
    return !(static_cast<uint16_t>(rsrc_class_ctrl_ptrs[*cls]->head.props) & 0x2000);
}

}  // namespace

void mcpfmt_val_rsrc_handles(const uint8_t* cmd, void*, ctb* c, uint32_t count) {
    single(count, cmd);
    const uint32_t n = qv::get_le32(cmd + 32);
    const auto* handles = cmd + 36;  // inside the command: validated
    // Handles that go to the same node and class. `members` holds indices into the client's array
    // in its order, so the handles are copied only once, into the group's body.
    struct Group {
        uint16_t node, cls;
        uint32_t flags;
        std::vector<uint32_t> members;
    };
    std::vector<Group> groups;
    std::vector<uint32_t> invalid;
    for (uint32_t i = 0; i < n; ++i) {
        qv_resource_handle_t h;
        std::memcpy(&h, handles + 20ull * i, sizeof h);
        uint16_t node, cls;
        uint32_t flags;
        if (!handle_group(c, h, &node, &cls, &flags)) {
            invalid.push_back(i);
            continue;
        }
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& x) { return x.node == node && x.cls == cls; });
        // The first handle's flags serve the whole group: they depend on scope and class alone,
        // which its members share. The iterator is taken from insert because growth of the vector
        // invalidates the old one.
        if (g == groups.end()) g = groups.insert(groups.end(), Group{node, cls, flags, {}});
        g->members.push_back(i);
    }
    first_of(c, 9, kNoClass, kFlagProcessLocally);
    const auto gn = static_cast<uint32_t>(groups.size());
    // The stated length counts 16 bytes for each group, and one group's worth even when there is
    // none: 0 and 1 both give 40, 3 give 72. It is not the size of the memory, which is computed
    // separately below.
    const uint32_t len = gn == 0 ? 40 : 24 + 16 * gn;
    // The record holds daemon addresses: it never leaves the daemon.
    const size_t bytes = sizeof(ValHandlesRecord) + sizeof(ValHandlesGroup) * gn;
    auto* r = static_cast<ValHandlesRecord*>(monitord_malloc_clear(bytes));
    r->length = len;
    r->code = qv::get_le32(cmd + 4);
    r->id = qv::get_le32(cmd + 8);
    r->invalid_count = static_cast<uint32_t>(invalid.size());
    r->group_count = gn;
    // Two entries besides the groups: the record itself and the list of invalid handles.
    xcb* x = record_list(c, reinterpret_cast<uint8_t*>(r), static_cast<uint32_t>(bytes),
                         static_cast<int>(2 + gn));
    const uint32_t invalid_len = static_cast<uint32_t>(20 * invalid.size());
    auto* bad = static_cast<uint8_t*>(monitord_malloc_clear(invalid_len == 0 ? 1 : invalid_len));
    for (size_t i = 0; i < invalid.size(); ++i)
        std::memcpy(bad + 20 * i, handles + 20ull * invalid[i], 20);
    // With nothing invalid the entry still has a buffer, of size 1 with 0 bytes in use, so the
    // groups' bodies always start at entry 2.
    x->e[x->used++] = {invalid_len == 0 ? 1 : invalid_len, bad, invalid_len};
    // The record points to the very buffer the list entry carries, so it is valid only as long as
    // the list's entries are; the same goes for the group bodies below.
    r->invalid = reinterpret_cast<qv_resource_handle_t*>(bad);
    for (uint32_t g = 0; g < gn; ++g) {
        const auto m = static_cast<uint32_t>(groups[g].members.size());
        // Two handles need 12 + 40 = 52 bytes and make a body of 56.
        const uint32_t blen = round8(12 + 20ull * m);
        auto* b = static_cast<uint8_t*>(monitord_malloc_clear(blen));
        put32(b, blen);
        qv::put_le16(b + 4, 0x4001);
        put32(b + 8, m);
        for (uint32_t k = 0; k < m; ++k)
            std::memcpy(b + 12 + 20 * k, handles + 20ull * groups[g].members[k], 20);
        x->e[x->used++] = {blen, b, blen};
        r->groups[g] = {groups[g].node, groups[g].cls, groups[g].flags, blen, b};
    }
}
