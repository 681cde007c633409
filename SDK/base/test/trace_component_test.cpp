// Shared trace components.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telk_base/CException.h"
#include "telk_base/CTraceComponent.h"

using namespace telk_base;

TEST(TelkTraceManager, SharedComponentIsCountedAndUnregisteredAtLastRelease) {
    // A null category table selects the three default categories: errors, info and exceptions.
    CTraceComponent* a = CTraceManager::newComponent("_TMA", nullptr, 3);
    CTraceComponent* b = CTraceManager::newComponent("_TMA", nullptr, 3);
    EXPECT_EQ(a, b);
    EXPECT_STREQ("_TMA", a->getName());
    // Levels start at the minimum; a specification without a level gives
    // each default category its default level 1.
    EXPECT_EQ(0, a->getDetailLevel(kTraceInfo));
    ASSERT_EQ(0, tr_set_trace_levels_1("_TMA:*"));
    EXPECT_EQ(1, a->getDetailLevel(kTraceErrors));
    EXPECT_EQ(1, a->getDetailLevel(kTraceInfo));
    EXPECT_EQ(1, a->getDetailLevel(kTraceExceptions));
    // Two requests were made, so this release leaves one holder. The request for `c` makes it two
    // again, and the releases of `b` and `c` bring it to none.
    CTraceManager::deleteComponent(a);
    // Still registered: a new request returns the same object.
    CTraceComponent* c = CTraceManager::newComponent("_TMA", nullptr, 3);
    EXPECT_EQ(b, c);
    CTraceManager::deleteComponent(b);
    CTraceManager::deleteComponent(c);
    // The trace library no longer knows the name, which shows that the last release unregistered
    // it.
    EXPECT_EQ(TR_NOT_REGISTERED, tr_unregister_component_1("_TMA"));
}

TEST(TelkTraceManager, TableFullThrowsAndKeepsTable) {
    std::vector<CTraceComponent*> made;
    for (int i = 0; i < CTraceManager::kMaxComponents; ++i) {
        std::string id = "T" + std::to_string(i);
        made.push_back(CTraceManager::newComponent(id.c_str(), nullptr, 3));
    }
    // The refused request must not disturb the table, as the lookups that follow check.
    EXPECT_THROW(CTraceManager::newComponent("XTRA", nullptr, 3), CNoResources);
    // An existing identifier is still handed out.
    EXPECT_EQ(made[5], CTraceManager::newComponent("T5", nullptr, 3));
    // Balances the extra request just above; made[5] still holds its own reference.
    CTraceManager::deleteComponent(made[5]);
    // Removing one in the middle keeps the later ones findable.
    CTraceManager::deleteComponent(made[10]);
    // Each lookup adds a reference that is released at once, so every component is back at one for
    // the final loop.
    for (int i = 11; i < CTraceManager::kMaxComponents; ++i) {
        std::string id = "T" + std::to_string(i);
        CTraceComponent* again = CTraceManager::newComponent(id.c_str(), nullptr, 3);
        EXPECT_EQ(made[i], again) << id;
        CTraceManager::deleteComponent(again);
    }
    // The identifier refused while the table was full now fits into the place T10 gave up.
    CTraceComponent* x = CTraceManager::newComponent("XTRA", nullptr, 3);
    CTraceManager::deleteComponent(x);
    // T10 was released for the last time above; releasing it again would use a destroyed object.
    for (int i = 0; i < CTraceManager::kMaxComponents; ++i)
        if (i != 10) CTraceManager::deleteComponent(made[i]);
}

TEST(TelkTraceManager, DirectComponentIsDestroyedAtOnce) {
    tr_category_description_t cats[] = {{0, "Only", 4, 2}};
    auto* direct = new CTraceComponent("_DIR", cats, 1);
    // The component starts at 2, the last value of its category entry, without any level
    // specification.
    EXPECT_EQ(2, direct->getDetailLevel(0));
    // A component with zero categories is refused by the constructor.
    EXPECT_THROW(CTraceComponent("_BAD", cats, 0), CTraceLibError);
    // Accepts a component that newComponent() did not make and destroys it, so no delete may
    // follow.
    CTraceManager::deleteComponent(direct);
    EXPECT_EQ(TR_NOT_REGISTERED, tr_unregister_component_1("_DIR"));
}

TEST(TelkTraceManager, LongIdentifierIsCutToFourCharacters) {
    CTraceComponent* a = CTraceManager::newComponent("_ABCDEF", nullptr, 3);
    EXPECT_STREQ("_ABC", a->getName());
    CTraceComponent* b = CTraceManager::newComponent("_ABCXYZ", nullptr, 3);
    // Both names are cut to "_ABC" and so share one object, which then needs two releases.
    EXPECT_EQ(a, b);
    CTraceManager::deleteComponent(a);
    CTraceManager::deleteComponent(b);
}

TEST(TelkTraceManager, RecordersWithoutTraceFileDoNothingHarmful) {
    CTraceComponent* t = CTraceManager::newComponent("_REC", nullptr, 3);
    int v = 5;
    // No results are checked: the test passes when each recorder returns normally.
    t->recordId(1, 1, 1);
    t->recordString(1, 1, 2, "one");
    // In the variadic calls the unsigned argument counts what follows: two strings here, two
    // pointer and length pairs in recordData(), two integers in recordMultInt32().
    t->recordString(1, 1, 3, 2u, "a", "b");
    t->recordData(1, 1, 4, &v, 4u);
    t->recordData(1, 1, 5, 2u, &v, 4, &v, 4);
    t->recordMultInt32(1, 1, 6, 2u, 1, 2);
    t->recordInt64(1, 1, 7, -1);
    t->recordFmtString(1, 1, 8, "%d", 3);
    t->recordError(0, 1, 9, "r", 1, "f");
    CTraceManager::deleteComponent(t);
}
