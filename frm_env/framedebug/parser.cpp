// The operand parser: the command word of a line, its numeric and text
// operands, and the list operands of the JTAG commands ("( 0:3 5 7 )").
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd_texts.h"
#include "framedebug.h"

using namespace fdtext;

uint32_t arg[3];
uint32_t list_count[3];
uint32_t list_args[LIST_ROWS][3];
char file_name[TEXT_OPERAND], host_name[TEXT_OPERAND], hex_string[TEXT_OPERAND];
char key_word[KEY_WORD];

namespace {

// Between operands and list elements a tab counts as a blank.
bool blank(char c) { return c == ' ' || c == '\t'; }
const char* skip_blanks(const char* p) {
    while (blank(*p)) ++p;
    return p;
}
bool only_white(const char* p) {
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
    return *p == '\0';
}

// As the C library's "%lx" of the 32-bit console: white space, a sign and a
// "0x" are taken; a value past 32 bits is the largest one.  False when no
// number begins at p.
bool scan_hex(const char*& p, uint32_t& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(p, &end, 16);
    if (end == p) return false;
    const bool negative = strchr(p, '-') != nullptr && strchr(p, '-') < end;
    out = errno == ERANGE || (!negative && v > 0xFFFFFFFFull) ? 0xFFFFFFFFu
                                                              : static_cast<uint32_t>(v);
    p = end;
    return true;
}

// "%d" of a decimal number; false when none begins at p.
bool scan_dec(const char* p, uint32_t& out) {
    char* end = nullptr;
    const long v = strtol(p, &end, 10);
    if (end == p) return false;
    out = static_cast<uint32_t>(static_cast<int32_t>(v));
    return true;
}

// "%Ns" of one word into out (size bytes); nothing when only white space.
void scan_word(const char* p, char* out, size_t size) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    size_t n = 0;
    while (p[n] != '\0' && !isspace(static_cast<unsigned char>(p[n])) && n + 1 < size) ++n;
    if (n == 0) return;
    memcpy(out, p, n);
    out[n] = '\0';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A list element: hexadecimal digits only (a "0x" stops at the "x").
bool list_number(const char*& p, uint32_t& out) {
    if (hex_digit(*p) < 0) return false;
    uint64_t v = 0;
    for (; hex_digit(*p) >= 0; ++p)
        v = (v << 4 | static_cast<unsigned>(hex_digit(*p))) & 0xFFFFFFFFFull;
    out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

int cant_interpret(const char* all, const char* at) {
    printf(kCantInterpret, all, at);
    return -1;
}

}  // namespace

int parse_lists(const char* p) {
    const char* const all = p;
    for (int k = 0; k < 3; ++k) {
        if (*p == '(') {
            ++p;
            uint32_t n = 0;
            bool range = false, full = false;
            for (;;) {
                p = skip_blanks(p);
                uint32_t v = 0;
                if (list_number(p, v)) {
                    if (range) {
                        range = false;
                        const uint32_t start = list_args[n - 1][k];
                        if (v <= start) {
                            printf("%s", kRangeEnd);
                            return -1;
                        }
                        for (uint32_t e = start + 1; !full; ++e) {
                            list_args[n++][k] = e;
                            full = n == LIST_ROWS;
                            if (e == v) break;
                        }
                    } else {
                        list_args[n++][k] = v;
                        full = n == LIST_ROWS;
                    }
                    // A hundredth element ends the list without a count; the
                    // rest of it is the next operand's text.
                    if (full) break;
                    continue;
                }
                if (*p == ')') {
                    list_count[k] = n;
                    p = skip_blanks(p + 1);
                    break;
                }
                if (*p == ':') {
                    if (n == 0) {
                        printf("%s", kRangeStart);
                        return -1;
                    }
                    range = true;
                    p = skip_blanks(p + 1);
                    continue;
                }
                if (only_white(p)) {
                    DBG("%s", kParenMissingDbg);
                    list_count[k] = n;
                    break;
                }
                return cant_interpret(all, p);
            }
            continue;
        }
        uint32_t v = 0;
        if (list_number(p, v)) {
            list_args[0][k] = v;
            list_count[k] = 1;
            p = skip_blanks(p);
            continue;
        }
        if (only_white(p)) return 0;
        return cant_interpret(all, p);
    }
    return 0;
}

unsigned parse_cmd(char* cmd_buf) {
    for (int k = 0; k < 3; ++k) arg[k] = list_count[k] = ABSENT;
    file_name[0] = host_name[0] = hex_string[0] = key_word[0] = '\0';
    const char* p = cmd_buf;
    while (*p == ' ') ++p;
    if (*p == '#' || *p == '\n' || *p == '\0') {
        DBG(kCommentDbg, cmd_buf);
        return COMMENT;
    }
    DBG(kRequestDbg, cmd_buf);
    auto hex_args = [](const char* q) {
        int n = 0;
        while (n < 3 && scan_hex(q, arg[n])) ++n;
        return n;
    };
    if (!isgraph(static_cast<unsigned char>(*p))) return hex_args(p) > 0 ? READ : BAD_CMD;

    size_t len = 0;
    while (p[len] != '\0' && !isspace(static_cast<unsigned char>(p[len]))) ++len;
    // A word longer than the command word buffer names no command.
    if (len >= COMMAND_WORD) return BAD_CMD;
    char word[COMMAND_WORD];
    memcpy(word, p, len);
    word[len] = '\0';
    hex_args(p + len);

    unsigned row = 0;
    for (; row < COMMAND_ROWS; ++row)
        if (strcmp(word, command_table[row].Command) == 0 ||
            strcmp(word, command_table[row].Abbrev) == 0)
            break;
    if (row == COMMAND_ROWS) return BAD_CMD;

    char* rest = cmd_buf + (p - cmd_buf) + len;
    while (blank(*rest)) ++rest;
    switch (row) {
        case DEST:
            scan_word(rest, host_name, sizeof host_name);
            break;
        case DUMP: {
            const char* q = rest;
            if (scan_hex(q, arg[0]) && scan_hex(q, arg[1]))
                scan_word(q, file_name, sizeof file_name);
            break;
        }
        case ECHO: {
            char* end = nullptr;
            const long c = strtol(rest, &end, 10);
            if (end != rest) {
                arg[0] = static_cast<uint32_t>(c);
                const char* q = end;
                scan_dec(q, arg[1]);
            }
            break;
        }
        case FILE_CMD:
            scan_word(rest, file_name, sizeof file_name);
            break;
        case HEX2BPC:
            scan_word(rest, hex_string, sizeof hex_string);
            break;
        case LOAD: {
            scan_word(rest, file_name, sizeof file_name);
            if (file_name[0] != '\0') {
                const char* q = strstr(rest, file_name) + strlen(file_name);
                if (scan_hex(q, arg[0])) scan_hex(q, arg[1]);
            }
            break;
        }
        case QUERY:
        case POWER:
            scan_word(rest, key_word, sizeof key_word);
            break;
        case READ:
        case REGS:
        case WRITE:
            if (parse_lists(rest) != 0) return COMMENT;
            break;
        case RESET:
        case RING:
        case SCAN:
            scan_dec(rest, arg[0]);
            break;
        case SHELL:
            snprintf(file_name, sizeof file_name, "%s", rest);
            break;
        case BIAS:
        case READMEM:
        case WRITEMEM:
        case WRITEVNM:
        case ACKASYNC:
        case I2CREAD:
        case I2CWRITE:
        case I2CREADI:
        case I2CWRITEI:
        case I2CREGS:
        case SWREGS:
        case LED:
        case ATTNAS:
        case ENGSTAT:
        case ENGSTAT2:
        case SETFANSPEED:
        case JTAGDEBUG:
        case FRAMENUM:
        case CVPDR:
        case CVPDW:
        case VPDR:
        case VPDW:
            tokenize_string(rest);
            break;
        default:
            break;
    }
    return row;
}
