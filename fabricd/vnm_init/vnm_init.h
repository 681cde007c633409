// The initialisation control's topology working set and the methods that
// turn the cabling of the link table into planes.  One object, used only on
// the initialisation thread.
#pragma once

#include <cstdint>
#include <vector>

#include "qv/locid.h"

struct numSwitchInPlane {
    uint32_t plane_id = 0;
    uint32_t num_switch = 0;
};

struct frame_uid {
    uint32_t frame = 0;
    uint32_t uid = 0;
};

struct port_nbr {
    int32_t nbr_bd = -1;
    int32_t nbr_chip = -1;
    int32_t nbr_port = -1;
};

struct chip_nbrs {
    port_nbr port[4];
};

struct board {
    int32_t num = 0;
    uint32_t check_val = 0;
    chip_nbrs chip[8];
    loc_id_t chipLoc[8]{};
};

class VNM_Init {
  public:
    VNM_Init() = default;

    // Gives every plane of switch boards a number in the link rows of its
    // boards; returns the number of planes, or -1 on a table failure.
    int findConnectedComponents();

    int16_t TrcTopRec = 0;
    board theo[49]{};
    board swch[49]{};
    int32_t BA[49]{};
    int32_t ISB_count = 0;
    int32_t NSB_count = 0;
    std::vector<numSwitchInPlane> sp_vector;
    uint32_t winner[8]{};
    loc_id_t chipAffil[8]{};

  private:
    void topTrace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};
