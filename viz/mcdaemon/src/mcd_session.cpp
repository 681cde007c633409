// The client session protocol: the check of every command group's header,
// the session states from start through version negotiation, method
// reconciliation, authentication, protection and session information to
// open, and in the open state the admission of a group's commands through
// the command table into command tracking blocks on the routing queue.
// Nothing a client sends is read outside its message: every offset and
// length of a session command is checked against the command first.
#include <cstdlib>
#include <cstring>

#include "mcd_messages.h"
#include "mcd_parts.h"
#include "mcd_smallvec.h"
#include "qv/coding.h"
#include "wireconv/qv_pmsg.h"

namespace {

constexpr uint32_t kMagic = 0x524D4350;
constexpr uint16_t kCommandGroup = 0x4344;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kCmdHeader = 32;

enum SessionCode : uint32_t {
    kStartSession = 1,
    kAuthenticate = 2,
    kNegotiate = 44,
    kReconcile = 45,
    kSessionInfo = 46,
    kProtection = 0x1000037,
};

// The largest messages the handshake needs, from what its commands hold: a
// group header with one offset (32 bytes); a start session's fixed part
// (96), a locale block (36 bytes and seven locale names of at most 256
// each), a method list (at most 4096: two bytes and four per mechanism) and
// a program name (at most 256); a negotiation and the session information
// need less.  An authentication carries the security context token, which
// the "unix" mechanism makes of the authentication daemon's credentials:
// at most one of that daemon's frames (64 KiB) and the mechanism's own
// framing (at most 1 KiB).
constexpr uint32_t kLocaleBlockMax = 36 + 7 * 256;
constexpr uint32_t kHandshakeMax = 32 + 96 + kLocaleBlockMax + 4096 + 256;
constexpr uint32_t kAuthenticateMax = 32 + 40 + (64u << 10) + 1024;

constexpr uint32_t kErrProtocol = 0x20001;
constexpr uint32_t kErrScope = 0x30044;
constexpr uint32_t kErrNotAuthenticated = 0x70002;
constexpr uint32_t kErrOrderedOther = 0x30001;
constexpr uint32_t kErrOrderedEarlier = 0x30036;
constexpr uint32_t kPolicyFailure = 512;

uint32_t u32(const uint8_t* p) { return qv::get_le32(p); }
void put32(uint8_t* p, uint32_t v) { qv::put_le32(p, v); }

// A block of a command: offset and length inside the command's own bytes.
bool inside(uint32_t cmd_len, uint32_t off, uint32_t len) {
    return off != kNone && static_cast<uint64_t>(off) + len <= cmd_len;
}

// The sessions waiting to be closed with nothing more to write.
void close_after_flush(lccb* s) {
    s->flags |= kLccbCloseAfter;
    queue_session(s);
}

// One session answer (64 bytes and the data rounded to 8), completed at
// once; an answer with an error closes the session once it is written.
void session_answer(lccb* s, uint32_t code, uint32_t cmd_id, uint32_t w56, uint32_t w60,
                    const void* data, uint32_t len, uint32_t rsp_flags, uint32_t error_number,
                    const ced* error) {
    const uint32_t size = 64 + ((len + 7) & ~7u);
    uint8_t* r = mcp_rsp_common(s, code, cmd_id, 1, size, error_number, nullptr, error, nullptr);
    put32(r + 12, 0x1 | rsp_flags);
    put32(r + 56, w56);
    put32(r + 60, w60);
    if (len != 0) std::memcpy(r + 64, data, len);
    mcp_complete_response(s);
    if (error_number != 0) s->flags |= kLccbCloseAfter;
}

void policy_refused(lccb* s) {
    MCD_LOG_ERR(37, kPolicyFailure);
    MCD_TRACE(TRC_CCI, 1, "cci: lcid %u refused by the message authentication policy\n", s->lcid);
    close_after_flush(s);
}

void protocol_error(lccb* s, uint32_t code, uint32_t cmd_id, const char* why) {
    MCD_TRACE(TRC_CCI, 1, "cci: lcid %u: command 0x%x: %s\n", s->lcid, code, why);
    session_answer(s, code, cmd_id, kNone, 0, nullptr, 0, 0, kErrProtocol, nullptr);
}

// The client's protocol locale block, kept when it reads: its own length
// inside the command, and the messages locale name inside the block.
bool save_locale_info(lccb* s, const uint8_t* cmd, uint32_t cmd_len, uint32_t off, uint32_t len) {
    if (!inside(cmd_len, off, len) || len < QV_PMSG_LOCALE_INFO_HDR) return false;
    const uint8_t* block = cmd + off;
    const uint32_t blen = u32(block);
    if (blen < QV_PMSG_LOCALE_INFO_HDR || blen > len) return false;
    const char* name = nullptr;
    if (qv_pmsg_get_locale_1(block, 5, &name) != 0 || name == nullptr) return false;
    auto* copy = static_cast<uint8_t*>(monitord_malloc(blen));
    std::memcpy(copy, block, blen);
    monitord_free(s->locale);
    s->locale = copy;
    s->locale_len = blen;
    name = nullptr;
    qv_pmsg_get_locale_1(copy, 5, &name);
    s->msg_locale = name;
    return true;
}

enum class SessionInfo { kKept, kUnreadable, kNoScope };

// Session information: the client process, start time, program name, the
// four session words and the options; then the scope they give (kNoScope,
// error 0x30044, when it is not available) with its domain and node name.
SessionInfo save_session_info(lccb* s, const uint8_t* cmd, uint32_t cmd_len) {
    if (cmd_len < 92) return SessionInfo::kUnreadable;
    const uint32_t prog = u32(cmd + 68);
    const char* name = nullptr;
    if (prog != kNone) {
        if (prog >= cmd_len || std::memchr(cmd + prog, '\0', cmd_len - prog) == nullptr)
            return SessionInfo::kUnreadable;
        name = reinterpret_cast<const char*>(cmd + prog);
    }
    s->client_pid = static_cast<pid_t>(static_cast<uint32_t>(qv::get_le64(cmd + 48)));
    s->start.tv_sec = static_cast<time_t>(qv::get_le64(cmd + 56));
    s->start.tv_usec = static_cast<suseconds_t>(u32(cmd + 64));
    monitord_free(s->program);
    s->program = name != nullptr ? monitord_strdup(name) : nullptr;
    for (int i = 0; i < 4; ++i) s->session_words[i] = u32(cmd + 72 + 4 * i);
    s->session_opts = u32(cmd + 88);
    MCD_TRACE(TRC_CCI, 2,
              "cci: lcid %u pid %d program \"%s\" words 0x%x 0x%x 0x%x 0x%x options 0x%x\n",
              s->lcid, static_cast<int>(s->client_pid), s->program != nullptr ? s->program : "",
              s->session_words[0], s->session_words[1], s->session_words[2], s->session_words[3],
              s->session_opts);
    const uint32_t scope = get_session_scope(s->session_opts);
    if (scope == 0) return SessionInfo::kNoScope;
    s->flags = (s->flags & ~kLccbScopes) | scope;
    DcfgDomain* d = nullptr;
    if (scope == kLccbScopeSR) d = &cluster_domain_info[DOM_SR];
    if (scope == kLccbScopeDM) d = &cluster_domain_info[DOM_DD];
    s->domain = d;
    if (d != nullptr) {
        s->node_name = d->node_name != nullptr ? d->node_name : "Unknown_Node_Name";
    } else {
        s->node_name = local_node_names[0] != nullptr ? local_node_names[0] : "Unknown_Node_Name";
    }
    return SessionInfo::kKept;
}

// The client's authentication methods: none goes on without
// authentication, a list is reconciled with the hub's by the security
// thread.
void check_sec_methods(lccb* s, const uint8_t* cmd, uint32_t len, uint32_t id) {
    const uint32_t off = u32(cmd + 40), mlen = u32(cmd + 44);
    if (off == kNone) {
        s->state = 4;
        return session_answer(s, kStartSession, id, kNone, 0, nullptr, 0, 0, 0, nullptr);
    }
    if (!inside(len, off, mlen)) return protocol_error(s, kStartSession, id, "method list");
    s->state = 3;
    dsec_reconcile_methods(s, kStartSession, id, mlen, cmd + off);
}

void start_session(lccb* s, const uint8_t* cmd, uint32_t len, uint32_t id) {
    if (len < 96) return protocol_error(s, kStartSession, id, "start session too short");
    if (u32(cmd + 12) & 0x4) {
        s->state = 2;
        return session_answer(s, kStartSession, id, kNone, 0, nullptr, 0, 0x4, 0, nullptr);
    }
    s->version = 16;
    if (!save_locale_info(s, cmd, len, u32(cmd + 32), u32(cmd + 36)))
        return protocol_error(s, kStartSession, id, "locale block does not read");
    const SessionInfo info = save_session_info(s, cmd, len);
    if (info == SessionInfo::kUnreadable)
        return protocol_error(s, kStartSession, id, "session fields do not read");
    if (info == SessionInfo::kNoScope)
        return session_answer(s, kStartSession, id, kNone, 0, nullptr, 0, 0, kErrScope, nullptr);
    check_sec_methods(s, cmd, len, id);
}

void negotiate(lccb* s, const uint8_t* cmd, uint32_t len, uint32_t id) {
    if (len < 44) return protocol_error(s, kNegotiate, id, "negotiation too short");
    const uint32_t n = u32(cmd + 40);
    if (static_cast<uint64_t>(n) * 4 > len - 44)
        return protocol_error(s, kNegotiate, id, "offered versions outside the command");
    for (uint32_t want : {19u, 18u, 17u}) {
        for (uint32_t i = 0; i < n; ++i) {
            if (u32(cmd + 44 + 4 * i) != want) continue;
            if (s->locale == nullptr &&
                !save_locale_info(s, cmd, len, u32(cmd + 32), u32(cmd + 36)))
                return protocol_error(s, kNegotiate, id, "locale block does not read");
            s->version = static_cast<uint16_t>(want);
            s->state = 3;
            return session_answer(s, kNegotiate, id, 0, want, nullptr, 0, 0, 0, nullptr);
        }
    }
    s->version = 17;
    session_answer(s, kNegotiate, id, 0, 0, nullptr, 0, 0, kErrProtocol, nullptr);
}

void check_sec_authent(lccb* s, const uint8_t* cmd, uint32_t len, uint32_t id) {
    s->state = 4;
    if (len < 40) return protocol_error(s, kAuthenticate, id, "authenticate too short");
    const uint32_t off = u32(cmd + 32), tlen = u32(cmd + 36);
    if (off == kNone)
        return session_answer(s, kAuthenticate, id, kNone, 0, nullptr, 0, 0, kErrNotAuthenticated,
                              nullptr);
    if (!inside(len, off, tlen)) return protocol_error(s, kAuthenticate, id, "token");
    dsec_auth(s, kAuthenticate, id, tlen, cmd + off);
}

void reconcile(lccb* s, const uint8_t* cmd, uint32_t len, uint32_t id) {
    if (len < 40) return protocol_error(s, kReconcile, id, "reconcile too short");
    const uint32_t off = u32(cmd + 32), mlen = u32(cmd + 36);
    if (!inside(len, off, mlen)) return protocol_error(s, kReconcile, id, "method list");
    dsec_reconcile_methods(s, kReconcile, id, mlen, cmd + off);
}

void protection(lccb* s, const uint8_t* cmd, uint32_t len, uint32_t id) {
    if (len < 36) return protocol_error(s, kProtection, id, "protection too short");
    if (u32(cmd + 32) & 0x1) {
        ced* error = nullptr;
        uint32_t rc = dsec_check_protect(s, &error);
        if (rc != 0) {
            session_answer(s, kProtection, id, 0, 0, nullptr, 0, 0, rc, error);
            mcp_free_ced(error);
            return;
        }
    }
    if (monitord_flags & kFlagPolicyDisabled) s->flags &= ~kLccbCanProtect;
    if (check_msg_policy(s)) return policy_refused(s);
    const bool on = (s->flags & kLccbCanProtect) != 0;
    session_answer(s, kProtection, id, on ? 1 : 0, 0, nullptr, 0, 0, 0, nullptr);
    // From the next message on, in each direction; this answer goes unsigned.
    if (on) s->flags = (s->flags & ~kLccbCanProtect) | kLccbProtected;
    s->state = 6;
    MCD_TRACE(TRC_CCI, 2, "cci: lcid %u protection %s\n", s->lcid, on ? "on" : "off");
}

void session_info(lccb* s, const uint8_t* cmd, uint32_t len, uint32_t id) {
    const SessionInfo info = save_session_info(s, cmd, len);
    if (info == SessionInfo::kUnreadable)
        return protocol_error(s, kSessionInfo, id, "session fields do not read");
    if (info == SessionInfo::kNoScope)
        return session_answer(s, kSessionInfo, id, kNone, 0, nullptr, 0, 0, kErrScope, nullptr);
    s->state = 7;
    session_answer(s, kSessionInfo, id, 0, 0, nullptr, 0, 0, 0, nullptr);
    MCD_TRACE(TRC_CCI, 2, "cci: lcid %u open, version %u\n", s->lcid, s->version);
}

// The header error bits of a command group (and the sequence it carries).
uint32_t header_bits(lccb* s, const uint8_t* m) {
    const uint32_t total = u32(m);
    uint32_t bits = 0;
    const uint8_t v = m[4];
    if (s->version == 0 ? (v < 16 || v > 19) : v != s->version) bits |= 0x001;
    if (u32(m + 8) != kMagic) bits |= 0x002;
    if (qv::get_le16(m + 12) != kCommandGroup) bits |= 0x004;
    const uint32_t count = u32(m + 24);
    const uint32_t hl = u32(m + 20);
    auto length_at = [&](uint64_t off) -> uint64_t {
        return off + kCmdHeader <= total ? u32(m + off) : 0;
    };
    if (count == 0) {
        bits |= 0x008;
    } else if (28 + 4ull * count > hl || hl >= total || u32(m + 28) != hl) {
        bits |= 0x010;
    } else {
        uint64_t prev = hl;
        for (uint32_t i = 1; i < count; ++i) {
            const uint64_t off = u32(m + 28 + 4 * i);
            if (off <= prev || off >= total) {
                bits |= 0x020;
                break;
            }
            const uint64_t len = length_at(prev);
            if (len < kCmdHeader || off != prev + len) {
                bits |= 0x040;
                break;
            }
            prev = off;
        }
        if (!(bits & 0x060)) {
            const uint64_t len = length_at(prev);
            if (len < kCmdHeader || prev + len != total) bits |= 0x080;
        }
    }
    const uint32_t expected = s->cmd_seq == 0xFFFFFFFFu ? 1 : s->cmd_seq + 1;
    const uint32_t seq = u32(m + 16);
    s->cmd_seq = expected;
    // Signed sessions of every version are held to the order as well: a
    // repeated or skipped group is a replay or a loss.
    if ((v == 19 || (s->flags & kLccbProtected)) && seq != expected) bits |= 0x100;
    return bits;
}

uint32_t expected_code(uint16_t state) {
    switch (state) {
        case 1:
            return kStartSession;
        case 2:
            return kNegotiate;
        case 3:
            return kReconcile;  // or an authenticate
        case 4:
            return kAuthenticate;
        case 5:
            return kProtection;
        default:
            return kSessionInfo;
    }
}

}  // namespace

int parse_cmd_msg(lccb* s, uint8_t* m) {
    if (uint32_t bits = header_bits(s, m)) {
        MCD_LOG_ERR(37, static_cast<int>(bits));
        MCD_TRACE(TRC_CCI, 1, "cci: lcid %u closed: header bits 0x%03x\n", s->lcid, bits);
        monitord_free(m);
        close_client_conn(s);
        return -1;
    }
    if (s->state == 7) {
        if (mcp_process_client_cmds(s, m) < 0) {
            close_client_conn(s);
            return -1;
        }
        return 0;
    }
    const uint32_t total = u32(m);
    const uint32_t at = u32(m + 28);
    const uint8_t* cmd = m + at;
    const uint32_t len = u32(cmd);
    const uint32_t code = u32(cmd + 4);
    const uint32_t id = u32(cmd + 8);
    (void)total;
    const uint32_t want = expected_code(s->state);
    const bool ok = code == want || (s->state == 3 && code == kAuthenticate);
    // One security round at a time: a client does not send the next
    // session command before the answer to the one in the thread.
    if (!ok || s->sec_pending != 0) {
        MCD_TRACE(TRC_CCI, 1, "cci: lcid %u closed: command 0x%x in state %u (version %u)\n",
                  s->lcid, code, s->state, s->version);
        monitord_free(m);
        close_client_conn(s);
        return -1;
    }
    s->handshake_due_ms = 0;
    switch (s->state) {
        case 1:
            start_session(s, cmd, len, id);
            break;
        case 2:
            negotiate(s, cmd, len, id);
            break;
        case 3:
            if (code == kReconcile) {
                reconcile(s, cmd, len, id);
            } else {
                check_sec_authent(s, cmd, len, id);
            }
            break;
        case 4:
            check_sec_authent(s, cmd, len, id);
            break;
        case 5:
            protection(s, cmd, len, id);
            break;
        default:
            session_info(s, cmd, len, id);
            break;
    }
    monitord_free(m);
    cci_handshake_clock(s);
    return 0;
}

uint32_t session_message_limit(const lccb* s) {
    if (s->state == 7) {
        // The reader's buffer is the length rounded up to 4 bytes.
        const uint64_t own = cci_limits.client_bytes & ~uint64_t{3};
        return own < max_stream_msg() ? static_cast<uint32_t>(own) : max_stream_msg();
    }
    // A reconciliation or an authentication, which carries a token.
    return s->state == 3 || s->state == 4 ? kAuthenticateMax : kHandshakeMax;
}

void cci_queue_session_response(lccb* s, uint32_t code, uint32_t cmd_id, const void* data,
                                uint32_t data_len, int complete, uint32_t error_number,
                                const ced* error) {
    if (error_number == 0 && complete) {
        if (code == kReconcile) s->state = 4;
        if (code == kAuthenticate) {
            if (s->version > 17) {
                s->state = 5;
            } else if (check_msg_policy(s)) {
                return policy_refused(s);
            } else {
                s->state = s->version == 16 ? 7 : 6;
            }
        }
    }
    session_answer(s, code, cmd_id, data_len != 0 ? 64 : kNone, data_len, data, data_len, 0,
                   error_number, error);
    if (s->state == 7 && error_number == 0)
        MCD_TRACE(TRC_CCI, 2, "cci: lcid %u open, version %u\n", s->lcid, s->version);
    cci_handshake_clock(s);
}

uint32_t get_session_scope(uint32_t options) {
    const bool sr = (monitord_flags & kFlagSR) != 0;
    const bool dm = (monitord_flags & kFlagDD) != 0;
    const uint32_t SR = kLccbScopeSR, DM = kLccbScopeDM, L = kLccbScopeLocal;
    switch (options & 0x3F7) {
        case 2:
            return sr ? SR : 0;
        case 4:
            return dm ? DM : 0;
        case 16:
            return sr ? SR : L;
        case 32:
            return dm ? DM : L;
        case 64:
            return sr ? SR : dm ? DM : 0;
        case 128:
            return dm ? DM : sr ? SR : 0;
        case 256:
            return sr ? SR : dm ? DM : L;
        case 512:
            return dm ? DM : sr ? SR : L;
        default:
            return L;
    }
}

int check_msg_policy(const lccb* s) {
    if (!(monitord_flags & kFlagPolicyRequired) || !(s->flags & kLccbRemote)) return 0;
    // Required: a remote session is both authenticated and signed.
    const bool unauthenticated =
        s->identity == nullptr || std::strcmp(identity_network(s->identity), kUnauthenticated) == 0;
    const bool agreed = (s->flags & (kLccbCanProtect | kLccbProtected)) != 0;
    return unauthenticated || !agreed;
}

// ---- command admission -------------------------------------------------------------------

namespace {

struct Admitted {
    const uint8_t* cmd;
    uint16_t row;
    uint32_t error_number;
    void* data;  // validated data, or the error block of a failure
    ValidationContext vc;
};

bool admissible(const lccb* s, uint32_t code, bool ordered) {
    const uint32_t row = code & 0xFFFFFF;
    const uint32_t vbit = s->version >= 16 && s->version <= 19 ? 1u << (s->version - 16) : 0;
    return row < kCmdTableRows && cmd_vgf_funcs[row].code == code &&
           (cmd_vgf_funcs[row].versions & vbit) != 0 && (!ordered || (code & 0x80000000u));
}

ctb* new_ctb(lccb* s, uint16_t slots, const Admitted& first) {
    ctb* c = alloc_ctb(slots, s->locale, s->locale_len, s->identity,
                       kCtbClientCmd | first.vc.flags | (s->flags & kLccbScopes));
    c->client = s;
    c->parent = -1;
    c->pver = static_cast<uint8_t>(s->version);
    c->class_index = first.vc.class_index;
    c->cmd_count = slots;
    ctb_ring_add(u32(first.cmd + 4) & 0x40000000u ? &s->reg_ctbs : &s->ctbs, c);
    c->flags |= kCtbOnRoutingQ;
    queue_append(routing_queue, c, &ctb::rt_next);
    return c;
}

void format_into(ctb* c, uint32_t slot, const Admitted& a, uint32_t count) {
    const CmdTableRow& r = cmd_vgf_funcs[a.row];
    c->slots[slot].w[0] = static_cast<uint32_t>(a.row) << 16;
    c->slots[slot].w[1] = u32(a.cmd + 8);
    if (r.format != nullptr) r.format(a.cmd, a.data, c, count);
    if (r.free_data != nullptr) r.free_data(a.data);
}

// A command whose offsets, counts or texts leave it: it is answered with
// the protocol error and the session closes once that is written; the
// group's other commands are dropped with their validated data.
int malformed_command(lccb* s, uint8_t* group, Admitted* items, uint32_t bad) {
    for (uint32_t i = 0; i < bad; ++i) {
        const CmdTableRow& r = cmd_vgf_funcs[items[i].row];
        // Commands after an ordered failure are not validated, so every
        // earlier failure holds an error block of its own.
        if (items[i].error_number != 0) {
            mcp_free_ced(static_cast<ced*>(items[i].data));
        } else if (r.free_data != nullptr) {
            r.free_data(items[i].data);
        }
    }
    const Admitted& a = items[bad];
    session_answer(s, cmd_vgf_funcs[a.row].code, u32(a.cmd + 8), kNone, 0, nullptr, 0, 0,
                   kErrProtocol, nullptr);
    monitord_free(group);
    return 0;
}

}  // namespace

int mcp_process_client_cmds(lccb* s, uint8_t* group) {
    const uint32_t count = u32(group + 24);
    const bool ordered = (qv::get_le16(group + 14) & 0x1) != 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* cmd = group + u32(group + 28 + 4 * i);
        const uint32_t code = u32(cmd + 4);
        if (!admissible(s, code, ordered)) {
            MCD_TRACE(TRC_CCI, 1,
                      "cci: lcid %u: command %u code 0x%08x not admitted (version %u%s)\n", s->lcid,
                      i, code, s->version, ordered ? ", ordered" : "");
            monitord_free(group);
            return -1;
        }
    }
    // The command table's end would be the daemon's: a client that keeps
    // more commands than it may pays for them.
    if (!cci_room_for_commands(s, count, ordered)) {
        monitord_free(group);
        return -1;
    }
    // A group's few commands are admitted in the stack.
    SmallVec<Admitted, 4> admitted;
    admitted.reserve(count);
    Admitted* items = admitted.data();
    std::memset(static_cast<void*>(items), 0, sizeof(Admitted) * count);
    uint32_t failures = 0;
    ced* earlier = nullptr;  // shared by every command after an ordered failure
    for (uint32_t i = 0; i < count; ++i) {
        Admitted& a = items[i];
        a.cmd = group + u32(group + 28 + 4 * i);
        a.row = static_cast<uint16_t>(u32(a.cmd + 4) & 0xFFFFFF);
        a.vc = {
            static_cast<uint16_t>(!ordered || i == 0 ? mccdb::kNoClass : items[0].vc.class_index),
            0};
        if (ordered && failures != 0) {
            if (earlier == nullptr) earlier = mcp_make_ced(s->msg_locale, 103, "");
            a.error_number = kErrOrderedEarlier;
            a.data = earlier;
        } else if (CmdValidate* v = cmd_vgf_funcs[a.row].validate) {
            a.error_number = v(s, a.cmd, &a.data, &a.vc);
        }
        if (a.error_number != 0) ++failures;
        if ((a.error_number & 0xFFFF0000u) == 0x20000u)
            return malformed_command(s, group, items, i);
    }
    if (failures != 0) {
        const uint32_t expected = ordered ? count : failures;
        ced* other = ordered ? mcp_make_ced(s->msg_locale, 50, "") : nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            Admitted& a = items[i];
            const CmdTableRow& r = cmd_vgf_funcs[a.row];
            if (a.error_number == 0 && !ordered) continue;
            const bool failed = a.error_number != 0;
            const uint32_t number = failed ? a.error_number : kErrOrderedOther;
            const ced* error = failed ? static_cast<const ced*>(a.data) : other;
            uint8_t* rsp = mcp_rsp_common(s, r.code, u32(a.cmd + 8), expected, r.rsp_size, number,
                                          nullptr, error, nullptr);
            put32(rsp + 12, 0x1);
            if (failed) {
                if (r.fill_rejected != nullptr) r.fill_rejected(a.cmd, rsp);
                if (a.data != earlier) mcp_free_ced(static_cast<ced*>(a.data));
            } else if (r.free_data != nullptr) {
                r.free_data(a.data);
            }
            a.data = nullptr;
        }
        mcp_free_ced(other);
        mcp_free_ced(earlier);
        mcp_complete_response(s);
        if (ordered) {
            monitord_free(group);
            return 0;
        }
    }
    ctb* previous = nullptr;
    auto finish = [](ctb* c) {
        if (c != nullptr && c->kind == 4) mcp_make_cmd_grp_pkt_hdr(c);
    };
    if (ordered) {
        ctb* c = new_ctb(s, static_cast<uint16_t>(count), items[0]);
        uint32_t bytes = 0;
        for (uint32_t i = 0; i < count; ++i) {
            format_into(c, i, items[i], count);
            bytes += u32(items[i].cmd);
        }
        finish(c);
        cci_charge_command(s, c, bytes);
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            if (items[i].error_number != 0) continue;
            finish(previous);
            previous = new_ctb(s, 1, items[i]);
            format_into(previous, 0, items[i], 1);
            cci_charge_command(s, previous, u32(items[i].cmd));
        }
        finish(previous);
    }
    monitord_free(group);
    return 0;
}
