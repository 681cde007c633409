/*
 * The trace texts of mountmgrd's harvest and mount-table steps, in one place:
 * these are the lines operators search the daemon's trace for, so they are
 * kept word for word.
 */
#ifndef MOUNTMGRD_FSTRACETEXTS_H
#define MOUNTMGRD_FSTRACETEXTS_H

namespace fsharvest::text {

inline constexpr char kFileOpen[] = "Cannot open file \"%s\"";
inline constexpr char kDeviceEntry[] = "Dev=\"%s\"";
inline constexpr char kDeviceOpen[] = "Cannot open device \"%s\"";
inline constexpr char kMountDirEntry[] = "MountDir=\"%s\"";
// The double space in some of these texts, and the leading or trailing blanks in others, are part
// of what a search has to match.
inline constexpr char kConversion[] = "Conversion of \"%s\" failed";

inline constexpr char kCurrentCount[] = "Number of current file systems=%d";
inline constexpr char kNotBlock[] = "      \"%s\" is not supported";
inline constexpr char kIsExt3[] = "    \"%s\" is an ext3 file system";
inline constexpr char kIsExt2[] = "    \"%s\" is an ext2 file system";
inline constexpr char kIsExt4[] = "    \"%s\" has ext features beyond ext3 and is not supported";
// Differs from kNotReiserEither by one comma ("either and" here, "either, and" there), so a search
// for one text does not find the other.
inline constexpr char kNotReiser[] = "    \"%s\"  is not a reiser fs, either and not supported";
inline constexpr char kNothingRead[] =
    "    \"%s\" is not a ext2, or ext3 or a reiserfs and is not supported";
inline constexpr char kIsReiser[] = "    \"%s\"  is a reiserfs";
inline constexpr char kNotReiserEither[] =
    "    \"%s\"  is not a reiser fs, either, and not supported";

inline constexpr char kCompareCounts[] = "numOfNew=%d, numOfLast=%d";
inline constexpr char kNewResource[] = "New resource \"%s\" found.";
inline constexpr char kToDelete[] = "Resource \"%s\" to be deleted.";
inline constexpr char kAddDeleteCounts[] = "numOfAdd=%d, numOfDelete=%d";

// Takes no argument: the call in the text is literal, and no device is named.
inline constexpr char kStatFailed[] = "System call stat(devNameSystem, &statbuf) failed";
inline constexpr char kNoExtSuper[] = "Not a  ext2 or ext3 file system super block";
inline constexpr char kNoReiserSuper[] = "Not a  reiser file system super block";
inline constexpr char kNoReiserSuperAfterFail[] = "Not a  reiser file syetem super block";
inline constexpr char kReiserFound[] = "is a  reiser file system.";
inline constexpr char kExt4Skipped[] = "\"%s\" has ext features beyond ext3: not served";
// Path, then an unsigned line number. parseServed counts from 1 and includes blank and comment
// lines, so the number fits an editor's.
inline constexpr char kLineSkipped[] = "\"%s\": line %u skipped: a field is too long";

// fsharvest also has result codes named kNotMounted and kCannotOpen. Keep the text:: qualifier
// where a text is meant.
inline constexpr char kNotMounted[] = "Device \"%s\" is not mounted.";
inline constexpr char kStatfsFailed[] = "statfs(\"%s\") failed, errno=%d";
inline constexpr char kCovered[] = "\"%s\" shows another file system: not measured";
inline constexpr char kNumValues[] = "numOfValue=%d";
inline constexpr char kNumNotify[] = "numOfNotify=%d";

inline constexpr char kMtabLink[] = "\"%s\" is a symbolic link: left to the kernel";
inline constexpr char kMtabOpen[] = "open \"%s\" failed";
// An append goes on without the lock after this line; a removal stops at it.
inline constexpr char kLockFailed[] = "lock mtab failed.";
inline constexpr char kUnlockFailed[] = "unlock mtab failed.";
inline constexpr char kWriteFailed[] = "Write to mtab failed.";
inline constexpr char kStatMtab[] = "Call stat() to \"%s\" failed. ";
// Unlike kFileOpen it ends in a blank. remove_from_mtab uses it for both the work file and the
// table.
inline constexpr char kCannotOpen[] = "Cannot open file \"%s\" ";
// Also traced when emptying the work file, setting its permissions or syncing it fails, not just a
// write.
inline constexpr char kRewriteFailed[] = " write() failed for new /etc/mtab.";
inline constexpr char kRenameFailed[] = "rename mtab failed.";
// Arguments are the kernel's table, then the device. kAppended takes them the other way round:
// device, then table.
inline constexpr char kNoMountsLine[] = "\"%s\" has no line of \"%s\": nothing appended";
inline constexpr char kAppended[] = "\"%s\" appended to \"%s\"";
inline constexpr char kRemoved[] = "%u line(s) of \"%s\" removed from \"%s\"";

}  // namespace fsharvest::text

#endif
