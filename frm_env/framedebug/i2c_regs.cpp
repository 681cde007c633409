// The switch board's and the risers' I2C registers, named bit by bit.
#include <cstdio>

#include "framedebug.h"

namespace {

using Bits = const char* const[16];

Bits switch0x40 = {
    "-Chip 7 Power On Reset\n", "-Chip 6 Power On Reset\n", "-Chip 5 Power On Reset\n",
    "-Chip 4 Power On Reset\n", "-Chip 3 Power On Reset\n", "-Chip 2 Power On Reset\n",
    "-Chip 1 Power On Reset\n", "-Chip 0 Power On Reset\n", "+Chip 7 Attention\n",
    "+Chip 6 Attention\n",      "+Chip 5 Attention\n",      "+Chip 4 Attention\n",
    "+Chip 3 Attention\n",      "+Chip 2 Attention\n",      "+Chip 1 Attention\n",
    "+Chip 0 Attention\n"};
Bits switch0x42 = {
    "+Riser Slot  8 Attention\n", "+Riser Slot  7 Attention\n", "+Riser Slot  6 Attention\n",
    "+Riser Slot  5 Attention\n", "+Riser Slot  4 Attention\n", "+Riser Slot  3 Attention\n",
    "+Riser Slot  2 Attention\n", "+Riser Slot  1 Attention\n", "+Riser Slot 16 Attention\n",
    "+Riser Slot 15 Attention\n", "+Riser Slot 14 Attention\n", "+Riser Slot 13 Attention\n",
    "+Riser Slot 12 Attention\n", "+Riser Slot 11 Attention\n", "+Riser Slot 10 Attention\n",
    "+Riser Slot  9 Attention\n"};
Bits switch0x44 = {
    "-Riser Slot  8 Plug Detect\n", "-Riser Slot  7 Plug Detect\n", "-Riser Slot  6 Plug Detect\n",
    "-Riser Slot  5 Plug Detect\n", "-Riser Slot  4 Plug Detect\n", "-Riser Slot  3 Plug Detect\n",
    "-Riser Slot  2 Plug Detect\n", "-Riser Slot  1 Plug Detect\n", "-Riser Slot 16 Plug Detect\n",
    "-Riser Slot 15 Plug Detect\n", "-Riser Slot 14 Plug Detect\n", "-Riser Slot 13 Plug Detect\n",
    "-Riser Slot 12 Plug Detect\n", "-Riser Slot 11 Plug Detect\n", "-Riser Slot 10 Plug Detect\n",
    "-Riser Slot  9 Plug Detect\n"};
Bits switch0x46 = {" Amber LED Blink (1-Blink)\n",
                   " <spare>\n",
                   " <spare>\n",
                   " <spare>\n",
                   " <spare>\n",
                   " <spare>\n",
                   " <spare>\n",
                   " JTAG Mux Select\n",
                   "-Chip 7 Need ID\n",
                   "-Chip 6 Need ID\n",
                   "-Chip 5 Need ID\n",
                   "-Chip 4 Need ID\n",
                   "-Chip 3 Need ID\n",
                   "-Chip 2 Need ID\n",
                   "-Chip 1 Need ID\n",
                   "-Chip 0 Need ID\n"};
Bits switch0x4C = {
    "-Slot  8 LED On\n", "-Slot  7 LED On\n", "-Slot  6 LED On\n", "-Slot  5 LED On\n",
    "-Slot  4 LED On\n", "-Slot  3 LED On\n", "-Slot  2 LED On\n", "-Slot  1 LED On\n",
    "-Slot 16 LED On\n", "-Slot 15 LED On\n", "-Slot 14 LED On\n", "-Slot 13 LED On\n",
    "-Slot 12 LED On\n", "-Slot 11 LED On\n", "-Slot 10 LED On\n", "-Slot  9 LED On\n"};
const char* const* const switchRegDefs[5] = {switch0x40, switch0x42, switch0x44, switch0x46,
                                             switch0x4C};

Bits LDC_0x40 = {"-LED 4 On\n",
                 "-LED 3 On\n",
                 "-P18_GOOD\n",
                 "-P33_GOOD\n",
                 " I2C_L_FORCE_ZERO_OUT\n",
                 " I2C_C_FORCE_ZERO_OUT\n",
                 " '0' - Card ID Bit 1\n",
                 " '0' - Card ID Bit 0\n",
                 "-PLL Reset\n",
                 "+Line Test Value\n",
                 "+Mode Control 1 Bit 1 (0 - Normal)\n",
                 "+Mode Control 1 Bit 0 (0 - Normal)\n",
                 "+Mode Control 0 Bit 1 (0 - Normal)\n",
                 "+Mode Control 0 Bit 0 (0 - Normal)\n",
                 "-Power On Reset\n",
                 "-Softswitch On\n"};
Bits FBC_0x40 = {"-LED 4 On\n",
                 "-LED 3 On\n",
                 " C0 L Force Zero Out\n",
                 " C1 L Force Zero Out\n",
                 "+P0 C Force Zero Out\n",
                 "+P1 C Force Zero Out\n",
                 " '0' - Card ID Bit 1\n",
                 " '1' - Card ID Bit 0\n",
                 " P18_GOOD\n",
                 " P33_GOOD\n",
                 "-Port 1 Force Zero In\n",
                 "-Port 1 L Force Zero In\n",
                 "-Port 1 Force Zero In\n",
                 "-Port 1 L Force Zero In\n",
                 "-Power On Reset\n",
                 "-Softswitch On\n"};
Bits FBC_0x42 = {" <spare>\n", " <spare>\n", " <spare>\n",    " <spare>\n",
                 " <spare>\n", " <spare>\n", " <spare>\n",    " <spare>\n",
                 " MC CLK\n",  " MC DATA\n", " MC SER PAR\n", " MC LD\n",
                 " <spare>\n", " <spare>\n", " <spare>\n",    " <spare>\n"};
Bits OPT_0x40 = {"-LED 4 On\n",
                 "-LED 3 On\n",
                 " P18_GOOD\n",
                 " P33_GOOD\n",
                 "+I2C_L_FORCE_ZERO_OUT\n",
                 "+I2C_C_FORCE_ZERO_OUT\n",
                 " '1' - Card ID Bit 1\n",
                 " '0' - Card ID Bit 0\n",
                 "-I2C_PLL Reset\n",
                 "+Line Test Value\n",
                 "+LDC_IO_P2_CODE_IN(1) - (0 - Normal)\n",
                 "+LDC_IO_P2_CODE_IN(0) - (0 - Normal)\n",
                 "+LDC_IO_P1_CODE_IN(1) - (0 - Normal)\n",
                 "+LDC_IO_P1_CODE_IN(0) - (0 - Normal)\n",
                 "-Power On Reset\n",
                 "-Softswitch On\n"};
Bits OPT_0x42 = {" <spare>\n",     " <spare>\n",     " TX_RESET_P1\n", " LOS_Host_P1\n",
                 " TX_Fault_P1\n", " TX_DSBL_P1\n",  " <spare>\n",     " <spare>\n",
                 " <spare>\n",     " <spare>\n",     " <spare>\n",     " TX_RESET_P0\n",
                 " LOS_Host_P0\n", " TX_Fault_P0\n", " TX_DSBL_P0\n",  " <spare>\n"};
Bits WRP_0x40 = {" JTAG_TCK\n",
                 " JTAG_TDI\n",
                 " FULLY_SEATED\n",
                 " LED_BLINK\n",
                 " LED_CTRL1\n",
                 " LED_CTRL0\n",
                 " '1' - Card ID Bit 1\n",
                 " '1' - Card ID Bit 0\n",
                 " <spare>\n",
                 " <spare>\n",
                 " <spare>\n",
                 " <spare>\n",
                 " <spare>\n",
                 " <spare>\n",
                 " JTAG_TRST\n",
                 " JTAG_TMS\n"};

const char* const switchTitle[5] = {"Switch POR/Attn,          Addr 0x40, Index 32\n",
                                    "Switch Riser Attn,        Addr 0x42, Index 33\n",
                                    "Switch Riser Plug Detect, Addr 0x44, Index 34\n",
                                    "Switch Need ID, JTAG Sel, Addr 0x46, Index 35\n",
                                    "Switch Riser LED Control, Addr 0x4C, Index 36\n"};

constexpr int kSwitchBytes = 10, kSlotBytes = 6;

void riser_title(int slot, bool second) {
    printf("Riser Slot %2d           , Addr 0x4%c, Index %2d\n\n", slot, second ? '2' : '0',
           2 * (slot - 1) + (second ? 1 : 0));
}

int reg(const uint8_t* p) { return p[0] | p[1] << 8; }

}  // namespace

void printBits(int data, const char* const text[16]) {
    printf("\n");
    for (int i = 0, mask = 0x80; i < 8; ++i, mask >>= 1)
        printf("%s%s", (data & mask) != 0 ? "  1 : " : "  0 : ", text[i]);
    for (int i = 8, mask = 0x8000; i < 16; ++i, mask >>= 1)
        printf("%s%s", (data & mask) != 0 ? "  1 : " : "  0 : ", text[i]);
    printf("\n");
}

void printVantorI2CRegs(char type, const uint8_t* data, int length) {
    const int entries = type == 'S' ? 5 : 21;
    const int needed = type == 'S' ? kSwitchBytes : kSwitchBytes + 16 * kSlotBytes;
    for (int e = 0; e < 5; ++e) {
        if (length < 2 * e + 2) {
            print_short(length, needed);
            return;
        }
        const uint8_t* r = data + 2 * e;
        printf("%s\n", switchTitle[e]);
        printf("  0x%2.2X%2.2X\n", r[0], r[1]);
        printBits(reg(r), switchRegDefs[e]);
    }
    for (int e = 5; e < entries; ++e) {
        const int slot = e - 4;
        const uint8_t* s = data + kSwitchBytes + kSlotBytes * (slot - 1);
        if (length < kSwitchBytes + kSlotBytes * slot) {
            print_short(length, needed);
            return;
        }
        const uint8_t* r40 = s + 2;
        const uint8_t* r42 = s + 4;
        if ((s[0] & 0x80) == 0) {
            riser_title(slot, false);
            printf(" -- Card Not Installed --\n\n\n");
            continue;
        }
        switch (s[0] & 3) {
            case 0:
                riser_title(slot, false);
                printf("  LDC Riser Card: 0x%2.2X%2.2X\n", r40[0], r40[1]);
                printBits(reg(r40), LDC_0x40);
                break;
            case 1:
                riser_title(slot, false);
                printf("  FBC Riser Card: 0x%2.2X%2.2X\n", r40[0], r40[1]);
                printBits(reg(r40), FBC_0x40);
                riser_title(slot, true);
                printf("  FBC Riser Card: 0x%2.2X%2.2X\n", r42[0], r42[1]);
                printBits(reg(r42), FBC_0x42);
                break;
            case 2:
                riser_title(slot, false);
                printf("  Optical Riser Card: 0x%2.2X%2.2X\n", r40[0], r40[1]);
                riser_title(slot, true);
                printf("  Optical Riser Card: 0x%2.2X%2.2X\n", r42[0], r42[1]);
                printBits(reg(r40), OPT_0x40);
                printBits(reg(r42), OPT_0x42);
                break;
            default:
                riser_title(slot, false);
                printf("  Wrap Card: 0x%2.2X%2.2X\n", r40[0], r40[1]);
                printBits(reg(r40), WRP_0x40);
                break;
        }
    }
}
