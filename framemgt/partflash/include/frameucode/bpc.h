// BPA pass-through commands as the frame classes and the two programs send
// them (to a vport and cage, with data), and the BPA's FRU list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class HwServrComm;

struct BpcReply {
    // The BPC's return code (0 good), or a 12xx code of the client.
    int rc = 0;
    // The client's whole reply payload: return code, sequence byte, data.
    std::vector<uint8_t> payload;
    const uint8_t* data() const { return payload.size() > 2 ? payload.data() + 2 : nullptr; }
    size_t data_size() const { return payload.size() > 2 ? payload.size() - 2 : 0; }
};

// One command; the client's reply is released before it returns.
BpcReply bpc_command(HwServrComm& comm, unsigned long vport, uint8_t cage,
                     const std::vector<uint8_t>& cmd);

struct FruListEntry {
    uint8_t cage;
    uint8_t id;
};
// The FRUs of a FRU-list answer (0x35): groups of a count byte m, the cage
// and m - 1 FRU ids, id 0 an empty slot (left out).  A group that runs past
// the data, or whose count is 0, ends the list unread: `*bad_at` is then its
// offset (else -1).
std::vector<FruListEntry> parse_fru_list(const uint8_t* data, size_t size, long* bad_at);
