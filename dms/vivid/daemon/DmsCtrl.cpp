// Zyb.DmsCtrl: the domain settings' one resource, its checks and the hub's
// heartbeat tuning.
#include "DmsCtrl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Columns.h"
#include "VividRmcp.h"
#include "nodetabs/di_table.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {

using telk_rmf::RMOperError;

namespace {

constexpr const char* kFile = "dms/vivid/DmsCtrl";
constexpr const char* kSetRoutine = "DmsCtrlRcp::setAttributeValues";
constexpr const char* kClassTable = "/Zyb/DmsCtrl/Class";
constexpr unsigned int kVariety = 1;
// One bit per variety, counted from bit 0: variety 1 gives 1 << 1 = 2. check() shifts the mask
// right by the resource's variety and tests the low bit.
constexpr uint64_t kVarieties = uint64_t(1) << kVariety;
// The one code sent with each refusal that ValueMessage picks; the message number tells the
// refusals apart.
constexpr int kValueError = 0x10B;

// The attribute tables below store the addresses of these three numbers, so they must be objects
// that live as long as the tables, not temporaries.
const uint32_t kOne = 1;
const uint32_t kFrequency = kDefaultFrequency;
const uint32_t kSensitivity = kDefaultSensitivity;

}  // namespace

telk_rmf::RMPersAttrDefs kDmsCtrlClassAttrs[1] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kVarieties}};

// Property words of the framework: 0x20 read-only, 0x10 not at define.
telk_rmf::RMPersAttrDefs kDmsCtrlAttrs[kDcAttrCount] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kVarieties},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, kVarieties},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2A, kVarieties},
    {"AddUnrecognizedNodes", QV_UINT32, nullptr, nullptr, 0, 0x13, kVarieties},
    {"RemoteShell", QV_CHAR_PTR, nullptr, nullptr, 0, 0x13, kVarieties},
    {"ClusterTM", QV_CHAR_PTR, nullptr, nullptr, 0, 0x13, kVarieties},
    {"ClusterSNum", QV_CHAR_PTR, nullptr, nullptr, 0, 0x13, kVarieties},
    {"SetupRemoteShell", QV_UINT32, nullptr, &kOne, 1, 0x0B, kVarieties},
    {"RegSyncDelay", QV_UINT32, nullptr, &kOne, 1, 0x0B, kVarieties},
    {"MigrationInfo", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0A, kVarieties},
    {"Frequency", QV_UINT32, nullptr, &kFrequency, 1, 0x0B, kVarieties},
    {"Sensitivity", QV_UINT32, nullptr, &kSensitivity, 1, 0x0B, kVarieties}};

telk_rmf::RMDynAttrDefs kDmsCtrlClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVarieties},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVarieties},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVarieties}};

// The position in this array is the id used in the monitoring calls, so kDynConfigChanged has to
// follow any change of order here.
telk_rmf::RMDynAttrDefs kDmsCtrlDyn[1] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0, kVarieties}};

namespace {

constexpr int kDynConfigChanged = 0;

const rmshell::StdErrors& stdErrors() { return nodekeeperdErrors(); }

// The table calls take char* names, hence the dropped const. The id is not checked here: callers
// pass an enum constant or an id that check() has already found in range.
char* Name(int id) { return const_cast<char*>(kDmsCtrlAttrs[id].pName); }

// A value check of one settable attribute: the message refusing it, 0 when
// the value is good.
int ValueMessage(const rm_attribute_value_t& v) {
    // Read before the attribute is known, but used just in the numeric cases. check() compares the
    // data type first, so in those cases the union does hold a uint32.
    const uint32_t n = v.rm_value.val_uint32;
    switch (v.rm_attribute_id) {
        case kDcAddUnrecognizedNodes:
            return n > 1 ? 54 : 0;
        case kDcRemoteShell:
            // The null test comes first, so the character is read through a real pointer.
            return v.rm_value.ptr_char == nullptr || *v.rm_value.ptr_char == '\0' ? 58 : 0;
        case kDcSetupRemoteShell:
            return n > 1 ? 59 : 0;
        case kDcRegSyncDelay:
            // Takes 1 to 59; 0 and 60 are both refused.
            return n == 0 || n > 59 ? kMsgRegSyncDelay : 0;
        case kDcFrequency:
            // Takes 1 to 899.
            return n == 0 || n > 899 ? kMsgFrequency : 0;
        case kDcSensitivity:
            // Takes 2 to 99, so unlike the frequency a value of 1 is refused.
            return n < 2 || n > 99 ? kMsgSensitivity : 0;
        default:
            // The other attributes have no rule on their value: a ClusterTM or ClusterSNum passes
            // with any text.
            return 0;
    }
}

// A uint32 column of row 0, or `fallback` (traced) when it cannot be read.
uint32_t StoredNumber(telk_rmf::RMBaseTable* table, int id, uint32_t fallback,
                      const char* routine) {
    try {
        // A missing table is thrown like a failed read, so both end in the one handler below with
        // its trace and fallback.
        if (table == nullptr) throw RMOperError(routine, __LINE__, kFile, "no table", ENOENT);
        qv_value_t v{};
        // The class has a single resource, so its settings are in row 0.
        table->getFieldByIndex(0, Name(id), &v);
        return v.val_uint32;
    } catch (std::exception&) {
        dmsrminfo_trace("%s: Exception thrown.", routine);
        return fallback;
    }
}

}  // namespace

// Built on the first call and kept for the life of the process, which lets the class and its
// resource both hand the same reference to their base constructors.
const rmshell::ClassAttrs& dmsCtrlAttrs() {
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kDmsCtrlClassAttrs), rmshell::AttrTable(kDmsCtrlAttrs),
        rmshell::AttrTable(kDmsCtrlClassDyn), rmshell::AttrTable(kDmsCtrlDyn)};
    return attrs;
}

// ---- the class ------------------------------------------------------------------------

DmsCtrlRccp::DmsCtrlRccp(const char* className, rm_object_type_t type, VIVIDRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, dmsCtrlAttrs(), stdErrors()) {
    // The tree stays mounted while the tables are opened and the row is made or repaired. Both
    // ways out, the normal one and the handler, unmount it once.
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(
            telk_rmf::RMCreateClassTable(tree, kClassTable, kDmsCtrlClassAttrs, 1, "Variety"));
        // Keyed by ResourceHandle; the later writes find the row through a handle key.
        setResourceTable(telk_rmf::RMCreateResourceTable(
            tree, kDmsCtrlResources, kDmsCtrlAttrs, kDcAttrCount, "ResourceHandle", nullptr, 1));
        itsOnConsole = isOnAnPym() ? 1 : 0;
        // An empty table means the class has not yet made its resource on this node. With a row
        // present the stored settings are kept and checked instead.
        if (rmshell::rowCount(getResourceTable()) == 0)
            createResource();
        else
            loadResource();
        // Last step of the try block, so no later failure in it can leave a monitor behind.
        itsMonitor = new telk_rmf::RMMonitor();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so everything built
        // so far is undone here: the mount, then the resource control points, then the tables.
        tree->unmountTree();
        rmshell::deleteRcps(*this);
        closeTables();
        throw;
    }
    tree->unmountTree();
    // Reads Frequency and Sensitivity back from the table, so it has to come after the row exists
    // and loadResource has replaced refused numbers.
    tuneHeartbeat();
}

DmsCtrlRccp::~DmsCtrlRccp() {
    delete itsMonitor;
    itsMonitor = nullptr;
    closeTables();
}

// The class keeps ownership. Null until the constructor's last step in its try block.
telk_rmf::RMMonitor* DmsCtrlRccp::getMonitor() { return itsMonitor; }

// Makes the single row and then its control point. SetupRemoteShell, RegSyncDelay, Frequency and
// Sensitivity are not given here; their defaults stand in kDmsCtrlAttrs.
void DmsCtrlRccp::createResource() {
    VIVIDRmcp* rmcp = static_cast<VIVIDRmcp*>(getRmcp());
    qv_resource_handle_t handle{};
    makeResourceHandles(rmcp->getNodeNumber(), 1, 1, &handle);
    rmshell::NewRow row;
    qv_value_t v{};
    // The column points at the local handle, which therefore has to live until addTo has written
    // the row.
    v.ptr_rsrc_handle = &handle;
    row.add("ResourceHandle", v, QV_RSRC_HANDLE_PTR);
    // Cleared before each reuse, so no bytes of a wider member, such as the handle pointer, stay
    // behind a narrower one.
    v = {};
    v.val_uint32 = kVariety;
    row.add("Variety", v, QV_UINT32);
    v = {};
    v.val_uint32 = 0;
    row.add("AddUnrecognizedNodes", v, QV_UINT32);
    v = {};
    v.ptr_char = const_cast<char*>(kDefaultRemoteShell);
    row.add("RemoteShell", v, QV_CHAR_PTR);
    v = {};
    v.ptr_char = const_cast<char*>(kDefaultClusterTM);
    row.add("ClusterTM", v, QV_CHAR_PTR);
    row.addNodeIds(rmcp->getNodeId(), "DmsCtrlRccp::createResource", kFile);
    // The row is written before the control point is made: if the write throws, no control point
    // exists for a resource that is not stored.
    row.addTo(getResourceTable());
    // Keeps the cached flag equal to the AddUnrecognizedNodes column just written.
    itsAddUnrecognized.store(0);
    telk_rmf::RMNewRcp<DmsCtrlRcp>(&handle, this, kVariety);
    dmsrminfo_trace("DmsCtrl resource created");
}

// Reads the row, replaces what a set would refuse, and makes the control point last. A missing
// handle throws, which makes the constructor fail, since without it no row can be addressed and no
// control point made.
void DmsCtrlRccp::loadResource() {
    qv_value_t handle{}, variety{}, add{}, shell{};
    getResourceTable()->getFieldsByIndexV(0, 4, Name(kDcResourceHandle), &handle, Name(kDcVariety),
                                          &variety, Name(kDcAddUnrecognizedNodes), &add,
                                          Name(kDcRemoteShell), &shell);
    // The table returns heap copies that belong to the caller. The holders take them at once, so
    // the throw below and any later one still free them.
    std::unique_ptr<qv_resource_handle_t, void (*)(void*)> heldHandle(handle.ptr_rsrc_handle,
                                                                      std::free);
    std::unique_ptr<char, void (*)(void*)> heldShell(shell.ptr_char, std::free);
    if (handle.ptr_rsrc_handle == nullptr)
        throw RMOperError("DmsCtrlRccp::DmsCtrlRccp", __LINE__, kFile, "getFieldsByIndexV", ENOENT);
    // Borrows the handle held by heldHandle, which lives to the end of the method and so through
    // every write with this key.
    qv_value_t key{};
    key.ptr_rsrc_handle = handle.ptr_rsrc_handle;
    // A client cannot store an empty shell; a registry written otherwise
    // gets the default back.
    if (shell.ptr_char == nullptr || *shell.ptr_char == '\0') {
        qv_value_t def{};
        def.ptr_char = const_cast<char*>(kDefaultRemoteShell);
        getResourceTable()->setFieldByKey(key, QV_RSRC_HANDLE_PTR, Name(kDcRemoteShell), &def,
                                          QV_CHAR_PTR);
        dmsrminfo_trace("DmsCtrl: empty RemoteShell restored");
    }
    // Nor a number the set refuses: a damaged delay held every write-back
    // of the managed nodes until the stop (a kill lost them all), a damaged
    // tuning went to the hub, and any flag above 1 read as set.
    struct Setting {
        // A numeric setting and the value that replaces a refused one. The fallback itself has to
        // pass ValueMessage, or each start would write it again.
        int id;
        uint32_t fallback;
    };
    for (const Setting& s : {Setting{kDcAddUnrecognizedNodes, 0}, Setting{kDcSetupRemoteShell, 1},
                             Setting{kDcRegSyncDelay, 1}, Setting{kDcFrequency, kDefaultFrequency},
                             Setting{kDcSensitivity, kDefaultSensitivity}}) {
        // Dressed up as a client's value so that ValueMessage applies the very ranges of a set,
        // and the two cannot drift apart.
        rm_attribute_value_t v{};
        v.rm_attribute_id = s.id;
        v.rm_data_type = QV_UINT32;
        try {
            getResourceTable()->getFieldByIndex(0, Name(s.id), &v.rm_value);
        } catch (std::exception&) {
            continue;  // the accessors fall back to the default
        }
        if (ValueMessage(v) == 0) continue;
        // For example a stored RegSyncDelay of 75 is above 59, so ValueMessage returns a message
        // and the row gets 1.
        dmsrminfo_trace("DmsCtrl: stored %s %u is not a value it takes, %u restored", Name(s.id),
                        v.rm_value.val_uint32, s.fallback);
        v.rm_value.val_uint32 = s.fallback;
        getResourceTable()->setFieldByKey(key, QV_RSRC_HANDLE_PTR, Name(s.id), &v.rm_value,
                                          QV_UINT32);
        // add was read before this loop. Without this line a stored 7 would be put back to 0 in
        // the table and still be cached as 7 below.
        if (s.id == kDcAddUnrecognizedNodes) add.val_uint32 = s.fallback;
    }
    itsAddUnrecognized.store(add.val_uint32);
    telk_rmf::RMNewRcp<DmsCtrlRcp>(handle.ptr_rsrc_handle, this, variety.val_uint32);
}

// Both numbers go out together, so after a set of one the other is sent as stored: Frequency set
// to 20 with the default Sensitivity sends 20 and 8.
void DmsCtrlRccp::tuneHeartbeat() {
    const uint32_t frequency = getHbFrequency();
    const uint32_t sensitivity = getHbSensitivity();
    const int rc = di_tune_heartbeat_1(int(frequency), int(sensitivity));
    dmsrminfo_trace("heartbeat tuning %u:%u: %d", frequency, sensitivity, rc);
}

// Answers 1 for required, 0 for not, and -1 when the column cannot be read. The fallback
// 0xFFFFFFFF can mark the failed read because a set takes no value above 1 for this column.
int DmsCtrlRccp::isRemoteShellSetupRequired() {
    const uint32_t v = StoredNumber(getResourceTable(), kDcSetupRemoteShell, 0xFFFFFFFFu,
                                    "isRemoteShellSetupRequired");
    if (v == 0xFFFFFFFFu) return -1;
    return v == 1 ? 1 : 0;
}

uint32_t DmsCtrlRccp::getRegSyncDelay() {
    return StoredNumber(getResourceTable(), kDcRegSyncDelay, 1, "getRegSyncDelay");
}

uint32_t DmsCtrlRccp::getHbFrequency() {
    return StoredNumber(getResourceTable(), kDcFrequency, kDefaultFrequency, "getHbFrequency");
}

uint32_t DmsCtrlRccp::getHbSensitivity() {
    return StoredNumber(getResourceTable(), kDcSensitivity, kDefaultSensitivity,
                        "getHbSensitivity");
}

// Returns heap memory on both ways out, the table's copy or an empty string made here, so callers
// free the result without asking which it was.
char* DmsCtrlRccp::storedText(const char* column, const char* routine) {
    char* text = nullptr;
    try {
        if (getResourceTable() == nullptr)
            throw RMOperError(routine, __LINE__, kFile, "no table", ENOENT);
        qv_value_t v{};
        getResourceTable()->getFieldByIndex(0, const_cast<char*>(column), &v);
        text = v.ptr_char;
    } catch (std::exception&) {
        dmsrminfo_trace("%s: Exception thrown.", routine);
    }
    // Covers a failed read and a null column alike.
    if (text == nullptr) text = strdup("");
    return text;
}

char* DmsCtrlRccp::getClusterTM() { return storedText("ClusterTM", "getClusterTM"); }
char* DmsCtrlRccp::getClusterSNum() { return storedText("ClusterSNum", "getClusterSNum"); }

telk_rmf::RMRccp* initDmsCtrl(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    // The cast is not checked at run time: the factory must be called with a VIVIDRmcp.
    return new DmsCtrlRccp(className, type, static_cast<VIVIDRmcp*>(rmcp));
}

// ---- the resource ---------------------------------------------------------------------

DmsCtrlRcp::DmsCtrlRcp(const qv_resource_handle_t* handle, DmsCtrlRccp* rccp, unsigned int variety)
    : rmshell::StdRcp(handle, rccp, variety, dmsCtrlAttrs(), stdErrors()) {}

DmsCtrlRcp::~DmsCtrlRcp() = default;

void DmsCtrlRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                    unsigned int count) {
    // The same lock that setAttributeValues holds throughout, so a read does not fall in the
    // middle of a set.
    telk_rmf::lockRcp hold(this);
    rmshell::StdRcp::getAttributeValues(resp, ids, count);
}

// The first test that fails picks the error, and the order matters: the id is ranged before it
// indexes the table, and the type is compared before the value is read. The id is marked last, so
// a refused value does not block a later one: Frequency 0 then 20 stores 20, while 10 then 20
// stores 10 and refuses the second.
cu_error_t* DmsCtrlRcp::check(const rm_attribute_value_t& v, rmshell::SeenSet& accepted) {
    const int id = v.rm_attribute_id;
    if (id < 0 || id >= kDcAttrCount)
        return pkg_common_error(0x10006, kSetRoutine, nullptr, "setAttributeValues");
    const telk_rmf::RMPersAttrDefs& a = kDmsCtrlAttrs[id];
    if (accepted.has(id))
        return pkg_error(0x18004, kMsgDuplicateAttribute, kSetRoutine, nullptr, a.pName);
    const unsigned variety = getResourceVariety();
    // A shift by 64 or more is undefined for a 64-bit mask, hence the bound. Variety 1 passes: (2
    // >> 1) & 1 is 1.
    if (variety >= 64 || ((a.varieties >> variety) & 1) == 0)
        return pkg_common_error(0x10015, kSetRoutine, nullptr, a.pName);
    if (a.properties & rmshell::kPropReadOnly)
        return pkg_common_error(0x10005, kSetRoutine, nullptr, a.pName);
    if (v.rm_data_type != a.dataType)
        return pkg_common_error(0x10014, kSetRoutine, nullptr, a.pName);
    if (const int message = ValueMessage(v))
        return pkg_error(kValueError, message, kSetRoutine, nullptr);
    accepted.mark(id);
    return nullptr;
}

// Works in stages: each value is checked and refusals answered one by one, the accepted ones are
// written in one call, and the cached flag, heartbeat tuning and notifications follow only if that
// write succeeds. A refused value does not stop the others.
void DmsCtrlRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                    rm_attribute_value_t* values, unsigned int count) {
    telk_rmf::lockRcp hold(this);
    rmshell::SeenSet accepted(kDcAttrCount);
    std::vector<rm_attribute_value_t> write, notify;
    for (unsigned i = 0; i < count; ++i) {
        if (cu_error_t* err = check(values[i], accepted)) {
            resp->attributeIdResponse(values[i].rm_attribute_id, err);
            // The error stays ours after the response has been given it, so it is released here.
            cu_rel_error_1(err);
            continue;
        }
        write.push_back(values[i]);
        if (testNotificationFlag(values[i].rm_attribute_id)) notify.push_back(values[i]);
    }
    // With every value refused there is no column to write and nothing to announce.
    if (write.empty()) {
        resp->responseComplete();
        return;
    }
    bool tune = false;
    try {
        // Lives in the try block around the write, as its arrays are used by that call alone. The
        // strings behind the values are still the caller's.
        Columns columns;
        for (const rm_attribute_value_t& v : write) {
            columns.add(Name(v.rm_attribute_id), v.rm_value, v.rm_data_type);
            tune = tune || v.rm_attribute_id == kDcFrequency || v.rm_attribute_id == kDcSensitivity;
        }
        getRccp()->getResourceTable()->setFieldsByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                                      columns.names(), columns.values(),
                                                      columns.types(), columns.count());
    } catch (std::exception& e) {
        // Nothing was stored: every accepted attribute is answered with the
        // failure and nothing else changes.
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        // One error serves all accepted attributes, so it is released once, after the loop has
        // answered each of them.
        dmsrmlog_error(kSetRoutine, err);
        for (const rm_attribute_value_t& v : write)
            resp->attributeIdResponse(v.rm_attribute_id, err);
        cu_rel_error_1(err);
        resp->responseComplete();
        return;
    }
    // Done after the write, so the cached flag never shows a value the table did not take.
    for (const rm_attribute_value_t& v : write)
        if (v.rm_attribute_id == kDcAddUnrecognizedNodes)
            getRccp()->setAddUnrecognizedFlag(v.rm_value.val_uint32);
    // tuneHeartbeat reads the table, so it must follow the write. It runs once even when both
    // numbers were set.
    if (tune) getRccp()->tuneHeartbeat();
    // The client is answered before observers are told.
    resp->responseComplete();
    if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
    if (testMonitoringFlag(kDynConfigChanged)) {
        // ConfigChanged is a pulse: 1 just for this report, then back to 0, so a report at any
        // other time shows 0.
        itsConfigChanged = 1;
        int id = kDynConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
        itsConfigChanged = 0;
    }
}

void DmsCtrlRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                          telk_rmf::RMAttributeValueResponse* resp) {
    std::vector<rm_attribute_value_t> values;
    for (unsigned i = 0; i < count; ++i) {
        // Ids other than ConfigChanged are passed over, as is ConfigChanged itself while nobody
        // monitors it.
        if (ids[i] != kDynConfigChanged || !testMonitoringFlag(kDynConfigChanged)) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = kDynConfigChanged;
        v.rm_data_type = QV_UINT32;
        v.rm_value.val_uint32 = itsConfigChanged;
        values.push_back(v);
        // One value is enough; an id repeated in the request would otherwise be reported twice.
        break;
    }
    // Called with an empty list too, when no id qualified.
    rmshell::sendDynValues(*this, values, resp);
}

}  // namespace vivid
