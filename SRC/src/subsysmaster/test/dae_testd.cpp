// A daemon for the controller tests, built on the daemon set-up library.
//   dae_testd OUTFILE [sock|msq|ignoreterm|notify|floodstop] [MASK]
// It records what happens to it, one line each, in OUTFILE.  "floodstop" is
// a socket subsystem without the library that answers a stop with continued
// replies, without end.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dae/dae.h"
#include "subsysctl/srcctl.h"

namespace {

std::string g_out;

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
    FILE* f = std::fopen(g_out.c_str(), "a");
    if (f == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

void stop_normal() {
    note("stop normal");
    exit(0);
}
void stop_forced() {
    note("stop forced");
    exit(0);
}
void trace_begin(int l) {
    note("trace on %d", l);
    dae_inform_printf("tracing now %d\n", l);
}
void trace_end() { note("trace off"); }
void refresh() { note("refresh"); }
void long_status() {
    dae_status_printf("%s\n", "extra status lines:");
    dae_margin_printf(10, "%s", "abcd");
    dae_status_printf("%s\n", "efghi");
    for (int i = 0; i < 85; ++i) dae_status_printf("line %d\n", i);
}
// Subsystem-defined requests; the data say what to write back.
int other(int action, int p1, int p2, char* data, int len) {
    note("other %d %d %d [%.*s]", action, p1, p2, len, data ? data : "");
    std::string d = data ? std::string(data, (size_t)len) : "";
    if (d == "inform200") dae_inform_puts(const_cast<char*>(std::string(200, 'i').c_str()));
    if (d == "percent") {
        dae_inform_printf("%d%%\n", 50);
        dae_error_printf("%d%%\n", 75);
    }
    if (d == "error200") dae_error_puts(const_cast<char*>(std::string(200, 'e').c_str()));
    if (d == "fail") {
        dae_error_puts(const_cast<char*>("something broke"));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_out = argv[1];
    std::string kind = argc > 2 ? argv[2] : "sock";
    if (kind == "notify") {
        std::string args;
        for (int i = 2; i < argc; ++i) args += std::string(i > 2 ? " " : "") + argv[i];
        note("notify %s", args.c_str());
        return 0;
    }
    if (kind == "ignoreterm" || kind == "pause") {
        // A signal subsystem that runs until the controller's stop signal
        // (or, ignoring it, until the forced one).
        if (kind == "ignoreterm") signal(SIGTERM, SIG_IGN);
        note("started %d", (int)getpid());
        for (;;) pause();
    }
    if (kind == "floodstop") {
        note("started %d", (int)getpid());
        char req[2048];
        for (;;) {
            ssize_t n = recv(0, req, sizeof req, 0);
            struct subreq sr {};
            if (n < (ssize_t)sizeof(struct srcreq)) continue;
            std::memcpy(&sr, req + sizeof(struct srchdr), sizeof sr);
            if (sr.action != SRC_ACT_STOP) continue;
            note("flooding");
            struct srchdr hdr;
            srcrrqs_r(req, &hdr);
            struct srcrep rep {};
            std::snprintf(rep.svrreply.rtnmsg, sizeof rep.svrreply.rtnmsg, "%s", "more");
            for (;;) {
                srcsrpy(&hdr, &rep, sizeof rep, SRC_CONTINUED);
                usleep(1000);
            }
        }
    }
    dae_req_sock_t h = {stop_normal, stop_forced, nullptr,     trace_begin,
                        trace_end,   refresh,     long_status, other};
    int fd = -1;
    if (kind == "msq")
        dae_init_SRC_msq(&fd, 0x51a7, 5, &h, 1);
    else
        dae_init_SRC_sock(&fd, &h, 1);
    dae_parent_t mask = argc > 3 ? std::atoi(argv[3]) : DAE_P_ALL;
    dae_error_detail_t d{};
    int rc = dae_init(&mask, &d);
    note("init rc=%d mode=%d err=%s pid=%d fd=%d", rc, rc == 0 ? mask : 0, d.dae_error_string,
         (int)getpid(), fd);
    if (rc != 0) return 3;
    if (fd < 0) return 0;  // no controller channel: nothing more to do
    for (;;) {
        if (kind == "msq" || fd < 0) {
            usleep(20000);
        } else {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(fd, &rd);
            if (select(fd + 1, &rd, nullptr, nullptr, nullptr) <= 0) continue;
        }
        dae_SRC_req();
    }
}
