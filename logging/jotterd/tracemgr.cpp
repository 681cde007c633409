#include "tracemgr.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "messages.h"

using namespace jotterd_msg;

namespace {

// A text field up to its first zero byte, never beyond its width.
template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

void err_line(const std::string& text) { std::cerr << text << std::endl; }

}  // namespace

const char* trace_level_name(uint32_t level) {
    static const char* const names[8] = {"trace_notify",   "status_report", "comments",
                                         "warning",        "user_error",    "config_error",
                                         "software_error", "hardware_error"};
    for (int bit = 0; bit < 8; ++bit)
        if (level & (1u << bit)) return names[bit];
    return "";
}

std::string format_trace_line(const trace_rec_t& rec, const timeval& now) {
    const loc_id_t loc = loc_id_t::from_u32(rec.location_id);
    const std::string entity = field(rec.entity_id), host = field(rec.hostname),
                      appl = field(rec.appl_name), file = field(rec.file_name),
                      version = field(rec.file_version), msg = field(rec.trace_msg);

    char head[1024];
    snprintf(
        head, sizeof head, "%ld.%ld %ld.%ld %s %s %d %d %d %d %d %d %s %d %s %s %s %d %llx %llx ",
        static_cast<long>(rec.appl_ts.tv_sec), static_cast<long>(rec.appl_ts.tv_usec),
        static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec),
        trace_level_name(rec.detail_level), entity.c_str(), int(loc.network), int(loc.plane),
        int(loc.type), int(loc.frame), int(loc.uid), int(loc.chip), host.c_str(),
        int(rec.port_number), appl.c_str(), file.c_str(), version.c_str(), int(rec.line_number),
        static_cast<unsigned long long>(rec.TOD), static_cast<unsigned long long>(rec.BPA_ts));

    std::string line(head);
    if (!msg.empty())
        line += "\"" + msg + "\" ";
    else
        line += "(NULL) ";
    line += (rec.trace_type & TRACE_TYPE_HS_PACKET) ? "hs_packet " : "unknown_format ";

    if (rec.data_len == 0) {
        line += "0 (NULL) ";
    } else {
        uint32_t n = rec.data_len > TRACE_DATA_MAX ? TRACE_DATA_MAX : rec.data_len;
        line += std::to_string(rec.data_len) + " 0x";
        static const char hex[] = "0123456789abcdef";
        for (uint32_t i = 0; i < n; ++i) {
            line += hex[rec.data[i] >> 4];
            line += hex[rec.data[i] & 0xF];
            if (i % 4 == 3) line += ' ';
        }
        if (n % 4 != 0) line += ' ';
    }
    line += '\n';
    return line;
}

TraceMgr::TraceMgr(const std::string& path) : traceFile(path), oldTraceFile(path + ".old") {
    openTraceFile();
}

TraceMgr::~TraceMgr() {
    if (outfile != nullptr) fclose(outfile);
}

bool TraceMgr::open_append() {
    int fd = open(traceFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) return false;
    outfile = fdopen(fd, "a");
    if (outfile == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    return true;
}

void TraceMgr::openTraceFile() {
    failed = !open_append();
    if (failed) {
        err_line(kOpenError + traceFile + ", errno " + errno_text(errno));
        err_line(kOpenException);
        return;
    }
    printHeader();
}

void TraceMgr::printHeader() {
    fprintf(outfile, "%s\n%s\n", kHeader1, kHeader2);
    fflush(outfile);
}

// A file that could not be opened at start stays lost until a restart; a
// rotation that fails half-way keeps writing to the current file (or tries
// to reopen it) so records are not thrown away.
int TraceMgr::checkLog() {
    if (failed) return 0;
    if (outfile != nullptr) {
        struct stat st;
        if (stat(traceFile.c_str(), &st) != 0) {
            if (errno == ENOENT) return 0;
            err_line(std::string(kStatFailed) + traceFile + kFailedErrno + errno_text(errno));
            return -1;
        }
        if (static_cast<long long>(st.st_size) < static_cast<long long>(byte_limit)) return 0;

        int rc = fclose(outfile);
        outfile = nullptr;
        if (rc != 0) {
            err_line(std::string(kFcloseFailed) + traceFile + kFailedErrno + errno_text(errno));
            open_append();
            return -1;
        }
        if (rename(traceFile.c_str(), oldTraceFile.c_str()) != 0) {
            err_line(std::string(kRenameFailed) + traceFile + kRenameFailedB + errno_text(errno));
            open_append();
            return -1;
        }
    }
    if (!open_append()) {
        err_line(std::string(kReopenFailed) + traceFile + ", errno: " + errno_text(errno));
        return -1;
    }
    printHeader();
    if (chmod(traceFile.c_str(), 0644) != 0) {
        err_line(std::string(kChmodFailed) + traceFile + kFailedErrno + errno_text(errno));
        return -1;
    }
    return 0;
}

void TraceMgr::writeTrace(trace_rec_t rec) {
    timeval now;
    gettimeofday(&now, nullptr);
    if (checkLog() < 0) err_line(kCheckFailed);
    if (outfile == nullptr) return;
    const std::string line = format_trace_line(rec, now);
    fwrite(line.data(), 1, line.size(), outfile);
    fflush(outfile);
}
