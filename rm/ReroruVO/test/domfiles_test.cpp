// The node-local domain files at their fixed paths (the program runs inside
// the sandbox): the domain files, the clusters file, a domain's tree with
// its link, nodedef.cfg and markers, tree removal that follows no link, the
// ACL entries against golden texts with a concurrent writer, and the class
// database rebuilt by the real classdbgen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PeerDomainRccp.h"
#include "aclrewrite/aclrewrite.h"
#include "cfd_errors.h"
#include "cfd_files.h"
#include "cfd_messages.h"
#include "nodeutil/cu_ext.h"
#include "peerdom_lab.h"
#include "qvtest/testsupport.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "telk_base/CException.h"

namespace fs = std::filesystem;
using qvtest::slurp;

namespace {

const std::string kSource = QV_SOURCE_DIR;
// Ends in a slash, so an id, a name or a file can be appended directly.
const std::string kRoot = "/var/qv/";

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // Truncating leaves nothing of a longer old text, and the unnamed stream closes at the end of
    // the statement, so the file is complete when put returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// Reads the mode of the entry itself, not of a link's target. The -1 on failure equals none of the
// modes the tests expect, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}
// Uses lstat, so a link whose target is gone still exists here. With stat, a check that a link was
// removed could pass while the link was still there.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A domain handle and its id text.
struct Domain {
    qv_resource_handle_t handle{};
    std::string id;
    explicit Domain(uint32_t n) {
        // n goes into three of the values, so different numbers give different ids, and the same
        // number gives the same id each time.
        cu_gen_resource_handle_ext_1(&handle, 0x1001, 0x2002 + n, 0x3003 * n, 0x4004 + n, 1, 5, 0);
        char text[32] = {};
        // The text is worked out from the handle, so handle and id cannot disagree; the 22
        // characters of an id and the terminator fit well within 32.
        cu_rsrc_id_to_string_1(cu_get_resource_id_ext_1(&handle), text);
        id = text;
    }
};

// Runs `f` and gives the catalogue message number of the daemon error it
// throws (-1 none, -2 another exception, and the error id in *errorId).
template <typename F>
int messageOf(F f, int* errorId = nullptr) {
    // RMOperError is sorted out ahead of CErrorException, so a failed system call counts as -2
    // whatever message number it carries. A -3 means a daemon error that held no error structure.
    try {
        f();
    } catch (telk_rmf::RMOperError&) {
        return -2;
    } catch (telk_base::CErrorException& e) {
        cu_error_t* err = e.getError();
        const int n = err != nullptr ? err->cu_msg_num : -3;
        // Both numbers are read before the release below; afterwards err is gone.
        if (errorId != nullptr && err != nullptr) *errorId = err->cu_error_id;
        cu_rel_error_1(err);
        return n;
    } catch (...) {
        return -2;
    }
    return -1;
}

class DomainFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts without the clusters file, links or trees of the one before. /tmp/p
        // goes too, since finding it later is the sign that a name was run as shell text.
        qvtest::empty_dir("/var/qv");
        fs::remove("/tmp/p");
        fs::create_directories("/var/qv/cfg");
        fs::create_directories("/usr/sbin/telk/cfg");
        // Copied afresh for each test, because one of the ACL tests deletes the default.
        fs::copy_file(kSource + "/viz/mcconfig/qvrmc.acls", kAclDefault,
                      fs::copy_options::overwrite_existing);
    }
};

// ----------------------------------------------------------- domain files

TEST_F(DomainFiles, DomainFilesAreOneWordAndItsNewline) {
    const std::string path = kCurrentDomainFile;
    // An empty id and a null one both mean no domain and write the word IW. An id that already
    // ends in a newline does not get a second one.
    const struct {
        const char* id;  // written (null: none)
        const char* file;
    } writes[] = {{"", "IW\n"},
                  {nullptr, "IW\n"},
                  {"abc", "abc\n"},
                  {"abc\n", "abc\n"},
                  {"0123456789012345678901", "0123456789012345678901\n"}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.file);
        PeerDomainRccp::changeDomainFile(path.c_str(), w.id);
        EXPECT_EQ(w.file, slurp(path));
        EXPECT_EQ(0644u, modeOf(path));
        EXPECT_FALSE(exists(path + ".tmp"));
    }
    // More than one word or more than 62 characters is no id.
    EXPECT_THROW(PeerDomainRccp::changeDomainFile(path.c_str(), "a b"), telk_rmf::RMOperError);
    // 63 characters is one past the limit.
    EXPECT_THROW(PeerDomainRccp::changeDomainFile(path.c_str(), std::string(63, 'a').c_str()),
                 telk_rmf::RMOperError);
    // This is the text of the last good write, so neither refused id touched the file.
    EXPECT_EQ("0123456789012345678901\n", slurp(path));

    const struct {
        std::string file;
        // Leading blanks and tabs are skipped and the word ends at the next blank or newline. An
        // empty file gives an empty string rather than null. The 300-byte row leaves this empty,
        // since its result is built in the loop.
        const char* word;
    } reads[] = {{"  abc def", "abc"}, {"\t\tid22\n", "id22"}, {"", ""},
                 {"IW\n", "IW"},       {"x\ny\n", "x"},        {std::string(300, 'k'), ""}};
    for (const auto& r : reads) {
        put(path, r.file);
        char* word = nullptr;
        PeerDomainRccp::readDomainFile(path.c_str(), &word);
        ASSERT_NE(nullptr, word);
        // Only the first 255 bytes are read.
        EXPECT_EQ(r.file.size() == 300 ? std::string(255, 'k') : std::string(r.word), word);
        // The word comes back in malloc memory that the caller owns, a new block for each call.
        std::free(word);
    }
    ::unlink(path.c_str());
    char* word = nullptr;
    // A missing file is an error, unlike an empty one, so a caller can tell the two apart.
    EXPECT_THROW(PeerDomainRccp::readDomainFile(path.c_str(), &word), telk_rmf::RMOperError);
}

TEST_F(DomainFiles, MarkersHoldTheirTextAndItsNul) {
    const struct {
        void (*enable)();
        void (*disable)();
        const char* path;
        // The size counts the terminating NUL, which is stored in the file as well: the first text
        // has 71 characters with its newline, and the file has 72 bytes.
        size_t size;
        const char* text;
    } markers[] = {
        {PeerDomainRccp::enableAutoStart, PeerDomainRccp::disableAutoStart, kAutoStartMarker, 72,
         "Do not remove this file as long as the node is defined to any domains.\n"},
        {PeerDomainRccp::enableOnlineAutoStart, PeerDomainRccp::disableOnlineAutoStart,
         kOnlineAutoStartMarker, 73,
         "Do not remove this file as long as the node is online in a peer domain.\n"},
    };
    for (const auto& m : markers) {
        SCOPED_TRACE(m.path);
        m.enable();
        m.enable();  // an existing marker is success, left as it is
        // Read after the second enable, so the checks below also show that a repeated call neither
        // doubled nor cut the text.
        const std::string got = slurp(m.path);
        EXPECT_EQ(m.size, got.size());
        EXPECT_EQ(std::string(m.text, m.size - 1) + '\0', got);
        EXPECT_EQ(0644u, modeOf(m.path));
        m.disable();
        EXPECT_FALSE(exists(m.path));
        m.disable();  // nothing to remove: no error
    }
}

// --------------------------------------------------------- clusters file

TEST_F(DomainFiles, TheClustersFileLines) {
    const Domain a(1), b(2);
    // The missing newline matters: addDomainDefn has to end this line first, or the new id would
    // be glued to IW and both entries lost.
    put(kClustersFile, "ZZZZZZZZZZZZZZZZZZZZZZ IW");  // no newline at the end
    PeerDomainRccp::addDomainDefn("dom1", a.id.c_str());
    PeerDomainRccp::addDomainDefn("dom2", b.id.c_str());
    PeerDomainRccp::addDomainDefn("dom1", a.id.c_str());  // the equal line moves to the end
    // Traced: after two calls the order is IW, dom1, dom2. The third call takes the equal dom1
    // line out and appends it, so there is one line for each domain and the latest comes last.
    EXPECT_EQ("ZZZZZZZZZZZZZZZZZZZZZZ IW\n" + b.id + " dom2\n" + a.id + " dom1\n",
              slurp(kClustersFile));
    EXPECT_EQ(0644u, modeOf(kClustersFile));
    char iw[128];
    PeerDomainRccp::findIWDomainId(iw);
    EXPECT_STREQ("ZZZZZZZZZZZZZZZZZZZZZZ", iw);
    EXPECT_EQ(0, PeerDomainRccp::checkForForeignDomainDefn());
    // Names and ids that are none refused before anything is written.
    const std::string before = slurp(kClustersFile);
    // A name becomes a word in this file and the name of a link under /var/qv. A blank or a
    // newline would change the form of the line, and ".." would name another directory, so such
    // names must be stopped up front.
    for (const char* name : {"..", "x;touch /tmp/p", "a b", "", "x\ny"})
        EXPECT_EQ(7, messageOf([&] { PeerDomainRccp::addDomainDefn(name, a.id.c_str()); })) << name;
    // The id is also the name of the domain's directory, so it gets the same treatment as the
    // name.
    EXPECT_EQ(7, messageOf([&] { PeerDomainRccp::addDomainDefn("dom3", "../../../../etc/x"); }));
    EXPECT_EQ(before, slurp(kClustersFile));

    // Comments and blank lines before the no-domain line; none.
    put(kClustersFile, "# ids\n\n  AAAAAAAAAAAAAAAAAAAAAA   IW  \n");
    PeerDomainRccp::findIWDomainId(iw);
    EXPECT_STREQ("AAAAAAAAAAAAAAAAAAAAAA", iw);
    put(kClustersFile, a.id + " dom1\n");
    PeerDomainRccp::findIWDomainId(iw);
    // No IW line gives an empty string, while a missing file throws just below.
    EXPECT_STREQ("", iw);
    ::unlink(kClustersFile);
    EXPECT_THROW(PeerDomainRccp::findIWDomainId(iw), telk_rmf::RMOperError);

    // Clusters of another kind: an id that is not 22 characters or has '-'.
    const struct {
        std::string file;
        // The IW line is left out of this judgement: "short IW" gives 0 although its id has just
        // five characters, while "short other" gives 1.
        int foreign;
    } kinds[] = {{a.id + " dom1\nAAAAAAAAAAAAAAAAAAAAAA IW\n", 0},
                 {"short other\n", 1},
                 {"AAAAAAAAAA-AAAAAAAAAAA other\n", 1},
                 {"short IW\n", 0}};
    for (const auto& k : kinds) {
        put(kClustersFile, k.file);
        EXPECT_EQ(k.foreign, PeerDomainRccp::checkForForeignDomainDefn()) << k.file;
    }
}

TEST_F(DomainFiles, TheClustersFileLimitAndForm) {
    const Domain a(1);
    // Form errors give message 42 and size errors 9. The last row sits exactly on the limit: 22
    // characters, a blank and IW make 25, then 4069 blanks and the newline bring it to 4095 bytes,
    // which is still read.
    const struct {
        const char* name;
        std::string file;
        int message;  // of cleanupDomainDefn; -1 none
        int errorId;
    } cases[] = {
        {"a blank line", a.id + " dom1\n\nAAAAAAAAAAAAAAAAAAAAAA IW\n", 42, 22},
        {"a line of one word", "AAAAAAAAAAAAAAAAAAAAAA\n", 42, 22},
        {"4096 bytes", std::string(4095, 'x') + "\n", 9, 9},
        {"4095 bytes", "AAAAAAAAAAAAAAAAAAAAAA IW" + std::string(4095 - 26, ' ') + "\n", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(kClustersFile, c.file);
        int errorId = 0;
        EXPECT_EQ(c.message, messageOf([&] { PeerDomainRccp::cleanupDomainDefn(nullptr, nullptr); },
                                       &errorId));
        EXPECT_EQ(c.errorId, errorId);
        // A refused file must stay byte for byte as it was. The accepted one stays the same as
        // well, since without an id and a tree there is nothing to remove.
        EXPECT_EQ(c.file, slurp(kClustersFile));
    }
    // A line that would make the file too long for its readers is not added.
    put(kClustersFile, std::string(4080, '#') + "\n");
    // The new line needs 22 + 1 + 4 + 1 = 28 bytes, and 4081 + 28 = 4109 is more than the 4095
    // that readers accept. Refusing here keeps the file readable for the next caller.
    EXPECT_EQ(9, messageOf([&] { PeerDomainRccp::addDomainDefn("dom1", a.id.c_str()); }));
    EXPECT_EQ(4081u, slurp(kClustersFile).size());
}

// The no-domain tree with the peer-domain resources named.
struct NoDomainTree {
    telk_rmf::RMTree* tree = nullptr;
    explicit NoDomainTree(const std::vector<std::string>& names) {
        const std::string root = "/var/qv/IWTREE/registry/local_tree";
        fs::create_directories(root);
        tree = new telk_rmf::RMTree(root.c_str());
        // A single column is enough, as the clean-up compares names: a domain is known when a row
        // carries its name.
        telk_rmf::RMColumn c[1] = {
            {const_cast<char*>("Name"), QV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr}};
        telk_rmf::RMBaseTable* t = tree->createServerTable("/Zyb/PeerDomain/Resources", c, 1);
        for (const std::string& n : names) {
            qv_value_t v;
            v.ptr_char = const_cast<char*>(n.c_str());
            t->addRowV(1, "Name", &v, int(QV_CHAR_PTR));
        }
        // The table is closed but the tree stays open, because the test hands the tree over and
        // the clean-up looks the names up in it.
        tree->closeTable(t);
    }
    ~NoDomainTree() { delete tree; }
};

TEST_F(DomainFiles, CleanupRemovesTheLinesOfDomainsNoResourceNames) {
    const Domain kept(1), gone(2), mine(3);
    NoDomainTree known({"kept", "mine"});
    // This id with a dash and the one in "short x" belong to clusters of another kind. The tree
    // names neither, yet their lines have to survive, so not being named is not enough for
    // removal.
    const std::string foreignDash = "AAAAAAAAAA-AAAAAAAAAAA";
    const std::string file = "AAAAAAAAAAAAAAAAAAAAAA IW\n" + kept.id + " kept\n" + gone.id +
                             " gone\n" + foreignDash + " other\nshort x\n" + mine.id + " mine\n";
    // Run before each case, since the case before has removed lines, directories and links.
    const auto make = [&] {
        put(kClustersFile, file);
        for (const Domain* d : {&kept, &gone, &mine}) {
            fs::create_directories(kRoot + d->id + "/cfg");
            put(kRoot + d->id + "/cfg/nodedef.cfg", "x\n");
        }
        for (const char* n : {"kept", "gone", "mine"}) {
            // The old link has to go first, because creating a link over an existing name fails.
            fs::remove(kRoot + n);
            // The links point at a path that is not there, so a clean-up that looked through a
            // link instead of at it would miss them.
            fs::create_directory_symlink(kRoot + "x", kRoot + n);
        }
    };
    // With the tree, a domain goes when no resource names it, and the given id goes even though
    // the tree names it, as mine does. Without the tree no name can be judged, so at most the
    // given id goes.
    const struct {
        const char* name;
        const char* id;  // given
        bool treeRead;
        std::vector<const Domain*> removed;
    } cases[] = {
        {"start-up: the lines no resource names", nullptr, true, {&gone}},
        {"start-up without the tree: nothing", nullptr, false, {}},
        {"an id and the tree", mine.id.c_str(), true, {&gone, &mine}},
        {"an id without the tree: that line alone", mine.id.c_str(), false, {&mine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        PeerDomainRccp::cleanupDomainDefn(c.id, c.treeRead ? known.tree : nullptr);
        std::string want = file;
        for (const Domain* d : c.removed) {
            const std::string name = d == &gone ? "gone" : d == &mine ? "mine" : "kept";
            // The 2 stands for the blank between id and name and the newline at the end, so
            // exactly one whole line is cut from the expected text.
            want.erase(want.find(d->id + " " + name + "\n"), d->id.size() + name.size() + 2);
            EXPECT_FALSE(exists(kRoot + d->id)) << name;
            EXPECT_FALSE(exists(kRoot + name)) << name;
        }
        EXPECT_EQ(want, slurp(kClustersFile));
        EXPECT_TRUE(exists(kRoot + kept.id + "/cfg/nodedef.cfg"));
        EXPECT_TRUE(isLink(kRoot + "kept"));
    }
    // A table that cannot be read counts as no tree.
    make();
    telk_rmf::RMTree empty("/var/qv/IWTREE/registry/local_tree/none");
    // If an unreadable table passed for an empty one, kept, gone and mine would all look unknown
    // and lose their trees. A failed read must therefore remove nothing.
    PeerDomainRccp::cleanupDomainDefn(nullptr, &empty);
    EXPECT_EQ(file, slurp(kClustersFile));
}

// ------------------------------------------------------------ the tree

TEST_F(DomainFiles, RemovingATreeFollowsNoLink) {
    fs::create_directories("/var/qv/outside/deep");
    put("/var/qv/outside/deep/keep", "k");
    put("/var/qv/outside/file", "f");
    // Plants both kinds of link, one to a directory below the top level and one to a file at the
    // top, so removal meets a link at either depth.
    const auto plant = [](const std::string& dir) {
        fs::create_directories(dir + "/sub");
        put(dir + "/sub/a", "a");
        fs::create_directory_symlink("/var/qv/outside", dir + "/sub/link");
        fs::create_symlink("/var/qv/outside/file", dir + "/filelink");
    };
    plant("/var/qv/victim");
    removeTree("/var/qv/victim");
    EXPECT_FALSE(exists("/var/qv/victim"));
    removeTree("/var/qv/victim");  // gone: no error
    // A directory made again over one holding links.
    plant("/var/qv/again");
    // With 1 as the last argument an existing directory is emptied and made again; with 0, as
    // below, it is an error. The mode is checked as the full 0775, so it must not depend on the
    // umask.
    EXPECT_EQ(0, mkdir_replace("/var/qv/again", 0775, 1));
    EXPECT_TRUE(fs::is_empty("/var/qv/again"));
    EXPECT_EQ(0775u, modeOf("/var/qv/again"));
    EXPECT_THROW(mkdir_replace("/var/qv/again", 0775, 0), telk_rmf::RMOperError);
    // A link itself as the path: the link goes, not what it names.
    fs::create_directory_symlink("/var/qv/outside", "/var/qv/alink");
    removeTree("/var/qv/alink");
    EXPECT_FALSE(exists("/var/qv/alink"));
    // The removals above met links to this directory and to the file beside it; both must still
    // have their contents.
    EXPECT_EQ("k", slurp("/var/qv/outside/deep/keep"));
    EXPECT_EQ("f", slurp("/var/qv/outside/file"));
}

TEST_F(DomainFiles, ADomainsTreeLinkNodeDefinitionAndClustersLine) {
    const Domain d(7);
    put(kClustersFile, "AAAAAAAAAAAAAAAAAAAAAA IW\n");
    // The ACL file already holds the entries: no refresh is asked.
    fs::copy_file(kAclDefault, kAclFile);
    // An old tree of the id, holding a link to a directory outside.
    fs::create_directories("/var/qv/outside");
    put("/var/qv/outside/keep", "k");
    fs::create_directories(kRoot + d.id + "/cfg");
    fs::create_directory_symlink("/var/qv/outside", kRoot + d.id + "/cfg/link");
    std::vector<std::string> made;
    // The fake leaves a file named after the id as proof that the hook ran with the right id, and
    // returns null so that nothing has to be freed.
    makeDomainVerUpd = [](const char* id) -> telk_rmf::RMVerUpd* {
        put(std::string("/var/qv/verupd.") + id, "");
        return nullptr;
    };
    // An address that is not used as a pointer; it just differs from null, so the null checked
    // below must have been stored by setupDomainLocal.
    telk_rmf::RMVerUpd* vu = reinterpret_cast<telk_rmf::RMVerUpd*>(1);
    PeerDomainRccp::setupDomainLocal(1, "dom7", &d.handle, 3, &vu);
    // The hook outlives this test, so it is put back before the checks and before the further
    // setup calls.
    makeDomainVerUpd = nullptr;
    EXPECT_EQ(nullptr, vu);
    EXPECT_TRUE(exists("/var/qv/verupd." + d.id));
    // The 19 directories in the order the lab makes them.
    EXPECT_EQ(pdlab::kTreeDirs,
              std::vector<std::string>(kDomainTree, kDomainTree + kDomainTreeDirs));
    for (const std::string& sub : pdlab::kTreeDirs) {
        const std::string p = kRoot + d.id + sub;
        // symlink_status does not follow links, so a link to some directory would not pass for a
        // directory of the tree.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << p;
        EXPECT_EQ(0775u, modeOf(p)) << p;
    }
    // The old tree was replaced and its link removed, while the file behind the link, checked
    // next, was left alone.
    EXPECT_FALSE(exists(kRoot + d.id + "/cfg/link"));
    EXPECT_EQ("k", slurp("/var/qv/outside/keep"));
    EXPECT_TRUE(isLink("/var/qv/dom7"));
    EXPECT_EQ(kRoot + d.id, fs::read_symlink("/var/qv/dom7").string());
    const std::string nodedef = kRoot + d.id + "/cfg/nodedef.cfg";
    EXPECT_EQ("3 -------- -------- " + d.id + " dom7 3\n", slurp(nodedef));
    EXPECT_EQ(0644u, modeOf(nodedef));
    EXPECT_EQ("AAAAAAAAAAAAAAAAAAAAAA IW\n" + d.id + " dom7\n", slurp(kClustersFile));
    EXPECT_EQ(slurp(kSource + "/viz/mcconfig/qvrmc.acls"), slurp(kAclFile));

    // Clean-up of a node that is not one of the domain's: tree and link.
    PeerDomainRccp::cleanupDomainLocal(0, "dom7", &d.handle, nullptr);
    EXPECT_FALSE(exists(kRoot + d.id));
    EXPECT_FALSE(exists("/var/qv/dom7"));
    // Flag 0 makes the tree alone.
    PeerDomainRccp::setupDomainLocal(0, "dom7", &d.handle, 3, nullptr);
    EXPECT_TRUE(fs::is_directory(kRoot + d.id + "/registry/local_tree"));
    EXPECT_FALSE(exists("/var/qv/dom7"));
    EXPECT_FALSE(exists(kRoot + d.id + "/cfg/nodedef.cfg"));
    // Flag 1: the clusters line, the directory and the link.
    PeerDomainRccp::setupDomainLocal(1, "dom7", &d.handle, 3, nullptr);
    PeerDomainRccp::cleanupDomainLocal(1, "dom7", &d.handle, nullptr);
    EXPECT_EQ("AAAAAAAAAAAAAAAAAAAAAA IW\n", slurp(kClustersFile));
    EXPECT_FALSE(exists(kRoot + d.id));
    EXPECT_FALSE(exists("/var/qv/dom7"));
}

TEST_F(DomainFiles, NamesAndDirectoriesThatAreNotTheDomainsAreRefused) {
    const Domain d(8), other(9);
    fs::copy_file(kAclDefault, kAclFile);
    // The clusters line gives this id to the name "owner", so setting the same id up under the
    // name dom8 has to be refused instead of replacing the owner's directory.
    put(kClustersFile, "AAAAAAAAAAAAAAAAAAAAAA IW\n" + d.id + " owner\n");
    fs::create_directories(kRoot + d.id + "/cfg");
    put(kRoot + d.id + "/cfg/nodedef.cfg", "owner's\n");
    fs::create_directories("/var/qv/taken");
    put("/var/qv/taken/keep", "t");
    // Three stages can refuse: 7 means the name itself is bad, kMsgDirectoryOwned that another
    // name holds the id, and -2 that a real directory stands where the link should go.
    const struct {
        const char* name;
        const Domain* domain;
        int message;  // -2: a system-call error
    } cases[] = {
        {"x;touch /tmp/p", &other, 7},
        {"..", &other, 7},
        {"a/b", &other, 7},
        {"", &other, 7},
        {"dom8", &d, kMsgDirectoryOwned},  // the id's directory is "owner"'s
        {"taken", &other, -2},             // "/var/qv/taken" is no link
        {"cfg", &other, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message, messageOf([&] {
                      PeerDomainRccp::setupDomainLocal(1, c.name, &c.domain->handle, 1, nullptr);
                  }));
    }
    EXPECT_FALSE(exists("/tmp/p"));
    // The last two cases fail over the link, yet no directory of the new id may remain afterwards,
    // so a refused setup leaves no half-made domain behind.
    EXPECT_FALSE(exists(kRoot + other.id));
    EXPECT_EQ("owner's\n", slurp(kRoot + d.id + "/cfg/nodedef.cfg"));
    EXPECT_EQ("t", slurp("/var/qv/taken/keep"));
    // cfg is a working directory under /var/qv, so a domain of that name must not replace it with
    // a link.
    EXPECT_TRUE(fs::is_directory("/var/qv/cfg"));
    EXPECT_EQ("AAAAAAAAAAAAAAAAAAAAAA IW\n" + d.id + " owner\n", slurp(kClustersFile));
}

// ------------------------------------------------------------- commands

TEST_F(DomainFiles, CommandsRunWithoutAShell) {
    // carried tells whether the argument can be written on a command line at all. One kind of
    // quote can be wrapped in the other, but both kinds together, a newline or 600 characters
    // cannot.
    const struct {
        std::vector<std::string> argv;
        bool carried;
    } lines[] = {
        {{"/bin/echo", "a"}, true},
        {{"/bin/echo", "a b"}, true},
        {{"/bin/echo", "it's"}, true},
        {{"/bin/echo", "say \"x\""}, true},
        {{"/bin/echo", "both ' and \""}, false},
        {{"/bin/echo", "line\nbreak"}, false},
        {{"/bin/echo", std::string(600, 'x')}, false},
    };
    for (const auto& l : lines) {
        std::string line;
        EXPECT_EQ(l.carried, buildCommandLine(l.argv, kCommandLineLimit, &line)) << l.argv[1];
        if (!l.carried) {
            // An argument that cannot be carried is an error and is not passed on cut or changed.
            EXPECT_THROW(exec_command(l.argv), telk_rmf::RMOperError);
            continue;
        }
        lclCommand c(1024);
        EXPECT_EQ(0, c.run(l.argv, {}, telk_base::kCommandCaptureOut));
        // The newline comes from echo. An argument split at its blank would also print as "a b",
        // but quotes that were taken apart would be missing here.
        EXPECT_EQ(l.argv[1] + "\n", c.out());  // one argument, as given
    }
    // Shell text is only text.
    EXPECT_EQ(0, exec_command({"/bin/echo", "x;touch", "/tmp/p", "$(touch /tmp/p)"}));
    EXPECT_FALSE(exists("/tmp/p"));
    // -1 means that the program could not be started; the exit status of a program that did run
    // comes back as it is, like the 3 below.
    EXPECT_EQ(-1, exec_command({"/nonexistent/program"}));
    EXPECT_EQ(3, exec_command({"/bin/sh", "-c", "exit 3"}));
    int errorId = 0;
    // run_command throws on a non-zero exit, and the first two arguments become the message number
    // and the error id, so each caller chooses how its failure is reported.
    EXPECT_EQ(104, messageOf(
                       [] {
                           run_command(104, 31, {"/bin/sh", "-c", "echo bad >&2; exit 4"});
                       },
                       &errorId));
    EXPECT_EQ(31, errorId);
    try {
        // messageOf above has already shown that this call throws; it is repeated to look at the
        // error's arguments, first the exit status and then what the command wrote to stderr.
        run_command(104, 31, {"/bin/sh", "-c", "echo bad >&2; exit 4"});
    } catch (telk_base::CErrorException& e) {
        cu_error_t* err = e.getError();
        ASSERT_EQ(2u, err->cu_arg_cnt);
        EXPECT_EQ(4, err->cu_args[0].cu_arg_value.cu_arg_int);
        EXPECT_STREQ("bad\n", err->cu_args[1].cu_arg_value.cu_arg_char_str);
        cu_rel_error_1(err);
    }
    EXPECT_NO_THROW(run_command(104, 31, {"/bin/true"}));
}

TEST_F(DomainFiles, CapturedOutputKeepsAtMost1023BytesOfEachStream) {
    // However the output arrives in chunks, each stream keeps its first
    // 1023 bytes and drops the rest.
    const struct {
        // Traced for 1000, 24 and 500: the first chunk fits, 23 bytes of the second bring the
        // total to 1023, and its last byte and the whole third chunk are dropped. The chunk of 0
        // bytes in the last row must change nothing.
        std::vector<int> chunks;
        size_t kept;
    } cases[] = {
        {{10}, 10},
        {{1023}, 1023},
        {{1024}, 1023},
        {{1000, 23}, 1023},
        {{1000, 24, 500}, 1023},
        {{4096}, 1023},
        {{0, 1022, 1, 1}, 1023},
    };
    for (const auto& c : cases) {
        lclCommand command(1024);
        size_t offered = 0;
        for (int n : c.chunks) {
            std::string out(size_t(n), 'o'), err(size_t(n), 'e');
            // The letter depends on the position in the whole stream, not in the chunk: position
            // 1000 holds 'm', as 1000 % 26 is 12. A byte lost or doubled where two chunks meet
            // would shift the letters after it.
            for (int i = 0; i < n; ++i) out[size_t(i)] = char('a' + (offered + size_t(i)) % 26);
            command.outputCapture(out.data(), n, err.data(), n);
            offered += size_t(n);
        }
        // strlen also shows that the kept text is terminated. ASSERT, because the loop below reads
        // that many characters.
        ASSERT_EQ(c.kept, std::strlen(command.getStdout())) << offered;
        EXPECT_EQ(c.kept, std::strlen(command.getStderr())) << offered;
        for (size_t i = 0; i < c.kept; ++i)
            ASSERT_EQ(char('a' + i % 26), command.getStdout()[i]) << i;
    }
    // A command that writes more than fits.
    lclCommand command(4096);
    // seq writes 8893 bytes to each stream. The command must still end with 0 although most of
    // that is dropped, and the 4096 given to the constructor does not raise the limit of 1023.
    EXPECT_EQ(0, command.run({"/bin/sh", "-c", "seq 1 2000; seq 1 2000 >&2"}, {},
                             telk_base::kCommandCaptureOut | telk_base::kCommandCaptureErr));
    EXPECT_EQ(1023u, std::strlen(command.getStdout()));
    EXPECT_EQ(1023u, std::strlen(command.getStderr()));
    EXPECT_EQ(0, std::strncmp(command.getStdout(), "1\n2\n3\n", 6));
}

// ------------------------------------------------------------ the ACL

const std::string kDefaultStanzaText =
    "DEFAULT\n"
    "    root@LOCALHOST       *       rw\n"
    "    LOCALHOST            *       r\n"
    "    none:root            *       rw\n\n";
// Starts with an empty line and ends with one, so it can be appended to a file of finished stanzas
// as it stands.
const std::string kDomainStanzaText =
    "\nZyb.PeerDomain\n"
    "    none:root            *       rw\n"
    "    none:any_root        C       rw\n\n";

// Temporaries of a rewrite left beside the ACL file.
std::string LeftOver() {
    // Returns the names rather than a count, so a failing test shows which temporaries stayed; an
    // empty string means none.
    std::string names;
    for (const auto& e : fs::directory_iterator(fs::path(kAclFile).parent_path()))
        if (e.path().filename().string().rfind(".qvrmc.acls.", 0) == 0)
            names += e.path().filename().string() + " ";
    return names;
}

TEST_F(DomainFiles, TheAclEntriesAgainstGoldenTexts) {
    // One line just over 400 characters and one over 1100, to catch a rewrite that cuts or splits
    // lines at the size of a buffer.
    const std::string longLine = "    u" + std::string(395, 'x') + "@h *       r\n";
    const std::string tooLong = "    v" + std::string(1100, 'y') + "@h *       r\n";
    // An empty want means a return of 0 and an unchanged file; otherwise 1 is returned. Entries
    // count for the stanza they stand in: none:root under DEFAULT does not serve Zyb.PeerDomain,
    // which then gets its own line right below its header.
    const struct {
        const char* name;
        const char* file;  // null: no file
        std::string want;  // empty: left unchanged
    } cases[] = {
        {"no file: the installed default", nullptr, slurp(kSource + "/viz/mcconfig/qvrmc.acls")},
        {"an empty file", "", kDefaultStanzaText + kDomainStanzaText},
        {"complete: unchanged (both spacings of none:root)",
         "DEFAULT\n none:root * rw\n\nZyb.PeerDomain\n    none:root        *         rw\n"
         "    none:any_root   *   wr\n",
         ""},
        {"any_root and DEFAULT's root but no none:root for the domain",
         "DEFAULT\n none:root * rw\n\nZyb.PeerDomain\n    none:any_root   *   wr\n",
         "DEFAULT\n none:root * rw\n\nZyb.PeerDomain\n    none:root        *         rw\n"
         "    none:any_root   *   wr\n"},
        {"an any_root entry of type r",
         "Zyb.PeerDomain\n    none:any_root    r   rw\n    other@h  *  r\n\n"
         "DEFAULT\n    none:root   *   r\n",
         "Zyb.PeerDomain\n"
         "    none:root        *         rw\n"
         "    none:any_root        C       rw\n"
         "\n"
         "DEFAULT\n    none:root   *   r\n"},
        {"an any_root entry without w after the first none:root, a second one dropped",
         "# head\nZyb.PeerDomain\n  none:root * r\n  none:root * rw\n  none:any_root C r\n"
         "DEFAULT\n",
         "# head\nZyb.PeerDomain\n  none:root * r\n    none:any_root        C       rw\n"
         "DEFAULT\n    none:root            *       rw\n"},
        {"stanzas without the entries, ended by a comment and the end of the file",
         "Zyb.PeerDomain\n# c\nDEFAULT\n    x@h * r",
         "Zyb.PeerDomain\n    none:root            *       rw\n"
         "    none:any_root        C       rw\n\n# c\nDEFAULT\n    x@h * r\n"
         "    none:root            *       rw\n"},
        {"a 400-character line copied whole", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kAclFile);
        std::string want = c.want;
        std::string file;
        // The row for long lines has no text in the table, because its text is built from strings;
        // file and want are filled in here. Its DEFAULT stanza is complete, so just the domain's
        // stanza is appended.
        if (std::string(c.name).rfind("a 400", 0) == 0) {
            file = "Test.A\n" + longLine + tooLong + "\n" + kDefaultStanzaText;
            want = file + kDomainStanzaText;
            put(kAclFile, file);
        } else if (c.file != nullptr) {
            file = c.file;
            put(kAclFile, file);
        }
        // The result says whether the file was written. A missing file counts as a rewrite,
        // although what it receives is just the installed default.
        EXPECT_EQ(want.empty() ? 0 : 1, PeerDomainRccp::rewriteACLFile());
        EXPECT_EQ(want.empty() ? file : want, slurp(kAclFile));
        EXPECT_EQ("", LeftOver());
        // What it writes needs no second rewrite.
        EXPECT_EQ(0, PeerDomainRccp::rewriteACLFile());
    }
    // Without either file: "fopen".
    ::unlink(kAclFile);
    ::unlink(kAclDefault);
    EXPECT_THROW(PeerDomainRccp::rewriteACLFile(), telk_rmf::RMOperError);
    // The failure must not leave an empty file behind, which a later run would take for a real
    // one.
    EXPECT_FALSE(exists(kAclFile));
}

// The hub refuses a file that names a stanza twice and keeps the ACLs it
// had: such a file is left as it was and the update fails, whether it
// lacks the domain's entries or holds them, rather than rewritten (or
// found complete) and answered done with access that never takes effect.
TEST_F(DomainFiles, AnAclFileNamingAStanzaTwiceIsLeftAsItWasAndTheUpdateFails) {
    const struct {
        const char* name;
        // In the last row the # stands right after the name, without a blank, and still ends it,
        // so both headers name Test.A.
        std::string file;
    } cases[] = {
        {"DEFAULT twice, without its none:root", "DEFAULT\n    x@h * r\n\nDEFAULT\n    y@h * r\n"},
        {"the domain's stanza twice, its entries in the two copies",
         "DEFAULT\n none:root * rw\n\nZyb.PeerDomain\n    none:root * rw\n\n"
         "Zyb.PeerDomain\n    none:any_root C rw\n"},
        {"another stanza twice, once with a comment on its header",
         "Test.A\n    u1@h * r\nTest.A# again\n    u2@h * r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(kAclFile, c.file);
        EXPECT_THROW(PeerDomainRccp::rewriteACLFile(), telk_rmf::RMOperError);
        EXPECT_EQ(c.file, slurp(kAclFile));
        EXPECT_EQ("", LeftOver());
    }
    // Names that differ are two stanzas: the file is rewritten.
    put(kAclFile, "Test.A\n    u1@h * r\n\nTest.AB\n    u2@h * r\n");
    // Test.A is the beginning of Test.AB, so whole names have to be compared; a match by prefix
    // would refuse this file.
    EXPECT_EQ(1, PeerDomainRccp::rewriteACLFile());
}

// An editor of the ACL file as the ACL editor is one (the shared locked
// rewrite, the installed default placed for a missing file): it copies the
// file and holds the lock until told to add its line and finish.
class Editor {
  public:
    Editor() {
        std::promise<void> holding;
        std::future<void> held = holding.get_future();
        itsThread = std::thread([this, &holding] {
            // If the rewrite fails before it calls the function, nobody else sets the promise and
            // the constructor would wait for ever; the second set_value covers that. The flag
            // keeps it from being set twice, which would throw.
            bool signalled = false;
            aclrewrite::Options o;
            o.defaultPath = kAclDefault;
            itsResult = aclrewrite::rewrite(kAclFile, o, [&](FILE* in, FILE* out) {
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
                    std::fwrite(buffer, 1, n, out);
                holding.set_value();
                signalled = true;
                // Waiting inside the callback is what keeps the lock held. The old text has been
                // copied by now, so an edit written by anyone else in this time would be lost.
                itsGo.get_future().wait();
                std::fputs(itsLine.c_str(), out);
                return 0;
            });
            if (!signalled) holding.set_value();
        });
        // The constructor returns when the lock is held or the rewrite has ended, so a writer
        // started after it is sure to come second.
        held.wait();
    }
    ~Editor() {
        // A thread that is still joinable would end the program when it is destroyed, for example
        // after a failed assertion. The empty line lets the rewrite finish without adding
        // anything.
        if (itsThread.joinable()) finish("");
    }
    int finish(const std::string& line) {
        // The line has to be stored before the promise is set, as the thread reads it right after
        // its wait; the result can be read once the join is done. finish may run once, because a
        // promise cannot be set twice.
        itsLine = line;
        itsGo.set_value();
        itsThread.join();
        return itsResult;
    }

  private:
    std::promise<void> itsGo;
    std::string itsLine;
    std::thread itsThread;
    int itsResult = -1;
};

TEST_F(DomainFiles, TwoWritersAtOnceLoseNoEdit) {
    const struct {
        const char* name;
        const char* file;  // null: none
        // 1 where the manager has to add its stanzas to the old file, 0 where the default placed
        // by the editor already holds them.
        int rewritten;     // the configuration manager's result
    } cases[] = {{"the file exists", "Test.X\n    u1@h * r\n", 1},
                 {"no file yet: the editor places the default", nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kAclFile);
        if (c.file != nullptr) put(kAclFile, c.file);
        Editor editor;
        // -1 is no result of the rewrite, so it means that the writer has not finished.
        std::atomic<int> rewritten{-1};
        std::thread writer([&] { rewritten = PeerDomainRccp::rewriteACLFile(); });
        // The writer waits for the editor's lock.
        EXPECT_EQ(-1, rewritten.load());
        EXPECT_EQ(0, editor.finish("\nTest.Y\n    u2@h * r\n"));
        writer.join();
        EXPECT_EQ(c.rewritten, rewritten.load());
        const std::string got = slurp(kAclFile);
        // This line is lost if the writer copies the file before the editor is done and then
        // replaces it. Finding it together with the domain's stanza shows that the second writer
        // started from the first one's result.
        EXPECT_NE(std::string::npos, got.find("Test.Y\n    u2@h * r\n")) << got;
        EXPECT_NE(std::string::npos, got.find(kDomainStanzaText)) << got;
        EXPECT_NE(std::string::npos, got.find("DEFAULT\n")) << got;
        if (c.file != nullptr) {
            // Position 0 means that the original text is still at the front and unbroken, with
            // both additions behind it.
            EXPECT_EQ(0u, got.find(c.file)) << got;
        }
    }
}

// ---------------------------------------------------- the class database

void installClassFiles() {
    fs::create_directories("/usr/sbin/telk/bin");
    fs::create_directories("/usr/sbin/telk/cfg/rmdefs");
    // The real generator goes to the fixed path where rebuildRMCcdb looks for it, so the exit
    // codes and messages checked below are its own.
    fs::copy_file(qvtest::bin("classdbgen"), kClassDbGen, fs::copy_options::overwrite_existing);
    fs::copy_file(kSource + "/viz/mcconfig/qv_class_ids", kClassIds,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(kSource + "/viz/mcconfig/rmdefs/Zyb.ReroruVO.mdef",
                  "/usr/sbin/telk/cfg/rmdefs/Zyb.ReroruVO.mdef",
                  fs::copy_options::overwrite_existing);
    // Makes the class file in the common rmdefs directory from its description; without it the
    // database would have no class to hold.
    const auto r = qvtest::run({qvtest::bin("cdbfixture"), "--cdef",
                                kSource + "/viz/mcconfig/classdefs/Zyb.ReroruVO.desc",
                                "/usr/sbin/telk/cfg/rmdefs"});
    ASSERT_EQ(0, r.status) << r.err;
}

TEST_F(DomainFiles, TheClassDatabaseIsInstalledOnlyWhenClassdbgenSucceeds) {
    installClassFiles();
    const Domain d(4);
    const std::string cfg = kRoot + d.id + "/cfg";
    fs::create_directories(cfg + "/rmdefs");
    const std::string cdb = cfg + "/mc.cdb";
    // The good map is kept because the cases overwrite the installed one; two of them add a bad
    // line to it, and the last line of the test puts it back.
    const std::string ids = slurp(kClassIds);
    const struct {
        const char* name;
        bool skippedInput;
        std::string map;
        int message;  // -1: installed
        // The exit status of the generator, which has to arrive as the first argument of the
        // error: 17 for the map line without a number, 18 for the id used twice.
        int status;
    } cases[] = {
        {"assembled", false, ids, -1, 0},
        {"an input skipped", true, ids, -1, 0},
        {"a bad map line", false, ids + "Zyb.Bad\n", 63, 17},
        {"an id given twice", false, ids + "Zyb.Twice 1\n", 63, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are planted for each case: the old database must be replaced on success and
        // kept on failure, and the stale temporary must be gone either way.
        put(cdb, "the old database");
        put(cfg + "/mc.cdb.tmp", "a stale temporary");
        put(kClassIds, c.map);
        // Removes what the case before may have left, so a broken input counts just for its own
        // row. That row still expects success, as a class file that cannot be read is skipped.
        fs::remove(cfg + "/rmdefs/broken.cdef");
        if (c.skippedInput) put(cfg + "/rmdefs/broken.cdef", "not a class file");
        cu_error_t* err = nullptr;
        try {
            PeerDomainRccp::rebuildRMCcdb(d.id.c_str());
        } catch (telk_base::CErrorException& e) {
            err = e.getError();
        }
        EXPECT_FALSE(exists(cfg + "/mc.cdb.tmp"));
        if (c.message < 0) {
            EXPECT_EQ(nullptr, err);
            const std::string got = slurp(cdb);
            EXPECT_GT(got.size(), 80u);
            EXPECT_NE("the old database", got);
        } else {
            ASSERT_NE(nullptr, err);
            EXPECT_EQ(29, err->cu_error_id);
            EXPECT_EQ(c.message, err->cu_msg_num);
            ASSERT_EQ(2u, err->cu_arg_cnt);
            EXPECT_EQ(c.status, err->cu_args[0].cu_arg_value.cu_arg_int);
            // The second argument is the generator's own output; the word "line" in it shows that
            // the place of the mistake in the map reaches the user.
            EXPECT_NE(nullptr, std::strstr(err->cu_args[1].cu_arg_value.cu_arg_char_str, "line"))
                << err->cu_args[1].cu_arg_value.cu_arg_char_str;
            EXPECT_EQ("the old database", slurp(cdb));
        }
        // Reached with null as well, for the cases that succeed.
        cu_rel_error_1(err);
    }
    put(kClassIds, ids);
}

}  // namespace
