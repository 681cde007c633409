// Readers of the VPD images the hardware returns: the MTMS of a frame or
// chassis and of a CEC, the power FRU image with its masked checksum and
// the tagged image of switch boards, risers and adapters.  The images come
// from outside, so every read stays inside the image given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "partdata/vpd_records.h"

namespace vpdimg {

// Size of a full FRU image.
constexpr size_t IMAGE_SIZE = 256;
// The readers' results.
constexpr int NO_VPD = -1;
constexpr int BAD_CHECKSUM = -2;

// Where the readers' trace lines go (entity, source line, text); null
// drops them.
using TraceFn = void (*)(const char* entity, unsigned line, const char* text);
void setTrace(TraceFn fn);

// Frame or chassis MTMS (15 bytes): type-model 0-7, serial 8-14.
int getMtms(const uint8_t* data, size_t len, mtms& ts);
// CEC MTMS (16 bytes): type-model 0-7, serial 9-15.
int getCECMtms(const uint8_t* data, size_t len, mtms& ts);
// Power FRU (256 bytes): 0, NO_VPD or BAD_CHECKSUM; the fields are filled
// whatever the checksum says.
int getPowerFru(const uint8_t* data, size_t len, fru_stanza& fru);
// Tagged image: identifier string (0x82), keywords (0x84), end tag 0x79
// and its checksum byte.  0, NO_VPD or BAD_CHECKSUM; an image cut short
// keeps the fields read before the cut.
int getSwitchFru(const uint8_t* data, size_t len, fru_stanza& fru);

}  // namespace vpdimg
