// Helpers shared by the framework's tests.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "ice/icelog.h"

// How long a test waits for something that is bound to happen: generous, so
// that a loaded machine only slows the test down.
constexpr std::chrono::seconds PATIENCE{60};

// Polls `cond` until it holds or PATIENCE has passed; its last answer.
inline bool eventually(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + PATIENCE;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string iceLogText() {
    std::ifstream in(ice::ICE_LOG_PATH);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
