// One FRU behind a frame's BPA (BPC, BPR, MDA or DCA): its level and
// redundancy queries, the register access of the BPC's command 0x78 with
// the polls built on it, and the microcode download into its FEPROM.
// A value object: the frame layer copies it into its FRU maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DcfFru;
class HwServrComm;
class UcodeFile;

enum EFRU_INSTALL_ORDER {
    ENO_DOWNLOAD_NEEDED = 0,
    EDOWNLOAD_CORRUPT = 1,
    EDOWNLOAD_MISMATCH = 2,
    ENOT_REDUNDANT = 3,
};

constexpr unsigned long NO_BPC_PORT = 0xFFFFFFFFul;

class Fru {
  public:
    static constexpr uint8_t BPC_FRUID = 0x80;
    static constexpr uint8_t BPC_TYPE = 0xF6, BPR_F_TYPE = 0xFD;
    static constexpr uint8_t MDA_X_TYPE = 0x50, MDA_F_TYPE = 0x52, MDA_BR_TYPE = 0x53,
                             MDA_BC_TYPE = 0x54;
    static constexpr uint8_t DCA_RH_TYPE = 0x43, DCA_F_TYPE = 0x46, DCA_BC_TYPE = 0x47,
                             DCA_RHP_TYPE = 0x48, DCA_IH_TYPE = 0x4B;
    static constexpr uint8_t FEPROM_TYPE_SINGLE = 1, FEPROM_TYPE_DUAL = 2, FEPROM_TYPE_DSP = 4;
    static constexpr int SUB_TYPE_BPC = 0, SUB_TYPE_BPR = 1, SUB_TYPE_MDA = 2, SUB_TYPE_DCA = 3,
                         MAX_SUB_TYPES = 4;
    static constexpr uint8_t CMD_OR = 0x01, CMD_AND = 0x02, CMD_READ = 0x03, CMD_WRITE = 0x04,
                             CMD_READ_OR = 0x05, CMD_READ_EXT = 0x06, CMD_WRITE_EXT = 0x07;
    static constexpr uint8_t CMD_OR_ACK = 0x11, CMD_AND_ACK = 0x12, CMD_READ_ACK = 0x13,
                             CMD_WRITE_ACK = 0x14, CMD_READ_OR_ACK = 0x15, CMD_READ_EXT_ACK = 0x16,
                             CMD_WRITE_EXT_ACK = 0x17;
    static constexpr int DOWNLOAD_MAX_RETRIES = 2;
    static constexpr int MAX_78_RETRIES = 3;

    Fru(uint8_t cage, uint8_t fru_id, unsigned long bpa_port, unsigned long bpa_sec_port,
        HwServrComm* comm);

    uint8_t getFruId() const { return fru_id; }
    uint32_t getUcodeLevel() const { return ucode_level; }
    uint8_t getCageId() const { return cage_id; }
    uint8_t getFruType() const { return fru_type; }
    uint8_t getFruPortAddr() const { return fru_port_addr; }
    long getFaultSrc() const { return fault_src; }
    EFRU_INSTALL_ORDER getOrder() const { return order; }
    int getSubType() const { return sub_type; }
    bool getForceBootMode() const { return force_boot_mode; }
    void installed() { order = ENO_DOWNLOAD_NEEDED; }
    void corrupted() { order = EDOWNLOAD_CORRUPT; }
    void mismatch() { order = EDOWNLOAD_MISMATCH; }
    void notRedundent() { order = ENOT_REDUNDANT; }
    void forceBootMode() { force_boot_mode = true; }
    void setPeer(unsigned long port) { bpa_sec_port = port; }

    // The level query: fills the level, the type and the port address.
    int retriveUcodeLevel();
    // The FRU's redundancy in its own cage: 0 redundant.
    int retriveRedundency();
    // Clears src and fault_src; whether the FRU has this type and order.
    bool isDownloadNow(int type, int order);
    // Downloads the record's image into the FRU's FEPROM: 0 on success.
    // Afterwards getFaultSrc() names the reference code charged to the FRU
    // (0: none) and the boot-mode flag is clear, whatever the outcome.
    int downloadUcode(DcfFru* record, long src);

  private:
    friend struct FruProbe;  // the tests' view of the register steps
    enum class End { Retry, Now, NoMark };

    // One BPC command to a vport and cage, tried `tries` times while it
    // fails; the reply's data go to `data` and its whole payload length to
    // `reply_length` when given.
    int command(unsigned long vport, uint8_t cage, const std::vector<uint8_t>& cmd,
                std::vector<uint8_t>* data = nullptr, int tries = 1,
                unsigned long* reply_length = nullptr, bool resend_after_loss = true);
    // Register access: `out` the bytes a write sends (len of them), `in`
    // the buffer a read fills (reply data only: a write's source is never
    // overwritten), `got` the count of bytes it was given.
    int bytesToFromRegister(uint8_t cmd, uint32_t reg, const uint8_t* out, uint16_t len,
                            uint8_t* in = nullptr, size_t* got = nullptr);
    int bitToRegister(uint8_t cmd, uint32_t reg, uint8_t mask, bool* out);
    bool waitForBitToClear(uint32_t reg, uint8_t mask, int timeout, int interval);
    int waitForResetAck(int timeout, int interval);
    int waitForSdesAck(int timeout, int interval, uint32_t sdes_reg, uint16_t sdes_size);
    int checkSDES(uint32_t sdes_reg, uint16_t sdes_size);
    int testCodeLevel(uint32_t reg, uint16_t level);
    void clearSectorBuffer(uint32_t init_reg, uint16_t init_mask, uint32_t buffer_address);
    int writeToDspRegister(const uint8_t* record, int length);
    static bool isTimeout(int64_t start, int ms);
    static int dNow(int64_t start);

    int checkRedundency();
    int downloadPackets(DcfFru* d, UcodeFile& image, int attempt, bool& erase_begun, End& end);
    int downloadDspW196(DcfFru* d, UcodeFile& image, End& end);
    int testFepromSector(DcfFru* d, bool first_sector, uint8_t packet_id, End& end);
    int finishDualFepromLoad(DcfFru* d);
    int testMdaFullFunction();
    void setFaultSrc(int rc);

    uint8_t cage_id;
    uint8_t fru_id;
    uint8_t fru_type = 0;
    int sub_type;
    uint32_t ucode_level = 0;
    uint8_t fru_port_addr = 0;
    unsigned long bpa_port;
    unsigned long bpa_sec_port;
    EFRU_INSTALL_ORDER order = ENO_DOWNLOAD_NEEDED;
    long src = 0;
    long fault_src = 0;
    bool force_boot_mode = false;
    // The level query succeeded: fru_port_addr is the FRU's.
    bool level_read = false;
    HwServrComm* hwsrvr_comm;
};
