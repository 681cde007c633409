/*
 * A class description as the hub reads it (viz/mcconfig/classdefs/NAME.desc)
 * beside a daemon's attribute tables: the four attribute tables of each
 * class, read from the description, and their agreement with the daemon's
 * (the same attributes in the same order, so that the ids agree, of the same
 * types, variable types and properties).
 */
#ifndef RMSHELL_TEST_CLASSDESC_H
#define RMSHELL_TEST_CLASSDESC_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace classdesc {

struct Declared {
    std::string name;
    uint32_t type = 0;
    int32_t varType = -1;
    uint32_t props = 0;
};

// The four attribute tables of each class of the description.
struct DescClass {
    std::vector<Declared> pattr, dattr, rpattr, rdattr;
};

inline uint32_t TypeCode(const std::string& word) {
    static const std::map<std::string, uint32_t> names = {
        {"int32", 2},        {"uint32", 3},        {"int64", 4},         {"uint64", 5},
        {"float32", 6},      {"float64", 7},       {"string", 8},        {"binary", 9},
        {"handle", 10},      {"sd", 11},           {"int32_array", 13},  {"uint32_array", 14},
        {"int64_array", 15}, {"uint64_array", 16}, {"string_array", 19}, {"sd_array", 22}};
    auto it = names.find(word);
    return it != names.end() ? it->second : uint32_t(std::stoul(word, nullptr, 0));
}

inline std::map<std::string, DescClass> ReadDescription(const std::string& path) {
    std::map<std::string, DescClass> classes;
    std::ifstream in(path);
    DescClass* current = nullptr;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string kind, name, type;
        if (!(words >> kind)) continue;
        if (kind == "class") {
            words >> name;
            current = &classes[name];
            continue;
        }
        if (current == nullptr ||
            (kind != "pattr" && kind != "dattr" && kind != "rpattr" && kind != "rdattr"))
            continue;
        Declared d;
        words >> d.name >> type;
        d.type = TypeCode(type);
        std::string word;
        if (kind == "dattr" || kind == "rdattr") {
            words >> word;
            d.varType = word == "counter" ? 0 : word == "quantity" ? 1 : word == "state" ? 2 : 3;
        }
        while (words >> word)
            if (word.rfind("props=", 0) == 0)
                d.props = uint32_t(std::stoul(word.substr(6), nullptr, 0));
        (kind == "pattr"    ? current->pattr
         : kind == "dattr"  ? current->dattr
         : kind == "rpattr" ? current->rpattr
                            : current->rdattr)
            .push_back(d);
    }
    return classes;
}

// The hub's property bits of the daemon's: read-only 0x20 -> 1, required
// 0x04 -> 2, not at define 0x10 -> 4, optional 0x08 -> 8, selectable 0x02
// -> 16, public 0x01 -> 32.
inline uint32_t HubProps(uint32_t p) {
    return (p & 0x20 ? 1 : 0) | (p & 0x04 ? 2 : 0) | (p & 0x10 ? 4 : 0) | (p & 0x08 ? 8 : 0) |
           (p & 0x02 ? 16 : 0) | (p & 0x01 ? 32 : 0);
}

template <class Def, unsigned N>
void Agree(const std::vector<Declared>& declared, Def (&defs)[N], const char* table) {
    SCOPED_TRACE(table);
    ASSERT_EQ(N, declared.size());
    for (unsigned i = 0; i < N; ++i) {
        SCOPED_TRACE(defs[i].pName);
        EXPECT_EQ(defs[i].pName, declared[i].name);
        EXPECT_EQ(uint32_t(defs[i].dataType), declared[i].type);
        EXPECT_EQ(HubProps(defs[i].properties), declared[i].props);
        if constexpr (requires { defs[i].varType; }) {
            EXPECT_EQ(defs[i].varType, declared[i].varType);
        }
    }
}

}  // namespace classdesc

#endif
