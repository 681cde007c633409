// Zyb.HostPublic: the local host's public key as "PublicKey" (type and
// hexadecimal value) and "PublicKeyBinary" (the host token), refreshed at
// every get and every 60 s while ConfigChanged is monitored.  The class is
// the framework's, from its static definition; its one resource is made at
// the first start with an empty key.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "HostRM.h"
#include "msgguard/msgguard_has.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "secgate/secgate.h"

namespace sysinfod {

using telk_rmf::RMOperError;

namespace {

// Keeps one resource's stored key in step with the token that the security library returns for the
// local host. The class control point makes sure the row exists and then builds the resource
// control points; the resource control point does the comparing and writing in updateKey. That
// method is reached from attribute reads and from a chain of one-shot scheduled operations, each
// run adding the next. The resource's lock covers the key work, while itsTokenLock covers the
// chain's state, itsRefreshing and itsToken. Stopping clears the flag first and then removes the
// pending operation.
const char kFile[] = "rm/HostRM/HostPublic";
constexpr int kRefreshSeconds = 60;
// updateKey takes this return code as an empty key; other nonzero codes are thrown.
constexpr int kNoKeyFile = 21;
// Each value entry carries its id, so the arrays below need not follow this order.
enum PubAttr : int { kPubHandle = 0, kPubVariety, kPubNodeIDs, kPubKey, kPubKeyBinary };

// The scheduler hands back the pointer given to addOperation, so the cast holds only while a
// HostPublicRcp is what gets registered with this function.
void stubUpdateKey(void* rcp) { static_cast<HostPublicRcp*>(rcp)->scheduledRefresh(); }

// Builds an owned binary value in one zeroed block, header and bytes together. With length 0 it
// still returns a valid descriptor and never reads data, which may then be null.
std::unique_ptr<qv_binary_t, void (*)(void*)> Binary(const void* data, uint32_t length) {
    auto* b = static_cast<qv_binary_t*>(std::calloc(1, sizeof(qv_binary_t) + length));
    if (b == nullptr)
        throw RMOperError("HostPublicRcp::updateKey", __LINE__, kFile, "malloc", ENOMEM);
    b->length = length;
    if (length > 0) std::memcpy(b->data, data, length);
    return {b, std::free};
}

}  // namespace

// ---- the class ------------------------------------------------------------------------

HostPublicRccp::HostPublicRccp(telk_rmf::RMClassDef* def, telk_rmf::RMRmcp* rmcp,
                               unsigned int flags)
    : telk_rmf::RMRccp(def, rmcp, flags) {
    // An existing row is left alone, so the stored key survives a restart. The row is made before
    // createRCPs runs.
    if (rmshell::rowCount(getResourceTable()) == 0) createResource();
    createRCPs();
}

HostPublicRccp::~HostPublicRccp() = default;

// The entries of v only borrow their pointers. The handle and the owners are locals that last past
// doUpdates, so the values stay valid for the whole update.
void HostPublicRccp::createResource() {
    qv_resource_handle_t handle{};
    makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &handle);
    std::unique_ptr<qv_array_t, void (*)(void*)> nodes(
        telk_rmf::RMMakeArrayImm(QV_UINT64_ARRAY, 1, getRmcp()->getNodeId()), std::free);
    std::unique_ptr<qv_structured_data_t, void (*)(void*)> key(
        telk_rmf::RMMakeSdImm(2, QV_CHAR_PTR, "", QV_CHAR_PTR, ""), std::free);
    // A zero-length value, not a null one: on a host without a key file updateKey computes length
    // 0, finds the stored length equal and writes nothing.
    auto binary = Binary(nullptr, 0);
    if (nodes == nullptr || key == nullptr)
        throw RMOperError("HostPublicRccp::createResource", __LINE__, kFile, "malloc", ENOMEM);
    rm_attribute_value_t v[5] = {};
    v[0].rm_attribute_id = kPubHandle;
    v[0].rm_data_type = QV_RSRC_HANDLE_PTR;
    v[0].rm_value.ptr_rsrc_handle = &handle;
    v[1].rm_attribute_id = kPubNodeIDs;
    v[1].rm_data_type = QV_UINT64_ARRAY;
    v[1].rm_value.ptr_array = nodes.get();
    v[2].rm_attribute_id = kPubVariety;
    v[2].rm_data_type = QV_UINT32;
    v[2].rm_value.val_uint32 = 1;
    v[3].rm_attribute_id = kPubKeyBinary;
    v[3].rm_data_type = QV_BINARY_PTR;
    v[3].rm_value.ptr_binary = binary.get();
    v[4].rm_attribute_id = kPubKey;
    v[4].rm_data_type = QV_SD_PTR;
    v[4].rm_value.ptr_sd = key.get();
    telk_rmf::RMVerUpd* vu = getVerUpd();
    const unsigned id = vu->getObjectId(telk_rmf::kRmVuClass, "Zyb.HostPublic");
    vu->addResource(id, &handle, v, 5, nullptr);
    vu->doUpdates(nullptr);
    rmshell::traceLine(kTrKey, "host public key resource created");
}

telk_rmf::RMRcp* HostPublicRccp::createRCP(qv_resource_handle_t* handle,
                                           rm_attribute_value_t* values, unsigned int count) {
    return telk_rmf::RMNewRcp<HostPublicRcp>(handle, this, values, count);
}

void HostPublicRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    resp->simpleResponse(nullptr);
}

int HostPublicRccp::validateSetClassParms(rm_attribute_value_t*, cu_error_t** errors,
                                          unsigned int count) {
    for (unsigned i = 0; i < count; ++i) errors[i] = nullptr;
    return 0;
}

void HostPublicRccp::startMonitoring(int, unsigned int) {}
void HostPublicRccp::stopMonitoring(int) {}

void HostPublicRccp::reportDynAttributeValues(int* ids, unsigned int count,
                                              telk_rmf::RMAttributeValueResponse* resp) {
    rmshell::SeenSet seen(3);
    std::vector<rm_attribute_value_t> values;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        // Drops ids outside 0 to 2, repeats and attributes not being monitored. For example, ids
        // 1, 1, 5 with 1 monitored give a single entry.
        if (id < 0 || id >= 3 || seen.seenBefore(id) || !testMonitoringFlag(id)) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        // The entry names the attribute but carries no value.
        v.rm_data_type = QV_NONE;
        values.push_back(v);
    }
    rmshell::sendDynValues(*this, values, resp);
}

telk_rmf::RMRccp* initHostPublic(char*, rm_object_type_t, rmshell::ShellRmcp* rmcp) {
    return new HostPublicRccp(&HostPublicClassDef, rmcp, 0);
}

// ---- the resource ----------------------------------------------------------------------

HostPublicRcp::HostPublicRcp(qv_resource_handle_t* handle, HostPublicRccp* rccp,
                             rm_attribute_value_t* values, unsigned int count)
    : telk_rmf::RMRcp(handle, rccp, values, count) {}

// A pending operation holds this object's address, so it has to be gone before the members, the
// mutex among them, are destroyed.
HostPublicRcp::~HostPublicRcp() { cancelRefresh(); }

void HostPublicRcp::cancelRefresh() {
    {
        // The flag is cleared before the removal so that a refresh already running sees it and
        // does not schedule a successor. The block ends the hold because removeScheduled locks the
        // same non-recursive mutex.
        std::lock_guard<std::mutex> hold(itsTokenLock);
        itsRefreshing = false;
    }
    for (unsigned n = removeScheduled(itsTokenLock, itsToken); n > 0; --n)
        rmshell::traceLine(kTrKey, "key refresh removed");
}

void HostPublicRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                       unsigned int count) {
    // Runs before the base class answers, whichever ids were asked for. If it throws, the base
    // call is not reached.
    updateKey();
    telk_rmf::RMRcp::getAttributeValues(resp, ids, count);
}

int HostPublicRcp::validateSetResourceParms(rm_attribute_value_t*, cu_error_t** errors,
                                            unsigned int count) {
    for (unsigned i = 0; i < count; ++i) errors[i] = nullptr;
    return 0;
}

void HostPublicRcp::startMonitoring(int attrId, unsigned int) {
    if (attrId != 0) return;
    {
        // Testing and setting the flag under one hold lets a repeated start return without
        // beginning a second chain. The lock is released before scheduledRefresh, which takes it
        // again.
        std::lock_guard<std::mutex> hold(itsTokenLock);
        if (itsRefreshing) return;
        itsRefreshing = true;
    }
    scheduledRefresh();
}

void HostPublicRcp::stopMonitoring(int attrId) {
    if (attrId == 0) cancelRefresh();
}

// Runs directly from startMonitoring for the first refresh and through stubUpdateKey afterwards.
// The key work is done without itsTokenLock, so a stop need not wait for it to clear the flag.
void HostPublicRcp::scheduledRefresh() {
    try {
        updateKey();
    } catch (std::exception& e) {
        // Traced; the refresh goes on while the key is monitored.
        traceException("HostPublicRcp::scheduledRefresh", e);
    }
    telk_rmf::RMSchedule* s = hostRmcp() != nullptr ? hostRmcp()->getScheduler() : nullptr;
    if (s == nullptr) return;
    std::lock_guard<std::mutex> hold(itsTokenLock);
    // Checked after updateKey because monitoring may have stopped meanwhile. The lock stays held
    // until the new token is stored, so cancelRefresh cannot miss an operation added here.
    if (!itsRefreshing) return;
    // Every 60 s (scaled for tests).
    const long long us = qv::scaled_seconds(kRefreshSeconds).count();
    timespec when{};
    telk_rmf::RMGetCurrentTime(&when);
    // Splits the delay into seconds and microseconds: 60,000,000 gives 60 and 0, while a scaled
    // 1,500,000 gives 1 and 500,000.
    telk_rmf::RMAddTime(&when, int(us / 1000000), int(us % 1000000));
    try {
        itsToken = s->addOperation("UpdateKey", stubUpdateKey, this, &when);
        rmshell::traceLine(kTrKey, "key refresh scheduled");
    } catch (std::exception& e) {
        // Forgets the token of the earlier operation, so removeScheduled finds nothing to take
        // off.
        itsToken = nullptr;
        traceException("HostPublicRcp::scheduledRefresh", e);
    }
}

void HostPublicRcp::updateKey() {
    // Held across reading, comparing and writing, so a get and a scheduled refresh cannot
    // interleave on this resource.
    telk_rmf::lockRcp hold(this);
    telk_rmf::RMBaseTable* table = getRccp()->getResourceTable();
    qv_value_t key = rmshell::handleKey(*this);
    qv_value_t storedBinary{}, storedKey{};
    table->getFieldsByKeyV(key, QV_RSRC_HANDLE_PTR, 2, const_cast<char*>("PublicKeyBinary"),
                           &storedBinary, const_cast<char*>("PublicKey"), &storedKey);
    // The fetched values belong to this method; these owners free them on every way out, including
    // the exceptions below.
    std::unique_ptr<qv_binary_t, void (*)(void*)> heldBinary(storedBinary.ptr_binary, std::free);
    std::unique_ptr<qv_structured_data_t, void (*)(void*)> heldKey(storedKey.ptr_sd, std::free);

    sec_buffer_t token = nullptr;
    const int rc = sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &token);
    // The token is the caller's whole: the security API's release frees its
    // bytes and its descriptor.
    struct Release {
        sec_buffer_t& t;
        ~Release() {
            if (t != nullptr) sec_release_buffer(t);
        }
    } release{token};
    if (rc != 0 && rc != kNoKeyFile)
        throw RMOperError("HostPublicRcp::updateKey", __LINE__, kFile, "sec_get_localhost_token",
                          rc);
    // A missing key file counts as length 0. If 100 bytes were stored, the lengths differ and the
    // stored key is replaced by an empty one.
    const uint32_t length = rc == 0 && token != nullptr ? uint32_t(token->length) : 0;
    const void* bytes = length > 0 ? token->value : nullptr;
    // Only the binary form is compared, since both attributes are written together below. The
    // length test comes first, so memcmp stays within both buffers and is skipped for an empty
    // key.
    if (storedBinary.ptr_binary != nullptr && storedBinary.ptr_binary->length == length &&
        (length == 0 || std::memcmp(storedBinary.ptr_binary->data, bytes, length) == 0))
        return;  // unchanged: nothing written

    auto binary = Binary(bytes, length);
    char* hex = nullptr;
    char* type = nullptr;
    // The printable form is fetched only for a changed, non-empty key. Otherwise both pointers
    // stay null and become empty strings in the structured value.
    if (length > 0) {
        const int prc = sec_print_localhost_token(&hex, &type);
        if (prc != 0)
            throw RMOperError("HostPublicRcp::updateKey", __LINE__, kFile,
                              "sec_print_localhost_token", prc);
    }
    std::unique_ptr<char, void (*)(void*)> heldHex(hex, std::free), heldType(type, std::free);
    std::unique_ptr<qv_structured_data_t, void (*)(void*)> sd(
        telk_rmf::RMMakeSdImm(2, QV_CHAR_PTR, type != nullptr ? type : "", QV_CHAR_PTR,
                              hex != nullptr ? hex : ""),
        std::free);
    if (sd == nullptr)
        throw RMOperError("HostPublicRcp::updateKey", __LINE__, kFile, "malloc", ENOMEM);
    // Type with hexadecimal text and the raw bytes go into one change, which keeps the two
    // attributes describing the same key.
    rm_attribute_value_t v[2] = {};
    v[0].rm_attribute_id = kPubKey;
    v[0].rm_data_type = QV_SD_PTR;
    v[0].rm_value.ptr_sd = sd.get();
    v[1].rm_attribute_id = kPubKeyBinary;
    v[1].rm_data_type = QV_BINARY_PTR;
    v[1].rm_value.ptr_binary = binary.get();
    telk_rmf::RMVerUpd* vu = getRccp()->getVerUpd();
    const unsigned id = vu->getObjectId(telk_rmf::kRmVuClass, "Zyb.HostPublic");
    vu->chgResource(id, getResourceHandle(), v, 2, nullptr);
    vu->doUpdates(nullptr);
    rmshell::traceLine(kTrKey, "public key changed: %u bytes", length);
}

void HostPublicRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                             telk_rmf::RMAttributeValueResponse* resp) {
    bool seen = false;
    std::vector<rm_attribute_value_t> values;
    for (unsigned i = 0; i < count; ++i) {
        // Id 0 is the one attribute reported here, at most once and only while monitored: ids 0,
        // 0, 2 give one entry.
        if (ids[i] != 0 || seen || !testMonitoringFlag(0)) continue;
        seen = true;
        rm_attribute_value_t v{};
        v.rm_attribute_id = 0;
        v.rm_data_type = QV_UINT32;
        v.rm_value.val_uint32 = itsConfigChanged;
        values.push_back(v);
    }
    rmshell::sendDynValues(*this, values, resp);
}

}  // namespace sysinfod
