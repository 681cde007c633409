// The agent's properties file, read and rewritten only as the agent user.
// A line is cut at its first "=" into key and value; keys compare without
// regard to case.  Lines are read whole, so a long line or a value holding
// "=" is written back as it was read.  A rewrite holds the file's lock, as
// an inittab edit does.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "agent_texts.h"
#include "agentutil.h"
#include "files.h"

namespace callhome {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of the file: its key and, when it has an "=", its value.
struct Line {
    std::string key;
    std::string value;
    bool has_value = false;
};

Line parse(const std::string& raw) {
    Line l;
    size_t eq = raw.find('=');
    if (eq == std::string::npos) {
        l.key = raw;
    } else {
        l.key = raw.substr(0, eq);
        l.value = raw.substr(eq + 1);
        l.has_value = true;
        strip_spaces(l.value);
    }
    strip_spaces(l.key);
    return l;
}

// Calls `fn` with each line of the text, its newline included.
template <typename Fn>
void each_line(const std::string& text, Fn fn) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        fn(text.substr(at, end - at));
        at = end;
    }
}

}  // namespace

void strip_spaces(std::string& text) {
    size_t b = 0;
    while (b < text.size() && is_blank(text[b])) ++b;
    text.erase(0, b);
    size_t e = text.size();
    while (e > 0 && is_blank(text[e - 1])) --e;
    text.resize(e);
    if (!text.empty() && text.back() == '\n') text.pop_back();
}

std::string props_set(const std::string& text, const std::string& key, const std::string& value) {
    std::string out;
    bool found = false;
    each_line(text, [&](const std::string& raw) {
        Line l = parse(raw);
        if (strcasecmp(l.key.c_str(), key.c_str()) == 0) {
            l.value = value;
            l.has_value = true;
            found = true;
        }
        out += l.has_value ? l.key + "=" + l.value + "\n" : l.key + "\n";
    });
    if (!found) out += key + "=" + value + "\n";
    return out;
}

std::string props_get(const std::string& text, const std::string& key) {
    std::string value;
    each_line(text, [&](const std::string& raw) {
        Line l = parse(raw);
        if (strcasecmp(l.key.c_str(), key.c_str()) == 0) value = l.value;
    });
    return value;
}

std::optional<std::string> prop_manage(const char* path, const char* key, const char* value) {
    std::string result;
    int rc = as_agent(
        [&](int out) {
            // A rewrite is made from the text read under the same lock: two
            // runs at once each rewrote the file from what they had read,
            // and the later one dropped what the other had written.
            std::optional<files::EditLock> lock;
            if (value != nullptr) {
                lock.emplace(path);
                if (!lock->held()) {
                    std::perror(lock->name().c_str());
                    return 1;
                }
            }
            int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            std::string text;
            struct stat st {};
            if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) errno = EINVAL;
            if (fd < 0 || !S_ISREG(st.st_mode) || !files::read_all(fd, text)) {
                std::perror(path);
                return 1;
            }
            close(fd);
            std::string answer;
            if (value != nullptr) {
                answer = value;
                strip_spaces(answer);
                if (!files::replace(path, props_set(text, key, answer), st, false)) return 1;
            } else {
                answer = props_get(text, key);
            }
            return files::write_all(out, answer) ? 0 : 1;
        },
        &result);
    if (rc != 0) return std::nullopt;
    return result;
}

int check_propfile() {
    int rc = as_agent([](int) {
        int fd = open(path::kPropFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            std::perror(path::kPropFile);
            return 5;
        }
        off_t end = lseek(fd, 0, SEEK_END);
        close(fd);
        if (end < 0) return 6;
        return end == 0 ? 7 : 0;
    });
    return rc < 0 ? 5 : rc;
}

int file_exist(const char* path) {
    int rc = as_agent([path](int) {
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return 1;
        close(fd);
        return 0;
    });
    return rc == 0 ? 0 : 1;
}

}  // namespace callhome
