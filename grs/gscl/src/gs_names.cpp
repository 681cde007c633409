// The names of the group-services and class-layer codes.  A value missing
// from a table is formatted into a buffer of the calling thread.
#include <cstdio>
#include <utility>

#include "gscl/GSUtil.h"

namespace telk_gscl {

namespace {

using Entry = std::pair<long, const char*>;

// Searches the table from the top for an exact match and returns the literal stored there, which
// stays valid for the life of the process. Otherwise the value is written into buf with fmt, which
// must hold one integer conversion, as v is passed as an int. The table comes by reference so that
// its size is deduced.
template <size_t N>
const char* name_of(const Entry (&table)[N], long v, char* buf, size_t size, const char* fmt) {
    for (const auto& [value, name] : table)
        if (value == v) return name;
    std::snprintf(buf, size, fmt, static_cast<int>(v));
    return buf;
}

// Forms the whole body of a lookup function, including its return. The buffer is thread_local
// because its address is returned, and each function that uses the macro has its own. A formatted
// name lasts until the same function formats another unlisted value on that thread, so two such
// results in one print call would show the same text. 48 bytes hold the longest format used here
// with its number.
#define GSCL_NAME(table, v, fmt)                                           \
    do {                                                                   \
        thread_local char buf[48];                                         \
        return name_of(table, static_cast<long>(v), buf, sizeof buf, fmt); \
    } while (0)

// Return codes run from 0 to 22 without a gap; 23 would come out as "rc_code[23]".
const Entry kRc[] = {
    {0, "DU_DI_OK"},
    {1, "DU_DI_NOT_OK"},
    {2, "DU_DI_EXISTS"},
    {3, "DU_DI_NO_INIT"},
    {4, "DU_DI_NAME_TOO_LONG"},
    {5, "DU_DI_NO_MEMORY"},
    {6, "DU_DI_NOT_A_MEMBER"},
    {7, "DU_DI_BAD_CLIENT_TOKEN"},
    {8, "DU_DI_BAD_MEMBER_TOKEN"},
    {9, "DU_DI_BAD_PARAMETER"},
    {10, "DU_DI_UNKNOWN_GROUP"},
    {11, "DU_DI_INVALID_GROUP"},
    {12, "DU_DI_NO_SOURCE_GROUP_PROVIDER"},
    {13, "DU_DI_BAD_GROUP_ATTRIBUTES"},
    {14, "DU_DI_WRONG_OLD_STATE"},
    {15, "DU_DI_DUPLICATE_INSTANCE_NUMBER"},
    {16, "DU_DI_COLLIDE"},
    {17, "DU_DI_SOCK_CREATE_FAILED"},
    {18, "DU_DI_SOCK_INIT_FAILED"},
    {19, "DU_DI_CONNECT_FAILED"},
    {20, "DU_DI_VOTE_NOT_EXPECTED"},
    {21, "DU_DI_NOT_SUPPORTED"},
    {22, "DU_DI_INVALID_SOURCE_GROUP"},
};

const Entry kPhases[] = {{1, "DU_DI_1_PHASE"}, {2, "DU_DI_N_PHASE"}};

const Entry kVotes[] = {{0, "DU_DI_NULL_VOTE"},
                        {1, "DU_DI_VOTE_APPROVE"},
                        {2, "DU_DI_VOTE_CONTINUE"},
                        {3, "DU_DI_VOTE_REJECT"}};

// The -1 entry names the state where there is no notification, so it does not print as an unlisted
// number.
const Entry kNotifications[] = {
    {-1, "empty-notification"},
    {0, "DU_DI_RESPONSIVENESS_NOTIFICATION"},
    {1, "DU_DI_QUERY_NOTIFICATION"},
    {2, "DU_DI_DELAYED_ERROR_NOTIFICATION"},
    {3, "DU_DI_N_PHASE_NOTIFICATION"},
    {4, "DU_DI_APPROVED_NOTIFICATION"},
    {5, "DU_DI_REJECTED_NOTIFICATION"},
    {6, "DU_DI_ANNOUNCEMENT_NOTIFICATION"},
    {7, "DU_DI_SUBSCRIPTION_NOTIFICATION"},
    {8, "DU_DI_MERGE_NOTIFICATION"},
};

// These name the gs_protocol_type that the provider callbacks log. As with notifications, -1 has
// an entry of its own for an empty request.
const Entry kRequests[] = {
    {-1, "empty-request"},
    {0, "DU_DI_RESPONSIVENESS"},
    {1, "DU_DI_JOIN"},
    {2, "DU_DI_FAILURE_LEAVE"},
    {3, "DU_DI_LEAVE"},
    {4, "DU_DI_EXPEL"},
    {5, "DU_DI_STATE_VALUE_CHANGE"},
    {6, "DU_DI_PROVIDER_MESSAGE"},
    {7, "DU_DI_CAST_OUT"},
    {8, "DU_DI_SOURCE_STATE_REFLECTION"},
    {9, "DU_DI_MERGE"},
    {10, "DU_DI_SUBSCRIPTION"},
    {11, "DU_DI_GROUP_ATTRIBUTE_CHANGE"},
};

// Codes are bits that can be combined, but the lookup matches whole values, so each combination to
// be named needs its own row. 0x14 is 0x4 with 0x10 and is listed; 0x30, which is 0x10 with 0x20,
// is not and prints as "summary-code[0x30]".
const Entry kSummaries[] = {
    {0, ""},
    {0x1, "DU_DI_EXPLICIT_APPROVE"},
    {0x2, "DU_DI_EXPLICIT_REJECT"},
    {0x4, "DU_DI_DEFAULT_APPROVE"},
    {0x8, "DU_DI_DEFAULT_REJECT"},
    {0x10, "DU_DI_TIME_LIMIT_EXCEEDED"},
    {0x14, "DU_DI_DEFAULT_APPROVE|DU_DI_TIME_LIMIT_EXCEEDED"},
    {0x18, "DU_DI_DEFAULT_REJECT|DU_DI_TIME_LIMIT_EXCEEDED"},
    {0x20, "DU_DI_PROVIDER_FAILED"},
    {0x24, "DU_DI_DEFAULT_APPROVE|DU_DI_PROVIDER_FAILED"},
    {0x28, "DU_DI_DEFAULT_REJECT|DU_DI_PROVIDER_FAILED"},
    {0x38, "DU_DI_DEFAULT_REJECT|DU_DI_TIME_LIMIT_EXCEEDED|DU_DI_PROVIDER_FAILED"},
    {0x40, "DU_DI_RESPONSIVENESS_NO_RESPONSE"},
    {0x80, "DU_DI_RESPONSIVENESS_RESPONSE"},
    {0x100, "DU_DI_GROUP_DISSOLVED"},
    {0x104, "DU_DI_DEFAULT_APPROVE|DU_DI_DISSOLVED"},
    {0x108, "DU_DI_DEFAULT_REJECT|DU_DI_DISSOLVED"},
    {0x200, "DU_DI_GROUP_SERVICES_HAS_DIED_HORRIBLY"},
    {0x204, "DU_DI_DEFAULT_APPROVE|DU_DI_DIED_HORRIBLY"},
    {0x208, "DU_DI_DEFAULT_REJECT|DU_DI_DIED_HORRIBLY"},
};

// Rows are again whole masks. 6 joins the bits 2 and 4, 14 adds 8 to them, and 30 adds 16 to that.
// Bit 8 has no row of its own, so it prints as "subscribe_ctrl[0x8]".
const Entry kSubscribeCtrl[] = {
    {0, "0"},
    {1, "DU_DI_SUBSCRIBE_STATE"},
    {2, "DU_DI_SUBSCRIBE_DELTA_JOINS"},
    {3, "DU_DI_SUBSCRIBE_STATE|_DELTA_JOINS"},
    {4, "DU_DI_SUBSCRIBE_DELTA_LEAVES"},
    {5, "DU_DI_SUBSCRIBE_STATE|_DELTA_LEAVES"},
    {6, "DU_DI_SUBSCRIBE_DELTAS_ONLY"},
    {7, "DU_DI_SUBSCRIBE_STATE|_DELTAS_ONLY"},
    {14, "DU_DI_SUBSCRIBE_ALL_MEMBERSHIP"},
    {15, "DU_DI_SUBSCRIBE_STATE_AND_MEMBERSHIP"},
    {16, "DU_DI_SUBSCRIBE_ADAPTER_INFO"},
    {22, "DU_DI_SUBSCRIBE_DELTAS_ONLY|_ADAPTER_INFO"},
    {30, "DU_DI_SUBSCRIBE_ALL_MEMBERSHIP|_ADAPTER_INFO"},
    {64, "DU_DI_SUBSCRIBE_SPECIAL_DATA"},
};

// The notification side numbers its bits separately from the control table above: 8 alone has a
// name here, and 128 and 256 exist only here. 73 is 64, 8 and 1 together. A mix without a row,
// such as 12, prints as "subscription_type[0xc]".
const Entry kSubscriptionTypes[] = {
    {0, "0"},
    {1, "DU_DI_SUBSCRIPTION_STATE"},
    {2, "DU_DI_SUBSCRIPTION_DELTA_JOIN"},
    {3, "DU_DI_SUBSCRIPTION_STATE|_DELTA_JOIN"},
    {4, "DU_DI_SUBSCRIPTION_DELTA_LEAVE"},
    {5, "DU_DI_SUBSCRIPTION_STATE|_DELTA_LEAVE"},
    {6, "DU_DI_SUBSCRIPTION_DELTA_JOIN|_DELTA_LEAVE"},
    {7, "DU_DI_SUBSCRIPTION_STATE|_DELTA_JOIN|_DELTA_LEAVE"},
    {8, "DU_DI_SUBSCRIPTION_MEMBERSHIP"},
    {9, "DU_DI_SUBSCRIPTION_STATE|_MEMBERSHIP"},
    {10, "DU_DI_SUBSCRIPTION_DELTA_JOIN|_MEMBERSHIP"},
    {11, "DU_DI_SUBSCRIPTION_STATE|_DELTA_JOIN|_MEMBERSHIP"},
    {14, "DU_DI_SUBSCRIPTION_DELTA_JOIN|_DELTA_LEAVE|_MEMBERSHIP"},
    {64, "DU_DI_SUBSCRIPTION_SPECIAL_DATA"},
    {65, "DU_DI_SUBSCRIPTION_STATE|_SPECIAL_DATA"},
    {66, "DU_DI_SUBSCRIPTION_DELTA_JOIN|_SPECIAL_DATA"},
    {67, "DU_DI_SUBSCRIPTION_STATE|_DELTA_JOIN|_SPECIAL_DATA"},
    {68, "DU_DI_SUBSCRIPTION_DELTA_LEAVE|_SPECIAL_DATA"},
    {72, "DU_DI_SUBSCRIPTION_MEMBERSHIP|_SPECIAL_DATA"},
    {73, "DU_DI_SUBSCRIPTION_MEMBERSHIP|_STATE|_SPECIAL_DATA"},
    {128, "DU_DI_SUBSCRIPTION_DISSOLVED"},
    {256, "DU_DI_SUBSCRIPTION_GS_HAS_DIED"},
};

const Entry kClientTypes[] = {{1, "GS_PROVIDER"}, {2, "GS_SUBSCRIBER"}};

// A provider's join goes from 1 to 2 when approved and from 1 back to 0 when rejected, which are
// the changes that approvedCb and rejectedCb test for.
const Entry kClientStates[] = {{0, "GS_IAM_IDLE"},
                               {1, "GS_IAM_JOINING"},
                               {2, "GS_IAM_JOINED"},
                               {3, "GS_IAM_SUBSCRIBING"},
                               {4, "GS_IAM_SUBSCRIBED"}};

// Negative values are the errors, and values from 0 up tell how the wait stands or ended, except
// 99 for an unsupported one.
const Entry kWaitRcs[] = {
    {-5, "GS_WAITFOR_EFAULT"},      {-4, "GS_WAITFOR_EDEADLK"},
    {-3, "GS_WAITFOR_EINVAL"},      {-2, "GS_WAITFOR_EPERM"},
    {-1, "GS_WAITFOR_ERROR"},       {0, "GS_PROTOCOL_NOT_REQUESTED"},
    {1, "GS_NOTIFICATION_PENDING"}, {2, "GS_NOTIFICATION_RECEIVED"},
    {3, "GS_WAITFOR_NOT_A_MEMBER"}, {99, "GS_WAITFOR_NOT_SUPPORTED"},
};

}  // namespace

const char* gscl_rc_name(du_di_rc_t rc) { GSCL_NAME(kRc, rc, "rc_code[%d]"); }

// Returns a fixed literal for an unlisted value, so the result never depends on a thread's buffer,
// but the number itself is not shown.
const char* gscl_num_phase_name(du_di_num_phases_t n) {
    for (const auto& [value, name] : kPhases)
        if (value == static_cast<long>(n)) return name;
    return "UNKNOWN_PHASE";
}

// Like the phase lookup, this falls back to a literal, so its result can be kept for as long as
// the caller likes.
const char* gscl_vote_value_name(du_di_vote_value_t v) {
    for (const auto& [value, name] : kVotes)
        if (value == static_cast<long>(v)) return name;
    return "UNKNWON_VOTE";
}

const char* gscl_notification_type_name(du_di_notification_type_t t) {
    GSCL_NAME(kNotifications, t, "notification-type[%d]");
}

const char* gscl_request_type_name(du_di_request_t t) {
    GSCL_NAME(kRequests, t, "request-type[%d]");
}

// Both functions below forward here and so share this one buffer. None of the three splits a mask
// into its bits, whatever the plural in a name suggests.
const char* gscl_summary_a_code_name(du_di_summary_code_t c) {
    GSCL_NAME(kSummaries, c, "summary-code[0x%x]");
}
const char* gscl_summary_code_names(du_di_summary_code_t c) { return gscl_summary_a_code_name(c); }
const char* gscl_summary_code_name(du_di_summary_code_t c) { return gscl_summary_a_code_name(c); }

const char* gscl_subscription_ctrl_name(du_di_subscription_ctrl_t c) {
    GSCL_NAME(kSubscribeCtrl, c, "subscribe_ctrl[0x%x]");
}

// Serves the two forwarding functions below as well, so a formatted result from any of the three
// is overwritten by the next one on the same thread.
const char* gscl_subscription_a_type_name(du_di_subscription_type_t t) {
    GSCL_NAME(kSubscriptionTypes, t, "subscription_type[0x%x]");
}
const char* gscl_subscription_type_names(du_di_subscription_type_t t) {
    return gscl_subscription_a_type_name(t);
}
const char* gscl_subscription_type_name(du_di_subscription_type_t t) {
    return gscl_subscription_a_type_name(t);
}

// Any type other than the two listed gives the same literal, without its number.
const char* gscl_GSClientTypeName(GSClientType t) {
    for (const auto& [value, name] : kClientTypes)
        if (value == static_cast<long>(t)) return name;
    return "GS_UNKNCLIENT";
}

const char* gscl_GSClientStateName(GSClientState s) {
    GSCL_NAME(kClientStates, s, "client-state[%d]");
}

const char* gscl_GSWaitForRCName(GSWaitForRC rc) { GSCL_NAME(kWaitRcs, rc, "WaitForRC[%d]"); }

}  // namespace telk_gscl
