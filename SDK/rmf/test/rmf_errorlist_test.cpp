// Error lists, composite errors, error maps and the forms errors travel in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "resclient/mc_client.h"
#include "rmf/RMErrorList.h"
#include "rmf/RMErrors.h"

namespace {

using namespace telk_rmf;

cu_error_t* Make(int code, const char* text, const char* insert) {
    cu_error_t* e = nullptr;
    cu_pkg_error_1(&e, code, "FF", "qv_x.cat", 2, 3, text, insert);
    return e;
}

std::string Message(const cu_error_t* e) {
    char* text = nullptr;
    std::string out;
    if (cu_get_errmsg_1(e, &text) == 0) out = text;
    cu_rel_errmsg_1(text);
    return out;
}

TEST(RmfErrorList, CompositeOfTwoNodesRenumbersTheSecondsInserts) {
    cu_error_t* a = Make(1, "first %1$s\n", "A");
    cu_error_t* b = Make(2, "second %1$s", "B");
    cu_error_t* out = nullptr;
    RMConcatErrors(&out, 0x18001, nullptr, nullptr, 1, 2, 3, a, 12, b);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->cu_msg_default, "Node    3: first %1$s\nNode   12: second %2$s\n");
    EXPECT_STREQ(out->cu_msg_cat, "dummy");
    ASSERT_EQ(out->cu_arg_cnt, 2u);
    EXPECT_EQ(Message(out), "Node    3: first A\nNode   12: second B\n");
    cu_rel_error_1(out);

    // A remote text with other conversions: only %N$ moves, and %n is never
    // honoured by the formatter.
    cu_error_t* c = Make(3, "x %1$s", "C");
    cu_error_t* d = nullptr;
    cu_error_t fake{};
    fake.cu_error_id = 4;
    fake.cu_msg_default = const_cast<char*>("%d %n %% y\n");
    cu_dup_error_1(&fake, &d);
    cu_error_t* two[2] = {c, d};
    RMConcatErrors(&out, 5, nullptr, nullptr, 2, two);
    EXPECT_STREQ(out->cu_msg_default, "x %1$s\n%d %n %% y\n");
    EXPECT_EQ(Message(out).find("x C\n"), 0u);
    cu_rel_error_1(out);
}

TEST(RmfErrorList, CopyMoveCompositeAndEmpty) {
    RMErrorList list, other;
    cu_error_t* e1 = Make(1, "one %1$s\n", "1");
    cu_error_t* e2 = Make(2, "two %1$s\n", "2");
    EXPECT_EQ(list.getCompositeError(e1, 9, nullptr, nullptr), nullptr);
    for (int i = 0; i < 10; ++i) list.addError(i, e1);  // grows past 8
    other.addError(const_cast<char*>("nodeB"), e2);
    list.copyErrors(&other);
    EXPECT_EQ(other.getNumErrors(), 1u);
    list.moveErrors(&other);
    EXPECT_EQ(other.getNumErrors(), 0u);
    EXPECT_EQ(list.getNumErrors(), 12u);
    cu_error_t* composite = list.getCompositeError(e2, 9, "F", nullptr);
    ASSERT_NE(composite, nullptr);
    const std::string text = composite->cu_msg_default;
    EXPECT_EQ(text.rfind("two %1$s\nNode    0: one %2$s\n", 0), 0u) << text;
    EXPECT_NE(text.find("nodeB: two %12$s\nnodeB: two %13$s\n"), std::string::npos) << text;
    EXPECT_EQ(composite->cu_arg_cnt, 13u);
    cu_rel_error_1(composite);
    cu_error_t* first = list.getError();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->cu_error_id, 1);
    cu_rel_error_1(first);
    EXPECT_EQ(list.getNumErrors(), 11u);
    list.emptyList();
    EXPECT_EQ(list.getNumErrors(), 0u);
    EXPECT_EQ(list.getError(), nullptr);
    cu_rel_error_1(e1);
    cu_rel_error_1(e2);
}

TEST(RmfErrorMap, QuorumAndSpaceRules) {
    struct Case {
        int context;
        int code;
        int rc;
        const char* operation;
        int wantCode, wantNumber;
    } cases[] = {
        {2, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 51},
        {-1, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 50},
        {8, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 52},
        {1, 0x18001, 12, "vu_apply_updates", 0x10001, 61},
        {1, 0x18001, 28, "mkdirs", 0x18001, 1},  // "mkdir" must match whole
        {1, 0x18002, 12, "vu_x", 0x18002, 0},    // another code: unchanged
    };
    for (const Case& c : cases) {
        cu_error_t* e = nullptr;
        RMPkgCommonError(c.code, nullptr, &e, c.rc, c.operation);
        ASSERT_NE(e, nullptr);
        RMMapError(c.context, &e, RMErrorMapTable, RMErrorMapCount);
        EXPECT_EQ(e->cu_error_id, c.wantCode) << c.operation << " " << c.context;
        EXPECT_EQ(e->cu_msg_num, c.wantNumber) << c.operation << " " << c.context;
        cu_rel_error_1(e);
    }
}

TEST(RmfErrorForms, StructuredDataRoundTripAndResponses) {
    cu_error_t* e = nullptr;
    cu_pkg_error_1(&e, 77, "FF1", "qv_y.cat", 2, 9, "a %1$s %2$d %3$lld %4$f\n", "t", 5,
                   (long long)1 << 40, 2.5);
    qv_structured_data_t* sd = RMErrorToSd(e, 2, 1);
    EXPECT_EQ(sd->element_count, 2u + 7 + 4 + 1);
    cu_error_t* back = RMSdToError(sd, 2);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->cu_error_id, 77);
    EXPECT_STREQ(back->cu_ffdc_id, "FF1");
    EXPECT_STREQ(back->cu_msg_cat, "qv_y.cat");
    EXPECT_EQ(back->cu_msg_set, 2);
    EXPECT_EQ(back->cu_msg_num, 9);
    EXPECT_STREQ(back->cu_msg_default, e->cu_msg_default);
    EXPECT_EQ(Message(back), Message(e));
    EXPECT_EQ(RMSdToError(sd, 3), nullptr);  // the fixed elements' types differ
    std::free(sd);
    cu_rel_error_1(back);
    cu_rel_error_1(e);

    mc_errnum_t r{};
    r.mc_errnum = 0x20;
    r.mc_error_msg = const_cast<char*>("  2610-650 Something failed.\n");
    cu_error_t* m = RMMapRspToError(&r, RMRspMap, RMRspMapSize, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->cu_msg_cat, "qv_mc.cat");
    EXPECT_EQ(m->cu_msg_set, 1);
    EXPECT_EQ(m->cu_msg_num, 650);
    EXPECT_EQ(m->cu_error_id, 0x20);
    cu_rel_error_1(m);
    r.mc_error_msg = const_cast<char*>("no number %n here");
    EXPECT_EQ(RMMapRspToError(&r, RMRspMap, RMRspMapSize, 0), nullptr);
    m = RMMapRspToError(&r, RMRspMap, RMRspMapSize, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->cu_msg_cat, "dummy");
    EXPECT_EQ(Message(m), "no number %n here");  // printed literally
    cu_rel_error_1(m);

    cu_error_t* rc = nullptr;
    cu_pkg_error_1(&rc, 1, nullptr, "c", 1, 1, "%1$s %2$d", "sr_open_table", 27);
    EXPECT_EQ(RMGetReturnCode(rc, const_cast<char*>("sr_open_table")), 27);
    EXPECT_EQ(RMGetReturnCode(rc, const_cast<char*>("other")), -1);
    cu_rel_error_1(rc);
}

}  // namespace
