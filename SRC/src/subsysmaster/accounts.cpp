// Password checks against the host's user accounts: the shadow entry's
// SHA-512 crypt hash ("$6$") is recomputed and compared.  Other hash kinds
// are not understood and never match.
#include <shadow.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "master.h"
#include "qv/coding.h"
#include "sha512crypt.h"

namespace master {
namespace {

class Sha512 {
  public:
    Sha512() { reset(); }
    void reset() {
        static const uint64_t init[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
                                         0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                                         0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                         0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
        std::memcpy(h_, init, sizeof h_);
        len_ = 0;
        fill_ = 0;
    }
    void update(const void* data, size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        len_ += n;
        while (n > 0) {
            size_t take = std::min(n, sizeof buf_ - fill_);
            std::memcpy(buf_ + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ == sizeof buf_) {
                block(buf_);
                fill_ = 0;
            }
        }
    }
    void final(unsigned char out[64]) {
        uint64_t bits = len_ * 8;
        unsigned char pad = 0x80;
        update(&pad, 1);
        unsigned char zero = 0;
        while (fill_ != 112) update(&zero, 1);
        unsigned char l[16] = {};
        qv::put_be64(l + 8, bits);
        update(l, 16);
        for (int i = 0; i < 8; ++i) qv::put_be64(out + i * 8, h_[i]);
        reset();
    }

  private:
    static uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
    void block(const unsigned char* b) {
        static const uint64_t k[80] = {
            0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL,
            0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
            0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL,
            0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
            0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
            0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
            0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL, 0x2de92c6f592b0275ULL,
            0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
            0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL,
            0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
            0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL,
            0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
            0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL,
            0x92722c851482353bULL, 0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
            0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
            0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
            0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL,
            0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
            0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL,
            0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
            0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL,
            0xc67178f2e372532bULL, 0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
            0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL,
            0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
            0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
            0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
            0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};
        uint64_t w[80];
        for (int i = 0; i < 16; ++i) w[i] = qv::get_be64(b + i * 8);
        for (int i = 16; i < 80; ++i) {
            uint64_t s0 = rotr(w[i - 15], 1) ^ rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
            uint64_t s1 = rotr(w[i - 2], 19) ^ rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64_t a = h_[0], bb = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
                 h = h_[7];
        for (int i = 0; i < 80; ++i) {
            uint64_t S1 = rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41);
            uint64_t ch = (e & f) ^ (~e & g);
            uint64_t t1 = h + S1 + ch + k[i] + w[i];
            uint64_t S0 = rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39);
            uint64_t maj = (a & bb) ^ (a & c) ^ (bb & c);
            uint64_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        h_[0] += a;
        h_[1] += bb;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }
    uint64_t h_[8];
    unsigned char buf_[128];
    uint64_t len_;
    size_t fill_;
};

const char kB64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void b64(std::string& out, unsigned b2, unsigned b1, unsigned b0, int n) {
    unsigned w = (b2 << 16) | (b1 << 8) | b0;
    while (n-- > 0) {
        out.push_back(kB64[w & 0x3f]);
        w >>= 6;
    }
}

bool same(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

}  // namespace

std::string sha512_crypt(const std::string& key, const std::string& setting) {
    if (setting.compare(0, 3, "$6$") != 0) return "";
    std::string rest = setting.substr(3);
    long rounds = 5000;
    bool custom = false;
    if (rest.compare(0, 7, "rounds=") == 0) {
        char* end = nullptr;
        rounds = std::strtol(rest.c_str() + 7, &end, 10);
        if (end == nullptr || *end != '$') return "";
        rest = end + 1;
        rounds = std::max(1000L, std::min(rounds, 999999999L));
        custom = true;
    }
    std::string salt = rest.substr(0, std::min(rest.find('$'), (size_t)16));
    Sha512 ctx;
    unsigned char A[64], B[64], DP[64], DS[64], C[64];
    ctx.update(key.data(), key.size());
    ctx.update(salt.data(), salt.size());
    ctx.update(key.data(), key.size());
    ctx.final(B);
    ctx.update(key.data(), key.size());
    ctx.update(salt.data(), salt.size());
    size_t n;
    for (n = key.size(); n > 64; n -= 64) ctx.update(B, 64);
    ctx.update(B, n);
    for (n = key.size(); n > 0; n >>= 1) {
        if (n & 1)
            ctx.update(B, 64);
        else
            ctx.update(key.data(), key.size());
    }
    ctx.final(A);
    for (size_t i = 0; i < key.size(); ++i) ctx.update(key.data(), key.size());
    ctx.final(DP);
    std::string P;
    for (n = key.size(); n >= 64; n -= 64) P.append(reinterpret_cast<char*>(DP), 64);
    P.append(reinterpret_cast<char*>(DP), n);
    for (int i = 0; i < 16 + A[0]; ++i) ctx.update(salt.data(), salt.size());
    ctx.final(DS);
    std::string S;
    for (n = salt.size(); n >= 64; n -= 64) S.append(reinterpret_cast<char*>(DS), 64);
    S.append(reinterpret_cast<char*>(DS), n);
    std::memcpy(C, A, 64);
    for (long i = 0; i < rounds; ++i) {
        if (i & 1)
            ctx.update(P.data(), P.size());
        else
            ctx.update(C, 64);
        if (i % 3 != 0) ctx.update(S.data(), S.size());
        if (i % 7 != 0) ctx.update(P.data(), P.size());
        if (i & 1)
            ctx.update(C, 64);
        else
            ctx.update(P.data(), P.size());
        ctx.final(C);
    }
    std::string out = "$6$";
    if (custom) out += "rounds=" + std::to_string(rounds) + "$";
    out += salt + "$";
    static const int order[21][3] = {
        {0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},  {47, 5, 26},
        {6, 27, 48},  {28, 49, 7},  {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32},
        {12, 33, 54}, {34, 55, 13}, {56, 14, 35}, {15, 36, 57}, {37, 58, 16}, {59, 17, 38},
        {18, 39, 60}, {40, 61, 19}, {62, 20, 41}};
    for (auto& o : order) b64(out, C[o[0]], C[o[1]], C[o[2]], 4);
    b64(out, 0, 0, C[63], 2);
    std::memset(C, 0, sizeof C);
    std::memset(A, 0, sizeof A);
    std::memset(DP, 0, sizeof DP);
    std::fill(P.begin(), P.end(), '\0');
    return out;
}

bool password_ok(const char* user, const char* pass) {
    if (user == nullptr || pass == nullptr || *user == '\0' || *pass == '\0') return false;
    struct spwd* sp = getspnam(user);
    if (sp == nullptr || sp->sp_pwdp == nullptr) return false;
    std::string stored = sp->sp_pwdp;
    std::string mine = sha512_crypt(pass, stored);
    return !mine.empty() && same(mine, stored);
}

}  // namespace master
