// The ACL file editor over fixture files in a private directory: the edits
// of one stanza, texts the file cannot hold, the default copy, concurrent
// editors and a held lock.

#include "vivid/acl_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "acl_files.h"

namespace {

using vivid::ACLFile;
using vivid::StanzaEntry;

// Builds a row byte for byte as the editor is expected to write it. The identity is right-aligned
// to at least 30 columns and the level padded to two, so level "r" with an empty comment ends in
// "r", two blanks, "#", one blank and the line end.
std::string entryLine(const char* identity, const char* type, const char* level,
                      const char* comment) {
    char text[512];
    std::snprintf(text, sizeof text, "\t%30s\t%s %-2s # %s\n", identity, type, level, comment);
    return text;
}
// The two rows the editor adds by itself after the caller's entries when it has to create the
// stanza. A case whose file already has the header expects neither.
const std::string kRootRow =
    entryLine("root@LOCALHOST", "*", "rw", "root on this node always has access");
const std::string kLocalRow =
    entryLine("LOCALHOST", "*", "r", "every one else on this node can read only");

using aclfiles::readFile;
using aclfiles::writeFile;
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

StanzaEntry entry(const char* identity, int type, int level, const char* comment) {
    StanzaEntry e;
    e.init(identity, type, level, comment);
    return e;
}

// Gives each test a directory of its own that holds the installed default and no ACL file; the
// test writes `path` itself or leaves it missing. Nothing else is put there beforehand, so
// strays() can report what an edit leaves behind.
class AclFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-aclfile.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/qvrmc.acls";
        installed = dir + "/installed.acls";
        writeFile(installed, kInstalled);
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Names in the directory other than the file, its backup and the default.
    std::vector<std::string> strays() const {
        std::vector<std::string> found;
        DIR* d = ::opendir(dir.c_str());
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "qvrmc.acls" && name != "qvrmc.acls.orig" &&
                name != "installed.acls")
                found.push_back(name);
        }
        ::closedir(d);
        return found;
    }

    // Has no Zyb.ManagedNode header, so an edit that starts from it must append a new stanza. Its
    // root row carries the comment "root" and thus differs from kRootRow.
    static inline const std::string kInstalled =
        "# installed default\nIBM.Default\n" + entryLine("root@LOCALHOST", "*", "rw", "root");
    std::string dir, path, installed;
};

// Compares the whole file after one operation, so the place of a row and its blanks count as much
// as its text. New rows go directly under the header, ahead of the comments and rows already
// there, and an old row with the same identity disappears from its place.
TEST_F(AclFileTest, EditsOfOneStanza) {
    // The blank line at the end belongs to Other.Class: dropping Zyb.ManagedNode leaves it, while
    // the blank line inside `managed` goes with its stanza.
    const std::string other = "Other.Class\n" + entryLine("bob@n1", "C", "r", "") + "\n";
    // Root@Node7 differs from node7 below in case, type, level and comment, so an add has to
    // replace the full row: "R", "w", "old" becomes "*", "rw", "node 7", with the identity in the
    // caller's spelling.
    const std::string managed = "Zyb.ManagedNode\n# keep me\n" +
                                entryLine("Root@Node7", "R", "w", "old") + "\n" +
                                entryLine("alice@n2", "*", "rw", "a");
    const StanzaEntry node7 = entry("root@node7", ACLFile::kBoth, ACLFile::kReadWrite, "node 7");
    const StanzaEntry fresh = entry("carol@n3", ACLFile::kClass, ACLFile::kRead, "");
    enum Op { kAdd, kDelete, kDropStanza };
    struct Case {
        const char* name;
        std::string before;
        Op op;
        std::vector<StanzaEntry> entries;  // identities alone for kDelete
        std::string after;
    } cases[] = {
        {"new stanza at the end with the default rows",
         other,
         kAdd,
         {fresh},
         other + "Zyb.ManagedNode\n" + entryLine("carol@n3", "C", "r", "") + kRootRow + kLocalRow},
        {"new stanza after a last line without its line end",
         "# only a comment",
         kAdd,
         {fresh},
         "# only a comment\nZyb.ManagedNode\n" + entryLine("carol@n3", "C", "r", "") + kRootRow +
             kLocalRow},
        {"replace by identity whatever its case, comments and blanks kept",
         other + managed,
         kAdd,
         {node7},
         other + "Zyb.ManagedNode\n" + entryLine("root@node7", "*", "rw", "node 7") +
             "# keep me\n\n" + entryLine("alice@n2", "*", "rw", "a")},
        {"delete an identity, the following stanza kept",
         managed + other,
         kDelete,
         {entry("ALICE@N2", 0, 0, "")},
         "Zyb.ManagedNode\n# keep me\n" + entryLine("Root@Node7", "R", "w", "old") + "\n" + other},
        {"delete an identity the stanza lacks",
         other + managed,
         kDelete,
         {entry("nobody@n9", 0, 0, "")},
         other + managed},
        {"delete in a missing stanza", other, kDelete, {entry("bob@n1", 0, 0, "")}, other},
        {"delete the stanza: comments stay, blanks and entries go",
         managed + other,
         kDropStanza,
         {},
         "# keep me\n" + other},
        {"a stanza name in a comment or an entry line is no header",
         "# Zyb.ManagedNode\nOther.Class\n\tZyb.ManagedNode\t* r # \n",
         kAdd,
         {fresh},
         "# Zyb.ManagedNode\nOther.Class\n\tZyb.ManagedNode\t* r # \nZyb.ManagedNode\n" +
             entryLine("carol@n3", "C", "r", "") + kRootRow + kLocalRow},
        {"a header that ends the file without its line end gets one before the entries",
         other + "Zyb.ManagedNode",
         kAdd,
         {fresh},
         other + "Zyb.ManagedNode\n" + entryLine("carol@n3", "C", "r", "")},
        // A line longer than one read: no piece of it is a header, and a
        // deletion takes it whole.
        {"a long line's middle is no header",
         "# " + std::string(600, 'x') + "\n" + std::string(511, 'c') + "Zyb.ManagedNode\n" + other,
         kAdd,
         {fresh},
         "# " + std::string(600, 'x') + "\n" + std::string(511, 'c') + "Zyb.ManagedNode\n" + other +
             "Zyb.ManagedNode\n" + entryLine("carol@n3", "C", "r", "") + kRootRow + kLocalRow},
        {"a long entry line goes whole",
         "Zyb.ManagedNode\n\tbob@n1 * r # " + std::string(600, 'y') + "bob@n1 * r\n" + other,
         kDelete,
         {entry("bob@n1", 0, 0, "")},
         "Zyb.ManagedNode\n" + other},
        {"names compare exactly: a longer or lower-case header is another stanza",
         "Zyb.ManagedNodeX\nzyb.managednode\n",
         kDropStanza,
         {},
         "Zyb.ManagedNodeX\nzyb.managednode\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.before);
        ::unlink((path + ".orig").c_str());
        ACLFile file(path.c_str(), installed.c_str());
        int rc = -9;
        if (c.op == kAdd) {
            rc =
                file.AddOrUpdateEntries("Zyb.ManagedNode", c.entries.data(), int(c.entries.size()));
        } else if (c.op == kDelete) {
            std::vector<const char*> ids;
            for (const auto& e : c.entries) ids.push_back(e.identity);
            rc = file.DeleteEntries("Zyb.ManagedNode", ids.data(), int(ids.size()));
        } else {
            rc = file.DeleteStanza("Zyb.ManagedNode");
        }
        // A deletion that finds nothing answers 0 as well, and the backup is expected even then,
        // with the file unchanged.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(readFile(path), c.after);
        // The backup is the file as it was before the change.
        EXPECT_EQ(readFile(path + ".orig"), c.before);
        EXPECT_TRUE(strays().empty());
    }
}

// Both passes must end in the same bytes: the default is taken over first and then edited, so the
// stanza comes out new, with dave's row ahead of the two default rows.
TEST_F(AclFileTest, MissingOrEmptyFileStartsFromTheInstalledDefault) {
    const StanzaEntry e = entry("dave@n4", ACLFile::kBoth, ACLFile::kRead, "d");
    const std::string expected = kInstalled + "Zyb.ManagedNode\n" +
                                 entryLine("dave@n4", "*", "r", "d") + kRootRow + kLocalRow;
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty" : "missing");
        ::unlink(path.c_str());
        if (empty) writeFile(path, "");
        ACLFile file(path.c_str(), installed.c_str());
        EXPECT_EQ(file.AddOrUpdateEntries("Zyb.ManagedNode", &e, 1), 0);
        EXPECT_EQ(readFile(path), expected);
        // The backup holds the default, not the empty file: it shows what the edit started from.
        EXPECT_EQ(readFile(path + ".orig"), kInstalled);
        EXPECT_TRUE(strays().empty());
    }
}

TEST_F(AclFileTest, FailuresLeaveTheFileAsItWas) {
    const StanzaEntry e = entry("erin@n5", ACLFile::kBoth, ACLFile::kRead, "");
    // An empty defaultPath selects the fixture's own default and an empty target selects `path`;
    // other targets are names under the private directory. fileExists says both whether `path` is
    // written beforehand and whether it must be there afterwards.
    struct Case {
        const char* name;
        bool fileExists;
        std::string content;
        std::string defaultPath;
        std::string target;
    } cases[] = {
        {"missing file, no installed default", false, "", "/nonexistent/qv.acls", ""},
        {"empty file, no installed default", true, "", "/nonexistent/qv.acls", ""},
        {"empty file, the default is a directory", true, "", "/tmp", ""},
        {"the file is a directory", false, "", "", "dir"},
        {"the file's directory is missing", false, "", "", "missing/qvrmc.acls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        if (c.fileExists) writeFile(path, c.content);
        std::string target = path;
        if (!c.target.empty()) {
            target = dir + "/" + c.target;
            if (c.target == "dir") ::mkdir(target.c_str(), 0755);
        }
        ACLFile file(target.c_str(),
                     c.defaultPath.empty() ? installed.c_str() : c.defaultPath.c_str());
        EXPECT_EQ(file.AddOrUpdateEntries("Zyb.ManagedNode", &e, 1), 1);
        EXPECT_EQ(exists(path), c.fileExists);
        if (c.fileExists) {
            EXPECT_EQ(readFile(path), c.content);
        }
        ::rmdir((dir + "/dir").c_str());
        // rmdir removes only an empty directory, so anything an edit left inside "dir" would keep
        // it there and make it a stray.
        EXPECT_TRUE(strays().empty());
    }
}

// A text that the hub would read as other words or other lines is refused
// before the file is touched, whoever asks: the file stays byte for byte and
// no backup is made.
TEST_F(AclFileTest, TextsTheFileCannotHoldAreRefusedWithTheFileUnchanged) {
    const std::string before =
        "DEFAULT\n root@LOCALHOST * rw\nZyb.ManagedNode\n" + entryLine("root@n1", "*", "rw", "n1");
    // Written as it stands, this text would end the row at "n2" and add two lines: a Zyb.DmsCtrl
    // header and a row that gives qvtest1@LOCALHOST read and write access to that class.
    const std::string injected = "n2\nZyb.DmsCtrl\n qvtest1@LOCALHOST * rw";
    enum Op { kAdd, kDelete, kDropStanza };
    struct Case {
        const char* name;
        Op op;
        std::string stanza, identity, comment;
        // 2 is the valid type "*", so in those cases a text alone causes the refusal; 7 is the one
        // type here that has no letter.
        int type;
    } cases[] = {
        {"a line end in an identity", kAdd, "Zyb.ManagedNode", "root@" + injected, "c", 2},
        {"a line end in a comment", kAdd, "Zyb.ManagedNode", "root@n2", "on " + injected, 2},
        {"a carriage return in an identity", kAdd, "Zyb.ManagedNode", "root@n2\r", "", 2},
        {"a tab in a comment", kAdd, "Zyb.ManagedNode", "root@n2", "a\tb", 2},
        {"a delete character in an identity", kAdd, "Zyb.ManagedNode", "root@n\x7f", "", 2},
        {"a line end in a stanza name", kAdd, "Zyb.ManagedNode\nZyb.DmsCtrl", "root@n2", "", 2},
        {"a blank in an identity", kAdd, "Zyb.ManagedNode", "qvtest1@LOCALHOST * rw", "", 2},
        {"a # in an identity", kAdd, "Zyb.ManagedNode", "root@n2#", "", 2},
        {"a // in an identity", kAdd, "Zyb.ManagedNode", "root@n2//x", "", 2},
        {"an empty identity (read as the type, \"*\": everyone)", kAdd, "Zyb.ManagedNode", "", "",
         2},
        {"a type without a letter", kAdd, "Zyb.ManagedNode", "root@n2", "", 7},
        {"a blank in a stanza name", kAdd, "Zyb.DmsCtrl x", "root@n2", "", 2},
        {"a stanza name that is not a header", kAdd, " Zyb.DmsCtrl", "root@n2", "", 2},
        {"a delete naming a line end", kDelete, "Zyb.ManagedNode", "root@n1\n", "", 2},
        {"a stanza removal naming a line end", kDropStanza, "Zyb.ManagedNode\n", "", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, before);
        ::unlink((path + ".orig").c_str());
        ACLFile file(path.c_str(), installed.c_str());
        int rc = -9;
        if (c.op == kAdd) {
            // Two entries, the refused one second: nothing of the first is
            // written either.
            StanzaEntry two[2] = {
                entry("root@n3", ACLFile::kBoth, ACLFile::kRead, "fine"),
                entry(c.identity.c_str(), c.type, ACLFile::kReadWrite, c.comment.c_str())};
            rc = file.AddOrUpdateEntries(c.stanza.c_str(), two, 2);
        } else if (c.op == kDelete) {
            // The first identity could be written but matches no row; the second one causes the
            // refusal, so the whole list has to be checked.
            const char* ids[] = {"root@n3", c.identity.c_str()};
            rc = file.DeleteEntries(c.stanza.c_str(), ids, 2);
        } else {
            rc = file.DeleteStanza(c.stanza.c_str());
        }
        EXPECT_EQ(rc, ACLFile::kRefusedText);
        EXPECT_EQ(readFile(path), before);
        EXPECT_FALSE(exists(path + ".orig"));
        EXPECT_TRUE(strays().empty());
    }
}

// The hub refuses a file that names a stanza twice and keeps its old ACLs:
// an edit of such a file is refused with the file as it was, whichever
// stanza is named twice, rather than answered done and never read.
TEST_F(AclFileTest, AFileNamingAStanzaTwiceIsRefusedUnchanged) {
    const std::string managed = "Zyb.ManagedNode\n" + entryLine("root@n1", "*", "rw", "n1");
    const std::string other = "OTHER\n" + entryLine("bob@n1", "C", "r", "");
    enum Op { kAdd, kDelete, kDropStanza };
    // A header's name ends at "#", so "OTHER# again" names OTHER a second time. The last two files
    // have no Zyb.ManagedNode at all: a deletion there would answer 0 if no stanza were named
    // twice, but here the duplicate decides.
    const struct {
        const char* name;
        std::string before;
    } files[] = {
        {"the edited stanza twice", managed + other + managed},
        {"another stanza twice", other + managed + "# again\n" + other},
        {"another stanza twice, once with a comment on its header", other + "OTHER# again\n"},
        {"another stanza twice before a missing edited one", other + other},
    };
    for (const auto& f : files)
        for (Op op : {kAdd, kDelete, kDropStanza}) {
            SCOPED_TRACE(std::string(f.name) + ", operation " + std::to_string(int(op)));
            writeFile(path, f.before);
            ::unlink((path + ".orig").c_str());
            ACLFile file(path.c_str(), installed.c_str());
            const StanzaEntry e = entry("root@n2", ACLFile::kBoth, ACLFile::kRead, "n2");
            const char* ids[] = {"root@n1"};
            const char* stanza = "Zyb.ManagedNode";
            int rc = -9;
            if (op == kAdd)
                rc = file.AddOrUpdateEntries(stanza, &e, 1);
            else if (op == kDelete)
                rc = file.DeleteEntries(stanza, ids, 1);
            else
                rc = file.DeleteStanza(stanza);
            EXPECT_EQ(rc, ACLFile::kDuplicateStanza);
            EXPECT_EQ(readFile(path), f.before);
            EXPECT_FALSE(exists(path + ".orig"));
            EXPECT_TRUE(strays().empty());
        }
    // Names that differ are two stanzas: the edit is made.
    writeFile(path, other + "OTHERS\n" + managed);
    const StanzaEntry e = entry("root@n2", ACLFile::kBoth, ACLFile::kRead, "n2");
    EXPECT_EQ(ACLFile(path.c_str(), installed.c_str()).AddOrUpdateEntries("Zyb.ManagedNode", &e, 1),
              0);
}

// A child that takes the file's lock, says so on a pipe and keeps it until
// its other pipe is closed.
pid_t holdLock(const std::string& path, int* release) {
    // `ready` carries one byte from the child once it has the lock; `hold` carries no data, and
    // its closing tells the child to stop. The caller gets the write end of `hold` in *release and
    // must close it before waiting for the child.
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        // Opened after the fork on purpose: an flock lock belongs to the open file description, so
        // the parent holds no share in it and the lock ends with the child. There is no O_CREAT,
        // so the file must exist already.
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        if (::write(ready[1], "y", 1) != 1) ::_exit(1);
        char c;
        // Nobody writes to this pipe, so read blocks until the last write end is closed and then
        // returns 0. That is why the child closed its own copy of hold[1] first; with it open the
        // end would never come.
        while (::read(hold[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    // The parent has closed its copy of ready[1], so a child that fails before writing makes this
    // read return 0 instead of blocking. A failed fork ends the same way, and both are answered
    // with -1.
    if (::read(ready[0], &c, 1) != 1) c = 0;
    ::close(ready[0]);
    *release = hold[1];
    return c == 'y' ? child : -1;
}

TEST_F(AclFileTest, AHeldLockEndsTheChangeWithTwoAndTheFileUnchanged) {
    const std::string before = "Other.Class\n" + entryLine("bob@n1", "C", "r", "");
    writeFile(path, before);
    int release = -1;
    const pid_t holder = holdLock(path, &release);
    ASSERT_GT(holder, 0);
    const StanzaEntry e = entry("frank@n6", ACLFile::kBoth, ACLFile::kRead, "");
    ACLFile file(path.c_str(), installed.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(file.AddOrUpdateEntries("Zyb.ManagedNode", &e, 1), 2);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The editor must keep trying for at least 2.9 seconds before it gives up with 2; no upper
    // limit is checked.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    ::close(release);
    int status = -1;
    // The child leaves its loop once `release` is closed, and its exit drops the lock. Waiting for
    // it here makes sure the lock is gone before the second edit below, and status 0 means it
    // exited normally with code 0.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(exists(path + ".orig"));
    EXPECT_TRUE(strays().empty());
    // Released, the same object makes the change.
    EXPECT_EQ(file.AddOrUpdateEntries("Zyb.ManagedNode", &e, 1), 0);
}

// Two processes make 200 edits each on one file, so all 400 rows must be there at the end. An
// editor that wrote back a copy read before it had the lock would wipe out rows the other had
// added meanwhile.
TEST_F(AclFileTest, ConcurrentEditorsLoseNoEntry) {
    constexpr int kEach = 200;
    writeFile(path, "Other.Class\n" + entryLine("bob@n1", "C", "r", ""));
    std::vector<pid_t> editors;
    for (int p = 0; p < 2; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0; i < kEach; ++i) {
                char id[64];
                std::snprintf(id, sizeof id, "user%d@node%d", i, p);
                const StanzaEntry e = entry(id, ACLFile::kBoth, ACLFile::kRead, "");
                // A new object for each edit makes every round open, lock and change the file
                // afresh, which gives the two processes many chances to interleave.
                ACLFile file(path.c_str(), installed.c_str());
                // The exit code tells which editor failed, 10 or 11; a lock wait that runs out
                // counts as a failure too. _exit keeps the child from returning into the test
                // runner and running the remaining tests a second time.
                if (file.AddOrUpdateEntries("Zyb.ManagedNode", &e, 1) != 0) ::_exit(10 + p);
            }
            ::_exit(0);
        }
        editors.push_back(child);
    }
    for (pid_t child : editors) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string text = readFile(path);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kEach; ++i) {
            char id[64];
            // The process number is part of the identity: user5@node0 and user5@node1 are two
            // rows, and neither edit replaces the other's.
            std::snprintf(id, sizeof id, "user%d@node%d", i, p);
            // Searching for the full row, from its leading tab to its line end, keeps user1@node0
            // from being found inside a longer identity.
            EXPECT_NE(text.find(entryLine(id, "*", "r", "")), std::string::npos) << id;
        }
    // One header and the default rows once.
    EXPECT_EQ(text.find("Zyb.ManagedNode\n"), text.rfind("Zyb.ManagedNode\n"));
    // Whichever editor gets the lock first creates the stanza with its default rows; all later
    // edits must find the header and add their own row alone. A first and last match at the same
    // place means no second copy.
    EXPECT_EQ(text.find(kRootRow), text.rfind(kRootRow));
    EXPECT_TRUE(strays().empty());
}

TEST(StanzaEntryText, TextsAreCutAndLettersMapped) {
    const std::string longText(300, 'x');
    StanzaEntry e;
    // 300 characters are cut to 127, and a null comment becomes an empty text.
    e.init(longText.c_str(), 2, 3, nullptr);
    EXPECT_EQ(std::string(e.identity), longText.substr(0, 127));
    EXPECT_STREQ(e.comment, "");
    // The same object is filled again, so the null identity must also clear the 127 characters
    // left from the first init.
    e.init(nullptr, 0, 0, longText.c_str());
    EXPECT_STREQ(e.identity, "");
    EXPECT_EQ(std::string(e.comment), longText.substr(0, 127));
    struct Case {
        int value;
        const char* type;
        const char* level;
    } cases[] = {{0, "C", ""}, {1, "R", "r"}, {2, "*", "w"}, {3, "", "rw"}, {-1, "", ""}};
    // Type and level use different scales: 0 is "C" as a type but no letter as a level, and 3 is
    // "rw" as a level but nothing as a type. Levels 1 and 2 are "r" and "w", and 3 is both. Values
    // outside the scale give an empty text, not null, so the result can be printed or compared
    // directly.
    for (const auto& c : cases) {
        EXPECT_STREQ(ACLFile::typeText(c.value), c.type) << c.value;
        EXPECT_STREQ(ACLFile::levelText(c.value), c.level) << c.value;
    }
}

}  // namespace
