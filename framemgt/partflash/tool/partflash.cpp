// partflash: lists the frames behind the hardware server's BPAs and their
// FRUs, reads a frame's level, installs frame microcode on a frame or one
// FRU type, shows a DCF and records an installation's date.  One command
// word per run; the answer goes to standard output, the exit status is 0
// once a command ran and -1 for a usage error.
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "UCode.h"
#include "frameucode/Dcf.h"
#include "frameucode/ucode_globals.h"
#include "frameucode/ucode_rc.h"
#include "partflash_texts.h"

Traceit trace;
std::string current_hostname;
std::string trace_mtms;

namespace {

constexpr int kUsageError = -1;

void print_lines(const char* const* lines, size_t n) {
    for (size_t i = 0; i < n && lines[i] != nullptr; ++i) std::cout << lines[i] << "\n";
}

// The usage of a command word, or the general usage for a word without its own.
void usage(const std::string& word) {
    for (const auto& u : pftext::kWordUsage)
        if (word == u.word) {
            print_lines(u.lines, 3);
            return;
        }
    print_lines(pftext::kGeneralUsage, std::size(pftext::kGeneralUsage));
}

// A whole word of hexadecimal (base 16) or decimal (base 10) digits that
// fits 32 bits.
bool number(const std::string& s, int base, uint32_t& out) {
    if (s.empty() || s.size() > (base == 16 ? 8u : 10u)) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::string localhost_name() {
    const hostent* h = gethostbyname("localhost");
    return h != nullptr && h->h_name != nullptr ? h->h_name : pftext::kLookupFailed;
}

bool is_help(const std::string& w) {
    return w.empty() || w == "help" || w == "HELP" || w == "Help" || w == "h";
}

// The operands of "listfrus": "-p" once, "-e" any number of times (the last
// counts), each with its hexadecimal value, nothing else.
bool listfrus_operands(const std::vector<std::string>& ops, uint32_t& port, int& expected) {
    if (ops.size() < 2) return false;
    int ports = 0;
    expected = -1;
    for (size_t i = 0; i < ops.size(); i += 2) {
        uint32_t v = 0;
        if (i + 1 >= ops.size() || !number(ops[i + 1], 16, v)) return false;
        if (ops[i] == "-p") {
            port = v;
            ++ports;
        } else if (ops[i] == "-e") {
            expected = static_cast<int>(v);
        } else {
            return false;
        }
    }
    return ports == 1;
}

// The operands of "installfru": the version and the FRU type, then "-p"
// pairs with decimal ports: the first sets port 1, every further one port 2.
bool installfru_operands(const std::vector<std::string>& ops, uint32_t& version, uint32_t& type,
                         uint32_t& port1, uint32_t& port2) {
    if (ops.size() < 2 || !number(ops[0], 16, version) || !number(ops[1], 16, type)) return false;
    port1 = port2 = UCode::NO_PORT;
    for (size_t i = 2; i < ops.size(); i += 2) {
        uint32_t v = 0;
        if (ops[i] != "-p" || i + 1 >= ops.size() || !number(ops[i + 1], 10, v)) return false;
        (port1 == UCode::NO_PORT ? port1 : port2) = v;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string answer;
    const std::string word = argc > 1 ? argv[1] : "";
    const std::vector<std::string> ops(argv + std::min(argc, 2), argv + argc);
    current_hostname = localhost_name();

    if (is_help(word)) {
        usage(ops.empty() ? "" : ops[0]);
        return 0;
    }
    uint32_t version = 0, type = 0, port1 = 0, port2 = 0;
    int expected = -1;
    bool ok = true;
    if (word == "listframes") {
    } else if (word == "installframe") {
        ok = ops.size() == 3 && ops[1] == "-m" && number(ops[0], 16, version);
    } else if (word == "querylevel") {
        ok = ops.size() == 2 && ops[0] == "-m";
    } else if (word == "displaydcf") {
        ok = ops.size() == 1;
    } else if (word == "modifylastinstall") {
        ok = ops.size() == 1 && number(ops[0], 16, version);
    } else if (word == "listfrus") {
        ok = listfrus_operands(ops, port1, expected);
    } else if (word == "installfru") {
        ok = installfru_operands(ops, version, type, port1, port2);
    } else {
        std::cout << pftext::kWrongOption << argv[0] << ", " << word << std::endl;
        return kUsageError;
    }
    if (!ok) {
        usage(word);
        return kUsageError;
    }
    if (word == "displaydcf" || word == "modifylastinstall" || word == "listfrus" ||
        word == "installfru")
        std::cout << pftext::kNonDocumented << std::endl;

    const int v = static_cast<int>(version);
    try {
        if (word == "displaydcf") {
            Dcf(ops[0]).display();
        } else if (word == "modifylastinstall") {
            UCode::modifyLastInstallDate(v);
        } else {
            UCode ucode;
            if (word == "listframes") {
                answer = ucode.listFrames();
            } else if (word == "installframe") {
                answer = ucode.updateFrame(v, ops[2]);
            } else if (word == "querylevel") {
                char b[16];
                snprintf(b, sizeof b, "0x%x\n", static_cast<unsigned>(ucode.queryLevel(ops[1])));
                answer = b;
            } else if (word == "listfrus") {
                answer = ucode.listFrus(port1, expected);
            } else {
                answer =
                    std::to_string(ucode.updateFru(v, static_cast<int>(type), port1, port2)) + "\n";
            }
        }
    } catch (int e) {
        answer = std::to_string(e) + "\n";
    } catch (const std::bad_alloc&) {
        answer = std::to_string(UC_NO_MEMORY) + "\n";
    }
    std::cout.flush();
    std::cout << answer;
    std::cout.flush();
    return 0;
}
