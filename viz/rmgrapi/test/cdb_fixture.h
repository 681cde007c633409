// Writing configuration databases for the tests with the fixture writer.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "qvtest/testsupport.h"

namespace mgrlink_test {

// A description with TestRM (id 1) serving classes 2 and 5 for versions
// 1..3, another manager, and records of the types every reader skips.
inline const char* kDescription = R"(
rm 0 OtherRM
rm 1 TestRM
dsect 7 12
class 2 IBM.Alpha
  pattr Name 8
  pattr Flags 3
  dattr Load 2 1
  rpattr NodeList 20
  rdattr OpState 2 2
  rdattr Count 4 0
  rdattr Usage 6 1
class 5 IBM.Beta
class 3 IBM.Other
map 2 1 1 3
map 5 1 1 3
map 3 0 1 9
dsect 4 40
dsect 0 8
)";

// Writes `description` with cdbfixture (plus its options) to `out`; true
// when the writer succeeded.
inline bool write_cdb(const std::string& description, const std::string& out,
                      const std::string& options = "") {
    std::string desc = out + ".txt";
    std::ofstream(desc) << description;
    auto r =
        qvtest::shell(std::string(QV_BIN_DIR) + "/cdbfixture " + options + " " + desc + " " + out);
    return r.status == 0;
}

}  // namespace mgrlink_test
