// hostauthd: the authentication daemon's process shell.  The command line,
// the daemon set-up under the subsystem controller, and the start-up, in
// the order of its exit statuses: a failing step ends the process with its
// status after tracing the step (point 61) and, for the steps that have
// one, writing its failure record.
//
//    1 usage, or the daemon set-up (not root, directories, controller)
//    2 configuration                    3 request queue
//   13 random seeder                    4 worker pool
//    5 host key files                   6 service registry
//    7 service registration             8 fatal-signal handlers
//    9 signal thread                   10 dispatcher
//   11 initial workers                 12 UNIX server socket
//   14 the listener returned
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "casd_internal.h"
#include "dae/dae.h"
#include "ringlog/ringlog.h"

namespace {

[[noreturn]] void usage() {
    std::printf("%s  [-b] [-h]\n", casd_progname);
    std::exit(1);
}

// A failed start-up step: traced, told on standard error (which is
// /dev/null once the daemon runs under the controller), then the status.
[[noreturn]] void fail(const char* step, int rc, int status) {
    casd_tr_failed(step, rc);
    cu_error_t* e = nullptr;
    char* text = nullptr;
    cu_get_error_1(&e);
    if (e != nullptr && e->cu_error_id != 0) cu_get_errmsg_1(e, &text);
    std::fprintf(stderr, "%s: %s failed (%d)%s%s\n", casd_progname, step, rc,
                 text != nullptr ? ": " : "", text != nullptr ? text : "");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
    cas__trace_exit();
    std::exit(status);
}

void environment_failure() {
    feb_ERRID_CTS_ENV_ER(&casd_fid, CASD_FEB_HERE, "cas__daemon_init", CAS_CLIENT_SOCKET_DIR,
                         CAS_RUN_DIR);
}

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "NULL";
}

void trace_settings() {
    if (!casd_lv(CAS_TRC_INFO, {1, 4, 8})) return;
    char codes[CASD_MAX_SERVICES * 5 + 1] = "";
    for (int i = 0; i < cas__no_of_services; ++i) {
        const uint32_t c = cas__services[i];
        const char word[6] = {static_cast<char>(c >> 24),
                              static_cast<char>(c >> 16),
                              static_cast<char>(c >> 8),
                              static_cast<char>(c),
                              ' ',
                              '\0'};
        std::strcat(codes, word);
    }
    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 60,
            "settings: trace %s, file %s, levels %s, size %u; queue %d, threads %d..%d, stack %d; "
            "ssh keys %d, private key %s, public key %s, trusted host list %s, key method %s; "
            "credentials live %d s; services \"%s\" (%s); QVSEC_TESTING_PVTK_FILE=%s "
            "QVSEC_TESTING_PUBK_FILE=%s QVSEC_TESTING_THL_FILE=%s",
            casd_trace ? "on" : "off", casd_tracefile, casd_tracelevel, casd_tracesize,
            cas__rqueue_size, cas__thpool_min, cas__thpool_max, cas__thread_stack_size,
            cas__hba_using_ssh_keys, cas__hba_private_key_fname, cas__hba_public_key_fname,
            cas__hba_trusted_host_list_fname, casd_keygen_name(cas__hba_key_generation_method),
            cas__hcred_ttl, casd_traceservices, codes, env_or_null("QVSEC_TESTING_PVTK_FILE"),
            env_or_null("QVSEC_TESTING_PUBK_FILE"), env_or_null("QVSEC_TESTING_THL_FILE"));
}

}  // namespace

int cas__daemon_init(void) {
    CasdRoutine r("cas__daemon_init");
    std::setlocale(LC_ALL, "");
    if (geteuid() != 0) {
        environment_failure();
        return r.leave(cas__error(CASD_E_NOT_ROOT, CAS_M_2651_002));
    }
    int rc = cas__check_socket_directories();
    if (rc != 0) {
        environment_failure();
        return r.leave(rc);
    }
    cas__clean_client_udsockets();
    if (!casd_bootstrap) {
        // The controller stops the daemon with SIGTERM, which the daemon's
        // own handler turns into the orderly stop: no stop signals here.
        const dae_req_sig_t none = {nullptr, nullptr, nullptr};
        dae_init_SRC_sig(0, 0, &none, 0);
        dae_init_exclusive(DAE_P_SRC, CASD_PROGRAM_PATH, CASD_EXCLUSIVE_KEY);
        const char* debug = std::getenv("DAE_DEBUG");
        if (debug != nullptr && std::strcmp(debug, "stop") == 0) dae_pause_for_debugger();
        dae_parent_t allowed = DAE_P_SRC;
        dae_error_detail_t detail{};
        rc = dae_init(&allowed, &detail);
        if (rc != 0) {
            environment_failure();
            char line[24];
            std::snprintf(line, sizeof line, "%ld", detail.dae_fileline);
            return r.leave(cas__error(CASD_E_DAE, CASD_M_2651_001_DAE, rc, detail.dae_filename,
                                      detail.dae_fileversion, line));
        }
    }
    rc = cas__check_current_directory();
    if (rc != 0) {
        environment_failure();
        return r.leave(rc);
    }
    umask(022);
    return r.leave(0);
}

int main(int argc, char** argv) {
    casd_pid = getpid();
    casd_main_thread.tid = pthread_self();
    casd_main_thread.ktid = gettid();
    casd_main_thread.state = CASD_TH_ACTIVE;
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        casd_progname = slash != nullptr ? slash + 1 : argv[0];
    }
    fc_init_1(FC_LOG);

    opterr = 0;
    for (int c; (c = getopt(argc, argv, "bh")) != -1;) {
        if (c != 'b') usage();
        ++casd_bootstrap;
    }

    int rc = cas__daemon_init();
    if (rc != 0) fail("cas__daemon_init", rc, 1);

    rc = casd__read_cfg();
    if (rc != 0) {
        if (rc == CAS_E_ARGS)
            feb_ERRID_CASD_ENV_VAR_ER(&casd_fid, CASD_FEB_HERE);
        else
            feb_ERRID_CTS_DCFG_ER(&casd_fid, CASD_FEB_HERE);
        fail("casd__read_cfg", rc, 2);
    }

    cas_trace_settings_t trace{};
    trace.file = casd_tracefile;
    trace.size = casd_tracesize;
    trace.levels = casd_tracelevel;
    trace.enabled = casd_trace;
    rc = cas__setup_trace(&trace);
    // With trace off no file is used; the four levels are zero all the same,
    // whatever the trace library took from its own variables.
    if (!casd_trace) tr_set_trace_levels_1(CASD_TRACE_OFF_LEVELS);
    if (rc != 0) feb_ERRID_CASD_TRACE_ER(&casd_fid, CASD_FEB_HERE);

    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 1, "%s starting, pid %d", CASD_NAME,
            static_cast<int>(casd_pid));
    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 59,
            "QV_TR_TRACE=%s QV_TR_SIZE=%s QV_TR_FILENAME=%s QV_TR_TRACELEVELS=%s",
            env_or_null("QV_TR_TRACE"), env_or_null("QV_TR_SIZE"), env_or_null("QV_TR_FILENAME"),
            env_or_null("QV_TR_TRACELEVELS"));
    while (ia64compat_init() == -1) sleep(1);
    trace_settings();

    if ((rc = cas__request_queue_init()) != 0) fail("cas__request_queue_init", rc, 3);
    if ((rc = cas__start_randseeder_thread()) != 0) fail("cas__start_randseeder_thread", rc, 13);
    if ((rc = cas__thread_pool_init()) != 0) fail("cas__thread_pool_init", rc, 4);
    if ((rc = cas__setup_has()) != 0) fail("cas__setup_has", rc, 5);
    if ((rc = cas__registry_init()) != 0) fail("cas__registry_init", rc, 6);
    if ((rc = cas__register_services()) != 0) fail("cas__register_services", rc, 7);
    if ((rc = cas__setup_sys_signals()) != 0) fail("cas__setup_sys_signals", rc, 8);

    // From here on the main thread can be cancelled by the orderly stop; it
    // acts on that only where the listener waits.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cleanup_push(cas__thread_cleanup, &casd_main_thread);
    if ((rc = cas__setup_usr_signals()) != 0) fail("cas__setup_usr_signals", rc, 9);
    if ((rc = cas__start_dispatcher_thread()) != 0) fail("cas__start_dispatcher_thread", rc, 10);
    if ((rc = cas__start_worker_threads()) != 0) fail("cas__start_worker_threads", rc, 11);
    if ((rc = cas__make_unix_server()) != 0) fail("cas__make_unix_server", rc, 12);

    feb_ERRID_CASD_UP_IN(&casd_fid, CASD_FEB_HERE);
    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 38, "%s up: key generation method %s, pid %d", CASD_NAME,
            casd_keygen_name(cas__hba_key_generation_method), static_cast<int>(casd_pid));
    cas__listen_for_requests();

    casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 73, "unexpected return to %s", "cas__main");
    pthread_cleanup_pop(1);
    cas__trace_exit();
    return 14;
}
