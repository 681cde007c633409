// The LTTng-UST side of ringlog_bench: a traced process that ringlog_bench
// starts once its recording session (snapshot mode) has started.  It reads
// one command a line from standard input, "values THREADS SECONDS", and
// answers each with the records per second that THREADS threads wrote
// together through a tracepoint with the content of a ringlog values record
// of two values.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include <cstdio>
#include <cstring>

#include "bench_threads.h"
#include "lttng_tp.h"

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("ready\n");
    char kind[16];
    int threads = 0;
    double seconds = 0;
    while (std::scanf("%15s %d %lf", kind, &threads, &seconds) == 3 && threads > 0 && seconds > 0) {
        double rate = 0;
        if (std::strcmp(kind, "values") == 0)
            rate = ringlog_bench::records_per_second(threads, seconds, [](uint32_t i) {
                lttng_ust_tracepoint(ringlog_peer, values, 1, i, 42u);
            });
        std::printf("%.0f\n", rate);
    }
    return 0;
}
