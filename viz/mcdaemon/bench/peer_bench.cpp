// Peer-message conversion (a program, not a test): a 1 MB enumerate
// response from a big-endian peer, cut into fragments, checked, gathered and
// converted (the peer parts here, the client response inside it by the
// conversion library), next to the conversion library's own conversion of a
// client message of the same size; and 1 MB of select-and-monitor handles.
// The ratio of the enumerate response to the library's conversion is last.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mcd_peermsg.h"
#include "qv/coding.h"
#include "wireconv/qv_pmsg.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    const uint32_t n = 52000, rlen = 84 + 20 * n, tlen = rlen + kRespTrailer;
    // The client response in the peer's (big-endian) order, its trailer behind it.
    std::vector<uint8_t> rsp(tlen, 0);
    qv::put_be32(&rsp[0], rlen);
    qv::put_be32(&rsp[4], 9);
    qv::put_be32(&rsp[20], 0xFFFFFFFF);
    qv::put_be32(&rsp[52], rlen);
    qv::put_be32(&rsp[80], n);
    qv::put_be32(&rsp[rlen + 4], 77);
    PeerMsgId id{PEER_RESPONSE, 77, 1, 0, 0};
    std::vector<PeerFrag> frags = peer_build_responses(id, {rsp});
    for (PeerFrag& f : frags) {
        PeerHdr h = peer_header(f.data());
        f[1] = kOrderBig;
        qv::put_be32(&f[4], h.msg_number);
        qv::put_be64(&f[8], h.incarnation);
        qv::put_be16(&f[20], h.frag_number);
        qv::put_be16(&f[22], h.frag_count);
        qv::put_be32(&f[24], h.data_len);
        // The prefix of the one response, in the first fragment.
        if (h.frag_number == 1) qv::put_be32(&f[48], tlen);
    }
    const int reps = 100;
    double peer = 0;
    std::vector<PeerFrag> work;
    for (int r = 0; r < reps; ++r) {
        work = frags;
        auto t0 = std::chrono::steady_clock::now();
        std::vector<const uint8_t*> ptrs;
        std::vector<uint32_t> lens;
        bool swap = false;
        for (PeerFrag& f : work) {
            if (qv_peer_cnv_required(f.data(), &swap) != 0 ||
                qv_convert_peer_pmh(f.data(), static_cast<uint32_t>(f.size()), swap) != 0)
                return 1;
            ptrs.push_back(f.data());
            lens.push_back(static_cast<uint32_t>(f.size()));
        }
        PeerMessage m;
        m.swap = swap;
        if (peer_gather(ptrs, lens, &m) != 0 || peer_convert_message(&m) != 0) return 2;
        if (qv_pmsg_convert_rmccp_response_1(m.data.data() + kRespPrefix, rlen) != 0) return 3;
        peer += since(t0);
    }
    const double peer_mbs = reps * double(tlen) / peer / 1e6;

    std::vector<uint8_t> client(rsp.begin(), rsp.begin() + rlen), cw;
    double lib = 0;
    for (int r = 0; r < reps; ++r) {
        cw = client;
        auto t0 = std::chrono::steady_clock::now();
        if (qv_pmsg_convert_rmccp_response_1(cw.data(), rlen) != 0) return 4;
        lib += since(t0);
    }
    const double lib_mbs = reps * double(rlen) / lib / 1e6;

    // Select-and-monitor handles: 1 MB converted by the peer parts alone.
    std::vector<uint8_t> hs(20 * n, 1);
    PeerMsgId sid{PEER_SAMI_RESPONSE, 78, 1, 0, 0};
    std::vector<PeerFrag> sf = peer_build_sami(sid, PeerSamiBody{}, hs.data(), n, nullptr);
    double sami = 0;
    for (int r = 0; r < reps; ++r) {
        work = sf;
        auto t0 = std::chrono::steady_clock::now();
        std::vector<const uint8_t*> ptrs;
        std::vector<uint32_t> lens;
        for (PeerFrag& f : work) {
            ptrs.push_back(f.data());
            lens.push_back(static_cast<uint32_t>(f.size()));
        }
        PeerMessage m;
        m.swap = true;
        if (peer_gather(ptrs, lens, &m) != 0 || peer_convert_message(&m) != 0) return 5;
        sami += since(t0);
    }
    std::printf("select-and-monitor handles: %.0f MB/s (%u handles, %zu fragments)\n",
                reps * double(hs.size()) / sami / 1e6, n, sf.size());
    std::printf("conversion library, client response of %u bytes: %.0f MB/s\n", rlen, lib_mbs);
    std::printf("peer enumerate response of %u bytes in %zu fragments: %.0f MB/s\n", tlen,
                frags.size(), peer_mbs);
    std::printf("ratio peer / library: %.2f\n", peer_mbs / lib_mbs);
    return 0;
}
