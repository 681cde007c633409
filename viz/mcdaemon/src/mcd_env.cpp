// What the hub learns about its node at start, its message catalogue, and
// the two ways it reports problems: FFDC error-log entries from its 22
// templates, and text lines in its default log, which is its standard error.
#include <errno.h>
#include <fcntl.h>
#include <nl_types.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "faultcap/faultcap.h"
#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/coding.h"

// Sets up the daemon's view of its node and provides its message and logging functions. env_set
// fills the identity globals and mode flags, claims the directories, and only then enables and
// writes the trace. Error-log entries are built as a Detail and pass through log_error, which
// looks up the template. Text lines go to standard error under log_err_mutex, the lock that
// log_test_default also holds while it swaps the descriptor during a rotation.
// log_stderr_is_default carries the state of an incomplete rotation from one call of
// log_test_default to the next.
uint64_t node_ID;
char str_node_ID[19];
char cluster_id[64] = "IW";
char cluster_name[64] = "IW";
int node_number_SR;
char str_node_number_SR[12];
char* local_node_names[2];
const char str_LOCALHOST[] = "LOCALHOST";
int str_node_ID_LOCALHOST_len_diff;
bool log_stderr_is_default = true;

namespace {

constexpr char kDefaultLog[] = "/var/qv/IW/log/mc/default";
constexpr char kDefaultLogLast[] = "/var/qv/IW/log/mc/default.last";
constexpr char kDefaultLogNew[] = "/var/qv/IW/log/mc/default.new";
constexpr off_t kDefaultLogLimit = 262144;
constexpr char kComponent[] = "monitord";
constexpr char kFamily[] = "Telk";

// The value -1 is what catopen returns on failure, so "not open" and "could not be opened" are one
// state and a later cat_open_cat tries again.
nl_catd g_catd = reinterpret_cast<nl_catd>(-1);
pthread_mutex_t log_err_mutex = PTHREAD_MUTEX_INITIALIZER;
std::string g_hb_server;

// A detail record: numbers and fixed-width texts in the daemon's byte order.
struct Detail {
    std::vector<uint8_t> bytes;
    Detail& num(uint32_t v) {
        size_t at = bytes.size();
        bytes.resize(at + 4);
        qv::put_le32(bytes.data() + at, v);
        return *this;
    }
    // `width` bytes: at most width - 1 characters and a terminating zero.
    Detail& text(const char* t, size_t width) {
        size_t at = bytes.size();
        bytes.resize(at + width, 0);
        // The resize has zeroed the field, so a null text leaves it all zero and a short one is
        // padded: "rename" in width 16 is 6 characters and 10 zeros. width must be at least 1, or
        // width - 1 would wrap.
        if (t != nullptr) std::memcpy(bytes.data() + at, t, strnlen(t, width - 1));
        return *this;
    }
};

void log_detail(int tmpl, const char* file, int line, const Detail& d) {
    // Templates up to TMPL_LOG_CHANGED are logged with entry class 2, later ones with 1, so the
    // order of the template numbers matters here.
    log_error(tmpl, file, line, kMcdVersion, tmpl <= TMPL_LOG_CHANGED ? 2 : 1, d.bytes.data(),
              static_cast<int>(d.bytes.size()), nullptr);
}

// A utilities call failed where the daemon cannot go on: the internal-error
// stop with the utilities' message text.
[[noreturn]] void utilities_failed(int line, int rc) {
    std::string text = "no data";
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) == 0 && e != nullptr) {
        char* msg = nullptr;
        if (cu_get_errmsg_1(e, &msg) == 0 && msg != nullptr) {
            // The text is copied before the message is released. If either utilities call fails,
            // "no data" remains.
            text = msg;
            cu_rel_errmsg_1(msg);
        }
        cu_rel_error_1(e);
    }
    log_assert(__FILE_NAME__, line, kMcdVersion, static_cast<uint32_t>(rc), 0, text.c_str());
}

}  // namespace

// Creates a directory of the daemon (and any missing level above it, 0755)
// unless it is there and the daemon may write and search it.
bool mcd_ensure_dir(const std::string& path, mode_t mode) {
    if (access(path.c_str(), W_OK | X_OK) == 0) return true;
    // EEXIST counts as success, which also covers another process creating the directory between
    // the two calls.
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return false;
    // Recurses upwards until a level can be made, then creates the levels on the way back. For
    // /var/qv/IW/soc/mc with only /var/qv present, IW, soc and mc are made in that order; only the
    // last gets `mode`. A parent of "/" or a name without a slash ends the recursion.
    if (!mcd_ensure_dir(path.substr(0, slash), 0755)) return false;
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// The daemon's own directory, made as above, is then what the daemon and
// its managers rely on: root's and closed to other writers, or nobody else
// could put a socket, a lock or a log of their own where they look for
// theirs.  One of another user becomes root's, one open to others is
// closed to them; a link at the name is refused (false, errno ELOOP).
bool mcd_own_dir(const std::string& path, mode_t mode) {
    if (!mcd_ensure_dir(path, mode)) return false;
    // The checks and changes below all work on this descriptor, so they concern the same directory
    // even if the name is changed meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 &&
              (st.st_uid == 0 || fchown(fd, 0, static_cast<gid_t>(-1)) == 0) &&
              ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
               fchmod(fd, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) == 0);
    // close may change errno, and the caller reports the errno of the step that failed.
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

namespace {

void set_host_names() {
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so a name cut to fit still ends in a zero.
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "LOCAL");
    host[255] = '\0';
    local_node_names[0] = monitord_strdup(host);
    // The short name is the part before the first dot: "node5.cluster" gives "node5". Without a
    // dot the second entry stays null, which users of local_node_names have to allow for.
    if (const char* dot = std::strchr(host, '.')) {
        local_node_names[1] =
            monitord_strdup(std::string(host, static_cast<size_t>(dot - host)).c_str());
    }
}

const char* policy_name() {
    // Required is tested first and wins if both flags are set.
    if (monitord_flags & kFlagPolicyRequired) return "Required";
    if (monitord_flags & kFlagPolicyDisabled) return "Disabled";
    return "Enabled";
}

// Moves a descriptor onto standard error.
void onto_stderr(int fd) {
    if (close(2) != 0 && errno != EBADF) MCD_SYSCALL_EXIT("close", errno);
    // F_DUPFD returns the lowest free descriptor from 2 upwards, which is 2 because it has just
    // been closed. The copy does not inherit close-on-exec, so standard error stays open across an
    // exec although open_log sets that flag on the original.
    int got = fcntl(fd, F_DUPFD, 2);
    MCD_ASSERT(got == 2, static_cast<uint32_t>(got), static_cast<uint32_t>(fd), "F_DUPFD");
    close(fd);
}

int open_log(const char* path, int extra_flags) {
    // With O_APPEND each write goes to the current end of the file, also when several descriptors
    // have it open.
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC | extra_flags, 0644);
}

}  // namespace

void env_set(int ffdc_return_code) {
    int rc = cu_get_node_id_1(&node_ID);
    if (rc != 0) utilities_failed(__LINE__, rc);
    cu_cluster_info_t info{};
    rc = cu_get_cluster_info_1(&info);
    if (rc != 0) utilities_failed(__LINE__, rc);
    // The precision of 63 leaves room for the terminator in the 64-byte arrays; longer names are
    // cut.
    std::snprintf(cluster_id, sizeof cluster_id, "%.63s", info.cu_cluster_ID);
    std::snprintf(cluster_name, sizeof cluster_name, "%.63s", info.cu_cluster_name);
    node_number_SR = static_cast<int>(info.cu_node_number);

    const char* force = std::getenv("MONITORD_FORCE_CLUSTER_MODE");
    // The SR flag is set for a cluster name other than the default "IW", or whenever the variable
    // exists, even if it is empty. Its value matters only when it is "SP", which selects the other
    // socket path.
    if (std::strcmp(cluster_name, "IW") != 0 || force != nullptr) {
        monitord_flags |= kFlagSR;
        if (force != nullptr && std::strcmp(force, "SP") == 0) {
            g_hb_server = "HB_SERVER_SOCKET=/var/ha/soc/hats/server_socket";
        } else {
            g_hb_server =
                std::string("HB_SERVER_SOCKET=/var/qv/") + cluster_id + "/soc/qvhats/server_socket";
        }
    }

    std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016llx",
                  static_cast<unsigned long long>(node_ID));
    // The node id text is 18 characters ("0x" and 16 digits) and LOCALHOST has 9, so the
    // difference is 9. The clamp to 0 keeps it from going negative should either text change.
    int diff =
        static_cast<int>(std::strlen(str_node_ID)) - static_cast<int>(sizeof str_LOCALHOST - 1);
    str_node_ID_LOCALHOST_len_diff = diff < 0 ? 0 : diff;
    std::snprintf(str_node_number_SR, sizeof str_node_number_SR, "%d", node_number_SR);

    // Only the existence of these two files counts. Both flags must be set before the trace text
    // below reports the modes.
    if (access("/var/qv/cfg/qvrmc.isdd", F_OK) == 0) monitord_flags |= kFlagDD;
    if (access("/var/qv/cfg/qvrmc.mcptbl", F_OK) == 0) monitord_flags |= kFlagMN;

    set_host_names();

    // A directory that cannot be made or claimed ends the start here, before anything is traced.
    for (const char* dir : {"/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc", "/var/qv/IW/log/mc"}) {
        if (!mcd_own_dir(dir, 0755)) MCD_SYSCALL_EXIT("mkdir", errno);
    }

    trc_enable();
    if (MCD_TRC_ON(TRC_INIT, 1)) {
        tr_record_printf_1(
            kTraceComponent,
            "init: Node ID/Number=0x%016llx/%d, PID=%d, clusterID=%s\n"
            "      local node names are \"%s\" and \"%s\"\n"
            "      peer group name is \"%s\"\n"
            "      cluster modes SR=%c DD=%c MN=%c\n"
            "      remote connections %s\n"
            "      msg authent policy is %s\n"
            "      FFDC init return code is %d\n"
            "      shm segment allocation unit is %d\n",
            static_cast<unsigned long long>(node_ID), node_number_SR, static_cast<int>(getpid()),
            cluster_id, local_node_names[0], local_node_names[1] ? local_node_names[1] : "",
            peer_group_name.c_str(), (monitord_flags & kFlagSR) ? 'Y' : 'N',
            (monitord_flags & kFlagDD) ? 'Y' : 'N', (monitord_flags & kFlagMN) ? 'Y' : 'N',
            (monitord_flags & kFlagRemote) ? "accepted" : "not accepted", policy_name(),
            ffdc_return_code, shm_alloc_size);
        if (daemon_locale_info != nullptr)
            tr_record_data_1(kTraceComponent, 5, 1, daemon_locale_info,
                             static_cast<int>(daemon_locale_len));
    }
    if (monitord_flags & kFlagRemote) get_daemon_port_number();
    if (monitord_flags & kFlagSR) {
        // putenv keeps the pointer it is given instead of copying the text, so it gets a string of
        // its own that must never be freed or reused.
        putenv(monitord_strdup(g_hb_server.c_str()));
        MCD_TRACE(TRC_INIT, 1, "init: %s\n", g_hb_server.c_str());
    }
}

// ---- message catalogue --------------------------------------------------------

void cat_open_cat() {
    if (g_catd != reinterpret_cast<nl_catd>(-1)) return;
    g_catd = catopen(kCatalogue, NL_CAT_LOCALE);
}

void cat_close_cat() {
    if (g_catd == reinterpret_cast<nl_catd>(-1)) return;
    catclose(g_catd);
    // Resetting the descriptor makes a second close harmless and lets the catalogue be opened
    // again.
    g_catd = reinterpret_cast<nl_catd>(-1);
}

// The catalogue's text is taken only when its conversions agree with the
// default's, so the arguments that fit the default fit the text used.
int cat_vget_infomsg(char* buffer, size_t size, int number, va_list args) {
    const char* def = monitord_default_msg(number);
    // Numbers outside 1 to kLastMsg never reach the catalogue; they take whatever text
    // monitord_default_msg has for them.
    const char* text =
        number > 0 && number <= kLastMsg ? cu_get_msg_1(kCatalogue, kMsgSet, number, def) : def;
    // As with vsnprintf, the result is the length of the full text, so a value of size or more
    // means that the buffer holds a cut one.
    return std::vsnprintf(buffer, size, text, args);
}

int cat_get_infomsg(char* buffer, size_t size, int number, ...) {
    va_list ap;
    va_start(ap, number);
    int n = cat_vget_infomsg(buffer, size, number, ap);
    va_end(ap);
    return n;
}

nl_catd cat_open_loc_cat(const char* locale, const char* catalogue) {
    const nl_catd none = reinterpret_cast<nl_catd>(-1);
    // A client's locale name becomes part of a path: never one that leaves
    // the catalogue directories.
    if (locale == nullptr || std::strchr(locale, '/') != nullptr ||
        std::strstr(locale, "..") != nullptr)
        return none;
    char* utf8 = nullptr;
    if (cu_get_utf8_locale_1(locale, &utf8) != 0 || utf8 == nullptr) return none;
    nl_catd cd = cu_catopen_1(utf8, catalogue, 1);
    // The converted name belongs to this function and is released whether or not the catalogue
    // could be opened.
    cu_rel_utf8_locale_1(utf8);
    return cd;
}

// ---- error log -----------------------------------------------------------------

void log_error(int tmpl, const char* file, int line, const char* version, int entry_class,
               const void* detail, int detail_len, const char* extra) {
    // The number indexes the template table, so one out of range is dropped without an entry.
    if (tmpl < 0 || tmpl >= TMPL_COUNT) return;
    const fc_err_tbl_t& t = fc_errtbl_monitord[tmpl];
    char text[946] = {};
    fc_mk_syslog_msg_1(&t, detail, detail_len, text, sizeof text,
                       g_catd == reinterpret_cast<nl_catd>(-1) ? nullptr : g_catd);
    fc_eid_t id = {};
    // The finished text goes in as an argument of "%s", so percent signs in it are not taken as
    // conversions. A detail length of 0 passes a null detail pointer.
    fc_log_error_1(&id, nullptr, kComponent, kFamily, file, version, line, nullptr, entry_class,
                   t.error_id, detail_len > 0 ? detail : nullptr, detail_len, extra, "%s", text);
}

void log_syscall_err(const char* file, int line, const char* version, const char* call, int err) {
    Detail d;
    // The call name is cut to 15 characters; the record is always 20 bytes.
    d.num(static_cast<uint32_t>(err)).text(call, 16);
    log_error(TMPL_SYSCALL, file, line, version, 1, d.bytes.data(),
              static_cast<int>(d.bytes.size()), nullptr);
}

void log_trace_err(const char* file, int line, const char* version, int err, const char* arg) {
    Detail d;
    d.num(static_cast<uint32_t>(err)).text(arg, 80);
    log_error(TMPL_TRACE_ERROR, file, line, version, 1, d.bytes.data(),
              static_cast<int>(d.bytes.size()), nullptr);
}

// Writes the entry first and then ends the daemon through monitord_exit. utilities_failed is
// declared noreturn and depends on that.
void log_assert(const char* file, int line, const char* version, uint32_t value1, uint32_t value2,
                const char* text) {
    Detail d;
    d.num(value1).num(value2).text(text != nullptr ? text : "no data", 80);
    log_error(TMPL_INTERNAL, file, line, version, 1, d.bytes.data(),
              static_cast<int>(d.bytes.size()), nullptr);
    monitord_exit(1);
}

void log_error_num_text(int tmpl, const char* file, int line, int number, const char* text) {
    Detail d;
    d.num(static_cast<uint32_t>(number)).text(text, 80);
    log_detail(tmpl, file, line, d);
}

void log_error_text(int tmpl, const char* file, int line, const char* text, int width) {
    Detail d;
    d.text(text, static_cast<size_t>(width));
    log_detail(tmpl, file, line, d);
}

// ---- default log -------------------------------------------------------------

namespace {

void lock_log() {
    // No text line can be written without the lock, so failing to get it ends the process with
    // status 3.
    if (pthread_mutex_lock(&log_err_mutex) != 0) exit(3);
}
void unlock_log() { pthread_mutex_unlock(&log_err_mutex); }

}  // namespace

void log_err(const char* file, int line, const char* version, int number, ...) {
    const char* def = monitord_default_msg(number);
    // The text is fetched before the lock is taken, so the lock covers only the writing.
    const char* text =
        number > 0 && number <= kLastMsg ? cu_get_msg_1(kCatalogue, kMsgSet, number, def) : def;
    va_list ap;
    va_start(ap, number);
    lock_log();
    // Prefix and message are written under one lock, so lines of different threads do not mix. The
    // line number is padded to five digits: 42 appears as 00042.
    std::fprintf(stderr, "%s/%05d/%s  ", file, line, version);
    std::vfprintf(stderr, text, ap);
    std::fflush(stderr);
    unlock_log();
    va_end(ap);
}

// Adds neither a prefix nor a newline; the caller's format has to carry its own line end.
void log_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    lock_log();
    std::vfprintf(stderr, format, ap);
    std::fflush(stderr);
    unlock_log();
    va_end(ap);
}

void log_load_error(const char* call, const char* path) {
    // Saved first because the calls that follow may change errno. Callers have to come here
    // straight from the failed call.
    int e = errno;
    MCD_LOG_ERR(MSG_LOADCALL, call, e, std::strerror(e), path, "");
}

void log_rm_error(const uint8_t* elem, const uint8_t* base, uint32_t len) {
    // The fixed part of an element is 32 bytes and must lie wholly inside the record before any of
    // its fields is read.
    if (elem == nullptr || base == nullptr || elem < base || elem + 32 > base + len) return;
    // Copies byte by byte because elem need not be aligned for a 32-bit read.
    auto u32 = [](const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    // A text of the record: its offset from the base, ending inside it.
    auto text_at = [&](int32_t off) -> const char* {
        if (off < 0 || static_cast<uint32_t>(off) >= len) return nullptr;
        const char* t = reinterpret_cast<const char*>(base + off);
        return std::memchr(t, '\0', len - static_cast<uint32_t>(off)) ? t : nullptr;
    };
    const char* catalogue = text_at(static_cast<int32_t>(u32(elem + 8)));
    int set = static_cast<int>(u32(elem + 12));
    int number = static_cast<int>(u32(elem + 16));
    const char* def = text_at(static_cast<int32_t>(u32(elem + 20)));
    uint16_t count;
    std::memcpy(&count, elem + 24, 2);
    // The default text is required: it is the format when no catalogue is usable and the fallback
    // handed to cu_get_msg_1.
    if (def == nullptr) return;
    std::vector<cu_error_arg_t> args;
    for (uint32_t i = 0; i < count; ++i) {
        // Arguments are 12 bytes each, a 4-byte type and up to 8 bytes of value, and start after
        // the fixed part: argument 1 lies at elem + 44. One that would run past the record ends
        // the loop, whatever count says.
        const uint8_t* a = elem + 32 + 12 * i;
        if (a + 12 > base + len) break;
        cu_error_arg_t arg{};
        uint32_t type = u32(a);
        switch (type) {
            case CU_ERROR_ARG_INT:
                arg.cu_arg_type = CU_ERROR_ARG_INT;
                arg.cu_arg_value.cu_arg_int = static_cast<int>(u32(a + 4));
                break;
            case CU_ERROR_ARG_LONG:  // 32 bits in the record
                arg.cu_arg_type = CU_ERROR_ARG_LONG;
                arg.cu_arg_value.cu_arg_long = static_cast<int32_t>(u32(a + 4));
                break;
            case CU_ERROR_ARG_LONG_LONG:
                arg.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
                std::memcpy(&arg.cu_arg_value.cu_arg_long_long, a + 4, 8);
                break;
            case CU_ERROR_ARG_DOUBLE:
                arg.cu_arg_type = CU_ERROR_ARG_DOUBLE;
                std::memcpy(&arg.cu_arg_value.cu_arg_double, a + 4, 8);
                break;
            case CU_ERROR_ARG_CHAR_STR:
                arg.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
                // The argument points into the record and is not a copy, so the record has to stay
                // in place until the message has been formatted.
                arg.cu_arg_value.cu_arg_char_str =
                    const_cast<char*>(text_at(static_cast<int32_t>(u32(a + 4))));
                break;
            default:  // nothing this record may carry: shown as 0
                arg.cu_arg_type = CU_ERROR_ARG_INT;
                break;
        }
        args.push_back(arg);
    }
    // The manager names its catalogue; a name that is a path is not taken.
    const char* format = def;
    if (catalogue != nullptr && std::strchr(catalogue, '/') == nullptr)
        format = cu_get_msg_1(catalogue, set, number, def);
    char* out = nullptr;
    if (cu_fmt_errmsg_1(format, args.data(), static_cast<unsigned>(args.size()), &out) != 0 ||
        out == nullptr)
        return;
    lock_log();
    std::fprintf(stderr, "%s", out);
    std::fflush(stderr);
    unlock_log();
    // cu_fmt_errmsg_1 allocated the text, and it is released only after it has been written.
    cu_rel_errmsg_1(out);
}

void log_open_default() {
    int fd = open_log(kDefaultLog, 0);
    if (fd < 0) {
        log_error_num_text(TMPL_NO_DEFAULT_LOG, __FILE_NAME__, __LINE__, errno, kDefaultLog);
        monitord_config_exit();
    }
    onto_stderr(fd);
    // Tells log_test_default that standard error is the file under the default name, so its next
    // rotation begins with the first rename.
    log_stderr_is_default = true;
}

void log_test_default() {
    struct stat err {};
    if (fstat(2, &err) != 0) MCD_SYSCALL_EXIT("fstat", errno);
    // Below the limit this is the only work done: 262143 bytes return here, 262144 start a
    // rotation.
    if (err.st_size < kDefaultLogLimit) return;
    // After a rotation that stopped between its two renames, standard error
    // is the ".last" file already: the rotation is completed, not repeated.
    const char* now = log_stderr_is_default ? kDefaultLog : kDefaultLogLast;
    struct stat path {};
    // A log an operator removed is not the daemon's to rename: a new one is
    // started under the path.
    bool at_path = true;
    if (stat(now, &path) != 0) {
        if (errno != ENOENT) MCD_SYSCALL_EXIT("stat", errno);
        at_path = false;
    } else {
        // Standard error must be the very file found under the expected name, compared by device
        // and inode; otherwise the renames would move some other file.
        MCD_ASSERT(path.st_dev == err.st_dev && path.st_ino == err.st_ino,
                   static_cast<uint32_t>(path.st_ino), static_cast<uint32_t>(err.st_ino), now);
    }
    // O_TRUNC empties a file left under this name by a rotation that failed after creating it.
    int fd = open_log(kDefaultLogNew, O_TRUNC);
    if (fd < 0) {
        log_error_num_text(TMPL_NO_DEFAULT_LOG, __FILE_NAME__, __LINE__, errno, kDefaultLogNew);
        monitord_config_exit();
    }
    // When the log was removed from its path there is nothing to rename, and the previous ".last"
    // file is kept.
    if (log_stderr_is_default && at_path) {
        if (rename(kDefaultLog, kDefaultLogLast) != 0) {
            log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, "rename", errno);
            close(fd);
            return;
        }
        // A rename does not affect open descriptors, so standard error goes on writing to the file
        // now named ".last". The flag records this in case the second rename fails: the next call
        // then skips the first one and does not overwrite that file.
        log_stderr_is_default = false;
    }
    if (rename(kDefaultLogNew, kDefaultLog) != 0) {
        log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, "rename", errno);
        close(fd);
        return;
    }
    // Descriptor 2 is closed for a moment inside onto_stderr. Holding the lock keeps the writers
    // of text lines from using it then.
    lock_log();
    onto_stderr(fd);
    log_stderr_is_default = true;
    unlock_log();
    // Reported only once the new log is in place. The path takes 25 of the 80 bytes and the rest
    // are zeros.
    log_error_text(TMPL_LOG_CHANGED, __FILE_NAME__, __LINE__, kDefaultLog, 80);
}
