// Enqueueing commands to other nodes.  The peer command message is built
// once per ctb; every node's block has its own fragment headers (its own
// message number and index) pointing at slices of that one message, and,
// for commands on resources served elsewhere, at slices of the node's own
// packed handle entries.  Every check here guards the daemon's own blocks,
// never peer input: a broken one is an internal error.
#include "mcd_cmdsend.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "mcd_cdb.h"
#include "mcd_ereg.h"
#include "mcd_peermsg.h"

namespace {

constexpr uint32_t kScopeSR = 0x40000000;
constexpr uint32_t kScopeDM = 0x80000000;
constexpr uint32_t kSubdivided = 0x2000;
constexpr uint32_t kClassCmd = 0x08;
constexpr uint32_t kUnregOneNode = 0x800;
constexpr uint32_t kEntryRefreshBits = 0x1C0;  // registration refresh state, bits 6-8
constexpr uint32_t kEntryRefreshed = 0x100;
constexpr uint8_t kKindRegister = 1;
constexpr uint8_t kKindRmCommand = 4;
constexpr uint8_t kKindPeerUnreg = 10;
constexpr uint8_t kKindQueryEvent = 11;
constexpr uint32_t kHandleBufHead = 8;  // {capacity, count}

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }

int domain_of(const ctb* c) {
    CMDSEND_ASSERT(c->flags & (kScopeSR | kScopeDM), c->index, c->flags, "ctb without a scope");
    return (c->flags & kScopeSR) ? DOM_SR : DOM_DD;
}

uint32_t local_node(const ctb* c) {
    return (c->flags & kScopeSR) ? static_cast<uint32_t>(node_number_SR)
                                 : cluster_domain_info[DOM_DD].local_node_num;
}

uint32_t single_node(const ctb* c) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->node_list));
}

// Whether a registration's set of nodes it was sent to holds `n`.
bool reg_sent_to(const RegNodeSets& sets, uint32_t n) {
    if (sets.flags & kRegDirect1) return sets.maps[0] == n;
    return check_node_in_nlm(reinterpret_cast<const nlm*>(sets.maps[0]), n) != 0;
}

// The fragments' header buffer: the fields every fragment of the block
// shares, and its own number, payload and handle slice.
uint8_t* new_header(const smb* s, uint16_t number, uint32_t payload, uint16_t refresh) {
    auto* h = static_cast<uint8_t*>(monitord_malloc_clear(kPeerHeaderSize));
    PeerHdr hdr{};
    hdr.one = 1;
    hdr.order = kLocalOrder;
    hdr.one2 = 1;
    hdr.kind = PEER_COMMAND;
    hdr.msg_number = s->seq;
    hdr.incarnation = daemon_incarnation;
    hdr.msg_index = s->index & 0xFFFF;
    hdr.frag_number = number;
    hdr.data_len = payload;
    hdr.refresh = refresh;
    std::memcpy(h, &hdr, sizeof hdr);
    return h;
}

PeerHdr* header_of(xcb* f) { return static_cast<PeerHdr*>(f->e[0].buf); }

// A fragment: a header and up to two slices of someone else's buffers.
xcb* add_fragment(smb* s, uint32_t payload, uint16_t refresh) {
    xcb* f = alloc_xcb_entries(nullptr, 3);
    f->kind = XCB_TO_PEER;
    f->owner = s;
    ++s->frag_count;
    f->e[0] = {kPeerHeaderSize, new_header(s, s->frag_count, payload, refresh), kPeerHeaderSize};
    f->used = 1;
    f->total_len = kPeerHeaderSize;
    xcb** at = &s->msgs;
    while (*at != nullptr) at = &(*at)->next;
    *at = f;
    return f;
}

void add_slice(xcb* f, const uint8_t* p, uint32_t len) {
    CMDSEND_ASSERT(f->used < f->allocated, f->used, len, "fragment full");
    f->e[f->used++] = {0, const_cast<uint8_t*>(p), len};
    f->total_len += len;
}

xcb* last_fragment(smb* s) {
    xcb* f = s->msgs;
    while (f != nullptr && f->next != nullptr) f = f->next;
    return f;
}

// Packs the node's handle entries into the block: into the room left in the
// last command fragment, then into fragments of their own.  Entries ride
// behind the command only where their offset stays 8-aligned, as receivers
// read them.
void pack_entries(smb* s) {
    const uint8_t* buf = s->rh_buf;
    const uint32_t total = get32(buf + 4);
    const uint8_t* entries = buf + kHandleBufHead;
    uint32_t done = 0;
    xcb* last = last_fragment(s);
    PeerHdr* h = header_of(last);
    const uint32_t payload = h->data_len;
    if (total != 0 && payload + kRhEntrySize <= kPeerFragData &&
        (payload + kPeerHeaderSize) % 8 == 0) {
        const uint32_t fit = std::min(total, (kPeerFragData - payload) / kRhEntrySize);
        h->rh_offset = static_cast<uint16_t>(payload + kPeerHeaderSize);
        h->rh_count = static_cast<uint16_t>(fit);
        add_slice(last, entries, fit * kRhEntrySize);
        done = fit;
    }
    while (done < total) {
        const uint32_t n = std::min(total - done, kRhEntriesPerFrag);
        xcb* f = add_fragment(s, 0, 0);
        PeerHdr* fh = header_of(f);
        fh->rh_offset = kPeerHeaderSize;
        fh->rh_count = static_cast<uint16_t>(n);
        add_slice(f, entries + size_t{done} * kRhEntrySize, n * kRhEntrySize);
        done += n;
    }
}

// Every node answers every command of the group once.
void count_responses(ctb* c, uint32_t nodes) {
    if (c->kind == kKindRegister) return;
    c->outstanding += static_cast<int>(nodes * c->cmd_count);
    for (uint32_t i = 0; i < c->cmd_count; ++i) c->slots[i].w[2] += nodes;
}

}  // namespace

// ---- the peer command message ---------------------------------------------------------

void cmd_fmt_sm_command(ctb* c) {
    const xcb* x = c->cmd_list;
    CMDSEND_ASSERT(x != nullptr && x->used != 0, c->index, c->kind, "command without its list");
    uint32_t entries = x->used;
    if (c->kind == kKindRmCommand) {
        // The last buffer of a full list is held for the targets.
        if (x->used == x->allocated) --entries;
    } else {
        CMDSEND_ASSERT(c->cmd_count == 1, c->index, c->cmd_count, "internal command of a group");
    }
    uint64_t copied = 0;
    for (uint32_t i = 0; i < entries; ++i) copied += x->e[i].len;
    // The records of kinds other than 4 may end in a text of any length:
    // they are padded, the receiver reads their own length words.
    const uint32_t l4 = c->kind == kKindRmCommand ? static_cast<uint32_t>(copied)
                                                  : round8(static_cast<uint32_t>(copied));
    CMDSEND_ASSERT(copied < (1u << 24) && l4 % 8 == 0, static_cast<uint32_t>(copied), c->kind,
                   "command data length");
    const uint32_t l1 = c->locale_len;
    const uint32_t l2 = c->identity != nullptr ? c->identity[0] : 0;
    const uint32_t l3 = round8(2u * c->cmd_count);
    const uint32_t size = kCmdSectionSize + l1 + l2 + l3 + l4;
    auto* m = static_cast<uint8_t*>(monitord_malloc_clear(size));
    PeerCmdSection sec{};
    sec.class_id = c->class_index;
    sec.flags = static_cast<uint16_t>((c->flags & 0x600C) | ((c->flags >> 20) & 0x0F00));
    sec.kind = c->kind;
    sec.version = c->pver;
    sec.length = kCmdSectionSize;
    sec.cmd_count = c->cmd_count;
    sec.len_words = 4;
    sec.locale_len = l1;
    sec.identity_len = l2;
    sec.rows_len = l3;
    sec.body_len = l4;
    std::memcpy(m, &sec, sizeof sec);
    uint8_t* at = m + kCmdSectionSize;
    if (l1 != 0) std::memcpy(at, c->locale, l1);
    at += l1;
    if (l2 != 0) std::memcpy(at, c->identity, l2);
    at += l2;
    for (uint32_t i = 0; i < c->cmd_count; ++i) put16(at + 2 * i, ctb_slot_row(c->slots[i]));
    at += l3;
    uint8_t* body = at;
    for (uint32_t i = 0; i < entries; ++i) {
        if (x->e[i].len != 0) std::memcpy(at, x->e[i].buf, x->e[i].len);
        at += x->e[i].len;
    }
    CMDSEND_ASSERT(l4 - (at - body) < 8, l4, static_cast<uint32_t>(at - body), "command buffers");
    if (c->kind == kKindRegister || c->kind == kKindQueryEvent) {
        // Peers know the registration by this daemon's ctb index.
        CMDSEND_ASSERT(l4 >= 20, l4, c->kind, "registration record");
        put32(body + 12, get32(body + 16));
    } else if (c->kind == kKindRmCommand) {
        CMDSEND_ASSERT(l4 >= 4, l4, c->kind, "command packet");
        put32(body, 0x02000000u | l4);
    }
    c->peer_msg = m;
    c->peer_msg_len = size;
    MCD_TRACE(TRC_CMDPROC, 1, "cmdsend: ctb %u peer message %u bytes (kind %u, %u commands)\n",
              c->index & 0xFFFF, size, c->kind, c->cmd_count);
}

// ---- blocks ---------------------------------------------------------------------------

smb* start_enqueue(ctb* c, uint32_t node, uint16_t refresh) {
    const int d = domain_of(c);
    CMDSEND_ASSERT(c->peer_msg != nullptr, c->index, node, "no peer message");
    smb* s = alloc_smb();
    smb** at = &c->smbs;
    while (*at != nullptr) at = &(*at)->next;
    *at = s;
    s->owner = c;
    CMDSEND_ASSERT(node < cluster_domain_info[d].slot_count, node,
                   cluster_domain_info[d].slot_count, "node beyond the domain's slots");
    s->node = static_cast<uint16_t>(node);
    s->domain = static_cast<uint16_t>(d);
    if (c->kind == kKindRegister) {
        ++c->outstanding;
        s->flags |= kSmbRegistration;
        const auto* reg = static_cast<const ereg*>(c->ereg);
        if ((c->flags & kClassCmd) && reg != nullptr) {
            if (c->flags & kSubdivided) {
                if (reg_sent_to(reg->nodes, node)) refresh = 1;
            } else if (reg->flags & kEregClassRefresh) {
                refresh = 1;
            }
        }
    }
    uint32_t at_byte = 0;
    do {
        const uint32_t n = std::min(kPeerFragData, c->peer_msg_len - at_byte);
        xcb* f = add_fragment(s, n, refresh);
        add_slice(f, c->peer_msg + at_byte, n);
        at_byte += n;
    } while (at_byte < c->peer_msg_len);
    return s;
}

void complete_enqueue(smb* s) {
    uint16_t last = 0;
    for (xcb* f = s->msgs; f != nullptr; f = f->next) {
        PeerHdr* h = header_of(f);
        h->frag_count = s->frag_count;
        last = h->frag_number;
    }
    CMDSEND_ASSERT(last == s->frag_count && last != 0, last, s->frag_count, "fragment count");
    MCD_TRACE(TRC_CMDPROC, 1, "cmdsend: smb %u to node %u of domain %u, %u fragments\n",
              s->index & 0xFFFF, s->node, s->domain, s->frag_count);
    pci_enqueue_smb(s);
}

// ---- the node forms -------------------------------------------------------------------

uint32_t cmd_enq_via_node_number(ctb* c) {
    complete_enqueue(start_enqueue(c, single_node(c), 0));
    return 1;
}

uint32_t cmd_enq_via_node_list(ctb* c) {
    const auto* l = static_cast<const NodeRangeList*>(c->node_list);
    CMDSEND_ASSERT(l != nullptr, c->index, c->flags, "no node list");
    const uint32_t local = local_node(c);
    uint32_t sent = 0;
    for (uint32_t i = 0; i < l->count; ++i) {
        for (uint32_t n = l->r[i].first; n <= l->r[i].last; ++n) {
            if (n == local) continue;
            complete_enqueue(start_enqueue(c, n, 0));
            ++sent;
        }
    }
    return sent;
}

uint32_t cmd_enq_via_node_list_map(ctb* c, bool own_map) {
    const nlm* map = nullptr;
    if (own_map) {
        map = static_cast<const nlm*>(c->node_list);
    } else {
        const rsrc_class_ctrl* cls =
            c->class_index <= CDB_max_class_id ? rsrc_class_ctrl_ptrs[c->class_index] : nullptr;
        CMDSEND_ASSERT(cls != nullptr, c->class_index, c->index, "command without its class");
        map = static_cast<const nlm*>((c->flags & kScopeSR) ? cls->sr_nlm : cls->dm_nlm);
    }
    CMDSEND_ASSERT(map != nullptr, c->class_index, c->flags, "no node list map");
    (void)domain_of(c);
    // A registration skips the nodes it is already registered with.
    uint32_t skip = 0xFFFFFFFFu;
    const nlm* done = nullptr;
    const auto* reg = static_cast<const ereg*>(c->ereg);
    if (c->kind == kKindRegister && !own_map && reg != nullptr) {
        if (reg->nodes.flags & kRegDirect1) {
            skip = static_cast<uint32_t>(reg->nodes.maps[0]);
        } else {
            done = reinterpret_cast<const nlm*>(reg->nodes.maps[0]);
        }
    }
    const uint32_t local = local_node(c);
    uint32_t sent = 0;
    for (int32_t w = 0; w < map->words; ++w) {
        uint32_t bits = map->w[w];
        if (done != nullptr && w < done->words) bits &= ~done->w[w];
        for (uint32_t b = 0; bits != 0 && b < 32; ++b) {
            if (!(bits & (1u << b))) continue;
            const uint32_t n = 32u * static_cast<uint32_t>(w) + b;
            if (n == local || n == skip) continue;
            complete_enqueue(start_enqueue(c, n, 0));
            ++sent;
        }
    }
    return sent;
}

namespace {

// One node's share of a command's remote handles while they are sorted.
struct NodeShare {
    uint32_t node;
    uint32_t count = 0;
    uint8_t* buf = nullptr;
    rhcl* list = nullptr;
    uint16_t refresh = 0;
};

// The node's share, found through `at` (by node number, -1 none yet).
NodeShare& share_of(std::vector<NodeShare>& shares, std::vector<int32_t>& at, uint32_t node) {
    if (node >= at.size()) at.resize(node + 1, -1);
    if (at[node] < 0) {
        at[node] = static_cast<int32_t>(shares.size());
        shares.push_back(NodeShare{node});
    }
    return shares[static_cast<size_t>(at[node])];
}

}  // namespace

uint32_t cmd_enq_via_rsrc_hndls(ctb* c) {
    (void)domain_of(c);
    auto* remote = static_cast<rhcl*>(c->lists[1]);
    CMDSEND_ASSERT(remote != nullptr, c->index, c->flags, "no remote handle list");
    // First pass: the entries per node, in the order the nodes first appear.
    std::vector<NodeShare> shares;
    std::vector<int32_t> at;
    for (uint32_t i = 0; i < remote->count; ++i)
        ++share_of(shares, at, remote->e[i].w2 & 0xFFFF).count;
    for (uint32_t i = 0; i < remote->count; ++i) {
        const RhclEntry& e = remote->e[i];
        NodeShare& s = share_of(shares, at, e.w2 & 0xFFFF);
        if (s.buf == nullptr) {
            s.buf = static_cast<uint8_t*>(
                monitord_malloc_clear(kHandleBufHead + size_t{s.count} * kRhEntrySize));
            put32(s.buf, s.count);
            s.list = alloc_rhcl(s.count);
        }
        uint16_t wire_flags = static_cast<uint16_t>((e.w1 & kEntryRefreshBits) >> 6);
        if (c->kind == kKindRegister) {
            if (c->flags & kSubdivided) {
                // A handle served elsewhere is listed only once its node
                // reported it: not listed is no refresh.
                const int r = c->ereg != nullptr ? reg_set_refresh_state(c, &e.cb->handle, 2) : -1;
                if (r == -1)
                    MCD_TRACE(TRC_CMDPROC, 1, "cmdsend: ctb %u handle %u not listed yet\n",
                              c->index & 0xFFFF, i);
                if (r != -1 && (r & 0x4)) {
                    s.refresh = 1;
                    wire_flags |= 0x4;
                }
            } else {
                s.refresh = (e.w1 & kEntryRefreshed) ? 1 : 0;
            }
        }
        const uint32_t n = get32(s.buf + 4);
        uint8_t* w = s.buf + kHandleBufHead + size_t{n} * kRhEntrySize;
        std::memcpy(w, &e.cb->handle, kHandleSize);
        put16(w + 20, static_cast<uint16_t>(e.w1 >> 16));
        put16(w + 22, wire_flags);
        put32(s.buf + 4, n + 1);
        s.list->e[s.list->count++] = e;
    }
    uint32_t blocks = 0;
    for (NodeShare& sh : shares) {
        smb* s = start_enqueue(c, sh.node, sh.refresh);
        if (c->kind == kKindPeerUnreg) ++c->outstanding;
        s->rh_buf = sh.buf;
        s->handles = sh.list;  // the block owns the node's list now
        pack_entries(s);
        complete_enqueue(s);
        ++blocks;
    }
    CMDSEND_ASSERT(blocks == shares.size(), blocks, static_cast<uint32_t>(shares.size()),
                   "node without a block");
    // The references moved to the blocks' lists.
    remote->count = 0;
    free_rhcl(remote);
    c->lists[1] = nullptr;
    return blocks;
}

// ---- the pass -------------------------------------------------------------------------

void cmd_send_cmds(ctb* const* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        ctb* c = list[i];
        // A command without a domain's scope has no other nodes: a
        // client's command never ends the daemon.
        if (!(c->flags & (kScopeSR | kScopeDM))) {
            MCD_TRACE(TRC_CMDPROC, 1, "cmdsend: ctb %u without a scope, not sent (flags 0x%08x)\n",
                      c->index & 0xFFFF, c->flags);
            continue;
        }
        if (c->peer_msg == nullptr) cmd_fmt_sm_command(c);
        if (c->lists[1] != nullptr) {
            // Their responses were counted when the handles were assigned.
            cmd_enq_via_rsrc_hndls(c);
            continue;
        }
        uint32_t nodes;
        if (c->kind == kCmdKindUnregister) {
            nodes = (c->flags & kUnregOneNode) ? cmd_enq_via_node_number(c)
                                               : cmd_enq_via_node_list_map(c, true);
        } else if (c->flags & kCtbSingleNode) {
            nodes = cmd_enq_via_node_number(c);
        } else if (c->node_list != nullptr) {
            nodes = cmd_enq_via_node_list(c);
        } else {
            nodes = cmd_enq_via_node_list_map(c, false);
        }
        count_responses(c, nodes);
    }
}
