// The command database of the framework's sandbox tests: the resource
// manager TestRM with the classes Zyb.Sample (2) and Zyb.Other (5).
#pragma once

namespace {

const char kDescription[] = R"(
rm 1 TestRM
class 2 Zyb.Sample
  rpattr First 2
class 5 Zyb.Other
map 2 1 1 3
map 5 1 1 3
)";

}  // namespace
