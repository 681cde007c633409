// Every fixed text of the initialisation log's shared routines.
#pragma once

namespace init_text {

constexpr const char* SYSEVENT = "SYSEVENT: %s\n";
constexpr const char* TSTAMP = "%02d/%02d/%02d %02d:%02d:%02d ";
constexpr const char* SCOM_SIZE = "SCOM vector size  = %d\n";
constexpr const char* SCOM_ROW =
    "isValid %02x cmd %02x chipSelectMode %02x chipID %08x SCOMaddr %08x data %.16llx dataMask "
    "%.16llx\n";
constexpr const char* DCA_SCRATCH =
    "DCA scratchpad data for frame %d cage %d: nw %d plane %d scn_low %d switch_num %d epmask "
    "%.4x eps: %s\n";

}  // namespace init_text
