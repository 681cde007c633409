// Every packet the reader takes from a connection: answers to the client's
// registration and queries, pass-through answers matched to the request
// outstanding on their BPA session, and events, each to the session and
// handler it concerns.
#include <time.h>

#include <algorithm>
#include <cstring>

#include "client_texts.h"
#include "frmclient/frmclient.h"
#include "qv/coding.h"

using namespace frmtext;

namespace {

// These two must equal the command bytes registration.cpp sends, because bpc_response recognises
// inventory answers by them.
constexpr uint8_t BPC_QUERY_MTMS = 0x9C;
constexpr uint8_t BPC_QUERY_BPA_POWER = 0x97;
// Requests starting with one of these go to a cage through its BPA; their answers are passed on to
// the cage's session.
constexpr uint8_t DCA_RAW_JTAG = 0x70, DCA_COMMAND = 0x71;
constexpr uint8_t DCA_ACK_MINOR = 0x41;  // 'A': the answer to an event acknowledgement

// Indexed directly by comm_opcode, so the order has to follow the opcode numbers.
const char* const kRequestNames[JREQUEST_TYPES] = {
    "JTAG_ATTENTION",        "JTAG_BUSY",       "DCA_NOT_RESPONDING",   "WRITE_SUP_REGS",
    "WRITE_SUP_RESP",        "WRITE_DISTINCT",  "WRITE_D_RESP",         "READ_SUP_REGS",
    "READ_SUP_RESP",         "POWER_CONTROL",   "POWER_CONTROL_RESP",   "FRS_SW_MGMT",
    "FRS_SW_MGMT_RESP",      "READ_SCRATCHPAD", "READ_SCRATCHPAD_RESP", "WRITE_SCRATCHPAD",
    "WRITE_SCRATCHPAD_RESP", "ASYNC_REQUEST"};

[[noreturn]] void fatal_exit() {
    fflush(stdout);
    exit(137);
}

// The first four payload bytes as a number (fewer are zero-filled).
uint32_t first_word(const uint8_t* payload, size_t len) {
    // Little-endian: the two bytes 2A 01 are padded to 2A 01 00 00 and give 298.
    uint8_t b[4] = {};
    std::memcpy(b, payload, std::min<size_t>(len, 4));
    return qv::get_le32(b);
}

// Call only with responses_expected above 0. The last answer runs the callback, which stays
// installed for later rounds. Reaching zero without one ends the program, which is why
// BPA_status_change installs a callback when it adds to the count.
void barrier_count_down(ssn_t* sock) {
    if (--sock->responses_expected != 0) return;
    if (sock->barrier_sync_callback == nullptr) {
        printf("%s", kNoBarrier);
        fatal_exit();
    }
    sock->barrier_sync_callback(sock);
}

}  // namespace

const char* JRequestName(uint32_t comm_opcode) {
    return comm_opcode < JREQUEST_TYPES ? kRequestNames[comm_opcode] : "?";
}

// Produces up to 22 payload bytes in hex, then the time. An empty payload gives an empty text
// without a time.
void dump_text(char* out, size_t out_size, const uint8_t* payload, size_t length, time_t when) {
    if (out_size == 0) return;
    out[0] = '\0';
    if (length == 0) return;
    hex_text(out, out_size, payload, length, 22, " ...");
    tm t;
    localtime_r(&when, &t);
    char stamp[64];
    // asctime_r ends its text with a newline, so a dump that fits whole ends its own line.
    asctime_r(&t, stamp);
    // hex_text terminates inside the buffer, so at is below out_size and the subtraction cannot
    // wrap.
    const size_t at = strlen(out);
    snprintf(out + at, out_size - at, " - %s", stamp);
}

// ssnp is the session the packet was read on; answers and events for a BPA or cage are redirected
// to the session found by vport. A branch that may free a session sets own and concerned, and the
// common end then starts its next request. Returns 42 when a failed registration is to end the
// program, otherwise 0.
int route_hs_message(ssn_t* ssnp, HsHeader* hdrp, uint8_t* payload) {
    const time_t received = time(nullptr);
    const size_t len = hdrp->length;
    char dump[DUMP_TEXT_SIZE];
    dump_text(dump, sizeof dump, payload, len, received);
    tm t;
    localtime_r(&received, &t);
    char when[64];
    asctime_r(&t, when);
    int own = 0;
    ssn_t* concerned = nullptr;

    switch (hdrp->major) {
        case HS_QUERY:
            if (hdrp->minor == QUERY_GLOBAL_BPAS_RESPONSE) {
                // own stays 0 here: query_bpas_resp clears the pending state and the deadline
                // itself before it sends the inventory queries.
                query_bpas_resp(ssnp, payload, len);
            } else {
                printf(kQueryFailure, hdrp->minor, first_word(payload, len));
                if (frm_client.reconnect != nullptr) drop_connection(ssnp, kWhyQueryFailed);
            }
            break;
        case HS_REGISTER:
            if (hdrp->minor == REG_MASK_RESPONSE || hdrp->minor == REG_EL_RESPONSE) {
                own = hs_registration_response(ssnp, hdrp, payload, len);
                // After a good registration the session is already waiting for the BPA list, so
                // the common end finds it pending and leaves its new deadline alone.
                concerned = ssnp;
                break;
            }
            printf(kRegistrationFailure, hdrp->minor, static_cast<int>(first_word(payload, len)));
            if (frm_client.end_on_bad_input) return 42;
            DBG(kRegistrationFailure, hdrp->minor, static_cast<int>(first_word(payload, len)));
            if (frm_client.reconnect != nullptr) drop_connection(ssnp, kWhyRegistrationFailed);
            return 0;
        case HS_ASYNC:
            if (hdrp->minor == BPA_ASYNC) {
                const uint8_t b0 = len > 0 ? payload[0] : 0, b1 = len > 1 ? payload[1] : 0;
                if (len > 0 && b0 == BPC_ASYNC_CODE) {
                    // Cage 0 selects the session of the BPA itself.
                    ssn_t* target = find_session_soft(ssnp->f_desc, hdrp->vport, 0);
                    if (target == nullptr) {
                        DBG(kBpaAsynchUnexpected, dump);
                    } else {
                        // Set before the handler runs, so that the handler already finds the
                        // acknowledgement due.
                        target->ack_state = BPA_ACK_REQUIRED;
                        handle_bpc_asynch(target, payload, static_cast<int>(len), dump);
                    }
                } else if (len > 0 && b0 == DCA_ASYNC_CODE) {
                    // The fourth byte names the cage; an event too short to have one goes to cage
                    // 0, the BPA's session.
                    const uint32_t cage = len > 3 ? payload[3] : 0;
                    ssn_t* target = find_session_soft(ssnp->f_desc, hdrp->vport, cage);
                    if (target == nullptr) {
                        DBG(kDcaAsynchUnexpected, dump);
                    } else {
                        target->ack_state = DCA_ACK_REQUIRED;
                        handle_dca_asynch(target, payload, static_cast<int>(len), dump);
                    }
                } else {
                    printf(kWeirdBpaAsync, b0, b1);
                }
            } else if (hdrp->minor == VNM_LIST_ASYNC || hdrp->minor == EL_LIST_ASYNC) {
                DBG(kListChangeAt, when);
                hs_registration_list_change(ssnp, payload, len);
            } else if (hdrp->minor == BPA_UP_ASYNC || hdrp->minor == BPA_DOWN_ASYNC) {
                DBG(kBpaChangeAt, when);
                BPA_status_change(ssnp, hdrp, dump);
            } else if (hdrp->minor == CSP_UP_ASYNC || hdrp->minor == CSP_DOWN_ASYNC) {
                DBG(kCspChangeAt, when);
            } else {
                printf(kWeirdHsAsync, hdrp->minor, len > 0 ? payload[0] : 0);
            }
            // Events answer no request, so they skip the step that frees a session and moves its
            // queue on.
            return 0;
        case HS_BPA_PASS_THROUGH:
            if (hdrp->minor == BPA_DATA_RESPONSE) {
                // Looked up with cage 0 even when the header names a cage: requests for cages are
                // outstanding on their BPA's session, and bpc_response finds the cage from there.
                ssn_t* target = find_session(ssnp->f_desc, hdrp->vport, 0);
                if (target == nullptr) {
                    DBG(kNoSessionAnswer, hdrp->vport);
                    return 0;
                }
                own = bpc_response(target, payload, hdrp);
                concerned = target;
            } else {
                printf(kUnexpectedResponse, hdrp->minor, ssnp->bpc_cmd_sent);
            }
            break;
        case HS_ERROR:
            if (len >= 4)
                printf(kHsErrorRc, hdrp->minor, static_cast<int>(first_word(payload, len)));
            else
                printf(kHsError, hdrp->minor);
            break;
        default:
            printf(kUnexpectedMessage, hdrp->major, hdrp->minor);
            break;
    }
    // The session the answer freed takes its next waiting request; not when
    // a handler has sent a request on it already (one outstanding per BPA,
    // its answer still to be matched).
    if (own && concerned != nullptr && concerned->response_state == NO_RESPONSE_PENDING) {
        concerned->timeout_count = 0;
        // Cleared before the next request is sent, because go_out sets a new deadline that has to
        // survive.
        concerned->response_timeout = {0, 0};
        if (concerned->xmit_q.anchor != nullptr)
            send_bpc(concerned, nullptr, nullptr, 0, USER);
        else if (close_on_last_response)
            concerned->session_state = INACTIVE;
    }
    return 0;
}

// Sorts an answer into one of three ways: inventory, cage, or everything else. The result tells
// route_hs_message whether the answer was this session's own, and with that whether the queue may
// move on.
int bpc_response(ssn_t* ssnp, uint8_t* bpc_msg, HsHeader* hdrp) {
    const int own = validate_resp(ssnp, hdrp->corr);
    const size_t len = hdrp->length;
    ssn_t* sock = ssnp->socket_ssnp != nullptr ? ssnp->socket_ssnp : ssnp;
    // The client's own inventory queries; any other answer goes to its
    // handler, so that an event's request sent meanwhile is not taken for
    // one of them.
    const bool inventory =
        ssnp->bpc_cmd_sent == BPC_QUERY_MTMS || ssnp->bpc_cmd_sent == BPC_QUERY_BPA_POWER;
    if (own && sock->responses_expected > 0 && inventory) {
        if (ssnp->bpc_cmd_sent == BPC_QUERY_BPA_POWER)
            query_bpa_power_response(ssnp, bpc_msg, len);
        else
            query_mtms_response(ssnp, bpc_msg, len);
        // Forgotten once handled, so that a later answer is not taken for an inventory one. The
        // count goes down even if the handler rejected the answer; otherwise one BPA reporting an
        // error would keep the barrier from completing.
        ssnp->bpc_cmd_sent = 0;
        barrier_count_down(sock);
        return 1;
    }
    if ((ssnp->bpc_cmd_sent == DCA_RAW_JTAG || ssnp->bpc_cmd_sent == DCA_COMMAND) &&
        hdrp->cage_id != 0) {
        // An answer that does not match the outstanding request must not touch the cage's state or
        // counters.
        if (!own) return 0;
        const uint8_t rc = len > 0 ? bpc_msg[0] : 0;
        // A bad return code is only logged; the cage's session is still released below.
        if (rc != 0) DBG(kBadBpcRc, rc, ssnp->bpc_cmd_sent);
        ssn_t* dca = find_session(ssnp->f_desc, hdrp->vport, hdrp->cage_id);
        if (dca == nullptr) return own;
        // This frees the cage's session, which send_DCA or send_JTAG marked. The BPA's session is
        // freed separately, at the end of route_hs_message.
        dca->response_state = NO_RESPONSE_PENDING;
        ++dca->perf.msgs_received;
        dca->perf.bytes_received += len + HS_HEADER_SIZE;
        const uint8_t minor = len > 5 ? bpc_msg[5] : 0;
        DBG(kDcaResponse, minor, minor);
        // The answer to an acknowledgement carries no result to convert or print.
        if (minor == DCA_ACK_MINOR) return own;
        // A scan callback takes the raw answer in place of the conversion and printing below.
        if (dca->scan_callback != nullptr) {
            dca->scan_callback(dca, bpc_msg, static_cast<int>(len), 0);
            return own;
        }
        // The conversion reads a whole answer: a short one is zero-filled.
        uint8_t answer[HS_MAX_PAYLOAD] = {};
        std::memcpy(answer, bpc_msg, len);
        JMessage result{};
        // The command stored at sending tells the converter how to read the answer; when it yields
        // nothing, the answer is dropped without a message.
        if (dca2framedebug(answer, dca->bpc_cmd_sent, &result) > 0) {
            // sw_response takes the sending time from this correlator.
            result.corr = decode_correlator(hdrp->corr);
            result.slot_id = hdrp->cage_id;
            sw_response(dca, &result);
        }
        return own;
    }
    // Answers that are not own come here too, with own passed along so the handler can tell them
    // apart.
    process_bpc_response(ssnp, bpc_msg, static_cast<int>(len), own);
    return own;
}

void sw_response(ssn_t* ssnp, JMessage* jmsgp) {
    timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and is taken as a double so it cannot wrap: sent at
    // 10.9 s and answered at 11.1 s gives 1 - 0.8 = 0.2 s.
    const double response_time =
        static_cast<double>(now.tv_sec - static_cast<time_t>(jmsgp->corr.stamp.tv_sec)) +
        (static_cast<double>(now.tv_usec) - jmsgp->corr.stamp.tv_usec) / 1e6;
    // A nonzero code ends the handling, so no result is printed for a failed request.
    if (jmsgp->DCA_return_code != 0) {
        const auto code = static_cast<uint32_t>(jmsgp->DCA_return_code);
        DBG(kDcaRcDbg, code);
        // With the top bit clear the code is printed in hex with a hint; with it set, it is passed
        // on as a negative number, 0x80000001 being -2147483647.
        if ((code & 0x80000000u) == 0) {
            printf(kDcaRcHex, code);
            printf("%s", kDcaRcHint);
        } else {
            printf(kDcaRcSigned, jmsgp->DCA_return_code);
        }
        return;
    }
    DBG(kJtagResult, JRequestName(jmsgp->comm_opcode), response_time);
    switch (jmsgp->comm_opcode) {
        case WRITE_SUP_RESP:
        case WRITE_D_RESP:
            // Successful writes are reported only when write_ok is set.
            if (write_ok) {
                printf("%s", kOk);
                fflush(stdout);
            }
            break;
        case READ_SUP_RESP:
            print_read_info(ssnp, &jmsgp->u);
            break;
        case FRS_SW_MGMT_RESP:
            if (jmsgp->u.sm_resp.frs_mgmt_cmd == FRSMC_GET_RISER_IDS)
                print_interposers(ssnp, &jmsgp->u);
            else if (jmsgp->u.sm_resp.frs_mgmt_cmd == FRSMC_GET_JTAG_ID)
                print_IDs(ssnp, jmsgp);
            break;
        default:
            break;
    }
}
