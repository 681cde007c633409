// BPC and DCA events (kept per session until "ack"), the display of BPC
// answers that are not JTAG results, and raw BPC messages ("hex2bpc").
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fd_texts.h"
#include "framedebug.h"
#include "qv/coding.h"

using namespace fdtext;

namespace {

constexpr uint8_t BPC_ACK = 0x72;
constexpr uint8_t BPC_VPD_READ = 0x31, BPC_78 = 0x78, BPC_FANS = 0x24, BPC_FRAME_NUMBER = 0x64;
constexpr size_t kResponseLine = 2000;

int dca_seq(const uint8_t* e) { return e[6] << 8 | e[7]; }

}  // namespace

void handle_bpc_asynch(ssn_t* ssnp, uint8_t* BPCasynch, int msglen, const char* dump) {
    if (msglen <= 0) {
        printf("%s", kZeroAsynch);
        return;
    }
    if (msglen > static_cast<int>(LAST_ASYNCH_MAX)) {
        DBG(kLargeAsynchDbg, msglen);
        msglen = static_cast<int>(LAST_ASYNCH_MAX);
    }
    // The frame repeats an event until it is acknowledged: the repeat keeps
    // the first copy (its command and sequence bytes aside, it is the same).
    if (ssnp->last_asynch_len == msglen && msglen > 2 &&
        std::memcmp(ssnp->last_asynch + 2, BPCasynch + 2, static_cast<size_t>(msglen - 2)) == 0)
        return;
    ssnp->last_asynch_len = static_cast<uint16_t>(msglen);
    std::memcpy(ssnp->last_asynch, BPCasynch, static_cast<size_t>(msglen));
    DBG(kAsynchDbg, dump);
}

void handle_dca_asynch(ssn_t* ssnp, uint8_t* DCAasynch, int msglen, const char* dump) {
    handle_bpc_asynch(ssnp, DCAasynch, msglen, dump);
}

void ack_bpc_asynch(ssn_t* ssnp, const uint8_t* BPCasynch) {
    HsHeader h = bpc_header(0);
    const uint8_t ack[3] = {BPC_ACK, 0, BPCasynch[2]};
    send_bpc(ssnp, &h, ack, 3, USER);
}

void ack_dca_asynch(ssn_t* ssnp, const uint8_t* DCAasynch) {
    uint8_t ack[17] = {};
    ack[c71::BPC_CMD] = DCA_COMMAND;
    ack[c71::CAGE] = DCAasynch[3];
    ack[c71::MAJOR] = 2;
    ack[c71::MINOR] = 'A';
    ack[c71::WORDS] = 1;
    ack[c71::DATA] = DCAasynch[6];
    ack[c71::DATA + 1] = DCAasynch[7];
    ssnp->bpc_cmd_sent = DCA_COMMAND;
    HsHeader h = bpc_header(DCAasynch[3]);
    send_bpc(ssnp, &h, ack, sizeof ack, USER);
}

void ack_asynchs() {
    int sent = 0;
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        if (s->session_state != ACTIVE || s->ack_state == NO_ACK_REQUIRED) continue;
        s->ack_state = NO_ACK_REQUIRED;
        if (s->dest_type == DCA) {
            DBG(kAckDcaDbg, dca_seq(s->last_asynch));
            ack_dca_asynch(s, s->last_asynch);
        } else {
            DBG(kAckBpaDbg, s->last_asynch[2]);
            ack_bpc_asynch(s, s->last_asynch);
        }
        ++sent;
    }
    if (sent > 0)
        DBG(kSentAcksDbg, sent);
    else
        printf("%s", kNoAcks);
}

int bin2bpc(const uint8_t* BPC_msg, int msglen, int) { return send_all_bpc(BPC_msg, msglen, 1); }

void hex2bpc() {
    const size_t digits = strlen(hex_string);
    if (digits > 198) {
        printf("%s", kHexTooMany);
        return;
    }
    // No digits at all is no message: an empty send would be taken for the
    // client's "send the next waiting request".
    if (digits % 2 != 0 || digits == 0) {
        printf("%s", kHexOdd);
        return;
    }
    uint8_t bytes[99];
    for (size_t i = 0; i < digits; i += 2) {
        unsigned v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = hex_string[j];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) {
                printf("%s", kHexDigits);
                return;
            }
            v = v << 4 | static_cast<unsigned>(d);
        }
        bytes[i / 2] = static_cast<uint8_t>(v);
    }
    send_all_bpc(bytes, static_cast<int>(digits / 2), 1);
}

namespace {

// The general form: the session, the two header bytes, the data in groups
// of four bytes, four groups a line.
void general_form(ssn_t* ssnp, const uint8_t* m, int len) {
    std::string text;
    char b[40];
    snprintf(b, sizeof b, "%3d:  ", ssnp->session_number);
    text += b;
    snprintf(b, sizeof b, "%02x %02x ", len > 0 ? m[0] : 0, len > 1 ? m[1] : 0);
    text += b;
    int i = 2, groups = 0;
    bool too_big = false;
    for (; i + 4 <= len; i += 4) {
        if (text.size() + 10 > kResponseLine - 7) {
            too_big = true;
            break;
        }
        snprintf(b, sizeof b, "%02x%02x%02x%02x ", m[i], m[i + 1], m[i + 2], m[i + 3]);
        text += b;
        if (++groups % 4 == 0) text += "\n";
    }
    for (; !too_big && i < len; ++i) {
        snprintf(b, sizeof b, "%02x", m[i]);
        text += b;
    }
    if (too_big) printf("%s", kTooBig);
    printf("%s\n", text.c_str());
    DBG("%s", text.c_str());
}

}  // namespace

void process_bpc_response(ssn_t* ssnp, uint8_t* m, int len, int our_response) {
    if (our_response == 0 || len < 0) return;
    auto at = [&](int i) -> unsigned { return i < len ? m[i] : 0u; };
    auto rest = [&](int from) { return std::max(0, len - from); };
    switch (ssnp->bpc_cmd_sent) {
        case DCA_COMMAND:
            printf("%s", k71Received);
            printf(kMsgLength, len);
            printf(kRc71, at(0), at(1), at(10), at(11), at(12), at(13));
            print71cmdResponse(m + std::min(len, 2), rest(2));
            break;
        case DCA_RAW_JTAG:
            printf("%s", k70Received);
            printf(kMsgLength, len);
            printf(kRc, at(0), at(1));
            print70cmdResponse(m + std::min(len, 2), rest(2));
            break;
        case BPC_VPD_READ:
            printf("%s", k31Received);
            printf(kMsgLength, len);
            printf(kRcBlank, at(0), at(1));
            hexdump(m + std::min(len, 2), rest(2), 16);
            fflush(stdout);
            break;
        case BPC_78:
            printf("%s", k78Received);
            general_form(ssnp, m, len);
            break;
        case BPC_ACK:
            if (at(0) == 0) break;
            printf(kBadAckRc, at(0));
            general_form(ssnp, m, len);
            break;
        case BPC_FANS:
            printf("%s", k24Received);
            printf(kRcBlank, at(0), at(1));
            if (len < 7) print_short(len, 7);
            printf(kFans, at(2) << 8 | at(3), at(4) << 8 | at(5), at(6));
            break;
        case BPC_FRAME_NUMBER:
            printf("%s", k64Received);
            printf(kRcBlank, at(0), at(1));
            if (len < 4) print_short(len, 4);
            printf(kFrameNumber, at(2) << 8 | at(3), at(2) << 8 | at(3));
            break;
        default:
            general_form(ssnp, m, len);
            break;
    }
    fflush(stdout);
}
