// Response wrappers over recording library response structures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rmf/RMResponse.h"

namespace {

using namespace telk_rmf;

// What the library structures were called with, and what they answer.
std::vector<std::string> gCalls;
// Returned for each recorded call, except the one that gRefuseAt picks out.
int gResult = 0;
// Counts from 0 since the last Reset, so -1 matches no call and nothing is refused.
int gRefuseAt = -1;  // the call (by index) that gets 5

// The one place where the fake library functions record themselves and get their result. The call
// is pushed first, so size() - 1 is its own index: with gRefuseAt 1 the first call returns gResult
// and the second returns 5.
int Answer(const std::string& call) {
    gCalls.push_back(call);
    return int(gCalls.size()) - 1 == gRefuseAt ? 5 : gResult;
}

// The builders start from a zeroed structure and fill in only the entries the tests use; an entry
// left out stays a null function pointer. The lambdas capture nothing, which lets them convert to
// plain function pointers, so whatever they record has to go through the globals.
rm_simple_response_t SimpleLib() {
    rm_simple_response_t r{};
    r.SimpleResponse = [](rm_simple_response_t*, cu_error_t*) { return Answer("simple"); };
    r.RedirectResponse = [](rm_simple_response_t*, uint64_t) { return Answer("redirect"); };
    r.GetClientLocale = [](rm_simple_response_t*, rm_get_locale_type_t, int, char** o) {
        *o = const_cast<char*>("C");
        return Answer("locale");
    };
    return r;
}

rm_attribute_value_response_t ValueLib() {
    rm_attribute_value_response_t r{};
    // The attribute id goes into the recorded text, so a test can tell which values reached the
    // library and in what order.
    r.AttributeValueResponse = [](rm_attribute_value_response_t*, rm_attribute_value_t* v) {
        return Answer("value " + std::to_string(v->rm_attribute_id));
    };
    // The library side takes the value before the error; the wrapper's method takes them the other
    // way round.
    r.AttributeValueWarningResponse = [](rm_attribute_value_response_t*, rm_attribute_value_t* v,
                                         cu_error_t*) {
        return Answer("warning " + std::to_string(v->rm_attribute_id));
    };
    r.AttributeValueErrorResponse = [](rm_attribute_value_response_t*, viz_attribute_id_t id,
                                       cu_error_t*) {
        return Answer("error " + std::to_string(id));
    };
    r.ResponseComplete = [](rm_attribute_value_response_t*) { return Answer("complete"); };
    r.RedirectResponse = [](rm_attribute_value_response_t*, uint64_t) {
        return Answer("redirect");
    };
    return r;
}

rm_enum_resources_response_t EnumLib() {
    rm_enum_resources_response_t r{};
    r.EnumerateResourcesResponse = [](rm_enum_resources_response_t*, qv_resource_handle_t*) {
        return Answer("enum");
    };
    r.ResponseCompleteError = [](rm_enum_resources_response_t*, cu_error_t*) {
        return Answer("complete error");
    };
    r.ResponseComplete = [](rm_enum_resources_response_t*) { return Answer("complete"); };
    return r;
}

rm_attribute_id_response_t IdLib() {
    rm_attribute_id_response_t r{};
    r.AttributeIdResponse = [](rm_attribute_id_response_t*, viz_attribute_id_t, cu_error_t*) {
        return Answer("id");
    };
    r.ResponseComplete = [](rm_attribute_id_response_t*) { return Answer("complete"); };
    return r;
}

rm_action_response_t ActionLib() {
    rm_action_response_t r{};
    r.ActionResponse = [](rm_action_response_t*, viz_action_id_t, qv_structured_data_t*) {
        return Answer("action");
    };
    r.SendResponse = [](rm_action_response_t*) { return Answer("send"); };
    r.ResponseComplete = [](rm_action_response_t*) { return Answer("complete"); };
    return r;
}

// Destructor runs of Counted wrappers since the last Reset; this is how a test sees that an answer
// deleted its wrapper.
int gDeleted = 0;
// Puts a counting destructor on any wrapper class and inherits its constructors. The override
// compiles only if W's destructor is virtual, so a wrapper that deletes itself from inside a base
// class method is counted too.
template <typename W>
struct Counted : W {
    using W::W;
    ~Counted() override { ++gDeleted; }
};

// Clears the record and the delete count as well as setting the results, so expectations about
// earlier calls must come before it. Without arguments, every call succeeds with 0.
void Reset(int result = 0, int refuseAt = -1) {
    gCalls.clear();
    gResult = result;
    gRefuseAt = refuseAt;
    gDeleted = 0;
}

// Several values are handed to the library one at a time; the first nonzero result ends the loop
// and becomes the wrapper's result. The wrapper survives the refusal and is used again until the
// redirect deletes it.
TEST(RmfResponse, AttributeValuesStopAtTheFirstRefusal) {
    auto lib = ValueLib();
    rm_attribute_value_t v[3] = {};
    // Each id equals its array index, so the recorded texts show how far the loop got.
    for (int i = 0; i < 3; ++i) v[i].rm_attribute_id = i;
    // Index 1 is refused: value 0 gets 0, value 1 gets 5, and value 2 must never be sent.
    Reset(0, 1);
    // Not deleted in this test, since redirectResponse does that; w must not be touched after that
    // call.
    auto* w = new Counted<RMxAttributeValueResponse>(&lib);
    EXPECT_EQ(w->attributeValueResponse(v, 3), 5);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"value 0", "value 1"}));
    Reset();
    // A count of 0 makes no library call and still returns 0.
    EXPECT_EQ(w->attributeValueResponse(v, 0), 0);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(w->attributeValueWarningResponse(nullptr, &v[2]), 0);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"warning 2"}));
    Reset(7);
    EXPECT_EQ(w->redirectResponse(42), 0);  // refused by the library, still 0
    EXPECT_EQ(gDeleted, 1);
}

// Table of single answers: each row makes one wrapper, sends one answer, and states the result to
// expect and whether the answer deletes the wrapper.
TEST(RmfResponse, WhichAnswersCompleteTheRequest) {
    auto simple = SimpleLib();
    auto value = ValueLib();
    auto enumerate = EnumLib();
    auto id = IdLib();
    auto action = ActionLib();
    rm_validate_handles_response_t validate{};
    validate.ValidateResourceHandlesResponse = [](rm_validate_handles_response_t*,
                                                  qv_resource_handle_t*,
                                                  cu_error_t*) { return Answer("validate"); };
    rm_define_resource_response_t define{};
    define.DefineResourceResponse = [](rm_define_resource_response_t*, qv_resource_handle_t*,
                                       cu_error_t*) { return Answer("define"); };
    rm_undefine_resources_response_t undefine{};
    undefine.UndefineResourcesResponse = [](rm_undefine_resources_response_t*,
                                            qv_resource_handle_t*,
                                            cu_error_t*) { return Answer("undefine"); };
    rm_get_acl_response_t acl{};
    acl.GetAclResponse = [](rm_get_acl_response_t*, qv_binary_t*, cu_error_t*) {
        return Answer("acl");
    };
    // libraryResult is what the fake library returns and wantResult what the wrapper must return;
    // they differ where the wrapper hides a library failure. completes means that the answer
    // itself deletes the wrapper.
    struct Row {
        const char* what;
        std::function<int()> answer;
        int libraryResult;
        int wantResult;
        bool completes;
    } rows[] = {
        {"simpleResponse",
         [&] { return (new Counted<RMxSimpleResponse>(&simple))->simpleResponse(nullptr); }, 3, 3,
         true},
        {"getClientLocale",
         [&] {
             // An answer that does not complete leaves the wrapper to its caller, so rows of this
             // kind delete it themselves and take that delete out of the count again.
             auto* w = new Counted<RMxSimpleResponse>(&simple);
             char* out = nullptr;
             const int rc = w->getClientLocale(RM_LOCALE_CATEGORY, 0, &out);
             delete w;
             --gDeleted;  // deleted here, not by the answer
             return rc;
         },
         0, 0, false},
        {"enumResourcesResponse",
         [&] {
             auto* w = new Counted<RMxEnumResourcesResponse>(&enumerate);
             const int rc = w->enumResourcesResponse(nullptr);
             delete w;
             --gDeleted;
             return rc;
         },
         0, 0, false},
        {"enum responseComplete",
         [&] { return (new Counted<RMxEnumResourcesResponse>(&enumerate))->responseComplete(); }, 3,
         0, true},
        {"enum responseCompleteError",
         [&] {
             // The library's 3 is passed on here, while responseComplete of the same wrapper in
             // the row above turns the same 3 into 0.
             return (new Counted<RMxEnumResourcesResponse>(&enumerate))
                 ->responseCompleteError(nullptr);
         },
         3, 3, true},
        {"attributeId responseComplete",
         [&] { return (new Counted<RMxAttributeIdResponse>(&id))->responseComplete(); }, 3, 3,
         true},
        {"attributeValue responseComplete",
         [&] { return (new Counted<RMxAttributeValueResponse>(&value))->responseComplete(); }, 0, 0,
         true},
        {"sendResponse",
         [&] {
             // Sending is not completing: the wrapper outlives sendResponse, even with the nonzero
             // result 4, and is deleted only by the action responseComplete in the last row.
             auto* w = new Counted<RMxActionResponse>(&action);
             const int rc = w->sendResponse();
             delete w;
             --gDeleted;
             return rc;
         },
         4, 4, false},
        {"validateResourceHandlesResponse",
         [&] {
             auto* w = new Counted<RMxValidateResourceHandlesResponse>(&validate);
             const int rc = w->validateResourceHandlesResponse(nullptr, nullptr);
             delete w;
             --gDeleted;
             return rc;
         },
         0, 0, false},
        {"defineResourceResponse",
         [&] {
             // One define answer finishes the request, unlike the validate and undefine answers,
             // after which the wrapper lives on. The nonzero result 2 does not keep the wrapper
             // alive.
             return (new Counted<RMxDefineResourceResponse>(&define))
                 ->defineResourceResponse(nullptr, nullptr);
         },
         2, 2, true},
        {"undefineResourcesResponse",
         [&] {
             auto* w = new Counted<RMxUndefineResourcesResponse>(&undefine);
             const int rc = w->undefineResourcesResponse(nullptr, nullptr);
             delete w;
             --gDeleted;
             return rc;
         },
         0, 0, false},
        {"getAclResponse",
         [&] { return (new Counted<RMxGetAclResponse>(&acl))->getAclResponse(nullptr, nullptr); },
         1, 1, true},
        {"action responseComplete",
         [&] { return (new Counted<RMxActionResponse>(&action))->responseComplete(); }, 0, 0, true},
    };
    // Reset comes before each answer so that the counts checked below belong to this row alone.
    for (const Row& row : rows) {
        Reset(row.libraryResult);
        EXPECT_EQ(row.answer(), row.wantResult) << row.what;
        EXPECT_EQ(gDeleted, row.completes ? 1 : 0) << row.what;
        // Exactly one library call per answer: a wrapper that also sent a completion of its own
        // would show up as a second entry.
        EXPECT_EQ(gCalls.size(), 1u) << row.what;
    }
}

// Built without a library structure: the library's calls reach the
// subclass's own operations, the warning with its arguments turned round.
struct Receiver : RMAttributeValueResponse {
    std::vector<std::string> got;
    // Records the count beside the first id, to show how a single library value arrives.
    int attributeValueResponse(rm_attribute_value_t* v, unsigned int count) override {
        got.push_back("values " + std::to_string(v->rm_attribute_id) + " x" +
                      std::to_string(count));
        return 0;
    }
    int attributeValueErrorResponse(int, cu_error_t*) override { return 0; }
    // Only records and does not delete, which is why the test can keep its Receiver on the stack.
    int responseComplete() override {
        got.push_back("complete");
        return 0;
    }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char**) override { return 0; }
    int attributeValueWarningResponse(cu_error_t* e, rm_attribute_value_t* v) override {
        got.push_back("warning " + std::to_string(e->cu_error_id) + " " +
                      std::to_string(v->rm_attribute_id));
        return 0;
    }
};

TEST(RmfResponse, ReverseModeDeliversLibraryCallsToTheSubclass) {
    // No library structure is passed in, so the wrapper supplies one itself through getLibResp.
    Receiver r;
    rm_attribute_value_response_t* lib = r.getLibResp();
    ASSERT_NE(lib, nullptr);
    // The structure's data_p holds the address of the wrapper it belongs to.
    EXPECT_EQ(lib->data_p, &r);
    rm_attribute_value_t v{};
    v.rm_attribute_id = 9;
    cu_error_t e{};
    e.cu_error_id = 33;
    // The library function has no count, so the one value arrives as an array of length 1: "values
    // 9 x1".
    lib->AttributeValueResponse(lib, &v);
    // Value first, error second on this side; distinct ids, 9 and 33, make a missed swap visible
    // in "warning 33 9".
    lib->AttributeValueWarningResponse(lib, &v, &e);
    lib->ResponseComplete(lib);
    EXPECT_EQ(r.got, (std::vector<std::string>{"values 9 x1", "warning 33 9", "complete"}));
}

}  // namespace
