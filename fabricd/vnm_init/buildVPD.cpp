#include "buildVPD.h"

#include <ctime>

#include "fabricmap/devicedb.h"
#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"
#include "partdata/vpddb.h"
#include "quill/eventlog.h"
#include "vnm_init.h"
#include "vpd_images.h"

namespace vt = vpd_text;

buildVPD vb;

const int buildVPD::riser_chip_map[16] = {3, 3, 5, 5, 1, 1, 7, 7, 0, 0, 6, 6, 2, 2, 4, 4};

namespace {

const InitTraceSource kSource{vt::BUILD_SOURCE, vt::BUILD_VERSION};
const InitTraceSource kChecksumSource{vt::BUILD_SOURCE, vt::BUILD_CHECKSUM_VERSION};

#define VTRACE(entity, ...) initTracef(kSource, TRACE_NOTIFY, entity, __LINE__, __VA_ARGS__)

void readerTrace(const char* entity, unsigned line, const char* text) {
    initTraceLine(kSource, TRACE_NOTIFY, entity, line, text);
}

// Reference-code pieces of the switch hardware error logs.
enum : unsigned { ADAPTER = 2, SWITCH = 3 };
enum : unsigned { SWITCH_CG = 0, CEC = 1, BPA_CG = 2 };

struct LogCodes {
    uint8_t type;
    uint32_t no_vpd;
    uint32_t invalid_checksum;
};
constexpr LogCodes kSmaCodes{0x30, 0xBB30F0F3, 0xBB30F0F4};
constexpr LogCodes kBpaCodes{0x70, 0xBB70F0F3, 0xBB70F0F4};
constexpr LogCodes kSwitchCodes{0x10, 0xBB10F0F3, 0xBB10F0F4};
constexpr LogCodes kConverterCodes{0x80, 0xBB80F0F3, 0xBB80F0F4};
constexpr LogCodes kRiserCodes{0x50, 0xBB50F0F3, 0xBB50F0F4};

// The 40-bit FRU location word of a device's error logs.
unsigned long long fruLocation(loc_id_t l) {
    unsigned card = 0, type = SWITCH, cage_type = SWITCH_CG;
    if (l.type == SMA) {
        card = (l.chip == 0 || l.chip == 1 || l.chip == 4 || l.chip == 5) ? 1 : 2;
        type = ADAPTER;
        cage_type = CEC;
    } else if (l.type == BPA) {
        cage_type = BPA_CG;
    }
    return (unsigned long long)(l.chip) << 4 | (unsigned long long)(card) << 8 |
           (unsigned long long)(type) << 12 | (unsigned long long)(cage_type) << 16 |
           (unsigned long long)(l.uid) << 20 | (unsigned long long)(l.frame) << 28;
}

void stamp(char (&ts)[VPD_TIMESTAMP_SIZE], time_t now) {
    char buf[64] = {};
    tm t{};
    localtime_r(&now, &t);
    std::strftime(buf, sizeof buf, "%a %b %d %T %Z %Y", &t);
    std::memcpy(ts, buf, sizeof ts);
}

loc_id_t bare(loc_id_t l) {
    l.network = 0;
    l.plane = 0;
    return l;
}

const char* const kPowerCodes[2][7] = {
    {"P1-X4", "P1-X3", "P1-X2", "P1-X1", "P1-V1", "P1-V2", "P1-V3"},
    {"P2-X4", "P2-X3", "P2-X2", "P2-X1", "P2-V1", "P2-V2", "P2-V3"}};

}  // namespace

buildVPD::~buildVPD() { writeVPD = nullptr; }

void buildVPD::reset() {
    smaMap.clear();
    chassisMap.clear();
    bpaMap.clear();
    msgCount.clear();
    open.clear();
    unstored.clear();
}

void buildVPD::getNetworkPlane(loc_id_t& loc) {
    DeviceDB db;
    if (loc.type != CHASSIS) {
        db.getNetworkPlane(loc);
        return;
    }
    // A chassis has no row of its own: its chips' network is its network.
    for (unsigned t : {unsigned(NSB), unsigned(ISB)}) {
        loc_id_t chip = loc;
        chip.type = t;
        chip.chip = 0;
        chip.network = 0;
        chip.plane = 0;
        db.getNetworkPlane(chip);
        if (chip.network != 0 || chip.plane != 0) {
            loc.network = chip.network;
            loc.plane = chip.plane;
            return;
        }
    }
}

int buildVPD::initVPD(loc_id_t loc_id, int count) {
    switch (loc_id.type) {
        case SMA: {
            smaVPD r;
            r.loc_id = loc_id;
            DeviceDB db;
            loc_id_t l = loc_id, nbr{};
            unsigned nport = 0;
            if (db.getNeighbor(l, 0, nbr, nport) == 0) r.neighbor_id = nbr;
            smaMap[loc_id] = r;
            break;
        }
        case BPA: {
            auto it = bpaMap.find(loc_id);
            if (it != bpaMap.end()) {
                // The frame's other side: its FRUs join the same record.
                msgCount[loc_id] = open.count(loc_id) ? msgCount[loc_id] + count : count;
                open.insert(loc_id);
                return 0;
            }
            bpaVPD r;
            r.loc_id = loc_id;
            bpaMap[loc_id] = r;
            break;
        }
        case CHASSIS: {
            chassisVPD r;
            r.loc_id = loc_id;
            for (int i = 0; i < VPD_RISERS; ++i) initRiser(loc_id, i, r);
            chassisMap[loc_id] = r;
            break;
        }
        default:
            VTRACE("initVPD", vt::INVALID_TYPE, "initVPD", int(loc_id.type));
            return 0;
    }
    msgCount[loc_id] = count;
    open.insert(loc_id);
    return 0;
}

void buildVPD::expectMore(loc_id_t loc_id, int more) {
    auto it = msgCount.find(loc_id);
    if (it != msgCount.end()) it->second += more;
}

int buildVPD::initRiser(loc_id_t loc_id, int riser, chassisVPD& chassis_vpd) {
    if (riser < 0 || riser >= VPD_RISERS) return 0;
    DeviceDB db;
    const unsigned chip = unsigned(riser_chip_map[riser]);
    // The device database's riser wiring: an even slot carries ports 2 and
    // 3 of its chip, an odd slot ports 0 and 1.
    const unsigned first = (riser % 2 == 0) ? 2 : 0;
    for (unsigned k = 0; k < 2; ++k) {
        const unsigned port = first + k;
        loc_id_t l = bare(loc_id), nbr{};
        l.chip = chip;
        unsigned nport = 0;
        l.type = NSB;
        int rc = db.getNeighbor(l, port, nbr, nport);
        if (rc != 0) {
            l.type = ISB;
            rc = db.getNeighbor(l, port, nbr, nport);
        }
        if (rc != 0) {
            VTRACE("initRiser", vt::NBR_MISSING, "initRiser", unsigned(l.frame), unsigned(l.uid),
                   unsigned(l.type), unsigned(l.chip), port);
            nbr = loc_id_t{};
            nport = 0;
        }
        if (k == 0) {
            chassis_vpd.riser[riser].nbr1 = nbr;
            chassis_vpd.riser[riser].port1 = int32_t(nport);
        } else {
            chassis_vpd.riser[riser].nbr2 = nbr;
            chassis_vpd.riser[riser].port2 = int32_t(nport);
        }
    }
    return 0;
}

namespace {

// Whether the location names a device of the record's table, so that the
// store overwrites that device's own record in place: an adapter is one of
// its CEC's eight chips, a chassis or power assembly has no chip, and a
// power assembly is cage 255 of its frame.
bool fitsRecord(loc_id_t l) {
    switch (l.type) {
        case SMA:
            return l.chip < 8;
        case CHASSIS:
            return l.chip == 0 && l.uid != 255;
        case BPA:
            return l.chip == 0 && l.uid == 255;
        default:
            return false;
    }
}

}  // namespace

void buildVPD::store(const char* entity, loc_id_t loc_id, const void* rec) {
    const loc_id_t key = bare(loc_id);
    if (!fitsRecord(loc_id)) {
        // Storing it again would not help: it is not kept for the next update.
        VTRACE(entity, vt::LOC_MISFIT, entity, unsigned(loc_id.to_u32()), unsigned(loc_id.frame),
               unsigned(loc_id.uid), unsigned(loc_id.type), unsigned(loc_id.chip));
        return;
    }
    if (writeVPD != nullptr && writeVPD->putVPD(loc_id, rec) == 0) {
        unstored.erase(key);
        return;
    }
    unstored.insert(key);
    VTRACE(entity, vt::STORE_FAILED, entity, unsigned(loc_id.frame), unsigned(loc_id.uid),
           unsigned(loc_id.type));
}

int buildVPD::processData(loc_id_t loc_id, const uint8_t* data, uint8_t fru_id, int bpa_num,
                          bool log_errors) {
    static const char* const kName = "processData";
    vpdimg::setTrace(readerTrace);
    const time_t now = std::time(nullptr);
    auto mp = msgCount.find(loc_id);
    LogCodes codes = kSwitchCodes;
    int rc = 0;
    bool counted = false;
    const size_t N = vpdimg::IMAGE_SIZE;

    switch (loc_id.type) {
        case SMA: {
            codes = kSmaCodes;
            auto sp = smaMap.find(loc_id);
            if (sp == smaMap.end() || mp == msgCount.end()) {
                VTRACE(kName, vt::NO_RECORD, kName, unsigned(loc_id.frame), unsigned(loc_id.uid),
                       unsigned(loc_id.type));
                return 0;
            }
            if (fru_id == CEC_MTMS_ID) {
                mtms m;
                rc = vpdimg::getCECMtms(data, 16, m);
                sp->second.cec_mtms = m;
                counted = true;
            } else if (fru_id == SMA_FRU_ID) {
                fru_stanza f;
                rc = vpdimg::getSwitchFru(data, N, f);
                sp->second.sma_fru = f;
                counted = true;
            }
            break;
        }
        case BPA: {
            codes = kBpaCodes;
            auto bp = bpaMap.find(loc_id);
            if (bp == bpaMap.end() || mp == msgCount.end()) {
                VTRACE(kName, vt::NO_RECORD, kName, unsigned(loc_id.frame), unsigned(loc_id.uid),
                       unsigned(loc_id.type));
                return 0;
            }
            bpaVPD& r = bp->second;
            const int side = bpa_num == 2 ? 1 : 0;
            fru_stanza* target = nullptr;
            int code = -1;
            if (fru_id == 1) {
                mtms m;
                rc = vpdimg::getMtms(data, 15, m);
                r.frame_mtms = m;
                counted = true;
            } else if (fru_id == 128) {
                target = side ? &r.bpc2_fru : &r.bpc1_fru;
                code = 0;
            } else if (fru_id >= 129 && fru_id <= 131) {
                target = &(side ? r.bpd2_fru : r.bpd1_fru)[fru_id - 129];
                code = fru_id - 128;
            } else if (fru_id >= 136 && fru_id <= 138) {
                target = &(side ? r.bpr2_fru : r.bpr1_fru)[fru_id - 136];
                code = 4 + fru_id - 136;
            }
            if (target != nullptr) {
                fru_stanza f;
                rc = vpdimg::getPowerFru(data, N, f);
                f.setYL(kPowerCodes[side][code]);
                *target = f;
                counted = true;
            }
            break;
        }
        case CHASSIS: {
            auto cp = chassisMap.find(loc_id);
            if (cp == chassisMap.end() || mp == msgCount.end()) {
                VTRACE(kName, vt::NO_RECORD, kName, unsigned(loc_id.frame), unsigned(loc_id.uid),
                       unsigned(loc_id.type));
                return 0;
            }
            chassisVPD& r = cp->second;
            fru_stanza f;
            if (fru_id == 1) {
                mtms m;
                rc = vpdimg::getMtms(data, 15, m);
                r.sw_mtms = m;
                counted = true;
            } else if (fru_id == 232) {
                rc = vpdimg::getSwitchFru(data, N, f);
                f.setYL("P1");
                r.sw_fru = f;
                counted = true;
            } else if (fru_id == 144 || fru_id == 145) {
                codes = kConverterCodes;
                rc = vpdimg::getPowerFru(data, N, f);
                f.setYL(fru_id == 144 ? "E1" : "E2");
                (fru_id == 144 ? r.dca1_fru : r.dca2_fru) = f;
                counted = true;
            } else if (fru_id >= 160 && fru_id <= 175) {
                codes = kRiserCodes;
                rc = vpdimg::getSwitchFru(data, N, f);
                const std::string yl = "P1-C" + std::to_string(fru_id - 159);
                f.setYL(yl.c_str());
                r.riser[fru_id - 160].riser_fru = f;
                counted = true;
            }
            break;
        }
        default:
            VTRACE(kName, vt::UNKNOWN_TYPE, kName, int(loc_id.type));
            return 0;
    }

    if (counted && --mp->second <= 0) {
        loc_id_t l = loc_id;
        if (l.type != BPA) getNetworkPlane(l);
        char ts[VPD_TIMESTAMP_SIZE];
        stamp(ts, now);
        open.erase(loc_id);
        // Stored with its network and plane and the time of completion;
        // later replies count down from the device's full set again.
        auto complete = [&](auto& r, const char* text, int again) {
            r.loc_id = l;
            std::memcpy(r.timestamp, ts, sizeof ts);
            VTRACE(kName, text, kName);
            store(kName, l, &r);
            mp->second = again;
        };
        if (loc_id.type == SMA)
            complete(smaMap[loc_id], vt::WRITE_SMA, 2);
        else if (loc_id.type == BPA)
            complete(bpaMap[loc_id], vt::WRITE_BPA, 6);
        else
            complete(chassisMap[loc_id], vt::WRITE_SWITCH, 23);
    }

    if (!counted || !log_errors) return 0;
    const unsigned long long where = fruLocation(loc_id);
    if (rc == vpdimg::NO_VPD) {
        const int at = __LINE__ + 3;
        VTRACE(kName, vt::NOVPD_BEGIN, kName, at);
        try {
            SNSwtHWErrLog e(codes.type, uint16_t(codes.no_vpd), 256, where, vt::NOVPD_TEXT, nullptr,
                            0);
        } catch (...) {
            VTRACE(kName, vt::NOVPD_EXCEPTION, kName, unsigned(loc_id.frame), unsigned(loc_id.uid),
                   unsigned(loc_id.type));
        }
        VTRACE(kName, vt::NOVPD_FINISH, kName, at);
    } else if (rc == vpdimg::BAD_CHECKSUM) {
        const int at = __LINE__ + 4;
        initTracef(kChecksumSource, TRACE_NOTIFY, kName, __LINE__, vt::CHECKSUM_BEGIN, kName, at);
        try {
            SNSwtHWErrLog e(codes.type, uint16_t(codes.invalid_checksum), 256, where,
                            vt::CHECKSUM_TEXT, nullptr, 0);
        } catch (...) {
            VTRACE(kName, vt::CHECKSUM_EXCEPTION, kName, unsigned(loc_id.frame),
                   unsigned(loc_id.uid), unsigned(loc_id.type));
        }
        VTRACE(kName, vt::CHECKSUM_FINISH, kName, at);
    }
    return 0;
}

int buildVPD::addRiserVPD(loc_id_t loc_id, const uint8_t* data, uint8_t fru_id) {
    static const char* const kName = "addRiserVPD";
    vpdimg::setTrace(readerTrace);
    auto cp = chassisMap.find(loc_id);
    if (cp == chassisMap.end()) {
        VTRACE(kName, vt::NO_RECORD, kName, unsigned(loc_id.frame), unsigned(loc_id.uid),
               unsigned(loc_id.type));
        return 0;
    }
    fru_stanza f;
    (void)vpdimg::getSwitchFru(data, vpdimg::IMAGE_SIZE, f);
    if (fru_id < 160 || fru_id > 175) {
        VTRACE(kName, vt::UNKNOWN_RISER, kName, unsigned(fru_id));
        return 0;
    }
    const int slot = fru_id - 160;
    const std::string yl = "P1-C" + std::to_string(slot + 1);
    f.setYL(yl.c_str());
    chassisVPD& r = cp->second;
    initRiser(loc_id, slot, r);
    r.riser[slot].riser_fru = f;
    store(kName, r.loc_id, &r);
    return 0;
}

int buildVPD::removeRiserVPD(loc_id_t loc_id, int riser_id) {
    static const char* const kName = "removeRiserVPD";
    auto cp = chassisMap.find(bare(loc_id));
    if (cp == chassisMap.end() || riser_id < 0 || riser_id >= VPD_RISERS) {
        VTRACE(kName, vt::NO_RECORD, kName, unsigned(loc_id.frame), unsigned(loc_id.uid),
               unsigned(loc_id.type));
        return 0;
    }
    chassisVPD& r = cp->second;
    r.riser[riser_id] = riser_vpd_t{};
    store(kName, r.loc_id, &r);
    return 0;
}

int buildVPD::updateLocid(loc_id_t loc_id) {
    static const char* const kName = "updateLocid";
    const loc_id_t key = bare(loc_id);
    const bool again = unstored.count(key) != 0;
    if (loc_id.type == BPA) {
        // A frame's power assembly has no network of its own: it is stored
        // again only when its last store failed.
        auto bp = bpaMap.find(key);
        if (again && bp != bpaMap.end()) store(kName, bp->second.loc_id, &bp->second);
        return 0;
    }
    loc_id_t l = loc_id;
    getNetworkPlane(l);
    if (l.network == 0 && l.plane == 0 && !again) return 0;
    if (loc_id.type == SMA) {
        auto sp = smaMap.find(key);
        if (sp == smaMap.end()) return 0;
        smaVPD& r = sp->second;
        if (r.loc_id.to_u32() == l.to_u32() && !again) return 0;
        DeviceDB db;
        loc_id_t n = key, nbr{};
        unsigned nport = 0;
        if (db.getNeighbor(n, 0, nbr, nport) == 0) r.neighbor_id = nbr;
        r.loc_id = l;
        store(kName, l, &r);
    } else if (loc_id.type == CHASSIS) {
        auto cp = chassisMap.find(key);
        if (cp == chassisMap.end()) return 0;
        chassisVPD& r = cp->second;
        if (r.loc_id.to_u32() == l.to_u32() && !again) return 0;
        r.loc_id = l;
        for (int i = 0; i < VPD_RISERS; ++i) initRiser(l, i, r);
        store(kName, l, &r);
    }
    return 0;
}
