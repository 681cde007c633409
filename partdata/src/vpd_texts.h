// Every text the VPD database traces or prints.
#pragma once

namespace vpdtext {

// vpd_trace passes this and kVersion along with every message.
inline constexpr const char* kAppl = "VNM_VPD";
inline constexpr const char* kVersion = "1.3";

// The open texts are traced just before a vpdDB constructor throws 1, also when the old table
// could not be moved aside.
inline constexpr const char* kOpenChassis = "Failed to open the chassisTbl";
inline constexpr const char* kOpenBpa = "Failed to open the bpaTbl";
inline constexpr const char* kOpenSma = "Failed to open the smaTbl";
// putVPD traces a read text whenever its search finds no whole record at the next index, which
// includes the plain end of the table before an append.
inline constexpr const char* kReadChassis = "Failed to read the chassisTbl";
inline constexpr const char* kReadBpa = "Failed to read the bpaTbl";
inline constexpr const char* kReadSma = "Failed to read the smaTbl";
// Covers a failed cut of a partial record as well as a failed store; putVPD returns 1 after
// either.
inline constexpr const char* kWriteChassis = "Failed to write to the chassisTbl";
inline constexpr const char* kWriteBpa = "Failed to write to the bpaTbl";
inline constexpr const char* kWriteSma = "Failed to write to the smaTbl";
inline constexpr const char* kUnknownType = "unknow type, %d\n";
inline constexpr const char* kLockKept =
    "%s: a lock of its records stayed taken for %d seconds; going on without it";
// Takes the file's path, while kLockKept and kPartial take the table's short name.
inline constexpr const char* kOldNotKept =
    "%s cannot be moved to its \".old\" name; the table is left as it is";
// Takes the name, the bytes left over and the whole records, in that order. One record followed by
// 13 stray bytes gives "a partial record of 13 bytes; cut back to 1 whole records".
inline constexpr const char* kPartial =
    "%s ends in a partial record of %d bytes; cut back to %d whole records";

inline constexpr const char* kSmaEmpty = "The sma table is empty";
// The order of the placeholders is part of the contract: frame first, then cage, both as int.
inline constexpr const char* kSmaNotIn = "The specified frame %d, cage %d is not in the smaTbl";
// Differs from kBpaEmpty by its trailing blank, so the two are not the same text.
inline constexpr const char* kBpaEmptyNW = "The bpa table is empty ";
inline constexpr const char* kBpaNotInNW = "The specified network %d is not find in the bpaTbl";
inline constexpr const char* kBpaEmpty = "The bpa table is empty";
inline constexpr const char* kBpaNotIn =
    "The specified frame %d, cage %d is not find in the bpaTbl";
inline constexpr const char* kBpaMtmsNotIn = "The specified mtms is not find in the bpaTbl";
inline constexpr const char* kSwEmpty = "The switch chassis table is empty";
inline constexpr const char* kSwEmptyMtms = "The switch chassis table is empty ";
inline constexpr const char* kSwNotIn =
    "The specified frame %d, cage %d is not find in the chassisTable";
inline constexpr const char* kSwFrameNotIn =
    "The specified frame %d is not find in the chassisTable";
inline constexpr const char* kSwNetNotIn =
    "The specified network %d is not find in the chassisTable";
inline constexpr const char* kSwMtmsNotIn =
    "The specified switch mtms not find in the chassisTable";
inline constexpr const char* kSwMtmsFrameNotIn =
    "The specified frame %d is not in the chassis table";
inline constexpr const char* kNoStatus = "the file status is not available";

inline constexpr const char* kUnknownTable = "unknown table name %d";
inline constexpr const char* kShowSmaEmpty = "The sma table is empty ";
inline constexpr const char* kShowSwEmpty = "The switch chassis table is empty ";
inline constexpr const char* kShowBpaEmpty = "The bpa table is empty ";

// The headings carry no newline, as show adds it.
inline constexpr const char* kShowSma = "show SMA table:";
inline constexpr const char* kShowChassis = "show chassis table:";
inline constexpr const char* kShowBpa = "show BPA table:";

}  // namespace vpdtext
