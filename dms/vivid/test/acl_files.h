// Whole files as text, for the ACL editor's test and its fuzz target.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace aclfiles {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace aclfiles
