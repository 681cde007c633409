// Small helpers shared by the FFDC commands.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fc_internal.h"
#include "fc_msgtab.h"
#include "nodeutil/cu_error.h"

// What every command does first: decide on debug notes and open the
// catalogue; it prints the messages of its own set.
class fc_command {
  public:
    explicit fc_command(int set) : set_(set) {
        fc_debug_setup(dbg);
        cat = fc_open_catalog();
        opterr = 0;  // the commands report option errors in their own words
    }
    ~fc_command() { fc_close_catalog(cat); }
    fc_command(const fc_command&) = delete;
    fc_command& operator=(const fc_command&) = delete;

    void out(int number, ...) {
        va_list ap;
        va_start(ap, number);
        fc_vprint_msg(stdout, cat, set_, number, ap);
        va_end(ap);
    }
    void err(int number, ...) {
        va_list ap;
        va_start(ap, number);
        fc_vprint_msg(stderr, cat, set_, number, ap);
        va_end(ap);
    }
    // Flushes standard output and gives the exit code back.
    int finish(int code) {
        fflush(stdout);
        fc_note(dbg, "main", "exit code %d", code);
        return code;
    }
    // -h: the usage and help texts (messages 1 and 2) on standard output.
    int help(int code = 2) {
        out(1);
        out(2);
        return finish(code);
    }

    fc_dbg dbg;
    void* cat = nullptr;

  private:
    int set_;
};

// The code of the calling thread's error object (0 when none).
inline int fc_cmd_error_code() {
    cu_error_t* err = nullptr;
    int code = 0;
    if (cu_get_error_1(&err) == 0 && err != nullptr) {
        code = err->cu_error_id;
        cu_rel_error_1(err);
    }
    return code;
}

// Splits at "," and skips empty fields.
inline std::vector<std::string> fc_split_list(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Copies an option value up to its bound.
inline std::string fc_bounded(const char* value, size_t bound) {
    return std::string(value, strnlen(value, bound));
}

// The string options of faultrecord and faultsyslog: each taken up to its
// bound; giving one again while its value is not empty is an error.
class fc_text_options {
  public:
    struct option {
        char letter;
        size_t bound;
        std::string value;
    };
    explicit fc_text_options(std::vector<option> options) : options_(std::move(options)) {}

    bool has(int letter) const { return find(letter) != nullptr; }
    // Stores the value; false when the option was already given.
    bool set(int letter, const char* value) {
        option* o = find(letter);
        bool first = o->value.empty();
        o->value = fc_bounded(value, o->bound);
        return first;
    }
    std::string& operator[](int letter) { return find(letter)->value; }
    // The value, or a null pointer when it is empty.
    const char* opt(int letter) {
        const std::string& v = find(letter)->value;
        return v.empty() ? nullptr : v.c_str();
    }

  private:
    option* find(int letter) {
        for (auto& o : options_)
            if (o.letter == letter) return &o;
        return nullptr;
    }
    const option* find(int letter) const {
        return const_cast<fc_text_options*>(this)->find(letter);
    }
    std::vector<option> options_;
};

// The options faultrecord and faultsyslog share: -h, -q (once) and their
// text options.  A wrong one is reported (messages 4 and 5 of the command's
// set) and gives false.
inline bool fc_shared_option(fc_command& cmd, fc_text_options& text, int c, bool& help,
                             bool& quiet) {
    char dash[3] = {'-', static_cast<char>(c), '\0'};
    if (c == 'h') {
        help = true;
        return true;
    }
    if (c == 'q') {
        if (quiet) {
            cmd.err(5, dash);
            return false;
        }
        quiet = true;
        return true;
    }
    if (!text.has(c)) {
        cmd.err(4, optopt);
        return false;
    }
    if (!text.set(c, optarg)) {
        cmd.err(5, dash);
        return false;
    }
    return true;
}
