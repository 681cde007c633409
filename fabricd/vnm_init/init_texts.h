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
// A shared table's mutex refused a lock (its holder asked again).
constexpr const char* LOCK_FAILED = "%s: lock failed, rc %d\n";

}  // namespace init_text

// CEC download-window table.
namespace cec_text {
constexpr const char* BEGIN_WINDOW = "%s: for f%d-%d state %s use_count %d\n";
constexpr const char* END_WINDOW = "%s: for f%d-%d state %s, use_count %d\n";
constexpr const char* NEW_STATE = "%s: for f%d-%d new state %s\n";
constexpr const char* WINDOW_RESPONSE = "%s: f%d-%d response_type %s state on entry %s\n";
constexpr const char* STATE_ON_EXIT = "%s: f%d-%d  state on exit %s\n";
constexpr const char* BAD_RESPONSE = "%s: f%d-%d Error - unrecognized response type %d\n";
constexpr const char* CHANGE_STATE = "%s: change state for f%d-%d to %s\n";
constexpr const char* BEGIN_DOWNLOAD = "CSP_BEGINDOWNLOAD";
constexpr const char* END_DOWNLOAD = "CSP_ENDDOWNLOAD";
constexpr const char* STATE_NAMES[] = {"Unknown",
                                       "Pre-IPL",
                                       "Smas Configured",
                                       "Waiting for DownloadWindow Response during CEC boot",
                                       "IPL Download Window Open",
                                       "Tables Locked",
                                       "IPL Ready",
                                       "Waiting for DownloadWindow Response after CEC boot",
                                       "Post-IPL Download Window Open"};
}  // namespace cec_text

// Async sequence tracking.
namespace async_text {
constexpr const char* STALE = "AsyncIsStale: seqNo %d < %d, return true\n";
}  // namespace async_text

// Time-of-day master and backup service list.
namespace mss_text {
constexpr const char* SELECT = "MSSselect: mss list size %d candidate list size %d\n";
constexpr const char* LIST_HEAD = "%s: MSS list (size %d):\n";
constexpr const char* LIST_ROW = "\tFrame %d cage %d id %d is_master %d status %s\n";
constexpr const char* CANDIDATES_HEAD = "Size of MSS candidate list: %d\n";
constexpr const char* CANDIDATE_ROW = "Frame %d cage %d\n";
constexpr const char* STATUS_NAMES[] = {"FUNCTIONAL", "NONFUNCTIONAL", "UPDATE_PENDING",
                                        "REUSEABLE"};
}  // namespace mss_text
