/*
 * The support library of the VIZ command-line programs: process state,
 * messages of "mccli.cat" and the two error forms, exit codes, the value
 * syntax and output formats, name and name/value lists, the definition
 * cache, attribute queries and command wrappers, definition printing, and
 * the program skeleton with its operand forms.
 *
 * Every routine that can fail reports the failure once, where it is found,
 * and returns -1; the highest exit code raised is what the program exits
 * with.  Values built here are malloc'ed and released with
 * mccli_free_value_list / mccli_free_sd_value, which leave the shared empty
 * constants of the common utilities alone.
 */
#ifndef MCCLI_MCCLI_H
#define MCCLI_MCCLI_H

#include <cstdio>
#include <string>
#include <vector>

#include "resclient/mc_api.h"

// ---- exit codes ----
enum {
    MCCLI_EXIT_OK = 0,
    MCCLI_EXIT_VIZ = 1,
    MCCLI_EXIT_MEMORY = 2,
    MCCLI_EXIT_FLAG = 3,
    MCCLI_EXIT_OPERAND = 4,
    MCCLI_EXIT_INPUT = 5,
    MCCLI_EXIT_NO_RESOURCES = 6
};

// Suppression bit 0 (-i): no-resources conditions are not reported.
constexpr int MCCLI_SUPPRESS_NO_RSRC = 0x1;

constexpr const char* MCCLI_CATALOG = "mccli.cat";
constexpr int MCCLI_SET = 1;

// The set-1 default text of message `number` (0 .. 48).
const char* mccli_default_text(int number);
// The default usage text of a program: message 1 of its set (14 .. 23), or
// null for another set.
const char* mccli_usage_text(int set);

// ---- state ----
void mccli_set_progname(const char* name);
const char* mccli_get_progname();
void mccli_set_operand(const char* text);
const char* mccli_get_operand();
void mccli_set_phase(int phase);
int mccli_get_phase();
void mccli_set_quotestrings(int on);  // from QV_CLI_QUOTE_STRING when on < 0
void mccli_set_output_delimiter(const char* delimiter);
const char* mccli_get_output_delimiter();
void mccli_push_output_type(int type);
void mccli_pop_output_type();
int mccli_set_exitcode(int code);
int mccli_get_exitcode();
void mccli_suppress_error_messages(int flags);
int mccli_get_suppression();
// Back to the state of a program that has just started (tests).
void mccli_reset_state();

// ---- messages ----
using mccli_inserts = std::vector<std::string>;
// The catalogue text when the catalogue has one whose conversions agree with
// the default, else the default; "Missing message in catalog.\n" without one.
const char* mccli_fetch_message(int set, int number, const char* dflt);
// The formatted message (positional inserts, checked conversions).
std::string mccli_format_message(int set, int number, const char* dflt,
                                 const mccli_inserts& inserts);
void mccli_output_message(int set, int number, const char* dflt, const mccli_inserts& inserts);
void mccli_output_err_message(int set, int number, const char* dflt, const mccli_inserts& inserts);
void mccli_output_sys_message(int set, int number, const char* dflt, int err,
                              const mccli_inserts& inserts);
// The string-output rule.
void mccli_output_string(FILE* stream, const char* text);
std::string mccli_string_text(const char* text);  // the same into a string

// ---- errors ----
int mccli_phase2_errmsg(int code, const char* name, long long number, const char* message);
int mccli_phase2_errnum(int code, const char* name, long long number, int set, int msgnum,
                        const char* dflt, const mccli_inserts& inserts);
int mccli_flag_error(const char* flag);
int mccli_operand_error(const char* operand);
int mccli_nomem_error();
int mccli_noactionname_error();
int mccli_undactionname_error(const char* class_name);
int mccli_bad_rsrc_handle_syntax(const char* text);
int mccli_bad_rsrc_handle(const char* text);
int mccli_inv_attr_name(const char* name);
int mccli_inv_arg_name(const char* name, const char* class_name);
int mccli_class_not_defined(const char* class_name);
int mccli_no_rsrc_found();
int mccli_attr_missing();
// A set-1 message in the form of the current phase with the program name
// first (phase 2: empty name, number 0).
int mccli_report(int code, int msgnum, const mccli_inserts& inserts);
int doVIZError(const char* function, int rc);
int doVIZRspError(unsigned errnum, const char* function, const char* message,
                  const char* class_name = nullptr);

// ---- sessions ----
// The session options QV_MANAGEMENT_SCOPE asks for.
mc_session_opts_t mccli_scope_options();
int mccli_start_session(mc_sess_hndl_t* session);
int mccli_end_session(mc_sess_hndl_t session);

// ---- value syntax and formats ----
const char* mccli_get_type_name(int code);
int mccli_get_data_type(const char* text);
const char* mccli_get_vartype_name(int code);
int mccli_base_type(int type);
// The integer and floating-point types, whose text must hold a number.
inline bool mccli_is_number_type(int type) { return type >= QV_INT32 && type <= QV_FLOAT64; }
int mccli_string_to_value(qv_value_t* value, const char** cursor, qv_data_type_t type,
                          const char* terminators, const mc_qdef_sd_rsp_t* sd_def);
int mccli_parse_rh(const char* text, qv_resource_handle_t* handle);
void mccli_format_value(const qv_value_t* value, qv_data_type_t type, FILE* stream);
void mccli_format_attr_value(const mc_attribute_t* attribute, FILE* stream);
void mccli_format_rh(const qv_resource_handle_t* handle, FILE* stream);
void mccli_format_binary(const qv_binary_t* binary, FILE* stream);
void mccli_free_value(qv_value_t* value, qv_data_type_t type);
void mccli_free_sd_value(qv_sd_ptr_t value);
void mccli_free_value_list(mc_attribute_t* attributes, unsigned count);

// ---- lists ----
int mccli_parse_name_list(const char* text, const char* delimiter, std::vector<std::string>* names,
                          bool* wildcard);
// Alternating name, value items; options after the first empty name when
// `options` is given.
int mccli_parse_name_value_list(const char* text, const char* delimiter,
                                std::vector<std::string>* pairs, std::vector<std::string>* options);
int mccli_parse_nodename_list(const char* text, std::vector<std::string>* names);
bool mccli_is_name_in_list(const std::vector<std::string>& names, const char* name);
const mc_attribute_t* mccli_get_attr_value_from_list(const char* name,
                                                     const mc_attribute_t* attributes,
                                                     unsigned count);
// Splits at every occurrence of `delimiter` (empty items kept).
std::vector<std::string> mccli_split(const std::string& text, const std::string& delimiter);

// ---- definitions ----
struct mccli_class_entry;
int mccli_get_class_defs_by_name_i(mc_sess_hndl_t s, const char* class_name,
                                   mccli_class_entry** entry);
int mccli_get_class_defs_by_id_i(mc_sess_hndl_t s, unsigned class_id, mccli_class_entry** entry);
int mccli_get_class_name(mc_sess_hndl_t s, unsigned class_id, std::string* name);
const mc_qdef_rsrc_class_rsp_t* mccli_class_rsp(const mccli_class_entry* entry);
// The class records of the class list (in its order).
int mccli_class_list(mc_sess_hndl_t s, std::vector<const mc_qdef_rsrc_class_rsp_t*>* classes);

// kind: 1 persistent, 2 dynamic (out); searched persistent first.
int mccli_get_attr_type(mc_sess_hndl_t s, const char* class_name, const char* attribute, int* kind,
                        qv_data_type_t* type = nullptr);
int mccli_get_class_attr_type(mc_sess_hndl_t s, const char* class_name, const char* attribute,
                              int* kind, qv_data_type_t* type = nullptr);
// *definition points to a mc_qdef_pattr_rsp_t (kind 1) or mc_qdef_dattr_rsp_t (kind 2).
int mccli_get_attr_def(mc_sess_hndl_t s, const char* class_name, const char* attribute,
                       bool descriptions, int* kind, const void** definition);
int mccli_get_class_attr_def(mc_sess_hndl_t s, const char* class_name, const char* attribute,
                             bool descriptions, int* kind, const void** definition);
int mccli_get_p_res_attr_def(mc_sess_hndl_t s, const char* class_name, bool descriptions,
                             const char* attribute, const mc_qdef_pattr_rsp_t** definition);
int mccli_get_p_cls_attr_def(mc_sess_hndl_t s, const char* class_name, bool descriptions,
                             const char* attribute, const mc_qdef_pattr_rsp_t** definition);
// 0 with the definition, 1 when none is defined (nothing reported), -1 after
// a reported failure.
int mccli_get_sd_def(mc_sess_hndl_t s, const char* class_name, int usage, bool descriptions,
                     const char* owner, const mc_qdef_sd_rsp_t** definition);
int mccli_get_vv_def(mc_sess_hndl_t s, const char* class_name, int usage, bool descriptions,
                     unsigned id, const mc_qdef_valid_vals_rsp_t** definition);
int mccli_get_class_action_def(mc_sess_hndl_t s, const char* class_name, const char* action,
                               bool descriptions, const mc_action_t** definition);
int mccli_get_resource_action_def(mc_sess_hndl_t s, const char* class_name, const char* action,
                                  bool descriptions, const mc_action_t** definition);
// Every resource (or class) attribute definition: persistent, then dynamic.
int mccli_load_res_attr_defs_i(mc_sess_hndl_t s, const char* class_name, bool descriptions,
                               std::vector<const mc_qdef_pattr_rsp_t*>* p,
                               std::vector<const mc_qdef_dattr_rsp_t*>* d);
int mccli_load_cls_attr_defs_i(mc_sess_hndl_t s, const char* class_name, bool descriptions,
                               std::vector<const mc_qdef_pattr_rsp_t*>* p,
                               std::vector<const mc_qdef_dattr_rsp_t*>* d);

// ---- attribute lists and values ----
constexpr int MCCLI_EXPAND_WILDCARDS = 0x1;
constexpr int MCCLI_EXPAND_NO_QUANTUM = 0x2;
int mccli_expand_res_attr_list(mc_sess_hndl_t s, const char* class_name, int flags,
                               const std::vector<std::string>& names,
                               std::vector<std::string>* expanded);
int mccli_expand_cls_attr_list(mc_sess_hndl_t s, const char* class_name, int flags,
                               const std::vector<std::string>& names,
                               std::vector<std::string>* expanded);
int mccli_get_rsrc_list(mc_sess_hndl_t s, const char* class_name, const char* selection,
                        std::vector<qv_resource_handle_t>* handles);
// The names persistent first (request order), then dynamic (reverse order).
int mccli_query_attr_rh(mc_sess_hndl_t s, const qv_resource_handle_t* handle,
                        const std::vector<std::string>& names, mc_attribute_t** attributes,
                        unsigned* count);
int mccli_query_attr_class(mc_sess_hndl_t s, const char* class_name,
                           const std::vector<std::string>& names, mc_attribute_t** attributes,
                           unsigned* count);
void mccli_free(mc_attribute_t* attributes);

int mccli_build_sd(mc_sess_hndl_t s, const char* class_name, int usage, const char* owner,
                   bool type_tagged, const std::vector<std::string>& pairs, qv_sd_ptr_t* value);
int mccli_build_sd_value(mc_sess_hndl_t s, const char* class_name, int usage, const char* owner,
                         const std::vector<std::string>& pairs, qv_sd_ptr_t* value);
void mccli_format_sd_by_name(mc_sess_hndl_t s, const char* class_name, int usage, const char* owner,
                             const char* delimiter, bool type_names, FILE* stream,
                             const qv_structured_data_t* value);
int mccli_build_res_attr_values(mc_sess_hndl_t s, const char* class_name,
                                const std::vector<std::string>& pairs, mc_attribute_t** attributes,
                                unsigned* count);
int mccli_build_cls_attr_values(mc_sess_hndl_t s, const char* class_name,
                                const std::vector<std::string>& pairs, mc_attribute_t** attributes,
                                unsigned* count);

// ---- commands ----
int mccli_define_resource(mc_sess_hndl_t s, const char* class_name, const mc_attribute_t* attrs,
                          unsigned count, const qv_structured_data_t* options,
                          qv_resource_handle_t* handle);
int mccli_undefine_resources(mc_sess_hndl_t s, const std::vector<qv_resource_handle_t>& handles,
                             const qv_structured_data_t* options, std::vector<bool>* undefined);
int mccli_set_res_attrs(mc_sess_hndl_t s, const qv_resource_handle_t* handle,
                        const mc_attribute_t* attrs, unsigned count, unsigned* set_count);
int mccli_set_cls_attrs(mc_sess_hndl_t s, const char* class_name, const mc_attribute_t* attrs,
                        unsigned count, unsigned* set_count);
int mccli_invoke_action(mc_sess_hndl_t s, const qv_resource_handle_t* handle, const char* action,
                        const qv_structured_data_t* input, mc_action_cb_t* callback, void* context);
int mccli_invoke_class_action(mc_sess_hndl_t s, const char* class_name, const char* action,
                              const std::vector<std::string>& nodes,
                              const qv_structured_data_t* input, mc_class_action_cb_2_t* callback,
                              void* context);
int mccli_online(mc_sess_hndl_t s, const qv_resource_handle_t* handle,
                 const std::vector<std::string>& nodes, const qv_structured_data_t* options);
int mccli_offline(mc_sess_hndl_t s, const qv_resource_handle_t* handle, int offline_options,
                  const qv_structured_data_t* options);
int mccli_reset(mc_sess_hndl_t s, const qv_resource_handle_t* handle,
                const qv_structured_data_t* options);
int mccli_refresh(mc_sess_hndl_t s, const char* class_name);

// ---- definition printing ----
void printProperties(unsigned properties, int kind, FILE* stream);
void printVarietyList(const mc_variety_t* varieties, unsigned count, FILE* stream);
int mccli_print_class_defs_all(mc_sess_hndl_t s, const char* class_name, const char* d,
                               FILE* stream, bool descriptions = false);
void mccli_print_class_record(const mc_qdef_rsrc_class_rsp_t* c, const char* d, FILE* stream);
int mccli_print_all_class_defs_all(mc_sess_hndl_t s, const char* d, FILE* stream,
                                   bool descriptions = false);
void mccli_print_attr_defs_p(const mc_qdef_pattr_rsp_t* def, const char* d, bool pd, FILE* stream);
void mccli_print_attr_defs_d(const mc_qdef_dattr_rsp_t* def, const char* d, bool pd, FILE* stream);
int mccli_print_rsrc_attr_defs_all(mc_sess_hndl_t s, const char* class_name, const char* d,
                                   bool echo, bool pd, bool descriptions, FILE* stream);
int mccli_print_class_actions(mc_sess_hndl_t s, const char* class_name,
                              const std::vector<std::string>& names, bool echo, const char* d,
                              bool descriptions, FILE* stream);
int mccli_print_resource_actions(mc_sess_hndl_t s, const char* class_name,
                                 const std::vector<std::string>& names, bool echo, const char* d,
                                 bool descriptions, FILE* stream);

// ---- program skeleton and operand forms ----
enum mccli_rd_kind { MCCLI_RD_CLASS, MCCLI_RD_SELECT, MCCLI_RD_HANDLE, MCCLI_RD_NODE };

struct mccli_rsrc_desc {
    mccli_rd_kind kind = MCCLI_RD_CLASS;
    std::string class_name;
    std::string operand;  // without its trailing list
    bool has_selection = false;
    std::string selection;
    std::string rsrc_name, node_name;
    qv_resource_handle_t handle{};
    std::vector<std::string> list;  // the trailing items (names, or name, value, ...)
    std::string list_text;          // the text of the trailing list
    bool has_list = false;
    bool wildcard = false;
    // Program extras.
    int flag = 0;  // the option letter that made it
    std::string action;
    std::vector<std::string> nodes;
    std::vector<std::string> default_list;  // reslister's -a list current then
    bool default_wildcard = false;
};

struct mccli_settings {
    std::string in_sep = "::";
    std::string out_delim = "::";
    bool help = false, echo = false, stop = false, suppress = false;
};

// Splits `arg` as the operand form of `kind` with `fields` resource fields
// (class form 1, selection 2, handle 1, node 3); the rest is the list.
// Reports (message 2, exit 4) and returns -1 when it does not parse.
int mccli_parse_operand(const char* arg, mccli_rd_kind kind, const std::string& sep,
                        int extra_fields, mccli_rsrc_desc* desc);
// The selection an -o operand stands for (names quoted as expression literals).
std::string mccli_node_selection(const std::string& name, const std::string& node, bool* any);
// The resources of a descriptor; 0 with the handles or -1 (reported).
int mccli_desc_handles(mc_sess_hndl_t s, mccli_rsrc_desc* desc,
                       std::vector<qv_resource_handle_t>* handles);
// The class of a handle descriptor, from its handle.
int mccli_desc_class(mc_sess_hndl_t s, mccli_rsrc_desc* desc);
// The usage text (message 1 of the program's set) on standard output.
void mccli_usage(int set);
// The program's start: quote flag, name, phase 1, locale.
void mccli_program_start(const char* argv0);
// Phase 2 and the session; -1 when no session could be opened.
int mccli_program_phase2(const mccli_settings& settings, mc_sess_hndl_t* session);
int mccli_program_end(mc_sess_hndl_t session);
// A column: the delimiter before every field but the first of a line.
struct mccli_line {
    FILE* out;
    bool first = true;
    explicit mccli_line(FILE* stream) : out(stream) {}
    void sep();
    void text(const char* t);  // through the string-output rule
    void raw(const char* t);
    void end() { std::fputc('\n', out); }
};

#endif /* MCCLI_MCCLI_H */
