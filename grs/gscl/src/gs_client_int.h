// The private records of the client classes, shared by the client and
// controller sources.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gscl/GSClient.h"

namespace telk_gscl_V1 {

struct waitfor_control_block_t {
    uint32_t sequence = 0;
    int32_t protocol_type = -1;
    // The owning thread, by a number no other thread of the process ever
    // has (thread ids are reused once a thread ends).
    uint64_t owner = 0;
    bool owner_valid = false;  // an owner is recorded (never told by comparing ids with -1)
    int32_t loc_triggered = 0;
    int32_t satisfied = 0;
    // A notification that ends the request was recorded: later ones go to
    // the slots of later requests.
    bool closed = false;
    // Its owner is inside a wait on it (a wait is over for the request, yet
    // the owner may wait again): the slot is not given to another thread.
    bool waiting = false;
    // Its owner's last wait ended without the notification (deadline, idle
    // client, cancellation): like a consumed slot it may go to another
    // thread, or the slots of threads whose waits time out would pile up.
    bool gave_up = false;
    du_di_notification_summary_t summary{};
    void clean() {
        sequence = 0;
        owner_valid = false;
        protocol_type = -1;
        loc_triggered = 0;
        satisfied = 0;
        closed = false;
        waiting = false;
        gave_up = false;
        summary.gs_notification_type = static_cast<du_di_notification_type_t>(-1);
        summary.gs_protocol_type = static_cast<du_di_request_t>(-1);
    }
};

struct GSxClientData {
    GSString _groupName{33};
    std::atomic<du_di_token_t> _token{-1};
    std::atomic<GSClientState> _state{GS_IAM_IDLE};
    std::atomic<GSClientState> _oldstate{GS_IAM_IDLE};
    // type(), kept when the provider or subscriber part is built: the
    // library asks this, never the virtual, so that it does not race with
    // the destruction of an application's class.
    std::atomic<int> kind{0};
    GSMembershipList _members;
    GSStateValue _currentStateValue;
    GSStateValue _proposedStateValue;
    // Grows beyond four when more threads wait on the client.
    std::vector<waitfor_control_block_t> waiters = std::vector<waitfor_control_block_t>(4);
    uint32_t last_seq_for_my_own = 0;
    GSBaseMutex _wait_mutex;
    GSBaseCondition _wait_cond;
    GSRWLock _transactionLock;

    // References handed out by the controller's look-up, for the length of
    // a trampoline; the client waits for them before it goes.
    std::mutex ref_mutex;
    std::condition_variable ref_cond;
    int refs = 0;
    bool retired = false;
    bool gone = false;  // destroyed by its own callback: the last reference frees this
};

void gscl_client_hold(GSxClientData* d);
void gscl_client_release(GSxClientData* d);
bool gscl_client_gone(GSxClientData* d);
uint64_t gscl_thread_number();

}  // namespace telk_gscl_V1
