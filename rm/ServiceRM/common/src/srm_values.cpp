// Value utilities of the serviceable-event side.
#include "srmcommon/srm_values.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "srmcommon/srm_trace.h"
#include "telk_base/CException.h"

namespace srm {

bool parseEventTime(const char* text, time_t* out) {
    if (text == nullptr) return false;
    struct tm tm {};
    const char* end = strptime(text, kTimeReadFormat, &tm);
    if (end == nullptr) return false;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *out = t;
    return true;
}

void formatEventTime(time_t t, char* out, size_t room) {
    struct tm tm {};
    localtime_r(&t, &tm);
    snprintf(out, room, kTimeWriteFormat, tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
}

namespace {

void* need(void* p) {
    if (p == nullptr) throw telk_base::CNoMemory();
    return p;
}

char* copyText(const char* text) {
    return text == nullptr ? nullptr : static_cast<char*>(need(strdup(text)));
}

size_t sdBytes(unsigned count) {
    return sizeof(qv_structured_data_t) +
           (count ? count - 1 : 0) * sizeof(qv_structured_data_element_t);
}
size_t arrayBytes(unsigned count) {
    return sizeof(qv_array_t) + (count ? count - 1 : 0) * sizeof(qv_value_t);
}

}  // namespace

}  // namespace srm

void __GetPruneTime(time_t* threshold) {
    const time_t now = time(nullptr);
    *threshold = now - srm::kPruneAge;
    char today[32], prune[32];
    srm::formatEventTime(now, today, sizeof today);
    srm::formatEventTime(*threshold, prune, sizeof prune);
    __VDebug("Today's date/time %s", today);
    __VDebug("Prune Threshold date/time %s", prune);
}

qv_value_t getNodesElement(qv_value_t array, int element, int entry) {
    qv_value_t none{};
    const qv_array_t* a = array.ptr_array;
    if (a == nullptr || entry < 0 || static_cast<unsigned>(entry) >= a->element_count) {
        __VWarning("getNodesElement: out of bound (%d>=%d)!", entry,
                   a ? static_cast<int>(a->element_count) : 0);
        return none;
    }
    const qv_structured_data_t* sd = a->elements[entry].ptr_sd;
    const int count = sd ? static_cast<int>(sd->element_count) : 0;
    if (element < 0 || element >= count) {
        __VWarning("getNodesElement: out of bound (%d>=%d)!", element, count);
        return none;
    }
    return sd->elements[element].value;
}

const char* srm::origTimestamp(qv_value_t nodes) {
    const qv_value_t stamp = getNodesElement(nodes, kOrigTimestampField, 0);
    const qv_structured_data_t* first = nodes.ptr_array && nodes.ptr_array->element_count
                                            ? nodes.ptr_array->elements[0].ptr_sd
                                            : nullptr;
    // Only a text field can hold the time stamp.
    const bool isText = first != nullptr && first->element_count > kOrigTimestampField &&
                        first->elements[kOrigTimestampField].data_type == QV_CHAR_PTR;
    return isText ? stamp.ptr_char : nullptr;
}

int __AmIPruneable(qv_value_t nodes) {
    __VTrace("Enter __AmIPrunable");
    int result = 0;
    const char* text = srm::origTimestamp(nodes);
    time_t when = 0;
    if (!srm::parseEventTime(text, &when)) {
        __VWarning("strptime can't convert timestamp=%s", text ? text : "");
    } else {
        time_t threshold = 0;
        __GetPruneTime(&threshold);
        __VDebug("Nodes thisTime=0x%0x, pruneTime=0x%x", static_cast<unsigned>(when),
                 static_cast<unsigned>(threshold));
        result = when < threshold ? 1 : 0;
    }
    __VTrace("Exit __AmIPrunable=%d", result);
    return result;
}

qv_structured_data_t* copySD(const qv_structured_data_t* sd) {
    __VTrace("In copySD.");
    if (sd == nullptr) return nullptr;
    const unsigned n = sd->element_count;
    auto* copy = static_cast<qv_structured_data_t*>(srm::need(calloc(1, srm::sdBytes(n))));
    copy->element_count = n;
    try {
        for (unsigned i = 0; i < n; ++i) {
            const qv_structured_data_element_t& from = sd->elements[i];
            qv_structured_data_element_t& to = copy->elements[i];
            to.data_type = from.data_type;
            __VDebug("Copying datatype %d.", from.data_type);
            switch (from.data_type) {
                case QV_CHAR_PTR:
                    if (from.value.ptr_char != nullptr) {
                        __VDebug("string size %d", static_cast<int>(strlen(from.value.ptr_char)));
                        __VDebug("string: %s", from.value.ptr_char);
                    }
                    to.value.ptr_char = srm::copyText(from.value.ptr_char);
                    break;
                case QV_RSRC_HANDLE_PTR:
                    if (from.value.ptr_rsrc_handle != nullptr) {
                        auto* h = static_cast<qv_resource_handle_t*>(
                            srm::need(malloc(sizeof(qv_resource_handle_t))));
                        *h = *from.value.ptr_rsrc_handle;
                        to.value.ptr_rsrc_handle = h;
                    }
                    break;
                case QV_CHAR_PTR_ARRAY:
                    if (from.value.ptr_array != nullptr) {
                        const unsigned m = from.value.ptr_array->element_count;
                        auto* a =
                            static_cast<qv_array_t*>(srm::need(calloc(1, srm::arrayBytes(m))));
                        to.value.ptr_array = a;
                        a->element_count = m;
                        for (unsigned k = 0; k < m; ++k)
                            a->elements[k].ptr_char =
                                srm::copyText(from.value.ptr_array->elements[k].ptr_char);
                    }
                    break;
                default:
                    to.value = from.value;
                    break;
            }
        }
    } catch (...) {
        freeCopiedSD(copy);
        throw;
    }
    __VTrace("Out copySD.");
    return copy;
}

void freeCopiedElement(qv_structured_data_element_t* element) {
    qv_structured_data_element_t& e = *element;
    switch (e.data_type) {
        case QV_CHAR_PTR:
        case QV_RSRC_HANDLE_PTR:
            free(e.value.ptr_char);
            break;
        case QV_CHAR_PTR_ARRAY:
            if (e.value.ptr_array != nullptr)
                for (unsigned k = 0; k < e.value.ptr_array->element_count; ++k)
                    free(e.value.ptr_array->elements[k].ptr_char);
            free(e.value.ptr_array);
            break;
        default:
            break;
    }
    e.value = qv_value_t{};
}

void freeCopiedSD(qv_structured_data_t* sd) {
    if (sd == nullptr) return;
    for (unsigned i = 0; i < sd->element_count; ++i) freeCopiedElement(&sd->elements[i]);
    free(sd);
}

qv_array_t* reallocArray(const qv_array_t* array, unsigned int extra) {
    __VTrace("In reallocArray.");
    const unsigned old = array ? array->element_count : 0;
    auto* a = static_cast<qv_array_t*>(srm::need(calloc(1, srm::arrayBytes(old + extra))));
    a->element_count = old + extra;
    try {
        for (unsigned i = 0; i < old; ++i)
            a->elements[i].ptr_sd = copySD(array->elements[i].ptr_sd);
    } catch (...) {
        freeCopiedArray(a);
        throw;
    }
    __VTrace("Out reallocArray -ok.");
    return a;
}

void freeCopiedArray(qv_array_t* array) {
    if (array == nullptr) return;
    for (unsigned i = 0; i < array->element_count; ++i) freeCopiedSD(array->elements[i].ptr_sd);
    free(array);
}

int compareSDstring(const qv_structured_data_t* a, const qv_structured_data_t* b, int element) {
    auto text = [element](const qv_structured_data_t* sd) -> const char* {
        if (sd == nullptr || element < 0 || static_cast<unsigned>(element) >= sd->element_count)
            return nullptr;
        return sd->elements[element].value.ptr_char;
    };
    const char* x = text(a);
    const char* y = text(b);
    if (x == y) return 0;
    if (x == nullptr || y == nullptr) return 1;
    return strcmp(x, y) == 0 ? 0 : 1;
}

int compareStringArrays(const qv_array_t* a, const qv_array_t* b) {
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->element_count != b->element_count) return 0;
    for (unsigned i = 0; i < a->element_count; ++i) {
        const char* x = a->elements[i].ptr_char;
        const char* y = b->elements[i].ptr_char;
        if (x == nullptr || y == nullptr) {
            if (x != y) return 0;
            continue;
        }
        if (strcasecmp(x, y) != 0) return 0;
    }
    return 1;
}

namespace {

char* withoutPrefix(char* text, size_t drop) {
    if (text == nullptr || strncmp(text, "Zyb,", 4) != 0) return text;
    const size_t len = strlen(text);
    return srm::copyText(len > drop ? text + drop : "");
}

}  // namespace

char* removeMtPrefix(char* text) { return withoutPrefix(text, 4); }
char* removeMsPrefix(char* text) { return withoutPrefix(text, 6); }

int __IllegalString(const char* text) {
    if (text != nullptr && strpbrk(text, ">;") != nullptr) {
        __VWarning("Illegal Args - contains bad character<%s>.", text);
        return 1;
    }
    return 0;
}
