// The DCA's engineering status packets (versions 4 and 5): every field by
// name, the analog values converted, the tick count as a running time.
#include <cstdio>

#include "framedebug.h"

namespace {

constexpr int kV1Size = 54, kV2Size = 104;
constexpr int kV1Version = 4, kV2Version = 5;

const char* const dioText[9] = {"Hardware OV Bits 8-1",
                                "-Level Active Bits 8-1",
                                "-Step (o), -Mux Pwr (o), I Cal clk (o), Kvx Int (i), spare[3:0]",
                                "Uart bits",
                                "UC DIO3-0[7:4], AMUX[3:0]",
                                "UC DIO3-0[7:4], n/a[3:0]",
                                "-Enable Bits 8-1",
                                "Misc",
                                "spare[7:2], Brd ID, Brd ID Pty"};

// Analog values, asyncTimer, asyncSeqNum, the riser plug register and the
// code version are little-endian; frame number and ticks big-endian.
int le16(const uint8_t* p) { return p[0] | p[1] << 8; }

// The raw bytes that arrived; false (after the short line) when fewer than
// the packet's size did: its fields are not decoded.
bool raw(const uint8_t* d, int length, int size) {
    const int n = length < 0 ? 0 : (length < size ? length : size);
    printf("\nRaw Data: ");
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 0 && i != 0) printf(" ");
        if (i % 8 == 0) printf("\n");
        printf("%2.2X", d[i]);
    }
    printf("\n\n");
    if (n < size) {
        print_short(length, size);
        return false;
    }
    return true;
}

void analog(const char* format, const uint8_t* p, double scale) {
    const int count = le16(p);
    printf(format, p[1], p[0], count, count * scale);
}

void temperature(const char* format, const uint8_t* p) {
    const int count = le16(p);
    printf(format, p[1], p[0], count, (count * 0.00122 - 0.5) * 100);
}

void links(const uint8_t* l) {
    printf("Link Status      : 0x%2.2X%2.2X%2.2X%2.2X%2.2X%2.2X%2.2X%2.2X\n", l[0], l[1], l[2],
           l[3], l[4], l[5], l[6], l[7]);
    for (int c = 0; c < 8; ++c) printf("     Chip %d : 0x%2.2X\n", c, l[c]);
}

void running_time(const uint8_t* t) {
    const uint32_t ticks = static_cast<uint32_t>(t[0]) << 24 | t[1] << 16 | t[2] << 8 | t[3];
    const auto seconds = static_cast<uint32_t>(ticks * 0.09);
    const int days = static_cast<int>(seconds / 86400),
              hours = static_cast<int>(seconds % 86400 / 3600),
              minutes = static_cast<int>(seconds % 3600 / 60),
              secs = static_cast<int>(seconds % 60);
    printf("Ticks            : 0x%2.2X%2.2X%2.2X%2.2X\n", t[0], t[1], t[2], t[3]);
    printf("   Uptime:  %d:%d:%d:%d\n", days, hours, minutes, secs);
    printf("           (%d Days, %d Hours, %d Minutes, %d Seconds)\n", days, hours, minutes, secs);
}

void version_warning(int packet, int own) {
    printf(
        "\n\n**************************************************************************************"
        "*\n");
    printf(
        "***** Warning!! Status Version missmatch between Vantor DCA and framedebug' Program!! "
        "*****\n");
    printf("***** DCA Packet Version Number: 0x%2.2X, framedebug Version Number: 0x%2.2X\n", packet,
           own);
    if (packet > own)
        printf(
            "***** Please update your framedebug program!!                                         "
            "    *****\n");
    else
        printf(
            "***** Please Update the DCA microcode!!                                           "
            "*****\n");
    printf(
        "***************************************************************************************"
        "\n");
}

void supply18(const uint8_t* va, const uint8_t* vb, const uint8_t* ia, const uint8_t* ib) {
    analog("   1.8V Voltage A : 0x%2.2X%2.2X, %5d, %6.3f Volts\n", va, 0.00122);
    analog("   1.8V Voltage B : 0x%2.2X%2.2X, %5d, %6.3f Volts\n", vb, 0.00122);
    analog("   1.8V Current A : 0x%2.2X%2.2X, %5d, %6.3f Amps\n", ia, 0.10681);
    analog("   1.8V Current B : 0x%2.2X%2.2X, %5d, %6.3f Amps\n", ib, 0.10681);
}

void supply33(const uint8_t* va, const uint8_t* vb, const uint8_t* ia, const uint8_t* ib) {
    analog("   3.3V Voltage A : 0x%2.2X%2.2X, %5d, %6.3f Volts\n", va, 0.00122);
    analog("   3.3V Voltage B : 0x%2.2X%2.2X, %5d, %6.3f Volts\n", vb, 0.00122);
    analog("   3.3V Current A : 0x%2.2X%2.2X, %5d, %6.3f Amps\n", ia, 0.02136);
    analog("   3.3V Current B : 0x%2.2X%2.2X, %5d, %6.3f Amps\n", ib, 0.02136);
}

void async_lines(const uint8_t* a) {  // i2cAttnChanges .. asyncTimer
    printf("i2cAttnChanges   : 0x%2.2X\n", a[0]);
    printf("asyncStat        : 0x%2.2X\n", a[1]);
    printf("bpa1Async        : 0x%2.2X\n", a[2]);
    printf("bpa2Async        : 0x%2.2X\n", a[3]);
    printf("asyncTimer       : 0x%2.2X%2.2X\n", a[5], a[4]);
}

void cage_numbers(const uint8_t* c) {
    printf("Cage Number1     : 0x%2.2X  , %3d\n", c[0], c[0]);
    printf("Cage Number2     : 0x%2.2X  , %3d\n", c[1], c[1]);
}

void frame_number(const uint8_t* f) {
    printf("Frame Number     : 0x%2.2X%2.2X, %3d\n", f[0], f[1], f[0] << 8 | f[1]);
}

}  // namespace

void printKvxDebugStatus(const uint8_t* d, int length) {
    if (!raw(d, length, kV1Size)) return;
    const int version = d[0];
    printf("Packet Version   : 0x%2.2X\n", d[0]);
    printf("Status1          : 0x%2.2X\n", d[1]);
    printf("Status2          : 0x%2.2X\n", d[2]);
    printf("Status3          : 0x%2.2X\n", d[3]);
    printf("powerStat18      : 0x%2.2X\n", d[4]);
    printf("powerStat33      : 0x%2.2X\n", d[5]);
    async_lines(d + 6);
    if (version == 1) {
        printf("asyncSeqNum      : 0x%2.2X\n", le16(d + 12));
    } else {
        printf("asyncSeqNum      : 0x%2.2X%2.2X\n", d[13], d[12]);
        printf("Status4          : 0x%2.2X\n", d[14]);
        printf("Status5          : 0x%2.2X\n", d[15]);
        printf("Status6          : 0x%2.2X\n", d[16]);
    }
    printf("switchAttentions : 0x%2.2X\n", d[17]);
    printf("Risers Plugged   : 0x%2.2X%2.2X\n", d[19], d[18]);
    links(d + 20);
    printf("---- 1.8V Supply ----\n");
    supply18(d + 28, d + 30, d + 32, d + 34);
    printf("---- 3.3V Supply ----\n");
    supply33(d + 36, d + 38, d + 40, d + 42);
    if (version <= 2) {
        printf("pad byte         : 0x%2.2X\n", d[44]);
        printf("Cage Number      : 0x%2.2X  , %3d\n", d[45], d[45]);
    } else {
        cage_numbers(d + 44);
    }
    frame_number(d + 46);
    printf("Code Version     : 0x%2.2X%2.2X\n", d[49], d[48]);
    running_time(d + 50);
    if (version != kV1Version) version_warning(version, kV1Version);
}

void printKvxDebugStatusVersion2(const uint8_t* d, int length) {
    if (!raw(d, length, kV2Size)) return;
    const int version = d[0];
    printf("Packet Version   : 0x%2.2X\n", d[0]);
    cage_numbers(d + 2);
    frame_number(d + 4);
    async_lines(d + 6);
    printf("asyncSeqNum      : 0x%2.2X%2.2X\n", d[13], d[12]);
    printf("Pad Byte         : 0x%2.2X\n", d[14]);
    printf("switchAttentions : 0x%2.2X\n", d[15]);
    printf("Risers Plugged   : 0x%2.2X%2.2X\n", d[17], d[16]);
    links(d + 18);
    printf("Code Version     : 0x%2.2X%2.2X\n", d[103], d[102]);
    running_time(d + 26);
    printf("Summary Reg      : 0x%2.2X\n", d[30]);
    printf("General Reg      : 0x%2.2X\n", d[31]);
    printf("FEC Reg Addr H   : 0x%2.2X\n", d[32]);
    printf("FEC Reg Addr L   : 0x%2.2X\n", d[33]);
    printf("First Error Data : 0x%2.2X\n", d[34]);
    for (int i = 0; i < 16; ++i) printf("Fault Reg %2.2d     : 0x%2.2X\n", i, d[35 + i]);
    for (int i = 0; i < 12; ++i) printf("Mask Reg %2.2d      : 0x%2.2X\n", i, d[51 + i]);
    for (int i = 0; i < 9; ++i) {
        printf("DIO Reg %2.2d       : 0x%2.2X\n", i, d[63 + i]);
        printf("  %s\n", dioText[i]);
    }
    printf("\n---- 1.8V Supply ----\n");
    supply18(d + 84, d + 86, d + 76, d + 78);
    printf("\n---- 3.3V Supply ----\n");
    supply33(d + 80, d + 82, d + 72, d + 74);
    printf("\n---- Temperatures ----\n");
    temperature("   Internal Temp A  : 0x%2.2X%2.2X, %5d, %6.3f Degrees C\n", d + 94);
    temperature("   Internal Temp B  : 0x%2.2X%2.2X, %5d, %6.3f Degrees C\n", d + 96);
    temperature("   Internal Temp T1 : 0x%2.2X%2.2X, %5d, %6.3f Degrees C\n", d + 98);
    temperature("   External Temp T2 : 0x%2.2X%2.2X, %5d, %6.3f Degrees C\n", d + 100);
    if (version != kV2Version) version_warning(version, kV2Version);
}
