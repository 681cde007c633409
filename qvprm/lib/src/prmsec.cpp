// Message security: the cluster key state that the heartbeat daemon
// distributes, the security trailers of single-cluster datagrams (sealing
// and checking) and the receive check of peer-domain datagrams.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "prm_internal.h"

namespace {

PrmSecStatus_t secNowInfo;
PrmSecStatus_t secPrevInfo;
PrmKeyCache_t hb_secKeys;
// The sequence number of the key state now loaded. It means nothing until prmsec_state_loaded is
// set, because 0 could also be a real sequence number.
uint32_t secIncar = 0;
int prmsec_ever_inited = 0;
int prmsec_state_loaded = 0;

constexpr uint16_t kSecureBit = 0x0001;
constexpr uint16_t kSenderBit = 0x0800;
constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The bytes go through memcpy because p may lie at any alignment; swap is set when they were
// written in the other byte order.
uint16_t rd16(const unsigned char* p, bool swap) {
    uint16_t v;
    memcpy(&v, p, 2);
    return swap ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}
uint32_t rd32(const unsigned char* p, bool swap) {
    uint32_t v;
    memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}
void wr16(unsigned char* p, uint16_t v, bool swap) {
    if (swap) v = static_cast<uint16_t>((v >> 8) | (v << 8));
    memcpy(p, &v, 2);
}
void wr32(unsigned char* p, uint32_t v, bool swap) {
    if (swap) v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// Copies `len` bytes at `off` of the datagram spread over `v`.
bool gather(const struct iovec* v, size_t cnt, size_t off, size_t len, unsigned char* out) {
    for (size_t i = 0; i < cnt && len > 0; ++i) {
        // Buffers that end before the wanted range are skipped and off becomes relative to the
        // next one. With buffers of 16 and 100 bytes, off 20 and len 12, the first is skipped, off
        // becomes 4 and 12 bytes come from the second.
        if (off >= v[i].iov_len) {
            off -= v[i].iov_len;
            continue;
        }
        const size_t take = std::min(len, v[i].iov_len - off);
        memcpy(out, static_cast<const unsigned char*>(v[i].iov_base) + off, take);
        out += take;
        len -= take;
        off = 0;
    }
    // False means the buffers ended before len bytes were found; out may then be partly filled.
    return len == 0;
}

// Whether the sender's byte order (from the raw big-endian MsgType's tag)
// differs from this host's.
bool sender_swapped(uint16_t host_type) {
    const uint16_t tag = host_type & PRM_ENDIAN_MASK;
    // A tag other than PRM_ENDIAN_LITTLE counts as big-endian, so a little-endian host swaps for
    // it and a big-endian host does not.
    return kHostBig ? tag == PRM_ENDIAN_LITTLE : tag != PRM_ENDIAN_LITTLE;
}

void decode_header(struct iovec* v, size_t cnt) {
    struct msghdr mh {};
    mh.msg_iov = v;
    mh.msg_iovlen = cnt;
    DecodeEndianFromMsgTransfer(&mh, nullptr);
}

long now_secs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long>(tv.tv_sec);
}

// Signs (or verifies) the VORN-compatible form: MsgType, Length and SrcNode
// as they stand, then the 12-byte trailer header.
int sign_or_verify_VORN(int verify, sec_key_t key, const unsigned char hdr6[6],
                        unsigned char* trailer) {
    if (key == nullptr || key->length == 0 || key->value == nullptr) {
        prm_dbgf(2, "No security key. Its signature is NIL.\n");
        return -1;
    }
    unsigned char data[18];
    // The signed data is 18 bytes: 6 of the message header and 12 of the trailer header. The
    // payload is not part of this form; only sign_or_verify_whole covers it.
    memcpy(data, hdr6, 6);
    memcpy(data + 6, trailer, kPrmSecTrailerHdr);
    sec_buffer_desc m{18, data};
    int rc;
    if (!verify) {
        int len = 8;
        rc = sec_sign_message2(key, &m, trailer + kPrmSecTrailerHdr, &len);
    } else {
        sec_buffer_desc sig{8, trailer + kPrmSecTrailerHdr};
        rc = sec_verify_message(key, &m, &sig);
    }
    if (rc != 0) prm_dbgf(2, "SignOrVerifyVORN() failed. rc: %d\n", rc);
    return rc;
}

// The whole datagram: its buffers in order, then the trailer header; the
// signature of at most `room` bytes lies at `trailer`+`sig_at` (the Cluster
// form: 16, up to 128 bytes; the VORN-compatible form under the
// whole-datagram setting: 12, 8 bytes).  Signing gives its length.
int sign_or_verify_whole(int verify, sec_key_t key, const struct iovec* v, size_t cnt,
                         unsigned char* trailer, size_t sig_at, int room, int verify_len,
                         int* sign_len) {
    if (key == nullptr || key->length == 0 || key->value == nullptr) {
        prm_dbgf(2, "No security key. Its signature is NIL.\n");
        return -1;
    }
    // There is room for kPrmMaxIov + 2 buffers with data plus the trailer header, which is the
    // most a caller may pass.
    sec_buffer_desc pieces[kPrmMaxIov + 3];
    int n = 0;
    for (size_t i = 0; i < cnt; ++i) {
        // Empty buffers add no bytes to the signed data, so they are left out of the list.
        if (v[i].iov_len == 0) continue;
        pieces[n++] = sec_buffer_desc{static_cast<int32_t>(v[i].iov_len), v[i].iov_base};
    }
    pieces[n++] = sec_buffer_desc{kPrmSecTrailerHdr, trailer};
    int rc;
    if (!verify) {
        // len goes in as the room for the signature and comes back as its real length, which
        // reaches sign_len only on success.
        int len = room;
        rc = sec_sign_message2_v(key, n, pieces, trailer + sig_at, &len);
        if (rc == 0) *sign_len = len;
    } else {
        sec_buffer_desc sig{verify_len, trailer + sig_at};
        rc = sec_verify_message_v(key, n, pieces, &sig);
    }
    if (rc != 0) prm_dbgf(2, "Cluster/SignVerify_message() failed. rc=%d\n", rc);
    return rc;
}

}  // namespace

extern "C" {

// Hands the keys back to the heartbeat client and clears the state. A failed release is only
// logged, and the structs are zeroed either way so that no stale key pointer stays in use. Success
// is 1 here and in prmsec_start, not 0.
int prmsec_end(void) {
    if (pPrmHb->hb_free_security_info_keys != nullptr &&
        pPrmHb->hb_free_security_info_keys(&secPrevInfo, &secNowInfo, &hb_secKeys) != kHbSuccess)
        prm_dbgf(2, "hb_free_security_info_keys() failed, hberr=%d.\n",
                 pPrmHb->hb_get_errno != nullptr ? pPrmHb->hb_get_errno() : 0);
    memset(&secNowInfo, 0, sizeof secNowInfo);
    memset(&secPrevInfo, 0, sizeof secPrevInfo);
    memset(&hb_secKeys, 0, sizeof hb_secKeys);
    return 1;
}

int prmsec_start(void) {
    // Keys from an earlier start must be released before the memsets below wipe the pointers to
    // them.
    if (prmsec_ever_inited) prmsec_end();
    memset(&secNowInfo, 0, sizeof secNowInfo);
    memset(&secPrevInfo, 0, sizeof secPrevInfo);
    memset(&hb_secKeys, 0, sizeof hb_secKeys);
    secIncar = 0;
    prmsec_state_loaded = 0;
    prmsec_ever_inited = 1;
    return 1;
}

// Unlike prmsec_start, this drops the state without calling the heartbeat client, and the next
// fetch starts afresh.
void prmsec_reset_for_tests(void) {
    prmsec_ever_inited = 0;
    prmsec_state_loaded = 0;
    secIncar = 0;
    memset(&secNowInfo, 0, sizeof secNowInfo);
    memset(&secPrevInfo, 0, sizeof secPrevInfo);
    memset(&hb_secKeys, 0, sizeof hb_secKeys);
}

int prmsec_loaded(void) { return prmsec_state_loaded; }

// Compares the daemon's sequence number with the loaded one and reads the full key state only when
// it has changed. The result is 0 when the state is current, or PRM_ENOSEC with the old state
// untouched.
int prmsec_fetch_key_from_hats(PrmCb_t*) {
    if (!prmsec_ever_inited) prmsec_start();
    uint32_t seq = 0;
    if (pPrmHb->hb_get_security_sequence == nullptr ||
        pPrmHb->hb_get_security_sequence(&seq) != kHbSuccess) {
        prm_dbgf(2, "Error on hb_get_security_sequence, hberr=%d\n",
                 pPrmHb->hb_get_errno != nullptr ? pPrmHb->hb_get_errno() : 0);
        return PRM_ENOSEC;
    }
    // The loaded flag is needed beside the number: secIncar starts at 0, so a first sequence
    // number of 0 would otherwise look already loaded.
    if (prmsec_state_loaded && seq == secIncar) return 0;
    prm_dbgf(2, "hb_sec_seq is changed from %d to %d\n", static_cast<int>(secIncar),
             static_cast<int>(seq));
    // The new state is read beside the old one, which stays in force when
    // the read fails (and is tried again at the next datagram).
    PrmSecStatus_t now{}, prev{};
    PrmKeyCache_t cache{};
    if (pPrmHb->hb_get_security_infomation == nullptr ||
        pPrmHb->hb_get_security_infomation(&now, &prev, &cache) != kHbSuccess) {
        prm_dbgf(2, "Error on hb_get_security_info(), hberr=%d\n",
                 pPrmHb->hb_get_errno != nullptr ? pPrmHb->hb_get_errno() : 0);
        return PRM_ENOSEC;
    }
    // The old keys must go before the assignments, because prmsec_end releases and zeroes whatever
    // the globals hold. The assignments then hand the new key pointers over to the globals, which
    // keep them until the next change.
    prmsec_end();
    secNowInfo = now;
    secPrevInfo = prev;
    hb_secKeys = cache;
    // prmsec_find_key looks at no more than 10 slots, and the count is held to the same limit.
    if (hb_secKeys.keyCacheCount > 10) hb_secKeys.keyCacheCount = 10;
    secIncar = seq;
    prmsec_state_loaded = 1;
    prm_dbgf(2, "HATS Security Info changed.\n");
    prm_dbgf(2, "seq=%u securityOn=%d VORN=%d keyver=%d cache=%u\n", seq, secNowInfo.securityOn,
             secNowInfo.VORN_compatible, secNowInfo.key.version, hb_secKeys.keyCacheCount);
    return 0;
}

int prmsec_am_i_secure(PrmCb_t*) { return secNowInfo.securityOn == 1 ? 1 : 0; }

int prmsec_security_status(long* keyversion) {
    // An absent key is reported as version 0.
    if (keyversion != nullptr) *keyversion = secNowInfo.key.length > 0 ? secNowInfo.key.version : 0;
    return secNowInfo.securityOn;
}

int PrmSecStatus(long* keyversion) {
    // The result of the fetch is ignored, so after a failed refresh the caller sees the state that
    // was loaded last.
    prmsec_fetch_key_from_hats(&PrmCb);
    return prmsec_security_status(keyversion);
}

// Slots of length 0 are unused and never match, even if their version does. The result points into
// cache, so it must not be kept across a fetch that may replace the keys.
sec_key_t prmsec_find_key(int32_t keyver, sec_key_desc* cache, int keyCount) {
    for (int i = 0; i < keyCount && i < 10; ++i)
        if (cache[i].length > 0 && cache[i].version == keyver) return &cache[i];
    return nullptr;
}

// Signs the datagram and appends its trailer as one more buffer. The caller must provide a free
// slot at the end of msg_iov and keep trailer alive until the message is sent, since the new
// buffer points into it. On failure MsgType and Length are put back and no buffer is added.
int prmsec_seal_message_HATS(struct msghdr* mh, unsigned char* trailer) {
    if (mh == nullptr || mh->msg_iov == nullptr || mh->msg_iovlen == 0 ||
        mh->msg_iov[0].iov_base == nullptr) {
        prm_dbgf(2, "seal: Unexpected null MsgHdr. Ignored.\n");
        return PRM_EBADMSG;
    }
    auto* h = static_cast<PrmHdr_t*>(mh->msg_iov[0].iov_base);
    if (h->MsgType & PRM_MSG_SECEXT) {
        prm_dbgf(2, "The msg is already extened. Ignored.\n");
        return PRM_EBADMSG;
    }
    sec_key_t key = &secNowInfo.key;
    const bool vorn = secNowInfo.VORN_compatible != 0;
    // The VORN trailer counts in the signed 16-bit Length: past its limit the
    // receiver would read a negative length and refuse every copy.
    if (vorn && h->Length > kPrmMaxLength - kPrmSecVornTrailer) {
        prm_dbgf(2, "seal: Length %d leaves no room for the trailer.\n", h->Length);
        return PRM_ENOSEC;
    }
    // The trailer header is written in host order; the receiver works out from the byte-order tag
    // in MsgType whether to swap it. Bytes 0-1 hold the format version, 2-3 the flags, 4-7 the key
    // version and 8-11 the time.
    wr16(trailer + 2, kSenderBit | kSecureBit, false);
    wr32(trailer + 4, static_cast<uint32_t>(key->version), false);
    wr32(trailer + 8, static_cast<uint32_t>(now_secs()), false);
    // The mark and, in the VORN form, the larger Length must be set before signing, because the
    // signature covers the header as it will be sent.
    h->MsgType |= PRM_MSG_SECEXT;
    int rc;
    size_t tlen;
    if (vorn) {
        wr16(trailer, 1, false);
        h->Length = static_cast<int16_t>(h->Length + kPrmSecVornTrailer);
        if (PrmSecWhole) {
            int len = 0;
            rc = sign_or_verify_whole(0, key, mh->msg_iov, mh->msg_iovlen, trailer,
                                      kPrmSecTrailerHdr, 8, 0, &len);
        } else {
            unsigned char hdr6[6];
            memcpy(hdr6, h, 6);
            rc = sign_or_verify_VORN(0, key, hdr6, trailer);
        }
        if (rc != 0) h->Length = static_cast<int16_t>(h->Length - kPrmSecVornTrailer);
        tlen = kPrmSecVornTrailer;
    } else {
        wr16(trailer, 2, false);
        int len = 0;
        rc = sign_or_verify_whole(0, key, mh->msg_iov, mh->msg_iovlen, trailer, 16, kPrmSecMaxSig,
                                  0, &len);
        // The signature length at bytes 12-15 is not among the signed bytes, which end at 12, so
        // it can be filled in once the signature exists.
        if (rc == 0) wr32(trailer + 12, static_cast<uint32_t>(len), false);
        tlen = 16 + static_cast<size_t>(len);
    }
    if (rc != 0) {
        h->MsgType &= static_cast<PrmMsgType_t>(~PRM_MSG_SECEXT);
        return PRM_ENOSEC;
    }
    mh->msg_iov[mh->msg_iovlen++] = iovec{trailer, tlen};
    prm_dbgf(5, "seal: keyver=%d, time=%d, xsum=%8.8x%8.8x\n", key->version,
             static_cast<int>(rd32(trailer + 8, false)), rd32(trailer + (vorn ? 12 : 16), true),
             rd32(trailer + (vorn ? 16 : 20), true));
    return 0;
}

// Checks a received datagram and returns 0 with the payload length in data_len, or an error code.
// The trailer is located and checked on the raw bytes, as the signature covers them in the
// sender's order. Past the first test, each path converts the header with decode_header before
// returning, so callers find it in host order even for a refused message.
int prmsec_unseal_message_HATS(int am_i_secure, struct iovec* v, int cnt_in, size_t received,
                               int* data_len) {
    const size_t cnt = static_cast<size_t>(cnt_in);
    if (v == nullptr || cnt == 0 || v[0].iov_base == nullptr || v[0].iov_len < 16) {
        prm_dbgf(2, "unseal: Unexpected null MsgHdr. Ignored.\n");
        return PRM_EBADMSG;
    }
    auto* h = static_cast<PrmHdr_t*>(v[0].iov_base);
    const uint16_t raw_type = ntohs(h->MsgType);
    const bool swap = sender_swapped(raw_type);
    // The header is still raw here, so Length is read through swap; after decode_header h->Length
    // can be used directly.
    const int len = static_cast<int16_t>(rd16(reinterpret_cast<unsigned char*>(h) + 2, swap));
    const bool ext = (raw_type & PRM_MSG_SECEXT) != 0;
    const bool vorn = secNowInfo.VORN_compatible != 0;
    auto plain_length = [&](int l) {
        // Length counts the 16-byte header, so a Length of 116 gives 100 bytes of data. Testing it
        // against received keeps the payload inside what has arrived.
        if (l < 16 || static_cast<size_t>(l) > received) {
            prm_dbgf(2, "PrmRecvMsg: length out of range\n");
            return PRM_EBADMSG;
        }
        *data_len = l - 16;
        return 0;
    };
    if (!am_i_secure) {
        decode_header(v, cnt);
        if (!ext) {
            prm_dbgf(10, "Received a plain msg. Accepted.\n");
            return plain_length(h->Length);
        }
        prm_dbgf(2, "I'm not in secure mode, but received the secure msg. The msg is accepted.\n");
        h->MsgType &= static_cast<PrmMsgType_t>(~PRM_MSG_SECEXT);
        // The VORN form counts its trailer in Length; it goes when it is there.
        if (vorn && h->Length >= 16 + kPrmSecVornTrailer &&
            static_cast<size_t>(h->Length) <= received)
            h->Length = static_cast<int16_t>(h->Length - kPrmSecVornTrailer);
        return plain_length(h->Length);
    }
    if (!ext) {
        prm_dbgf(2, "Msg is not extended but expected\n");
        decode_header(v, cnt);
        return PRM_ENOTSECURE;
    }
    // Locate the trailer inside the received bytes.
    unsigned char trailer[kPrmSecMaxTrailer];
    size_t toff = 0;
    int sign_len = 0;
    bool located = false;
    if (vorn) {
        // In the VORN form Length includes the trailer, which is therefore the last part of the
        // first len bytes.
        if (len >= 16 + kPrmSecVornTrailer && static_cast<size_t>(len) <= received) {
            toff = static_cast<size_t>(len) - kPrmSecVornTrailer;
            located = gather(v, cnt, toff, kPrmSecVornTrailer, trailer);
        }
    } else if (len < 16 || static_cast<size_t>(len) >= received) {
        prm_dbgf(2, "locate_trailer: Length is out-of-bound\n");
    } else if (static_cast<size_t>(len) + 16 <= received) {
        // In the Cluster form Length leaves the trailer out, so it starts at len. With len 100 and
        // 148 bytes received, its fixed part takes 100 to 115 and the signature may have at most
        // 32 bytes.
        toff = static_cast<size_t>(len);
        gather(v, cnt, toff, 16, trailer);
        sign_len = static_cast<int32_t>(rd32(trailer + 12, swap));
        // sign_len comes from the sender. It must be positive and within kPrmSecMaxSig before the
        // cast and the copy, or the copy could run past the trailer array.
        located = sign_len > 0 && sign_len <= kPrmSecMaxSig &&
                  toff + 16 + static_cast<size_t>(sign_len) <= received &&
                  gather(v, cnt, toff + 16, static_cast<size_t>(sign_len), trailer + 16);
    }
    if (!located) {
        prm_dbgf(2, "The msg is too small or bad for trailer. Ignore.\n");
        decode_header(v, cnt);
        return PRM_EBADSIG;
    }
    const uint16_t msg_ver = rd16(trailer, swap);
    const uint16_t msg_flag = rd16(trailer + 2, swap);
    const auto key_ver = static_cast<int32_t>(rd32(trailer + 4, swap));
    const uint32_t msg_time = rd32(trailer + 8, swap);
    auto refuse = [&](int code) {
        decode_header(v, cnt);
        return code;
    };
    if (!(msg_flag & kSecureBit)) {
        prm_dbgf(2, "Msg is not secure but extended. Dropped it.\n");
        return refuse(PRM_ENOTSECURE);
    }
    // The sealing side writes version 1 for VORN and 2 for Cluster; higher versions are accepted
    // in both forms.
    if ((vorn && msg_ver == 0) || (!vorn && msg_ver < 2)) {
        prm_dbgf(2, "Msg version(%d) is not supported.\n", msg_ver);
        return refuse(PRM_EBADSIG);
    }
    // The difference is signed, so the limit works both ways: a stamp 30 seconds ahead gives 30
    // and one 30 seconds old gives -30. The clocks of the nodes must therefore agree to within
    // kPrmSecMaxAge.
    const long age = static_cast<long>(msg_time) - now_secs();
    if (age > kPrmSecMaxAge || age < -kPrmSecMaxAge) {
        prm_dbgf(2, "The age of msg is %d secs and over %d secs. Dropped it.\n",
                 static_cast<int>(age), kPrmSecMaxAge);
        return refuse(PRM_ETOOOLD);
    }
    sec_key_t key = &secNowInfo.key;
    if (key->version != key_ver && hb_secKeys.keyCacheCount > 0) {
        // A sender may still be using another key version while a key change spreads, so the cache
        // is searched for the version named in the trailer.
        key = prmsec_find_key(key_ver, hb_secKeys.keyCache,
                              static_cast<int>(hb_secKeys.keyCacheCount));
        if (key == nullptr) {
            prm_dbgf(2, "Key ver %d not found.\n", key_ver);
            return refuse(PRM_ENOKEY);
        }
    }
    // The header as its sender signed it: MsgType in the sender's order
    // without the byte-order tag.
    const uint16_t saved_type = h->MsgType;
    const uint16_t pre =
        static_cast<uint16_t>((raw_type | (vorn ? 0 : PRM_MSG_SECEXT)) & ~PRM_ENDIAN_MASK);
    // The header is changed in place because the signature check reads it from the datagram buffer
    // itself.
    wr16(reinterpret_cast<unsigned char*>(&h->MsgType), pre, swap);
    int rc;
    if (vorn && !PrmSecWhole) {
        unsigned char hdr6[6];
        memcpy(hdr6, h, 6);
        rc = sign_or_verify_VORN(1, key, hdr6, trailer);
    } else {
        // The signed buffers end where the trailer begins.
        struct iovec cut[kPrmMaxIov + 2];
        // With toff 120 and buffers of 16 and 200 bytes, cut holds 16 and 104 bytes. The trailer
        // header is left out here because sign_or_verify_whole adds it from its own copy.
        size_t left = toff, n = 0;
        for (size_t i = 0; i < cnt && left > 0; ++i) {
            const size_t take = std::min(left, v[i].iov_len);
            cut[n++] = iovec{v[i].iov_base, take};
            left -= take;
        }
        rc = vorn ? sign_or_verify_whole(1, key, cut, n, trailer, kPrmSecTrailerHdr, 8, 8, nullptr)
                  : sign_or_verify_whole(1, key, cut, n, trailer, 16, kPrmSecMaxSig, sign_len,
                                         nullptr);
    }
    // The received MsgType, tag included, must be back before decode_header, which is given the
    // header as it arrived.
    h->MsgType = saved_type;
    decode_header(v, cnt);
    if (rc != 0) {
        prm_dbgf(2, "checksum of the msg incorrect. Dropped it.\n");
        return PRM_EBADSIG;
    }
    // Only the VORN form counted its trailer in Length, so only there is it taken off; data_len
    // then covers the payload alone in both forms.
    if (vorn) h->Length = static_cast<int16_t>(h->Length - kPrmSecVornTrailer);
    h->MsgType &= static_cast<PrmMsgType_t>(~PRM_MSG_SECEXT);
    prm_dbgf(5, "signed (%s) msg verified\n",
             vorn ? (PrmSecWhole ? "VORN, whole datagram" : "VORN") : "Cluster");
    *data_len = h->Length - 16;
    return 0;
}

// Unlike the single-cluster check, this reports errors through PrmErrno, returning -1, or
// PRM_SECERR for a datagram marked as secured. On success the caller gets the decoded trailer and
// the sender's token; Length still includes the trailer.
int prmsec_unseal_message_DRC(struct iovec* v, size_t cnt, size_t received,
                              PrmDRCTrailer_t* trailer, int* pToken) {
    if (v == nullptr || cnt == 0 || v[0].iov_base == nullptr || v[0].iov_len < 16) {
        prm_dbgf(2, "unsealDRC: Unexpected null MsgHdr. Ignored.\n");
        PrmErrno = PRM_EBADMSG;
        return -1;
    }
    auto* h = static_cast<PrmHdr_t*>(v[0].iov_base);
    const uint16_t raw_type = ntohs(h->MsgType);
    // Read before decode_header converts the header, as the trailer bytes are decoded later in the
    // sender's order.
    const bool big = (raw_type & PRM_ENDIAN_MASK) != PRM_ENDIAN_LITTLE;
    if (raw_type & PRM_MSG_SECEXT) {
        prm_dbgf(2, "unsealDRC: msg is secure - not supported.\n");
        PrmErrno = PRM_ESECURE;
        return PRM_SECERR;
    }
    prm_dbgf(10, "unsealDRC: Received an unsecured message.\n");
    decode_header(v, cnt);
    unsigned char raw[kPrmDRCTrailerSize];
    // The trailer is the last kPrmDRCTrailerSize bytes within Length. The lower bound comes first,
    // so the subtraction cannot go below the 16-byte header.
    if (h->Length < 16 + kPrmDRCTrailerSize || static_cast<size_t>(h->Length) > received ||
        !gather(v, cnt, static_cast<size_t>(h->Length) - kPrmDRCTrailerSize, sizeof raw, raw)) {
        prm_dbgf(2, "The msg is too small for trailer. Ignore.\n");
        PrmErrno = PRM_EBADMSG;
        return -1;
    }
    PrmDRCDecodeTrailer(raw, big, trailer);
    int token = 0;
    // The sender must map to a token and that token to a known node. pToken is written only after
    // both succeed, while trailer is already filled when they fail.
    if (PrmCb.GetTokenFn == nullptr || PrmCb.GetTokenFn(&trailer->SrcNodeID, &token) != 0 ||
        PrmGetDRCNodeCB(token) == nullptr) {
        prm_dbgf(2, "Bad source Node ID. Ignore.\n");
        PrmErrno = PRM_EBADMSG;
        return -1;
    }
    *pToken = token;
    return 0;
}

}  // extern "C"
