// The hub as subsystem "qvrmc" of the subsystem controller: it detaches with
// the daemon foundation, claims its run directory and lock file, and answers
// the controller's stop, refresh, long status and subsystem-defined requests
// 256-263 (sent by montrace, monrefresh, monportstart, monpolicy ... and the
// node-table library).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "dae/dae.h"
#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/timescale.h"

// Runs the daemon's life under the subsystem controller, from detaching to answering its requests.
// daemonize registers the handler table, detaches, then claims the run directory and the lock;
// from then on d_read_src_soc passes controller traffic to the foundation, which calls the d_
// handlers. The stop handlers just set bits in monitord_flags, while refresh, status and the other
// requests do their work at once. Status text and request answers share the same printing helpers,
// and g_answering selects where the lines go.
int SRC_sock = -1;
struct timeval Daemon_start_time;
struct tm Daemon_start_tm;
uint64_t daemon_incarnation;
// Kept in network byte order, as the service lookup delivers it; 0 when there is no such service.
uint16_t daemon_port_number;

namespace {

constexpr char kRunDir[] = "/var/qv/IW/run/mc";
constexpr char kLockFile[] = "/var/qv/IW/lck/mc/monitord";
constexpr char kDefaultLogPath[] = "/var/qv/IW/log/mc/default";
// Fifteen tries have fourteen pauses between them, so at 0.25 seconds each a lock that stays taken
// is given up after about 3.5 seconds, before scaling.
constexpr int kLockTries = 15;
constexpr double kLockRetrySeconds = 0.25;

int lock_fd = -1;

struct RequestInfo {
    const char* name;
    bool needs_arg;
};
// Indexed by request number less 256, so the order must follow the cases in other_request.
const RequestInfo request_info[8] = {
    {"montrace", true},     {"monrefresh", true},    {"montimes", true},    {"monportstart", false},
    {"monportstop", false}, {"dcfg_request", false}, {"mondomstat", false}, {"monpolicy", true},
};

dae_req_sock_t request_handlers = {d_stop_normal, d_stop_forced, nullptr,       nullptr,
                                   nullptr,       d_refresh,     d_long_status, d_other_req};

// One line of the long status.  The controller's status lines hold 64
// characters, plus up to 29 in front of them that the requester shows
// followed by a blank: a longer line is split at a blank there, so that it
// shows whole.
void status_line(const std::string& line) {
    constexpr size_t kText = 64, kMargin = 29;
    if (line.size() > kText) {
        // The search starts where at most 63 characters remain behind the blank. A line of 80 is
        // searched from position 16; a blank at 20 gives a margin of 20 and a text of 59. Lines
        // above 93 characters, or with no blank in the window, are printed unsplit, and a percent
        // sign ahead of the blank rules the split out.
        for (size_t at = line.size() - kText; at <= kMargin && at < line.size(); ++at) {
            if (line[at] != ' ' || line.find('%') < at) continue;
            std::string margin = line.substr(0, at);
            dae_margin_puts(static_cast<int>(at), margin.data());
            dae_status_printf("%s\n", line.c_str() + at + 1);
            // The margin is taken back at once, or it would stand in front of later lines too.
            dae_margin_puts(0, const_cast<char*>(""));
            return;
        }
    }
    dae_status_printf("%s\n", line.c_str());
}

// The text of a request's answer goes to the requester, that of a long
// status into the status lines.
bool g_answering = false;

void status_text(const std::string& text) {
    size_t at = 0;
    // Empty pieces count as lines: "\n" in front yields a blank line first, which status_msg
    // relies on, and a trailing "\n" yields one at the end.
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (g_answering) {
            dae_inform_printf("%s\n", text.substr(at, nl - at).c_str());
        } else {
            status_line(text.substr(at, nl - at));
        }
        at = nl + 1;
    }
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1023 characters is cut off.
std::string format(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// A catalogue line of the status: the listed messages with a blank line
// before them, every other as a line of its own.
void status_msg(int number, ...) {
    // Catalogue numbers, not positions: when messages are renumbered this list has to follow. The
    // arguments after `number` must match the catalogue text in type and order, which is why
    // callers cast to int.
    static const int blank_before[] = {5, 14, 15, 17, 18, 20, 24, 26, 27, 31, 32};
    char text[1024];
    va_list ap;
    va_start(ap, number);
    cat_vget_infomsg(text, sizeof text, number, ap);
    va_end(ap);
    bool blank = false;
    for (int n : blank_before) blank |= n == number;
    status_text(blank ? std::string("\n") + text : std::string(text));
}

void connection_line(const lccb* c) {
    char when[64] = "";
    struct tm t {};
    time_t s = c->start.tv_sec;
    if (localtime_r(&s, &t) != nullptr) strftime(when, sizeof when, "%A %D %T", &t);
    status_line(format("  %6d         %3d        %7d    %s", static_cast<int>(c->lcid), c->fd,
                       static_cast<int>(c->client_pid), when));
}

// The data the daemon has in memory (VmData): the break less the end of
// the program text is meaningless once the heap's start is randomised.
long data_kilobytes() {
    // Gives 0 when the file cannot be opened or has no such line.
    FILE* f = std::fopen("/proc/self/status", "re");
    long kb = 0;
    if (f == nullptr) return kb;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmData: %ld", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// Must run after dae_init, which closes descriptors: closing any descriptor of the file drops the
// process's fcntl lock, and a forked child does not inherit one. For the same reason lock_fd stays
// open once the lock is held.
void rm_lock() {
    lock_fd = open(kLockFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        log_error_num_text(TMPL_NO_LOCK_FILE, __FILE_NAME__, __LINE__, errno, kLockFile);
        monitord_config_exit();
    }
    // Start and length are zero, which locks the whole file however long it is.
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    for (int attempt = 1;; ++attempt) {
        if (fcntl(lock_fd, F_SETLK, &l) == 0) return;
        int err = errno;
        if (attempt == kLockTries) {
            // Another daemon holds the lock.
            log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, "fcntl", err);
            monitord_exit(1);
        }
        MCD_TRACE(TRC_INIT, 1, "init: retry daemon lock set (%d)\n", attempt);
        std::this_thread::sleep_for(qv::scaled_seconds(kLockRetrySeconds));
    }
}

double ticks_to_seconds(uint32_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(clock_ticks);
}

void util_lines(uint32_t user, uint32_t sys, uint32_t elapsed) {
    double u = ticks_to_seconds(user), s = ticks_to_seconds(sys), e = ticks_to_seconds(elapsed);
    // An elapsed time of zero gives 0 percent instead of a division by zero. At 100 ticks a
    // second, 250 user ticks in 10000 elapsed show as 2.5 seconds and 2.5 percent.
    auto pct = [e](double v) { return e > 0 ? v / e * 100 : 0.0; };
    status_msg(MSG_UTIL_USER, u, pct(u));
    status_msg(MSG_UTIL_SYSTEM, s, pct(s));
    status_msg(MSG_UTIL_BOTH, u + s, pct(u + s));
}

// The sessions in LCID order.
template <typename F>
void each_session(F f) {
    // `highest` is itself a valid index, and the 32-bit counter lets the loop end even when it is
    // 65535. Numbers without a session are passed over.
    for (uint32_t i = 0; idxctrl_log_conn_cb != nullptr && i <= idxctrl_log_conn_cb->highest; ++i)
        if (const lccb* c = lccb_for_lcid(static_cast<uint16_t>(i))) f(c);
}

// Sessions with a negative descriptor are the peers of the long status, not clients, whatever
// their flags say.
bool is_remote(const lccb* c) { return c->fd >= 0 && (c->flags & kLccbRemote); }

// Whether any client on TCP is connected.
bool any_remote_client() {
    bool any = false;
    each_session([&](const lccb* c) { any |= is_remote(c); });
    return any;
}

}  // namespace

void daemonize() {
    // The handler table and the address of SRC_sock are handed over before dae_init; the socket's
    // value is used only after it.
    dae_init_SRC_sock(&SRC_sock, &request_handlers, 1);
    dae_init_lowps(DAE_P_SRC, nullptr, 1);

    // The foundation closes every descriptor but the standard ones.
    cat_close_cat();
    trc_suspend();
    dae_parent_t modes = DAE_P_SRC;
    dae_error_detail_t detail{};
    int rc = dae_init(&modes, &detail);
    umask(022);
    // Both come back before the result is looked at, so that a failure can be logged with
    // catalogue and trace in place.
    cat_open_cat();
    trc_restore();
    if (rc != 0) {
        char text[80];
        // The precisions fit the buffer exactly: 20 + 1 + 20 + 2 + 36 characters make 79, plus the
        // terminator.
        std::snprintf(text, sizeof text, "%.20s %.20s: %.36s", detail.dae_routine,
                      detail.dae_filename, detail.dae_error_string);
        log_assert(__FILE_NAME__, __LINE__, kMcdVersion, static_cast<uint32_t>(rc),
                   static_cast<uint32_t>(detail.dae_fileline), text);
    }

    if (!mcd_own_dir(kRunDir, 0750)) {
        log_error_num_text(TMPL_NO_RUN_DIR, __FILE_NAME__, __LINE__, errno, kRunDir);
        monitord_config_exit();
    }
    // The working directory matters later: relative names, such as those of the red-zone dumps,
    // end up here.
    if (chdir(kRunDir) != 0) MCD_SYSCALL_EXIT("chdir", errno);
    rename_core_file(kRunDir);

    set_read_callback(SRC_sock, d_read_src_soc, SRC_sock);
    rm_lock();

    gettimeofday(&Daemon_start_time, nullptr);
    time_t s = Daemon_start_time.tv_sec;
    localtime_r(&s, &Daemon_start_tm);
    // Seconds sit above the low 16 bits, which hold microseconds divided by 65536, a value from 0
    // to 15. A start at second 1000 and microsecond 500000 gives 1000 * 65536 + 7 = 65536007, so
    // later starts get larger numbers in steps of about 65.5 ms as long as the clock is not set
    // back.
    daemon_incarnation = static_cast<uint64_t>(static_cast<int64_t>(Daemon_start_time.tv_sec))
                             << 16 |
                         ((static_cast<uint64_t>(Daemon_start_time.tv_usec) >> 16) & 0xFFFF);
    MCD_TRACE(TRC_RDI, 1, "rdi: Daemonized!! %02d/%02d/%02d,SRC_sock=%d\n",
              Daemon_start_tm.tm_mon + 1, Daemon_start_tm.tm_mday, Daemon_start_tm.tm_year % 100,
              SRC_sock);
}

// Keeps the newest regular file whose name begins with "core" as core.last and deletes the others.
// An earlier core.last takes part as well: it is deleted when a newer file exists, and renamed to
// itself, without effect, when it is the newest.
void rename_core_file(const char* directory) {
    DIR* d = opendir(directory);
    if (d == nullptr) {
        int e = errno;
        MCD_LOG_ERR(MSG_DIRCALL, "opendir", directory, e, std::strerror(e));
        return;
    }
    std::string newest;
    struct timespec newest_time {};
    std::vector<std::string> others;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "core", 4) != 0) continue;
        std::string path = std::string(directory) + "/" + e->d_name;
        struct stat st {};
        // lstat does not follow links, so a symbolic link fails the regular-file test below and is
        // left alone.
        if (lstat(path.c_str(), &st) != 0) {
            int err = errno;
            MCD_LOG_ERR(MSG_SYSCALL, "stat", err, std::strerror(err));
            break;
        }
        if (!S_ISREG(st.st_mode)) continue;
        // Nanoseconds decide within the same second; on an exact tie the file found first stays
        // the newest.
        bool newer =
            newest.empty() || st.st_mtim.tv_sec > newest_time.tv_sec ||
            (st.st_mtim.tv_sec == newest_time.tv_sec && st.st_mtim.tv_nsec > newest_time.tv_nsec);
        if (newer) {
            if (!newest.empty()) others.push_back(newest);
            newest = path;
            newest_time = st.st_mtim;
        } else {
            others.push_back(path);
        }
        errno = 0;
    }
    if (errno != 0) {
        int e = errno;
        MCD_LOG_ERR(MSG_DIRCALL, "readdir", directory, e, std::strerror(e));
    }
    closedir(d);
    // Deletion waits until the directory has been read, so the listing does not change under
    // readdir. The rename follows, when the name core.last is free or belongs to the newest file
    // itself.
    for (const std::string& p : others) unlink(p.c_str());
    if (!newest.empty()) rename(newest.c_str(), (std::string(directory) + "/core.last").c_str());
}

void d_read_src_soc(intptr_t) { dae_SRC_req(); }

// Only a flag is set, so the controller's call returns at once and the stop itself happens outside
// this handler. The forced stop has its own bit.
void d_stop_normal() { monitord_flags |= kFlagStopNormal; }
void d_stop_forced() { monitord_flags |= kFlagStopForced; }

void d_refresh() {
    // A failed refresh of the access list is reported to the requester but does not hold back the
    // lock check and the pruning of client socket files.
    if (acl_refresh(0) != 0) {
        dae_error_printf("%s", kAclRefreshFailed);
        dae_error_printf(kAclRefreshSeeLog, kDefaultLogPath);
    }
    viz_check_locks(-1, 1);
    cci_prune_client_sock_files(nullptr);
}

void d_long_status() {
    MCD_TRACE(TRC_RDI, 1, "SRC requested long status\n");
    dae_status_short();
    dae_status_printf("\n");
    dae_margin_printf(0, "\n");
    dae_status_flush();

    status_msg(MSG_TRACE_FLAGS);
    std::string row;
    for (int i = 0; i < TRC_CATEGORIES; ++i) {
        // trace_table_order sets the order of display. A row is printed after every fourth
        // category and after the last, so ten categories would give rows of 4, 4 and 2.
        int id = trace_table_order[i];
        row += format("%12s = %-3d", trace_category_names[id], trace_levels[id]);
        if (i % 4 == 3 || i + 1 == TRC_CATEGORIES) {
            status_line(row);
            row.clear();
        }
    }

    char text[256];
    cat_get_infomsg(text, sizeof text, MSG_CDB_LOCAL);
    status_text(format("\n%s\n\t%s", text, CDB_version));

    char pattern[256], started[256] = "";
    cat_get_infomsg(pattern, sizeof pattern, MSG_STARTED_ON);
    strftime(started, sizeof started, pattern, &Daemon_start_tm);
    status_text(std::string("\n") + started);
    struct timeval now {};
    gettimeofday(&now, nullptr);
    long up = static_cast<long>(now.tv_sec - Daemon_start_time.tv_sec);
    // An uptime of 93784 seconds shows as 1 day, 2 hours, 3 minutes and 4 seconds.
    status_msg(MSG_RUNNING, static_cast<int>(up / 86400), static_cast<int>(up / 3600 % 24),
               static_cast<int>(up / 60 % 60), static_cast<int>(up % 60));

    if (monitord_flags & kFlagSR) {
        status_msg(monitord_flags & kFlagGsConnected ? MSG_GS_CONNECTED : MSG_GS_NOT_CONNECTED);
        status_msg(monitord_flags & kFlagJoined ? MSG_PD_MEMBER : MSG_PD_NOT_MEMBER);
        status_msg(MSG_PD_COUNT, static_cast<int>(cluster_domain_info[DOM_SR].node_count));
    }
    if (monitord_flags & kFlagDD) {
        status_msg(MSG_DD_MCP);
        // node_count leaves out the local node in this case, so one is added when it has a number
        // in the domain: 4 becomes 5.
        bool also = cluster_domain_info[DOM_DD].local_node_num != 0;
        if (also) status_msg(MSG_DD_ALSO_MN);
        status_msg(MSG_DD_COUNT,
                   static_cast<int>(cluster_domain_info[DOM_DD].node_count + (also ? 1 : 0)));
    }
    if (monitord_flags & kFlagMN) {
        status_msg(MSG_MN);
        status_msg(MSG_MN_MCP_COUNT, static_cast<int>(cluster_domain_info[DOM_MN].node_count));
    }
    status_msg(monitord_flags & kFlagComm ? MSG_COMM_ENABLED : MSG_COMM_NOT_ENABLED);
    if (monitord_flags & kFlagSR) {
        const GsiGroupState& g = gsi_group_state;
        status_msg(MSG_GROUP_STATE, static_cast<int>(g.version), g.last_change, g.change_arg,
                   g.state_flags, g.pinst_node, g.cdb_version);
    }

    status_msg(MSG_LOCAL_CLIENTS);
    status_msg(MSG_CLIENT_HEADER);
    each_session([](const lccb* c) {
        if (c->fd >= 0 && !is_remote(c)) connection_line(c);
    });
    // The heading appears with the flag set even if nobody is connected, and without the flag as
    // long as a TCP session exists.
    if ((monitord_flags & kFlagRemote) || any_remote_client()) {
        status_msg(MSG_REMOTE_CLIENTS);
        status_msg(MSG_CLIENT_HEADER);
        each_session([](const lccb* c) {
            if (is_remote(c)) connection_line(c);
        });
    }
    if (monitord_flags & kFlagSR) {
        status_msg(MSG_PEERS);
        status_msg(MSG_PEER_HEADER);
        each_session([](const lccb* c) {
            if (c->fd < 0)
                status_line(format("  %6d         %4d", static_cast<int>(c->lcid), c->node_number));
        });
    }

    status_msg(MSG_RMS);
    status_msg(MSG_RM_HEADER);
    // The highest id is included, and unused ids are null. A manager without a segment shows -1 in
    // place of its segment id.
    for (uint32_t i = 0; rsrc_mgr_ctrl_ptrs != nullptr && i <= CDB_max_rm_id; ++i) {
        const rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[i];
        if (rm == nullptr) continue;
        status_line(format("%-22s    %4d       %3d        %3d       %6d", rm->name, rm->class_key,
                           rm->rm_id, rm->fd, rm->shm_seg != nullptr ? rm->shm_id : -1));
    }

    status_msg(MSG_HIGHEST_FD, highest_fd);

    status_msg(MSG_COUNTERS);
    // The security thread counts some of these as it goes.
    auto counter = [](int i) {
        // The relaxed load gives a whole value for each counter but no common moment for all of
        // them, so related counters may differ slightly.
        return static_cast<int>(__atomic_load_n(&daemon_cntrs[i], __ATOMIC_RELAXED));
    };
    // The pairs stop short of the last counter, which gets its own line below; this layout needs
    // an odd CNT_COUNT. With 7, the pairs start at 0, 2 and 4, and 6 stands alone.
    for (int i = 0; i + 1 < CNT_COUNT; i += 2)
        status_line(format("    %-16s = %10d  %-16s = %10d", dcounts[i], counter(i), dcounts[i + 1],
                           counter(i + 1)));
    status_line(format("    %-16s = %10d", dcounts[CNT_COUNT - 1], counter(CNT_COUNT - 1)));

    // Prints the figures of the latest sample; the status request takes no new one.
    print_util_stats();
    long kb = data_kilobytes();
    status_msg(MSG_DATA_SIZE, static_cast<int>(kb > INT_MAX ? INT_MAX : kb));
}

void get_utilization_stats() {
    // While an interval opened by montimes is running, other callers must not sample, since each
    // sample starts a new interval.
    if (monitord_flags & kFlagUtilInterval) return;
    struct tms t {};
    clock_t now = times(&t);
    auto pair = [](int interval, int total, clock_t value) {
        uint32_t v = static_cast<uint32_t>(value);
        // The difference is taken before the total is replaced: a total of 1000 and a reading of
        // 1300 give 300. Unsigned arithmetic carries it over a wrap too, so 4294967000 followed by
        // 200 gives 496.
        daemon_cntrs[interval] = v - daemon_cntrs[total];
        daemon_cntrs[total] = v;
    };
    pair(CNT_INTERVAL_TIME, CNT_TOTAL_TIME, now - base_elapsed);
    pair(CNT_INTERVAL_USER, CNT_TOTAL_USER, t.tms_utime - base_user);
    pair(CNT_INTERVAL_SYS, CNT_TOTAL_SYS, t.tms_stime - base_system);
}

void print_util_stats() {
    status_msg(MSG_UTIL_INTERVAL);
    util_lines(daemon_cntrs[CNT_INTERVAL_USER], daemon_cntrs[CNT_INTERVAL_SYS],
               daemon_cntrs[CNT_INTERVAL_TIME]);
    status_msg(MSG_UTIL_TOTAL);
    util_lines(daemon_cntrs[CNT_TOTAL_USER], daemon_cntrs[CNT_TOTAL_SYS],
               daemon_cntrs[CNT_TOTAL_TIME]);
}

void get_daemon_port_number() {
    struct servent se {};
    struct servent* found = nullptr;
    char buf[1024];
    getservbyname_r("viz", "tcp", &se, buf, sizeof buf, &found);
    if (found != nullptr) {
        daemon_port_number = static_cast<uint16_t>(found->s_port);
    } else {
        daemon_port_number = 0;
        // Without the service entry the remote flag goes off, which is how request 259 learns that
        // it must not open the server.
        monitord_flags &= ~kFlagRemote;
    }
    MCD_TRACE(TRC_INIT, 1, "init: port=%d\n", ntohs(daemon_port_number));
}

namespace {
int other_request(int request, int parm1, int parm2, char* arg, int arg_len);
}  // namespace

int d_other_req(int request, int parm1, int parm2, char* arg, int arg_len) {
    MCD_TRACE(TRC_RDI, 1, "rdi: SRC \"other\" req=%d,p1=%d,p2=%d,p3len=%d,p3=%s\n", request, parm1,
              parm2, arg_len, arg != nullptr && arg_len > 0 ? arg : "no arg");
    // Also the bounds check for request_info, which other_request indexes without a test of its
    // own. The result 1 marks an unknown request; every known one ends with 0, errors being told
    // in the answer text.
    if (request < 256 || request > 263) return 1;
    // Set and cleared around the call so that each return path of other_request leaves it off;
    // otherwise the next long status would go out as an answer.
    g_answering = true;
    int rc = other_request(request, parm1, parm2, arg, arg_len);
    g_answering = false;
    return rc;
}

namespace {

int other_request(int request, int parm1, int parm2, char* arg, int arg_len) {
    const RequestInfo& info = request_info[request - 256];
    // The argument need not be terminated: the copy ends at a zero byte or after arg_len
    // characters, whichever comes first.
    std::string text = arg != nullptr && arg_len > 0 ? std::string(arg, strnlen(arg, arg_len)) : "";
    if (info.needs_arg && text.empty()) {
        dae_error_printf(kReqNeedsArg, info.name);
        return 0;
    }
    switch (request) {
        case 256: {
            size_t at = 0;
            for (;;) {
                size_t comma = text.find(',', at);
                // For "a=1,b=2" the items are characters 0 to 2 and then 4 to 6. The first bad
                // item ends the loop, and levels set by the items before it stay in force.
                std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
                if (trc_set_level(item.c_str()) != 0) {
                    dae_error_printf(kReqBadTraceFlag, info.name, item.c_str());
                    break;
                }
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            break;
        }
        case 257:
            break;
        case 258:
            if (text[0] == 'b') {
                // The order matters in both branches, because get_utilization_stats returns at
                // once while the flag is set: "b" samples and then freezes, "e" unfreezes and then
                // samples, so the printed interval covers the time between them.
                get_utilization_stats();
                monitord_flags |= kFlagUtilInterval;
            } else if (text[0] == 'e') {
                monitord_flags &= ~kFlagUtilInterval;
                get_utilization_stats();
                print_util_stats();
            }
            break;
        case 259:
            if (monitord_flags & kFlagRemote) break;
            // Set before the lookup, which clears it again when the service is unknown; the test
            // after it then skips the server. A repeated start finds the flag set and does
            // nothing.
            monitord_flags |= kFlagRemote;
            get_daemon_port_number();
            if (monitord_flags & kFlagRemote) cci_make_Internet_server(0);
            break;
        case 260:
            cci_rm_Internet_server();
            break;
        case 261: {
            int rc = dcfg_request(parm1, parm2, text.empty() ? nullptr : text.c_str());
            // A nonzero result travels back as a number in the error text, since the request
            // itself still ends with 0.
            if (rc != 0) dae_error_printf("%d", rc);
            break;
        }
        case 262:
            dcfg_print_domain_status();
            break;
        case 263: {
            uint32_t before = monitord_flags;
            // Both policy bits are cleared first and at most one is set again, so the two are not
            // left on together. Only the first letter counts; an unknown one leaves the flags as
            // they were, and the trace then shows equal values.
            uint32_t policy = monitord_flags & ~(kFlagPolicyRequired | kFlagPolicyDisabled);
            switch (text[0]) {
                case 'D':
                    monitord_flags = policy | kFlagPolicyDisabled;
                    break;
                case 'E':
                    monitord_flags = policy;
                    break;
                case 'R':
                    monitord_flags = policy | kFlagPolicyRequired;
                    break;
                default:
                    dae_error_printf(kReqBadPolicy, info.name, text.c_str());
                    break;
            }
            MCD_TRACE(TRC_RDI, 1, "Msg authentication policy: prev=0x%08x  new=0x%08x\n", before,
                      monitord_flags);
            break;
        }
    }
    return 0;
}

}  // namespace
