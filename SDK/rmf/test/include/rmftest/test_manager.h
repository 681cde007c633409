// What the test resource managers on the framework's generic defaults share:
// a resource whose one int32 state its resource action 0 sets and reports at
// once, the class events after a define or undefine, and the daemon's start
// and its stop by the subsystem controller.
#pragma once

#include <cstdio>
#include <exception>

#include "resclient/viz_types.h"
#include "rmf/RMClasses.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

namespace rmftest {

// A resource with one int32 state (dynamic attribute `stateId`): action 0
// with one int32 sets it, reported at once when monitored; anything else is
// refused with `usage`.
class StateRcp : public telk_rmf::RMRcp {
  public:
    StateRcp(qv_resource_handle_t* h, telk_rmf::RMRccp* c, int stateId, int32_t initial,
             const char* usage)
        : RMRcp(h, c, 1u), itsId(stateId), itsValue(initial), itsUsage(usage) {}
    void reportDynAttributeValues(int* ids, unsigned count,
                                  telk_rmf::RMAttributeValueResponse* resp) override {
        for (unsigned i = 0; i < count; ++i)
            if (ids[i] == itsId) {
                report(resp);
                return;
            }
    }
    void invokeAction(telk_rmf::RMActionResponse* resp, int actionId,
                      qv_structured_data_t* data) override {
        if (actionId != 0 || data == nullptr || data->element_count < 1 ||
            data->elements[0].data_type != QV_INT32) {
            cu_error_t* e = nullptr;
            cu_pkg_error_1(&e, 0x18000, nullptr, nullptr, 1, 1, itsUsage);
            resp->actionErrorResponse(actionId, e);
            cu_rel_error_1(e);
        } else {
            itsValue = data->elements[0].value.val_int32;
            if (testMonitoringFlag(itsId)) report(nullptr);
        }
        resp->responseComplete();
    }

  private:
    void report(telk_rmf::RMAttributeValueResponse* resp) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = itsId;
        v.rm_data_type = QV_INT32;
        v.rm_value.val_int32 = itsValue;
        if (resp != nullptr)
            resp->attributeValueResponse(&v, 1);
        else
            notifyDynamicResourceAttrsModified(&v, 1);
    }
    int itsId;
    int32_t itsValue;
    const char* itsUsage;
};

// A class event (a state class attribute `id` of handle type) to whoever
// monitors it.  A state's event comes with a change: each notice carries a
// value of its own.
inline void NotifyClassEvent(telk_rmf::RMRccp* c, int id) {
    if (!c->testMonitoringFlag(id)) return;
    static qv_resource_handle_t counted{};
    ++counted.id.id4;
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_RSRC_HANDLE_PTR;
    v.rm_value.ptr_rsrc_handle = &counted;
    c->notifyDynamicClassAttrsModified(&v, 1);
}

// The manager `name` with `count` classes of `classes` (their control
// points made by `makeClasses` on the manager's control point), served
// until the subsystem controller stops it; the exit status.
template <class MakeClasses>
int RunManager(const char* name, telk_rmf::RMClassList* classes, unsigned count,
               MakeClasses makeClasses) {
    struct Daemon : telk_rmf::RMDaemon {
        explicit Daemon(const char* n) : RMDaemon(n, 1 << 20, 0, "_RMF:*=1", "_RMF:*=3", 0) {}
        void mainInitThread(void*) override {}
    };
    struct Rmcp : telk_rmf::RMRmcp {
        Rmcp(const char* n, telk_rmf::RMClassList* c, unsigned k) : RMRmcp(n, 1, c, k, 0) {}
        // The API's session ends before this object turns into its base:
        // a dispatch thread may still be serving a request until then.
        ~Rmcp() override { cleanup(); }
    };
    Daemon* daemon = nullptr;
    Rmcp* rmcp = nullptr;
    int rc = 1;
    try {
        daemon = new Daemon(name);
        rmcp = new Rmcp(name, classes, count);
        makeClasses(rmcp);
        rmcp->start(nullptr);
        daemon->startInitThread(nullptr);
        rc = daemon->handleSRC(0);
    } catch (telk_base::CErrorException& e) {
        cu_error_t* err = e.getError();
        std::printf("%s: error 0x%x %s\n", name, err ? unsigned(err->cu_error_id) : 0u,
                    err && err->cu_msg_default ? err->cu_msg_default : e.what());
        cu_rel_error_1(err);
        rc = 2;
    } catch (std::exception& e) {
        std::printf("%s: %s\n", name, e.what());
        rc = 2;
    }
    delete rmcp;
    delete daemon;
    std::fflush(stdout);
    return rc;
}

}  // namespace rmftest
