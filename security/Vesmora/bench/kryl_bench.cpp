// Throughput of the Kryl primitives with OpenSSL's figures for the same
// operations beside them, in one process (not a test: run it by hand).
//   kryl_bench [--native] [seconds-per-measurement]
// OpenSSL is compared on its portable path: unless OPENSSL_ia32cap is already
// set or --native is given, the program sets it to mask the processor's AES,
// carry-less multiply and SHA instructions and runs itself again (OpenSSL
// reads the variable once, when it is loaded).  The ratios against the goals
// come last.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vesmora/kryl.h"

namespace {

double g_seconds = 0.5;

// Runs `op` repeatedly for the measuring time; returns operations per second.
double rate(const std::function<void()>& op) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    long n = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 4; ++i) op();
        n += 4;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < g_seconds);
    return double(n) / elapsed;
}

// Hardware AES (bit 57) and carry-less multiply (bit 33) in the first word,
// the SHA extensions (bit 29) in the second.
constexpr char kPortableMask[] = "~0x200000200000000:~0x20000000";

struct Ratio {
    std::string name;
    double ratio, goal;
};
std::vector<Ratio> g_ratios;

void row(const char* name, double ours, double theirs, const char* unit, double goal = 0) {
    std::printf("%-24s %12.1f %12.1f %s  (%.0f%%)\n", name, ours, theirs, unit,
                100.0 * ours / theirs);
    if (goal > 0) g_ratios.push_back({name, ours / theirs, goal});
}

uint8_t benchByte() {
    static std::mt19937 r(7);
    return uint8_t(r());
}

}  // namespace

int main(int argc, char** argv) {
    bool native = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--native")
            native = true;
        else
            g_seconds = std::atof(argv[i]);
    }
    if (!native && !std::getenv("OPENSSL_ia32cap")) {
        setenv("OPENSSL_ia32cap", kPortableMask, 1);
        execv("/proc/self/exe", argv);
        std::perror("kryl_bench: cannot run itself again");
        return 1;
    }
    const char* cap = std::getenv("OPENSSL_ia32cap");
    std::printf("OpenSSL %s, OPENSSL_ia32cap=%s\n", OpenSSL_version(OPENSSL_VERSION),
                cap ? cap : "(unset: hardware paths allowed)");
    const size_t N = 16384;
    std::vector<uint8_t> in(N), out(N);
    for (size_t i = 0; i < N; ++i) in[i] = uint8_t(i * 31);
    const double mb = double(N) / 1e6;
    std::printf("%-24s %12s %12s\n", "operation", "Kryl", "OpenSSL");

    uint8_t d[20];
    row("MD5", rate([&] { Kryl_md5(nullptr, in.data(), N, d); }) * mb,
        rate([&] { MD5(in.data(), N, d); }) * mb, "MB/s", 0.5);
    row("SHA-1", rate([&] { Kryl_sha(nullptr, in.data(), N, d); }) * mb,
        rate([&] { SHA1(in.data(), N, d); }) * mb, "MB/s", 0.5);

    uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    uint8_t iv[16] = {};
    for (int kl : {16, 32}) {
        uint32_t* s = Kryl_aesKey(key, kl, nullptr, 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, kl == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int n = 0;
        row(kl == 16 ? "AES-128-CBC" : "AES-256-CBC",
            rate([&] { Kryl_aes(0, s, iv, in.data(), out.data(), N); }) * mb,
            rate([&] { EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(N)); }) * mb, "MB/s",
            0.5);
        EVP_CIPHER_CTX_free(ctx);
        std::free(s);
    }

    DES_key_schedule ks[3];
    for (int i = 0; i < 3; ++i)
        DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key + 8 * i), &ks[i]);
    DES_cblock div = {};
    for (int nk : {1, 3}) {
        uint32_t* s = Kryl_desKey(key, nk, nullptr);
        row(nk == 1 ? "DES-CBC" : "3DES-CBC",
            rate([&] { Kryl_des(0, s, iv, in.data(), out.data(), N); }) * mb,
            rate([&] {
                if (nk == 1)
                    DES_ncbc_encrypt(in.data(), out.data(), long(N), &ks[0], &div, DES_ENCRYPT);
                else
                    DES_ede3_cbc_encrypt(in.data(), out.data(), long(N), &ks[0], &ks[1], &ks[2],
                                         &div, DES_ENCRYPT);
            }) * mb,
            "MB/s");
        std::free(s);
    }

    uint8_t st[Kryl_RC4_STATE_BYTES];
    Kryl_rc4Key(key, 16, st);
    RC4_KEY rk;
    RC4_set_key(&rk, 16, key);
    row("RC4", rate([&] { Kryl_rc4(st, in.data(), out.data(), N); }) * mb,
        rate([&] { RC4(&rk, N, in.data(), out.data()); }) * mb, "MB/s", 0.5);

    // The system's own exponent 3, and at 1024 bits also the usual 65537 of
    // keys made elsewhere (no goal: the check of a private result with the
    // public exponent costs more there).
    const struct {
        int bits;
        const uint8_t* exponent;
        unsigned long e;
    } rsaKeys[] = {{512, Kryl_RSA_PUB_EXP_3, 3},
                   {1024, Kryl_RSA_PUB_EXP_3, 3},
                   {1024, Kryl_RSA_PUB_EXP_FERMAT4, 65537}};
    for (const auto& key : rsaKeys) {
        const int bits = key.bits;
        const bool goals = bits == 1024 && key.e == 3;
        const std::string tag =
            key.e == 3 ? std::to_string(bits) : std::to_string(bits) + "/" + std::to_string(key.e);
        uint8_t* priv = Kryl_rsaKeyGen(bits, 16, key.exponent, nullptr, benchByte);
        uint8_t* pub = Kryl_rsaMakePublicKey(priv, key.exponent, nullptr);
        const int k = bits / 8, hb = k / 2;
        // The same key in OpenSSL.
        RSA* rsa = RSA_new();
        BIGNUM *n = BN_bin2bn(pub + 3, k, nullptr), *e = BN_new(),
               *p = BN_bin2bn(priv + 3, hb, nullptr), *q = BN_bin2bn(priv + 3 + hb, hb, nullptr),
               *dp = BN_bin2bn(priv + 3 + 2 * hb, hb, nullptr),
               *dq = BN_bin2bn(priv + 3 + 3 * hb, hb, nullptr),
               *qi = BN_bin2bn(priv + 3 + 4 * hb, hb, nullptr);
        BN_set_word(e, key.e);
        BIGNUM* phi = BN_new();
        BIGNUM *pm1 = BN_dup(p), *qm1 = BN_dup(q);
        BN_sub_word(pm1, 1);
        BN_sub_word(qm1, 1);
        BN_CTX* bctx = BN_CTX_new();
        BN_mul(phi, pm1, qm1, bctx);
        BIGNUM* dd = BN_mod_inverse(nullptr, e, phi, bctx);
        RSA_set0_key(rsa, n, e, dd);
        RSA_set0_factors(rsa, p, q);
        RSA_set0_crt_params(rsa, dp, dq, qi);
        std::vector<uint8_t> m(static_cast<size_t>(k), 0x11), c(static_cast<size_t>(k));
        m[0] = 0;
        char name[40];
        std::snprintf(name, sizeof name, "RSA-%s sign (CRT)", tag.c_str());
        row(name, rate([&] {
                std::vector<uint8_t> t = m;
                Kryl_rsa(priv, t.data());
            }),
            rate([&] { RSA_private_encrypt(k, m.data(), c.data(), rsa, RSA_NO_PADDING); }), "ops/s",
            goals ? 0.5 : 0);
        // The same key in the plain form (n and d), as the host keys are kept.
        std::vector<uint8_t> plain(3 + 2 * size_t(k));
        plain[0] = Kryl_RSA_FORM_PRIVATE;
        plain[1] = priv[1];
        plain[2] = priv[2];
        std::memcpy(plain.data() + 3, pub + 3, size_t(k));
        BN_bn2binpad(dd, plain.data() + 3 + k, k);
        std::snprintf(name, sizeof name, "RSA-%s sign (n, d)", tag.c_str());
        row(name, rate([&] {
                std::vector<uint8_t> t = m;
                Kryl_rsa(plain.data(), t.data());
            }),
            rate([&] { RSA_private_encrypt(k, m.data(), c.data(), rsa, RSA_NO_PADDING); }), "ops/s",
            goals ? 0.5 : 0);
        std::memset(plain.data(), 0, plain.size());
        std::snprintf(name, sizeof name, "RSA-%d verify (e=%lu)", bits, key.e);
        row(name, rate([&] {
                std::vector<uint8_t> t = m;
                Kryl_rsa(pub, t.data());
            }),
            rate([&] { RSA_public_encrypt(k, m.data(), c.data(), rsa, RSA_NO_PADDING); }), "ops/s",
            goals ? 0.9 : 0);
        RSA_free(rsa);
        BN_free(phi);
        BN_free(pm1);
        BN_free(qm1);
        BN_CTX_free(bctx);
        std::free(priv);
        std::free(pub);
    }

    // The ratios last, where a reader of the run looks first: their count of
    // goals met heads them.
    size_t met = 0;
    for (const auto& r : g_ratios) met += r.ratio >= r.goal;
    std::printf("\nratio to OpenSSL (goal), goals met: %zu of %zu\n", met, g_ratios.size());
    for (const auto& r : g_ratios)
        std::printf("  %-24s %5.2f  (%.1f) %s\n", r.name.c_str(), r.ratio, r.goal,
                    r.ratio >= r.goal ? "met" : "MISSED");
    return 0;
}
