/*
 * Builds a board's location word, keeps the lists of requests still waiting for a reply, and sets
 * up the bring-up job's per-chip tables. A request adds an id to the list of its kind and its
 * reply takes one equal id off, so an address asked of two chips can stand in a list twice. Both
 * SwitchInit constructors end in init(), whose link-sync values noteRcvr later adds to.
 */
#include "Switch.h"

#include <algorithm>

#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"

namespace st = switch_text;

namespace {

const InitTraceSource kSource{st::SOURCE_FILE, st::SOURCE_VERSION};

// Each argument is cut to its field's width, not refused when too large: frame 0x1003 becomes 3.
// The chip stays 0, so the result names the board.
loc_id_t boardLoc(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage) {
    loc_id_t l{};
    l.network = network & 0x7;
    l.plane = plane & 0x1;
    l.type = type & 0xF;
    l.frame = frame & 0xFFF;
    l.uid = cage & 0xFF;
    return l;
}

}  // namespace

Switch::Switch(loc_id_t loc) : locid(loc) {}

Switch::Switch(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage)
    : locid(boardLoc(network, plane, type, frame, cage)) {}

void Switch::removeACK(S_ACK_type_t type, unsigned id) {
    auto& l = ack_list[type];
    auto it = std::find(l.begin(), l.end(), id);
    if (it != l.end()) l.erase(it);
}

void Switch::printACKs() {
    initTracef(kSource, TRACE_NOTIFY, "printACKs", __LINE__, st::ACKS_HEAD, locid.frame, locid.uid);
    for (int t = 0; t < SW_MAX_ACK_TYPE; ++t) {
        const auto& l = ack_list[t];
        if (l.empty()) continue;
        initTracef(kSource, TRACE_NOTIFY, "printACKs", __LINE__, st::ACKS_TYPE, st::ACK_NAMES[t]);
        // The first four kinds hold register addresses, worth printing one by one; the three
        // queries show just their count.
        if (t <= JWRITED) {
            for (uint32_t id : l)
                initTracef(kSource, TRACE_NOTIFY, "printACKs", __LINE__, st::ACKS_ID, id);
            initTraceLine(kSource, TRACE_NOTIFY, "printACKs", __LINE__, "\n");
        } else {
            initTracef(kSource, TRACE_NOTIFY, "printACKs", __LINE__, st::ACKS_SIZE, int(l.size()));
        }
    }
}

SwitchInit::SwitchInit(loc_id_t loc) : Switch(loc) { init(); }

SwitchInit::SwitchInit(unsigned network, unsigned plane, unsigned type, unsigned frame,
                       unsigned cage)
    : Switch(network, plane, type, frame, cage) {
    init();
}

void SwitchInit::init() {
    optype = OP_INIT;
    state = S_UNKNOWN;
    locids.resize(8);
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = locid;
        l.chip = c;
        locids[c] = l.to_u32();
    }
    link_sync_err_rep.assign(8, swregs::REG24_DEFAULT);
}

int SwitchInit::ACKcount() const {
    size_t n = 0;
    for (const auto& l : ack_list) n += l.size();
    return static_cast<int>(n);
}

void SwitchInit::noteRcvr(unsigned chip, unsigned port, swregs::RcvrVerdict v) {
    // Both tables have eight entries, so a larger chip number would index past their end.
    if (chip > 7 || port > 7) return;
    if (v == swregs::RcvrVerdict::Operational) link_sync_err_rep[chip] |= swregs::linkSyncBit(port);
    if (v == swregs::RcvrVerdict::Timing) ports_timing[chip] |= swregs::timingBit(port);
}
