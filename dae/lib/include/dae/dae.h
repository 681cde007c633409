/* Daemon set-up library: turns a process into a daemon of the system and
 * lets it answer the subsystem controller.  A daemon records its wishes with
 * the dae_init_ setters, calls dae_init once from its main thread, then calls
 * dae_SRC_req whenever its controller channel has a request. */
#ifndef DAE_H
#define DAE_H

#include <signal.h>
#include <stdarg.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* start modes: the mask bits of dae_parent_t */
#define DAE_P_SRC 1   /* started by the subsystem controller */
#define DAE_P_INETD 2 /* started by inetd */
#define DAE_P_OTHER 4 /* any other start */
#define DAE_P_ALL (DAE_P_SRC | DAE_P_INETD | DAE_P_OTHER)

typedef int dae_parent_t;

typedef enum {
    DAE_A_DONT_CARE = 0,
    DAE_A_LATE_TRY = 1,
    DAE_A_EARLY_TRY = 2,
    DAE_A_LATE = 3,
    DAE_A_EARLY = 4,
    DAE_A_INVALID = 5
} dae_psalloc_t;

/* Handlers of the signal channel. */
typedef struct {
    void (*dae_stop_normal)(int);
    void (*dae_stop_forced)(int);
    void (*dae_stop_cancel)(int);
} dae_req_sig_t;

/* Handlers of the message-queue and socket channels.  dae_other_req is
 * called as other_req(action, parm1, parm2, data, data_length). */
typedef struct {
    void (*dae_stop_normal)(void);
    void (*dae_stop_forced)(void);
    void (*dae_stop_cancel)(int);
    void (*dae_trace_begin)(int);
    void (*dae_trace_end)(void);
    void (*dae_refresh)(void);
    void (*dae_long_status)(void);
    int (*dae_other_req)(int, int, int, char*, int);
} dae_req_msq_t;
typedef dae_req_msq_t dae_req_sock_t;

typedef struct {
    char dae_routine[20];
    char dae_error_string[80];
    char dae_filename[20];
    char dae_fileversion[10];
    long dae_fileline; /* non-zero exactly when an error was recorded */
} dae_error_detail_t;

typedef struct {
    pid_t pi_pid;
    pid_t pi_ppid;
    pid_t pi_sid;
    pid_t pi_pgrp;
    uid_t pi_uid;
    int pi_state; /* 4 running/sleeping/disk wait, 3 stopped, 2 zombie, 0 other */
    unsigned long pi_flags;
    long pi_ttyp; /* controlling terminal, 0 = none */
    char pi_comm[40];
} dae_procsinfo_t;

/* error tags left in dae_error_string */
#define DAE_EM_NOTAGAIN "DAE_EM_NOTAGAIN"
#define DAE_EM_PINVALID "DAE_EM_PINVALID"
#define DAE_EM_PWRONG_SRC "DAE_EM_PWRONG_SRC"
#define DAE_EM_PWRONG_INETD "DAE_EM_PWRONG_INETD"
#define DAE_EM_PWRONG_OTHER "DAE_EM_PWRONG_OTHER"
#define DAE_EM_PPROCENTRYSTATE "DAE_EM_PPROCENTRYSTATE"
#define DAE_EM_PPROCENTRYPID "DAE_EM_PPROCENTRYPID"
#define DAE_EM_SESSION "DAE_EM_SESSION"
#define DAE_EM_DEVNULLFD "DAE_EM_DEVNULLFD"
#define DAE_EM_NOPSALLOC "DAE_EM_NOPSALLOC"
#define DAE_EM_AINVALID "DAE_EM_AINVALID"
#define DAE_EM_EXCLINVALID "DAE_EM_EXCLINVALID"
#define DAE_EM_EXCLBUSY "DAE_EM_EXCLBUSY"
#define DAE_EM_SRC_COMM "DAE_EM_SRC_COMM"
#define DAE_EM_SRC_SIG "DAE_EM_SRC_SIG"
#define DAE_EM_SRC_MSQ_PERM "DAE_EM_SRC_MSQ_PERM"
#define DAE_EM_SRC_SOCK_PERM "DAE_EM_SRC_SOCK_PERM"
#define DAE_EM_SRC_SOCK_FD "DAE_EM_SRC_SOCK_FD"
#define DAE_EM_SRC_SOCK_DUP "DAE_EM_SRC_SOCK_DUP"
#define DAE_EM_FLAGSET "DAE_EM_FLAGSET"

/* option setters: ignored once dae_init has been called */
void dae_init_psalloc(dae_parent_t modes, dae_psalloc_t policy, int value1, int value2);
void dae_init_lowps(dae_parent_t modes, void (*handler)(int), int restart);
void dae_init_prevent_zombies(dae_parent_t modes, int restart);
void dae_init_exclusive(dae_parent_t modes, const char* path, int id);
void dae_init_keep_files_open(dae_parent_t modes);
void dae_init_SRC_sig(int normal_sig, int forced_sig, const dae_req_sig_t* handlers, int restart);
void dae_init_term_sig(void (*handler)(int), int restart);
void dae_init_SRC_msq(int* descriptor, key_t key, long type, const dae_req_msq_t* handlers,
                      int restart);
void dae_init_SRC_sock(int* descriptor, const dae_req_sock_t* handlers, int restart);
void dae_init_SRC_sock_block(void);

int dae_init(dae_parent_t* parents, dae_error_detail_t* detail);
int dae_process_is_the_daemon(void);
int dae_pause_for_debugger(void);
int dae_getprocs(pid_t pid, dae_procsinfo_t* info);

/* controller channel */
void dae_SRC_req(void);
int dae_status_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dae_status_vprintf(const char* format, va_list ap);
int dae_status_puts(char* text);
int dae_margin_printf(int margin, const char* format, ...) __attribute__((format(printf, 2, 3)));
int dae_margin_vprintf(int margin, const char* format, va_list ap);
int dae_margin_puts(int margin, char* text);
int dae_inform_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dae_inform_vprintf(const char* format, va_list ap);
int dae_inform_puts(char* text);
int dae_error_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dae_error_vprintf(const char* format, va_list ap);
int dae_error_puts(char* text);
int dae_status_flush(void);
int dae_inform_flush(void);
int dae_status_short(void);
char* dae_subsysname(void);

#ifdef __cplusplus
}
#endif

#endif
