// Writing to resource managers: the per-manager output queue of packets,
// the hub's own notifications, the bind command built from a pending bind
// list, the stream header in front of what was not written yet, and the
// partial writes that park a manager in the write mask.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mccommon/rm_proto.h"
#include "mcd_parts.h"

namespace {

// Packets of one xcb of a manager's queue: a multi-command list holds one
// per buffer, the others one.
uint32_t xcb_packets(const xcb* x) { return x->kind == XCB_MCMDLIST ? x->used - x->first : 1; }

// Adapts the write callback's integer argument back to the manager pointer that viz_send_cmd
// packed into it, so a socket that accepts data again resumes the same send path.
void viz_send_stalled_cmd(intptr_t arg) { viz_send_cmd(reinterpret_cast<rsrc_mgr_ctrl*>(arg), 1); }

uint8_t* packet_buffer(rsrc_mgr_ctrl* rm, uint32_t size) {
    xcb* x = viz_get_pkt_buf(rm, size);
    return static_cast<uint8_t*>(x->e[0].buf);
}

}  // namespace

// Sum of the bytes charged to the managers' queues. It moves together with queued_bytes in the
// charge and uncharge functions.
uint64_t rm_queued_total;

void rm_queue_charge(rsrc_mgr_ctrl* rm, uint64_t bytes) {
    rm->queued_bytes += bytes;
    rm_queued_total += bytes;
}

// Clamps to what this manager still has charged, so neither unsigned counter wraps: with 100 bytes
// charged, uncharging 120 takes 100 off both.
void rm_queue_uncharge(rsrc_mgr_ctrl* rm, uint64_t bytes) {
    bytes = std::min(bytes, rm->queued_bytes);
    rm->queued_bytes -= bytes;
    rm_queued_total -= bytes;
}

// An empty queue takes a packet of any size, so one larger than the limits can still go out.
// Otherwise both limits must hold, inclusively: with 900 queued and a limit of 1000, 100 more fit
// and 101 do not.
bool rm_queue_has_room(const rsrc_mgr_ctrl* rm, uint64_t bytes) {
    return rm->queued_bytes == 0 || (rm->queued_bytes + bytes <= cci_limits.rm_queue_bytes &&
                                     rm_queued_total + bytes <= cci_limits.rm_total_bytes);
}

xcb* viz_get_pkt_buf(rsrc_mgr_ctrl* rm, uint32_t size) {
    xcb* x = alloc_xcb_with_room(&rm->wq, size);
    rm_queue_charge(rm, size);
    x->kind = XCB_RM_CMD;
    x->used = 1;
    x->e[0].len = size;
    x->total_len = size;
    rm_put_on_send_queue(rm);
    return x;
}

// A manager is linked at most once. While a write is pending it stays off the queue, because the
// write callback will call viz_send_cmd for it anyway.
void rm_put_on_send_queue(rsrc_mgr_ctrl* rm) {
    if ((rm->cq_flags & kRmCommandQueued) || (rm->flags & kRmWritePending)) return;
    queue_append(command_queue, rm, &rsrc_mgr_ctrl::cq_next);
    rm->cq_flags |= kRmCommandQueued;
}

// The client ID has to be the first packet a manager gets, hence the check for an empty queue.
void queue_client_ID_to_rm(rsrc_mgr_ctrl* rm) {
    MCD_ASSERT(rm->wq.first == nullptr, rm->rm_id, 0, "output queued before the client ID");
    mcrm::put_client_id(packet_buffer(rm, mcrm::kClientIdLen));
}

void viz_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl* rm) {
    mcrm::put_shmseg_id(packet_buffer(rm, mcrm::kShmSegIdLen), rm->shm_id);
}

void viz_queue_error_to_rm(rsrc_mgr_ctrl* rm, uint32_t kind, uint32_t value) {
    mcrm::put_error(packet_buffer(rm, mcrm::kErrorLen), kind, value);
}

void viz_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl* rm, uint16_t class_id) {
    mcrm::put_recovery_complete(packet_buffer(rm, mcrm::kRecoveryLen), class_id);
}

// Turns the pending bind list into one command packet, then frees the list and clears the pointer
// so the bind is queued only once.
void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl* rm) {
    auto* binds = static_cast<PendingBinds*>(rm->pending_binds);
    if (binds == nullptr) return;
    const uint32_t k = binds->count;
    const uint32_t l = daemon_locale_len;
    const uint32_t body = mcrm::bind_body_len(k);
    uint8_t* p = packet_buffer(rm, mcrm::bind_packet_len(l, k));
    qv::put_le32(p, mcrm::packet_word(mcrm::kKindCommand, mcrm::bind_packet_len(l, k)));
    qv::put_le32(p + 16, 1);  // one target entry
    qv::put_le32(p + 20, 1);  // one command
    qv::put_le32(p + 28, l);
    qv::put_le32(p + 32, 0xffffffffu);
    // The next three words hold packet offsets: the locale text at 64, the target entry right
    // behind it and the command body 16 bytes later. With l = 5 they are 64, 69 and 85.
    qv::put_le32(p + 40, 64);
    qv::put_le32(p + 48, 64 + l);
    qv::put_le32(p + 56, 80 + l);
    if (l != 0) std::memcpy(p + 64, daemon_locale_info, l);
    qv::put_le16(p + 64 + l, mcrm::kTargetRmcp);
    uint8_t* b = p + 80 + l;
    qv::put_le32(b, body);
    qv::put_le16(b + 4, mcrm::kCmdBindRccp);
    qv::put_le32(b + 8, k);
    for (uint32_t i = 0; i < k; ++i) qv::put_le16(b + 14 + 2 * i, binds->ids[i]);
    monitord_free(binds);
    rm->pending_binds = nullptr;
}

// Reports the low three bits of monitord_flags on top of 0x1000, so flags ending in binary 101
// give 0x1005.
void viz_send_clcfg_status() {
    for (uint32_t i = 0; rsrc_mgr_ctrl_ptrs != nullptr && i <= CDB_max_rm_id; ++i) {
        rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[i];
        if (rm != nullptr && (rm->props & kRmReqClCfgStat) && (rm->flags & kRmConnected))
            viz_queue_error_to_rm(rm, mcrm::kErrClusterStatus, (monitord_flags & 7u) + 0x1000);
    }
}

// Puts one header in front of the packets that no earlier header covers, and returns null if there
// are none. For two packets of 100 and 40 bytes the offsets are head and head + 100, and the
// message length is head + 140.
xcb* make_msg_stream_hdr(rsrc_mgr_ctrl* rm) {
    xcb* first = rm->last_written != nullptr ? rm->last_written->next : rm->wq.first;
    if (first == nullptr) return nullptr;
    uint32_t n = 0;
    for (const xcb* x = first; x != nullptr; x = x->next) n += xcb_packets(x);
    const auto head = static_cast<uint32_t>(mcrm::stream_header_len(n));
    // Allocated outside any queue, since it must be linked in front of the packets instead of at
    // the end.
    xcb* h = alloc_xcb_with_room(nullptr, head);
    h->kind = XCB_RM_CMD;
    h->used = 1;
    h->e[0].len = head;
    h->total_len = head;
    auto* p = static_cast<uint8_t*>(h->e[0].buf);
    // Kept in 64 bits so that the assertion below sees a total beyond 32 bits instead of a wrapped
    // one.
    uint64_t at = head;
    uint32_t i = 0;
    for (const xcb* x = first; x != nullptr; x = x->next) {
        if (x->kind == XCB_MCMDLIST) {
            for (uint32_t e = x->first; e < x->used; ++e) {
                mcrm::put_packet_offset(p, i++, static_cast<uint32_t>(at));
                at += x->e[e].len;
            }
        } else {
            mcrm::put_packet_offset(p, i++, static_cast<uint32_t>(at));
            at += x->total_len;
        }
    }
    MCD_ASSERT(at <= 0xffffffffu, rm->rm_id, n, "stream message length");
    mcrm::put_stream_header(p, static_cast<uint32_t>(at), n);
    h->next = first;
    rm_queue_charge(rm, head);
    // The queue's last pointer stays valid, because at least one packet follows the header.
    if (rm->last_written != nullptr) {
        rm->last_written->next = h;
    } else {
        rm->wq.first = h;
    }
    return h;
}

void viz_send_cmd(rsrc_mgr_ctrl* rm, int) {
    if (rm->fd < 0) return;
    if (rm->flags & kRmWritePending) {
        clear_write_callback(rm->fd);
        rm->flags &= ~kRmWritePending;
    }
    // Must come before the header is built, so that the bind packet is counted in this message.
    if ((rm->flags & kRmReady) && rm->pending_binds != nullptr) queue_bind_RCCP_to_rm(rm);
    make_msg_stream_hdr(rm);
    uint64_t written = 0;
    int rc = write_stream_soc(rm->fd, &rm->wq, rm->rm_id, &written);
    // Bytes that went out are uncharged even if the write then failed.
    rm_queue_uncharge(rm, written);
    if (rc < 0) {
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: write failed\n", rm->name);
        rm->flags |= kRmProtocolError;
        viz_connect_clean(rm);
        return;
    }
    if (rc == 0) {
        rm->last_written = nullptr;
        // Commands that waited for an earlier message of theirs go now,
        // however that message was written.
        if (rm->stalled.head != nullptr) cmd_send_stalled_to_RCP(rm);
        // Checked again because handing over the stalled commands may have marked the manager.
        if (rm->flags & kRmProtocolError) viz_connect_clean(rm);
        return;
    }
    // Everything queued so far is covered by a header. Packets added while the socket is blocked
    // come after this entry and get their own header on the next call.
    rm->last_written = rm->wq.last;
    rm->flags |= kRmWritePending;
    set_write_callback(rm->fd, viz_send_stalled_cmd, reinterpret_cast<intptr_t>(rm));
    MCD_TRACE(TRC_RMCTRL, 2, "rmctrl: %s: partial write, waiting for the socket\n", rm->name);
}
