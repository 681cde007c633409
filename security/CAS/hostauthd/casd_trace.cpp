// The daemon's trace points under "_SEC".  A point is written only when its
// category's level is one of the values listed for it: levels name kinds of
// records here, as the component's users have always set them.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "casd_internal.h"
#include "ringlog/ringlog.h"

bool casd_lv(int category, std::initializer_list<unsigned char> levels) {
    return cas__trace_level_is(category, levels.begin(), levels.size()) != 0;
}

// The level is tested before the variable arguments are touched, so a point that is off costs no
// formatting; the caller's argument expressions are evaluated either way. With {1, 4, 8}, a
// category set to 2 writes nothing.
void casd_tr(int category, std::initializer_list<unsigned char> levels, uint32_t id,
             const char* format, ...) {
    if (!casd_lv(category, levels)) return;
    va_list ap;
    va_start(ap, format);
    tr_record_vfmt_string_1(CAS_TRACE_COMPONENT, id, format, ap);
    va_end(ap);
}

void casd_tr_failed(const char* routine, int code) {
    if (!casd_lv(CAS_TRC_ERRORS, {1, 2, 4, 8})) return;
    cu_error_t* e = nullptr;
    char* text = nullptr;
    cu_get_error_1(&e);
    // Both pointers start out null, so with no error object, or one whose id is 0, text stays null
    // and the record ends in an empty string.
    if (e != nullptr && e->cu_error_id != 0) cu_get_errmsg_1(e, &text);
    tr_record_fmt_string_1(CAS_TRACE_COMPONENT, 61, "%s failed: code %d: %s", routine, code,
                           text != nullptr ? text : "");
    // Released only now because the record above reads text.
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
}

// Returns 0 without reading the counter while the performance category is at level 0.
uint64_t casd_counter(void) {
    return cas__trace_detail_levels[CAS_TRC_PERF] != 0 ? cas__counter() : 0;
}

void casd_tr_elapsed(uint32_t id, int level, const char* what, uint64_t start) {
    cas__trace_elapsed(id, level, what, start);
}

// Keeps the pointer, not a copy: the string must outlive the object, as the literals passed by
// callers do. Only level 8 exactly writes the record.
CasdRoutine::CasdRoutine(const char* routine) : name(routine) {
    if (cas__trace_detail_levels[CAS_TRC_INFO] == 8)
        tr_record_fmt_string_1(CAS_TRACE_COMPONENT, 64, "%s entered", name);
}

// Hands rc back unchanged, so a caller can trace and return in one statement: return r.leave(0).
int CasdRoutine::leave(int rc) const {
    if (cas__trace_detail_levels[CAS_TRC_INFO] == 8)
        tr_record_fmt_string_1(CAS_TRACE_COMPONENT, 65, "%s left: %d", name, rc);
    return rc;
}

const char* casd_service_name(uint32_t service) {
    switch (service) {
        case CAS_SERVICE_HBA:
            return "HBA Service";
        case CAS_SERVICE_CAS:
            return "CAS Service";
        default:
            return "Unknown Service";
    }
}

// A request number counts only within its service; a known number under the wrong service gives
// "Unknown Request".
const char* casd_request_name(uint32_t service, uint32_t request) {
    if (service == CAS_SERVICE_HBA) {
        if (request == CAS_REQUEST_HBA_ACQUIRE) return "HBA Acquire";
        if (request == CAS_REQUEST_HBA_AUTH) return "HBA Authent";
        if (request == CAS_REQUEST_HBA_ACQAUTH) return "HBA AcqAuthent";
    } else if (service == CAS_SERVICE_CAS && request == CAS_REQUEST_CAS_SETUP) {
        return "CAS Setup";
    }
    return "Unknown Request";
}

const char* casd_keygen_name(uint32_t method) {
    if (method == CASD_KEYGEN_RSA512) return "RSA512";
    if (method == CASD_KEYGEN_RSA1024) return "RSA1024";
    return "UNKNOWN";
}
