// The class "Zyb.NetworkInterface": tables, resource control points, the
// interface records and the class action UpdateIPConfig.
#include "NetworkInterfaceRccp.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "ClassAttrOps.h"
#include "CommunicationGroupRccp.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "PeerNodeRccp.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "ReroruVOSubscriber.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "rmac/RMACResponses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

// Read by the group threads (a node coming online moves its monitoring).
std::atomic<NetworkInterfaceRccp*> pNetIfClass{nullptr};

namespace {

const char kFile[] = "rm/ReroruVO/NetworkInterfaceRccp";
const char kResourceTablePath[] = "/Zyb/NetworkInterface/Resources";
const char kClassTablePath[] = "/Zyb/NetworkInterface/Class";

const uint32_t kOne = 1;
// Bit n stands for variety n, as netIfAttrInVariety tests it: 0x0E has bits 1, 2 and 3, 0x04 has
// bit 2 and 0x08 has bit 3.
constexpr uint64_t kAllVarieties = 0x0E;  // 1, 2, 3
constexpr uint64_t kPtpVariety = 0x04;
constexpr uint64_t kSwitchVariety = 0x08;
constexpr uint64_t kDynVarieties = 0xFF;  // 0 .. 7

// A count followed by that many field descriptions. The attribute table passes it cast to
// sr_sd_def_t, so the member order has to match that type, and count has to match the entries
// filled in.
struct AliasDef {
    uint32_t count;
    sr_typed_field_t fields[3];
};
AliasDef kAliasDef = {3,
                      {{QV_CHAR_PTR, const_cast<char*>("IPAddress")},
                       {QV_UINT32, const_cast<char*>("SubnetMask")},
                       {QV_CHAR_PTR, const_cast<char*>("Subnet")}}};

telk_rmf::RMPersAttrDefs kNetIfClassAttrs[1] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 0x02}};

telk_rmf::RMDynAttrDefs kNetIfClassDyn[kNiClassDynAttrs] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kDynVarieties},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 1, kDynVarieties},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 1, kDynVarieties}};

telk_rmf::RMDynAttrDefs kNetIfResourceDyn[kNiResourceDynAttrs] = {
    {"OpState", QV_UINT32, nullptr, VIZ_STATE, 1, kDynVarieties},
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 1, kDynVarieties}};

struct UpdateIpCfgIn {
    uint32_t count;
    sr_typed_field_t fields[1];
};
UpdateIpCfgIn kUpdateIpCfgIn = {1, {{QV_UINT32, const_cast<char*>("RequestCode")}}};
UpdateIpCfgIn kUpdateIpCfgOut = {1, {{QV_UINT32, const_cast<char*>("ResponseCode")}}};

// The position in this table is the action id: UpdateIPConfig is entry 0, the one id
// invokeClassAction accepts.
telk_rmf::RMActionDefs kNetIfActions[1] = {
    {"UpdateIPConfig", reinterpret_cast<sr_sd_def_t*>(&kUpdateIpCfgIn),
     reinterpret_cast<sr_sd_def_t*>(&kUpdateIpCfgOut), 1, 0x02}};

// Bit n for attribute id n, eight ids a byte.
const unsigned char kInvalidForDefine[2] = {0xF7, 0x04};  // 0, 1, 2, 4, 5, 6, 7, 10
const unsigned char kRequiredForDefine[2] = {0x00, 0x00};
const unsigned char kRequiredForRcp[2] = {0x27, 0x00};  // 0, 1, 2, 5

}  // namespace

// Rows are indexed by attribute id in netIfAttrInVariety and checkSetValue, so their order has to
// follow the kNi ids. In the properties column, checkSetValue refuses a set of an attribute that
// has bit 0x20; the last column is the variety mask.
telk_rmf::RMPersAttrDefs kNetIfResourceAttrs[kNiResourceAttrs] = {
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kAllVarieties},
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x13, kAllVarieties},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x32, kAllVarieties},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, kAllVarieties},
    {"DeviceName", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kAllVarieties},
    {"IPAddress", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kAllVarieties},
    {"SubnetMask", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kAllVarieties},
    {"Subnet", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kAllVarieties},
    {"CommGroup", QV_CHAR_PTR, nullptr, nullptr, 0, 0x0b, kAllVarieties},
    {"HeartbeatActive", QV_UINT32, nullptr, &kOne, 1, 0x0b, kAllVarieties},
    {"Aliases", QV_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_t*>(&kAliasDef), nullptr, 0, 0x33,
     kAllVarieties},
    {"DstAddress", QV_CHAR_PTR, nullptr, nullptr, 0, 0x33, kPtpVariety},
    {"DeviceSubType", QV_UINT32, nullptr, nullptr, 0, 0x33, kSwitchVariety},
    {"LogicalID", QV_INT32, nullptr, nullptr, 0, 0x33, kSwitchVariety},
    {"NetworkID", QV_UINT32, nullptr, nullptr, 0, 0x33, kSwitchVariety}};

telk_rmf::RMClassDef kNetIfClassDef = {"Zyb.NetworkInterface",
                                       0x24,
                                       kInvalidForDefine,
                                       kRequiredForDefine,
                                       kRequiredForRcp,
                                       kNetIfClassAttrs,
                                       1,
                                       kNetIfResourceAttrs,
                                       kNiResourceAttrs,
                                       kNetIfClassDyn,
                                       kNiClassDynAttrs,
                                       kNetIfResourceDyn,
                                       kNiResourceDynAttrs,
                                       kNetIfActions,
                                       1,
                                       nullptr,
                                       0};

namespace {

const ResourceAttrTable kNetIfTable{kNetIfResourceAttrs, kNiResourceAttrs, kNiHeartbeatActive};

}  // namespace

const ResourceAttrTable& netIfAttrTable() { return kNetIfTable; }

// ================================================================ records

char* lclStrDup(const char* text, const char* caller) {
    if (text == nullptr) return nullptr;
    char* copy = strdup(text);
    if (copy == nullptr) throw telk_rmf::RMOperError(caller, __LINE__, kFile, "strdup", ENOMEM);
    return copy;
}

// Builds a record that owns copies of its texts and is released with freeNetIfInfo. The
// destination address is kept for point-to-point interfaces alone. Without a handle the field
// stays zero, which updateNetIfInfo takes as a request to make a new one when the record is added.
NetIfInfo* allocNetIfInfo(const char* name, uint32_t changeFlags,
                          const qv_resource_handle_t* handle, uint64_t nodeId, uint32_t variety,
                          const char* ipAddress, const char* subnetMask, const char* subnet,
                          const char* dstAddress, const char* deviceName, const char* commGroup,
                          uint32_t heartbeatActive, uint32_t deviceSubType, int32_t logicalId,
                          uint32_t networkId) {
    // Zeroed memory matters twice: the catch below can free a half-filled record because unset
    // texts are null, and the null next pointer makes the record a chain of one.
    auto* r = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
    if (r == nullptr)
        throw telk_rmf::RMOperError("allocNetIfInfo", __LINE__, kFile, "strdup", ENOMEM);
    try {
        r->name = lclStrDup(name, "allocNetIfInfo");
        r->changeFlags = changeFlags;
        if (handle != nullptr) r->resourceHandle = *handle;
        r->nodeId = nodeId;
        r->variety = variety;
        r->ipAddress = lclStrDup(ipAddress, "allocNetIfInfo");
        r->subnetMask = lclStrDup(subnetMask, "allocNetIfInfo");
        r->subnet = lclStrDup(subnet, "allocNetIfInfo");
        if (variety == kNiVarietyPointToPoint)
            r->dstAddress = lclStrDup(dstAddress, "allocNetIfInfo");
        r->deviceName = lclStrDup(deviceName, "allocNetIfInfo");
        r->commGroup = lclStrDup(commGroup, "allocNetIfInfo");
        r->heartbeatActive = heartbeatActive;
        r->deviceSubType = deviceSubType;
        r->logicalId = logicalId;
        r->networkId = networkId;
    } catch (...) {
        freeNetIfInfo(r);
        throw;
    }
    return r;
}

namespace {

// The columns getNetIfInfo reads, in this order.
enum ReadColumn : unsigned {
    kRcName,
    kRcHandle,
    kRcNodeIds,
    kRcIp,
    kRcMask,
    kRcSubnet,
    kRcGroup,
    kRcHeartbeat,
    kRcVariety,
    kRcDst,
    kRcDevice,
    // The switch columns start here. Used as a count, this value is 11 and selects the columns
    // before it; kReadColumns is 14 and includes the last three. New common columns therefore have
    // to go above this line.
    kRcSubType,
    kRcLogicalId,
    kRcNetworkId,
    kReadColumns
};
// Parallel to ReadColumn and to RowValues::types; a change of order in one has to be made in the
// other two.
char* kReadNames[kReadColumns] = {
    const_cast<char*>("Name"),       const_cast<char*>("ResourceHandle"),
    const_cast<char*>("NodeIDs"),    const_cast<char*>("IPAddress"),
    const_cast<char*>("SubnetMask"), const_cast<char*>("Subnet"),
    const_cast<char*>("CommGroup"),  const_cast<char*>("HeartbeatActive"),
    const_cast<char*>("Variety"),    const_cast<char*>("DstAddress"),
    const_cast<char*>("DeviceName"), const_cast<char*>("DeviceSubType"),
    const_cast<char*>("LogicalID"),  const_cast<char*>("NetworkID")};

// One row's values, freed with it.
struct RowValues {
    qv_value_t v[kReadColumns]{};
    qv_data_type_t types[kReadColumns]{
        QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_UINT64_ARRAY, QV_CHAR_PTR, QV_CHAR_PTR,
        QV_CHAR_PTR, QV_CHAR_PTR,        QV_UINT32,       QV_UINT32,   QV_CHAR_PTR,
        QV_CHAR_PTR, QV_UINT32,          QV_INT32,        QV_UINT32};
    // The value is a union, so freeing through ptr_char releases texts, handles and arrays alike.
    // Columns that were not read are still null from the initialisation, and free ignores null.
    ~RowValues() {
        for (unsigned i = 0; i < kReadColumns; ++i)
            if (types[i] == QV_CHAR_PTR || types[i] == QV_RSRC_HANDLE_PTR ||
                types[i] == QV_UINT64_ARRAY)
                std::free(v[i].ptr_char);
    }
};

// The rows of `table` appended to the chain at `*tail`.
void readNetIfRows(telk_rmf::RMBaseTable* table, NetIfInfo*** tail, bool switchAttrs) {
    // Without the switch attributes their columns are neither requested nor used; the records get
    // sub type 0, logical id -1 and network id 0 instead.
    const unsigned columns = switchAttrs ? kReadColumns : kRcSubType;
    const int rows = tableRowCount(table);
    for (int row = 0; row < rows; ++row) {
        RowValues r;
        qv_value_t* ptrs[kReadColumns];
        for (unsigned i = 0; i < kReadColumns; ++i) ptrs[i] = &r.v[i];
        table->getFieldsByIndex(unsigned(row), kReadNames, ptrs, columns);
        // The node is the first element of the NodeIDs array; a missing or empty array gives node
        // 0.
        const qv_array_t* ids = r.v[kRcNodeIds].ptr_array;
        const uint64_t nodeId =
            ids != nullptr && ids->element_count > 0 ? ids->elements[0].val_uint64 : 0;
        NetIfInfo* rec =
            allocNetIfInfo(r.v[kRcName].ptr_char, 0, r.v[kRcHandle].ptr_rsrc_handle, nodeId,
                           r.v[kRcVariety].val_uint32, r.v[kRcIp].ptr_char, r.v[kRcMask].ptr_char,
                           r.v[kRcSubnet].ptr_char, r.v[kRcDst].ptr_char, r.v[kRcDevice].ptr_char,
                           r.v[kRcGroup].ptr_char, r.v[kRcHeartbeat].val_uint32,
                           switchAttrs ? r.v[kRcSubType].val_uint32 : 0,
                           switchAttrs ? r.v[kRcLogicalId].val_int32 : -1,
                           switchAttrs ? r.v[kRcNetworkId].val_uint32 : 0);
        **tail = rec;
        *tail = &rec->next;
    }
}

}  // namespace

// Returns the rows of the tree, or those the selection picks, as a chain in row order that the
// caller frees. A null or empty selection means every row. On an exception the caller's list is
// null and nothing stays open or mounted.
void getNetIfInfo(NetIfInfo** list, telk_rmf::RMTree* tree, const char* selection) {
    *list = nullptr;
    // The tail points at the link to fill next, which is the caller's own list pointer at first.
    // Records appended before an error therefore already hang on the list and are freed with it.
    NetIfInfo** tail = list;
    const bool switchAttrs = isVantorCodeActivated() != 0;
    NetworkInterfaceRccp* own = pNetIfClass;
    telk_rmf::RMBaseTable* table = nullptr;
    bool opened = false;
    bool mounted = false;
    try {
        // When the class already has the table of this very tree open, it is read directly.
        // Otherwise the tree is mounted and the table opened here, and the two flags make sure
        // that just what was done here is undone.
        if (own != nullptr && own->getTree() == tree && own->getResourceTable() != nullptr) {
            table = own->getResourceTable();
        } else {
            tree->mountTree();
            mounted = true;
            table = tree->openServerTable(kResourceTablePath, 0);
            opened = true;
        }
        if (selection != nullptr && *selection != '\0') {
            const unsigned columns = switchAttrs ? kReadColumns : kRcSubType;
            // The selection yields a table of its own, which has to be closed on the normal and
            // the failing path; a null result leaves the list empty.
            telk_rmf::RMBaseTable* picked = table->selectText(kReadNames, columns, selection);
            try {
                if (picked != nullptr) readNetIfRows(picked, &tail, switchAttrs);
            } catch (...) {
                if (picked != nullptr) tree->closeTable(picked);
                throw;
            }
            if (picked != nullptr) tree->closeTable(picked);
        } else {
            readNetIfRows(table, &tail, switchAttrs);
        }
    } catch (...) {
        freeNetIfInfo(*list);
        *list = nullptr;
        // The table is closed before the tree it was opened from is unmounted, in the reverse
        // order of the setup.
        if (opened) tree->closeTable(table);
        if (mounted) tree->unmountTree();
        throw;
    }
    if (opened) tree->closeTable(table);
    if (mounted) tree->unmountTree();
}

// Turns a record into the attribute values of an add or a change. The texts are not copied: the
// values point into the record, and NodeIDs into an array owned by this object, so both have to
// live until the update call has returned.
NetIfAttrList::NetIfAttrList(const NetIfInfo* r, bool switchAttrs) {
    itsNodeIds = static_cast<qv_array_t*>(std::calloc(1, sizeof(qv_array_t)));
    if (itsNodeIds == nullptr)
        throw telk_rmf::RMOperError("NetIfAttrList", __LINE__, kFile, "malloc", ENOMEM);
    // One interface belongs to one node, so the array has a single element, matching
    // readNetIfRows, which takes the first.
    itsNodeIds->element_count = 1;
    itsNodeIds->elements[0].val_uint64 = r->nodeId;
    static char empty[] = "";
    // Null texts are passed on as empty strings, so each text attribute has a pointer to
    // characters.
    auto text = [](char* s) { return s != nullptr ? s : empty; };
    auto add = [this](int id, qv_data_type_t type, qv_value_t value) {
        itsValues[itsCount] = rm_attribute_value_t{};
        itsValues[itsCount].rm_attribute_id = viz_attribute_id_t(id);
        itsValues[itsCount].rm_data_type = type;
        itsValues[itsCount].rm_value = value;
        ++itsCount;
    };
    qv_value_t v{};
    v.ptr_char = text(r->name);
    add(kNiName, QV_CHAR_PTR, v);
    // The union is cleared before another member is set, so no bytes of the previous, possibly
    // wider, member are left in the value.
    v = {};
    v.ptr_array = itsNodeIds;
    add(kNiNodeIDs, QV_UINT64_ARRAY, v);
    v = {};
    v.ptr_char = text(r->ipAddress);
    add(kNiIPAddress, QV_CHAR_PTR, v);
    v.ptr_char = text(r->subnetMask);
    add(kNiSubnetMask, QV_CHAR_PTR, v);
    v.ptr_char = text(r->subnet);
    add(kNiSubnet, QV_CHAR_PTR, v);
    v.ptr_char = text(r->commGroup);
    add(kNiCommGroup, QV_CHAR_PTR, v);
    v = {};
    v.val_uint32 = r->heartbeatActive;
    add(kNiHeartbeatActive, QV_UINT32, v);
    v.val_uint32 = r->variety;
    add(kNiVariety, QV_UINT32, v);
    v = {};
    // For the other varieties an empty destination is written, so a change also clears one stored
    // earlier.
    v.ptr_char = r->variety == kNiVarietyPointToPoint ? text(r->dstAddress) : empty;
    add(kNiDstAddress, QV_CHAR_PTR, v);
    v.ptr_char = text(r->deviceName);
    add(kNiDeviceName, QV_CHAR_PTR, v);
    if (switchAttrs) {
        v = {};
        v.val_uint32 = r->deviceSubType;
        add(kNiDeviceSubType, QV_UINT32, v);
        v = {};
        v.val_int32 = r->logicalId;
        add(kNiLogicalID, QV_INT32, v);
        v = {};
        v.val_uint32 = r->networkId;
        add(kNiNetworkID, QV_UINT32, v);
    }
}

NetIfAttrList::~NetIfAttrList() { std::free(itsNodeIds); }

// Adds the handle as a further value, for additions. The pointer is kept, not the handle's
// contents, so the handle has to outlive the list's use.
void NetIfAttrList::appendHandle(qv_resource_handle_t* handle) {
    itsValues[itsCount] = rm_attribute_value_t{};
    itsValues[itsCount].rm_attribute_id = kNiResourceHandle;
    itsValues[itsCount].rm_data_type = QV_RSRC_HANDLE_PTR;
    itsValues[itsCount].rm_value.ptr_rsrc_handle = handle;
    ++itsCount;
}

// Records the chain's additions, changes and deletions in the pending update; sending it is up to
// the caller.
void updateNetIfInfo(NetIfInfo* list, telk_rmf::RMVerUpd* verUpd, unsigned short classId) {
    const bool switchAttrs = isVantorCodeActivated() != 0;
    for (NetIfInfo* r = list; r != nullptr; r = r->next) {
        // The low three bits choose the operation: 1 adds, 4 changes, 2 deletes, and other values,
        // combinations included, are passed over. Higher bits do not matter here: 12 (4 + 8) gives
        // 4 and is a change.
        switch (r->changeFlags & 7u) {
            case 1: {
                // A zero header means that no handle was assigned yet. The new one is stored in
                // the record itself, so the caller's chain shows it afterwards.
                if (r->resourceHandle.header == 0)
                    telk_rmf::RMRmcp::makeResourceHandles(classId, 0, 1, 1, &r->resourceHandle);
                NetIfAttrList attrs(r, switchAttrs);
                attrs.appendHandle(&r->resourceHandle);
                // The lock object is a temporary that lives to the end of this statement, so each
                // record is entered under its own short hold.
                VerUpdRecordLock(verUpd)->addResource(kObjectNetworkInterface, &r->resourceHandle,
                                                      attrs.values(), attrs.count(), nullptr);
                break;
            }
            case 4: {
                NetIfAttrList attrs(r, switchAttrs);
                VerUpdRecordLock(verUpd)->chgResource(kObjectNetworkInterface, &r->resourceHandle,
                                                      attrs.values(), attrs.count(), nullptr);
                break;
            }
            case 2:
                VerUpdRecordLock(verUpd)->delResource(kObjectNetworkInterface, &r->resourceHandle,
                                                      nullptr);
                break;
            default:
                break;
        }
    }
}

// ============================================================= subnet ids

int computeSubnetId(const char* address, const char* mask, char* out) {
    // The output is emptied first and again after a failed conversion, so a caller that ignores
    // the return code finds an empty text rather than half a subnet. The buffer must have room for
    // kSubnetTextSize bytes.
    out[0] = '\0';
    if (address == nullptr || mask == nullptr) return -1;
    // A colon marks IPv6. The mask must then be written as an IPv6 address too: 2001:db8:1:2::5
    // with ffff:ffff:ffff:ffff:: gives 2001:db8:1:2::, whereas a prefix length such as 64 does not
    // parse and returns -2.
    if (std::strchr(address, ':') != nullptr) {
        unsigned char a[16], m[16];
        if (inet_pton(AF_INET6, address, a) != 1 || inet_pton(AF_INET6, mask, m) != 1) return -2;
        for (int i = 0; i < 16; ++i) a[i] &= m[i];
        if (inet_ntop(AF_INET6, a, out, kSubnetTextSize) == nullptr) {
            out[0] = '\0';
            return -2;
        }
        return 0;
    }
    struct in_addr a {
    }, m{};
    if (inet_aton(address, &a) == 0 || inet_aton(mask, &m) == 0) return -1;
    a.s_addr &= m.s_addr;
    if (inet_ntop(AF_INET, &a, out, kSubnetTextSize) == nullptr) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// ======================================================= attribute checks

bool netIfAttrInVariety(int id, uint32_t variety) {
    // The bounds protect the table index and the shift, which is undefined from 64 on. For
    // DstAddress, mask 0x04, variety 2 gives 4 and true; variety 1 gives 2, which shares no bit
    // with the mask, and false.
    if (id < 0 || id >= kNiResourceAttrs || variety > 63) return false;
    return (kNetIfResourceAttrs[id].varieties & (uint64_t(1) << variety)) != 0;
}

// Bits outside kHbVisibleMask keep their stored state whatever the caller passes, so a set of
// HeartbeatActive cannot disturb them.
uint32_t mergeHeartbeatActive(uint32_t stored, uint32_t value) {
    return (stored & ~kHbVisibleMask) | (value & kHbVisibleMask);
}

// ========================================================= UpdateIPConfig

bool isValidInterfaceName(const char* text) {
    if (text == nullptr) return false;
    const size_t n = std::strlen(text);
    // At most 15 characters, which with the terminating zero fills the 16 bytes Linux gives an
    // interface name.
    if (n == 0 || n > 15) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        // The cast keeps bytes from 0x80 up positive; as signed char they would be negative and
        // fall under the test for blanks and control characters.
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7f || c == '/') return false;
    }
    return true;
}

namespace {

// The expected type at each position of a record. A record of 12 elements uses the first twelve
// entries; the last three belong to the switch attributes of the 15-element form.
constexpr qv_data_type_t kRecordTypes[15] = {
    QV_CHAR_PTR, QV_UINT32,   QV_RSRC_HANDLE_PTR, QV_UINT64,   QV_UINT32,
    QV_CHAR_PTR, QV_CHAR_PTR, QV_CHAR_PTR,        QV_CHAR_PTR, QV_CHAR_PTR,
    QV_CHAR_PTR, QV_UINT32,   QV_UINT32,          QV_INT32,    QV_UINT32};

// The line passed in is that of the failed check, so the exception tells which rule the input
// broke. Being noreturn, it lets the code after a check rely on the condition.
[[noreturn]] void invalidInput(int line) {
    CFDException("readIPConfigRecords", line, kFile, 4, 10);
}

// A null text is not an address, but it does count as empty in the helper below; the optional
// fields rely on that difference.
bool isAddress(const char* text) { return text != nullptr && isValidName(NameKind::Address, text); }
bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

}  // namespace

// Element 0 stands outside the records, so n - 1 elements are divided up: 24 means two records of
// 12, 30 means two of 15, and 20 fits neither and returns 0. Input without records returns 12, so
// that 0 is left to mean a malformed length.
unsigned int ipConfigRecordSize(const qv_structured_data_t* input) {
    const uint32_t n = input != nullptr ? input->element_count : 0;
    if (n <= 1) return 12;
    const uint32_t r = n - 1;
    const bool by12 = r % 12 == 0;
    const bool by15 = r % 15 == 0;
    if (by12 && !by15) return 12;
    if (by15 && !by12) return 15;
    if (!by12 && !by15) return 0;
    // Both: the switch attributes decide (elements 13 to 15 of the input).
    const qv_structured_data_element_t* e = input->elements;
    // The shortest ambiguous length is 60 elements, so index 15 exists. With records of 12,
    // element 13 would be the name that begins the second record, a text; with records of 15,
    // elements 13 to 15 are the first record's switch attributes.
    return e[13].data_type == QV_UINT32 && e[14].data_type == QV_INT32 &&
                   e[15].data_type == QV_UINT32
               ? 15
               : 12;
}

// Returns a chain the caller has to free, or null when the input has no records. One bad record
// makes the whole input fail with an exception. The node check is a callback with its context, so
// this function needs no access to the domain's tables.
NetIfInfo* readIPConfigRecords(const qv_structured_data_t* input, NodeKnownFn nodeKnown,
                               void* context) {
    const uint32_t n = input != nullptr ? input->element_count : 0;
    if (n <= 1) return nullptr;
    const unsigned size = ipConfigRecordSize(input);
    if (size == 0) invalidInput(__LINE__);
    const uint32_t records = (n - 1) / size;
    // Every record is checked before any is kept.
    for (uint32_t k = 0; k < records; ++k) {
        // The 1 skips the leading element: with size 12, record 0 starts at element 1 and record 1
        // at element 13.
        const qv_structured_data_element_t* e = &input->elements[1 + k * size];
        // The types are compared before any value is read, because the checks that follow pick
        // union members according to them.
        for (unsigned i = 0; i < size; ++i)
            if (e[i].data_type != kRecordTypes[i]) invalidInput(__LINE__);
        const uint32_t variety = e[4].value.val_uint32;
        if (variety < kNiVarietyBroadcast || variety > kNiVarietySwitch) invalidInput(__LINE__);
        if (!isValidInterfaceName(e[0].value.ptr_char)) invalidInput(__LINE__);
        // The handle must be present even for an interface to be added; a handle with a zero
        // header then asks updateNetIfInfo to make one.
        if (e[2].value.ptr_rsrc_handle == nullptr) invalidInput(__LINE__);
        if (!isAddress(e[5].value.ptr_char) || !isAddress(e[6].value.ptr_char) ||
            !isAddress(e[7].value.ptr_char))
            invalidInput(__LINE__);
        const char* dst = e[8].value.ptr_char;
        // The destination is tied to the variety in both directions: required for point-to-point,
        // and refused when it is not empty for the others.
        if (variety == kNiVarietyPointToPoint ? !isAddress(dst) : !isEmpty(dst))
            invalidInput(__LINE__);
        // Device name and group may be missing or empty; they are checked for form when they are
        // given.
        if (!isEmpty(e[9].value.ptr_char) && !isValidInterfaceName(e[9].value.ptr_char))
            invalidInput(__LINE__);
        if (!isEmpty(e[10].value.ptr_char) && !isValidName(NameKind::Group, e[10].value.ptr_char))
            invalidInput(__LINE__);
        // Without a callback no node counts as known, so each record is refused rather than let
        // through unchecked.
        if (nodeKnown == nullptr || !nodeKnown(context, e[3].value.val_uint64))
            invalidInput(__LINE__);
    }
    NetIfInfo* chain = nullptr;
    try {
        for (uint32_t k = 0; k < records; ++k) {
            const qv_structured_data_element_t* e = &input->elements[1 + k * size];
            NetIfInfo* r = allocNetIfInfo(
                e[0].value.ptr_char, e[1].value.val_uint32, e[2].value.ptr_rsrc_handle,
                e[3].value.val_uint64, e[4].value.val_uint32, e[5].value.ptr_char,
                e[6].value.ptr_char, e[7].value.ptr_char, e[8].value.ptr_char, e[9].value.ptr_char,
                e[10].value.ptr_char, e[11].value.val_uint32,
                size == 15 ? e[12].value.val_uint32 : 0, size == 15 ? e[13].value.val_int32 : -1,
                size == 15 ? e[14].value.val_uint32 : 0);
            // Each record is put in front, so the chain runs in the reverse order of the input:
            // records A, B, C come out as C, B, A.
            r->next = chain;
            chain = r;
        }
    } catch (...) {
        freeNetIfInfo(chain);
        throw;
    }
    return chain;
}

// ========================================================= domain changes

telk_rmf::RMVerUpd* getDomainVerUpd() {
    CurrentDomain* domain = pCurrentDomain;
    if (domain == nullptr) CFDException("getDomainVerUpd", __LINE__, kFile, 6, 12);
    // A successful return leaves the journal taken, and the caller must give it back with
    // relDomainVerUpd. When this function throws, the caller has nothing to release: either no
    // journal was taken or it is released below.
    DomainJournal* journal = domain->getJournal();
    // The cast of a null pointer is null, so a missing journal and one of another type end in the
    // same error.
    auto* verUpd = dynamic_cast<VerUpdJournal*>(journal);
    if (verUpd == nullptr || verUpd->getVerUpd() == nullptr) {
        domain->relJournal();
        throw telk_rmf::RMInternalError("getDomainVerUpd", __LINE__, kFile, 1);
    }
    return verUpd->getVerUpd();
}

void relDomainVerUpd() {
    // The domain is looked up again here, and with none current there is nothing to release.
    if (CurrentDomain* domain = pCurrentDomain) domain->relJournal();
}

// Lets the callback record its changes, then sends them as one update. If the callback throws,
// what it had recorded is dropped, so it cannot go out with a later batch.
void sendRecordedUpdate(const std::function<void(telk_rmf::RMVerUpd*)>& record, uint32_t request) {
    // Held from the recording to the end of the send, so no other sender comes between the two.
    // sendDomainUpdates and clearDomainUpdates make another one while this is held, so it must be
    // possible to nest them on one thread.
    const PendingUpdatesSender sender;
    telk_rmf::RMVerUpd* verUpd = getDomainVerUpd();
    try {
        // Scoped to the try block: unwinding lets go of this lock before the handler calls
        // clearDomainUpdates, which takes it itself.
        VerUpdRecordLock held(verUpd);
        record(verUpd);
    } catch (...) {
        clearDomainUpdates(verUpd);
        relDomainVerUpd();
        throw;
    }
    // The journal is given back first, because sendDomainUpdates takes it on its own and must not
    // hold it during the send.
    relDomainVerUpd();
    sendDomainUpdates(request);
}

// Packs the pending updates into a byte block, sends it as a proposal of the given request type
// and then clears them, whether the send succeeded or failed. Failures reach the caller as
// exceptions.
void sendDomainUpdates(uint32_t request) {
    // The journal is not held while the message is sent: the protocol takes
    // it to apply the update on this node, and the provider to take the
    // updates again after a collision.
    const PendingUpdatesSender sender;
    std::vector<uint8_t> block;
    telk_rmf::RMVerUpd* verUpd = getDomainVerUpd();
    try {
        block = takePendingUpdates(verUpd);
    } catch (...) {
        relDomainVerUpd();
        throw;
    }
    relDomainVerUpd();
    // The journal was released before the send, so clearing has to take it anew and release it on
    // both paths.
    auto clear = [] {
        telk_rmf::RMVerUpd* v = getDomainVerUpd();
        try {
            VerUpdRecordLock(v)->clearUpdates();
        } catch (...) {
            relDomainVerUpd();
            throw;
        }
        relDomainVerUpd();
    };
    // Nothing taken, nothing to clear: a clear would take and drop what
    // another thread recorded since.
    if (block.empty()) return;
    try {
        ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
        if (provider == nullptr)
            throw telk_rmf::RMOperError("sendDomainUpdates", __LINE__, kFile, "send_message", -1);
        groupMessage_send_t segment;
        du_di_proposal_info_t proposal;
        provider->setup_send_message_proposal(&proposal, &segment, request,
                                              static_cast<int32_t>(block.size()), block.data());
        const du_di_rc_t rc = provider->send_message(&proposal);
        if (rc != 0)
            throw telk_rmf::RMOperError("sendDomainUpdates", __LINE__, kFile, "send_message",
                                        int(rc));
    } catch (...) {
        // An error while clearing is swallowed, so the throw below passes on the error of the
        // send, which is the one the caller needs.
        try {
            clear();
        } catch (...) {
        }
        throw;
    }
    // After a successful send the batch is cleared as well; left in place, it would be taken again
    // by the next send.
    clear();
}

void clearDomainUpdates(telk_rmf::RMVerUpd* verUpd) {
    // Its callers hold it already, before the journal; a clear outside it
    // would empty the batch another sender has in flight.
    const PendingUpdatesSender sender;
    try {
        VerUpdRecordLock(verUpd)->clearUpdates();
    } catch (std::exception& ex) {
        // Traced but not thrown on: sendRecordedUpdate calls this from a handler and still has to
        // release the journal and rethrow the first error.
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcText, ex.what());
    }
}

// ================================================================ selections

std::string netIfNameSelection(const char* name) { return quotedSelection("Name", name); }

std::string netIfGroupSelection(const char* group) { return quotedSelection("CommGroup", group); }

// Narrows a group to one node's interfaces; for node 31 the text ends in " && NodeIDs |< 0x1f".
// The fixed part has 17 characters and the number at most 16, so 48 bytes are enough.
std::string netIfGroupNodeSelection(const char* group, uint64_t nodeId) {
    char tail[48];
    std::snprintf(tail, sizeof tail, " && NodeIDs |< 0x%llx",
                  static_cast<unsigned long long>(nodeId));
    return quotedSelection("CommGroup", group) + tail;
}

// Writes the handle as six hexadecimal numbers parted by blanks, inside quotes. Even with eight
// digits each, the text comes to 85 characters and fits the buffer.
std::string netIfHandleSelection(const qv_resource_handle_t* h) {
    char text[128];
    std::snprintf(text, sizeof text, "ResourceHandle == \"0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\"",
                  unsigned(h->header_halves[0]), unsigned(h->header_halves[1]), h->id.id1,
                  h->id.id2, h->id.id3, h->id.id4);
    return text;
}

namespace {

// The node lists' interfaces: every row of the tree.
NetIfInfo* readAllNetIfs(telk_rmf::RMTree* tree) {
    NetIfInfo* list = nullptr;
    getNetIfInfo(&list, tree, nullptr);
    return list;
}

}  // namespace

// ===================================================== another node's answer

UpdIpCfgCB::~UpdIpCfgCB() {
    if (itsError != nullptr) cu_rel_error_1(itsError);
}

// Ownership passes to the caller, who has to release the error. The member is cleared, so a second
// call returns null and the destructor does not release it again.
cu_error_t* UpdIpCfgCB::getError() {
    cu_error_t* e = itsError;
    itsError = nullptr;
    return e;
}

// An answer of another type, or one without a class action, is ignored. Errors are kept for
// getError, and a usable return value goes into itsResponseCode, which otherwise keeps its
// previous value.
int UpdIpCfgCB::handleCallback(RMACResponseBaseV1* response) {
    auto* answer = dynamic_cast<RMACClassActionResponseV1*>(response);
    mc_class_action_rsp_2_t* rsp = answer != nullptr ? answer->getClassAction() : nullptr;
    if (rsp == nullptr) return 0;
    if (rsp->mc_error.mc_errnum != 0) {
        // A previous error is released before it is replaced, so after several failing answers the
        // last one remains.
        if (itsError != nullptr) cu_rel_error_1(itsError);
        const char* text = rsp->mc_error.mc_error_msg != nullptr ? rsp->mc_error.mc_error_msg : "";
        itsError = pkg_error(itsErrorId, 78, "UpdIpCfgCB::handleCallback", __LINE__, __FILE__,
                             nullptr, text);
        return 0;
    }
    // Only the first returned value is looked at.
    if (rsp->mc_count > 0 && rsp->mc_data != nullptr && rsp->mc_data[0] != nullptr &&
        rsp->mc_data[0]->element_count > 0 && rsp->mc_data[0]->elements[0].data_type == QV_UINT32)
        itsResponseCode = rsp->mc_data[0]->elements[0].value.val_uint32;
    return 0;
}

// ============================================================ class control point

NetworkInterfaceRccp::NetworkInterfaceRccp(const char* className, rm_object_type_t type,
                                           ReroruVORmcp* rmcp)
    : DomainDataRccp(className, type, rmcp, false), itsRmcp(rmcp) {
    itsTree = rmcp->getTree();
    try {
        createTables(kClassTablePath, kNetIfClassAttrs, 1, kResourceTablePath, kNetIfResourceAttrs,
                     kNiResourceAttrs, 0);
        // Interfaces already in the table get their control points here, before the first harvest.
        // Rows without a handle are skipped, and a stored variety of 0 is taken as 1.
        const int rows = tableRowCount(itsResourceTable);
        for (int row = 0; row < rows; ++row) {
            qv_value_t handle{}, name{}, variety{}, ip{};
            itsResourceTable->getFieldsByIndexV(
                unsigned(row), 4, const_cast<char*>("ResourceHandle"), &handle,
                const_cast<char*>("Name"), &name, const_cast<char*>("Variety"), &variety,
                const_cast<char*>("IPAddress"), &ip);
            if (handle.ptr_rsrc_handle != nullptr)
                telk_rmf::RMNewRcp<NetworkInterfaceRcp>(
                    handle.ptr_rsrc_handle, this, name.ptr_char,
                    variety.val_uint32 != 0 ? variety.val_uint32 : 1, ip.ptr_char);
            // The control point's constructor copies the name and address, so the row's values can
            // be freed right after it.
            std::free(handle.ptr_rsrc_handle);
            std::free(name.ptr_char);
            std::free(ip.ptr_char);
        }
        itsMonitor = new telk_rmf::RMMonitor();
        // From here on, getNetIfInfo reads this class's open table for the same tree instead of
        // mounting and opening it again.
        pNetIfClass = this;
        readNetIfInfo.setIfNone(readAllNetIfs);
        firstHarvest();
        // Found by the group threads (interface states) only once the first
        // harvest has made its resources whole, and before the subscription
        // whose first full list gives them their states.
        pNetworkInterfaceRccp = this;
        ReroruVOSubscriber* adapters = rmcp->getAdapterMembershipSubscriber();
        if (pCurrentDomain != nullptr && adapters != nullptr) {
            // Set before the call, so release() pairs a disableSubscribe with it even if the call
            // throws.
            itsSubscribed = true;
            adapters->enableSubscribe();
        }
    } catch (...) {
        // A constructor that throws does not get its destructor run, so what was set up until then
        // has to be undone by hand.
        release();
        throw;
    }
}

NetworkInterfaceRccp::~NetworkInterfaceRccp() { release(); }

namespace {
// Held while the class is made, harvested on request or deleted.
std::mutex interfaceClassMaking;
}  // namespace

void deleteInterfaceClass() {
    // The same mutex as in ensureInterfaceClass, so a harvest requested there cannot run on a
    // class being deleted, and no new class is made meanwhile. Without a class the cast gives
    // null, and deleting null does nothing.
    std::lock_guard<std::mutex> making(interfaceClassMaking);
    delete dynamic_cast<NetworkInterfaceRccp*>(withdrawDomainClass(pNetworkInterfaceRccp));
}

// Shared by the destructor and the constructor's error path, so it has to cope with members that
// were not set yet; what is given up is reset to null or false.
void NetworkInterfaceRccp::release() {
    // No harvest is scheduled again, and one under way ends before the
    // class goes.
    {
        std::lock_guard<std::mutex> hold(itsHarvestLock);
        itsClosing = true;
    }
    removeHarvestOperation();
    if (telk_rmf::RMSchedule* s = itsRmcp->getScheduler()) s->waitOperation(1, "Harvest");
    freeNetIfList(itsSavedList);
    itsSavedList = nullptr;
    unpublishDomainClass(pNetworkInterfaceRccp, this);
    // Cleared only if it still names this object, so the entry of another instance is left alone.
    if (pNetIfClass.load() == this) pNetIfClass = nullptr;
    readNetIfInfo.clearIf(readAllNetIfs);
    delete itsMonitor;
    itsMonitor = nullptr;
    releaseTables();
    // Ended by the class that asked for it, whether or not the domain is
    // still current: the offline steps clear it before they delete the
    // classes.
    ReroruVOSubscriber* adapters = itsRmcp->getAdapterMembershipSubscriber();
    // Reading and clearing the flag in one step means that a second pass does not end the
    // subscription twice.
    if (std::exchange(itsSubscribed, false) && adapters != nullptr) adapters->disableSubscribe();
}

// Values handed over come first, and the table row fills in what is missing. A name or address
// still missing becomes empty in the constructor, and a variety still 0 becomes 1.
telk_rmf::RMRcp* NetworkInterfaceRccp::createRCP(qv_resource_handle_t* handle,
                                                 rm_attribute_value_t* values, unsigned int count) {
    const char* name = nullptr;
    const char* ip = nullptr;
    uint32_t variety = 0;
    for (unsigned int i = 0; i < count; ++i) {
        // Both id and type must match before a union member is read; a value of another type is
        // treated as not given and taken from the row.
        const rm_attribute_value_t& v = values[i];
        if (v.rm_attribute_id == kNiName && v.rm_data_type == QV_CHAR_PTR)
            name = v.rm_value.ptr_char;
        else if (v.rm_attribute_id == kNiVariety && v.rm_data_type == QV_UINT32)
            variety = v.rm_value.val_uint32;
        else if (v.rm_attribute_id == kNiIPAddress && v.rm_data_type == QV_CHAR_PTR)
            ip = v.rm_value.ptr_char;
    }
    // A committed definition hands over no values: the row has them.
    qv_value_t rowName{}, rowVariety{}, rowIp{};
    // One missing item is enough to read the row, but the row replaces just the items that are
    // missing.
    if ((name == nullptr || ip == nullptr || variety == 0) && itsResourceTable != nullptr) {
        qv_value_t key{};
        key.ptr_rsrc_handle = handle;
        itsResourceTable->getFieldsByKeyV(key, QV_RSRC_HANDLE_PTR, 3, const_cast<char*>("Name"),
                                          &rowName, const_cast<char*>("Variety"), &rowVariety,
                                          const_cast<char*>("IPAddress"), &rowIp);
        if (name == nullptr) name = rowName.ptr_char;
        if (ip == nullptr) ip = rowIp.ptr_char;
        if (variety == 0) variety = rowVariety.val_uint32;
    }
    NetworkInterfaceRcp* rcp = nullptr;
    try {
        // name and ip may point into the row's values, so those are freed after the constructor
        // has made its copies, and on the exception path too.
        rcp = telk_rmf::RMNewRcp<NetworkInterfaceRcp>(handle, this, name,
                                                      variety != 0 ? variety : 1, ip);
    } catch (...) {
        std::free(rowName.ptr_char);
        std::free(rowIp.ptr_char);
        throw;
    }
    std::free(rowName.ptr_char);
    std::free(rowIp.ptr_char);
    return rcp;
}

namespace {}  // namespace

void NetworkInterfaceRccp::validateResourceHandles(
    telk_rmf::RMValidateResourceHandlesResponse* resp, qv_resource_handle_t* handles,
    unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        // A handle is valid when it has a control point in this class; the answer for it then
        // carries a null error. Each handle gets its own answer, so an unknown one does not stop
        // the rest.
        cu_error_t* e = RMRccp::findRcpByHandle(&handles[i]) != nullptr
                            ? nullptr
                            : commonError(0x10008, "validateResourceHandles", __LINE__);
        resp->validateResourceHandlesResponse(&handles[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

void NetworkInterfaceRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    // The harvest call comes before the answer, so the caller hears of completion after it has
    // returned.
    stubDoHarvest(this);
    resp->simpleResponse(nullptr);
}

void NetworkInterfaceRccp::invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                                             qv_structured_data_t* input) {
    if (actionId == 0) {
        updateIPConfigAction(0, input, resp);
        return;
    }
    cu_error_t* e = commonError(0x1000e, "invokeClassAction", __LINE__);
    resp->actionErrorResponse(actionId, e);
    cu_rel_error_1(e);
    resp->responseComplete();
}

void NetworkInterfaceRccp::newResourceCommitted(qv_resource_handle_t* handle, rm_attribute_value_t*,
                                                unsigned int, qv_structured_data_t*) {
    // The framework's commit made the control point before this hook; the
    // address goes into the trusted host list.
    if (NetworkInterfaceRcp* rcp = findNetIfByHandle(handle)) updNetIfTHL(rcp);
}

NetworkInterfaceRcp* NetworkInterfaceRccp::findNetIfByHandle(const qv_resource_handle_t* handle) {
    return dynamic_cast<NetworkInterfaceRcp*>(RMRccp::findRcpByHandle(handle));
}

NetworkInterfaceResource* NetworkInterfaceRccp::findRcpByIpAddr(const char* address) {
    if (address == nullptr) return nullptr;
    // The addresses are compared as text: two spellings of one IPv6 address, such as ::1 and
    // 0:0:0:0:0:0:0:1, do not match.
    return findRcpWhere<NetworkInterfaceRcp>(this, [address](NetworkInterfaceRcp* n) {
        return std::strcmp(n->getIpAddress(), address) == 0;
    });
}

// The node is taken from the resource handle, not from the NodeIDs attribute. moveMonitoring then
// decides for itself whether there is anything to move.
void NetworkInterfaceRccp::moveAllMonitoringForNode(uint64_t nodeId) {
    enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            auto* n = dynamic_cast<NetworkInterfaceRcp*>(rcp);
            if (n != nullptr &&
                cu_get_resource_node_id_1(n->telk_rmf::RMRcp::getResourceHandle()) ==
                    *static_cast<uint64_t*>(user))
                n->moveMonitoring();
            return 1;
        },
        &nodeId);
}

namespace {

struct KnownNodes {
    std::vector<uint64_t> ids;
};

// Matches NodeKnownFn; the context has to be the KnownNodes that updateIPConfigAction fills before
// the records are read.
bool nodeIsKnown(void* context, uint64_t nodeId) {
    for (uint64_t id : static_cast<KnownNodes*>(context)->ids)
        if (id == nodeId) return true;
    return false;
}

// The node ids of the domain's peer nodes in `tree`.
KnownNodes domainNodes(telk_rmf::RMTree* tree) {
    KnownNodes known;
    // With no reader or no list the result is empty, and readIPConfigRecords then refuses each
    // record because its node is unknown.
    if (readNodeList == nullptr) return known;
    NodeList* list = readNodeList(kNodeListNumber, tree, nullptr);
    if (list == nullptr) return known;
    for (uint32_t i = 0; i < list->count; ++i) known.ids.push_back(list->entries[i].nodeId);
    freeNodeList(list);
    return known;
}

}  // namespace

// Runs under the configuration write lock, so the checks against the node list and the change
// belong together. A failure is answered with an error first; responseComplete is called on both
// paths.
void NetworkInterfaceRccp::updateIPConfigAction(int actionId, qv_structured_data_t* input,
                                                telk_rmf::RMActionResponse* resp) {
    ConfigWriteLock lock;
    cu_error_t* error = domainChangeRefusal("updateIPConfigAction");
    if (error == nullptr) {
        NetIfInfo* chain = nullptr;
        try {
            KnownNodes known = domainNodes(itsTree);
            chain = readIPConfigRecords(input, nodeIsKnown, &known);
            // The chain is passed by its address, so the call can take it over; if it throws, the
            // handler frees whatever the pointer still holds. Input without records gives a null
            // chain, so nothing is sent and no error is reported.
            if (chain != nullptr) sendTopologyChange(&chain, nullptr);
        } catch (std::exception& ex) {
            freeNetIfInfo(chain);
            error = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &error);
        }
    }
    if (error != nullptr) {
        resp->actionErrorResponse(actionId, error);
        cu_rel_error_1(error);
    }
    resp->responseComplete();
}

// ========================================================== resource control point

NetworkInterfaceRcp::NetworkInterfaceRcp(const qv_resource_handle_t* handle,
                                         NetworkInterfaceRccp* rccp, const char* name,
                                         uint32_t variety, const char* ipAddress)
    : DomainDataRcp(handle, rccp, variety, kNetIfTable),
      itsOpState(pCurrentDomain != nullptr ? 2 : 1),
      itsName(lclStrDup(name != nullptr ? name : "", "NetworkInterfaceRcp")),
      itsIpAddress(strdup(ipAddress != nullptr ? ipAddress : "")) {
    // The destructor does not run when the constructor throws, so the name copied just before has
    // to be freed here.
    if (itsIpAddress == nullptr) {
        std::free(itsName);
        throw telk_rmf::RMOperError("NetworkInterfaceRcp", __LINE__, kFile, "strdup", ENOMEM);
    }
}

NetworkInterfaceRcp::~NetworkInterfaceRcp() {
    std::free(itsName);
    std::free(itsIpAddress);
}

bool NetworkInterfaceRcp::isDeviceName(const char* text) const {
    // The text is compared with the interface's Name value; the DeviceName attribute is not
    // consulted.
    return text != nullptr && std::strcmp(itsName, text) == 0;
}

namespace {

// What the set checks of one attribute need: the record read, the group
// class, the record's node.
cu_error_t* checkSetValue(const rm_attribute_value_t& v, const NetIfInfo* own) {
    // The id is used as a table index, so it must have passed resourceIdError first, as
    // setAttributeValues arranges. Checked in turn are whether the attribute may be set, its type
    // and, for CommGroup, the group itself.
    const int id = int(v.rm_attribute_id);
    if ((kNetIfResourceAttrs[id].properties & 0x20) != 0)
        return commonError(0x10005, "NetworkInterfaceRcp::setAttributeValues", __LINE__);
    if (v.rm_data_type != kNetIfResourceAttrs[id].dataType)
        return commonError(0x10014, "NetworkInterfaceRcp::setAttributeValues", __LINE__);
    if (id != kNiCommGroup) return nullptr;
    const char* group = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
    NetworkInterfaceRccp* interfaces = pNetIfClass;
    telk_rmf::RMTree* tree = interfaces != nullptr ? interfaces->getTree() : nullptr;
    CGInfo* groups = nullptr;
    getCGInfo(&groups, tree, quotedSelection("Name", group).c_str());
    const bool exists = groups != nullptr;
    freeCGInfo(groups);
    if (!exists)
        return pkg_error(0x1000f, 31, "NetworkInterfaceRcp::setAttributeValues", __LINE__, __FILE__,
                         nullptr, group);
    NetIfInfo* members = nullptr;
    // A node may have one interface in a group. The query finds this node's members of the new
    // group, and comparing handles leaves out the interface itself, so setting the group it is
    // already in succeeds.
    getNetIfInfo(&members, tree, netIfGroupNodeSelection(group, own->nodeId).c_str());
    bool taken = false;
    for (NetIfInfo* m = members; m != nullptr; m = m->next)
        if (std::memcmp(&m->resourceHandle, &own->resourceHandle, sizeof own->resourceHandle) != 0)
            taken = true;
    freeNetIfInfo(members);
    if (taken)
        return pkg_error(0x1000f, 32, "NetworkInterfaceRcp::setAttributeValues", __LINE__, __FILE__,
                         nullptr, group);
    return nullptr;
}

}  // namespace

// Works in two passes: each value is checked against the stored record, and only if all pass is
// one change sent to the domain. The answers are per attribute, but the outcome is shared.
void NetworkInterfaceRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                             rm_attribute_value_t* values, unsigned int count) {
    ConfigWriteLock lock;
    if (cu_error_t* e = domainChangeRefusal("NetworkInterfaceRcp::setAttributeValues")) {
        if (count > 0) resp->attributeIdResponse(int(values[0].rm_attribute_id), e);
        cu_rel_error_1(e);
        resp->responseComplete();
        return;
    }
    NetIfInfo* own = nullptr;
    try {
        // The record is read afresh under the lock; the change below is built from it, so
        // attributes that are not being set keep their stored values.
        getNetIfInfo(&own, static_cast<NetworkInterfaceRccp*>(getRccp())->getTree(),
                     netIfHandleSelection(telk_rmf::RMRcp::getResourceHandle()).c_str());
    } catch (std::exception& ex) {
        cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
        CFDMapError(-1, &e);
        for (unsigned int i = 0; i < count; ++i)
            resp->attributeIdResponse(int(values[i].rm_attribute_id), e);
        cu_rel_error_1(e);
        resp->responseComplete();
        return;
    }
    if (own == nullptr) {
        // The row goes with its control point; one that is gone has no
        // attributes left to set.
        cu_error_t* e = commonError(0x10008, "NetworkInterfaceRcp::setAttributeValues", __LINE__);
        for (unsigned int i = 0; i < count; ++i)
            resp->attributeIdResponse(int(values[i].rm_attribute_id), e);
        cu_rel_error_1(e);
        resp->responseComplete();
        return;
    }
    SeenIds seen;
    bool failed = false;
    bool groupSet = false;
    // Starts from the stored value, so a request that leaves out HeartbeatActive writes it back
    // unchanged.
    uint32_t heartbeat = own->heartbeatActive;
    const char* group = nullptr;
    std::vector<int> accepted;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(values[i].rm_attribute_id);
        cu_error_t* e = resourceIdError(seen, id, kNetIfTable, itsVariety, "setAttributeValues");
        if (e == nullptr) {
            try {
                e = checkSetValue(values[i], own);
            } catch (std::exception& ex) {
                e = telk_rmf::RMMapExceptionToError(ex);
                CFDMapError(-1, &e);
            }
        }
        if (e != nullptr) {
            failed = true;
            resp->attributeIdResponse(id, e);
            cu_rel_error_1(e);
            continue;
        }
        accepted.push_back(id);
        if (id == kNiCommGroup) {
            groupSet = true;
            group = values[i].rm_value.ptr_char;
        } else if (id == kNiHeartbeatActive) {
            heartbeat = mergeHeartbeatActive(heartbeat, values[i].rm_value.val_uint32);
        }
    }
    cu_error_t* error = nullptr;
    if (failed) {
        // Nothing is half-applied: the others fail with the framework's
        // "error in another attribute".
        answerOtherAttrFailed(resp, kNetIfTable, accepted.data(), accepted.size());
    } else {
        NetIfInfo* change = nullptr;
        try {
            // Flag 4 makes updateNetIfInfo record a change; the added 8 marks that the group was
            // set and does not alter that choice, since 12 & 7 is 4. The group text is copied, so
            // the request's memory is not needed later.
            change = allocNetIfInfo(own->name, groupSet ? 4u + 8u : 4u, &own->resourceHandle,
                                    own->nodeId, own->variety, own->ipAddress, own->subnetMask,
                                    own->subnet, own->dstAddress, own->deviceName,
                                    groupSet ? group : own->commGroup, heartbeat,
                                    own->deviceSubType, own->logicalId, own->networkId);
            sendTopologyChange(&change, nullptr);
        } catch (std::exception& ex) {
            freeNetIfInfo(change);
            error = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &error);
        }
        // The accepted attributes share one result: null on success, or the same error object,
        // which is therefore released once, after the loop.
        for (int id : accepted) resp->attributeIdResponse(id, error);
        if (error != nullptr) cu_rel_error_1(error);
    }
    freeNetIfInfo(own);
    resp->responseComplete();
}

void NetworkInterfaceRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                                       rm_monitoring_data_t* data,
                                                       unsigned int count) {
    // Tracks the ids met in this request, so a repeated one gets an error while its first
    // occurrence still takes effect.
    SeenIds seen;
    std::vector<int> started;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(data[i].rm_attribute_id);
        cu_error_t* e = nullptr;
        if (id < 0 || id >= kNiResourceDynAttrs)
            e = commonError(0x10006, "startMonitoringResourceAttrs", __LINE__);
        else if (!seen.first(id))
            e = pkg_error(0x18004, 2, "startMonitoringResourceAttrs", __LINE__, __FILE__, nullptr,
                          id == kNiDynOpState ? "OpState" : "ConfigChanged");
        if (e != nullptr) {
            resp->attributeValueErrorResponse(id, e);
            cu_rel_error_1(e);
            continue;
        }
        // Tested before the flag is set, so only attributes not yet monitored are collected. Their
        // current values are reported below as the starting point; for the others no value is sent
        // again.
        if (!testMonitoringFlag(id)) started.push_back(id);
        setMonitoringFlag(id);
    }
    if (!started.empty()) reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    resp->responseComplete();
}

void NetworkInterfaceRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp,
                                                      int* ids, unsigned int count) {
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = nullptr;
        if (ids[i] < 0 || ids[i] >= kNiResourceDynAttrs)
            e = commonError(0x10006, "stopMonitoringResourceAttrs", __LINE__);
        else if (!seen.first(ids[i]))
            e = pkg_error(0x18004, 2, "stopMonitoringResourceAttrs", __LINE__, __FILE__, nullptr,
                          ids[i] == kNiDynOpState ? "OpState" : "ConfigChanged");
        // Clearing a flag that is not set is no error; the id is answered with a null error either
        // way.
        if (e == nullptr) clearMonitoringFlag(ids[i]);
        resp->attributeIdResponse(ids[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

// Serves two callers: startMonitoringResourceAttrs passes its response, while setOpState passes
// null because no request is waiting. The values are read from the control point at the time of
// the call.
void NetworkInterfaceRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                                   telk_rmf::RMAttributeValueResponse* resp) {
    reportDynUint32(
        this, ids, count, kNiResourceDynAttrs,
        [](telk_rmf::RMRcp* rcp, int id) {
            auto* n = static_cast<NetworkInterfaceRcp*>(rcp);
            return id == kNiDynOpState ? uint32_t(n->getOpState()) : n->getConfigChanged();
        },
        resp);
}

// Names the node that should serve an operation; for notifications and monitoring 0 means no other
// node. Configuration operations follow the base class, and operations of other kinds return 0.
unsigned long long NetworkInterfaceRcp::getTargetNodeId(telk_rmf::RMResourceOps op) {
    if (isConfigResourceOp(op)) return DomainDataRcp::getTargetNodeId(op);
    if (op != telk_rmf::RM_RESOPS_ENABLE_PERS_ATTR_NOTIFICATION &&
        op != telk_rmf::RM_RESOPS_START_MONITORING)
        return 0;
    CurrentDomain* domain = pCurrentDomain;
    // Forwarding to the owner begins with active version 0x0203000A: a domain at 0x02030009 still
    // gets 0.
    if (domain == nullptr || domain->getTelkActiveVersionNum() < 0x0203000A) return 0;
    const uint64_t owner = cu_get_resource_node_id_1(telk_rmf::RMRcp::getResourceHandle());
    // An unknown owner, or this node as the owner, needs no forwarding.
    if (owner == 0 || getRmcp() == nullptr || owner == getRmcp()->getNodeId()) return 0;
    // The owner serves its interfaces' notifications only while its node is
    // up in the domain (its daemon a member of the group).
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    PeerNodeRcp* node = nodes != nullptr ? nodes->findRcpByNodeId(owner) : nullptr;
    if (provider == nullptr || node == nullptr) return 0;
    return provider->testMembership(int(node->getNodeNumber())) != 0 ? owner : 0;
}

void NetworkInterfaceRcp::chgResourceCommitted(rm_attribute_value_t* values, unsigned int count,
                                               qv_structured_data_t*) {
    for (unsigned int i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == kNiIPAddress) {
            if (values[i].rm_data_type == QV_CHAR_PTR && values[i].rm_value.ptr_char != nullptr) {
                char* copy = strdup(values[i].rm_value.ptr_char);
                // The old address is freed only once the copy exists, so when memory runs out the
                // control point keeps its previous address instead of a null pointer.
                if (copy != nullptr) {
                    std::free(itsIpAddress);
                    itsIpAddress = copy;
                }
            }
            updNetIfTHL(this);
            break;
        }
}

void NetworkInterfaceRcp::setOpState(int state) {
    if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcValues, state);
    // An unchanged state ends here, so subscribers get no report without a change.
    if (state == itsOpState) return;
    // Stored before the report, because reportDynAttributeValues reads the state back from this
    // object.
    itsOpState = state;
    int id = kNiDynOpState;
    reportDynAttributeValues(&id, 1, nullptr);
}

void NetworkInterfaceRcp::moveMonitoring() {
    // There is something to move only if the control point is bound, someone monitors it and this
    // node's manager is known. An interface owned by this node is left out below.
    if (!telk_rmf::RMRcp::isBoundTo() || !isMonitored() || getRmcp() == nullptr) return;
    const uint64_t owner = cu_get_resource_node_id_1(telk_rmf::RMRcp::getResourceHandle());
    if (owner == getRmcp()->getNodeId()) return;
    getRccp()->notifyResourceMoved(telk_rmf::RMRcp::getResourceHandle(), owner);
}

// Returns the one instance of the class, making it if needed; made tells the caller which
// happened. Under the mutex two threads cannot both find none, and the constructor sets
// pNetIfClass, so the next call finds the instance.
NetworkInterfaceRccp* ensureInterfaceClass(ReroruVORmcp* rmcp, bool* made, bool harvest) {
    std::lock_guard<std::mutex> hold(interfaceClassMaking);
    if (made != nullptr) *made = false;
    if (NetworkInterfaceRccp* existing = pNetIfClass.load()) {
        // A harvest on request is needed for an existing class alone: a new one does its first
        // harvest in the constructor.
        if (harvest) existing->harvestNow();
        return existing;
    }
    auto* rccp = new NetworkInterfaceRccp("Zyb.NetworkInterface", RM_OBJECT_BASIC, rmcp);
    if (made != nullptr) *made = true;
    return rccp;
}

telk_rmf::RMRccp* initNetworkInterface(const char*, ReroruVORmcp* rmcp) {
    // Goes through the shared function, so a class that was made earlier is returned and no second
    // one is created.
    return ensureInterfaceClass(rmcp);
}
