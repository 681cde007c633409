// The trusted host list merge and the security node file at their fixed
// paths (the program runs inside the sandbox), with doubles of the domains
// and their node lists.  Renames and syncs can be made to fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CurrentDomain.h"
#include "cfd_utils.h"
#include "has_internal.h"
#include "idle_domain.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "thlset/sec_thlset.h"

// Failures injected into the calls the two writers make, and what runs
// just before the list is renamed (the merge holding the list's lock).
static bool g_failRename = false;
static bool g_failSync = false;
// Runs once: the wrapper below clears it before calling it, so a test has to set it again for each
// merge it wants to interrupt.
static std::function<void()> g_beforeListRename;
// The linker's --wrap option sends calls of rename and fdatasync to the __wrap_ functions; the
// __real_ names reach the C library's own.
extern "C" int __real_rename(const char*, const char*);
extern "C" int __real_fdatasync(int);
extern "C" int __wrap_rename(const char* from, const char* to) {
    // The failure comes before the hook is looked at, so a failed rename touches no file and
    // leaves the hook set.
    if (g_failRename) {
        errno = EXDEV;
        return -1;
    }
    // Only a rename onto the list file itself sets the hook off; renames to other targets, such as
    // the security node file, pass straight through.
    if (g_beforeListRename && std::strcmp(to, SEC_THL_FILE) == 0) {
        // Moved out and cleared first, so that a rename of the list made while the hook runs would
        // not start it again.
        auto hook = std::move(g_beforeListRename);
        g_beforeListRename = nullptr;
        hook();
    }
    return __real_rename(from, to);
}
// Covers fdatasync alone; a writer that called fsync instead would not see the injected failure.
extern "C" int __wrap_fdatasync(int fd) {
    if (g_failSync) {
        errno = EIO;
        return -1;
    }
    return __real_fdatasync(fd);
}

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
const std::string kThl = SEC_THL_FILE;

// A missing file reads as no bytes, just like an empty one, so tests that care about the
// difference also ask exists().
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The old file is unlinked first, since a list left with mode 0444 could not be opened for writing
// by an ordinary user. A failed ASSERT leaves only this helper, not the test that called it.
void writeFile(const std::string& path, const Bytes& data, mode_t mode) {
    ::unlink(path.c_str());
    // The umask may take bits from the mode given here, which is why fchmod sets it again after
    // the write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ssize_t(data.size()), ::write(fd, data.data(), data.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}
mode_t fileMode(const std::string& path) {
    struct stat st {};
    // The value for a failed stat has bits outside 07777, so it can equal no real mode and a
    // comparison with 0444 fails.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The host token of a key given in hex.
Bytes tokenOf(const char* hex) {
    sec_buffer_t t = nullptr;
    EXPECT_EQ(0, sec_set_host_token(hex, SEC_HOSTID_RSA512, &t));
    const auto* p = static_cast<const uint8_t*>(t->value);
    // The bytes are copied before the token is released, so the result stays valid on its own.
    Bytes b(p, p + t->length);
    sec_release_host_token(&t);
    return b;
}

// A record of the list file for a name and key, with its state word.
Bytes record(const char* name, const char* hex, uint32_t state = 2) {
    Bytes token = tokenOf(hex);
    sec_buffer_desc t{int32_t(token.size()), token.data()};
    sec_thl_entry_t e = nullptr;
    EXPECT_EQ(0, sec__create_thl_entry(name, &t, &e));
    const auto* p = reinterpret_cast<const uint8_t*>(e);
    // The first word of an entry is its whole size, big-endian; it says how many bytes to copy,
    // and the same count goes to the free call below.
    Bytes r(p, p + qv::get_be32(p));
    sec__safe_free(e, r.size());
    // The state word is at offset 12. It is overwritten in the copy, so a test can make a record
    // the merge should drop (state 1) as well as one it keeps (the default, 2).
    qv::put_be32(r.data() + 12, state);
    return r;
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The names of the records of the list file, in file order, with the first
// byte of each record's key.
std::vector<std::pair<std::string, uint8_t>> records(const Bytes& file) {
    std::vector<std::pair<std::string, uint8_t>> v;
    // Steps through the file by each record's own size word and stops when fewer than 28 header
    // bytes remain. The sizes are not checked, so this is for well formed lists only: a size of 0
    // would never move on.
    for (size_t at = 0; at + 28 <= file.size();) {
        const uint32_t size = qv::get_be32(file.data() + at);
        const uint32_t namelen = qv::get_be32(file.data() + at + 24);
        const char* name = reinterpret_cast<const char*>(file.data() + at + 28);
        // The name starts at offset 28 and one byte after it is skipped. For "alpha", five bytes
        // long, the key byte is read at 28 + 5 + 1 = 34 from the start of the record.
        v.emplace_back(std::string(name, namelen), file[at + 28 + namelen + 1]);
        at += size;
    }
    return v;
}

// Owns a list handle for one scope. It starts null, and each add passes its address, so the
// library can set it; the destructor releases it.
struct ThlList {
    sec_thlist_t l = nullptr;
    ~ThlList() { sec_release_thl_list(l); }
    void add(const char* name, const char* hex) {
        Bytes token = tokenOf(hex);
        // The descriptor only points into the local token, so the token has to live until the add
        // call below returns.
        sec_buffer_desc t{int32_t(token.size()), token.data()};
        ASSERT_EQ(0, sec_add_host_token_to_list(name, &t, &l));
    }
};

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        ::mkdir("/var/qv", 0755);
        ::mkdir("/var/qv/cfg", 0755);
        g_failRename = g_failSync = false;
    }
    // Also runs after a failed ASSERT, so a test that stops halfway does not leave its faults on
    // for the next one.
    void TearDown() override {
        g_failRename = g_failSync = false;
        // The hook captures locals of the test by reference; left set, it would run in a later
        // test on variables that are gone.
        g_beforeListRename = nullptr;
    }
};

TEST_F(Files, TheMergeReplacesInPlaceAppendsInAddedOrderAndDropsInactiveRecords) {
    writeFile(kThl,
              join({record("alpha", "a1"), record("beta", "b1", 1), record("gamma", "c1"),
                    record("omega", "d1")}),
              0444);
    ThlList list;
    list.add("gamma", "c2");  // in the file: replaced where it stands
    list.add("delta", "e2");  // new: appended in the order added
    list.add("epsilon", "f2");
    ASSERT_EQ(0, sec_upd_thl_from_list(list.l));
    // Traced: beta has state 1 and goes; gamma keeps its place between alpha and omega but takes
    // key c2; delta and epsilon were not in the file and follow omega.
    const std::vector<std::pair<std::string, uint8_t>> want = {
        {"alpha", 0xa1}, {"gamma", 0xc2}, {"omega", 0xd1}, {"delta", 0xe2}, {"epsilon", 0xf2}};
    EXPECT_EQ(want, records(readFile(kThl)));
    // The merge puts a new file in place of the old one, so the read-only mode has to be carried
    // over to it.
    EXPECT_EQ(0444u, fileMode(kThl));
    EXPECT_FALSE(exists(kThl + ".tmp"));
    EXPECT_EQ(4, sec_upd_thl_from_list(nullptr));
    // Without a list file the store's code comes back and none is made.
    ::unlink(kThl.c_str());
    EXPECT_NE(0, sec_upd_thl_from_list(list.l));
    EXPECT_FALSE(exists(kThl));
    EXPECT_FALSE(exists(kThl + ".tmp"));
}

TEST_F(Files, ADamagedFileOrAFailedSyncOrRenameLeavesTheListAsItWas) {
    const Bytes head = join({record("alpha", "a1"), record("gamma", "c1")});
    Bytes tooBig = record("huge", "99");
    // Only the size word is changed; the record keeps its real bytes. The value is one above the
    // limit, the smallest that has to be refused.
    qv::put_be32(tooBig.data(), kThlRecordLimit + 1);
    Bytes pastEnd = record("cut", "98");
    // The claimed size runs 100 bytes past the record's real end, and the case puts it last, so
    // nothing follows that could fill the gap.
    qv::put_be32(pastEnd.data(), uint32_t(pastEnd.size() + 100));
    // The first four cases are bad files with no injected fault, the last two a good file with one
    // fault. Each bad part follows two good records, so the damage shows up only after the merge
    // has something it could have written.
    const struct {
        const char* what;
        Bytes file;
        bool failSync, failRename;
    } cases[] = {
        {"a size below the header", join({head, Bytes{0, 0, 0, 3}, record("omega", "d1")}), false,
         false},
        {"a record above the limit", join({head, tooBig, record("omega", "d1")}), false, false},
        {"a record past the end", join({head, pastEnd}), false, false},
        {"a cut header", join({head, Bytes{0, 0}}), false, false},
        {"a failed sync", head, true, false},
        {"a failed rename", head, false, true},
    };
    for (const auto& c : cases) {
        writeFile(kThl, c.file, 0444);
        g_failSync = c.failSync;
        g_failRename = c.failRename;
        ThlList list;
        list.add("gamma", "c2");
        list.add("delta", "e2");
        // Every case gives the same code, whether reading, syncing or renaming went wrong.
        EXPECT_EQ(kThlFileError, sec_upd_thl_from_list(list.l)) << c.what;
        // Cleared before the checks, so that the faults are on for the merge alone.
        g_failSync = g_failRename = false;
        // Compared byte for byte, since records() could not walk the damaged files.
        EXPECT_EQ(c.file, readFile(kThl)) << c.what;
        EXPECT_EQ(0444u, fileMode(kThl)) << c.what;
        EXPECT_FALSE(exists(kThl + ".tmp")) << c.what;
    }
}

// Whether process `pid` holds the list file (the one its name gives now)
// open.
bool holdsList(pid_t pid) {
    // Linux shows each open descriptor as a link to its file's path. Once another file has been
    // renamed over the list, a descriptor of the old one reads as the path with " (deleted)" added
    // and no longer matches.
    for (const int fd : qvtest::open_fds(pid)) {
        char target[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        // readlink does not terminate the text, so the string is built from the returned length.
        if (n > 0 && std::string(target, size_t(n)) == kThl) return true;
    }
    return false;
}

// A writer that opened the list and then waited for the lock while the merge
// renamed its new list over the old one: its change must land in the list
// the name gives, beside the merge's.
TEST_F(Files, AWriterThatWaitedForTheMergesLockLosesNoChange) {
    // Each writer runs in a forked child, and what it returns becomes the child's exit status, so
    // 0 means success.
    const struct {
        const char* what;
        const char* name;  // the host the waiting writer adds
        std::function<int()> write;
    } writers[] = {
        {"a store", "storedhost",
         [] {
             Bytes token = tokenOf("5a");
             sec_buffer_desc t{int32_t(token.size()), token.data()};
             return sec_store_host_token("storedhost", &t);
         }},
        {"another merge", "mergedhost",
         [] {
             ThlList other;
             other.add("mergedhost", "6a");
             return sec_upd_thl_from_list(other.l);
         }},
        {"a recorded list", "listedhost",
         [] {
             ThlList other;
             other.add("listedhost", "7a");
             return sec_rec_thl_list(other.l);
         }},
    };
    for (const auto& w : writers) {
        writeFile(kThl, record("alpha", "a1"), 0444);
        int go[2];
        ASSERT_EQ(0, ::pipe(go));
        // The fork comes before the hook is set, so the child's copy of the hook is empty and its
        // own merge renames the list without stopping.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            char c;
            // The child waits here until the parent's merge is about to rename. If the merge never
            // gets that far, the parent closes its end, the read gives 0 and the child ends with
            // 99 instead of hanging. _exit skips the exit handlers and the output buffers
            // inherited from the parent.
            if (::read(go[0], &c, 1) != 1) ::_exit(99);
            ::_exit(w.write());
        }
        ::close(go[0]);
        bool opened = false;
        // Runs inside the merge call below, on the same thread, so the locals it captures by
        // reference are still alive.
        g_beforeListRename = [&] {
            // The merge holds the list's lock: let the other writer open the
            // list and wait for it.
            (void)!::write(go[1], "g", 1);
            const auto until = std::chrono::steady_clock::now() + qvtest::kPatience;
            // Polls each millisecond until the child has the list open, or gives up after
            // kPatience so that a writer that never opens it cannot block the test.
            while (!(opened = holdsList(child)) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        ThlList list;
        list.add("delta", "e2");
        EXPECT_EQ(0, sec_upd_thl_from_list(list.l)) << w.what;
        ::close(go[1]);
        int status = -1;
        // The parent's write end is closed by now, so a child still waiting for its byte wakes and
        // this wait can end.
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        // Without this the test could pass with no race at all, the child having opened the list
        // only after the rename.
        EXPECT_TRUE(opened) << w.what;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << w.what << ": " << status;
        const auto got = records(readFile(kThl));
        std::vector<std::string> names;
        for (const auto& r : got) names.push_back(r.first);
        // Delta would be missing if the writer had built on the old content, and the writer's own
        // host if it had changed the file that was replaced. The order shows that it added to the
        // merged list.
        const std::vector<std::string> want = {"alpha", "delta", w.name};
        EXPECT_EQ(want, names) << w.what;
        EXPECT_EQ(0444u, fileMode(kThl)) << w.what;
        EXPECT_FALSE(exists(kThl + ".tmp")) << w.what;
    }
}

// ---------------------------------------------------------------- doubles

char* dup(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// What one node looks like to the doubles; listOf turns it into the entry that the code under test
// reads.
struct NodeSpec {
    uint64_t id;
    const char* keyHex;  // none: no key
    std::vector<const char*> hostNames;
    std::vector<const char*> addresses;
    const char* version = nullptr;
};

NetIfInfo* chainOf(uint64_t id, const std::vector<const char*>& addresses) {
    NetIfInfo* head = nullptr;
    // Points at the link to fill next, first the head and then the last entry's next, so the chain
    // keeps the order of the addresses. With no addresses the head stays null.
    NetIfInfo** tail = &head;
    for (const char* a : addresses) {
        auto* r = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
        r->ipAddress = dup(a);
        r->nodeId = id;
        *tail = r;
        tail = &r->next;
    }
    return head;
}

// Host names as the peer-node class gives them: one block of the array
// and its texts.
qv_array_t* namesOf(const std::vector<const char*>& names) {
    // No names give a null array; going on would make names.size() - 1 below wrap around.
    if (names.empty()) return nullptr;
    size_t text = 0;
    for (const char* n : names) text += std::strlen(n) + 1;
    // qv_array_t already holds one element, so only the others are added. For "node1.lab" and
    // "node1" the block is the struct, one more qv_value_t, and 10 + 6 = 16 bytes of text.
    const size_t head = sizeof(qv_array_t) + (names.size() - 1) * sizeof(qv_value_t);
    auto* a = static_cast<qv_array_t*>(std::calloc(1, head + text));
    char* at = reinterpret_cast<char*>(a) + head;
    a->element_count = uint32_t(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::strcpy(at, names[i]);
        // Each element points into the text part of the same block, so the names live and die with
        // the array.
        a->elements[i].ptr_char = at;
        at += std::strlen(names[i]) + 1;
    }
    return a;
}

NodeList* listOf(const std::vector<NodeSpec>& nodes, unsigned flags) {
    NodeList* l = allocNodeList(uint32_t(nodes.size()));
    for (const NodeSpec& n : nodes) {
        NodeListEntry& e = l->entries[l->count++];
        e.nodeId = n.id;
        // A part is filled in only when its flag is set, so code that forgets to ask for the keys,
        // names or addresses it needs finds none and its test fails.
        if ((flags & kNodeListPublicKey) && n.keyHex != nullptr) {
            const Bytes t = tokenOf(n.keyHex);
            e.publicKey = static_cast<qv_binary_t*>(std::malloc(sizeof(qv_binary_t) + t.size()));
            e.publicKey->length = uint32_t(t.size());
            std::memcpy(e.publicKey->data, t.data(), t.size());
        }
        if (flags & kNodeListHostNames) e.hostNames = namesOf(n.hostNames);
        if (flags & kNodeListInterfaces) e.interfaces = chainOf(n.id, n.addresses);
        if (flags & kNodeListVersion) e.version = dup(n.version);
    }
    return l;
}

// A domain whose journal's tree is the domain itself: the reader double
// answers its nodes.
class Domain : public DefinedDomain, public DomainJournal {
  public:
    Domain(const char* name, uint64_t version, std::vector<NodeSpec> nodes)
        : name(name), version(version), nodes(std::move(nodes)) {}
    const char* getName() override { return name.c_str(); }
    DomainJournal* getJournal() override {
        // Counts journals taken and not yet given back; mounted does the same for the tree. Tests
        // expect both at 0 afterwards, also when the call threw.
        ++borrowed;
        return this;
    }
    void relJournal() override { --borrowed; }
    const char* getActiveVersion() override { return active; }
    int getMixedVersions() override { return mixed; }
    void setMixedVersions(int m) override {
        mixed = m;
        ++mixedSets;
    }
    void mountTree() override { ++mounted; }
    void unmountTree() override { --mounted; }
    void getUpdates(void**, unsigned int*) override {}
    void applyUpdates(void*, unsigned int) override {}
    void commitUpdates(void*) override {}
    void abortUpdates() override {}
    uint64_t getObjectVersion(unsigned int) override { return 0; }
    uint64_t getAppliedVersion() override { return version; }
    uint64_t getCommittedVersion() override { return version; }
    // The pointer is never used as a tree; readDouble casts it back. Both casts have to name
    // Domain itself, because with two base classes a pointer to a base may hold another address.
    telk_rmf::RMTree* getTree() override { return reinterpret_cast<telk_rmf::RMTree*>(this); }

    std::string name;
    uint64_t version;
    std::vector<NodeSpec> nodes;
    int borrowed = 0, mounted = 0;
    const char* active = "2.3.1.0";
    int mixed = 0, mixedSets = 0;
};

// The daemon's tree (none here) answers `g_daemonNodes` for a selection
// by node id, which it records.
std::vector<NodeSpec> g_daemonNodes;
std::string g_selection;

NodeList* readDouble(unsigned flags, telk_rmf::RMTree* tree, const char* selection) {
    // A null tree stands for the daemon's own. The selection is recorded but not applied:
    // g_daemonNodes comes back whole, so a test sets it to what the selection should find.
    if (tree == nullptr) {
        g_selection = selection != nullptr ? selection : "";
        return listOf(g_daemonNodes, flags);
    }
    // For a domain the selection is ignored and all its nodes are returned.
    return listOf(reinterpret_cast<Domain*>(tree)->nodes, flags);
}

class Node : public PeerNodeResource {
  public:
    explicit Node(NodeSpec spec) : spec(std::move(spec)) {}
    void updateOpState() override {}
    NodeList* getNodeList(unsigned flags) override { return listOf({spec}, flags); }
    NodeSpec spec;
};

class Interface : public NetworkInterfaceResource {
  public:
    void setOpState(int) override {}
    const char* getIpAddress() override { return "10.61.1.7"; }
    const qv_resource_handle_t* getResourceHandle() override { return &handle; }
    // Zeroed; the node id that updNetIfTHL looks up comes from this handle.
    qv_resource_handle_t handle{};
};

class Nodes : public PeerNodeClass {
  public:
    int getNumNodes() override { return 1; }
    PeerNodeResource* findRcpByNodeNumber(int) override { return nullptr; }
    uint32_t getCommittedTelkVersionNum() override { return committed; }
    uint32_t committed = 0;
};

std::string text(const std::string& path) {
    const Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}
std::string golden(const char* name) {
    // A golden file that is missing reads as an empty string, so a comparison with real output
    // fails.
    return text(std::string(QV_SOURCE_DIR) + "/rm/ReroruVO/test/golden/" + name);
}

TEST_F(Files, TheDomainsKeysGoUnderTheFirstHostNameAndEveryAddress) {
    // The code under test reads nodes through this pointer. The test sets it back to null at its
    // end.
    readNodeList = readDouble;
    writeFile(kThl, record("10.61.0.2", "01"), 0444);
    Domain d("dom1", 1,
             {{0x1001, "a1", {"node1.lab", "node1"}, {"10.61.0.1", "10.61.1.1"}},
              {0x2002, nullptr, {"node2"}, {"10.61.0.2"}},
              {0x3003, "c3", {}, {"10.61.0.3"}},
              {0x4004, "d4", {""}, {}}});
    updDomainTHL(&d);
    // 0x2002 has no key, so its address keeps the old key 01. 0x1001 goes in under node1.lab but
    // not its second name, 0x3003 has only an address, and the empty name of 0x4004 adds nothing.
    const std::vector<std::pair<std::string, uint8_t>> want = {{"10.61.0.2", 0x01},
                                                               {"node1.lab", 0xa1},
                                                               {"10.61.0.1", 0xa1},
                                                               {"10.61.1.1", 0xa1},
                                                               {"10.61.0.3", 0xc3}};
    EXPECT_EQ(want, records(readFile(kThl)));
    // Without keys nothing changes.
    const Bytes before = readFile(kThl);
    Domain none("dom2", 1, {{0x2002, nullptr, {"node2"}, {"10.61.0.2"}}});
    updDomainTHL(&none);
    EXPECT_EQ(before, readFile(kThl));
    // A merge that fails throws.
    g_failRename = true;
    // The same domain was stored without trouble above, so only the injected rename failure can
    // make this throw.
    EXPECT_THROW(updDomainTHL(&d), std::exception);
    readNodeList = nullptr;
}

TEST_F(Files, OneNodesAndOneInterfacesKeys) {
    readNodeList = readDouble;
    // The list has to exist, even if empty, because a merge without a file fails.
    writeFile(kThl, {}, 0444);
    Node node({0x1001, "a1", {"node1"}, {"10.61.0.1"}});
    updNodeTHL(&node);
    Node keyless({0x2002, nullptr, {"node2"}, {"10.61.0.2"}});
    updNodeTHL(&keyless);
    // The interface's key is its node's, found by the node id of its
    // resource handle.
    Interface netIf;
    g_daemonNodes = {{0x3003, "c3", {}, {}}};
    updNetIfTHL(&netIf);
    const std::vector<std::pair<std::string, uint8_t>> want = {
        {"node1", 0xa1}, {"10.61.0.1", 0xa1}, {"10.61.1.7", 0xc3}};
    EXPECT_EQ(want, records(readFile(kThl)));
    // rfind with position 0 matches only at the start, so this checks how the selection begins and
    // not the id that follows.
    EXPECT_EQ(0, g_selection.rfind("NodeIDs |< {0x", 0)) << g_selection;
    // No node or no key: nothing is stored.
    g_daemonNodes = {{0x3003, nullptr, {}, {}}};
    const Bytes before = readFile(kThl);
    updNetIfTHL(&netIf);
    g_daemonNodes.clear();
    updNetIfTHL(&netIf);
    EXPECT_EQ(before, readFile(kThl));
    readNodeList = nullptr;
}

TEST_F(Files, MixedVersionsAndTheSwitchFabricVersion) {
    readNodeList = readDouble;
    const struct {
        std::vector<const char*> versions;
        const char* active;
        int mixed;
    } cases[] = {
        {{"2.3.1.0", "2.3.1.0"}, "2.3.1.0", 0},
        {{"2.3.1.0", "2.3.1.1"}, "2.3.1.0", 1},
        {{"2.3.1.0", nullptr}, "2.3.1.0", 0},  // absent versions do not count
        {{"2.3.1.1"}, nullptr, 0},             // no active version
    };
    for (const auto& c : cases) {
        std::vector<NodeSpec> nodes;
        // All nodes share one id, since only their versions matter here.
        for (const char* v : c.versions) nodes.push_back({0x1001, nullptr, {}, {}, v});
        Domain d("dom1", 1, nodes);
        d.active = c.active;
        // The evaluation is checked on its own first; it returns the answer and has to give the
        // journal back. updMixedVersions then stores the answer in the domain.
        EXPECT_EQ(c.mixed, evalMixedVersions(c.active, &d));
        EXPECT_EQ(0, d.borrowed);
        updMixedVersions(&d);
        EXPECT_EQ(c.mixed, d.mixed);
        // The domain starts at 0, so an answer of 1 takes one call of the setter and an answer of
        // 0 takes none; the expected count therefore equals the flag.
        EXPECT_EQ(c.mixed, d.mixedSets);  // set only when it changes
    }
    readNodeList = nullptr;

    // The installed version outside a domain, the committed one inside.
    const struct {
        const char* installed;
        bool inDomain;
        uint32_t committed;
        int active;
    } versions[] = {{"2.3.0.255\n", false, 0, 0},
                    {"2.3.1.0\n", false, 0, 1},
                    {"2.3.1.0\n", true, 0x020300FF, 0},
                    {"2.3.0.1\n", true, 0x02030100, 1}};
    Nodes nodes;
    IdleDomain current;
    for (const auto& v : versions) {
        writeFile("/var/qv/cfg/qv_version",
                  Bytes(v.installed, v.installed + std::strlen(v.installed)), 0644);
        nodes.committed = v.committed;
        // The class and the current domain are set or cleared together, as the two states a node
        // can be in.
        pPeerNodeRccp = v.inDomain ? &nodes : nullptr;
        pCurrentDomain = v.inDomain ? &current : nullptr;
        EXPECT_EQ(v.active, isVantorCodeActivated()) << v.installed << v.inDomain;
    }
    // Both point at locals of this test and must not outlive it.
    pPeerNodeRccp = nullptr;
    pCurrentDomain = nullptr;
}

TEST_F(Files, TheSecurityNodeFile) {
    readNodeList = readDouble;
    const uint64_t local = 0x2002;
    // Node 0x1001 is in three domains: one block, under the newest.
    Domain d7(
        "dom7", 0x500000007ull,
        {{0x1001, nullptr, {"node1"}, {"10.61.0.1"}}, {0x3003, nullptr, {"node3"}, {"10.61.0.3"}}});
    // Versions are 64 bits wide. The one of dom7, 0x500000007, is the newest, but its low half is
    // 7, below the 9 of dom9, so a comparison cut to 32 bits would put node 0x1001 under the wrong
    // domain.
    Domain d5("dom5", 5, {{0x1001, nullptr, {"node1"}, {"10.61.0.1"}}});
    // Holds the local node, 0x2002, and the odd input: a name and an address with a semicolon, an
    // IPv6 address, and a node with neither names nor addresses. The golden file fixes what
    // becomes of them.
    Domain d9("dom9", 9,
              {{0x2002, nullptr, {"node2.lab", "node2"}, {"10.61.0.2", "10.61.1.2"}},
               {0x1001, nullptr, {"node1", "bad;name"}, {"10.61.0.1", "10.61.1.1;x", "fe80::1"}},
               {0x4004, nullptr, {}, {}}});
    genSecNodeFile({&d7, &d5, &d9}, local);
    EXPECT_EQ(golden("three_domains.nodeinfo"), text(kSecNodeFile));
    for (Domain* d : {&d7, &d5, &d9}) {
        EXPECT_EQ(0, d->borrowed) << d->name;
        EXPECT_EQ(0, d->mounted) << d->name;
    }
    EXPECT_FALSE(exists(kSecNodeTemp));

    // A failed rename or sync keeps the previous file; everything borrowed
    // is given back.
    for (bool* fault : {&g_failRename, &g_failSync}) {
        *fault = true;
        // Only dom5 is passed, so its output would differ from the three domain file and an
        // overwrite would show in the comparison below.
        EXPECT_THROW(genSecNodeFile({&d5}, local), std::exception);
        *fault = false;
        EXPECT_EQ(golden("three_domains.nodeinfo"), text(kSecNodeFile));
        EXPECT_EQ(0, d5.borrowed);
        EXPECT_EQ(0, d5.mounted);
        EXPECT_FALSE(exists(kSecNodeTemp));
    }

    // No domain: an empty file.
    genSecNodeFile(std::vector<DefinedDomain*>{}, local);
    // Needed beside the text check, because text() gives an empty string for a missing file too.
    EXPECT_TRUE(exists(kSecNodeFile));
    EXPECT_EQ("", text(kSecNodeFile));
    // A domain name the validator refuses is left out.
    Domain bad("dom 1", 3, {{0x1001, nullptr, {"node1"}, {"10.61.0.1"}}});
    genSecNodeFile({&bad}, local);
    // The space in "dom 1" gets the domain refused, and as it is the only one, nothing is left to
    // write.
    EXPECT_EQ("", text(kSecNodeFile));
    // A refused domain must give its journal back as well.
    EXPECT_EQ(0, bad.borrowed);
    readNodeList = nullptr;
}

}  // namespace
