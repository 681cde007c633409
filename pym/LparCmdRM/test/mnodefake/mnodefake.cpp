// mnodefake: a test resource manager standing in for the console's
// managed-node database until its manager serves it.  It serves the class
// "Zyb.ManagedNode" (mnodefake.desc) on the framework's generic defaults:
// resources defined and undefined through the hub with their identity
// (Name, HWType, HWModel, HWSerialNum, LParID, DyxVersion, Hostname), the
// dynamic Status (its first value the define's InitialStatus, 1 without
// one) set by the resource action SetStatus and reported at once to whoever
// monitors it, and the class events ResourceDefined and ResourceUndefined
// after each define and undefine.  One dispatch thread: a request that
// comes after a define sees it.  Started by the subsystem controller
// (subsystem "mnodefake"), by the hub from mnodefake.mdef.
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
    kPersResCount
};
enum { kStatus = 0, kDynResCount };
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
    {"InitialStatus", QV_INT32, nullptr, &kOn, 1, 0, 2}};
RMDynAttrDefs kDynRes[kDynResCount] = {{"Status", QV_INT32, nullptr, VIZ_STATE, 0, 2}};
RMDynAttrDefs kDynClass[kDynClassCount] = {
    {"ResourceDefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2},
    {"ResourceUndefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2}};
RMActionDefs kResActions[] = {{"SetStatus", nullptr, nullptr, 0, 2}};
RMClassDef kClassDef = {"Zyb.ManagedNode", 1,       nullptr,      nullptr,       nullptr,
                        kClassAttrs,       1,       kResAttrs,    kPersResCount, kDynClass,
                        kDynClassCount,    kDynRes, kDynResCount, nullptr,       0,
                        kResActions,       1};

class NodeRccp : public RMRccp {
  public:
    explicit NodeRccp(RMRmcp* rmcp) : RMRccp(&kClassDef, rmcp, 0) {}
    // The define's InitialStatus goes to the resource it makes (one
    // dispatch thread: no other define in between).
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override { return node(h); }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned) override {
        return node(h);
    }
    void defineResource(RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned count) override {
        itsPending = 1;
        for (unsigned i = 0; i < count; ++i)
            if (values[i].rm_attribute_id == kInitialStatus)
                itsPending = values[i].rm_value.val_int32;
        RMRccp::defineResource(resp, options, values, count);
        itsPending = 1;
        rmftest::NotifyClassEvent(this, kResourceDefined);
    }
    void undefineResources(RMUndefineResourcesResponse* resp, qv_structured_data_t* options,
                           qv_resource_handle_t* handles, unsigned count) override {
        RMRccp::undefineResources(resp, options, handles, count);
        rmftest::NotifyClassEvent(this, kResourceUndefined);
    }

  private:
    // SetStatus: Status becomes the input's int32, reported at once when
    // monitored.
    RMRcp* node(qv_resource_handle_t* h) {
        return new rmftest::StateRcp(h, this, kStatus, itsPending, "SetStatus takes one int32.");
    }
    int32_t itsPending = 1;
};

RMRccp* MakeNode(const char*, RMRmcp* rmcp) { return new NodeRccp(rmcp); }

RMClassList kClasses[] = {{"Zyb.ManagedNode", nullptr, MakeNode}};

}  // namespace

int main() {
    return rmftest::RunManager("mnodefake", kClasses, 1, [](RMRmcp* rmcp) { new NodeRccp(rmcp); });
}
