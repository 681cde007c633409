// Configuration queries, group-record accessors and subscription records.
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "hb_internal.h"

using namespace hb;

namespace {

#define HB_INIT_OR_FAIL                                 \
    do {                                                \
        if (hb_init() != Hb_Success) return Hb_Failure; \
    } while (0)

// Copies a NUL-terminated field of `field_size` bytes into a caller's buffer
// of the documented size (the same as the field's): never more than the
// field holds.
void copy_field(char* to, const char* field, size_t field_size) {
    size_t n = strnlen(field, field_size - 1);
    memcpy(to, field, n);
    to[n] = '\0';
}

// The configured element at or after `from` below `limit`, or -1.
template <typename Pred>
int next_from(int from, int limit, Pred configured) {
    for (int i = std::max(from, 0); i < limit; ++i) {
        if (configured(i)) return i;
    }
    return -1;
}

template <typename T, typename Pred>
Hb_Rc iterate(T* out, int* cursor, int from, int limit, Pred configured) {
    if (out == nullptr || cursor == nullptr) return fail(E_INVALID);
    int i = next_from(from, limit, configured);
    if (i < 0) {
        *out = static_cast<T>(-1);
        return fail(E_NO_MORE);
    }
    *out = static_cast<T>(i);
    *cursor = i + 1;
    return Hb_Success;
}

Hb_Rc node_iterate(int node, Hb_Adapter_Number* adapter, int* cursor, int from) {
    if (!node_valid(node)) return fail(E_INVALID);
    if (!node_configured(node)) return fail(E_NODE_NOT_CONFIGURED);
    int per = config().Hb_adapters_per_node;
    return iterate(adapter, cursor, from, per, [node, per](int slot) {
        return adapter_configured(static_cast<Hb_Adapter_Number>(node * per + slot));
    });
}

Hb_Rc network_iterate(short network, Hb_Adapter_Number* adapter, int* cursor, int from) {
    if (!network_valid(network)) return fail(E_INVALID);
    if (!network_configured(network)) return fail(E_NETWORK_NOT_CONFIGURED);
    return iterate(adapter, cursor, from, static_cast<int>(adapter_limit()), [network](int a) {
        return adapter_configured(static_cast<Hb_Adapter_Number>(a)) &&
               config().Hb_global_adapter_list[a].Hb_network == network;
    });
}

bool is_adapter_group(const Hb_Group* g) {
    return g != nullptr && g->Hb_group_type == Hb_Adapter_Group;
}
bool is_node_group(const Hb_Group* g) { return g != nullptr && g->Hb_group_type == Hb_Node_Group; }

Hb_Rc group_adapter(Hb_Group* group, Hb_Adapter_Identifier* id, int from) {
    if (!is_adapter_group(group)) return fail(E_WRONG_GROUP_TYPE);
    if (id == nullptr) return fail(E_INVALID);
    const uint32_t* list = group->Hb_membership_grp_union.Hb_adapter_membership_grp.Hb_adapter_list;
    int limit = static_cast<int>(std::min<uint32_t>(adapter_limit(), HB_MAX_ADAPTERS));
    int a = next_from(from, limit, [list](int i) { return list[i] != 0xFFFFFFFFu; });
    if (a < 0) return fail(E_NO_MORE);
    id->Hb_adapter_number = static_cast<Hb_Adapter_Number>(a);
    id->Hb_incarnation = list[a] & ~HB_DIED_BECAUSE_REMOVED;
    id->Hb_died_because_removed = (list[a] & HB_DIED_BECAUSE_REMOVED) ? Hb_True : Hb_False;
    group->Hb_cursor = a + 1;
    return Hb_Success;
}

Hb_Rc group_node(Hb_Group* group, short* node, int from) {
    if (!is_node_group(group)) return fail(E_WRONG_GROUP_TYPE);
    if (node == nullptr) return fail(E_INVALID);
    const Hb_Boolean* list = group->Hb_membership_grp_union.Hb_node_membership_grp.Hb_node_list;
    int limit = std::min(config().Hb_max_nodes, HB_MAX_NODES);
    int n = next_from(from, limit, [list](int i) { return list[i] == 1; });
    if (n < 0) {
        *node = -1;
        return fail(E_NO_MORE);
    }
    *node = static_cast<short>(n);
    group->Hb_cursor = n + 1;
    return Hb_Success;
}

// Bit n of a subscription list: bit 7 - n % 8 of byte n / 8.
bool bit(const unsigned char* list, uint32_t n) { return (list[n / 8] >> (7 - n % 8)) & 1; }
void set_bit(unsigned char* list, uint32_t n, bool on) {
    unsigned char m = static_cast<unsigned char>(0x80u >> (n % 8));
    list[n / 8] = on ? static_cast<unsigned char>(list[n / 8] | m)
                     : static_cast<unsigned char>(list[n / 8] & ~m);
}

Hb_Adapter_Subscription_Grp& adapters_of(Hb_Subscription_Group* sg) {
    return sg->Hb_subscription_grp_union.Hb_adapter_subscription_grp;
}
Hb_Node_Subscription_Grp& nodes_of(Hb_Subscription_Group* sg) {
    return sg->Hb_subscription_grp_union.Hb_node_subscription_grp;
}

// Sets or clears one adapter bit, the count following.
void change_adapter_bit(Hb_Subscription_Group* sg, uint32_t a, bool add) {
    Hb_Adapter_Subscription_Grp& g = adapters_of(sg);
    if (bit(g.Hb_adapter_list, a) == add) return;
    set_bit(g.Hb_adapter_list, a, add);
    g.Hb_num_adapters += add ? 1 : -1;
}

// An empty record becomes `type` with a cleared list; true when a removal
// ends there.
bool promote_empty(Hb_Subscription_Group* sg, Hb_Subscription_Type type, bool add) {
    if (sg->Hb_subscription_type != Hb_Empty_Subscription) return false;
    sg->Hb_subscription_type = type;
    if (type == Hb_Node_Subscription) {
        memset(&nodes_of(sg), 0, sizeof(Hb_Node_Subscription_Grp));
    } else {
        memset(&adapters_of(sg), 0, sizeof(Hb_Adapter_Subscription_Grp));
    }
    return !add;
}

Hb_Rc change_adapter(Hb_Subscription_Group* sg, Hb_Adapter_Number a, bool add) {
    HB_INIT_OR_FAIL;
    if (sg == nullptr || !adapter_valid(a)) return fail(E_INVALID);
    if (!adapter_configured(a)) return fail(E_ADAPTER_NOT_CONFIGURED);
    if (sg->Hb_subscription_type == Hb_Node_Subscription) return fail(E_WRONG_SUBSCRIPTION);
    if (promote_empty(sg, Hb_Adapter_Subscription, add)) return Hb_Success;
    change_adapter_bit(sg, a, add);
    return Hb_Success;
}

Hb_Rc change_network(Hb_Subscription_Group* sg, short network, bool add) {
    HB_INIT_OR_FAIL;
    if (sg == nullptr || !network_valid(network)) return fail(E_INVALID);
    if (!network_configured(network)) return fail(E_NETWORK_NOT_CONFIGURED);
    Hb_Subscription_Type t = sg->Hb_subscription_type;
    if (t == Hb_Node_Subscription || t == Hb_Adapter_Subscription || t == Hb_Network_Subscription)
        return fail(E_WRONG_SUBSCRIPTION);
    if (promote_empty(sg, Hb_Network_Subscription, add)) return Hb_Success;
    uint32_t limit = adapter_limit();
    for (uint32_t a = 0; a < limit; ++a) {
        if (adapter_configured(a) && config().Hb_global_adapter_list[a].Hb_network == network)
            change_adapter_bit(sg, a, add);
    }
    return Hb_Success;
}

Hb_Rc change_node(Hb_Subscription_Group* sg, int node, bool add) {
    HB_INIT_OR_FAIL;
    if (sg == nullptr || !node_valid(node)) return fail(E_INVALID);
    if (!node_configured(node)) return fail(E_NODE_NOT_CONFIGURED);
    if (sg->Hb_subscription_type == Hb_Adapter_Subscription) return fail(E_WRONG_SUBSCRIPTION);
    if (promote_empty(sg, Hb_Node_Subscription, add)) return Hb_Success;
    Hb_Node_Subscription_Grp& g = nodes_of(sg);
    uint32_t n = static_cast<uint32_t>(node);
    if (bit(g.Hb_node_list, n) == add) return Hb_Success;
    set_bit(g.Hb_node_list, n, add);
    g.Hb_num_nodes += add ? 1 : -1;
    return Hb_Success;
}

Hb_Rc subscription_adapter(Hb_Subscription_Group* sg, Hb_Adapter_Number* adapter, int from) {
    if (sg == nullptr || sg->Hb_subscription_type != Hb_Adapter_Subscription)
        return fail(E_WRONG_SUBSCRIPTION);
    if (adapter == nullptr) return fail(E_INVALID);
    const unsigned char* list = adapters_of(sg).Hb_adapter_list;
    int a = next_from(from, HB_MAX_ADAPTERS,
                      [list](int i) { return bit(list, static_cast<uint32_t>(i)); });
    if (a < 0) return fail(E_NO_MORE);
    *adapter = static_cast<Hb_Adapter_Number>(a);
    sg->Hb_cursor = a + 1;
    return Hb_Success;
}

Hb_Rc subscription_node(Hb_Subscription_Group* sg, short* node, int from) {
    if (sg == nullptr || sg->Hb_subscription_type != Hb_Node_Subscription)
        return fail(E_WRONG_SUBSCRIPTION);
    if (node == nullptr) return fail(E_INVALID);
    const unsigned char* list = nodes_of(sg).Hb_node_list;
    int n = next_from(from, HB_MAX_NODES,
                      [list](int i) { return bit(list, static_cast<uint32_t>(i)); });
    if (n < 0) return fail(E_NO_MORE);
    *node = static_cast<short>(n);
    sg->Hb_cursor = n + 1;
    return Hb_Success;
}

}  // namespace

extern "C" {

Hb_Rc hb_get_my_node_number(short* node) {
    HB_INIT_OR_FAIL;
    if (node == nullptr) return fail(E_INVALID);
    *node = config().local_node_number;
    return Hb_Success;
}

Hb_Rc hb_get_number_of_configured_nodes(int* nodes) {
    HB_INIT_OR_FAIL;
    if (nodes == nullptr) return fail(E_INVALID);
    *nodes = state().global_num_nodes;
    return Hb_Success;
}

Hb_Rc hb_get_number_of_configured_adapters(int* adapters) {
    HB_INIT_OR_FAIL;
    if (adapters == nullptr) return fail(E_INVALID);
    *adapters = config().Hb_num_adapters;
    return Hb_Success;
}

Hb_Rc hb_get_number_of_configured_networks(int* networks) {
    HB_INIT_OR_FAIL;
    if (networks == nullptr) return fail(E_INVALID);
    *networks = config().Hb_num_networks;
    return Hb_Success;
}

Hb_Rc hb_get_adapter_number_by_node_number(int node, int offset, Hb_Adapter_Number* adapter) {
    HB_INIT_OR_FAIL;
    int per = config().Hb_adapters_per_node;
    if (adapter == nullptr || !node_valid(node) || offset < 0 || offset >= per)
        return fail(E_INVALID);
    Hb_Adapter_Number a = static_cast<Hb_Adapter_Number>(node * per + offset);
    if (!adapter_configured(a)) return fail(E_ADAPTER_NOT_CONFIGURED);
    *adapter = a;
    return Hb_Success;
}

Hb_Rc hb_get_node_number_by_adapter_number(Hb_Adapter_Number adapter, short* node) {
    HB_INIT_OR_FAIL;
    if (node == nullptr || !adapter_valid(adapter)) return fail(E_INVALID);
    if (!adapter_configured(adapter)) return fail(E_ADAPTER_NOT_CONFIGURED);
    *node = static_cast<short>(adapter / static_cast<uint32_t>(config().Hb_adapters_per_node));
    return Hb_Success;
}

Hb_Rc hb_get_number_of_configured_adapters_in_node(int node, int* adapters) {
    HB_INIT_OR_FAIL;
    if (adapters == nullptr || !node_valid(node)) return fail(E_INVALID);
    if (!node_configured(node)) return fail(E_NODE_NOT_CONFIGURED);
    int per = config().Hb_adapters_per_node, n = 0;
    for (int s = 0; s < per; ++s)
        n += adapter_configured(static_cast<Hb_Adapter_Number>(node * per + s));
    *adapters = n;
    return Hb_Success;
}

Hb_Rc hb_get_adapter_number_by_address(Hb_IP_address address, Hb_Adapter_Number* adapter) {
    HB_INIT_OR_FAIL;
    if (adapter == nullptr) return fail(E_INVALID);
    if (!adapter_by_address(address, adapter)) {
        *adapter = static_cast<Hb_Adapter_Number>(-1);
        return fail(E_ADAPTER_NOT_CONFIGURED);
    }
    return Hb_Success;
}

Hb_Rc hb_get_adapter_number_by_name(const char* name, Hb_Adapter_Number* adapter) {
    HB_INIT_OR_FAIL;
    if (adapter == nullptr) return fail(E_INVALID);
    *adapter = static_cast<Hb_Adapter_Number>(-1);
    if (name == nullptr) return fail(E_INVALID);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) return fail(rc == EAI_NONAME || rc == EAI_NODATA ? E_INVALID : E_SOCKET);
    uint32_t address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return hb_get_adapter_number_by_address(address, adapter);
}

Hb_Rc hb_get_adapter_address_by_number(Hb_Adapter_Number adapter, Hb_IP_address* address) {
    HB_INIT_OR_FAIL;
    if (address == nullptr || !adapter_valid(adapter)) return fail(E_INVALID);
    if (!adapter_configured(adapter)) return fail(E_ADAPTER_NOT_CONFIGURED);
    *address = config().Hb_global_adapter_list[adapter].Hb_ip_address;
    return Hb_Success;
}

Hb_Rc hb_get_adapter_name_by_number(Hb_Adapter_Number adapter, char* name) {
    HB_INIT_OR_FAIL;
    if (name == nullptr || !adapter_valid(adapter)) return fail(E_INVALID);
    if (!adapter_configured(adapter)) return fail(E_ADAPTER_NOT_CONFIGURED);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = config().Hb_global_adapter_list[adapter].Hb_ip_address;
    char host[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr,
                         0, NI_NAMEREQD);
    if (rc != 0) return fail(rc == EAI_NONAME || rc == EAI_NODATA ? E_INVALID : E_SOCKET);
    copy_field(name, host, HB_ADAPTER_NAME_SIZE);
    return Hb_Success;
}

Hb_Rc hb_get_adapter_type_by_number(Hb_Adapter_Number adapter, char* type) {
    HB_INIT_OR_FAIL;
    if (type == nullptr || !adapter_valid(adapter)) return fail(E_INVALID);
    if (!adapter_configured(adapter)) return fail(E_ADAPTER_NOT_CONFIGURED);
    copy_field(type, config().Hb_global_adapter_list[adapter].Hb_adapter_type,
               HB_ADAPTER_TYPE_SIZE);
    return Hb_Success;
}

Hb_Rc hb_get_network_number_by_name(const char* name, short* network) {
    HB_INIT_OR_FAIL;
    if (network == nullptr) return fail(E_INVALID);
    int n = name == nullptr ? -1 : next_from(0, network_limit(), [name](int i) {
        return network_configured(i) &&
               strcmp(config().Hb_global_network_list[i].Hb_network_name, name) == 0;
    });
    *network = static_cast<short>(n);
    return n < 0 ? fail(E_NETWORK_NOT_CONFIGURED) : Hb_Success;
}

Hb_Rc hb_get_network_name_by_number(short network, char* name) {
    HB_INIT_OR_FAIL;
    if (name == nullptr || !network_valid(network)) return fail(E_INVALID);
    if (!network_configured(network)) return fail(E_NETWORK_NOT_CONFIGURED);
    copy_field(name, config().Hb_global_network_list[network].Hb_network_name,
               HB_NETWORK_NAME_SIZE);
    return Hb_Success;
}

Hb_Rc hb_get_network_type_by_number(short network, char* type) {
    HB_INIT_OR_FAIL;
    if (type == nullptr || !network_valid(network)) return fail(E_INVALID);
    copy_field(type, config().Hb_global_network_list[network].Hb_network_type,
               HB_NETWORK_TYPE_SIZE);
    return Hb_Success;
}

Hb_Rc hb_get_first_configured_node_number(short* node, int* cursor) {
    HB_INIT_OR_FAIL;
    return iterate(node, cursor, 0, std::min(config().Hb_max_nodes, HB_MAX_NODES), node_configured);
}

Hb_Rc hb_get_next_configured_node_number(short* node, int* cursor) {
    HB_INIT_OR_FAIL;
    if (cursor == nullptr) return fail(E_INVALID);
    return iterate(node, cursor, *cursor, std::min(config().Hb_max_nodes, HB_MAX_NODES),
                   node_configured);
}

Hb_Rc hb_get_first_configured_adapter_number(Hb_Adapter_Number* adapter, int* cursor) {
    HB_INIT_OR_FAIL;
    return iterate(adapter, cursor, 0, static_cast<int>(adapter_limit()),
                   [](int a) { return adapter_configured(static_cast<Hb_Adapter_Number>(a)); });
}

Hb_Rc hb_get_next_configured_adapter_number(Hb_Adapter_Number* adapter, int* cursor) {
    HB_INIT_OR_FAIL;
    if (cursor == nullptr) return fail(E_INVALID);
    return iterate(adapter, cursor, *cursor, static_cast<int>(adapter_limit()),
                   [](int a) { return adapter_configured(static_cast<Hb_Adapter_Number>(a)); });
}

Hb_Rc hb_get_first_configured_adapter_in_node(int node, Hb_Adapter_Number* adapter, int* cursor) {
    HB_INIT_OR_FAIL;
    return node_iterate(node, adapter, cursor, 0);
}

Hb_Rc hb_get_next_configured_adapter_in_node(int node, Hb_Adapter_Number* adapter, int* cursor) {
    HB_INIT_OR_FAIL;
    if (cursor == nullptr) return fail(E_INVALID);
    return node_iterate(node, adapter, cursor, *cursor);
}

Hb_Rc hb_get_first_configured_network_number(short* network, int* cursor) {
    HB_INIT_OR_FAIL;
    return iterate(network, cursor, 0, network_limit(), network_configured);
}

Hb_Rc hb_get_next_configured_network_number(short* network, int* cursor) {
    HB_INIT_OR_FAIL;
    if (cursor == nullptr) return fail(E_INVALID);
    return iterate(network, cursor, *cursor, network_limit(), network_configured);
}

Hb_Rc hb_get_first_configured_adapter_in_network(short network, Hb_Adapter_Number* adapter,
                                                 int* cursor) {
    HB_INIT_OR_FAIL;
    return network_iterate(network, adapter, cursor, 0);
}

Hb_Rc hb_get_next_configured_adapter_in_network(short network, Hb_Adapter_Number* adapter,
                                                int* cursor) {
    HB_INIT_OR_FAIL;
    if (cursor == nullptr) return fail(E_INVALID);
    return network_iterate(network, adapter, cursor, *cursor);
}

Hb_Rc hb_get_group_id(Hb_Group* group, uint32_t group_id[2]) {
    HB_INIT_OR_FAIL;
    if (!is_adapter_group(group)) return fail(E_WRONG_GROUP_TYPE);
    if (group->Hb_events != HB_EVENT_NEW_GROUP) return fail(E_WRONG_EVENT);
    if (group_id == nullptr) return fail(E_INVALID);
    const Hb_Adapter_Membership_Grp& g = group->Hb_membership_grp_union.Hb_adapter_membership_grp;
    group_id[0] = g.Hb_group_leader;
    group_id[1] = g.Hb_group_incarnation;
    return Hb_Success;
}

Hb_Rc hb_get_group_leader_id(Hb_Group* group, Hb_Adapter_Identifier* leader) {
    HB_INIT_OR_FAIL;
    if (!is_adapter_group(group)) return fail(E_WRONG_GROUP_TYPE);
    if (group->Hb_events != HB_EVENT_NEW_GROUP) return fail(E_WRONG_EVENT);
    const Hb_Adapter_Membership_Grp& g = group->Hb_membership_grp_union.Hb_adapter_membership_grp;
    if (leader == nullptr || g.Hb_group_leader >= HB_MAX_ADAPTERS) return fail(E_INVALID);
    leader->Hb_adapter_number = g.Hb_group_leader;
    leader->Hb_incarnation = g.Hb_adapter_list[g.Hb_group_leader];
    leader->Hb_died_because_removed = Hb_False;
    return Hb_Success;
}

Hb_Rc hb_get_group_status(Hb_Group* group, Hb_Group_Status* status) {
    HB_INIT_OR_FAIL;
    if (group == nullptr || status == nullptr) return fail(E_INVALID);
    if (group->Hb_events != HB_EVENT_NEW_GROUP) return fail(E_WRONG_EVENT);
    *status = group->Hb_group_status;
    return Hb_Success;
}

Hb_Rc hb_get_adapter_id(Hb_Group* group, Hb_Adapter_Number adapter, Hb_Adapter_Identifier* id) {
    HB_INIT_OR_FAIL;
    if (id == nullptr || !adapter_valid(adapter)) return fail(E_INVALID);
    if (!is_adapter_group(group)) return fail(E_WRONG_GROUP_TYPE);
    uint32_t inc =
        group->Hb_membership_grp_union.Hb_adapter_membership_grp.Hb_adapter_list[adapter];
    if (inc == 0xFFFFFFFFu) return fail(E_ADAPTER_NOT_CONFIGURED);
    id->Hb_adapter_number = adapter;
    id->Hb_incarnation = inc;
    id->Hb_died_because_removed = (inc & HB_DIED_BECAUSE_REMOVED) ? Hb_True : Hb_False;
    return Hb_Success;
}

Hb_Boolean hb_is_adapter_in_group(Hb_Group* group, Hb_Adapter_Number adapter) {
    if (!adapter_valid(adapter)) {
        fail(E_INVALID);
        return Hb_False;
    }
    if (!is_adapter_group(group)) {
        fail(E_WRONG_GROUP_TYPE);
        return Hb_False;
    }
    return group->Hb_membership_grp_union.Hb_adapter_membership_grp.Hb_adapter_list[adapter] !=
                   0xFFFFFFFFu
               ? Hb_True
               : Hb_False;
}

Hb_Boolean hb_is_node_in_group(Hb_Group* group, int node) {
    if (!node_valid(node)) {
        fail(E_INVALID);
        return Hb_False;
    }
    if (!is_node_group(group)) {
        fail(E_WRONG_GROUP_TYPE);
        return Hb_False;
    }
    return group->Hb_membership_grp_union.Hb_node_membership_grp.Hb_node_list[node] == 1 ? Hb_True
                                                                                         : Hb_False;
}

Hb_Rc hb_get_first_adapter(Hb_Group* group, Hb_Adapter_Identifier* id) {
    HB_INIT_OR_FAIL;
    return group_adapter(group, id, 0);
}

Hb_Rc hb_get_next_adapter(Hb_Group* group, Hb_Adapter_Identifier* id) {
    HB_INIT_OR_FAIL;
    return group_adapter(group, id, group != nullptr ? group->Hb_cursor : 0);
}

Hb_Boolean hb_has_adapter_died_because_removed(Hb_Adapter_Identifier* id) {
    if (hb_init() != Hb_Success) return static_cast<Hb_Boolean>(Hb_Failure);
    return id != nullptr && id->Hb_died_because_removed ? Hb_True : Hb_False;
}

Hb_Incarnation hb_adapter_incarnation(Hb_Adapter_Identifier* id) {
    return id != nullptr ? id->Hb_incarnation : 0xFFFFFFFFu;
}

Hb_Rc hb_get_first_node(Hb_Group* group, short* node) {
    HB_INIT_OR_FAIL;
    return group_node(group, node, 0);
}

Hb_Rc hb_get_next_node(Hb_Group* group, short* node) {
    HB_INIT_OR_FAIL;
    return group_node(group, node, group != nullptr ? group->Hb_cursor : 0);
}

Hb_Rc hb_get_FFDC_id(Hb_Group* group, char* ffdc_id) {
    HB_INIT_OR_FAIL;
    if (group == nullptr || ffdc_id == nullptr) return fail(E_INVALID);
    int ev = group->Hb_events;
    if ((ev != HB_EVENT_DEATH && ev != HB_EVENT_JOIN && ev != HB_EVENT_FFDC_ID) ||
        group->Hb_ffdc_id[0] == '\0')
        return fail(E_WRONG_EVENT);
    memcpy(ffdc_id, group->Hb_ffdc_id, sizeof group->Hb_ffdc_id);
    return Hb_Success;
}

Hb_Rc hb_get_different_instance_sender(Hb_Group* group, Hb_Diff_Instance_Info* info) {
    HB_INIT_OR_FAIL;
    if (group == nullptr || info == nullptr) return fail(E_INVALID);
    if (group->Hb_events != HB_EVENT_DIFF_INSTANCE || group->Hb_group_type != Hb_Diff_Instance_Type)
        return fail(E_WRONG_EVENT);
    *info = group->Hb_membership_grp_union.diff_instance_info;
    return Hb_Success;
}

Hb_Rc hb_empty_subscription_group(Hb_Subscription_Group* sg) {
    HB_INIT_OR_FAIL;
    if (sg == nullptr) return fail(E_INVALID);
    sg->Hb_subscription_type = Hb_Empty_Subscription;
    return Hb_Success;
}

Hb_Rc hb_add_all_adapters_to_subscription_group(Hb_Subscription_Group* sg) {
    HB_INIT_OR_FAIL;
    if (sg == nullptr) return fail(E_INVALID);
    sg->Hb_subscription_type = Hb_Adapter_Subscription;
    Hb_Adapter_Subscription_Grp& g = adapters_of(sg);
    memset(g.Hb_adapter_list, 0, sizeof g.Hb_adapter_list);
    for (uint32_t a = 0; a < HB_MAX_ADAPTERS; ++a) {
        if (adapter_configured(a)) set_bit(g.Hb_adapter_list, a, true);
    }
    g.Hb_num_adapters = config().Hb_num_adapters;
    return Hb_Success;
}

Hb_Rc hb_add_adapter_to_subscription_group(Hb_Subscription_Group* sg, Hb_Adapter_Number adapter) {
    return change_adapter(sg, adapter, true);
}

Hb_Rc hb_remove_adapter_from_subscription_group(Hb_Subscription_Group* sg,
                                                Hb_Adapter_Number adapter) {
    return change_adapter(sg, adapter, false);
}

Hb_Rc hb_add_network_to_subscription_group(Hb_Subscription_Group* sg, short network) {
    return change_network(sg, network, true);
}

Hb_Rc hb_remove_network_from_subscription_group(Hb_Subscription_Group* sg, short network) {
    return change_network(sg, network, false);
}

Hb_Rc hb_add_all_nodes_to_subscription_group(Hb_Subscription_Group* sg) {
    HB_INIT_OR_FAIL;
    if (sg == nullptr) return fail(E_INVALID);
    sg->Hb_subscription_type = Hb_Node_Subscription;
    Hb_Node_Subscription_Grp& g = nodes_of(sg);
    memset(g.Hb_node_list, 0, sizeof g.Hb_node_list);
    for (int n = 0; n < HB_MAX_NODES; ++n) {
        if (node_configured(n)) set_bit(g.Hb_node_list, static_cast<uint32_t>(n), true);
    }
    g.Hb_num_nodes = state().global_num_nodes;
    return Hb_Success;
}

Hb_Rc hb_add_node_to_subscription_group(Hb_Subscription_Group* sg, int node) {
    return change_node(sg, node, true);
}

Hb_Rc hb_remove_node_from_subscription_group(Hb_Subscription_Group* sg, int node) {
    return change_node(sg, node, false);
}

Hb_Rc hb_get_first_subscription_adapter(Hb_Subscription_Group* sg, Hb_Adapter_Number* adapter) {
    HB_INIT_OR_FAIL;
    return subscription_adapter(sg, adapter, 0);
}

Hb_Rc hb_get_next_subscription_adapter(Hb_Subscription_Group* sg, Hb_Adapter_Number* adapter) {
    HB_INIT_OR_FAIL;
    return subscription_adapter(sg, adapter, sg != nullptr ? sg->Hb_cursor : 0);
}

Hb_Rc hb_get_first_subscription_node(Hb_Subscription_Group* sg, short* node) {
    HB_INIT_OR_FAIL;
    return subscription_node(sg, node, 0);
}

Hb_Rc hb_get_next_subscription_node(Hb_Subscription_Group* sg, short* node) {
    HB_INIT_OR_FAIL;
    return subscription_node(sg, node, sg != nullptr ? sg->Hb_cursor : 0);
}

Hb_Rc hb_subscribe(const char* group_name, Hb_Subscription_Group* sg, int events) {
    // Called before anything else has initialised, it initialises as the
    // other functions do.
    HB_INIT_OR_FAIL;
    if (sg == nullptr || group_name == nullptr || events == 0 ||
        (events &
         ~(HB_EVENT_DEATH | HB_EVENT_JOIN | HB_EVENT_NEW_GROUP | HB_EVENT_DIFF_INSTANCE)) != 0)
        return fail(E_INVALID);
    if (events == HB_EVENT_DIFF_INSTANCE) sg->Hb_subscription_type = Hb_Diff_Inst_Num_Subscription;
    if (sg->Hb_subscription_type == Hb_Empty_Subscription) return fail(E_WRONG_SUBSCRIPTION);
    Hb_Subscription_Type own = sg->Hb_subscription_type;
    if (own == Hb_Node_Subscription && nodes_of(sg).Hb_num_nodes == state().global_num_nodes)
        sg->Hb_subscription_type = Hb_All_Nodes_Subscription;
    if (own == Hb_Adapter_Subscription &&
        adapters_of(sg).Hb_num_adapters == config().Hb_num_adapters)
        sg->Hb_subscription_type = Hb_All_Adapters_Subscription;
    memset(sg->Hb_name, 0, sizeof sg->Hb_name);
    strncpy(sg->Hb_name, group_name, sizeof sg->Hb_name - 1);
    sg->Hb_events = events;
    Hb_Rc rc = send_request(HB_SUBSCRIBE, sg, static_cast<int>(sizeof *sg));
    sg->Hb_subscription_type = own;
    return rc;
}

Hb_Rc hb_unsubscribe(const char* group_name) {
    HB_INIT_OR_FAIL;
    if (group_name == nullptr) return fail(E_INVALID);
    char name[32] = {};
    strncpy(name, group_name, sizeof name - 1);
    return send_request(HB_UNSUBSCRIBE, name, static_cast<int>(strlen(name) + 1));
}

}  // extern "C"
