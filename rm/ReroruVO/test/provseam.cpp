// The seam of cfgprovdrv (linked with --wrap for each call below): the
// provider's waits for a protocol's end, its segments accumulated and its
// votes pass through here, unchanged unless a late send is armed.
#include "provseam.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "GroupMessages.h"
#include "gscl/GSClient.h"

using telk_gscl_V1::du_di_notification_summary_t;
using telk_gscl_V1::GSClient;
using telk_gscl_V1::GSProvider;

extern "C" {
// The linker's --wrap binds a __real_ name to the wrapped function's own definition. The mangled
// names must match the library's symbols exactly, and a member function takes its object as an
// explicit first parameter.
telk_gscl::GSWaitForRC
__real__ZN12telk_gscl_V18GSClient19waitForNotificationEN9telk_gscl20GSWaitForTriggerTypeEPK8timespecP25du_di_notification_type_tPNS_28du_di_notification_summary_tE(
    GSClient* self, telk_gscl::GSWaitForTriggerType where, const timespec* abstime,
    du_di_notification_type_t* type, du_di_notification_summary_t* summary);
int __real__Z17accumulateMessageP22groupMessage_receive_tPK24du_di_provider_message_t(
    groupMessage_receive_t* buffer, const du_di_provider_message_t* m);
du_di_rc_t
__real__ZN12telk_gscl_V110GSProvider4voteE18du_di_vote_value_tS1_PK19du_di_state_value_tPK24du_di_provider_message_t(
    GSProvider* self, du_di_vote_value_t vote, du_di_vote_value_t def,
    const du_di_state_value_t* state, const du_di_provider_message_t* message);
}

namespace {

// Guards the state below. The wrappers release it before, or take it after, the __real_ call, so a
// blocked provider call never keeps another thread from voting or ending the send.
std::mutex g_lock;
// Shared by waiters with different predicates, hence notify_all: notify_one could wake the wrong
// one.
std::condition_variable g_cond;
bool g_armed = false;  // a late send is under way
std::thread::id g_sender;
bool g_waitArmed = false;  // the sender's wait is still to give up
bool g_ended = false;
int g_segments = 0;
int g_votes = 0;
int g_lateVote = 0;
bool g_lateMessage = false;
// Generous: the lab nodes share two busy cores.
constexpr auto kHold = std::chrono::seconds(120);

}  // namespace

// Must run on the thread that will send, since its id picks out the wait that gives up.
void armLateSend() {
    std::lock_guard<std::mutex> l(g_lock);
    g_armed = g_waitArmed = true;
    g_ended = false;
    g_sender = std::this_thread::get_id();
    g_segments = g_votes = g_lateVote = 0;
    g_lateMessage = false;
}

void lateSendEnded() {
    std::lock_guard<std::mutex> l(g_lock);
    // Stays set until the next arming, so a second segment that comes after this call is not held
    // at all.
    g_ended = true;
    g_cond.notify_all();
}

bool lateVote(int* vote, bool* withMessage, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(g_lock);
    // On a timeout before the second vote the outputs are still the 0 and false set at arming.
    const bool voted = g_cond.wait_for(l, limit, [] { return g_votes >= 2; });
    *vote = g_lateVote;
    *withMessage = g_lateMessage;
    g_armed = false;
    return voted;
}

extern "C" {

telk_gscl::GSWaitForRC
__wrap__ZN12telk_gscl_V18GSClient19waitForNotificationEN9telk_gscl20GSWaitForTriggerTypeEPK8timespecP25du_di_notification_type_tPNS_28du_di_notification_summary_tE(
    GSClient* self, telk_gscl::GSWaitForTriggerType where, const timespec* abstime,
    du_di_notification_type_t* type, du_di_notification_summary_t* summary) {
    {
        std::unique_lock<std::mutex> l(g_lock);
        // Waits of other threads, and later ones of the sender, go to the real call.
        if (g_waitArmed && g_sender == std::this_thread::get_id()) {
            g_waitArmed = false;
            // The protocol is under way once the first phase is voted.
            g_cond.wait_for(l, kHold, [] { return g_votes >= 1; });
            // The summary is left unwritten on this path.
            if (type != nullptr) *type = static_cast<du_di_notification_type_t>(-1);
            return telk_gscl::GS_WAITFOR_ERROR;
        }
    }
    return __real__ZN12telk_gscl_V18GSClient19waitForNotificationEN9telk_gscl20GSWaitForTriggerTypeEPK8timespecP25du_di_notification_type_tPNS_28du_di_notification_summary_tE(
        self, where, abstime, type, summary);
}

int __wrap__Z17accumulateMessageP22groupMessage_receive_tPK24du_di_provider_message_t(
    groupMessage_receive_t* buffer, const du_di_provider_message_t* m) {
    {
        std::unique_lock<std::mutex> l(g_lock);
        // Segments count only while armed. The first passes, the second waits with the lock
        // released, and a third passes. If lateSendEnded never comes, the segment goes on after
        // kHold.
        if (g_armed && ++g_segments == 2) g_cond.wait_for(l, kHold, [] { return g_ended; });
    }
    return __real__Z17accumulateMessageP22groupMessage_receive_tPK24du_di_provider_message_t(buffer,
                                                                                             m);
}

du_di_rc_t
__wrap__ZN12telk_gscl_V110GSProvider4voteE18du_di_vote_value_tS1_PK19du_di_state_value_tPK24du_di_provider_message_t(
    GSProvider* self, du_di_vote_value_t vote, du_di_vote_value_t def,
    const du_di_state_value_t* state, const du_di_provider_message_t* message) {
    // The real vote comes first, so a waiter woken by the count knows that the call has returned.
    const du_di_rc_t rc =
        __real__ZN12telk_gscl_V110GSProvider4voteE18du_di_vote_value_tS1_PK19du_di_state_value_tPK24du_di_provider_message_t(
            self, vote, def, state, message);
    std::lock_guard<std::mutex> l(g_lock);
    // Vote 1 releases the sender's wait; vote 2 is recorded and releases lateVote. Testing for
    // exactly 2 keeps a third vote from overwriting the record.
    if (g_armed && ++g_votes == 2) {
        g_lateVote = static_cast<int>(vote);
        g_lateMessage = message != nullptr;
    }
    g_cond.notify_all();
    return rc;
}

}  // extern "C"
