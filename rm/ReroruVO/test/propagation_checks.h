// What the propagation's tests share: the message numbers of errors and of
// an error list, and an action response that answers nothing but counts
// its completions (tests override the answers they read).
#pragma once

#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "rmf/RMErrorList.h"
#include "rmf/RMResponse.h"

namespace proptest {

// The message number of an error ("2632-022"), or its whole text when it
// has none.
inline std::string numberOf(const cu_error_t* e) {
    if (e == nullptr) return "";
    char* text = nullptr;
    cu_get_errmsg_1(e, &text);
    std::string s = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    return s.size() >= 8 && s[4] == '-' ? s.substr(0, 8) : s;
}

// The message numbers of a list's errors, in order (the list is emptied).
inline std::vector<std::string> drain(telk_rmf::RMErrorList& list) {
    std::vector<std::string> out;
    while (cu_error_t* e = list.getError()) {
        out.push_back(numberOf(e));
        cu_rel_error_1(e);
    }
    return out;
}

struct ActionResponse : telk_rmf::RMActionResponse {
    int completed = 0;
    int actionResponse(int, qv_structured_data_t*) override { return 0; }
    int actionErrorResponse(int, cu_error_t*) override { return 0; }
    int sendResponse() override { return 0; }
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

}  // namespace proptest
