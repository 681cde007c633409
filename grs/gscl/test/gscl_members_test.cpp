// Membership lists and state values: capacity rounding, plus and minus,
// whole-word provider ids, and state-value copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gscl/GSMembers.h"

namespace {

using namespace telk_gscl_V1;

// Feeds plain C records through the list and the state-value holder and checks what each keeps,
// with id() packing a node and an instance number into one provider id. Inside a test the steps
// build on each other: a count or capacity expected late depends on the calls before it, so lines
// can't be reordered freely. The records and arrays live on the test's stack.
du_di_provider_t id(int node, int instance) {
    du_di_provider_t p{};
    p._gs_provider_info._gs_node_number = static_cast<int16_t>(node);
    p._gs_provider_info._gs_instance_number = static_cast<int16_t>(instance);
    return p;
}

TEST(GSMembershipListTest, CapacityPlusMinusAndCopies) {
    GSMembershipList empty(static_cast<const du_di_membership_t*>(nullptr));
    EXPECT_EQ(0, empty.count());
    EXPECT_EQ(-1, empty.find(id(1, 1)));
    EXPECT_EQ(1, empty.plus(id(1, 1)));
    EXPECT_EQ(1, empty.count());

    GSMembershipList l;
    std::vector<int> caps;
    for (int i = 0; i < 9; ++i) {
        l.append(id(1, i));
        caps.push_back(l.capacity());
    }
    // Eight entries fill the first block completely; only the ninth makes it grow, from 8 to 16.
    EXPECT_EQ((std::vector<int>{8, 8, 8, 8, 8, 8, 8, 8, 16}), caps);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(id(1, i), l[i]) << i;

    GSMembershipList ten;
    for (int i = 0; i < 10; ++i) ten.append(id(2, i));
    du_di_provider_t three[] = {id(3, 1), id(3, 2), id(3, 3)};
    du_di_membership_t m3{3, three};
    // Assignment replaces the ten entries but keeps the area, so capacity stays 16 although three
    // entries would fit in 8.
    ten = &m3;
    EXPECT_EQ(16, ten.capacity());
    EXPECT_EQ(3, ten.count());
    EXPECT_EQ(1, ten.exists(id(3, 2)));

    // Same node, other instance: another provider.
    EXPECT_EQ(0, ten.exists(id(3, 4)));
    EXPECT_EQ(-1, telk_gscl::gscl_find_membership(&m3, id(3, 4)));
    // The result is a zero-based index: 3/3 is the third entry, hence 2.
    EXPECT_EQ(2, gscl_find_membership(&m3, id(3, 3)));

    du_di_provider_t twice[] = {id(4, 1), id(4, 1)};
    du_di_membership_t dup{2, twice};
    GSMembershipList p;
    // Entries are checked against the list as it grows, so the record's second 4/1 is already
    // present and only one is counted as added.
    EXPECT_EQ(1, p.plus(&dup));
    EXPECT_EQ(1, p.count());
    // Unlike plus, append takes duplicates: the list is now 4/1, 4/1, 5/1.
    p.append(id(4, 1));
    p.append(id(5, 1));
    EXPECT_EQ(1, p.minus(id(4, 1)));
    EXPECT_EQ(2, p.count()) << "only the first of two equal entries";
    EXPECT_EQ(id(4, 1), p[0]);
    EXPECT_EQ(0, p.minus(id(6, 1)));
    EXPECT_EQ(1, p.minus(&dup)) << "the second equal entry finds nothing left";
    EXPECT_EQ(0, p.minus(static_cast<const du_di_membership_t*>(nullptr)));
    EXPECT_EQ(1, p.count());
    EXPECT_EQ(0, p.plus(p)) << "nothing new: its own entries";
    GSMembershipList copy(p);
    EXPECT_EQ(p.count(), copy.count());
    copy.eraseall();
    EXPECT_EQ(0, copy.count());
    EXPECT_EQ(8, copy.capacity());
    EXPECT_EQ(0, copy.remove(0));
}

TEST(GSMembershipListTest, CloneAndDeleteRecords) {
    du_di_provider_t two[] = {id(1, 1), id(2, 2)};
    du_di_membership_t m{2, two};
    du_di_membership_t* c = gscl_clone_membership(&m);
    ASSERT_EQ(2u, c->gs_count);
    EXPECT_NE(two, c->gs_providers);
    EXPECT_EQ(id(2, 2), c->gs_providers[1]);
    // The provider array goes and the count is zeroed, but the record itself comes back to the
    // caller, who still has to delete it.
    EXPECT_EQ(c, gscl_delete_membership(c));
    EXPECT_EQ(0u, c->gs_count);
    EXPECT_EQ(nullptr, c->gs_providers);
    delete c;
    du_di_membership_t* e = gscl_clone_membership(nullptr);
    EXPECT_EQ(0u, e->gs_count);
    EXPECT_EQ(nullptr, e->gs_providers);
    delete gscl_delete_membership(e);
    EXPECT_EQ(nullptr, gscl_delete_membership(nullptr));
}

TEST(GSStateValueTest, CopiesKeepTheirArea) {
    char ten[] = "0123456789";
    char four[] = "abcd";
    // v0 has length 0 with a non-null pointer: the length alone decides that there is no value.
    du_di_state_value_t v10{10, ten}, v4{4, four}, v0{0, ten};
    GSStateValue s(&v0);
    EXPECT_EQ(nullptr, s.getValue());
    s = &v10;
    ASSERT_NE(nullptr, s.getValue());
    EXPECT_EQ(10, s.getValue()->gs_length);
    EXPECT_NE(ten, s.getValue()->gs_state) << "an own copy";
    s = &v4;
    EXPECT_EQ(10, s.capacity());
    EXPECT_EQ(4, s.getValue()->gs_length);
    EXPECT_EQ(0, std::memcmp("abcd", s.getValue()->gs_state, 4));
    GSStateValue t(s);
    EXPECT_EQ(4, t.getValue()->gs_length);
    // Null clears the value but not the area, so the capacity stays 10.
    s = static_cast<const du_di_state_value_t*>(nullptr);
    EXPECT_EQ(nullptr, s.getValue());
    EXPECT_EQ(10, s.capacity());
    t = s;
    EXPECT_EQ(nullptr, t.getValue());
}

}  // namespace
