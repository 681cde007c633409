#include "frameops/BpcCmd.h"

#include <new>

#include "frameconn/HwServrComm.h"

namespace {

constexpr unsigned char kBpaItself = 255;
constexpr int kServerCage = 0x10;

// The EBCDIC-to-ASCII conversion of the POSIX dd utility (conv=ascii).
constexpr unsigned char kEbcdicToAscii[256] = {
    0000, 0001, 0002, 0003, 0234, 0011, 0206, 0177, 0227, 0215, 0216, 0013, 0014, 0015, 0016, 0017,
    0020, 0021, 0022, 0023, 0235, 0205, 0010, 0207, 0030, 0031, 0222, 0217, 0034, 0035, 0036, 0037,
    0200, 0201, 0202, 0203, 0204, 0012, 0027, 0033, 0210, 0211, 0212, 0213, 0214, 0005, 0006, 0007,
    0220, 0221, 0026, 0223, 0224, 0225, 0226, 0004, 0230, 0231, 0232, 0233, 0024, 0025, 0236, 0032,
    0040, 0240, 0241, 0242, 0243, 0244, 0245, 0246, 0247, 0250, 0133, 0056, 0074, 0050, 0053, 0041,
    0046, 0251, 0252, 0253, 0254, 0255, 0256, 0257, 0260, 0261, 0135, 0044, 0052, 0051, 0073, 0136,
    0055, 0057, 0262, 0263, 0264, 0265, 0266, 0267, 0270, 0271, 0174, 0054, 0045, 0137, 0076, 0077,
    0272, 0273, 0274, 0275, 0276, 0277, 0300, 0301, 0302, 0140, 0072, 0043, 0100, 0047, 0075, 0042,
    0303, 0141, 0142, 0143, 0144, 0145, 0146, 0147, 0150, 0151, 0304, 0305, 0306, 0307, 0310, 0311,
    0312, 0152, 0153, 0154, 0155, 0156, 0157, 0160, 0161, 0162, 0313, 0314, 0315, 0316, 0317, 0320,
    0321, 0176, 0163, 0164, 0165, 0166, 0167, 0170, 0171, 0172, 0322, 0323, 0324, 0325, 0326, 0327,
    0330, 0331, 0332, 0333, 0334, 0335, 0336, 0337, 0340, 0341, 0342, 0343, 0344, 0345, 0346, 0347,
    0173, 0101, 0102, 0103, 0104, 0105, 0106, 0107, 0110, 0111, 0350, 0351, 0352, 0353, 0354, 0355,
    0175, 0112, 0113, 0114, 0115, 0116, 0117, 0120, 0121, 0122, 0356, 0357, 0360, 0361, 0362, 0363,
    0134, 0237, 0123, 0124, 0125, 0126, 0127, 0130, 0131, 0132, 0364, 0365, 0366, 0367, 0370, 0371,
    0060, 0061, 0062, 0063, 0064, 0065, 0066, 0067, 0070, 0071, 0372, 0373, 0374, 0375, 0376, 0377,
};

// Appends bytes [from, to] of the data as text, stopping at a NUL; false
// once a NUL ended the text.
bool append_text(std::string& s, const unsigned char* d, int from, int to) {
    for (int i = from; i <= to; ++i) {
        if (d[i] == 0) return false;
        s += static_cast<char>(d[i]);
    }
    return true;
}

}  // namespace

BpcCmd::BpcCmd() {
    hw_server_comm = new (std::nothrow) HwServrComm();
    if (hw_server_comm == nullptr) throw int(BPC_NO_CLIENT);
}

BpcCmd::~BpcCmd() { delete hw_server_comm; }

char BpcCmd::EBCDICtoASCII(unsigned char c) { return static_cast<char>(kEbcdicToAscii[c]); }

unsigned char* BpcCmd::send(int& rc, unsigned long vport, unsigned char cage,
                            const unsigned char* cmd, unsigned short len, unsigned need,
                            int shortCode) {
    rc = 0;
    unsigned char* data = hw_server_comm->retriveBpaPassThruCmd(&rc, vport, cage, true, cmd, len);
    if (rc != 0) return nullptr;
    // Data shorter than the positions read count as none.
    const unsigned long have = hw_server_comm->getPayloadLength() - 2;
    if (data == nullptr || have < need) {
        rc = shortCode;
        return nullptr;
    }
    return data;
}

int BpcCmd::getBpaMtms(unsigned long vport, std::string& mtms) {
    static const unsigned char cmd[] = {0x31, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x0F};
    int rc;
    const unsigned char* d = send(rc, vport, kBpaItself, cmd, sizeof cmd, 15, BPC_NO_MTMS_DATA);
    if (d == nullptr) return rc;
    std::string s;
    if (append_text(s, d, 0, 7)) {
        s += '*';
        append_text(s, d, 8, 14);
    }
    mtms = s;
    return 0;
}

int BpcCmd::getFrameInfo(unsigned long vport, int* cageTypes, std::string* mtms, int* powerStatus,
                         int* owningCage) {
    static const unsigned char cmd[] = {0x9C, 0x00};
    int rc;
    const unsigned char* d = send(rc, vport, kBpaItself, cmd, sizeof cmd, 0, BPC_NO_DATA);
    if (d == nullptr) return rc;
    int n = static_cast<int>((hw_server_comm->getPayloadLength() - 2) / 19);
    if (n > CAGE_POSITIONS) n = CAGE_POSITIONS;
    for (int i = 0; i < n; ++i) {
        const unsigned char* r = d + 19 * i;
        cageTypes[i] = r[0];
        std::string s;
        bool open;
        if (r[0] == kServerCage) {
            open = append_text(s, r, 1, 4);
            if (open) {
                s += '-';
                for (int k = 6; k <= 8 && open; ++k) {
                    char c = EBCDICtoASCII(r[k]);
                    if (c == 0)
                        open = false;
                    else
                        s += c;
                }
            }
        } else {
            open = append_text(s, r, 1, 8);
        }
        if (open) {
            s += '*';
            if (append_text(s, r, 9, 15) && r[16] != 0) s += static_cast<char>(r[16]);
        }
        mtms[i] = s;
        powerStatus[i] = r[17];
        owningCage[i] = r[18];
    }
    for (int i = n; i < CAGE_POSITIONS; ++i) {
        cageTypes[i] = 0xFF;
        mtms[i].clear();
        powerStatus[i] = 0;
        owningCage[i] = 0;
    }
    return 0;
}

int BpcCmd::getCecMtms(unsigned long vport, int& cleared, std::string* cecMtms, int& cecCount) {
    cleared = 0;
    cecCount = 0;
    int types[CAGE_POSITIONS], power[CAGE_POSITIONS], owner[CAGE_POSITIONS];
    std::string texts[CAGE_POSITIONS];
    int rc = getFrameInfo(vport, types, texts, power, owner);
    if (rc != 0) return rc;
    for (int i = 0; i < CAGE_POSITIONS; ++i)
        if (types[i] == kServerCage) {
            cecMtms[i] = texts[i];
            ++cecCount;
        }
    return 0;
}

int BpcCmd::pollIoStatus(unsigned long vport, int& status) {
    static const unsigned char cmd[] = {0x91, 0x00};
    int rc;
    const unsigned char* d = send(rc, vport, kBpaItself, cmd, sizeof cmd, 1, BPC_NO_DATA);
    if (d == nullptr) return rc;
    status = d[0];
    return 0;
}

int BpcCmd::powerOnAllIo(unsigned long vport) {
    static const unsigned char cmd[] = {0x89, 0x00};
    int rc = 0;
    hw_server_comm->retriveBpaPassThruCmd(&rc, vport, kBpaItself, true, cmd, sizeof cmd);
    return rc;
}

int BpcCmd::getFrameNumber(unsigned long vport, int& frameNumber) {
    static const unsigned char cmd[] = {0x64, 0x00};
    int rc;
    const unsigned char* d = send(rc, vport, kBpaItself, cmd, sizeof cmd, 2, BPC_NO_DATA);
    if (d == nullptr) return rc;
    frameNumber = d[0] * 256 + d[1];
    return 0;
}

int BpcCmd::setFrameNumber(unsigned long vport, int frameNumber) {
    const unsigned char cmd[] = {0x63, 0x00, static_cast<unsigned char>((frameNumber >> 8) & 0xFF),
                                 static_cast<unsigned char>(frameNumber & 0xFF)};
    int rc = 0;
    hw_server_comm->retriveBpaPassThruCmd(&rc, vport, kBpaItself, true, cmd, sizeof cmd);
    return rc;
}

int BpcCmd::getEnvironmentalInfo(unsigned long vport, int* values) {
    static const unsigned char cmd[] = {0x26, 0x00, 0x01};
    int rc;
    const unsigned char* d = send(rc, vport, kBpaItself, cmd, sizeof cmd, 17, BPC_NO_DATA);
    if (d == nullptr) return rc;
    for (int i = 0; i < 17; ++i) values[i] = d[i];
    return 0;
}

int BpcCmd::getEnvironmentalInfo2(unsigned long vport, int* values) {
    static const unsigned char cmd[] = {0x26, 0x00, 0x02};
    int rc;
    const unsigned char* d = send(rc, vport, kBpaItself, cmd, sizeof cmd, 12, BPC_NO_DATA);
    if (d == nullptr) return rc;
    for (int i = 0; i < 6; ++i) values[i] = d[2 * i] * 256 + d[2 * i + 1];
    return 0;
}

int BpcCmd::deactivateCsp(unsigned long vport, int cage) { return deactFru(vport, cage, 0x90); }

int BpcCmd::deactivateIoBC(unsigned long vport, int cageA, int cageB) {
    int first = deactFru(vport, cageA, 0x90);
    int second = deactFru(vport, cageB, 0x91);
    return first != 0 ? first : second;
}

int BpcCmd::pinholeReset(unsigned long vport, int cage) {
    int rc = deactFru(vport, cage, 0x90);
    if (rc != 0) return rc;
    return actFru(vport, cage, 0x90);
}

int BpcCmd::deactFru(unsigned long vport, int cage, int fru) {
    const unsigned char cmd[] = {0x10, 0x00, static_cast<unsigned char>(cage & 0xFF),
                                 static_cast<unsigned char>(fru & 0xFF)};
    int rc = 0;
    hw_server_comm->retriveBpaPassThruCmd(&rc, vport, static_cast<unsigned char>(cage & 0xFF), true,
                                          cmd, sizeof cmd);
    return rc;
}

int BpcCmd::actFru(unsigned long vport, int cage, int fru) {
    const unsigned char cmd[] = {0x11, 0x00, static_cast<unsigned char>(cage & 0xFF),
                                 static_cast<unsigned char>(fru & 0xFF)};
    int rc = 0;
    hw_server_comm->retriveBpaPassThruCmd(&rc, vport, static_cast<unsigned char>(cage & 0xFF), true,
                                          cmd, sizeof cmd);
    return rc;
}
