// classdbgen end to end in the sandbox, where "/var/qv" and
// "/usr/sbin/telk" are private: class descriptions are written as ".cdef"
// files by the fixture writer (cdbfixture --cdef), assembled, and the
// database is read back by the checked reader, by the fixture writer's own
// reader and by the resource manager API (rmstub's rm_init).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mccommon/cdb_reader.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::bin;

// SetUp deletes and recreates this directory before each test of the fixture, so nothing kept here
// carries over from one test to the next. Paths outside it have to be cleaned up by the test that
// makes them.
const std::string kWork = "/var/qv/cdbtest";
const std::string kClasses = std::string(QV_SOURCE_DIR) + "/viz/mcdaemon/test/classes";
// Besides golden.desc and golden_ids this holds the kept golden files, which
// GoldenBytesOfTheFormat rewrites in the source tree when QV_UPDATE_GOLDEN is set.
const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdbgen/test/classes";

// The temporary stream is closed at the end of the statement, so a program started next reads the
// whole text. An existing file is cut to nothing first; a failure to open or write is not reported
// here.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Uses lstat, so a symbolic link counts as present even when what it names is missing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Writes the ".cdef" files of a description (a file, or text) into `dir`.
void cdefs(const std::string& description, const std::string& dir,
           const std::string& options = "") {
    std::string file = description;
    // A newline is what tells description text from a path, so even a one-line description has to
    // end in "\n".
    if (description.find('\n') != std::string::npos) {
        // The counter lasts for the whole process, so each inline description gets a file of its
        // own (desc.1, desc.2, ...) and several calls in one test do not overwrite each other's
        // text.
        static int n = 0;
        file = kWork + "/desc." + std::to_string(++n);
        write(file, description);
    }
    // The directory is created but not emptied: repeated calls add files to it, which is how tests
    // build up one input directory from several descriptions with different options.
    qvtest::shell("mkdir -p '" + dir + "'");
    auto r = qvtest::shell(bin("cdbfixture") + " --cdef " + options + " " + file + " " + dir);
    // A fatal assertion returns from this helper only. The calling test is marked failed but goes
    // on with whatever inputs were written.
    ASSERT_EQ(0, r.status) << r.err << description;
}

// The environment of one run. Tests use designated initializers and name just what differs:
// {.inputs = in, .out_name = "stdin.cdb"} still writes into kWork.
struct Settings {
    std::string inputs;  // VIZ_CLASSDBGEN_INPUT_DIRECTORY
    std::string out_dir = kWork;
    std::string out_name = "mc.cdb.tmp";
    bool unset = false;  // none of the three
};

// Runs the real program and returns its exit status and output. The tests pass the class id map's
// path as the one argument, or no argument and the map's text as `input`. `cwd` matters when the
// output path is relative, as it is without the settings.
qvtest::RunResult classdbgen(const std::vector<std::string>& args, const Settings& s,
                             const std::string& input = "", const std::string& cwd = "") {
    std::vector<std::string> argv = {bin("classdbgen")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + s.inputs,
                                    "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + s.out_dir,
                                    "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + s.out_name};
    // Bare names without "=" replace the three assignments, so that the run falls back on its
    // built-in paths. An empty value would not be the same thing as no variable.
    if (s.unset)
        env = {"VIZ_CLASSDBGEN_INPUT_DIRECTORY", "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY",
               "VIZ_CLASSDBGEN_OUTPUT_FILENAME"};
    qvtest::RunOptions o;
    o.input = input;
    o.cwd = cwd;
    return qvtest::run(argv, env, o);
}

// An assembled database, checked as the daemon checks it.
struct Db {
    // Owns the file's content. The pointers and views handed out by rec() and cls() point into it,
    // so they are good only while the Db lives.
    Bytes bytes;
    std::vector<mccdb::Descriptor> dir;
    // Empty when the file passed the check. Tests assert this before they use `dir` or rec(),
    // because those rely on offsets and lengths that the check has accepted.
    std::string problem;

    explicit Db(const std::string& path) : bytes(qvtest::slurp_bytes(path)) {
        // A missing file and an empty one both end here, with `dir` left empty, so a run that
        // wrote nothing gives a readable failure instead of a check on no bytes.
        if (bytes.empty()) {
            problem = "no file " + path;
            return;
        }
        if (mccdb::Problem p =
                mccdb::check_file(bytes.data(), bytes.size(), mccdb::Role::Assembled, &dir))
            problem = p.text();
    }
    // `i` is a position in the dsect table, counted over records of all types, and is not
    // range-checked.
    const uint8_t* rec(size_t i) const { return bytes.data() + dir[i].offset; }
    // Takes a byte offset, not a word index: word(4) is the little-endian word in bytes 4 to 7.
    // The file must reach at least to off + 4.
    uint32_t word(size_t off) const { return qv::get_le32(&bytes[off]); }
    std::vector<uint32_t> types() const {
        std::vector<uint32_t> t;
        for (const auto& d : dir) t.push_back(d.type);
        return t;
    }
    // Names come in the order of the records in the file, so comparing this list checks the order
    // of assembly as well as which classes were taken.
    std::vector<std::string> classes() const {
        std::vector<std::string> names;
        for (size_t i = 0; i < dir.size(); ++i)
            if (dir[i].type == mccdb::DSECT_CLASS)
                names.push_back(mccdb::ClassView(rec(i), dir[i].length).name());
        return names;
    }
    // The record of a class by name.
    mccdb::ClassView cls(const std::string& name) const {
        for (size_t i = 0; i < dir.size(); ++i)
            if (dir[i].type == mccdb::DSECT_CLASS &&
                name == mccdb::ClassView(rec(i), dir[i].length).name())
                return mccdb::ClassView(rec(i), dir[i].length);
        // The failure is recorded without ending the test, since a function that returns a value
        // cannot use a fatal assertion. The caller gets a view of the first record to go on with,
        // so `dir` must hold at least one entry.
        ADD_FAILURE() << "no class " << name;
        return mccdb::ClassView(rec(0), dir[0].length);
    }
};

// The bytes with the two time words of the header cleared.
Bytes timeless(Bytes b) {
    // The time words are bytes 16 to 23. Anything shorter than 24 bytes is returned as it came, so
    // an absent output compares as empty bytes instead of being indexed past its end. The argument
    // is a copy, so the caller's bytes keep their times.
    if (b.size() >= 24) std::fill(b.begin() + 16, b.begin() + 24, 0);
    return b;
}

// Gives each test an empty work directory and the path of the test classes' id map. Most tests
// then write inputs with cdefs(), run classdbgen() and read the result through Db.
class Classdbgen : public ::testing::Test {
  protected:
    void SetUp() override {
        qvtest::shell("rm -rf " + kWork + " && mkdir -p " + kWork);
        map_ = kClasses + "/class_ids";
    }
    // The test classes' inputs: FakeRM's Test.A and Test.B, samplerm's
    // Zyb.Sample.
    std::string test_inputs(const std::string& options = "") {
        std::string in = kWork + "/in";
        // Inputs from an earlier call would otherwise be picked up too, as the program takes its
        // inputs by looking through the directory.
        qvtest::shell("rm -rf " + in);
        cdefs(kClasses + "/FakeRM.desc", in, options);
        cdefs(kClasses + "/samplerm.desc", in, options);
        return in;
    }
    std::string map_;
};

TEST_F(Classdbgen, AssemblesTheTestClassesAsTheFormatAndItsReadersWantThem) {
    std::string in = test_inputs();
    auto r = classdbgen({map_}, {.inputs = in});
    ASSERT_EQ(0, r.status) << r.err;
    // A run that takes all its inputs says nothing at all, so even a harmless extra line on
    // standard error fails here.
    EXPECT_EQ("", r.err);
    const std::string out = kWork + "/mc.cdb.tmp";
    Db db(out);
    ASSERT_EQ("", db.problem);

    // Length, order and counts.
    uint64_t dsect_bytes = 0;
    for (const auto& d : db.dir) dsect_bytes += d.length;
    // The file is an 80-byte header, 16 bytes for each table entry and the records, with no gaps.
    // With 11 entries the first record starts at 80 + 176 = 256.
    EXPECT_EQ(80 + 16 * db.dir.size() + dsect_bytes, db.bytes.size());
    using T = std::vector<uint32_t>;
    // Type 3 is a manager, 5 a class, 4 a variable class and 6 a class-to-manager map. Both
    // managers come first, then each class is followed by its own variable class and map. The
    // record indexes used further down rest on this order.
    EXPECT_EQ((T{3, 3, 5, 4, 6, 5, 4, 6, 5, 4, 6}), db.types());
    EXPECT_EQ((std::vector<std::string>{"Test.A", "Test.B", "Zyb.Sample"}), db.classes());
    uint32_t at = 80 + 16 * 11;
    // Each record must start exactly where the one before it ended, in table order, which rules
    // out gaps and overlaps that the total size alone could hide.
    for (const auto& d : db.dir) {
        EXPECT_EQ(at, d.offset);
        EXPECT_EQ(0u, d.reserved);
        at += d.length;
    }

    // The header.
    mccdb::Header h = mccdb::decode_header(db.bytes.data());
    // The header's length word is four less than the size of the file.
    EXPECT_EQ(db.bytes.size() - 4, h.length);
    EXPECT_EQ(mccdb::kFormatWord, h.format);
    EXPECT_EQ(0u, h.version);
    EXPECT_EQ(11u, h.dsect_count);
    // The two maxima are highest ids, not counts: two managers numbered from 0 give 1, and class
    // ids 12, 13 and 2 give 13.
    EXPECT_EQ(1u, h.max_rm_id);
    EXPECT_EQ(13u, h.max_class_id);
    EXPECT_NE(0u, h.time_sec);

    // Managers numbered in order of first appearance, one record each.
    EXPECT_STREQ("FakeRM", mccdb::rm_name(db.rec(0)));
    EXPECT_EQ(0, mccdb::decode_rm_head(db.rec(0)).rm_id);
    EXPECT_STREQ("samplerm", mccdb::rm_name(db.rec(1)));
    EXPECT_EQ(1, mccdb::decode_rm_head(db.rec(1)).rm_id);

    // The ids of the map in the class heads, the map records and the
    // variable ids.
    struct Expect {
        // `cls`, `var` and `map` are positions in the dsect table; `id` and `rm` are the expected
        // ids. The last row says that records 8, 9 and 10 belong to Zyb.Sample, which has class id
        // 2 and manager 1.
        size_t cls, var, map;
        uint16_t id, rm;
    } expect[] = {{2, 3, 4, 12, 0}, {5, 6, 7, 13, 0}, {8, 9, 10, 2, 1}};
    for (const Expect& e : expect) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(e.id, mccdb::decode_class_head(db.rec(e.cls)).class_id);
        auto m = mccdb::decode_cmmap_head(db.rec(e.map), db.dir[e.map].length);
        EXPECT_EQ(e.id, m.class_id);
        EXPECT_EQ(e.rm, m.rm_id);
        auto v = mccdb::decode_var_class_head(db.rec(e.var));
        const uint8_t* ids = db.rec(e.var) + mccdb::var_ids_offset(db.rec(e.var));
        // The upper 16 bits of a variable id carry the class id, so the assembler has to fill in
        // the map's id in each variable of the class as well as in the class head.
        for (uint32_t k = 0; k < v.var_count; ++k) EXPECT_EQ(e.id, qv::get_le32(ids + 4 * k) >> 16);
    }
    // Test.A's variables: its dynamic class attributes Load (4) and Events
    // (5), its dynamic resource attributes Count (1) and Level (2).
    const uint8_t* ids = db.rec(3) + mccdb::var_ids_offset(db.rec(3));
    std::vector<uint32_t> vars;
    for (uint32_t k = 0; k < 4; ++k) vars.push_back(qv::get_le32(ids + 4 * k));
    // An id is the class id shifted left by 16, then 0x8000 for a class attribute, then the
    // attribute's number. For class 12, Load is 0xC8004 and Count, a resource attribute without
    // the flag, is 0xC0001.
    EXPECT_EQ((std::vector<uint32_t>{(12 << 16) | 0x8000 | 4, (12 << 16) | 0x8000 | 5,
                                     (12 << 16) | 1, (12 << 16) | 2}),
              vars);
    // Ties the values spelled out above to the shared helper, so that the two ways of building an
    // id cannot drift apart unnoticed.
    EXPECT_EQ(uint32_t{mccdb::var_id(12, true, 5)}, vars[1]);

    // The fixture writer's own reader finds the checksum good, and the
    // resource manager API loads the database for both managers.
    auto check = qvtest::run({bin("cdbfixture"), "--check", out});
    EXPECT_EQ(0, check.status) << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find("checksum ok")) << check.out;
    // The resource manager API is given the database as cfg/mc.cdb below /var/qv/IW, so the output
    // is copied there under that name, and the lock directory is set up before rmstub runs.
    ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc && chmod 0755 "
                               "/var/qv/IW/lck/mc && cp " +
                               out + " /var/qv/IW/cfg/mc.cdb")
                     .status);
    for (const char* rm : {"FakeRM", "samplerm"}) {
        auto init = qvtest::run({bin("rmstub"), rm, "1"});
        EXPECT_EQ(0, init.status) << rm << ": " << init.out;
        EXPECT_EQ("rm_init 0x0\n", init.out) << rm;
    }

    // The map on standard input gives the same database; a later run keeps
    // the checksum, which leaves the time words out.
    auto again = classdbgen({}, {.inputs = in, .out_name = "stdin.cdb"}, qvtest::slurp(map_));
    ASSERT_EQ(0, again.status) << again.err;
    Bytes second = qvtest::slurp_bytes(kWork + "/stdin.cdb");
    EXPECT_EQ(timeless(db.bytes), timeless(second));
    // Offset 4 holds the checksum. The whole files are compared with their times cleared, but the
    // checksum is compared as written, which holds for runs at different times only because it
    // does not cover the time words.
    EXPECT_EQ(db.word(4), qv::get_le32(&second[4]));

    // Without the settings: inputs from /usr/sbin/telk/cfg/rmdefs, output
    // "./assembled.cdb".
    ASSERT_EQ(0, qvtest::shell("mkdir -p /usr/sbin/telk/cfg/rmdefs " + kWork + "/cwd && cp " + in +
                               "/*.cdef /usr/sbin/telk/cfg/rmdefs/")
                     .status);
    // With the settings gone the output path is relative, so the run gets its own working
    // directory and assembled.cdb is looked for there.
    auto plain = classdbgen({map_}, {.inputs = "", .unset = true}, "", kWork + "/cwd");
    ASSERT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ(timeless(db.bytes), timeless(qvtest::slurp_bytes(kWork + "/cwd/assembled.cdb")));
    // This directory lies outside kWork, so SetUp would not remove it.
    qvtest::shell("rm -rf /usr/sbin/telk/cfg/rmdefs");
}

// Neither the inputs' time words nor an older, longer output change what is
// written.
TEST_F(Classdbgen, InputTimesAndAnOldOutputLeaveTheDatabaseAlone) {
    auto first = classdbgen({map_}, {.inputs = test_inputs()});
    ASSERT_EQ(0, first.status) << first.err;
    // Made from inputs written without a --time option; the later run differs from it only in the
    // inputs' times and in the file already at the output path.
    const Bytes reference = timeless(qvtest::slurp_bytes(kWork + "/mc.cdb.tmp"));

    // Each input with its own time words (and a correct checksum over them).
    std::string in = kWork + "/timed";
    cdefs(kClasses + "/FakeRM.desc", in, "--time 1000.5");
    cdefs(kClasses + "/samplerm.desc", in, "--time 2000.7");
    auto sec = qvtest::run({bin("cdbfixture"), "--check-cdef", in + "/Test.A.cdef"});
    // Confirms that the fixture writer really stored the requested time and a good checksum.
    // Without this the comparison below could pass on inputs that never differed.
    ASSERT_EQ(0, sec.status) << sec.out;
    EXPECT_NE(std::string::npos, sec.out.find("time 1000.5")) << sec.out;
    // An older, longer output in the way.
    write(kWork + "/mc.cdb.tmp", std::string(3 << 20, 'x'));
    auto r = classdbgen({map_}, {.inputs = in});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    Bytes out = qvtest::slurp_bytes(kWork + "/mc.cdb.tmp");
    EXPECT_EQ(reference.size(), out.size());
    EXPECT_EQ(reference, timeless(out));
    EXPECT_EQ("", Db(kWork + "/mc.cdb.tmp").problem);
}

// The header comes from the first input that is taken, and so does the
// record of a manager that several inputs name.
TEST_F(Classdbgen, TheFirstAcceptedInputGivesTheHeaderAndTheManagerRecord) {
    std::string in = kWork + "/in";
    // The three inputs differ in the manager's word and in the carried text, so the result shows
    // which input each came from. A sorts first but is missing from the map, so B is the first one
    // taken.
    cdefs("rm R word=10\nclass A\n", in, "--carry AAAA");
    cdefs("rm R word=11\nclass B\n", in, "--carry BBBB");
    cdefs("rm R word=12\nclass C\n", in, "--carry CCCC");
    write(kWork + "/ids", "B 1\nC 2\n");
    auto r = classdbgen({kWork + "/ids"}, {.inputs = in});
    ASSERT_EQ(0, r.status) << r.err;
    // A class missing from the map costs only its own input: the run reports it, adds the summary
    // line and still exits with 0.
    EXPECT_EQ("Skipping cdb(" + in +
                  "/A.cdef):  not defined in class id map.\n"
                  "Skipped 1 of 3 input files.\n",
              r.err);
    Db db(kWork + "/mc.cdb.tmp");
    ASSERT_EQ("", db.problem);
    // The carried text stands at offset 32 of the header. "BBBB" shows that neither the skipped A
    // nor the later C supplied it, and the zero byte after it shows that the text ends there.
    EXPECT_EQ("BBBB", std::string(db.bytes.begin() + 32, db.bytes.begin() + 36));
    EXPECT_EQ(0, db.bytes[36]);
    // One manager record serves both classes, although each input brought its own. The classes
    // have no variables, so each adds just a class and a map record.
    EXPECT_EQ((std::vector<uint32_t>{3, 5, 6, 5, 6}), db.types());
    EXPECT_EQ(11u, mccdb::decode_rm_head(db.rec(0)).word0);
    // Records 2 and 4 are the maps of B and C. Both must refer to manager 0, the single record
    // that was kept.
    for (size_t map : {2u, 4u}) EXPECT_EQ(0, mccdb::decode_cmmap_head(db.rec(map), 32).rm_id);
}

TEST_F(Classdbgen, GoldenBytesOfTheFormat) {
    const std::string golden = kFixtures + "/golden";
    const std::string in = kWork + "/gold";
    cdefs(kFixtures + "/golden.desc", in);
    auto r = classdbgen({kFixtures + "/golden_ids"}, {.inputs = in, .out_name = "gold.cdb"});
    ASSERT_EQ(0, r.status) << r.err;
    struct File {
        std::string made, kept;
        // Set for the assembled database alone, whose header holds the time of the run. The
        // ".cdef" files are compared byte for byte, times included.
        bool timeless;
    } files[] = {{in + "/Gold.One.cdef", golden + "/Gold.One.cdef", false},
                 {in + "/Gold.Two.cdef", golden + "/Gold.Two.cdef", false},
                 {kWork + "/gold.cdb", golden + "/gold.cdb", true}};
    const char* update = std::getenv("QV_UPDATE_GOLDEN");
    for (const File& f : files) {
        Bytes made = qvtest::slurp_bytes(f.made);
        // The times are cleared before the file may be written as the new golden copy, so the kept
        // database already has zeros there and can be compared directly.
        if (f.timeless) made = timeless(made);
        // An empty value counts as not set. In update mode the comparison below reads back what
        // was just written, so it passes whatever the bytes are; the changed golden files have to
        // be looked at by hand.
        if (update && *update) {
            qvtest::shell("mkdir -p " + golden);
            std::ofstream(f.kept, std::ios::binary)
                .write(reinterpret_cast<const char*>(made.data()), std::streamsize(made.size()));
        }
        EXPECT_EQ(qvtest::slurp_bytes(f.kept), made)
            << f.kept << " differs (QV_UPDATE_GOLDEN=1 writes it anew)";
    }
}

TEST_F(Classdbgen, FindsItsInputsInTheDirectoryList) {
    struct Case {
        const char* name;
        std::function<std::string()> setup;  // the directory list
        std::vector<std::string> classes;
        // Zero means that the case does not check it. Otherwise it is the desc number of the copy
        // that has to win, which is how two files with the same class are told apart.
        uint16_t desc_of_first = 0;  // which copy of a class was taken
    };
    auto one = [](const std::string& dir, const std::string& file, const std::string& cls,
                  int desc = 0) {
        cdefs("rm R\nclass " + cls + " file=" + file + " desc=" + std::to_string(desc) + "\n", dir);
    };
    const std::string d1 = kWork + "/d1", d2 = kWork + "/d2";
    Case cases[] = {
        {"empty elements and trailing slashes",
         [&] {
             one(d1, "a.cdef", "A");
             one(d2, "b.cdef", "B");
             // Gives a list such as ":/var/qv/cdbtest/d1/::/var/qv/cdbtest/d2/:", with empty
             // elements at the start, in the middle and at the end.
             return ":" + d1 + "/::" + d2 + "/:";
         },
         {"A", "B"}},
        {"the earlier directory's file of a name",
         [&] {
             // Both directories have an x.cdef that defines class X. Only the one in d1 may be
             // read; taking both would stop the run, because a class may not be defined in two
             // inputs.
             one(d1, "x.cdef", "X", 1);
             one(d2, "x.cdef", "X", 2);
             return d1 + ":" + d2;
         },
         {"X"},
         1},
        {"names sorted, not directories",
         [&] {
             // The names interleave across the directories: a and c are in d2, b in d1. Going
             // through one directory after the other would give B, A, C instead.
             one(d1, "b.cdef", "B");
             one(d2, "a.cdef", "A");
             one(d2, "c.cdef", "C");
             return d1 + ":" + d2;
         },
         {"A", "B", "C"}},
        {"only names ending in their one .cdef",
         [&] {
             one(d1, "x.cdef.bak", "Xbak");
             one(d1, "x.cdefs", "Xs");
             one(d1, "w.cdef.cdef", "W");
             one(d1, "z.cdef", "Z");
             // A directory and a FIFO with fitting names must be passed over. Opening a FIFO for
             // reading would normally wait for a writer, so taking it for an input could hang the
             // run. The missing directory in the list is passed over without a message too.
             qvtest::shell("mkdir -p " + d1 + "/y.cdef && mkfifo " + d1 + "/f.cdef");
             return d1 + ":" + kWork + "/missing";
         },
         {"Z"}},
        {"1,500 inputs",
         [&] {
             std::string desc = "rm R\n";
             // Described from last to first, so that ascending output has to come from sorting.
             // Starting at 10001 keeps every number at five digits, which makes the order of the
             // names the order of the numbers.
             for (int i = 1500; i >= 1; --i) desc += "class C" + std::to_string(10000 + i) + "\n";
             cdefs(desc, d1);
             return d1;
         },
         {}},
    };
    std::string ids;
    // The text's length so far serves as the id, which grows with each entry and so stays unique:
    // A gets 0, B gets 4, C gets 8. Names that must not be taken are mapped as well, so a wrongly
    // read file would show up as an extra class.
    for (const char* c : {"A", "B", "C", "X", "Xbak", "Xs", "W", "Z"})
        ids += std::string(c) + " " + std::to_string(ids.size()) + "\n";
    std::vector<std::string> many;
    for (int i = 1; i <= 1500; ++i) {
        many.push_back("C" + std::to_string(10000 + i));
        // These ids run from 101 to 1600, above the highest one given out by length, which is 36.
        ids += many.back() + " " + std::to_string(100 + i) + "\n";
    }
    write(kWork + "/ids", ids);
    // Fills in the expected classes of the "1,500 inputs" case by its position, so a case added
    // before it needs this index changed.
    cases[4].classes = many;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share d1 and d2, so files of the case before would otherwise be found as well.
        qvtest::shell("rm -rf " + d1 + " " + d2);
        std::string list = c.setup();
        auto r = classdbgen({kWork + "/ids"}, {.inputs = list});
        ASSERT_EQ(0, r.status) << r.err;
        // Names that do not fit, empty list elements and the missing directory are ignored without
        // a word, unlike inputs that are skipped.
        EXPECT_EQ("", r.err);
        Db db(kWork + "/mc.cdb.tmp");
        ASSERT_EQ("", db.problem);
        EXPECT_EQ(c.classes, db.classes());
        if (c.desc_of_first) {
            EXPECT_EQ(c.desc_of_first, db.cls(c.classes[0]).head().desc_msg);
        }
    }
}

// One input of three is skipped, with its line, and the other two are
// assembled.
TEST_F(Classdbgen, SkipsAnInvalidInputWithItsReasonAndAssemblesTheRest) {
    // The file under test is always b.cdef, so it sorts between the two good inputs: A shows that
    // earlier work is kept and C that the run goes on after the skip. `options` damages b.cdef
    // alone.
    struct Case {
        const char* name;
        std::string description;  // of b.cdef
        std::string options;
        std::string line;  // after the input's path
    } cases[] = {
        {"short", "rm R\nclass B file=b.cdef\n", "--damage short",
         "Skipping invalid input file (%):  filesize is less than sizeof(viz_cdb_header)."},
        {"format word", "rm R\nclass B file=b.cdef\n", "--damage format",
         "Skipping invalid input file (%):  invalid cdb_hdr_format."},
        {"length word", "rm R\nclass B file=b.cdef\n", "--damage length-past",
         "Skipping invalid input file (%):  cdb_hdr_length is greater than the actual file size."},
        {"checksum", "rm R\nclass B file=b.cdef\n", "--damage checksum",
         "Skipping invalid input file (%):  invalid checksum."},
        {"not in the map", "rm R\nclass Unknown file=b.cdef\n", "",
         "Skipping cdb(%):  not defined in class id map."},
        {"manager before the class", "cdef b.cdef\nrm R\nclass B\nmap 0 0 1 1\n", "",
         "Skipping invalid input file (%):  resource manager dsect without class dsect."},
        {"manager without a class", "cdef b.cdef\nrm R\ndsect 7 4\n", "",
         "Skipping invalid input file (%):  resource manager dsect without class dsect."},
        {"class without a manager", "cdef b.cdef\nclass B\nmap 0 0 1 1\n", "",
         "Skipping invalid input file (%):  class dsect without resource manager dsect."},
        {"dsect past the file", "rm R\nclass B file=b.cdef\n", "--damage record-past",
         "Skipping invalid input file (%):  dsect 0 (CLASS) past the end of the file."},
        {"dsect table past the file", "rm R\nclass B file=b.cdef\n", "--damage directory-past",
         "Skipping invalid input file (%):  dsect table of 408 entries past the end of the "
         "file."},
        {"manager name past its record", "rm R\nclass B file=b.cdef\n", "--damage name-past",
         "Skipping invalid input file (%):  dsect 1 (RSRC_MGR) name outside the string area or "
         "not terminated."},
        {"class name past its record", "rm R\nclass B file=b.cdef\n", "--damage class-name-past",
         "Skipping invalid input file (%):  dsect 0 (CLASS) name outside the string area or not "
         "terminated."},
        {"table past its record", "rm R\nclass B file=b.cdef\n", "--damage table-past",
         "Skipping invalid input file (%):  dsect 0 (CLASS) persistent class attribute table "
         "past the end of the dsect."},
        {"value past the string area", "rm R\nclass B file=b.cdef\n  rpattr N string\n",
         "--damage value-past",
         "Skipping invalid input file (%):  dsect 0 (CLASS) persistent resource attribute 0 "
         "default value past the end of the string area."},
        {"variable of no attribute",
         "rm R\nclass B file=b.cdef\n  rdattr V int32 counter\nvarclass Vars 0x8000\n", "",
         "Skipping invalid input file (%):  dsect 2 (VAR_CLASS) variable ids names no dynamic "
         "attribute of its class (variable id 0x8000)."},
    };
    // Holds B too, so that a skip is due to the damage; the case for an unmapped class uses the
    // name Unknown, which is not here.
    write(kWork + "/ids", "A 1\nB 2\nC 3\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = kWork + "/in";
        qvtest::shell("rm -rf " + in);
        cdefs("rm R\nclass A file=a.cdef\nclass C file=c.cdef\n", in);
        cdefs(c.description, in, c.options);
        auto r = classdbgen({kWork + "/ids"}, {.inputs = in});
        ASSERT_EQ(0, r.status) << r.err;
        std::string line = c.line;
        // Each expected line has exactly one "%", which stands for the path of b.cdef.
        line.replace(line.find('%'), 1, in + "/b.cdef");
        // The whole of standard error is compared: one reason line for the file and one summary
        // line, with nothing about the inputs that were taken.
        EXPECT_EQ(line + "\nSkipped 1 of 3 input files.\n", r.err);
        Db db(kWork + "/mc.cdb.tmp");
        ASSERT_EQ("", db.problem);
        EXPECT_EQ((std::vector<std::string>{"A", "C"}), db.classes());
    }
}

// Where the run stops: its message and exit code, and nothing under the
// output's name.
TEST_F(Classdbgen, StopsOnBadInputWithItsMessageAndCode) {
    struct Case {
        const char* name;
        // A text that starts with "@" names an empty file to create, as the fixture writer is not
        // used for a file without content.
        std::vector<std::string> inputs;  // descriptions, each into the input directory
        int status;
        std::string line;                // "%" the input directory
        std::string map = "B 2\nC 3\n";  // "-" none (a missing file)
        std::string out_dir = kWork;
    } cases[] = {
        {"map not readable",
         {"rm R\nclass B\n"},
         1,
         "Could not open class id map file (" + kWork + "/ids).  Exiting....",
         "-"},
        {"empty map", {"rm R\nclass B\n"}, 2, "No class id map.  Exiting....", "# none\n\n \n"},
        {"empty input", {"@b.cdef"}, 4, "Could not mmap file(%/b.cdef).  Exiting...."},
        {"variable class before the class",
         {"cdef b.cdef\nvarclass V 0\nclass B\n  rdattr D int32 counter\nrm R\nmap 0 0 1 1\n"},
         6,
         "Invalid input CDB (found VAR_CLASS dsect before CLASS dsect).  Exiting...."},
        {"map before the class",
         {"cdef b.cdef\nmap 0 0 1 1\nclass B\nrm R\n"},
         7,
         "Invalid input CDB (found CMMAP dsect before CLASS dsect).  Exiting...."},
        {"map before the manager",
         {"cdef b.cdef\nclass B\nmap 0 0 1 1\nrm R\n"},
         8,
         "Invalid input CDB (found CMMAP dsect before RSRC_MGR dsect).  Exiting...."},
        {"two classes",
         {"cdef b.cdef\nclass B\nclass C\nrm R\nmap 0 0 1 1\n"},
         9,
         "Invalid input CDB (found multiple class dsects).  Exiting...."},
        {"two managers",
         {"cdef b.cdef\nclass B\nrm R\nrm S\nmap 0 0 1 1\n"},
         10,
         "Invalid input CDB (found multiple resource manager dsects).  Exiting...."},
        {"no class at all", {}, 11, "No input class dsects found.  Exiting...."},
        {"no manager at all",
         {"cdef b.cdef\nclass B\nmap 0 0 1 1\n"},
         12,
         "No input resource manager dsects found.  Exiting...."},
        {"no map",
         {"cdef b.cdef\nclass B\nrm R\n"},
         13,
         "Invalid input CDB (missing CMMAP dsect).  Exiting...."},
        {"two maps",
         {"cdef b.cdef\nclass B\nrm R\nmap 0 0 1 1\nmap 0 0 1 1\n"},
         14,
         "Invalid input CDB (found duplicate CMMAP dsects).  Exiting...."},
        {"output not creatable",
         {"rm R\nclass B\n"},
         16,
         "Could not mmap file(" + kWork + "/none/mc.cdb.tmp).  Exiting....",
         "B 2\n",
         kWork + "/none"},
        {"id given twice",
         {"rm R\nclass B\n"},
         18,
         "Invalid class id map line 2 (C 2):  class id 2 is already given to B on line 1.  "
         "Exiting....",
         "B 2\nC 2\n"},
        {"class defined twice",
         {"rm R\nclass B file=b1.cdef\n", "rm R\nclass B file=b2.cdef\n"},
         18,
         "Class B is defined in both (%/b1.cdef) and (%/b2.cdef).  Exiting...."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = kWork + "/in";
        // Created even when the case has no inputs, so that the "no class at all" case looks
        // through a directory that exists and is empty.
        qvtest::shell("rm -rf " + in + " && mkdir -p " + in);
        for (const std::string& d : c.inputs) {
            if (d[0] == '@')
                write(in + "/" + d.substr(1), "");
            else
                cdefs(d, in);
        }
        // Without this the case with map "-" would find the map written by the case before it.
        unlink((kWork + "/ids").c_str());
        if (c.map != "-") write(kWork + "/ids", c.map);
        auto r = classdbgen({kWork + "/ids"}, {.inputs = in, .out_dir = c.out_dir});
        EXPECT_EQ(c.status, r.status) << r.err;
        std::string line = c.line;
        // Replaces every "%", since the message about a class defined twice names two files. The
        // loop ends only because the input directory's path has no "%" of its own.
        for (size_t at; (at = line.find('%')) != std::string::npos;) line.replace(at, 1, in);
        EXPECT_EQ(line + "\n", r.err);
        // No case here gets as far as a finished database, so a file under the output's name could
        // come only from a run that stopped.
        EXPECT_FALSE(exists(c.out_dir + "/mc.cdb.tmp"));
    }
}

TEST_F(Classdbgen, ReadsTheClassIdMapLineByLine) {
    std::string in = kWork + "/in";
    cdefs("rm R\nclass B\nclass C\n", in);
    // The length limit is tested from both sides: "#" and 1021 more characters make a comment line
    // of exactly 1022, which is accepted, while "#" and 1022 more make 1023, which stops the run.
    // The limit therefore holds for comments too.
    struct Case {
        const char* name;
        std::string map;
        int status;
        std::string err;  // exact
    } cases[] = {
        {"comments, blanks, further fields, the same pair again, no last newline",
         "# a comment\n\n \t \n#" + std::string(1021, 'c') + "\nB 2 further fields\nB 2\nC\t3", 0,
         ""},
        {"first entry of a name counts", "B 2\nC 3\nB 7\n", 0, ""},
        {"not a number", "B x\n", 17,
         "Invalid class id map line 1 (B x):  the class id is not a number from 0 to 8190.  "
         "Exiting...."},
        {"the no-class id", "# ids\nB 8191\n", 17,
         "Invalid class id map line 2 (B 8191):  the class id is not a number from 0 to 8190.  "
         "Exiting...."},
        {"negative", "B -1\n", 17,
         "Invalid class id map line 1 (B -1):  the class id is not a number from 0 to 8190.  "
         "Exiting...."},
        {"too large", "B 99999\n", 17,
         "Invalid class id map line 1 (B 99999):  the class id is not a number from 0 to 8190.  "
         "Exiting...."},
        {"one field", "C 3\nB\n", 17,
         "Invalid class id map line 2 (B):  no class id after the class name.  Exiting...."},
        {"a line over 1022 characters", "B 2\n#" + std::string(1022, 'c') + "\n", 17,
         "Invalid class id map line 2:  longer than 1022 characters.  Exiting...."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted map leaves a database behind, which would make the check for no output fail
        // in the next case that stops.
        unlink((kWork + "/mc.cdb.tmp").c_str());
        write(kWork + "/ids", c.map);
        auto r = classdbgen({kWork + "/ids"}, {.inputs = in});
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.err.empty() ? "" : c.err + "\n", r.err);
        if (c.status != 0) {
            EXPECT_FALSE(exists(kWork + "/mc.cdb.tmp"));
            continue;
        }
        Db db(kWork + "/mc.cdb.tmp");
        ASSERT_EQ("", db.problem);
        // Every accepted map must give B the id 2 and C the id 3. In the case with "B 2" and later
        // "B 7", this shows that the later entry changed nothing.
        EXPECT_EQ(2, db.cls("B").head().class_id);
        EXPECT_EQ(3, db.cls("C").head().class_id);
    }
}

// A disk that fills up while the database is written leaves no half file.
TEST_F(Classdbgen, AFullDiskLeavesNoHalfFile) {
    std::string in = test_inputs();
    const std::string small = kWork + "/small";
    qvtest::shell("mkdir -p " + small);
    // A 4 KiB file system is too small for the test database, so writing fails partway. Mounting
    // needs privileges, and without them the test is skipped, not failed.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k") != 0)
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    // The database is made beside the output: the old output stays whole,
    // and nothing else is left behind.
    for (bool old_file : {false, true}) {
        // The order matters: the first round must leave the directory empty, and the second then
        // starts by putting a one-byte old output there.
        SCOPED_TRACE(old_file ? "shorter old file" : "new file");
        if (old_file) write(small + "/mc.cdb.tmp", "x");
        auto r = classdbgen({map_}, {.inputs = in, .out_dir = small});
        EXPECT_EQ(16, r.status) << r.err;
        EXPECT_EQ("Could not mmap file(" + small + "/mc.cdb.tmp).  Exiting....\n", r.err);
        // "ls -A" lists dot files too, so a temporary file left beside the output is seen whatever
        // it is called.
        EXPECT_EQ(old_file ? "mc.cdb.tmp\n" : "", qvtest::shell("ls -A " + small).out);
        if (old_file) {
            EXPECT_EQ("x", qvtest::slurp(small + "/mc.cdb.tmp"));
        }
    }
    // While it is mounted, the directory cannot be removed by the next SetUp. The checks in the
    // loop are non-fatal, so this line is reached even when one of them fails.
    umount(small.c_str());
}

// Runs `work` in a child as the unprivileged account 4101; its status.
int as_user(const std::function<int()>& work) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because after giving up the root user id the process may no longer
        // change its group ids. Status 120 marks a failed switch, so `work` should return other
        // values.
        if (setresgid(4101, 4101, 4101) != 0 || setresuid(4101, 4101, 4101) != 0) _exit(120);
        // _exit ends the child at once, without running the exit handlers or flushing the buffers
        // it copied from the test process. Only the low eight bits of the result reach the parent.
        _exit(work());
    }
    int st = 0;
    // Gives -1 when there is no exit status to report: the fork or the wait failed, or a signal
    // ended the child.
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// A link planted at the output path by an unprivileged user who may write
// the output directory: the database replaces the link, and what it names
// (root's file, a missing file, a directory) is left alone; a run that
// stops leaves the link too.  The new file is 0644 whatever the umask.
TEST_F(Classdbgen, ALinkAtTheOutputPathIsReplacedNeverWrittenThrough) {
    const std::string in = test_inputs();
    const std::string shared = kWork + "/shared", out = shared + "/mc.cdb.tmp";
    const std::string victim = kWork + "/victim";
    // The directory belongs to account 4101, so that account can create the link itself. The
    // assembler still runs as the test's own user.
    qvtest::shell("mkdir -p " + shared + " && chown 4101:4101 " + shared);
    // The link is made by the unprivileged account, so it is owned by 4101 and not by root. The
    // result is 0 on success, 1 if symlink fails, or a status of as_user.
    auto plant = [&] {
        return as_user([&] { return symlink(victim.c_str(), out.c_str()) == 0 ? 0 : 1; });
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        // Looks at what the link named, after the run: the content is unchanged, the missing file
        // is still missing, or the directory is still empty.
        std::function<bool()> left_alone;
    } cases[] = {
        {"root's file",
         [&] {
             write(victim, "keep");
             chmod(victim.c_str(), 0600);
         },
         [&] { return qvtest::slurp(victim) == "keep"; }},
        {"a missing file", [] {}, [&] { return !exists(victim); }},
        {"a directory", [&] { qvtest::shell("mkdir " + victim); },
         [&] { return qvtest::shell("ls -A " + victim).out.empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Done before make() and plant(): the output path has to be free for symlink to succeed,
        // and removing a link does not touch what it names.
        qvtest::shell("rm -rf " + victim + " " + out);
        c.make();
        ASSERT_EQ(0, plant());
        // Goes through the shell because the classdbgen() helper has no way to set a umask. With
        // 077 a file created with mode 0644 would end up as 0600, so the check below needs the
        // mode to be set regardless of the umask.
        auto r = qvtest::shell("umask 077; VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + in +
                               " VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + shared +
                               " VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb.tmp " + bin("classdbgen") +
                               " " + map_);
        EXPECT_EQ(0, r.status) << r.err;
        struct stat st {};
        // lstat looks at the path itself. stat would follow a link that was still there and could
        // report the victim's type and mode instead.
        ASSERT_EQ(0, lstat(out.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0644u, st.st_mode & 0777);
        EXPECT_EQ("", Db(out).problem);
        EXPECT_TRUE(c.left_alone());
        // Nothing else is left beside it.
        EXPECT_EQ("mc.cdb.tmp\n", qvtest::shell("ls -A " + shared).out);
    }
    // A run that stops (an empty class id map) leaves the link as it was.
    qvtest::shell("rm -rf " + out + " " + victim);
    write(victim, "keep");
    ASSERT_EQ(0, plant());
    write(kWork + "/empty_ids", "# nothing\n");
    // A map with only a comment stops the run with code 2, before the output is replaced.
    auto r = classdbgen({kWork + "/empty_ids"}, {.inputs = in, .out_dir = shared});
    EXPECT_EQ(2, r.status) << r.err;
    // readlink does not terminate what it writes. The zeroed buffer and the size given as one less
    // keep a zero byte at the end, so it can be compared as a string.
    char target[256] = {};
    EXPECT_GT(readlink(out.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(victim, target);
    EXPECT_EQ("keep", qvtest::slurp(victim));
}

TEST(ClassdbgenUsage, ListsEveryExitCode) {
    auto r = qvtest::run({bin("classdbgen"), "--help"});
    EXPECT_EQ(0, r.status);
    // The line break and the blanks on both sides tie each code to its own column at the start of
    // a line, so that looking for 1 is not satisfied by 10 or by a number in the text.
    for (const char* code : {"\n   0  ", "\n   1  ", "\n   2  ", "\n   4  ", "\n   6  ", "\n   7  ",
                             "\n   8  ", "\n   9  ", "\n  10  ", "\n  11  ", "\n  12  ", "\n  13  ",
                             "\n  14  ", "\n  15  ", "\n  16  ", "\n  17  ", "\n  18  "})
        EXPECT_NE(std::string::npos, r.out.find(code)) << code;
}

}  // namespace
