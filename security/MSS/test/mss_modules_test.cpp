// Encryption and decryption through the cipher modules loaded from their
// fixed paths under /usr/lib (a private copy in the sandbox).
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "mss_test_util.h"
#include "vesmora/kryl.h"

using namespace msstest;

namespace {

const char* kModules[] = {"/usr/lib/qvmss_des.cm", "/usr/lib/qvmss_3des.cm",
                          "/usr/lib/qvmss_aes256.cm", "/usr/lib/qvmss_rsa512.cm",
                          "/usr/lib/qvmss_rsa1024.cm"};

TEST(MssModules, InstalledInTheSandbox) {
    for (const char* m : kModules) {
        struct stat st;
        ASSERT_EQ(stat(m, &st), 0)
            << m << " (is QV_MSS_MODULE_DIR set and the sandbox hook present?)";
    }
}

// Each type: encrypt with one key, decrypt with its counterpart; sizes of
// the encrypted buffer follow the wire format.
TEST(MssModules, EncryptDecryptEveryType) {
    struct {
        uint32_t type;
        size_t plain, encrypted;
    } cases[] = {{SEC_KEY_DES_MD5, 1, 13},     {SEC_KEY_DES_CBC, 16, 21},
                 {SEC_KEY_3DES_MD5, 9, 21},    {SEC_KEY_AES256_MD5, 16, 21},
                 {SEC_KEY_AES256_MD5, 17, 37}, {SEC_KEY_RSA512_SHA, 63, 133},
                 {SEC_KEY_RSA512_SHA, 62, 69}, {SEC_KEY_RSA1024_SHA, 300, 5 + 3 * 128}};
    for (auto c : cases) {
        Key priv, pub;
        makeKeys(c.type, priv, pub);
        Bytes plain(c.plain);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 13 + 1);
        Buf in(plain);
        OwnedBuf enc, dec;
        ASSERT_EQ(sec_encrypt_message(&pub, &in, &enc), 0)
            << std::hex << c.type << " " << lastError().text;
        ASSERT_EQ(size_t(enc.length), c.encrypted) << std::hex << c.type;
        Bytes e = enc.bytes();
        EXPECT_EQ(e[0], 1);
        EXPECT_EQ(size_t(e[1] << 24 | e[2] << 16 | e[3] << 8 | e[4]), c.plain);
        ASSERT_EQ(sec_decrypt_message(&priv, &enc, &dec), 0) << std::hex << c.type;
        EXPECT_EQ(dec.bytes(), plain) << std::hex << c.type;
    }
}

// The cipher text is CBC over the zero-padded data with the first chaining
// value taken from the key: the first 8 bytes (for triple DES, its first DES
// key) or, for AES-256, the first 16.
TEST(MssModules, CipherTextChainsFromTheKey) {
    for (uint32_t type : {SEC_KEY_DES_MD5, SEC_KEY_3DES_MD5, SEC_KEY_AES256_MD5}) {
        Key k;
        ASSERT_EQ(sec_generate_sym_key2(type, &k), 0);
        Bytes plain = text("twenty-one bytes long");
        Buf in(plain);
        OwnedBuf enc;
        ASSERT_EQ(sec_encrypt_message(&k, &in, &enc), 0);
        const bool aes = type == SEC_KEY_AES256_MD5;
        const size_t block = aes ? 16 : 8;
        Bytes padded = plain;
        padded.resize((plain.size() + block - 1) / block * block, 0);
        Bytes want(padded.size());
        const auto* kv = static_cast<const uint8_t*>(k.value);
        uint8_t iv[16];
        memcpy(iv, kv, block);
        if (aes) {
            uint32_t* s = Kryl_aesKey(kv, 32, nullptr, 16);
            Kryl_aes(0, s, iv, padded.data(), want.data(), padded.size());
            free(s);
        } else {
            uint32_t* s = Kryl_desKey(kv, k.length / 8, nullptr);
            Kryl_des(0, s, iv, padded.data(), want.data(), padded.size());
            free(s);
        }
        Bytes got = enc.bytes();
        EXPECT_EQ(Bytes(got.begin() + 5, got.end()), want) << std::hex << type;
    }
}

TEST(MssModules, MalformedEncryptedBuffers) {
    Key k;
    ASSERT_EQ(sec_generate_sym_key2(SEC_KEY_DES_MD5, &k), 0);
    Bytes plain = text("abcdefgh");
    Buf in(plain);
    OwnedBuf enc;
    ASSERT_EQ(sec_encrypt_message(&k, &in, &enc), 0);
    Bytes good = enc.bytes();
    Bytes wrongFormat = good;
    wrongFormat[0] = 2;
    Bytes fiveBytes(good.begin(), good.begin() + 5);
    Bytes notBlocks(5 + 12, 1);
    Bytes claimsMore = good;
    claimsMore[4] = 9;  // 9 plain bytes in one 8-byte block
    for (Bytes* bad : {&wrongFormat, &fiveBytes, &notBlocks, &claimsMore}) {
        Buf b(*bad);
        OwnedBuf out;
        EXPECT_EQ(sec_decrypt_message(&k, &b, &out), SEC_S_BUFFER_ERR);
        EXPECT_EQ(lastError().msgId(), "2650-604");
        EXPECT_EQ(out.value, nullptr);
    }
    // Argument errors of the public routines.
    Buf empty;
    OwnedBuf out;
    EXPECT_EQ(sec_encrypt_message(&k, &empty, &out), SEC_S_ARGS_ERR);
    EXPECT_NE(lastError().text.find("number: 2\n"), std::string::npos);
    EXPECT_EQ(sec_encrypt_message(&k, &in, nullptr), SEC_S_ARGS_ERR);
    EXPECT_NE(lastError().text.find("number: 3\n"), std::string::npos);
}

// An input whose encrypted form (its padding, or k bytes for every k - 2)
// would be longer than a 32-bit length can say is refused before anything
// is allocated; it came back as a success with a negative length.  The
// input maps zero pages that nothing reads, and the child that encrypts
// bounds its address space, so that no 2 GB buffer can be had.
TEST(MssModules, EncryptedFormLongerThanALengthIsRefused) {
    struct {
        uint32_t type;
        int32_t length;
    } cases[] = {{SEC_KEY_DES_MD5, INT32_MAX},
                 {SEC_KEY_3DES_MD5, INT32_MAX - 2},
                 {SEC_KEY_AES256_MD5, INT32_MAX - 12},
                 {SEC_KEY_RSA512_SHA, 2100000000}};
    for (auto c : cases) {
        Key priv, pub;
        makeKeys(c.type, priv, pub);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Bytes one = text("x");
            Buf small(one);
            OwnedBuf warm;  // loads the module while memory may still be had
            if (sec_encrypt_message(&pub, &small, &warm) != 0) _exit(2);
            void* zeros = mmap(nullptr, size_t(c.length), PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (zeros == MAP_FAILED) _exit(3);
            long pages = 0;
            FILE* statm = fopen("/proc/self/statm", "r");
            if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(4);
            fclose(statm);
            const rlim_t bound = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (256u << 20);
            const rlimit lim{bound, bound};
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(5);
            sec_buffer_desc in{c.length, zeros};
            sec_buffer_desc out{7, &pages};
            const int rc = sec_encrypt_message(&pub, &in, &out);
            const Err e = lastError();
            if (rc != SEC_S_ARGS_ERR || e.msgId() != "2650-500" || out.length != 0 || out.value) {
                fprintf(stderr, "rc %d, length %d: %s\n", rc, out.length, e.text.c_str());
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << std::hex << c.type << " status " << std::dec << status;
    }
}

// A module entry point given a key of another family refuses it.
TEST(MssModules, ModuleRefusesForeignKeyType) {
    void* h = dlopen("/usr/lib/qvmss_aes256.cm", RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    auto enc = reinterpret_cast<int (*)(sec_key_t, sec_buffer_t, sec_buffer_t)>(
        dlsym(h, "mss__encrypt_message"));
    ASSERT_NE(enc, nullptr);
    Key k;
    ASSERT_EQ(sec_generate_sym_key2(SEC_KEY_DES_MD5, &k), 0);
    Bytes plain = text("x");
    Buf in(plain);
    OwnedBuf out;
    EXPECT_EQ(enc(&k, &in, &out), SEC_S_ARGS_ERR);
    EXPECT_EQ(lastError().msgId(), "2650-510");
}

}  // namespace
