// Condition monitoring on the fault paths a real hub is not made to take on
// demand: the daemon's classes built on the sandbox's registry as main
// builds them, their sessions opened with the fake hub fakehubd
// (platform/fakehub/scenarios/condition_watch.scn and the lines each case
// adds), a client's monitoring of EventOccurred given to the condition as
// the framework gives it, MonitorStatus and the audit records (caught by a
// recording sink) read after each fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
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

#include "Condition.h"
#include "EvrespdMain.h"
#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "evnode.h"
#include "evtest.h"
#include "fakehub/control.h"
#include "qvtest/testsupport.h"
#include "rmshell/Catalogues.h"

using evtest::ActionResp;
using evtest::IdResp;
using evtest::Store;
using evtest::ValueResp;

namespace {

namespace fs = std::filesystem;

const std::string kScenario = "/var/qv/condition_faults.scn";
const std::string kSensor = "1/0/0/0/0/1";  // the sensor resource of the scenario

// The templates of the audit records, in the order they came, and the
// error text of each template-2 record.
class RecordingSink : public evrespd::AuditSink {
  public:
    void addAuditRecord(qv_structured_data_t* sd) override {
        std::lock_guard<std::mutex> hold(lock);
        templates.push_back(sd->elements[2].value.val_uint32);
        if (sd->elements[2].value.val_uint32 == 2 && sd->element_count > 5 &&
            sd->elements[5].data_type == QV_CHAR_PTR && sd->elements[5].value.ptr_char != nullptr)
            errors.emplace_back(sd->elements[5].value.ptr_char);
    }
    std::vector<uint32_t> all() {
        std::lock_guard<std::mutex> hold(lock);
        return templates;
    }
    size_t count(uint32_t t) {
        size_t n = 0;
        for (uint32_t x : all()) n += x == t;
        return n;
    }
    std::string errorTexts() {
        std::lock_guard<std::mutex> hold(lock);
        std::string s;
        for (const std::string& e : errors) s += e;
        return s;
    }
    std::mutex lock;
    std::vector<uint32_t> templates;
    std::vector<std::string> errors;
};

std::string DaemonTrace() {
    return qvtest::shell(qvtest::bin("ringdump") + " /var/qv/IW/log/mc/Zyb.ZAZI/trace 2>&1").out;
}

std::string Listed(const std::vector<uint32_t>& v) {
    std::string s;
    for (uint32_t t : v) s += std::to_string(t) + " ";
    return s;
}

// One fault path: what the scenario adds, the condition's scope, what the
// case does once the client monitors the condition, and what it must show.
struct Case {
    const char* name;
    std::string scenario;  // lines after the base scenario
    int32_t scope = 1;
    // Done after the client's monitoring started and `before` holds.
    std::function<void(class Faults&)> act;
};

class Faults : public ::testing::Test {
  public:  // the cases' steps use the fixture
    static void SetUpTestSuite() {
        setenv("LC_ALL", "C.UTF-8", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
        // The 30 s retry of a scope without a session takes 1.5 s here.
        setenv("QV_TIME_SCALE", "0.05", 1);
        ASSERT_EQ("", evtest::AssembleProductCdb(QV_SOURCE_DIR));
        // The sessions' security: the test mechanism at both ends.
        evtest::UseTestMechanism(QV_LIB_DIR, "condition faults key");
    }

    void TearDown() override {
        stopClasses();
        if (hub > 0) {
            EXPECT_TRUE(fakehub::stop_hub(hub));
        }
    }

    // The hub with the base scenario and `extra`, then the classes (whose
    // start opens the local session), a condition of `scope` on the
    // sensor, and the recording sink.
    void start(const std::string& extra, int32_t scope) {
        std::ofstream(kScenario) << qvtest::slurp(QV_SOURCE_DIR
                                                  "/platform/fakehub/scenarios/condition_watch.scn")
                                 << extra;
        // The node first: the hub's socket is in its directories.
        evtest::FreshNode({"/var/qv/IW/log/mc/Zyb.ZAZI", "/var/qv/IW/run/mc/Zyb.ZAZI"});
        hub = fakehub::start_hub(qvtest::bin("fakehubd"), {"-s", kScenario});
        ASSERT_GT(hub, 0);
        ctl = std::make_unique<fakehub::Control>();
        try {
            rmcp = new evrespd::ZAziRmcp(rmshell::kEvrespdTable, evrespd::kFactories);
            evrespd::buildClasses(*rmcp);
        } catch (telk_base::CErrorException& e) {
            rmshell::writeStartupReport(rmshell::kEvrespdTable, e);
            FAIL() << "the classes were not built";
        }
        conditions = dynamic_cast<evrespd::ConditionRccp*>(rmcp->findRccpByName("Zyb.Condition"));
        ASSERT_NE(nullptr, conditions);
        sink = new RecordingSink();
        conditions->setAuditSink(std::unique_ptr<evrespd::AuditSink>(sink));
        ASSERT_TRUE(qvtest::eventually([&] { return openSessions() == 1; }))
            << "the local session opened at the start: " << ctl->error() << "\n"
            << DaemonTrace();

        Store s;
        std::vector<rm_attribute_value_t> v;
        auto text = [&](int id, const char* t) {
            rm_attribute_value_t a{};
            a.rm_attribute_id = id;
            a.rm_data_type = QV_CHAR_PTR;
            a.rm_value.ptr_char = s.text(t);
            v.push_back(a);
        };
        text(evrespd::kCondName, "watched");
        text(evrespd::kCondResourceClass, "Zyb.Sensor");
        text(evrespd::kCondEventExpression, "Int32 > 5");
        text(evrespd::kCondRearmExpression, "Int32 <= 5");
        if (scope != 1) {
            rm_attribute_value_t a{};
            a.rm_attribute_id = evrespd::kCondManagementScope;
            a.rm_data_type = QV_INT32;
            a.rm_value.val_int32 = scope;
            v.push_back(a);
            a.rm_attribute_id = evrespd::kCondNodeNames;
            a.rm_data_type = QV_CHAR_PTR_ARRAY;
            a.rm_value.ptr_array = s.texts({"fakenode"});
            v.push_back(a);
        }
        evtest::DefineResp r;
        conditions->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
        ASSERT_FALSE(r.failed) << r.text;
        condition = dynamic_cast<evrespd::ConditionRcp*>(conditions->findRcpByHandle(&r.handle));
        ASSERT_NE(nullptr, condition);
    }

    void stopClasses() {
        delete rmcp;
        rmcp = nullptr;
        conditions = nullptr;
        condition = nullptr;
    }

    // A client starts (or stops) monitoring the condition's EventOccurred,
    // as the framework hands it to the condition.
    void monitor(bool on) {
        if (on) {
            rm_monitoring_data_t m{};
            m.rm_attribute_id = evrespd::kEventOccurred;
            ValueResp r;
            condition->startMonitoringResourceAttrs(&r, &m, 1);
        } else {
            int id = evrespd::kEventOccurred;
            IdResp r;
            condition->stopMonitoringResourceAttrs(&r, &id, 1);
        }
    }

    int32_t query() {
        ActionResp r;
        condition->invokeAction(&r, 0, nullptr);
        EXPECT_TRUE(r.answered);
        EXPECT_EQ("", r.error);
        return r.result;
    }

    int32_t status() { return condition->getMonitorStatus(); }

    // The hub's sessions: the open ones, and the number of the last one.
    std::vector<fakehub::SessionInfo> sessions() { return ctl->sessions(); }
    size_t openSessions() {
        size_t n = 0;
        for (const auto& s : sessions()) n += s.open;
        return n;
    }
    int lastSession() {
        int id = -1;
        for (const auto& s : sessions())
            if (s.open) id = std::max(id, s.id);
        return id;
    }
    bool request(const std::string& line) {
        const bool ok = ctl->request(line);
        EXPECT_TRUE(ok) << line << ": " << ctl->error();
        return ok;
    }
    // Whether `want` comes within the patience, the records and status told
    // when it does not.
    ::testing::AssertionResult comes(const std::function<bool()>& want, const char* what) {
        if (qvtest::eventually(want)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << ": templates " << Listed(sink->all())
                                             << "status 0x" << std::hex << status() << "\n"
                                             << DaemonTrace();
    }

    pid_t hub = -1;
    std::unique_ptr<fakehub::Control> ctl;  // one per start of the hub
    evrespd::ZAziRmcp* rmcp = nullptr;
    evrespd::ConditionRccp* conditions = nullptr;
    evrespd::ConditionRcp* condition = nullptr;
    RecordingSink* sink = nullptr;
};

TEST_F(Faults, MonitorStatusAndAuditRecordsOfEachFaultPath) {
    // The registration made; the rest of the case checks its own outcome.
    auto registered = [](Faults& t) {
        return t.comes([&] { return t.status() == 0x2 && t.sink->count(1) == 1; },
                       "registered, template 1");
    };
    const Case cases[] = {
        {"a peer-domain scope this node does not have (the client's 43)", "scope 2 0x30044\n", 2,
         [](Faults& t) {
             EXPECT_TRUE(t.comes([&] { return t.status() == 0x12 && t.sink->count(36) == 1; },
                                 "template 36, client reason not registered"));
             EXPECT_EQ(0u, t.sink->count(1)) << Listed(t.sink->all());
             EXPECT_EQ(0u, t.sink->count(2)) << "no registration tried";
         }},
        {"the registration refused by the hub", "register 0x10004 \"refused by the hub\"\n", 1,
         [](Faults& t) {
             EXPECT_TRUE(t.comes([&] { return t.status() == 0x12 && t.sink->count(2) == 1; },
                                 "template 2, not registered"));
             EXPECT_NE(std::string::npos, t.sink->errorTexts().find("refused by the hub"))
                 << t.sink->errorTexts();
             EXPECT_EQ(0u, t.sink->count(1));
             EXPECT_EQ(312, t.query()) << "the query of an unregistered condition";
         }},
        {"the local dispatch ends with 3: the hub closes the session", "", 1,
         [registered](Faults& t) {
             ASSERT_TRUE(registered(t));
             ASSERT_TRUE(t.request("close " + std::to_string(t.lastSession())));
             // Reopened at once: lost (36), then registered again (20).
             EXPECT_TRUE(t.comes([&] { return t.sink->count(20) == 1 && t.status() == 0x2; },
                                 "template 20, registered again"));
             const std::vector<uint32_t> all = t.sink->all();
             EXPECT_EQ((std::vector<uint32_t>{1, 36, 20}), all) << Listed(all);
             EXPECT_EQ(1u, t.openSessions());
             // The new session's dispatcher delivers: a query answers.
             EXPECT_EQ(0, t.query());
         }},
        {"the local dispatch ends with the session's stored error (a spoilt message)", "", 1,
         [registered](Faults& t) {
             ASSERT_TRUE(registered(t));
             ASSERT_TRUE(t.request("fault " + std::to_string(t.lastSession()) + " bad_magic"));
             // The sensor's change: its notification is the spoilt message.
             ASSERT_TRUE(t.request("change " + kSensor + " Int32 int32:9"));
             EXPECT_TRUE(t.comes([&] { return t.sink->count(20) == 1 && t.status() == 0x2; },
                                 "template 20, registered again"));
             EXPECT_EQ(1u, t.sink->count(36)) << Listed(t.sink->all());
         }},
        {"a failed reopen of the local session retried every 30 s until it returns", "", 1,
         [registered](Faults& t) {
             ASSERT_TRUE(registered(t));
             ASSERT_TRUE(t.request("scope 1 0x10004"));
             ASSERT_TRUE(t.request("close " + std::to_string(t.lastSession())));
             EXPECT_TRUE(t.comes([&] { return t.status() == 0x12; }, "shown unregistered"));
             // Two retry periods with the hub still refusing: still not back.
             std::this_thread::sleep_for(
                 std::chrono::milliseconds(2 * evrespd::ConditionRccp::retryMillis()));
             EXPECT_EQ(0x12, t.status());
             EXPECT_EQ(0u, t.sink->count(20)) << Listed(t.sink->all());
             // Nothing else happens but the retry.
             ASSERT_TRUE(t.request("scope 1 ok"));
             EXPECT_TRUE(t.comes([&] { return t.sink->count(20) == 1 && t.status() == 0x2; },
                                 "registered again by the retry"));
             EXPECT_EQ(1u, t.openSessions());
         }},
        {"a failed reopen of the peer-domain session retried until it returns", "", 2,
         [registered](Faults& t) {
             ASSERT_TRUE(registered(t));
             ASSERT_EQ(2u, t.openSessions()) << "the local and the peer-domain session";
             ASSERT_TRUE(t.request("scope 2 0x10004"));
             ASSERT_TRUE(t.request("close " + std::to_string(t.lastSession())));
             EXPECT_TRUE(t.comes([&] { return t.status() == 0x12 && t.sink->count(36) == 1; },
                                 "lost (36), shown unregistered"));
             std::this_thread::sleep_for(
                 std::chrono::milliseconds(2 * evrespd::ConditionRccp::retryMillis()));
             EXPECT_EQ(0x12, t.status());
             EXPECT_EQ(0u, t.sink->count(20)) << Listed(t.sink->all());
             ASSERT_TRUE(t.request("scope 2 ok"));
             EXPECT_TRUE(t.comes([&] { return t.sink->count(20) == 1 && t.status() == 0x2; },
                                 "registered again by the retry"));
             EXPECT_EQ(2u, t.openSessions());
         }},
        {"the event query of a registered condition: the answer's error number",
         "on 0x02000032\n  rsp last\n  err 0x10007 msg=\"no such registration\"\nend\n", 1,
         [registered](Faults& t) {
             ASSERT_TRUE(registered(t));
             EXPECT_EQ(0x10007, t.query());
         }},
        {"the event query's call fails", "on 0x02000032\n  close\nend\n", 1,
         [registered](Faults& t) {
             ASSERT_TRUE(registered(t));
             EXPECT_EQ(313, t.query());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario, c.scope);
        if (HasFatalFailure()) return;
        EXPECT_EQ(312, query()) << "not registered before a reason";
        monitor(true);
        c.act(*this);
        // The last stop unregisters whatever the fault left.
        monitor(false);
        EXPECT_TRUE(comes([&] { return status() == 0; }, "no reason left"));
        stopClasses();
        // The class's end ends its sessions (their dispatchers return 4):
        // nothing reopens them.
        EXPECT_TRUE(qvtest::eventually([&] { return openSessions() == 0; }))
            << "every session ended";
        EXPECT_TRUE(fakehub::stop_hub(hub));
        hub = -1;
        if (HasFatalFailure()) return;
    }
}

TEST_F(Faults, TheClassEndsWhileARecoveryOpensASession) {
    // The hub answers the last step of every session start late, so that
    // the recovery of a lost peer-domain session is still inside the new
    // session's start, with the condition in hand, when the classes end.
    // The end waits for it before the condition goes: a condition used
    // after it went ended this program with a fault.
    start("on 46\n  delay 1500\n  rsp last\n  u32 0\n  u32 0\nend\n", 2);
    if (HasFatalFailure()) return;
    monitor(true);
    ASSERT_TRUE(comes([&] { return status() == 0x2 && sink->count(1) == 1; },
                      "registered on the peer-domain session"));
    ASSERT_EQ(2u, openSessions()) << "the local and the peer-domain session";
    const size_t accepted = sessions().size();
    ASSERT_TRUE(request("close " + std::to_string(lastSession())));
    ASSERT_TRUE(ctl->wait_sessions(accepted + 1))
        << "the recovery's session start: " << ctl->error();
    stopClasses();
    EXPECT_TRUE(qvtest::eventually([&] { return openSessions() == 0; }))
        << "the session the recovery opened ended with the others";
}

}  // namespace
