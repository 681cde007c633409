// Registration with the hardware server, the list of BPAs it reaches, the
// frames' inventory (which cages are installed, their type and MTMS) and
// which of a frame's two BPAs a session reaches; BPAs coming and going.
#include <cstring>

#include "client_texts.h"
#include "frmclient/frmclient.h"
#include "qv/coding.h"

using namespace frmtext;

namespace {

constexpr uint8_t BPC_QUERY_MTMS = 0x9C;
constexpr uint8_t BPC_QUERY_BPA_POWER = 0x97;
constexpr size_t MTMS_ENTRY = 19;  // cage type, 16 MTMS bytes, power status, owning cage
constexpr uint8_t SWITCH_CAGE = 0x30, SERVER_CAGE = 0x10, EMPTY_SLOT = 0xFF;

// The host part of a destination text ("host:2" → "host").
void host_of(const char* dest, char* host, size_t size) {
    snprintf(host, size, "%.*s", static_cast<int>(std::strcspn(dest, ": \t\n")), dest);
}

void send_inventory_query(ssn_t* bpa, uint8_t command) {
    const uint8_t query[2] = {command, 0};
    HsHeader h = bpc_header(0);
    send_bpc(bpa, &h, query, 2, INTERNAL);
}

}  // namespace

void send_registration(ssn_t* ssnp, int registration_command) {
    timeval now;
    gettimeofday(&now, nullptr);
    DBG(kRegistrationEntered, static_cast<int>(now.tv_sec - program_start.tv_sec));
    set_deadline(ssnp);
    ++ssnp->perf.msgs_sent;
    ssnp->perf.bytes_sent += 36;
    ssnp->response_state = REGISTRATION_PENDING;
    suspend_stdin();
    HsHeader h;
    h.major = HS_REGISTER;
    h.minor = registration_command == 1 ? REG_MASK_REQUEST : REG_EL_REQUEST;
    h.cage_id = 0;
    set_correlator(ssnp, h.corr);
    uint8_t payload[16];
    std::memcpy(payload, our_ip_addr, 4);
    const hs_stamp uptime = last_correlator_stamp();
    qv::put_le32(payload + 4, uptime.tv_sec);
    qv::put_le32(payload + 8, uptime.tv_usec);
    size_t len = 12;
    if (registration_command == 1) {
        qv::put_le32(payload + 12, FRM_REGISTRATION_MASK);
        len = 16;
    }
    hs_send(ssnp, &h, payload, len);
}

int hs_registration_response(ssn_t* ssnp, HsHeader* hdrp, const uint8_t* payload,
                             size_t payload_len) {
    const int entries = static_cast<int>(payload_len / HS_REG_ENTRY_SIZE);
    DBG(kRegistrationCount, entries);
    if (entries == 0) {
        printf("%s", kRegistrationEmpty);
        if (frm_client.reconnect != nullptr) drop_connection(ssnp, kWhyRegistrationEmpty);
        // Nothing more comes of this connection's start.
        release_stdin();
        return 0;
    }
    if (std::memcmp(payload, our_ip_addr, 4) == 0) {
        DBG("%s", kRegistrationMaster);
        master = 1;
    } else {
        DBG(kRegistrationOther, entries - 1);
    }
    const int own = validate_resp(ssnp, hdrp->corr);
    if (own) {
        HsHeader q;
        q.major = HS_QUERY;
        q.minor = QUERY_GLOBAL_BPAS_REQUEST;
        q.cage_id = 0;
        set_correlator(ssnp, q.corr);
        hs_send(ssnp, &q, nullptr, 0);
        // The list is waited for like any answer: a lost one expires.
        ssnp->response_state = HS_QUERY_PENDING;
        set_deadline(ssnp);
    }
    return own;
}

void hs_registration_list_change(ssn_t*, const uint8_t* payload, size_t payload_len) {
    const int entries = static_cast<int>(payload_len / HS_REG_ENTRY_SIZE);
    DBG(kListChangeCount, entries);
    if (entries == 0) {
        printf("%s", kListChangeEmpty);
        return;
    }
    if (std::memcmp(payload, our_ip_addr, 4) == 0) {
        DBG("%s", kNowMaster);
        master = 1;
    } else {
        DBG(kListChangeOther, entries - 1);
    }
}

void query_bpas_resp(ssn_t* ssnp, const uint8_t* vportp, size_t vportlen) {
    if (vportlen < 4) {
        // The connection stays: BPAs that come up later announce themselves.
        printf("%s", kNoVports);
        ssnp->response_state = NO_RESPONSE_PENDING;
        ssnp->response_timeout = {0, 0};
        release_stdin();
        return;
    }
    char host[HOST_AND_PORT_MAX + 1];
    host_of(ssnp->host_and_port, host, sizeof host);
    int index = 1;
    for (size_t at = 0; at + 4 <= vportlen; at += 4, ++index) {
        const uint32_t vport = qv::get_le32(vportp + at);
        DBG(kVport, vport);
        char name[HOST_AND_PORT_MAX + 16];
        snprintf(name, sizeof name, "%s:%d", host, index);
        ssn_t* b = nullptr;
        for (int i = 0; i < open_session_count && b == nullptr; ++i)
            if (open_session[i]->cage == 0 &&
                std::strncmp(open_session[i]->host_and_port, name, HOST_AND_PORT_MAX) == 0)
                b = open_session[i];
        if (b != nullptr) {
            b->session_state = ACTIVE;
        } else {
            b = add_session(ssnp->f_desc);
            hs_session(b, name, 0);
            b->bpa_ssnp = b;
            b->socket_ssnp = ssnp->socket_ssnp;
            b->session_state = AVAILABLE;
        }
        b->vport = vport;
        for (int i = 0; i < open_session_count; ++i)
            if (open_session[i]->cage != 0 &&
                std::strcmp(open_session[i]->host_and_port, b->host_and_port) == 0)
                open_session[i]->vport = vport;
    }
    // The whole vports before the fraction are queried all the same.
    if (vportlen % 4 != 0) printf("%s", kFractionalVport);
    ssnp->response_state = NO_RESPONSE_PENDING;
    ssnp->response_timeout = {0, 0};
    ssnp->barrier_sync_callback = internal_reqs_complete;
    const uint8_t mtms[2] = {BPC_QUERY_MTMS, 0};
    const uint8_t power[2] = {BPC_QUERY_BPA_POWER, 0};
    ssnp->responses_expected = send_all_bpc(mtms, 2, INTERNAL);
    ssnp->responses_expected += send_all_bpc(power, 2, INTERNAL);
    if (ssnp->responses_expected == 0) internal_reqs_complete(ssnp);
}

void query_mtms_response(ssn_t* ssnp, const uint8_t* bpc_msg, size_t msg_len) {
    if (msg_len >= 1 && bpc_msg[0] != 0) {
        printf(kMtmsBadRc, bpc_msg[0], msg_len > 2 ? bpc_msg[2] : 0, ssnp->host_and_port);
        return;
    }
    if (msg_len < 2 + MTMS_ENTRY || (msg_len - 2) % MTMS_ENTRY != 0) {
        printf(kMtmsBadLength, static_cast<int>(msg_len));
        return;
    }
    const uint8_t* e = bpc_msg + 2;
    const size_t entries = (msg_len - 2) / MTMS_ENTRY;
    if (e[0] > 1) {
        printf(kMtmsBadBpa, e[0]);
        return;
    }
    std::memcpy(ssnp->mtms, e + 1, 16);
    // Type 1 names the BPA and shifts the cages down by one.
    const size_t shift = e[0] == 1 ? 1 : 0;
    ssnp->cage_type = 0;
    for (size_t i = 1; i < entries; ++i) {
        const uint8_t* entry = e + i * MTMS_ENTRY;
        const uint8_t type = entry[0];
        if (type == EMPTY_SLOT) continue;
        const uint32_t c = static_cast<uint32_t>(i - shift);
        ssn_t* found = nullptr;
        for (int k = 0; k < open_session_count && found == nullptr; ++k) {
            ssn_t* s = open_session[k];
            if (s != ssnp && s->f_desc == ssnp->f_desc && s->vport == ssnp->vport && s->cage == c)
                found = s;
        }
        if (found != nullptr) {
            std::memcpy(found->mtms, entry + 1, 16);
            found->cage_type = type;
            if (type == SWITCH_CAGE) {
                // A BPA that came up again has a new session: the cage's
                // requests go through it, where their answers are matched.
                found->bpa_ssnp = ssnp->bpa_ssnp;
                found->session_state = ACTIVE;
                found->server_type = ssnp->server_type;
                DBG(kSwitchCageActive, static_cast<int>(c));
            } else {
                found->session_state = INACTIVE;
                DBG(kDefinedNonSwitch, static_cast<int>(c), type);
            }
            continue;
        }
        if (type != SWITCH_CAGE && type != SERVER_CAGE) continue;
        ssn_t* d = add_session(ssnp->f_desc);
        hs_session(d, ssnp->host_and_port, c);
        std::memcpy(d->mtms, entry + 1, 16);
        d->cage_type = type;
        d->vport = ssnp->vport;
        if (type == SWITCH_CAGE) {
            d->session_state = AVAILABLE;
            d->bpa_ssnp = ssnp->bpa_ssnp;
            d->socket_ssnp = ssnp->socket_ssnp;
            DBG(kSwitchCageAvailable, static_cast<int>(c));
        } else {
            d->dest_type = CSP;
            d->session_state = INACTIVE;
            DBG(kCecCageInactive, static_cast<int>(c));
        }
    }
}

void query_bpa_power_response(ssn_t* ssnp, const uint8_t* bpc_msg, size_t msg_len) {
    if (msg_len >= 1 && bpc_msg[0] != 0) {
        printf(kPowerBadRc, bpc_msg[0], msg_len > 2 ? bpc_msg[2] : 0, ssnp->host_and_port);
        return;
    }
    if (msg_len < 3) {
        printf(kPowerBadLength, static_cast<int>(msg_len));
        return;
    }
    const uint8_t status = bpc_msg[2];
    if (status & 0x01) {
        ssnp->bpa_location = 0x0A;
    } else if (status & 0x02) {
        ssnp->bpa_location = 0x0B;
    } else {
        printf(kPowerNoSide, status);
        ssnp->bpa_location = 0;
        return;
    }
    DBG(kPowerSide, ssnp->bpa_location);
}

void BPA_status_change(ssn_t* ssnp, HsHeader* hdrp, const char* dump) {
    if (hdrp->length > 0) {
        DBG(kBpaChangeFormat, dump);
        return;
    }
    const uint32_t vport = hdrp->vport;
    if (hdrp->minor == BPA_DOWN_ASYNC) {
        DBG(kBpaDown, vport);
        printf(kBpaDownPrint, vport);
        bool known = false;
        for (int i = 0; i < open_session_count; ++i) {
            ssn_t* s = open_session[i];
            if (s->vport != vport || s->session_state == INACTIVE) continue;
            s->session_state = INACTIVE;
            // The connection stays read: the other BPAs' answers and events
            // come on it, and this BPA's up event.
            if (s->session_type == SWITCH_SOCKET) s->socket_kept = true;
            DBG(kLostContact, s->host_and_port, static_cast<int>(s->cage));
            known = true;
        }
        if (!known) DBG(kLostUnknown, vport);
        return;
    }
    DBG(kBpaUp, vport);
    printf(kBpaUpPrint, vport);
    // The BPA's retired sessions with nothing outstanding leave the table
    // and are freed once the new session is there to take over what
    // referred to them: a BPA that goes down and up often would fill the
    // table (a session without a place in it is never found for its
    // answers) and, kept on the chain, grow the program without end.
    ssn_t* retired[MAX_OPEN_SESSIONS];
    int retired_count = 0;
    int kept = 0;
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        if (s->f_desc == ssnp->f_desc && s->vport == vport && s->cage == 0 &&
            s->session_state == INACTIVE && s->session_type != SWITCH_SOCKET &&
            s->response_state == NO_RESPONSE_PENDING && s->xmit_q.anchor == nullptr) {
            retired[retired_count++] = s;
            continue;
        }
        s->session_number = kept;
        open_session[kept++] = s;
    }
    open_session_count = kept;
    DBG(kAddingBpa, vport);
    ssn_t* b = add_session(ssnp->f_desc);
    hs_session(b, ssnp->host_and_port, 0);
    b->session_state = AVAILABLE;
    b->bpa_ssnp = b;
    b->vport = vport;
    b->socket_ssnp = ssnp->socket_ssnp;
    for (int i = 0; i < retired_count; ++i) free_session(retired[i], b);
    send_inventory_query(b, BPC_QUERY_MTMS);
    send_inventory_query(b, BPC_QUERY_BPA_POWER);
    ssnp->responses_expected += 2;
    // A connection whose BPA list was empty has no barrier yet.
    if (ssnp->barrier_sync_callback == nullptr)
        ssnp->barrier_sync_callback = internal_reqs_complete;
}

void internal_reqs_complete(ssn_t*) {
    DBG("%s", kQueriesComplete);
    release_stdin();
}
