// The class description the hub reads (viz/mcconfig/classdefs/Zyb.ZAZI.desc)
// against the daemon's attribute tables, and the Actions structure's element
// names and types against the fields the checks and the matching read.
#include <gtest/gtest.h>

#include "ZAzi.h"
#include "classdesc.h"

namespace {

using classdesc::Agree;

// The class tables are checked through ReadDescription, but the Actions structure is read by a
// second pass over the same file, because its elements matter by position as well as by name and
// type.
TEST(Description, AgreesWithTheDaemonsAttributeTables) {
    const std::string path = std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.ZAZI.desc";
    const auto classes = classdesc::ReadDescription(path);
    // The three names looked up with at() below must exist too, as at() throws on a missing key
    // and would end the test.
    ASSERT_EQ(3u, classes.size());
    const auto& r = classes.at("Zyb.EventResponse");
    Agree(r.pattr, evrespd::kResponseClassAttrs, "Zyb.EventResponse class");
    Agree(r.rpattr, evrespd::kResponseAttrs, "Zyb.EventResponse resource");
    Agree(r.dattr, evrespd::kResponseClassDyn, "Zyb.EventResponse dynamic class");
    Agree(r.rdattr, evrespd::kResponseDyn, "Zyb.EventResponse dynamic resource");
    const auto& c = classes.at("Zyb.Condition");
    Agree(c.pattr, evrespd::kConditionClassAttrs, "Zyb.Condition class");
    Agree(c.rpattr, evrespd::kConditionAttrs, "Zyb.Condition resource");
    Agree(c.dattr, evrespd::kConditionClassDyn, "Zyb.Condition dynamic class");
    Agree(c.rdattr, evrespd::kConditionDyn, "Zyb.Condition dynamic resource");
    const auto& a = classes.at("Zyb.Association");
    Agree(a.pattr, evrespd::kAssociationClassAttrs, "Zyb.Association class");
    Agree(a.rpattr, evrespd::kAssociationAttrs, "Zyb.Association resource");
    Agree(a.dattr, evrespd::kAssociationClassDyn, "Zyb.Association dynamic class");
    Agree(a.rdattr, evrespd::kAssociationDyn, "Zyb.Association dynamic resource");

    // The Actions structure's elements, in the order of the field ids.
    std::ifstream in(path);
    std::vector<std::string> elements;
    std::vector<uint32_t> types;
    bool inAction = false;
    // The three words are new for each line, so a blank line leaves kind empty instead of keeping
    // the word of the line before.
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, name, type;
        words >> kind >> name >> type;
        if (kind == "sd") {
            // A structure with another name switches collecting off, so its elements are passed
            // over.
            inAction = name == "Action";
        } else if (kind == "elem" && inAction) {
            elements.push_back(name);
            types.push_back(classdesc::TypeCode(type));
        } else if (kind != "elem") {
            // A blank line inside the structure keeps it open, while a line starting with another
            // word closes it.
            inAction = inAction && kind.empty();
        }
    }
    // This has to stop the test: the loop indexes both vectors by field id and would read past
    // their end if elements were missing. A file that can't be opened also ends here, with zero
    // elements.
    ASSERT_EQ(size_t(evrespd::kActionFieldCount), elements.size());
    for (int i = 0; i < evrespd::kActionFieldCount; ++i) {
        EXPECT_EQ(evrespd::kActionFieldNames[i], elements[size_t(i)]) << i;
        EXPECT_EQ(uint32_t(evrespd::kActionFieldTypes[i]), types[size_t(i)]) << i;
    }
}

}  // namespace
