// Identifier codec, debug file, file reservation and catalogue path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fc_internal.h"
#include "fc_msgtab.h"
#include "fc_stackread.h"
#include "ffdc_test_util.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"

namespace {

// An identifier with the given header, entry, time and address.
std::string make_fid(char header, const std::string& entry, uint64_t sec, uint64_t usec,
                     const char* addr) {
    // The widths add up to 42 characters: header at 0, entry at 1 to 6, seconds at 7 to 12,
    // microseconds at 13 to 16, address at 17 to 40 and its type at 41. The tests below cut
    // identifiers at these offsets, so a change of width here shifts them too.
    return std::string(1, header) + entry + b64(sec, 6) + b64(usec, 4) + addr_field(addr);
}

// Sets or, with a null value, unsets an environment variable for the enclosing scope and puts the
// former state back at its end. Several objects for the same variable may be nested, because
// locals are destroyed in reverse order and so undo their changes step by step.
struct scoped_env {
    std::string name;
    std::string old;
    bool had;
    scoped_env(const char* n, const char* value) : name(n) {
        const char* o = getenv(n);
        // Keeps "unset" apart from "set to an empty string", which the catalogue path treats
        // differently. The old value is copied before the change below, since setenv may
        // invalidate the pointer that getenv returned.
        had = o != nullptr;
        old = o ? o : "";
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~scoped_env() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// The outputs of one decode call gathered in a value, so that a test can compare single fields.
// The names array has room for four slots, matching the count of 4 passed in decode().
struct decoded {
    int rc, local, version, location, fac, pri, v6;
    uint32_t templ, stamp[2];
    unsigned char addr[16];
    char names[4 * FC_NAME_SLOT];
};

decoded decode(const std::string& fid) {
    // Zero-initialised, so a field the decoder leaves alone reads as 0 and names as an empty
    // string, instead of stack garbage.
    decoded d{};
    fc_dbg dbg;
    d.rc = fc_decode_eid_2(dbg, fid.c_str(), &d.local, &d.version, &d.location, d.names, 4,
                           &d.templ, &d.fac, &d.pri, d.stamp, d.addr, &d.v6);
    return d;
}

TEST(FfdcCodec, FieldExamplesEncodeExactly) {
    struct {
        const char *text, *field;
    } addrs[] = {
        {"10.0.0.1", "8.../..................."},
        {"192.168.1.10", ".XO.8...................."},
        {"127.0.0.1", "z/../...................."},
    };
    for (const auto& a : addrs) {
        std::string f = addr_field(a.text);
        EXPECT_EQ(f.substr(0, 24), std::string(a.field).substr(0, 24)) << a.text;
        EXPECT_EQ(f.size(), 25u);
        EXPECT_EQ(f[24], '.');
    }
    EXPECT_EQ(addr_field("10.0.0.1"), "8.../" + std::string(19, '.') + ".");
    // 1000000000 has the base-64 digits 0, 40, 44, 38, 59, 0 from the lowest up, which gives
    // ".cgav."; 500000 gives 32, 4, 58, 1, which is "U2u/".
    EXPECT_EQ(b64(1000000000, 6) + b64(500000, 4), ".cgav.U2u/");
    char templ[7], sel[7];
    // 0x1234 is 4660 = 52 + 8 * 64 + 1 * 4096, so the digits are "o", "6" and "/", filled up with
    // "." to six characters.
    fc_get_base_64_templ(0x1234, templ);
    EXPECT_STREQ(templ, "o6/...");
    EXPECT_EQ(b64(12345, 6), "t.1...");
    ASSERT_EQ(fc_get_base_64_selector(24, 3, sel), FFDC_SUCCESS);
    EXPECT_STREQ(sel, "22....");
    // A node without an IPv4 address: 24 "." and the IPv6 type.
    EXPECT_EQ(addr_field(""), std::string(24, '.') + "/");
}

TEST(FfdcCodec, DigitsRoundTripAndLimits) {
    char buf[8];
    // Zero has no digits in this conversion and gives an empty string; the fixed-width fields need
    // fc_b64_pad for their "." filling.
    EXPECT_EQ(fc_l64a_r(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(fc_l64a_r(63, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "z");
    EXPECT_EQ(fc_l64a_r(64 * 64, buf, 3), -1);  // three digits and a terminator
    // At most six digits: bits beyond 36 are dropped.
    EXPECT_EQ(fc_l64a_r((uint64_t{1} << 40) + 5, buf, sizeof buf), 0);
    // Only the 5 survives, as "3". The higher bit still keeps the conversion going, so five zero
    // digits follow, where a plain 5 would not need them.
    EXPECT_STREQ(buf, "3.....");
    EXPECT_EQ(fc_a64l("8.../"), 16777226u);
    EXPECT_EQ(fc_a64l(nullptr), 0u);
    EXPECT_EQ(fc_a64l(""), 0u);
}

TEST(FfdcCodec, GeneratedSystemLogIdentifierDecodes) {
    std::string addr = addr_field("10.0.0.1");
    // The generator takes its address field from this variable, which makes the tail of the
    // identifier predictable whatever the addresses of the test machine are.
    scoped_env env("FFDCADDR", addr.c_str());
    fc_dbg dbg;
    char fid[43];
    int stamp = 0;
    ASSERT_EQ(fc_generate_eid_2(dbg, nullptr, 0, 24, 3, &stamp, fid), FFDC_SUCCESS);
    // Header "8" is digit 10, that is 8 for version 2 plus 2 for the system log location; "22...."
    // is the selector of facility 24 and priority 3.
    EXPECT_EQ(std::string(fid).substr(0, 7), "822....");
    EXPECT_EQ(strlen(fid), 42u);
    EXPECT_EQ(std::string(fid).substr(17), addr);
    decoded d = decode(fid);
    ASSERT_EQ(d.rc, FFDC_SUCCESS);
    EXPECT_EQ(d.version, 2);
    EXPECT_EQ(d.location, 2);
    EXPECT_EQ(d.fac, 24);
    EXPECT_EQ(d.pri, 3);
    EXPECT_EQ(d.stamp[0], static_cast<uint32_t>(stamp));
    // The decoded bytes are in the written order of the address, 10 first and 1 in the fourth
    // place.
    EXPECT_EQ(d.addr[0], 10);
    EXPECT_EQ(d.addr[3], 1);
    EXPECT_EQ(d.v6, 0);
    // A stack file combined with a template or a facility is refused.
    EXPECT_EQ(fc_generate_eid_2(dbg, "/tmp", 5, -1, 0, &stamp, fid), FFDC_INV_PARAMCOMBO);
    EXPECT_EQ(fc_generate_eid_2(dbg, "", 0, -1, 0, &stamp, fid), FFDC_INV_PARAM3);
    // Priorities end at 7, so 9 cannot be put into a selector and no identifier is made.
    EXPECT_EQ(fc_generate_eid_2(dbg, nullptr, 0, 24, 9, &stamp, fid), FFDC_FAILURE);
    scoped_env bad("FFDCADDR", "short");
    EXPECT_EQ(fc_generate_eid_2(dbg, nullptr, 0, 24, 3, &stamp, fid), FFDC_FAILURE);
}

TEST(FfdcCodec, TemplateAndRemoteStackIdentifiersDecode) {
    // Header "6" is digit 8: version 2 with location 0, a template. The headers further down
    // follow the same pattern: "7" is 9, location 1, and "0" is 2, location 2 with the version
    // bits clear, which reads as version 1.
    decoded t = decode(make_fid('6', "o6/...", 1000000000, 500000, "10.1.2.3"));
    ASSERT_EQ(t.rc, FFDC_SUCCESS);
    EXPECT_EQ(t.version, 2);
    EXPECT_EQ(t.location, 0);
    EXPECT_EQ(t.templ, 0x1234u);
    EXPECT_EQ(t.stamp[0], 1000000000u);
    EXPECT_EQ(t.stamp[1], 500000u);
    // A stack identifier of another node: not local, no names, result 0.
    decoded s = decode(make_fid('7', "t.1...", 1000000000, 1, "10.1.2.3"));
    ASSERT_EQ(s.rc, FFDC_SUCCESS);
    EXPECT_EQ(s.location, 1);
    EXPECT_EQ(s.local, 0);
    EXPECT_EQ(s.names[0], '\0');
    // Version one headers are still read.
    decoded v1 = decode(make_fid('0', "22....", 1000000000, 1, "10.1.2.3"));
    ASSERT_EQ(v1.rc, FFDC_SUCCESS);
    EXPECT_EQ(v1.version, 1);
    EXPECT_EQ(v1.location, 2);
}

TEST(FfdcCodec, MalformedIdentifiersGiveTheirCodes) {
    std::string good = make_fid('8', "22....", 1000000000, 500000, "10.1.2.3");
    // The cases below are built from this identifier by changing one part at a time, so it has to
    // decode first; otherwise their codes could come from an unrelated fault.
    ASSERT_EQ(decode(good).rc, FFDC_SUCCESS);
    struct {
        std::string fid;
        int rc;
    } cases[] = {
        {good.substr(0, 41), FFDC_INV_PARAM2},
        {good + ".", FFDC_INV_PARAM2},
        {"", FFDC_INV_PARAM2},
        {"9" + good.substr(1), FFDC_UNSUPPORTED},
        {"H" + good.substr(1), FFDC_UNSUPPORTED},  // version bits 16
        {good.substr(0, 7) + "......" + good.substr(13), FFDC_INV_FID},
        {good.substr(0, 13) + "zzzz" + good.substr(17), FFDC_INV_FID},  // microseconds too big
        {good.substr(0, 41) + "x", FFDC_INV_PARAM4},
        {"8.2...." + good.substr(7), FFDC_INV_PARAM3},               // facility digit "."
        {good.substr(0, 20) + "#" + good.substr(21), FFDC_INV_FID},  // outside the alphabet
        {good.substr(0, 30) + "A" + good.substr(31), FFDC_INV_FID},  // IPv4 beyond its digits
    };
    // Some limits behind the table: "zzzz" is 64^4 - 1 = 16777215, beyond the 999999 microseconds
    // of a second, while six "." make the seconds zero. An IPv4 address needs six digits, so a
    // character at offset 30, the fourteenth of the address field, must be ".".
    for (const auto& c : cases) EXPECT_EQ(decode(c.fid).rc, c.rc) << c.fid;
    // "////" is a valid microseconds field (266305).
    decoded d = decode(good.substr(0, 13) + "////" + good.substr(17));
    EXPECT_EQ(d.rc, FFDC_SUCCESS);
    EXPECT_EQ(d.stamp[1], 266305u);
    // Missing output places are reported by position.
    fc_dbg dbg;
    // One variable serves several outputs because only the return code matters in these calls.
    int i = 0;
    char names[FC_NAME_SLOT];
    uint32_t u = 0, stamp[2];
    unsigned char addr[16];
    EXPECT_EQ(
        fc_decode_eid_2(dbg, good.c_str(), &i, nullptr, &i, names, 1, &u, &i, &i, stamp, addr, &i),
        FFDC_INV_PARAM3);
    // The number in the code is not the index of the C argument: the null address is the twelfth
    // argument here and is reported as parameter 8.
    EXPECT_EQ(
        fc_decode_eid_2(dbg, good.c_str(), &i, &i, &i, names, 1, &u, &i, &i, stamp, nullptr, &i),
        FFDC_INV_PARAM8);
}

TEST(FfdcCodec, SelectorRejectsInvalidFields) {
    int f = 0, p = 0;
    EXPECT_EQ(fc_conv_base_64_selector("22....", &f, &p), FFDC_SUCCESS);
    EXPECT_EQ(f, 24);
    EXPECT_EQ(p, 3);
    EXPECT_EQ(fc_conv_base_64_selector(".2....", &f, &p), FFDC_INV_PARAM3);
    // A selector uses its first two digits only; the other four must be ".", so a "/" in the last
    // place is refused although the first two are valid.
    EXPECT_EQ(fc_conv_base_64_selector("22.../", &f, &p), FFDC_INV_PARAM3);
    EXPECT_EQ(fc_conv_base_64_selector("2A....", &f, &p), FFDC_INV_PARAM3);  // priority 9
    EXPECT_EQ(fc_conv_base_64_selector("z2....", &f, &p), FFDC_INV_PARAM3);  // facility 61
}

// Gives a test its own empty directory under /tmp and removes it with its contents afterwards, so
// files of one test cannot be mistaken for existing ones by another.
class FfdcFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ffdc-unit.XXXXXX";
        // mkdtemp writes the generated name over the X characters, which is why the template is a
        // writable array and is copied to dir only after success.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static std::string read_file(const std::string& path) { return qvtest::slurp(path); }
    // Reservations refuse to take a file system past 95% by design, so on a
    // nearly full disk the cases that expect one to succeed say so and skip.
    bool nearly_full() const {
        struct statfs sfs;
        // If the usage cannot be found out, the test runs rather than being skipped.
        if (statfs(dir.c_str(), &sfs) != 0) return false;
        long long total = static_cast<long long>(sfs.f_blocks);
        // f_bavail leaves out blocks reserved for root, so these count as used. The 64 blocks are
        // a margin: with 1000000 blocks the limit is 949936 used, not 950000. The signed type
        // matters on a tiny file system, where the limit goes below zero and would wrap around if
        // unsigned.
        return total - static_cast<long long>(sfs.f_bavail) > total * 95 / 100 - 64;
    }
    std::string dir;
};

TEST_F(FfdcFiles, ReservationWritesHeaderAndKeepsExistingFiles) {
    if (nearly_full()) GTEST_SKIP() << "the file system of " << dir << " is beyond 95% used";
    fc_dbg dbg;
    std::string f = dir + "/reserved";
    int size = 0;
    // Starts as true so that the check for false below proves the call has set it.
    bool existed = true;
    ASSERT_EQ(fc_allocate_file(dbg, f.c_str(), 16384, 8192, &size, &existed), FFDC_SUCCESS);
    EXPECT_EQ(size, 16384);
    EXPECT_FALSE(existed);
    std::string content = read_file(f);
    ASSERT_EQ(content.size(), 16384u);
    // Three fields of 12 bytes make the 36-byte header. FCTFO=36 says that writing begins right
    // behind it, FCTFW counts recycles and FCTFS is the file size.
    EXPECT_EQ(content.substr(0, 36), "FCTFO=36    FCTFW=0     FCTFS=16384\n");
    EXPECT_EQ(content.find_first_not_of('\0', 36), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Replaces the content by four bytes, which no reservation would produce, so the next call
    // shows whether it touches a file that is already there.
    int fd = open(f.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "mine", 4), 4);
    close(fd);
    ASSERT_EQ(fc_allocate_file(dbg, f.c_str(), 16384, 8192, &size, &existed), FFDC_SUCCESS);
    EXPECT_TRUE(existed);
    EXPECT_EQ(read_file(f), "mine");

    // A symbolic link under the name is never followed.
    std::string target = dir + "/target", link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The return code is left open on purpose; what counts is that no file appears at the link's
    // target.
    fc_allocate_file(dbg, link.c_str(), 16384, 8192, &size, &existed);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// A stack that has its control block but not yet its first record (its push
// ended in between, or it is read in between) holds no record: neither the
// stacks made now nor those made while the reservation's text header was
// left after the control block read as damaged.
TEST_F(FfdcFiles, StackBeforeItsFirstRecordReadsAsEmpty) {
    if (nearly_full()) GTEST_SKIP() << "the file system of " << dir << " is beyond 95% used";
    fc_dbg dbg;
    // Writes zeros and the control block only, without clearing what follows, so the end of the
    // longer text header stays where the first record would begin. It captures nothing, which lets
    // it convert to the plain function pointer in the table.
    auto block_only = [](int fd, int size) {
        unsigned char head[4 + FC_CTRL_SIZE] = {};
        fc_encode_ctrl({24, 24, 24, static_cast<uint32_t>(size), 0}, head + 4);
        return fc_pwrite_all(fd, head, sizeof head, 0);
    };
    const struct {
        const char* name;
        bool (*prepare)(int, int);
    } stacks[] = {{"new", fc_start_stack}, {"header-tail", block_only}};
    for (const auto& s : stacks) {
        SCOPED_TRACE(s.name);
        std::string f = dir + "/" + s.name;
        int size = 0;
        ASSERT_EQ(fc_allocate_file(dbg, f.c_str(), 16384, 8192, &size, nullptr, s.prepare),
                  FFDC_SUCCESS);
        // Only fc_start_stack promises zeros behind the control block; the other case exists to
        // leave text there.
        if (s.prepare == fc_start_stack) {
            std::string content = read_file(f);
            EXPECT_EQ(content.find_first_not_of('\0', 4 + FC_CTRL_SIZE), std::string::npos);
        }
        int fd = open(f.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        fc_relation_table relations;
        std::vector<fc_proc_entry> processes;
        EXPECT_EQ(fc_read_stack(dbg, fd, &relations, &processes), FFDC_SUCCESS);
        EXPECT_TRUE(relations.empty());
        EXPECT_TRUE(processes.empty());
        // Has the right length for an identifier but matches no record, so the dump must come back
        // with FFDC_INV_FID instead of reading leftover bytes as a record. The -1 passed as
        // catalogue selects the built-in texts.
        const std::string fid(42, '/');
        EXPECT_EQ(fc_dump_stack(dbg, 0, 0, fid.c_str(), 2, fd, reinterpret_cast<void*>(-1)),
                  FFDC_INV_FID);
        close(fd);
    }
}

// Records of changing sizes pushed into a stack file: after every push the
// reading order gives the newest records, oldest first, each intact.
TEST_F(FfdcFiles, StackRingKeepsTheNewestRecordsInOrder) {
    std::string f = dir + "/stack";
    int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16384), 0);
    fc_dbg dbg;
    // This header lives in memory only and is handed to fc_clear_records on each push. Both
    // positions start at 24, the first offset behind the control block.
    fc_estack_v1_header_t h{24, 24, 24, 16384, 0};
    // Sizes from 64 to 1024 bytes in a fixed pseudo-random order.
    auto size_of = [](uint32_t id) { return 64 + (id * 2654435761u >> 7) % 961; };
    for (uint32_t i = 1; i <= 2000; ++i) {
        uint32_t need = size_of(i);
        // Has to come before the write: it makes room for the record and may move write_pos back
        // to the start, drop old records and set has_wrapped. The record then goes to the
        // write_pos it leaves, and the test itself advances that position.
        ASSERT_EQ(fc_clear_records(dbg, fd, &h, need), FFDC_SUCCESS) << i;
        std::vector<unsigned char> rec(need, 0);
        // The length word does not count itself. Record 1 has size 424, so it stores 420, and
        // write_pos goes from 24 to 448.
        qv::put_le32(rec.data(), need - 4);
        qv::put_le32(rec.data() + 4, i);
        ASSERT_TRUE(fc_pwrite_all(fd, rec.data(), need, h.write_pos));
        h.write_pos += need;
        // Reading order: from the earliest record; a zero length word or the
        // end of the file continues once at the start; stop at write_pos.
        std::vector<uint32_t> seen;
        uint32_t pos = h.earliest_rec;
        bool wrapped = false;
        // The bound stops an endless walk through a damaged ring. An intact one stays far below
        // it, as 16360 bytes hold at most 255 records of 64 bytes.
        while (seen.size() < 1000) {
            unsigned char w[8] = {};
            uint32_t len = 0;
            // Too little room at the end of the file or a failed read leaves len at 0 and is
            // handled like a zero length word.
            if (pos + 8 <= h.file_size && fc_pread_all(fd, w, 8, pos)) len = qv::get_le32(w);
            if (len == 0) {
                // The jump to the start is allowed once. A second zero length ends the walk, which
                // then fails the check below unless the newest record was reached.
                if (h.has_wrapped && !wrapped) {
                    wrapped = true;
                    pos = 24;
                    continue;
                }
                break;
            }
            uint32_t id = qv::get_le32(w + 4);
            ASSERT_TRUE(id >= 1 && id <= i) << "push " << i << " at " << pos;
            // The size follows from the id, so a length that does not fit shows that a record was
            // partly overwritten or that the walk landed inside one.
            ASSERT_EQ(len + 4, size_of(id)) << "push " << i << ": record " << id;
            seen.push_back(id);
            // The record ending at write_pos is the newest; what lies behind it is older data or
            // cleared space.
            if (pos + len + 4 == h.write_pos) break;
            pos += len + 4;
        }
        ASSERT_FALSE(seen.empty());
        ASSERT_EQ(seen.back(), i);
        for (size_t k = 1; k < seen.size(); ++k)
            ASSERT_EQ(seen[k], seen[k - 1] + 1) << "push " << i;
        // 100 records average over 500 bytes and fill the file several times, so the ring is full
        // by then. Fifteen records of the largest size would fit; asking for eight catches
        // clearing that throws away far too much.
        if (i > 100) {
            ASSERT_GE(seen.size(), 8u) << "push " << i;
        }
    }
    EXPECT_EQ(h.has_wrapped, 1);
    close(fd);
}

TEST_F(FfdcFiles, FileAndDirectoryTests) {
    fc_dbg dbg;
    std::string file = dir + "/plain";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(fc_test_for_dir(dbg, dir.c_str()), FFDC_SUCCESS);
    EXPECT_EQ(fc_test_for_dir(dbg, file.c_str()), FFDC_NOT_DIR);
    EXPECT_EQ(fc_test_for_dir(dbg, (dir + "/none").c_str()), FFDC_FILE_MISSING);
    EXPECT_EQ(fc_test_for_file(dbg, file.c_str()), FFDC_SUCCESS);
    EXPECT_EQ(fc_test_for_file(dbg, dir.c_str()), FFDC_IS_DIR);
    EXPECT_EQ(fc_test_for_file(dbg, (dir + "/none/x").c_str()), FFDC_DIR_MISSING);
    // A plain file in the place of the parent directory gives the same code as a missing parent.
    EXPECT_EQ(fc_test_for_file(dbg, (file + "/x").c_str()), FFDC_DIR_MISSING);
    EXPECT_EQ(fc_test_for_file(dbg, ""), FFDC_INV_PARAM1);
}

TEST_F(FfdcFiles, DebugFileLayoutAndRecycling) {
    if (nearly_full()) GTEST_SKIP() << "the file system of " << dir << " is beyond 95% used";
    std::string f = dir + "/debug";
    scoped_env env("FFDCDEBUG", f.c_str());
    fc_dbg dbg;
    fc_debug_setup(dbg);  // names a missing file: reserves it
    ASSERT_EQ(dbg.active, 1);
    std::string content = read_file(f);
    ASSERT_EQ(content.size(), 16384u);
    EXPECT_EQ(content.substr(0, 36), "FCTFO=36    FCTFW=0     FCTFS=16384\n");

    std::string longnote(100, 'x');
    ASSERT_EQ(fc_debug(f.c_str(), "fc_unit", "%s", longnote.c_str()), 0);
    content = read_file(f);
    ASSERT_EQ(content[36], '\x01');
    size_t routine = content.find("\tFFDC Routine: fc_unit\n\tCalled by PID ");
    ASSERT_NE(routine, std::string::npos);
    // Notes are broken after 72 characters and each line starts with a tab: 100 characters become
    // 72 + 28.
    EXPECT_NE(content.find("\t" + std::string(72, 'x') + "\n\t" + std::string(28, 'x') + "\n"),
              std::string::npos);
    size_t end = content.find("[END OF FINAL ENTRY]\n");
    ASSERT_NE(end, std::string::npos);
    // FCTFO points at the end marker, not behind it, so the next entry overwrites the marker and
    // only the last entry carries one. The number is padded to five characters to keep the header
    // at 36 bytes.
    EXPECT_EQ(content.substr(0, 36), "FCTFO=" + std::to_string(end) +
                                         std::string(5 - std::to_string(end).size(), ' ') +
                                         " FCTFW=0     FCTFS=16384\n");

    // A note longer than 255 characters is cut.
    ASSERT_EQ(fc_debug(f.c_str(), "fc_unit", "%s", std::string(400, 'y').c_str()), 0);
    content = read_file(f);
    size_t run = content.find(std::string(72, 'y'));
    ASSERT_NE(run, std::string::npos);
    size_t stop = content.find("[END OF FINAL ENTRY]\n", run);
    ASSERT_NE(stop, std::string::npos);
    // 255 characters are three lines of 72 and one of 39.
    EXPECT_EQ(content.substr(run, stop - run),
              std::string(72, 'y') + "\n\t" + std::string(72, 'y') + "\n\t" + std::string(72, 'y') +
                  "\n\t" + std::string(39, 'y') + "\n");

    // Fill until the file recycles: the marker stays behind, writing goes on
    // at offset 36 and the recycle count rises.
    int off = 0, size = 0, wraps = 0, before = 0;
    content = read_file(f);
    fc_get_file_ctrl_info(content.c_str(), &off, &size, &wraps);
    // An entry takes more than 200 bytes, so 200 of them exceed 16384 bytes and the file must
    // recycle before the loop runs out. before ends up as the write offset in front of the entry
    // that caused it.
    for (int k = 0; k < 200 && wraps == 0; ++k) {
        before = off;
        ASSERT_EQ(fc_debug(f.c_str(), "fc_unit", "entry %d %s", k, std::string(200, 'z').c_str()),
                  0);
        content = read_file(f);
        fc_get_file_ctrl_info(content.c_str(), &off, &size, &wraps);
    }
    ASSERT_EQ(wraps, 1);
    EXPECT_EQ(content.substr(12, 24), "FCTFW=1     FCTFS=16384\n");
    EXPECT_EQ(content[36], '\x01');
    // The recycle marker takes the place of the old end marker, at the old write offset. The added
    // zero byte also checks that nothing is left directly behind it.
    size_t mark = content.find(std::string("[FILE RECYCLES HERE]\n") + '\0');
    EXPECT_EQ(mark, static_cast<size_t>(before));
    // What follows the new entry's end marker is cleared up to the next whole entry.
    size_t newend = content.find("[END OF FINAL ENTRY]\n");
    ASSERT_EQ(newend, static_cast<size_t>(off));
    // The end marker is 21 bytes long with its newline. An entry starts with the byte 1, so the
    // search below finds the next one that survived whole.
    size_t after = newend + 21;
    size_t next = content.find('\x01', after);
    ASSERT_NE(next, std::string::npos);
    EXPECT_EQ(content.substr(after, next - after).find_first_not_of('\0'), std::string::npos);

    // A directory as the debug file: tracing stays off.
    scoped_env d("FFDCDEBUG", dir.c_str());
    fc_dbg inactive;
    fc_debug_setup(inactive);
    EXPECT_EQ(inactive.active, 0);
    char name[4096];
    scoped_env unset("FFDCDEBUG", nullptr);
    // With the variable unset the result is 3, distinct from the case of a variable that names an
    // unusable file.
    EXPECT_EQ(fc_is_debug_file_set(name), 3);
}

TEST(FfdcMessages, CatalogPathFollowsLocaleVariables) {
    char path[4096];
    {
        scoped_env m("LC_MESSAGES", "");
        scoped_env l("LANG", "de_DE");
        // LC_MESSAGES counts as soon as it is set, even when empty, so LANG is not consulted and
        // the locale part of the path is empty, hence the double slash.
        EXPECT_STREQ(fc_get_msgcat_name(path, "ffdc.cat"), "/usr/lib/nls/msg//ffdc.cat");
    }
    {
        scoped_env m("LC_MESSAGES", nullptr);
        scoped_env l("LANG", "de_DE");
        EXPECT_STREQ(fc_get_msgcat_name(path, "ffdc.cat"), "/usr/lib/nls/msg/de_DE/ffdc.cat");
    }
    {
        scoped_env m("LC_MESSAGES", nullptr);
        scoped_env l("LANG", nullptr);
        EXPECT_STREQ(fc_get_msgcat_name(path, "ffdc.cat"), "/usr/lib/nls/msg/C/ffdc.cat");
    }
    // A locale name that is no single directory leads to no catalogue (the
    // built-in texts), wherever it comes from.
    for (const char* name : {"../../../tmp/x", "de/DE", "..", "."}) {
        // Tries the bad name from both variables. When it is in LC_MESSAGES, the valid LANG beside
        // it must not be used as a fallback.
        for (bool fromLang : {false, true}) {
            scoped_env m("LC_MESSAGES", fromLang ? nullptr : name);
            scoped_env l("LANG", fromLang ? name : "de_DE");
            EXPECT_STREQ(fc_get_msgcat_name(path, "ffdc.cat"), "") << name;
            void* catd = fc_open_catalog();
            EXPECT_EQ(catd, reinterpret_cast<void*>(-1)) << name;
            EXPECT_STREQ(fc_msg(catd, FC_SET_LIB, 19), "2615-000 %1$s\n");
        }
    }
    EXPECT_STREQ(fc_default_msg(FC_SET_LIB, 19), "2615-000 %1$s\n");
    // An id outside the set gives a fixed text naming the set, so callers still get a printable
    // string.
    EXPECT_STREQ(fc_default_msg(FC_SET_LIB, 99), "Bad message id for message set fc_lib");
    EXPECT_STREQ(fc_default_msg(FC_SET_PURGE, 0), "Reserved: DO NOT USE!");
}

TEST(FfdcSyslogText, TemplateDescriptionStaysInItsBuffer) {
    static const fc_err_detail_t items[] = {
        {4, 0, 0, "COUNT", FC_ERROR_DETAIL_DEC},
        {4, 0, 0, "MASK", FC_ERROR_DETAIL_HEX},
        {8, 0, 0, "NAME", FC_ERROR_DETAIL_ALPHA},
    };
    fc_err_tbl_t entry = {0x1234, "QV_TEST_ERR", 0, 0, "A test failure", 3, items};
    // The items take 4, 4 and 8 bytes in turn, lowest byte first: 02 01 00 00 is 2 + 256 = 258, 00
    // 00 00 ff prints as ff000000, and the name ends at its first zero byte.
    unsigned char data[16] = {0x02, 0x01, 0, 0, 0, 0, 0, 0xff, 'd', 'i', 's', 'k', 0, 0, 0, 0};
    char buf[2000];
    // The fill pattern makes a write past the limit visible: index 946 is the first byte that must
    // stay untouched.
    memset(buf, 'Q', sizeof buf);
    ASSERT_EQ(fc_mk_syslog_msg_1(&entry, data, sizeof data, buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "QV_TEST_ERR\nA test failure\nCOUNT\n258\nMASK\nff000000\nNAME\ndisk\n");
    EXPECT_EQ(buf[946], 'Q');  // at most 946 bytes written

    char small[20];
    ASSERT_EQ(fc_mk_syslog_msg_1(&entry, data, sizeof data, small, sizeof small, nullptr), 0);
    // The name line takes 12 bytes; the description line needs 15 more and does not fit into 20,
    // so it is left out whole rather than cut, and the call still returns 0.
    EXPECT_STREQ(small, "QV_TEST_ERR\n");
}

}  // namespace
