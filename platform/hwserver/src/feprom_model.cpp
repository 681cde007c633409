// The FEPROM model of a frame FRU (README.md, "FEPROM model").  A set
// command bit starts its action; the action ends, and the bit clears, the
// FRU's bit delay later.  Nothing runs by itself: each command to the FRU
// first ends the actions that are due, so a model never needs a timer.
#include "feprom_model.h"

#include <algorithm>
#include <cstdio>

namespace hwsim {

namespace {

using namespace feprom_reg;

// Answers register commands for one FRU out of the state kept in its feprom member.
// feprom_register decodes a command, applies its bytes and compares the command bits before and
// after: start() gives a bit that rose a due time, and a bit that fell loses its own. advance()
// passes due bits to complete(), which changes the buffer, copies and counters. A DSP instead
// collects records, and a full pass of them sets its level. feprom_fault sets deviations that
// these steps consult, and feprom_view and feprom_report show the result. The caller supplies the
// time, in milliseconds, with each call.
constexpr FepromBitPlace kBits[kFepromBits] = {
    {kControl, 0x01, "program"},   {kControl, 0x02, "swap"},        {kControl, 0x04, "copy"},
    {kControl, 0x08, "erase"},     {kCommand, 0x01, "stop"},        {kCommand, 0x02, "init"},
    {kCommand, 0x04, "sdesreset"}, {kStatus, 0x01, "copyprogress"}, {kRomBad, 0x01, "badrom"},
};
// The bits whose setting starts an action.
constexpr FepromBit kCommandBits[] = {FepromBit::Program,  FepromBit::Swap, FepromBit::Copy,
                                      FepromBit::Erase,    FepromBit::Stop, FepromBit::Init,
                                      FepromBit::SdesReset};

// The enum value is also the row in kBits and the index into due, stuck and refuse, so the enum
// and the table must keep the same order.
int idx(FepromBit b) { return static_cast<int>(b); }

// Decides byte order: this FRU gives its levels high byte first, the others low byte first.
bool is_bpc(const Fru& f) { return f.cage == 255 && f.id == 0x80; }

// Zeroing the whole range also removes the entry that the sdes fault leaves in byte 1.
void reset_sdes(Fru& f) {
    for (uint32_t i = 0; i < kSdesSize; ++i) f.feprom.regs[kSdes + i] = 0;
    // A DSP reports its longest record in byte 0; the others a count of
    // one: no entries.
    f.feprom.regs[kSdes] = f.kind == FepromKind::Dsp ? f.dsplimit : 1;
}

// Sets the state up on first use. The helpers that take f.feprom directly rely on this having run,
// so an entry point must come through here or through advance() first. A due time of -1 means that
// no action is running.
FepromState& state(Fru& f) {
    FepromState& s = f.feprom;
    if (!s.ready) {
        s.ready = true;
        s.buffer.assign(kSectorBufferSize, 0xFF);
        for (auto& c : s.copies) c.level = static_cast<uint16_t>(f.level);
        s.due.fill(-1);
        reset_sdes(f);
    }
    return s;
}

// The state is not const because looking up an unwritten register inserts it as 0, the value
// read_byte gives for a missing one.
bool bit_set(FepromState& s, FepromBit b) {
    const FepromBitPlace& p = kBits[idx(b)];
    return (s.regs[p.reg] & p.mask) != 0;
}

// Changes one mask and leaves the neighbours, since four command bits share kControl. No action
// starts from here; that takes the comparison in feprom_register.
void set_bit(FepromState& s, FepromBit b, bool on) {
    const FepromBitPlace& p = kBits[idx(b)];
    if (on)
        s.regs[p.reg] = static_cast<uint8_t>(s.regs[p.reg] | p.mask);
    else
        s.regs[p.reg] = static_cast<uint8_t>(s.regs[p.reg] & ~p.mask);
}

bool in_buffer(uint32_t word) {
    return word >= kSectorBuffer && word < kSectorBuffer + kSectorBufferSize;
}

// A programmed copy's level: the first two bytes of its lowest sector, in
// the order the FRU's level registers give them (a BPC most significant
// byte first); an erased copy reads 0xFFFF.
void update_level(const Fru& f, FepromCopy& c) {
    // Set after an erase too, so that feprom_running_level reports the erased 0xFFFF and no longer
    // the FRU's configured level.
    c.programmed = true;
    if (c.sectors.empty() || c.sectors.begin()->second.size() < 2) {
        c.level = 0xFFFF;
        return;
    }
    const auto& b = c.sectors.begin()->second;
    // First bytes 01 23 give 0x0123 on a BPC and 0x2301 on the others.
    c.level = is_bpc(f) ? static_cast<uint16_t>(b[0] << 8 | b[1])
                        : static_cast<uint16_t>(b[0] | b[1] << 8);
}

// The wronglevel fault adds one on the way out, 0x0123 reading as 0x0124, and leaves the stored
// level alone, so switching the fault off restores the answer. A copy neither programmed nor
// erased is exempt.
uint16_t read_level(const Fru& f, const FepromCopy& c) {
    return static_cast<uint16_t>(c.level + (f.feprom.faults.wronglevel && c.programmed ? 1 : 0));
}

// A dual FRU erases and programs the copy it is not running, so the running one stays intact until
// a swap. The other kinds work on copy 0.
int target_copy(const Fru& f) { return f.kind == FepromKind::Dual ? f.feprom.running ^ 1 : 0; }
int other_copy(const Fru& f) { return f.kind == FepromKind::Dual ? f.feprom.running ^ 1 : 0; }

// Levels are worked out on each read from the copies, so a swap shows in both level registers at
// once. A register nobody wrote reads 0.
uint8_t read_byte(Fru& f, uint32_t word) {
    FepromState& s = f.feprom;
    if (in_buffer(word)) return s.buffer[word - kSectorBuffer];
    for (auto [reg, copy] : {std::pair{kThisLevel, s.running}, {kOtherLevel, other_copy(f)}}) {
        if (word != reg && word != reg + 1) continue;
        const uint16_t level = read_level(f, s.copies[copy]);
        // For level 0x0123 a BPC answers 01 at reg and 23 at reg + 1; the others answer 23, then
        // 01.
        const bool high_first = is_bpc(f) ? word == reg : word == reg + 1;
        return static_cast<uint8_t>(high_first ? level >> 8 : level);
    }
    auto it = s.regs.find(word);
    return it == s.regs.end() ? 0 : it->second;
}

void write_byte(Fru& f, uint32_t word, uint8_t v) {
    FepromState& s = f.feprom;
    if (in_buffer(word)) {
        s.buffer[word - kSectorBuffer] = v;
        // The extent is the highest offset written plus one, and it is the length program()
        // stores. One byte written at offset 10 makes it 11, and bytes 0 to 9 go along as they
        // stand.
        s.extent = std::max(s.extent, word - kSectorBuffer + 1);
        return;
    }
    // The level registers are the copies' own: writes do not change them.
    if (word >= kThisLevel && word < kOtherLevel + 2) return;
    s.regs[word] = v;
}

// The lowest register holds the least significant byte, so the loop runs from the top: bytes 00 00
// 01 00 give 0x00010000.
uint32_t program_address(Fru& f) {
    uint32_t a = 0;
    for (int i = 3; i >= 0; --i)
        a = a << 8 | read_byte(f, kProgramAddress + static_cast<uint32_t>(i));
    return a;
}

// The buffered sector into a copy at the program address.
void program(Fru& f, int copy) {
    FepromState& s = f.feprom;
    FepromCopy& c = s.copies[copy];
    // Replaces whatever the copy held at this address, length included. The buffer and its extent
    // stay as they are, so an Init is what makes the next sector start from nothing.
    c.sectors[program_address(f)].assign(s.buffer.begin(), s.buffer.begin() + s.extent);
    update_level(f, c);
    ++s.programs;
    // start() cleared this flag when the action began; a finished program sets it again.
    s.reset_done = true;
    s.stopped = false;
    if (s.faults.sdes != 0) {
        // Byte 0 goes from 1, no entries, to 2, and byte 1 carries the fault's code. Both stay
        // until an SdesReset completes.
        s.regs[kSdes] = 2;
        s.regs[kSdes + 1] = s.faults.sdes;
    }
}

void add_record(Fru& f, const std::vector<uint8_t>& rec) {
    FepromState& s = f.feprom;
    s.records.push_back(rec);
    // The first record of a pass is the image's header: its record count
    // and level.  The FRU runs the new level once the pass is complete.
    if (s.pass_records == 0 && rec.size() >= 7) {
        // Count and level are low byte first: 05 00 in bytes 3 and 4 means five records.
        s.pass_count = static_cast<uint16_t>(rec[3] | rec[4] << 8);
        s.pass_level = static_cast<uint16_t>(rec[5] | rec[6] << 8);
    }
    // The header counts itself, so with a count of 5 the fourth record after it sets the level.
    // Further records are kept but no longer match, until clearing the bad ROM bit restarts the
    // count.
    if (++s.pass_records == s.pass_count) {
        s.copies[0].level = s.pass_level;
        s.copies[0].programmed = true;
    }
}

void complete(Fru& f, FepromBit b) {
    FepromState& s = f.feprom;
    // The due time goes first, or advance() would pick the same bit again without end.
    s.due[idx(b)] = -1;
    set_bit(s, b, false);
    switch (b) {
        case FepromBit::Program:
            program(f, target_copy(f));
            break;
        case FepromBit::Erase: {
            FepromCopy& c = s.copies[target_copy(f)];
            // An erase empties the whole copy, not just the sector at the program address, and
            // update_level then finds no sectors and gives 0xFFFF.
            c.sectors.clear();
            update_level(f, c);
            ++s.erases;
            // The engine sets no program bit for a single FEPROM's first
            // sector: its erase programs the buffered sector too.
            if (f.kind == FepromKind::Single) program(f, 0);
            break;
        }
        case FepromBit::Swap:
            // A FRU with one copy has nothing to exchange, yet the swap is still counted.
            if (f.kind == FepromKind::Dual) s.running ^= 1;
            ++s.swaps;
            break;
        case FepromBit::Copy:
            // Level and programmed flag travel with the sectors, so both level registers agree
            // afterwards.
            if (f.kind == FepromKind::Dual) s.copies[s.running ^ 1] = s.copies[s.running];
            ++s.copy_count;
            // CopyProgress has no due time of its own, so advance() cannot hold it back; its stuck
            // fault has to be checked here.
            if (!s.faults.stuck[idx(FepromBit::CopyProgress)])
                set_bit(s, FepromBit::CopyProgress, false);
            break;
        case FepromBit::Init:
            std::fill(s.buffer.begin(), s.buffer.end(), 0xFF);
            // With the extent at 0, a program before new data stores an empty sector.
            s.extent = 0;
            break;
        case FepromBit::SdesReset:
            reset_sdes(f);
            break;
        // Stop ends up here: start() has already set its flag, and clearing the bit is all that
        // remains.
        default:
            break;
    }
}

// Ends the actions that are due, earliest first.
void advance(Fru& f, int64_t now) {
    // Order matters because a swap changes which copy a later program goes to. On equal times the
    // lower bit number wins, so program and swap set by one command run in that order. A stuck bit
    // is skipped but keeps its due time, and completes once the fault is lifted.
    FepromState& s = state(f);
    for (;;) {
        int next = -1;
        for (int b = 0; b < kFepromBits; ++b)
            if (s.due[b] >= 0 && s.due[b] <= now && !s.faults.stuck[b] &&
                (next < 0 || s.due[b] < s.due[next]))
                next = b;
        if (next < 0) return;
        complete(f, static_cast<FepromBit>(next));
    }
}

void start(Fru& f, FepromBit b, int64_t now) {
    FepromState& s = f.feprom;
    // Set at 1000 with a delay of 500, the bit is due at 1500. With a delay of 0 it is due at once
    // and ends within the same command.
    s.due[idx(b)] = now + f.bitdelay_ms;
    if (b == FepromBit::Copy) set_bit(s, FepromBit::CopyProgress, true);
    if (b == FepromBit::Stop) s.stopped = true;
    if (b == FepromBit::Stop || b == FepromBit::Program || b == FepromBit::Erase)
        s.reset_done = false;
}

std::string hex_of(const std::vector<uint8_t>& v) {
    std::string out;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof b, "%02x", x);
        out += b;
    }
    return out;
}

// Accepts decimal, 0x-hexadecimal and octal, and turns the exceptions for bad or overflowing text
// into false. The value may already have been written when it exceeds max.
bool parse_num(const std::string& s, uint64_t max, uint64_t& v) {
    try {
        size_t used = 0;
        v = std::stoull(s, &used, 0);
        return used == s.size() && v <= max;
    } catch (...) {
        return false;
    }
}

}  // namespace

const FepromBitPlace& feprom_bit(FepromBit b) { return kBits[idx(b)]; }

// Takes the names of all nine bits, the two that start no action included. On an unknown name b is
// left alone.
bool parse_feprom_bit(const std::string& name, FepromBit& b) {
    for (int i = 0; i < kFepromBits; ++i)
        if (name == kBits[i].name) {
            b = static_cast<FepromBit>(i);
            return true;
        }
    return false;
}

const char* feprom_kind_name(FepromKind k) {
    return k == FepromKind::Dual ? "dual" : k == FepromKind::Dsp ? "dsp" : "single";
}

// This is the 64-bit FNV-1a hash; the multiplication is meant to wrap. It gives a report line a
// short fingerprint of a sector or record.
uint64_t feprom_digest(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Byte 3 is the command code and bytes 4 and 5 the address, high byte first; what follows depends
// on the code. The status starts as a bad command, so each early return refuses. Due actions have
// ended by then, even for a malformed command.
RegisterAnswer feprom_register(Fru& f, const std::vector<uint8_t>& cmd, int64_t now) {
    FepromState& s = state(f);
    advance(f, now);
    RegisterAnswer a;
    a.status = kFepromBadCommand;
    if (cmd.size() < 7) return a;
    const uint8_t code = cmd[3];
    const uint32_t addr = static_cast<uint32_t>(cmd[4] << 8 | cmd[5]);
    if (code == 0xFF) {
        // A sector buffer cleared by hand: bytes 6-7 the count.
        if (cmd.size() < 8) return a;
        const uint32_t count = static_cast<uint32_t>(cmd[6] << 8 | cmd[7]);
        // Addresses outside the buffer are passed over. The extent is kept, so a later program
        // still stores the old length, now filled with 0xFF.
        for (uint32_t i = 0; i < count; ++i)
            if (in_buffer(addr + i)) s.buffer[addr + i - kSectorBuffer] = 0xFF;
        ++s.clears;
        a.status = 0;
        return a;
    }
    // The low four bits choose the operation and 0x10 asks for an acknowledgement: 0x14 is
    // operation 4 with one, while 0x34 is refused.
    const uint8_t base = code & 0x0F;
    if ((code & 0xE0) != 0 || base == 0 || base > 7) return a;
    uint32_t count = 0, page = 0;
    // Starting at the end means no data; the operations that write move it forward.
    size_t data_at = cmd.size();
    // 1 sets bits, 2 clears them, 3 reads, 4 writes, 5 sets bits and reads back; 6 and 7 are read
    // and write with a page byte, which moves their data to byte 8.
    switch (base) {
        case 1:
        case 2:
        case 4:
            data_at = 7;
            break;
        case 3:
            count = cmd[6];
            break;
        case 5:
            count = cmd[6];
            data_at = 7;
            break;
        case 6:
        case 7:
            if (cmd.size() < 8) return a;
            count = cmd[6];
            page = cmd[7];
            data_at = base == 7 ? 8 : cmd.size();
            break;
    }
    // The page supplies the bits above 16: page 1 with address 0x2000 is word 0x12000.
    const uint32_t word = page << 16 | addr;
    const std::vector<uint8_t> data(cmd.begin() + static_cast<long>(data_at), cmd.end());
    const uint32_t len = static_cast<uint32_t>(data.size());

    // Refused commands do nothing.
    if (len > 0 && s.faults.refuse_buffer != 0 && word < kSectorBuffer + kSectorBufferSize &&
        word + len > kSectorBuffer) {
        // A write that merely overlaps the buffer is refused whole, before any byte is stored.
        a.status = s.faults.refuse_buffer;
        return a;
    }
    // Operation 2 is left out because its data is an AND mask: a 1 there keeps a bit and does not
    // set it.
    if (base != 2)
        for (int b = 0; b < kFepromBits; ++b) {
            const FepromBitPlace& p = kBits[b];
            if (s.faults.refuse[b] != 0 && p.reg >= word && p.reg < word + len &&
                (data[p.reg - word] & p.mask) != 0) {
                a.status = s.faults.refuse[b];
                return a;
            }
        }

    // Taken before the write because a bit acts when it changes. Writing 1 to a bit that is
    // already set does not restart its action or move its due time.
    std::array<bool, kFepromBits> before{};
    for (int b = 0; b < kFepromBits; ++b) before[b] = bit_set(s, static_cast<FepromBit>(b));
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t old = read_byte(f, word + i);
        // With 0x05 stored, operation 1 and 0x02 give 0x07, and operation 2 and 0xFE give 0x04.
        const uint8_t v = base == 1 || base == 5 ? old | data[i]
                          : base == 2            ? old & data[i]
                                                 : data[i];
        write_byte(f, word + i, static_cast<uint8_t>(v));
    }
    if (f.kind == FepromKind::Dsp && (base == 4 || base == 7) && word == kProgramAddress &&
        len == 4)
        add_record(f, data);
    for (FepromBit b : kCommandBits) {
        const bool now_set = bit_set(s, b);
        if (!before[idx(b)] && now_set) start(f, b, now);
        // Clearing a bit before its time cancels the action, so complete() is not called for it.
        if (before[idx(b)] && !now_set) s.due[idx(b)] = -1;
    }
    // A DSP's bad ROM cleared: a new pass of records begins.
    if (f.kind == FepromKind::Dsp && base == 2 && kRomBad >= word && kRomBad < word + len &&
        !bit_set(s, FepromBit::RomBad))
        s.pass_records = 0;
    // Run again at the same time, so that an action without delay has taken effect before the
    // answer is read.
    advance(f, now);

    a.status = 0;
    if (base == 3 || base == 5 || base == 6) {
        const bool level = word == kThisLevel || word == kOtherLevel;
        // The fault shortens reads that start on the first byte of a level register; a longer read
        // that begins earlier is unaffected.
        if (s.faults.shortlevel && level && count > 1) count = 1;
        for (uint32_t i = 0; i < count; ++i) a.data.push_back(read_byte(f, word + i));
    } else if (code & 0x10) {
        // An acknowledged write or bit command: one byte, the command code.
        a.data.push_back(code);
    }
    return a;
}

// Each true spends one busy answer: a count of 3 gives three and then false. Due actions are not
// ended here.
bool feprom_take_busy(Fru& f) {
    FepromState& s = state(f);
    if (s.faults.busy <= 0) return false;
    --s.faults.busy;
    return true;
}

uint8_t feprom_dsp_record(Fru& f, const std::vector<uint8_t>& record, int64_t now, bool& noreply) {
    FepromState& s = state(f);
    advance(f, now);
    noreply = false;
    if (f.kind != FepromKind::Dsp) return kFepromBadCommand;
    FepromFaults& x = s.faults;
    // The fault first lets dsp_after records through, then applies dsp_times times. With after=2
    // and times=1, records one and two are stored, the third gets the status and is dropped, and
    // the fourth is stored again.
    if (x.dsp_times > 0) {
        if (x.dsp_after > 0) {
            --x.dsp_after;
        } else {
            --x.dsp_times;
            if (!x.dsp_noreply) return x.dsp_status;
            // Here the record is still stored and counted; just the reply is withheld, which the
            // caller learns through noreply.
            noreply = true;
        }
    }
    add_record(f, record);
    return 0;
}

uint32_t feprom_running_level(Fru& f, int64_t now) {
    FepromState& s = state(f);
    advance(f, now);
    const FepromCopy& c = s.copies[s.running];
    // Until a copy has been programmed or erased, the FRU's configured level stands. The stored
    // level is used directly, so the wronglevel fault does not show here.
    return c.programmed ? c.level : f.level;
}

bool feprom_reset_done(Fru& f, int64_t now) {
    // advance() also sets the state up, so reading the member afterwards is valid on a FRU that
    // has had no command.
    advance(f, now);
    return f.feprom.reset_done;
}

// The erases of a single FEPROM count as well, since each one also programs the buffered sector.
unsigned feprom_programs(Fru& f, int64_t now) {
    advance(f, now);
    return f.feprom.programs;
}

FepromView feprom_view(Fru& f, int64_t now) {
    FepromState& s = state(f);
    advance(f, now);
    FepromView v;
    v.kind = f.kind;
    v.erases = s.erases;
    v.programs = s.programs;
    v.swaps = s.swaps;
    v.copies = s.copy_count;
    v.clears = s.clears;
    v.rom_bad = bit_set(s, FepromBit::RomBad);
    v.stopped = s.stopped;
    v.this_level = read_level(f, s.copies[s.running]);
    v.other_level = read_level(f, s.copies[other_copy(f)]);
    // Index 0 is the running copy, whatever its number in the state. Index 1 stays empty for a FRU
    // that is not dual.
    v.sectors[0] = s.copies[s.running].sectors;
    if (f.kind == FepromKind::Dual) v.sectors[1] = s.copies[s.running ^ 1].sectors;
    v.records = s.records;
    for (uint32_t i = 0; i < kSdesSize; ++i) v.sdes.push_back(read_byte(f, kSdes + i));
    return v;
}

std::string feprom_report(Fru& f, int64_t now) {
    const FepromView v = feprom_view(f, now);
    char line[200];
    snprintf(line, sizeof line,
             "feprom kind=%s port=0x%02x level=0x%04x other=0x%04x badrom=%d stopped=%d\n",
             feprom_kind_name(v.kind), fru_port(f), v.this_level, v.other_level, v.rom_bad ? 1 : 0,
             v.stopped ? 1 : 0);
    std::string out = line;
    snprintf(line, sizeof line,
             "counts erases=%u programs=%u swaps=%u copies=%u clears=%u records=%zu\n", v.erases,
             v.programs, v.swaps, v.copies, v.clears, v.records.size());
    out += line;
    // The copy number printed is the view's index, so a swap exchanges the labels of the sectors.
    for (int c = 0; c < 2; ++c)
        for (const auto& [address, bytes] : v.sectors[c]) {
            snprintf(line, sizeof line, "sector copy=%d address=0x%08x bytes=%zu digest=%016llx\n",
                     c, address, bytes.size(),
                     static_cast<unsigned long long>(feprom_digest(bytes)));
            out += line;
        }
    for (size_t i = 0; i < v.records.size(); ++i) {
        snprintf(line, sizeof line, "record %zu bytes=%zu digest=%016llx\n", i, v.records[i].size(),
                 static_cast<unsigned long long>(feprom_digest(v.records[i])));
        out += line;
    }
    return out + "sdes " + hex_of(v.sdes) + "\n";
}

std::string feprom_fault(Fru& f, const std::vector<std::string>& w) {
    // Going through state() lets a fault be set before the FRU has had its first command. The word
    // list must not be empty, as its first word names the fault.
    FepromFaults& x = state(f).faults;
    const std::string ok = "OK\n";
    auto err = [](const std::string& why) { return "ERR " + why + "\n"; };
    // The word at i is optional but must be the last; leaving it out means on.
    auto on_off = [&](size_t i, bool& out) {
        if (w.size() > i + 1 || (w.size() == i + 1 && w[i] != "on" && w[i] != "off")) return false;
        out = w.size() <= i || w[i] == "on";
        return true;
    };
    uint64_t v = 0;
    const std::string& kind = w[0];
    if (kind == "stuckbit") {
        FepromBit b;
        bool on = true;
        if (w.size() < 2 || !parse_feprom_bit(w[1], b) || !on_off(2, on))
            return err("stuckbit <bit> [on|off]");
        x.stuck[idx(b)] = on;
        return ok;
    }
    if (kind == "refuse") {
        FepromBit b;
        // A status of 0 lifts the refusal, because the checks in feprom_register take 0 as no
        // fault.
        if (w.size() != 3 || !parse_num(w[2], 255, v)) return err("refuse <bit>|buffer <status>");
        if (w[1] == "buffer")
            x.refuse_buffer = static_cast<uint8_t>(v);
        else if (parse_feprom_bit(w[1], b))
            x.refuse[idx(b)] = static_cast<uint8_t>(v);
        else
            return err("refuse <bit>|buffer <status>");
        return ok;
    }
    if (kind == "sdes" || kind == "busy") {
        if (w.size() != 2 || !parse_num(w[1], kind == "sdes" ? 255 : 100000, v))
            return err(kind + " <n>");
        if (kind == "sdes")
            x.sdes = static_cast<uint8_t>(v);
        else
            x.busy = static_cast<int>(v);
        return ok;
    }
    if (kind == "wronglevel" || kind == "shortlevel" || kind == "fullfunction") {
        bool on = true;
        if (!on_off(1, on)) return err(kind + " [on|off]");
        (kind == "wronglevel"   ? x.wronglevel
         : kind == "shortlevel" ? x.shortlevel
                                : x.fullfunction) = on;
        return ok;
    }
    if (kind == "dsp") {
        const std::string usage = "dsp <status>|noreply [after=N] [times=N]";
        uint64_t after = 0, times = 1;
        for (size_t i = 2; i < w.size(); ++i) {
            const bool a = w[i].rfind("after=", 0) == 0, t = w[i].rfind("times=", 0) == 0;
            // Both prefixes are six characters long, so one offset serves either.
            if ((!a && !t) || !parse_num(w[i].substr(6), 100000, a ? after : times))
                return err(usage);
        }
        // A status of 0 is not accepted, since feprom_dsp_record returns 0 for a stored record.
        if (w.size() < 2 || (w[1] != "noreply" && (!parse_num(w[1], 255, v) || v == 0)))
            return err(usage);
        x.dsp_noreply = w[1] == "noreply";
        x.dsp_status = x.dsp_noreply ? 0 : static_cast<uint8_t>(v);
        x.dsp_after = static_cast<int>(after);
        // The four values are replaced together, so a new dsp fault discards what was left of the
        // last one; times=0 switches it off.
        x.dsp_times = static_cast<int>(times);
        return ok;
    }
    if (kind == "clear") {
        // Only the faults are reset. An action that was held back keeps its past due time and
        // finishes with the next call to advance(), and an SDES entry already written stays.
        x = FepromFaults{};
        return ok;
    }
    return err("unknown feprom fault " + kind);
}

}  // namespace hwsim
