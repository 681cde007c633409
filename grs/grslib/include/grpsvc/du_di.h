/*
 * The flat group-services interface (libgrpsvc): join named groups of the
 * group-services daemon as a provider, propose and vote, or watch them as a
 * subscriber.  One daemon connection per process; not thread-safe; every
 * callback runs inside du_di_dispatch (or du_di_setup) on the caller's thread.
 * Every pointer inside a notification belongs to the library and is valid
 * only until the callback returns.
 */
#ifndef QV_GRPSVC_DU_DI_H
#define QV_GRPSVC_DU_DI_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface between a client process and the group-services daemon. du_di_setup
   opens the connection, yields a descriptor to wait on and takes the process-wide callbacks;
   du_di_join and du_di_subscribe then yield tokens and take callbacks of their own. Requests are
   described in a du_di_proposal_info_t, and their outcome arrives later as a notification handed
   out by du_di_dispatch. A client therefore loops: wait on the descriptor, dispatch, and vote when
   an n-phase notification asks for it. This number is what a client passes to du_di_setup as
   compiled_version. */
#define DU_DI_INTERFACE_VERSION 12

/* The enumerations carry whatever number the daemon sends (bit sets, codes
 * of later releases); in C++ they get int as their fixed type so that every
 * such number is a value of the type.  Same size and layout either way. */
#ifdef __cplusplus
#define DU_DI_ENUM enum : int
#else
#define DU_DI_ENUM enum
#endif

/* Names one joined group or one subscription. Provider and subscriber tokens share this plain int
   type, so the compiler does not notice when one is passed for the other. */
typedef int du_di_token_t;
/* Filled in by du_di_setup. It can be given to poll, with du_di_dispatch called when it turns
   readable. */
typedef int du_di_descriptor_t;
/* Sixteen bits, so 65535 is the largest limit; assigning 65536 stores 0. */
typedef uint16_t du_di_time_limit_t;
typedef const char* du_di_group_name_t;

/* DU_DI_OK and DU_DI_OK_SO_FAR are both 0, so they cannot be told apart or both be cases of one
   switch. The same codes are returned by calls and delivered later in gs_delayed_return_code, so
   an OK from a request is not yet its outcome. */
typedef DU_DI_ENUM{DU_DI_OK = 0,
                   DU_DI_OK_SO_FAR = 0,
                   DU_DI_NOT_OK = 1,
                   DU_DI_EXISTS = 2,
                   DU_DI_NO_INIT = 3,
                   DU_DI_NAME_TOO_LONG = 4,
                   DU_DI_NO_MEMORY = 5,
                   DU_DI_NOT_A_MEMBER = 6,
                   DU_DI_BAD_CLIENT_TOKEN = 7,
                   DU_DI_BAD_MEMBER_TOKEN = 8,
                   DU_DI_BAD_PARAMETER = 9,
                   DU_DI_UNKNOWN_GROUP = 10,
                   DU_DI_INVALID_GROUP = 11,
                   DU_DI_NO_SOURCE_GROUP_PROVIDER = 12,
                   DU_DI_BAD_GROUP_ATTRIBUTES = 13,
                   DU_DI_WRONG_OLD_STATE = 14,
                   DU_DI_DUPLICATE_INSTANCE_NUMBER = 15,
                   DU_DI_COLLIDE = 16,
                   DU_DI_SOCK_CREATE_FAILED = 17,
                   DU_DI_SOCK_INIT_FAILED = 18,
                   DU_DI_CONNECT_FAILED = 19,
                   DU_DI_VOTE_NOT_EXPECTED = 20,
                   DU_DI_NOT_SUPPORTED = 21,
                   DU_DI_INVALID_SOURCE_GROUP = 22,
                   DU_DI_UNKNOWN_PROVIDER = 23,
                   DU_DI_INVALID_DEACTIVATE_PHASE = 24,
                   DU_DI_PROVIDER_APPEARS_TWICE = 25,
                   DU_DI_BACKLEVEL_PROVIDERS = 26,
                   DU_DI_NULL_ADAPTER_INFO = 27,
                   DU_DI_ADAPTER_INFO_NOT_FOUND = 28,
                   DU_DI_ADAPTER_INFO_NOT_SENT = 29,
                   DU_DI_NOT_ADAPTER_GROUP = 30} du_di_rc_t;

/* A bit set: joins (1) and leaves (2) make DU_DI_BATCH_BOTH (3), and DU_DI_DEACTIVATE_ON_FAILURE
   is a bit of its own. All of them together give 7, which has no name, so test single bits instead
   of comparing. */
typedef DU_DI_ENUM{DU_DI_NO_BATCHING = 0, DU_DI_BATCH_JOINS = 1, DU_DI_BATCH_LEAVES = 2,
                   DU_DI_BATCH_BOTH = 3, DU_DI_DEACTIVATE_ON_FAILURE = 4} du_di_batch_ctrl_t;

/* A one-phase protocol goes straight to its result, while an n-phase one first sends
   du_di_n_phase_notification_t and expects du_di_vote. */
typedef DU_DI_ENUM{DU_DI_1_PHASE = 1, DU_DI_N_PHASE = 2} du_di_num_phases_t;

/* The FIRST and LAST names repeat 0 and 3 to bound a range check; a new kind of merge has to move
   DU_DI_LAST_MERGE_TYPE. */
typedef DU_DI_ENUM{DU_DI_DISSOLVE_MERGE = 0, DU_DI_FIRST_MERGE_TYPE = 0,
                   DU_DI_LARGER_MERGE = 1,   DU_DI_SMALLER_MERGE = 2,
                   DU_DI_DONTCARE_MERGE = 3, DU_DI_LAST_MERGE_TYPE = 3} du_di_merge_ctrl_t;

/* Zeroed attributes carry DU_DI_NULL_VOTE as the default vote, since that is 0. */
typedef DU_DI_ENUM{DU_DI_NULL_VOTE = 0, DU_DI_VOTE_APPROVE = 1, DU_DI_VOTE_CONTINUE = 2,
                   DU_DI_VOTE_REJECT = 3} du_di_vote_value_t;

/* Flags to be combined, except that DU_DI_SOCKET_NO_SIGNAL is 0: it is the absence of
   DU_DI_SOCKET_SIGNAL and cannot be tested with a bitwise and. */
typedef DU_DI_ENUM{DU_DI_SOCKET_NO_SIGNAL = 0, DU_DI_SOCKET_SIGNAL = 1,
                   DU_DI_ENABLE_ADAPTER_INFO = 2,
                   DU_DI_IMMEDIATE_DOMAIN_CONTROL = 0x10000000} du_di_socket_ctrl_t;

typedef DU_DI_ENUM{DU_DI_NON_BLOCKING = 0, DU_DI_BLOCKING = 1} du_di_dispatch_flag_t;

typedef DU_DI_ENUM{DU_DI_RESPONSIVENESS_NOTIFICATION = 0, DU_DI_QUERY_NOTIFICATION = 1,
                   DU_DI_DELAYED_ERROR_NOTIFICATION = 2,  DU_DI_N_PHASE_NOTIFICATION = 3,
                   DU_DI_APPROVED_NOTIFICATION = 4,       DU_DI_REJECTED_NOTIFICATION = 5,
                   DU_DI_ANNOUNCEMENT_NOTIFICATION = 6,   DU_DI_SUBSCRIPTION_NOTIFICATION = 7,
                   DU_DI_MERGE_NOTIFICATION = 8,          DU_DI_DOMAIN_CONTROL_NOTIFICATION = 9,
                   DU_DI_NOTIFICATION_RESERVED_1 = 99,    DU_DI_NOTIFICATION_RESERVED_2 = 100,
                   DU_DI_NOTIFICATION_RESERVED_3 = 101,   DU_DI_NOTIFICATION_RESERVED_4 = 102,
                   DU_DI_NOTIFICATION_RESERVED_5 = 103} du_di_notification_type_t;

/* MAX_REQUEST repeats the last regular number, so a table indexed by request needs 12 entries.
   DU_DI_INTERNAL_REQUEST (99) lies outside that range and must be caught before indexing. */
typedef DU_DI_ENUM{DU_DI_RESPONSIVENESS = 0,
                   DU_DI_JOIN = 1,
                   DU_DI_FAILURE_LEAVE = 2,
                   DU_DI_LEAVE = 3,
                   DU_DI_EXPEL = 4,
                   DU_DI_STATE_VALUE_CHANGE = 5,
                   DU_DI_PROVIDER_MESSAGE = 6,
                   DU_DI_CAST_OUT = 7,
                   DU_DI_SOURCE_STATE_REFLECTION = 8,
                   DU_DI_MERGE = 9,
                   DU_DI_SUBSCRIPTION = 10,
                   DU_DI_GROUP_ATTRIBUTE_CHANGE = 11,
                   MAX_REQUEST = 11,
                   DU_DI_INTERNAL_REQUEST = 99} du_di_request_t;

/* The kinds 0 to 2 sit in the low bits and the options start at bit 16, so they can be joined:
   ping with keep-check is 0x10001. An equality test against DU_DI_PING_RESPONSIVENESS fails on
   that value; mask the options off first. */
typedef DU_DI_ENUM{DU_DI_NO_RESPONSIVENESS = 0,
                   DU_DI_PING_RESPONSIVENESS = 1,
                   DU_DI_COUNTER_RESPONSIVENESS = 2,
                   DU_DI_KEEP_CHECK_RESPONSIVENESS = 0x10000,
                   DU_DI_ANNOUNCEMENT_WHEN_SLOW = 0x1000000,
                   DU_DI_EXEC_SCRIPT_WHEN_SLOW = 0x2000000,
                   DU_DI_DAEMON_MUST_DIE_WHEN_SLOW = 0x4000000} du_di_responsiveness_type_t;

/* Every value but 0 is a single bit, and one notification can report several: updated membership
   and updated state value give 32 + 128 = 160. Test with a bitwise and. */
typedef DU_DI_ENUM{DU_DI_NO_CHANGE = 0,
                   DU_DI_PROPOSED_MEMBERSHIP = 1,
                   DU_DI_ONGOING_MEMBERSHIP = 2,
                   DU_DI_PROPOSED_STATE_VALUE = 4,
                   DU_DI_ONGOING_STATE_VALUE = 8,
                   DU_DI_UPDATED_PROVIDER_MESSAGE = 16,
                   DU_DI_UPDATED_MEMBERSHIP = 32,
                   DU_DI_REJECTED_MEMBERSHIP = 64,
                   DU_DI_UPDATED_STATE_VALUE = 128,
                   DU_DI_REFLECTED_SOURCE_STATE_VALUE = 256,
                   DU_DI_EXPEL_INFORMATION = 512,
                   DU_DI_PROPOSED_GROUP_ATTRIBUTES = 1024,
                   DU_DI_ONGOING_GROUP_ATTRIBUTES = 2048,
                   DU_DI_UPDATED_GROUP_ATTRIBUTES = 4096,
                   DU_DI_REJECTED_GROUP_ATTRIBUTES = 8192,
                   DU_DI_CURRENT_STATE_VALUE = 16384} du_di_updates_t;

/* Single bits again, with DU_DI_MIN_SUMMARY_CODE and DU_DI_MAX_SUMMARY_CODE naming the lowest and
   highest bit. The latter does not bound a combined value: 2 + 4096 = 4098 is larger. */
typedef DU_DI_ENUM{DU_DI_EXPLICIT_APPROVE = 1,
                   DU_DI_MIN_SUMMARY_CODE = 1,
                   DU_DI_EXPLICIT_REJECT = 2,
                   DU_DI_DEFAULT_APPROVE = 4,
                   DU_DI_DEFAULT_REJECT = 8,
                   DU_DI_TIME_LIMIT_EXCEEDED = 16,
                   DU_DI_PROVIDER_FAILED = 32,
                   DU_DI_RESPONSIVENESS_NO_RESPONSE = 64,
                   DU_DI_RESPONSIVENESS_RESPONSE = 128,
                   DU_DI_GROUP_DISSOLVED = 256,
                   DU_DI_GROUP_SERVICES_HAS_DIED_HORRIBLY = 512,
                   DU_DI_DEACTIVATE_UNSUCCESSFUL = 1024,
                   DU_DI_DEACTIVATE_TIME_LIMIT_EXCEEDED = 2048,
                   DU_DI_GROUP_ATTRIBUTES_CHANGED = 4096,
                   DU_DI_MAX_SUMMARY_CODE = 4096} du_di_summary_code_t;

/* Here 0 means failure, the reverse of du_di_rc_t, so returning DU_DI_OK from a callback would say
   DU_DI_CALLBACK_NOT_OK. */
typedef DU_DI_ENUM{DU_DI_CALLBACK_NOT_OK = 0, DU_DI_CALLBACK_OK = 1} du_di_callback_rc_t;

/* Single bits, so one leave can carry more than one reason: provider and host failure together are
   6. */
typedef DU_DI_ENUM{
    DU_DI_VOLUNTARY_LEAVE = 1,        DU_DI_PROVIDER_FAILURE = 2,
    DU_DI_HOST_FAILURE = 4,           DU_DI_PROVIDER_EXPELLED = 8,
    DU_DI_SOURCE_PROVIDER_LEAVE = 16, DU_DI_PROVIDER_SAID_GOODBYE = 32} du_di_leave_reasons_t;

typedef DU_DI_ENUM{DU_DI_QUERY_ALL = 0, DU_DI_QUERY_GROUP = 1} du_di_query_type_t;

/* Some names are sums: deltas only is 2 + 4, all membership adds 8 to make 14, and state makes it
   15. A nonzero result of masking with such a sum shows only that one of its bits is set. Adapter
   info, special data and persistence are in none of the sums and must be added explicitly. */
typedef DU_DI_ENUM{DU_DI_SUBSCRIBE_STATE = 1,
                   DU_DI_SUBSCRIBE_DELTA_JOINS = 2,
                   DU_DI_SUBSCRIBE_DELTA_LEAVES = 4,
                   DU_DI_SUBSCRIBE_DELTAS_ONLY = 6,
                   DU_DI_SUBSCRIBE_MEMBERSHIP = 8,
                   DU_DI_SUBSCRIBE_ALL_MEMBERSHIP = 14,
                   DU_DI_SUBSCRIBE_STATE_AND_MEMBERSHIP = 15,
                   DU_DI_SUBSCRIBE_ADAPTER_INFO = 16,
                   DU_DI_SUBSCRIBE_SPECIAL_DATA = 64,
                   DU_DI_SUBSCRIBE_PERSISTENCE = 512} du_di_subscription_ctrl_t;

/* The bits 1, 2, 4, 8, 64 and 512 match those of du_di_subscription_ctrl_t. Bits 128 and 256 occur
   only here: they report an end and cannot be asked for. */
typedef DU_DI_ENUM{DU_DI_SUBSCRIPTION_STATE = 1,
                   DU_DI_SUBSCRIPTION_DELTA_JOIN = 2,
                   DU_DI_SUBSCRIPTION_DELTA_LEAVE = 4,
                   DU_DI_SUBSCRIPTION_MEMBERSHIP = 8,
                   DU_DI_SUBSCRIPTION_SPECIAL_DATA = 64,
                   DU_DI_SUBSCRIPTION_DISSOLVED = 128,
                   DU_DI_SUBSCRIPTION_GS_HAS_DIED = 256,
                   DU_DI_SUBSCRIPTION_PERSISTENT = 512} du_di_subscription_type_t;

typedef DU_DI_ENUM{DU_DI_ADAPTER_DEATH_ARRAY = 1, DU_DI_CURRENT_ADAPTER_ALIAS_ARRAY = 2,
                   DU_DI_CHANGING_ADAPTER_ALIAS_ARRAY = 4} du_di_subscription_special_type_t;

typedef DU_DI_ENUM{DU_DI_ADAPTER_DEAD = 1, DU_DI_ADAPTER_REMOVED = 2} du_di_adapter_death_t;

/* Tells which arm of info in du_di_domain_control_notification_t is to be read. */
typedef DU_DI_ENUM{DU_DI_DOMAIN_DISCOVER = 1, DU_DI_DOMAIN_MERGE = 2} du_di_domain_event_type_t;

/* The two halves overlay the single int, so comparing gs_provider_id compares instance and node at
   once. The number depends on byte order: instance 3 on node 1 reads as 65539 on a little-endian
   machine and 196609 on a big-endian one. Set the halves by name instead of shifting. */
typedef union {
    int gs_provider_id;
    struct {
        int16_t _gs_instance_number;
        int16_t _gs_node_number;
    } _gs_provider_info;
} du_di_provider_t;

/* The length rules, not a terminating zero: "state-value" is passed with length 11. gs_state is
   not const, so in C++ a string literal has to be put into a writable array first. */
typedef struct {
    int gs_length;
    char* gs_state;
} du_di_state_value_t;

typedef struct {
    int gs_length;
    char* gs_message;
} du_di_provider_message_t;

typedef struct {
    int16_t gs_version;
    du_di_state_value_t gs_group_state_value;
} du_di_group_state_t;

/* gs_providers points to gs_count entries. The count is unsigned, so gs_count - 1 wraps to a huge
   number for an empty list. */
typedef struct {
    unsigned int gs_count;
    du_di_provider_t* gs_providers;
} du_di_membership_t;

/* Describes a group both when joining and when changing its attributes. The source-reflection
   fields are a second phase count and time limit beside the general ones, so setting one pair
   leaves the other as it was. */
typedef struct {
    int16_t gs_version;
    int16_t gs_sizeof_group_attributes;
    int16_t gs_client_version;
    du_di_batch_ctrl_t gs_batch_control;
    du_di_num_phases_t gs_num_phases;
    du_di_num_phases_t gs_source_reflection_num_phases;
    du_di_vote_value_t gs_group_default_vote;
    du_di_merge_ctrl_t gs_merge_control;
    du_di_time_limit_t gs_time_limit;
    du_di_time_limit_t gs_source_reflection_time_limit;
    /* Both names are bare pointers: assigning the structure copies the addresses, and the text
       must stay alive as long as any copy is in use. */
    du_di_group_name_t gs_group_name;
    du_di_group_name_t gs_source_group_name;
} du_di_group_attributes_t;

/* All zeroes is a valid request for no responsiveness checks, since the type is then
   DU_DI_NO_RESPONSIVENESS. The counter is an untyped address, so its length has to be given along
   with it. */
typedef struct {
    du_di_responsiveness_type_t gs_responsiveness_type;
    unsigned int gs_responsiveness_interval;
    du_di_time_limit_t gs_responsiveness_response_time_limit;
    void* gs_counter_location;
    unsigned int gs_counter_length;
} du_di_responsiveness_t;

typedef struct {
    uint16_t gs_num_phases;
    uint16_t gs_phase_number;
} du_di_phase_info_t;

typedef struct {
    unsigned int gs_voluntary_or_failure;
    unsigned int gs_voluntary_leave_code;
} du_di_leave_info_t;

typedef struct {
    unsigned int gs_count;
    du_di_leave_info_t* gs_leave_codes;
} du_di_leave_array_t;

/* The flag comes with a length here, while the expel request takes gs_deactivate_flag as a plain
   string without one. */
typedef struct {
    int gs_deactivate_phase;
    int gs_expel_flag_length;
    char* gs_expel_flag;
} du_di_expel_info_t;

/* Phase, proposer and change bits are held by value and everything after them by pointer. Copying
   this structure copies only addresses, so a callback that wants to keep a membership or a state
   value has to copy the data behind the pointer before it returns. */
typedef struct {
    du_di_phase_info_t gs_phase_info;
    du_di_provider_t gs_proposed_by;
    du_di_updates_t gs_whats_changed;
    du_di_membership_t* gs_current_providers;
    du_di_membership_t* gs_changing_providers;
    du_di_leave_array_t* gs_leave_info;
    du_di_expel_info_t* gs_expel_info;
    du_di_state_value_t* gs_current_state_value;
    du_di_state_value_t* gs_proposed_state_value;
    du_di_state_value_t* gs_source_state_value;
    du_di_provider_message_t* gs_provider_message;
    du_di_group_attributes_t* gs_new_group_attributes;
} du_di_proposal_t;

/* The structure tag is needed because the typedef name does not exist yet where the link to the
   next block is declared. gs_special has no type of its own; gs_special_flag marks what kind of
   block it is. */
typedef struct du_di_special_block {
    unsigned int gs_special_flag;
    struct du_di_special_block* gs_next_special_block;
    int gs_special_num_entries;
    int gs_special_length;
    void* gs_special;
} du_di_special_block_t;

typedef struct {
    int gs_length;
    unsigned int gs_flag;
    du_di_special_block_t* gs_special_data;
} du_di_special_data_t;

typedef struct {
    int max_provider_message_length;
    int max_state_value_length;
    int max_group_name_length;
} du_di_limits;

/* Nothing records which family is stored; that has to be known from elsewhere. Writing ip4 sets 4
   of the 16 bytes, so comparing whole unions can differ on leftover bytes even when the IPv4
   addresses are equal. */
typedef union {
    struct in_addr ip4;
    struct in6_addr ip6;
} du_di_ip_addr;

typedef struct {
    unsigned int gs_count;
    du_di_ip_addr* gs_ip_members;
} du_di_adapter_ip_membership_t;

/* du_di_get_adapter_info has this structure as its only parameter, so whatever identifies the
   adapter must be in it before the call. The other two lookups take their key separately. */
typedef struct {
    du_di_ip_addr ip_addr;
    int16_t node_number;
    const char* interface_name;
    du_di_provider_t gs_member_id;
    const char* gs_group_name;
    const char* hb_network_name;
    const char* hb_network_type;
    void* __reserved_1__;
    void* __reserved_2__;
} du_di_adapter_info;

typedef struct {
    unsigned int node_number;
    unsigned int instance_id;
    unsigned int size;
} du_di_domain_spec_t;

/* Has the same members as du_di_domain_spec_t but is a distinct type: to dissolve a domain
   reported by a merge, copy the three fields one by one. */
typedef struct {
    unsigned int node_number;
    unsigned int instance_id;
    unsigned int size;
} du_di_domain_merge_info_t;

/* The address is a single unsigned int, not a du_di_ip_addr, and so has room for IPv4 only. */
typedef struct {
    unsigned int ip_addr;
    unsigned int instance_id;
} du_di_domain_discover_info_t;

/* The union does not say which arm is valid. gs_query_type in the enclosing du_di_query_info_t
   does: a list of all groups gives names, a query for one group gives its state and providers. */
typedef union {
    struct {
        du_di_state_value_t* gs_state_value;
        du_di_membership_t* gs_providers;
    } gs_group_data;
    du_di_group_name_t gs_group_name;
} du_di_group_info_t;

/* Each query has its own return code, so one can fail while others in the same notification
   succeed; look at it before walking the gs_number_of_groups entries. */
typedef struct {
    du_di_query_type_t gs_query_type;
    du_di_rc_t gs_query_return_code;
    int gs_number_of_groups;
    du_di_group_info_t* gs_group_info;
} du_di_query_info_t;

/* ---- notifications ------------------------------------------------------ */

typedef struct {
    /* Every notification structure begins with this field, so code that holds only a pointer to
       one can read the type first and then convert to the right structure. Keep it first in new
       ones. */
    du_di_notification_type_t gs_notification_type;
    du_di_responsiveness_t gs_responsiveness_information;
} du_di_responsiveness_notification_t;

typedef struct {
    du_di_notification_type_t gs_notification_type;
    unsigned int gs_number_of_queries;
    du_di_query_info_t* gs_query_info;
} du_di_query_notification_t;

/* Declared ahead to break a circle: the delayed error notification points to a proposal, while the
   proposal holds callbacks whose parameters are notifications. */
union du_di_proposal_info;

/* Reports a request that failed after its call had returned. The union behind gs_failing_request
   has no tag of its own; gs_protocol_type tells which arm applies, for instance DU_DI_JOIN for
   _gs_join_request. */
typedef struct {
    du_di_notification_type_t gs_notification_type;
    du_di_token_t gs_request_token;
    du_di_request_t gs_protocol_type;
    du_di_rc_t gs_delayed_return_code;
    union du_di_proposal_info* gs_failing_request;
} du_di_delayed_error_notification_t;

/* Asks for a vote: gs_provider_token is the token to hand to du_di_vote. The vote need not be cast
   inside the callback; it can follow once du_di_dispatch has returned. */
typedef struct {
    du_di_notification_type_t gs_notification_type;
    du_di_token_t gs_provider_token;
    du_di_request_t gs_protocol_type;
    du_di_summary_code_t gs_summary_code;
    du_di_time_limit_t gs_time_limit;
    du_di_proposal_t* gs_proposal;
} du_di_n_phase_notification_t;

typedef struct {
    du_di_notification_type_t gs_notification_type;
    du_di_token_t gs_provider_token;
    du_di_request_t gs_protocol_type;
    du_di_summary_code_t gs_summary_code;
    du_di_proposal_t* gs_proposal;
} du_di_approved_notification_t;

/* The same type as the approved notification, which also makes the two callback types identical.
   Swapping the callbacks in a join request compiles silently; only gs_notification_type, 4 or 5,
   tells the outcomes apart. */
typedef du_di_approved_notification_t du_di_rejected_notification_t;

typedef struct {
    du_di_notification_type_t gs_notification_type;
    du_di_token_t gs_provider_token;
    du_di_summary_code_t gs_summary_code;
    du_di_membership_t* gs_announcement;
} du_di_announcement_notification_t;

typedef struct {
    du_di_notification_type_t gs_notification_type;
    du_di_token_t gs_provider_token;
    du_di_request_t gs_protocol_type;
    du_di_proposal_t* gs_proposal;
    du_di_merge_ctrl_t gs_merge_control;
    du_di_group_state_t gs_alpha_group_state;
    du_di_group_state_t gs_omega_group_state;
} du_di_merge_notification_t;

/* gs_subscription_type is a bit set, so several of the pointers below can matter in one
   notification. Membership has two forms, by provider id and by IP address. */
typedef struct {
    du_di_notification_type_t gs_notification_type;
    du_di_token_t gs_subscriber_token;
    du_di_subscription_type_t gs_subscription_type;
    du_di_state_value_t* gs_state_value;
    du_di_membership_t* gs_full_membership;
    du_di_membership_t* gs_changing_membership;
    du_di_special_data_t* gs_subscription_special_data;
    du_di_adapter_ip_membership_t* gs_full_ip_membership;
    du_di_adapter_ip_membership_t* gs_changing_ip_membership;
    du_di_adapter_death_t* gs_reason_flags;
} du_di_subscription_notification_t;

/* gs_domain_event_type selects the arm of info: merge for DU_DI_DOMAIN_MERGE, discover for
   DU_DI_DOMAIN_DISCOVER. Reading the other arm reinterprets the same bytes. */
typedef struct {
    du_di_notification_type_t gs_notification_type;
    du_di_domain_event_type_t gs_domain_event_type;
    du_di_domain_spec_t gs_domain;
    union {
        du_di_domain_merge_info_t merge;
        du_di_domain_discover_info_t discover;
    } info;
} du_di_domain_control_notification_t;

/* ---- callbacks ---------------------------------------------------------- */

typedef du_di_callback_rc_t du_di_responsiveness_cb_t(const du_di_responsiveness_notification_t*);
/* These typedefs name function types, not pointers, hence the star wherever one is stored or
   passed. Apart from the responsiveness callback they return nothing, so a vote has to be cast by
   a separate call. */
typedef void du_di_delayed_error_cb_t(const du_di_delayed_error_notification_t*);
typedef void du_di_query_cb_t(const du_di_query_notification_t*);
typedef void du_di_domain_control_cb_t(const du_di_domain_control_notification_t*);
typedef void du_di_n_phase_cb_t(const du_di_n_phase_notification_t*);
typedef void du_di_approved_cb_t(const du_di_approved_notification_t*);
typedef void du_di_rejected_cb_t(const du_di_rejected_notification_t*);
typedef void du_di_announcement_cb_t(const du_di_announcement_notification_t*);
typedef void du_di_merge_cb_t(const du_di_merge_notification_t*);
typedef void du_di_subscription_cb_t(const du_di_subscription_notification_t*);

/* ---- requests ------------------------------------------------------------ */

typedef struct {
    /* The phase count and time limit of a join come from these attributes; unlike most other
       requests, a join has no such fields itself. */
    du_di_group_attributes_t* gs_group_attributes;
    int16_t gs_provider_instance;
    const char* gs_provider_local_name;
    /* Callbacks belong to the join, not to the process, so two groups joined by one client can
       have different handlers. Errors found later still go to the delayed-error callback given to
       du_di_setup. */
    du_di_n_phase_cb_t* gs_n_phase_protocol_callback;
    du_di_approved_cb_t* gs_protocol_approved_callback;
    du_di_rejected_cb_t* gs_protocol_rejected_callback;
    du_di_announcement_cb_t* gs_announcement_callback;
    du_di_merge_cb_t* gs_merge_callback;
} du_di_join_request_t;

/* No field says which arm is filled; the function called decides, so du_di_change_state_value must
   be given _gs_state_change_request and du_di_leave must be given _gs_leave_request. Filling a
   second arm overwrites the first, because they share storage. */
typedef union du_di_proposal_info {
    du_di_join_request_t _gs_join_request;
    struct {
        du_di_num_phases_t gs_num_phases;
        du_di_time_limit_t gs_time_limit;
        du_di_state_value_t gs_new_state;
    } _gs_state_change_request;
    struct {
        du_di_num_phases_t gs_num_phases;
        du_di_time_limit_t gs_time_limit;
        du_di_provider_message_t gs_message;
    } _gs_message_request;
    struct {
        du_di_num_phases_t gs_num_phases;
        du_di_time_limit_t gs_time_limit;
        unsigned int gs_leave_code;
    } _gs_leave_request;
    struct {
        du_di_num_phases_t gs_num_phases;
        du_di_time_limit_t gs_time_limit;
        /* Held by value here, so only the provider array needs separate storage, and it must be
           there during the call. */
        du_di_membership_t gs_expel_list;
        int gs_deactivate_phase;
        const char* gs_deactivate_flag;
    } _gs_expel_request;
    struct {
        /* Subscribing has neither phases nor a time limit, as it starts no vote in the group. */
        du_di_subscription_ctrl_t gs_subscription_control;
        du_di_group_name_t gs_subscription_group;
        du_di_subscription_cb_t* gs_subscription_callback;
    } _gs_subscribe_request;
    struct {
        du_di_num_phases_t gs_num_phases;
        du_di_time_limit_t gs_time_limit;
        du_di_group_attributes_t* gs_group_attributes;
        /* A const proposal does not make the membership behind this pointer const, so it can still
           be written through. */
        du_di_membership_t* gs_backlevel_providers;
    } _gs_attribute_change_request;
} du_di_proposal_info_t;

/* ---- functions ------------------------------------------------------------ */

/* argcount counts the arguments after itself: 7, or 8 with a trailing
 * du_di_domain_control_cb_t* (root only). */
du_di_rc_t du_di_setup(int compiled_version, int argcount, du_di_descriptor_t* descriptor_addr,
                       du_di_socket_ctrl_t socket_control,
                       const du_di_responsiveness_t* responsiveness_control_input,
                       const char* deactivate_script, du_di_responsiveness_cb_t* responsiveness_cb,
                       du_di_delayed_error_cb_t* delayed_error_cb, du_di_query_cb_t* query_cb, ...);
/* Callbacks run before this returns, so state they set can be read straight afterwards on the same
   thread. Pair DU_DI_NON_BLOCKING with a poll on the descriptor to bound the wait. */
du_di_rc_t du_di_dispatch(du_di_dispatch_flag_t dispatch_flag);
du_di_rc_t du_di_quit(void);
du_di_rc_t du_di_change_responsiveness(const du_di_responsiveness_t* resp);
du_di_rc_t du_di_get_node_number(int* node_number);
du_di_rc_t du_di_get_limits(du_di_limits* limits);
du_di_rc_t du_di_get_ffdc_id(char* fcid);
void du_di_set_debug_level(int newlevel);
void du_di_set_debug_file(const char* fname);

/* Stores the token through the pointer, whereas the later provider calls take it by value. A
   return of DU_DI_OK does not make the caller a member; the approved notification does. */
du_di_rc_t du_di_join(du_di_token_t* provider_token, const du_di_proposal_info_t* proposal_info);
du_di_rc_t du_di_change_state_value(du_di_token_t provider_token,
                                    const du_di_proposal_info_t* proposal_info);
du_di_rc_t du_di_send_message(du_di_token_t provider_token,
                              const du_di_proposal_info_t* proposal_info);
du_di_rc_t du_di_leave(du_di_token_t provider_token, const du_di_proposal_info_t* proposal_info);
du_di_rc_t du_di_expel(du_di_token_t provider_token, const du_di_proposal_info_t* proposal_info);
du_di_rc_t du_di_change_attributes(du_di_token_t provider_token,
                                   const du_di_proposal_info_t* proposal_info);
/* The state value and message are optional and may be null when the voter proposes neither. The
   last argument is the default vote, separate from the vote being cast; DU_DI_NULL_VOTE names
   none. */
du_di_rc_t du_di_vote(du_di_token_t provider_token, du_di_vote_value_t vote_value,
                      const du_di_state_value_t* proposed_state_value,
                      const du_di_provider_message_t* provider_message,
                      du_di_vote_value_t default_vote_value);
du_di_rc_t du_di_goodbye(du_di_token_t provider_token);
/* The target comes first, as with memcpy. */
void du_di_copy_group_attributes(du_di_group_attributes_t* gAttrsTarg,
                                 const du_di_group_attributes_t* gAttrsSrc);

du_di_rc_t du_di_subscribe(du_di_token_t* subscriber_token, const du_di_proposal_info_t* sub_prop);
du_di_rc_t du_di_unsubscribe(du_di_token_t subscriber_token);
du_di_rc_t du_di_get_adapter_info(du_di_adapter_info* _adapter);
du_di_rc_t du_di_get_adapter_info_by_addr(const du_di_ip_addr* _ip, du_di_adapter_info* _adapter);
du_di_rc_t du_di_get_adapter_info_by_id(du_di_token_t _subscriber_token,
                                        const du_di_provider_t* _id, du_di_adapter_info* _adapter);
du_di_rc_t du_di_get_ipaddr_by_id(du_di_token_t _subscriber_token, const du_di_provider_t* _id,
                                  du_di_ip_addr* _ip);
du_di_rc_t du_di_dissolve_domain(const du_di_domain_spec_t* domain);
/* Takes no callback: the answer goes to the query callback given to du_di_setup, so a client that
   queries has to supply one there. */
du_di_rc_t du_di_query_group_list(void);
du_di_rc_t du_di_query_group_info(du_di_group_name_t group_name);
const char* du_di_get_protocol_name(du_di_request_t type);

#ifdef __cplusplus
}
#endif

#endif /* QV_GRPSVC_DU_DI_H */
