// evrespd's errors, all of "Zyb.ZAzi.cat", set 1.
#include <stdarg.h>

#include "ZAzi.h"

namespace evrespd {

namespace {
constexpr unsigned int kErrorEntry = 0xFFFFFFFFu;  // the trace's error record
}

cu_error_t* zaziError(const char* routine, int errorId, int number, ...) {
    cu_error_t* e = nullptr;
    va_list ap;
    va_start(ap, number);
    cu_vpkg_error_1(&e, errorId, nullptr, rmshell::kZAziCatalogue, kSet, number,
                    rmshell::zaziText(number), ap);
    va_end(ap);
    if (e != nullptr && rmshell::trace() != nullptr)
        rmshell::trace()->recordError(rmshell::kErrors, 1, kErrorEntry, routine, __LINE__, __FILE__,
                                      &e);
    return e;
}

void traceAndRelease(const char* routine, cu_error_t* error) {
    if (error == nullptr) return;
    if (rmshell::trace() != nullptr)
        rmshell::trace()->recordError(rmshell::kErrors, 1, kErrorEntry, routine, __LINE__, __FILE__,
                                      &error);
    cu_rel_error_1(error);
}

}  // namespace evrespd
