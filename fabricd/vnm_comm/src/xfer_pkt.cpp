#include "vnm/xfer_pkt.h"

#include <cstring>

void XFER_MSG::clear() {
    msgstart = MSG_START_MARKER;
    msgopcode = 1;
    clientfd = -1;
    user1 = 0;
    retry = 0;
    returncode = 0;
    life = timeval{0, 0};
    std::memset(payload, 0, sizeof payload);
}

void XFER_MSG::encode(uint8_t out[XFER_MSG_SIZE]) const {
    put_msg_head(*this, out);
    std::memcpy(out + MSG_HEAD_SIZE, payload, sizeof payload);
}

void XFER_MSG::decode(const uint8_t in[XFER_MSG_SIZE]) {
    get_msg_head(*this, in);
    std::memcpy(payload, in + MSG_HEAD_SIZE, sizeof payload);
}

int ClassifyReply(const HW_HDR& hw, const uint8_t* payload, size_t length, unsigned t) {
    auto byte = [&](size_t i) -> unsigned {
        return (payload != nullptr && i < length) ? payload[i] : 0u;
    };
    if (hw.major == HS_MAJOR_ERROR || hw.minor == HS_MINOR_REFUSED_A ||
        hw.minor == HS_MINOR_REFUSED_B)
        return RC_HS_ERROR;
    if (t >= 16 && t <= 47 && byte(0) != 0) return RC_BPA_ERROR;
    if (t >= 49 && t <= 74) {
        if (byte(0) != 0) return RC_BPA_ERROR;
        if (byte(10) != 0) return RC_DCA_ERROR;
    }
    if (t >= 80 && t <= 121 && byte(4) != 0) return RC_CSP_ERROR;
    return RC_GOOD;
}
