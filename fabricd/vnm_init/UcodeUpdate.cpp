#include "vnm/UcodeUpdate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "init_texts.h"

namespace {

// One lock for every reader and writer of the file in the process.
std::recursive_mutex& file_lock() {
    static std::recursive_mutex m;
    return m;
}

// The lines a read skipped, reported once the lock is given back (a trace
// record may wait on a slow trace daemon, and the list's other users on it).
using Skipped = std::vector<std::string>;

void report(const Skipped& skipped) {
    if (UcodeUpdate::trace == nullptr) return;
    for (const std::string& text : skipped) UcodeUpdate::trace(text.c_str());
}

int read_unlocked(std::list<ucodeInfo>& out, Skipped& skipped) {
    std::ifstream in(UcodeUpdate::UCODE_FILE);
    if (!in) return -1;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        std::istringstream fields(line);
        ucodeInfo e;
        if (!(fields >> e.frame >> e.cage)) break;  // a non-numeric entry ends the list
        fields >> e.timestamp;
        if (!UcodeUpdate::validLevel(e.timestamp)) {
            char text[256];
            std::snprintf(text, sizeof text, ucode_text::BAD_LINE, n, UcodeUpdate::UCODE_FILE,
                          e.timestamp.substr(0, 64).c_str());
            skipped.push_back(text);
            continue;
        }
        out.push_back(e);
    }
    return 0;
}

int write_unlocked(const std::list<ucodeInfo>& entries) {
    for (const ucodeInfo& e : entries)
        if (!UcodeUpdate::validLevel(e.timestamp)) return -1;
    std::string tmp = std::string(UcodeUpdate::UCODE_FILE) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) return -1;
    std::string text;
    for (const ucodeInfo& e : entries) {
        char line[96];
        std::snprintf(line, sizeof line, "%d %d %s\n", e.frame, e.cage, e.timestamp.c_str());
        text += line;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return -1;
        }
        done += size_t(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 ||
        ::rename(tmp.c_str(), UcodeUpdate::UCODE_FILE) != 0) {
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int update_unlocked(int frame, int cage, Skipped& skipped) {
    std::list<ucodeInfo> entries;
    if (read_unlocked(entries, skipped) != 0) return -1;
    const size_t before = entries.size();
    entries.remove_if([&](const ucodeInfo& e) { return e.frame == frame && e.cage == cage; });
    if (entries.empty()) return ::unlink(UcodeUpdate::UCODE_FILE) == 0 || errno == ENOENT ? 0 : -1;
    // Nothing of the CEC's: the file stays as it is.
    if (entries.size() == before) return 0;
    return write_unlocked(entries);
}

}  // namespace

void (*UcodeUpdate::trace)(const char*) = nullptr;

UcodeUpdate::UcodeUpdate() = default;

bool UcodeUpdate::validLevel(const std::string& level) {
    if (level.empty() || level.size() > 63 || level.find("..") != std::string::npos) return false;
    for (char c : level) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

int UcodeUpdate::ucodeRead(std::list<ucodeInfo>& out) {
    Skipped skipped;
    int rc;
    {
        std::lock_guard<std::recursive_mutex> g(file_lock());
        rc = read_unlocked(out, skipped);
    }
    report(skipped);
    return rc;
}

int UcodeUpdate::ucodeEdit(const std::function<bool(std::list<ucodeInfo>& entries)>& edit) {
    Skipped skipped;
    int rc = 1;
    {
        std::lock_guard<std::recursive_mutex> g(file_lock());
        std::list<ucodeInfo> entries;
        read_unlocked(entries, skipped);
        if (edit(entries)) rc = write_unlocked(entries);
    }
    report(skipped);
    return rc;
}

int UcodeUpdate::ucodeWrite(std::list<ucodeInfo> entries) {
    std::lock_guard<std::recursive_mutex> g(file_lock());
    return write_unlocked(entries);
}

int UcodeUpdate::ucodeUpdate(int frame, int cage) {
    Skipped skipped;
    int rc;
    {
        std::lock_guard<std::recursive_mutex> g(file_lock());
        rc = update_unlocked(frame, cage, skipped);
    }
    report(skipped);
    return rc;
}

void UcodeUpdate::removeUcodeFile() {
    std::lock_guard<std::recursive_mutex> g(file_lock());
    ::unlink(UCODE_FILE);
}
