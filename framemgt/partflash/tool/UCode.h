// The engine of partflash: finds the frames behind the hardware server's
// BPAs (each BPA's MTMS and frame number), lists them and the FRUs behind a
// BPA, reads a frame's level and installs a version on a frame or one FRU
// type; records a frame installation's date (the last-install record).
// One object serves one command over one hardware-server connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "frameucode/Frame.h"

class HwServrComm;

// A frame's key: its MTMS, then its number.
struct FrameMap {
    std::string mtms;
    uint16_t id = 0;
    bool operator<(const FrameMap& o) const { return mtms != o.mtms ? mtms < o.mtms : id < o.id; }
};

class UCode {
  public:
    static constexpr uint32_t NO_PORT = 0xFFFFFFFFu;
    static constexpr const char* RECORD_DIR = "/var/vyt/correctiveservice/frame";
    static constexpr const char* RECORD_FILE = "/var/vyt/correctiveservice/frame/last_installed";

    // Connects to the hardware server; throws the client's int (1201 when
    // the server cannot be reached), or 1300.
    UCode();
    ~UCode();
    UCode(const UCode&) = delete;
    UCode& operator=(const UCode&) = delete;

    std::string listFrames();
    // `expected` -1: the frame's installed level gives the expected levels.
    std::string listFrus(uint32_t port, int expected);
    // The frame's level, -1 when no frame has the MTMS.
    int queryLevel(const std::string& mtms);
    std::string updateFrame(int version, const std::string& mtms);
    int updateFru(int version, int fruType, uint32_t port, uint32_t secondPort);
    // The record of the version's installation: now, local time.
    static void modifyLastInstallDate(int version);

  private:
    int exploreFrames(const std::string& mtms);
    std::string retriveBpaMtms(uint32_t port, int* rc);
    uint16_t retriveBpaId(uint32_t port, int* rc);

    std::unique_ptr<HwServrComm> hw_server_comm;
    std::map<FrameMap, Frame> frames;
};
