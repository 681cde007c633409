// State shared by the two halves of the daemon set-up library: the start
// profile written by the setters and read by dae_init and the controller
// channel, and the error-detail recording.
#pragma once

#include <sys/types.h>

#include <csignal>

#include "dae/dae.h"

namespace dae {

using sighandler = void (*)(int);

struct ModeOptions {
    dae_psalloc_t psalloc = DAE_A_DONT_CARE;
    int ps_value1 = 0, ps_value2 = 0;
    sighandler lowps_handler = nullptr;
    sighandler sigchld_handler = nullptr;
    const char* excl_path = nullptr;
    unsigned char excl_id = 0;
    bool psalloc_set = false, lowps_set = false, lowps_restart = false;
    bool prevent_zombies = false, zombie_restart = false;
    bool exclusive = false, keep_files_open = false;
};

enum Comm { kCommSig = 0, kCommMsq = 1, kCommSock = 2 };

struct Profile {
    int allowed_parents = 0;
    int src_comm = kCommSig;
    int stop_sig_normal = 0, stop_sig_forced = 0;
    sighandler sig_stop_normal = nullptr, sig_stop_forced = nullptr;
    sighandler stop_cancel = nullptr;
    int restart = 0;
    void (*stop_normal)(void) = nullptr;
    void (*stop_forced)(void) = nullptr;
    void (*trace_begin)(int) = nullptr;
    void (*trace_end)(void) = nullptr;
    void (*refresh)(void) = nullptr;
    void (*long_status)(void) = nullptr;
    int (*other_req)(int, int, int, char*, int) = nullptr;
    key_t msq_key = 0;
    long msq_type = 0;
    int sock_fd = -1;
    int* src_fd_out = nullptr;
    int sock_block = 0;
    ModeOptions modes[3];
};

extern Profile prof;
extern int pid_state;  // dae_pid__INTERNAL__

// Error detail of the dae_init call in progress (null outside it).
void detail_errno(const char* call, int err, int line);
void detail_error(const char* tag, int line);
bool detail_is_set();
void detail_detach();

// Controller channel (opened by dae_init in a controller start).
int src_init();

}  // namespace dae
