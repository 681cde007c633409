// Message resolution over arbitrary bytes: nothing may be read outside the
// message, whatever its offsets, counts and lengths say.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rm_proto.h"

using namespace rmi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    std::vector<uint8_t> m;
    if (data[0] & 1) {
        // The rest is one packet: frame it so the fuzzer reaches its body.
        m.assign(24, 0);
        m.insert(m.end(), data + 1, data + size);
        write_message_header(m.data(), uint32_t(m.size()), 1);
        wr32(m.data() + 16, 24);
        if (m.size() >= 28) {
            uint8_t type = (data[0] & 2) ? kPktNotification : kPktGroup;
            wr32(m.data() + 24, uint32_t(type) << 24 | uint32_t(m.size() - 24));
        }
    } else {
        m.assign(data + 1, data + size);
    }
    // Resolution reads through a buffer of exactly the message's size.
    MessageView v;
    if (resolve_message(m.data(), uint32_t(m.size()), &v, nullptr) != 0) return 0;
    for (auto& pv : v.packets) {
        if (!pv.group) continue;
        for (auto& c : pv.group->commands) {
            if (!c.cmd) continue;
            CommandArgs a;
            resolve_command(c, &a, nullptr);
        }
    }
    return 0;
}
