// The DCF and image readers on files of a private directory: the edge
// cases of both layouts as tables, the DCF listing and the version scan.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "frameucode/Dcf.h"
#include "frameucode/UcodeFile.h"
#include "frameucode/ucode_globals.h"
#include "ucode_fixture.h"

// Runs the control file reader and the two image readers against small files built on the spot,
// and checks return codes, parsed values and printed text. The fixture gives a test its own
// scratch directory, makes it the working directory and points the shared Dcf::DCF_DIR_PATH into
// it. Text for control files comes from the fixture's header and record helpers, and bytes for
// images from the ucfix builders. Table-driven tests write or patch such a file, open it through
// open_dcf or UcodeFile, and compare the outcome with the row. Numeric codes are part of the
// contract: 1301 to 1303 concern opening, 1350 to 1353 reading packets.
Traceit trace;
// These globals stay outside the unnamed namespace so that they keep external linkage and other
// translation units can refer to them.
std::string current_hostname = "localhost";
std::string trace_mtms = "reader_test";

namespace {

namespace fs = std::filesystem;
using ucfix::Record;

// State is on disk and in one static path, so SetUp rebuilds both for each test. The tests share
// the process's working directory and cannot run in parallel threads.
class Readers : public ::testing::Test {
  protected:
    // The working directory is changed because the tables use relative paths such as
    // "frame/dcf.1a52". The old directory is remembered first, as it cannot be recovered
    // afterwards.
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/ucreadXXXXXX";
        // mkdtemp replaces the six trailing X characters in place, so it needs a writable buffer,
        // and templ holds the real name only after the call.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root = templ;
        old_cwd = fs::current_path();
        fs::create_directories(root + "/frame");
        fs::create_directories(root + "/download");
        fs::current_path(root);
        // The trailing slash matters: file names are appended directly to this path. Assigning it
        // here also undoes a value left by an earlier test, since TearDown does not restore it.
        Dcf::DCF_DIR_PATH = root + "/frame/";
    }
    void TearDown() override {
        // Leave the directory before deleting it; otherwise the process would stand in a directory
        // that no longer exists and the next SetUp could not read its current path.
        fs::current_path(old_cwd);
        fs::remove_all(root);
    }
    std::string dir() const { return Dcf::DCF_DIR_PATH; }
    // One record in text form, of the single kind, which the listing test sees printed as feprom
    // type 1. The default name suits tests that care only about type and level.
    static std::string record(uint16_t type, uint16_t level, const std::string& file = "img.bin") {
        return ucfix::record_text(Record{type, file, level, ucfix::kSingle});
    }
    // The second token is read as the hexadecimal level, so header("1a52") yields level 0x1a52,
    // while "1g52" makes the open fail with 1301.
    static std::string header(const std::string& version) { return "D " + version + " release\n"; }

    std::string root;
    fs::path old_cwd;
};

// Opens by path (version < -1000) or by version; the thrown code or 0.
int open_dcf(const std::string& path, int version, int& level, size_t& count) {
    try {
        // An empty path selects the constructor that takes a version; with a path, the version is
        // ignored. Both report failure by throwing an int, and any other exception type would
        // escape and fail the test.
        Dcf d = path.empty() ? Dcf(version) : Dcf(path);
        level = d.getLevel();
        count = d.size();
        return 0;
    } catch (int rc) {
        return rc;
    }
}

TEST_F(Readers, ControlFileOpens) {
    const std::string good = header("1a52") + record(0xF6, 0x1a52) + record(0xFD, 0x0203);
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // under root; "frame/..." is the DCF directory
        std::string path;                          // empty: by version
        int version;
        // Level and count are compared only when rc is 0; rows that expect a failure carry zeros
        // as filler.
        int rc, level;
        size_t count;
    };
    // Opening by version is stricter than by path. It compares the header with the requested
    // number, so a 1a53 header in dcf.1a52 gives 1302, and it rejects the "123" marker line with
    // 1301; by path both files open. Version -1 finds the default file but then fails the same
    // comparison, 0x1a52 against -1. Malformed tokens give 1301 either way. The text "good" holds
    // two records, so a count of 2 after a truncated third record shows that nothing partial was
    // kept.
    const Case cases[] = {
        {"version 0x1a52 opens dcf.1a52", {{"frame/dcf.1a52", good}}, "", 0x1a52, 0, 0x1a52, 2},
        {"version 0xABC opens dcf.abc",
         {{"frame/dcf.abc", header("abc") + record(0xF6, 1)}},
         "",
         0xABC,
         0,
         0xabc,
         1},
        {"def is the default DCF", {{"download/dcf.1a52", good}}, "def", 0, 0, 0x1a52, 2},
        {"default is the default DCF", {{"download/dcf.1a52", good}}, "default", 0, 0, 0x1a52, 2},
        {"defaults is opened as it is",
         {{"download/dcf.1a52", good}, {"defaults", header("1111")}},
         "defaults",
         0,
         0,
         0x1111,
         0},
        {"a negative version is the default DCF, checked",
         {{"download/dcf.1a52", good}},
         "",
         -1,
         1302,
         0,
         0},
        {"a 1a53 header by version",
         {{"frame/dcf.1a52", header("1a53") + record(0xF6, 1)}},
         "",
         0x1a52,
         1302,
         0,
         0},
        {"a 1a53 header by path",
         {{"frame/dcf.1a52", header("1a53") + record(0xF6, 1)}},
         "frame/dcf.1a52",
         0,
         0,
         0x1a53,
         1},
        {"no such version", {}, "", 0x1a52, 1301, 0, 0},
        {"no such path", {}, "frame/dcf.none", 0, 1301, 0, 0},
        {"a marker by version",
         {{"frame/dcf.1a52", header("1a52") + "123\n" + record(0xF6, 1)}},
         "",
         0x1a52,
         1301,
         0,
         0},
        {"a marker by path is dropped",
         {{"frame/dcf.1a52", header("1a52") + "123\n" + record(0xF6, 1)}},
         "frame/dcf.1a52",
         0,
         0,
         0x1a52,
         1},
        {"a token that is not hexadecimal",
         {{"frame/dcf.1a52", good + "f7 img 1a52 1 xyz\n"}},
         "",
         0x1a52,
         1301,
         0,
         0},
        {"not hexadecimal, by path",
         {{"frame/dcf.1a52", good + "f7 img zz\n"}},
         "frame/dcf.1a52",
         0,
         1301,
         0,
         0},
        {"a number too wide for its field",
         {{"frame/dcf.1a52", header("1a52") + "1f6f6 img 1\n"}},
         "",
         0x1a52,
         1301,
         0,
         0},
        {"an image name of 13 characters",
         {{"frame/dcf.1a52", header("1a52") + record(0xF6, 1, "abcdefghijklm")}},
         "",
         0x1a52,
         1301,
         0,
         0},
        {"an image name of 12 characters",
         {{"frame/dcf.1a52", header("1a52") + record(0xF6, 1, "abcdefghijkl")}},
         "",
         0x1a52,
         0,
         0x1a52,
         1},
        {"a record of type 0 is dropped",
         {{"frame/dcf.1a52", header("1a52") + record(0, 1) + record(0xF6, 1)}},
         "",
         0x1a52,
         0,
         0x1a52,
         1},
        {"a record cut by the end stores nothing",
         {{"frame/dcf.1a52", good + "f7 img 1 1 8000\n"}},
         "",
         0x1a52,
         0,
         0x1a52,
         2},
        {"a bad version",
         {{"frame/dcf.1a52", "D 1g52 release\n"}},
         "frame/dcf.1a52",
         0,
         1301,
         0,
         0},
        // What no control file holds: a directory, a line over 4096 bytes
        // (one of 4096 still reads).
        {"a directory by path", {}, "frame", 0, 1301, 0, 0},
        {"a line of 4097 bytes",
         {{"frame/dcf.1a52", good + record(0xF7, 1) + std::string(4097, ' ') + "\n"}},
         "",
         0x1a52,
         1301,
         0,
         0},
        {"a line of 4096 bytes",
         {{"frame/dcf.1a52", good + record(0xF7, 1) + std::string(4096, ' ') + "\n"}},
         "",
         0x1a52,
         0,
         0x1a52,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start each row from empty directories, so that a file from an earlier row cannot satisfy
        // an open that should fail. The file "defaults" lies directly under root and has to be
        // removed separately.
        fs::remove_all(root + "/frame");
        fs::remove_all(root + "/download");
        fs::remove(root + "/defaults");
        fs::create_directories(root + "/frame");
        fs::create_directories(root + "/download");
        for (const auto& [name, text] : c.files) ucfix::write_text(root + "/" + name, text);
        // Values that no row expects, so a successful open that failed to set them would be
        // noticed.
        int level = -7;
        size_t count = 99;
        EXPECT_EQ(open_dcf(c.path, c.version, level, count), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(level, c.level);
            EXPECT_EQ(count, c.count);
        }
    }
}

TEST_F(Readers, ControlFileLookups) {
    // Two records share type 0xF6 with different levels, to show which one a lookup returns; the
    // third is of the dual kind, to tell the feprom type apart from the single default.
    ucfix::write_text(dir() + "dcf.1a52",
                      header("1a52") + record(0xF6, 0x1111) + record(0xF6, 0x2222) +
                          ucfix::record_text(Record{0x46, "dca.img", 0x0405, ucfix::kDual}));
    Dcf d(0x1a52);
    EXPECT_EQ(d.getFileName(), dir() + "dcf.1a52");
    // The first of two records of a type wins.
    EXPECT_EQ(d.getFruUcodeLevel(0xF6), 0x1111);
    ASSERT_NE(d.getDcfFru(0xF6), nullptr);
    EXPECT_EQ(d.getDcfFru(0xF6)->code_level, 0x1111);
    // 0x100F6 masked to 16 bits is 0xF6, so bits above the low 16 do not take part in the match.
    EXPECT_TRUE(d.isFruTypeInDcf(0x100F6));  // the low 16 bits
    EXPECT_EQ(d.getFruFepromType(0x46), ucfix::kDual);
    EXPECT_STREQ(d.getDcfFru(0x46)->code_file_id, "dca.img");
    // A type the file does not have.
    EXPECT_EQ(d.getFruUcodeLevel(0x99), 0);
    // Absence shows up as 0 from the value getters and as null from getDcfFru, so a caller must
    // test the pointer before using it.
    EXPECT_EQ(d.getFruFepromType(0x99), 0);
    EXPECT_EQ(d.getDcfFru(0x99), nullptr);
    EXPECT_FALSE(d.isFruTypeInDcf(0x99));
}

TEST_F(Readers, HigherVersionsInTheDirectory) {
    ucfix::write_text(dir() + "dcf.1a52", header("1a52"));
    // Built once and kept for all rows: isDownlevel looks at the directory on each call, so files
    // added later change its answer without reopening.
    const Dcf d(0x1a52);
    struct Case {
        const char* other;  // a second file in the directory, or none
        bool downlevel;
    };
    // The name must be "dcf." followed by a hexadecimal number and nothing else. 0x1a60 is above
    // 0x1a52 and counts, in either letter case; 0x19ff is below it. A further suffix, an empty
    // number, nine digits or a prefix before "dcf" makes the name be passed over.
    const Case cases[] = {{"dcf.1a60", true},   {"dcf.19ff", false}, {"dcf.1a60.old", false},
                          {"dcf.1A60", true},   {"dcf.", false},     {"dcf.123456789", false},
                          {"xdcf.1a60", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other ? c.other : "none");
        // The file is left empty because the scan judges names alone; a name with no valid content
        // behind it still counts.
        if (c.other != nullptr) ucfix::write_text(dir() + c.other, "");
        EXPECT_EQ(d.isDownlevel(), c.downlevel);
        // Without this, a higher version from one row would make the following rows report true as
        // well.
        if (c.other != nullptr) fs::remove(dir() + c.other);
    }
    // The path is read at call time, not remembered from construction, and a directory that cannot
    // be found means "nothing higher" rather than an exception.
    Dcf::DCF_DIR_PATH = root + "/nosuchdir/";
    EXPECT_FALSE(d.isDownlevel());
}

TEST_F(Readers, ControlFileListing) {
    std::string text = header("1a52");
    // Seventeen records take the ordinals past both 9 to a and f to 10, which shows that they are
    // printed in hexadecimal.
    for (int t = 1; t <= 17; ++t) text += record(static_cast<uint16_t>(t), 0x100 + t);
    ucfix::write_text(dir() + "dcf.1a52", text);
    const Dcf d(0x1a52);
    std::ostringstream out;
    // Output is captured by swapping the stream buffer. The buffer must be put back before out is
    // destroyed, or std::cout would keep a dangling pointer.
    std::streambuf* was = std::cout.rdbuf(out.rdbuf());
    const auto flags = std::cout.flags();
    d.display();
    // Format flags belong to std::cout and not to the swapped buffer. display leaves it in
    // hexadecimal mode, so that is sampled here before the saved flags are put back.
    const bool left_hex = (std::cout.flags() & std::ios::basefield) == std::ios::hex;
    std::cout.flags(flags);
    std::cout.rdbuf(was);
    EXPECT_TRUE(left_hex);
    std::istringstream lines(out.str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Dcf Version: 1a52 (FRU number=11)");
    const char* ordinals[] = {"1", "2", "3", "4", "5", "6", "7",  "8", "9",
                              "a", "b", "c", "d", "e", "f", "10", "11"};
    // A record takes two lines, the ordinal and then its fields. Only index 10 is compared in
    // full: its type is 11, printed as b, and its level 0x100 + 11, printed as 10b.
    for (int i = 0; i < 17; ++i) {
        std::getline(lines, line);
        EXPECT_EQ(line, std::string(ordinals[i]) + ".");
        std::getline(lines, line);
        if (i != 10) continue;
        EXPECT_EQ(line,
                  "Type=b, Ucode file=img.bin, Ucode level=10b, feprom type=1, sector buffer "
                  "address=8000, feprom pgm reg=100, feprom pgm mask=1, swap cmd reg=100, swap "
                  "cmd mask=2, feprom copy reg=100, feprom copy mask=4, feprom prg "
                  "address=104, stop appl reg=101, stop appl mask=1, sdes reg=120, sdes "
                  "size=1c, reset sdes reg=101, reset sdes mask=4, feprom erase reg=100, "
                  "feprom erase mask=8, this code reg=108, other code reg=10a, copy in "
                  "progress reg=102, copy in progress_mask=1, rom bad reg=103, rom bad mask=1, "
                  "init sector bufr reg=101, init sector bufr mask=2");
    }
    // Exactly one empty line ends the listing.
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    EXPECT_FALSE(std::getline(lines, line));
}

// An image file from packets; `edit` changes its bytes first.
std::string image_file(const std::string& dir, const std::vector<uint8_t>& bytes) {
    // The name is fixed, so each call replaces the previous image; dir must end with a slash.
    const std::string path = dir + "img.bin";
    ucfix::write_file(path, bytes);
    return path;
}

// Reads packets until one fails or the file closes: the codes in order.
std::vector<int> read_all(UcodeFile& f, std::vector<uint8_t>* ids = nullptr) {
    std::vector<int> rcs;
    // The bound ends the loop even if a reader neither fails nor closes its file. The failing code
    // is recorded before the break, so it is the last element.
    for (int i = 0; i < 64; ++i) {
        const int rc = f.readNextPacket();
        rcs.push_back(rc);
        if (ids) ids->push_back(f.getPacketId());
        if (rc != 0 || !f.isOpen()) break;
    }
    return rcs;
}

TEST_F(Readers, PacketImageEdgeCases) {
    // A sector of 1500 bytes splits into 1008 bytes in its start packet and 492 in the next, so
    // two sectors make four packets of 1024 bytes.
    const auto secs = ucfix::sectors(0x0102, false, 2, 1500);  // 2 packets a sector
    const auto good = ucfix::packet_image(0x0102, secs);
    ASSERT_EQ(good.size(), 4u * 1024);
    struct Case {
        const char* name;
        unsigned long level;
        // Offsets count from the start of the image: 1024, 2048 and 3072 begin the second, third
        // and fourth packets. A start packet has a second header at offset 8, hence edits at 8 + 1
        // and 8 + 6.
        std::vector<std::pair<size_t, uint8_t>> edits;  // byte offset, new value
        std::vector<int> rcs;                           // readNextPacket in turn
        int check;                                      // checkPackets
    };
    // Lengths are stored low byte first: 0xF9, 0x03 is 0x03F9, or 1017, one more than the 1016
    // bytes left after an 8-byte header. In a start packet the two headers take 16 bytes, so 1009
    // is one too many. Level and numbering errors appear only while reading (1350 to 1352), and
    // checkPackets returns 0 for them; bad lengths and a missing last packet give 1353 from both.
    // With packet 18 turned into 17 the file never closes, so a fifth read is tried and fails.
    const Case cases[] = {
        {"good image", 0x0102, {}, {0, 0, 0, 0}, 0},
        {"another level", 0x0201, {}, {1350}, 0},
        {"second sector numbered 2", 0x0102, {{2048 + 1, 2}}, {0, 0, 1351}, 0},
        {"inner sequence 1", 0x0102, {{8 + 1, 1}}, {1352}, 0},
        {"data packet numbered 2", 0x0102, {{1024 + 1, 2}}, {0, 1352}, 0},
        {"an unknown id passes unchecked", 0x0102, {{1024, 5}, {1024 + 1, 9}}, {0, 0, 0, 0}, 0},
        {"data length 1017", 0x0102, {{1024 + 6, 0xF9}, {1024 + 7, 0x03}}, {0, 1353}, 1353},
        {"first data length 1009", 0x0102, {{8 + 6, 0xF1}, {8 + 7, 0x03}}, {1353}, 1353},
        {"no last packet", 0x0102, {{3072, 17}}, {0, 0, 0, 0, 1353}, 1353},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        for (auto [at, v] : c.edits) bytes[at] = v;
        UcodeFile f(image_file(dir(), bytes), c.level);
        // Checking comes first on purpose: the reads after it must still begin at the first
        // packet, whether or not the check succeeded.
        EXPECT_EQ(f.checkPackets(), c.check);
        EXPECT_EQ(read_all(f), c.rcs);
    }
}

TEST_F(Readers, PacketImagePasses) {
    const auto secs = ucfix::sectors(0x0102, false, 2, 1500);
    UcodeFile f(image_file(dir(), ucfix::packet_image(0x0102, secs)), 0x10102);  // low 16 bits
    // The first pass ends with the file closed, so the second shows that rewind opens it again and
    // restarts the sector and packet numbering.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(f.rewind(), 0);
        // Sector 0: the start packet carries packet 0, then packet 1 (17).
        ASSERT_EQ(f.readNextPacket(), 0);
        EXPECT_EQ(f.getPacketId(), 16);
        EXPECT_EQ(f.getPacketNumber(), 0);
        EXPECT_EQ(f.getSectorNumber(), 0);
        EXPECT_EQ(f.getSectorAddress(), secs[0].address);
        EXPECT_EQ(f.getAddressOrOffset(), 0u);
        ASSERT_EQ(f.getDataLength(), 1008);
        EXPECT_EQ(std::vector<uint8_t>(f.getPacketData(), f.getPacketData() + 1008),
                  std::vector<uint8_t>(secs[0].data.begin(), secs[0].data.begin() + 1008));
        ASSERT_EQ(f.readNextPacket(), 0);
        EXPECT_EQ(f.getPacketId(), 17);
        EXPECT_EQ(f.getPacketNumber(), 1);
        // The offset counts data bytes within the sector, so the second packet starts where the
        // 1008 bytes of the first ended.
        EXPECT_EQ(f.getAddressOrOffset(), 1008u);
        ASSERT_EQ(f.readNextPacket(), 0);
        EXPECT_EQ(f.getSectorNumber(), 1);
        EXPECT_EQ(f.getSectorAddress(), secs[1].address);
        // The last packet closes the file and still delivers its data.
        ASSERT_EQ(f.readNextPacket(), 0);
        EXPECT_EQ(f.getPacketId(), 18);
        EXPECT_FALSE(f.isOpen());
        // The final packet is only partly filled; its length, 492, and not the packet size, bounds
        // the valid data.
        ASSERT_EQ(f.getDataLength(), 1500 - 1008);
        EXPECT_EQ(std::vector<uint8_t>(f.getPacketData(), f.getPacketData() + 492),
                  std::vector<uint8_t>(secs[1].data.begin() + 1008, secs[1].data.end()));
    }
}

TEST_F(Readers, ImageFileSizes) {
    // EXPECT_THROW checks only the type of the exception, so the inner handler compares the code
    // and then throws it on.
    EXPECT_THROW(
        {
            try {
                UcodeFile f(dir() + "missing.img", 1);
            } catch (int rc) {
                EXPECT_EQ(rc, 1303);
                throw;
            }
        },
        int);
    // Packet images of 3000 bytes and of one byte short of a packet.
    for (size_t size : {size_t(3000), size_t(1023), size_t(0)}) {
        SCOPED_TRACE(size);
        auto bytes = ucfix::packet_image(1, ucfix::sectors(1, false, 3, 1000));
        // 3000 bytes is two whole packets and 952 bytes of a third, 1023 is not even one packet,
        // and 0 is an empty file; checkPackets gives 1353 for all three.
        bytes.resize(size);
        UcodeFile f(image_file(dir(), bytes), 1);
        EXPECT_EQ(f.checkPackets(), 1353);
    }
    // A packet image cut inside its last packet: the short read itself.
    {
        auto bytes = ucfix::packet_image(1, ucfix::sectors(1, false, 1, 1000));
        bytes.resize(700);
        UcodeFile f(image_file(dir(), bytes), 1);
        EXPECT_EQ(f.readNextPacket(), 1353);
    }
    // DSP images.
    const auto dsp = ucfix::dsp_image(0x52, 0x0506, 4);
    // A DSP image must be exactly 32768 bytes. One byte fewer or more gives 1353, and the right
    // size comes last so that the accessors are checked on a good image.
    for (size_t size : {size_t(32767), size_t(32769), size_t(32768)}) {
        SCOPED_TRACE(size);
        auto bytes = dsp.bytes;
        bytes.resize(size, 0);
        UcodeFile f(image_file(dir(), bytes), 0x0506);
        EXPECT_EQ(f.readAllFile(), size == 32768 ? 0 : 1353);
        if (size != 32768) continue;
        EXPECT_EQ(f.getFruType(), 0x52);
        EXPECT_EQ(f.getCodeLevel(), 0x0506);
        EXPECT_EQ(f.getPktCount(), dsp.records.size());
        // The whole image is available after the call, starting with the type byte.
        EXPECT_EQ(f.getPacketData()[0], 0x52);
        EXPECT_FALSE(f.isOpen());
        // The file is already closed here, so a repeated call reports success without needing it
        // open.
        EXPECT_EQ(f.readAllFile(), 0);  // read once
    }
    // Records that would run past the image: counts the image never meets.
    auto bytes = dsp.bytes;
    // Raising the counts to all ones keeps the parser asking for records, and the 0xFE fill from
    // 0x7000 on makes the lengths near the end large enough to cross it. The size is right, so the
    // 1353 comes from the bounds check.
    bytes[1] = bytes[2] = bytes[3] = bytes[4] = 0xFF;
    std::fill(bytes.begin() + 0x7000, bytes.end(), 0xFE);
    UcodeFile f(image_file(dir(), bytes), 0x0506);
    EXPECT_EQ(f.readAllFile(), 1353);
    // Records that end exactly at the image's end, their counts unmet: the
    // next length byte would lie past it.
    std::vector<uint8_t> waits(32768, 0);
    // With zeros elsewhere the record lengths are zero, so the walk advances in equal steps up to
    // the end of the buffer; it must stop there with 1353 and not read another length.
    waits[1] = waits[2] = waits[3] = waits[4] = 0xFF;
    UcodeFile g(image_file(dir(), waits), 0);
    EXPECT_EQ(g.readAllFile(), 1353);
}

}  // namespace
