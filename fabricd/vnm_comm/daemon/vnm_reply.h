// Small readers of hardware replies shared by the start-up discovery and the
// communication task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qv/locid.h"
#include "vnm/msg.h"

namespace vnm_reply {

constexpr size_t BPA_HEAD = 2;  // cmd, seq
constexpr size_t CSP_HEAD = 8;  // funcid .. opcode

// Lower-case hexadecimal without prefix, as the log lines show vports.
std::string hex(unsigned v);
// The location of a frame and cage (chip, type, plane and network 0).
loc_id_t at(unsigned frame, unsigned cage);
// Whether a vport's frame answer names a frame a location can hold; one past
// its 12 bits, cut to them, would be another frame's (its boards brought up
// again, its FRUs listed for this vport), so it is logged and names none.
bool frame_fits(unsigned vport, unsigned frame);
// The data bytes of a BPA or service-processor reply behind their command
// head, and how many of them the reply carries; null when none.
const uint8_t* data_of(const MSG* m, size_t head, size_t& n);
// Readies a message for the initialisation task: its type, the location it
// names and the initialisation queue as requester.
MSG* init_msg(MSG* m, uint8_t type, loc_id_t loc);

}  // namespace vnm_reply
