/*
 * The definition queries: resource classes, persistent and dynamic
 * attributes, structured data, valid values and actions as the daemon
 * defines them.  Create routines, response builders and free routines; the
 * entry variants come from the entry table.
 */
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "imc_change.h"
#include "imc_qdef.h"
#include "nodeutil/cu_ext.h"
#include "qv/clear_alloc.h"

/* ---- create routines ------------------------------------------------------------------------ */

int imc_qdef_resource_class_create_pcmd(cu_iconv_t* conv, uint32_t options, const char* class_name,
                                        uint8_t** cmd) {
    // Only describes the command; imc_build_value_cmd does the building. A word entry pairs an
    // offset with its value, a text entry pairs a text with the offset of its word. The fixed part
    // is 40 bytes, so the words at 32 and 36 are its last two.
    imc_value_cmd_t d;
    d.vc_code = IMC_CODE_QDEF_RSRC_CLASS;
    d.vc_fixed = 40;
    d.vc_words[0] = {32, options};
    d.vc_word_cnt = 1;
    d.vc_texts[0] = {class_name, 36};
    d.vc_text_cnt = 1;
    return imc_build_value_cmd(conv, d, cmd);
}

int imc_qdef_names_create_pcmd(cu_iconv_t* conv, uint32_t code, uint32_t options,
                               const char* class_name, uint32_t selector, const char* const* names,
                               uint32_t count, uint8_t** cmd) {
    *cmd = nullptr;
    // Keeps the fixed length below within 32 bits. For 0x3FFFFFF2 names, 52 + 4 * count is
    // 0xFFFFFFFC; one more would wrap to 0. *cmd is already null at this point, so a refused call
    // leaves no stale pointer.
    if (count > 0x3FFFFFF2u) return imc_set_error(IMC_SRC, IMC_ETOOLARGE);
    // A null list is accepted only together with a count of 0.
    if (!names && count != 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_value_cmd_t d;
    d.vc_code = code;
    // The name slots start at 52 and at least one is always present, even with no names: a count
    // of 0 or 1 gives 56 bytes, 3 gives 64.
    d.vc_fixed = 52 + 4 * (count > 1 ? count : 1);
    d.vc_words[0] = {32, options};
    d.vc_words[1] = {40, selector};
    d.vc_word_cnt = 2;
    // The builder gets the names themselves, their number, where their slots start (52) and where
    // the number is stored (48). These offsets have to agree with vc_fixed above.
    d.vc_nodes = names;
    d.vc_node_cnt = count;
    d.vc_node_at = 52;
    d.vc_node_count_at = 48;
    d.vc_nodes_before = 0;
    d.vc_texts[0] = {class_name, 36};
    d.vc_text_cnt = 1;
    return imc_build_value_cmd(conv, d, cmd);
}

/* ---- definition records ------------------------------------------------------------------------
 */

namespace {

// The common answer to a message whose counts or offsets do not fit its length.
int bad() { return imc_set_error(IMC_SRC, IMC_ESEVERE); }

bool records_fit(const uint8_t* msg, uint32_t len, const uint8_t* first, uint32_t count,
                 uint32_t stride) {
    // Computed in 64 bits because count comes from the message. With a stride of 40, a count of
    // 0x06666667 would wrap to 24 bytes in 32 bits and seem to fit.
    return first >= msg && uint64_t(first - msg) + uint64_t(stride) * count <= len;
}

/* The type valid values are read as: an entry's element type for structured
 * data, an array's base type. */
uint32_t value_type(uint32_t def_type, uint32_t element_type) {
    // A structured data type takes the element's type, and the array step is then applied to
    // whichever type was picked. The range test comes first because t may be straight from the
    // message and indexes a table.
    uint32_t t = (def_type == QV_SD_PTR || def_type == QV_SD_PTR_ARRAY) ? element_type : def_type;
    if (t < QV_DATA_TYPE_COUNT && (cu_dtc_table_1[t] & CU_DTC_ARRAY))
        t -= QV_INT32_ARRAY - QV_INT32;
    return t;
}

// Only types held directly in the value have a low and a high end; builders read the second value
// just for these. Types outside the table count as not ranged.
bool ranged(uint32_t t) { return t < QV_DATA_TYPE_COUNT && (cu_dtc_table_1[t] & CU_DTC_IMMEDIATE); }

/* Texts at the offset words `words` of `base` (a record of the message, or
 * the message itself), into the members of `out`. */
int texts_at(cu_iconv_t* conv, const uint8_t* m, uint32_t len, const uint8_t* base,
             std::initializer_list<uint32_t> words, std::initializer_list<char**> out) {
    // The two lists run in parallel, first offset with first member, and must be equally long, as
    // only `out` ends the loop. On a failure the later members keep their earlier state, which the
    // cleanup has to cope with.
    auto w = words.begin();
    for (char** o : out)
        if (int rc = imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(base + *w++), o)) return rc;
    return 0;
}
// The form for texts whose offset words sit in the message itself and not in one of its records.
int texts(cu_iconv_t* conv, const uint8_t* m, uint32_t len, std::initializer_list<uint32_t> words,
          std::initializer_list<char**> out) {
    return texts_at(conv, m, len, m, words, out);
}
// Needs the same message and length the texts were built from, so the message has to outlive them.
void free_texts(const uint8_t* m, uint32_t len, std::initializer_list<char**> out) {
    for (char** o : out) imc_free_clnt_rsp_string(m, len, o);
}

/* `count` records of `stride` bytes from `first`, each filled by `fill`; on
 * the first that fails, those filled so far (and the failing one, which
 * `fill` may have half filled) are freed by `free_all`. */
template <class T, class Fill, class FreeAll>
int build_records(const uint8_t* msg, uint32_t len, const uint8_t* first, uint32_t count,
                  uint32_t stride, T** out, uint32_t* out_count, Fill fill, FreeAll free_all) {
    *out = nullptr;
    *out_count = 0;
    // No records is a success: the caller gets a null array and a count of 0, and `first` is not
    // looked at.
    if (count == 0) return 0;
    if (!records_fit(msg, len, first, count, stride)) return bad();
    // The records come from clear_alloc so that a half-filled one can go through the free routine
    // like a complete one.
    auto* r = static_cast<T*>(qv::clear_alloc(count, sizeof(T)));
    if (!r) return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    for (uint32_t i = 0; i < count; ++i) {
        if (int rc = fill(r[i], first + stride * i)) {
            // Passes i + 1 so the failing record is included: if the third of five fails, i is 2
            // and three records are freed. The outputs are still null and 0, so the caller has
            // nothing to free.
            free_all(&r, i + 1);
            return rc;
        }
    }
    *out = r;
    *out_count = count;
    return 0;
}

/* Frees what `free_one` holds of each of the `count` records, then the
 * array; an array never built is left alone. */
template <class T, class FreeOne>
void free_records(T** records, uint32_t count, FreeOne free_one) {
    // The pointer is cleared at the end, so a second call finds nothing to do. The count is passed
    // by value and stays as it was in the owner's structure.
    if (!*records) return;
    for (uint32_t i = 0; i < count; ++i) free_one((*records)[i]);
    std::free(*records);
    *records = nullptr;
}

}  // namespace

int imc_bld_clnt_rsp_def_sd_elems(cu_iconv_t* conv, const uint8_t* msg, uint32_t len,
                                  const uint8_t* first, uint32_t count, mc_sd_element_t** out,
                                  uint32_t* out_count) {
    // A record is 20 bytes: three text offsets at 0, 4 and 8, then the data type and the index.
    // Text offsets count from the start of the message, not of the record, which is why msg and
    // len go along.
    return build_records(
        msg, len, first, count, 20, out, out_count,
        [&](mc_sd_element_t& e, const uint8_t* rec) {
            e.mc_element_data_type = qv_data_type_t(imc_rd32(rec + 12));
            e.mc_element_index = imc_rd32(rec + 16);
            return texts_at(conv, msg, len, rec, {0, 4, 8},
                            {&e.mc_element_name, &e.mc_display_name, &e.mc_description});
        },
        [&](mc_sd_element_t** e, uint32_t n) { imc_free_clnt_rsp_def_sd_elems(msg, len, e, n); });
}

void imc_free_clnt_rsp_def_sd_elems(const uint8_t* msg, uint32_t len, mc_sd_element_t** elems,
                                    uint32_t count) {
    // Also serves as the undo step of the builder above, so it has to accept records in which only
    // some of the texts were set.
    free_records(elems, count, [&](mc_sd_element_t& e) {
        free_texts(msg, len, {&e.mc_element_name, &e.mc_display_name, &e.mc_description});
    });
}

int imc_bld_clnt_rsp_valid_values(cu_iconv_t* conv, const uint8_t* msg, uint32_t len,
                                  const uint8_t* first, uint32_t count, uint32_t data_type,
                                  mc_valid_value_t** out, uint32_t* out_count) {
    return build_records(
        msg, len, first, count, 32, out, out_count,
        [&](mc_valid_value_t& v, const uint8_t* rec) {
            v.mc_sd_element_index = imc_rd32(rec + 20);
            // Stored before anything can fail, because the free routine works out the value type
            // from this member. If it were set later, a half-built record would be freed as the
            // wrong type.
            v.mc_sd_element_data_type = qv_data_type_t(imc_rd32(rec + 24));
            const uint32_t t = value_type(data_type, imc_rd32(rec + 24));
            int rc = imc_bld_clnt_rsp_value(conv, msg, len, t, rec, &v.mc_low_value);
            // The high value sits 8 bytes after the low one and is read for ranged types only. For
            // the others the member stays as clear_alloc left it.
            if (rc == 0 && ranged(t))
                rc = imc_bld_clnt_rsp_value(conv, msg, len, t, rec + 8, &v.mc_high_value);
            if (rc == 0)
                rc = imc_bld_clnt_rsp_string(conv, msg, len, imc_rd32(rec + 16), &v.mc_label);
            return rc;
        },
        [&](mc_valid_value_t** v, uint32_t n) {
            imc_free_clnt_rsp_valid_values(msg, len, data_type, v, n);
        });
}

void imc_free_clnt_rsp_valid_values(const uint8_t* msg, uint32_t len, uint32_t data_type,
                                    mc_valid_value_t** values, uint32_t count) {
    free_records(values, count, [&](mc_valid_value_t& v) {
        // Must arrive at the same type as the builder did, so callers have to pass the data_type
        // that was used for building.
        const uint32_t t = value_type(data_type, uint32_t(v.mc_sd_element_data_type));
        imc_free_clnt_rsp_value(msg, len, t, &v.mc_low_value);
        imc_free_clnt_rsp_value(msg, len, t, &v.mc_high_value);
        imc_free_clnt_rsp_string(msg, len, &v.mc_label);
    });
}

int imc_bld_clnt_rsp_def_actions(cu_iconv_t* conv, const uint8_t* msg, uint32_t len,
                                 const uint8_t* first, uint32_t count, mc_action_t** out,
                                 uint32_t* out_count) {
    return build_records(
        msg, len, first, count, 40, out, out_count,
        [&](mc_action_t& x, const uint8_t* rec) {
            // The plain words are taken first, then the texts, and the variety list last. A
            // failure in the texts leaves the variety members untouched, and build_records then
            // frees the record with the others.
            x.mc_properties = mc_action_props_t(imc_rd32(rec));
            x.mc_action_id = imc_rd32(rec + 20);
            x.mc_timeout = imc_rd32(rec + 32);
            x.mc_permissions = imc_rd32(rec + 36);
            if (int rc = texts_at(conv, msg, len, rec, {4, 8, 12, 16},
                                  {&x.mc_action_name, &x.mc_display_name, &x.mc_description,
                                   &x.mc_confirm_prompt}))
                return rc;
            // The word at 24 is the list's count and the word at 28 its offset in the message.
            return imc_bld_clnt_rsp_variety_list(msg, len, imc_rd32(rec + 24), imc_rd32(rec + 28),
                                                 &x.mc_variety_list, &x.mc_variety_count);
        },
        [&](mc_action_t** a, uint32_t n) { imc_free_clnt_rsp_def_actions(msg, len, a, n); });
}

void imc_free_clnt_rsp_def_actions(const uint8_t* msg, uint32_t len, mc_action_t** actions,
                                   uint32_t count) {
    free_records(actions, count, [&](mc_action_t& x) {
        free_texts(
            msg, len,
            {&x.mc_action_name, &x.mc_display_name, &x.mc_description, &x.mc_confirm_prompt});
        // The count must still be the one the builder stored with the list, so neither may be
        // changed in between.
        imc_free_clnt_rsp_variety_list(msg, len, &x.mc_variety_list, x.mc_variety_count);
    });
}

/* ---- builders and free routines ----------------------------------------------------------------
 */

namespace {

// Declared without a body on purpose of the specializations below: each response type needs its
// own, and using one that has none does not compile.
template <class T>
struct Def;

template <>
struct Def<mc_qdef_rsrc_class_rsp_t> {
    using T = mc_qdef_rsrc_class_rsp_t;
    // Length of the fixed part. bld reads its words without testing len, the last of them at 112,
    // so it may be called only with at least this many bytes. The same holds for min in the other
    // specializations.
    static constexpr uint32_t min = 116;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        const uint32_t n = imc_rd32(m + 112);
        // The records of 12 bytes start right after the fixed part. The sum is 64 bits wide, so a
        // huge count is refused and does not wrap: with n = 2 the message needs at least 140
        // bytes.
        if (116 + uint64_t(n) * 12 > len) return bad();
        e->mc_properties = mc_rsrc_class_props_t(imc_rd32(m + 56));
        uint16_t id;
        // The identifier is a 16-bit field, so just two bytes are copied before it is widened; a
        // 32-bit read would take in the next two bytes as well.
        std::memcpy(&id, m + 64, 2);
        e->mc_class_id = id;
        // The order of this list is the order of the words in the message, from 80 for the first
        // to 104 for the seventh. Swapping two entries would silently swap two counts.
        uint32_t* counts[] = {&e->mc_class_pattr_count, &e->mc_class_dattr_count,
                              &e->mc_pattr_count,       &e->mc_dattr_count,
                              &e->mc_action_count,      &e->mc_class_action_count,
                              &e->mc_error_count};
        for (int i = 0; i < 7; ++i) *counts[i] = imc_rd32(m + 80 + 4 * i);
        if (int rc =
                texts(conv, m, len, {60, 68, 72, 76},
                      {&e->mc_class_name, &e->mc_display_name, &e->mc_description, &e->mc_locator}))
            return rc;
        return imc_bld_clnt_rsp_rsrc_mgrs(conv, m, len, m + 116, n, &e->mc_rsrc_mgrs,
                                          &e->mc_rsrc_mgr_count);
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        free_texts(m, len,
                   {&e->mc_class_name, &e->mc_display_name, &e->mc_description, &e->mc_locator});
        imc_free_clnt_rsp_rsrc_mgrs(m, len, &e->mc_rsrc_mgrs, e->mc_rsrc_mgr_count);
    }
    static void trace(const T* e) { imc_trace_mc_qdef_rsrc_class_rsp_t(e); }
};

/* What persistent and dynamic attribute definitions share: the identifiers,
 * the data type, the four names and the variety list (its count and offset
 * words at `variety_at`). */
template <class T>
int bld_attr_head(cu_iconv_t* conv, const uint8_t* m, uint32_t len, uint32_t variety_at, T* e) {
    // Identifiers and data type are stored before the first step that can fail. The callers build
    // their values from mc_data_type, and their free routines choose by it how to release them.
    e->mc_attribute_id = imc_rd32(m + 76);
    e->mc_group_id = imc_rd32(m + 80);
    e->mc_data_type = qv_data_type_t(imc_rd32(m + 84));
    if (int rc = texts(
            conv, m, len, {60, 64, 68, 72},
            {&e->mc_program_name, &e->mc_display_name, &e->mc_group_name, &e->mc_description}))
        return rc;
    return imc_bld_clnt_rsp_variety_list(m, len, imc_rd32(m + variety_at),
                                         imc_rd32(m + variety_at + 4), &e->mc_variety_list,
                                         &e->mc_variety_count);
}
// Counterpart of bld_attr_head. The values are left to the callers, since the two kinds of
// attribute hold different ones.
template <class T>
void free_attr_head(const uint8_t* m, uint32_t len, T* e) {
    free_texts(m, len,
               {&e->mc_program_name, &e->mc_display_name, &e->mc_group_name, &e->mc_description});
    imc_free_clnt_rsp_variety_list(m, len, &e->mc_variety_list, e->mc_variety_count);
}

template <>
struct Def<mc_qdef_pattr_rsp_t> {
    using T = mc_qdef_pattr_rsp_t;
    static constexpr uint32_t min = 104;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        e->mc_properties = mc_pattr_props_t(imc_rd32(m + 56));
        // Has to come before the value is read, since it sets the data type the value is read as.
        // The variety words are at 88 and 92, the value at 96.
        if (int rc = bld_attr_head(conv, m, len, 88, e)) return rc;
        return imc_bld_clnt_rsp_value(conv, m, len, e->mc_data_type, m + 96, &e->mc_default_value);
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        free_attr_head(m, len, e);
        imc_free_clnt_rsp_value(m, len, e->mc_data_type, &e->mc_default_value);
    }
    static void trace(const T* e) { imc_trace_mc_qdef_pattr_rsp_t(e); }
};

template <>
struct Def<mc_qdef_dattr_rsp_t> {
    using T = mc_qdef_dattr_rsp_t;
    static constexpr uint32_t min = 152;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        // Properties and variable type are specific to this layout. The extra word at 88 moves the
        // variety words to 92, where persistent attributes have them at 88.
        e->mc_properties = mc_dattr_props_t(imc_rd32(m + 56));
        e->mc_variable_type = viz_variable_type_t(imc_rd32(m + 88));
        if (int rc = bld_attr_head(conv, m, len, 92, e)) return rc;
        const uint32_t t = e->mc_data_type;
        if (int rc = imc_bld_clnt_rsp_value(conv, m, len, t, m + 104, &e->mc_init_value)) return rc;
        // The initial value is always present, but the minimum at 112 and maximum at 120 mean
        // something for ranged types only. For other types they are not read from the message.
        if (ranged(t)) {
            if (int rc = imc_bld_clnt_rsp_value(conv, m, len, t, m + 112, &e->mc_min_value))
                return rc;
            if (int rc = imc_bld_clnt_rsp_value(conv, m, len, t, m + 120, &e->mc_max_value))
                return rc;
        }
        return texts(conv, m, len, {128, 132, 136, 140, 144},
                     {&e->mc_expression, &e->mc_expression_description, &e->mc_rearm_expression,
                      &e->mc_rearm_description, &e->mc_PTX_name});
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        free_attr_head(m, len, e);
        free_texts(m, len,
                   {&e->mc_expression, &e->mc_expression_description, &e->mc_rearm_expression,
                    &e->mc_rearm_description, &e->mc_PTX_name});
        imc_free_clnt_rsp_value(m, len, e->mc_data_type, &e->mc_init_value);
        // Freed whatever the type is, although the builder sets minimum and maximum only for
        // ranged types. So the structure must be zeroed before bld fills it.
        imc_free_clnt_rsp_value(m, len, e->mc_data_type, &e->mc_min_value);
        imc_free_clnt_rsp_value(m, len, e->mc_data_type, &e->mc_max_value);
    }
    static void trace(const T* e) { imc_trace_mc_qdef_dattr_rsp_t(e); }
};

template <>
struct Def<mc_qdef_sd_rsp_t> {
    using T = mc_qdef_sd_rsp_t;
    static constexpr uint32_t min = 76;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        const uint32_t n = imc_rd32(m + 72);
        // Checks the count against the message before the address m + 76 is handed on: three
        // elements of 20 bytes need 136 bytes.
        if (76 + uint64_t(n) * 20 > len) return bad();
        if (int rc = imc_bld_clnt_rsp_def_sd_elems(conv, m, len, m + 76, n, &e->mc_sd_elements,
                                                   &e->mc_element_count))
            return rc;
        e->mc_id = imc_rd32(m + 56);
        e->mc_usage = mc_sd_usage_t(imc_rd32(m + 64));
        return imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 60), &e->mc_program_name);
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        imc_free_clnt_rsp_def_sd_elems(m, len, &e->mc_sd_elements, e->mc_element_count);
        imc_free_clnt_rsp_string(m, len, &e->mc_program_name);
    }
    static void trace(const T* e) { imc_trace_mc_qdef_sd_rsp_t(e); }
};

template <>
struct Def<mc_qdef_valid_vals_rsp_t> {
    using T = mc_qdef_valid_vals_rsp_t;
    static constexpr uint32_t min = 80;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        const uint32_t n = imc_rd32(m + 76);
        // With two values of 32 bytes each the message must have at least 144 bytes.
        if (80 + uint64_t(n) * 32 > len) return bad();
        e->mc_id = imc_rd32(m + 56);
        e->mc_usage = mc_vv_usage_t(imc_rd32(m + 60));
        // Has to be set before the values are built: it is passed to the builder below, and free
        // uses it again to release them.
        e->mc_data_type = qv_data_type_t(imc_rd32(m + 64));
        e->mc_action_type = mc_action_type_t(imc_rd32(m + 72));
        if (int rc = imc_bld_clnt_rsp_valid_values(conv, m, len, m + 80, n, e->mc_data_type,
                                                   &e->mc_valid_values, &e->mc_count))
            return rc;
        return imc_bld_clnt_rsp_string(conv, m, len, imc_rd32(m + 68), &e->mc_action_name);
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        imc_free_clnt_rsp_valid_values(m, len, e->mc_data_type, &e->mc_valid_values, e->mc_count);
        imc_free_clnt_rsp_string(m, len, &e->mc_action_name);
    }
    static void trace(const T* e) { imc_trace_mc_qdef_valid_vals_rsp_t(e); }
};

template <>
struct Def<mc_qdef_actions_rsp_t> {
    using T = mc_qdef_actions_rsp_t;
    static constexpr uint32_t min = 64;
    static int bld(cu_iconv_t* conv, const uint8_t* m, uint32_t len, T* e) {
        const uint32_t n = imc_rd32(m + 60);
        // With three actions of 40 bytes each the message must have at least 184 bytes.
        if (64 + uint64_t(n) * 40 > len) return bad();
        if (int rc = imc_bld_clnt_rsp_def_actions(conv, m, len, m + 64, n, &e->mc_actions,
                                                  &e->mc_action_count))
            return rc;
        // The class identifier is 16 bits wide at 56 and is widened into the structure, as in the
        // resource class response.
        uint16_t id;
        std::memcpy(&id, m + 56, 2);
        e->mc_class_id = id;
        return 0;
    }
    static void free(const uint8_t* m, uint32_t len, T* e) {
        imc_free_clnt_rsp_def_actions(m, len, &e->mc_actions, e->mc_action_count);
    }
    static void trace(const T* e) { imc_trace_mc_qdef_actions_rsp_t(e); }
};

}  // namespace

// The response type is the only choice made here: it selects the Def specialization whose min,
// bld, free and trace belong together. The five routines after it differ only in that type, so a
// new definition query needs a specialization and one such routine.
int imc_qdef_resource_class_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Def, mc_qdef_rsrc_class_rsp_t>::bld_rsp(conv, b);
}
int imc_qdef_p_attribute_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Def, mc_qdef_pattr_rsp_t>::bld_rsp(conv, b);
}
int imc_qdef_d_attribute_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Def, mc_qdef_dattr_rsp_t>::bld_rsp(conv, b);
}
int imc_qdef_sd_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Def, mc_qdef_sd_rsp_t>::bld_rsp(conv, b);
}
int imc_qdef_valid_values_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Def, mc_qdef_valid_vals_rsp_t>::bld_rsp(conv, b);
}
int imc_qdef_actions_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_module<Def, mc_qdef_actions_rsp_t>::bld_rsp(conv, b);
}
