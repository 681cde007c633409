// pulserm: a test resource manager on the framework's generic defaults that
// makes events on demand, faster than a sensor's refresh allows.  It serves
// the class "Zyb.Pulse" (pulserm.desc): its resources' dynamic Level (an
// int32 state) is set by the resource action Pulse (action 0, one int32)
// and reported at once to whoever monitors it.  Started by the subsystem
// controller (subsystem "pulserm"), by the hub from pulserm.mdef.
#include <cstdio>
#include <cstring>
#include <string>

#include "resclient/viz_types.h"
#include "rmf/RMClasses.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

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

class PulseRcp : public RMRcp {
  public:
    PulseRcp(qv_resource_handle_t* h, RMRccp* c) : RMRcp(h, c, 1u) {}
    void reportDynAttributeValues(int* ids, unsigned count,
                                  RMAttributeValueResponse* resp) override {
        for (unsigned i = 0; i < count; ++i)
            if (ids[i] == kLevel) {
                report(resp);
                return;
            }
    }
    // Pulse: Level becomes the input's int32, reported at once when
    // monitored.
    void invokeAction(RMActionResponse* resp, int actionId, qv_structured_data_t* data) override {
        if (actionId != 0 || data == nullptr || data->element_count < 1 ||
            data->elements[0].data_type != QV_INT32) {
            cu_error_t* e = nullptr;
            cu_pkg_error_1(&e, 0x18000, nullptr, nullptr, 1, 1, "Pulse takes one int32.");
            resp->actionErrorResponse(actionId, e);
            cu_rel_error_1(e);
        } else {
            itsLevel = data->elements[0].value.val_int32;
            if (testMonitoringFlag(kLevel)) report(nullptr);
        }
        resp->responseComplete();
    }

  private:
    void report(RMAttributeValueResponse* resp) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = kLevel;
        v.rm_data_type = QV_INT32;
        v.rm_value.val_int32 = itsLevel;
        if (resp != nullptr)
            resp->attributeValueResponse(&v, 1);
        else
            notifyDynamicResourceAttrsModified(&v, 1);
    }
    int32_t itsLevel = 0;
};

class PulseRccp : public RMRccp {
  public:
    explicit PulseRccp(RMRmcp* rmcp) : RMRccp(&kClassDef, rmcp, 0) {}
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override {
        return new PulseRcp(h, this);
    }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned int) override {
        return new PulseRcp(h, this);
    }
};

RMRccp* MakePulse(const char*, RMRmcp* rmcp) { return new PulseRccp(rmcp); }

class PulseRmcp : public RMRmcp {
  public:
    PulseRmcp(RMClassList* classes, unsigned count) : RMRmcp("pulserm", 1, classes, count, 0) {}
};

RMClassList kClasses[] = {{"Zyb.Pulse", nullptr, MakePulse}};

class PulseDaemon : public RMDaemon {
  public:
    PulseDaemon() : RMDaemon("pulserm", 1 << 20, 0, "_RMF:*=1", "_RMF:*=3", 0) {}
    void mainInitThread(void*) override {}
};

}  // namespace

int main() {
    PulseDaemon* daemon = nullptr;
    RMRmcp* rmcp = nullptr;
    int rc = 1;
    try {
        daemon = new PulseDaemon();
        rmcp = new PulseRmcp(kClasses, 1);
        new PulseRccp(rmcp);
        rmcp->start(nullptr);
        daemon->startInitThread(nullptr);
        rc = daemon->handleSRC(0);
    } catch (telk_base::CErrorException& e) {
        cu_error_t* err = e.getError();
        std::printf("pulserm: error 0x%x %s\n", err ? unsigned(err->cu_error_id) : 0u,
                    err && err->cu_msg_default ? err->cu_msg_default : e.what());
        cu_rel_error_1(err);
        rc = 2;
    } catch (std::exception& e) {
        std::printf("pulserm: %s\n", e.what());
        rc = 2;
    }
    delete rmcp;
    delete daemon;
    std::fflush(stdout);
    return rc;
}
