// The adapter path without hardware: the 676-row table against its rules
// and totals, the reading of an alert (event-id rule, cause and effect),
// the "Adaptr Err" entries and their blocks, and the walk of a saved error
// record over malformed input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "AdapterError.h"
#include "WorkArea.h"
#include "fabric_fixture.h"
#include "qvtest/testsupport.h"
#include "recov_base.h"
#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"

namespace {

using fmtest::Fabric;
using fmtest::loc;

constexpr const char* XLOG = "/tmp/recov_adapter_xlog.txt";
constexpr long T0 = 1700000000;

using T = AdapterError;

// An alert of the CEC at cage 3 as the service processor sends it.
std::unique_ptr<CSP_ASYNC_MSG> alertOf(uint8_t alert, uint32_t prdsig, uint8_t cspinfo,
                                       uint32_t smaid = 0x72, uint16_t seq = 9) {
    auto m = std::make_unique<CSP_ASYNC_MSG>();
    m->hw.msgtype = alert == 2 ? AC_SMAVNMERROR : AC_SMACSPERROR;
    m->hw.loc = loc(Fabric::kCecFrame, 3, 0, SMA);
    m->attn.alert = alert;
    m->attn.cspinfo = cspinfo;
    m->attn.seqnum_be[0] = uint8_t(seq >> 8);
    m->attn.seqnum_be[1] = uint8_t(seq);
    for (int i = 0; i < 4; ++i) {
        m->attn.smaid_be[i] = uint8_t(smaid >> (24 - 8 * i));
        m->attn.prdsig_be[i] = uint8_t(prdsig >> (24 - 8 * i));
        m->attn.prdchip_be[i] = uint8_t(0x1234 >> (24 - 8 * i));
    }
    m->attn.tod_be[7] = 0x42;
    m->Decode();
    return m;
}

// The service processor and the route task in this process: SCOM lists
// are answered from a register map per adapter (reads filled, writes
// kept), and the route task's notices are taken off its queue, the route
// parity errors that wait for it echoed.
class Responder {
  public:
    struct Scom {
        unsigned chip;
        std::vector<MP_Regs_Cmd_t> list;
    };
    struct Route {
        uint8_t type;
        bool errEnable;
    };
    Responder() : thread([this] { run(); }) {}
    ~Responder() {
        stop = true;
        thread.join();
    }
    std::vector<Scom> scoms() {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(scomLog, {});
    }
    std::vector<Route> routes() {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(routeLog, {});
    }
    void setReg(unsigned chip, uint32_t addr, uint64_t v) {
        std::lock_guard<std::mutex> g(mu);
        regs[chip][addr] = v;
    }
    // An adapter that answers nothing (-1: none).
    std::atomic<int> mute{-1};

  private:
    static unsigned chipOf(uint32_t select) {
        static constexpr uint8_t kSelect[8] = {2, 3, 6, 7, 8, 9, 12, 13};
        for (unsigned c = 0; c < 8; ++c)
            if (kSelect[c] == select) return c;
        return 8;
    }
    void run() {
        while (!stop) {
            MSG* m = nullptr;
            timeval tv{0, 2000};
            if (MSGtbl::msgtbl[ROUTE_MSGQ].GetMsg(m, &tv) == 0 && m != nullptr) {
                auto* v = dynamic_cast<Vnm_MSG*>(m);
                const bool wait =
                    v != nullptr && m->hw.msgtype == VN_SMAROUTEPARITYERR && v->err_enable;
                {
                    std::lock_guard<std::mutex> g(mu);
                    routeLog.push_back({m->hw.msgtype, v != nullptr && v->err_enable});
                }
                if (wait)
                    MSGtbl::msgtbl[RECOV_MSGQ].PutMsg(m);
                else
                    delete m;
            }
            m = nullptr;
            tv = {0, 2000};
            if (MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(m, &tv) != 0 || m == nullptr) continue;
            auto* s = dynamic_cast<SCOMRegister_MSG*>(m);
            if (s == nullptr) {
                delete m;
                continue;
            }
            // The request's entries as sent, the results after them, as a
            // service processor answers.
            const size_t n = size_t(s->csp.b[0]) << 8 | s->csp.b[1];
            std::vector<MP_Regs_Cmd_t> list;
            for (size_t i = 0; i < n; ++i)
                list.push_back(MP_Regs_Cmd_t::decode(s->csp.b + 4 + MP_REGS_CMD_BYTES * i));
            const unsigned chip = list.empty() ? 8 : chipOf(list[0].chipID);
            {
                std::lock_guard<std::mutex> g(mu);
                for (auto& c : list) {
                    if (c.cmd == 0)
                        c.regval = regs[chip][c.SCOMaddr];
                    else if (c.cmd == 1)
                        regs[chip][c.SCOMaddr] = c.regval;
                }
                scomLog.push_back({chip, list});
            }
            if (int(chip) == mute.load()) {
                delete m;
                continue;
            }
            for (size_t i = 0; i < n; ++i)
                list[i].encode(s->csp.b + 4 + MP_REGS_CMD_BYTES * (n + i));
            s->hw.length = uint16_t(12 + 2 * MP_REGS_CMD_BYTES * n);
            MSGtbl::msgtbl[RECOV_MSGQ].PutMsg(m);
        }
    }
    std::mutex mu;
    std::map<unsigned, std::map<uint32_t, uint64_t>> regs;
    std::vector<Scom> scomLog;
    std::vector<Route> routeLog;
    std::atomic<bool> stop{false};
    std::thread thread;
};

class AdapterUnits : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("XLOG_STANDIN_FILE", XLOG, 1);
        DeviceDB db;
        fabric().build(db);
    }
    void SetUp() override {
        std::remove(XLOG);
        clock.set(T0);
        recov::setClock(&clock);
        VNM_Glob::setSNM(true);
    }
    void TearDown() override {
        recov::setClock(nullptr);
        // What a case's responder answered after its waits had ended (a late
        // answer on a loaded machine) is no message for the next case.
        for (int q : {RECOV_MSGQ, ROUTE_MSGQ, OUTPUT_MSGQ}) MSGtbl::msgtbl[q].DeleteAll();
    }
    // Replies and notices of the in-process cases may still be queued.
    static void TearDownTestSuite() { MSGtbl::DeleteAll(); }
    static Fabric& fabric() {
        static Fabric f;
        return f;
    }
    static size_t entries() {
        std::string x = qvtest::slurp(XLOG);
        size_t n = 0;
        for (size_t p = 0; (p = x.find("record ", p)) != std::string::npos; ++p) ++n;
        return n;
    }
    // An error read from an alert without any file access.
    static AdapterError read(uint8_t alert, uint32_t sig, uint8_t info, int* row = nullptr,
                             uint32_t smaid = 0x72) {
        auto m = alertOf(alert, sig, info, smaid);
        AdapterError e;
        unsigned char ev = 0;
        int r = e.createAdaptError(m.get(), ev, false);
        if (row != nullptr) *row = r;
        e.setMsg(nullptr);
        return e;
    }
    recov::ManualClock clock{T0};
};

// ------------------------------------------------------------------ the table

TEST_F(AdapterUnits, TableKeepsItsLayoutAndRules) {
    const unsigned groups[] = {16, 32, 48, 64, 80, 96, 160, 176, 192, 208};
    // Group row ranges and signatures.
    unsigned row = 0;
    std::set<uint32_t> sigs;
    for (unsigned g : groups) {
        std::vector<unsigned> bits;
        for (unsigned b = 0; b < 64; ++b) bits.push_back(b);
        bits.push_back(128);
        bits.push_back(129);
        if (g == 96) bits.insert(bits.end(), {144, 145, 224});
        bits.push_back(255);
        for (unsigned b : bits) {
            const AdaptErr& t = T::errTable[row];
            EXPECT_EQ(t.errMacro, g) << row;
            EXPECT_EQ(t.bit, b) << row;
            EXPECT_EQ(t.PRDsig, g << 16 | b) << row;
            ++row;
        }
    }
    EXPECT_EQ(row, 673u);
    for (unsigned r = 0; r < T::MAX_NUM_OF_ERRORS; ++r) {
        EXPECT_TRUE(sigs.insert(T::errTable[r].PRDsig).second) << r;
    }
    EXPECT_EQ(T::errTable[0].PRDsig, 0x100000u);
    EXPECT_EQ(T::errTable[675].PRDsig, 0xFF00E1u);

    std::map<attnType, int> byAttn;
    std::map<unsigned, int> byLog;
    std::map<std::pair<attnType, policy>, int> cross;
    int reserved = 0;
    for (unsigned r = 0; r < T::MAX_NUM_OF_ERRORS; ++r) {
        const AdaptErr& t = T::errTable[r];
        ++byAttn[t.attn];
        ++byLog[t.logType];
        ++cross[{t.attn, t.pol}];
        SCOPED_TRACE(r);
        EXPECT_EQ(t.eventID >> 24, 0xBBu);
        EXPECT_EQ((t.eventID >> 16) & 0xFF, t.logType);
        // Thresholds by attention and policy.
        const bool mp = t.attn == attnType::MP_FATAL;
        const bool tagTimeout = t.errMacro == 160 && t.bit == 15;
        EXPECT_EQ(t.logThresh, mp && !tagTimeout ? 5u : 1u);
        EXPECT_EQ(t.logIntvl, mp && !tagTimeout ? 1440u : 1u);
        unsigned ht = 1, hi = 1;
        if ((t.attn == attnType::RECOVERABLE || t.attn == attnType::ATTN) &&
            t.pol == policy::HARDWARE)
            ht = 5, hi = 1440;
        if (t.attn == attnType::RECOVERABLE && t.pol == policy::NOISE) ht = 10, hi = 5;
        if (t.pol == policy::LINK_DOWN) ht = 3, hi = 60;
        if (r == 673) ht = 25, hi = 1440;
        EXPECT_EQ(t.hotThresh, ht);
        EXPECT_EQ(t.hotIntvl, hi);
        // Reference-code kinds by attention.
        if (t.attn == attnType::CHECKSTOP) {
            EXPECT_EQ(t.refCode, extRefcode::CEC_CAGE);
            EXPECT_EQ(t.endPntRefCode, endPointRefcode::ALL_CEC_LINKS);
            EXPECT_EQ(t.riserRefCode, riserRefcode::ALL_CEC_RISERCARDS);
        } else if (mp) {
            EXPECT_EQ(t.refCode, extRefcode::ADPCHP);
            EXPECT_EQ(t.endPntRefCode, endPointRefcode::ALL_CHIP_LINKS);
            EXPECT_EQ(t.riserRefCode, riserRefcode::RISERCARD);
        } else if (t.attn == attnType::ATTN) {
            EXPECT_EQ(t.refCode, extRefcode::NA_RC);
        }
        if (t.logType == 48) {
            EXPECT_EQ(t.refCode, extRefcode::ADPCHP);
        }
        // Event codes: by attention for log type 96, group and bit otherwise.
        if (t.logType != 96) {
            EXPECT_EQ(t.eventID & 0xFFFF, (unsigned(t.errMacro) << 8) | (t.bit & 0xFF));
        } else if (r < 673 && !(t.errMacro == 208 && t.bit % 32 >= 18 && t.bit % 32 <= 19)) {
            const std::map<attnType, unsigned> code{{attnType::CHECKSTOP, 0x10},
                                                    {attnType::MP_FATAL, 0x20},
                                                    {attnType::RECOVERABLE, 0x30},
                                                    {attnType::ATTN, 0xA0},
                                                    {attnType::MASK, 0xFF}};
            EXPECT_EQ(t.eventID & 0xFFFF, code.at(t.attn));
        }
        if (std::string(t.name) == "Reserved") {
            ++reserved;
            EXPECT_EQ(t.attn, attnType::MASK);
            if (r != 366) {
                EXPECT_EQ(t.pol, policy::IGNORE);
                EXPECT_EQ(t.f, fruType::NA_FRU);
                EXPECT_EQ(t.m, mruType::NA_MRU);
            }
        }
    }
    EXPECT_EQ(reserved, 179);
    EXPECT_EQ(byAttn[attnType::MASK], 245);
    EXPECT_EQ(byAttn[attnType::MP_FATAL], 199);
    EXPECT_EQ(byAttn[attnType::CHECKSTOP], 103);
    EXPECT_EQ(byAttn[attnType::RECOVERABLE], 98);
    EXPECT_EQ(byAttn[attnType::ATTN], 30);
    EXPECT_EQ(byAttn[attnType::RECOVERABLE_SA], 1);
    EXPECT_EQ(byLog[96], 621);
    EXPECT_EQ(byLog[64], 36);
    EXPECT_EQ(byLog[48], 19);
    using A = attnType;
    using P = policy;
    const std::pair<std::pair<A, P>, int> totals[] = {
        {{A::MP_FATAL, P::HARDWARE}, 165},   {{A::MP_FATAL, P::uCODE}, 34},
        {{A::CHECKSTOP, P::HARDWARE}, 100},  {{A::CHECKSTOP, P::SOFTWARE}, 3},
        {{A::MASK, P::IGNORE}, 211},         {{A::MASK, P::HARDWARE}, 18},
        {{A::MASK, P::LOG_ONCE}, 9},         {{A::MASK, P::NOISE}, 4},
        {{A::MASK, P::SOFTWARE}, 3},         {{A::RECOVERABLE, P::HARDWARE}, 50},
        {{A::RECOVERABLE, P::SOFTWARE}, 18}, {{A::RECOVERABLE, P::LOG_ONCE}, 17},
        {{A::RECOVERABLE, P::NOISE}, 8},     {{A::RECOVERABLE, P::uCODE}, 2},
        {{A::RECOVERABLE, P::LINK_DOWN}, 2}, {{A::RECOVERABLE, P::LOGIC_ERROR}, 1},
        {{A::ATTN, P::LOGIC_ERROR}, 20},     {{A::ATTN, P::HARDWARE}, 10},
    };
    for (const auto& [k, n] : totals)
        EXPECT_EQ(cross[k], n) << attnName(k.first) << " " << policyName(k.second);
}

TEST_F(AdapterUnits, TableGroupTotals) {
    // Per group: MP_FATAL, CHECKSTOP, RECOVERABLE, ATTN, MASK; HARDWARE,
    // IGNORE; rows of log type 48 and 64.
    struct G {
        unsigned first, last, group;
        int mp, cs, rec, attn, mask, hw, ign, l48, l64;
    } gs[] = {
        {0, 66, 16, 0, 41, 4, 3, 19, 40, 15, 0, 0},
        {67, 133, 32, 31, 7, 9, 3, 17, 49, 8, 1, 1},
        {134, 200, 48, 31, 7, 9, 3, 17, 49, 8, 1, 1},
        {201, 267, 64, 5, 7, 3, 3, 49, 14, 48, 1, 0},
        {268, 334, 80, 35, 1, 14, 3, 14, 51, 14, 0, 0},
        {335, 404, 96, 7, 10, 18, 3, 32, 30, 29, 16, 0},
        {405, 471, 160, 49, 2, 7, 3, 6, 44, 6, 0, 0},
        {472, 538, 176, 29, 7, 2, 3, 26, 19, 26, 0, 0},
        {539, 605, 192, 0, 18, 2, 3, 44, 19, 44, 0, 0},
        {606, 672, 208, 12, 1, 30, 3, 21, 26, 13, 0, 34},
    };
    for (const auto& g : gs) {
        G n{g.first, g.last, g.group, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (unsigned r = g.first; r <= g.last; ++r) {
            const AdaptErr& t = T::errTable[r];
            ASSERT_EQ(t.errMacro, g.group);
            n.mp += t.attn == attnType::MP_FATAL;
            n.cs += t.attn == attnType::CHECKSTOP;
            n.rec += t.attn == attnType::RECOVERABLE;
            n.attn += t.attn == attnType::ATTN;
            n.mask += t.attn == attnType::MASK;
            n.hw += t.pol == policy::HARDWARE;
            n.ign += t.pol == policy::IGNORE;
            n.l48 += t.logType == 48;
            n.l64 += t.logType == 64;
        }
        EXPECT_EQ(std::tie(n.mp, n.cs, n.rec, n.attn, n.mask, n.hw, n.ign, n.l48, n.l64),
                  std::tie(g.mp, g.cs, g.rec, g.attn, g.mask, g.hw, g.ign, g.l48, g.l64))
            << "group " << g.group;
        // Bits 128, 129 and 255 close every group alike.
        const AdaptErr& b128 = T::errTable[g.first + 64];
        const AdaptErr& b255 = T::errTable[g.last];
        EXPECT_EQ(b128.attn, attnType::ATTN);
        EXPECT_EQ(b128.pol, policy::LOGIC_ERROR);
        EXPECT_EQ(b128.f, fruType::UNKNOWN_FRU);
        EXPECT_EQ(b255.pol, policy::HARDWARE);
        EXPECT_EQ(b255.f, fruType::ADAPTER_CSP);
        EXPECT_EQ(b255.m, mruType::SKELLAN_CSP);
        EXPECT_STREQ(b255.name, "Error trying to Access Register via SCOM");
    }
}

TEST_F(AdapterUnits, TableFruMruPairsAndRowClasses) {
    using F = fruType;
    using M = mruType;
    std::map<std::pair<F, M>, int> pairs;
    for (const AdaptErr& t : T::errTable) ++pairs[{t.f, t.m}];
    const std::map<std::pair<F, M>, int> want = {
        {{F::ADAPTER, M::SKELLAN}, 306},
        {{F::NA_FRU, M::NA_MRU}, 209},
        {{F::uCODE_FRU, M::uCODE_MRU}, 33},
        {{F::UNKNOWN_FRU, M::UNKNOWN_MRU}, 22},
        {{F::LINK_HIGH_ADAPTER_LOW, M::LINK_HIGH_SKELLAN_LOW}, 22},
        {{F::CPU_ADAPTER, M::CPU_HIGH_SKELLAN_LOW}, 16},
        {{F::ADAPTER_CSP, M::SKELLAN_CSP}, 10},
        {{F::SW, M::SSW_CSP_CPU}, 9},
        {{F::NETWORK_FRU, M::NETWORK_MRU}, 8},
        {{F::ADAPTER_HIGH_CPU_LOW, M::SKELLAN_HIGH_CPU_LOW}, 4},
        {{F::LINK_ADAPTER, M::LINK_SKELLAN}, 4},
        {{F::SSW_CPU_ADAPTER, M::SSW_CPU_SKELLAN}, 3},
        {{F::NETWORK_VNM_FRU, M::NETWORK_VNM_MRU}, 3},
        {{F::SSW_FRU, M::SSW_MRU}, 3},
        {{F::SW, M::SSW_MRU}, 2},
        {{F::SSW_CSP_CPU_FRU, M::SSW_CSP_CPU}, 2},
        {{F::LINK_ADAPTER_VNM_CSP, M::LINK_SKELLAN_VNM_CSP}, 2},
        {{F::LINK_FRU, M::LINK_MRU}, 2},
        {{F::uCODE_SSW_FRU, M::uCODE_SSW_MRU}, 2},
        {{F::VNM_FRU, M::VNM_MRU}, 2},
        {{F::ADAPTER, M::SRAM_SKELLAN}, 2},
        {{F::SERVER_ADAPTER, M::NA_MRU}, 2},
        {{F::CPU_ADAPTER_SW, M::CPU_HIGH_SKELLAN_LOW_SSW_LOW}, 1},
        {{F::CPU_ADAPTER, M::SUE_CS}, 1},
        {{F::SW_uCODE, M::SKELLAN}, 1},
        {{F::NETWORK_ADAPTER, M::NETWORK_SKELLAN}, 1},
        {{F::OTHER_ADAPTER, M::SKELLAN}, 1},
        {{F::uCODE_ADAPTER_FRU, M::uCODE_ADAPTER_MRU}, 1},
        {{F::uCODE_ADAPTER_FRU, M::uCODE_SKELLAN}, 1},
        {{F::ADAPTER_SERVER, M::NA_MRU}, 1},
    };
    EXPECT_EQ(pairs, want);
    // UNKNOWN outside bits 128 and 129: two MP_FATAL rows of IPC0.
    int unknownElsewhere = 0;
    for (unsigned r = 0; r < T::MAX_NUM_OF_ERRORS; ++r) {
        const AdaptErr& t = T::errTable[r];
        if (t.f != F::UNKNOWN_FRU || t.bit == 128 || t.bit == 129) continue;
        EXPECT_EQ(t.errMacro, 160u) << r;
        EXPECT_EQ(t.attn, attnType::MP_FATAL) << r;
        ++unknownElsewhere;
    }
    EXPECT_EQ(unknownElsewhere, 2);
    // FTM6 repeats FTM5 column for column but for bit 16.
    for (unsigned b = 0; b < 67; ++b) {
        const AdaptErr& f5 = T::errTable[67 + b];
        const AdaptErr& f6 = T::errTable[134 + b];
        if (f5.bit == 16) {
            EXPECT_EQ(std::tie(f5.f, f5.m), std::make_tuple(F::SW_uCODE, M::SKELLAN));
            EXPECT_EQ(std::tie(f6.f, f6.m), std::make_tuple(F::uCODE_SSW_FRU, M::uCODE_SSW_MRU));
            continue;
        }
        EXPECT_EQ(
            std::tie(f5.logType, f5.logThresh, f5.logIntvl, f5.hotThresh, f5.hotIntvl, f5.attn,
                     f5.pol, f5.f, f5.m, f5.refCode, f5.endPntRefCode, f5.riserRefCode),
            std::tie(f6.logType, f6.logThresh, f6.logIntvl, f6.hotThresh, f6.hotIntvl, f6.attn,
                     f6.pol, f6.f, f6.m, f6.refCode, f6.endPntRefCode, f6.riserRefCode))
            << "bit " << f5.bit;
    }

    // The ten row classes: rows alike in every column but the name (the
    // event id follows the attention in all of them, being of log type 96).
    using A = attnType;
    using P = policy;
    using RC = extRefcode;
    using EP = endPointRefcode;
    using RR = riserRefcode;
    using Key =
        std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, A, P, F, M, RC, EP, RR>;
    std::map<Key, int> classes;
    for (const AdaptErr& t : T::errTable)
        ++classes[{t.logType, t.logThresh, t.logIntvl, t.hotThresh, t.hotIntvl, t.attn, t.pol, t.f,
                   t.m, t.refCode, t.endPntRefCode, t.riserRefCode}];
    const RC nrc = RC::NA_RC;
    const EP nep = EP::NA_RCEP;
    const RR nrr = RR::NA_RCR;
    const std::pair<Key, int> ten[] = {
        {{96, 1, 1, 1, 1, A::MASK, P::IGNORE, F::NA_FRU, M::NA_MRU, nrc, nep, nrr}, 199},
        {{96, 5, 1440, 1, 1, A::MP_FATAL, P::HARDWARE, F::ADAPTER, M::SKELLAN, RC::ADPCHP,
          EP::ALL_CHIP_LINKS, RR::RISERCARD},
         162},
        {{96, 1, 1, 1, 1, A::CHECKSTOP, P::HARDWARE, F::ADAPTER, M::SKELLAN, RC::CEC_CAGE,
          EP::ALL_CEC_LINKS, RR::ALL_CEC_RISERCARDS},
         76},
        {{96, 1, 1, 5, 1440, A::RECOVERABLE, P::HARDWARE, F::ADAPTER, M::SKELLAN, nrc, nep, nrr},
         32},
        {{96, 5, 1440, 1, 1, A::MP_FATAL, P::uCODE, F::uCODE_FRU, M::uCODE_MRU, RC::ADPCHP,
          EP::ALL_CHIP_LINKS, RR::RISERCARD},
         31},
        {{96, 1, 1, 1, 1, A::ATTN, P::LOGIC_ERROR, F::UNKNOWN_FRU, M::UNKNOWN_MRU, nrc, nep, nrr},
         20},
        {{96, 1, 1, 1, 1, A::CHECKSTOP, P::HARDWARE, F::CPU_ADAPTER, M::CPU_HIGH_SKELLAN_LOW,
          RC::CEC_CAGE, EP::ALL_CEC_LINKS, RR::ALL_CEC_RISERCARDS},
         15},
        {{96, 1, 1, 5, 1440, A::ATTN, P::HARDWARE, F::ADAPTER_CSP, M::SKELLAN_CSP, nrc, nep, nrr},
         10},
        {{96, 1, 1, 1, 1, A::RECOVERABLE, P::SOFTWARE, F::SW, M::SSW_CSP_CPU, nrc, nep, nrr}, 9},
        {{96, 1, 1, 1, 1, A::MASK, P::HARDWARE, F::ADAPTER, M::SKELLAN, nrc, nep, nrr}, 8},
    };
    int covered = 0;
    for (const auto& [k, n] : ten) {
        EXPECT_EQ(classes[k], n) << attnName(std::get<5>(k)) << " " << fruName(std::get<7>(k));
        covered += classes[k];
    }
    EXPECT_EQ(covered, 562);
}

TEST_F(AdapterUnits, TellingRows) {
    struct R {
        unsigned row;
        const char* name;
        unsigned logType;
        uint32_t event;
        unsigned hotT, hotI;
        attnType a;
        policy p;
        fruType f;
        mruType m;
    } rows[] = {
        {0, "Parity error on a packet from the GX bus", 96, 0xBB600030, 10, 5,
         attnType::RECOVERABLE, policy::NOISE, fruType::CPU_ADAPTER, mruType::CPU_HIGH_SKELLAN_LOW},
        {79, "Echo Seq# parity error", 96, 0xBB600020, 1, 1, attnType::MP_FATAL, policy::HARDWARE,
         fruType::ADAPTER, mruType::SKELLAN},
        {351, "TOD Master Rec Error", 48, 0xBB306010, 5, 1440, attnType::RECOVERABLE,
         policy::HARDWARE, fruType::NETWORK_FRU, mruType::NETWORK_MRU},
        {366, "Reserved", 96, 0xBB6000FF, 1, 1, attnType::MASK, policy::HARDWARE, fruType::ADAPTER,
         mruType::SKELLAN},
        {373, "Path Table (Non-Split Mode) Route2 Parity Error", 48, 0xBB306026, 5, 1440,
         attnType::RECOVERABLE, policy::HARDWARE, fruType::ADAPTER, mruType::SKELLAN},
        {420, "DM Tag Time Out Error", 96, 0xBB600020, 1, 1, attnType::MP_FATAL, policy::HARDWARE,
         fruType::UNKNOWN_FRU, mruType::UNKNOWN_MRU},
        {613, "Link Sync Fail", 64, 0xBB40D007, 3, 60, attnType::RECOVERABLE, policy::LINK_DOWN,
         fruType::LINK_HIGH_ADAPTER_LOW, mruType::LINK_HIGH_SKELLAN_LOW},
        {656, "Parity Error on Data", 96, 0xBB600050, 5, 1440, attnType::RECOVERABLE,
         policy::HARDWARE, fruType::ADAPTER, mruType::SKELLAN},
        {673, "Non-SMA Detected Recovered or Special Attention and SMA implicated", 96, 0xBB6000D0,
         25, 1440, attnType::RECOVERABLE_SA, policy::HARDWARE, fruType::NA_FRU, mruType::NA_MRU},
        {675, "Non-SMA Detected Checkstop and SMA not implicated", 96, 0xBB6000E8, 1, 1,
         attnType::CHECKSTOP, policy::HARDWARE, fruType::NA_FRU, mruType::NA_MRU},
    };
    for (const auto& x : rows) {
        const AdaptErr& t = T::errTable[x.row];
        SCOPED_TRACE(x.row);
        EXPECT_STREQ(t.name, x.name);
        EXPECT_EQ(t.logType, x.logType);
        EXPECT_EQ(t.eventID, x.event);
        EXPECT_EQ(t.hotThresh, x.hotT);
        EXPECT_EQ(t.hotIntvl, x.hotI);
        EXPECT_EQ(t.attn, x.a);
        EXPECT_EQ(t.pol, x.p);
        EXPECT_EQ(t.f, x.f);
        EXPECT_EQ(t.m, x.m);
    }
    EXPECT_EQ(T::errTable[607].endPntRefCode, endPointRefcode::LINK);
    EXPECT_EQ(T::errTable[657].riserRefCode, riserRefcode::NA_RCR);
}

// ------------------------------------------------------------------ reading an alert

TEST_F(AdapterUnits, AlertReadingAndEventIdRule) {
    struct Case {
        const char* what;
        uint8_t alert;
        uint32_t sig;
        uint8_t info;
        int row;
        uint32_t event;
        attnType attn;
    } cases[] = {
        // Alert 3 keeps the row's id; alert 2 with a recoverable effect
        // takes the computed one.
        {"row 0, alert 3", 3, 0x100000, 0x0F, 0, 0xBB600030, attnType::RECOVERABLE},
        {"row 0, alert 2", 2, 0x100000, 0x0F, 0, 0xBB601000, attnType::RECOVERABLE},
        {"FAST 19, alert 2", 2, 0x600013, 0x0F, 354, 0xBB606013, attnType::RECOVERABLE},
        // Recoverable cause, checkstop effect: the computed id.
        {"cause 3 effect 1", 2, 0x100001, 0x0D, 1, 0xBB601001, attnType::CHECKSTOP},
        // Reported before: the row's id.
        {"reported before", 2, 0x100001, 0x1D, 1, 0xBB600010, attnType::CHECKSTOP},
        // Without cause and effect nothing is "equal": the row stays.
        {"no CSP info", 2, 0x100000, 0x00, 0, 0xBB600030, attnType::RECOVERABLE},
        // An ATTN row takes the cause; without one it keeps ATTN.
        {"ATTN row, cause 1", 3, 0x1000FF, 0x04, 66, 0xBB6000A0, attnType::CHECKSTOP},
        {"ATTN row, no cause", 3, 0x1000FF, 0x00, 66, 0xBB6000A0, attnType::ATTN},
        {"no such row", 2, 0x100040, 0x0F, -1, 0, attnType::MASK},
    };
    for (const auto& c : cases) {
        int row = 0;
        AdapterError e = read(c.alert, c.sig, c.info, &row);
        EXPECT_EQ(row, c.row) << c.what;
        if (c.row >= 0) {
            EXPECT_EQ(e.getEventID(), c.event) << c.what;
        }
        EXPECT_EQ(e.getAttnType(), c.attn) << c.what;
        EXPECT_EQ(e.getLocation().loc_id.type, unsigned(SMA));
        EXPECT_EQ(e.getLocation().port, 0u);
    }
    // By alert type alone, whatever the signature.
    for (auto [alert, row] : {std::pair{16, 673}, {17, 674}, {18, 675}, {5, 675}}) {
        int r = 0;
        read(uint8_t(alert), 0x100000, 0, &r);
        EXPECT_EQ(r, row) << alert;
    }
    // SMA ids name the chip.
    for (auto [id, chip] : {std::pair{0x72u, 0u}, {0x77u, 3u}, {0x7Cu, 6u}, {0x74u, 7u}}) {
        auto m = alertOf(3, 0x100000, 0x0F, id);
        AdapterError e;
        unsigned char ev = 0;
        e.createAdaptError(m.get(), ev, false);
        EXPECT_EQ(e.getLocation().loc_id.chip, chip) << id;
    }
}

TEST_F(AdapterUnits, RegisterOfAnError) {
    AdapterError e;
    e.setLEM(32);
    e.setBit(12);
    e.setAttnType(attnType::MP_FATAL);
    sma_register_t r;
    e.getRegister(r);
    EXPECT_EQ(r.addr, 0xB3070u);
    EXPECT_EQ(r.value, 0x0008000000000000ull);
    e.setLEM(16);
    e.setBit(0);
    e.setAttnType(attnType::RECOVERABLE);
    e.getRegister(r);
    EXPECT_EQ(r.addr, 0x9F060u);
    EXPECT_EQ(~r.value, 0x7FFFFFFFFFFFFFFFull);
    // Group 255 has no register block: no address, so no reset is sent.
    e.setLEM(255);
    e.getRegister(r);
    EXPECT_EQ(r.addr, 0u);
    EXPECT_EQ(e.resetError(r), 0);
}

// ------------------------------------------------------------------ log entries

TEST_F(AdapterUnits, EntriesAndTheirFlags) {
    AdapterError e = read(3, 0x100000, 0x0F);
    ASSERT_EQ(e.logError(), 0);
    std::string x = qvtest::slurp(XLOG);
    EXPECT_EQ(entries(), 1u) << x;
    EXPECT_NE(x.find("options=0x0000"), std::string::npos) << x;
    EXPECT_NE(x.find("17:\"Error Name: Parity error on a packet from the GX bus\\x0ALEM: "
                     "LHS\\x0Abit: 0\\x0A"),
              std::string::npos)
        << x;
    std::remove(XLOG);
    AdapterError two = read(2, 0x100000, 0x0F);
    ASSERT_EQ(two.logError(), 0);
    x = qvtest::slurp(XLOG);
    EXPECT_NE(x.find("options=0x0300"), std::string::npos) << x;
    EXPECT_NE(x.find("EventId=BB601000"), std::string::npos) << x;

    // A recoverable cause with a checkstop effect from the adapter: a
    // second entry, flags 256.  With a log threshold of 1 the first offer
    // is the threshold entry and the log-flood cap of 1 stops the rest, so
    // the record's threshold is raised to reach the first-occurrence step.
    std::remove(XLOG);
    AdapterError cs = read(2, 0x100001, 0x0D);
    cs.setLogThreshold(2);
    ASSERT_EQ(cs.logError(), 0);
    EXPECT_EQ(entries(), 2u) << qvtest::slurp(XLOG);
    // With the threshold of 1 the second offer meets the cap: nothing more.
    std::remove(XLOG);
    AdapterError once = read(2, 0x100001, 0x0D);
    ASSERT_EQ(once.logError(), 0);
    ASSERT_EQ(once.logError(), 0);
    EXPECT_EQ(entries(), 1u);

    // Policy IGNORE: no entry, also with a checkstop cause.
    std::remove(XLOG);
    AdapterError ign = read(2, 0x100019, 0x07);
    ASSERT_EQ(ign.getPolicy(), policy::IGNORE);
    ASSERT_EQ(ign.logError(), 0);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(AdapterUnits, PrimaryBlocks) {
    // Log type 64 with LINK and RISERCARD: one switch code, one riser code.
    AdapterError link = read(3, 0xD00001, 0x0F);
    ASSERT_EQ(link.getLogType(), 64u);
    std::string p = link.getPrimaryDataBlock();
    unsigned port = 0;
    loc_id_t sw = Fabric::switchOf(3, 0, port);
    FRU_loc_id_t f{};
    link.getExtRefCodeLoc(f, lnk_id_t{sw, port}, ELA::deviceType::SWITCH);
    char code[32];
    std::snprintf(code, sizeof code, "%08llx", static_cast<unsigned long long>(f.extRefCode()));
    FRU_loc_id_t rf{};
    link.getExtRefCodeLoc(rf, lnk_id_t{sw, port}, ELA::deviceType::RISER);
    char rcode[32];
    std::snprintf(rcode, sizeof rcode, "%08llx", static_cast<unsigned long long>(rf.extRefCode()));
    EXPECT_EQ(p, std::string("refcodeExt_endptDevs=") + code + "\nrefcodeExt_riserDevs=" + rcode +
                     "\nserviceClass=N/A\nsnapVNList=N/A\n");

    // Log type 96: only the service class and snapshot lines.
    AdapterError plain = read(2, 0x100000, 0x0F);
    EXPECT_EQ(plain.getPrimaryDataBlock(), "serviceClass=S\nsnapVNList=N/A\n");

    // All links of the CEC: two codes per link, one newline at the end.
    AdapterError cec = read(2, 0x100001, 0x05);
    cec.setLogType(64);
    p = cec.getPrimaryDataBlock();
    std::list<lnk_id_t> links;
    devDB().getCECsma(cec.getLocation().loc_id, links);
    ASSERT_GE(links.size(), 3u);
    const std::string first = p.substr(0, p.find('\n'));
    EXPECT_EQ(first.rfind("refcodeExt_endptDevs=", 0), 0u) << p;
    EXPECT_EQ(size_t(std::count(first.begin(), first.end(), ',')), 2 * links.size() - 1) << p;
}

TEST_F(AdapterUnits, SecondaryBlockGolden) {
    AdapterError e = read(3, 0x100000, 0x0F);
    loc_id_t l = e.getLocation().loc_id;
    devDB().setStatus(l, ERROR_DISABLED);
    EXPECT_EQ(e.getSecondaryDataBlock(),
              "Error Name: Parity error on a packet from the GX bus\n"
              "LEM: LHS\n"
              "bit: 0\n"
              "TOD: 0000000000000042\n"
              "CSP Event Info: 000f\n"
              "Chip ID: 0000000072\n"
              "PRD Chip ID: 0000001234\n"
              "PRD-VNM Signature: 0000100000\n"
              "Policy: NOISE\n"
              "Device DB status: ERROR_DISABLED\n");
    devDB().setStatus(l, INITIALIZED);
    AdapterError cec = read(16, 0x100000, 0);
    const std::string s = cec.getSecondaryDataBlock();
    EXPECT_NE(s.find("SMAs Implicated: "), std::string::npos) << s;
    EXPECT_NE(s.find("Internal PRD Error Signature: "), std::string::npos) << s;
}

// ------------------------------------------------------------------ saved error records

TEST_F(AdapterUnits, CaptureWalkStaysInsideTheRecord) {
    uint8_t rec[64] = {};
    auto put = [&](size_t at, uint8_t id, uint8_t len) {
        rec[at] = id;
        rec[at + 1] = len;
    };
    // Lengths 8, 4, 2: 12, 8 and 6 bytes; 3, 7 and 255 carry no value and
    // the next entry begins 4 bytes on.
    put(43, 0xE0, 4);
    rec[45] = 0x11;
    rec[48] = 0xFF;
    put(51, 0x21, 3);
    put(55, 0x22, 7);
    put(59, 0x23, 255);
    CaptureWalk w = walkCaptureEntries(rec, sizeof rec, 4);
    ASSERT_EQ(w.walked, 4u);
    EXPECT_FALSE(w.ranPastEnd);
    EXPECT_EQ(w.entries[0].value, 0x110000FFull);
    EXPECT_EQ(w.entries[1].regID, 0x21);
    EXPECT_EQ(w.entries[1].value, 0u);
    EXPECT_EQ(w.entries[3].length, 255);
    // A fifth entry would begin at 63: its length byte is outside.
    w = walkCaptureEntries(rec, sizeof rec, 5);
    EXPECT_EQ(w.walked, 4u);
    EXPECT_TRUE(w.ranPastEnd);
    // An 8-byte value running past the end ends the walk.
    put(43, 0x01, 8);
    w = walkCaptureEntries(rec, 50, 86);
    EXPECT_EQ(w.walked, 0u);
    EXPECT_TRUE(w.ranPastEnd);
    // A record shorter than the first entry gives nothing.
    w = walkCaptureEntries(rec, 20, 22);
    EXPECT_EQ(w.walked, 0u);
}

// ------------------------------------------------------------------ work area, in this process

TEST_F(AdapterUnits, AdapterLinkUpRearmsTheStoredSyncError) {
    Responder responder;
    WorkArea wa;
    // A link-up of port 1 of adapter 0 of the CEC at cage 3, as the
    // database names it, with nothing stored there.
    const loc_id_t adapter = read(3, 0xD00007, 0x0F).getLocation().loc_id;
    auto linkUp = [&] {
        AdapterError e;
        e.setLocation(lnk_id_t{adapter, 1});
        e.setName("Link Sync Fail");
        e.setLEM(0xd0);
        e.setAttnType(attnType::RECOVERABLE);
        return e;
    };
    AdapterError none = linkUp();
    EXPECT_EQ(wa.enableSMALink(none), -1);
    EXPECT_TRUE(responder.scoms().empty());
    EXPECT_TRUE(qvtest::eventually([] {
        return qvtest::slurp("/var/vyt/log/VNM_Recov.log")
                   .find("enableSMALink: No link to enable") != std::string::npos;
    }));

    // "Link Sync Fail" (MAC bit 7) stored at port 0 of the adapter.
    AdapterError sync = read(3, 0xD00007, 0x0F);
    ASSERT_EQ(sync.getLocation().port, 0u);
    wa.addError(sync);
    responder.scoms();
    AdapterError up = linkUp();
    ASSERT_EQ(wa.enableSMALink(up), 0);
    auto sent = responder.scoms();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].list.size(), 1u);
    EXPECT_EQ(sent[0].chip, 0u);
    EXPECT_EQ(sent[0].list[0].cmd, 1);
    EXPECT_EQ(sent[0].list[0].SCOMaddr, 0x2F060u);
    EXPECT_EQ(sent[0].list[0].regval, ~(0x8000000000000000ull >> 7));
    loc_id_t back = adapter;
    devDB().setStatuses(back, INITIALIZED);
}

TEST_F(AdapterUnits, SilentAdapterUndoesTheCecDisable) {
    Responder responder;
    WorkArea wa;
    clock.realWait = {0, 20000};
    // 99 errors of the CEC at cage 3 within 300 s, over its adapters and
    // ARBITER rows so that none turns hot.
    static constexpr uint32_t kSma[8] = {0x72, 0x73, 0x76, 0x77, 0x78, 0x79, 0x7C, 0x7D};
    static constexpr unsigned kBits[] = {0, 1, 3, 4, 5, 7, 8, 9, 43, 44, 45, 46, 49, 50};
    auto error = [&](int i) {
        return read(3, 0x500000 | kBits[i / 8], 0x0F, nullptr, kSma[i % 8]);
    };
    for (int i = 0; i < 99; ++i) {
        AdapterError e = error(i);
        wa.addError(e);
        clock.advance(1);
    }
    EXPECT_EQ(wa.getDisabledCount(), 0u);
    responder.scoms();
    // The 100th: the CEC is disabled adapter by adapter; adapter 3 answers
    // nothing.
    responder.mute = 3;
    AdapterError e100 = error(99);
    wa.addError(e100);
    responder.mute = -1;
    EXPECT_EQ(wa.getDisabledCount(), 0u);
    EXPECT_TRUE(wa.disabled().empty());
    // Adapters 0 to 2 were masked (all ones) and are unmasked (0) again.
    // An answer later than the short wait has its write sent again: a
    // repeat of the same value is the same step.
    std::map<unsigned, std::vector<uint64_t>> masks;
    for (const auto& r : responder.scoms())
        for (const auto& c : r.list)
            if (c.cmd == 1 && c.SCOMaddr == 0x9F010 &&
                (masks[r.chip].empty() || masks[r.chip].back() != c.regval))
                masks[r.chip].push_back(c.regval);
    const std::vector<uint64_t> maskedAndBack{~0ull, 0};
    EXPECT_EQ(masks, (std::map<unsigned, std::vector<uint64_t>>{
                         {0, maskedAndBack}, {1, maskedAndBack}, {2, maskedAndBack}}));
}

TEST_F(AdapterUnits, HotRouteParityErrorWaitsForNothing) {
    Responder responder;
    WorkArea wa;
    // Replies that never come would cost 30 of these each.
    clock.realWait = {1, 0};
    responder.setReg(0, 0x28830, 0xFFC0000000000000ull);
    loc_id_t chip = read(3, 0x600026, 0x0F).getLocation().loc_id;
    // FAST bit 38, hot at the fifth occurrence; the route task has put the
    // adapter back into service before each.
    std::vector<Responder::Route> notices;
    for (int i = 0; i < 5; ++i) {
        devDB().setStatuses(chip, INITIALIZED);
        AdapterError e = read(3, 0x600026, 0x0F);
        const auto t0 = std::chrono::steady_clock::now();
        wa.addError(e);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << i;
        clock.advance(1);
        for (const auto& n : responder.routes()) notices.push_back(n);
    }
    devDB().setStatuses(chip, INITIALIZED);
    // The last notice is taken off the route queue after the task moved on.
    ASSERT_TRUE(qvtest::eventually([&] {
        for (const auto& n : responder.routes()) notices.push_back(n);
        return notices.size() >= 5;
    }));
    ASSERT_EQ(notices.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(notices[size_t(i)].type, VN_SMAROUTEPARITYERR);
        EXPECT_EQ(notices[size_t(i)].errEnable, i < 4) << i;
    }
    // Nothing was left queued for the recovery task: the hot one waited
    // for no echo, and none was sent for it.
    EXPECT_FALSE(MSGtbl::msgtbl[RECOV_MSGQ].MsgReady());
}

}  // namespace
