/*
 * pulseclient: the client library of the topology-services (heartbeat)
 * daemon.  It talks to the daemon over its UNIX stream socket
 * ("/var/ha/soc/hats/server_socket", or the value of HB_SERVER_SOCKET, with
 * "." and the domain name of HA_DOMAIN_NAME or HA_SYSPAR_NAME when set) and
 * reads the daemon's System V shared memory (configuration sequence, routes,
 * security state) under its semaphore set.
 *
 * Every function returns Hb_Rc (Hb_Success 2, Hb_Failure 3) unless said
 * otherwise; the reason of a failure is read with hb_get_errno():
 *
 *   1 no further element        2 nothing arrived in time
 *   3 another event / status 3   4 invalid argument (also host not found)
 *   5 another group type         6 no route
 *   7 adapter not configured     8 network not configured; status 1
 *   9 node not configured       10 unexpected or malformed packet
 *  11 another subscription type 12 socket, select, lookup or semaphore failure
 *  13 socket creation, or a socket path that does not fit 108 bytes
 *  14 socket buffer sizes       15 connect failed
 *  16 the daemon closed the connection               17 no memory
 *  18-22 send failures          23-27 configuration receive failures
 *  28, 29, 54, 30 keys of 'g', 'h', 'p', 'i'   31-36 segment lookup
 *  37-42 segment attach         43-48 semaphore set lookup
 *  49 reachable only through the daemon     50, 51 configure status 5, 6
 *  52, 55, 56 grace status 7, 8, 9          53 daemon-routing message too big
 *
 * The library starts no thread and takes no lock: the caller serialises all
 * calls.
 */
#ifndef QV_PULSECLIENT_HB_CLIENT_H
#define QV_PULSECLIENT_HB_CLIENT_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "faultcap/faultcap.h"
#include "msgguard/msgguard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PULSE_EXPORT __attribute__((visibility("default")))

typedef enum { Hb_Success = 2, Hb_Failure = 3 } Hb_Rc;
typedef enum { Hb_False = 0, Hb_True = 1 } Hb_Boolean;

typedef uint32_t Hb_IP_address; /* IPv4 address as held in a struct in_addr */
typedef uint32_t Hb_Adapter_Number;
typedef uint32_t Hb_Incarnation;
typedef uint32_t Hb_Seq_Num;
typedef uint32_t Hb_Sequence_Number;
typedef int Hb_Cursor;
typedef int Hb_Events;

#define HB_MAX_NODES 2049
#define HB_MAX_ADAPTERS 98352
#define HB_MAX_NETWORKS 48

/* Events of a group record and of hb_subscribe. */
#define HB_EVENT_DEATH 1
#define HB_EVENT_JOIN 2
#define HB_EVENT_NEW_GROUP 4
#define HB_EVENT_FFDC_ID 8
#define HB_EVENT_CONFIG 128
#define HB_EVENT_DIFF_INSTANCE 256

/* Bit 27 of a member's incarnation: the adapter died because it was removed. */
#define HB_DIED_BECAUSE_REMOVED 0x08000000u

typedef enum { Hb_Group_Stable = 0, Hb_Group_Unstable = 1 } Hb_Group_Status;
typedef enum { Hb_Node_Group = 0, Hb_Adapter_Group = 1, Hb_Diff_Instance_Type = 2 } Hb_Group_Type;

typedef enum {
    Hb_Node_Subscription = 0,
    Hb_All_Nodes_Subscription = 1,
    Hb_Adapter_Subscription = 2,
    Hb_All_Adapters_Subscription = 3,
    Hb_Empty_Subscription = 4,
    Hb_Network_Subscription = 5,
    Hb_Diff_Inst_Num_Subscription = 6
} Hb_Subscription_Type;

/* Request codes sent to the daemon. */
typedef enum {
    HB_GET_CONFIG_INFO = 133,
    HB_GET_ADAPTER_GROUP = 134,
    HB_NODE_MAY_BE_DOWN = 135,
    HB_NODE_IS_DOWN = 136,
    HB_ADAPTER_MAY_BE_DOWN = 137,
    HB_ADAPTER_IS_DOWN = 138,
    HB_ENABLE_ADAPTER = 139,
    HB_DISABLE_ADAPTER = 140,
    HB_SUBSCRIBE = 141,
    HB_UNSUBSCRIBE = 142,
    HB_GET_ROUTE = 143,
    HB_IFCONFIG_DOWN = 144,
    HB_IFCONFIG_UP = 145,
    HB_CONFIGURE_ADAPTER = 146,
    HB_UNCONFIGURE_ADAPTER = 147,
    HB_ADAPTER_GRACE_REQ = 148,
    HB_SIMULATE_DEATH = 149,
    HB_SWAP_ADAPTERS = 150,
    HB_DISCARD_STALE_MESSAGES = 151,
    HB_DONT_DISCARD_STALE_MESSAGES = 152,
    HB_DAEMON_ROUTING_REQUEST = 153,
    HB_CLIENT_HEARTBEAT = 154,
    HB_SEND_CONFIG_INFO = 155,
    MONITOR_LAST_MESSAGE = 155
} Hb_Client_Request;

/* Reply and notification kinds. */
typedef enum {
    HB_CONFIGURATION_INFO = 0,
    HB_ADAPTER_GROUP = 1,
    HB_ADAPTER_DEATH = 2,
    HB_ADAPTER_JOIN = 3,
    HB_ADAPTER_NEW_GROUP = 4,
    HB_NODE_DEATH = 5,
    HB_NODE_JOIN = 6,
    HB_NODE_NEW_GROUP = 7,
    HB_ROUTE = 8,
    HB_CONFIGURATION_UPDATE = 9,
    HB_CONFIG_ADAPTER = 10,
    HB_ADAPTER_GRACE = 11,
    HB_FFDC_ID = 12,
    HB_DIFF_INSTANCE_NUM = 13
} Hb_Client_Reply;

/* One configured adapter (20 bytes, as in the daemon's configuration). */
typedef struct {
    Hb_IP_address Hb_ip_address; /* 0xFFFFFFFF: slot not configured */
    int16_t Hb_network;
    char Hb_adapter_type[8];
    Hb_Adapter_Number Hb_adapter_num;
} Hb_Adapter;

typedef struct {
    char Hb_network_name[48]; /* empty: network not configured */
    char Hb_network_type[16];
} Hb_Network;

typedef struct {
    int16_t local_node_number;
    int Hb_max_nodes;
    int Hb_adapters_per_node;
    int Hb_num_adapters;
    int Hb_num_networks;
    Hb_Adapter Hb_global_adapter_list[HB_MAX_ADAPTERS];
    Hb_Network Hb_global_network_list[HB_MAX_NETWORKS];
} Hb_Configuration;

/* A source route: up to 11 IPv4 addresses. */
typedef uint32_t Hb_Source_Route[11];

typedef struct {
    Hb_IP_address addr;
    uint32_t machinesInst;
} Hb_Diff_Instance_Info;

typedef struct {
    int Hb_num_adapters;
    Hb_Adapter_Number Hb_group_leader;
    Hb_Incarnation Hb_group_incarnation;
    uint32_t Hb_adapter_list[HB_MAX_ADAPTERS]; /* incarnation, 0xFFFFFFFF: no member */
} Hb_Adapter_Membership_Grp;

typedef struct {
    int Hb_num_nodes;
    Hb_Boolean Hb_node_list[HB_MAX_NODES];
} Hb_Node_Membership_Grp;

/* A group record, filled by hb_get_event_message (393,480 bytes). */
typedef struct {
    Hb_Group_Type Hb_group_type;
    Hb_Cursor Hb_cursor;
    Hb_Events Hb_events;
    Hb_Group_Status Hb_group_status;
    fc_eid_t Hb_ffdc_id;
    union {
        Hb_Adapter_Membership_Grp Hb_adapter_membership_grp;
        Hb_Node_Membership_Grp Hb_node_membership_grp;
        Hb_Diff_Instance_Info diff_instance_info;
    } Hb_membership_grp_union;
} Hb_Group;

typedef struct {
    Hb_Adapter_Number Hb_adapter_number;
    Hb_Incarnation Hb_incarnation;
    Hb_Boolean Hb_died_because_removed;
} Hb_Adapter_Identifier;
typedef Hb_Adapter_Identifier Hb_Group_Identifier;

/* A subscription record, sent whole to the daemon (12,344 bytes).  Bit n of
 * a list is bit 7 - n % 8 of byte n / 8. */
typedef struct {
    int Hb_num_adapters;
    unsigned char Hb_adapter_list[12294];
} Hb_Adapter_Subscription_Grp;

typedef struct {
    int Hb_num_nodes;
    unsigned char Hb_node_list[257];
} Hb_Node_Subscription_Grp;

typedef struct {
    Hb_Subscription_Type Hb_subscription_type;
    Hb_Cursor Hb_cursor;
    Hb_Events Hb_events;
    char Hb_name[32];
    union {
        Hb_Adapter_Subscription_Grp Hb_adapter_subscription_grp;
        Hb_Node_Subscription_Grp Hb_node_subscription_grp;
    } Hb_subscription_grp_union;
} Hb_Subscription_Group;

/* The cluster-key state as typed keys (sized by the compiler: the key
 * records hold pointers).  Release with hb_free_security_info_keys. */
typedef struct {
    Hb_Boolean securityOn;
    int keyCount;
    Hb_Boolean VORN_compatible;
    sec_key_desc key;
} Hb_Security_Status;

typedef struct {
    sec_key_desc keyCache[10];
    uint32_t keyCacheCount;
} Hb_Key_Cache;

/* Initialisation and connection. */
PULSE_EXPORT Hb_Rc hb_init(void);
PULSE_EXPORT Hb_Rc hb_terminate(void);
PULSE_EXPORT Hb_Rc hb_get_socket_descriptor(int* fd);
PULSE_EXPORT int hb_get_errno(void);

/* Requests and replies. */
PULSE_EXPORT Hb_Rc hb_get_event_message(struct timeval* timeout, int* events, char* name,
                                        Hb_Group* group, Hb_Seq_Num* seqnum_p);
PULSE_EXPORT Hb_Rc hb_get_route(int node, Hb_Source_Route* option, uint16_t* length);
PULSE_EXPORT Hb_Rc hb_read_route(int node, Hb_Source_Route* option, uint16_t* length);
PULSE_EXPORT Hb_Rc hb_read_ip_route(int node, Hb_Source_Route* option, uint16_t* length);
PULSE_EXPORT Hb_Rc hb_node_may_be_down(int node);
PULSE_EXPORT Hb_Rc hb_node_is_down(int node);
PULSE_EXPORT Hb_Rc hb_adapter_may_be_down(Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_adapter_is_down(Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_enable_adapter(Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_disable_adapter(Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_ifconfig_down(Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_ifconfig_up(Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_configure_adapter(Hb_Adapter_Number adapter, Hb_IP_address address);
PULSE_EXPORT Hb_Rc hb_unconfigure_adapter(Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_swap_adapters(Hb_Adapter_Number adapter, Hb_IP_address address);
PULSE_EXPORT Hb_Rc hb_adapter_grace(Hb_Adapter_Number adapter, uint32_t seconds);
PULSE_EXPORT Hb_Rc hb_simulate_death(int slept_sec);
PULSE_EXPORT Hb_Rc hb_discard_stale_messages(int discard_flag);
PULSE_EXPORT Hb_Rc hb_client_heartbeat(uint32_t seqnum);
/* port_number in network byte order; a caller's nodes array of more than
 * one node comes back sorted. */
PULSE_EXPORT Hb_Rc hb_daemon_route_mcast(struct iovec* iovec, int iov_cnt, int port_number,
                                         int* nodes, int num_nodes);

/* Security state. */
PULSE_EXPORT Hb_Rc hb_get_security_sequence(Hb_Sequence_Number* sequence);
PULSE_EXPORT Hb_Rc hb_get_security_infomation(Hb_Security_Status* current,
                                              Hb_Security_Status* previous, Hb_Key_Cache* cache);
PULSE_EXPORT Hb_Rc hb_free_security_info_keys(Hb_Security_Status* current,
                                              Hb_Security_Status* previous, Hb_Key_Cache* cache);

/* Configuration queries, answered from the library's copy. */
PULSE_EXPORT Hb_Rc hb_get_my_node_number(short* node);
PULSE_EXPORT Hb_Rc hb_get_number_of_configured_nodes(int* nodes);
PULSE_EXPORT Hb_Rc hb_get_number_of_configured_adapters(int* adapters);
PULSE_EXPORT Hb_Rc hb_get_number_of_configured_networks(int* networks);
PULSE_EXPORT Hb_Rc hb_get_adapter_number_by_node_number(int node, int offset,
                                                        Hb_Adapter_Number* adapter);
PULSE_EXPORT Hb_Rc hb_get_node_number_by_adapter_number(Hb_Adapter_Number adapter, short* node);
PULSE_EXPORT Hb_Rc hb_get_number_of_configured_adapters_in_node(int node, int* adapters);
PULSE_EXPORT Hb_Rc hb_get_adapter_number_by_address(Hb_IP_address address,
                                                    Hb_Adapter_Number* adapter);
PULSE_EXPORT Hb_Rc hb_get_adapter_number_by_name(const char* name, Hb_Adapter_Number* adapter);
PULSE_EXPORT Hb_Rc hb_get_adapter_address_by_number(Hb_Adapter_Number adapter,
                                                    Hb_IP_address* address);
/* The copying queries write a NUL-terminated text into the caller's buffer,
 * which must hold: adapter name 256 bytes, adapter type 8, network name 48,
 * network type 16. */
#define HB_ADAPTER_NAME_SIZE 256
#define HB_ADAPTER_TYPE_SIZE 8
#define HB_NETWORK_NAME_SIZE 48
#define HB_NETWORK_TYPE_SIZE 16
PULSE_EXPORT Hb_Rc hb_get_adapter_name_by_number(Hb_Adapter_Number adapter, char* name);
PULSE_EXPORT Hb_Rc hb_get_adapter_type_by_number(Hb_Adapter_Number adapter, char* type);
PULSE_EXPORT Hb_Rc hb_get_network_number_by_name(const char* name, short* network);
PULSE_EXPORT Hb_Rc hb_get_network_name_by_number(short network, char* name);
PULSE_EXPORT Hb_Rc hb_get_network_type_by_number(short network, char* type);

/* Iterations: "first" starts at the beginning, "next" continues from the
 * caller's cursor; at the end -1 is stored and the error is 1. */
PULSE_EXPORT Hb_Rc hb_get_first_configured_node_number(short* node, int* cursor);
PULSE_EXPORT Hb_Rc hb_get_next_configured_node_number(short* node, int* cursor);
PULSE_EXPORT Hb_Rc hb_get_first_configured_adapter_number(Hb_Adapter_Number* adapter, int* cursor);
PULSE_EXPORT Hb_Rc hb_get_next_configured_adapter_number(Hb_Adapter_Number* adapter, int* cursor);
PULSE_EXPORT Hb_Rc hb_get_first_configured_adapter_in_node(int node, Hb_Adapter_Number* adapter,
                                                           int* cursor);
PULSE_EXPORT Hb_Rc hb_get_next_configured_adapter_in_node(int node, Hb_Adapter_Number* adapter,
                                                          int* cursor);
PULSE_EXPORT Hb_Rc hb_get_first_configured_network_number(short* network, int* cursor);
PULSE_EXPORT Hb_Rc hb_get_next_configured_network_number(short* network, int* cursor);
PULSE_EXPORT Hb_Rc hb_get_first_configured_adapter_in_network(short network,
                                                              Hb_Adapter_Number* adapter,
                                                              int* cursor);
PULSE_EXPORT Hb_Rc hb_get_next_configured_adapter_in_network(short network,
                                                             Hb_Adapter_Number* adapter,
                                                             int* cursor);

/* Group-record accessors. */
PULSE_EXPORT Hb_Rc hb_get_group_id(Hb_Group* group, uint32_t group_id[2]);
PULSE_EXPORT Hb_Rc hb_get_group_leader_id(Hb_Group* group, Hb_Adapter_Identifier* leader);
PULSE_EXPORT Hb_Rc hb_get_group_status(Hb_Group* group, Hb_Group_Status* status);
PULSE_EXPORT Hb_Rc hb_get_adapter_id(Hb_Group* group, Hb_Adapter_Number adapter,
                                     Hb_Adapter_Identifier* id);
PULSE_EXPORT Hb_Boolean hb_is_adapter_in_group(Hb_Group* group, Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Boolean hb_is_node_in_group(Hb_Group* group, int node);
PULSE_EXPORT Hb_Rc hb_get_first_adapter(Hb_Group* group, Hb_Adapter_Identifier* id);
PULSE_EXPORT Hb_Rc hb_get_next_adapter(Hb_Group* group, Hb_Adapter_Identifier* id);
PULSE_EXPORT Hb_Boolean hb_has_adapter_died_because_removed(Hb_Adapter_Identifier* id);
PULSE_EXPORT Hb_Incarnation hb_adapter_incarnation(Hb_Adapter_Identifier* id);
PULSE_EXPORT Hb_Rc hb_get_first_node(Hb_Group* group, short* node);
PULSE_EXPORT Hb_Rc hb_get_next_node(Hb_Group* group, short* node);
PULSE_EXPORT Hb_Rc hb_get_FFDC_id(Hb_Group* group, char* ffdc_id);
PULSE_EXPORT Hb_Rc hb_get_different_instance_sender(Hb_Group* group, Hb_Diff_Instance_Info* info);

/* Subscription records. */
PULSE_EXPORT Hb_Rc hb_empty_subscription_group(Hb_Subscription_Group* sg);
PULSE_EXPORT Hb_Rc hb_add_all_adapters_to_subscription_group(Hb_Subscription_Group* sg);
PULSE_EXPORT Hb_Rc hb_add_adapter_to_subscription_group(Hb_Subscription_Group* sg,
                                                        Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_remove_adapter_from_subscription_group(Hb_Subscription_Group* sg,
                                                             Hb_Adapter_Number adapter);
PULSE_EXPORT Hb_Rc hb_add_network_to_subscription_group(Hb_Subscription_Group* sg, short network);
PULSE_EXPORT Hb_Rc hb_remove_network_from_subscription_group(Hb_Subscription_Group* sg,
                                                             short network);
PULSE_EXPORT Hb_Rc hb_add_all_nodes_to_subscription_group(Hb_Subscription_Group* sg);
PULSE_EXPORT Hb_Rc hb_add_node_to_subscription_group(Hb_Subscription_Group* sg, int node);
PULSE_EXPORT Hb_Rc hb_remove_node_from_subscription_group(Hb_Subscription_Group* sg, int node);
PULSE_EXPORT Hb_Rc hb_get_first_subscription_adapter(Hb_Subscription_Group* sg,
                                                     Hb_Adapter_Number* adapter);
PULSE_EXPORT Hb_Rc hb_get_next_subscription_adapter(Hb_Subscription_Group* sg,
                                                    Hb_Adapter_Number* adapter);
PULSE_EXPORT Hb_Rc hb_get_first_subscription_node(Hb_Subscription_Group* sg, short* node);
PULSE_EXPORT Hb_Rc hb_get_next_subscription_node(Hb_Subscription_Group* sg, short* node);
PULSE_EXPORT Hb_Rc hb_subscribe(const char* group_name, Hb_Subscription_Group* sg, int events);
PULSE_EXPORT Hb_Rc hb_unsubscribe(const char* group_name);

#ifdef __cplusplus
}
#endif

#endif
