// The class description the hub reads (viz/mcconfig/classdefs/Zyb.AuditRM.desc)
// against the daemon's attribute tables: the same attributes in the same
// order (the ids), of the same types, variable types and properties; and
// the units and names a log's attributes are checked and converted by.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AuditLog.h"

namespace {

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

uint32_t TypeCode(const std::string& word) {
    static const std::map<std::string, uint32_t> names = {
        {"int32", 2},        {"uint32", 3},        {"int64", 4},         {"uint64", 5},
        {"float32", 6},      {"float64", 7},       {"string", 8},        {"binary", 9},
        {"handle", 10},      {"sd", 11},           {"int32_array", 13},  {"uint32_array", 14},
        {"int64_array", 15}, {"uint64_array", 16}, {"string_array", 19}, {"sd_array", 22}};
    auto it = names.find(word);
    return it != names.end() ? it->second : uint32_t(std::stoul(word, nullptr, 0));
}

std::map<std::string, DescClass> ReadDescription(const std::string& path) {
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
uint32_t HubProps(uint32_t p) {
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

TEST(Description, AgreesWithTheDaemonsAttributeTables) {
    const auto classes =
        ReadDescription(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.AuditRM.desc");
    ASSERT_EQ(2u, classes.size());
    const DescClass& log = classes.at("Zyb.AuditLog");
    Agree(log.pattr, logkeepd::kAuditLogClassAttrs, "Zyb.AuditLog class");
    Agree(log.rpattr, logkeepd::kAuditLogAttrs, "Zyb.AuditLog resource");
    Agree(log.dattr, logkeepd::kAuditLogClassDyn, "Zyb.AuditLog dynamic class");
    Agree(log.rdattr, logkeepd::kAuditLogDyn, "Zyb.AuditLog dynamic resource");
    const DescClass& tpl = classes.at("Zyb.AuditLogTemplate");
    Agree(tpl.pattr, logkeepd::kTemplateClassAttrs, "Zyb.AuditLogTemplate class");
    Agree(tpl.rpattr, logkeepd::kTemplateAttrs, "Zyb.AuditLogTemplate resource");
    Agree(tpl.dattr, logkeepd::kTemplateClassDyn, "Zyb.AuditLogTemplate dynamic class");
    Agree(tpl.rdattr, logkeepd::kTemplateDyn, "Zyb.AuditLogTemplate dynamic resource");
}

TEST(LogUnits, MaxSizeAndRetentionPeriod) {
    const struct {
        uint32_t megabytes;
        int64_t bytes;
    } sizes[] = {{0, 2147483647},    {1, 1048576},       {2047, 2047LL * 1048576},
                 {2048, 2147483647}, {3000, 2147483647}, {0xFFFFFFFFu, 2147483647}};
    for (const auto& s : sizes)
        EXPECT_EQ(s.bytes, logkeepd::maxSizeBytes(s.megabytes)) << s.megabytes;
    EXPECT_EQ(0, logkeepd::retentionMicros(0));
    EXPECT_EQ(24LL * 3600000000LL, logkeepd::retentionMicros(24));
    EXPECT_EQ(2562047788LL * 3600000000LL, logkeepd::retentionMicros(2562047788u));
    EXPECT_EQ(INT64_MAX, logkeepd::retentionMicros(2562047789u));
    EXPECT_EQ(INT64_MAX, logkeepd::retentionMicros(0xFFFFFFFFu));
}

TEST(LogUnits, CatalogueNames) {
    const struct {
        std::string name;
        bool valid;
    } names[] = {{"test.cat", true},
                 {"Zyb.AuditRM.cat", true},
                 {"", false},
                 {"../x", false},
                 {"a/b", false},
                 {"/etc/passwd", false},
                 {"a..b", false},
                 {"a\tb", false},
                 {"a\x7f", false},
                 {std::string(255, 'c'), true},
                 {std::string(256, 'c'), false}};
    for (const auto& n : names)
        EXPECT_EQ(n.valid, logkeepd::catalogueNameValid(n.name.c_str())) << n.name;
    EXPECT_FALSE(logkeepd::catalogueNameValid(nullptr));
}

}  // namespace
