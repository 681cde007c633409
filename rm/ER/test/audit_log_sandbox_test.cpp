// The daemon's audit log "ZAZI" behind the hub: its log and templates
// defined by the audit-log client over a session of the test, the records of
// the conditions and of the command runs of the daemon's classes (built as
// main builds them) sent to logkeepd and read back with GetRecords, a log
// removed and defined again, records without a session or log.
#include <sys/time.h>

#include <clocale>
#include <map>
#include <set>
#include <thread>

#include "Condition.h"
#include "ERAuditLog.h"
#include "EventResponse.h"
#include "EvrespdMain.h"
#include "ZAziRmcp.h"
#include "evtest.h"
#include "zazi_node.h"

namespace {

using namespace audittest;
using zazinode::RecordText;
using zazinode::ZaziRecords;

// The templates as the audit log must hold them: id, format message, fields.
struct ExpectedTemplate {
    // The second number is the catalogue message: it is checked against the template's
    // FormatMessageId and, through zaziText, against its FormatMessageText.
    uint32_t id, format;
    // The field names in the order of the template, joined by single spaces just as templates()
    // joins them, so one string comparison covers names, count and order.
    const char* fields;
};
// Several templates share one format message and differ in their trailing output fields: 8, 11, 12
// and 13 all use message 46. Templates 37 to 51 repeat the EventType ones (5, 7 to 19 and 31) with
// Etype as the first field; 5 becomes 37, 31 becomes 38 and 19 becomes 51.
const ExpectedTemplate kExpected[] = {
    {1, 85, "ConditionName"},
    {2, 86, "ConditionName ErrorMsg"},
    {3, 87, "ConditionName"},
    {4, 88, "ConditionName ErrorMsg"},
    {5, 43, "EventType ConditionName EventTime ResourceName"},
    {6, 79, "ConditionName ErrorMsg"},
    {7, 45, "EventType ConditionName EventTime Command EventResponseName"},
    {8, 46, "EventType ConditionName EventTime Command EventResponseName RetCode"},
    {9, 47, "EventType ConditionName EventTime Command EventResponseName RetCode"},
    {10, 48, "EventType ConditionName EventTime Command EventResponseName RetCode ExpCode"},
    {11, 46, "EventType ConditionName EventTime Command EventResponseName RetCode StdOut"},
    {12, 46, "EventType ConditionName EventTime Command EventResponseName RetCode StdErr"},
    {13, 46, "EventType ConditionName EventTime Command EventResponseName RetCode StdOut StdErr"},
    {14, 47, "EventType ConditionName EventTime Command EventResponseName RetCode StdOut"},
    {15, 47, "EventType ConditionName EventTime Command EventResponseName RetCode StdErr"},
    {16, 47, "EventType ConditionName EventTime Command EventResponseName RetCode StdOut StdErr"},
    {17, 48, "EventType ConditionName EventTime Command EventResponseName RetCode ExpCode StdOut"},
    {18, 48, "EventType ConditionName EventTime Command EventResponseName RetCode ExpCode StdErr"},
    {19, 48,
     "EventType ConditionName EventTime Command EventResponseName RetCode ExpCode StdOut StdErr"},
    {20, 89, "ConditionName"},
    {21, 90, "ConditionName"},
    {22, 82, "ConditionName"},
    {23, 83, "ResourceName ConditionName"},
    {24, 84, "ConditionName"},
    {25, 96, "ConditionName Node"},
    {26, 97, "ConditionName Node ErrorMsg"},
    {27, 98, "ConditionName Node"},
    {28, 99, "ConditionName Node ErrorMsg"},
    {29, 100, "ConditionName Node"},
    {30, 101, "ConditionName Node"},
    {31, 102, "EventType ConditionName EventTime ResourceName Node"},
    {32, 103, "ConditionName Node ErrorMsg"},
    {33, 104, "ConditionName Node"},
    {34, 105, "ResourceName ConditionName Node"},
    {35, 106, "ConditionName Node"},
    {36, 111, "ConditionName"},
    {37, 43, "Etype ConditionName EventTime ResourceName"},
    {38, 102, "Etype ConditionName EventTime ResourceName Node"},
    {39, 45, "Etype ConditionName EventTime Command EventResponseName"},
    {40, 46, "Etype ConditionName EventTime Command EventResponseName RetCode"},
    {41, 47, "Etype ConditionName EventTime Command EventResponseName RetCode"},
    {42, 48, "Etype ConditionName EventTime Command EventResponseName RetCode ExpCode"},
    {43, 46, "Etype ConditionName EventTime Command EventResponseName RetCode StdOut"},
    {44, 46, "Etype ConditionName EventTime Command EventResponseName RetCode StdErr"},
    {45, 46, "Etype ConditionName EventTime Command EventResponseName RetCode StdOut StdErr"},
    {46, 47, "Etype ConditionName EventTime Command EventResponseName RetCode StdOut"},
    {47, 47, "Etype ConditionName EventTime Command EventResponseName RetCode StdErr"},
    {48, 47, "Etype ConditionName EventTime Command EventResponseName RetCode StdOut StdErr"},
    {49, 48, "Etype ConditionName EventTime Command EventResponseName RetCode ExpCode StdOut"},
    {50, 48, "Etype ConditionName EventTime Command EventResponseName RetCode ExpCode StdErr"},
    {51, 48,
     "Etype ConditionName EventTime Command EventResponseName RetCode ExpCode StdOut StdErr"},
};

// Each field's definition: type, display-name and description messages,
// properties.
struct ExpectedField {
    qv_data_type_t type;
    // The first two are catalogue message numbers; templates() compares both the number and the
    // text that zaziText gives for it.
    uint32_t display, description, properties;
};
// EventType and Etype share messages 49 and 50 and differ in type and properties: Etype is a
// number with properties 1. Records of the Etype templates are still read back with a text such as
// "Rearm event" in that field.
const std::map<std::string, ExpectedField> kExpectedFields = {
    {"ConditionName", {QV_CHAR_PTR, 53, 54, 0}},
    {"EventTime", {QV_INT64, 51, 52, 0}},
    {"EventType", {QV_CHAR_PTR, 49, 50, 0}},
    {"Etype", {QV_UINT32, 49, 50, 1}},
    {"ResourceName", {QV_CHAR_PTR, 55, 56, 0}},
    {"ErrorMsg", {QV_CHAR_PTR, 57, 58, 0}},
    {"EventResponseName", {QV_CHAR_PTR, 59, 60, 0}},
    {"Command", {QV_CHAR_PTR, 61, 62, 0}},
    {"RetCode", {QV_INT32, 63, 64, 0}},
    {"ExpCode", {QV_INT32, 69, 70, 0}},
    {"StdOut", {QV_CHAR_PTR, 65, 66, 0}},
    {"StdErr", {QV_CHAR_PTR, 67, 68, 0}},
    {"Node", {QV_CHAR_PTR, 107, 108, 0}}};

// One template as the hub lists it.
struct Listed {
    // Zero and empty strings match no row of kExpected, so an entry that map indexing creates for
    // a missing id fails the comparison.
    uint32_t format = 0;
    std::string fields, text;
    std::vector<std::string> problems;  // field definitions not as expected
};

// Two audit-log clients can be at work here: log_, owned by the fixture, and the one inside the
// classes that classes() builds. Both borrow the handle of the session s_ and neither ends it, so
// s_ has to outlive their use of it.
class ZaziLog : public AuditHub {
  protected:
    static void SetUpTestSuite() {
        AuditHub::SetUpTestSuite();
        // The class description and the message catalogue are put in place before SetUp calls
        // hub(), and an empty string from each means success.
        ASSERT_EQ("", zazinode::AddDescriptions({"Zyb.ZAZI"}));
        ASSERT_EQ("", zazinode::ZaziCatalogue());
        // The environment variable reaches programs started later, while setlocale changes this
        // process; the texts compared come from both sides. The same goes for TZ, which tzset
        // makes this process read again.
        setenv("LC_ALL", "C.UTF-8", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void SetUp() override {
        AuditHub::SetUp();
        fs::create_directories("/var/qv/evtest");
        hub();
        s_ = std::make_unique<Session>();
        // Only the raw handle is handed over. The hub has to be up before the Session is made, and
        // the Session before this call.
        log_.setSession(s_->h);
    }
    void TearDown() override {
        // The borrowers go first: log_ is detached and the classes are deleted while the session
        // still exists, and only then is the session destroyed. For a test that never called
        // classes(), rmcp_ is null and the delete does nothing.
        log_.setSession(nullptr);
        delete rmcp_;
        s_.reset();
        AuditHub::TearDown();
    }

    // The daemon's classes, their audit-log client on the test's session.
    evrespd::ConditionRccp* classes() {
        // Meant for one call per test: rmcp_ holds a single object and TearDown deletes a single
        // one.
        rmcp_ = new evrespd::ZAziRmcp(rmshell::kEvrespdTable, evrespd::kFactories);
        responses_ = evrespd::buildClasses(*rmcp_);
        // The cast gives null both when the class is not found and when it has another type. The
        // failure is only noted here, so the caller has to check the returned pointer before using
        // it.
        auto* c = dynamic_cast<evrespd::ConditionRccp*>(rmcp_->findRccpByName("Zyb.Condition"));
        EXPECT_NE(nullptr, c);
        // This client is separate from log_, so the session set in SetUp does not reach it and is
        // set here as well.
        if (c != nullptr && c->auditLog() != nullptr) c->auditLog()->setSession(s_->h);
        return c;
    }

    // The "ZAZI" templates by id.
    std::map<uint32_t, Listed> templates() {
        std::map<uint32_t, Listed> out;
        mc_query_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        char* names[] = {const_cast<char*>("TemplateId"), const_cast<char*>("FormatMessageId"),
                         const_cast<char*>("FieldDefinitions"),
                         const_cast<char*>("FormatMessageText")};
        EXPECT_EQ(0, mc_query_p_select_bp_1(s_->h, &r, &n, "Zyb.AuditLogTemplate",
                                            "Subsystem == \"ZAZI\"", names, 4))
            << ThreadError();
        for (qv_uint32_t i = 0; i < n; ++i) {
            // A resource that answered with an error is left out, and so shows up in the tests as
            // a wrong number of templates.
            if (r[i].mc_error.mc_errnum != 0) continue;
            // The attributes are looked up by name, so the order in which the hub returns them
            // does not matter.
            std::map<std::string, const mc_attribute_t*> by;
            for (uint32_t k = 0; k < r[i].mc_attr_count; ++k)
                by[r[i].mc_attrs[k].mc_at_name] = &r[i].mc_attrs[k];
            // Four names were asked for, so four distinct ones mean that each is there. Without
            // this check, indexing the map with a missing name would yield a null pointer that is
            // dereferenced below.
            if (by.size() != 4) continue;
            Listed l;
            l.format = by["FormatMessageId"]->mc_at_value.val_uint32;
            const char* text = by["FormatMessageText"]->mc_at_value.ptr_char;
            l.text = text != nullptr ? text : "";
            const qv_array_t* a = by["FieldDefinitions"]->mc_at_value.ptr_array;
            // A null array counts as no fields: the joined names stay empty and differ from every
            // expected row.
            for (uint32_t k = 0; a != nullptr && k < a->element_count; ++k) {
                const qv_structured_data_t* f = a->elements[k].ptr_sd;
                // The seven elements are, in order, name, type, display message and its text,
                // description message and its text, and properties. An entry of another size is
                // noted by its size, a null one as size 0, and is not read further.
                if (f == nullptr || f->element_count != 7) {
                    l.problems.push_back("a field of " + std::to_string(f ? f->element_count : 0));
                    continue;
                }
                const std::string name = f->elements[0].value.ptr_char;
                // For template 2 this builds "ConditionName" and then "ConditionName ErrorMsg";
                // the space goes in only when a name is already there.
                l.fields += (l.fields.empty() ? "" : " ") + name;
                auto e = kExpectedFields.find(name);
                // The test for an unknown name has to stay first: the comparisons after it
                // dereference the iterator, which is not allowed at end().
                if (e == kExpectedFields.end() ||
                    f->elements[1].value.val_uint32 != uint32_t(e->second.type) ||
                    f->elements[2].value.val_uint32 != e->second.display ||
                    f->elements[4].value.val_uint32 != e->second.description ||
                    f->elements[6].value.val_uint32 != e->second.properties ||
                    std::string(f->elements[3].value.ptr_char) !=
                        rmshell::zaziText(int(e->second.display)) ||
                    std::string(f->elements[5].value.ptr_char) !=
                        rmshell::zaziText(int(e->second.description)))
                    l.problems.push_back(name);
            }
            // The map is keyed by template id, so its size counts distinct ids, not resources.
            out[by["TemplateId"]->mc_at_value.val_uint32] = l;
        }
        // The names and texts have been copied into strings by now, so the result stays valid
        // after the response is freed.
        if (r != nullptr) mc_free_response_1(r);
        return out;
    }

    using Rec = RecordText;
    std::vector<Rec> records() { return ZaziRecords(*s_, st_); }
    // Sending and storing are not simultaneous, so the records are read repeatedly until at least
    // the wanted number is there. The result is the last reading: it may hold more records than
    // asked for, or fewer after a timeout, which is reported but does not stop the test.
    std::vector<Rec> recordsOnce(size_t count) {
        std::vector<Rec> all;
        EXPECT_TRUE(qvtest::eventually([&] { return (all = records()).size() >= count; }))
            << all.size();
        return all;
    }
    // The templates, which name the log as their Subsystem, are removed before the log itself. The
    // result joins the error output of both commands, so an empty string means that neither had
    // anything to say.
    std::string removeLog() {
        std::string out =
            program("resremover", {"-s", "Zyb.AuditLogTemplate::Subsystem=='ZAZI'"}).err;
        return out + program("resremover", {"-s", "Zyb.AuditLog::Name=='ZAZI'"}).err;
    }
    size_t logCount() {
        unsigned count = 0;
        // Counting, instead of merely finding the log, is what reveals a log defined twice under
        // the same name.
        EXPECT_EQ(0, log_.enumerateResources("Zyb.AuditLog", "Name == \"ZAZI\"", nullptr, &count));
        return count;
    }

    Store st_;
    std::unique_ptr<Session> s_;
    evrespd::ERAuditLog log_;
    // Stays null until classes() is called.
    evrespd::ZAziRmcp* rmcp_ = nullptr;
    evrespd::EventResponseRccp* responses_ = nullptr;
};

TEST_F(ZaziLog, TheLogAndItsFiftyOneTemplatesAreDefinedOnlyWhenMissing) {
    // The answer is 0 both when the log is defined by the call and when it is found already there;
    // the count below tells that the second call added none.
    ASSERT_EQ(0, log_.defineAuditSS());
    Ran r = program("reslister", {"-s",
                                  "Zyb.AuditLog::Name=='ZAZI'::Name::MessageCatalog::"
                                  "MessageSet::DescriptionId::DescriptionText"});
    EXPECT_EQ("ZAZI::Zyb.ZAzi.cat::1::38::" + std::string(rmshell::zaziText(38)), r.out) << r.err;
    ASSERT_EQ(0, log_.defineAuditSS()) << "found by its name";
    EXPECT_EQ(1u, logCount());

    ASSERT_EQ(0, log_.defineAuditTP());
    std::map<uint32_t, Listed> all = templates();
    ASSERT_EQ(51u, all.size());
    for (const ExpectedTemplate& e : kExpected) {
        // Indexing adds an empty entry for an id that is not there, so a wrong id fails the
        // comparisons below instead of ending the loop.
        const Listed& l = all[e.id];
        EXPECT_EQ(e.format, l.format) << "template " << e.id;
        EXPECT_EQ(e.fields, l.fields) << "template " << e.id;
        EXPECT_EQ(std::vector<std::string>{}, l.problems) << "template " << e.id;
        EXPECT_EQ(rmshell::zaziText(int(e.format)), l.text) << "template " << e.id;
    }

    // With all 51 there nothing is tried: a try would be refused, answering 1.
    EXPECT_EQ(0, log_.defineAuditTP());
    // With exactly 50 all 51 are tried: the 50 are refused, the missing one made.
    r = program("resremover", {"-s", "Zyb.AuditLogTemplate::TemplateId==51"});
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(50u, templates().size());
    // The answer 1 reports the refused tries and does not mean that nothing was done: the missing
    // template 51 is there afterwards.
    EXPECT_EQ(1, log_.defineAuditTP());
    all = templates();
    EXPECT_EQ(51u, all.size());
    EXPECT_EQ(
        "Etype ConditionName EventTime Command EventResponseName RetCode ExpCode StdOut StdErr",
        all[51].fields);
}

TEST_F(ZaziLog, ConditionRecordsAndCommandRunsArriveWithTheirFields) {
    evrespd::ConditionRccp* conditions = classes();
    ASSERT_NE(nullptr, conditions);
    ASSERT_NE(nullptr, conditions->auditLog()) << "the audit-log client is the record sink";
    // The log and templates are defined through the classes' own client, the one that also sends
    // the records below. The log comes first, since the templates belong to it.
    ASSERT_EQ(0, conditions->auditLog()->defineAuditSS());
    ASSERT_EQ(0, conditions->auditLog()->defineAuditTP());

    // After the template id come condition, resource, error text and node, always in that order;
    // the record holds them in the order of its template. So template 32 with "c1", "node error"
    // and "node3" arrives as c1, node3, node error.
    conditions->packLog(nullptr, 1, "c1", nullptr, nullptr, nullptr);
    conditions->packLog(nullptr, 2, "c1", nullptr, "2610-643 the hub's text", nullptr);
    // A null text is sent as an empty field, not left out: this record arrives as "c2" and "", and
    // the next one, with no condition name, as a single "".
    conditions->packLog(nullptr, 2, "c2", nullptr, nullptr, nullptr);
    conditions->packLog(nullptr, 3, nullptr, nullptr, nullptr, nullptr);
    conditions->packLog(nullptr, 20, "c1", nullptr, nullptr, nullptr);
    conditions->packLog(nullptr, 36, "c1", nullptr, nullptr, nullptr);
    conditions->packLog(nullptr, 32, "c1", nullptr, "node error", "node3");
    conditions->packLog(nullptr, 34, "c1", "sensor1", nullptr, "node3");
    conditions->packLog(nullptr, 35, "c1", nullptr, nullptr, "node3");
    // EventTime is in microseconds: 1700000000 * 1000000 + 250 gives the 1700000000000250 expected
    // below.
    const struct timeval when { 1700000000, 250 };
    // The node decides the template and the flag the type text: with a node and the re-arm flag
    // the record is 38 with "Rearm event", without a node and flag it is 37 with "Event".
    conditions->packEventLog(when, MC_EVENT_RE_ARM, "c1", "sensor1", "node3");
    conditions->packEventLog(when, mc_event_flags_t(0), "c1", "sensor1", nullptr);
    // A template that is no status record writes nothing.
    conditions->packLog(nullptr, 39, "c1", nullptr, nullptr, nullptr);

    // The command runs of one event: checked and not matching with output,
    // checked and matching, not checked with standard error.
    evtest::Action mismatch, match, plain;
    // Exit code 3 is checked against an expected 0 and standard output is kept, which leads to
    // template 49 with RetCode 3, ExpCode 0 and "out\n".
    mismatch.name = "m";
    mismatch.command = "echo out; exit 3";
    mismatch.check = 1;
    mismatch.standardOut = 1;
    // The command is left at its default, which the expected record shows to be "true". It
    // succeeds and prints nothing, so template 41 carries no output field.
    match.name = "ok";
    match.check = 1;
    // Without a check the run is recorded by template 44, which has the return code and the error
    // output but no expected code.
    plain.name = "p";
    plain.command = "echo err >&2";
    evtest::DefineResp d = evtest::DefineResponse(*responses_, "resp1", {mismatch, match, plain});
    ASSERT_FALSE(d.failed) << d.text;
    evtest::EventSpec e;
    e.conditionName = "cond1";
    responses_->QueueEvent(evtest::MakeEvent(e, d.handle, rmcp_));

    // Eleven are the nine status records and two event records packed above, the one of template
    // 39 writing nothing; six are a start and an end record for each of the three command runs.
    const std::vector<Rec> all = recordsOnce(11 + 6);
    // A multimap, because templates 2 and 39 occur more than once.
    std::multimap<uint32_t, Rec> by;
    for (const Rec& r : all) by.insert({r.templ, r});
    // For templates expected exactly once. When there is none, the empty record returned makes the
    // field comparison fail without dereferencing end().
    auto one = [&](uint32_t t) {
        EXPECT_EQ(1u, by.count(t)) << "template " << t;
        return by.count(t) ? by.find(t)->second : Rec();
    };
    using V = std::vector<std::string>;
    const std::string at = "1700000000000250";
    struct Case {
        uint32_t templ, category;
        V fields;
    } cases[] = {
        {1, 0, {"c1"}},
        {3, 0, {""}},
        {20, 0, {"c1"}},
        {36, 1, {"c1"}},
        {32, 1, {"c1", "node3", "node error"}},
        {34, 0, {"sensor1", "c1", "node3"}},
        {35, 1, {"c1", "node3"}},
        {38, 0, {"Rearm event", "c1", at, "sensor1", "node3"}},
        {37, 0, {"Event", "c1", at, "sensor1"}},
        {49, 1, {"Event", "cond1", at, "echo out; exit 3", "resp1", "3", "0", "out\n"}},
        {41, 0, {"Event", "cond1", at, "true", "resp1", "0"}},
        {44, 0, {"Event", "cond1", at, "echo err >&2", "resp1", "0", "err\n"}},
    };
    // Templates 2 and 39 are not in the table, since one() would reject their repeated records;
    // they are checked separately below.
    for (const Case& c : cases) {
        const Rec r = one(c.templ);
        EXPECT_EQ(c.category, r.category) << "template " << c.templ;
        EXPECT_EQ(c.fields, r.fields) << "template " << c.templ;
    }
    // Three also shows that the direct packLog call with template 39 wrote nothing; otherwise
    // there would be four.
    EXPECT_EQ(3u, by.count(39)) << "each run's start";
    auto twos = by.equal_range(2);
    // The two records are compared as a set, so their order of arrival does not matter.
    std::set<V> errors;
    for (auto i = twos.first; i != twos.second; ++i) {
        EXPECT_EQ(1u, i->second.category);
        errors.insert(i->second.fields);
    }
    EXPECT_EQ((std::set<V>{{"c1", "2610-643 the hub's text"}, {"c2", ""}}), errors);
    EXPECT_EQ(0u, by.count(0));
    EXPECT_EQ("Monitoring of condition %1$s is started successfully.\n", one(1).format);
}

TEST_F(ZaziLog, ARemovedLogIsDefinedAgainOnceAtTheNextRecord) {
    ASSERT_EQ(0, log_.defineAuditSS());
    ASSERT_EQ(0, log_.defineAuditTP());
    ASSERT_EQ("", removeLog());
    ASSERT_EQ(0u, logCount());

    // Four writers find the log gone at once: it is defined once, with its
    // templates, and every record arrives.
    std::vector<std::thread> writers;
    // Four writers with five records each give 20 distinct names, w0-0 to w3-4, all sent through
    // the one shared log_.
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([this, w] {
            for (int i = 0; i < 5; ++i) {
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                // The second argument is the template id; template 1 has a single field, filled by
                // the one addText call.
                evrespd::AuditRecord r(0, 1, 1);
                r.addText(name.c_str());
                log_.addAuditRecord(r.data());
            }
        });
    // All writers have to be done before the counts below mean anything, and a std::thread
    // destroyed without being joined would end the process.
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(1u, logCount());
    EXPECT_EQ(51u, templates().size());
    std::set<std::string> names;
    // A record without fields is entered as "?", which keeps the access to the first field valid
    // and makes such a record visible.
    for (const Rec& r : records()) names.insert(r.fields.empty() ? "?" : r.fields[0]);
    // The set shows that no name is missing; the check of records().size() at the end of the test
    // also shows that none was stored twice.
    EXPECT_EQ(20u, names.size());

    // Without a session nothing is sent; with a session that has ended the
    // lookup fails and the record is dropped.
    log_.setSession(nullptr);
    evrespd::AuditRecord lost(0, 1, 1);
    lost.addText("lost");
    log_.addAuditRecord(lost.data());
    // With no session the definition answers 1 instead of 0.
    EXPECT_EQ(1, log_.defineAuditSS());
    mc_sess_hndl_t ended = nullptr;
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &ended));
    // The handle is kept after the session has ended: it is not null, so the client does not take
    // the no-session path but fails on its look-up.
    ASSERT_EQ(0, mc_end_session_1(ended));
    log_.setSession(ended);
    log_.addAuditRecord(lost.data());
    log_.setSession(s_->h);
    EXPECT_EQ(20u, records().size()) << "the records without a session are lost";
}

// The log's handle is remembered from the first record: a log removed after
// it (and defined again under a new handle) refuses the next record on the
// old handle, which is then sent again after a fresh look-up, not lost.
TEST_F(ZaziLog, ARecordRefusedOnARememberedHandleIsSentAgainToTheLogDefinedAnew) {
    ASSERT_EQ(0, log_.defineAuditSS());
    ASSERT_EQ(0, log_.defineAuditTP());
    auto names = [this] {
        std::set<std::string> out;
        for (const Rec& r : records()) out.insert(r.fields.empty() ? "?" : r.fields[0]);
        return out;
    };
    evrespd::AuditRecord before(0, 1, 1);
    before.addText("before");
    log_.addAuditRecord(before.data());
    // Waiting for this record makes sure that the client has used the log's handle before the log
    // is removed.
    ASSERT_TRUE(qvtest::eventually([&] { return names().count("before") == 1; }));
    ASSERT_EQ("", removeLog());
    ASSERT_EQ(0u, logCount());
    // The first record meets the refusal on the old handle; the second shows that the client goes
    // on with the new log. "before" went away with the old one, so exactly these two names remain.
    for (const char* name : {"after1", "after2"}) {
        evrespd::AuditRecord r(0, 1, 1);
        r.addText(name);
        log_.addAuditRecord(r.data());
    }
    EXPECT_TRUE(qvtest::eventually([&] { return names().size() == 2; })) << names().size();
    EXPECT_EQ((std::set<std::string>{"after1", "after2"}), names());
    EXPECT_EQ(1u, logCount());
}

// A writer that finds the log already defined again by another writer, whose
// templates are still being defined, waits for them: a record of a
// template not yet defined would be refused and lost.
TEST_F(ZaziLog, ARecordWhileTheTemplatesAreDefinedAgainWaitsForThem) {
    ASSERT_EQ(0, log_.defineAuditSS());
    ASSERT_EQ(0, log_.defineAuditTP());
    ASSERT_EQ("", removeLog());
    ASSERT_EQ(0u, logCount());
    // This writer finds the log gone and so defines the log and its templates again, while the
    // test's own thread goes on in parallel.
    std::thread first([this] {
        evrespd::AuditRecord r(0, evrespd::kTpMonitorStarted, 1);
        r.addText("first");
        log_.addAuditRecord(r.data());
    });
    // The log is back; its templates come one by one after it, the
    // resumed-monitoring template twentieth.
    EXPECT_TRUE(qvtest::eventually([&] { return logCount() == 1; }));
    // Template 20 is probably still missing at this moment. Should the first writer be finished
    // already, the record just arrives, so the timing cannot make the test fail.
    evrespd::AuditRecord late(0, evrespd::kTpResumed, 1);
    late.addText("late");
    log_.addAuditRecord(late.data());
    // Nothing between the start of the thread and this join may leave the test: a fatal assertion
    // there would return and destroy a joinable thread, which ends the process.
    first.join();
    std::set<std::string> names;
    EXPECT_TRUE(qvtest::eventually([&] {
        // Emptied at each try, so that the set compared below holds only the last reading.
        names.clear();
        for (const Rec& r : records()) names.insert(r.fields.empty() ? "?" : r.fields[0]);
        return names.size() == 2;
    })) << names.size();
    EXPECT_EQ((std::set<std::string>{"first", "late"}), names);
}

}  // namespace
