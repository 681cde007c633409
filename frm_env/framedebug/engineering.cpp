// The engineering commands: DCA memory and commands, LEDs, the frame's
// environment and the JTAG controller by hand.  Each handler checks its
// operands, says what it is about to do and sends one request (two for the
// bias and the fan lock); the answers come back through the BPC response
// printer.  Results are returned but the shell does not look at them.
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd_texts.h"
#include "framedebug.h"

using namespace fdtext;

namespace {

// Header sizes and data room of the three DCA request formats.
constexpr int k70Head = 11, k70Data = 118, k71Head = 15, k71Data = 114, k78Head = 7, k78Data = 256;
constexpr uint8_t kSrcId = 0xEF, kChecksum = 0xCC, kMemRead = 3, kMemWrite = 0x14;

uint8_t x70_cmd[k70Head + k70Data], x71_cmd[k71Head + k71Data], x78_cmd[k78Head + k78Data];
uint8_t seq70 = 0, seq71 = 0;
uint8_t x71_data[128];

// The DCA port of cages 0 to 16.
constexpr uint8_t cage2port[17] = {0x00, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x12, 0x11,
                                   0x1A, 0x19, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13};

uint8_t cage() { return static_cast<uint8_t>(current_cage & 0xFF); }

const char* op(int i) { return eng::arg[i]; }
bool empty(int i) { return op(i)[0] == '\0'; }

int send2bpc(const uint8_t* cmd, int cmd_length) { return bin2bpc(cmd, cmd_length, 1); }

void echo_send(const uint8_t* cmd, int len) {
    printf("%s", kSendEcho);
    for (int i = 0; i < len; ++i) printf("%02X", cmd[i]);
    printf("\n");
}

int send_then_echo(const uint8_t* cmd, int len) {
    const int rc = send2bpc(cmd, len);
    echo_send(cmd, len);
    return rc;
}

int bpc70cmd(uint8_t major, uint8_t minor, uint8_t ring, uint8_t checksum, uint8_t word_cnt,
             uint8_t bit_cnt, const uint8_t* data) {
    const uint8_t head[k70Head] = {0x70,  0,    cage(),   kSrcId,   seq70++, major,
                                   minor, ring, checksum, word_cnt, bit_cnt};
    memcpy(x70_cmd, head, k70Head);
    printf("%s", kCmdEcho);
    for (int i = 0; i < k70Head; ++i) {
        printf("%02X", x70_cmd[i]);
        if (i == 2) printf(" ");
    }
    printf("\n%s", kDataEcho);
    const int n = 2 * word_cnt < k70Data ? 2 * word_cnt : k70Data;
    for (int i = 0; i < n; ++i) {
        x70_cmd[k70Head + i] = data[i];
        printf("%02X", data[i]);
    }
    printf("\n");
    return send2bpc(x70_cmd, k70Head + n);
}

// Without data only the header goes: the I2C read names its byte count
// in word_cnt but has no data to carry.
int bpc71cmd(uint8_t major, uint8_t minor, uint8_t ring, uint8_t chip, uint8_t word_cnt,
             uint8_t reg_cnt, const uint8_t* data) {
    const uint8_t head[k71Head] = {0x71, 0,        cage(),  kSrcId, seq71++, major, minor, ring,
                                   chip, word_cnt, reg_cnt, 0,      0,       0,     0};
    memcpy(x71_cmd, head, k71Head);
    int n = 0;
    if (data != nullptr) {
        n = 2 * word_cnt < k71Data ? 2 * word_cnt : k71Data;
        memcpy(x71_cmd + k71Head, data, static_cast<size_t>(n));
    }
    const int rc = send2bpc(x71_cmd, k71Head + n);
    print_x71(x71_cmd + 3, k71Head + n - 3);
    return rc;
}

int bpc78cmd(uint8_t command, uint32_t address, int byte_count, const uint8_t* data) {
    const uint8_t head[k78Head] = {0x78,
                                   0,
                                   cage2port[current_cage],
                                   command,
                                   static_cast<uint8_t>(address >> 8),
                                   static_cast<uint8_t>(address),
                                   static_cast<uint8_t>(byte_count)};
    memcpy(x78_cmd, head, k78Head);
    int len = k78Head;
    if (command == kMemRead) {
        printf("%s", kIsRead);
    } else {
        printf("%s", kIsWrite);
        memcpy(x78_cmd + k78Head, data, static_cast<size_t>(byte_count));
        len += byte_count;
    }
    return send2bpc(x78_cmd, len);
}

// DCA memory lives behind a port; cages past the port table have none.
bool has_port() {
    if (current_cage >= 0 && current_cage <= 16) return true;
    printf(kBadCage, current_cage);
    return false;
}

int plain71(const char* line, uint8_t major, uint8_t minor) {
    printf("%s", line);
    return bpc71cmd(major, minor, 0, 0, 0, 0, nullptr);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One hexadecimal number read as "%X" reads it: leading blanks, an optional
// 0x.  Values past 32 bits stay above 0xFFFF.
bool scan_hex(const char* s, uint32_t* out) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_value(s[2]) >= 0) s += 2;
    if (hex_value(*s) < 0) return false;
    uint64_t v = 0;
    for (; hex_value(*s) >= 0; ++s) {
        v = v * 16 + static_cast<uint64_t>(hex_value(*s));
        if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// ---- DCA commands ----------------------------------------------------------

int memory_read() {
    if (!has_port()) return -1;
    uint32_t address = 0, count = 16;
    if (getHexNumber(op(1), 4, &address) != 0) {
        printf(kBadAddress, op(1));
        return -1;
    }
    if (empty(2)) {
        printf("%s", kDefaultCount);
    } else if (getDecimalNumber(op(2), 3, &count) != 0) {
        printf(kBadCount, op(2));
        return -1;
    }
    if (count > 255) {
        printf(kCountMax, static_cast<int>(count));
        return -1;
    }
    printf(kReadMem, cage2port[current_cage], (address >> 8) & 0xFF, address & 0xFF,
           static_cast<int>(count));
    printf(kCurrentCage, cage());
    return bpc78cmd(kMemRead, address, static_cast<int>(count), nullptr);
}

int memory_write() {
    if (!has_port()) return -1;
    uint32_t address = 0;
    if (getHexNumber(op(1), 4, &address) != 0) {
        printf(kBadAddress, op(1));
        return -1;
    }
    uint8_t bytes[k78Data];
    int count = 0;
    if (getHexArray(op(2), 256, bytes, &count) != 0) {
        printf(kBadHexString, op(2));
        return -1;
    }
    printf(kWriteMem, cage2port[current_cage], (address >> 8) & 0xFF, address & 0xFF);
    return bpc78cmd(kMemWrite, address, count, bytes);
}

int read_vnm_memory() { return plain71(kReadVnm, 2, 'm'); }

int write_vnm_memory() {
    int count = 0;
    if (getHexArray(op(1), 32, x71_data, &count) != 0) {
        printf(kBadHexArray, op(1));
        return -1;
    }
    const int words = (count + 1) / 2;
    x71_data[count] = 0;  // the pad byte of an odd count
    printf(kSettingCount, words);
    printf("%s", kWriteVnm);
    return bpc71cmd(2, 'M', 0, 0, static_cast<uint8_t>(words), 0, x71_data);
}

int ack_async() {
    uint32_t seq = 0;
    if (!scan_hex(op(1), &seq)) {
        printf("%s", kAckNeedSeq);
        return -1;
    }
    if (seq > 0xFFFF) {
        printf(kSeqRange, seq);
        printf("%s", kSeqMax);
        return -2;
    }
    printf(kAcking, seq);
    x71_data[0] = static_cast<uint8_t>(seq >> 8);
    x71_data[1] = static_cast<uint8_t>(seq);
    printf(kData0, x71_data[0]);
    printf(kData1, x71_data[1]);
    return bpc71cmd(2, 'A', 0, 0, 1, 0, x71_data);
}

int lamp_test() { return plain71(kLampTest, 0x22, 0); }

namespace {

// Channel and address of the generic I2C commands.
int i2c_target(uint32_t* channel, uint32_t* address) {
    if (getDecimalNumber(op(1), 2, channel) != 0) {
        printf(kBadChannel, op(1));
        return -1;
    }
    if (getHexNumber(op(2), 2, address) != 0) {
        printf(kBadAddress, op(2));
        return -2;
    }
    return 0;
}

}  // namespace

int i2c_read() {
    printf("%s", kI2cRead);
    uint32_t channel = 0, address = 0, count = 0;
    if (int rc = i2c_target(&channel, &address); rc != 0) return rc;
    if (getDecimalNumber(op(3), 2, &count) != 0) {
        printf(kBadByteCount, op(3));
        return -3;
    }
    printf(kI2cTarget, static_cast<int>(channel), address, static_cast<int>(count));
    return bpc71cmd('I', 'r', static_cast<uint8_t>(channel), static_cast<uint8_t>(address),
                    static_cast<uint8_t>(count), 0, nullptr);
}

int i2c_write() {
    printf("%s", kI2cWrite);
    uint32_t channel = 0, address = 0;
    if (int rc = i2c_target(&channel, &address); rc != 0) return rc;
    int count = 0;
    if (getHexArray(op(3), 32, x71_data, &count) != 0) {
        printf(kBadHexString, op(3));
        return -3;
    }
    printf(kI2cTarget, static_cast<int>(channel), address, count);
    printf("%s", kI2cData);
    for (int i = 0; i < count; ++i) printf("%02X", x71_data[i]);
    const int words = count - count / 2;
    printf("\n");
    printf(kWordCount, words);
    x71_data[count] = 0;
    return bpc71cmd('I', 'w', static_cast<uint8_t>(channel), static_cast<uint8_t>(address),
                    static_cast<uint8_t>(words), static_cast<uint8_t>(count), x71_data);
}

int i2c_readi() {
    printf("%s", kI2cReadI);
    uint32_t index = 0;
    if (getDecimalNumber(op(1), 2, &index) != 0) {
        printf(kBadIndex, op(1));
        return -1;
    }
    return bpc71cmd('I', 'd', static_cast<uint8_t>(index), 0, 0, 0, nullptr);
}

int i2c_writei() {
    printf("%s", kI2cWriteI);
    uint32_t index = 0;
    if (getDecimalNumber(op(1), 2, &index) != 0) {
        printf(kBadIndex, op(1));
        return -1;
    }
    int count = 0;
    if (getHexArray(op(2), 4, x71_data, &count) != 0) {
        printf(kBadData, op(2));
        return -2;
    }
    if (count != 2) {
        printf("%s", kNeedTwoBytes);
        return -3;
    }
    printf(kIndexData, static_cast<int>(index), x71_data[0], x71_data[1]);
    return bpc71cmd('I', 'D', static_cast<uint8_t>(index), 0, 1, 0, x71_data);
}

int dump_i2c_regs() { return plain71(kDumpI2c, 'I', 'A'); }
int dump_switch_i2c_regs() { return plain71(kDumpSwitchI2c, 'I', 'S'); }

// The chip number is checked but goes in no field: the DCA raises the
// attention of its own choosing.
int attn_async() {
    printf("%s", kAttnAsync);
    if (empty(1)) {
        printf("%s", kNeedChipNumber);
        return -2;
    }
    uint32_t chip = 0;
    if (getDecimalNumber(op(1), 2, &chip) != 0) {
        printf(kBadChip, op(1));
        return -1;
    }
    if (chip > 7) {
        printf(kChipRange, static_cast<int>(chip));
        printf("%s", kChipLimits);
        return -3;
    }
    return bpc71cmd('E', 'A', 0, 0, 0, 0, nullptr);
}

int link_async() { return plain71(kLinkAsync, 'E', 'U'); }
int master_async() { return plain71(kMasterAsync, 'E', 'M'); }
int por_async() { return plain71(kPorAsync, 'E', 'P'); }
int riser_async() { return plain71(kRiserAsync, 'E', 'R'); }
int poll_links() { return plain71(kPollLinks, 'E', 'L'); }
int eng_status() { return plain71(kEngStatus, 'E', 'S'); }
int eng_status2() { return plain71(kEngStatus2, 'E', 's'); }
int get_switch_status() { return plain71(kDumpStatus, 2, 'S'); }
int clear_dca_buffer() { return plain71(kClearDca, 'E', 'C'); }

// ---- LED commands ----------------------------------------------------------

namespace {

// What fits in x71_data behind the two leading bytes and before the NUL.
constexpr size_t kMaxLocation = k71Data - 3;

bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

int led_location(uint8_t minor, const char* code) {
    const size_t len = strlen(code);
    if (len > kMaxLocation) {
        printf(kInvalidArgument, code);
        return -1;
    }
    memcpy(x71_data + 2, code, len + 1);
    x71_data[len + 3] = 0;  // the pad byte of an odd length
    const int words = static_cast<int>((len + 3 + 1) / 2);
    return bpc71cmd(6, minor, 0, 0, static_cast<uint8_t>(words), 0, x71_data);
}

}  // namespace

int led_commands() {
    const char* name = op(1);
    const char* state_word = op(2);
    printf(kLedCommand, name, state_word);
    x71_data[0] = 0;
    x71_data[1] = 0;
    printf(kLedArg2, static_cast<unsigned char>(state_word[0]), state_word[0]);
    if (state_word[0] == '\0') {
        printf("%s", kNoArg2);
        static const struct {
            const char* name;
            uint8_t minor;
        } plain[] = {{"isSA", 1}, {"SAList", 2}, {"SA", 4}, {"isID", 5}};
        for (const auto& p : plain)
            if (same(name, p.name)) {
                printf("%s\n", p.name);
                return bpc71cmd(6, p.minor, 0, 0, 0, 0, nullptr);
            }
        if (same(name, "IDList")) return bpc71cmd(6, 6, 1, 0, 0, 0, nullptr);
        if (same(name, "Drawer")) {
            printf("Drawer\n");
            return bpc71cmd(6, 8, 0, 0, 1, 0, x71_data);
        }
        printf("%s", kLocationCode);
        return led_location(8, name);
    }
    printf("%s", kYesArg2);
    int state = -1;
    if (same(state_word, "1") || same(state_word, "on")) state = 1;
    if (same(state_word, "0") || same(state_word, "off")) state = 0;
    if (strcmp(state_word, "2") == 0 || strcmp(state_word, "3") == 0 ||
        strcmp(state_word, "4") == 0)
        state = state_word[0] - '0';
    if (state < 0) {
        printf(kInvalidArgument, state_word);
        return -1;
    }
    const bool digit = strlen(state_word) == 1 && state_word[0] >= '1' && state_word[0] <= '4';
    const bool is_sa = same(name, "SA"), is_drawer = same(name, "Drawer");
    if (is_sa || is_drawer) {
        if (state > 1) {
            printf(kInvalidArgument, state_word);
            return -1;
        }
        x71_data[1] = static_cast<uint8_t>(state);
        return bpc71cmd(6, is_sa ? 3 : 8, 0, 0, 1, 0, x71_data);
    }
    if (same(name, "IDList")) {
        if (!digit) {
            printf(kInvalidArgument, state_word);
            return -1;
        }
        return bpc71cmd(6, 6, static_cast<uint8_t>(state), 0, 0, 0, nullptr);
    }
    x71_data[1] = static_cast<uint8_t>(state);
    return led_location(7, name);
}

// ---- Frame environment commands --------------------------------------------

int vpd_r() {
    printf("%s", kReadFruVpd);
    if (empty(1)) {
        printf("%s", kNeedFruId);
        return -2;
    }
    uint32_t fru = 0;
    if (getHexNumber(op(1), 2, &fru) != 0) {
        printf(kBadFruId, op(1));
        return -1;
    }
    printf(kFruId, fru, static_cast<int>(fru));
    const uint8_t cmd[7] = {0x31, 0, cage(), static_cast<uint8_t>(fru), 0, 1, 0};
    return send_then_echo(cmd, 7);
}

// The request goes whole: header and all 256 data bytes.
int vpd_w() {
    printf("%s", kWriteFruVpd);
    if (empty(1) || empty(2)) {
        printf("%s", kNeedIdAndFile);
        return -1;
    }
    uint32_t fru = 0;
    if (getHexNumber(op(1), 2, &fru) != 0) {
        printf(kBadFruId, op(1));
        return -1;
    }
    printf(kFruId, fru, static_cast<int>(fru));
    uint8_t cmd[5 + 256] = {0x32, 0, cage(), static_cast<uint8_t>(fru), 0};
    memset(cmd + 5, 0xFF, 256);
    printf(kVpdFile, op(2));
    FILE* f = fopen(op(2), "rb");
    if (f == nullptr) {
        printf(kVpdCantOpen, op(2));
        return -3;
    }
    const size_t got = fread(cmd + 5, 1, 256, f);
    const int err = ferror(f);
    fclose(f);
    if (got < 256 && err != 0) {
        printf(kVpdCantRead, op(2));
        printf(kVpdFerror, err);
        return -4;
    }
    return send_then_echo(cmd, sizeof cmd);
}

namespace {

constexpr uint8_t kChassisRead = 1, kChassisWrite = 2;

int chassis_vpd(uint8_t minor, uint32_t channel, const uint8_t data[16]) {
    return bpc70cmd('E', minor, 0, kChecksum, 8, static_cast<uint8_t>(channel), data);
}

}  // namespace

int chassis_vpd_r() {
    printf("%s", kReadChassisVpd);
    uint32_t channel = 0;
    if (!empty(1) && getDecimalNumber(op(1), 2, &channel) != 0) {
        printf(kBadChannel, op(1));
        return -1;
    }
    printf(kChannel, static_cast<int>(channel));
    const uint8_t zeros[16] = {};
    return chassis_vpd(kChassisRead, channel, zeros);
}

int chassis_vpd_w() {
    printf("%s", kWriteChassisVpd);
    uint32_t channel = 0;
    const char* data = op(1);
    if (!empty(1) && !empty(2)) {
        if (getDecimalNumber(op(1), 2, &channel) != 0) {
            printf(kBadChannel, op(1));
            return -1;
        }
        data = op(2);
    }
    uint8_t vpd[32] = {};  // room for the parsers' one byte past their limit
    int count = 0;
    if (data[0] == '"') {
        if (getAsciiString(data, 15, vpd, &count) != 0) {
            printf(kBadAscii, data);
            return -1;
        }
    } else if (getHexArray(data, 30, vpd, &count) != 0) {
        printf(kBadHexString, data);
        return -1;
    }
    if (count != 15) {
        printf(kChassisCount, 15, count);
        return -1;
    }
    vpd[15] = 0;
    return chassis_vpd(kChassisWrite, channel, vpd);
}

int read_fan_speed() {
    const uint8_t cmd[4] = {0x24, 0, cage(), 0x06};
    return send_then_echo(cmd, 4);
}

int set_fan_speed() {
    if (empty(1)) {
        printf("%s", kNeedRpm);
        return -3;
    }
    uint32_t rpm = 0;
    if (getDecimalNumber(op(1), 4, &rpm) != 0) {
        printf(kBadRpm, op(1));
        return -1;
    }
    printf(kSetFan, static_cast<int>(rpm));
    const uint8_t cmd[6] = {
        0x22, 0, cage(), 0x06, static_cast<uint8_t>(rpm >> 8), static_cast<uint8_t>(rpm)};
    int rc = send_then_echo(cmd, 6);
    if (op(2)[0] == 'l' || op(2)[0] == 'L') {
        printf("%s", kLockFan);
        // Prepared with a fourth byte 0x06 that is not sent.
        const uint8_t lock[4] = {0xBB, 0, cage(), 0x06};
        echo_send(lock, 3);
        rc = send2bpc(lock, 3);
    }
    return rc;
}

int frame_number() {
    if (empty(1)) {
        printf("%s", kGetFrame);
        const uint8_t cmd[2] = {0x64, 0};
        return send_then_echo(cmd, 2);
    }
    uint32_t frame = 0;
    if (getDecimalNumber(op(1), 4, &frame) != 0) {
        printf(kBadFrameSpec, op(1));
        return -1;
    }
    if (frame == 0 || frame > 4095) {
        printf(kBadFrame, static_cast<int>(frame));
        printf("%s", kFrameLimits);
        return -2;
    }
    printf(kSetFrame, static_cast<int>(frame), frame);
    const uint8_t cmd[4] = {0x63, 0, static_cast<uint8_t>(frame >> 8), static_cast<uint8_t>(frame)};
    return send_then_echo(cmd, 4);
}

int bias_power_supply() {
    if (empty(1)) {
        printf("%s", kNeedLevel);
        return -3;
    }
    uint32_t level = 0;
    if (getDecimalNumber(op(1), 1, &level) != 0) {
        printf(kBadLevelSpec, op(1));
        return -1;
    }
    uint8_t group = 0;
    if (level == 1) {
        printf("%s", kBias18);
        group = 2;
    } else if (level == 3) {
        printf("%s", kBias33);
        group = 1;
    } else {
        printf(kBadLevel, static_cast<int>(level));
        printf("%s", kLevelLimits);
        return -2;
    }
    int tenths = 0;
    if (empty(2)) {
        printf("%s", kNominal);
    } else {
        float value = 0;
        const int len = sscanf(op(2), "%f", &value);
        if (len != 1) {
            printf(kBiasLen, len < 0 ? 0 : len);
            printf(kBiasUnread, op(2));
            return -6;
        }
        if (!(value >= -30.0f && value <= 30.0f)) {
            printf(kBiasValue, static_cast<double>(value));
            printf(kBiasLimits);
            return -5;
        }
        const double scaled = static_cast<double>(value) * 10.0;
        if (std::fabs(scaled - std::round(scaled)) > 1e-4) {
            printf(kBiasPlaces, static_cast<double>(value));
            printf("%s", kOnePlace);
            return -4;
        }
        printf(kBiasPercent, static_cast<double>(value));
        tenths = static_cast<int>(std::lround(scaled));
    }
    const uint8_t mode[5] = {0xBB, 0, cage(), 0x04, static_cast<uint8_t>(tenths != 0)};
    send_then_echo(mode, 5);
    printf(kTenths, tenths, static_cast<unsigned>(tenths));
    uint8_t direction = 0x00;
    if (tenths > 0) direction = 0x11;
    if (tenths < 0) {
        direction = 0xFF;
        tenths = -tenths;
    }
    printf(kTenths, tenths, static_cast<unsigned>(tenths));
    const uint8_t bias[8] = {0x20,
                             0,
                             cage(),
                             0,
                             group,
                             direction,
                             static_cast<uint8_t>(tenths >> 8),
                             static_cast<uint8_t>(tenths)};
    echo_send(bias, 8);
    return send2bpc(bias, 8);
}

// ---- JTAG debug commands ---------------------------------------------------

namespace {

int jdb_mode = 0;
uint8_t jdb_sr = 0;

enum : uint8_t { TDI, TDO, TMS, TCR, TSR, CNT, TDR };
constexpr uint8_t kLowLevel = 3, kRead = 0x30, kWrite = 0x40;

void jtag_read_ioctl(uint8_t minor) {
    const uint8_t data[2] = {0, 0};
    bpc70cmd(kLowLevel, minor, 0, kChecksum, 1, 0, data);
}

void jtag_write_ioctl(uint8_t minor, uint32_t idata) {
    printf(kIData, idata);
    const uint8_t data[2] = {static_cast<uint8_t>(idata), static_cast<uint8_t>(idata >> 8)};
    printf(kJdbData, data[0], data[1]);
    bpc70cmd(kLowLevel, minor, 0, kChecksum, 1, 0, data);
}

// A register write of the two data bytes in the order they are sent.
void put(uint8_t reg, uint8_t first, uint8_t second) {
    jtag_write_ioctl(static_cast<uint8_t>(kWrite + reg),
                     static_cast<uint32_t>(second << 8 | first));
}

void write_tsr() { put(TSR, jdb_sr, 0); }

void jtag_select_ring(int ring) {
    if ((jdb_sr & 1) == ring) return;
    jdb_sr = static_cast<uint8_t>((jdb_sr & ~1) | ring);
    printf(kNewRing, jdb_sr);
    write_tsr();
}

void jtag_trst(int ring, bool high) {
    const uint8_t bit = ring == 0 ? 0x10 : 0x20;
    if (((jdb_sr & bit) != 0) == high) return;
    jdb_sr = static_cast<uint8_t>(high ? jdb_sr | bit : jdb_sr & ~bit);
    printf(high ? kResetOff : kResetOn, jdb_sr);
    write_tsr();
}

void jtag_tdo(bool high) {
    put(TCR, 0, 0);
    if (high) {
        put(TDO, 0xFF, 0xFF);
        put(CNT, 0x0F, 0);
        put(TCR, 0xA0, 0);
    } else {
        put(TDO, 0, 0);
        put(TCR, 0x80, 0);
    }
    put(TCR, 0, 0);
}

void jtag_tms(bool high) {
    put(TCR, 0, 0);
    if (high) {
        put(TMS, 0xFF, 0xFF);
        put(CNT, 0x0F, 0);
        put(TCR, 0x30, 0);
    } else {
        put(TMS, 0xFF, 0x7F);
        put(TCR, 0x10, 0);
    }
    put(TCR, 0, 0);
}

void jdb_reset_mode(int mode) {
    jdb_mode = mode;
    jdb_sr = 0xF0;
    write_tsr();
    put(TCR, 0, 0);
}

}  // namespace

int jtag_debug() {
    printf(kJdb, op(1), op(2));
    static const char* const registers[] = {"TDI", "TDO", "TMS", "TCR", "TSR", "CNT", "TDR"};
    static const struct {
        const char* name;
        uint8_t code;
    } lines[] = {{"TDO0", 0x10}, {"TDO1", 0x11},  {"TMS0", 0x20},
                 {"TMS1", 0x21}, {"TRST0", 0xF0}, {"TRST1", 0xF1}};
    int reg = -1, line = -1;
    for (int i = 0; i < 7; ++i)
        if (same(op(1), registers[i])) reg = i;
    for (const auto& l : lines)
        if (same(op(1), l.name)) line = l.code;
    if (same(op(1), "START") || same(op(1), "END")) {
        jdb_reset_mode(same(op(1), "START") ? 1 : 0);
        return 0;
    }
    if (reg < 0 && line < 0) {
        printf(kJdbInvalid, op(1));
        return -1;
    }
    if (jdb_mode != 1) printf("%s", kJdbNotMode);
    if (reg >= 0) {
        printf("%s", kJdbRegister);
        if (empty(2)) {
            printf("%s", kJdbRead);
            jtag_read_ioctl(static_cast<uint8_t>(kRead + reg));
            return 0;
        }
        printf("%s", kJdbWrite);
        uint32_t value = 0;
        if (getHexNumber(op(2), 4, &value) != 0) {
            printf(kBadData, op(2));
            return -1;
        }
        jtag_write_ioctl(static_cast<uint8_t>(kWrite + reg), value);
        return 0;
    }
    if (empty(2)) {
        printf(kJdbIoValue, op(2));
        return -1;
    }
    const bool clear = strcmp(op(2), "0") == 0, set = strcmp(op(2), "1") == 0;
    if (!clear && !set) return 0;
    printf("%s", set ? kJdbSet : kJdbClear);
    const int ring = line & 1;
    switch (line & 0xF0) {
        case 0x10:
            jtag_select_ring(ring);
            jtag_tdo(set);
            break;
        case 0x20:
            jtag_select_ring(ring);
            jtag_tms(set);
            break;
        default:
            jtag_trst(ring, set);
            break;
    }
    return 0;
}
