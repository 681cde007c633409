/* Preloaded into jotterd by its test: when the daemon writes the header of
   the file its first rotation opened, a link to the file named by
   JOTTERD_TEST_LINK_TO is first put in that file's place under its name, as
   someone able to plant links in the directory could do at that moment.
   Each header adds one letter to /var/vyt/headers, "L" for the one whose
   link was planted, "H" for the others. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char kHeader[] = "#__TRACELOG__";
static const char kTrace[] = "/var/vyt/log/vnmtrace.txt";
static int headers_seen;

ssize_t write(int fd, const void* buf, size_t n) {
    if (n >= sizeof kHeader - 1 && memcmp(buf, kHeader, sizeof kHeader - 1) == 0) {
        char letter = 'H';
        const char* to = getenv("JOTTERD_TEST_LINK_TO");
        if (++headers_seen == 2 && to != NULL && unlink(kTrace) == 0 && symlink(to, kTrace) == 0)
            letter = 'L';
        const int log = open("/var/vyt/headers", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (log >= 0) {
            (void)!syscall(SYS_write, log, &letter, 1);
            close(log);
        }
    }
    return (ssize_t)syscall(SYS_write, fd, buf, n);
}
