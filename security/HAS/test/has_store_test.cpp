// The security file utilities, host tokens, the trusted host list and the
// local host's key files, at their fixed paths inside the sandbox.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "has_internal.h"
#include "has_test_util.h"

using namespace hastest;

namespace {

// Tests keep their scratch files here. SetUp removes just the list and the two key files below, so
// a scratch file stays for the next test, and a test that needs one writes it anew. Nothing may
// create "missing" in this directory: several checks rely on its absence.
const std::string kCfg = "/var/qv/cfg";
const std::string kThl = SEC_THL_FILE;
const std::string kPub = SEC_PUBLIC_KEY_FILE;
const std::string kPriv = SEC_PRIVATE_KEY_FILE;

// A token released at scope end.
struct Token {
    // Stays null until a call under test fills it, and the tests also use it to see that a failed
    // call hands out nothing.
    sec_buffer_t t = nullptr;
    // Runs on a null t too when the call under test failed, which the release call accepts.
    // Copying a Token would make both copies release the same buffer.
    ~Token() { sec_release_host_token(&t); }
    // Needs a filled token. The result includes the 8 header bytes, so the identifier starts at
    // index 8.
    Bytes bytes() const {
        auto* p = static_cast<const uint8_t*>(t->value);
        return Bytes(p, p + t->length);
    }
};

// A list record in file form, as the list keeps it.
Bytes thlRecord(const std::string& name, uint32_t type, const Bytes& id, uint32_t active = 2) {
    Bytes r;
    // Seven 4-byte words make the 28, then come the name, its NUL and the identifier. "node1" with
    // two identifier bytes gives 28 + 5 + 1 + 2 = 36.
    const uint32_t size = uint32_t(28 + name.size() + 1 + id.size());
    be32(r, size);
    // The first word is the size of the slot, the second the size of the record in it. They are
    // equal in a fresh record and part when a smaller record is written into an old slot.
    be32(r, size);
    be32(r, 0xC5EC0001);
    // 2 marks a live record, 1 a deleted one.
    be32(r, active);
    be32(r, type);
    be32(r, uint32_t(id.size()));
    // The name length leaves out the NUL that is written after the name.
    be32(r, uint32_t(name.size()));
    append(r, name.data(), name.size());
    r.push_back(0);
    append(r, id.data(), id.size());
    return r;
}

class HasStore : public ::testing::Test {
  protected:
    // Gives each test the same start: the directories exist, while the list and both key files do
    // not. A test that stores tokens therefore has to call makeThl first.
    void SetUp() override {
        ::mkdir("/var/qv", 0755);
        ::mkdir(kCfg.c_str(), 0755);
        for (const std::string& f : {kThl, kPub, kPriv}) ::unlink(f.c_str());
        ::unsetenv("QVSEC_TESTING_THL_FILE");
        // Clears the error left by an earlier test, so that lastError cannot be satisfied by a
        // stale message.
        cu_set_no_error_1();
    }
    // Creates an empty list with mode 0444, the mode the tests expect to find again after a
    // change, whether it succeeded or failed.
    void makeThl() { writeFile(kThl, {}, 0444); }
    static void setToken(Token& tok, const char* hex, uint32_t type = SEC_HOSTID_RSA512) {
        // A failed ASSERT returns from this helper but not from the test that called it, which
        // then goes on with a null token.
        ASSERT_EQ(sec_set_host_token(hex, type, &tok.t), 0);
    }
};

// ------------------------------------------------------ file utilities

TEST_F(HasStore, FileTestsTellMissingFromEmpty) {
    const std::string f = kCfg + "/empty";
    writeFile(f, {});
    EXPECT_EQ(sec__test_file(f.c_str()), 0);  // empty is fine here
    int64_t size = -1;
    // With the size asked for, an empty file is an error (21) and a missing one gives 1. Without
    // it, the missing file gives 21, so the two calls cannot be swapped without looking at their
    // return codes.
    EXPECT_EQ(sec__test_file_and_size(f.c_str(), &size), 21);
    EXPECT_EQ(lastError().msgId(), "2650-958");
    EXPECT_EQ(sec__test_file_and_size((kCfg + "/missing").c_str(), &size), 1);
    EXPECT_EQ(sec__test_file((kCfg + "/missing").c_str()), 21);
    EXPECT_EQ(sec__test_file((f + "/below").c_str()), 21);  // a path component that is no directory
    writeFile(f, {1, 2, 3});
    EXPECT_EQ(sec__test_file_and_size(f.c_str(), &size), 0);
    EXPECT_EQ(size, 3);

    // A value other than -1, so that the check below shows that a failed open overwrites the
    // descriptor.
    int fd = 7;
    EXPECT_EQ(sec__open_file((kCfg + "/missing").c_str(), 1, &fd), 21);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fileSize(kCfg + "/missing"), -1);  // never created
    fd = -1;
    // Closing -1 succeeds, so cleanup code may close a descriptor whose open failed.
    EXPECT_EQ(sec__close_file(&fd), 0);
    // What is no regular file is unusable, opened without waiting for a
    // writer (the test holds one end of the FIFO, so an open that waited
    // would not hang here but succeed) and its mode left as it is.
    const std::string fifo = kCfg + "/fifo", dir = kCfg + "/dir";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(end, 0);
    ::mkdir(dir.c_str(), 0700);
    // (A directory opened for writing fails in the open: EISDIR, 23.)
    const struct {
        std::string path;
        int rw, rc;
    } opens[] = {{fifo, 0, 21}, {fifo, 1, 21},        {dir, 0, 21},
                 {dir, 1, 23},  {"/dev/zero", 0, 21}, {"/dev/zero", 1, 21}};
    for (const auto& o : opens) {
        fd = 7;
        EXPECT_EQ(sec__open_file(o.path.c_str(), o.rw, &fd), o.rc) << o.path << " rw " << o.rw;
        EXPECT_EQ(fd, -1) << o.path;
        sec__close_file(&fd);
    }
    for (const std::string& odd : {fifo, dir}) {
        // The mode is taken before and after, since the refusal must come before any change of
        // mode, not after it.
        struct stat before {
        }, after{};
        ASSERT_EQ(::stat(odd.c_str(), &before), 0);
        EXPECT_EQ(sec__change_file_perms(odd.c_str(), 0444), 21) << odd;
        ASSERT_EQ(::stat(odd.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << odd;
    }
    ::close(end);
    sec__safe_free(nullptr, 100);
    // No bytes to add: nothing is looked at, not even the missing file.
    EXPECT_EQ(sec__test_filesys_space((kCfg + "/missing").c_str(), -1, 0), 0);
    EXPECT_EQ(sec__test_filesys_space((kCfg + "/missing").c_str(), -1, -5), 0);
    EXPECT_EQ(sec__test_filesys_space(f.c_str(), -1, 10), 0);
    // 2 to the power of 60 bytes is far more than the file system has free, so this takes the "no
    // space" path with its own message, 960.
    EXPECT_EQ(sec__test_filesys_space(f.c_str(), -1, int64_t(1) << 60), 21);
    EXPECT_EQ(lastError().msgId(), "2650-960");
}

TEST_F(HasStore, WriteSeekAndModeChange) {
    const std::string f = kCfg + "/data";
    writeFile(f, {});
    int fd = -1;
    ASSERT_EQ(sec__open_file(f.c_str(), 1, &fd), 0);
    Bytes data(100000);
    // The pattern makes a lost or shifted piece of the large write visible when the file is read
    // back. It wraps at 256: byte 37 is 259 - 256 = 3.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    EXPECT_EQ(sec__write_to_file(f.c_str(), fd, data.data(), data.size(), "test"), 0);
    off_t at = -1;
    // The third argument is the lseek origin: 2 counts from the end, so -10 lands at 99990.
    EXPECT_EQ(sec__seek_in_file(fd, -10, 2, "test", &at), 0);
    EXPECT_EQ(at, off_t(data.size() - 10));
    // Origin 0 counts from the start, so -1 would be a negative offset, which lseek refuses.
    EXPECT_EQ(sec__seek_in_file(fd, -1, 0, "test", &at), 23);
    EXPECT_EQ(lastError().msgId(), "2650-953");
    sec__close_file(&fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(readFile(f), data);
    EXPECT_EQ(sec__change_file_perms(f.c_str(), 0444), 0);
    EXPECT_EQ(fileMode(f), 0444u);
    EXPECT_EQ(sec__change_file_perms((kCfg + "/missing").c_str(), 0444), 21);
    time_t stamp = 0;
    EXPECT_EQ(sec__time_file(f.c_str(), &stamp), 0);
    // Five seconds of slack cover a slow run between the write and this check.
    EXPECT_NEAR(double(stamp), double(time(nullptr)), 5);
}

TEST_F(HasStore, LockWaitsAboutTwoSecondsForAnotherProcess) {
    const std::string f = kCfg + "/locked";
    writeFile(f, {1});
    LockHolder other(f, F_WRLCK);
    ASSERT_TRUE(other.locked());
    int fd = -1;
    ASSERT_EQ(sec__open_file(f.c_str(), 1, &fd), 0);
    // The other side holds a write lock, which shuts out readers as well as writers, so both calls
    // must give up with the same code and message.
    for (bool write : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        const int rc =
            write ? sec__writelock_file(fd, "my_caller") : sec__readlock_file(fd, "my_caller");
        const double waited = secondsSince(start);
        EXPECT_EQ(rc, 30);
        // The lower bound is well under the nominal two seconds. It is there to tell a real wait
        // from a failure at once.
        EXPECT_GE(waited, 0.9);
        EXPECT_LE(waited, 10.0);  // gives up, whatever the load
        const Err e = lastError();
        EXPECT_EQ(e.msgId(), "2650-978");
        EXPECT_EQ(e.cat, "qvhas.cat");
    }
    sec__close_file(&fd);
}

TEST_F(HasStore, LockFailsAtOnceOnABadDescriptor) {
    const auto start = std::chrono::steady_clock::now();
    // The number has to be a descriptor this process does not have open, or the calls would try to
    // lock some real file.
    const int bad = 900;  // not open
    EXPECT_EQ(sec__writelock_file(bad, "my_caller"), 23);
    EXPECT_LT(secondsSince(start), 0.9);  // without the wait of a held lock
    const Err e = lastError();
    EXPECT_EQ(e.msgId(), "2650-953");
    // The text names both the failing fcntl operation and the caller's name that was passed in.
    EXPECT_NE(e.text.find("fcntl(F_WRLCK)"), std::string::npos);
    EXPECT_NE(e.text.find("my_caller"), std::string::npos);
    EXPECT_EQ(sec__writelock_file(-1, "my_caller"), 23);
    EXPECT_EQ(sec__unlock_file(-1, "my_caller"), 23);
}

// Closing another descriptor of the same file (as another thread might)
// must not drop a writer's lock.
TEST_F(HasStore, LockSurvivesAnotherDescriptorBeingClosed) {
    const std::string f = kCfg + "/shared";
    writeFile(f, {1});
    int fd = -1;
    ASSERT_EQ(sec__open_file(f.c_str(), 1, &fd), 0);
    ASSERT_EQ(sec__writelock_file(fd, "test"), 0);
    // A read lock is the weakest request, and it fails here just because a write lock is held.
    // That makes it a good probe for whether the writer's lock is still there.
    EXPECT_FALSE(otherProcessCanLock(f, F_RDLCK));
    int other = -1;
    ASSERT_EQ(sec__open_file(f.c_str(), 0, &other), 0);
    // With classic POSIX record locks, closing any descriptor of a file drops all locks the
    // process holds on it, including those taken through fd. The check that follows fails if the
    // locking falls back to that behaviour.
    sec__close_file(&other);
    EXPECT_FALSE(otherProcessCanLock(f, F_RDLCK));
    EXPECT_EQ(sec__unlock_file(fd, "test"), 0);
    // Asks for a write lock, which is granted once no lock of either kind is left.
    EXPECT_TRUE(otherProcessCanLock(f, F_WRLCK));
    sec__close_file(&fd);
}

TEST_F(HasStore, CodeSetHandlesOpenOnceAndConvert) {
    ASSERT_EQ(sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl), 0);
    cu_iconv_t* to = hto_utf8_hdl;
    cu_iconv_t* from = hfrom_utf8_hdl;
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    // A second setup must keep the open handles. Replacing them would leak the first pair and
    // change the pointers compared below.
    EXPECT_EQ(sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl), 0);
    EXPECT_EQ(hto_utf8_hdl, to);
    EXPECT_EQ(hfrom_utf8_hdl, from);
    // Counts the five characters and the NUL, so the converted text comes out terminated and can
    // be compared as a C string.
    size_t in = 6, out = 0;
    char* utf8 = nullptr;
    ASSERT_EQ(sec__conv_str_to_utf8("node1", &in, &utf8, &out), 0);
    EXPECT_STREQ(utf8, "node1");
    char* back = nullptr;
    in = out;
    // Takes the byte count that the first conversion reported, which again includes the NUL.
    ASSERT_EQ(sec__conv_utf8_to_str(utf8, &in, &back, &out), 0);
    EXPECT_STREQ(back, "node1");
    free(utf8);
    free(back);
    EXPECT_EQ(sec__close_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl), 0);
    EXPECT_EQ(hto_utf8_hdl, nullptr);
    EXPECT_EQ(hfrom_utf8_hdl, nullptr);
    EXPECT_EQ(sec__close_utf8_hdls(nullptr, nullptr), 0);
}

// ------------------------------------------------------------ host tokens

TEST_F(HasStore, TokenFromHexTextAndBack) {
    Token tok;
    setToken(tok, "0aFf");
    // The token is the magic and the type as big-endian words, then the identifier bytes. Upper
    // and lower case hex digits are both accepted, and printing gives lower case.
    EXPECT_EQ(tok.bytes(), (Bytes{0xC5, 0xEC, 0x00, 0x01, 0x00, 0x00, 0x20, 0x01, 0x0a, 0xff}));
    char *hex = nullptr, *method = nullptr;
    ASSERT_EQ(sec_print_host_token(tok.t, &hex, &method), 0);
    EXPECT_STREQ(hex, "0aff");
    EXPECT_STREQ(method, "rsa512");
    free(hex);
    free(method);

    Token empty;
    setToken(empty, "", SEC_HOSTID_RSA1024);
    // Empty hex text is valid and gives a token of just the 8 header bytes.
    EXPECT_EQ(empty.t->length, 8);

    Token odd;
    // Three digits do not make whole bytes, which gives 31, while a type outside the accepted
    // range gives 4. In neither case is a token handed out.
    EXPECT_EQ(sec_set_host_token("abc", SEC_HOSTID_RSA512, &odd.t), 31);
    EXPECT_EQ(odd.t, nullptr);
    EXPECT_EQ(sec_set_host_token("ab", 255, &odd.t), 4);
    EXPECT_EQ(lastError().msgId(), "2650-951");

    // Any other type prints as "?", also one outside the accepted range.
    Bytes other;
    be32(other, 0xC5EC0001);
    be32(other, 0x2003);
    other.push_back(1);
    // Borrows the bytes of the vector, which must outlive it and must not grow while it is in use.
    // It is never released, as no library call allocated it.
    sec_buffer_desc otherToken{int32_t(other.size()), other.data()};
    ASSERT_EQ(sec_print_host_token(&otherToken, &hex, &method), 0);
    EXPECT_STREQ(hex, "01");
    EXPECT_STREQ(method, "?");
    free(hex);
    free(method);

    sec_buffer_t none = nullptr;
    EXPECT_EQ(sec_release_host_token(&none), 0);
    EXPECT_EQ(sec_release_host_token(nullptr), 0);
}

TEST_F(HasStore, ParseChecksMagicAndType) {
    const uint8_t id[3] = {1, 2, 3};
    Token tok;
    ASSERT_EQ(sec_create_host_token("node1", 3, id, SEC_HOSTID_RSA1024, &tok.t), 0);
    int idlen = 0;
    sec_host_token_t parsed = nullptr;
    ASSERT_EQ(sec_parse_host_token(tok.t, &idlen, &parsed), 0);
    EXPECT_EQ(idlen, 3);
    EXPECT_EQ(parsed->sht_magic, 0xC5EC0001u);
    EXPECT_EQ(parsed->sht_type, SEC_HOSTID_RSA1024);
    EXPECT_EQ(Bytes(parsed->sht_key, parsed->sht_key + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(sec_release_parsed_token(&parsed), 0);
    EXPECT_EQ(parsed, nullptr);

    struct Case {
        // Each row spoils one field: the low half of the magic, its high half, a type below the
        // range, and 8195, one above the highest accepted type.
        uint32_t magic, type;
    } bad[] = {{0xC5EC0002, 0x2001}, {0xC5ED0001, 0x2001}, {0xC5EC0001, 255}, {0xC5EC0001, 8195}};
    for (const Case& c : bad) {
        Bytes v;
        be32(v, c.magic);
        be32(v, c.type);
        v.push_back(9);
        sec_buffer_desc b{int32_t(v.size()), v.data()};
        // A non-null marker that is never dereferenced. The check for null below then proves that
        // a refused token clears the output.
        parsed = reinterpret_cast<sec_host_token_t>(1);
        EXPECT_EQ(sec_parse_host_token(&b, &idlen, &parsed), 4)
            << std::hex << c.magic << " " << c.type;
        EXPECT_EQ(parsed, nullptr);
    }
    Token empty;
    // Creating a token from raw bytes needs a host name and at least one identifier byte, unlike
    // the hex text form, which accepts an empty identifier.
    EXPECT_EQ(sec_create_host_token("", 3, id, SEC_HOSTID_RSA512, &empty.t), 4);
    EXPECT_EQ(sec_create_host_token("node1", 0, id, SEC_HOSTID_RSA512, &empty.t), 4);
    EXPECT_EQ(sec_create_host_token("node1", 3, id, 8195, &empty.t), 4);
}

// ------------------------------------------------------ trusted host list

TEST_F(HasStore, StoreAndLookUpIgnoringCase) {
    makeThl();
    Token tok;
    setToken(tok, "0aff");
    ASSERT_EQ(sec_store_host_token("node1", tok.t), 0);
    // The file has no header of its own: a list with one host is exactly one record.
    EXPECT_EQ(readFile(kThl), thlRecord("node1", 0x2001, {0x0a, 0xff}));
    EXPECT_EQ(fileMode(kThl), 0444u);

    Token found;
    ASSERT_EQ(sec_get_host_token("NODE1", &found.t), 0);
    EXPECT_EQ(found.bytes(), tok.bytes());

    Token missing;
    // 16 means that the list was read and the host is not in it, as distinct from 21 for a list
    // that is missing or broken.
    EXPECT_EQ(sec_get_host_token("node2", &missing.t), 16);
    const Err e = lastError();
    EXPECT_EQ(e.msgId(), "2650-949");
    EXPECT_NE(e.text.find("node2"), std::string::npos);
    EXPECT_EQ(missing.t, nullptr);
}

TEST_F(HasStore, RestoreReusesTheSlotOrAppends) {
    makeThl();
    Token first, smaller, larger;
    // The sizes decide the path: for "node1" four identifier bytes need 38 bytes, two need 36 and
    // fit the old slot, six need 40 and do not.
    setToken(first, "01020304");
    setToken(smaller, "0506");
    setToken(larger, "0708090a0b0c");
    ASSERT_EQ(sec_store_host_token("node1", first.t), 0);
    ASSERT_EQ(sec_store_host_token("peer", first.t), 0);
    const Bytes peer = thlRecord("peer", 0x2001, {1, 2, 3, 4});

    // Smaller: written into the old slot, which keeps its size.
    ASSERT_EQ(sec_store_host_token("node1", smaller.t), 0);
    Bytes slot = thlRecord("node1", 0x2001, {5, 6});
    const Bytes big = thlRecord("node1", 0x2001, {1, 2, 3, 4});
    Bytes expect = slot;
    // Sizes are big-endian and under 256 here, so copying the last byte of the word is enough. The
    // slot word then says 38 and the record word 36.
    expect[3] = big[3];  // thl_recsize: the old slot's size
    // The two bytes left over at the end of the slot are zero, so nothing of the old identifier
    // remains.
    expect.resize(big.size(), 0);
    Bytes file = expect;
    file.insert(file.end(), peer.begin(), peer.end());
    EXPECT_EQ(readFile(kThl), file);
    EXPECT_EQ(fileMode(kThl), 0444u);
    Token found;
    ASSERT_EQ(sec_get_host_token("node1", &found.t), 0);
    EXPECT_EQ(found.bytes(), smaller.bytes());

    // Larger: appended; the old slot holds its size, the magic, inactive and zeros.
    ASSERT_EQ(sec_store_host_token("Node1", larger.t), 0);
    Bytes struck;
    // The slot size has to survive, because a reader steps over the struck slot with it to reach
    // the record of "peer".
    be32(struck, uint32_t(big.size()));
    be32(struck, 0);
    be32(struck, 0xC5EC0001);
    be32(struck, 1);
    struck.resize(big.size(), 0);
    file = struck;
    file.insert(file.end(), peer.begin(), peer.end());
    const Bytes appended = thlRecord("Node1", 0x2001, {7, 8, 9, 10, 11, 12});
    file.insert(file.end(), appended.begin(), appended.end());
    EXPECT_EQ(readFile(kThl), file);
    EXPECT_EQ(fileMode(kThl), 0444u);
    Token again;
    ASSERT_EQ(sec_get_host_token("node1", &again.t), 0);
    EXPECT_EQ(again.bytes(), larger.bytes());
    Token other;
    ASSERT_EQ(sec_get_host_token("peer", &other.t), 0);
    EXPECT_EQ(other.bytes(), first.bytes());
}

TEST_F(HasStore, DeleteMakesTheRecordInactive) {
    makeThl();
    Token tok;
    setToken(tok, "0aff");
    ASSERT_EQ(sec_store_host_token("node1", tok.t), 0);
    ASSERT_EQ(sec_delete_host_token("NODE1"), 0);
    // Deleting changes just the active word from 2 to 1. Name and identifier stay in the file,
    // unlike in a slot struck by a larger record.
    EXPECT_EQ(readFile(kThl), thlRecord("node1", 0x2001, {0x0a, 0xff}, 1));
    EXPECT_EQ(fileMode(kThl), 0444u);
    Token found;
    EXPECT_EQ(sec_get_host_token("node1", &found.t), 16);

    const Bytes before = readFile(kThl);
    ::chmod(kThl.c_str(), 0600);
    // The mode was changed to 0600 beforehand, so the check below shows that a delete that finds
    // nothing still puts 0444 back.
    EXPECT_EQ(sec_delete_host_token("node1"), 16);
    EXPECT_EQ(lastError().msgId(), "2650-949");
    EXPECT_EQ(readFile(kThl), before);
    EXPECT_EQ(fileMode(kThl), 0444u);

    // Storing it again appends a new record.
    ASSERT_EQ(sec_store_host_token("node1", tok.t), 0);
    // Two records of the same size: the deleted slot is not taken again, even though the new
    // record would fit.
    EXPECT_EQ(fileSize(kThl), off_t(2 * before.size()));
    ASSERT_EQ(sec_get_host_token("node1", &found.t), 0);
}

// Resource managers change the list on their dispatch threads, whose stacks
// are a few dozen pages: every change fits a small stack.  In a child, so
// that an overflow ends the child only.
TEST_F(HasStore, ChangesFitASmallThreadStack) {
    makeThl();
    Token tok;
    setToken(tok, "0aff");
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct Changes {
            sec_buffer_t token;
            // Stays nonzero if the thread never gets to store a result, so the child cannot report
            // success by accident.
            int rc = -1;
        } changes{tok.t};
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        // pthread_attr_setstacksize refuses a size below the system minimum, so the larger of 32
        // KiB and that minimum is used.
        const long least = ::sysconf(_SC_THREAD_STACK_MIN);
        ::pthread_attr_setstacksize(&attr, size_t(std::max(32L * 1024, least)));
        pthread_t thread;
        const auto run = [](void* p) -> void* {
            auto* c = static_cast<Changes*>(p);
            c->rc = sec_store_host_token("node1", c->token);
            // Each step runs just when the one before it succeeded, so rc keeps the first failure.
            if (!c->rc) c->rc = sec_store_host_token("peer", c->token);
            if (!c->rc) c->rc = sec_delete_host_token("node1");
            return nullptr;
        };
        // 125 keeps a thread that could not be started apart from a failed change, which exits
        // with 1. _exit leaves without running the test framework's cleanup a second time in the
        // child.
        if (::pthread_create(&thread, &attr, run, &changes) != 0) ::_exit(125);
        ::pthread_join(thread, nullptr);
        ::_exit(changes.rc == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A stack overflow ends the child by a signal, so this is the check that catches it. The exit
    // status below covers ordinary errors.
    ASSERT_TRUE(WIFEXITED(status)) << "the changes ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Token peer, gone;
    // The parent reads the file the child changed, which shows that the changes reached the list
    // and not just the child's memory.
    ASSERT_EQ(sec_get_host_token("peer", &peer.t), 0);
    EXPECT_EQ(peer.bytes(), tok.bytes());
    EXPECT_EQ(sec_get_host_token("node1", &gone.t), 16);
}

TEST_F(HasStore, ChangesNeedAnExistingList) {
    Token tok;
    setToken(tok, "0aff");
    EXPECT_EQ(sec_store_host_token("node1", tok.t), 21);
    EXPECT_EQ(lastError().msgId(), "2650-958");
    EXPECT_EQ(sec_delete_host_token("node1"), 21);
    Token found;
    EXPECT_EQ(sec_get_host_token("node1", &found.t), 21);
    EXPECT_EQ(fileSize(kThl), -1);
    // The list is still missing here, so 4 instead of 21 shows that the arguments are checked
    // before the file is looked at.
    EXPECT_EQ(sec_store_host_token("", tok.t), 4);
    EXPECT_EQ(sec_store_host_token("node1", nullptr), 4);
    EXPECT_EQ(sec_delete_host_token(nullptr), 4);
}

TEST_F(HasStore, CorruptListsAreReportedNotTrusted) {
    Token tok;
    setToken(tok, "0aff");
    const Bytes good = thlRecord("node1", 0x2001, {0x0a, 0xff});
    Bytes hugeSlot = good;
    // The first byte of the big-endian slot size, which turns 36 into more than two billion.
    hugeSlot[0] = 0x7f;  // slot far larger than the file
    Bytes tinySlot = good;
    tinySlot[3] = 20;  // smaller than a record header
    Bytes nameTooLong = good;
    // Byte 27 is the last byte of the seventh word, the name length. 200 does not fit a slot of 36
    // bytes.
    nameTooLong[27] = 200;  // name runs past the slot
    Bytes shortWord = good;
    // Two bytes after a valid record are too few even for a size word.
    shortWord.push_back(0);
    shortWord.push_back(0);
    for (const Bytes& content : {hugeSlot, tinySlot, nameTooLong, shortWord}) {
        writeFile(kThl, content, 0444);
        Token found;
        // Asks for a host that is not listed, so the search has to go past the good first record
        // and reach the stray bytes in the last case.
        EXPECT_EQ(sec_get_host_token("node2", &found.t), 21);
        EXPECT_EQ(lastError().msgId(), "2650-959");
        EXPECT_EQ(sec_store_host_token("node2", tok.t), 21);
        EXPECT_EQ(readFile(kThl), content);
        EXPECT_EQ(fileMode(kThl), 0444u);
    }
}

TEST_F(HasStore, ListUpdatesWaitForAnotherProcessesLock) {
    makeThl();
    Token tok;
    setToken(tok, "0aff");
    // A read lock held elsewhere lets lookups through but keeps a store out until it gives up with
    // 30.
    LockHolder other(kThl, F_RDLCK);
    ASSERT_TRUE(other.locked());
    Token found;
    EXPECT_EQ(sec_get_host_token("node1", &found.t), 16);  // readers share
    EXPECT_EQ(sec_store_host_token("node1", tok.t), 30);
    EXPECT_EQ(lastError().msgId(), "2650-978");
    EXPECT_EQ(fileSize(kThl), 0);
    EXPECT_EQ(fileMode(kThl), 0444u);
}

// The testing variable moves the list only to a file that root owns and
// others cannot write.
TEST_F(HasStore, TestingVariableNeedsAProtectedFile) {
    const std::string alt = kCfg + "/alt.thl";
    writeFile(alt, {}, 0444);
    makeThl();
    ::setenv("QVSEC_TESTING_THL_FILE", alt.c_str(), 1);
    Token tok;
    setToken(tok, "0aff");
    ASSERT_EQ(sec_store_host_token("node1", tok.t), 0);
    EXPECT_GT(fileSize(alt), 0);
    EXPECT_EQ(fileSize(kThl), 0);

    ::chmod(alt.c_str(), 0646);
    // Mode 0646 lets others write, so the variable is ignored and the store succeeds on the
    // default list without reporting anything.
    ASSERT_EQ(sec_store_host_token("node2", tok.t), 0);
    EXPECT_GT(fileSize(kThl), 0);  // the default list took it
    Token found;
    // node1 was stored in the alternate file, so not finding it shows that lookups go back to the
    // default list too.
    EXPECT_EQ(sec_get_host_token("node1", &found.t), 16);
    ::unsetenv("QVSEC_TESTING_THL_FILE");
}

// ------------------------------------------------------- host key files

TEST_F(HasStore, GeneratedTokensHaveTheBlobSizes) {
    struct Case {
        uint32_t type;
        int priv, pub;
    } cases[] = {{SEC_HOSTID_RSA512, 8 + 131, 8 + 69}, {SEC_HOSTID_RSA1024, 8 + 259, 8 + 133}};
    for (const Case& c : cases) {
        Token priv, pub;
        ASSERT_EQ(sec_generate_rsa_localhost_token(c.type, &priv.t, &pub.t), 0);
        EXPECT_EQ(priv.t->length, c.priv);
        EXPECT_EQ(pub.t->length, c.pub);
        const Bytes p = priv.bytes(), q = pub.bytes();
        // Both halves of a pair carry the same magic and type. Only the first byte after them
        // tells a private key from a public one.
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), Bytes(q.begin(), q.begin() + 8));
        EXPECT_EQ(p[8], 17);  // private key form
        EXPECT_EQ(q[8], 18);  // public key form
    }
    // A type in the accepted range that names no RSA size.
    Token priv, pub;
    // 0x2000 passes the range check and fails later, in the key generation, hence 23 and not the 4
    // that the two types outside the range give.
    EXPECT_EQ(sec_generate_rsa_localhost_token(0x2000, &priv.t, &pub.t), 23);
    const Err e = lastError();
    EXPECT_EQ(e.msgId(), "2650-951");
    EXPECT_NE(e.text.find("sec__create_localhost_hostids(2)"), std::string::npos);
    EXPECT_EQ(priv.t, nullptr);
    EXPECT_EQ(sec_generate_rsa_localhost_token(255, &priv.t, &pub.t), 4);
    EXPECT_EQ(sec_generate_rsa_localhost_token(0x2003, &priv.t, &pub.t), 4);  // above 8194
}

// Writes the token into a key file the way the key generation command does.
void recordToken(const std::string& path, sec_buffer_t token) {
    // Opens without O_TRUNC, so cutting off the rest of a longer old key is left to
    // sec__record_hostid_token. The test of rewritten key files depends on that.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sec__writelock_file(fd, "test"), 0);
    ASSERT_EQ(sec__record_hostid_token(token, path.c_str(), fd), 0);
    sec__unlock_file(fd, "test");
    ::close(fd);
}

TEST_F(HasStore, KeyFilesRecordAndReadBack) {
    Token priv, pub;
    ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTID_RSA512, &priv.t, &pub.t), 0);
    recordToken(kPub, pub.t);
    recordToken(kPriv, priv.t);
    EXPECT_EQ(fileSize(kPub), 81);
    const Bytes file = readFile(kPub);
    Bytes head;
    // The key file starts with three little-endian words, magic, type and key length, while the
    // token has two big-endian ones and no length. The public file is therefore 12 + 69 = 81
    // bytes.
    le32(head, 0xC5EC0001);
    le32(head, 0x2001);
    le32(head, 69);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 12), head);
    const Bytes token = pub.bytes();
    // The key bytes are the same in both forms and just start at different places, 12 in the file
    // and 8 in the token.
    EXPECT_EQ(Bytes(file.begin() + 12, file.end()), Bytes(token.begin() + 8, token.end()));

    Token readPub, readPriv;
    ASSERT_EQ(sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &readPub.t), 0);
    EXPECT_EQ(readPub.bytes(), pub.bytes());
    ASSERT_EQ(sec_get_localhost_token(SEC_LOCALHOST_PRIVATE, &readPriv.t), 0);
    EXPECT_EQ(readPriv.bytes(), priv.bytes());

    char *hex = nullptr, *method = nullptr;
    ASSERT_EQ(sec_print_localhost_token(&hex, &method), 0);
    EXPECT_STREQ(method, "rsa512");
    // Two hex digits for each of the 69 key bytes. The token header is not part of the printed
    // identifier.
    EXPECT_EQ(std::strlen(hex), 2u * 69);
    free(hex);
    free(method);

    Token bad;
    EXPECT_EQ(sec_get_localhost_token(3, &bad.t), 4);
}

// A smaller key recorded over a larger one leaves none of the old bytes.
TEST_F(HasStore, RewrittenKeyFileIsTruncated) {
    Token priv1024, pub1024, priv512, pub512;
    ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTID_RSA1024, &priv1024.t, &pub1024.t), 0);
    ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTID_RSA512, &priv512.t, &pub512.t), 0);
    recordToken(kPriv, priv1024.t);
    EXPECT_EQ(fileSize(kPriv), 12 + 259);
    recordToken(kPriv, priv512.t);
    EXPECT_EQ(fileSize(kPriv), 12 + 131);
    Token back;
    ASSERT_EQ(sec_get_localhost_token(SEC_LOCALHOST_PRIVATE, &back.t), 0);
    EXPECT_EQ(back.bytes(), priv512.bytes());
}

TEST_F(HasStore, BrokenKeyFilesAreReported) {
    Token tok;
    EXPECT_EQ(sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &tok.t), 21);
    EXPECT_EQ(lastError().msgId(), "2650-958");

    Bytes shortHead = {1, 2, 3};
    Bytes hugeLength;
    le32(hugeLength, 0xC5EC0001);
    le32(hugeLength, 0x2001);
    le32(hugeLength, 0x7ffffff0);  // far beyond the file
    // Leaves 28 bytes after the header, so a reader that believed the length would run far past
    // the end.
    hugeLength.resize(40, 0);
    Bytes cut;
    le32(cut, 0xC5EC0001);
    le32(cut, 0x2001);
    le32(cut, 69);
    // The header is right, but 30 of the 69 key bytes are there.
    cut.resize(12 + 30, 0);
    // Whole files whose header is not one a key is written with: they read
    // back as an unknown or garbled identifier unless refused.
    const Bytes zeros(5000, 0);
    const auto header = [](uint32_t magic, uint32_t type, uint32_t length) {
        Bytes b;
        le32(b, magic);
        le32(b, type);
        le32(b, length);
        // 300 bytes follow the header, more than the longest key of 259, so these files are
        // refused for their header and never for being too short.
        b.resize(12 + 300, 0x5a);
        return b;
    };
    const Bytes badMagic = header(0xC5EC0002, 0x2001, 69);
    const Bytes badType = header(0xC5EC0001, 0x2003, 69);
    const Bytes otherLength = header(0xC5EC0001, 0x2001, 133);  // a 1024-bit key's
    for (const Bytes& content :
         {shortHead, hugeLength, cut, zeros, badMagic, badType, otherLength}) {
        writeFile(kPub, content);
        EXPECT_EQ(sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &tok.t), 21);
        EXPECT_EQ(lastError().msgId(), "2650-958");
        EXPECT_EQ(tok.t, nullptr);
    }
    // Each file reads back a key of its own kind, of either method; a key of
    // the other kind is refused: a private key in the public key file would
    // be handed out (printed as the host's identifier, sent to other nodes)
    // by every reader of the public key.
    struct KindRow {
        int kind;
        uint32_t type, length;
        bool reads;
    };
    for (const KindRow& r : {KindRow{SEC_LOCALHOST_PUBLIC, 0x2001, 69, true},
                             {SEC_LOCALHOST_PUBLIC, 0x2002, 133, true},
                             {SEC_LOCALHOST_PUBLIC, 0x2001, 131, false},
                             {SEC_LOCALHOST_PUBLIC, 0x2002, 259, false},
                             {SEC_LOCALHOST_PRIVATE, 0x2001, 131, true},
                             {SEC_LOCALHOST_PRIVATE, 0x2002, 259, true},
                             {SEC_LOCALHOST_PRIVATE, 0x2001, 69, false},
                             {SEC_LOCALHOST_PRIVATE, 0x2002, 133, false}}) {
        SCOPED_TRACE(std::to_string(r.kind) + " " + std::to_string(r.length));
        writeFile(r.kind == SEC_LOCALHOST_PUBLIC ? kPub : kPriv,
                  header(0xC5EC0001, r.type, r.length));
        Token read;
        EXPECT_EQ(sec_get_localhost_token(r.kind, &read.t), r.reads ? 0 : 21);
        // The token takes its size from the length in the header, not from the file: a 69 gives 77
        // bytes although 300 are present.
        EXPECT_EQ(read.t ? read.bytes().size() : 0u, r.reads ? 8u + r.length : 0u);
        // Printing reads the public key file, so the private rows have nothing to check there.
        if (r.kind != SEC_LOCALHOST_PUBLIC) continue;
        char *hex = nullptr, *method = nullptr;
        EXPECT_EQ(sec_print_localhost_token(&hex, &method), r.reads ? 0 : 21);
        // Both pointers start as null and must stay null on a refusal, which also makes the two
        // frees below harmless.
        EXPECT_EQ(hex != nullptr, r.reads);
        std::free(hex);
        std::free(method);
    }

    writeFile(kPub, cut);
    LockHolder other(kPub, F_WRLCK);
    ASSERT_TRUE(other.locked());
    // The file is the truncated one that gave 21 above. Getting 30 shows that the lock is taken
    // before the contents are judged.
    EXPECT_EQ(sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &tok.t), 30);
}

}  // namespace
