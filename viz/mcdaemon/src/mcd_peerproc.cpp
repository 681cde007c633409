// Processing of complete peer messages: a peer's command becomes a ctb of
// this daemon owned by the peer's pseudo-client and goes through local
// command processing; responses, select-and-monitor responses and rejects
// are matched to the smb or ctb they answer and passed on to the client
// that waits.
//
// A peer's message is hostile input.  The transport converted the header,
// the command section, the prefixes and trailers of responses and checked
// every count and offset of the parts it knows; what this file reads beyond
// (response words, indexes into this daemon's tables, command rows) is
// checked here before any state changes.  A message that breaks the rules
// of the peer format is traced and dropped and leaves everything as it was.
#include <cstring>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_fetch.h"
#include "mcd_handles.h"
#include "mcd_inst.h"
#include "mcd_peer.h"
#include "mcd_peerloss.h"
#include "mcd_redirect.h"
#include "mcd_sami.h"
#include "mcd_validate.h"
#include "wireconv/qv_pmsg.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kEventBit = 0x20000000u;
constexpr uint32_t kRegAnswerBit = 0x40000000u;
constexpr uint32_t kErrRedirected = 0x40015;
constexpr uint32_t kErrNoResources = 0x40008;
constexpr uint32_t kErrNotInstalled = 0x40017;
constexpr uint16_t kTrailerLast = 0x1;
constexpr uint16_t kTrailerRedirect = 0x2;
constexpr uint32_t kRspLast = 0x1;
constexpr uint32_t kRspRedirected = 0x2;
constexpr uint32_t kSlotHandleResponse = 0x4;
constexpr uint32_t kRhEntryAnswered = 0x1;
constexpr uint32_t kRhEntryStarted = 0x2;
constexpr uint32_t kFlagsDaemonOrEnum = kCtbDaemonMade | kCtbEnumOutstanding;
// A response's words the receiver reads.
constexpr uint32_t kRspMin = 56;
constexpr uint32_t kRspEnumCount = 80;
constexpr uint32_t kRspEnumHandles = 84;
// Records of the daemon's internal commands a peer's body is read as.
constexpr uint32_t kDqueryIds = 24;
constexpr uint32_t kSamiBody = 24;
constexpr uint32_t kQeventRecord = 32;
// Catalogue messages of the failures a peer reports.
constexpr int MSG_ENUM_RM_ENDED = 129;     // 2610-412
constexpr int MSG_ENUM_ERROR = 130;        // 2610-413
constexpr int MSG_NO_PERMISSION = 135;     // 2610-418
constexpr int MSG_NOT_AVAILABLE_ON = 156;  // 2610-426
constexpr int MSG_NOT_INSTALLED_ON = 159;  // 2610-429

uint32_t rd32(const uint8_t* p, bool swap) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}
void wr32(uint8_t* p, uint32_t v, bool swap) {
    if (swap) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
uint16_t rd16(const uint8_t* p, bool swap) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return swap ? __builtin_bswap16(v) : v;
}

// A resource handle in this machine's order (u16, u16, four u32).
qv_resource_handle_t native_handle(const uint8_t* p, bool swap) {
    uint8_t b[sizeof(qv_resource_handle_t)];
    std::memcpy(b, p, sizeof b);
    if (swap) {
        uint16_t h[2] = {rd16(p, true), rd16(p + 2, true)};
        std::memcpy(b, h, 4);
        for (int i = 0; i < 4; ++i) {
            const uint32_t w = rd32(p + 4 + 4 * i, true);
            std::memcpy(b + 4 + 4 * i, &w, 4);
        }
    }
    qv_resource_handle_t h;
    std::memcpy(&h, b, sizeof h);
    return h;
}

int domain_of(const lccb* s) { return s->domain != nullptr ? s->domain->index : DOM_SR; }

const char* peer_node_name(const lccb* s) {
    const char* name = get_node_name_from_number(domain_of(s), s->node_number);
    if (name != nullptr && std::strcmp(name, kUnknownNodeName) != 0) return name;
    return s->node_name != nullptr ? s->node_name : kUnknownNodeName;
}

// The ctb a peer names by index and number, or null.
ctb* ctb_named(uint32_t index, uint32_t number) {
    if (index > 0xFFFF) return nullptr;
    auto* c = static_cast<ctb*>(ptr_for_index(ctb_index_table, static_cast<uint16_t>(index)));
    return c != nullptr && c->eye == kCtbEye && c->seq == number ? c : nullptr;
}

smb* smb_named(uint32_t index, uint32_t number) {
    if (index > 0xFFFF) return nullptr;
    auto* m = static_cast<smb*>(ptr_for_index(smb_index_table, static_cast<uint16_t>(index)));
    return m != nullptr && m->eye == kSmbEye && m->seq == number ? m : nullptr;
}

// The message block a peer answers, acknowledges or refuses: only one that
// went to that very node.  A block's index and number say nothing of its
// node, and the numbers are handed out in turn, so another node could
// otherwise answer or refuse in the name of a node it is not.
smb* smb_sent_to(const lccb* s, uint32_t index, uint32_t number) {
    smb* m = smb_named(index, number);
    if (m == nullptr || m->node != s->node_number || m->domain != domain_of(s)) return nullptr;
    return m;
}

// A registration of this daemon that a peer's event or report may address.
bool live_registration(const ctb* c) {
    return c != nullptr && c->kind == 1 && c->ereg != nullptr &&
           static_cast<const ereg*>(c->ereg)->eye == kEregEye && c->cmd_list != nullptr &&
           c->cmd_list->used > 0 && c->cmd_list->e[0].len >= kRegSeq + 4 &&
           c->class_index <= CDB_max_class_id && rsrc_class_ctrl_ptrs[c->class_index] != nullptr;
}

// Whether the peer is a node a registration's select-and-monitor went to:
// one its selection targets, in the registration's scope.
bool sami_target(const ctb* c, const lccb* s) {
    return reg_targets_node(c, s->node_number) && reg_hears_from(c, domain_of(s), s->node_number);
}

void drop(const char* why, uint32_t a, uint32_t b) {
    MCD_TRACE(TRC_PCI, 1, "pci: peer message dropped: %s (%u, %u)\n", why, a, b);
}

// Releases one of the owner's references (responses it still expects).
void release_owner(ctb* c) {
    if (c->outstanding > 0) --c->outstanding;
    free_ctb_check(c);
}

// ---- commands -------------------------------------------------------------------------

bool command_kind_sent(uint8_t kind) {
    switch (kind) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 10:
        case 11:
            return true;
        default:
            return false;
    }
}

bool class_known(uint16_t id) {
    return id <= CDB_max_class_id && rsrc_class_ctrl_ptrs[id] != nullptr;
}

// What a command's parts are, found in the converted message.
struct CmdParts {
    PeerCmdSection sec;
    uint32_t cmds;
    const uint8_t* locale;
    const uint8_t* identity;
    const uint8_t* rows;
    const uint8_t* body;
};

bool split_command(const PeerMessage* m, CmdParts* p) {
    const size_t len = m->data.size();
    if (len < sizeof(PeerCmdSection)) return false;
    std::memcpy(&p->sec, m->data.data(), sizeof p->sec);
    const PeerCmdSection& s = p->sec;
    const uint64_t at_loc = s.length, at_id = at_loc + s.locale_len,
                   at_rows = at_id + s.identity_len, at_body = at_rows + s.rows_len;
    if (s.length < sizeof(PeerCmdSection) || at_body + s.body_len > len) return false;
    p->cmds = s.cmd_count & 0xFFFF;
    if (s.rows_len < 2ull * p->cmds) return false;
    const uint8_t* d = m->data.data();
    p->locale = d + at_loc;
    p->identity = s.identity_len != 0 ? d + at_id : nullptr;
    p->rows = d + at_rows;
    p->body = d + at_body;
    return true;
}

// A command for a class this node does not have.  Ends and
// unregistrations of something this node never had are not answered; the
// others get a reject naming the message (a select-and-monitor command
// names the registration it carries).
void reject_cmd(lccb* s, const PeerMessage* m, const CmdParts& p,
                const char* end_dropped = "end for an unknown class") {
    const uint8_t kind = p.sec.kind;
    if (kind == 7 || kind == 8 || kind == 10) return drop(end_dropped, p.sec.class_id, kind);
    uint32_t index = m->hdr.msg_index, number = m->hdr.msg_number;
    if (kind == 6) {
        if (p.sec.body_len < 12) return drop("select-and-monitor record", 0, 0);
        index = rd32(p.body + 4, false);
        number = rd32(p.body + 8, false);
    }
    PeerMsgId id{PEER_REJECT, next_sequence(), daemon_incarnation, 0, 0};
    std::vector<PeerFrag> f;
    f.push_back(peer_build_reject(id, index, number, p.sec.class_id, kind));
    pci_enqueue_frags(domain_of(s), s->node_number, std::move(f), nullptr);
    MCD_TRACE(TRC_PCI, 1, "pci: command %u/%u of node %u for class %u (kind %u) rejected\n", index,
              number, s->node_number, p.sec.class_id, kind);
}

// A client identity record as the security part makes it: one identity,
// its network name and the mapped name (when there is one) ending inside
// the record, the host part inside the network name.
bool identity_ok(const uint8_t* p, uint32_t len) {
    if (len < 20 || len % 4 != 0) return false;
    uint32_t w[5];
    std::memcpy(w, p, sizeof w);
    if (w[0] != len || w[1] != 1 || w[4] == 0 || w[4] > len - 20) return false;
    const char* text = reinterpret_cast<const char*>(p + 20);
    const size_t net = strnlen(text, w[4]);
    if (net == w[4] || w[2] > net) return false;
    if (w[3] == 0) return true;
    return w[3] == net + 1 && w[3] < w[4] && strnlen(text + w[3], w[4] - w[3]) < w[4] - w[3];
}

// A registration record as the format step makes it: its length inside
// the body, its expressions (offsets from its start, -1 none) ending
// inside it and compiling for the class, as a client's were checked.
bool registration_ok(const uint8_t* rec, uint32_t body_len, uint16_t class_id) {
    if (body_len < kRegPattrIds) return false;
    const uint32_t len = rd32(rec, false);
    if (len < kRegPattrIds || len > body_len) return false;
    const uint32_t pattrs = rd32(rec + kRegPattrCount, false);
    if (pattrs > (len - kRegPattrIds) / 4) return false;
    const char kind = static_cast<char>(rec[kRegKind]);
    if (kind != 'd' && kind != 'D') return false;
    // The persistent attributes cached for it index the instances' caches.
    const rsrc_class_ctrl* rc = rsrc_class_ctrl_ptrs[class_id];
    const CdbPattr* table = kind == 'D' ? rc->class_pattrs : rc->rsrc_pattrs;
    const uint32_t n = rc->head.counts[kind == 'D' ? mccdb::kPattrClass : mccdb::kPattrRsrc];
    for (uint32_t i = 0; i < pattrs; ++i) {
        const uint32_t id = rd32(rec + kRegPattrIds + 4 * i, false);
        bool found = kind == 'd' && rc->nodeids_id >= 0 && rc->node_name_list.attr_id == id;
        for (uint32_t k = 0; k < n && !found; ++k) found = table[k].attr_id == id;
        if (!found) return false;
    }
    for (const uint32_t at : {kRegExprOff, kRegRearmOff}) {
        const uint32_t off = rd32(rec + at, false);
        if (off == kNone) continue;
        if (off < kRegPattrIds || off >= len || std::memchr(rec + off, '\0', len - off) == nullptr)
            return false;
        const char* text = reinterpret_cast<const char*>(rec + off);
        // An empty re-arm expression is none; the expression is compiled.
        if (*text == '\0' && at == kRegRearmOff) continue;
        cu_expr_t* e = mcp_compile_event_expr(class_id, kind, text);
        if (e == nullptr) return false;
        cu_free_expr_1(e, &monitord_mem_funcs);
    }
    return true;
}

// A dynamic-attribute query record as formatting makes it: its kind, the
// attribute ids inside the record, each an attribute of that kind of the
// class (the instances are indexed by it).
bool dattr_query_ok(const uint8_t* rec, uint32_t body_len, uint16_t class_id) {
    if (body_len < kDqueryIds) return false;
    const char kind = static_cast<char>(rec[12]);
    if (kind != 'd' && kind != 'D') return false;
    const uint32_t n = rd32(rec + 20, false);
    if (n == 0 || n > (body_len - kDqueryIds) / 4) return false;
    uint32_t attrs = 0;
    const CdbDattr* a = inst_dattrs(rsrc_class_ctrl_ptrs[class_id], kind, &attrs);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = rd32(rec + kDqueryIds + 4 * i, false);
        bool found = false;
        for (uint32_t k = 0; k < attrs && !found; ++k) found = a[k].attr_id == id;
        if (!found) return false;
    }
    return true;
}

// A select-and-monitor command (or its end): its selection, when it has
// one, a text ending inside the body.
bool sami_cmd_ok(const uint8_t* body, uint32_t body_len) {
    if (body_len < kSamiBody) return false;
    const uint32_t sel = rd16(body + 16, false);
    return sel == 0 || (uint64_t{kSamiCmdHead} + sel < body_len && body[kSamiCmdHead + sel] == 0 &&
                        strnlen(reinterpret_cast<const char*>(body + kSamiCmdHead), sel) == sel);
}

// Checks everything of the command a ctb will be built from; a reason
// when it cannot be used.
const char* command_unusable(const PeerMessage* m, const CmdParts& p) {
    const PeerCmdSection& s = p.sec;
    if (p.cmds == 0) return "command without commands";
    if (s.locale_len < 36) return "locale block";
    // The library reads the block to its own length word.
    if (rd32(p.locale, false) > s.locale_len) return "locale block";
    {
        std::vector<uint8_t> copy(p.locale, p.locale + s.locale_len);
        const char* name = nullptr;
        if (qv_pmsg_get_locale_1(copy.data(), 5, &name) != 0 || name == nullptr)
            return "locale block";
    }
    // Commands checked against the ACL carry the identity of the client
    // they came from: without one they would run with the daemon's rights.
    const bool checked = s.kind == 1 || s.kind == 2 || s.kind == 4 || s.kind == 11;
    if (p.identity == nullptr ? checked : !identity_ok(p.identity, s.identity_len))
        return "identity block";
    // The daemon's own commands (select-and-monitor and its end, the
    // remote and the proxy unregister) carry row 0: no client command
    // table row is theirs, and none answers them.
    const bool own = s.kind == 6 || s.kind == 7 || s.kind == 8 || s.kind == 10;
    for (uint32_t i = 0; i < p.cmds; ++i) {
        const uint16_t row = rd16(p.rows + 2 * i, false);
        if ((row == 0 && !own) || row >= kCmdTableRows) return "command row";
        // Answers per command are built by the row's builder, which takes
        // the target the row's command has: the class's own handle for a
        // class command, a resource's for one on resources.
        if (s.kind == 2 || s.kind == 4 || s.kind == 11) {
            CmdBuildError* const build = cmd_vgf_funcs[row].build_error;
            if (build == nullptr) return "command row";
            const bool class_rows = build == mcpgce_enumerate || build == mcpgce_define_rsrc ||
                                    build == mcpgce_refresh_cfg;
            if ((s.flags & kCtbClassCmd) ? build == mcpgce_online : class_rows)
                return "command row for the target";
        }
    }
    if (s.kind == 4) {
        // The manager's command group: its length, its command count and
        // the header words command processing fills in.
        if (s.body_len < 56 + 8ull * p.cmds) return "command group";
        const uint32_t total = rd32(p.body, false) & ~0x2000000u;
        if (total < 56 + 8ull * p.cmds || total > s.body_len || rd32(p.body + 20, false) != p.cmds)
            return "command group";
    } else if (s.body_len < 24) {
        return "command record";
    }
    if (s.kind == 1 && !registration_ok(p.body, s.body_len, s.class_id))
        return "registration record";
    // A registration is routed here again (a widening, a node that comes
    // back) by the routing its class has, which the sending hub always
    // names: without it the routing pass takes it for an internal error.
    if (s.kind == 1 && !(s.flags & (kCtbSubdivided | kCtbGlobalized)))
        return "registration routing";
    if (s.kind == 2 && !dattr_query_ok(p.body, s.body_len, s.class_id)) return "query record";
    if ((s.kind == 6 || s.kind == 7) && !sami_cmd_ok(p.body, s.body_len))
        return "select-and-monitor record";
    // Query event fills in words up to 28 of its record.
    if (s.kind == 11 && s.body_len < kQeventRecord) return "query event record";
    for (uint32_t i = 0; i < m->handle_count; ++i) {
        const uint8_t* e = m->handles.data() + kRhEntrySize * i;
        if (rd16(e + 20, false) >= p.cmds) return "handle entry row";
    }
    // Partial unregistrations carry the resources they name as entries.
    if (m->handle_count != 0 && s.kind != 2 && s.kind != 4 && s.kind != 11 && s.kind != 1 &&
        s.kind != 10)
        return "handle entries";
    return nullptr;
}

// The bytes of a command's body the hub keeps: a command group to its own
// length word.
uint32_t body_kept(const CmdParts& p) {
    return p.sec.kind == 4 ? rd32(p.body, false) & ~0x2000000u : p.sec.body_len;
}

void assemble_direct(lccb* s, PeerMessage* m, const CmdParts& p) {
    const PeerCmdSection& sec = p.sec;
    // Copies in words: the identity block is read as u32s.
    std::vector<uint32_t> identity;
    if (p.identity != nullptr) {
        identity.resize(sec.identity_len / 4);
        std::memcpy(identity.data(), p.identity, sec.identity_len);
    }
    const uint32_t flags =
        kCtbPeerBody | (static_cast<uint32_t>(sec.flags & 0x0F00) << 20) | (sec.flags & 0x600Cu);
    ctb* c = alloc_ctb(static_cast<uint16_t>(p.cmds), p.locale, sec.locale_len,
                       identity.empty() ? nullptr : identity.data(), flags);
    c->client = s;
    c->kind = sec.kind;
    c->pver = sec.version;
    c->class_index = sec.class_id;
    c->cmd_count = static_cast<uint16_t>(p.cmds);
    c->parent = -1;
    c->orig_index = m->hdr.msg_index;
    c->orig_number = m->hdr.msg_number;
    if (sec.kind == 1) {
        if (m->hdr.refresh != 0 && (c->flags & kCtbClassCmd)) c->flags |= kCtbRepeatedReg;
        ctb_ring_add(&s->reg_ctbs, c);
    } else {
        ctb_ring_add(&s->ctbs, c);
    }
    for (uint32_t i = 0; i < p.cmds; ++i) {
        c->slots[i].w[0] = static_cast<uint32_t>(rd16(p.rows + 2 * i, false)) << 16;
        c->slots[i].w[1] = i;
    }
    // A query event is answered whole by the registration step, which
    // counts nothing down: a count here would hold the ctb until the
    // peer's node goes.
    const bool per_handle = sec.kind == 2 || sec.kind == 4;
    if ((per_handle && (c->flags & kCtbClassCmd)) || sec.kind == 6 || sec.kind == 7 ||
        sec.kind == 10) {
        c->outstanding = static_cast<int>(p.cmds);
        for (uint32_t i = 0; i < p.cmds; ++i) c->slots[i].w[2] = 1;
    }
    // The body as received, a buffer of its own.
    const uint32_t len = body_kept(p);
    auto* body = static_cast<uint8_t*>(monitord_malloc_clear(len));
    std::memcpy(body, p.body, len);
    // A select-and-monitor body is read where the daemon's own command has
    // it: behind an empty first entry.
    const bool sami = sec.kind == 6 || sec.kind == 7;
    xcb* x = alloc_xcb_entries(nullptr, sec.kind == 4 || sami ? 2 : 1);
    x->kind = XCB_CMDLIST;
    x->flags |= kXcbReusable;
    x->owner = c;
    x->e[sami ? 1 : 0] = {len, body, len};
    x->used = sami ? 2 : 1;
    x->total_len = len;
    c->cmd_list = x;
    if (m->handle_count != 0) cmdu_assign_rhs_from_peer(c, m->handles.data(), m->handle_count);
    c->flags |= kCtbProcessLocally | (sec.kind == 1 ? kCtbPreStep : 0) | kCtbOnRoutingQ;
    cci_charge_command(s, c, len + sec.locale_len + sec.identity_len);
    queue_append(routing_queue, c, &ctb::rt_next);
    MCD_TRACE(TRC_PCI, 1,
              "pci: command %u/%u of node %u: ctb %u kind %u class %u, %u commands, %u handles\n",
              c->orig_index, c->orig_number, s->node_number, c->index & 0xFFFF, c->kind,
              c->class_index, p.cmds, m->handle_count);
}

}  // namespace

void rcv_command(lccb* s, PeerMessage* m) {
    CmdParts p{};
    if (!split_command(m, &p)) return drop("command section", m->hdr.msg_index, 0);
    const uint8_t kind = p.sec.kind;
    if (!command_kind_sent(kind)) return drop("command kind", kind, p.sec.class_id);
    if (!class_known(p.sec.class_id)) return reject_cmd(s, m, p);
    if (const char* why = command_unusable(m, p)) return drop(why, m->hdr.msg_index, kind);
    // A peer holds no more commands, nor bytes in them, than a client may:
    // they wait for the same managers in the same table, whose end is a
    // fatal error.  A registration's resources are what it holds for as
    // long as it stays, the first one's or those a widening adds to it.
    // An end or unregistration frees what the peer holds: only the
    // table's share bounds it.
    const bool end = kind == 7 || kind == 8 || kind == 10;
    const uint64_t bytes = uint64_t{body_kept(p)} + p.sec.locale_len + p.sec.identity_len +
                           (kind == 1 ? uint64_t{m->handle_count} * kRegEntryCost : 0);
    if (const char* why = cci_commands_refused(s, 1, !end, bytes)) {
        MCD_TRACE(TRC_PCI, 1, "pci: command %u/%u of node %u refused: %s\n", m->hdr.msg_index,
                  m->hdr.msg_number, s->node_number, why);
        return reject_cmd(s, m, p, "end past the command table's share");
    }
    assemble_direct(s, m, p);
}

// ---- responses ------------------------------------------------------------------------

namespace {

// A response copied to the client waiting for it: the trailer cut, the
// node block's offset cleared.  Returns the copy.
uint8_t* pass_on(lccb* client, const uint8_t* r, uint32_t trailer, bool swap) {
    const uint8_t order =
        swap ? (kLocalOrder == kOrderLittle ? kOrderBig : kOrderLittle) : kLocalOrder;
    uint8_t* out = mcp_get_next_rsp_buf(client, trailer, 1, order);
    std::memcpy(out, r, trailer);
    wr32(out, trailer, swap);
    wr32(out + 52, kNone, swap);
    return out;
}

bool enum_child_answer_ok(const uint8_t* r, uint32_t trailer, bool swap) {
    if (trailer < kRspEnumHandles) return false;
    const uint64_t count = rd32(r + kRspEnumCount, swap);
    return kRspEnumHandles + count * kHandleSize <= trailer;
}

void event_response(lccb* s, uint8_t* r, uint32_t trailer, const PeerRespTrailer& t, bool swap) {
    const uint32_t index = rd32(r + kEvtRegId, swap);
    ctb* c = ctb_named(index, t.number);
    if (c == nullptr) return drop("event for no registration", index, t.number);
    if (c->client == nullptr) return drop("event for a registration without client", index, 0);
    if (!live_registration(c)) return drop("event for a command that is no registration", index, 0);
    // The numbers are handed out in turn: a peer could otherwise make up
    // events for a registration that never reached it.
    if (!reg_hears_from(c, domain_of(s), s->node_number))
        return drop("event for a registration not sent to the node", index, s->node_number);
    if (trailer < kEvtHandle + sizeof(qv_resource_handle_t)) return drop("event size", trailer, 0);
    qv_resource_handle_t h = native_handle(r + kEvtHandle, swap);
    uint32_t error = rd32(r + 32, swap);
    if (t.flags & kTrailerRedirect) {
        if (error == kErrRedirected && (reg_set_refresh_state(c, &h, 0) & 0x4)) error = 0;
        cmdu_redirect_event(c, t.spare, &h);
        if (error != kErrRedirected) return;
    }
    // The client knows its registration by its own identifier.
    uint8_t* out = pass_on(c->client, r, trailer, swap);
    wr32(out + kEvtRegId, qv::get_le32(reg_record(c) + kRegId), swap);
    if (error == kErrRedirected) return;
    auto* e = static_cast<ereg*>(c->ereg);
    if ((c->flags & kCtbClassCmd) && (c->flags & kCtbSubdivided) && e->nodes.flags != 0) {
        remove_node_from_reg_nlm(&e->nodes, s->node_number, 2);
    } else if (e->flags & kEregClassRefresh) {
        reg_set_refresh_state(c, &h, 1);
    }
}

void registration_answer(smb* m, uint32_t code) {
    if (!(code & kRegAnswerBit)) return drop("registration answer without its mark", code, 0);
    if (m->flags & kSmbCompleted) return drop("registration answered twice", m->index, m->seq);
    m->flags |= kSmbCompleted;
    release_owner(m->owner);
}

void command_answer(smb* m, uint8_t* r, uint32_t trailer, const PeerRespTrailer& t, bool swap) {
    ctb* o = m->owner;
    const uint32_t g = rd32(r + 8, swap);
    if (g >= o->cmd_count) return drop("command index", g, o->cmd_count);
    const uint32_t error = rd32(r + 32, swap);
    const bool last = (t.flags & kTrailerLast) != 0;
    const bool daemon_made = (o->flags & kCtbDaemonMade) != 0;
    ctb* parent = nullptr;
    if (o->flags & kCtbValrhChild) {
        parent = ctb_named(static_cast<uint32_t>(o->parent), o->parent_seq);
        if (parent == nullptr) return drop("validate answer for a parent gone", o->index, 0);
    }
    const bool to_client = o->client != nullptr && !daemon_made;
    const bool enum_child = !to_client && parent == nullptr && (o->flags & kCtbEnumChild);
    // What the peer format rules out, before anything changes.
    if (daemon_made && parent == nullptr && !enum_child)
        return drop("answer for a daemon command of no kind that takes one", o->index, o->kind);
    if (enum_child && !enum_child_answer_ok(r, trailer, swap))
        return drop("enumerate answer's handles", trailer, 0);
    if (m->handles != nullptr && t.position >= m->handles->count)
        return drop("handle entry index", t.position, m->handles->count);
    if (last && o->slots[g].w[2] == 0) return drop("answer for a command answered", g, 0);

    bool unserved = false;
    if (t.flags & kTrailerRedirect) {
        if ((o->client != nullptr || daemon_made) && (parent == nullptr || parent->client)) {
            cmdu_redirect_response(m, t.spare, t.position, o->kind == 2 || o->kind == 11);
            return;
        }
        unserved = true;
    }
    wr32(r + 12, rd32(r + 12, swap) & ~(kRspLast | kRspRedirected), swap);
    uint8_t* out = nullptr;
    if (to_client) {
        const bool once = error != kErrNoResources ||
                          (last && !(o->flags & kCtbEnumOutstanding) && o->slots[g].w[2] == 1);
        if (once) {
            out = pass_on(o->client, r, trailer, swap);
            wr32(out + 8, o->slots[g].w[1], swap);
            if (o->kind == 11 && o->cmd_list != nullptr && o->cmd_list->used > 0 &&
                o->cmd_list->e[0].len >= 16)
                wr32(out + 16, qv::get_le32(static_cast<uint8_t*>(o->cmd_list->e[0].buf) + 12),
                     swap);
        }
    } else if (parent != nullptr) {
        if (parent->client != nullptr) {
            out = pass_on(parent->client, r, trailer, swap);
            wr32(out + 8, parent->slots[0].w[1], swap);
        }
    } else {
        int status = 2;
        if (error == 0)
            status = 0;
        else if (error >= 0x4000a && error <= 0x4000c)
            status = 1;
        else if (error == 0x40010)
            status = 3;
        const uint32_t count = rd32(r + kRspEnumCount, swap);
        std::vector<uint8_t> handles(size_t{count} * kHandleSize);
        for (uint32_t i = 0; i < count; ++i) {
            const qv_resource_handle_t h =
                native_handle(r + kRspEnumHandles + kHandleSize * i, swap);
            std::memcpy(handles.data() + kHandleSize * i, &h, kHandleSize);
        }
        const uint32_t index = o->index & 0xFFFF, seq = o->seq;
        cmd_enumerate_rsp(o, handles.data(), count, status, nullptr);
        // The enumeration may have ended its command: nothing more to count.
        if (ctb_named(index, seq) != o) return;
    }
    if (m->handles != nullptr) {
        RhclEntry& e = m->handles->e[t.position];
        e.w1 = (e.w1 & ~(kRhEntryAnswered | kRhEntryStarted)) |
               (last ? kRhEntryAnswered : kRhEntryStarted);
    } else if (last) {
        m->flags = static_cast<uint8_t>((m->flags | kSmbCompleted) & ~kSmbPartlyAnswered);
    } else {
        m->flags |= kSmbPartlyAnswered;
    }
    if (!last) return;
    --o->slots[g].w[2];
    if (unserved) {
        for (uint32_t k = g + 1; k < o->cmd_count; ++k) {
            if (o->slots[k].w[2] == 0) continue;
            --o->slots[k].w[2];
            if (o->outstanding > 0) --o->outstanding;
        }
    }
    if (out != nullptr && parent == nullptr && !(o->flags & kFlagsDaemonOrEnum) &&
        o->slots[g].w[2] == 0) {
        uint32_t f = kRspLast;
        if (error == kErrNoResources && (o->slots[g].w[0] & kSlotHandleResponse))
            f |= kRspRedirected;
        wr32(out + 12, rd32(out + 12, swap) | f, swap);
    }
    if (parent != nullptr) {
        const bool parent_done = parent->outstanding == 1;
        release_owner(parent);
        if (parent_done && out != nullptr) wr32(out + 12, rd32(out + 12, swap) | kRspLast, swap);
    }
    release_owner(o);
}

}  // namespace

void parse_response(lccb* s, uint8_t* r, uint32_t len, bool swap) {
    if (len < kRspMin) return drop("response size", len, 0);
    const uint32_t trailer = rd32(r + 52, swap);
    if (trailer == kNone || trailer < kRspMin || uint64_t{trailer} + kRespTrailer > len)
        return drop("response trailer", trailer, len);
    PeerRespTrailer t;
    std::memcpy(&t, r + trailer, sizeof t);  // converted with the message
    const uint32_t code = rd32(r + 4, swap);
    if (code & kEventBit) return event_response(s, r, trailer, t, swap);
    smb* m = smb_sent_to(s, t.index, t.number);
    if (m == nullptr) return drop("answer for no message of the node", t.index, t.number);
    ctb* o = m->owner;
    if (o == nullptr || o->eye != kCtbEye)
        return drop("answer for a message without owner", t.index, 0);
    switch (o->kind) {
        case 1:
            return registration_answer(m, code);
        case 2:
        case 4:
        case 11:
            return command_answer(m, r, trailer, t, swap);
        default:
            return drop("answer for a command of no kind that takes one", o->kind, 0);
    }
}

void rcv_response(lccb* s, PeerMessage* m) {
    uint8_t* d = m->data.data();
    const uint64_t len = m->data.size();
    uint64_t at = 0;
    while (at + kRespPrefix <= len) {
        uint32_t rlen;
        std::memcpy(&rlen, d + at, 4);  // converted with the message
        if (at + kRespPrefix + rlen > len) return drop("response cut off", rlen, 0);
        parse_response(s, d + at + kRespPrefix, rlen, m->swap);
        at += kRespPrefix + uint64_t{rlen};
    }
    if (at != len) drop("response prefix cut off", static_cast<uint32_t>(len - at), 0);
    mcp_complete_response_queue();
}

void rcv_sami_response(lccb* s, PeerMessage* m) {
    if (m->data.size() != kSamiBodySize) return drop("select-and-monitor body", 0, 0);
    PeerSamiBody b;
    std::memcpy(&b, m->data.data(), sizeof b);
    if (b.action == 7) {
        smb* x = smb_sent_to(s, b.index, b.number);
        if (x == nullptr || (x->flags & kSmbCompleted) || x->owner == nullptr)
            return drop("select-and-monitor acknowledgement", b.index, b.number);
        x->flags |= kSmbCompleted;
        release_owner(x->owner);
        return;
    }
    ctb* c = ctb_named(b.index, b.number);
    if (c == nullptr || !live_registration(c))
        return drop("select-and-monitor report for no registration", b.index, b.number);
    // A registration over several nodes hears from each of them; a node it
    // never sent to has nothing to report.
    if (!sami_target(c, s))
        return drop("select-and-monitor report of a node not targeted", b.index, s->node_number);
    if (b.error_kind > 4) return drop("select-and-monitor error kind", b.error_kind, 0);
    if (b.error_kind != 0) {
        static const uint32_t errors[] = {0, 0x4000d, 0x4000e, 0x40010, 0x40014};
        static const int msgs[] = {0, MSG_ENUM_RM_ENDED, MSG_ENUM_ERROR, MSG_NO_PERMISSION,
                                   MSG_NOT_AVAILABLE_ON};
        const char* node = peer_node_name(s);
        if (b.error_kind == 4 && sami_redirect(c, b) == 0) return;
        ced* e = b.error_kind == 4 ? mcp_make_ced(c->msg_locale, msgs[4], "s", node)
                                   : mcp_make_ced(c->msg_locale, msgs[b.error_kind], "");
        const qv_resource_handle_t invalid{};
        evgen_err_event_notify(c, &invalid, errors[b.error_kind], msgs[b.error_kind], e, nullptr, 0,
                               node, 0);
        mcp_free_ced(e);
        mcp_complete_response_queue();
        return;
    }
    std::vector<qv_resource_handle_t> handles(m->handle_count);
    for (uint32_t i = 0; i < m->handle_count; ++i)
        handles[i] = native_handle(m->handles.data() + kHandleSize * i, false);
    if (b.action == 5 || b.action == 8) {
        // A report of no resources removes nothing (the list's removal
        // takes at least one).
        if (m->handle_count == 0) return drop("select-and-monitor removal of nothing", b.index, 0);
        reg_remove_from_event_rsrc_list(c, handles.data(), m->handle_count, b.action == 5 ? 1 : 0);
        mcp_complete_response_queue();
        return;
    }
    if (b.action > 4) return drop("select-and-monitor action", b.action, 0);
    rsrc_class_ctrl* cls = rsrc_class_ctrl_ptrs[c->class_index];
    std::vector<rhcb*> elements(m->handle_count);
    for (uint32_t i = 0; i < m->handle_count; ++i)
        elements[i] = rh_find_or_add(cls, reinterpret_cast<const uint8_t*>(&handles[i]));
    // The fragments arrive whole: one report, first and last at once.
    const TableNode* from = dcfg_node(domain_of(s), s->node_number);
    reg_add_refresh_event_rsrc_list(c, elements.data(), m->handle_count, static_cast<int>(b.action),
                                    3, from != nullptr ? from->n.node_id : 0);
    mcp_complete_response_queue();
}

void rcv_reject_response(lccb* s, PeerMessage* m) {
    if (m->data.size() != sizeof(PeerRejectBody)) return drop("reject body", 0, 0);
    PeerRejectBody b;
    std::memcpy(&b, m->data.data(), sizeof b);
    if (b.kind == 6) {
        ctb* c = ctb_named(b.index, b.number);
        if (c == nullptr || !live_registration(c) || !sami_target(c, s))
            return drop("reject of a select-and-monitor command", b.index, b.number);
        const char* node = peer_node_name(s);
        ced* e = mcp_make_ced(c->msg_locale, MSG_NOT_INSTALLED_ON, "s", node);
        const qv_resource_handle_t invalid{};
        evgen_err_event_notify(c, &invalid, kErrNotInstalled, MSG_NOT_INSTALLED_ON, e, nullptr, 0,
                               node, 0);
        mcp_free_ced(e);
        mcp_complete_response_queue();
        return;
    }
    smb* x = smb_sent_to(s, b.index, b.number);
    if (x == nullptr) return drop("reject of no message of the node", b.index, b.number);
    x->flags |= kSmbRefused;
    pci_no_node_error(x);
    mcp_complete_response_queue();
}

void pci_dispatch_peer_message(lccb* s, int d, uint32_t n, PeerMessage* m) {
    MCD_TRACE(TRC_PCI, 1, "pci: message kind %u from node %u of domain %d, %zu data bytes\n",
              m->hdr.kind, n, d, m->data.size());
    switch (m->hdr.kind) {
        case PEER_COMMAND:
            return rcv_command(s, m);
        case PEER_RESPONSE:
            return rcv_response(s, m);
        case PEER_SAMI_RESPONSE:
            return rcv_sami_response(s, m);
        case PEER_REJECT:
            return rcv_reject_response(s, m);
        default:
            return drop("message kind", m->hdr.kind, n);
    }
}
