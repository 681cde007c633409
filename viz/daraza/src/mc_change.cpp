/*
 * Validate, define, undefine, refresh, the set commands, resource and
 * class actions, online, offline and reset: their create routines (one
 * shared build procedure over a description of the body), their response
 * builders and free routines.  The entry variants come from the entry
 * table.
 */
#include <cstdlib>
#include <cstring>

#include "imc_change.h"
#include "qv/clear_alloc.h"

namespace {

// Stored at offset 20 when a command ends up with no value data.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Counts the NUL, as imc_bld_proto_cmd_string expects; the 0 for a null text is harmless there
// because null is handled before the length is looked at.
size_t text_len(const char* t) { return t ? std::strlen(t) + 1 : 0; }

/* One build at multiplier `mult`; *retry when a converted text or value
 * did not fit the estimate. */
int build_once(cu_iconv_t* conv, const imc_value_cmd_t& d, uint16_t mult, uint8_t** out,
               bool* retry) {
    *retry = false;
    *out = nullptr;
    // The first half adds up an estimate, and the second writes into a block of that size. A class
    // name of 4 characters in the refresh command at multiplier 1 gives 40 + 5 = 45, rounded to
    // 48. Its text lands at offset 40, that offset is stored at 32, and the final size is again
    // 48.
    uint32_t size = d.vc_fixed, sd_size = 0, attr_values = 0, attr_texts = 0;
    int rc = 0;
    // An offset of 0 in the description means that the command lacks the part. No real part can
    // sit there, since the header starts at 0.
    if (d.vc_sd_slot)
        rc = imc_bld_proto_cmd_structured_data_info(mult, d.vc_sd_name, d.vc_sd, &sd_size);
    if (rc == 0 && d.vc_attr_at)
        rc = imc_bld_proto_cmd_attrs_info(mult, d.vc_attrs, d.vc_attr_cnt, &attr_values,
                                          &attr_texts);
    if (rc == 0) rc = imc_size_add(&size, sd_size);
    if (rc == 0) rc = imc_size_add(&size, attr_values);
    if (rc == 0) rc = imc_size_add(&size, attr_texts);
    for (unsigned i = 0; rc == 0 && i < d.vc_text_cnt; ++i)
        if (d.vc_texts[i].text)
            rc = imc_size_add(&size, uint64_t(std::strlen(d.vc_texts[i].text)) * mult + 1);
    for (uint32_t i = 0; rc == 0 && i < d.vc_node_cnt; ++i)
        if (d.vc_nodes[i])
            rc = imc_size_add(&size, uint64_t(std::strlen(d.vc_nodes[i])) * mult + 1);
    if (rc == 0) rc = imc_size_round8(&size);
    uint8_t* c = nullptr;
    if (rc == 0) rc = imc_new_pcmd(size, d.vc_code, &c);
    // A failure up to here returns with *retry false, even for IMC_ENOMEM from the allocation: a
    // larger multiplier would only ask for more.
    if (rc != 0) return rc;
    // Provisional: the value area is declared as the whole tail behind the fixed part, because the
    // value builders take their offset and limit from these two words. The real extent replaces
    // them once the values are placed.
    imc_wr32(c + 20, d.vc_fixed);
    imc_wr32(c + 24, size - d.vc_fixed);
    if (d.vc_handle) std::memcpy(c + 32, d.vc_handle, 20);
    // Plain words go in after the handle, whose 20 bytes fill offsets 32 to 51.
    for (unsigned i = 0; i < d.vc_word_cnt; ++i)
        imc_wr32(c + d.vc_words[i].at, d.vc_words[i].value);
    if (d.vc_attr_count_at) imc_wr32(c + d.vc_attr_count_at, d.vc_attr_cnt);
    if (d.vc_node_count_at) imc_wr32(c + d.vc_node_count_at, d.vc_node_cnt);
    /* The value data: the structured-data argument, then the attribute values. */
    uint32_t next_free = 0;
    // Values must be placed before any text. They grow from the start of the tail through
    // next_free, and the texts begin where they end, so the order cannot be swapped.
    if (d.vc_sd_slot)
        rc = imc_bld_proto_cmd_structured_data(conv, d.vc_sd_name, d.vc_sd, c, &next_free,
                                               c + d.vc_sd_slot);
    if (rc == 0 && d.vc_attr_at)
        rc = imc_bld_proto_cmd_attrs_value(conv, d.vc_attrs, d.vc_attr_cnt, c, &next_free,
                                           c + d.vc_attr_at);
    if (rc == 0) {
        // With no value bytes used, the offset becomes kNone and the size 0. Otherwise the offset
        // is the end of the fixed part and the size is what was really used.
        imc_wr32(c + 20, next_free ? d.vc_fixed : kNone);
        imc_wr32(c + 24, next_free);
    }
    /* The texts from the end of the value data on. */
    uint8_t* pos = c + d.vc_fixed + next_free;
    // Fills the name, id and type of the same records whose value slots were filled above. The
    // count field is passed as null because the count was already written.
    if (rc == 0 && d.vc_attr_at)
        rc = imc_bld_proto_cmd_attrs(conv, d.vc_attrs, d.vc_attr_cnt, c, &pos, nullptr,
                                     c + d.vc_attr_at);
    // Writes the node names and stores their offsets as an array of 4-byte words from vc_node_at.
    // A null node name gets all ones in its word. The lambda shares rc and pos with the code
    // around it, so an earlier failure turns it into a no-op.
    auto nodes = [&] {
        for (uint32_t i = 0; rc == 0 && i < d.vc_node_cnt; ++i)
            rc = imc_bld_proto_cmd_string(conv, d.vc_nodes[i], text_len(d.vc_nodes[i]), c, &pos,
                                          reinterpret_cast<uint32_t*>(c + d.vc_node_at + 4 * i));
    };
    for (unsigned i = 0; rc == 0 && i < d.vc_text_cnt; ++i) {
        // The nodes go in front of the text with this index. An index at or past the text count is
        // served after the loop instead, so they are written at most once.
        if (i == d.vc_nodes_before) nodes();
        if (rc == 0)
            rc = imc_bld_proto_cmd_string(conv, d.vc_texts[i].text, text_len(d.vc_texts[i].text), c,
                                          &pos, reinterpret_cast<uint32_t*>(c + d.vc_texts[i].at));
    }
    // Also the path for a command with nodes but no texts, where the loop body does not run.
    if (d.vc_nodes_before >= d.vc_text_cnt) nodes();
    // IMC_ENOMEM at this stage means that something did not fit or a converter ran out of memory,
    // so it alone asks for another try. Other errors would come back the same with a larger block.
    if (rc != 0) {
        std::free(c);
        *retry = rc == IMC_ENOMEM;
        return rc;
    }
    // On failure imc_shrink_pcmd has freed the block and nulled c, so *out becomes null and
    // nothing is left to free.
    rc = imc_shrink_pcmd(&c, size, pos);
    *out = c;
    return rc;
}

// Room for one record is kept even when count is 0: base 48 with stride 24 gives 72 for none or
// one and 120 for three. The arithmetic is 32-bit, so callers must bound the count first.
uint32_t records_fixed(uint32_t base, uint32_t count, uint32_t stride) {
    return base + stride * (count > 1 ? count : 1);
}

}  // namespace

// The retry helper supplies the multiplier, and each try sizes and builds a new command from the
// same description. The description and all it points to must therefore stay unchanged until this
// returns.
int imc_build_value_cmd(cu_iconv_t* conv, const imc_value_cmd_t& d, uint8_t** out) {
    return imc_build_pcmd_retry(conv, out, [&](uint16_t mult, uint8_t** cmd, bool* retry) {
        return build_once(conv, d, mult, cmd, retry);
    });
}

/* ---- create routines ---------------------------------------------------------------------- */

namespace {

// Counts from this value on are refused. The largest accepted, 178956968, gives 56 + 24 *
// 178956968 = 4294967288, which still fits; one more record would wrap records_fixed.
constexpr uint32_t kMaxAttrs = 178956969u; /* attribute records that still fit 32 bits */
// This count itself is accepted: 68 + 4 * 0x3FFFFFEE = 0xFFFFFFFC. One more node would wrap to 0.
constexpr uint32_t kMaxNodes = 0x3FFFFFEEu;

/* A null array with a count would be read: refused before anything is built. */
bool missing(const void* array, uint32_t count) { return !array && count != 0; }

}  // namespace

// Built directly, without multiplier or retry, because handles need no conversion and the size is
// exact. The count sits at 32 and the 20-byte handles follow from 36, so two handles need 76
// bytes, rounded to 80.
int imc_validate_rsrc_hndl_create_pcmd(const qv_resource_handle_t* handles, uint32_t count,
                                       uint8_t** cmd) {
    *cmd = nullptr;
    if (count == 0) return imc_set_error(IMC_SRC, IMC_ENOHANDLES);
    // At this count 36 + 20 * 214748363 is exactly 2^32. One handle fewer gives 4294967276, which
    // rounds to 4294967280 and fits.
    if (count >= 214748363u) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    if (!handles) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t size = 36;
    if (int rc = imc_size_add(&size, 20ull * count)) return rc;
    if (int rc = imc_size_round8(&size)) return rc;
    uint8_t* c = nullptr;
    if (int rc = imc_new_pcmd(size, IMC_CODE_VALIDATE, &c)) return rc;
    imc_wr32(c + 32, count);
    std::memcpy(c + 36, handles, 20ull * count);
    if (imc_tl(IMC_TC_APITOPROTO, 1)) imc_trace_built_cmd(c);
    *cmd = c;
    return 0;
}

int imc_define_resource_create_pcmd(cu_iconv_t* conv, const char* class_name,
                                    const mc_attribute_t* attrs, uint32_t count,
                                    const qv_structured_data_t* args, uint8_t** cmd) {
    *cmd = nullptr;
    if (count >= kMaxAttrs) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    if (missing(attrs, count)) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_value_cmd_t d;
    d.vc_code = IMC_CODE_DEFINE;
    // Fixed layout: argument slot at 32, class name offset at 40, attribute count at 44, records
    // from 48. The variable data starts behind the last record, so this size must agree with
    // vc_attr_at and the 24-byte stride.
    d.vc_fixed = records_fixed(48, count, 24);
    d.vc_sd = args;
    d.vc_sd_slot = 32;
    d.vc_attrs = attrs;
    d.vc_attr_cnt = count;
    d.vc_attr_at = 48;
    d.vc_attr_count_at = 44;
    d.vc_texts[0] = {class_name, 40};
    d.vc_text_cnt = 1;
    return imc_build_value_cmd(conv, d, cmd);
}

namespace {

/* Undefine, offline and reset: the handle at 32, a word at 52 (offline's
 * options), the structured-data argument at 56; 64 bytes fixed. */
int handle_arg_create(cu_iconv_t* conv, uint32_t code, const qv_resource_handle_t& handle,
                      uint32_t word52, const qv_structured_data_t* arg, uint8_t** cmd) {
    imc_value_cmd_t d;
    d.vc_code = code;
    d.vc_fixed = 64;
    // Only the address is kept, which holds because the build is finished before this function
    // returns.
    d.vc_handle = &handle;
    d.vc_words[0] = {52, word52};
    d.vc_word_cnt = 1;
    d.vc_sd = arg;
    d.vc_sd_slot = 56;
    return imc_build_value_cmd(conv, d, cmd);
}

}  // namespace

int imc_undefine_resource_create_pcmd(cu_iconv_t* conv, qv_resource_handle_t handle,
                                      const qv_structured_data_t* args, uint8_t** cmd) {
    // Undefine has no options, so the word at 52 is written as 0.
    return handle_arg_create(conv, IMC_CODE_UNDEFINE, handle, 0, args, cmd);
}

int imc_refresh_config_create_pcmd(cu_iconv_t* conv, const char* class_name, uint8_t** cmd) {
    imc_value_cmd_t d;
    d.vc_code = IMC_CODE_REFRESH;
    d.vc_fixed = 40;
    d.vc_texts[0] = {class_name, 32};
    d.vc_text_cnt = 1;
    return imc_build_value_cmd(conv, d, cmd);
}

namespace {

// Shared by the three set commands, with the count at 52 and the records from 56. A handle covers
// 32 to 51 and so overlaps both text fields at 32 and 36; a caller passes either a handle or
// texts, not both. The flags say whether a text field exists at all: a null text with its flag set
// stores all ones, while a cleared flag leaves the field alone.
int set_create(cu_iconv_t* conv, uint32_t code, const qv_resource_handle_t* handle,
               const char* class_name, bool class_text, const char* selection, bool sel_text,
               const mc_attribute_t* attrs, uint32_t count, uint8_t** cmd) {
    *cmd = nullptr;
    if (count >= kMaxAttrs) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    if (missing(attrs, count)) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_value_cmd_t d;
    d.vc_code = code;
    d.vc_fixed = records_fixed(56, count, 24);
    d.vc_handle = handle;
    d.vc_attrs = attrs;
    d.vc_attr_cnt = count;
    d.vc_attr_at = 56;
    d.vc_attr_count_at = 52;
    // The selection is listed first and so lies before the class name in the text area, although
    // its offset field comes second.
    if (sel_text) d.vc_texts[d.vc_text_cnt++] = {selection, 36};
    if (class_text) d.vc_texts[d.vc_text_cnt++] = {class_name, 32};
    return imc_build_value_cmd(conv, d, cmd);
}

}  // namespace

int imc_set_select_create_pcmd(cu_iconv_t* conv, const char* class_name, const char* selection,
                               const mc_attribute_t* attrs, uint32_t count, uint8_t** cmd) {
    return set_create(conv, IMC_CODE_SET_SELECT, nullptr, class_name, true, selection, true, attrs,
                      count, cmd);
}

// The handle takes the place of both texts, so the two flags are off.
int imc_set_handle_create_pcmd(cu_iconv_t* conv, qv_resource_handle_t handle,
                               const mc_attribute_t* attrs, uint32_t count, uint8_t** cmd) {
    return set_create(conv, IMC_CODE_SET_HANDLE, &handle, nullptr, false, nullptr, false, attrs,
                      count, cmd);
}

int imc_class_set_create_pcmd(cu_iconv_t* conv, const char* class_name, const mc_attribute_t* attrs,
                              uint32_t count, uint8_t** cmd) {
    // The selection flag is off, so the word at 36 is not written by the build.
    return set_create(conv, IMC_CODE_CLASS_SET, nullptr, class_name, true, nullptr, false, attrs,
                      count, cmd);
}

int imc_invoke_action_create_pcmd(cu_iconv_t* conv, uint32_t pver, qv_resource_handle_t handle,
                                  const char* action, const qv_structured_data_t* input,
                                  uint8_t** cmd) {
    imc_value_cmd_t d;
    // Protocol versions up to 16 get their own command code; the layout is the same for both.
    d.vc_code = pver <= 16 ? IMC_CODE_ACTION_16 : IMC_CODE_ACTION;
    d.vc_fixed = 72;
    d.vc_handle = &handle;
    d.vc_sd_name = action ? action : "";
    d.vc_sd = input;
    d.vc_sd_slot = 56;
    d.vc_texts[0] = {action, 52};
    d.vc_text_cnt = 1;
    return imc_build_value_cmd(conv, d, cmd);
}

int imc_invoke_class_action_create_pcmd(cu_iconv_t* conv, uint32_t pver, const char* class_name,
                                        const char* action, const char* const* nodes,
                                        uint32_t node_count, const qv_structured_data_t* input,
                                        uint8_t** cmd) {
    *cmd = nullptr;
    if (node_count > kMaxNodes) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    if (missing(nodes, node_count)) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_value_cmd_t d;
    // The form for versions up to 16 has no node list, so asking for nodes is an error there
    // instead of being dropped silently. The newer form puts the node count at 64 and the offsets
    // from 68: two nodes make 76 fixed bytes, none makes 72.
    if (pver <= 16) {
        if (node_count != 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
        d.vc_code = IMC_CODE_CLASS_ACTION_16;
        d.vc_fixed = 64;
    } else {
        d.vc_code = IMC_CODE_CLASS_ACTION;
        d.vc_fixed = records_fixed(68, node_count, 4);
        d.vc_nodes = nodes;
        d.vc_node_cnt = node_count;
        d.vc_node_at = 68;
        d.vc_node_count_at = 64;
    }
    d.vc_sd_name = action ? action : "";
    d.vc_sd = input;
    d.vc_sd_slot = 56;
    // The order here sets the order in the text area, action before class name; the offset fields
    // at 52 and 32 are independent of it.
    d.vc_texts[0] = {action, 52};
    d.vc_texts[1] = {class_name, 32};
    d.vc_text_cnt = 2;
    return imc_build_value_cmd(conv, d, cmd);
}

// Node names are the sole texts of this command. Their count is at 64 and their offsets from 68,
// behind the handle at 32 and the argument slot at 56.
int imc_online_create_pcmd(cu_iconv_t* conv, qv_resource_handle_t handle, const char* const* nodes,
                           uint32_t node_count, const qv_structured_data_t* arg, uint8_t** cmd) {
    *cmd = nullptr;
    if (node_count > kMaxNodes) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    if (missing(nodes, node_count)) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_value_cmd_t d;
    d.vc_code = IMC_CODE_ONLINE;
    d.vc_fixed = records_fixed(68, node_count, 4);
    d.vc_handle = &handle;
    d.vc_sd = arg;
    d.vc_sd_slot = 56;
    d.vc_nodes = nodes;
    d.vc_node_cnt = node_count;
    d.vc_node_at = 68;
    d.vc_node_count_at = 64;
    return imc_build_value_cmd(conv, d, cmd);
}

int imc_offline_create_pcmd(cu_iconv_t* conv, uint32_t options, qv_resource_handle_t handle,
                            const qv_structured_data_t* arg, uint8_t** cmd) {
    // The options travel in the word at 52, which undefine and reset set to 0.
    return handle_arg_create(conv, IMC_CODE_OFFLINE, handle, options, arg, cmd);
}

int imc_reset_create_pcmd(cu_iconv_t* conv, qv_resource_handle_t handle,
                          const qv_structured_data_t* arg, uint8_t** cmd) {
    return handle_arg_create(conv, IMC_CODE_RESET, handle, 0, arg, cmd);
}

/* ---- response records ---------------------------------------------------------------------- */

int imc_bld_clnt_rsp_error_attrs(cu_iconv_t* conv, const uint8_t* msg, uint32_t len,
                                 const uint8_t* first, uint32_t count, mc_error_attr_t** out,
                                 uint32_t* out_count) {
    *out = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    // Computed in 64 bits, so a huge count from the message cannot wrap past the test. Three
    // records starting at 88 need a message of at least 160 bytes.
    if (first < msg || uint64_t(first - msg) + 24ull * count > len)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    auto* a = static_cast<mc_error_attr_t*>(qv::clear_alloc(count, sizeof(mc_error_attr_t)));
    if (!a) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    for (uint32_t i = 0; i < count; ++i) {
        // Each 24-byte record starts with the error; the offset of the attribute name is at 20.
        const uint8_t* rec = first + 24 * i;
        int rc = imc_bld_clnt_rsp_error(conv, msg, len, rec, &a[i].mc_error);
        if (rc == 0)
            rc = imc_bld_clnt_rsp_string(conv, msg, len, imc_rd32(rec + 20), &a[i].mc_at_name);
        if (rc != 0) {
            // Counts record i too, since its error may be built when its name fails. The array was
            // allocated cleared, so a part not yet reached is still zero. The outputs stay null
            // and 0.
            imc_free_clnt_rsp_error_attrs(msg, len, &a, i + 1);
            return rc;
        }
    }
    *out = a;
    *out_count = count;
    return 0;
}

// Takes the same message and length as the builder. A null array is skipped whatever the count,
// and the pointer is nulled after the free, so a second call does nothing.
void imc_free_clnt_rsp_error_attrs(const uint8_t* msg, uint32_t len, mc_error_attr_t** attrs,
                                   uint32_t count) {
    if (!*attrs) return;
    for (uint32_t i = 0; i < count; ++i) {
        imc_free_clnt_rsp_error(msg, len, &(*attrs)[i].mc_error);
        imc_free_clnt_rsp_string(msg, len, &(*attrs)[i].mc_at_name);
    }
    std::free(*attrs);
    *attrs = nullptr;
}

int imc_bld_clnt_rsp_sd_pointer_array(cu_iconv_t* conv, const uint8_t* msg, uint32_t len,
                                      const uint8_t* first, uint32_t count, qv_sd_ptr_t** out,
                                      uint32_t* out_count) {
    *out = nullptr;
    *out_count = 0;
    if (count == 0) return 0;
    if (first < msg || uint64_t(first - msg) + 8ull * count > len)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    auto* a = static_cast<qv_sd_ptr_t*>(qv::clear_alloc(count, sizeof(qv_sd_ptr_t)));
    if (!a) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    for (uint32_t i = 0; i < count; ++i) {
        // Goes through the general value builder with the type fixed to QV_SD_PTR; each record is
        // 8 bytes, and only the pointer member is kept.
        qv_value_t v{};
        if (int rc = imc_bld_clnt_rsp_value(conv, msg, len, QV_SD_PTR, first + 8 * i, &v)) {
            // Passes i, not i + 1: the value that failed is in the local and was not stored in the
            // array.
            imc_free_clnt_rsp_sd_pointer_array(msg, len, &a, i);
            return rc;
        }
        a[i] = v.ptr_sd;
    }
    *out = a;
    *out_count = count;
    return 0;
}

void imc_free_clnt_rsp_sd_pointer_array(const uint8_t* msg, uint32_t len, qv_sd_ptr_t** sds,
                                        uint32_t count) {
    if (!*sds) return;
    for (uint32_t i = 0; i < count; ++i) {
        // Wraps the pointer in a value again, the reverse of the builder, so that the general
        // value routine can release it.
        qv_value_t v{};
        v.ptr_sd = (*sds)[i];
        imc_free_clnt_rsp_value(msg, len, QV_SD_PTR, &v);
    }
    std::free(*sds);
    *sds = nullptr;
}

/* ---- builders and free routines ------------------------------------------------------------ */

namespace {

/* The client structures and what each reads; `min` is the fixed minimum,
 * an array's records are checked by its builder. */
template <class T>
struct Module;

// True when n records of `stride` bytes from offset `at` end within the message. For at 88, stride
// 24 and n 2, len must be 136 or more.
bool array_fits(uint32_t len, uint32_t at, uint64_t n, uint32_t stride) {
    return uint64_t(at) + n * stride <= len;
}

int bad() { return imc_set_error(IMC_SRC, IMC_ESEVERE); }

// The handle takes bytes 56 to 75, inside the minimum of 80. It is copied into the structure, so
// there is nothing to free.
template <>
struct Module<mc_rsrc_hndl_rsp_t> {
    static constexpr uint32_t min = 80;
    static int bld(cu_iconv_t*, const uint8_t* m, uint32_t, mc_rsrc_hndl_rsp_t* e) {
        std::memcpy(&e->mc_rsrc_hndl, m + 56, 20);
        return 0;
    }
    static void free(const uint8_t*, uint32_t, mc_rsrc_hndl_rsp_t*) {}
    static void trace(const mc_rsrc_hndl_rsp_t* e) { imc_trace_mc_rsrc_hndl_rsp_t(e); }
};

// Common part of the define and undefine responses, which differ here in the trace call alone. The
// class name offset is at 76 and the handle at 80 to 99, both below the minimum of 104.
template <class T>
struct DefineLike {
    static constexpr uint32_t min = 104;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        std::memcpy(&e->mc_rsrc_hndl, m + 80, 20);
        return imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 76), &e->mc_class_name);
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        imc_free_clnt_rsp_string(m, len, &e->mc_class_name);
    }
};
template <>
struct Module<mc_define_rsrc_rsp_t> : DefineLike<mc_define_rsrc_rsp_t> {
    static void trace(const mc_define_rsrc_rsp_t* e) { imc_trace_mc_define_rsrc_rsp_t(e); }
};
template <>
struct Module<mc_undefine_rsrc_rsp_t> : DefineLike<mc_undefine_rsrc_rsp_t> {
    static void trace(const mc_undefine_rsrc_rsp_t* e) { imc_trace_mc_undefine_rsrc_rsp_t(e); }
};

template <>
struct Module<mc_class_name_rsp_t> {
    static constexpr uint32_t min = 80;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, mc_class_name_rsp_t* e) {
        return imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 76), &e->mc_class_name);
    }
    static void free(const uint8_t* m, uint32_t len, mc_class_name_rsp_t* e) {
        imc_free_clnt_rsp_string(m, len, &e->mc_class_name);
    }
    static void trace(const mc_class_name_rsp_t* e) { imc_trace_mc_class_name_rsp_t(e); }
};

template <>
struct Module<mc_set_rsp_t> {
    static constexpr uint32_t min = 88;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, mc_set_rsp_t* e) {
        // The count at 84 lies inside the minimum of 88, but the records behind it do not, so they
        // are checked against the real length before use.
        const uint32_t n = imc_rd32(m + 84);
        if (!array_fits(len, 88, n, 24)) return bad();
        std::memcpy(&e->mc_rsrc_hndl, m + 56, 20);
        // The count in the structure is set together with the array. If building fails both are
        // null and 0, so free has no records to walk.
        return imc_bld_clnt_rsp_error_attrs(conv, m, len, m + 88, n, &e->mc_error_attrs,
                                            &e->mc_attr_count);
    }
    static void free(const uint8_t* m, uint32_t len, mc_set_rsp_t* e) {
        imc_free_clnt_rsp_error_attrs(m, len, &e->mc_error_attrs, e->mc_attr_count);
    }
    static void trace(const mc_set_rsp_t* e) { imc_trace_mc_set_rsp_t(e); }
};

template <>
struct Module<mc_class_set_rsp_t> {
    static constexpr uint32_t min = 88;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, mc_class_set_rsp_t* e) {
        const uint32_t n = imc_rd32(m + 84);
        if (!array_fits(len, 88, n, 24)) return bad();
        if (int rc = imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 76), &e->mc_class_name))
            return rc;
        return imc_bld_clnt_rsp_error_attrs(conv, m, len, m + 88, n, &e->mc_error_attrs,
                                            &e->mc_attr_count);
    }
    static void free(const uint8_t* m, uint32_t len, mc_class_set_rsp_t* e) {
        // The two parts are released independently: the array routine returns at once on a null
        // array, which is the state left by a response without error attributes.
        imc_free_clnt_rsp_string(m, len, &e->mc_class_name);
        imc_free_clnt_rsp_error_attrs(m, len, &e->mc_error_attrs, e->mc_attr_count);
    }
    static void trace(const mc_class_set_rsp_t* e) { imc_trace_mc_class_set_rsp_t(e); }
};

// Either code is accepted, as the create routine picks one of the two by protocol version.
bool action_code(uint32_t code) { return code == IMC_CODE_ACTION || code == IMC_CODE_ACTION_16; }
bool class_action_code(uint32_t code) {
    return code == IMC_CODE_CLASS_ACTION || code == IMC_CODE_CLASS_ACTION_16;
}

template <>
struct Module<mc_action_rsp_t> {
    // The data records start at 88, so the minimum of 96 already includes one 8-byte record, and a
    // response with a count of 0 must still be that long.
    static constexpr uint32_t min = 96;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, mc_action_rsp_t* e) {
        const uint32_t n = imc_rd32(m + 84);
        // The command code is tested as well as the array, so a response to some other command is
        // not read with this layout.
        if (!action_code(imc_rd32(m + 4)) || !array_fits(len, 88, n, 8)) return bad();
        std::memcpy(&e->mc_rsrc_hndl, m + 56, 20);
        return imc_bld_clnt_rsp_sd_pointer_array(conv, m, len, m + 88, n, &e->mc_data,
                                                 &e->mc_count);
    }
    static void free(const uint8_t* m, uint32_t len, mc_action_rsp_t* e) {
        imc_free_clnt_rsp_sd_pointer_array(m, len, &e->mc_data, e->mc_count);
    }
    static void trace(const mc_action_rsp_t* e) { imc_trace_mc_action_rsp_t(e); }
};

/* Both client versions of the class action; the node name only in the
 * second, and only from the form with nodes. */
template <class T>
struct ClassAction {
    static constexpr uint32_t min = 96;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        const uint32_t n = imc_rd32(m + 84);
        const uint32_t code = imc_rd32(m + 4);
        if (!class_action_code(code) || !array_fits(len, 88, n, 8)) return bad();
        if (int rc = imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 76), &e->mc_class_name))
            return rc;
        if (int rc = imc_bld_clnt_rsp_sd_pointer_array(conv, m, len, m + 88, n, &e->mc_data,
                                                       &e->mc_count))
            return rc;
        // The structure size tells the second version from the first at compile time, so the
        // branch naming mc_node_name is not instantiated for the first. This depends on the two
        // structures differing in size. At run time the offset at 80 is read as a node name for
        // IMC_CODE_CLASS_ACTION and left alone for the _16 code.
        if constexpr (sizeof(T) == sizeof(mc_class_action_rsp_2_t))
            if (code == IMC_CODE_CLASS_ACTION)
                return imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 80), &e->mc_node_name);
        return 0;
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        imc_free_clnt_rsp_string(m, len, &e->mc_class_name);
        imc_free_clnt_rsp_sd_pointer_array(m, len, &e->mc_data, e->mc_count);
        // The command code is not looked at here. After a _16 response the node name still has the
        // value it held before bld, and that is what gets passed on.
        if constexpr (sizeof(T) == sizeof(mc_class_action_rsp_2_t))
            imc_free_clnt_rsp_string(m, len, &e->mc_node_name);
    }
};
template <>
struct Module<mc_class_action_rsp_1_t> : ClassAction<mc_class_action_rsp_1_t> {
    static void trace(const mc_class_action_rsp_1_t* e) { imc_trace_mc_class_action_rsp_1_t(e); }
};
template <>
struct Module<mc_class_action_rsp_2_t> : ClassAction<mc_class_action_rsp_2_t> {
    static void trace(const mc_class_action_rsp_2_t* e) { imc_trace_mc_class_action_rsp_2_t(e); }
};

}  // namespace

// This and the routines below bind one client structure to the shared response builder, which gets
// the matching Module specialization. A new response type needs a specialization and a routine
// like these.
int imc_rsrc_hndl_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_rsrc_hndl_rsp_t>::bld_rsp(conv, b);
}
int imc_define_resource_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_define_rsrc_rsp_t>::bld_rsp(conv, b);
}
int imc_undefine_resource_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_undefine_rsrc_rsp_t>::bld_rsp(conv, b);
}
int imc_refresh_config_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_class_name_rsp_t>::bld_rsp(conv, b);
}
int imc_set_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_set_rsp_t>::bld_rsp(conv, b);
}
int imc_class_set_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_class_set_rsp_t>::bld_rsp(conv, b);
}
int imc_invoke_action_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_action_rsp_t>::bld_rsp(conv, b);
}
// V1 and V2 accept the same command codes and differ in the client structure they fill; a caller
// of V1 gets no node name even when the response has one.
int imc_invoke_class_action_bld_clnt_rsp_V1(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_class_action_rsp_1_t>::bld_rsp(conv, b);
}
int imc_invoke_class_action_bld_clnt_rsp_V2(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Module, mc_class_action_rsp_2_t>::bld_rsp(conv, b);
}
