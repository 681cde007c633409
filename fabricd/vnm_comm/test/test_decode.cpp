// Decoders: reply bytes -> typed fields and return codes, including replies
// that are truncated or announce more than they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "msg_test_util.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"

namespace {

// Put into hw.ip, it marks a request as another console's, and then Decode rebuilds file ids,
// offsets and register lists from the reply. With TEST_IP there, the values the builder left are
// kept.
constexpr uint32_t OTHER_IP = (10u << 24) | 99u;

// Most tests here follow one path: give_reply places hexadecimal text as the packet, with an
// optional length that may differ from the bytes given, Decode turns it into fields and a return
// code, and the test reads both, at times through dump_of. The console's own address is set before
// each test because Decode treats a reply to its own request differently from one to another
// console's.
class Decode : public ::testing::Test {
  protected:
    void SetUp() override { set_test_ip(); }
};

std::string dump_of(MSG& m) {
    std::ostringstream os;
    m.dump(os);
    return os.str();
}

// ------------------------------------------------------------------ BPA

TEST_F(Decode, BpaStatusBecomesCodeSixAndItsText) {
    BPA_MSG m;
    // A nonzero first byte is the error status here; good BPA replies in these tests start with 00
    // 00, and their data begins at the third byte.
    give_reply(m, "21 00");
    m.Decode();
    EXPECT_EQ(m.GetRet(), RC_BPA_ERROR);
    std::string d = dump_of(m);
    size_t base = d.find("MSG DUMP START: TID:");
    size_t bpa = d.find("BPA MSG DUMP START: ---");
    size_t text = d.find("BPA Error - Cage Not Present : ---");
    EXPECT_EQ(base, 0u);
    EXPECT_LT(base, bpa);
    EXPECT_LT(bpa, text);
    // find gives npos, the largest size_t, for a missing text, so the comparison before this one
    // would pass without the line; this check closes that gap.
    EXPECT_NE(text, std::string::npos);
}

// A request that comes back without a reply (its lifetime ended, no vport,
// its transaction aborted) holds its own bytes, which read as a status:
// the code it came back with stands; with a reply the status gives its own.
TEST_F(Decode, ACodeGivenWithoutAReplyStands) {
    struct Family {
        const char* name;
        // A factory and not a shared object, so every pair of family and given code starts from a
        // fresh message and no return code carries over.
        std::unique_ptr<MSG> (*make)();
        std::string bytes;
        int status_code;
    };
    const Family families[] = {
        {"BPA", [] { return std::unique_ptr<MSG>(new GetAvailableFRUs_MSG); }, "21 00", 6},
        {"DCA", [] { return std::unique_ptr<MSG>(new DCA_MSG); },
         "71 00 05 00 00 02 54 00 00 00 00 00 00 00 01", 8},
        {"LedList", [] { return std::unique_ptr<MSG>(new LedList_MSG); },
         "71 00 05 00 00 06 06 00 00 00 00 00 00 01 00", 8},
        {"CSP", [] { return std::unique_ptr<MSG>(new CSP_MSG); }, "00 00 00 00 05 00", 7},
        {"CSP2", [] { return std::unique_ptr<MSG>(new CSP2_MSG); }, "00 00 00 00 05 00", 7},
    };
    for (const Family& f : families) {
        for (int given : {int(RC_GOOD), int(RC_TIMEOUT), int(RC_NO_VPORT), int(RC_ABORTED)}) {
            std::unique_ptr<MSG> m = f.make();
            give_reply(*m, f.bytes);
            // Set after the reply is in place, so this is the code that Decode finds. RC_GOOD
            // stands for a reply that did arrive, and it is the one value that the status bytes
            // may replace.
            m->returncode = given;
            m->Decode();
            EXPECT_EQ(m->GetRet(), given == RC_GOOD ? f.status_code : given)
                << f.name << " given " << given;
        }
    }
}

// One walk over a BPA reply. The length is given apart from the bytes, so a case can end the reply
// early or claim more than the packet holds.
struct FruCase {
    const char* name;
    std::string reply;
    int length;
    std::vector<std::pair<int, int>> frus;
    int rc;
};

class FruWalk : public ::testing::TestWithParam<FruCase> {};

TEST_P(FruWalk, CollectsCageAndFruPairs) {
    const FruCase& c = GetParam();
    set_test_ip();
    GetAvailableFRUs_MSG m;
    give_reply(m, c.reply, c.length);
    m.Decode();
    EXPECT_EQ(m.GetRet(), c.rc);
    std::vector<std::pair<int, int>> got;
    for (const fru_info& f : m.frulist) got.emplace_back(f.uid, f.fru);
    // The oversize case has no expected pairs in the table; what counts there is that the walk
    // ends with code 0.
    if (c.length < 2000) {
        EXPECT_EQ(got, c.frus);
    }
}

// Two status bytes and 256 of 0xff make 258 bytes, the whole BPA packet. They read as one record:
// count 255, uid 0xff, then 254 FRU bytes, ending exactly on the packet's last byte, which is why
// a claimed length of 2000 still decodes with code 0.
std::string ff_packet() {
    std::string s = "00 00";
    for (int i = 0; i < 256; ++i) s += " ff";
    return s;
}

// A record is a count byte, a uid and FRU bytes, and the count covers the uid but not itself. So
// 03 05 11 12 gives (5, 0x11) and (5, 0x12), 01 05 holds a uid without FRUs, and 00 is stepped
// over as a single byte. With length 5 the record 03 05 11 announces three bytes and has two, so
// nothing of it is collected. Length 2 ends after the status, and the bytes behind it are not
// read.
INSTANTIATE_TEST_SUITE_P(
    Table, FruWalk,
    ::testing::Values(
        FruCase{
            "TwoRecords", "00 00 03 05 11 12 02 06 21", 9, {{5, 0x11}, {5, 0x12}, {6, 0x21}}, 0},
        FruCase{"LengthTwo", "00 00 03 05 11 12", 2, {}, 0},
        FruCase{"ShortRecordsSkip", "00 00 01 05 00 02 07 33", 8, {{7, 0x33}}, 0},
        FruCase{"RecordPastTheEnd", "00 00 03 05 11", 5, {}, RC_DECODE_ERROR},
        FruCase{"BpaError", "22 00 03 05 11 12", 6, {}, RC_BPA_ERROR},
        FruCase{"OversizeLength", ff_packet(), 2000, {}, 0}),
    [](const ::testing::TestParamInfo<FruCase>& i) { return std::string(i.param.name); });

// The data 00 2a is 0 * 256 + 42, and the dump writes it with four hexadecimal digits.
TEST_F(Decode, GetFrameReadsTheFrameMostSignificantFirst) {
    GetFrame_MSG m;
    give_reply(m, "00 00 00 2a");
    m.Decode();
    EXPECT_EQ(m.frame, 42);
    EXPECT_NE(dump_of(m).find("Frame  : 002a\n"), std::string::npos);
}

// ------------------------------------------------------------------ DCA

TEST_F(Decode, DcaStatusBytes) {
    struct {
        const char* status;
        int rc;
    } cases[] = {{"80 00 00 00", 0}, {"00 00 00 01", 8}, {"00 01 00 00", 8}, {"00 00 02 00", 8}};
    for (auto& c : cases) {
        DCA_MSG m;
        // Eleven bytes come before the four status bytes, so DCA data starts at byte 15. The table
        // shows that 0x80 in the first status byte is no error, while a nonzero value in any of
        // the other three gives code 8.
        give_reply(m, "71 00 05 00 00 02 54 00 00 00 00 " + std::string(c.status));
        m.Decode();
        EXPECT_EQ(m.GetRet(), c.rc) << c.status;
        if (c.rc == 8 && std::string(c.status) == "00 00 00 01") {
            EXPECT_NE(dump_of(m).find("ERROR DCA PACKET!!! Unknown error return code."),
                      std::string::npos);
        }
    }
    // For the LED list a last status byte of 01 is no error, though the same byte fails a plain
    // DCA_MSG. A 01 in the third byte does fail it, as the family table above shows.
    LedList_MSG l;
    give_reply(l, "71 00 05 00 00 06 06 00 00 00 00 00 00 00 01 50 31 00");
    l.Decode();
    EXPECT_EQ(l.GetRet(), 0);
    EXPECT_EQ(l.locations, "P1");
}

// A JTAG read of registers 0x10 and 0x95 on chips 0 and 3, as the builder
// leaves it.
std::unique_ptr<SwJtagRead_MSG> jtag_read_request() {
    auto m = std::make_unique<SwJtagRead_MSG>();
    m->hw.ip = TEST_IP;
    // 0xDEADBEEF marks a value not yet filled in. The truncated case relies on it to tell a value
    // that was read from one that never arrived.
    for (unsigned c : {0u, 3u}) m->regvals[c] = {{0x10, 0xDEADBEEF}, {0x95, 0xDEADBEEF}};
    return m;
}
// Fifteen bytes. Byte 8, counted from 0, is the chip mask with chip 0 in the lowest bit: 0x09 is
// chips 0 and 3. The last four bytes are the status.
const std::string JTAG_HEAD = "71 00 05 00 00 02 72 00 09 02 02 00 00 00 00 ";
// First the two-byte register addresses, then the four-byte values, register by register and
// within a register by rising chip number.
const std::string JTAG_DATA =
    "00 10 00 95 "
    "aa aa aa a0 "  // chip 0, register 0x10
    "bb bb bb b3 "  // chip 3, register 0x10
    "01 00 05 60 "  // chip 0, register 0x95: an adapter's location
    "02 00 05 60";  // chip 3, register 0x95: not an adapter

TEST_F(Decode, JtagReadPlacesValuesByRegisterThenChip) {
    auto m = jtag_read_request();
    give_reply(*m, JTAG_HEAD + JTAG_DATA);
    m->Decode();
    EXPECT_EQ(m->GetRet(), 0);
    // The values are regrouped from register order into one list per chip. Register 0x95 is also
    // rewritten when it holds an adapter's location: 0x01000560 becomes 0x01000050, its low twelve
    // bits going from 0x560 to 0x050. Chip 3's 0x02000560 is not an adapter's and stays as it
    // came.
    EXPECT_EQ(m->regvals[0], (std::vector<frs_register_t>{{0x10, 0xaaaaaaa0}, {0x95, 0x01000050}}));
    EXPECT_EQ(m->regvals[3], (std::vector<frs_register_t>{{0x10, 0xbbbbbbb3}, {0x95, 0x02000560}}));
    std::string d = dump_of(*m);
    EXPECT_NE(d.find("JTAG Read Chip 0 has 2 registers\n[010:aaaaaaa0]  [095:01000050]  \n"),
              std::string::npos);
}

// The register dump as the stream manipulators wrote it: addresses of three
// hexadecimal digits at least, values of eight; the first chip's count in
// the hexadecimal the fields before it leave, the others' in decimal.
TEST_F(Decode, JtagDumpWritesEachChipsRegisters) {
    SwJtagRead_MSG m;
    m.hw.ip = TEST_IP;
    // Chip 0 gets 17 registers, which print as 11 in hexadecimal. Chip 2 gets ten and prints 10,
    // not a, so the two number bases can be told apart.
    std::string expect = "JTAG Read Chip 0 has 11 registers\n";
    for (uint32_t i = 0; i < 17; ++i) {
        // The last address, 0x1234, shows that three digits are a minimum and not a cut, and the
        // value before it has its top bit set, which a signed conversion would spoil.
        const frs_register_t r{i == 16 ? 0x1234u : i, i == 15 ? 0xFEDCBA98u : i * 0x10001u};
        m.regvals[0].push_back(r);
        char one[32];
        std::snprintf(one, sizeof one, "[%03x:%08x]  ", unsigned(r.addr), unsigned(r.value));
        expect += one;
    }
    expect += "\nJTAG Read Chip 1 has 0 registers\n\nJTAG Read Chip 2 has 10 registers\n";
    for (uint32_t i = 0; i < 10; ++i) {
        m.regvals[2].push_back({0xA0 + i, 0});
        expect += "[0a" + std::string(1, "0123456789"[i]) + ":00000000]  ";
    }
    expect += "\n";
    // Chips without registers still get their heading and an empty line, up to chip 7.
    for (unsigned c = 3; c < 8; ++c)
        expect += "JTAG Read Chip " + std::to_string(c) + " has 0 registers\n\n";
    const std::string d = dump_of(m);
    ASSERT_GE(d.size(), expect.size());
    // The substring runs to the end of the dump, so nothing may follow the last chip's empty list.
    EXPECT_EQ(d.substr(d.find("JTAG Read Chip 0")), expect);
}

TEST_F(Decode, JtagReadTruncatedLeavesUnfilledValuesAndCodeNine) {
    auto m = jtag_read_request();
    // After the 15-byte head, 16 bytes hold the two addresses (4) and three values (12). The
    // fourth value, register 0x95 on chip 3, is missing.
    give_reply(*m, JTAG_HEAD + JTAG_DATA, 15 + 16);
    m->Decode();
    EXPECT_EQ(m->GetRet(), RC_DECODE_ERROR);
    // Values that arrived before the cut are kept, the location already rewritten, although the
    // return code reports an error.
    EXPECT_EQ(m->regvals[0][1].value, 0x01000050u);
    EXPECT_EQ(m->regvals[3][1].value, 0xDEADBEEFu);
}

// The lists start empty, so the chips must come from the mask 0x09 and the register addresses from
// the reply's data.
TEST_F(Decode, JtagReadOfAnotherConsoleTakesAddressesFromTheReply) {
    SwJtagRead_MSG m;
    m.hw.ip = OTHER_IP;
    give_reply(m, JTAG_HEAD + JTAG_DATA);
    m.Decode();
    EXPECT_EQ(m.GetRet(), 0);
    EXPECT_EQ(m.regvals[3], (std::vector<frs_register_t>{{0x10, 0xbbbbbbb3}, {0x95, 0x02000560}}));
    for (int c : {1, 2, 4, 5, 6, 7}) EXPECT_TRUE(m.regvals[c].empty());
}

TEST_F(Decode, JtagOfAnotherConsoleWithHugeCountsStaysInBounds) {
    // 255 registers on eight chips, announced in a reply of 2000 bytes.
    std::string head = "71 00 05 00 00 02 72 00 ff ff ff 00 00 00 00";
    // The head's 15 bytes and these 116 make 131. A read with the announced counts would need 255
    // * 2 bytes of addresses and 255 * 8 * 4 of values, 8670 in all, more than even the claimed
    // 2000.
    for (int i = 0; i < 116; ++i) head += " 00";
    SwJtagRead_MSG r;
    r.hw.ip = OTHER_IP;
    give_reply(r, head, 2000);
    r.Decode();
    EXPECT_EQ(r.GetRet(), RC_DECODE_ERROR);
    SwJtagWrite_MSG w;
    w.hw.ip = OTHER_IP;
    give_reply(w, head, 2000);
    w.Decode();
    EXPECT_EQ(w.GetRet(), RC_DECODE_ERROR);
    SwJtagMulti_MSG u;
    u.hw.ip = OTHER_IP;
    give_reply(u, head, 2000);
    u.Decode();
    EXPECT_EQ(u.GetRet(), RC_DECODE_ERROR);
}

// The two layouts differ after the address: a multi reply carries one value for each chip in the
// mask, a write reply one value that goes to all of them.
TEST_F(Decode, JtagMultiAndWriteOfAnotherConsole) {
    SwJtagMulti_MSG m;
    m.hw.ip = OTHER_IP;
    // Mask 0x81 selects chips 0 and 7. Address 0x20 is followed by 1 for the lower chip and 2 for
    // the higher.
    give_reply(m, "71 00 05 00 00 02 57 00 81 05 02 00 00 00 00 00 20 00 00 00 01 00 00 00 02");
    m.Decode();
    EXPECT_EQ(m.regvals[0], (std::vector<frs_register_t>{{0x20, 1}}));
    EXPECT_EQ(m.regvals[7], (std::vector<frs_register_t>{{0x20, 2}}));
    for (int c = 1; c < 7; ++c) EXPECT_TRUE(m.regvals[c].empty());

    SwJtagWrite_MSG w;
    w.hw.ip = OTHER_IP;
    // Mask 0x06 selects chips 1 and 2, and both get the single value 0x11223344.
    give_reply(w, "71 00 05 00 00 02 77 00 06 03 01 00 00 00 00 00 10 11 22 33 44");
    w.Decode();
    EXPECT_EQ(w.regvals[1], (std::vector<frs_register_t>{{0x10, 0x11223344}}));
    EXPECT_EQ(w.regvals[2], w.regvals[1]);
    EXPECT_TRUE(w.regvals[0].empty());

    // For its own request the builder's lists stand.
    SwJtagWrite_MSG own;
    own.hw.ip = TEST_IP;
    // Chip 4 and the value 5 appear nowhere in the reply below, so a list rebuilt from it would be
    // noticed.
    own.regvals[4] = {{0x10, 5}};
    give_reply(own, "71 00 05 00 00 02 77 00 06 03 01 00 00 00 00 00 10 11 22 33 44");
    own.Decode();
    EXPECT_EQ(own.regvals[4], (std::vector<frs_register_t>{{0x10, 5}}));
}

TEST_F(Decode, ScratchpadAndPowerStatus) {
    DcaReadFsm_MSG f;
    // The two-byte fields of this scratchpad come least significant byte first: 34 12 is 0x1234
    // and 10 00 is 0x0010.
    give_reply(f, "71 00 05 00 00 02 6d 00 00 00 00 00 00 00 00 02 05 34 12 10 00");
    f.Decode();
    EXPECT_EQ(f.DCAdata.nw_pl, 2);
    EXPECT_EQ(f.DCAdata.switch_number, 5);
    EXPECT_EQ(f.DCAdata.epmask, 0x1234);
    EXPECT_EQ(f.DCAdata.scn_low, 0x0010);

    SwitchPowerStat_MSG p;
    // Here the wide fields come most significant byte first, unlike the scratchpad: 0a 0b 0c 0d is
    // 0x0a0b0c0d, whose top byte por_rc3() returns, and the closing 01 02 is interface level
    // 0x0102.
    give_reply(p,
               "71 00 05 00 00 02 53 00 00 00 00 00 00 00 00 "
               "01 02 0a 0b 0c 0d 03 04 05 06 00 00 00 00 00 00 07 08 01 02");
    p.Decode();
    EXPECT_EQ(p.power_status, 1);
    EXPECT_EQ(p.por_progress, 2);
    EXPECT_EQ(p.por_rc, 0x0a0b0c0du);
    EXPECT_EQ(p.por_rc3(), 0x0a);
    EXPECT_EQ(p.sw_stat3, 6);
    EXPECT_EQ(p.bpa_async_pending[1], 8);
    EXPECT_EQ(p.interface_level, 0x0102);
}

// ------------------------------------------------------------------ service processor

std::string csp_reply(const std::string& data, int status = 0) {
    char s[64];
    std::snprintf(s, sizeof s, "80 00 00 00 %02x 01 01 01 ", status);
    return s + data;
}

// Writes the value most significant byte first as eight groups of two digits and a space, 24
// characters, so that results can be joined with +. The buffer holds one group and its terminator.
std::string be64(uint64_t v) {
    std::string s;
    char b[4];
    for (int i = 7; i >= 0; --i) {
        std::snprintf(b, sizeof b, "%02x ", unsigned(v >> (8 * i)) & 0xFF);
        s += b;
    }
    return s;
}
// Widened to 64 bits the upper four bytes are zero; they take 4 * 3 = 12 characters, which are
// dropped.
std::string be32(uint32_t v) { return be64(v).substr(12); }

TEST_F(Decode, CspStatusBecomesCodeSeven) {
    CSP_MSG m;
    give_reply(m, csp_reply("", 6));
    m.Decode();
    EXPECT_EQ(m.GetRet(), RC_CSP_ERROR);
    EXPECT_NE(dump_of(m).find("COMMAND FAILED : ---"), std::string::npos);
    // The same status 6 leaves this message with code 0, so a failed status is not an error for
    // every service processor reply.
    GetVnmInfo_MSG v;
    give_reply(v, csp_reply("", 6));
    v.Decode();
    EXPECT_EQ(v.GetRet(), 0);
}

// One adapter's record: two 32-bit words, six 64-bit ones and four more 32-bit ones, 8 + 48 + 16 =
// 72 bytes. The oversize case below divides by that size, so a change here must be carried there.
std::string link_record() {
    // The adapter's location (type 1, frame 3, cage bits 0x56) in bits 20 to
    // 51 of mac0a with the port-0 link enable bit 57.
    uint64_t mac0a = (uint64_t(0x01003560) << 20) | (1ull << 57);
    // The neighbour's port number starts at bit 33 and its location fills the low 32 bits, so
    // Extract is expected to give port 5 and 0x02004010.
    uint64_t mac0stat = (5ull << 33) | 0x02004010;
    return be32(7) + be32(0x1234) + be64(mac0a) + be64(0) + be64(mac0stat) + be64(1ull << 58) +
           be64(0) + be64(0x01003560) + be32(0x00ffffff) + be32(0x01000000) + be32(0xA1230000) +
           be32(0);
}

TEST_F(Decode, SmaLinkInfoRecordsAndExtract) {
    GetSmaLinkInfo_MSG m;
    std::string rec = link_record();
    // The second word, 0x30C00000, has four bits set and four records follow. They stand for chips
    // 0, 1, 4 and 5, so a chip's number is not simply its bit's position in the word.
    std::string data = be32(0xF0F00000) + be32(0x30C00000) + rec + rec + rec + rec;
    give_reply(m, csp_reply(data));
    m.Decode();
    ASSERT_EQ(m.GetRet(), 0);
    ASSERT_EQ(m.smainfo.size(), 4u);
    for (unsigned c : {0u, 1u, 4u, 5u}) EXPECT_TRUE(m.isFunctional(c)) << c;
    EXPECT_FALSE(m.isFunctional(2));
    EXPECT_EQ(m.smainfo[0].chipid, 0x1234u);
    SMAlink_t l;
    ASSERT_EQ(m.Extract(0, l), 0);
    // Adapter locations are rewritten as in the JTAG read, 0x01003560 to 0x01003050, for the
    // adapter itself and for a neighbour; port 0's neighbour, whose location starts with 02, keeps
    // its value.
    EXPECT_EQ(l.SMAloc.to_u32(), 0x01003050u);
    EXPECT_EQ(l.port0_nbr_loc.to_u32(), 0x02004010u);
    EXPECT_EQ(l.port1_nbr_loc.to_u32(), 0x01003050u);
    EXPECT_EQ(l.port0_nbr_port, 5);
    EXPECT_EQ(l.port0_link_enable, 1);
    EXPECT_EQ(l.port0_port_enable, 0);
    EXPECT_EQ(l.port1_port_enable, 1);
    EXPECT_TRUE(l.link0Timing);
    EXPECT_FALSE(l.link1Timing);
    // Both come from 0xA1230000: the top digit is the network, the next three are the endpoint id.
    EXPECT_EQ(l.getEPid(), 0x123u);
    EXPECT_EQ(l.getNetwork(), 0xAu);
    // Extract takes an index into smainfo, not a chip number: chip 4 is functional, yet index 4
    // lies past the four records and gives -1.
    EXPECT_EQ(m.Extract(4, l), -1);
}

TEST_F(Decode, SmaLinkInfoWithFewerRecordsThanAdapters) {
    GetSmaLinkInfo_MSG m;
    give_reply(m, csp_reply(be32(0) + be32(0xFFFFFFFF) + link_record()));
    m.Decode();
    EXPECT_EQ(m.GetRet(), RC_DECODE_ERROR);
    // The one complete record is kept even though the code reports the missing ones.
    EXPECT_EQ(m.smainfo.size(), 1u);
    // All 32 adapters announced in an oversize reply: the area holds 19.
    GetSmaLinkInfo_MSG big;
    give_reply(big, csp_reply(be32(0) + be32(0xFFFFFFFF)), 3000);
    big.Decode();
    EXPECT_EQ(big.GetRet(), RC_DECODE_ERROR);
    // The two mask words take 8 of the 1400 bytes, and 1392 / 72 leaves 19 whole records.
    EXPECT_EQ(big.smainfo.size(), (1400u - 8u) / 72u);
}

TEST_F(Decode, LocationCodeToCage) {
    struct {
        const char* code;
        int cage;
    } cases[] = {{"U787A.5-P1", 3}, {"U787A.32", 0}, {"U787A.001.32", 1}, {"X.7", 255},
                 {"X.18", 0},       {"X.31-C2", 15}, {"X.261", 3},        {"no dot", 255},
                 {"X.", 255},       {"X.1.5", 1}};
    // The number after the first dot decides, and a second dot ends it: X.1.5 and U787A.001.32
    // both read 1. It is cut to a byte, so 261 is 261 - 256 = 5 and gives the cage of 5, which is
    // 3. A result of 255 means that the code names no cage.
    for (auto& c : cases)
        EXPECT_EQ(GetCECLocationCode_MSG::CageOfLocationCode(c.code), c.cage) << c.code;
    GetCECLocationCode_MSG m;
    give_reply(m, csp_reply("55 2e 35 2d 50 31 00"));  // "U.5-P1"
    m.Decode();
    EXPECT_STREQ(m.locode, "U.5-P1");
    EXPECT_EQ(m.cage, 3);
}

TEST_F(Decode, TextsAreBoundedByThePacket) {
    GetCECMTMS_MSG m;
    std::string a;
    // Without a zero byte both texts run to the end of the 256 data bytes. The serial number
    // starts at data byte 9, which leaves it 256 - 9 = 247 characters.
    for (int i = 0; i < 256; ++i) a += "41 ";
    give_reply(m, csp_reply(a));
    m.Decode();
    EXPECT_EQ(std::string(m.machine).size(), 256u);
    EXPECT_EQ(std::string(m.sn).size(), 247u);

    GetCECMTMS_MSG empty_sn;
    give_reply(empty_sn, csp_reply("39 31 31 38 00 00 00 00 00 00"));
    empty_sn.Decode();
    EXPECT_STREQ(empty_sn.machine, "9118");
    // With an empty serial number the dump leaves the machine line out, even though the machine
    // type was read.
    EXPECT_EQ(dump_of(empty_sn).find("MTMS - Machine"), std::string::npos);
}

// A reply to the console's own request must not overwrite the file id and offset it asked with.
// For another console's reply the single word 0x8006 supplies both fields.
TEST_F(Decode, TableRepliesOfOtherConsolesOnly) {
    OpenWriteTable_MSG own;
    own.hw.ip = TEST_IP;
    own.fileid = 5;
    own.realoffset = 0x18010;
    give_reply(own, csp_reply("00 00 80 06"));
    own.Decode();
    EXPECT_EQ(own.fileid, 5u);
    EXPECT_EQ(own.realoffset, 0x18010u);
    OpenWriteTable_MSG other;
    other.hw.ip = OTHER_IP;
    give_reply(other, csp_reply("00 00 80 06"));
    other.Decode();
    EXPECT_EQ(other.fileid, 0x8006u);
    EXPECT_EQ(other.realoffset, 0x8006u);

    OpenReadTable_MSG rd;
    rd.hw.ip = TEST_IP;
    rd.fileid = 9;
    give_reply(rd, csp_reply("00 00 00 07 00 00 10 00"));
    rd.Decode();
    EXPECT_EQ(rd.fileid, 9u);
    // The file size is taken from the reply even for the console's own request; the file id beside
    // it is not.
    EXPECT_EQ(rd.filesize, 0x1000u);
}

TEST_F(Decode, ReadTableEntriesBoundsItsByteCount) {
    ReadTableEntries_MSG m;
    // Dumping before Decode is allowed: the message prints a note in place of the data.
    EXPECT_NE(dump_of(m).find(" dataoffset not set yet, m->decode not called."), std::string::npos);
    m.hw.ip = OTHER_IP;
    give_reply(m, csp_reply("00 00 00 05 00 00 00 20 00 00 00 03 61 62 63"));
    m.Decode();
    EXPECT_EQ(m.GetRet(), 0);
    EXPECT_EQ(m.fileid, 5u);
    EXPECT_EQ(m.realoffset, 0x20u);
    EXPECT_EQ(m.bytecount, 3u);
    ASSERT_NE(m.dataoffset, nullptr);
    EXPECT_EQ(m.dataoffset[2], 'c');

    // The count of 0xFFFFFFFF is cut to what follows the three leading words, 1400 - 12 = 1388,
    // and the code reports the error.
    ReadTableEntries_MSG lying;
    give_reply(lying, csp_reply("00 00 00 05 00 00 00 20 ff ff ff ff 61"), 3000);
    lying.Decode();
    EXPECT_EQ(lying.GetRet(), RC_DECODE_ERROR);
    EXPECT_EQ(lying.bytecount, 1400u - 12u);
}

TEST_F(Decode, SmaErrorFileIds) {
    GetSmaErrors_MSG none;
    give_reply(none, csp_reply("00 00 00 00"));
    none.Decode();
    EXPECT_TRUE(none.fileids.empty());
    GetSmaErrors_MSG two;
    // The count is the first two bytes, and the four-byte ids start at data byte 4.
    give_reply(two, csp_reply("00 02 00 00 00 00 00 07 00 00 80 05"));
    two.Decode();
    EXPECT_EQ(two.fileids, (std::vector<uint32_t>{7, 0x8005}));
    GetSmaErrors_MSG short_reply;
    give_reply(short_reply, csp_reply("00 02 00 00 00 00 00 07"));
    short_reply.Decode();
    EXPECT_EQ(short_reply.GetRet(), RC_DECODE_ERROR);
    EXPECT_EQ(short_reply.fileids.size(), 1u);
    GetSmaErrors_MSG oversize;
    give_reply(oversize, csp_reply("00 ff"), 4000);
    oversize.Decode();
    EXPECT_EQ(oversize.GetRet(), RC_DECODE_ERROR);
    // The count says 255, but 4 + 63 * 4 = 256 bytes is where the data ends, whatever the claimed
    // length of 4000.
    EXPECT_EQ(oversize.fileids.size(), 63u);
}

TEST_F(Decode, ScomResultsFollowTheRequestEntries) {
    std::string data = "00 02 00 00 ";
    for (int i = 0; i < 64; ++i) data += "00 ";  // the two request entries
    // A result entry is 16 + 8 + 8 = 32 bytes, as long as a request entry. With two requests the
    // results start at 4 + 2 * 32 = 68. The second result is the one checked, so a wrong start or
    // step would show.
    std::string e = "01 02 00 01 00 00 00 07 00 00 00 10 00 00 00 00 " +
                    be64(0x1122334455667788ull) + be64(~0ull);
    data += e + e;
    SCOMRegister_MSG m;
    give_reply(m, csp_reply(data));
    m.Decode();
    ASSERT_EQ(m.GetRet(), 0);
    ASSERT_EQ(m.scomlist.size(), 2u);
    EXPECT_EQ(m.scomlist[1].cmd, 2);
    EXPECT_EQ(m.scomlist[1].chipID, 7u);
    EXPECT_EQ(m.scomlist[1].SCOMaddr, 0x10u);
    EXPECT_EQ(m.scomlist[1].regval, 0x1122334455667788ull);

    SCOMRegister_MSG huge;
    // With a count of 65535 the results would start more than two million bytes into the data, so
    // none is read.
    give_reply(huge, csp_reply("ff ff"), 5000);
    huge.Decode();
    EXPECT_EQ(huge.GetRet(), RC_DECODE_ERROR);
    EXPECT_TRUE(huge.scomlist.empty());
}

TEST_F(Decode, SmallServiceProcessorReplies) {
    GetCspSysInfo_MSG s;
    give_reply(s, csp_reply("00 00 00 00 00 00 00 00 a0 00 00 00 " + be32(0x20000000)));
    s.Decode();
    EXPECT_TRUE(s.adapters_ready());
    EXPECT_FALSE(s.past_download_window());
    EXPECT_TRUE(s.csp_table_access());
    EXPECT_TRUE(s.isReady(0));
    EXPECT_FALSE(s.isReady(1));

    GetCECTOD_MSG t;
    // The year takes two bytes, 0x07da = 2010, and each later field one, down to 0x1e = 30
    // seconds.
    give_reply(t, csp_reply("07 da 0c 11 09 2d 1e"));
    t.Decode();
    EXPECT_EQ(t.year, 2010);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.sec, 30);

    GetPollFreq_MSG p;
    // 00 3c is a frequency of 60 and 05 the timeout; the name is a zero-terminated text that
    // starts at the fifth data byte.
    give_reply(p, csp_reply("00 3c 05 01 76 79 74 00"));
    p.Decode();
    EXPECT_EQ(p.freq, 60);
    EXPECT_EQ(p.timeout, 5);
    EXPECT_STREQ(p.vytname, "vyt");

    VnmGetEvent_MSG e;
    give_reply(e, csp_reply("00 00 00 0f 00 00 01 00"));
    e.Decode();
    EXPECT_EQ(e.events, 0xFu);
    EXPECT_EQ(e.handler, 0x100u);
}

// ------------------------------------------------------------------ asyncs

TEST_F(Decode, DcaAsyncs) {
    SwChipAttn_MSG a;
    give_reply(a, "41 05 00 2a 01 02 00 00 00 00 00 00 00 00 07 03");
    a.Decode();
    EXPECT_EQ(a.seqno, 0x0102);
    std::vector<uint32_t> addrs;
    for (auto& r : a.regs) addrs.push_back(r.addr);
    // Vector equality checks the order as well as the set of registers.
    EXPECT_EQ(addrs, (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9, 10, 50, 51, 52}));

    SwLinkStatChg_MSG l;
    give_reply(l,
               "4c 05 00 2a 00 01 00 00 00 00 00 00 00 00 "
               "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    l.Decode();
    // The 16 data bytes after the 14-byte header split into eight previous states and eight
    // current ones. Array entries past the eighth stay zero.
    EXPECT_EQ(l.prev[7], 7);
    EXPECT_EQ(l.cur[0], 8);
    EXPECT_EQ(l.prev[8], 0);
    // A copy must carry the decoded arrays, the raw packet and the sequence number, so each is
    // compared.
    SwLinkStatChg_MSG* copy = new SwLinkStatChg_MSG(l);
    EXPECT_EQ(std::memcmp(copy->cur, l.cur, 16), 0);
    EXPECT_EQ(std::memcmp(copy->packet(), l.packet(), DCA_ASYNC_SIZE), 0);
    EXPECT_EQ(copy->seqno, l.seqno);
    delete copy;

    PowerComplete_MSG p;
    give_reply(p, "50 05 00 2a 00 01 00 00 00 00 00 00 00 00 01 02 03 04 00 05");
    p.Decode();
    EXPECT_EQ(p.stat[3], 4);
    EXPECT_EQ(p.interface_level, 5);
}

TEST_F(Decode, ServiceProcessorAlertInHostOrder) {
    SmaConfigured_MSG m;
    // These two values come from the constructor, before any reply is placed.
    EXPECT_EQ(m.attn.funcid, 0x80);
    EXPECT_EQ(m.attn.selectmode, 1);
    give_reply(m,
               "80 00 00 00 08 05 00 00 01 02 08 90 01 00 00 00 00 00 00 07 "
               "00 00 00 01 00 00 00 02 00 00 80 05 00 00 00 00 00 00 01 00 00 00 00 00");
    m.Decode();
    // Wider fields are read from host, where Decode leaves them in the machine's byte order. The
    // alert is a single byte, which has no order, and is read from attn.
    EXPECT_EQ(m.host.seqnum, 0x0102);
    EXPECT_EQ(m.attn.alert, 0x90);
    EXPECT_EQ(m.host.smaid, 7u);
    EXPECT_EQ(m.host.fileid, 0x8005u);
    EXPECT_EQ(m.host.tod, 0x100u);
    EXPECT_NE(dump_of(m).find("Seq Num     : 0102\n"), std::string::npos);
}

// ------------------------------------------------------------------ base dump and internal
// messages

TEST_F(Decode, DumpShowsAtMostTheAreaAndFourteenHundredBytes) {
    // The dump writes one opening bracket for each packet byte, so counting brackets counts the
    // bytes shown.
    auto count = [](const std::string& d) { return std::count(d.begin(), d.end(), '['); };
    HW_MSG big;
    big.hw.length = 2000;
    EXPECT_EQ(count(dump_of(big)), 1400);
    HW_MSG none;
    EXPECT_EQ(count(dump_of(none)), 0);
    // A BPA message whose header claims more than its 258-byte packet.
    BPA_MSG b;
    b.hw.length = 1000;
    b.returncode = RC_TIMEOUT;
    EXPECT_EQ(count(dump_of(b)), 258);
}

TEST_F(Decode, InternalMessagesStartClean) {
    Vnm_MSG v;
    for (uint8_t b : v.overlay) EXPECT_EQ(b, 0);
    WrapTest_MSG w;
    EXPECT_EQ(w.location_id.to_u32(), 0u);
    EXPECT_EQ(w.msgstate, MSG_INTERNAL);
    auto* s = new SmaNeedRoutes_MSG;
    s->sma_list.resize(3);
    // Deleting through the base pointer needs MSG's virtual destructor, or the vector filled above
    // would not be released.
    delete static_cast<MSG*>(s);
}

}  // namespace
