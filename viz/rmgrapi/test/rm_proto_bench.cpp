// Resolutions per second of a 100-command group and assemblies per second of
// a 1,000-value get-attributes answer.  A program, not a timed test.

#include <chrono>
#include <cstdio>
#include <vector>

#include "rm_proto.h"

using namespace rmi;
using Clock = std::chrono::steady_clock;

namespace {

// 100 commands alternating get-attributes (8 ids) and set-attributes (two
// int32 values and one string value).
std::vector<uint8_t> hundred_command_group() {
    // Reaches the 24-bit length below easily: 50 commands of 48 bytes and 50 of 88 make a packet
    // of 7,668 bytes.
    const uint32_t c = 100;
    std::vector<std::vector<uint8_t>> cmds;
    for (uint32_t i = 0; i < c; ++i) {
        std::vector<uint8_t> b;
        if (i % 2 == 0) {
            // The ids start at 12, so eight of them end at 44; the length is rounded up to a
            // multiple of 8.
            b.assign(48, 0);
            wr32(&b[0], 48), wr16(&b[4], 0x4013), wr32(&b[8], 8);
            for (uint32_t k = 0; k < 8; ++k) wr32(&b[12 + 4 * k], k);
        } else {
            // A 24-byte head, three 16-byte value entries, then a 16-byte value region at 72,
            // which the words at 8 and 12 locate.
            b.assign(24 + 48 + 16, 0);
            wr32(&b[0], uint32_t(b.size())), wr16(&b[4], 0x4014);
            wr32(&b[8], 72), wr32(&b[12], 16), wr32(&b[16], 3);
            for (uint32_t k = 0; k < 2; ++k)
                wr32(&b[24 + 16 * k], k), wr32(&b[28 + 16 * k], QV_INT32);
            // The string's slot {0, 16} is relative to the region, not to the command; the text
            // and its NUL take 15 of those bytes.
            wr32(&b[56], 2), wr32(&b[60], QV_CHAR_PTR), wr32(&b[64], 0), wr32(&b[68], 16);
            std::memcpy(&b[72], "a string value", 15);
        }
        cmds.push_back(std::move(b));
    }
    // The target list follows the 8-byte command entries, at 856 here; its single 12-byte target
    // puts the first command at 868.
    uint32_t tl = 56 + 8 * c;
    std::vector<uint8_t> p(tl + 12, 0);
    wr32(&p[16], 1), wr32(&p[20], c), wr32(&p[32], kNone), wr32(&p[40], kNone), wr32(&p[48], tl);
    wr16(&p[tl], 3);
    for (uint32_t i = 0; i < c; ++i) {
        // The offset must be taken before the insert, while the packet's size is still where this
        // command will start.
        wr32(&p[56 + 8 * i], uint32_t(p.size()));
        p.insert(p.end(), cmds[i].begin(), cmds[i].end());
    }
    // Written last because the low 24 bits hold the final packet length; the top byte is the
    // packet type.
    wr32(&p[0], 0x02000000 | uint32_t(p.size()));
    std::vector<uint8_t> m(24, 0);
    write_message_header(m.data(), uint32_t(24 + p.size()), 1);
    wr32(&m[16], 24);
    m.insert(m.end(), p.begin(), p.end());
    return m;
}

double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    std::vector<uint8_t> m = hundred_command_group();
    const int rounds = 20000;
    auto t0 = Clock::now();
    size_t args = 0;
    for (int r = 0; r < rounds; ++r) {
        // The view and each command's arguments are built anew, so their allocations count in the
        // measured time.
        MessageView v;
        if (resolve_message(m.data(), uint32_t(m.size()), &v, nullptr)) return 1;
        for (auto& c : v.packets[0].group->commands) {
            CommandArgs a;
            if (resolve_command(c, &a, nullptr)) return 1;
            // Adds 8 or 3 per command, 550 a round; the exit status depends on the sum.
            args += a.count;
        }
    }
    double s = seconds(t0);
    std::printf("resolution of a 100-command group (%zu bytes): %.0f groups/s (%.0f commands/s)\n",
                m.size(), rounds / s, rounds * 100 / s);

    const int arounds = 5000;
    t0 = Clock::now();
    uint32_t len = 0;
    for (int r = 0; r < arounds; ++r) {
        Packet p;
        uint32_t size, cap;
        response_form(0x4013, 1000, &size, &cap);
        if (init_response_pkt(&p, CommandRef{0x4013, 1, 2, 0}, Target{3, 0, 7, 1}, size, cap,
                              nullptr))
            return 1;
        for (int i = 0; i < 1000; ++i) {
            AttrValue v{i, QV_INT64, {}};
            v.rm_value.val_int64 = i;
            // 100 of the 1,000 values are strings, the rest integers.
            if (i % 10 == 0) {
                v.rm_data_type = QV_CHAR_PTR;
                v.rm_value.ptr_char = const_cast<char*>("value text");
            }
            if (rsp_attr_value(&p, v, nullptr)) return 1;
        }
        prepare_pkt_for_xmit(&p);
        // The length is read before the packet's buffers are released.
        len = pkt_length(p);
        free_pkt_buffers(&p);
    }
    s = seconds(t0);
    std::printf(
        "build and assembly of a 1000-value get-attributes answer (%u bytes): %.0f answers/s\n",
        len, arounds / s);
    return args ? 0 : 1;
}
