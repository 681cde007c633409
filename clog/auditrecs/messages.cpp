#include "messages.h"

#include <errno.h>
#include <nl_types.h>

#include <cstdarg>

#include "auditrecs_texts.h"
#include "nodeutil/cu_error.h"

namespace auditrecs {

std::string gProgram;

namespace {
nl_catd gCat = reinterpret_cast<nl_catd>(-1);
}  // namespace

void openCatalogue() {
    do {
        errno = 0;
        gCat = catopen(kCatalogue, NL_CAT_LOCALE);
    } while (gCat == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
}

void closeCatalogue() {
    if (gCat == reinterpret_cast<nl_catd>(-1)) return;
    while (catclose(gCat) != 0 && errno == EINTR) {
    }
    gCat = reinterpret_cast<nl_catd>(-1);
}

const char* text(int n) {
    const char* fallback = n > 0 && n < kMessages ? kTexts[n] : kBadId;
    if (gCat == reinterpret_cast<nl_catd>(-1)) return fallback;
    const char* t;
    do {
        errno = 0;
        t = catgets(gCat, kSet, n, fallback);
    } while (t == fallback && errno == EINTR);
    if (t == nullptr) return kMissingMessage;
    // A catalogue text is a format only when it takes what ours takes.
    return t == fallback || cu_msg_conversions_match_1(t, fallback) ? t : fallback;
}

void say(FILE* out, int n, ...) {
    const char* format = text(n);
    va_list ap;
    va_start(ap, n);
    std::vfprintf(out, format, ap);
    va_end(ap);
}

}  // namespace auditrecs
