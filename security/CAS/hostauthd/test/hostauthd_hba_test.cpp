// The building blocks of the host-based authentication service in one
// process inside the sandbox: block RSA with real host keys, DES key checks,
// host identity lists, who the asking user is (clients of the sandbox's
// users on real sockets), and the trusted-host-list failure record written
// once however many workers fail.  This program's fc_log_error_1 counts the
// failure records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "casd_internal.h"
#include "msgguard/msgguard_has.h"
#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "thlset/sec_thlset.h"
#include "vesmora/kryl.h"

namespace {
// Atomic because the worker threads of the lookup test may log at the same moment. That test sets
// it to 0 before each part whose records it counts.
std::atomic<int> g_records{0};
std::atomic<uint32_t> g_last_template{0};
}  // namespace

// The caller's record id is filled with a fixed text, cut to the size of its array and always
// terminated, and 0 reports the record as written. A null id pointer is accepted.
extern "C" int fc_log_error_1(fc_eid_t* fid, const char*, const char*, const char*, const char*,
                              const char*, int, const void*, int, uint32_t template_id, const void*,
                              int, const char*, const char*, ...) {
    g_records++;
    g_last_template = template_id;
    if (fid != nullptr) std::snprintf(*fid, sizeof *fid, "TESTID");
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

// A number of -1 with an empty text means that no error could be fetched. Taking the first 8
// characters of the empty text is still valid, so a missing message fails a comparison instead of
// throwing.
struct Err {
    int num = -1;
    std::string text;
};
Err lastError() {
    Err e;
    cu_error_t* err = nullptr;
    if (cu_get_error_1(&err) == 0 && err != nullptr) {
        e.num = err->cu_msg_num;
        char* t = nullptr;
        if (cu_get_errmsg_1(err, &t) == 0 && t != nullptr) {
            // The text is copied into the string before the message is released, so the result
            // does not depend on the library's memory.
            e.text = t;
            cu_rel_errmsg_1(t);
        }
        cu_rel_error_1(err);
    }
    return e;
}

// A host key pair of one method, as the key values of its two tokens.
struct KeyPair {
    // Both buffers own malloc memory that the destructor releases. A copied KeyPair would release
    // it twice, so pass it by reference only.
    hba_buffer_t priv{}, pub{};
    explicit KeyPair(uint32_t method) {
        sec_buffer_t p = nullptr, q = nullptr;
        // EXPECT and not ASSERT, since a constructor cannot use the fatal form, which returns from
        // the function.
        EXPECT_EQ(sec_generate_rsa_localhost_token(method, &p, &q), 0);
        take(p, &priv);
        take(q, &pub);
        sec_release_host_token(&p);
        sec_release_host_token(&q);
    }
    ~KeyPair() {
        hba__free_buffer(&priv);
        hba__free_buffer(&pub);
    }
    // Skips the first 8 bytes of the token and keeps the rest, so a token of 75 bytes would give a
    // key of 67. The copy is needed because the constructor releases the token right afterwards.
    static void take(sec_buffer_t t, hba_buffer_t* key) {
        key->length = t->length - 8;
        key->value = std::malloc(size_t(key->length));
        std::memcpy(key->value, static_cast<uint8_t*>(t->value) + 8, size_t(key->length));
    }
};
// Made at the first call and shared by the tests that follow, so none of them may change or free
// the key. The test of cleared buffers makes its own pair instead, because it has to see the pair
// released.
KeyPair& keys512() {
    static KeyPair k(SEC_HOSTID_RSA512);
    return k;
}
KeyPair& keys1024() {
    static KeyPair k(SEC_HOSTID_RSA1024);
    return k;
}

// A data buffer the routines may replace.
struct Data {
    hba_buffer_t b{};
    explicit Data(const Bytes& bytes) {
        b.length = int32_t(bytes.size());
        // At least one byte is requested, because malloc(0) may return null and an empty buffer
        // would then look like a missing one.
        b.value = std::malloc(bytes.size() ? bytes.size() : 1);
        std::memcpy(b.value, bytes.data(), bytes.size());
    }
    ~Data() { hba__free_buffer(&b); }
    // Reads pointer and length afresh at each call, since encryption and decryption may have
    // replaced both.
    Bytes bytes() const {
        auto* p = static_cast<const uint8_t*>(b.value);
        return Bytes(p, p + b.length);
    }
};
// Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, the sequence repeats only after 256 bytes, so
// blocks that were swapped or shifted show up in a comparison.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
}

// ------------------------------------------------------------------ crypto

TEST(HbaCrypto, BlockSizesAndRoundTrips) {
    struct Case {
        KeyPair& keys;
        size_t plain, cipher;
    };
    // Each block carries two bytes less than the key size. With 512 bits, 62 bytes fill one block
    // of 64, 63 bytes need two (128), and 1984 = 32 * 62 gives 32 * 64 = 2048. With 1024 bits, 300
    // bytes need three blocks of 126, so 384.
    const Case cases[] = {{keys512(), 62, 64},
                          {keys512(), 63, 128},
                          {keys512(), 1984, 2048},
                          {keys1024(), 126, 128},
                          {keys1024(), 300, 384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const Bytes plain = pattern(c.plain);
        Data d(plain);
        ASSERT_EQ(hba__crypt_encdata(&c.keys.priv, &d.b), 0);
        ASSERT_EQ(size_t(d.b.length), c.cipher);
        const Bytes cipher = d.bytes();
        // Guards against a routine that only changes the length: the start of the buffer must
        // differ from the plaintext.
        EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 16),
                  Bytes(plain.begin(), plain.begin() + 16));
        ASSERT_EQ(hba__crypt_decdata(&c.keys.pub, &d.b), 0);
        // Decryption keeps the length of the cipher and does not restore that of the plaintext, so
        // callers must know the real length themselves. The 63-byte case comes back as 128 bytes,
        // 65 of them zeros.
        ASSERT_EQ(size_t(d.b.length), c.cipher);
        const Bytes out = d.bytes();
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.plain)), plain);
        EXPECT_EQ(Bytes(out.begin() + long(c.plain), out.end()), Bytes(c.cipher - c.plain, 0));
    }
    // 128 bytes of a 512-bit key: two blocks, 124 plaintext bytes and 4 zeros.
    Data two(pattern(124));
    // The opposite direction to the cases above: the public key encrypts and the private key
    // decrypts.
    ASSERT_EQ(hba__crypt_encdata(&keys512().pub, &two.b), 0);
    ASSERT_EQ(two.b.length, 128);
    ASSERT_EQ(hba__crypt_decdata(&keys512().priv, &two.b), 0);
    EXPECT_EQ(two.b.length, 128);
    const Bytes out = two.bytes();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 124), pattern(124));
    EXPECT_EQ(Bytes(out.begin() + 124, out.end()), Bytes(4, 0));
}

TEST(HbaCrypto, Refusals) {
    // A cipher of another key size.
    Data odd(pattern(100));
    // 100 is not a multiple of the 64-byte block, so the call is refused before the data is
    // touched, as the comparison below confirms.
    EXPECT_EQ(hba__crypt_decdata(&keys512().pub, &odd.b), 29);
    EXPECT_EQ(lastError().text.substr(0, 8), "2651-133");
    EXPECT_EQ(odd.bytes(), pattern(100));
    // A block whose framing is not this daemon's (last byte 0x00).
    Bytes block(64, 0x11);
    // A first byte of 0 keeps the block's number below the 64-byte modulus, which raw RSA needs to
    // be reversible. The private key is applied in place, so the public key recovers exactly this
    // block and only the framing check can refuse it.
    block[0] = 0x00;
    block[63] = 0x00;
    ASSERT_EQ(Kryl_rsa(static_cast<const uint8_t*>(keys512().priv.value), block.data()), 64);
    Data forged(block);
    EXPECT_EQ(hba__crypt_decdata(&keys512().pub, &forged.b), 12);
    EXPECT_EQ(lastError().text.substr(0, 8), "2651-130");
    // Missing or unusable arguments.
    Data some(pattern(10));
    hba_buffer_t empty{};
    // An empty key and empty data are argument errors (23), unlike a key that is present but
    // cannot be used (29).
    EXPECT_EQ(hba__crypt_encdata(&empty, &some.b), 23);
    EXPECT_EQ(hba__crypt_encdata(&keys512().priv, &empty), 23);
    // The two bytes after the form byte hold the key's size in bits, here 0. The array is on the
    // stack, so this buffer must never reach hba__free_buffer.
    uint8_t zero_bits[8] = {Kryl_RSA_FORM_PUBLIC, 0, 0};
    hba_buffer_t bad{8, zero_bits};
    EXPECT_EQ(hba__crypt_encdata(&bad, &some.b), 29);
    EXPECT_EQ(some.bytes(), pattern(10));
    // Public keys cut short after their header (512 and 65535 bits), their
    // last byte the last readable one: nothing past them is read.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    // The second page becomes unreadable, so reading a single byte beyond the cut key ends the
    // test with a fault instead of passing unnoticed.
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(area) + page, page, PROT_NONE), 0);
    for (const uint8_t high : {0x02, 0xff}) {
        SCOPED_TRACE(int(high));
        // The three bytes end exactly at the page border; with pages of 4096 bytes they lie at
        // offsets 4093 to 4095.
        uint8_t* cut = static_cast<uint8_t*>(area) + page - 3;
        cut[0] = Kryl_RSA_FORM_PUBLIC;
        // The size has its high byte first: 0x02 0x00 is 512 and 0xff 0xff is 65535.
        cut[1] = high;
        cut[2] = high == 0xff ? 0xff : 0x00;
        hba_buffer_t cutKey{3, cut};
        EXPECT_EQ(hba__crypt_encdata(&cutKey, &some.b), 29);
        // 64 bytes are one whole block for the 512-bit case, so there the refusal must come from
        // the key and not from the data length.
        Data blocks(pattern(64));
        EXPECT_EQ(hba__crypt_decdata(&cutKey, &blocks.b), 29);
    }
    munmap(area, 2 * page);
    EXPECT_EQ(some.bytes(), pattern(10));
}

TEST(HbaCrypto, FreedKeyAndDataBuffersWereCleared) {
    // Static because the hook is a plain function pointer: a lambda that captured locals could not
    // be converted to one.
    static std::atomic<int> freed{0}, dirty{0};
    hba__free_hook = [](const void* p, size_t n) {
        freed++;
        for (size_t i = 0; i < n; ++i)
            if (static_cast<const uint8_t*>(p)[i] != 0) {
                // Counts a buffer once, at its first byte that is not zero. The hook reads the
                // memory, so it has to run before the memory is really given back.
                dirty++;
                return;
            }
    };
    {
        // The inner scope ends before the hook is removed, so the releases made by both
        // destructors are checked too. The 200 bytes need four blocks of 62, giving 256 bytes of
        // cipher.
        KeyPair k(SEC_HOSTID_RSA512);
        Data d(pattern(200));
        ASSERT_EQ(hba__crypt_encdata(&k.priv, &d.b), 0);
        ASSERT_EQ(hba__crypt_decdata(&k.pub, &d.b), 0);
    }
    hba__free_hook = nullptr;
    // A lower bound, so further work buffers do not break the test, while a hook that is hardly
    // called cannot let the zero count below pass for nothing.
    EXPECT_GE(freed.load(), 7);  // blocks, work buffers, the replaced data, both keys
    EXPECT_EQ(dirty.load(), 0);
}

TEST(HbaCrypto, DesKeys) {
    // The first four are the weak DES keys, the other twelve the six semi-weak pairs, all written
    // with odd parity.
    const char* const weak[] = {
        "0101010101010101", "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1", "1F1F1F1F0E0E0E0E",
        "01FE01FE01FE01FE", "FE01FE01FE01FE01", "1FE01FE00EF10EF1", "E01FE01FF10EF10E",
        "01E001E001F101F1", "E001E001F101F101", "1FFE1FFE0EFE0EFE", "FE1FFE1FFE0EFE0E",
        "011F011F010E010E", "1F011F010E010E01", "E0FEE0FEF1FEF1FE", "FEE0FEE0FEF1FEF1"};
    auto parse = [](const char* hex) {
        std::array<unsigned char, 8> k{};
        for (int i = 0; i < 8; ++i)
            k[size_t(i)] = uint8_t(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
        return k;
    };
    for (const char* hex : weak) EXPECT_EQ(cas__des_is_weak_key(parse(hex).data()), 1) << hex;
    EXPECT_EQ(cas__des_is_weak_key(parse("0000000000000000").data()), 0);
    EXPECT_EQ(cas__des_is_weak_key(parse("0123456789ABCDEF").data()), 0);
    // Only the lowest bit of a byte may change, to make its count of ones odd: 03 has two and
    // becomes 02, 81 becomes 80, while 7F has seven and stays.
    auto k = parse("00FE0102037F8081");
    cas__des_fix_key_parity(k.data());
    EXPECT_EQ(k, parse("01FE0102027F8080"));
}

// ------------------------------------------------------ host identity lists

TEST(HbaIdentity, HostLists) {
    cas_hostidlist_t list{};
    ASSERT_EQ(hba__add_host_to_list("host1", HBA_C_IDV_TYPE_HOSTNAME, &list), 0);
    ASSERT_EQ(hba__add_host_to_list("10.0.0.5", HBA_C_IDV_TYPE_IPADDR, &list), 0);
    ASSERT_EQ(list.count, 2u);
    // The stored length includes the terminating zero: five characters and one more.
    EXPECT_EQ(list.entries[0].length, 6u);
    EXPECT_STREQ(list.entries[1].value, "10.0.0.5");
    struct Case {
        const char* text;
        uint32_t type;
        // Names match whatever their case, but the type must match as well: "Host1" is found as
        // type 1 (host name) and gives 16, not found, as type 2 (address). A type outside these
        // two is an argument error, 23, even for a name in the list.
        int rc;
    } cases[] = {{"Host1", 1, 0},  {"Host1", 2, 16}, {"10.0.0.5", 2, 0},
                 {"host2", 1, 16}, {"host1", 5, 23}, {"host1", 0, 23}};
    for (const Case& c : cases)
        EXPECT_EQ(hba__find_host_in_list(c.text, c.type, &list), c.rc) << c.text << " " << c.type;
    cas_hostidlist_t empty{};
    EXPECT_EQ(hba__find_host_in_list("host1", 1, &empty), 16);
    // A count without entries must be refused from the header alone; following the null pointer
    // would crash.
    cas_hostidlist_t broken{1, nullptr};
    EXPECT_EQ(hba__find_host_in_list("host1", 1, &broken), 23);
    EXPECT_EQ(hba__add_host_to_list("host1", 1, &broken), 23);
    EXPECT_EQ(hba__find_host_in_list(nullptr, 1, &list), 23);
    cas__release_hostidlist(&list, 0);
}

// --------------------------------------------------------- the asking user

const std::string kClientDir = CAS_CLIENT_SOCKET_DIR;

// The length column of the map holds this value when the whole range of user ids is mapped, as in
// the initial user namespace. Otherwise changing to ids such as 4101 could fail.
bool allUsersMapped() {
    return qvtest::slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

// A socket bound (when `path` is not empty) by a process of `uid`.
void makeSocket(uid_t uid, const std::string& path) {
    const pid_t p = fork();
    if (p == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // groups.
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        _exit(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
}

// A client process of `uid`, bound to `path` (unless empty) and connected
// to the test's server; it stays until the object is destroyed.
class Client {
  public:
    Client(int server, const std::string& server_path, uid_t uid, const std::string& path) {
        int go[2];
        EXPECT_EQ(pipe(go), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // The child must drop its own copy of the write end, or its read below would never see
            // the end of the pipe and the destructor would wait forever.
            close(go[1]);
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // Binding comes before connecting, since the bound path is the peer address that the
            // server's side sees. Without it the peer has no name.
            if (!path.empty()) {
                std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
                if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
            }
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", server_path.c_str());
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
            char c;
            // Nothing is ever written to the pipe. The read returns 0 when the parent closes its
            // end, and a signal only restarts the wait.
            while (read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(go[0]);
        release_ = go[1];
        accepted_ = accept(server, nullptr, nullptr);  // waits until the client connected
        EXPECT_GE(accepted_, 0);
    }
    ~Client() {
        // Closing the pipe is what lets the child exit, so it has to come before the waitpid.
        close(release_);
        close(accepted_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    int sock() const { return accepted_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1, accepted_ = -1;
};

TEST(HbaIdentity, WhoIsAsking) {
    if (!allUsersMapped()) GTEST_SKIP() << "needs real root for the sandbox's users";
    for (const char* d : {"/var/qv", "/var/qv/IW", "/var/qv/IW/soc", "/var/qv/IW/soc/qvcas"})
        mkdir(d, 0755);
    mkdir(kClientDir.c_str(), 01777);
    // mkdir's mode is reduced by the umask, and the directory may exist already, so the mode is
    // set explicitly. The sticky bit lets every user create sockets but remove or rename only
    // their own; the test tampers as root.
    ASSERT_EQ(chmod(kClientDir.c_str(), 01777), 0);
    const std::string server_path = "/var/qv/IW/soc/qvcas/hba_test_server";
    // A socket file left by an earlier run would make the bind fail.
    unlink(server_path.c_str());
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", server_path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Connecting to a Unix socket needs write permission on its file, and the clients are not
    // root.
    ASSERT_EQ(chmod(server_path.c_str(), 0666), 0);
    ASSERT_EQ(listen(server, 8), 0);

    // Another user's socket in the client directory.
    const std::string other = kClientDir + "/qvtest2.sock";
    unlink(other.c_str());
    makeSocket(4102, other);

    enum Tamper { None, Symlink, Renamed };
    struct Case {
        const char* what;
        uid_t uid;
        std::string path;
        Tamper tamper;
        int rc;
    };
    // A bound path that cannot vouch for the user gives 10, a user id without a name 15. The last
    // client is bound properly, so only its name lookup can fail; the one outside the directory
    // owns its socket, so only the place is wrong.
    const Case cases[] = {
        {"honest client", 4101, kClientDir + "/c1", None, 0},
        {"path now a link to another user's socket", 4101, kClientDir + "/c2", Symlink, 10},
        {"another user's socket renamed onto the path", 4101, kClientDir + "/c3", Renamed, 10},
        {"unbound client", 4101, "", None, 10},
        {"bound outside the client directory", 4101, "/tmp/hba_outside", None, 10},
        {"user id without a user", 4999, kClientDir + "/c4", None, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.path.empty()) unlink(c.path.c_str());
        // The constructor returns once the connection is accepted, so the tampering below hits a
        // path whose name the kernel has already recorded for the peer.
        Client client(server, server_path, c.uid, c.path);
        if (c.tamper == Symlink) {
            ASSERT_EQ(unlink(c.path.c_str()), 0);
            ASSERT_EQ(symlink(other.c_str(), c.path.c_str()), 0);
        } else if (c.tamper == Renamed) {
            // Here the path ends as a real socket in the right directory and not as a link, so
            // only its owner, 4102 instead of 4101, gives it away.
            const std::string spare = kClientDir + "/qvtest2.spare";
            unlink(spare.c_str());
            makeSocket(4102, spare);
            ASSERT_EQ(rename(spare.c_str(), c.path.c_str()), 0);
        }
        hba_user_t who{};
        // Clears the previous case's error, which could otherwise be taken for this one's.
        cu_set_no_error_1();
        EXPECT_EQ(hba__get_hostauthd_client_user(client.sock(), &who), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(who.name, "qvtest1");
            EXPECT_EQ(who.uid, 4101u);
        } else {
            EXPECT_EQ(who.name, nullptr);
            EXPECT_EQ(lastError().text.substr(0, 8), c.rc == 15 ? "2651-022" : "2651-006");
        }
        hba__user_delete(&who);
    }
    close(server);
}

TEST(HbaIdentity, UserNames) {
    char* name = nullptr;
    ASSERT_EQ(qv__get_username(0, &name), 0);
    EXPECT_STREQ(name, "root");
    std::free(name);
    name = nullptr;
    // An id without a user must leave the caller's pointer null, so there is nothing to free.
    EXPECT_EQ(qv__get_username(4999, &name), 15);
    EXPECT_EQ(name, nullptr);
}

// ------------------------------------------- failure records of the lookups

TEST(HbaKeys, TargetLookupFailureIsRecordedOnce) {
    mkdir("/var/qv", 0755);
    mkdir("/var/qv/cfg", 0755);
    // Without the list file every lookup fails with 21, which is the failure to be recorded.
    unlink("/var/qv/cfg/qv_has.thl");
    ASSERT_EQ(sec_init_thl_cache(&cas__hba_thl_cache), 0);
    cas__hba_thl_cache_errlog_thresh = 0;
    g_records = 0;
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    // 16 threads with 20 lookups each make 320 failures, and just one record may result. Joining
    // the threads before the counters are read makes the totals final.
    for (int i = 0; i < 16; ++i)
        workers.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                hba_buffer_t key{};
                if (hba__crypt_get_target_id("node1", &key) != 21) wrong++;
                hba__free_buffer(&key);
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_records.load(), 1);
    EXPECT_EQ(g_last_template.load(), 0xCCE04164u);  // ERRID_THL_ACC_ER

    // A host that is not in the list is no failure of the list.
    {
        // An empty file is a readable list with no hosts, so the result changes from 21 to 16.
        // Mode 0444 does not hinder the open that creates the file.
        const int fd = open("/var/qv/cfg/qv_has.thl", O_CREAT | O_WRONLY, 0444);
        close(fd);
    }
    // Threshold and counter both go back to their starting values, so that the count of 0 below is
    // not owed to what the first part left behind.
    cas__hba_thl_cache_errlog_thresh = 0;
    g_records = 0;
    hba_buffer_t key{};
    EXPECT_EQ(hba__crypt_get_target_id("node1", &key), 16);
    EXPECT_EQ(g_records.load(), 0);
    // Its key once the list has it.
    sec_buffer_t t = nullptr;
    ASSERT_EQ(sec_set_host_token("0a0b0c", SEC_HOSTID_RSA512, &t), 0);
    ASSERT_EQ(sec_store_host_token("node1", t), 0);
    sec_release_host_token(&t);
    // The cache has already answered from the empty list, so this also shows that it notices the
    // changed file. The name is found in other case than it was stored.
    ASSERT_EQ(hba__crypt_get_target_id("NODE1", &key), 0);
    EXPECT_EQ(
        Bytes(static_cast<uint8_t*>(key.value), static_cast<uint8_t*>(key.value) + key.length),
        (Bytes{0x0a, 0x0b, 0x0c}));
    hba__free_buffer(&key);
    sec_destroy_thl_cache(&cas__hba_thl_cache);
}

}  // namespace

namespace {

// The daemon's own key pair at the default paths, made as its start makes it.
void makeLocalKeys() {
    casd__reset_cfg();
    mkdir("/var/qv", 0755);
    mkdir("/var/qv/cfg", 0755);
    unlink(CASD_DEFAULT_PRVKEY);
    unlink(CASD_DEFAULT_PUBKEY);
    ASSERT_EQ(0, cas__create_init_hba_keyfiles(CASD_DEFAULT_PRVKEY, CASD_DEFAULT_PUBKEY))
        << lastError().text;
}

}  // namespace

// Session keys: made with odd parity and never weak, encrypted for the
// local public key and extracted again with the private key; an encrypted
// key that is not whole RSA blocks (26 bytes among them) is refused with
// 12, never turned into a short key.
TEST(HbaSessionKeys, MadeEncryptedExtracted) {
    ASSERT_NO_FATAL_FAILURE(makeLocalKeys());
    hba_buffer_t pub{};
    ASSERT_EQ(0, hba__crypt_get_local_id(SEC_LOCALHOST_PUBLIC, &pub));
    // Repeated because the keys vary: eight random bytes without any parity fix would still pass
    // the parity check once in 256 tries.
    for (int i = 0; i < 200; ++i) {
        cas_seckey_t key{};
        ASSERT_EQ(0, hba__skey_create_new(&key));
        ASSERT_EQ(8u, key.length);
        EXPECT_EQ(CAS_KEY_TYPE_DES_MD5, key.type);
        for (int b = 0; b < 8; ++b) EXPECT_EQ(1, __builtin_popcount(key.value[b]) % 2);
        EXPECT_EQ(0, cas__des_is_weak_key(key.value));
        if (i == 0) {
            Data enc(Bytes(key.value, key.value + 8));
            ASSERT_EQ(0, hba__crypt_encdata(&pub, &enc.b));
            // One block of a 1024-bit key: the 8 key bytes fit into its 126. The extraction must
            // return 8 bytes again, not the padded block.
            EXPECT_EQ(128, enc.b.length);
            cas_seckey_t back{};
            ASSERT_EQ(0, hba__skey_extract(SEC_LOCALHOST_PRIVATE, &enc.b, &back));
            ASSERT_EQ(8u, back.length);
            EXPECT_EQ(0, std::memcmp(back.value, key.value, 8));
            std::free(back.value);
            for (int32_t cut : {26, 127, 1}) {
                SCOPED_TRACE(cut);
                // Borrows the memory of enc with a false length, so it must not be freed by
                // itself.
                hba_buffer_t part{cut, enc.b.value};
                cas_seckey_t none{};
                EXPECT_NE(0, hba__skey_extract(SEC_LOCALHOST_PRIVATE, &part, &none));
                // A refusal leaves the result empty, so the caller has nothing to release and
                // cannot use half a key.
                EXPECT_EQ(nullptr, none.value);
                EXPECT_EQ(0u, none.length);
            }
        }
        std::free(key.value);
    }
    hba__free_buffer(&pub);
}

// The age check: symmetric, the time to live itself accepted, a stamp of 0
// refused while the check is on and accepted while it is off.
TEST(HbaSessionKeys, TimeStampWindow) {
    // With a time to live of 300, an age of 300 seconds passes and 301 fails, for stamps in the
    // past and in the future alike. A time to live of 0 switches the check off, so even 100000
    // seconds pass.
    struct {
        int ttl;
        int64_t offset;  // from now; INT64_MIN: stamp 0
        int status;
    } table[] = {
        {300, -300, 0}, {300, -301, 33}, {300, 300, 0},        {300, 301, 33},
        {300, 0, 0},    {0, -100000, 0}, {300, INT64_MIN, 33}, {0, INT64_MIN, 0},
    };
    for (const auto& k : table) {
        SCOPED_TRACE(std::to_string(k.ttl) + " " + std::to_string(k.offset));
        cas__hcred_ttl = k.ttl;
        int rc = -1;
        // A second that begins between the stamp and the check moves the
        // age: try again then.
        for (int attempt = 0; attempt < 5; ++attempt) {
            uint32_t now = 0;
            ASSERT_EQ(0, hba__timestamp(&now));
            hba_encdata_t e{};
            // The marker needs its own branch: the low 32 bits of INT64_MIN are zero, so adding it
            // and cutting the sum to 32 bits would give the present time instead of 0.
            e.timestamp = k.offset == INT64_MIN ? 0 : uint32_t(int64_t(now) + k.offset);
            rc = hba__encdata_check_timestamp(&e);
            uint32_t after = 0;
            ASSERT_EQ(0, hba__timestamp(&after));
            // The result counts only if the clock shows the same second before and after the
            // check; otherwise an age of 300 could have become 301.
            if (after == now) break;
        }
        EXPECT_EQ(k.status, rc);
        if (k.status == 33) {
            EXPECT_NE(std::string::npos, lastError().text.find("2651-129"));
        }
    }
    // The time to live is global to the process, so the default is restored for the tests that run
    // later.
    cas__hcred_ttl = CASD_DEFAULT_CRED_TTL;
}
