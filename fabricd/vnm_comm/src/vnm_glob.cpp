#include "vnm/vnm_glob.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "vnm/msgs.h"
#include "vnm/xfer_pkt.h"
#include "vnm_texts.h"

namespace t = vnm_text;

namespace {

// The daemon log's path, or an empty one (the log stays closed) when the
// program's claim was refused.
const char* log_path_at_start() {
    if (vnm_claim_before_log != nullptr && !vnm_claim_before_log()) return "";
    return VNM_Glob::LOG_PATH;
}

// The trace connection is one socket shared by every thread, so records are
// sent one at a time; this lock is taken after `lock` is released, so a slow
// trace daemon delays only the threads that trace, never the log.
std::mutex trace_send_lock;

}  // namespace

// Constructed in this order before main; the log file opens (and moves the
// previous run's log aside) at once.  The task objects are the daemon's
// (vnm_glob_tasks.cpp in the daemon), so that the runtime needs none of the
// tasks' headers.
uint32_t VNM_Glob::myip = 0;
char VNM_Glob::hostname[64] = "";
std::vector<HsRegisterItem> VNM_Glob::HsRegLst;
Mutex VNM_Glob::reglock;
Mutex VNM_Glob::lock;
Traceit VNM_Glob::tr;
int VNM_Glob::filedes[2] = {-1, -1};
LogFile VNM_Glob::logfile(log_path_at_start());
// Every request and reply writes lines here on the way: they are held and
// written many at a time, not with a system call each.
static const bool comm_log_held = (VNM_Glob::logfile.holdLines(), true);
bool VNM_Glob::traceoption = false;
bool VNM_Glob::frameoption = true;
bool VNM_Glob::commonlyoption = false;
bool VNM_Glob::mpresetoption = false;
bool VNM_Glob::swrecovoption = false;
bool VNM_Glob::cspoption = false;
PymSettings VNM_Glob::pym;
std::atomic<bool> VNM_Glob::isSNM{false};
std::atomic<bool> VNM_Glob::handleNewTopology{true};
std::atomic<const char*> VNM_Glob::stoppedBy{nullptr};

namespace {

// Whether `tr` held its connection after its last record (written under
// trace_send_lock, read without it).
std::atomic<bool> trace_connected{false};

// The local time of day "HH:MM:SS " of a second, as put_time_stamp writes
// it; the text of the last second asked for is kept, since the lines of a
// request and its reply mostly fall in one second.
class StampCache {
  public:
    const std::string& text(time_t secs) {
        if (secs != secs_ || text_.empty()) {
            struct tm lt;
            ::localtime_r(&secs, &lt);
            char buf[16];
            std::strftime(buf, sizeof buf, "%T ", &lt);
            text_ = buf;
            secs_ = secs;
        }
        return text_;
    }

  private:
    time_t secs_ = 0;
    std::string text_;
};

std::string time_stamp() {
    thread_local StampCache now;
    return now.text(::time(nullptr));
}

// Lower-case hexadecimal without leading zeros, as a stream set to hex
// writes an unsigned number.
void put_hex(std::string& out, unsigned long v) { put_hex_field(out, v, 0); }

timeval now_tv() {
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    return tv;
}

// The lines a thread makes while it holds a VNM_Glob::LogAfter.
struct WaitingLines {
    int depth = 0;
    std::vector<std::function<void()>> lines;
};
WaitingLines& waiting_lines() {
    thread_local WaitingLines w;
    return w;
}
// True when the line was kept for later.
template <class F>
bool later(F&& line) {
    WaitingLines& w = waiting_lines();
    if (w.depth == 0) return false;
    w.lines.emplace_back(std::forward<F>(line));
    return true;
}

}  // namespace

VNM_Glob::LogAfter::LogAfter() { ++waiting_lines().depth; }

VNM_Glob::LogAfter::~LogAfter() {
    WaitingLines& w = waiting_lines();
    if (--w.depth > 0) return;
    std::vector<std::function<void()>> lines;
    lines.swap(w.lines);
    for (auto& line : lines) line();
}

// ------------------------------------------------------------------ start-up

int VNM_Glob::startup() {
    Trace(t::STARTUP_SIG);

    char started[32];
    time_t now = ::time(nullptr);
    struct tm lt;
    ::localtime_r(&now, &lt);
    std::strftime(started, sizeof started, "%D %T", &lt);

    logfile.setByteLimit(LOG_BYTE_LIMIT);
    if (!logfile.is_open()) {
        Log(t::LOG_NOT_OPEN);
        return -1;
    }
    Log(std::string(t::LOG_STARTING) + started);

    if (::pipe(filedes) != 0) {
        Err(t::PIPE_FAILED);
        filedes[0] = filedes[1] = -1;
        return -1;
    }

    if (::gethostname(hostname, sizeof hostname) != 0) {
        Err(t::NO_HOSTNAME);
        return -1;
    }
    hostname[sizeof hostname - 1] = '\0';
    Log(hostname);

    std::ifstream config(CONFIG_PATH);
    if (!config.is_open()) {
        Err(t::NO_CONFIG);
    } else {
        std::string line;
        while (std::getline(config, line)) ApplyConfigLine(line);
    }

    Log(std::string(t::VALUES_TIMEOUT) + std::to_string(pym.xfer_timeout) + t::VALUES_BUSY +
        std::to_string(pym.busy_delay));
    return 0;
}

int VNM_Glob::DecStringToInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

void VNM_Glob::ApplyConfigLine(const std::string& line) {
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string key = line.substr(0, eq);
    std::string rest = line.substr(eq + 1);
    std::string value = rest.substr(0, rest.find_first_of(" \t"));
    int n = DecStringToInt(value);
    if (n <= 0) return;
    if (key == t::KEY_APP_TIMEOUT)
        pym.xfer_timeout = n;
    else if (key == t::KEY_MSG_TIMEOUT)
        pym.busy_delay = n;
}

// ------------------------------------------------------------------ registration list

void VNM_Glob::SetHsRegLst(const HW_HDR& hw, const uint8_t* payload) {
    {
        Guard g(reglock);
        HsRegLst.clear();
        // The list holds at most 32 managers; further entries are not taken.
        size_t n = hw.length / HS_REG_ENTRY_SIZE;
        if (n > HS_REG_MAX_ENTRIES) n = HS_REG_MAX_ENTRIES;
        for (size_t i = 0; i < n && payload != nullptr; ++i) {
            const uint8_t* e = payload + i * HS_REG_ENTRY_SIZE;
            HsRegisterItem item;
            item.ip = get_le32(e);
            item.start.tv_sec = static_cast<int32_t>(get_le32(e + 4));
            item.start.tv_usec = static_cast<int32_t>(get_le32(e + 8));
            HsRegLst.push_back(item);
        }
    }
    // Into the log once the list is given back.
    std::ostringstream os;
    Dump(os);
    Guard g(lock);
    logfile << os.str() << std::flush;
    logfile.checkLogSize();
}

void VNM_Glob::SetHsRegLst(HW_MSG* m) { SetHsRegLst(m->hw, m->hs.payload); }

void VNM_Glob::LogXfer(XFER_MSG& x, bool sent) {
    log_xfer(x.hw, x.life, x.payload, sent, __FILE__, __LINE__);
}

void VNM_Glob::GetHsRegLst(std::vector<HsRegisterItem>& out) {
    Guard g(reglock);
    out = HsRegLst;
}

void VNM_Glob::Dump(std::ostream& os) {
    std::vector<HsRegisterItem> list;
    GetHsRegLst(list);
    os << t::DUMP_GLOB << myip << t::DUMP_HOST << hostname << t::DUMP_SNM << (isaSNM() ? 1 : 0)
       << "\n";
    os << t::DUMP_REGLIST << "\n";
    for (size_t i = 0; i < list.size(); ++i) {
        const HsRegisterItem& e = list[i];
        os << t::DUMP_VNM << i << t::DUMP_IP << e.ip << t::DUMP_SECS << e.start.tv_sec
           << t::DUMP_USECS << e.start.tv_usec << "\n";
    }
    os << std::flush;
}

// ------------------------------------------------------------------ logging

// Caller holds `lock`.
void VNM_Glob::write_line(const std::string& line) {
    if (logfile.is_open())
        logfile << line << std::endl;
    else
        std::cerr << line << std::endl;
    if (traceoption) std::cout << line << std::endl;
    logfile.checkLogSize();
}

void VNM_Glob::trace_line(const std::string& text) {
    if (later([text] { trace_line(text); })) return;
    Guard g(lock);
    write_line(t::TRACE_PREFIX + text);
}

void VNM_Glob::log_line(Kind kind, const std::string& text, const char* file, unsigned line,
                        int err) {
    if (later([=] { log_line(kind, text, file, line, err); })) return;
    {
        Guard g(lock);
        std::string out;
        switch (kind) {
            case Kind::Log:
                out = t::LOG_PREFIX + time_stamp() + text;
                break;
            case Kind::Err:
                out = t::ERROR_PREFIX + time_stamp() + text;
                break;
            case Kind::Fatal:
                out = t::FATAL_PREFIX + time_stamp() + t::FATAL_ERRNO + std::strerror(err) +
                      t::FATAL_SEP + text;
                break;
        }
        write_line(out);
    }
    unsigned level = kind == Kind::Log ? COMMENTS : SOFTWARE_ERR;
    trace_record(level, 1, file, t::TRACE_VERSION_TEXT, line, std::string(), text);
}

void VNM_Glob::trace_record(unsigned level, unsigned char type, const char* file,
                            const char* version, unsigned line, std::string data,
                            std::string text) {
    // With no trace daemon to take it (the client pauses after a failed
    // connection attempt), the record would be built only to be dropped.
    if (!trace_connected.load(std::memory_order_relaxed) && Traceit::connect_paused()) return;
    const timeval at = now_tv();
    qv::TableHold::after([=, data = std::move(data), text = std::move(text)] {
        std::lock_guard<std::mutex> tg(trace_send_lock);
        if (!tr.connected() && Traceit::connect_paused()) return;
        struct Mirror {
            ~Mirror() { trace_connected.store(tr.connected(), std::memory_order_relaxed); }
        } mirror;
        // The text travels as the argument of "%s": a percent sign in it stays.
        tr.Trace(level, type, nullptr, loc_id_t{}, 0, TRACE_APPL_NAME, file, version, line,
                 hostname, 0, at, 0, static_cast<unsigned>(data.size()),
                 data.empty() ? nullptr : data.data(), "%s", text.c_str());
    });
}

bool VNM_Glob::LogNoWait(const std::string& text, std::chrono::milliseconds patience) {
    auto end = std::chrono::steady_clock::now() + patience;
    while (lock.try_acquire() != 1) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    write_line(t::LOG_PREFIX + time_stamp() + text);
    lock.release();
    return true;
}

void VNM_Glob::log_xfer(const HW_HDR& hw, const timeval& life, const uint8_t* payload, bool sent,
                        const char* file, unsigned line) {
    // Header and payload as they travel; the payload never exceeds the
    // transfer buffer, so header and payload fit one record.
    uint8_t data[HW_HDR_SIZE + 1448];
    size_t plen = hw.length;
    if (plen > sizeof data - HW_HDR_SIZE) plen = sizeof data - HW_HDR_SIZE;
    if (payload == nullptr) plen = 0;
    // Kept as they are now: the buffer they come from changes.
    if (later([=, bytes = std::vector<uint8_t>(payload, payload + plen)] {
            log_xfer(hw, life, bytes.data(), sent, file, line);
        }))
        return;
    hw.encode(data);
    if (plen > 0) std::memcpy(data + HW_HDR_SIZE, payload, plen);

    // Every request and its reply are dumped on the way, so the text is put
    // together by hand: the stream formatting cost more than the exchange.
    std::string os;
    size_t shown = plen < MSG_DUMP_MAX ? plen : MSG_DUMP_MAX;
    os.reserve(320 + 4 * shown + 2 * (shown / 25));
    os += t::XFER_HEAD;
    os += time_stamp();
    if (isMyIp(hw.ip))
        os += t::XFER_REQUEST;
    else if ((hw.major == 0x80 || hw.major == 0x40) && hw.id <= 8)
        os += t::XFER_BCAST_OK;
    else
        os += t::XFER_BCAST_NO;
    os += sent ? t::XFER_SENT : t::XFER_RECEIVED;
    thread_local StampCache lifetime;
    auto field = [&os](const char* name, unsigned long v) {
        os += name;
        put_hex(os, v);
    };
    field(t::XFER_MSGLINE, hw.start);
    os += " LIFE:";
    os += lifetime.text(life.tv_sec);
    field(" Major:", hw.major);
    field(" Minor:", hw.minor);
    field(", seqnum:", hw.seqnum);
    field(", ip:", hw.ip);
    field("\n\tmsgtype:", hw.msgtype);
    field(", id:", hw.id);
    field(", vport:", hw.vport);
    field(", cage:", hw.cageid);
    field(", length:", hw.length);
    field(" user1 ", hw.user1);
    field(" user2 ", hw.user2);
    os += "\n\tloc_id: ";
    field(" nwk ", unsigned(hw.loc.network));
    field(" plane ", unsigned(hw.loc.plane));
    field(" type ", unsigned(hw.loc.type));
    field(" frame ", unsigned(hw.loc.frame));
    field(" slot ", unsigned(hw.loc.uid));
    field(" chip ", unsigned(hw.loc.chip));
    os += " \n\tpayload:";
    static const char hexdigit[] = "0123456789abcdef";
    for (size_t i = 0; i < shown; ++i) {
        const char byte[4] = {'[', hexdigit[payload[i] >> 4], hexdigit[payload[i] & 0xF], ']'};
        os.append(byte, sizeof byte);
        if (i % 25 == 24) os += "\n\t";
    }
    {
        Guard g(lock);
        write_line(os);
    }
    trace_record(STATUS_REPORT, TRACE_TYPE_HS_PACKET, file, t::TRACE_VERSION_PACKET, line,
                 std::string(reinterpret_cast<const char*>(data), HW_HDR_SIZE + plen),
                 std::string());
}

void VNM_Glob::log_msg(MSG* m, const char* file, unsigned line) {
    uint8_t head[MSG_HEAD_SIZE];
    std::string text;
    auto send = [file, line](const uint8_t* h) {
        trace_record(STATUS_REPORT, 2, file, t::TRACE_VERSION_MSG, line,
                     std::string(reinterpret_cast<const char*>(h), MSG_HEAD_SIZE), std::string());
    };
    {
        Guard g(lock);
        m->encode_head(head);
        // A stream a thread keeps, set back as a new one starts: every reply
        // taken is dumped, and making the stream cost as much as a short dump.
        thread_local std::ostringstream os;
        os.str(std::string());
        os.clear();
        os.flags(std::ios::skipws | std::ios::dec);
        os.fill(' ');
        os.width(0);
        os.precision(6);
        os << t::MSG_PREFIX;
        m->dump(os);
        // The message may belong to another thread once this returns: its
        // dump is made now even when the line waits.
        if (waiting_lines().depth == 0) {
            write_line(os.str());
        } else {
            text = os.str();
        }
    }
    if (text.empty()) {
        send(head);
        return;
    }
    std::vector<uint8_t> h(head, head + MSG_HEAD_SIZE);
    later([text = std::move(text), h = std::move(h), send] {
        {
            Guard g(lock);
            write_line(text);
        }
        send(h.data());
    });
}
