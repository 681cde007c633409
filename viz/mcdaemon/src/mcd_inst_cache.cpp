// Persistent attributes cached for the events of registrations: each
// resource instance keeps an entry per attribute a registration asks for,
// counts its users, and has the manager notify changes (0x401e) while any
// registration needs it and stop (0x401f) after the last.  The requests of
// one batch go in one multi-part command the daemon makes for the class.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mcd_ereg.h"

namespace {

constexpr uint16_t kCodeEnable = 0x401e;
constexpr uint16_t kCodeDisable = 0x401f;
constexpr uint32_t kPartHead = 64;
constexpr uint32_t kPartTarget = 16;
constexpr uint32_t kEntryUndefinedOk = 0x8;

void put32(uint8_t* p, uint32_t v) { qv::put_le32(p, v); }

// A class's own instance passes through the same test, since inst_elem_flags reports its manager
// gone as kRhRmGone.
bool connected_and_defined(const rsrc_inst* ri) {
    return !(inst_elem_flags(ri) & (kRhRmGone | kRhUndefined | kRhStale));
}

}  // namespace

// The command is put on the routing queue still empty; the caller adds its parts with
// cmdu_enable_disable_pattr_notify. All parts share the one slot 0, because cmd_count is 1.
ctb* cmdu_make_common_mcmd(rsrc_class_ctrl* cls) {
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                       kCtbDaemonMade | kCtbProcessLocally);
    c->parent = -1;
    c->kind = 5;
    c->class_index = cls->head.class_id;
    c->cmd_count = 1;
    if (cls->class_flags & kClassRecovering) {
        ++cls->recovery_cmds;
        c->flags |= 0x1000000;  // counted for the class's recovery
    }
    c->flags |= kCtbOnRoutingQ;
    queue_append(routing_queue, c, &ctb::rt_next);
    return c;
}

// Adds one part, for one resource or class, to a command from cmdu_make_common_mcmd. The handle
// list gets its size from the first call that needs it, so `capacity` must already cover every
// resource the command will name.
void cmdu_enable_disable_pattr_notify(bool enable, uint32_t capacity, ctb* c, rsrc_inst* ri,
                                      const uint32_t* ids, uint32_t n) {
    MCD_ASSERT(c->kind == 5 && n != 0, c->kind, n, "notification part");
    if (ri->rh != nullptr) {
        auto* l = static_cast<rhcl*>(c->lists[0]);
        if (l == nullptr) c->lists[0] = l = alloc_rhcl(capacity);
        MCD_ASSERT(l->count < l->capacity, l->count, l->capacity, "notification targets");
        // The list entry keeps a pointer to the element, hence the extra reference.
        ++ri->rh->refs;
        const uint32_t f = (!enable && (ri->rh->flags & kRhUndefined)) ? kEntryUndefinedOk : 0;
        l->e[l->count++] = {ri->rh, f, 0};
    } else {
        c->flags |= kCtbClassCmd;
    }
    // 12 bytes of length, code and count plus 4 per id, rounded up to 8: one id gives 16, two give
    // 24 (20 used), three give 24.
    const uint32_t body = (4 * n + 19) & ~7u;
    const uint32_t locale = c->locale_len;
    // With an 8-byte locale and one id, the locale lies at 64, the target at 72, the body at 88,
    // and the part is 104 bytes long.
    const uint32_t len = locale + body + kPartHead + kPartTarget;
    uint8_t* p = mcp_get_next_mcmd_buf(&c->cmd_list, len, capacity);
    if (c->cmd_list->owner == nullptr) c->cmd_list->owner = c;
    put32(p, mcrm::packet_word(mcrm::kKindCommand, len));
    put32(p + 4, c->index & 0xFFFF);
    put32(p + 16, 1);
    put32(p + 20, 1);
    put32(p + 28, locale);
    put32(p + 32, 0xFFFFFFFF);
    put32(p + 40, kPartHead);
    put32(p + 48, kPartHead + locale);
    put32(p + 56, kPartHead + locale + kPartTarget);
    if (locale != 0) std::memcpy(p + kPartHead, c->locale, locale);
    uint8_t* t = p + kPartHead + locale;
    if (ri->rh == nullptr) {
        qv::put_le16(t, mcrm::kTargetClass);
        qv::put_le16(t + 4, c->class_index);
    }
    uint8_t* b = t + kPartTarget;
    put32(b, body);
    qv::put_le16(b + 4, enable ? kCodeEnable : kCodeDisable);
    put32(b + 8, n);
    for (uint32_t i = 0; i < n; ++i) {
        put32(b + 12 + 4 * i, ids[i]);
        // Marks the request as under way until its answer clears the bit; meanwhile the request
        // functions below send nothing more for this entry.
        if (cached_pattr* cp = inst_cached_pattr(ri, ids[i]))
            cp->flags |= enable ? kCpEnableOut : kCpDisableOut;
    }
    uint32_t total = 0;
    for (uint32_t i = 0; i < c->cmd_list->used; ++i) total += c->cmd_list->e[i].len;
    c->cmd_list->total_len = total;
    // One answer is expected per part. Slot 0 mirrors the count, and complete_answer asserts and
    // lowers both, so they must stay equal.
    ++c->outstanding;
    c->slots[0].w[2] = static_cast<uint32_t>(c->outstanding);
}

// Returns how many resource and attribute pairs still lack an answer, including those an earlier
// caller asked for. Two resources with three ids, one of them already valid, give 5.
uint32_t inst_request_pattr_caching(rsrc_inst* chain, uint32_t n, char kind, uint32_t count,
                                    const uint32_t* ids) {
    if (chain == nullptr || count == 0) return 0;
    (void)kind;
    uint32_t needed = 0;
    ctb* made = nullptr;
    rsrc_class_ctrl* cls = chain->rclass;
    const bool live = connected_and_defined(chain);
    uint32_t members = 0;
    for (rsrc_inst* ri = chain; ri != nullptr && members < n; ri = ri->batch, ++members) {
        MCD_ASSERT(!(ri->flags & kRiRedirected), ri->flags, members,
                   "caching for a moved resource");
        ri->flags &= static_cast<uint16_t>(~kRiInBatch);
        std::vector<uint32_t> collect;
        for (uint32_t i = 0; i < count; ++i) {
            cached_pattr* cp = inst_make_cached_pattr(ri, ids[i]);
            // Counted even when nothing is sent, so that the later release finds its user.
            ++cp->users;
            if (!live || (cp->flags & (kCpValid | kCpMissing))) continue;
            ++needed;
            if (cp->flags & kCpEnableReq) continue;
            // If a disable is still out (0x14 becomes 0x12), no enable goes now: the disable's
            // answer finds kCpEnableReq and rmcrsp_enable_pattr_not sends it then.
            cp->flags = static_cast<uint16_t>((cp->flags | kCpEnableReq) & ~kCpDisableReq);
            if (!(cp->flags & (kCpEnableOut | kCpDisableOut))) collect.push_back(ids[i]);
        }
        if (collect.empty()) continue;
        // Made at the first resource with something to ask, so a batch already cached costs no
        // command.
        if (made == nullptr) made = cmdu_make_common_mcmd(cls);
        cmdu_enable_disable_pattr_notify(true, n, made, ri, collect.data(),
                                         static_cast<uint32_t>(collect.size()));
        // Enable entries still unanswered for the class; rmcrsp_enable_pattr_not takes them off
        // and wakes the class's waiters at zero. Enables held back above are added there when
        // sent.
        cls->pattr_changes += static_cast<uint32_t>(collect.size());
    }
    return needed;
}

void inst_request_stop_pattr_caching(rsrc_inst* chain, uint32_t n, uint32_t count,
                                     const uint32_t* ids) {
    if (count == 0) {
        for (rsrc_inst* ri = chain; ri != nullptr; ri = ri->batch) ri->flags &= ~kRiInBatch;
        return;
    }
    ctb* made = nullptr;
    uint32_t members = 0;
    for (rsrc_inst* ri = chain; ri != nullptr && members < n; ri = ri->batch, ++members) {
        ri->flags &= static_cast<uint16_t>(~kRiInBatch);
        const bool live = connected_and_defined(ri);
        std::vector<uint32_t> collect;
        for (uint32_t i = 0; i < count; ++i) {
            cached_pattr* cp = inst_cached_pattr(ri, ids[i]);
            // A release the entry never counted is passed over, traced:
            // ending the hub here would take every client with it.  (The
            // resources a registration listed while it waited for its
            // caching were such releases when its session closed.)
            if (cp == nullptr || cp->users == 0) {
                MCD_TRACE(TRC_INSTS, 1,
                          "inst: attribute %u released without a user (member %u), passed over\n",
                          ids[i], members);
                continue;
            }
            if (--cp->users != 0) continue;
            // No disable is sent in these cases. A locally undefined entry is freed at once and
            // its slot cleared, as the cache would otherwise point at a freed element; others stay
            // with no users.
            if (!live || (cp->flags & (kCpMissing | kCpMoved))) {
                if (cp->flags & kCpLocallyUndefined) {
                    free_element(POOL_CPA, cp);
                    ri->cache[ids[i]] = nullptr;
                }
                continue;
            }
            // Dropping kCpValid makes a later registration ask afresh instead of taking a value
            // whose notifications are ending.
            cp->flags =
                static_cast<uint16_t>((cp->flags | kCpDisableReq) & ~(kCpValid | kCpEnableReq));
            // With an enable still out (0x0A becomes 0x0C), its answer sees kCpDisableReq and the
            // disable follows. The entry itself goes when the disable is answered and it still has
            // no users.
            if (!(cp->flags & (kCpEnableOut | kCpDisableOut))) collect.push_back(ids[i]);
        }
        if (collect.empty()) continue;
        if (made == nullptr) made = cmdu_make_common_mcmd(ri->rclass);
        cmdu_enable_disable_pattr_notify(false, n, made, ri, collect.data(),
                                         static_cast<uint32_t>(collect.size()));
    }
}
