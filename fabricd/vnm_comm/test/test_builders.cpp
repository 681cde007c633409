// Request builders: arguments -> exact header and payload bytes, and the
// refusals that come back on the builder's own queue.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "msg_test_util.h"
#include "vnm/msgq.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm/xferlib.h"

namespace {

// Frame 0x2A, cage 5, chip 3: the word 0x0002A053.
loc_id_t L() {
    // The frame starts at bit 12 and the cage at bit 4: 0x2A000 + 0x50 + 3 = 0x2A053. Sent low
    // byte first, that is the 53 a0 02 00 in the headers.
    loc_id_t l{};
    l.frame = 0x2A;
    l.uid = 5;
    l.chip = 3;
    return l;
}

// Header texts, bytes in wire order.  The location and address are always
// 53 a0 02 00 and 03 02 01 0a; the queue id is 01 (INIT_MSGQ).
std::string b2(unsigned v) {
    // Keeps the low byte alone, so a wider number is passed once per byte: 0x0102 gives "02", and
    // shifted right by 8 gives "01".
    char s[8];
    std::snprintf(s, sizeof s, "%02x", v & 0xFF);
    return s;
}
// Spells out the 30 header bytes in order: 4 fill bytes, 2 for major and minor, 2 for the length,
// 4 for the vport, the cage, 5 zeros, 4 for the location, 4 for the address, then type, queue and
// the two user bytes. A length of 76 appears as "4c 00". The vport is written as one byte and
// three zeros, so a row's vport must stay below 256.
std::string hdr(const char* major_minor, unsigned len, unsigned vport, unsigned cage, unsigned type,
                unsigned u1 = 0, unsigned u2 = 0) {
    return "ab ab ab ab " + std::string(major_minor) + " " + b2(len) + " " + b2(len >> 8) + " " +
           b2(vport) + " 00 00 00 " + b2(cage) + " 00 00 00 00 00 53 a0 02 00 03 02 01 0a " +
           b2(type) + " 01 " + b2(u1) + " " + b2(u2);
}
// BPA headers carry ff in the cage byte; where a command needs the cage, it is in the payload, as
// the 05 in "1a 00 05 01 02". The default vport equals the frame number of L().
std::string bpa(unsigned len, unsigned type, unsigned u1 = 0, unsigned vport = 0x2a) {
    return hdr("80 54", len, vport, 0xff, type, u1);
}
// Same major and minor as bpa(), but here the header names the real cage, 5.
std::string dca(unsigned len, unsigned type, unsigned u1 = 0, unsigned u2 = 0) {
    return hdr("80 54", len, 0x2a, 5, type, u1, u2);
}
// Without a vport argument the header is expected to hold the frame number, 0x2a, because the
// vport table has no entry for that frame.
std::string csp(unsigned len, unsigned type, unsigned u1 = 0, unsigned u2 = 0,
                unsigned vport = 0x2a) {
    return hdr("40 57", len, vport, 5, type, u1, u2);
}
const std::string ADAPTER = "01 00 00 00 00 00 00 07";  // chip 3 is device 7
// No blank at either end, so callers add their own separator: zeros(3) is "00 00 00" and zeros(0)
// is empty.
std::string zeros(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? " 00" : "00";
    return s;
}

// One builder call with the message it must give. The last two fields may be left out, so plain
// rows stand for an accepted request built by the master; a row that needs the backup role has to
// write out rc as well.
struct Row {
    const char* name;
    std::function<int(PktLib&)> build;
    std::string header;
    std::string payload;
    int rc = 0;          // 0: on the pending list; else the code it comes back with
    bool master = true;  // the manager's role while building
};

// The bytes differ from one another, so a swapped, shifted or cut copy shows up in the comparison.
const uint8_t R8[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const uint8_t D24[24] = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb,
                         0xdc, 0xdd, 0xde, 0xdf, 0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7};
// Expected payloads splice in these texts, so they must be changed together with R8 and D24.
const std::string R8_HEX = "11 12 13 14 15 16 17 18";
const std::string D24_HEX =
    "d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 da db dc dd de df e0 e1 e2 e3 e4 e5 e6 e7";

// Runs a table row from a known state. The address, the role and the queues are process-wide, so
// whatever one row leaves there would be seen by the next.
class Builders : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        // TEST_IP is 0x0A010203; low byte first it gives the 03 02 01 0a that the expected headers
        // contain.
        set_test_ip();
        // Refused messages come back on this queue, and a leftover one would be taken for the
        // answer to the current row.
        MSGtbl::msgtbl[INIT_MSGQ].EmptyMSGQ();
    }
    void TearDown() override { VNM_Glob::setSNM(false); }
};

// Builds one message, fetches it from the place its row predicts, then compares code, state,
// header and payload.
TEST_P(Builders, GiveExactBytes) {
    const Row& r = GetParam();
    // The role must be set before the build, since it decides whether requests such as DcaReset
    // are accepted or come back with 3.
    VNM_Glob::setSNM(r.master);
    PktLib p(INIT_MSGQ);
    // The builder returns 0 for refused rows as well; the refusal code travels in the returned
    // message and is read with GetRet below.
    ASSERT_EQ(r.build(p), 0);
    MSG* m;
    if (r.rc == 0) {
        // Stops the test before front() is called on an empty list, which would be undefined.
        ASSERT_EQ(p.pending().size(), 1u);
        m = p.pending().front();
    } else {
        // A refused request must not also be pending, or it would be sent as well as answered.
        EXPECT_TRUE(p.pending().empty());
        m = take_from(INIT_MSGQ);
        ASSERT_NE(m, nullptr);
    }
    EXPECT_EQ(m->GetRet(), r.rc);
    EXPECT_EQ(m->msgstate, MSG_INTERNAL);
    EXPECT_EQ(header_hex(*m), r.header);
    // An empty payload text has two meanings. In an accepted row such as EnumBpa it demands a
    // length of zero; in a refused row it skips the comparison, because the header may still
    // announce bytes, such as the 15 of SwJtagReadTooMany.
    if (!r.payload.empty() || r.rc == 0) {
        EXPECT_EQ(payload_hex(*m), r.payload);
    }
    // The test owns the message on both paths. On the pending path p still lists the pointer, so
    // that list must not be followed after this.
    delete m;
}

// Builds the table. Structures used by the rows are prepared first and captured by value, because
// the lambdas run long after this function has returned.
std::vector<Row> rows() {
    // The values show field order and byte order in the WriteFsm payload: 31, 02, then 01 80 for
    // 0x8001 and 10 00 for 0x0010, low byte first. With 26 zeros that makes 32 bytes, counted
    // there as 0x10 words, and 15 + 32 gives the length 47.
    DCAscratch s;
    s.nw_pl = 0x31;
    s.switch_number = 2;
    s.epmask = 0x8001;
    s.scn_low = 0x0010;
    // Each field has its own byte pattern, so e1_hex shows where it lands: the command in the
    // second byte, then chip, address, four zeros, value and mask, high byte first, 32 bytes in
    // total.
    MP_Regs_Cmd_t e1;
    e1.cmd = 2;
    e1.chipID = 0x01020304;
    e1.SCOMaddr = 0x0A0B0C0D;
    e1.regval = 0x1112131415161718ull;
    e1.dataMask = 0xFFFFFFFF00000000ull;
    // Left at its defaults, to show which bytes the builder sets by itself: the 01 at the start
    // and the 01 in the fourth place.
    MP_Regs_Cmd_t e2;
    std::string e1_hex =
        "01 02 00 01 01 02 03 04 0a 0b 0c 0d 00 00 00 00 11 12 13 14 15 16 17 18 ff ff ff ff 00 00 "
        "00 00";
    std::string e2_hex = "01 00 00 01 " + zeros(28);
    // One register takes 6 bytes on the wire, a 2-byte address and a 4-byte value: 00 10 11 22 33
    // 44. The SwJtagWrite row therefore has 3 words and a length of 15 + 6 = 21.
    std::vector<frs_register_t> one_reg{{0x10, 0x11223344}};
    // The three hardware server rows write their headers out because hdr() puts in a location and
    // these requests carry zeros there. Among the refusals below, 10 answers arguments of unfit
    // size or number, 3 a request that the backup may not make, and 4 a missing vport.
    return {
        // ---------------------------------------------------------- hardware server
        {"EnumBpa", [](PktLib& p) { return p.EnumBpa(); },
         "ab ab ab ab 10 1a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 02 01 0a 02 01 00 "
         "00",
         ""},
        {"EnumCsp", [](PktLib& p) { return p.EnumCsp(); },
         "ab ab ab ab 10 17 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 02 01 0a 03 01 00 "
         "00",
         ""},
        {"Registration",
         [](PktLib& p) {
             // The payload is the console's address, then seconds and microseconds as 4 bytes
             // each, low byte first: 0x11223344 becomes 44 33 22 11 and 0x55 becomes 55 00 00 00.
             // That makes the 12 bytes announced as 0c 00.
             return p.Registration(timeval{0x11223344, 0x55});
         },
         "ab ab ab ab 20 31 0c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 02 01 0a 01 01 00 "
         "00",
         "03 02 01 0a 44 33 22 11 55 00 00 00"},
        // ---------------------------------------------------------- BPA
        {"BpaRaw3",
         [](PktLib& p) {
             // The first byte is the command and gets a zero put after it, so three bytes become
             // four: 10 00 20 30. In the same way a lone 0x10 gives two bytes.
             return p.BpaRaw(L(), {0x10, 0x20, 0x30});
         },
         bpa(4, 4), "10 00 20 30"},
        {"BpaRaw1", [](PktLib& p) { return p.BpaRaw(L(), {0x10}); }, bpa(2, 4), "10 00"},
        {"BpaRawTooLong", [](PktLib& p) { return p.BpaRaw(L(), std::vector<uchar>(258, 1)); },
         bpa(0, 4), "", 10},
        {"LEDControl7", [](PktLib& p) { return p.LEDControl(L(), 7); }, bpa(5, 29),
         "27 00 05 00 04"},
        {"LEDControl4", [](PktLib& p) { return p.LEDControl(L(), 4); }, bpa(5, 29),
         "27 00 05 00 04"},
        {"LEDControl0", [](PktLib& p) { return p.LEDControl(L(), 0); }, bpa(5, 29),
         "27 00 05 00 00"},
        {"PowerOnBoundry", [](PktLib& p) { return p.PowerOnBoundry(L()); }, bpa(4, 41),
         "85 00 05 ff", 0, false},
        {"PowerOffBoundry", [](PktLib& p) { return p.PowerOffBoundry(L()); }, bpa(4, 40),
         "84 00 05 ff"},
        {"GetAvailableFRUs", [](PktLib& p) { return p.GetAvailableFRUs(L()); }, bpa(2, 30),
         "33 00"},
        {"GetFRUInfo", [](PktLib& p) { return p.GetFRUInfo(L(), 0x11); }, bpa(5, 45),
         "a2 00 05 11 03"},
        {"GetDownloadabFRUs", [](PktLib& p) { return p.GetDownloadabFRUs(L()); }, bpa(2, 32),
         "35 00"},
        {"ReadEEPROM", [](PktLib& p) { return p.ReadEEPROM(L(), 0x11, 0x22, 256, 0x77); },
         bpa(7, 18, 0x77), "31 00 05 11 22 01 00"},
        {"BPAGetFrame", [](PktLib& p) { return p.BPAGetFrame(L(), 12); }, bpa(2, 46, 0, 12),
         "64 00"},
        {"BPASetFrame", [](PktLib& p) { return p.BPASetFrame(L(), 12, 0x0102); }, bpa(4, 47, 0, 12),
         "63 00 01 02"},
        {"ReadVoltageCurrent", [](PktLib& p) { return p.ReadVoltageCurrent(L(), 1, 2, 0x33); },
         bpa(5, 24, 0x33), "1a 00 05 01 02"},
        {"ReadVoltageVolts", [](PktLib& p) { return p.ReadVoltageVolts(L(), 1, 2, 0x33); },
         bpa(5, 25, 0x33), "1b 00 05 01 02"},
        {"GetEnvironmental2", [](PktLib& p) { return p.GetEnvironmental(L(), 2); }, bpa(3, 34),
         "26 00 02"},
        {"GetEnvironmental3", [](PktLib& p) { return p.GetEnvironmental(L(), 3); }, bpa(4, 34),
         "26 00 03 05"},
        // ---------------------------------------------------------- DCA
        {"SwJtagRead",
         [](PktLib& p) {
             // A DCA payload starts with 15 bytes, in which the tenth counts the 16-bit words that
             // follow. Two register addresses of 2 bytes make 2 words and a length of 15 + 4 = 19.
             // The mask 03 is the ninth byte and the register count 02 the eleventh; the last two
             // arguments, 1 and 2, go to the header's user bytes. The row runs as backup to show
             // that reading needs no master role.
             return p.SwJtagRead(L(), 0x03, {0x94, 0x10}, 1, 2);
         },
         dca(19, 65, 1, 2), "71 00 05 00 00 02 72 00 03 02 02 00 00 00 00 00 94 00 10", 0, false},
        {"SwJtagReadMaskZero", [](PktLib& p) { return p.SwJtagRead(L(), 0, {0x94}, 0, 0); },
         dca(17, 65), "71 00 05 00 00 02 72 00 00 01 01 00 00 00 00 00 94"},
        {"SwJtagReadTooMany",
         [](PktLib& p) { return p.SwJtagRead(L(), 0x07, std::vector<unsigned>(10, 1), 0, 0); },
         dca(15, 65), "", 10},
        {"SwJtagWrite", [one_reg](PktLib& p) { return p.SwJtagWrite(L(), 0x01, one_reg, 0, 0); },
         dca(21, 66), "71 00 05 00 00 02 77 00 01 03 01 00 00 00 00 00 10 11 22 33 44"},
        {"SwJtagWriteBackup",
         [one_reg](PktLib& p) { return p.SwJtagWrite(L(), 0x01, one_reg, 0, 0); }, dca(21, 66), "",
         3, false},
        {"SwJtagWrite20",
         [](PktLib& p) { return p.SwJtagWrite(L(), 1, std::vector<frs_register_t>(20), 0, 0); },
         dca(15, 66), "", 10, false},
        {"SwJtagMulti",
         [](PktLib& p) {
             // Mask 0x05 selects chips 0 and 2, so two values are due. One 2-byte address and two
             // 4-byte values make 10 bytes, hence the word count 05 and the length 25.
             return p.SwJtagMulti(L(), 0x05, 0x20, {1, 2}, 0, 0);
         },
         dca(25, 67), "71 00 05 00 00 02 57 00 05 05 01 00 00 00 00 00 20 00 00 00 01 00 00 00 02"},
        {"SwJtagMultiMismatch",
         [](PktLib& p) {
             // Three values for the two chips of the mask do not match. The message comes back
             // with 10, and its length is still the bare 15.
             return p.SwJtagMulti(L(), 0x05, 0x20, {1, 2, 3}, 0, 0);
         },
         dca(15, 67), "", 10},
        {"DcaReset", [](PktLib& p) { return p.DcaReset(L()); }, dca(15, 71),
         "71 00 05 00 00 02 54 00 00 00 00 00 00 00 00"},
        {"DcaResetBackup", [](PktLib& p) { return p.DcaReset(L()); }, dca(15, 71), "", 3, false},
        {"GetSwitchPowerStatus", [](PktLib& p) { return p.GetSwitchPowerStatus(L(), 9); },
         dca(15, 72, 9), "71 00 05 00 00 02 53 00 00 00 00 00 00 00 00"},
        {"RiserInventory", [](PktLib& p) { return p.RiserInventory(L()); }, dca(15, 64),
         "71 00 05 00 00 02 69 00 00 00 00 00 00 00 00"},
        {"DcaAsyncAck", [](PktLib& p) { return p.DcaAsyncAck(L(), 0x1234); }, dca(17, 74),
         "71 00 05 00 00 02 41 00 00 01 00 00 00 00 00 12 34", 0, false},
        {"ReadFsm", [](PktLib& p) { return p.ReadFsm(L()); }, dca(15, 68),
         "71 00 05 00 00 02 6d 00 00 00 00 00 00 00 00"},
        {"WriteFsm", [s](PktLib& p) { return p.WriteFsm(L(), s); }, dca(47, 69),
         "71 00 05 00 00 02 4d 00 00 10 00 00 00 00 00 31 02 01 80 10 00 " + zeros(26)},
        {"WriteFsmBackup", [s](PktLib& p) { return p.WriteFsm(L(), s); }, dca(47, 69), "", 3,
         false},
        {"AttnSupport", [](PktLib& p) { return p.AttnSupport(L()); }, dca(15, 49),
         "71 00 05 00 00 06 01 00 00 00 00 00 00 00 00"},
        {"AttnList", [](PktLib& p) { return p.AttnList(L()); }, dca(15, 50),
         "71 00 05 00 00 06 02 00 00 00 00 00 00 00 00"},
        {"AttnSetState", [](PktLib& p) { return p.AttnSetState(L(), 7); }, dca(17, 51),
         "71 00 05 00 00 06 03 00 00 01 00 00 00 00 00 00 07", 0, false},
        {"AttnGetState", [](PktLib& p) { return p.AttnGetState(L()); }, dca(15, 52),
         "71 00 05 00 00 06 04 00 00 00 00 00 00 00 00"},
        {"LedSupport", [](PktLib& p) { return p.LedSupport(L()); }, dca(15, 53),
         "71 00 05 00 00 06 05 00 00 00 00 00 00 00 00"},
        {"LedList", [](PktLib& p) { return p.LedList(L(), 9); }, dca(15, 54),
         "71 00 05 00 00 06 06 09 00 00 00 00 00 00 00"},
        {"LedGetState5", [](PktLib& p) { return p.LedGetState(L(), "P1-C1"); }, dca(23, 56),
         "71 00 05 00 00 06 08 00 00 04 00 00 00 00 00 00 00 50 31 2d 43 31 00"},
        {"LedSetState6", [](PktLib& p) { return p.LedSetState(L(), "P1-C10", 1); }, dca(25, 55),
         "71 00 05 00 00 06 07 00 00 05 00 00 00 00 00 00 01 50 31 2d 43 31 30 00 00", 0, false},
        {"LedGetStateTooLong", [](PktLib& p) { return p.LedGetState(L(), std::string(114, 'x')); },
         dca(15, 56), "", 10},
        // ---------------------------------------------------------- service processor
        {"CspRaw",
         [](PktLib& p) {
             // The caller's bytes follow 80 and four zeros, so 3 bytes give a length of 8. These
             // three produce the same payload as GetCSPVersion, but under type 4.
             return p.CspRaw(L(), {1, 1, 0x1f});
         },
         csp(8, 4), "80 00 00 00 00 01 01 1f"},
        {"CspRawShort",
         [](PktLib& p) {
             // Three bytes are the least that is accepted, as the row above shows; two are
             // refused, and the header keeps the length 8.
             return p.CspRaw(L(), {1, 1});
         },
         csp(8, 4), "", 10},
        {"CspRawTooLong", [](PktLib& p) { return p.CspRaw(L(), std::vector<uchar>(1404, 1)); },
         csp(8, 4), "", 10},
        {"ReadEventNote", [](PktLib& p) { return p.ReadEventNote(L()); }, csp(8, 96),
         "80 00 00 00 00 01 01 17"},
        {"GetCECStatus", [](PktLib& p) { return p.GetCECStatus(L()); }, csp(8, 97),
         "80 00 00 00 00 01 01 18"},
        {"GetCSPVersion", [](PktLib& p) { return p.GetCSPVersion(L()); }, csp(8, 98),
         "80 00 00 00 00 01 01 1f"},
        {"GetNodeVersion", [](PktLib& p) { return p.GetNodeVersion(L()); }, csp(8, 99),
         "80 00 00 00 00 01 01 1f"},
        {"GetESWFirmwareLevel", [](PktLib& p) { return p.GetESWFirmwareLevel(L()); }, csp(8, 100),
         "80 00 00 00 00 01 01 35"},
        {"GetVnmInfo", [](PktLib& p) { return p.GetVnmInfo(L()); }, csp(8, 81),
         "80 00 00 00 00 01 07 28"},
        {"CspGet", [](PktLib& p) { return p.CspGet(L(), 0x61, 3, 4); }, csp(8, 0x61),
         "80 00 00 00 00 01 03 04"},
        {"VnmGetEvent", [](PktLib& p) { return p.VnmGetEvent(L()); }, csp(8, 115),
         "80 00 00 00 00 01 01 46"},
        {"GetEventNote", [](PktLib& p) { return p.GetEventNote(L()); }, csp(8, 95),
         "80 00 00 00 00 01 01 16"},
        {"GetSmaLinkInfo", [](PktLib& p) { return p.GetSmaLinkInfo(L()); }, csp(8, 80),
         "80 00 00 00 00 01 07 18"},
        {"CspEndDownload", [](PktLib& p) { return p.CspEndDownload(L()); }, csp(8, 112),
         "80 00 00 00 00 01 07 52"},
        {"GetSmaState", [](PktLib& p) { return p.GetSmaState(L(), 4); }, csp(8, 83, 4),
         "80 00 00 00 00 01 07 05"},
        {"GetFrameNumber", [](PktLib& p) { return p.GetFrameNumber(L(), 0x21); },
         csp(8, 101, 0, 0, 0x21), "80 00 00 00 00 01 09 02"},
        {"GetCECTOD", [](PktLib& p) { return p.GetCECTOD(L()); }, csp(8, 119),
         "80 00 00 00 00 01 01 1a"},
        {"GetPollFreq", [](PktLib& p) { return p.GetPollFreq(L()); }, csp(8, 118),
         "80 00 00 00 00 01 01 23"},
        {"GetTraceLog", [](PktLib& p) { return p.GetTraceLog(L(), 4); }, csp(8, 117, 4),
         "80 00 00 00 00 01 01 40"},
        {"GetCECMTMSGivenVport", [](PktLib& p) { return p.GetCECMTMS(L(), 0x44); },
         csp(8, 93, 0, 0, 0x44), "80 00 00 00 00 01 01 03"},
        {"GetCECLocationCodeNoVport", [](PktLib& p) { return p.GetCECLocationCode(L(), 0); },
         csp(8, 94), "", 4},
        {"GetCspSysInfo", [](PktLib& p) { return p.GetCspSysInfo(L(), 0xAABBCCDD); }, csp(16, 113),
         "80 00 00 00 00 01 01 50 00 01 00 00 aa bb cc dd"},
        {"CspBeginDownload", [](PktLib& p) { return p.CspBeginDownload(L(), 0x1234, 5, 6); },
         csp(12, 111, 5, 6), "80 00 00 00 00 01 07 51 00 00 12 34"},
        {"SetIplDelay", [](PktLib& p) { return p.SetIplDelay(L(), 9); }, csp(9, 120),
         "80 00 00 00 00 02 01 47 09"},
        {"SetIplDelayBackup", [](PktLib& p) { return p.SetIplDelay(L(), 9); }, csp(9, 120), "", 3,
         false},
        {"GetSmaVpd", [](PktLib& p) { return p.GetSmaVpd(L()); }, csp(16, 82),
         "80 00 00 00 00 01 07 24 " + ADAPTER},
        {"OpenReadTable", [](PktLib& p) { return p.OpenReadTable(L(), 0x8005, 4); }, csp(12, 85, 4),
         "80 00 00 00 00 01 08 1b 00 00 80 05"},
        {"OpenWriteTableAdapterFile",
         [](PktLib& p) { return p.OpenWriteTable(L(), 0x8005, 16, 0x100, 1, 2, 3); },
         csp(21, 86, 2, 3), "80 00 00 00 00 01 08 1c 00 00 80 05 00 01 80 10 00 00 01 00 01"},
        {"OpenWriteTableOtherFile",
         [](PktLib& p) { return p.OpenWriteTable(L(), 7, 16, 0x100, 1, 2, 3); }, csp(21, 86, 2, 3),
         "80 00 00 00 00 01 08 1c 00 00 00 07 00 00 00 10 00 00 01 00 01"},
        {"ReadTableEntries", [](PktLib& p) { return p.ReadTableEntries(L(), 6, 0x10, 0x40, 1); },
         csp(20, 89, 1), "80 00 00 00 00 01 08 19 00 00 00 06 00 00 60 10 00 00 00 40", 0, false},
        {"WriteTableEntries",
         [](PktLib& p) {
             // This array is gone by the time the test compares the payload, so the builder must
             // have copied the bytes into the message. They follow a 20-byte head that ends in
             // their count: 20 + 3 = 23.
             const uchar d[3] = {0xaa, 0xbb, 0xcc};
             return p.WriteTableEntries(L(), 5, 0x10, 3, d, 1, 2);
         },
         csp(23, 90, 1, 2), "80 00 00 00 00 06 08 19 00 00 00 05 00 00 00 10 00 00 00 03 aa bb cc"},
        {"WriteTableEntriesTooLong",
         [](PktLib& p) {
             // With the 20-byte head this would make 1409 bytes, the same total that CspRawTooLong
             // reaches with 5 + 1404. The refused message keeps the length of the head alone.
             std::vector<uchar> d(1389, 1);
             return p.WriteTableEntries(L(), 5, 0x10, 1389, d.data(), 1, 2);
         },
         csp(20, 90, 1, 2), "", 10},
        {"CloseTableEntries", [](PktLib& p) { return p.CloseTableEntries(L(), 5, 1, 2, 3); },
         csp(13, 91, 2, 3), "80 00 00 00 00 06 08 1b 00 00 00 05 01"},
        {"GetFilesize", [](PktLib& p) { return p.GetFilesize(L(), 5); }, csp(12, 87),
         "80 00 00 00 00 01 08 1d 00 00 00 05"},
        {"GetSmaErrors", [](PktLib& p) { return p.GetSmaErrors(L(), 2); }, csp(9, 88),
         "80 00 00 00 00 01 08 28 02"},
        {"SetLockValue", [](PktLib& p) { return p.SetLockValue(L(), 1, "ab"); }, csp(11, 103),
         "80 00 00 00 00 02 01 14 01 61 62"},
        {"SetLockValueTooLong",
         [](PktLib& p) { return p.SetLockValue(L(), 1, std::string(255, 'o')); }, csp(9, 103), "",
         10},
        {"EventNoteSettings",
         [](PktLib& p) { return p.EventNoteSettings(L(), 0x11223344, 0x01020304); }, csp(16, 104),
         "80 00 00 00 00 02 01 16 11 22 33 44 01 02 03 04"},
        {"VnmSetEvent", [](PktLib& p) { return p.VnmSetEvent(L(), 0x11223344, 0x01020304); },
         csp(16, 116), "80 00 00 00 00 02 01 46 11 22 33 44 01 02 03 04"},
        {"ClearNoteEvent", [](PktLib& p) { return p.ClearNoteEvent(L(), 0x0102, 5); }, csp(11, 105),
         "80 00 00 00 00 02 01 17 01 02 08"},
        {"SetFrameNumber", [](PktLib& p) { return p.SetFrameNumber(L(), 0x33, 0x0102); },
         csp(10, 102, 0, 0, 0x33), "80 00 00 00 00 02 09 02 01 02"},
        {"SetSmaState", [](PktLib& p) { return p.SetSmaState(L(), 0x01020304, R8); }, csp(20, 84),
         "80 00 00 00 00 02 07 05 04 03 02 01 " + R8_HEX},
        {"ResetSma", [](PktLib& p) { return p.ResetSma(L(), 0x0f); }, csp(17, 107),
         "80 00 00 00 00 06 07 16 " + ADAPTER + " 0f"},
        {"MpFatalDump", [](PktLib& p) { return p.MpFatalDump(L(), R8); }, csp(25, 114),
         "80 00 00 00 00 06 07 21 " + ADAPTER + " " + R8_HEX + " 00"},
        {"SendServicePacket",
         [](PktLib& p) { return p.SendServicePacket(L(), 2, 0x0102, R8, D24); }, csp(52, 109),
         "80 00 00 00 00 06 07 1a " + ADAPTER + " 02 00 02 01 " + R8_HEX + " " + D24_HEX, 0, false},
        {"ReceiveServicePacket", [](PktLib& p) { return p.ReceiveServicePacket(L()); },
         csp(16, 108), "80 00 00 00 00 01 07 1a " + ADAPTER},
        {"ScomWriteUnderMask",
         [](PktLib& p) {
             // Command 2 sends both value and mask, high byte first. The payload is 8 leading
             // bytes, 4 with the entry count 1, and one 32-byte entry, 44 in total. The rows below
             // show what other commands leave out: command 0 sends zeros for the value and mask it
             // was given, and command 1 sends the value but zeros for the mask.
             return p.AccessSCOMRegister(L(), 2, 0x11223344, 0x0102030405060708ull, ~0ull, 5, 6);
         },
         csp(44, 92, 5, 6),
         "80 00 00 00 00 01 01 28 00 01 00 00 01 02 00 01 00 00 00 07 11 22 33 44 00 00 00 00 "
         "01 02 03 04 05 06 07 08 ff ff ff ff ff ff ff ff"},
        {"ScomReadOnBackup",
         [](PktLib& p) { return p.AccessSCOMRegister(L(), 0, 0x10, 0xffull, 0xffull, 0, 0); },
         csp(44, 92),
         "80 00 00 00 00 01 01 28 00 01 00 00 01 00 00 01 00 00 00 07 00 00 00 10 " + zeros(20), 0,
         false},
        {"ScomWriteOnBackup",
         [](PktLib& p) { return p.AccessSCOMRegister(L(), 1, 0x10, 0xffull, 0ull, 0, 0); },
         csp(44, 92), "", 3, false},
        {"ScomArrayWrite",
         [](PktLib& p) { return p.AccessSCOMRegister(L(), 1, 0x10, R8, R8, 0, 0); }, csp(44, 92),
         "80 00 00 00 00 01 01 28 00 01 00 00 01 01 00 01 00 00 00 07 00 00 00 10 00 00 00 00 " +
             R8_HEX + " " + zeros(8)},
        {"ScomList",
         [e1, e2](PktLib& p) {
             // The list form sends each entry's own chip word, 01020304 and 0, instead of the 7
             // derived from the location. Two entries give a count of 00 02 and a length of 12 + 2
             // * 32 = 76.
             return p.AccessSCOMRegister(L(), {e1, e2}, 1, 2);
         },
         csp(76, 92, 1, 2), "80 00 00 00 00 01 01 28 00 02 00 00 " + e1_hex + " " + e2_hex},
        {"VerifyLinkPortOnly",
         [](PktLib& p) { return p.VerifyLink(L(), 1, 0x0102, 0x04, 3, nullptr, nullptr); },
         csp(56, 110),
         "80 00 00 00 00 02 07 25 " + ADAPTER + " 01 00 00 00 00 00 04 03 " + zeros(32)},
        {"VerifyLinkAll", [](PktLib& p) { return p.VerifyLink(L(), 1, 0x0102, 0x0f, 3, R8, D24); },
         csp(56, 110),
         "80 00 00 00 00 02 07 25 " + ADAPTER + " 01 00 00 00 01 02 0f 03 " + R8_HEX + " " +
             D24_HEX},
        {"VerifyLinkData",
         [](PktLib& p) { return p.VerifyLinkData(L(), 1, 0x0102, 0x0c, 3, nullptr, nullptr); },
         csp(64, 121),
         "80 00 00 00 00 06 07 53 " + ADAPTER +
             " 00 00 00 01 00 00 01 02 00 00 00 0c 00 00 00 03 " + zeros(32)},
    };
}

// GoogleTest calls rows() while registering tests, before the first SetUp. The rows may therefore
// hold calls to make later, but must not build messages or depend on the address or role
// themselves.
INSTANTIATE_TEST_SUITE_P(Table, Builders, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             // The row name becomes part of the test name, so it must be unique in
                             // the table and use letters, digits and underscores, as GoogleTest
                             // demands.
                             return std::string(i.param.name);
                         });

// Cases that do not fit a table row: several requests in one list, refusals without a message, and
// typed fields beyond the bytes. They run as master.
class BuilderEdges : public ::testing::Test {
  protected:
    void SetUp() override {
        set_test_ip();
        VNM_Glob::setSNM(true);
        MSGtbl::msgtbl[INIT_MSGQ].EmptyMSGQ();
    }
    void TearDown() override { VNM_Glob::setSNM(false); }
    // As a member, the builder is constructed before SetUp runs, unlike in GiveExactBytes, where
    // the role is set first.
    PktLib p{INIT_MSGQ};
};

// These refusals differ from the table's: the caller sees -1 at once, and no message exists that
// could carry a code.
TEST_F(BuilderEdges, RefusalsWithoutAMessage) {
    EXPECT_EQ(p.BpaRaw(L(), {}), -1);
    // Cleared first, so that the EBADMSG checked below must come from this call.
    errno = 0;
    EXPECT_EQ(p.GetConfiguredFRUs(L()), -1);
    EXPECT_EQ(errno, EBADMSG);
    // A list of 33 entries is refused as a whole; no shortened request is made from it.
    EXPECT_EQ(p.AccessSCOMRegister(L(), std::vector<MP_Regs_Cmd_t>(33), 0, 0), -1);
    EXPECT_TRUE(p.pending().empty());
    // With nothing queued, take_from waits out its full second, so a passing run of this test
    // takes that long.
    EXPECT_EQ(take_from(INIT_MSGQ), nullptr);
}

// The requests also carry a register list for each of 8 chips, prepared at build time. The test
// reads them in the order in which the calls were made.
TEST_F(BuilderEdges, JtagBuildersPresetTheRegisterLists) {
    ASSERT_EQ(p.SwJtagRead(L(), 0x03, {0x94, 0x10}, 0, 0), 0);
    ASSERT_EQ(p.SwJtagMulti(L(), 0x05, 0x20, {7, 9}, 0, 0), 0);
    // 19 is one less than the number the SwJtagWrite20 row has refused. At 6 bytes each they take
    // 114 bytes, which is 57 words, and with the 15 leading bytes the length is 129.
    std::vector<frs_register_t> regs(19, frs_register_t{0x30, 1});
    ASSERT_EQ(p.SwJtagWrite(L(), 0x80, regs, 0, 0), 0);
    ASSERT_EQ(p.pending().size(), 3u);
    auto it = p.pending().begin();
    // The cast is unchecked, so the order of the three reads must follow the order of the three
    // builds above.
    auto* rd = static_cast<SwJtagRead_MSG*>(*it++);
    // A read has no values yet, so its lists hold the asked addresses with 0xDEADBEEF in place of
    // a value. Mask 0x03 prepares chips 0 and 1 and leaves the other six lists empty.
    std::vector<frs_register_t> unfilled{{0x94, 0xDEADBEEF}, {0x10, 0xDEADBEEF}};
    EXPECT_EQ(rd->regvals[0], unfilled);
    EXPECT_EQ(rd->regvals[1], unfilled);
    for (int c = 2; c < 8; ++c) EXPECT_TRUE(rd->regvals[c].empty());
    auto* mu = static_cast<SwJtagMulti_MSG*>(*it++);
    // Values are dealt out to the set bits of mask 0x05 in ascending order: 7 to chip 0 and 9 to
    // chip 2, with chip 1 left empty.
    EXPECT_EQ(mu->regvals[0], (std::vector<frs_register_t>{{0x20, 7}}));
    EXPECT_EQ(mu->regvals[2], (std::vector<frs_register_t>{{0x20, 9}}));
    EXPECT_TRUE(mu->regvals[1].empty());
    auto* wr = static_cast<SwJtagWrite_MSG*>(*it++);
    EXPECT_EQ(wr->hw.length, 129);
    EXPECT_EQ(wr->dca.wordcnt, 57);
    // Mask 0x80 is bit 7, so the written registers are found under the last chip.
    EXPECT_EQ(wr->regvals[7], regs);
    // Accepted messages belong to the test here, just as in the table test.
    for (MSG* m : p.pending()) delete m;
}

TEST_F(BuilderEdges, RiserInventoryPresetsItsReplyArea) {
    ASSERT_EQ(p.RiserInventory(L()), 0);
    auto* m = static_cast<RiserInventory_MSG*>(p.pending().front());
    // The reply area is filled with 0x80 before a reply exists, so bytes that no reply has written
    // can be recognised by that value.
    for (uint8_t b : m->id_bytes) EXPECT_EQ(b, 0x80);
    delete m;
}

TEST_F(BuilderEdges, ClientAndUserGoToBpaAndDcaRequestsOnly) {
    // Set before the builds, because the values are taken over into requests built afterwards.
    p.SetExtInfo(17, 42);
    p.LEDControl(L(), 1);
    p.AttnList(L());
    p.GetCECTOD(L());
    ASSERT_EQ(p.pending().size(), 3u);
    auto it = p.pending().begin();
    EXPECT_EQ((*it)->clientfd, 17);
    // The step to the next message is hidden in this second check, so the two lines for a message
    // must stay in this order.
    EXPECT_EQ((*it++)->user1, 42);
    EXPECT_EQ((*it)->clientfd, 17);
    EXPECT_EQ((*it++)->user1, 42);
    // The service processor request keeps -1 and 0 although the same builder made it after
    // SetExtInfo.
    EXPECT_EQ((*it)->clientfd, -1);
    EXPECT_EQ((*it)->user1, 0);
    for (MSG* m : p.pending()) delete m;
}

TEST_F(BuilderEdges, ServiceProcessorVportComesFromTheTable) {
    // A frame of its own, so that the table rows without a vport stay so.
    loc_id_t l = L();
    l.frame = 0x2B;
    // The entry is created first because the next two calls address it by its vport, 0x44. The
    // table is shared by the process and the entry is not removed afterwards.
    XferLib::vports().NewCSP(0x44);
    XferLib::vports().CSPFrame(0x44, 0x2B);
    XferLib::vports().CSPID(0x44, 0);
    // A vport of 0 asks the builder to look it up by location. For frame 0x2A the same argument is
    // refused with 4 in the table test, while GetCECMTMSGivenVport avoids the lookup by passing
    // 0x44.
    ASSERT_EQ(p.GetCECMTMS(l, 0), 0);
    ASSERT_EQ(p.GetCECLocationCode(l, 0), 0);
    ASSERT_EQ(p.pending().size(), 2u);
    for (MSG* m : p.pending()) {
        EXPECT_EQ(m->hw.vport, 0x44u);
        delete m;
    }
}

TEST_F(BuilderEdges, SetLockValueEndsTheOwnerWithAZeroOutsideTheLength) {
    // 254 characters are the most that pass, since the table has 255 refused with 10.
    ASSERT_EQ(p.SetLockValue(L(), 1, std::string(254, 'o')), 0);
    MSG* m = p.pending().front();
    EXPECT_EQ(m->hw.length, 9 + 254);
    // The payload fills indexes 0 to 262, so index 263 is the first byte past the announced
    // length.
    EXPECT_EQ(m->packet()[9 + 254], 0);
    delete m;
}

// No request goes out for this call: the builder makes the finished answer itself and puts it on
// its own queue, so the pending list stays empty.
TEST_F(BuilderEdges, GetDcaStatusAnswersAtOnce) {
    p.SetExtInfo(8, 0);
    ASSERT_EQ(p.GetDcaStatus(L()), 0);
    EXPECT_TRUE(p.pending().empty());
    MSG* m = take_from(INIT_MSGQ);
    ASSERT_NE(m, nullptr);
    // A checked cast, unlike the static ones above, so a message of another class fails the test
    // before its fields are read.
    auto* st = dynamic_cast<DCAstat_MSG*>(m);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->power_state, 3u);
    EXPECT_EQ(st->hw.msgtype, DCA_SWITCHPOWERSTATUS);
    EXPECT_EQ(st->hw.vport, 0x2Au);
    EXPECT_EQ(st->hw.cageid, 5);
    // The answer carries the client given to SetExtInfo, as a pending DCA request would.
    EXPECT_EQ(st->clientfd, 8);
    delete m;
}

TEST_F(BuilderEdges, PowerOnResetQueuesThreeRequests) {
    // These requests go to the output queue instead of the pending list, and SetUp empties just
    // the INIT_MSGQ.
    MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
    ASSERT_EQ(p.powerOnReset(0x2A, 5), 0);
    std::vector<uint8_t> types;
    // The lambda is called at once and yields the next message, or null when none arrives within
    // 1000 microseconds, which ends the loop. The wait is short because the requests are expected
    // to be queued when powerOnReset returns.
    while (MSG* m = [] {
        MSG* x = nullptr;
        timeval tv{0, 1000};
        return MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(x, &tv) == 0 ? x : nullptr;
    }()) {
        types.push_back(m->hw.msgtype);
        EXPECT_EQ(m->hw.loc.frame, 0x2Au);
        EXPECT_EQ(m->hw.loc.uid, 5u);
        delete m;
    }
    // The order matters as much as the count: power off, power on, then the reset. Comparing the
    // whole list also catches a missing or an extra request.
    EXPECT_EQ(types, (std::vector<uint8_t>{BPA_POWEROFFBOUNDRY, BPA_POWERONBOUNDRY, DCA_RESET}));
}

}  // namespace
