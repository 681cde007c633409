// Fuzz target: the segments of a group message from a peer, put together as
// a member of the group does.  The input is cut into provider messages by
// a length byte each; whatever they hold, nothing is read or written
// outside the segment or the receive buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "GroupMessages.h"
#include "cfd_errors.h"

telk_base::CTraceComponent* pTrace = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    groupMessage_receive_t* buffer = nullptr;
    size_t at = 0;
    while (at < size) {
        // Two bytes of length, then that many bytes (at most what is left).
        size_t len = size - at >= 2 ? (size_t(data[at]) << 8 | data[at + 1]) : 0;
        at += size - at >= 2 ? 2 : size - at;
        if (len > size - at) len = size - at;
        std::vector<char> copy(data + at, data + at + len);
        at += len;
        du_di_provider_message_t m{static_cast<int>(copy.size()), copy.data()};
        SegmentHeader h;
        if (!readSegmentHeader(copy.data(), static_cast<int>(copy.size()), &h)) continue;
        if (h.startPos == 0) {
            freeMessageBuffer(buffer);
            buffer = allocateMessageBuffer(&m);
        }
        if (buffer != nullptr && accumulateMessage(buffer, &m) != 0) {
            freeMessageBuffer(buffer);
            buffer = nullptr;
        }
        uint64_t v = 0;
        unpackState(copy.data(), static_cast<int>(copy.size()), &v);
    }
    if (buffer != nullptr && buffer->endPos >= 0) {
        volatile uint8_t sink = buffer->data[buffer->endPos];
        (void)sink;
    }
    freeMessageBuffer(buffer);
    return 0;
}
