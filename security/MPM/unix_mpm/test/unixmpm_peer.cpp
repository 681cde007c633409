// One end of a security context through the public security API, for the
// unix mechanism's end-to-end tests and its benchmark:
//   server unix PATH | server tcp PORT      serves one client
//   client unix PATH | client tcp HOST PORT
// Settings from the environment: UMP_START (sec_start flags of the server,
// hexadecimal), UMP_FLAGS (the client's context flags), UMP_TARGET (the
// client's target host; default "" on a UNIX socket, HOST on TCP), UMP_UID
// (the client runs as this user), UMP_DIR (where the library binds the
// client's UNIX socket), UMP_REMAP (a map-file text the server writes to
// "/var/qv/cfg/qvsec_map.local" between its two mapped-name questions).
// Each end prints "key=value" lines and exits 0 when the exchange ran to
// its end, whatever the security results were.
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qv/coding.h"
#include "secgate/secgate.h"

namespace {

// Runs one end of a fixed exchange over a blocking stream socket, in frames of a 4-byte big-endian
// length and a body. The client offers its mechanisms, the server answers, and tokens alternate
// until the context stands or fails. Then message, signature and sealed text go to the server, the
// unsealed text comes back, and an empty frame closes the exchange. Frames carry no type, so both
// ends must keep the same order, and a call without output still sends an empty frame.
bool write_all(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        const ssize_t w = write(fd, b, n);
        if (w <= 0) return false;
        b += w;
        n -= size_t(w);
    }
    return true;
}

// With n of 0 only the header goes out and p is not touched, so an unfilled {0, nullptr} buffer
// can be sent as it is.
bool send_frame(int fd, const void* p, uint32_t n) {
    uint8_t h[4];
    qv::put_be32(h, n);
    return write_all(fd, h, 4) && (n == 0 || write_all(fd, p, n));
}

// A stream may split a frame anywhere, for example a header as 1 and then 3 bytes, hence the loop.
// End of stream before n bytes counts as failure.
bool read_all(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool recv_frame(int fd, std::vector<uint8_t>* out) {
    uint8_t h[4];
    if (!read_all(fd, h, 4)) return false;
    const uint32_t n = qv::get_be32(h);
    // The length comes from the peer, so it is bounded before the resize: 1048576 bytes still
    // pass, one more fails.
    if (n > (1u << 20)) return false;
    out->resize(n);
    return n == 0 || read_all(fd, out->data(), n);
}

// The descriptor borrows the vector's storage: it must not be released, and the next recv_frame
// into the same vector ends its use.
sec_buffer_desc view(std::vector<uint8_t>& v) { return {int32_t(v.size()), v.data()}; }
void report(const char* key, long v) { printf("%s=%ld\n", key, v); }
uint32_t env_hex(const char* name) {
    const char* v = getenv(name);
    return v ? uint32_t(strtoul(v, nullptr, 16)) : 0;
}

std::string hex(const void* p, size_t n) {
    std::string h;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(p)[i]);
        h += two;
    }
    return h;
}

void flags_of(const char* key, sec_token_t ctx) {
    sec_status_desc st{};
    uint32_t flags = 0;
    sec_get_ctx_attribute(&st, ctx, SEC_C_CTX_FLAGS, &flags);
    printf("%s=%x\n", key, flags);
}

void identity(sec_token_t ctx) {
    sec_status_desc st{};
    char *net = nullptr, *mapped = nullptr;
    sec_buffer_desc id{0, nullptr};
    report("identity", sec_get_client_identity(&st, ctx, &net, &mapped, &id));
    report("identity_maj", st.maj_stat);
    printf("network=%s\nmapped=%s\n", net ? net : "", mapped ? mapped : "");
    // The security API's buffer: 0x83, version, code, then the mechanism's.
    if (id.length > 6) {
        const auto* b = static_cast<const uint8_t*>(id.value) + 6;
        uint32_t uid;
        // The user id starts one byte into the mechanism's part, offset 7 of the whole buffer, so
        // it is copied out rather than read through a misaligned pointer. It is taken in host byte
        // order.
        memcpy(&uid, b + 1, 4);
        report("mech_id_length", id.length - 6);
        report("mech_id_uid", long(uid));
    }
    sec_release_name(net);
    sec_release_name(mapped);
    sec_release_buffer(&id);
    if (const char* remap = getenv("UMP_REMAP")) {
        // The temporary stream is closed at the end of this statement, so the new map is on disk
        // before the second question is asked.
        std::ofstream("/var/qv/cfg/qvsec_map.local", std::ios::trunc) << remap;
        // The first name was released above; clearing the pointer keeps a call that sets nothing
        // from leading to a second release.
        mapped = nullptr;
        report("identity_again", sec_get_client_identity(&st, ctx, nullptr, &mapped, nullptr));
        printf("mapped_again=%s\n", mapped ? mapped : "");
        sec_release_name(mapped);
    }
}

// Returns 2 when bind or accept fails and 3 when a frame is missing before the context is decided;
// a refused context still returns 0.
int server(bool unix_socket, const char* where) {
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    report("start", sec_start(&st, env_hex("UMP_START"), &svc));
    report("login", sec_login_as_service(&st, "qvrmc", svc));
    report("login_maj", st.maj_stat);
    const int ls = socket(unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    if (unix_socket) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", where);
        // A socket file left by an earlier run would make bind fail.
        unlink(where);
        if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
        // Connecting needs write permission on the socket file, and the client may run as another
        // user.
        chmod(where, 0777);
    } else {
        int one = 1;
        // Lets a new run bind the port while connections of the previous one linger in TIME_WAIT.
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(atoi(where)));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    }
    listen(ls, 4);
    const int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) return 2;
    std::vector<uint8_t> in;
    if (!recv_frame(fd, &in)) return 3;
    sec_buffer_desc offer = view(in), answer{0, nullptr};
    sec_reconcile_auth_methods(&offer, &answer);
    send_frame(fd, answer.value, uint32_t(answer.length));
    sec_release_buffer(&answer);
    sec_token_t ctx = nullptr;
    report("setup",
           sec_setup_socket(svc, fd, unix_socket ? 0x11000000u : 0x12000000u, nullptr, &ctx));
    int rc = 1;
    // A result of 1 asks for another token. Each round reads one frame and writes one, the last
    // round too, because the client waits for a reply to every token.
    while (rc == 1) {
        if (!recv_frame(fd, &in)) return 3;
        sec_buffer_desc tok = view(in), out{0, nullptr};
        rc = sec_receive_sec_context(&st, svc, &tok, &ctx, &out);
        send_frame(fd, out.value, uint32_t(out.length));
        sec_release_buffer(&out);
    }
    report("receive", rc);
    report("receive_maj", st.maj_stat);
    fflush(stdout);
    if (rc == 0) {
        flags_of("flags", ctx);
        identity(ctx);
        std::vector<uint8_t> msg, sig, sealed;
        // A client that refused a context accepted here sends only its closing empty frame. That
        // lands in msg, the read of sig then meets the end of the stream, and no verification
        // runs.
        if (recv_frame(fd, &msg) && recv_frame(fd, &sig)) {
            sec_buffer_desc m = view(msg), s = view(sig);
            report("verify", sec_verify_data_v(&st, ctx, &s, 1, &m));
            // Flips one bit in the middle, byte 512 of the client's 1024. The descriptor m still
            // points at msg, so the next call checks the changed data against the old signature.
            msg[msg.size() / 2] ^= 1;
            report("verify_changed", sec_verify_data_v(&st, ctx, &s, 1, &m));
            report("verify_changed_maj", st.maj_stat);
        }
        if (recv_frame(fd, &sealed)) {
            sec_buffer_desc s = view(sealed), plain{0, nullptr};
            report("unseal", sec_process_data(&st, ctx, &s, &plain));
            send_frame(fd, plain.value, uint32_t(plain.length));
            sec_release_buffer(&plain);
        }
    }
    std::vector<uint8_t> done;
    // Holds the context until the client sends its closing frame or hangs up; either will do, so
    // the result is ignored.
    recv_frame(fd, &done);
    if (ctx) sec_end_context(&st, ctx, nullptr);
    sec_end(&st, 0, svc);
    return 0;
}

int client(bool unix_socket, const char* a1, const char* a2) {
    sec_status_desc st{};
    sec_token_t svc = nullptr, ctx = nullptr;
    // Starting loads the first mechanism's plug-in, from a build tree that
    // the user the client then becomes may not be allowed to read.
    report("start", sec_start(&st, 0, &svc));
    if (const char* uid = getenv("UMP_UID")) {
        const uid_t u = uid_t(atoi(uid));
        // Groups go first, then group ids, then user ids, since giving up root first would forbid
        // the other two. Setting real, effective and saved ids leaves no way back, and the same
        // number serves as user and group.
        if (setgroups(0, nullptr) != 0 || setresgid(u, u, u) != 0 || setresuid(u, u, u) != 0)
            return 4;
    }
    sec_buffer_desc offer{0, nullptr};
    int count = 0;
    sec_get_auth_methods(&offer, &count);
    const int fd = socket(unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    const char* dir = getenv("UMP_DIR");
    // Comes after the user switch, so a socket file bound here belongs to the client's user, and
    // before connect, so the server can see the bound path.
    report("setup", sec_setup_socket(svc, fd, unix_socket ? 0x01000000u : 0x02000000u,
                                     dir ? dir : "/var/qv/uds", &ctx));
    std::string bound;
    if (unix_socket) {
        // Zeroed so that an unbound socket gives an empty path, which skips both bound_ lines
        // below.
        sockaddr_un own{};
        socklen_t l = sizeof own;
        getsockname(fd, reinterpret_cast<sockaddr*>(&own), &l);
        bound = own.sun_path;
    }
    bool connected = false;
    // The server may not be listening yet: 12000 tries 10 ms apart wait about two minutes.
    for (int i = 0; i < 12000 && !connected; ++i) {
        if (unix_socket) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", a1);
            connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            // A failed look-up ends the client at once; only a failed connect is tried again.
            if (getaddrinfo(a1, a2, &hints, &res) != 0) return 2;
            connected = connect(fd, res->ai_addr, res->ai_addrlen) == 0;
            freeaddrinfo(res);
        }
        if (!connected) usleep(10000);
    }
    if (!connected) return 2;
    send_frame(fd, offer.value, uint32_t(offer.length));
    sec_release_buffer(&offer);
    std::vector<uint8_t> in;
    if (!recv_frame(fd, &in)) return 3;
    sec_buffer_desc answer = view(in), out{0, nullptr};
    const char* target = getenv("UMP_TARGET");
    int rc =
        sec_start_sec_context(&st, svc, &answer, "qvrmc", target ? target : (unix_socket ? "" : a1),
                              env_hex("UMP_FLAGS"), &ctx, &out);
    report("first", rc);
    report("first_maj", st.maj_stat);
    // A token is sent even when rc is no longer 1, and its answer is read before leaving to keep
    // the frames in step. Usually rc is 1, one reply completes the context with 0, and the empty
    // output ends the loop.
    while (out.length > 0) {
        send_frame(fd, out.value, uint32_t(out.length));
        sec_release_buffer(&out);
        if (!recv_frame(fd, &in)) return 3;
        if (rc != 1) break;
        // The mechanism's reply follows the security API's 8-byte header.
        if (in.size() > 8) printf("reply=%s\n", hex(in.data() + 8, in.size() - 8).c_str());
        sec_buffer_desc reply = view(in);
        rc = sec_complete_sec_context(&st, &reply, &ctx, &out);
    }
    report("established", rc);
    report("established_maj", st.maj_stat);
    fflush(stdout);
    if (rc == 0 && ctx) {
        flags_of("flags", ctx);
        std::vector<uint8_t> msg(1024);
        // The pattern wraps at 256, so index 37 holds 259 - 256 = 3.
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
        sec_buffer_desc m = view(msg), sig{0, nullptr};
        report("sign", sec_sign_data_v(&st, ctx, 1, &m, &sig));
        report("sign_maj", st.maj_stat);
        send_frame(fd, msg.data(), uint32_t(msg.size()));
        send_frame(fd, sig.value, uint32_t(sig.length));
        sec_release_buffer(&sig);
        // The length of 11 leaves out the terminating NUL, so the server sends back just the text.
        sec_buffer_desc plain{11, const_cast<char*>("hello world")}, sealed{0, nullptr};
        report("seal", sec_prepare_data(&st, ctx, SEC_F_PRIVACY, &plain, &sealed));
        report("seal_maj", st.maj_stat);
        send_frame(fd, sealed.value, uint32_t(sealed.length));
        sec_release_buffer(&sealed);
        if (recv_frame(fd, &in)) printf("unsealed=%s\n", std::string(in.begin(), in.end()).c_str());
    }
    send_frame(fd, "", 0);
    struct stat sb;
    // The path is looked up before and after the context ends, to show whether ending it removes
    // the socket file.
    if (!bound.empty()) report("bound_before_end", stat(bound.c_str(), &sb) == 0);
    if (ctx) report("end_context", sec_end_context(&st, ctx, nullptr));
    if (!bound.empty()) report("bound_after_end", stat(bound.c_str(), &sb) == 0);
    sec_end(&st, 0, svc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Output to a file would otherwise be fully buffered, and a killed process would lose the
    // lines already reported.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && !strcmp(argv[1], "server")) return server(!strcmp(argv[2], "unix"), argv[3]);
    if (argc >= 4 && !strcmp(argv[1], "client"))
        return client(!strcmp(argv[2], "unix"), argv[3], argc > 4 ? argv[4] : "");
    fprintf(stderr, "usage: unixmpm_peer server|client unix|tcp ...\n");
    return 2;
}
