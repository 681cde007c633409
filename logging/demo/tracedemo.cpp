// A console program tracing through Traceit: sends a few records of each
// kind to jotterd so the demo can show the resulting trace file.
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "jotter/traceit.h"

int main() {
    Traceit tracer;
    timeval now;
    gettimeofday(&now, nullptr);
    loc_id_t board = loc_id_t::from_u32(0);
    board.network = 1;
    board.type = SMA;
    board.frame = 3;
    board.uid = 17;
    board.chip = 2;
    const unsigned char packet[] = {0xAB, 0xAB, 0xAB, 0xAB, 0x40, 0x01, 0x00, 0x1E};

    int rc = tracer.Trace(TRACE_NOTIFY, 0, "7045 SW1", board, 4, "tracedemo", __FILE__, "1.0",
                          __LINE__, nullptr, 0, now, 0, 0, nullptr, "switch board %d up", 17);
    rc |= tracer.Trace(HARDWARE_ERR, TRACE_TYPE_HS_PACKET, nullptr, board, 0, "tracedemo", __FILE__,
                       "1.0", __LINE__, "qvconsole", 0x1a2b3c, now, 0x77, sizeof packet,
                       reinterpret_cast<const char*>(packet), "reply from %s", "hardware server");
    rc |= tracer.Trace(COMMENTS, 0, nullptr, loc_id_t{}, 0, "other app", "demo file.cpp", nullptr,
                       __LINE__, nullptr, 0, now, 0, 0, nullptr, nullptr);
    std::printf("tracedemo: three records sent, rc=%d\n", rc);
    return rc == 0 ? 0 : 1;
}
