// The format's checksums and the reader's checks, on files written by the
// independent fixture writer (cdbfixture), whole or damaged on purpose.
#include "mccommon/cdb_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qv/coding.h"
#include "qvtest/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mccdb::Flaw;
using mccdb::Role;

const std::string kClasses = std::string(QV_SOURCE_DIR) + "/viz/mcdaemon/test/classes";

// Each test holds its own directory, so the fixed file names used by the helpers can't collide
// between tests. The destructor removes the directory with everything in it.
class Scratch {
  public:
    Scratch() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer,
        // not a literal.
        std::string tmpl = ::testing::TempDir() + "cdbreader.XXXXXX";
        dir_ = mkdtemp(tmpl.data());
    }
    ~Scratch() { qvtest::shell("rm -rf '" + dir_ + "'"); }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

// cdbfixture's output for `description` (an mc.cdb), with its options.
Bytes fixture(const Scratch& s, const std::string& description, const std::string& options = "") {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the shell starts the writer. A later call in the same Scratch replaces both d.txt and out.
    std::ofstream(s.dir() + "/d.txt") << description;
    auto r = qvtest::shell(std::string(QV_BIN_DIR) + "/cdbfixture " + options + " " + s.dir() +
                           "/d.txt " + s.dir() + "/out");
    // The ASSERT macros need a function returning void, so a failing writer is only recorded here,
    // with its error output, and the caller goes on with whatever was read.
    EXPECT_EQ(0, r.status) << r.err;
    return qvtest::slurp_bytes(s.dir() + "/out");
}

// One ".cdef" that cdbfixture --cdef writes for a class of a description file.
Bytes cdef(const Scratch& s, const std::string& description_file, const std::string& name,
           const std::string& options = "") {
    // The writer gets a directory rather than an output file. The file to read back is then picked
    // by the class name.
    auto r = qvtest::shell(std::string(QV_BIN_DIR) + "/cdbfixture --cdef " + options + " " +
                           description_file + " " + s.dir());
    EXPECT_EQ(0, r.status) << r.err;
    return qvtest::slurp_bytes(s.dir() + "/" + name + ".cdef");
}

// Passes no descriptor list. Tests that need the directory call check_file themselves with a
// fourth argument.
mccdb::Problem check(const Bytes& f, Role role) {
    return mccdb::check_file(f.data(), f.size(), role);
}

// The checksum is a little-endian word at byte 4. It is computed while the old value still stands
// there, so resealing relies on the sum not depending on that word. The two roles need different
// sums: a file sealed for one role may be refused in the other.
void reseal_cdef(Bytes& f) { qv::put_le32(&f[4], mccdb::cdef_checksum(f.data(), f.size())); }
void reseal(Bytes& f) { qv::put_le32(&f[4], mccdb::assembled_checksum(f.data(), f.size())); }

// The smallest useful database: manager 0, class 3 with one persistent and one dynamic attribute,
// the mapping of class 3 to manager 0 and one variable class. It yields four dsects, in this
// order.
const char kSmall[] = R"(
rm 0 RmA
class 3 Alpha
  rpattr Name string
  rdattr Value int32 quantity
map 3 0 1 1
varclass V d:Value
)";

TEST(CdbChecksum, TimeWordsCountForACdefOnlyAndBytesPastTheEndAreZero) {
    Scratch s;
    std::ofstream(s.dir() + "/a.desc") << kSmall;
    Bytes f = cdef(s, s.dir() + "/a.desc", "Alpha");
    ASSERT_GE(f.size(), 80u);
    EXPECT_EQ(qv::get_le32(&f[4]), mccdb::cdef_checksum(f.data(), f.size()));
    EXPECT_FALSE(check(f, Role::Cdef));

    uint32_t assembled = mccdb::assembled_checksum(f.data(), f.size());
    uint32_t as_cdef = mccdb::cdef_checksum(f.data(), f.size());
    // The words at 16 and 20 hold times. Changing them must leave the assembled sum alone but
    // alter the cdef sum, so the unsealed copy is then refused in the Cdef role.
    for (size_t word : {16u, 20u}) {
        Bytes t = f;
        qv::put_le32(&t[word], 0x12345678);
        EXPECT_EQ(assembled, mccdb::assembled_checksum(t.data(), t.size())) << word;
        EXPECT_NE(as_cdef, mccdb::cdef_checksum(t.data(), t.size())) << word;
        EXPECT_EQ(Flaw::BadChecksum, check(t, Role::Cdef).flaw);
    }
    // Any covered word changes both.
    for (size_t word : {0u, 8u, 12u, 24u, 100u}) {
        Bytes t = f;
        // An exclusive-or with a nonzero value changes the byte whatever it held, while storing a
        // constant might write back the same value.
        t[word] ^= 0x40;
        EXPECT_NE(assembled, mccdb::assembled_checksum(t.data(), t.size())) << word;
        EXPECT_NE(as_cdef, mccdb::cdef_checksum(t.data(), t.size())) << word;
    }

    // A covered length equal to the file size reaches past its end; those
    // bytes count as 0, whatever lies behind the file in memory.
    Bytes odd = fixture(s, kSmall + std::string("dsect 7 3\n"), "--covered-to-eof");
    ASSERT_NE(0u, odd.size() % 4);
    Bytes padded = odd;
    // Eight bytes of 0xEE follow the same content, but both calls pass the original size. Equal
    // sums show that nothing behind the given size is read into the result.
    padded.resize(odd.size() + 8, 0xEE);
    EXPECT_EQ(mccdb::assembled_checksum(odd.data(), odd.size()),
              mccdb::assembled_checksum(padded.data(), odd.size()));
    EXPECT_FALSE(check(odd, Role::Assembled));
    // The tolerance belongs to the Assembled role alone: the same bytes that just passed are
    // refused as a cdef, for their length.
    EXPECT_EQ(Flaw::LengthPastFile, check(odd, Role::Cdef).flaw);

    mccdb::Header h = mccdb::decode_header(f.data());
    // The length is printed as a signed number, so 0x80000000 comes out as -2147483648. The last
    // value, 0, is left as decoded from the file.
    h.length = 0x80000000u;
    h.checksum = 7;
    EXPECT_EQ("-2147483648,7,0", mccdb::version_text(h));
}

// Every damage the fixture writer knows, read in both roles.
TEST(CdbReader, RefusesEachDamageOfTheHeaderAndTheRecords) {
    Scratch s;
    // The four dsects of kSmall and these three make seven, the count that the "length-low" text
    // expects. They keep the order of the description, so dsect 0 is manager RmA and dsect 1 is
    // class Alpha.
    const std::string description = std::string(kSmall) + "rm 1 RmB\nclass 4 Beta\nmap 4 1 1 1\n";
    struct Case {
        const char* damage;
        Flaw flaw;
        const char* text;  // the problem's text, "" not checked
    } cases[] = {
        {"", Flaw::None, ""},
        {"short", Flaw::ShortFile, "filesize is less than sizeof(viz_cdb_header)"},
        {"format", Flaw::BadFormat, "invalid cdb_hdr_format"},
        {"length-past", Flaw::LengthPastFile,
         "cdb_hdr_length is greater than the actual file size"},
        {"checksum", Flaw::BadChecksum, "invalid checksum"},
        {"length-low", Flaw::DirectoryPastEnd, "dsect table of 7 entries past the end of the file"},
        {"directory-past", Flaw::DirectoryPastEnd, ""},
        {"record-past", Flaw::DsectPastEnd, "dsect 0 (RSRC_MGR) past the end of the file"},
        {"name-past", Flaw::StringBad,
         "dsect 0 (RSRC_MGR) name outside the string area or not terminated"},
        {"name-open", Flaw::StringBad, ""},
        {"class-name-past", Flaw::StringBad,
         "dsect 1 (CLASS) name outside the string area or not terminated"},
        {"table-past", Flaw::TablePast,
         "dsect 1 (CLASS) persistent class attribute table past the end of the dsect"},
        {"value-past", Flaw::ValuePast,
         "dsect 1 (CLASS) persistent resource attribute 0 default value past the end of the "
         "string area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        // The empty damage name passes no option and so checks the sound file first. Without that
        // row, a description that was itself refused could make the other rows misleading.
        Bytes f = fixture(s, description, *c.damage ? std::string("--damage ") + c.damage : "");
        mccdb::Problem p = check(f, Role::Assembled);
        EXPECT_EQ(c.flaw, p.flaw) << p.text();
        if (*c.text) {
            EXPECT_EQ(c.text, p.text());
        }
    }
}

// One field of a rich ".cdef" (Test.A) changed at a time, the checksum made
// good again: each is found, and named.
TEST(CdbReader, FindsEveryReferenceOfAClassRecordThatLeavesItsPlace) {
    Scratch s;
    const Bytes good = cdef(s, kClasses + "/FakeRM.desc", "Test.A");
    ASSERT_FALSE(check(good, Role::Cdef)) << check(good, Role::Cdef).text();
    std::vector<mccdb::Descriptor> dir;
    // The second call also collects the descriptors, from which the offsets below are worked out.
    ASSERT_FALSE(mccdb::check_file(good.data(), good.size(), Role::Cdef, &dir));
    ASSERT_EQ(mccdb::DSECT_CLASS, dir[0].type);
    const uint32_t rec = dir[0].offset, len = dir[0].length;
    // The view points into `good`, so subtracting good.data() from its addresses gives file
    // offsets. They hold for the damaged copies too, since a case overwrites one word and moves
    // nothing.
    mccdb::ClassView view(good.data() + rec, len);
    const mccdb::ClassHead& h = view.head();
    auto entry_at = [&](mccdb::ClassTable t, uint32_t i) {
        return uint32_t(view.entry(t, i) - good.data());
    };
    auto area_at = [&](mccdb::ClassArea a) { return uint32_t(view.area(a) - good.data()); };
    // The first list of each area, and the first variety range.
    uint32_t variety_list = area_at(mccdb::kVarietyArea);
    // A list starts with an 8-byte head, so its first element lies 8 bytes in.
    uint32_t sd_first_element = area_at(mccdb::kSdArea) + 8;

    // The values sit just past a limit. The string area lies within the record, so a string offset
    // of `len` is past it, and an area length used as a list offset starts at the area's end. With
    // area_lengths[0] - 4, only 4 bytes remain, too few for the 8-byte list head. The count
    // 0x20000000 is large enough that, at 8 bytes a range, the size is 2^32, which would wrap to 0
    // in 32-bit arithmetic. The overlap row writes at 80 + 16 + 4 = 100, the offset word of the
    // second directory entry.
    struct Case {
        const char* name;
        uint32_t at;  // where a 32-bit word is written
        uint32_t value;
        Flaw flaw;
        const char* where;
    } cases[] = {
        {"string area", rec + 160, len + 1, Flaw::AreaPast, "string area"},
        {"second name", rec + 16, len, Flaw::StringBad, "second name"},
        {"variety area", rec + 184, len, Flaw::AreaPast, "variety area"},
        {"table count", rec + 172, 1000, Flaw::TablePast, "persistent resource attribute table"},
        {"variety list", entry_at(mccdb::kPattrRsrc, 0) + 40, h.area_lengths[0] - 4, Flaw::ListPast,
         "persistent resource attribute 0 variety list"},
        {"variety count", area_at(mccdb::kVarietyArea) + 4, 0x20000000, Flaw::ListPast,
         "persistent resource attribute 0 variety list"},
        {"valid-value list", entry_at(mccdb::kPattrRsrc, 3) + 48, h.area_lengths[3], Flaw::ListPast,
         "persistent resource attribute 3 valid-value list"},
        {"data type", entry_at(mccdb::kPattrRsrc, 0) + 36, 23, Flaw::BadDataType,
         "persistent resource attribute 0 data type"},
        {"default value", entry_at(mccdb::kPattrRsrc, 0) + 24, len, Flaw::ValuePast,
         "persistent resource attribute 0 default value"},
        {"expression", entry_at(mccdb::kDattrClass, 4) + 80, len, Flaw::StringBad,
         "dynamic class attribute 4 expression"},
        {"sd element name", sd_first_element, len, Flaw::StringBad,
         "structured-data definition of the define arguments element 0 name"},
        {"variety above 64", variety_list + 12, 65, Flaw::VarietyAbove64, ""},
        {"action name", entry_at(mccdb::kActionClass, 0) + 24, len, Flaw::StringBad,
         "class action 0 name"},
        {"error sd", entry_at(mccdb::kErrors, 0) + 32, h.area_lengths[2], Flaw::ListPast,
         "error 0 structured-data definition"},
        {"dsect overlap", 80 + 16 + 4, rec + 8, Flaw::DsectOverlap, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one damage from hiding the next.
        Bytes f = good;
        qv::put_le32(&f[c.at], c.value);
        // Without this the checker would report BadChecksum and not the damaged reference.
        reseal_cdef(f);
        mccdb::Problem p = check(f, Role::Cdef);
        EXPECT_EQ(c.flaw, p.flaw) << p.text();
        if (*c.where) {
            EXPECT_EQ(c.where, p.where);
        }
    }

    // A string valid value past the string area (the second list, of
    // strings).
    const mccdb::VvEntry first = mccdb::decode_vv(view.area(mccdb::kVvArea) + 8);
    EXPECT_EQ(0, first.low.offset());  // the uint32 list comes first
    // The first list takes its 8-byte head and three entries of 24 bytes, so the list of strings
    // begins 80 bytes into the area. The write below skips that list's own head as well and lands
    // at byte 88, on the low value of its first entry.
    uint32_t strings_list = 8 + 3 * 24;
    Bytes f = good;
    qv::put_le32(&f[area_at(mccdb::kVvArea) + strings_list + 8], len);
    reseal_cdef(f);
    mccdb::Problem p = check(f, Role::Cdef);
    EXPECT_EQ(Flaw::ValuePast, p.flaw) << p.text();

    // A variable id whose index names no dynamic class attribute.
    ASSERT_EQ(mccdb::DSECT_VAR_CLASS, dir[2].type);
    f = good;
    // var_ids_offset counts from the start of the record, so the record's own offset is added to
    // get a place in the file.
    uint32_t ids = dir[2].offset + mccdb::var_ids_offset(good.data() + dir[2].offset);
    // The index in this id is 6, and the message must show the whole id in hexadecimal.
    qv::put_le32(&f[ids], 0x8006);
    reseal_cdef(f);
    p = check(f, Role::Cdef);
    EXPECT_EQ(Flaw::VarIdNoAttr, p.flaw) << p.text();
    EXPECT_EQ(
        "dsect 2 (VAR_CLASS) variable ids names no dynamic attribute of its class "
        "(variable id 0x8006)",
        p.text());
}

// An assembled database must hold together, as the daemon and every
// resource manager rely on it.
TEST(CdbReader, RefusesAnAssembledDatabaseThatDoesNotHoldTogether) {
    Scratch s;
    // Each row after the first breaks one rule, and the writer itself seals the file, so no
    // checksum is repaired. A map line gives class, manager, first key and last key. A variable id
    // holds the class in its upper 16 bits and the attribute in the lower: 0x20000 names class 2
    // where only class 1 exists, and 0x10001 names attribute 1 of class 1, whose one attribute is
    // 0.
    struct Case {
        const char* name;
        const char* description;
        Flaw assembled;
    } cases[] = {
        {"sound", "rm 0 A\nrm 1 B\nclass 1 X\nclass 4 Y\nmap 1 0 1 1\nmap 4 1 1 1\n", Flaw::None},
        {"manager id twice", "rm 0 A\nrm 0 B\nclass 1 X\nmap 1 0 1 1\n", Flaw::RmIdTaken},
        {"manager name twice", "rm 0 A\nrm 1 A\nclass 1 X\nmap 1 0 1 1\n", Flaw::RmNameTwice},
        {"class id twice", "rm 0 A\nclass 1 X\nclass 1 Y\nmap 1 0 1 1\n", Flaw::ClassIdTaken},
        {"no class", "rm 0 A\nclass 1 X\nmap 1 0 1 1\nmap 2 0 1 1\n", Flaw::CmmapNoClass},
        {"no manager", "rm 0 A\nclass 1 X\nmap 1 3 1 1\n", Flaw::CmmapNoRm},
        {"class mapped twice", "rm 0 A\nclass 1 X\nmap 1 0 1 1\nmap 1 0 2 2\n", Flaw::CmmapTwice},
        {"class not mapped", "rm 0 A\nclass 1 X\nclass 2 Y\nmap 1 0 1 1\n", Flaw::ClassNoCmmap},
        {"no-class id", "rm 0 A\nclass 8191 X\nmap 8191 0 1 1\n", Flaw::ClassIdAbove},
        {"variable of no class",
         "rm 0 A\nclass 1 X\n rdattr V 2 1\nmap 1 0 1 1\nvarclass C 0x20000\n", Flaw::VarNoClass},
        {"variable of no attribute",
         "rm 0 A\nclass 1 X\n rdattr V 2 1\nmap 1 0 1 1\nvarclass C 0x10001\n", Flaw::VarIdNoAttr},
        {"dsect type 8", "rm 0 A\nclass 1 X\nmap 1 0 1 1\ndsect 8 4\n", Flaw::TypeAbove7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = fixture(s, c.description);
        mccdb::Problem p = check(f, Role::Assembled);
        EXPECT_EQ(c.assembled, p.flaw) << p.text();
    }
    // What a ".cdef" may hold that a database may not: other dsect types.
    Bytes f = fixture(s, "rm 0 A\nclass 1 X\nmap 1 0 1 1\ndsect 8 4\n");
    // The writer sealed this file as a database. The Cdef role counts the time words as well, so
    // the other sum has to be stored before the dsect of type 8 can be judged on its own.
    qv::put_le32(&f[4], mccdb::cdef_checksum(f.data(), f.size()));
    EXPECT_FALSE(check(f, Role::Cdef)) << check(f, Role::Cdef).text();
}

// The views read what the writer put there.
TEST(CdbReader, ViewsReadTheCheckedRecords) {
    Scratch s;
    Bytes f = fixture(s,
                      "rm 7 Manager\nclass 9 Klass name2=Other\n  rpattr A 3\n  rpattr B 8\n"
                      "  rdattr C 2 1\nmap 9 7 2 5 catalog=k.cat set=3\n"
                      "varclass Vars obsv=4 report=8 compat=Old d:C\n");
    // This byte is covered by the checksum, so the file must be sealed again before it is checked.
    f[28] = 7;  // the writer's highest ids
    reseal(f);
    std::vector<mccdb::Descriptor> dir;
    ASSERT_FALSE(mccdb::check_file(f.data(), f.size(), Role::Assembled, &dir));
    // The indexes below follow the description: manager, class, mapping, variable class. A wrong
    // count stops the test before any of them is used.
    ASSERT_EQ(4u, dir.size());
    EXPECT_STREQ("Manager", mccdb::rm_name(f.data() + dir[0].offset));
    mccdb::ClassView c(f.data() + dir[1].offset, dir[1].length);
    EXPECT_STREQ("Klass", c.name());
    // Records store names as offsets, and string() turns such an offset into text.
    EXPECT_STREQ("Other", c.string(c.head().slots[mccdb::kSlotName2]));
    EXPECT_EQ(2u, c.count(mccdb::kPattrRsrc));
    // The class declares no persistent class attributes, and an absent table must read as a count
    // of 0.
    EXPECT_EQ(0u, c.count(mccdb::kPattrClass));
    mccdb::PattrEntry b = mccdb::decode_pattr(c.entry(mccdb::kPattrRsrc, 1));
    EXPECT_STREQ("B", c.string(b.name));
    EXPECT_EQ(8u, b.data_type);
    // Attribute ids follow the order of declaration from 0, so B, the second, has 1.
    EXPECT_EQ(1u, b.attr_id);
    // An area the class does not use is reported as a null pointer, which callers must test before
    // reading a list from it.
    EXPECT_EQ(nullptr, c.area(mccdb::kSdArea));
    EXPECT_STREQ("k.cat", mccdb::cmmap_catalog(f.data() + dir[2].offset, dir[2].length));
    mccdb::CmmapHead m = mccdb::decode_cmmap_head(f.data() + dir[2].offset, dir[2].length);
    EXPECT_EQ(3, m.msg_set);
    EXPECT_EQ(2, m.first_key);
    EXPECT_EQ(5, m.last_key);
    const uint8_t* v = f.data() + dir[3].offset;
    EXPECT_STREQ("Vars", mccdb::var_class_name(v));
    EXPECT_EQ(4, mccdb::decode_var_class_head(v).obsv_interval);
    // Attribute C is the first dynamic one of class 9, so its id is 9 * 65536 + 0, which is
    // 0x90000.
    EXPECT_EQ(0x90000u, qv::get_le32(v + mccdb::var_ids_offset(v)));
}

}  // namespace
