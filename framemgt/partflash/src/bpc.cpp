#include "frameucode/bpc.h"

#include "frameconn/HwServrComm.h"

BpcReply bpc_command(HwServrComm& comm, unsigned long vport, uint8_t cage,
                     const std::vector<uint8_t>& cmd) {
    BpcReply r;
    const unsigned char* d = comm.retriveBpaPassThruCmd(&r.rc, vport, cage, true, cmd.data(),
                                                        static_cast<uint16_t>(cmd.size()));
    if (d != nullptr && comm.getPayload() != nullptr)
        r.payload.assign(comm.getPayload(), comm.getPayload() + comm.getPayloadLength());
    comm.deletePayload();
    return r;
}

std::vector<FruListEntry> parse_fru_list(const uint8_t* data, size_t size, long* bad_at) {
    std::vector<FruListEntry> out;
    *bad_at = -1;
    size_t at = 0;
    while (at < size) {
        const size_t m = data[at];
        if (m == 0 || at + 1 + m > size) {
            *bad_at = static_cast<long>(at);
            break;
        }
        const uint8_t cage = data[at + 1];
        for (size_t i = 2; i <= m; ++i)
            if (data[at + i] != 0) out.push_back({cage, data[at + i]});
        at += m + 1;
    }
    return out;
}
