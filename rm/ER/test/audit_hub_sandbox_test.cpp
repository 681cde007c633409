// evrespd started by the hub with logkeepd and the sensor manager: the
// "ZAZI" log and its templates defined at its start and not again, the
// records of a client's monitoring start and stop, a hub restart.
#include <signal.h>

#include "zazi_node.h"

namespace {

using namespace audittest;
using zazinode::RecordText;
using zazinode::ZaziRecords;

// A class database without the sensor manager's classes.
const std::string kWithoutSensors = "/var/qv/product/nosensors/mc.cdb";

class ZaziDaemon : public zazinode::ZaziHub {
  protected:
    static void SetUpTestSuite() {
        SetUpZaziSuite();
        if (HasFatalFailure()) return;
        ASSERT_EQ("", zazinode::AddDescriptions({"Zyb.ZAZI"}, kWithoutSensors));
    }
    // The log and its 51 templates, once evrespd has defined them.
    bool defined() {
        return qvtest::eventually([this] {
            const qv_resource_handle_t h = LogHandle(*s_, "ZAZI");
            if (h.header == 0 && h.id.id1 == 0 && h.id.id2 == 0) return false;
            mc_enumerate_rsp_t* r = nullptr;
            qv_uint32_t n = 0;
            unsigned count = 0;
            if (mc_enumerate_resources_bp_1(s_->h, &r, &n, "Zyb.AuditLogTemplate",
                                            "Subsystem == \"ZAZI\"") == 0)
                for (qv_uint32_t i = 0; i < n; ++i) count += r[i].mc_rsrc_handle_count;
            if (r != nullptr) mc_free_response_1(r);
            return count == 51;
        });
    }
    // The ZAZI records of a template: their fields.
    std::vector<std::vector<std::string>> ofTemplate(uint32_t templ) {
        std::vector<std::vector<std::string>> out;
        for (const RecordText& r : ZaziRecords(*s_, st_))
            if (r.templ == templ) out.push_back(r.fields);
        return out;
    }
    // The Status of the condition's MonitorStatus (-1 when not read).
    int32_t status(const std::string& name) {
        mc_query_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        char* names[] = {const_cast<char*>("MonitorStatus")};
        const std::string sel = "Name == \"" + name + "\"";
        int32_t out = -1;
        if (mc_query_d_select_bp_1(s_->h, &r, &n, "Zyb.Condition", sel.c_str(), names, 1) == 0 &&
            n == 1 && r[0].mc_error.mc_errnum == 0 && r[0].mc_attr_count == 1 &&
            r[0].mc_attrs[0].mc_at_value.ptr_sd != nullptr)
            out = r[0].mc_attrs[0].mc_at_value.ptr_sd->elements[0].value.val_int32;
        if (r != nullptr) mc_free_response_1(r);
        return out;
    }
    void condition(const std::string& name) {
        const auto [error, message] =
            Define(*s_,
                   {Text("Name", name.c_str()), Text("ResourceClass", "Zyb.Sensor"),
                    Text("EventExpression", "Int32 > 5"), Text("RearmExpression", "Int32 <= 5")},
                   "Zyb.Condition");
        ASSERT_EQ(0u, error) << message;
    }
    // A client monitoring the condition's EventOccurred: the registration id.
    mc_registration_id_t monitor(const std::string& name) {
        mc_reg_rsp_t* r = nullptr;
        const std::string sel = "Name == \"" + name + "\"";
        auto drop = [](mc_sess_hndl_t, mc_event_2_t* e, void*) { mc_free_response_1(e); };
        EXPECT_EQ(0, mc_reg_event_select_bp_2(s_->h, &r, MC_REG_OPTS_NONE, "Zyb.Condition",
                                              sel.c_str(), nullptr, 0, "EventOccurred.Occurred > 0",
                                              nullptr, drop, nullptr))
            << ThreadError();
        mc_registration_id_t id{};
        if (r != nullptr) {
            EXPECT_EQ(0u, r->mc_error.mc_errnum)
                << (r->mc_error.mc_error_msg ? r->mc_error.mc_error_msg : "");
            id = r->mc_registration_id;
            mc_free_response_1(r);
        }
        return id;
    }
    void unmonitor(mc_registration_id_t id) {
        mc_unreg_rsp_t* u = nullptr;
        EXPECT_EQ(0, mc_unreg_event_bp_1(s_->h, &u, id)) << ThreadError();
        if (u != nullptr) mc_free_response_1(u);
    }

    Store st_;
};

TEST_F(ZaziDaemon, TheStartDefinesTheLogAndTemplatesAndALaterStartNothing) {
    ASSERT_TRUE(defined()) << trace();
    auto tries = [this] {
        size_t n = 0;
        const std::string t = trace();
        for (size_t at = 0; (at = t.find("audit templates:", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(1u, tries()) << trace();
    // A new start of the hub starts evrespd again: with the 51 there it
    // defines nothing.
    s_.reset();
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    ASSERT_TRUE(inoperative("evrespd"));
    hub();
    s_ = std::make_unique<Session>();
    ASSERT_TRUE(qvtest::eventually([this] {
        return trace().find("condition class started") != trace().rfind("condition class started");
    })) << trace();
    ASSERT_TRUE(defined());
    EXPECT_EQ(1u, tries()) << trace();
}

// Another log's template 1 defined and removed by its own log's selection
// beside the "ZAZI" log: the 51 stay, and a record of template 1 is taken.
TEST_F(ZaziDaemon, AnotherLogsTemplateOneRemovedLeavesTheZaziTemplates) {
    ASSERT_TRUE(defined()) << trace();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"resmaker",
                                   "Zyb.AuditLog::Name::DEMO::MessageCatalog::demo.cat"
                                   "::MessageSet::1::DescriptionId::1"},
          {"resmaker",
           "Zyb.AuditLogTemplate::TemplateId::1::Subsystem::DEMO::FieldDefinitions::"
           "{[Who,8,0,\"\",0,\"\",0]}::FormatMessageId::0::FormatMessageText::%1$s"},
          {"resremover", "-s", "Zyb.AuditLogTemplate::Subsystem=='DEMO' && TemplateId==1"},
          {"resremover", "-s", "Zyb.AuditLog::Name=='DEMO'"}}) {
        const Ran r = program(args[0], {args.begin() + 1, args.end()});
        ASSERT_EQ(0, r.status) << args[1] << "\n" << r.out << r.err;
    }
    ASSERT_TRUE(defined());
    condition("c2");
    monitor("c2");
    ASSERT_TRUE(qvtest::eventually([&] { return ofTemplate(1).size() == 1; })) << trace();
    EXPECT_EQ((std::vector<std::string>{"c2"}), ofTemplate(1)[0]);
}

TEST_F(ZaziDaemon, MonitoringStartedAndStoppedByAClientIsRecorded) {
    ASSERT_TRUE(defined()) << trace();
    condition("c1");
    const mc_registration_id_t id = monitor("c1");
    ASSERT_TRUE(qvtest::eventually([&] { return status("c1") == 0x2; })) << status("c1");
    ASSERT_TRUE(qvtest::eventually([&] { return ofTemplate(1).size() == 1; })) << trace();
    EXPECT_EQ((std::vector<std::string>{"c1"}), ofTemplate(1)[0]);
    unmonitor(id);
    ASSERT_TRUE(qvtest::eventually([&] { return status("c1") == 0; })) << status("c1");
    ASSERT_TRUE(qvtest::eventually([&] { return ofTemplate(3).size() == 1; })) << trace();
    EXPECT_EQ((std::vector<std::string>{"c1"}), ofTemplate(3)[0]);
    EXPECT_EQ(0u, ofTemplate(2).size());
}

// The hub killed and started again: its clients' monitoring ended with it,
// so the condition has no reason left and is not registered; the records
// made while evrespd had no local session were dropped, not sent; a client
// monitoring again registers it anew.
TEST_F(ZaziDaemon, AfterAHubRestartAClientMonitoringAgainRegistersAnew) {
    ASSERT_TRUE(defined()) << trace();
    condition("c3");
    monitor("c3");
    ASSERT_TRUE(qvtest::eventually([&] { return status("c3") == 0x2; })) << status("c3");
    ASSERT_TRUE(qvtest::eventually([&] { return ofTemplate(1).size() == 1; })) << trace();
    // The client's session is ended only once the hub is gone: ended
    // before, the hub may still stop its monitoring, and evrespd then
    // unregisters with it and rightly records "monitoring stopped".
    ASSERT_EQ(0, kill(hub_->pid(), SIGKILL));
    ASSERT_NE(-1, hub_->status());
    s_.reset();
    hub_.reset();
    hub();
    s_ = std::make_unique<Session>();
    EXPECT_TRUE(qvtest::eventually([&] { return status("c3") == 0; })) << status("c3");
    ASSERT_TRUE(qvtest::eventually([&] {
        return trace().find("session of scope 1 opened") !=
               trace().rfind("session of scope 1 opened");
    })) << trace();
    monitor("c3");
    EXPECT_TRUE(qvtest::eventually([&] { return status("c3") == 0x2; })) << status("c3");
    EXPECT_TRUE(qvtest::eventually([&] { return ofTemplate(1).size() == 2; })) << trace();
    for (uint32_t t : {3u, 20u}) EXPECT_EQ(0u, ofTemplate(t).size()) << t;
    // Every record that met no session was dropped and traced.
    const std::string t = trace();
    const std::string dropped = "no local session: audit record of template";
    for (size_t at = 0; (at = t.find("audit record of template", at)) != std::string::npos; ++at)
        EXPECT_TRUE(at >= 18 && t.compare(at - 18, dropped.size(), dropped) == 0)
            << t.substr(at - std::min<size_t>(at, 80), 120);
}

// Without the audit log (logkeepd stopped, its start failing) monitoring
// goes on: the records are dropped and traced.
TEST_F(ZaziDaemon, MonitoringGoesOnWithoutTheAuditLog) {
    ASSERT_TRUE(defined()) << trace();
    condition("c4");
    sh(bin("subsyshalt") + " -s logkeepd");
    ASSERT_TRUE(inoperative("logkeepd"));
    sh(bin("subsyschange") + " -s logkeepd -p /bin/false");
    struct Restore {
        ~Restore() {
            sh(bin("subsyschange") + " -s logkeepd -p /usr/bin/env -a " + logkeepdProgram());
        }
    } restore;
    const mc_registration_id_t id = monitor("c4");
    EXPECT_TRUE(qvtest::eventually([&] { return status("c4") == 0x2; })) << status("c4");
    unmonitor(id);
    EXPECT_TRUE(qvtest::eventually([&] { return status("c4") == 0; })) << status("c4");
    EXPECT_TRUE(qvtest::eventually([&] {
        return trace().find("Cannot get ZAZI resource handle") != std::string::npos;
    })) << trace();
}

// A registration the hub refuses (the watched class is gone from its
// database) is recorded with the hub's text.
TEST_F(ZaziDaemon, ARefusedRegistrationIsRecordedWithTheHubsText) {
    ASSERT_TRUE(defined()) << trace();
    condition("c5");
    s_.reset();
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    fs::copy_file(kWithoutSensors, "/var/qv/IW/cfg/mc.cdb", fs::copy_options::overwrite_existing);
    hub();
    s_ = std::make_unique<Session>();
    monitor("c5");
    EXPECT_TRUE(qvtest::eventually([&] { return status("c5") == 0x12; })) << status("c5");
    ASSERT_TRUE(qvtest::eventually([&] { return ofTemplate(2).size() == 1; })) << trace();
    const auto refused = ofTemplate(2)[0];
    ASSERT_EQ(2u, refused.size());
    EXPECT_EQ("c5", refused[0]);
    // The hub's message inside evrespd's own.
    EXPECT_EQ("2636-063 VIZ Error: 2610-301 The resource class name Zyb.Sensor is not defined. .",
              refused[1]);
}

}  // namespace
