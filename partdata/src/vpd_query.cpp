#include <sys/stat.h>

#include <unordered_set>

#include "partdata/vpddb.h"
#include "vpd_internal.h"
#include "vpd_texts.h"

using partdata::scan_table;
using partdata::vpd_trace;

namespace {

bool at(const loc_id_t& l, unsigned frame, unsigned cage) {
    return l.frame == frame && l.uid == cage;
}

// Adapter 1 of a CEC holds chips 0, 1, 4 and 5; adapter 2 chips 2, 3, 6, 7.
bool on_adapter(unsigned chip, unsigned adapter) {
    if (chip > 7) return false;
    const bool second = (chip & 2) != 0;
    return (adapter == 1 && !second) || (adapter == 2 && second);
}

// The devices a list query has taken.  A table holds one record per device
// (a store overwrites the first record of its device), so a later record of
// a device already listed is damage: a file grown by a hole of zeros after a
// crash, or the same records copied in twice.  Such records are passed over,
// so a list holds each device once and never grows with the file's size.
class Listed {
  public:
    explicit Listed(bool by_chip) : by_chip_(by_chip) {}
    // True the first time the record's device is met.
    bool first(const loc_id_t& l) {
        const uint32_t key =
            (uint32_t(l.frame) << 12) | (uint32_t(l.uid) << 4) | (by_chip_ ? uint32_t(l.chip) : 0u);
        return seen_.insert(key).second;
    }

  private:
    bool by_chip_;
    std::unordered_set<uint32_t> seen_;
};

#define VTRACE(entity, ...) vpd_trace(1, entity, loc_id_t{}, __LINE__, __VA_ARGS__)

// The end every query shares: 4 with the empty table's trace when nothing was
// read, 4 with the query's own trace when nothing matched, else 0.
template <class... A>
int query_end(const char* op, int line, size_t n, bool found, const char* empty, const char* not_in,
              A... args) {
    if (n == 0) {
        vpd_trace(1, op, loc_id_t{}, line, "%s", empty);
        return 4;
    }
    if (!found) {
        vpd_trace(1, op, loc_id_t{}, line, not_in, args...);
        return 4;
    }
    return 0;
}

}  // namespace

int vpdDB::getCECmtms(std::list<loc_id_t>& id_list, std::list<mtms>& mtms_list) {
    // One entry per CEC (frame and cage), also for CECs already in id_list.
    Listed listed(false);
    for (const loc_id_t& l : id_list) listed.first(l);
    size_t n = scan_table<smaVPD>(smaTbl, [&](const smaVPD& r) {
        if (!listed.first(r.loc_id)) return false;
        id_list.push_back(r.loc_id);
        mtms_list.push_back(r.cec_mtms);
        return false;
    });
    if (n == 0) {
        VTRACE("getCECmtms", "%s", vpdtext::kSmaEmpty);
        return 4;
    }
    return 0;
}

int vpdDB::getSMAvpd(unsigned frame, unsigned cage, unsigned adapter, std::list<smaVPD>& vpd_list) {
    bool found = false;
    Listed listed(true);
    size_t n = scan_table<smaVPD>(smaTbl, [&](const smaVPD& r) {
        if (at(r.loc_id, frame, cage) && on_adapter(r.loc_id.chip, adapter) &&
            listed.first(r.loc_id)) {
            vpd_list.push_back(r);
            found = true;
        }
        return false;
    });
    return query_end("getSMAvpd", __LINE__, n, found, vpdtext::kSmaEmpty, vpdtext::kSmaNotIn,
                     int(frame), int(cage));
}

int vpdDB::getBPAvpdNW(unsigned network, std::list<bpaVPD>& bpa_list) {
    bool found = false;
    Listed listed(false);
    size_t n = scan_table<bpaVPD>(bpaTbl, [&](const bpaVPD& r) {
        if (r.loc_id.network == network && listed.first(r.loc_id)) {
            bpa_list.push_back(r);
            found = true;
        }
        return false;
    });
    return query_end("getBPAvpdNW", __LINE__, n, found, vpdtext::kBpaEmptyNW, vpdtext::kBpaNotInNW,
                     int(network));
}

int vpdDB::getBPAvpd(unsigned frame, unsigned cage, bpaVPD& bpa_vpd) {
    bool found = false;
    size_t n = scan_table<bpaVPD>(bpaTbl, [&](const bpaVPD& r) {
        if (!at(r.loc_id, frame, cage)) return false;
        bpa_vpd = r;
        return found = true;
    });
    return query_end("getBPAvpd", __LINE__, n, found, vpdtext::kBpaEmpty, vpdtext::kBpaNotIn,
                     int(frame), int(cage));
}

int vpdDB::getBPAvpd(mtms frame_mtms, bpaVPD& bpa_vpd) {
    bool found = false;
    size_t n = scan_table<bpaVPD>(bpaTbl, [&](const bpaVPD& r) {
        if (!(r.frame_mtms == frame_mtms)) return false;
        bpa_vpd = r;
        return found = true;
    });
    return query_end("getBPAvpd", __LINE__, n, found, vpdtext::kBpaEmpty, "%s",
                     vpdtext::kBpaMtmsNotIn);
}

int vpdDB::getSwitchvpd(unsigned frame, unsigned cage, chassisVPD& switch_vpd) {
    bool found = false;
    size_t n = scan_table<chassisVPD>(chassisTbl, [&](const chassisVPD& r) {
        if (!at(r.loc_id, frame, cage)) return false;
        switch_vpd = r;
        return found = true;
    });
    return query_end("getSwitchvpd", __LINE__, n, found, vpdtext::kSwEmpty, vpdtext::kSwNotIn,
                     int(frame), int(cage));
}

int vpdDB::getSwitchvpd(unsigned frame, std::list<chassisVPD>& vpd_list) {
    bool found = false;
    Listed listed(false);
    size_t n = scan_table<chassisVPD>(chassisTbl, [&](const chassisVPD& r) {
        if (r.loc_id.frame == frame && listed.first(r.loc_id)) {
            vpd_list.push_back(r);
            found = true;
        }
        return false;
    });
    return query_end("getSwitchvpd", __LINE__, n, found, vpdtext::kSwEmpty, vpdtext::kSwFrameNotIn,
                     int(frame));
}

int vpdDB::getSwitchvpdNW(unsigned network, std::list<chassisVPD>& vpd_list) {
    bool found = false;
    Listed listed(false);
    size_t n = scan_table<chassisVPD>(chassisTbl, [&](const chassisVPD& r) {
        if (r.loc_id.network == network && listed.first(r.loc_id)) {
            vpd_list.push_back(r);
            found = true;
        }
        return false;
    });
    return query_end("getSwitchvpdNW", __LINE__, n, found, vpdtext::kSwEmpty, vpdtext::kSwNetNotIn,
                     int(network));
}

int vpdDB::getSwitchvpd(mtms sw_mtms, chassisVPD& switch_vpd) {
    bool found = false;
    size_t n = scan_table<chassisVPD>(chassisTbl, [&](const chassisVPD& r) {
        if (!(r.sw_mtms == sw_mtms)) return false;
        switch_vpd = r;
        return found = true;
    });
    return query_end("getSwitchvpd", __LINE__, n, found, vpdtext::kSwEmptyMtms, "%s",
                     vpdtext::kSwMtmsNotIn);
}

int vpdDB::getSwitchmtms(unsigned frame, std::list<mtms>& switch_mtms) {
    bool found = false;
    Listed listed(false);
    size_t n = scan_table<chassisVPD>(chassisTbl, [&](const chassisVPD& r) {
        if (r.loc_id.frame == frame && listed.first(r.loc_id)) {
            switch_mtms.push_back(r.sw_mtms);
            found = true;
        }
        return false;
    });
    return query_end("getSwitchmtms", __LINE__, n, found, vpdtext::kSwEmpty,
                     vpdtext::kSwMtmsFrameNotIn, int(frame));
}

int vpdDB::getCECtimestamp(long& cec_time) {
    struct stat st {};
    if (stat(VPD_SMA_FILE, &st) != 0) {
        VTRACE("getCECtimestamp", "%s", vpdtext::kNoStatus);
        return -1;
    }
    cec_time = static_cast<long>(st.st_mtime);
    return 0;
}
