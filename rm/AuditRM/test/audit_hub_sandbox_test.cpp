// logkeepd as an install runs it: the hub monitord (subsystem "qvrmc" of the
// real controller) starts it through its definition file at the first
// command for Zyb.AuditLog, and clients reach it through the hub with the
// command-line programs and the client library, as root and as qvtest1.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <regex>

#include "audit_hub_support.h"

namespace {

using namespace audittest;

const std::string kDefine =
    "Zyb.AuditLog::Name::TEST::MessageCatalog::test.cat::MessageSet::1::DescriptionId::1";

// A log defined, read with its defaults and its description in the client's
// language (the default text until the catalogue is there, read again at
// the next request), changed and removed.
TEST_F(AuditHub, ALogIsDefinedListedChangedAndRemoved) {
    hub();
    Ran r = program("resmaker", {kDefine});
    ASSERT_EQ(0, r.status) << r.err << qvtest::slurp("/var/qv/logkeepd.out");
    const std::string handle = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(std::regex_match(handle, std::regex("0x6028 0x0000( 0x[0-9a-f]{8}){4}"))) << r.out;
    const std::vector<std::string> list = {
        "-s", "Zyb.AuditLog::::Name::SubsystemId::MaxSize::RetentionPeriod::DescriptionText"};
    r = program("reslister", list);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("TEST::0::1::0::\n", r.out);

    Gencat(kNls + "/C.UTF-8/test.cat", CatalogueSource({{1, "The test log"}}));
    Gencat(kNls + "/de_DE.UTF-8/test.cat", CatalogueSource({{1, "Das Testprotokoll"}}));
    EXPECT_EQ("TEST::0::1::0::The test log\n", program("reslister", list).out);
    EXPECT_EQ("TEST::0::1::0::Das Testprotokoll\n",
              program("reslister", list, false, "de_DE.UTF-8").out);

    r = program("reschanger",
                {"-s", "Zyb.AuditLog::Name=='TEST'::MaxSize::5::RetentionPeriod::48"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("TEST::0::5::48::The test log\n", program("reslister", list).out);
    // Only RetentionPeriod and MaxSize can be changed.
    r = program("reschanger", {"-s", "Zyb.AuditLog::Name=='TEST'::MessageSet::2"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find(
                  "::65541::[5] 2639-005 Attribute \"MessageSet\" is read-only and cannot be set."))
        << r.err;
    r = program("resremover", {"-s", "Zyb.AuditLog::Name=='TEST'"});
    EXPECT_EQ(0, r.status) << r.err;
    r = program("reslister", {"-s", "Zyb.AuditLog::"});
    EXPECT_EQ(6, r.status) << r.err;
}

// ---- through the client library -----------------------------------------------------------

// Bad defines, each answered with its own error, and none stored.
TEST_F(AuditHub, BadDefinesAreRefusedWithTheirMessagesAndStoreNothing) {
    hub();
    Session s;
    ASSERT_EQ(0u, Define(s, kGood).first);
    std::vector<mc_attribute_t> noSet = kGood;
    noSet.erase(noSet.begin() + 2);
    mc_attribute_t otherNode{};
    otherNode.mc_at_name = const_cast<char*>("NodeIDs");
    otherNode.mc_at_dtype = QV_UINT64_ARRAY;
    qv_array_t* nodes = static_cast<qv_array_t*>(calloc(1, sizeof(qv_array_t)));
    nodes->element_count = 1;
    nodes->elements[0].val_uint64 = 0x1234567812345678ull;
    otherNode.mc_at_value.ptr_array = nodes;
    const std::string long256(256, 'c');
    const struct {
        const char* name;
        std::vector<mc_attribute_t> attrs;
        uint32_t error;
        std::string message;
    } cases[] = {
        {"a catalogue climbing out",
         With(With(kGood, Text("Name", "A")), Text("MessageCatalog", "../x")), 9, "[21] 2639-025 "},
        {"a catalogue with a path",
         With(With(kGood, Text("Name", "A")), Text("MessageCatalog", "a/b")), 9, "[21] 2639-025 "},
        {"a catalogue with a control character",
         With(With(kGood, Text("Name", "A")), Text("MessageCatalog", "a\tb.cat")), 9,
         "[21] 2639-025 "},
        {"an empty catalogue", With(With(kGood, Text("Name", "A")), Text("MessageCatalog", "")), 9,
         "[21] 2639-025 "},
        {"a catalogue name of 256 bytes",
         With(With(kGood, Text("Name", "A")), Text("MessageCatalog", long256.c_str())), 9,
         "[21] 2639-025 "},
        {"no MessageSet", With(noSet, Text("Name", "A")), 0x18006,
         "[11] 2639-013 Attribute \"MessageSet\" must be specified"},
        {"a name taken", kGood, 12, "[25] 2639-029 Subsystem name \"TEST\" is already defined."},
        {"SubsystemId given", With(With(kGood, Text("Name", "A")), Number("SubsystemId", 3)),
         0x18000, "[3] 2639-002 Attribute \"SubsystemId\" cannot be specified"},
        {"NodeIDs of another node", With(With(kGood, Text("Name", "A")), otherNode), 0x1000F,
         "2610-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [error, message] = Define(s, c.attrs);
        EXPECT_EQ(c.error, error) << message;
        EXPECT_EQ(0u, message.rfind(c.message, 0)) << message;
    }
    free(nodes);
    EXPECT_EQ("0::TEST\n", Logs());
}

// Undefine answers each handle: a log with a template is refused, the others
// go; the freed subsystem ids go to the next new logs.
TEST_F(AuditHub, UndefineAnswersEachHandleAndFreedIdsAreReused) {
    auditreg::store({{"KEPT", 0}}, {{"KEPT", 1, {{"Who", auditfix::kString}}}});
    hub();
    for (const char* name : {"A", "B", "C"}) {
        const Ran r =
            program("resmaker", {"Zyb.AuditLog::Name::" + std::string(name) +
                                 "::MessageCatalog::a.cat::MessageSet::1::DescriptionId::2"});
        ASSERT_EQ(0, r.status) << r.err;
    }
    EXPECT_EQ("0::KEPT\n1::A\n2::B\n3::C\n", Logs());
    Ran r = program("resremover", {"-s", "Zyb.AuditLog::Name=='A' || Name=='KEPT' || Name=='C'"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("[22] 2639-026 The subsystem \"KEPT\" cannot be deleted until all of its "
                         "templates are deleted."))
        << r.err;
    EXPECT_EQ(2u, qvtest::lines_of(r.out).size()) << r.out;
    EXPECT_EQ("0::KEPT\n2::B\n", Logs());
    for (const char* name : {"D", "E", "F"}) {
        const Ran d =
            program("resmaker", {"Zyb.AuditLog::Name::" + std::string(name) +
                                 "::MessageCatalog::a.cat::MessageSet::1::DescriptionId::2"});
        ASSERT_EQ(0, d.status) << d.err;
    }
    EXPECT_EQ("0::KEPT\n1::D\n2::B\n3::E\n4::F\n", Logs());
}

// ---- monitoring, access, stop ------------------------------------------------------------

std::vector<qv_resource_handle_t> Handles(Session& s) {
    std::vector<qv_resource_handle_t> out;
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(s.h, &r, &n, "Zyb.AuditLog", nullptr) != 0) return out;
    for (qv_uint32_t k = 0; r != nullptr && k < n; ++k)
        for (qv_uint32_t i = 0; i < r[k].mc_rsrc_handle_count; ++i)
            out.push_back(r[k].mc_rsrc_handles[i]);
    if (r != nullptr) mc_free_response_1(r);
    return out;
}

struct Events {
    struct One {
        uint32_t error, flags, value, count;
    };
    std::vector<One> got;
    static void cb(mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
        static_cast<Events*>(arg)->got.push_back(
            {e->mc_error.mc_errnum, uint32_t(e->mc_event_flags),
             e->mc_attr_count != 0 ? e->mc_attrs[0].mc_at_value.val_uint32 : ~0u,
             e->mc_attr_count});
        mc_free_response_1(e);
    }
};

// A log's RecordsAdded reports its record count and ConfigChanged 0, each
// read when its monitoring starts (an event evaluated at once).
TEST_F(AuditHub, MonitoredRecordsAddedAndConfigChangedReportTheirValues) {
    auditreg::store({{"TEST", 0}}, {{"TEST", 1, {{"Who", auditfix::kString}}}});
    std::vector<auditfix::Record> records;
    for (int i = 0; i < 3; ++i) {
        auditfix::Record r;
        r.time = 1700000000000000LL + i;
        r.sequence = i + 1;
        r.templateId = 1;
        r.fields = {auditfix::text("who" + std::to_string(i))};
        records.push_back(r);
    }
    write_bytes(kLog, auditfix::write(records, 3).bytes);
    hub();
    Session s;
    const std::vector<qv_resource_handle_t> logs = Handles(s);
    ASSERT_EQ(1u, logs.size()) << ThreadError();
    int fd = -1;
    ASSERT_EQ(0, mc_get_descriptor_1(s.h, &fd));
    const struct {
        const char* expression;
        uint32_t value;
    } cases[] = {{"RecordsAdded == 3", 3}, {"ConfigChanged == 0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        Events ev;
        mc_reg_rsp_t* r = nullptr;
        ASSERT_EQ(0, mc_reg_event_handle_bp_2(s.h, &r, MC_REG_OPTS_IMMED_EVAL, logs[0], nullptr, 0,
                                              c.expression, nullptr, Events::cb, &ev))
            << ThreadError();
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0u, r->mc_error.mc_errnum)
            << (r->mc_error.mc_error_msg ? r->mc_error.mc_error_msg : "");
        mc_free_response_1(r);
        ASSERT_TRUE(qvtest::eventually([&] {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) mc_dispatch_1(s.h, MC_DISPATCH_OPTS_WAIT);
            return !ev.got.empty();
        })) << qvtest::slurp("/var/qv/IW/log/mc/default");
        EXPECT_EQ(0u, ev.got[0].error);
        EXPECT_EQ(1u, ev.got[0].count);
        EXPECT_EQ(c.value, ev.got[0].value);
        EXPECT_EQ(0u, ev.got[0].flags & MC_EVENT_EXPR_FALSE);
    }
}

// With no access list the hub's built-in lines hold: local root defines and
// changes, qvtest1 only reads; its define and change are answered by the hub
// and never reach logkeepd.
TEST_F(AuditHub, AnotherLocalUserOnlyReads) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run a program as another user";
    ASSERT_FALSE(fs::exists(kAcl));
    hub();
    ASSERT_EQ(0, program("resmaker", {kDefine}).status);
    Ran r = program("reslister", {"-s", "Zyb.AuditLog::::Name"}, true);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("TEST\n", r.out);
    const std::string before = daemon_trace();
    r = program("resmaker",
                {"Zyb.AuditLog::Name::U::MessageCatalog::u.cat::MessageSet::1::DescriptionId::1"},
                true);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("::262160::2610-418 ")) << r.err;
    r = program("reschanger", {"-s", "Zyb.AuditLog::Name=='TEST'::MaxSize::9"}, true);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("2610-418 ")) << r.err;
    // Neither reached logkeepd: its trace holds no record of its own since.
    const std::string after = daemon_trace();
    EXPECT_EQ(count_of(before, " _ARD "), count_of(after, " _ARD ")) << after;
    EXPECT_EQ("TEST::1\n", program("reslister", {"-s", "Zyb.AuditLog::::Name::MaxSize"}).out);
}

// One persistent query of every log's Name (or of one log's, by handle):
// 0 and the names, or the error.
uint32_t QueryNames(Session& s, std::string* names = nullptr,
                    const qv_resource_handle_t* handle = nullptr) {
    mc_query_rsp_t* r = nullptr;
    qv_uint32_t n = 1;
    char name[] = "Name";
    char* attrs[] = {name};
    const int rc = handle != nullptr
                       ? mc_query_p_handle_bp_1(s.h, &r, *handle, attrs, 1)
                       : mc_query_p_select_bp_1(s.h, &r, &n, "Zyb.AuditLog", nullptr, attrs, 1);
    if (rc != 0 || r == nullptr) return ~0u;
    uint32_t error = 0;
    for (qv_uint32_t i = 0; i < n; ++i) {
        if (r[i].mc_error.mc_errnum != 0) error = r[i].mc_error.mc_errnum;
        if (names != nullptr && r[i].mc_attr_count == 1)
            *names += r[i].mc_attrs[0].mc_at_value.ptr_char;
    }
    mc_free_response_1(r);
    return error;
}

// A stop through the controller ends logkeepd within a bound while a client
// keeps asking, by handle and by selection: every question is answered (by
// logkeepd, or by the hub as for any manager gone: 0x4000a to 0x4000c for a
// command on the resource, 0x40009 or 0x4000d for one whose selection no
// manager answered, and a selection's command on the resources it found
// fails as a command on the resource does) and none is left hanging.  A hub runs a manager's start
// command once in its life and then waits for the manager to announce
// itself: the first command of the hub's next life starts logkeepd again
// through its definition file.
TEST_F(AuditHub, AStopEndsTheDaemonAndTheNextCommandStartsItAgain) {
    hub();
    ASSERT_EQ(0, program("resmaker", {kDefine}).status);
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<uint32_t> byHandle, bySelection;
    auto asker = std::async(std::launch::async, [&] {
        Session s;
        const std::vector<qv_resource_handle_t> logs = Handles(s);
        if (logs.size() != 1) return;
        while (!done) {
            const uint32_t h = QueryNames(s, nullptr, &logs[0]);
            const uint32_t sel = QueryNames(s);
            std::lock_guard<std::mutex> g(mu);
            byHandle.push_back(h);
            bySelection.push_back(sel);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(qvtest::eventually([&] {
        std::lock_guard<std::mutex> g(mu);
        return !byHandle.empty();
    }));
    sh(bin("subsyshalt") + " -s logkeepd");
    EXPECT_TRUE(inoperative("logkeepd"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(qvtest::eventually([&] {
        std::lock_guard<std::mutex> g(mu);
        return !byHandle.empty() && byHandle.back() != 0;
    }));
    done = true;
    ASSERT_EQ(std::future_status::ready, asker.wait_for(std::chrono::seconds(120)))
        << "a question was left hanging";
    for (uint32_t e : byHandle)
        EXPECT_TRUE(e == 0 || (e >= 0x4000a && e <= 0x4000c)) << std::hex << e;
    for (uint32_t e : bySelection)
        EXPECT_TRUE(e == 0 || (e >= 0x40009 && e <= 0x4000d)) << std::hex << e;
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    hub();
    Session s;
    std::string names;
    EXPECT_EQ(0u, QueryNames(s, &names));
    EXPECT_EQ("TEST", names);
}

// Four clients at once, each defining, reading (the description in two
// languages), changing and removing logs of its own: logkeepd's four
// dispatch threads meet on the class, its index and its language table.
TEST_F(AuditHub, FourClientsAtOnce) {
    Gencat(kNls + "/C.UTF-8/test.cat", CatalogueSource({{1, "The test log"}}));
    hub();
    // The sessions open one after another: the security layer's first
    // reading of its configuration is the client library's, not the hub's.
    std::vector<std::unique_ptr<Session>> sessions;
    for (int c = 0; c < 4; ++c) sessions.push_back(std::make_unique<Session>());
    std::vector<std::future<std::string>> clients;
    for (int c = 0; c < 4; ++c)
        clients.push_back(std::async(std::launch::async, [c, &s = *sessions[c]] {
            std::string failures;
            for (int i = 0; i < 10; ++i) {
                const std::string name = "L" + std::to_string(c) + "_" + std::to_string(i);
                if (Define(s, With(kGood, Text("Name", name.c_str()))).first != 0)
                    failures += name + " not defined\n";
                mc_query_rsp_t* r = nullptr;
                qv_uint32_t n = 0;
                char d[] = "DescriptionText", m[] = "MaxSize";
                char* attrs[] = {d, m};
                const std::string sel = "Name == \"" + name + "\"";
                if (mc_query_p_select_bp_1(s.h, &r, &n, "Zyb.AuditLog", sel.c_str(), attrs, 2) !=
                        0 ||
                    n != 1 || r[0].mc_attr_count != 2 ||
                    std::string(r[0].mc_attrs[0].mc_at_value.ptr_char) != "The test log")
                    failures += name + " not read\n";
                if (r != nullptr) mc_free_response_1(r);
                mc_attribute_t max = Number("MaxSize", 7);
                mc_set_rsp_t* set = nullptr;
                if (mc_set_select_bp_1(s.h, &set, &n, "Zyb.AuditLog", sel.c_str(), &max, 1) != 0 ||
                    set == nullptr || set[0].mc_error.mc_errnum != 0)
                    failures += name + " not changed\n";
                if (set != nullptr) mc_free_response_1(set);
                const std::vector<qv_resource_handle_t> mine = [&] {
                    std::vector<qv_resource_handle_t> out;
                    mc_enumerate_rsp_t* e = nullptr;
                    if (mc_enumerate_resources_bp_1(s.h, &e, &n, "Zyb.AuditLog", sel.c_str()) == 0)
                        for (qv_uint32_t k = 0; e != nullptr && k < n; ++k)
                            for (qv_uint32_t h = 0; h < e[k].mc_rsrc_handle_count; ++h)
                                out.push_back(e[k].mc_rsrc_handles[h]);
                    if (e != nullptr) mc_free_response_1(e);
                    return out;
                }();
                for (const qv_resource_handle_t& h : mine) {
                    mc_undefine_rsrc_rsp_t* u = nullptr;
                    if (mc_undefine_resource_bp_1(s.h, &u, h, nullptr) != 0 || u == nullptr ||
                        u->mc_error.mc_errnum != 0)
                        failures += name + " not removed\n";
                    if (u != nullptr) mc_free_response_1(u);
                }
            }
            return failures;
        }));
    for (auto& c : clients) EXPECT_EQ("", c.get());
    EXPECT_EQ("", Logs());
}

}  // namespace
