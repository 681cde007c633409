#include "vnm_test_util.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"
#include "vnm/vnm_task.h"

namespace {
std::string whole_log() {
    std::ifstream in(VNM_Glob::LOG_PATH);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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
    return from <= all.size() ? all.substr(from) : all;
}

std::vector<std::string> LogTail::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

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
