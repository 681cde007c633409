// The frame of the security API: one-time initialisation, errors and their
// capture while several mechanisms are tried, trace, and buffer release.
#include <pthread.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ringlog/ringlog.h"
#include "sec_internal.h"

// Keeps one library-wide state, SEC_STATE, which sec__init fills once when sec__cts_init is first
// called. sec__error makes a failure the thread's current error. Capture then parks a thread's
// first failure under SEC_STATE's thread key, until retrieve makes it current again or clear drops
// it. The trace functions look up their category in sec__trace_levels and record nothing at level
// 0; for API and buffer records, levels below 8 give a short form and higher ones add values.
sec_library_state SEC_STATE;
static pthread_once_t sec__init_once_block = PTHREAD_ONCE_INIT;

static void sec__init() {
    // The mutex must exist before it can be locked; it is then held while the table's locks and
    // the configuration path are set up.
    pthread_mutex_init(&SEC_STATE.mutex, nullptr);
    pthread_mutex_lock(&SEC_STATE.mutex);
    for (auto& e : SEC_STATE.table) sec__lock_init(&e.lock);
    // Plug-ins are code this process runs: the configuration that names them
    // is taken from the environment only when the process is not privileged
    // by set-id.
    const char* cfg = secure_getenv("QV_SEC_CONFIG");
    struct stat st;
    // The first match wins: the environment value, then the /var/qv file if it exists, then the
    // /usr/sbin path, which is not tested for existence. A variable set to an empty string still
    // counts as set.
    if (cfg)
        SEC_STATE.config_path = strdup(cfg);
    else if (stat("/var/qv/cfg/qvsec.cfg", &st) == 0)
        SEC_STATE.config_path = strdup("/var/qv/cfg/qvsec.cfg");
    else
        SEC_STATE.config_path = strdup("/usr/sbin/telk/cfg/qvsec.cfg");
    pthread_mutex_unlock(&SEC_STATE.mutex);
    // sec__error_cleanup is the key's destructor, so a failure still parked when its thread ends
    // is freed. Without the key, capture, retrieve and clear skip their work.
    SEC_STATE.error_key_ok = pthread_key_create(&SEC_STATE.error_key, sec__error_cleanup) == 0;
    // The error current before trace registration is held and set again afterwards, so that
    // registering does not change what the caller sees.
    cu_error_t* pending = nullptr;
    cu_get_error_1(&pending);
    sec__trace_register_qvsec();
    cu_pset_error_1(pending);
    if (pending) cu_rel_error_1(pending);
}

// Concurrent first callers wait until sec__init has finished; later calls do nothing. sec__init
// must not call this itself, or it would wait for its own end.
void sec__cts_init() { pthread_once(&sec__init_once_block, sec__init); }

// Unset and empty variables both give an empty string; `set` tells them apart.
std::string sec__env(const char* name, bool* set) {
    const char* v = getenv(name);
    if (set) *set = v != nullptr;
    return v ? v : "";
}

// Returns pthread's error number, not a SEC_S code.
int sec__simple_init(pthread_mutex_t* mutex) { return pthread_mutex_init(mutex, nullptr); }

void sec__status_zero(sec_status_t status) {
    if (status) memset(status, 0, sizeof *status);
}

// ---- errors ----------------------------------------------------------------------

int sec__error(int code, int msg, ...) {
    // An id outside the table gets a fixed text, so the lookup stays in bounds; the id itself is
    // still passed on unchanged.
    const char* text = msg >= 0 && msg < SEC_MESSAGE_COUNT
                           ? sec__msg_table[msg]
                           : "Bad message id for message set qvsec_msg";
    va_list ap;
    va_start(ap, msg);
    cu_error_t* err = nullptr;
    cu_vpkg_error_1(&err, code, nullptr, SEC_CATALOGUE, 1, msg, text, ap);
    va_end(ap);
    if (err) {
        cu_pset_error_1(err);
        cu_rel_error_1(err);
    } else {
        // When no error object could be built, the code and message id are still recorded, with an
        // empty text.
        cu_set_error_1(code, nullptr, SEC_CATALOGUE, 1, msg, "");
    }
    // The code comes back so that callers can record a failure and return it in one statement.
    return code;
}

// The value is cut to 32 bits: 0x7f0012345678 is reported as 0x12345678.
int sec__arg_error(const char* routine, int position, uintptr_t value) {
    return sec__error(SEC_S_ARGS_ERR, 51, routine, position, unsigned(value));
}

namespace {
// Owned by the thread's slot once stored; `error` is released along with it by sec__error_cleanup.
struct saved_failure {
    int code;
    sec_status_desc status;
    cu_error_t* error;
};
}  // namespace

void sec__error_cleanup(void* p) {
    auto* s = static_cast<saved_failure*>(p);
    if (!s) return;
    if (s->error) cu_rel_error_1(s->error);
    free(s);
}

// The first failure wins: if 4 is captured and then 27, retrieve gives 4. A return of 0 therefore
// does not mean that this failure was stored.
int sec__error_capture(int code, sec_status_t status) {
    if (!SEC_STATE.error_key_ok) return 0;
    if (pthread_getspecific(SEC_STATE.error_key)) return 0;
    auto* s = static_cast<saved_failure*>(calloc(1, sizeof(saved_failure)));
    if (!s) return sec__error(SEC_S_MEMORY_ERR, 5);
    s->code = code;
    // With no status given, calloc's zeros are what retrieve will copy out.
    if (status) s->status = *status;
    cu_get_error_1(&s->error);
    if (pthread_setspecific(SEC_STATE.error_key, s) != 0) {
        // The slot did not take ownership, so the record is freed here.
        sec__error_cleanup(s);
        return sec__error(SEC_S_MEMORY_ERR, 5);
    }
    return 0;
}

// `*code` is written only when a failure was parked, so callers set it beforehand. The result is 0
// in every case.
int sec__error_retrieve(int* code, sec_status_t status) {
    sec__status_zero(status);
    if (!SEC_STATE.error_key_ok) {
        if (status) status->maj_stat = SEC_S_NO_ERROR_STORE;
        return 0;
    }
    auto* s = static_cast<saved_failure*>(pthread_getspecific(SEC_STATE.error_key));
    if (!s) return 0;
    *code = s->code;
    if (status) *status = s->status;
    // The error is made current before cleanup releases the record's hold on it, and the slot is
    // emptied before the free so that the thread's end cannot free it again.
    cu_pset_error_1(s->error);
    pthread_setspecific(SEC_STATE.error_key, nullptr);
    sec__error_cleanup(s);
    return 0;
}

// `status` is zeroed only when there was a failure to drop; otherwise it keeps its contents.
void sec__error_clear(sec_status_t status) {
    if (!SEC_STATE.error_key_ok) return;
    auto* s = static_cast<saved_failure*>(pthread_getspecific(SEC_STATE.error_key));
    if (!s) return;
    pthread_setspecific(SEC_STATE.error_key, nullptr);
    sec__error_cleanup(s);
    sec__status_zero(status);
}

// ---- trace -------------------------------------------------------------------------------

unsigned char sec__trace_levels[6];

void sec__trace_register_qvsec() {
    static tr_category_description_t cats[6] = {{0, "Errors", 0, 0}, {1, "Info", 0, 0},
                                                {2, "API", 0, 0},    {3, "Buffer", 0, 0},
                                                {4, "SVCTKN", 0, 0}, {5, "CTXTKN", 0, 0}};
    tr_register_component_1(SEC_TRACE_COMPONENT, sec__trace_levels, cats, 6);
}

void sec__trace_unregister_qvsec() { tr_unregister_component_1(SEC_TRACE_COMPONENT); }

// Packs the first data byte above a 24-bit length: byte 0x02 and length 300 give 0x0200012C. Null
// gives 0, and an empty buffer has type 0.
sec_trace_item sec__tb(const sec_buffer_desc* b) {
    if (!b) return {0, 4};
    uint32_t type = b->value && b->length > 0 ? *static_cast<const uint8_t*>(b->value) : 0;
    return {(type << 24) | (uint32_t(b->length) & 0xFFFFFFu), 4};
}

static void sec__trace_items(uint32_t id, const sec_trace_item* items, size_t n) {
    // Each item keeps its own width: pointers 8 bytes, words 4.
    uint8_t bytes[16][8];
    unsigned count = 0;
    const void* ptrs[16];
    int lens[16];
    for (size_t i = 0; i < n && count < 16; ++i, ++count) {
        // Items must be 4 or 8 wide: any other size is stored as a 32-bit word but recorded with
        // its own length.
        if (items[i].size == 8) {
            uint64_t v = items[i].value;
            memcpy(bytes[count], &v, 8);
        } else {
            uint32_t v = uint32_t(items[i].value);
            memcpy(bytes[count], &v, 4);
        }
        ptrs[count] = bytes[count];
        lens[count] = items[i].size;
    }
    // The record call takes its pointer and length pairs as separate arguments, hence one case per
    // count. Eight or more items land in the default, which records the first eight.
    switch (count) {
#define SEC_P(i) ptrs[i], lens[i]
        case 0:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 0);
            break;
        case 1:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 1, SEC_P(0));
            break;
        case 2:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 2, SEC_P(0), SEC_P(1));
            break;
        case 3:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 3, SEC_P(0), SEC_P(1), SEC_P(2));
            break;
        case 4:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 4, SEC_P(0), SEC_P(1), SEC_P(2), SEC_P(3));
            break;
        case 5:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 5, SEC_P(0), SEC_P(1), SEC_P(2), SEC_P(3),
                             SEC_P(4));
            break;
        case 6:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 6, SEC_P(0), SEC_P(1), SEC_P(2), SEC_P(3),
                             SEC_P(4), SEC_P(5));
            break;
        case 7:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 7, SEC_P(0), SEC_P(1), SEC_P(2), SEC_P(3),
                             SEC_P(4), SEC_P(5), SEC_P(6));
            break;
        default:
            tr_record_data_1(SEC_TRACE_COMPONENT, id, 8, SEC_P(0), SEC_P(1), SEC_P(2), SEC_P(3),
                             SEC_P(4), SEC_P(5), SEC_P(6), SEC_P(7));
            break;
#undef SEC_P
    }
}

// A routine owns the ids from its base: for 157, entry is 157 or, with values, 158; exit is 160,
// 161 with values, or 162 with a status too.
void sec__trace_entry(uint32_t base, std::initializer_list<sec_trace_item> items) {
    const int level = sec__trace_levels[SEC_TRC_API];
    if (level == 0) return;
    if (level < 8)
        tr_record_id_1(SEC_TRACE_COMPONENT, base);
    else
        sec__trace_items(base + 1, items.begin(), items.size());
}

void sec__trace_exit(uint32_t base, int result, sec_status_t status,
                     std::initializer_list<sec_trace_item> items) {
    const int level = sec__trace_levels[SEC_TRC_API];
    if (level == 0) return;
    if (level < 8) {
        tr_record_id_1(SEC_TRACE_COMPONENT, base + 3);
        return;
    }
    sec_trace_item v[8];
    size_t n = 0;
    v[n++] = sec__tw(uint32_t(result));
    // The result takes the first place, leaving room for seven items.
    for (const auto& i : items)
        if (n < 8) v[n++] = i;
    if (!status) {
        sec__trace_items(base + 4, v, n);
        return;
    }
    sec_trace_item s[8] = {v[0], sec__tw(status->maj_stat), sec__tw(status->min_stat),
                           sec__tw(status->mech_code)};
    size_t m = 4;
    // Starts at 1 because the result is already in s[0]. Four places remain, so of five items
    // passed the fifth is dropped.
    for (size_t i = 1; i < n && m < 8; ++i) s[m++] = v[i];
    sec__trace_items(base + 5, s, m);
    tr_record_strings_1(SEC_TRACE_COMPONENT, base + 5, 1, status->desc[0] ? status->desc : "-");
}

// Uses ids shared by all routines and tells them apart by name, unlike the per-routine ids of
// entry and exit. Numbers and strings go out as two records with the same id.
void sec__trace_routine_end(const char* name, int result, sec_status_t status) {
    const int level = sec__trace_levels[SEC_TRC_API];
    if (level == 0) return;
    if (level < 8) {
        tr_record_strings_1(SEC_TRACE_COMPONENT, 1, 1, name);
        return;
    }
    if (!status) {
        const sec_trace_item r = sec__tw(uint32_t(result));
        sec__trace_items(3, &r, 1);
        tr_record_strings_1(SEC_TRACE_COMPONENT, 3, 1, name);
        return;
    }
    const sec_trace_item v[4] = {sec__tw(uint32_t(result)), sec__tw(status->maj_stat),
                                 sec__tw(status->min_stat), sec__tw(status->mech_code)};
    sec__trace_items(4, v, 4);
    tr_record_strings_1(SEC_TRACE_COMPONENT, 4, 2, name, status->desc[0] ? status->desc : "-");
}

// A buffer shows only its type byte and length: the data may be a token,
// a signature or sealed data.
void sec__trace_buffer(const sec_buffer_desc* buffer) {
    const int level = sec__trace_levels[SEC_TRC_BUFFER];
    if (level == 0 || !buffer) return;
    const sec_trace_item t = sec__tb(buffer);
    if (level < 8) {
        const sec_trace_item first = sec__tw(uint32_t(t.value >> 24));
        sec__trace_items(5, &first, 1);
    } else {
        // The length comes from the buffer itself, since the packed form holds only its low 24
        // bits.
        const sec_trace_item v[2] = {sec__tw(uint32_t(t.value >> 24)),
                                     sec__tw(uint32_t(buffer->length))};
        sec__trace_items(6, v, 2);
    }
}

// Records only a token whose magic is wrong, giving its address and the value found; a good one
// leaves no trace.
void sec__trace_service_token(const sec_service_token* token) {
    if (sec__trace_levels[SEC_TRC_SVCTKN] == 0 || !token || token->magic == SEC_SERVICE_MAGIC)
        return;
    const sec_trace_item v[2] = {sec__tp(token), sec__tw(token->magic)};
    sec__trace_items(7, v, 2);
}

void sec__trace_context_token(const sec_context_token* token) {
    if (sec__trace_levels[SEC_TRC_CTXTKN] == 0 || !token || token->magic == SEC_CONTEXT_MAGIC)
        return;
    const sec_trace_item v[2] = {sec__tp(token), sec__tw(token->magic)};
    sec__trace_items(8, v, 2);
}

// libmsgguard's, when the program has it.
#pragma weak sec__release_handed_out

int sec_release_buffer(sec_buffer_t buffer) {
    // Must come before the release, because sec__tb reads the buffer's first byte.
    sec__trace_entry(157, {sec__tp(buffer), sec__tb(buffer)});
    // A descriptor that message security handed out (a host token) goes
    // with its value; any other is the caller's, left empty.
    if (buffer && !(sec__release_handed_out && sec__release_handed_out(buffer))) {
        // The weak function's address is null when the program lacks it, so it is tested before
        // the call. The value must come from malloc; clearing the fields means a second release of
        // this descriptor frees nothing.
        free(buffer->value);
        buffer->value = nullptr;
        buffer->length = 0;
    }
    // The buffer is not passed, as its descriptor may be gone by now.
    sec__trace_exit(157, 0, nullptr);
    return 0;
}
