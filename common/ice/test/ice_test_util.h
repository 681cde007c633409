// Helpers shared by the framework's tests.
#pragma once

#include <chrono>
#include <string>

#include "ice/icelog.h"
#include "qvtest/testsupport.h"

constexpr std::chrono::seconds PATIENCE = qvtest::kPatience;
using qvtest::eventually;

inline std::string iceLogText() { return qvtest::slurp(ice::ICE_LOG_PATH); }
