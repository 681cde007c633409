// samplerm: a resource-manager daemon on the framework's generic defaults,
// for the tests.  It serves the class "Zyb.Sample" from its class
// definition; its resources count upwards in the dynamic attribute Counter.
// Started by the subsystem controller (subsystem "samplerm").
//
//   samplerm [--park] [--init-fail] [--exit-no-restart CODE] [--status TEXT]
//            [--status-churn]
//
// --park sleeps before anything else (a planted leftover for the clean-up
// of an earlier run); --init-fail makes the initialisation thread fail;
// --exit-no-restart ends the daemon from the initialisation thread without
// a restart; --status sets the daemon state text; --status-churn has a
// thread of its own set it anew ("turn N") until the daemon stops.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "resclient/viz_types.h"
#include "rmf/RMClasses.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMErrors.h"
#include "samplerm_class.h"
#include "telk_base/CException.h"

using namespace telk_rmf;

namespace {

std::atomic<int> g_counter{0};
std::atomic<bool> g_stopping{false};
std::thread g_churn;

class SampleRcp : public RMRcp {
  public:
    SampleRcp(qv_resource_handle_t* h, RMRccp* c) : RMRcp(h, c, 1u) {}
    void reportDynAttributeValues(int* ids, unsigned count,
                                  RMAttributeValueResponse* resp) override {
        rm_attribute_value_t values[8];
        unsigned n = 0;
        for (unsigned i = 0; i < count && n < 8; ++i) {
            if (ids[i] != samplerm::kCounter) continue;
            values[n] = {};
            values[n].rm_attribute_id = ids[i];
            values[n].rm_data_type = QV_INT32;
            values[n].rm_value.val_int32 = ++g_counter;
            ++n;
        }
        if (n == 0) return;
        if (resp != nullptr)
            resp->attributeValueResponse(values, n);
        else
            notifyDynamicResourceAttrsModified(values, n);
    }
};

class SampleRccp : public RMRccp {
  public:
    explicit SampleRccp(RMRmcp* rmcp) : RMRccp(&samplerm::kClassDef, rmcp, 0) {}
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override {
        return new SampleRcp(h, this);
    }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned int) override {
        return new SampleRcp(h, this);
    }
};

RMRccp* MakeSample(const char*, RMRmcp* rmcp) { return new SampleRccp(rmcp); }

class SampleRmcp : public RMRmcp {
  public:
    SampleRmcp(RMClassList* classes, unsigned count) : RMRmcp("samplerm", 1, classes, count, 0) {}
    // The API's session ends while the object is whole: a dispatch thread
    // may still be serving a request until then.
    ~SampleRmcp() override { cleanup(); }
};

RMClassList kClasses[] = {{"Zyb.Sample", nullptr, MakeSample}};

struct Options {
    bool initFail = false;
    int exitNoRestart = -1;
    std::string status;
    bool statusChurn = false;
};

class SampleDaemon : public RMDaemon {
  public:
    SampleDaemon(const Options& o)
        : RMDaemon("samplerm", 1 << 20, 0, "_RMF:*=1,_SDK:*=1", "_RMF:*=3,_SDK:*=3", 0),
          options(o) {}
    void mainInitThread(void*) override {
        if (options.initFail)
            throw RMOperError("SampleDaemon::mainInitThread", __LINE__, __FILE__, "sample start-up",
                              7);
        if (!options.status.empty()) setStatusString("%s", options.status.c_str());
        if (options.statusChurn)
            g_churn = std::thread([this] {
                for (unsigned turn = 0; !g_stopping; ++turn) {
                    setStatusString("turn %u", turn);
                    usleep(200);
                }
            });
        if (options.exitNoRestart >= 0) exitNoRestart(options.exitNoRestart);
    }
    Options options;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--park")) {
            for (;;) pause();
        } else if (!strcmp(argv[i], "--init-fail")) {
            o.initFail = true;
        } else if (!strcmp(argv[i], "--exit-no-restart") && i + 1 < argc) {
            o.exitNoRestart = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--status") && i + 1 < argc) {
            o.status = argv[++i];
        } else if (!strcmp(argv[i], "--status-churn")) {
            o.statusChurn = true;
        }
    }
    SampleDaemon* daemon = nullptr;
    RMRmcp* rmcp = nullptr;
    int rc = 1;
    try {
        daemon = new SampleDaemon(o);
        rmcp = new SampleRmcp(kClasses, 1);
        new SampleRccp(rmcp);
        rmcp->start(nullptr);
        rmcp->start(nullptr);
        daemon->startInitThread(nullptr);
        rc = daemon->handleSRC(0);
        g_stopping = true;
        if (g_churn.joinable()) g_churn.join();
    } catch (telk_base::CErrorException& e) {
        cu_error_t* err = e.getError();
        std::string text = err && err->cu_msg_default ? err->cu_msg_default : e.what();
        for (unsigned i = 0; err && i < err->cu_arg_cnt; ++i)
            if (err->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
                text += std::string(" | ") + err->cu_args[i].cu_arg_value.cu_arg_char_str;
        printf("samplerm: error 0x%x %s\n", err ? unsigned(err->cu_error_id) : 0u, text.c_str());
        cu_rel_error_1(err);
        rc = 2;
    } catch (std::exception& e) {
        printf("samplerm: %s\n", e.what());
        rc = 2;
    }
    delete rmcp;
    delete daemon;
    printf("samplerm: exit %d\n", rc);
    fflush(stdout);
    return rc;
}
