// Bodies of the responses to commands that validation refused.  The parser
// has written the 56-byte header with the error and cleared the body up to
// the table's response size; these write the fields the client library
// reads to hand back a response of the command's own kind.  Fields copied
// from the command are read through the bounded view, so a short command
// leaves them cleared.
#include "mcd_cdb.h"
#include "mcd_validate.h"

namespace {

constexpr uint32_t kMinus1 = 0xFFFFFFFF;

void put(uint8_t* r, uint32_t off, uint32_t v) { qv::put_le32(r + off, v); }

void minus1(uint8_t* r, std::initializer_list<uint32_t> offsets) {
    for (uint32_t off : offsets) put(r, off, kMinus1);
}

void invalid_handle(uint8_t* r, uint32_t off) {
    std::memcpy(r + off, &invalid_resource_handle, sizeof(qv_resource_handle_t));
}

}  // namespace

void mcpge_enumerate(const uint8_t*, uint8_t* r) {
    invalid_handle(r, 56);
    minus1(r, {76});
}

void mcpge_register(const uint8_t* cmd, uint8_t* r) {
    put(r, 16, CmdView(cmd).word_or(16, kMinus1));
}

void mcpge_query_attrs(const uint8_t*, uint8_t* r) {
    invalid_handle(r, 56);
    minus1(r, {76, 88});
    put(r, 96, 0);
}

void mcpge_qdef_class(const uint8_t*, uint8_t* r) { minus1(r, {60, 68, 72, 76, 116}); }

void mcpge_qdef_pattr(const uint8_t*, uint8_t* r) {
    minus1(r, {60, 64, 68, 72, 88});
    put(r, 84, 0);
}

void mcpge_qdef_dattr(const uint8_t*, uint8_t* r) {
    minus1(r, {60, 64, 68, 72, 92, 128, 132, 136, 140, 144});
    put(r, 84, 0);
}

void mcpge_qdef_sd(const uint8_t* cmd, uint8_t* r) {
    minus1(r, {60, 76, 80, 84});
    put(r, 64, CmdView(cmd).word_or(40, 0));
}

void mcpge_qdef_vv(const uint8_t* cmd, uint8_t* r) {
    put(r, 60, CmdView(cmd).word_or(40, 0));
    minus1(r, {68, 96});
}

void mcpge_qdef_action(const uint8_t*, uint8_t* r) {
    qv::put_le16(r + 56, mccdb::kNoClass);
    minus1(r, {68, 72, 76, 80, 88});
}

// Online, offline and reset: the handle the client sent.
void mcpge_online(const uint8_t* cmd, uint8_t* r) {
    const CmdView v(cmd);
    if (32ull + sizeof(qv_resource_handle_t) <= v.length())
        std::memcpy(r + 56, cmd + 32, sizeof(qv_resource_handle_t));
}

void mcpge_define_rsrc(const uint8_t*, uint8_t* r) {
    invalid_handle(r, 56);
    minus1(r, {76});
}

void mcpge_set_attrs(const uint8_t*, uint8_t* r) {
    invalid_handle(r, 56);
    minus1(r, {76, 108});
}

void mcpge_undefine_rsrc(const uint8_t*, uint8_t* r) {
    invalid_handle(r, 56);
    invalid_handle(r, 80);
    minus1(r, {76});
}

void mcpge_refresh_cfg(const uint8_t*, uint8_t* r) {
    invalid_handle(r, 56);
    minus1(r, {76});
}

void mcpge_invoke_action(const uint8_t* cmd, uint8_t* r) {
    invalid_handle(r, 56);
    minus1(r, {76});
    const uint32_t code = qv::get_le32(cmd + 4);
    if (code == 0x80000033 || code == 0x04000034) minus1(r, {80});
}

// Unregister, query event and validate handles are never refused.
void mcpge_unreg(const uint8_t* cmd, uint8_t*) {
    MCD_ASSERT(false, qv::get_le32(cmd + 4), 0, "fill-rejected of a command never refused");
}

// ---- commands that fail after their ctb exists ----------------------------------------
//
// The response of one command slot of an accepted ctb; commands that name
// their class carry its name behind the fixed part, the offset at 76.

namespace {

const rsrc_class_ctrl* class_of(const ctb* c) {
    MCD_ASSERT(c->class_index <= CDB_max_class_id && rsrc_class_ctrl_ptrs[c->class_index],
               c->class_index, 0, "class of a failed command");
    return rsrc_class_ctrl_ptrs[c->class_index];
}

struct Failure {
    uint32_t expected;
    uint32_t number;
    const char* ffdc;
    const ced* error;
    int last;
    uint32_t node;
};

uint8_t* with_class_name(ctb* c, uint32_t slot, const Failure& f, uint32_t at) {
    const char* name = class_of(c)->name;
    const size_t n = std::strlen(name) + 1;
    const auto size = static_cast<uint32_t>((at + n + 7) & ~size_t{7});
    uint8_t* r =
        mcprsp_d_common(c, slot, f.expected, size, f.number, f.ffdc, f.error, f.last, f.node);
    std::memset(r + 56, 0, at - 56);
    std::memcpy(r + at, name, n);
    put(r, 76, at);
    return r;
}

// The handle given, else the class's own for a class command, else the
// invalid handle.
void target_handle(const ctb* c, const qv_resource_handle_t* h, uint8_t* r) {
    if (h == nullptr && (c->flags & kCtbClassCmd)) h = &class_of(c)->self.handle;
    std::memcpy(r + 56, h != nullptr ? h : &invalid_resource_handle, sizeof *h);
}

void class_handle(const ctb* c, const qv_resource_handle_t* given, uint8_t* r) {
    const qv_resource_handle_t& own = class_of(c)->self.handle;
    MCD_ASSERT(given == nullptr || std::memcmp(given, &own, sizeof own) == 0, c->class_index, 0,
               "a handle other than the class's");
    std::memcpy(r + 56, &own, sizeof own);
}

}  // namespace

uint8_t* mcpgce_enumerate(ctb* c, uint32_t slot, uint32_t expected, const qv_resource_handle_t* h,
                          uint32_t number, const char* ffdc, const ced* e, int last,
                          uint32_t node) {
    uint8_t* r = with_class_name(c, slot, {expected, number, ffdc, e, last, node}, 104);
    class_handle(c, h, r);
    return r;
}

uint8_t* mcpgce_query_attrs(ctb* c, uint32_t slot, uint32_t expected, const qv_resource_handle_t* h,
                            uint32_t number, const char* ffdc, const ced* e, int last,
                            uint32_t node) {
    uint8_t* r = with_class_name(c, slot, {expected, number, ffdc, e, last, node}, 112);
    target_handle(c, h, r);
    minus1(r, {88});
    return r;
}

uint8_t* mcpgce_set_attrs(ctb* c, uint32_t slot, uint32_t expected, const qv_resource_handle_t* h,
                          uint32_t number, const char* ffdc, const ced* e, int last,
                          uint32_t node) {
    uint8_t* r = with_class_name(c, slot, {expected, number, ffdc, e, last, node}, 112);
    target_handle(c, h, r);
    minus1(r, {108});
    return r;
}

uint8_t* mcpgce_invoke_action(ctb* c, uint32_t slot, uint32_t expected,
                              const qv_resource_handle_t* h, uint32_t number, const char* ffdc,
                              const ced* e, int last, uint32_t node) {
    uint8_t* r = with_class_name(c, slot, {expected, number, ffdc, e, last, node}, 96);
    target_handle(c, h, r);
    if (c->pver != 16) minus1(r, {80});
    return r;
}

uint8_t* mcpgce_define_rsrc(ctb* c, uint32_t slot, uint32_t expected, const qv_resource_handle_t* h,
                            uint32_t number, const char* ffdc, const ced* e, int last,
                            uint32_t node) {
    uint8_t* r = with_class_name(c, slot, {expected, number, ffdc, e, last, node}, 104);
    class_handle(c, h, r);
    return r;
}

uint8_t* mcpgce_undefine_rsrc(ctb* c, uint32_t slot, uint32_t expected,
                              const qv_resource_handle_t* h, uint32_t number, const char* ffdc,
                              const ced* e, int last, uint32_t node) {
    uint8_t* r = with_class_name(c, slot, {expected, number, ffdc, e, last, node}, 104);
    std::memcpy(r + 56, &class_of(c)->self.handle, sizeof(qv_resource_handle_t));
    std::memcpy(r + 80, h != nullptr ? h : &invalid_resource_handle, sizeof(qv_resource_handle_t));
    return r;
}

uint8_t* mcpgce_refresh_cfg(ctb* c, uint32_t slot, uint32_t expected, const qv_resource_handle_t* h,
                            uint32_t number, const char* ffdc, const ced* e, int last,
                            uint32_t node) {
    uint8_t* r = with_class_name(c, slot, {expected, number, ffdc, e, last, node}, 80);
    class_handle(c, h, r);
    return r;
}

// Online, offline, reset: the handle the command named.  A later command
// of an ordered group whose first one selects the resources has none when
// that selection fails (it found nothing, its manager ended): the invalid
// handle, as an undefine's answer carries.
uint8_t* mcpgce_online(ctb* c, uint32_t slot, uint32_t expected, const qv_resource_handle_t* h,
                       uint32_t number, const char* ffdc, const ced* e, int last, uint32_t node) {
    uint8_t* r = mcprsp_d_common(c, slot, expected, 80, number, ffdc, e, last, node);
    std::memcpy(r + 56, h != nullptr ? h : &invalid_resource_handle, sizeof *h);
    put(r, 76, 0);
    return r;
}

uint8_t* mcpgce_val_rsrc_handles(ctb* c, uint32_t slot, uint32_t expected,
                                 const qv_resource_handle_t* h, uint32_t number, const char* ffdc,
                                 const ced* e, int last, uint32_t node) {
    uint8_t* r = mcprsp_d_common(c, slot, expected, 80, number, ffdc, e, last, node);
    std::memcpy(r + 56, h != nullptr ? h : &invalid_resource_handle, sizeof(qv_resource_handle_t));
    put(r, 76, 0);
    return r;
}

// Query event: no error event is generated here (the registrations'
// events are not built yet), so 56 says none was sent.
uint8_t* mcpgce_qevent(ctb* c, uint32_t slot, uint32_t expected, const qv_resource_handle_t*,
                       uint32_t number, const char* ffdc, const ced* e, int last, uint32_t node) {
    uint8_t* r = mcprsp_d_common(c, slot, expected, 64, number, ffdc, e, last, node);
    const xcb* x = c->cmd_list;
    const auto* record =
        x != nullptr && x->used != 0 ? static_cast<const uint8_t*>(x->e[0].buf) : nullptr;
    put(r, 16, record != nullptr ? qv::get_le32(record + 12) : kMinus1);
    put(r, 56, 0);
    put(r, 60, 0);
    return r;
}
