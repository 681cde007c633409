// Helpers shared by the class layer's tests.
#ifndef TELK_TEST_UTIL_H
#define TELK_TEST_UTIL_H

#include <chrono>
#include <functional>

#include "qvtest/testsupport.h"
#include "telk_base/CException.h"

namespace telk_test {

// Polls `cond` until it holds or `seconds` have passed; its last value.  The
// default deadline is generous: it is only reached when something is wrong.
inline bool eventually(const std::function<bool()>& cond, double seconds = 60) {
    return qvtest::eventually(cond, std::chrono::milliseconds((int)(seconds * 1000)));
}

// The error code of the CException `f` throws; -12345 when it throws none.
inline int errorCodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (telk_base::CException& e) {
        return e.getErrorCode();
    }
    return -12345;
}

}  // namespace telk_test

#endif
