// Typed key files and sec_read_host_keys through libmsgguard, at the fixed
// paths inside the sandbox.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "has_test_util.h"
#include "msgguard/msgguard_has.h"

using namespace hastest;

namespace {

const std::string kDir = "/var/qv/keys";
const std::string kThl = "/var/qv/cfg/qv_has.thl";
const std::string kPub = "/var/qv/cfg/qv_has.pkf";
const std::string kPriv = "/var/qv/cfg/qv_has.qkf";
constexpr int kKeyDesc = int(sizeof(sec_key_desc));

struct Key : sec_key_desc {
    Key() : sec_key_desc{} {}
    Key(const Key&) = delete;
    ~Key() { sec_release_typed_key(this); }
    Bytes bytes() const {
        auto* p = static_cast<const uint8_t*>(value);
        return Bytes(p, p + length);
    }
};

struct Token {
    sec_buffer_t t = nullptr;
    ~Token() { sec_release_host_token(&t); }
    Bytes key() const {
        auto* p = static_cast<const uint8_t*>(t->value);
        return Bytes(p + 8, p + t->length);
    }
};

Bytes header(uint32_t type, int32_t count, int32_t lastv, int32_t fsize) {
    Bytes b;
    be32(b, 0xC5DAB001);
    be32(b, type);
    be32(b, uint32_t(count));
    be32(b, uint32_t(lastv));
    be32(b, 24);
    be32(b, uint32_t(fsize));
    return b;
}
// The files of `dir` other than `keep`: what a change left beside its file.
std::vector<std::string> othersIn(const std::string& dir, const std::string& keep) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().string() != keep) found.push_back(e.path().string());
    return found;
}

Bytes record(const sec_key_desc& k, int32_t version) {
    Bytes b;
    be32(b, k.type);
    be32(b, uint32_t(version));
    be32(b, uint32_t(k.length));
    append(b, k.value, size_t(k.length));
    return b;
}

class KeyFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ::mkdir("/var/qv", 0755);
        ::mkdir("/var/qv/cfg", 0755);
        ::mkdir(kDir.c_str(), 0700);
        path_ = kDir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::unlink(path_.c_str());
        for (const std::string& f : {kThl, kPub, kPriv}) ::unlink(f.c_str());
    }
    void gen(uint32_t type, Key& key) { ASSERT_EQ(sec_generate_sym_key(type, &key), 0); }
    // Adds keys with versions -1 (next) to a new file; returns them in `keys`.
    void addKeys(uint32_t type, Key* keys, int n) {
        for (int i = 0; i < n; ++i) {
            gen(type, keys[i]);
            ASSERT_EQ(sec_write_typed_key(path_.c_str(), &keys[i]), 0);
        }
    }
    std::string path_;
};

// ----------------------------------------------------------- writing

TEST_F(KeyFiles, FirstKeyCreatesTheFile) {
    Key k;
    gen(SEC_KEY_DES_CBC, k);
    ASSERT_EQ(k.version, -1);
    ASSERT_EQ(sec_write_typed_key(path_.c_str(), &k), 0);
    EXPECT_EQ(k.version, 0);
    Bytes expect = header(SEC_KEY_DES_CBC, 1, 0, 20);
    const Bytes r = record(k, 0);
    expect.insert(expect.end(), r.begin(), r.end());
    EXPECT_EQ(readFile(path_), expect);
    EXPECT_EQ(expect.size(), 44u);
    EXPECT_EQ(fileMode(path_) & 0077, 0u);
    EXPECT_EQ(lastError().id, 0);
}

TEST_F(KeyFiles, NextKeysBecomeActive) {
    Key k[2];
    addKeys(SEC_KEY_DES_MD5, k, 2);
    EXPECT_EQ(k[1].version, 1);
    Bytes expect = header(SEC_KEY_DES_MD5, 2, 1, 40);
    for (int i = 0; i < 2; ++i) {
        const Bytes r = record(k[i], i);
        expect.insert(expect.end(), r.begin(), r.end());
    }
    EXPECT_EQ(readFile(path_), expect);

    // Version 1 again: refused, file unchanged.
    Key dup;
    gen(SEC_KEY_DES_MD5, dup);
    dup.version = 1;
    EXPECT_EQ(sec_write_typed_key(path_.c_str(), &dup), 9);
    EXPECT_EQ(lastError().msgId(), "2650-533");
    EXPECT_EQ(readFile(path_), expect);

    // An explicit lower version becomes the active one.
    Key low;
    gen(SEC_KEY_DES_MD5, low);
    low.version = 0;
    EXPECT_EQ(sec_write_typed_key(path_.c_str(), &low), 9);
    low.version = 7;
    ASSERT_EQ(sec_write_typed_key(path_.c_str(), &low), 0);
    Key lower;
    gen(SEC_KEY_DES_MD5, lower);
    lower.version = 5;
    ASSERT_EQ(sec_write_typed_key(path_.c_str(), &lower), 0);
    Key active;
    ASSERT_EQ(sec_read_typed_key(path_.c_str(), -1, &active), 0);
    EXPECT_EQ(active.version, 5);
    EXPECT_EQ(active.bytes(), lower.bytes());
    ASSERT_NE(active.schedule, nullptr);
    EXPECT_EQ(active.schedule->length, 132);
}

TEST_F(KeyFiles, TypeMustMatchTheFile) {
    Key k, aes;
    addKeys(SEC_KEY_DES_MD5, &k, 1);
    gen(SEC_KEY_AES256_MD5, aes);
    const Bytes before = readFile(path_);
    EXPECT_EQ(sec_write_typed_key(path_.c_str(), &aes), 27);
    EXPECT_EQ(lastError().msgId(), "2650-534");
    EXPECT_EQ(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_AES256_MD5, 0), 4);
    EXPECT_EQ(lastError().msgId(), "2650-535");
    EXPECT_EQ(readFile(path_), before);

    // Keys that do not fit their type never reach a file.
    Key bad;
    gen(SEC_KEY_DES_MD5, bad);
    bad.length = 16;
    EXPECT_EQ(sec_write_typed_key(path_.c_str(), &bad), 4);
    bad.length = 8;
    EXPECT_EQ(sec_write_typed_key(nullptr, &bad), 4);
    EXPECT_EQ(sec_write_typed_key(path_.c_str(), nullptr), 4);
    EXPECT_EQ(readFile(path_), before);
}

TEST_F(KeyFiles, MissingDirectoryIsReported) {
    Key k;
    gen(SEC_KEY_DES_CBC, k);
    const std::string p = kDir + "/no/such/dir/file";
    EXPECT_EQ(sec_write_typed_key(p.c_str(), &k), 37);
    EXPECT_EQ(lastError().msgId(), "2650-998");
    Key r;
    EXPECT_EQ(sec_read_typed_key(p.c_str(), -1, &r), 37);
    EXPECT_EQ(lastError().msgId(), "2650-525");
}

// ----------------------------------------------------------- reading

TEST_F(KeyFiles, ReadOneVersion) {
    Key k[3];
    addKeys(SEC_KEY_AES256_MD5, k, 3);
    for (int v : {-1, 0, 1, 2}) {
        Key r;
        ASSERT_EQ(sec_read_typed_key(path_.c_str(), v, &r), 0) << v;
        const int want = v == -1 ? 2 : v;
        EXPECT_EQ(r.version, want);
        EXPECT_EQ(r.type, SEC_KEY_AES256_MD5);
        EXPECT_EQ(r.bytes(), k[want].bytes());
        ASSERT_NE(r.schedule, nullptr);
        EXPECT_EQ(r.schedule->length, 488);
    }
    Key r;
    EXPECT_EQ(sec_read_typed_key(path_.c_str(), 9, &r), 9);
    EXPECT_EQ(lastError().msgId(), "2650-532");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(sec_read_typed_key(path_.c_str(), -1, nullptr), 4);
    EXPECT_EQ(lastError().msgId(), "2650-500");
}

// The two-call protocol: ask for the size, then read into that much.
TEST_F(KeyFiles, ReadAllKeysInTwoCalls) {
    Key k[3];
    addKeys(SEC_KEY_3DES_MD5, k, 3);
    int size = 0;
    sec_key_t first = nullptr;
    ASSERT_EQ(sec_read_typed_keyfile(path_.c_str(), nullptr, &size, &first), 0);
    EXPECT_EQ(size, 3 * kKeyDesc);
    EXPECT_EQ(first, nullptr);

    std::vector<sec_key_desc> small(2);
    int smallSize = 2 * kKeyDesc;
    EXPECT_EQ(sec_read_typed_keyfile(path_.c_str(), small.data(), &smallSize, &first), 6);
    EXPECT_EQ(smallSize, 3 * kKeyDesc);

    std::vector<sec_key_desc> keys(3);
    ASSERT_EQ(sec_read_typed_keyfile(path_.c_str(), keys.data(), &size, &first), 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(first, keys.data());
    const int order[3] = {2, 0, 1};  // the active key first, the others in file order
    for (int i = 0; i < 3; ++i) {
        sec_key_desc& r = keys[size_t(i)];
        EXPECT_EQ(r.version, order[i]);
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(r.value), static_cast<uint8_t*>(r.value) + r.length),
                  k[order[i]].bytes());
        ASSERT_NE(r.schedule, nullptr);
        EXPECT_EQ(r.schedule->length, 388);
        sec_release_typed_key(&r);
    }
    EXPECT_EQ(sec_read_typed_keyfile(path_.c_str(), keys.data(), nullptr, &first), 4);
    size = 0;
    EXPECT_EQ(sec_read_typed_keyfile(path_.c_str(), keys.data(), &size, &first), 4);
    size = 10;
    EXPECT_EQ(sec_read_typed_keyfile(path_.c_str(), nullptr, &size, &first), 4);
}

// ----------------------------------------------------------- deleting

TEST_F(KeyFiles, DeleteTheMiddleOfThree) {
    Key k[3];
    addKeys(SEC_KEY_DES_CBC, k, 3);
    EXPECT_EQ(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_DES_CBC, 2), 9);
    EXPECT_EQ(lastError().msgId(), "2650-537");
    EXPECT_EQ(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_DES_CBC, 5), 9);
    EXPECT_EQ(lastError().msgId(), "2650-536");
    EXPECT_EQ(fileSize(path_), 24 + 3 * 20);

    // The file is replaced by a new one: it keeps its owner, group and mode,
    // and nothing is left beside it.
    ASSERT_EQ(::chown(path_.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    ASSERT_EQ(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_DES_CBC, 1), 0);
    Bytes expect = header(SEC_KEY_DES_CBC, 2, 2, 40);
    for (int i : {0, 2}) {
        const Bytes r = record(k[i], i);
        expect.insert(expect.end(), r.begin(), r.end());
    }
    EXPECT_EQ(readFile(path_), expect);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    for (const std::string& f : othersIn(kDir, path_))
        EXPECT_EQ(f.find(path_), std::string::npos) << f;
    Key r;
    EXPECT_EQ(sec_read_typed_key(path_.c_str(), 1, &r), 9);
    ASSERT_EQ(sec_read_typed_key(path_.c_str(), 2, &r), 0);
    EXPECT_EQ(r.bytes(), k[2].bytes());
    EXPECT_EQ(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_DES_CBC, -1), 4);
}

// A delete that dies at any write (the file size limit stops the process at
// the byte it sets) leaves every key readable as it was, the deleted one
// included or not.  Moved down in place, the records after the deleted one
// were left half overwritten under a header that still counted them: a
// key of another version's bytes read back as the active one, or the file
// was refused as corrupt.  Public and private keys of two lengths, so
// that the records moved overlap their old places unevenly.
TEST_F(KeyFiles, DeleteKilledAtAnyWriteKeepsEveryKey) {
    std::vector<Bytes> values;
    for (int pair = 0; pair < 3; ++pair) {
        Token priv, pub;
        ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTID_RSA512, &priv.t, &pub.t), 0);
        values.push_back(priv.key());
        if (pair < 2) values.push_back(pub.key());
    }
    for (Bytes& v : values) {
        sec_key_desc k{SEC_KEY_RSA512_SHA, -1, int32_t(v.size()), v.data(), nullptr};
        ASSERT_EQ(sec_write_typed_key(path_.c_str(), &k), 0);
    }
    const Bytes original = readFile(path_);
    const int gone = 1;
    int killed = 0;
    for (off_t limit = 0; limit <= off_t(original.size()); ++limit) {
        writeFile(path_, original);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const rlimit none = {0, 0};
            const rlimit size = {rlim_t(limit), rlim_t(limit)};
            ::setrlimit(RLIMIT_CORE, &none);
            ::setrlimit(RLIMIT_FSIZE, &size);
            ::_exit(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_RSA512_SHA, gone));
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) {
            ++killed;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << limit << " " << status;
        }

        int size = 0;
        sec_key_t first = nullptr;
        ASSERT_EQ(sec_read_typed_keyfile(path_.c_str(), nullptr, &size, &first), 0) << limit;
        std::vector<sec_key_desc> keys(size_t(size / kKeyDesc));
        ASSERT_EQ(sec_read_typed_keyfile(path_.c_str(), keys.data(), &size, &first), 0)
            << "stopped at byte " << limit << ": " << lastError().text;
        std::map<int, Bytes> read;
        for (int i = 0; i < size; ++i) {
            sec_key_desc& r = keys[size_t(i)];
            auto* p = static_cast<const uint8_t*>(r.value);
            EXPECT_TRUE(read.emplace(r.version, Bytes(p, p + r.length)).second) << limit;
            sec_release_typed_key(&r);
        }
        for (int v = 0; v < int(values.size()); ++v) {
            if (v == gone && !read.count(v)) continue;
            ASSERT_TRUE(read.count(v)) << "version " << v << " lost, stopped at byte " << limit;
            ASSERT_EQ(read[v], values[size_t(v)])
                << "version " << v << ", stopped at byte " << limit;
        }
        EXPECT_EQ(read.size() + (read.count(gone) ? 0 : 1), values.size()) << limit;
        for (const std::string& f : othersIn(kDir, path_)) ::unlink(f.c_str());
    }
    EXPECT_GT(killed, 0);
}

// An add that opened the file and waited for its lock while a delete
// replaced it adds its key to the file that took the old one's place: added
// to the replaced file, which no one reads, the key was lost and the add
// reported success.
TEST_F(KeyFiles, WriterThatWaitedAddsToTheFileThatReplacedIt) {
    Key k[2];
    addKeys(SEC_KEY_DES_CBC, k, 2);
    // Holds when a descriptor of this process is open on the key file.
    auto opened = [&] {
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec).string() == path_) return true;
        }
        return false;
    };
    // The waiting writer gives up after two seconds of retries; a machine too
    // busy to replace the file within them is given another try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::optional<LockHolder> other;
        other.emplace(path_, F_WRLCK);
        ASSERT_TRUE(other->locked());
        Key next;
        gen(SEC_KEY_DES_CBC, next);
        int rc = -1;
        std::thread writer([&] { rc = sec_write_typed_key(path_.c_str(), &next); });
        const bool waiting = qvtest::eventually(opened);
        // What a delete leaves: a new file renamed over the name.
        writeFile(path_ + ".new", readFile(path_));
        const bool replaced = ::rename((path_ + ".new").c_str(), path_.c_str()) == 0;
        other.reset();
        writer.join();
        ASSERT_TRUE(waiting);
        ASSERT_TRUE(replaced);
        if (rc == 30) continue;
        ASSERT_EQ(rc, 0);
        Key active;
        ASSERT_EQ(sec_read_typed_key(path_.c_str(), -1, &active), 0);
        EXPECT_EQ(active.version, 2);
        EXPECT_EQ(active.bytes(), next.bytes());
        return;
    }
    FAIL() << "the writer never got the lock in time";
}

// What a delete that died left beside the file ("<file>.del-XXXXXX",
// holding keys) is removed by the next add or delete, under the file's write
// lock; before, it stayed for ever.  Only files of that exact form go: an
// operator's copy ("<file>.backup", once taken as one of ours), other names,
// links, directories, files of another owner or mode or content, and
// anything a reader sees, stay.
TEST_F(KeyFiles, LeftoversOfDeletesThatDiedGoAtTheNextChange) {
    Key k[3];
    addKeys(SEC_KEY_DES_CBC, k, 3);
    const Bytes keys = readFile(path_);
    // A real one: a delete stopped by the file size limit in its new file.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit none = {0, 0}, size = {30, 30};
        ::setrlimit(RLIMIT_CORE, &none);
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::_exit(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_DES_CBC, 1));
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    // The files beside the key file whose names begin with its own.
    auto beside = [&] {
        std::vector<std::string> found;
        for (const std::string& f : othersIn(kDir, path_))
            if (f.compare(0, path_.size(), path_) == 0) found.push_back(f);
        return found;
    };
    const std::vector<std::string> died = beside();
    ASSERT_EQ(died.size(), 1u);
    ASSERT_EQ(died[0].size(), path_.size() + 11) << died[0];
    EXPECT_EQ(died[0].compare(path_.size(), 5, ".del-"), 0) << died[0];
    EXPECT_EQ(readFile(path_), keys);
    Key next;
    gen(SEC_KEY_DES_CBC, next);
    ASSERT_EQ(sec_write_typed_key(path_.c_str(), &next), 0);
    EXPECT_EQ(beside(), std::vector<std::string>{}) << "the add removed it";

    // Keys: the start of a key file, as a delete writes it; Copy: all of it.
    enum class Kind { Keys, Copy, Empty, Text, Link, Directory, SecondLink, Readable, Foreign };
    struct Case {
        const char* what;
        std::string name;  // after the key file's name
        Kind kind;
        bool removed;
    };
    const Case cases[] = {
        {"left by a delete", ".del-a1B2c3", Kind::Keys, true},
        {"left empty", ".del-Zz09Qq", Kind::Empty, true},
        {"an operator's copy", ".backup", Kind::Copy, false},
        {"of the old plain form", ".a1B2c3", Kind::Keys, false},
        {"five characters", ".del-a1B2c", Kind::Keys, false},
        {"seven characters", ".del-a1B2c3d", Kind::Keys, false},
        {"not a letter or digit", ".del-a1-2c3", Kind::Keys, false},
        {"another mark", ".dex-a1B2c3", Kind::Keys, false},
        {"another file's", "X.del-a1B2c3", Kind::Keys, false},
        {"a link to a key file", ".del-lnk123", Kind::Link, false},
        {"a directory", ".del-dir123", Kind::Directory, false},
        {"a second link", ".del-hrd123", Kind::SecondLink, false},
        {"readable by others", ".del-mod123", Kind::Readable, false},
        {"another owner's", ".del-own123", Kind::Foreign, false},
        {"not a key file", ".del-txt123", Kind::Text, false},
    };
    const std::string outside = kDir + "/../outside";
    auto plant = [&] {
        for (const std::string& f : beside()) std::filesystem::remove_all(f);
        writeFile(outside, keys);
        const Bytes copy(keys.begin(), keys.begin() + 30);
        for (const Case& c : cases) {
            const std::string f = path_ + c.name;
            switch (c.kind) {
                case Kind::Link:
                    ASSERT_EQ(::symlink(outside.c_str(), f.c_str()), 0);
                    break;
                case Kind::Directory:
                    ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
                    break;
                case Kind::SecondLink:
                    ASSERT_EQ(::link(outside.c_str(), f.c_str()), 0);
                    break;
                case Kind::Copy:
                    writeFile(f, keys, 0600);
                    break;
                case Kind::Empty:
                    writeFile(f, Bytes{}, 0600);
                    break;
                case Kind::Text:
                    writeFile(f, Bytes{'n', 'o', 't', 'e'}, 0600);
                    break;
                case Kind::Readable:
                    writeFile(f, copy, 0644);
                    break;
                case Kind::Keys:
                case Kind::Foreign:
                    writeFile(f, copy, 0600);
                    if (c.kind == Kind::Foreign) {
                        ASSERT_EQ(::chown(f.c_str(), 4321, 8765), 0);
                    }
                    break;
            }
        }
    };
    const std::pair<const char*, std::function<int()>> changes[] = {
        {"read",
         [&] {
             Key r;
             return sec_read_typed_key(path_.c_str(), -1, &r);
         }},
        {"add",
         [&] {
             Key n;
             gen(SEC_KEY_DES_CBC, n);
             return sec_write_typed_key(path_.c_str(), &n);
         }},
        {"delete", [&] { return sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_DES_CBC, 0); }},
    };
    for (const auto& [change, run] : changes) {
        plant();
        ASSERT_EQ(run(), 0) << change;
        const bool writes = std::string(change) != "read";
        for (const Case& c : cases) {
            struct stat st {};
            const bool there = ::lstat((path_ + c.name).c_str(), &st) == 0;
            EXPECT_EQ(there, !(writes && c.removed)) << change << ": " << c.what;
        }
        EXPECT_EQ(readFile(outside), keys) << change;
    }
    for (const std::string& f : beside()) std::filesystem::remove_all(f);
    ::unlink(outside.c_str());
}

// ------------------------------------------------------- damaged files

TEST_F(KeyFiles, DamagedFilesAreReportedAndLeftAlone) {
    Key k[2];
    addKeys(SEC_KEY_DES_MD5, k, 2);
    const Bytes good = readFile(path_);

    // Reading one key stops at the key it wants; asking for the size of all
    // keys reads only the header.  Neither may trust what it reads.
    struct Case {
        const char* what;
        Bytes content;
        int readOne, sizeOfAll;
        const char* msg;  // of the size question when it fails, else of reading one
        const char* step;
    };
    Bytes badMagic = good;
    badMagic[3] = 0x02;
    Bytes cut(good.begin(), good.end() - 3);
    Bytes longKey = header(SEC_KEY_DES_MD5, 1, 0, 28);
    Bytes r16;
    be32(r16, SEC_KEY_DES_MD5);
    be32(r16, 0);
    be32(r16, 16);
    r16.resize(28, 0x55);
    longKey.insert(longKey.end(), r16.begin(), r16.end());
    Bytes hugeLength = good;
    hugeLength[24 + 8] = 0x7f;  // first record claims a value of about 2 GB
    Bytes hugeCount = good;
    hugeCount[8] = 0x7f;
    const Bytes noHeader = {0xC5, 0xDA, 0xB0, 0x01, 0};
    const Case cases[] = {
        {"bad magic", badMagic, 21, 21, "2650-996", "sec__typedkf_read_hdr(2)"},
        {"short header", noHeader, 21, 21, "2650-996", "sec__typedkf_read_hdr(3)"},
        {"cut record", cut, 21, 0, "2650-530", nullptr},
        {"key too long for its type", longKey, 21, 0, "2650-530", nullptr},
        {"record longer than the file", hugeLength, 21, 0, "2650-530", nullptr},
        {"count beyond the file", hugeCount, 0, 21, "2650-530", nullptr},
    };
    for (const Case& c : cases) {
        writeFile(path_, c.content);
        Key r;
        EXPECT_EQ(sec_read_typed_key(path_.c_str(), -1, &r), c.readOne) << c.what;
        Err e = lastError();
        int size = 0;
        sec_key_t first = nullptr;
        EXPECT_EQ(sec_read_typed_keyfile(path_.c_str(), nullptr, &size, &first), c.sizeOfAll)
            << c.what;
        if (c.sizeOfAll) e = lastError();
        EXPECT_EQ(e.msgId(), c.msg) << c.what;
        EXPECT_EQ(sec_typedkf_no_space(), 0) << c.what;
        if (c.step) {
            EXPECT_NE(e.text.find(c.step), std::string::npos) << c.what << e.text;
        }
        EXPECT_EQ(readFile(path_), c.content) << c.what;
    }
}

// Another process holding the write lock makes a writer give up after
// about two seconds.
TEST_F(KeyFiles, WriterWaitsForAnotherProcessesLock) {
    Key k[1];
    addKeys(SEC_KEY_DES_CBC, k, 1);
    const Bytes before = readFile(path_);
    LockHolder other(path_, F_WRLCK);
    ASSERT_TRUE(other.locked());
    Key next;
    gen(SEC_KEY_DES_CBC, next);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sec_write_typed_key(path_.c_str(), &next), 30);
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LE(waited, 10.0);  // gives up, whatever the load
    EXPECT_EQ(lastError().msgId(), "2650-978");
    EXPECT_EQ(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_DES_CBC, 0), 30);
    EXPECT_EQ(lastError().msgId(), "2650-529");
    EXPECT_EQ(readFile(path_), before);
}

// A record that does not fit on a full file system is taken back whole:
// the file keeps its old size and header and stays readable.
TEST_F(KeyFiles, FullFileSystemLeavesNoHalfRecord) {
    const std::string dir = kDir + "/small";
    ::mkdir(dir.c_str(), 0700);
    ASSERT_EQ(::mount("qvtest", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    path_ = dir + "/keys";
    // 92 "aes256_md5" records end 24 bytes short of a page: the next record's
    // head still fits in the page, its value needs a new one.
    std::vector<Key> keys(92);
    addKeys(SEC_KEY_AES256_MD5, keys.data(), int(keys.size()));
    ASSERT_EQ(fileSize(path_), 24 + 92 * 44);
    {
        const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        Bytes block(4096, 0xee);
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    const Bytes before = readFile(path_);
    Key next;
    gen(SEC_KEY_AES256_MD5, next);
    EXPECT_EQ(sec_write_typed_key(path_.c_str(), &next), 21);
    EXPECT_EQ(lastError().msgId(), "2650-997");
    EXPECT_EQ(sec_typedkf_no_space(), 1) << "told apart from a corrupt file";
    EXPECT_EQ(next.version, -1);
    EXPECT_EQ(readFile(path_), before);
    Key active;
    ASSERT_EQ(sec_read_typed_key(path_.c_str(), -1, &active), 0);
    EXPECT_EQ(active.version, 91);
    // A delete needs room for the new file: without it the file stays as it
    // was and nothing is left beside it.
    EXPECT_EQ(sec_delete_typed_key(path_.c_str(), 1, SEC_KEY_AES256_MD5, 0), 21);
    const Err e = lastError();
    EXPECT_EQ(e.msgId(), "2650-997") << e.text;
    EXPECT_NE(e.text.find(path_ + "\n"), std::string::npos) << "names the key file: " << e.text;
    EXPECT_EQ(sec_typedkf_no_space(), 1) << "told apart from a corrupt file";
    EXPECT_EQ(readFile(path_), before);
    EXPECT_EQ(othersIn(dir, path_), std::vector<std::string>{dir + "/filler"});
    ::umount2(dir.c_str(), MNT_DETACH);
}

// ------------------------------------------------------------ host keys

// Writes a key file record: three little-endian words and the key blob.
void writeKeyFile(const std::string& path, const Token& tok, uint32_t type) {
    Bytes b;
    le32(b, 0xC5EC0001);
    le32(b, type);
    const Bytes key = tok.key();
    le32(b, uint32_t(key.size()));
    b.insert(b.end(), key.begin(), key.end());
    writeFile(path, b);
}

TEST_F(KeyFiles, HostKeysOfTheLocalAndARemoteHost) {
    Token priv, pub;
    ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTID_RSA512, &priv.t, &pub.t), 0);
    writeKeyFile(kPriv, priv, SEC_HOSTID_RSA512);
    writeKeyFile(kPub, pub, SEC_HOSTID_RSA512);

    Key lpriv, lpub;
    ASSERT_EQ(sec_read_host_keys(nullptr, &lpriv, &lpub), 0);
    EXPECT_EQ(lpriv.type, SEC_KEY_RSA512_SHA);
    EXPECT_EQ(lpriv.version, 0);
    EXPECT_EQ(lpriv.bytes(), priv.key());
    EXPECT_EQ(lpriv.length, 131);
    EXPECT_EQ(lpub.bytes(), pub.key());
    EXPECT_EQ(lpub.length, 69);
    EXPECT_EQ(lpub.schedule, nullptr);

    // The public key of another host comes from the trusted host list.
    writeFile(kThl, {}, 0444);
    ASSERT_EQ(sec_store_host_token("peer.example", pub.t), 0);
    Key rpub;
    ASSERT_EQ(sec_read_host_keys("PEER.example", nullptr, &rpub), 0);
    EXPECT_EQ(rpub.type, SEC_KEY_RSA512_SHA);
    EXPECT_EQ(rpub.bytes(), pub.key());

    // What the local private key signs, the remote public key verifies.
    uint8_t text[] = "a message between hosts";
    sec_buffer_desc msg{int32_t(sizeof text), text};
    sec_buffer_desc sig{0, nullptr};
    ASSERT_EQ(sec_sign_message(&lpriv, &msg, &sig), 0);
    EXPECT_EQ(sec_verify_message(&rpub, &msg, &sig), 0);
    free(sig.value);

    Key none;
    EXPECT_EQ(sec_read_host_keys("other", nullptr, &none), 16);
    const Err e = lastError();
    EXPECT_EQ(e.msgId(), "2650-547");
    EXPECT_NE(e.text.find("other"), std::string::npos);
    EXPECT_EQ(none.value, nullptr);

    // Another host's private key is never handed out; no file is needed to say so.
    ::unlink(kThl.c_str());
    Key p2, q2;
    EXPECT_EQ(sec_read_host_keys("peer.example", &p2, &q2), 4);
    EXPECT_EQ(sec_read_host_keys(nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(sec_read_host_keys("peer.example", nullptr, &q2), 37);
    EXPECT_EQ(lastError().msgId(), "2645-545");
}

TEST_F(KeyFiles, EmptyHostKeysHoldNothingToRelease) {
    // Key files and a trusted host list entry whose key has no bytes.
    for (const std::string& f : {kPriv, kPub}) {
        Bytes b;
        le32(b, 0xC5EC0001);
        le32(b, SEC_HOSTID_RSA1024);
        le32(b, 0);
        writeFile(f, b);
    }
    writeFile(kThl, {}, 0444);
    Token empty;
    ASSERT_EQ(sec_set_host_token("", SEC_HOSTID_RSA512, &empty.t), 0);
    ASSERT_EQ(sec_store_host_token("empty.example", empty.t), 0);

    Key priv, pub, remote;
    ASSERT_EQ(sec_read_host_keys(nullptr, &priv, &pub), 0);
    ASSERT_EQ(sec_read_host_keys("empty.example", nullptr, &remote), 0);
    EXPECT_EQ(priv.type, SEC_KEY_RSA1024_SHA);
    EXPECT_EQ(remote.type, SEC_KEY_RSA512_SHA);
    // Releasing frees only a value of non-zero length: an empty key must hold
    // none, or it is lost (the leak sanitizer build reports it).
    for (const Key* k : {&priv, &pub, &remote}) {
        EXPECT_EQ(k->length, 0);
        EXPECT_EQ(k->value, nullptr);
    }
}

TEST_F(KeyFiles, OnlyTheWantedLocalKeyFileIsRead) {
    Token priv, pub;
    ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTID_RSA1024, &priv.t, &pub.t), 0);
    writeKeyFile(kPriv, priv, SEC_HOSTID_RSA1024);
    Key p;
    ASSERT_EQ(sec_read_host_keys("", &p, nullptr), 0);
    EXPECT_EQ(p.type, SEC_KEY_RSA1024_SHA);
    EXPECT_EQ(p.length, 259);

    Key a, b;
    EXPECT_EQ(sec_read_host_keys(nullptr, &a, &b), 37);
    EXPECT_EQ(lastError().msgId(), "2650-539");
    EXPECT_EQ(a.value, nullptr);
    EXPECT_EQ(b.value, nullptr);

    writeKeyFile(kPub, pub, SEC_HOSTID_RSA1024);
    ::unlink(kPriv.c_str());
    EXPECT_EQ(sec_read_host_keys(nullptr, &a, &b), 37);
    EXPECT_EQ(lastError().msgId(), "2650-542");
    EXPECT_EQ(b.value, nullptr);  // the public key read first is not left behind
}

}  // namespace
