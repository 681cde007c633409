// A frame's FRU maps over both BPA sides, its power and minlic commands,
// its microcode state and the installation of a DCF version in the fixed
// order: the BPCs, then the BPRs and the BPA's MDA, then cage by cage the
// DCAs and the MDAs.
#include "frameucode/Frame.h"

#include <memory>

#include "frameconn/HwServrComm.h"
#include "frameucode/Dcf.h"
#include "frameucode/ucode_clock.h"
#include "frameucode/ucode_rc.h"
#include "jotter/trace_rec.h"
#include "ucode_texts.h"
#include "ucode_trace.h"

namespace {

// The FRU groups a cage installs in turn (by FRU id).
enum Group { DCAS, MAC1_MDAS, MAC2_MDAS, NO_GROUP };
Group group_of(uint8_t id) {
    if (id >= 0x90 && id <= 0x95) return DCAS;
    if (id == 0x98 || id == 0x99) return MAC1_MDAS;
    if (id == 0xC8 || id == 0xC9) return MAC2_MDAS;
    return NO_GROUP;
}

constexpr int kOrders[] = {EDOWNLOAD_CORRUPT, EDOWNLOAD_MISMATCH};

unsigned u(unsigned long v) { return static_cast<unsigned>(v); }

}  // namespace

Frame::Frame(unsigned long vp, std::string mtms, unsigned short id, HwServrComm* comm)
    : hws(comm), frame_mtms(std::move(mtms)), frame_id(id), vport{vp, NO_VPORT} {}

int Frame::addBpa(unsigned long vp) {
    if (vport[ESECONDARY] != NO_VPORT) return -1;
    vport[ESECONDARY] = vp;
    return 0;
}

BpcReply Frame::bpaCommand(int side, const std::vector<uint8_t>& cmd) {
    return bpc_command(*hws, vport[side], BPA_CAGE, cmd);
}

Fru* Frame::find(int side, uint8_t cage, uint8_t id) {
    auto it = frus[side].find(FruMap{cage, id});
    return it == frus[side].end() ? nullptr : &it->second;
}

int Frame::explore() {
    for (int side = EPRIMARY; side <= ESECONDARY; ++side) {
        if (vport[side] == NO_VPORT) continue;
        const int other = side ^ 1;
        const BpcReply r = bpaCommand(side, {0x35, 0x00});
        state[side] = static_cast<uint32_t>(r.rc);
        if (r.rc != 0) {
            UC_TRACE(STATUS_REPORT, uctext::kExploreListFailed, u(vport[side]), r.rc, r.rc);
            continue;
        }
        long bad_at = -1;
        const auto list = parse_fru_list(r.data(), r.data_size(), &bad_at);
        if (bad_at >= 0)
            UC_TRACE(STATUS_REPORT, uctext::kExploreListCut, u(vport[side]), bad_at,
                     static_cast<unsigned>(r.data_size()));
        for (const FruListEntry& e : list) {
            const FruMap key{e.cage, e.id};
            // A cage FRU both sides see is held once, by the primary side.
            if (side == ESECONDARY && e.cage != BPA_CAGE && frus[EPRIMARY].count(key) != 0)
                continue;
            if (frus[side].count(key) != 0) continue;
            Fru f(e.cage, e.id, vport[side], vport[other], hws);
            // A failed query leaves the level 0; an answer without the
            // level's bytes gives no port address either: such a FRU is not
            // entered.
            const int rc = f.retriveUcodeLevel();
            if (rc == UC_NO_LEVEL) {
                UC_TRACE(STATUS_REPORT, uctext::kExploreNoLevel, u(vport[side]), e.id, e.cage, rc,
                         rc);
                continue;
            }
            frus[side].emplace(key, f);
            if (e.id == Fru::BPC_FRUID &&
                (frame_ulevel == NO_UCODE || f.getUcodeLevel() > frame_ulevel))
                frame_ulevel = f.getUcodeLevel();
        }
    }
    UC_TRACE(STATUS_REPORT, uctext::kExploreDone, u(vport[EPRIMARY]), u(vport[ESECONDARY]), 0, 0);
    return 0;
}

unsigned Frame::getNumFrus() const {
    return static_cast<unsigned>(frus[EPRIMARY].size() + frus[ESECONDARY].size());
}

unsigned Frame::getNumFrus(EFRAME_BPC side) const {
    return static_cast<unsigned>(frus[side].size());
}

Fru* Frame::getFru(EFRAME_BPC side, unsigned n) {
    if (n >= frus[side].size()) return nullptr;
    return &std::next(frus[side].begin(), n)->second;
}

uint8_t Frame::getMaxCageId() const {
    uint8_t max = 0;
    for (const auto& m : frus)
        if (!m.empty() && m.rbegin()->first.cage_id > max) max = m.rbegin()->first.cage_id;
    return max;
}

int Frame::getStatus() {
    if (frame_ulevel == NO_UCODE) return 1;
    std::unique_ptr<Dcf> dcf;
    try {
        dcf = std::make_unique<Dcf>(static_cast<int>(frame_ulevel));
    } catch (...) {
        return 3;
    }
    for (uint32_t s : state)
        if (s != 0) return 1;
    for (const auto& m : frus)
        for (const auto& [key, f] : m) {
            const uint16_t want = dcf->getFruUcodeLevel(f.getFruType());
            if (want != 0 && want != f.getUcodeLevel()) return 1;
        }
    return dcf->isDownlevel() ? 2 : 4;
}

int Frame::queryPower() {
    for (int side = EPRIMARY; side <= ESECONDARY; ++side) {
        if (vport[side] == NO_VPORT) continue;
        const BpcReply r = bpaCommand(side, {0x97, 0x00});
        if (r.rc == BOOT_MODE) return 0;
        if (r.rc != 0) return r.rc;
        // The side bits alone carry no power state: taken without byte 1,
        // a frame whose power had no AC was installed.
        if (r.data_size() < 2) return UC_NO_POWER_STATE;
        const uint8_t* d = r.data();
        if ((d[0] & 0x01) != 0) src[side] = SRC_BPC_A;
        if ((d[0] & 0x02) != 0) src[side] = SRC_BPC_B;
        if ((d[1] & 0x42) == 0x42) {
            UC_TRACE(CONFIG_ERR, uctext::kNoAc, static_cast<unsigned>(side), u(vport[side]),
                     UC_NO_AC, UC_NO_AC);
            return UC_NO_AC;
        }
    }
    return 0;
}

int Frame::setMinlic(EFRAME_BPC side) {
    if (minlic_mode[side]) return 0;
    clearMinlic(static_cast<EFRAME_BPC>(side ^ 1));
    const BpcReply r = bpaCommand(side, {0x12, 0x00, 0x01});
    ucode_clock::sleep_ms(500);
    minlic_mode[side] = true;
    UC_TRACE(TRACE_NOTIFY, uctext::kSetMinlic, static_cast<unsigned>(side), u(vport[side]), r.rc);
    return 0;
}

int Frame::clearMinlic(EFRAME_BPC side) {
    if (!minlic_mode[side]) return 0;
    const BpcReply r = bpaCommand(side, {0x12, 0x00, 0x00});
    ucode_clock::sleep_ms(30000);
    minlic_mode[side] = false;
    UC_TRACE(TRACE_NOTIFY, uctext::kClearMinlic, static_cast<unsigned>(side), u(vport[side]), r.rc);
    return 0;
}

int Frame::finishInstall(int version, int rc, long* src_out) {
    clearMinlic(EPRIMARY);
    clearMinlic(ESECONDARY);
    if (rc != 0) {
        if (src[EPRIMARY] != 0) *src_out = src[EPRIMARY];
        if (src[ESECONDARY] != 0) *src_out = src[ESECONDARY];
    }
    UC_TRACE(COMMENTS, uctext::kInstallDone, static_cast<unsigned>(version), u(vport[EPRIMARY]),
             u(vport[ESECONDARY]), rc, rc, static_cast<unsigned>(*src_out));
    return rc;
}

int Frame::install(int version, long* src_out) {
    *src_out = 0;
    if (vport[EPRIMARY] == NO_VPORT || vport[ESECONDARY] == NO_VPORT) {
        UC_TRACE(CONFIG_ERR, uctext::kOneBpa, static_cast<unsigned>(version), UC_ONE_BPA,
                 UC_ONE_BPA);
        return UC_ONE_BPA;
    }
    std::unique_ptr<Dcf> dcf;
    try {
        dcf = std::make_unique<Dcf>(version);
    } catch (int e) {
        UC_TRACE(USER_ERR, uctext::kDcfException, static_cast<unsigned>(version), e, e);
        return e;
    }
    int rc = queryPower();
    if (rc != 0) return rc;

    // A side whose BPC runs its boot code gets the BPC's record first.  A
    // DCF without that record is passed over as a side without a BPC.
    bool recovered = false;
    for (int side = EPRIMARY; side <= ESECONDARY; ++side) {
        if (state[side] != BOOT_MODE) continue;
        UC_TRACE(WARNING, "%s", uctext::kBootRecover);
        recovered = true;
        DcfFru* record = dcf->getDcfFru(Fru::BPC_TYPE);
        Fru* bpc = find(side, BPA_CAGE, Fru::BPC_FRUID);
        if (record == nullptr) {
            UC_TRACE(WARNING, uctext::kBpcNoRecord, static_cast<unsigned>(side));
        } else if (bpc == nullptr) {
            UC_TRACE(WARNING, uctext::kBpcNotFound, static_cast<unsigned>(side));
        } else {
            const int r = bpc->downloadUcode(record, src[side]);
            UC_TRACE(WARNING, uctext::kBootRecovered, r);
        }
    }
    if (recovered) explore();
    for (uint32_t s : state)
        if (s != 0) return static_cast<int>(s);

    // Each FRU's install order, side by side in key order.
    for (int side = EPRIMARY; side <= ESECONDARY; ++side)
        for (auto& [key, f] : frus[side]) {
            const int type = f.getFruType();
            if (!dcf->isFruTypeInDcf(type)) {
                UC_TRACE(STATUS_REPORT, uctext::kNotInDcf, key.fru_id, type, key.cage_id,
                         f.getUcodeLevel(), static_cast<unsigned>(side));
                continue;
            }
            const uint16_t want = dcf->getFruUcodeLevel(type);
            if (f.getUcodeLevel() == 0xFFFE)
                f.corrupted();
            else if (f.getUcodeLevel() != want)
                f.mismatch();
            const bool download =
                f.getOrder() == EDOWNLOAD_CORRUPT || f.getOrder() == EDOWNLOAD_MISMATCH;
            if (download && dcf->getFruFepromType(type) == Fru::FEPROM_TYPE_SINGLE &&
                f.retriveRedundency() != 0)
                f.notRedundent();
            UC_TRACE(STATUS_REPORT, uctext::kDecided, key.fru_id, type, key.cage_id,
                     f.getUcodeLevel(), static_cast<unsigned>(side), want,
                     static_cast<int>(f.getOrder()));
        }

    // A BPA FRU that is not redundant stops the installation.
    for (int side = EPRIMARY; side <= ESECONDARY; ++side)
        for (auto& [key, f] : frus[side]) {
            if (key.cage_id != BPA_CAGE || f.getOrder() != ENOT_REDUNDANT) continue;
            const int type = f.getFruType();
            const int r = type == Fru::BPC_TYPE      ? UC_ONE_BPA
                          : type == Fru::BPR_F_TYPE  ? UC_BPR_NOT_REDUNDANT
                          : type == Fru::MDA_BR_TYPE ? UC_BPA_MDA_NOT_REDUNDANT
                                                     : UC_BPA_FRU_NOT_REDUNDANT;
            UC_TRACE(CONFIG_ERR, uctext::kBpaNotRedundant, key.fru_id, type, key.cage_id,
                     static_cast<unsigned>(side), f.getUcodeLevel(), dcf->getFruUcodeLevel(type),
                     static_cast<int>(f.getOrder()), r, r);
            return r;
        }

    // The first failure is the answer: a later success must not hide it.
    int result = 0, count = 0;
    auto note = [&](int r) {
        if (r != 0 && result == 0) result = r;
        if (r == 0) ++count;
    };

    // The BPCs, side by side.  A good download's reset ends minlic: only the
    // flag is cleared.  A failure ends the installation.
    for (int side = EPRIMARY; side <= ESECONDARY; ++side) {
        Fru* bpc = find(side, BPA_CAGE, Fru::BPC_FRUID);
        if (bpc == nullptr) {
            UC_TRACE(TRACE_NOTIFY, uctext::kBpcNotFound, static_cast<unsigned>(side));
            continue;
        }
        for (int ord : kOrders) {
            if (!bpc->isDownloadNow(Fru::BPC_TYPE, ord)) continue;
            setMinlic(static_cast<EFRAME_BPC>(side));
            const int r = bpc->downloadUcode(dcf->getDcfFru(Fru::BPC_TYPE), src[side]);
            UC_TRACE(TRACE_NOTIFY, uctext::kInstallBpc, static_cast<unsigned>(side),
                     static_cast<unsigned>(ord), count, r, r);
            if (r != 0) return finishInstall(version, r, src_out);
            minlic_mode[side] = false;
            note(r);
        }
    }
    UC_TRACE(TRACE_NOTIFY, uctext::kAfterBpc, count, result, result);

    // The BPRs, then the BPA's MDA.  A failed BPR ends that side's pass for
    // its order.
    for (int side = EPRIMARY; side <= ESECONDARY; ++side)
        for (int ord : kOrders)
            for (int type : {static_cast<int>(Fru::BPR_F_TYPE), static_cast<int>(Fru::MDA_BR_TYPE)})
                for (auto& [key, f] : frus[side]) {
                    if (!f.isDownloadNow(type, ord)) continue;
                    setMinlic(static_cast<EFRAME_BPC>(side));
                    const int r = f.downloadUcode(dcf->getDcfFru(type), src[side]);
                    note(r);
                    UC_TRACE(TRACE_NOTIFY, uctext::kInstallBpaFru, static_cast<unsigned>(type),
                             static_cast<unsigned>(side), static_cast<unsigned>(ord), count, r, r);
                    if (r != 0 && type == Fru::BPR_F_TYPE) break;
                }

    // Cage by cage: the DCAs, then the MDAs.  A FRU that is not redundant
    // takes its whole group of the cage out, on both sides.
    for (unsigned cage = 1; cage <= getMaxCageId(); ++cage) {
        bool off[NO_GROUP] = {};
        for (auto& m : frus)
            for (auto& [key, f] : m) {
                const Group g = group_of(key.fru_id);
                if (key.cage_id != cage || g == NO_GROUP || f.getOrder() != ENOT_REDUNDANT ||
                    off[g])
                    continue;
                off[g] = true;
                UC_TRACE(TRACE_NOTIFY,
                         g == DCAS        ? uctext::kSkipDcas
                         : g == MAC1_MDAS ? uctext::kSkipMac1
                                          : uctext::kSkipMac2,
                         cage);
            }
        for (auto& m : frus)
            for (auto& [key, f] : m) {
                const Group g = group_of(key.fru_id);
                if (key.cage_id == cage && g != NO_GROUP && off[g]) f.installed();
            }
        for (bool mdas : {false, true})
            for (int ord : kOrders)
                for (int side = EPRIMARY; side <= ESECONDARY; ++side)
                    for (auto& [key, f] : frus[side]) {
                        const Group g = group_of(key.fru_id);
                        if (key.cage_id != cage || g == NO_GROUP || (g != DCAS) != mdas ||
                            f.getOrder() != ord)
                            continue;
                        setMinlic(static_cast<EFRAME_BPC>(side));
                        const int r = f.downloadUcode(dcf->getDcfFru(f.getFruType()), src[side]);
                        note(r);
                        UC_TRACE(TRACE_NOTIFY, uctext::kInstallCageFru, key.fru_id, f.getFruType(),
                                 key.cage_id, static_cast<unsigned>(ord),
                                 static_cast<unsigned>(side), count, r, r);
                    }
    }
    return finishInstall(version, result, src_out);
}

int Frame::installFruType(DcfFru* record, int type) {
    int rc = queryPower();
    if (rc != 0) return rc;
    if (record == nullptr) return UC_DCF_UNREADABLE;
    int count = 0, recorded = 0;
    for (int side = EPRIMARY; side <= ESECONDARY; ++side) {
        if (vport[side] == NO_VPORT) continue;
        if (state[side] == BOOT_MODE) {
            // Only the BPC can be brought out of boot mode.
            if (type != Fru::BPC_TYPE) break;
            Fru* bpc = find(side, BPA_CAGE, Fru::BPC_FRUID);
            if (bpc == nullptr) {
                UC_TRACE(WARNING, uctext::kTypeBpcNotFound, static_cast<unsigned>(side));
                continue;
            }
            if (bpc->downloadUcode(record, src[side]) != 0) break;
            ++count;
            explore();
        }
        for (auto& [key, f] : frus[side]) {
            if (f.getFruType() != type) continue;
            if (record->feprom_type == Fru::FEPROM_TYPE_SINGLE && f.retriveRedundency() != 0) {
                f.notRedundent();
                recorded = UC_TYPE_NOT_REDUNDANT;
            }
            if (record->code_level != f.getUcodeLevel()) f.mismatch();
            rc = f.downloadUcode(record, src[side]);
            UC_TRACE(USER_ERR, uctext::kTypeInstalled, static_cast<unsigned>(type),
                     static_cast<unsigned>(side), static_cast<unsigned>(count), rc, rc);
            if (rc != 0 &&
                (type == Fru::MDA_BR_TYPE || type == Fru::BPC_TYPE || type == Fru::BPR_F_TYPE))
                return rc;
            if (rc == 0) ++count;
        }
    }
    if (count > 0) return 0;
    return recorded != 0 ? recorded : UC_NOTHING_INSTALLED;
}
