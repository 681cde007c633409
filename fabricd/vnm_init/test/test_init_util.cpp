// The initialisation log's shared routines on the daemon's side.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>
#include <string>

#include "init_util.h"
#include "qvtest/testsupport.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"

namespace {

// What one call appended to the initialisation log.
std::string written_by(const std::function<void()>& f) {
    // Without this flush, text still buffered from earlier calls would be counted as output of f;
    // without the one after f, its own text could be missing. The log must not rotate during f:
    // substr throws when the file has become shorter than before.
    initLog.flush();
    size_t before = qvtest::slurp(INIT_LOG_PATH).size();
    f();
    initLog.flush();
    return qvtest::slurp(INIT_LOG_PATH).substr(before);
}

}  // namespace

TEST(InitUtil, EdgeCases) {
    // tstamp: 18 characters and a blank-terminated stamp of now.
    char buf[20];
    // The filler makes a missing terminator show up as a wrong length: 17 characters of date and
    // time plus the blank give 18.
    std::memset(buf, 'x', sizeof buf);
    // The clock may tick during the call, so a stamp matching the second before or after it is
    // accepted.
    time_t before = ::time(nullptr);
    tstamp(buf);
    time_t after = ::time(nullptr);
    EXPECT_EQ(std::strlen(buf), 18u);
    auto stamp_of = [](time_t t) {
        struct tm lt;
        ::localtime_r(&t, &lt);
        char s[32];
        std::strftime(s, sizeof s, "%m/%d/%y %H:%M:%S ", &lt);
        return std::string(s);
    };
    EXPECT_TRUE(buf == stamp_of(before) || buf == stamp_of(after)) << buf;

    DCAscratch eps;
    eps.setNetwork(1);
    // Two mask bits, 0 and 15, counted from scn_low 16 give the endpoints 16 and 31 expected
    // below.
    eps.epmask = 0x8001;
    eps.scn_low = 16;
    // Keeps the mask, so the empty endpoint list is due to the cleared network and not to a lack
    // of bits.
    DCAscratch no_network = eps;
    no_network.nw_pl = 0;
    loc_id_t board{};
    board.frame = 3;
    board.uid = 4;
    std::vector<MP_Regs_Cmd_t> scom(1);
    scom[0].chipID = 0x12;
    scom[0].SCOMaddr = 0xABCD;
    scom[0].regval = 0x1122334455667788ull;
    scom[0].dataMask = 0xFFull;
    const unsigned char bytes[3] = {0x0A, 0xFF, 0x00};

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string want;
    };
    // The prefix takes 10 characters and the newline 1, which leaves 244 of the 250 within the
    // limit of 255: the text is cut, the newline survives.
    const std::string long_text(250, 'y');
    const Case cases[] = {
        {"sysevent", [] { sysevent("board down"); }, "SYSEVENT: board down\n"},
        {"sysevent of 250 characters is cut to 255 in all", [&] { sysevent(long_text.c_str()); },
         "SYSEVENT: " + std::string(244, 'y') + "\n"},
        {"PrintDCAscratch lists the endpoints", [&] { PrintDCAscratch(board, eps); },
         "DCA scratchpad data for frame 3 cage 4: nw 1 plane 0 scn_low 16 switch_num 0 epmask "
         "8001 eps:  16 31\n"},
        {"PrintDCAscratch without a network lists none",
         [&] { PrintDCAscratch(board, no_network); },
         "DCA scratchpad data for frame 3 cage 4: nw 0 plane 0 scn_low 16 switch_num 0 epmask "
         "8001 eps: \n"},
        {"printbytes", [&] { printbytes("bytes", bytes, 3); }, "bytes:  a ff 0\n"},
        {"PrintScomVecPlain", [&] { PrintScomVecPlain(scom); },
         "SCOM vector size  = 1\nisValid 01 cmd 00 chipSelectMode 01 chipID 00000012 SCOMaddr "
         "0000abcd data 1122334455667788 dataMask 00000000000000ff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(written_by(c.call), c.want);
    }
}

TEST(InitUtil, ResetDCAscratchQueuesOneZeroWrite) {
    VNM_Glob::setSNM(true);
    MSGQ& out = MSGtbl::msgtbl[OUTPUT_MSGQ];
    out.EmptyMSGQ();
    resetDCAscratch(0x2A, 5);
    MSG* m = nullptr;
    timeval tv{5, 0};
    ASSERT_EQ(out.GetMsg(m, &tv), 0);
    EXPECT_EQ(m->hw.msgtype, DCA_WRITEFSM);
    EXPECT_EQ(m->hw.loc.frame, 0x2Au);
    EXPECT_EQ(m->hw.loc.uid, 5u);
    auto* w = dynamic_cast<DCA_MSG*>(m);
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < DCA_SCRATCH_SIZE; ++i) EXPECT_EQ(w->dca.b[i], 0) << i;
    delete m;
    timeval none{0, 1000};
    // A second read has to fail, which proves that a single write was queued.
    EXPECT_NE(out.GetMsg(m, &none), 0);
}

TEST(InitUtil, InitLogRotatesAtItsSevenMillionByteLimit) {
    initLogSetByteLimit(INIT_LOG_BYTE_LIMIT);
    EXPECT_EQ(initLog.byteLimit(), 7000000);
    initLog.flush();
    long long have = initLog.bytesWritten();
    ASSERT_LT(have, 7000000);
    // Fills the log to 6999999 bytes: with 1000 already written, 6998999 characters are added. The
    // sum holds because traceit adds nothing of its own to the text.
    std::string fill(static_cast<size_t>(7000000 - have - 1), 'z');
    traceit(fill.c_str());
    initLogCheckSize();
    EXPECT_FALSE(qvtest::slurp(std::string(INIT_LOG_PATH) + ".old").size() > 0) << "one short";
    // This byte brings the log to exactly 7000000, so rotation happens on reaching the limit, not
    // on passing it.
    traceit("!");
    initLogCheckSize();
    EXPECT_EQ(qvtest::slurp(std::string(INIT_LOG_PATH) + ".old").size(), 7000000u);
    EXPECT_EQ(qvtest::slurp(INIT_LOG_PATH), "");
}
