// Fuzz target: byte streams from the hardware server through the client's
// reader and router into framefaultd's handlers, on one connection with two
// BPAs.  Byte 0 picks the read size (the stream is cut into reads of 1 to
// 256 bytes, each in a buffer of its own size, so that a read past a packet
// at a read's end is caught) and whether this client is the master; the
// rest is the stream.  A packet whose first correlator byte is 0xFF carries
// the correlator its session waits for when its read is handed over, so
// that answers can be the client's own.  Then every deadline passes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fault_logger.h"
#include "frmclient/frmclient.h"

namespace {

bool no_reconnect() { return false; }

ssn_t* bpa_session(uint32_t vport) {
    for (int i = 0; i < open_session_count; ++i)
        if (open_session[i]->vport == vport && open_session[i]->cage == 0) return open_session[i];
    return nullptr;
}

// The marked packets that start in [from, to) of the stream take the
// correlator their BPA session (or the connection, for a registration)
// waits for.
void patch_correlators(std::vector<uint8_t>& s, size_t& scan, size_t to, ssn_t* conn) {
    while (scan + HS_HEADER_SIZE <= s.size() && scan < to) {
        HsHeader h = decode_hs_header(&s[scan]);
        if (h.bop != HS_BOP || h.length > HS_MAX_PAYLOAD) {
            scan = s.size();
            return;
        }
        if (h.corr[0] == 0xFF) {
            ssn_t* t = h.major == HS_REGISTER ? conn : bpa_session(h.vport);
            if (t != nullptr) encode_correlator(t->corr, &s[scan + 14]);
        }
        scan += HS_HEADER_SIZE + h.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        freopen("/dev/null", "w", stdout);
        dbg_open("/dev/null");
        ff_configure_client(no_reconnect);
        static const uint8_t me[4] = {127, 0, 0, 1};
        std::memcpy(our_ip_addr, me, 4);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const size_t step = 1 + (data[0] & 0xFF) % 256;
    master = data[0] & 0x80 ? 0 : 1;
    std::vector<uint8_t> stream(data + 1, data + size);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    fcntl(sv[0], F_SETFL, O_NONBLOCK);  // a full buffer fails a write, never blocks
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    ssn_t* conn = hs_connection(sv[0], "127.0.0.1:1", 1);
    conn->vport = 0x301;
    ssn_t* second = add_session(sv[0]);
    hs_session(second, "127.0.0.1:2", 0);
    second->bpa_ssnp = second;
    second->socket_ssnp = conn;
    second->session_state = AVAILABLE;
    second->vport = 0x302;
    send_registration(conn, 0);

    size_t scan = 0;
    uint8_t drain[8192];
    for (size_t at = 0; at < stream.size() && conn->session_state != INACTIVE; at += step) {
        const size_t n = std::min(step, stream.size() - at);
        patch_correlators(stream, scan, at + n, conn);
        std::vector<uint8_t> chunk(stream.begin() + static_cast<long>(at),
                                   stream.begin() + static_cast<long>(at + n));
        if (hs_input(conn, chunk.data(), chunk.size()) == -1) drop_connection(conn, "fuzz");
        while (read(sv[1], drain, sizeof drain) > 0) {
        }
    }
    // Every deadline passes, a few times over.
    for (int pass = 0; pass < 6; ++pass)
        for (ssn_t* s = session_chain; s != nullptr; s = s->chain)
            if (s->timer_callback != nullptr && s->response_timeout.tv_sec != 0) {
                timeval late = s->response_timeout;
                late.tv_sec += 1;
                s->timer_callback(s, late);
            }

    ff_forget_events();
    while (session_chain != nullptr) release_connection(session_chain->f_desc);
    close(sv[1]);
    return 0;
}
