// swnetcli_bench: `swnetcli dump -l` of 100, 1,000 and 2,340 links (the most
// the 16-bit length describes) from the fake port-9293 server, without and
// with jotterd taking the traces: wall time per run and per record, and system
// calls per record, next to the limit, a plain loopback TCP client (this
// program run again as a child) that makes the same request and reads the
// same answer bytes.  The ratio swnetcli / plain client comes last.
//
// Run it in the sandbox: tools/sandbox build/bin/swnetcli_bench [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "fake_ext_server.h"

namespace {

constexpr const char* SWNETCLI = QV_BIN_DIR "/swnetcli";

// The plain client: one request of code 225, the answer read whole, written
// to standard output as it came.
int plain_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9293);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 50;
    uint8_t head[70] = {};
    head[66] = 225;
    if (::write(fd, head, sizeof head) != ssize_t(sizeof head)) return 50;
    std::vector<uint8_t> in(70 + 65535);
    size_t got = 0, want = 70;
    while (got < want) {
        ssize_t r = ::read(fd, in.data() + got, in.size() - got);
        if (r <= 0) return 50;
        got += size_t(r);
        if (want == 70 && got >= 70) want = 70 + size_t(in[46] | in[47] << 8);
    }
    (void)!::write(1, in.data() + 70, want - 70);
    ::close(fd);
    return 0;
}

pid_t spawn(const std::vector<std::string>& args, bool traced) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Wall time of one run, in microseconds.
double timed_run(const std::vector<std::string>& args) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn(args, false);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "a run failed: %d\n", st);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The system calls of one run, counted through ptrace (from the first
// instruction after exec); -1 when the process cannot be traced here.
long syscalls(const std::vector<std::string>& args) {
    pid_t pid = spawn(args, true);
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return -1;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    long stops = 0;
    int sig = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(sig))) != 0)
            return -1;
        if (::waitpid(pid, &st, 0) != pid) return -1;
        if (WIFEXITED(st) || WIFSIGNALED(st)) break;
        sig = 0;
        if (WSTOPSIG(st) == (SIGTRAP | 0x80))
            ++stops;
        else
            sig = WSTOPSIG(st);
    }
    return (stops + 1) / 2;  // an entry and an exit stop each; exit_group has no exit stop
}

struct Figures {
    double us_per_run;
    long calls;
};

Figures measure(const std::vector<std::string>& args, int runs) {
    timed_run(args);  // warm the caches
    double total = 0;
    for (int i = 0; i < runs; ++i) total += timed_run(args);
    return {total / runs, syscalls(args)};
}

void row(const char* who, unsigned n, const Figures& f) {
    std::printf("%-22s %6u links  %9.1f us/run  %7.3f us/record  %6ld calls  %7.3f calls/record\n",
                who, n, f.us_per_run, f.us_per_run / n, f.calls, double(f.calls) / n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--plain") == 0) return plain_client();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    if (std::getenv("QV_SANDBOX") == nullptr)
        std::fprintf(stderr, "note: not in the sandbox; port 9293 and 5555 must be free\n");

    fakeext::Server server({"127.0.0.1"});
    std::string why;
    if (!server.start(&why)) {
        std::fprintf(stderr, "swnetcli_bench: %s\n", why.c_str());
        return 1;
    }
    std::string self = "/proc/self/exe";
    char path[4096];
    ssize_t len = ::readlink(self.c_str(), path, sizeof path - 1);
    if (len > 0) self.assign(path, size_t(len));

    double ratio = 0, ratio_traced = 0;
    for (unsigned n : {100u, 1000u, 2340u}) {
        std::vector<uint8_t> links;
        for (unsigned i = 0; i < n; ++i) {
            auto r = fakeext::link(fakeext::loc(1 + i % 4000, 1 + i % 16, i % 8), i % 8,
                                   fakeext::loc(2 + i % 4000, 2 + i % 16, (i + 1) % 8), (i + 3) % 8,
                                   uint8_t(i), 7, i);
            links.insert(links.end(), r.begin(), r.end());
        }
        server.on(225, fakeext::bytes(links));
        const Figures plain = measure({self, "--plain"}, runs);
        const Figures bare = measure({SWNETCLI, "dump", "-l"}, runs);
        Figures traced{};
        {
            qvtest::Jotterd jotterd;
            traced = measure({SWNETCLI, "dump", "-l"}, runs);
        }
        row("plain client", n, plain);
        row("swnetcli", n, bare);
        row("swnetcli with jotterd", n, traced);
        ratio = bare.us_per_run / plain.us_per_run;
        ratio_traced = traced.us_per_run / plain.us_per_run;
        server.clear();
    }
    std::printf("ratio swnetcli / plain client, 2,340 links: %.2f (with jotterd %.2f)\n", ratio,
                ratio_traced);
    return 0;
}
