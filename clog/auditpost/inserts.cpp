#include "inserts.h"

#include <cctype>

namespace auditpost {

std::string substitute(const std::string& format, const std::vector<std::string>& inserts) {
    std::string out;
    size_t next = 0;  // the insert a plain "%s" takes
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        const char c = format[i + 1];
        if (c == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (c == 's') {
            if (next < inserts.size()) {
                out += inserts[next++];
                ++i;
            } else {
                out += '%';
            }
            continue;
        }
        // "%N$s": N decimal digits, no leading zero.
        size_t j = i + 1;
        size_t n = 0;
        while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) &&
               n <= inserts.size())
            n = n * 10 + size_t(format[j++] - '0');
        if (j > i + 1 && format[i + 1] != '0' && j + 1 < format.size() && format[j] == '$' &&
            format[j + 1] == 's' && n >= 1 && n <= inserts.size()) {
            out += inserts[n - 1];
            i = j + 1;
            continue;
        }
        out += '%';
    }
    return out;
}

}  // namespace auditpost
