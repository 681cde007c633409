// Response objects that record what a control point answers, one line per
// answer, for the tests that drive the control points in process.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "rmf/RMResponse.h"

namespace srmfx {

// "ok", or the error's id in hex and its message (inserts filled).
inline std::string ErrorText(const cu_error_t* e) {
    // A null error means success here, so a recorded line for an accepted request reads "ok" and
    // carries no id.
    if (e == nullptr) return "ok";
    char id[32];
    snprintf(id, sizeof id, "0x%x", unsigned(e->cu_error_id));
    char* text = nullptr;
    std::string s = id;
    // The message is optional: if the lookup fails or yields no text, the id alone is returned.
    // The text is copied into s before it is released. Trailing newlines are dropped afterwards,
    // because one recorded answer has to stay one line in Lines::all.
    if (cu_get_errmsg_1(e, &text) == 0 && text != nullptr) {
        s += std::string(" ") + text;
        cu_rel_errmsg_1(text);
    }
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Renders a value as its type tag says, calling itself for the elements of a structure. Two
// QV_INT32 zeros and an empty string come out as {0 0 ""}.
inline std::string ValueText(qv_data_type_t type, const qv_value_t& v) {
    switch (type) {
        case QV_NONE:
            // The number behind an untyped value is printed too, so an expected "none:0" also pins
            // down that it is zero.
            return "none:" + std::to_string(v.val_uint32);
        case QV_INT32:
            return std::to_string(v.val_int32);
        case QV_UINT32:
            return std::to_string(v.val_uint32);
        case QV_CHAR_PTR:
            // Quotes keep an empty string ("") apart from a null pointer, which prints as (null)
            // without quotes.
            return v.ptr_char ? std::string("\"") + v.ptr_char + "\"" : "(null)";
        case QV_SD_PTR: {
            std::string s = "{";
            const qv_structured_data_t* sd = v.ptr_sd;
            // A null structure prints as {}, the same as one without elements.
            for (unsigned i = 0; sd && i < sd->element_count; ++i) {
                s += i ? " " : "";
                const qv_structured_data_element_t& e = sd->elements[i];
                // String arrays are handled only as elements of a structure; passed in directly,
                // one falls to the default case. Members are joined by commas without quotes, as
                // in [a,b], and a null array prints as [].
                if (e.data_type == QV_CHAR_PTR_ARRAY) {
                    s += "[";
                    for (unsigned k = 0; e.value.ptr_array && k < e.value.ptr_array->element_count;
                         ++k)
                        s += (k ? "," : "") +
                             std::string(e.value.ptr_array->elements[k].ptr_char
                                             ? e.value.ptr_array->elements[k].ptr_char
                                             : "(null)");
                    s += "]";
                } else {
                    s += ValueText(e.data_type, e.value);
                }
            }
            return s + "}";
        }
        default:
            // Only the type's number is shown, so two different values of such a type compare
            // equal in a recorded line.
            return "type" + std::to_string(type);
    }
}

struct Lines {
    std::vector<std::string> lines;
    void add(const std::string& s) { lines.push_back(s); }
    // Every line gets a newline, the last one too, so expected texts end in "complete\n". With
    // nothing recorded the result is empty.
    std::string all() const {
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }
};

// A macro, since each recorder has to override these functions of its own response base. The
// locale request succeeds with a null locale.
#define SRMFX_COMMON                                                      \
    int redirectResponse(unsigned long long) override { return 0; }       \
    int getClientLocale(rm_get_locale_type_t, int, char** out) override { \
        *out = nullptr;                                                   \
        return 0;                                                         \
    }

// Kept apart from SRMFX_COMMON because DefineResp and SimpleResp do not take it. Its line also
// shows whether completion came after the answers.
#define SRMFX_COMPLETE                \
    int responseComplete() override { \
        add("complete");              \
        return 0;                     \
    }

struct ValueResp : telk_rmf::RMAttributeValueResponse, Lines {
    SRMFX_COMMON
    SRMFX_COMPLETE
    int attributeValueResponse(rm_attribute_value_t* v, unsigned int n) override {
        // All n values of one call share a line: attributes 3 and 5 holding 7 and 8 give "values
        // 3=7 5=8", while two calls would give two lines.
        std::string s = "values";
        for (unsigned i = 0; i < n; ++i)
            s += " " + std::to_string(v[i].rm_attribute_id) + "=" +
                 ValueText(v[i].rm_data_type, v[i].rm_value);
        add(s);
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t* e) override {
        add("error " + std::to_string(id) + " " + ErrorText(e));
        return 0;
    }
    int attributeValueWarningResponse(cu_error_t* e, rm_attribute_value_t* v) override {
        // A warning may come without a value; -1 then stands in for the attribute id.
        add("warning " + std::to_string(v ? v->rm_attribute_id : -1) + " " + ErrorText(e));
        return 0;
    }
};

struct IdResp : telk_rmf::RMAttributeIdResponse, Lines {
    SRMFX_COMMON
    SRMFX_COMPLETE
    int attributeIdResponse(int id, cu_error_t* e) override {
        add(std::to_string(id) + " " + ErrorText(e));
        return 0;
    }
};

struct ActionResp : telk_rmf::RMActionResponse, Lines {
    SRMFX_COMMON
    SRMFX_COMPLETE
    int actionResponse(int id, qv_structured_data_t* sd) override {
        // Wrapping the pointer in a value lets ValueText's structure case do the printing.
        qv_value_t v;
        v.ptr_sd = sd;
        add("answer " + std::to_string(id) + " " + ValueText(QV_SD_PTR, v));
        return 0;
    }
    int actionErrorResponse(int id, cu_error_t* e) override {
        add("error " + std::to_string(id) + " " + ErrorText(e));
        return 0;
    }
    int sendResponse() override { return 0; }
};

struct EnumResp : telk_rmf::RMEnumResourcesResponse, Lines {
    SRMFX_COMMON
    SRMFX_COMPLETE
    std::vector<qv_resource_handle_t> handles;
    int enumResourcesResponse(qv_resource_handle_t* h) override {
        // The handle is copied out for the test to use, and the line says only "handle", which
        // keeps expected text independent of its value.
        handles.push_back(*h);
        add("handle");
        return 0;
    }
    int responseCompleteError(cu_error_t* e) override {
        // An error text after "complete" tells this ending from the plain one.
        add("complete " + ErrorText(e));
        return 0;
    }
};

struct ValidateResp : telk_rmf::RMValidateResourceHandlesResponse, Lines {
    SRMFX_COMMON
    SRMFX_COMPLETE
    int validateResourceHandlesResponse(qv_resource_handle_t*, cu_error_t* e) override {
        // Cuts the text to seven characters: "ok" stays whole, while "0x1 0000-006 ..." becomes
        // "0x1 000". An id of up to five hex digits survives entirely.
        add(ErrorText(e).substr(0, 7));
        return 0;
    }
};

struct UndefineResp : telk_rmf::RMUndefineResourcesResponse, Lines {
    SRMFX_COMMON
    SRMFX_COMPLETE
    int undefineResourcesResponse(qv_resource_handle_t*, cu_error_t* e) override {
        add(ErrorText(e).substr(0, 7));
        return 0;
    }
};

struct DefineResp : telk_rmf::RMDefineResourceResponse, Lines {
    SRMFX_COMMON
    qv_resource_handle_t handle{};
    int defineResourceResponse(qv_resource_handle_t* h, cu_error_t* e) override {
        // Without a handle in the answer the member keeps its earlier value, all zero at first.
        if (h) handle = *h;
        add(ErrorText(e));
        return 0;
    }
};

struct SimpleResp : telk_rmf::RMSimpleResponse, Lines {
    SRMFX_COMMON
    int simpleResponse(cu_error_t* e) override {
        add(ErrorText(e));
        return 0;
    }
};

#undef SRMFX_COMMON
#undef SRMFX_COMPLETE

}  // namespace srmfx
