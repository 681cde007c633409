// The FFDC message table and the catalogue access shared by the library and
// the commands.
#pragma once

#include <cstdarg>
#include <cstdio>

struct fc_msg_entry {
    int set;
    int number;
    const char* text;
};

const fc_msg_entry* fc_msg_table(unsigned* count);
const char* fc_msg_set_name(int set);

// Message sets of the catalogue.
enum {
    FC_SET_LIB = 1,
    FC_SET_ENVSETUP = 2,
    FC_SET_STACKPROBE = 3,
    FC_SET_SYSLOG = 4,
    FC_SET_IDPRINT = 5,
    FC_SET_STACKSHOW = 6,
    FC_SET_IDEXPLAIN = 7,
    FC_SET_RECORD = 8,
    FC_SET_SUMMARY = 9,
    FC_SET_VERIFY = 10,
    FC_SET_PURGE = 11
};

// Catalogue path: "/usr/lib/nls/msg/" + LC_MESSAGES (when set, even empty)
// or LANG or "C" + "/" + catstring.  dstring holds 4096 bytes.  Empty when
// that locale name is no single path component ("/" in it, "." or "..").
char* fc_get_msgcat_name(char* dstring, const char* catstring);

// Opens "ffdc.cat"; the result may be (void *)-1 when it is missing, which
// every lookup accepts.
void* fc_open_catalog();
void fc_close_catalog(void* catd);

// The compiled-in default text of (set, number); a number outside the set
// gives the set's "Bad message id" text.
const char* fc_default_msg(int set, int number);
// The catalogue's text of (set, number) when it has one whose conversions
// agree with def (any text when def is null), else def.
const char* fc_catalog_text(void* catd, int set, int number, const char* def);
// fc_catalog_text with the compiled-in default text.
const char* fc_msg(void* catd, int set, int number);
// Prints a message with its inserts.
void fc_print_msg(FILE* out, void* catd, int set, int number, ...);
void fc_vprint_msg(FILE* out, void* catd, int set, int number, va_list ap);
