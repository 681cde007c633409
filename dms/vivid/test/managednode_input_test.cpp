// The checks of what reaches the managed-node class from outside: host names
// (they go into selections, resolvers and remote commands) and a node's
// answer to "SyncData".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ManagedNode.h"
#include "MgmtSvrSession.h"

namespace {

TEST(ManagedNodeInput, HostNamesOfLettersDigitsAndSeparatorsAreTaken) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"node1", true},
        {"node2.lab.example", true},
        {"n_1-a", true},
        {"fe80::1", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"-o", false},
        {"a\"b", false},
        {"a'b", false},
        {"a b", false},
        {"a;b", false},
        {"a\\b", false},
        {"a$b", false},
        {"a\nb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, vivid::validHostname(c.name.c_str())) << c.name;
    EXPECT_FALSE(vivid::validHostname(nullptr));
}

// The one selection the class answers from its index, and what it leaves
// to the table's own selection.
TEST(ManagedNodeInput, OnlyAHostnameEqualityIsTakenForTheIndex) {
    const struct {
        std::string selection;
        bool taken;
        std::string name;
    } cases[] = {
        {"Hostname==\"n1\"", true, "n1"},
        {"\t Hostname == 'n1.lab' \n", true, "n1.lab"},
        {"Hostname==\"a\\\"b\\\\c\\'d\\te\\nf\"", true, "a\"b\\c'd\te\nf"},
        {"Hostname=='it\"s'", true, "it\"s"},
        {"Hostname==\"\"", true, ""},
        {"Hostname=\"n1\"", false, ""},
        {"Hostname==\"n1\" || Hostname==\"n2\"", false, ""},
        {"Hostname==\"n1\" ", true, "n1"},
        {"Hostname==\"n1", false, ""},
        {"Hostname==\"n\\q\"", false, ""},
        {"hostname==\"n1\"", false, ""},
        {"HostnameX==\"n1\"", false, ""},
        {"Hostname@x==\"n1\"", false, ""},
        {"Hostname==n1", false, ""},
        {"Hostname!=\"n1\"", false, ""},
        {"Hostname==\"n1\"x", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string name = "unchanged";
        EXPECT_EQ(c.taken, vivid::hostnameEquality(c.selection.c_str(), &name)) << c.selection;
        if (c.taken) {
            EXPECT_EQ(c.name, name) << c.selection;
        } else {
            EXPECT_EQ("unchanged", name) << c.selection;
        }
    }
    EXPECT_FALSE(vivid::hostnameEquality(nullptr, nullptr));
}

// A structured answer: element 0, then (id, value) pairs.
struct Answer {
    std::vector<qv_structured_data_element_t> elems{{QV_UINT32, 0, {}}};
    std::vector<std::string> texts;
    Answer& text(int32_t id, const char* value) {
        elems.push_back({QV_INT32, 0, {}});
        elems.back().value.val_int32 = id;
        qv_structured_data_element_t v{QV_CHAR_PTR, 0, {}};
        v.value.ptr_char = const_cast<char*>(value);
        elems.push_back(v);
        return *this;
    }
    Answer& number(int32_t id, qv_data_type_t type, uint64_t value) {
        elems.push_back({QV_INT32, 0, {}});
        elems.back().value.val_int32 = id;
        qv_structured_data_element_t v{type, 0, {}};
        v.value.val_uint64 = value;
        elems.push_back(v);
        return *this;
    }
    Answer& raw(qv_structured_data_element_t e) {
        elems.push_back(e);
        return *this;
    }
    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> b(sizeof(qv_structured_data_t) +
                                     sizeof(qv_structured_data_element_t) * elems.size());
        auto* sd = reinterpret_cast<qv_structured_data_t*>(b.data());
        sd->element_count = uint32_t(elems.size());
        std::copy(elems.begin(), elems.end(), sd->elements);
        return b;
    }
};

std::string Read(const Answer& a, int* rc = nullptr) {
    std::vector<unsigned char> b = a.bytes();
    qv_sd_ptr_t sd = reinterpret_cast<qv_structured_data_t*>(b.data());
    rm_attribute_value_t out[vivid::kNodeAttrCount];
    const int r = vivid::readNodeData(&sd, 1, out);
    if (rc) *rc = r < 0 ? -1 : 0;
    std::string s;
    for (int i = 0; i < r; ++i) {
        const rm_attribute_value_t& v = out[i];
        s += std::to_string(v.rm_attribute_id) + "=";
        s += v.rm_data_type == QV_CHAR_PTR ? std::string(v.rm_value.ptr_char)
                                           : std::to_string(v.rm_value.val_uint64);
        s += ";";
    }
    if (r > 0) vivid::freeNodeValues(out, unsigned(r));
    return s;
}

TEST(ManagedNodeInput, ASyncAnswerIsReadWholeEachIdOnceTheLastWins) {
    const struct {
        const char* what;
        Answer answer;
        int rc;
        std::string read;
    } cases[] = {
        {"pairs", Answer().text(4, "hw").number(20, QV_UINT64, 9), 0, "4=hw;20=9;"},
        {"id 50 ignored", Answer().text(50, "x").text(36, "c"), 0, "36=c;"},
        {"the last value wins", Answer().text(36, "a").text(4, "t").text(36, "b"), 0, "36=b;4=t;"},
        {"a value of another type", Answer().number(36, QV_UINT32, 1), -1, ""},
        {"an id that is not a number", Answer().raw({QV_CHAR_PTR, 0, {}}).raw({QV_CHAR_PTR, 0, {}}),
         -1, ""},
        {"an id without its value", Answer().text(4, "t").raw({QV_INT32, 0, {}}), -1, ""},
        {"a string that is not there", Answer().number(36, QV_CHAR_PTR, 0), -1, ""},
        {"element 0 alone", Answer(), 0, ""},
    };
    for (const auto& c : cases) {
        int rc = 99;
        EXPECT_EQ(c.read, Read(c.answer, &rc)) << c.what;
        EXPECT_EQ(c.rc, rc) << c.what;
    }
    // More than 30 pairs: all of them but the server's own (its name).
    Answer many;
    std::vector<std::string> texts, values;
    for (int id = 2; id < 40; ++id)
        if (vivid::kManagedNodeAttrs[id].dataType == QV_CHAR_PTR)
            texts.push_back("v" + std::to_string(id));
    size_t k = 0;
    for (int id = 2; id < 40; ++id)
        if (vivid::kManagedNodeAttrs[id].dataType == QV_CHAR_PTR) {
            if (!vivid::nodeAttrServers(unsigned(id))) values.push_back(texts[k]);
            many.text(id, texts[k++].c_str());
        }
    ASSERT_GT(values.size(), 30u);
    int rc = 99;
    const std::string all = Read(many, &rc);
    EXPECT_EQ(0, rc);
    size_t pairs = 0;
    for (char ch : all) pairs += ch == ';';
    EXPECT_EQ(values.size(), pairs) << all;
}

}  // namespace
