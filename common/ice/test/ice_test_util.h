// Helpers shared by the framework's tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "ice/icelog.h"

inline std::string iceLogText() {
    std::ifstream in(ice::ICE_LOG_PATH);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
