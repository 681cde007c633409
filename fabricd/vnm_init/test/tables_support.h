// What the shared-table tests have in common: fresh CEC locations, the
// requests queued for the hardware and the text an action appends to the
// initialisation log.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fabric_fixture.h"
#include "init_util.h"
#include "qv/locid.h"
#include "qvtest/testsupport.h"
#include "vnm/msg.h"
#include "vnm/msgq.h"

namespace tables_test {

// An adapter location of a CEC.  The tables never drop a row, so every
// test takes frames of its own from freshFrame.
inline loc_id_t cec(unsigned frame, unsigned cage, unsigned chip = 0) {
    return fmtest::loc(frame, cage, chip, SMA);
}

inline unsigned freshFrame() {
    static unsigned next = 100;
    return next++;
}

// The types of the requests the jobs queued for the hardware (or on
// queue `q`), oldest first; the requests are taken off the queue and freed.
inline std::vector<uint8_t> sentTypes(int q = OUTPUT_MSGQ) {
    std::vector<uint8_t> out;
    MSG* m = nullptr;
    timeval none{0, 1000};
    while (MSGtbl::msgtbl[q].GetMsg(m, &none) == 0 && m != nullptr) {
        out.push_back(m->hw.msgtype);
        delete m;
    }
    return out;
}

// Whole text, line ends included.
inline std::string written_by(const std::function<void()>& f) {
    initLog.flush();
    size_t before = qvtest::slurp(INIT_LOG_PATH).size();
    f();
    initLog.flush();
    return qvtest::slurp(INIT_LOG_PATH).substr(before);
}

}  // namespace tables_test
