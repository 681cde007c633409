// What the three data collectors share: their command lines, the managed
// system's texts (which name files root reads and reach the commands root
// runs), the inventory files, and the VPD checksum.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent_texts.h"
#include "agentutil.h"
#include "files.h"

namespace callhome {

namespace {

[[noreturn]] void usage(const char* text) {
    std::fputs(text, stderr);
    std::exit(1);
}

bool listed(const std::vector<std::string>& words, const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

// A word in both lists would count as a flag, since flags are looked up first. Only the option
// word is lower-cased; its value keeps the caller's case.
std::vector<Option> read_options(int argc, char** argv, const std::vector<std::string>& flags,
                                 const std::vector<std::string>& valued, const char* usage_text) {
    std::vector<Option> opts;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        std::transform(w.begin(), w.end(), w.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (listed(flags, w)) {
            opts.push_back({w, ""});
        } else if (listed(valued, w) && i + 1 < argc) {
            // The value is taken whatever it looks like: "-t -m" gives the word "-t" the value
            // "-m", and "-m" is not read again as an option.
            opts.push_back({w, argv[++i]});
        } else {
            usage(usage_text);
        }
    }
    return opts;
}

// A value of 15 characters passes and one of 16 ends the program. An empty value passes here, so
// check_arguments tests for that itself.
void check_value(const std::string& value, const char* usage_text) {
    if (value.find('/') != std::string::npos || value.size() > 15) usage(usage_text);
}

void check_arguments(const std::string& type, const std::string& model, const std::string& serial,
                     const char* usage_text) {
    for (const std::string* v : {&type, &model, &serial}) {
        if (v->empty()) usage(usage_text);
        check_value(*v, usage_text);
    }
}

std::string system_id(const std::string& type, const std::string& model,
                      const std::string& serial) {
    return type + "-" + model + "_" + serial;
}

int open_inventory(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat below
    // then turns it away. O_NOFOLLOW covers only the last component of the path.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after the close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Takes over the descriptor: it is closed on success and on failure alike.
int copy_out(int fd) {
    // The copy goes straight to descriptor 1, so text still in the stdio buffer must leave first
    // to keep its place in the output.
    std::fflush(stdout);
    char buf[65536];
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = 1;
            break;
        }
        if (!files::write_all(1, std::string(buf, static_cast<size_t>(n)))) {
            rc = 1;
            break;
        }
    }
    close(fd);
    return rc;
}

VpdSum vpd_sum(int fd, size_t chunk) {
    // Each line is summed as it comes; a line found to hold "*N2 " takes the
    // sum back to where the line began, so a file of any size takes no
    // memory beyond one chunk.
    static constexpr char kMark[] = "*N2 ";
    // `kept` is the state after the last accepted line, `cur` also counts the line being read.
    VpdSum kept, cur;
    // The match state lives outside the read loop, so a mark split between two chunks is still
    // found.
    bool marked = false;
    int matched = 0;
    auto add = [&cur](unsigned char b) {
        // Rotates the 16-bit sum right by one, then adds the byte: for "a\n", 97 becomes 48 +
        // 32768 + 10 = 32826.
        cur.sum = ((cur.sum >> 1) + ((cur.sum & 1) << 15) + b) & 0xffff;
        ++cur.bytes;
    };
    // A read of zero bytes would look like the end of the file, hence at least 1.
    std::vector<unsigned char> buf(chunk == 0 ? 1 : chunk);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            unsigned char b = buf[static_cast<size_t>(i)];
            add(b);
            if (b == '\n') {
                if (marked) {
                    cur = kept;
                } else {
                    kept = cur;
                }
                marked = false;
                matched = 0;
                continue;
            }
            if (b == static_cast<unsigned char>(kMark[matched])) {
                if (++matched == 4) {
                    marked = true;
                    matched = 0;
                }
            } else {
                // A failed match may itself begin the mark: in "**N2 " the second "*" starts it
                // afresh.
                matched = b == '*' ? 1 : 0;
            }
        }
    }
    // Differing byte counts mean a last line without a newline; an empty file adds nothing and
    // stays at 0 and 0.
    if (cur.bytes != kept.bytes && !marked) {
        add('\n');  // the last line gets its newline
        kept = cur;
    }
    return kept;
}

}  // namespace callhome
