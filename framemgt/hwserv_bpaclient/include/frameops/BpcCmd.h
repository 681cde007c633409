// Commands of a frame's bulk power controller (BPC), each sent as a BPA
// pass-through request through the object's own hardware-server client.
// Methods return 0 or a code: the pass-through's (1202 to 1205, the server's
// own, or the BPC's return-code byte), 2550 when getBpaMtms gets no usable
// data, 2551 when another decoding method does.
#pragma once

#include <string>

class HwServrComm;

enum : int {
    BPC_NO_CLIENT = 2548,
    BPC_NO_MTMS_DATA = 2550,
    BPC_NO_DATA = 2551,
};

class BpcCmd {
  public:
    BpcCmd();  // throws the client's int (1200, 1201) or 2548
    ~BpcCmd();
    BpcCmd(const BpcCmd&) = delete;
    BpcCmd& operator=(const BpcCmd&) = delete;

    int getBpaMtms(unsigned long vport, std::string& mtms);
    int getFrameInfo(unsigned long vport, int* cageTypes, std::string* mtms, int* powerStatus,
                     int* owningCage);
    int getCecMtms(unsigned long vport, int& cleared, std::string* cecMtms, int& cecCount);
    int pollIoStatus(unsigned long vport, int& status);
    int powerOnAllIo(unsigned long vport);
    int getFrameNumber(unsigned long vport, int& frameNumber);
    int setFrameNumber(unsigned long vport, int frameNumber);
    int getEnvironmentalInfo(unsigned long vport, int* values);
    int getEnvironmentalInfo2(unsigned long vport, int* values);
    int deactivateCsp(unsigned long vport, int cage);
    int deactivateIoBC(unsigned long vport, int cageA, int cageB);
    int pinholeReset(unsigned long vport, int cage);

    static constexpr int CAGE_POSITIONS = 17;

  private:
    friend struct BpcCmdProbe;  // tests reach the conversion table
    int deactFru(unsigned long vport, int cage, int fru);
    int actFru(unsigned long vport, int cage, int fru);
    // The command's response data, or null with rc set; `need` data bytes
    // at least, else rc = shortCode.
    unsigned char* send(int& rc, unsigned long vport, unsigned char cage, const unsigned char* cmd,
                        unsigned short len, unsigned need, int shortCode);
    static char EBCDICtoASCII(unsigned char c);

    HwServrComm* hw_server_comm = nullptr;
};
