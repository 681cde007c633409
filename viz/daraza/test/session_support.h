// A session made of the library's own routines, as the session start and
// end of the public calls will run them, for the tests over a real path.
#ifndef RESCLIENT_TEST_SESSION_SUPPORT_H
#define RESCLIENT_TEST_SESSION_SUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "imc_int.h"
#include "objects_support.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "wire_support.h"

namespace sesstest {

using Bytes = std::vector<uint8_t>;

/* The sandbox's security configuration: the test mechanism alone. */
struct Environment {
    Environment() {
        qvtest::shell("mkdir -p /var/qv/cfg");
        write("/var/qv/cfg/qvsec.cfg",
              "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n");
        setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
    }
};

inline int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ++n;
        closedir(d);
    }
    return n;
}

/* The ids of this process's threads.  A thread just joined can still be
 * listed for a moment, so a test compares with the threads that were there
 * before (threads_since), not with their count. */
inline std::set<long> thread_ids() {
    std::set<long> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
        closedir(d);
    }
    return ids;
}

/* Threads now that were not among `before`. */
inline size_t threads_since(const std::set<long>& before) {
    size_t n = 0;
    for (long id : thread_ids()) n += before.count(id) == 0;
    return n;
}

/* A protocol response of the library's own allocation holding `b`, padded
 * to 8 and its length word set, as the reader files one. */
inline imc_pmsg_rsp_t* message_record(std::vector<uint8_t> b) {
    while (b.size() % 8) b.push_back(0);
    const uint32_t n = uint32_t(b.size());
    std::memcpy(b.data(), &n, 4);
    auto* r = static_cast<imc_pmsg_rsp_t*>(std::calloc(1, sizeof(imc_pmsg_rsp_t)));
    r->prl_flags = IMC_PRL_OWN_ALLOC;
    r->prl_len = n;
    r->prl_msg = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(r->prl_msg, b.data(), n);
    imc_list_init(&r->prl_prime_link);
    imc_list_init(&r->prl_secnd_link);
    return r;
}

// ---- a session made of this library's routines ----------------------------------------------

struct Client {
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    imc_sess_t* s = nullptr;

    int open(const qv_contact_t* contacts, unsigned count, uint32_t pver = 19) {
        imc_trace_register_component();
        if (int rc = imc_create_sess(&s)) return rc;
        imc_lock(&s->ses_mutex);
        int rc = imc_set_session_i18n_info(s);
        s->ses_pid = getpid();
        if (rc == 0) rc = imc_sec_start_session(s);
        if (rc == 0) {
            rc = imc_open_commpath(s, contacts, count);
            if (rc != 0) imc_sec_cleanup_session(s);
        }
        if (rc == 0) rc = imc_set_session_time(s);
        if (rc != 0) {
            imc_close_commpath(s);
            imc_sec_cleanup_session(s);
            imc_unlock(&s->ses_mutex);
            imc_destroy_sess(s);
            s = nullptr;
            return rc;
        }
        s->ses_api_version = 2;
        s->ses_pver = pver;
        s->ses_check_seq = pver > 18;
        ++s->ses_refcnt;  // the handle's reference
        rc = imc_session_create_rdwr_threads(s);
        imc_unlock(&s->ses_mutex);
        return rc;
    }

    /* A group of commands with these codes, sent; its id is the next free. */
    imc_cmdgrp_t* send(const std::vector<uint32_t>& codes, bool waited = false) {
        imc_lock(&s->ses_mutex);
        imc_cmdgrp_t* g = objtest::linked_group(s, codes);
        EXPECT_NE(g, nullptr);
        if (waited) g->cgp_bits |= IMC_CGP_WAITED;
        EXPECT_EQ(imc_send_cmdgrp(s, g, nullptr, nullptr), 0);
        imc_unlock(&s->ses_mutex);
        return g;
    }

    imc_reg_t* registration() {
        imc_lock(&s->ses_mutex);
        imc_reggrp_t* rg = nullptr;
        EXPECT_EQ(imc_create_reggrp(&rg), 0);
        EXPECT_EQ(imc_link_reggrp(s, rg), 0);
        imc_reg_t* r = nullptr;
        EXPECT_EQ(imc_create_reg(0, nullptr, &r), 0);
        imc_pmsg_cmd_t m{{nullptr, nullptr}, wiretest::command(0x40000004, 40)};
        EXPECT_EQ(imc_link_reg(rg, r, &m), 0);
        free(m.pcm_cmd);
        imc_unlock(&s->ses_mutex);
        return r;
    }

    template <class F>
    auto locked(F f) {
        imc_lock(&s->ses_mutex);
        auto v = f(s);
        imc_unlock(&s->ses_mutex);
        return v;
    }

    /* What a thread waiting for the group sees when it wakes: 0 (a
     * response), 11 (interrupted) or the stored error's number. */
    static int wait_group(imc_cmdgrp_t* g) {
        imc_lock(&g->cgp_mutex);
        while (imc_list_empty(&g->cgp_recv_list)) pthread_cond_wait(&g->cgp_cond, &g->cgp_mutex);
        int rc = 0;
        if (imc_link_on_list(&g->cgp_rsp_link.prl_secnd_link)) {
            if (g->cgp_sess_flags & IMC_SES_FAILED)
                rc = g->cgp_error ? g->cgp_error->cu_error_id : -1;
            else if (g->cgp_sess_flags & IMC_SES_INTERRUPTED)
                rc = IMC_ESESS_INTR_SENT;
        }
        imc_unlock(&g->cgp_mutex);
        return rc;
    }

    /* The end of a session as mc_end_session_1 runs it. */
    void end() {
        if (!s) return;
        imc_lock(&s->ses_mutex);
        imc_ses_pipe_destroy(s);
        s->ses_flags |= IMC_SES_ENDED;
        imc_session_cancel_wait_rdwr_threads(s);
        pthread_t ids[2];
        int n = 0;
        imc_session_identify_rdwr_threads(s, IMC_THR_RUNNING, ids, &n);
        if (s->ses_reader_state == IMC_THR_DONE && s->ses_dispatching_thread_cnt == 0 &&
            s->ses_waiting_thread_cnt == 0)
            imc_unlink_destroy_sess_active_cmdgrps(s);
        objtest::drop_unsent_groups(s);
        const bool last = --s->ses_refcnt == 0;
        if (last) {
            for (imc_link_t* l = s->ses_recv_queue.next; l != &s->ses_recv_queue; l = l->next)
                IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link)->prl_flags |= IMC_PRL_EVENT_STALE;
            imc_unlink_destroy_sess_reggrps(s);
            imc_sec_cleanup_session(s);
        }
        imc_unlock(&s->ses_mutex);
        imc_session_join_rdwr_threads(ids, n);
        if (last) imc_destroy_sess(s);
        s = nullptr;
    }
    ~Client() { end(); }
};

inline qv_contact_t ip_contact(const char* host, int port) {
    qv_contact_t c{};
    c.type = QV_CONTACT_IP;
    c.point.IP_point.port = port;
    c.point.IP_point.name = const_cast<char*>(host);
    return c;
}

/* The bytes a group of 40-byte commands must have on the wire. */
inline Bytes golden_group(uint32_t seq, uint32_t group_id, const std::vector<uint32_t>& codes) {
    const uint32_t n = uint32_t(codes.size());
    const uint32_t hl = (28 + 4 * n + 7) & ~7u;
    Bytes b(hl + 40 * n, 0);
    qv::put_le32(b.data(), uint32_t(b.size()));
    b[4] = 19, b[5] = 2, b[6] = 1;
    qv::put_le32(b.data() + 8, 0x524D4350);
    qv::put_le16(b.data() + 12, 0x4344);
    qv::put_le32(b.data() + 16, seq);
    qv::put_le32(b.data() + 20, hl);
    qv::put_le32(b.data() + 24, n);
    for (uint32_t i = 0; i < n; ++i) {
        qv::put_le32(b.data() + 28 + 4 * i, hl + 40 * i);
        uint8_t* c = b.data() + hl + 40 * i;
        const uint32_t w[8] = {40, codes[i],  (group_id << 16) | i, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                               0,  0xFFFFFFFF};
        for (int k = 0; k < 8; ++k) qv::put_le32(c + 4 * k, w[k]);
    }
    return b;
}

inline bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

/* The routing of one interleaved response group (group a: two answers, not
 * waited; group b: one, waited) and one event for `reg`: the counters of
 * the session, the groups and the registration, and the ids on the session's
 * receive queue in order.  Every record is in this machine's order. */
inline std::vector<uint32_t> check_routed(imc_sess_t* s, imc_cmdgrp_t* a, imc_cmdgrp_t* b,
                                          imc_reg_t* reg) {
    EXPECT_EQ(s->ses_recv_queue_only_cnt, 3u);
    EXPECT_EQ(s->ses_events_active_cnt, 1u);
    EXPECT_EQ(a->cgp_ses_recv_queue_cnt, 2u);
    EXPECT_EQ(a->cgp_recv_queue_cnt, 0u);
    EXPECT_EQ(b->cgp_ses_recv_queue_cnt, 1u);
    EXPECT_EQ(b->cgp_recv_queue_cnt, 1u);
    EXPECT_EQ(reg->reg_ses_recv_queue_event_cnt, 1u);
    std::vector<uint32_t> order;
    for (imc_link_t* l = s->ses_recv_queue.next; l != &s->ses_recv_queue; l = l->next) {
        auto* r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        order.push_back(r->prl_rsp_id);
        EXPECT_EQ(qv::get_le32(r->prl_msg), r->prl_len);
    }
    return order;
}

}  // namespace sesstest

#endif
