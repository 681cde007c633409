// mgmtsvrprobe: the management server's sessions with its nodes run by a
// program of their own on a lab node, so that what the hubs deliver can be
// seen before and apart from the managed-node class.  It stands in for the
// class as the sessions' owner and prints what they tell it, one line each:
//
//   mgmtsvrprobe watch         the distributed set-up, retried as the class
//                              retries it; then "registered", and per event
//                              "heartbeat NODE STATUS" or "undefined NODE
//                              SERVER"; "retry" for each scheduled retry,
//                              "ended" when the session's dispatch ends
//   mgmtsvrprobe sync HOST SERVER [console]
//                              "SyncData" on HOST's record of SERVER with
//                              the input the class sends: "value ID TYPE
//                              TEXT" per value, or "error ID TEXT", or
//                              "nothing"
//   mgmtsvrprobe remove HOST SERVER
//                              "removed RC"
//   mgmtsvrprobe status HOST   the managed node HOST's Status as the local
//                              hub reports it: "watching" once registered,
//                              then "status N" per value reported
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "MgmtSvrSession.h"
#include "nodetabs/di_table.h"
#include "nodeutil/cu_error.h"

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string ErrorText(cu_error_t* e) {
    if (e == nullptr) return "(none)";
    std::string text;
    char* m = nullptr;
    if (cu_get_errmsg_1(e, &m) == 0 && m != nullptr) {
        text = m;
        cu_rel_errmsg_1(m);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", unsigned(e->cu_error_id));
    return std::string(id) + " " + text;
}

class Probe : public vivid::MgmtSvrOwner {
  public:
    void lockClass() override { itsLock.lock(); }
    void unlockClass() override { itsLock.unlock(); }
    void scheduleDRMCUpdate() override {
        Say("retry");
        std::lock_guard<std::mutex> hold(itsRetryMutex);
        itsRetry = true;
        itsRetryCv.notify_all();
    }
    void setHeartbeat(const char* hostname, uint32_t status) override {
        Say(std::string("heartbeat ") + (hostname ? hostname : "(null)") + " " +
            std::to_string(status));
    }
    void rsrcUndefCB(const char* hostname, const char* server) override {
        Say(std::string("undefined ") + (hostname ? hostname : "(null)") + " " + server);
    }
    void adoptCallbackThread(vivid::RMCCBThread* thread) override { itsThread = thread; }

    // The set-up, and again each time it asks for a retry, for ever.
    [[noreturn]] void watch() {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(itsLock);
                if (const int rc = di_set_dd_1(); rc != 0) {
                    Say("dd " + std::to_string(rc));
                    scheduleDRMCUpdate();
                } else if (!vivid::startDistributedInfo(this)) {
                    scheduleDRMCUpdate();
                }
            }
            // The class lock comes before the retry's, as in the callbacks.
            {
                std::lock_guard<std::mutex> hold(itsLock);
                std::lock_guard<std::mutex> retry(itsRetryMutex);
                if (!itsRetry && drmcSession != nullptr) Say("registered");
            }
            std::unique_lock<std::mutex> wait(itsRetryMutex);
            itsRetryCv.wait(wait, [&] { return itsRetry; });
            itsRetry = false;
            // The retry is due when the class's scheduler would run it.
            const struct timespec due = vivid::initRetryDue();
            wait.unlock();
            struct timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            const double left =
                double(due.tv_sec - now.tv_sec) + double(due.tv_nsec - now.tv_nsec) / 1e9;
            if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
        }
    }

  private:
    std::mutex itsLock;
    std::mutex itsRetryMutex;
    std::condition_variable itsRetryCv;
    bool itsRetry = false;
    vivid::RMCCBThread* itsThread = nullptr;
};

std::string Value(const rm_attribute_value_t& v) {
    switch (v.rm_data_type) {
        case QV_CHAR_PTR:
            return std::string("string ") + v.rm_value.ptr_char;
        case QV_UINT32:
            return "uint32 " + std::to_string(v.rm_value.val_uint32);
        case QV_INT32:
            return "int32 " + std::to_string(v.rm_value.val_int32);
        case QV_UINT64:
            return "uint64 " + std::to_string(v.rm_value.val_uint64);
        default:
            return "type" + std::to_string(int(v.rm_data_type));
    }
}

int Sync(const char* host, const char* server, bool console) {
    qv_structured_data_t* input = vivid::buildSyncInput(host, console, "5823-470", "SN42");
    unsigned count = 0;
    cu_error_t* error = nullptr;
    rm_attribute_value_t* values = vivid::syncNodeData(host, server, input, &count, &error);
    vivid::freeSyncInput(input);
    if (error != nullptr) {
        Say("error " + ErrorText(error));
        cu_rel_error_1(error);
        return 1;
    }
    if (values == nullptr) Say("nothing");
    for (unsigned i = 0; i < count; ++i)
        Say("value " + std::to_string(values[i].rm_attribute_id) + " " + Value(values[i]));
    vivid::freeNodeValues(values, count);
    std::free(values);
    return 0;
}

void StatusEvent(mc_sess_hndl_t, mc_event_2_t* e, void*) {
    if (e->mc_error.mc_errnum != 0)
        Say("error " + std::to_string(e->mc_error.mc_errnum));
    else
        for (uint32_t i = 0; i < e->mc_attr_count; ++i)
            if (const char* n = e->mc_attrs[i].mc_at_name; n && std::strcmp(n, "Status") == 0)
                Say("status " + std::to_string(e->mc_attrs[i].mc_at_value.val_uint32));
    mc_free_response_1(e);
}

// Every value the daemon reports matches the expression, so each report is
// one line: a value reported twice shows twice.
int WatchStatus(const char* host) {
    mc_sess_hndl_t session{};
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0) {
        Say("no session");
        return 1;
    }
    const std::string selection = std::string("Hostname==\"") + host + "\"";
    mc_reg_rsp_t* rsp = nullptr;
    const int rc = mc_reg_event_select_bp_2(session, &rsp, MC_REG_OPTS_NONE, "Zyb.ManagedNode",
                                            selection.c_str(), nullptr, 0, "Status >= 0", nullptr,
                                            StatusEvent, nullptr);
    std::string refused;
    if (rc != 0 || rsp == nullptr)
        refused = "rc " + std::to_string(rc);
    else if (rsp->mc_error.mc_errnum != 0)
        refused = std::to_string(rsp->mc_error.mc_errnum) + " " +
                  (rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg : "");
    if (rsp != nullptr) mc_free_response_1(rsp);
    if (!refused.empty()) {
        Say("not registered " + refused);
        return 1;
    }
    Say("watching");
    return mc_dispatch_1(session, MC_DISPATCH_OPTS_ASSIGN) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "watch") {
        static Probe probe;
        probe.watch();
    }
    if (mode == "sync" && argc >= 4)
        return Sync(argv[2], argv[3], argc > 4 && std::strcmp(argv[4], "console") == 0);
    if (mode == "remove" && argc >= 4) {
        const int rc = vivid::removeMgmtSvrInfo(argv[2], argv[3]);
        Say("removed " + std::to_string(rc));
        return rc == 0 ? 0 : 1;
    }
    if (mode == "status" && argc >= 3) return WatchStatus(argv[2]);
    std::fprintf(stderr,
                 "usage: mgmtsvrprobe watch | sync HOST SERVER [console] | remove HOST "
                 "SERVER | status HOST\n");
    return 2;
}
