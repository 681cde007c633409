// auditrecs and auditpurge against the hub and logkeepd: records written
// by auditpost listed and deleted, the options and time notations (on a
// clock the test fixes), and the table and long display of records with
// known times, categories, multi-line and wide-character texts.
#include <locale.h>

#include "clog_support.h"

namespace {

using namespace clogtest;

const std::string kClock = std::string(QV_LIB_DIR) + "/clog_fixed_clock.so";
constexpr int64_t k15March2003 = 1047724245;  // 10:30:45 UTC

Ran Cmd(const std::string& name, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}) {
    std::vector<std::string> e = {"TZ=UTC"};
    e.insert(e.end(), env.begin(), env.end());
    return program(name, args, false, "C.UTF-8", e);
}

// The lines of a text.
std::vector<std::string> Lines(const std::string& s) { return qvtest::lines_of(s); }

class Auditrecs : public ClogHub {
  protected:
    void TearDown() override {
        s_.reset();
        setlocale(LC_ALL, "C");
        ClogHub::TearDown();
    }
    // A log "DISP" with two templates: one text field, and a text field
    // with a text detail field.
    void displayLog() {
        // Texts beyond ASCII go to the hub in the session's code set.
        ASSERT_NE(nullptr, setlocale(LC_ALL, "C.UTF-8"));
        s_ = std::make_unique<Session>();
        ASSERT_EQ(0u, Define(*s_, With(kGood, Text("Name", "DISP"))).first);
        auto tpl = [&](uint32_t id, std::vector<qv_value_t> fields, const char* format) {
            return Define(*s_,
                          {Attr("TemplateId", QV_UINT32, Store::u32(id)),
                           Attr("Subsystem", QV_CHAR_PTR, st_.text("DISP")),
                           Attr("FieldDefinitions", QV_SD_PTR_ARRAY, st_.sds(fields)),
                           Attr("FormatMessageId", QV_UINT32, Store::u32(0)),
                           Attr("FormatMessageText", QV_CHAR_PTR, st_.text(format))},
                          "Zyb.AuditLogTemplate")
                .first;
        };
        ASSERT_EQ(0u, tpl(1, {st_.field("Text", QV_CHAR_PTR)}, "%1$s"));
        ASSERT_EQ(0u, tpl(2,
                          {st_.field("Text", QV_CHAR_PTR),
                           st_.field("Extra", QV_CHAR_PTR, 0, 0, "Extra detail")},
                          "%1$s"));
        h_ = LogHandle(*s_, "DISP");
    }
    // A record of DISP as a subsystem adds it.
    void add(int64_t seconds, uint32_t category, const std::string& text,
             const std::string& extra = "") {
        std::vector<std::pair<qv_data_type_t, qv_value_t>> e = {
            {QV_INT64, Store::i64(seconds * 1000000 + 123)},
            {QV_UINT32, Store::u32(category)},
            {QV_UINT32, Store::u32(extra.empty() ? 1 : 2)},
            {QV_UINT32, Store::u32(0)},
            {QV_CHAR_PTR, st_.text(text)}};
        if (!extra.empty()) e.push_back({QV_CHAR_PTR, st_.text(extra)});
        ASSERT_EQ(0u, Action(*s_, h_, "AddRecord", st_.sd(e)).error);
    }
    std::unique_ptr<Session> s_;
    Store st_;
    qv_resource_handle_t h_{};
};

TEST_F(Auditrecs, RecordsOfAuditpostListedAndDeleted) {
    const std::vector<std::string> post = {
        "-MHello %1$s", "-I100", "-S1",    "-CZyb.CLOG.cat", "-sv1", "-n1",
        "-ff.c",        "-t4",   "-c_DMD", "-ldyx.server",   "World"};
    ASSERT_EQ(0, program("auditpost", post).status);
    Ran r = Cmd("auditrecs", {"-S", "CLOG"});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> l = Lines(r.out);
    ASSERT_EQ(2u, l.size()) << r.out;
    EXPECT_EQ(0u, l[0].find("Time ")) << l[0];
    EXPECT_NE(std::string::npos, l[0].find("Description")) << l[0];
    EXPECT_NE(std::string::npos, l[1].find("    CLOG Info     [_DMD] Hello World ")) << l[1];

    r = Cmd("auditrecs", {"-l", "-S", "CLOG"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Subsystem   = CLOG\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Description = [_DMD] Hello World\n")) << r.out;
    r = Cmd("auditrecs", {"-l", "-S", "CLOG", "TemplateId"});
    EXPECT_EQ("Id = 0\n\n", r.out);

    // A lone -n that names a log of this node is its subsystem.
    r = Cmd("auditrecs", {"-x", "-n", "CLOG", "Message"});
    EXPECT_EQ("[_DMD] Hello World \n", r.out) << r.err;

    r = Cmd("auditpurge", {"-V", "-S", "CLOG", "-s", "Time < #-0001"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("auditpurge: 0 records have been deleted from the audit log.\n", r.out);
    r = Cmd("auditpurge", {"-V", "-a", "-S", "CLOG", "-s", "Time > #-0001"});
    EXPECT_EQ(0, r.status) << r.err;
    l = Lines(r.out);
    ASSERT_EQ(1u, l.size()) << r.out;
    EXPECT_NE(std::string::npos,
              l[0].find(": auditpurge: 1 records have been deleted from the audit log."))
        << l[0];
    EXPECT_NE(0u, l[0].find(":")) << "a node name first: " << l[0];
    EXPECT_TRUE(records().empty());
    r = Cmd("auditrecs", {"-S", "CLOG"});
    EXPECT_EQ(1u, Lines(r.out).size()) << "the heading alone: " << r.out;
}

TEST_F(Auditrecs, OptionsAndNotationsRefusedCostNothing) {
    ASSERT_EQ(0, program("auditpost", {"-Mkept", "-I100", "-S1", "-CZyb.CLOG.cat", "-sv1", "-n1",
                                       "-ff.c", "-t4", "-c_DMD", "-ldyx.server"})
                     .status);
    const std::vector<uint8_t> before = bytes_of(kLog);
    const std::string clock = "LD_PRELOAD=" + kClock;
    // A sanitized command finds the clock loaded before its runtime.
    const std::string order = "ASAN_OPTIONS=" + qvtest::asan_options_for_preload();
    const std::string on5March = "QV_TEST_NOW=1046860245", inJanuary = "QV_TEST_NOW=1042626645";
    struct Row {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string err;  // in standard error
        bool usage;
        std::vector<std::string> env = {};
    } rows[] = {
        {"-a with -n",
         "auditrecs",
         {"-a", "-n", "x"},
         5,
         "2639-109 auditrecs: The -a and -n",
         true},
        {"bad operand",
         "auditrecs",
         {"Time", "Bogus"},
         5,
         "2639-106 auditrecs: Bogus is not a valid operand.",
         true},
        {"purge without -s", "auditpurge", {"-S", "CLOG"}, 5, "", true},
        {"purge of an empty selection", "auditpurge", {"-s", " "}, 5, "", true},
        {"unknown option", "auditrecs", {"-q"}, 3, "", true},
        {"-V is the purge's", "auditrecs", {"-V"}, 3, "", true},
        {"-h", "auditpurge", {"-h", "-q"}, 0, "", true},
        {"three digits", "auditpurge", {"-s", "Time > #123"}, 5, "2639-102 auditpurge:", true},
        {"ten digits", "auditrecs", {"-s", "Time > #0101000020"}, 5, "2639-102", true},
        {"# at the end", "auditrecs", {"-s", "Time > #"}, 5, "2639-102", true},
        {"month 13", "auditpurge", {"-s", "Time > #1301"}, 5, "2639-104 auditpurge:", true},
        {"ten days back on the 5th",
         "auditpurge",
         {"-s", "Time < #-0010"},
         5,
         "2639-104",
         true,
         {clock, order, on5March}},
        {"a month back in January",
         "auditpurge",
         {"-s", "Time < #-01"},
         5,
         "2639-104",
         true,
         {clock, order, inJanuary}},
        {"subsystem without a log",
         "auditrecs",
         {"-S", "NOSUCH"},
         0,
         "2639-108 auditrecs: The specified subsystem \"NOSUCH\" does not exist.",
         false},
        {"quoted # kept", "auditpurge", {"-s", "Time < 0 && \"#1301\" == \"#1301\""}, 0, "", false},
    };
    for (const Row& r : rows) {
        const Ran p = Cmd(r.program, r.args, r.env);
        EXPECT_EQ(r.status, p.status) << r.name << "\n" << p.out << p.err;
        EXPECT_NE(std::string::npos, p.err.find(r.err)) << r.name << "\n" << p.err;
        EXPECT_EQ(r.usage, p.out.find(std::string("Usage: ") + r.program) == 0) << r.name << "\n"
                                                                                << p.out;
    }
    EXPECT_EQ(before, bytes_of(kLog));
    ASSERT_EQ(1u, records().size());
}

TEST_F(Auditrecs, DisplayTableAndLongForm) {
    displayLog();
    const std::string long300 = std::string(300, 'm');
    add(k15March2003, 0, "one line");
    add(k15March2003 + 1, 1, "first\nsecond\nthird");
    add(k15March2003 + 2, 0, long300);
    add(k15March2003 + 3, 0, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");  // three wide characters
    add(k15March2003 + 4, 0, "with detail", "the extra text");
    const std::string t0 = "03/15/03 10:30:45", t1 = "03/15/03 10:30:46";
    // Time 17, Subsystem 8 (right-aligned), Category 8, the Message last
    // and whole; every value followed by a blank.
    Ran r = Cmd("auditrecs", {"-S", "DISP"});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> l = Lines(r.out);
    ASSERT_EQ(8u, l.size()) << r.out;
    EXPECT_EQ("Time              Subsystem Category Description", l[0]);
    EXPECT_EQ(t0 + "      DISP Info     one line ", l[1]);
    EXPECT_EQ(t1 + "      DISP Error    first ", l[2]);
    EXPECT_EQ(std::string(37, ' ') + "second", l[3]);
    EXPECT_EQ(std::string(37, ' ') + "third", l[4]);
    EXPECT_EQ(long300 + " ", l[5].substr(37));

    // Message before another column: cut or padded to 80 display columns.
    r = Cmd("auditrecs", {"-x", "-S", "DISP", "Message", "TemplateId", "NodeName"});
    l = Lines(r.out);
    ASSERT_EQ(7u, l.size()) << r.out;
    EXPECT_EQ("one line" + std::string(72, ' ') + "   1 ", l[0].substr(0, 85));
    EXPECT_EQ(std::string(80, 'm') + "   1 ", l[4].substr(0, 85));
    EXPECT_EQ("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e" + std::string(74, ' ') + "   1 ",
              l[5].substr(0, 9 + 74 + 5));
    EXPECT_EQ(85u + 14u, l[0].size()) << "NodeName: 13 and a blank: " << l[0];
    EXPECT_EQ("second" + std::string(74, ' '), l[2]);

    // The long form: labels as wide as the widest heading or detail name.
    r = Cmd("auditrecs", {"-l", "-S", "DISP", "-s", "TemplateId == 2"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Time         = " + std::string("03/15/03 10:30:49") +
                  " 000123\nSubsystem    = DISP\nCategory     = Info\nDescription  = with "
                  "detail\nExtra detail = the extra text\n\n",
              r.out);
    r = Cmd("auditrecs", {"-l", "-S", "DISP", "-s", "Category == 1", "Message", "Category"});
    EXPECT_EQ("Description = first\n            second\n            third\nCategory    = Error\n\n",
              r.out);

    // No record: the heading alone, nothing with -x.
    r = Cmd("auditrecs", {"-S", "DISP", "-s", "Time < 0"});
    EXPECT_EQ("Time              Subsystem Category Description\n", r.out);
    r = Cmd("auditrecs", {"-x", "-S", "DISP", "-s", "Time < 0"});
    EXPECT_EQ("", r.out);
    r = Cmd("auditrecs", {"-S", "DISP", "*"});
    EXPECT_EQ("Time              Subsystem Category Id  Sequence Number    Description",
              Lines(r.out)[0]);

    // A time before the epoch (2 s before it, and 123 us): the second
    // before it and the microseconds past that second, in both forms.
    add(-2, 0, "before");
    r = Cmd("auditrecs", {"-S", "DISP", "-s", "Time < 0"});
    EXPECT_EQ("12/31/69 23:59:58      DISP Info     before ", Lines(r.out).at(1)) << r.out;
    r = Cmd("auditrecs", {"-l", "-S", "DISP", "-s", "Time < 0", "Time"});
    EXPECT_EQ("Time = 12/31/69 23:59:58 000123\n\n", r.out);
}

}  // namespace
