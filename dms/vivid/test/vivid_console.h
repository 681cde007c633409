// The console of nodekeeperd's suites and benchmarks (a sandbox run with
// QV_DYX_CONSOLE=1, whose stand-ins of test/console/ read their fixture
// directory): one server listed, every key push taken, and the key the push
// stand-in received.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vividconsole {

inline const std::filesystem::path kFixture = "/var/qv/dyxconsole";

// A fresh fixture: `server` the console's one server, no partition, every
// push answered 0.
inline void listOneServer(const std::string& server) {
    std::filesystem::remove_all(kFixture);
    std::filesystem::create_directories(kFixture);
    std::ofstream(kFixture / "ceclist.txt") << server << "\n";
    std::ofstream(kFixture / "ptnlist.txt") << "";
    std::ofstream(kFixture / "actptnlist.txt") << "";
    std::ofstream(kFixture / "setkeyresult") << "0\n";
}

// The last key pushed for `server`, as the stand-in recorded its standard
// input; false when none has been.
inline bool pushedKey(const std::string& server, std::array<unsigned char, 8>& key) {
    std::ifstream in(kFixture / "setkeyoncec.log");
    const std::string head = "[" + server + "][8] stdin:";
    std::string hex;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(head, 0) == 0) hex = line.substr(head.size());
    if (hex.size() != 2 * key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

}  // namespace vividconsole
