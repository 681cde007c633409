// How fast the hub writes to and reads from a resource manager (a program,
// not a test; it needs no fixed path):
//   - messages of 16 packets queued, framed by a stream header and written
//     (viz_send_cmd), next to one writev of the same bytes prepared once;
//   - messages of 16 segment notifications read and checked packet by packet
//     (viz_read_resmon_soc), next to a bare read of the length and the rest.
// The peer end of a socket pair drains or feeds in the same thread.  The
// ratios, the write path's and then the read path's, are printed last.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mcd_parts.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPackets = 16;

double rate(const std::function<void()>& round, double seconds) {
    long n = 0;
    auto t0 = Clock::now();
    for (;;) {
        for (int i = 0; i < 200; ++i) round();
        n += 200;
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s >= seconds) return static_cast<double>(n) / s;
    }
}

void read_exactly(int fd, uint8_t* p, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
    }
}

}  // namespace

int main() {
    init_callback_tables();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    rsrc_mgr_ctrl rm{};
    rm.name = "bench";
    rm.fd = sv[0];
    rm.pipe_fd = -1;
    rm.shm_id = -1;
    const size_t total = mcrm::stream_header_len(kPackets) + kPackets * mcrm::kErrorLen;
    std::vector<uint8_t> sink(total);

    double hub_write = rate(
        [&] {
            for (uint32_t i = 0; i < kPackets; ++i) viz_queue_error_to_rm(&rm, 1, i);
            command_queue = RmQueue{};
            rm.cq_flags = 0;
            viz_send_cmd(&rm, 0);
            read_exactly(sv[1], sink.data(), total);
        },
        1.0);

    // The same bytes, prepared once, in one gathered write.
    std::vector<uint8_t> head(mcrm::stream_header_len(kPackets));
    std::vector<std::vector<uint8_t>> packets(kPackets, std::vector<uint8_t>(mcrm::kErrorLen));
    mcrm::put_stream_header(head.data(), static_cast<uint32_t>(total), kPackets);
    std::vector<struct iovec> iov{{head.data(), head.size()}};
    for (uint32_t i = 0; i < kPackets; ++i) {
        mcrm::put_error(packets[i].data(), 1, i);
        iov.push_back({packets[i].data(), packets[i].size()});
    }
    double bare_write = rate(
        [&] {
            if (writev(sv[0], iov.data(), static_cast<int>(iov.size())) < 0) return;
            read_exactly(sv[1], sink.data(), total);
        },
        1.0);

    // What a manager sends: 16 segment notifications (no segment needed).
    std::vector<uint8_t> msg(mcrm::stream_header_len(kPackets));
    for (uint32_t i = 0; i < kPackets; ++i) {
        mcrm::put_packet_offset(msg.data(), i, static_cast<uint32_t>(msg.size()));
        std::vector<uint8_t> p(mcrm::kShmSegLen, 0);
        mcrm::put_notification_head(p.data(), mcrm::kNtfShmSeg, mcrm::kShmSegLen, 0, 0);
        qv::put_le32(p.data() + mcrm::kShmSegId, 0xffffffffu);
        msg.insert(msg.end(), p.begin(), p.end());
    }
    mcrm::put_stream_header(msg.data(), static_cast<uint32_t>(msg.size()), kPackets);
    rm.flags = kRmConnected;
    double hub_read = rate(
        [&] {
            if (write(sv[1], msg.data(), msg.size()) < 0) return;
            viz_read_resmon_soc(reinterpret_cast<intptr_t>(&rm));
            // The segment notifications put it on the send queue: nothing is
            // sent, it is taken off again.
            command_queue = RmQueue{};
            rm.cq_flags = 0;
        },
        1.0);
    std::vector<uint8_t> in(msg.size());
    double bare_read = rate(
        [&] {
            if (write(sv[1], msg.data(), msg.size()) < 0) return;
            read_exactly(sv[0], in.data(), 8);
            read_exactly(sv[0], in.data() + 8, qv::get_le32(in.data()) - 8);
        },
        1.0);

    std::printf("hub writes, %d packets a message: %.0f messages/s\n", kPackets, hub_write);
    std::printf("one writev of the same bytes: %.0f messages/s\n", bare_write);
    std::printf("hub reads and checks, %d notifications a message: %.0f messages/s\n", kPackets,
                hub_read);
    std::printf("bare read of the same messages: %.0f messages/s\n", bare_read);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratio hub write / writev: %.2f\n", hub_write / bare_write);
    std::printf("ratio hub read / bare read: %.2f\n", hub_read / bare_read);
    return 0;
}
