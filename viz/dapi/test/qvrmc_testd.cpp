// The DIZ avorez as the node-table tests need it: a socket subsystem "qvrmc"
// that takes configuration requests (action 261).
//   qvrmc_testd RECORD SCRIPT
// Each request is appended to RECORD as one line, its fields as they came:
//   object=17 action=261 code=0 arg=0 name=qvrmc length=43 text=1234
// SCRIPT (read at every request) says how to answer: "ok" (or no file) puts
// a new table in place by renaming the writer's temporary file over it and
// answers success; a number answers an error reply with that text; "hang"
// answers only once the script says something else.
#include <glob.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "dae/dae.h"
#include "qv/coding.h"
#include "subsysctl/srcpkt.h"

namespace {

std::string g_record, g_script;

std::string script() {
    std::ifstream in(g_script);
    std::string word;
    in >> word;
    return word.empty() ? "ok" : word;
}

const char* const kTables[] = {"/var/qv/cfg/qvrmc.mntbl", "/var/qv/cfg/qvrmc.ngntbl",
                               "/var/qv/cfg/qvrmc.mcptbl", "/var/qv/*/cfg/qvrmc.srcntbl"};

// Renames "<table>.<suffix>" over the table, as the daemon takes a new one.
void take_table(int code, const std::string& suffix) {
    if (code < 0 || code > 3 || suffix.empty() || suffix.find('/') != std::string::npos) return;
    glob_t g{};
    if (glob((std::string(kTables[code]) + "." + suffix).c_str(), 0, nullptr, &g) == 0 &&
        g.gl_pathc == 1) {
        std::string temp = g.gl_pathv[0];
        std::rename(temp.c_str(), temp.substr(0, temp.size() - suffix.size() - 1).c_str());
    }
    globfree(&g);
}

// Writes down the request waiting on the channel before the library reads it.
void record(int fd) {
    char buf[4096];
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    const size_t at = sizeof(struct srchdr);
    if (got < (ssize_t)(at + 38)) return;
    const char* r = buf + at;
    if (qv::get_ne16(r + 2) < 256) return;  // the controller's own requests
    std::ostringstream line;
    line << "object=" << qv::get_ne16(r) << " action=" << qv::get_ne16(r + 2)
         << " code=" << qv::get_ne16(r + 4) << " arg=" << qv::get_ne16(r + 6)
         << " name=" << std::string(r + 8, strnlen(r + 8, 30)) << " length=" << (got - (ssize_t)at);
    if (got > (ssize_t)(at + 38))
        line << " text=" << std::string(r + 38, strnlen(r + 38, (size_t)got - at - 38));
    std::ofstream(g_record, std::ios::app) << line.str() << std::endl;
}

void stop() { std::exit(0); }

int other(int action, int code, int, char* data, int len) {
    const std::string text = data != nullptr ? std::string(data, strnlen(data, (size_t)len)) : "";
    std::string answer = script();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         answer == "hang" && std::chrono::steady_clock::now() < end; answer = script())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (answer == "ok") {
        if (action == 261) take_table(code, text);
    } else {
        dae_error_printf("%s", answer.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    g_record = argv[1];
    g_script = argv[2];
    dae_req_sock_t h = {stop, stop, nullptr, nullptr, nullptr, nullptr, nullptr, other};
    int fd = -1;
    dae_init_SRC_sock(&fd, &h, 1);
    dae_parent_t mask = DAE_P_SRC;
    dae_error_detail_t d{};
    if (dae_init(&mask, &d) != 0 || fd < 0) return 3;
    std::ofstream(g_record, std::ios::app) << "ready" << std::endl;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        if (select(fd + 1, &rd, nullptr, nullptr, nullptr) <= 0) continue;
        record(fd);
        dae_SRC_req();
    }
}
