// svcshell ARG: lets a member of the service-mode group into the console's
// service-mode shell.  The Java shell decides whether the password (given
// on its standard input, never in its arguments or environment) and the
// argument grant access; then the caller gets a login shell of their own.
// The caller is the real user id's account: the terminal's login name may
// be another user's (after su) or missing (no terminal).

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "agentutil.h"
#include "identity.h"
#include "svcshell_texts.h"

using namespace svcshell;

namespace {

// The terminal whose echo is off while the password is typed, so that a
// signal can give it back.
int g_tty = -1;
struct termios g_saved;

void restore_tty(int) {
    tcsetattr(g_tty, TCSAFLUSH, &g_saved);
    _exit(1);
}

// Reads a line from the terminal without echo; false without a terminal,
// and for a line too long to be a password.
bool read_password(std::string& pw) {
    constexpr size_t kMax = 1024;
    pw.reserve(kMax + 2);  // no copy of a part of it is left behind in freed memory
    g_tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g_tty < 0) return false;
    if (tcgetattr(g_tty, &g_saved) != 0) {
        close(g_tty);
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = restore_tty;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGTSTP, SIG_IGN);
    // Echo goes off (and what was typed ahead is dropped) before the prompt,
    // so that nothing typed after the prompt is lost or shown.
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    tcsetattr(g_tty, TCSAFLUSH, &quiet);
    bool ok = write(g_tty, text::kPrompt, std::strlen(text::kPrompt)) >= 0;
    char c;
    for (;;) {
        ssize_t n = read(g_tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        if (pw.size() < kMax) {
            pw.push_back(c);
        } else {
            ok = false;
        }
    }
    tcsetattr(g_tty, TCSAFLUSH, &g_saved);
    if (write(g_tty, "\n", 1) < 0) ok = false;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) sigaction(sig, &dfl, nullptr);
    close(g_tty);
    return ok;
}

// Waits for a child while the terminal's interrupt and quit belong to it.
int wait_child(pid_t pid) {
    struct sigaction ign {
    }, old_int{}, old_quit{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
    int st = pid > 0 ? callhome::wait_for(pid) : -1;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return st;
}

bool word_ok(const char* w) { return std::strpbrk(w, path::kForbidden) == nullptr; }

}  // namespace

int main(int argc, char** argv) {
    const Caller caller;
    callhome::secure_start();
    if (argc != 2) return 1;
    if (!word_ok(argv[0]) || !word_ok(argv[1])) {
        std::fputs(text::kInvalidChar, stdout);
        return 1;
    }
    struct passwd* me = getpwuid(caller.uid());
    std::string login = me != nullptr ? me->pw_name : "";
    struct group* gr = getgrgid(getgid());
    if (login.empty() || gr == nullptr || std::strcmp(gr->gr_name, path::kGroup) != 0) {
        std::fputs(text::kGroupDenied, stdout);
        return 1;
    }
    std::string pw;
    if (!read_password(pw) || pw.empty()) {
        std::fputs(text::kPasswordDenied, stdout);
        return 1;
    }
    if (!caller.become_root()) {
        std::fputs(text::kPasswordDenied, stdout);
        return 1;
    }
    pw += '\n';
    callhome::Command java{{path::kJava, "-cp", path::kClassPath, path::kShellClass, argv[1]}};
    java.input = &pw;
    pid_t pid = callhome::spawn(java);
    explicit_bzero(pw.data(), pw.size());
    int st = wait_child(pid);
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fputs(text::kPasswordDenied, stdout);
        return 1;
    }
    wait_child(callhome::spawn(callhome::Command{{path::kSu, "-", login}}));
    caller.restore();  // the login shell has ended; nothing runs after this
    return 0;
}
