// Events and their ZAZI_ environment; a value as the structured value a
// condition keeps.
#include "Event.h"

#include <stdarg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "rmf/RMValues.h"
#include "telk_base/CException.h"

namespace evrespd {

// Counts the events in the process: the constructor adds one before any step that can throw, its
// catch blocks take it back, and the destructor takes it back for a finished event, so a failed
// construction leaves no trace in liveCount.
std::atomic<long> Event::theLive{0};

namespace {

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats in two passes: the first vsnprintf only measures, the second writes straight into the
// string's tail. Earlier content of out is kept, so callers build a value piece by piece.
void Append(std::string& out, const char* format, ...) {
    va_list ap, again;
    va_start(ap, format);
    // The measuring pass uses up ap, so the writing pass needs its own copy, taken before that.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // An empty result or a formatting error (negative n) leaves out as it was.
    if (n > 0) {
        const size_t at = out.size();
        // One extra character makes room for the null vsnprintf writes, and the last resize cuts
        // it off again: for "%d" with 42, n is 2, the string grows by 3 and ends 2 longer.
        out.resize(at + size_t(n) + 1);
        std::vsnprintf(&out[at], size_t(n) + 1, format, again);
        out.resize(at + size_t(n));
    }
    va_end(again);
}

// The name of a data type in the environment; none for QV_NONE, QV_SBS_PTR
// and codes the value model does not have.
const char* TypeName(unsigned t) {
    // Indexed by the type code, so the entries must keep the order of the qv_data_type_t codes. An
    // empty entry marks a code without a name.
    static const char* const names[QV_DATA_TYPE_COUNT] = {"QV_UNKNOWN",
                                                          "",
                                                          "QV_INT32",
                                                          "QV_UINT32",
                                                          "QV_INT64",
                                                          "QV_UINT64",
                                                          "QV_FLOAT32",
                                                          "QV_FLOAT64",
                                                          "QV_CHAR_PTR",
                                                          "QV_BINARY_PTR",
                                                          "QV_RSRC_HANDLE_PTR",
                                                          "QV_SD_PTR",
                                                          "",
                                                          "QV_INT32_ARRAY",
                                                          "QV_UINT32_ARRAY",
                                                          "QV_INT64_ARRAY",
                                                          "QV_UINT64_ARRAY",
                                                          "QV_FLOAT32_ARRAY",
                                                          "QV_FLOAT64_ARRAY",
                                                          "QV_CHAR_PTR_ARRAY",
                                                          "QV_BINARY_PTR_ARRAY",
                                                          "QV_RSRC_HANDLE_PTR_ARRAY",
                                                          "QV_SD_PTR_ARRAY"};
    // The range test comes first, so a code outside the table is never used as an index. A
    // negative code, converted to unsigned by the caller, is large and fails it too.
    return t < QV_DATA_TYPE_COUNT && names[t][0] != '\0' ? names[t] : nullptr;
}

// Relies on the array codes from QV_INT32_ARRAY to QV_CHAR_PTR_ARRAY being consecutive; arrays of
// binaries, handles and structured values come after them and are left out.
bool NumericOrTextArray(unsigned t) { return t >= QV_INT32_ARRAY && t <= QV_CHAR_PTR_ARRAY; }

// A number of a scalar type as "%d", "%u", "%lld", "%llu", "%f" (a 32-bit
// float widened) or "%lf".
void Scalar(std::string& out, unsigned t, const qv_value_t& v) {
    // A type that is not a number appends nothing, so callers test the range QV_INT32 to
    // QV_FLOAT64 before they come here.
    switch (t) {
        case QV_INT32:
            Append(out, "%d", v.val_int32);
            break;
        case QV_UINT32:
            Append(out, "%u", v.val_uint32);
            break;
        case QV_INT64:
            Append(out, "%lld", static_cast<long long>(v.val_int64));
            break;
        case QV_UINT64:
            Append(out, "%llu", static_cast<unsigned long long>(v.val_uint64));
            break;
        case QV_FLOAT32:
            Append(out, "%f", double(v.val_float32));
            break;
        case QV_FLOAT64:
            Append(out, "%lf", v.val_float64);
            break;
        default:
            break;
    }
}

// "0x" and the first four bytes (or fewer), then a blank, "0x" and the next
// four while they last, the rest as a last group.
void Binary(std::string& out, const qv_binary_t* b) {
    // A null binary counts as empty and appends nothing, not even "0x".
    const uint32_t n = b != nullptr ? b->length : 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A group starts at each index divisible by four: the six bytes 01 02 03 04 05 06 become
        // "0x01020304 0x0506".
        if (i % 4 == 0) out += i == 0 ? "0x" : " 0x";
        Append(out, "%02x", b->data[i]);
    }
}

// An array of numbers or texts: "{" the elements "," "}", texts in quotes.
void Elements(std::string& out, unsigned t, const qv_array_t* a) {
    // The braces are written in any case, so a null or empty array reads "{}".
    out += '{';
    // Array codes run in the same order as their scalar codes, so one fixed distance leads from an
    // array to its element type. In the name table QV_UINT64_ARRAY is 16 and QV_INT32_ARRAY lies
    // 11 above QV_INT32, which gives 5, QV_UINT64. Not used for texts.
    const unsigned base = t - (QV_INT32_ARRAY - QV_INT32);
    for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i) {
        if (i != 0) out += ',';
        if (t == QV_CHAR_PTR_ARRAY) {
            const char* s = a->elements[i].ptr_char;
            out += '"';
            out += s != nullptr ? s : "";
            out += '"';
        } else {
            Scalar(out, base, a->elements[i]);
        }
    }
    out += '}';
}

// The value of one field of a structured value; false for a field that
// gives none (a nested structured value, QV_NONE, QV_SBS_PTR, an unknown
// code).
bool FieldValue(std::string& out, unsigned t, const qv_value_t& v) {
    // Numbers leave here, before the value is read as a pointer below.
    if (t >= QV_INT32 && t <= QV_FLOAT64) {
        Scalar(out, t, v);
        return true;
    }
    // Meaningful only in the array cases; the others read their own member of v.
    const qv_array_t* a = v.ptr_array;
    switch (t) {
        case QV_UNKNOWN:
            // Gives a value without text, so the field still takes its place between the commas:
            // 5, an unknown and 7 come out as "[5,,7]".
            return true;
        case QV_CHAR_PTR:
            out += '"';
            out += v.ptr_char != nullptr ? v.ptr_char : "";
            out += '"';
            return true;
        case QV_BINARY_PTR:
            Binary(out, v.ptr_binary);
            return true;
        case QV_RSRC_HANDLE_PTR:
            out += handleText(v.ptr_rsrc_handle);
            return true;
        case QV_BINARY_PTR_ARRAY:
            out += '{';
            for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i) {
                if (i != 0) out += ',';
                Binary(out, a->elements[i].ptr_binary);
            }
            out += '}';
            return true;
        case QV_RSRC_HANDLE_PTR_ARRAY:
            out += '{';
            for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i) {
                // A null element is written as a handle of zeros, so the list keeps one entry per
                // element.
                static const qv_resource_handle_t kNone{};
                const qv_resource_handle_t* h = a->elements[i].ptr_rsrc_handle != nullptr
                                                    ? a->elements[i].ptr_rsrc_handle
                                                    : &kNone;
                if (i != 0) out += ',';
                // Here the header is one word of eight digits, five groups per handle, while
                // handleText splits it into two halves and gives six.
                Append(out, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x", h->header, h->id.id1, h->id.id2,
                       h->id.id3, h->id.id4);
            }
            out += '}';
            return true;
        case QV_SD_PTR_ARRAY:
            // The elements are not looked at: any array of structured values reads "{}".
            out += "{}";
            return true;
        default:
            if (NumericOrTextArray(t)) {
                Elements(out, t, a);
                return true;
            }
            return false;
    }
}

// Copies an entry into malloc memory including its null, because the entries are released with
// std::free.
char* Own(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p == nullptr) throw telk_base::CNoMemory();
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Lets callers assign or append a name that may be null, which std::string does not accept.
const char* Text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

std::string handleText(const qv_resource_handle_t* handle) {
    static const qv_resource_handle_t kNone{};
    // A null handle gives the text of a handle of zeros, so an entry that names a handle has all
    // six groups in any case.
    const qv_resource_handle_t* h = handle != nullptr ? handle : &kNone;
    std::string s;
    Append(s, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header_halves[0], h->header_halves[1],
           h->id.id1, h->id.id2, h->id.id3, h->id.id4);
    return s;
}

// ---- the event ---------------------------------------------------------------------

Event::Event(const qv_resource_handle_t* conditionHandle, const char* conditionName,
             const char* nodeName, const qv_array_t* nodeNames, unsigned int severity,
             const qv_resource_handle_t* resourceHandle, const char* resourceName,
             const char* classDisplayName, const char* className, const struct timeval* eventTime,
             mc_event_flags_t flags, const char* expression, const char* attrDisplayName,
             const char* attrName, qv_data_type_t valueType, const qv_value_t* value,
             const qv_resource_handle_t* eventResponseHandle, ZAziRmcp* rmcp)
    : itsConditionHandle(conditionHandle != nullptr ? *conditionHandle : qv_resource_handle_t{}),
      itsResponseHandle(eventResponseHandle != nullptr ? *eventResponseHandle
                                                       : qv_resource_handle_t{}),
      itsTime(eventTime != nullptr ? *eventTime : timeval{}),
      itsFlags(flags),
      itsTypeMsg(kMsgEvent + (unsigned(flags) & MC_EVENT_RE_ARM)) {
    // Counted outside the try, so each catch block has exactly one to take back.
    theLive.fetch_add(1);
    try {
        itsConditionName = Text(conditionName);
        itsNodeName = Text(nodeName);
        const bool rearm = (unsigned(flags) & MC_EVENT_RE_ARM) != 0;
        // Looks up a message text in the catalogue; without rmcp, or when no text is set, the word
        // is empty and its entry ends at the "=".
        auto word = [&](int number) -> std::string {
            const char* text = nullptr;
            if (rmcp != nullptr) rmcp->getSysUtf8Msg(number, &text);
            return Text(text);
        };

        // The eighteen entries from here to ZAZI_ATTR_PNAME are added for every event, with empty
        // or substitute values where the input is null. The type and value entries after them
        // depend on the value's type.
        add("ZAZI_COND_HANDLE=" + handleText(&itsConditionHandle));
        add("ZAZI_COND_NAME=" + itsConditionName);
        add("ZAZI_NODE_NAME=" + itsNodeName);
        // Names are joined without quotes, as in "{n1,n2}"; a null array gives "{}" and a null
        // name an empty place.
        std::string list = "ZAZI_NODE_NAMELIST={";
        for (uint32_t i = 0; nodeNames != nullptr && i < nodeNames->element_count; ++i) {
            if (i != 0) list += ',';
            list += Text(nodeNames->elements[i].ptr_char);
        }
        add(list + "}");
        // Severities 0 to 2 have consecutive messages from kMsgInformational on. Any other, say 7,
        // is reported as id 3 with an empty text.
        const bool known = severity <= 2;
        add("ZAZI_COND_SEVERITYID=" + std::to_string(known ? severity : 3));
        add("ZAZI_COND_SEVERITY=" + (known ? word(int(kMsgInformational + severity)) : ""));
        add("ZAZI_ER_HANDLE=" + handleText(&itsResponseHandle));
        add("ZAZI_RSRC_HANDLE=" + handleText(resourceHandle));
        // Works on a copy, in which each double quote becomes a blank; the length stays the same.
        std::string name = Text(resourceName);
        for (char& c : name)
            if (c == '"') c = ' ';
        add("ZAZI_RSRC_NAME=" + name);
        add(std::string("ZAZI_RSRC_CLASS_NAME=") +
            (classDisplayName != nullptr ? classDisplayName : "Unknown_ClassDispName"));
        add(std::string("ZAZI_RSRC_CLASS_PNAME=") + Text(className));
        std::string time = "ZAZI_TIME=";
        // Seconds and microseconds are separate numbers, the latter not padded: 250 microseconds
        // after second 1700000000 read "1700000000,250". The casts make both fit "%d" whatever the
        // width of the timeval fields.
        Append(time, "%d,%d", int32_t(itsTime.tv_sec), int32_t(itsTime.tv_usec));
        add(time);
        add(rearm ? "ZAZI_TYPEID=1" : "ZAZI_TYPEID=0");
        add("ZAZI_TYPE=" + word(rearm ? kMsgRearmEvent : kMsgEvent));
        const unsigned f = unsigned(flags);
        // The flags are tested in order, so an event carrying both is reported as 1.
        add(f & MC_EVENT_ASSIGN_NEW_RESOURCE ? "ZAZI_RSRC_TYPE=1"
            : f & MC_EVENT_UNASSIGN_UNDEF    ? "ZAZI_RSRC_TYPE=2"
                                             : "ZAZI_RSRC_TYPE=0");
        add(std::string("ZAZI_EXPR=") + Text(expression));
        add(std::string("ZAZI_ATTR_NAME=") +
            (attrDisplayName != nullptr ? attrDisplayName : "Unknown_DynAttrDispName"));
        add(std::string("ZAZI_ATTR_PNAME=") + Text(attrName));

        const unsigned t = unsigned(valueType);
        const char* typeName = TypeName(t);
        // A type without a name ends the environment here, with neither ZAZI_DATA_TYPE nor
        // ZAZI_VALUE. The return leaves a complete event.
        if (typeName == nullptr) return;
        add(std::string("ZAZI_DATA_TYPE=") + typeName);
        // A null value is taken as zeros: a number reads 0, and the pointer types find a null that
        // each branch handles.
        const qv_value_t v = value != nullptr ? *value : qv_value_t{};
        std::string text = "ZAZI_VALUE=";
        if (t >= QV_INT32 && t <= QV_FLOAT64) {
            Scalar(text, t, v);
        } else if (t == QV_CHAR_PTR) {
            // A text on its own stands without quotes; inside a structured value or an array it
            // gets them.
            text += Text(v.ptr_char);
        } else if (t == QV_BINARY_PTR) {
            // An empty binary has its ZAZI_DATA_TYPE entry but no ZAZI_VALUE.
            if (v.ptr_binary == nullptr || v.ptr_binary->length == 0) return;
            Binary(text, v.ptr_binary);
        } else if (t == QV_RSRC_HANDLE_PTR) {
            text += handleText(v.ptr_rsrc_handle);
        } else if (t == QV_SD_PTR) {
            // Types and values are collected in one pass over the fields, then added as two
            // entries, the value first.
            std::string types = "ZAZI_SD_DATA_TYPES=";
            text += '[';
            // Two flags, since a field can give a type but no value: 5, a nested structured value
            // and "a" yield the types "QV_INT32,QV_SD_PTR,QV_CHAR_PTR" and the value [5,"a"].
            bool firstType = true, firstValue = true;
            for (uint32_t i = 0; v.ptr_sd != nullptr && i < v.ptr_sd->element_count; ++i) {
                const qv_structured_data_element_t& e = v.ptr_sd->elements[i];
                if (const char* n = TypeName(unsigned(e.data_type))) {
                    if (!firstType) types += ',';
                    types += n;
                    firstType = false;
                }
                std::string field;
                if (unsigned(e.data_type) != QV_SD_PTR &&
                    FieldValue(field, unsigned(e.data_type), e.value)) {
                    if (!firstValue) text += ',';
                    text += field;
                    firstValue = false;
                }
            }
            text += ']';
            add(text);
            add(types);
            return;
        } else if (NumericOrTextArray(t)) {
            Elements(text, t, v.ptr_array);
        } else {
            return;  // QV_UNKNOWN and the arrays of binaries, handles and structured values
        }
        add(text);
    } catch (std::bad_alloc&) {
        // The destructor does not run for an object whose constructor throws, so the entries made
        // so far are freed here and the live count is corrected.
        for (unsigned i = 0; i < itsEnvCount; ++i) std::free(itsEnv[i]);
        theLive.fetch_sub(1);
        throw telk_base::CNoMemory();
    } catch (...) {
        for (unsigned i = 0; i < itsEnvCount; ++i) std::free(itsEnv[i]);
        theLive.fetch_sub(1);
        // Anything other than bad_alloc goes on to the caller unchanged after the same cleanup.
        throw;
    }
}

Event::~Event() {
    // The pointers handed out by getEnvironment end here, so a command must hold its reference
    // while it uses them.
    for (unsigned i = 0; i < itsEnvCount; ++i) std::free(itsEnv[i]);
    theLive.fetch_sub(1);
}

void Event::add(const std::string& entry) {
    // 21 entries at the most, and ZAZI_ER_NAME: a slot stays for the null.
    if (itsEnvCount + 1 >= kEnvSlots) return;
    // The right side is evaluated first, so when Own throws the count has not moved and the
    // cleanup sees only finished entries.
    itsEnv[itsEnvCount++] = Own(entry);
}

// The first call appends the entry, later calls replace it in place, so the order of the others
// never changes. It frees and rewrites entries without a lock and so belongs before the event is
// shared.
void Event::setEventResponseName(const char* name) {
    itsResponseName = Text(name);
    // Made before the old entry is freed: if memory runs out, the environment still holds the old
    // one.
    char* entry = Own("ZAZI_ER_NAME=" + itsResponseName);
    if (itsResponseNameSlot >= 0) {
        std::free(itsEnv[itsResponseNameSlot]);
        itsEnv[itsResponseNameSlot] = entry;
        return;
    }
    // The position is kept for later calls. At most 21 entries come before it, so the count
    // reaches 22 of the 37 slots and a null still follows.
    itsResponseNameSlot = int(itsEnvCount);
    itsEnv[itsEnvCount++] = entry;
}

// ---- a value as a structured value ---------------------------------------------------

namespace {

// One field by the scalar rules: numbers, texts and arrays of numbers and
// texts keep their value (copied with the whole); any other type none.
qv_structured_data_element_t Field(qv_data_type_t type, const qv_value_t& v,
                                   std::vector<std::string>& texts) {
    // Starts zeroed, so a type that matches neither branch below keeps its code with an empty
    // value.
    qv_structured_data_element_t e{};
    e.data_type = type;
    const unsigned t = unsigned(type);
    // A plain copy: for texts and arrays the pointer still refers to the caller's data until
    // ZAziCtValueToSD copies the whole.
    if ((t >= QV_INT32 && t <= QV_CHAR_PTR) || NumericOrTextArray(t)) {
        e.value = v;
    } else if (t == QV_RSRC_HANDLE_PTR) {
        // Its text: the structured value keeps no handle.
        texts.push_back(handleText(v.ptr_rsrc_handle));
        e.data_type = QV_CHAR_PTR;
        e.value.ptr_char = nullptr;  // pointed at once the texts stay put
    }
    return e;
}

}  // namespace

// Works in three steps: gather the fields and the texts made for handles, lay them out in a
// temporary structured value, and have RMCopyValue make the copy the caller receives.
qv_structured_data_t* ZAziCtValueToSD(qv_data_type_t type, const qv_value_t* value) {
    try {
        const qv_value_t v = value != nullptr ? *value : qv_value_t{};
        std::vector<qv_structured_data_element_t> fields;
        std::vector<std::string> texts;
        std::vector<size_t> textOf;  // per field, its text's index (or none)
        auto take = [&](qv_data_type_t t, const qv_value_t& x) {
            // Field adds a text only for a handle, so a change in size tells that this field owns
            // the text at the old size; SIZE_MAX marks the rest.
            const size_t before = texts.size();
            fields.push_back(Field(t, x, texts));
            textOf.push_back(texts.size() != before ? before : SIZE_MAX);
        };
        if (type == QV_SD_PTR) {
            // A null structured value gives a result with no fields.
            for (uint32_t i = 0; v.ptr_sd != nullptr && i < v.ptr_sd->element_count; ++i)
                take(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
        } else {
            take(type, v);
        }
        // Only now are the texts pointed at: while fields were still being taken, a growing vector
        // could have moved its strings and left earlier pointers dangling.
        for (size_t i = 0; i < fields.size(); ++i)
            if (textOf[i] != SIZE_MAX) fields[i].value.ptr_char = texts[textOf[i]].data();
        // A frame of the structured value over the fields, copied whole.
        std::vector<uint64_t> frame(1 + fields.size() * 2);
        // The frame has one 64-bit word ahead of the fields and two for each, so three fields take
        // seven words; the word type also gives the alignment the pointers need.
        auto* sd = reinterpret_cast<qv_structured_data_t*>(frame.data());
        sd->element_count = uint32_t(fields.size());
        // With no fields data() may be null, which memcpy must not be given even for zero bytes.
        if (!fields.empty())
            std::memcpy(sd->elements, fields.data(),
                        fields.size() * sizeof(qv_structured_data_element_t));
        qv_value_t from{}, to{};
        from.ptr_sd = sd;
        // The frame, the fields and the handle texts all end with this function, so only the copy
        // may be returned.
        telk_rmf::RMCopyValue(QV_SD_PTR, &from, &to);
        return to.ptr_sd;
    } catch (std::bad_alloc&) {
        throw telk_base::CNoMemory();
    } catch (telk_base::CException&) {
        // Whatever library exception the copy raises is turned into CNoMemory, the one type the
        // declaration promises.
        throw telk_base::CNoMemory();
    }
}

}  // namespace evrespd
