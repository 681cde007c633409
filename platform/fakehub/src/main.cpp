// fakehubd: the fake hub that the client API's tests talk to (README.md).
//   fakehubd [-s scenario] [-c control-socket] [-l local-socket] [-t] [-B]
//            [-m max-message-bytes] [-S -r request-record -a request-script]
//            [-R NAME:ID]... [-D NAME]... [-G group-file]
// -R: the resource-manager side (README): connect to resource manager NAME
// when id ID announces itself; -D: also listen on "dcm.NAME"; -G: the
// command groups that the control channel's "rm-run" sends.
// -S: started by the subsystem controller as the socket subsystem "qvrmc";
// it then also takes the configuration requests (action 261) of the
// node-table library.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "dae/dae.h"
#include "hub.h"
#include "qv/coding.h"
#include "rmside.h"
#include "subsysctl/srcpkt.h"
#include "tables.h"

namespace {

fakehub::Hub* g_hub = nullptr;
std::string g_record, g_script;

void note(const std::string& line) { std::ofstream(g_record, std::ios::app) << line << std::endl; }

// How to answer a configuration request: the first word of the script
// file, "ok" when there is none.
std::string script() {
    std::ifstream in(g_script);
    std::string word;
    in >> word;
    return word.empty() ? "ok" : word;
}

// Writes down the request waiting on the channel before the library reads it.
void record_request(int fd) {
    char buf[4096];
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    const size_t at = sizeof(struct srchdr);
    if (got < static_cast<ssize_t>(at + 38)) return;
    const char* r = buf + at;
    if (qv::get_ne16(r + 2) < 256) return;  // the controller's own requests
    std::ostringstream line;
    line << "object=" << qv::get_ne16(r) << " action=" << qv::get_ne16(r + 2)
         << " code=" << qv::get_ne16(r + 4) << " arg=" << qv::get_ne16(r + 6)
         << " name=" << std::string(r + 8, strnlen(r + 8, 30))
         << " length=" << (got - static_cast<ssize_t>(at));
    if (got > static_cast<ssize_t>(at + 38))
        line << " text="
             << std::string(r + 38, strnlen(r + 38, static_cast<size_t>(got) - at - 38));
    note(line.str());
}

// A new table: "<table>.<suffix>" is read with the hub's own reader and, if
// sound, renamed over the table.  0 when taken or when there is nothing to
// take; otherwise the error number to answer.
int take_table(int code, const std::string& suffix) {
    // The suffix is the writer's process id: digits only, so that it can
    // neither leave the directory nor widen the pattern.
    const std::string table = fakehub::table_path(code);
    if (table.empty() || suffix.empty() ||
        suffix.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    glob_t g{};
    std::string temp;
    if (glob((table + "." + suffix).c_str(), 0, nullptr, &g) == 0 && g.gl_pathc == 1)
        temp = g.gl_pathv[0];
    globfree(&g);
    if (temp.empty()) return 0;
    const std::string target = temp.substr(0, temp.size() - suffix.size() - 1);
    // Only a regular file is read and renamed: a planted link is not followed.
    fakehub::Bytes file;
    const int fd = open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        note("table " + target + " refused: " + temp + " is no regular file");
        return 2;
    }
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        file.insert(file.end(), chunk, chunk + n);
    close(fd);
    std::string why;
    if (const int rc = fakehub::check_table(file, code, why)) {
        note("table " + target + " refused rc=" + std::to_string(rc) + " " + why);
        return 2;  // "cannot process the configuration request at this time"
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        note("table " + target + " not renamed: " + std::strerror(errno));
        return 2;
    }
    note("table " + target + " taken");
    return 0;
}

void stop_hub() {
    if (g_hub != nullptr) g_hub->stop();
}

int other_request(int action, int code, int, char* data, int len) {
    const std::string text =
        data != nullptr ? std::string(data, strnlen(data, static_cast<size_t>(len))) : "";
    std::string answer = script();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         answer == "hang" && std::chrono::steady_clock::now() < end; answer = script())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int rc = 0;
    if (answer == "ok" && action == 261) rc = take_table(code, text);
    if (answer != "ok")
        dae_error_printf("%s", answer.c_str());
    else if (rc != 0)
        dae_error_printf("%d", rc);
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: fakehubd [-s scenario] [-c control-socket] [-l local-socket] [-t] [-B]\n"
                 "                [-m max-message-bytes] [-S -r request-record -a request-script]\n"
                 "                [-R NAME:ID]... [-D NAME]... [-G group-file]\n");
}

}  // namespace

int main(int argc, char** argv) {
    fakehub::Options o;
    bool src = false, rm = false;
    fakehub::RmOptions ro;
    for (int c; (c = getopt(argc, argv, "s:c:l:tBm:Sr:a:R:D:G:")) != -1;) {
        switch (c) {
            case 'R': {
                const std::string v = optarg;
                const size_t colon = v.find(':');
                if (colon == std::string::npos || colon == 0) {
                    usage();
                    return 2;
                }
                ro.managers[static_cast<uint16_t>(std::atoi(v.c_str() + colon + 1))] =
                    v.substr(0, colon);
                rm = true;
                break;
            }
            case 'D':
                ro.dcm.push_back(optarg);
                rm = true;
                break;
            case 'G':
                ro.groups = optarg;
                rm = true;
                break;
            case 's':
                o.scenario = optarg;
                break;
            case 'c':
                o.control = optarg;
                break;
            case 'l':
                o.local = optarg;
                break;
            case 't':
                o.tcp = true;
                break;
            case 'B':
                o.big = true;
                break;
            case 'm':
                o.max_message = std::strtoull(optarg, nullptr, 0);
                break;
            case 'S':
                src = true;
                break;
            case 'r':
                g_record = optarg;
                break;
            case 'a':
                g_script = optarg;
                break;
            default:
                usage();
                return 2;
        }
    }
    if (optind != argc || (src && (g_record.empty() || g_script.empty()))) {
        usage();
        return 2;
    }
    fakehub::Scenario sc;
    std::string why;
    if (!o.scenario.empty() && !fakehub::load_scenario(o.scenario, sc, why)) {
        std::fprintf(stderr, "fakehubd: %s: %s\n", o.scenario.c_str(), why.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int src_fd = -1;
    if (src) {
        dae_req_sock_t h = {stop_hub, stop_hub, nullptr, nullptr,
                            nullptr,  nullptr,  nullptr, other_request};
        dae_init_SRC_sock(&src_fd, &h, 1);
        dae_parent_t mask = DAE_P_SRC;
        dae_error_detail_t d{};
        if (dae_init(&mask, &d) != 0 || src_fd < 0) {
            std::fprintf(stderr, "fakehubd: not started by the subsystem controller\n");
            return 3;
        }
    }
    std::unique_ptr<fakehub::RmSide> rmside;
    if (rm) {
        rmside = std::make_unique<fakehub::RmSide>(ro);
        if (!rmside->open(why)) {
            std::fprintf(stderr, "fakehubd: %s\n", why.c_str());
            return 3;
        }
        o.rm_control = [&rmside](const std::vector<std::string>& w) { return rmside->control(w); };
    }
    fakehub::Hub hub(o, sc);
    if (!hub.open(why)) {
        std::fprintf(stderr, "fakehubd: %s\n", why.c_str());
        return 3;
    }
    g_hub = &hub;
    struct sigaction sa {};
    sa.sa_handler = [](int) { stop_hub(); };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (src) note("ready");
    std::printf("fakehubd ready\n");
    std::fflush(stdout);
    hub.run(src_fd, [src_fd] {
        record_request(src_fd);
        dae_SRC_req();
    });
    g_hub = nullptr;
    if (rmside) rmside->stop();
    return 0;
}
