/*
 * Plays the hub towards resource managers, with one connection at a time. accept_loop takes
 * announcements and may call connect_manager; read_loop records what arrives on the connection as
 * text lines and closes the descriptor at the end. Both threads share their state with control
 * under mu_, and changed_ is signalled when lines, announcements or the connection change, so
 * control can wait for them. write_mu_ keeps outgoing messages whole and is taken before mu_ where
 * both are held. stop ends the threads before the destructor frees what they use.
 */
#include "rmside.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fakehub {

using hubside::Bytes;

namespace {

constexpr const char* kSocketDir = "/var/qv/IW/soc/mc/";
constexpr size_t kAnnouncement = 52;
// The hub's own first page, then room for the cells of monitored attributes.
constexpr size_t kSegmentPages = 4, kPage = 4096;

// Base 0 reads 0x2001 as hexadecimal and 010 as eight. The whole word must be a number that fits;
// `v` is written even when the result is false.
bool number(const std::string& s, long long& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 0);
    return !s.empty() && end != s.c_str() && *end == '\0' && errno == 0;
}

// Bytes are appended, and the pairs before a bad one stay in `out`, so a caller must discard it on
// false.
bool unhex_into(const std::string& h, Bytes& out) {
    if (h.size() % 2) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        char* end = nullptr;
        const std::string two = h.substr(i, 2);
        const long v = std::strtol(two.c_str(), &end, 16);
        if (*end != '\0') return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

// One body item of a "cmd" line: u16:N, u32:N, u64:N, str:TEXT (with its
// NUL) or hex:BYTES, in the host's byte order as the library reads them.
bool body_item(const std::string& item, Bytes& body) {
    // The first colon splits, so str:a:b holds the text a:b.
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = item.substr(0, colon), v = item.substr(colon + 1);
    if (kind == "str") {
        body.insert(body.end(), v.begin(), v.end());
        body.push_back(0);
        return true;
    }
    if (kind == "hex") return unhex_into(v, body);
    long long n;
    if (!number(v, n)) return false;
    // Items follow each other without padding: u16:1 and then u32:2 make six bytes, the second
    // number at 2. A number is cut to its width, so u16:-1 is stored as 0xFFFF.
    const size_t at = body.size();
    if (kind == "u16") {
        body.resize(at + 2);
        hubside::p16(body, at, uint16_t(n));
    } else if (kind == "u32") {
        body.resize(at + 4);
        hubside::p32(body, at, uint32_t(n));
    } else if (kind == "u64") {
        body.resize(at + 8);
        hubside::p64(body, at, uint64_t(n));
    } else {
        return false;
    }
    return true;
}

// "KIND/FIRST/CLASS/TOKEN"
bool target_text(const std::string& s, hubside::Tgt& t) {
    long long v[4];
    std::istringstream in(s);
    std::string part;
    // For example 3/0/7/0x10 gives kind 3, first 0, class 7 and token 16; a missing or empty field
    // fails.
    for (int i = 0; i < 4; ++i)
        if (!std::getline(in, part, '/') || !number(part, v[i])) return false;
    t = {uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint32_t(v[3])};
    return true;
}

}  // namespace

bool load_rm_groups(const std::string& path, std::map<std::string, RmGroup>& out,
                    std::string& why) {
    std::ifstream in(path);
    if (!in) return why = "cannot read " + path, false;
    std::string line, name;
    // The group being read, null between groups. It points into `out`, whose map entries do not
    // move when others are added. After a failure `out` keeps what was read until then.
    RmGroup* g = nullptr;
    for (int n = 1; std::getline(in, line); ++n) {
        // A # ends the line wherever it stands, even in a str: item, and the split at blanks below
        // means such an item cannot hold blanks either.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string x; ws >> x;) w.push_back(x);
        if (w.empty()) continue;
        auto bad = [&](const std::string& what) {
            why = path + ":" + std::to_string(n) + ": " + what;
            return false;
        };
        long long v;
        if (w[0] == "group" && g == nullptr && (w.size() == 2 || w.size() == 3)) {
            g = &out[w[1]];
            *g = RmGroup{};
            if (w.size() == 3) {
                if (w[2].rfind("flags=", 0) != 0 || !number(w[2].substr(6), v))
                    return bad("bad flags");
                g->flags = uint8_t(v);
            }
        } else if (g != nullptr && w[0] == "target" && w.size() == 2) {
            hubside::Tgt t;
            if (!target_text(w[1], t)) return bad("bad target");
            g->targets.push_back(t);
        } else if (g != nullptr && w[0] == "cmd" && w.size() >= 2) {
            if (!number(w[1], v)) return bad("bad code");
            Bytes body;
            for (size_t i = 2; i < w.size(); ++i)
                if (!body_item(w[i], body)) return bad("bad item " + w[i]);
            g->commands.push_back(hubside::command(uint16_t(v), body));
        } else if (g != nullptr && w[0] == "end" && w.size() == 1) {
            // Commands are required, but a group may have no targets.
            if (g->commands.empty()) return bad("a group without commands");
            g = nullptr;
        } else {
            return bad("unexpected " + w[0]);
        }
    }
    if (g != nullptr) return why = path + ": group not ended", false;
    return true;
}

RmSide::RmSide(RmOptions o) : opt_(std::move(o)) {}

RmSide::~RmSide() {
    // The threads poll the listeners and the pipe, so they must have ended before these are
    // closed.
    stop();
    for (auto& l : listeners_) close(l.first);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    if (seg_ != nullptr) shmdt(seg_);
    // A System V segment outlives its process unless it is removed.
    if (shmid_ >= 0) shmctl(shmid_, IPC_RMID, nullptr);
}

bool RmSide::open(std::string& why) {
    if (!opt_.groups.empty() && !load_rm_groups(opt_.groups, groups_, why)) return false;
    // accept_loop polls without a timeout, and a byte in this pipe is what gets it out.
    if (pipe2(wake_, O_CLOEXEC) != 0) return why = "pipe", false;
    std::vector<std::pair<std::string, std::string>> paths = {
        {std::string(kSocketDir) + "rmsrv", "rmsrv"}};
    for (auto& n : opt_.dcm) paths.push_back({std::string(kSocketDir) + "dcm." + n, "dcm." + n});
    // The results are ignored because the directories usually exist; one that could not be made
    // shows when listening fails.
    mkdir("/var/qv/IW", 0755);
    mkdir("/var/qv/IW/soc", 0755);
    mkdir(kSocketDir, 0755);
    for (auto& [path, label] : paths) {
        const int fd = hubside::listen_unix(path);
        if (fd < 0) return why = "cannot listen on " + path, false;
        // Resource managers run as root; nobody else announces one.
        chmod(path.c_str(), 0600);
        listeners_.push_back({fd, label});
    }
    // Started last, because the thread reads listeners_ without a lock and the list must not
    // change any more.
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void RmSide::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Makes a second call harmless, such as the destructor's after an explicit stop.
        if (stopping_) return;
        stopping_ = true;
        changed_.notify_all();
    }
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    // The acceptor goes first, as it can still open a connection and start a reader; after that,
    // drop ends the reader there is.
    if (acceptor_.joinable()) acceptor_.join();
    drop();
    std::thread r;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Moved out under the lock but joined outside it, since read_loop needs mu_ on its way
        // out.
        r = std::move(reader_);
    }
    if (r.joinable()) r.join();
}

void RmSide::accept_loop() {
    for (;;) {
        // Entry 0 is the pipe, so entry i belongs to listeners_[i - 1].
        std::vector<pollfd> p{{wake_[0], POLLIN, 0}};
        for (auto& l : listeners_) p.push_back({l.first, POLLIN, 0});
        if (poll(p.data(), p.size(), -1) < 0) continue;
        if (p[0].revents) return;
        for (size_t i = 1; i < p.size(); ++i)
            if (p[i].revents) take_announcement(listeners_[i - 1].first, listeners_[i - 1].second);
    }
}

void RmSide::take_announcement(int lfd, const std::string& label) {
    const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    Bytes a(kAnnouncement);
    const bool ok = hubside::read_exact(c, a.data(), a.size(), 5000);
    close(c);
    // The hub's own reading of the announcement: one message of one
    // notification 0x2001 naming the manager and its version.
    if (!ok || hubside::g32(&a[0]) != kAnnouncement || hubside::g32(&a[8]) != 1 ||
        hubside::g16(&a[28]) != 0x2001) {
        std::fprintf(stderr, "fakehubd: a bad announcement on %s\n", label.c_str());
        return;
    }
    Announcement an{label, hubside::g16(&a[44]), hubside::g16(&a[48])};
    std::string name;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Every well-formed announcement is listed, but only a manager named in the options that
        // announces itself on rmsrv is connected to below.
        announcements_.push_back(an);
        changed_.notify_all();
        auto m = opt_.managers.find(an.id);
        if (m != opt_.managers.end() && label == "rmsrv") name = m->second;
    }
    if (name.empty()) return;
    // A manager that announces itself has no hub: a connection to it that
    // this side has not yet seen end is gone.
    drop();
    {
        std::unique_lock<std::mutex> g(mu_);
        // drop just shuts the socket down; read_loop clears conn_ when it notices. If that has not
        // happened after 20 seconds, connect_manager refuses with "already connected".
        changed_.wait_for(g, std::chrono::seconds(20), [&] { return stopping_ || conn_ < 0; });
    }
    std::string why;
    if (!connect_manager(name, why)) std::fprintf(stderr, "fakehubd: %s\n", why.c_str());
}

bool RmSide::connect_manager(const std::string& name, std::string& why) {
    // The name becomes part of a file name, so a slash could lead out of the socket directory. The
    // name A gives RMA.0 there.
    if (name.empty() || name.find('/') != std::string::npos) return why = "bad name", false;
    const std::string path = std::string(kSocketDir) + "RM" + name + ".0";
    const int fd = hubside::connect_unix(path);
    if (fd < 0) return why = "cannot connect to " + path + ": " + std::strerror(errno), false;
    std::thread old;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Checked and set under one lock, so that two callers cannot both install a connection.
        // The socket is already open by now, hence the close.
        if (stopping_ || conn_ >= 0) {
            close(fd);
            return why = "already connected", false;
        }
        // The segment is made once and kept over reconnections, so later managers are given the
        // same id.
        if (shmid_ < 0) {
            shmid_ = shmget(IPC_PRIVATE, kSegmentPages * kPage, IPC_CREAT | 0600);
            if (shmid_ < 0) {
                close(fd);
                return why = std::string("shmget: ") + std::strerror(errno), false;
            }
            void* at = shmat(shmid_, nullptr, SHM_RDONLY);
            // shmat reports failure as -1 and not as null. Without the mapping the connection
            // still works, but rm-cell answers with an error.
            seg_ = at == reinterpret_cast<void*>(-1) ? nullptr : static_cast<uint8_t*>(at);
        }
        conn_ = fd;
        old = std::move(reader_);
        // Recorded before the reader starts, so this line comes before any packet of the new
        // connection.
        dump_.push_back("connected " + name);
        texts_.push_back(dump_.back());
        full_.push_back(dump_.back());
        changed_.notify_all();
    }
    // The earlier reader has cleared conn_ but its thread object is still joinable, and assigning
    // over a joinable std::thread ends the program.
    if (old.joinable()) old.join();
    {
        std::lock_guard<std::mutex> g(mu_);
        reader_ = std::thread([this, fd] { read_loop(fd); });
    }
    // Identification as the hub (client id 1) and the segment, in one message.
    return send_packets({hubside::notification(0x1001, 1),
                         hubside::notification(0x1002, uint32_t(shmid_))}) ||
           (why = "the connection broke", false);
}

void RmSide::read_loop(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
        std::vector<Bytes> pkts;
        if (!hubside::read_message(fd, &pkts)) break;
        std::lock_guard<std::mutex> g(mu_);
        for (auto& pk : pkts) {
            // All three lists get one entry for each packet, even a short one, so an index means
            // the same packet in each.
            dump_.push_back(pk.size() >= 8 ? hubside::dump(pk) : "short");
            texts_.push_back(pk.size() >= 8 ? hubside::dump(pk, hubside::kTexts) : "short");
            full_.push_back(pk.size() >= 8 ? hubside::dump(pk, hubside::kCatalogue) : "short");
        }
        changed_.notify_all();
    }
    // send_packets writes with a copy of the descriptor and without mu_. Holding write_mu_ here
    // keeps the descriptor from being closed, and its number reused, in the middle of a write.
    std::lock_guard<std::mutex> wl(write_mu_);
    std::lock_guard<std::mutex> g(mu_);
    if (conn_ == fd) conn_ = -1;
    close(fd);
    dump_.push_back("closed");
    texts_.push_back(dump_.back());
    full_.push_back(dump_.back());
    changed_.notify_all();
}

bool RmSide::send_packets(const std::vector<Bytes>& pkts) {
    const Bytes m = hubside::message(pkts);
    std::lock_guard<std::mutex> wl(write_mu_);
    int fd;
    {
        std::lock_guard<std::mutex> g(mu_);
        fd = conn_;
    }
    return fd >= 0 && hubside::write_all(fd, m.data(), m.size());
}

void RmSide::drop() {
    std::lock_guard<std::mutex> g(mu_);
    // Shut down but not closed: this wakes read_loop from its poll, and read_loop does the
    // closing.
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
}

std::string RmSide::control(const std::vector<std::string>& w) {
    const std::string& k = w[0];
    std::ostringstream out;
    long long n = 0, ms = 60000;
    // Runs `reached` with mu_ held. When the side is stopping the wait ends early, but the result
    // is true only if the condition holds.
    auto wait_for = [&](auto reached) {
        std::unique_lock<std::mutex> g(mu_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            return stopping_ || reached();
        }) && reached();
    };
    if (k == "rm-announcements" && w.size() == 1) {
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = 0; i < announcements_.size(); ++i)
            out << "announce " << i << " socket=" << announcements_[i].socket
                << " id=" << announcements_[i].id << " version=" << announcements_[i].version
                << "\n";
    } else if ((k == "rm-wait-announce" || k == "rm-wait-dump") &&
               (w.size() == 2 || w.size() == 3)) {
        if (!number(w[1], n) || (w.size() == 3 && !number(w[2], ms)) || n < 0 || ms < 0)
            return "error bad number\n";
        const bool ok = wait_for([&] {
            return (k == "rm-wait-dump" ? dump_.size() : announcements_.size()) >= size_t(n);
        });
        if (!ok) return "error timeout\n";
    } else if (k == "rm-dump" &&
               (w.size() <= 2 || (w.size() == 3 && (w[2] == "texts" || w[2] == "full")))) {
        if (w.size() >= 2 && (!number(w[1], n) || n < 0)) return "error bad number\n";
        std::lock_guard<std::mutex> g(mu_);
        const std::vector<std::string>& lines = w.size() < 3      ? dump_
                                                : w[2] == "texts" ? texts_
                                                                  : full_;
        // A start beyond the end gives no lines and still "ok".
        for (size_t i = size_t(n); i < lines.size(); ++i)
            out << "dump " << i << " " << lines[i] << "\n";
    } else if (k == "rm-connect" && w.size() == 2) {
        std::string why;
        if (!connect_manager(w[1], why)) return "error " + why + "\n";
    } else if (k == "rm-run" && w.size() >= 2) {
        std::vector<Bytes> pkts;
        // Each group takes two ids in a row, the first 1 and 2, the next 3 and 4. An unknown name
        // fails before anything is sent, and all groups leave in one message.
        uint32_t id = 1;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (size_t i = 1; i < w.size(); ++i) {
                auto it = groups_.find(w[i]);
                if (it == groups_.end()) return "error no group " + w[i] + "\n";
                const RmGroup& gr = it->second;
                pkts.push_back(hubside::group(gr.commands, gr.targets, gr.flags, id, id + 1));
                id += 2;
            }
        }
        if (!send_packets(pkts)) return "error not connected\n";
    } else if (k == "rm-group" && w.size() >= 4) {
        // A group of one command made while the test runs, for what only an
        // earlier answer tells (a handle the manager made).
        RmGroup gr;
        hubside::Tgt t;
        Bytes body;
        if (!target_text(w[2], t) || !number(w[3], n)) return "error bad group\n";
        for (size_t i = 4; i < w.size(); ++i)
            if (!body_item(w[i], body)) return "error bad item " + w[i] + "\n";
        gr.targets.push_back(t);
        gr.commands.push_back(hubside::command(uint16_t(n), body));
        std::lock_guard<std::mutex> g(mu_);
        groups_[w[1]] = std::move(gr);
    } else if (k == "rm-notify" && w.size() >= 3 && number(w[1], n) && n == 0x1003) {
        // The asynchronous notice carries its code in an error block.
        long long level, code;
        // The target used when the request names none.
        hubside::Tgt t{1, 0, 0, 0};
        if (w.size() < 4 || w.size() > 5 || !number(w[2], level) || !number(w[3], code) ||
            (w.size() == 5 && !target_text(w[4], t)))
            return "error bad notification\n";
        if (!send_packets({hubside::async_notice(uint32_t(level), uint32_t(code), t)}))
            return "error not connected\n";
    } else if (k == "rm-notify" && (w.size() == 3 || w.size() == 4)) {
        long long code, word;
        hubside::Tgt t;
        if (!number(w[1], code) || !number(w[2], word) || (w.size() == 4 && !target_text(w[3], t)))
            return "error bad notification\n";
        if (!send_packets({hubside::notification(uint16_t(code), uint32_t(word), t)}))
            return "error not connected\n";
    } else if (k == "rm-cell" && w.size() == 2) {
        std::lock_guard<std::mutex> g(mu_);
        // All eight bytes must lie inside the 16384 of the segment, so 16376 is the last offset
        // accepted.
        if (!number(w[1], n) || n < 0 || size_t(n) + 8 > kSegmentPages * kPage || seg_ == nullptr)
            return "error bad offset\n";
        out << "cell " << n << " " << hubside::g64(seg_ + n) << "\n";
    } else if (k == "rm-segment" && w.size() == 1) {
        std::lock_guard<std::mutex> g(mu_);
        out << "segment " << shmid_ << "\n";
    } else if (k == "rm-drop" && w.size() == 1) {
        drop();
    } else {
        return "error bad request\n";
    }
    return out.str() + "ok\n";
}

}  // namespace fakehub
