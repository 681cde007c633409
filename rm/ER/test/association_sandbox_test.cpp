// Associations through their control points, and the notifications of a
// condition's registration: the daemon's classes built on the sandbox's
// registry as main builds them, their sessions with the fake hub fakehubd
// (platform/fakehub/scenarios/condition_watch.scn and the notification
// blocks below, pushed to the condition's registration), the audit records
// caught by a recording sink and the responses' commands run for real,
// each appending its environment to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Association.h"
#include "Condition.h"
#include "EvrespdMain.h"
#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "evnode.h"
#include "evtest.h"
#include "fakehub/control.h"
#include "qvtest/testsupport.h"
#include "rmf/RMTable.h"
#include "rmshell/Catalogues.h"

using evtest::Action;
using evtest::DefineResp;
using evtest::IdResp;
using evtest::Store;
using evtest::UndefineResp;
using evtest::ValueResp;

namespace {

namespace fs = std::filesystem;

// SetUp writes this file anew before each case and hands it to the fake hub, so a block added to
// Blocks() can be pushed by any case.
const std::string kScenario = "/var/qv/association.scn";
const std::string kRuns = "/var/qv/runs";

// Notifications of the sensor 1/0/0/0/0/1 for the condition's registration
// (the session's last): the expression's attribute first, then `second`
// (an attribute record, none without one).
std::string Notification(const std::string& block, unsigned flags, int value,
                         const std::string& second = "attr Name 1 string:s1",
                         const std::string& error = "") {
    // Builds one scenario block as text. The fields are positional, so their order here is part of
    // the format: flags, handle, class, node, two times, attribute count, attributes. For example,
    // Notification("rearm3", 1, 3) writes flags 1, count 2, Int32 3 and then the Name attribute.
    std::ostringstream s;
    s << "block " << block << "\n  event reg=last\n";
    // An error line stands directly under the event line, ahead of the fields. The fields follow
    // in an error block too.
    if (!error.empty()) s << "  " << error << "\n";
    // The count must agree with the attribute lines that follow: 1 for the value alone, 2 when
    // `second` is given.
    s << "  u32 " << flags << "\n  handle 1/0/0/0/0/1\n  text Zyb.Sensor\n  text fakenode\n"
      << "  u64 1700000000\n  u32 250\n  u32 " << (second.empty() ? 1 : 2) << "\n"
      << "  attr Int32 3 int32:" << value << "\n";
    if (!second.empty()) s << "  " << second << "\n";
    s << "end\n";
    return s.str();
}

// The digit ending an ordinary block's name is the value it carries, so event7 fits "Int32 > 5"
// and rearm3 fits "Int32 <= 5". The two error blocks are named after their error code and carry
// the value 0.
std::string Blocks() {
    // Given as the second attribute, this takes the place of Name, so such a notification brings
    // no resource name. The cases then expect Unknown_Resource_Name.
    const std::string nodes = "attr NodeNameList 2 string[\"fakenode\"]";
    return Notification("event7", 0, 7) + Notification("rearm3", 1, 3) +
           Notification("false4", 2, 4) + Notification("noname8", 0, 8, nodes) +
           Notification("undef6", 0x20 | 0x40, 6) + Notification("nomatch6", 0x20 | 0x80, 6) +
           Notification("err4000c", 0, 0, nodes, "err 0x4000c msg=\"no response\"") +
           Notification("err40005", 0, 0, nodes, "err 0x40005 msg=\"other error\"");
}

// Keeps the template number of each audit record in order of arrival. Records come in on the
// daemon's threads while the test thread reads, so the fields are used under the lock. It can also
// stop a callback at a chosen record, which lets a test act in the middle of a notification.
class RecordingSink : public evrespd::AuditSink {
  public:
    void addAuditRecord(qv_structured_data_t* sd) override {
        std::unique_lock<std::mutex> hold(lock);
        // The template number is element 2 of the record. It is copied out here because nothing
        // else of the record is kept after the call.
        const uint32_t t = sd->elements[2].value.val_uint32;
        // Stored before any waiting, so a held callback's record already shows in count().
        templates.push_back(t);
        if (t != heldTemplate) return;
        // The notification's callback waits here, in the middle of its
        // work, until the test lets it go.
        held = true;
        // Wakes waitHeld(). The wait below gives up the lock, so all(), count() and release() work
        // while the callback is stopped, and its time limit keeps a test that failed early from
        // blocking the daemon's thread for good.
        changed.notify_all();
        changed.wait_for(hold, std::chrono::seconds(120), [&] { return !held; });
    }
    // Holds the next callback that records `t` (0: none) until release().
    void holdAt(uint32_t t) {
        // Call this before pushing the notification, or the callback may pass its record before
        // the hold is set.
        std::lock_guard<std::mutex> hold(lock);
        heldTemplate = t;
    }
    // Returns false when no callback reached the chosen record within 120 seconds.
    bool waitHeld() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(120), [&] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        // Clearing the template as well as the flag lets later records with the same number
        // through. Otherwise the next event would stop at once with nobody to release it.
        heldTemplate = 0;
        held = false;
        changed.notify_all();
    }
    std::vector<uint32_t> all() {
        // Returns a copy made under the lock, so callers can go through it while new records
        // arrive.
        std::lock_guard<std::mutex> hold(lock);
        return templates;
    }
    size_t count(uint32_t t) {
        // all() takes the lock itself. The mutex is not recursive, so count() must not be called
        // with the lock held.
        const std::vector<uint32_t> a = all();
        return size_t(std::count(a.begin(), a.end(), t));
    }
    std::mutex lock;
    // Shared by both directions: the test waits for `held` to become true, the callback for it to
    // become false. That is why notify_all is used and each wait has its own predicate.
    std::condition_variable changed;
    uint32_t heldTemplate = 0;
    bool held = false;
    std::vector<uint32_t> templates;
};

std::string Listed(const std::vector<uint32_t>& v) {
    std::string s;
    for (uint32_t t : v) s += std::to_string(t) + " ";
    return s;
}

// The environments of a response's runs, one list of entries per run.
std::vector<std::vector<std::string>> Runs(const std::string& response) {
    // The file is named after the response; Assoc::response() builds its command with the same
    // path.
    return evtest::Runs(kRuns + "/" + response);
}

// Each named entry of a run's environment has its value.
void ExpectEntries(const std::vector<std::string>& run,
                   const std::vector<std::pair<std::string, std::string>>& want) {
    for (const auto& [name, value] : want) EXPECT_EQ(value, evtest::Entry(run, name)) << name;
}

// The value points at text obtained from the Store, so the callers keep `s` in scope until their
// request has returned.
rm_attribute_value_t Text(Store& s, int id, const char* t) {
    rm_attribute_value_t a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QV_CHAR_PTR;
    a.rm_value.ptr_char = s.text(t);
    return a;
}
// Stores the address and copies nothing, so the handle must outlive the request built from it. A
// temporary handle would leave a dangling pointer.
rm_attribute_value_t Handle(int id, qv_resource_handle_t* h) {
    rm_attribute_value_t a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QV_RSRC_HANDLE_PTR;
    a.rm_value.ptr_rsrc_handle = h;
    return a;
}
// Takes any number, not just 0 and 1, so that refused values such as 2 can be sent.
rm_attribute_value_t Flag(uint32_t f) {
    rm_attribute_value_t a{};
    a.rm_attribute_id = evrespd::kAssoActiveFlag;
    a.rm_data_type = QV_UINT32;
    a.rm_value.val_uint32 = f;
    return a;
}

// The answers of class action 0: each output as "RESULT", the error's text.
struct FlagsResp : evtest::ActionAnswer {
    // The handles the action reported back as unknown, copied by value from the answers.
    std::vector<qv_resource_handle_t> unknown;
    // Only an output of exactly two elements, Int32 1 followed by a handle, is counted. An output
    // of another shape leaves `unknown` as it was, and the size checks in the cases then show the
    // difference.
    int actionResponse(int, qv_structured_data_t* sd) override {
        if (sd != nullptr && sd->element_count == 2 && sd->elements[0].value.val_int32 == 1 &&
            sd->elements[1].data_type == QV_RSRC_HANDLE_PTR)
            unknown.push_back(*sd->elements[1].value.ptr_rsrc_handle);
        return 0;
    }
};

// Gives each case its own hub process, registry and set of classes, with two conditions and two
// responses already defined and no association. The helpers wrap the asynchronous answer objects,
// so the cases can read results as plain values.
class Assoc : public ::testing::Test {
  public:  // the cases' steps use the fixture
    static void SetUpTestSuite() {
        setenv("LC_ALL", "C.UTF-8", 1);
        // Setting the variable does not change the locale of a running program; this call applies
        // it to the test process, where the daemon's classes run.
        std::setlocale(LC_ALL, "C.UTF-8");
        ASSERT_EQ("", evtest::AssembleProductCdb(QV_SOURCE_DIR));
        evtest::UseTestMechanism(QV_LIB_DIR, "association key");
    }

    // The order matters: the scenario file exists before the hub reads it, the hub runs before the
    // classes open their session, and the sink is in place before anything is associated, so no
    // registration record is missed.
    void SetUp() override {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the hub is started with it.
        std::ofstream(kScenario) << qvtest::slurp(QV_SOURCE_DIR
                                                  "/platform/fakehub/scenarios/condition_watch.scn")
                                 << Blocks();
        evtest::FreshNode({"/var/qv/IW/log/mc/Zyb.ZAZI", "/var/qv/IW/run/mc/Zyb.ZAZI"});
        // The commands append to their files, so a file left by an earlier case would count as
        // extra runs.
        fs::remove_all(kRuns);
        fs::create_directories(kRuns);
        hub = fakehub::start_hub(qvtest::bin("fakehubd"), {"-s", kScenario});
        // A fatal failure here skips the case's body, but TearDown still runs. It copes with a hub
        // that did not start and a null rmcp.
        ASSERT_GT(hub, 0);
        ctl = std::make_unique<fakehub::Control>();
        rmcp = new evrespd::ZAziRmcp(rmshell::kEvrespdTable, evrespd::kFactories);
        responses = evrespd::buildClasses(*rmcp);
        // The cast gives null both for a class that was not found and for one of another type; the
        // assertions below stop the case then.
        conditions = dynamic_cast<evrespd::ConditionRccp*>(rmcp->findRccpByName("Zyb.Condition"));
        associations =
            dynamic_cast<evrespd::AssociationRccp*>(rmcp->findRccpByName("Zyb.Association"));
        ASSERT_NE(nullptr, conditions);
        ASSERT_NE(nullptr, associations);
        // The condition class takes ownership through the unique_ptr. The plain pointer is kept
        // for reading and must not be deleted here or used after rmcp is gone.
        sink = new RecordingSink();
        conditions->setAuditSink(std::unique_ptr<evrespd::AuditSink>(sink));
        // The cases push to the open session with the highest id, so setup waits until exactly one
        // is open.
        ASSERT_TRUE(qvtest::eventually([&] { return openSessions() == 1; }));
        c1 = condition("C1");
        c2 = condition("C2");
        // The two responses differ in undefRes, 0 for R1 and 1 for R2. The undefined-resource case
        // relies on this: there R2 runs and R1 does not.
        r1 = response("R1", 0);
        r2 = response("R2", 1);
    }

    // The daemon's classes go first, while the hub is still there to answer them, and the hub is
    // stopped after that.
    void TearDown() override {
        delete rmcp;
        if (hub > 0) {
            EXPECT_TRUE(fakehub::stop_hub(hub));
        }
    }

    size_t openSessions() {
        // The hub's list also holds closed sessions, so the open flags are added up as 0 or 1
        // instead of taking the list's size.
        size_t n = 0;
        for (const auto& s : ctl->sessions()) n += s.open;
        return n;
    }
    // The highest id among the open sessions, or -1 with none open. With session 1 closed and
    // session 2 open it gives 2, which is how pushes reach the new session after a reconnect.
    int lastSession() {
        int id = -1;
        for (const auto& s : ctl->sessions())
            if (s.open) id = std::max(id, s.id);
        return id;
    }
    void push(const std::string& block) {
        // A failed assertion leaves this helper only; the calling case goes on and fails at its
        // next wait.
        ASSERT_TRUE(ctl->request("push " + std::to_string(lastSession()) + " " + block))
            << ctl->error();
    }

    // Defines a condition on Zyb.Sensor whose two expressions split the values at 5: 7 is an
    // event, 3 a rearm. Severity 2 is what the responses later see as "Critical". A refusal is
    // reported without stopping the case.
    qv_resource_handle_t condition(const char* name) {
        Store s;
        std::vector<rm_attribute_value_t> v = {
            Text(s, evrespd::kCondName, name), Text(s, evrespd::kCondResourceClass, "Zyb.Sensor"),
            Text(s, evrespd::kCondEventExpression, "Int32 > 5"),
            Text(s, evrespd::kCondRearmExpression, "Int32 <= 5")};
        rm_attribute_value_t sev{};
        sev.rm_attribute_id = evrespd::kCondSeverity;
        sev.rm_data_type = QV_UINT32;
        sev.rm_value.val_uint32 = 2;
        v.push_back(sev);
        DefineResp r;
        conditions->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
        EXPECT_FALSE(r.failed) << r.text;
        return r.handle;
    }
    qv_resource_handle_t response(const char* name, int32_t undefRes) {
        Action a;
        // The braces put the output of both commands under one redirection, and the END line
        // closes the run's entries. For R1 this gives "{ env; echo END; } >> /var/qv/runs/R1".
        a.command = std::string("{ env; echo END; } >> ") + kRuns + "/" + name;
        a.undefRes = undefRes;
        DefineResp r = evtest::DefineResponse(*responses, name, {a});
        EXPECT_FALSE(r.failed) << r.text;
        return r.handle;
    }
    // Taken by value because the call wants a modifiable array; the caller's list stays unchanged,
    // though handles in it are still pointers to the caller's variables.
    DefineResp define(std::vector<rm_attribute_value_t> v) {
        DefineResp r;
        associations->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
        return r;
    }
    // The handles are references because Handle() keeps their addresses; they need to stay valid
    // only until define() returns.
    qv_resource_handle_t associate(qv_resource_handle_t& c, qv_resource_handle_t& r, uint32_t f) {
        DefineResp d = define({Handle(evrespd::kAssoConditionHandle, &c),
                               Handle(evrespd::kAssoEventResponseHandle, &r), Flag(f)});
        EXPECT_FALSE(d.failed) << d.text;
        return d.handle;
    }
    // Gives null for a handle with no association object. The cases use that to show that an
    // association was removed.
    evrespd::AssociationRcp* rcp(const qv_resource_handle_t& h) {
        return dynamic_cast<evrespd::AssociationRcp*>(associations->findRcpByHandle(&h));
    }
    evrespd::ConditionRcp* cond(const qv_resource_handle_t& h) {
        return dynamic_cast<evrespd::ConditionRcp*>(conditions->findRcpByHandle(&h));
    }
    // Returns one entry for each refused attribute, the attribute's id followed by its message,
    // and an empty list when the whole set was accepted. The association must exist, as the
    // pointer is used unchecked.
    std::vector<std::string> set(const qv_resource_handle_t& a,
                                 std::vector<rm_attribute_value_t> v) {
        IdResp r;
        rcp(a)->setAttributeValues(&r, v.data(), unsigned(v.size()));
        return r.answers;
    }
    // Sends the handles and flags as two parallel arrays. Their lengths may differ, and actionId
    // may be unknown to the class, so that refusals can be provoked as well.
    FlagsResp flags(std::vector<qv_resource_handle_t> hs, std::vector<int32_t> fs,
                    int actionId = 0) {
        Store s;
        std::vector<qv_value_t> h, f;
        // The loop must take references: the input points into `hs`, which lives until this
        // function returns, while a loop copy would be gone after its turn.
        for (auto& x : hs) h.push_back(Store::Ptr(&x));
        for (int32_t x : fs) f.push_back(Store::I32(x));
        qv_structured_data_t* in =
            s.sd({Store::F(QV_RSRC_HANDLE_PTR_ARRAY, Store::Ptr(s.fromVector(h))),
                  Store::F(QV_INT32_ARRAY, Store::Ptr(s.fromVector(f)))});
        FlagsResp r;
        associations->invokeClassAction(&r, actionId, in);
        return r;
    }
    // Reads the flag back through the table call, so a refused request can be shown to have stored
    // nothing. The value starts at zero, so a failed read returns 0 but is reported by the check.
    uint32_t storedFlag(const qv_resource_handle_t& a) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = evrespd::kAssoActiveFlag;
        EXPECT_EQ(0, rcp(a)->getPersResourceAttrsFromTable(&v, 1, nullptr));
        return v.rm_value.val_uint32;
    }
    int rows() { return rmshell::rowCount(associations->getResourceTable()); }
    ::testing::AssertionResult comes(const std::function<bool()>& want, const char* what) {
        // Polls until the condition holds. On a timeout the templates recorded so far are added to
        // the message, which usually shows how far the daemon got.
        if (qvtest::eventually(want)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << ": templates " << Listed(sink->all());
    }

    // Stays -1 until a hub runs, so TearDown knows whether there is one to stop.
    pid_t hub = -1;
    std::unique_ptr<fakehub::Control> ctl;
    evrespd::ZAziRmcp* rmcp = nullptr;
    evrespd::EventResponseRccp* responses = nullptr;
    evrespd::ConditionRccp* conditions = nullptr;
    evrespd::AssociationRccp* associations = nullptr;
    // Owned by the condition class, see SetUp.
    RecordingSink* sink = nullptr;
    qv_resource_handle_t c1{}, c2{}, r1{}, r2{};
};

// The texts are compared whole, so the blank before the newline in this message and the next is
// part of the expected answer.
const char k051[] = "2636-051 The Condition resource handle is not valid. \n";
const char k052[] = "2636-052 The EventResponse resource handle is invalid. \n";
const char k058[] = "2636-058 Value for Association ActiveFlag attribute must be 0 or 1.\n";
const std::string k059 =
    "2636-059 A Condition resource handle and an EventResponse resource handle with the same "
    "values already exist in an Association resource.\n";

// Starts from one stored association, C1 with R1 and inactive. Every refused definition must leave
// the row count at 1, and the later refusals must leave the flags at 0 and register nothing.
TEST_F(Assoc, RefusedInputAnswersItsMessageAndStoresNothing) {
    const qv_resource_handle_t a = associate(c1, r1, 0);
    // A handle that belongs to no defined resource.
    qv_resource_handle_t none = evtest::Handle(0x777);
    Store s;
    struct DefineCase {
        const char* name;
        std::vector<rm_attribute_value_t> values;
        std::string text;
    };
    // Each entry is meant to have a single reason for refusal. "ActiveFlag 2" uses R2, for
    // example, because with R1 the pair would also be a duplicate.
    const DefineCase defines[] = {
        {"unknown condition",
         {Handle(evrespd::kAssoConditionHandle, &none),
          Handle(evrespd::kAssoEventResponseHandle, &r1)},
         k051},
        {"unknown response",
         {Handle(evrespd::kAssoConditionHandle, &c1),
          Handle(evrespd::kAssoEventResponseHandle, &none)},
         k052},
        {"duplicate pair",
         {Handle(evrespd::kAssoConditionHandle, &c1),
          Handle(evrespd::kAssoEventResponseHandle, &r1)},
         k059},
        {"ActiveFlag 2",
         {Handle(evrespd::kAssoConditionHandle, &c1),
          Handle(evrespd::kAssoEventResponseHandle, &r2), Flag(2)},
         k058},
        {"no response handle", {Handle(evrespd::kAssoConditionHandle, &c1)}, ""},
    };
    for (const DefineCase& c : defines) {
        SCOPED_TRACE(c.name);
        DefineResp r = define(c.values);
        EXPECT_TRUE(r.failed);
        // A case without a text asks only that the definition is refused, not for particular
        // wording.
        if (!c.text.empty()) {
            EXPECT_EQ(c.text, r.text);
        }
        EXPECT_EQ(1, rows());
    }

    // Sets: all or nothing.
    const qv_resource_handle_t b = associate(c1, r2, 0);
    qv_array_t* nodes = s.fromVector({[] {
        qv_value_t v{};
        v.val_uint64 = 1;
        return v;
    }()});
    rm_attribute_value_t nodeIds{};
    nodeIds.rm_attribute_id = evrespd::kAssoNodeIDs;
    nodeIds.rm_data_type = QV_UINT64_ARRAY;
    nodeIds.rm_value.ptr_array = nodes;
    const std::string k061 =
        "2636-061 This attribute was not changed because of an error in another attribute in the "
        "group of attributes that was to be changed.\n";
    // b holds C1 with R2. Changing its response to R1 would make it equal to a, although the
    // request names no condition: the check has to combine the new value with the stored one.
    EXPECT_EQ(
        (std::vector<std::string>{std::to_string(evrespd::kAssoEventResponseHandle) + " " + k059}),
        set(b, {Handle(evrespd::kAssoEventResponseHandle, &r1)}))
        << "a set making a duplicate pair";
    // The leading number is the attribute's id, 3 for ActiveFlag; below, 1 is Name and 6 is
    // NodeIDs.
    EXPECT_EQ((std::vector<std::string>{"3 " + std::string(k058)}), set(b, {Flag(2)}));
    // Name alone could be set, but NodeIDs is refused, so Name is answered with message 061 and
    // must stay unwritten.
    const std::vector<std::string> mixed = set(b, {Text(s, evrespd::kAssoName, "n"), nodeIds});
    ASSERT_EQ(2u, mixed.size());
    // Compares the id and message number only: "1 " and the nine characters "2636-061 " make the
    // eleven taken from the answer.
    EXPECT_EQ("1 " + k061.substr(0, 9), mixed[0].substr(0, 11)) << mixed[0];
    EXPECT_EQ("6 2636-005 Attribute NodeIDs is read-only and cannot be set.\n", mixed[1]);
    rm_attribute_value_t name{};
    name.rm_attribute_id = evrespd::kAssoName;
    EXPECT_EQ(0, rcp(b)->getPersResourceAttrsFromTable(&name, 1, nullptr));
    // An unset name may come back as a null pointer, from which a std::string must not be built.
    EXPECT_EQ("", std::string(name.rm_value.ptr_char != nullptr ? name.rm_value.ptr_char : ""))
        << "nothing written";
    // The string read from the table belongs to the caller and is released here.
    std::free(name.rm_value.ptr_char);
    EXPECT_TRUE(set(b, {Handle(evrespd::kAssoConditionHandle, &c1)}).empty())
        << "its own condition again is no clash with itself";

    // Class action 0.
    EXPECT_EQ(k058, flags({a, b}, {1, 2}).error);
    // a's own flag, 1, was valid. The 2 meant for b refuses the request as a whole, so a must
    // still read 0.
    EXPECT_EQ(0u, storedFlag(a)) << "nothing changed by a refused flag";
    Store t;
    FlagsResp one;
    // One array instead of two, to get the answer for a wrong number of parameters.
    qv_structured_data_t* single =
        t.sd({Store::F(QV_RSRC_HANDLE_PTR_ARRAY, Store::Ptr(t.fromVector({})))});
    associations->invokeClassAction(&one, 0, single);
    EXPECT_EQ("2636-065 The number of parameters passed to the action is not valid.\n", one.error);
    FlagsResp types;
    // The number of parameters is right here, but the first array holds integers where handles are
    // expected.
    qv_structured_data_t* wrong = t.sd({Store::F(QV_INT32_ARRAY, Store::Ptr(t.fromVector({}))),
                                        Store::F(QV_INT32_ARRAY, Store::Ptr(t.fromVector({})))});
    associations->invokeClassAction(&types, 0, wrong);
    EXPECT_EQ(
        "2636-066 The data type of one or more parameters passed to the action is not "
        "valid.\n",
        types.error);
    // Two handles with one flag are answered with the same message as a missing array.
    EXPECT_EQ("2636-065 The number of parameters passed to the action is not valid.\n",
              flags({a, b}, {1}).error);
    EXPECT_EQ("2636-064 Action identifier 5 is not valid for class \"Zyb.Association\".\n",
              flags({a}, {1}, 5).error);
    EXPECT_EQ(0u, storedFlag(a));
    // Template 1 is the record of a registration; no refused request may have caused one.
    EXPECT_EQ(0u, sink->count(1)) << "nothing registered: " << Listed(sink->all());

    // One unknown handle: one output, the others applied.
    FlagsResp mixedFlags = flags({a, none, b}, {1, 1, 0});
    EXPECT_EQ("", mixedFlags.error);
    ASSERT_EQ(1u, mixedFlags.unknown.size());
    // The output names the handle that was not found, so a caller with several handles can tell
    // which one it was.
    EXPECT_EQ(none.id.id1, mixedFlags.unknown[0].id.id1);
    EXPECT_EQ(1u, storedFlag(a));
    // a was set to 1 in the same request, so C1 gets registered. That happens asynchronously,
    // hence the wait.
    EXPECT_TRUE(comes([&] { return cond(c1)->getMonitorStatus() == 0x1; }, "registered"));
}

TEST_F(Assoc, OneRegistrationPerConditionHoweverManyActiveAssociations) {
    // Both associations share C1 and start inactive, so the condition is not registered yet.
    const qv_resource_handle_t a = associate(c1, r1, 0);
    const qv_resource_handle_t b = associate(c1, r2, 0);
    EXPECT_TRUE(flags({a, b}, {1, 1}).error.empty());
    EXPECT_TRUE(comes([&] { return cond(c1)->getMonitorStatus() == 0x1; }, "registered"));
    // Two flags went from 0 to 1 in one request, yet one record of template 1 is expected, since
    // both need the same registration.
    EXPECT_EQ(1u, sink->count(1)) << "one registration";
    EXPECT_TRUE(flags({a}, {1}).error.empty()) << "the same flag again changes nothing";
    EXPECT_TRUE(flags({a}, {0}).error.empty());
    // Template 3 records an unregistration. b still needs C1, so none may appear.
    EXPECT_EQ(0u, sink->count(3)) << "still one active association";
    EXPECT_EQ(0x1, cond(c1)->getMonitorStatus());

    // An event with one active, one inactive association: only R2 runs.
    push("event7");
    EXPECT_TRUE(comes([&] { return Runs("R2").size() == 1; }, "R2 ran"));
    // Checked after R2's run has arrived, when the event is known to have reached the responses.
    EXPECT_TRUE(Runs("R1").empty());

    EXPECT_TRUE(flags({b}, {0}).error.empty());
    // With b off, the last active association of C1 is gone, which ends the registration.
    EXPECT_TRUE(comes([&] { return sink->count(3) == 1; }, "template 3"));
    EXPECT_EQ(0, cond(c1)->getMonitorStatus());

    // Activated with a new condition in one request: the new one registered
    // once, the old one (not registered by it) left alone.
    EXPECT_TRUE(set(a, {Flag(1), Handle(evrespd::kAssoConditionHandle, &c2)}).empty());
    EXPECT_TRUE(comes([&] { return cond(c2)->getMonitorStatus() == 0x1; }, "C2 registered"));
    // The totals run over the whole case: one registration for C1 and one for C2, against a single
    // unregistration, that of C1 earlier.
    EXPECT_EQ(2u, sink->count(1));
    EXPECT_EQ(1u, sink->count(3));
    EXPECT_EQ(0, cond(c1)->getMonitorStatus());
    // Set to 0 by a set: unregistered once.
    EXPECT_TRUE(set(a, {Flag(0)}).empty());
    EXPECT_TRUE(comes([&] { return sink->count(3) == 2; }, "C2 unregistered"));
    EXPECT_EQ(0, cond(c2)->getMonitorStatus());
}

TEST_F(Assoc, UndefiningAResponseOrConditionRemovesItsAssociations) {
    // a is C1's only association. C2 has two, the inactive b with R1 and the active c with R2, so
    // removing R1 must end C1's registration and leave C2's alone.
    const qv_resource_handle_t a = associate(c1, r1, 1);
    const qv_resource_handle_t b = associate(c2, r1, 0);
    const qv_resource_handle_t c = associate(c2, r2, 1);
    EXPECT_TRUE(comes([&] { return cond(c1)->getMonitorStatus() == 0x1; }, "C1 registered"));
    EXPECT_TRUE(comes([&] { return cond(c2)->getMonitorStatus() == 0x1; }, "C2 registered"));
    UndefineResp u;
    qv_resource_handle_t gone = r1;
    responses->undefineResources(&u, nullptr, &gone, 1);
    EXPECT_EQ((std::vector<std::string>{"ok"}), u.answers);
    EXPECT_EQ(nullptr, rcp(a));
    EXPECT_EQ(nullptr, rcp(b));
    EXPECT_NE(nullptr, rcp(c));
    // a and b used R1 and are gone; c is the remaining row.
    EXPECT_EQ(1, rows());
    EXPECT_TRUE(comes([&] { return cond(c1)->getMonitorStatus() == 0; }, "C1 unregistered"));
    EXPECT_EQ(0x1, cond(c2)->getMonitorStatus()) << "C2 kept by its other association";

    UndefineResp uc;
    qv_resource_handle_t cgone = c2;
    // Undefining C2 takes its last association, c, with it, although that one is active.
    conditions->undefineResources(&uc, nullptr, &cgone, 1);
    EXPECT_EQ((std::vector<std::string>{"ok"}), uc.answers);
    EXPECT_EQ(0, rows());
    EXPECT_EQ(nullptr, rcp(c));

    // Undefine of an association: the active one's condition unregistered.
    const qv_resource_handle_t d = associate(c1, r2, 1);
    EXPECT_TRUE(comes([&] { return cond(c1)->getMonitorStatus() == 0x1; }, "C1 again"));
    UndefineResp ua;
    // One known and one unknown handle: the answers come in the order of the input, and the
    // failure of the second does not hold back the first.
    qv_resource_handle_t two[2] = {d, evtest::Handle(0x999)};
    associations->undefineResources(&ua, nullptr, two, 2);
    ASSERT_EQ(2u, ua.answers.size());
    EXPECT_EQ("ok", ua.answers[0]);
    EXPECT_NE(std::string::npos, ua.answers[1].find("2636-003")) << ua.answers[1];
    EXPECT_TRUE(comes([&] { return cond(c1)->getMonitorStatus() == 0; }, "C1 unregistered"));
}

// A notification being handled while its condition is undefined: the
// session is lost under the callback, so the unregistration cannot wait
// for it, and the undefine finishes first.  The callback goes on with the
// condition it was given (kept until it returns) and passes the event to
// no association; the class works on.  Run under AddressSanitizer, a use
// of the freed condition is reported.
TEST_F(Assoc, ANotificationInFlightWhileItsConditionIsUndefined) {
    // The round number is part of the condition names, so no name is used twice.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        qv_resource_handle_t c = condition(("Gone" + std::to_string(round)).c_str());
        associate(c, r1, 1);
        ASSERT_TRUE(comes([&] { return cond(c)->getMonitorStatus() == 0x1; }, "registered"));
        // Runs are counted from here because R1's file grows over the rounds: each adds one run,
        // so the count is 0, 1 and 2 at this point.
        const size_t ran = Runs("R1").size();
        // Template 38 is the event record, written by the callback before the responses run, so
        // the hold catches it between the two.
        sink->holdAt(38);
        push("event7");
        ASSERT_TRUE(sink->waitHeld()) << "the callback reached its event record";
        // Closes the session from the hub's side while the callback is stopped inside it.
        ASSERT_TRUE(ctl->request("close " + std::to_string(lastSession()))) << ctl->error();
        UndefineResp u;
        qv_resource_handle_t gone = c;
        // Must return although the callback is still held: it is released further down on this
        // same thread, so waiting for it here would last until the hold's time limit.
        conditions->undefineResources(&u, nullptr, &gone, 1);
        EXPECT_EQ((std::vector<std::string>{"ok"}), u.answers);
        EXPECT_EQ(nullptr, cond(c));
        // From here the callback continues with a condition that can no longer be found by its
        // handle.
        sink->release();
        // The session comes back; a new condition registers and runs.
        ASSERT_TRUE(comes([&] { return openSessions() == 1; }, "a new session"));
        qv_resource_handle_t again = condition(("Again" + std::to_string(round)).c_str());
        const qv_resource_handle_t a = associate(again, r1, 1);
        ASSERT_TRUE(comes([&] { return cond(again)->getMonitorStatus() == 0x1; }, "registered"));
        push("event7");
        // One more run than at the start of the round: the new event's. The held event belongs to
        // the removed association and must not add one.
        EXPECT_TRUE(comes([&] { return Runs("R1").size() == ran + 1; }, "the new one's event"))
            << Runs("R1").size() - ran;
        // The association goes before its condition, so the next round starts with nothing active
        // and R1 free for a new association.
        UndefineResp ua;
        qv_resource_handle_t assoc = a;
        associations->undefineResources(&ua, nullptr, &assoc, 1);
        UndefineResp uc;
        conditions->undefineResources(&uc, nullptr, &again, 1);
        EXPECT_EQ((std::vector<std::string>{"ok"}), uc.answers);
    }
}

// The condition's row gone under the daemon (another writer of the
// registry removed it): its event still runs, with the names it could not
// read and severity id 3 without a severity text.
TEST_F(Assoc, AnEventOfAConditionWhoseRowIsUnreadable) {
    // The first event, with the row still there, gives the comparison: severity id 2. The same
    // event after the deletion must give 3.
    associate(c1, r1, 1);
    ASSERT_TRUE(comes([&] { return cond(c1)->getMonitorStatus() == 0x1; }, "registered"));
    push("event7");
    ASSERT_TRUE(comes([&] { return Runs("R1").size() == 1; }, "read"));
    EXPECT_EQ("2", evtest::Entry(Runs("R1").back(), "ZAZI_COND_SEVERITYID"));
    // Deletes the row directly in the table, past the condition class. The condition object stays
    // in memory and registered, so notifications keep coming.
    conditions->getResourceTable()->deleteRows("ResourceHandle == $RH", &c1);
    push("event7");
    ASSERT_TRUE(comes([&] { return Runs("R1").size() == 2; }, "unreadable"));
    // The value and the resource name arrive with the notification and stay right. The condition's
    // name, expression and severity come from the row and fall back to their substitutes.
    ExpectEntries(Runs("R1").back(), {{"ZAZI_COND_SEVERITYID", "3"},
                                      {"ZAZI_COND_SEVERITY", ""},
                                      {"ZAZI_COND_NAME", "Unknown_Resource_Name"},
                                      {"ZAZI_EXPR", "Unknown_Resource_Name"},
                                      {"ZAZI_VALUE", "7"},
                                      {"ZAZI_RSRC_NAME", "s1"}});
}

// What the condition's EventOccurred says now: Occurred, ErrNum, EventFlags,
// the resource name and, after the fixed part, the value's first element.
struct Occurred {
    // The -1 values mean that no report was received, so a missing report fails the checks instead
    // of looking like zeros.
    int32_t occurred = -1, errNum = -1, flags = -1;
    std::string rsrcName;
    bool hasValue = false;
    int32_t value = 0;
};
// Reads the report while it is made (its values live for the call only).
struct OccurredResp : ValueResp {
    Occurred o;
    int attributeValueResponse(rm_attribute_value_t* v, unsigned int n) override {
        // Ignores an empty answer or one that is not structured data; `o` then keeps its starting
        // values.
        if (n == 0 || v[0].rm_data_type != QV_SD_PTR) return 0;
        const qv_structured_data_t* sd = v[0].rm_value.ptr_sd;
        o.occurred = sd->elements[0].value.val_int32;
        o.errNum = sd->elements[1].value.val_int32;
        o.flags = sd->elements[3].value.val_int32;
        o.rsrcName =
            sd->elements[8].value.ptr_char != nullptr ? sd->elements[8].value.ptr_char : "";
        // The fixed part takes elements 0 to 9, so a value is present only from eleven elements
        // on.
        if (sd->element_count > 10) {
            o.hasValue = true;
            o.value = sd->elements[10].value.val_int32;
        }
        return 0;
    }
};
// Asks for the report of EventOccurred with its monitoring flag set just for the call. The result
// is copied field by field, so it stays usable after the report's own data is gone.
Occurred ReadOccurred(evrespd::ConditionRcp* c) {
    c->setMonitoringFlag(evrespd::kEventOccurred);
    OccurredResp r;
    int id = evrespd::kEventOccurred;
    c->reportDynAttributeValues(&id, 1, &r);
    c->clearMonitoringFlag(evrespd::kEventOccurred);
    return r.o;
}

// The cases run in order on one condition and build on each other: run counts and record counts
// add up, and the error states set by one case are cleared by a later one. Inserting or moving a
// case changes the numbers of those after it.
TEST_F(Assoc, EachNotificationKindKeepsStatusEventOccurredRecordsAndResponses) {
    associate(c1, r1, 1);
    associate(c1, r2, 1);
    ASSERT_TRUE(comes([&] { return cond(c1)->getMonitorStatus() == 0x1; }, "registered"));
    // Kept for the whole case, which works because C1 is not undefined in it.
    evrespd::ConditionRcp* c = cond(c1);
    struct Case {
        const char* name;
        const char* block;
        int32_t status;        // MonitorStatus Status afterwards
        size_t errNodes;       // nodes listed
        uint32_t record;       // the audit template it adds (0: none)
        // Totals since the start of the test, not runs added by the case.
        size_t r1, r2;         // runs of the two responses afterwards
        const char* rsrcName;  // EventOccurred's resource name
        int32_t errNum;
        // Extra checks for one case; may be empty.
        std::function<void(Assoc&)> more;
    };
    // The status adds up from bits: 0x1 while registered, 0x4 with a node listed for 0x4000c and
    // 0x8 after another error. So 0x5 is registered with an error node, 0x9 registered with an
    // error event. In both states the registration stays, and the next normal notification brings
    // back 0x1.
    const Case cases[] = {
        {"an event", "event7", 0x1, 0, 38, 1, 1, "s1", 0,
         [](Assoc&) {
             ExpectEntries(Runs("R1").back(), {{"ZAZI_EXPR", "Int32 > 5"},
                                               {"ZAZI_VALUE", "7"},
                                               {"ZAZI_COND_SEVERITY", "Critical"},
                                               {"ZAZI_RSRC_NAME", "s1"},
                                               {"ZAZI_TYPEID", "0"},
                                               {"ZAZI_COND_NAME", "C1"}});
         }},
        {"a rearm event", "rearm3", 0x1, 0, 38, 2, 2, "s1", 0,
         [](Assoc&) {
             const auto run = Runs("R1").back();
             EXPECT_EQ("Int32 <= 5", evtest::Entry(run, "ZAZI_EXPR"));
             EXPECT_EQ("1", evtest::Entry(run, "ZAZI_TYPEID"));
         }},
        {"an expression that is false: EventOccurred only", "false4", 0x1, 0, 0, 2, 2, "s1", 0,
         nullptr},
        {"a query answer (the event-status query): EventOccurred only", "query", 0x1, 0, 0, 2, 2,
         nullptr, 0, nullptr},
        {"no Name attribute", "noname8", 0x1, 0, 38, 3, 3, "Unknown_Resource_Name", 0,
         [](Assoc&) {
             EXPECT_EQ("Unknown_Resource_Name", evtest::Entry(Runs("R1").back(), "ZAZI_RSRC_NAME"));
         }},
        {"an undefined resource: only the UndefResFlag action runs", "undef6", 0x1, 0, 34, 3, 4,
         "s1", 0,
         [](Assoc& t) {
             // R2 ran for the undefined resource, which raised its total to 4 while R1 stayed at
             // 3.
             EXPECT_EQ("2", evtest::Entry(Runs("R2").back(), "ZAZI_RSRC_TYPE"));
             EXPECT_EQ(1u, t.sink->count(34));
         }},
        {"a resource no longer matching: template 34, no response", "nomatch6", 0x1, 0, 34, 3, 4,
         "s1", 0, [](Assoc& t) { EXPECT_EQ(2u, t.sink->count(34)); }},
        {"0x4000c from fakenode", "err4000c", 0x5, 1, 32, 3, 4, "Unknown_Resource_Name", 0x4000c,
         nullptr},
        {"0x4000c again: listed once", "err4000c", 0x5, 1, 32, 3, 4, "Unknown_Resource_Name",
         0x4000c, [](Assoc& t) { EXPECT_EQ(2u, t.sink->count(32)); }},
        {"the node's next normal notification: resumed", "event7", 0x1, 0, 38, 4, 5, "s1", 0,
         [](Assoc& t) { EXPECT_EQ(1u, t.sink->count(33)); }},
        {"0x40005: the error-event flag, still registered", "err40005", 0x9, 0, 32, 4, 5,
         "Unknown_Resource_Name", 0x40005,
         [](Assoc& t) { EXPECT_TRUE(t.cond(t.c1)->isRegistered()); }},
        {"a normal notification clears it", "event7", 0x1, 0, 38, 5, 6, "s1", 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Both counts are taken before the push, since the record may arrive before push() has
        // returned.
        const size_t before = sink->all().size();
        const size_t had = k.record != 0 ? sink->count(k.record) : 0;
        // "query" is no block of the scenario: the notification is produced by the condition's own
        // action 0.
        if (std::string(k.block) == "query") {
            evtest::ActionResp q;
            c->invokeAction(&q, 0, nullptr);
            EXPECT_EQ(0, q.result);
            // The answer reaches the callback on the session's dispatcher.
            EXPECT_TRUE(comes([&] { return ReadOccurred(c).flags & 0x200; }, "the answer"));
        } else {
            push(k.block);
        }
        if (k.record != 0) {
            // Compared with the earlier count, because the same template occurs in several cases.
            EXPECT_TRUE(comes([&] { return sink->count(k.record) > had; }, "its record"));
        }
        // For a case that runs no response the totals already match, so this passes at once; the
        // record and status checks carry such a case.
        EXPECT_TRUE(
            comes([&] { return Runs("R1").size() == k.r1 && Runs("R2").size() == k.r2; }, "runs"))
            << Runs("R1").size() << " " << Runs("R2").size();
        // A command's run is in its file before the daemon records its end:
        // the next case counts records only once every end is in.
        EXPECT_TRUE(comes(
            [&] {
                // Template 39 is a command's start and 40 to 51 are its possible ends, so equal
                // counts mean no command is still open. Without this wait, a late end record would
                // be counted in a following case that expects no record.
                const std::vector<uint32_t> a = sink->all();
                return std::count(a.begin(), a.end(), 39u) ==
                       std::count_if(a.begin(), a.end(),
                                     [](uint32_t t) { return t >= 40 && t <= 51; });
            },
            "the commands' ends"));
        EXPECT_TRUE(comes([&] { return c->getMonitorStatus() == k.status; }, "status"))
            << std::hex << c->getMonitorStatus();
        // An error from a node already listed must not add it again: the repeated 0x4000c keeps
        // the count at 1.
        EXPECT_EQ(k.errNodes, c->getItsMonitorErrNodes().getErrCount());
        const Occurred o = ReadOccurred(c);
        EXPECT_EQ(1, o.occurred);
        EXPECT_EQ(k.errNum, o.errNum);
        // The query case gives no name, since its answer's resource is not fixed by a block here.
        if (k.rsrcName != nullptr) {
            EXPECT_EQ(k.rsrcName, o.rsrcName);
        }
        // The value is kept but for errors and resources no longer matching.
        EXPECT_EQ(k.errNum == 0 && std::string(k.block) != "nomatch6", o.hasValue);
        if (o.hasValue && std::string(k.block) == "event7") {
            EXPECT_EQ(7, o.value);
        }
        if (k.more) k.more(*this);
        // A false expression or a query answer may add no record of any kind, so the whole list is
        // compared and not just one template.
        if (k.record == 0) {
            EXPECT_EQ(before, sink->all().size()) << Listed(sink->all());
        }
        // Fatal, because the later pushes and totals assume the same session. Template 36 is the
        // record of a lost session, which also shows one that was lost and came back in between.
        ASSERT_EQ(1u, openSessions()) << "the session kept";
        ASSERT_EQ(0u, sink->count(36)) << "the session never lost: " << Listed(sink->all());
    }
}

}  // namespace
