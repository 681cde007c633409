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

// Builds error objects by hand and sends them through the framework's lists, maps and conversions,
// then compares the resulting fields and formatted texts. Make packages an error that the test
// owns, and Message formats one the way a reader would see it. Errors the tests get back, whether
// composites, mapped errors or list entries, are given up with cu_rel_error_1. The map tests walk
// tables of cases, so a new rule or range is covered by adding a row.
cu_error_t* Make(int code, const char* text, const char* insert) {
    cu_error_t* e = nullptr;
    cu_pkg_error_1(&e, code, "FF", "qv_x.cat", 2, 3, text, insert);
    return e;
}

// Returns an empty string when formatting fails, so a comparison with the wanted text fails
// instead of reading a null pointer. The formatted text is copied before it is released.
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
    // The trailing arguments are pairs of a node number and its error, here 3 with a and 12 with
    // b.
    RMConcatErrors(&out, 0x18001, nullptr, nullptr, 1, 2, 3, a, 12, b);
    ASSERT_NE(out, nullptr);
    // Node numbers are padded to four places. The first text uses one insert, so the second's %1$s
    // becomes %2$s, and the newline its text lacks is added.
    EXPECT_STREQ(out->cu_msg_default, "Node    3: first %1$s\nNode   12: second %2$s\n");
    EXPECT_STREQ(out->cu_msg_cat, "dummy");
    ASSERT_EQ(out->cu_arg_cnt, 2u);
    EXPECT_EQ(Message(out), "Node    3: first A\nNode   12: second B\n");
    cu_rel_error_1(out);

    // A remote text with other conversions: only %N$ moves, and %n is never
    // honoured by the formatter.
    cu_error_t* c = Make(3, "x %1$s", "C");
    cu_error_t* d = nullptr;
    // A bare structure with only an id and a text, so it has no inserts. The duplicate made from
    // it is what goes into the composite.
    cu_error_t fake{};
    fake.cu_error_id = 4;
    fake.cu_msg_default = const_cast<char*>("%d %n %% y\n");
    cu_dup_error_1(&fake, &d);
    cu_error_t* two[2] = {c, d};
    // This form takes a count and an array, and puts no node prefix before the texts.
    RMConcatErrors(&out, 5, nullptr, nullptr, 2, two);
    EXPECT_STREQ(out->cu_msg_default, "x %1$s\n%d %n %% y\n");
    // Only the start is compared, which leaves open what the conversions without an insert print.
    EXPECT_EQ(Message(out).find("x C\n"), 0u);
    cu_rel_error_1(out);
}

TEST(RmfErrorList, CopyMoveCompositeAndEmpty) {
    RMErrorList list, other;
    cu_error_t* e1 = Make(1, "one %1$s\n", "1");
    cu_error_t* e2 = Make(2, "two %1$s\n", "2");
    // An empty list gives no composite, even when a leading error is passed.
    EXPECT_EQ(list.getCompositeError(e1, 9, nullptr, nullptr), nullptr);
    // The same e1 is added ten times yet released once at the end of the test, so adding leaves
    // the caller's pointer with the caller.
    for (int i = 0; i < 10; ++i) list.addError(i, e1);  // grows past 8
    other.addError(const_cast<char*>("nodeB"), e2);
    list.copyErrors(&other);
    EXPECT_EQ(other.getNumErrors(), 1u);
    list.moveErrors(&other);
    EXPECT_EQ(other.getNumErrors(), 0u);
    // Ten numbered entries, one copied and one moved make 12; the copy left its source filled and
    // the move emptied it.
    EXPECT_EQ(list.getNumErrors(), 12u);
    cu_error_t* composite = list.getCompositeError(e2, 9, "F", nullptr);
    ASSERT_NE(composite, nullptr);
    const std::string text = composite->cu_msg_default;
    // The leading error comes first without a prefix and takes insert 1, so the entry of node 0
    // starts at %2$s.
    EXPECT_EQ(text.rfind("two %1$s\nNode    0: one %2$s\n", 0), 0u) << text;
    // One insert of the leading error and ten of the numbered entries come before these, hence 12
    // and 13.
    EXPECT_NE(text.find("nodeB: two %12$s\nnodeB: two %13$s\n"), std::string::npos) << text;
    EXPECT_EQ(composite->cu_arg_cnt, 13u);
    cu_rel_error_1(composite);
    // Takes the oldest entry out of the list and hands it to the caller, which is why the count
    // drops from 12 to 11.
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
        // A bit mask. 6 shares bits with the rules for 2 and for 4, and the rule for 2 stands
        // first in the table, so number 51 wins over 53.
        int context;
        int code;
        int rc;
        const char* operation;
        // Where no rule applies these are the values the error was packaged with: number 1 for
        // 0x18001, number 0 for 0x18002.
        int wantCode, wantNumber;
    } cases[] = {
        // The nine rules in table order, each met once.
        {1, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 50},
        {2, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 51},
        {8, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 52},
        {4, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 53},
        {1, 0x18001, 12, "vu_apply_updates", 0x10001, 61},
        {4, 0x18001, 666, "sr_add_row", 0x10001, 61},
        {2, 0x18001, 28, "mkdir", 0x10001, 61},
        {8, 0x19001, 39, "mc_send_cmd", 0x10001, 62},
        {-1, 0x18001, 28, "write", 0x10001, 61},
        // Any context matches the first quorum rule; shared bits pick.
        {-1, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 50},
        {6, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x1802C, 51},
        {16, 0x18001, 5, "RMVerUpdGbl::evalQuorum", 0x18001, 1},  // no rule's bit
        {1, 0x18001, 5, "RMVerUpdGbl::evalQuorumX", 0x18001, 1},  // equal, not a prefix
        {1, 0x18001, 28, "mkdirs", 0x18001, 1},                   // "mkdir" must match whole
        {1, 0x18001, 13, "vu_apply_updates", 0x18001, 1},         // another return code
        {1, 0x18002, 12, "vu_x", 0x18002, 0},                     // another code: unchanged
    };
    for (const Case& c : cases) {
        cu_error_t* e = nullptr;
        // Both ways of packaging put the return code in the first insert and the operation in the
        // second, which is where the map can find them.
        if (c.code == 0x19001)  // outside the framework's codes: packaged directly
            cu_pkg_error_1(&e, c.code, nullptr, "qv_x.cat", 1, 1, "%1$d %2$s", c.rc, c.operation);
        else
            RMPkgCommonError(c.code, nullptr, &e, c.rc, c.operation);
        ASSERT_NE(e, nullptr);
        // The error is replaced through the pointer's address, so e must be read again afterwards.
        RMMapError(c.context, &e, RMErrorMapTable, RMErrorMapCount);
        EXPECT_EQ(e->cu_error_id, c.wantCode) << c.operation << " " << c.context;
        EXPECT_EQ(e->cu_msg_num, c.wantNumber) << c.operation << " " << c.context;
        // A mapped error is a new message without inserts: the old return code and operation are
        // gone from it.
        if (c.wantCode != c.code) {
            EXPECT_STREQ(e->cu_msg_cat, "qv_rmf.cat");
            EXPECT_STREQ(e->cu_msg_default, RMMessageText(c.wantNumber));
            EXPECT_EQ(e->cu_arg_cnt, 0u);
        }
        cu_rel_error_1(e);
    }
}

// The response map, one message per row and the edges of the ranges.
TEST(RmfErrorMap, ResponseMapRows) {
    struct Case {
        // The digits before the dash and the number after it select the row: 2645-199 and 2645-200
        // lie on two sides of a boundary, while 2650-500 falls in a gap.
        const char* text;
        // Null means that no row covers the number.
        const char* catalogue;
        int set;
    } cases[] = {
        {"2520-099 x", "du_di.cat", 1},   {"2610-000 x", "qv_viz.cat", 5},
        {"2610-100 x", "qv_viz.cat", 3},  {"2610-599 x", "qv_viz.cat", 3},
        {"2610-600 x", "qv_mc.cat", 1},   {"2610-800 x", "qv_rm.cat", 1},
        {"2615-001 x", "ffdc.cat", 1},    {"2632-999 x", "Zyb.ReroruVO.cat", 1},
        {"2641-010 x", "qv_cu.cat", 1},   {"2645-199 x", "qv_rmf.cat", 1},
        {"2645-200 x", "qv_rmac.cat", 1}, {"2645-300 x", "qv_dev.cat", 1},
        {"2650-050 x", "qvsec.cat", 1},   {"2650-501 x", "qvmss.cat", 1},
        {"2650-650 x", "qvidm.cat", 1},   {"2650-951 x", "qvhas.cat", 1},
        {"2650-999 x", "qvsec.cat", 1},   {"2651-001 x", "qvsec_unixmpm.cat", 1},
        {"2651-100 x", "qvcas.cat", 1},   {"2651-599 x", "krb5mpm.cat", 1},
        {"2650-500 x", nullptr, 0},       {"2651-000 x", nullptr, 0},
        {"2645-400 x", nullptr, 0},       {"9999-001 x", nullptr, 0},
    };
    for (const Case& c : cases) {
        mc_errnum_t r{};
        r.mc_errnum = 0x20;
        r.mc_error_msg = const_cast<char*>(c.text);
        cu_error_t* m = RMMapRspToError(&r, RMRspMap, RMRspMapSize, 0);
        if (c.catalogue == nullptr) {
            EXPECT_EQ(m, nullptr) << c.text;
            cu_rel_error_1(m);
            continue;
        }
        ASSERT_NE(m, nullptr) << c.text;
        EXPECT_STREQ(m->cu_msg_cat, c.catalogue) << c.text;
        EXPECT_EQ(m->cu_msg_set, c.set) << c.text;
        // Skips the four digits and the dash, so "2610-599 x" gives 599; atoi stops at the blank.
        EXPECT_EQ(m->cu_msg_num, std::atoi(c.text + 5)) << c.text;
        cu_rel_error_1(m);
    }
}

TEST(RmfErrorForms, StructuredDataRoundTripAndResponses) {
    cu_error_t* e = nullptr;
    // One insert of each kind: string, int, long long and double. 1 << 40 does not fit in 32 bits,
    // so a narrowed value would show in the formatted text.
    cu_pkg_error_1(&e, 77, "FF1", "qv_y.cat", 2, 9, "a %1$s %2$d %3$lld %4$f\n", "t", 5,
                   (long long)1 << 40, 2.5);
    qv_structured_data_t* sd = RMErrorToSd(e, 2, 1);
    // The 2 is the room asked for in front, which the reader must skip by passing the same 2; the
    // total is 14 elements.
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
    // Leading blanks are skipped before the number is read, and 650 falls in the range that starts
    // at 600.
    r.mc_error_msg = const_cast<char*>("  2610-650 Something failed.\n");
    cu_error_t* m = RMMapRspToError(&r, RMRspMap, RMRspMapSize, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->cu_msg_cat, "qv_mc.cat");
    EXPECT_EQ(m->cu_msg_set, 1);
    EXPECT_EQ(m->cu_msg_num, 650);
    // The id comes from the response's error number, not from the message text.
    EXPECT_EQ(m->cu_error_id, 0x20);
    cu_rel_error_1(m);
    r.mc_error_msg = const_cast<char*>("no number %n here");
    EXPECT_EQ(RMMapRspToError(&r, RMRspMap, RMRspMapSize, 0), nullptr);
    // With the last argument 1, a text without a known number is wrapped in an error instead of
    // giving null.
    m = RMMapRspToError(&r, RMRspMap, RMRspMapSize, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->cu_msg_cat, "dummy");
    EXPECT_EQ(Message(m), "no number %n here");  // printed literally
    cu_rel_error_1(m);

    cu_error_t* rc = nullptr;
    // The name comes first here and its return code follows; a name that is not among the inserts
    // gives -1.
    cu_pkg_error_1(&rc, 1, nullptr, "c", 1, 1, "%1$s %2$d", "sr_open_table", 27);
    EXPECT_EQ(RMGetReturnCode(rc, const_cast<char*>("sr_open_table")), 27);
    EXPECT_EQ(RMGetReturnCode(rc, const_cast<char*>("other")), -1);
    cu_rel_error_1(rc);
}

}  // namespace
