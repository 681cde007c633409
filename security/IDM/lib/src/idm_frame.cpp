// The frame of usermapper: one-time set-up, errors, trace, and the file
// stamps and trust check shared by the map files and the cluster map.
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "idm_internal.h"
#include "ringlog/ringlog.h"

// Provides what the rest of the library leans on: one-time set-up, error recording, file stamps
// with an ownership check, and trace records. The error helpers funnel into idm__error, which
// leaves the error with the thread and hands the code back, so a caller can return it directly.
// Readers of a file keep a clock value and a stamp, and later compare stamps to decide whether to
// read again. The trace functions share idm__trace_levels, indexed by category, where zero
// switches a category off.
void idm__native_init();

namespace {

pthread_once_t idm_once = PTHREAD_ONCE_INIT;

void register_trace() {
    // The ids follow the IDM_TRC_ constants, which index the level array handed over with them.
    static tr_category_description_t cats[5] = {{0, "Error", 0, 0},
                                                {1, "API", 0, 0},
                                                {2, "Mapping", 0, 0},
                                                {3, "Milestone", 0, 0},
                                                {4, "Diag", 0, 0}};
    // The caller's pending error survives the registration.
    cu_error_t* pending = nullptr;
    cu_get_error_1(&pending);
    tr_register_component_1(IDM_TRACE_COMPONENT, idm__trace_levels, cats, 5);
    cu_pset_error_1(pending);
    if (pending) cu_rel_error_1(pending);
}

// Trace goes first, so the later steps find the component registered. None of these steps may call
// idm__init: a nested pthread_once on the same control would wait for itself.
void init_once() {
    register_trace();
    idm__native_init();
    sec__idm_clmap_init();
}

}  // namespace

void idm__init() { pthread_once(&idm_once, init_once); }

// ---- errors ----------------------------------------------------------------------

int idm__error(int code, int msg, ...) {
    // Numbers 0 to 61 can index the table; 62, a negative number or an empty slot gets the
    // fallback text, which takes no arguments.
    const char* text = msg >= 0 && msg < IDM_MESSAGE_COUNT && idm__msg_table[msg]
                           ? idm__msg_table[msg]
                           : "Bad message id for message set qvidm_msg";
    // The arguments are not checked here: their number and types must match the message's
    // conversions.
    va_list ap;
    va_start(ap, msg);
    cu_error_t* err = nullptr;
    cu_vpkg_error_1(&err, code, nullptr, IDM_CATALOGUE, 1, msg, text, ap);
    va_end(ap);
    if (err) {
        cu_pset_error_1(err);
        cu_rel_error_1(err);
    } else {
        // Without an error object the code and message number are still recorded, but the text and
        // arguments are lost.
        cu_set_error_1(code, nullptr, IDM_CATALOGUE, 1, msg, "");
    }
    if (idm__trace_levels[IDM_TRC_ERROR])
        tr_record_error_1(IDM_TRACE_COMPONENT, 1, "idm__error", __LINE__, __FILE__, nullptr);
    return code;
}

// Only the low 32 bits of the value reach the message: 0x7f0000001000 is passed as 0x1000.
int idm__arg_error(const char* routine, int position, uintptr_t value) {
    return idm__error(SEC_S_ARGS_ERR, 7, routine, position, unsigned(value));
}

int idm__memory_error(const char* routine, long size) {
    return idm__error(SEC_S_MEMORY_ERR, 11, routine, int(size));
}

// ---- files -----------------------------------------------------------------------

idm_file_stamp idm__stamp_of(const struct stat& st) {
    // read_clock_ns stays 0 here. The caller sets it from a clock value taken before the read;
    // left at 0, any modification time since the epoch would count as racy.
    idm_file_stamp s{};
    s.present = true;
    s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.size = int64_t(st.st_size);
    s.ino = uint64_t(st.st_ino);
    s.dev = uint64_t(st.st_dev);
    return s;
}

// Two absent files are equal. The read clock is left out, since it describes the read and not the
// file; inode and device reveal a replacement of equal size and times.
bool idm__same_file(const idm_file_stamp& a, const idm_file_stamp& b) {
    if (a.present != b.present) return false;
    if (!a.present) return true;
    return a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns && a.size == b.size &&
           a.ino == b.ino && a.dev == b.dev;
}

int64_t idm__coarse_now_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool idm__racy(const idm_file_stamp& read) {
    if (!read.present) return false;
    // File times come from the same coarse clock: a write in the tick of the
    // read (or later, with finer file times) may carry the time already seen.
    static const int64_t tick = [] {
        struct timespec r {};
        clock_getres(CLOCK_REALTIME_COARSE, &r);
        const int64_t ns = int64_t(r.tv_sec) * 1000000000 + r.tv_nsec;
        return ns > 0 ? ns : 10000000;
    }();
    // With a tick of 4 ms and a read at 100 ms, a modification time of 92 ms or later is racy. A
    // time in the future stays racy until a read comes more than two ticks after it.
    return read.mtime_ns >= read.read_clock_ns - 2 * tick;
}

// Callers pass the fstat of the open descriptor, so the file checked is the one read even if the
// name is replaced. Mode 0644 passes for an accepted owner, 0664 does not.
bool idm__trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// ---- trace -----------------------------------------------------------------------

unsigned char idm__trace_levels[5];

// Each traced routine owns a block of ids from its base: +0 plain entry, +1 entry with texts, +3
// plain exit, +4 exit with result. Levels below 8 get the plain forms.
void idm__trace_entry(uint32_t base, std::initializer_list<const char*> texts) {
    const int level = idm__trace_levels[IDM_TRC_API];
    if (level == 0) return;
    if (level < 8 || texts.size() == 0) {
        tr_record_id_1(IDM_TRACE_COMPONENT, base);
        return;
    }
    // The record call takes four strings, so unused places hold "-" and texts past the fourth are
    // dropped.
    const char* t[4] = {"-", "-", "-", "-"};
    unsigned n = 0;
    for (const char* s : texts)
        if (n < 4) t[n++] = s && *s ? s : "-";
    tr_record_strings_1(IDM_TRACE_COMPONENT, base + 1, n, t[0], t[1], t[2], t[3]);
}

void idm__trace_exit(uint32_t base, int result) {
    const int level = idm__trace_levels[IDM_TRC_API];
    if (level == 0) return;
    if (level < 8)
        tr_record_id_1(IDM_TRACE_COMPONENT, base + 3);
    else
        tr_record_int32_1(IDM_TRACE_COMPONENT, base + 4, result);
}

// The callers have already tested the trace level.
static void trace_tokens(int count, char* const* tokens) {
    for (int i = 0; tokens && i < count; ++i)
        tr_record_strings_1(IDM_TRACE_COMPONENT, 136, 1, tokens[i] && *tokens[i] ? tokens[i] : "-");
}

void idm__trace_rule(const sec_idm_rule_desc* r) {
    if (idm__trace_levels[IDM_TRC_MAPPING] == 0 || !r) return;
    const uint32_t words[2] = {r->state, uint32_t(r->token_count)};
    tr_record_data_1(IDM_TRACE_COMPONENT, 133, 1, words, int(sizeof words));
    tr_record_strings_1(IDM_TRACE_COMPONENT, 133, 2, r->kind && *r->kind ? r->kind : "-",
                        r->registry && *r->registry ? r->registry : "-");
    trace_tokens(r->token_count, r->tokens);
    // The value is passed on as a C string and must end in NUL; the length only tells whether
    // there is one.
    const char* mapped = r->mapped && r->mapped->value && r->mapped->length > 0
                             ? static_cast<const char*>(r->mapped->value)
                             : "-";
    tr_record_strings_1(IDM_TRACE_COMPONENT, 135, 1, *mapped ? mapped : "-");
}

void idm__trace_identity(const sec_idm_identity_desc* id) {
    if (idm__trace_levels[IDM_TRC_MAPPING] == 0 || !id) return;
    tr_record_int32_1(IDM_TRACE_COMPONENT, 134, id->token_count);
    tr_record_strings_1(IDM_TRACE_COMPONENT, 134, 2, id->kind && *id->kind ? id->kind : "-",
                        id->registry && *id->registry ? id->registry : "-");
    trace_tokens(id->token_count, id->tokens);
}

void idm__trace_diag(uint32_t id, const char* text, int value) {
    if (idm__trace_levels[IDM_TRC_DIAG] == 0) return;
    // The value and the text go out as two records under the same id.
    tr_record_int32_1(IDM_TRACE_COMPONENT, id, value);
    tr_record_strings_1(IDM_TRACE_COMPONENT, id, 1, text && *text ? text : "-");
}
