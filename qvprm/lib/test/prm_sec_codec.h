// The test's own encoder of single-cluster datagrams with security
// trailers, written from the trailer layouts (header and trailer in the
// sender's byte order, MsgType big-endian with its tag); signatures are
// msgguard's.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ackrelay/prm.h"
#include "msgguard/msgguard.h"

namespace prmtest {

using Bytes = std::vector<uint8_t>;

inline void put(uint8_t* p, uint64_t v, int n, bool big) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (big ? n - 1 - i : i)));
}
inline uint64_t get(const uint8_t* p, int n, bool big) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * (big ? n - 1 - i : i));
    return v;
}
// Waits for the start of a second, so that a datagram signed a whole number
// of seconds away is checked within the same second.
inline void second_start() {
    for (;;) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        if (tv.tv_usec < 100000) return;
        struct timespec ts {
            0, static_cast<long>(1000000 - tv.tv_usec) * 1000
        };
        nanosleep(&ts, nullptr);
    }
}

inline long now_s() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

struct Seal {
    bool vorn = false;
    bool big = false;
    sec_key_t key = nullptr;
    long age = 0;            // seconds the signing time lies before now
    uint16_t flag = 0x0801;  // MsgFlag
    uint16_t ver = 0;        // MsgVer; 0: the form's own
    int32_t keyver = -99;    // SecKeyVer; -99: the key's
    int tamper = -1;         // a data byte changed after signing
    int sign_len = -1;       // signLength written; -1: the real one
    size_t cut = 0;          // bytes cut off the end
    int src = 2, dst = 1;    // SrcNode, DestNode
    bool whole = false;      // the VORN form over the whole datagram (the setting)
    uint16_t type = PRM_MSG_DATA | PRM_MSG_OOB;
    uint16_t presumed = 0, seq1 = 0, seq2 = 0, conn = 0;
    // After signing: the header's SeqNbr1 and PresumedNxt set to this
    // (a captured DATA re-aimed at another number); -1 none.
    int reaim = -1;
};

// A datagram of node `src` for node `dst` (out-of-band DATA unless said),
// signed as its form says: the header as its sender holds it (MsgType
// without the tag, with the extension bit), the data, the trailer header.
inline Bytes signed_datagram(const std::string& data, const Seal& s) {
    const bool big = s.big;
    const uint16_t type = s.type | PRM_MSG_SECEXT;
    Bytes h(16, 0);
    const int len = 16 + static_cast<int>(data.size()) + (s.vorn ? 20 : 0);
    put(&h[0], type, 2, big);  // as the sender held it when signing
    put(&h[2], static_cast<uint64_t>(len), 2, big);
    put(&h[4], static_cast<uint64_t>(s.src), 2, big);
    put(&h[6], static_cast<uint64_t>(s.dst), 2, big);
    put(&h[8], s.conn, 2, big);
    put(&h[10], s.presumed, 2, big);
    put(&h[12], s.seq1, 2, big);
    put(&h[14], s.seq2, 2, big);
    uint8_t th[12];
    put(th, s.ver != 0 ? s.ver : (s.vorn ? 1 : 2), 2, big);
    put(th + 2, s.flag, 2, big);
    put(th + 4, static_cast<uint32_t>(s.keyver != -99 ? s.keyver : s.key->version), 4, big);
    put(th + 8, static_cast<uint64_t>(now_s() - s.age), 4, big);
    Bytes sig(128);
    int sl = 128;
    if (s.vorn && s.whole) {
        sec_buffer_desc p[3] = {{16, h.data()},
                                {static_cast<int32_t>(data.size()), const_cast<char*>(data.data())},
                                {12, th}};
        if (data.empty()) p[1] = p[2];
        sl = 8;
        EXPECT_EQ(sec_sign_message2_v(s.key, data.empty() ? 2 : 3, p, sig.data(), &sl), 0);
    } else if (s.vorn) {
        uint8_t d18[18];
        memcpy(d18, h.data(), 6);
        memcpy(d18 + 6, th, 12);
        sec_buffer_desc m{18, d18};
        sl = 8;
        EXPECT_EQ(sec_sign_message2(s.key, &m, sig.data(), &sl), 0);
    } else {
        sec_buffer_desc p[3] = {{16, h.data()},
                                {static_cast<int32_t>(data.size()), const_cast<char*>(data.data())},
                                {12, th}};
        EXPECT_EQ(sec_sign_message2_v(s.key, 3, p, sig.data(), &sl), 0);
    }
    // On the wire MsgType is big-endian and tagged.
    put(&h[0], type | (big ? PRM_ENDIAN_BIG : PRM_ENDIAN_LITTLE), 2, true);
    if (s.reaim >= 0) {
        put(&h[10], static_cast<uint16_t>(s.reaim), 2, big);
        put(&h[12], static_cast<uint16_t>(s.reaim), 2, big);
    }
    Bytes b = h;
    b.insert(b.end(), data.begin(), data.end());
    if (s.tamper >= 0) b[16 + static_cast<size_t>(s.tamper)] ^= 0x01;
    b.insert(b.end(), th, th + 12);
    if (!s.vorn) {
        uint8_t l[4];
        put(l, static_cast<uint32_t>(s.sign_len >= 0 ? s.sign_len : sl), 4, big);
        b.insert(b.end(), l, l + 4);
    }
    b.insert(b.end(), sig.begin(), sig.begin() + sl);
    b.resize(b.size() - s.cut);
    return b;
}

inline Bytes plain_datagram(const std::string& data) {
    Bytes b(16, 0);
    put(&b[0], PRM_MSG_DATA | PRM_MSG_OOB | PRM_ENDIAN_LITTLE, 2, true);
    put(&b[2], 16 + data.size(), 2, false);
    put(&b[4], 2, 2, false);
    put(&b[6], 1, 2, false);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace prmtest
