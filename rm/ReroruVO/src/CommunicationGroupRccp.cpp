// The class "Zyb.CommunicationGroup": its tables, define, set and undefine
// of groups through the domain's versioned updates, and the group records.
#include "CommunicationGroupRccp.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CGList.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "telk_base/CCommand.h"

// Keeps the communication groups of a domain: it checks requested attributes, turns them into
// CGInfo records, and sends those as versioned updates that the class table later shows. A define
// goes from buildDefinedCG through updateCGInfo to sendDomainUpdates, a set from getCGInfo through
// buildChangedCG to sendTopologyChange, and an undefine through undefineCGs with its steps object.
// The changeFlags of a record (1 add, 2 delete, 4 change) decide what updateCGInfo journals. All
// three operations hold the configuration write lock and first ask domainChangeRefusal. The subnet
// and address helpers work on the interface list attached to a group and touch no table.
CommunicationGroupRccp* pCommunicationGroupRccp = nullptr;
// The check is called through this pointer, so another function can stand in for the external
// command. When it is null, checkCGValue counts the check as failed and refuses Sensitivity and
// Period.
TopologyParmCheck checkTopologyParm = runTopologyParmCheck;

namespace {

const char kFile[] = "rm/ReroruVO/CommunicationGroupRccp";
const char kResourceTablePath[] = "/Zyb/CommunicationGroup/Resources";
const char kClassTablePath[] = "/Zyb/CommunicationGroup/Class";
constexpr uint64_t kV1 = 0x02;

// Needs static storage because the attribute definitions below keep its address as the default of
// Variety.
const uint32_t kOne = 1;

telk_rmf::RMPersAttrDefs kCommGroupClassAttrs[1] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kV1}};

// Each control point is handed this table and DomainDataRcp keeps a reference to it, so it has to
// outlive them all. The -1 says that no attribute of this class is shown masked to 16 bits.
const ResourceAttrTable kCgTable{kCommGroupResourceAttrs, kCgResourceAttrs, -1};

telk_rmf::RMDynAttrDefs kCommGroupClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kV1},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kV1},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 1, kV1}};
telk_rmf::RMDynAttrDefs kCommGroupResourceDyn[1] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 1, kV1}};

// Bit n for attribute id n.
const unsigned char kCgInvalidForDefine[2] = {0x06, 0x00};   // 1, 2
// The table below lists ten attributes, ids 0 to 9, so one byte is not enough and the masks have
// two. Id 0 is Name, 1 ResourceHandle and 2 Variety: a define must bring the first and may not
// bring the other two.
const unsigned char kCgRequiredForDefine[2] = {0x01, 0x00};  // 0
const unsigned char kCgRequiredForRcp[2] = {0x07, 0x00};     // 0, 1, 2

}  // namespace

// The position in this table is the attribute id, and the checks index it directly, so entries
// cannot be reordered without changing the kCg ids. buildChangedCG refuses a set when the
// properties have bit 0x20: 0x27 and 0x32 contain it, which fixes Name, ResourceHandle and
// Variety, while 0x0b does not, which leaves the other seven settable.
telk_rmf::RMPersAttrDefs kCommGroupResourceAttrs[kCgResourceAttrs] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x27, kV1},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kV1},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x32, kV1},
    {"Sensitivity", QV_UINT32, nullptr, nullptr, 0, 0x0b, kV1},
    {"Period", QV_UINT32, nullptr, nullptr, 0, 0x0b, kV1},
    {"UseBroadcast", QV_UINT32, nullptr, nullptr, 0, 0x0b, kV1},
    {"UseSourceRouting", QV_UINT32, nullptr, nullptr, 0, 0x0b, kV1},
    {"NIMPathName", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0b, kV1},
    {"NIMParameters", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0b, kV1},
    {"Priority", QV_UINT32, nullptr, nullptr, 0, 0x0b, kV1}};

// Each attribute table is followed by its entry count, so a table that gains or loses an entry
// needs the number after it changed as well.
telk_rmf::RMClassDef kCommGroupClassDef = {"Zyb.CommunicationGroup",
                                           0x35,
                                           kCgInvalidForDefine,
                                           kCgRequiredForDefine,
                                           kCgRequiredForRcp,
                                           kCommGroupClassAttrs,
                                           1,
                                           kCommGroupResourceAttrs,
                                           kCgResourceAttrs,
                                           kCommGroupClassDyn,
                                           3,
                                           kCommGroupResourceDyn,
                                           1,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0};

// ============================================================== checks

int runTopologyParmCheck(const char* parameter, uint32_t value) {
    // The parameter is one of two fixed names and the value a number: the
    // line holds nothing from outside but digits.  The runner splits it
    // itself (no shell).
    char line[128];
    // With the parameter NETWORK_SENS and the value 4 the command gets the arguments "-V
    // NETWORK_SENS:4".
    const int n =
        std::snprintf(line, sizeof line, "%s -V %s:%u", kTopologyCheckCommand, parameter, value);
    // snprintf returns the length the full text would need, so a result of 128 or more means the
    // line was cut. A cut line is never run, as it would check a different value.
    if (n < 0 || size_t(n) >= sizeof line) return -1;
    try {
        telk_base::CCommand command(4096);
        // Starts as a failure, so a run that sets no status is not taken for a passed check.
        int status = -1;
        command.runCommandWait(line, nullptr, &status, 0);
        return status;
    } catch (...) {
        // Any exception becomes the same -1, so the caller sees a refused value and not an
        // exception.
        return -1;
    }
}

// Reserved is "CG" followed by nothing but digits: "CG12" is, and so is the bare "CG", because the
// loop then finds no character to object to. "CG1a" and "cg1" are not, nor is a null name.
bool isReservedCGName(const char* name) {
    if (name == nullptr || std::strncmp(name, "CG", 2) != 0) return false;
    for (const char* p = name + 2; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The form of the name is checked before the reservation, so a malformed name gets the 0x1000f
// error and only a well-formed one can get the error for reserved names. The caller owns the error
// returned.
cu_error_t* checkCGName(const char* name) {
    if (!isValidName(NameKind::Group, name))
        return pkg_error(0x1000f, 30, "checkCGName", __LINE__, __FILE__, nullptr, "Name");
    if (isReservedCGName(name))
        return pkg_error(2, 101, "checkCGName", __LINE__, __FILE__, nullptr);
    return nullptr;
}

// Null, empty and spaces-only paths all count as blank. A tab does not, so a path holding one goes
// on to the full check and is refused there.
bool isBlankPath(const char* path) {
    for (const char* p = path; p != nullptr && *p != '\0'; ++p)
        if (*p != ' ') return false;
    return true;
}

namespace {

bool hasControlChars(const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative, fall
        // below 0x20 and make non-ASCII text count as control characters.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

cu_error_t* nimError(int number, const char* path) {
    return pkg_error(0x1000f, number, "checkNIMPath", __LINE__, __FILE__, nullptr,
                     path != nullptr ? path : "");
}

}  // namespace

// `clearing` is true for a set, where a blank path removes the module, and false for a define,
// where a blank path that was given explicitly is refused with 37. Since null counts as blank, the
// first test also keeps null away from the path[0] read after it.
cu_error_t* checkNIMPath(const char* path, bool clearing) {
    if (isBlankPath(path)) return clearing ? nullptr : nimError(37, path);
    // Topology services runs the module as root on every node: only a file
    // that root alone can change may be named.
    if (path[0] != '/' || hasControlChars(path)) return nimError(37, path);
    struct stat st {};
    // lstat looks at the link and not its target, so a symbolic link fails the regular-file test
    // wherever it points. The mode may have no write bit for group or others: 0755 passes, while
    // 0775 has 0020 set and is refused.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return nimError(37, path);
    // A file that passes everything else but lacks the owner's execute bit, such as mode 0644,
    // gets its own number 38, so the user can tell it from an unsuitable path.
    if ((st.st_mode & S_IXUSR) == 0) return nimError(38, path);
    return nullptr;
}

// Reads the value union by attribute id, so the caller must have checked the range of the id and
// the data type first; both builders do. Ids without a case, Priority among them, pass with any
// value. `isSet` picks the place named in errors and whether a blank module path is allowed.
cu_error_t* checkCGValue(const rm_attribute_value_t& v, bool isSet) {
    const int id = int(v.rm_attribute_id);
    const char* where = isSet ? "CommunicationGroupRcp::setAttributeValues"
                              : "CommunicationGroupRccp::defineResource";
    auto invalid = [&](const char* name) {
        return pkg_error(0x1000f, 30, where, __LINE__, __FILE__, nullptr, name);
    };
    switch (id) {
        case kCgSensitivity:
        case kCgPeriod: {
            const char* parameter = id == kCgSensitivity ? "NETWORK_SENS" : "NETWORK_FREQ";
            // Only a status of exactly 0 accepts the value. A command that could not be run gives
            // -1 and is answered like a value the command rejected.
            const int rc = checkTopologyParm != nullptr
                               ? checkTopologyParm(parameter, v.rm_value.val_uint32)
                               : -1;
            return rc == 0 ? nullptr : invalid(kCommGroupResourceAttrs[id].pName);
        }
        case kCgUseBroadcast:
        case kCgUseSourceRouting:
            return v.rm_value.val_uint32 <= 1 ? nullptr
                                              : invalid(kCommGroupResourceAttrs[id].pName);
        case kCgNIMPathName:
            return checkNIMPath(v.rm_value.ptr_char, isSet);
        case kCgNIMParameters:
            // Parameters reach the topology-services file line by line.
            return hasControlChars(v.rm_value.ptr_char) ? invalid("NIMParameters") : nullptr;
        default:
            return nullptr;
    }
}

// ============================================================= records

cu_error_t* buildDefinedCG(rm_attribute_value_t* values, unsigned int count, CGExistsFn exists,
                           void* context, CGInfo** out) {
    *out = nullptr;
    const char* where = "CommunicationGroupRccp::defineResource";
    const char* name = nullptr;
    // Indexed by attribute id so that the loop can store any number without a case of its own; the
    // slots of the text attributes stay unused. The defaults go in first and are overwritten by
    // what the request gives. They are not passed through checkCGValue.
    uint32_t numbers[kCgResourceAttrs] = {};
    numbers[kCgSensitivity] = kCgDefaultSensitivity;
    numbers[kCgPeriod] = kCgDefaultPeriod;
    numbers[kCgUseBroadcast] = kCgDefaultBroadcast;
    numbers[kCgUseSourceRouting] = kCgDefaultSourceRouting;
    numbers[kCgPriority] = kCgDefaultPriority;
    const char* nimPath = nullptr;
    const char* nimParameters = nullptr;
    SeenIds seen;
    // The first refusal ends the define, unlike a set, where buildChangedCG collects one error for
    // each value.
    for (unsigned int i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = int(v.rm_attribute_id);
        // Has to come before the table lookup below and before SeenIds, which keeps only 64 bits.
        if (id < 0 || id >= kCgResourceAttrs) return commonError(0x10006, where, __LINE__);
        const char* attrName = kCommGroupResourceAttrs[id].pName;
        if (!seen.first(id))
            return pkg_error(0x18004, 2, where, __LINE__, __FILE__, nullptr, attrName);
        // The type must match before any member of the value union is read, otherwise a number
        // could be used as a text pointer.
        if (v.rm_data_type != kCommGroupResourceAttrs[id].dataType)
            return commonError(0x10014, where, __LINE__);
        if (id == kCgResourceHandle || id == kCgVariety)
            return pkg_error(0x10006, 1, where, __LINE__, __FILE__, nullptr, attrName);
        if (id == kCgName) {
            name = v.rm_value.ptr_char;
            if (cu_error_t* e = checkCGName(name)) return e;
            // The check for an existing name is optional: with a null `exists` duplicates are not
            // looked for.
            if (exists != nullptr && exists(context, name))
                return pkg_error(0x18024, 28, where, __LINE__, __FILE__, nullptr, name);
            continue;
        }
        if (cu_error_t* e = checkCGValue(v, false)) return e;
        if (id == kCgNIMPathName)
            nimPath = v.rm_value.ptr_char;
        else if (id == kCgNIMParameters)
            nimParameters = v.rm_value.ptr_char;
        else
            numbers[id] = v.rm_value.val_uint32;
    }
    // Name is the only attribute a define cannot do without. The record then gets change flag 1,
    // which makes updateCGInfo create a handle for it and journal an addition.
    if (name == nullptr) return pkg_error(0x18006, 5, where, __LINE__, __FILE__, nullptr, "Name");
    *out = allocCGInfo(name, 1, nullptr, numbers[kCgSensitivity], numbers[kCgPeriod],
                       numbers[kCgUseBroadcast], numbers[kCgUseSourceRouting], nimPath,
                       nimParameters, numbers[kCgPriority]);
    return nullptr;
}

// Starts from the stored group and replaces what the request names, so the record is complete:
// with Sensitivity 4 and Period 1 stored, a set of Period to 2 yields 4 and 2. `errors` must have
// `count` entries, and the caller releases those that are filled. When any value is refused the
// result is false and `*out` stays null.
bool buildChangedCG(const CGInfo* own, rm_attribute_value_t* values, unsigned int count,
                    cu_error_t** errors, CGInfo** out) {
    *out = nullptr;
    const char* where = "CommunicationGroupRcp::setAttributeValues";
    uint32_t numbers[kCgResourceAttrs] = {};
    numbers[kCgSensitivity] = own->sensitivity;
    numbers[kCgPeriod] = own->period;
    numbers[kCgUseBroadcast] = own->useBroadcast;
    numbers[kCgUseSourceRouting] = own->useSourceRouting;
    numbers[kCgPriority] = own->priority;
    const char* nimPath = own->nimPathName;
    const char* nimParameters = own->nimParameters;
    SeenIds seen;
    bool passed = true;
    for (unsigned int i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = int(v.rm_attribute_id);
        // From here on each check runs only while `e` is still null. That order matters: an id out
        // of range is caught here and never reaches the table lookups below.
        cu_error_t* e = resourceIdError(seen, id, kCgTable, 1, where);
        if (e == nullptr && (kCommGroupResourceAttrs[id].properties & 0x20) != 0)
            e = commonError(0x10005, where, __LINE__);
        if (e == nullptr && v.rm_data_type != kCommGroupResourceAttrs[id].dataType)
            e = commonError(0x10014, where, __LINE__);
        if (e == nullptr) e = checkCGValue(v, true);
        // The loop goes on after a refusal so that every value gets its own verdict, even though
        // nothing will be changed.
        errors[i] = e;
        if (e != nullptr) {
            passed = false;
            continue;
        }
        if (id == kCgNIMPathName)
            // Blanks clear the module.
            nimPath = isBlankPath(v.rm_value.ptr_char) ? nullptr : v.rm_value.ptr_char;
        else if (id == kCgNIMParameters)
            nimParameters = v.rm_value.ptr_char;
        else
            numbers[id] = v.rm_value.val_uint32;
    }
    // Change flag 4 and the stored handle in the new record make updateCGInfo change the existing
    // resource and not add another.
    if (!passed) return false;
    *out = allocCGInfo(own->name, 4, &own->resourceHandle, numbers[kCgSensitivity],
                       numbers[kCgPeriod], numbers[kCgUseBroadcast], numbers[kCgUseSourceRouting],
                       nimPath, nimParameters, numbers[kCgPriority]);
    return true;
}

namespace {

// The order must match kCgColumnNames, since names and values are passed to the table as parallel
// arrays and read back by these numbers. Variety is not among the columns.
enum CgColumn : unsigned {
    kCcName,
    kCcHandle,
    kCcSensitivity,
    kCcPeriod,
    kCcBroadcast,
    kCcSourceRouting,
    kCcNimPath,
    kCcNimParameters,
    kCcPriority,
    kCgColumns
};
char* kCgColumnNames[kCgColumns] = {
    const_cast<char*>("Name"),         const_cast<char*>("ResourceHandle"),
    const_cast<char*>("Sensitivity"),  const_cast<char*>("Period"),
    const_cast<char*>("UseBroadcast"), const_cast<char*>("UseSourceRouting"),
    const_cast<char*>("NIMPathName"),  const_cast<char*>("NIMParameters"),
    const_cast<char*>("Priority")};

// `tail` points to the link that the next record goes into. The caller keeps it, and each record
// is linked as soon as it is made, so the caller can free a partly read list after an exception.
void readCGRows(telk_rmf::RMBaseTable* table, CGInfo*** tail) {
    const int rows = tableRowCount(table);
    for (int row = 0; row < rows; ++row) {
        qv_value_t v[kCgColumns]{};
        qv_value_t* ptrs[kCgColumns];
        for (unsigned i = 0; i < kCgColumns; ++i) ptrs[i] = &v[i];
        // Frees the text and handle columns at the end of each pass, also when reading the row or
        // making the record throws. The values start zeroed, so columns never filled are freed as
        // null, which does nothing.
        struct Free {
            qv_value_t* v;
            ~Free() {
                for (unsigned i : {kCcName, kCcHandle, kCcNimPath, kCcNimParameters})
                    std::free(v[i].ptr_char);
            }
        } release{v};
        table->getFieldsByIndex(unsigned(row), kCgColumnNames, ptrs, kCgColumns);
        // An empty module path is a group without a module.
        const char* nim = v[kCcNimPath].ptr_char;
        // Change flag 0 marks a record as merely read: updateCGInfo passes over it unless the flag
        // is changed.
        CGInfo* r = allocCGInfo(v[kCcName].ptr_char, 0, v[kCcHandle].ptr_rsrc_handle,
                                v[kCcSensitivity].val_uint32, v[kCcPeriod].val_uint32,
                                v[kCcBroadcast].val_uint32, v[kCcSourceRouting].val_uint32,
                                nim != nullptr && *nim != '\0' ? nim : nullptr,
                                v[kCcNimParameters].ptr_char, v[kCcPriority].val_uint32);
        **tail = r;
        *tail = &r->next;
    }
}

}  // namespace

// Returns the groups in table order, all of them when the selection is null or empty. Without a
// tree the list is empty and no error is raised. The caller frees the list with freeCGInfo; after
// an exception it is null again and there is nothing to free.
void getCGInfo(CGInfo** list, telk_rmf::RMTree* tree, const char* selection) {
    *list = nullptr;
    CGInfo** tail = list;
    if (tree == nullptr) return;
    bool mounted = false;
    telk_rmf::RMBaseTable* table = nullptr;
    telk_rmf::RMBaseTable* picked = nullptr;
    try {
        tree->mountTree();
        // Remembers how far the setup came, so that the handler does not unmount a tree whose
        // mount itself failed.
        mounted = true;
        table = tree->openServerTable(kResourceTablePath, 0);
        if (selection != nullptr && *selection != '\0') {
            // A selection makes a second table, which is closed before the one it was taken from.
            // When none comes back the list stays empty.
            picked = table->selectText(kCgColumnNames, kCgColumns, selection);
            if (picked != nullptr) readCGRows(picked, &tail);
        } else {
            readCGRows(table, &tail);
        }
    } catch (...) {
        freeCGInfo(*list);
        *list = nullptr;
        if (picked != nullptr) tree->closeTable(picked);
        if (table != nullptr) tree->closeTable(table);
        if (mounted) tree->unmountTree();
        throw;
    }
    if (picked != nullptr) tree->closeTable(picked);
    if (table != nullptr) tree->closeTable(table);
    tree->unmountTree();
}

// Only records the changes in the journal; the caller must hold `verUpd` and send the updates
// afterwards. For an added group the new handle is also written into its record, where
// defineResource finds it for its answer.
void updateCGInfo(CGInfo* list, telk_rmf::RMVerUpd* verUpd, unsigned short classId) {
    static char empty[] = "";
    for (CGInfo* r = list; r != nullptr; r = r->next) {
        // The low three bits are compared as a whole, so only 1, 2 and 4 act. 0 (just read) and
        // combinations such as 5 are skipped without an error.
        const uint32_t kind = r->changeFlags & 7u;
        if (kind == 2) {
            // A deletion needs nothing but the handle, so no attribute values are built.
            VerUpdRecordLock(verUpd)->delResource(kObjectCommunicationGroup, &r->resourceHandle,
                                                  nullptr);
            continue;
        }
        if (kind != 1 && kind != 4) continue;
        // Nine is the exact maximum: Name, five numbers and two module texts make eight, and an
        // addition appends the handle. One more attribute needs a larger array, as the helpers
        // below do not check `n`.
        rm_attribute_value_t a[9];
        unsigned n = 0;
        auto text = [&](int id, char* s) {
            a[n] = rm_attribute_value_t{};
            a[n].rm_attribute_id = viz_attribute_id_t(id);
            a[n].rm_data_type = QV_CHAR_PTR;
            // A missing text is written as "". For the module path readCGRows turns that back into
            // null, so a group without a module reads back as one.
            a[n].rm_value.ptr_char = s != nullptr ? s : empty;
            ++n;
        };
        auto number = [&](int id, uint32_t value) {
            a[n] = rm_attribute_value_t{};
            a[n].rm_attribute_id = viz_attribute_id_t(id);
            a[n].rm_data_type = QV_UINT32;
            a[n].rm_value.val_uint32 = value;
            ++n;
        };
        text(kCgName, r->name);
        number(kCgSensitivity, r->sensitivity);
        number(kCgPeriod, r->period);
        number(kCgUseBroadcast, r->useBroadcast);
        number(kCgUseSourceRouting, r->useSourceRouting);
        text(kCgNIMPathName, r->nimPathName);
        text(kCgNIMParameters, r->nimParameters);
        number(kCgPriority, r->priority);
        if (kind == 1) {
            // The handle is made before the value that points to it is added, and the same handle
            // is both the key of the record and its ResourceHandle attribute.
            telk_rmf::RMRmcp::makeResourceHandles(classId, 0, 0, 1, &r->resourceHandle);
            a[n] = rm_attribute_value_t{};
            a[n].rm_attribute_id = kCgResourceHandle;
            a[n].rm_data_type = QV_RSRC_HANDLE_PTR;
            a[n].rm_value.ptr_rsrc_handle = &r->resourceHandle;
            ++n;
            VerUpdRecordLock(verUpd)->addResource(kObjectCommunicationGroup, &r->resourceHandle, a,
                                                  n, nullptr);
        } else {
            VerUpdRecordLock(verUpd)->chgResource(kObjectCommunicationGroup, &r->resourceHandle, a,
                                                  n, nullptr);
        }
    }
}

// ======================================================= group subnets

namespace {

bool isPtp(const NetIfInfo* n) { return n->variety == kVarietyPointToPoint; }

// Null equals nothing, not even another null, so interfaces without a subnet are never taken to
// share one.
bool sameText(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// The two ends of one link: each one's address the other's far end.
bool isOneLink(const NetIfInfo* a, const NetIfInfo* b) {
    // Both directions must agree: if A on node 1 names B as its far end, B must be on another node
    // and name A. One matching side is not enough.
    return isPtp(a) && isPtp(b) && a->nodeId != b->nodeId &&
           sameText(a->ipAddress, b->dstAddress) && sameText(b->ipAddress, a->dstAddress);
}

// Grows the list by doubling (4, 8, 16) and adds a copy of the address, a missing one as "". If it
// throws, `*list` is still a valid list holding the earlier entries, so the caller can pass it to
// freeIPAddrList.
void appendAddress(qv_array_t** list, uint32_t* capacity, const char* address) {
    qv_array_t* a = *list;
    const uint32_t count = a != nullptr ? a->element_count : 0;
    if (a == nullptr || count == *capacity) {
        const uint32_t grown = *capacity == 0 ? 4 : *capacity * 2;
        // One element is already part of qv_array_t, hence `grown - 1`. The result goes into a
        // separate pointer because a failed realloc leaves the old block alive, and `*list` must
        // still lead to it.
        auto* b = static_cast<qv_array_t*>(
            std::realloc(a, sizeof(qv_array_t) + (grown - 1) * sizeof(qv_value_t)));
        if (b == nullptr)
            throw telk_rmf::RMOperError("getIPAddrsInSubnet", __LINE__, kFile, "realloc", ENOMEM);
        // Set again because the first block comes from realloc on null and is uninitialised.
        b->element_count = count;
        b->pad = 0;
        *list = a = b;
        *capacity = grown;
    }
    char* copy = strdup(address != nullptr ? address : "");
    if (copy == nullptr)
        throw telk_rmf::RMOperError("getIPAddrsInSubnet", __LINE__, kFile, "strdup", ENOMEM);
    // The count rises only once the copy exists, so a failed strdup leaves no unfilled element
    // inside the counted range.
    a->elements[a->element_count++].ptr_char = copy;
}

}  // namespace

// Picks one interface for each distinct subnet, then every point-to-point interface by itself.
// Members A and B in subnet S1, a point-to-point P and C in S2 give A, C, P. `localIndex` is the
// first picked entry on `nodeId`, or -1 when none is. The array is freed with freeSubnetList, but
// its entries still belong to the group's list and are valid only as long as that is.
void getSubnetsInCG(const CGInfo* group, uint64_t nodeId, NetIfInfo*** representatives, int* count,
                    int* localIndex) {
    *representatives = nullptr;
    *count = 0;
    *localIndex = -1;
    const uint32_t members = getNumNetIfInCGList(group);
    if (members == 0) return;
    // A group made of just the two ends of one link gives no subnets at all, the same result as an
    // empty group.
    if (members == 2 && isOneLink(getNetIfFromCGList(group, 0), getNetIfFromCGList(group, 1)))
        return;
    std::vector<NetIfInfo*> picked;
    for (uint32_t i = 0; i < members; ++i) {
        NetIfInfo* m = getNetIfFromCGList(group, i);
        if (isPtp(m)) continue;
        bool seen = false;
        // The first member of a subnet in list order represents it; later ones with the same
        // subnet text are dropped.
        for (NetIfInfo* p : picked) seen = seen || sameText(p->subnet, m->subnet);
        if (!seen) picked.push_back(m);
    }
    // A second pass puts the point-to-point interfaces after all the subnets, whatever their place
    // in the group.
    for (uint32_t i = 0; i < members; ++i)
        if (isPtp(getNetIfFromCGList(group, i))) picked.push_back(getNetIfFromCGList(group, i));
    if (picked.empty()) return;
    auto* out = static_cast<NetIfInfo**>(std::realloc(nullptr, picked.size() * sizeof(NetIfInfo*)));
    if (out == nullptr)
        throw telk_rmf::RMOperError("getSubnetsInCG", __LINE__, kFile, "realloc", ENOMEM);
    for (size_t i = 0; i < picked.size(); ++i) {
        out[i] = picked[i];
        if (*localIndex < 0 && picked[i]->nodeId == nodeId) *localIndex = int(i);
    }
    *representatives = out;
    *count = int(picked.size());
}

// Frees the array alone; the interfaces it points to are the group's.
void freeSubnetList(NetIfInfo** representatives) { std::free(representatives); }

// Lists the addresses of the members that share the representative's subnet, at most `maxCount` of
// them, where 0 means no limit. The result stays null when nothing matches. The caller frees it
// with freeIPAddrList.
void getIPAddrsInSubnet(const CGInfo* group, const NetIfInfo* representative, uint32_t maxCount,
                        qv_array_t** addresses) {
    *addresses = nullptr;
    const uint32_t members = getNumNetIfInCGList(group);
    if (members == 0 || representative == nullptr) return;
    uint32_t capacity = 0;
    try {
        if (isPtp(representative)) {
            // Found by pointer and not by content: the representative has to be an entry of this
            // same group, as getSubnetsInCG returns it. A copy of it yields no address.
            for (uint32_t i = 0; i < members; ++i)
                if (getNetIfFromCGList(group, i) == representative) {
                    appendAddress(addresses, &capacity, representative->ipAddress);
                    break;
                }
            return;
        }
        for (uint32_t i = 0; i < members; ++i) {
            const NetIfInfo* m = getNetIfFromCGList(group, i);
            if (!sameText(m->subnet, representative->subnet)) continue;
            appendAddress(addresses, &capacity, m->ipAddress);
            if (maxCount != 0 && (*addresses)->element_count >= maxCount) break;
        }
    } catch (...) {
        freeIPAddrList(*addresses);
        *addresses = nullptr;
        throw;
    }
}

// Gives only the first interface of the node in list order, as a list of one, even if the node has
// more in the group. It is null when the node has none.
void getLclIpAddrInCG(const CGInfo* group, uint64_t nodeId, qv_array_t** addresses) {
    *addresses = nullptr;
    const uint32_t members = getNumNetIfInCGList(group);
    for (uint32_t i = 0; i < members; ++i) {
        const NetIfInfo* m = getNetIfFromCGList(group, i);
        if (m->nodeId != nodeId) continue;
        uint32_t capacity = 0;
        try {
            appendAddress(addresses, &capacity, m->ipAddress);
        } catch (...) {
            freeIPAddrList(*addresses);
            *addresses = nullptr;
            throw;
        }
        return;
    }
}

// Frees the address copies made by appendAddress and then the array; null is accepted.
void freeIPAddrList(qv_array_t* addresses) {
    if (addresses == nullptr) return;
    for (uint32_t i = 0; i < addresses->element_count; ++i)
        std::free(addresses->elements[i].ptr_char);
    std::free(addresses);
}

void traceCG(const CGInfo* group) {
    if (pTrace == nullptr || group == nullptr) return;
    pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "communication group %s",
                            group->name != nullptr ? group->name : "");
    const uint32_t members = getNumNetIfInCGList(group);
    for (uint32_t i = 0; i < members; ++i) {
        const NetIfInfo* m = getNetIfFromCGList(group, i);
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "  member %s",
                                m->ipAddress != nullptr ? m->ipAddress : "");
    }
}

// ============================================================ undefine

CGUndefineSteps::~CGUndefineSteps() = default;

// Works in two rounds so that each handle is answered exactly once. The first answers the refused
// handles and records the removal of the rest; the second sends the batch once and answers the
// rest with its outcome. For three handles of which the second is still referenced, the second
// gets error 29 and the first and third share the result of the send.
void undefineCGs(CGUndefineSteps& steps, telk_rmf::RMUndefineResourcesResponse* resp,
                 qv_resource_handle_t* handles, unsigned int count) {
    const char* where = "undefineCGs";
    std::vector<bool> answered(count, false);
    bool recorded = false;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = steps.refusal();
        try {
            if (e == nullptr) {
                // A null name means that no such group is known; this is tested before
                // isReferenced, which needs a name.
                const char* name = steps.groupName(&handles[i]);
                if (name == nullptr)
                    e = commonError(0x10008, where, __LINE__);
                else if (steps.isReferenced(name))
                    e = pkg_error(17, 29, where, __LINE__, __FILE__, nullptr, name);
                else {
                    steps.recordRemoval(&handles[i]);
                    recorded = true;
                }
            }
        } catch (std::exception& ex) {
            // An exception from looking up, checking or recording one group becomes the error of
            // that handle, and the loop continues with the next.
            e = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &e);
        }
        if (e != nullptr) {
            resp->undefineResourcesResponse(&handles[i], e);
            cu_rel_error_1(e);
            answered[i] = true;
        }
    }
    cu_error_t* sendError = nullptr;
    // With nothing recorded there is nothing to send, and every handle already has its answer.
    if (recorded) {
        try {
            steps.send();
        } catch (std::exception& ex) {
            sendError = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &sendError);
        }
    }
    for (unsigned int i = 0; i < count; ++i)
        if (!answered[i]) resp->undefineResourcesResponse(&handles[i], sendError);
    // Released after the loop because all the remaining handles are answered with this one error
    // object.
    if (sendError != nullptr) cu_rel_error_1(sendError);
    resp->responseComplete();
}

// ======================================================= class control point

CommunicationGroupRccp::CommunicationGroupRccp(const char* className, rm_object_type_t type,
                                               ReroruVORmcp* rmcp)
    : DomainDataRccp(className, type, rmcp, true), itsRmcp(rmcp) {
    // Groups exist only inside a domain: outside one the class has no tables.
    if (pCurrentDomain != nullptr) {
        itsTree = rmcp->getTree();
        // If a constructor throws, the destructor of that same class does not run, so the tables
        // and the control points made so far must be released here.
        try {
            createTables(kClassTablePath, kCommGroupClassAttrs, 1, kResourceTablePath,
                         kCommGroupResourceAttrs, kCgResourceAttrs, 1);
            // Needs the resource table, so it comes after createTables. It rebuilds one control
            // point for each stored group.
            forEachStoredResource(itsResourceTable,
                                  [this](const qv_resource_handle_t* handle, const char* name) {
                                      telk_rmf::RMNewRcp<CommunicationGroupRcp>(handle, this, name);
                                  });
        } catch (...) {
            release();
            throw;
        }
    }
    // Set last, so nobody finds the class through this pointer before its control points exist.
    pCommunicationGroupRccp = this;
}

CommunicationGroupRccp::~CommunicationGroupRccp() { release(); }

void CommunicationGroupRccp::release() {
    // Cleared only if it points to this object, so releasing one that never finished its
    // constructor does not take away another's registration. It goes before the tables, which must
    // not be reached through it once closed.
    if (pCommunicationGroupRccp == this) pCommunicationGroupRccp = nullptr;
    releaseTables();
}

// Takes the name from the values if they hold a usable one, else from the table row of the handle.
// If there is no table either, the name stays null and the control point stores it as "".
telk_rmf::RMRcp* CommunicationGroupRccp::createRCP(qv_resource_handle_t* handle,
                                                   rm_attribute_value_t* values,
                                                   unsigned int count) {
    for (unsigned int i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == kCgName && values[i].rm_data_type == QV_CHAR_PTR &&
            values[i].rm_value.ptr_char != nullptr)
            return telk_rmf::RMNewRcp<CommunicationGroupRcp>(handle, this,
                                                             values[i].rm_value.ptr_char);
    // A committed definition hands over no values: the row has the name.
    qv_value_t name{};
    if (itsResourceTable != nullptr) {
        qv_value_t key{};
        key.ptr_rsrc_handle = handle;
        itsResourceTable->getFieldsByKeyV(key, QV_RSRC_HANDLE_PTR, 1, const_cast<char*>("Name"),
                                          &name);
    }
    CommunicationGroupRcp* rcp = nullptr;
    try {
        rcp = telk_rmf::RMNewRcp<CommunicationGroupRcp>(handle, this, name.ptr_char);
    } catch (...) {
        // The name read from the table is freed on both ways out; CommunicationGroupRcp makes its
        // own copy.
        std::free(name.ptr_char);
        throw;
    }
    std::free(name.ptr_char);
    return rcp;
}

namespace {

cu_error_t* noDomainError(const char* where) {
    return pkg_error(6, 12, where, __LINE__, __FILE__, nullptr);
}

// The undefine of the running daemon: names from the control points,
// references from the interface table, removals in the domain's journal.
class DomainUndefine : public CGUndefineSteps {
  public:
    explicit DomainUndefine(CommunicationGroupRccp* rccp) : itsRccp(rccp) {}
    // The journal is still held here only if send() was not reached, for instance because the
    // first recordRemoval threw. What was recorded is then dropped before the journal is given
    // back, so that it does not go out with a later batch.
    ~DomainUndefine() override {
        if (itsVerUpd != nullptr) {
            clearDomainUpdates(itsVerUpd);
            relDomainVerUpd();
        }
    }
    cu_error_t* refusal() override {
        return domainChangeRefusal("CommunicationGroupRccp::undefineResources");
    }
    const char* groupName(const qv_resource_handle_t* handle) override {
        // A handle of no group, or of a control point of another type, ends as null, which
        // undefineCGs answers with 0x10008.
        auto* rcp = dynamic_cast<CommunicationGroupRcp*>(itsRccp->RMRccp::findRcpByHandle(handle));
        return rcp != nullptr ? rcp->getName() : nullptr;
    }
    bool isReferenced(const char* name) override {
        NetIfInfo* users = nullptr;
        // Reads the stored interfaces that name this group; a single one is enough to block the
        // removal.
        getNetIfInfo(&users, itsRccp->getTree(), netIfGroupSelection(name).c_str());
        const bool referenced = users != nullptr;
        freeNetIfInfo(users);
        return referenced;
    }
    void recordRemoval(qv_resource_handle_t* handle) override {
        // Taken at the first removal and kept for the following ones, so a request whose handles
        // are all refused never holds the journal.
        if (itsVerUpd == nullptr) itsVerUpd = getDomainVerUpd();
        VerUpdRecordLock(itsVerUpd)->delResource(kObjectCommunicationGroup, handle, nullptr);
    }
    void send() override {
        if (itsVerUpd == nullptr) return;
        // The journal is given back before sending, and the pointer is cleared before the call
        // that may throw. Otherwise the destructor would clear and release a journal that is no
        // longer held.
        relDomainVerUpd();
        itsVerUpd = nullptr;
        sendDomainUpdates(UpdateConfigRequest_NoTopology);
    }

  private:
    CommunicationGroupRccp* itsRccp;
    // Kept past the destructor's clear, taken before the journal.
    const PendingUpdatesSender itsSender;
    // Not null exactly while this object holds the journal; the destructor and send() both rely on
    // that.
    telk_rmf::RMVerUpd* itsVerUpd = nullptr;
};

// `context` must be the CommunicationGroupRccp that defineResource passes to buildDefinedCG along
// with this function.
bool groupExists(void* context, const char* name) {
    return static_cast<CommunicationGroupRccp*>(context)->findRcpByName(name) != nullptr;
}

}  // namespace

void CommunicationGroupRccp::validateResourceHandles(
    telk_rmf::RMValidateResourceHandlesResponse* resp, qv_resource_handle_t* handles,
    unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = nullptr;
        // Tested first because outside a domain the class has no control points, and every handle
        // would otherwise be reported as unknown.
        if (pCurrentDomain == nullptr)
            e = noDomainError("validateResourceHandles");
        else if (RMRccp::findRcpByHandle(&handles[i]) == nullptr)
            e = commonError(0x10008, "validateResourceHandles", __LINE__);
        resp->validateResourceHandlesResponse(&handles[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

void CommunicationGroupRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp,
                                            qv_structured_data_t*, rm_attribute_value_t* values,
                                            unsigned int count) {
    // Held from the refusal check to the answer, so no other holder of the lock can define the
    // same name between the check for it and the sending of the update.
    ConfigWriteLock lock;
    cu_error_t* error = domainChangeRefusal("CommunicationGroupRccp::defineResource");
    CGInfo* group = nullptr;
    if (error == nullptr) error = buildDefinedCG(values, count, groupExists, this, &group);
    if (error == nullptr) {
        // Before the journal: a failed record's clear must not empty another
        // sender's batch in flight.
        const PendingUpdatesSender sender;
        // Not null only while the journal is held, which tells the handler whether there is
        // something to clear and give back. A failure of the send itself finds it null.
        telk_rmf::RMVerUpd* verUpd = nullptr;
        try {
            verUpd = getDomainVerUpd();
            unsigned short classId = 0;
            itsRmcp->getResourceClassId("Zyb.CommunicationGroup", &classId);
            // Also stores the new handle in `group`, from where the answer below takes it.
            updateCGInfo(group, verUpd, classId);
            relDomainVerUpd();
            verUpd = nullptr;
            sendDomainUpdates(UpdateConfigRequest_NoTopology);
        } catch (std::exception& ex) {
            error = telk_rmf::RMMapExceptionToError(ex);
            if (verUpd != nullptr) {
                clearDomainUpdates(verUpd);
                relDomainVerUpd();
            }
        }
    }
    if (error != nullptr) {
        resp->defineResourceResponse(nullptr, error);
        cu_rel_error_1(error);
    } else {
        // The handle lies inside the record, so the answer has to be given before freeCGInfo.
        resp->defineResourceResponse(&group->resourceHandle, nullptr);
        if (pTrace)
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "Communication Group name %s is added.",
                                    group->name);
    }
    freeCGInfo(group);
}

void CommunicationGroupRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                               qv_structured_data_t*, qv_resource_handle_t* handles,
                                               unsigned int count) {
    ConfigWriteLock lock;
    // Declared after the lock and therefore destroyed before it: a journal left over is cleared
    // while the configuration is still locked.
    DomainUndefine steps(this);
    undefineCGs(steps, resp, handles, count);
}

// Answers success at once and rereads nothing.
void CommunicationGroupRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    resp->simpleResponse(nullptr);
}

// Walks the control points of the class and compares names exactly, including case. A null name
// finds nothing.
CommunicationGroupRcp* CommunicationGroupRccp::findRcpByName(const char* name) {
    if (name == nullptr) return nullptr;
    return findRcpWhere<CommunicationGroupRcp>(
        this, [name](CommunicationGroupRcp* g) { return std::strcmp(g->getName(), name) == 0; });
}

// ====================================================== resource control point

CommunicationGroupRcp::CommunicationGroupRcp(const qv_resource_handle_t* handle,
                                             CommunicationGroupRccp* rccp, const char* name)
    : ConfigChangedRcp(handle, rccp, 1, kCgTable),
      itsName(lclStrDup(name != nullptr ? name : "", "CommunicationGroupRcp")) {}

CommunicationGroupRcp::~CommunicationGroupRcp() { std::free(itsName); }

// Reads the group's stored row, merges the values into a full record and sends that. The row is
// needed because the control point itself keeps only the name, not the current numbers and module
// texts.
void CommunicationGroupRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                               rm_attribute_value_t* values, unsigned int count) {
    ConfigWriteLock lock;
    if (cu_error_t* e = domainChangeRefusal("CommunicationGroupRcp::setAttributeValues")) {
        if (count > 0) resp->attributeIdResponse(int(values[0].rm_attribute_id), e);
        cu_rel_error_1(e);
        resp->responseComplete();
        return;
    }
    auto* rccp = static_cast<CommunicationGroupRccp*>(getRccp());
    CGInfo* own = nullptr;
    CGInfo* change = nullptr;
    std::vector<cu_error_t*> errors(count, nullptr);
    cu_error_t* error = nullptr;
    try {
        getCGInfo(&own, rccp->getTree(), quotedSelection("Name", itsName).c_str());
        // No row of this name means the group is gone although its control point still exists; all
        // values are then answered with 0x10008.
        if (own == nullptr) error = commonError(0x10008, "setAttributeValues", __LINE__);
    } catch (std::exception& ex) {
        error = telk_rmf::RMMapExceptionToError(ex);
        CFDMapError(-1, &error);
    }
    bool passed = false;
    if (error == nullptr) {
        try {
            passed = buildChangedCG(own, values, count, errors.data(), &change);
            // Sent only when every value passed, so a set takes effect as a whole or not at all.
            if (passed) sendTopologyChange(nullptr, &change);
        } catch (std::exception& ex) {
            error = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &error);
        }
    }
    // Three outcomes: passed without an error answers each id with null; an exception or a missing
    // row answers each id with that one error, also when the values had passed and only the send
    // failed; otherwise the refusals differ by value and answerRefusedSet gives them out.
    if (passed || error != nullptr) {
        for (unsigned int i = 0; i < count; ++i)
            resp->attributeIdResponse(int(values[i].rm_attribute_id), error);
    } else {
        // Nothing is half-applied.
        answerRefusedSet(resp, kCgTable, values, errors);
    }
    // The refusals are released only now because the answers above still use them. This also
    // covers those collected before an exception.
    for (cu_error_t* e : errors)
        if (e != nullptr) cu_rel_error_1(e);
    if (error != nullptr) cu_rel_error_1(error);
    freeCGInfo(change);
    freeCGInfo(own);
    resp->responseComplete();
}

telk_rmf::RMRccp* initCommunicationGroup(const char* className, ReroruVORmcp* rmcp) {
    return new CommunicationGroupRccp(className, RM_OBJECT_BASIC, rmcp);
}
