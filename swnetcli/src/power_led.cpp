// Switch board power and the attention and identify indicators.
#include <cstdio>
#include <cstring>

#include "ExtClnt.h"
#include "frontend.h"
#include "qv/coding.h"
#include "swnetcli_texts.h"

namespace t = swnet_text;
using namespace swnet;

namespace {

// The frame and cage fields of a board's location; the others stay 0.
uint32_t board(int frame, int cage) {
    loc_id_t l{};
    l.frame = static_cast<uint32_t>(frame) & 0xFFFu;
    l.uid = static_cast<uint32_t>(cage) & 0xFFu;
    return l.to_u32();
}

struct LedCommand {
    const char* name;
    uint8_t code;
};
constexpr LedCommand LED_COMMANDS[] = {
    {"IsSystemAttentionSupported", DCA_ATTNSUPPORT}, {"GetSystemAttentionList", DCA_ATTNLIST},
    {"SetSystemAttentionState", DCA_ATTNSETSTATE},   {"GetSystemAttentionState", DCA_ATTNGETSTATE},
    {"IsIdentifySupported", DCA_LEDSUPPORT},         {"GetIdentifyList", DCA_LEDLIST},
    {"SetIdentifyState", DCA_LEDSETSTATE},           {"GetIdentifyState", DCA_LEDGETSTATE},
};

// What an LED request writes: the header and the first 30 payload bytes,
// whatever its length says.
constexpr size_t LED_PAYLOAD = LOCATION_CODE;

}  // namespace

int ExtClnt::powerSwitch(const char* label, uint8_t code, int frame, int cage) {
    SWNET_TRACE(label, t::POWER_ENTRY, label, frame, cage);
    HangUp g{*this};
    if (ask(label, hostname, code, board(frame, cage), t::WRITE_HEADER2, t::READ_HEADER2) != 0)
        return RC_NO_ANSWER;
    int32_t rc = 0;
    if (!receiveWord(label, rc, t::READ_RETURNCODES)) return RC_NO_ANSWER;
    std::printf("%d", rc);
    return 0;
}

int ExtClnt::powerOnSwitch(int frame, int cage) {
    return powerSwitch(t::L_POWER_ON, EXT_POWER_ON, frame, cage);
}

int ExtClnt::powerOffSwitch(int frame, int cage) {
    return powerSwitch(t::L_POWER_OFF, EXT_POWER_OFF, frame, cage);
}

int ExtClnt::powerEnvironment(int frame, int cage) {
    const char* label = t::L_POWER_ENV;
    SWNET_TRACE(label, t::POWER_ENTRY, label, frame, cage);
    HangUp g{*this};
    if (ask(label, hostname, EXT_POWER_ENV, board(frame, cage), t::WRITE_HEADER, t::READ_HEADER) !=
        0)
        return RC_NO_ANSWER;
    uint8_t e[POWER_ENV];
    if (!receive(label, e, POWER_ENV, t::READ_POWER_ENV)) return RC_NO_ANSWER;
    // V(k): the big-endian 16-bit value at offset 2k.  Each line holds one
    // value of each reading: current 2, voltage 2, current 1, voltage 1.
    auto v = [&](int k) { return unsigned(qv::get_be16(e + 2 * k)); };
    std::printf("%u %u %u %u %u\n%u %u %u %u %u\n%u %u %u %u", v(0), v(4), v(2), v(6),
                unsigned(e[16]), v(1), v(5), v(3), v(7), unsigned(e[17]), unsigned(e[18]),
                unsigned(e[19]), unsigned(e[20]), unsigned(e[21]));
    return 0;
}

int ExtClnt::ledCommands(int code, int frame, int cage, int ring, int state, const char* location) {
    const char* label = t::L_LED;
    SWNET_TRACE(label, t::ENTRY, label);
    HangUp g{*this};
    Header h;
    h.hw.loc = board(frame, cage);
    h.hw.msgtype = static_cast<uint8_t>(code);
    uint8_t payload[LED_PAYLOAD] = {};
    switch (code) {
        case DCA_ATTNSETSTATE:
            h.hw.user1 = static_cast<uint8_t>(state);
            break;
        case DCA_LEDLIST:
            h.hw.user2 = static_cast<uint8_t>(ring);
            break;
        case DCA_LEDSETSTATE:
            h.hw.user1 = static_cast<uint8_t>(state);
            [[fallthrough]];
        case DCA_LEDGETSTATE:
            h.hw.length = LOCATION_CODE;
            std::memcpy(payload, location, LOCATION_CODE);
            break;
        default:
            break;
    }
    if (request(label, hostname, h, payload, LED_PAYLOAD, t::WRITE_HEADER2, t::READ_HEADER2) != 0)
        return RC_NO_ANSWER;
    int32_t rc = 0;
    if (!receiveWord(label, rc, t::READ_RETURNCODES)) return RC_NO_ANSWER;
    if (rc != 0) {
        std::printf("%d\n", rc);
        return 0;
    }
    uint8_t status[4];
    if (!receive(label, status, 4, t::READ_STATUS)) return RC_NO_ANSWER;
    const unsigned word = qv::get_be32(status);
    switch (code) {
        case DCA_ATTNSUPPORT:
        case DCA_LEDSUPPORT:
            std::printf("%x:2\n", word);
            break;
        case DCA_ATTNLIST:
            std::printf("%x:0\n", word);
            break;
        case DCA_LEDLIST: {
            char list[LOCATION_LIST];
            if (!receive(label, list, LOCATION_LIST, t::READ_LOCATION_LIST)) return RC_NO_ANSWER;
            std::printf("%x:%.*s\n", word, int(strnlen(list, LOCATION_LIST)), list);
            break;
        }
        default: {
            uint8_t led = 0;
            if (!receive(label, &led, 1, t::READ_LED_STATE)) return RC_NO_ANSWER;
            std::printf("%x:%x\n", word, unsigned(led));
            break;
        }
    }
    return 0;
}

int processLed(const char* name, int frame, int cage, int ring, int state,
               const char* location_text) {
    if (frame == -1 || cage == -1 || !board_fits(frame, cage)) usage_exit();
    const LedCommand* found = nullptr;
    if (name != nullptr)
        for (const LedCommand& c : LED_COMMANDS)
            if (std::strncmp(name, c.name, std::strlen(c.name)) == 0) {
                found = &c;
                break;
            }
    if (found == nullptr) usage_exit();
    // The server takes a NUL-terminated code of 29 characters at most.
    char location[LOCATION_CODE] = {};
    if (location_text != nullptr) {
        if (std::strlen(location_text) >= LOCATION_CODE) usage_exit();
        std::memcpy(location, location_text, std::strlen(location_text));
    }
    return vnmExt.ledCommands(found->code, frame, cage, ring, state, location);
}
