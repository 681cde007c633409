// Scan-ring capture of one switch chip, a small state machine per DCA
// session driven by its answers.  The data phase asks for its first chunk
// and stops there: the answers of that phase are not taken, nothing is
// written to the output file and the scan ends with its time-out line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd_texts.h"
#include "framedebug.h"
#include "qv/coding.h"

using namespace fdtext;

namespace {

constexpr Scan_lengths scan_len_table[3] = {
    {0x01FA9049, 120000}, {0x21FA9049, 150823}, {0x31FA9049, 150823}};
constexpr uint8_t ring_location[8] = {4, 6, 2, 8, 1, 7, 3, 5};
constexpr uint8_t IR_allscan[8][5] = {
    {0x1F, 0xFF, 0xFF, 0xFF, 0xFF}, {0xF8, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xC7, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFE, 0x3F, 0xFF, 0xFF}, {0xFF, 0xFF, 0xF1, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x8F, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFC, 0x7F}, {0xFF, 0xFF, 0xFF, 0xFF, 0xE3}};
constexpr int kChunkBits = 960;

void end_scan(ssn_t* s) { s->scan_callback = nullptr; }

void first_chunk(ssn_t* s) {
    int n = s->scan.bits_to_scan % 120 * 8;
    if (n == 0) n = kChunkBits;
    s->scan.bits_to_scan -= n;
    scan_msg(s, DR_GET_FIRST, n);
    s->scan.state = DR_GET_FIRST;
}

}  // namespace

void scan_msg(ssn_t* ssnp, int state, int bit_length) {
    uint8_t m[c70::SIZE] = {};
    m[c70::BPC_CMD] = DCA_RAW_JTAG;
    m[c70::CAGE] = static_cast<uint8_t>(ssnp->cage);
    m[c70::SRC_ID] = FRMDBG_SRC_ID;
    m[c70::SEQ_NUM] = FRMDBG_SEQ_NUM;
    m[c70::MAJOR] = 1;
    int length;
    switch (state) {
        case UPDATE_IR:
            m[c70::MINOR] = 0x0A;
            m[c70::WORDS] = 3;
            m[c70::BITS] = 8;
            std::memcpy(m + c70::DATA, IR_allscan[ring_location[ssnp->scan.chip & 7] - 1], 5);
            length = 16;
            break;
        case DR_SHIFT_BYPASS_BITS:
            m[c70::MINOR] = 6;
            m[c70::BITS] = static_cast<uint8_t>(bit_length);
            length = 12;
            break;
        case DR_GET_FIRST:
        case DR_GET_NEXT:
            m[c70::MINOR] = ssnp->scan.bits_to_scan > 0 ? 6 : 7;
            m[c70::WORDS] = static_cast<uint8_t>(bit_length / 16);
            m[c70::BITS] = static_cast<uint8_t>(bit_length % 16);
            length = static_cast<int>(c70::SIZE);
            break;
        default:
            return;
    }
    send_DCA(ssnp, m, length);
}

void scan(ssn_t* ssnp, uint8_t* resp, int msglen, int timeout) {
    scan_control& sc = ssnp->scan;
    if (timeout != 0) {
        printf(kScanTimeout, ssnp->host_and_port, static_cast<int>(ssnp->cage), sc.chip,
               sc.bits_to_scan);
        end_scan(ssnp);
        return;
    }
    if (msglen < 1 || resp[0] != 0) {
        printf(kScanBadRc, ssnp->host_and_port, static_cast<int>(ssnp->cage), sc.chip,
               sc.bits_to_scan);
        end_scan(ssnp);
        return;
    }
    switch (sc.state) {
        case GET_JTAG_ID: {
            const uint32_t id = msglen >= 18 ? qv::get_be32(resp + 14) : 0;
            if (msglen < 18) print_short(msglen, 18);
            int bits = -1;
            for (const Scan_lengths& row : scan_len_table)
                if (row.JTAG_id == id) bits = row.bit_length;
            if (bits < 0) {
                printf(kScanUnknownId, id);
                end_scan(ssnp);
                return;
            }
            sc.bits_to_scan = bits;
            free(sc.buffer);
            sc.buffer = static_cast<unsigned char*>(malloc(static_cast<size_t>(bits / 8 + 100)));
            if (sc.buffer == nullptr) {
                printf(kScanMalloc, bits / 8);
                end_scan(ssnp);
                return;
            }
            DBG(kScanIdDbg, id, bits);
            scan_msg(ssnp, UPDATE_IR, 0);
            sc.state = UPDATE_IR;
            return;
        }
        case UPDATE_IR: {
            const int bypass = ring_location[sc.chip & 7] - 1;
            if (bypass > 0) {
                DBG(kBypassDbg, bypass);
                scan_msg(ssnp, DR_SHIFT_BYPASS_BITS, bypass);
                sc.state = DR_SHIFT_BYPASS_BITS;
                return;
            }
            DBG(kNoBypassDbg, sc.chip);
            first_chunk(ssnp);
            return;
        }
        case DR_SHIFT_BYPASS_BITS:
            first_chunk(ssnp);
            return;
        default:
            // The data phase goes no further: the session waits for its
            // deadline, which ends the scan with its time-out line.
            ssnp->response_state = SEND_DCA_PENDING;
            set_deadline(ssnp);
            return;
    }
}

void scan_start() {
    if (arg[0] == ABSENT || arg[0] > 7) {
        printf("%s", kScanChip);
        return;
    }
    int started = 0;
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        if (s->session_state != ACTIVE || s->dest_type != DCA) continue;
        char name[64];
        snprintf(name, sizeof name, "scan_out.chip%d.%d", static_cast<int>(arg[0]),
                 s->session_number);
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
        if (f == nullptr) {
            printf(kScanCantOpen, name, errno);
            if (fd >= 0) close(fd);
            break;
        }
        if (s->f_stream != nullptr) fclose(s->f_stream);
        s->f_stream = f;
        DBG(kScanStartDbg, s->host_and_port, static_cast<int>(s->cage));
        s->scan_callback = scan;
        s->scan.state = GET_JTAG_ID;
        s->scan.chip = static_cast<int>(arg[0]);
        s->scan.bits_to_scan = 0;
        ++started;
    }
    if (started == 0) {
        printf("%s", kNoScans);
        return;
    }
    printf(kScansStarted, started);
    // The identifiers of the switch ring: the scan's first answer.
    const unsigned kept = ring_target;
    ring_target = 0;
    IDs();
    ring_target = kept;
}
