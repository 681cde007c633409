// Fuzz target: arbitrary DCA and BPC answers through dca2framedebug, the
// JTAG result printers and framedebug's answer printers.  Byte 0 picks the
// command the answer is taken for; the rest is the answer, in a buffer of
// its own size so that a read past its end is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framedebug.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint8_t kCommands[] = {0x71, 0x70, 0x84, 0x31, 0x78, 0x72, 0x24, 0x64, 0x11};
    const uint8_t cmd = kCommands[data[0] % sizeof kCommands];
    std::vector<uint8_t> answer(data + 1, data + size);
    const int len = static_cast<int>(answer.size());
    JMessage j{};
    ssn_t s{};
    if (dca2framedebug(answer.data(), len, cmd, &j) > 0) {
        switch (j.comm_opcode) {
            case READ_SUP_RESP:
                print_read_info(&s, &j.u);
                break;
            case FRS_SW_MGMT_RESP:
                print_interposers(&s, &j.u);
                print_IDs(&s, &j);
                break;
            default:
                break;
        }
    }
    s.bpc_cmd_sent = cmd;
    process_bpc_response(&s, answer.data(), len, 1);
    print_x71(answer.data(), len);
    printSwitchStatus(answer.data(), len);
    printVantorI2CRegs(data[0] & 1 ? 'S' : 'A', answer.data(), len);
    printKvxDebugStatus(answer.data(), len);
    printKvxDebugStatusVersion2(answer.data(), len);
    hexdump(answer.data(), len, data[0]);
    return 0;
}
