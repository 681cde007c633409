// Hostile response groups through the client's reader: its checks, the
// byte-order conversion and the routing of peer ids to command groups and
// registrations.  Nothing may be read or written outside the given bytes,
// no allocation may follow an unchecked length, and no assertion may fire.
//
// Input: byte 0 chooses the session (bit 0: response sequence numbers are
// checked; bit 1: a query-event is active on the registration); the rest is
// what the daemon sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "imc_int.h"
#include "objects_support.h"
#include "wire_support.h"

namespace {

void add_group(imc_sess_t* s, int commands) {
    const std::vector<uint32_t> codes = {0x8000000C, 0x02000032};
    imc_cmdgrp_t* g =
        objtest::linked_group(s, std::vector<uint32_t>(codes.begin(), codes.begin() + commands));
    if (!g) return;
    imc_send_cmdgrp(s, g, nullptr, nullptr);
    imc_link_t* l = s->ses_send_queue.prev;
    imc_list_remove(l);
    --s->ses_send_queue_cnt;
    imc_free_pmsg_cmdgrp(IMC_CONTAINER(l, imc_pmsg_cmdgrp_t, link));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    imc_set_max_msg_size(1u << 20);
    imc_sess_t* s = nullptr;
    if (imc_create_sess(&s) != 0) return 0;
    s->ses_pver = 19;
    s->ses_check_seq = data[0] & 1;
    add_group(s, 2);
    add_group(s, 1);
    imc_cmdgrp_t* waited = nullptr;
    void* e = nullptr;
    if (ih_get_elem(&s->ses_cmdgrp_heap, 1, &e) == 1) {
        waited = static_cast<imc_cmdgrp_t*>(e);
        waited->cgp_bits |= IMC_CGP_WAITED;
    }
    imc_reggrp_t* rg = nullptr;
    imc_create_reggrp(&rg);
    imc_link_reggrp(s, rg);
    imc_reg_t* reg = nullptr;
    imc_create_reg(0, nullptr, &reg);
    imc_pmsg_cmd_t rm{{nullptr, nullptr}, wiretest::command(0x40000004, 40)};
    imc_link_reg(rg, reg, &rm);
    std::free(rm.pcm_cmd);
    reg->reg_qevent_active = (data[0] >> 1) & 1;

    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
    std::thread feeder([&] {
        size_t done = 1;
        while (done < size) {
            const ssize_t w = write(fd[1], data + done, size - done);
            if (w <= 0) break;
            done += size_t(w);
        }
        shutdown(fd[1], SHUT_WR);
    });
    imc_link_t pending;
    imc_list_init(&pending);
    uint32_t n = 0;
    for (;;) {
        imc_pmsg_rsp_t* r = nullptr;
        cu_error_t* err = nullptr;
        int rc = imc_read_pmsg_rsp(fd[0], s, &pending, &n, &r, &err);
        if (rc == 0) rc = imc_route_pmsg_rsp(s, r, &err);
        cu_rel_error_1(err);
        if (rc != 0) break;
    }
    shutdown(fd[0], SHUT_RD);
    feeder.join();
    close(fd[0]);
    close(fd[1]);
    imc_clean_srs(&pending, &n);
    for (imc_link_t* l = s->ses_recv_queue.next; l != &s->ses_recv_queue; l = l->next)
        IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link)->prl_flags |= IMC_PRL_EVENT_STALE;
    imc_unlink_destroy_sess_reggrps(s);
    imc_unlink_destroy_sess_active_cmdgrps(s);
    objtest::drop_unsent_groups(s);
    imc_destroy_sess(s);
    return 0;
}
