/*
 * Rewrites a selection string by copying it character by character and replacing each unquoted '#'
 * notation with a hexadecimal count of microseconds since the epoch. The scanner collects a
 * notation's digits, convert turns them into a local calendar time and then into seconds, and the
 * scanner prints the scaled value into the output. The first notation that fails ends the scan,
 * and its reason is returned in place of kOk.
 */
#include "timespec.h"

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace auditrecs {

namespace {

// The digits of one notation as fields; false for a count the notation
// does not allow.
bool convert(const std::string& digits, bool relative, std::time_t& out, Notation& why) {
    const size_t n = digits.size();
    // The count is checked before any field is read: std::stoi throws on an empty string, and
    // substr would give short fields.
    if (n != 2 && n != 4 && n != 6 && n != 8 && n != 12) {
        why = Notation::kOddDigits;
        return false;
    }
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        why = Notation::kClock;
        return false;
    }
    std::time_t now = tv.tv_sec;
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_sec = 0;
    auto field = [&](size_t at, size_t len) { return std::stoi(digits.substr(at, len)); };
    const int mm = field(0, 2);
    // A relative notation subtracts field by field from the current local time without borrowing,
    // so "#-0001" on the 10th gives the 9th at the same hour and minute.
    if (relative) {
        t.tm_mon -= mm;
        if (n >= 4) t.tm_mday -= field(2, 2);
        if (n >= 6) t.tm_hour -= field(4, 2);
        if (n >= 8) t.tm_min -= field(6, 2);
        if (n >= 12) t.tm_year -= field(8, 4);
    } else {
        // Absolute fields left out fall back to the start of their period: "#0315" is 15 March of
        // this year at 00:00.
        t.tm_mon = mm - 1;
        t.tm_mday = n >= 4 ? field(2, 2) : 1;
        t.tm_hour = n >= 6 ? field(4, 2) : 0;
        t.tm_min = n >= 8 ? field(6, 2) : 0;
        if (n >= 12) t.tm_year = field(8, 4) - 1900;
    }
    // A negative value makes mktime work out whether daylight saving applies to the new date.
    t.tm_isdst = -1;
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 0 || t.tm_mday > 31 || t.tm_hour < 0 ||
        t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_year < 0) {
        why = Notation::kOutOfRange;
        return false;
    }
    out = std::mktime(&t);
    if (out == std::time_t(-1)) {
        why = Notation::kOutOfRange;
        return false;
    }
    return true;
}

bool blank(const std::string& s) {
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

Processed proc_select_string(const std::string& selection) {
    Processed p;
    if (selection.find('#') == std::string::npos) {
        p.text = selection;
        if (blank(p.text)) p.result = Notation::kEmpty;
        return p;
    }
    bool quoted = false;
    bool escaped = false;  // the previous character is a backslash that escapes
    for (size_t i = 0; i < selection.size(); ++i) {
        const char c = selection[i];
        if (c == '"' && !escaped) {
            quoted = !quoted;
        } else if (c == '#' && !quoted) {
            size_t j = i + 1;
            if (j >= selection.size()) {
                p.result = Notation::kOddDigits;
                return p;
            }
            const bool relative = selection[j] == '-';
            if (relative) ++j;
            std::string digits;
            while (j < selection.size() && digits.size() < 12 &&
                   std::isdigit(static_cast<unsigned char>(selection[j])))
                digits += selection[j++];
            std::time_t when = 0;
            Notation why = Notation::kOk;
            if (!convert(digits, relative, when, why)) {
                p.result = why;
                p.error = errno;
                return p;
            }
            char value[32];
            std::snprintf(value, sizeof value, "0x%016llx",
                          static_cast<unsigned long long>(static_cast<long long>(when) * 1000000));
            p.text += value;
            // The loop's own increment then resumes at the first character after the notation.
            i = j - 1;
            escaped = false;
            continue;
        }
        escaped = c == '\\' && !escaped;
        p.text += c;
    }
    if (blank(p.text)) p.result = Notation::kEmpty;
    return p;
}

}  // namespace auditrecs
