// Reading what a resource manager sends: its stream messages, the framing
// of every packet, the dispatch of its notifications, and the protocol-error
// path (dump, error-log line, error notification, close) for anything
// malformed or inconsistent.
//
// Nothing a manager sends is trusted: the stream header's packet offsets are
// checked against the message's length, and every count, entry and offset of
// a notification against its packet's length, before anything is read.
#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mccommon/rm_proto.h"
#include "mcd_parts.h"
#include "mcd_sami.h"

uint32_t rmpe_dump_limit = 10;

namespace {

constexpr int MSG_BAD_RM_MSG = 47;  // 2610-214

// Packet results.
enum : int {
    kPastMessage = 1,  // offset plus 4 bytes past the message
    kLongPacket = 2,   // packet (or a count or entry of it) past its end
    kBadKind = 3,
    kNotNotification = 100,
    kBadTarget = 101,
    kBadClass = 102,
    kForeignHandle = 106,
    kSubdivided = 219,
    kBadNode = 220,
};

typedef int NotifyRoutine(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len);

uint16_t target_of(const uint8_t* p) { return qv::get_le16(p + mcrm::kNotifyTarget); }

// The class the notification names, when this manager serves it.
rsrc_class_ctrl* class_of(const rsrc_mgr_ctrl* rm, const uint8_t* p) {
    uint16_t id = qv::get_le16(p + mcrm::kNotifyClass);
    if (rsrc_class_ctrl_ptrs == nullptr || id > CDB_max_class_id) return nullptr;
    rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[id];
    return c != nullptr && c->rm == rm ? c : nullptr;
}

int rmcnot_shmseg_id(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t) {
    if (target_of(p) != mcrm::kTargetRm) return kBadTarget;
    rm->flags |= kRmReady;
    rm_put_on_send_queue(rm);
    auto id = static_cast<int32_t>(qv::get_le32(p + mcrm::kShmSegId));
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: ready, segment id %d\n", rm->name, id);
    if (id == -1) {
        if (!(rm->flags & kRmNeedsShm)) return 0;
        if (shm_new_shm_seg(rm) != 0) return -1;
        if (rm->shm_seg != nullptr) viz_queue_shmseg_ID_to_rm(rm);
        return 0;
    }
    // A manager that needs no segment cannot be attached to one of ours:
    // answered as a segment the hub does not have.
    if (!(rm->flags & kRmNeedsShm)) return -1;
    return shm_get_shm_seg(rm, id);
}

int rmcnot_rsrcs_undef(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t) {
    if (target_of(p) != mcrm::kTargetClass) return kBadTarget;
    rsrc_class_ctrl* c = class_of(rm, p);
    if (c == nullptr) return kBadClass;
    uint32_t n = qv::get_le32(p + mcrm::kUndefCount);
    const uint8_t* handles = p + mcrm::kUndefHandles;
    for (uint32_t i = 0; i < n; ++i)
        if (mcrm::handle_class(handles + i * mcrm::kHandleLen) != c->head.class_id)
            return kForeignHandle;
    sami_undefine_not(handles, n);
    return rsrc_undefined_not(c, handles, n);
}

int rmcnot_rsrc_moved(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t) {
    if (target_of(p) != mcrm::kTargetClass) return kBadTarget;
    rsrc_class_ctrl* c = class_of(rm, p);
    if (c == nullptr) return kBadClass;
    const uint8_t* handle = p + mcrm::kMovedHandle;
    if (mcrm::handle_class(handle) != c->head.class_id) return kForeignHandle;
    if (c->head.props & 0x2000) return kSubdivided;
    uint64_t id = qv::get_le64(p + mcrm::kMovedNode);
    if (id == node_ID) return kBadNode;
    uint16_t node = 0xffff;
    for (int d = 0; d < DOM_COUNT && node == 0xffff; ++d)
        node = get_node_num_from_ID(&cluster_domain_info[d], static_cast<uint32_t>(id),
                                    static_cast<uint32_t>(id >> 32));
    if (node == 0xffff) return kBadNode;
    rsrc_moved_not(c, handle, node);
    return 0;
}

int rmcnot_shmseg_exhausted(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t) {
    if (target_of(p) != mcrm::kTargetRm) return kBadTarget;
    shm_update_seg_size(rm);
    return -2;  // the connection goes; the next one gets the larger segment
}

// One row per code from 0x2000: the least length, where a count sits and
// the entries it counts start, and the routine.  Codes without a routine
// are not taken on a manager's connection.
struct NotifyRow {
    uint16_t code;
    uint32_t min_len;
    uint32_t count_at;  // 0: no count
    uint32_t entries_at;
    uint32_t entry_len;
    NotifyRoutine* routine;
};
const NotifyRow not_proc_funcs[] = {
    {0xffff, 0, 0, 0, 0, nullptr},
    {mcrm::kNtfRmId, 0, 0, 0, 0, nullptr},
    {mcrm::kNtfShmSeg, mcrm::kShmSegLen, 0, 0, 0, rmcnot_shmseg_id},
    {mcrm::kNtfRsrcsUndefined, mcrm::kUndefHandles, mcrm::kUndefCount, mcrm::kUndefHandles,
     mcrm::kHandleLen, rmcnot_rsrcs_undef},
    {mcrm::kNtfPattrModified, mcrm::kAttrEntries, mcrm::kAttrCount, mcrm::kAttrEntries,
     mcrm::kAttrEntryLen, rmcnot_pattr_mod},
    {mcrm::kNtfDattrModified, mcrm::kAttrEntries, mcrm::kAttrCount, mcrm::kAttrEntries,
     mcrm::kAttrEntryLen, rmcnot_dattr_mod},
    {mcrm::kNtfNewCoordinator, 0, 0, 0, 0, nullptr},
    {mcrm::kNtfMessage, 0, 0, 0, 0, nullptr},
    {mcrm::kNtfMatchSetChanged, mcrm::kMatchEntries, mcrm::kMatchCount, mcrm::kMatchEntries,
     mcrm::kMatchEntryLen, rmcnot_match_set_change},
    {mcrm::kNtfShmSegExhausted, mcrm::kNotifyBody, 0, 0, 0, rmcnot_shmseg_exhausted},
    {mcrm::kNtfRsrcMoved, mcrm::kMovedLen, 0, 0, 0, rmcnot_rsrc_moved},
};
constexpr uint32_t kNotifyRows = sizeof not_proc_funcs / sizeof not_proc_funcs[0];

void keep_dump(rsrc_mgr_ctrl* rm, const char* path) {
    if (rmpe_dump_limit == 0) {
        unlink(path);
        return;
    }
    if (rm->dump_count == rmpe_dump_limit) {
        unlink(rm->dumps[0]);
        monitord_free(rm->dumps[0]);
        std::memmove(rm->dumps, rm->dumps + 1, (rm->dump_count - 1) * sizeof(char*));
        --rm->dump_count;
    }
    if (rm->dumps == nullptr)
        rm->dumps = static_cast<char**>(monitord_malloc_clear(rmpe_dump_limit * sizeof(char*)));
    rm->dumps[rm->dump_count++] = monitord_strdup(path);
}

}  // namespace

int viz_process_notify(rsrc_mgr_ctrl* rm, const uint8_t* p, uint32_t len) {
    if (len < mcrm::kNotifyBody) return kLongPacket;
    uint16_t code = qv::get_le16(p + mcrm::kNotifyCode);
    if (!(code & 0x2000)) return kNotNotification;
    uint32_t at = code & 0xfffu;
    const NotifyRow* row = at < kNotifyRows ? &not_proc_funcs[at] : nullptr;
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: notification 0x%04x, %u bytes\n", rm->name, code, len);
    if (row == nullptr || row->code != code || row->routine == nullptr) return kNotNotification;
    if (len < row->min_len) return kLongPacket;
    if (row->count_at != 0) {
        uint64_t n = qv::get_le32(p + row->count_at);
        if (row->entries_at + n * row->entry_len > len) return kLongPacket;
    }
    return row->routine(rm, p, len);
}

int parse_rsp_msg(rsrc_mgr_ctrl* rm, const uint8_t* msg, uint32_t len, uint32_t* index) {
    *index = 0;
    if (len < mcrm::kStreamHeader) return kPastMessage;
    const uint64_t total = qv::get_le32(msg + mcrm::kStreamLength);
    const uint32_t n = qv::get_le32(msg + mcrm::kStreamCount);
    if (total > len || mcrm::stream_header_len(n) > total) return kPastMessage;
    for (uint32_t i = 0; i < n; ++i) {
        *index = i;
        const uint64_t offset = qv::get_le32(msg + mcrm::kStreamOffsets + 8 * i);
        if (total < offset + 4) return kPastMessage;
        const uint8_t* p = msg + offset;
        const uint32_t word = qv::get_le32(p);
        const uint32_t plen = mcrm::packet_len(word);
        if (total < offset + plen) return kLongPacket;
        int rc;
        switch (mcrm::packet_kind(word)) {
            case mcrm::kKindNotification:
                rc = viz_process_notify(rm, p, plen);
                break;
            case mcrm::kKindResponse:
                rc = plen < 8 ? kLongPacket : viz_process_response(rm, p, plen);
                break;
            default:
                rc = kBadKind;
        }
        if (rc != 0) return rc;
    }
    return 0;
}

uint32_t protocol_error_value(int result) {
    if (result == -1) return 300;
    if (result == -2) return 301;
    if (result < 0) return 399;
    return static_cast<uint32_t>(result);
}

std::string rm_protocol_error_dump(rsrc_mgr_ctrl* rm, const uint8_t* msg, uint32_t len,
                                   uint32_t index, int result) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    char path[128];
    std::snprintf(path, sizeof path, "/var/qv/IW/log/mc/rmpe.%d.%d", static_cast<int>(now.tv_sec),
                  static_cast<int>(now.tv_usec));
    // A manager's bytes may hold what its clients sent: readable by root
    // only, and the count kept is capped.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        uint32_t done = 0;
        while (done < len) {
            ssize_t w = write(fd, msg + done, len - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<uint32_t>(w);
        }
        close(fd);
        keep_dump(rm, path);
    }
    MCD_LOG_ERR(MSG_BAD_RM_MSG, rm->name, static_cast<int>(index), result, path);
    return path;
}

void viz_read_resmon_soc(intptr_t arg) {
    auto* rm = reinterpret_cast<rsrc_mgr_ctrl*>(arg);
    rm->in_ahead.drained = false;
    // The responses its messages queue may stop its reading (mcd_cci.cpp):
    // what was read ahead then waits for the reading to start again, which
    // marks it held for one turn (a stopped descriptor marked so would spin
    // the loop).
    struct Feeding {
        rsrc_mgr_ctrl* rm;
        explicit Feeding(rsrc_mgr_ctrl* r) : rm(r) { cci_feeding(r); }
        ~Feeding() {
            cci_feeding(nullptr);
            if (rm->fd >= 0) note_input_held(rm->fd, false);
        }
    } feeding(rm);
    // Every message read ahead is handled now: the socket that brought
    // them may not be readable again.
    do {
        int rc = read_stream_soc(rm->fd, &rm->in_buf, &rm->in_alloc, &rm->in_recv, 8, nullptr,
                                 rm->rm_id, 0, &rm->in_ahead);
        if (rc < 0) {
            MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: end of its connection\n", rm->name);
            viz_connect_clean(rm);
            return;
        }
        if (rc == 0) return;
        if (rm->flags & kRmProtocolError) {
            MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: message after a protocol error discarded\n",
                      rm->name);
        } else {
            uint32_t index = 0;
            int result = parse_rsp_msg(rm, rm->in_buf, rm->in_recv, &index);
            if (result > 0) rm_protocol_error_dump(rm, rm->in_buf, rm->in_recv, index, result);
            mcp_complete_response_queue();
            if (result != 0) {
                MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: protocol error %d at packet %u\n", rm->name,
                          result, index);
                viz_queue_error_to_rm(rm, mcrm::kErrProtocol, protocol_error_value(result));
                rm->flags |= kRmProtocolError;
            }
        }
        stream_message_done(&rm->in_buf, &rm->in_alloc, &rm->in_recv);
        // A message's processing may end the connection (a manager that
        // went away meanwhile).
    } while ((rm->flags & kRmConnected) && rm->fd >= 0 && !rm->read_held &&
             stream_ahead_holds(rm->in_ahead));
}
