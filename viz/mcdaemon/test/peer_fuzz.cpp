// One peer message as it may arrive (libFuzzer): the first byte chooses the
// kind and whether the sender's order differs, the rest is the message's
// data; it is converted in a block of its exact size, then the same bytes
// go through the header check and gathering as one fragment.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mcd_peermsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    PeerMessage m;
    m.hdr.kind = static_cast<uint8_t>(1 + (data[0] & 3));
    m.swap = (data[0] & 4) != 0;
    m.data.assign(data + 1, data + size);
    m.data.shrink_to_fit();
    if (m.hdr.kind == PEER_SAMI_RESPONSE || m.hdr.kind == PEER_COMMAND) {
        m.handle_count = static_cast<uint32_t>((size - 1) / 24);
        m.handles.assign(data + 1, data + 1 + m.handle_count * 24);
        m.handles.shrink_to_fit();
    }
    peer_convert_message(&m);

    std::vector<uint8_t> frag(data + 1, data + size);
    frag.shrink_to_fit();
    bool swap = false;
    if (frag.size() >= kPeerHeaderSize && qv_peer_cnv_required(frag.data(), &swap) == 0 &&
        qv_convert_peer_pmh(frag.data(), static_cast<uint32_t>(frag.size()), swap) == 0) {
        PeerMessage g;
        g.swap = swap;
        if (peer_gather({frag.data()}, {static_cast<uint32_t>(frag.size())}, &g) == 0)
            peer_convert_message(&g);
    }
    return 0;
}
