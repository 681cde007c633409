// Packet test scripts run by the real fabricd on a generated fabric of the
// simulator: "vnmtest.in" written into the log directory, the run started
// with request 183 over TCP 9293 (once through -c), "vnmtest.out" compared
// with golden files and the simulator's request log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extclient.h"
#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/mp_regs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* SCENARIO = "/tmp/fabricd_pkttbl.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr const char* SCRIPT = "/var/vyt/log/vnmtest.in";
constexpr const char* OUT = "/var/vyt/log/vnmtest.out";
constexpr const char* ROUTES = "/var/vyt/log/vnmtest.routes.in";
constexpr const char* PATHS = "/var/vyt/log/vnmtest.paths.in";
constexpr const char* RECOV = "/var/vyt/log/VNM_Recov.log";
constexpr const char* FINISH = ">>> PktTbl finished command execution <<<";
constexpr unsigned F = fabricgen::kSwitchFrame;
const std::string SEP = "\n" + std::string(74, '-') + "\n";

// Appends `what` to the first line that starts with `head`.
void append_to_line(std::string& text, const std::string& head, const std::string& what) {
    const size_t at = text.find("\n" + head);
    ASSERT_NE(at, std::string::npos) << head;
    text.insert(text.find('\n', at + 1), what);
}

class PktTblLive : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    void start_sim(const std::string& cec_state = "window") {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 1;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {cec_state};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        // The texts and words the reports read: the frame's EEPROM, the
        // CEC's serial number, firmware name and handler mask.
        std::string scn = slurp(SCENARIO);
        ASSERT_NO_FATAL_FAILURE(append_to_line(scn, "bpa ", " mtms=9458-100*F001001"));
        ASSERT_NO_FATAL_FAILURE(
            append_to_line(scn, "csp ", " serial=10ABCDE firmware=FW860.20 handler=0x9abc"));
        std::string err;
        sim = simulator_on(scn, &err);
        ASSERT_TRUE(sim) << err;
    }

    void start(const std::vector<std::string>& args = {}, const std::string& scale = "0.01") {
        ASSERT_NO_FATAL_FAILURE(start_sim());
        daemon.start(args, scale);
        if (!args.empty()) return;
        ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
        ASSERT_TRUE(eventually([] {
            extcall::Conn c;
            return c.open();
        }));
        // The CEC's tables written and its window closed: no table request
        // of the initialisation comes between a fault and a script's request.
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : sim->request_log())
                if (r.msgtype == CSP_ENDDOWNLOAD && r.replied_ms >= 0) return true;
            return false;
        }));
    }

    // Runs a script through request 183 and returns its output file.
    std::string run(const std::string& script) {
        std::ofstream(SCRIPT, std::ios::trunc) << script;
        fs::remove(OUT);
        extcall::Request r;
        r.code = VN_SYS_SCRIPT;
        auto a = extcall::call(r, extcall::ms(20000));
        EXPECT_TRUE(a.has_value()) << daemon.out_text();
        EXPECT_TRUE(eventually([] { return slurp(OUT).find(FINISH) != std::string::npos; }))
            << slurp(OUT);
        return slurp(OUT);
    }

    Daemon daemon;
    std::unique_ptr<hwsim::Simulator> sim;
};

// The requests of one type that the system task (queue 6) sent: the
// initialisation goes on beside the scripts.
std::vector<hwsim::RequestRecord> log_of(hwsim::Simulator& sim, uint8_t type) {
    std::vector<hwsim::RequestRecord> v;
    for (const auto& r : sim.request_log())
        if (r.msgtype == type && r.queue == 6) v.push_back(r);
    return v;
}

size_t requests_of(hwsim::Simulator& sim, uint8_t type) { return log_of(sim, type).size(); }

size_t count_text(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// ------------------------------------------------------------------ control keywords

TEST_F(PktTblLive, ControlKeywordsMatchTheGoldenFiles) {
    start();
    // In order: "loop0-again" is the run after "LOOP 0" in the same daemon.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"stop", "STOP\n"},
        {"set", "SET 10 20\nSET 1234 1ff 13\nSET 1 2 zz 3\nset 1 2\n"},
        {"loop3", "LOOP 3\nSET 1 2\n"},
        {"loop0", "LOOP 0\nSET 1 2\n# a comment\n"},
        {"loop0-again", "SET 1 2\n"},
        {"endian", "ENDIAN 0 1 2 3 4 5 6 7 8\n"},
        {"sleep", "SLEEP 1\n"},
        {"blank", "\n \t \nSET 5 6\n\nSET 7 8"},
        {"queue", "QUEUE 0 2\nQUEUE 7 2\nQUEUE 9 2\nQUEUE 2 a0\n"},
        {"needs",
         "SLEEP\nLOOP\nQUEUE 1\nENDIAN 0 1 2 3 4 5 6 7\nJREAD\nJWRITE 10 9\n"
         "JMULTI 1 2 3 4 5 6 7 8\nSWRITE 1\nSMASK 1 2 3\nSMASK 1 2 3 4 5\n"
         "TWRITE 5 0\nTWRITE 7 0 10\nTREAD 5 0\nBPARAW\nSMACSP 2 1\nSWATTN 1 2 3\n"},
    };
    const std::vector<uint8_t> refused = {
        DCA_SWJTAGREAD, DCA_SWJTAGWRITE, DCA_SWJTAGMULTI, CSP_ACCESSSCOMREG,
        CSP_WRITETBL,   CSP_READTBL,     HS_RAW};
    std::map<uint8_t, size_t> sent_before;
    for (uint8_t type : refused) sent_before[type] = requests_of(*sim, type);
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        const auto began = std::chrono::steady_clock::now();
        std::string got = run(script);
        // "SLEEP" blocks the system task for its (unscaled) seconds.
        if (name == "sleep") {
            EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
        }
        const std::string golden = std::string(PKTTBL_GOLDEN) + "/" + name + ".out";
        // QV_UPDATE_GOLDEN=1 rewrites the golden files from this run.
        if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << got;
        EXPECT_EQ(got, slurp(golden)) << got;
    }
    // Nothing of a refused line reached the hardware.
    for (uint8_t type : refused) EXPECT_EQ(requests_of(*sim, type), sent_before[type]) << int(type);
    EXPECT_EQ(count_in(VNM_Glob::LOG_PATH, "SYS_TASK: PktTbl is executing command SET 3 times"),
              1u);
    // "QUEUE 2 a0" reached the recovery task, which knows no such message.
    EXPECT_TRUE(eventually([] {
        return count_in(RECOV, "Unrecognized message type of VN_INTERNAL");
    })) << slurp(RECOV);
}

// ------------------------------------------------------------------ request keywords

struct RequestRow {
    const char* line;  // after "SET" of a switch board or of the CEC
    bool cec;
    uint8_t type;    // the request the simulator sees
    const char* ok;  // the last line of the report
};

const RequestRow kRows[] = {
    {"JREAD 31", false, DCA_SWJTAGREAD, "Jtag Read OK "},
    {"JWRITE 10 9 5", false, DCA_SWJTAGWRITE, "Jtag Write OK"},
    {"JWRITES 10 5", false, DCA_SWJTAGWRITE, "Jtag Write OK"},
    {"JMULTI 10 1 2 3 4 5 6 7 8", false, DCA_SWJTAGMULTI, "Jtag Multi OK"},
    {"RISER", false, DCA_RISERINVENTORY, "DCA Riser Inventory OK"},
    {"READFSM", false, DCA_READFSM, "DCA Read FSM OK"},
    {"WRITEFSM", false, DCA_WRITEFSM, "DCA Write FSM OK"},
    {"DCARESET", false, DCA_RESET, "DCA Reset OK"},
    {"SWSTAT", false, DCA_SWITCHPOWERSTATUS, "Switch Power Status OK"},
    {"ATTNCHECK", false, DCA_ATTNSUPPORT, "Attn Support OK"},
    {"ATTNLIST", false, DCA_ATTNLIST, "Attn List OK"},
    {"ATTNGET", false, DCA_ATTNGETSTATE, "Attn Get State OK"},
    {"ATTNSET 1", false, DCA_ATTNSETSTATE, "Attn Set State OK"},
    {"LEDCHECK", false, DCA_LEDSUPPORT, "Led Support OK"},
    {"LEDLIST 0", false, DCA_LEDLIST, "Led List OK"},
    {"LEDGET", false, DCA_LEDGETSTATE, "Led Get State OK"},
    {"LEDSET 1", false, DCA_LEDSETSTATE, "Led Set State OK"},
    {"GETBPAFRAME 13e9", false, BPA_GETFRAME, "BPA Get Frame Number thru vport 13e9 OK"},
    {"SETBPAFRAME 13e9 3e9", false, BPA_SETFRAME, "BPA Set Frame Number OK"},
    {"BPAFRU", false, BPA_GETDOWNLOADABFRUS, "BPA Get Downloadable Frus OK"},
    {"FRUINFO 1", false, BPA_GETFRUINFO, "BPA Get FRU Infomation OK"},
    {"EEREAD 1", false, BPA_READEEPROM, "Read SEEPROM data from FRU OK"},
    {"PWROFF", false, BPA_POWEROFFBOUNDRY, "BPA Power Off Boundry OK"},
    {"PWRON", false, BPA_POWERONBOUNDRY, "BPA Power On Boundry OK"},
    {"VOLTS 1 1", false, BPA_READVOLTAGEVOLTS, "BPA Read Voltage Volts OK"},
    {"CURRENT 1 1", false, BPA_READVOLTAGECURRENT, "BPA Read Voltage Current OK"},
    {"ENVIRONMENTAL 1", false, BPA_GETENVIRONMENTAL, "BPA Get Environmentals OK"},
    {"BPARAW 64", false, HS_RAW, "BPA Raw packet OK"},
    {"CECNAME", true, HS_RAW, "CEC Get Name OK"},
    {"CECMTMS", true, CSP_GETCECMTMS, "CEC Get MTMS OK"},
    {"CECLOC", true, CSP_GETCECLOCATIONCODE, "CEC Get Location Code OK"},
    {"SMALINK", true, CSP_GETSMALINKINFO, "CEC Get SMA Link Info OK"},
    {"VNMINFO", true, CSP_GETVNMINFO, "CEC Get VNM Info OK"},
    {"GETSMAFRAME 2001", true, CSP_GETFRAMENUMBER, "CEC Get SMA Frame Number OK"},
    {"SETSMAFRAME 2001 1", true, CSP_SETFRAMENUMBER, "CEC Set SMA Frame Number OK"},
    {"SMAVPD 0", true, CSP_GETSMAVPD, "CSP Get Sma Vpd OK"},
    {"RESETSMA 1", true, CSP_RESETSMA, "CSP Reset Sma OK"},
    {"CSPINFO", true, CSP_GETSYSINFO, "Get CSP Extended Info OK"},
    {"CECTOD", true, CSP_GETCECTOD, "CEC Get Time of Day OK"},
    {"TRACELOG", true, CSP_GETTRACELOG, "CEC Get Command Trace Log OK"},
    {"POLLFREQ", true, CSP_GETPOLLFREQ, "CEC Get Vyt Polling Frequencey OK"},
    {"VERIFYLINK 1 0", true, CSP_VERIFYLINK, "CSP Verify Link OK"},
    {"TXSERVICEPACKET 1 0", true, CSP_SENDSERVICEPACKET, "CSP Send Service Packet OK"},
    {"RXSERVICEPACKET 1", true, CSP_RECEIVESERVICEPACKET, "CSP Receive Service Packet OK"},
    {"TSIZE 3", true, CSP_GETFILESIZE, "CSP Table Get filesize OK"},
    {"TROPEN 4", true, CSP_OPENREADTABLE, "CSP Table Open Read OK"},
    {"TWOPEN 7 0 10", true, CSP_OPENWRITETABLE, "CSP Table Open Write OK"},
    {"TREAD 4 10 8", true, CSP_READTBL, "CSP Table Read OK"},
    {"TWRITE 7 0 8 12345678", true, CSP_WRITETBL, "CSP Table Write OK"},
    {"TCLOSE 7", true, CSP_CLOSETBL, "CSP Table Close OK"},
    {"TERROR 1", true, CSP_GETSMAERRORFILE, "CSP Get SMA Errors File Ids OK"},
    {"SREAD 0 20000", true, CSP_ACCESSSCOMREG, "CSP SCOM Read OK"},
    {"SWRITE 1 20000 1 80000000", true, CSP_ACCESSSCOMREG, "CSP SCOM Write OK"},
    {"SMASK 0 20000 ff 0 ffffffff ff", true, CSP_ACCESSSCOMREG, "CSP SCOM RWM OK"},
    {"EREAD", true, CSP_READNOTIFICATIONSTATUS, "CSP Read Notification Status OK"},
    {"EGET", true, CSP_GETEVENTNOTIFICATION, "CSP Get Notification Settings OK"},
    {"ESET 1 1", true, CSP_SETEVENTNOTE, "CSP Set Notification Settings OK"},
    {"ECLEAR 1 1", true, CSP_CLEARNOTE, "CSP Clear Notification Event OK"},
    {"FGET", true, CSP_VNMGETEVENT, "CSP Get VNM Notification Settings OK"},
    {"FSET 1 1", true, CSP_VNMSETEVENT, "CSP Set VNM Notification Settings OK"},
    {"CSPRAW 1 1 50", true, HS_RAW, "CSP Raw packet OK"},
};

// The rows' lines, those of the switch board after "SET" of the board, then
// those of the CEC after "SET" of the CEC.
template <class Rows>
std::string board_then_cec(const Rows& rows) {
    std::string script = "SET 3e9 1\n";
    for (const RequestRow& r : rows)
        if (!r.cec) script += std::string(r.line) + "\n";
    script += "SET 1 1\n";
    for (const RequestRow& r : rows)
        if (r.cec) script += std::string(r.line) + "\n";
    return script;
}

TEST_F(PktTblLive, EachRequestKeywordSendsOneRequestAndReportsItsReply) {
    start();
    const std::string script = board_then_cec(kRows) + "STOP\n";
    // Per request type, the frames of the requests the rows send: the
    // board's or the CEC's, as "SET" named them.
    std::map<uint8_t, std::multiset<int>> want;
    std::map<uint8_t, size_t> before;
    for (const RequestRow& r : kRows) {
        want[r.type].insert(r.cec ? 1 : int(F));
        before[r.type] = requests_of(*sim, r.type);
    }
    std::string out = run(script);
    for (const auto& [type, frames] : want) {
        const auto sent = log_of(*sim, type);
        std::multiset<int> got;
        for (size_t i = before[type]; i < sent.size(); ++i) got.insert(sent[i].frame);
        EXPECT_EQ(got, frames) << int(type);
    }
    // Each report follows its own operation line, after the reply's dump,
    // and no reply wait failed.
    for (const RequestRow& r : kRows) {
        SCOPED_TRACE(r.line);
        size_t op = out.find(std::string("Operation: ") + r.line);
        ASSERT_NE(op, std::string::npos) << out;
        size_t end = out.find(SEP, op);
        std::string section = out.substr(op, end + 1 - op);
        const size_t ok = section.find(std::string("\n") + r.ok + "\n");
        EXPECT_NE(ok, std::string::npos) << section;
        EXPECT_LT(section.find("MSG DUMP START"), ok) << section;
    }
    EXPECT_EQ(count_text(out, "SYS_TASK: TIMEOUT"), 0u);
    EXPECT_EQ(count_text(out, "SYS_TASK: Received an unexpected reply"), 0u);
}

// Every keyword that takes numbers, given one number too few (all ones):
// the text that follows its operation line, up to the separator.
struct ShortLine {
    std::string line;
    std::string then;
};

std::vector<ShortLine> short_lines() {
    std::vector<ShortLine> v;
    const std::pair<const char*, int> needs[] = {
        {"SLEEP", 1},         {"QUEUE", 2},       {"ENDIAN", 9},          {"JREAD", 1},
        {"JWRITE", 3},        {"JWRITES", 2},     {"JMULTI", 9},          {"ATTNSET", 1},
        {"LEDLIST", 1},       {"LEDSET", 1},      {"GETBPAFRAME", 1},     {"SETBPAFRAME", 2},
        {"FRUINFO", 1},       {"EEREAD", 1},      {"VOLTS", 2},           {"CURRENT", 2},
        {"ENVIRONMENTAL", 1}, {"GETSMAFRAME", 1}, {"SETSMAFRAME", 2},     {"SMAVPD", 1},
        {"RESETSMA", 1},      {"VERIFYLINK", 2},  {"TXSERVICEPACKET", 2}, {"RXSERVICEPACKET", 1},
        {"TSIZE", 1},         {"TROPEN", 1},      {"TWOPEN", 3},          {"TREAD", 3},
        {"TWRITE", 3},        {"TCLOSE", 1},      {"TERROR", 1},          {"SREAD", 2},
        {"SWRITE", 2},        {"ESET", 2},        {"ECLEAR", 2},          {"FSET", 2},
        {"BPARAW", 1}};
    auto ones = [](int n) {
        std::string a;
        for (int i = 0; i < n; ++i) a += " 1";
        return a;
    };
    for (const auto& [kw, n] : needs)
        v.push_back(
            {kw + ones(n - 1), std::string(kw) + " needs " + std::to_string(n) + " arguments\n"});
    // Those that judge their own lines.
    v.push_back({"SMASK 1 1 1", "SMASK needs 4 or 6 arguments\n"});
    v.push_back(
        {"TWRITE 7 0 10", "TWRITE args. fileid=7 offset=0 size=16\nTWRITE needs 4 arguments\n"});
    // "SET" keeps what it has.
    v.push_back({"SET 5", "Frame - 1 Cage - 1\n"});
    // The simulated alerts queue nothing and write nothing.
    v.push_back({"SWATTN 1 1 1", ""});
    for (const char* kw : {"SMAVNM", "SMACSP", "NONSMA", "SMASTOP", "CHKSTOP", "MPFATAL"})
        v.push_back({kw + ones(2), ""});
    return v;
}

TEST_F(PktTblLive, EveryKeywordWithTooFewNumbersIsRefusedAndSendsNothing) {
    start();
    const std::vector<ShortLine> rows = short_lines();
    // "LOOP" writes no separator line; "CSPRAW" takes any count and its
    // builder hands a packet under three bytes back at once with code 10.
    std::string script = "SET 1 1\nLOOP\nCSPRAW 1 1\n";
    for (const ShortLine& r : rows) script += r.line + "\n";
    // The recovery queue is first in, first out: once this is traced, any
    // alert queued before it would have been too.
    script += "QUEUE 2 a0\nSTOP\n";
    auto script_requests = [&] {
        size_t n = 0;
        for (const auto& r : sim->request_log()) n += r.queue == 6;
        return n;
    };
    const char* alerts[] = {"AC_SMAVNMERROR",  "AC_SMACSPERROR",  "AC_CECRECOVERED",
                            "AC_CECCHECKSTOP", "AC_SMACHECKSTOP", "AD_SWITCHCHIPATTENTION"};
    std::map<std::string, size_t> alerts_before;
    for (const char* a : alerts) alerts_before[a] = count_in(RECOV, a);
    const size_t internal = count_in(RECOV, "Unrecognized message type of VN_INTERNAL");
    const size_t sent = script_requests();

    const std::string out = run(script);
    const std::string hyphens(74, '-');
    EXPECT_NE(out.find("Operation: LOOP \nLOOP needs 1 arguments\nOperation: CSPRAW"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Operation: CSPRAW 1 1 \nCSP Raw packet size 2\n"
                       "SYS_TASK: Received an error returncode = 10\n"),
              std::string::npos)
        << out;
    for (const ShortLine& r : rows) {
        SCOPED_TRACE(r.line);
        const std::string op = "Operation: " + r.line + " \n";
        const size_t at = out.find(op);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at + op.size(), r.then.size() + hyphens.size()), r.then + hyphens);
    }
    EXPECT_TRUE(eventually(
        [&] { return count_in(RECOV, "Unrecognized message type of VN_INTERNAL") > internal; }));
    for (const char* a : alerts) EXPECT_EQ(count_in(RECOV, a), alerts_before[a]) << a;
    EXPECT_EQ(script_requests(), sent);
}

// A backup's adapter-table clearing on a CEC that has IPLed takes a use of
// the CEC's window without asking for it and gives it back ending nothing:
// the CEC stays IPL-ready, listed with its microcode level (it went on
// waiting for the answer to a begin never sent, out of the list for good).
TEST_F(PktTblLive, ABackupsTableClearingLeavesAnIpledCecListed) {
    ASSERT_NO_FATAL_FAILURE(start_sim("past"));
    OtherConsole other;
    ASSERT_TRUE(other.register_as(0x0A010203));
    ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));
    daemon.start({});
    auto listed = [] {
        extcall::Request r;
        r.code = EXT_LIST_UCODE;
        auto a = extcall::call(r, extcall::ms(20000));
        return a.has_value() && a->data.size() >= 16 && a->data[0] == 1;
    };
    ASSERT_TRUE(eventually(listed)) << slurp(INIT_LOG) << daemon.out_text();
    const std::string out = run("SET 1 1\nCLEARLIDS\nSTOP\n");
    EXPECT_EQ(out.find("not available"), std::string::npos) << out;
    // A backup asks the CEC for no window and ends none.
    for (const auto& r : sim->request_log())
        EXPECT_TRUE(r.msgtype != CSP_BEGINDOWNLOAD && r.msgtype != CSP_ENDDOWNLOAD) << r.msgtype;
    EXPECT_TRUE(listed()) << lines_both(INIT_LOG, "CecStates::", "f1-1");
}

// On a backup manager the master-only keywords get their request back at
// once with return code 3 and still write their report; "SREAD" is sent.
TEST_F(PktTblLive, OnABackupTheMasterOnlyKeywordsGetCodeThreeAndStillReport) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    OtherConsole other;
    ASSERT_TRUE(other.register_as(0x0A010203));
    ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));
    daemon.start({});
    ASSERT_TRUE(eventually([] {
        return count_in(VNM_Glob::LOG_PATH, "VNM operating as a backup Network Manager.") > 0;
    })) << slurp(VNM_Glob::LOG_PATH);
    ASSERT_TRUE(eventually([] {
        extcall::Conn c;
        return c.open();
    }));
    const std::set<std::string> master_only = {
        "JWRITE", "JWRITES", "JMULTI", "WRITEFSM", "DCARESET", "SETSMAFRAME", "RESETSMA", "TWOPEN",
        "TWRITE", "TCLOSE",  "SWRITE", "SMASK",    "ESET",     "ECLEAR",      "FSET"};
    auto keyword = [](const RequestRow& r) {
        const std::string l = r.line;
        return l.substr(0, l.find(' '));
    };
    std::vector<RequestRow> rows;
    for (const RequestRow& r : kRows)
        if (master_only.count(keyword(r)) != 0) rows.push_back(r);
    ASSERT_EQ(rows.size(), master_only.size());
    const std::string out = run(board_then_cec(rows) + "SREAD 0 20000\nSTOP\n");
    for (const RequestRow& r : rows) {
        SCOPED_TRACE(r.line);
        const size_t op = out.find(std::string("Operation: ") + r.line);
        ASSERT_NE(op, std::string::npos) << out;
        const std::string section = out.substr(op, out.find(SEP, op) + 1 - op);
        EXPECT_NE(section.find("SYS_TASK: Received an error returncode = 3\n"), std::string::npos)
            << section;
        EXPECT_NE(section.find(std::string("\n") + r.ok + "\n"), std::string::npos) << section;
        if (r.type != CSP_ACCESSSCOMREG) {
            EXPECT_EQ(requests_of(*sim, r.type), 0u);
        }
    }
    // Only the read went to the hardware.
    EXPECT_EQ(requests_of(*sim, CSP_ACCESSSCOMREG), 1u);
    const size_t read = out.find("Operation: SREAD 0 20000");
    ASSERT_NE(read, std::string::npos);
    EXPECT_EQ(out.find("returncode = 3", read), std::string::npos) << out;
    EXPECT_NE(out.find("CSP SCOM Read OK", read), std::string::npos) << out;
}

// ------------------------------------------------------------------ reports

TEST_F(PktTblLive, ReportsReadTheirRepliesAndTablesAreBounded) {
    start();
    std::ofstream(ROUTES) << "1 2 3\nsub 2\n"
                          << "1122334455667788 2 3\n"
                          << "sub 3\n99\n";
    std::ofstream(PATHS) << "a b\nmark\nc\n";
    std::string out =
        run("SET 3e9 1\nJREAD 31\nJWRITE 10 9 5\nSET 3e9 ff\nEEREAD 1\n"
            "SET 1 1\nSWRITE 1 20000 1 80000000\nSMASK 1 20000 3 4\n"
            "SMASK 1 20000 0 3 0 4\nSMASK 1 20000 1 2 3\n"
            "CECNAME\nCECMTMS\nCECLOC\nESET 12345678 0\nEGET\n"
            "TROPEN 5\nTREAD 5 0 10\nTROPEN 4\nTREAD 4 10 6\n"
            "TWRITE 5 0 400 2\nTWRITE 6 0 18\nSTOP\n");
    // JTAG: one read of 0x31 for every chip, the write to chip 9 selects none.
    auto jr = log_of(*sim, DCA_SWJTAGREAD);
    ASSERT_FALSE(jr.empty());
    // The DCA packet's chip-select byte (byte 8), hexadecimal in the log.
    EXPECT_EQ(jr.back().payload.substr(16, 2), "ff") << jr.back().payload;
    auto jw = log_of(*sim, DCA_SWJTAGWRITE);
    ASSERT_EQ(jw.size(), 1u);
    EXPECT_EQ(jw.back().payload.substr(16, 2), "00") << jw.back().payload;
    EXPECT_NE(out.find("Sys_Task is decoding a JTag read reply: \nJtag Read OK \n"),
              std::string::npos);
    // SCOM: the write's data, the masks of four and six numbers; five send nothing.
    auto scom = log_of(*sim, CSP_ACCESSSCOMREG);
    ASSERT_EQ(scom.size(), 3u);
    EXPECT_NE(scom[0].payload.find("0000000180000000"), std::string::npos) << scom[0].payload;
    EXPECT_NE(scom[1].payload.find("00000000000000030000000000000004"), std::string::npos)
        << scom[1].payload;
    EXPECT_NE(scom[2].payload.find("00000000000000030000000000000004"), std::string::npos)
        << scom[2].payload;
    EXPECT_EQ(count_text(out, "SCOM Data: "), 3u);
    EXPECT_NE(out.find("SCOM Data: [0][0][0][1][80][0][0][0]\nCSP SCOM Write OK"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SMASK needs 4 or 6 arguments"), std::string::npos);
    // The texts and words of the replies, from the simulator's state (the
    // reply dumps leave the stream hexadecimal).  The EEPROM text starts at
    // data byte 2: the frame's image "9458-100F001001" without its "94".
    for (const char* line :
         {"EPROM DATA - 58-100F001001\nRead SEEPROM data from FRU OK\n",
          "CEC Name FW860.20\nCEC Get Name OK\n",
          "Machine 8155-412, S/N 10ABCDE\nCEC Get MTMS OK\n",
          "Location Code U8155.1-P1\nCEC Get Location Code OK\n",
          "Event Notification : 12345678 Handler Mask : 9abc\nCSP Get Notification Settings OK\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // Route table read: two words; another table: the size and one word.
    size_t tr = out.find("Operation: TREAD 5 0 10");
    ASSERT_NE(tr, std::string::npos);
    EXPECT_EQ(count_text(out.substr(tr, out.find(SEP, tr) - tr), "\n0x"), 2u);
    size_t t7 = out.find("Operation: TREAD 4 10 6");
    ASSERT_NE(t7, std::string::npos);
    std::string s7 = out.substr(t7, out.find(SEP, t7) - t7);
    EXPECT_NE(s7.find("Data: size=6\n10 - 0x"), std::string::npos) << s7;
    // Route table write: the words after "sub 2", at 0x4000, big-endian.
    auto tw = log_of(*sim, CSP_WRITETBL);
    ASSERT_EQ(tw.size(), 2u);
    EXPECT_NE(tw[0].payload.find("00000005000040000000040011223344556677880000000000000002"),
              std::string::npos)
        << tw[0].payload;
    EXPECT_NE(out.find("Route subtable=2\n"), std::string::npos);
    EXPECT_NE(out.find("Saw a sub fudge=2 new offset=16384\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Number of routes=3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Real Offset=16384\n"), std::string::npos) << out;
    // Path table write: marker words skipped, every number stored, no offset change.
    EXPECT_NE(tw[1].payload.find("000000060000000000000018000000000000000a000000000000000b"
                                 "000000000000000c"),
              std::string::npos)
        << tw[1].payload;
    EXPECT_NE(out.find("Saw a mark\n"), std::string::npos) << out;
    EXPECT_NE(out.find("First path=0xa\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Number of paths=3\n"), std::string::npos) << out;

    // 200 words of subtable 0: 128 go, 72 are counted as dropped.
    {
        std::ofstream r(ROUTES);
        for (int i = 0; i < 200; ++i) r << std::hex << i + 1 << "\n";
    }
    // Without a path file the line sends nothing.
    std::filesystem::remove(PATHS);
    out = run("SET 1 1\nTWRITE 5 0 800 0\nTWRITE 6 0 8\nSTOP\n");
    tw = log_of(*sim, CSP_WRITETBL);
    ASSERT_EQ(tw.size(), 3u);
    EXPECT_NE(out.find("Cannot open /var/vyt/log/vnmtest.paths.in\n"), std::string::npos) << out;
    // fileid, offset, size 1024, then 1024 bytes.
    EXPECT_NE(tw[2].payload.find("000000050000000000000400"), std::string::npos);
    EXPECT_EQ(tw[2].payload.size(), 2 * (8 + 12 + 1024u)) << tw[2].payload.size();
    EXPECT_NE(out.find("Number of routes=128\n"), std::string::npos) << out;
    EXPECT_NE(out.find("words dropped=72\n"), std::string::npos) << out;

    // READSMA: nine reads of table 4; the first withheld, the other eight sent.
    sim->control("fault noreply type=89");
    size_t reads = requests_of(*sim, CSP_READTBL);
    out = run("SET 1 1\nTROPEN 4\nREADSMA\nSTOP\n");
    // The transfer layer holds the eight behind the withheld one until its
    // lifetime ends; they go out then.
    EXPECT_GE(count_text(out, "SYS_TASK: TIMEOUT! No reply message in 30 seconds."), 1u) << out;
    EXPECT_NE(out.find("Operation: STOP"), std::string::npos) << out;
    EXPECT_TRUE(eventually([&] { return requests_of(*sim, CSP_READTBL) - reads == 9; }))
        << requests_of(*sim, CSP_READTBL) - reads;
    // Table 4 from byte 32: 256 bytes, then eight blocks of 448.
    const auto rd = log_of(*sim, CSP_READTBL);
    ASSERT_GE(rd.size(), reads + 9);
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const std::string& p = rd[reads + i].payload;
        ASSERT_GE(p.size(), 40u);
        EXPECT_EQ(std::stoul(p.substr(16, 8), nullptr, 16), 4u);
        EXPECT_EQ(std::stoul(p.substr(24, 8), nullptr, 16), i == 0 ? 32u : 288 + 448 * (i - 1));
        EXPECT_EQ(std::stoul(p.substr(32, 8), nullptr, 16), i == 0 ? 256u : 448u);
    }
}

// ------------------------------------------------------------------ simulated alerts

TEST_F(PktTblLive, SimulatedAlertsReachTheRecoveryTask) {
    start();
    std::string out =
        run("SET 3e9 1\nSWATTN 3 80000000 3 1234\nSET 1 1\nSMAVNM 9 41 5\n"
            "SMACSP 2 1\nSET 3e9 1\nSTOP\n");
    EXPECT_NE(out.find("SwAttn chip3fecr80000000 reg # 3:1234\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SMA Error for VNM - Sma9 cspinfo A PRD-VNM 5\n"), std::string::npos) << out;
    // SMACSP with two numbers: no report, and the script went on.
    size_t p = out.find("Operation: SMACSP 2 1 \n");
    ASSERT_NE(p, std::string::npos);
    const std::string next =
        "Operation: SMACSP 2 1 \n" + std::string(74, '-') + "\nOperation: SET 3e9 1";
    EXPECT_EQ(out.substr(p, next.size()), next) << out;
    // The attention of chip 3 whose FEC word is register 3's value, and the
    // adapter alert of chip 9, which has no SMA device number.
    EXPECT_TRUE(eventually([] { return count_in(RECOV, "= 0x00001234") > 0; })) << slurp(RECOV);
    EXPECT_GE(count_in(RECOV, "Chip: 3"), 1u) << slurp(RECOV);
    EXPECT_TRUE(eventually([] { return count_in(RECOV, "AC_SMAVNMERROR") > 0; })) << slurp(RECOV);
    EXPECT_TRUE(eventually([] { return count_in(RECOV, "Chip ID: 0x0000ff") > 0; }))
        << slurp(RECOV);
    EXPECT_GE(count_in(RECOV, "CSP Info: 0x41"), 1u) << slurp(RECOV);
}

// The requests of the adapter-table test routines to frame 1 from `from`
// on, as "type:table" ("type" alone for the download window), each checked
// to come from the initialisation task's queue; replied ones only.  Their
// table requests carry user byte 32; the initialisation task's own (stale
// tables dropped when a window opens) carry 0.
std::vector<std::string> table_requests(hwsim::Simulator& sim, size_t from) {
    std::vector<std::string> v;
    const auto log = sim.request_log();
    for (size_t i = from; i < log.size(); ++i) {
        const auto& r = log[i];
        const bool table = r.msgtype == CSP_OPENWRITETABLE || r.msgtype == CSP_WRITETBL ||
                           r.msgtype == CSP_CLOSETBL;
        const bool window = r.msgtype == CSP_BEGINDOWNLOAD || r.msgtype == CSP_ENDDOWNLOAD;
        if (r.frame != 1 || r.replied_ms < 0 || !((table && r.user1 == 32) || window)) continue;
        EXPECT_EQ(r.queue, INIT_MSGQ) << int(r.msgtype);
        // The table id is the first word after the 8-byte packet header.
        v.push_back(
            std::to_string(r.msgtype) +
            (table ? ":" + std::to_string(std::stoul(r.payload.substr(16, 8), nullptr, 16)) : ""));
    }
    return v;
}

// Every request to frame 1 from `from` on, one line each (type, table id
// of a table request, queue, user byte, replied), for a failure's message.
std::string frame_requests(hwsim::Simulator& sim, size_t from) {
    std::string out;
    const auto log = sim.request_log();
    for (size_t i = from; i < log.size(); ++i) {
        const auto& r = log[i];
        if (r.frame != 1) continue;
        const std::string id = r.payload.size() >= 24 ? r.payload.substr(16, 8) : "-";
        out += std::to_string(r.msgtype) + " " + id + " q" + std::to_string(r.queue) + " u" +
               std::to_string(r.user1) + (r.replied_ms < 0 ? " pending" : " replied") + "\n";
    }
    return out;
}

bool all_zero(const std::vector<uint8_t>& b, size_t from, size_t n) {
    if (b.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// The two direct commands run the initialisation task's routines, whose
// requests go out from its queue: CLEARLIDS zeroes the CEC's tables 3 and 4
// in a download window of its own; WRITESMA writes them from the CEC's
// time-of-day test file (inside a window the script opens with a raw
// begin-download).
TEST_F(PktTblLive, DirectCommandsRunTheAdapterTableRoutines) {
    start();
    constexpr uint32_t CEC = fabricgen::kCecVport + 1;
    auto table = [&](uint32_t id) {
        std::vector<uint8_t> b;
        EXPECT_TRUE(sim->csp_table(CEC, id, b));
        return b;
    };
    const std::string open = std::to_string(CSP_OPENWRITETABLE),
                      write = std::to_string(CSP_WRITETBL), close = std::to_string(CSP_CLOSETBL);
    std::vector<std::string> cleared = {std::to_string(CSP_BEGINDOWNLOAD), open + ":3",
                                        write + ":3", close + ":3", open + ":4"};
    for (int i = 0; i < 8; ++i) cleared.push_back(write + ":4");
    cleared.insert(cleared.end(), {close + ":4", std::to_string(CSP_ENDDOWNLOAD)});

    size_t from = sim->request_log().size();
    std::string out = run("SET 1 1\nCLEARLIDS\nSTOP\n");
    EXPECT_EQ(out.find("not available"), std::string::npos) << out;
    EXPECT_TRUE(eventually([&] { return table_requests(*sim, from).size() >= cleared.size(); }));
    EXPECT_EQ(table_requests(*sim, from), cleared);
    EXPECT_TRUE(all_zero(table(3), 32, 104)) << frame_requests(*sim, from);
    EXPECT_TRUE(all_zero(table(4), 32, 5120)) << frame_requests(*sim, from);

    // Adapter 1, then the primary adapter 0 (the file's order rule).
    const std::string tod = std::string(LOG_DIR) + "/vnmtest.TODinfo.f1-1";
    std::ofstream(tod) << "1 17 16 0 1\n0 16 17 1 1\n";
    from = sim->request_log().size();
    out = run("SET 1 1\nCSPRAW 1 7 51 0 0 0 78\nWRITESMA\nSTOP\n");
    fs::remove(tod);
    EXPECT_NE(out.find("Operation: WRITESMA \n" + std::string(74, '-')), std::string::npos) << out;
    const std::vector<std::string> written = {open + ":4",  write + ":4", write + ":4",
                                              close + ":4", open + ":3",  write + ":3",
                                              write + ":3", close + ":3"};
    EXPECT_TRUE(eventually([&] { return table_requests(*sim, from).size() >= written.size(); }));
    EXPECT_EQ(table_requests(*sim, from), written);
    const std::vector<uint8_t> t4 = table(4);
    ASSERT_GE(t4.size(), 32u + 352 * 2);
    for (unsigned chip : {0u, 1u}) {
        SCOPED_TRACE(chip);
        const uint8_t* block = t4.data() + 32 + 352 * chip;
        const MP_Regs_Cmd_t mac0 = MP_Regs_Cmd_t::decode(block + 32);
        EXPECT_EQ(mac0.SCOMaddr, 0x23000u);
        EXPECT_EQ(mac0.getFrame(), 1u);
        EXPECT_EQ(mac0.getChip(), chip);
        // The partner's physical id.
        EXPECT_EQ(MP_Regs_Cmd_t::decode(block + 6 * 32).regval, chip == 0 ? 17u : 16u);
    }
    const std::vector<uint8_t> t3 = table(3);
    ASSERT_GE(t3.size(), 136u);
    EXPECT_EQ(std::vector<uint8_t>(t3.begin() + 32, t3.begin() + 40),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_TRUE(all_zero(t3, 40, 96));
}

// ------------------------------------------------------------------ failures

TEST_F(PktTblLive, AFailedReplyWaitStopsTheScriptNotTheDaemon) {
    start();
    sim->control("fault noreply type=72");
    std::string out = run("SET 3e9 1\nSWSTAT\nSET 1 2\n");
    EXPECT_NE(out.find("SYS_TASK: TIMEOUT! No reply message in 30 seconds.\n"
                       "SYS_TASK: PktTbl will stop running command and close vnmtest.in\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Operation: SET 1 2"), std::string::npos);
    // The withheld request comes back when its lifetime ends, to the
    // system task, which logs it: no later wait takes it for its reply.
    const char* const kUnexpected = "SYS_TASK got an unexpected incoming packet";
    EXPECT_TRUE(eventually([&] { return count_in(VNM_Glob::LOG_PATH, kUnexpected); }))
        << slurp(VNM_Glob::LOG_PATH);
    // The daemon runs on and answers the next request, another script.
    out = run("SET 1 1\nCECTOD\nSTOP\n");
    EXPECT_NE(out.find("CEC Get Time of Day OK"), std::string::npos) << out;
    // A message of another type taken by the wait: its line and dump, the
    // script stops, and the message goes back to the system task, which
    // handles it after the script (a dump request: the dump file appears).
    // "CSPRAW 1" comes back at once with code 10, behind the dump request;
    // "READSMA" stops at its first read too, not only that read's piece.
    const std::string dump = std::string(LOG_DIR) + "/VNM_Comm.dump";
    const std::string unexpected =
        "\nSYS_TASK: Received an unexpected reply.  Stop command processing.\n";
    const std::string stop = "SYS_TASK: PktTbl will stop running command and close vnmtest.in\n";
    for (const char* line : {"CSPRAW 1", "READSMA"}) {
        SCOPED_TRACE(line);
        fs::remove(dump);
        const size_t reads = requests_of(*sim, CSP_READTBL);
        const size_t seen = count_in(VNM_Glob::LOG_PATH, kUnexpected);
        out = run(std::string("QUEUE 6 b8\nSET 1 1\n") + line + "\nSET 1 2\n");
        const size_t u = out.find(unexpected), st = out.find(stop);
        ASSERT_NE(u, std::string::npos) << out;
        ASSERT_NE(st, std::string::npos) << out;
        EXPECT_EQ(count_text(out, unexpected), 1u) << out;
        // The dump names the message's type (hexadecimal).
        const size_t d = out.find("MSG DUMP START", u);
        EXPECT_LT(d, st) << out;
        EXPECT_LT(out.find("msgtype:b8-", d), st) << out;
        EXPECT_EQ(out.find("Operation: SET 1 2"), std::string::npos) << out;
        EXPECT_EQ(out.find(" OK\n"), std::string::npos) << out;
        EXPECT_TRUE(eventually([&] { return fs::exists(dump); }));
        const size_t sent = std::string(line) == "READSMA" ? 1 : 0;
        EXPECT_TRUE(eventually([&] { return requests_of(*sim, CSP_READTBL) - reads == sent; }));
        // That read's reply comes after the script has stopped: the system
        // task takes it, or the next script's first wait would.
        if (sent != 0) {
            EXPECT_TRUE(eventually([&] {
                return count_in(VNM_Glob::LOG_PATH, kUnexpected) > seen;
            })) << slurp(VNM_Glob::LOG_PATH);
        }
    }
    // An error return code is written, and the report still follows.
    sim->control("fault cspstatus 6 type=119");
    out = run("SET 1 1\nCECTOD\nSTOP\n");
    EXPECT_NE(out.find("SYS_TASK: Received an error returncode = 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CEC Get Time of Day OK"), std::string::npos) << out;
}

TEST_F(PktTblLive, AShutdownDuringAReplyWaitEndsTheScript) {
    // Time scaled less, so that the wait lasts while the exit is asked for.
    start({}, "0.3");
    sim->control("fault noreply type=72");
    std::ofstream(SCRIPT, std::ios::trunc) << "SET 3e9 1\nSWSTAT\nSTOP\n";
    extcall::Request r;
    r.code = VN_SYS_SCRIPT;
    ASSERT_TRUE(extcall::call(r, extcall::ms(20000)).has_value());
    ASSERT_TRUE(
        eventually([] { return slurp(OUT).find("Operation: SWSTAT") != std::string::npos; }));
    extcall::Request bye;
    bye.code = 227;  // the manager's exit
    extcall::call(bye, extcall::ms(20000));
    EXPECT_EQ(daemon.wait_exit(), 0);
    std::string out = slurp(OUT);
    EXPECT_NE(out.find("SYS_TASK: Received an EXIT message, PKTTBL will exit.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(FINISH), std::string::npos) << out;
    EXPECT_EQ(out.find("TIMEOUT"), std::string::npos) << out;
}

TEST_F(PktTblLive, ExitStopsTheDaemon) {
    start();
    std::string out = run("EXIT\nSET 1 2\n");
    EXPECT_NE(out.find("EXITING the VNM Daemon\n"), std::string::npos);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// Whether a fabricd process is left in this sandbox.
bool fabricd_alive() {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        if (comm >> name && name == "fabricd") return true;
    }
    return false;
}

// Detached from its parent (-d), the daemon runs scripts from the log
// directory the same way, and "EXIT" ends it.
TEST_F(PktTblLive, ADetachedDaemonRunsScriptsAndEndsOnExit) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    daemon.start({"-d"});
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.out_text();
    ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
    ASSERT_TRUE(eventually([] {
        extcall::Conn c;
        return c.open();
    }));
    const std::string out = run("SET 3e9 1\nSWSTAT\nEXIT\n");
    EXPECT_NE(out.find("Switch Power Status OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("EXITING the VNM Daemon\n"), std::string::npos) << out;
    EXPECT_TRUE(eventually([] { return !fabricd_alive(); }));
}

TEST_F(PktTblLive, CommunicationTestModeRunsTheScriptAtStartUp) {
    std::error_code ec;
    fs::create_directories(LOG_DIR, ec);
    std::ofstream(SCRIPT) << "SET 3e9 1\nSWSTAT\nSTOP\n";
    start({"-c"});
    ASSERT_TRUE(eventually([] { return slurp(OUT).find(FINISH) != std::string::npos; }))
        << daemon.out_text();
    EXPECT_NE(slurp(OUT).find("Switch Power Status OK"), std::string::npos) << slurp(OUT);
}

}  // namespace
