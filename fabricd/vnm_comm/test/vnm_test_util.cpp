/*
 * Gives the runtime's tests a view of the daemon log, ready-made messages and a way to empty
 * queues. Log reads go through whole_log, which writes out held lines first, and LogTail cuts the
 * text at a remembered byte offset. drain_queue polls with a zero time-out until the queue gives
 * nothing more.
 */
#include "vnm_test_util.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"
#include "vnm/vnm_task.h"

namespace {
// The log holds its lines: what this process wrote is written out first.
std::string whole_log() {
    VNM_Glob::logfile.writeHeld();
    return qvtest::slurp(VNM_Glob::LOG_PATH);
}
}  // namespace

bool threads_ended(VNM_Task& task) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += PATIENCE.count();
    return task.join_until(deadline) == 0;
}

LogTail::LogTail() : from(whole_log().size()) {}

void LogTail::mark() { from = whole_log().size(); }

std::string LogTail::text() const {
    std::string all = whole_log();
    // A log now shorter than the remembered offset, 100 bytes against 500 for example, is returned
    // whole, as substr would throw for a start past the end.
    return from <= all.size() ? all.substr(from) : all;
}

std::vector<std::string> LogTail::lines() const { return qvtest::lines_of(text()); }

std::string without_stamp(const std::string& line) {
    static const std::regex stamp(R"(^(LOG: |ERROR: |FATAL: |XFER: ===== )\d\d:\d\d:\d\d )");
    return std::regex_replace(line, stamp, "$1");
}

MSG* make_msg(uint8_t type, unsigned frame, unsigned cage, int tid, uint32_t seq, long life,
              uint8_t qid) {
    MSG* m = new MSG;
    m->hw.msgtype = type;
    m->hw.loc.frame = frame & 0xFFF;
    m->hw.loc.uid = cage & 0xFF;
    m->hw.seqnum = seq;
    m->hw.id = qid;
    m->tid = tid;
    m->life.tv_sec = life;
    return m;
}

std::vector<std::unique_ptr<MSG>> drain_queue(int q) {
    std::vector<std::unique_ptr<MSG>> all;
    timeval zero{0, 0};
    MSG* m = nullptr;
    while (MSGtbl::msgtbl[q].GetMsg(m, &zero) == 0 && m != nullptr) {
        all.emplace_back(m);
        m = nullptr;
    }
    return all;
}
