// Bodies of the responses to commands that validation refused.  The parser
// has written the 56-byte header with the error and cleared the body up to
// the table's response size; these write the fields the client library
// reads to hand back a response of the command's own kind.  Fields copied
// from the command are read through the bounded view, so a short command
// leaves them cleared.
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
void mcpge_handle_target(const uint8_t* cmd, uint8_t* r) {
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
void mcpge_never(const uint8_t* cmd, uint8_t*) {
    MCD_ASSERT(false, qv::get_le32(cmd + 4), 0, "fill-rejected of a command never refused");
}
