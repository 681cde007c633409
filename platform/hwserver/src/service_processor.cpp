// The CECs' service processors as the switch manager's bring-up meets them:
// system and link information, the table store with its download window,
// the adapters' SCOM registers, the IPL and the small requests.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hwsim/simulator.h"
#include "hwsim/vpd_images.h"

namespace hwsim {

namespace {

// Device numbers the service processor uses for adapter chips 0 to 7.
constexpr uint32_t kChipToDev[8] = {2, 3, 6, 7, 8, 9, 12, 13};
int dev_to_chip(uint32_t dev) {
    for (int c = 0; c < 8; ++c)
        if (kChipToDev[c] == dev) return c;
    return -1;
}
uint32_t dev_bit(unsigned chip) { return 0x80000000u >> kChipToDev[chip]; }

// Service-processor statuses the model gives.
constexpr uint8_t kNoSuchObject = 2;
constexpr uint8_t kBadData = 3;
constexpr uint8_t kBadSequence = 4;
constexpr uint8_t kOutsideWindow = 17;
constexpr uint8_t kInWindow = 18;

// System information: bits of the state byte.
constexpr uint8_t kAdaptersReady = 0x80, kPastWindow = 0x40, kTableAccess = 0x20;

// Commands by (command, resource, opcode).
constexpr uint32_t key(uint32_t command, uint32_t resource, uint32_t opcode) {
    return command << 16 | resource << 8 | opcode;
}
constexpr uint32_t kSysInfo = key(1, 1, 0x50);
constexpr uint32_t kLinkInfo = key(1, 7, 0x18);
constexpr uint32_t kBeginDownload = key(1, 7, 0x51);
constexpr uint32_t kEndDownload = key(1, 7, 0x52);
constexpr uint32_t kOpenRead = key(1, 8, 0x1B);
constexpr uint32_t kOpenWrite = key(1, 8, 0x1C);
constexpr uint32_t kReadTable = key(1, 8, 0x19);
constexpr uint32_t kWriteTable = key(6, 8, 0x19);
constexpr uint32_t kCloseTable = key(6, 8, 0x1B);
constexpr uint32_t kScom = key(1, 1, 0x28);
constexpr uint32_t kSetIplDelay = key(2, 1, 0x47);
constexpr uint32_t kClearNote = key(2, 1, 0x17);
constexpr uint32_t kTraceLog = key(1, 1, 0x40);
constexpr uint32_t kSmaVpd = key(1, 7, 0x24);
constexpr uint32_t kVerifyLinkData = key(6, 7, 0x53);

// Data bytes a large reply holds behind the 8-byte command head.
constexpr size_t kLargeData = 1400;
// Table transfer modes: open for write, open clearing the window; the
// close that commits.
constexpr uint8_t kModeWrite = 0x81, kModeClear = 0xC1, kCloseCommit = 1;
// Further open modes the route downloads use: changes of a few words and
// refreshes from flash (0x82), route changes committed as a batch (2).
constexpr uint8_t kModeDelta = 0x82, kModeCommit = 2;
bool write_mode(uint8_t mode) {
    return mode == kModeWrite || mode == kModeClear || mode == kModeDelta || mode == kModeCommit;
}
// A table read answers at most this many bytes.
constexpr size_t kReadMax = kLargeData - 12;

// Link status words: top byte 0 while the link is timing.
constexpr uint32_t kLinkTiming = 0, kLinkDown = 0xFF000000u;
constexpr uint64_t kPortBits = 33;  // the neighbour's port in a MAC status word

// The microcode table's level text.
constexpr size_t kUcodeLevelAt = 8, kUcodeLevelLen = 8;
std::string bounded(const std::vector<uint8_t>& t, size_t at, size_t len) {
    std::string s;
    for (size_t i = at; i < at + len && i < t.size() && t[i] != 0; ++i) s += char(t[i]);
    return s;
}

// The adapter init table: entries from byte 32 on.
constexpr size_t kInitTableHead = 32, kEntry = 32;

// The canned adapter trace: a 32-byte head and 8 entries of 16 bytes.
constexpr size_t kTraceHead = 32, kTraceEntries = 8, kTraceEntry = 16;
// What a cut trace keeps of its data (less than it announces).
constexpr size_t kShortTraceData = 2 + kTraceHead + 4;

uint16_t be16_at(const std::vector<uint8_t>& v, size_t at) {
    return at + 2 <= v.size() ? static_cast<uint16_t>(v[at] << 8 | v[at + 1]) : 0;
}
uint32_t be32_at(const std::vector<uint8_t>& v, size_t at) {
    return at + 4 <= v.size() ? get_be32(v, at) : 0;
}
uint64_t be64_at(const std::vector<uint8_t>& v, size_t at) {
    return uint64_t(be32_at(v, at)) << 32 | be32_at(v, at + 4);
}

// One SCOM command entry (32 bytes, big-endian): valid, command, a
// reserved byte, chip-select mode, chip select (the device number),
// register address, a reserved word, value, mask.
struct ScomEntry {
    uint8_t valid = 0, cmd = 0;
    uint32_t dev = 0, addr = 0;
    uint64_t value = 0, mask = 0;
};
constexpr uint8_t kScomRead = 0, kScomWrite = 1, kScomModify = 2;

ScomEntry scom_entry(const std::vector<uint8_t>& v, size_t at) {
    ScomEntry e;
    e.valid = v[at];
    e.cmd = v[at + 1];
    e.dev = be32_at(v, at + 4);
    e.addr = be32_at(v, at + 8);
    e.value = be64_at(v, at + 16);
    e.mask = be64_at(v, at + 24);
    return e;
}

// The register an entry addresses, or null when its adapter or register is
// not there.
uint64_t* scom_target(Csp& c, const ScomEntry& e) {
    const int chip = dev_to_chip(e.dev);
    Adapter* a = chip < 0 ? nullptr : c.adapter(static_cast<unsigned>(chip));
    if (a == nullptr || !adapter_register_known(e.addr)) return nullptr;
    return &a->regs[e.addr];
}

// Applies a read, write or read-modify-write; returns the register after.
uint64_t scom_apply(uint64_t& reg, const ScomEntry& e) {
    if (e.cmd == kScomWrite) reg = e.value;
    if (e.cmd == kScomModify) reg = (reg & ~e.mask) | (e.value & e.mask);
    return reg;
}

}  // namespace

void Simulator::set_time_scale(double scale) {
    std::lock_guard<std::mutex> g(mu_);
    time_scale_ = scale > 0 ? scale : 1.0;
}

bool Simulator::window_open(Csp& c) {
    if (c.window_open && now_ms() >= c.window_deadline_ms) c.window_open = false;
    return c.window_open;
}

void Simulator::expire_windows() {
    for (Csp& c : scn_.csps) window_open(c);
}

int64_t Simulator::next_window_deadline() {
    int64_t next = -1;
    for (const Csp& c : scn_.csps)
        if (c.window_open && (next < 0 || c.window_deadline_ms < next)) next = c.window_deadline_ms;
    return next;
}

// The far-end location a switch chip reads of an adapter: before the CEC
// has IPLed only its type and chip (the adapter has no location yet), then
// the location its MAC 0 configuration holds.
uint32_t Simulator::adapter_far_location(const CableEnd& e) {
    const Csp* c = scn_.csp_by_vport(e.frame);
    const Adapter* a = c ? c->adapter(e.chip) : nullptr;
    if (c != nullptr && a != nullptr && c->state == CspState::Past) {
        auto it = a->regs.find(0x23000);
        if (it != a->regs.end()) return static_cast<uint32_t>(it->second >> 20);
    }
    return uint32_t(1) << 24 | e.chip;  // type SMA, frame 0
}

// Present and functional masks by device number, then one 72-byte record
// per functional adapter in device order: device, chip id, MAC 0
// configuration A and B and status, the same of MAC 1, the two link
// statuses, the physical id and a pad word.
std::vector<uint8_t> Simulator::link_info(Csp& c) {
    std::vector<uint8_t> data;
    uint32_t present = 0, functional = 0;
    std::vector<Adapter*> live;
    for (auto& a : c.adapters) {
        present |= dev_bit(a.chip);
        if (a.functional) {
            functional |= dev_bit(a.chip);
            live.push_back(&a);
        }
    }
    put_be32(data, 0, present);
    put_be32(data, 4, functional);
    std::sort(live.begin(), live.end(),
              [](const Adapter* x, const Adapter* y) { return x->chip < y->chip; });
    for (Adapter* a : live) {
        uint64_t mac0a = 0, mac0status = 0, mac1a = 0, mac1status = 0;
        uint32_t link0 = 0, link1 = 0, physid = 0;
        if (scn_.adapter_cabled(c, a->chip)) {
            // Port 0: the switch port at the cable's far end.
            CableEnd self{true, c.vport, 0, a->chip, 0}, sw, back;
            link0 = kLinkDown;
            if (scn_.far_end(self, sw) && link_up(sw, back)) {
                Bpa* bpa = nullptr;
                SwitchBoard* sb = scn_.board_at(sw.frame, sw.cage, &bpa);
                mac0status = uint64_t(sw.port & 7) << kPortBits |
                             read_register(sw.frame, *sb, sw.chip, 0x34);
                link0 = kLinkTiming;
            }
            // Port 1: the partner adapter on the board.
            link1 = kLinkDown;
            if (Scenario::partner_present(c, a->chip)) {
                mac1status = uint64_t(1) << kPortBits | Scenario::adapter_location(c, a->chip ^ 1u);
                link1 = kLinkTiming;
            }
            mac0a = a->regs[0x23000];
            mac1a = a->regs[0x23030];
            // The physical-id register's top 16 bits: network and endpoint id.
            physid = static_cast<uint32_t>(a->regs[0x2B000] >> 32) & 0xFFFF0000u;
        }
        const size_t at = data.size();
        put_be32(data, at, kChipToDev[a->chip]);
        put_be32(data, at + 4, a->chipid);
        put_be64(data, at + 8, a->mac0a.value_or(mac0a));
        put_be64(data, at + 16, a->mac0b.value_or(0));
        put_be64(data, at + 24, a->mac0status.value_or(mac0status));
        put_be64(data, at + 32, a->mac1a.value_or(mac1a));
        put_be64(data, at + 40, a->mac1b.value_or(0));
        put_be64(data, at + 48, a->mac1status.value_or(mac1status));
        put_be32(data, at + 56, a->link0status.value_or(link0));
        put_be32(data, at + 60, a->link1status.value_or(link1));
        put_be32(data, at + 64, a->physid.value_or(physid));
        put_be32(data, at + 68, 0);
    }
    return data;
}

// Begin download: a 16-bit time-out in seconds (in a 32-bit word).  Opens
// the window (0), or restarts the time-out of an open one and says so (18).
uint8_t Simulator::begin_download(Csp& c, const std::vector<uint8_t>& in) {
    if (c.state == CspState::Locked) return kBadSequence;
    const bool was_open = window_open(c);
    c.window_timeout_s = static_cast<uint16_t>(be32_at(in, 0));
    c.window_open = true;
    c.window_deadline_ms =
        now_ms() + static_cast<int64_t>(c.window_timeout_s * 1000.0 * time_scale_);
    return was_open ? kInWindow : 0;
}

// Open for read (table id): answers the id and the table's size.
uint8_t Simulator::table_open_read(Csp& c, const std::vector<uint8_t>& in,
                                   std::vector<uint8_t>& data) {
    const uint32_t asked = be32_at(in, 0), id = stored_table(asked);
    if (!c.tables.count(id)) return kNoSuchObject;
    if (c.state == CspState::Locked) return kBadSequence;
    c.transfers[{current_client_, id}] = TableTransfer{};
    put_be32(data, 0, asked);
    put_be32(data, 4, static_cast<uint32_t>(c.tables[id].size()));
    return 0;
}

// Open for write (table id, offset, size, mode): a window of the table,
// cleared by mode 0xC1.  Only inside an open download window.
uint8_t Simulator::table_open_write(Csp& c, const std::vector<uint8_t>& in,
                                    std::vector<uint8_t>& data) {
    const uint32_t asked = be32_at(in, 0), id = stored_table(asked);
    const uint32_t offset = be32_at(in, 4), size = be32_at(in, 8);
    const uint8_t mode = in.size() > 12 ? in[12] : 0;
    if (!c.tables.count(id)) return kNoSuchObject;
    if (c.state == CspState::Locked) return kBadSequence;
    if (!window_open(c)) return kOutsideWindow;
    const auto& t = c.tables[id];
    if (!write_mode(mode) || offset > t.size() || size > t.size() - offset) return kBadData;
    // A microcode image replaces the whole table at once.
    if (id == kTableUcode && (mode != kModeClear || offset != 0 || size != t.size()))
        return kBadData;
    TableTransfer x;
    x.write = true;
    x.offset = offset;
    if (mode == kModeClear)
        x.staged.assign(size, 0);
    else
        x.staged.assign(t.begin() + offset, t.begin() + offset + size);
    c.transfers[{current_client_, id}] = std::move(x);
    put_be32(data, 0, asked);
    put_be32(data, 4, offset);
    return 0;
}

// Read (table id, offset in the table, count): id, offset, the count read
// (cut at the table's end) and the bytes.
uint8_t Simulator::table_read(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data) {
    const uint32_t asked = be32_at(in, 0), id = stored_table(asked);
    const uint32_t offset = be32_at(in, 4), count = be32_at(in, 8);
    auto x = c.transfers.find({current_client_, id});
    if (x == c.transfers.end()) return kBadSequence;
    const auto& t = c.tables[id];
    if (offset > t.size()) return kBadData;
    const size_t n = std::min<size_t>({count, t.size() - offset, kReadMax});
    put_be32(data, 0, asked);
    put_be32(data, 4, offset);
    put_be32(data, 8, static_cast<uint32_t>(n));
    data.insert(data.end(), t.begin() + offset, t.begin() + offset + static_cast<long>(n));
    return 0;
}

// Write (table id, offset in the opened window, count, bytes): into the
// window; the close commits it.  Only inside an open download window.
uint8_t Simulator::table_write(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data) {
    const uint32_t asked = be32_at(in, 0), id = stored_table(asked);
    const uint32_t offset = be32_at(in, 4), count = be32_at(in, 8);
    if (!window_open(c)) return kOutsideWindow;
    auto x = c.transfers.find({current_client_, id});
    if (x == c.transfers.end() || !x->second.write) return kBadSequence;
    auto& w = x->second.staged;
    if (offset > w.size() || count > w.size() - offset || in.size() < 12 + size_t(count))
        return kBadData;
    std::copy(in.begin() + 12, in.begin() + 12 + count, w.begin() + offset);
    put_be32(data, 0, asked);
    return 0;
}

// Close (table id, mode): mode 1 commits a write window (inside an open
// download window only); any other mode, 0x80 after reading, drops it.
uint8_t Simulator::table_close(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data) {
    const uint32_t asked = be32_at(in, 0), id = stored_table(asked);
    const uint8_t mode = in.size() > 4 ? in[4] : 0;
    auto x = c.transfers.find({current_client_, id});
    if (x == c.transfers.end()) return kBadSequence;
    TableTransfer t = std::move(x->second);
    c.transfers.erase(x);
    if (t.write && mode == kCloseCommit) {
        if (!window_open(c)) return kOutsideWindow;
        std::copy(t.staged.begin(), t.staged.end(), c.tables[id].begin() + t.offset);
        // A new image brings its level: the adapters report it from now on.
        if (id == kTableUcode) c.ucode = bounded(c.tables[id], kUcodeLevelAt, kUcodeLevelLen);
    }
    put_be32(data, 0, asked);
    data.push_back(mode);  // disposition
    data.push_back(0);     // extended error code
    return 0;
}

// A list of SCOM entries (count, 2 pad bytes, entries): every valid entry
// is checked first, then applied in order.  The answer: the count, the
// request's entries, then the result entries (the value the register holds
// after the entry).
uint8_t Simulator::scom(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data) {
    const size_t n = be16_at(in, 0);
    if (n == 0 || in.size() < 4 + kEntry * n || 4 + 2 * kEntry * n > kLargeData) return kBadData;
    for (size_t i = 0; i < n; ++i) {
        const ScomEntry e = scom_entry(in, 4 + kEntry * i);
        if (e.valid && (e.cmd > kScomModify || scom_target(c, e) == nullptr)) return kBadData;
    }
    data.assign(in.begin(), in.begin() + static_cast<long>(4 + kEntry * n));
    for (size_t i = 0; i < n; ++i) {
        const size_t at = 4 + kEntry * i;
        std::vector<uint8_t> result(in.begin() + static_cast<long>(at),
                                    in.begin() + static_cast<long>(at + kEntry));
        const ScomEntry e = scom_entry(in, at);
        if (e.valid) {
            uint64_t& reg = *scom_target(c, e);
            if (!sma_scom(c, static_cast<unsigned>(dev_to_chip(e.dev)), e.cmd, e.addr, e.value,
                          e.mask, reg))
                scom_apply(reg, e);
            put_be64(result, 16, reg);
        }
        data.insert(data.end(), result.begin(), result.end());
    }
    return 0;
}

// Requests a test script can send that no other part of the simulator
// answers: status 0 and a fixed payload (listed in the README).
static bool fixed_answer(uint32_t cmd, const std::vector<uint8_t>& in, std::vector<uint8_t>& data) {
    auto echo = [&](size_t n) {
        data.assign(in.begin(), in.begin() + static_cast<long>(std::min(n, in.size())));
        data.resize(n, 0);
    };
    switch (cmd) {
        case key(1, 7, 0x28):  // manager information
            data = {0, 0, 0, 1, 0, 0, 0, 0};
            return true;
        case key(1, 8, 0x1D):  // table size: the file id, then 4096
            echo(4);
            data.insert(data.end(), {0, 0, 0x10, 0});
            return true;
        case key(1, 1, 0x17):  // notification status
            data.assign(8, 0);
            return true;
        case key(1, 7, 0x1A):  // receive a service packet: the adapter words, 32 zero bytes
            echo(8);
            data.resize(40, 0);
            return true;
        case key(6, 7, 0x1A):  // send a service packet
        case key(2, 7, 0x25):  // verify link
            echo(8);
            return true;
        case key(1, 1, 0x1A):  // time of day: 2026-12-18 12:00:00
            data = {0x07, 0xEA, 12, 18, 12, 0, 0};
            return true;
        default:
            return false;
    }
}

bool Simulator::answer_sp(Csp& c, uint32_t cmd, const std::vector<uint8_t>& in, uint8_t& status,
                          std::vector<uint8_t>& data) {
    status = 0;
    if (answer_sma(c, cmd, in, status, data)) return true;
    switch (cmd) {
        case kSysInfo: {
            // The request's 8 bytes, the state byte at 8, the ready mask at 12.
            data.assign(in.begin(), in.begin() + std::min<long>(8, static_cast<long>(in.size())));
            data.resize(16, 0);
            static constexpr uint8_t kStateBits[] = {0, kAdaptersReady | kTableAccess,
                                                     kAdaptersReady | kTableAccess | kPastWindow,
                                                     kAdaptersReady};
            data[8] = kStateBits[static_cast<int>(c.state)];
            uint32_t ready = 0;
            if (c.state == CspState::Past)
                for (const auto& a : c.adapters)
                    if (a.functional) ready |= dev_bit(a.chip);
            put_be32(data, 12, ready);
            return true;
        }
        case kLinkInfo:
            data = link_info(c);
            return true;
        case kSmaVpd: {
            // Adapter words (1, 0, 0, 0, device); an adapter not present
            // has no VPD to give.
            const int chip = in.size() >= 8 ? dev_to_chip(be32_at(in, 4)) : -1;
            if (chip < 0 || c.adapter(unsigned(chip)) == nullptr) {
                status = kNoSuchObject;
                return true;
            }
            data = adapter_vpd_image(c.frame, c.serial, unsigned(chip));
            return true;
        }
        case kBeginDownload:
            status = begin_download(c, in);
            return true;
        case kEndDownload:
            c.window_open = false;
            return true;
        case kOpenRead:
            status = table_open_read(c, in, data);
            return true;
        case kOpenWrite:
            status = table_open_write(c, in, data);
            return true;
        case kReadTable:
            status = table_read(c, in, data);
            return true;
        case kWriteTable:
            status = table_write(c, in, data);
            return true;
        case kCloseTable:
            status = table_close(c, in, data);
            return true;
        case kScom:
            status = scom(c, in, data);
            return true;
        case kSetIplDelay:
            c.ipl_delay = in.empty() ? 0 : in[0];
            return true;
        case kClearNote:
            c.notes_cleared.push_back(be16_at(in, 0));
            return true;
        case kVerifyLinkData:
            status = verify_link_data(in, data);
            return true;
        case kTraceLog: {
            // Its size, then the head and the entries.
            const size_t size = kTraceHead + kTraceEntries * kTraceEntry;
            put_be16(data, 0, static_cast<uint16_t>(size));
            const char head[] = "HCA TRACE";
            data.insert(data.end(), head, head + sizeof head - 1);
            data.resize(2 + kTraceHead, 0);
            for (size_t i = 0; i < kTraceEntries * kTraceEntry; ++i)
                data.push_back(static_cast<uint8_t>(0x10 * (i / kTraceEntry) + i % kTraceEntry));
            return true;
        }
        default:
            return fixed_answer(cmd, in, data);
    }
}

bool Simulator::is_trace_log(const Packet& req) {
    const auto& p = req.payload;
    return req.hdr.major == kCspCommand && p.size() >= 8 && key(p[5], p[6], p[7]) == kTraceLog;
}

int64_t Simulator::table_of(const Packet& req) {
    const auto& p = req.payload;
    if (req.hdr.major != kCspCommand || p.size() < 12) return -1;
    const uint32_t k = key(p[5], p[6], p[7]);
    if (k != kOpenRead && k != kOpenWrite && k != kReadTable && k != kWriteTable &&
        k != kCloseTable)
        return -1;
    return be32_at(p, 8);
}

bool Simulator::is_mirrored(const Packet& req) {
    const auto& p = req.payload;
    if (req.hdr.major != kCspCommand || p.size() < 8) return false;
    const uint32_t k = key(p[5], p[6], p[7]);
    return table_of(req) >= 0 || k == kBeginDownload || k == kEndDownload || k == kScom;
}

void Simulator::cut_trace(Packet& reply) {
    if (reply.payload.size() > 8 + kShortTraceData) reply.payload.resize(8 + kShortTraceData);
}

bool Simulator::do_ipl(uint32_t vport) {
    Csp* c = scn_.csp_by_vport(vport);
    if (c == nullptr) return false;
    c->state = CspState::Past;
    // The service processor initialises the adapters from their init table.
    const auto& t = c->tables[kTableAdapterInit];
    for (size_t at = kInitTableHead; at + kEntry <= t.size(); at += kEntry) {
        const ScomEntry e = scom_entry(t, at);
        if (e.valid != 1 || e.cmd > kScomModify) continue;
        if (uint64_t* reg = scom_target(*c, e)) scom_apply(*reg, e);
    }
    return do_alert(vport, 7, 0);
}

std::string Simulator::window_report(Csp& c) {
    char buf[160];
    if (window_open(c))
        snprintf(buf, sizeof buf, "window open left=%lld timeout=%u state=%s\n",
                 static_cast<long long>(c.window_deadline_ms - now_ms()), c.window_timeout_s,
                 csp_state_name(c.state));
    else
        snprintf(buf, sizeof buf, "window closed state=%s\n", csp_state_name(c.state));
    std::string out = buf;
    snprintf(buf, sizeof buf, "ipldelay %d\n", c.ipl_delay);
    out += buf;
    for (uint16_t s : c.notes_cleared) out += "cleared " + std::to_string(s) + "\n";
    return out;
}

// Table bytes, 32 a line behind their offset.
std::string Simulator::table_report(Csp& c, uint32_t id, uint32_t offset, uint32_t len) {
    auto it = c.tables.find(id);
    if (it == c.tables.end()) return "";
    const auto& t = it->second;
    if (offset > t.size()) return "";
    const size_t end = offset + std::min<size_t>(len, t.size() - offset);
    std::string out;
    char buf[24];
    for (size_t at = offset; at < end; at += 32) {
        snprintf(buf, sizeof buf, "%06zx ", at);
        out += buf + hex(t.data() + at, std::min<size_t>(32, end - at)) + "\n";
    }
    return out.empty() ? "\n" : out;
}

std::string Simulator::scom_report(Csp& c, unsigned chip) {
    const Adapter* a = c.adapter(chip);
    if (a == nullptr) return "";
    std::string out = "adapter " + std::to_string(chip);
    char buf[48];
    for (const auto& [addr, v] : a->regs) {
        snprintf(buf, sizeof buf, " %x=%016llx", addr, static_cast<unsigned long long>(v));
        out += buf;
    }
    return out + "\n";
}

bool Simulator::ipl(uint32_t vport) {
    std::lock_guard<std::mutex> g(mu_);
    return do_ipl(vport);
}

bool Simulator::csp_table(uint32_t vport, uint32_t id, std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mu_);
    Csp* c = scn_.csp_by_vport(vport);
    if (c == nullptr || !c->tables.count(id)) return false;
    bytes = c->tables[id];
    return true;
}

bool Simulator::csp_ucode(uint32_t vport, std::string& level) {
    std::lock_guard<std::mutex> g(mu_);
    Csp* c = scn_.csp_by_vport(vport);
    if (c == nullptr) return false;
    level = c->ucode;
    return true;
}

bool Simulator::csp_window(uint32_t vport, WindowView& w) {
    std::lock_guard<std::mutex> g(mu_);
    Csp* c = scn_.csp_by_vport(vport);
    if (c == nullptr) return false;
    w.open = window_open(*c);
    w.left_ms = w.open ? c->window_deadline_ms - now_ms() : 0;
    w.timeout_s = c->window_timeout_s;
    return true;
}

bool Simulator::adapter_register(uint32_t vport, unsigned chip, uint32_t addr, uint64_t& value) {
    std::lock_guard<std::mutex> g(mu_);
    Csp* c = scn_.csp_by_vport(vport);
    Adapter* a = c ? c->adapter(chip) : nullptr;
    if (a == nullptr) return false;
    auto it = a->regs.find(addr);
    value = it == a->regs.end() ? 0 : it->second;
    return true;
}

}  // namespace hwsim
