/*
 * Protocol commands: sizing and placing texts, attribute lists and
 * structured data in a command, and the errors of value building.
 */
#include <cstdlib>
#include <cstring>

#include "imc_cmd.h"
#include "qv/clear_alloc.h"
#include "wireconv/qv_pmsg.h"

// The length must cover the header and be a multiple of 8. Offered bytes are tried before a
// cleared allocation. The caller owns the block on success, and *cmd stays null on failure.
int imc_new_pcmd(uint32_t length, uint32_t code, uint8_t** cmd) {
    *cmd = nullptr;
    if (length < IMC_CMD_HDR || length % 8 != 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint8_t* c = imc_take_offered_cmd_bytes(length);
    if (!c) c = static_cast<uint8_t*>(qv::clear_alloc(1, length));
    if (!c) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    imc_wr32(c, length);
    imc_wr32(c + 4, code);
    imc_wr32(c + 8, 0xFFFFFFFFu);
    imc_wr32(c + 16, 0xFFFFFFFFu);
    // Offset 20 holds where the value data starts. All ones means none, and the value builders
    // below refuse a command still in that state.
    imc_wr32(c + 20, 0xFFFFFFFFu);
    *cmd = c;
    return 0;
}

// Adds in 64 bits so that a sum past 32 bits is caught instead of wrapping: 0xFFFFFFF0 + 0x20
// gives IMC_ETOOLARGE and leaves *total as it was.
int imc_size_add(uint32_t* total, uint64_t add) {
    const uint64_t sum = uint64_t(*total) + add;
    if (sum > 0xFFFFFFFFull) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    *total = uint32_t(sum);
    return 0;
}

int imc_size_round8(uint32_t* total) {
    // 61 becomes 64 and 64 stays 64. A total above 0xFFFFFFF8 would round up to 2^32 and is
    // refused.
    const uint64_t r = (uint64_t(*total) + 7) & ~uint64_t(7);
    if (r > 0xFFFFFFF8ull) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    *total = uint32_t(r);
    return 0;
}

// Cuts the command to the bytes written: with 128 allocated and pos at 75, it keeps 80 and stores
// 80 as the length. Each failure frees the command and nulls *cmd, so the caller must not free it
// again.
int imc_shrink_pcmd(uint8_t** cmd, uint32_t allocated, const uint8_t* pos) {
    const uint64_t used = (uint64_t(pos - *cmd) + 7) & ~uint64_t(7);
    // A pos before the start needs its own test: 3 bytes before it, the unsigned sum -3 + 7 is 4,
    // which rounds down to 0 and would pass the size test.
    if (pos < *cmd || used > allocated) {
        std::free(*cmd);
        *cmd = nullptr;
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    if (used < allocated) {
        auto* c = static_cast<uint8_t*>(std::realloc(*cmd, size_t(used)));
        // A failed realloc leaves the old block allocated, so it has to be freed here.
        if (!c) {
            std::free(*cmd);
            *cmd = nullptr;
            return imc_set_error(IMC_SRC, IMC_ENOMEM);
        }
        *cmd = c;
        imc_wr32(c, uint32_t(used));
    }
    if (imc_rd32(*cmd) != used) {
        std::free(*cmd);
        *cmd = nullptr;
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    return 0;
}

// `length` counts the NUL, and 0 means measure the text. The text goes to *pos, its offset from
// the command start goes to `field`, and *pos moves past the NUL, so successive calls pack texts
// back to back. A null text takes no room and stores all ones.
int imc_bld_proto_cmd_string(cu_iconv_t* conv, const char* text, size_t length, uint8_t* cmd,
                             uint8_t** pos, uint32_t* field) {
    if (!text) {
        imc_wr32(reinterpret_cast<uint8_t*>(field), 0xFFFFFFFFu);
        return 0;
    }
    const uint32_t cmd_len = imc_rd32(cmd);
    if (*pos < cmd || *pos > cmd + cmd_len) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    const size_t room = size_t(cmd + cmd_len - *pos);
    size_t in_len = length > 0 ? length - 1 : std::strlen(text);
    size_t out_len = room;
    char* out = reinterpret_cast<char*>(*pos);
    if (in_len == 0) {
        /* The empty text: its NUL alone. */
        if (room < 1) return imc_set_error(IMC_SRC, IMC_ENOMEM);
        *out = 0;
        out_len = 1;
    } else if (!conv || imc_text_kept(conv, text, in_len)) {
        if (room < in_len + 1) return imc_set_error(IMC_SRC, IMC_ENOMEM);
        std::memcpy(out, text, in_len);
        out[in_len] = 0;
        out_len = in_len + 1;
    } else {
        // out_len goes in as the room and is read afterwards as the bytes written. Too little room
        // and no memory both become IMC_ENOMEM, which build_once answers with a retry.
        const int rc = cu_iconv_str_1(conv, CU_ICONV_MODE_DEFAULT, text, &in_len, &out, &out_len);
        if (rc == CU_ICONV_TOO_SMALL || rc == CU_ICONV_NO_MEMORY)
            return imc_set_error(IMC_SRC, IMC_ENOMEM);
        if (rc == CU_ICONV_INVALID_CHAR) return imc_set_error(IMC_SRC, IMC_EBADLOCALE);
        if (rc != 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    imc_wr32(reinterpret_cast<uint8_t*>(field), uint32_t(*pos - cmd));
    *pos += out_len;
    return 0;
}

int imc_build_protocol_value_error(const char* name, uint32_t dtype, int code) {
    switch (code) {
        case QV_PMSG_RC_BAD_TYPE:
            return imc_set_error(IMC_SRC, IMC_EBADDTYPE, name, dtype);
        case QV_PMSG_RC_BAD_POINTER:
            return imc_set_error(IMC_SRC, IMC_EBADVALPTR, name, dtype);
        case QV_PMSG_RC_BAD_SBS_LENGTH:
            return imc_set_error(IMC_SRC, IMC_EBADSBS, name);
        case QV_PMSG_RC_NOT_ALLOWED:
            return imc_set_error(IMC_SRC, IMC_EBADSD, name);
        case QV_PMSG_RC_NO_SPACE:
            return imc_set_error(IMC_SRC, IMC_ENOMEM);
        case QV_PMSG_RC_BAD_CHAR:
            return imc_set_error(IMC_SRC, IMC_EBADLOCALE);
        default:
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
}

int imc_bld_proto_cmd_attrs_info(uint16_t mult, const mc_attribute_t* attrs, uint32_t count,
                                 uint32_t* value_size, uint32_t* string_size) {
    *value_size = *string_size = 0;
    // Each name is counted as its length times `mult` plus a NUL: 4 characters at multiplier 2
    // count 9 bytes. Null names count nothing, as the writer stores none.
    for (uint32_t i = 0; i < count; ++i)
        if (attrs[i].mc_at_name)
            if (int rc = imc_size_add(string_size,
                                      uint64_t(std::strlen(attrs[i].mc_at_name)) * mult + 1))
                return rc;
    if (count == 0) return 0;
    uint32_t done = 0;
    const int rc = qv_pmsg_size_conv_protocol_values_1(
        mult, 0, QV_UNKNOWN, count, attrs, sizeof(mc_attribute_t),
        offsetof(mc_attribute_t, mc_at_value), offsetof(mc_attribute_t, mc_at_dtype), value_size,
        &done);
    if (rc != 0) {
        // `done` picks the attribute to name in the error; if it is out of range, the first one
        // stands in, which exists because count is not 0 here.
        const uint32_t i = done < count ? done : 0;
        return imc_build_protocol_value_error(attrs[i].mc_at_name ? attrs[i].mc_at_name : "",
                                              imc_enum_word(attrs[i].mc_at_dtype), rc);
    }
    return 0;
}

int imc_bld_proto_cmd_attrs(cu_iconv_t* conv, const mc_attribute_t* attrs, uint32_t count,
                            uint8_t* cmd, uint8_t** pos, uint32_t* count_field, uint8_t* first) {
    // In each 24-byte record the name offset is at 0, the id at 4 and the type at 8. The value
    // slot at 16 belongs to imc_bld_proto_cmd_attrs_value.
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* rec = first + 24 * i;
        const char* name = attrs[i].mc_at_name;
        if (int rc = imc_bld_proto_cmd_string(conv, name, name ? std::strlen(name) + 1 : 0, cmd,
                                              pos, reinterpret_cast<uint32_t*>(rec)))
            return rc;
        imc_wr32(rec + 4, attrs[i].mc_at_id);
        imc_wr32(rec + 8, imc_enum_word(attrs[i].mc_at_dtype));
    }
    if (count_field) imc_wr32(reinterpret_cast<uint8_t*>(count_field), count);
    return 0;
}

int imc_bld_proto_cmd_attrs_value(cu_iconv_t* conv, const mc_attribute_t* attrs, uint32_t count,
                                  uint8_t* cmd, uint32_t* next_free, uint8_t* first) {
    if (count == 0) return 0;
    // The caller must have set the value area's offset and size in the header first. *next_free
    // carries on from values already placed there, such as the structured-data argument.
    const uint32_t off = imc_rd32(cmd + 20), size = imc_rd32(cmd + 24);
    if (off == 0xFFFFFFFFu || uint64_t(off) + size > imc_rd32(cmd))
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t done = 0;
    const int rc = qv_pmsg_build_conv_protocol_values_1(
        conv, 0, QV_UNKNOWN, count, attrs, sizeof(mc_attribute_t),
        offsetof(mc_attribute_t, mc_at_value), offsetof(mc_attribute_t, mc_at_dtype), first + 16,
        24, 0, cmd + off, size, next_free, &done);
    if (rc != 0) {
        const uint32_t i = done < count ? done : 0;
        return imc_build_protocol_value_error(attrs[i].mc_at_name ? attrs[i].mc_at_name : "",
                                              imc_enum_word(attrs[i].mc_at_dtype), rc);
    }
    return 0;
}

int imc_bld_proto_cmd_structured_data_info(uint16_t mult, const char* name,
                                           const qv_structured_data_t* sd, uint32_t* size) {
    *size = 0;
    const int rc = qv_pmsg_size_conv_protocol_sd_1(mult, sd, size);
    return rc == 0 ? 0 : imc_build_protocol_value_error(name, QV_SD_PTR, rc);
}

int imc_bld_proto_cmd_structured_data(cu_iconv_t* conv, const char* name,
                                      const qv_structured_data_t* sd, uint8_t* cmd,
                                      uint32_t* next_free, uint8_t* slot) {
    const uint32_t off = imc_rd32(cmd + 20), size = imc_rd32(cmd + 24);
    if (off == 0xFFFFFFFFu || uint64_t(off) + size > imc_rd32(cmd))
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    // Built in a local first, so the slot is written only on success.
    qv_pmsg_value_t s{};
    const int rc = qv_pmsg_build_conv_protocol_sd_1(conv, sd, &s, cmd + off, size, next_free);
    if (rc != 0) return imc_build_protocol_value_error(name, QV_SD_PTR, rc);
    std::memcpy(slot, &s, sizeof s);
    return 0;
}
