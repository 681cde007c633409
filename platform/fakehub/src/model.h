// The fake hub's resource model at work: selection strings compiled and
// evaluated with the node utilities' expression language against the
// model's rows, and the answers to enumerate and the queries laid out.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"
#include "wire.h"

namespace fakehub {

// Error numbers the model answers with (the daemon's own; the client only
// carries them to the caller in the response's error block).
inline constexpr uint32_t kNoClass = 0x10002;
inline constexpr uint32_t kNoResource = 0x10003;
inline constexpr uint32_t kBadSelection = 0x10004;

inline constexpr uint32_t kEnumerate = 0x00000009;
inline constexpr uint32_t kQueryPSelect = 0x8800000A;
inline constexpr uint32_t kQueryDSelect = 0x0800000B;
inline constexpr uint32_t kQueryPHandle = 0x8000000C;
inline constexpr uint32_t kQueryDHandle = 0x0000000D;
inline constexpr uint32_t kClassQueryP = 0x0400000E;
inline constexpr uint32_t kClassQueryD = 0x0400000F;

bool is_model_command(uint32_t code);

// The responses to one model command (`cmd` is the whole command in the
// group's byte order `o`), in order; the last one carries the last bit.
// In an ordered group the first command's targets hold for the whole group:
// `first` (or null) is that command, whose class and selection stand in for
// the ones a later command leaves out (-1).
std::vector<Response> model_answer(const Scenario& sc, Order o, const uint8_t* cmd, size_t len,
                                   const uint8_t* first = nullptr, size_t first_len = 0);

}  // namespace fakehub
