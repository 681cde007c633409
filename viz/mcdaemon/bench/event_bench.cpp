// How fast a value change becomes the clients' events (a program, not a
// test; it needs no fixed path: the class is made in memory):
//   - latency of one manager notification (0x2005, checked and stored) to
//     the bytes of its event at one client's socket, p50 and p99, next to a
//     raw write and read of as many bytes on a socket pair;
//   - fan-out of one value change to N = 1, 10, 100, 200 clients each with
//     a class registration: events per second and the time until the last
//     client has its event, next to writing the same bytes to N socket
//     pairs and reading them back;
//   - processor time per sample with 10,000 registrations on one attribute
//     (the counters "Preds evaluated" and "Events generated").
// The ratio of the fan-out to N = 200 against the raw fan-out is printed
// last.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mcd_ereg.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One class with one class dynamic attribute V (int32, state).
rsrc_class_ctrl bench_class{};
CdbDattr bench_attr{};
rsrc_mgr_ctrl bench_rm{};

void make_class() {
    static rsrc_class_ctrl* ptrs[2] = {nullptr, &bench_class};
    bench_attr.name = "V";
    bench_attr.data_type = QV_INT32;
    bench_attr.var_type = 2;
    bench_class.name = "Bench.Class";
    bench_class.head.class_id = 1;
    bench_class.head.counts[mccdb::kDattrClass] = 1;
    bench_class.class_dattrs = &bench_attr;
    bench_class.rm = &bench_rm;
    bench_rm.name = "BenchRM";
    bench_rm.fd = -1;
    rsrc_class_ctrl_ptrs = ptrs;
    CDB_max_class_id = 1;
}

struct Client {
    int sv[2] = {-1, -1};
    lccb* s = nullptr;
};

Client open_client() {
    Client c;
    socketpair(AF_UNIX, SOCK_STREAM, 0, c.sv);
    int big = 1 << 20;
    setsockopt(c.sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    c.s = static_cast<lccb*>(calloc(1, sizeof(lccb)));
    c.s->eye = kLccbEye;
    c.s->fd = c.sv[0];
    c.s->version = 19;
    c.s->node_name = "bench";
    c.s->session_words[0] = 0xFFFF;
    c.s->session_words[1] = 16;
    c.s->session_words[2] = 0xFFFF;
    return c;
}

// A class registration of V > 0 on the class's own instance.
void register_on(lccb* s, uint32_t id) {
    const char expr[] = "V > 0";
    const uint32_t len = 48 + 8;
    auto* rec = static_cast<uint8_t*>(calloc(1, len));
    qv::put_le32(rec, len);
    qv::put_le32(rec + kRegCode, kCodeRegClass);
    qv::put_le32(rec + kRegId, id);
    rec[kRegKind] = 'D';
    qv::put_le32(rec + kRegExprOff, 48);
    qv::put_le32(rec + kRegRearmOff, 0xFFFFFFFF);
    std::memcpy(rec + 48, expr, sizeof expr);
    ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr, kCtbClassCmd);
    c->kind = 1;
    c->class_index = 1;
    xcb* x = alloc_xcb(nullptr, 1, 0);
    x->kind = XCB_CMDLIST;
    x->flags |= kXcbReusable;
    x->e[0] = {len, rec, len};
    x->used = 1;
    c->cmd_list = x;
    c->client = s;
    ctb_ring_add(&s->reg_ctbs, c);
    ced* e = nullptr;
    if (reg_register(c, rec, &e) != 0) std::abort();
    var_inst* vi = inst_find_var_inst(inst_get_class_inst(&bench_class), 0);
    var_inst* start = nullptr;
    uint32_t n = 0;
    reg_assgn_insts(c, &vi, 1, &start, &n);
    if (n != 0) {
        vi->flags &= static_cast<uint16_t>(~kViStartOut);
        inst_change_pend_to_started(vi);
    }
}

// A 0x2005 of the class's attribute V.
std::vector<uint8_t> notice(int32_t value) {
    std::vector<uint8_t> p(48, 0);
    qv::put_le32(p.data(), mcrm::packet_word(mcrm::kKindNotification, 48));
    qv::put_le16(p.data() + 4, 0x2005);
    qv::put_le16(p.data() + 8, mcrm::kTargetClass);
    qv::put_le16(p.data() + 12, 1);
    qv::put_le32(p.data() + 20, 0xFFFFFFFF);
    qv::put_le32(p.data() + 28, 1);
    qv::put_le32(p.data() + 36, QV_INT32);
    qv::put_le32(p.data() + 40, static_cast<uint32_t>(value));
    return p;
}

size_t drain(int fd, size_t want) {
    static std::vector<uint8_t> buf(1 << 20);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf.data(), std::min(buf.size(), want - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// One value change: notified, evaluated, written to every client; the
// bytes each client got.
size_t one_change(std::vector<Client>& clients, int32_t value) {
    std::vector<uint8_t> p = notice(value);
    viz_process_notify(&bench_rm, p.data(), static_cast<uint32_t>(p.size()));
    for (Client& c : clients) {
        // The response queue's order: each session's completed message.
        if (c.s->rsp != nullptr) mcp_complete_response(c.s);
    }
    response_queue = LccbQueue{};
    size_t bytes = 0;
    for (Client& c : clients) {
        uint32_t before = 0;
        for (xcb* x = c.s->out.first; x != nullptr; x = x->next) before += x->total_len;
        write_stream_soc(c.s->fd, &c.s->out, 0);
        c.s->flags &= ~kLccbOnResponseQ;
        bytes += drain(c.sv[1], before);
    }
    return bytes;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
    init_locale_info();
    make_class();

    // Latency: one client; every value is true, so each change is an event.
    std::vector<Client> one{open_client()};
    register_on(one[0].s, 1);
    std::vector<double> hub, raw;
    size_t event_bytes = 0;
    for (int i = 0; i < 20000; ++i) {
        auto t0 = Clock::now();
        event_bytes = one_change(one, 1 + i);
        hub.push_back(seconds_since(t0) * 1e6);
    }
    {
        std::vector<uint8_t> msg(event_bytes != 0 ? event_bytes : 200, 0x5a);
        for (int i = 0; i < 10000; ++i) {
            auto t0 = Clock::now();
            if (write(one[0].sv[0], msg.data(), msg.size()) < 0) return 1;
            drain(one[0].sv[1], msg.size());
            raw.push_back(seconds_since(t0) * 1e6);
        }
    }
    std::printf("notification to event at the client: p50 %.1f us, p99 %.1f us (%zu bytes)\n",
                percentile(hub, 0.5), percentile(hub, 0.99), event_bytes);
    std::printf("raw socket write and read of as many: p50 %.1f us, p99 %.1f us\n",
                percentile(raw, 0.5), percentile(raw, 0.99));

    // Fan-out.
    double ratio = 0;
    std::vector<Client> clients = one;
    for (int n : {1, 10, 100, 200}) {
        while (static_cast<int>(clients.size()) < n) {
            clients.push_back(open_client());
            register_on(clients.back().s, static_cast<uint32_t>(clients.size()));
        }
        const int rounds = 4000 / n + 20;
        auto t0 = Clock::now();
        size_t bytes = 0;
        for (int r = 0; r < rounds; ++r) bytes = one_change(clients, 1 + r);
        const double hub_s = seconds_since(t0) / rounds;
        std::vector<uint8_t> msg(bytes / static_cast<size_t>(n), 0x5a);
        t0 = Clock::now();
        for (int r = 0; r < rounds; ++r)
            for (Client& c : clients) {
                if (write(c.sv[0], msg.data(), msg.size()) < 0) return 1;
                drain(c.sv[1], msg.size());
            }
        const double raw_s = seconds_since(t0) / rounds;
        std::printf(
            "fan-out to %3d clients: %9.0f events/s, last delivered after %7.1f us; raw %9.0f "
            "messages/s, %7.1f us\n",
            n, n / hub_s, hub_s * 1e6, n / raw_s, raw_s * 1e6);
        ratio = raw_s / hub_s;
    }

    // Processor time per sample with 10,000 registrations on one session.
    Client many = open_client();
    for (uint32_t i = 0; i < 10000; ++i) register_on(many.s, (i / 256) << 16 | (i % 256));
    const uint32_t preds0 = daemon_cntrs[CNT_PREDS_EVALUATED];
    const uint32_t events0 = daemon_cntrs[CNT_EVENTS_GENERATED];
    const double c0 = cpu_seconds();
    const int samples = 50;
    for (int r = 0; r < samples; ++r) {
        std::vector<uint8_t> p = notice(1 + r);
        viz_process_notify(&bench_rm, p.data(), static_cast<uint32_t>(p.size()));
        if (many.s->rsp != nullptr) mcp_complete_response(many.s);
        for (xcb* x = many.s->out.first; x != nullptr;) {
            xcb* next = x->next;
            free_xcb(x);
            x = next;
        }
        many.s->out = XcbQueue{};
        response_queue = LccbQueue{};
        many.s->flags &= ~kLccbOnResponseQ;
    }
    // The fan-out's clients are still registered too.
    std::printf(
        "%zu registrations: %.2f ms of processor time per sample (per sample: Preds evaluated %u, "
        "Events generated %u)\n",
        10000 + clients.size(), (cpu_seconds() - c0) * 1e3 / samples,
        (daemon_cntrs[CNT_PREDS_EVALUATED] - preds0) / samples,
        (daemon_cntrs[CNT_EVENTS_GENERATED] - events0) / samples);
    std::printf("fan-out to 200 against the raw fan-out: %.2f\n", ratio);
    return 0;
}
