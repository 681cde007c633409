// The work-item pool: an item given back comes out again as a new one, its
// generation one higher, nothing of its last request left in it.
#include <gtest/gtest.h>

#include <cstdint>

#include "rmi_work.h"

TEST(WorkPool, AnItemGivenBackComesOutAsNewWithTheQueryIdRoomKept) {
    rmi_error_disposition disp{RMI_ASYNC, 0, nullptr};
    rmi_work_item* w = rmi_alloc_work_item(&disp);
    ASSERT_NE(w, nullptr);
    const uint32_t generation = w->generation;
    w->flags = 0x55;
    w->work_type = 17;
    w->sequence = 9;
    w->kind = 3;
    w->cmd_index = 4;
    w->args_rc = -1;
    w->entry_added = true;
    w->match_index = 6;
    w->args.code = 0x4013;
    w->args.count = 2;
    w->args.handles.resize(3);
    w->args.class_ids.assign(5, 1);
    w->args.attr_ids.assign(40, 7);
    w->args.word1 = 11;
    w->args.storage.reset(new uint64_t[4]);
    w->int_ids.assign(8, 2);
    w->a_ids.assign(8, 3);
    rmi_free_work_item(w);

    // The pool hands back the item freed last.
    rmi_work_item* again = rmi_alloc_work_item(&disp);
    ASSERT_EQ(again, w);
    EXPECT_EQ(w->magic, RMI_WORK_MAGIC);
    EXPECT_EQ(w->generation, generation + 1);
    EXPECT_EQ(w->flags, 0);
    EXPECT_EQ(w->work_type, 0);
    EXPECT_EQ(w->sequence, 0u);
    EXPECT_EQ(w->kind, 0);
    EXPECT_EQ(w->cmd_index, 0u);
    EXPECT_EQ(w->args_rc, 0);
    EXPECT_FALSE(w->entry_added);
    EXPECT_EQ(w->match_index, -1);
    EXPECT_EQ(w->args.code, 0);
    EXPECT_EQ(w->args.count, 0u);
    EXPECT_EQ(w->args.word1, 0u);
    EXPECT_EQ(w->args.storage, nullptr);
    // What the last request's lists held is freed; the query's id list is
    // empty but keeps its room for the next query.
    EXPECT_EQ(w->args.handles.capacity(), 0u);
    EXPECT_EQ(w->args.class_ids.capacity(), 0u);
    EXPECT_EQ(w->int_ids.capacity(), 0u);
    EXPECT_EQ(w->a_ids.capacity(), 0u);
    EXPECT_TRUE(w->args.attr_ids.empty());
    EXPECT_GE(w->args.attr_ids.capacity(), 40u);
    rmi_free_work_item(w);
}
