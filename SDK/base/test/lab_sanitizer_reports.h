/* Daemons the subsystem controller starts get no environment from it, and
   with it they lose the log path of a sanitizer run: their reports went to
   an output file that the next restart truncates and that ends with the
   node.  On a lab node (tools/lab) a directory that outlives the node waits
   at this path; the lab fixture reads it at teardown.  Options from the
   environment come later and win, so a program started with them reports
   where they say.  Included by the sanitizer options files only. */
#ifndef QV_LAB_SANITIZER_REPORTS_H
#define QV_LAB_SANITIZER_REPORTS_H

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define QV_LAB_REPORTS_DIR "/var/adm/sanitizer"
#define QV_LAB_REPORTS_LOG "log_path=" QV_LAB_REPORTS_DIR "/report:log_exe_name=1"

/* These run while the sanitizer's runtime starts, before it can take an
   instrumented call (ThreadSanitizer's function entry faults then): not
   instrumented, and a plain system call, nothing the runtime intercepts. */
#define QV_BEFORE_SANITIZER __attribute__((no_sanitize("address", "thread", "undefined")))

QV_BEFORE_SANITIZER static inline int qv_lab_reports_here(void) {
    return syscall(SYS_faccessat, AT_FDCWD, QV_LAB_REPORTS_DIR, W_OK | X_OK) == 0;
}

/* The default options of every sanitizer, `asan` being the program's own
   for AddressSanitizer. */
#define QV_SANITIZER_DEFAULT_OPTIONS(asan)                                 \
    const char* __asan_default_options(void);                              \
    QV_BEFORE_SANITIZER const char* __asan_default_options(void) {         \
        return qv_lab_reports_here() ? asan ":" QV_LAB_REPORTS_LOG : asan; \
    }                                                                      \
    const char* __tsan_default_options(void);                              \
    QV_BEFORE_SANITIZER const char* __tsan_default_options(void) {         \
        return qv_lab_reports_here() ? QV_LAB_REPORTS_LOG : "";            \
    }

#endif
