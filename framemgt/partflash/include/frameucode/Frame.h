// One frame as the hardware server shows it: one or two BPAs (the two sides
// of its bulk power, each behind its own vport) and behind each side a map
// of the FRUs that side reports.  It reads their levels, judges the frame's
// microcode state against the DCF of its level, and installs a DCF version
// on the whole frame, or one FRU type, in the fixed order.  A value object:
// the explorer keeps its frames in a map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frameucode/Fru.h"
#include "frameucode/bpc.h"

class Dcf;
struct DcfFru;
class HwServrComm;

enum EFRAME_BPC { EPRIMARY = 0, ESECONDARY = 1 };

// A FRU's key in a side's map: by cage, then FRU id (the BPA's own FRUs are
// in cage 0xFF).
struct FruMap {
    uint8_t cage_id = 0;
    uint8_t fru_id = 0;
    bool operator<(const FruMap& o) const {
        return cage_id != o.cage_id ? cage_id < o.cage_id : fru_id < o.fru_id;
    }
};

class Frame {
  public:
    static constexpr uint32_t NO_UCODE = 0xFFFFFFFFu;
    static constexpr unsigned long NO_VPORT = 0xFFFFFFFFul;
    // Reference codes of the two sides' BPCs.
    static constexpr long SRC_BPC_A = 0x9A665E, SRC_BPC_B = 0x9A665F;
    static constexpr uint8_t BPA_CAGE = 0xFF;
    static constexpr uint8_t BOOT_MODE = 0x53;  // a side's FRU list: the BPC runs its boot code

    // The first BPA is the primary side; the secondary has none yet.
    Frame(unsigned long vport, std::string mtms, unsigned short id, HwServrComm* comm);

    // The secondary side's BPA: 0, or -1 when the frame has both.
    int addBpa(unsigned long vport);
    // Fills the side maps from the BPAs' FRU lists and the FRUs' levels:
    // always 0.
    int explore();

    unsigned short getId() const { return frame_id; }
    const std::string& getMtms() const { return frame_mtms; }
    uint32_t getUcodeLevel() const { return frame_ulevel; }
    unsigned long getVirtualPort(EFRAME_BPC side) const { return vport[side]; }
    unsigned getNumFrus() const;
    unsigned getNumFrus(EFRAME_BPC side) const;
    // The n-th FRU of the side in key order; null when n is not below the
    // side's count.
    Fru* getFru(EFRAME_BPC side, unsigned n);
    // The highest cage id of both maps (0 when both are empty).
    uint8_t getMaxCageId() const;
    // 1 bad or unknown, 2 down-level (a higher DCF exists), 3 no DCF of the
    // frame's level, 4 at level.
    int getStatus();
    // The power state of both sides; sets the sides' reference codes.
    int queryPower();
    int setMinlic(EFRAME_BPC side);
    int clearMinlic(EFRAME_BPC side);
    // Installs the DCF version on the whole frame: 0, or the first failing
    // download's result (src_out then the reference code to report, 0 none).
    int install(int version, long* src_out);
    // Installs one FRU type on both sides.
    int installFruType(DcfFru* record, int type);

    // What a side holds: its last FRU-list result, reference code, minlic.
    uint32_t getState(EFRAME_BPC side) const { return state[side]; }
    long getSrc(EFRAME_BPC side) const { return src[side]; }
    bool inMinlic(EFRAME_BPC side) const { return minlic_mode[side]; }

  private:
    BpcReply bpaCommand(int side, const std::vector<uint8_t>& cmd);
    Fru* find(int side, uint8_t cage, uint8_t id);
    // The end of an installation: both sides out of minlic, the reference
    // code of a failure, the closing trace.
    int finishInstall(int version, int rc, long* src_out);

    HwServrComm* hws;
    std::string frame_mtms;
    uint16_t frame_id;
    uint32_t frame_ulevel = NO_UCODE;
    unsigned long vport[2];
    long src[2] = {0, 0};
    uint32_t state[2] = {0, 0};
    bool minlic_mode[2] = {false, false};
    std::map<FruMap, Fru> frus[2];
};
