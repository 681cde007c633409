// Log texts of the start-up hardware discovery and of the communication
// task's reply readers.
#pragma once

namespace vnm_discovery_text {
// Supplies fixed wording for log lines as compile-time constants and keeps no state. A text that
// ends in a blank is a piece: a value such as a vport, frame or cage follows it directly, so its
// blanks and commas belong to the log format, and dropping one would run a word into a number. The
// whole sentences stand alone. Being inline, the constants may be included by several sources and
// still have one definition.
inline constexpr const char* BPA_VPORT = "This Pym has a BPA vport ";
inline constexpr const char* NO_BPAS = "No BPAs are connected to this Pym.";
inline constexpr const char* BPA_NO_FRAME = "Could not get frame on BPA vport ";
inline constexpr const char* BPA_ON_VPORT = "This Pym has a BPA on vport ";
inline constexpr const char* FRAME = " frame ";
// 4095 is the largest number that 12 bits hold. Frame 4097 cut to 12 bits would become 1 and name
// a different frame, so such a vport is left unmapped.
inline constexpr const char* FRAME_TOO_BIG = "Frame number above 4095, vport not mapped: vport ";
inline constexpr const char* NO_BPA_LEVEL = "Could not get the code level for this bpa";
inline constexpr const char* LEVEL_NONE = "None";
inline constexpr const char* NO_BPA_FRUS = "Could not get DCAs and FRUs for bpa";
inline constexpr const char* NEW_SSP = "A new ssp for INIT_TASK";
inline constexpr const char* NO_SSPS = "NO ssps for INIT_TASK!!!";
inline constexpr const char* CSP_VPORT = "This Pym has a CSP vport ";
inline constexpr const char* NO_CSPS = "No CSPs are connected to this Pym.";
inline constexpr const char* CSP_NO_FRAME = "Could not get frame for CSP on vport ";
inline constexpr const char* CSP_LEVEL_NO_FRAME = "??? (Frame commands do not work)";
inline constexpr const char* CSP_ON_VPORT = "This Pym has a CSP on vport ";
inline constexpr const char* CSP_FRAME = ", frame ";
inline constexpr const char* CSP_CAGE = ", cage ";
inline constexpr const char* CSP_LEVEL_DEFAULT = "CSP-level";
inline constexpr const char* NO_CSP_LEVEL = "Couldn't get name & date for this CSP";
inline constexpr const char* NO_CSP_REGISTER = "Could not register for asyncs with this CSP";
inline constexpr const char* NO_CSP_SMA = "Couldn't get SMA data for this CSP";
inline constexpr const char* NO_CSP_DEREGISTER = "Could not de-register for asyncs with this CSP";
// This text and the next are the two verdicts on whether a machine type-model needs a location
// code.
inline constexpr const char* NEEDS_LOCCODE = "This CSP needs a Location Code to finish processing.";
inline constexpr const char* NO_LOCCODE = "This CSP will not process the Location Code.";
// Machine type-models whose cage comes from their location code.
inline constexpr const char* LOCCODE_MODELS[] = {"8155-412", "8155-436", "8154-407"};
}  // namespace vnm_discovery_text
