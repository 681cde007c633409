// rmstub: the smallest resource manager, on the default method tables.
//
//   rmstub NAME VERSION [--as-user UID] [--ready FILE --until FILE]
//          [--table FILE --calls FILE [--threads N]]
//
// Calls rm_init and prints "rm_init 0x<result>" and, on failure, "error:
// <message of the thread's error>".  With --ready/--until it then writes
// FILE (--ready), waits until the --until file exists, quiesces, repeats
// rm_term every 10 ms while the quiesce is incomplete and prints
// "rm_term 0x<result>"; without them it quiesces and terminates at once,
// printing nothing more.  Exit status 0 when every call succeeded.
//
// With --table it serves the hub on N dispatching threads (default 2): the
// classes, resources and values of the table answer (stub_table.h), and
// every method call is appended to the --calls file as it starts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgrlink/rm_api.h"
#include "nodeutil/cu_error.h"
#include "stub_table.h"

namespace {

void print_error() {
    cu_error_t* err = nullptr;
    if (cu_get_error_1(&err) != 0 || err == nullptr) return;
    char* text = nullptr;
    if (err->cu_error_id != 0 && cu_get_errmsg_1(err, &text) == 0 && text != nullptr) {
        std::printf("error: %s", text);
        cu_rel_errmsg_1(text);
    }
    cu_rel_error_1(err);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fds = rmstub::open_descriptors();
    if (argc < 3) {
        std::fprintf(stderr, "usage: rmstub NAME VERSION [--as-user UID] [--ready F --until F]\n");
        return 2;
    }
    std::setlocale(LC_ALL, "C.UTF-8");
    std::string ready, until, table, calls;
    int threads = 2;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--ready") ready = argv[i + 1];
        if (opt == "--until") until = argv[i + 1];
        if (opt == "--table") table = argv[i + 1];
        if (opt == "--calls") calls = argv[i + 1];
        if (opt == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
        if (opt == "--as-user" && seteuid(static_cast<uid_t>(std::atoi(argv[i + 1]))) != 0) {
            std::perror("seteuid");
            return 2;
        }
        // The leak checker of the sanitizer builds runs at exit and cannot
        // inspect a process of another effective user: become root again
        // first (handlers registered later run earlier).
        if (opt == "--as-user") std::atexit([] { (void)!seteuid(0); });
    }
    rm_RMCP_methods_t methods;
    rm_get_default_RMCP_methods(&methods);
    if (!table.empty()) {
        std::string why;
        if (calls.empty() || ready.empty() || !rmstub::load(table, calls, fds, &why)) {
            std::fprintf(stderr, "rmstub: %s\n",
                         why.empty() ? "--table needs --calls and --ready" : why.c_str());
            return 2;
        }
        rmstub::install(&methods);
    }
    rm_lib_token_t token = nullptr;
    static int handle;
    int rc = rm_init(argv[1], std::atoi(argv[2]), &handle, &methods, &token);
    std::printf("rm_init 0x%x\n", static_cast<unsigned>(rc));
    if (rc != 0) print_error();
    std::fflush(stdout);
    if (rc != 0) return 1;
    if (ready.empty()) {
        // Ended as a manager ends, so that nothing the library's threads
        // still hold (an asynchronous error of a server socket that could
        // not be made, say) is left to the process's exit.
        if ((rc = rm_quiesce(token)) == 0)
            while ((rc = rm_term(token)) == 0x1000006)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return rc == 0 ? 0 : 1;
    }

    std::vector<std::thread> dispatchers;
    if (!table.empty())
        for (int i = 0; i < threads; ++i)
            dispatchers.emplace_back([&methods, token] {
                while (methods.DispatchRequests(token, RM_DISPATCH_ASSIGN_THREAD) == 0) {
                }
            });
    if (FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    bool triggers = !table.empty();
    while (!exists(until)) {
        if (triggers) triggers = rmstub::send_triggered();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rc = rm_quiesce(token);
    if (rc != 0) std::printf("rm_quiesce 0x%x\n", static_cast<unsigned>(rc));
    while ((rc = rm_term(token)) == 0x1000006)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("rm_term 0x%x\n", static_cast<unsigned>(rc));
    for (auto& t : dispatchers) t.join();
    return rc == 0 ? 0 : 1;
}
