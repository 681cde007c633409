// Helpers shared by the framework's tests.
#pragma once

#include <chrono>
#include <string>

#include "ice/icelog.h"
#include "qvtest/testsupport.h"

constexpr std::chrono::seconds PATIENCE = qvtest::kPatience;
using qvtest::eventually;

// The log holds its lines: what this process wrote is written out first.
inline std::string iceLogText() {
    ice::iceLog().writeHeld();
    return qvtest::slurp(ice::ICE_LOG_PATH);
}
