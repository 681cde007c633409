// The one-per-host controller lock: a System V semaphore whose key is made
// from the controller's program file.  Value 0: no controller; 1: a
// controller holds it and is starting; 2: a controller is ready.  Both
// increments are undone by the kernel when the holder ends, however it ends.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "srcint.h"

namespace {
int g_semid = -1;
}

extern "C" {

key_t src_master_key(void) { return ftok(SRC_MASTER_PATH, SRC_MASTER_PROJ); }

int lock_subsysmaster(int ready) {
    if (ready == 1) {
        if (g_semid < 0) return -1;
        struct sembuf up = {0, 1, SEM_UNDO};
        while (semop(g_semid, &up, 1) != 0)
            if (errno != EINTR) return -1;
        return 0;
    }
    key_t key = src_master_key();
    if (key == (key_t)-1) return -1;
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
    if (id < 0) id = semget(key, 1, 0);
    if (id < 0) return -1;
    struct sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO | IPC_NOWAIT}};
    if (semop(id, take, 2) != 0) return -1;
    g_semid = id;
    unlink(SRC_DAEMON_SOCK);
    return 0;
}

void unlock_subsysmaster(void) {
    int id = g_semid;
    if (id < 0) {
        key_t key = src_master_key();
        if (key != (key_t)-1) id = semget(key, 1, 0);
    }
    if (id >= 0) semctl(id, 0, IPC_RMID);
    g_semid = -1;
}

int is_active_subsysmaster(void) {
    key_t key = src_master_key();
    if (key == (key_t)-1) return 0;
    int id = semget(key, 1, 0);
    if (id < 0) return 0;
    return semctl(id, 0, GETVAL) == 2 ? 1 : 0;
}

int active_subsysmaster(void) {
    if (is_active_subsysmaster()) return 1;
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGALRM, &dfl, &old);
    long long us = srcint::scaled_usec(10);
    struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    sigaction(SIGALRM, &old, nullptr);
    return is_active_subsysmaster();
}

}  // extern "C"
