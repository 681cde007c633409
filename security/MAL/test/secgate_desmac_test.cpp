// DES message authentication: generated keys, trailers checked against
// OpenSSL (an oracle only), the refusals of process, and traces that hold
// no key or trailer bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/md5.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"
#include "sec_error_util.h"
#include "sec_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const sec_buffer_desc& b) {
    auto* p = static_cast<const uint8_t*>(b.value);
    return Bytes(p, p + b.length);
}

// A buffer the library filled, released at the end of the scope. Copying one Owned into another
// would release the bytes twice; copying it into a plain sec_buffer_desc, as the case table below
// does, only borrows them.
struct Owned : sec_buffer_desc {
    Owned() : sec_buffer_desc{0, nullptr} {}
    ~Owned() { sec_release_buffer(this); }
};

// The trailer as OpenSSL computes it: DES-CBC from a zero chaining value
// over MD5(message) followed by the key.
Bytes oracle_trailer(const Bytes& key, const Bytes& message) {
    // 16 digest bytes and 8 key bytes make exactly three DES blocks, so no padding arises and the
    // trailer is 24 bytes whatever the message size.
    uint8_t block[24];
    MD5(message.data(), message.size(), block);
    memcpy(block + 16, key.data(), 8);
    DES_cblock k;
    memcpy(k, key.data(), 8);
    DES_key_schedule ks;
    // Unchecked, so OpenSSL takes the key as it is and leaves parity and weakness to the code
    // under test.
    DES_set_key_unchecked(&k, &ks);
    DES_cblock iv{};
    Bytes out(24);
    DES_ncbc_encrypt(block, out.data(), 24, &ks, &iv, DES_ENCRYPT);
    return out;
}

// Borrows the vector's bytes: the vector must outlive the result and must not be resized while it
// is in use.
sec_buffer_desc view(Bytes& b) { return {int32_t(b.size()), b.data()}; }

TEST(SecgateDesKeys, ParityAndWeakKeysAgreeWithOpenssl) {
    for (int v = 0; v < 256; ++v) {
        uint8_t ours[8], theirs[8];
        memset(ours, v, 8);
        memset(theirs, v, 8);
        sec__des_fix_key_parity(ours);
        DES_set_odd_parity(reinterpret_cast<DES_cblock*>(theirs));
        ASSERT_EQ(ours[0], theirs[0]) << v;
        EXPECT_EQ(sec__des_check_key_parity(ours), 1);
        // Clearing the low bit undoes the parity fix, so the expected answer is the parity of the
        // other seven bits: 0x02 has one bit set and passes, 0x06 has two and fails.
        EXPECT_EQ(sec__des_check_key_parity(reinterpret_cast<uint8_t*>(memset(ours, v & 0xFE, 8))),
                  __builtin_popcount(v & 0xFE) & 1);
    }
    uint8_t zero[8] = {};
    sec__des_fix_key_parity(zero);
    EXPECT_EQ(zero[0], 0x01);
    EXPECT_EQ(sec__des_is_weak_key(zero), 1);  // eight 0x01 bytes
    // Every 8-byte value OpenSSL calls weak, with any low bits, is ours too.
    const uint8_t seeds[] = {0x00, 0x01, 0x0E, 0x1F, 0xE0, 0xF1, 0xFE};
    int weak = 0;
    for (uint8_t a : seeds)
        for (uint8_t b : seeds)
            for (uint8_t c : seeds)
                for (uint8_t d : seeds) {
                    // Each half repeats a pair of bytes, the shape that weak and semi-weak DES
                    // keys have, such as 1F E0 1F E0 0E F1 0E F1. The seeds give 7^4 = 2401 keys,
                    // most of them ordinary, so a key wrongly called weak shows up as well.
                    uint8_t k[8] = {a, b, a, b, c, d, c, d};
                    sec__des_fix_key_parity(k);
                    const bool openssl = DES_is_weak_key(reinterpret_cast<const_DES_cblock*>(k));
                    EXPECT_EQ(sec__des_is_weak_key(k), openssl ? 1 : 0);
                    weak += openssl;
                }
    // Proves that the loop met weak keys at all; otherwise the comparison could pass on ordinary
    // keys alone.
    EXPECT_GT(weak, 0);
}

TEST(SecgateDesKeys, GeneratedKeysAreOddParityAndNeverWeak) {
    std::set<Bytes> seen;
    for (int i = 0; i < 3000; ++i) {
        Owned key;
        ASSERT_EQ(sec_generate_key(&key), 0);
        ASSERT_EQ(key.length, 8);
        DES_cblock k;
        memcpy(k, key.value, 8);
        EXPECT_EQ(DES_check_key_parity(&k), 1);
        EXPECT_FALSE(DES_is_weak_key(&k));
        seen.insert(bytes_of(key));
    }
    // The set drops duplicates, so one repeated key lowers the size. With 56 free bits in a DES
    // key, 3000 random ones collide with a chance of about 6 in 10^11.
    EXPECT_EQ(seen.size(), 3000u);
    EXPECT_EQ(sec_generate_key(nullptr), SEC_S_ARGS_ERR);
    EXPECT_EQ(sectest::lastError().num, 3);
}

TEST(SecgateDesMac, TrailersEqualTheOracle) {
    // 63, 64 and 65 lie around MD5's 64-byte block, and the largest size spans many blocks.
    for (size_t size : {1u, 7u, 8u, 63u, 64u, 65u, 1000u, 100000u}) {
        SCOPED_TRACE(size);
        Owned key;
        ASSERT_EQ(sec_generate_key(&key), 0);
        Bytes message(size);
        // 131 is odd, so the bytes repeat only after 256 positions, and the size shifts the
        // pattern from one message to the next.
        for (size_t i = 0; i < size; ++i) message[i] = uint8_t(i * 131 + size);
        sec_buffer_desc m = view(message);
        Owned trailer;
        ASSERT_EQ(sec_prepare_message(&key, SEC_F_INTEGRITY, &m, &trailer), 0);
        EXPECT_EQ(bytes_of(trailer), oracle_trailer(bytes_of(key), message));
        EXPECT_EQ(sec_process_message(&key, SEC_F_INTEGRITY, &m, &trailer), 0);
        // Other flag bits ride along unnoticed.
        EXPECT_EQ(sec_process_message(&key, SEC_F_INTEGRITY | 0x1, &m, &trailer), 0);
    }
}

TEST(SecgateDesMac, RefusalsGiveTheirCodeAndMessage) {
    Owned key, other;
    ASSERT_EQ(sec_generate_key(&key), 0);
    ASSERT_EQ(sec_generate_key(&other), 0);
    Bytes message{'h', 'e', 'l', 'l', 'o', ' ', 'n', 'o', 'd', 'e'};
    sec_buffer_desc m = view(message);
    Owned trailer;
    ASSERT_EQ(sec_prepare_message(&key, SEC_F_INTEGRITY, &m, &trailer), 0);
    const Bytes good = bytes_of(trailer);

    Bytes k7 = bytes_of(key);
    k7.pop_back();
    Bytes even = bytes_of(key);
    // One flipped bit turns an odd-parity byte even.
    even[3] ^= 1;
    Bytes changed = message;
    changed[4] ^= 0x20;
    Bytes short_trailer(good.begin(), good.end() - 1);
    Bytes last_block = good;
    // Byte 20 lies in the third block (16 to 23). CBC decryption garbles that block alone, so the
    // digest half stays right and only the key comparison can fail.
    last_block[20] ^= 1;  // decrypts into the key half
    Bytes first_block = good;
    // A change in the first block garbles bytes 0 to 7 and flips one bit of byte 10, all within
    // the digest. A change in bytes 8 to 15 would reach the key half too.
    first_block[2] ^= 1;  // into the digest
    struct Case {
        const char* name;
        sec_buffer_desc key;
        uint32_t flags;
        sec_buffer_desc message;
        sec_buffer_desc trailer;
        int rc;
        // Expected message number; -1 leaves it unchecked.
        int msg;
    };
    auto t = [](Bytes& b) { return view(b); };
    Bytes g = good;
    // Some rows also fix the order of the checks. Another key spoils both halves of the trailer
    // yet must give 46, so the key half is judged before the digest. The 7-byte key comes without
    // a trailer and must give 43, so the key is judged before the trailer.
    const Case cases[] = {
        {"other key", other, SEC_F_INTEGRITY, m, t(g), SEC_S_DES_SIGN_ERR, 46},
        {"message changed in one byte", key, SEC_F_INTEGRITY, t(changed), t(g), SEC_S_DES_SIGN_ERR,
         47},
        {"trailer's last block changed", key, SEC_F_INTEGRITY, m, t(last_block), SEC_S_DES_SIGN_ERR,
         46},
        {"trailer's first block changed", key, SEC_F_INTEGRITY, m, t(first_block),
         SEC_S_DES_SIGN_ERR, 47},
        {"23-byte trailer", key, SEC_F_INTEGRITY, m, t(short_trailer), SEC_S_BUFFER_ERR, 45},
        {"no trailer", key, SEC_F_INTEGRITY, m, {24, nullptr}, SEC_S_BUFFER_ERR, 45},
        {"7-byte key", t(k7), SEC_F_INTEGRITY, m, {0, nullptr}, SEC_S_NOT_DES_KEY, 43},
        {"even parity", t(even), SEC_F_INTEGRITY, m, t(g), SEC_S_NOT_DES_KEY, 43},
        {"no level", key, 0, m, t(g), SEC_S_ARGS_ERR, 3},
        {"both levels", key, SEC_F_INTEGRITY | SEC_F_PRIVACY, m, t(g), SEC_S_ARGS_ERR, 3},
        {"message without bytes", key, SEC_F_INTEGRITY, {5, nullptr}, t(g), SEC_S_ARGS_ERR, 3},
        {"empty message", key, SEC_F_INTEGRITY, {0, nullptr}, {0, nullptr}, 0, -1},
        {"the other level", key, SEC_F_PRIVACY, m, {0, nullptr}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the last error, so a number left by the case before cannot satisfy this one.
        cu_set_no_error_1();
        Case x = c;
        EXPECT_EQ(sec_process_message(&x.key, x.flags, &x.message, &x.trailer), c.rc);
        if (c.msg >= 0) {
            EXPECT_EQ(sectest::lastError().num, c.msg);
        }
    }
    EXPECT_EQ(sec_process_message(nullptr, SEC_F_INTEGRITY, &m, &trailer), SEC_S_ARGS_ERR);
    EXPECT_EQ(sec_process_message(&key, SEC_F_INTEGRITY, &m, nullptr), SEC_S_ARGS_ERR);

    // Prepare makes no trailer for an empty message or the other level, and
    // refuses what process refuses.
    const std::pair<uint32_t, sec_buffer_desc> nothing_to_sign[] = {
        {SEC_F_PRIVACY, m}, {SEC_F_INTEGRITY, sec_buffer_desc{0, nullptr}}};
    for (auto [flags, msg] : nothing_to_sign) {
        int stale = 0;
        // Starts with junk so the checks below show that prepare itself empties the result. The
        // old value points at a local int, so prepare must overwrite it and not release it.
        sec_buffer_desc out{99, &stale};
        EXPECT_EQ(sec_prepare_message(&key, flags, &msg, &out), 0);
        EXPECT_EQ(out.length, 0);
        EXPECT_EQ(out.value, nullptr);
    }
    sec_buffer_desc out{0, nullptr}, k7b = view(k7);
    EXPECT_EQ(sec_prepare_message(&k7b, SEC_F_INTEGRITY, &m, &out), SEC_S_NOT_DES_KEY);
    EXPECT_EQ(sectest::lastError().num, 43);
    EXPECT_EQ(sec_prepare_message(&key, 0, &m, &out), SEC_S_ARGS_ERR);
    // The text must name the routine that was called, here prepare and not process.
    EXPECT_NE(sectest::lastError().text.find("sec_prepare_message"), std::string::npos);
}

// Traces at the highest levels name the routines and never hold a key or
// a trailer.
TEST(SecgateDesMac, TracesHoldNoKeysOrTrailers) {
    char dir[] = "/tmp/secgate_desXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string trc = std::string(dir) + "/sea.trc";
    ASSERT_EQ(tr_set_filename_1(trc.c_str()), 0);
    sec__cts_init();  // registers "_SEA"
    ASSERT_EQ(tr_set_trace_levels_1("_SEA:API=8,_SEA:Buffer=8,_SEA:Info=8,_SEA:Errors=8"), 0);
    Owned key, trailer;
    ASSERT_EQ(sec_generate_key(&key), 0);
    Bytes message(40, 'm');
    sec_buffer_desc m = view(message);
    ASSERT_EQ(sec_prepare_message(&key, SEC_F_INTEGRITY, &m, &trailer), 0);
    ASSERT_EQ(sec_process_message(&key, SEC_F_INTEGRITY, &m, &trailer), 0);
    // Tracing is turned off and flushed before ringdump, a separate program, reads the file.
    tr_set_trace_levels_1("_SEA:API=0,_SEA:Buffer=0,_SEA:Info=0,_SEA:Errors=0");
    tr_flush_1();
    auto r = qvtest::run({qvtest::bin("ringdump"), trc});
    ASSERT_EQ(r.status, 0) << r.err;
    // Shows that the trace did record the calls; an empty one would pass the searches below
    // without proving anything.
    EXPECT_NE(r.out.find("sec_process_message"), std::string::npos) << r.out;
    auto hex_absent = [&](const Bytes& b) {
        // Slides a window of four bytes, so a partial leak is found at any offset: an 8-byte key
        // gives 5 windows, a 24-byte trailer 21.
        for (size_t at = 0; at + 4 <= b.size(); ++at) {
            char hex[9];
            snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[at], b[at + 1], b[at + 2], b[at + 3]);
            EXPECT_EQ(r.out.find(hex), std::string::npos) << hex << "\n" << r.out;
        }
    };
    hex_absent(bytes_of(key));
    hex_absent(bytes_of(trailer));
    tr_set_filename_1(nullptr);
    qvtest::shell(std::string("rm -rf ") + dir);
}

}  // namespace
