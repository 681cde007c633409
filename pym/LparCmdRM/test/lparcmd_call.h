// A class action of Zyb.LparCmd through the client API, its input and its
// answers as text: what guestrelayd's tests compare, in the test program
// itself and in the program lparcall that runs it on a lab node.
#pragma once

#include <string>
#include <vector>

#include "resclient/mc_api.h"

namespace lparcall {

// One element of an action's input or answer, as text ("s:" strings,
// "i:" int32, "u:" uint32, "a<n>" an array of n elements).
struct Value {
    qv_data_type_t type;
    std::string text;
    int64_t number = 0;
};
inline Value S(const std::string& t) { return {QV_CHAR_PTR, t, 0}; }
inline Value I(int32_t v) { return {QV_INT32, "", v}; }
inline Value U(uint32_t v) { return {QV_UINT32, "", v}; }

inline std::string Show(const qv_structured_data_t* sd) {
    std::string out;
    for (unsigned i = 0; sd != nullptr && i < sd->element_count; ++i) {
        const auto& e = sd->elements[i];
        if (!out.empty()) out += "|";
        switch (e.data_type) {
            case QV_CHAR_PTR:
                out += "s:" + std::string(e.value.ptr_char ? e.value.ptr_char : "");
                break;
            case QV_INT32:
                out += "i:" + std::to_string(e.value.val_int32);
                break;
            case QV_UINT32:
                out += "u:" + std::to_string(e.value.val_uint32);
                break;
            case QV_INT32_ARRAY:
                out +=
                    "a" + std::to_string(e.value.ptr_array ? e.value.ptr_array->element_count : 0);
                break;
            default:
                out += "t" + std::to_string(int(e.data_type));
        }
    }
    return out;
}

// The answers of one class action of Zyb.LparCmd: the error number of the
// first response and each structured data shown, one per line.
struct ActionAnswer {
    int rc = -1;
    unsigned errnum = 0;
    std::vector<std::string> data;
};

inline ActionAnswer Invoke(const char* action, const std::vector<Value>& in) {
    ActionAnswer a;
    mc_sess_hndl_t s = nullptr;
    if ((a.rc = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s)) != 0) return a;
    std::vector<qv_structured_data_element_t> frame(in.size() + 1);
    auto* sd = reinterpret_cast<qv_structured_data_t*>(frame.data());
    sd->element_count = unsigned(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        sd->elements[i].data_type = in[i].type;
        if (in[i].type == QV_CHAR_PTR)
            sd->elements[i].value.ptr_char = const_cast<char*>(in[i].text.c_str());
        else
            sd->elements[i].value.val_int32 = int32_t(in[i].number);
    }
    mc_class_action_rsp_2_t* rsp = nullptr;
    qv_uint32_t count = 0;
    a.rc = mc_invoke_class_action_bp_2(s, &rsp, &count, "Zyb.LparCmd", action, nullptr, 0, sd);
    for (qv_uint32_t i = 0; a.rc == 0 && i < count; ++i) {
        if (i == 0) a.errnum = rsp[i].mc_error.mc_errnum;
        for (unsigned k = 0; k < rsp[i].mc_count; ++k) a.data.push_back(Show(rsp[i].mc_data[k]));
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    mc_end_session_1(s);
    return a;
}

inline std::string Joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + "\n";
    return out;
}

}  // namespace lparcall
