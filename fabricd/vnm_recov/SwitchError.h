// An error a switch chip reported: its classification through the 46-row
// switch error table, its analysis (hot window, masking, event log), the
// chip's error registers over JTAG, the reset of its bits, the device
// database marks and the routing notice.
#pragma once

#include <string>
#include <vector>

#include "Error.h"
#include "vnm/msgs.h"

struct SwitchErr {
    const char* name;
    uint32_t FECmask;
    uint8_t SECmask;
    uint32_t logType, logThresh, logIntvl, hotThresh, hotIntvl;
    policy pol;
};

class SwitchError : public Error {
  public:
    static constexpr unsigned MAX_NUM_OF_ERRORS = 46;
    static const SwitchErr errTable[MAX_NUM_OF_ERRORS];

    SwitchError();
    std::unique_ptr<Error> clone() const override;

    int createSwitchError(MSG* m);
    int errorTableLookup() override;
    int analyzeError() override;
    int logError() override;
    void printTitle() const override;
    void print() const override;
    void printSwChipAttn_MSG(SwChipAttn_MSG* a);

    unsigned getFEC() const { return FECreg; }
    void setFEC(unsigned v) { FECreg = v; }
    unsigned getSEC() const { return SECreg; }
    void setSEC(unsigned v) { SECreg = v; }
    unsigned char getSECbyte() const { return SECbits; }
    void setSECbyte(unsigned char v) { SECbits = v; }
    // The attention is only looked at while it is handled; stored copies
    // never hold it.
    SwChipAttn_MSG* getMsg() const { return msg; }
    void setMsg(SwChipAttn_MSG* m) { msg = m; }

    unsigned char getChipMask() const { return chipMask; }
    static unsigned char getChipMask(lnk_id_t l) {
        return l.loc_id.chip < 8 ? static_cast<unsigned char>(1u << l.loc_id.chip) : 0;
    }
    void setChipMask(lnk_id_t l) { chipMask = getChipMask(l); }
    unsigned char getPortMask() const { return portMask; }
    void setPortMask(lnk_id_t l) {
        portMask = l.port < 8 ? static_cast<unsigned char>(0x80u >> l.port) : 0;
    }

    // Register access (JTAG through the hardware server).
    int readRegister(std::vector<unsigned int> addrs, SwJtagRead_MSG*& reply, lnk_id_t link);
    int writeRegister(std::vector<frs_register_t> regs, lnk_id_t link);
    int getEnableRegister(frs_register_t& reg, lnk_id_t link);
    int disableError(frs_register_t reg, lnk_id_t link);
    int disableError(std::vector<frs_register_t> regs, lnk_id_t link);
    int enableError(std::vector<frs_register_t> regs, lnk_id_t link);

    // Reset, database and routing notice.
    int resetError();
    // haveValue false: the register's value is unknown (a backup manager
    // reads nothing), so only the statuses are set, not the masks.
    int updateDeviceDB(frs_register_t reg, lnk_id_t link, bool haveValue = true);
    void processRoutingError();

    // Log entries.
    int logSwitchError(std::string extData);
    int getExtHardwareData(std::string& out);
    int getExtSoftwareData(std::string& out);
    std::string getPrimaryDataBlock();
    std::string getSecondaryDataBlock();

  private:
    int jtagLoop(bool write, const std::vector<unsigned int>& addrs,
                 const std::vector<frs_register_t>& regs, SwJtagRead_MSG*& reply, lnk_id_t link,
                 const char* op);
    int readGroup(const std::vector<unsigned>& addrs, const char* countText, bool fecPart,
                  std::string& out, const char* op);
    void logErrDisabled();
    std::string capturePart() const;

    uint32_t FECreg = 0;
    uint8_t SECbits = 0;
    uint32_t SECreg = 0;
    SwChipAttn_MSG* msg = nullptr;
    uint32_t nextSECregister = 0;
};
