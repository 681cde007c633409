// Selection strings with time notations ("#MMDDhhmmYYYY", "#-..."):
// each notation outside double quotes becomes the log's time value.
#pragma once

#include <ctime>
#include <string>

namespace auditrecs {

enum class Notation { kOk, kOddDigits, kClock, kOutOfRange, kEmpty };

struct Processed {
    Notation result = Notation::kOk;
    std::string text;  // the selection to send (kOk)
    int error = 0;     // errno of a failed clock (kClock)
};

// The current time comes from gettimeofday, the local time from localtime_r.
Processed proc_select_string(const std::string& selection);

}  // namespace auditrecs
