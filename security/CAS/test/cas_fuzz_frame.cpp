// Fuzz target: the frame reader hostauthd's listener reads requests with,
// fed the bytes cut where the input says (as a client's writes may arrive),
// then through a socket pair as the listener reads it; what it completes
// decodes as a message header or is refused.  Both ways must end alike.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "cas_fuzz.h"

namespace {

// The reader fed in pieces of the sizes the input's first bytes give.
int feed(const uint8_t* cuts, size_t ncuts, const uint8_t* data, size_t size, cas_frame_reader_t* r,
         size_t* used) {
    size_t at = 0, k = 0;
    int rc = 1;
    while (rc == 1 && at < size) {
        unsigned char* to = nullptr;
        size_t want = 0;
        cas__frame_reader_want(r, &to, &want);
        size_t n = ncuts != 0 ? cuts[k++ % ncuts] % 64 + 1 : size;
        n = n < want ? n : want;
        n = n < size - at ? n : size - at;
        std::memcpy(to, data + at, n);
        at += n;
        rc = cas__frame_reader_took(r, n);
    }
    *used = at;
    return rc;
}

int decode(cas_frame_reader_t* r) {
    sec_buffer_desc body{0, nullptr};
    cas__frame_reader_take(r, &body);
    cas_xdata_t x{};
    const int rc = body.length > 0 ? cas__unmarshal_xdata(&body, &x) : -1;
    cas__release_xdata(&x);
    cas__release_buffer(&body);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t ncuts = data[0] % 8;
    if (size < 1 + ncuts) return 0;
    const uint8_t* cuts = data + 1;
    const uint8_t* bytes = data + 1 + ncuts;
    const size_t n = size - 1 - ncuts;

    cas_frame_reader_t pieces{};
    size_t used = 0;
    const int by_pieces = feed(cuts, ncuts, bytes, n, &pieces, &used);
    const int decoded = by_pieces == 0 ? decode(&pieces) : -2;
    cas__frame_reader_release(&pieces);

    // The same bytes from a socket that then closes.
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return 0;
    if (n != 0 && send(sp[1], bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
        close(sp[0]);
        close(sp[1]);
        return 0;  // more than the socket holds at once
    }
    close(sp[1]);
    cas_frame_reader_t sock{};
    const int by_socket = cas__frame_read_some(sp[0], &sock);
    close(sp[0]);
    // A frame complete in pieces is complete from the socket; one refused
    // in pieces is refused from it; one still short ends at the close.
    if ((by_pieces == 0) != (by_socket == 0)) __builtin_trap();
    if (by_pieces == 1 && by_socket != CAS_E_SOCKET) __builtin_trap();
    if (by_socket == 0 && decode(&sock) != decoded) __builtin_trap();
    cas__frame_reader_release(&sock);
    (void)used;
    return 0;
}
