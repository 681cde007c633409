// The attribute tables of sysinfod's classes (their order is the attribute
// ids; viz/mcconfig/classdefs/Zyb.HostRM.desc gives the hub the same
// tables), the host public key's class definition, and the daemon's errors.
#include <stdarg.h>

#include "HostRM.h"
#include "rmf/RMErrors.h"
#include "rmshell/Catalogues.h"

namespace sysinfod {

namespace {
// The Variety entries of the class tables point at this number as their default value, so it must
// have static storage.
const uint32_t kOne = 1;
// Variety masks (bit v for variety v): the host resource is variety 2.
constexpr uint64_t kVarHost = 0x6, kVarOther = 0x2, kVarClass = 0x2;
}  // namespace

// HostRccp creates its class table from this with a literal count of 1, which has to change along
// with the array.
telk_rmf::RMPersAttrDefs kHostClassAttrs[1] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kVarClass}};

// The position of a row is its attribute id. createResource and updateConfig index this table by
// id for both the column name and the type, so a moved row would store values under the wrong
// name. Some columns, such as "Name" and "RealMemSize", are also spelled out in HostRccp.cpp, so a
// rename must be made there as well.
telk_rmf::RMPersAttrDefs kHostAttrs[kHostPersCount] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x7, kVarHost},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kVarHost},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, kVarHost},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, kVarHost},
    {"NumProcessors", QV_UINT32, nullptr, nullptr, 0, 0x33, kVarHost},
    {"RealMemSize", QV_INT64, nullptr, nullptr, 0, 0x33, kVarHost},
    {"OSName", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarHost},
    {"KernelVersion", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarHost},
    {"DistributionName", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarHost},
    {"DistributionVersion", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarHost},
    {"Architecture", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kVarHost}};

// These entries have type QV_NONE: they announce that something happened and carry no value.
telk_rmf::RMDynAttrDefs kHostClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVarClass},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVarClass},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVarClass}};

// The VIZ_QUANTITY and VIZ_COUNTER types set by these macros have an effect:
// startMonitoringResourceAttrs registers just those two with the monitor for periodic sampling.
#define HOST_Q(name, type) \
    { name, type, nullptr, VIZ_QUANTITY, 1, kVarHost }
#define HOST_C(name) \
    { name, QV_INT64, nullptr, VIZ_COUNTER, 1, kVarHost }
// The mask 0x2 lacks bit 2, so for a resource of variety 2 these attributes are refused with error
// 0x10015 when monitoring is requested, and reports skip them.
#define OTHER_Q(name, type) \
    { name, type, nullptr, VIZ_QUANTITY, 1, kVarOther }
#define OTHER_C(name) \
    { name, QV_INT64, nullptr, VIZ_COUNTER, 1, kVarOther }
// The index is the attribute id used by the flags, GroupOf and the report's switch. Rows that do
// not apply to the host's variety still hold their place: removing PctRealMemPinned, say, would
// shift the id of each row after it, LoadAverage included. Too many rows for kHostDynCount fail to
// compile, but too few leave zeroed entries with a null name at the end.
telk_rmf::RMDynAttrDefs kHostDyn[kHostDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0, kVarHost},
    OTHER_Q("ProcRunQueue", QV_FLOAT64),
    OTHER_Q("ProcSwapQueue", QV_FLOAT64),
    HOST_Q("TotalPgSpSize", QV_INT64),
    HOST_Q("TotalPgSpFree", QV_INT64),
    HOST_Q("PctTotalPgSpUsed", QV_FLOAT64),
    HOST_Q("PctTotalPgSpFree", QV_FLOAT64),
    HOST_Q("PctTotalTimeIdle", QV_FLOAT64),
    HOST_Q("PctTotalTimeWait", QV_FLOAT64),
    HOST_Q("PctTotalTimeUser", QV_FLOAT64),
    HOST_Q("PctTotalTimeKernel", QV_FLOAT64),
    HOST_Q("PctRealMemFree", QV_INT64),
    OTHER_Q("PctRealMemPinned", QV_INT64),
    OTHER_Q("RealMemFramesFree", QV_INT64),
    HOST_C("VMPgInRate"),
    HOST_C("VMPgOutRate"),
    OTHER_C("VMPgFaultRate"),
    HOST_C("VMPgSpInRate"),
    HOST_C("VMPgSpOutRate"),
    OTHER_C("KMemReqMbufRate"),
    OTHER_C("KMemReqSockRate"),
    OTHER_C("KMemReqProtcbRate"),
    OTHER_C("KMemReqOtherIPRate"),
    OTHER_C("KMemReqMblkRate"),
    OTHER_C("KMemReqStreamsRate"),
    OTHER_C("KMemReqOtherRate"),
    OTHER_C("KMemFailMbufRate"),
    OTHER_C("KMemFailSockRate"),
    OTHER_C("KMemFailProtcbRate"),
    OTHER_C("KMemFailOtherIPRate"),
    OTHER_C("KMemFailMblkRate"),
    OTHER_C("KMemFailStreamsRate"),
    OTHER_C("KMemFailOtherRate"),
    OTHER_Q("KMemNumMbuf", QV_INT64),
    OTHER_Q("KMemNumSock", QV_INT64),
    OTHER_Q("KMemNumProtcb", QV_INT64),
    OTHER_Q("KMemNumOtherIP", QV_INT64),
    OTHER_Q("KMemNumMblk", QV_INT64),
    OTHER_Q("KMemNumStreams", QV_INT64),
    OTHER_Q("KMemNumOther", QV_INT64),
    OTHER_Q("KMemSizeMbuf", QV_INT64),
    OTHER_Q("KMemSizeSock", QV_INT64),
    OTHER_Q("KMemSizeProtcb", QV_INT64),
    OTHER_Q("KMemSizeOtherIP", QV_INT64),
    OTHER_Q("KMemSizeMblk", QV_INT64),
    OTHER_Q("KMemSizeStreams", QV_INT64),
    OTHER_Q("KMemSizeOther", QV_INT64),
    OTHER_Q("VMActivePageCount", QV_INT64),
    OTHER_Q("PctRealMemActive", QV_INT64),
    {"LoadAverage", QV_FLOAT64_ARRAY, nullptr, VIZ_STATE, 1, kVarHost},
    HOST_Q("NumUsers", QV_UINT32),
    HOST_Q("UpTime", QV_INT64),
    {"ActiveMgtScopes", QV_UINT32, nullptr, VIZ_STATE, 1, kVarHost}};
#undef HOST_Q
#undef HOST_C
#undef OTHER_Q
#undef OTHER_C

// Defaults are given by address: Variety points at a number, DeviceFamily directly at its
// characters. The mask 2 is bit 1, so these tables apply to variety 1.
telk_rmf::RMPersAttrDefs kNetClassAttrs[2] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 2},
    {"DeviceFamily", QV_CHAR_PTR, nullptr, "Network", 1, 0x21, 2}};

// As with the host's table, the row order fixes the ids, so new rows belong at the end.
telk_rmf::RMPersAttrDefs kNetAttrs[4] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x27, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 2},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, 2},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 2}};

telk_rmf::RMDynAttrDefs kNetClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2}};

// Each network figure appears twice, once as a counter through this macro and once as a quantity
// through NET_Q. Both are 64-bit integers.
#define NET_C(name) \
    { name, QV_INT64, nullptr, VIZ_COUNTER, 1, 2 }
#define NET_Q(name) \
    { name, QV_INT64, nullptr, VIZ_QUANTITY, 1, 2 }
// After ConfigChanged at 0 come nine counters and then the nine matching quantities in the same
// order, so a quantity's id is its counter's id plus 9: RecByteRate is 6 and RecBytes is 15. Keep
// both halves in step when adding a row.
telk_rmf::RMDynAttrDefs kNetDyn[kNetDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0, 2},
    NET_C("RecErrorRate"),
    NET_C("RecDropRate"),
    NET_C("XmitDropRate"),
    NET_C("XmitErrorRate"),
    NET_C("XmitOverflowRate"),
    NET_C("RecByteRate"),
    NET_C("RecPacketRate"),
    NET_C("XmitByteRate"),
    NET_C("XmitPacketRate"),
    NET_Q("RecErrors"),
    NET_Q("RecDrops"),
    NET_Q("XmitDrops"),
    NET_Q("XmitErrors"),
    NET_Q("XmitOverflows"),
    NET_Q("RecBytes"),
    NET_Q("RecPackets"),
    NET_Q("XmitBytes"),
    NET_Q("XmitPackets")};
#undef NET_C
#undef NET_Q

// ---- Zyb.HostPublic's class definition ----------------------------------------------

namespace {

// Describes the two-field structure of the PublicKey attribute. It is cast to sr_sd_def_t where
// g_pubAttrs uses it, so its layout must match that type, with the count first and the fields
// straight after it.
struct {
    uint32_t number_of_fields;
    // The array length and the count in the initializer below must agree; the compiler does not
    // compare them.
    sr_typed_field_t fields[2];
} g_keySd = {2,
             {{QV_CHAR_PTR, const_cast<char*>("Type")}, {QV_CHAR_PTR, const_cast<char*>("Value")}}};

telk_rmf::RMPersAttrDefs g_pubClassAttrs[1] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 2}};
// Row order matters twice here: it gives the ids and also the bit positions in the sets below.
// Inserting a row means recomputing those bytes.
telk_rmf::RMPersAttrDefs g_pubAttrs[5] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 2},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, 2},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 2},
    {"PublicKey", QV_SD_PTR, reinterpret_cast<sr_sd_def_t*>(&g_keySd), nullptr, 0, 0x33, 2},
    {"PublicKeyBinary", QV_BINARY_PTR, nullptr, nullptr, 0, 0x33, 2}};
// Listed in the same order as the host and network class events, so the three events have the same
// ids in each class.
telk_rmf::RMDynAttrDefs g_pubClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2}};
telk_rmf::RMDynAttrDefs g_pubDyn[1] = {{"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0, 2}};
// Bit sets over the persistent resource ids.
const unsigned char g_pubInvalid[] = {0x1b};  // ResourceHandle, Variety, PublicKey(Binary)
// Attribute id n is bit n, so 0x1b (16 + 8 + 2 + 1) above names ids 0, 1, 3 and 4 and leaves out
// NodeIDs, id 2. Here no bit is set, so no attribute is in the set. One byte covers eight ids; a
// ninth attribute would need a second byte in each set.
const unsigned char g_pubRequired[] = {0x00};
const unsigned char g_pubForRcp[] = {0x03};  // ResourceHandle, Variety

}  // namespace

// The fields are filled by position, and each count follows its array as a literal (1, 5, 3 and
// 1). A row added to one of those arrays is not seen until its count here is raised too.
telk_rmf::RMClassDef HostPublicClassDef = {"Zyb.HostPublic",
                                           0x2,
                                           g_pubInvalid,
                                           g_pubRequired,
                                           g_pubForRcp,
                                           g_pubClassAttrs,
                                           1,
                                           g_pubAttrs,
                                           5,
                                           g_pubClassDyn,
                                           3,
                                           g_pubDyn,
                                           1,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0};

// ---- tables and errors ---------------------------------------------------------------

const rmshell::ClassAttrs& hostAttrs() {
    // Built on the first call and kept for the life of the program, so the reference stays valid
    // and construction does not depend on the order in which source files are initialized. The
    // tables go in as class persistent, resource persistent, class dynamic and resource dynamic;
    // the two persistent tables, like the two dynamic ones, have the same type, so the compiler
    // would not notice a swap.
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kHostClassAttrs), rmshell::AttrTable(kHostAttrs),
        rmshell::AttrTable(kHostClassDyn), rmshell::AttrTable(kHostDyn)};
    return attrs;
}

const rmshell::ClassAttrs& netAttrs() {
    // Takes the same four positions as hostAttrs, filled with the network tables.
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kNetClassAttrs), rmshell::AttrTable(kNetAttrs),
        rmshell::AttrTable(kNetClassDyn), rmshell::AttrTable(kNetDyn)};
    return attrs;
}

const rmshell::StdErrors& stdErrors() {
    // One object serves all callers; the HostRccp and HostRcp constructors both pass it to their
    // base classes.
    static const rmshell::StdErrors errors(rmshell::kSysinfodTable);
    return errors;
}

// Builds an error from the catalogue text for number. The arguments after number are not
// type-checked and must match what that text expects. The caller owns the result and releases it
// with cu_rel_error_1, as the monitoring methods do after responding.
cu_error_t* hostError(const char* routine, int errorId, int number, ...) {
    va_list ap;
    va_start(ap, number);
    cu_error_t* e = rmshell::catalogueError(rmshell::kHostRMCatalogue, rmshell::hostRMText(number),
                                            routine, errorId, number, ap);
    // The argument list has to be closed before returning, which is why the result is held in a
    // local first.
    va_end(ap);
    return e;
}

void traceException(const char* routine, std::exception& e) {
    // The mapped error exists only for the trace and is released here, so callers have nothing to
    // free. HostRcp::callback relies on this to log a failed check and carry on.
    cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
    rmshell::traceError(routine, err);
    cu_rel_error_1(err);
}

}  // namespace sysinfod
