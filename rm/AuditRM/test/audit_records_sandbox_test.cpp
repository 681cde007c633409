// Record templates and records through the hub, as the audit-log clients
// use them: templates defined and undefined, records added, read back,
// selected, deleted and pruned, with the client library (typed structured
// data) and the command-line programs, as root and as qvtest1; the record
// file read back with the tests' own reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "audit_client.h"
#include "qv/timescale.h"

namespace {

using namespace audittest;

// RecordsRemoved notifications of one log, as a monitoring client gets them.
struct Removed {
    std::mutex mu;
    std::vector<std::vector<int64_t>> ranges;
    static void cb(mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
        auto* self = static_cast<Removed*>(arg);
        for (uint32_t i = 0; i < e->mc_attr_count; ++i) {
            const mc_attribute_t& a = e->mc_attrs[i];
            if (a.mc_at_dtype != QV_SD_PTR || a.mc_at_value.ptr_sd == nullptr) continue;
            const qv_structured_data_t* sd = a.mc_at_value.ptr_sd;
            if (sd->element_count < 3 || sd->elements[2].value.ptr_array == nullptr) continue;
            std::vector<int64_t> pairs;
            const qv_array_t* r = sd->elements[2].value.ptr_array;
            for (uint32_t k = 0; k < r->element_count; ++k)
                pairs.push_back(r->elements[k].val_int64);
            if (pairs.empty()) continue;  // the value at registration
            std::lock_guard<std::mutex> g(self->mu);
            self->ranges.push_back(pairs);
        }
        mc_free_response_1(e);
    }
};

// The layout of the standard template's records.
const auditfix::Templates kWhoCounts = {{{0, 1}, {auditfix::kString, auditfix::kInt32Array}}};

// A log and its templates behind the hub, and records added to it.
class Records : public AuditHub {
  protected:
    void SetUp() override {
        AuditHub::SetUp();
        hub();
        s_ = std::make_unique<Session>();
    }
    void TearDown() override {
        s_.reset();
        AuditHub::TearDown();
    }

    uint32_t log(const std::string& name = "TEST", uint32_t maxSize = 1, uint32_t retention = 0) {
        std::vector<mc_attribute_t> attrs = kGood;
        attrs[0] = Text("Name", st_.text(name).ptr_char);
        attrs.push_back(Number("MaxSize", maxSize));
        attrs.push_back(Number("RetentionPeriod", retention));
        return Define(*s_, attrs).first;
    }
    // Template `id` of a log with these fields and format.
    std::pair<uint32_t, std::string> tpl(uint32_t id, const std::vector<qv_value_t>& fields,
                                         const std::string& format = "%1$s",
                                         const std::string& logName = "TEST",
                                         uint32_t formatId = 0) {
        return Define(*s_,
                      {Attr("TemplateId", QV_UINT32, Store::u32(id)),
                       Attr("Subsystem", QV_CHAR_PTR, st_.text(logName)),
                       Attr("FieldDefinitions", QV_SD_PTR_ARRAY, st_.sds(fields)),
                       Attr("FormatMessageId", QV_UINT32, Store::u32(formatId)),
                       Attr("FormatMessageText", QV_CHAR_PTR, st_.text(format))},
                      "Zyb.AuditLogTemplate");
    }
    // The standard template 1: "Who" (text) and "Counts" (an int32 array).
    void whoCounts() {
        ASSERT_EQ(0u, tpl(1, {st_.field("Who", QV_CHAR_PTR), st_.field("Counts", QV_INT32_ARRAY)},
                          "  %1$s has %2$d")
                          .first);
    }
    Reply add(const qv_resource_handle_t& h, int64_t time, uint32_t category, uint32_t id,
              std::vector<std::pair<qv_data_type_t, qv_value_t>> fields) {
        std::vector<std::pair<qv_data_type_t, qv_value_t>> e = {{QV_INT64, Store::i64(time)},
                                                                {QV_UINT32, Store::u32(category)},
                                                                {QV_UINT32, Store::u32(id)},
                                                                {QV_UINT32, Store::u32(7)}};
        e.insert(e.end(), fields.begin(), fields.end());
        return Action(*s_, h, "AddRecord", st_.sd(e));
    }
    // Record `i` of template 1 ("Who" `who`, "Counts" {i}) added through a
    // session of its own.
    static Reply addAs(Session& s, Store& st, const qv_resource_handle_t& h, const std::string& who,
                       int i) {
        return Action(s, h, "AddRecord",
                      st.sd({{QV_INT64, Store::i64(Now())},
                             {QV_UINT32, Store::u32(0)},
                             {QV_UINT32, Store::u32(1)},
                             {QV_UINT32, Store::u32(0)},
                             {QV_CHAR_PTR, st.text(who)},
                             {QV_INT32_ARRAY, st.array(QV_INT32_ARRAY, {i})}}));
    }
    Reply addWho(const qv_resource_handle_t& h, int64_t time, const std::string& who,
                 uint32_t category = 0, std::vector<int64_t> counts = {1, 2, 3}) {
        return add(
            h, time, category, 1,
            {{QV_CHAR_PTR, st_.text(who)}, {QV_INT32_ARRAY, st_.array(QV_INT32_ARRAY, counts)}});
    }
    // Records user1..user`n` added a second apart from now, and their
    // offsets in the record file (empty when an add failed).
    std::vector<uint32_t> addUsers(const qv_resource_handle_t& h, int n) {
        const int64_t t0 = Now();
        for (int i = 1; i <= n; ++i) {
            const Reply a = addWho(h, t0 + i, "user" + std::to_string(i));
            if (a.error != 0) {
                ADD_FAILURE() << i << ": " << a.message;
                return {};
            }
        }
        return file(kWhoCounts).offsets;
    }
    Reply get(const qv_resource_handle_t* h, const std::string& match, uint32_t detail = 1) {
        const qv_structured_data_t* in =
            st_.sd({{QV_CHAR_PTR, st_.text(match)}, {QV_UINT32, Store::u32(detail)}});
        return h != nullptr ? Action(*s_, *h, "GetRecords", in)
                            : ClassAction(*s_, "GetRecords", in);
    }
    Reply del(const qv_resource_handle_t* h, const std::string& match) {
        const qv_structured_data_t* in = st_.sd({{QV_CHAR_PTR, st_.text(match)}});
        return h != nullptr ? Action(*s_, *h, "DeleteRecords", in)
                            : ClassAction(*s_, "DeleteRecords", in);
    }
    // The sequence numbers of an answer's records.
    static std::vector<std::string> sequences(const Reply& a) {
        std::vector<std::string> out;
        for (const Sd& sd : a.data) out.push_back(sd.texts.size() > 2 ? sd.texts[2] : "?");
        return out;
    }
    // The record file as the tests' reader finds it.
    static auditfix::Read file(const auditfix::Templates& templates) {
        return auditfix::read(bytes_of(kLog), templates);
    }

    // RecordsRemoved of a log watched through the session.
    void watch(const qv_resource_handle_t& h) {
        ASSERT_EQ(0, mc_get_descriptor_1(s_->h, &fd_));
        mc_reg_rsp_t* r = nullptr;
        ASSERT_EQ(0, mc_reg_event_handle_bp_2(s_->h, &r, MC_REG_OPTS_NONE, h, nullptr, 0,
                                              "RecordsRemoved.RecordCount >= 0", nullptr,
                                              Removed::cb, &removed_))
            << ThreadError();
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0u, r->mc_error.mc_errnum)
            << (r->mc_error.mc_error_msg ? r->mc_error.mc_error_msg : "");
        mc_free_response_1(r);
    }
    // The notifications until `count` ranges have come.
    std::vector<std::vector<int64_t>> until(size_t pairs) {
        EXPECT_TRUE(qvtest::eventually([&] {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) mc_dispatch_1(s_->h, MC_DISPATCH_OPTS_WAIT);
            std::lock_guard<std::mutex> g(removed_.mu);
            size_t n = 0;
            for (auto& r : removed_.ranges) n += r.size() / 2;
            return n >= pairs;
        }));
        std::lock_guard<std::mutex> g(removed_.mu);
        return removed_.ranges;
    }

    // The daemon's process id from the controller's listing (0 when none).
    static pid_t daemonPid() {
        pid_t pid = 0;
        for (const std::string& l : qvtest::lines_of(sh(bin("subsysls") + " -s logkeepd"))) {
            if (l.find("logkeepd") == std::string::npos || l.find(" active") == std::string::npos)
                continue;
            std::istringstream in(l);
            for (std::string word; in >> word;)
                if (word.find_first_not_of("0123456789") == std::string::npos)
                    pid = std::atoi(word.c_str());
        }
        return pid;
    }
    // A word of the record file set under the running daemon, whose mapping
    // shows it at once; the word it held.
    static uint32_t poke(uint32_t offset, uint32_t value) {
        uint8_t was[4] = {}, b[4];
        std::memcpy(b, &value, 4);
        const int fd = open(kLog.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_LE(0, fd);
        EXPECT_EQ(4, pread(fd, was, 4, offset));
        EXPECT_EQ(4, pwrite(fd, b, 4, offset));
        close(fd);
        uint32_t old;
        std::memcpy(&old, was, 4);
        return old;
    }
    // An action's answer within a generous deadline.  One that does not come
    // (a daemon caught in a loop) fails the test, and the daemon is killed so
    // that the call returns.
    Reply inTime(const std::function<Reply()>& action) {
        auto f = std::async(std::launch::async, action);
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within 60 s";
            if (const pid_t pid = daemonPid(); pid > 0) kill(pid, SIGKILL);
        }
        return f.get();
    }

    // The daemon started again behind a new hub with the tests' shim
    // preloaded and `env` set; once the object returned goes, `atEnd` runs,
    // the daemon ends and is defined again as it was (a change while it
    // runs leaves the running one out of the controller's reach).
    struct Restore {
        std::function<void()> f;
        bool started = false;
        ~Restore() { f(); }
    };
    [[nodiscard]] Restore preloaded(const std::string& env, std::function<void()> atEnd = {}) {
        s_.reset();
        hub_.reset();
        Restore restore{[this, atEnd] {
            if (atEnd) atEnd();
            s_.reset();
            hub_.reset();
            EXPECT_TRUE(stopped("qvrmc") && inoperative("logkeepd"));
            sh(bin("subsyschange") + " -s logkeepd -a " + logkeepdProgram());
        }};
        if (!stopped("qvrmc") || !inoperative("logkeepd")) return restore;
        // Copied to a short path: the controller keeps 199 bytes of
        // arguments, which a clone's deep path would overrun.
        const std::string shim = "/var/qv/lib/failsync.so";
        fs::copy_file(std::string(QV_LIB_DIR) + "/auditrm_failsync.so", shim,
                      fs::copy_options::overwrite_existing);
        const std::string changed =
            sh(bin("subsyschange") + " -s logkeepd -a " +
               logkeepdProgram("LD_PRELOAD=" + shim + " ASAN_OPTIONS=verify_asan_link_order=0 " +
                               env));
        EXPECT_NE(std::string::npos, changed.find("has been changed")) << changed;
        hub();
        s_ = std::make_unique<Session>();
        restore.started = changed.find("has been changed") != std::string::npos;
        return restore;
    }
    // The daemon started again with the record file mapped before an
    // unreadable page (a read past the file's end ends it), and user1..user3
    // added to the log TEST; their offsets go to `at` (empty when any step
    // failed).
    [[nodiscard]] Restore guardedWithUsers(std::vector<uint32_t>& at) {
        Restore restore = preloaded("QV_TEST_GUARD_MAP=" + fs::weakly_canonical(kLog).string());
        if (!restore.started) return restore;
        EXPECT_EQ(0u, log());
        whoCounts();
        at = addUsers(LogHandle(*s_, "TEST"), 3);
        return restore;
    }

    Store st_;
    std::unique_ptr<Session> s_;
    Removed removed_;
    int fd_ = -1;
};

// ---- templates ---------------------------------------------------------------------

TEST_F(Records, ATemplateCountsItsInsertsAndKeepsItsTextWithoutBlanks) {
    ASSERT_EQ(0u, log());
    whoCounts();
    const std::vector<std::string> list = {
        "-s", "Zyb.AuditLogTemplate::::TemplateId::Subsystem::FormatMessageText::InsertCount"};
    Ran r = program("reslister", list);
    EXPECT_EQ("1::TEST::%1$s has %2$d::2\n", r.out) << r.err;
    // The daemon stopped with the hub, then started again: the template
    // comes from its row.
    s_.reset();
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    ASSERT_TRUE(inoperative("logkeepd"));
    hub();
    r = program("reslister", list);
    EXPECT_EQ("1::TEST::%1$s has %2$d::2\n", r.out) << r.err;
}

TEST_F(Records, BadTemplateDefinesAreRefusedAndLeaveNoField) {
    ASSERT_EQ(0u, log());
    Store& st = st_;
    qv_value_t sixElements{};
    sixElements.ptr_sd = st.sd({{QV_CHAR_PTR, st.text("A")},
                                {QV_UINT32, Store::u32(QV_INT32)},
                                {QV_UINT32, Store::u32(0)},
                                {QV_CHAR_PTR, st.text("")},
                                {QV_UINT32, Store::u32(0)},
                                {QV_CHAR_PTR, st.text("")}});
    qv_value_t wrongType{};
    wrongType.ptr_sd = st.sd({{QV_CHAR_PTR, st.text("A")},
                              {QV_INT32, Store::u32(QV_INT32)},
                              {QV_UINT32, Store::u32(0)},
                              {QV_CHAR_PTR, st.text("")},
                              {QV_UINT32, Store::u32(0)},
                              {QV_CHAR_PTR, st.text("")},
                              {QV_UINT32, Store::u32(0)}});
    ASSERT_EQ(0u, tpl(9, {st.field("Shared", QV_UINT32)}).first);
    const auto base = [&](uint32_t id, qv_value_t fields, const char* format = "%1$s") {
        return std::vector<mc_attribute_t>{Attr("TemplateId", QV_UINT32, Store::u32(id)),
                                           Attr("Subsystem", QV_CHAR_PTR, st.text("TEST")),
                                           Attr("FieldDefinitions", QV_SD_PTR_ARRAY, fields),
                                           Attr("FormatMessageId", QV_UINT32, Store::u32(0)),
                                           Attr("FormatMessageText", QV_CHAR_PTR, st.text(format))};
    };
    const qv_value_t oneField = st.sds({st.field("A", QV_INT32)});
    qv_array_t* twoNodes = static_cast<qv_array_t*>(calloc(1, sizeof(qv_array_t) + 8));
    twoNodes->element_count = 2;
    qv_value_t nodes{};
    nodes.ptr_array = twoNodes;
    const struct {
        const char* name;
        std::vector<mc_attribute_t> attrs;
        uint32_t error;
        const char* message;
    } cases[] = {
        {"a field of six elements", base(2, st.sds({sixElements})), 1, "2639-017"},
        {"an element of the wrong type", base(2, st.sds({wrongType})), 2, "2639-018"},
        {"an empty name", base(2, st.sds({st.field("A", QV_INT32), st.field("", QV_INT32)})), 4,
         "2639-020 The name of a template field 1 "},
        {"type 1", base(2, st.sds({st.field("A", QV_UINT32), st.field("B", qv_data_type_t(1))})),
         5, "2639-021 The data type of field \"B\""},
        {"type 11", base(2, st.sds({st.field("B", qv_data_type_t(11))})), 5, "2639-021"},
        {"type 12", base(2, st.sds({st.field("B", qv_data_type_t(12))})), 5, "2639-021"},
        {"type 22", base(2, st.sds({st.field("B", qv_data_type_t(22))})), 5, "2639-021"},
        {"properties 2", base(2, st.sds({st.field("B", QV_INT32, 2)})), 5, "2639-022"},
        {"a field reused with another type", base(2, st.sds({st.field("Shared", QV_INT64)})), 7,
         "2639-023 Field name \"Shared\""},
        {"template id 65536", base(65536, oneField), 11, "2639-027"},
        {"a template id taken", base(9, oneField), 11, "2639-028"},
        {"an empty format", base(2, oneField, ""), 17, "2639-040"},
        {"a format of blanks", base(2, oneField, "   "), 17, "2639-040"},
        {"positional then sequential", base(2, oneField, "%1$s %s"), 17, "2639-041"},
        {"a 'q' conversion", base(2, oneField, "%q"), 17, "2639-041"},
        {"a final '%'", base(2, oneField, "at 100%"), 17, "2639-041"},
        {"a position of 12 digits", base(2, oneField, "%123456789012$s"), 17, "2639-041"},
        {"a position beyond 32 bits", base(2, oneField, "%99999999999$s"), 17, "2639-041"},
        {"InsertCount given",
         [&] {
             auto a = base(2, oneField);
             a.push_back(Attr("InsertCount", QV_UINT32, Store::u32(1)));
             return a;
         }(),
         0x18000, "2639-002"},
        {"NodeIDs of two",
         [&] {
             auto a = base(2, oneField);
             a.push_back(Attr("NodeIDs", QV_UINT64_ARRAY, nodes));
             return a;
         }(),
         0x1000F, ""},
        {"an unknown log",
         [&] {
             auto a = base(2, oneField);
             a[1] = Attr("Subsystem", QV_CHAR_PTR, st.text("NOPE"));
             return a;
         }(),
         8, "2639-019 Unknown subsystem name \"NOPE\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [error, message] = Define(*s_, c.attrs, "Zyb.AuditLogTemplate");
        EXPECT_EQ(c.error, error) << message;
        EXPECT_NE(std::string::npos, message.find(c.message)) << message;
    }
    free(twoNodes);
    // Every refused define left no field: "A" and "B" take any type now,
    // and the accepted edges hold.
    EXPECT_EQ(0u, tpl(2, {st.field("A", QV_INT64), st.field("B", QV_CHAR_PTR)}).first);
    EXPECT_EQ(0u, tpl(65535, {st.field("Shared", QV_UINT32)}).first);
    EXPECT_EQ(0u, tpl(3, {}, "no inserts").first);
    EXPECT_EQ("2::1\n3::0\n65535::1\n9::1\n", [] {
        std::vector<std::string> l = qvtest::lines_of(
            program("reslister", {"-s", "Zyb.AuditLogTemplate::::TemplateId::InsertCount"}).out);
        std::sort(l.begin(), l.end());
        std::string s;
        for (auto& x : l) s += x + "\n";
        return s;
    }());
    // The second field bad while the first is new: the first goes again.
    EXPECT_EQ(5u, tpl(4, {st.field("Fresh", QV_INT32), st.field("Bad", qv_data_type_t(22))}).first);
    EXPECT_EQ(0u, tpl(5, {st.field("Fresh", QV_CHAR_PTR)}).first);
}

// Field texts in the client's language from the log's catalogue, the stored
// text without one, the empty string with neither; a message field reads
// as its text in GetRecords, a text field with Properties 1 as itself.
TEST_F(Records, FieldTextsAndMessageFieldsAreInTheClientsLanguage) {
    Gencat(kNls + "/C.UTF-8/test.cat",
           CatalogueSource(
               {{20, "Who did it"}, {21, "The actor"}, {30, "started"}, {40, "%1$s %2$s"}}));
    Gencat(kNls + "/de_DE.UTF-8/test.cat",
           CatalogueSource({{20, "Wer es tat"}, {30, "gestartet"}, {40, "%1$s hat %2$s"}}));
    ASSERT_EQ(0u, log());
    ASSERT_EQ(0u, tpl(1,
                      {st_.field("Who", QV_CHAR_PTR, 1, 20, "who", 21, "actor"),
                       st_.field("What", QV_UINT32, 1, 22, "", 23, "the event")},
                      "%1$s %2$s", "TEST", 40)
                      .first);
    const std::vector<std::string> list = {"-s", "Zyb.AuditLogTemplate::::FieldDefinitions"};
    const std::string c = program("reslister", list).out;
    EXPECT_NE(std::string::npos, c.find("Who did it")) << c;
    EXPECT_NE(std::string::npos, c.find("The actor")) << c;
    EXPECT_NE(std::string::npos, c.find("the event")) << c;
    const std::string de = program("reslister", list, false, "de_DE.UTF-8").out;
    EXPECT_NE(std::string::npos, de.find("Wer es tat")) << de;
    EXPECT_NE(std::string::npos, de.find("actor")) << de;  // no German text: the stored one
    EXPECT_EQ(std::string::npos, de.find("The actor")) << de;

    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const Reply added =
        add(h, Now(), 0, 1, {{QV_CHAR_PTR, st_.text("root")}, {QV_UINT32, Store::u32(30)}});
    ASSERT_EQ(0u, added.error) << added.message;
    const Reply a = get(&h, "");
    ASSERT_EQ(1u, a.data.size()) << a.message;
    EXPECT_EQ(QV_CHAR_PTR, a.data[0].types[6]);
    EXPECT_EQ("root", a.data[0].texts[6]);
    EXPECT_EQ(QV_CHAR_PTR, a.data[0].types[7]);
    EXPECT_EQ("started", a.data[0].texts[7]);
    EXPECT_EQ("%1$s %2$s", a.data[0].texts[5]);
    Ran r =
        program("actrunner",
                {"-s", "Zyb.AuditLog::Name=='TEST'::GetRecords::MatchCriteria::::IncludeDetail::1"},
                false, "de_DE.UTF-8");
    EXPECT_NE(std::string::npos, r.out.find("gestartet")) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("%1$s hat %2$s")) << r.out << r.err;
}

// GetRecords looks each text up once a request: a catalogue installed after
// one request is read by the next, and a request with more different
// message fields than it keeps (5,000) still gives each record its own.
TEST_F(Records, EachRequestReadsTheCatalogueAsItIs) {
    ASSERT_EQ(0u, log());
    ASSERT_EQ(0u, tpl(1, {st_.field("What", QV_UINT32, 1)}, "stored %1$s", "TEST", 40).first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    constexpr uint32_t kRecords = 5000;
    for (uint32_t i = 0; i < kRecords; ++i) {
        const Reply added = add(h, Now(), 0, 1, {{QV_UINT32, Store::u32(100 + i)}});
        ASSERT_EQ(0u, added.error) << added.message;
    }
    const Reply before = get(&h, "");
    ASSERT_EQ(kRecords, before.data.size()) << before.message;
    EXPECT_EQ("stored %1$s", before.data[0].texts[5]);
    EXPECT_EQ("", before.data[0].texts[6]);
    EXPECT_EQ("1", before.data[0].texts[2]);
    std::vector<std::pair<int, std::string>> texts = {{40, "from the catalogue %1$s"}};
    for (uint32_t i = 0; i < kRecords; ++i)
        texts.emplace_back(int(100 + i), "text " + std::to_string(100 + i));
    Gencat(kNls + "/C.UTF-8/test.cat", CatalogueSource(texts));
    const Reply after = get(&h, "");
    ASSERT_EQ(kRecords, after.data.size()) << after.message;
    size_t right = 0;
    for (const auto& r : after.data)
        if (r.texts[5] == "from the catalogue %1$s" &&
            r.texts[6] == "text " + std::to_string(99 + std::stoll(r.texts[2])))
            ++right;
    EXPECT_EQ(kRecords, right);
}

// The hub lists the actions with their permissions and the element names
// of their structured data as the description gives them.
TEST_F(Records, TheActionsAreListedAsTheDescriptionGivesThem) {
    const std::string golden = std::string(QV_SOURCE_DIR) + "/rm/AuditRM/test/golden/actions.txt";
    const Ran r = program("deflister", {"-a", "Zyb.AuditLog", "-A", "Zyb.AuditLog", "-x",
                                        "Zyb.AuditLog::GetRecords::DeleteRecords::AddRecord", "-y",
                                        "Zyb.AuditLog::GetRecords::DeleteRecords", "-X",
                                        "Zyb.AuditLog::GetRecords::DeleteRecords", "-Y",
                                        "Zyb.AuditLog::GetRecords::DeleteRecords"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(qvtest::slurp(golden), r.out);
}

// ---- adding and reading back ----------------------------------------------------------

TEST_F(Records, AThousandRecordsReadBackInTimeOrder) {
    ASSERT_EQ(0u, log());
    ASSERT_EQ(0u, log("OTHER"));
    whoCounts();
    ASSERT_EQ(0u, tpl(1, {st_.field("Who", QV_CHAR_PTR)}, "%1$s %2$s %3$s", "OTHER").first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const qv_resource_handle_t other = LogHandle(*s_, "OTHER");
    const int64_t t0 = Now();
    for (int i = 1; i <= 1000; ++i) {
        const Reply a =
            addWho(h, t0 + i, "user" + std::to_string(i), i % 3, {i, -i, int64_t(i) * 1000});
        ASSERT_EQ(0u, a.error) << i << ": " << a.message;
        EXPECT_TRUE(a.data.empty());
    }
    ASSERT_EQ(0u, add(other, t0, 5, 1, {{QV_CHAR_PTR, st_.text("o")}}).error);

    Reply a = get(&h, "SequenceNumber > 990");
    ASSERT_EQ(0u, a.error) << a.message;
    ASSERT_EQ(10u, a.data.size());
    for (int k = 0; k < 10; ++k) {
        const int i = 991 + k;
        const std::vector<std::string> want = {std::to_string(t0 + i),
                                               "TEST",
                                               std::to_string(i),
                                               std::to_string(i % 3),
                                               "1",
                                               "%1$s has %2$d",
                                               "user" + std::to_string(i),
                                               "{" + std::to_string(i) + "," + std::to_string(-i) +
                                                   "," + std::to_string(i * 1000) + "}"};
        EXPECT_EQ(want, a.data[k].texts);
    }
    // Without detail the first InsertCount fields; all of them when the
    // count exceeds them.
    a = get(&h, "SequenceNumber == 995", 0);
    ASSERT_EQ(1u, a.data.size());
    EXPECT_EQ(8u, a.data[0].texts.size());
    a = get(&other, "", 0);
    ASSERT_EQ(1u, a.data.size());
    EXPECT_EQ(7u, a.data[0].texts.size());
    // The class action over every log, or the one named.
    a = get(nullptr, "Subsystem == 'OTHER'");
    ASSERT_EQ(1u, a.data.size());
    EXPECT_EQ("OTHER", a.data[0].texts[1]);
    a = get(nullptr, "Category == 5 || SequenceNumber < 3");
    EXPECT_EQ((std::vector<std::string>{"1001", "1", "2"}), sequences(a));  // time order
    // Records of two logs' templates (both id 1) in one answer: each with
    // its own log, format and fields.
    const std::vector<std::vector<std::string>> mixed = {{"OTHER", "%1$s %2$s %3$s", "o"},
                                                         {"TEST", "%1$s has %2$d", "user1"},
                                                         {"TEST", "%1$s has %2$d", "user2"}};
    ASSERT_EQ(mixed.size(), a.data.size());
    for (size_t k = 0; k < mixed.size(); ++k) {
        ASSERT_EQ(k == 0 ? 7u : 8u, a.data[k].texts.size()) << k;
        EXPECT_EQ(mixed[k], (std::vector<std::string>{a.data[k].texts[1], a.data[k].texts[5],
                                                      a.data[k].texts[6]}))
            << k;
    }
    EXPECT_EQ(1001u, get(nullptr, "").data.size());

    // Equal times keep their arrival order; an earlier time sorts in after
    // the records of equal time.
    ASSERT_EQ(0u, addWho(h, t0 + 5000, "a").error);
    ASSERT_EQ(0u, addWho(h, t0 + 5000, "b").error);
    ASSERT_EQ(0u, addWho(h, t0 + 4000, "c").error);
    ASSERT_EQ(0u, addWho(h, t0 + 4000, "d").error);
    a = get(&h, "Time >= " + std::to_string(t0 + 4000));
    std::vector<std::string> who;
    for (const Sd& sd : a.data) who.push_back(sd.texts[6]);
    EXPECT_EQ((std::vector<std::string>{"c", "d", "a", "b"}), who);

    // The file as the tests' reader sees it: a sound chain of every record.
    auditfix::Templates t = kWhoCounts;
    t[{1, 1}] = {auditfix::kString};
    const auditfix::Read f = file(t);
    EXPECT_TRUE(f.chainSound) << ::testing::PrintToString(f.problems);
    EXPECT_EQ(1005u, f.records.size());
    EXPECT_EQ(1005, f.lastSequence);
}

// The walk checks every record it reads: records damaged in the file under
// the running daemon (its mapping is the file's pages) are left out of the
// answers, and so are never read past their own bytes; the rest are answered.
TEST_F(Records, RecordsDamagedUnderTheDaemonAreLeftOutOfAnswers) {
    ASSERT_EQ(0u, log());
    whoCounts();
    ASSERT_EQ(0u, tpl(2, {st_.field("Note", QV_CHAR_PTR)}).first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const int64_t t0 = Now();
    // Records 2 and 5 of template 2, a text alone; the others of template 1.
    for (int i = 1; i <= 5; ++i) {
        const std::string who = "user" + std::to_string(i);
        const Reply a = i % 3 == 2 ? add(h, t0 + i, 0, 2, {{QV_CHAR_PTR, st_.text(who)}})
                                   : addWho(h, t0 + i, who);
        ASSERT_EQ(0u, a.error) << i << ": " << a.message;
    }
    auditfix::Templates t = kWhoCounts;
    t[{0, 2}] = {auditfix::kString};
    const auditfix::Read f = file(t);
    ASSERT_EQ(5u, f.offsets.size()) << ::testing::PrintToString(f.problems);
    std::vector<uint8_t> bytes = bytes_of(kLog);
    // A field's slot follows the 60 fixed bytes; the checked length (at 12)
    // counts from the slots (at 20) to the record's end.
    auto slot = [&](int k, uint32_t field) {
        return auditfix::get32(bytes, f.offsets[size_t(k)] + 60 + 8 * field);
    };
    auto end = [&](int k) {
        const uint32_t at = f.offsets[size_t(k)];
        return at + 20 + auditfix::get32(bytes, at + 12);
    };
    // Record 2: its text (its only value) runs to its record's end, with no
    // terminator.
    std::fill(bytes.begin() + slot(1, 0), bytes.begin() + end(1), uint8_t('x'));
    // Record 4: its array counts more cells than the record holds.
    auditfix::put32(bytes, slot(3, 1), 0x7FFFFFFF);
    // Record 3: both its slots read 0, no value, which the walk lets pass.
    // They are answered as absent values, never as the file's first bytes
    // (whose first word, as an array's count, would run past the file).
    const uint32_t slots3 = f.offsets[2] + 60;
    auditfix::put32(bytes, slots3, 0);
    auditfix::put32(bytes, slots3 + 8, 0);
    const int fd = open(kLog.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_LE(0, fd);
    ASSERT_EQ(ssize_t(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), 0));
    close(fd);

    const std::vector<std::string> kept = {"1", "3", "5"};
    for (uint32_t detail : {1u, 0u}) {
        const Reply a = get(&h, "", detail);
        ASSERT_EQ(0u, a.error) << a.message;
        EXPECT_EQ(kept, sequences(a)) << detail;
        for (const Sd& sd : a.data)
            EXPECT_EQ(sd.texts[2] == "3" ? "" : "user" + sd.texts[2], sd.texts[6]);
        ASSERT_EQ(3u, a.data.size());
        EXPECT_EQ("{}", a.data[1].texts.back()) << detail;
    }
    EXPECT_EQ(kept, sequences(get(nullptr, "")));
    EXPECT_EQ((std::vector<std::string>{"5"}), sequences(get(&h, "SequenceNumber > 3")));
    EXPECT_EQ((std::vector<std::string>{"3"}), sequences(get(&h, "Who == ''")));
}

// An earlier record is placed by a walk back from the newest record, which
// follows a previous link only to a whole record whose next link leads back,
// one step a block at most.  A link damaged under the running daemon ends
// the walk, which traces it: the record goes after the last record it
// reached, or first when it reached none (a link to the record itself or to
// a later one looped for ever under the log lock, one outside the file read
// past the mapping).  Each damage is mended after its record is placed, so
// the chain the daemon kept is read whole.
TEST_F(Records, AWalkBackEndsAtALinkThatDoesNotLeadBack) {
    ASSERT_EQ(0u, log());
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const int64_t t0 = Now();
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(0u, addWho(h, t0 + 10 * i, "user" + std::to_string(i)).error) << i;
    const std::vector<uint32_t> at = file(kWhoCounts).offsets;
    ASSERT_EQ(4u, at.size());
    auto prevOf = [&](size_t k) { return at[k] + 8; };  // a record's previous link
    const uint32_t kHeaderLast = 56 + 16;
    const uint32_t kOutside = 0x7FFFFFF0;
    const struct {
        const char* name;
        uint32_t word;  // the link damaged
        uint32_t link;
        std::string traced;
        std::vector<std::string> order;  // the answer after the new record
    } cases[] = {
        {"the newest record's to itself",
         prevOf(3),
         at[3],
         "ends at offset " + std::to_string(at[3]),
         {"1", "2", "3", "4", "5"}},
        {"to a later record",
         prevOf(2),
         at[3],
         "ends at offset " + std::to_string(at[2]),
         {"1", "2", "3", "6", "4", "5"}},
        {"outside the file",
         prevOf(1),
         kOutside,
         "ends at offset " + std::to_string(at[1]),
         {"1", "2", "7", "3", "6", "4", "5"}},
        {"the header's last outside the file",
         kHeaderLast,
         kOutside,
         "ends at the log header: no chain ends at offset " + std::to_string(kOutside),
         {"8", "1", "2", "7", "3", "6", "4", "5"}},
    };
    int64_t time = t0 + 5;  // before every record of the cases before
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t sound = poke(c.word, c.link);
        const Reply a = inTime([&] { return addWho(h, time, "early"); });
        ASSERT_EQ(0u, a.error) << a.message;
        --time;
        poke(c.word, sound);
        EXPECT_NE(std::string::npos, daemon_trace().find("the walk back " + c.traced));
        EXPECT_EQ(c.order, sequences(get(&h, "")));
        const auditfix::Read f = file(kWhoCounts);
        EXPECT_TRUE(f.chainSound) << ::testing::PrintToString(f.problems);
    }
}

// The forward walk answers each record once: a step goes on only to a
// record whose previous link leads back to the one before, or, once a link
// did not, to a record the walk has not been at; a next link damaged under
// the running daemon into a record walked before ends the walk, traced (it
// was followed a step a block, the same records answered again and again).
// A damaged previous link alone ends no read.
TEST_F(Records, TheForwardWalkAnswersEachRecordOnce) {
    ASSERT_EQ(0u, log());
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const std::vector<uint32_t> at = addUsers(h, 4);
    ASSERT_EQ(4u, at.size());
    auto nextOf = [&](size_t k) { return at[k] + 4; };
    auto prevOf = [&](size_t k) { return at[k] + 8; };
    const std::vector<std::string> all = {"1", "2", "3", "4"};
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> links;  // word, link
        std::vector<std::string> answered;
        int64_t endsAt;  // the record the walk ends at, or -1
    } cases[] = {
        {"a next link to the record itself", {{nextOf(1), at[1]}}, {"1", "2"}, 1},
        {"a next link to the record before", {{nextOf(2), at[1]}}, {"1", "2", "3"}, 1},
        {"a next link back to a record whose previous link leads to it",
         {{nextOf(3), at[1]}, {prevOf(1), at[3]}},
         all,
         1},
        {"a ring through the first record", {{nextOf(3), at[0]}, {prevOf(0), at[3]}}, all, 0},
        {"a previous link into the record before's slots", {{prevOf(1), at[0] + 24}}, all, -1},
        {"a previous link to the record itself", {{prevOf(2), at[2]}}, all, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t traceBefore = daemon_trace().size();
        std::vector<uint32_t> sound;
        for (const auto& [word, link] : c.links) sound.push_back(poke(word, link));
        const Reply a = inTime([&] { return get(&h, ""); });
        const Reply every = inTime([&] { return get(nullptr, ""); });
        for (size_t k = c.links.size(); k-- > 0;) poke(c.links[k].first, sound[k]);
        ASSERT_EQ(0u, a.error) << a.message;
        EXPECT_EQ(c.answered, sequences(a));
        EXPECT_EQ(c.answered, sequences(every));
        // What the two walks traced, each where the damage ends it.
        const std::string trace = daemon_trace().substr(traceBefore);
        size_t ends = 0;
        for (size_t p = 0; (p = trace.find(": answered before", p)) != std::string::npos; ++p)
            ++ends;
        EXPECT_EQ(c.endsAt >= 0 ? 2u : 0u, ends) << trace;
        if (c.endsAt >= 0) {
            EXPECT_NE(std::string::npos,
                      trace.find("the walk ends at offset " + std::to_string(at[size_t(c.endsAt)]) +
                                 ": answered before"));
        }
    }
    EXPECT_EQ(all, sequences(get(&h, "")));
}

// A long answer is the chain in its order, each record with its own
// template's texts: runs of one template shorter and longer than the walk
// takes at once, a template of a text alone (its records read without a
// look at their values) beside one with an array, and a record of a long
// run damaged in the middle (a text without its terminator), which alone is
// left out.
TEST_F(Records, ALongAnswerIsTheChainInOrderAcrossRunsAndTemplates) {
    ASSERT_EQ(0u, log("TEST", 0));
    whoCounts();
    ASSERT_EQ(0u, tpl(2, {st_.field("Note", QV_CHAR_PTR)}).first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const int64_t t0 = Now();
    std::vector<std::string> texts;  // by sequence number - 1
    for (const auto& [id, count] : std::vector<std::pair<uint32_t, int>>{
             {2, 1}, {1, 3}, {2, 150}, {1, 70}, {2, 2}, {1, 1}, {2, 64}}) {
        for (int k = 0; k < count; ++k) {
            const std::string text = (id == 1 ? "who" : "note") + std::to_string(texts.size());
            const Reply a =
                id == 1 ? addWho(h, t0 + int64_t(texts.size()), text)
                        : add(h, t0 + int64_t(texts.size()), 0, 2, {{QV_CHAR_PTR, st_.text(text)}});
            ASSERT_EQ(0u, a.error) << texts.size() << ": " << a.message;
            texts.push_back(text);
        }
    }
    auditfix::Templates t = kWhoCounts;
    t[{0, 2}] = {auditfix::kString};
    const auditfix::Read f = file(t);
    ASSERT_EQ(texts.size(), f.offsets.size()) << ::testing::PrintToString(f.problems);
    auto answered = [&](const Reply& a, size_t left) {
        ASSERT_EQ(0u, a.error) << a.message;
        ASSERT_EQ(texts.size() - (left < texts.size() ? 1 : 0), a.data.size());
        size_t k = 0;
        for (const Sd& sd : a.data) {
            if (k == left) ++k;
            ASSERT_LE(7u, sd.texts.size());
            EXPECT_EQ(std::to_string(k + 1), sd.texts[2]);
            EXPECT_EQ(texts[k][0] == 'w' ? "1" : "2", sd.texts[4]) << k;
            EXPECT_EQ(texts[k], sd.texts[6]);
            ++k;
        }
    };
    for (uint32_t detail : {1u, 0u}) {
        SCOPED_TRACE(detail);
        answered(get(&h, "", detail), texts.size());
        answered(get(nullptr, "", detail), texts.size());
    }
    // Record 100 of the run of 150: its text runs to its record's end.
    const size_t damaged = 100;
    std::vector<uint8_t> bytes = bytes_of(kLog);
    const uint32_t at = f.offsets[damaged];
    const uint32_t text = auditfix::get32(bytes, at + 60);
    const uint32_t end = at + 20 + auditfix::get32(bytes, at + 12);
    std::vector<uint32_t> sound;
    for (uint32_t w = text; w < end; w += 4) sound.push_back(poke(w, 0x78787878));
    answered(get(&h, ""), damaged);
    answered(get(nullptr, ""), damaged);
    for (uint32_t w = text, k = 0; w < end; w += 4) poke(w, sound[k++]);
    answered(get(&h, ""), texts.size());
}

TEST_F(Records, BadRecordsAreRefusedAndLeaveTheFileAsItWas) {
    ASSERT_EQ(0u, log());
    whoCounts();
    ASSERT_EQ(0u, tpl(2, {}, "none").first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    ASSERT_EQ(0u, addWho(h, Now(), "first").error);
    const std::vector<uint8_t> before = bytes_of(kLog);
    using E = std::vector<std::pair<qv_data_type_t, qv_value_t>>;
    const E header = {{QV_INT64, Store::i64(1)},
                      {QV_UINT32, Store::u32(0)},
                      {QV_UINT32, Store::u32(1)},
                      {QV_UINT32, Store::u32(0)}};
    auto with = [&](E e, const E& more) {
        e.insert(e.end(), more.begin(), more.end());
        return e;
    };
    E badHeader = header;
    badHeader[1].first = QV_INT32;
    E unknown = header;
    unknown[2].second = Store::u32(77);
    E noFields = header;
    noFields[2].second = Store::u32(2);
    const struct {
        const char* name;
        E elements;
        const char* message;
    } cases[] = {
        {"three elements", E(header.begin(), header.begin() + 3),
         "2639-030 Incorrect number of fields in record for subsystem \"TEST\"."},
        {"a common field of the wrong type", badHeader, "2639-031"},
        {"an unknown template", unknown, "2639-032 Template id 77 of subsystem \"TEST\""},
        {"one field short", with(header, {{QV_CHAR_PTR, st_.text("x")}}), "2639-030"},
        {"five elements for a template without fields",
         with(noFields, {{QV_UINT32, Store::u32(1)}}), "2639-030"},
        {"a field of the wrong type",
         with(header,
              {{QV_CHAR_PTR, st_.text("x")}, {QV_INT64_ARRAY, st_.array(QV_INT64_ARRAY, {1})}}),
         "2639-033 Wrong data type in record field 5 of template id 1 for subsystem \"TEST\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply a = Action(*s_, h, "AddRecord", st_.sd(c.elements));
        EXPECT_EQ(13u, a.error);
        EXPECT_NE(std::string::npos, a.message.find(c.message)) << a.message;
    }
    EXPECT_EQ(before, bytes_of(kLog));
    // A template without fields takes exactly the four.
    EXPECT_EQ(0u, Action(*s_, h, "AddRecord", st_.sd(noFields)).error);
}

TEST_F(Records, RetrieveAndDeleteParametersAreChecked) {
    ASSERT_EQ(0u, log());
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, addWho(h, Now(), "u").error);
    using E = std::vector<std::pair<qv_data_type_t, qv_value_t>>;
    const struct {
        const char* action;
        E in;
        uint32_t error;
        const char* message;
    } cases[] = {
        {"GetRecords", {{QV_CHAR_PTR, st_.text("")}}, 15, "2639-035"},
        {"GetRecords", {{QV_UINT32, Store::u32(0)}, {QV_UINT32, Store::u32(0)}}, 15, "2639-036"},
        {"GetRecords", {{QV_CHAR_PTR, st_.text("")}, {QV_UINT32, Store::u32(2)}}, 15, "2639-037"},
        {"DeleteRecords", {}, 16, "2639-038"},
        {"DeleteRecords", {{QV_UINT32, Store::u32(0)}}, 15, "2639-039"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        for (const qv_resource_handle_t* target :
             {&h, static_cast<const qv_resource_handle_t*>(nullptr)}) {
            const Reply a = target != nullptr ? Action(*s_, *target, c.action, st_.sd(c.in))
                                              : ClassAction(*s_, c.action, st_.sd(c.in));
            EXPECT_EQ(c.error, a.error) << a.message;
            EXPECT_NE(std::string::npos, a.message.find(c.message)) << a.message;
        }
    }
    // A bad selection is the library's error; an empty one reads every
    // record and deletes none.
    for (const char* bad : {"SequenceNumber >", "Nobody == 1", "Who[0] == 'x'"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(0u, get(&h, bad).error);
        EXPECT_NE(0u, del(nullptr, bad).error);
    }
    EXPECT_NE(0u, get(nullptr, "Who == 'u'").error);  // the class knows only the common fields
    EXPECT_EQ(3u, get(&h, "   ").data.size());
    Reply d = del(&h, "");
    ASSERT_EQ(1u, d.data.size()) << d.message;
    EXPECT_EQ("0", d.data[0].texts[0]);
    EXPECT_EQ(3u, get(nullptr, "").data.size());
}

TEST_F(Records, SelectionsMatchTheRecordsTheyName) {
    ASSERT_EQ(0u, log());
    whoCounts();
    ASSERT_EQ(0u,
              tpl(2, {st_.field("Who", QV_CHAR_PTR), st_.field("Names", QV_CHAR_PTR_ARRAY)}, "%1$s")
                  .first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const int64_t t0 = Now();
    ASSERT_EQ(0u, addWho(h, t0 + 1, "alice", 1, {1, 2}).error);  // 1
    ASSERT_EQ(0u, addWho(h, t0 + 2, "bob", 2, {3, 4}).error);    // 2
    ASSERT_EQ(0u, add(h, t0 + 3, 1, 2,
                      {{QV_CHAR_PTR, st_.text("carol")},
                       {QV_CHAR_PTR_ARRAY, st_.array(QV_CHAR_PTR_ARRAY, {}, {"x", "y"})}})
                      .error);  // 3
    const struct {
        std::string match;
        std::vector<std::string> sequences;
    } cases[] = {
        {"Category == 1", {"1", "3"}},
        {"Who == 'bob'", {"2"}},
        {"Who == \"alice\" || Who == \"carol\"", {"1", "3"}},
        {"Counts |< {3}", {"2"}},
        {"Counts |< {1,2}", {"1"}},
        {"Names |< {'y'}", {"3"}},
        // A record's template must have every field named: neither has both.
        {"Names |< {'x'} || Counts |< {4}", {}},
        {"TemplateId == 2 && Who ?= 'c*'", {"3"}},
        {"Subsystem == 'TEST' && SequenceNumber >= 2", {"2", "3"}},
        {"Time > " + std::to_string(t0 + 1), {"2", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.match);
        const Reply a = get(&h, c.match);
        EXPECT_EQ(0u, a.error) << a.message;
        EXPECT_EQ(c.sequences, sequences(a));
    }
}

// ---- deletion and pruning -------------------------------------------------------------

TEST_F(Records, DeletionsReportTheirRangesAFullTokenFirst) {
    ASSERT_EQ(0u, log("TEST", 10));
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const int64_t t0 = Now();
    for (int i = 1; i <= 600; ++i) ASSERT_EQ(0u, addWho(h, t0 + i, "u", i % 2, {}).error) << i;
    watch(h);
    // 300 scattered records (every odd one): 300 ranges, 256 in the first
    // report.
    Reply d = del(&h, "Category == 1");
    ASSERT_EQ(1u, d.data.size()) << d.message;
    EXPECT_EQ("300", d.data[0].texts[0]);
    auto got = until(300);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(512u, got[0].size());
    EXPECT_EQ(88u, got[1].size());
    std::set<int64_t> seen;
    for (auto& r : got)
        for (size_t k = 0; k < r.size(); k += 2) {
            EXPECT_EQ(r[k], r[k + 1]);
            seen.insert(r[k]);
        }
    EXPECT_EQ(300u, seen.size());
    EXPECT_EQ(1, *seen.begin());
    EXPECT_EQ(599, *seen.rbegin());
    // Consecutive numbers are one range.
    removed_.ranges.clear();
    d = del(nullptr, "SequenceNumber <= 100");
    EXPECT_EQ("50", d.data.at(0).texts.at(0));
    got = until(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ((std::vector<int64_t>{2, 2, 4, 4}),
              std::vector<int64_t>(got[0].begin(), got[0].begin() + 4));
    EXPECT_EQ(250u, get(&h, "").data.size());
}

// A deletion unlinks a record only when both its links are confirmed from
// their other ends (a whole record that links back, or the log header's
// first or last): a record whose previous link was damaged under the running
// daemon is kept, with a trace, and so is every other record (written
// through as it stood, the link put the next record's offset into another
// record's bytes, and the record before kept its link to the freed block,
// which ended every later read).  Once mended, the record goes.  Pruning by
// size passes such a record and takes the next oldest, so the log stays
// within its MaxSize.
TEST_F(Records, ADeletionKeepsARecordWhoseLinksDoNotLeadBack) {
    ASSERT_EQ(0u, log("TEST", 1));
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const int64_t t0 = Now();
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(0u, addWho(h, t0 + i, "user" + std::to_string(i)).error) << i;
    const std::vector<uint32_t> at = file(kWhoCounts).offsets;
    ASSERT_EQ(5u, at.size());
    auto prevOf = [&](uint32_t record) { return record + 8; };
    const struct {
        const char* name;
        size_t record;  // of the five
        uint32_t link;
    } cases[] = {
        {"into the next record's slots", 1, at[2] + 24},
        {"to itself", 3, at[3]},
        {"outside the file", 2, 0x7FFFFFF0},
    };
    std::vector<std::string> left = {"1", "2", "3", "4", "5"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sequence = std::to_string(c.record + 1);
        const uint32_t sound = poke(prevOf(at[c.record]), c.link);
        Reply d = del(&h, "SequenceNumber == " + sequence);
        ASSERT_EQ(1u, d.data.size()) << d.message;
        EXPECT_EQ("0", d.data[0].texts.at(0));
        EXPECT_NE(std::string::npos,
                  daemon_trace().find("record at offset " + std::to_string(at[c.record]) +
                                      " kept: its links"));
        EXPECT_EQ(left, sequences(get(&h, "")));
        poke(prevOf(at[c.record]), sound);
        d = del(nullptr, "SequenceNumber == " + sequence);
        ASSERT_EQ(1u, d.data.size()) << d.message;
        EXPECT_EQ("1", d.data[0].texts.at(0));
        left.erase(std::find(left.begin(), left.end(), sequence));
        EXPECT_EQ(left, sequences(get(&h, "")));
        const auditfix::Read f = file(kWhoCounts);
        EXPECT_TRUE(f.chainSound) << ::testing::PrintToString(f.problems);
    }

    // The oldest of a full log kept by every pruning.
    const std::string big(2000, 'x');
    for (int i = 1; i <= 600; ++i) ASSERT_EQ(0u, addWho(h, t0 + 100 + i, big, 0, {}).error) << i;
    const std::string kept = get(&h, "").data.at(0).texts.at(2);
    const std::vector<uint32_t> full = file(kWhoCounts).offsets;
    poke(prevOf(full.at(0)), full.at(0));
    for (int i = 601; i <= 1200; ++i) ASSERT_EQ(0u, addWho(h, t0 + 100 + i, big, 0, {}).error) << i;
    const Reply all = get(&h, "");
    ASSERT_FALSE(all.data.empty());
    EXPECT_EQ(kept, all.data.front().texts[2]);
    EXPECT_EQ(std::to_string(1200 + 5), all.data.back().texts[2]);
    EXPECT_LE(all.data.size() * (big.size() + 1), 1048576u);
}

// A damaged file whose chain is a ring through the log header's first and
// last records: each link leads back from its other end, but the header's
// first record has no record before it (nor its last one after it).  Their
// deletion wrote through the ring's link and left the header naming the
// freed block, so that every later read answered nothing.
TEST_F(Records, ADeletionKeepsTheFirstOrLastRecordOfARing) {
    ASSERT_EQ(0u, log("TEST", 1));
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const std::vector<uint32_t> at = addUsers(h, 3);
    ASSERT_EQ(3u, at.size());
    const uint32_t firstPrev = at[0] + 8, lastNext = at[2] + 4;
    const std::vector<std::string> all = {"1", "2", "3"};
    for (const char* sequence : {"1", "3"}) {
        SCOPED_TRACE(sequence);
        const uint32_t soundPrev = poke(firstPrev, at[2]);
        const uint32_t soundNext = poke(lastNext, at[0]);
        const Reply d = del(&h, std::string("SequenceNumber == ") + sequence);
        ASSERT_EQ(1u, d.data.size()) << d.message;
        EXPECT_EQ("0", d.data[0].texts.at(0));
        poke(firstPrev, soundPrev);
        poke(lastNext, soundNext);
        EXPECT_EQ(all, sequences(get(&h, "")));
        EXPECT_TRUE(file(kWhoCounts).chainSound);
    }
}

// A deletion notes the pages the heap's free will rewrite from the block
// headers around the record, and reads each of their words only within the
// file: a damaged header that puts the next block at the file's last word
// read the words of a free block's links past the end of the mapping (the
// shim makes the page after it unreadable: without it the reads landed in
// the next mapping unseen).
TEST_F(Records, ADeletionReadsTheNextBlockOnlyWithinTheFile) {
    std::vector<uint32_t> at;
    const Restore restore = guardedWithUsers(at);
    ASSERT_TRUE(restore.started);
    ASSERT_EQ(3u, at.size());
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const std::vector<uint8_t> bytes = bytes_of(kLog);
    const auto total = uint32_t(bytes.size());
    ASSERT_EQ(0u, total % 4096);  // the daemon maps the file whole, to a page's end
    // The record last in the file, its block's next word (4 bytes into its
    // 8-byte header) set to the file's last word, which reads as a free
    // block's header (a back link the heap's free refuses).
    const auto last = size_t(std::max_element(at.begin(), at.end()) - at.begin());
    ASSERT_LE(at[last] + 20 + auditfix::get32(bytes, at[last] + 12), total - 4);
    const uint32_t blockNext = at[last] - 8 + 4;
    const pid_t pid = daemonPid();
    ASSERT_LT(0, pid);
    const uint32_t sound = poke(blockNext, total - 4);
    const uint32_t tail = poke(total - 4, 0x80000000u | 4u);
    const Reply d =
        inTime([&] { return del(&h, "SequenceNumber == " + std::to_string(last + 1)); });
    EXPECT_EQ(pid, daemonPid());
    ASSERT_EQ(0u, d.error) << d.message;
    poke(total - 4, tail);
    poke(blockNext, sound);
    std::vector<std::string> left = {"1", "2", "3"};
    left.erase(left.begin() + std::ptrdiff_t(last));
    EXPECT_EQ(left, sequences(get(&h, "")));
}

// A free block whose next-block word was damaged to the file's last word:
// the heap refuses it, and the insertion, which notes the pages the alloc
// rewrote from the block's header, reads none past the end of the mapping
// (the block handed out whole, that "block" was read there).
TEST_F(Records, AnInsertionReadsTheNextBlockOnlyWithinTheFile) {
    std::vector<uint32_t> at;
    const Restore restore = guardedWithUsers(at);
    ASSERT_TRUE(restore.started);
    ASSERT_EQ(3u, at.size());
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    // The second record's block, freed between two allocated ones, heads the
    // free list and fits a record of the same size exactly.
    ASSERT_EQ(0u, del(&h, "SequenceNumber == 2").error);
    const auto total = uint32_t(bytes_of(kLog).size());
    ASSERT_EQ(0u, total % 4096);  // the daemon maps the file whole, to a page's end
    const uint32_t blockNext = at[1] - 8 + 4;
    const pid_t pid = daemonPid();
    ASSERT_LT(0, pid);
    const uint32_t sound = poke(blockNext, total - 4);
    const Reply a = inTime([&] { return addWho(h, Now() + 4, "user4"); });
    EXPECT_EQ(pid, daemonPid());
    poke(blockNext, sound);
    EXPECT_NE(0u, a.error);
    EXPECT_EQ((std::vector<std::string>{"1", "3"}), sequences(get(&h, "")));
}

TEST_F(Records, ALogStaysWithinItsMaxSizeOldestFirst) {
    ASSERT_EQ(0u, log("TEST", 1));
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const std::string big(2000, 'x');
    const int64_t t0 = Now();
    for (int i = 1; i <= 1000; ++i) ASSERT_EQ(0u, addWho(h, t0 + i, big, 0, {}).error) << i;
    const std::vector<std::string> list = {"-s", "Zyb.AuditLog::::Name::MaxSize"};
    const Reply all = get(&h, "");
    ASSERT_FALSE(all.data.empty());
    EXPECT_LT(all.data.size(), 1000u);
    EXPECT_GT(all.data.size(), 400u);
    // The newest are kept, in order.
    EXPECT_EQ("1000", all.data.back().texts[2]);
    EXPECT_EQ(std::to_string(1000 - all.data.size() + 1), all.data.front().texts[2]);
    EXPECT_LE(all.data.size() * (big.size() + 1), 1048576u);
    // A record larger than the log's MaxSize is refused, and nothing pruned.
    const Reply a = addWho(h, Now(), std::string(1048576, 'y'));
    EXPECT_EQ(14u, a.error);
    EXPECT_NE(std::string::npos, a.message.find("2639-034")) << a.message;
    EXPECT_EQ(all.data.size(), get(&h, "").data.size());
}

// A file that cannot grow (its file system full) and whose free bytes are
// in pieces too small for a record: the log's oldest record goes, and its
// block with the free one beside it takes the record, as when the free
// bytes are too few.
TEST_F(Records, AFullFileSystemMakesRoomInPiecesTooSmall) {
    ASSERT_EQ(0,
              mount("auditfull", kRun.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32k,mode=0700"))
        << strerror(errno);
    struct Unmount {
        ~Unmount() { umount2(kRun.c_str(), MNT_DETACH); }
    } unmount;
    ASSERT_EQ(0u, log("TEST", 1));
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const int64_t t0 = Now();
    // Some 500 bytes each, twice what the file system holds: the oldest go.
    for (int i = 1; i <= 128; ++i)
        ASSERT_EQ(0u,
                  addWho(h, t0 + i, i % 2 ? "keep" : "drop", 0, std::vector<int64_t>(50, i)).error)
            << i;
    EXPECT_LE(bytes_of(kLog).size(), 32768u);
    const Reply d = del(&h, "Who == \"drop\"");
    ASSERT_EQ(0u, d.error) << d.message;
    const size_t kept = get(&h, "").data.size();
    ASSERT_GT(kept, 8u);
    // Some 2.4 times as large: it fits no free piece (one or two records'
    // blocks), and the file holds more than that free.
    const Reply big = addWho(h, t0 + 1000, "big", 0, std::vector<int64_t>(140, 7));
    EXPECT_EQ(0u, big.error) << big.message;
    const Reply all = get(&h, "");
    ASSERT_FALSE(all.data.empty());
    EXPECT_EQ("big", all.data.back().texts[6]);
    EXPECT_EQ(kept, all.data.size());
}

TEST_F(Records, RecordsPastTheRetentionPeriodArePruned) {
    ASSERT_EQ(0u, log("TEST", 1, 1));
    ASSERT_EQ(0u, log("LONG", 1, 48));
    whoCounts();
    ASSERT_EQ(0u, tpl(1, {st_.field("Who", QV_CHAR_PTR)}, "%1$s", "LONG").first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    const qv_resource_handle_t longer = LogHandle(*s_, "LONG");
    const int64_t hour = 3600000000LL;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, addWho(h, Now() - 2 * hour - i, "old").error);
    // The next add prunes them.
    ASSERT_EQ(0u, addWho(h, Now(), "new").error);
    auditfix::Templates t = kWhoCounts;
    t[{1, 1}] = {auditfix::kString};
    EXPECT_EQ(1u, file(t).records.size());
    // A refresh prunes too.
    // An old record added now stays until the next pruning: the refresh.
    ASSERT_EQ(0u, addWho(h, Now() - 2 * hour, "old").error);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0u,
                  add(longer, Now() - 30 * hour - i, 0, 1, {{QV_CHAR_PTR, st_.text("l")}}).error);
    ASSERT_EQ(0u, program("cfgreloader", {"-c", "Zyb.AuditLog"}).status);
    EXPECT_EQ(4u, file(t).records.size());
    // Raising the period prunes nothing, lowering it prunes at once.
    Ran r = program("reschanger", {"-s", "Zyb.AuditLog::Name=='LONG'::RetentionPeriod::72"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(4u, file(t).records.size());
    r = program("reschanger", {"-s", "Zyb.AuditLog::Name=='LONG'::RetentionPeriod::24"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1u, file(t).records.size());
}

TEST_F(Records, UndefiningATemplateRemovesItsRecords) {
    ASSERT_EQ(0u, log());
    whoCounts();
    ASSERT_EQ(0u, tpl(2, {st_.field("Who", QV_CHAR_PTR)}).first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0u, addWho(h, Now(), "u").error);
    ASSERT_EQ(0u, add(h, Now(), 0, 2, {{QV_CHAR_PTR, st_.text("kept")}}).error);
    Ran r = program("resremover", {"-s", "Zyb.AuditLog::Name=='TEST'"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("2639-026")) << r.err;
    r = program("resremover", {"-s", "Zyb.AuditLogTemplate::TemplateId==1"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ((std::vector<std::string>{"6"}), sequences(get(&h, "")));
    whoCounts();
    EXPECT_EQ(1u, get(&h, "").data.size());
    EXPECT_TRUE(get(&h, "TemplateId == 1").data.empty());
    r = program("resremover", {"-s", "Zyb.AuditLogTemplate::"});
    ASSERT_EQ(0, r.status) << r.err;
    r = program("resremover", {"-s", "Zyb.AuditLog::Name=='TEST'"});
    EXPECT_EQ(0, r.status) << r.err;
}

// ---- access -------------------------------------------------------------------------

TEST_F(Records, AnotherLocalUserOnlyReadsRecords) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run a program as another user";
    ASSERT_EQ(0u, log());
    whoCounts();
    const std::string sel = "Zyb.AuditLog::Name=='TEST'::";
    Ran r = program("actrunner",
                    {"-s", sel + "AddRecord::Time::1::Category::0::TemplateId::1::"
                                 "SourceNode::0::(QV_CHAR_PTR)::root::(QV_INT32_ARRAY)::{1}"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string before = daemon_trace();
    r = program("actrunner", {"-s", sel + "GetRecords::MatchCriteria::::IncludeDetail::1"}, true);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("root")) << r.out;
    for (const std::string& action :
         {sel + "AddRecord::Time::1::Category::0::TemplateId::1::SourceNode::0::(QV_CHAR_PTR)::x::"
                "(QV_INT32_ARRAY)::{1}",
          sel + "DeleteRecords::MatchCriteria::Category == 0"}) {
        SCOPED_TRACE(action);
        r = program("actrunner", {"-s", action}, true);
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.err.find("2610-418")) << r.err;
    }
    EXPECT_EQ(1u, file(kWhoCounts).records.size());
    const std::string after = daemon_trace();
    EXPECT_EQ(std::string::npos, after.substr(std::min(before.size(), after.size())).find("added"));
}

// ---- threads ------------------------------------------------------------------------

// Four writers and two readers at once on the four dispatch threads (the
// ThreadSanitizer suite runs this too); a template undefined while a scan
// reads its records waits for the scan, which answers them whole.
TEST_F(Records, WritersReadersAndAnUndefineMeetOnTheLogLock) {
    ASSERT_EQ(0u, log("TEST", 4));
    whoCounts();
    ASSERT_EQ(0u, tpl(2, {st_.field("Who", QV_CHAR_PTR)}).first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(0u, add(h, Now(), 0, 2, {{QV_CHAR_PTR, st_.text("two")}}).error);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::future<int>> workers;
    struct Stop {
        std::atomic<bool>& flag;
        ~Stop() { flag = true; }
    } stopper{stop};
    for (int w = 0; w < 6; ++w)
        workers.push_back(std::async(std::launch::async, [&, w] {
            Session s;
            Store st;
            const qv_resource_handle_t log = LogHandle(s, "TEST");
            int done = 0;
            for (int i = 0; !stop; ++i, ++done) {
                Reply a;
                if (w < 4)
                    a = Action(s, log, "AddRecord",
                               st.sd({{QV_INT64, Store::i64(Now())},
                                      {QV_UINT32, Store::u32(w)},
                                      {QV_UINT32, Store::u32(1)},
                                      {QV_UINT32, Store::u32(0)},
                                      {QV_CHAR_PTR, st.text("w" + std::to_string(w))},
                                      {QV_INT32_ARRAY, st.array(QV_INT32_ARRAY, {i})}}));
                else
                    a = w == 4
                            ? Action(s, log, "GetRecords",
                                     st.sd({{QV_CHAR_PTR, st.text("Category < 2")},
                                            {QV_UINT32, Store::u32(1)}}))
                            : ClassAction(
                                  s, "GetRecords",
                                  st.sd({{QV_CHAR_PTR, st.text("")}, {QV_UINT32, Store::u32(0)}}));
                if (a.error != 0) ++failures;
            }
            return done;
        }));
    // The undefine, while the readers scan the template's records.
    std::this_thread::sleep_for(qv::scaled_seconds(4));
    Reply during;
    auto scan = std::async(std::launch::async, [&] {
        Session s;
        Store st;
        during =
            Action(s, LogHandle(s, "TEST"), "GetRecords",
                   st.sd({{QV_CHAR_PTR, st.text("TemplateId == 2")}, {QV_UINT32, Store::u32(1)}}));
    });
    Ran r = program("resremover", {"-s", "Zyb.AuditLogTemplate::TemplateId==2"});
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(std::future_status::ready, scan.wait_for(std::chrono::seconds(120)));
    EXPECT_EQ(0u, during.error) << during.message;
    EXPECT_TRUE(during.data.empty() || during.data.size() == 2000u) << during.data.size();
    for (const Sd& sd : during.data) EXPECT_EQ("two", sd.texts.at(6));
    std::this_thread::sleep_for(qv::scaled_seconds(26));
    stop = true;
    for (auto& f : workers) {
        ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(120)))
            << "a request was left hanging";
        EXPECT_GT(f.get(), 0);
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(get(&h, "TemplateId == 2").data.empty());
    const auditfix::Read f = file(kWhoCounts);
    EXPECT_TRUE(f.chainSound) << ::testing::PrintToString(f.problems);
}

// A log undefined while a template of it is defined, and while every log is
// read (which prunes each one by time): the undefine or the template is
// refused, never both answered done (the template of a log that is gone
// would stop the next start), and no request reads the log the undefine
// removed (the AddressSanitizer suite runs this too).
TEST_F(Records, ALogUndefinedWhileATemplateOfItIsDefinedKeepsOneOfThem) {
    std::atomic<bool> stop{false};
    std::future<int> reader;
    // The reader ends whatever way the test leaves.
    struct Stop {
        std::atomic<bool>& flag;
        ~Stop() { flag = true; }
    } stopper{stop};
    reader = std::async(std::launch::async, [&] {
        Session s;
        Store st;
        int failures = 0;
        while (!stop) {
            const Reply r = ClassAction(
                s, "GetRecords", st.sd({{QV_CHAR_PTR, st.text("")}, {QV_UINT32, Store::u32(0)}}));
            if (r.error != 0) ++failures;
        }
        return failures;
    });
    Session definer;
    std::string outcomes;
    // How much later than the define the undefine is sent (a spin: a sleep is
    // far coarser): a little later after a round the undefine won, earlier
    // after one the template won, so that the rounds stay where the two meet.
    std::chrono::microseconds offset{0};
    const auto spin = [](std::chrono::microseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
        }
    };
    for (int i = 0; i < 300; ++i) {
        const std::string name = "R" + std::to_string(i);
        ASSERT_EQ(0u, log(name, 1, 1));
        const qv_resource_handle_t h = LogHandle(*s_, name);
        const std::vector<mc_attribute_t> attrs = {
            Attr("TemplateId", QV_UINT32, Store::u32(1)),
            Attr("Subsystem", QV_CHAR_PTR, st_.text(name)),
            Attr("FieldDefinitions", QV_SD_PTR_ARRAY, st_.sds({st_.field("Who", QV_CHAR_PTR)})),
            Attr("FormatMessageId", QV_UINT32, Store::u32(0)),
            Attr("FormatMessageText", QV_CHAR_PTR, st_.text("%1$s"))};
        std::promise<void> go;
        auto define = std::async(std::launch::async, [&, f = go.get_future()]() mutable {
            f.wait();
            spin(-offset);
            return Define(definer, attrs, "Zyb.AuditLogTemplate");
        });
        go.set_value();
        spin(offset);
        mc_undefine_rsrc_rsp_t* u = nullptr;
        ASSERT_EQ(0, mc_undefine_resource_bp_1(s_->h, &u, h, nullptr)) << ThreadError();
        ASSERT_NE(nullptr, u);
        const uint32_t undefined = u->mc_error.mc_errnum;
        mc_free_response_1(u);
        const auto [defined, message] = define.get();
        offset += std::chrono::microseconds(undefined == 0 ? 2 : -2);
        // One of the two, whichever came first.
        if ((defined == 0) == (undefined == 0))
            outcomes += name + ": template " + std::to_string(defined) + " " + message +
                        ", undefine " + std::to_string(undefined) + "\n";
    }
    stop = true;
    EXPECT_EQ(0, reader.get());
    EXPECT_EQ("", outcomes);
    // Every template's log is there.
    std::set<std::string> logs;
    for (const std::string& l :
         qvtest::lines_of(program("reslister", {"-s", "Zyb.AuditLog::::Name"}).out))
        logs.insert(l);
    for (const std::string& l :
         qvtest::lines_of(program("reslister", {"-s", "Zyb.AuditLogTemplate::::Subsystem"}).out))
        EXPECT_EQ(1u, logs.count(l)) << "template of log " << l;
}

// ---- a crash ----------------------------------------------------------------------

// A device that loses the record file's writes (its flushes fail while a
// trigger file names it): what was not flushed is not answered as stored.
TEST_F(Records, AFailedFlushIsNotAnsweredAsStored) {
    const std::string trigger = "/var/qv/failsync";
    const Restore restore = preloaded("QV_TEST_FAIL_SYNC=" + trigger, [&] { fs::remove(trigger); });
    ASSERT_TRUE(restore.started);
    ASSERT_EQ(0u, log("TEST", 10));
    whoCounts();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    ASSERT_EQ(0u, addWho(h, Now(), "kept").error);
    ASSERT_EQ(0u, addWho(h, Now(), "gone").error);
    ASSERT_EQ(0u, addWho(h, Now(), "gone too").error);

    write_file(trigger, fs::canonical(kLog).string());
    for (const Reply& r : {addWho(h, Now(), "lost"), del(&h, "Who == 'gone'"),
                           del(nullptr, "SequenceNumber == 3")}) {
        EXPECT_EQ(0x18001u, r.error) << r.message;
        EXPECT_NE(std::string::npos, r.message.find("fdatasync")) << r.message;
    }
    // The device back: records are stored and answered so again.
    fs::remove(trigger);
    ASSERT_EQ(0u, addWho(h, Now(), "after").error) << qvtest::slurp("/var/qv/logkeepd.out");
    const Reply all = get(&h, "Who == 'kept' || Who == 'after'");
    EXPECT_EQ(2u, all.data.size());

    // A template's undefine deletes its records: while their deletion cannot
    // be flushed, the template stays and the undefine answers the failure.
    const std::vector<std::string> templates = {"-s", "Zyb.AuditLogTemplate::::TemplateId"};
    write_file(trigger, fs::canonical(kLog).string());
    Ran r = program("resremover", {"-s", "Zyb.AuditLogTemplate::TemplateId==1"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("fdatasync")) << r.err;
    EXPECT_EQ("1\n", program("reslister", templates).out);
    fs::remove(trigger);
    r = program("resremover", {"-s", "Zyb.AuditLogTemplate::TemplateId==1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", program("reslister", templates).out);
    EXPECT_TRUE(get(&h, "").data.empty());
}

// Four writers at once on a slow device (a flush of the record file takes
// 4 ms more): a flush covers the records of all four, and every record is
// stored.
// A selection names fields by the ids the log gave them when it was
// compiled; a template undefined and another defined before its walk give
// a field's id to a field of another type, whose records the selection then
// matches no longer (their slots read as that other type read values
// outside the file, and the daemon ended).
TEST_F(Records, ASelectionMatchesNoFieldWhoseIdWentToAnotherType) {
    const std::string trigger = "/var/qv/hold-locale";
    const Restore restore =
        preloaded("QV_TEST_HOLD_LOCALE=" + trigger, [&] { fs::remove(trigger); });
    ASSERT_TRUE(restore.started);
    ASSERT_EQ(0u, log());
    ASSERT_EQ(0u, tpl(1, {st_.field("Who", QV_CHAR_PTR)}).first);
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    ASSERT_EQ(0u, add(h, Now(), 0, 1, {{QV_CHAR_PTR, st_.text("x")}}).error);
    const pid_t pid = daemonPid();
    write_file(trigger, "");
    auto answer = std::async(std::launch::async, [&] {
        Session s;
        Store st;
        return Action(s, h, "GetRecords",
                      st.sd({{QV_CHAR_PTR, st.text("Who == \"x\"")}, {QV_UINT32, Store::u32(1)}}));
    });
    ASSERT_TRUE(qvtest::eventually([&] { return fs::exists(trigger + ".held"); }));
    const Ran r = program("resremover", {"-s", "Zyb.AuditLogTemplate::TemplateId==1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, tpl(2, {st_.field("Count", QV_UINT32)}).first);
    EXPECT_EQ(0u, add(h, Now(), 0, 2, {{QV_UINT32, Store::u32(0x7FFFFFF0u)}}).error);
    fs::remove(trigger);
    const Reply a = answer.get();
    EXPECT_EQ(0u, a.error) << a.message;
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(pid, daemonPid());
}

TEST_F(Records, FourWritersShareEachFlush) {
    const std::string trigger = "/var/qv/slowsync";
    const Restore restore = preloaded("QV_TEST_SLOW_SYNC=" + trigger, [&] { fs::remove(trigger); });
    ASSERT_TRUE(restore.started);
    ASSERT_EQ(0u, log("TEST", 10));
    whoCounts();
    const std::string slowed = fs::canonical(kLog).string() + "\n";
    write_file(trigger, slowed);
    constexpr int kEach = 30;
    std::vector<std::future<int>> clients;
    for (int c = 0; c < 4; ++c)
        clients.push_back(std::async(std::launch::async, [c] {
            Session s;
            Store st;
            const qv_resource_handle_t h = LogHandle(s, "TEST");
            for (int i = 0; i < kEach; ++i)
                if (addAs(s, st, h, std::to_string(c) + "-" + std::to_string(i), i).error != 0)
                    return i;
            return kEach;
        }));
    for (auto& f : clients) ASSERT_EQ(kEach, f.get());
    // All four at once from the first flush on would be kEach flushes, a
    // flush of each record's own 4 * kEach; the clients start one after
    // another, and on two busy cores their turns spread them (43 seen):
    // at least two records a flush on the average.
    const uintmax_t flushes = fs::file_size(trigger) - slowed.size();
    EXPECT_LE(flushes, uintmax_t(4 * kEach / 2));
    EXPECT_EQ(size_t(4 * kEach), get(nullptr, "").data.size());
}

// SIGKILL while four clients add records: after the restart every record
// that was answered is there with a good checksum, and no sequence number
// is given twice.
TEST_F(Records, AKillDuringAddsLosesNoAnsweredRecord) {
    ASSERT_EQ(0u, log("TEST", 100));
    whoCounts();
    std::atomic<bool> stop{false};
    std::vector<std::future<std::set<std::string>>> clients;
    // The clients end whatever way the test leaves.
    struct Stop {
        std::atomic<bool>& flag;
        ~Stop() { flag = true; }
    } stopper{stop};
    for (int c = 0; c < 4; ++c)
        clients.push_back(std::async(std::launch::async, [&, c] {
            std::set<std::string> answered;
            Session s;
            Store st;
            const qv_resource_handle_t h = LogHandle(s, "TEST");
            for (int i = 0; !stop; ++i) {
                const std::string who = std::to_string(c) + "-" + std::to_string(i);
                if (addAs(s, st, h, who, i).error != 0) break;
                answered.insert(who);
            }
            return answered;
        }));
    // Some records in, then the daemon killed.
    ASSERT_TRUE(
        qvtest::eventually([&] { return fs::exists(kLog) && fs::file_size(kLog) > 65536; }));
    const pid_t pid = daemonPid();
    ASSERT_GT(pid, 0) << sh(bin("subsysls") + " -s logkeepd");
    kill(pid, SIGKILL);
    stop = true;
    std::set<std::string> answered;
    for (auto& f : clients) {
        ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(120)));
        const std::set<std::string> got = f.get();
        answered.insert(got.begin(), got.end());
    }
    ASSERT_FALSE(answered.empty());
    // Started again with the hub; the file is checked (or recovered).
    s_.reset();
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    ASSERT_TRUE(inoperative("logkeepd"));
    hub();
    s_ = std::make_unique<Session>();
    const qv_resource_handle_t h = LogHandle(*s_, "TEST");
    ASSERT_EQ(0u, get(&h, "SequenceNumber < 0").error) << qvtest::slurp("/var/qv/logkeepd.out");
    const auditfix::Read f = file(kWhoCounts);
    EXPECT_TRUE(f.chainSound) << ::testing::PrintToString(f.problems);
    std::set<std::string> stored;
    std::set<int64_t> numbers;
    for (const auditfix::Record& r : f.records) {
        stored.insert(r.fields.at(0).bytes.at(0));
        EXPECT_TRUE(numbers.insert(r.sequence).second) << r.sequence;
    }
    for (const std::string& who : answered) EXPECT_EQ(1u, stored.count(who)) << who;
    // A new record is numbered above every kept one.
    ASSERT_EQ(0u, addWho(h, Now(), "after").error);
    const Reply last = get(&h, "Who == 'after'");
    ASSERT_EQ(1u, last.data.size());
    EXPECT_GT(std::stoll(last.data[0].texts[2]), *numbers.rbegin());
}

}  // namespace
