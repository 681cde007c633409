// Resource-manager definition files "/usr/sbin/telk/cfg/rmdefs/NAME.mdef":
// one "ResourceManager" stanza of NAME=VALUE lines saying under which class
// key the manager is known, how to start and stop it, how long its start may
// take, under which user it runs and a few properties.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mcd_parts.h"

namespace {

constexpr char kDefDir[] = "/usr/sbin/telk/cfg/rmdefs/";
constexpr int kLineBuffer = 1024;  // lines of up to 1022 characters

enum Kind { kNumber, kText, kKeywords };

struct Attr {
    const char* name;
    Kind kind;
    uint32_t bit;
};

// Values index rm_attrs and the parser's numbers and texts arrays, so the order here must match
// the rows of rm_attrs.
enum AttrIndex { A_CLASSKEY, A_START, A_STOP, A_STARTTIME, A_PROPS, A_USER, A_COND, A_COUNT };

// Each row needs a bit of its own, since the bits seen so far are gathered in one mask to detect
// duplicates and missing attributes.
const Attr rm_attrs[A_COUNT] = {
    {"ClassKey", kNumber, 0x01},     {"StartCommand", kText, 0x02},   {"StopCommand", kText, 0x04},
    {"StartTime", kNumber, 0x08},    {"Properties", kKeywords, 0x10}, {"UserName", kText, 0x20},
    {"StartCondition", kText, 0x40},
};

struct Keyword {
    const char* name;
    uint16_t bit;
};
const Keyword kw_props[] = {
    {"MkDirs", kRmMkDirs}, {"AutoStart", kRmAutoStart}, {"ReqClCfgStat", kRmReqClCfgStat}};

bool blank(char c) { return c == ' ' || c == '\t'; }

// State for reading one file. err must be set first because fail() writes through it; then
// one_line() takes the lines in file order, and finish() builds the result once all of them have
// passed.
struct Parser {
    RmDefError* err = nullptr;
    int line = 0;
    bool stanza = false;
    uint32_t present = 0;
    uint16_t numbers[A_COUNT] = {};
    std::string texts[A_COUNT];
    uint16_t props = 0;

    // Records where the error is and hands the code back, so callers can return it in one
    // statement. Positions count from 1; 0 means no column applies, as for a missing attribute.
    int fail(int code, size_t pos, std::string name) {
        err->line = line;
        err->pos = static_cast<int>(pos);
        err->name = std::move(name);
        return code;
    }

    // A text value starting at index `at` of `s`; 0 or an error code.
    int text_value(const std::string& s, size_t at, std::string* out) {
        out->clear();
        // Reading s[at] relies on attribute() having refused an empty value.
        bool quoted = s[at] == '"';
        size_t i = quoted ? at + 1 : at;
        if (quoted && i >= s.size()) return fail(13, at + 1, s.substr(at));
        for (; i < s.size(); ++i) {
            char c = s[i];
            // A backslash may only precede another backslash or a double quote, so "a\"b" yields
            // a"b; before anything else it is error 10.
            if (c == '\\') {
                if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
                    *out += s[++i];
                    continue;
                }
                return fail(10, i + 1, s.substr(at));
            }
            if (c == '"') {
                if (quoted) return 0;  // the rest of the line is ignored
                return fail(13, i + 1, s.substr(at));
            }
            // Trailing blanks were stripped by one_line(), so a blank here lies inside the value,
            // which then needs quotes.
            if (blank(c) && !quoted) return fail(10, i + 1, s.substr(at));
            *out += c;
        }
        return quoted ? fail(13, i, s.substr(at)) : 0;
    }

    // Splits at commas without trimming: "MkDirs,AutoStart" sets two bits, while "MkDirs,
    // AutoStart" fails with 11 because the second item begins with a blank. An empty item, as
    // after a trailing comma, fails the same way.
    int keywords(const std::string& s, size_t at) {
        size_t i = at;
        for (;;) {
            size_t comma = s.find(',', i);
            std::string item =
                s.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
            const Keyword* k = nullptr;
            for (const Keyword& kw : kw_props)
                if (item == kw.name) k = &kw;
            if (k == nullptr) return fail(11, i + 1, item);
            if (props & k->bit) return fail(12, i + 1, item);
            props |= k->bit;
            if (comma == std::string::npos) return 0;
            i = comma + 1;
        }
    }

    int attribute(const std::string& s) {
        if (!stanza) return fail(4, 1, "ResourceManager");
        size_t start = 0;
        while (start < s.size() && blank(s[start])) ++start;
        size_t end = start;
        while (end < s.size() && !blank(s[end]) && s[end] != '=') ++end;
        std::string name = s.substr(start, end - start);
        // The equals sign must follow the name directly; "StartTime =5" stops at the blank and
        // gives error 5.
        if (end >= s.size() || s[end] != '=') return fail(5, end + 1, name);
        int which = -1;
        for (int a = 0; a < A_COUNT; ++a)
            if (name == rm_attrs[a].name) which = a;
        if (which < 0) return fail(6, start + 1, name);
        size_t value = end + 1;
        if (value >= s.size() || blank(s[value])) return fail(8, value + 1, name);
        const Attr& a = rm_attrs[which];
        if (present & a.bit) return fail(9, start + 1, name);
        present |= a.bit;
        switch (a.kind) {
            case kNumber: {
                const char* v = s.c_str() + value;
                char* stop = nullptr;
                errno = 0;
                // Base 0 lets the prefix choose the notation: 0x10 is 16 and 010 is 8.
                unsigned long n = std::strtoul(v, &stop, 0);
                // The number must fill the rest of the line. For " StartTime=12x" the value starts
                // at index 11 and parsing stops at 13, so column 14, the x, is reported.
                if (stop == v || *stop != '\0')
                    return fail(10, value + static_cast<size_t>(stop - v) + 1, name);
                numbers[which] = static_cast<uint16_t>(n);
                return 0;
            }
            case kText:
                return text_value(s, value, &texts[which]);
            case kKeywords:
                return keywords(s, value);
        }
        return 0;
    }

    int header(const std::string& s) {
        size_t end = 0;
        while (end < s.size() && !blank(s[end])) ++end;
        // Only the first word is compared, and 15 is the length of "ResourceManager"; whatever
        // follows a blank is not looked at.
        if (s.compare(0, end, "ResourceManager") != 0 || end != 15) return fail(7, 1, s);
        if (stanza) return fail(3, 1, "ResourceManager");
        stanza = true;
        return 0;
    }

    int one_line(std::string s) {
        // Counted before any early return, so remarks and empty lines keep reported line numbers
        // in step.
        ++line;
        size_t first = s.find_first_not_of(" \t");
        if (first != std::string::npos && s[first] == '#') return 0;
        // "//" outside double quotes starts a remark.
        bool quoted = false;
        for (size_t i = 0; i < s.size(); ++i) {
            // Skips the escaped character, so that \" inside a text does not end the quoted state
            // and expose a later "//".
            if (s[i] == '\\' && i + 1 < s.size()) {
                ++i;
            } else if (s[i] == '"') {
                quoted = !quoted;
            } else if (!quoted && s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
                s.resize(i);
                break;
            }
        }
        // Also guarantees a non-empty s for the s[0] test below.
        if (s.find_first_not_of(" \t\"/") == std::string::npos) return 0;
        while (!s.empty() && blank(s.back())) s.pop_back();
        // Indentation decides: a line starting with a blank is an attribute, one starting in
        // column 1 must be the stanza header.
        return blank(s[0]) ? attribute(s) : header(s);
    }

    int finish(const char* rm_name, RmDef** result) {
        for (int a : {A_CLASSKEY, A_START, A_STOP, A_STARTTIME})
            if ((present & rm_attrs[a].bit) == 0) return fail(14, 0, rm_attrs[a].name);
        // UserName="" sets the present bit but leaves an empty text, hence both tests.
        if ((props & kRmMkDirs) && ((present & rm_attrs[A_USER].bit) == 0 || texts[A_USER].empty()))
            return fail(14, 0, "UserName");
        // Same order as the fields array below, since the copy loop pairs them by index.
        const std::string* parts[5] = {nullptr, &texts[A_START], &texts[A_STOP], &texts[A_USER],
                                       &texts[A_COND]};
        std::string name = rm_name;
        parts[0] = &name;
        // The structure and its strings share one malloc block, so one free releases everything.
        // Strings of 3, 5, 4, 0 and 0 characters add 4+6+5+1+1 = 17 bytes. An absent user or start
        // condition becomes an empty string, not a null pointer.
        size_t bytes = sizeof(RmDef);
        for (const std::string* p : parts) bytes += p->size() + 1;
        auto* block = static_cast<char*>(std::malloc(bytes));
        if (block == nullptr) {
            err->sys_errno = errno;
            return fail(1, 0, rm_name);
        }
        auto* d = reinterpret_cast<RmDef*>(block);
        char* at = block + sizeof(RmDef);
        const char** fields[5] = {&d->name, &d->start_cmd, &d->stop_cmd, &d->user, &d->start_cond};
        for (int i = 0; i < 5; ++i) {
            std::memcpy(at, parts[i]->c_str(), parts[i]->size() + 1);
            *fields[i] = at;
            at += parts[i]->size() + 1;
        }
        d->props = props;
        d->start_time = numbers[A_STARTTIME];
        d->class_key = numbers[A_CLASSKEY];
        *result = d;
        return 0;
    }
};

}  // namespace

// Returns 0 or an error code. *result is set only by a successful finish(), so callers must test
// it even after 0.
int viz_read_rm_def(const char* path, const char* rm_name, RmDef** result, RmDefError* error) {
    *result = nullptr;
    *error = RmDefError{};
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        // A missing file is no error: 0 is returned with *result still null.
        if (errno == ENOENT) return 0;
        error->sys_errno = errno;
        error->name = path;
        return 2;
    }
    Parser p;
    p.err = error;
    char buf[kLineBuffer];
    int rc = 0;
    while (rc == 0 && std::fgets(buf, sizeof buf - 1, f) != nullptr) {
        size_t n = std::strlen(buf);
        // The last line of a file may lack the newline, so it is removed only when there.
        if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
        rc = p.one_line(std::string(buf, n));
    }
    std::fclose(f);
    // Skipped after a failed line, which keeps that first error from being overwritten by a
    // missing-attribute one.
    if (rc == 0) rc = p.finish(rm_name, result);
    return rc;
}

int viz_get_rm_info(const char* rm_name, RmDef** result, RmDefError* error) {
    // The name comes from mc.cdb: it names a file of the directory, never a path.
    if (std::strchr(rm_name, '/') != nullptr) {
        *result = nullptr;
        *error = RmDefError{};
        error->sys_errno = EINVAL;
        error->name = rm_name;
        return 2;
    }
    std::string path = std::string(kDefDir) + rm_name + ".mdef";
    return viz_read_rm_def(path.c_str(), rm_name, result, error);
}
