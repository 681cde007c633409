/*
 * Turns protocol records into fixed-size bytes, puts requests together from a byte stream and
 * parses the text of a microcode change. The record encoders write their integers in little-endian
 * order at fixed offsets. RequestReader moves from Start through Header to Payload and back; a
 * caller either fills dest() with up to want() bytes and calls advance(), or hands a buffer to
 * feed(), which does the same in a loop. Head and body of a finished request stay in the reader
 * until the next bytes overwrite them, so they must be used before reading on.
 */
#include "ext_proto.h"

#include <algorithm>
#include <cstring>

#include "vnm/UcodeUpdate.h"
#include "vnm/msg.h"

namespace ext {

namespace {

// These checks stop the build when a size constant no longer matches the offsets written by the
// encoders below.
static_assert(MSG_HEAD_SIZE == HEAD_SIZE, "the header is the 70-byte message head");
static_assert(HEAD_SIZE + MAX_PAYLOAD == 1518, "header and payload fill the transfer buffer");
static_assert(4 * 4 == DEVICE_RECORD_SIZE);
static_assert(4 * 4 + 4 + 4 + 4 == LINK_RECORD_SIZE);
static_assert(6 * 4 == NETWORK_RECORD_SIZE);
static_assert(3 * 4 == HSREG_RECORD_SIZE);
static_assert(4 + 4 + 8 == UCODE_RECORD_SIZE);
static_assert(4 * 4 + 6 == POWER_ENV_SIZE);

}  // namespace

// The header is the message head that MSG and the transfer buffer share.
void Head::encode(uint8_t out[HEAD_SIZE]) const { put_msg_head(*this, out); }

Head Head::decode(const uint8_t in[HEAD_SIZE]) {
    Head h;
    get_msg_head(h, in);
    return h;
}

void DeviceRecord::encode(uint8_t out[DEVICE_RECORD_SIZE]) const {
    put_le32(out, dev_id);
    put_le32(out + 4, pid);
    put_le32(out + 8, status);
    put_le32(out + 12, dev_errbits);
}

void LinkRecord::encode(uint8_t out[LINK_RECORD_SIZE]) const {
    put_le32(out, lnk_id);
    put_le32(out + 4, port);
    put_le32(out + 8, neighbor_id);
    put_le32(out + 12, neighbor_port);
    out[16] = riser;
    // Three zero bytes fill up the single riser byte, so status starts at offset 20.
    out[17] = out[18] = out[19] = 0;
    put_le32(out + 20, status);
    put_le32(out + 24, link_errbits);
}

void NetworkRecord::encode(uint8_t out[NETWORK_RECORD_SIZE]) const {
    uint32_t w[6] = {network, num_planes, plane_id, num_ISBs, num_NSBs, num_endpoints};
    for (size_t i = 0; i < 6; ++i) put_le32(out + 4 * i, w[i]);
}

void HsRegRecord::encode(uint8_t out[HSREG_RECORD_SIZE]) const {
    put_le32(out, ip);
    put_le32(out + 4, sec);
    put_le32(out + 8, usec);
}

void UcodeRecord::encode(uint8_t out[UCODE_RECORD_SIZE]) const {
    put_le32(out, uint32_t(frame));
    put_le32(out + 4, uint32_t(cage));
    // The field is cleared first, so a short level is padded with zeros. A level of eight or more
    // characters fills it without a terminating zero.
    std::memset(out + 8, 0, 8);
    std::memcpy(out + 8, level.data(), level.size() < 8 ? level.size() : 8);
}

// Moves from Start to Header, so asking for the destination begins a new request and gives up the
// previous header.
uint8_t* RequestReader::dest() {
    if (state == State::Start) {
        state = State::Header;
        index = 0;
    }
    return state == State::Header ? head + index : body + index;
}

size_t RequestReader::want() const {
    switch (state) {
        case State::Start:
            return HEAD_SIZE;
        case State::Header:
            return HEAD_SIZE - index;
        case State::Payload:
            return body_len - index;
    }
    return 0;
}

// n is the number of bytes just stored at dest() and must not exceed want(), since the index is
// moved on without a check.
RequestReader::Step RequestReader::advance(size_t n) {
    if (state == State::Start) dest();
    index += n;
    if (state == State::Header) {
        if (index < HEAD_SIZE) return Step::More;
        body_len = declared_length();
        // Checked before a payload byte is accepted, which keeps the writes inside the body
        // buffer. The announced payload is not skipped, so the bytes that follow would be read as
        // a new header.
        if (body_len > MAX_PAYLOAD) {
            state = State::Start;
            return Step::Oversize;
        }
        state = State::Payload;
        // With a declared length of 0 the test below fails at once and the request is complete
        // without a payload.
        index = 0;
    }
    if (index < body_len) return Step::More;
    state = State::Start;
    return Step::Complete;
}

// Stops after one request even if bytes are left; used tells where the next call has to continue.
// Given a 70-byte header, 10 bytes of payload and 5 bytes more, it returns Complete with used at
// 80.
RequestReader::Step RequestReader::feed(const uint8_t* p, size_t n, size_t& used) {
    used = 0;
    for (;;) {
        uint8_t* d = dest();
        size_t take = want();
        if (take > n - used) take = n - used;
        std::memcpy(d, p + used, take);
        used += take;
        Step s = advance(take);
        if (s != Step::More || used == n) return s;
    }
}

bool valid_ucode_level(const std::string& level) { return UcodeUpdate::validLevel(level); }

// Expects frame and cage numbers separated by commas, a bar, the level and a closing bar, such as
// "3,1,4,0|level|" for two boards. On false, out may already hold some boards and must not be
// used.
bool parse_ucode_change(const uint8_t* p, size_t n, UcodeChange& out) {
    out = UcodeChange{};
    std::string text(reinterpret_cast<const char*>(p), n);
    size_t bar = text.find('|');
    // At least one character must follow the first bar and the text must end in a bar, which keeps
    // the length computed below from going negative.
    if (bar == std::string::npos || text.size() < bar + 2 || text.back() != '|') return false;
    std::string level = text.substr(bar + 1, text.size() - bar - 2);
    if (!valid_ucode_level(level)) return false;
    std::vector<int> numbers;
    size_t i = 0;
    const std::string list = text.substr(0, bar);
    for (;;) {
        size_t start = i;
        long v = 0;
        while (i < list.size() && list[i] >= '0' && list[i] <= '9') {
            v = v * 10 + (list[i] - '0');
            // Tested after each digit, so a long row of digits is rejected before v can overflow.
            if (v > 0xFFFFF) return false;
            ++i;
        }
        // No digit was read: this rejects an empty list, two commas in a row and a comma at the
        // end.
        if (i == start) return false;
        numbers.push_back(int(v));
        if (i == list.size()) break;
        if (list[i] != ',') return false;
        ++i;
    }
    // Numbers count in pairs, so an odd amount leaves a frame without a cage.
    if (numbers.size() % 2 != 0) return false;
    for (size_t k = 0; k < numbers.size(); k += 2) {
        // A frame has 12 bits and a cage 8 in a location: a larger number
        // would name another board.
        if (numbers[k] > 4095 || numbers[k + 1] > 255) return false;
        std::pair<int, int> board(numbers[k], numbers[k + 1]);
        // A board named again changes nothing more: one entry and one
        // message for it, however often a request repeats it.
        if (std::find(out.boards.begin(), out.boards.end(), board) == out.boards.end())
            out.boards.push_back(board);
    }
    out.level = level;
    return true;
}

}  // namespace ext
