/*
 * Lets tests state packets as hex strings: message bytes become text for comparison, and text
 * becomes bytes for made-up replies. Taking a message removes it from the shared MSGtbl queue.
 */
#include "msg_test_util.h"

#include <cstdio>

#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"

std::string hex_of(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        if (i) s += ' ';
        s += b;
    }
    return s;
}

std::vector<uint8_t> bytes_of(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    // Digits are paired after the blanks are gone, so "a b" gives 0xab; an odd last digit is
    // dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string header_hex(const MSG& m) {
    uint8_t h[HW_HDR_SIZE];
    m.hw.encode(h);
    return hex_of(h, sizeof h);
}

std::string payload_hex(const MSG& m) {
    size_t n = m.hw.length < m.packet_size() ? m.hw.length : m.packet_size();
    return hex_of(m.packet(), n);
}

void give_reply(MSG& m, const std::string& hex, int length) {
    std::vector<uint8_t> b = bytes_of(hex);
    m.set_payload(b.data(), b.size());
    // A length of 0 or more overrides the byte count, so the header can announce more or less than
    // was stored.
    m.hw.length = static_cast<uint16_t>(length < 0 ? static_cast<int>(b.size()) : length);
}

MSG* take_from(int q) {
    MSG* m = nullptr;
    timeval tv{1, 0};
    if (MSGtbl::msgtbl[q].GetMsg(m, &tv) != 0) return nullptr;
    return m;
}

void set_test_ip() { VNM_Glob::myip = TEST_IP; }
