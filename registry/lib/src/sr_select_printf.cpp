// Selection templates: a selection text with `$` directives that take their
// values from the caller's argument list.
//
// The selection language has no `$` of its own, so a directive can only mean
// a parameter.  Two rules keep the caller's data from changing what the
// selection does:
// - inside a quoted literal ("..." or '...', backslash escapes honoured)
//   nothing is expanded: a `$S` there is text and consumes no parameter;
// - `$S` writes its text as one literal of the language, with `"` and `\`
//   escaped, so the text can neither end the literal nor be expanded again.
// `$"` and `$'` pass through as they stand; their quote opens a literal, as
// it does for the language's parser.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "c_locale.h"
#include "nodeutil/cu_ext.h"
#include "regengine/SRTable.h"
#include "regengine/sr_codes.h"

namespace {

constexpr unsigned kStep = 4096;

// The growing output: 4096 bytes at first, then whole steps of 4096.
class Output {
  public:
    int start() {
        buffer_ = static_cast<char*>(std::malloc(kStep));
        if (buffer_ == nullptr) return SR_NO_MEMORY;
        capacity_ = kStep;
        return SR_OK;
    }
    // `length` more bytes; with a null source only the room is made.
    int append(const char* source, unsigned length) {
        if (used_ + length > capacity_) {
            unsigned capacity = capacity_;
            while (used_ + length > capacity) capacity += kStep;
            char* grown = static_cast<char*>(std::realloc(buffer_, capacity));
            if (grown == nullptr) return SR_NO_MEMORY;
            buffer_ = grown;
            capacity_ = capacity;
        }
        if (source != nullptr) {
            std::memcpy(buffer_ + used_, source, length);
            used_ += length;
        }
        return SR_OK;
    }
    int append(const char* text) { return append(text, unsigned(std::strlen(text))); }
    // Terminates what was written and hands it over.
    char* finish() {
        if (buffer_ == nullptr) return nullptr;
        if (append(nullptr, 1) != SR_OK) {
            // No room for the terminator: the last byte written gives way.
            if (used_ == 0) {
                std::free(buffer_);
                return nullptr;
            }
            --used_;
        }
        buffer_[used_] = '\0';
        return buffer_;
    }

  private:
    char* buffer_ = nullptr;
    unsigned used_ = 0;
    unsigned capacity_ = 0;
};

int AppendFormatted(Output& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

int AppendFormatted(Output& out, const char* format, ...) {
    char small[64];
    va_list ap;
    va_start(ap, format);
    int n;
    {
        SRInCLocale c;
        n = std::vsnprintf(small, sizeof small, format, ap);
    }
    va_end(ap);
    if (n < 0) return SR_INTERNAL;
    return out.append(small, unsigned(n));
}

int AppendBinary(Output& out, const qv_binary_t* binary) {
    int rc = out.append("\"0x");
    for (unsigned i = 0; rc == SR_OK && i < binary->length; ++i)
        rc = AppendFormatted(out, "%.2x", binary->data[i]);
    return rc != SR_OK ? rc : out.append("\"");
}

int AppendHandle(Output& out, const qv_resource_handle_t* h) {
    return AppendFormatted(out, "\"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"",
                           unsigned(h->header & 0xFFFFu), unsigned(h->header >> 16),
                           unsigned(h->id.id1), unsigned(h->id.id2), unsigned(h->id.id3),
                           unsigned(h->id.id4));
}

int AppendQuoted(Output& out, const char* text) {
    char* quoted = cu_quote_expr_string_1(text);
    if (quoted == nullptr) return SR_NO_MEMORY;
    const int rc = out.append(quoted);
    std::free(quoted);
    return rc;
}

// One directive after its `$`; `at` is moved past what it consumed.
int ExpandDirective(Output& out, const char*& at, va_list* ap) {
    const char d = *at;
    if (d == '"' || d == '\'') {
        const char both[2] = {'$', d};
        ++at;
        return out.append(both, 2);
    }
    char kind = 0;  // the directive as one upper-case letter; 'u', 'v', 'h' for UI, UL, RH
    switch (d) {
        case 'B':
        case 'b':
            kind = 'B';
            break;
        case 'D':
        case 'd':
            kind = 'D';
            break;
        case 'F':
        case 'f':
            kind = 'F';
            break;
        case 'I':
        case 'i':
            kind = 'I';
            break;
        case 'L':
        case 'l':
            kind = 'L';
            break;
        case 'S':
        case 's':
            kind = 'S';
            break;
        case 'U':
        case 'u':
            if (at[1] == 'I' || at[1] == 'i') kind = 'u';
            if (at[1] == 'L' || at[1] == 'l') kind = 'v';
            break;
        case 'R':
        case 'r':
            if (at[1] == 'H' || at[1] == 'h') kind = 'h';
            break;
        default:
            break;
    }
    if (kind == 0) return SR_BAD_OUTPUT_FORMAT;
    at += (kind == 'u' || kind == 'v' || kind == 'h') ? 2 : 1;
    // A directive with no argument list to take from is never read from one.
    if (ap == nullptr) return SR_MISSING_ARGUMENT;
    switch (kind) {
        case 'B': {
            const auto* b = va_arg(*ap, const qv_binary_t*);
            return b == nullptr ? SR_MISSING_ARGUMENT : AppendBinary(out, b);
        }
        case 'D':
            return AppendFormatted(out, "%-g", va_arg(*ap, double));
        case 'F':
            return AppendFormatted(out, "%-f", va_arg(*ap, double));
        case 'I':
            return AppendFormatted(out, "%-d", va_arg(*ap, int));
        case 'L':
            return AppendFormatted(out, "%-lld", va_arg(*ap, long long));
        case 'u':
            return AppendFormatted(out, "%-u", va_arg(*ap, unsigned));
        case 'v':
            return AppendFormatted(out, "%-llu", va_arg(*ap, unsigned long long));
        case 'h': {
            const auto* h = va_arg(*ap, const qv_resource_handle_t*);
            return h == nullptr ? SR_MISSING_ARGUMENT : AppendHandle(out, h);
        }
        default: {
            const char* s = va_arg(*ap, const char*);
            return s == nullptr ? SR_MISSING_ARGUMENT : AppendQuoted(out, s);
        }
    }
}

}  // namespace

int SRTable::SelectPrintF(char** text, const char* selection, void* arguments) {
    *text = nullptr;
    Output out;
    int rc = out.start();
    if (rc != SR_OK) return rc;
    auto* ap = static_cast<va_list*>(arguments);
    char quote = 0;  // the quote of the literal we are in, 0 outside
    const char* at = selection;
    while (rc == SR_OK && *at != '\0') {
        const char c = *at;
        if (quote != 0) {
            // Inside a literal: copied as it stands, escapes kept whole.
            const unsigned n = (c == '\\' && at[1] != '\0') ? 2 : 1;
            if (c == quote) quote = 0;
            rc = out.append(at, n);
            at += n;
        } else if (c == '$') {
            ++at;
            const char opened = *at;
            rc = ExpandDirective(out, at, ap);
            if (rc == SR_OK && (opened == '"' || opened == '\'')) quote = opened;
        } else {
            if (c == '"' || c == '\'') quote = c;
            rc = out.append(at, 1);
            ++at;
        }
    }
    *text = out.finish();
    if (rc == SR_OK && *text == nullptr) rc = SR_NO_MEMORY;
    return rc;
}
