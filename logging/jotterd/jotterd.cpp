#include "jotterd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <qv/timescale.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <type_traits>

#include "fd_reserve.h"
#include "held_lock.h"
#include "messages.h"
#include "tracemgr.h"

using namespace jotterd_msg;

namespace {

constexpr int kPort = 5555;

void sigterm_exit(int) { _exit(0); }

bool is_loopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// Opens one of the daemon's output files, whose fixed names lie in the
// world-writable /tmp.  Our own earlier file is emptied and used again;
// anything else found under the name (a link, a pipe, another user's or a
// shared file) may have been planted, so it is removed and the file created
// anew, never through a link.
int open_output(const char* path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        if (lstat(path, &st) == 0) {
            if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
                (st.st_mode & 022) == 0) {
                // Non-blocking: a pipe swapped in meanwhile must not hold us.
                int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
                struct stat now;
                if (fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == st.st_dev &&
                    now.st_ino == st.st_ino && ftruncate(fd, 0) == 0 &&
                    fcntl(fd, F_SETFL, O_WRONLY) == 0)
                    return fd;
                if (fd >= 0) close(fd);
            }
            if (unlink(path) != 0 && errno != ENOENT) return -1;
        } else if (errno != ENOENT) {
            return -1;
        }
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;  // EEXIST: planted again, look once more
    }
    errno = EEXIST;
    return -1;
}

// The launching parent's exit status: what the daemon child reported about
// its set-up, or 1 when it ended without a word.
int wait_for_setup(int fd) {
    int status = 0;
    ssize_t n;
    do n = read(fd, &status, sizeof status);
    while (n < 0 && errno == EINTR);
    return n == sizeof status ? status : 1;
}

// How long the listener rests after accept found no free descriptor, unless
// a client leaves first; the descriptors may also come free elsewhere.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(250);

// How often a listener without its wake-up pipe (it could not be made: no
// descriptors) looks at a full queue again: nothing else tells it that the
// writer has made room.
constexpr int kFullQueueLookMs = 10;

// Records one read may take from one client: enough to keep the calls few,
// few enough that every client gets its turn in each round.
constexpr size_t kReadBatch = 16;
// Record blocks the listener keeps at hand: a few reads' worth, so that the
// blocks it reads into are still in its cache.
constexpr size_t kSpareMax = 32;
// Connections one wake-up of the listener accepts at most.
constexpr int kAcceptBatch = 64;
// How often a text that each refused connection gives is told at most.
constexpr double kRepeatTellSeconds = 60;

}  // namespace

Jotterd::Jotterd() : staging(kReadBatch * TRACE_REC_SIZE), clients(JOTTERD_MAX_CLIENTS) {}

int Jotterd::DaemonInit() {
    signal(SIGHUP, SIG_IGN);
    // The parent stays until the child has set itself up, so that a daemon
    // that cannot start fails the command that started it.
    int report[2] = {-1, -1};
    bool have_report = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) == 0;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        std::cout << kForkFailed << errno_text(e) << std::endl;
        if (have_report) {
            close(report[0]);
            close(report[1]);
        }
    } else if (pid > 0) {
        if (!have_report) _exit(0);
        close(report[1]);
        _exit(wait_for_setup(report[0]));
    } else if (have_report) {
        close(report[0]);
        setup_report_fd = report[1];
    }
    if (signal(SIGTTOU, SIG_IGN) == SIG_ERR || signal(SIGTTIN, SIG_IGN) == SIG_ERR ||
        signal(SIGTSTP, SIG_IGN) == SIG_ERR || signal(SIGTERM, sigterm_exit) == SIG_ERR) {
        int e = errno;
        std::cout << kChildSignals << errno_text(e) << std::endl;
        DaemonExit(0, e);
    }
    if (setsid() < 0) {
        int e = errno;
        std::cout << kSetsidFailed << errno_text(e) << std::endl;
        DaemonExit(0, e);
    }
    for (int fd = 3; fd <= 15; ++fd) {
        if (fd == setup_report_fd) continue;
        if (close(fd) != 0 && errno != EBADF) {
            int e = errno;
            std::cout << kCloseFailedA << fd << kCloseFailedB << errno_text(e) << std::endl;
            DaemonExit(0, e);
        }
    }
    if (chdir("/") != 0) {
        int e = errno;
        std::cout << kChdirFailed << errno_text(e) << std::endl;
        DaemonExit(0, e);
    }
    // Files created by a root daemon are never world-writable.
    umask(022);
    int out = open_output("/tmp/jotterd.stdout");
    int err = out < 0 ? -1 : open_output("/tmp/jotterd.stderr");
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        int e = errno;
        std::cout << kFreopenFailed << errno_text(e) << std::endl;
        DaemonExit(0, e);
    }
    close(out);
    close(err);
    std::cout << kRedirected << std::endl;
    report_setup(0);
    return 0;
}

void Jotterd::report_setup(int status) {
    if (setup_report_fd < 0) return;
    // No SIGPIPE: a parent that is gone already must not end the daemon.
    (void)!send(setup_report_fd, &status, sizeof status, MSG_NOSIGNAL);
    close(setup_report_fd);
    setup_report_fd = -1;
}

void Jotterd::DaemonExit(int, int ret) {
    report_setup(ret);
    std::exit(ret);
}

bool Jotterd::isConnectionAllowed(int sockfd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    int rc = getsockname(sockfd, reinterpret_cast<sockaddr*>(&local), &len);
    if (rc != 0) {
        if (address_told.due()) std::cerr << kGetsockname << rc << kErrnoEq << errno;
        return false;
    }
    len = sizeof peer;
    rc = getpeername(sockfd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (rc != 0) {
        // A client that connected and reset at once leaves no peer to look
        // at, and may do so as fast as it can connect.
        if (address_told.due()) std::cerr << kGetpeername << rc << kErrnoEq << errno;
        return false;
    }
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return false;
    // A client of this machine connects to one of its own addresses; on hosts
    // whose name maps to 127.0.1.1 the two loopback addresses differ.
    return local.sin_addr.s_addr == peer.sin_addr.s_addr || is_loopback(peer);
}

bool Jotterd::Throttle::due() {
    const auto now = std::chrono::steady_clock::now();
    if (told_ && now - last_ < qv::scaled_seconds(kRepeatTellSeconds)) return false;
    told_ = true;
    last_ = now;
    return true;
}

JotterdSettings Jotterd::getSettings() const {
    HeldLock h(settings_mutex);
    return settings;
}

void Jotterd::setSettings(const JotterdSettings& s) {
    HeldLock h(settings_mutex);
    settings = s;
    settings_gen.fetch_add(1, std::memory_order_release);
}

RecordPtr Jotterd::spare_record() {
    if (spares.empty()) queue.reuse(spares, kSpareMax);
    // The bytes are read into it: no need to clear its 2504 bytes first.
    if (spares.empty()) return std::make_unique_for_overwrite<trace_rec_t>();
    RecordPtr r = std::move(spares.back());
    spares.pop_back();
    return r;
}

void Jotterd::keep_spare(RecordPtr r) {
    if (r && spares.size() < kSpareMax) spares.push_back(std::move(r));
}

// The record's struct has exactly the wire layout in host byte order
// (checked in trace_rec.h).  The bytes are read into one buffer that stays
// in this thread's cache (the rest of a partial record first, straight into
// its block), and each whole record's used parts are copied into a block
// from there: a read straight into a block for every record wrote 2504
// bytes of cold memory (blocks go round through the writer), which made the
// listener half as dear again as a plain reader, and short records use a
// fifth of that.
bool Jotterd::readn(Client& c, size_t max, std::vector<RecordPtr>& out) {
    static_assert(std::is_trivially_copyable_v<trace_rec_t> &&
                  sizeof(trace_rec_t) == TRACE_REC_SIZE);
    const size_t whole = std::min(max, kReadBatch);
    iovec iov[2];
    int parts = 0;
    const size_t need = c.partial ? TRACE_REC_SIZE - c.have : 0;
    if (c.partial) iov[parts++] = {reinterpret_cast<uint8_t*>(c.partial.get()) + c.have, need};
    const size_t staged = c.partial ? whole - 1 : whole;
    if (staged > 0) iov[parts++] = {staging.data(), staged * TRACE_REC_SIZE};
    ssize_t n;
    do n = readv(c.fd, iov, parts);
    while (n < 0 && errno == EINTR);
    bool open = true;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    if (c.partial) {
        const size_t took = std::min(got, need);
        c.have += took;
        got -= took;
        if (c.have == TRACE_REC_SIZE) {
            out.push_back(std::move(c.partial));
            c.have = 0;
        }
    }
    // The blocks first, and a request for each one's lines, so that their
    // way from the writer's cache overlaps rather than being waited for one
    // by one.
    const size_t records = got / TRACE_REC_SIZE;
    RecordPtr blocks[kReadBatch];
    for (size_t i = 0; i < records; ++i) {
        blocks[i] = spare_record();
        prefetch_for_copy(*blocks[i], staging.data() + i * TRACE_REC_SIZE);
    }
    const uint8_t* at = staging.data();
    for (size_t i = 0; i < records; ++i, at += TRACE_REC_SIZE) {
        copy_record(at, *blocks[i]);
        out.push_back(std::move(blocks[i]));
    }
    got -= records * TRACE_REC_SIZE;
    if (got > 0) {  // the start of the next record
        c.partial = spare_record();
        std::memcpy(c.partial.get(), at, got);
        c.have = got;
    }
    return open;
}

namespace {

constexpr size_t kDataAt = offsetof(trace_rec_t, data), kMsgAt = offsetof(trace_rec_t, trace_msg);

size_t used_data(const uint8_t* wire) {
    uint32_t len;
    std::memcpy(&len, wire + offsetof(trace_rec_t, data_len), sizeof len);
    return std::min<size_t>(len, TRACE_DATA_MAX);
}

}  // namespace

void Jotterd::prefetch_for_copy(trace_rec_t& block, const uint8_t* wire) {
    auto* b = reinterpret_cast<char*>(&block);
    const size_t end = kDataAt + used_data(wire);
    for (size_t at = 0; at < end; at += 64) __builtin_prefetch(b + at, 1);
    for (size_t at = kMsgAt; at < TRACE_REC_SIZE; at += 64) __builtin_prefetch(b + at, 1);
}

void Jotterd::copy_record(const uint8_t* wire, trace_rec_t& block) {
    auto* b = reinterpret_cast<uint8_t*>(&block);
    std::memcpy(b, wire, kDataAt);
    std::memcpy(b + kDataAt, wire + kDataAt, used_data(wire));
    std::memcpy(b + kMsgAt, wire + kMsgAt, TRACE_REC_SIZE - kMsgAt);
}

Jotterd::Accepted Jotterd::accept_client(int listenfd) {
    int fd = FdReserve::get().accept(listenfd);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Accepted::kNoneWaiting;
        if (errno == EMFILE || errno == ENFILE) return Accepted::kNoDescriptor;
        return Accepted::kDone;  // that connection is gone; others may wait
    }
    if (!isConnectionAllowed(fd)) {
        close(fd);
        return Accepted::kDone;
    }
    for (int i = 0; i < JOTTERD_MAX_CLIENTS; ++i) {
        Client& c = clients[static_cast<size_t>(i)];
        if (c.fd == -1) {
            int flags = fcntl(fd, F_GETFL, 0);
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            c.fd = fd;
            c.have = 0;
            c.partial.reset();
            slots_end = std::max(slots_end, i + 1);
            return Accepted::kDone;
        }
    }
    if (full_told.due()) std::cout << kTooManyClients << std::endl;
    close(fd);
    return Accepted::kDone;
}

int Jotterd::DaemonMain() {
    int listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenfd < 0) {
        std::cout << kNoSocket << errno_text(errno) << std::endl;
        return -2;
    }
    int on = 1;
    setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(kPort);
    for (int retries = 0; bind(listenfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
         ++retries) {
        int e = errno;
        if (retries == 10) {
            close(listenfd);
            return -3;
        }
        std::this_thread::sleep_for(qv::scaled_seconds(30));
        std::cout << kNoBind << errno_text(e) << kRetried << retries << kTimes << std::endl;
    }
    // Room in the listen queue for as many connections as there are client
    // slots.  With a queue of 15, a burst of clients connecting at once (a
    // connection for each record, as the Java bridge makes) overflowed it
    // and the kernel answered with SYN cookies: a client's record and FIN
    // that came while the queue was still full were refused with a reset
    // after the client had already written and closed, so the record was
    // lost although its call had reported it written.
    listen(listenfd, JOTTERD_MAX_CLIENTS);

    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    queue.open_wake();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, trace_writer_thr, this);
    if (rc != 0) {
        errno = rc;
        perror(kWriterThread);
        return -6;
    }
    rc = pthread_create(&tid, &attr, config_check_thr, this);
    if (rc != 0) {
        errno = rc;
        perror(kConfigThread);
        return -6;
    }
    pthread_attr_destroy(&attr);

    // poll instead of select: descriptors are not limited to FD_SETSIZE, and
    // a client that sent half a record never holds up the others.
    std::vector<pollfd> fds;
    std::vector<int> slot_of;
    std::vector<RecordPtr> batch;
    // Out of descriptors, a waiting connection keeps the listener readable
    // while accept fails at once: the listener rests until a client leaves
    // (or the back-off ends), and the shortage is told once while clients
    // wait.
    bool resting = false, shortage_told = false;
    std::chrono::steady_clock::time_point rest_until;
    int first_slot = 0;
    size_t room = 0;
    for (;;) {
        int timeout = -1;
        if (resting) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                rest_until - std::chrono::steady_clock::now());
            if (left.count() > 0)
                timeout = static_cast<int>(left.count());
            else
                resting = false;
        }
        const bool listening = !resting;
        // A full queue stops the reading: the records wait in the clients'
        // sockets, and TCP holds the senders back, until the writer has
        // taken the queue and the wake pipe tells so.
        // The room push() left is a floor (the writer only adds to it), good
        // enough while it is large; near full, the queue is asked again.
        if (room < JOTTERD_QUEUE_MAX / 2) room = queue.room();
        // Without the pipe a full queue is looked at again after a moment.
        if (room == 0 && queue.wake_fd() < 0 && (timeout < 0 || timeout > kFullQueueLookMs))
            timeout = kFullQueueLookMs;
        fds.clear();
        slot_of.clear();
        fds.push_back({listenfd, static_cast<short>(listening ? POLLIN : 0), 0});
        slot_of.push_back(-1);
        fds.push_back({queue.wake_fd(), POLLIN, 0});
        slot_of.push_back(-1);
        // The round starts at the slot that was left waiting when the room
        // ran out last time, so that every client gets its turn, whatever
        // its slot.
        if (room > 0) {
            if (first_slot >= slots_end) first_slot = 0;
            for (int k = 0; k < slots_end; ++k) {
                const int i =
                    first_slot + k < slots_end ? first_slot + k : first_slot + k - slots_end;
                if (clients[i].fd != -1) {
                    fds.push_back({clients[i].fd, POLLIN, 0});
                    slot_of.push_back(i);
                }
            }
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            perror(kSelectFailure);
            return -5;
        }
        if (fds[1].revents != 0) queue.drain_wake();
        for (size_t k = 2; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            Client& c = clients[slot_of[k]];
            // A full queue leaves the rest for the next round, which starts
            // with this client.
            if (room == batch.size()) {
                first_slot = slot_of[k];
                break;
            }
            if (!readn(c, room - batch.size(), batch)) {
                close(c.fd);  // a partial record is dropped with the connection
                c.fd = -1;
                c.have = 0;
                keep_spare(std::move(c.partial));
                resting = false;
                while (slots_end > 0 && clients[static_cast<size_t>(slots_end - 1)].fd == -1)
                    --slots_end;
            }
        }
        if (!batch.empty()) room = queue.push(batch);
        if (fds[0].revents & POLLIN) {
            // Every connection waiting now (up to a batch), so that a burst
            // of clients does not overflow the listen queue, whose dropped
            // connection requests the clients would only repeat a second
            // later.
            for (int n = 0; n < kAcceptBatch; ++n) {
                const Accepted a = accept_client(listenfd);
                if (a == Accepted::kNoneWaiting) break;
                if (a == Accepted::kNoDescriptor) {
                    if (!shortage_told)
                        std::cout << kNoDescriptors << errno_text(errno) << std::endl;
                    shortage_told = true;
                    resting = true;
                    rest_until = std::chrono::steady_clock::now() + kAcceptBackoff;
                    break;
                }
            }
        } else if (listening) {
            shortage_told = false;  // nobody waits any more
        }
    }
}

void* trace_writer_thr(void* arg) {
    auto* d = static_cast<Jotterd*>(arg);
    TraceMgr mgr;
    std::deque<RecordPtr> batch;
    size_t next = 0;  // the first record of the batch not yet written
    JotterdSettings s = d->getSettings();
    unsigned seen = d->settingsGeneration();
    for (;;) {
        // Without a trace file the records wait, here and in the bounded
        // queue (which holds the clients back when full), until it opens.
        if (!mgr.ready()) {
            std::this_thread::sleep_for(mgr.untilRetry());
            continue;
        }
        if (next == batch.size()) {
            next = 0;
            // Lines reach the file when the queue runs empty, and at least
            // every 100 ms while it does not (TraceMgr), so a crash loses
            // little.
            if (!d->records().take_all(batch, false)) {
                mgr.flush();
                d->records().take_all(batch, true);
            }
            continue;
        }
        const trace_rec_t& rec = *batch[next];
        // The listener's processor wrote the next record: its lines are on
        // their way while this one is formatted.
        if (next + 1 < batch.size()) prefetch_record(*batch[next + 1]);
        // A new configuration applies from the next record on.
        if (d->settingsGeneration() != seen) {
            seen = d->settingsGeneration();
            s = d->getSettings();
        }
        mgr.setByteLimit(s.byte_limit);
        if (record_passes(rec, s) && !mgr.writeTrace(rec)) continue;
        ++next;
    }
    return nullptr;
}

namespace {

enum class ConfigRead { kRead, kRefused, kFailed };

// The configuration file's text, read through the descriptor reserve;
// kFailed with errno when it cannot be opened or read.  A file that is not a
// small regular one is refused, told on standard output.
ConfigRead read_config(std::string& text) {
    FdReserve& fds = FdReserve::get();
    const int fd = fds.open(open_config_file);
    if (fd < 0) return ConfigRead::kFailed;
    const ConfigText read = read_config_text(fd, text);
    const int e = errno;
    fds.close(fd);
    errno = e;
    switch (read) {
        case ConfigText::kRead:
            return ConfigRead::kRead;
        case ConfigText::kNotRegular:
            std::cout << kConfigRefused << kConfigFile << kConfigNotRegular << std::endl;
            return ConfigRead::kRefused;
        case ConfigText::kTooLarge:
            std::cout << kConfigRefused << kConfigFile << kConfigTooLarge << TRACE_CONFIG_MAX_BYTES
                      << kConfigTooLargeB << std::endl;
            return ConfigRead::kRefused;
        case ConfigText::kFailed:
            break;
    }
    return ConfigRead::kFailed;
}

}  // namespace

void* config_check_thr(void* arg) {
    auto* d = static_cast<Jotterd*>(arg);
    JotterdSettings s;
    timespec remembered{0, 0};
    for (;;) {
        struct stat st;
        std::string text;
        if (stat(kConfigFile, &st) != 0) {
            s = JotterdSettings{};
            remembered = {0, 0};  // a restored file is read again
        } else if (st.st_mtim.tv_sec != remembered.tv_sec ||
                   st.st_mtim.tv_nsec != remembered.tv_nsec) {
            const ConfigRead read = read_config(text);
            if (read == ConfigRead::kRead) {
                remembered = st.st_mtim;
                std::istringstream in(text);
                std::string line;
                while (std::getline(in, line)) apply_config_line(line, s);
            } else if (read == ConfigRead::kRefused) {
                remembered = st.st_mtim;  // told once, read again once changed
            } else if (errno != EMFILE && errno != ENFILE) {
                s = JotterdSettings{};
            }
            // Without a descriptor even in reserve the settings stay as they
            // are, and the file is read at the next pass.
        }
        d->setSettings(s);
        std::this_thread::sleep_for(qv::scaled_seconds(100));
    }
    return nullptr;
}
