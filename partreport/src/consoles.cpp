#include <cstring>
#include <new>

#include "frameconn/HwServrComm.h"
#include "frameops/BpcCmd.h"
#include "partreport.h"

std::vector<pym_info_t> pym;

namespace {

constexpr int kNoClient = 3548;
constexpr int kNoCommand = 3549;
constexpr unsigned kMtmsAnswer = 16;  // bytes of a console's MTMS answer

// Copies at most n characters, stopping at a NUL, into a field.
void copy_upto(char* to, const char* from, size_t n) {
    size_t i = 0;
    for (; i < n && from[i] != '\0'; ++i) to[i] = from[i];
}

}  // namespace

int getpymmtms() {
    HwServrComm* client = new (std::nothrow) HwServrComm();
    if (client == nullptr) throw kNoClient;
    BpcCmd* cmd = nullptr;
    try {
        cmd = new (std::nothrow) BpcCmd();
    } catch (...) {
        delete client;
        throw;
    }
    if (cmd == nullptr) {
        delete client;
        throw kNoCommand;
    }
    int rc = 0;
    const unsigned char* p = client->retriveHSQuery(&rc, 0x26, 0x27, 0x28, nullptr, 0);
    if (p != nullptr && rc == 0) {
        const unsigned long n = client->getPayloadLength() / 4;
        for (unsigned long i = 0; i < n; ++i) {
            pym_info_t c;
            std::memcpy(c.ip, p + 4 * i, 4);
            pym.push_back(c);
        }
    }
    for (auto& c : pym) {
        p = client->retriveHSQuery(&rc, 0x2C, 0x2D, 0x2E, c.ip, 4);
        if (p == nullptr || rc != 0) continue;
        const unsigned long n = client->getPayloadLength() / 4;
        for (unsigned long i = 0; i < n; ++i) {
            bpa_info_t b;
            std::memcpy(&b.vport, p + 4 * i, 4);  // the machine's byte order
            c.bpa.push_back(b);
        }
    }
    for (auto& c : pym) {
        p = client->retriveHSQuery(&rc, 0x2F, 0x30, 0x31, c.ip, 4);
        // A short answer leaves the MTMS empty, as a failed one does.
        if (p == nullptr || rc != 0 || client->getPayloadLength() < kMtmsAnswer) continue;
        char answer[kMtmsAnswer];
        std::memcpy(answer, p, kMtmsAnswer);
        copy_upto(c.pymmtms.tm, answer, 8);
        copy_upto(c.pymmtms.se, answer + 9, 7);
    }
    for (auto& c : pym)
        for (auto& b : c.bpa) {
            std::string text;
            if (cmd->getBpaMtms(b.vport, text) != 0) continue;
            text.resize(16, '\0');
            copy_upto(b.bpamtms.tm, text.data(), 8);
            copy_upto(b.bpamtms.se, text.data() + 9, 7);
        }
    delete client;
    delete cmd;
    return 0;
}
