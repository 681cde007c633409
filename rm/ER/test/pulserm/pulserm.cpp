// pulserm: a test resource manager on the framework's generic defaults that
// makes events on demand, faster than a sensor's refresh allows.  It serves
// the class "Zyb.Pulse" (pulserm.desc): its resources' dynamic Level (an
// int32 state) is set by the resource action Pulse (action 0, one int32)
// and reported at once to whoever monitors it.  Started by the subsystem
// controller (subsystem "pulserm"), by the hub from pulserm.mdef.
#include "rmftest/test_manager.h"

using namespace telk_rmf;

namespace {

enum { kName = 0, kResourceHandle, kNodeIDs, kPersResCount };
enum { kLevel = 0, kDynResCount };
enum { kResourceDefined = 0, kResourceUndefined, kDynClassCount };

const uint32_t kOne = 1;

RMPersAttrDefs kClassAttrs[] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 2}};
RMPersAttrDefs kResAttrs[kPersResCount] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0, 2}};
RMDynAttrDefs kDynRes[kDynResCount] = {{"Level", QV_INT32, nullptr, VIZ_STATE, 0, 2}};
RMDynAttrDefs kDynClass[kDynClassCount] = {
    {"ResourceDefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2},
    {"ResourceUndefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2}};
RMActionDefs kResActions[] = {{"Pulse", nullptr, nullptr, 0, 2}};
RMClassDef kClassDef = {"Zyb.Pulse",    1,       nullptr,      nullptr,       nullptr,
                        kClassAttrs,    1,       kResAttrs,    kPersResCount, kDynClass,
                        kDynClassCount, kDynRes, kDynResCount, nullptr,       0,
                        kResActions,    1};

class PulseRccp : public RMRccp {
  public:
    explicit PulseRccp(RMRmcp* rmcp) : RMRccp(&kClassDef, rmcp, 0) {}
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override { return pulse(h); }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned int) override {
        return pulse(h);
    }

  private:
    // Pulse: Level becomes the input's int32, reported at once when
    // monitored.
    RMRcp* pulse(qv_resource_handle_t* h) {
        return new rmftest::StateRcp(h, this, kLevel, 0, "Pulse takes one int32.");
    }
};

RMRccp* MakePulse(const char*, RMRmcp* rmcp) { return new PulseRccp(rmcp); }

RMClassList kClasses[] = {{"Zyb.Pulse", nullptr, MakePulse}};

}  // namespace

int main() {
    return rmftest::RunManager("pulserm", kClasses, 1, [](RMRmcp* rmcp) { new PulseRccp(rmcp); });
}
