// Where a defined or changed event goes: the partitions it names (with the
// propagation table for those not reached yet), the peer console or the
// switch-manager consoles; and the settings forwarded to the peer console.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "regengine/sr_face.h"
#include "resclient/mc_api.h"
#include "seEntries.h"
#include "seUtils.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

// Carries a service event's change to the partitions that hold a copy of it, and remembers in a
// registry table which of them still miss it. intProcessServiceEvent picks the route by the error
// class of the first node entry; for partitions propagateSEvent tries every node entry and returns
// a mask of those still owed, which becomes the event's table row. processPropTable later replays
// the rows, shrinking or deleting them. createPropTables has to succeed first, since a propTable
// of 0 turns the row methods into no-ops. Settings take a separate path: propagateSetting copies
// the machine's record and sends the value over a short-lived session.
const char kPropTreeDir[] = "/var/qv/IW/registry/GktCl";
const char kPropMount[] = "Gkt";
const char kPropMountPath[] = "/Gkt";
const char kPropTablePath[] = "/Gkt/PropTable";
const char kColHandle[] = "ResourceHandle";
const char kColMasks[] = "NodeMasks";
const char kColReserved[] = "Reserved1";
constexpr uint32_t kColumnDefault = 0x4444;
// One bit per node entry: entries past this many are propagated, never
// remembered.
constexpr unsigned kMaskBits = 32;
// A retry sends ids 1 to 16: the handle is the console's own, and the two
// last attributes are not the partitions' business.
constexpr unsigned kRetryCut = 14;

char* Name(const char* s) { return const_cast<char*>(s); }

// One bit for each of the first 32 entries: 3 entries give (1 << 3) - 1 = 0x7, and 0 entries give
// 0. The test comes first because shifting a 32-bit value by 32 is undefined in C++.
uint32_t entriesMask(unsigned entries) {
    return entries >= kMaskBits ? 0xffffffffu : (1u << entries) - 1u;
}

ServiceEventRccp* eventClass(GktRccp* owner) {
    return dynamic_cast<ServiceEventRccp*>(owner->getRmcp()->findRccpByName(kServiceEventClass));
}

// Null covers a missing event class, an unknown handle and an object of another type alike, so
// callers need one test.
ServiceEventRcp* eventOf(GktRccp* owner, const qv_resource_handle_t* handle) {
    ServiceEventRccp* se = eventClass(owner);
    return se != nullptr ? dynamic_cast<ServiceEventRcp*>(se->findRcpByHandle(handle)) : nullptr;
}

// A null array, an index past the end and an empty slot all come back as null.
const qv_structured_data_t* entryOf(const qv_array_t* nodes, unsigned i) {
    return nodes != nullptr && i < nodes->element_count ? nodes->elements[i].ptr_sd : nullptr;
}

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Shortens a pointer for the %x traces; on a 64-bit system the upper half is lost, so the result
// cannot be turned back into an address.
unsigned low32(const void* p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

// The outputs are cleared before anything can fail, so a missing table or a failed query looks
// like an empty table and the callers' row loops do nothing. `columns` may be null, `rows` may
// not.
void GetPropTableMetData(sr_opaque_handle_t table, unsigned* rows, unsigned* columns) {
    *rows = 0;
    if (columns != nullptr) *columns = 0;
    if (table == 0) return;
    sr_table_metadata_t* md = nullptr;
    const int rc = sr_get_table_metadata(table, 0, &md);
    if (rc != 0 || md == nullptr) {
        __VWarning("get_table_metadata failed rc=%d", rc);
        return;
    }
    *rows = md->number_of_rows;
    if (columns != nullptr) *columns = md->number_of_columns;
    sr_free_table_metadata(md);
}

// One row of the table read by index; the handle is the caller's to free.
struct PropRow {
    // Zeroed so that a failed read leaves a null handle and a mask of 0; the destructor's free
    // then has nothing to do.
    qv_value_t v[3] = {};
    ~PropRow() { free(v[0].ptr_rsrc_handle); }
    int read(sr_opaque_handle_t table, unsigned index) {
        char* names[] = {Name(kColHandle), Name(kColMasks), Name(kColReserved)};
        // Matched with `names` by position: a column added to one array must be added at the same
        // place in the other, and the count of 3 raised.
        qv_value_t* places[] = {&v[0], &v[1], &v[2]};
        return sr_get_fields_by_index(table, int(index), names, places, 3);
    }
    const qv_resource_handle_t* handle() const { return v[0].ptr_rsrc_handle; }
    uint32_t mask() const { return v[1].val_uint32; }
};

// The node's copy of the event changed over the node's own session.
bool ChangeRemoteSE(GktRccp* owner, NodeSession* record, const qv_resource_handle_t& handle,
                    mc_attribute_t* attrs, unsigned count) {
    __VTrace("Enter ChangeRemoteSE pSess=0x%x, attr_cnt=%u", low32(record), count);
    mc_sess_hndl_t h = nullptr;
    {
        // Held just long enough to test the state and fetch the handle. The remote call below runs
        // without it, so a slow node does not block other users of the session table.
        std::lock_guard<std::recursive_mutex> hold(owner->sessionLock());
        if (record->activeFlag != kNodeActive) {
            __VWarning("Session is inactive!");
            return false;
        }
        __VDebug("pSess->Name=%s, pSess->sessHndl=%d, active=%d", record->Name,
                 record->sessHndl != nullptr ? 1 : 0, 1);
        h = record->getSessHandle();
    }
    mc_set_rsp_t* rsp = nullptr;
    // A null handle becomes rc -1 and ends in the first warning below, so it counts as a failed
    // delivery.
    const int rc =
        h != nullptr
            ? owner->callNode(h, [&] { return mc_set_handle_bp_1(h, &rsp, handle, attrs, count); })
            : -1;
    // Stays false unless every failure test below is passed. With 16 attributes sent, 16 refused
    // means failure, while 3 refused still counts as delivered.
    bool ok = false;
    if (rc != 0 || rsp == nullptr)
        __VWarning("mc_set_handle_bp failed rc=%d\n", rc);
    else if (rsp->mc_error.mc_errnum != 0)
        __VWarning("Propagation fails on Ulx. response->mc_error=0x%x",
                   unsigned(rsp->mc_error.mc_errnum));
    else if (count > 0 && rsp->mc_attr_count >= count)
        // A node whose manager refused every attribute took nothing: the
        // change is still owed to it (refusals of some, such as the
        // read-only ids a retry sends, leave the rest taken).
        __VWarning("Propagation fails on Ulx. %u attributes refused", unsigned(rsp->mc_attr_count));
    else
        ok = true;
    if (rsp != nullptr) mc_free_response_1(rsp);
    __VTrace("Exit ChangeRemoteSE ret=%d", ok ? 1 : 0);
    return ok;
}

// A forwarded setting: the value above 9 tells the peer not to send it on.
struct SettingInput {
    explicit SettingInput(unsigned n) {
        // Zeroed header plus room for n elements. The allocation may fail, so `sd` has to be
        // tested before text() or number(), which write through it unchecked.
        sd = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + n * sizeof(qv_structured_data_element_t)));
        if (sd != nullptr) sd->element_count = n;
    }
    ~SettingInput() { free(sd); }
    SettingInput(const SettingInput&) = delete;
    SettingInput& operator=(const SettingInput&) = delete;
    // Stores the pointer without copying the text, so the string must outlive the call that sends
    // the input; the destructor frees the block alone.
    void text(unsigned i, const char* s) {
        sd->elements[i].data_type = QV_CHAR_PTR;
        sd->elements[i].value.ptr_char = const_cast<char*>(s);
    }
    void number(unsigned i, uint32_t n) {
        sd->elements[i].data_type = QV_UINT32;
        sd->elements[i].value.val_uint32 = n;
    }
    qv_structured_data_t* sd = nullptr;
};

// What the forward needs of the machine's record, copied under its lock.
struct PeerSetting {
    // The three texts have the same size as their counterparts in CECState, which lets
    // propagateSetting copy them as whole arrays. Change the sizes together.
    char host[25];
    char mtm[25];
    char ms[25];
    bool callHome;
};

void __propagateToOtherVyt(PropThreadData* data, const PeerSetting* peer) {
    if (data == nullptr) {
        __VError("Invalid thdata!");
        return;
    }
    if (data->owner == nullptr || peer == nullptr) {
        __VError("Invalid pGkt && cec.");
        return;
    }
    const char* host = peer->host;
    const char* mtm = peer->mtm;
    const char* ms = peer->ms;
    const bool callHome = peer->callHome;
    // From here on the session belongs to this function; every later path has to reach
    // mc_end_session_1 at the bottom.
    mc_sess_hndl_t session = data->owner->getSession(host);
    if (session == nullptr) return;
    const char* action = nullptr;
    // The element count must match what is filled in below: four for setEEDCollection, three for
    // setCallHome.
    SettingInput input(data->actionId == 0 ? 4 : 3);
    if (input.sd != nullptr && data->actionId == 0) {
        action = "setEEDCollection";
        input.text(0, mtm);
        input.text(1, ms);
        input.text(2, data->errorClass);
        // `flag` has had any forwarded 10 removed, so a switch value of 1 leaves here as 11 and 0
        // as 10. Without the addition the peer would send the setting on again.
        input.number(3, data->flag + 10);
    } else if (input.sd != nullptr && data->actionId == 2) {
        action = "setCallHome";
        input.text(0, mtm);
        input.text(1, ms);
        // Sends the switch as it stood in the machine's record when that was copied, not
        // data->flag, so a change made in between is what the peer gets.
        input.number(2, (callHome ? 1u : 0u) + 10);
    }
    // Still null when the input could not be allocated or the action id is neither 0 nor 2; then
    // nothing is sent and the session is just ended.
    if (action != nullptr) {
        mc_class_action_rsp_2_t* rsp = nullptr;
        qv_uint32_t count = 0;
        int rc = data->owner->callNode(session, [&] {
            return mc_invoke_class_action_bp_2(session, &rsp, &count, kGktClass, action, nullptr, 0,
                                               input.sd);
        });
        // The call itself can succeed while the action failed on the peer, so the error of the
        // first response is folded into rc for the warning below.
        if (rc == 0 && rsp != nullptr && count > 0 && rsp[0].mc_error.mc_errnum != 0)
            rc = int(rsp[0].mc_error.mc_errnum);
        if (rc != 0)
            __VWarning(data->actionId == 0 ? "setEEDCollection(Vyt2) failed rc=%d"
                                           : "setCallHome(Vyt2) failed rc=%d",
                       rc);
        if (rsp != nullptr) mc_free_response_1(rsp);
    }
    mc_end_session_1(session);
    __VTrace("Exit __propagateToOtherVyt");
}

}  // namespace

// Chooses one route and returns from it: CECCSP and ROZU go to the peer console, PYM to the switch
// managers, SURVALNC nowhere, and any other class, an empty one included, to the partitions. The
// caller holds seGlobalMutex.
void GktRccp::intProcessServiceEvent(qv_resource_handle_t* handle, mc_attribute_t* attrs,
                                     unsigned int count) {
    __VTrace("Enter intProcessServiceEvent attr_cnt=%u", count);
    ServiceEventRcp* rcp = eventOf(this, handle);
    qv_array_t* nodes = rcp != nullptr ? rcp->getNodeList() : nullptr;
    const qv_structured_data_t* first = entryOf(nodes, 0);
    // The class is read from entry 0, so an event without that entry cannot be routed and is
    // dropped with a warning.
    if (rcp == nullptr || first == nullptr) {
        __VWarning("intProcessServiceEvent: no event or no node entry");
        return;
    }
    const char* errorClass = orEmpty(seTextField(first, NF_ErrorClass));
    if (strcmp(errorClass, "CECCSP") == 0 || strcmp(errorClass, "ROZU") == 0) {
        const char* mt = orEmpty(seFirstText(first, NF_CecMT));
        const char* ms = orEmpty(seFirstText(first, NF_CecMS));
        __VTrace("Ready to call setRemoteVytOutOfSync MT=%s, MS=%s", mt, ms);
        setRemoteVytOutOfSync(mt, ms, handle);
        return;
    }
    if (strcmp(errorClass, "SURVALNC") == 0) {
        __VTrace("Skip propgation for SURVANLC Error!");
        return;
    }
    if (strcmp(errorClass, "PYM") == 0) {
        syncOneSwitchEvent(handle);
        return;
    }
    const unsigned entries = nodes->element_count;
    // With 40 entries, 0 to 31 have a bit and can be retried, while 32 to 39 get this one attempt.
    // The message counts entries from one, hence the 33.
    if (entries > kMaskBits)
        __VError(
            "intProcessServiceEvent: %u node entries; entries %u and later are propagated once "
            "and not remembered",
            entries, kMaskBits + 1);
    const uint32_t mask = entriesMask(entries);
    uint32_t newMask = 0;
    propagateSEvent(nodes, attrs, count, mask, &newMask);
    __VDebug("prop_mask=0x%x new_mask=0x%x", mask, newMask);
    // A mask of 0 means no tracked node is still owed the change, so no row is written.
    if (newMask != 0) addPropTableRow(handle, newMask);
}

// The result is in `newMask`; the return value is true on every path. `mask` does not select
// entries, it just loses bits: with 0x7 and entry 1 inactive while the others accept, `newMask` is
// 0x2 and entry 1 is owed.
bool GktRccp::propagateSEvent(const qv_array_t* nodes, mc_attribute_t* attrs, unsigned count,
                              uint32_t mask, uint32_t* newMask) {
    __VTrace("Enter propagateSEvent cnt=%u, p_mask=0x%x\n", count, mask);
    const unsigned entries = nodes != nullptr ? nodes->element_count : 0;
    for (unsigned i = 0; i < entries; ++i) {
        // Entries from 32 on get a bit of 0, which makes the clearing steps below harmless for
        // them and avoids an undefined shift.
        const uint32_t bit = i < kMaskBits ? 1u << i : 0u;
        const qv_structured_data_t* e = entryOf(nodes, i);
        // An empty slot keeps its bit, unlike an entry whose session record cannot be found.
        if (e == nullptr) {
            __VWarning("Invalid Nodes[%u]", i);
            continue;
        }
        const char* mt = orEmpty(seFirstText(e, NF_CecMT));
        const char* ms = orEmpty(seFirstText(e, NF_CecMS));
        const char* host = orEmpty(seTextField(e, NF_HostName));
        const char* lpar = orEmpty(seTextField(e, NF_PartitionId));
        qv_resource_handle_t nodeHandle{};
        if (const qv_resource_handle_t* h = seHandleField(e, NF_ResourceHandle)) nodeHandle = *h;
        // Machine and partition are tried first; the host name is the fallback when they match no
        // record.
        NodeSession* record = getRemSession(mt, ms, lpar);
        if (record == nullptr) {
            __VWarning("Can't find Session. Try hostname=%s.", host);
            record = getRemSession(host);
        }
        __VDebug("pSess=0x%x, MT=<%s>, MS=<%s>", low32(record), mt, ms);
        __VDebug("node_array[%u]=0x%x", i, low32(e));
        __VDebug("node_array's element_counts[%u]=%u", i, e->element_count);
        if (record == nullptr) {
            // The handle is the node's own: no other node holds this event
            // under it, so writing the change anywhere else would overwrite
            // an unrelated event.  The node is given up.
            __VWarning("Bad pSession.3!");
            mask &= ~bit;
            continue;
        }
        bool active;
        {
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            // Raised before the attempt and lowered after a successful one, so an inactive or
            // failing node's record goes on showing that a change is pending.
            record->havePropEvent = 1;
            active = record->activeFlag == kNodeActive;
        }
        if (!active) {
            __VWarning("Inactive node haveProp=%d!", 1);
            // The bit stays set, so the node is tried again when the table is next processed.
            continue;
        }
        // Called with the session lock released; the lock is taken again below just to update the
        // record.
        if (ChangeRemoteSE(this, record, nodeHandle, attrs, count)) {
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            record->havePropEvent = 0;
            mask &= ~bit;
        }
    }
    *newMask = mask;
    __VTrace("Exit propagateSEvent new_mask=0x%x\n", mask);
    return true;
}

void GktRccp::processPropTable() {
    __VTrace("Enter processPropTable");
    {
        // Held until the whole pass is over, so events and rows do not change under the loop for
        // anyone who respects this lock. The remote calls are made inside it, which makes a pass
        // over slow nodes hold up other event work.
        SeLock lock;
        __VTrace("GET_LOCK - linux=%d", initMutex);
        unsigned rows = 0;
        GetPropTableMetData(propTable, &rows, nullptr);
        // From the last row down: a deleted row moves none still to come.
        for (unsigned r = rows; r-- > 0;) {
            PropRow row;
            const int rc = row.read(propTable, r);
            if (rc != 0 || row.handle() == nullptr) {
                // Without its key the row cannot be selected for deletion.
                __VWarning("Invalid handle failed rc=%d", rc);
                continue;
            }
            const uint32_t stored = row.mask();
            __VDebug("--rc=%d, prop_masks=%x", rc, stored);
            ServiceEventRcp* rcp = eventOf(this, row.handle());
            if (rcp == nullptr) {
                // The event no longer exists, so nothing is left to deliver. The handle passed
                // here belongs to `row` and stays valid until the end of this iteration.
                delPropTableRow(row.handle());
                continue;
            }
            mc_attribute_t* attrs = nullptr;
            unsigned count = 0;
            bool read = false;
            try {
                // Here a nonzero result means success, the reverse of the rc convention in the
                // rest of the code.
                read = rcp->intGetAttributeValues(&attrs, &count) != 0 && attrs != nullptr;
            } catch (std::exception&) {
                // Caught here so that one unreadable event costs its own row and not the rest of
                // the pass.
                read = false;
            }
            if (!read) {
                __VWarning("intGetAttributeValues failed!");
                free(attrs);
                delPropTableRow(row.handle());
                continue;
            }
            const qv_array_t* nodes = rcp->getNodeList();
            const unsigned entries = nodes != nullptr ? nodes->element_count : 0;
            // Bits beyond the event's present entries are reported and the pass goes on: stored
            // 0x9 with 3 entries gives 0x9 & ~0x7 = 0x8.
            if (stored & ~entriesMask(entries)) __VWarning("\tprop_masks has bad node?");
            __VTrace("total propagating attr_cnt=%u", count);
            // With 19 values the count drops to 17, and the call below skips the first, so 16 are
            // sent: attrs[1] to attrs[16]. Up to 14 values nothing is cut from the end.
            if (count > kRetryCut) count -= 2;
            uint32_t newMask = stored;
            const bool ret = propagateSEvent(nodes, attrs + 1, count - 1, stored, &newMask);
            // Must be the pointer as returned, which is why the call above passes attrs + 1
            // instead of moving `attrs`.
            free(attrs);
            __VDebug("ret=%d, new_mask=0x%x", ret ? 1 : 0, newMask);
            // A row lives as long as some node is owed the change; otherwise the smaller mask
            // replaces the stored one for the next pass.
            if (newMask == 0)
                delPropTableRow(row.handle());
            else
                updatePropTableRow(row.handle(), newMask);
        }
    }
    __VTrace("RELEASE_LOCK - linux=%d", initMutex);
    __VTrace("Exit processPropTable");
}

void GktRccp::createPropTables() {
    int rc = sr_open_tree(&propTree, 5, nullptr, nullptr);
    if (rc != 0) {
        __VError("sr_open_tree fails. rc=%d", rc);
        propTree = 0;
        return;
    }
    std::error_code ignored;
    // The error is dropped on purpose of the next step: the mount's own return code decides
    // whether to go on.
    std::filesystem::create_directories(kPropTreeDir, ignored);
    rc = sr_mount_local_tree(propTree, Name(kPropMount), Name(kPropTreeDir), 1);
    if (rc != 0) {
        __VError("sr_mount_local_tree fails. rc=%d", rc);
        // The tree stays open here with propMounted false; closePropTables checks each part by
        // itself and still closes it.
        return;
    }
    propMounted = true;
    rc = sr_open_table(propTree, Name(kPropTablePath), 3, &propTable);
    if (rc == 0) {
        __VDebug("prop table existing.");
    } else {
        // 0 is the mark for "no table" that the other methods test, so it is restored whatever the
        // failed open left behind. Any open error, not just a missing table, leads to the attempt
        // to create it.
        propTable = 0;
        // Changes the working directory of the whole process, not just of this thread; relative
        // paths elsewhere are affected.
        if (chdir(kPropTreeDir) != 0) __VWarning("can't change directory!");
        char cwd[4096] = "";
        if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
        __VDebug("curr_tree=%s", cwd);
        // Static, so the address given as the column default stays valid after this function
        // returns.
        static qv_resource_handle_t nullHandle{};
        sr_column_t columns[3] = {};
        columns[0].name = Name(kColHandle);
        columns[0].type = QV_RSRC_HANDLE_PTR;
        // Limits the table to one row per event. addPropTableRow counts on this: a second insert
        // for the same handle fails and becomes an update.
        columns[0].qualifier = SR_PRIMARY_KEY;
        columns[0].default_value.ptr_rsrc_handle = &nullHandle;
        for (int i : {1, 2}) {
            columns[i].name = Name(i == 1 ? kColMasks : kColReserved);
            columns[i].type = QV_UINT32;
            columns[i].qualifier = SR_STANDARD;
            columns[i].default_value.val_uint32 = kColumnDefault;
        }
        rc = sr_create_table(propTree, Name(kPropTablePath), columns, 3, &propTable);
        if (rc != 0) {
            __VError("sr_create_table fails (PropTable) rc=%d", rc);
            propTable = 0;
            return;
        }
    }
    printPropTable();
    __VTrace("Exit createPropTable!");
}

// Undoes createPropTables in reverse: table, mount, tree. Each part is reset once closed, so the
// method can follow a partial set-up or be called twice.
void GktRccp::closePropTables() {
    if (propTable != 0) {
        const int rc = sr_close_table(propTable);
        if (rc != 0) __VWarning("sr_close_table failed.1 rc=%d", rc);
        propTable = 0;
    }
    if (propMounted) sr_unmount_directory(propTree, Name(kPropMountPath));
    propMounted = false;
    if (propTree != 0) sr_close_tree(propTree);
    propTree = 0;
}

void GktRccp::addPropTableRow(const qv_resource_handle_t* handle, uint32_t mask) {
    __VTrace("Enter addPropTableRow prop_mask=0x%x", mask);
    if (propTable == 0) return;
    qv_value_t v[3] = {};
    v[0].ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
    v[1].val_uint32 = mask;
    v[2].val_uint32 = 0;
    char* names[] = {Name(kColHandle), Name(kColMasks), Name(kColReserved)};
    qv_value_t* values[] = {&v[0], &v[1], &v[2]};
    qv_data_type_t types[] = {QV_RSRC_HANDLE_PTR, QV_UINT32, QV_UINT32};
    // Insert first, update on failure. Any error takes the update path, not just a duplicate key;
    // if the update fails as well, it is traced and the caller is not told.
    const int rc = sr_add_row(propTable, names, values, types, 3);
    if (rc != 0) {
        __VWarning("sr_add_row rc=%d", rc);
        // The event already has a row: this propagation tried every node
        // entry, so its mask is the one that is still owed.
        updatePropTableRow(handle, mask);
    }
    printPropTable();
}

void GktRccp::updatePropTableRow(const qv_resource_handle_t* handle, uint32_t mask) {
    if (propTable == 0) return;
    qv_value_t key{}, value{};
    key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
    value.val_uint32 = mask;
    // Writes the mask column of the row with this key and leaves the reserved column as it is.
    const int rc =
        sr_set_field_by_key(propTable, key, QV_RSRC_HANDLE_PTR, Name(kColMasks), &value, QV_UINT32);
    if (rc != 0) __VWarning("updatePropTableRow failed rc=%d", rc);
}

void GktRccp::delPropTableRow(const qv_resource_handle_t* handle) {
    unsigned rows = 0;
    GetPropTableMetData(propTable, &rows, nullptr);
    // Also the way out when there is no table, since the row count is then reported as 0.
    if (rows == 0) return;
    printPropTable();
    __VDebug("Deleting resource ...:");
    PrintRHandle(const_cast<qv_resource_handle_t*>(handle));
    // $RH is filled from the handle argument. The column name is spelled out in the selection
    // text, so it has to be changed together with kColHandle.
    const int rc = sr_delete_rows(propTable, Name("ResourceHandle == $RH"), handle);
    if (rc != 0) __VWarning("sr_delete_rows rc failed.=%d", rc);
    printPropTable();
}

void GktRccp::printPropTable() {
    // Dumping reads every row, so it is skipped unless debugging is on.
    if (!GktDEBUG || propTable == 0) return;
    __VDebug("Enter printPropTable *******************");
    unsigned rows = 0;
    GetPropTableMetData(propTable, &rows, nullptr);
    for (unsigned r = 0; r < rows; ++r) {
        PropRow row;
        const int rc = row.read(propTable, r);
        __VDebug("ROW_NUM =%u:", r);
        if (const qv_resource_handle_t* h = row.handle())
            __VDebug("0x%08x 0x%08x 0x%08x 0x%08x", h->id.id1, h->id.id2, h->id.id3, h->id.id4);
        __VDebug("rc=%d, node_masks=%x", rc, row.mask());
    }
    __VDebug("Exit printPropTable *******************");
}

void GktRccp::propagateSetting(PropThreadData* data) {
    __VTrace("Enter PropagateThread");
    // Takes ownership before anything else, so `data` is freed on every way out; it must come from
    // new and not be used by the caller afterwards.
    std::unique_ptr<PropThreadData> owned(data);
    CECState* cec = findCEC(data->mtm, data->ms);
    __VDebug("pGkt=0x%x", low32(data->owner));
    uint32_t known = 0;
    if (cec != nullptr) {
        std::lock_guard<std::mutex> hold(cecMutex);
        known = cec->infoMask;
    }
    __VDebug("infoMask=0x%x", known);
    // 0 stands for "not asked yet". The query runs with cecMutex released and the lock is retaken
    // to store the answer; an answer of 0 means the next setting asks again. Using `cec` between
    // the locks works because records never move or go away.
    if (cec != nullptr && known == 0) {
        known = getVytInfo(data->mtm, data->ms);
        std::lock_guard<std::mutex> hold(cecMutex);
        cec->infoMask = known;
    }
    // Bit 0x2 says another console manages the machine too: 0x3 forwards the setting, 0x1 alone
    // sends nothing.
    if (known & 0x2) {
        PeerSetting peer{};
        {
            // The record is copied so that cecMutex is free again before the session is opened and
            // the peer is called.
            std::lock_guard<std::mutex> hold(cecMutex);
            memcpy(peer.host, cec->otherHost, sizeof peer.host);
            memcpy(peer.mtm, cec->mtm, sizeof peer.mtm);
            memcpy(peer.ms, cec->ms, sizeof peer.ms);
            peer.callHome = cec->callHome;
        }
        __propagateToOtherVyt(data, &peer);
    }
    __VTrace("Exit  PropagateThread");
}
