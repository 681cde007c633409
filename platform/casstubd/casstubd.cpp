// casstubd: a stand-in for the authentication daemon that commits the
// faults hostauthd never does, for the tests of the client library, the
// starter and the unix mechanism.  It speaks the real protocol through the
// real codec (cascodec) on the daemon's socket, answers the probe, and
// misbehaves on request through a control file (see README.md).  Only
// while it poses as another host does it answer the three "hbas" requests
// with credentials of its own making: a server proving an identity other
// than the one addressed.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cas/cas_internal.h"
#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

constexpr const char* kControl = "/var/qv/IW/run/qvcas/casstubd.ctl";
constexpr const char* kLog = "/var/qv/IW/run/qvcas/casstubd.log";
// Credentials are sealed with this key: only this stand-in opens them.
constexpr uint8_t kTestKey[16] = {'c', 'a', 's', 's', 't', 'u', 'b', 'd',
                                  '-', 't', 'e', 's', 't', 'k', 'e', 'y'};

struct Control {
    long status = -1;   // every answer's header status, when set
    long probe = 100;   // the probe's answer
    long delay_ms = 0;  // before answering
    bool hold = false;  // read the request, answer nothing
    long cut = -1;      // bytes of the reply frame sent before stopping
    bool cut_hold = false;
    long long length = -1;  // a length word of this value instead of the real one
    std::string host;       // credentials are built as if on this host; none without it
};

std::mutex g_control_lock;
Control g_control;
struct timespec g_control_mtime {};
off_t g_control_size = -1;

// The control file as it is now; read again whenever it changed.
Control control() {
    std::lock_guard<std::mutex> hold(g_control_lock);
    struct stat st;
    if (stat(kControl, &st) != 0) {
        g_control = Control{};
        g_control_size = -1;
        return g_control;
    }
    if (st.st_size == g_control_size && st.st_mtim.tv_sec == g_control_mtime.tv_sec &&
        st.st_mtim.tv_nsec == g_control_mtime.tv_nsec)
        return g_control;
    Control c;
    std::ifstream in(kControl);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, extra;
        words >> key;
        if (key == "status") words >> c.status;
        if (key == "probe") words >> c.probe;
        if (key == "delay") words >> c.delay_ms;
        if (key == "hold") c.hold = true;
        if (key == "cut") {
            words >> c.cut >> extra;
            c.cut_hold = extra == "hold";
        }
        if (key == "length") words >> c.length;
        if (key == "host") words >> c.host;
    }
    g_control = c;
    g_control_size = st.st_size;
    g_control_mtime = st.st_mtim;
    return c;
}

std::mutex g_log_lock;
FILE* g_log = nullptr;

void log_line(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (g_log == nullptr) return;
    std::fprintf(g_log, "%s\n", text.c_str());
    std::fflush(g_log);
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::string user_name(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
    return "uid" + std::to_string(uid);
}

using Bytes = std::vector<uint8_t>;

Bytes take(sec_buffer_desc& b) {
    Bytes out(static_cast<uint8_t*>(b.value), static_cast<uint8_t*>(b.value) + b.length);
    cas__release_buffer(&b);
    return out;
}

Bytes mac(const Bytes& data) {
    Bytes in(kTestKey, kTestKey + sizeof kTestKey);
    in.insert(in.end(), data.begin(), data.end());
    Bytes d(16);
    Kryl_md5(nullptr, in.data(), in.size(), d.data());
    return d;
}

Bytes rc4(const Bytes& data) {
    uint8_t state[Kryl_RC4_STATE_BYTES];
    Kryl_rc4Key(kTestKey, sizeof kTestKey, state);
    Bytes out(data.size());
    Kryl_rc4(state, data.data(), out.data(), data.size());
    return out;
}

// The encoded encrypted data, enciphered, then its MAC.
Bytes seal(const Bytes& plain) {
    Bytes out = rc4(plain);
    Bytes m = mac(plain);
    out.insert(out.end(), m.begin(), m.end());
    return out;
}

bool unseal(const unsigned char* data, uint32_t length, Bytes* plain) {
    if (length < 16) return false;
    *plain = rc4(Bytes(data, data + length - 16));
    const Bytes m = mac(*plain);
    return std::memcmp(m.data(), data + length - 16, 16) == 0;
}

// A DES key with odd parity that is none of the weak ones.
void session_key(uint8_t key[8]) {
    do {
        if (getrandom(key, 8, 0) != 8)
            for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(std::rand());
        Kryl_desFixParity(key);
    } while (Kryl_desIsWeakKey(key));
}

// Credentials for `user` addressed to `target`, with `key` inside.
int build_creds(const std::string& user, const std::string& target, const uint8_t key[8],
                const Control& ctl, Bytes* out) {
    std::string host = ctl.host;
    hba_encdata_t e{};
    e.magic = HBA_ENCDATA_MAGIC;
    e.version = HBA_C_CREDS_V1;
    e.timestamp = static_cast<uint32_t>(time(nullptr));
    e.source = host.data();
    e.user = const_cast<char*>(user.c_str());
    e.target = const_cast<char*>(target.c_str());
    e.word_e7 = CAS_KEY_TYPE_DES_MD5;
    e.session_key_length = 8;
    e.session_key = const_cast<uint8_t*>(key);
    sec_buffer_desc b{0, nullptr};
    int rc = hba_marshal_encdata(&e, &b);
    if (rc != 0) return rc;
    Bytes sealed = seal(take(b));
    hba_creds_t c{};
    c.magic = HBA_CREDS_MAGIC;
    c.version = HBA_C_CREDS_V1;
    c.source = host.data();
    c.encdata_length = static_cast<uint32_t>(sealed.size());
    c.encdata = sealed.data();
    rc = hba_marshal_creds(&c, &b);
    if (rc != 0) return rc;
    *out = take(b);
    return 0;
}

std::string target_of(const hba_request_t& r) {
    return std::string(r.target_service ? r.target_service : "none") + "@" +
           (r.target_host ? r.target_host : "none");
}

// The payload of an "hbas" answer, and what the log says of it.
Bytes serve_hba(uint32_t request, const cas_xdata_t& in, uid_t uid, const Control& ctl,
                std::string* note) {
    hba_reply_t reply{};
    reply.magic = HBA_REPLY_MAGIC;
    reply.version = 1;
    cu_error_t* error = nullptr;
    uint8_t key[8] = {};
    Bytes creds, identity;
    hba_request_t req{};
    sec_buffer_desc payload{static_cast<int32_t>(in.length), in.data};
    int rc = hba_unmarshal_request(&payload, &req);
    if (rc != 0) {
        cu_get_error_1(&error);
        reply.result = static_cast<uint32_t>(rc);
        *note = "bad request " + std::to_string(rc);
    } else if (request == CAS_REQUEST_HBA_ACQUIRE) {
        session_key(key);
        rc = build_creds(user_name(uid), target_of(req), key, ctl, &creds);
        reply.result = static_cast<uint32_t>(rc);
        *note = "acqc user=" + user_name(uid) + " target=" + target_of(req);
    } else {
        hba_creds_t c{};
        hba_encdata_t e{};
        Bytes plain;
        sec_buffer_desc cb{static_cast<int32_t>(req.data_length), req.data};
        sec_buffer_desc eb{0, nullptr};
        bool ok = req.data != nullptr && hba_unmarshal_creds(&cb, &c) == 0 &&
                  unseal(c.encdata, c.encdata_length, &plain);
        if (ok) {
            eb.value = plain.data();
            eb.length = static_cast<int32_t>(plain.size());
            ok = hba_unmarshal_encdata(&eb, &e) == 0 && e.session_key_length == 8;
        }
        const std::string source = ok && e.source != nullptr ? e.source : "";
        if (!ok) {
            reply.result = 12;
            error = cas__pkg_error(12, CAS_M_2651_130);
            *note = "credentials refused";
        } else {
            std::memcpy(key, e.session_key, 8);
            std::string id = std::string(e.user ? e.user : "") + "@" + source;
            identity.assign(id.begin(), id.end());
            identity.push_back(0);
            *note = "auth identity=" + id;
            if (request == CAS_REQUEST_HBA_ACQAUTH)
                rc = build_creds(user_name(geteuid()), id, key, ctl, &creds);
            reply.result = static_cast<uint32_t>(rc);
        }
        hba_release_creds(&c);
        hba_release_encdata(&e);
    }
    if (reply.result == 0 && (request == CAS_REQUEST_HBA_ACQUIRE || !identity.empty()))
        reply.key = cas_seckey_t{CAS_KEY_TYPE_DES_MD5, 8, key};
    reply.error = error;
    reply.creds_length = static_cast<uint32_t>(creds.size());
    reply.creds = creds.empty() ? nullptr : creds.data();
    reply.identity_length = static_cast<uint32_t>(identity.size());
    reply.identity = identity.empty() ? nullptr : identity.data();
    sec_buffer_desc out{0, nullptr};
    Bytes result;
    if (hba_marshal_reply(&reply, &out) == 0) result = take(out);
    cu_rel_error_1(error);
    hba_release_request(&req);
    explicit_bzero(key, sizeof key);
    return result;
}

// Sends n bytes as they come, ignoring what the peer does with them.
void send_raw(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return;
        p += k;
        n -= static_cast<size_t>(k);
    }
}

// Waits until the client has gone.
void wait_for_close(int fd) {
    char b[256];
    for (;;) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
        if (p.revents & POLLIN) {
            if (recv(fd, b, sizeof b, 0) <= 0) return;
        } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return;
        }
    }
}

void serve(int fd) {
    const Control ctl = control();
    struct ucred cred {};
    socklen_t clen = sizeof cred;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen);
    struct sockaddr_un peer {};
    socklen_t plen = sizeof peer;
    getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &plen);
    const std::string peer_path =
        plen > offsetof(struct sockaddr_un, sun_path) ? std::string(peer.sun_path) : "";
    std::string mode = "-";
    struct stat st;
    if (!peer_path.empty() && lstat(peer_path.c_str(), &st) == 0) {
        char m[8];
        std::snprintf(m, sizeof m, "%o", static_cast<unsigned>(st.st_mode & 07777));
        mode = m;
    }

    sec_buffer_desc frame{0, nullptr};
    cas_xdata_t in{};
    int rc = cas__receive_data(fd, &frame);
    if (rc == 0) rc = cas__unmarshal_xdata(&frame, &in);
    cas__release_buffer(&frame);
    if (rc != 0) {
        log_line("bad frame " + std::to_string(rc));
        close(fd);
        return;
    }
    const bool is_probe = in.service == 0 && in.request == 0;
    std::string note = is_probe ? "probe" : "";
    cas_xdata_t out = in;  // words 0 to 7 copied, as the daemon does
    out.length = 0;
    out.data = nullptr;
    Bytes payload;
    if (is_probe) {
        out.status = static_cast<uint32_t>(ctl.probe);
    } else if (in.service != CAS_SERVICE_HBA) {
        out.status = CAS_STATUS_NO_SERVICE;
    } else if (in.request != CAS_REQUEST_HBA_ACQUIRE && in.request != CAS_REQUEST_HBA_AUTH &&
               in.request != CAS_REQUEST_HBA_ACQAUTH) {
        out.status = CAS_STATUS_NO_REQUEST;
    } else {
        // The faults need only a frame; credentials only the other host.
        out.status = CAS_STATUS_DONE;
        if (ctl.host.empty())
            note = "no answer built";
        else
            payload = serve_hba(in.request, in, cred.uid, ctl, &note);
    }
    if (ctl.status >= 0) out.status = static_cast<uint32_t>(ctl.status);
    log_line("request service=" + hex32(in.service) + " request=" + hex32(in.request) + " uid=" +
             std::to_string(cred.uid) + " mode=" + mode + " peer=" + peer_path + " " + note);
    cas__release_xdata(&in);
    out.length = static_cast<uint32_t>(payload.size());
    out.data = payload.empty() ? nullptr : payload.data();

    if (ctl.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ctl.delay_ms));
    if (ctl.hold) {
        wait_for_close(fd);
    } else if (ctl.cut >= 0 || ctl.length >= 0) {
        sec_buffer_desc body{0, nullptr};
        cas__marshal_xdata(&out, &body);
        Bytes raw(4 + static_cast<size_t>(body.length));
        qv::put_be32(raw.data(), static_cast<uint32_t>(ctl.length >= 0 ? ctl.length : body.length));
        if (body.length > 0)
            std::memcpy(raw.data() + 4, body.value, static_cast<size_t>(body.length));
        cas__release_buffer(&body);
        size_t n = raw.size();
        if (ctl.length >= 0) n = std::min<size_t>(n, 4 + static_cast<size_t>(ctl.length));
        if (ctl.cut >= 0) n = std::min<size_t>(n, static_cast<size_t>(ctl.cut));
        send_raw(fd, raw.data(), n);
        if (ctl.cut_hold) wait_for_close(fd);
    } else {
        sec_buffer_desc body{0, nullptr};
        if (cas__marshal_xdata(&out, &body) == 0) cas__send_data(fd, &body);
        cas__release_buffer(&body);
    }
    if (!payload.empty()) explicit_bzero(payload.data(), payload.size());
    close(fd);
}

int g_wake[2] = {-1, -1};

void on_signal(int) {
    const char c = 1;
    (void)!write(g_wake[1], &c, 1);
}

int listen_socket() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", CAS_SERVER_SOCKET);
    unlink(CAS_SERVER_SOCKET);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(CAS_SERVER_SOCKET, 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main() {
    if (pipe2(g_wake, O_CLOEXEC) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int rc = cas__check_socket_directories();
    if (rc == 0) rc = cas__check_current_directory();
    if (rc != 0) {
        std::fprintf(stderr, "casstubd: directories: %d\n", rc);
        return 2;
    }
    g_log = std::fopen(kLog, "a");
    const int listener = listen_socket();
    if (listener < 0) {
        std::fprintf(stderr, "casstubd: %s: %s\n", CAS_SERVER_SOCKET, std::strerror(errno));
        return 2;
    }
    log_line("casstubd ready pid=" + std::to_string(getpid()));
    for (;;) {
        struct pollfd p[2] = {{listener, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
    unlink(CAS_SERVER_SOCKET);
    close(listener);
    log_line("casstubd stopped");
    return 0;
}
