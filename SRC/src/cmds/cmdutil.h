// Helpers shared by the controller's object commands.
#pragma once

#include <string>

#include "subsysctl/srcobj.h"

namespace srccmd {

// Reports a controller message on standard output (srcerr kind 9000).
void say(int code, const char* a1 = nullptr, const char* a2 = nullptr);
// Reports the object database's last error on standard output.
void say_db(const char* classname = nullptr);
// The message text of a controller code, arguments filled in.
std::string text(int code, const char* a1 = nullptr);
// The object database's text for its last error.
std::string db_text();

// Options shared by subsysadd and subsyschange: they parse into a record.
struct SsysOptions {
    SRCsubsys rec;
    char oldname[30];
    int16_t R, O, S, K, D, d, Q, q;
    argview table[32];
    // Builds the table; with change = true the first -s names the object to
    // change and a second -s gives its new name.
    void build(bool change);
    argview* entry(char letter, int nth = 0);
    bool given(char letter, int nth = 0);
    int parse(int argc, char** argv, const char* letters);
    // The rules the two commands share: pairs that exclude each other, the
    // contact options and their companions.
    bool rules_ok();
    // Applies the switches to the record.
    void apply();
};

}  // namespace srccmd
