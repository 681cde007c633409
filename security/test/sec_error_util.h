// The thread's error object as the security tests check it; shared by the
// message security and host authentication store tests.
#pragma once

#include <string>

#include "nodeutil/cu_error.h"

namespace sectest {

// The thread's error: code, message number, catalogue and formatted text.
struct Err {
    int id = 0;
    int num = -1;
    std::string cat;
    std::string text;
    // The message id ("2650-nnn") the text starts with.
    std::string msgId() const { return text.substr(0, 8); }
};

inline Err lastError() {
    Err e;
    cu_error_t* err = nullptr;
    if (cu_get_error_1(&err) == 0 && err) {
        e.id = err->cu_error_id;
        e.num = err->cu_msg_num;
        e.cat = err->cu_msg_cat ? err->cu_msg_cat : "";
        char* t = nullptr;
        if (cu_get_errmsg_1(err, &t) == 0 && t) {
            e.text = t;
            cu_rel_errmsg_1(t);
        }
        cu_rel_error_1(err);
    }
    return e;
}

}  // namespace sectest
