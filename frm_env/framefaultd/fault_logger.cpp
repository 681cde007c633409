#include "fault_logger.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "fault_texts.h"
#include "quill/eventlog.h"
#include "qv/coding.h"

using namespace fftext;

namespace {

// BPC event bytes.
constexpr size_t EV_SEQ = 1, EV_ASYNCH_SEQ = 2, EV_FRAME = 3, EV_CAGE = 7, EV_SRC = 8,
                 EV_LOG_ID = 10, EV_CLASS = 11, OFFSET_TO_CS = 12;
constexpr uint8_t BPC_ACK = 0x72, BPC_EXT_ERR_DATA = 0xEE;
constexpr uint8_t THE_BPA = 255;

// The record.
constexpr uint8_t LOG_CLASS = 0x60;
constexpr unsigned LOG_FLAGS = 0x100;
constexpr size_t BLOCK = 128, FIRST_BLOCK_DATA = 96, MAX_BLOCKS = 9;
constexpr uint8_t FIRST_BLOCK_TYPE = 0x50;
constexpr uint8_t SWITCH_CAGE = 0x30, SERVER_CAGE = 0x10;

struct Waiting {
    uint32_t serial;
    int length;
    uint8_t event[FF_EVENT_MAX];
};

struct BpaEvents {
    std::deque<Waiting> queue;  // oldest first
    uint32_t in_flight = 0;     // the serial whose extended data is asked for
};

std::map<const ssn_t*, BpaEvents> g_events;
uint32_t g_serial = 0;

// framefaultd's acknowledgement clears the session's flag too.
void ack_bpc_asynch(ssn_t* ssnp, uint8_t asynch_seq) {
    ssnp->ack_state = NO_ACK_REQUIRED;
    const uint8_t ack[3] = {BPC_ACK, 0, asynch_seq};
    HsHeader h = bpc_header(0);
    send_bpc(ssnp, &h, ack, 3, USER);
}

void read_ext_err_data(ssn_t* ssnp, const uint8_t* event) {
    DBG(kRequesting, event[EV_LOG_ID]);
    const uint8_t read[3] = {BPC_EXT_ERR_DATA, 0, event[EV_LOG_ID]};
    HsHeader h = bpc_header(0);
    send_bpc(ssnp, &h, read, 3, USER);
}

// One extended-data read at a time per BPA: the oldest waiting event's.
void request_next(ssn_t* ssnp, BpaEvents& q) {
    if (q.in_flight != 0 || q.queue.empty()) return;
    q.in_flight = q.queue.front().serial;
    read_ext_err_data(ssnp, q.queue.front().event);
}

// An event whose data cannot be had: the master logs it without and
// acknowledges it; a backup leaves it to the master.
void settle_without_data(ssn_t* ssnp, const Waiting& w, const char* why) {
    if (!master) {
        DBG(kNotMaster, w.event[EV_LOG_ID]);
        return;
    }
    if (why != nullptr) DBG(why, w.event[EV_LOG_ID]);
    log_bpa_error(ssnp, w.event, nullptr, 0);
    ack_bpc_asynch(ssnp, w.event[EV_ASYNCH_SEQ]);
}

void wait_for_data(ssn_t* ssnp, const uint8_t* event, int length) {
    BpaEvents& q = g_events[ssnp];
    if (q.queue.size() >= FF_MAX_WAITING) {
        const Waiting oldest = q.queue.front();
        q.queue.pop_front();
        DBG(kQueueFull, ssnp->host_and_port, static_cast<int>(FF_MAX_WAITING),
            oldest.event[EV_LOG_ID]);
        settle_without_data(ssnp, oldest, nullptr);
    }
    Waiting w{++g_serial == 0 ? ++g_serial : g_serial, length, {}};
    std::memcpy(w.event, event, static_cast<size_t>(length));
    q.queue.push_back(w);
    request_next(ssnp, q);
}

void cage_states(const uint8_t* event, int length, const uint8_t* last, int last_length) {
    const int pairs = (length - static_cast<int>(OFFSET_TO_CS)) / 2;
    if (pairs == 0) DBG(kNoCageStatus, length);
    const int last_pairs = (last_length - static_cast<int>(OFFSET_TO_CS)) / 2;
    for (int i = 0; i < pairs; ++i) {
        const uint8_t c = event[OFFSET_TO_CS + 2 * i], s = event[OFFSET_TO_CS + 2 * i + 1];
        int found = -1;
        for (int k = 0; k < last_pairs && found < 0; ++k)
            if (last[OFFSET_TO_CS + 2 * k] == c) found = k;
        if (found < 0)
            DBG(kCageState, c, s);
        else if (last[OFFSET_TO_CS + 2 * found + 1] != s)
            DBG(kNewCageState, s, last[OFFSET_TO_CS + 2 * found + 1], c);
    }
}

void asynch_ack_resp(ssn_t* ssnp) {
    ssnp->response_state = NO_RESPONSE_PENDING;
    ssnp->response_timeout.tv_sec = 0;
    ssnp->bpc_cmd_sent = 0;
}

void ext_err_data_resp(ssn_t* ssnp, const uint8_t* response, int length) {
    ssnp->response_state = NO_RESPONSE_PENDING;
    ssnp->bpc_cmd_sent = 0;
    BpaEvents& q = g_events[ssnp];
    const uint32_t flight = q.in_flight;
    q.in_flight = 0;
    // The answer belongs to the oldest waiting event unless that one was
    // logged already (its queue overflowed); the log id must agree.
    if (q.queue.empty() || q.queue.front().serial != flight ||
        q.queue.front().event[EV_LOG_ID] != ssnp->bpc_arg_sent) {
        DBG(kStaleAnswer, ssnp->bpc_arg_sent);
        request_next(ssnp, q);
        return;
    }
    const Waiting w = q.queue.front();
    q.queue.pop_front();
    const uint8_t* data = nullptr;
    size_t n = 0;
    if (length < 2)
        DBG(kShortAnswer, length);
    else if (length > FF_EXTDATA_MAX_ANSWER)
        DBG(kBogusLength, length);
    else if (response[0] != 0)
        DBG(kNacked, response[0]);
    else {
        data = response + 2;
        n = static_cast<size_t>(length - 2);
    }
    log_bpa_error(ssnp, w.event, data, n);
    ack_bpc_asynch(ssnp, w.event[EV_ASYNCH_SEQ]);
    request_next(ssnp, q);
}

void request_expired(ssn_t* ssnp, ResponseStates state, uint8_t bpc_cmd) {
    if (state != BPC_PASSTHROUGH_PENDING || bpc_cmd != BPC_EXT_ERR_DATA) return;
    auto it = g_events.find(ssnp);
    if (it == g_events.end()) return;
    BpaEvents& q = it->second;
    const uint32_t flight = q.in_flight;
    q.in_flight = 0;
    if (!q.queue.empty() && q.queue.front().serial == flight) {
        const Waiting w = q.queue.front();
        q.queue.pop_front();
        settle_without_data(ssnp, w, kReadTimedOut);
    }
    request_next(ssnp, q);
}

// A session the client frees: with nothing outstanding on it, none of its
// events waits any more; its entry goes, lest a later session at the same
// address inherit it.
void forget_session(const ssn_t* ssnp) { g_events.erase(ssnp); }

struct CageKind {
    uint8_t subclass;
    const char* name;
    uint8_t refcode_byte;
    uint8_t location_kind;
};

CageKind kind_of(uint8_t cage_type, uint32_t refcode, uint8_t bpa_location) {
    switch (cage_type) {
        case 0:
            return {0x00, "Frame power", static_cast<uint8_t>(bpa_location | 0x10), 2};
        case SERVER_CAGE:
            return {0x66, "CEC power", 0x1C, 1};
        case SWITCH_CAGE:
            if ((refcode & 0xF0) == 0x40) return {0x40, "Riser power", 0x1F, 0};
            return {0x10, "Switch power", 0x1F, 0};
        default:
            return {0x77, "Power fault", 0x10, 3};
    }
}

}  // namespace

void ff_configure_client(bool (*reconnect)()) {
    frm_client.end_on_bad_input = false;
    frm_client.reconnect = reconnect;
    frm_client.request_expired = request_expired;
    frm_client.session_freed = forget_session;
}

void ff_forget_events() { g_events.clear(); }

size_t ff_waiting(const ssn_t* ssnp) {
    auto it = g_events.find(ssnp);
    return it == g_events.end() ? 0 : it->second.queue.size();
}

void handle_bpc_asynch(ssn_t* ssnp, uint8_t* event, int length, const char* dump) {
    if (length < FF_EVENT_MIN || length > FF_EVENT_MAX) {
        DBG(kBadEventLength, length);
        return;
    }
    DBG(kEvent, dump);
    // Repeats differ in the BPC's own sequence byte only.
    event[EV_SEQ] = 0;
    uint8_t* last = ssnp->last_asynch;
    if (ssnp->last_asynch_len == 0) {
        ssnp->last_asynch_len = static_cast<uint16_t>(length);
        last[EV_SEQ] = 1;  // the first event never equals it
    }
    const bool same = length == ssnp->last_asynch_len &&
                      std::memcmp(event, last, static_cast<size_t>(length)) == 0;
    const bool no_error = event[EV_SRC] == 0 && event[EV_SRC + 1] == 0;
    // The same error of the same cage reported again under a new number.
    const bool again = event[EV_CAGE] == last[EV_CAGE] && event[EV_SRC] == last[EV_SRC] &&
                       event[EV_SRC + 1] == last[EV_SRC + 1];
    if (no_error || same || again)
        ack_bpc_asynch(ssnp, event[EV_ASYNCH_SEQ]);
    else
        wait_for_data(ssnp, event, length);
    if (same) return;
    cage_states(event, length, last, ssnp->last_asynch_len);
    std::memcpy(last, event, static_cast<size_t>(length));
    ssnp->last_asynch_len = static_cast<uint16_t>(length);
}

void process_bpc_response(ssn_t* ssnp, uint8_t* response, int length, int own) {
    // An answer to another client's request, or to one of ours that timed
    // out, says nothing about the request outstanding.
    if (!own) {
        DBG(kNotOwnResponse, length > 0 ? response[0] : 0);
        return;
    }
    switch (ssnp->bpc_cmd_sent) {
        case BPC_ACK:
            asynch_ack_resp(ssnp);
            break;
        case BPC_EXT_ERR_DATA:
            ext_err_data_resp(ssnp, response, length);
            break;
        default:
            DBG(kUnexpectedResponse, ssnp->bpc_cmd_sent);
            break;
    }
}

void handle_dca_asynch(ssn_t*, uint8_t*, int, const char*) { DBG("%s", kUnexpectedDca); }
void print_read_info(ssn_t*, JPayload*) { DBG("%s", kUnexpectedReadInfo); }
void print_interposers(ssn_t*, JPayload*) { DBG("%s", kUnexpectedInterposers); }
void print_IDs(ssn_t*, JMessage*) { DBG("%s", kUnexpectedIds); }

void log_bpa_error(ssn_t* ssnp, const uint8_t* event, const uint8_t* data, size_t dataLength) {
    const uint8_t cage = event[EV_CAGE];
    const uint32_t wanted = cage == THE_BPA ? 0 : cage;
    // The BPA's own sessions: a BPA that came up later bears the
    // connection's name, so the name alone could find another BPA's.
    const ssn_t* found = nullptr;
    for (int i = 0; i < open_session_count && found == nullptr; ++i) {
        const ssn_t* s = open_session[i];
        if (s->cage == wanted && s->vport == ssnp->vport &&
            std::strcmp(s->host_and_port, ssnp->host_and_port) == 0)
            found = s;
    }
    uint8_t cage_type = 0;
    const uint8_t* mtms = ssnp->mtms;
    if (found != nullptr) {
        cage_type = found->cage_type;
        mtms = found->mtms;
    } else {
        DBG(kNoSessionBlock, cage);
    }
    const uint32_t event_word = static_cast<uint32_t>(event[EV_FRAME]) << 24 |
                                static_cast<uint32_t>(event[EV_FRAME + 1]) << 16 |
                                static_cast<uint32_t>(cage) << 8 | event[EV_CLASS];
    const uint32_t src = static_cast<uint32_t>(event[EV_SRC]) << 8 | event[EV_SRC + 1];
    const CageKind k = kind_of(cage_type, src, ssnp->bpa_location);
    const uint32_t refcode = 0x10u << 24 | static_cast<uint32_t>(k.refcode_byte) << 16 | src;
    DBG(kLogging, static_cast<unsigned long long>(refcode) << 32 | event_word);
    const int rc = log_error(event_word, refcode, cage_type, mtms, data, dataLength);
    if (rc != 0) DBG(kLogFailed, rc);
}

int log_error(uint32_t eventWord, uint32_t refcode, uint8_t cageType, const uint8_t* mtms,
              const uint8_t* data, size_t dataLength) {
    const CageKind k = kind_of(cageType, refcode, 0);
    uint64_t ext = static_cast<uint64_t>((eventWord >> 16) & 0xFFF) << 28 |
                   static_cast<uint64_t>((eventWord >> 8) & 0xFF) << 20 |
                   static_cast<uint64_t>(k.location_kind) << 16 |
                   static_cast<uint64_t>((refcode >> 4) & 0xF) << 12;
    if (cageType == SWITCH_CAGE && (refcode & 0xF0) == 0x40)
        ext |= static_cast<uint64_t>((refcode >> 8) & 0xF) << 8;

    const bool printable = std::all_of(mtms, mtms + 15, [](uint8_t c) { return c >= 0x20; });
    std::string primary = "MTMS=";
    primary += printable ? std::string(reinterpret_cast<const char*>(mtms), 15) : "N/A";
    primary +=
        cageType == 0 || cageType == SWITCH_CAGE ? "\nserviceClass=S\n" : "\nserviceClass=SR\n";

    const size_t n = std::min(dataLength, FF_EXTDATA_LOGGED);
    const size_t blocks =
        1 + (n > FIRST_BLOCK_DATA ? (n - FIRST_BLOCK_DATA + BLOCK - 1) / BLOCK : 0);
    uint8_t b[MAX_BLOCKS][BLOCK] = {};
    std::memcpy(b[0], mtms, 15);
    qv::put_le32(b[0] + 16, eventWord);
    qv::put_le32(b[0] + 20, refcode);
    b[0][24] = cageType;
    std::memcpy(b[0] + 25, "UNUSED-", 7);
    if (n > 0) std::memcpy(b[0] + 32, data, std::min(n, FIRST_BLOCK_DATA));
    for (size_t i = 1; i < blocks; ++i) {
        const size_t at = FIRST_BLOCK_DATA + (i - 1) * BLOCK;
        std::memcpy(b[i], data + at, std::min(BLOCK, n - at));
    }
    const int size = static_cast<int>(BLOCK);
    try {
        // Nine blocks are given; the count says how many the entry takes.
        SNHWErrLog entry(LOG_CLASS, k.subclass, LOG_FLAGS, static_cast<int>(refcode), ext, k.name,
                         reinterpret_cast<const unsigned char*>(primary.data()),
                         static_cast<unsigned>(primary.size()), static_cast<int>(blocks), size,
                         FIRST_BLOCK_TYPE + 0, b[0], size, FIRST_BLOCK_TYPE + 1, b[1], size,
                         FIRST_BLOCK_TYPE + 2, b[2], size, FIRST_BLOCK_TYPE + 3, b[3], size,
                         FIRST_BLOCK_TYPE + 4, b[4], size, FIRST_BLOCK_TYPE + 5, b[5], size,
                         FIRST_BLOCK_TYPE + 6, b[6], size, FIRST_BLOCK_TYPE + 7, b[7], size,
                         FIRST_BLOCK_TYPE + 8, b[8]);
    } catch (int rc) {
        return rc;
    }
    return 0;
}
