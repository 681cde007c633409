// Topology input files, the dumps and topology map, the board summary and
// the CEC database with its simulated register access.  The tables are one
// per process, so each test works on frames of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fabric_fixture.h"
#include "fabricmap/cecdb.h"
#include "fabricmap/devicedb.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"

using fmtest::loc;

namespace {

std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = "/tmp/" + name;
    std::ofstream(path) << text;
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TopoFile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(fmtest::traceDaemon().ok()); }
    DeviceDB db;
};

}  // namespace

TEST_F(TopoFile, OlderFormatBuildsBoardsCablesAndAdapters) {
    std::string text =
        "# boards\n"
        "b 1001 0 4 1001 1 5 2 3\n"
        "b 1000 0 4 1000 1 5 3 3\n"
        "s 1 0 0 2 0 1 3 3 4 4\n"
        "\n";
    for (int i = 0; i < 9; ++i)
        text += "n 1 " + std::to_string(4 + i % 4) + " " + std::to_string(i / 4) + " 3 3\n";
    ASSERT_EQ(db.build_from_file(writeFile("older.topo", text).c_str()), 0);
    // Two ISB chips, two NSB chips, one more NSB chip of frame 4, the NSB
    // chips 4-7 the adapters meet.
    LinkTblEntry e;
    loc_id_t isb0 = loc(2, 3, 0, ISB);
    ASSERT_EQ(db.getLinkEntry(isb0, 4, e), 0);
    EXPECT_EQ(e.neighbor_id.loc_id.chip, 1u);
    EXPECT_EQ(e.neighbor_id.port, 5u);
    EXPECT_EQ(e.switch_board, 1001);
    loc_id_t nsb = loc(3, 3, 0);
    ASSERT_EQ(db.getLinkEntry(nsb, 0, e), 0);
    EXPECT_EQ(e.neighbor_id.loc_id.frame, 4u);
    // Nine adapters: CEC frame 1 chips 0-7, then frame 2 chip 0, pairs on port 1.
    loc_id_t a1 = loc(1, 1, 1, SMA), a8 = loc(2, 1, 0, SMA);
    DeviceTblEntry d;
    EXPECT_EQ(db.getDeviceEntry(a8, d), 0);
    ASSERT_EQ(db.getLinkEntry(a1, 1, e), 0);
    EXPECT_EQ(e.neighbor_id.loc_id.chip, 0u);
    EXPECT_EQ(db.numSMA(), 9);
    EXPECT_EQ(db.numSW(), 4 + 1 + 4);
}

// Lines refused one by one; the good lines around them still load.
TEST_F(TopoFile, BadLinesAreRefusedAlone) {
    const char* bad[] = {
        "b 1001 -1 4 1001 1 5 5 3\n",    // negative chip
        "b 1001 0 8 1001 1 5 5 3\n",     // port above 7
        "b 1001 9 4 1001 1 5 5 3\n",     // chip above 7
        "b 1001 0 4 1001 1 5 4096 3\n",  // frame above 4095
        "b 1001 0 4 1001 1 5 5 256\n",   // cage above 255
        "b 1001 0 4 1001 1 5 5\n",       // truncated
        "b 99999999999999999999 0 4 1001 1 5 5 3\n",
        "x 1 2 3\n",  // unknown letter
        "n 1 4 0 5 -3\n",
    };
    for (const char* line : bad) {
        std::string text =
            std::string("b 1001 2 4 1001 6 5 5 3\n") + line + "b 1001 3 4 1001 7 5 5 3\n";
        std::string path = writeFile("bad.topo", text);
        FILE* fp = std::fopen(path.c_str(), "r");
        unsigned v[10];
        EXPECT_EQ(
            db.getLine(fp, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
            ISB_ONBOARD);
        EXPECT_EQ(
            db.getLine(fp, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
            UNKNOWN_TYPE)
            << line;
        EXPECT_EQ(
            db.getLine(fp, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
            ISB_ONBOARD);
        EXPECT_EQ(v[0], 3u);
        EXPECT_EQ(
            db.getLine(fp, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
            FILE_END);
    }
    unsigned v[10];
    EXPECT_EQ(
        db.getLine(nullptr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
        FILE_END);
    // The newer format refuses the same way, including a sign on a 64-bit value.
    std::string path =
        writeFile("bad2.topo", "C 4 0 6 1 0 30 1 1 2 3 4 5 -6\nC 4 0 6 1 0 30 1 1 2 3 4 5\n");
    FILE* fp = std::fopen(path.c_str(), "r");
    unsigned u[8];
    uint64_t w[6];
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(db.getLine2(fp, &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &w[0],
                              &w[1], &w[2], &w[3], &w[4], &w[5]),
                  UNKNOWN_TYPE);
    EXPECT_EQ(db.getLine2(fp, &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &w[0], &w[1],
                          &w[2], &w[3], &w[4], &w[5]),
              FILE_END);
}

// A line longer than 255 characters is one line: its rest is neither a line
// of its own nor cut from a comment kept for the CEC database file.
TEST_F(TopoFile, LongLinesAreReadWhole) {
    // The older format: trailing text whose 256th character starts a cable.
    const std::string tail = "b 1001 0 4 1001 1 5 51 4";
    std::string cable = "b 1001 0 4 1001 1 5 51 3";
    cable += std::string(255 - cable.size(), ' ') + tail + "\n";
    FILE* fp = std::fopen(writeFile("long.topo", cable + cable).c_str(), "r");
    unsigned v[10];
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            db.getLine(fp, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
            ISB_ONBOARD);
        EXPECT_EQ(v[3], 3u) << "the cage of line " << i + 1;
    }
    EXPECT_EQ(db.getLine(fp, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
              FILE_END);
    // The newer format: a comment whose tail is an older-format letter would
    // have the file read again as the older format.
    CECdb_t saved = CECdb;
    CECdb = CECdb_t{};
    const std::string comment = "# " + std::string(253, '-') + "b 1000 0 4 1000 1 5 50 2\n";
    const std::string path =
        writeFile("long2.topo", comment + "C 4 0 52 1 0 53 1 1 2 3 4 5 6\n" + comment);
    EXPECT_EQ(db.build_from_file2(path.c_str()), 2);
    EXPECT_EQ(CECdb.cec_info.size(), 1u);
    EXPECT_EQ(CECdb.comment_lines, std::vector<std::string>(2, comment));
    // Past 64 KiB a line's rest is passed over, still not taken as a line.
    CECdb = CECdb_t{};
    const std::string huge = "# " + std::string(70000, '-') + "b 1000 0 4 1000 1 5 50 2\n";
    EXPECT_EQ(db.build_from_file2(
                  writeFile("long3.topo", huge + "C 4 0 54 1 0 55 1 1 2 3 4 5 6\n").c_str()),
              2);
    ASSERT_EQ(CECdb.comment_lines.size(), 1u);
    EXPECT_EQ(CECdb.comment_lines[0], huge.substr(0, 65536));
    CECdb = saved;
    LinkTblEntry e;
    loc_id_t board = loc(50, 2, 0);
    EXPECT_NE(db.getLinkEntry(board, 4, e), 0);
}

TEST_F(TopoFile, NewerFormatReturnCodes) {
    struct Case {
        const char* text;
        int rc;
    } cases[] = {
        {"# only a comment\n\n", 0},
        {"S 4 0 40 1 0 41 1\n", 1},
        {"C 4 0 42 1 0 43 1 1 2 3 4 5 6\n", 2},
        {"# c\nS 5 0 44 1 1 45 1\nC 5 0 44 1 1 45 1 1 2 3 4 5 6\n", 3},
        {"S 6 0 46 1 2 47 1\nT\nS 7 0 46 1 3 47 1\n", 4},
        {"S 6 0 48 1 2 49 1\nb 1000 0 4 1000 1 5 48 2\n", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(db.build_from_file2(writeFile("newer.topo", c.text).c_str()), c.rc) << c.text;
    EXPECT_EQ(db.build_from_file2("/tmp/no-such-topology-file"), 0);
    // The "S" line cabled the switch port to the adapter and set the board up.
    loc_id_t sw = loc(44, 1, 5);
    LinkTblEntry e;
    ASSERT_EQ(db.getLinkEntry(sw, 0, e), 0);
    EXPECT_EQ(e.neighbor_id.loc_id.frame, 45u);
    EXPECT_EQ(e.status, INITIALIZED);
    // Lines before the "T" were applied, those after it were not.
    loc_id_t after = loc(46, 1, 7);
    ASSERT_EQ(db.getLinkEntry(after, 0, e), 0);
    EXPECT_EQ(e.neighbor_id.loc_id.frame, 0u);
    // The older builder re-read the file with the "b" line.
    loc_id_t b = loc(48, 2, 0);
    EXPECT_EQ(db.getLinkEntry(b, 4, e), 0);
}

// A write cut short (here by a file size limit, as by a full disk or the
// daemon killed in it) leaves the file of the last whole write as it was:
// a torn one would read back with its last number cut.
TEST_F(TopoFile, CecDatabaseWriteCutShortKeepsThePreviousFile) {
    CECdb_t saved = CECdb;
    CECdb = CECdb_t{};
    CECdb.comment_lines = {"# whole\n"};
    CECdb.cec_info.push_back(CECinfo_t(loc(62, 2, 3, SMA), loc(63, 1, 5), 2, 12345));
    const std::string path = "/tmp/cecdb_cut.out";
    ASSERT_EQ(CECdb.writeCECdb(path.c_str()), 0);
    const std::string whole = readFile(path);
    for (unsigned i = 0; i < 50; ++i)
        CECdb.cec_info.push_back(
            CECinfo_t(loc(64 + i, 2, 3, SMA), loc(63, 1, 5), 2, 0xFFFFFFFFFFFFFFFFull));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{whole.size() + 100, whole.size() + 100};
        _exit(setrlimit(RLIMIT_FSIZE, &lim) == 0 && CECdb.writeCECdb(path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(path), whole);
    // Without the limit the same rows are written whole.
    ASSERT_EQ(CECdb.writeCECdb(path.c_str()), 0);
    const std::string all = readFile(path);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 53);
    // A link left at the name beside it is not written through.
    const std::string victim = writeFile("cecdb_victim", "kept\n");
    ::unlink((path + ".new").c_str());
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".new").c_str()), 0);
    ASSERT_EQ(CECdb.writeCECdb(path.c_str()), 0);
    EXPECT_EQ(readFile(victim), "kept\n");
    EXPECT_EQ(readFile(path), all);
    ::unlink((path + ".new").c_str());
    // A name with no room for the suffix beside it is written in place.
    const std::string longest = "/tmp/" + std::string(255, 'c');
    ASSERT_EQ(CECdb.writeCECdb(longest.c_str()), 0);
    EXPECT_EQ(readFile(longest), all);
    CECdb = saved;
}

TEST_F(TopoFile, CecDatabaseWritesWhatTheReaderReadsBack) {
    CECdb_t saved = CECdb;
    CECdb = CECdb_t{};
    CECdb.comment_lines = {"# first\n", "# second\n"};
    CECinfo_t row(loc(60, 2, 3, SMA), loc(61, 1, 5), 2, 0xFFFFFFFFFFFFFFFFull);
    row.tod_value = 0x8000000000000001ull;
    row.tod_backup_enable = 7;
    row.tod_mas_or_slave = 1ull << 63;
    row.tod_master_id = 0xA000000000000000ull;
    row.tod_gen_reg = 0;
    CECdb.cec_info.push_back(row);
    std::string path = "/tmp/cecdb.out";
    ASSERT_EQ(CECdb.writeCECdb(path.c_str()), 0);
    EXPECT_EQ(readFile(path),
              "# first\n\n# second\n\nC 5 2 61 1 3 60 2 18446744073709551615 9223372036854775809 7 "
              "9223372036854775808 11529215046068469760 0\n");
    EXPECT_EQ(CECdb.writeCECdb("/no/such/dir/cecdb.out"), 0);

    FILE* fp = std::fopen(path.c_str(), "r");
    unsigned u[8];
    uint64_t w[6];
    ASSERT_EQ(db.getLine2(fp, &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &u[6], &u[7], &w[0], &w[1],
                          &w[2], &w[3], &w[4], &w[5]),
              CEC_ONLY);
    EXPECT_EQ(u[0], 5u);
    EXPECT_EQ(u[1], 2u);
    EXPECT_EQ(u[2], 61u);
    EXPECT_EQ(u[4], 3u);
    EXPECT_EQ(u[6], 60u);
    EXPECT_EQ(u[7], 2u);
    EXPECT_EQ(w[0], row.physid);
    EXPECT_EQ(w[1], row.tod_value);
    EXPECT_EQ(w[2], row.tod_backup_enable);
    EXPECT_EQ(w[3], row.tod_mas_or_slave);
    EXPECT_EQ(w[4], row.tod_master_id);
    EXPECT_EQ(w[5], row.tod_gen_reg);
    EXPECT_EQ(CECdb.comment_lines.size(), 4u) << "the comments were read again";
    std::fclose(fp);
    CECdb = saved;
}

namespace {

SCOMRegister_MSG* takeReply() {
    MSG* m = nullptr;
    timeval tv{60, 0};
    if (MSGtbl::msgtbl[INIT_MSGQ].GetMsg(m, &tv) != 0) return nullptr;
    return dynamic_cast<SCOMRegister_MSG*>(m);
}

MP_Regs_Cmd_t entry(uint8_t cmd, uint32_t addr, uint64_t value = 0, uint64_t mask = 0) {
    MP_Regs_Cmd_t e;
    e.setCmd(cmd);
    e.setAddr(addr);
    e.regval = value;
    e.dataMask = mask;
    return e;
}

}  // namespace

TEST_F(TopoFile, ScomAccessAnswersFromTheRows) {
    CECdb = CECdb_t{};
    loc_id_t adapter = loc(70, 1, 2, SMA);
    CECdb.cec_info.emplace_back(loc(70, 1, 0, SMA), loc(71, 1, 4), 0, 1);
    CECdb.cec_info.emplace_back(loc(70, 1, 1, SMA), loc(71, 1, 4), 1, 2);
    CECdb.cec_info.emplace_back(adapter, loc(71, 1, 5), 0, 3);
    CECdb.cec_info[2].tod_value = 0x1111;

    // List form: write then read; both passes answer the new value.
    loc_id_t other = adapter;
    other.network = 2;  // rows match by frame, cage and chip
    CECdb.AccessSCOMRegister(
        other, {entry(CMD_WRITE, 0x20000, 0x0123456789ABCDEFull), entry(CMD_READ, 0x20000)}, 0, 0);
    SCOMRegister_MSG* m = takeReply();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hw.msgtype, CSP_ACCESSSCOMREG);
    EXPECT_TRUE(m->hw.loc.same_device(adapter));
    EXPECT_EQ(m->GetRet(), 0);
    ASSERT_EQ(m->scomlist.size(), 2u);
    for (const MP_Regs_Cmd_t& e : m->scomlist) {
        EXPECT_EQ(e.regval, 0x0123456789ABCDEFull) << "host order";
        EXPECT_EQ(e.SCOMaddr, 0x20000u);
        EXPECT_EQ(e.cmd, CMD_READ);
    }
    delete m;

    // Read first: the old value, then the new one.
    CECdb.AccessSCOMRegister(adapter, {entry(CMD_READ, 0x21040), entry(CMD_WRITE, 0x21040, 9)}, 0,
                             0);
    m = takeReply();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->scomlist.size(), 2u);
    EXPECT_EQ(m->scomlist[0].regval, 0u);
    EXPECT_EQ(m->scomlist[1].regval, 9u);
    delete m;

    // Read-modify-write changes only the masked bits; an unknown address reads 0.
    CECdb.AccessSCOMRegister(adapter,
                             {entry(CMD_RWM, 0x20000, 0xFFFF0000FFFF0000ull, 0x00000000FFFFFFFFull),
                              entry(CMD_READ, 0x12345)},
                             0, 0);
    m = takeReply();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->scomlist.size(), 2u);
    EXPECT_EQ(m->scomlist[0].regval, 0u);
    delete m;
    EXPECT_EQ(CECdb.cec_info[2].tod_value, 0x01234567FFFF0000ull);

    // Single form: the same entry as the list form's read.
    CECdb.AccessSCOMRegister(adapter, CMD_READ, 0x20000, 0, 0, 0, 0);
    m = takeReply();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->scomlist.size(), 1u);
    EXPECT_EQ(m->scomlist[0].regval, 0x01234567FFFF0000ull);
    EXPECT_EQ(m->scomlist[0].chipSelectMode, 1);
    delete m;

    // Writes alone, an unknown address or an adapter without a row queue nothing.
    CECdb.AccessSCOMRegister(adapter, {entry(CMD_WRITE, 0x2B000, 5)}, 0, 0);
    CECdb.AccessSCOMRegister(adapter, CMD_WRITE, 0x12345, 1, 0, 0, 0);
    CECdb.AccessSCOMRegister(loc(99, 9, 1, SMA), CMD_READ, 0x20000, 0, 0, 0, 0);
    EXPECT_FALSE(MSGtbl::msgtbl[INIT_MSGQ].MsgReady());
    EXPECT_EQ(CECdb.cec_info[2].physid, 5u);
}

TEST_F(TopoFile, TopologyMapDumpsAndSummary) {
    // A board whose chip 2 port 5 is good, chip 6 port 1 disabled and chip 0
    // port 0 miswired; an adapter cabled to chip 6 port 0.
    ASSERT_EQ(db.createDeviceAndLinkEntries(80, 1, NSB), 0);
    loc_id_t c2 = loc(80, 1, 2), c6 = loc(80, 1, 6), c0 = loc(80, 1, 0);
    db.setStatus(c2, 5, INITIALIZED);
    db.setStatus(c6, 1, DISABLED);
    db.setStatus(c0, 0, MISWIRED);
    std::vector<sw_sum> rows;
    std::vector<loc_id_t> bad;
    unsigned mis = 99;
    db.SwitchSummary(rows, bad, mis);
    const sw_sum* r = nullptr;
    for (const sw_sum& s : rows)
        if (s.loc.frame == 80) r = &s;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->onboardok, 1u);
    EXPECT_EQ(r->smaerr, 1u + 15u) << "chips 4-7 ports 0-3 not good";
    EXPECT_EQ(r->miswires, 1u);
    EXPECT_GE(mis, 1u);
    bool listed = false;
    for (const loc_id_t& b : bad) listed = listed || b.frame == 80;
    EXPECT_TRUE(listed) << "chip 0 is not INITIALIZED";

    EXPECT_EQ(db.writeTopology(), 0);
    EXPECT_EQ(db.writeTopology(), 0);
    std::string map = readFile("/var/vyt/log/topology.map");
    EXPECT_NE(
        map.find(
            "s f80-1 0 0 0/0 to  s f0-0 0 0 0/0 Switch 0 Status Miswired  Riser_type UKNOWN \n"),
        std::string::npos);
    EXPECT_FALSE(readFile("/var/vyt/log/topology.map.old").empty());

    EXPECT_EQ(db.dumpTable(static_cast<db_table_t>(7), "/var/vyt/log/dump7"), 0);
    std::string d = readFile("/var/vyt/log/dump7");
    EXPECT_EQ(d.substr(d.find('\n') + 1), "Unknown table type 7\n");
    EXPECT_NE(db.dumpTable(LINK_TABLE, "/no/such/dir/dump"), 0);
}
