// The group table and the provider requests: join, state change, provider
// message, leave, expel, attribute change, vote and goodbye.
#include <cstdlib>
#include <cstring>

#include "grs_internal.h"

namespace grs {

// Keeps the token-indexed records of group memberships and turns each provider call into one
// message written to the daemon. An entry point takes a Guard, checks the request against the
// record's flags and the connection's supported version, lays out a body at fixed offsets and
// hands it to write_msg. Join takes a record from allocate; the later requests find theirs by
// token through snapshot, and those that start a protocol go through member_checks, proto_body and
// submit. All of them share the table and connection in st(). Records live in blocks that are not
// given back, so a record moves between its slot and the free list while its address and token
// stay the same.
void Group::clear() {
    const int t = token;
    std::unique_ptr<du_di_group_attributes_t> keep = std::move(attrs);
    std::string kn = std::move(attr_name), ks = std::move(attr_src);
    const bool kh = have_attrs;
    // The record is rebuilt in place because the slots, the free list and callers hold its
    // address. Every member goes back to its declared default, so a newly added field is reset
    // here without further code, and one that must survive has to be saved above.
    this->~Group();
    new (this) Group();
    token = t;
    attrs = std::move(keep);
    attr_name = std::move(kn);
    attr_src = std::move(ks);
    have_attrs = kh;
    if (attrs) {
        // Moving a std::string may move its characters, as short ones are stored inside the
        // object, so the pointers in the attributes record must be set again.
        attrs->gs_group_name = attr_name.c_str();
        attrs->gs_source_group_name = attr_src.c_str();
    }
}

// Returns null for a token out of range and also for a record that has been released, since
// release empties the slot. With one block of four records, tokens 0 to 3 are in range and 4 is
// not.
Group* lookup(du_di_token_t t) {
    Table& tb = st().table;
    if (t < 0 || t >= tb.number_of_groups) return nullptr;
    return tb.slots[static_cast<size_t>(t)];
}

namespace {

void put_free(Group* g, bool at_head) {
    Table& tb = st().table;
    // Must come before clear(), which would empty the queue without adjusting the table-wide
    // kept_bytes.
    drop_kept(g);
    g->clear();
    if (at_head) {
        g->reusable = true;
        tb.free_list.insert(tb.free_list.begin(), g);
    } else {
        tb.free_list.push_back(g);
    }
}

// Takes the record out of the table.  While its notifications are being
// delivered (thread-safe build: the callback runs with the lock let go, its
// notification pointing into the record), it is cleared only when that
// delivery is done; what was kept for it is not delivered.
void release(Group* g, bool at_head) {
    // The slot is emptied at once, even when clearing is put off, so lookup stops finding the
    // token from here on.
    st().table.slots[static_cast<size_t>(g->token)] = nullptr;
    if (g->delivering) {
        g->free_when_delivered = at_head ? 1 : 2;
        return;
    }
    put_free(g, at_head);
}

}  // namespace

// put_free resets free_when_delivered through clear(), so a second call for the same record does
// nothing.
void delivered(Group* g) {
    if (g->free_when_delivered != 0 && !g->delivering) put_free(g, g->free_when_delivered == 1);
}

// Goes to the tail of the free list, so the token is handed out again only after those already
// waiting there.
void free_one(Group* g) { release(g, false); }

// Each record goes in at the head, so tokens 0, 1, 2, 3 end up listed as 3, 2, 1, 0, ahead of
// those that were free before. Records being delivered join the list later, through delivered().
void free_all() {
    Table& tb = st().table;
    for (size_t t = 0; t < tb.slots.size(); ++t) {
        if (tb.slots[t] != nullptr) release(tb.slots[t], true);
    }
}

// Takes the head of the free list. When the list is empty it first reclaims the reusable record of
// the same kind with the lowest check point, and only then adds four new records. Returns null
// when the block cannot be allocated.
Group* allocate(const char* name, bool subscriber) {
    Table& tb = st().table;
    if (tb.free_list.empty()) {
        Group* oldest = nullptr;
        for (Group* g : tb.slots)
            if (g != nullptr && g->reusable && g->subscriber == subscriber &&
                (oldest == nullptr || g->last_check_point < oldest->last_check_point))
                oldest = g;
        if (oldest != nullptr) free_one(oldest);
    }
    // Tested again because there may have been nothing to reclaim, or the reclaimed record is
    // still delivering and free_one only marked it for later.
    if (tb.free_list.empty()) {
        std::unique_ptr<Group[]> block(new (std::nothrow) Group[4]);
        if (!block) return nullptr;
        // slots and number_of_groups grow together; lookup tests only the latter before it
        // indexes. The new slots stay null until their records are handed out.
        tb.slots.resize(static_cast<size_t>(tb.number_of_groups) + 4, nullptr);
        for (int i = 0; i < 4; ++i) {
            Group& g = block[static_cast<size_t>(i)];
            g.token = tb.number_of_groups + i;
            g.provider.gs_provider_id = -2;
            tb.free_list.push_back(&g);
        }
        tb.number_of_groups += 4;
        tb.blocks.push_back(std::move(block));
    }
    Group* g = tb.free_list.front();
    tb.free_list.erase(tb.free_list.begin());
    tb.slots[static_cast<size_t>(g->token)] = g;
    std::memset(g->name, 0, sizeof g->name);
    // Copies at most 32 bytes into the zeroed 33-byte array, so a name of full length is still
    // terminated and mark_older can compare all 32 bytes.
    if (name != nullptr) std::memcpy(g->name, name, strnlen(name, kNameLen));
    g->provider.gs_provider_id = -2;
    // Replaces the default grp_NotInGroup, so snapshot accepts the token, but member_checks
    // answers DU_DI_NOT_A_MEMBER until grp_Inserted is set.
    g->flags = grp_InsertPending | grp_RequestSubmitted;
    g->reusable = false;
    g->subscriber = subscriber;
    g->last_check_point = 0x7fffffff;
    dbg(8, "allocated token %d for \"%.32s\"", g->token, g->name);
    return g;
}

namespace {
// Subscriptions and providers draw from separate counters, so check points are comparable only
// between records of the same kind. The first draw gives 1.
uint32_t draw(bool subscriber) { return ++st().table.seq[subscriber ? 0 : 1]; }
}  // namespace

// Leaves the record in its slot: lookup still finds it, while snapshot refuses it. The number
// drawn dates it, so that allocate can take the oldest first. Passing false does not withdraw a
// reusable mark set earlier.
void lazy_free(Group* g, bool reusable) {
    g->flags |= grp_NotInGroup;
    g->last_check_point = draw(g->subscriber);
    if (reusable) g->reusable = true;
}

// Makes records of the same name and kind that have left their group available to allocate, once
// they are far enough behind g. Those marked in one call share one check point, and allocate then
// prefers the lowest token among them.
void mark_older(Group* g) {
    const uint32_t drawn = draw(g->subscriber);
    for (Group* o : st().table.slots) {
        if (o == nullptr || o == g || o->subscriber != g->subscriber) continue;
        if (std::memcmp(o->name, g->name, kNameLen) != 0) continue;
        if (!(o->flags & grp_NotInGroup) || o->reusable) continue;
        // For subscriptions the check points must differ by more than 4: with g at 10, a record at
        // 5 is older and one at 6 is not. The second comparison is needed because the subtraction
        // is unsigned: 3 - 5 wraps to a huge value. Providers compare protocol sequence numbers
        // instead, where 7 against 4 counts as older and 7 against 5 does not.
        const bool older = g->subscriber ? g->last_check_point - o->last_check_point > 4 &&
                                               g->last_check_point > o->last_check_point
                                         : g->current.seq - o->current.seq > 2;
        if (older) {
            o->reusable = true;
            o->last_check_point = drawn;
        }
    }
}

// g is set even when the result is false, and may then be null or a record that is no longer
// usable, so callers must go by the result.
bool snapshot(du_di_token_t t, Group*& g) {
    g = lookup(t);
    return g != nullptr && !(g->flags & (grp_DeletePending | grp_NotInGroup | grp_SaidGoodbye));
}

namespace {

bool valid_phases(int p) { return p == DU_DI_1_PHASE || p == DU_DI_N_PHASE; }

// Checks 1 to 6 common to the member requests; DU_DI_OK to go on.
du_di_rc_t member_checks(du_di_token_t t, int num_phases, Group*& g, int min_version = 0,
                         const char* feature = nullptr, int version_msg = 21) {
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    // A min_version of 0 skips this test, for requests that have no version requirement.
    if (min_version > 0 && st().conn.supp_version < min_version) {
        if (version_msg == 21)
            msg(21, feature);
        else
            msg(version_msg);
        return DU_DI_NOT_SUPPORTED;
    }
    if (!snapshot(t, g)) {
        msg(14, t);
        return DU_DI_BAD_MEMBER_TOKEN;
    }
    if (!(g->flags & grp_Inserted)) return DU_DI_NOT_A_MEMBER;
    // One protocol at a time per membership: a request is refused while an earlier one is
    // outstanding or a vote is running. This and the refusal above return without a catalogue
    // message.
    if (g->flags & (grp_RequestSubmitted | grp_InVotingProtocol)) return DU_DI_COLLIDE;
    if (!valid_phases(num_phases)) {
        msg(9);
        return DU_DI_BAD_PARAMETER;
    }
    return DU_DI_OK;
}

// Fills the 24 bytes that protocol requests share; their own fields start at 24. Bytes 22 and 23
// stay zero here, and du_di_change_attributes puts a flag there. The size must be at least 24.
Bytes proto_body(size_t size, const Group& g, int num_phases, uint16_t time_limit) {
    Bytes b(size, 0);
    put32(b, 0, static_cast<uint32_t>(g.token));
    put_token(b, 4, g.current);
    put32(b, 12, static_cast<uint32_t>(g.provider.gs_provider_id));
    put32(b, 16, static_cast<uint32_t>(num_phases));
    put16(b, 20, time_limit);
    return b;
}

// On success grp_RequestSubmitted stays set, which makes member_checks answer DU_DI_COLLIDE to the
// next request. It is taken back when the write fails, or the member could not try again.
du_di_rc_t submit(Group* g, uint16_t type, const Bytes& b) {
    g->flags |= grp_RequestSubmitted;
    if (write_msg(type, b) == static_cast<long>(b.size())) return DU_DI_OK;
    g->flags &= ~grp_RequestSubmitted;
    return DU_DI_NOT_OK;
}

// Bodies that the 16-bit length cannot carry are refused whole, never cut.
bool too_long(size_t body) {
    if (body <= kMaxBody) return false;
    msg(21, "a request body longer than 65535 bytes");
    return true;
}

bool is_one_of(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

du_di_rc_t check_attributes(const du_di_group_attributes_t& a, bool join) {
    const int version = st().conn.supp_version;
    // Only the low three bits may be set, so 0 to 7 pass; the unsigned cast keeps the test bitwise
    // for negative values too. The deactivate-on-failure bit needs version 3, and that is tested
    // for a join only.
    if ((static_cast<uint32_t>(a.gs_batch_control) & ~7u) ||
        (join && (a.gs_batch_control & DU_DI_DEACTIVATE_ON_FAILURE) && version < 3)) {
        msg(8);
        return DU_DI_BAD_GROUP_ATTRIBUTES;
    }
    if (!valid_phases(a.gs_num_phases)) {
        msg(9);
        return DU_DI_BAD_GROUP_ATTRIBUTES;
    }
    // The reflection phases matter only when a source group is named, so without one any value is
    // accepted.
    if (join && a.gs_source_group_name != nullptr && a.gs_source_group_name[0] != '\0' &&
        !valid_phases(a.gs_source_reflection_num_phases)) {
        msg(10);
        return DU_DI_BAD_GROUP_ATTRIBUTES;
    }
    if (a.gs_group_default_vote != DU_DI_VOTE_APPROVE &&
        a.gs_group_default_vote != DU_DI_VOTE_REJECT) {
        msg(11);
        return DU_DI_BAD_GROUP_ATTRIBUTES;
    }
    // The cast turns negative values into large ones, so one comparison admits exactly 0 to 3.
    if (static_cast<uint32_t>(a.gs_merge_control) > 3) {
        msg(21, "Merge control value above DU_DI_LAST_MERGE_TYPE");
        return DU_DI_BAD_GROUP_ATTRIBUTES;
    }
    return DU_DI_OK;
}

}  // namespace

}  // namespace grs

using namespace grs;

extern "C" {

du_di_rc_t du_di_join(du_di_token_t* provider_token, const du_di_proposal_info_t* info) {
    Guard api_guard;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    if (info == nullptr || info->_gs_join_request.gs_group_attributes == nullptr) {
        msg(22, "");
        return DU_DI_INVALID_GROUP;
    }
    const du_di_join_request_t& j = info->_gs_join_request;
    const du_di_group_attributes_t& a = *j.gs_group_attributes;
    // A null merge callback is accepted only when merges are to dissolve the group.
    if (j.gs_merge_callback == nullptr && a.gs_merge_control != DU_DI_DISSOLVE_MERGE) {
        msg(7);
        return DU_DI_BAD_PARAMETER;
    }
    if (du_di_rc_t rc = check_attributes(a, true); rc != DU_DI_OK) return rc;
    // A daemon at version 1 takes names of up to 16 bytes, later ones 32. The same limit governs
    // the source name and the writing of both.
    const int limit = st().conn.supp_version == 1 ? 16 : 32;
    const char* name = a.gs_group_name;
    if (name == nullptr || name[0] == '\0') {
        msg(22, "");
        return DU_DI_INVALID_GROUP;
    }
    if (std::strlen(name) > static_cast<size_t>(limit)) {
        msg(12, name, limit);
        return DU_DI_NAME_TOO_LONG;
    }
    const char* src = a.gs_source_group_name;
    const bool has_src = src != nullptr && src[0] != '\0';
    // This pairing of source name and client version does two things: it admits the three css
    // membership names that are otherwise reserved, and it keeps the source name out of the
    // message.
    const bool raw_switch =
        has_src && std::strcmp(src, "cssRawMembership") == 0 && a.gs_client_version == 2259;
    if ((std::strcmp(name, "hagsglsm_cfg") == 0 && a.gs_client_version != 2259) ||
        (is_one_of(name, {"cssMembership", "css1Membership", "cssAllMembership"}) && !raw_switch) ||
        is_one_of(name, {"ml0Membership", "HostMembership", "enMembership", "trMembership",
                         "fddiMembership", "rs232Membership", "tmscsiMembership", "slipMembership",
                         "atmMembership", "myriMembership", "cssRawMembership", "css1RawMembership",
                         "allAdapterMembership"})) {
        msg(22, name);
        return DU_DI_INVALID_GROUP;
    }
    if (has_src) {
        if (std::strlen(src) > static_cast<size_t>(limit)) {
            msg(24, src, limit);
            return DU_DI_NAME_TOO_LONG;
        }
        if (std::strcmp(src, name) == 0) {
            msg(23, name);
            return DU_DI_INVALID_SOURCE_GROUP;
        }
        if (std::strcmp(src, "enMembership") == 0) {
            msg(23, src);
            return DU_DI_INVALID_SOURCE_GROUP;
        }
        if (is_one_of(src, {"cssRawMembership", "css1RawMembership"}) && !raw_switch) {
            msg(23, src);
            return DU_DI_INVALID_GROUP;
        }
        if (is_one_of(src, {"HostMembership", "myriMembership", "trMembership", "fddiMembership",
                            "rs232Membership", "tmscsiMembership", "slipMembership",
                            "atmMembership", "allAdapterMembership"})) {
            msg(23, src);
            return DU_DI_INVALID_SOURCE_GROUP;
        }
    }
    // A record is taken only after all the checks, so a refused join uses up no token.
    Group* g = allocate(name, false);
    if (g == nullptr) {
        msg(6);
        return DU_DI_NO_MEMORY;
    }
    // Stored before the write, so after DU_DI_NOT_OK the caller's variable holds a token whose
    // slot is empty again.
    if (provider_token != nullptr) *provider_token = g->token;
    dbg(4, "join of \"%s\" has token %d", name, g->token);
    // Missing callbacks are reported but do not stop the join.
    if (j.gs_n_phase_protocol_callback == nullptr) msg(33);
    if (j.gs_protocol_approved_callback == nullptr) msg(34);
    if (j.gs_protocol_rejected_callback == nullptr) msg(35);
    if (j.gs_announcement_callback == nullptr) msg(36);
    g->n_phase = j.gs_n_phase_protocol_callback;
    g->approved = j.gs_protocol_approved_callback;
    g->rejected = j.gs_protocol_rejected_callback;
    g->announcement = j.gs_announcement_callback;
    g->merge = j.gs_merge_callback;
    g->batch = a.gs_batch_control;
    Bytes b(kJoin, 0);
    put32(b, 0, static_cast<uint32_t>(g->token));
    put_gattr(b, 4, a, nullptr, nullptr);
    // The attribute block takes bytes 4 to 87, with the group name at 24 and the source name at
    // 56, 32 bytes each. The instance number follows at 88 and the local name at 90 to 121; the
    // last two of the 124 bytes stay zero.
    put_name(b, 4 + 20, name, static_cast<size_t>(limit));
    if (has_src && !raw_switch) put_name(b, 4 + 52, src, static_cast<size_t>(limit));
    put16(b, 88, static_cast<uint16_t>(j.gs_provider_instance));
    put_name(b, 90, j.gs_provider_local_name, kNameLen);
    if (write_msg(GRS_JOIN_MSG, b) != static_cast<long>(kJoin)) {
        // Gives the record back, since no join is under way for it.
        free_one(g);
        return DU_DI_NOT_OK;
    }
    return DU_DI_OK;
}

namespace {

// A protocol that carries one value: its length at 24 and its bytes from 28,
// in a body of `fixed` bytes and the value.  A value without bytes or of no
// positive length goes as an empty one.
du_di_rc_t submit_value(du_di_token_t t, int num_phases, uint16_t time_limit, int length,
                        const char* value, size_t fixed, uint16_t type) {
    Group* g = nullptr;
    if (du_di_rc_t rc = member_checks(t, num_phases, g); rc != DU_DI_OK) return rc;
    const size_t l = length > 0 && value != nullptr ? static_cast<size_t>(length) : 0;
    // Checked before the body is built, with the fixed part counted in: for a fixed part of 28,
    // the longest value is 65507 bytes.
    if (too_long(fixed + l)) return DU_DI_BAD_PARAMETER;
    Bytes b = proto_body(fixed + l, *g, num_phases, time_limit);
    put32(b, 24, static_cast<uint32_t>(l));
    if (l > 0) std::memcpy(&b[28], value, l);
    return submit(g, type, b);
}

}  // namespace

du_di_rc_t du_di_change_state_value(du_di_token_t t, const du_di_proposal_info_t* info) {
    Guard api_guard;
    // Tested before member_checks, so a null info gives DU_DI_BAD_PARAMETER even when the library
    // is not initialized. The other member requests do the same.
    if (info == nullptr) return DU_DI_BAD_PARAMETER;
    const auto& r = info->_gs_state_change_request;
    // The fixed part is 32 although the value starts at 28, so four zero bytes follow it: a
    // 10-byte state makes a body of 42. A provider message has a fixed part of 28 and ends with
    // its last byte, at 38.
    return submit_value(t, r.gs_num_phases, r.gs_time_limit, r.gs_new_state.gs_length,
                        r.gs_new_state.gs_state, 32, GRS_CHANGE_STATE_MSG);
}

du_di_rc_t du_di_send_message(du_di_token_t t, const du_di_proposal_info_t* info) {
    Guard api_guard;
    if (info == nullptr) return DU_DI_BAD_PARAMETER;
    const auto& r = info->_gs_message_request;
    return submit_value(t, r.gs_num_phases, r.gs_time_limit, r.gs_message.gs_length,
                        r.gs_message.gs_message, 28, GRS_PROVIDER_MSG_MSG);
}

du_di_rc_t du_di_leave(du_di_token_t t, const du_di_proposal_info_t* info) {
    Guard api_guard;
    Group* g = nullptr;
    if (info == nullptr) return DU_DI_BAD_PARAMETER;
    const auto& r = info->_gs_leave_request;
    if (du_di_rc_t rc = member_checks(t, r.gs_num_phases, g); rc != DU_DI_OK) return rc;
    Bytes b = proto_body(28, *g, r.gs_num_phases, r.gs_time_limit);
    put32(b, 24, r.gs_leave_code);
    return submit(g, GRS_LEAVE_MSG, b);
}

du_di_rc_t du_di_expel(du_di_token_t t, const du_di_proposal_info_t* info) {
    Guard api_guard;
    Group* g = nullptr;
    if (info == nullptr) return DU_DI_BAD_PARAMETER;
    const auto& r = info->_gs_expel_request;
    if (du_di_rc_t rc = member_checks(t, r.gs_num_phases, g, 2, "Interface du_di_expel()");
        rc != DU_DI_OK)
        return rc;
    // A one-phase expel may name deactivate phase 0 or 1; with n phases any value that is not
    // negative passes.
    if (r.gs_deactivate_phase < 0 ||
        (r.gs_num_phases == DU_DI_1_PHASE && r.gs_deactivate_phase > 1)) {
        msg(25);
        return DU_DI_INVALID_DEACTIVATE_PHASE;
    }
    // A null list counts as empty whatever gs_count says. Refusing n below 1 also protects the n -
    // 1 in the size below, which would wrap.
    const unsigned n = r.gs_expel_list.gs_providers != nullptr ? r.gs_expel_list.gs_count : 0;
    if (n < 1) {
        msg(27);
        return DU_DI_BAD_PARAMETER;
    }
    const du_di_provider_t* p = r.gs_expel_list.gs_providers;
    // Compares each pair by provider id alone; the instance and node numbers serve only the
    // message.
    for (unsigned i = 0; i < n; ++i)
        for (unsigned k = i + 1; k < n; ++k)
            if (p[i].gs_provider_id == p[k].gs_provider_id) {
                msg(28, static_cast<int>(p[i]._gs_provider_info._gs_instance_number),
                    static_cast<int>(p[i]._gs_provider_info._gs_node_number));
                return DU_DI_PROVIDER_APPEARS_TWICE;
            }
    // A deactivate flag longer than 256 bytes is cut to 256, not refused.
    const size_t f = r.gs_deactivate_flag != nullptr ? strnlen(r.gs_deactivate_flag, kMaxFlag) : 0;
    // n is bounded first, to at most 16383, so that the multiplication in the size cannot
    // overflow.
    if (n > kMaxBody / 4 || too_long(44 + 4 * (static_cast<size_t>(n) - 1) + f))
        return DU_DI_BAD_PARAMETER;
    // With two providers and a 3-byte flag the body is 44 + 4 + 3 = 51 bytes: ids at 32 and 36,
    // the flag's length at 40, the flag at 44 to 46 and four zero bytes after it.
    Bytes b =
        proto_body(44 + 4 * (static_cast<size_t>(n) - 1) + f, *g, r.gs_num_phases, r.gs_time_limit);
    put32(b, 24, static_cast<uint32_t>(r.gs_deactivate_phase));
    put32(b, 28, n);
    for (unsigned i = 0; i < n; ++i)
        put32(b, 32 + 4 * i, static_cast<uint32_t>(p[i].gs_provider_id));
    const size_t at = 32 + 4 * static_cast<size_t>(n);
    put32(b, at, static_cast<uint32_t>(f));
    if (f > 0) std::memcpy(&b[at + 4], r.gs_deactivate_flag, f);
    return submit(g, GRS_EXPEL_MSG, b);
}

du_di_rc_t du_di_change_attributes(du_di_token_t t, const du_di_proposal_info_t* info) {
    Guard api_guard;
    Group* g = nullptr;
    if (info == nullptr) return DU_DI_BAD_PARAMETER;
    const auto& r = info->_gs_attribute_change_request;
    if (du_di_rc_t rc =
            member_checks(t, r.gs_num_phases, g, 4, "Interface du_di_change_attributes()");
        rc != DU_DI_OK)
        return rc;
    if (r.gs_group_attributes == nullptr) {
        msg(9);
        return DU_DI_BAD_GROUP_ATTRIBUTES;
    }
    const du_di_group_attributes_t& a = *r.gs_group_attributes;
    if (du_di_rc_t rc = check_attributes(a, false); rc != DU_DI_OK) return rc;
    g->pending_batch = a.gs_batch_control;
    // Names cannot be changed by this request: null or empty ones pass, anything else is refused.
    if ((a.gs_group_name != nullptr && a.gs_group_name[0] != '\0') ||
        (a.gs_source_group_name != nullptr && a.gs_source_group_name[0] != '\0')) {
        msg(22, "");
        return DU_DI_INVALID_GROUP;
    }
    Bytes b = proto_body(kChangeAttr, *g, r.gs_num_phases, r.gs_time_limit);
    // Reflection phases out of range are not an error here; the flag at 22 tells the daemon
    // whether the value is valid.
    const bool src_valid = valid_phases(a.gs_source_reflection_num_phases);
    put16(b, 22, src_valid ? 1 : 0);
    put_gattr(b, 24, a, nullptr, nullptr);
    return submit(g, GRS_CHANGE_ATTRIBUTES_MSG, b);
}

du_di_rc_t du_di_vote(du_di_token_t t, du_di_vote_value_t vote, const du_di_state_value_t* state,
                      const du_di_provider_message_t* message, du_di_vote_value_t default_vote) {
    Guard api_guard;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    Group* g = nullptr;
    if (!snapshot(t, g)) {
        msg(14, t);
        return DU_DI_BAD_MEMBER_TOKEN;
    }
    // Both flags are needed: a protocol must be running and this member's vote still be owed. A
    // second vote in the same phase fails here, because the first one cleared grp_VoteRequired.
    if ((g->flags & (grp_InVotingProtocol | grp_VoteRequired)) !=
        (grp_InVotingProtocol | grp_VoteRequired)) {
        msg(15);
        return DU_DI_VOTE_NOT_EXPECTED;
    }
    if (vote < DU_DI_VOTE_APPROVE || vote > DU_DI_VOTE_REJECT) {
        msg(18);
        return DU_DI_BAD_PARAMETER;
    }
    if (static_cast<uint32_t>(default_vote) > 3) {
        msg(19);
        return DU_DI_BAD_PARAMETER;
    }
    // The state and the message are both optional. A null record, null bytes or a length that is
    // not positive counts as zero bytes.
    const size_t s = state != nullptr && state->gs_state != nullptr && state->gs_length > 0
                         ? static_cast<size_t>(state->gs_length)
                         : 0;
    const size_t m = message != nullptr && message->gs_message != nullptr && message->gs_length > 0
                         ? static_cast<size_t>(message->gs_length)
                         : 0;
    if (too_long(32 + s + m)) return DU_DI_BAD_PARAMETER;
    Bytes b(32 + s + m, 0);
    put32(b, 0, static_cast<uint32_t>(t));
    // Sends the transient protocol token, where proto_body sends the current one.
    put_token(b, 4, g->transient);
    put32(b, 12, static_cast<uint32_t>(g->provider.gs_provider_id));
    put32(b, 16, static_cast<uint32_t>(vote));
    put32(b, 20, static_cast<uint32_t>(default_vote));
    put32(b, 24, static_cast<uint32_t>(s));
    if (s > 0) std::memcpy(&b[28], state->gs_state, s);
    // The message's position shifts with the state and nothing is padded: with a 5-byte state and
    // a 3-byte message, the length is at 33, the bytes are at 37 and the body is 40 long.
    put32(b, 28 + s, static_cast<uint32_t>(m));
    if (m > 0) std::memcpy(&b[32 + s], message->gs_message, m);
    if (write_msg(GRS_VOTE_MSG, b) != static_cast<long>(b.size())) return DU_DI_NOT_OK;
    // Cleared only after a complete write, so a vote that could not be sent is still owed.
    g->flags &= ~grp_VoteRequired;
    return DU_DI_OK;
}

// Does not go through member_checks, so an outstanding request or a running vote does not hold it
// back.
du_di_rc_t du_di_goodbye(du_di_token_t t) {
    Guard api_guard;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    if (st().conn.supp_version < 4) {
        msg(30);
        return DU_DI_NOT_SUPPORTED;
    }
    Group* g = nullptr;
    if (!snapshot(t, g)) {
        msg(14, t);
        return DU_DI_BAD_MEMBER_TOKEN;
    }
    if (!(g->flags & grp_CanUseGoodbye)) {
        msg(31);
        return DU_DI_BACKLEVEL_PROVIDERS;
    }
    Bytes b(4, 0);
    put32(b, 0, static_cast<uint32_t>(t));
    if (write_msg(GRS_GOODBYE_MSG, b) != 4) return DU_DI_NOT_OK;
    // The record stays in the table, dated but not made reusable; mark_older can release it for
    // reuse later.
    lazy_free(g, false);
    g->provider.gs_provider_id = -2;
    // Assigned rather than added, which drops membership and any request or vote in progress.
    // Later calls with this token fail in snapshot with DU_DI_BAD_MEMBER_TOKEN.
    g->flags = grp_NotInGroup | grp_SaidGoodbye;
    return DU_DI_OK;
}

// Copies the record, then gives the target its own copies of the two names, so it can outlive the
// source. The names come from malloc and the caller must free them; names the target held before
// are overwritten, not freed.
void du_di_copy_group_attributes(du_di_group_attributes_t* to,
                                 const du_di_group_attributes_t* from) {
    if (to == nullptr || from == nullptr) return;
    *to = *from;
    auto dup = [](const char* s) -> const char* {
        if (s == nullptr) return nullptr;
        const size_t l = std::strlen(s);
        char* c = static_cast<char*>(std::malloc(l + 1));
        // When malloc fails the name is left null, and the caller is not told otherwise.
        if (c != nullptr) std::memcpy(c, s, l + 1);
        return c;
    };
    to->gs_group_name = dup(from->gs_group_name);
    to->gs_source_group_name = dup(from->gs_source_group_name);
}

}  // extern "C"
