// The common layer of the registry commands (regsheetnew ... regfolderdrop):
// start-up, options, paths and the mount, the text syntax of registry values
// and their printing, the "srcli.cat" messages, error lines and exit codes.
// Every command is one single-threaded run; the state below lives for it.
#pragma once

#include <nl_types.h>
#include <stdio.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "nodeutil/qv_value.h"
#include "regengine/sr_codes.h"
#include "regengine/sr_face.h"
#include "regengine/sr_types.h"

// ---- process-wide state --------------------------------------------------

struct SrcliState {
    std::string pInSeparator = "::";   // parts of an operand (-I)
    std::string pOutSeparator = "::";  // fields of listings (-D)
    std::string pOutDelimiter = "::";  // fields of error lines
    std::string pProgName;             // argv[0]
    std::string pCurOperand;           // second field of error lines
    std::string pTabName;              // insert of table messages
    std::string pMountPoint = "/SR";
    std::string pCurrDirectory = "/";  // QV_SR_CURRENT_DIRECTORY
    std::string pFsHomeDir;            // QV_SR_FS_HOME
    int max_exitcode = 0;
    nl_catd catDescriptor = reinterpret_cast<nl_catd>(-1);
    bool catOpened = false;
    int outputType[4] = {0, 0, 0, 0};  // 0 plain, 1 inside an array, 2 inside SD
    int curOutputType = 0;             // index of the top entry
    bool bTrace = false;
    bool bVerbose = false;
    int cmdPhase = 1;
    int catalogueSet = 0;  // the command's own set (its usage text is number 1)

    // The registry session of phase 2.
    sr_opaque_handle_t tree = 0;
    bool mounted = false;
};

extern SrcliState srcli;

// Output contexts of the printer.
enum { SRCLI_OUT_PLAIN = 0, SRCLI_OUT_ARRAY = 1, SRCLI_OUT_SD = 2 };

// Exit codes.
enum {
    SRCLI_EXIT_OK = 0,
    SRCLI_EXIT_REGISTRY = 1,  // a registry code without a message of the command
    SRCLI_EXIT_NOMEM = 2,
    SRCLI_EXIT_FLAG = 3,
    SRCLI_EXIT_OPERAND = 4,
    SRCLI_EXIT_DATA = 5,
};

// Set 1 messages this layer and the commands write (number, default text).
struct SrcliMsg {
    int set;
    int number;
    const char* text;
};
namespace srcli_msg {
extern const SrcliMsg kEnvDisplay, kBadOperand, kBadColumnData, kBadFlag, kTableNotFound,
    kDirMissing, kNoColumnData, kColumnNotFound, kBadSdDefn, kNoMemory, kBadHandle, kBadBinary,
    kBadSd, kBadArray, kBadValue, kSelectionTemplate, kOutputLost;
}
// The compiled default text of (set, number), or null when there is none.
const char* srcli_default_text(int set, int number);
// Every entry of the compiled table, in set and number order.
const std::vector<SrcliMsg>& srcli_message_table();

// ---- start-up and state ----------------------------------------------------

// Step one of every command: trace off, the environment settings, program
// name, phase 1, the locale.  `set` is the command's catalogue set.
void srcli_init(int argc, char** argv, int set);
void srcli_set_phase(int phase);
void srcli_set_output_delimiter();
void srcli_set_operand(const std::string& operand);
void srcli_set_tablename(const std::string& name);
const std::string& srcli_get_mntpoint();
void srcli_set_exitcode(int code);
int srcli_get_exitcode();
void srcli_push_output_type(int type);
void srcli_pop_output_type();
int srcli_output_type();
bool srcli_is_relative(const std::string& path);

// A separator given with -I or -D: refused with "2607-014" (naming the
// option word) when it is empty or exactly one of the command's flags.
bool srcli_separator_ok(const char* optionWord, const char* value,
                        std::initializer_list<const char*> flags);

// ---- messages ----------------------------------------------------------------

// The text of (set, number): the catalogue's when it has one whose
// conversions agree with the default, else the default.
std::string srcli_fetch_message(int set, int number, const char* defaultText);
// The message formatted with its inserts ("%n$s" and "%s").
std::string srcli_format_message(int set, int number, const char* defaultText,
                                 std::initializer_list<std::string> inserts);
void srcli_output_message(int set, int number, const char* defaultText,
                          std::initializer_list<std::string> inserts = {});
void srcli_output_err_message(int set, int number, const char* defaultText,
                              std::initializer_list<std::string> inserts = {});
void srcli_output_message(const SrcliMsg& m, std::initializer_list<std::string> inserts = {});
void srcli_output_err_message(const SrcliMsg& m, std::initializer_list<std::string> inserts = {});
// The command's usage text (message 1 of its set) to standard output.
void srcli_usage();

// Error lines: ERROR D operand D exit D routine D rc D message.
void srcli_phase2_errmsg(int exitCode, const char* routine, int rc, const std::string& text);
void srcli_phase2_errnum(int exitCode, const char* routine, int rc, int set, int number,
                         const char* defaultText, std::initializer_list<std::string> inserts);
void srcli_phase2_errnum(int exitCode, const char* routine, int rc, const SrcliMsg& m,
                         std::initializer_list<std::string> inserts);

// Named failures (exit codes in brackets).
void srcli_flag_error();                                     // 3, nothing printed
void srcli_invalid_flag(const std::string& flag);            // 2607-014, 3
void srcli_operand_error(const std::string& operand);        // 2607-003, 4
void srcli_nomem_error();                                    // 2607-356, 2
void srcli_bad_rsrc_handle_syntax(const std::string& text);  // 2607-357, 5
void srcli_column_not_found(const std::string& column);      // 2607-228, 5
void srcli_no_column_data();                                 // 2607-018, 5
void srcli_invalid_sd_defn();                                // 2607-352, 5
void srcli_invalid_column_data();                            // 2607-013, 5
// A value that does not read as its type (new message 85 of set 1), 5.
void srcli_bad_value(const std::string& text, qv_data_type_t type);

// The common report of a failed registry call: 400 "2607-015", 200
// "2607-016" (exit 5), any other code the registry's own text (exit 1).
void sr_check_rc(const char* routine, int rc);

// One failure code of a command's main call and its message.
struct SrcliCodeMessage {
    int code;
    int number;      // in the command's set
    bool withTable;  // the table (or directory) is the second insert
};
// Reports a failed main call: the command's message for the codes it has
// (exit 5), else the generic error line (exit 1).
void srcli_check_main(const char* routine, int rc, std::initializer_list<SrcliCodeMessage> codes,
                      const std::string& tableInsert);

// -V: the two environment settings (message 1 of set 1).
void srcli_disp_env_var();

// -T: "Calling" before a registry call, its return code after.
void srcli_trace(const std::string& line);
void srcli_trace_call(const char* routine);
void srcli_trace_rc(const char* routine, int rc);

// A registry call with its -T lines around it.
template <class Call>
int srcli_call(const char* routine, Call call) {
    srcli_trace_call(routine);
    const int rc = call();
    srcli_trace_rc(routine, rc);
    return rc;
}

// ---- options -------------------------------------------------------------------

// Reads the options in order with getopt ("+" first in `options`, so that
// reading stops at the first operand); -h, -T and -V are handled here, every
// other option by `handle`, which returns false when its handling failed
// (having reported why).  An unknown option or a missing argument gets
// getopt's own diagnostic and exit code 3.  False when the command is to
// write its usage text and end: after -h, or after a failure.
bool srcli_read_options(int argc, char** argv, const char* options,
                        const std::function<bool(int option, const char* argument)>& handle);

// The -I or -D option: `separator` takes `value` unless it is empty or one
// of `flags` ("2607-014" naming `optionWord`).
bool srcli_take_separator(std::string& separator, const char* optionWord, const char* value,
                          std::initializer_list<const char*> flags);

// After the options of a command with one positional operand: the operand,
// or false when the usage text was written (no operand) or a second operand
// was refused ("2607-003" naming the second, or the first with `nameFirst`).
bool srcli_single_operand(int argc, char** argv, bool nameFirst, std::string& operand);
// After the options of a command whose operand comes with -s or -k: false
// when a positional operand was refused or (no `given`) the usage text
// was written.
bool srcli_flag_operand(int argc, char** argv, const char* given);

// ---- the registry session ----------------------------------------------------

// Phase 2 begins: error delimiter := output separator, operand empty.
void srcli_enter_phase2();
// "/SR" followed by an absolute path; a relative one unchanged.
std::string srcli_registry_path(const std::string& path);
// Phase 2 up to the open registry: `operand` is the operand of error lines,
// `target` the table or directory part, `path` its registry path; `named`
// is the insert of table messages (the target when empty); a `selection`
// given is refused before the registry is opened when it is no data
// (srcli_selection_ok).  False when the work is to be skipped.
bool srcli_start_work(const std::string& operand, const std::string& target, std::string& path,
                      const std::string& named = "", const std::string* selection = nullptr);
// Opens the tree, mounts the local tree at "/SR" and, for a relative path,
// changes to "/SR" followed by the registry current directory.  Each failure
// is reported; false when the work is to be skipped.
bool srcli_open_registry(bool relative);
// Unmounts and closes what srcli_open_registry opened.
void srcli_close_registry();
// sr_open_table of a registry path; 0 after the failure was reported.
sr_opaque_handle_t srcli_open_table(const std::string& path, int mode);
// sr_get_table_metadata (with columns); null after the failure was reported.
sr_table_metadata_t* srcli_table_metadata(sr_opaque_handle_t table);
// sr_close_table of a table or result that is open (0 is none).
void srcli_close_table(sr_opaque_handle_t table);
// The final step: the -T line and the exit status; output that did not all
// reach standard output is reported (new message 87 of set 1) and is no
// success (exit code 1 when the work had none of its own).
int srcli_finish();
// A command's whole run: start-up with its set, `run`, the final step; a
// lack of memory anywhere in `run` is reported as such.
int srcli_main(int argc, char** argv, int set, void (*run)(int argc, char** argv));

// ---- data type names and qualifiers --------------------------------------

qv_data_type_t srcli_set_data_type(const std::string& name);
std::string srcli_print_datatype(int type);
sr_qualifier_t srcli_set_qualifier(const std::string& name);
std::string srcli_print_qualifier(int qualifier);

// ---- values --------------------------------------------------------------------

// The value of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F").
int c2b(char c);

// Reads one value of `type` from *cursor, stopping at any of `terminators`
// (none: the end of the text), and leaves the cursor after it.  `sd` is the
// structured-data definition for sd_ptr and sd_ptr_array.  0, or -1 after
// the failure was reported (exit code 5).
int srcli_string_to_value(qv_value_t* out, const char** cursor, qv_data_type_t type,
                          const char* terminators, const sr_sd_def_t* sd);
// Reads the whole text as one value; only blanks may follow it.
int srcli_text_to_value(qv_value_t* out, const std::string& text, qv_data_type_t type,
                        const sr_sd_def_t* sd);
// Frees what the reader allocated for a value (nested data included).
void srcli_free_value(qv_data_type_t type, qv_value_t* value);
// Frees a value the registry handed out: one block with all its data.
void srcli_free_registry_value(qv_data_type_t type, qv_value_t* value);

// Prints one value in the current output context.
void srcli_format_value(std::string& out, qv_data_type_t type, const qv_value_t* value);
void format_column_value(qv_data_type_t type, const qv_value_t* value);
// A string with the quoting rules of the current output context.
void srcli_quote_string(std::string& out, const char* text);
void srcli_output_string(FILE* stream, const char* text);

// A selection operand is handed to the registry as data: a "$" outside a
// quoted literal would be read there as a template directive with nothing
// to take its value from, so such a selection is refused (exit 5).
bool srcli_selection_ok(const std::string& selection);

// ---- operands ------------------------------------------------------------------

struct SrcliAttrPair {
    std::string name;
    std::string value;
};
// Column/value pairs: name S value S name ...; a value that begins with "["
// or "{" runs to its closing bracket (quoted texts and nested brackets
// skipped).
std::vector<SrcliAttrPair> srcli_parse_pairs(const std::string& text);
void freeAttrPair(std::vector<SrcliAttrPair>& pairs);

// The end of a bracketed value that starts at text[at] ("[" or "{"): the
// index after its closing bracket, or the text's length.
size_t srcli_bracket_end(const std::string& text, size_t at);

// A column list of the table's metadata, column 0 excluded: its index, or -1.
int srcli_find_column(const sr_table_metadata_t* md, const std::string& name);

// Reads the pairs' values by their columns' types, in input order: names
// as the table reports them, value pointers and types for the registry.
// False after a failure was reported (nothing was changed).
struct SrcliRow {
    std::vector<char*> names;
    std::vector<qv_value_t> values;
    std::vector<qv_value_t*> pointers;
    std::vector<qv_data_type_t> types;
    ~SrcliRow();
};
bool srcli_read_pairs(const sr_table_metadata_t* md, const std::vector<SrcliAttrPair>& pairs,
                      SrcliRow& row);

// The commands of one registry call on the path of their operand
// (regsheetdrop, regfoldernew, regfolderdrop): `options` for getopt, whose
// letter other than h, T and V sets the flag given to `call`; `echo`
// writes message 3 before the environment display.  `call` returns the
// code of `routine`, reported with `codes` (the operand is the insert).
void srcli_run_path_command(int argc, char** argv, const char* options, bool echo,
                            const char* routine,
                            const std::function<int(char* path, bool flag)>& call,
                            std::initializer_list<SrcliCodeMessage> codes);

// ---- column definitions (regsheetnew, regwiden) --------------------------------

// The columns of an operand "Table::col::Name::type::T::qual::Q::sd_defn::
// name::N::type::T ...::::def::V ..." in input order; the texts and values
// they point to belong to it.
struct SrcliColumns {
    std::vector<sr_column_t> columns;
    SrcliColumns() = default;
    SrcliColumns(const SrcliColumns&) = delete;
    SrcliColumns& operator=(const SrcliColumns&) = delete;
    ~SrcliColumns();
};
enum SrcliColumnsResult {
    SRCLI_COLUMNS_OK,
    SRCLI_COLUMNS_REFUSED,    // reported; the usage text follows
    SRCLI_COLUMNS_BAD_VALUE,  // a default value did not read (reported)
};
// `from` is where the first keyword begins (after the table name and its
// separator), npos when the operand has no separator (no columns).
// `withQualifier` admits the keyword "qual" (regsheetnew).
SrcliColumnsResult srcli_parse_columns(const std::string& operand, size_t from, bool withQualifier,
                                       SrcliColumns& out);
// Phase 1 of regsheetnew (`create`) and regwiden: options, the operand, its
// table part and columns.  False when the command ends there.
bool srcli_read_column_operand(int argc, char** argv, bool create, std::string& operand,
                               std::string& table, SrcliColumns& columns);
