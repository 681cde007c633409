// The tests' own writer and reader of audit log files.
#include "auditfix.h"

#include <cstdio>

namespace auditfix {

namespace {

// Builds audit log images in memory and takes them apart again. write() fixes the offset of each
// record in a first pass, then links the records, wraps each in a heap block and closes the last
// page with one free block. read() walks the blocks, then follows the record chain from the header
// and hands the fields to Decode, collecting problems as text. Both sides keep one rule: offsets
// in slots count from the start of the file, offsets in array cells from the start of the array.
constexpr uint32_t kHeapMagic = 0x0AB00FE0;
constexpr uint32_t kFirst = 76;
// The top bit of a block's first word marks it free. The other 31 bits hold the offset of the
// block before it, so the flag is masked off before that offset is compared.
constexpr uint32_t kFree = 0x80000000u;

// Rounds up to a multiple of 4: 77 becomes 80, and 80 stays 80.
uint32_t up4(uint64_t v) { return uint32_t((v + 3) / 4 * 4); }

// One record's data bytes, built at a known file offset (the offsets in its
// slots are file offsets).
class RecordImage {
  public:
    // `at` must be the offset where the bytes finally land, since field() writes offsets derived
    // from it. An "AUD2" record at 84 with the single string "abc" has 20 + 40 + 8 = 68 bytes
    // before the text, so its slot holds 152, and the text with its zero makes the image 72 bytes
    // long.
    RecordImage(const Record& r, uint32_t at, Format f) : at_(at), format_(f) {
        const uint32_t head = f == Format::Aud2 ? 20 : 8;
        slots_ = head;
        // Five fixed slots of 8 bytes come first, then one slot a field. Variable data is appended
        // behind them, so the slots must all exist before the first field() call.
        data_.assign(head + 40 + 8 * r.fields.size(), 0);
        slot64(0, uint64_t(r.time));
        slot32(1, r.subsystem);
        slot64(2, uint64_t(r.sequence));
        slot32(3, r.category);
        slot32(4, r.templateId);
        for (size_t j = 0; j < r.fields.size(); ++j) field(5 + uint32_t(j), r.fields[j]);
        pad();
        // Length and checksum cover what follows the 20-byte head, so they are taken once fields
        // and padding are in place. The "AUDT" head holds the two links and nothing else.
        if (f == Format::Aud2) {
            std::memcpy(data_.data(), "AUD2", 4);
            const uint32_t length = uint32_t(data_.size() - 20);
            std::memcpy(data_.data() + 12, &length, 4);
            const uint32_t sum = checksum(data_.data() + 20, length);
            std::memcpy(data_.data() + 16, &sum, 4);
        }
    }
    std::vector<uint8_t>& bytes() { return data_; }
    // The links: next and prev at 4 and 8 ("AUD2") or 0 and 4 ("AUDT").
    void link(uint32_t next, uint32_t prev) {
        // The links lie in the head, outside the summed bytes, so setting them after construction
        // leaves the checksum valid.
        const size_t n = format_ == Format::Aud2 ? 4 : 0;
        std::memcpy(data_.data() + n, &next, 4);
        std::memcpy(data_.data() + n + 4, &prev, 4);
    }

  private:
    void slot32(uint32_t i, uint32_t v) { std::memcpy(data_.data() + slots_ + 8 * i, &v, 4); }
    void slot64(uint32_t i, uint64_t v) { std::memcpy(data_.data() + slots_ + 8 * i, &v, 8); }
    uint32_t here() const { return at_ + uint32_t(data_.size()); }
    void append(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        data_.insert(data_.end(), b, b + n);
    }
    void append32(uint32_t v) { append(&v, 4); }
    void pad() { data_.resize(up4(data_.size()), 0); }
    void handle(const std::string& h) {
        std::string b = h;
        b.resize(20, '\0');
        append(b.data(), 20);
    }
    void field(uint32_t slot, const Value& v) {
        if (!isArray(v.type) && !isBytes(v.type)) {
            // A value without numbers is written as 0. A four-byte type fills the lower four bytes
            // of its slot and leaves the rest zero.
            const uint64_t n = v.numbers.empty() ? 0 : v.numbers[0];
            if (isFourByte(v.type))
                slot32(slot, uint32_t(n));
            else
                slot64(slot, n);
            return;
        }
        // Taken before anything is appended, so the slot names the item's first byte.
        slot32(slot, here());
        if (v.type == kString) {
            const std::string s = v.bytes.empty() ? "" : v.bytes[0];
            // The terminating zero is stored too, because Decode finds the end of a string by it.
            // A zero inside the text would end the string there on reading.
            append(s.c_str(), s.size() + 1);
        } else if (v.type == kBinary) {
            const std::string s = v.bytes.empty() ? "" : v.bytes[0];
            append32(uint32_t(s.size()));
            append(s.data(), s.size());
        } else if (v.type == kHandle) {
            handle(v.bytes.empty() ? "" : v.bytes[0]);
        } else if (!isBytes(v.type)) {
            append32(uint32_t(v.numbers.size()));
            append32(0);
            for (uint64_t n : v.numbers) {
                // Cells are 8 bytes wide even for four-byte types; cutting the number to 32 bits
                // keeps the other half zero.
                uint64_t cell = isFourByte(v.type) ? uint32_t(n) : n;
                append(&cell, 8);
            }
        } else {
            const size_t item = data_.size();
            append32(uint32_t(v.bytes.size()));
            append32(0);
            // Kept as an index, not a pointer, because each append may move the vector's storage.
            const size_t cells = data_.size();
            data_.resize(data_.size() + 8 * v.bytes.size(), 0);
            for (size_t i = 0; i < v.bytes.size(); ++i) {
                // Counted from the array's count word. For the strings "a" and "bc" the two cells
                // end at 24, so the offsets are 24 and 26.
                const uint32_t rel = uint32_t(data_.size() - item);
                std::memcpy(data_.data() + cells + 8 * i, &rel, 4);
                const std::string& e = v.bytes[i];
                if (v.type == kStringArray) {
                    append(e.c_str(), e.size() + 1);
                } else if (v.type == kBinaryArray) {
                    append32(uint32_t(e.size()));
                    append(e.data(), e.size());
                    // Puts the next element's length word on a multiple of 4.
                    pad();
                } else {
                    handle(e);
                }
            }
        }
        pad();
    }

    uint32_t at_;
    Format format_;
    uint32_t slots_ = 0;
    std::vector<uint8_t> data_;
};

}  // namespace

// The sum wraps at 32 bits; the bytes 1, 2 and 255 give 258, and no bytes give 0.
uint32_t checksum(const uint8_t* data, size_t length) {
    uint32_t s = 0;
    for (size_t i = 0; i < length; ++i) s += data[i];
    return s;
}

Written write(const std::vector<Record>& records, int64_t lastSequence, Format format,
              uint32_t pageSize) {
    Written w;
    std::vector<uint8_t>& b = w.bytes;
    b.assign(kFirst, 0);
    uint32_t pos = kFirst, prevBlock = 0;
    std::vector<RecordImage> images;
    // A record's next link needs its successor's offset, so this pass only builds images and
    // assigns places. A block is 8 header bytes plus the image: a 72-byte image makes the first
    // block run from 76 to 156.
    for (const Record& r : records) {
        RecordImage img(r, pos + 8, format);
        uint32_t need = up4(img.bytes().size() + 8);
        if (need < 20) need = 20;
        w.blocks.push_back(pos);
        w.records.push_back(pos + 8);
        images.push_back(img);
        pos += need;
    }
    for (size_t i = 0; i < images.size(); ++i) {
        const uint32_t next = i + 1 < images.size() ? w.records[i + 1] : 0;
        const uint32_t prev = i > 0 ? w.records[i - 1] : 0;
        images[i].link(next, prev);
        const uint32_t block = w.blocks[i];
        const uint32_t blockEnd = i + 1 < images.size() ? w.blocks[i + 1] : pos;
        // put32 and memcpy do not grow the vector, so the block's bytes must exist first.
        b.resize(blockEnd, 0);
        put32(b, block, prevBlock);
        put32(b, block + 4, blockEnd);
        std::memcpy(b.data() + block + 8, images[i].bytes().data(), images[i].bytes().size());
        prevBlock = block;
    }
    // The rest of the last page is one free block.
    uint64_t size = (uint64_t(pos) + 20 + pageSize - 1) / pageSize * pageSize;
    // The size leaves room for the free block's 20-byte header. Without records and with pages of
    // 4096, pos is 76, the file 4096 and the free block 4020 bytes.
    b.resize(size_t(size), 0);
    // Free space gets a running pattern, so a reader that strays into it does not find plain
    // zeros. The block's header then overwrites the first 20 bytes.
    for (size_t i = pos; i < b.size(); ++i) b[i] = uint8_t(i - pos);
    put32(b, pos, prevBlock | kFree);
    put32(b, pos + 4, uint32_t(size));
    put32(b, pos + 8, 0);
    put32(b, pos + 12, 0);
    put32(b, pos + 16, uint32_t(size - pos));
    // The heap header.
    put32(b, 0, kHeapMagic);
    put32(b, 4, pos);
    put32(b, 8, kFirst);
    put32(b, 12, pos);
    put32(b, 16, uint32_t(size - pos));
    // The log header.
    std::memcpy(b.data() + 56, format == Format::Aud2 ? "AUD2" : "AUDT", 4);
    // Stored as passed in; it is not compared with the records' own sequences.
    put64(b, 60, uint64_t(lastSequence));
    put32(b, 68, w.records.empty() ? 0 : w.records.front());
    put32(b, 72, format == Format::Aud2 && !w.records.empty() ? w.records.back() : 0);
    return w;
}

namespace {

// Decodes one value of type t whose slot is at `slot` of a record ending at
// `end`; false (and a problem) when it does not lie inside.
bool Decode(const std::vector<uint8_t>& b, uint32_t slot, uint32_t end, uint32_t t, Value& v,
            std::string& problem) {
    // The slot itself must already be known to lie in the buffer; only what it points to is
    // checked here. After a failure inside an array, v keeps the elements decoded so far.
    v = Value{t, {}, {}};
    if (!isArray(t) && !isBytes(t)) {
        uint64_t n = 0;
        std::memcpy(&n, b.data() + slot, isFourByte(t) ? 4 : 8);
        v.numbers.push_back(n);
        return true;
    }
    const uint32_t at = get32(b, slot);
    auto bad = [&](const char* what) {
        char line[96];
        std::snprintf(line, sizeof line, "%s at %u outside the record (end %u)", what, at, end);
        problem = line;
        return false;
    };
    auto str = [&](uint64_t p, std::string& out) {
        for (uint64_t q = p; q < end; ++q)
            if (b[q] == 0) {
                out.assign(reinterpret_cast<const char*>(b.data() + p), size_t(q - p));
                return true;
            }
        return false;
    };
    auto bin = [&](uint64_t p, std::string& out) {
        // Positions are 64 bits wide, so these sums cannot wrap round and slip under `end`.
        if (p + 4 > end) return false;
        const uint32_t n = get32(b, size_t(p));
        if (p + 4 + n > end) return false;
        out.assign(reinterpret_cast<const char*>(b.data() + p + 4), n);
        return true;
    };
    auto hnd = [&](uint64_t p, std::string& out) {
        if (p + 20 > end) return false;
        out.assign(reinterpret_cast<const char*>(b.data() + p), 20);
        return true;
    };
    std::string one;
    if (t == kString) return str(at, one) ? (v.bytes.push_back(one), true) : bad("string");
    if (t == kBinary) return bin(at, one) ? (v.bytes.push_back(one), true) : bad("binary");
    if (t == kHandle) return hnd(at, one) ? (v.bytes.push_back(one), true) : bad("handle");
    if (uint64_t{at} + 8 > end) return bad("array");
    const uint32_t count = get32(b, at);
    // The product needs 64 bits: a count of 0x20000000 times 8 would be 0 in 32 bits and pass.
    if (uint64_t{at} + 8 + 8ull * count > end) return bad("array cells");
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t cell = uint64_t{at} + 8 + 8ull * i;
        if (!isBytes(t)) {
            uint64_t n = 0;
            std::memcpy(&n, b.data() + cell, isFourByte(t) ? 4 : 8);
            v.numbers.push_back(n);
            continue;
        }
        const uint64_t e = uint64_t{at} + get32(b, size_t(cell));
        const bool ok = t == kStringArray   ? str(e, one)
                        : t == kBinaryArray ? bin(e, one)
                                            : hnd(e, one);
        if (!ok) return bad("array element");
        v.bytes.push_back(one);
    }
    return true;
}

}  // namespace

Read read(const std::vector<uint8_t>& b, const Templates& templates) {
    Read r;
    r.size = b.size();
    if (b.size() < kFirst) {
        r.problems.push_back("shorter than the headers");
        return r;
    }
    r.heapMagic = get32(b, 0) == kHeapMagic;
    r.logMagic.assign(reinterpret_cast<const char*>(b.data() + 56), 4);
    std::memcpy(&r.lastSequence, b.data() + 60, 8);
    r.first = get32(b, 68);
    r.last = get32(b, 72);
    // The heap's blocks in file order.
    bool heapSound = r.heapMagic;
    // Each block must name its predecessor, 0 for the first, and the last must end exactly at the
    // file's size. Without the heap magic the walk is skipped and the chain counts as unsound.
    for (uint32_t blk = kFirst, prev = 0; heapSound && blk != b.size();) {
        if (blk + 8 > b.size() || (get32(b, blk) & ~kFree) != prev) {
            heapSound = false;
            r.problems.push_back("heap block chain broken");
            break;
        }
        if (!(get32(b, blk) & kFree)) ++r.allocatedBlocks;
        const uint32_t next = get32(b, blk + 4);
        // Requiring each block to end beyond its start makes the walk finish.
        if (next <= blk || next > b.size()) {
            heapSound = false;
            r.problems.push_back("heap block size broken");
            break;
        }
        prev = blk;
        blk = next;
    }
    bool sound = heapSound;
    uint32_t prev = 0;
    // The bound on the record count ends a chain that loops back on itself; 4096 bytes allow at
    // most 205 turns.
    for (uint32_t at = r.first; at != 0 && r.records.size() <= b.size() / 20;) {
        char where[64];
        std::snprintf(where, sizeof where, "record at %u: ", at);
        // 84 is the first place a record can start, after the 76 header bytes and a block header.
        // The 60 bytes cover the head and the five fixed slots read below.
        if (at < kFirst + 8 || uint64_t{at} + 60 > b.size()) {
            r.problems.push_back(std::string(where) + "outside the file");
            sound = false;
            break;
        }
        if (std::memcmp(b.data() + at, "AUD2", 4) != 0) {
            r.problems.push_back(std::string(where) + "no magic");
            sound = false;
            break;
        }
        // A wrong prev link or checksum is noted and the walk goes on, so later records are still
        // decoded. A bad place, magic or length ends it.
        if (get32(b, at + 8) != prev) {
            r.problems.push_back(std::string(where) + "prev link wrong");
            sound = false;
        }
        const uint32_t length = get32(b, at + 12);
        // Must precede the checksum, which reads `length` bytes without a check of its own.
        if (uint64_t{at} + 20 + length > b.size()) {
            r.problems.push_back(std::string(where) + "length past the file");
            sound = false;
            break;
        }
        if (checksum(b.data() + at + 20, length) != get32(b, at + 16)) {
            r.problems.push_back(std::string(where) + "bad checksum");
            sound = false;
        }
        Record rec;
        std::memcpy(&rec.time, b.data() + at + 20, 8);
        rec.subsystem = get32(b, at + 28);
        std::memcpy(&rec.sequence, b.data() + at + 36, 8);
        rec.category = get32(b, at + 44);
        rec.templateId = get32(b, at + 52);
        auto t = templates.find({rec.subsystem, rec.templateId});
        if (t == templates.end()) {
            r.problems.push_back(std::string(where) + "unknown template");
            sound = false;
        } else if (40 + 8 * t->second.size() > length) {
            r.problems.push_back(std::string(where) + "too short for its template");
            sound = false;
        } else {
            for (size_t j = 0; j < t->second.size(); ++j) {
                Value v;
                std::string problem;
                if (!Decode(b, at + 60 + 8 * uint32_t(j), at + 20 + length, t->second[j], v,
                            problem)) {
                    r.problems.push_back(std::string(where) + problem);
                    sound = false;
                }
                // Pushed even when decoding failed, so later fields keep their template positions.
                rec.fields.push_back(v);
            }
        }
        r.records.push_back(rec);
        r.offsets.push_back(at);
        prev = at;
        at = get32(b, at + 4);
    }
    // For an empty chain prev is still 0, so the header must hold 0 as well.
    if (prev != r.last) {
        r.problems.push_back("the header's last record is not the chain's last");
        sound = false;
    }
    // Each record owns one block, so an allocated block that the chain does not reach shows up
    // here.
    if (r.records.size() != r.allocatedBlocks) {
        r.problems.push_back("records and allocated blocks differ");
        sound = false;
    }
    r.chainSound = sound;
    return r;
}

std::string describe(const Record& r) {
    char line[160];
    // The longest line is 133 characters, so the buffer holds it whole.
    std::snprintf(line, sizeof line, "time %lld log %u seq %lld category %u template %u fields %zu",
                  static_cast<long long>(r.time), r.subsystem, static_cast<long long>(r.sequence),
                  r.category, r.templateId, r.fields.size());
    std::string s = line;
    for (const Value& v : r.fields) {
        s += " [";
        // Numbers print as their stored bits: a 32-bit float of 1.0 shows as 1065353216.
        for (uint64_t n : v.numbers) s += std::to_string(n) + ",";
        for (const std::string& e : v.bytes) s += "\"" + e + "\",";
        s += "]";
    }
    return s;
}

}  // namespace auditfix
