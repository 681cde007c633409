// Helpers shared by the class layer's tests.
#ifndef TELK_TEST_UTIL_H
#define TELK_TEST_UTIL_H

#include <chrono>
#include <functional>
#include <thread>

#include "telk_base/CException.h"

namespace telk_test {

// Polls `cond` until it holds or `seconds` have passed; its last value.  The
// default deadline is generous: it is only reached when something is wrong.
inline bool eventually(const std::function<bool()>& cond, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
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
