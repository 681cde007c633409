// The message header, the frame on the daemon's socket, the connection to
// the server socket, the daemon's directories and the small utilities.
//
// Frames are bounded and timed as a whole: a length word above
// CAS_FRAME_MAX is refused before anything is allocated for it, and every
// wait, read and write of one frame runs under one deadline, so a peer that
// stalls half-way holds nobody longer than the limit.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cas/cas_internal.h"
#include "qv/coding.h"
#include "qv/timescale.h"

namespace {

// Seconds before scaling: callers see both limits only through scaled_ms().
constexpr double kFrameSeconds = 60;
constexpr double kConnectSeconds = 45;

// The steady clock does not jump when the wall clock is set, so a deadline built from it stays
// valid.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Never below one millisecond, so a very small time scale cannot produce a limit of zero that has
// expired before the first wait.
int64_t scaled_ms(double seconds) {
    const int64_t ms = qv::scaled_seconds(seconds).count() / 1000;
    return ms > 0 ? ms : 1;
}

// Waits until the socket is ready for `events` or the deadline has passed.
// A hang-up or error counts as ready for reading: the read then tells what
// happened.
int wait_ready(int sock, short events, int64_t deadline) {
    for (;;) {
        const int64_t now = now_ms();
        // Tested on each turn, so interrupted polls cannot stretch the wait beyond the deadline.
        if (now >= deadline) return cas__error(CAS_E_TIMEOUT, CAS_M_2651_008);
        struct pollfd p {
            sock, events, 0
        };
        // poll() takes an int: a longer wait is cut to INT_MAX, and the loop then waits for the
        // rest.
        const int64_t wait = deadline - now;
        const int n = poll(&p, 1, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
        if (n < 0) {
            if (errno == EINTR) continue;
            return cas__error(CAS_E_SOCKET, CAS_M_2651_006, "poll()", errno);
        }
        if (n == 0) continue;
        if (p.revents & POLLNVAL) return cas__error(CAS_E_SOCKET, CAS_M_2651_007);
        // Tested before the hang-up, so bytes the peer sent before closing are still read.
        if (p.revents & events) return 0;
        if ((events & POLLIN) && (p.revents & (POLLHUP | POLLERR))) return 0;
        // Reached when a writer's peer has gone and the socket did not also report itself
        // writable.
        return cas__error(CAS_E_SOCKET, CAS_M_2651_007);
    }
}

// Lets each return path of a traced routine close its trace entry in the same expression.
int traced(const char* routine, int rc) {
    cas__trace_leave(routine, rc);
    return rc;
}

}  // namespace

// ---- the message header -----------------------------------------------------------

int cas__marshal_xdata(const cas_xdata_t* record, sec_buffer_t buffer) {
    if (buffer == nullptr) return cas__error(CAS_E_ARGS, CAS_M_2651_005, "cas__marshal_xdata()");
    // Success with the buffer untouched. The caller must have initialised it:
    // cas__transact_within() starts from an empty one, so a null request goes out as a frame with
    // no body.
    if (record == nullptr) return 0;
    // The bound keeps header plus payload within the signed 32-bit length of the buffer. The frame
    // limit is checked later, when sending.
    if ((record->length > 0 && record->data == nullptr) ||
        record->length > INT32_MAX - CAS_XDATA_HEADER_SIZE)
        return cas__error(CAS_E_ARGS, CAS_M_2651_005, "cas__marshal_xdata()");
    const size_t size = CAS_XDATA_HEADER_SIZE + size_t{record->length};
    auto* p = static_cast<unsigned char*>(std::malloc(size));
    if (p == nullptr) return cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__);
    const uint32_t words[9] = {record->magic,       record->version,     record->service,
                               record->request,     record->status,      record->reserved[0],
                               record->reserved[1], record->reserved[2], record->length};
    // The order of the words is the wire format. The payload length is the ninth, at offset 4 * 8
    // = 32, where cas__unmarshal_xdata() looks for it.
    for (int i = 0; i < 9; ++i) qv::put_be32(p + 4 * i, words[i]);
    if (record->length > 0) std::memcpy(p + CAS_XDATA_HEADER_SIZE, record->data, record->length);
    // The buffer now owns the block, to be given back with cas__release_buffer(). Whatever it
    // pointed to before is overwritten, not freed.
    buffer->value = p;
    buffer->length = static_cast<int32_t>(size);
    return 0;
}

int cas__unmarshal_xdata(const sec_buffer_desc* buffer, cas_xdata_t* record) {
    static const char* const kName = "cas__unmarshal_xdata()";
    // Cleared before any check, so a failed call leaves an empty record that can still be
    // released. A payload the record already owned must be released beforehand, since its pointer
    // is lost here.
    if (record != nullptr) std::memset(record, 0, sizeof *record);
    if (record == nullptr || buffer == nullptr || buffer->length <= 0 || buffer->value == nullptr)
        return cas__error(CAS_E_ARGS, CAS_M_2651_005, kName);
    const auto* p = static_cast<const unsigned char*>(buffer->value);
    const size_t size = static_cast<size_t>(buffer->length);
    if (size < CAS_XDATA_HEADER_SIZE) return cas__error(CAS_E_BUFFER, CAS_M_2651_011, kName);
    const uint32_t length = qv::get_be32(p + 32);
    // The header is subtracted from the size instead of added to the length, which could wrap on a
    // 32-bit size. With 10 bytes after the header, a length of 11 is refused and 8 is accepted,
    // the 2 spare bytes being ignored.
    if (length > size - CAS_XDATA_HEADER_SIZE)
        return cas__error(CAS_E_BUFFER, CAS_M_2651_011, kName);
    unsigned char* data = nullptr;
    if (length > 0) {
        // Allocated before any field is set, so running out of memory leaves the record all zero.
        // The record gets its own copy and outlives the buffer.
        data = static_cast<unsigned char*>(std::malloc(length));
        if (data == nullptr) return cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__);
        std::memcpy(data, p + CAS_XDATA_HEADER_SIZE, length);
    }
    record->magic = qv::get_be32(p);
    record->version = qv::get_be32(p + 4);
    record->service = qv::get_be32(p + 8);
    record->request = qv::get_be32(p + 12);
    record->status = qv::get_be32(p + 16);
    for (int i = 0; i < 3; ++i) record->reserved[i] = qv::get_be32(p + 20 + 4 * i);
    record->length = length;
    record->data = data;
    return 0;
}

void cas__release_xdata(cas_xdata_t* record) {
    if (record == nullptr) return;
    cas__safe_free(record->data, record->length);
    // The cleared pointer makes a second release harmless.
    std::memset(record, 0, sizeof *record);
}

// ---- the frame ---------------------------------------------------------------------

int64_t cas__frame_limit_ms(void) { return scaled_ms(kFrameSeconds); }

// Sends the length word and the body as one stream of 4 + body bytes, trying to send first and
// polling only when the socket is full.
int cas__send_data_within(int sock, const sec_buffer_desc* buffer, int64_t limit_ms) {
    static const char* const kName = "cas__send_data";
    cas__trace_enter(kName);
    if (buffer == nullptr || buffer->length < 0 || (buffer->length > 0 && buffer->value == nullptr))
        return traced(kName, cas__error(CAS_E_ARGS, CAS_M_2651_005, "cas__send_data()"));
    const size_t body = static_cast<size_t>(buffer->length);
    // Refused before the first byte leaves, so the stream is still at a frame boundary.
    if (body > CAS_FRAME_MAX)
        return traced(kName, cas__error(CAS_E_SOCKET, CAS_M_2651_006, "send()", EMSGSIZE));
    const int64_t deadline = now_ms() + limit_ms;
    unsigned char word[4];
    qv::put_be32(word, static_cast<uint32_t>(body));
    struct iovec iov[2] = {{word, 4}, {buffer->value, body}};
    const size_t total = 4 + body;
    size_t sent = 0;
    while (sent < total) {
        struct msghdr m {};
        struct iovec part[2];
        int n = 0;
        // Rebuilds the vector from the count already sent. With a body of 100 and 10 bytes sent,
        // the skip passes the 4-byte word, leaves 6, and one part of 94 bytes remains. With 2
        // sent, both parts remain, the first holding 2 bytes. An empty body is dropped by the same
        // test.
        size_t skip = sent;
        for (const iovec& v : iov) {
            if (skip >= v.iov_len) {
                skip -= v.iov_len;
                continue;
            }
            part[n].iov_base = static_cast<unsigned char*>(v.iov_base) + skip;
            part[n++].iov_len = v.iov_len - skip;
            skip = 0;
        }
        m.msg_iov = part;
        m.msg_iovlen = static_cast<size_t>(n);
        // MSG_DONTWAIT keeps the waiting in wait_ready(), under the deadline, even on a blocking
        // socket. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that
        // could end the process.
        const ssize_t k = sendmsg(sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k >= 0) {
            sent += static_cast<size_t>(k);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return traced(kName, cas__error(CAS_E_SOCKET, CAS_M_2651_006, "send()", errno));
        int rc = wait_ready(sock, POLLOUT, deadline);
        // A time-out with nothing sent stays CAS_E_TIMEOUT. Once part of the frame is out, the
        // peer is left in the middle of it and the connection cannot carry another frame, so it
        // becomes a socket error.
        if (rc == CAS_E_TIMEOUT && sent > 0)  // time ran out in the middle of the frame
            rc = cas__error(CAS_E_SOCKET, CAS_M_2651_009, static_cast<int>(total),
                            static_cast<int>(sent));
        if (rc != 0) return traced(kName, rc);
    }
    return traced(kName, 0);
}

int cas__receive_data_within(int sock, sec_buffer_desc* buffer, int64_t limit_ms) {
    static const char* const kName = "cas__receive_data";
    cas__trace_enter(kName);
    if (buffer == nullptr)
        return traced(kName, cas__error(CAS_E_ARGS, CAS_M_2651_005, "cas__receive_data()"));
    // Emptied without freeing: the caller must have released any earlier contents.
    buffer->length = 0;
    buffer->value = nullptr;
    const int64_t deadline = now_ms() + limit_ms;
    cas_frame_reader_t r{};
    int rc;
    // 1 means the socket has no more bytes for now, 0 a whole frame, anything else an error.
    // Reading comes before waiting, so data already queued costs no poll().
    while ((rc = cas__frame_read_some(sock, &r)) == 1) {
        if ((rc = wait_ready(sock, POLLIN, deadline)) != 0) break;
    }
    if (rc == 0) cas__frame_reader_take(&r, buffer);
    // After a successful take the reader is empty and this does nothing more; after a failure it
    // wipes and frees a partly received body.
    cas__frame_reader_release(&r);
    return traced(kName, rc);
}

// Gives the place and size of the next read. The reader has two stages, word and body, and `have`
// counts within the current one. The size stops at the end of the stage, so bytes of a following
// frame stay in the socket.
void cas__frame_reader_want(const cas_frame_reader_t* r, unsigned char** at, size_t* n) {
    if (!r->in_body) {
        *at = const_cast<unsigned char*>(r->word) + r->have;
        *n = 4 - r->have;
    } else {
        *at = r->data + r->have;
        *n = r->body - r->have;
    }
}

// Accounts for n bytes stored where cas__frame_reader_want() pointed; n must not exceed the size
// it gave. Returns 1 while more is needed, 0 when the frame is complete, otherwise an error. A
// word arriving as 3 bytes and then 1 returns 1 twice, the second time with the body of, say, 10
// bytes allocated.
int cas__frame_reader_took(cas_frame_reader_t* r, size_t n) {
    r->have += static_cast<uint32_t>(n);
    if (!r->in_body) {
        if (r->have < 4) return 1;
        const uint32_t body = qv::get_be32(r->word);
        // Refused before anything is allocated for it.
        if (body > CAS_FRAME_MAX)
            return cas__error(CAS_E_SOCKET, CAS_M_2651_006, "recv()", EMSGSIZE);
        r->in_body = 1;
        r->body = body;
        // The count starts again for the body.
        r->have = 0;
        // An empty frame is complete at once and leaves the data pointer null.
        if (body == 0) return 0;
        r->data = static_cast<unsigned char*>(std::malloc(body));
        if (r->data == nullptr) return cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__);
    }
    return r->have < r->body ? 1 : 0;
}

int cas__frame_read_some(int sock, cas_frame_reader_t* r) {
    for (;;) {
        unsigned char* at = nullptr;
        size_t n = 0;
        cas__frame_reader_want(r, &at, &n);
        // A finished frame asks for nothing. Without this test, recv() of zero bytes could return
        // 0 and look like a closed connection.
        if (n == 0) return 0;
        const ssize_t k = recv(sock, at, n, MSG_DONTWAIT);
        // The peer closed its end before the frame was complete, which is an error even if no byte
        // of it had arrived.
        if (k == 0) return cas__error(CAS_E_SOCKET, CAS_M_2651_010);
        if (k < 0) {
            if (errno == EINTR) continue;
            // All progress is kept in the reader, so the caller can come back with it once the
            // socket is readable.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
            return cas__error(CAS_E_SOCKET, CAS_M_2651_006, "recv()", errno);
        }
        const int rc = cas__frame_reader_took(r, static_cast<size_t>(k));
        if (rc != 1) return rc;
    }
}

void cas__frame_reader_take(cas_frame_reader_t* r, sec_buffer_desc* body) {
    body->value = r->data;
    body->length = r->data != nullptr ? static_cast<int32_t>(r->body) : 0;
    // Ownership has moved to the caller; were the pointer left here, the release below would free
    // the body just handed over.
    r->data = nullptr;
    cas__frame_reader_release(r);
}

void cas__frame_reader_release(cas_frame_reader_t* r) {
    // Wipes the whole allocation, not just the part received. The zeroed reader is ready for a new
    // frame.
    if (r->data != nullptr) cas__safe_free(r->data, r->body);
    std::memset(r, 0, sizeof *r);
}

int cas__send_data(int sock, const sec_buffer_desc* buffer) {
    return cas__send_data_within(sock, buffer, cas__frame_limit_ms());
}

int cas__receive_data(int sock, sec_buffer_desc* buffer) {
    return cas__receive_data_within(sock, buffer, cas__frame_limit_ms());
}

void cas__release_buffer(sec_buffer_t buffer) {
    if (buffer == nullptr) return;
    // A length that is not positive wipes nothing, but the block is still freed.
    cas__safe_free(buffer->value, buffer->length > 0 ? static_cast<size_t>(buffer->length) : 0);
    buffer->value = nullptr;
    buffer->length = 0;
}

int cas__transact(int sock, const cas_xdata_t* request, cas_xdata_t* reply) {
    return cas__transact_within(sock, request, reply, cas__frame_limit_ms());
}

// The limit applies to sending and receiving separately, so an exchange may take up to twice as
// long. The reply is written only by the last step: if an earlier one fails it keeps its old
// contents, so callers clear it first.
int cas__transact_within(int sock, const cas_xdata_t* request, cas_xdata_t* reply,
                         int64_t limit_ms) {
    sec_buffer_desc out{0, nullptr}, in{0, nullptr};
    int rc = cas__marshal_xdata(request, &out);
    if (rc == 0) rc = cas__send_data_within(sock, &out, limit_ms);
    if (rc == 0) rc = cas__receive_data_within(sock, &in, limit_ms);
    if (rc == 0) rc = cas__unmarshal_xdata(&in, reply);
    // Released on success and failure alike; the reply holds its own copy of the payload.
    cas__release_buffer(&out);
    cas__release_buffer(&in);
    return rc;
}

// ---- sockets -------------------------------------------------------------------------

int cas__new_socket(void) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The error is recorded here, but the caller gets the raw negative descriptor, not a CAS code.
    if (sock < 0) cas__error(CAS_E_SOCKET, CAS_M_2651_006, "socket()", errno);
    return sock;
}

// The kind of failure matters to cas__connect_to_unix_server(): it starts the daemon on
// CAS_E_SOCKET but not on CAS_E_TIMEOUT.
int cas__connect_server_socket(int sock) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, CAS_SERVER_SOCKET, sizeof CAS_SERVER_SOCKET);
    // A stream connect waits while the daemon's queue of connections is
    // full; the send time-out bounds that wait.
    const int64_t limit = scaled_ms(kConnectSeconds);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    struct timeval tv {
        static_cast<time_t>(limit / 1000), static_cast<suseconds_t>(limit % 1000 * 1000)
    };
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do rc = connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    // Saved at once, because the setsockopt() below may overwrite it.
    const int err = errno;
    // A zero time means no time-out, so the limit covers the connect alone.
    const struct timeval none {};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (rc == 0) return 0;
    errno = err;
    // On Linux a Unix-domain connect whose send time-out runs out fails with EAGAIN.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
        return cas__error(CAS_E_TIMEOUT, CAS_M_2651_008);
    cas__error(CAS_E_SOCKET, CAS_M_2651_006, "connect()", err);
    // Set again after the error call, so the caller can still read why the connect failed.
    errno = err;
    return CAS_E_SOCKET;
}

// Closes the socket and removes the name it was bound to, asking the kernel for that name, which
// must happen before the close. A socket without a path name, such as a client's unbound one, has
// nothing to unlink. The socket is closed even when the query fails.
int cas__cleanup_socket(int sock) {
    struct sockaddr_un addr {};
    socklen_t len = sizeof addr;
    int rc = 0;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        rc = cas__error(CAS_E_SOCKET, CAS_M_2651_006, "getsockname()", errno);
    } else if (addr.sun_family == AF_UNIX && len > offsetof(struct sockaddr_un, sun_path) &&
               addr.sun_path[0] != '\0') {
        // A bound path may fill the array without a terminator, which unlink() needs.
        addr.sun_path[sizeof addr.sun_path - 1] = '\0';
        unlink(addr.sun_path);
    }
    close(sock);
    return rc;
}

// ---- directories ------------------------------------------------------------------------

int cas__create_directory(const char* path, mode_t mode) {
    if (mkdir(path, mode) != 0) return cas__error(CAS_E_DIRECTORY, CAS_M_2651_019, path, errno);
    // mkdir() masks the mode with the umask: 0777 under a umask of 022 gives 0755. The chmod()
    // sets the exact mode.
    if (chmod(path, mode) != 0) return cas__error(CAS_E_DIRECTORY, CAS_M_2651_017, path, errno);
    return 0;
}

namespace {

// `path` as a directory of exactly `mode`: given the mode, made, or made in
// place of whatever else is there.  A symbolic link is not taken for the
// directory it names: the daemon would change the mode of its target.
int ensure_directory(const char* path, mode_t mode) {
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            // The mask takes in the set-id and sticky bits, so 01777 and 0777 count as different.
            if ((st.st_mode & 07777) != mode && chmod(path, mode) != 0)
                return cas__error(CAS_E_DIRECTORY, CAS_M_2651_017, path, errno);
            return 0;
        }
        // The result is not needed: if the entry is still there, mkdir() fails and reports it.
        unlink(path);
    }
    return cas__create_directory(path, mode);
}

bool is_directory(const char* path) {
    struct stat st;
    // stat() follows symbolic links, so a root that is a link to a directory is accepted, unlike
    // the directories ensure_directory() handles.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int cas__check_socket_directories(void) {
    // The root must already exist; only the directories below it are made here.
    if (!is_directory(CAS_SOCKET_ROOT)) return cas__error(CAS_E_DIRECTORY, CAS_M_2651_020);
    // The service directory holds the other two: a mode that let others
    // write there would let them replace the server's directory.
    int rc = ensure_directory(CAS_SERVICE_SOCKET_DIR, CAS_SERVICE_DIR_MODE);
    if (rc == 0) rc = ensure_directory(CAS_CLIENT_SOCKET_DIR, CAS_CLIENT_DIR_MODE);
    if (rc == 0) rc = ensure_directory(CAS_SERVER_SOCKET_DIR, CAS_SERVER_DIR_MODE);
    return rc;
}

int cas__check_current_directory(void) {
    if (!is_directory(CAS_RUN_ROOT)) return cas__error(CAS_E_DIRECTORY, CAS_M_2651_020);
    int rc = ensure_directory(CAS_RUN_DIR, CAS_RUN_DIR_MODE);
    if (rc != 0) return rc;
    // Changes the directory of the whole process, so relative paths in every thread resolve from
    // here afterwards.
    if (chdir(CAS_RUN_DIR) != 0) return cas__error(CAS_E_DIRECTORY, CAS_M_2651_023, errno);
    return 0;
}

// ---- utilities ----------------------------------------------------------------------------

void cas__add_elem_to_dllist(cas_dllist_elem_t* element, cas_dllist_elem_t** head) {
    if (element == nullptr || head == nullptr) return;
    // Inserted at the front. The element must not be in a list already, as its old links are
    // overwritten.
    element->prev = nullptr;
    element->next = *head;
    if (*head != nullptr) (*head)->prev = element;
    *head = element;
}

void cas__rem_elem_from_dllist(cas_dllist_elem_t* element, cas_dllist_elem_t** head) {
    if (element == nullptr || head == nullptr) return;
    if (element->prev != nullptr) element->prev->next = element->next;
    if (element->next != nullptr) element->next->prev = element->prev;
    // Only the first element moves the head. With the links cleared below, removing the same
    // element again changes nothing.
    if (*head == element) *head = element->next;
    element->prev = element->next = nullptr;
}

char* cas__reverse(char* text) {
    if (text == nullptr) return text;
    // `j` is one past the right-hand character, so an empty string needs no special case. For
    // "abc" the first and last are swapped, then i = 1 and j = 2 end the loop.
    for (size_t i = 0, j = std::strlen(text); i + 1 < j; ++i, --j) {
        const char c = text[i];
        text[i] = text[j - 1];
        text[j - 1] = c;
    }
    return text;
}

char* cas__itoa(int value, char* buffer) {
    // The magnitude in unsigned arithmetic: -INT_MIN does not fit an int.
    unsigned int magnitude =
        value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    size_t n = 0;
    // Digits come out lowest first, then the sign, and the reversal puts them right: -120 is built
    // as "021-". The body runs once even for 0. With a 32-bit int the buffer needs 12 bytes, for
    // -2147483648 and its terminator.
    do {
        buffer[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) buffer[n++] = '-';
    buffer[n] = '\0';
    return cas__reverse(buffer);
}

void cas__safe_free(void* buffer, size_t length) {
    if (buffer == nullptr) return;
    // Unlike a memset() before free(), this wipe is not optimised away. The length must not exceed
    // the allocated size.
    explicit_bzero(buffer, length);
    std::free(buffer);
}
