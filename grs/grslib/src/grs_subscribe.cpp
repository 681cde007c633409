// Subscriptions, the adapter table and its look-ups, domain control, the
// query entry points and protocol names.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "grs_internal.h"

namespace grs {

namespace {

// Gathers adapter entries that arrive in packages, answers look-ups from them, and turns
// subscription and domain requests into daemon messages. Entries pile up over several
// take_adapter_package calls; the last package sorts them by address into the table and sets the
// state that the adapter look-ups demand. Those look-ups end in one binary search, and the ones by
// provider first turn a member's position in its group into an address. Subscribing checks the
// group name against a fixed list before anything is sent, and gives the new group entry back when
// a later step fails.
struct AdapterGroup {
    const char* name;
    bool special, adapter_info;
};
const AdapterGroup kAdapterGroups[] = {
    {"cssRawMembership", true, false},  {"enMembership", true, false},
    {"ml0Membership", true, false},     {"trMembership", false, false},
    {"fddiMembership", false, false},   {"rs232Membership", false, false},
    {"tmscsiMembership", false, false}, {"tmssaMembership", false, false},
    {"slipMembership", false, false},   {"atmMembership", false, false},
    {"myriMembership", false, false},   {"allAdapterMembership", true, true},
};

// Gives nullptr for a name outside the table, which is the case for ordinary groups, so callers
// test the pointer before they read its flags.
const AdapterGroup* adapter_group(const char* name) {
    for (const auto& a : kAdapterGroups)
        if (std::strcmp(a.name, name) == 0) return &a;
    return nullptr;
}

struct Cursor2 {
    const uint8_t* p;
    size_t left;
};

// Slots of `len` bytes each, `count` of them, as library-owned strings;
// every slot must hold its NUL, or the table is refused.
bool take_table(Cursor2& c, int32_t count, int32_t len, std::vector<std::string>& out) {
    if (count < 0 || len < 0) return false;
    // Dividing what is left avoids a product of count and len that could overflow. With 10 bytes
    // left, 3 slots of 4 bytes are refused because 10 / 4 gives 2.
    if (len > 0 && static_cast<size_t>(count) > c.left / static_cast<size_t>(len)) return false;
    // A slot of no bytes has no room for its NUL, so zero length is accepted only together with
    // zero slots.
    if (len == 0 && count > 0) return false;
    // Built aside, so that out keeps its old content when a later slot is refused. The cursor has
    // moved by then, and the caller gives up the whole package.
    std::vector<std::string> t;
    t.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const char* s = reinterpret_cast<const char*>(c.p);
        const size_t l = strnlen(s, static_cast<size_t>(len));
        if (l == static_cast<size_t>(len)) return false;  // no NUL inside the slot
        t.emplace_back(s, l);
        c.p += len;
        c.left -= static_cast<size_t>(len);
    }
    out = std::move(t);
    return true;
}

// The name may fill all 16 bytes without a NUL, hence the bounded length. Callers keep the
// returned pointer, so each string has its own allocation that stays put when the vector grows,
// and a name seen before gives the same pointer again.
const char* intern(const uint8_t* name16) {
    const std::string n(reinterpret_cast<const char*>(name16),
                        strnlen(reinterpret_cast<const char*>(name16), 16));
    for (auto& s : st().adapters.interface_names)
        if (*s == n) return s->c_str();
    st().adapters.interface_names.push_back(std::make_unique<std::string>(n));
    return st().adapters.interface_names.back()->c_str();
}

// Depends on the table being sorted by the same get32 key that is compared here. On failure the
// node number becomes -1 and the interface name null, so a caller does not go on with values from
// an earlier look-up.
du_di_rc_t lookup_addr(uint32_t ip, du_di_adapter_info& a) {
    const Adapters& ad = st().adapters;
    const bool v10 = st().conn.compiled_version >= 10;
    const size_t n = ad.table.size() / kAdapterEntry;
    size_t lo = 0, hi = n;
    const uint8_t* found = nullptr;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const uint8_t* e = &ad.table[mid * kAdapterEntry];
        const uint32_t x = get32(e);
        if (x == ip) {
            found = e;
            break;
        }
        if (x < ip)
            lo = mid + 1;
        else
            hi = mid;
    }
    // An address that is in the table still counts as not found unless its 16-bit field at offset
    // 6 is 1.
    if (found == nullptr || static_cast<int16_t>(get16(found + 6)) != 1) {
        a.node_number = -1;
        a.interface_name = nullptr;
        // The provider and hb_ fields are written only for programs compiled at version 10 or
        // later; for older ones they are left untouched.
        if (v10) {
            a.gs_member_id._gs_provider_info = {-1, -1};
            a.hb_network_name = nullptr;
            a.hb_network_type = nullptr;
        }
        return DU_DI_ADAPTER_INFO_NOT_FOUND;
    }
    a.node_number = static_cast<int16_t>(get16(found + 4));
    a.interface_name = intern(found + 10);
    if (!v10) return DU_DI_OK;
    const int32_t ni = geti32(found + 28), ti = geti32(found + 32);
    // From version 10 on, success also needs the name tables of package 1. The entry holds indexes
    // into them, which come from the daemon and are therefore checked for sign, range and an empty
    // string before use.
    if (!ad.have_names || !ad.have_types || ni < 0 || ti < 0 ||
        static_cast<size_t>(ni) >= ad.net_names.size() ||
        static_cast<size_t>(ti) >= ad.net_types.size() ||
        ad.net_names[static_cast<size_t>(ni)].empty() ||
        ad.net_types[static_cast<size_t>(ti)].empty())
        return DU_DI_ADAPTER_INFO_NOT_FOUND;
    a.hb_network_name = ad.net_names[static_cast<size_t>(ni)].c_str();
    a.hb_network_type = ad.net_types[static_cast<size_t>(ti)].c_str();
    return DU_DI_OK;
}

// The IPv4 address at the member's position in the record's memberships.
du_di_rc_t position_ip(const Group& g, const du_di_provider_t& id, uint32_t& ip) {
    if (!g.current_providers.have) return DU_DI_NOT_A_MEMBER;
    for (size_t i = 0; i < g.current_providers.v.size(); ++i)
        if (g.current_providers.v[i].gs_provider_id == id.gs_provider_id) {
            // The address list runs parallel to the providers but can be shorter. With three
            // providers and two addresses, the third provider has index 2 and is answered as not a
            // member.
            if (i >= g.current_ip_v.size()) return DU_DI_NOT_A_MEMBER;
            ip = g.current_ip_v[i].ip4.s_addr;
            return DU_DI_OK;
        }
    return DU_DI_NOT_A_MEMBER;
}

}  // namespace

// A malformed package is dropped with DU_DI_OK and leaves the current table in force. Only a
// failed allocation while entries are appended is reported, as DU_DI_NO_MEMORY.
du_di_rc_t take_adapter_package(const uint8_t* p, size_t size) {
    Adapters& ad = st().adapters;
    if (size < kAdapterHdr) return DU_DI_OK;
    const int32_t adapters = geti32(p + 4), nodes = geti32(p + 8), packages = geti32(p + 16),
                  number = geti32(p + 20), entries = geti32(p + 24), config = geti32(p + 28),
                  nnames = geti32(p + 32), ntypes = geti32(p + 36), lname = geti32(p + 40),
                  ltype = geti32(p + 44);
    // The size test above keeps this subtraction from wrapping below zero.
    Cursor2 c{p + kAdapterHdr, size - kAdapterHdr};
    // Package 1 carries the two name tables and no entries are taken from it; every other number
    // is read as a run of entries.
    if (number == 1) {
        std::vector<std::string> names, types;
        // Both tables are read into locals before either is stored, so names and types always
        // change together.
        if (!take_table(c, nnames, lname, names) || !take_table(c, ntypes, ltype, types)) {
            dbg(9, "adapter package 1 with tables past its end or unterminated slots: refused");
            return DU_DI_OK;
        }
        ad.net_names = std::move(names);
        ad.net_types = std::move(types);
        ad.have_names = ad.have_types = true;
        return DU_DI_OK;
    }
    if (entries < 0 || static_cast<size_t>(entries) > c.left / kAdapterEntry) {
        dbg(9, "adapter package %d: %d entries past its end: refused", number, entries);
        return DU_DI_OK;
    }
    ad.configured_nodes = nodes;
    // A higher configuration id starts a new collection and throws away entries gathered for the
    // previous one. The table in use is not touched until the last package.
    if (config > ad.config_id) {
        // The declared adapter count only sizes a first guess: a daemon's
        // number is not trusted with an allocation, the entries that
        // really come are.
        ad.collecting.clear();
        ad.collecting.shrink_to_fit();
        ad.collected = 0;
        ad.config_id = config;
        (void)adapters;
    }
    try {
        ad.collecting.insert(ad.collecting.end(), c.p,
                             c.p + static_cast<size_t>(entries) * kAdapterEntry);
    } catch (...) {
        return DU_DI_NO_MEMORY;
    }
    ad.collected += entries;
    // With packages equal to 3, package 2 only adds entries and package 3 adds its own and then
    // builds the table.
    if (number == packages) {
        // What was collected is what the buffer holds, whatever was counted.
        std::vector<std::array<uint8_t, kAdapterEntry>> v(ad.collecting.size() / kAdapterEntry);
        for (size_t i = 0; i < v.size(); ++i)
            std::memcpy(v[i].data(), &ad.collecting[i * kAdapterEntry], kAdapterEntry);
        // lookup_addr searches by this order. Entries are moved as whole records, and equal
        // addresses stay in order of arrival.
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
            return get32(a.data()) < get32(b.data());
        });
        ad.table.resize(v.size() * kAdapterEntry);
        for (size_t i = 0; i < v.size(); ++i)
            std::memcpy(&ad.table[i * kAdapterEntry], v[i].data(), kAdapterEntry);
        ad.collecting.clear();
        ad.collected = 0;
        // Set after the table is filled, since this state is what opens the adapter look-ups.
        ad.state = DU_DI_OK;
        for (size_t i = 0; i < v.size(); ++i)
            dbg(9, "adapter %08x node %d adapters %d %.16s configured %d", get32(v[i].data()),
                static_cast<int16_t>(get16(v[i].data() + 4)),
                static_cast<int16_t>(get16(v[i].data() + 8)),
                reinterpret_cast<const char*>(v[i].data() + 10),
                static_cast<int16_t>(get16(v[i].data() + 6)));
    }
    return DU_DI_OK;
}

}  // namespace grs

using namespace grs;

extern "C" {

// Argument checks come first, then the group entry is allocated, and every failure after that
// point must free it again.
du_di_rc_t du_di_subscribe(du_di_token_t* token, const du_di_proposal_info_t* info) {
    Guard api_guard;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    if (info == nullptr) return DU_DI_BAD_PARAMETER;
    const auto& r = info->_gs_subscribe_request;
    uint32_t ctrl = static_cast<uint32_t>(r.gs_subscription_control);
    // Any bit outside the mask refuses the whole request: 0x20 is not part of 0x25f, so it
    // survives the mask and ends in message 20.
    if (ctrl & ~0x25fu) {
        msg(20);
        return DU_DI_BAD_PARAMETER;
    }
    const char* name = r.gs_subscription_group;
    if (name == nullptr || name[0] == '\0') return DU_DI_BAD_PARAMETER;
    const bool all_adapters = std::strcmp(name, "allAdapterMembership") == 0;
    // This group always implies adapter information, even if the caller asked for plain
    // membership. The added bit is also sent to the daemon.
    if (all_adapters) ctrl |= DU_DI_SUBSCRIBE_ADAPTER_INFO;
    const int limit = st().conn.supp_version == 1 ? 16 : 32;
    if (std::strlen(name) > static_cast<size_t>(limit)) {
        msg(12, name, limit);
        return DU_DI_NAME_TOO_LONG;
    }
    Group* g = allocate(name, true);
    if (g == nullptr) {
        msg(6);
        return DU_DI_NO_MEMORY;
    }
    // Stored before the remaining checks, so a token can be filled in although the call fails;
    // only the return code tells.
    if (token != nullptr) *token = g->token;
    dbg(4, "subscription to \"%s\" has token %d", name, g->token);
    if (r.gs_subscription_callback == nullptr) {
        msg(32);
        free_one(g);
        return DU_DI_BAD_PARAMETER;
    }
    g->subscription = r.gs_subscription_callback;
    if (all_adapters) g->flags |= grp_AdapterInfo;
    const AdapterGroup* ag = adapter_group(name);
    // Adapter information needs a group listed with it: "enMembership" is refused here, while
    // "allAdapterMembership" passes and gains the special-data flag, which takes it through the
    // next check as well.
    if ((ctrl & DU_DI_SUBSCRIBE_ADAPTER_INFO) || (g->flags & grp_AdapterInfo)) {
        if (ag == nullptr || !ag->adapter_info) {
            free_one(g);
            return DU_DI_NOT_SUPPORTED;
        }
        g->flags |= grp_SpecialData;
    }
    if ((ctrl & DU_DI_SUBSCRIBE_SPECIAL_DATA) || (g->flags & grp_SpecialData)) {
        if (ag == nullptr || !ag->special) {
            free_one(g);
            return DU_DI_NOT_SUPPORTED;
        }
        g->flags |= grp_SpecialData;
    }
    Bytes b(kSubscribe, 0);
    put32(b, 0, static_cast<uint32_t>(g->token));
    put32(b, 4, ctrl);
    put_name(b, 8, name, kNameLen);
    // Anything but a full write counts as failure, and the entry is freed because no subscription
    // will answer for it.
    if (write_msg(GRS_SUBSCRIBE_MSG, b) != static_cast<long>(kSubscribe)) {
        free_one(g);
        return DU_DI_NOT_OK;
    }
    return DU_DI_OK;
}

// Takes only tokens of a live subscription; a provider's token, or one already unsubscribed, gives
// DU_DI_BAD_MEMBER_TOKEN.
du_di_rc_t du_di_unsubscribe(du_di_token_t t) {
    Guard api_guard;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    Group* g = nullptr;
    if (!snapshot(t, g) || !(g->flags & grp_Subscribed) || (g->flags & grp_UnSubscribed)) {
        msg(14, t);
        return DU_DI_BAD_MEMBER_TOKEN;
    }
    Bytes b(4, 0);
    put32(b, 0, static_cast<uint32_t>(t));
    // Sent before the entry is changed, so after a failed write the subscription is still marked
    // as it was.
    if (write_msg(GRS_UNSUBSCRIBE_MSG, b) != 4) return DU_DI_NOT_OK;
    lazy_free(g, false);
    g->provider.gs_provider_id = -2;
    // Replaces all flags at once. Without grp_Subscribed a second call with this token is refused.
    g->flags = grp_NotInGroup | grp_UnSubscribed;
    return DU_DI_OK;
}

du_di_rc_t du_di_get_adapter_info_by_addr(const du_di_ip_addr* ip, du_di_adapter_info* a) {
    Guard api_guard;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    if (ip == nullptr || a == nullptr || st().adapters.state != DU_DI_OK) return DU_DI_NOT_OK;
    return lookup_addr(ip->ip4.s_addr, *a);
}

// The structure is both input and output, so the address is copied out first. The inner call takes
// its own Guard while this one is held.
du_di_rc_t du_di_get_adapter_info(du_di_adapter_info* a) {
    Guard api_guard;
    if (a == nullptr) return DU_DI_NOT_OK;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    const du_di_ip_addr ip = a->ip_addr;
    return du_di_get_adapter_info_by_addr(&ip, a);
}

// Fills in member id and group name before the later checks, so both can be set on an error
// return. The address comes from the group's membership, the rest from the table.
du_di_rc_t du_di_get_adapter_info_by_id(du_di_token_t t, const du_di_provider_t* id,
                                        du_di_adapter_info* a) {
    Guard api_guard;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    if (id == nullptr || a == nullptr) return DU_DI_NOT_OK;
    a->gs_member_id = *id;
    Group* g = lookup(t);
    if (g == nullptr) return DU_DI_BAD_MEMBER_TOKEN;
    a->gs_group_name = g->name;
    if (!(g->flags & grp_AdapterInfo) || st().adapters.state != DU_DI_OK) return DU_DI_NOT_OK;
    uint32_t ip = 0;
    if (du_di_rc_t rc = position_ip(*g, *id, ip); rc != DU_DI_OK) return rc;
    a->ip_addr = du_di_ip_addr{};
    a->ip_addr.ip4.s_addr = ip;
    return lookup_addr(ip, *a);
}

// Needs the group's address list but not the adapter table, so it does not look at the table's
// state.
du_di_rc_t du_di_get_ipaddr_by_id(du_di_token_t t, const du_di_provider_t* id, du_di_ip_addr* ip) {
    Guard api_guard;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    if (id == nullptr || ip == nullptr) return DU_DI_NOT_OK;
    Group* g = lookup(t);
    if (g == nullptr) return DU_DI_BAD_MEMBER_TOKEN;
    if (!(g->flags & grp_AdapterInfo)) return DU_DI_NOT_OK;
    uint32_t a = 0;
    if (du_di_rc_t rc = position_ip(*g, *id, a); rc != DU_DI_OK) return rc;
    ip->ip4.s_addr = a;
    return DU_DI_OK;
}

du_di_rc_t du_di_dissolve_domain(const du_di_domain_spec_t* d) {
    Guard api_guard;
    // Comes before the set-up check: a caller without root gets DU_DI_NOT_OK even where root would
    // get DU_DI_NO_INIT.
    if (geteuid() != 0) return DU_DI_NOT_OK;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    if (st().conn.supp_version <= 10) {
        msg(21, "Interface du_di_dissolve_domain()");
        return DU_DI_NOT_SUPPORTED;
    }
    // Only the master, and only with control delegated to it, may send this request.
    if (!st().master_delegated || !st().i_am_master || d == nullptr) return DU_DI_NOT_OK;
    Bytes b(12, 0);
    put32(b, 0, d->node_number);
    put32(b, 4, d->instance_id);
    put32(b, 8, d->size);
    return write_msg(GRS_DISSOLVE_DOMAIN_MSG, b) == 12 ? DU_DI_OK : DU_DI_NOT_OK;
}

du_di_rc_t du_di_query_group_list(void) { return DU_DI_OK; }
du_di_rc_t du_di_query_group_info(du_di_group_name_t) { return DU_DI_OK; }

// Known types give constant strings. Any other value is formatted into a buffer that the next such
// call overwrites, for example "PROT=99".
const char* du_di_get_protocol_name(du_di_request_t type) {
    Guard api_guard;
    switch (type) {
        case DU_DI_JOIN:
            return "JOIN";
        case DU_DI_FAILURE_LEAVE:
            return "FAILURE_LEAVE";
        case DU_DI_LEAVE:
            return "VOLUNTARY_LEAVE";
        case DU_DI_EXPEL:
            return "EXPEL";
        case DU_DI_STATE_VALUE_CHANGE:
            return "STATE_CHANGE";
        case DU_DI_PROVIDER_MESSAGE:
            return "PROV_MESSAGE";
        case DU_DI_CAST_OUT:
            return "CAST_OUT";
        case DU_DI_SUBSCRIPTION:
            return "SUBSCRIBE";
        case DU_DI_GROUP_ATTRIBUTE_CHANGE:
            return "GROUP_ATTR";
        default: {
#ifdef GRS_THREAD_SAFE
            // One buffer for each thread, so two threads asking at once do not overwrite each
            // other's text.
            thread_local char buf[20];
#else
            static char buf[20];
#endif
            std::snprintf(buf, sizeof buf, "PROT=%d", static_cast<int>(type));
            return buf;
        }
    }
}

}  // extern "C"
