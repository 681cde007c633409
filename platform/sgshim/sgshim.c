/* Stand-in for the Linux SCSI generic driver: a preloaded library that
 * answers open, close and ioctl of "/dev/sgN" from a directory every node
 * of the lab shares (README.md).  Everything else passes through.
 *
 * Directory (QV_SGSHIM_DIR, default /var/ct/sgshim):
 *   <host>.map       per node (host name): "N host channel id lun LUNNAME"
 *   owner.LUNNAME    the host holding the LUN's reservation, empty when free
 *                    (read and written under flock)
 *   control          injected faults, one a line, read on each call:
 *                      timeout LUNNAME         commands on the LUN time out
 *                      vanish HOST N           HOST's /dev/sgN is gone
 *                      readdress HOST N h c i l   HOST's /dev/sgN answers
 *                                              that address instead
 *                      hold HOST LUNNAME       HOST's commands on the LUN
 *                                              wait while the line is there
 *   log              one line per command: "HOST sgN CDB(10 bytes hex) status"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define SG_MAX 128
#define MAX_FDS 1024
#define LUN_NAME 64
#define DID_TIME_OUT 0x03

struct address {
    int host, channel, id, lun;
    char lunName[LUN_NAME];
};

/* Per descriptor the generic device it stands for (+1; 0: not ours). */
static int g_fdDevice[MAX_FDS];
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_close)(int);
static int (*real_ioctl)(int, unsigned long, ...);

static void resolve(void) {
    if (real_close != NULL) return;
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    real_open64 = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
}

static const char* shimDir(void) {
    const char* d = getenv("QV_SGSHIM_DIR");
    return d != NULL && *d != '\0' ? d : "/var/ct/sgshim";
}

static void hostName(char* out, size_t size) {
    if (gethostname(out, size) != 0) snprintf(out, size, "?");
    out[size - 1] = '\0';
}

/* "/dev/sgN" with N in 0..127: N, else -1. */
static int sgIndex(const char* path) {
    if (path == NULL || strncmp(path, "/dev/sg", 7) != 0) return -1;
    const char* p = path + 7;
    if (*p < '0' || *p > '9') return -1;
    int n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n >= SG_MAX) return -1;
    }
    return *p == '\0' ? n : -1;
}

static void dirFile(char* out, size_t size, const char* name) {
    snprintf(out, size, "%s/%s", shimDir(), name);
}

/* The faults of the control file that name this host's device n (vanish,
 * readdress into *a), the LUN (timeout) or both (hold). */
struct faults {
    int vanished, readdressed, timeout, held;
    struct address moved;
};

static void readFaults(const char* host, int n, const char* lunName, struct faults* f) {
    memset(f, 0, sizeof *f);
    char path[PATH_MAX];
    dirFile(path, sizeof path, "control");
    FILE* in = fopen(path, "re");
    if (in == NULL) return;
    char line[256];
    while (fgets(line, sizeof line, in) != NULL) {
        char word[32], h[128], lun[LUN_NAME];
        int idx = -1;
        struct address a;
        if (sscanf(line, "%31s", word) != 1) continue;
        if (strcmp(word, "timeout") == 0 && sscanf(line, "%*s %63s", lun) == 1) {
            if (lunName != NULL && strcmp(lun, lunName) == 0) f->timeout = 1;
        } else if (strcmp(word, "hold") == 0 && sscanf(line, "%*s %127s %63s", h, lun) == 2) {
            if (lunName != NULL && strcmp(lun, lunName) == 0 && strcmp(h, host) == 0) f->held = 1;
        } else if (strcmp(word, "vanish") == 0 && sscanf(line, "%*s %127s %d", h, &idx) == 2) {
            if (idx == n && strcmp(h, host) == 0) f->vanished = 1;
        } else if (strcmp(word, "readdress") == 0 &&
                   sscanf(line, "%*s %127s %d %d %d %d %d", h, &idx, &a.host, &a.channel, &a.id,
                          &a.lun) == 6) {
            if (idx == n && strcmp(h, host) == 0) {
                f->readdressed = 1;
                f->moved = a;
            }
        }
    }
    fclose(in);
}

/* This host's device n from its map: 0 and *a, -1 when it has none. */
static int lookup(int n, struct address* a) {
    char host[128], name[192], path[PATH_MAX];
    hostName(host, sizeof host);
    snprintf(name, sizeof name, "%s.map", host);
    dirFile(path, sizeof path, name);
    FILE* in = fopen(path, "re");
    if (in == NULL) return -1;
    char line[256];
    int found = -1;
    while (fgets(line, sizeof line, in) != NULL) {
        int idx;
        struct address x;
        if (sscanf(line, "%d %d %d %d %d %63s", &idx, &x.host, &x.channel, &x.id, &x.lun,
                   x.lunName) == 6 &&
            idx == n) {
            *a = x;
            found = 0;
            break;
        }
    }
    fclose(in);
    if (found != 0) return -1;
    struct faults f;
    readFaults(host, n, a->lunName, &f);
    if (f.vanished) return -1;
    if (f.readdressed) {
        a->host = f.moved.host;
        a->channel = f.moved.channel;
        a->id = f.moved.id;
        a->lun = f.moved.lun;
    }
    return 0;
}

static void logCommand(const char* host, int n, const unsigned char* cdb, int cdbLength,
                       int status) {
    char path[PATH_MAX];
    dirFile(path, sizeof path, "log");
    int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[256];
    int len = snprintf(line, sizeof line, "%s sg%d", host, n);
    for (int i = 0; i < cdbLength && len < (int)sizeof line - 4; ++i)
        len += snprintf(line + len, sizeof line - (size_t)len, " %02x", cdb[i]);
    len += snprintf(line + len, sizeof line - (size_t)len, " status 0x%02x\n", status);
    if (len > (int)sizeof line) len = (int)sizeof line;
    ssize_t w = write(fd, line, (size_t)len);
    (void)w;
    real_close(fd);
}

/* RESERVE(10) or RELEASE(10) of the LUN by this host under the owner
 * file's lock: the SCSI status (0 good, 0x18 reservation conflict). */
static int reserveRelease(const char* host, const char* lunName, unsigned char opcode) {
    char name[LUN_NAME + 8], path[PATH_MAX];
    snprintf(name, sizeof name, "owner.%s", lunName);
    dirFile(path, sizeof path, name);
    int fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX) != 0) {
        real_close(fd);
        return -1;
    }
    char owner[128] = {0};
    ssize_t r = pread(fd, owner, sizeof owner - 1, 0);
    if (r < 0) r = 0;
    owner[r] = '\0';
    char* nl = strchr(owner, '\n');
    if (nl != NULL) *nl = '\0';
    int status = 0;
    if (opcode == 0x56) {
        if (owner[0] != '\0' && strcmp(owner, host) != 0) {
            status = 0x18;
        } else if (owner[0] == '\0') {
            if (ftruncate(fd, 0) == 0) {
                ssize_t w = pwrite(fd, host, strlen(host), 0);
                (void)w;
            }
        }
    } else if (strcmp(owner, host) == 0) {
        /* A release by another initiator leaves the reservation alone. */
        if (ftruncate(fd, 0) != 0) status = -1;
    }
    flock(fd, LOCK_UN);
    real_close(fd);
    return status;
}

static int deviceOf(int fd) {
    if (fd < 0 || fd >= MAX_FDS) return -1;
    pthread_mutex_lock(&g_lock);
    int n = g_fdDevice[fd] - 1;
    pthread_mutex_unlock(&g_lock);
    return n;
}

static int openDevice(int n) {
    struct address a;
    if (lookup(n, &a) != 0) {
        errno = ENOENT;
        return -1;
    }
    int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fd >= MAX_FDS) {
        real_close(fd);
        errno = EMFILE;
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    g_fdDevice[fd] = n + 1;
    pthread_mutex_unlock(&g_lock);
    return fd;
}

static int sgIo(int n, sg_io_hdr_t* h) {
    struct address a;
    if (lookup(n, &a) != 0) {
        errno = ENODEV;
        return -1;
    }
    if (h == NULL || h->interface_id != 'S' || h->cmdp == NULL || h->cmd_len < 6) {
        errno = EINVAL;
        return -1;
    }
    unsigned char cdb[16] = {0};
    int len = h->cmd_len > 16 ? 16 : h->cmd_len;
    memcpy(cdb, h->cmdp, (size_t)len);
    char host[128];
    hostName(host, sizeof host);
    h->status = h->masked_status = 0;
    h->host_status = h->driver_status = 0;
    h->sb_len_wr = 0;
    h->resid = 0;
    h->info = 0;
    struct faults f;
    readFaults(host, n, a.lunName, &f);
    if (f.held) {
        /* A device that is slow to answer: the caller waits until the
         * test takes the hold away, then the command goes as usual. */
        logCommand(host, n, cdb, len, 0xfd);
        while (f.held) {
            usleep(50 * 1000);
            readFaults(host, n, a.lunName, &f);
        }
    }
    int status;
    if (f.timeout) {
        h->host_status = DID_TIME_OUT;
        h->info = SG_INFO_CHECK;
        status = -2;
    } else if (cdb[0] == 0x56 || cdb[0] == 0x57) {
        status = reserveRelease(host, a.lunName, cdb[0]);
        if (status < 0) {
            errno = EIO;
            logCommand(host, n, cdb, len, 0xff);
            return -1;
        }
        h->status = (unsigned char)status;
        h->masked_status = (unsigned char)(status >> 1);
        if (status != 0) h->info = SG_INFO_CHECK;
    } else {
        /* Any other command: ILLEGAL REQUEST would need a sense buffer;
         * answered CHECK CONDITION. */
        status = 0x02;
        h->status = 0x02;
        h->masked_status = 0x01;
        h->info = SG_INFO_CHECK;
    }
    logCommand(host, n, cdb, len, status < 0 ? 0xfe : status);
    return 0;
}

/* The mode argument of an open call, which the caller passes only when the
 * call may create a file (O_TMPFILE is O_DIRECTORY's bit and one more: all
 * of its bits mean a temporary file). */
#define TAKE_MODE(flags, mode)                                            \
    do {                                                                  \
        if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
            va_list ap;                                                   \
            va_start(ap, flags);                                          \
            (mode) = va_arg(ap, mode_t);                                  \
            va_end(ap);                                                   \
        }                                                                 \
    } while (0)

/* The generic device a path opens, -1 when the call passes through. */
static int shimIndex(const char* path) {
    resolve();
    return sgIndex(path);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, mode);
    int n = shimIndex(path);
    if (n >= 0) return openDevice(n);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, mode);
    int n = shimIndex(path);
    if (n >= 0) return openDevice(n);
    return real_open64 != NULL ? real_open64(path, flags, mode) : real_open(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    TAKE_MODE(flags, mode);
    int n = shimIndex(path);
    if (n >= 0) return openDevice(n);
    return real_openat(dirfd, path, flags, mode);
}

/* The fortified forms the compiler may call instead. */
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }

int close(int fd) {
    resolve();
    if (fd >= 0 && fd < MAX_FDS) {
        pthread_mutex_lock(&g_lock);
        g_fdDevice[fd] = 0;
        pthread_mutex_unlock(&g_lock);
    }
    return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    resolve();
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int n = deviceOf(fd);
    if (n < 0) return real_ioctl(fd, request, arg);
    if (request == SG_GET_SCSI_ID) {
        struct address a;
        if (lookup(n, &a) != 0) {
            errno = ENODEV;
            return -1;
        }
        struct sg_scsi_id* id = (struct sg_scsi_id*)arg;
        if (id == NULL) {
            errno = EFAULT;
            return -1;
        }
        memset(id, 0, sizeof *id);
        id->host_no = a.host;
        id->channel = a.channel;
        id->scsi_id = a.id;
        id->lun = a.lun;
        id->scsi_type = 0;
        return 0;
    }
    if (request == SG_IO) return sgIo(n, (sg_io_hdr_t*)arg);
    errno = ENOTTY;
    return -1;
}
