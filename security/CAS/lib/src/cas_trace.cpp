// The trace component "_SEC" shared by the client library, the starter and
// the daemon, and the daemon's trace file set-up.
//
// Levels here name kinds of records rather than thresholds ("Info" 8 is
// the routine entry and exit records, "Errors" 1, 2, 4 or 8 the failures),
// as the component's users have always set them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cas/cas_internal.h"
#include "nodeutil/cu_info.h"
#include "ringlog/ringlog.h"

unsigned char cas__trace_detail_levels[CAS_TRC_COUNT];

namespace {

std::once_flag g_registered;
int g_register_rc = 0;
cu_procspeed_t g_speed{1, 0, 1000000000ull};

const unsigned char kFailureLevels[] = {1, 2, 4, 8};
const unsigned char kExitLevels[] = {1, 4, 8};

bool level_is(int category, const unsigned char* levels, size_t count) {
    return cas__trace_level_is(category, levels, count) != 0;
}

void record_v(uint32_t id, const char* format, va_list ap) {
    tr_record_vfmt_string_1(CAS_TRACE_COMPONENT, id, format, ap);
}

void record(uint32_t id, const char* format, ...) __attribute__((format(printf, 2, 3)));
void record(uint32_t id, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    record_v(id, format, ap);
    va_end(ap);
}

void do_register() {
    static tr_category_description_t categories[CAS_TRC_COUNT] = {
        {CAS_TRC_ERRORS, "Errors", 0, 0},
        {CAS_TRC_API, "API", 0, 0},
        {CAS_TRC_INFO, "Info", 0, 0},
        {CAS_TRC_PERF, "Perf", 0, 0},
    };
    // Registration reports through the thread's error object; the caller's
    // pending error must survive it.
    cu_error_t* pending = nullptr;
    cu_get_error_1(&pending);
    g_register_rc = tr_register_component_1(CAS_TRACE_COMPONENT, cas__trace_detail_levels,
                                            categories, CAS_TRC_COUNT);
    cu_get_procspeed_1(&g_speed);
    if (pending != nullptr) {
        cu_pset_error_1(pending);
        cu_rel_error_1(pending);
    }
}

// The configured trace file cannot be used: too long, a directory, no
// directory part, or a parent that is not a directory.
bool unusable_trace_file(const char* name) {
    if (std::strlen(name) >= 4095) return true;
    struct stat st;
    if (stat(name, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) return true;
    const std::string parent(name, slash == name ? 1 : static_cast<size_t>(slash - name));
    return stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

}  // namespace

int cas__trace_register_qvcas(void) {
    std::call_once(g_registered, do_register);
    return g_register_rc;
}

int cas__trace_level_is(int category, const unsigned char* levels, size_t count) {
    if (category < 0 || category >= CAS_TRC_COUNT) return 0;
    const unsigned char level = cas__trace_detail_levels[category];
    for (size_t i = 0; i < count; ++i)
        if (level == levels[i]) return 1;
    return 0;
}

void cas__trace_enter(const char* routine) {
    if (cas__trace_detail_levels[CAS_TRC_INFO] == 8) record(64, "%s entered", routine);
}

void cas__trace_leave(const char* routine, int result) {
    if (cas__trace_detail_levels[CAS_TRC_INFO] == 8) record(65, "%s left: %d", routine, result);
    if (result != 0 && level_is(CAS_TRC_ERRORS, kFailureLevels, sizeof kFailureLevels))
        record(66, "%s failed: %d", routine, result);
}

void cas__trace_codec_failure(const char* routine, const char* point, int result) {
    if (level_is(CAS_TRC_ERRORS, kFailureLevels, sizeof kFailureLevels))
        record(127, "%s failed at %s: %d", routine, point, result);
}

void cas__trace_at(int category, int min, uint32_t id, const char* format, ...) {
    if (category < 0 || category >= CAS_TRC_COUNT) return;
    const int level = cas__trace_detail_levels[category];
    if (level == 0 || level < min) return;
    va_list ap;
    va_start(ap, format);
    record_v(id, format, ap);
    va_end(ap);
}

uint64_t cas__counter(void) {
    cu_ctr_t c;
    cu_get_ctr_1(&c);
    return c.cu_ctr;
}

void cas__trace_elapsed(uint32_t id, int level, const char* what, uint64_t start) {
    if (cas__trace_detail_levels[CAS_TRC_PERF] != level) return;
    const uint64_t ticks = cas__counter() - start;
    cu_cvt_time_t t{};
    cu_cvt_time_1(static_cast<uint32_t>(ticks >> 32), static_cast<uint32_t>(ticks), &g_speed, &t);
    record(id, "%s: %llu ticks, %lld.%09d s", what, static_cast<unsigned long long>(ticks),
           static_cast<long long>(t.cu_sec), static_cast<int>(t.cu_nsec));
}

void cas__trace_exit(void) {
    if (level_is(CAS_TRC_INFO, kExitLevels, sizeof kExitLevels))
        record(2, "%s exiting, pid %d", "hostauthd", static_cast<int>(getpid()));
}

int cas__setup_trace(cas_trace_settings_t* s) {
    if (s == nullptr) return cas__error(CAS_E_ARGS, CAS_M_2651_005, "cas__setup_trace()");
    s->replaced = 0;
    const char* name = CAS_DEFAULT_TRACE_FILE;
    if (s->file != nullptr && s->file[0] != '\0' && std::strcmp(s->file, name) != 0) {
        if (unusable_trace_file(s->file))
            s->replaced = 1;
        else
            name = s->file;
    }
    std::snprintf(s->used_file, sizeof s->used_file, "%s", name);
    const bool is_default = std::strcmp(s->used_file, CAS_DEFAULT_TRACE_FILE) == 0;

    umask(077);
    if (is_default) {
        mkdir(CAS_TRACE_DIR, 0700);
        mkdir(CAS_TRACE_SUBDIR, 0700);
    }
    umask(0177);

    int rc = cas__trace_register_qvcas();
    if (s->enabled) {
        unsigned int size = s->size;
        if (size != 0 && size < 4096) size = 4096;
        int step = tr_set_filename_1(s->used_file);
        if (step != 0) {
            rc = step;
        } else {
            if (size != 0 && (step = tr_set_size_1(size)) != 0) rc = step;
            if (s->levels != nullptr && s->levels[0] != '\0' &&
                (step = tr_set_trace_levels_1(s->levels)) != 0)
                rc = step;
        }
    }

    static const unsigned char kPerf[] = {1, 2, 3, 4, 7};
    if (level_is(CAS_TRC_PERF, kPerf, sizeof kPerf)) {
        char current[4096];
        unsigned int size = 0;
        const bool have = tr_get_filename_1(current) == 0 && current[0] != '\0';
        tr_get_size_1(&size);
        record(4, "trace level %d, file %s, size %u", cas__trace_detail_levels[CAS_TRC_PERF],
               have ? current : "unknown", size);
    }
    if (s->replaced && level_is(CAS_TRC_INFO, kExitLevels, sizeof kExitLevels))
        record(88, "trace file %s cannot be used; using %s", s->file, s->used_file);
    return rc;
}
