// Control-point objects built from a fixture database: the RMCP and one RCCP
// per class, tokens, the RCP table, match sets, the method tables and their
// flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdb_fixture.h"
#include "rmi_objects.h"

using namespace mgrlink_test;

namespace {

// The handlers down to my_start_rsrc have empty bodies because the tests use them for their
// addresses: to differ from the default routines and to be recognised in a copied table.
void my_bind_rccp(rm_object_handle_t, rm_bind_RCCP_response_t*, rm_bind_RCCP_data_t*, uint32_t) {}
void my_unbind_rccp(rm_object_handle_t, rm_unbind_RCCP_response_t*, rm_object_handle_t*, uint32_t) {
}
void my_start_class(rm_object_handle_t, rm_attribute_value_response_t*, rm_monitoring_data_t*,
                    uint32_t) {}
void my_stop_class(rm_object_handle_t, rm_attribute_id_response_t*, viz_attribute_id_t*, uint32_t) {
}
void my_invoke(rm_object_handle_t, rm_action_response_t*, viz_action_id_t, qv_structured_data_t*) {}
void my_start_rsrc(rm_object_handle_t, rm_attribute_value_response_t*, rm_monitoring_data_t*,
                   uint32_t) {}

// Gives each test its own directory, database, RMCP and RCCPs, so that slots, flags and method
// tables changed by one test do not show in another.
class Objects : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mgrlink_obj.XXXXXX";
        // mkdtemp writes the chosen name over the X characters, which is why tmpl is a writable
        // array and is copied to dir_ afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string path = dir_ + "/mc.cdb";
        ASSERT_TRUE(write_cdb(kDescription, path));
        rmi_error_disposition disp = rmi_caller_disposition();
        ASSERT_EQ(0, rmi_load_cdb_file(&cdb_, path.c_str(), "TestRM", 1, &disp));
        // The database must be loaded first, since the RMCP is built on it. The address of handle_
        // is what the object keeps as its rm_handle; a null method table is accepted here.
        ASSERT_EQ(0, rmi_create_rmcp(&rmcp_, &handle_, nullptr, cdb_, 0x10001, &disp));
        // Class ids may have holes: the loop runs over the whole id range and skips an id for
        // which the database has no class.
        for (uint32_t c = 0; c < cdb_->class_count; ++c)
            if (rmi_cdb_class_at(cdb_, c) != nullptr) {
                rmi_rccp* rccp = nullptr;
                ASSERT_EQ(0, rmi_create_rccp(&rccp, rmcp_, cdb_,
                                             static_cast<viz_resource_class_id_t>(c), &disp));
            }
    }
    void TearDown() override {
        // Reverse order of SetUp: the RMCP was built on cdb_, so it goes before the database is
        // freed.
        rmi_destroy_rmcp(rmcp_);
        rmi_free_cdb(&cdb_);
        qvtest::shell("rm -rf " + dir_);
    }
    // The table is indexed by class id. c must be below rccp_table_length, 6 with this database;
    // an id without a class gives null.
    rmi_rccp* rccp(uint32_t c) { return rmcp_->rccps[c]; }

    std::string dir_;
    int handle_ = 0;
    rmi_cdb* cdb_ = nullptr;
    rmi_rmcp* rmcp_ = nullptr;
};

TEST_F(Objects, OneRccpPerClassWithItsAttributeRecords) {
    EXPECT_EQ(RMI_RMCP_MAGIC, rmcp_->base.magic);
    EXPECT_EQ(&handle_, rmcp_->base.rm_handle);
    EXPECT_EQ(0xFF, rmcp_->base.bound_sessions);
    EXPECT_EQ(0x10001, rmcp_->version);
    ASSERT_EQ(6u, rmcp_->rccp_table_length);
    // Six table entries but two classes: ids 2 and 5 hold an object, while 0, 1, 3 and 4 must be
    // null. The id is printed on a mismatch.
    for (uint32_t c = 0; c < 6; ++c) EXPECT_EQ(c == 2 || c == 5, rccp(c) != nullptr) << c;
    rmi_rccp* alpha = rccp(2);
    EXPECT_EQ(RMI_RCCP_MAGIC, alpha->base.magic);
    // The handle was given to the RMCP alone; the RCCP starts without one and without methods.
    EXPECT_EQ(nullptr, alpha->base.rm_handle);
    EXPECT_FALSE(alpha->methods_set);
    // Class-level records on the RCCP: two persistent, one dynamic.
    ASSERT_EQ(2, alpha->base.pers_count);
    EXPECT_EQ(8, alpha->base.pers[0].data_type);
    EXPECT_EQ(3, alpha->base.pers[1].data_type);
    // Counts are asserted before the records are indexed, so a short list ends the test instead of
    // reading past it.
    ASSERT_EQ(1, alpha->base.dyn_count);
    EXPECT_EQ(2, alpha->base.dyn[0].data_type);
    EXPECT_EQ(1, alpha->base.dyn[0].variable_type);
    // Creating it again returns the same object; a class id outside the
    // table or without a class is refused.
    rmi_error_disposition disp = rmi_caller_disposition();
    rmi_rccp* again = nullptr;
    EXPECT_EQ(0, rmi_create_rccp(&again, rmcp_, cdb_, 2, &disp));
    EXPECT_EQ(alpha, again);
    // Two different refusals with the same error: 6 equals the table length, the first id outside
    // it, while 4 lies inside but names no class.
    EXPECT_EQ(0x10007, rmi_create_rccp(&again, rmcp_, cdb_, 6, &disp));
    EXPECT_EQ(0x10007, rmi_create_rccp(&again, rmcp_, cdb_, 4, &disp));
    // An RCP gets the resource-level records.
    rmi_rcp* rcp = nullptr;
    ASSERT_EQ(0, rmi_create_rcp(&rcp, false, alpha, &disp));
    // One persistent and three dynamic records, against two and one on the RCCP, show that the
    // resource-level set was taken.
    EXPECT_EQ(1, rcp->base.pers_count);
    ASSERT_EQ(3, rcp->base.dyn_count);
    EXPECT_EQ(2, rcp->base.dyn[0].variable_type);
    EXPECT_EQ(-1, rcp->base.dyn[1].cell_reference);
    EXPECT_EQ(alpha->rcp_dispatch_flags, rcp->base.dispatch_flags);
}

TEST_F(Objects, TokensAreRefusedOnceStaleOrOfAnotherKind) {
    rmi_error_disposition disp = rmi_caller_disposition();
    rmi_rccp* alpha = rccp(2);
    EXPECT_EQ(rmcp_, rmi_object_from_token(rmcp_->base.token, RMI_RMCP_MAGIC));
    EXPECT_EQ(alpha, rmi_object_from_token(alpha->base.token, RMI_RCCP_MAGIC));
    // The token is live, but the caller's expected magic is part of the lookup: an RCCP's token
    // asked for as an RMCP gives null.
    EXPECT_EQ(nullptr, rmi_object_from_token(alpha->base.token, RMI_RMCP_MAGIC));
    rmi_rcp* rcp = nullptr;
    ASSERT_EQ(0, rmi_create_rcp(&rcp, false, alpha, &disp));
    // Copied out before the RCP is destroyed, because the object may not be read afterwards.
    rm_lib_token_t stale = rcp->base.token;
    EXPECT_EQ(rcp, rmi_object_from_token(stale, RMI_RCP_MAGIC));
    // The class lock is held around rmi_destroy_rcp, while rmi_create_rcp is called without it.
    alpha->lock.lock();
    rmi_destroy_rcp(rcp);
    alpha->lock.unlock();
    EXPECT_EQ(nullptr, rmi_object_from_token(stale, RMI_RCP_MAGIC));
    // A new RCP reuses the registry slot under a new generation.
    rmi_rcp* next = nullptr;
    ASSERT_EQ(0, rmi_create_rcp(&next, false, alpha, &disp));
    // The slot is occupied again by now, so an occupied-slot check alone would hand out the new
    // RCP for the old token.
    EXPECT_EQ(nullptr, rmi_object_from_token(stale, RMI_RCP_MAGIC));
    EXPECT_EQ(next, rmi_object_from_token(next->base.token, RMI_RCP_MAGIC));
    // Garbage is never dereferenced.
    for (uintptr_t garbage : {uintptr_t{0}, uintptr_t{1} << 40, uintptr_t{0xFFFFFFFF},
                              reinterpret_cast<uintptr_t>(&disp)})
        EXPECT_EQ(nullptr,
                  rmi_object_from_token(reinterpret_cast<rm_lib_token_t>(garbage), RMI_RCP_MAGIC));
}

TEST_F(Objects, RcpTableGrowsBy128AndReusesTheLowestFreedSlot) {
    rmi_error_disposition disp = rmi_caller_disposition();
    rmi_rccp* alpha = rccp(2);
    std::vector<rmi_rcp*> rcps;
    // 128 RCPs fill the first block exactly, slots 0 to 127, so growth must wait for the next one.
    for (int i = 0; i < 128; ++i) {
        rmi_rcp* rcp = nullptr;
        ASSERT_EQ(0, rmi_create_rcp(&rcp, false, alpha, &disp));
        // rcp->token is the slot index in the class's table, not the registry token kept in
        // base.token.
        EXPECT_EQ(static_cast<uint32_t>(i), rcp->token);
        rcps.push_back(rcp);
    }
    EXPECT_EQ(128u, alpha->rcp_capacity);
    rmi_rcp* extra = nullptr;
    ASSERT_EQ(0, rmi_create_rcp(&extra, false, alpha, &disp));
    // The 129th RCP does not fit in 128 slots: the capacity goes to 256 and the RCP takes slot
    // 128.
    EXPECT_EQ(256u, alpha->rcp_capacity);
    EXPECT_EQ(128u, extra->token);
    // Free slot 3: the next RCP takes slot 3, the one after it slot 129.
    alpha->lock.lock();
    rmi_destroy_rcp(rcps[3]);
    alpha->lock.unlock();
    rmi_rcp* a = nullptr;
    rmi_rcp* b = nullptr;
    ASSERT_EQ(0, rmi_create_rcp(&a, false, alpha, &disp));
    ASSERT_EQ(0, rmi_create_rcp(&b, false, alpha, &disp));
    EXPECT_EQ(3u, a->token);
    EXPECT_EQ(129u, b->token);
    // 129 RCPs less the destroyed one plus two new ones make 130. Slot 128 belongs to extra, which
    // is why b lands on 129.
    EXPECT_EQ(130u, alpha->rcp_count);
    // Targets: kind 3 by class and slot; beyond the capacity or an empty
    // slot is not found, nor a class id equal to the table length or kind 5.
    bool not_found = true;
    // The target reads kind, class id, slot. not_found was set to true above, so the next check
    // proves that a hit clears it.
    EXPECT_EQ(&a->base, rmi_find_obj_from_target(rmcp_, {3, 2, 3}, &not_found));
    EXPECT_FALSE(not_found);
    // 256 equals the capacity and is the first slot outside the table; 200 below is inside it but
    // empty. Both count as not found.
    EXPECT_EQ(nullptr, rmi_find_obj_from_target(rmcp_, {3, 2, 256}, &not_found));
    EXPECT_TRUE(not_found);
    EXPECT_EQ(nullptr, rmi_find_obj_from_target(rmcp_, {3, 2, 200}, &not_found));
    EXPECT_TRUE(not_found);
    EXPECT_EQ(&alpha->base, rmi_find_obj_from_target(rmcp_, {2, 2, 0}, &not_found));
    EXPECT_EQ(nullptr, rmi_find_obj_from_target(rmcp_, {2, 6, 0}, &not_found));
    EXPECT_TRUE(not_found);
    EXPECT_EQ(&rmcp_->base, rmi_find_obj_from_target(rmcp_, {1, 0, 0}, &not_found));
    // Kind 0 names no object: the result is null and not_found is false. Kind 5 below gives null
    // with not_found true, so a caller has to look at the flag and not just at the pointer.
    EXPECT_EQ(nullptr, rmi_find_obj_from_target(rmcp_, {0, 0, 0}, &not_found));
    EXPECT_FALSE(not_found);
    EXPECT_EQ(nullptr, rmi_find_obj_from_target(rmcp_, {5, 2, 0}, &not_found));
    EXPECT_TRUE(not_found);
}

TEST_F(Objects, MatchSetTableGrowsBy10) {
    rmi_rccp* alpha = rccp(2);
    // The class lock is held over all allocations, the free and the reads of the table.
    alpha->lock.lock();
    for (uint64_t id = 0; id < 10; ++id) ASSERT_NE(nullptr, rmi_alloc_match_set(alpha, this, id));
    EXPECT_EQ(10u, alpha->match_set_length);
    // The eleventh set finds all 10 entries taken, so the table grows to 20, of which 11 are
    // active.
    ASSERT_NE(nullptr, rmi_alloc_match_set(alpha, this, 10));
    EXPECT_EQ(20u, alpha->match_set_length);
    EXPECT_EQ(11u, alpha->match_sets_active);
    rmi_free_match_set(alpha, &alpha->match_sets[4]);
    rmi_match_set* reused = rmi_alloc_match_set(alpha, this, 99);
    // Entry 4 is picked ahead of the unused entries 11 to 19, carries the new id and leaves the
    // length at 20.
    EXPECT_EQ(&alpha->match_sets[4], reused);
    EXPECT_EQ(1, reused->state);
    EXPECT_EQ(99u, reused->id);
    EXPECT_EQ(20u, alpha->match_set_length);
    alpha->lock.unlock();
}

TEST_F(Objects, NoInterleaveFlagsFoldIntoTheReadMethodsOnly) {
    rmi_error_disposition disp = rmi_caller_disposition();
    rmi_rccp* alpha = rccp(2);
    rm_RCCP_methods_t c;
    rm_RCP_methods_t r;
    ASSERT_EQ(0, rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &c));
    ASSERT_EQ(0, rm_get_default_RCP_methods(RM_OBJECT_BASIC, &r));
    // rm_no_interleave in a method table turns into RMI_WT_EXCLUSIVE in the dispatch flags of that
    // work type.
    c.EnumerateResourcesFlags = rm_no_interleave;
    c.InvokeClassActionFlags = rm_no_interleave;  // not read
    // The high bits are noise: the result checked below is exactly valid plus exclusive, so
    // nothing of them may pass through.
    r.InvokeActionFlags = rm_no_interleave | 0xFFFF0000u;
    r.ResetFlags = rm_no_interleave;  // not read
    r.GetControlLogFlags = 0x2;       // a reserved bit only
    ASSERT_EQ(0, rmi_copy_methods_to_rccp(alpha, &c, &r, &disp));
    EXPECT_TRUE(alpha->methods_set);
    EXPECT_EQ(RMI_WT_VALID | RMI_WT_EXCLUSIVE, alpha->dispatch_flags[RMI_WT_ENUM_RESOURCES]);
    // The class action asked for no interleave too, yet stays plain valid, whereas the resource
    // action of the same work type becomes exclusive.
    EXPECT_EQ(RMI_WT_VALID, alpha->dispatch_flags[RMI_WT_INVOKE_ACTION]);
    EXPECT_EQ(RMI_WT_VALID | RMI_WT_EXCLUSIVE, alpha->rcp_dispatch_flags[RMI_WT_INVOKE_ACTION]);
    EXPECT_EQ(RMI_WT_VALID, alpha->rcp_dispatch_flags[RMI_WT_RESET]);
    EXPECT_EQ(RMI_WT_VALID, alpha->rcp_dispatch_flags[RMI_WT_GET_CONTROL_LOG]);
    // Exclusive by default stays so.
    EXPECT_EQ(RMI_WT_VALID | RMI_WT_EXCLUSIVE, alpha->dispatch_flags[RMI_WT_BIND_RCP]);

    // The RMCP folds BindRCCP, UnbindRCCP and AsyncError.
    rm_RMCP_methods_t m;
    ASSERT_EQ(0, rm_get_default_RMCP_methods(&m));
    m.AsyncErrorFlags = rm_no_interleave;
    m.ConnectionChangedFlags = 0;
    rmi_rmcp* other = nullptr;
    ASSERT_EQ(0, rmi_create_rmcp(&other, nullptr, &m, cdb_, 1, &disp));
    EXPECT_EQ(RMI_WT_VALID | RMI_WT_EXCLUSIVE, other->dispatch_flags[RMI_WT_ASYNC_ERROR]);
    // ConnectionChangedFlags was set to 0, so the exclusive bit here comes from the default and
    // not from the caller's table.
    EXPECT_EQ(RMI_WT_VALID | RMI_WT_EXCLUSIVE, other->dispatch_flags[RMI_WT_CONN_CHANGED]);
    rmi_destroy_rmcp(other);
}

TEST_F(Objects, MatchedPairsMustBeOverriddenTogether) {
    rmi_error_disposition disp = rmi_caller_disposition();
    rm_RMCP_methods_t m;
    ASSERT_EQ(0, rm_get_default_RMCP_methods(&m));
    m.BindRCCP = my_bind_rccp;
    rmi_rmcp* other = nullptr;
    // BindRCCP is overridden while UnbindRCCP is still the default, so creation fails and the
    // output pointer stays null.
    EXPECT_EQ(0x100001a, rmi_create_rmcp(&other, nullptr, &m, cdb_, 1, &disp));
    EXPECT_EQ(nullptr, other);
    m.UnbindRCCP = my_unbind_rccp;
    ASSERT_EQ(0, rmi_create_rmcp(&other, nullptr, &m, cdb_, 1, &disp));
    EXPECT_EQ(my_bind_rccp, other->methods.BindRCCP);
    rmi_destroy_rmcp(other);

    // A class table refused: nothing is copied, the class stays unbound,
    // and the RCP table is not looked at.
    rmi_rccp* alpha = rccp(2);
    rm_RCCP_methods_t c;
    ASSERT_EQ(0, rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &c));
    c.StartMonitoringClassAttrs = my_start_class;
    c.InvokeClassAction = my_invoke;
    // Start without stop breaks the pair in the class table. Passing null as the RCP table shows
    // that the refusal comes before that table is needed.
    EXPECT_EQ(0x100001a, rmi_copy_methods_to_rccp(alpha, &c, nullptr, &disp));
    EXPECT_FALSE(alpha->methods_set);
    // InvokeClassAction was valid by itself; it is still null because the checks run before
    // anything is copied.
    EXPECT_EQ(nullptr, alpha->methods.InvokeClassAction);
    // Completes the class pair, so that the next refusal can come from the RCP table alone.
    c.StopMonitoringClassAttrs = my_stop_class;
    rm_RCP_methods_t r;
    ASSERT_EQ(0, rm_get_default_RCP_methods(RM_OBJECT_BASIC, &r));
    r.StartMonitoringResourceAttrs = my_start_rsrc;
    EXPECT_EQ(0x100001a, rmi_copy_methods_to_rccp(alpha, &c, &r, &disp));
    // A good class table does not bind the class when the RCP table is refused: both pass or
    // neither is taken.
    EXPECT_FALSE(alpha->methods_set);
    // Null slots count as the default routine.
    r.StartMonitoringResourceAttrs = nullptr;
    // A null slot is filled from rmi_default_RCP_methods in the copy. For the start method above,
    // null equals the default stop method's state, so that pair matches again.
    r.Online = nullptr;
    ASSERT_EQ(0, rmi_copy_methods_to_rccp(alpha, &c, &r, &disp));
    EXPECT_TRUE(alpha->methods_set);
    EXPECT_EQ(rmi_default_RCP_methods.Online, alpha->rcp_methods.Online);
    EXPECT_EQ(my_invoke, alpha->methods.InvokeClassAction);
    // Tables handed over are copied.
    c.InvokeClassAction = nullptr;
    EXPECT_EQ(my_invoke, alpha->methods.InvokeClassAction);
}

}  // namespace
