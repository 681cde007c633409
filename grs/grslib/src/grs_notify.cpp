// Notification handling: the daemon's messages turned into the interface's
// notifications, the group records kept up to date, the callbacks called.
// Every count and length read from a body is checked against what is left
// of it before anything is read or allocated for it.
#include <cstring>

#include "grs_internal.h"

namespace grs {

namespace {

// A bounded view over one field's payload or a body.
struct Cursor {
    // Bytes not yet consumed start at p and number left; the two move together in take(), so p +
    // left stays at the end of the view.
    const uint8_t* p;
    size_t left;
    // On failure neither the cursor nor out changes, so a caller may use out only after a true
    // result. A take of 0 bytes succeeds even at the end of the view.
    bool take(size_t n, const uint8_t*& out) {
        if (n > left) return false;
        out = p;
        p += n;
        left -= n;
        return true;
    }
    bool u32(uint32_t& v) {
        const uint8_t* q;
        if (!take(4, q)) return false;
        v = get32(q);
        return true;
    }
};

// n entries of `each` bytes fit into `left` (no overflow).
bool fits(uint32_t n, size_t each, size_t left) { return each == 0 || n <= left / each; }

// The caller has already checked that 4 * n bytes are readable at p. The resize may move the
// array, so gs_providers is set again after it; notifications point at k.m, whose address stays
// the same.
void keep_members(KeptMembers& k, uint32_t n, const uint8_t* p) {
    k.v.resize(n);
    for (uint32_t i = 0; i < n; ++i) k.v[i].gs_provider_id = geti32(p + 4 * static_cast<size_t>(i));
    k.m.gs_count = n;
    k.m.gs_providers = k.v.data();
    k.have = true;
}

// n bytes kept with a NUL after them, for the interface's C strings.
char* keep_text(std::vector<char>& v, const uint8_t* p, uint32_t n) {
    // assign() drops the earlier text, so a pointer returned by a previous call for the same
    // vector no longer holds. With n = 0 the result is an empty string, not null.
    v.assign(p, p + n);
    v.push_back('\0');
    return v.data();
}

// gs_length counts the n bytes without the added NUL; the value may hold NULs of its own, so the
// length is what tells its end.
void keep_state(KeptState& k, uint32_t n, const uint8_t* p) {
    k.s.gs_length = static_cast<int>(n);
    k.s.gs_state = keep_text(k.v, p, n);
    k.have = true;
}

// Reads a count and that many 4-byte provider ids. The count is checked before the record is
// touched: with 12 bytes left, n = 3 passes and n = 4 is refused, and the list kept earlier stays
// as it was. The division in fits() also stops a huge n whose product 4 * n would wrap in a 32-bit
// size_t.
bool read_members(Cursor& c, KeptMembers& k) {
    uint32_t n;
    const uint8_t* q;
    if (!c.u32(n) || !fits(n, 4, c.left) || !c.take(4 * static_cast<size_t>(n), q)) return false;
    keep_members(k, n, q);
    return true;
}

// Reads a length and that many bytes. The length is capped at 0x7fffffff because gs_length is an
// int, and a larger value would not fit it. On failure the state kept before is unchanged.
bool read_state(Cursor& c, KeptState& k) {
    uint32_t n;
    const uint8_t* q;
    if (!c.u32(n) || n > 0x7fffffff || !c.take(n, q)) return false;
    keep_state(k, n, q);
    return true;
}

// Spreads the packed attributes into the interface's structure: ten 16-bit values at offsets 0 to
// 18, then two names at 20 and 52. The structure is allocated once and reused, so a pointer to it
// given out by proposal_fields() or apply_cached() keeps its address while the record holds it.
void set_attrs(Group& g, const uint8_t* p) {
    if (!g.attrs) g.attrs = std::make_unique<du_di_group_attributes_t>();
    du_di_group_attributes_t& a = *g.attrs;
    a.gs_version = static_cast<int16_t>(get16(p));
    a.gs_sizeof_group_attributes = static_cast<int16_t>(get16(p + 2));
    a.gs_client_version = static_cast<int16_t>(get16(p + 4));
    a.gs_batch_control = static_cast<du_di_batch_ctrl_t>(get16(p + 6));
    a.gs_num_phases = static_cast<du_di_num_phases_t>(get16(p + 8));
    a.gs_source_reflection_num_phases = static_cast<du_di_num_phases_t>(get16(p + 10));
    a.gs_group_default_vote = static_cast<du_di_vote_value_t>(get16(p + 12));
    a.gs_merge_control = static_cast<du_di_merge_ctrl_t>(get16(p + 14));
    a.gs_time_limit = get16(p + 16);
    a.gs_source_reflection_time_limit = get16(p + 18);
    g.attr_name = name32(p + 20);
    g.attr_src = name32(p + 52);
    // The name pointers are taken after both strings are assigned, since an assignment may move a
    // string's buffer.
    a.gs_group_name = g.attr_name.c_str();
    a.gs_source_group_name = g.attr_src.c_str();
    g.have_attrs = true;
}

// Decodes the proposal fields into the record and the proposal.
void proposal_fields(Group& g, Cursor c, du_di_proposal_t& pr) {
    // Fields follow each other with an 8-byte head whose first word is the id. The second word is
    // not used here: each case consumes what its own counts say, so a case must take its whole
    // field or the next head is read from the wrong place. Fewer than 8 bytes at the end are
    // ignored.
    while (c.left >= 8) {
        const uint8_t* h;
        c.take(8, h);
        const uint32_t id = get32(h);
        const uint8_t* q;
        bool ok = true;
        switch (id) {
            case F_TOKEN:
                ok = c.take(8, q);
                // The token goes to transient first; proposal() copies it to current when the
                // protocol ends in an approval or rejection, not during its voting phases.
                if (ok) g.transient = get_token(q);
                break;
            case F_PHASE:
                ok = c.take(4, q);
                if (ok) pr.gs_phase_info = {get16(q), get16(q + 2)};
                break;
            case F_PROPOSER:
                ok = c.take(4, q);
                if (ok) pr.gs_proposed_by.gs_provider_id = geti32(q);
                break;
            case F_WHATS:
                ok = c.take(4, q);
                if (ok) pr.gs_whats_changed = static_cast<du_di_updates_t>(get32(q));
                break;
            case F_LEVEL:
                ok = c.take(4, q);
                if (ok) {
                    g.lowest_daemon = get16(q);
                    g.lowest_client = get16(q + 2);
                }
                break;
            case F_CURRENT:
                ok = read_members(c, g.current_providers);
                if (ok) pr.gs_current_providers = &g.current_providers.m;
                break;
            case F_CHANGING:
                ok = read_members(c, g.changing_providers);
                if (ok) pr.gs_changing_providers = &g.changing_providers.m;
                break;
            case F_LEAVE: {
                uint32_t n;
                // Each entry is two 32-bit words, so n = 3 needs 24 bytes after the count. All of
                // them are checked before leave_v is resized.
                ok = c.u32(n) && fits(n, 8, c.left) && c.take(8 * static_cast<size_t>(n), q);
                if (ok) {
                    g.leave_v.resize(n);
                    for (uint32_t i = 0; i < n; ++i)
                        g.leave_v[i] = {get32(q + 8 * static_cast<size_t>(i)),
                                        get32(q + 8 * static_cast<size_t>(i) + 4)};
                    // Set after the resize, which may have moved the array. The flag lets a later
                    // notification refer to this value through apply_cached() without carrying it
                    // again.
                    g.leave = {n, g.leave_v.data()};
                    g.have_leave = true;
                    pr.gs_leave_info = &g.leave;
                }
                break;
            }
            case F_EXPEL: {
                uint32_t phase, f;
                // The flag's length is checked against int, the type it is stored in, and then
                // against the bytes left. The kept copy gets a NUL, so it can be read as a C
                // string.
                ok = c.u32(phase) && c.u32(f) && f <= 0x7fffffff && c.take(f, q);
                if (ok) {
                    g.expel = {static_cast<int>(phase), static_cast<int>(f),
                               keep_text(g.expel_flag, q, f)};
                    g.have_expel = true;
                    pr.gs_expel_info = &g.expel;
                }
                break;
            }
            case F_CUR_STATE:
                ok = read_state(c, g.current_state);
                if (ok) pr.gs_current_state_value = &g.current_state.s;
                break;
            case F_PROP_STATE:
                ok = read_state(c, g.proposed_state);
                if (ok) pr.gs_proposed_state_value = &g.proposed_state.s;
                break;
            case F_SRC_STATE:
                ok = read_state(c, g.source_state);
                if (ok) pr.gs_source_state_value = &g.source_state.s;
                break;
            case F_MESSAGE: {
                uint32_t n;
                ok = c.u32(n) && n <= 0x7fffffff && c.take(n, q);
                if (ok) {
                    // The text is copied into the record, so it stays in place while the callback
                    // runs. No flag marks it as kept, and apply_cached() has no case for it: a
                    // message reaches the callback only with the notification that carried it.
                    g.message = {static_cast<int>(n), keep_text(g.message_v, q, n)};
                    pr.gs_provider_message = &g.message;
                }
                break;
            }
            case F_ATTRS:
                ok = c.take(kGattr, q);
                if (ok) {
                    set_attrs(g, q);
                    pr.gs_new_group_attributes = g.attrs.get();
                }
                break;
            default:
                // An unknown id ends the decoding, as its size is not known to this loop. The
                // fields read before it stay in the record and in the proposal.
                dbg(8, "Bad Field ID ptr=%d endptr=%d, *ptr=%X", 0, static_cast<int>(c.left), id);
                return;
        }
        if (!ok) return;  // the body ends before the field does
    }
}

// Fills in fields the message names by bit instead of sending them, from what earlier
// notifications left in the record. A bit whose field was never kept leaves the pointer null. A
// bit for a field that came in this same message sets the same address again, so the new value
// stands.
void apply_cached(Group& g, uint32_t bits, du_di_proposal_t& pr) {
    // Tests the 17 bits from 1 to 65536 one by one; higher bits are not looked at. With bits = 5
    // the switch runs for 1 and for 4.
    for (uint32_t bit = 1; bit != 0 && bit <= 65536; bit <<= 1) {
        if (!(bits & bit)) continue;
        switch (bit) {
            case F_CURRENT:
                if (g.current_providers.have) pr.gs_current_providers = &g.current_providers.m;
                break;
            case F_CHANGING:
                if (g.changing_providers.have) pr.gs_changing_providers = &g.changing_providers.m;
                break;
            case F_LEAVE:
                if (g.have_leave) pr.gs_leave_info = &g.leave;
                break;
            case F_EXPEL:
                if (g.have_expel) pr.gs_expel_info = &g.expel;
                break;
            case F_CUR_STATE:
                if (g.current_state.have) pr.gs_current_state_value = &g.current_state.s;
                break;
            case F_PROP_STATE:
                if (g.proposed_state.have) pr.gs_proposed_state_value = &g.proposed_state.s;
                break;
            case F_SRC_STATE:
                if (g.source_state.have) pr.gs_source_state_value = &g.source_state.s;
                break;
            case F_ATTRS:
                if (g.have_attrs) pr.gs_new_group_attributes = g.attrs.get();
                break;
            default:
                std::printf("Unexpected Field ID bit = %d(%0X)\n", bit, bit);
                break;
        }
    }
}

// Tells whether this process's own provider is in the list. Both a missing list and an empty one
// give false.
bool own_in(const Group& g, const du_di_membership_t* m) {
    if (m == nullptr) return false;
    for (unsigned i = 0; i < m->gs_count; ++i)
        if (m->gs_providers[i].gs_provider_id == g.provider.gs_provider_id) return true;
    return false;
}

// Asks the dispatch call to return r with error number e. drain() and deliver_left() look at stop
// between notifications, so the one in hand is still finished or left by its own code.
void stop_with(bool& stop, du_di_rc_t& rc, int& err, du_di_rc_t r, int e = -1) {
    stop = true;
    rc = r;
    err = e;
}

// Handles the three proposal kinds: a voting phase, an approval and a rejection. The flags and the
// record are brought up to date before the callback, so calls made from inside it find the new
// state; freeing the record waits until after it. handle() has checked that the fixed header is
// there.
void proposal(Group* g, uint16_t kind, const Bytes& body) {
    const uint8_t* b = body.data();
    const int token = geti32(b + 4);
    const auto protocol = static_cast<du_di_request_t>(get32(b + 8));
    const auto summary = static_cast<du_di_summary_code_t>(get32(b + 12));
    const uint16_t time_limit = get16(b + 16);
    // Once goodbye was said, the notification is dropped before it changes any flag or kept field.
    if (g->flags & grp_SaidGoodbye) return;
    if (kind == DU_DI_N_PHASE_NOTIFICATION) {
        // A phase notification opens a vote. An approval or rejection ends the protocol and so
        // clears the voting flags along with the submitted one.
        g->flags &= ~grp_RequestSubmitted;
        g->flags |= grp_InVotingProtocol | grp_VoteRequired;
    } else {
        g->flags &= ~(grp_RequestSubmitted | grp_InVotingProtocol | grp_VoteRequired);
    }
    // Order matters: the fields in the message are stored first, then the bits at +24 add kept
    // ones. The proposal holds pointers into the group record, so the record must not be decoded
    // into again until the callback returns; the Delivery held by the caller sees to that.
    du_di_proposal_t pr{};
    proposal_fields(*g, Cursor{b + kProposalHdr, body.size() - kProposalHdr}, pr);
    apply_cached(*g, get32(b + 24), pr);
    // Both levels must be at least 4: 4 and 4 set the flag, 4 and 3 clear it. The levels are those
    // of the last level field read, which may have come with an earlier notification.
    if (g->lowest_daemon > 3 && g->lowest_client > 3)
        g->flags |= grp_CanUseGoodbye;
    else
        g->flags &= ~grp_CanUseGoodbye;
    const bool own_proposal = pr.gs_proposed_by.gs_provider_id == g->provider.gs_provider_id;
    bool release = false;
    if (kind == DU_DI_N_PHASE_NOTIFICATION) {
        // The insert-pending flag stays set here; it is cleared when the join is approved.
        if (protocol == DU_DI_JOIN && (g->flags & grp_InsertPending))
            g->provider = pr.gs_proposed_by;
        if (protocol == DU_DI_LEAVE &&
            pr.gs_proposed_by.gs_provider_id == g->provider.gs_provider_id) {
            // For the process's own leave this takes back the vote-required flag set above, and
            // marks the group as left before the callback sees the phase.
            g->flags &= ~(grp_Inserted | grp_VoteRequired);
            g->flags |= grp_NotInGroup;
        }
        du_di_n_phase_notification_t n{};
        n.gs_notification_type = DU_DI_N_PHASE_NOTIFICATION;
        n.gs_provider_token = token;
        n.gs_protocol_type = protocol;
        n.gs_summary_code = summary;
        n.gs_time_limit = time_limit;
        n.gs_proposal = &pr;
        if (g->n_phase != nullptr) {
            // The callback pointer is copied while the lock is held, because another thread may
            // change the record during the gap. The gap ends with this block, so the lock is held
            // again before the function returns.
            du_di_n_phase_cb_t* cb = g->n_phase;
            Unlocked gap;
            cb(&n);
        } else
            msg(33);
        return;
    }
    // Reached for an approval or rejection only: the protocol is over, and its token becomes the
    // group's current one.
    g->current = g->transient;
    const bool was_join = protocol == DU_DI_JOIN;
    if (kind == DU_DI_APPROVED_NOTIFICATION) {
        // An approved join moves the record from pending to inserted and takes the provider's
        // identity from the proposal.
        if (was_join && (g->flags & grp_InsertPending)) {
            g->provider = pr.gs_proposed_by;
            g->flags &= ~grp_InsertPending;
            g->flags |= grp_Inserted;
        }
        if (protocol == DU_DI_LEAVE &&
            pr.gs_proposed_by.gs_provider_id == g->provider.gs_provider_id) {
            g->flags &= ~grp_Inserted;
            g->flags |= grp_NotInGroup;
        }
        // When the approved expel or cast-out names this provider, the record has to go. It is
        // only marked here, since the proposal still points into it for the callback.
        if ((protocol == DU_DI_EXPEL || protocol == DU_DI_CAST_OUT) &&
            own_in(*g, pr.gs_changing_providers)) {
            g->flags |= grp_DeletePending;
            release = true;
        }
        // The requested batch setting takes effect with the approval; a rejected change leaves
        // batch as it was.
        if (protocol == DU_DI_GROUP_ATTRIBUTE_CHANGE) g->batch = g->pending_batch;
    } else {
        // A rejected join releases the record if this provider was in the list. A rejected
        // cast-out does so if the rejection was explicit or if the group does not batch leaves:
        // with DU_DI_BATCH_LEAVES set and no DU_DI_EXPLICIT_REJECT in the summary, the record
        // stays.
        if ((was_join || (protocol == DU_DI_CAST_OUT && ((summary & DU_DI_EXPLICIT_REJECT) ||
                                                         !(g->batch & DU_DI_BATCH_LEAVES)))) &&
            own_in(*g, pr.gs_changing_providers)) {
            g->flags |= grp_DeletePending;
            release = true;
        }
    }
    // One structure serves approval and rejection; gs_notification_type carries the kind that
    // came.
    du_di_approved_notification_t n{};
    n.gs_notification_type = static_cast<du_di_notification_type_t>(kind);
    n.gs_provider_token = token;
    n.gs_protocol_type = protocol;
    n.gs_summary_code = summary;
    n.gs_proposal = &pr;
    if (kind == DU_DI_APPROVED_NOTIFICATION) {
        if (g->approved != nullptr) {
            du_di_approved_cb_t* cb = g->approved;
            Unlocked gap;
            cb(&n);
        } else
            msg(34);
    } else {
        if (g->rejected != nullptr) {
            du_di_rejected_cb_t* cb = g->rejected;
            Unlocked gap;
            cb(&n);
        } else
            msg(35);
    }
    // The callback may have ended the connection.
    if (lookup(token) != g) return;
    if (was_join && own_proposal) mark_older(g);
    if (release) lazy_free(g, true);
}

// Passes on a list of providers without touching the record's own lists: the ids go into a local
// vector that lives until the callback has returned.
void announcement(Group* g, const Bytes& body) {
    const uint8_t* b = body.data();
    const int token = geti32(b + 4);
    if (g->flags & grp_SaidGoodbye) return;
    Cursor c{b + kAnnounceHdr, body.size() - kAnnounceHdr};
    uint32_t n = 0;
    const uint8_t* q = nullptr;
    std::vector<du_di_provider_t> v;
    if (c.u32(n)) {
        // Unlike read_members(), a count too large for the body is cut down, not refused. With 10
        // bytes left and n = 5, n becomes 2 and the last 2 bytes are ignored. A body without a
        // count gives an empty list.
        if (!fits(n, 4, c.left)) n = static_cast<uint32_t>(c.left / 4);
        c.take(4 * static_cast<size_t>(n), q);
        v.resize(n);
        for (uint32_t i = 0; i < n; ++i)
            v[i].gs_provider_id = geti32(q + 4 * static_cast<size_t>(i));
    }
    du_di_membership_t m{n, v.data()};
    du_di_announcement_notification_t a{};
    a.gs_notification_type = DU_DI_ANNOUNCEMENT_NOTIFICATION;
    a.gs_provider_token = token;
    a.gs_summary_code = static_cast<du_di_summary_code_t>(get32(b + 8));
    a.gs_announcement = &m;
    if (g->announcement != nullptr) {
        du_di_announcement_cb_t* cb = g->announcement;
        Unlocked gap;
        cb(&a);
    } else {
        msg(36);
    }
}

// The two go together: the special data points at the first block and the blocks at each other, so
// freeing one alone would leave pointers into freed memory.
void free_special(Group& g) {
    g.special.reset();
    g.blocks.clear();
}

// Decodes a subscription notification into the record, calls the callback, then sends the
// acknowledgement if the daemon asked for one. Freeing comes last, as the notification given to
// the callback points into the record.
void subscription(Group* g, const Bytes& body, bool& stop, du_di_rc_t& rc, int& err) {
    const uint8_t* b = body.data();
    const int token = geti32(b + 4);
    const uint32_t type = get32(b + 8);
    const ProtoToken ptok = get_token(b + 12);
    const bool ack = geti32(b + 20) != 0;
    if (g->flags & grp_UnSubscribed) {
        // The dispatch call is stopped with DU_DI_OK, so its caller sees no error. The body is not
        // decoded, and neither the callback nor an acknowledgement follows.
        stop_with(stop, rc, err, DU_DI_OK);
        return;
    }
    // Remembered in a local because the flag is cleared at once, while mark_older() has to wait
    // until after the callback.
    const bool first = (g->flags & grp_InsertPending) != 0;
    if (first) {
        g->flags &= ~(grp_InsertPending | grp_RequestSubmitted);
        g->flags |= grp_Subscribed;
    }
    du_di_subscription_notification_t n{};
    n.gs_notification_type = DU_DI_SUBSCRIPTION_NOTIFICATION;
    n.gs_subscriber_token = token;
    n.gs_subscription_type = static_cast<du_di_subscription_type_t>(type);
    const bool v10 = st().conn.compiled_version >= 10;
    const bool special_rec = (g->flags & grp_SpecialData) != 0;
    bool special_now = false;
    du_di_special_block_t* tail = nullptr;
    // Copies the entries into a block owned by the group and links it at the end of the chain: the
    // first block hangs from gs_special_data, each later one from the block before it. The links
    // point into the heap objects, so they hold when g->blocks grows. g->special must exist, which
    // is why callers test special_now.
    auto add_block = [&](uint32_t flag, int count, int each, const uint8_t* data) -> SpecialBlock* {
        auto blk = std::make_unique<SpecialBlock>();
        blk->entries.assign(data, data + static_cast<size_t>(count) * static_cast<size_t>(each));
        blk->b.gs_special_flag = flag;
        blk->b.gs_special_num_entries = count;
        blk->b.gs_special_length = each;
        blk->b.gs_special = blk->entries.data();
        if (tail != nullptr)
            tail->gs_next_special_block = &blk->b;
        else
            g->special->gs_special_data = &blk->b;
        tail = &blk->b;
        g->blocks.push_back(std::move(blk));
        return g->blocks.back().get();
    };
    Cursor c{b + kSubHdr, body.size() - kSubHdr};
    // Here the length in the head bounds each field. The inner cursor f sees that field's payload
    // alone, so a wrong count inside it cannot run into the next field, and unread bytes at its
    // end are skipped.
    while (c.left >= 8) {
        const uint8_t* h;
        c.take(8, h);
        const uint32_t id = get32(h);
        const int32_t len = geti32(h + 4);
        if (len < 0 || static_cast<size_t>(len) > c.left) break;  // longer than the body
        const uint8_t* payload;
        c.take(static_cast<size_t>(len), payload);
        Cursor f{payload, static_cast<size_t>(len)};
        bool ok = true;
        switch (id) {
            case F_CURRENT:
                ok = read_members(f, g->current_providers);
                if (ok) n.gs_full_membership = &g->current_providers.m;
                break;
            case F_CHANGING:
                ok = read_members(f, g->changing_providers);
                if (ok) n.gs_changing_membership = &g->changing_providers.m;
                break;
            case F_CUR_STATE:
                ok = read_state(f, g->current_state);
                if (ok) n.gs_state_value = &g->current_state.s;
                break;
            case F_SPECIAL: {
                uint32_t l, flag;
                ok = f.u32(l) && f.u32(flag);
                if (ok) {
                    // A later special field replaces the earlier one and its
                    // blocks: the new chain starts empty, and nothing of the
                    // notification points into the freed blocks.
                    free_special(*g);
                    tail = nullptr;
                    n.gs_reason_flags = nullptr;
                    g->special = std::make_unique<du_di_special_data_t>();
                    g->special->gs_length = static_cast<int>(l);
                    g->special->gs_flag = flag;
                    // The special data is handed over even if no block follows; leave and alias
                    // fields that come before this one add no block, since special_now is still
                    // false then.
                    n.gs_subscription_special_data = g->special.get();
                    special_now = true;
                }
                break;
            }
            case F_LEAVE: {
                uint32_t cnt;
                const uint8_t* q;
                ok = f.u32(cnt) && fits(cnt, 8, f.left) && f.take(8 * static_cast<size_t>(cnt), q);
                if (ok && special_now) {
                    // Only the first word of each 8-byte entry is kept. For cnt = 2, bytes 0 to 3
                    // and 8 to 11 become an array of 8 bytes. They are copied as they stand, not
                    // through get32().
                    Bytes reasons(4 * static_cast<size_t>(cnt));
                    for (uint32_t i = 0; i < cnt; ++i)
                        std::memcpy(&reasons[4 * static_cast<size_t>(i)],
                                    q + 8 * static_cast<size_t>(i), 4);
                    SpecialBlock* blk = add_block(DU_DI_ADAPTER_DEATH_ARRAY, static_cast<int>(cnt),
                                                  4, reasons.data());
                    // The reason flags point into the block just added and share its lifetime; a
                    // later special field that frees the block must therefore clear this pointer.
                    if (v10 && special_rec)
                        n.gs_reason_flags =
                            reinterpret_cast<du_di_adapter_death_t*>(blk->entries.data());
                }
                break;
            }
            case F_CUR_ALIAS:
            case F_CHG_ALIAS: {
                const uint8_t* q;
                ok = f.take(16, q);
                if (!ok) break;
                // The count and the entry size sit in the second half of a 16-byte head. Entries
                // must be 4 bytes wide and all present, otherwise the decoding ends with what was
                // read so far.
                const int32_t cnt = geti32(q + 8);
                const int32_t each = geti32(q + 12);
                const uint8_t* entries;
                ok = cnt >= 0 && each == 4 && fits(static_cast<uint32_t>(cnt), 4, f.left) &&
                     f.take(4 * static_cast<size_t>(cnt), entries);
                // Leaves the switch in two different cases: a bad field ends the loop at the test
                // below it, while a sound field without special data is passed over and the loop
                // goes on.
                if (!ok || !special_now) break;
                add_block(id == F_CUR_ALIAS ? DU_DI_CURRENT_ADAPTER_ALIAS_ARRAY
                                            : DU_DI_CHANGING_ADAPTER_ALIAS_ARRAY,
                          cnt, 4, entries);
                if (v10 && special_rec) {
                    auto& vec = id == F_CUR_ALIAS ? g->current_ip_v : g->changing_ip_v;
                    auto& mem = id == F_CUR_ALIAS ? g->current_ip : g->changing_ip;
                    // The elements are zeroed first, so the part of each address structure that
                    // ip4 does not cover holds no old data. The membership is set up after this
                    // because assign() may move the array.
                    vec.assign(static_cast<size_t>(cnt), du_di_ip_addr{});
                    for (int32_t i = 0; i < cnt; ++i)
                        vec[static_cast<size_t>(i)].ip4.s_addr =
                            get32(entries + 4 * static_cast<size_t>(i));
                    mem = {static_cast<unsigned>(cnt), vec.data()};
                    if (id == F_CUR_ALIAS)
                        n.gs_full_ip_membership = &mem;
                    else
                        n.gs_changing_ip_membership = &mem;
                }
                break;
            }
            default:
                dbg(8, "Bad Field ID in a subscription, *ptr=%X", id);
                // The length would allow skipping an unknown field, but the decoding ends here;
                // the callback still gets the fields read before it.
                ok = false;
                break;
        }
        if (!ok) break;
    }
    const bool dissolved = (type & DU_DI_SUBSCRIPTION_DISSOLVED) != 0;
    // Set before the callback, so that calls made from it find the group already marked; the
    // release itself is the last step.
    if (dissolved) g->flags |= grp_DeletePending;
    if (g->subscription != nullptr) {
        du_di_subscription_cb_t* cb = g->subscription;
        Unlocked gap;
        cb(&n);
    } else {
        msg(32);
    }
    if (lookup(token) != g) return;
    // Sent after the callback has returned, and not at all if the record left the table meanwhile.
    // The message is 12 bytes: the subscriber token at 0 and the protocol token, as received, at
    // 4.
    if (ack) {
        Bytes a(12, 0);
        put32(a, 0, static_cast<uint32_t>(token));
        put_token(a, 4, ptok);
        const long w = write_msg(GRS_MASTER_HOSTMBRSHIP_ACK, a);
        // A write cut off by EINTR or EAGAIN does not stop the dispatch call; any other error or a
        // short count does.
        if (w != 12 && !(w < 0 && (errno == EINTR || errno == EAGAIN))) {
            stop_with(stop, rc, err, DU_DI_NOT_OK, errno);
            return;
        }
    }
    if (first) mark_older(g);
    if (dissolved) lazy_free(g, true);
}

// Rebuilds the request that failed from the daemon's copy after the header and reports it with its
// error code. A copy too short for its request, or of an unknown type, is dropped without a
// callback.
void delayed_error(Group* g, const Bytes& body) {
    const uint8_t* b = body.data();
    du_di_delayed_error_notification_t n{};
    n.gs_notification_type = DU_DI_DELAYED_ERROR_NOTIFICATION;
    n.gs_request_token = geti32(b + 4);
    n.gs_protocol_type = static_cast<du_di_request_t>(get32(b + 8));
    n.gs_delayed_return_code = static_cast<du_di_rc_t>(get32(b + 12));
    // Cleared before the copy is examined, so the request counts as finished even when the
    // notification cannot be delivered.
    g->flags &= ~grp_RequestSubmitted;
    const uint8_t* e = b + kDelayedHdr;
    const size_t el = body.size() - kDelayedHdr;
    du_di_proposal_info_t info{};
    du_di_group_attributes_t attrs{};
    // These own what info points to. They are declared outside the switch because the callback
    // runs after it.
    std::string name, src, local, flag;
    std::vector<du_di_provider_t> list;
    // Reads the same layout as set_attrs() but into locals, so the attributes of a failed request
    // do not replace those kept for the group. The layout is 84 bytes long: in a join it starts at
    // 4 and the provider instance follows at 88.
    auto widen = [&](const uint8_t* p) {
        attrs.gs_version = static_cast<int16_t>(get16(p));
        attrs.gs_sizeof_group_attributes = static_cast<int16_t>(get16(p + 2));
        attrs.gs_client_version = static_cast<int16_t>(get16(p + 4));
        attrs.gs_batch_control = static_cast<du_di_batch_ctrl_t>(get16(p + 6));
        attrs.gs_num_phases = static_cast<du_di_num_phases_t>(get16(p + 8));
        attrs.gs_source_reflection_num_phases = static_cast<du_di_num_phases_t>(get16(p + 10));
        attrs.gs_group_default_vote = static_cast<du_di_vote_value_t>(get16(p + 12));
        attrs.gs_merge_control = static_cast<du_di_merge_ctrl_t>(get16(p + 14));
        attrs.gs_time_limit = get16(p + 16);
        attrs.gs_source_reflection_time_limit = get16(p + 18);
        name = name32(p + 20);
        src = name32(p + 52);
        attrs.gs_group_name = name.c_str();
        attrs.gs_source_group_name = src.c_str();
    };
    bool deliver = true, release_after = false;
    switch (n.gs_protocol_type) {
        case DU_DI_JOIN:
            if (el < kJoin) {
                deliver = false;
                break;
            }
            widen(e + 4);
            info._gs_join_request.gs_group_attributes = &attrs;
            info._gs_join_request.gs_provider_instance = static_cast<int16_t>(get16(e + 88));
            local = name32(e + 90);
            info._gs_join_request.gs_provider_local_name = local.c_str();
            // A failed join leaves no use for the record, so it is released once the callback has
            // returned; a failed subscription does the same.
            release_after = true;
            break;
        case DU_DI_LEAVE:
            // The last value read is the 4-byte leave code at 24, hence the 28.
            if (el < 28) {
                deliver = false;
                break;
            }
            info._gs_leave_request.gs_num_phases = static_cast<du_di_num_phases_t>(get32(e + 16));
            info._gs_leave_request.gs_time_limit = get16(e + 20);
            info._gs_leave_request.gs_leave_code = get32(e + 24);
            break;
        case DU_DI_EXPEL: {
            if (el < 32) {
                deliver = false;
                break;
            }
            auto& r = info._gs_expel_request;
            r.gs_num_phases = static_cast<du_di_num_phases_t>(get32(e + 16));
            r.gs_time_limit = get16(e + 20);
            r.gs_deactivate_phase = geti32(e + 24);
            const uint32_t cnt = get32(e + 28);
            // After the provider list there must still be 4 bytes for the flag's length. With el =
            // 44, cnt = 2 leaves exactly those 4 and passes; cnt = 3 fits the 12 bytes but leaves
            // none and is refused. The first test keeps the subtraction in the second from
            // wrapping.
            if (!fits(cnt, 4, el - 32) || el - 32 - 4 * static_cast<size_t>(cnt) < 4) {
                deliver = false;
                break;
            }
            list.resize(cnt);
            for (uint32_t i = 0; i < cnt; ++i)
                list[i].gs_provider_id = geti32(e + 32 + 4 * static_cast<size_t>(i));
            r.gs_expel_list = {cnt, list.data()};
            const size_t at = 32 + 4 * static_cast<size_t>(cnt);
            const uint32_t f = get32(e + at);
            // What is left after the length word bounds the flag. In the example of 44 bytes with
            // two providers, at is 40 and only f = 0 passes.
            if (f > el - at - 4) {
                deliver = false;
                break;
            }
            flag.assign(reinterpret_cast<const char*>(e + at + 4), f);
            // An empty flag is reported as a null pointer, not as an empty string.
            r.gs_deactivate_flag = f > 0 ? flag.c_str() : nullptr;
            break;
        }
        case DU_DI_STATE_VALUE_CHANGE:
        case DU_DI_PROVIDER_MESSAGE: {
            if (el < 28) {
                deliver = false;
                break;
            }
            const uint32_t l = get32(e + 24);
            // The first test ensures el - 28 does not wrap. The value is not copied: it points
            // into the body, has no NUL added, and holds only while the body lives, which covers
            // the callback.
            if (l > el - 28) {
                deliver = false;
                break;
            }
            auto& r = info._gs_state_change_request;
            r.gs_num_phases = static_cast<du_di_num_phases_t>(get32(e + 16));
            r.gs_time_limit = get16(e + 20);
            // Both requests lay the value out alike; the union's members
            // share it.
            r.gs_new_state = {static_cast<int>(l),
                              reinterpret_cast<char*>(const_cast<uint8_t*>(e + 28))};
            break;
        }
        case DU_DI_GROUP_ATTRIBUTE_CHANGE:
            if (el < kChangeAttr) {
                deliver = false;
                break;
            }
            widen(e + 24);
            info._gs_attribute_change_request.gs_num_phases =
                static_cast<du_di_num_phases_t>(get32(e + 16));
            info._gs_attribute_change_request.gs_time_limit = get16(e + 20);
            info._gs_attribute_change_request.gs_group_attributes = &attrs;
            info._gs_attribute_change_request.gs_backlevel_providers = nullptr;
            break;
        case DU_DI_SUBSCRIPTION:
            if (el < kSubscribe) {
                deliver = false;
                break;
            }
            info._gs_subscribe_request.gs_subscription_control =
                static_cast<du_di_subscription_ctrl_t>(get32(e + 4));
            name = name32(e + 8);
            info._gs_subscribe_request.gs_subscription_group = name.c_str();
            release_after = true;
            break;
        default:
            deliver = false;
            break;
    }
    // Leaves before the release below as well as before the callback.
    if (!deliver) return;
    n.gs_failing_request = &info;
    // A missing callback is not reported, and the release below still takes place.
    if (du_di_delayed_error_cb_t* cb = st().conn.delayed_error) {
        Unlocked gap;
        cb(&n);
    }
    if (lookup(n.gs_request_token) != g) return;
    if (release_after) {
        mark_older(g);
        lazy_free(g, true);
    }
}

// The least body of the notification kinds addressed to one group (the
// token at +4); 0 for the others.
size_t group_body(uint16_t type) {
    switch (type) {
        case DU_DI_DELAYED_ERROR_NOTIFICATION:
            return kDelayedHdr;
        case DU_DI_N_PHASE_NOTIFICATION:
        case DU_DI_APPROVED_NOTIFICATION:
        case DU_DI_REJECTED_NOTIFICATION:
            return kProposalHdr;
        case DU_DI_ANNOUNCEMENT_NOTIFICATION:
            return kAnnounceHdr;
        case DU_DI_SUBSCRIPTION_NOTIFICATION:
            return kSubHdr;
        default:
            // Zero sends handle() on to its own switch for kinds that concern the whole process.
            return 0;
    }
}

// One notification delivered to its group, whose delivery this thread holds.
void run(Group* g, uint16_t type, const Bytes& body, bool& stop, du_di_rc_t& rc, int& err) {
    // handle() brings here only kinds for which group_body() is not 0, so the default stands for
    // the phase, approved and rejected notifications.
    switch (type) {
        case DU_DI_DELAYED_ERROR_NOTIFICATION:
            delayed_error(g, body);
            return;
        case DU_DI_ANNOUNCEMENT_NOTIFICATION:
            announcement(g, body);
            return;
        case DU_DI_SUBSCRIPTION_NOTIFICATION:
            subscription(g, body, stop, rc, err);
            return;
        default:
            proposal(g, type, body);
            return;
    }
}

// Queues a notification behind those already waiting. Its size is counted before the body is moved
// away; drain() and drop_kept() take off the same kHdr + size, so the total returns to where it
// was.
void keep(Group* g, uint16_t type, Bytes body) {
    st().table.kept_bytes += kHdr + body.size();
    g->pending.push_back({type, std::move(body)});
}

// Delivers what was kept for the group while its record stays in the table
// and no delivery asks the dispatch call to stop.
void drain(Group* g, bool& stop, du_di_rc_t& rc, int& err) {
    Table& tb = st().table;
    // All three conditions are tested again after each delivery, as a callback may end the
    // connection and, with the lock let go, another thread may queue more for the group.
    while (!stop && !g->pending.empty() && lookup(g->token) == g) {
        // The entry leaves the queue and the byte count before it is delivered. During the
        // callback the queue may grow or be dropped, and neither may touch the entry in use or
        // count it twice.
        Kept k = std::move(g->pending.front());
        g->pending.pop_front();
        tb.kept_bytes -= kHdr + k.body.size();
        run(g, k.type, k.body, stop, rc, err);
    }
    if (g->pending.empty()) return;
    // Something is left either because the record has gone from the table, and then nobody can
    // receive it, or because a delivery asked to stop.
    if (lookup(g->token) != g)
        drop_kept(g);
    else
        tb.kept_left = true;  // the next dispatch call delivers them
}

// A notification read for the group `g`.  While another thread delivers to
// the group (its callback may run long) it is kept for that thread, and
// this one goes on reading; else this thread delivers it, then what other
// threads keep for the group meanwhile.
void deliver(Group* g, uint16_t type, Bytes body, bool& stop, du_di_rc_t& rc, int& err) {
    if (g->delivering) {  // only ever set in the thread-safe build
        keep(g, type, std::move(body));
        return;
    }
    // Does not wait here: delivering was just seen false and the lock has been held since. From
    // now on other threads that read for this group take the branch above.
    Delivery turn(g);
    // Keeps the order of arrival: with A and B still queued, a new C goes behind them and drain()
    // delivers A, B, C.
    if (g->pending.empty())
        run(g, type, body, stop, rc, err);
    else
        keep(g, type, std::move(body));  // behind those left by a stopped call
    drain(g, stop, rc, err);
}

}  // namespace

// The bytes are taken off the total first, while the entries are still there to be measured.
void drop_kept(Group* g) {
    for (const Kept& k : g->pending) st().table.kept_bytes -= kHdr + k.body.size();
    g->pending.clear();
}

// Delivers what an earlier dispatch call left queued when it was stopped; kept_left spares the
// walk over the table when nothing was left.
void deliver_left(bool& stop, du_di_rc_t& rc, int& err) {
    Table& tb = st().table;
    if (!tb.kept_left) return;
    // Cleared before the walk, because drain() sets it again if a delivery stops with entries
    // still queued.
    tb.kept_left = false;
    // The size and the slot are read anew each round, since callbacks run with the lock let go and
    // the table may change under the loop.
    for (size_t t = 0; t < tb.slots.size() && !stop; ++t) {
        Group* g = tb.slots[t];
        // A group in delivery is passed over, not waited for: its queue belongs to the thread that
        // holds the delivery.
        if (g == nullptr || g->delivering || g->pending.empty()) continue;
        Delivery turn(g);
        drain(g, stop, rc, err);
    }
}

// Entry for each notification read. Kinds addressed to a group are checked for their least size,
// looked up by token and passed to deliver(); the others are handled here and act on the
// process-wide state.
void handle(uint16_t type, Bytes body, bool& stop, du_di_rc_t& rc, int& err) {
    State& s = st();
    const uint8_t* b = body.data();
    dbg(8, "notification kind %u, %zu bytes", type, body.size());
    if (const size_t least = group_body(type)) {
        // This one check covers the fixed offsets the group handlers read and their
        // size-minus-header subtractions, which would wrap for a shorter body.
        if (body.size() < least) {
            dbg(8, "notification kind %u of %zu bytes: too short, ignored", type, body.size());
            return;
        }
        const int token = geti32(b + 4);
        Group* g = lookup(token);
        // A token that names no group stops the dispatch call with an error, while a body that is
        // too short is only logged.
        if (g == nullptr) {
            msg(14, token);
            stop_with(stop, rc, err, DU_DI_BAD_MEMBER_TOKEN);
            return;
        }
        deliver(g, type, std::move(body), stop, rc, err);
        return;
    }
    switch (type) {
        case DU_DI_RESPONSIVENESS_NOTIFICATION: {
            if (body.size() < kRespRequest) return;
            du_di_responsiveness_notification_t n{};
            n.gs_notification_type = DU_DI_RESPONSIVENESS_NOTIFICATION;
            du_di_responsiveness_t& r = n.gs_responsiveness_information;
            r.gs_responsiveness_type = static_cast<du_di_responsiveness_type_t>(get32(b + 4));
            r.gs_responsiveness_interval = get32(b + 8);
            r.gs_responsiveness_response_time_limit = get16(b + 12);
            // The location comes from this process's own connection record, the length from the
            // message.
            r.gs_counter_location = s.conn.counter_location;
            r.gs_counter_length = get32(b + 20);
            // Without a callback the process is taken as responsive: it is
            // alive enough to read the request.
            du_di_callback_rc_t cr = DU_DI_CALLBACK_OK;
            if (du_di_responsiveness_cb_t* cb = s.conn.responsiveness) {
                Unlocked gap;
                cr = cb(&n);
            }
            // The state is looked at again because the callback ran with the lock let go and may
            // have shut the library down; no answer is written then.
            if (!s.initialized) return;
            // The answer holds the callback's code in the first 4 bytes and returns the 8 bytes at
            // 24 of the request unchanged.
            Bytes a(12, 0);
            put32(a, 0, static_cast<uint32_t>(cr));
            std::memcpy(&a[4], b + 24, 8);
            const long w = write_msg(GRS_RESPONSIVENESS_ACK_MSG, a);
            // As with the subscription acknowledgement, an interrupted or blocked write is let
            // pass without stopping the dispatch call.
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) return;
            if (w != 12) stop_with(stop, rc, err, DU_DI_NOT_OK, errno);
            return;
        }
        case DU_DI_QUERY_NOTIFICATION:
        case DU_DI_MERGE_NOTIFICATION:
            return;
        case DU_DI_NOTIFICATION_RESERVED_1:
            if (body.size() < kFfdc) return;
            std::memcpy(s.conn.ffdc_id, b + 6, 43);
            // The last of the 43 copied bytes is overwritten, so the id is a C string of at most
            // 42 characters even if the message had no NUL.
            s.conn.ffdc_id[42] = '\0';
            s.conn.ffdc_available = true;
            return;
        case DU_DI_NOTIFICATION_RESERVED_2: {
            if (body.size() < kInitialSetup) return;
            s.node_number = static_cast<int16_t>(get16(b + 4));
            s.limits = {geti32(b + 8), geti32(b + 12), geti32(b + 16)};
            s.master_delegated = get16(b + 20) != 0;
            std::memcpy(s.master_prog, b + 22, 40);
            // The 40 bytes may be filled to the last, so the NUL goes behind them. The comparison
            // below also stops at 40: a longer program name matches by its first 40 characters.
            s.master_prog[40] = '\0';
            if (s.master_delegated && std::strncmp(s.master_prog, program_name(), 40) == 0)
                s.i_am_master = true;
            // Set last, after the values of the message are stored, so that whoever finds the flag
            // set under the lock finds them too.
            s.initial_setup = true;
            return;
        }
        // Lack of memory is the one result that stops the dispatch call; other results of the
        // package are not passed on.
        case DU_DI_NOTIFICATION_RESERVED_3:
            if (take_adapter_package(b, body.size()) == DU_DI_NO_MEMORY)
                stop_with(stop, rc, err, DU_DI_NO_MEMORY);
            return;
        case DU_DI_NOTIFICATION_RESERVED_5: {
            if (body.size() < kDomainHdr) return;
            du_di_domain_control_notification_t n{};
            n.gs_notification_type = DU_DI_DOMAIN_CONTROL_NOTIFICATION;
            n.gs_domain_event_type = static_cast<du_di_domain_event_type_t>(get32(b + 4));
            n.gs_domain = {get32(b + 8), get32(b + 12), get32(b + 16)};
            // The event's details are optional: a merge needs 12 more bytes and a discover 8. With
            // fewer, info stays zeroed and the callback is still called with the event type and
            // the domain.
            const size_t more = body.size() - kDomainHdr;
            if (n.gs_domain_event_type == DU_DI_DOMAIN_MERGE && more >= 12)
                n.info.merge = {get32(b + 20), get32(b + 24), get32(b + 28)};
            else if (n.gs_domain_event_type == DU_DI_DOMAIN_DISCOVER && more >= 8)
                n.info.discover = {get32(b + 20), get32(b + 24)};
            if (du_di_domain_control_cb_t* cb = s.conn.domain_control) {
                Unlocked gap;
                cb(&n);
            }
            return;
        }
        default:
            // An unknown kind is reported and skipped; stop is left alone, so the dispatch call
            // can go on.
            msg(13, static_cast<int>(type), static_cast<int>(body.size()));
            return;
    }
}

}  // namespace grs
