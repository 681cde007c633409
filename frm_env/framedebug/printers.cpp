// The printers of the engineering answers: the 0x70 and 0x71 answers, the
// 0x71 packet block, the hexadecimal dump and the switch status block.
// Each is given the bytes that arrived: it prints what is there and says
// in one line when the answer is shorter than its layout.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "fd_texts.h"
#include "framedebug.h"

using namespace fdtext;

namespace {

// x71_pkt_t and x70_pkt_t: a 0x71 or 0x70 answer from its third byte on.
namespace x71 {
constexpr int SRC_ID = 0, SEQ_NUM = 1, MAJOR = 2, MINOR = 3, RING = 4, CHIPS = 5, WORDS = 6,
              REGS = 7, RC = 8, DATA = 12;
}
namespace x70 {
constexpr int MAJOR = 2, MINOR = 3, RC = 4, DATA = 8;
}

constexpr int kSwitchStatus = 18, kSwitchRegs = 10, kAllRegs = 106, kVnmArea = 32;

// The data bytes of a packet of `length` bytes from `data`, at most `want`;
// prints the short line when fewer arrived.
int data_part(int length, int data, int want) {
    const int got = length - data < 0 ? 0 : length - data;
    if (got < want) {
        print_short(length, data + want);
        return got;
    }
    return want;
}

char text_of(uint8_t c) {
    if (c == ' ') return ' ';
    if (isspace(c)) return '.';
    return isprint(c) ? static_cast<char>(c) : '.';
}

}  // namespace

void print_short(int got, int needed) { printf(kShort, got, needed); }

void hexdump(const uint8_t* mdata, int size, int bytes_per_line) {
    if (bytes_per_line < 1 || bytes_per_line > 131 || size <= 0) return;
    char text[132] = {};
    int col = 0;
    for (int i = 0; i < size; ++i) {
        if (col == 0) printf("%8.8X [", i);
        printf("%2.2hX", static_cast<unsigned short>(mdata[i]));
        text[col] = isprint(mdata[i]) && mdata[i] != ' ' ? static_cast<char>(mdata[i])
                    : mdata[i] == ' '                    ? ' '
                                                         : '.';
        ++col;
        if (col == bytes_per_line) {
            text[col] = '\0';
            printf("]  |%s|\n", text);
            col = 0;
        } else if (col % 4 == 0) {
            printf(" ");
        }
    }
    if (col == 0) return;
    while (col < bytes_per_line) {
        printf("  ");
        text[col++] = ' ';
        if (col < bytes_per_line && col % 4 == 0) printf(" ");
    }
    text[col] = '\0';
    printf("]  |%s|\n", text);
}

void print_x71(const uint8_t* d, int length) {
    auto at = [&](int i) -> unsigned { return i < length ? d[i] : 0u; };
    printf("\n-------- Print 0x71 Command --------\n\n");
    if (length < x71::DATA) print_short(length, x71::DATA);
    printf("     SRC ID: 0x%2.2X,  SEQ Num: 0x%2.2X\n", at(x71::SRC_ID), at(x71::SEQ_NUM));
    printf("      Major: 0x%2.2X,    Minor: 0x%2.2X\n", at(x71::MAJOR), at(x71::MINOR));
    printf("   Ring Sel: 0x%2.2X, Chip Sel: 0x%2.2X\n", at(x71::RING), at(x71::CHIPS));
    printf("   Word Cnt: 0x%2.2X,  Reg Cnt: 0x%2.2X\n", at(x71::WORDS), at(x71::REGS));
    printf("Return Code: 0x%2.2X%2.2X%2.2X%2.2X\n", at(x71::RC), at(x71::RC + 1), at(x71::RC + 2),
           at(x71::RC + 3));
    printf("Data:\n");
    if (length >= x71::DATA)
        hexdump(d + x71::DATA, data_part(length, x71::DATA, 2 * static_cast<int>(at(x71::WORDS))),
                16);
    printf("\n-------- End of 0x71 Command -------\n\n");
    fflush(stdout);
}

void printSwitchStatus(const uint8_t* d, int length) {
    uint8_t s[kSwitchStatus] = {};
    const int got = length < 0 ? 0 : (length < kSwitchStatus ? length : kSwitchStatus);
    // An empty answer may come without any bytes behind it (a null pointer).
    if (got > 0) memcpy(s, d, static_cast<size_t>(got));
    printf("          Power Status: 0x%2.2X\n", s[0]);
    printf("             POR State: 0x%2.2X\n", s[1]);
    printf("           Last POR RC: 0x%2.2X%2.2X%2.2X%2.2X\n", s[2], s[3], s[4], s[5]);
    printf("         Switch Status: 0x%2.2X%2.2X%2.2X%2.2X\n", s[6], s[7], s[8], s[9]);
    printf("Switch Chip Attentions: 0x%2.2X\n", s[10]);
    printf("    Switch BIST Status: 0x%2.2X\n", s[11]);
    printf("     Riser BIST Status: 0x%2.2X%2.2X\n", s[12], s[13]);
    printf("       Riser Attention: 0x%2.2X%2.2X\n", s[14], s[15]);
    printf("   BPA A Pending Async: 0x%2.2X\n", s[16]);
    printf("   BPA B Pending Async: 0x%2.2X\n", s[17]);
    if (got < kSwitchStatus) print_short(length, kSwitchStatus);
}

void print70cmdResponse(const uint8_t* msg, int length) {
    auto at = [&](int i) -> unsigned { return i < length ? msg[i] : 0u; };
    printf("0x70 CMD RC = 0x%2.2X, %d.\n", at(x70::RC), at(x70::RC));
    const unsigned major = at(x70::MAJOR), minor = at(x70::MINOR);
    if (major == 3) {
        printf("Low Level JTAG command\n");
        printf("cmd_major: 0x%2.2X, cmd_minor: 0x%2.2X, minor&0xF0: 0x%2.2X\n", major, minor,
               minor & 0xF0);
        if ((minor & 0xF0) == 0x30) {
            const int n = data_part(length, x70::DATA, 2);
            printf("Return Data:  0x");
            for (int i = 0; i < n; ++i) printf("%2.2X", msg[x70::DATA + i]);
            printf("\n");
        }
    } else if (major == 'E') {
        if (minor == 1) {
            uint8_t v[16] = {};
            const int n = data_part(length, x70::DATA, 16);
            if (n > 0) memcpy(v, msg + x70::DATA, static_cast<size_t>(n));
            printf("Chassis VPD:\n");
            for (int i = 0; i < 15; ++i) {
                printf("%2.2X", v[i]);
                if (i == 3 || i == 7 || i == 14) printf(" ");
            }
            printf("%2.2X    [", v[15]);
            for (uint8_t c : v) printf("%c", text_of(c));
            printf("]\n");
        } else if (minor != 2) {
            printf(" Unknown Chassis VPD Minor Command: 0x%2.2X, '%c'\n", minor, minor);
        }
    } else {
        printf(" Unknown 0x70 Major Command: 0x%2.2X, '%c'\n", major, major);
    }
    fflush(stdout);
}

void print71cmdResponse(const uint8_t* msg, int length) {
    auto at = [&](int i) -> unsigned { return i < length ? msg[i] : 0u; };
    const unsigned major = at(x71::MAJOR), minor = at(x71::MINOR);
    const uint8_t* data = msg + (length < x71::DATA ? (length < 0 ? 0 : length) : x71::DATA);
    const int got = length - x71::DATA < 0 ? 0 : length - x71::DATA;
    auto words = [&](int bytes) {
        const int n = data_part(length, x71::DATA, bytes);
        printf(" Data: ");
        for (int i = 0; i + 1 < n; i += 2) printf("0x%2.2X%2.2X\n       ", data[i], data[i + 1]);
        printf("\n");
    };
    if (major == 2) {
        switch (minor) {
            case 'S':
                printSwitchStatus(data, got);
                break;
            case 'm': {
                const int n = data_part(length, x71::DATA, kVnmArea);
                printf("VNM Memory Area:\n");
                for (int i = 0; i < n; ++i) {
                    if (i % 2 == 0 && i != 0) printf(" ");
                    if (i % 8 == 0) printf("\n                ");
                    printf("%2.2X", data[i]);
                }
                printf("\n");
                break;
            }
            case 'A':
            case 'M':
                break;
            default:
                printf(" Unknown 0x71 Minor Command: 0x%2.2X, '%c'\n", minor, minor);
        }
    } else if (major == 6) {
        const int n = data_part(length, x71::DATA, 2 * static_cast<int>(at(x71::WORDS)));
        printf(" LED Command Response: \n");
        printf(" Data: 0x");
        for (int i = 0; i < n; ++i) printf("%02X", data[i]);
        printf("\n");
        print_x71(msg, length);
    } else if (major == 'E') {
        if (minor == 'S')
            printKvxDebugStatus(data, got);
        else if (minor == 's')
            printKvxDebugStatusVersion2(data, got);
        else if (strchr("ACLMPRU", static_cast<int>(minor)) == nullptr || minor == 0)
            printf(" Unknown Engineering Minor Command: 0x%2.2X, '%c'\n", minor, minor);
    } else if (major == 'I') {
        switch (minor) {
            case 'A':
                words(kAllRegs);
                printVantorI2CRegs('A', data, got);
                break;
            case 'S':
                words(kSwitchRegs);
                printVantorI2CRegs('S', data, got);
                break;
            case 'd':
                if (got < 2) print_short(length, x71::DATA + 2);
                printf(" Data: 0x%2.2X%2.2X\n", got > 0 ? data[0] : 0, got > 1 ? data[1] : 0);
                break;
            case 'r': {
                const int n = data_part(length, x71::DATA, static_cast<int>(at(x71::REGS)));
                printf(" Data: 0x");
                for (int i = 0; i < n; ++i) printf("%02X", data[i]);
                break;
            }
            case 'D':
            case 'w':
                break;
            default:
                printf(" Unknown I2C Minor Command: 0x%2.2X, '%c'\n", minor, minor);
        }
    } else {
        print_x71(msg, length);
    }
    fflush(stdout);
}
