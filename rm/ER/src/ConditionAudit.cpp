// The status and event records of the conditions, built by template and
// handed to makeAuditRecord.
#include <sys/time.h>

#include <cstdlib>

#include "Condition.h"
#include "ERAuditLog.h"
#include "ZAzi.h"

namespace evrespd {

namespace {

// The source node of the status records and of the event records.
constexpr uint32_t kStatusSource = 1;
constexpr uint32_t kEventSource = 3;
// Etype of an event and of a rearm event (messages of the catalogue).
constexpr uint32_t kEventWord = 91;
constexpr uint32_t kRearmWord = 92;

// What a status template carries after its header.
enum class Layout { Name, NameError, ResourceName, NameNode, NameNodeError, ResourceNameNode };

// One row per status template; `layout` picks which of packLog's texts follow the header, and in
// which order.
struct StatusTemplate {
    uint32_t id;
    uint32_t category;
    Layout layout;
};

// Ids need not be sorted, since the lookup scans from the top, but a duplicate id would never be
// reached. 37 and 38 are absent because packEventLog builds those records itself.
const StatusTemplate kStatus[] = {
    {1, 0, Layout::Name},
    {3, 0, Layout::Name},
    {20, 0, Layout::Name},
    {22, 0, Layout::Name},
    {2, 1, Layout::NameError},
    {4, 1, Layout::NameError},
    {6, 1, Layout::NameError},
    {21, 1, Layout::Name},
    {24, 1, Layout::Name},
    {36, 1, Layout::Name},
    {23, 0, Layout::ResourceName},
    {25, 0, Layout::NameNode},
    {27, 0, Layout::NameNode},
    {29, 0, Layout::NameNode},
    {33, 0, Layout::NameNode},
    {30, 1, Layout::NameNode},
    {35, 1, Layout::NameNode},
    {26, 1, Layout::NameNodeError},
    {28, 1, Layout::NameNodeError},
    {32, 1, Layout::NameNodeError},
    {34, 0, Layout::ResourceNameNode},
};

const StatusTemplate* FindStatus(uint32_t id) {
    for (const StatusTemplate& t : kStatus)
        if (t.id == id) return &t;
    return nullptr;
}

// The seconds are widened before the multiplication, so the product is computed in 64 bits
// whatever the width of tv_sec. For example 3 s and 250000 us give 3250000.
int64_t Micros(const struct timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

}  // namespace

void ConditionRccp::packLog(ConditionRcp* condition, uint32_t templateId, const char* name,
                            const char* resourceName, const char* errorText, const char* node) {
    const StatusTemplate* t = FindStatus(templateId);
    // An id outside the table is only traced: without a row there is neither a category nor a
    // field order to build from.
    if (t == nullptr) {
        rmshell::traceLine(kTrRecord, "no status record of template %u", templateId);
        return;
    }
    // Without a name the condition's own, read from its row; the empty text
    // when there is neither.
    char* read = nullptr;
    // `read` stays null when the caller gave a name, so the free at the end never touches the
    // caller's text.
    if (name == nullptr && condition != nullptr) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = kCondName;
        cu_error_t* err = nullptr;
        // A failed read does not stop the record; it goes out with a null name, which is sent
        // empty.
        if (condition->getPersResourceAttrsFromTable(&v, 1, &err) == 0)
            read = v.rm_value.ptr_char;
        else if (err != nullptr)
            traceAndRelease("ConditionRccp::packLog", err);
        name = read;
    }
    AuditRecord record(t->category, templateId, kStatusSource);
    // There is no default case: a new Layout value needs its own case here, or its records would
    // carry the header alone.
    switch (t->layout) {
        case Layout::Name:
            record.addText(name);
            break;
        case Layout::NameError:
            record.addText(name);
            record.addText(errorText);
            break;
        case Layout::ResourceName:
            // In both resource layouts the resource name comes before the condition's name, the
            // reverse of packEventLog.
            record.addText(resourceName);
            record.addText(name);
            break;
        case Layout::NameNode:
            record.addText(name);
            record.addText(node);
            break;
        case Layout::NameNodeError:
            record.addText(name);
            record.addText(node);
            record.addText(errorText);
            break;
        case Layout::ResourceNameNode:
            record.addText(resourceName);
            record.addText(name);
            record.addText(node);
            break;
    }
    makeAuditRecord(record.data());
    // Freed only now because the record points at the text instead of copying it.
    std::free(read);
}

void ConditionRccp::packEventLog(const struct timeval& timestamp, mc_event_flags_t flags,
                                 const char* name, const char* resourceName, const char* node) {
    // An empty node name counts as none, so "" gives template 37 just as null does.
    const bool onNode = node != nullptr && *node != '\0';
    AuditRecord record(0, onNode ? 38 : 37, kEventSource);
    record.addUint32((flags & MC_EVENT_RE_ARM) != 0 ? kRearmWord : kEventWord);
    record.addText(name);
    // The time of the event itself, separate from the header's Time, which is when the record was
    // built.
    record.addInt64(Micros(timestamp));
    record.addText(resourceName);
    // Same test as the template choice: only 38 has this last field.
    if (onNode) record.addText(node);
    makeAuditRecord(record.data());
}

}  // namespace evrespd
