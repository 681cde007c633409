// The configuration database check, on files written by the fixture writer:
// sound files give the selected records, damaged files their error, and
// nothing of the file stays mapped or open either way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "cdb_fixture.h"
#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "rmi_cdb.h"

using namespace mgrlink_test;

namespace {

// Each test turns a text description into a database file in its own temporary directory and sends
// it through load(), which counts descriptors before and after the loader runs. A failed load
// reports twice, by its return code and as the thread's current error, and the damage test
// compares both. A loaded database belongs to the test until rmi_free_cdb. The version test goes
// one step further and compares a loaded database with a separate text file.
int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

class Cdb : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's in place, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/mgrlink_cdb.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/mc.cdb";
    }
    void TearDown() override { qvtest::shell("rm -rf " + dir_); }

    // Loads the file and checks that nothing of it is left mapped or open.
    int load(const std::string& name, uint16_t version, rmi_cdb** cdb) {
        int fds = open_descriptors();
        // With the caller's disposition a failure becomes the thread's current error, which is
        // what lets the tests fetch it with cu_get_error_1 after load() has returned.
        rmi_error_disposition disp = rmi_caller_disposition();
        int rc = rmi_load_cdb_file(cdb, path_.c_str(), name.c_str(), version, &disp);
        EXPECT_EQ(fds, open_descriptors());
        // Looked up while the loaded database is still in use, so a successful load has to keep
        // its names and tables in memory of its own, not in a mapping of the file.
        EXPECT_EQ(std::string::npos, qvtest::slurp("/proc/self/maps").find(path_));
        return rc;
    }
    std::string dir_, path_;
};

TEST_F(Cdb, SelectsTheClassesOfTheManagerAtItsVersion) {
    for (std::string options : {"", "--covered-to-eof"}) {
        SCOPED_TRACE(options);
        ASSERT_TRUE(write_cdb(kDescription, path_, options));
        rmi_cdb* cdb = nullptr;
        ASSERT_EQ(0, load("TestRM", 2, &cdb));
        ASSERT_NE(cdb, nullptr);
        EXPECT_EQ(RMI_CDB_MAGIC, cdb->magic);
        EXPECT_STREQ("TestRM", cdb->rm->name);
        EXPECT_EQ(1, cdb->rm->rm_id);
        // Tables as long as the highest class id plus one; other slots empty.
        EXPECT_EQ(6u, cdb->class_count);
        for (uint32_t c : {0u, 1u, 3u, 4u}) EXPECT_EQ(nullptr, rmi_cdb_class_at(cdb, c));
        const rmi_cdb_class* alpha = rmi_cdb_class_at(cdb, 2);
        ASSERT_NE(alpha, nullptr);
        EXPECT_STREQ("IBM.Alpha", alpha->name);
        EXPECT_EQ(2, alpha->pers_class.count);
        EXPECT_EQ(1, alpha->dyn_class.count);
        EXPECT_EQ(1, alpha->pers_rsrc.count);
        EXPECT_EQ(3, alpha->dyn_rsrc.count);
        ASSERT_NE(rmi_cdb_class_at(cdb, 5), nullptr);
        EXPECT_STREQ("IBM.Beta", rmi_cdb_class_at(cdb, 5)->name);
        EXPECT_EQ(0, rmi_cdb_class_at(cdb, 5)->dyn_rsrc.count);
        // The class maps are indexed by class id, just as the classes are: slot 2 belongs to
        // IBM.Alpha and slot 5 to IBM.Beta.
        EXPECT_EQ(1, cdb->cmmaps[2].low_version);
        EXPECT_EQ(3, cdb->cmmaps[5].high_version);
        // Takes the address of the pointer so that it can clear it; a null address is accepted as
        // well, as the last call of the test shows.
        rmi_free_cdb(&cdb);
        EXPECT_EQ(nullptr, cdb);
    }
    rmi_free_cdb(nullptr);
}

struct Damage {
    const char* what;
    std::string description;
    std::string options;
    std::string name;
    uint16_t version;
    int error;
};

TEST_F(Cdb, DamagedDatabasesAreRefused) {
    const std::string base = kDescription;
    // A file is spoiled either by an extra description line, as "rm 7 TestRM" gives the name a
    // second record, or by a --damage option. A file that is intact but has no records counts as
    // "name not found", 0x100000d, and not as damaged, 0x100000a.
    const Damage cases[] = {
        {"shorter than 80 bytes", base, "--damage short", "TestRM", 2, 0x100000a},
        {"L below 80", base, "--damage length-low", "TestRM", 2, 0x100000a},
        {"L past the end", base, "--damage length-past", "TestRM", 2, 0x100000a},
        {"bad checksum", base, "--damage checksum", "TestRM", 2, 0x100000a},
        {"two records of the name", base + "rm 7 TestRM\n", "", "TestRM", 2, 0x100000a},
        {"no record of the name", base, "", "NoSuchRM", 2, 0x100000d},
        {"80 bytes, no records", "", "--covered-to-eof", "TestRM", 2, 0x100000d},
        {"version above every map", base, "", "TestRM", 4, 0x100000a},
        {"version below every map", base, "", "TestRM", 0, 0x100000a},
        {"a class map without its class", base + "map 9 1 1 3\n", "", "TestRM", 2, 0x1000007},
        {"two maps of a class", base + "map 2 1 2 2\n", "", "TestRM", 2, 0x1000007},
        {"dsect type 8", base + "dsect 8 4\n", "", "TestRM", 2, 0x1000007},
        {"directory past L", base, "--damage directory-past", "TestRM", 2, 0x100000a},
        {"record past the end", base, "--damage record-past", "TestRM", 2, 0x100000a},
        {"name offset outside its record", base, "--damage name-past", "TestRM", 2, 0x100000a},
        {"unterminated name at the end", base, "--damage name-open", "TestRM", 2, 0x100000a},
        {"class name outside its record", base, "--damage class-name-past", "TestRM", 2, 0x100000a},
        {"attribute table outside its record", base, "--damage table-past", "TestRM", 2, 0x100000a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_cdb(c.description, path_, c.options));
        rmi_cdb* cdb = nullptr;
        EXPECT_EQ(c.error, load(c.name, c.version, &cdb));
        // A refused load must leave the output null, so the caller has no half-built database to
        // free.
        EXPECT_EQ(nullptr, cdb);
        cu_error_t* err = nullptr;
        ASSERT_EQ(0, cu_get_error_1(&err));
        EXPECT_EQ(c.error, err->cu_error_id);
        // This error takes the manager's name as an insert, so the name asked for must appear in
        // the text.
        if (c.error == 0x100000d) {
            char* text = nullptr;
            ASSERT_EQ(0, cu_get_errmsg_1(err, &text));
            EXPECT_NE(nullptr, std::strstr(text, c.name.c_str())) << text;
            cu_rel_errmsg_1(text);
        }
        cu_rel_error_1(err);
    }
}

// The version file of the hub's database: the same version, none written
// yet, and another database (refused with 2610-907).
TEST_F(Cdb, ADatabaseOtherThanTheHubsIsRefused) {
    ASSERT_TRUE(write_cdb(kDescription, path_));
    rmi_cdb* cdb = nullptr;
    ASSERT_EQ(0, load("TestRM", 2, &cdb));
    const std::vector<uint8_t> file = qvtest::slurp_bytes(path_);
    auto word = [&](size_t at) {
        // Printed as signed decimal: a word of 0xFFFFFFFF gives "-1", not "4294967295".
        return std::to_string(static_cast<int32_t>(qv::get_le32(file.data() + at)));
    };
    // The version string joins the words at offsets 0, 4 and 12 with commas; the word at offset 8
    // is not part of it.
    const std::string mine = word(0) + "," + word(4) + "," + word(12);
    EXPECT_STREQ(mine.c_str(), cdb->version);
    const std::string vers = dir_ + "/mc.cdb_vers";
    struct Case {
        const char* what;
        const char* text;  // null: no file
        int rc;
    } cases[] = {{"none yet", nullptr, 0},
                 {"the same", "", 0},
                 {"another", "1,2,3\n", 0x1000008},
                 {"the same as a prefix", "x", 0x1000008}};
    for (const Case& c : cases) {
        // Removes the file of the previous case, otherwise a case without a file would read an old
        // one.
        unlink(vers.c_str());
        if (c.text != nullptr) {
            std::string text = c.text;
            if (text.empty()) text = mine + "\n";
            // One digit more than the right text, as "1,2,30" for "1,2,3", must be refused, so a
            // comparison that stops at the end of the loaded version would fail here.
            if (text == "x") text = mine + "0\n";
            // The temporary stream is closed at the end of this statement, so the text is on disk
            // before the validation reads it.
            std::ofstream(vers) << text;
        }
        rmi_error_disposition disp = rmi_caller_disposition();
        EXPECT_EQ(c.rc, rmi_validate_cdb_version_file(cdb, vers.c_str(), &disp)) << c.what;
        if (c.rc == 0) continue;
        cu_error_t* err = nullptr;
        ASSERT_EQ(0, cu_get_error_1(&err));
        char* text = nullptr;
        ASSERT_EQ(0, cu_get_errmsg_1(err, &text));
        EXPECT_NE(nullptr, std::strstr(text, "2610-907")) << text;
        cu_rel_errmsg_1(text);
        cu_rel_error_1(err);
    }
    rmi_free_cdb(&cdb);
}

TEST_F(Cdb, MissingFileIsASystemCallError) {
    rmi_cdb* cdb = nullptr;
    // SetUp creates only the directory and no database is written here, so the loader finds no
    // file at the path.
    EXPECT_EQ(0x1000012, load("TestRM", 1, &cdb));
}

}  // namespace
