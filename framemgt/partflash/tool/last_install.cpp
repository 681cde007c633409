// The frame microcode last-install record: "Version Last-Installed", then
// one line per version, "<hex> MM/DD/YYYY hh:mm:ss" in local time, the
// newest last.  The new record is written to a private temporary file in
// the record's own directory and renamed over the record, so that a reader
// sees the old record or the new one whole and no fixed name in a shared
// directory is ever opened; the directory is synced after the rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>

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

struct Entry {
    uint16_t version = 0;
    std::string date, time;
};

// Whether `word` has the digits of `form` ('9') and its other characters.
bool shaped(const std::string& word, const char* form) {
    if (word.size() != strlen(form)) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (form[i] == '9' ? !isdigit(static_cast<unsigned char>(word[i])) : word[i] != form[i])
            return false;
    return true;
}

// One line of the record: a version of at most four hexadecimal digits
// (an "0x" before them taken, as a hexadecimal stream takes it), the date
// "MM/DD/YYYY" and the time "hh:mm:ss", blank-separated, nothing else.
// Read as words across lines, a line that lacked its time took the next
// line's version as its time and turned the rest of the record into
// entries of versions never installed.
bool read_entry(const std::string& line, Entry& e) {
    std::istringstream in(line);
    std::string ver, extra;
    if (!(in >> ver >> e.date >> e.time) || (in >> extra)) return false;
    if (ver.size() > 2 && ver[0] == '0' && (ver[1] == 'x' || ver[1] == 'X')) ver.erase(0, 2);
    if (ver.empty() || ver.size() > 4 ||
        ver.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    e.version = static_cast<uint16_t>(std::stoul(ver, nullptr, 16));
    return shaped(e.date, "99/99/9999") && shaped(e.time, "99:99:99");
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
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Entry e;
        const bool read = read_entry(line, e);
        // The first line is the header, unless it is an entry itself.
        if (std::exchange(first, false) && !read) continue;
        if (!read) break;
        if (e.version == version) continue;
        char b[16];
        snprintf(b, sizeof b, "%x ", e.version);
        out += b + e.date + " " + e.time + "\n";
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
