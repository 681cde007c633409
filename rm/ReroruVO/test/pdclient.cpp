// pdclient: speaks to the node's "Zyb.PeerDomain" through the VIZ client
// class library, as a person's command would, and prints each answer as
// lines a test reads.
//
// Before the command: -H HOST the hub to speak to, -C CLASS another class
// than "Zyb.PeerDomain" (its resources named by Name as a domain's are),
// -S the peer domain's scope (a configuration change goes on to the
// domain's leader) instead of the node's own.
//
//   pdclient [-H host] define ATTR=VALUE... [-n NODE]... [-N NUMBERS] [-f FORCE] [-o ELEM]
//   pdclient [-H host] undefine NAME [-f | -o ELEM]  (-o: the one option element)
//   pdclient [-H host] classattrs ATTR...
//   pdclient [-H host] setclass ATTR=VALUE...
//   pdclient [-H host] attrs NAME ATTR...        (persistent and dynamic)
//   pdclient [-H host] set NAME ATTR=VALUE...    (persistent resource attributes)
//   pdclient [-H host] action ACTION [-n NODE]... [ELEM...]
//   pdclient [-H host] online NAME [ELEM...]      (the options, none without ELEM)
//   pdclient [-H host] offline NAME [-f]          (-f: the force option)
//   pdclient [-H host] reset NAME
//
// A VALUE or ELEM is typed: u:N (uint32), i:N (int32), U:N (uint64), s:TEXT,
// e: (empty text), S:A,B (text array, "S:" empty), A:1,2 (uint32 array,
// "A:" empty), h:NAME (the handle of domain NAME, "h:" a zero handle),
// b:HEX (binary).  A define's -N gives the node numbers ("" an empty list),
// -f the force element, -o a further option element, -e ELEM the first
// element in place of the node names.
//
// Output: "error 0xCODE TEXT" for each refused answer (TEXT the message
// without its line end), "handle ID" for a defined resource (also after
// the warning of a define that made it), "ATTR=VALUE"
// for attributes, "out N I TYPE VALUE" for element I of the Nth
// structured data of an action's answer, "node NAME" before the answers of
// a node, "online NAME" (or offline, reset) for a request answered without
// error; the exit status is 0 when no answer was an error, 1 when one
// was, 2 when the request could not be made.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "rmac/clientobjects.h"
#include "telk_base/CException.h"

namespace {

// Class name handed to the requests built here, including the lookup in handleOf. When -C is
// given, main points it at its own className string, which stays alive until main returns, after
// the last request.
const char* kClass = "Zyb.PeerDomain";

// Blocks that the requests copy: freed at exit.
std::vector<void*> gBlocks;

// Zero-filled memory owned by gBlocks, so callers never free it. The zeroing matters: keepText
// gets its terminating NUL from it, and parseValue gets the zero handle for "h:" from it. Running
// out of memory ends the program with status 2, so callers need no null check.
void* keep(size_t size) {
    void* p = std::calloc(1, size);
    if (p == nullptr) {
        std::fprintf(stderr, "pdclient: out of memory\n");
        std::exit(2);
    }
    gBlocks.push_back(p);
    return p;
}

// A writable copy that outlives the string it came from, since the attribute and value structures
// hold bare char pointers. The extra byte is left zero and ends the text.
char* keepText(const std::string& text) {
    char* c = static_cast<char*>(keep(text.size() + 1));
    std::memcpy(c, text.data(), text.size());
    return c;
}

// Ends the program with status 2 and writes to stderr, so the lines a test reads on stdout stay
// free of usage messages. Because it never returns, callers go on without a fallback after a
// failed check.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "pdclient: %s\n", why);
    std::exit(2);
}

// Comma list to parts. Empty text gives no parts at all, which is how "S:" and "A:" become empty
// arrays, while "a,,b" gives three parts with an empty one in the middle and "a," gives "a" and an
// empty part.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // For the last part comma is npos; the count is then larger than what remains and substr
        // cuts it to the end of the text.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. Empty text, trailing
// characters and a value too large for 64 bits end in usage.
uint64_t number(const std::string& text) {
    // strtoull sets errno on overflow but does not clear it on success, so an old value would
    // otherwise be taken for a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') usage("not a number");
    return v;
}

std::string hexOf(const unsigned char* data, size_t n) {
    std::string s;
    // Two hex digits and the NUL that snprintf adds.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        s += b;
    }
    return s;
}

std::string idOf(const qv_resource_handle_t& h) {
    char text[32] = {};
    cu_rsrc_id_to_string_1(cu_get_resource_id_ext_1(&h), text);
    return text;
}

// Makes a message fit on one output line: trailing newlines and spaces are dropped and inner
// newlines become spaces, so "a\nb\n" prints as "a b". A null message gives empty text.
std::string lineOf(const char* message) {
    std::string s = message != nullptr ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

// Becomes 1 at the first error and is never set back, so an error in one answer still decides the
// exit status when later answers succeed. Most commands return it as their result.
int gFailed = 0;

// An error number of 0 means success and prints nothing, which lets callers pass the error field
// of each answer without testing it first. Anything else prints one line and sets gFailed.
void printError(const mc_errnum_t& e) {
    if (e.mc_errnum == 0) return;
    gFailed = 1;
    std::printf("error 0x%x %s\n", e.mc_errnum, lineOf(e.mc_error_msg).c_str());
}

// The type selects which union member is read, so it has to be the one delivered with the value.
// Null pointers print as empty text. Note the differing bases: a uint32 of 10 prints as "10", a
// uint64 of 10 as "0xa".
std::string valueText(qv_data_type_t type, const qv_value_t& v) {
    char b[64];
    switch (type) {
        case QV_INT32:
            std::snprintf(b, sizeof b, "%d", v.val_int32);
            return b;
        case QV_UINT32:
            std::snprintf(b, sizeof b, "%u", v.val_uint32);
            return b;
        case QV_INT64:
            std::snprintf(b, sizeof b, "%" PRId64, int64_t(v.val_int64));
            return b;
        case QV_UINT64:
            std::snprintf(b, sizeof b, "0x%" PRIx64, uint64_t(v.val_uint64));
            return b;
        case QV_CHAR_PTR:
            return v.ptr_char != nullptr ? v.ptr_char : "";
        case QV_BINARY_PTR:
            return v.ptr_binary != nullptr ? hexOf(v.ptr_binary->data, v.ptr_binary->length) : "";
        case QV_RSRC_HANDLE_PTR:
            return v.ptr_rsrc_handle != nullptr ? idOf(*v.ptr_rsrc_handle) : "";
        case QV_NONE:
            return "";
        default:
            break;
    }
    // Array types are handled by range, which relies on the enum keeping them contiguous between
    // these two names.
    if (type >= QV_INT32_ARRAY && type <= QV_SD_PTR_ARRAY) {
        const qv_array_t* a = v.ptr_array;
        std::string s;
        // Each array type is taken to lie 11 above the type of its elements, with both groups in
        // the same order. The recursive call needs this element type to read the right union
        // member; a change in the enum's order would make it read the wrong one.
        const auto base = qv_data_type_t(type - 11);
        for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i) {
            if (i > 0) s += ",";
            // Structured data inside an array is shown just as "sd", without its elements. Other
            // elements go through valueText again and are joined by commas, so a uint32 array of 1
            // and 2 prints "1,2".
            s += base == QV_SD_PTR ? std::string("sd") : valueText(base, a->elements[i]);
        }
        return s;
    }
    // A type handled neither by the switch nor by the array range still gives a visible token with
    // its number.
    std::snprintf(b, sizeof b, "type%d", int(type));
    return b;
}

// Created in main before a command runs and released there afterwards. It must exist before
// parseValue meets an "h:" value too, because that sends a query of its own.
std::unique_ptr<RMACSessionV1> gSession;

// The handle of domain `name`; false when no resource has it.
bool handleOf(const std::string& name, qv_resource_handle_t* out) {
    // Selection string for the query; the name D gives: Name == "D".
    std::string select = "Name == \"" + name + "\"";
    // A writable array, because the names are passed as char* and a string literal would not
    // convert to that.
    char column[] = "ResourceHandle";
    char* names[] = {column};
    RMACQueryPersistentResAttrsRequestV1 query(kClass, select.c_str(), names, 1);
    RMACQueryResourcesResponseV1 answer;
    gSession->submitRequest(&query, &answer);
    // A request that failed, one without an answer and one that matched nothing all come back as
    // false, and *out is left untouched. Callers report each of these as "nohandle".
    if (query.haveError() || !answer.haveResponse() || answer.getUint32() == 0) return false;
    // The first answer decides, even if several resources carry the name. The handle is copied out
    // before the response object, which goes away on return, is destroyed.
    const mc_query_rsp_t& r = answer.getResourceQuery()[0];
    if (r.mc_error.mc_errnum != 0) return false;
    *out = r.mc_rsrc_hndl;
    return true;
}

// A typed text as a value; the type into *type.
qv_value_t parseValue(const std::string& text, qv_data_type_t* type) {
    qv_value_t v{};
    // The first colon ends the type, so the text itself may hold more of them: "s:a:b" is the text
    // "a:b".
    const size_t colon = text.find(':');
    if (colon == std::string::npos) usage("a value needs its type (u:, s:, ...)");
    const std::string kind = text.substr(0, colon), rest = text.substr(colon + 1);
    if (kind == "u") {
        *type = QV_UINT32;
        v.val_uint32 = uint32_t(number(rest));
    } else if (kind == "i") {
        *type = QV_INT32;
        v.val_int32 = int32_t(std::strtol(rest.c_str(), nullptr, 0));
    } else if (kind == "U") {
        *type = QV_UINT64;
        v.val_uint64 = number(rest);
    } else if (kind == "s" || kind == "e") {
        *type = QV_CHAR_PTR;
        // "e:" drops whatever follows it; "s:" with nothing behind it gives the same empty text.
        v.ptr_char = keepText(kind == "e" ? std::string() : rest);
    } else if (kind == "S" || kind == "A") {
        const std::vector<std::string> parts = split(rest);
        // One block holds the array header and its elements, with room for one value per part.
        // "A:1,2" yields a count of 2 with 1 and 2 in val_uint32; "A:" yields a count of 0 and
        // still a non-null array.
        auto* a =
            static_cast<qv_array_t*>(keep(sizeof(qv_array_t) + parts.size() * sizeof(qv_value_t)));
        a->element_count = uint32_t(parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            if (kind == "S")
                a->elements[i].ptr_char = keepText(parts[i]);
            else
                a->elements[i].val_uint32 = uint32_t(number(parts[i]));
        }
        *type = kind == "S" ? QV_CHAR_PTR_ARRAY : QV_UINT32_ARRAY;
        v.ptr_array = a;
    } else if (kind == "h") {
        *type = QV_RSRC_HANDLE_PTR;
        // Starts as a zero handle, and "h:" without a name leaves it so.
        auto* h = static_cast<qv_resource_handle_t*>(keep(sizeof(qv_resource_handle_t)));
        // An unknown domain ends the program here with status 1, on stdout where the test sees it.
        // Values are parsed before the command's own request is submitted, so that request is then
        // never sent.
        if (!rest.empty() && !handleOf(rest, h)) {
            std::printf("nohandle %s\n", rest.c_str());
            std::exit(1);
        }
        v.ptr_rsrc_handle = h;
    } else if (kind == "b") {
        // Two digits make one byte: "b:0aff" gives length 2 with the bytes 0x0a and 0xff.
        if (rest.size() % 2 != 0) usage("binary needs an even count of hex digits");
        auto* b = static_cast<qv_binary_t*>(keep(sizeof(qv_binary_t) + rest.size() / 2 + 1));
        b->length = uint32_t(rest.size() / 2);
        for (size_t i = 0; i < b->length; ++i)
            b->data[i] = static_cast<unsigned char>(
                std::strtoul(rest.substr(2 * i, 2).c_str(), nullptr, 16));
        *type = QV_BINARY_PTR;
        v.ptr_binary = b;
    } else {
        usage("unknown value type");
    }
    return v;
}

// Turns typed texts into structured data in the same order, since elements are known by position.
// An empty list gives a structure with count 0, not a null pointer; a caller that wants to send no
// structure has to pass nullptr itself, as online does. The block belongs to gBlocks.
qv_structured_data_t* makeSd(const std::vector<std::string>& elements) {
    auto* sd = static_cast<qv_structured_data_t*>(keep(
        sizeof(qv_structured_data_t) + elements.size() * sizeof(qv_structured_data_element_t)));
    sd->element_count = uint32_t(elements.size());
    for (size_t i = 0; i < elements.size(); ++i)
        sd->elements[i].value = parseValue(elements[i], &sd->elements[i].data_type);
    return sd;
}

// n is the structure's index within one answer and i the element's index within the structure,
// both from 0. The type is printed as its enum number. A null structure prints nothing.
void printSd(unsigned n, const qv_structured_data_t* sd) {
    for (uint32_t i = 0; sd != nullptr && i < sd->element_count; ++i)
        std::printf("out %u %u %d %s\n", n, i, int(sd->elements[i].data_type),
                    valueText(sd->elements[i].data_type, sd->elements[i].value).c_str());
}

// Names and values live in gBlocks, but the attribute records sit in the returned vector, so
// callers keep that vector in a local while the request is built and sent.
std::vector<mc_attribute_t> parseAttrs(const std::vector<std::string>& args) {
    std::vector<mc_attribute_t> attrs;
    for (const std::string& a : args) {
        // The first equals sign separates name and value, so "Name=s:a=b" sets Name to the text
        // "a=b".
        const size_t eq = a.find('=');
        if (eq == std::string::npos) usage("ATTR=VALUE expected");
        mc_attribute_t at{};
        at.mc_at_name = keepText(a.substr(0, eq));
        at.mc_at_value = parseValue(a.substr(eq + 1), &at.mc_at_dtype);
        attrs.push_back(at);
    }
    return attrs;
}

// Collects the flags first, in whatever order they are typed, and then lays out the option
// elements by position. A flag that comes last without its value falls through to the attributes,
// where parseAttrs refuses it for lack of "=".
int define(std::vector<std::string> args) {
    std::vector<std::string> attrArgs, nodes, extra;
    std::string numbers, force, first;
    bool haveNumbers = false, haveForce = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-n" && i + 1 < args.size()) {
            nodes.push_back(args[++i]);
        } else if (args[i] == "-N" && i + 1 < args.size()) {
            numbers = args[++i];
            haveNumbers = true;
        } else if (args[i] == "-f" && i + 1 < args.size()) {
            force = args[++i];
            haveForce = true;
        } else if (args[i] == "-o" && i + 1 < args.size()) {
            extra.push_back(args[++i]);
        } else if (args[i] == "-e" && i + 1 < args.size()) {
            first = args[++i];
        } else {
            attrArgs.push_back(args[i]);
        }
    }
    // Node names are joined into one typed text and split again by parseValue: "-n a -n b" becomes
    // "S:a,b". A comma inside one -n therefore also separates names, and no -n at all gives an
    // empty array.
    std::string list = "S:";
    for (size_t i = 0; i < nodes.size(); ++i) list += (i > 0 ? "," : "") + nodes[i];
    // Element 0 is the node list, or the -e text in its place, in which case the -n names are not
    // sent.
    std::vector<std::string> options = {first.empty() ? list : first};
    // Force belongs at index 2, so -f without -N still adds an empty number array at index 1 to
    // hold the place. "-n a -f 1" gives "S:a", "A:", "u:1".
    if (haveNumbers || haveForce) options.push_back("A:" + numbers);
    // A bare number is sent as uint32; a text with a colon is taken as already typed, which lets a
    // test send force with another type.
    if (haveForce) options.push_back(force.find(':') != std::string::npos ? force : "u:" + force);
    // The -o elements follow directly after what is there: with neither -N nor -f the first of
    // them lands at index 1, with -f at index 3.
    for (const std::string& e : extra) options.push_back(e);
    std::vector<mc_attribute_t> attrs = parseAttrs(attrArgs);
    RMACDefineResourceRequestV1 request(kClass, attrs.empty() ? nullptr : attrs.data(),
                                        unsigned(attrs.size()), makeSd(options));
    RMACDefineResourceResponseV1 answer;
    gSession->submitRequest(&request, &answer);
    // Without a response there are no answers to walk, so the request's own code is printed, with
    // the fixed word "request" to tell it from a refused answer.
    if (!answer.haveResponse()) {
        std::printf("error 0x%x request\n", unsigned(request.getErrorCode()));
        return 1;
    }
    for (unsigned i = 0; i < answer.getUint32(); ++i) {
        const mc_define_rsrc_rsp_t& r = answer.getDefineResource()[i];
        // A warning counts as an error for the exit status: the "error" line comes first, then the
        // handle, and the command returns 1.
        printError(r.mc_error);
        // A define answered with a warning made the resource all the same:
        // its handle comes with the warning.
        const qv_resource_handle_t none{};
        if (r.mc_error.mc_errnum == 0 || std::memcmp(&r.mc_rsrc_hndl, &none, sizeof none) != 0)
            std::printf("handle %s\n", idOf(r.mc_rsrc_hndl).c_str());
    }
    return gFailed;
}

int undefine(const std::vector<std::string>& args) {
    if (args.empty()) usage("undefine NAME [-f]");
    qv_resource_handle_t h{};
    if (!handleOf(args[0], &h)) {
        std::printf("nohandle %s\n", args[0].c_str());
        return 1;
    }
    // The flag is looked for only directly after the name. Force sends a single uint32 element of
    // 1, -o sends the typed element as given, and otherwise no structure is sent.
    const bool force = args.size() > 1 && args[1] == "-f";
    const bool option = args.size() > 2 && args[1] == "-o";
    RMACUndefineResourceRequestV1 request(&h, force    ? makeSd({"u:1"})
                                              : option ? makeSd({args[2]})
                                                       : nullptr);
    RMACUndefineResourceResponseV1 answer;
    gSession->submitRequest(&request, &answer);
    if (!answer.haveResponse()) {
        std::printf("error 0x%x request\n", unsigned(request.getErrorCode()));
        return 1;
    }
    for (unsigned i = 0; i < answer.getUint32(); ++i)
        printError(answer.getUndefineResource()[i].mc_error);
    // Printed once, after the answers, and only if none of them carried an error.
    if (!gFailed) std::printf("undefined %s\n", args[0].c_str());
    return gFailed;
}

// One line per attribute in the order of the answer, with the value rendered by its own type. A
// null name leaves the part before "=" empty.
void printAttrs(const mc_attribute_t* attrs, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        std::printf("%s=%s\n", attrs[i].mc_at_name != nullptr ? attrs[i].mc_at_name : "",
                    valueText(attrs[i].mc_at_dtype, attrs[i].mc_at_value).c_str());
}

// Class attributes are asked for by name alone, so no handle lookup comes first. An answer can
// carry an error and attributes; both are printed.
int classAttrs(const std::vector<std::string>& args) {
    std::vector<char*> names;
    for (const std::string& a : args) names.push_back(keepText(a));
    RMACQueryPersistentClassAttrsRequestV1 request(kClass, names.data(), unsigned(names.size()));
    RMACQueryResourceClassResponseV1 answer;
    gSession->submitRequest(&request, &answer);
    if (!answer.haveResponse()) {
        std::printf("error 0x%x request\n", unsigned(request.getErrorCode()));
        return 1;
    }
    for (unsigned i = 0; i < answer.getUint32(); ++i) {
        const mc_class_query_rsp_t& r = answer.getClassQuery()[i];
        printError(r.mc_error);
        printAttrs(r.mc_attrs, r.mc_attr_count);
    }
    return gFailed;
}

int setClass(const std::vector<std::string>& args) {
    std::vector<mc_attribute_t> attrs = parseAttrs(args);
    RMACSetClassAttrRequestV1 request(kClass, attrs.data(), unsigned(attrs.size()));
    RMACSetClassAttrResponseV1 answer;
    gSession->submitRequest(&request, &answer);
    if (!answer.haveResponse()) {
        std::printf("error 0x%x request\n", unsigned(request.getErrorCode()));
        return 1;
    }
    // Errors come at two levels: one for the whole answer and one per attribute listed with it.
    // The "attr" line names the attribute that the error line after it belongs to; either level
    // sets gFailed and suppresses the closing "set".
    for (unsigned i = 0; i < answer.getUint32(); ++i) {
        const mc_class_set_rsp_t& r = answer.getResp()[i];
        printError(r.mc_error);
        for (unsigned k = 0; k < r.mc_attr_count; ++k) {
            std::printf("attr %s\n", r.mc_error_attrs[k].mc_at_name != nullptr
                                         ? r.mc_error_attrs[k].mc_at_name
                                         : "");
            printError(r.mc_error_attrs[k].mc_error);
        }
    }
    if (!gFailed) std::printf("set\n");
    return gFailed;
}

// A set of domain args[0]'s attributes: "attr NAME" and its error for
// each refused one, "set" when none was.
int setResource(const std::vector<std::string>& args) {
    if (args.empty()) usage("set NAME ATTR=VALUE...");
    qv_resource_handle_t h{};
    // The lookup runs before the attributes are parsed, so an unknown domain is reported even when
    // an ATTR=VALUE is malformed as well.
    if (!handleOf(args[0], &h)) {
        std::printf("nohandle %s\n", args[0].c_str());
        return 1;
    }
    std::vector<mc_attribute_t> attrs =
        parseAttrs(std::vector<std::string>(args.begin() + 1, args.end()));
    RMACSetResAttrRequestV1 request(h, attrs.data(), unsigned(attrs.size()));
    RMACSetResAttrResponseV1 answer;
    gSession->submitRequest(&request, &answer);
    if (!answer.haveResponse()) {
        std::printf("error 0x%x request\n", unsigned(request.getErrorCode()));
        return 1;
    }
    for (unsigned i = 0; i < answer.getUint32(); ++i) {
        const mc_set_rsp_t& r = answer.getResp()[i];
        printError(r.mc_error);
        for (unsigned k = 0; k < r.mc_attr_count; ++k) {
            std::printf("attr %s\n", r.mc_error_attrs[k].mc_at_name != nullptr
                                         ? r.mc_error_attrs[k].mc_at_name
                                         : "");
            printError(r.mc_error_attrs[k].mc_error);
        }
    }
    if (!gFailed) std::printf("set\n");
    return gFailed;
}

// One body for persistent and dynamic attributes, whose request classes take the same constructor
// arguments and share the response class. Failure is noted in gFailed instead of being returned,
// so resourceAttrs still makes its second query after a failed first one.
template <class Request>
void queryResource(const std::string& select, std::vector<char*>& names) {
    Request request(kClass, select.c_str(), names.data(), unsigned(names.size()));
    RMACQueryResourcesResponseV1 answer;
    gSession->submitRequest(&request, &answer);
    if (!answer.haveResponse()) {
        std::printf("error 0x%x request\n", unsigned(request.getErrorCode()));
        gFailed = 1;
        return;
    }
    for (unsigned i = 0; i < answer.getUint32(); ++i) {
        const mc_query_rsp_t& r = answer.getResourceQuery()[i];
        printError(r.mc_error);
        printAttrs(r.mc_attrs, r.mc_attr_count);
    }
}

// Splits the names over two requests, since persistent and dynamic attributes are queried by
// different classes. Selection is by name, without handleOf, so an unknown domain gives no
// "nohandle" line here; with zero answers nothing is printed and the status stays 0.
int resourceAttrs(const std::vector<std::string>& args) {
    if (args.empty()) usage("attrs NAME ATTR...");
    const std::string select = "Name == \"" + args[0] + "\"";
    std::vector<char*> persistent, dynamic;
    // Three names are known as dynamic and every other name is asked for as persistent; a further
    // dynamic attribute has to be added to this test.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        (a == "OpState" || a == "ConfigChanged" || a == "OpQuorumState" ? dynamic : persistent)
            .push_back(keepText(a));
    }
    // Persistent attributes are printed first whatever the typed order: "attrs D OpState Name"
    // asks for Name before OpState. An empty group sends no request.
    if (!persistent.empty())
        queryResource<RMACQueryPersistentResAttrsRequestV1>(select, persistent);
    if (!dynamic.empty()) queryResource<RMACQueryDynamicResAttrsRequestV1>(select, dynamic);
    return gFailed;
}

// Everything after the action's name that is not a -n pair is a typed input element, in order. A
// trailing -n without a node counts as an element too and is refused by parseValue, having no
// colon.
int action(std::vector<std::string> args) {
    if (args.empty()) usage("action ACTION [-n NODE]... [ELEM...]");
    const std::string name = args[0];
    std::vector<char*> nodes;
    std::vector<std::string> elements;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-n" && i + 1 < args.size())
            nodes.push_back(keepText(args[++i]));
        else
            elements.push_back(args[i]);
    }
    // Without -n the node list is null with a count of 0. The input structure is sent even without
    // elements, then with a count of 0.
    RMACInvokeClassActionRequestV1 request(kClass, name.c_str(),
                                           nodes.empty() ? nullptr : nodes.data(),
                                           unsigned(nodes.size()), makeSd(elements));
    RMACClassActionResponseV1 answer;
    gSession->submitRequest(&request, &answer);
    if (!answer.haveResponse()) {
        std::printf("error 0x%x request\n", unsigned(request.getErrorCode()));
        return 1;
    }
    for (unsigned i = 0; i < answer.getUint32(); ++i) {
        const mc_class_action_rsp_2_t& r = answer.getClassAction()[i];
        if (r.mc_node_name != nullptr) std::printf("node %s\n", r.mc_node_name);
        printError(r.mc_error);
        // k starts again at 0 for each answer, so with several nodes the "out" numbers repeat and
        // the "node" line before them tells whose they are.
        for (unsigned k = 0; k < r.mc_count; ++k) printSd(k, r.mc_data[k]);
    }
    return gFailed;
}

// Online, offline or reset of domain args[0]: the request's answers.
template <class Request, class Response, class Make>
int stateChange(const char* what, const std::vector<std::string>& args,
                mc_rsrc_hndl_rsp_t* (Response::*answers)(), Make make) {
    // The shared path of online, offline and reset: look up the handle, build the request, submit
    // it, print the answers. The callers supply what differs, namely the request built by make and
    // the member function, answers, that fetches the response list.
    if (args.empty()) usage("online|offline|reset NAME ...");
    qv_resource_handle_t h{};
    if (!handleOf(args[0], &h)) {
        std::printf("nohandle %s\n", args[0].c_str());
        return 1;
    }
    // make runs only once the handle is known, so option elements are parsed after the lookup. It
    // returns a request from new, which the unique_ptr takes over and frees on every return.
    std::unique_ptr<Request> request(make(&h));
    Response answer;
    gSession->submitRequest(request.get(), &answer);
    if (!answer.haveResponse()) {
        std::printf("error 0x%x request\n", unsigned(request->getErrorCode()));
        return 1;
    }
    for (unsigned i = 0; i < answer.getUint32(); ++i) printError((answer.*answers)()[i].mc_error);
    if (!gFailed) std::printf("%s %s\n", what, args[0].c_str());
    return gFailed;
}

int online(const std::vector<std::string>& args) {
    // Skips the name. The test for empty args keeps the iterator from passing the end; the usage
    // message for that case comes from stateChange.
    const std::vector<std::string> options(args.begin() + (args.empty() ? 0 : 1), args.end());
    return stateChange<RMACOnlineRequestV1, RMACOnlineResponseV1>(
        "online", args, &RMACOnlineResponseV1::getOnlineResp, [&](const qv_resource_handle_t* h) {
            // Without ELEM a null pointer goes out, not a structure with count 0, so a test can
            // tell the two cases apart from makeSd's empty result.
            return new RMACOnlineRequestV1(h, nullptr, 0,
                                           options.empty() ? nullptr : makeSd(options));
        });
}

int offline(const std::vector<std::string>& args) {
    // As in undefine, -f counts only directly after the name and sends one uint32 element of 1;
    // without it no structure is sent.
    const bool force = args.size() > 1 && args[1] == "-f";
    return stateChange<RMACOfflineRequestV1, RMACOfflineResponseV1>(
        "offline", args, &RMACOfflineResponseV1::getOfflineResp,
        [&](const qv_resource_handle_t* h) {
            return new RMACOfflineRequestV1(h, MC_OFFLINE_OPTS_NONE,
                                            force ? makeSd({"u:1"}) : nullptr);
        });
}

// Uses the name alone; further arguments are ignored.
int reset(const std::vector<std::string>& args) {
    return stateChange<RMACResetRequestV1, RMACResetResponseV1>(
        "reset", args, &RMACResetResponseV1::getResetResp,
        [&](const qv_resource_handle_t* h) { return new RMACResetRequestV1(h, nullptr); });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string host, className;
    mc_session_opts_t scope = MC_SESSION_OPTS_LOCAL_SCOPE;
    // Takes the leading options in any order, a repeated one replacing the earlier, and stops at
    // the first argument it does not know. A -H or -C with nothing after it is not consumed and
    // ends up as the command, which is then unknown.
    for (;;) {
        if (args.size() >= 2 && args[0] == "-H") {
            host = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else if (args.size() >= 2 && args[0] == "-C") {
            className = args[1];
            kClass = className.c_str();
            args.erase(args.begin(), args.begin() + 2);
        } else if (!args.empty() && args[0] == "-S") {
            scope = MC_SESSION_OPTS_SR_SCOPE;
            args.erase(args.begin());
        } else {
            break;
        }
    }
    if (args.empty()) usage("no command");
    const std::string command = args[0];
    args.erase(args.begin());
    int rc = 2;
    try {
        // Opened inside the try, so a session that fails with CErrorException is reported below
        // with status 2. It also comes before the command name is compared, so even an unknown
        // command opens a session first.
        gSession =
            std::make_unique<RMACSessionV1>(0, host.empty() ? nullptr : host.c_str(), 0, scope);
        if (command == "define")
            rc = define(args);
        else if (command == "undefine")
            rc = undefine(args);
        else if (command == "classattrs")
            rc = classAttrs(args);
        else if (command == "setclass")
            rc = setClass(args);
        else if (command == "attrs")
            rc = resourceAttrs(args);
        else if (command == "set")
            rc = setResource(args);
        else if (command == "action")
            rc = action(args);
        else if (command == "online")
            rc = online(args);
        else if (command == "offline")
            rc = offline(args);
        else if (command == "reset")
            rc = reset(args);
        else
            usage("unknown command");
    } catch (telk_base::CErrorException& e) {
        // Goes to stdout like the answers, so a test can read it; status 2 tells it from a refused
        // answer's 1.
        std::printf("exception %s\n", e.what());
        rc = 2;
    }
    std::fflush(stdout);
    // The session is closed here, while the blocks that requests were built from still exist, and
    // not left to the destruction of globals after main.
    gSession.reset();
    for (void* p : gBlocks) std::free(p);
    return rc;
}
