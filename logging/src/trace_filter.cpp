/*
 * Decides whether a trace record passes, judged by settings held as key=value lines in a
 * configuration file. open_config_file and read_config_text fetch the text, apply_config_line
 * turns one line into a setting, and the record_passes overloads let a record through when its
 * level reaches the threshold or its application name equals the configured one. trace_wanted
 * makes the same test for a bare level and name, through one ClientFilter that all threads of the
 * process share and that rereads the file when it changes.
 */
#include "jotter/trace_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>

namespace {

struct LevelName {
    const char* name;
    int value;
};
constexpr LevelName kLevels[] = {
    {"TRACE_NOTIFY", 1}, {"STATUS_REPORT", 2}, {"COMMENTS", 4},      {"WARNING", 8},
    {"USER_ERR", 16},    {"CONFIG_ERR", 32},   {"SOFTWARE_ERR", 64}, {"HARDWARE_ERR", 128},
};

// The whole string must be a number that fits an int: "12k" stops at the k and fails. On failure
// out keeps its value, so a bad setting leaves the earlier one standing.
bool parse_int(const std::string& v, int& out) {
    if (v.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return false;
    out = static_cast<int>(n);
    return true;
}

}  // namespace

int open_config_file() {
    // With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer;
    // read_config_text then refuses it as not regular.
    return ::open(TRACE_CONFIG_FILE, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

ConfigText read_config_text(int fd, std::string& text) {
    text.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ConfigText::kFailed;
    if (!S_ISREG(st.st_mode)) return ConfigText::kNotRegular;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return ConfigText::kRead;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ConfigText::kFailed;
        }
        text.append(buf, static_cast<size_t>(n));
        // The limit is checked on the bytes read, not on st_size, so a file that grows during the
        // read is bounded too.
        if (text.size() > TRACE_CONFIG_MAX_BYTES) {
            text.clear();
            return ConfigText::kTooLarge;
        }
    }
}

void apply_config_line(const std::string& raw, JotterdSettings& s) {
    // Only the first 127 characters count. Blanks are not trimmed: "detail_level = WARNING"
    // matches no key, while "detail_level=WARNING" sets the level to 8, which passes 8 and above.
    std::string line = raw.substr(0, 127);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (value.empty()) return;
    if (key == "detail_level") {
        for (const auto& l : kLevels)
            if (value == l.name) s.level = l.value;
    } else if (key == "appl_name") {
        s.appl = value;
    } else if (key == "byte_limit") {
        int n;
        if (parse_int(value, n)) s.byte_limit = n;
    }
}

bool record_passes(unsigned level, const char* appl, size_t appl_len, const JotterdSettings& s) {
    return (appl_len == s.appl.size() && std::memcmp(appl, s.appl.data(), appl_len) == 0) ||
           level >= static_cast<unsigned>(s.level);
}

bool record_passes(const trace_rec_t& rec, const JotterdSettings& s) {
    // The level first: a record it lets through needs no look at its name
    // (the name's length was a tenth of the writer's time with short
    // records).
    if (rec.detail_level >= static_cast<unsigned>(s.level)) return true;
    // The name may fill its field without a terminating zero, so the scan stops at the field's
    // width.
    return record_passes(rec.detail_level, rec.appl_name,
                         strnlen(rec.appl_name, sizeof rec.appl_name), s);
}

bool record_passes(unsigned level, const char* appl, const JotterdSettings& s) {
    // Compared as the record's field would hold it: cut to its width.
    return record_passes(level, appl, strnlen(appl, sizeof(trace_rec_t::appl_name) - 1), s);
}

namespace {

// The settings a client filters by, read again once a second when the
// file changed.
class ClientFilter {
  public:
    bool wanted(unsigned level, const char* appl) {
        refresh();
        // The atomic copy of the threshold spares most-severe records the lock; settings_ holds a
        // string that refresh may replace, so comparing names needs it.
        if (level >= static_cast<unsigned>(level_.load(std::memory_order_relaxed))) return true;
        std::lock_guard<std::mutex> g(m_);
        return record_passes(level, appl, settings_);
    }

  private:
    static long long now_ms() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    void refresh() {
        const long long now = now_ms();
        if (now < next_ms_.load(std::memory_order_relaxed)) return;
        // One thread does the reading; the others go on with the current settings rather than wait
        // for file access.
        std::unique_lock<std::mutex> g(m_, std::try_to_lock);
        if (!g.owns_lock()) return;
        // Set before the file is touched, so every outcome below, early returns included, waits a
        // second for the next look.
        next_ms_.store(now + 1000, std::memory_order_relaxed);
        struct stat st {};
        const bool present = ::stat(TRACE_CONFIG_FILE, &st) == 0;
        if (present && st.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
            st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec && st.st_ino == seen_.st_ino &&
            st.st_size == seen_.st_size)
            return;
        // Starts from the defaults, so a key removed from the file loses its old value.
        JotterdSettings s;
        // Noted before reading: a refused file is not opened again until it changes.
        seen_ = st;
        if (present) {
            // As the daemon does: a file refused keeps the settings read
            // before, one that cannot be read counts as missing.
            std::string text;
            const int fd = open_config_file();
            const ConfigText read = fd < 0 ? ConfigText::kFailed : read_config_text(fd, text);
            if (fd >= 0) ::close(fd);
            if (read == ConfigText::kNotRegular || read == ConfigText::kTooLarge) return;
            // Forgets the file's identity so that the next look tries it again even if unchanged.
            if (read == ConfigText::kFailed) seen_ = {};
            std::istringstream in(text);
            std::string line;
            while (std::getline(in, line)) apply_config_line(line, s);
        }
        settings_ = s;
        level_.store(s.level, std::memory_order_relaxed);
    }

    std::mutex m_;
    std::atomic<long long> next_ms_{0};
    std::atomic<int> level_{1};
    JotterdSettings settings_;
    struct stat seen_ {};
};

}  // namespace

bool trace_wanted(unsigned level, const char* appl) {
    static ClientFilter* filter = new ClientFilter;  // used until the very end
    return filter->wanted(level, appl);
}
