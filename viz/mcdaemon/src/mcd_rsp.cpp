// What the hub tells its clients: response messages made of one buffer per
// per-command response, their common 56-byte header with the error data, the
// group header made when a message is completed, and the command buffers of
// the messages for resource managers.  Control-loop thread only.
#include <nl_types.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/coding.h"

lccb delayed_response_queue;

namespace {

constexpr uint32_t kMagic = 0x524D4350;
constexpr uint16_t kResponseGroup = 0x5253;
constexpr uint8_t kOwnOrder = 2;  // little-endian, this platform
constexpr uint32_t kNone = 0xFFFFFFFF;

constexpr uint32_t round8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~uint64_t{7}); }
// A response message's header with one offset: the common message carries one
// answer, and its header then lies in the xcb's own block.
constexpr uint16_t kLoneRspHeader = round8(28 + 4);
// A command-group packet's header: fixed part, an offset pair a command and
// the locale block.  One up to this size lies in the command list's block.
constexpr uint64_t cmd_grp_pkt_hdr_len(uint64_t commands, uint64_t locale_len) {
    return 56 + 8 * commands + locale_len;
}
constexpr uint64_t kCmdHeaderRoom = 1024;

// Entries of one response message: the buffer list's own bound (32767, with
// the room its growth adds) less the signature and header entries.
constexpr uint32_t kRspMaxEntries = 32000;

void put32(uint8_t* p, uint32_t v) { qv::put_le32(p, v); }
uint32_t get32(const uint8_t* p) { return qv::get_le32(p); }

const uint8_t* ced_bytes(const ced* e) { return reinterpret_cast<const uint8_t*>(e); }

// Builds a ced from typed arguments (type 0, 1, 2, 3 values, type 5 texts).
struct CedArg {
    uint32_t type;
    uint64_t value;
    std::string text;
};

ced* build_ced(const std::string& text, const std::vector<CedArg>& args) {
    MCD_ASSERT(args.size() <= kCedMaxArgs, static_cast<uint32_t>(args.size()), 0, "ced arguments");
    uint64_t body = 16 * args.size() + text.size() + 1;
    for (const CedArg& a : args)
        if (a.type == CU_ERROR_ARG_CHAR_STR) body += a.text.size() + 1;
    auto* b = static_cast<uint8_t*>(monitord_malloc_clear(12 + body));
    uint32_t pos = static_cast<uint32_t>(16 * args.size());
    put32(b, static_cast<uint32_t>(body));
    put32(b + 4, pos);
    put32(b + 8, static_cast<uint32_t>(args.size()));
    std::memcpy(b + 12 + pos, text.c_str(), text.size() + 1);
    pos += static_cast<uint32_t>(text.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) {
        uint8_t* a = b + 12 + 16 * i;
        put32(a, args[i].type);
        if (args[i].type == CU_ERROR_ARG_CHAR_STR) {
            put32(a + 8, pos);
            std::memcpy(b + 12 + pos, args[i].text.c_str(), args[i].text.size() + 1);
            pos += static_cast<uint32_t>(args[i].text.size() + 1);
        } else if (args[i].type == CU_ERROR_ARG_INT || args[i].type == CU_ERROR_ARG_LONG) {
            // A long is 32 bits on the wire, as on the console's own build.
            put32(a + 8, static_cast<uint32_t>(args[i].value));
        } else {
            qv::put_le64(a + 8, args[i].value);
        }
    }
    return reinterpret_cast<ced*>(b);
}

uint32_t word28(const lccb* s) { return s->version <= 16 ? 0 : kNone; }

void dq_init() {
    if (delayed_response_queue.dq_next == nullptr)
        delayed_response_queue.dq_next = delayed_response_queue.dq_prev = &delayed_response_queue;
}

}  // namespace

namespace {

// Catalogues opened for a locale, kept a while: a definition query reads
// several texts of one class's catalogue, and opening a catalogue searches
// the catalogue directories each time.  A catalogue that was missing is
// remembered too; after kCatalogueLifetime seconds each entry is opened
// again, so a catalogue installed meanwhile is found.
struct OpenCatalogue {
    std::string locale, catalogue;
    nl_catd cd;
    std::chrono::steady_clock::time_point opened;
};
constexpr size_t kOpenCatalogues = 32;
constexpr int kCatalogueLifetime = 60;
// Closed when the process ends.
struct OpenCatalogues : std::vector<OpenCatalogue> {
    ~OpenCatalogues() {
        for (const OpenCatalogue& c : *this)
            if (c.cd != reinterpret_cast<nl_catd>(-1)) catclose(c.cd);
    }
};
OpenCatalogues open_catalogues;

nl_catd catalogue_for(const char* locale, const char* catalogue) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = open_catalogues.begin(); it != open_catalogues.end(); ++it) {
        if (it->locale != locale || it->catalogue != catalogue) continue;
        if (now - it->opened < std::chrono::seconds(kCatalogueLifetime)) return it->cd;
        if (it->cd != reinterpret_cast<nl_catd>(-1)) catclose(it->cd);
        open_catalogues.erase(it);
        break;
    }
    if (open_catalogues.size() == kOpenCatalogues) {
        if (open_catalogues.front().cd != reinterpret_cast<nl_catd>(-1))
            catclose(open_catalogues.front().cd);
        open_catalogues.erase(open_catalogues.begin());
    }
    const nl_catd cd = cat_open_loc_cat(locale, catalogue);
    open_catalogues.push_back({locale, catalogue, cd, now});
    return cd;
}

}  // namespace

// A message text of a catalogue in a client's locale: the catalogue's when
// its conversions agree with the default, else the default.
std::string locale_text(const char* locale, const char* catalogue, int set, int number,
                        const char* def) {
    std::string text = def != nullptr ? def : "";
    if (catalogue == nullptr || *catalogue == '\0' || std::strchr(catalogue, '/') != nullptr)
        return text;
    nl_catd cd = catalogue_for(locale != nullptr ? locale : "C", catalogue);
    if (cd == reinterpret_cast<nl_catd>(-1)) return text;
    const char* t = catgets(cd, set, number, nullptr);
    if (t != nullptr && cu_msg_conversions_match_1(t, text.c_str())) text = t;
    return text;
}

// ---- error data -----------------------------------------------------------------

ced* mcp_make_ced(const char* locale, int msg_number, const char* types, ...) {
    const std::string text =
        locale_text(locale, kCatalogue, kMsgSet, msg_number, monitord_default_msg(msg_number));
    std::vector<CedArg> args;
    va_list ap;
    va_start(ap, types);
    for (const char* t = types != nullptr ? types : ""; *t != '\0'; ++t) {
        CedArg a{};
        switch (*t) {
            case 'i':
                a.type = CU_ERROR_ARG_INT;
                a.value = static_cast<uint32_t>(va_arg(ap, int));
                break;
            case 'L':
                a.type = CU_ERROR_ARG_LONG_LONG;
                a.value = static_cast<uint64_t>(va_arg(ap, long long));
                break;
            case 's': {
                a.type = CU_ERROR_ARG_CHAR_STR;
                const char* s = va_arg(ap, const char*);
                a.text = s != nullptr ? s : "";
                break;
            }
            default:
                va_end(ap);
                log_assert(__FILE_NAME__, __LINE__, kMcdVersion, static_cast<uint32_t>(*t), 0,
                           "ced argument type");
        }
        args.push_back(std::move(a));
    }
    va_end(ap);
    return build_ced(text, args);
}

ced* mcp_make_ced_from_cu_error(const char* locale, const cu_error_t* e) {
    MCD_ASSERT(e != nullptr && e->cu_arg_cnt <= kCedMaxArgs, e != nullptr ? e->cu_arg_cnt : 0, 0,
               "cu_error arguments");
    const std::string text =
        locale_text(locale, e->cu_msg_cat, e->cu_msg_set, e->cu_msg_num, e->cu_msg_default);
    std::vector<CedArg> args;
    for (unsigned i = 0; i < e->cu_arg_cnt; ++i) {
        const cu_error_arg_t& in = e->cu_args[i];
        CedArg a{};
        a.type = static_cast<uint32_t>(in.cu_arg_type);
        switch (in.cu_arg_type) {
            case CU_ERROR_ARG_INT:
                a.value = static_cast<uint32_t>(in.cu_arg_value.cu_arg_int);
                break;
            case CU_ERROR_ARG_LONG:
                a.value = static_cast<uint32_t>(static_cast<int32_t>(in.cu_arg_value.cu_arg_long));
                break;
            case CU_ERROR_ARG_LONG_LONG:
                a.value = static_cast<uint64_t>(in.cu_arg_value.cu_arg_long_long);
                break;
            case CU_ERROR_ARG_DOUBLE:
                std::memcpy(&a.value, &in.cu_arg_value.cu_arg_double, 8);
                break;
            case CU_ERROR_ARG_LONG_DOUBLE: {
                // The response form has no wider slot: the value as a double.
                double d = static_cast<double>(in.cu_arg_value.cu_arg_long_double);
                a.type = CU_ERROR_ARG_DOUBLE;
                std::memcpy(&a.value, &d, 8);
                break;
            }
            case CU_ERROR_ARG_CHAR_STR:
                a.text = in.cu_arg_value.cu_arg_char_str != nullptr
                             ? in.cu_arg_value.cu_arg_char_str
                             : "";
                break;
            default:
                log_assert(__FILE_NAME__, __LINE__, kMcdVersion, a.type, i, "cu_error argument");
        }
        args.push_back(std::move(a));
    }
    return build_ced(text, args);
}

void mcp_free_ced(ced* e) { monitord_free(e); }

uint32_t ced_size(const ced* e) { return e != nullptr ? 12 + get32(ced_bytes(e)) : 0; }

// ---- response buffers --------------------------------------------------------------

void queue_session(lccb* s) {
    if (s->flags & (kLccbOnResponseQ | kLccbOnDelayedQ)) return;
    queue_append(response_queue, s, &lccb::rq_next);
    s->flags |= kLccbOnResponseQ;
}

uint8_t* mcp_get_next_rsp_buf(lccb* s, uint32_t size, uint32_t expected, uint8_t order) {
    if (s->fd >= 0 && s->rsp != nullptr && order != s->rsp_order) mcp_complete_response(s);
    // A client's message ends before it outgrows what a client reads as one
    // (the header and its offsets included) or the entries one message
    // holds; the responses behind go in the next, as those of a later packet
    // would.  A single response beyond the size still goes alone.
    if (s->fd >= 0 && s->rsp != nullptr && s->rsp->used > 2) {
        const xcb* x = s->rsp;
        const uint64_t count = x->used - 2u + 1u;
        const uint64_t bytes = x->total_len + uint64_t{size} + round8(28 + 4 * count);
        if (x->used >= kRspMaxEntries || bytes > max_stream_msg()) mcp_complete_response(s);
    }
    xcb* x = s->rsp;
    if (x != nullptr) {
        if (x->used == x->allocated) x = s->rsp = realloc_xcb(x, 1);
    } else {
        const uint32_t room = std::min(expected == 0 ? 1 : expected, kRspMaxEntries);
        // With room for the message header of a lone response.
        x = alloc_xcb_entries(nullptr, static_cast<int>(room + 2), kLoneRspHeader);
        x->kind = s->fd >= 0 ? XCB_CLIENT_RSP : XCB_PEER_RSP;
        x->owner = s;
        x->used = 2;  // the signature blocks and the group header come later
        s->rsp = x;
        s->rsp_order = order;
        queue_session(s);
    }
    XcbEntry& e = x->e[x->used++];
    e = {};
    if (size != 0) {
        e.buf = monitord_malloc_clear(size);
        e.capacity = size;
        e.len = size;
    }
    x->total_len += size;  // the bytes so far; the completion counts them again
    return static_cast<uint8_t*>(e.buf);
}

uint8_t* mcp_rsp_common(lccb* s, uint32_t code, uint32_t cmd_id, uint32_t expected, uint32_t size,
                        uint32_t error_number, const char* ffdc_id, const ced* error,
                        const uint32_t* node_block) {
    MCD_ASSERT(size % 8 == 0 && size >= kRspHeader, size, code, "response size");
    const uint32_t err_len = error != nullptr ? get32(ced_bytes(error)) : 0;
    const uint32_t err_at = size;
    const uint32_t ffdc_at = err_at + round8(err_len);
    const uint32_t ffdc_len = ffdc_id != nullptr ? round8(std::strlen(ffdc_id) + 1) : 0;
    const uint32_t node_at = ffdc_at + ffdc_len;
    const uint32_t total = node_at + (node_block != nullptr ? 24 : 0);
    uint8_t* r = mcp_get_next_rsp_buf(s, total, expected, kOwnOrder);
    put32(r, total);
    put32(r + 4, code);
    put32(r + 8, cmd_id);
    put32(r + 12, 0);
    put32(r + 16, kNone);
    put32(r + 20, kNone);
    put32(r + 24, 0);
    put32(r + 28, word28(s));
    put32(r + 32, error_number);
    put32(r + 36, kNone);
    put32(r + 40, kNone);
    put32(r + 44, kNone);
    put32(r + 48, 0);
    put32(r + 52, kNone);
    if (error != nullptr) {
        const uint8_t* e = ced_bytes(error);
        const uint32_t count = get32(e + 8);
        MCD_ASSERT(count <= kCedMaxArgs && 16ull * count <= err_len, count, err_len, "ced");
        uint8_t* d = r + err_at;
        std::memcpy(d, e + 12, err_len);
        // Offsets inside the block become offsets from the response's start.
        for (uint32_t i = 0; i < count; ++i)
            if (get32(d + 16 * i) == CU_ERROR_ARG_CHAR_STR)
                put32(d + 16 * i + 8, get32(d + 16 * i + 8) + err_at);
        put32(r + 40, get32(e + 4) + err_at);
        put32(r + 44, count != 0 ? err_at : kNone);
        put32(r + 48, count);
    }
    if (ffdc_id != nullptr) {
        std::memcpy(r + ffdc_at, ffdc_id, std::strlen(ffdc_id) + 1);
        put32(r + 36, ffdc_at);
    }
    if (node_block != nullptr) {
        for (int i = 0; i < 3; ++i) put32(r + node_at + 4 * i, node_block[i]);
        qv::put_le16(r + node_at + 12, static_cast<uint16_t>(node_block[3]));
        qv::put_le64(r + node_at + 16, static_cast<uint64_t>(node_block[4]) << 32 | node_block[5]);
        put32(r + 52, node_at);
    }
    return r;
}

uint8_t* mcprsp_d_common(ctb* c, uint32_t slot, uint32_t expected, uint32_t size,
                         uint32_t error_number, const char* ffdc_id, const ced* error, int last,
                         uint32_t node_value) {
    MCD_ASSERT(c->client != nullptr && slot < c->slot_count, slot, c->slot_count,
               "response without its client");
    const CtbSlot& sl = c->slots[slot];
    const uint16_t row = ctb_slot_row(sl);
    MCD_ASSERT(row < kCmdTableRows, row, slot, "command row");
    // A peer's command is answered to the message it came in.
    const bool peer = (c->flags & kCtbPeerBody) != 0;
    uint32_t node[6] = {peer ? c->orig_index : c->index & 0xFFFF,
                        peer ? c->orig_number : c->seq,
                        node_value,
                        last ? 1u : 0u,
                        0,
                        0};
    return mcp_rsp_common(c->client, cmd_vgf_funcs[row].code, sl.w[1], expected, size, error_number,
                          ffdc_id, error, c->client->fd < 0 ? node : nullptr);
}

ced* mcp_ced_from_rm_error(const char* locale, const uint8_t* rm_error, const uint8_t* rm_msg,
                           uint32_t rm_msg_len, uint32_t* number_out, const char** ffdc_out) {
    // A text of the manager's message: its offset from the message's start,
    // ending inside it.
    auto text_at = [&](uint32_t off) -> const char* {
        if (off == kNone || off >= rm_msg_len) return nullptr;
        const char* t = reinterpret_cast<const char*>(rm_msg + off);
        return std::memchr(t, '\0', rm_msg_len - off) != nullptr ? t : nullptr;
    };
    uint32_t number = 0;
    const char* ffdc = nullptr;
    ced* e = nullptr;
    const uint8_t* end = rm_msg + rm_msg_len;
    if (rm_error != nullptr && rm_error >= rm_msg && rm_error + 32 <= end) {
        number = get32(rm_error);
        ffdc = text_at(get32(rm_error + 4));
        const char* catalogue = text_at(get32(rm_error + 8));
        const char* def = text_at(get32(rm_error + 20));
        const uint16_t argc = qv::get_le16(rm_error + 24);
        std::vector<CedArg> args;
        for (uint32_t i = 0; i < argc && i < kCedMaxArgs; ++i) {
            const uint8_t* a = rm_error + 32 + 12 * i;
            if (a + 12 > end) break;
            CedArg arg{};
            arg.type = get32(a);
            if (arg.type == CU_ERROR_ARG_CHAR_STR) {
                const char* t = text_at(get32(a + 4));
                arg.text = t != nullptr ? t : "";
            } else if (arg.type == CU_ERROR_ARG_INT || arg.type == CU_ERROR_ARG_LONG) {
                arg.value = get32(a + 4);
            } else if (arg.type <= CU_ERROR_ARG_DOUBLE) {
                arg.value = qv::get_le64(a + 4);
            } else {
                arg.type = CU_ERROR_ARG_INT;  // nothing a record may carry: 0
            }
            args.push_back(std::move(arg));
        }
        if (number != 0) {
            const std::string text =
                locale_text(locale, catalogue, static_cast<int>(get32(rm_error + 12)),
                            static_cast<int>(get32(rm_error + 16)), def);
            e = build_ced(text, args);
        }
    }
    *number_out = number;
    *ffdc_out = ffdc;
    return e;
}

uint8_t* mcprsp_rm_common(ctb* c, uint32_t slot, uint32_t size, int last, const uint8_t* rm_error,
                          const uint8_t* rm_msg, uint32_t rm_msg_len, uint32_t data_off,
                          uint32_t data_len) {
    uint32_t number = 0;
    const char* ffdc = nullptr;
    ced* e = mcp_ced_from_rm_error(c->msg_locale, rm_error, rm_msg, rm_msg_len, &number, &ffdc);
    const bool data = data_len != 0 && data_off != kNone &&
                      static_cast<uint64_t>(data_off) + data_len <= rm_msg_len;
    // The data range first, right after the fixed part.
    const uint32_t fixed = size + (data ? round8(data_len) : 0);
    uint8_t* r = mcprsp_d_common(c, slot, 1, fixed, number, ffdc, e, last, 0);
    mcp_free_ced(e);
    if (data) {
        std::memcpy(r + size, rm_msg + data_off, data_len);
        put32(r + 20, size);
        put32(r + 24, data_len);
    }
    return r;
}

// ---- completing messages -------------------------------------------------------------

void mcp_ignore_rsps(lccb* s) {
    free_xcb_queue(&s->out);
    if (s->rsp != nullptr) {
        free_xcb(s->rsp);
        s->rsp = nullptr;
    }
}

void mcp_complete_response(lccb* s) {
    xcb* x = s->rsp;
    MCD_ASSERT(x != nullptr, s->lcid, s->flags, "no response in progress");
    if (s->flags & (kLccbCloseAfter | kLccbClosed)) {
        s->rsp = nullptr;
        free_xcb(x);
        return;
    }
    if (s->fd >= 0) {
        const uint32_t count = x->used - 2u;
        MCD_ASSERT(count >= 1, count, s->lcid, "empty response message");
        const uint32_t hl = round8(28 + 4ull * count);
        const bool inside = hl <= x->tail;
        auto* h = inside ? xcb_tail(x) : static_cast<uint8_t*>(monitord_malloc_clear(hl));
        uint64_t total = hl;
        for (uint32_t i = 2; i < x->used; ++i) total += x->e[i].len;
        MCD_ASSERT(total <= 0xFFFFFFFFu, static_cast<uint32_t>(total >> 32), count,
                   "response message size");
        s->rsp_seq = s->rsp_seq == 0xFFFFFFFFu ? 1 : s->rsp_seq + 1;
        put32(h, static_cast<uint32_t>(total));
        h[4] = static_cast<uint8_t>(s->version != 0 ? s->version : 16);
        h[5] = kOwnOrder;
        h[6] = 1;
        h[7] = 0;
        put32(h + 8, kMagic);
        qv::put_le16(h + 12, kResponseGroup);
        qv::put_le16(h + 14, 0);
        put32(h + 16, s->rsp_seq);
        put32(h + 20, hl);
        put32(h + 24, count);
        uint32_t at = hl;
        for (uint32_t i = 0; i < count; ++i) {
            put32(h + 28 + 4 * i, at);
            at += x->e[2 + i].len;
        }
        // Responses passed on from a peer of the other byte order keep
        // theirs: the header says so and follows it.
        if (s->rsp_order != kOwnOrder) {
            h[5] = s->rsp_order;
            for (uint32_t at : {0u, 8u, 16u, 20u, 24u})
                put32(h + at, __builtin_bswap32(get32(h + at)));
            for (uint32_t i = 0; i < count; ++i)
                put32(h + 28 + 4 * i, __builtin_bswap32(get32(h + 28 + 4 * i)));
            qv::put_le16(h + 12, __builtin_bswap16(kResponseGroup));
        }
        x->e[1] = {inside ? 0 : hl, h, hl};
        x->first = 1;
        x->total_len = static_cast<uint32_t>(total);
        if (s->flags & kLccbProtected) dsec_sign_message(s);
    } else {
        uint64_t total = 0;
        for (uint32_t i = 2; i < x->used; ++i) total += x->e[i].len;
        x->first = 2;
        x->total_len = static_cast<uint32_t>(total);
    }
    s->rsp = nullptr;
    x->next = nullptr;
    if (s->out.last != nullptr) {
        s->out.last->next = x;
    } else {
        s->out.first = x;
    }
    s->out.last = x;
    cci_charge_output(s, x->total_len);
}

void mcp_complete_response_queue() {
    for (lccb* s = response_queue.head; s != nullptr; s = s->rq_next)
        if (s->rsp != nullptr) mcp_complete_response(s);
    dq_init();
    for (lccb* s = delayed_response_queue.dq_next; s != &delayed_response_queue; s = s->dq_next)
        if (s->rsp != nullptr) mcp_complete_response(s);
}

// ---- command buffers for resource managers -------------------------------------------

namespace {
uint8_t* next_command_buffer(xcb* x, uint32_t size) {
    MCD_ASSERT(x->used < x->allocated, x->used, x->allocated, "command list full");
    XcbEntry& e = x->e[x->used++];
    e.buf = monitord_malloc_clear(size == 0 ? 1 : size);
    e.capacity = size == 0 ? 1 : size;
    e.len = size;
    return static_cast<uint8_t*>(e.buf);
}
}  // namespace

uint8_t* mcp_get_next_cmd_buf(ctb* c, uint32_t size, uint32_t expected) {
    xcb* x = c->cmd_list;
    if (x == nullptr) {
        // A command group's with room for the packet header that
        // mcp_make_cmd_grp_pkt_hdr writes.
        const uint64_t head = cmd_grp_pkt_hdr_len(expected, c->locale_len);
        const bool room = c->kind == 4 && head <= kCmdHeaderRoom;
        x = c->cmd_list = alloc_xcb_entries(nullptr, static_cast<int>(expected + 2),
                                            room ? uint16_t(round8(head)) : 0);
        x->kind = XCB_CMDLIST;
        x->flags |= kXcbReusable;
        x->owner = c;
        x->used = 1;  // slot 0: the command-group packet header
    }
    return next_command_buffer(x, size);
}

uint8_t* mcp_get_next_mcmd_buf(xcb** list, uint32_t size, uint32_t expected) {
    xcb* x = *list;
    if (x == nullptr) {
        x = *list = alloc_xcb_entries(nullptr, static_cast<int>(expected == 0 ? 1 : expected));
        x->kind = XCB_MCMDLIST;
        x->flags |= kXcbReusable;
    }
    return next_command_buffer(x, size);
}

void mcp_make_cmd_grp_pkt_hdr(ctb* c) {
    xcb* x = c->cmd_list;
    const uint32_t n = c->cmd_count;
    MCD_ASSERT(c->kind == 4 && x != nullptr && x->allocated == n + 2 && x->used == n + 1, c->kind,
               n, "command-group packet");
    const auto head = static_cast<uint32_t>(cmd_grp_pkt_hdr_len(n, 0));
    const uint32_t l = c->locale_len;
    // The xcb's tail when it holds the header (cleared again: a header made
    // anew starts from zeros, as a new block would).
    const bool inside = head + l <= x->tail;
    auto* h = inside ? static_cast<uint8_t*>(std::memset(xcb_tail(x), 0, head + l))
                     : static_cast<uint8_t*>(monitord_malloc_clear(head + l));
    uint64_t total = head + l;
    uint32_t at = head + l;
    for (uint32_t i = 0; i < n; ++i) {
        put32(h + 56 + 8 * i, at);
        at += x->e[1 + i].len;
        total += x->e[1 + i].len;
    }
    MCD_ASSERT(total < (1u << 24), static_cast<uint32_t>(total), n, "command packet length");
    put32(h, 0x02000000u | static_cast<uint32_t>(total));
    put32(h + 20, n);
    put32(h + 28, l);
    put32(h + 32, kNone);
    put32(h + 40, head);
    if (l != 0) std::memcpy(h + head, c->locale, l);
    if (x->e[0].capacity != 0) monitord_free(x->e[0].buf);
    x->e[0] = {inside ? 0 : head + l, h, head + l};
    uint64_t sum = 0;
    for (uint32_t i = 0; i < x->used; ++i) sum += x->e[i].len;
    x->total_len = static_cast<uint32_t>(sum);
}
