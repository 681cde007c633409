// BPC, DCA and JTAG requests to the frames' BPAs: one request outstanding
// per BPA session, the others waiting whole in its queue in the order they
// came.
#include <algorithm>
#include <cstring>

#include "client_texts.h"
#include "frmclient/frmclient.h"
#include "qv/coding.h"

using namespace frmtext;

namespace {

// User requests leave only while this client is the master client or the
// connection's own inventory queries are outstanding.
bool may_write(const ssn_t* b, int user_internal) {
    // The count of inventory answers still due is kept on the connection's own session, so a BPA
    // session looks there first; a session without socket_ssnp stands for its own connection.
    const ssn_t* sock = b->socket_ssnp != nullptr ? b->socket_ssnp : b;
    return master != 0 || user_internal == INTERNAL || sock->responses_expected != 0 ||
           b->responses_expected != 0;
}

// Marks the session pending and writes the request. The header comes by value, so the new
// correlator goes into a copy and the caller's header can serve again. msg[0] is read unchecked:
// msglen must be at least 1, which send_bpc sees to. The result is 0 even when may_write holds the
// request back.
int go_out(ssn_t* b, HsHeader h, const uint8_t* msg, int msglen, int user_internal) {
    b->response_state = BPC_PASSTHROUGH_PENDING;
    // bpc_response picks the answer's handler by this command byte, so it has to describe the
    // request now outstanding and not one still in the queue.
    b->bpc_cmd_sent = msg[0];
    b->bpc_arg_sent = msglen > 2 ? msg[2] : 0;
    set_deadline(b);
    set_correlator(b, h.corr);
    // Otherwise the session waits for the request's deadline.
    if (may_write(b, user_internal)) hs_send(b, &h, msg, static_cast<size_t>(msglen));
    return 0;
}

// The queue must not be empty. A block holds the encoded header followed by the message, but not
// the user_internal flag, so a queued request leaves as USER. A queued inventory query still gets
// out on a client that is not master: with two expected, the first answer lowers
// responses_expected to 1, which may_write accepts.
int send_next(ssn_t* b) {
    uint8_t block[HS_MAX_PACKET];
    int len = 0;
    dequeue_msg(&b->xmit_q, block, &len);
    return go_out(b, decode_hs_header(block), block + HS_HEADER_SIZE,
                  len - static_cast<int>(HS_HEADER_SIZE), USER);
}

// With no session at all the broadcasters try the local hardware server.
bool open_default_destination() {
    // Any session in the table, whatever its state, stops the local attempt. True after a fresh
    // open means only that the registration was sent; its answer arrives later through
    // route_hs_message.
    if (open_session_count > 0) return true;
    DBG("%s", kTryingLocal);
    ssn_t* s = open_socket("127.0.0.1:1", 7);
    if (s == nullptr) {
        printf("%s", kNoDestination);
        return false;
    }
    send_registration(s, 1);
    return true;
}

}  // namespace

// Cage 0 addresses the BPA itself, any other number a cage behind it. The correlator is left to
// go_out, which sets it when the request's turn comes.
HsHeader bpc_header(uint8_t cage_id) {
    HsHeader h;
    h.major = HS_BPA_PASS_THROUGH;
    h.minor = BPA_DATA_REQUEST;
    h.cage_id = cage_id;
    return h;
}

// Writes two digits per byte with a space after every fourth, so 01 02 03 04 05 gives "01020304
// 05". The tail is added only when n exceeds shown. Text that does not fit is cut, and the result
// is terminated unless out_size is 0.
void hex_text(char* out, size_t out_size, const uint8_t* p, size_t n, size_t shown,
              const char* tail) {
    size_t at = 0;
    auto put = [&](const char* s) {
        // The + 1 keeps a place for the terminating zero.
        for (; *s != '\0' && at + 1 < out_size; ++s) out[at++] = *s;
    };
    char b[4];
    for (size_t i = 0; i < n && i < shown; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        put(b);
        if ((i + 1) % 4 == 0) put(" ");
    }
    if (n > shown) put(tail);
    if (out_size > 0) out[at] = '\0';
}

// A request for a cage is sent on its BPA's session, because that is where the one-outstanding
// rule and the queue live. Returns -1 for a length it refuses and 0 otherwise, so 0 does not tell
// a written request from a waiting one.
int send_bpc(ssn_t* ssnp, HsHeader* hsmsg, const uint8_t* BPC_msg, int msglen, int user_internal) {
    ssn_t* b = ssnp->bpa_ssnp != nullptr ? ssnp->bpa_ssnp : ssnp;
    // Without a message the call only moves the queue on, as route_hs_message does after an
    // answer; hsmsg is not read then and may be null.
    if (BPC_msg == nullptr) {
        if (b->response_state != NO_RESPONSE_PENDING || b->xmit_q.anchor == nullptr) return 0;
        return send_next(b);
    }
    if (msglen < 1) return -1;
    if (msglen > static_cast<int>(HS_MAX_PAYLOAD)) {
        printf(kMessageTooLong, msglen);
        return -1;
    }
    // Behind a pending answer, or behind requests already waiting, a
    // request waits whole; the oldest one goes first.
    if (b->response_state != NO_RESPONSE_PENDING || b->xmit_q.anchor != nullptr) {
        uint8_t block[HS_MAX_PACKET];
        encode_hs_header(*hsmsg, block);
        std::memcpy(block + HS_HEADER_SIZE, BPC_msg, static_cast<size_t>(msglen));
        queue_msg(block, static_cast<int>(HS_HEADER_SIZE) + msglen, &b->xmit_q);
        // The session can be free with requests still queued. With A waiting and B arriving, B is
        // queued behind A and A leaves now.
        if (b->response_state != NO_RESPONSE_PENDING) return 0;
        return send_next(b);
    }
    return go_out(b, *hsmsg, BPC_msg, msglen, user_internal);
}

// Returns the number of sessions handed the request, sent or queued. query_bpas_resp adds up two
// such calls to learn how many answers to await: two BPAs and two queries make 4.
int send_all_bpc(const uint8_t* BPC_msg, int msglen, int user_internal) {
    if (!open_default_destination()) return 0;
    char hex[160];
    hex_text(hex, sizeof hex, BPC_msg, static_cast<size_t>(std::max(msglen, 0)), 40, " ... ");
    DBG(kSending, hex);
    int count = 0;
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        if (s->dest_type != BPA) continue;
        // User requests reach ACTIVE sessions only. Internal ones also reach those not yet active,
        // such as the AVAILABLE session of a newly listed BPA, but not INACTIVE ones.
        if (s->session_state != ACTIVE &&
            (user_internal != INTERNAL || s->session_state == INACTIVE))
            continue;
        HsHeader h = bpc_header(0);
        send_bpc(s, &h, BPC_msg, msglen, user_internal);
        ++count;
    }
    if (count == 0) printf("%s", kNoBpasActive);
    return count;
}

// The cage's session gets its own pending state and counters, while send_bpc tracks the request on
// the BPA's session. bpc_response clears the cage's state when the answer names that cage.
void send_DCA(ssn_t* ssnp, const uint8_t* DCA_msg, int msglen) {
    ssnp->perf.bytes_sent += static_cast<uint64_t>(std::max(msglen, 0));
    ++ssnp->perf.msgs_sent;
    ssnp->response_state = SEND_DCA_PENDING;
    HsHeader h = bpc_header(static_cast<uint8_t>(ssnp->cage));
    if (msglen > 0) ssnp->bpc_cmd_sent = DCA_msg[0];
    send_bpc(ssnp, &h, DCA_msg, msglen, USER);
}

// Fills the address fields in the caller's message and converts it into a local buffer before
// returning. That lets send_all_ACTIVE pass one message for several cages: slot_id is overwritten
// for each.
void send_JTAG(JMessage* jmsgp, int msglen, ssn_t* ssnp) {
    DBG(kSendJtag, JRequestName(jmsgp->comm_opcode));
    jmsgp->func_id = 0;
    jmsgp->node_id = 0;
    jmsgp->slot_id = ssnp->cage;
    jmsgp->resource_type = 1;
    jmsgp->resource_opcode = 1;
    switch (jmsgp->comm_opcode) {
        case WRITE_SUP_REGS:
        case WRITE_DISTINCT:
            ssnp->response_state = WRITE_PENDING;
            break;
        case READ_SUP_REGS:
            ssnp->response_state = READ_PENDING;
            break;
        case POWER_CONTROL:
        case FRS_SW_MGMT:
            ssnp->response_state = CONTROL_OP_PENDING;
            break;
        // Other opcodes leave the cage's response state as it was.
        default:
            break;
    }
    ++ssnp->perf.msgs_sent;
    ssnp->perf.bytes_sent += static_cast<uint64_t>(std::max(msglen, 0));
    uint8_t dca[256] = {};
    const int n = framedebug2dca(jmsgp, dca);
    if (n <= 0 || n > 200) {
        printf("%s", kJtagConversionFailed);
        return;
    }
    // Kept on the cage's session as well, since bpc_response hands it to dca2framedebug to convert
    // the answer.
    ssnp->bpc_cmd_sent = dca[0];
    HsHeader h = bpc_header(static_cast<uint8_t>(ssnp->cage));
    send_bpc(ssnp, &h, dca, n, USER);
}

int send_all_ACTIVE(JMessage* jmsgp, int msglen) {
    if (!open_default_destination()) return 0;
    int count = 0;
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        if (s->session_state != ACTIVE || s->dest_type != DCA) continue;
        send_JTAG(jmsgp, msglen, s);
        ++count;
    }
    if (count == 0) printf("%s", kNoDcasActive);
    return count;
}

int send_all_WRITER(JMessage* jmsgp, int msglen) { return send_all_ACTIVE(jmsgp, msglen); }

// No packet form for an echo over the hardware server is settled: the echo
// is prepared and counted, nothing is written, and it ends in its deadline.
void send_echo(int echo_count, int echo_length, ssn_t* ssnp) {
    static uint8_t pattern[1024];
    static bool filled = false;
    if (!filled) {
        // Fills all 1024 bytes with 512 little-endian words counting up from 0xEC00, so each word
        // shows its position: 00 EC 01 EC and so on up to FF ED.
        for (uint16_t i = 0; i < 512; ++i) qv::put_le16(pattern + 2 * i, 0xEC00 + i);
        filled = true;
    }
    if (ssnp->response_state != NO_RESPONSE_PENDING) {
        printf(kCantEcho, ssnp->host_and_port, response_state_name(ssnp->response_state));
        return;
    }
    // A count of 0 goes on with the count and length stored by an earlier call.
    if (echo_count != 0) {
        ssnp->echo_count = echo_count;
        // The clamp keeps the copy below inside the pattern: a length of 100 becomes 84, 10
        // becomes 0 and 2000 becomes 1024.
        ssnp->echo_length = std::clamp(echo_length - 16, 0, static_cast<int>(sizeof pattern));
    }
    uint8_t echo[HS_CORRELATOR_SIZE + sizeof pattern];
    set_correlator(ssnp, echo);
    std::memcpy(echo + HS_CORRELATOR_SIZE, pattern, static_cast<size_t>(ssnp->echo_length));
    ssnp->response_state = ECHO_PENDING;
    set_deadline(ssnp);
    --ssnp->echo_count;
    ++ssnp->perf.msgs_sent;
    ssnp->perf.bytes_sent += static_cast<uint64_t>(ssnp->echo_length) + HS_CORRELATOR_SIZE;
}
