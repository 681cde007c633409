// Zyb.Condition through its control points, the daemon's classes built on
// the sandbox's registry as main builds them: define, set, undefine and the
// action without a hub (no local session: nothing to check against), then
// the monitoring by a client's reason, the undefine of a registered
// condition and 300 losses of the local session with the fake hub fakehubd
// (platform/fakehub/scenarios/condition_watch.scn).
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

using evtest::Store;

namespace {

namespace fs = std::filesystem;
using namespace evrespd;

const std::string kScenario = "/var/qv/condition.scn";

// The templates of the audit records in the order they came.
class Templates : public AuditSink {
  public:
    void addAuditRecord(qv_structured_data_t* sd) override {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(sd->elements[2].value.val_uint32);
        if (probe) probed.push_back({sd->elements[2].value.val_uint32, probe()});
        if (sd->element_count > 5 && sd->elements[5].data_type == QV_CHAR_PTR &&
            sd->elements[5].value.ptr_char != nullptr)
            errors += sd->elements[5].value.ptr_char + std::string("\n");
    }
    std::string errors;
    size_t count(uint32_t t) {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (uint32_t x : seen) n += x == t;
        return n;
    }
    std::mutex lock;
    std::vector<uint32_t> seen;
    // When set, asked at every record: what the test wants to know of the
    // moment it came.
    std::function<int()> probe;
    std::vector<std::pair<uint32_t, int>> probed;
};

// The class's notifications to its clients, caught where the framework
// would hand them to the hub: the dynamic class attributes reported, by id.
// The class is bound only while one lives.
class ClassReports {
  public:
    explicit ClassReports(telk_rmf::RMRccp* rccp) : itsRccp(rccp) {
        rm_RCCP_methods_t* m = rccp->getDefRccpMethods();
        itsSaved = *m;
        m->NotifyDynamicClassAttrsModified = &ClassReports::dynamic;
        m->NotifyResourcesUndefined = &ClassReports::undefined;
        rccp->setLibraryToken(this);
        dynamicIds().clear();
    }
    ~ClassReports() {
        itsRccp->setLibraryToken(nullptr);
        *itsRccp->getDefRccpMethods() = itsSaved;
    }
    ClassReports(const ClassReports&) = delete;
    ClassReports& operator=(const ClassReports&) = delete;

    static std::vector<int>& dynamicIds() {
        static std::vector<int> ids;
        return ids;
    }

  private:
    static int dynamic(rm_object_handle_t, rm_lib_token_t, rm_attribute_value_t* v, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) dynamicIds().push_back(v[i].rm_attribute_id);
        return 0;
    }
    static int undefined(rm_object_handle_t, rm_lib_token_t, qv_resource_handle_t**, uint32_t) {
        return 0;
    }
    telk_rmf::RMRccp* itsRccp;
    rm_RCCP_methods_t itsSaved;
};

// One attribute value of a request, its storage in the test's Store.
struct Value {
    int id;
    qv_data_type_t type;
    qv_value_t v;
};

class Conditions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("LC_ALL", "C.UTF-8", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
        ASSERT_EQ("", evtest::AssembleProductCdb(QV_SOURCE_DIR));
        // The sessions with the fake hub: the test mechanism at both ends.
        evtest::UseTestMechanism(QV_LIB_DIR, "condition key");
        // A failed reopen is tried again after 30 s: 1.5 s here.
        setenv("QV_TIME_SCALE", "0.05", 1);
    }

    void TearDown() override {
        delete rmcp;
        if (hub > 0) {
            EXPECT_TRUE(fakehub::stop_hub(hub));
        }
    }

    // The fake hub first when asked, then the classes (their start opens
    // the local session when a hub serves).
    void build(bool withHub) {
        // Fresh directories first: the hub's socket lives among them.
        evtest::FreshNode({"/var/qv/IW/log/mc/Zyb.ZAZI", "/var/qv/IW/run/mc/Zyb.ZAZI"});
        if (withHub) {
            std::ofstream(kScenario)
                << qvtest::slurp(QV_SOURCE_DIR "/platform/fakehub/scenarios/condition_watch.scn");
            hub = fakehub::start_hub(qvtest::bin("fakehubd"), {"-s", kScenario});
            ASSERT_GT(hub, 0);
            ctl = std::make_unique<fakehub::Control>();
        }
        try {
            rmcp = new ZAziRmcp(rmshell::kEvrespdTable, kFactories);
            buildClasses(*rmcp);
        } catch (telk_base::CErrorException& e) {
            rmshell::writeStartupReport(rmshell::kEvrespdTable, e);
            FAIL() << "the classes were not built";
        }
        conditions = dynamic_cast<ConditionRccp*>(rmcp->findRccpByName("Zyb.Condition"));
        ASSERT_NE(nullptr, conditions);
        sink = new Templates();
        conditions->setAuditSink(std::unique_ptr<AuditSink>(sink));
        if (withHub) {
            ASSERT_TRUE(
                qvtest::eventually([&] { return conditions->getSessHndl(erLCtype) != nullptr; }));
        }
    }

    Value text(int id, const char* t) {
        qv_value_t v{};
        v.ptr_char = s.text(t);
        return {id, QV_CHAR_PTR, v};
    }
    Value u32(int id, uint32_t n) { return {id, QV_UINT32, Store::U32(n)}; }
    Value i32(int id, int32_t n) { return {id, QV_INT32, Store::I32(n)}; }
    Value names(std::initializer_list<const char*> n) {
        qv_value_t v{};
        v.ptr_array = s.texts(n);
        return {kCondNodeNames, QV_CHAR_PTR_ARRAY, v};
    }
    Value nodeIds(uint64_t id) {
        qv_value_t e{};
        e.val_uint64 = id;
        qv_value_t v{};
        v.ptr_array = s.fromVector({e});
        return {kCondNodeIDs, QV_UINT64_ARRAY, v};
    }
    static std::vector<rm_attribute_value_t> request(const std::vector<Value>& values) {
        std::vector<rm_attribute_value_t> r;
        for (const Value& x : values) {
            rm_attribute_value_t a{};
            a.rm_attribute_id = x.id;
            a.rm_data_type = x.type;
            a.rm_value = x.v;
            r.push_back(a);
        }
        return r;
    }
    // The three required values of a condition on the sensor class.
    std::vector<Value> sensor(const char* name) {
        return {text(kCondName, name), text(kCondResourceClass, "Zyb.Sensor"),
                text(kCondEventExpression, "Int32 > 5")};
    }
    evtest::DefineResp define(const std::vector<Value>& values) {
        auto r = request(values);
        evtest::DefineResp d;
        conditions->defineResource(&d, nullptr, r.data(), unsigned(r.size()));
        return d;
    }
    ConditionRcp* defined(const std::vector<Value>& values) {
        evtest::DefineResp d = define(values);
        EXPECT_FALSE(d.failed) << d.text;
        return dynamic_cast<ConditionRcp*>(conditions->findRcpByHandle(&d.handle));
    }
    std::vector<std::string> set(ConditionRcp* c, const std::vector<Value>& values) {
        auto r = request(values);
        evtest::IdResp a;
        c->setAttributeValues(&a, r.data(), unsigned(r.size()));
        return a.answers;
    }
    // One persistent attribute of the condition's row as text.
    std::string stored(ConditionRcp* c, int id) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        cu_error_t* e = nullptr;
        if (c->getPersResourceAttrsFromTable(&v, 1, &e) != 0) return "read failed";
        std::string out;
        if (v.rm_data_type == QV_CHAR_PTR)
            out = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
        else if (v.rm_data_type == QV_UINT32)
            out = std::to_string(v.rm_value.val_uint32);
        else if (v.rm_data_type == QV_INT32)
            out = std::to_string(v.rm_value.val_int32);
        else if (v.rm_data_type == QV_UINT64_ARRAY && v.rm_value.ptr_array != nullptr)
            for (uint32_t i = 0; i < v.rm_value.ptr_array->element_count; ++i)
                out += std::to_string(v.rm_value.ptr_array->elements[i].val_uint64) + " ";
        if (v.rm_data_type >= QV_CHAR_PTR) std::free(v.rm_value.ptr_char);
        return out;
    }
    int rows() { return rmshell::rowCount(conditions->getResourceTable()); }

    // A client starts or stops monitoring the condition's EventOccurred, as
    // the framework hands it over.
    static void monitor(ConditionRcp* c, bool on) {
        if (on) {
            rm_monitoring_data_t m{};
            m.rm_attribute_id = kEventOccurred;
            evtest::ValueResp r;
            c->startMonitoringResourceAttrs(&r, &m, 1);
        } else {
            int id = kEventOccurred;
            evtest::IdResp r;
            c->stopMonitoringResourceAttrs(&r, &id, 1);
        }
    }
    int lastOpenSession() {
        int id = -1;
        for (const auto& x : ctl->sessions())
            if (x.open) id = std::max(id, x.id);
        return id;
    }

    Store s;
    pid_t hub = -1;
    std::unique_ptr<fakehub::Control> ctl;
    ZAziRmcp* rmcp = nullptr;
    ConditionRccp* conditions = nullptr;
    Templates* sink = nullptr;
};

std::string Msg(int number) { return rmshell::zaziText(number); }

TEST_F(Conditions, DefineRefusesBadInputWithItsMessageAndStoresNothing) {
    build(false);
    ASSERT_NE(nullptr, defined(sensor("taken")));
    const uint64_t node = rmcp->getNodeId();
    const struct {
        const char* name;
        std::vector<Value> values;
        std::string text;
    } cases[] = {
        {"Name missing",
         {text(kCondResourceClass, "Zyb.Sensor"), text(kCondEventExpression, "Int32 > 5")},
         "2636-013 Attribute \"Name\" must be specified when defining a new resource.\n"},
        {"ResourceClass missing",
         {text(kCondName, "c"), text(kCondEventExpression, "Int32 > 5")},
         "2636-013 Attribute \"ResourceClass\" must be specified when defining a new resource.\n"},
        {"EventExpression missing",
         {text(kCondName, "c"), text(kCondResourceClass, "Zyb.Sensor")},
         "2636-013 Attribute \"EventExpression\" must be specified when defining a new "
         "resource.\n"},
        {"the first missing in id order",
         {text(kCondEventExpression, "Int32 > 5")},
         "2636-013 Attribute \"Name\" must be specified when defining a new resource.\n"},
        {"ResourceHandle given",
         {text(kCondName, "c"), {kCondResourceHandle, QV_RSRC_HANDLE_PTR, Store::Ptr(nullptr)}},
         "2636-002 The attribute \"ResourceHandle\" cannot be specified as part of the definition "
         "of a new resource but is otherwise valid.\n"},
        {"Variety given",
         {u32(kCondVariety, 0), text(kCondName, "c")},
         "2636-002 The attribute \"Variety\" cannot be specified as part of the definition of a "
         "new resource but is otherwise valid.\n"},
        {"an id twice",
         {text(kCondName, "c"), text(kCondName, "d")},
         "2636-006 Attribute Name appears in request more than once.\n"},
        {"a blank name", {text(kCondName, "   ")}, Msg(74)},
        {"the empty name", {text(kCondName, "")}, Msg(74)},
        {"a quoted name", {text(kCondName, "a\"b")}, "2636-069 a\"b is invalid.\n"},
        {"a name in use",
         {text(kCondName, "taken")},
         "2636-050 The condition name \"taken\" already exists. \n"},
        {"Severity 3", {u32(kCondSeverity, 3)}, Msg(31)},
        {"ImmediateEvaluate 2", {u32(kCondImmediateEvaluate, 2)}, Msg(30)},
        {"ManagementScope 3", {i32(kCondManagementScope, 3)}, Msg(109)},
        {"scope 1 with NodeNames",
         {text(kCondName, "c"), names({"a"})},
         "2636-069 NodeNames is invalid.\n"},
        {"NodeNames holding a double quote",
         {i32(kCondManagementScope, 2), names({"a", "b\")||(x"})},
         Msg(110)},
        {"NodeIDs of another node", {nodeIds(node + 1)}, Msg(110)},
        {"an empty NodeIDs",
         {{kCondNodeIDs, QV_UINT64_ARRAY, Store::Ptr(s.fromVector({}))}},
         Msg(110)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Value> v = sensor("fresh");
        // The case's values first: the first failure decides.
        std::vector<Value> all = c.values;
        for (const Value& x : v) {
            bool given = false;
            for (const Value& y : c.values) given = given || y.id == x.id;
            if (!given && std::string(c.name).find("missing") == std::string::npos)
                all.push_back(x);
        }
        evtest::DefineResp d = define(all);
        EXPECT_TRUE(d.failed);
        EXPECT_EQ(c.text, d.text);
        EXPECT_EQ(1, rows()) << "nothing stored";
    }
    // With scope 2, NodeNames are accepted; DynamicAttribute is the
    // expression's first name cut before '@', NodeIDs this node.
    std::vector<Value> v = {text(kCondName, "peer"), text(kCondResourceClass, "Zyb.Sensor"),
                            text(kCondEventExpression, "Int32@P > 5 && Int64 < 2"),
                            i32(kCondManagementScope, 2), names({"a", "b"})};
    ConditionRcp* peer = defined(v);
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ("Int32", stored(peer, kCondDynamicAttribute));
    EXPECT_EQ(std::to_string(node) + " ", stored(peer, kCondNodeIDs));
    EXPECT_EQ(2, peer->getItsManagementScope());
}

TEST_F(Conditions, SetWritesAllOrNothingAndSaysWhyForEveryId) {
    build(false);
    ConditionRcp* c = defined(sensor("one"));
    ASSERT_NE(nullptr, defined(sensor("two")));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ((std::vector<std::string>{"1 " + Msg(35), "11 " + Msg(31)}),
              set(c, {text(kCondName, "renamed"), u32(kCondSeverity, 3)}));
    EXPECT_EQ("one", stored(c, kCondName)) << "nothing written";
    for (const Value& v : {nodeIds(rmcp->getNodeId()), u32(kCondVariety, 0),
                           Value{kCondResourceHandle, QV_RSRC_HANDLE_PTR, Store::Ptr(nullptr)}}) {
        const std::string name = conditionAttrs().persRes[v.id].name;
        EXPECT_EQ((std::vector<std::string>{std::to_string(v.id) + " 2636-005 Attribute " + name +
                                            " is read-only and cannot be set.\n"}),
                  set(c, {v}));
    }
    EXPECT_EQ(std::vector<std::string>{}, set(c, {text(kCondName, "one")})) << "its own name";
    EXPECT_EQ(
        (std::vector<std::string>{"1 2636-050 The condition name \"two\" already exists. \n"}),
        set(c, {text(kCondName, "two")}));
    // Without a local session a change of the registration cannot be
    // checked: refused on its ids, the others told, nothing written.
    EXPECT_EQ(
        (std::vector<std::string>{
            "5 2636-063 VIZ Error: no session with the local VIZ subsystem .\n", "11 " + Msg(35)}),
        set(c, {text(kCondEventExpression, "Int32 > 7"), u32(kCondSeverity, 1)}));
    EXPECT_EQ("Int32 > 5", stored(c, kCondEventExpression));
    EXPECT_EQ("0", stored(c, kCondSeverity));
    EXPECT_EQ((std::vector<std::string>{"12 " + Msg(110)}), set(c, {names({"x\"y"})}));
    EXPECT_EQ((std::vector<std::string>{"13 2636-069 NodeNames is invalid.\n",
                                        "12 2636-069 NodeNames is invalid.\n"}),
              set(c, {i32(kCondManagementScope, 1), names({"a"})}));
}

TEST_F(Conditions, UndefineAnswersEachHandleAndTheActionIsTheQueryOnly) {
    build(false);
    evtest::DefineResp a = define(sensor("a"));
    evtest::DefineResp b = define(sensor("b"));
    ASSERT_FALSE(a.failed || b.failed);
    auto* c = dynamic_cast<ConditionRcp*>(conditions->findRcpByHandle(&b.handle));
    ASSERT_NE(nullptr, c);
    evtest::ActionResp q;
    c->invokeAction(&q, 1, nullptr);
    EXPECT_EQ("2636-064 Action identifier 1 is not valid for class \"Zyb.Condition\".\n", q.error);
    evtest::ActionResp query;
    c->invokeAction(&query, 0, nullptr);
    EXPECT_EQ(312, query.result) << "not registered";

    qv_resource_handle_t three[3] = {a.handle, evtest::Handle(0x999), b.handle};
    evtest::UndefineResp u;
    conditions->undefineResources(&u, nullptr, three, 3);
    EXPECT_EQ((std::vector<std::string>{"ok", Msg(4), "ok"}), u.answers);
    EXPECT_EQ(0, rows());
    EXPECT_EQ(nullptr, conditions->findRcpByHandle(&a.handle));
}

// Undefine of a registered condition among others: unregistered at the hub
// while its row is still there, the unknown handle answered, the others
// gone, and the class's ResourceUndefined reported once for the request.
TEST_F(Conditions, UndefineUnregistersARegisteredConditionFirstAndReportsResourceUndefinedOnce) {
    build(true);
    ConditionRcp* watched = defined(sensor("watched"));
    ConditionRcp* plain = defined(sensor("plain"));
    ASSERT_NE(nullptr, watched);
    ASSERT_NE(nullptr, plain);
    monitor(watched, true);
    ASSERT_TRUE(watched->isRegistered()) << sink->errors;

    ClassReports reports(conditions);
    rm_monitoring_data_t m{};
    m.rm_attribute_id = kResourceUndefined;
    evtest::ValueResp started;
    conditions->startMonitoringClassAttrs(&started, &m, 1);
    ASSERT_TRUE(conditions->testMonitoringFlag(kResourceUndefined));

    sink->probe = [&] { return rows(); };
    qv_resource_handle_t three[3] = {*watched->getResourceHandle(), evtest::Handle(0x999),
                                     *plain->getResourceHandle()};
    evtest::UndefineResp u;
    conditions->undefineResources(&u, nullptr, three, 3);
    sink->probe = nullptr;
    EXPECT_EQ((std::vector<std::string>{"ok", Msg(4), "ok"}), u.answers);
    EXPECT_EQ(0, rows());
    EXPECT_EQ(nullptr, conditions->findRcpByHandle(&three[0]));
    EXPECT_EQ(nullptr, conditions->findRcpByHandle(&three[2]));
    // The hub took the unregistration (a refusal is StopFailed), made
    // while both rows were still stored.
    EXPECT_EQ(1u, sink->count(kTpMonitorStopped)) << sink->errors;
    EXPECT_EQ(0u, sink->count(kTpStopFailed));
    EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{kTpMonitorStopped, 2}}), sink->probed);
    EXPECT_EQ(std::vector<int>{kResourceUndefined}, ClassReports::dynamicIds());
}

// A client's monitoring of EventOccurred is a reason to be registered: the
// first registers, a second only counts, the last stop unregisters.
TEST_F(Conditions, ClientsMonitoringEventOccurredRegisterTheConditionOnce) {
    build(true);
    ConditionRcp* c = defined(sensor("watched"));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, c->getMonitorStatus());
    monitor(c, true);
    EXPECT_TRUE(c->isRegistered());
    EXPECT_EQ(kStatusClient, c->getMonitorStatus());
    const mc_registration_id_t id = c->getRegistrationId();
    monitor(c, true);
    EXPECT_EQ(id, c->getRegistrationId()) << "not registered twice";
    EXPECT_EQ(1u, sink->count(kTpMonitorStarted));
    monitor(c, false);
    EXPECT_TRUE(c->isRegistered()) << "a reason is left";
    monitor(c, false);
    EXPECT_FALSE(c->isRegistered());
    EXPECT_EQ(0, c->getMonitorStatus());
    EXPECT_EQ(1u, sink->count(kTpMonitorStopped));
    EXPECT_EQ(kRcNoReason, c->unregVIZ(nullptr, kRegAudit | kRegClient));
    EXPECT_EQ(0, c->getMonitorStatus());
    EXPECT_EQ(1u, sink->count(kTpMonitorStopped)) << "nothing changed";

    // An empty rearm expression is none: registered all the same.
    ConditionRcp* plain =
        defined({text(kCondName, "no rearm"), text(kCondResourceClass, "Zyb.Sensor"),
                 text(kCondEventExpression, "Int32 > 1"), text(kCondRearmExpression, "")});
    ASSERT_NE(nullptr, plain);
    monitor(plain, true);
    EXPECT_TRUE(plain->isRegistered()) << sink->errors;
    evtest::ActionResp query;
    plain->invokeAction(&query, 0, nullptr);
    EXPECT_EQ(0, query.result) << query.error;
    monitor(plain, false);

    // Refused by the hub: the client's reason stays, shown unregistered.
    ASSERT_TRUE(ctl->request("register 0x10004 \"refused here\""));
    monitor(c, true);
    EXPECT_FALSE(c->isRegistered());
    EXPECT_EQ(kStatusClient | kStatusClientNotReg, c->getMonitorStatus());
    EXPECT_EQ(1u, sink->count(kTpStartFailed));
    ASSERT_TRUE(ctl->request("register ok"));
    monitor(c, false);
    EXPECT_EQ(0, c->getMonitorStatus());
}

// The number of threads of this process.
size_t Tasks() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Threads of the framework that wait until they are let go: how many slots
// are free.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<size_t> ended{0};
};

class Holder : public telk_rmf::RMRunnable {
  public:
    explicit Holder(Gate& g) : telk_rmf::RMRunnable(0, 0, 1, 0), gate(g) {}
    void* run(void*) override {
        {
            std::unique_lock<std::mutex> l(gate.m);
            gate.cv.wait(l, [this] { return gate.go; });
        }
        gate.ended.fetch_add(1);
        return nullptr;
    }
    Gate& gate;
};

size_t FreeSlots(telk_rmf::RMRmcp* rmcp) {
    static Gate gates[2];  // outlive the threads that have not been reclaimed
    static int round = 0;
    Gate& gate = gates[round++ % 2];
    size_t n = 0;
    for (;;) {
        auto* h = new Holder(gate);
        h->start(nullptr);
        try {
            rmcp->startCallbackThread(nullptr, h);
        } catch (std::exception&) {
            {
                std::lock_guard<std::mutex> g(gate.m);
                gate.go = true;
            }
            gate.cv.notify_all();
            // Ended before it goes: its destructor would cancel it.
            EXPECT_TRUE(qvtest::eventually([&] { return gate.ended.load() == n + 1; }));
            delete h;
            break;
        }
        ++n;
    }
    return n;
}

TEST_F(Conditions, ThreeHundredLossesOfTheLocalSessionLeaveNoThreadOrSlot) {
    build(true);
    ConditionRcp* c = defined(sensor("flapping"));
    ASSERT_NE(nullptr, c);
    monitor(c, true);
    ASSERT_TRUE(c->isRegistered());
    // One loss: the session closed by the hub, then the recovery done (its
    // record of the registration made again) before the next.
    auto flap = [&](int i) {
        const size_t resumed = sink->count(kTpResumed);
        ASSERT_TRUE(ctl->close(lastOpenSession())) << ctl->error();
        ASSERT_TRUE(qvtest::eventually([&] {
            return sink->count(kTpResumed) == resumed + 1 && c->isRegistered() &&
                   c->getMonitorStatus() == kStatusClient;
        })) << "flap "
            << i << ": status 0x" << std::hex << c->getMonitorStatus();
    };
    // The first loss lets the client library start what it keeps for good.
    flap(-1);
    const size_t tasks = Tasks();
    const size_t slots = FreeSlots(rmcp);
    ASSERT_TRUE(qvtest::eventually([&] { return Tasks() == tasks; }));
    std::string growth;  // the flaps after which more threads ran
    size_t retried = 0;  // flaps whose reopen failed and was retried
    for (int i = 0; i < 300; ++i) {
        const size_t before = Tasks();
        const auto t0 = std::chrono::steady_clock::now();
        flap(i);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        if (ms >= ConditionRccp::retryMillis()) {
            ++retried;
            growth += " retried " + std::to_string(i) + ":" + std::to_string(ms) + "ms";
        }
        if (HasFatalFailure()) return;
        if (Tasks() > before) {
            growth += " " + std::to_string(i) + ":" + std::to_string(Tasks()) + " runs " +
                      std::to_string(conditions->startedRuns()) + " open";
            for (const auto& x : ctl->sessions())
                if (x.open) growth += " " + std::to_string(x.id);
        }
    }
    EXPECT_EQ(301u, sink->count(kTpResumed));
    // Every session handle the library hands out is one (none is null, which
    // the start would take for a failure and so leave the session's reader,
    // writer and connection behind): no thread outlives its session.
    EXPECT_TRUE(qvtest::eventually([&] { return Tasks() == tasks; }))
        << Tasks() << " threads, " << tasks << " before; grew after" << growth;
    EXPECT_TRUE(qvtest::eventually([&] {
        return conditions->startedRuns() == conditions->finishedRuns() + 1;
    })) << "one dispatch thread runs";
    EXPECT_EQ(slots, FreeSlots(rmcp));
}

}  // namespace
