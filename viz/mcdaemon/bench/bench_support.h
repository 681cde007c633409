// What the hub's benchmark programs share: paths, the raw UNIX echo of
// the landed fakehub_echo, and the test classes' database.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_parts.h"
#include "qv/coding.h"

namespace mcdbench {

using Clock = std::chrono::steady_clock;

// Resolves links first, so the programs beside the real file are found: /a/bin/x gives /a/bin. A
// bare name that cannot be resolved gives the current directory.
inline std::string dir_of(const char* argv0) {
    char real[4096];
    std::string s(realpath(argv0, real) ? real : argv0);
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

// The stream is closed before chmod, which sets the mode exactly, whatever the umask.
inline void write_file(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline double per_second(int n, Clock::duration d) {
    return n / std::chrono::duration<double>(d).count();
}

// Tries for up to about 30 seconds, 600 times 50 ms, since the server may still be starting.
inline int echo_connect(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    for (int i = 0; i < 600 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i)
        usleep(50000);
    return fd;
}

// A stream socket may move fewer bytes than asked, so this goes on until all n are through. An
// interrupted call is repeated; an error or the peer's close gives false.
inline bool all(int fd, void* p, size_t n, bool out) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = out ? write(fd, c, n) : read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The echo is read back over the message itself, so the same buffer serves the next round.
inline bool echo_round_trip(int fd, std::vector<uint8_t>& m) {
    return all(fd, m.data(), m.size(), true) && all(fd, m.data(), m.size(), false);
}

// The first four bytes hold the length of the whole message, these four included. The size must be
// at least 6, as byte 5 is set too.
inline std::vector<uint8_t> echo_message(size_t size) {
    std::vector<uint8_t> m(size, 0);
    qv::put_le32(m.data(), static_cast<uint32_t>(size));
    m[5] = 2;
    return m;
}

inline double echo_round_trips(const char* path, size_t size, int n) {
    int fd = echo_connect(path);
    std::vector<uint8_t> m = echo_message(size);
    // The clock starts after connecting, so the wait for the server does not count.
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) echo_round_trip(fd, m);
    double rate = per_second(n, Clock::now() - t0);
    close(fd);
    return rate;
}

// The test classes' database, as the hub's tests assemble it.
inline void assemble_cdb(const std::string& bin) {
    const std::string src = QV_SOURCE_DIR "/viz/mcdaemon/test/classes";
    std::system("rm -rf /var/qv/cdefs && mkdir -p /var/qv/cdefs /var/qv/IW/cfg");
    // These definitions must be in place before classdbgen runs, which takes that directory as its
    // input.
    for (const char* d : {"FakeRM.desc", "samplerm.desc"})
        std::system((bin + "/cdbfixture --cdef " + src + "/" + d + " /var/qv/cdefs").c_str());
    std::system(("VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/cdefs "
                 "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/IW/cfg "
                 "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb " +
                 bin + "/classdbgen " + src + "/class_ids > /dev/null")
                    .c_str());
    get_CDB_version_from_CDB();
    if (read_reloc_cdb() != 0) {
        std::fprintf(stderr, "no class database\n");
        std::exit(1);
    }
}

}  // namespace mcdbench
