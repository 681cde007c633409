// libFuzzer target: notification decoding.  The input is a sequence of
// daemon messages (16-bit type, 16-bit length, body) handed to the
// notification handling of a set-up library with a provider and two
// subscription records; every callback reads all it is given.
#include <cstdint>
#include <cstring>

#include "grs_internal.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"

// The few common-utilities calls the library makes, without the library.
extern "C" int cu_get_proc_info_1(cu_proc_info_t* r, pid_t) {
    // With its terminator the name takes nine bytes of cu_comm; no other field of the record is
    // filled in.
    std::strcpy(r->cu_comm, "grs_fuzz");
    return 1;
}
// Returns 1 without writing to the structure, so the caller's contents stay as they were.
extern "C" int cu_get_tsgs_cluster_info_1(cu_cluster_info_t*) { return 1; }

namespace {

// Being volatile, the sink keeps the compiler from dropping the reads that feed it; the sum itself
// is never checked.
volatile unsigned g_sink;

// Reads each byte once, so a pointer or count that reaches outside its buffer shows up as a bad
// access under a memory checker. With n zero, p is not dereferenced and may be null.
void touch(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) g_sink = g_sink + c[i];
}
void members(const du_di_membership_t* m) {
    if (m != nullptr) touch(m->gs_providers, m->gs_count * sizeof(du_di_provider_t));
}
// The cast to size_t turns a negative gs_length into a huge count, so the decoder must never hand
// one on.
void value(const du_di_state_value_t* v) {
    if (v != nullptr) touch(v->gs_state, static_cast<size_t>(v->gs_length));
}
// The proposal itself must not be null, while each part hanging off it may be.
void proposal(const du_di_proposal_t* p) {
    members(p->gs_current_providers);
    members(p->gs_changing_providers);
    if (p->gs_leave_info != nullptr)
        touch(p->gs_leave_info->gs_leave_codes,
              p->gs_leave_info->gs_count * sizeof(du_di_leave_info_t));
    // Reads one byte beyond the stated flag length, so the buffer must hold length + 1 bytes.
    if (p->gs_expel_info != nullptr)
        touch(p->gs_expel_info->gs_expel_flag,
              static_cast<size_t>(p->gs_expel_info->gs_expel_flag_length) + 1);
    value(p->gs_current_state_value);
    value(p->gs_proposed_state_value);
    value(p->gs_source_state_value);
    if (p->gs_provider_message != nullptr)
        touch(p->gs_provider_message->gs_message,
              static_cast<size_t>(p->gs_provider_message->gs_length));
    if (p->gs_new_group_attributes != nullptr)
        g_sink =
            g_sink + static_cast<unsigned>(std::strlen(p->gs_new_group_attributes->gs_group_name));
}
void nphase(const du_di_n_phase_notification_t* n) { proposal(n->gs_proposal); }
void approved(const du_di_approved_notification_t* n) { proposal(n->gs_proposal); }
void announce(const du_di_announcement_notification_t* n) { members(n->gs_announcement); }
void subscription(const du_di_subscription_notification_t* n) {
    members(n->gs_full_membership);
    members(n->gs_changing_membership);
    value(n->gs_state_value);
    for (const du_di_adapter_ip_membership_t* m :
         {n->gs_full_ip_membership, n->gs_changing_ip_membership})
        if (m != nullptr) touch(m->gs_ip_members, m->gs_count * sizeof(du_di_ip_addr));
    // Walks the chain to its null end. Both factors are widened before multiplying, so the product
    // is not formed in a narrower type.
    if (n->gs_subscription_special_data != nullptr)
        for (auto* b = n->gs_subscription_special_data->gs_special_data; b != nullptr;
             b = b->gs_next_special_block)
            touch(b->gs_special, static_cast<size_t>(b->gs_special_num_entries) *
                                     static_cast<size_t>(b->gs_special_length));
    if (n->gs_reason_flags != nullptr && n->gs_changing_membership != nullptr)
        g_sink = g_sink + n->gs_reason_flags[0];
}
// The protocol type selects which request member is read; for a protocol not listed, only the type
// is looked at.
void delayed(const du_di_delayed_error_notification_t* n) {
    const du_di_proposal_info_t& f = *n->gs_failing_request;
    switch (n->gs_protocol_type) {
        case DU_DI_JOIN:
            g_sink = g_sink +
                     static_cast<unsigned>(std::strlen(f._gs_join_request.gs_provider_local_name));
            break;
        case DU_DI_EXPEL:
            members(&f._gs_expel_request.gs_expel_list);
            break;
        case DU_DI_STATE_VALUE_CHANGE:
        case DU_DI_PROVIDER_MESSAGE:
            value(&f._gs_state_change_request.gs_new_state);
            break;
        default:
            break;
    }
}
du_di_callback_rc_t ping(const du_di_responsiveness_notification_t*) { return DU_DI_CALLBACK_OK; }
void domain(const du_di_domain_control_notification_t*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace grs;
    State& s = st();
    // The session state is filled in by hand, with -1 as the descriptor, instead of through a
    // set-up call.
    s.initialized = true;
    s.conn.fd = -1;
    s.conn.compiled_version = 12;
    s.conn.supp_version = 12;
    s.conn.responsiveness = ping;
    s.conn.delayed_error = delayed;
    s.conn.domain_control = domain;
    // libFuzzer calls this function many times in one process and st() outlives each call. Groups
    // and adapter data left from an earlier input would make a failure depend on more than the
    // input that shows it.
    free_all();
    s.adapters.table.clear();
    s.adapters.collecting.clear();
    s.adapters.config_id = -1;
    Group* p = allocate("G", false);
    p->n_phase = nphase;
    p->approved = approved;
    p->rejected = approved;
    p->announcement = announce;
    // Assigns the flags whole, unlike the subscriber below, which adds to what allocate left
    // there.
    p->flags = grp_Inserted;
    Group* a = allocate("allAdapterMembership", true);
    a->subscription = subscription;
    a->flags |= grp_SpecialData | grp_AdapterInfo;
    // Shares its name with the provider record; the second argument to allocate tells the two
    // apart.
    Group* g = allocate("G", true);
    g->subscription = subscription;
    // One to three bytes left at the end cannot form a header and are ignored.
    while (size >= 4) {
        uint16_t type, len;
        // Copied with memcpy because data may be unaligned; the fields are in host byte order.
        std::memcpy(&type, data, 2);
        std::memcpy(&len, data + 2, 2);
        data += 4;
        size -= 4;
        // A length beyond the input is cut to what remains: from 10 bytes with a stated length of
        // 100, 6 follow the header, so len becomes 6 and the loop then ends.
        if (len > size) len = static_cast<uint16_t>(size);
        const Bytes body(data, data + len);
        data += len;
        size -= len;
        // The results start afresh for each message and are not looked at, so decoding goes on
        // after an error, on the state that earlier messages left.
        bool stop = false;
        du_di_rc_t rc = DU_DI_OK;
        int err = 0;
        handle(type, body, stop, rc, err);
    }
    return 0;
}
