/*
 * Runs the hub in a forked child and lets the calling benchmark start and stop it. The start
 * writes the manager's definition, the security files and the stub's table, forks, and then polls
 * the client socket until a connection succeeds. The child does the start-up steps, turns the
 * control loop until it ends, and reaps its manager. Parent and child share no memory after the
 * fork; they work through the fixed paths, the "until" file and SIGTERM.
 */
#include "bench_hub.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "bench_support.h"

namespace mcdbench {

namespace {

constexpr char kClientSocket[] = "/var/qv/IW/soc/mc/clsrv";

// Probes with a real connection that is closed at once, because a socket's name can exist before
// anyone listens on it.
bool accepts(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The child: the daemon's start-up steps that matter here, then its loop
// until SIGTERM; the manager it started is reaped before it ends.
[[noreturn]] void run_hub(const std::string& bin) {
    // Without a class database this ends the child, which the polling parent sees as an early
    // exit.
    assemble_cdb(bin);
    init_misc();
    init_callback_tables();
    init_locale_info();
    std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016llx", 0x1234ULL);
    cci_limits.session_timeout = 6000;
    for (const char* d : {"/var/qv/IW/soc/mc", "/var/qv/IW/lck/mc", "/var/qv/IW/log/mc"})
        mcd_ensure_dir(d, 0755);
    mcd_ensure_dir("/var/qv/IW/run/mc", 0750);
    acl_refresh(0);
    init_signals();
    dsec_enable_security();
    // The sockets come after the set-up above, so a client that can connect finds it done.
    viz_make_Unix_server();
    cci_make_Unix_server();
    while (ctrl_loop_turn() == 0) {
    }
    // The manager saw its "until" file before the SIGTERM came; it ends on
    // its own, or is ended.
    const int rm = cdbi_get_rm_id("FakeRM");
    const pid_t rm_pid = rm >= 0 ? rsrc_mgr_ctrl_ptrs[rm]->pid : 0;
    // Polls every 20 ms for about 12 seconds, then kills the manager and waits without a limit.
    // ECHILD means it was already reaped.
    for (int i = 0; rm_pid > 0; ++i) {
        if (i == 600) kill(rm_pid, SIGKILL);
        const pid_t r = waitpid(rm_pid, nullptr, i < 600 ? WNOHANG : 0);
        if (r == rm_pid || (r < 0 && errno == ECHILD)) break;
        usleep(20000);
    }
    // Skips the exit handlers and buffers inherited from the benchmark program.
    _exit(0);
}

}  // namespace

pid_t start_bench_hub(const std::string& bin, const std::string& stub_dir,
                      const std::string& table) {
    std::system(("rm -rf " + stub_dir + " && mkdir -p " + stub_dir +
                 " /usr/sbin/telk/cfg/rmdefs /var/qv/cfg")
                    .c_str());
    write_file(stub_dir + "/table", table, 0644);
    write_file("/usr/sbin/telk/cfg/rmdefs/FakeRM.mdef",
               "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
               "\tStartCommand=\"" +
                   bin + "/rmstub FakeRM 1 --table " + stub_dir + "/table --calls " + stub_dir +
                   "/calls --ready " + stub_dir + "/ready --until " + stub_dir + "/until\"\n",
               0644);
    // The test mechanism on both sides, as the session benchmark has it.
    write_file("/var/qv/cfg/qvsec.cfg", "10 test 99 " + bin + "/../lib/testmech.so I\n", 0644);
    write_file("/var/qv/bench.key", "bench hub key", 0600);
    write_file("/var/qv/bench.script", "key /var/qv/bench.key\n", 0644);
    // Set before the fork, so that the hub and the clients in this process both see them.
    setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    setenv("QV_TESTMECH_SCRIPT", "/var/qv/bench.script", 1);
    write_file("/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rw\n UNAUTHENT * rw\n", 0644);
    // Removes a name left by an earlier run, so the probe can only reach the new hub.
    unlink(kClientSocket);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) run_hub(bin);
    // Waits up to about 60 seconds, 1200 times 50 ms; a child that ends earlier is reaped here.
    for (int i = 0; pid > 0 && i < 1200; ++i) {
        if (accepts(kClientSocket)) return pid;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
        usleep(50000);
    }
    if (pid > 0) stop_bench_hub(pid, stub_dir);
    return -1;
}

void stop_bench_hub(pid_t hub, const std::string& stub_dir) {
    // Written before the signal, because the hub waits for its manager after leaving the loop.
    write_file(stub_dir + "/until", "", 0644);
    if (hub <= 0) return;
    kill(hub, SIGTERM);
    waitpid(hub, nullptr, 0);
}

}  // namespace mcdbench
