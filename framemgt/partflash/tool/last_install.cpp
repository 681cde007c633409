// The frame microcode last-install record: "Version Last-Installed", then
// one line per version, "<hex> MM/DD/YYYY hh:mm:ss" in local time, the
// newest last.  The new record is written to a private temporary file in
// the record's own directory and renamed over the record, so that a reader
// sees the old record or the new one whole and no fixed name in a shared
// directory is ever opened; the directory is synced after the rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

#include "UCode.h"
#include "frameucode/frame_trace.h"
#include "frameucode/regular_file.h"
#include "frameucode/ucode_globals.h"
#include "jotter/trace_rec.h"
#include "partflash_texts.h"

namespace {

#define LI_TRACE(level, ...)                                                                \
    frame_trace(pftext::kAppl, pftext::kVersion, trace_mtms.c_str(), source_name(__FILE__), \
                __LINE__, level, 1, nullptr, 0, __VA_ARGS__)

constexpr const char* kHeader = "Version Last-Installed\n";

bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// The largest record: a line for each of the 65536 versions.
constexpr size_t kMaxRecord = size_t{2} << 20;

// The entries of the record but the version's, in their order; an entry
// that cannot be read ends the reading.  The record is read without
// waiting and bounded: a pipe at its name held the program (after a
// frame's installation) for good, a device such as /dev/zero grew it
// without end.  What is not a record is written anew.
std::string other_entries(uint16_t version) {
    std::string out, text;
    const FileRead r = read_regular_file(UCode::RECORD_FILE, kMaxRecord, 0, text);
    if (r != FileRead::Ok) {
        if (r != FileRead::NoFile)
            LI_TRACE(CONFIG_ERR, pftext::kRecordNotRead, static_cast<unsigned>(version),
                     r == FileRead::NotRegular ? "not a regular file"
                     : r == FileRead::TooLarge ? "more than 2 MiB"
                                               : "not readable",
                     UCode::RECORD_FILE);
        return out;
    }
    std::istringstream in(text);
    std::string word;
    in >> word >> word;  // the header
    for (;;) {
        unsigned short v = 0;
        std::string date, time;
        if (!(in >> std::hex >> v >> date >> time)) break;
        if (v == version) continue;
        char b[16];
        snprintf(b, sizeof b, "%x ", v);
        out += b + date + " " + time + "\n";
    }
    return out;
}

}  // namespace

void UCode::modifyLastInstallDate(int version) {
    const auto ver = static_cast<uint16_t>(version);
    const unsigned v = static_cast<unsigned>(version);
    const std::string name = std::string(RECORD_DIR) + "/last_installed.XXXXXX";
    std::string tmp = name;
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        LI_TRACE(CONFIG_ERR, pftext::kRecordOpen, v, name.c_str());
        return;
    }
    // The record's mode: 0664 less the umask (mkstemp makes it 0600).
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0664 & ~mask);

    std::string text = std::string(kHeader) + other_entries(ver);
    const time_t now = time(nullptr);
    tm local{};
    bool ok = now != static_cast<time_t>(-1) && localtime_r(&now, &local) != nullptr;
    if (ok) {
        char line[64];
        snprintf(line, sizeof line, "%x %02d/%02d/%04d %02d:%02d:%02d\n", ver, local.tm_mon + 1,
                 local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
        text += line;
        ok = write_all(fd, text) && fsync(fd) == 0;
        if (!ok) LI_TRACE(CONFIG_ERR, pftext::kRecordWrite, v, tmp.c_str(), errno);
    }
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), RECORD_FILE) != 0) {
        LI_TRACE(TRACE_NOTIFY, pftext::kRecordMove, v);
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return;
    }
    // The rename itself reaches the disk with the directory.
    const int dir = open(RECORD_DIR, O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}
