// The VPD record builder of the initialisation task: every VPD image the
// hardware returns becomes fields of its device's record (adapter, frame
// power assembly, switch chassis), kept in memory until every reply asked
// for has come, then stored in the VPD database; riser card changes and a
// device's network and plane store it again.  Only the initialisation
// thread uses it.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "partdata/vpd_records.h"
#include "qv/locid.h"

// Orders locations by their whole 32-bit word.
struct loclt {
    bool operator()(const loc_id_t& a, const loc_id_t& b) const { return a.to_u32() < b.to_u32(); }
};

class buildVPD {
  public:
    // FRU ids of the adapter's own images.
    static constexpr uint8_t CEC_MTMS_ID = 10;
    static constexpr uint8_t SMA_FRU_ID = 11;
    // Riser slot wiring: the chip of each slot.
    static const int riser_chip_map[16];

    buildVPD() = default;
    ~buildVPD();
    buildVPD(const buildVPD&) = delete;
    buildVPD& operator=(const buildVPD&) = delete;

    // An empty record for the device, `count` replies expected.  A frame
    // power assembly's record is shared by the frame's two sides: a
    // second side's collection keeps the record and adds its replies.
    int initVPD(loc_id_t loc_id, int count);
    // `more` replies more are expected for the device (a riser plugged
    // while its chassis' collection runs).
    void expectMore(loc_id_t loc_id, int more);
    // One reply of the first collection.  `log_errors` false: a frame that
    // is down, its FRU counted empty without an error log.
    int processData(loc_id_t loc_id, const uint8_t* data, uint8_t fru_id, int bpa_num,
                    bool log_errors = true);
    int addRiserVPD(loc_id_t loc_id, const uint8_t* data, uint8_t fru_id);
    int removeRiserVPD(loc_id_t loc_id, int riser_id);
    int updateLocid(loc_id_t loc_id);
    int initRiser(loc_id_t loc_id, int riser, chassisVPD& chassis_vpd);

    // For tests: the record or count of a device (null when none).
    const smaVPD* sma(loc_id_t l) const { return find(smaMap, l); }
    const bpaVPD* bpa(loc_id_t l) const { return find(bpaMap, l); }
    const chassisVPD* chassis(loc_id_t l) const { return find(chassisMap, l); }
    int expected(loc_id_t l) const {
        auto it = msgCount.find(l);
        return it == msgCount.end() ? -1 : it->second;
    }
    // Forgets every record (a test's fresh start).
    void reset();

  private:
    template <class M>
    static const typename M::mapped_type* find(const M& m, loc_id_t l) {
        auto it = m.find(l);
        return it == m.end() ? nullptr : &it->second;
    }
    // Stores the record; a failure keeps it marked for the next update.
    void store(const char* entity, loc_id_t loc_id, const void* rec);
    void getNetworkPlane(loc_id_t& loc);

    std::map<loc_id_t, smaVPD, loclt> smaMap;
    std::map<loc_id_t, chassisVPD, loclt> chassisMap;
    std::map<loc_id_t, bpaVPD, loclt> bpaMap;
    std::map<loc_id_t, int, loclt> msgCount;
    // Devices whose collection has not been stored since its initVPD.
    std::set<loc_id_t, loclt> open;
    // Devices whose last store failed (key: network and plane cleared).
    std::set<loc_id_t, loclt> unstored;
};

extern buildVPD vb;
