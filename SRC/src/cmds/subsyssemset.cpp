// subsyssemset: when the controller's program file was replaced, the lock key
// changed; this gives the current key a ready value for as long as the old
// controller runs, so that clients still find it.  Nothing is printed.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "subsysctl/srcctl.h"

int main() {
    const char* idfile = getenv("SRC_SEM_ID");
    if (idfile == nullptr) idfile = "/var/adm/SRCSemID";
    for (int fd = 0; fd < 256; ++fd) close(fd);

    FILE* f = fopen(idfile, "r");
    if (f == nullptr) return 1;
    int saved = -1;
    int got = fscanf(f, "%d", &saved);
    fclose(f);
    if (got != 1) return 2;
    if (semctl(saved, 0, GETVAL) != 2) return 3;

    key_t key = src_master_key();
    if (key == (key_t)-1) return 4;
    int cur = semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
    if (cur < 0) cur = semget(key, 1, 0);
    if (cur == saved) return 5;
    if (cur >= 0) semctl(cur, 0, SETVAL, 2);

    // Hold the current key until the old controller has ended.
    struct sembuf wait_zero = {0, 0, 0};
    while (semop(saved, &wait_zero, 1) != 0 && errno == EINTR) {
    }
    if (cur >= 0) semctl(cur, 0, IPC_RMID);
    unlink(idfile);
    return 0;
}
