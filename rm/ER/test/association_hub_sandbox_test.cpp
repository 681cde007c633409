// The whole chain with real processes: the hub starts evrespd, logkeepd and
// the sensor manager cmdgauged from their definition files; a sensor whose
// command reads a file, a condition on its value, a response whose command
// appends its environment to a file, and an active association between
// them.  The file's value crosses the condition and the response runs; the
// audit records, MonitorStatus and EventOccurred say so; a restart of the
// hub and of the whole node register the association's condition again by
// themselves, and class action 0 switches it off.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "evtest.h"
#include "zazi_node.h"

namespace {

using namespace audittest;
using zazinode::RecordText;
using zazinode::ZaziRecords;

const std::string kRuns = "/var/qv/runs";
const std::string kValue = "/var/qv/sensor.value";

// The environments of the response's runs, one list of entries per run.
std::vector<std::vector<std::string>> Runs() { return evtest::Runs(kRuns + "/R1"); }

using evtest::Entry;

void SetValue(int v) {
    std::ofstream(kValue + ".new") << "Int32=" << v << "\n";
    fs::rename(kValue + ".new", kValue);
}

class Chain : public zazinode::ZaziHub {
  protected:
    // The sensor's refresh of 10 s takes 0.5 s here.
    static void SetUpTestSuite() { SetUpZaziSuite("QV_TIME_SCALE=0.05"); }
    void beforeHub() override {
        fs::remove_all(kRuns);
        fs::create_directories(kRuns);
        SetValue(1);
    }
    void make(const std::string& operand) {
        const Ran r = program("resmaker", {operand});
        ASSERT_EQ(0, r.status) << operand << "\n" << r.out << r.err;
    }
    qv_resource_handle_t handleOf(const char* cls, const std::string& name) {
        mc_enumerate_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        const std::string sel = "Name == \"" + name + "\"";
        qv_resource_handle_t h{};
        if (mc_enumerate_resources_bp_1(s_->h, &r, &n, cls, sel.c_str()) == 0 && n > 0 &&
            r[0].mc_rsrc_handle_count > 0)
            h = r[0].mc_rsrc_handles[0];
        if (r != nullptr) mc_free_response_1(r);
        return h;
    }
    // The Status of C1's MonitorStatus, and the value of its EventOccurred
    // (-1 when not read).
    int32_t status() { return dynamic("MonitorStatus", 0); }
    int32_t occurredValue() { return dynamic("EventOccurred", 10); }
    int32_t dynamic(const char* attr, uint32_t element) {
        mc_query_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        char* names[] = {const_cast<char*>(attr)};
        int32_t out = -1;
        if (mc_query_d_select_bp_1(s_->h, &r, &n, "Zyb.Condition", "Name == \"C1\"", names, 1) ==
                0 &&
            n == 1 && r[0].mc_error.mc_errnum == 0 && r[0].mc_attr_count == 1 &&
            r[0].mc_attrs[0].mc_at_value.ptr_sd != nullptr &&
            r[0].mc_attrs[0].mc_at_value.ptr_sd->element_count > element)
            out = r[0].mc_attrs[0].mc_at_value.ptr_sd->elements[element].value.val_int32;
        if (r != nullptr) mc_free_response_1(r);
        return out;
    }
    std::vector<uint32_t> templates() {
        std::vector<uint32_t> t;
        for (const RecordText& r : ZaziRecords(*s_, st_)) t.push_back(r.templ);
        return t;
    }
    size_t count(uint32_t templ) {
        const std::vector<uint32_t> t = templates();
        return size_t(std::count(t.begin(), t.end(), templ));
    }
    std::string listed() {
        std::string s;
        for (uint32_t t : templates()) s += std::to_string(t) + " ";
        return s;
    }

    // The sensor S, C1 on its value, R1 writing its environment, and C1-R1.
    void chain() {
        make("Zyb.Sensor::Name::S::Command::/bin/cat " + kValue + "::RefreshInterval::10");
        make(
            "Zyb.Condition::Name::C1::ResourceClass::Zyb.Sensor::EventExpression::Int32 > 5"
            "::RearmExpression::Int32 <= 5::Severity::2");
        make("Zyb.EventResponse::Name::R1::Actions::{[a,{},{},{},\"{ env; echo END; } >> " + kRuns +
             "/R1\",3,0,0,0,{},0]}");
        qv_resource_handle_t c = handleOf("Zyb.Condition", "C1");
        qv_resource_handle_t r = handleOf("Zyb.EventResponse", "R1");
        std::vector<mc_attribute_t> a(3);
        a[0].mc_at_name = const_cast<char*>("ConditionHandle");
        a[0].mc_at_dtype = QV_RSRC_HANDLE_PTR;
        a[0].mc_at_value.ptr_rsrc_handle = &c;
        a[1].mc_at_name = const_cast<char*>("EventResponseHandle");
        a[1].mc_at_dtype = QV_RSRC_HANDLE_PTR;
        a[1].mc_at_value.ptr_rsrc_handle = &r;
        a[2] = Number("ActiveFlag", 1);
        const auto [error, message] = Define(*s_, a, "Zyb.Association");
        ASSERT_EQ(0u, error) << message;
        ASSERT_TRUE(qvtest::eventually([&] { return status() == 0x1; })) << status() << "\n"
                                                                         << trace();
    }
    // Class action 0 on the association, as an operator runs it: actrunner
    // with the handle as the programs print it.
    void activate(int32_t flag) {
        const qv_resource_handle_t h = handleOfAssociation();
        char text[80];
        std::snprintf(text, sizeof text, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x",
                      h.header_halves[0], h.header_halves[1], h.id.id1, h.id.id2, h.id.id3,
                      h.id.id4);
        const Ran r = program("actrunner",
                              {"-c", std::string("Zyb.Association::::SetActiveFlags::"
                                                 "Associations::{") +
                                         text + "}::ActiveFlags::{" + std::to_string(flag) + "}"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find(text)) << "the handle is known: " << r.out;
    }
    qv_resource_handle_t handleOfAssociation() {
        mc_enumerate_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        qv_resource_handle_t h{};
        if (mc_enumerate_resources_bp_1(s_->h, &r, &n, "Zyb.Association", nullptr) == 0 && n > 0 &&
            r[0].mc_rsrc_handle_count > 0)
            h = r[0].mc_rsrc_handles[0];
        if (r != nullptr) mc_free_response_1(r);
        return h;
    }
    // The value written and the runs the response should have made then.
    void cross(int value, size_t runs) {
        SetValue(value);
        ASSERT_TRUE(qvtest::eventually([&] { return Runs().size() >= runs; }))
            << Runs().size() << " runs; records " << listed() << "\n"
            << trace();
        // A later run would come within a few refreshes: none does.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(runs, Runs().size()) << "no event run twice";
    }

    Store st_;
};

TEST_F(Chain, AValueCrossingTheConditionRunsTheResponseAcrossRestarts) {
    chain();
    ASSERT_FALSE(HasFatalFailure());
    cross(7, 1);
    const std::vector<std::string> run = Runs().back();
    EXPECT_EQ("Int32 > 5", Entry(run, "ZAZI_EXPR"));
    EXPECT_EQ("7", Entry(run, "ZAZI_VALUE"));
    EXPECT_EQ("Critical", Entry(run, "ZAZI_COND_SEVERITY"));
    EXPECT_EQ("S", Entry(run, "ZAZI_RSRC_NAME"));
    EXPECT_EQ("0", Entry(run, "ZAZI_TYPEID"));
    // The records in time order: registered, the event, the command's start
    // and end.
    EXPECT_TRUE(qvtest::eventually([&] { return count(40) + count(41) >= 1; })) << listed();
    std::vector<uint32_t> t = templates();
    std::vector<uint32_t> chainOnly;
    for (uint32_t x : t)
        if (x == 1 || x == 37 || x == 38 || x == 39 || x == 40) chainOnly.push_back(x);
    ASSERT_GE(chainOnly.size(), 4u) << listed();
    EXPECT_EQ(1u, chainOnly[0]);
    EXPECT_TRUE(chainOnly[1] == 37 || chainOnly[1] == 38) << listed();
    EXPECT_EQ(39u, chainOnly[2]);
    EXPECT_EQ(40u, chainOnly[3]);
    EXPECT_EQ(0x1, status());
    EXPECT_EQ(7, occurredValue());

    cross(3, 2);
    const std::vector<std::string> rearm = Runs().back();
    EXPECT_EQ("1", Entry(rearm, "ZAZI_TYPEID"));
    EXPECT_EQ("Int32 <= 5", Entry(rearm, "ZAZI_EXPR"));
    std::string etypes;
    for (const RecordText& r : ZaziRecords(*s_, st_))
        if ((r.templ == 37 || r.templ == 38) && !r.fields.empty()) etypes += r.fields[0] + ";";
    EXPECT_NE(std::string::npos, etypes.find("Rearm")) << etypes;

    // The hub killed by its pid and started again: its sessions come back,
    // the condition is registered again (template 20), one run per event.
    s_.reset();
    ASSERT_EQ(0, kill(hub_->pid(), SIGKILL));
    ASSERT_NE(-1, hub_->status());
    hub_.reset();
    hub();
    s_ = std::make_unique<Session>();
    ASSERT_TRUE(qvtest::eventually([&] { return count(20) >= 1 && status() == 0x1; }))
        << listed() << "\n"
        << trace();
    cross(8, 3);

    // The whole node stopped, then only the hub started: it starts evrespd
    // by itself, which registers the active association's condition again.
    cross(2, 4);
    s_.reset();
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    ASSERT_TRUE(inoperative("evrespd"));
    ASSERT_TRUE(inoperative("cmdgauged"));
    hub();
    s_ = std::make_unique<Session>();
    ASSERT_TRUE(qvtest::eventually([&] { return status() == 0x1; })) << status() << trace();
    cross(9, 5);

    // Class action 0 with flag 0 unregisters: template 3, Status 0.
    const size_t stops = count(3);
    activate(0);
    EXPECT_TRUE(qvtest::eventually([&] { return count(3) == stops + 1 && status() == 0; }))
        << listed();
    SetValue(1);
    SetValue(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(5u, Runs().size()) << "no response without an active association";
}

}  // namespace
