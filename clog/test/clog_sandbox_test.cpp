// libauditpost and auditpost against the hub and logkeepd as a console runs
// them: the log and template made once, records as the log keeps them,
// texts from outside never used as formats, the library's argument rules,
// one handle shared by threads, a log removed under a handle, and the
// manager not available.
#include <thread>

#include "clog_support.h"

namespace {

using namespace clogtest;

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// auditpost with the standard options before `message` and its fields.
Ran Post(const std::string& message, const std::vector<std::string>& fields = {},
         const std::string& catalogue = "Zyb.CLOG.cat", const std::string& id = "100") {
    std::vector<std::string> a = {"-M" + message, "-I" + id,     "-S1",   "-C" + catalogue,
                                  "-sv1",         "-n1",         "-ff.c", "-t4",
                                  "-c_DMD",       "-ldyx.server"};
    a.insert(a.end(), fields.begin(), fields.end());
    return program("auditpost", a);
}

class Clog : public ClogHub {};

TEST_F(Clog, FirstInitDefinesLogAndTemplateSecondFindsThem) {
    EXPECT_EQ(0u, logs());
    EXPECT_EQ(0u, templates());
    for (int run = 0; run < 2; ++run) {
        qv_clog_ptr h = nullptr;
        ASSERT_EQ(CLOG_SUCCESS, clog_init(&h, "_DMD", "dyx.server", "Zyb.CLOG.cat", 1))
            << ThreadError();
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(1u, logs()) << run;
        EXPECT_EQ(1u, templates()) << run;
        EXPECT_EQ(CLOG_SUCCESS, clog_fini(h));
    }
    const Ran t = program("reslister", {"-s",
                                        "Zyb.AuditLogTemplate::::TemplateId::Subsystem::"
                                        "FormatMessageText::InsertCount"});
    EXPECT_NE(std::string::npos, t.out.find("[%s] %s")) << t.out;
}

TEST_F(Clog, AuditpostRecordsTextsFromOutsideLiterally) {
    ASSERT_EQ("", MakeCatalogue(kNls + "/clogtest.cat",
                                CatalogueSource({{1, "Cat %1$s %d %n"}, {2, "%s and %s"}})));
    const std::string cut = Repeat('a', 510) + "\xc3\xa9" + "tail";
    struct Row {
        const char* name;
        std::string message;
        std::vector<std::string> fields;
        std::string stored;
        std::string catalogue = "Zyb.CLOG.cat";
        std::string id = "100";
    } rows[] = {
        // Message 1 of the library's own catalogue is taken, its "%1$d"
        // (a number, where only texts are given) kept as it stands.
        {"catalogue message 1",
         "Hello %1$s",
         {"World"},
         "2653-800 Internal library error %1$d.%2$s",
         "Zyb.CLOG.cat",
         "1"},
        {"positional", "Hello %1$s", {"World"}, "Hello World"},
        {"%n", "%n", {}, "%n"},
        {"%d with a text insert", "%d", {"x"}, "%d"},
        {"insert not given", "%2$s", {"one"}, "%2$s"},
        {"percent", "100%% %s", {"a"}, "100% a"},
        {"sequential beyond the fields", "%s %s", {"a"}, "a %s"},
        {"insert that looks like a format", "%1$s", {"%n%s%d"}, "%n%s%d"},
        {"600 characters", Repeat('x', 600), {}, Repeat('x', 511)},
        {"cut on a character", cut, {}, Repeat('a', 510)},
        {"catalogue text", "default %1$s", {"World"}, "Cat World %d %n", "clogtest.cat", "1"},
        {"catalogue text, one insert", "x", {"A"}, "A and %s", "clogtest.cat", "2"},
        {"catalogue without the message", "own %1$s", {"B"}, "own B", "clogtest.cat", "9"},
    };
    for (const Row& r : rows) {
        const Ran p = Post(r.message, r.fields, r.catalogue, r.id);
        EXPECT_EQ(0, p.status) << r.name << p.out << p.err;
        EXPECT_EQ("", p.out) << r.name;
    }
    const std::vector<Rec> got = records();
    ASSERT_EQ(std::size(rows), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(rows[i].stored, got[i].message) << rows[i].name;
        EXPECT_EQ("_DMD", got[i].component);
        EXPECT_EQ("[%s] %s", got[i].format);
        EXPECT_EQ("0", got[i].category);
        EXPECT_EQ("0", got[i].templateId);
    }
}

TEST_F(Clog, AuditpostOptionTable) {
    const std::vector<std::string> all = {"-MHello", "-I1",   "-S1",    "-CZyb.CLOG.cat", "-sv1",
                                          "-n1",     "-ff.c", "-c_DMD", "-ldyx.server"};
    auto with = [&](std::vector<std::string> extra, const std::string& leave = "") {
        std::vector<std::string> a;
        for (const std::string& o : all)
            if (leave.empty() || o.rfind(leave, 0) != 0) a.push_back(o);
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } rows[] = {
        {"-h first, bad options after", {"-h", "-x", "-t9"}, 0, "Log an entry using CLOG C API"},
        {"-h after other options", {"-t3", "-h"}, 0, "usage: "},
        {"too few arguments", {"-t4", "-MHello"}, 200, "Missing some parameter : try "},
        {"type 3", with({"-t3", "w"}), 200, "3 is not a valid message type\n"},
        {"no type", with({"w", "v"}), 200, "-666 is not a valid message type\n"},
        {"no -M reported first",
         {"-S1", "-sv1", "-n1", "-ff.c", "-t4", "-c_DMD", "w", "v", "u", "t"},
         200,
         "Missing parameter defaultMessage\n"},
        {"no -f", with({"-t4", "w"}, "-f"), 200, "Missing parameter fileName\n"},
        {"-t1 without -A", with({"-t1", "-Dd", "w", "v"}), 200,
         "Missing parameter UlxTemplateID\n"},
        {"-t2 without -D", with({"-t2", "-A1", "w", "v"}), 200,
         "Missing parameter DetailedDataFile\n"},
        {"16-character component id", with({"-t4", "-c0123456789abcdef"}), 6, ""},
        {"-t1 with every option", with({"-t1", "-A1", "-Ddetail", "w"}), 19, ""},
    };
    for (const Row& r : rows) {
        const Ran p = program("auditpost", r.args);
        EXPECT_EQ(r.status, p.status) << r.name << "\n" << p.out;
        EXPECT_NE(std::string::npos, p.out.find(r.out)) << r.name << "\n" << p.out;
    }
    ASSERT_EQ(1u, logs());  // the last rows' handles found or made it
    EXPECT_TRUE(records().empty());
}

TEST_F(Clog, ArgumentTable) {
    struct Row {
        const char* name;
        bool pointer;
        const char *comp, *lpp, *cat;
        int set, rc;
    } rows[] = {
        {"null handle pointer", false, "_DMD", "dyx", "Zyb.CLOG.cat", 1, CLOG_INVALID_ENV},
        {"null component id, null catalogue", true, nullptr, "dyx", nullptr, 1,
         CLOG_INVALID_COMP_ID},
        {"null catalogue", true, "_DMD", "dyx", nullptr, 1, CLOG_INVALID_CATALOG},
        {"set -1", true, "_DMD", "dyx", "Zyb.CLOG.cat", -1, CLOG_INVALID_MESSAGE_SET},
        {"16-character id", true, "0123456789abcdef", "dyx", "Zyb.CLOG.cat", 1,
         CLOG_INVALID_COMP_ID},
        {"null program-package id", true, "_DMD", nullptr, "Zyb.CLOG.cat", 1, CLOG_INVALID_LPP_ID},
        {"16-character program-package id", true, "_DMD", "0123456789abcdef", "Zyb.CLOG.cat", 1,
         CLOG_INVALID_LPP_ID},
        {"catalogue that cannot be opened", true, "_DMD", "dyx", "nosuch.cat", 1,
         CLOG_INVALID_CATALOG},
        {"15-character id", true, "0123456789abcde", "dyx", "Zyb.CLOG.cat", 1, CLOG_SUCCESS},
        {"empty id", true, "", "dyx", "Zyb.CLOG.cat", 0, CLOG_SUCCESS},
    };
    for (const Row& r : rows) {
        qv_clog_ptr h = reinterpret_cast<qv_clog_ptr>(0x1);
        EXPECT_EQ(r.rc, clog_init(r.pointer ? &h : nullptr, r.comp, r.lpp, r.cat, r.set)) << r.name;
        if (!r.pointer) continue;
        if (r.rc != CLOG_SUCCESS) {
            EXPECT_EQ(nullptr, h) << r.name;
        } else {
            ASSERT_NE(nullptr, h) << r.name;
            EXPECT_EQ(CLOG_SUCCESS, clog_fini(h));
        }
    }

    qv_clog_ptr h = nullptr;
    ASSERT_EQ(CLOG_SUCCESS, clog_init(&h, "_DMD", "dyx.server", "Zyb.CLOG.cat", 1));
    struct Call {
        const char* name;
        int rc;
        int expected;
    };
    const Call calls[] = {
        {"enable 3", clog_enable_msgs(h, 3), CLOG_INVALID_MSG_TYPE},
        {"info still enabled", clog_is_enabled(h, CLOG_INFO_MSG), CLOG_TRUE},
        {"is_enabled -1", clog_is_enabled(h, CLOG_ALL_MSGS), CLOG_INVALID_MSG_TYPE},
        {"type 1", clog_rec(h, "f", 1, "s", CLOG_ERROR_MSG, 1, "x"), CLOG_MSG_TYPE_NOT_ENABLED},
        {"type 2", clog_rec(h, "f", 1, "s", CLOG_WARNING_MSG, 1, "x"), CLOG_MSG_TYPE_NOT_ENABLED},
        {"type 8", clog_rec(h, "f", 1, "s", 8, 1, "x"), CLOG_INVALID_MSG_TYPE},
        {"disable 4", clog_disable_msgs(h, CLOG_INFO_MSG), CLOG_SUCCESS},
        {"disabled type 4", clog_rec(h, "f", 1, "s", CLOG_INFO_MSG, 1, "x"),
         CLOG_MSG_TYPE_NOT_ENABLED},
        {"enable all", clog_enable_msgs(h, CLOG_ALL_MSGS), CLOG_SUCCESS},
        {"disable all", clog_disable_msgs(h, CLOG_ALL_MSGS), CLOG_SUCCESS},
        {"info now off", clog_is_enabled(h, CLOG_INFO_MSG), CLOG_FALSE},
        {"type 4 after disable all", clog_rec(h, "f", 1, "s", CLOG_INFO_MSG, 1, "x"),
         CLOG_MSG_TYPE_NOT_ENABLED},
        {"data without size", clog_set_error_log_info(h, 1, h, 0), CLOG_BAD_PARAMS},
        {"size without data", clog_set_error_log_info(h, 1, nullptr, 3), CLOG_BAD_PARAMS},
        {"detail data", clog_set_error_log_info(h, 1, const_cast<char*>("abc"), 3), CLOG_SUCCESS},
        {"16-character component", clog_set_component_id(h, "0123456789abcdef"),
         CLOG_INVALID_COMP_ID},
        {"null catalogue", clog_set_message_catalog(h, nullptr), CLOG_INVALID_CATALOG},
        {"catalogue and set", clog_set_catalog_and_set(h, "nosuch.cat", 2), CLOG_INVALID_CATALOG},
        {"invalid handle: fini", clog_fini(nullptr), CLOG_INVALID_ENV},
        {"invalid handle: rec", clog_rec(nullptr, "f", 1, "s", 4, 1, "x"), CLOG_INVALID_ENV},
        {"invalid handle: enable", clog_enable_msgs(nullptr, 4), CLOG_INVALID_ENV},
        {"invalid handle: set", clog_set_message_set(nullptr, 1), CLOG_INVALID_ENV},
    };
    for (const Call& c : calls) EXPECT_EQ(c.expected, c.rc) << c.name;
    EXPECT_EQ(nullptr, clog_get_error(nullptr));
    EXPECT_EQ(CLOG_SUCCESS, clog_fini(h));
    EXPECT_TRUE(records().empty());
}

TEST_F(Clog, TwoThreadsThroughOneHandleLoseNothing) {
    constexpr int kEach = 1000;
    qv_clog_ptr h = nullptr;
    ASSERT_EQ(CLOG_SUCCESS, clog_init(&h, "_DMD", "dyx.server", "Zyb.CLOG.cat", 1));
    std::atomic<int> failed{0};
    auto writer = [&](int t) {
        for (int i = 0; i < kEach; ++i)
            if (clog_rec(h, __FILE__, __LINE__, "v1", CLOG_INFO_MSG, 0, "t%d r%d", t, i) != 0)
                ++failed;
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(CLOG_SUCCESS, clog_fini(h));
    const std::vector<Rec> got = records();
    std::set<std::string> texts;
    for (const Rec& r : got) texts.insert(r.message);
    EXPECT_EQ(size_t(2 * kEach), got.size());
    EXPECT_EQ(size_t(2 * kEach), texts.size());
}

// Programs that post their first records at once on a console with no
// "CLOG" log: each finds none and defines it, and all but one are told the
// name (or the template id) is taken.  Every one of them still records.
TEST_F(Clog, FirstInitsAtOnceAllFindTheOneLog) {
    constexpr int kThreads = 6;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> ready{0};
        std::atomic<int> failed{0};
        auto poster = [&](int t) {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            qv_clog_ptr h = nullptr;
            if (clog_init(&h, "_DMD", "dyx.server", "Zyb.CLOG.cat", 1) != CLOG_SUCCESS) {
                ++failed;
                return;
            }
            if (clog_rec(h, "f", 1, "s", CLOG_INFO_MSG, 0, "round %d poster %d", round, t) != 0)
                ++failed;
            clog_fini(h);
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(poster, t);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(0, failed.load());
        EXPECT_EQ(1u, logs());
        EXPECT_EQ(1u, templates());
        EXPECT_EQ(size_t(kThreads), records().size());
        for (const char* sel :
             {"Zyb.AuditLogTemplate::Subsystem=='CLOG'", "Zyb.AuditLog::Name=='CLOG'"}) {
            const Ran r = program("resremover", {"-s", sel});
            ASSERT_EQ(0, r.status) << sel << r.err;
        }
    }
}

TEST_F(Clog, LogRemovedAfterInitIsDefinedAgain) {
    qv_clog_ptr h = nullptr;
    ASSERT_EQ(CLOG_SUCCESS, clog_init(&h, "_DMD", "dyx.server", "Zyb.CLOG.cat", 1));
    // A log keeps its templates: they go first.
    for (const char* sel :
         {"Zyb.AuditLogTemplate::Subsystem=='CLOG'", "Zyb.AuditLog::Name=='CLOG'"}) {
        const Ran r = program("resremover", {"-s", sel});
        ASSERT_EQ(0, r.status) << sel << r.err;
    }
    ASSERT_EQ(0u, templates());
    ASSERT_EQ(0u, logs());
    EXPECT_EQ(CLOG_SUCCESS, clog_rec(h, "f", 1, "s", CLOG_INFO_MSG, 0, "again %s", "here"));
    EXPECT_EQ(1u, logs());
    EXPECT_EQ(1u, templates());
    const std::vector<Rec> got = records();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("again here", got[0].message);
    EXPECT_EQ(CLOG_SUCCESS, clog_fini(h));
}

// clog_init and auditpost failing with 9: the thread's error id and text,
// and auditpost's exit and output.
void expectConnectionError(int id, const std::string& text) {
    qv_clog_ptr h = reinterpret_cast<qv_clog_ptr>(0x1);
    ASSERT_EQ(CLOG_VIZ_CONN_ERROR, clog_init(&h, "_DMD", "dyx.server", "Zyb.CLOG.cat", 1));
    EXPECT_EQ(nullptr, h);
    cu_error_t* e = nullptr;
    ASSERT_EQ(0, cu_get_error_1(&e));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(id, e->cu_error_id);
    cu_rel_error_1(e);
    EXPECT_EQ(text, ThreadError());

    const Ran p = Post("Hello %1$s", {"World"});
    EXPECT_EQ(9, p.status);
    EXPECT_EQ(text + "\n", p.out);
}

TEST_F(Clog, ManagerNotRunningIsAConnectionError) {
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    hubWithoutManager();
    expectConnectionError(9, "2653-803 Zyb.AuditRM connection error.");
}

// With no hub at all the caller is told so: the library's own text, which
// the end of its last handle must not wipe, and auditpost prints it.
TEST_F(Clog, NoHubIsASessionError) {
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    expectConnectionError(1, "2653-802 Unable to start VIZ session.");
}

// The hub names a local client of the "unix" mechanism by the node
// identifier, the text an access list's "LOCALHOST" stands for; an entry
// naming root by the host name (as the test mechanism names clients) admits
// nobody here.  A caller the list does not let query the logs gets 10 with
// the hub's answer, and nothing is defined or recorded.
TEST_F(Clog, CallerTheAccessListRefusesIsDenied) {
    char host[256] = {};
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    const std::string root = "DEFAULT\n root@LOCALHOST * rw\n";
    struct Row {
        const char* name;
        std::string acl;
        bool asUser;
        int rc;
    } rows[] = {
        {"root by the node", root, false, CLOG_SUCCESS},
        {"root by the host name", std::string("DEFAULT\n root@") + host + " * rwa\n", false,
         CLOG_VIZ_PERM_DENIED},
        {"only another user", "DEFAULT\n qvtest1@LOCALHOST * rw\n", false, CLOG_VIZ_PERM_DENIED},
        {"qvtest1 where only root is named", root, true, CLOG_VIZ_PERM_DENIED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.asUser && !all_users_mapped()) continue;  // needs real root to be another user
        hub_.reset();
        ASSERT_TRUE(stopped("qvrmc"));
        write_file(kAcl, r.acl);
        chmod(kAcl.c_str(), 0644);
        hub();
        if (!r.asUser) {
            qv_clog_ptr h = reinterpret_cast<qv_clog_ptr>(0x1);
            EXPECT_EQ(r.rc, clog_init(&h, "_DMD", "dyx.server", "Zyb.CLOG.cat", 1));
            if (r.rc == CLOG_SUCCESS) {
                ASSERT_NE(nullptr, h);
                EXPECT_EQ(CLOG_SUCCESS, clog_fini(h));
            } else {
                EXPECT_EQ(nullptr, h);
                EXPECT_EQ(0u, ThreadError().find("2610-418 ")) << ThreadError();
            }
        }
        const std::vector<std::string> a = {"-Mby %1$s", "-I100", "-S1",   "-CZyb.CLOG.cat",
                                            "-sv1",      "-n1",   "-ff.c", "-t4",
                                            "-c_DMD",    "-ldyx", r.name};
        const Ran p = program("auditpost", a, r.asUser);
        EXPECT_EQ(r.rc, p.status) << p.out << p.err;
        if (r.rc != CLOG_SUCCESS) {
            EXPECT_EQ(0u, p.out.find("2610-418 ")) << p.out;
        }
    }
    // Read back without a list: only the admitted caller's record is there.
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    unlink(kAcl.c_str());
    hub();
    const std::vector<Rec> got = records();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("by root by the node", got[0].message);
}

}  // namespace

namespace {

using namespace clogtest;

// A record the log refuses (its template 0 is not the library's) is lost,
// but not silently: auditpost's trace names it with its text.
TEST_F(Clog, UndeliveredRecordIsTracedWithItsText) {
    {
        Session s;
        Store st;
        ASSERT_EQ(0u, Define(s, {Text("Name", "CLOG"), Text("MessageCatalog", "Zyb.CLOG.cat"),
                                 Number("MessageSet", 1), Number("DescriptionId", 6)})
                          .first);
        ASSERT_EQ(0u, Define(s,
                             {Attr("TemplateId", QV_UINT32, Store::u32(0)),
                              Attr("Subsystem", QV_CHAR_PTR, st.text("CLOG")),
                              Attr("FieldDefinitions", QV_SD_PTR_ARRAY,
                                   st.sds({st.field("Only", QV_UINT32)})),
                              Attr("FormatMessageId", QV_UINT32, Store::u32(0)),
                              Attr("FormatMessageText", QV_CHAR_PTR, st.text("%1$d"))},
                             "Zyb.AuditLogTemplate")
                          .first);
    }
    const Ran p = Post("lost %1$s", {"here"});
    EXPECT_EQ(CLOG_VIZ_ERROR, p.status) << p.out;
    const std::string trace = qvtest::shell(qvtest::bin("ringdump") + " /var/log/dyx/auditpost.trc",
                                            {.merge_stderr = true})
                                  .out;
    EXPECT_NE(std::string::npos,
              trace.find("record not delivered (result 11, 1 lost): [_DMD] lost here"))
        << trace;
}

}  // namespace

namespace {

using namespace clogtest;

// A record's trace names the calls its caller made: auditpost never asks
// whether a type is enabled, so no such call shows, only the record's own
// check.
TEST_F(Clog, ARecordTracesOnlyTheCallsItsCallerMade) {
    const Ran p = Post("traced %1$s", {"once"});
    ASSERT_EQ(CLOG_SUCCESS, p.status) << p.out;
    const std::string trace = qvtest::shell(qvtest::bin("ringdump") + " /var/log/dyx/auditpost.trc",
                                            {.merge_stderr = true})
                                  .out;
    EXPECT_NE(std::string::npos, trace.find("clog_rec_v(")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("clog_is_enabled(")) << trace;
}

}  // namespace
