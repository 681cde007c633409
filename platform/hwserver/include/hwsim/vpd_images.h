// The VPD images the simulated hardware answers EEPROM and adapter VPD reads
// with, written from what the hardware documents of them (not from the
// switch manager's readers, so that a layout error is not mirrored).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwsim {

struct Bpa;

// A frame's or chassis' MTMS: type-model at 0 to 7, serial at 8 to 14.
std::vector<uint8_t> mtms_image(const std::string& tm, const std::string& se);
// A power FRU: card id 1-4, part number 5-11, EC level 12-21, serial
// 22-32, the checksum of the masked bytes at 254 (high) and 255.
std::vector<uint8_t> power_image(const std::string& cc, const std::string& pn,
                                 const std::string& ec, const std::string& sn);
// A tagged image: identifier string (0x82), keywords (0x84) PN, EC, FN, SN,
// CC, end tag 0x79 with the checksum that makes the keyword resource sum to
// 0; 256 bytes.
std::vector<uint8_t> tagged_image(const std::string& ds, const std::string& pn,
                                  const std::string& ec, const std::string& fn,
                                  const std::string& sn, const std::string& cc);
// A FRU without VPD: 256 bytes of 0xFF.
std::vector<uint8_t> no_vpd_image();

// With `vpd=1` on its bpa line a BPA lists and answers the FRUs the switch
// manager reads: its own power FRUs (cage 255: 128 to 131, 136 to 138), and
// per switch board the board (232), its converter (144, the DCA) and its
// present risers (160 + slot).  The FRU ids besides the scenario's of a
// cage; the image of one (empty when the FRU has none to give).
std::vector<uint8_t> vpd_fru_ids(const Bpa& b, uint8_t cage);
std::vector<uint8_t> vpd_fru_image(const Bpa& b, uint8_t cage, uint8_t id);
// An adapter's VPD (256 bytes, tagged).
std::vector<uint8_t> adapter_vpd_image(uint16_t frame, const std::string& serial, unsigned chip);

}  // namespace hwsim
