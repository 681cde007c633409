/* The wall clock as a test sets it: while QV_TEST_NOW holds a number of
 * seconds since the epoch, gettimeofday and time report that moment.
 * Preloaded into the commands, or linked into a test program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static int fixed(time_t* now) {
    const char* v = getenv("QV_TEST_NOW");
    if (v == NULL || *v == '\0') return 0;
    *now = (time_t)strtoll(v, NULL, 10);
    return 1;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    time_t now;
    if (fixed(&now)) {
        tv->tv_sec = now;
        tv->tv_usec = 0;
        return 0;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    (void)tz;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    time_t now;
    if (!fixed(&now)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != NULL) *out = now;
    return now;
}
