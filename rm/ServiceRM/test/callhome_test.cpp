// The call home of a serviceable event: the request text against golden
// files (the forms, the order, the cuts, the escaping, the EED paths), the
// request file and its hand-over to the agent's stand-in, a file system
// that fills up, and the decision over the event's call-home state in
// process with both control points.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "console_inproc.h"
#include "fixture.h"
#include "seCallHome.h"
#include "seEEDFiles.h"
#include "seModel.h"

namespace fs = std::filesystem;
using namespace srmfx;

namespace {

// Golden files are read from the source tree, so a run with QV_UPDATE_GOLDEN set rewrites them
// there.
const fs::path kGolden = fs::path(QV_SOURCE_DIR) / "rm/ServiceRM/test/golden/callhome";

// Binary mode keeps "\r" and "\n" as written, which the byte-for-byte comparisons need. A file
// that cannot be opened gives an empty string: agentRuns can poll a log that does not exist yet,
// and a missing golden file shows up as a mismatch.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One event's 19 values built in memory.
struct EventValues : Blocks {
    // Indexed by attribute id: the constructor gives v[id] the id of its own position, so callers
    // write v[SE_...] directly. Values that are not texts start as zero, so a list attribute holds
    // a null array pointer until list() sets it.
    rm_attribute_value_t v[SE_PERS_COUNT] = {};
    EventValues() {
        for (int id = 0; id < SE_PERS_COUNT; ++id) {
            v[id].rm_attribute_id = id;
            v[id].rm_data_type = sePersAttrs[id].dataType;
            if (v[id].rm_data_type == QV_CHAR_PTR) v[id].rm_value.ptr_char = text("");
        }
        set(SE_CallHomeCandidate, "Yes");
        set(SE_ErrLogLabel, "SCAN_ERROR_CHRP");
        set(SE_VYTName, "hmc1");
        set(SE_VYTId, "7310-C05*10ZZZZZ");
        v[SE_Variety].rm_value.val_uint32 = 3;
    }
    // Writes ptr_char without looking at the attribute's data type, so id must name a QV_CHAR_PTR
    // attribute.
    void set(int id, const std::string& s) { v[id].rm_value.ptr_char = text(s); }
    qv_array_t* strings(const std::vector<std::string>& l) {
        qv_array_t* a = array(unsigned(l.size()));
        for (size_t i = 0; i < l.size(); ++i) a->elements[i].ptr_char = text(l[i]);
        return a;
    }
    // Builds one list entry from its definition. The maps are keyed by field position and may be
    // sparse: a text field not named gets "", a text list not named gets an array of no elements,
    // and numbers get a fixed value. A key is ignored when its field's type does not match the
    // map, so a text given for a list field has no effect.
    qv_structured_data_t* entry(const sr_sd_def_t* def, unsigned fields,
                                const std::map<int, std::string>& texts,
                                const std::map<int, std::vector<std::string>>& lists) {
        qv_structured_data_t* e = sd(fields);
        for (unsigned f = 0; f < fields; ++f) {
            qv_structured_data_element_t& el = e->elements[f];
            el.data_type = def->fields[f].type;
            if (el.data_type == QV_CHAR_PTR)
                el.value.ptr_char = text(texts.count(int(f)) ? texts.at(int(f)) : "");
            if (el.data_type == QV_CHAR_PTR_ARRAY)
                el.value.ptr_array =
                    strings(lists.count(int(f)) ? lists.at(int(f)) : std::vector<std::string>{});
            if (el.data_type == QV_UINT32) el.value.val_uint32 = f == NF_ErrLogSeqNum ? 4711 : 1;
        }
        return e;
    }
    // Replaces the whole list of attribute id. The array holds the entries' pointers, not copies,
    // so an entry must live as long as the event. An empty vector gives an array of no elements,
    // which differs from the null pointer of a list never set.
    void list(int id, const std::vector<qv_structured_data_t*>& entries) {
        qv_array_t* a = array(unsigned(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) a->elements[i].ptr_sd = entries[i];
        v[id].rm_value.ptr_array = a;
    }
};

// A first node entry of an "OS" report from partition 1 with every text
// row filled.
std::map<int, std::string> osNode(const std::string& partition = "1") {
    // The partition goes into the id, both names, the network id and the last digit of the
    // creation time: "2" gives lpar2, host2.example, net2 and 10:00:02. It must be one digit for
    // the time to stay well formed. The remaining rows are equal for all partitions.
    return {{NF_ErrorClass, "OS"},
            {NF_DevMT, "9117-570"},
            {NF_DevMS, "10ABCDE"},
            {NF_ErrorCode, "B1xxE500"},
            {NF_ErrorText, "Processor failure"},
            {NF_ReportingLocCode, "U787A.001.AAAAAAA-P1"},
            {NF_PartitionId, partition},
            {NF_PartitionName, "lpar" + partition},
            {NF_HostName, "host" + partition + ".example"},
            {NF_OSType, "AIX"},
            {NF_OrigTimestamp, "12/30/2026 10:00:00"},
            {NF_ErrLogResource, "sysplanar0"},
            {NF_VNMNetworkID, "net" + partition},
            {NF_CreatedTimestamp, "12/30/2026 10:00:0" + partition}};
}

// NF_CecMT and NF_CecMS are kept the same length, a serial for each type. A case that changes one
// of them has to keep the other in step.
std::map<int, std::vector<std::string>> osLists() {
    return {{NF_CecMT, {"9117-570"}}, {NF_CecMS, {"10ABCDE"}}, {NF_Reserve04, {"7047-185", "CL1"}}};
}

// One row of the golden table: build fills a fresh EventValues, and name is also the stem of the
// golden file, so it must be unique. An empty checkStop is handed to the builder as a null
// pointer.
struct Case {
    const char* name;
    int type;
    std::function<void(EventValues&)> build;
    std::string checkStop;
};

// The location list has an empty text between two filled ones, so the golden files also pin down
// what an empty element in the middle gives.
void oneFru(EventValues& e) {
    e.list(SE_FRUList,
           {e.entry(seFruDef(), FF_COUNT,
                    {{FF_LocCode, "U1"},
                     {FF_PartNum, "P1"},
                     {FF_RecentlyReplaced, "Yes"},
                     {FF_PartNumReplaced, "P0"},
                     {FF_TimeReplaced, "12/29/2026"},
                     {FF_RefCode, "R1"},
                     {FF_LogicControllingMT, "9117-570"},
                     {FF_CCIN, "28D2"},
                     {FF_FRUSerialNumber, "YL1234"}},
                    {{FF_LocCodeV3, {"U1-C1", "", "U1-C2"}}, {FF_EnclosureMT, {"7311"}}})});
}

// The usual event: one node entry and one FRU. A case takes a copy from osNode() or osLists(),
// changes the fields it is about and passes it in, so its golden file differs from "no-eed" by
// that change alone.
void basic(EventValues& e, std::map<int, std::string> texts = osNode(),
           std::map<int, std::vector<std::string>> lists = osLists()) {
    e.list(SE_Nodes, {e.entry(seNodeDef(), NF_COUNT, texts, lists)});
    oneFru(e);
}

// One character longer than the text of "description-54", which takes the first 54 of these. The
// two cases stand on either side of the length at which the description is cut.
const std::string k55(55, 'd');

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"no-eed", CH_Normal, [](EventValues& e) { basic(e); }, ""},
        {"description-54", CH_Normal,
         [](EventValues& e) {
             auto t = osNode();
             t[NF_ErrorText] = k55.substr(0, 54);
             basic(e, t);
         },
         ""},
        {"description-55", CH_Normal,
         [](EventValues& e) {
             auto t = osNode();
             t[NF_ErrorText] = k55;
             basic(e, t);
         },
         ""},
        {"unknown-machine", CH_Normal,
         [](EventValues& e) {
             // 9406-520 with serial 10ABCDE is not a pair twoMachines() knows, while the entry's
             // NF_CecMT still names 9117-570: the device and its machine disagree here.
             auto t = osNode();
             t[NF_DevMT] = "9406-520";
             basic(e, t);
         },
         ""},
        {"cecmt-two", CH_Normal,
         [](EventValues& e) {
             auto l = osLists();
             l[NF_CecMT] = {"9117-570", "9119-590"};
             // The second type comes with an empty serial. 9119-590 is in the machine table, but
             // with 20FGHIJ, so the pair as given is unknown.
             l[NF_CecMS] = {"10ABCDE", ""};
             l[NF_CSPErrorCode] = {"B181"};
             basic(e, osNode(), l);
         },
         ""},
        {"three-partitions", CH_Normal,
         [](EventValues& e) {
             e.list(SE_Nodes, {e.entry(seNodeDef(), NF_COUNT, osNode("1"), osLists()),
                               e.entry(seNodeDef(), NF_COUNT, osNode("2"), osLists()),
                               e.entry(seNodeDef(), NF_COUNT, osNode("3"), osLists())});
             e.list(SE_FRUList, {});
         },
         ""},
        // The checkstop file first, then the event's own files; "EEDOnly".
        {"checkstop-os", CH_CheckStop,
         [](EventValues& e) {
             auto t = osNode();
             t[NF_PtrLocalEED1] = std::string(kEEDArea) + "/S_1.snap.pax.Z";
             basic(e, t);
             e.set(SE_PtrVytEED, std::string(kEEDArea) + "/S_1.PMap");
         },
         std::string(kEEDArea) + "/S_1.chkstop.pax.Z"},
        {"checkstop-ceccsp", CH_CheckStop,
         [](EventValues& e) {
             auto t = osNode();
             t[NF_ErrorClass] = "CECCSP";
             // The same path also goes to the builder as the checkstop argument, so the golden
             // file settles how a file that arrives by both ways is listed.
             t[NF_PtrLocalEED2] = std::string(kEEDArea) + "/S_2.chkstop.pax.Z";
             auto l = osLists();
             l[NF_CSPErrorText] = {"Service processor text", "second"};
             basic(e, t, l);
         },
         std::string(kEEDArea) + "/S_2.chkstop.pax.Z"},
        // No value forms a row of its own; paths outside the area are not
        // listed, those inside are listed canonical.
        {"hostile-values", CH_Normal,
         [](EventValues& e) {
             auto t = osNode();
             // Holds the row start, the separator and the row end of the request format. Copied
             // through unchanged it would open a second FDMachineSerial row, which the row count
             // in GoldenTable would find as 2 instead of 1.
             t[NF_ErrorText] = "\nFDMachineSerial<==>X<=;=>\r<=x";
             t[NF_PtrLocalEED1] = std::string(kEEDArea) + "/../../../etc/shadow";
             // Reduces to S_3.snap.pax.Z directly in the area, since "x/.." cancels out. The path
             // above climbs out of the area although it begins with its name, so comparing
             // prefixes alone could not tell the two apart.
             t[NF_PtrLocalEED2] = std::string(kEEDArea) + "/./x/../S_3.snap.pax.Z";
             t[NF_ErrorClass] = "ROZU";
             basic(e, t);
             e.set(SE_PtrVytEED, "/var/qv/cfg/qv_has.qkf");
             e.set(SE_SpecialHandling, "sh<==>1");
         },
         ""},
    };
    return all;
}

// Stands in for the machine table, so the request can be built without a control point. A type and
// serial are known only as a pair: 9117-570 with 20FGHIJ is not.
CecView twoMachines() {
    CecView v;
    v.known = [](const char* mt, const char* ms) {
        return (std::string(mt) == "9117-570" && std::string(ms) == "10ABCDE") ||
               (std::string(mt) == "9119-590" && std::string(ms) == "20FGHIJ");
    };
    v.machines = [] { return std::vector<std::string>{"9117-570_10ABCDE", "9119-590_20FGHIJ"}; };
    return v;
}

TEST(CallHomeRequest, GoldenTable) {
    const bool update = getenv("QV_UPDATE_GOLDEN") != nullptr;
    for (const Case& c : cases()) {
        EventValues e;
        c.build(e);
        const std::string got =
            buildCallHomeRequest(e.v, c.type, c.checkStop.empty() ? nullptr : c.checkStop.c_str(),
                                 twoMachines(), kEEDArea);
        const fs::path golden = kGolden / (std::string(c.name) + ".twl");
        // The temporary stream is closed at the end of this statement, so the next line reads the
        // complete file. In an update run that comparison therefore passes, and the checks of the
        // shared forms below are what can still fail.
        if (update) std::ofstream(golden, std::ios::binary) << got;
        EXPECT_EQ(readFile(golden), got) << c.name;
        // The forms every request shares.
        EXPECT_EQ(0u, got.find("\nFDMachineType<==>")) << c.name;
        // The row end is 5 characters long, so finding its last occurrence at size - 5 means that
        // the request ends with it, without even a newline after it.
        EXPECT_EQ(got.size() - 5, got.rfind("<=;=>")) << c.name;
        size_t rows = 0;
        for (size_t at = got.find("\nFDMachineSerial<==>"); at != std::string::npos;
             at = got.find("\nFDMachineSerial<==>", at + 1))
            ++rows;
        EXPECT_EQ(1u, rows) << c.name;
    }
}

TEST(CallHomeRequest, WithoutTheMachineTableNoMachineIsListed) {
    EventValues e;
    basic(e);
    // A default CecView has neither function set, so the builder has to manage without calling
    // them. The row is still written, with a single blank as its value.
    const std::string got = buildCallHomeRequest(e.v, CH_Normal, nullptr, CecView{}, kEEDArea);
    EXPECT_NE(std::string::npos, got.find("\nFDAdditionalMachine<==>\n <=;=>"));
}

// ---- the file and its hand-over -------------------------------------------------------------

std::vector<std::string> twlFiles(const fs::path& dir) {
    // The directory must exist, or the iterator throws. The order of the result is unspecified, so
    // callers that use an element first make sure there is exactly one.
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(dir))
        if (f.path().filename().string().rfind("TWL_", 0) == 0) out.push_back(f.path().string());
    return out;
}

TEST(CallHomeFile, ExclusiveNamesModeAndAFullFileSystem) {
    const fs::path dir = "/tmp/callhome-file";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A name that exists is skipped: the same seed draws the same first
    // number again.
    srandom(7);
    const std::string taken = dir.string() + "/TWL_" + std::to_string(random());
    std::ofstream(taken) << "agent's";
    srandom(7);
    // Under this umask a file created with 0644 would end up as 0600 (0644 & ~077). The check for
    // 0644 below thus proves that the mode does not depend on the caller's umask. The mask belongs
    // to the whole process, hence the restore right after the call.
    const mode_t old = umask(077);
    const std::string path = writeCallHomeFile("\nA<==>b<=;=>", dir.c_str());
    umask(old);
    ASSERT_FALSE(path.empty());
    EXPECT_NE(taken, path);
    EXPECT_EQ("agent's", readFile(taken));
    EXPECT_EQ("\nA<==>b<=;=>", readFile(path));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    // A file system too small for the request: nothing is left behind.
    const fs::path small = "/tmp/callhome-small";
    fs::create_directories(small);
    // Mounting needs the privileges of the sandbox. 64 KiB cannot fit into 8 KiB, so the write
    // fails after the file could already be created, which is the case where a partial file might
    // stay behind. The checks that follow are EXPECTs, so the unmount is reached even when they
    // fail.
    ASSERT_EQ(0, mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k")) << strerror(errno);
    EXPECT_EQ("", writeCallHomeFile(std::string(64 * 1024, 'x'), small.c_str()));
    EXPECT_TRUE(twlFiles(small).empty());
    umount(small.c_str());
}

// ---- the decision, in process ----------------------------------------------------------------

class Decision : public ConsoleInProcess {
  protected:
    void SetUp() override {
        // Must come first: it creates the directories below /var/vyt, which the next line iterates
        // over. Removing the log lets agentRuns count from zero in each test.
        ConsoleInProcess::SetUp();
        for (const std::string& f : twlFiles("/var/vyt")) fs::remove(f);
        fs::remove("/var/tolvane/calltwl.log");
        fs::remove_all("/var/tolvane/spool");
        fs::create_directories("/var/tolvane/spool");
    }

    // The event as the case has it: candidate, label, state, error class
    // and the checkstop file of a second node entry.
    void event(const char* candidate, const char* label, unsigned state, const char* errorClass,
               const char* checkStop, const char* ms = "10ABCDE") {
        auto t = osNode();
        t[NF_ErrorClass] = errorClass;
        auto l = osLists();
        l[NF_CecMS] = {ms};
        // Both node entries are alike except that the second alone carries the checkstop file, so
        // the decision has to look beyond the first entry to find it.
        auto second = t;
        if (checkStop) second[NF_PtrLocalEED2] = checkStop;
        values.list(SE_Nodes, {values.entry(seNodeDef(), NF_COUNT, t, l),
                               values.entry(seNodeDef(), NF_COUNT, second, l)});
        r->replaceMyValue(SE_Nodes, values.v[SE_Nodes].rm_value);
        qv_value_t v;
        v.ptr_char = values.text(candidate);
        r->replaceMyValue(SE_CallHomeCandidate, v);
        v.ptr_char = values.text(label);
        r->replaceMyValue(SE_ErrLogLabel, v);
        v.val_uint32 = state;
        r->replaceMyValue(SE_CalledHome, v);
    }
    void switches(const char* ms, bool callHome, bool notify) {
        // The result is used unchecked, so ms must be one of the serials SetUp added, 10ABCDE or
        // 20FGHIJ.
        CECState* c = gkt->findCEC("9117-570", ms);
        c->callHome = callHome;
        c->survNotify = notify;
    }
    // The agent's stand-in runs detached: its log line is waited for.
    std::vector<std::string> agentRuns(size_t expected) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            // The whole log is read again on each round, so the lines of the round before are
            // dropped. At the deadline whatever is there is returned, so the caller has to check
            // the count itself.
            lines.clear();
            std::istringstream log(readFile("/var/tolvane/calltwl.log"));
            for (std::string l; std::getline(log, l);) lines.push_back(l);
            if (lines.size() >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return lines;
    }

    EventValues values;
};

TEST_F(Decision, Table) {
    const std::string scan = std::string(kEEDArea) + "/S_9.chkstop.pax.Z";
    struct Row {
        const char* what;
        const char* candidate;
        const char* label;
        unsigned state;
        const char* errorClass;
        const char* checkStop;
        const char* ms;
        bool callHome, notify;
        // A result of 1 does not imply a request: with surveillance notification off the call
        // returns 1, writes nothing and leaves the state at 0. The state can also skip a step:
        // with the checkstop file there at once it goes from 0 to 2 in one call, with an ordinary
        // request.
        int result;
        unsigned stateAfter;
        int requestType;  // -1 none
    } const rows[] = {
        {"lower-case yes", "yes", "X", 0, "OS", nullptr, "10ABCDE", true, true, 1, 1, 0},
        {"Y is no candidate", "Y", "X", 0, "OS", nullptr, "10ABCDE", true, true, 0, 0, -1},
        {"state 1, no checkstop", "Yes", "X", 1, "OS", nullptr, "10ABCDE", true, true, 0, 1, -1},
        {"state 2", "Yes", "SCAN_ERROR_CHRP", 2, "OS", scan.c_str(), "10ABCDE", true, true, 0, 2,
         -1},
        {"checkstop, state 1, no file", "Yes", "SCAN_ERROR_CHRP", 1, "OS", nullptr, "10ABCDE", true,
         true, 0, 1, -1},
        {"checkstop, state 1, a file", "Yes", "SCAN_ERROR_CHRP", 1, "OS", scan.c_str(), "10ABCDE",
         true, true, 1, 2, 1},
        {"checkstop with its file at once", "Yes", "SCAN_ERROR_CHRP", 0, "OS", scan.c_str(),
         "10ABCDE", true, true, 1, 2, 0},
        {"call home off", "Yes", "X", 0, "OS", nullptr, "10ABCDE", false, true, 0, 0, -1},
        {"unknown machine counts as on", "Yes", "X", 0, "OS", nullptr, "99UNKNOWN", false, false, 1,
         1, 0},
        {"surveillance, notification on", "No", "X", 0, "survalnc", nullptr, "10ABCDE", false, true,
         1, 0, 0},
        {"surveillance, notification off", "Yes", "X", 0, "SURVALNC", nullptr, "10ABCDE", true,
         false, 1, 0, -1},
    };
    // Counts the rows that made a request. The log is not cleared between rows, so it must hold
    // exactly this many lines after each of them. An agent started by a row that should make none
    // would be a line too many at a later request.
    size_t runs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::string& f : twlFiles("/var/vyt")) fs::remove(f);
        // The switches are always those of 10ABCDE. In the row with serial 99UNKNOWN both are off
        // and the call home still happens, which shows that the unknown machine does not take them
        // from another one.
        switches("10ABCDE", row.callHome, row.notify);
        event(row.candidate, row.label, row.state, row.errorClass, row.checkStop, row.ms);
        EXPECT_EQ(row.result, r->doCallHome(1));
        EXPECT_EQ(row.stateAfter, r->getCalledHome());
        const std::vector<std::string> files = twlFiles("/var/vyt");
        if (row.requestType < 0) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(1u, files.size());
        const std::string text = readFile(files[0]);
        EXPECT_EQ(row.requestType == 1, text.find("\nEEDOnly<==>Yes<=;=>") != std::string::npos);
        // The checkstop file of a later node entry is listed by the
        // checkstop request alone.
        EXPECT_EQ(row.requestType == 1, text.find(" " + scan + "\n") != std::string::npos) << text;
        // Waiting here also keeps the rows apart: the next one deletes the TWL files, which the
        // detached agent may still need until it has logged its run.
        const std::vector<std::string> log = agentRuns(++runs);
        ASSERT_EQ(runs, log.size());
        EXPECT_EQ("[-f][" + files[0] + "]", log.back());
        // What the agent was handed is what was written.
        EXPECT_EQ(text, readFile(fs::path("/var/tolvane/spool") / fs::path(files[0]).filename()));
    }
}

// A request that cannot be written whole leaves no file, starts no agent
// and keeps the state.
TEST_F(Decision, AFullFileSystemMovesNothing) {
    event("Yes", "X", 0, "OS", nullptr);
    // The mount hides the real /var/vyt with all it holds until the unmount below, so the event is
    // set up before it.
    ASSERT_EQ(0, mount("tmpfs", "/var/vyt", "tmpfs", 0, "size=4k")) << strerror(errno);
    // One page holds the request; a filler leaves no room for it.
    { std::ofstream("/var/vyt/filler") << std::string(4096, 'f'); }
    EXPECT_EQ(0, r->doCallHome(0));
    EXPECT_TRUE(twlFiles("/var/vyt").empty());
    umount("/var/vyt");
    EXPECT_EQ(0u, r->getCalledHome());
    // SetUp removed the log, so its existence here would mean that this test started an agent.
    EXPECT_FALSE(fs::exists("/var/tolvane/calltwl.log"));
}

}  // namespace
