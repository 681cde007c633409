// framedebug, the frame engineering tool: JTAG registers of the switch
// chips and risers, BPC and DCA events and raw BPC messages, interactively,
// from a command file or from its own arguments.  Never installed with
// privileges: its "shell" command runs whatever it is given.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "fd_texts.h"
#include "framedebug.h"

using namespace fdtext;

int main(int argc, char** argv) {
    // A link named as the log leaves its target alone: the log goes to
    // "/dev/null" as after any failure to open it.
    dbg_open(kDebugFile);
    start_time = time(nullptr);
    char when[64];
    tm t;
    localtime_r(&start_time, &t);
    asctime_r(&t, when);
    DBG(kCompiledDbg, __DATE__, __TIME__);
    DBG(kStartedDbg, our_host(), when);
    timeval tv;
    gettimeofday(&tv, nullptr);
    const auto id = static_cast<uint32_t>(tv.tv_sec + tv.tv_usec);
    for (int i = 0; i < 4; ++i) our_ip_addr[i] = static_cast<uint8_t>(id >> (8 * i));

    // One byte at a time: a line read must leave nothing in a buffer the
    // select loop cannot see.
    setvbuf(stdin, nullptr, _IONBF, 0);
    ssn_t* input;
    if (argc <= 1) {
        input = add_session(STDIN_FILENO);
        input->f_stream = stdin;
        start_input(input, true);
        write_prompt(input);
    } else {
        char cmd_buf[200];
        const int fd = args_to_file(argc, argv, cmd_buf);
        if (fd < 0) return 137;
        FILE* f = fdopen(fd, "r");
        if (f == nullptr) return 137;
        setvbuf(f, nullptr, _IONBF, 0);
        input = add_session(fd);
        input->f_stream = f;
        start_input(input, false);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    session_select(0);
    return 0;
}
