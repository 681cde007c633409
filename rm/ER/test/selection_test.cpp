// The node clause a condition's NodeNames add to its selection.
#include <gtest/gtest.h>

#include "Condition.h"
#include "evtest.h"

namespace {

using evtest::Store;

TEST(SelectionClause, NodeNamesQuotedBeforeTheSelection) {
    Store s;
    const struct {
        const char* name;
        qv_array_t* nodes;
        std::string selection, want;
    } cases[] = {
        {"two names and a selection", s.texts({"a", "b"}), "Name=='x'",
         "NodeNameList |< {\"a\",\"b\"}&&(Name=='x')"},
        {"no selection: the clause alone", s.texts({"a", "b"}), "",
         "NodeNameList |< {\"a\",\"b\"}"},
        {"all nodes", s.texts({"a", "*"}), "Name=='x'", "Name=='x'"},
        {"only null entries", s.fromVector({Store::Ptr(nullptr), Store::Ptr(nullptr)}), "S", "S"},
        {"a null entry among names", s.fromVector({Store::Ptr(nullptr), Store::Ptr(s.text("n3"))}),
         "", "NodeNameList |< {\"n3\"}"},
        {"no array", nullptr, "S", "S"},
        {"an empty array", s.fromVector({}), "S", "S"},
        {"a name ending in a backslash", s.texts({"x\\", "y"}), "",
         "NodeNameList |< {\"x\\\\\",\"y\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sel = c.selection;
        evrespd::buildRegSelStr(sel, c.nodes);
        EXPECT_EQ(c.want, sel);
    }
}

}  // namespace
