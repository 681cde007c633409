// Internal helpers shared by the library's sources.
#pragma once

#include <string>

#include "subsysctl/srcctl.h"

namespace srcint {

// The message text in the catalogue, else the default (which may be null);
// empty optional-like result is signalled by the bool.
bool cat_text(const char* catalog, int set, int num, const char* deftext, std::string& out);

// Formats a message text with up to three string arguments (see
// src_format_msg); never interprets anything but %s forms and %%.
std::string format(const char* text, const char* a1, const char* a2, const char* a3);

// Copies src into a fixed field of size n, always NUL-terminated.
void copy_field(char* dst, size_t n, const char* src);

// Duration in seconds of one of the controller's fixed waits, scaled for
// tests; returns microseconds.
long long scaled_usec(double seconds);

}  // namespace srcint
