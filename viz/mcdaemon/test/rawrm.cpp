// rawrm: a raw resource manager for the hub's tests, with a codec of its own
// (not the resource manager API's): it holds a manager's lock, listens on
// its socket, announces itself on "rmsrv", logs every packet the hub sends
// and answers each connection from a script, malformed packets included.
//
//   rawrm [--argv FILE] [--print N] [--exit N]
//         [--name NAME --id ID --log FILE --until FILE [--class ID]
//          [--no-announce] [--no-listen] [--script STEP[,STEP...]]]
//
// --argv appends its arguments and its open descriptors to FILE, --print
// writes N bytes to standard output in one write, --exit ends with that
// status (without --name at once).  With --name it serves until the --until
// file exists.  Connection i answers the hub's first message with step i of
// the script (the last step repeats):
//   ready     0x2002, segment -1            target2   0x2002 for a class
//   kind2     0x2002, then a kind-2 packet  count     0x2003 counting 1000000
//   foreign   0x2003, a handle of class+1   ntf2006   a new-coordinator packet
//   response  a bind answer for a command   requeue   ready, announce again, close
//   close     ready, then close             none      nothing
//   exhaust   ready; on the segment id (0x1002) the segment exhausted (0x2009)
//   redzone   ready; on the segment id a byte written into its first page
//   match3    ready, a match-set change of value 3
//   matchpast ready, a match-set change counting 1000000 entries
//   keep      0x2002 naming the segment the hub gave earlier (as the
//             resource manager API keeps it across connections), -1 before
// After a protocol error ("error 1 V" logged) the hub closes the
// connection; rawrm announces itself again and waits for the next.
// --no-listen holds the lock and announces but never makes its socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string g_name, g_log, g_until;
int g_id = 0;
uint16_t g_class = 12;

void log_line(const std::string& line) {
    if (FILE* f = std::fopen(g_log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool write_all(int fd, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, uint8_t* p, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// A stream message of the packets given.
Bytes message(const std::vector<Bytes>& packets) {
    Bytes m(16 + 8 * packets.size(), 0);
    for (size_t i = 0; i < packets.size(); ++i) {
        put32(m.data() + 16 + 8 * i, static_cast<uint32_t>(m.size()));
        m.insert(m.end(), packets[i].begin(), packets[i].end());
    }
    put32(m.data(), static_cast<uint32_t>(m.size()));
    m[4] = 1;
    m[5] = 2;
    m[6] = 2;
    put32(m.data() + 8, static_cast<uint32_t>(packets.size()));
    return m;
}

Bytes notification(uint16_t code, uint16_t target, uint16_t class_id, const Bytes& body) {
    Bytes p(20, 0);
    p.insert(p.end(), body.begin(), body.end());
    put32(p.data(), 0x01000000u | static_cast<uint32_t>(p.size()));
    put16(p.data() + 4, code);
    put16(p.data() + 8, target);
    put16(p.data() + 12, class_id);
    return p;
}

Bytes le32(uint32_t v) {
    Bytes b(4);
    put32(b.data(), v);
    return b;
}

Bytes handle(uint16_t class_id) {
    Bytes h(20, 0);
    put16(h.data(), class_id);
    return h;
}

void announce() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/var/qv/IW/soc/mc/rmsrv");
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        log_line("announce failed");
        close(fd);
        return;
    }
    Bytes p(28, 0);
    put32(p.data(), 0x0100001c);
    put16(p.data() + 4, 0x2001);
    put16(p.data() + 20, static_cast<uint16_t>(g_id));
    write_all(fd, message({p}));
    // The hub closes the announcement once it has taken it.
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    close(fd);
    log_line("announced");
}

// The segment the hub named last, kept across connections.
int g_kept_shmid = -1;

Bytes reply(const std::string& step) {
    const Bytes ready = notification(0x2002, 0, 0, le32(0xffffffffu));
    if (step == "keep")
        return message({notification(0x2002, 0, 0, le32(static_cast<uint32_t>(g_kept_shmid)))});
    if (step == "ready" || step == "close" || step == "requeue" || step == "exhaust" ||
        step == "redzone")
        return message({ready});
    if (step == "kind2") {
        Bytes cmd(24, 0);
        put32(cmd.data(), 0x02000018);
        return message({ready, cmd});
    }
    if (step == "target2") return message({notification(0x2002, 2, g_class, le32(0xffffffffu))});
    if (step == "count") {
        Bytes body = le32(1000000);
        Bytes h = handle(g_class);
        body.insert(body.end(), h.begin(), h.end());
        return message({notification(0x2003, 2, g_class, body)});
    }
    if (step == "foreign") {
        Bytes body = le32(1);
        Bytes h = handle(static_cast<uint16_t>(g_class + 1));
        body.insert(body.end(), h.begin(), h.end());
        return message({ready, notification(0x2003, 2, g_class, body)});
    }
    if (step == "match3" || step == "matchpast") {
        // The handle, the count at +40, the entries from +48.
        Bytes body = handle(g_class);
        Bytes n = le32(step == "match3" ? 1 : 1000000);
        body.insert(body.end(), n.begin(), n.end());
        body.resize(28, 0);
        for (uint32_t w : {1u, 1u, 3u}) {
            Bytes b = le32(w);
            body.insert(body.end(), b.begin(), b.end());
        }
        return message({ready, notification(0x2008, 2, g_class, body)});
    }
    if (step == "ntf2006") return message({notification(0x2006, 0, 0, {})});
    if (step == "response") {
        Bytes r(40, 0);
        put32(r.data(), 0x03000028);
        put16(r.data() + 4, 0x4002);
        put32(r.data() + 8, 5);  // a bind answer names no command
        return message({r});
    }
    return {};
}

// What the step does with the segment the hub names.
void on_segment(int fd, const std::string& step, int id) {
    log_line("shmid " + std::to_string(id));
    g_kept_shmid = id;
    if (step == "exhaust") write_all(fd, message({notification(0x2009, 0, 0, {})}));
    if (step == "redzone") {
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            log_line("shmat failed");
            return;
        }
        static_cast<uint8_t*>(at)[600] ^= 0x5a;
        shmdt(at);
        log_line("red zone written");
    }
}

// Logs the packets of one message the hub sent; the segment id it names,
// or -1.
int log_message(const Bytes& m) {
    int shmid = -1;
    uint32_t n = get32(m.data() + 8);
    log_line("msg " + std::to_string(m.size()) + " " + std::to_string(n));
    for (uint32_t i = 0; i < n && 16 + 8 * i + 4 <= m.size(); ++i) {
        uint32_t off = get32(m.data() + 16 + 8 * i);
        if (off + 8 > m.size()) break;
        const uint8_t* p = m.data() + off;
        uint32_t len = get32(p) & 0xffffff;
        uint16_t code = get16(p + 4);
        char line[128];
        if (code == 0x1003 && off + 36 <= m.size()) {
            std::snprintf(line, sizeof line, "error %u %u", get32(p + 20), get32(p + 32));
        } else if (code == 0x1002 && off + 24 <= m.size()) {
            shmid = static_cast<int>(get32(p + 20));
            std::snprintf(line, sizeof line, "recv 0x%04x %u", code, len);
        } else {
            std::snprintf(line, sizeof line, "recv 0x%04x %u", code, len);
        }
        log_line(line);
    }
    return shmid;
}

// One connection of the hub: 1 it ended, 0 the test is over.
int serve(int fd, const std::string& step) {
    bool answered = false;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 20);
        if (exists(g_until)) return 0;
        if (r <= 0) continue;
        uint8_t head[8];
        if (!read_all(fd, head, 8)) break;
        uint32_t len = get32(head);
        if (len < 16) break;
        Bytes m(len);
        std::memcpy(m.data(), head, 8);
        if (!read_all(fd, m.data() + 8, len - 8)) break;
        int shmid = log_message(m);
        if (shmid >= 0) on_segment(fd, step, shmid);
        if (answered) continue;
        answered = true;
        Bytes out = reply(step);
        if (!out.empty()) write_all(fd, out);
        if (step == "requeue") announce();
        if (step == "close" || step == "requeue") {
            log_line("closing");
            break;
        }
    }
    log_line("closed");
    return 1;
}

bool g_listen = true;

int run_manager(const std::vector<std::string>& script, bool announce_first) {
    std::string lock = "/var/qv/IW/lck/mc/RM" + g_name;
    int lfd = open(lock.c_str(), O_WRONLY | O_CREAT, 0660);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_len = 4;
    if (lfd < 0 || fcntl(lfd, F_SETLK, &lk) != 0) {
        std::perror("rawrm: lock");
        return 2;
    }
    std::string path = "/var/qv/IW/soc/mc/RM" + g_name + ".0";
    unlink(path.c_str());
    if (!g_listen) {
        log_line("holding the lock");
        if (announce_first) announce();
        while (!exists(g_until)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 0;
    }
    int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(sfd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(sfd, 4) != 0) {
        std::perror("rawrm: listen");
        return 2;
    }
    log_line("listening");
    if (announce_first) announce();
    for (size_t conn = 0;; ++conn) {
        struct pollfd p = {sfd, POLLIN, 0};
        while (poll(&p, 1, 20) == 0)
            if (exists(g_until)) return 0;
        int fd = accept(sfd, nullptr, nullptr);
        if (fd < 0) continue;
        log_line("connect " + std::to_string(conn + 1));
        const std::string& step =
            script.empty() ? "ready" : script[std::min(conn, script.size() - 1)];
        int more = serve(fd, step);
        close(fd);
        if (more == 0) return 0;
        if (step != "close" && step != "requeue") announce();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string argv_file, script_text;
    long print = -1;
    int exit_code = 0;
    bool announce_first = true;
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (o == "--no-announce") {
            announce_first = false;
            continue;
        }
        if (o == "--no-listen") {
            g_listen = false;
            continue;
        }
        if (o == "--argv") argv_file = v;
        if (o == "--print") print = std::atol(v);
        if (o == "--exit") exit_code = std::atoi(v);
        if (o == "--name") g_name = v;
        if (o == "--id") g_id = std::atoi(v);
        if (o == "--log") g_log = v;
        if (o == "--until") g_until = v;
        if (o == "--class") g_class = static_cast<uint16_t>(std::atoi(v));
        if (o == "--script") script_text = v;
        ++i;
    }
    if (!argv_file.empty()) {
        std::string text = "run\n";
        for (int i = 0; i < argc; ++i) text += std::string("argv ") + argv[i] + "\n";
        text += "fds";
        // The descriptors open at start, but the one reading the list.
        std::vector<int> fds;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
        for (int fd : fds) text += " " + std::to_string(fd);
        text += "\n";
        if (FILE* f = std::fopen(argv_file.c_str(), "a")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }
    if (print >= 0) {
        std::string out(static_cast<size_t>(print), 'x');
        ssize_t n = write(1, out.data(), out.size());
        (void)n;
    }
    if (g_name.empty()) return exit_code;
    std::vector<std::string> script;
    for (size_t at = 0; !script_text.empty() && at <= script_text.size();) {
        size_t comma = script_text.find(',', at);
        if (comma == std::string::npos) comma = script_text.size();
        script.push_back(script_text.substr(at, comma - at));
        at = comma + 1;
    }
    return run_manager(script, announce_first);
}
