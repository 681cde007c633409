// The records of a new peer node and of the node-number counters in a
// domain's journal, as a domain creation writes them.
#include <cstdlib>
#include <cstring>

#include "CurrentDomain.h"
#include "PeerNodeRccp.h"
#include "rmf/RMVerUpd.h"

namespace {

// A one-element array value of the given kind on the stack.
struct OneValueArray {
    uint32_t count = 1;
    uint32_t pad = 0;
    qv_value_t value{};
};
static_assert(offsetof(OneValueArray, value) == offsetof(qv_array_t, elements),
              "laid out as qv_array_t");

}  // namespace

void PeerNodeRccp::addNode(telk_rmf::RMVerUpd* verUpd, const char* name,
                           const qv_resource_handle_t* handle, uint64_t nodeId, uint32_t nodeNumber,
                           const char* version, const qv_binary_t* publicKey,
                           const qv_array_t* hostNames) {
    OneValueArray numbers;
    numbers.value.val_uint32 = nodeNumber;
    OneValueArray ids;
    ids.value.val_uint64 = nodeId;
    qv_binary_t emptyKey{};
    qv_array_t emptyNames{};
    rm_attribute_value_t values[7] = {};
    values[0] = {kPnrName, QV_CHAR_PTR, {}};
    values[0].rm_value.ptr_char = const_cast<char*>(name);
    values[1] = {kPnrNodeList, QV_UINT32_ARRAY, {}};
    values[1].rm_value.ptr_array = reinterpret_cast<qv_array_t*>(&numbers);
    values[2] = {kPnrNodeIDs, QV_UINT64_ARRAY, {}};
    values[2].rm_value.ptr_array = reinterpret_cast<qv_array_t*>(&ids);
    values[3] = {kPnrResourceHandle, QV_RSRC_HANDLE_PTR, {}};
    values[3].rm_value.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(handle);
    values[4] = {kPnrTelkVersion, QV_CHAR_PTR, {}};
    values[4].rm_value.ptr_char = const_cast<char*>(version != nullptr ? version : "");
    values[5] = {kPnrPublicKey, QV_BINARY_PTR, {}};
    values[5].rm_value.ptr_binary =
        const_cast<qv_binary_t*>(publicKey != nullptr ? publicKey : &emptyKey);
    values[6] = {kPnrNodeNames, QV_CHAR_PTR_ARRAY, {}};
    values[6].rm_value.ptr_array =
        const_cast<qv_array_t*>(hostNames != nullptr ? hostNames : &emptyNames);
    verUpd->addResource(kObjectPeerNode, const_cast<qv_resource_handle_t*>(handle), values, 7,
                        nullptr);
}

void PeerNodeRccp::updNodeNumberInfo(telk_rmf::RMVerUpd* verUpd, uint32_t maxAllocated,
                                     uint32_t lastAssigned) {
    rm_attribute_value_t values[2] = {};
    values[0].rm_attribute_id = kPnMaxNodeNumAllocated;
    values[0].rm_data_type = QV_UINT32;
    values[0].rm_value.val_uint32 = maxAllocated;
    values[1].rm_attribute_id = kPnLastNodeNumAssigned;
    values[1].rm_data_type = QV_UINT32;
    values[1].rm_value.val_uint32 = lastAssigned;
    verUpd->chgClass(kObjectPeerNode, values, 2, nullptr);
}
