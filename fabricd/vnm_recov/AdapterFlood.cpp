// Flood control of a server's adapters: the error reporting of every adapter
// of a flooding CEC is masked over SCOM and unmasked when its time has come;
// an adapter link-up re-arms the link's synchronisation error.
#include <memory>

#include "AdapterError.h"
#include "WorkArea.h"
#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;

namespace {

// The error-report registers of the ten groups, in the order they are read;
// each one's mask register lies 0x40 below it.
constexpr uint32_t kReportRegs[30] = {
    0x9F050,  0x9F060,  0x9F070,  0xB3050,  0xB3060, 0xB3070, 0xB7050, 0xB7060, 0xB7070,  0xC3050,
    0xC3060,  0xC3070,  0x2D050,  0x2D060,  0x2D070, 0x2E050, 0x2E060, 0x2E070, 0x22C050, 0x22C060,
    0x22C070, 0x22D050, 0x22D060, 0x22D070, 0xE050,  0xE060,  0xE070,  0x2F050, 0x2F060,  0x2F070};

constexpr size_t kPerList = 15;

}  // namespace

int WorkArea::disableCec(Link& record, AdapterError& e) {
    static const char* const op = "disableLink";
    const lnk_id_t L = e.getLocation();
    const uint64_t tod = e.getTOD();
    // One set of failure counts for the whole disable.
    LoopCounters n;
    for (unsigned c = 0; c < 8; ++c) {
        lnk_id_t at = L;
        at.loc_id.chip = c;
        e.setLocation(at);
        // A list's reply carries the request's entries and the results, so
        // 1400 bytes hold at most 21: the thirty go in two lists of 15.
        std::vector<MP_Regs_Cmd_t> writes;
        for (size_t part = 0; part < 30; part += kPerList) {
            std::vector<MP_Regs_Cmd_t> reads;
            for (size_t i = part; i < part + kPerList; ++i)
                reads.push_back(scomCommand(at, 0, kReportRegs[i], 0));
            MSG* reply = nullptr;
            int r = e.cspExchange(
                op, rt::A_SCOM_READ, CSP_ACCESSSCOMREG,
                [&] { pLib.AccessSCOMRegister(at.loc_id, reads, 0, 0); }, reply, true, true, &n);
            now = recov::clock().now();
            // A backup masks nothing.
            if (r == recov::RC_NOT_MASTER) {
                e.setLocation(L);
                return 0;
            }
            if (r != 0) {
                e.setLocation(L);
                return r;
            }
            std::unique_ptr<MSG> own(reply);
            auto* s = dynamic_cast<SCOMRegister_MSG*>(reply);
            const size_t got = s != nullptr ? s->scomlist.size() : 0;
            for (size_t i = 0; i < got && i < kPerList; ++i) {
                const MP_Regs_Cmd_t& v = s->scomlist[i];
                RTRACE(COMMENTS, at, tod, rt::A_FLOOD_ADDR, op, int(part + i), v.SCOMaddr);
                RTRACE(COMMENTS, at, tod, rt::A_FLOOD_VALUE,
                       static_cast<unsigned long long>(v.regval));
                MP_Regs_Cmd_t w = scomCommand(at, 1, v.SCOMaddr - 0x40, ~0ull);
                RTRACE(COMMENTS, at, tod, rt::A_FLOOD_ADDR, op, int(part + i), w.SCOMaddr);
                RTRACE(COMMENTS, at, tod, rt::A_FLOOD_VALUE,
                       static_cast<unsigned long long>(w.regval));
                writes.push_back(w);
            }
            if (got < kPerList) RTRACE(SOFTWARE_ERR, at, tod, rt::A_SHORT_REPLY, op, int(got), 15);
        }
        if (writes.empty()) continue;
        // Counted as masked before the writes: a failed write is undone too.
        record.maskedAdapters.push_back(c);
        for (size_t part = 0; part < writes.size(); part += kPerList) {
            std::vector<MP_Regs_Cmd_t> chunk(
                writes.begin() + long(part),
                writes.begin() + long(std::min(writes.size(), part + kPerList)));
            MSG* reply = nullptr;
            int r = e.cspExchange(
                op, rt::A_SCOM_WRITE, CSP_ACCESSSCOMREG,
                [&] { pLib.AccessSCOMRegister(at.loc_id, chunk, 0, 0); }, reply, true, true, &n);
            now = recov::clock().now();
            if (r != 0) {
                e.setLocation(L);
                return r;
            }
            std::unique_ptr<MSG> own(reply);
            if (auto* w = dynamic_cast<SCOMRegister_MSG*>(reply))
                for (const auto& v : w->scomlist) {
                    RTRACE(COMMENTS, at, tod, rt::A_FLOOD_WADDR, op, v.SCOMaddr);
                    RTRACE(COMMENTS, at, tod, rt::A_FLOOD_VALUE,
                           static_cast<unsigned long long>(v.regval));
                }
        }
    }
    e.setLocation(L);
    return 0;
}

int WorkArea::unmaskCec(Link& record) {
    static const char* const op = "reenableLink";
    // The disable is the only writer of the mask registers, so 0 is what
    // they held before it.
    AdapterError w;
    for (unsigned c : record.maskedAdapters) {
        lnk_id_t at = record.where;
        at.loc_id.chip = c;
        w.setLocation(at);
        int r = 0;
        for (size_t part = 0; part < 30 && r == 0; part += kPerList) {
            std::vector<MP_Regs_Cmd_t> writes;
            for (size_t i = part; i < part + kPerList; ++i)
                writes.push_back(scomCommand(at, 1, kReportRegs[i] - 0x40, 0));
            MSG* reply = nullptr;
            r = w.cspExchange(
                op, rt::A_SCOM_WRITE, CSP_ACCESSSCOMREG,
                [&] { pLib.AccessSCOMRegister(at.loc_id, writes, 0, 0); }, reply, true);
            delete reply;
            if (r == recov::RC_SHUTDOWN) return r;
        }
        RTRACE(TRACE_NOTIFY, at, 0, rt::A_UNMASKED, op, int(c), r);
    }
    record.maskedAdapters.clear();
    return 0;
}

int WorkArea::enableSMALink(Error& e) {
    static const char* const op = "enableSMALink";
    const lnk_id_t at = e.getLocation();
    const loc_id_t& l = at.loc_id;
    RTRACE(TRACE_NOTIFY, at, e.getTOD(), rt::ENTERED_WA, op);
    RTRACE(COMMENTS, at, e.getTOD(), rt::A_LOCATION_TRC, op, int(l.network), int(l.plane),
           int(l.type), int(l.frame), int(l.uid), int(l.chip), int(at.port));
    // Every adapter error is stored at port 0 of its adapter.
    std::unique_ptr<Error> probe = e.clone();
    lnk_id_t p0 = at;
    p0.port = 0;
    probe->setLocation(p0);
    Error* s = getError(*probe);
    auto* stored = dynamic_cast<AdapterError*>(s);
    if (stored == nullptr) {
        RTRACE(COMMENTS, at, e.getTOD(), rt::NO_LINK_TO_ENABLE, op);
        return -1;
    }
    RTRACE(COMMENTS, at, e.getTOD(), rt::A_ADAPTER_ERROR, op, stored->getName().c_str());
    AdapterError c = *stored;
    c.setMsg(nullptr);
    RTRACE(COMMENTS, at, e.getTOD(), rt::A_ADAPTER_ERROR, op, c.getName().c_str());
    sma_register_t reg;
    c.getRegister(reg);
    int r = c.resetError(reg);
    if (r == recov::RC_NOT_MASTER) r = 0;
    if (r != 0) {
        RTRACE(COMMENTS, at, e.getTOD(), rt::A_CANNOT_ENABLE_ADAPTER, op);
        return r == recov::RC_SHUTDOWN ? r : -1;
    }
    return 0;
}
