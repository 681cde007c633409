/*
 * Trace of client API structures: API entry and exit records, the option
 * and enumeration tracers, the argument tracers and the tracers of client
 * responses and their elements.  Tracing never changes what the library
 * does; every trace library result is ignored.  Pointer items are the 8
 * bytes of a pointer on this build.
 */
#include <cstring>

#include "imc_cmd.h"
#include "ringlog/ringlog.h"

namespace {

// This must equal the number of pairs written out in the tr_record_data_1 call below. Raising it
// alone would let n announce items that are not passed.
constexpr unsigned kMaxItems = 16;

/* One data record of up to 16 (pointer, length) items. */
void record(uint32_t id, unsigned n, const void* const* p, const int* l) {
    // All 16 pairs are passed on each call, so slots beyond n must hold a defined null pointer and
    // zero length.
    const void* ip[kMaxItems] = {};
    int il[kMaxItems] = {};
    // Items past the sixteenth are dropped without notice, which keeps the copy loop inside both
    // local arrays.
    if (n > kMaxItems) n = kMaxItems;
    for (unsigned i = 0; i < n; ++i) {
        ip[i] = p[i];
        il[i] = l[i];
    }
    tr_record_data_1("_MCA", id, n, ip[0], il[0], ip[1], il[1], ip[2], il[2], ip[3], il[3], ip[4],
                     il[4], ip[5], il[5], ip[6], il[6], ip[7], il[7], ip[8], il[8], ip[9], il[9],
                     ip[10], il[10], ip[11], il[11], ip[12], il[12], ip[13], il[13], ip[14], il[14],
                     ip[15], il[15]);
}

// The length counts the terminating zero, so an empty string is recorded with length 1. The string
// must not be null; callers pass nullable strings through arg_str first.
int slen(const char* s) { return int(std::strlen(s) + 1); }

/* An argument string: null is recorded as the empty string. */
const char* arg_str(const char* s) { return s ? s : ""; }

// The category is used directly as an index into the level table, so it must be one of the defined
// categories. Any nonzero level counts as on.
bool on(int category) { return imc_trace_detail_levels[category] != 0; }

/* Bit-set tracers: nothing for 0; else the value and one string per listed
 * bit (the name when set, the empty string when clear). */
struct Bit {
    // A mask with one bit set; the test in bits() would also accept a mask of several bits when
    // just one of them is set.
    uint32_t bit;
    const char* name;
};
// N is taken from the list, and the value uses one slot, so a list may hold at most 15 entries
// before record() cuts it. Bits missing from the list show up only in the raw value.
template <size_t N>
void bits(uint32_t id, uint32_t value, const Bit (&list)[N]) {
    if (value == 0) return;
    const void* p[N + 1];
    int l[N + 1];
    p[0] = &value;
    l[0] = 4;
    for (size_t i = 0; i < N; ++i) {
        // A clear bit still fills its slot with an empty string, so each name keeps a fixed
        // position in the record. For command group options, value 5 gives STOP_ON_ERROR, empty,
        // ORDERED.
        const char* s = (value & list[i].bit) ? list[i].name : "";
        p[i + 1] = s;
        l[i + 1] = slen(s);
    }
    record(id, unsigned(N + 1), p, l);
}

/* Value tracers: the value and its name, or the fallback. */
void named(uint32_t id, uint32_t value, const char* const* names, uint32_t count,
           const char* fallback) {
    // The bound is checked before the table is indexed. With two names, value 1 takes the second
    // name and value 2 takes the fallback. The count must therefore not exceed the table's length.
    const char* s = value < count ? names[value] : fallback;
    const void* p[] = {&value, s};
    const int l[] = {4, slen(s)};
    record(id, 2, p, l);
}

// Each name gets its own record: index, the pointer itself, then the text. A null entry and an
// empty string have the same text, and the recorded pointer tells them apart. A null array writes
// nothing.
void string_array(uint32_t id, const char* const* names, uint32_t count) {
    if (!names) return;
    for (uint32_t i = 0; i < count; ++i) {
        const char* s = names[i];
        const char* a = arg_str(s);
        const void* p[] = {&i, &s, a};
        const int l[] = {4, int(sizeof s), slen(a)};
        record(id, 3, p, l);
    }
}

/* A structure record: (address, pointer), (the structure, its size). */
void whole(uint32_t id, const void* addr, int size) {
    // The first item is the address as a value, the second the bytes found there. The address must
    // point to at least size readable bytes. Strings the structure points to are not followed, so
    // the callers trace them separately.
    const void* p[] = {&addr, addr};
    const int l[] = {int(sizeof addr), size};
    record(id, 2, p, l);
}

// Null members leave no record, unlike null arguments, which are recorded as empty strings.
void member(const char* label, const char* s) {
    if (s) imc_trace_misc_string(label, s);
}

// The error strings are traced only for a nonzero error number; a successful response shows its
// error field just as part of the structure record.
void errnum(const mc_errnum_t& e) {
    if (e.mc_errnum != 0) imc_trace_mc_errnum_t_strings(&e);
}

}  // namespace

/* ---- API entry and exit ---------------------------------------------------------------- */

void imc_trace_api_entry(uint32_t first, unsigned n, const void* const* items, const int* sizes) {
    // With the API category off, nothing is written. Otherwise the level picks one record: levels
    // up to 3 write the bare id, higher ones the argument data.
    if (!on(IMC_TC_API)) return;
    // Each entry point owns four consecutive ids. With first = 100, 100 is the short entry, 101
    // the entry with data, 102 the short exit and 103 the exit with data, so the next entry point
    // can start at 104.
    if (imc_trace_detail_levels[IMC_TC_API] <= 3)
        tr_record_id_1("_MCA", first);
    else
        record(first + 1, n, items, sizes);
}

void imc_trace_api_exit(uint32_t first, int result, unsigned n, const void* const* items,
                        const int* sizes) {
    if (!on(IMC_TC_API)) return;
    // This uses the same threshold as the entry, so that at an unchanged level a call's two
    // records have the same form. The short form does not show the result.
    if (imc_trace_detail_levels[IMC_TC_API] <= 3) {
        tr_record_id_1("_MCA", first + 2);
        return;
    }
    // These arrays are left uninitialised; record() reads only the first k entries, and the code
    // below has filled exactly those.
    const void* p[kMaxItems];
    int l[kMaxItems];
    // The result takes slot 0, which leaves room for 15 destination items. The loop stops at the
    // limit, before it can write past the arrays.
    p[0] = &result;
    l[0] = 4;
    unsigned k = 1;
    for (unsigned i = 0; i < n && k < kMaxItems; ++i, ++k) {
        p[k] = items[i];
        l[k] = sizes[i];
    }
    record(first + 3, k, p, l);
}

/* ---- options and enumerations ------------------------------------------------------------ */

void imc_trace_session_option_1(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    static const char* const names[] = {"MC_SESSION_OPTS_NONE", "MC_SESSION_OPTS_LOCAL_SCOPE"};
    // Value 0 is recorded with its name here, while the bit-set tracer for the second options form
    // writes nothing for 0.
    named(721, v, names, 2, "unrecognized");
}

void imc_trace_session_options_2(uint32_t v) {
    if (!on(IMC_TC_API) || v == 0) return;
    // Bits 8 and 1024 are left out of this table because they are independent flags, handled on
    // their own below. The scope bits share a single slot in the record.
    static const Bit scopes[] = {
        {1, "MC_SESSION_OPTS_LOCAL_SCOPE "},        {2, "MC_SESSION_OPTS_SR_SCOPE "},
        {4, "MC_SESSION_OPTS_DM_SCOPE "},           {16, "MC_SESSION_OPTS_SR_LOCAL_SCOPE "},
        {32, "MC_SESSION_OPTS_DM_LOCAL_SCOPE "},    {64, "MC_SESSION_OPTS_SR_DM_SCOPE "},
        {128, "MC_SESSION_OPTS_DM_SR_SCOPE "},      {256, "MC_SESSION_OPTS_SR_DM_LOCAL_SCOPE "},
        {512, "MC_SESSION_OPTS_DM_SR_LOCAL_SCOPE "}};
    const char* scope = "";
    // The first match in table order wins, so one scope is named even if several bits are set. For
    // v = 3 the record names LOCAL_SCOPE, and the second bit shows only in the raw value.
    for (const Bit& b : scopes)
        if (v & b.bit) {
            scope = b.name;
            break;
        }
    // The flags combine with any scope. For v = 9 the strings are LOCAL_SCOPE, PRIVATE and empty;
    // for v = 8 the scope is empty and PRIVATE is set.
    const char* priv = (v & 8) ? "MC_SESSION_OPTS_PRIVATE " : "";
    const char* ip = (v & 1024) ? "MC_SESSION_OPTS_IP_AUTHENTICATION " : "";
    const void* p[] = {&v, scope, priv, ip};
    const int l[] = {4, slen(scope), slen(priv), slen(ip)};
    record(803, 4, p, l);
}

void imc_trace_sess_status(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    // The two bits are tested independently, so value 3 records both names and value 2 records an
    // empty first string.
    static const Bit list[] = {{1, "MC_SESS_STATUS_INTRPT "},
                               {2, "MC_SESS_STATUS_INTRPT_CHANGED_SCOPE "}};
    bits(930, v, list);
}

void imc_trace_dispatch_option(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    static const char* const names[] = {"MC_DISPATCH_OPTS_WAIT", "MC_DISPATCH_OPTS_ASSIGN"};
    named(722, v, names, 2, "unrecognized");
}

void imc_trace_cmd_grp_options(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    // The list runs from the highest bit to the lowest, and the strings in the record follow that
    // order. Reordering it would move names to other positions under the same id.
    static const Bit list[] = {{4, "MC_CMD_GRP_OPTS_STOP_ON_ERROR "},
                               {2, "MC_CMD_GRP_OPTS_NO_INTERLEAVE "},
                               {1, "MC_CMD_GRP_OPTS_ORDERED "}};
    bits(723, v, list);
}

void imc_trace_reg_options(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    // Value 5 gives NO_REG, empty, REARM_EVENT, empty: five items with the value itself.
    static const Bit list[] = {{1, "MC_REG_OPTS_NO_REG "},
                               {2, "MC_REG_OPTS_IMMED_EVAL "},
                               {4, "MC_REG_OPTS_REARM_EVENT "},
                               {8, "MC_REG_OPTS_KEEP_REG "}};
    bits(724, v, list);
}

void imc_trace_qdef_options(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    static const Bit list[] = {{1, "MC_QDEF_OPTS_NODSCRP "}};
    bits(725, v, list);
}

void imc_trace_offline_options(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    // A single-entry list still writes two items, the value and one string. A nonzero value
    // without bit 1 records an empty string.
    static const Bit list[] = {{1, "MC_OFFLINE_OPTS_FAILED "}};
    bits(873, v, list);
}

void imc_trace_integrity_check_options(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    static const Bit list[] = {{1, "MC_CHK_OPTS_FIX "}};
    bits(726, v, list);
}

void imc_trace_integrity_check_type(uint32_t v) {
    if (!on(IMC_TC_API)) return;
    // The position in the table is the value: 0 is quick and 1 is thorough. Anything from 2 up is
    // recorded with the fallback text.
    static const char* const names[] = {"VIZ_QUICK_INTEGRITY_CHECK",
                                        "VIZ_THOROUGH_INTEGRITY_CHECK"};
    named(727, v, names, 2, "<unknown check type>");
}

void imc_trace_sd_usage(uint32_t v) {
    // Names are found by position, so inserting one in the middle shifts the meaning of all later
    // values, and the count passed below must change with the table. Value 8 is ERROR_INPUT. There
    // is no level check here: the record is written whenever this is called.
    static const char* const names[] = {
        "MC_SD_USAGE_PATTR_RSRC_CLASS",   "MC_SD_USAGE_PATTR_RESOURCE",
        "MC_SD_USAGE_DATTR_RSRC_CLASS",   "MC_SD_USAGE_DATTR_RESOURCE",
        "MC_SD_USAGE_RSRC_ACTION_INPUT",  "MC_SD_USAGE_RSRC_ACTION_RESPONSE",
        "MC_SD_USAGE_CLASS_ACTION_INPUT", "MC_SD_USAGE_CLASS_ACTION_RESPONSE",
        "MC_SD_USAGE_ERROR_INPUT",        "MC_SD_USAGE_DEFINE_ARG",
        "MC_SD_USAGE_UNDEFINE_ARG",       "MC_SD_USAGE_ONLINE_ARG",
        "MC_SD_USAGE_OFFLINE_ARG",        "MC_SD_USAGE_RESET_ARG"};
    named(730, v, names, 14, "<unknown SD usage value>");
}

void imc_trace_vv_usage(uint32_t v) {
    // This numbering differs from the structured data usage table, which also has the two action
    // response entries. ERROR_INPUT is 6 here and 8 there, so the tables cannot be shared.
    static const char* const names[] = {
        "MC_VV_USAGE_PATTR_RSRC_CLASS",  "MC_VV_USAGE_PATTR_RESOURCE",
        "MC_VV_USAGE_DATTR_RSRC_CLASS",  "MC_VV_USAGE_DATTR_RESOURCE",
        "MC_VV_USAGE_RSRC_ACTION_INPUT", "MC_VV_USAGE_CLASS_ACTION_INPUT",
        "MC_VV_USAGE_ERROR_INPUT",       "MC_VV_USAGE_DEFINE_ARG",
        "MC_VV_USAGE_UNDEFINE_ARG",      "MC_VV_USAGE_ONLINE_ARG",
        "MC_VV_USAGE_OFFLINE_ARG",       "MC_VV_USAGE_RESET_ARG"};
    named(731, v, names, 12, "<unknown valid value usage value>");
}

void imc_trace_action_type(uint32_t v) {
    static const char* const names[] = {"MC_ACTION_TYPE_RESOURCE", "MC_ACTION_TYPE_CLASS"};
    named(732, v, names, 2, "<unknown action type value>");
}

void imc_trace_action_props(uint32_t v) {
    // Value 3 records both names. An action with no properties writes no record at all, since
    // bits() returns on 0.
    static const Bit list[] = {{1, "MC_RSRC_ACTION_LONG_RUNNING "}, {2, "MC_RSRC_ACTION_PUBLIC "}};
    bits(733, v, list);
}

/* ---- arguments --------------------------------------------------------------------------- */

void imc_trace_contact_array(const qv_contact_t* c, uint32_t count) {
    // A null array is ignored whatever the count says. Otherwise each contact yields exactly one
    // record, whose id tells which kind it was.
    if (!c) return;
    for (uint32_t i = 0; i < count; ++i) {
        const qv_contact_t& k = c[i];
        // The name is tested as well as the type, because slen() cannot take null. An IP contact
        // without a name falls through to the last branch and is recorded as raw bytes.
        if (k.type == QV_CONTACT_IP && k.point.IP_point.name) {
            const char* name = k.point.IP_point.name;
            // The port is copied to a 32-bit local, so the recorded length of 4 is right whatever
            // the width of the field.
            const int32_t port = k.point.IP_point.port;
            const void* p[] = {&i, name, &port};
            const int l[] = {4, slen(name), 4};
            record(717, 3, p, l);
        } else if (k.type == QV_CONTACT_ENV_VAR || k.type == QV_CONTACT_LOCAL) {
            // Just the index is recorded for these; the id tells the environment variable contact
            // (718) from the local one (719).
            const void* p[] = {&i};
            const int l[] = {4};
            record(k.type == QV_CONTACT_ENV_VAR ? 718 : 719, 1, p, l);
        } else {
            // Types not handled above are dumped as the whole structure, so that nothing about
            // them is lost.
            const void* p[] = {&i, &k};
            const int l[] = {4, int(sizeof k)};
            record(720, 2, p, l);
        }
    }
}

// The pointer is recorded beside the text, so a null class can be told from an empty one in the
// trace.
void imc_trace_class(const char* cls) {
    const char* s = arg_str(cls);
    const void* p[] = {&cls, s};
    const int l[] = {int(sizeof cls), slen(s)};
    record(735, 2, p, l);
}

void imc_trace_action(const char* action) {
    const char* s = arg_str(action);
    const void* p[] = {&action, s};
    const int l[] = {int(sizeof action), slen(s)};
    record(742, 2, p, l);
}

namespace {

// Four items: each string's pointer followed by its text. Either string may be null independently
// of the other.
void pair(uint32_t id, const char* a, const char* b) {
    const char* sa = arg_str(a);
    const char* sb = arg_str(b);
    const void* p[] = {&a, sa, &b, sb};
    const int l[] = {int(sizeof a), slen(sa), int(sizeof b), slen(sb)};
    record(id, 4, p, l);
}

}  // namespace

// The wrappers from here on differ only in the record id, which is what tells a reader of the
// trace which argument was recorded.
void imc_trace_selection(const char* cls, const char* sel) { pair(736, cls, sel); }
void imc_trace_reg_expr(const char* expr, const char* rearm) { pair(740, expr, rearm); }
void imc_trace_return_attrs(const char* const* n, uint32_t c) { string_array(737, n, c); }
void imc_trace_attr_names(const char* const* n, uint32_t c) { string_array(738, n, c); }
void imc_trace_names(const char* const* n, uint32_t c) { string_array(739, n, c); }
void imc_trace_node_names(const char* const* n, uint32_t c) { string_array(856, n, c); }

void imc_trace_rsrc_hndl_array(const qv_resource_handle_t* h, uint32_t count) {
    if (!h) return;
    for (uint32_t i = 0; i < count; ++i) {
        // The address of the element goes into a local so that its value can be recorded as an
        // item, ahead of the handle's own bytes.
        const void* addr = &h[i];
        const void* p[] = {&i, &addr, addr};
        const int l[] = {4, int(sizeof addr), int(sizeof h[i])};
        record(741, 3, p, l);
    }
}

// The label comes first because id 743 is shared by all string members; without it the records
// could not be told apart. A null label or string drops the record.
void imc_trace_misc_string(const char* label, const char* s) {
    if (!label || !s) return;
    const void* p[] = {label, &s, s};
    const int l[] = {slen(label), int(sizeof s), slen(s)};
    record(743, 3, p, l);
}

void imc_trace_mc_attribute_t_array(const mc_attribute_t* a, uint32_t count) {
    // The null test sits in the loop condition, so a null array with a nonzero count writes
    // nothing. The other element tracers use the same form.
    for (uint32_t i = 0; a && i < count; ++i) {
        whole(770, &a[i], int(sizeof a[i]));
        member("qv_char_t *mc_at_name", a[i].mc_at_name);
    }
}

void imc_trace_qv_structured_data_t(const qv_structured_data_t* sd) {
    if (!sd) return;
    // The count is copied to a local of known width, recorded as 4 bytes, and then also bounds the
    // loop.
    const uint32_t n = sd->element_count;
    const void* p[] = {&sd, &n};
    const int l[] = {int(sizeof sd), 4};
    record(780, 2, p, l);
    // One header record (780) is followed by one 781 per element. An item with no elements leaves
    // just the header, and with three it leaves four records.
    for (uint32_t i = 0; i < n; ++i) {
        const void* q[] = {&i, &sd->elements[i]};
        const int m[] = {4, int(sizeof sd->elements[i])};
        record(781, 2, q, m);
    }
}

void imc_trace_qv_structured_data_t_ptr_array(qv_sd_ptr_t const* a, uint32_t count) {
    for (uint32_t i = 0; a && i < count; ++i) {
        // The array holds pointers, so this records the slot's address and the pointer stored in
        // it. A null slot still gets its 779 record but no content after it.
        whole(779, &a[i], int(sizeof a[i]));
        if (a[i]) imc_trace_qv_structured_data_t(a[i]);
    }
}

// The argument must not be null. This does not look at the error number; that test belongs to the
// callers that want it, such as errnum().
void imc_trace_mc_errnum_t_strings(const mc_errnum_t* e) {
    member("qv_char_t *mc_ffdc_id", e->mc_ffdc_id);
    member("qv_char_t *mc_error_msg", e->mc_error_msg);
}

/* ---- responses ---------------------------------------------------------------------------- */

#define IMC_RSP_HEAD(id, r)       \
    whole(id, r, int(sizeof *r)); \
    errnum(r->mc_error)

// The head macro expands to two statements, so it needs a braced body and would break under an
// unbraced if. It reads through r, which must not be null. The response tracers check no trace
// level themselves.
void imc_trace_mc_reg_rsp_t(const mc_reg_rsp_t* r) { IMC_RSP_HEAD(744, r); }
void imc_trace_mc_unreg_rsp_t(const mc_unreg_rsp_t* r) { IMC_RSP_HEAD(747, r); }
void imc_trace_mc_query_event_rsp_t(const mc_query_event_rsp_t* r) { IMC_RSP_HEAD(893, r); }

void imc_trace_mc_event_1_t(const mc_event_1_t* r) {
    // Events are traced without the error step that the responses have: the structure first, then
    // its attributes.
    whole(745, r, int(sizeof *r));
    // The array tracer copes with null and zero too; testing here merely saves the call.
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
}

void imc_trace_mc_event_2_t(const mc_event_2_t* r) {
    whole(839, r, int(sizeof *r));
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
    // The node name comes after the attribute records, so its place in the trace depends on how
    // many attributes the event carries.
    member("qv_char_t *mc_node_name", r->mc_node_name);
}

void imc_trace_mc_class_event_t(const mc_class_event_t* r) {
    whole(746, r, int(sizeof *r));
    member("qv_char_t *mc_class_name", r->mc_class_name);
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
}

void imc_trace_mc_enumerate_rsp_t(const mc_enumerate_rsp_t* r) {
    IMC_RSP_HEAD(748, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
    // Each handle becomes one 741 record with its index, after the structure, error and class name
    // records.
    if (r->mc_rsrc_handles && r->mc_rsrc_handle_count)
        imc_trace_rsrc_hndl_array(r->mc_rsrc_handles, r->mc_rsrc_handle_count);
}

void imc_trace_mc_query_rsp_t(const mc_query_rsp_t* r) {
    IMC_RSP_HEAD(749, r);
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
}

void imc_trace_mc_class_query_rsp_t(const mc_class_query_rsp_t* r) {
    IMC_RSP_HEAD(750, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
}

void imc_trace_mc_qdef_rsrc_class_rsp_t(const mc_qdef_rsrc_class_rsp_t* r) {
    IMC_RSP_HEAD(751, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
    member("qv_char_t *mc_display_name", r->mc_display_name);
    member("qv_char_t *mc_description", r->mc_description);
    member("qv_char_t *mc_locator", r->mc_locator);
    // The manager array is traced by its own element tracer, which adds each manager's name. The
    // same split between response and elements holds for the other nested lists.
    if (r->mc_rsrc_mgrs && r->mc_rsrc_mgr_count)
        imc_trace_mc_rsrc_mgr_t_array(r->mc_rsrc_mgrs, r->mc_rsrc_mgr_count);
}

void imc_trace_mc_qdef_pattr_rsp_t(const mc_qdef_pattr_rsp_t* r) {
    IMC_RSP_HEAD(752, r);
    member("qv_char_t *mc_program_name", r->mc_program_name);
    member("qv_char_t *mc_display_name", r->mc_display_name);
    member("qv_char_t *mc_group_name", r->mc_group_name);
    member("qv_char_t *mc_description", r->mc_description);
    if (r->mc_variety_list && r->mc_variety_count)
        imc_trace_mc_variety_t_array(r->mc_variety_list, r->mc_variety_count);
}

void imc_trace_mc_qdef_dattr_rsp_t(const mc_qdef_dattr_rsp_t* r) {
    IMC_RSP_HEAD(753, r);
    member("qv_char_t *mc_program_name", r->mc_program_name);
    member("qv_char_t *mc_display_name", r->mc_display_name);
    member("qv_char_t *mc_group_name", r->mc_group_name);
    member("qv_char_t *mc_description", r->mc_description);
    member("qv_char_t *mc_expression", r->mc_expression);
    member("qv_char_t *mc_expression_description", r->mc_expression_description);
    member("qv_char_t *mc_rearm_expression", r->mc_rearm_expression);
    member("qv_char_t *mc_rearm_description", r->mc_rearm_description);
    member("qv_char_t *mc_PTX_name", r->mc_PTX_name);
    // The varieties come last, after up to nine string records. Each absent string is skipped, so
    // records must be told apart by label and not by position.
    if (r->mc_variety_list && r->mc_variety_count)
        imc_trace_mc_variety_t_array(r->mc_variety_list, r->mc_variety_count);
}

void imc_trace_mc_qdef_sd_rsp_t(const mc_qdef_sd_rsp_t* r) {
    IMC_RSP_HEAD(755, r);
    if (r->mc_sd_elements && r->mc_element_count)
        imc_trace_mc_sd_element_t_array(r->mc_sd_elements, r->mc_element_count);
    member("qv_char_t *mc_program_name", r->mc_program_name);
    // The usage is recorded even when it is 0, because 0 is a named value in that table.
    imc_trace_sd_usage(r->mc_usage);
}

void imc_trace_mc_qdef_valid_vals_rsp_t(const mc_qdef_valid_vals_rsp_t* r) {
    IMC_RSP_HEAD(756, r);
    if (r->mc_valid_values && r->mc_count)
        imc_trace_mc_valid_value_t_array(r->mc_valid_values, r->mc_count);
    // The usage record is written whether or not there are values or an action name.
    imc_trace_vv_usage(r->mc_usage);
    member("qv_char_t *mc_action_name", r->mc_action_name);
    // The action type is recorded unconditionally too, so a response that has no action name still
    // shows a type.
    imc_trace_action_type(r->mc_action_type);
}

void imc_trace_mc_qdef_actions_rsp_t(const mc_qdef_actions_rsp_t* r) {
    IMC_RSP_HEAD(757, r);
    if (r->mc_actions && r->mc_action_count)
        imc_trace_mc_action_t_array(r->mc_actions, r->mc_action_count);
}

void imc_trace_mc_rsrc_hndl_rsp_t(const mc_rsrc_hndl_rsp_t* r) { IMC_RSP_HEAD(760, r); }

void imc_trace_mc_define_rsrc_rsp_t(const mc_define_rsrc_rsp_t* r) {
    IMC_RSP_HEAD(761, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
}

void imc_trace_mc_undefine_rsrc_rsp_t(const mc_undefine_rsrc_rsp_t* r) {
    IMC_RSP_HEAD(762, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
}

void imc_trace_mc_class_name_rsp_t(const mc_class_name_rsp_t* r) {
    IMC_RSP_HEAD(763, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
}

void imc_trace_mc_set_rsp_t(const mc_set_rsp_t* r) {
    IMC_RSP_HEAD(765, r);
    // The attributes here are error entries, each with an error of its own besides the response's
    // overall error.
    if (r->mc_error_attrs && r->mc_attr_count)
        imc_trace_mc_error_attr_t_array(r->mc_error_attrs, r->mc_attr_count);
}

void imc_trace_mc_class_set_rsp_t(const mc_class_set_rsp_t* r) {
    IMC_RSP_HEAD(766, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
    if (r->mc_error_attrs && r->mc_attr_count)
        imc_trace_mc_error_attr_t_array(r->mc_error_attrs, r->mc_attr_count);
}

void imc_trace_mc_action_rsp_t(const mc_action_rsp_t* r) {
    IMC_RSP_HEAD(767, r);
    // mc_data is an array of pointers, so it goes to the pointer array tracer, which skips the
    // content of null entries.
    if (r->mc_data && r->mc_count)
        imc_trace_qv_structured_data_t_ptr_array(r->mc_data, r->mc_count);
}

void imc_trace_mc_class_action_rsp_1_t(const mc_class_action_rsp_1_t* r) {
    IMC_RSP_HEAD(768, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
    if (r->mc_data && r->mc_count)
        imc_trace_qv_structured_data_t_ptr_array(r->mc_data, r->mc_count);
}

void imc_trace_mc_class_action_rsp_2_t(const mc_class_action_rsp_2_t* r) {
    // Same steps as the first form, under its own id and with the node name added after the data.
    IMC_RSP_HEAD(934, r);
    member("qv_char_t *mc_class_name", r->mc_class_name);
    if (r->mc_data && r->mc_count)
        imc_trace_qv_structured_data_t_ptr_array(r->mc_data, r->mc_count);
    member("qv_char_t *mc_node_name", r->mc_node_name);
}

#undef IMC_RSP_HEAD

/* ---- elements ---------------------------------------------------------------------------- */

void imc_trace_mc_rsrc_mgr_t_array(const mc_rsrc_mgr_t* a, uint32_t count) {
    for (uint32_t i = 0; a && i < count; ++i) {
        whole(771, &a[i], int(sizeof a[i]));
        member("qv_char_t *mc_mgr_name", a[i].mc_mgr_name);
    }
}

void imc_trace_mc_sd_element_t_array(const mc_sd_element_t* a, uint32_t count) {
    for (uint32_t i = 0; a && i < count; ++i) {
        whole(773, &a[i], int(sizeof a[i]));
        // Strings follow directly after their element's structure record, and that order is what
        // ties them to the element, as the string records hold no index.
        member("qv_char_t *mc_element_name", a[i].mc_element_name);
        member("qv_char_t *mc_display_name", a[i].mc_display_name);
        member("qv_char_t *mc_description", a[i].mc_description);
    }
}

void imc_trace_mc_valid_value_t_array(const mc_valid_value_t* a, uint32_t count) {
    for (uint32_t i = 0; a && i < count; ++i) {
        whole(774, &a[i], int(sizeof a[i]));
        member("qv_char_t *mc_label", a[i].mc_label);
    }
}

void imc_trace_mc_action_t_array(const mc_action_t* a, uint32_t count) {
    for (uint32_t i = 0; a && i < count; ++i) {
        whole(775, &a[i], int(sizeof a[i]));
        // Properties come straight after the structure, and zero properties leave no record. The
        // strings and the varieties of this action follow before the next action starts.
        imc_trace_action_props(a[i].mc_properties);
        member("qv_char_t *mc_action_name", a[i].mc_action_name);
        member("qv_char_t *mc_display_name", a[i].mc_display_name);
        member("qv_char_t *mc_description", a[i].mc_description);
        member("qv_char_t *mc_confirm_prompt", a[i].mc_confirm_prompt);
        if (a[i].mc_variety_list && a[i].mc_variety_count)
            imc_trace_mc_variety_t_array(a[i].mc_variety_list, a[i].mc_variety_count);
    }
}

void imc_trace_mc_variety_t_array(const mc_variety_t* a, uint32_t count) {
    // Varieties are recorded as plain bytes with no strings followed.
    for (uint32_t i = 0; a && i < count; ++i) whole(778, &a[i], int(sizeof a[i]));
}

void imc_trace_mc_error_attr_t_array(const mc_error_attr_t* a, uint32_t count) {
    for (uint32_t i = 0; a && i < count; ++i) {
        whole(782, &a[i], int(sizeof a[i]));
        // Each entry's error is tested separately, so entries with error number 0 add no error
        // strings. A failing entry can leave four records: the structure, two error strings and
        // the name.
        errnum(a[i].mc_error);
        member("qv_char_t *mc_at_name", a[i].mc_at_name);
    }
}

/* ---- builders and deliveries --------------------------------------------------------------- */

void imc_trace_built_cmd(const uint8_t* cmd) {
    // Only the value of the pointer is recorded and the command is not read, so this does not
    // depend on its contents.
    if (!imc_tl(IMC_TC_APITOPROTO, 1)) return;
    const void* p[] = {&cmd};
    const int l[] = {int(sizeof cmd)};
    record(684, 1, p, l);
}

void imc_trace_built_element(const void* msg, const void* element) {
    if (!imc_tl(IMC_TC_PROTOTORSP, 1)) return;
    // Both addresses are recorded so the trace can link the message to the element built from it;
    // neither is dereferenced.
    const void* p[] = {&msg, &element};
    const int l[] = {int(sizeof msg), int(sizeof element)};
    record(685, 2, p, l);
}

// The name must not be null, as its length is taken directly. The other pointers are recorded by
// value and not read through.
void imc_trace_rsp_ptr(const char* name, void* const* rsp_pp, const void* rsp,
                       const uint32_t* count_p, uint32_t count, bool array) {
    if (!imc_tl(IMC_TC_RSPPTRS, 1)) return;
    // A single response has no count, so count_p and count are ignored and may hold anything. The
    // separate ids, 784 with three items and 785 with five, tell the two layouts apart.
    if (!array) {
        const void* p[] = {name, &rsp_pp, &rsp};
        const int l[] = {slen(name), int(sizeof rsp_pp), int(sizeof rsp)};
        record(784, 3, p, l);
        return;
    }
    // The addresses of the caller's variables are recorded next to the values, which shows both
    // where the result went and what it was.
    const void* p[] = {name, &rsp_pp, &rsp, &count_p, &count};
    const int l[] = {slen(name), int(sizeof rsp_pp), int(sizeof rsp), int(sizeof count_p), 4};
    record(785, 5, p, l);
}
