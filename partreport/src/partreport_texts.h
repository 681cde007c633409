// Every text the VPD report tool prints of its own.
#pragma once

namespace prtext {

inline constexpr const char* kNotWritten =
    "partreport: the report could not be written to standard output\n";

}  // namespace prtext
