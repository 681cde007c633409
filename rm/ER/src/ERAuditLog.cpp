// The audit-log client of the daemon: the "ZAZI" log of logkeepd, its 51
// templates, and the records added to it over the local session.
#include "ERAuditLog.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZAzi.h"
#include "rmshell/Catalogues.h"

namespace evrespd {

namespace zazilog {

// A template row names its fields by their index here, so rows must keep the order of the f*
// constants. EventType and Etype share messages 49 and 50 but differ in type: the first carries
// text, the second an unsigned number.
const Field kFieldTable[kFields] = {
    {"ConditionName", QV_CHAR_PTR, 53, 54, 0},
    {"EventTime", QV_INT64, 51, 52, 0},
    {"EventType", QV_CHAR_PTR, 49, 50, 0},
    {"Etype", QV_UINT32, 49, 50, 1},
    {"ResourceName", QV_CHAR_PTR, 55, 56, 0},
    {"ErrorMsg", QV_CHAR_PTR, 57, 58, 0},
    {"EventResponseName", QV_CHAR_PTR, 59, 60, 0},
    {"Command", QV_CHAR_PTR, 61, 62, 0},
    {"RetCode", QV_INT32, 63, 64, 0},
    {"ExpCode", QV_INT32, 69, 70, 0},
    {"StdOut", QV_CHAR_PTR, 65, 66, 0},
    {"StdErr", QV_CHAR_PTR, 67, 68, 0},
    {"Node", QV_CHAR_PTR, 107, 108, 0},
};

// A template's id is its row position plus one, so a row inserted in the middle would renumber the
// ones after it. The count must match the list beside it, because the definition loop trusts it.
// Rows 37 to 51 repeat earlier ones with fEtype in place of fEventType: 37 matches 5, 38 matches
// 31, and 39 to 51 match 7 to 19.
const Template kTemplateTable[kTemplates] = {
    /* 1 */ {85, 1, {fCondName}},
    /* 2 */ {86, 2, {fCondName, fErrorMsg}},
    /* 3 */ {87, 1, {fCondName}},
    /* 4 */ {88, 2, {fCondName, fErrorMsg}},
    /* 5 */ {43, 4, {fEventType, fCondName, fEventTime, fResName}},
    /* 6 */ {79, 2, {fCondName, fErrorMsg}},
    /* 7 */ {45, 5, {fEventType, fCondName, fEventTime, fCommand, fErName}},
    /* 8 */ {46, 6, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode}},
    /* 9 */ {47, 6, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode}},
    /* 10 */ {48, 7, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fExpCode}},
    /* 11 */ {46, 7, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdOut}},
    /* 12 */ {46, 7, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdErr}},
    /* 13 */
    {46, 8, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdOut, fStdErr}},
    /* 14 */ {47, 7, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdOut}},
    /* 15 */ {47, 7, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdErr}},
    /* 16 */
    {47, 8, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdOut, fStdErr}},
    /* 17 */
    {48, 8, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fExpCode, fStdOut}},
    /* 18 */
    {48, 8, {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fExpCode, fStdErr}},
    /* 19 */
    {48,
     9,
     {fEventType, fCondName, fEventTime, fCommand, fErName, fRetCode, fExpCode, fStdOut, fStdErr}},
    /* 20 */ {89, 1, {fCondName}},
    /* 21 */ {90, 1, {fCondName}},
    /* 22 */ {82, 1, {fCondName}},
    /* 23 */ {83, 2, {fResName, fCondName}},
    /* 24 */ {84, 1, {fCondName}},
    /* 25 */ {96, 2, {fCondName, fNode}},
    /* 26 */ {97, 3, {fCondName, fNode, fErrorMsg}},
    /* 27 */ {98, 2, {fCondName, fNode}},
    /* 28 */ {99, 3, {fCondName, fNode, fErrorMsg}},
    /* 29 */ {100, 2, {fCondName, fNode}},
    /* 30 */ {101, 2, {fCondName, fNode}},
    /* 31 */ {102, 5, {fEventType, fCondName, fEventTime, fResName, fNode}},
    /* 32 */ {103, 3, {fCondName, fNode, fErrorMsg}},
    /* 33 */ {104, 2, {fCondName, fNode}},
    /* 34 */ {105, 3, {fResName, fCondName, fNode}},
    /* 35 */ {106, 2, {fCondName, fNode}},
    /* 36 */ {111, 1, {fCondName}},
    /* 37 */ {43, 4, {fEtype, fCondName, fEventTime, fResName}},
    /* 38 */ {102, 5, {fEtype, fCondName, fEventTime, fResName, fNode}},
    /* 39 */ {45, 5, {fEtype, fCondName, fEventTime, fCommand, fErName}},
    /* 40 */ {46, 6, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode}},
    /* 41 */ {47, 6, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode}},
    /* 42 */ {48, 7, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fExpCode}},
    /* 43 */ {46, 7, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdOut}},
    /* 44 */ {46, 7, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdErr}},
    /* 45 */
    {46, 8, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdOut, fStdErr}},
    /* 46 */ {47, 7, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdOut}},
    /* 47 */ {47, 7, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdErr}},
    /* 48 */
    {47, 8, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fStdOut, fStdErr}},
    /* 49 */
    {48, 8, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fExpCode, fStdOut}},
    /* 50 */
    {48, 8, {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fExpCode, fStdErr}},
    /* 51 */
    {48,
     9,
     {fEtype, fCondName, fEventTime, fCommand, fErName, fRetCode, fExpCode, fStdOut, fStdErr}},
};

}  // namespace zazilog

namespace {

using namespace zazilog;

// The log's catalogue, its set and the message of its description.
const char kCatalogue[] = "Zyb.ZAzi.cat";
constexpr uint32_t kMessageSet = 1;
constexpr uint32_t kDescriptionMsg = 38;

// The library's text of the calling thread's last error, or "".
std::string ThreadErrorText() {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    std::string s;
    // The message is asked for only once an error object was obtained, and it is copied into s
    // before the library's text is released below.
    if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 &&
        text != nullptr)
        s = text;
    if (text != nullptr) cu_rel_errmsg_1(text);
    if (e != nullptr) cu_rel_error_1(e);
    return s;
}

// The result points into the response, so it has to be used before mc_free_response_1 is called on
// that response.
const char* ResponseText(const mc_errnum_t& e) {
    return e.mc_error_msg != nullptr ? e.mc_error_msg : "";
}

// Only pointers are stored: the name and any text or array behind the value must outlive the call
// that sends the attribute. The const_cast merely fits the library's non-const member.
mc_attribute_t Attr(const char* name, qv_data_type_t type, qv_value_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = type;
    a.mc_at_value = value;
    return a;
}

qv_value_t Uint(uint32_t n) {
    qv_value_t v{};
    v.val_uint32 = n;
    return v;
}

qv_value_t Text(const char* s) {
    qv_value_t v{};
    v.ptr_char = const_cast<char*>(s);
    return v;
}

// The values of one template's definition, kept together while it is sent:
// the seven-element field definitions and their array.
class TemplateDefinition {
  public:
    // Ids run from 1 to kTemplates; 0 or a larger id would index outside the table. The attributes
    // point into this object's own vectors, so a copy would still refer to the original's storage.
    explicit TemplateDefinition(uint32_t id) {
        const Template& t = kTemplateTable[id - 1];
        // Sized once, before any address is taken: the pointers gathered in the array below stay
        // valid because no block is added or resized afterwards.
        itsFields.resize(t.fieldCount);
        // One qv_value_t of header, one per element's type word and value.
        for (unsigned k = 0; k < t.fieldCount; ++k) {
            const Field& f = kFieldTable[t.fields[k]];
            std::vector<qv_structured_data_element_t>& block = itsFields[k];
            // Eight elements are the seven used plus one that makes room for the structure's count
            // header. Allocating them as elements also gives the block the alignment the cast
            // relies on.
            block.assign(8, qv_structured_data_element_t{});
            auto* sd = reinterpret_cast<qv_structured_data_t*>(block.data());
            sd->element_count = 7;
            // The seven positions are fixed: name, type, display message id and text, description
            // message id and text, properties. For ConditionName the ids are 53 and 54, each
            // followed by its catalogue text.
            const std::pair<qv_data_type_t, qv_value_t> e[7] = {
                {QV_CHAR_PTR, Text(f.name)},
                {QV_UINT32, Uint(f.type)},
                {QV_UINT32, Uint(f.displayMsg)},
                {QV_CHAR_PTR, Text(rmshell::zaziText(int(f.displayMsg)))},
                {QV_UINT32, Uint(f.descriptionMsg)},
                {QV_CHAR_PTR, Text(rmshell::zaziText(int(f.descriptionMsg)))},
                {QV_UINT32, Uint(f.properties)}};
            for (unsigned i = 0; i < 7; ++i) {
                sd->elements[i].data_type = e[i].first;
                sd->elements[i].value = e[i].second;
            }
        }
        // The extra slot holds the array's count header: template 1 with one field takes two
        // slots, template 19 with nine takes ten.
        itsArray.assign(t.fieldCount + 1, qv_value_t{});
        auto* a = reinterpret_cast<qv_array_t*>(itsArray.data());
        a->element_count = t.fieldCount;
        for (unsigned k = 0; k < t.fieldCount; ++k)
            a->elements[k].ptr_sd = reinterpret_cast<qv_structured_data_t*>(itsFields[k].data());
        qv_value_t fields{};
        fields.ptr_array = a;
        itsAttrs[0] = Attr("TemplateId", QV_UINT32, Uint(id));
        itsAttrs[1] = Attr("Subsystem", QV_CHAR_PTR, Text(kLogName));
        itsAttrs[2] = Attr("FieldDefinitions", QV_SD_PTR_ARRAY, fields);
        itsAttrs[3] = Attr("FormatMessageId", QV_UINT32, Uint(t.formatMsg));
        itsAttrs[4] =
            Attr("FormatMessageText", QV_CHAR_PTR, Text(rmshell::zaziText(int(t.formatMsg))));
    }
    // Five entries, valid only while this object lives; the caller has to pass 5 as the count.
    mc_attribute_t* attributes() { return itsAttrs; }

  private:
    std::vector<std::vector<qv_structured_data_element_t>> itsFields;
    std::vector<qv_value_t> itsArray;
    mc_attribute_t itsAttrs[5]{};
};

const char kLogSelection[] = "Name == \"ZAZI\"";

// One resource of the class defined: 0, or 1 with the failure traced under
// `function`.
int DefineOne(mc_sess_hndl_t session, const char* className, const mc_attribute_t* attributes,
              unsigned count, const char* function) {
    // Failure can show up in two places: the call's own return code, explained by the thread's
    // last error, or an error number inside the response of a call that itself succeeded.
    mc_define_rsrc_rsp_t* response = nullptr;
    const int rc =
        mc_define_resource_bp_1(session, &response, className, attributes, count, nullptr);
    int failed = 0;
    if (rc != 0) {
        ERAuditLog::traceErrorMsg(function, ThreadErrorText().c_str());
        failed = 1;
    } else if (response != nullptr && response->mc_error.mc_errnum != 0) {
        ERAuditLog::traceErrorMsg(function, ResponseText(response->mc_error));
        failed = 1;
    }
    // Freed after the tracing above, which reads the message out of the response, and also when
    // the call failed but still left one.
    if (response != nullptr) mc_free_response_1(response);
    return failed;
}

}  // namespace

// A record on its way to the log, kept until its answer: the texts are
// copied, since the caller's record ends when addAuditRecord returns.
struct SentRecord {
    // The callback receives only the SentRecord, so this is its way back to the log.
    ERAuditLog* log = nullptr;
    // Links of the log's itsSent list, changed under itsHandleLock while records are being sent
    // and answered.
    SentRecord* prev = nullptr;
    SentRecord* next = nullptr;
    qv_resource_handle_t handle{};
    bool remembered = false;  // sent to a handle of an earlier look-up
    bool again = false;       // already sent once more
    std::vector<std::string> texts;
    std::vector<qv_structured_data_element_t> frame;

    // Numbers are copied with their element, but only QV_CHAR_PTR values get their own storage.
    // That covers the types in kFieldTable; a field with another pointer type would still point
    // into the caller's memory.
    explicit SentRecord(const qv_structured_data_t& record) {
        // The frame reserves one element for the header, and the elements must start right after
        // those 8 bytes for that reckoning to hold.
        static_assert(offsetof(qv_structured_data_t, elements) == 8, "8-byte header");
        const uint32_t n = record.element_count;
        frame.assign(n + 1, qv_structured_data_element_t{});
        auto* sd = reinterpret_cast<qv_structured_data_t*>(frame.data());
        sd->element_count = n;
        // Needed for correctness, not just speed: a growing vector would move its strings, and the
        // characters of a short string can live inside the string object, leaving the pointers
        // already stored in the frame dangling.
        texts.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            sd->elements[i] = record.elements[i];
            if (record.elements[i].data_type == QV_CHAR_PTR) {
                const char* t = record.elements[i].value.ptr_char;
                // A null text becomes an empty one, so the copied record has no null QV_CHAR_PTR
                // value.
                texts.emplace_back(t != nullptr ? t : "");
                sd->elements[i].value.ptr_char = texts.back().data();
            }
        }
    }
    qv_structured_data_t* data() { return reinterpret_cast<qv_structured_data_t*>(frame.data()); }
};

ERAuditLog::ERAuditLog() {
    pthread_mutex_init(&itsRedefine, nullptr);
    pthread_mutex_init(&itsHandleLock, nullptr);
}

// Deletes the records still waiting for an answer. The list is walked without the lock, so no
// other thread or callback may be using the log by now.
ERAuditLog::~ERAuditLog() {
    itsSession.store(nullptr);
    while (itsSent != nullptr) {
        SentRecord* next = itsSent->next;
        delete itsSent;
        itsSent = next;
    }
    pthread_mutex_destroy(&itsHandleLock);
    pthread_mutex_destroy(&itsRedefine);
}

// The handle came from a look-up in the previous session, so it is forgotten under the same lock
// that covers the switch. With a null session, addAuditRecord drops records.
void ERAuditLog::setSession(mc_sess_hndl_t session) {
    pthread_mutex_lock(&itsHandleLock);
    itsHaveHandle = false;
    itsSession.store(session);
    pthread_mutex_unlock(&itsHandleLock);
}

// Copies the handle out under the lock, so that a concurrent rememberHandle cannot be seen half
// done. When false is returned, *handle is left untouched.
bool ERAuditLog::rememberedHandle(qv_resource_handle_t* handle) {
    pthread_mutex_lock(&itsHandleLock);
    const bool have = itsHaveHandle;
    if (have) *handle = itsHandle;
    pthread_mutex_unlock(&itsHandleLock);
    return have;
}

void ERAuditLog::rememberHandle(const qv_resource_handle_t& handle, bool found) {
    pthread_mutex_lock(&itsHandleLock);
    itsHaveHandle = found;
    if (found) itsHandle = handle;
    pthread_mutex_unlock(&itsHandleLock);
}

void ERAuditLog::traceErrorMsg(const char* function, const char* errorText) {
    rmshell::traceLine(
        kTrRecord, "%s: %s", function != nullptr ? function : "no funcname",
        errorText != nullptr && *errorText != '\0' ? errorText : "no errormsg in cumsg");
}

// Returns 0 when the query worked, even if nothing matched, so callers must test count as well. A
// null handle asks for the count only.
int ERAuditLog::enumerateResources(const char* className, const char* selection,
                                   qv_resource_handle_t* handle, unsigned* count) {
    *count = 0;
    mc_sess_hndl_t session = itsSession.load();
    if (session == nullptr) return 1;
    mc_enumerate_rsp_t* responses = nullptr;
    qv_uint32_t n = 0;
    // Even a failed call may have set responses, so they are freed on this path too.
    if (mc_enumerate_resources_bp_1(session, &responses, &n, className, selection) != 0) {
        traceErrorMsg("enumerateResources", ThreadErrorText().c_str());
        if (responses != nullptr) mc_free_response_1(responses);
        return 1;
    }
    if (n > 0 && responses[0].mc_error.mc_errnum != 0) {
        traceErrorMsg("error mc_err enumerateResources", ResponseText(responses[0].mc_error));
        mc_free_response_1(responses);
        return 1;
    }
    if (n > 0 && responses[0].mc_rsrc_handle_count > 0 && handle != nullptr)
        *handle = responses[0].mc_rsrc_handles[0];
    // The matches may be spread over several responses, hence the sum: two responses with 1 and 2
    // handles give 3.
    for (qv_uint32_t i = 0; i < n; ++i) *count += responses[i].mc_rsrc_handle_count;
    if (responses != nullptr) mc_free_response_1(responses);
    return 0;
}

int ERAuditLog::defineAuditSS() {
    mc_sess_hndl_t session = itsSession.load();
    if (session == nullptr) return 1;
    unsigned count = 0;
    // A failed look-up does not end the method: it goes on to define the log, and the outcome of
    // that decides the result.
    if (enumerateResources("Zyb.AuditLog", kLogSelection, nullptr, &count) == 0 && count > 0)
        return 0;
    mc_attribute_t attrs[4] = {Attr("Name", QV_CHAR_PTR, Text(kLogName)),
                               Attr("MessageCatalog", QV_CHAR_PTR, Text(kCatalogue)),
                               Attr("MessageSet", QV_UINT32, Uint(kMessageSet)),
                               Attr("DescriptionId", QV_UINT32, Uint(kDescriptionMsg))};
    const int failed =
        DefineOne(session, "Zyb.AuditLog", attrs, 4, "defineAuditSS-mc_define_resource_bp");
    if (failed == 0) rmshell::traceLine(kTrRecord, "audit log %s defined", kLogName);
    return failed;
}

int ERAuditLog::mcdefineTP(mc_attribute_t* attributes, unsigned count) {
    mc_sess_hndl_t session = itsSession.load();
    if (session == nullptr) return 1;
    return DefineOne(session, "Zyb.AuditLogTemplate", attributes, count,
                     "mcdefineTP-mc_define_resource_bp");
}

int ERAuditLog::defineAuditTP() {
    if (itsSession.load() == nullptr) return 1;
    char selection[64];
    std::snprintf(selection, sizeof selection, "Subsystem == \"%s\" && TemplateId <= %u", kLogName,
                  kTemplates);
    unsigned count = 0;
    // The selection only admits ids up to kTemplates, so reaching that count means the set is
    // complete. With 50 of 51 found, the loop below sends all 51 again, not just the absent one.
    if (enumerateResources("Zyb.AuditLogTemplate", selection, nullptr, &count) == 0 &&
        count > kTemplates - 1)
        return 0;
    unsigned made = 0;
    for (uint32_t id = 1; id <= kTemplates; ++id) {
        TemplateDefinition t(id);
        if (mcdefineTP(t.attributes(), 5) == 0) ++made;
    }
    rmshell::traceLine(kTrRecord, "audit templates: %u of %u defined (%u found before)", made,
                       kTemplates, count);
    // Zero requires each definition to have been accepted in this pass; templates found before are
    // not counted in.
    return made == kTemplates ? 0 : 1;
}

bool ERAuditLog::logHandle(mc_sess_hndl_t session, qv_resource_handle_t* handle) {
    unsigned count = 0;
    // A failed query does not prove that the log is gone, so nothing is defined again here and the
    // record is given up.
    if (enumerateResources("Zyb.AuditLog", kLogSelection, handle, &count) != 0) {
        traceErrorMsg("addAuditRecord-mc_invoke_action_bc", "Cannot get ZAZI resource handle");
        return false;
    }
    if (count > 0) {
        // The log becomes visible before its templates are in place. Taking and releasing the
        // mutex waits until the writer that is defining them has finished.
        if (itsRedefining.load()) {
            pthread_mutex_lock(&itsRedefine);
            pthread_mutex_unlock(&itsRedefine);
        }
        return true;
    }
    // The log is gone (removed with its templates): it is defined again once,
    // by one writer while the others wait for it, and looked up again.
    pthread_mutex_lock(&itsRedefine);
    // Looked up again under the mutex, since another writer may have restored the log while this
    // one waited.
    bool found =
        enumerateResources("Zyb.AuditLog", kLogSelection, handle, &count) == 0 && count > 0;
    // The define methods use itsSession, not the parameter, so they run only while both are still
    // the same session.
    if (!found && itsSession.load() == session) {
        rmshell::traceLine(kTrRecord, "audit log %s not found: defined again", kLogName);
        // Set before the log is defined, so a writer that already finds the new log also sees the
        // flag and waits for the templates.
        itsRedefining.store(true);
        if (defineAuditSS() == 0) {
            // The result is not used: some templates may be refused, and the log's handle is still
            // looked up.
            defineAuditTP();
            found =
                enumerateResources("Zyb.AuditLog", kLogSelection, handle, &count) == 0 && count > 0;
        }
        itsRedefining.store(false);
    }
    pthread_mutex_unlock(&itsRedefine);
    if (!found)
        traceErrorMsg("addAuditRecord-mc_invoke_action_bc",
                      "ZAZI log not found and not defined again: record skipped");
    return found;
}

// The response is freed last because recordAnswered reads its error text. By then the record may
// have been deleted or sent again, so it must not be touched after that call.
extern "C" void addAuditRecord_cb(mc_sess_hndl_t, mc_action_rsp_t* response, void* sent) {
    if (response == nullptr) return;
    auto* record = static_cast<SentRecord*>(sent);
    record->log->recordAnswered(record, *response);
    mc_free_response_1(response);
}

// Takes over the record in both outcomes: the caller must not use or delete it afterwards,
// whatever is returned.
bool ERAuditLog::send(mc_sess_hndl_t session, SentRecord* sent) {
    // Linked before the call, because the answer may come on another thread and unlink the record
    // before mc_invoke_action_bc_1 has even returned.
    pthread_mutex_lock(&itsHandleLock);
    sent->prev = nullptr;
    sent->next = itsSent;
    if (itsSent != nullptr) itsSent->prev = sent;
    itsSent = sent;
    pthread_mutex_unlock(&itsHandleLock);
    if (mc_invoke_action_bc_1(session, addAuditRecord_cb, sent, sent->handle, "AddRecord",
                              sent->data()) == 0)
        return true;
    traceErrorMsg("addAuditRecord-mc_invoke_action_bc", ThreadErrorText().c_str());
    // No callback is expected for a failed call, so an empty answer stands in. Its error number is
    // 0, which means no retry and no second trace: the record is just unlinked and deleted.
    recordAnswered(sent, mc_action_rsp_t{});
    return false;
}

void ERAuditLog::recordAnswered(SentRecord* sent, const mc_action_rsp_t& response) {
    pthread_mutex_lock(&itsHandleLock);
    if (sent->prev != nullptr) sent->prev->next = sent->next;
    if (sent->next != nullptr) sent->next->prev = sent->prev;
    if (itsSent == sent) itsSent = sent->next;
    // A refusal on a remembered handle: the log may be gone or defined
    // again under a new handle, so the next record looks it up again.
    const bool stale = response.mc_error.mc_errnum != 0 && sent->remembered && !sent->again;
    // Forgotten only if it is still the handle that was refused. If two records fail on handle A
    // and the first has already stored B, the second finds B here and leaves it alone.
    if (stale && itsHaveHandle && std::memcmp(&itsHandle, &sent->handle, sizeof itsHandle) == 0)
        itsHaveHandle = false;
    // Released before the look-up and the resend: rememberHandle and send lock this same mutex and
    // would block on it.
    pthread_mutex_unlock(&itsHandleLock);
    mc_sess_hndl_t session = itsSession.load();
    if (stale && session != nullptr) {
        qv_resource_handle_t handle{};
        if (logHandle(session, &handle)) {
            rememberHandle(handle, true);
            sent->handle = handle;
            sent->again = true;
            send(session, sent);
            // The resend now owns the record, which may already be gone, so the delete below must
            // be skipped.
            return;
        }
    } else if (response.mc_error.mc_errnum != 0) {
        traceErrorMsg("addAuditRecord_cb", response.mc_error.mc_error_msg != nullptr
                                               ? response.mc_error.mc_error_msg
                                               : "Error in addAuditRecord_cb");
    }
    delete sent;
}

void ERAuditLog::addAuditRecord(qv_structured_data_t* record) {
    mc_sess_hndl_t session = itsSession.load();
    if (record == nullptr) return;
    if (session == nullptr) {
        // The template id is read from the third element, and only if the record has that many;
        // otherwise 0 is traced.
        rmshell::traceLine(kTrRecord, "no local session: audit record of template %u dropped",
                           record->element_count > 2 ? record->elements[2].value.val_uint32 : 0);
        return;
    }
    auto* sent = new SentRecord(*record);
    sent->log = this;
    // False for a handle looked up just now, so a refusal on it is traced by recordAnswered and
    // not tried again.
    sent->remembered = rememberedHandle(&sent->handle);
    if (!sent->remembered) {
        if (!logHandle(session, &sent->handle)) {
            // Not yet in the itsSent list, so it is deleted directly; logHandle has already traced
            // the reason.
            delete sent;
            return;
        }
        rememberHandle(sent->handle, true);
    }
    send(session, sent);
}

}  // namespace evrespd
