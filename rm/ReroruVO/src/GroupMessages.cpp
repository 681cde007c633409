// Segments of the group messages, their reassembly and the group state
// value.  A segment comes from a peer: every position in its header is
// checked against the payload and the bytes it carries before anything is
// copied.
#include "GroupMessages.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfd_errors.h"
#include "qv/coding.h"

namespace {

// Writes and reads the segment headers of group messages and puts a received payload together
// again. A receiver gives the first segment to allocateMessageBuffer, then that same segment and
// each later one to accumulateMessage, because the allocation copies no data. The buffer's endPos
// records how far the payload has come. freeMessageBuffer releases the buffer with its payload.
// packState and unpackState handle the group state value separately, in big-endian order on any
// host.
const char* const kRequestNames[] = {"StopDomainRequest",
                                     "RemoveDomainRequest",
                                     "UpdateConfigRequest_WithTopology",
                                     "UpdateConfigRequest_NoTopology",
                                     "StopNodeRequest",
                                     "RemoveNodeRequest",
                                     "StopDomainRequest_Force",
                                     "RemoveDomainRequest_Force",
                                     "StopNodeRequest_Force",
                                     "InformOpQuorumState",
                                     "InformNodeStateChange"};

void traceDrop(const char* why, const SegmentHeader& h) {
    if (pTrace == nullptr) return;
    pTrace->recordString(kCfdInfo, 1, kTrcMessage, why);
    pTrace->recordMultInt32(kCfdInfo, 1, kTrcValues, 4, static_cast<int32_t>(h.request), h.totalLen,
                            h.startPos, h.endPos);
}

}  // namespace

int getLocalEndian() { return std::endian::native == std::endian::little ? 1 : 0; }

// The sender writes its header in its own byte order.
void prepare_group_message_flag(groupMessage_send_t* segment) {
    std::memset(segment->bytes, 0, 4);
    // A little-endian host writes the bytes 01 00 and a big-endian one 00 00, so a receiver can
    // tell the order from the first byte alone.
    qv::put_ne16(segment->bytes, static_cast<uint16_t>(getLocalEndian()));
}

// Leaves the first four bytes to prepare_group_message_flag. endPos is inclusive: a payload of
// 2000 bytes travels as 0 to 1959 and 1960 to 1999.
void setSegmentHeader(groupMessage_send_t* segment, uint32_t request, int32_t totalLen,
                      int32_t startPos, int32_t endPos) {
    qv::put_ne32(segment->bytes + 4, request);
    qv::put_ne32(segment->bytes + 8, static_cast<uint32_t>(totalLen));
    qv::put_ne32(segment->bytes + 12, static_cast<uint32_t>(startPos));
    qv::put_ne32(segment->bytes + 16, static_cast<uint32_t>(endPos));
}

bool readSegmentHeader(const void* message, int length, SegmentHeader* out) {
    // On false nothing has been written to out, so the caller must not use it.
    if (message == nullptr || length < kSegmentHeader) return false;
    const auto* b = static_cast<const uint8_t*>(message);
    // Bit 0 of the flags word is set by a little-endian sender only, and the
    // other bits are clear: the first byte tells the order.
    out->senderLittleEndian = (b[0] & 1) != 0;
    auto get32 = [&](int at) {
        return out->senderLittleEndian ? qv::get_le32(b + at) : qv::get_be32(b + at);
    };
    out->flags = out->senderLittleEndian ? qv::get_le16(b) : qv::get_be16(b);
    out->request = get32(4);
    out->totalLen = static_cast<int32_t>(get32(8));
    out->startPos = static_cast<int32_t>(get32(12));
    out->endPos = static_cast<int32_t>(get32(16));
    return true;
}

groupMessage_receive_t* allocateMessageBuffer(const du_di_provider_message_t* segment) {
    SegmentHeader h;
    if (segment == nullptr || !readSegmentHeader(segment->gs_message, segment->gs_length, &h)) {
        if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcMessage, "segment without a header");
        return nullptr;
    }
    // The length comes from a peer and sets the size of the allocation, so it is limited first.
    // Zero is allowed and gives a buffer without data.
    if (h.totalLen < 0 || h.totalLen > kMaxGroupMessage) {
        traceDrop("segment of a payload length out of range", h);
        return nullptr;
    }
    auto* buffer = static_cast<groupMessage_receive_t*>(calloc(1, sizeof(groupMessage_receive_t)));
    if (buffer == nullptr) {
        if (pTrace)
            pTrace->recordString(kCfdErrors, 1, kTrcMessage,
                                 "Cannot allocate memory for receiver message buffer.");
        return nullptr;
    }
    // calloc does not apply the struct's default of -1. Left at 0, endPos would make
    // accumulateMessage expect the first segment at position 1 and refuse it at 0.
    buffer->endPos = -1;
    buffer->request = h.request;
    buffer->totalLen = h.totalLen;
    buffer->flags = h.flags;
    if (h.totalLen > 0) {
        buffer->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(h.totalLen)));
        if (buffer->data == nullptr) {
            if (pTrace)
                pTrace->recordFmtString(kCfdErrors, 1, kTrcMessage,
                                        "Cannot allocate memory for message buffer totalLen=%d.",
                                        h.totalLen);
            free(buffer);
            return nullptr;
        }
    }
    return buffer;
}

int accumulateMessage(groupMessage_receive_t* buffer, const du_di_provider_message_t* segment) {
    SegmentHeader h;
    if (buffer == nullptr || segment == nullptr ||
        !readSegmentHeader(segment->gs_message, segment->gs_length, &h)) {
        if (pTrace)
            pTrace->recordString(
                kCfdInfo, 1, kTrcMessage,
                "Internal error: receiver buffer is not sufficient to hold the newly received "
                "data segment.");
        return 1;
    }
    // A segment belongs to the message it continues: same request and
    // length, starting right after the last byte taken.
    if (h.request != buffer->request || h.totalLen != buffer->totalLen ||
        h.startPos != buffer->endPos + 1) {
        // This also refuses repeated and skipped segments: once bytes 0 to 1959 are in, only a
        // startPos of 1960 is taken.
        traceDrop("segment does not continue the message", h);
        return 1;
    }
    buffer->flags = h.flags;
    if (h.endPos < h.startPos) {
        // An empty payload has endPos -1; nothing else is empty.
        if (h.totalLen != 0 || h.startPos != 0 || h.endPos != -1) {
            traceDrop("empty segment inside a payload", h);
            return 1;
        }
        // Nothing is copied, as the buffer of an empty payload has no data pointer.
        buffer->endPos = h.endPos;
        return 0;
    }
    // Worked out in 64 bits because endPos has not been checked yet: 0 to 2147483647 gives
    // 2147483648, which does not fit an int32_t. For 1960 to 1999 the count is 40, so the message
    // must have at least 60 bytes.
    const int64_t count = static_cast<int64_t>(h.endPos) - h.startPos + 1;
    if (h.startPos < 0 || h.endPos >= h.totalLen ||
        count > static_cast<int64_t>(segment->gs_length) - kSegmentHeader) {
        traceDrop(
            "Internal error: receiver buffer is not sufficient to hold the newly received data "
            "segment.",
            h);
        return 1;
    }
    std::memcpy(buffer->data + h.startPos, segment->gs_message + kSegmentHeader,
                static_cast<size_t>(count));
    // Moved on only after the copy. The payload is complete when endPos equals totalLen - 1, which
    // holds for an empty one too, at -1.
    buffer->endPos = h.endPos;
    return 0;
}

void freeMessageBuffer(groupMessage_receive_t* buffer) {
    if (buffer == nullptr) return;
    // free accepts null, so a buffer without a payload needs no special case.
    free(buffer->data);
    free(buffer);
}

void packState(uint64_t value, char* buffer, int* length) {
    // The caller's buffer must have room for 8 bytes; no size is checked here.
    qv::put_be64(buffer, value);
    *length = 8;
}

int unpackState(const char* buffer, int length, uint64_t* value) {
    *value = 0;
    if (buffer == nullptr || length < 8) return -1;
    // The length alone marks this form, which has no format word.
    if (length == 8) {
        *value = qv::get_be64(buffer);
        return 1;
    }
    const int format = static_cast<int>(qv::get_be32(buffer));
    // With 9 to 11 bytes the format word is still returned, but the value stays 0 because bytes 4
    // to 11 are not all there.
    if ((format == 1 || format == 2) && length >= 12) *value = qv::get_be64(buffer + 4);
    return format;
}

const char* msg_request_name(uint32_t request) {
    // The code is the index, so the table must keep the order of GroupMessageRequest: 4 gives
    // StopNodeRequest. Codes from 11 up fall through to the text below.
    if (request < sizeof kRequestNames / sizeof kRequestNames[0]) return kRequestNames[request];
    // One buffer for each thread: the returned text lasts until the same thread asks for another
    // unknown code.
    thread_local char text[48];
    std::snprintf(text, sizeof text, "Unknown message request [%d]", static_cast<int>(request));
    return text;
}
