// The failures of a missing or broken cipher module.  Each case runs in a
// child process forked from a parent that never used the library, so every
// child starts with no family loaded.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "mss_test_util.h"

using namespace msstest;

namespace {

// Runs `body` in a child process, whose library state starts fresh, with
// `setup` applied to the module files first and undone afterwards.
void inChild(const std::function<void()>& setup, const std::function<void()>& undo,
             const std::function<bool()>& body) {
    setup();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    undo();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool expectCode(int got, int want, const char* msg) {
    Err e = lastError();
    if (got == want && e.msgId() == msg) return true;
    fprintf(stderr, "got %d %s, want %d %s\n", got, e.text.c_str(), want, msg);
    return false;
}

TEST(MssModulesFailing, MissingModuleThenFailedBefore) {
    inChild(
        [] { rename("/usr/lib/qvmss_aes256.cm", "/usr/lib/qvmss_aes256.cm.away"); },
        [] { rename("/usr/lib/qvmss_aes256.cm.away", "/usr/lib/qvmss_aes256.cm"); },
        [] {
            bool ok =
                expectCode(sec_check_typed_key(SEC_KEY_AES256_MD5), MSS_S_MODULE_ERR, "2650-507");
            // Now present again: the family stays failed without another look.
            rename("/usr/lib/qvmss_aes256.cm.away", "/usr/lib/qvmss_aes256.cm");
            ok &= expectCode(sec_check_typed_key(SEC_KEY_AES256_MD5), MSS_S_MODULE_ERR, "2650-505");
            Key k;
            ok &= sec_generate_sym_key2(SEC_KEY_AES256_MD5, &k) == 0;
            Bytes plain = text("abc");
            Buf in(plain);
            OwnedBuf out;
            ok &= expectCode(sec_encrypt_message(&k, &in, &out), MSS_S_MODULE_ERR, "2650-505");
            ok &= sec_check_typed_key(SEC_KEY_DES_MD5) == 0;  // other families unaffected
            rename("/usr/lib/qvmss_aes256.cm", "/usr/lib/qvmss_aes256.cm.away");
            return ok;
        });
}

TEST(MssModulesFailing, EmptyFileCountsAsMissing) {
    inChild(
        [] {
            rename("/usr/lib/qvmss_des.cm", "/usr/lib/qvmss_des.cm.away");
            std::ofstream("/usr/lib/qvmss_des.cm");
        },
        [] { rename("/usr/lib/qvmss_des.cm.away", "/usr/lib/qvmss_des.cm"); },
        [] {
            return expectCode(sec_check_typed_key(SEC_KEY_DES_CBC), MSS_S_MODULE_ERR, "2650-507");
        });
}

TEST(MssModulesFailing, ModuleWithoutDecryptAndUnloadableFile) {
    const std::string half = std::string(QV_LIB_DIR) + "/qvmss_half_test.cm";
    inChild(
        [&] {
            rename("/usr/lib/qvmss_rsa512.cm", "/usr/lib/qvmss_rsa512.cm.away");
            std::ifstream src(half, std::ios::binary);
            std::ofstream("/usr/lib/qvmss_rsa512.cm", std::ios::binary) << src.rdbuf();
            rename("/usr/lib/qvmss_3des.cm", "/usr/lib/qvmss_3des.cm.away");
            std::ofstream("/usr/lib/qvmss_3des.cm") << "not an object file";
        },
        [] {
            rename("/usr/lib/qvmss_rsa512.cm.away", "/usr/lib/qvmss_rsa512.cm");
            rename("/usr/lib/qvmss_3des.cm.away", "/usr/lib/qvmss_3des.cm");
        },
        [] {
            bool ok =
                expectCode(sec_check_typed_key(SEC_KEY_RSA512_SHA), MSS_S_MODULE_ERR, "2650-509");
            ok &= expectCode(sec_check_typed_key(SEC_KEY_3DES_MD5), MSS_S_MODULE_ERR, "2650-508");
            return ok;
        });
}

}  // namespace
