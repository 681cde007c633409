// The FEPROM model's entry points for the simulator (feprom_model.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hwsim/feprom.h"
#include "hwsim/scenario.h"

namespace hwsim {

// BPA return codes of the model's answers.
constexpr uint8_t kFepromBadCommand = 74;      // not a register command the model knows
constexpr uint8_t kFepromNotRedundant = 0x01;  // the 0x9B answer of a non-redundant FRU
constexpr uint8_t kResetDone = 0xC4, kResetPending = 0xC3;  // the 0xC1 answers

struct RegisterAnswer {
    uint8_t status = 0;
    std::vector<uint8_t> data;
};

// A register command (the pass-through payload from its 0x78 byte on).
RegisterAnswer feprom_register(Fru& f, const std::vector<uint8_t>& cmd, int64_t now_ms);
// True when the FRU still refuses register commands as busy (one used up).
bool feprom_take_busy(Fru& f);
// A DSP record (the 0xAD payload after its cage and FRU bytes): the status;
// `noreply` when the answer is to be withheld (the record was applied).
uint8_t feprom_dsp_record(Fru& f, const std::vector<uint8_t>& record, int64_t now_ms,
                          bool& noreply);
// The level the FRU runs, as the 0xA2 answer gives it.
uint32_t feprom_running_level(Fru& f, int64_t now_ms);
// Whether the FRU restarted after its last program (the 0xC1 answer).
bool feprom_reset_done(Fru& f, int64_t now_ms);
// How many programs the FRU has finished (a BPC's reset follows each).
unsigned feprom_programs(Fru& f, int64_t now_ms);
FepromView feprom_view(Fru& f, int64_t now_ms);
// The control line's report, and its faults (words from the fault's name
// on); an answer that does not end with "OK\n" is an error.
std::string feprom_report(Fru& f, int64_t now_ms);
std::string feprom_fault(Fru& f, const std::vector<std::string>& words);

}  // namespace hwsim
