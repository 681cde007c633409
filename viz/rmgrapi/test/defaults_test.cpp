// The default method tables, the common error table, the message table and
// the error reporting routine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nodeutil/cu_error.h"
#include "rmi_objects.h"

namespace {

// These tests call the library's tables and routines directly, without rm_init or a database. The
// first ones fetch the default method tables and look up error and message numbers; the reporting
// test then follows an error through each disposition mode to the thread's error, to a packaged
// error or to the return code alone. The last test calls the default methods with response objects
// whose callbacks record each answer in g_answers, so that the number and order of answers can be
// checked.
TEST(MgrlinkDefaults, TablesHoldZeroFlagsAndTheDefaultRoutines) {
    rm_RMCP_methods_t m;
    // Filled with a pattern first: the memcmp below covers the whole structure, so a byte the
    // routine left alone would show as 0x5A.
    std::memset(&m, 0x5A, sizeof m);
    ASSERT_EQ(0, rm_get_default_RMCP_methods(&m));
    // The OR is zero only if each of the flags is zero.
    EXPECT_EQ(0u,
              m.BindRCCPFlags | m.UnbindRCCPFlags | m.ConnectionChangedFlags | m.AsyncErrorFlags);
    EXPECT_NE(nullptr, m.BindRCCP);
    EXPECT_NE(nullptr, m.DispatchRequests);
    EXPECT_NE(nullptr, m.GetResourceClassName);
    EXPECT_EQ(0, std::memcmp(&m, &rmi_default_RMCP_methods, sizeof m));

    rm_RCCP_methods_t c1, c2;
    std::memset(&c1, 0x11, sizeof c1);
    // The two tables start from different fills, so they can compare equal only if both calls
    // wrote the same bytes throughout. The object type 77 therefore gets the same table as
    // RM_OBJECT_BASIC.
    std::memset(&c2, 0x22, sizeof c2);
    ASSERT_EQ(0, rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &c1));
    ASSERT_EQ(0, rm_get_default_RCCP_methods(static_cast<rm_object_type_t>(77), &c2));
    EXPECT_EQ(0, std::memcmp(&c1, &c2, sizeof c1));
    EXPECT_EQ(0u, c1.BindRCPFlags | c1.SendMessageErrorFlags | c1.SetNewResourceACLFlags);
    // Both tables must name the same ConnectionChanged routine; the casts reduce the two members
    // to plain addresses for the comparison.
    EXPECT_EQ(reinterpret_cast<void*>(m.ConnectionChanged),
              reinterpret_cast<void*>(c1.ConnectionChanged));
    EXPECT_NE(nullptr, c1.NotifyMatchSetsChanged);
    EXPECT_NE(nullptr, c1.SendMessage);

    rm_RCP_methods_t r;
    ASSERT_EQ(0, rm_get_default_RCP_methods(RM_OBJECT_BASIC, &r));
    EXPECT_EQ(0u, r.GetAttributeValuesFlags | r.SetResourceACLFlags);
    EXPECT_NE(nullptr, r.NotifyDynamicResourceAttrsModified);

    // A null destination is an invalid parameter.
    EXPECT_EQ(0x100000b, rm_get_default_RMCP_methods(nullptr));
    EXPECT_EQ(0x100000b, rm_get_default_RCP_methods(RM_OBJECT_BASIC, nullptr));
}

TEST(MgrlinkDefaults, CommonErrorTable) {
    // For the first three ids the message number is the low part plus one: 0x10014 has 0x14, or
    // 20, and gives 21. 0x10015 breaks the pattern and shares message 7 with 0x10006. An id
    // outside the table, below or above, gives the entry for 0x100000b and not null, so callers
    // can use the result unchecked.
    struct {
        int id;
        int expect_id;
        int msg;
    } cases[] = {
        {0x10000, 0x10000, 1},    {0x10006, 0x10006, 7},    {0x10014, 0x10014, 21},
        {0x10015, 0x10015, 7},    {0x10016, 0x100000b, 32}, {5, 0x100000b, 32},
        {0x1003e, 0x100000b, 32}, {0x1003f, 0x100000b, 32},
    };
    for (auto c : cases) {
        const rm_common_error_t* e = rm_get_common_error(c.id);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.expect_id, e->rm_error_id) << std::hex << c.id;
        EXPECT_EQ(c.msg, e->rm_msg_num) << std::hex << c.id;
        EXPECT_STREQ("qv_rm.cat", e->rm_msg_cat);
        EXPECT_EQ(1, e->rm_msg_set);
    }
    EXPECT_STREQ(rm_get_common_error(0x10006)->rm_msg_default,
                 rm_get_common_error(0x10015)->rm_msg_default);
}

TEST(MgrlinkDefaults, MessagesAndErrorReporting) {
    // Numbers without a message, here 0 and 53, give a fixed text instead of null.
    EXPECT_STREQ("Bad message id for message set qv_rm_set", rmi_msg_default(0));
    EXPECT_STREQ("Bad message id for message set qv_rm_set", rmi_msg_default(53));
    // Message 37 has a conversion that takes its insert.
    EXPECT_EQ(1, cu_msg_conversions_match_1(rmi_msg_default(37), "%d"));
    EXPECT_EQ(26, rmi_msg_num_of(0x1000005));
    // The message number can't be computed from the id. The low part plus 21 fits 0x1000005 (5 +
    // 21 = 26) and 0x1000012 (18 + 21 = 39), but here 29 + 21 would be 50 and the message is 51.
    EXPECT_EQ(51, rmi_msg_num_of(0x100001d));
    EXPECT_EQ(39, rmi_msg_num_of(0x1000012));

    // Pool and conversion statuses map to API errors.
    struct {
        int kind, status, id, msg;
    } maps[] = {
        {1, 1, 0x10001, 2},    {1, 3, 0x1000007, 28},
        {2, 0, 0, 99},         {2, 1, 0x10014, 21},
        {2, 2, 0x100001b, 48}, {2, 4, 0x100001c, 49},
        {2, 6, 0x10001, 2},    {2, 10, 0x100001d, 51},
        {2, 7, 0x1000007, 28}, {0, 0x1000004, 0x1000004, 99},
    };
    for (auto m : maps) {
        // The id goes in as a status and comes out as an API error. The 99 shows whether the
        // message number was written: it survives for status 0 of kind 2 and for kind 0, whose id
        // passes through as it is. The kind matters, since status 1 becomes 0x10001 under kind 1
        // but 0x10014 under kind 2.
        int id = m.status, msg = 99;
        rmi_get_api_error_info(m.kind, &id, &msg);
        EXPECT_EQ(m.id, id) << m.kind << "/" << m.status;
        EXPECT_EQ(m.msg, msg) << m.kind << "/" << m.status;
    }

    // Mode 1 sets the thread's error with the inserts; the internal error
    // carries line, file and version.
    rmi_error_disposition disp = rmi_caller_disposition();
    // The macro returns the id it reports, so setting the error and returning its code can be one
    // expression.
    EXPECT_EQ(0x1000004, RMI_ERROR(&disp, 0x1000004, "TestRM"));
    cu_error_t* err = nullptr;
    ASSERT_EQ(0, cu_get_error_1(&err));
    char* text = nullptr;
    ASSERT_EQ(0, cu_get_errmsg_1(err, &text));
    EXPECT_STREQ(
        "2610-903 Another process has initialized the Resource Manager Library for \nresource "
        "manager, TestRM.\n",
        text);
    cu_rel_errmsg_1(text);
    cu_rel_error_1(err);

    // Mode 2 packages; the thread's error stays; 0x10001 is never packaged.
    cu_set_no_error_1();
    rmi_error_disposition pkg{RMI_PACKAGE, 0, nullptr};
    EXPECT_EQ(0x1000012, RMI_SYSCALL(&pkg, "open", 2));
    ASSERT_NE(nullptr, pkg.packaged);
    EXPECT_EQ(0x1000012, pkg.packaged->cu_error_id);
    EXPECT_EQ(39, pkg.packaged->cu_msg_num);
    EXPECT_EQ(0x10001, RMI_ERROR(&pkg, 0x10001));
    // Reporting 0x10001 also resets the pointer, so the error packaged just before is not mistaken
    // for this one.
    EXPECT_EQ(nullptr, pkg.packaged);
    ASSERT_EQ(0, cu_get_error_1(&err));
    // With no error set the call still succeeds and hands out an object, whose id is 0.
    EXPECT_EQ(0, err->cu_error_id);
    cu_rel_error_1(err);

    // Option bit 0 in the library's own threads turns an error internal.
    rmi_error_disposition lib{RMI_RETURN_ONLY, 0, nullptr};
    // The option alone changes nothing: under RMI_RETURN_ONLY the id 0x1000013 comes back as
    // given, while the same call under RMI_SET_THREAD returns 0x1000007.
    EXPECT_EQ(0x1000013, rmi_set_error_condition(RMI_KIND_ID, &lib, RMI_OPT_INTERNAL_IN_LIBRARY,
                                                 __FILE__, "v", __LINE__, "", 0x1000013, 40));
    rmi_error_disposition lib_set{RMI_SET_THREAD, 0, nullptr};
    EXPECT_EQ(0x1000007, rmi_set_error_condition(RMI_KIND_ID, &lib_set, RMI_OPT_INTERNAL_IN_LIBRARY,
                                                 __FILE__, "v", __LINE__, "", 0x1000013, 40));
    // No disposition: the id unchanged.
    EXPECT_EQ(0x42,
              rmi_set_error_condition(RMI_KIND_CONV, nullptr, 0, __FILE__, "v", 1, "", 0x42, 0));
}

}  // namespace

namespace {

// What a default command method answered through a response object.
struct Answers {
    std::vector<int> ids;  // the error id of each answer (0 for none)
    int completions = 0;
};
// Global because the callbacks below capture nothing and have no other way to reach the record. It
// is reset before each group of calls.
Answers g_answers;

// An answer without an error object is recorded as 0, the same as one whose error id is 0.
int error_of(cu_error_t* e) { return e ? e->cu_error_id : 0; }

TEST(MgrlinkDefaults, CommandMethodsAnswerNotSupported) {
    rm_RCP_methods_t r;
    rm_RCCP_methods_t c;
    rm_RMCP_methods_t m;
    ASSERT_EQ(0, rm_get_default_RCP_methods(RM_OBJECT_BASIC, &r));
    ASSERT_EQ(0, rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &c));
    ASSERT_EQ(0, rm_get_default_RMCP_methods(&m));

    // Only the callbacks the default method is expected to use are filled in; the others stay
    // empty from the initialisation.
    rm_attribute_value_response_t values{};
    values.AttributeValueErrorResponse = [](rm_attribute_value_response_t*, viz_attribute_id_t,
                                            cu_error_t* e) {
        g_answers.ids.push_back(error_of(e));
        return 0;
    };
    values.ResponseComplete = [](rm_attribute_value_response_t*) {
        ++g_answers.completions;
        return 0;
    };
    viz_attribute_id_t ids[3] = {0, 1, 2};
    g_answers = {};
    // The object pointer is null, so the default has to answer from its arguments alone: one error
    // for each of the three ids, then a single completion for the whole request.
    r.GetAttributeValues(nullptr, &values, ids, 3);
    EXPECT_EQ((std::vector<int>{0x10006, 0x10006, 0x10006}), g_answers.ids);
    EXPECT_EQ(1, g_answers.completions);

    rm_attribute_id_response_t attr_ids{};
    attr_ids.AttributeIdResponse = [](rm_attribute_id_response_t*, viz_attribute_id_t,
                                      cu_error_t* e) {
        g_answers.ids.push_back(error_of(e));
        return 0;
    };
    attr_ids.ResponseComplete = [](rm_attribute_id_response_t*) {
        ++g_answers.completions;
        return 0;
    };
    rm_attribute_value_t set[2]{};
    g_answers = {};
    r.SetAttributeValues(nullptr, &attr_ids, set, 2);
    EXPECT_EQ((std::vector<int>{0x10006, 0x10006}), g_answers.ids);
    EXPECT_EQ(1, g_answers.completions);

    rm_action_response_t action{};
    action.ActionErrorResponse = [](rm_action_response_t*, viz_action_id_t, cu_error_t* e) {
        g_answers.ids.push_back(error_of(e));
        return 0;
    };
    action.ResponseComplete = [](rm_action_response_t*) {
        ++g_answers.completions;
        return 0;
    };
    g_answers = {};
    // The resource and the class method share one response object and there is no reset between
    // them, so one answer and one completion from each add up to two.
    r.InvokeAction(nullptr, &action, 4, nullptr);
    c.InvokeClassAction(nullptr, &action, 4, nullptr);
    EXPECT_EQ((std::vector<int>{0x1000e, 0x1000e}), g_answers.ids);
    EXPECT_EQ(2, g_answers.completions);

    rm_enum_resources_response_t enumerate{};
    // Here the callback that carries the error is also the completion, so no separate count is
    // kept. Plain enumeration completes without an error, and enumeration by selection with
    // 0x10000.
    enumerate.ResponseCompleteError = [](rm_enum_resources_response_t*, cu_error_t* e) {
        g_answers.ids.push_back(error_of(e));
        return 0;
    };
    g_answers = {};
    c.EnumerateResources(nullptr, &enumerate);
    c.EnumerateSelectResources(nullptr, &enumerate, nullptr);
    EXPECT_EQ((std::vector<int>{0, 0x10000}), g_answers.ids);

    // Every class bind is answered with 0x10007 and completed.
    rm_bind_RCCP_response_t bind{};
    bind.BindRCCPErrorResponse = [](rm_bind_RCCP_response_t*, rm_lib_token_t, cu_error_t* e) {
        g_answers.ids.push_back(error_of(e));
        return 0;
    };
    bind.ResponseComplete = [](rm_bind_RCCP_response_t*) {
        ++g_answers.completions;
        return 0;
    };
    rm_bind_RCCP_data_t classes[2]{};
    g_answers = {};
    m.BindRCCP(nullptr, &bind, classes, 2);
    EXPECT_EQ((std::vector<int>{0x10007, 0x10007}), g_answers.ids);
    EXPECT_EQ(1, g_answers.completions);

    // The ACL defaults answer (the service is not available).
    rm_get_acl_response_t acl{};
    // An ACL request has a single answer and no completion callback is set for it.
    acl.GetAclResponse = [](rm_get_acl_response_t*, qv_binary_t*, cu_error_t* e) {
        g_answers.ids.push_back(error_of(e));
        return 0;
    };
    g_answers = {};
    r.GetResourceACL(nullptr, &acl);
    c.GetClassACL(nullptr, &acl);
    EXPECT_EQ((std::vector<int>{0x10000, 0x10000}), g_answers.ids);
}

}  // namespace
