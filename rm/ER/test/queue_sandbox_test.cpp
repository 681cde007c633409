// Responses and their command runs without a hub: the daemon's control
// points built on the sandbox's registry as main builds them, responses
// defined through the class, events handed to QueueEvent, and every audit
// record caught by a recording sink.  The commands are shell lines writing
// their environment and times under a test directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Condition.h"
#include "Event.h"
#include "EventResponse.h"
#include "EvrespdMain.h"
#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "evnode.h"
#include "evtest.h"
#include "qvtest/testsupport.h"
#include "rmshell/Catalogues.h"

using evtest::Action;
using evtest::DefineResp;
using evtest::EventSpec;
using evtest::Formatted;
using evtest::IdResp;
using evtest::Store;
using evtest::UndefineResp;

namespace {

namespace fs = std::filesystem;

// The tests paste this path unquoted into shell lines, so it must hold no space or shell syntax.
// SetUp empties it before each test.
const std::string kDir = "/var/qv/evtest";

// One audit record as the sink saw it: its fields as text.
struct Record {
    // Taken from the second and third elements of the structured data. The template number tells
    // what kind of record it is; see ofTemplate.
    uint32_t category = 0, templ = 0;
    // Shallow copies of the elements: the numbers can be read at any time, but a pointer in one
    // still refers to the memory of the caller of addAuditRecord. Read strings from texts instead.
    std::vector<qv_structured_data_element_t> fields;
    // Index 0 is the condition name, 1 the command line and 2 the response name. An end record
    // puts kept output after them, standard output before standard error.
    std::vector<std::string> texts;  // the QV_CHAR_PTR fields, in order
    // A record with fewer than two texts yields an empty string, so comparing it with a real
    // command line simply fails to match.
    std::string command() const { return texts.size() > 1 ? texts[1] : ""; }
};

// Stands in for the audit log. Records can arrive while the test thread reads, so both sides go
// through the lock, and readers get a copy.
class RecordingSink : public evrespd::AuditSink {
  public:
    // Needs at least three elements, with uint32 values in the second and third, and a non-null
    // pointer in each QV_CHAR_PTR element. Strings are copied here, while the caller's structure
    // still exists.
    void addAuditRecord(qv_structured_data_t* sd) override {
        Record r;
        r.category = sd->elements[1].value.val_uint32;
        r.templ = sd->elements[2].value.val_uint32;
        for (uint32_t i = 0; i < sd->element_count; ++i) {
            r.fields.push_back(sd->elements[i]);
            if (sd->elements[i].data_type == QV_CHAR_PTR)
                r.texts.emplace_back(sd->elements[i].value.ptr_char);
        }
        // The record is built before the lock is taken, so a reader or another command's record
        // waits for the append alone.
        std::lock_guard<std::mutex> hold(lock);
        records.push_back(r);
    }
    // Returns a copy, so a test can loop over it or index into it while later records are still
    // being appended.
    std::vector<Record> all() {
        std::lock_guard<std::mutex> hold(lock);
        return records;
    }
    std::mutex lock;
    std::vector<Record> records;
};

std::string Sh(const std::string& line) { return qvtest::shell(line).out; }

// Fixture giving each test its own control points and its own sink. A test defines responses,
// hands events to queue(), waits in records() for the sink to fill, and then looks at the records
// or at files the commands left in kDir.
class Queue : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The manager API's value conversion is set up once, in a UTF-8 locale.
        setenv("LC_ALL", "C.UTF-8", 1);
        // Changes the locale of this process; the LC_ALL set above is what child processes
        // inherit.
        std::setlocale(LC_ALL, "C.UTF-8");
        ASSERT_EQ("", evtest::AssembleProductCdb(QV_SOURCE_DIR));
    }

    void SetUp() override {
        // Action windows are given as week days and seconds of the day. With UTC fixed, the moment
        // used in the window test is second 86399 of a Saturday on any machine; tzset makes the C
        // library take up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        // Files from an earlier test must go: a left-over "release" would end the waiting commands
        // at once, and a left-over "go0" would pass for a command that has started.
        fs::remove_all(kDir);
        evtest::FreshNode({kDir});
        // A CErrorException is written out as a startup report, and FAIL then leaves SetUp, so the
        // test body is skipped. TearDown still runs; if the constructor threw, rmcp is null there
        // and the delete does nothing.
        try {
            rmcp = new evrespd::ZAziRmcp(rmshell::kEvrespdTable, evrespd::kFactories);
            responses = evrespd::buildClasses(*rmcp);
        } catch (telk_base::CErrorException& e) {
            rmshell::writeStartupReport(rmshell::kEvrespdTable, e);
            FAIL() << "the classes were not built";
        }
        // The sink is set on the condition class, although the commands are run by the response
        // class. The cast gives null if the class is not found or is of another type.
        auto* conditions =
            dynamic_cast<evrespd::ConditionRccp*>(rmcp->findRccpByName("Zyb.Condition"));
        ASSERT_NE(nullptr, conditions);
        // The unique_ptr on the next line takes ownership. The member stays a plain pointer for
        // reading records and must not be used once rmcp is deleted.
        sink = new RecordingSink();
        conditions->setAuditSink(std::unique_ptr<evrespd::AuditSink>(sink));
    }
    // The control points go first, then the count is taken, so an event that even their
    // destruction leaves behind is reported. The count is static, not kept per control point.
    void TearDown() override {
        delete rmcp;
        EXPECT_EQ(0, evrespd::Event::liveCount()) << "every event freed";
    }

    // A response of these actions; its handle.
    qv_resource_handle_t define(const std::string& name, const std::vector<Action>& actions) {
        // EXPECT rather than ASSERT, because ASSERT cannot return from a function that has a
        // result. After a failure the test goes on with whatever handle came back.
        DefineResp r = evtest::DefineResponse(*responses, name, actions);
        EXPECT_FALSE(r.failed) << r.text;
        return r.handle;
    }
    // Returns the class's answer instead of expecting success: "ok" when the define is accepted,
    // otherwise the message text. Tests of refused defines use this one.
    DefineResp tryDefine(std::vector<rm_attribute_value_t> v) {
        return evtest::TryDefine(*responses, v);
    }
    // Name and Actions of these structures, as a define or set takes them.
    static std::vector<rm_attribute_value_t> Values(Store& s, const char* name,
                                                    const std::vector<qv_structured_data_t*>& sds) {
        // The attribute values point to memory obtained from s, so s must outlive each use of the
        // result. A null name leaves the Name attribute out, which serves both a set of Actions
        // alone and the define that lacks a name.
        std::vector<rm_attribute_value_t> v;
        if (name != nullptr) {
            rm_attribute_value_t n{};
            n.rm_attribute_id = evrespd::kRespName;
            n.rm_data_type = QV_CHAR_PTR;
            n.rm_value.ptr_char = s.text(name);
            v.push_back(n);
        }
        // With no structures this still adds an Actions attribute, holding an array of zero
        // elements, which is different from leaving the attribute out.
        std::vector<qv_value_t> x;
        for (qv_structured_data_t* sd : sds) x.push_back(Store::Ptr(sd));
        rm_attribute_value_t a{};
        a.rm_attribute_id = evrespd::kRespActions;
        a.rm_data_type = QV_SD_PTR_ARRAY;
        a.rm_value.ptr_array = s.fromVector(x);
        v.push_back(a);
        return v;
    }

    // The event is handed over as a plain pointer and is not deleted here: QueueEvent takes it
    // over, also when it drops it. The liveCount checks rely on this.
    void queue(const qv_resource_handle_t& response, const EventSpec& e = EventSpec()) {
        responses->QueueEvent(evtest::MakeEvent(e, response, rmcp));
    }

    // The records once `count` are there (and a moment for any more).
    std::vector<Record> records(size_t count) {
        // Each command that runs gives two records, a start and an end, so callers pass twice the
        // number of commands expected. If the wait times out, the failure is noted and a shorter
        // list is returned, so check the size before indexing.
        EXPECT_TRUE(qvtest::eventually([&] { return sink->all().size() >= count; }))
            << sink->all().size();
        return sink->all();
    }
    // Templates as these tests meet them: 39 is a start; the rest are ends. 40 is unchecked with
    // no output kept, 43 unchecked with standard output, 45 unchecked with both streams, 42 a
    // return code that did not match, and 47 one that matched, with standard error kept.
    static std::vector<Record> ofTemplate(const std::vector<Record>& all, uint32_t t) {
        std::vector<Record> out;
        for (const Record& r : all)
            if (r.templ == t) out.push_back(r);
        return out;
    }

    // Of the three pointers the fixture deletes this one alone; the other two are borrowed and go
    // stale with it.
    evrespd::ZAziRmcp* rmcp = nullptr;
    evrespd::EventResponseRccp* responses = nullptr;
    RecordingSink* sink = nullptr;
};

// The remaining members keep Action's defaults, so a test sets just the ones it is about.
Action Writes(const std::string& name, const std::string& line) {
    Action a;
    a.name = name;
    a.command = line;
    return a;
}

TEST_F(Queue, ACommandGetsTheEventEntriesThenItsOwnAndRecordsStartAndEnd) {
    // The shell's own start environment, in the order the command got it.
    Action a = Writes("env", "tr '\\0' '\\n' < /proc/$$/environ > " + kDir + "/env; id -u > " +
                                 kDir + "/id; echo hello");
    // The second entry holds a space and must arrive as one entry, not be split at it.
    a.env = {"MINE=1", "OTHER=two words"};
    a.standardOut = 1;
    Action b = Writes("second", "echo quiet");
    const qv_resource_handle_t h = define("resp1", {a, b});
    queue(h);
    const auto all = records(4);
    // ASSERT here and on the next line, because starts[0] and starts[1] are indexed below.
    ASSERT_EQ(4u, all.size());
    ASSERT_EQ(2u, ofTemplate(all, 39).size());
    // The two run at once: their records come in any order.
    const auto starts = ofTemplate(all, 39);
    // Picks the first action's start by its command line, since either command may have been
    // recorded first.
    const Record start = starts[0].command() == a.command ? starts[0] : starts[1];
    EXPECT_EQ(9u, start.fields.size());
    EXPECT_EQ(91u, start.fields[4].value.val_uint32) << "Etype: an event";
    // Seconds and microseconds joined in one number: 1700000000 s and 250 us give
    // 1700000000000250. The LL suffix keeps the product in 64 bits.
    EXPECT_EQ(1700000000LL * 1000000 + 250, start.fields[6].value.val_int64);
    EXPECT_EQ((std::vector<std::string>{"cond", a.command, "resp1"}), start.texts);
    // Only the first action captures its standard output.
    const auto withOut = ofTemplate(all, 43);
    ASSERT_EQ(1u, withOut.size());
    // Two more than the 9 fields of a start record: the exit status at index 9, then the captured
    // text.
    EXPECT_EQ(11u, withOut[0].fields.size());
    EXPECT_EQ("hello\n", withOut[0].texts.back());
    EXPECT_EQ(1u, ofTemplate(all, 40).size()) << "echo quiet: no output kept";

    // The ZAZI_ entries in their order, ZAZI_ER_NAME last among them, then
    // the action's own.
    std::vector<std::string> zazi, after;
    // The command turned the NUL separators of /proc/$$/environ into newlines, so each line read
    // here is one entry. The end records awaited above mean the file is complete.
    std::istringstream env(qvtest::slurp(kDir + "/env"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(env, l);) lines.push_back(l);
    // Builds an equal event and asks it for its entries, so the expected list needs no second copy
    // of the names. The response name has to be set by hand because this event does not go through
    // the queue. The unique_ptr frees it before TearDown counts.
    std::unique_ptr<evrespd::Event> same(evtest::MakeEvent(EventSpec(), h, rmcp));
    same->setEventResponseName("resp1");
    std::vector<std::string> expected = evtest::Entries(same->getEnvironment());
    // Filtering keeps the order of the lines, so the comparison below checks order as well as
    // content.
    for (const std::string& l : lines)
        if (l.rfind("ZAZI_", 0) == 0) zazi.push_back(l);
    EXPECT_EQ(expected, zazi);
    EXPECT_EQ("Event", evtest::Entry(zazi, "ZAZI_TYPE"))
        << "without a catalogue the compiled-in word";
    EXPECT_EQ("1", evtest::Entry(lines, "MINE"));
    EXPECT_EQ("two words", evtest::Entry(lines, "OTHER"));
    EXPECT_EQ("0\n", qvtest::slurp(kDir + "/id")) << "run as root";
}

TEST_F(Queue, ExitStatusOutputLimitAndSignal) {
    Action fails = Writes("fails", "exit 3");
    // Checking is on and 0 is expected, so exit 3 is a mismatch: template 42, category 1, with 3
    // and 0 in the last two fields.
    fails.check = 1;
    fails.returnCode = 0;
    // 5000 bytes are written, of which the record may keep the first 2048.
    Action loud = Writes("loud", "head -c 5000 /dev/zero | tr '\\0' x");
    loud.standardOut = 1;
    // The shell kills itself, so there is no exit code of its own; the record shows 128 + 9 = 137,
    // 9 being SIGKILL.
    Action killed = Writes("killed", "kill -KILL $$");
    queue(define("r", {fails, loud, killed}));
    const auto all = records(6);
    const auto mismatch = ofTemplate(all, 42);
    ASSERT_EQ(1u, mismatch.size());
    EXPECT_EQ(1u, mismatch[0].category);
    EXPECT_EQ(11u, mismatch[0].fields.size());
    EXPECT_EQ(3, mismatch[0].fields[9].value.val_int32);
    EXPECT_EQ(0, mismatch[0].fields[10].value.val_int32) << "ExpCode";
    const auto out = ofTemplate(all, 43);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(std::string(2048, 'x'), out[0].texts.back());
    // Without this flag the loop would pass when no end record for the killed command exists.
    bool sawKill = false;
    for (const Record& r : ofTemplate(all, 40))
        if (r.command() == killed.command) {
            sawKill = true;
            EXPECT_EQ(137, r.fields[9].value.val_int32);
        }
    EXPECT_TRUE(sawKill);
}

// Each row's command writes a run of x's and then one character placed at the 2048-byte limit. A
// character that would be cut is left out whole: 2046 x's and the three-byte euro sign make 2049
// bytes, so just the x's are kept.
TEST_F(Queue, TheOutputLimitNeverSplitsACharacter) {
    // UTF-8 output whose 2048th byte falls inside, or at the end of, a
    // character; more follows.  The kept text is whole characters only.
    struct Row {
        // Number of one-byte x's written ahead of the character.
        size_t before;
        // The character's raw bytes, and what should be left of them after the limit is applied:
        // the whole character or nothing.
        std::string character, kept;
    } rows[] = {
        {2047, "\303\251", ""},          // e acute: one byte of two in the limit
        {2046, "\342\202\254", ""},      // the euro sign: two of three
        {2045, "\360\237\230\200", ""},  // a four-byte character, three in
        {2046, "\303\251", "\303\251"},  // e acute ends at the limit: kept
        {2047, "y", "y"},
    };
    std::vector<Action> actions;
    for (size_t i = 0; i < std::size(rows); ++i) {
        Action a = Writes("wide" + std::to_string(i),
                          "head -c " + std::to_string(rows[i].before) +
                              " /dev/zero | tr '\\0' x; printf '" + rows[i].character +
                              "'; printf 'more' >&" + (i % 2 == 0 ? "1" : "2"));
        // Rows 0, 2 and 4 write "more" to standard output, so text follows the character there.
        // Rows 1 and 3 write it to standard error, so their standard output ends with the
        // character itself.
        a.standardOut = 1;
        // Names UTF-8 as the code set of the command whose output is to be cut.
        a.env = {"LC_ALL=C.UTF-8"};
        actions.push_back(a);
    }
    queue(define("wide", actions));
    const auto all = records(2 * std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        bool seen = false;
        // The start record carries the same command line but no output, so template 39 is skipped.
        for (const Record& r : all)
            if (r.templ != 39 && r.command() == actions[i].command) {
                seen = true;
                ASSERT_FALSE(r.texts.empty());
                // In odd rows standard error was kept too and comes last, which puts standard
                // output one place before it.
                const size_t at = i % 2 == 0 ? r.texts.size() - 1 : r.texts.size() - 2;
                EXPECT_EQ(std::string(rows[i].before, 'x') + rows[i].kept, r.texts[at]);
            }
        EXPECT_TRUE(seen);
    }
}

TEST_F(Queue, OutputThatCannotBeConvertedNeitherEndsNorFailsTheCommand) {
    // A byte not valid in the command's code set, then more output than a
    // pipe holds: the command still runs to its own end.
    Action bad = Writes("bad",
                        "printf 'before\\377after\\n' >&2; head -c 200000 /dev/zero >&2; "
                        "echo done > " +
                            kDir + "/done; exit 0");
    // Checking the return code shows that unconvertible output does not count against the command:
    // it still ends as a match with exit 0.
    bad.check = 1;
    bad.returnCode = 0;
    queue(define("bytes", {bad}));
    const auto all = records(2);
    // The 200000 bytes exceed a Linux pipe's usual 65536. If reading stopped at the bad byte, head
    // would block, the "done" file would not be written and no end record would come.
    const auto matched = ofTemplate(all, 47);
    ASSERT_EQ(1u, matched.size()) << "checked, matched, standard error kept";
    EXPECT_EQ(0u, matched[0].category);
    EXPECT_EQ(0, matched[0].fields[9].value.val_int32);
    EXPECT_EQ("before", matched[0].texts.back()) << "what came before the bad byte";
    EXPECT_EQ("done\n", qvtest::slurp(kDir + "/done"));
}

// The two streams are converted separately: a bad byte cuts standard output at "out", while
// standard error keeps its full text.
TEST_F(Queue, ABadByteInTheOutputKeepsTheErrorOutputWhole) {
    Action both = Writes("both", "printf 'out\\377dropped'; echo 'the error' >&2");
    both.standardOut = 1;
    queue(define("streams", {both}));
    const auto kept = ofTemplate(records(2), 45);
    ASSERT_EQ(1u, kept.size()) << "not checked, both streams kept";
    // With both streams kept, the last two texts are standard output and then standard error.
    const std::vector<std::string>& t = kept[0].texts;
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ("out", t[t.size() - 2]) << "what came before the bad byte";
    EXPECT_EQ("the error\n", t.back());
}

// Three values of the event hold shell syntax: a closing quote, a $( ) substitution and
// backquotes. They must reach the command as environment text; had a shell evaluated them, a
// "pwned" file would exist.
TEST_F(Queue, EventDataNeverReachesTheCommandLine) {
    const std::string t = kDir;
    const qv_resource_handle_t h = define("inj", {Writes("env", "env > " + t + "/env")});
    EventSpec e;
    e.resourceName = "x'; touch " + t + "/pwned; echo '";
    // Holds the text that e.value points to, and lives to the end of the test, after the command
    // has finished.
    Store s;
    e.type = QV_CHAR_PTR;
    e.value = Store::Ptr(s.text("$(touch " + t + "/pwned2)"));
    e.conditionName = "`touch " + t + "/pwned3`";
    queue(h, e);
    // Waits for the end record, so env has finished writing before the file is read.
    records(2);
    const std::string env = qvtest::slurp(t + "/env");
    // The newline at the end of the sought text shows that the value arrived whole, with nothing
    // cut off or added.
    EXPECT_NE(std::string::npos, env.find("ZAZI_RSRC_NAME=" + e.resourceName + "\n"));
    EXPECT_NE(std::string::npos, env.find("ZAZI_VALUE=$(touch " + t + "/pwned2)\n"));
    for (const char* f : {"/pwned", "/pwned2", "/pwned3"}) EXPECT_FALSE(fs::exists(t + f)) << f;
}

TEST_F(Queue, MatchingByWindowKindAndUndefinedResource) {
    // Saturday 2023-11-18 23:59:59 UTC.
    const time_t saturday = 1700351999;
    // The event falls at second 86399 of the day, inside 86000 to 86400 and outside 0 to 86000.
    // Day is a bit mask with 1 for Sunday and 64 for Saturday, and 0 means every day; start and
    // end both 0 cover the whole day. Event type 1 takes events, 2 rearms and 3 both.
    struct Row {
        const char* what;
        std::vector<uint32_t> day, start, end;
        uint32_t eventType;
        int32_t undef;
        unsigned flags;
        bool runs;
    } rows[] = {
        {"Saturday window", {64}, {86000}, {86400}, 1, 0, 0, true},
        {"Sunday window", {1}, {86000}, {86400}, 1, 0, 0, false},
        {"every day 0/0", {0}, {0}, {0}, 1, 0, 0, true},
        {"day 0/0 on Saturday", {64}, {0}, {0}, 1, 0, 0, true},
        {"too early", {0}, {0}, {86000}, 1, 0, 0, false},
        {"no windows", {}, {}, {}, 1, 0, 0, true},
        {"events only, a rearm", {}, {}, {}, 1, 0, MC_EVENT_RE_ARM, false},
        {"rearm only, an event", {}, {}, {}, 2, 0, 0, false},
        {"both, a rearm", {}, {}, {}, 3, 0, MC_EVENT_RE_ARM, true},
        {"undefined, flag 0", {}, {}, {}, 3, 0, MC_EVENT_UNASSIGN_UNDEF, false},
        {"undefined, flag 1", {}, {}, {}, 3, 1, MC_EVENT_UNASSIGN_UNDEF, true},
    };
    std::vector<Action> actions;
    int n = 0;
    for (const Row& r : rows) {
        Action a = Writes("a" + std::to_string(n), "true");
        a.weekDay = r.day;
        a.startTime = r.start;
        a.endTime = r.end;
        a.eventType = r.eventType;
        a.undefRes = r.undef;
        // "true" ignores its argument, so the row number does nothing but make each command line
        // unique, and a record can be traced back to its row.
        a.command = "true row" + std::to_string(n++);
        actions.push_back(a);
    }
    // One response per row, so each row's event meets only its action.
    size_t expect = 0;
    for (size_t i = 0; i < actions.size(); ++i) {
        EventSpec e;
        e.time = {saturday, 0};
        e.flags = rows[i].flags;
        queue(define("m" + std::to_string(i), {actions[i]}), e);
        // A row that runs adds a start and an end; six of the rows do, which makes 12 records.
        if (rows[i].runs) expect += 2;
    }
    const auto all = records(expect);
    ASSERT_TRUE(qvtest::eventually([&] { return evrespd::Event::liveCount() == 0; }));
    // The sink is read again after the last event is freed. By then a command that should not have
    // run would have left its start record, which the earlier snapshot could have missed.
    const auto started = ofTemplate(sink->all(), 39);
    for (size_t i = 0; i < actions.size(); ++i) {
        bool ran = false;
        for (const Record& r : started) ran = ran || r.command() == actions[i].command;
        // Checks both directions: a row that should run and did not, and one that ran but should
        // not have.
        EXPECT_EQ(rows[i].runs, ran) << rows[i].what;
    }
}

TEST_F(Queue, SlowActionsRunTogetherAndTheEventLivesUntilTheLast) {
    // Each command creates its own "go" file and then waits for "release". Run one after another,
    // the second would not start before the first ended, and the wait below would time out.
    std::vector<Action> slow;
    for (int i = 0; i < 3; ++i)
        slow.push_back(Writes("s" + std::to_string(i), "touch " + kDir + "/go" + std::to_string(i) +
                                                           "; while [ ! -e " + kDir +
                                                           "/release ]; do sleep 0.01; done"));
    queue(define("slow", slow));
    // All three start while none has ended: three of the four workers.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(qvtest::eventually([&] {
            return fs::exists(kDir + "/go" + std::to_string(i));
        })) << i;
    // One event serves all three actions, so the count is 1 and not 3. It can be read without a
    // race because no command can end before "release" exists.
    EXPECT_EQ(1, evrespd::Event::liveCount());
    Sh("touch " + kDir + "/release");
    records(6);
    // Polled, because the event may be freed a little after the last record is written.
    EXPECT_TRUE(qvtest::eventually([] { return evrespd::Event::liveCount() == 0; }));
}

TEST_F(Queue, AResponseUndefinedMeanwhileAndAResponseWithoutActions) {
    const qv_resource_handle_t gone = define("gone", {Writes("x", "true")});
    const qv_resource_handle_t kept = define("kept", {Writes("y", "true")});
    const qv_resource_handle_t empty = define("empty", {});
    // An unknown handle goes first to show that it does not stop the defined one after it from
    // being undefined. The answers come in the order of the handles.
    qv_resource_handle_t both[2] = {evtest::Handle(0x999), gone};
    UndefineResp u;
    responses->undefineResources(&u, nullptr, both, 2);
    ASSERT_EQ(2u, u.answers.size());
    EXPECT_EQ(rmshell::zaziText(evrespd::kMsgNoHandle), u.answers[0]);
    EXPECT_EQ("ok", u.answers[1]);
    queue(gone);
    queue(empty);
    // Checked with no wait: both events must already be freed when QueueEvent returns, one for
    // want of a response and one for want of actions.
    EXPECT_EQ(0, evrespd::Event::liveCount()) << "dropped at once";
    // Queued last, so by the time its two records are in, the two dropped events have had their
    // chance to leave a record. Text 2 of each record is the response name.
    queue(kept);
    records(2);
    for (const Record& r : sink->all()) EXPECT_EQ("kept", r.texts.at(2));
}

TEST_F(Queue, CancelWithQueuedCommandsRunsOnlyThoseTaken) {
    std::vector<Action> many;
    for (int i = 0; i < 8; ++i)
        many.push_back(Writes("c" + std::to_string(i),
                              "touch " + kDir + "/ran" + std::to_string(i) + "; while [ ! -e " +
                                  kDir + "/release ]; do sleep 0.01; done"));
    queue(define("many", many));
    // Four taken by the four workers, four waiting.
    ASSERT_TRUE(qvtest::eventually([&] {
        // Counts the commands that have started. None can end before "release" exists, so the
        // number stays at 4 once the four workers are busy.
        int n = 0;
        for (int i = 0; i < 8; ++i) n += fs::exists(kDir + "/ran" + std::to_string(i));
        return n == 4;
    }));
    // Atomic because the cancelling thread writes it while the test thread reads it.
    std::atomic<bool> done{false};
    // Cancelling blocks until the running commands end, and they wait for a file this test creates
    // further down. Called on the test's own thread it would not return.
    std::thread cancel([&] {
        responses->cancelCmdThreads();
        done = true;
    });
    usleep(100000);
    // Between starting the thread and joining it, use EXPECT and not ASSERT: ASSERT would leave
    // the function with the thread still joinable, and its destructor would then end the whole
    // program.
    EXPECT_FALSE(done.load()) << "the running commands are waited for";
    Sh("touch " + kDir + "/release");
    cancel.join();
    int ran = 0;
    for (int i = 0; i < 8; ++i) ran += fs::exists(kDir + "/ran" + std::to_string(i));
    // The four queued commands would have found "release" and finished quickly, so their missing
    // "ran" files show that they were discarded and not merely delayed.
    EXPECT_EQ(4, ran) << "the queued ones never ran";
    EXPECT_EQ(0, evrespd::Event::liveCount());
    // The workers' slots are free again: 256 threads may start.  They may
    // outlive this body until the control point goes: their flag does too.
    static std::atomic<bool> release;
    // A static is initialised once per process, so the flag is reset here in case the test is
    // repeated in the same run.
    release = false;
    // Occupies a thread slot until the flag is set, so that the loop below can count how many
    // slots are free at the same time.
    struct Waiter : telk_rmf::RMRunnable {
        explicit Waiter(std::atomic<bool>* r) : telk_rmf::RMRunnable(0, 0, 1, 1), r(r) {}
        void* run(void*) override {
            while (!r->load()) usleep(1000);
            return nullptr;
        }
        std::atomic<bool>* r;
    };
    int started = 0;
    // An exception while starting a thread ends the loop, and started then holds the number begun
    // so far; the check after it reports that number.
    try {
        for (; started < 256; ++started) {
            auto* w = new Waiter(&release);
            w->start(nullptr);
            unsigned long tid = 0;
            rmcp->startCallbackThread(&tid, w);
        }
    } catch (std::exception&) {
    }
    // Set before the check, so the waiting threads can end whatever its outcome and TearDown can
    // delete the control point.
    release = true;
    EXPECT_EQ(256, started) << "the ended workers' slots were reclaimed";
}

// The fields of an action with one changed, or with fields added or taken.
qv_structured_data_t* Changed(Store& s, const Action& a, int field,
                              qv_structured_data_element_t e) {
    // Builds a fresh structure and replaces one element in it, leaving the count alone. field must
    // be below the structure's element count; it is not checked.
    qv_structured_data_t* sd = a.build(s);
    sd->elements[field] = e;
    return sd;
}
qv_structured_data_t* Resized(Store& s, const Action& a, uint32_t fields) {
    qv_structured_data_t* sd = a.build(s);
    // A new block with room for one element more than asked for: 12 fields take 8 + 16 * 13 = 216
    // bytes.
    auto* out = static_cast<qv_structured_data_t*>(s.block(8 + 16 * (fields + 1)));
    out->element_count = fields;
    // An action has 11 fields. Asking for 10 drops the last one; asking for 12 fills the extra
    // place with a copy of the first.
    for (uint32_t i = 0; i < fields; ++i)
        out->elements[i] = i < sd->element_count ? sd->elements[i] : sd->elements[0];
    return out;
}

TEST_F(Queue, ActionsChecksAnswerWithTheirMessage) {
    Store s;
    Action ok;
    // A plain copy, so it has the same action name and collides with ok when both are in one list.
    Action dup = ok;
    Action late;
    late.weekDay = {0};
    // One above the highest accepted second of the day, 86400. Start and end are equal, so the
    // order check has nothing to object to and the range message is the one expected.
    late.startTime = {86401};
    late.endTime = {86401};
    Action backwards;
    backwards.weekDay = {0};
    backwards.startTime = {500};
    backwards.endTime = {400};
    // Two week days against one start and one end: the first pair of arrays disagrees and the
    // second agrees. The next action is the other way round.
    Action uneven;
    uneven.weekDay = {0, 1};
    uneven.startTime = {0};
    uneven.endTime = {0};
    Action unevenEnd;
    unevenEnd.weekDay = {0};
    unevenEnd.startTime = {0};
    unevenEnd.endTime = {0, 0};
    // Both ends of the range at once, 0 and 86400, which must be accepted. It also serves as the
    // valid base for the WeekDay row.
    Action wholeDay;
    wholeDay.weekDay = {0};
    wholeDay.startTime = {0};
    wholeDay.endTime = {86400};
    // Replaces a field of a valid action by a number stored under type t, so that one field is at
    // fault. The ReturnCode row uses it to give a wrong type with a harmless value.
    auto with = [&](const Action& a, int field, qv_data_type_t t, uint32_t n) {
        return Changed(s, a, field, Store::F(t, Store::U32(n)));
    };
    Action second = ok;
    second.name = "b";
    struct Row {
        const char* what;
        std::vector<qv_structured_data_t*> sds;
        std::string answer;
    } rows[] = {
        // An empty list asks nothing and goes unchecked.
        {"no structure", {}, "ok"},
        {"10 fields",
         {Resized(s, ok, 10)},
         "2636-020 Structured Data number 0 within the Actions attribute for the EventResponse "
         "class does not have enough fields.\n"},
        {"12 fields",
         {Resized(s, ok, 12)},
         "2636-019 Structured Data number 0 within the Actions attribute for the EventResponse "
         "class has too many fields.\n"},
        {"second of 10",
         {ok.build(s), Resized(s, second, 10)},
         "2636-020 Structured Data number 1 within the Actions attribute for the EventResponse "
         "class does not have enough fields.\n"},
        {"duplicate name",
         {ok.build(s), dup.build(s)},
         "2636-023 The ActionName \"a\" for Structured Data number 1 is not unique within this "
         "Actions attribute.\n"},
        {"WeekDay 128", {with(wholeDay, evrespd::kWeekDay, QV_UINT32_ARRAY, 0)}, ""},
        {"StartTime 86401",
         {late.build(s)},
         "2636-026 Structured Data number 0 for array field \"StartTime\" within the Actions "
         "attribute, element number 0 has an out-of-range value of 86401.\n"},
        {"StartTime above EndTime",
         {backwards.build(s)},
         "2636-028 Structured Data number 0 for array field StartTime element number 0 is greater "
         "than the array field EndTime element number 0.\n"},
        {"WeekDay and StartTime",
         {uneven.build(s)},
         "2636-024 Structured Data number 0 does not have the same number of elements within the "
         "WeekDay and StartTime arrays.\n"},
        {"StartTime and EndTime",
         {unevenEnd.build(s)},
         "2636-025 Structured Data number 0 does not have the same number of elements within the "
         "StartTime and EndTime arrays.\n"},
        {"EventType 0",
         {with(ok, evrespd::kEventType, QV_UINT32, 0)},
         "2636-027 Structured Data number 0 for field \"EventType\" within the Actions attribute "
         "has an out-of-range value of 0.\n"},
        {"EventType 4",
         {with(ok, evrespd::kEventType, QV_UINT32, 4)},
         "2636-027 Structured Data number 0 for field \"EventType\" within the Actions attribute "
         "has an out-of-range value of 4.\n"},
        {"CheckReturnCode 2",
         {with(ok, evrespd::kCheckReturnCode, QV_UINT32, 2)},
         "2636-027 Structured Data number 0 for field \"CheckReturnCode\" within the Actions "
         "attribute has an out-of-range value of 2.\n"},
        {"ReturnCode of a wrong type",
         {with(ok, evrespd::kReturnCode, QV_UINT32, 0)},
         "2636-021 Structured Data number 0 within the Actions attribute has the wrong data type "
         "for field ReturnCode.\n"},
        {"the whole day", {wholeDay.build(s)}, "ok"},
    };
    // WeekDay 128: an array of one element 128.
    rows[5].sds = {Changed(s, wholeDay, evrespd::kWeekDay,
                           Store::F(QV_UINT32_ARRAY, Store::Ptr(s.u32s({128}))))};
    // 64 is Saturday's bit, so 128 is the first bit that stands for no day. This row is reached by
    // its index, 5: a row inserted ahead of it means changing the index too.
    rows[5].answer =
        "2636-026 Structured Data number 0 for array field \"WeekDay\" within the Actions "
        "attribute, element number 0 has an out-of-range value of 128.\n";
    // Gives each row a name of its own. Rows that are accepted stay defined, and a repeated name
    // would get the "already exists" answer instead of the one under test.
    int n = 0;
    for (const Row& r : rows) {
        const std::string name = "v" + std::to_string(n++);
        EXPECT_EQ(r.answer, tryDefine(Values(s, name.c_str(), r.sds)).text) << r.what;
    }
    // One empty structure is no action list to check.
    EXPECT_EQ("ok", tryDefine(Values(s, "empty", {s.sd({})})).text);
}

TEST_F(Queue, NamesAndTheNodeAtDefine) {
    Store s;
    Action ok;
    const std::string empty =
        "2636-068 An event response name cannot be a NULL string or contain all spaces.\n";
    EXPECT_EQ(empty, tryDefine(Values(s, "", {ok.build(s)})).text);
    // A tab counts as blank too, although the message speaks of spaces.
    EXPECT_EQ(empty, tryDefine(Values(s, " \t ", {ok.build(s)})).text);
    EXPECT_EQ("2636-069 a\"b is invalid.\n", tryDefine(Values(s, "a\"b", {ok.build(s)})).text);
    // A null name makes Values leave the attribute out altogether, which gets a different message
    // from a name that is present but blank.
    EXPECT_EQ("2636-013 Attribute \"Name\" must be specified when defining a new resource.\n",
              tryDefine(Values(s, nullptr, {ok.build(s)})).text);
    define("taken", {ok});
    EXPECT_EQ("2636-017 The event response name \"taken\" already exists.\n",
              tryDefine(Values(s, "taken", {ok.build(s)})).text);
    // NodeIDs of another node.
    auto v = Values(s, "elsewhere", {ok.build(s)});
    rm_attribute_value_t nodes{};
    nodes.rm_attribute_id = evrespd::kRespNodeIDs;
    nodes.rm_data_type = QV_UINT64_ARRAY;
    qv_value_t other{};
    // One more than this node's own id, so it differs from it wherever the test runs.
    other.val_uint64 = rmcp->getNodeId() + 1;
    nodes.rm_value.ptr_array = s.array({other});
    v.push_back(nodes);
    EXPECT_EQ("2636-071 Invalid value for NodeNameList.\n", tryDefine(v).text);
}

// "Zyb.ZAzi.cat" made with gencat from the compiled-in table.
void MakeCatalogue(const std::string& dir) {
    // Writes the source form gencat reads: a set line, then one line per message with its number
    // and text. Numbering starts at 1, so entry 0 of the table is left out.
    std::string msg = "$set 1\n";
    for (int i = 1; i < rmshell::kZAziMessages; ++i) {
        msg += std::to_string(i) + " ";
        // A message takes one source line, so a newline inside it is written as \n. A backslash is
        // gencat's escape character and has to be doubled.
        for (const char* p = cu_mesgtbl_ZAzi_set[i]; *p != '\0'; ++p)
            msg += *p == '\n'   ? std::string("\\n")
                   : *p == '\\' ? std::string("\\\\")
                                : std::string(1, *p);
        msg += "\n";
    }
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // gencat opens it.
    std::ofstream(dir + "/zazi.msg") << msg;
    const auto r = qvtest::run({"gencat", dir + "/Zyb.ZAzi.cat", dir + "/zazi.msg"});
    ASSERT_EQ(0, r.status) << r.err;
}

TEST_F(Queue, CatalogueWordsWithAndWithoutTheCatalogue) {
    const std::string bad = "Bad message id for message set ZAzi_set";
    for (bool withCatalogue : {false, true}) {
        SCOPED_TRACE(withCatalogue ? "catalogue" : "none");
        const std::string dir = kDir + (withCatalogue ? "/cat" : "/nocat");
        fs::create_directories(dir);
        if (withCatalogue) MakeCatalogue(dir);
        // In NLSPATH, %N stands for the catalogue's name, so the lookup goes to this directory. In
        // the first round it is empty and the compiled-in texts have to serve.
        setenv("NLSPATH", (dir + "/%N").c_str(), 1);
        // A control point of its own: the catalogue is opened at its first lookup.
        delete rmcp;
        // No classes are built on this one, and the fixture's responses and sink went with the old
        // control point, so this test must not use them.
        rmcp = new evrespd::ZAziRmcp(rmshell::kEvrespdTable, evrespd::kFactories);
        const char* text = nullptr;
        // Ids 0 and 112 have no message; both get the same fixed text, with or without a
        // catalogue.
        rmcp->getSysUtf8Msg(0, &text);
        EXPECT_EQ(bad, text);
        rmcp->getSysUtf8Msg(112, &text);
        EXPECT_EQ(bad, text);
        // Asked after the lookups above, since it is the first lookup that opens the catalogue.
        EXPECT_EQ(withCatalogue, rmcp->catalogueOpen());
        rmcp->getSysUtf8Msg(95, &text);
        EXPECT_STREQ("Critical", text);
        EventSpec e;
        e.severity = 1;
        // Built with the current rmcp and freed at the end of each round, before the next round
        // deletes that control point.
        std::unique_ptr<evrespd::Event> ev(evtest::MakeEvent(e, evtest::Handle(1), rmcp));
        const auto env = evtest::Entries(ev->getEnvironment());
        EXPECT_EQ("Event", evtest::Entry(env, "ZAZI_TYPE"));
        EXPECT_EQ("Warning", evtest::Entry(env, "ZAZI_COND_SEVERITY"));
    }
    // The environment belongs to the whole process, so later tests would otherwise look for a
    // catalogue under this path.
    unsetenv("NLSPATH");
    delete rmcp;
    // TearDown deletes rmcp again, and with a null pointer that does nothing.
    rmcp = nullptr;
}

TEST_F(Queue, SetChecksNamesAndActionsAndKeepsReadOnlyAttributes) {
    Store s;
    Action ok;
    const qv_resource_handle_t h = define("mine", {ok});
    define("other", {ok});
    // The handle comes from a define in this same class, which is what makes the static_cast
    // valid. A null result stays null through the cast and is caught below.
    auto* rcp = static_cast<evrespd::EventResponseRcp*>(responses->findRcpByHandle(&h));
    ASSERT_NE(nullptr, rcp);
    // Each answer is the attribute's id, a space and its message. Name answers as 1 and Actions as
    // 3.
    auto set = [&](std::vector<rm_attribute_value_t> v) {
        IdResp r;
        rcp->setAttributeValues(&r, v.data(), unsigned(v.size()));
        return r.answers;
    };
    // The text comes from the test's Store, so the value stays usable after the lambda returns.
    auto name = [&](const char* n) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = evrespd::kRespName;
        v.rm_data_type = QV_CHAR_PTR;
        v.rm_value.ptr_char = s.text(n);
        return v;
    };
    // An accepted set answers no attribute.
    EXPECT_EQ(std::vector<std::string>{}, set({name("mine")})) << "its own name";
    EXPECT_EQ(
        std::vector<std::string>{"1 2636-017 The event response name \"other\" already exists.\n"},
        set({name("other")}));
    // The define after this one succeeds if the rename has released the old name as well as taken
    // the new one.
    EXPECT_EQ(std::vector<std::string>{}, set({name("renamed")}));
    define("mine", {ok});  // the old name is free again
    Action bad = ok;
    // Event types run from 1 to 3, so a set has to refuse this one with the same message as a
    // define.
    bad.eventType = 9;
    auto actions = Values(s, nullptr, {bad.build(s)});
    EXPECT_EQ(std::vector<std::string>{"3 2636-027 Structured Data number 0 for field "
                                       "\"EventType\" within the Actions attribute has an "
                                       "out-of-range value of 9.\n"},
              set(actions));
    rm_attribute_value_t variety{};
    variety.rm_attribute_id = evrespd::kRespVariety;
    variety.rm_data_type = QV_UINT32;
    rm_attribute_value_t nodes{};
    nodes.rm_attribute_id = evrespd::kRespNodeIDs;
    nodes.rm_data_type = QV_UINT64_ARRAY;
    // The values here hardly matter: both attributes are refused with 2636-005 because they cannot
    // be set after the define.
    nodes.rm_value.ptr_array = s.array({});
    for (const std::string& a : set({variety, nodes}))
        EXPECT_NE(std::string::npos, a.find("2636-005")) << a;
}

TEST_F(Queue, CancelWithAnEmptyQueueReturnsAtOnce) {
    // No event was queued, so there is no command to wait for. The 2 s bound leaves room for a
    // slow machine, and the steady clock is not moved by changes to the system time.
    const auto t0 = std::chrono::steady_clock::now();
    responses->cancelCmdThreads();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
