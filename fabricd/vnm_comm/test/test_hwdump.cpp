// The hardware list and the two test scripts written from a discovery
// result, compared line by line with what an operator expects to read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon_test_util.h"
#include "vnm/vnm_glob.h"
#include "vnm_comm.h"
#include "vnm_test_util.h"

namespace {

struct HwDump : ::testing::Test {
    void SetUp() override {
        std::strcpy(VNM_Glob::hostname, "qvconsole");
        VNM_Comm::hwconfig.clear();
    }
    void TearDown() override { VNM_Comm::hwconfig.clear(); }
    void write_all() {
        VNM_Comm c;
        c.DumpHwConfig();
        c.DumpHostScript();
        c.DumpDefaultScript();
    }
};

const char* const HOST_SCRIPT = "/var/vyt/log/vnmtest.qvconsole";
const char* const DEFAULT_SCRIPT = "/var/vyt/log/vnmtest.in";
const char* const HWCFG = "/var/vyt/log/vnmhw.cfg";

}  // namespace

TEST_F(HwDump, NoHardware) {
    write_all();
    EXPECT_EQ(slurp(HWCFG),
              "List of 4GB switch hardware on qvconsole\n"
              "NO hardware is attached to this Pym via serial ports.\n");
    EXPECT_EQ(slurp(HOST_SCRIPT), "# testscript for host qvconsole\nEXIT \n");
    EXPECT_EQ(slurp(DEFAULT_SCRIPT), "# default script for Pym qvconsole\nSTOP \n");
    struct stat st;
    ASSERT_EQ(::stat(HWCFG, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u & ~0022u & 0777u) << std::oct << (st.st_mode & 0777);
}

TEST_F(HwDump, BpaAndCspInHexadecimal) {
    vport_info bpa;
    bpa.NewBpa(0x10A, 3);
    bpa.codelevel = "BP 2.1";
    bpa.devices = {fru_info(0x11, 'F'), fru_info(0x05, 'G'), fru_info(0x06, 'H'),
                   fru_info(0x07, 'K'), fru_info(0x08, 0x33)};
    bpa.devices[0].codelevel = 0xabc;
    vport_info csp;
    csp.NewCsp(0x20, 0, 0);
    csp.codelevel = "??? (Frame commands do not work)";
    csp.mycsp.vnmreg = 0x1f;
    csp.mycsp.eventreg = 0x2e;
    csp.mycsp.freq = 30;
    csp.mycsp.timeout = 12;
    csp.mycsp.stat = 1;
    csp.devices = {fru_info(0, 10), fru_info(0, 12), fru_info(0, 2)};
    VNM_Comm::hwconfig = {bpa, csp};
    write_all();

    EXPECT_EQ(slurp(HWCFG),
              "List of 4GB switch hardware on qvconsole\n"
              "BPA at Vport 10a Frame 3 Cage ff Code BP 2.1\n"
              "\tDevice 4GB Switch at cage 11 Code level abc\n"
              "\tDevice I/O        at cage 5 Code level 0\n"
              "\tDevice CEC-H      at cage 6 Code level 0\n"
              "\tDevice CEC-IH     at cage 7 Code level 0\n"
              "\tDevice Id = 33 at cage 8 Code level 0\n"
              "CSP at Vport 20 Frame 0 Cage 0 Code ??? (Frame commands do not work)\n"
              "\tVNM Event 1f, Event Note 2e. Poll Freq 1e, Timeout c, Connect Status 1\n"
              "\tSma device number a\n"
              "\tSma device number c\n"
              "\tSma device number 2\n");

    std::string spb;
    for (int a : {6, 0}) {
        std::string i = std::to_string(a);
        spb +=
            "# Write a value to the Service Packet Buffer register.\n"
            "SREAD  " +
            i +
            " 22000 \n"
            "SWRITE " +
            i +
            " 22000  11111111\n"
            "SMASK  " +
            i +
            " 22000  ffffffff  ffffffff\n"
            "SREAD  " +
            i + " 22000 \n";
    }
    EXPECT_EQ(
        slurp(HOST_SCRIPT),
        "# testscript for host qvconsole\n"
        "# Read the BPA frame infomation.\n"
        "GETBPAFRAME 10a\n"
        "SET 3  FF\n"
        "BPAFRU\n"
        "# Test if we can reach each switch.\n"
        "# Set to frame and slot of a switch.\n"
        "SET   3  11\n"
        "FRUINFO  90\n"
        "EEREAD   90\n"
        "VOLTS   0 1\n"
        "CURRENT 0 1\n"
        "# Jtag commands to the route register.\n"
        "JREAD\t1A\n"
        "JWRITE\t1A\t12345678\n"
        "JMULTI\t1A\t11111111  22222222 33333333 44444444 55555555  66666666  77777777 88888888\n"
        "READFSM\n"
        "# Read the CSP frame infomation.\n"
        "GETSMAFRAME 20\n"
        "SET 0 0\n"
        "CECMTMS\nCECLOC\n"
        "# Open the Route table and write and read 8 bytes.\n"
        "TSIZE\t5\nTROPEN\t5\nTREAD\t5\t0\t8\nTCLOSE\t5\n"
        "# Open the HW Route table and write and read 8 bytes.\n"
        "TSIZE\t8005\nTROPEN\t8005\nTREAD\t8005\t0\t8\nTCLOSE\t8005\n"
        "# Test if we can reach each sma.\n"
        "SMALINK\n" +
            spb + "EXIT \n");

    EXPECT_EQ(slurp(DEFAULT_SCRIPT),
              "# default script for Pym qvconsole\n"
              "# Read the BPA frame infomation.\n"
              "GETBPAFRAME 10a\n"
              "# Read the CSP frame infomation.\n"
              "GETSMAFRAME 20\n"
              "SET \t0 0\n"
              "EGET \t\nFGET \t\nCECTOD \nPOLLFREQ\t\nTRACELOG\t\n"
              "STOP \n");
}

TEST_F(HwDump, EachCallReplacesItsFile) {
    {
        std::ofstream old(HWCFG);
        old << std::string(4000, 'x') << "\n";
    }
    write_all();
    EXPECT_EQ(slurp(HWCFG).find('x'), std::string::npos);
}

TEST(SystemEvents, ReachTheEventLogOrAreNotedAsRefused) {
    const std::string file = "/tmp/vnm_events.txt";
    ::unlink(file.c_str());
    ::setenv("XLOG_STANDIN_FILE", file.c_str(), 1);
    std::string start = "fabricd -d ";
    vnm_system_event(VNM_EVENT_START, &start);
    vnm_system_event(VNM_EVENT_MASTER);
    std::string text = slurp(file);
    EXPECT_NE(text.find(R"(event=4021 name="vnm.comm")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(vars=[1:12:"fabricd -d )"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(event=4023 name="vnm.comm")"), std::string::npos) << text;

    LogTail log;
    ::setenv("XLOG_STANDIN_RC", "1", 1);
    vnm_system_event(VNM_EVENT_BACKUP);
    ::unsetenv("XLOG_STANDIN_RC");
    ::unsetenv("XLOG_STANDIN_FILE");
    EXPECT_NE(log.text().find("Exception caught - could not write to the System Event Log."),
              std::string::npos)
        << log.text();
}
