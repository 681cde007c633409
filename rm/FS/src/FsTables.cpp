// The attribute tables of Zyb.FileSystem (their order is the attribute ids;
// viz/mcconfig/classdefs/Zyb.FSRM.desc gives the hub the same tables), and
// the daemon's errors.
#include <errno.h>
#include <stdarg.h>

#include "FileSystem.h"
#include "FsErrors.h"
#include "rmf/RMErrors.h"
#include "rmshell/Catalogues.h"

namespace mountmgrd {

namespace {
// File-scope storage, because the Variety row below keeps this address as its default value; the
// object must live as long as the table does.
const uint32_t kOne = 1;  // DefVariety
// Variety bit sets (bit v for variety v).
constexpr uint64_t kVarAll = 0xfe, kVarNodes = 0xf0, kVarJfs = 0x36, kVarAix = 0x12, kVarAg = 0x24,
                   kVarLinux = 0xc8, kVarExt = 0x48;
}  // namespace

// The mask 0x2 has only bit 1 set, so this class attribute belongs to variety 1 alone.
telk_rmf::RMPersAttrDefs kFsClassAttrs[1] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 0x2}};

// A row's index is its attribute id, so a row inserted or moved renumbers those after it and must
// be matched in the FsAttr enum and the hub's tables. A missing row would still compile, leaving a
// zeroed last entry. The last column selects varieties: the harvest's variety 6 is bit 0x40, which
// kVarLinux (0xc8) and kVarExt (0x48) hold but kVarJfs (0x36) does not, so such a resource has
// FsState but no Type. MaxMntCount is signed because the superblock's 16-bit value may be
// negative: 0xFFFF is read as -1.
telk_rmf::RMPersAttrDefs kFsAttrs[kFsAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kVarAll},
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x27, kVarAll},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, kVarAll},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, kVarNodes},
    {"ResourceType", QV_UINT32, nullptr, nullptr, 0, 0x32, kVarAll},
    {"MountPoint", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarAll},
    {"MountDir", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarAll},
    {"Dev", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarAll},
    {"Vfs", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarAll},
    {"Log", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarJfs},
    {"Mount", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarJfs},
    {"Permissions", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarAll},
    {"Account", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarJfs},
    {"Type", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarJfs},
    {"Size", QV_UINT64, nullptr, nullptr, 0, 0x33, kVarAll},
    {"Frag", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarAix},
    {"Nbpi", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarAix},
    {"Compress", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarAix},
    {"Bf", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarAix},
    {"Ag", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarAix},
    {"AgBlkSize", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarAg},
    {"FsState", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarLinux},
    {"ErrorsBehavior", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarExt},
    {"ReservedBlock", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarExt},
    {"MountCount", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarExt},
    {"MaxMntCount", QV_INT32, nullptr, nullptr, 0, 0x33, kVarExt},
    {"NoDev", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarLinux},
    {"NoSuid", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarLinux},
    {"DumpInterval", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarLinux},
    {"FsckPass", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarLinux},
    {"BlockSize", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarLinux},
    {"ManualMode", QV_UINT32, nullptr, nullptr, 0, 0x31, kVarNodes}};

// These carry no value (QV_NONE), unlike the resource's own ConfigChanged below, which is a
// QV_UINT32.
telk_rmf::RMDynAttrDefs kFsClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, 0x2},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, 0x2},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, 0x2}};

// OpState is 1 for mounted and 2 for not mounted, as the harvest's facts give it.
telk_rmf::RMDynAttrDefs kFsDyn[kFsDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0, kVarAll},
    {"OpState", QV_UINT32, nullptr, VIZ_STATE, 1, kVarAll},
    {"PercentTotUsed", QV_INT32, nullptr, VIZ_QUANTITY, 1, kVarAll},
    {"PercentINodeUsed", QV_INT32, nullptr, VIZ_QUANTITY, 1, kVarAll}};

const rmshell::ClassAttrs& fsAttrs() {
    // Built once, on the first call; later calls return the same object, so the reference stays
    // valid while the daemon runs.
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kFsClassAttrs), rmshell::AttrTable(kFsAttrs),
        rmshell::AttrTable(kFsClassDyn), rmshell::AttrTable(kFsDyn)};
    return attrs;
}

const rmshell::StdErrors& stdErrors() {
    static const rmshell::StdErrors errors(rmshell::kMountmgrdTable);
    return errors;
}

// Both bounds are tested before the row is read and the mask shifted, so an unknown id or a
// variety of 64 or more gives false. ErrorsBehavior (id 22, mask 0x48) gives true for variety 6
// and false for 7. Variety 0 is false for every id, as no mask has bit 0.
bool persForVariety(int id, unsigned int variety) {
    return id >= 0 && id < kFsAttrCount && variety < 64 &&
           ((kFsAttrs[id].varieties >> variety) & 1);
}

// The message number picks the text and is also passed on beside it; the variable arguments are
// its inserts, whose types the compiler does not check here.
cu_error_t* fsError(const char* routine, int errorId, int number, ...) {
    va_list ap;
    va_start(ap, number);
    cu_error_t* e = rmshell::catalogueError(rmshell::kFSrmCatalogue, rmshell::fsRMText(number),
                                            routine, errorId, number, ap);
    va_end(ap);
    return e;
}

void traceError(const char* routine, cu_error_t* error) { rmshell::traceError(routine, error); }

// Five errno values get their own error id and message, and `call` is not used for them. Any other
// value, 0 included, becomes an operation error naming the call, so call this only after a
// failure.
cu_error_t* mountError(const char* routine, const char* call, int error) {
    switch (error) {
        case ENOENT:
            return fsError(routine, 0x130, kMsgNoEntry);
        case EBUSY:
            return fsError(routine, 0x131, kMsgBusy);
        case ENOTDIR:
            return fsError(routine, 0x132, kMsgNotDir);
        case EINVAL:
            return fsError(routine, 0x133, kMsgInvalid);
        case EROFS:
            return fsError(routine, 0x134, kMsgReadOnlyFs);
        default: {
            telk_rmf::RMOperError e(routine, __LINE__, __FILE__, call, error);
            cu_error_t* made = telk_rmf::RMMapExceptionToError(e);
            // Only this branch traces; the five errors above are returned without it.
            traceError(routine, made);
            return made;
        }
    }
}

}  // namespace mountmgrd
