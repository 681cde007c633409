// mnodefake: a test resource manager standing in for the console's
// managed-node database until its manager serves it.  It serves the class
// "Zyb.ManagedNode" (mnodefake.desc) on the framework's generic defaults:
// resources defined and undefined through the hub with their identity
// (Name, HWType, HWModel, HWSerialNum, LParID, DyxVersion, Hostname), the
// dynamic Status and PowerStatus (their first values the define's
// InitialStatus and InitialPower, 1 without them) set by the resource
// actions SetStatus and SetPower and reported at once to whoever monitors
// them, ConfigChanged after a set of the identity, and the class events
// ResourceDefined and ResourceUndefined after each define and undefine.  One dispatch thread: a
// request that comes after a define sees it.  Started by the subsystem controller (subsystem
// "mnodefake"), by the hub from mnodefake.mdef.
#include "rmftest/test_manager.h"

using namespace telk_rmf;

namespace {

enum {
    kName = 0,
    kResourceHandle,
    kNodeIDs,
    kHWType,
    kHWModel,
    kHWSerialNum,
    kLParID,
    kDyxVersion,
    kHostname,
    kInitialStatus,
    kInitialPower,
    kPersResCount
};
enum { kStatus = 0, kPowerStatus, kConfigChanged, kDynResCount };
enum { kResourceDefined = 0, kResourceUndefined, kDynClassCount };

const uint32_t kOne = 1;
const int32_t kOn = 1;

RMPersAttrDefs kClassAttrs[] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 2}};
RMPersAttrDefs kResAttrs[kPersResCount] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0, 2},
    {"HWType", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"HWModel", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"HWSerialNum", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"LParID", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"DyxVersion", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"Hostname", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"InitialStatus", QV_INT32, nullptr, &kOn, 1, 0, 2},
    {"InitialPower", QV_INT32, nullptr, &kOn, 1, 0, 2}};
RMDynAttrDefs kDynRes[kDynResCount] = {{"Status", QV_INT32, nullptr, VIZ_STATE, 0, 2},
                                       {"PowerStatus", QV_INT32, nullptr, VIZ_STATE, 0, 2},
                                       {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2}};
RMDynAttrDefs kDynClass[kDynClassCount] = {
    {"ResourceDefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2},
    {"ResourceUndefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2}};
RMActionDefs kResActions[] = {{"SetStatus", nullptr, nullptr, 0, 2},
                              {"SetPower", nullptr, nullptr, 0, 2}};
RMClassDef kClassDef = {"Zyb.ManagedNode", 1,       nullptr,      nullptr,       nullptr,
                        kClassAttrs,       1,       kResAttrs,    kPersResCount, kDynClass,
                        kDynClassCount,    kDynRes, kDynResCount, nullptr,       0,
                        kResActions,       2};

struct Initial {
    int32_t status = 1;
    int32_t power = 1;
};

class NodeRcp : public RMRcp {
  public:
    NodeRcp(qv_resource_handle_t* h, RMRccp* c, Initial initial)
        : RMRcp(h, c, 1u), itsValues{initial.status, initial.power} {}
    void reportDynAttributeValues(int* ids, unsigned count,
                                  RMAttributeValueResponse* resp) override {
        for (unsigned i = 0; i < count; ++i)
            if (ids[i] == kStatus || ids[i] == kPowerStatus) report(ids[i], resp);
    }
    // SetStatus and SetPower: the value becomes the input's int32, reported
    // at once when monitored.
    void invokeAction(RMActionResponse* resp, int actionId, qv_structured_data_t* data) override {
        if ((actionId != 0 && actionId != 1) || data == nullptr || data->element_count < 1 ||
            data->elements[0].data_type != QV_INT32) {
            cu_error_t* e = nullptr;
            cu_pkg_error_1(&e, 0x18000, nullptr, nullptr, 1, 1, "SetStatus takes one int32.");
            resp->actionErrorResponse(actionId, e);
            cu_rel_error_1(e);
        } else {
            const int id = actionId == 0 ? kStatus : kPowerStatus;
            itsValues[id] = data->elements[0].value.val_int32;
            if (testMonitoringFlag(id)) report(id, nullptr);
        }
        resp->responseComplete();
    }
    // A changed identity is a configuration change.
    void setAttributeValues(RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override {
        RMRcp::setAttributeValues(resp, values, count);
        if (!testMonitoringFlag(kConfigChanged)) return;
        rm_attribute_value_t v{};
        v.rm_attribute_id = kConfigChanged;
        v.rm_data_type = QV_NONE;
        notifyDynamicResourceAttrsModified(&v, 1);
    }

  private:
    void report(int id, RMAttributeValueResponse* resp) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = QV_INT32;
        v.rm_value.val_int32 = itsValues[id];
        if (resp != nullptr)
            resp->attributeValueResponse(&v, 1);
        else
            notifyDynamicResourceAttrsModified(&v, 1);
    }
    int32_t itsValues[2];
};

class NodeRccp : public RMRccp {
  public:
    explicit NodeRccp(RMRmcp* rmcp) : RMRccp(&kClassDef, rmcp, 0) {}
    // The define's InitialStatus and InitialPower go to the resource it
    // makes (one dispatch thread: no other define in between).
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override {
        return new NodeRcp(h, this, itsPending);
    }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned) override {
        return new NodeRcp(h, this, itsPending);
    }
    void defineResource(RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned count) override {
        itsPending = Initial{};
        for (unsigned i = 0; i < count; ++i) {
            if (values[i].rm_attribute_id == kInitialStatus)
                itsPending.status = values[i].rm_value.val_int32;
            if (values[i].rm_attribute_id == kInitialPower)
                itsPending.power = values[i].rm_value.val_int32;
        }
        RMRccp::defineResource(resp, options, values, count);
        itsPending = Initial{};
        rmftest::NotifyClassEvent(this, kResourceDefined);
    }
    void undefineResources(RMUndefineResourcesResponse* resp, qv_structured_data_t* options,
                           qv_resource_handle_t* handles, unsigned count) override {
        RMRccp::undefineResources(resp, options, handles, count);
        rmftest::NotifyClassEvent(this, kResourceUndefined);
    }

  private:
    Initial itsPending;
};

RMRccp* MakeNode(const char*, RMRmcp* rmcp) { return new NodeRccp(rmcp); }

RMClassList kClasses[] = {{"Zyb.ManagedNode", nullptr, MakeNode}};

}  // namespace

int main() {
    return rmftest::RunManager("mnodefake", kClasses, 1, [](RMRmcp* rmcp) { new NodeRccp(rmcp); });
}
