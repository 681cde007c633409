// The peer of the recovery benchmark, run last: one switch register read
// (the request and reply an attention's first read sends) through the
// transfer layer and the simulator, against a raw loopback TCP
// request/reply of the same sizes, both without Nagle.  The read should
// take no more than twice the raw exchange; the ratio is printed last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

#include "raw_loopback.h"
#include "vnm/vnm_glob.h"
#include "xfer_fixture.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int kRounds = 2000;

double p50(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds of each raw request/reply of these sizes over loopback.
std::vector<double> raw_exchanges(size_t request, size_t reply) {
    return raw_loopback_exchanges(
        std::vector<std::pair<size_t, size_t>>(size_t(kRounds), {request, reply}));
}

class LoopbackPeer : public XferFixture {};

TEST_F(LoopbackPeer, RegisterReadAgainstRawLoopback) {
    VNM_Glob::setSNM(true);
    run_layer();
    PktLib lib(DIAGS_MSGQ);
    loc_id_t l = loc(FRAME1, 1);
    const std::vector<unsigned> addrs{0x0B, 0x0C, 0x0D, 0x0E, 0x13, 0x14,
                                      0x15, 0x16, 0x17, 0x18, 0x19};
    std::vector<double> us;
    for (int i = 0; i < kRounds; ++i) {
        const auto s = clk::now();
        ASSERT_EQ(lib.SwJtagRead(l, 0x01, addrs, 1, uint8_t(i)), 0);
        lib.QueueRequests(0);
        MSG* m = nullptr;
        timeval tv{10, 0};
        ASSERT_EQ(lib.GetReply(m, &tv), 0);
        ASSERT_NE(m, nullptr);
        delete m;
        us.push_back(std::chrono::duration<double, std::micro>(clk::now() - s).count());
        if (i % 100 == 99 && i + 1 < kRounds) sim->clear_log();
    }
    const auto log = sim->request_log();
    ASSERT_FALSE(log.empty());
    const std::string& hex = log.back().payload;
    const size_t request =
        hwsim::kHeaderSize + size_t(std::count_if(hex.begin(), hex.end(), ::isxdigit)) / 2;
    const size_t reply = log.back().reply_bytes;
    const std::vector<double> raw = raw_exchanges(request, reply);
    ASSERT_EQ(raw.size(), size_t(kRounds));
    const double jtag = p50(us), peer = p50(raw);
    std::printf(
        "register read through the layer p50 %7.1f us  raw loopback TCP %u/%u B p50 %7.1f us  "
        "ratio %.2f\n",
        jtag, unsigned(request), unsigned(reply), peer, jtag / peer);
    std::fflush(stdout);
}

}  // namespace
