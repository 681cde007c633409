// Switch-chip attentions through the real recovery task and the transfer
// layer against the in-process hardware-server simulator, with reply
// delays of 0, 1 and 10 ms and 1, 100 and 10,000 erroring links held in the
// work area.  Prints attentions per second, the attention-to-acknowledgement
// latency (p50, p99) and the log and trace bytes per attention.  Not a
// test: run it in the sandbox (tools/sandbox build/bin/fabricd_recov_bench).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "VNM_Recov.h"
#include "fabricmap/devicedb.h"
#include "recov_base.h"
#include "vnm/vnm_glob.h"
#include "xfer_fixture.h"

namespace {

constexpr const char* XLOG_FILE = "/tmp/recov_bench_xlog.txt";
constexpr int kAttentions = 200;

std::vector<uint8_t> attention(unsigned chip, unsigned port) {
    std::vector<uint8_t> d(46, 0);
    d[0] = 1;
    d[1] = uint8_t(chip);
    d[2] = 0x40;                   // FEC: row 1
    d[7] = uint8_t(0x80 >> port);  // row 1, that port
    return d;
}

long long fileSize(const char* path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<long long>(n);
}

class RecovBench : public XferFixture {
  protected:
    size_t acks() {
        size_t n = 0;
        for (const auto& r : sim->request_log()) n += r.msgtype == DCA_ASYNCACK;
        return n;
    }

    void one(int delay, int links) {
        sim->set_reply_delay_ms(delay);
        auto r = std::make_unique<VNM_Recov>();
        // Erroring links of other boards, each of its own frame and cage.
        for (int i = 0; i < links; ++i) {
            Error e("Held Error", 1, 1, 1, 1, policy::HARDWARE);
            lnk_id_t l{};
            l.loc_id.frame = 100 + unsigned(i) / 64;
            l.loc_id.uid = unsigned(i) % 64;
            l.port = unsigned(i) % 8;
            e.setLocation(l);
            r->workArea().addError(e);
        }
        int rc = -1;
        std::thread task([&] { rc = r->main(); });
        const long long trace0 = recovLog.bytesWritten() + recovLog2.bytesWritten();
        const long long log0 = fileSize(XLOG_FILE);
        sim->clear_log();
        std::vector<double> lat;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kAttentions; ++i) {
            const size_t before = acks();
            const auto s = std::chrono::steady_clock::now();
            sim->dca_async(BPA1, 'A', 1, attention(unsigned(i) % 8, unsigned(i) / 8 % 8), 0x7A,
                           i + 1);
            while (acks() == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
            lat.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s)
                    .count());
            if (i % 20 == 19) sim->clear_log();
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long long traceBytes = recovLog.bytesWritten() + recovLog2.bytesWritten() - trace0;
        const long long logBytes = fileSize(XLOG_FILE) - log0;
        auto* exitMsg = new MSG;
        exitMsg->hw.msgtype = VN_VNMEXIT;
        MSGtbl::msgtbl[RECOV_MSGQ].PutMsg(exitMsg);
        task.join();
        std::sort(lat.begin(), lat.end());
        std::printf(
            "delay %2d ms  links %5d  %8.1f attentions/s  p50 %7.2f ms  p99 %7.2f ms  "
            "log %6.0f B  trace %7.0f B per attention\n",
            delay, links, kAttentions / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100],
            double(logBytes) / kAttentions, double(traceBytes) / kAttentions);
        std::fflush(stdout);
        EXPECT_EQ(rc, 0);
    }
};

TEST_F(RecovBench, Attentions) {
    ::setenv("XLOG_STANDIN_FILE", XLOG_FILE, 1);
    DeviceDB db;
    db.createDeviceAndLinkEntries(FRAME1, 1, NSB);
    DeviceDB::setDBready(true);
    VNM_Glob::setSNM(true);
    // No rotation during the runs: the byte counts stay comparable.
    recovLog.setByteLimit(2000000000);
    recovLog2.setByteLimit(2000000000);
    run_layer();
    for (int delay : {0, 1, 10})
        for (int links : {1, 100, 10000}) one(delay, links);
}

}  // namespace
