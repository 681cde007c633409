// The client library's side of logkeepd's suites and benchmark: structured
// data built from values kept alive with it, the answers of the actions
// decoded, a log's handle.
#pragma once

#include <sys/time.h>

#include <deque>
#include <string>
#include <vector>

#include "audit_hub_support.h"

namespace {
namespace audittest {

// ---- structured data for the client library -------------------------------------------

// Values kept alive for the structured data built from them.
class Store {
  public:
    // The value points into the stored copy, so it holds as long as the Store does. The copy also
    // lets callers pass temporaries.
    qv_value_t text(const std::string& s) {
        texts_.push_back(s);
        qv_value_t v{};
        v.ptr_char = const_cast<char*>(texts_.back().c_str());
        return v;
    }
    // An array value: numbers or (for text arrays) strings.
    qv_value_t array(qv_data_type_t t, const std::vector<int64_t>& numbers,
                     const std::vector<std::string>& strings = {}) {
        // The type decides which list is read; the other one is ignored, and text arrays are
        // called with empty numbers.
        const size_t n = t == QV_CHAR_PTR_ARRAY ? strings.size() : numbers.size();
        // The block is made of qv_value_t so that it is aligned for the elements, and the two
        // extra slots leave room for the count in front of them. An empty list still gives an
        // array with a count of 0, not a null pointer.
        blocks_.emplace_back(n + 2);
        auto* a = reinterpret_cast<qv_array_t*>(blocks_.back().data());
        a->element_count = uint32_t(n);
        for (size_t k = 0; k < n; ++k) {
            if (t == QV_CHAR_PTR_ARRAY)
                a->elements[k] = text(strings[k]);
            else
                a->elements[k].val_int64 = numbers[k];
        }
        qv_value_t v{};
        v.ptr_array = a;
        return v;
    }
    // Elements keep the order given, and text or array values are copied as pointers only, so what
    // they point at must live as long as the result.
    qv_structured_data_t* sd(const std::vector<std::pair<qv_data_type_t, qv_value_t>>& e) {
        // Each element is a type and a value, counted as two slots, with room over for the count:
        // seven elements take 17 slots.
        blocks_.emplace_back(1 + 2 * (e.size() + 1));
        auto* s = reinterpret_cast<qv_structured_data_t*>(blocks_.back().data());
        s->element_count = uint32_t(e.size());
        for (size_t i = 0; i < e.size(); ++i) {
            s->elements[i].data_type = e[i].first;
            s->elements[i].value = e[i].second;
        }
        return s;
    }
    // A FieldDefinitions element of seven.
    qv_value_t field(const std::string& name, qv_data_type_t type, uint32_t properties = 0,
                     uint32_t displayMsg = 0, const std::string& display = "", uint32_t descMsg = 0,
                     const std::string& desc = "") {
        // The order is that of the daemon's FieldDefinitions table, which differs from the
        // parameter order: properties comes third in the call but last in the element.
        qv_value_t v{};
        v.ptr_sd = sd({{QV_CHAR_PTR, text(name)},
                       {QV_UINT32, u32(type)},
                       {QV_UINT32, u32(displayMsg)},
                       {QV_CHAR_PTR, text(display)},
                       {QV_UINT32, u32(descMsg)},
                       {QV_CHAR_PTR, text(desc)},
                       {QV_UINT32, u32(properties)}});
        return v;
    }
    // Wraps values such as those from field() into one array. Only their pointers are copied, so
    // the Store that made them must outlive the array.
    qv_value_t sds(const std::vector<qv_value_t>& elements) {
        blocks_.emplace_back(elements.size() + 2);
        auto* a = reinterpret_cast<qv_array_t*>(blocks_.back().data());
        a->element_count = uint32_t(elements.size());
        for (size_t k = 0; k < elements.size(); ++k) a->elements[k] = elements[k];
        qv_value_t v{};
        v.ptr_array = a;
        return v;
    }
    static qv_value_t u32(uint32_t n) {
        qv_value_t v{};
        v.val_uint32 = n;
        return v;
    }
    static qv_value_t i64(int64_t n) {
        qv_value_t v{};
        v.val_int64 = n;
        return v;
    }

  private:
    // Deques, because adding at the end never moves the elements already there. In a vector,
    // growth would move short strings, whose characters lie inside the string object, and leave
    // earlier values dangling.
    std::deque<std::string> texts_;
    std::deque<std::vector<qv_value_t>> blocks_;
};

// Borrows the name and whatever the value points at; both must last until the attribute has been
// used.
inline mc_attribute_t Attr(const char* name, qv_data_type_t type, qv_value_t v) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = type;
    a.mc_at_value = v;
    return a;
}

// An answer: its error number and message, and the structured data of its
// responses, decoded.
struct Sd {
    // Parallel to texts: index k in both is element k of the structured data.
    std::vector<qv_data_type_t> types;
    std::vector<std::string> texts;  // strings, and each value printed
};
struct Reply {
    // Zero for success, the first error found in a response, or ~0u when the library call itself
    // failed.
    uint32_t error = 0;
    std::string message;
    std::vector<Sd> data;
};

// Turns a value into text that a test can compare: an int32 array of 1 and 2 gives "{1,2}". A null
// array prints "{}", the same as an empty one, and types without a case print "?".
inline std::string Show(qv_data_type_t t, const qv_value_t& v) {
    switch (t) {
        case QV_INT32:
            return std::to_string(v.val_int32);
        case QV_UINT32:
            return std::to_string(v.val_uint32);
        case QV_INT64:
            return std::to_string(v.val_int64);
        case QV_UINT64:
            return std::to_string(v.val_uint64);
        case QV_CHAR_PTR:
            return v.ptr_char != nullptr ? v.ptr_char : "(null)";
        case QV_INT32_ARRAY:
        case QV_INT64_ARRAY:
        case QV_CHAR_PTR_ARRAY: {
            std::string s = "{";
            for (uint32_t k = 0; v.ptr_array != nullptr && k < v.ptr_array->element_count; ++k) {
                if (k) s += ",";
                const qv_value_t& e = v.ptr_array->elements[k];
                s += t == QV_INT32_ARRAY   ? std::to_string(e.val_int32)
                     : t == QV_INT64_ARRAY ? std::to_string(e.val_int64)
                                           : std::string(e.ptr_char ? e.ptr_char : "(null)");
            }
            return s + "}";
        }
        default:
            return "?";
    }
}

// Copies everything out, so the caller can free the response straight afterwards. It may run
// several times for one Reply: the first error stays, while data from each response is appended.
inline void Collect(Reply& a, const mc_errnum_t& e, qv_sd_ptr_t* data, uint32_t count) {
    if (e.mc_errnum != 0 && a.error == 0) {
        a.error = e.mc_errnum;
        a.message = e.mc_error_msg != nullptr ? e.mc_error_msg : "";
    }
    for (uint32_t i = 0; i < count; ++i) {
        Sd sd;
        // A null entry skips the loop but still adds an empty Sd, so positions in the reply match
        // those in the response.
        for (uint32_t k = 0; data[i] != nullptr && k < data[i]->element_count; ++k) {
            sd.types.push_back(data[i]->elements[k].data_type);
            sd.texts.push_back(Show(data[i]->elements[k].data_type, data[i]->elements[k].value));
        }
        a.data.push_back(sd);
    }
}

inline Reply Action(Session& s, const qv_resource_handle_t& h, const char* action,
                    const qv_structured_data_t* in) {
    Reply a;
    // Captures nothing, as the library takes a plain function pointer; the Reply travels through
    // arg instead. It is a local of Action, which reads it on return, so the callbacks must have
    // run by then.
    auto cb = [](mc_sess_hndl_t, mc_action_rsp_t* r, void* arg) {
        Collect(*static_cast<Reply*>(arg), r->mc_error, r->mc_data, r->mc_count);
        mc_free_response_1(r);
    };
    // A failed call overwrites anything collected so far, with the message taken from ThreadError.
    if (mc_invoke_action_bc_1(s.h, cb, &a, h, action, in) != 0) a = {~0u, ThreadError(), {}};
    return a;
}

// Works as Action does, but addresses the Zyb.AuditLog class rather than one handle, and needs its
// own callback because the response type differs.
inline Reply ClassAction(Session& s, const char* action, const qv_structured_data_t* in) {
    Reply a;
    auto cb = [](mc_sess_hndl_t, mc_class_action_rsp_2_t* r, void* arg) {
        Collect(*static_cast<Reply*>(arg), r->mc_error, r->mc_data, r->mc_count);
        mc_free_response_1(r);
    };
    if (mc_invoke_class_action_bc_2(s.h, cb, &a, "Zyb.AuditLog", action, nullptr, 0, in) != 0)
        a = {~0u, ThreadError(), {}};
    return a;
}

// The handle of the log of this name.
inline qv_resource_handle_t LogHandle(Session& s, const std::string& name) {
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    // Answered as it stands, all zero, when the call fails or no log has the name.
    qv_resource_handle_t h{};
    // The name goes into the expression as it is, so it must not contain a double quote.
    const std::string sel = "Name == \"" + name + "\"";
    // The tests run in this order so that r[0] is read only after a successful call with at least
    // one response. The first handle wins.
    if (mc_enumerate_resources_bp_1(s.h, &r, &n, "Zyb.AuditLog", sel.c_str()) == 0 && n > 0 &&
        r[0].mc_rsrc_handle_count > 0)
        h = r[0].mc_rsrc_handles[0];
    // Comes after the handle has been copied by value, and also covers a response left by a failed
    // call.
    if (r != nullptr) mc_free_response_1(r);
    return h;
}

// Wall-clock microseconds since the Epoch, the unit retentionMicros answers in; the cast comes
// before the multiplication so that it is done in 64 bits.
inline int64_t Now() {
    struct timeval t;
    gettimeofday(&t, nullptr);
    return int64_t(t.tv_sec) * 1000000 + t.tv_usec;
}

}  // namespace audittest
}  // namespace
