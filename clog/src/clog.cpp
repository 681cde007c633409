// libauditpost: the handle, the log resource "CLOG" and its template, and
// the record path (one session, one validation, one AddRecord per record).
#include "clog/clog.h"

#include <errno.h>
#include <locale.h>
#include <nl_types.h>
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clog_texts.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"
#include "resclient/mc_api.h"
#include "ringlog/ringlog.h"

// The state behind one handle. clog_init allocates it with calloc, so unset pointers are null, and
// freeHandle releases it with the C functions. _lock covers short reads and changes of fields,
// while _rec_lock covers a whole delivery. Where both are needed, _rec_lock is taken first and
// _lock inside it; taking them the other way round could deadlock with a record in progress.
struct qv_clog {
    char* _compID;
    char* _messageCatalog;
    int32_t _messageSet;
    // The single session slot: null means that no session is open, and openSession reuses whatever
    // it finds here.
    mc_sess_hndl_t _viz_session;
    qv_resource_handle_t _auditlog_hndl;
    // Non-zero after a failed enumeration of the log class. The next record then skips validation
    // and looks the log up again.
    uint8_t _auditlog_hndl_is_invalid;
    uint32_t _auditlog_template_id;
    uint64_t _nodeId;
    char* _lppName;
    uint32_t _apiversion;
    // One bit for each message type, with the enum's own values as bits: 1, 2 and 4.
    unsigned long _msg_mask;
    cu_error_t* _pError;
    // A catalogue that is not open is (nl_catd)-1, not null, so the zero fill of calloc is not
    // enough and clog_init sets it explicitly.
    nl_catd _msg_catalog_hndl;
    uint32_t _error_log_template_id;
    void* _detailed_data;
    size_t _detailed_data_size;
    pthread_mutex_t _lock;
    // Held by a record from its session start to its session end: the
    // handle has one session slot, and two threads recording through it
    // must not end each other's session.
    pthread_mutex_t _rec_lock;
    // Records that could not be delivered (they are traced with their text).
    unsigned long _dropped;
};

namespace {

using namespace clogtext;

// Start refusals that may be repeated at once.
constexpr int kSessionRefused = 2;
constexpr int kSessionBusy = 19;

constexpr char kComponent[] = "_CLG";
constexpr char kLogName[] = "CLOG";
constexpr char kLogClass[] = "Zyb.AuditLog";
constexpr char kTemplateClass[] = "Zyb.AuditLogTemplate";
constexpr char kFormat[] = "[%s] %s";
constexpr uint32_t kErrPermission = 0x40010;
constexpr uint32_t kErrNotRunning = 0x4000a;
constexpr int kSelectionRoom = 255;
// One byte more than the longest text, for the terminating null: 512.
constexpr size_t kMessageRoom = CLOG_MAX_MESSAGE + 1;

// Guards the handle count and the registration flag together, so that the first start and the last
// end cannot overlap.
pthread_mutex_t gLibLock = PTHREAD_MUTEX_INITIALIZER;
bool gInitialised = false;
std::atomic<long> gHandles{0};
tr_detail_level_t gLevels[1];
tr_category_description_t gCategories[1] = {{0, "Info", 1, 0}};

// Keeps null pointers away from %s, for which passing null is undefined.
const char* str(const char* s) { return s != nullptr ? s : "(null)"; }

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    // Returns before any formatting while the level is zero. A line that is formatted is cut at
    // 1023 bytes.
    if (gLevels[0] == 0) return;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // The finished line may hold texts from outside: it is an argument.
    tr_record_fmt_string_1(kComponent, uint32_t(-1), "%s", line);
}

struct Guard {
    pthread_mutex_t& m;
    explicit Guard(pthread_mutex_t& mu) : m(mu) { pthread_mutex_lock(&m); }
    ~Guard() { pthread_mutex_unlock(&m); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

bool valid(const qv_clog* h) { return h != nullptr && h->_apiversion == 1; }

// The types are bit values but are compared whole, so a combination such as 3 (error and warning)
// is refused.
bool validType(int t) { return t == CLOG_ERROR_MSG || t == CLOG_WARNING_MSG || t == CLOG_INFO_MSG; }

// Whether a valid type's bit is set in the handle's mask.
bool enabled(qv_clog* h, int type) {
    Guard g(h->_lock);
    return (h->_msg_mask & unsigned(type)) != 0;
}

// Hands the id back, so that a caller can set the error and return its code in one statement.
int setThreadError(int id, int msg) {
    cu_set_error_1(id, nullptr, kCatalogue, kSet, msg, text(msg));
    return id;
}

// The thread's current error becomes the handle's.
void storeError(qv_clog* h) {
    // The handle keeps one error at a time: the previous one is released when a new one arrives.
    // Do not call this with _lock held, because the mutex is not recursive and the thread would
    // wait for itself.
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    Guard g(h->_lock);
    if (h->_pError != nullptr) cu_rel_error_1(h->_pError);
    h->_pError = e;
}

// Each call must be paired with one libraryEnd. clog_init does so on its failure paths and
// clog_fini for a finished handle.
void libraryStart() {
    pthread_mutex_lock(&gLibLock);
    ++gHandles;
    if (!gInitialised) {
        int rc = tr_register_component_1(kComponent, gLevels, gCategories, 1);
        // A failed registration does not fail the handle. The flag is set all the same, so
        // registration is not tried again until the count has dropped to zero.
        if (rc != 0) trace("tr_register_component_1 failed: %d", rc);
        gInitialised = true;
    }
    pthread_mutex_unlock(&gLibLock);
}

// The last handle to go unregisters the component and clears the flag, so a later clog_init in the
// same process registers it afresh.
void libraryEnd() {
    pthread_mutex_lock(&gLibLock);
    if (gHandles > 0) --gHandles;
    if (gHandles <= 0 && gInitialised) {
        tr_unregister_component_1(kComponent);
        gInitialised = false;
    }
    pthread_mutex_unlock(&gLibLock);
}

void traceResponseError(const char* call, const mc_errnum_t& e) {
    trace("%s: error 0x%x %s", call, unsigned(e.mc_errnum), str(e.mc_error_msg));
}

// ---------------------------------------------------------------- sessions

int openSession(qv_clog* h) {
    int rc = 0;
    {
        // Checked under the lock: two threads that both found no session
        // would each start one, and the one overwritten would never end.
        Guard g(h->_lock);
        // An open session counts as success, so a caller that needs one of its own must first make
        // sure that the slot is empty.
        if (h->_viz_session != nullptr) return 0;
        // At most three starts, with no pause between them. A result other than the two repeatable
        // ones ends the loop at once.
        for (int attempt = 0; attempt < 3; ++attempt) {
            rc = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &h->_viz_session);
            if (rc == 0) return 0;
            if (rc != kSessionRefused && rc != kSessionBusy) break;
        }
        // Whatever a failed start left in the slot must not be taken for an open session by the
        // next call.
        h->_viz_session = nullptr;
    }
    // The guarded block has ended by now, because storeError takes the same lock.
    trace("mc_start_session_2 failed: %d", rc);
    storeError(h);
    return rc;
}

// Does nothing on an empty slot, so a caller may use it without knowing whether a session was
// opened.
void endSession(qv_clog* h) {
    if (h->_viz_session == nullptr) return;
    if (mc_end_session_1(h->_viz_session) != 0) {
        trace("mc_end_session_1 failed");
        storeError(h);
        return;
    }
    Guard g(h->_lock);
    h->_viz_session = nullptr;
}

// ------------------------------------------------- the log and its template

// "Name == "CLOG"" and "Subsystem=="CLOG" & TemplateId=0"; names go in
// quoted as literals of the expression language.
std::string logSelection() {
    // The quoted name is a separate allocation that is freed here. An empty result means that
    // quoting failed, and callers then return CLOG_VIZ_ERROR without asking the hub.
    char* q = cu_quote_expr_string_1(kLogName);
    if (q == nullptr) return {};
    char buf[kSelectionRoom];
    std::snprintf(buf, sizeof buf, "Name == %s", q);
    std::free(q);
    return buf;
}

std::string templateSelection(uint32_t id) {
    char* q = cu_quote_expr_string_1(kLogName);
    if (q == nullptr) return {};
    char buf[kSelectionRoom];
    std::snprintf(buf, sizeof buf, "Subsystem==%s & TemplateId=%u", q, unsigned(id));
    std::free(q);
    return buf;
}

// The attribute borrows both pointers and copies neither text, so the strings must outlive the
// call that uses the attribute. The casts only satisfy the structure's non-const members.
mc_attribute_t textAttr(const char* name, const char* value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = QV_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<char*>(value);
    return a;
}

mc_attribute_t u32Attr(const char* name, uint32_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = QV_UINT32;
    a.mc_at_value.val_uint32 = value;
    return a;
}

// Structured data of `n` elements, zero-filled; free with std::free.
qv_structured_data_t* newSd(uint32_t n) {
    // The structure already contains one element, so six elements need its own size plus five
    // more. n must be at least 1: the subtraction is unsigned and would wrap at 0.
    size_t size = sizeof(qv_structured_data_t) + (n - 1) * sizeof(qv_structured_data_element_t);
    auto* sd = static_cast<qv_structured_data_t*>(std::calloc(1, size));
    if (sd != nullptr) sd->element_count = n;
    return sd;
}

// Only the pointer is stored. The text must stay alive until the hub call has returned, and
// freeing the structured data does not free it.
void setText(qv_structured_data_t* sd, uint32_t i, const char* v) {
    sd->elements[i].data_type = QV_CHAR_PTR;
    sd->elements[i].value.ptr_char = const_cast<char*>(v);
}
void setU32(qv_structured_data_t* sd, uint32_t i, uint32_t v) {
    sd->elements[i].data_type = QV_UINT32;
    sd->elements[i].value.val_uint32 = v;
}

// One of the template's field definitions (seven elements).
qv_structured_data_t* fieldDefinition(int name, int display, int description) {
    // The display and description texts go in twice, as message number and as literal text. The
    // caller frees the result; null means that there was no memory.
    qv_structured_data_t* sd = newSd(7);
    if (sd == nullptr) return nullptr;
    setText(sd, 0, text(name));
    setU32(sd, 1, QV_CHAR_PTR);
    setU32(sd, 2, uint32_t(display));
    setText(sd, 3, text(display));
    setU32(sd, 4, uint32_t(description));
    setText(sd, 5, text(description));
    setU32(sd, 6, 0);
    return sd;
}

// A define's result: 0, or 11 for a failed call or an error answer.
int define(qv_clog* h, const char* cls, const mc_attribute_t* attrs, uint32_t count,
           qv_resource_handle_t* handle) {
    // A call has three ways to fail here: the call itself, no response at all, or an error inside
    // the response. The caller's handle is written only on success, and may be null when it is not
    // wanted.
    mc_define_rsrc_rsp_t* r = nullptr;
    if (mc_define_resource_bp_1(h->_viz_session, &r, cls, attrs, count, nullptr) != 0) {
        trace("mc_define_resource_bp_1 %s failed", cls);
        storeError(h);
        return CLOG_VIZ_ERROR;
    }
    int rc = 0;
    if (r == nullptr) {
        rc = CLOG_VIZ_ERROR;
    } else if (r->mc_error.mc_errnum != 0) {
        traceResponseError("mc_define_resource_bp_1", r->mc_error);
        rc = CLOG_VIZ_ERROR;
    } else if (handle != nullptr) {
        *handle = r->mc_rsrc_hndl;
    }
    // Freed only after the handle has been copied out, and on the error answers too.
    if (r != nullptr) mc_free_response_1(r);
    if (rc == 0) trace("defined %s", cls);
    return rc;
}

// A define that another program may have made since the look-up (both found
// none, and the hub refuses the second): the look-up is made again.
constexpr int kDefineRefused = -1;

// One look-up and, if nothing was found, one define. Returns 0 when the template exists,
// kDefineRefused when the define failed, and a CLOG code for the rest.
int ensureTemplateOnce(qv_clog* h) {
    const std::string sel = templateSelection(0);
    if (sel.empty()) return CLOG_VIZ_ERROR;
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(h->_viz_session, &r, &n, kTemplateClass, sel.c_str()) != 0) {
        trace("mc_enumerate_resources_bp_1 %s failed", kTemplateClass);
        storeError(h);
        return CLOG_VIZ_ERROR;
    }
    int rc = 0;
    uint32_t found = 0;
    // An answer may have several parts, each with its own error and handle count. The counts are
    // added up, and the first error stops the loop but not the release of the response.
    for (uint32_t i = 0; i < n && rc == 0; ++i) {
        if (r[i].mc_error.mc_errnum != 0) {
            traceResponseError("mc_enumerate_resources_bp_1", r[i].mc_error);
            rc = CLOG_VIZ_ERROR;
        }
        found += r[i].mc_rsrc_handle_count;
    }
    if (r != nullptr) mc_free_response_1(r);
    if (rc != 0) return rc;
    // With several matches there is no telling which one applies, so nothing is chosen or created.
    if (found > 1) return CLOG_INTERNAL_ERROR;
    if (found == 0) {
        qv_structured_data_t* fields[2] = {
            fieldDefinition(kMsgCompName, kMsgCompDisplay, kMsgCompDescription),
            fieldDefinition(kMsgTextName, kMsgTextDisplay, kMsgTextDescription)};
        // Has the shape of a qv_array_t with room for two values, so the array can live on the
        // stack. The cast below depends on this member order.
        struct {
            qv_uint32_t count, pad;
            qv_value_t v[2];
        } array{};
        array.count = 2;
        array.v[0].ptr_sd = fields[0];
        array.v[1].ptr_sd = fields[1];
        if (fields[0] == nullptr || fields[1] == nullptr) {
            rc = CLOG_ALLOC_FAILURE;
        } else {
            mc_attribute_t attrs[5] = {u32Attr("TemplateId", 0),
                                       textAttr("Subsystem", kLogName),
                                       {},
                                       u32Attr("FormatMessageId", 0),
                                       textAttr("FormatMessageText", kFormat)};
            attrs[2].mc_at_name = const_cast<char*>("FieldDefinitions");
            attrs[2].mc_at_dtype = QV_SD_PTR_ARRAY;
            attrs[2].mc_at_value.ptr_array = reinterpret_cast<qv_array_t*>(&array);
            rc = define(h, kTemplateClass, attrs, 5, nullptr);
        }
        // The attributes point into these definitions, so they are freed only after the define has
        // returned. If one allocation failed, its pointer is null and std::free ignores it.
        std::free(fields[0]);
        std::free(fields[1]);
        // Lack of memory is reported at once, since a second look-up would not cure it. A failed
        // define is worth one more look-up.
        if (rc == CLOG_ALLOC_FAILURE) return CLOG_VIZ_ERROR;
        if (rc != 0) return kDefineRefused;
    }
    Guard g(h->_lock);
    h->_auditlog_template_id = 0;
    return 0;
}

int ensureTemplate(qv_clog* h) {
    // If two programs both find no template and the other one defines it first, this define is
    // refused, and the second pass finds the other's template. A second refusal becomes
    // CLOG_VIZ_ERROR, so kDefineRefused does not leave this function.
    int rc = ensureTemplateOnce(h);
    if (rc == kDefineRefused) rc = ensureTemplateOnce(h);
    return rc == kDefineRefused ? CLOG_VIZ_ERROR : rc;
}

int lookupLogOnce(qv_clog* h) {
    // The hub is asked through the session in the handle's slot, so the caller must have opened
    // one.
    const std::string sel = logSelection();
    if (sel.empty()) return CLOG_VIZ_ERROR;
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(h->_viz_session, &r, &n, kLogClass, sel.c_str()) != 0) {
        trace("mc_enumerate_resources_bp_1 %s failed", kLogClass);
        h->_auditlog_hndl_is_invalid = 1;
        storeError(h);
        return CLOG_VIZ_ERROR;
    }
    uint32_t errnum = 0;
    std::string answer;
    uint32_t found = 0;
    qv_resource_handle_t handle{};
    for (uint32_t i = 0; i < n; ++i) {
        // Only the first error decides the result. Its text is copied into a std::string because
        // the response is freed before the text is used.
        if (r[i].mc_error.mc_errnum != 0 && errnum == 0) {
            errnum = r[i].mc_error.mc_errnum;
            answer = str(r[i].mc_error.mc_error_msg);
            traceResponseError("mc_enumerate_resources_bp_1", r[i].mc_error);
        }
        for (uint32_t k = 0; k < r[i].mc_rsrc_handle_count; ++k) {
            // The first handle is kept but counting goes on, so that duplicates are noticed below.
            if (found == 0) handle = r[i].mc_rsrc_handles[k];
            ++found;
        }
    }
    if (r != nullptr) mc_free_response_1(r);
    if (errnum == kErrPermission) {
        h->_auditlog_hndl_is_invalid = 1;
        // The hub's answer is an insert, never a format.
        cu_set_error_1(CLOG_VIZ_PERM_DENIED, nullptr, kCatalogue, kSet, -1, "%s", answer.c_str());
        storeError(h);
        return CLOG_VIZ_PERM_DENIED;
    }
    // This code gets its own result, so that callers can tell a missing connection from a refusal
    // or another error.
    if (errnum == kErrNotRunning) {
        h->_auditlog_hndl_is_invalid = 1;
        setThreadError(1, kMsgConnection);
        storeError(h);
        return CLOG_VIZ_CONN_ERROR;
    }
    if (errnum != 0) {
        h->_auditlog_hndl_is_invalid = 1;
        return CLOG_VIZ_ERROR;
    }
    if (found > 1) {
        h->_auditlog_hndl_is_invalid = 1;
        return CLOG_INTERNAL_ERROR;
    }
    // No log yet: it is defined with the library's own catalogue and set, and the define fills in
    // the handle. A failure asks lookupLog for one more pass.
    if (found == 0) {
        const mc_attribute_t attrs[4] = {
            textAttr("Name", kLogName), textAttr("MessageCatalog", kCatalogue),
            u32Attr("MessageSet", kSet), u32Attr("DescriptionId", kMsgDescription)};
        if (define(h, kLogClass, attrs, 4, &handle) != 0) return kDefineRefused;
    }
    {
        // The handle and its flag change together under the lock that clog_rec_v holds when it
        // reads the flag.
        Guard g(h->_lock);
        h->_auditlog_hndl = handle;
        h->_auditlog_hndl_is_invalid = 0;
    }
    // Whatever went wrong with the template, including duplicates, is reported as CLOG_VIZ_ERROR.
    return ensureTemplate(h) == 0 ? 0 : CLOG_VIZ_ERROR;
}

int lookupLog(qv_clog* h) {
    int rc = lookupLogOnce(h);
    if (rc == kDefineRefused) rc = lookupLogOnce(h);
    return rc == kDefineRefused ? CLOG_VIZ_ERROR : rc;
}

// Finds or creates the log and its template through a session of its own.
int locateLog(qv_clog* h) {
    // The slot must be empty on entry. Otherwise openSession would reuse the caller's session and
    // the end below would close it under the caller.
    if (openSession(h) != 0) return CLOG_VIZ_CONN_ERROR;
    const int rc = lookupLog(h);
    endSession(h);
    return rc;
}

// ------------------------------------------------------------ catalogues

int openCatalogue(qv_clog* h, const char* name) {
    nl_catd cat = reinterpret_cast<nl_catd>(-1);
    // Two ways to open: with a UTF-8 form of the current message locale when UTF-8 is assumed, or
    // else with plain catopen. If no UTF-8 locale is found, the descriptor stays -1 and the
    // failure is handled below.
    if (cu_utf8_is_assumed_1()) {
        char* utf8 = nullptr;
        const char* current = setlocale(LC_MESSAGES, nullptr);
        cu_get_utf8_locale_1(current != nullptr ? current : "C", &utf8);
        if (utf8 != nullptr) {
            cat = cu_catopen_1(utf8, name, 1);
            cu_rel_utf8_locale_1(utf8);
        }
    } else {
        do {
            // Cleared before each try, so that an EINTR left from an earlier call cannot keep the
            // loop going.
            errno = 0;
            cat = catopen(name, NL_CAT_LOCALE);
        } while (cat == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
    }
    // Up to here the handle is untouched, so after a failure the previous catalogue and its name
    // remain in use.
    if (cat == reinterpret_cast<nl_catd>(-1)) {
        trace("catopen %s failed: %s", name, std::strerror(errno));
        return CLOG_INVALID_CATALOG;
    }
    char* copy = strdup(name);
    if (copy == nullptr) {
        catclose(cat);
        return CLOG_ALLOC_FAILURE;
    }
    // The swap happens under the lock that clog_rec_v holds while it formats with a catalogue
    // text. Closing the old catalogue outside it could take that text away in mid-use.
    Guard g(h->_lock);
    std::free(h->_messageCatalog);
    h->_messageCatalog = copy;
    if (h->_msg_catalog_hndl != reinterpret_cast<nl_catd>(-1)) catclose(h->_msg_catalog_hndl);
    h->_msg_catalog_hndl = cat;
    return 0;
}

// Shared by both id setters: the member pointer selects the string to replace, and `invalid` is
// the code for a refused value.
int setId(qv_clog* h, char* qv_clog::*field, const char* value, int invalid) {
    // The limit is inclusive and counts bytes: 15 pass, 16 are refused. A refused value leaves the
    // old id in place.
    if (value == nullptr || std::strlen(value) > CLOG_MAX_ID_LENGTH) return invalid;
    Guard g(h->_lock);
    std::free(h->*field);
    h->*field = strdup(value);
    return h->*field != nullptr ? 0 : CLOG_ALLOC_FAILURE;
}

// Also used on a half-built handle from clog_init: unset strings are null and an unopened
// catalogue is -1. It ends no session and takes no lock, so the session must be gone and no other
// thread may still use the handle.
void freeHandle(qv_clog* h) {
    if (h->_msg_catalog_hndl != reinterpret_cast<nl_catd>(-1)) catclose(h->_msg_catalog_hndl);
    if (h->_pError != nullptr) cu_rel_error_1(h->_pError);
    std::free(h->_compID);
    std::free(h->_lppName);
    std::free(h->_messageCatalog);
    std::free(h->_detailed_data);
    pthread_mutex_destroy(&h->_lock);
    pthread_mutex_destroy(&h->_rec_lock);
    std::free(h);
}

// A text that vsnprintf cut at `room` - 1 bytes (it wanted `wanted`) ends
// before a character that the cut split, not inside it.
void cutToCharacter(char* text, int wanted, size_t room) {
    // vsnprintf returns the length it wanted without the null, so with room for 512 a result of
    // 511 fits and 512 was cut. A negative result is left alone.
    if (wanted < 0 || size_t(wanted) < room) return;
    // The walk goes back over continuation bytes to the last lead byte, whose value gives the
    // character's length. With 511 bytes kept, a three-byte character starting at 508 ends exactly
    // at 511 and stays. One starting at 509 would need 512, so the text ends at 509 instead.
    const size_t kept = room - 1;
    size_t start = kept;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return;
    --start;  // the last character's first byte
    const unsigned char lead = static_cast<unsigned char>(text[start]);
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 1;
    if (start + length > kept) text[start] = '\0';
}

// The record could not be delivered: traced with its text, and counted.
int dropped(qv_clog* h, const char* message, int rc) {
    // The new count is copied under the lock, so that the trace shows this record's own number
    // even when other threads lose records too. The result code passes through unchanged for the
    // caller to return.
    unsigned long n;
    {
        Guard g(h->_lock);
        n = ++h->_dropped;
    }
    trace("record not delivered (result %d, %lu lost): [%s] %s", rc, n, str(h->_compID), message);
    return rc;
}

int deliver(qv_clog* h, const qv_structured_data_t* record, const char* message) {
    // Held to the end, so records through one handle go out one at a time; threads that want to
    // record in parallel need handles of their own.
    Guard g(h->_rec_lock);
    if (openSession(h) != 0) return dropped(h, message, CLOG_VIZ_CONN_ERROR);
    mc_rsrc_hndl_rsp_t* v = nullptr;
    qv_uint32_t vn = 0;
    const qv_resource_handle_t handle = h->_auditlog_hndl;
    // The log can have been removed since the last record, so its stored handle is checked with
    // the hub first. A failed call, an empty answer and an error answer all count as unknown.
    bool known = h->_auditlog_hndl_is_invalid == 0;
    if (known) {
        const int vrc = mc_validate_rsrc_hndl_bp_1(h->_viz_session, &v, &vn, &handle, 1);
        known = vrc == 0 && v != nullptr && vn > 0 && v[0].mc_error.mc_errnum == 0;
        if (v != nullptr) mc_free_response_1(v);
    }
    if (!known) {
        // locateLog opens and ends a session in the same slot, so this one is ended first and a
        // fresh one is opened after the look-up.
        endSession(h);
        int rc = locateLog(h);
        if (rc != 0) {
            // Three hub results pass through unchanged; any other, such as the one for duplicate
            // logs, becomes CLOG_INTERNAL_ERROR.
            if (rc != CLOG_VIZ_CONN_ERROR && rc != CLOG_VIZ_PERM_DENIED && rc != CLOG_VIZ_ERROR)
                rc = CLOG_INTERNAL_ERROR;
            return dropped(h, message, rc);
        }
        if (openSession(h) != 0) return dropped(h, message, CLOG_VIZ_CONN_ERROR);
    }
    mc_action_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    // The handle is read from the structure again, because a look-up above may have replaced it.
    const int arc =
        mc_invoke_action_bp_1(h->_viz_session, &r, &n, h->_auditlog_hndl, "AddRecord", record);
    // The thread's error is fetched before the session is ended, since that makes further library
    // calls which could replace it.
    if (arc != 0) storeError(h);
    endSession(h);
    int rc = 0;
    if (arc != 0) {
        trace("mc_invoke_action_bp_1 AddRecord failed: %d", arc);
        rc = CLOG_VIZ_ERROR;
    } else if (r == nullptr || n == 0) {
        // A call that succeeds without an answer does not show that the record was added, so it
        // counts as lost.
        rc = CLOG_VIZ_ERROR;
    } else if (r[0].mc_error.mc_errnum != 0) {
        traceResponseError("AddRecord", r[0].mc_error);
        rc = CLOG_VIZ_ERROR;
    }
    if (r != nullptr) mc_free_response_1(r);
    return rc == 0 ? 0 : dropped(h, message, rc);
}

int switchMsgs(qv_clog_ptr h, int type, bool on) {
    if (!valid(h)) return CLOG_INVALID_ENV;
    if (type != CLOG_ALL_MSGS && !validType(type)) return CLOG_INVALID_MSG_TYPE;
    // CLOG_ALL_MSGS sets or clears the whole mask; a single type touches only its own bit.
    // Disabling warnings (2) leaves information (4) enabled.
    const unsigned long bits = type == CLOG_ALL_MSGS ? ~0ul : unsigned(type);
    Guard g(h->_lock);
    h->_msg_mask = on ? h->_msg_mask | bits : h->_msg_mask & ~bits;
    return CLOG_SUCCESS;
}

}  // namespace

// ------------------------------------------------------------------ API

extern "C" {

int clog_init(qv_clog_ptr* clogptr, const char* compID, const char* lppName,
              const char* messageCatalog, int messageSet) {
    trace("clog_init(%p, %s, %s, %s, %d)", static_cast<void*>(clogptr), str(compID), str(lppName),
          str(messageCatalog), messageSet);
    if (clogptr == nullptr) return CLOG_INVALID_ENV;
    *clogptr = nullptr;
    // These checks come before libraryStart, so their returns have nothing to undo. The caller's
    // pointer is already null by then and receives the handle only once everything has succeeded.
    if (compID == nullptr) return CLOG_INVALID_COMP_ID;
    if (messageCatalog == nullptr) return CLOG_INVALID_CATALOG;
    if (messageSet < 0) return CLOG_INVALID_MESSAGE_SET;
    libraryStart();
    auto* h = static_cast<qv_clog*>(std::calloc(1, sizeof(qv_clog)));
    if (h == nullptr) {
        libraryEnd();
        return setThreadError(CLOG_ALLOC_FAILURE, kMsgNoMemory);
    }
    pthread_mutex_init(&h->_lock, nullptr);
    pthread_mutex_init(&h->_rec_lock, nullptr);
    // valid() tests this value, so it must be set before the public setters are called on the
    // handle below.
    h->_apiversion = 1;
    h->_viz_session = nullptr;
    h->_msg_catalog_hndl = reinterpret_cast<nl_catd>(-1);
    // The common way out once the handle exists: it frees the handle and gives back the library
    // count. The handle must not be touched afterwards.
    auto fail = [&](int rc) {
        freeHandle(h);
        libraryEnd();
        return rc;
    };
    // Ending the library (the last handle's trace unregistration) clears
    // the thread's error, so the caller's error is set after it.
    auto failWith = [&](int rc, int msg) {
        fail(rc);
        setThreadError(1, msg);
        return rc;
    };
    if (cu_get_node_id_1(&h->_nodeId) != 0) return failWith(CLOG_BAD_NODE_ID, kMsgNodeId);
    if (openSession(h) != 0) return failWith(CLOG_VIZ_CONN_ERROR, kMsgNoSession);
    // Log and template are found or created once here, so that a later record normally needs only
    // a validation.
    int rc = lookupLog(h);
    endSession(h);
    if (rc == CLOG_VIZ_CONN_ERROR || rc == CLOG_VIZ_PERM_DENIED || rc == CLOG_VIZ_ERROR) {
        // The text stored during the look-up becomes the thread's error
        // (after the handle is gone: ending the library resets it), as a
        // literal: every '%' doubled.
        std::string literal;
        // The message has to be taken out now, because freeing the handle also releases its stored
        // error.
        const bool stored = h->_pError != nullptr;
        if (stored) {
            char* msg = nullptr;
            if (cu_get_errmsg_1(h->_pError, &msg) == 0 && msg != nullptr) {
                for (const char* p = msg; *p != '\0'; ++p) {
                    literal += *p;
                    // The text is later passed as a format, so "50% full" is stored as "50%% full"
                    // and comes out as it was.
                    if (*p == '%') literal += '%';
                }
                cu_rel_errmsg_1(msg);
            }
        }
        fail(rc);
        if (stored) cu_set_error_1(9, nullptr, kCatalogue, kSet, -1, literal.c_str());
        return rc;
    }
    if (rc != 0) return fail(CLOG_INTERNAL_ERROR);
    // The ids and the catalogue go through the public setters, which apply the same checks as
    // later calls. A null lppName, not tested above, is refused here. Results other than the two
    // expected ones become 23, CLOG_INTERNAL_ERROR.
    rc = clog_set_component_id(h, compID);
    if (rc != 0) return fail(rc == CLOG_ALLOC_FAILURE || rc == CLOG_INVALID_COMP_ID ? rc : 23);
    rc = clog_set_lpp_id(h, lppName);
    if (rc != 0) return fail(rc == CLOG_ALLOC_FAILURE || rc == CLOG_INVALID_LPP_ID ? rc : 23);
    rc = clog_set_message_catalog(h, messageCatalog);
    if (rc != 0) return fail(rc == CLOG_ALLOC_FAILURE || rc == CLOG_INVALID_CATALOG ? rc : 23);
    if (clog_set_message_set(h, messageSet) != 0 || clog_enable_msgs(h, CLOG_ALL_MSGS) != 0)
        return fail(CLOG_INTERNAL_ERROR);
    h->_error_log_template_id = 0;
    h->_detailed_data = nullptr;
    h->_detailed_data_size = 0;
    *clogptr = h;
    return CLOG_SUCCESS;
}

int clog_fini(qv_clog_ptr h) {
    trace("clog_fini(%p)", static_cast<void*>(h));
    if (!valid(h)) return CLOG_INVALID_ENV;
    {
        // Waits for a record in progress, so that its session is not ended under it. The lock is
        // released before freeHandle destroys it, and the caller must start no further calls on
        // this handle.
        Guard g(h->_rec_lock);
        endSession(h);
    }
    if (h->_dropped != 0) trace("clog_fini: %lu records were not delivered", h->_dropped);
    freeHandle(h);
    libraryEnd();
    return CLOG_SUCCESS;
}

int clog_enable_msgs(qv_clog_ptr h, int type) {
    trace("clog_enable_msgs(%p, %d)", static_cast<void*>(h), type);
    return switchMsgs(h, type, true);
}

int clog_disable_msgs(qv_clog_ptr h, int type) {
    trace("clog_disable_msgs(%p, %d)", static_cast<void*>(h), type);
    return switchMsgs(h, type, false);
}

int clog_is_enabled(qv_clog_ptr h, int type) {
    trace("clog_is_enabled(%p, %d)", static_cast<void*>(h), type);
    if (!valid(h)) return CLOG_INVALID_ENV;
    if (!validType(type)) return CLOG_INVALID_MSG_TYPE;
    // Both answers are non-zero codes (21 and 22), so a caller must compare the result and not use
    // it as a truth value.
    return enabled(h, type) ? CLOG_TRUE : CLOG_FALSE;
}

int clog_set_message_catalog(qv_clog_ptr h, const char* name) {
    trace("clog_set_message_catalog(%p, %s)", static_cast<void*>(h), str(name));
    if (!valid(h)) return CLOG_INVALID_ENV;
    if (name == nullptr) return CLOG_INVALID_CATALOG;
    return openCatalogue(h, name);
}

int clog_set_message_set(qv_clog_ptr h, int set) {
    trace("clog_set_message_set(%p, %d)", static_cast<void*>(h), set);
    if (!valid(h)) return CLOG_INVALID_ENV;
    Guard g(h->_lock);
    h->_messageSet = set;
    return CLOG_SUCCESS;
}

int clog_set_catalog_and_set(qv_clog_ptr h, const char* name, int set) {
    trace("clog_set_catalog_and_set(%p, %s, %d)", static_cast<void*>(h), str(name), set);
    const int rc = clog_set_message_catalog(h, name);
    // If the catalogue cannot be opened, the set number keeps its old value as well.
    return rc != 0 ? rc : clog_set_message_set(h, set);
}

int clog_set_component_id(qv_clog_ptr h, const char* id) {
    trace("clog_set_component_id(%p, %s)", static_cast<void*>(h), str(id));
    if (!valid(h)) return CLOG_INVALID_ENV;
    return setId(h, &qv_clog::_compID, id, CLOG_INVALID_COMP_ID);
}

int clog_set_lpp_id(qv_clog_ptr h, const char* id) {
    trace("clog_set_lpp_id(%p, %s)", static_cast<void*>(h), str(id));
    if (!valid(h)) return CLOG_INVALID_ENV;
    return setId(h, &qv_clog::_lppName, id, CLOG_INVALID_LPP_ID);
}

int clog_rec(qv_clog_ptr h, const char* fileName, int lineNumber, const char* sccsID,
             int messageType, int messageID, const char* defaultMessage, ...) {
    va_list ap;
    va_start(ap, defaultMessage);
    const int rc =
        clog_rec_v(h, fileName, lineNumber, sccsID, messageType, messageID, defaultMessage, ap);
    va_end(ap);
    return rc;
}

int clog_rec_v(qv_clog_ptr h, const char* fileName, int lineNumber, const char* sccsID,
               int messageType, int messageID, const char* defaultMessage, va_list fields) {
    trace("clog_rec_v(%p, %s, %d, %s, %d, %d, %s)", static_cast<void*>(h), str(fileName),
          lineNumber, str(sccsID), messageType, messageID, str(defaultMessage));
    if (!valid(h)) return CLOG_INVALID_ENV;
    {
        // Lets the trace show fields that belong together. The guard ends here because enabled()
        // takes the same lock.
        Guard g(h->_lock);
        trace(
            "handle: comp %s lpp %s catalogue %s set %d mask 0x%lx template %u node 0x%llx "
            "log %s lost %lu",
            str(h->_compID), str(h->_lppName), str(h->_messageCatalog), h->_messageSet,
            h->_msg_mask, unsigned(h->_auditlog_template_id),
            static_cast<unsigned long long>(h->_nodeId),
            h->_auditlog_hndl_is_invalid ? "invalid" : "valid", h->_dropped);
    }
    if (!validType(messageType)) return CLOG_INVALID_MSG_TYPE;
    // The mask is read here, not through clog_is_enabled: the trace shows
    // the calls the caller made.
    if (!enabled(h, messageType)) return CLOG_MSG_TYPE_NOT_ENABLED;
    // Only informational messages are delivered. An error or a warning gets the same result as a
    // disabled type, even when its bit is set.
    if (messageType != CLOG_INFO_MSG) return CLOG_MSG_TYPE_NOT_ENABLED;
    if (defaultMessage == nullptr) defaultMessage = "";

    char message[kMessageRoom];
    int wanted = 0;
    {
        // Held from the catalogue look-up to the end of formatting, because the text may belong to
        // the open catalogue, which another thread could replace.
        Guard g(h->_lock);
        const char* format = defaultMessage;
        if (h->_msg_catalog_hndl != reinterpret_cast<nl_catd>(-1)) {
            const char* t =
                catgets(h->_msg_catalog_hndl, h->_messageSet, messageID, defaultMessage);
            // A catalogue text comes from outside: used only when it takes
            // the arguments the caller's own text takes.
            if (t != nullptr && t != defaultMessage &&
                cu_msg_conversions_match_1(t, defaultMessage))
                format = t;
        }
        va_list ap;
        // Formatting uses up a copy, so the caller's own argument list is left as it was passed.
        va_copy(ap, fields);
        wanted = std::vsnprintf(message, sizeof message, format, ap);
        va_end(ap);
    }
    cutToCharacter(message, wanted, kMessageRoom);

    timeval now{};
    gettimeofday(&now, nullptr);
    qv_structured_data_t* record = newSd(6);
    // A record that cannot even be built is traced and counted like one that the hub refused.
    if (record == nullptr) return dropped(h, message, CLOG_ALLOC_FAILURE);
    record->elements[0].data_type = QV_INT64;
    // Microseconds since the epoch. The multiplication is done in 64 bits: 2 s and 5 us give
    // 2000005.
    record->elements[0].value.val_int64 = int64_t(now.tv_sec) * 1000000 + now.tv_usec;
    setU32(record, 1, 0);
    std::string comp;
    {
        Guard g(h->_lock);
        setU32(record, 2, h->_auditlog_template_id);
        // The element is 32 bits wide, so only the low half of the node id goes in:
        // 0x1122334455667788 becomes 0x55667788.
        setU32(record, 3, uint32_t(h->_nodeId & 0xffffffffu));
        // A private copy, because the record only points to the text and clog_set_component_id may
        // free the handle's string while the delivery runs without _lock.
        comp = h->_compID != nullptr ? h->_compID : "";
    }
    setText(record, 4, comp.c_str());
    setText(record, 5, message);
    const int rc = deliver(h, record, message);
    // Frees only the element block; comp and message are locals that live until the return.
    std::free(record);
    return rc;
}

int clog_set_error_log_info(qv_clog_ptr h, unsigned int templateId, void* data, size_t size) {
    trace("clog_set_error_log_info(%p, %u, %p, %zu)", static_cast<void*>(h), templateId, data,
          size);
    if (!valid(h)) return CLOG_INVALID_ENV;
    // Data and size come as a pair: a pointer with size 0, or a size without a pointer, is
    // refused. Null with 0 clears what was stored.
    if ((data != nullptr) != (size != 0)) return CLOG_BAD_PARAMS;
    void* copy = nullptr;
    if (data != nullptr) {
        // The copy is made before the lock and before the old data is freed, so a failed
        // allocation changes nothing. The caller may release its own buffer after the call.
        copy = std::malloc(size);
        if (copy == nullptr) return CLOG_ALLOC_FAILURE;
        std::memcpy(copy, data, size);
    }
    Guard g(h->_lock);
    std::free(h->_detailed_data);
    h->_detailed_data = copy;
    h->_detailed_data_size = size;
    h->_error_log_template_id = templateId;
    return CLOG_SUCCESS;
}

cu_error_t* clog_get_error(qv_clog_ptr h) {
    trace("clog_get_error(%p)", static_cast<void*>(h));
    if (!valid(h)) return nullptr;
    // The lock covers only the reading of the pointer. The next error stored on the handle, or
    // clog_fini, releases the object, so the caller must neither free it nor keep it beyond that.
    Guard g(h->_lock);
    return h->_pError;
}

}  // extern "C"
