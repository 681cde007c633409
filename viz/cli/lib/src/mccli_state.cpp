// Process state, the "mccli.cat" messages, the two error forms, the exit
// code, the reporting of client-API errors and the session.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "mccli/mccli.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"

namespace {

// Keeps one process-wide state and turns errors into text and an exit code. An error helper names
// a message number and a code; the text comes from the catalogue or the built-in default, is
// filled with inserts and goes to stderr, as plain text in phase 1 or as one delimited ERROR line
// in phase 2. The highest code seen is kept for the end of the program. Phase, operand, delimiter
// and quoting shape later output, so they have to be set before the calls that depend on them. The
// session is started and ended through the same error path.
struct State {
    std::string progname = "mccli";
    // Second field of a phase 2 ERROR line.
    std::string operand;
    // Phase 1 gives plain messages, phase 2 delimited lines.
    int phase = 1;
    std::string delimiter = "::";
    bool quote = false;
    // Stack of output contexts: 0 at the bottom, 1 inside an array, 2 inside structured data.
    // mccli_string_text looks at the top entry alone.
    std::vector<int> types{0};
    int exitcode = 0;
    int suppress = 0;
};

// The function-local static is built on first use, so a call made during another file's static
// initialisation still finds a complete State.
State& st() {
    static State s;
    return s;
}

// Set 1 of "mccli.cat": the texts when the catalogue has none (or one whose
// conversions do not agree).
const char* const kDefaults[] = {
    "Reserved: DO NOT USE!",
    "%1$s: 2612-001 Not a recognized flag: %2$s.\n",
    "%1$s: 2612-002 Not a recognized operand: %2$s.\n",
    "%1$s: 2612-003 The combination of %2$s and %3$s is not allowed.\n",
    "%1$s: 2612-004 A resource handle must be entered using the following format:\n\"0x0000 "
    "0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n\"%2$s\".\n",
    "%1$s: 2612-005 A resource class name must be entered.\n",
    "%1$s: 2612-006 A resource handle must be entered.\n",
    "%1$s: 2612-007 Invalid command format-too many operands were entered.\n",
    "%1$s: 2612-008 The -s \"Selection_string\" flag is required.\n",
    "%1$s: 2612-009 Unexpected error when the underlying VIZ function %2$s was issued and "
    "produced a return code of %3$s (%4$s).\n",
    "%1$s: 2612-010 Resource class %2$s is not defined.\n",
    "%1$s: 2612-011 Was not able to get a list of resource handles for Resource class %2$s.\n",
    "%1$s: 2612-012 Was not able to query the definition of the structured data for resource "
    "%2$s.\n",
    "%1$s: 2612-013 error_exit received an unexpected return code %2$s.\n",
    "%1$s: 2612-014 Error processing attribute %2$s value %3$s.\n",
    "%1$s: 2612-015 Error processing SD element %2$s value %3$s.\n",
    "%1$s: 2612-016 An action name must be entered.\n",
    "%1$s: 2612-017 An internal program error occurred while attempting to display the invalid "
    "attribute %2$s in %3$s\n",
    "%1$s: 2612-018 Attribute name %2$s is not a valid attribute name.\n",
    "%1$s: 2612-019 The selection string specified with the -s flag contains invalid syntax.\n",
    "%1$s: 2612-020 An Attr=value must be entered.\n",
    "%1$s: 2612-021 Resource handle %2$s is invalid. No resource corresponds to this resource "
    "handle.\n",
    "%1$s: 2612-022 A session could not be established with the DIZ avorez on %2$s.\n",
    "\nEnvironment Variables being used are:\n%1$s\n",
    "%1$s: 2612-023 No resources found.\n",
    "%1$s: 2612-024 Could not authenticate user.\n",
    "%1$s: 2612-025 User not authorized to access the resource or resource class.\n",
    "%1$s: 2612-026 There are no command arguments required for resource class %2$s.\n",
    "%1$s: 2612-027 Command argument %2$s, resource %3$s line %4$s is not a valid command "
    "argument for this resource class.\n",
    // As given: the newline before the final period.
    "%1$s: 2612-028 The resource class definition for resource class %2$s, argument %3$s "
    "contains an invalid data type %4$s\n.",
    "%1$s: 2612-029 Error processing argument %2$s value %3$s, invalid value for this arguments "
    "data type.\n",
    "%1$s: 2612-030 Required argument %2$s for resource %3$s on command %4$s must be "
    "specified.\n",
    "%1$s: 2612-031 Error processing file %2$s for input.\n",
    "%1$s: 2612-032 processing the command line %2$s for Arg=value pairs.\n",
    "%1$s: 2612-033 Required memory could not be allocated.\n",
    "%1$s: 2612-034 Syntax of wildcard (%2$s) in attribute list is not valid. \n",
    "%1$s: 2612-035 A zero length attribute name was detected in operand \"%2$s\".\n",
    "%1$s: 2612-036 An attribute name was specified without a value in operand \"%2$s\".\n",
    "%1$s: 2612-037 A zero length option name was detected in operand \"%2$s\".\n",
    "%1$s: 2612-038 An option name was specified without a value in operand \"%2$s\".\n",
    "%1$s: 2612-039 The string \"%2$s\" is missing a closing quote character.\n",
    "%1$s: 2612-040 The binary value \"%2$s\" is not valid.\n",
    "%1$s: 2612-361 The structured data value \"%2$s\" does not have valid syntax.\n",
    "%1$s: 2612-362 The array value \"%2$s\" does not have valid syntax.\n",
    "%1$s: 2612-363 The command argument name \"%2$s\" is not valid for resource class %3$s.\n",
    "%1$s: 2612-364 The action name specified is not defined for class %2$s.\n",
    "%1$s: 2612-365 The action input argument name \"%2$s\" is not valid for action \"%3$s\" of "
    "resource class %4$s.\n",
    "%1$s: 2612-366 The specified string \"%2$s\" is not a recognized data type.\n",
    "%1$s: 2612-367 An attribute name is required.\n",
};
constexpr int kDefaultCount = sizeof kDefaults / sizeof kDefaults[0];
// Message numbers are indexes into the table, so an entry dropped or added in the middle would
// shift the ones after it. The printed numbers are a separate matter: entry 23 has none, so
// message 24 prints 2612-023 and message 34 prints 2612-033.
static_assert(kDefaultCount == 49, "set 1 holds messages 0 to 48");

// Message 1 of sets 14 to 23 of "mccli.cat": each program's usage text.
struct Usage {
    int set;
    const char* text;
};
const Usage kUsages[] = {
    {14,  // reslister
     "Usage: To list information about a set of resources.\n"
     "  reslister [-a<AttrName>[::<AttrName>]...]... [-c][-D<OutDelimiter>]\n"
     "             [-e][-h][-i][-I<InDelimiter>][-k][-m][-n][-p][-q][-t][-v][-T][-V]\n"
     "             [-c <ClassName>[::<AttrName>]...]...\n"
     "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<AttrName>]...]]]...\n"
     "             [-r <ResourceHandle>[::<AttrName>]...]...\n"
     "             [-s <ClassName>[::<SelectionString>[::<AttrName>]...]]...\n"},
    {15,  // resmaker
     "Usage: To create one or more resources.\n"
     "  resmaker [-D<OutDelimiter>][-e][-h][-I<InDelimiter>][-k][-m][-T][-V]\n"
     "             [ClassName[::<AttrName>::<AttrValue]...[::[::<ArgName>::<ArgValue>]...]]...\n"},
    {16,  // reschanger
     "Usage: To change the attributes of one or more resources or resource classes.\n"
     "  reschanger [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
     "             [-c <ClassName>[::<AttrName>::<Value>]...]...\n"
     "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<AttrName>::<Value>]...]]]...\n"
     "             [-r <ResourceHandle>[::<AttrName>::<Value>]...]...\n"
     "             [-s <ClassName>[::<SelectionString>[::<AttrName>::<Value>]...]]...\n"},
    {17,  // resremover
     "Usage: To delete one or more resources.\n"
     "  resremover [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
     "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<ArgValue>]...]]]]"
     "...\n"
     "             [-r <ResourceHandle>[::<ArgName>::<ArgValue>]...]...\n"
     "             [-s <ClassName>[::<SelectionString>[::<ArgName>::<ArgValue>]...]]...\n"},
    {18,  // actrunner
     "Usage: To run actions against one or more resources or resource classes.\n"
     "  actrunner [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-t][-T][-V]\n"
     "             [-c <ClassName>[::<NodeNames>[::<FieldName|(Type)>::<Value>]...]]...\n"
     "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<FieldName|(Type)>::<Value>]"
     "...]]]...\n"
     "             [-r <ResourceHandle>[::<FieldName|(Type)>::<Value>]...]...\n"
     "             [-s <ClassName>[::<SelectionString>[::<FieldName|(Type)>::<Value>]...]]...\n"},
    {19,  // resstarter
     "Usage: To start or bring online one or more resources.\n"
     "  resstarter [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
     "                [-o <ClassName>[::<Resource Name>[::<NodeName>[::<NodeList>"
     "[::<ArgName>::<Value>]...]]]]...\n"
     "                [-r <ResourceHandle>[::<NodeList>[::<ArgName>::<Value>]...]]...\n"
     "                [-s <ClassName>[::<SelectionString>[::<NodeList>[::<ArgName>::<Value>]"
     "...]]]...\n"},
    {20,  // resstopper
     "Usage: To stop or bring offline one or more resources.\n"
     "  resstopper [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V][-z]\n"
     "               [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<Value>]"
     "...]]]...\n"
     "               [-r <ResourceHandle>[::<ArgName>::<Value>]...]...\n"
     "               [-s <ClassName>[::<SelectionString>[::<ArgName>::<Value>]...]]...\n"},
    {21,  // resclearer
     "Usage: To reset one or more resources which will take it out of the Failed-Offline "
     "state.\n"
     "  resclearer [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
     "                [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<Value>]"
     "...]]]...\n"
     "                [-r <ResourceHandle>[::<ArgName>::<Value>]...]...\n"
     "                [-s <ClassName>[::<SelectionString>[::<ArgName>::<Value>]...]]...\n"},
    {22,  // cfgreloader
     "Usage: To refresh the configuration of one or more resource classes.\n"
     "  cfgreloader [-D<OutDelimiter>][-e][-h][-I<InDelimiter>][-k][-T][-V][-c "
     "<ClassName>]...\n"},
    {23,  // deflister
     "Usage: To list definition of a resource or resource class.\n"
     "  deflister [-D OutDelimiter][-e][-h][-I InDelimiter][-k][-q]\n"
     "             [-c *|ResourceClass[::AttributeName[::AttributeName]...]]...\n"
     "             [-r ResourceClass[::AttributeName[::AttributeName]...]]...\n"
     "             [-s ResourceClass::SDRsrcAttrName[::SDRsrcAttrName]...]...\n"
     "             [-S ResourceClass::SDClsAttrName[::SDClsAttrName]...]...\n"
     "             [-a ResourceClass[::RsrcActionName[::RsrcActionName]...]]...\n"
     "             [-A ResourceClass[::ClsActionName[::ClsActionName]...]]...\n"
     "             [-x ResourceClass::RsrcActionName[::RsrcActionName]...]...\n"
     "             [-X ResourceClass::ClsActionName[::ClsActionName]...]...\n"
     "             [-y ResourceClass::RsrcActionName[::RsrcActionName]...]...\n"
     "             [-Y ResourceClass::ClsActionName[::ClsActionName]...]...\n"
     "             [-o ResourceClass[::define|undefine|online|offline|reset\n"
     "                              [::define|undefine|online|offline|reset]...]]...\n"},
};

// Limit in bytes for the text of a phase 2 message, applied before quoting and escaping can
// lengthen it.
constexpr size_t kMaxMessage = 4096;

void write_text(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

// The line an error makes in the current phase.
int report_in_phase(int code, bool always_phase1, int msgnum, const mccli_inserts& inserts) {
    // The program name is %1$s in the numbered error texts, so a helper's own inserts start at
    // %2$s: mccli_flag_error("-x") fills message 1 with the program name and -x.
    mccli_inserts all{mccli_get_progname()};
    all.insert(all.end(), inserts.begin(), inserts.end());
    // Errors about the command line itself pass always_phase1 and keep the plain form even after
    // phase 2 has begun.
    if (always_phase1 || mccli_get_phase() == 1) {
        mccli_output_err_message(MCCLI_SET, msgnum, mccli_default_text(msgnum), all);
        return mccli_set_exitcode(code), -1;
    }
    return mccli_phase2_errnum(code, "", 0, MCCLI_SET, msgnum, mccli_default_text(msgnum), all);
}

// The message of the calling thread's error object.
std::string thread_error_text() {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    std::string s;
    // The text is copied into s before it is released below. The checks run in order, so a failed
    // step leaves s empty, and the two releases free just what was obtained.
    if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 && text) s = text;
    if (text != nullptr) cu_rel_errmsg_1(text);
    if (e != nullptr) cu_rel_error_1(e);
    return s;
}

}  // namespace

const char* mccli_default_text(int number) {
    // An unknown number gives null, which mccli_fetch_message receives as its default and replaces
    // with its own text if the catalogue lookup also gives null.
    return number >= 0 && number < kDefaultCount ? kDefaults[number] : nullptr;
}

const char* mccli_usage_text(int set) {
    for (const Usage& u : kUsages)
        if (u.set == set) return u.text;
    return nullptr;
}

// A null name is stored as an empty string. The pointer from mccli_get_progname points into that
// string, so it holds until the name is set again or the state is reset.
void mccli_set_progname(const char* name) { st().progname = name ? name : ""; }
const char* mccli_get_progname() { return st().progname.c_str(); }
void mccli_set_operand(const char* text) { st().operand = text ? text : ""; }
const char* mccli_get_operand() { return st().operand.c_str(); }
void mccli_set_phase(int phase) { st().phase = phase; }
int mccli_get_phase() { return st().phase; }
void mccli_set_quotestrings(int on) {
    // A negative value hands the choice to the environment: quoting is on when QV_CLI_QUOTE_STRING
    // is exactly 1, and off when it is unset or holds other text such as yes.
    if (on < 0) {
        const char* v = std::getenv("QV_CLI_QUOTE_STRING");
        on = v != nullptr && std::strcmp(v, "1") == 0;
    }
    st().quote = on != 0;
}
void mccli_set_output_delimiter(const char* d) { st().delimiter = d ? d : ""; }
const char* mccli_get_output_delimiter() { return st().delimiter.c_str(); }
void mccli_push_output_type(int type) { st().types.push_back(type); }
void mccli_pop_output_type() {
    // The bottom 0 stays even when pops outnumber pushes, which keeps types.back() in
    // mccli_string_text defined.
    if (st().types.size() > 1) st().types.pop_back();
}
int mccli_set_exitcode(int code) {
    // The highest code wins: 4 followed by 3 leaves 4. The argument is returned, not the stored
    // maximum.
    if (code > st().exitcode) st().exitcode = code;
    return code;
}
int mccli_get_exitcode() { return st().exitcode; }
void mccli_suppress_error_messages(int flags) { st().suppress = flags; }
int mccli_get_suppression() { return st().suppress; }
void mccli_reset_state() { st() = State{}; }

const char* mccli_fetch_message(int set, int number, const char* dflt) {
    const char* t = cu_get_msg_1(MCCLI_CATALOG, set, number, dflt);
    return t != nullptr ? t : "Missing message in catalog.\n";
}

std::string mccli_format_message(int set, int number, const char* dflt,
                                 const mccli_inserts& inserts) {
    const char* format = mccli_fetch_message(set, number, dflt);
    // The arguments point straight into the strings of inserts without copying, so those strings
    // must stay unchanged until the formatting call has returned.
    std::vector<cu_error_arg_t> args(inserts.size());
    for (size_t i = 0; i < inserts.size(); ++i) {
        args[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
        args[i].cu_arg_value.cu_arg_char_str = const_cast<char*>(inserts[i].c_str());
    }
    char* text = nullptr;
    // When formatting fails the bare format is returned, with conversions such as %2$s still in
    // it, so the user gets some text and not silence.
    if (cu_fmt_errmsg_1(format, args.data(), static_cast<unsigned>(args.size()), &text) != 0 ||
        text == nullptr)
        return format;
    std::string s = text;
    cu_rel_errmsg_1(text);
    return s;
}

void mccli_output_message(int set, int number, const char* dflt, const mccli_inserts& inserts) {
    write_text(stdout, mccli_format_message(set, number, dflt, inserts));
}

void mccli_output_err_message(int set, int number, const char* dflt, const mccli_inserts& inserts) {
    write_text(stderr, mccli_format_message(set, number, dflt, inserts));
}

void mccli_output_sys_message(int set, int number, const char* dflt, int err,
                              const mccli_inserts& inserts) {
    // Text and system error together take at most 127 bytes, and the newline comes on top. A
    // message of 100 bytes leaves 27 for the system text; one of 127 or more leaves none.
    std::string text = mccli_format_message(set, number, dflt, inserts).substr(0, 127);
    std::string sys = std::strerror(err);
    if (text.size() + sys.size() > 127) sys.resize(127 - text.size());
    write_text(stderr, text + sys + "\n");
}

// Makes a value fit on one output line. Outside arrays and structured data, quotes appear when
// quoting is switched on; inside them also when the text holds a character that would end the
// element, so a,b in an array becomes "a,b" while ab stays bare. Null counts as empty.
std::string mccli_string_text(const char* text) {
    if (text == nullptr) text = "";
    const State& s = st();
    const int top = s.types.back();
    const bool quote = s.quote || (top == 1 && std::strpbrk(text, ",}") != nullptr) ||
                       (top == 2 && std::strpbrk(text, ",]") != nullptr);
    std::string out;
    if (quote) out += '"';
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            // An inner newline becomes a backslash and an n, and a final one is dropped, so the
            // text never breaks the line it is placed in.
            if (p[1] != '\0') out += "\\n";
            continue;
        }
        // Escapes are added only between quotes; unquoted text keeps its quotes and backslashes
        // unchanged.
        if (quote && (*p == '"' || *p == '\\')) out += '\\';
        out += *p;
    }
    if (quote) out += '"';
    return out;
}

void mccli_output_string(FILE* stream, const char* text) {
    write_text(stream, mccli_string_text(text));
}

int mccli_phase2_errmsg(int code, const char* name, long long number, const char* message) {
    const std::string d = st().delimiter;
    // With delimiter ::, operand Foo, code 5, name f, number 2 and message bad, the line is
    // ERROR::Foo::5::f::2::bad. Name and message go through mccli_string_text, which removes the
    // message's final newline before one is added here.
    std::string line = "ERROR" + d + st().operand + d + std::to_string(code) + d +
                       mccli_string_text(name) + d + std::to_string(number) + d +
                       mccli_string_text(message) + "\n";
    write_text(stderr, line);
    mccli_set_exitcode(code);
    return -1;
}

int mccli_phase2_errnum(int code, const char* name, long long number, int set, int msgnum,
                        const char* dflt, const mccli_inserts& inserts) {
    std::string text = mccli_format_message(set, msgnum, dflt, inserts);
    if (text.size() > kMaxMessage) text.resize(kMaxMessage);
    return mccli_phase2_errmsg(code, name, number, text.c_str());
}

int mccli_report(int code, int msgnum, const mccli_inserts& inserts) {
    return report_in_phase(code, false, msgnum, inserts);
}

// Codes 3 and 4 separate a bad flag from a bad operand, and both use the plain form in either
// phase.
int mccli_flag_error(const char* flag) { return report_in_phase(3, true, 1, {flag}); }
int mccli_operand_error(const char* operand) { return report_in_phase(4, true, 2, {operand}); }
int mccli_nomem_error() {
    if (mccli_get_phase() == 1) return report_in_phase(2, true, 34, {});
    // malloc and errno fill the name and number fields, which report_in_phase would leave empty
    // and 0.
    return mccli_phase2_errnum(2, "malloc", errno, MCCLI_SET, 34, mccli_default_text(34),
                               {mccli_get_progname()});
}
int mccli_noactionname_error() { return report_in_phase(5, false, 16, {}); }
int mccli_undactionname_error(const char* c) { return report_in_phase(5, false, 45, {c}); }
int mccli_bad_rsrc_handle_syntax(const char* t) { return report_in_phase(5, false, 4, {t}); }
int mccli_bad_rsrc_handle(const char* t) { return report_in_phase(5, false, 21, {t}); }
int mccli_inv_attr_name(const char* n) { return report_in_phase(5, false, 18, {n}); }
int mccli_inv_arg_name(const char* n, const char* c) {
    return report_in_phase(5, true, 44, {n, c});
}
int mccli_class_not_defined(const char* c) { return report_in_phase(5, false, 10, {c ? c : ""}); }
int mccli_no_rsrc_found() { return report_in_phase(6, false, 24, {}); }
int mccli_attr_missing() { return report_in_phase(5, true, 48, {}); }

// Reports a failed client call by its return code. Return codes 2, 39 and 40 have catalogue
// messages of their own; any other takes its text from the thread's error object and gives exit
// code 1. In phase 2 the line also carries the function name and rc, which phase 1 leaves out.
int doVIZError(const char* function, int rc) {
    const bool p2 = mccli_get_phase() == 2;
    // Adds the program name as first insert, then picks the form for the phase; unlike
    // report_in_phase, it passes function and rc on.
    auto message = [&](int code, int num, const mccli_inserts& more) {
        mccli_inserts all{mccli_get_progname()};
        all.insert(all.end(), more.begin(), more.end());
        if (!p2) {
            mccli_output_err_message(MCCLI_SET, num, mccli_default_text(num), all);
            mccli_set_exitcode(code);
            return -1;
        }
        return mccli_phase2_errnum(code, function, rc, MCCLI_SET, num, mccli_default_text(num),
                                   all);
    };
    if (rc == 2) {
        const char* contact = std::getenv("QV_CONTACT");
        // This failure gives code 5 in phase 2 and 1 in phase 1. The default name carries its own
        // quotation marks, so the message ends with on "local_node".
        return message(p2 ? 5 : 1, 22, {contact != nullptr ? contact : "\"local_node\""});
    }
    if (rc == 39) return message(5, 25, {});
    if (rc == 40) return message(5, 26, {});
    std::string text = thread_error_text();
    if (!p2) {
        // The plain form adds a newline if the text lacks one; an empty text prints nothing,
        // though the exit code is still raised.
        if (!text.empty() && text.back() != '\n') text += '\n';
        write_text(stderr, text);
        mccli_set_exitcode(1);
        return -1;
    }
    return mccli_phase2_errmsg(1, function, rc, text.c_str());
}

// Reports an error number whose text the caller supplies, so unlike doVIZError it does not ask for
// the thread's error object. The numbers with a case below have their own message or exit code;
// others print the supplied message and give code 1.
int doVIZRspError(unsigned errnum, const char* function, const char* message,
                  const char* class_name) {
    const bool p2 = mccli_get_phase() == 2;
    auto catalogue = [&](int code, int num, const mccli_inserts& more) {
        mccli_inserts all{mccli_get_progname()};
        all.insert(all.end(), more.begin(), more.end());
        if (!p2) {
            mccli_output_err_message(MCCLI_SET, num, mccli_default_text(num), all);
            mccli_set_exitcode(code);
            return -1;
        }
        // errnum is printed in decimal, so 0x30002 appears as 196610 in the line.
        return mccli_phase2_errnum(code, function, errnum, MCCLI_SET, num, mccli_default_text(num),
                                   all);
    };
    const bool has_message = message != nullptr && *message != '\0';
    switch (errnum) {
        case 0x30002:
            // In phase 2 a message supplied by the caller is preferred to the catalogue text;
            // phase 1, or an empty message, gives message 10 with the class name.
            if (p2 && has_message) return mccli_phase2_errmsg(5, function, errnum, message);
            return catalogue(5, 10, {class_name ? class_name : ""});
        case 0x40001:
            // Suppression, which mccli_program_phase2 switches on for settings.suppress, silences
            // the text only: exit code 6 is still recorded and -1 returned. Without it the case
            // goes on to the general handling and ends with code 1.
            if (mccli_get_suppression() & MCCLI_SUPPRESS_NO_RSRC) {
                mccli_set_exitcode(6);
                return -1;
            }
            break;
        case 0x70002:
            return catalogue(5, 25, {});
        case 0x70003:
            return catalogue(5, 26, {});
        default:
            break;
    }
    if (!p2) {
        std::string text = has_message ? message : "";
        if (!text.empty() && text.back() != '\n') text += '\n';
        write_text(stderr, text);
        mccli_set_exitcode(1);
        return -1;
    }
    return mccli_phase2_errmsg(1, function, errnum, has_message ? message : "");
}

mc_session_opts_t mccli_scope_options() {
    const char* v = std::getenv("QV_MANAGEMENT_SCOPE");
    if (v == nullptr) return MC_SESSION_OPTS_NONE;
    char* end = nullptr;
    // strtol reports range errors through errno and does not clear it, so it is set to 0 for the
    // test below.
    errno = 0;
    // Base 0 takes decimal, 0x and leading-zero octal, so 0x2 selects the same scope as 2.
    long n = std::strtol(v, &end, 0);
    // Text without a number and values out of range count as unset, as do numbers other than 1 to
    // 4 further down.
    if (errno != 0 || end == v) return MC_SESSION_OPTS_NONE;
    switch (n) {
        case 1:
            return MC_SESSION_OPTS_LOCAL_SCOPE;
        case 2:
            return MC_SESSION_OPTS_SR_SCOPE;
        case 3:
            return MC_SESSION_OPTS_DM_SCOPE;
        case 4:
            return MC_SESSION_OPTS_DM_SR_LOCAL_SCOPE;
        default:
            return MC_SESSION_OPTS_NONE;
    }
}

// Returns 0 or the -1 of doVIZError, which has already reported the failure, so callers need not
// print again.
int mccli_start_session(mc_sess_hndl_t* session) {
    qv_contact_t contact{};
    contact.type = QV_CONTACT_ENV_VAR;
    int rc = mc_start_session_2(&contact, 1, mccli_scope_options(), session);
    if (rc != 0) return doVIZError("mc_start_session", rc);
    return 0;
}

void mccli_release_definitions();  // mccli_defs.cpp

int mccli_end_session(mc_sess_hndl_t session) {
    // Runs before the session ends, and so also when ending it fails.
    mccli_release_definitions();
    int rc = mc_end_session_1(session);
    if (rc != 0) return doVIZError("mc_end_session", rc);
    return 0;
}
