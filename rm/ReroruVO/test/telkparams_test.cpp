// The product parameters of a domain: the class get and the checks of a set
// against the class table as the class makes it (in the sandbox's registry
// tree), the parameters file, and where a changing operation runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ReroruVORmcp.h"
#include "TelkParametersRccp.h"
#include "idle_domain.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"
#include "qvtest/testsupport.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "rvo_cdb.h"

namespace {

namespace fs = std::filesystem;
using telk_rmf::RMClassOps;

// The registry tree sits inside the domain directory /var/qv/tpdomain, the one that the fixture
// wipes and where the file tests write, so clearing that directory clears both.
const char kTree[] = "/var/qv/tpdomain/registry/local_tree";

// An answer: the value, or the error's message text.
struct Answer {
    int id;
    std::string text;
    // The defaulted comparison lets whole vectors of answers be checked with EXPECT_EQ, so a wrong
    // order or an extra answer fails as surely as a wrong text.
    bool operator==(const Answer&) const = default;
};

// Googletest prints an Answer through this operator when a comparison fails; without it the
// failure would show raw bytes.
std::ostream& operator<<(std::ostream& o, const Answer& a) {
    return o << "{" << a.id << ", \"" << a.text << "\"}";
}

// Releases the text it fetches but not the error itself, which stays with the caller. A null error
// gives an empty string, and trailing newlines are cut so that the expected texts can be written
// without them.
std::string messageOf(const cu_error_t* e) {
    if (e == nullptr) return "";
    char* text = nullptr;
    cu_get_errmsg_1(e, &text);
    std::string s = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// An unexpected data type is turned into text with its number rather than failing here, so the
// mismatch shows up in the caller's comparison.
std::string valueText(const rm_attribute_value_t& v) {
    switch (v.rm_data_type) {
        case QV_INT32:
            return std::to_string(v.rm_value.val_int32);
        case QV_UINT32:
            return std::to_string(v.rm_value.val_uint32);
        case QV_NONE:
            return "none";
        default:
            return "type " + std::to_string(int(v.rm_data_type));
    }
}

// Collects values and errors in one list in order of arrival. That lets a test check that errors
// come ahead of values, which two separate lists would lose.
struct Values : telk_rmf::RMAttributeValueResponse {
    std::vector<Answer> answers;
    int completed = 0;
    int attributeValueResponse(rm_attribute_value_t* v, unsigned int n) override {
        // One call may carry several values; they are flattened, so the tests don't depend on how
        // the class groups them into calls.
        for (unsigned i = 0; i < n; ++i) answers.push_back({v[i].rm_attribute_id, valueText(v[i])});
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t* e) override {
        answers.push_back({id, messageOf(e)});
        return 0;
    }
    // The comma expression counts the completion and then returns 0; a second completion would be
    // seen as a count of 2.
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
    int attributeValueWarningResponse(cu_error_t*, rm_attribute_value_t*) override { return 0; }
};

// The counterpart of Values for operations that answer with an id alone: a null error means
// success and is recorded as "ok".
struct Ids : telk_rmf::RMAttributeIdResponse {
    std::vector<Answer> answers;
    int completed = 0;
    int attributeIdResponse(int id, cu_error_t* e) override {
        answers.push_back({id, e == nullptr ? "ok" : messageOf(e)});
        return 0;
    }
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

// For operations that give one bare result with no attribute id. This interface is given no
// completion call here, so the number of answers itself shows that the operation answered once.
struct Simple : telk_rmf::RMSimpleResponse {
    std::vector<std::string> answers;
    int simpleResponse(cu_error_t* e) override {
        answers.push_back(e == nullptr ? "ok" : messageOf(e));
        return 0;
    }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

// The structure is zeroed first, so the fields not set here are known. The id is not checked,
// which lets tests build values for attributes that don't exist or with the wrong type.
rm_attribute_value_t i32(int id, int32_t v) {
    rm_attribute_value_t a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QV_INT32;
    a.rm_value.val_int32 = v;
    return a;
}
rm_attribute_value_t u32(int id, uint32_t v) {
    rm_attribute_value_t a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QV_UINT32;
    a.rm_value.val_uint32 = v;
    return a;
}

const std::string kRepeated = " appears in request more than once.";
// Starts after the closing quote of the attribute's name, which other() puts in front.
const std::string kOther =
    " cannot be set due to an error in another attribute within same request.";
const std::string kBadId = "2610-806 The specified attribute identifier is not a valid value.";
const std::string kReadOnly =
    "2610-805 The value of the specified attribute is read-only, and cannot be set.";
const std::string kBadType =
    "2610-820 The data type of a value was not valid or not the expected type.";
const std::string kNotOnline =
    "2632-012 Operation is not available since node is not online in a domain.";

std::string repeated(const char* name) {
    return "2632-002 Attribute " + std::string(name) + kRepeated;
}
// The text given to a value that was not itself reported as wrong but fell with its request, as
// TSLogSize does when a read-only attribute is set beside it.
std::string other(const char* name) {
    return "2645-043 The attribute \"" + std::string(name) + "\"" + kOther;
}

class TelkParams : public ::testing::Test {
  protected:
    void SetUp() override {
        // Removes the whole domain directory, not just the tree, so a parameters file or table
        // rows left by an earlier test can't reach this one.
        fs::remove_all("/var/qv/tpdomain");
        fs::create_directories(kTree);
        tree = new telk_rmf::RMTree(kTree);
        // The tree has to be mounted before the class table is created in it; TearDown undoes the
        // steps in reverse, closing the table before the tree is unmounted and deleted.
        tree->mountTree();
        table = telk_rmf::RMCreateClassTable(tree, kTelkParamsClassTable, telkParamsClassAttrs,
                                             kTelkParamsAttrCount, "Variety");
    }
    void TearDown() override {
        tree->closeTable(table);
        tree->unmountTree();
        delete tree;
    }
    // A null table is how answerGet is told that the node is outside a domain. The completion
    // count is checked here, so each get in these tests also proves that it completes exactly
    // once.
    std::vector<Answer> get(std::vector<int> ids, bool inDomain = true) {
        Values v;
        TelkParametersRccp::answerGet(inDomain ? table : nullptr, &v, ids.data(),
                                      static_cast<unsigned>(ids.size()));
        EXPECT_EQ(1, v.completed);
        return v.answers;
    }
    telk_rmf::RMTree* tree = nullptr;
    telk_rmf::RMBaseTable* table = nullptr;
};

// Repeated and unknown ids are recognised even without a domain: for ids 1, 7, 1 the first 1 gets
// 2632-012, 7 gets the bad-id error, and the second 1 is reported as repeated rather than as not
// online. Inside a domain, ids 1, 1 give the error for the second before the value of the first.
TEST_F(TelkParams, ClassGetAnswersEachIdOnceAndOutsideADomainRefusesThem) {
    struct Case {
        std::vector<int> ids;
        bool inDomain;
        std::vector<Answer> want;
    } cases[] = {
        // A fresh table holds the defaults.
        {{0, 1, 2, 3, 4, 5},
         true,
         {{0, "1"}, {1, "-1"}, {2, "-1"}, {3, "0"}, {4, "-1"}, {5, "-1"}}},
        // Errors are answered at once, the values after them.
        {{1, 1}, true, {{1, repeated("TSLogSize")}, {1, "-1"}}},
        {{6, -1, 3}, true, {{6, kBadId}, {-1, kBadId}, {3, "0"}}},
        {{1, 7, 1}, false, {{1, kNotOnline}, {7, kBadId}, {1, repeated("TSLogSize")}}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, get(c.ids, c.inDomain)) << c.ids.size();
}

// In the last case attribute 2 is valid, and the read-only attribute 0 is the first error. From
// there 3=8, which alone would get 2632-030, gets 2645-043, as do the valid 2 and the first 5. The
// second 5 is both repeated and of the wrong type; the repetition is what gets reported.
TEST_F(TelkParams, SetChecksRefuseTheWholeRequestAtTheFirstBadValue) {
    struct Case {
        std::vector<rm_attribute_value_t> values;
        std::vector<std::string> want;  // per value, "" for no error
    } cases[] = {
        {{u32(3, 8)},
         {"2632-030 Attribute \"TSPinnedRegions\" has an invalid or out of range data value."}},
        {{i32(1, 100), u32(0, 2)}, {other("TSLogSize"), kReadOnly}},
        {{i32(1, 5), i32(1, 6)}, {other("TSLogSize"), repeated("TSLogSize")}},
        {{u32(4, 5)}, {kBadType}},
        {{i32(9, 1)}, {kBadId}},
        // After the first error a value out of range passes on to 2645-043,
        // and later errors keep their own.
        {{i32(2, 1), u32(0, 2), u32(3, 8), i32(5, 3), u32(5, 1)},
         {other("TSFixedPriority"), kReadOnly, other("TSPinnedRegions"), other("GSMaxDirSize"),
          repeated("GSMaxDirSize")}},
    };
    for (const Case& c : cases) {
        TelkParamsInfo info = kDefaultTelkParams;
        // One slot per value, null beforehand, so a slot that the check leaves alone reads as "no
        // error" and the errors line up with the values by index.
        std::vector<cu_error_t*> errors(c.values.size(), nullptr);
        EXPECT_FALSE(TelkParametersRccp::checkSetValues(
            c.values.data(), static_cast<unsigned>(c.values.size()), &info, errors.data()));
        std::vector<std::string> got;
        for (cu_error_t* e : errors) {
            got.push_back(messageOf(e));
            // The message is copied into a string before the error is released, as its text can't
            // be fetched afterwards.
            if (e != nullptr) cu_rel_error_1(e);
        }
        EXPECT_EQ(c.want, got);
        // A refused request changes nothing.
        EXPECT_EQ(formatTelkParams(kDefaultTelkParams), formatTelkParams(info));
    }
}

// Starts from what a fresh table holds, which must equal the defaults. Attribute 2 is not named
// and keeps -1, attribute 5 is set to the value it already has, and 7 for attribute 3 is accepted
// where the refusal test has 8 turned down.
TEST_F(TelkParams, AValidSetChangesOnlyTheNamedParameters) {
    TelkParamsInfo info{};
    TelkParametersRccp::getTelkParamsInfo(&info, tree);
    EXPECT_EQ(formatTelkParams(kDefaultTelkParams), formatTelkParams(info));
    const rm_attribute_value_t values[] = {i32(1, 4096), u32(3, 7), i32(5, -1), i32(4, 0)};
    cu_error_t* errors[4] = {};
    ASSERT_TRUE(TelkParametersRccp::checkSetValues(values, 4, &info, errors));
    for (cu_error_t* e : errors) EXPECT_EQ(nullptr, e);
    EXPECT_EQ(
        "TSLogSize  = 4096\nTSFixedPriority   = -1\nTSPinnedRegions   = 7\nGSLogSize = 0\n"
        "GSMaxDirSize  = -1\n",
        formatTelkParams(info));
}

TEST_F(TelkParams, TheParametersFileHasTheServicesLayout) {
    const std::string path = "/var/qv/tpdomain/telkparams.new";
    TelkParametersRccp::writeTelkParamsFile(path.c_str(), kDefaultTelkParams);
    // The uneven spaces around the equals signs are part of the layout: the comparison is byte for
    // byte, so tidying them in the formatter would fail here.
    EXPECT_EQ(
        "TSLogSize  = -1\nTSFixedPriority   = -1\nTSPinnedRegions   = 0\nGSLogSize = -1\n"
        "GSMaxDirSize  = -1\n",
        qvtest::slurp(path));
    // The values follow the order of the lines in the file. INT32_MIN and INT32_MAX check that the
    // signed numbers are printed in full, and writing to the same path again must replace the
    // first text, not add to it.
    const TelkParamsInfo extremes = {INT32_MIN, 99, 7, INT32_MAX, 0};
    TelkParametersRccp::writeTelkParamsFile(path.c_str(), extremes);
    EXPECT_EQ(
        "TSLogSize  = -2147483648\nTSFixedPriority   = 99\nTSPinnedRegions   = 7\n"
        "GSLogSize = 2147483647\nGSMaxDirSize  = 0\n",
        qvtest::slurp(path));
    // A directory that is not there: the open's failure, no file.
    const std::string missing = "/var/qv/tpdomain/none/telkparams.new";
    // A try block is used instead of EXPECT_THROW because the error inside the exception is
    // examined too: its message must name fopen. The error obtained from getError is released by
    // the test.
    try {
        TelkParametersRccp::writeTelkParamsFile(missing.c_str(), extremes);
        ADD_FAILURE() << "no exception";
    } catch (telk_base::CErrorException& e) {
        cu_error_t* err = e.getError();
        EXPECT_NE(std::string::npos, messageOf(err).find("fopen")) << messageOf(err);
        cu_rel_error_1(err);
    }
    EXPECT_FALSE(fs::exists(missing));
    // A domain id that is no single directory name is refused before any
    // file is made.
    for (const char* id : {"", "..", "a/b"})
        EXPECT_THROW(TelkParametersRccp::updateTelkParamsFile(&extremes, nullptr, id),
                     telk_rmf::RMOperError)
            << id;
}

// A result of 0 means that the operation runs on this node. With leader 0x3003 and own node
// 0x1001, operations 4, 5, 8, 9, 14 and 16 return 0x3003 and the other ten return 0.
TEST(TelkParamsTarget, ChangesRunOnTheLeaderAndEverythingElseHere) {
    const unsigned long long leader = 0x3003, own = 0x1001;
    for (int op = 1; op <= 16; ++op) {
        const bool changes = op == 4 || op == 5 || op == 8 || op == 9 || op == 14 || op == 16;
        EXPECT_EQ(changes ? leader : 0,
                  TelkParametersRccp::targetNodeFor(RMClassOps(op), leader, own))
            << op;
        // On the leader itself everything runs here.
        EXPECT_EQ(0u, TelkParametersRccp::targetNodeFor(RMClassOps(op), own, own)) << op;
    }
}

// The class control point itself, made by the daemon's control point with
// the resource manager API over the class database (no hub needed).
class TelkParamsClass : public ::testing::Test {
  protected:
    // The daemon's control point is made once and shared by the tests of this suite, while the
    // class control point is made anew in each. An empty string from the preparation means
    // success; any other text is shown as the failure.
    static void SetUpTestSuite() {
        ASSERT_EQ("", rvotest::prepareNoDomainApi());
        try {
            pRmcp = new ReroruVORmcp("Zyb.ReroruVO", 1, 0);
        } catch (telk_base::CErrorException& e) {
            cu_error_t* error = e.getError();
            ADD_FAILURE() << messageOf(error);
            cu_rel_error_1(error);
        }
    }
    static void TearDownTestSuite() {
        delete pRmcp;
        pRmcp = nullptr;
    }
    void TearDown() override {
        // Deleting the class control point must also clear the global pointer to it, or later code
        // would reach a deleted object. The current domain is reset so that the next test starts
        // outside one.
        delete rccp;
        EXPECT_EQ(nullptr, pTelkParametersRccp);
        pCurrentDomain = nullptr;
    }
    void make() {
        // A writable array rather than a string literal, since a literal can't be passed as a
        // plain char pointer in C++.
        char name[] = "Zyb.TelkParameters";
        cu_error_t* error = nullptr;
        // A failed creation gives null, which the cast keeps, so the assertion below reports the
        // error's message for both a failure and an object of another class.
        rccp = dynamic_cast<TelkParametersRccp*>(pRmcp->createRCCP(name, &error));
        ASSERT_NE(nullptr, rccp) << messageOf(error);
        EXPECT_EQ(rccp, pTelkParametersRccp);
    }
    std::vector<Answer> set(std::vector<rm_attribute_value_t> values) {
        Ids r;
        rccp->setClassAttributeValues(&r, values.data(), unsigned(values.size()));
        EXPECT_EQ(1, r.completed);
        return r.answers;
    }
    TelkParametersRccp* rccp = nullptr;
};

// Unknown ids keep their own error even though no domain is present: 9 gets the bad-id text while
// 1 gets 2632-012.
TEST_F(TelkParamsClass, OutsideADomainOnlyMonitoringAndRefreshAreServed) {
    make();
    EXPECT_EQ(nullptr, rccp->getClassTable());
    Values get;
    int one[] = {1};
    rccp->getClassAttributeValues(&get, one, 1);
    EXPECT_EQ((std::vector<Answer>{{1, kNotOnline}}), get.answers);
    // A set is answered once, for its first value.
    EXPECT_EQ((std::vector<Answer>{{3, kNotOnline}}), set({u32(3, 1), i32(1, 5)}));
    Values enable;
    int ids[] = {1, 9};
    rccp->enablePersClassAttrsNotification(&enable, ids, 2);
    EXPECT_EQ((std::vector<Answer>{{1, kNotOnline}, {9, kBadId}}), enable.answers);
    Ids disable;
    rccp->disablePersClassAttrsNotification(&disable, ids, 2);
    EXPECT_EQ((std::vector<Answer>{{1, kNotOnline}, {9, kBadId}}), disable.answers);
    // ConfigChanged (0) is the one dynamic attribute.
    Values start;
    // Attribute 0 is asked for twice but answered once, with a value of type none; attribute 1
    // exists but is not dynamic, so here it is refused as a bad id.
    rm_monitoring_data_t items[] = {{1, 0}, {0, 0}, {0, 0}};
    rccp->startMonitoringClassAttrs(&start, items, 3);
    EXPECT_EQ((std::vector<Answer>{{1, kBadId}, {0, "none"}}), start.answers);
    EXPECT_EQ(1, start.completed);
    Ids stop;
    int stops[] = {0, 2};
    rccp->stopMonitoringClassAttrs(&stop, stops, 2);
    EXPECT_EQ((std::vector<Answer>{{0, "ok"}, {2, kBadId}}), stop.answers);
    Values after;
    int zero[] = {0};
    rccp->reportDynAttributeValues(zero, 1, &after);
    // Attribute 0 has no value to report after monitoring has stopped, so the response must stay
    // empty.
    EXPECT_TRUE(after.answers.empty());
    Simple refresh;
    rccp->refreshConfig(&refresh);
    EXPECT_EQ(std::vector<std::string>{"ok"}, refresh.answers);
    // The hub naming this node the class's coordinator, through the
    // framework as the resource manager API hands it over: success.
    static std::vector<std::string> elected;
    rm_simple_response_t lib{};
    // The callback is a plain function pointer, so the lambda can't capture anything; that is why
    // the list it fills is static.
    lib.SimpleResponse = [](rm_simple_response_t*, cu_error_t* e) {
        elected.push_back(e == nullptr ? "ok" : messageOf(e));
        return 0;
    };
    rccp->getRccpMethods()->CoordinatorElected(static_cast<telk_rmf::RMRccp*>(rccp), &lib);
    EXPECT_EQ(std::vector<std::string>{"ok"}, elected);
}

TEST_F(TelkParamsClass, InADomainTheTableIsReadAndASetNeedsTheQuorum) {
    IdleDomain domain;
    // The domain is put in place before make(), so the class control point is created with a
    // domain present and has a class table, unlike in the test above.
    pCurrentDomain = &domain;
    make();
    ASSERT_NE(nullptr, rccp->getClassTable());
    Values get;
    int ids[] = {1, 3};
    rccp->getClassAttributeValues(&get, ids, 2);
    EXPECT_EQ((std::vector<Answer>{{1, "-1"}, {3, "0"}}), get.answers);
    // Without the peer-node class no majority of the domain is known.
    const std::vector<Answer> noQuorum = {
        {1,
         "2632-072 The operation cannot be performed because a majority of nodes or "
         "configuration daemons is not currently active in the domain."}};
    // The class get above succeeds in the same state: reading needs the table alone, while a set
    // also needs the majority.
    EXPECT_EQ(noQuorum, set({i32(1, 5)}));
    // Newly notified attributes are reported once each with their values.
    Values enable;
    int notify[] = {3, 1, 3};
    // Unlike in a class get, a repeated id is no error here: for 3, 1, 3 the second 3 is passed
    // over silently.
    rccp->enablePersClassAttrsNotification(&enable, notify, 3);
    EXPECT_EQ((std::vector<Answer>{{3, "0"}, {1, "-1"}}), enable.answers);
    Values again;
    // The count of 1 passes just the leading 3, whose notification is already on, so nothing is
    // reported again.
    rccp->enablePersClassAttrsNotification(&again, notify, 1);
    EXPECT_TRUE(again.answers.empty());
    Ids disable;
    int off[] = {1, 7};
    rccp->disablePersClassAttrsNotification(&disable, off, 2);
    EXPECT_EQ((std::vector<Answer>{{1, "ok"}, {7, kBadId}}), disable.answers);
}

}  // namespace
