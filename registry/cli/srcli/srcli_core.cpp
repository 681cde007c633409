// The frame every registry command shares: start-up, state, the catalogue,
// error lines and named failures, the -V and -T output, and the registry
// session between mount and unmount.
#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "nodeutil/cu_error.h"
#include "srcli.h"

SrcliState srcli;

namespace {

const char kCatalogue[] = "srcli.cat";
const char kDefaultHome[] = "/var/qv/IW/registry/local_tree";
const char kMissingMessage[] = "Missing message in catalog.\n";
const size_t kMessageRoom = 4095;

std::string Env(const char* name, const char* fallback) {
    const char* v = ::getenv(name);
    return (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
}

// Inserts by position ("%2$s") or in turn ("%s"); "%%" is a percent sign.
// Anything else is printed as it stands, so that no text is ever read as a
// format of the C library.
std::string Format(const std::string& text, const std::vector<std::string>& inserts) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t position = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            position = position * 10 + size_t(text[j] - '0');
            ++j;
        }
        size_t index;
        if (j > i + 1 && j < text.size() && text[j] == '$' && position > 0) {
            index = position - 1;
            ++j;
        } else if (j == i + 1) {
            index = next++;
        } else {
            out += text[i];
            continue;
        }
        if (j < text.size() && text[j] == 's' && index < inserts.size()) {
            out += inserts[index];
            i = j;
        } else {
            out += text[i];
        }
    }
    return out;
}

void WriteLine(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

// ---- start-up and state --------------------------------------------------------

void srcli_init(int argc, char** argv, int set) {
    srcli.bTrace = false;
    srcli.pCurrDirectory = Env("QV_SR_CURRENT_DIRECTORY", "/");
    srcli.pFsHomeDir = Env("QV_SR_FS_HOME", kDefaultHome);
    srcli.pProgName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    srcli.cmdPhase = 1;
    srcli.catalogueSet = set;
    ::setlocale(LC_ALL, "");
    // Numbers are read and written in one notation whatever the locale: a
    // decimal comma would be taken for the separator of array elements.
    ::setlocale(LC_NUMERIC, "C");
}

void srcli_set_phase(int phase) { srcli.cmdPhase = phase; }
void srcli_set_output_delimiter() { srcli.pOutDelimiter = srcli.pOutSeparator; }
void srcli_set_operand(const std::string& operand) { srcli.pCurOperand = operand; }
void srcli_set_tablename(const std::string& name) { srcli.pTabName = name; }
const std::string& srcli_get_mntpoint() { return srcli.pMountPoint; }
void srcli_set_exitcode(int code) { srcli.max_exitcode = code; }
int srcli_get_exitcode() { return srcli.max_exitcode; }

void srcli_push_output_type(int type) {
    if (srcli.curOutputType < 3) ++srcli.curOutputType;
    srcli.outputType[srcli.curOutputType] = type;
}

void srcli_pop_output_type() {
    if (srcli.curOutputType > 0) --srcli.curOutputType;
}

int srcli_output_type() { return srcli.outputType[srcli.curOutputType]; }

bool srcli_is_relative(const std::string& path) { return path.empty() || path[0] != '/'; }

bool srcli_separator_ok(const char* optionWord, const char* value,
                        std::initializer_list<const char*> flags) {
    bool bad = value == nullptr || *value == '\0';
    for (const char* f : flags) bad = bad || std::strcmp(value, f) == 0;
    if (bad) srcli_invalid_flag(optionWord);
    return !bad;
}

// ---- messages --------------------------------------------------------------------

std::string srcli_fetch_message(int set, int number, const char* defaultText) {
    if (!srcli.catOpened) {
        srcli.catOpened = true;
        do {
            errno = 0;
            srcli.catDescriptor = ::catopen(kCatalogue, NL_CAT_LOCALE);
        } while (srcli.catDescriptor == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
    }
    const char* fallback = defaultText != nullptr ? defaultText : kMissingMessage;
    if (srcli.catDescriptor == reinterpret_cast<nl_catd>(-1)) return fallback;
    const char* text;
    do {
        errno = 0;
        text = ::catgets(srcli.catDescriptor, set, number, fallback);
    } while (text == fallback && errno == EINTR);
    if (text == nullptr || *text == '\0') return kMissingMessage;
    // A translated text is used only when it takes the same inserts.
    if (text != fallback && !cu_msg_conversions_match_1(text, fallback)) return fallback;
    return text;
}

std::string srcli_format_message(int set, int number, const char* defaultText,
                                 std::initializer_list<std::string> inserts) {
    return Format(srcli_fetch_message(set, number, defaultText), inserts);
}

void srcli_output_message(int set, int number, const char* defaultText,
                          std::initializer_list<std::string> inserts) {
    WriteLine(stdout, srcli_format_message(set, number, defaultText, inserts));
}

void srcli_output_err_message(int set, int number, const char* defaultText,
                              std::initializer_list<std::string> inserts) {
    std::fflush(stdout);
    WriteLine(stderr, srcli_format_message(set, number, defaultText, inserts));
}

void srcli_output_message(const SrcliMsg& m, std::initializer_list<std::string> inserts) {
    srcli_output_message(m.set, m.number, m.text, inserts);
}

void srcli_output_err_message(const SrcliMsg& m, std::initializer_list<std::string> inserts) {
    srcli_output_err_message(m.set, m.number, m.text, inserts);
}

void srcli_usage() {
    srcli_output_message(srcli.catalogueSet, 1, srcli_default_text(srcli.catalogueSet, 1));
}

void srcli_phase2_errmsg(int exitCode, const char* routine, int rc, const std::string& text) {
    srcli_set_exitcode(exitCode);
    const std::string& d = srcli.pOutDelimiter;
    std::string line = "ERROR" + d + srcli.pCurOperand + d + std::to_string(exitCode) + d;
    srcli_quote_string(line, routine != nullptr ? routine : "");
    line += d + std::to_string(rc) + d;
    srcli_quote_string(line, text.substr(0, kMessageRoom).c_str());
    line += '\n';
    std::fflush(stdout);
    WriteLine(stderr, line);
}

void srcli_phase2_errnum(int exitCode, const char* routine, int rc, int set, int number,
                         const char* defaultText, std::initializer_list<std::string> inserts) {
    srcli_phase2_errmsg(exitCode, routine, rc,
                        srcli_format_message(set, number, defaultText, inserts));
}

void srcli_phase2_errnum(int exitCode, const char* routine, int rc, const SrcliMsg& m,
                         std::initializer_list<std::string> inserts) {
    srcli_phase2_errnum(exitCode, routine, rc, m.set, m.number, m.text, inserts);
}

// ---- named failures --------------------------------------------------------------

namespace {

// Phase 1: the catalogue message on standard error; phase 2: an error line
// with no routine and return code 0.
void ByPhase(int exitCode, const SrcliMsg& m, std::initializer_list<std::string> inserts) {
    if (srcli.cmdPhase == 1) {
        srcli_set_exitcode(exitCode);
        srcli_output_err_message(m, inserts);
    } else {
        srcli_phase2_errnum(exitCode, "", 0, m, inserts);
    }
}

}  // namespace

void srcli_flag_error() { srcli_set_exitcode(SRCLI_EXIT_FLAG); }

void srcli_invalid_flag(const std::string& flag) {
    srcli_set_exitcode(SRCLI_EXIT_FLAG);
    srcli_output_err_message(srcli_msg::kBadFlag, {srcli.pProgName, flag});
}

void srcli_operand_error(const std::string& operand) {
    srcli_set_exitcode(SRCLI_EXIT_OPERAND);
    srcli_output_err_message(srcli_msg::kBadOperand, {srcli.pProgName, operand});
}

void srcli_nomem_error() {
    if (srcli.cmdPhase == 1) {
        ByPhase(SRCLI_EXIT_NOMEM, srcli_msg::kNoMemory, {srcli.pProgName});
    } else {
        srcli_phase2_errnum(SRCLI_EXIT_NOMEM, "malloc", errno, srcli_msg::kNoMemory,
                            {srcli.pProgName});
    }
}

void srcli_bad_rsrc_handle_syntax(const std::string& text) {
    srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kBadHandle, {srcli.pProgName, text});
}

void srcli_column_not_found(const std::string& column) {
    srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kColumnNotFound,
                        {srcli.pProgName, column});
}

void srcli_no_column_data() {
    ByPhase(SRCLI_EXIT_DATA, srcli_msg::kNoColumnData, {srcli.pProgName});
}

void srcli_invalid_sd_defn() { ByPhase(SRCLI_EXIT_DATA, srcli_msg::kBadSdDefn, {srcli.pProgName}); }

void srcli_invalid_column_data() {
    srcli_set_exitcode(SRCLI_EXIT_DATA);
    srcli_output_err_message(srcli_msg::kBadColumnData, {srcli.pProgName});
}

void srcli_bad_value(const std::string& text, qv_data_type_t type) {
    srcli_phase2_errnum(SRCLI_EXIT_DATA, "", 0, srcli_msg::kBadValue,
                        {srcli.pProgName, text, srcli_print_datatype(type)});
}

// ---- registry failures -----------------------------------------------------------

void sr_check_rc(const char* routine, int rc) {
    if (rc == SR_TABLE_NOT_FOUND) {
        srcli_phase2_errnum(SRCLI_EXIT_DATA, routine, rc, srcli_msg::kTableNotFound,
                            {srcli.pProgName, srcli.pTabName});
        return;
    }
    if (rc == SR_DIR_MISSING) {
        // The report names no path; the table (or directory) operand is the
        // one at hand.
        const std::string& path = srcli.pTabName.empty() ? srcli.pCurOperand : srcli.pTabName;
        srcli_phase2_errnum(SRCLI_EXIT_DATA, routine, rc, srcli_msg::kDirMissing,
                            {srcli.pProgName, path});
        return;
    }
    std::string text;
    cu_error_t* error = nullptr;
    if (cu_get_error_1(&error) == 0 && error != nullptr) {
        char* message = nullptr;
        if (error->cu_error_id != 0 && cu_get_errmsg_1(error, &message) == 0 &&
            message != nullptr) {
            text = message;
            cu_rel_errmsg_1(message);
        }
        cu_rel_error_1(error);
    }
    srcli_phase2_errmsg(SRCLI_EXIT_REGISTRY, routine, rc, text);
}

void srcli_check_main(const char* routine, int rc, std::initializer_list<SrcliCodeMessage> codes,
                      const std::string& tableInsert) {
    for (const SrcliCodeMessage& c : codes) {
        if (c.code != rc) continue;
        const int set = srcli.catalogueSet;
        const char* text = srcli_default_text(set, c.number);
        if (c.withTable) {
            srcli_phase2_errnum(SRCLI_EXIT_DATA, routine, rc, set, c.number, text,
                                {srcli.pProgName, tableInsert});
        } else {
            srcli_phase2_errnum(SRCLI_EXIT_DATA, routine, rc, set, c.number, text,
                                {srcli.pProgName});
        }
        return;
    }
    sr_check_rc(routine, rc);
}

// ---- -V and -T -------------------------------------------------------------------

void srcli_disp_env_var() {
    srcli_output_message(srcli_msg::kEnvDisplay,
                         {"\nQV_SR_CURRENT_DIRECTORY: " + srcli.pCurrDirectory +
                          "\nQV_SR_FS_HOME: " + srcli.pFsHomeDir});
}

void srcli_trace(const std::string& line) {
    if (!srcli.bTrace) return;
    std::fflush(stdout);
    WriteLine(stderr, line + "\n");
}

void srcli_trace_call(const char* routine) { srcli_trace(std::string("Calling ") + routine); }

void srcli_trace_rc(const char* routine, int rc) {
    srcli_trace(std::string(routine) + ": return code " + std::to_string(rc));
}

// ---- the registry session --------------------------------------------------------

void srcli_enter_phase2() {
    srcli_set_phase(2);
    srcli_set_output_delimiter();
    srcli_set_operand("");
}

std::string srcli_registry_path(const std::string& path) {
    return srcli_is_relative(path) ? path : srcli.pMountPoint + path;
}

bool srcli_start_work(const std::string& operand, const std::string& target, std::string& path,
                      const std::string& named, const std::string* selection) {
    srcli_enter_phase2();
    path = srcli_registry_path(target);
    srcli_set_operand(operand);
    srcli_set_tablename(named.empty() ? target : named);
    if (selection != nullptr && !selection->empty() && !srcli_selection_ok(*selection))
        return false;
    return srcli_open_registry(srcli_is_relative(target));
}

bool srcli_open_registry(bool relative) {
    srcli_trace_call("sr_open_tree");
    int rc = sr_open_tree(&srcli.tree, 0, nullptr, nullptr);
    srcli_trace_rc("sr_open_tree", rc);
    if (rc != 0) {
        srcli.tree = 0;
        sr_check_rc("sr_open_tree", rc);
        return false;
    }
    srcli_trace_call("sr_mount_local_tree");
    rc = sr_mount_local_tree(srcli.tree, srcli.pMountPoint.data(), srcli.pFsHomeDir.data(), 1);
    srcli_trace_rc("sr_mount_local_tree", rc);
    if (rc != 0) {
        sr_check_rc("sr_mount_local_tree", rc);
        return false;
    }
    srcli.mounted = true;
    if (!relative) return true;
    // The directory always lies below the mount point, also when the
    // variable does not begin with "/" (it would name "/SRx" otherwise).
    std::string directory = srcli.pMountPoint;
    if (srcli_is_relative(srcli.pCurrDirectory)) directory += '/';
    directory += srcli.pCurrDirectory;
    srcli_trace_call("sr_change_current_directory");
    rc = sr_change_current_directory(srcli.tree, directory.data());
    srcli_trace_rc("sr_change_current_directory", rc);
    if (rc != 0) {
        sr_check_rc("sr_change_current_directory", rc);
        return false;
    }
    return true;
}

void srcli_close_registry() {
    if (srcli.mounted) {
        srcli.mounted = false;
        srcli_trace_call("sr_unmount_directory");
        const int rc = sr_unmount_directory(srcli.tree, srcli.pMountPoint.data());
        srcli_trace_rc("sr_unmount_directory", rc);
        if (rc != 0) sr_check_rc("sr_unmount_directory", rc);
    }
    if (srcli.tree != 0) {
        srcli_trace_call("sr_close_tree");
        const int rc = sr_close_tree(srcli.tree);
        srcli_trace_rc("sr_close_tree", rc);
        srcli.tree = 0;
        if (rc != 0) sr_check_rc("sr_close_tree", rc);
    }
}

sr_opaque_handle_t srcli_open_table(const std::string& path, int mode) {
    sr_opaque_handle_t t = 0;
    const int rc = srcli_call("sr_open_table", [&] {
        return sr_open_table(srcli.tree, const_cast<char*>(path.c_str()), mode, &t);
    });
    if (rc == 0) return t;
    sr_check_rc("sr_open_table", rc);
    return 0;
}

sr_table_metadata_t* srcli_table_metadata(sr_opaque_handle_t table) {
    sr_table_metadata_t* md = nullptr;
    const int rc =
        srcli_call("sr_get_table_metadata", [&] { return sr_get_table_metadata(table, 1, &md); });
    if (rc == 0) return md;
    sr_check_rc("sr_get_table_metadata", rc);
    return nullptr;
}

void srcli_close_table(sr_opaque_handle_t table) {
    if (table == 0) return;
    const int rc = srcli_call("sr_close_table", [&] { return sr_close_table(table); });
    if (rc != 0) sr_check_rc("sr_close_table", rc);
}

int srcli_finish() {
    srcli_close_registry();
    // A listing cut short by a full device must not read as complete.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        srcli_output_err_message(srcli_msg::kOutputLost, {srcli.pProgName});
        if (srcli.max_exitcode == SRCLI_EXIT_OK) srcli.max_exitcode = SRCLI_EXIT_REGISTRY;
    }
    srcli_trace("Program exited with code " + std::to_string(srcli.max_exitcode));
    return srcli.max_exitcode;
}

// ---- options -----------------------------------------------------------------------

bool srcli_take_separator(std::string& separator, const char* optionWord, const char* value,
                          std::initializer_list<const char*> flags) {
    if (!srcli_separator_ok(optionWord, value, flags)) return false;
    separator = value;
    return true;
}

bool srcli_single_operand(int argc, char** argv, bool nameFirst, std::string& operand) {
    if (optind >= argc) {
        srcli_usage();
        return false;
    }
    if (argc - optind > 1) {
        srcli_operand_error(argv[nameFirst ? optind : optind + 1]);
        return false;
    }
    operand = argv[optind];
    return true;
}

bool srcli_flag_operand(int argc, char** argv, const char* given) {
    if (optind < argc) {
        srcli_operand_error(argv[optind]);
        return false;
    }
    if (given == nullptr) srcli_usage();
    return given != nullptr;
}

void srcli_run_path_command(int argc, char** argv, const char* options, bool echo,
                            const char* routine,
                            const std::function<int(char* path, bool flag)>& call,
                            std::initializer_list<SrcliCodeMessage> codes) {
    bool flag = false;
    std::string operand, path;
    if (!srcli_read_options(argc, argv, options, [&](int, const char*) { return (flag = true); })) {
        srcli_usage();
        return;
    }
    if (!srcli_single_operand(argc, argv, false, operand)) return;
    const int set = srcli.catalogueSet;
    if (srcli.bVerbose && echo) srcli_output_message(set, 3, srcli_default_text(set, 3), {operand});
    if (srcli.bVerbose) srcli_disp_env_var();
    if (!srcli_start_work(operand, operand, path)) return;
    if (srcli.bVerbose) srcli_output_message(set, 2, srcli_default_text(set, 2), {operand});
    const int rc = srcli_call(routine, [&] { return call(path.data(), flag); });
    if (rc != 0) srcli_check_main(routine, rc, codes, operand);
}

bool srcli_read_options(int argc, char** argv, const char* options,
                        const std::function<bool(int option, const char* argument)>& handle) {
    bool usage = false;
    int c;
    while ((c = ::getopt(argc, argv, options)) != -1) {
        switch (c) {
            case 'h':
                usage = true;
                break;
            case 'T':
                srcli.bTrace = true;
                break;
            case 'V':
                srcli.bVerbose = true;
                break;
            case '?':
            case ':':
                srcli_flag_error();
                return false;
            default:
                if (!handle || !handle(c, ::optarg)) return false;
                break;
        }
    }
    return !usage;
}

int srcli_main(int argc, char** argv, int set, void (*run)(int argc, char** argv)) {
    srcli_init(argc, argv, set);
    try {
        run(argc, argv);
    } catch (const std::bad_alloc&) {
        srcli_nomem_error();
    }
    return srcli_finish();
}
