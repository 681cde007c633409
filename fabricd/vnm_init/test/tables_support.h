// What the shared-table tests have in common: fresh CEC locations and the
// text an action appends to the initialisation log.
#pragma once

#include <functional>
#include <string>

#include "fabric_fixture.h"
#include "init_util.h"
#include "qv/locid.h"
#include "qvtest/testsupport.h"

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

// Whole text, line ends included.
inline std::string written_by(const std::function<void()>& f) {
    initLog.flush();
    size_t before = qvtest::slurp(INIT_LOG_PATH).size();
    f();
    initLog.flush();
    return qvtest::slurp(INIT_LOG_PATH).substr(before);
}

}  // namespace tables_test
