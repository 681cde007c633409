#include "ext_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "CecState.h"
#include "ext_texts.h"
#include "ext_trace.h"
#include "fabricmap/devicedb.h"
#include "quill/eventlog.h"
#include "qv/timescale.h"
#include "vnm/UcodeUpdate.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_ext.h"

namespace t = ext_text;

extern char** environ;

namespace {

constexpr const char* S = t::SRC_SERVER;

// The bytes of a read or write, as the trace shows them.
void trace_bytes(const char* func, const void* buf, int n) {
    char hex[256];
    size_t at = 0;
    const auto* p = static_cast<const uint8_t*>(buf);
    for (int i = 0; i < n && at + 4 < sizeof hex; ++i) {
        at += size_t(std::snprintf(hex + at, sizeof hex - at, "%02x", p[i]));
        if (i % 4 == 3 && at + 1 < sizeof hex) hex[at++] = ' ';
    }
    hex[at] = '\0';
    ext_trace(func, S, __LINE__, "%s", hex);
}

void log_event(const char* func, unsigned short id, const char* name, int frame, int cage) {
    try {
        SNSystemEventLog ev(id, name, 2, 3, 4, &frame, 3, 4, &cage);
    } catch (int rc) {
        ext_trace(func, S, __LINE__, t::EVENT_FAILED, func, int(id), rc);
    }
}

loc_id_t board_loc(int frame, int cage) {
    return loc_id_t::from_u32(uint32_t(frame) * 4096u + uint32_t(cage) * 16u);
}

// A microcode change for the initialisation task.  Those not yet handled
// (the task deletes each once it has acted on it) are counted, so that
// clients cannot queue more than the task can work off.
class UcodeChange_MSG : public Vnm_MSG {
  public:
    UcodeChange_MSG() { ++live; }
    ~UcodeChange_MSG() override { --live; }
    UcodeChange_MSG(const UcodeChange_MSG&) = delete;
    UcodeChange_MSG& operator=(const UcodeChange_MSG&) = delete;
    static std::atomic<int> live;
};
std::atomic<int> UcodeChange_MSG::live{0};

// An internal message or a script run handed to another task.  Those not
// yet handled (their task deletes each once it has acted on it) are
// counted, for their connection and in all, so that clients cannot queue
// more than the tasks can work off.
class HandedOff_MSG : public Vnm_MSG {
  public:
    explicit HandedOff_MSG(std::shared_ptr<std::atomic<int>> mine) : mine(std::move(mine)) {
        ++*this->mine;
        ++live;
    }
    ~HandedOff_MSG() override {
        --*mine;
        --live;
    }
    HandedOff_MSG(const HandedOff_MSG&) = delete;
    HandedOff_MSG& operator=(const HandedOff_MSG&) = delete;
    static std::atomic<int> live;

  private:
    std::shared_ptr<std::atomic<int>> mine;
};
std::atomic<int> HandedOff_MSG::live{0};

// The queue an internal message goes to, or -1 when it goes nowhere:
// queue 0 is the output queue (it would go to the hardware server as a
// packet).
int internal_queue(uint8_t q) { return q >= INIT_MSGQ && q <= EXT_MSGQ ? q : -1; }

}  // namespace

// ------------------------------------------------------------------ socket operations

int ExtServer::readn(int fd, void* buf, int n) {
    const char* f = "ExtServer::readn";
    auto* p = static_cast<uint8_t*>(buf);
    int got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, size_t(n - got));
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) {
                ext_trace(f, S, __LINE__, t::READ_EINTR, f);
                continue;
            }
            int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK) ext_trace(f, S, __LINE__, t::READ_FAILED, f, e);
            if (got == 0) {
                errno = e;
                return -1;
            }
            break;
        }
        got += int(r);
    }
    ext_trace(f, S, __LINE__, t::READ_DATA, f, fd, got);
    trace_bytes(f, buf, got);
    return got;
}

std::chrono::milliseconds ExtServer::write_limit() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(qv::scaled_seconds(5));
}

int ExtServer::write_some(int fd, const void* buf, int n) {
    const char* f = "ExtServer::writen";
    const auto* p = static_cast<const uint8_t*>(buf);
    int done = 0;
    while (done < n) {
        ssize_t w = ::send(fd, p + done, size_t(n - done), MSG_NOSIGNAL);
        if (w > 0) {
            done += int(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            ext_trace(f, S, __LINE__, t::WRITE_EINTR, f);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ext_trace(f, S, __LINE__, t::WRITE_FAILED, f, errno);
        return -1;
    }
    if (done > 0) {
        ext_trace(f, S, __LINE__, t::WRITE_DATA, f, fd, done);
        trace_bytes(f, buf, done);
    }
    return done;
}

int ExtServer::writen(int fd, const void* buf, int n) {
    const char* f = "ExtServer::writen";
    const auto* p = static_cast<const uint8_t*>(buf);
    // A client that takes nothing for this long is given up.
    const auto limit = write_limit();
    for (int done = 0;;) {
        const int w = write_some(fd, p + done, n - done);
        if (w < 0) return -1;
        done += w;
        if (done == n) return n;
        pollfd pf{fd, POLLOUT, 0};
        int r = ::poll(&pf, 1, int(limit.count()));
        if (r > 0 && (pf.revents & POLLOUT) != 0) continue;
        if (r < 0 && errno == EINTR) continue;
        ext_trace(f, S, __LINE__, t::WRITE_STALLED, f, int(limit.count()), fd);
        return -1;
    }
}

bool ExtServer::send(ExtRequest& r, const char* func, const void* buf, size_t n) {
    if (owner.put(*r.conn, buf, n)) return true;
    ext_trace(func, S, __LINE__, t::WROTE_ERRNO, func, errno);
    return false;
}

bool ExtServer::answer_header(ExtRequest& r, const char* func, uint16_t length) {
    put_le16(r.head + 40 + hw_hdr_offset::length, length);
    return send(r, func, r.head, ext::HEAD_SIZE);
}

void ExtServer::answer_code(ExtRequest& r, const char* func, int32_t code) {
    put_le32(r.head + 36, uint32_t(code));
    if (!answer_header(r, func, 4)) return;
    uint8_t w[4];
    put_le32(w, uint32_t(code));
    send(r, func, w, 4);
}

template <class Rec, size_t Size>
void ExtServer::answer_records(ExtRequest& r, const char* func, const std::vector<Rec>& recs) {
    size_t bytes = recs.size() * Size;
    if (bytes > 0xFFFF) {
        ext_trace(func, S, __LINE__, t::TOO_LARGE, func, int(recs.size()), int(Size));
        answer_code(r, func, ext::RC_TOO_LARGE);
        return;
    }
    if (!answer_header(r, func, uint16_t(bytes))) return;
    // One buffer per answer: a record per write would take a pass of the
    // client's reading each.
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < recs.size(); ++i) recs[i].encode(out.data() + i * Size);
    if (!out.empty()) send(r, func, out.data(), out.size());
}

// ------------------------------------------------------------------ checks

bool ExtServer::needs_database(uint8_t code) {
    return (code >= DCA_ATTNSUPPORT && code <= DCA_LEDGETSTATE) ||
           (code >= EXT_DEVICE_TABLE && code <= EXT_NETWORK_TABLE) || code == EXT_POWER_ON ||
           code == EXT_POWER_OFF || (code >= EXT_LINK_TEST && code <= EXT_CANCEL_WRAP) ||
           code == EXT_CHANGE_UCODE || code == EXT_LIST_UCODE;
}

std::chrono::microseconds ExtServer::database_wait() { return qv::scaled_seconds(2); }

int ExtServer::checkDBready(ExtRequest& r) {
    const char* f = "ExtServer::checkDBready";
    if (DeviceDB::DBready()) {
        ext_trace(f, S, __LINE__, t::DB_READY, f);
        return 0;
    }
    ext_trace(f, S, __LINE__, t::DB_NOT_READY, f);
    answer_code(r, f, ext::RC_NOT_READY);
    return ext::RC_NOT_READY;
}

int ExtServer::checkDBexists(ExtRequest& r) {
    const char* f = "ExtServer::checkDBexists";
    DeviceDB db;
    loc_id_t loc = r.h.hw.loc;
    uint8_t code = r.h.hw.msgtype;
    int rc = code >= EXT_LINK_TEST && code <= EXT_CANCEL_WRAP
                 ? db.DeviceLinkExists(loc, r.h.hw.user2)
                 : db.DeviceChipExists(loc);
    if (rc == 0) {
        r.h.hw.loc = loc;
        return 0;
    }
    ext_trace(f, S, __LINE__, t::RC_IS, f, rc);
    answer_code(r, f, ext::RC_NOT_FOUND);
    return rc;
}

bool ExtServer::ready_and_present(ExtRequest& r, const char* func) {
    if (checkDBready(r) != 0) {
        ext_trace(func, S, __LINE__, t::DEVICE_DB_NOT_READY, func);
        return false;
    }
    if (checkDBexists(r) != 0) {
        ext_trace(func, S, __LINE__, t::INVALID_LOC, func);
        return false;
    }
    return true;
}

bool ExtServer::room_to_hand_off(const ConnectionRecord& c) {
    const ext::Head h = ext::Head::decode(c.reader.head_bytes());
    const uint8_t code = h.hw.msgtype;
    if (code != VN_SYS_SCRIPT && !(code == VN_INTERNAL && internal_queue(h.hw.id) >= 0))
        return true;
    return c.handed_off->load() < HANDED_OFF_PER_CLIENT &&
           HandedOff_MSG::live.load() < HANDED_OFF_MAX;
}

// ------------------------------------------------------------------ dispatch

void ExtServer::dispatch(ExtRequest& r) {
    uint8_t code = r.h.hw.msgtype;
    if (code >= DCA_ATTNSUPPORT && code <= DCA_LEDGETSTATE) return ledCommands(r);
    switch (code) {
        case VN_INTERNAL:
            return vnmInternal(r);
        case VN_SYS_SCRIPT:
            return vnmScript(r);
        case EXT_DEVICE_TABLE:
            return dumpDeviceTable(r);
        case EXT_LINK_TABLE:
            return dumpLinkTable(r);
        case EXT_NETWORK_TABLE:
            return dumpNetworkTable(r);
        case EXT_VNM_EXIT:
            return vnmExit(r);
        case EXT_POWER_ON:
            return powerOnSwitch(r);
        case EXT_POWER_OFF:
            return powerOffSwitch(r);
        case EXT_POWER_ENV:
            return powerEnvironment(r);
        case EXT_LIST_PYM:
            return dumpListPym(r);
        case EXT_LINK_TEST:
            return verifyLinkTest(r);
        case EXT_LINE_TEST:
            return lineTest(r);
        case EXT_TOOL_TEST:
        case EXT_CABLE_TEST:
        case EXT_ADAPTER_TEST:
        case EXT_RISER_TEST:
        case EXT_START_WRAP:
        case EXT_CANCEL_WRAP:
            return wrapTest(r);
        case EXT_RPM_VERSION:
            return getRPMname(r);
        case EXT_CHANGE_UCODE:
            return changeAdapterUcode(r);
        case EXT_LIST_UCODE:
            return dumpUcodeLevel(r);
        default:
            return;  // no answer; the connection stays
    }
}

// ------------------------------------------------------------------ answered at once

template <class Entry, class Rec, size_t Size, class List, class Make>
void ExtServer::dump_table(ExtRequest& r, const char* func, const char* empty_text, List list,
                           Make make) {
    if (checkDBready(r) != 0) return;
    DeviceDB db;
    std::list<Entry> rows;
    if ((db.*list)(rows) != 0 || rows.empty()) {
        ext_trace(func, S, __LINE__, empty_text, func);
        answer_header(r, func, 0);
        return;
    }
    std::vector<Rec> recs;
    for (const Entry& e : rows) recs.push_back(make(e));
    answer_records<Rec, Size>(r, func, recs);
}

void ExtServer::dumpDeviceTable(ExtRequest& r) {
    int (DeviceDB::*list)(std::list<DeviceTblEntry>&) = &DeviceDB::ListDeviceTblEntry;
    dump_table<DeviceTblEntry, ext::DeviceRecord, ext::DEVICE_RECORD_SIZE>(
        r, "ExtServer::dumpDeviceTable", t::DEVICE_EMPTY, list, [](const DeviceTblEntry& e) {
            // A network-0 device carries its plane in the location's plane bit.
            loc_id_t id = e.loc_id;
            if (id.network == 0) id.plane = e.plane_id & 1u;
            return ext::DeviceRecord{id.to_u32(), 0, uint32_t(e.status), e.chip_reporting_mask};
        });
}

void ExtServer::dumpLinkTable(ExtRequest& r) {
    int (DeviceDB::*list)(std::list<LinkTblEntry>&) = &DeviceDB::ListLinkTblEntry;
    dump_table<LinkTblEntry, ext::LinkRecord, ext::LINK_RECORD_SIZE>(
        r, "ExtServer::dumpLinkTable", t::LINK_EMPTY, list, [](const LinkTblEntry& e) {
            return ext::LinkRecord{
                e.lnk_id.loc_id.to_u32(), e.lnk_id.port, e.neighbor_id.loc_id.to_u32(),
                e.neighbor_id.port,       e.riser_type,  uint32_t(e.status),
                e.link_reporting_mask};
        });
}

void ExtServer::dumpNetworkTable(ExtRequest& r) {
    int (DeviceDB::*list)(std::list<NetworkTblEntry>&) = &DeviceDB::ListNetworkTblEntry;
    dump_table<NetworkTblEntry, ext::NetworkRecord, ext::NETWORK_RECORD_SIZE>(
        r, "ExtServer::dumpNetworkTable", t::NETWORK_EMPTY, list, [](const NetworkTblEntry& e) {
            return ext::NetworkRecord{e.network_id,       e.num_planes,
                                      e.plane_id,         e.logical.num_ISBs,
                                      e.logical.num_NSBs, e.logical.num_endpoints};
        });
}

void ExtServer::dumpListPym(ExtRequest& r) {
    const char* f = "ExtServer::dumpListPym";
    std::vector<HsRegisterItem> reg;
    VNM_Glob::GetHsRegLst(reg);
    std::vector<ext::HsRegRecord> recs;
    for (const HsRegisterItem& e : reg)
        recs.push_back({e.ip, uint32_t(e.start.tv_sec), uint32_t(e.start.tv_usec)});
    answer_records<ext::HsRegRecord, ext::HSREG_RECORD_SIZE>(r, f, recs);
}

void ExtServer::getRPMname(ExtRequest& r) {
    // The query takes a shell and the package manager: it runs beside the
    // server, which answers when it has ended.
    owner.ask_package(*r.conn, r.head);
}

void ExtServer::answer_package(ExtRequest& r, const std::string& name) {
    const char* f = "ExtServer::getRPMname";
    char text[ext::RPM_NAME_SIZE] = {};
    std::memcpy(text, name.data(), std::min(name.size(), sizeof text - 1));
    if (answer_header(r, f, ext::RPM_NAME_SIZE)) send(r, f, text, sizeof text);
}

std::chrono::milliseconds ExtServer::package_limit() {
    const auto scaled =
        std::chrono::duration_cast<std::chrono::milliseconds>(qv::scaled_seconds(10));
    // Not below what a shell and the package manager need on a busy host.
    return std::max(scaled, std::chrono::milliseconds(2000));
}

namespace {

// Whether the child ended (and was reaped) within `limit`.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno == ECHILD)) break;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        } else {
            ::usleep(10000);  // no process descriptors on this kernel
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return true;
}

}  // namespace

void ExtServer::trace_package_run(const PackageRun& run) {
    const char* f = "ExtServer::getRPMname";
    if (run.spawn_rc != 0) ext_trace(f, S, __LINE__, t::RPM_SPAWN_FAILED, f, run.spawn_rc);
    if (run.overran) ext_trace(f, S, __LINE__, t::RPM_OVERRAN, f, int(package_limit().count()));
}

ExtServer::PackageRun ExtServer::package_name(std::atomic<pid_t>& running,
                                              const std::atomic<bool>& stop) {
    // Runs beside the server's thread: it traces nothing (the trace's text
    // buffer is that thread's); the server traces the outcome.
    PackageRun run;
    char name[ext::RPM_NAME_SIZE] = {};
    if (stop.load()) return run;
    // The command and its file are fixed by the console's packaging; the
    // command reads nothing from the request.  It gets a process group of
    // its own, so that the whole pipeline goes when it overruns.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::string cmd = t::RPM_COMMAND;
    char sh[] = "sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, cmd.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, t::RPM_SHELL, nullptr, &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    bool ended = false;
    if (rc != 0) {
        run.spawn_rc = rc;
    } else {
        running.store(pid);
        // A shutdown that came before the store has not seen this child.
        if (stop.load()) ::kill(-pid, SIGKILL);
        const auto limit = package_limit();
        ended = ended_within(pid, limit);
        if (!ended) {
            run.overran = true;
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        running.store(0);
    }
    // What an overrun command left may be cut short: it names nothing.
    if (FILE* in = std::fopen(t::RPM_OUTPUT, "r")) {
        if (!ended || std::fgets(name, sizeof name, in) == nullptr) name[0] = '\0';
        std::fclose(in);
        std::remove(t::RPM_OUTPUT);
    }
    run.name = name;
    return run;
}

void ExtServer::vnmInternal(ExtRequest& r) {
    const char* f = "ExtServer::vnmInternal";
    put_le32(r.head + 36, 0);
    if (!answer_header(r, f, 0)) return;
    if (const int q = internal_queue(r.h.hw.id); q >= 0) {
        auto* m = new HandedOff_MSG(r.conn->handed_off);
        m->hw.msgtype = VN_INTERNAL;
        m->hw.loc = r.h.hw.loc;
        m->hw.vport = r.h.hw.vport;
        m->hw.user1 = r.h.hw.user1;
        m->port = r.h.hw.user2;
        m->clientfd = r.conn->fd;
        m->user1 = int32_t(r.conn->serial);
        PktLib pktext(EXT_MSGQ);
        pktext.ReQueueMsg(uint8_t(q), m);
    }
    ext_trace(f, S, __LINE__, t::SENT_INTERNAL, f);
}

void ExtServer::vnmScript(ExtRequest& r) {
    const char* f = "ExtServer::vnmScript";
    put_le32(r.head + 36, 0);
    answer_header(r, f, 0);
    auto* m = new HandedOff_MSG(r.conn->handed_off);
    m->hw.msgtype = VN_SYS_SCRIPT;
    m->clientfd = r.conn->fd;
    m->user1 = int32_t(r.conn->serial);
    PktLib pktext(EXT_MSGQ);
    pktext.ReQueueMsg(SYS_MSGQ, m);
}

void ExtServer::changeAdapterUcode(ExtRequest& r) {
    const char* f = "ExtServer::changeAdapterUcode";
    if (checkDBready(r) != 0) {
        ext_trace(f, S, __LINE__, t::DEVICE_DB_NOT_READY, f);
        return;
    }
    std::string shown(reinterpret_cast<const char*>(r.payload), r.length);
    for (char& c : shown)
        if (c < 0x20 || c > 0x7E) c = '?';
    ext_trace(f, S, __LINE__, t::UCODE_PAYLOAD, f, shown.c_str());
    ext::UcodeChange change;
    if (!ext::parse_ucode_change(r.payload, r.length, change)) {
        ext_trace(f, S, __LINE__, t::UCODE_MALFORMED, f);
        answer_code(r, f, ext::RC_NOT_FOUND);
        return;
    }
    DeviceDB db;
    std::list<ucodeInfo> wanted;
    for (const auto& [frame, cage] : change.boards) {
        loc_id_t loc = board_loc(frame, cage);
        if (db.DeviceChipExists(loc) != 0) {
            ext_trace(f, S, __LINE__, t::UCODE_MISSING, f, frame, cage);
            answer_code(r, f, ext::RC_NOT_FOUND);
            return;
        }
        ext_trace(f, S, __LINE__, t::UCODE_PUSH, f, frame, cage, change.level.c_str());
        wanted.push_back({frame, cage, change.level});
    }
    UcodeUpdate list;
    std::list<ucodeInfo> merged;
    // The list is read, merged and written in one hold of its lock, so that
    // no removal by the initialisation task falls between.
    bool busy = false;
    int waiting = 0;
    const int written = list.ucodeEdit([&](std::list<ucodeInfo>& file) {
        merged.clear();
        for (const ucodeInfo& w : wanted) {
            file.remove_if(
                [&](const ucodeInfo& e) { return e.frame == w.frame && e.cage == w.cage; });
            merged.push_back(w);
        }
        // A board the list file names twice (an older writer, a hand edit)
        // keeps its first entry.
        for (const ucodeInfo& e : file)
            if (std::none_of(merged.begin(), merged.end(), [&](const ucodeInfo& m) {
                    return m.frame == e.frame && m.cage == e.cage;
                }))
                merged.push_back(e);
        // Past the bound the client hears that the server is busy, and
        // nothing changes; a change while nothing waits always goes, however
        // long its list.
        waiting = UcodeChange_MSG::live.load();
        if (waiting > 0 && waiting + int(merged.size()) > UCODE_WAITING_MAX) {
            busy = true;
            return false;
        }
        file = merged;
        return true;
    });
    if (busy) {
        ext_trace(f, S, __LINE__, t::UCODE_BUSY, f, waiting, int(merged.size()));
        answer_code(r, f, ext::RC_BUSY);
        return;
    }
    if (written < 0) ext_trace(f, S, __LINE__, t::UCODE_WRITE_FAILED, f);
    PktLib pktext(EXT_MSGQ);
    for (const ucodeInfo& e : merged) {
        ext_trace(f, S, __LINE__, t::UCODE_ENQUEUE, f, e.frame, e.cage, e.timestamp.c_str());
        loc_id_t loc = board_loc(e.frame, e.cage);
        loc.type = SMA;
        CS.changePendingLevel(loc, e.timestamp);
        auto* m = new UcodeChange_MSG;
        m->hw.msgtype = VN_CHANGE_UCODE;
        m->hw.loc = loc;
        m->clientfd = r.conn->fd;
        m->user1 = int32_t(r.conn->serial);
        pktext.ReQueueMsg(INIT_MSGQ, m);
        log_event(f, t::EVENT_UCODE, t::EVENT_UCODE_NAME, e.frame, e.cage);
    }
    if (!answer_header(r, f, 4)) return;
    uint8_t w[4] = {};
    send(r, f, w, 4);
}

void ExtServer::dumpUcodeLevel(ExtRequest& r) {
    const char* f = "ExtServer::dumpUcodeLevel";
    if (checkDBready(r) != 0) return;
    std::list<ucodeInfo> levels;
    CS.listUcodeLevel(levels);
    if (levels.empty()) {
        ext_trace(f, S, __LINE__, t::UCODE_EMPTY, f);
        answer_header(r, f, 0);
        return;
    }
    std::vector<ext::UcodeRecord> recs;
    for (const ucodeInfo& e : levels) recs.push_back({e.frame, e.cage, e.timestamp});
    answer_records<ext::UcodeRecord, ext::UCODE_RECORD_SIZE>(r, f, recs);
}

// ------------------------------------------------------------------ answered later

void ExtServer::vnmExit(ExtRequest& r) {
    owner.remember_exit(*r.conn);
    PktLib pktext(EXT_MSGQ);
    pktext.SetExtInfo(r.conn->fd, int(r.conn->serial));
    pktext.VNMExit();
    pktext.QueueRequests(0);
    VnmExt::expect_answer(*r.conn);
}

void ExtServer::power(ExtRequest& r, bool on) {
    const char* f = on ? "ExtServer::powerOnSwitch" : "ExtServer::powerOffSwitch";
    if (!ready_and_present(r, f)) return;
    loc_id_t loc = r.h.hw.loc;
    PktLib pktext(EXT_MSGQ);
    pktext.SetExtInfo(r.conn->fd, int(r.conn->serial));
    if (on)
        pktext.PowerOnBoundry(loc);
    else
        pktext.PowerOffBoundry(loc);
    pktext.QueueRequests(0);
    VnmExt::expect_answer(*r.conn);
    int frame = int(loc.frame), cage = int(loc.uid);
    ext_trace(f, S, __LINE__, t::SENT_POWER, f, on ? "POWERONBOUNDRY" : "POWEROFFBOUNDRY", frame,
              cage);
    if (on)
        log_event(f, t::EVENT_POWER_ON, t::EVENT_POWER_ON_NAME, frame, cage);
    else
        log_event(f, t::EVENT_POWER_OFF, t::EVENT_POWER_OFF_NAME, frame, cage);
}

void ExtServer::powerOnSwitch(ExtRequest& r) { power(r, true); }
void ExtServer::powerOffSwitch(ExtRequest& r) { power(r, false); }

void ExtServer::powerEnvironment(ExtRequest& r) {
    loc_id_t loc = r.h.hw.loc;
    PktLib pktext(EXT_MSGQ);
    pktext.SetExtInfo(r.conn->fd, int(r.conn->serial));
    pktext.ReadVoltageVolts(loc, 0, 2, 2);
    pktext.ReadVoltageCurrent(loc, 0, 2, 2);
    pktext.ReadVoltageVolts(loc, 0, 1, 1);
    pktext.ReadVoltageCurrent(loc, 0, 1, 1);
    pktext.GetEnvironmental(loc, 3);
    pktext.QueueRequests(0);
    VnmExt::expect_answer(*r.conn);
}

void ExtServer::test(ExtRequest& r, const char* name) {
    const char* f = "ExtServer::test";
    if (!ready_and_present(r, f)) return;
    uint8_t code = r.h.hw.msgtype;
    unsigned type = r.h.hw.loc.type;
    // Wrap and riser tests run on a switch chip, the adapter test on an
    // adapter; link and line tests on any link.
    bool fits = true;
    if (code == EXT_ADAPTER_TEST) fits = type == SMA;
    if (code == EXT_TOOL_TEST || code == EXT_CABLE_TEST || code == EXT_RISER_TEST ||
        code == EXT_START_WRAP || code == EXT_CANCEL_WRAP)
        fits = type == NSB || type == ISB;
    if (!fits) {
        ext_trace(f, S, __LINE__, t::WRONG_KIND, f, int(code));
        answer_code(r, f, ext::RC_NOT_FOUND);
        return;
    }
    TestStart_MSG* m;
    if (code == EXT_LINK_TEST)
        m = new LinkVerTest_MSG;
    else if (code == EXT_LINE_TEST)
        m = new LineContTest_MSG;
    else
        m = new WrapTest_MSG;
    m->msgopcode = 1;
    m->clientfd = r.conn->fd;
    m->user1 = int32_t(r.conn->serial);
    m->hw.msgtype = code;
    m->hw.loc = r.h.hw.loc;
    m->location_id = r.h.hw.loc;
    m->port = r.h.hw.user2;
    PktLib pktext(EXT_MSGQ);
    pktext.ReQueueMsg(DIAGS_MSGQ, m);
    VnmExt::expect_answer(*r.conn);
    ext_trace(f, S, __LINE__, t::SENT_TEST, f, name);
}

void ExtServer::verifyLinkTest(ExtRequest& r) { test(r, "VERIFYLINKTEST"); }
void ExtServer::lineTest(ExtRequest& r) { test(r, "LINETEST"); }
void ExtServer::wrapTest(ExtRequest& r) { test(r, "WRAPTEST"); }

void ExtServer::ledCommands(ExtRequest& r) {
    const char* f = "ExtServer::ledCommands";
    if (!ready_and_present(r, f)) return;
    loc_id_t loc = r.h.hw.loc;
    std::string name;
    size_t n = r.length < ext::LED_NAME_SIZE ? r.length : ext::LED_NAME_SIZE;
    for (size_t i = 0; i < n && r.payload[i] != 0; ++i) name += char(r.payload[i]);
    if (name == t::DRAWER) name.clear();
    PktLib pktext(EXT_MSGQ);
    pktext.SetExtInfo(r.conn->fd, int(r.conn->serial));
    switch (r.h.hw.msgtype) {
        case DCA_ATTNSUPPORT:
            pktext.AttnSupport(loc);
            break;
        case DCA_ATTNLIST:
            pktext.AttnList(loc);
            break;
        case DCA_ATTNSETSTATE:
            pktext.AttnSetState(loc, r.h.hw.user1);
            break;
        case DCA_ATTNGETSTATE:
            pktext.AttnGetState(loc);
            break;
        case DCA_LEDSUPPORT:
            pktext.LedSupport(loc);
            break;
        case DCA_LEDLIST:
            pktext.LedList(loc, r.h.hw.user2);
            break;
        case DCA_LEDSETSTATE:
            pktext.LedSetState(loc, name, r.h.hw.user1);
            break;
        case DCA_LEDGETSTATE:
            pktext.LedGetState(loc, name);
            break;
        default:
            return;
    }
    pktext.QueueRequests(0);
    VnmExt::expect_answer(*r.conn);
}
