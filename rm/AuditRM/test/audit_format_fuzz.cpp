// The record-file walks over any bytes: the chain check, the recovery scan
// and the conversion read the file only through checked offsets, and what a
// recovery or a conversion writes is a chain the check accepts whole.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "AuditFormat.h"

namespace {

using namespace auditfmt;

// The logs and templates of the seeds (auditseeds writes them): logs 0 and
// 1; log 0's template 1 (string, int32 array, uint64) and 2 (no field), log
// 1's template 7 (binary, handle, string, binary and handle arrays, float64).
class SeedSchema : public Schema {
  public:
    bool hasLog(uint32_t s) const override { return s <= 1; }
    bool templateTypes(uint32_t s, uint32_t t, std::vector<qv_data_type_t>& types) const override {
        static const std::map<std::pair<uint32_t, uint32_t>, std::vector<qv_data_type_t>> kTypes = {
            {{0, 1}, {QV_CHAR_PTR, QV_INT32_ARRAY, QV_UINT64}},
            {{0, 2}, {}},
            {{1, 7},
             {QV_BINARY_PTR, QV_RSRC_HANDLE_PTR, QV_CHAR_PTR_ARRAY, QV_BINARY_PTR_ARRAY,
              QV_RSRC_HANDLE_PTR_ARRAY, QV_FLOAT64}}};
        auto it = kTypes.find({s, t});
        if (it == kTypes.end()) return false;
        types = it->second;
        return true;
    }
};

class Count : public Observer {
  public:
    void kept(uint32_t, int64_t, uint32_t) override { ++records; }
    void dropped(uint32_t, uint32_t, uint32_t, Reason) override {}
    int64_t records = 0;
};

// A heap in memory laid out as the file's: blocks from 76, each with its
// previous block and its end; it moves as it grows.
class MemoryHeap : public WorkHeap {
  public:
    MemoryHeap() : bytes(kFirstBlock, 0) { writeLogHeader(bytes.data(), 0); }
    uint32_t alloc(uint32_t size) override {
        uint64_t need = (uint64_t{size} + kBlockHeader + 3) / 4 * 4;
        if (need < 20) need = 20;
        if (bytes.size() + need > (8u << 20)) return 0;
        const uint32_t block = uint32_t(bytes.size());
        bytes.resize(bytes.size() + size_t(need), 0xA5);
        put32(bytes.data() + block, last);
        put32(bytes.data() + block + kBlockNext, uint32_t(bytes.size()));
        last = block;
        ++blocks;
        return block + kBlockHeader;
    }
    uint8_t* base() override { return bytes.data(); }
    uint32_t blockSize(uint32_t at) override {
        return get32(bytes.data() + at - kBlockHeader + kBlockNext) - (at - kBlockHeader);
    }
    std::vector<uint8_t> bytes;
    uint32_t last = 0;
    int64_t blocks = 0;
};

// The allocated blocks of an image as its heap counts them, or kHeapCorrupt.
int64_t Blocks(const uint8_t* b, uint64_t size) {
    if (size < kFirstBlock || get32(b) != kHeapMagic) return kHeapCorrupt;
    int64_t n = 0;
    uint32_t prev = 0;
    for (uint64_t at = kFirstBlock; at != size;) {
        if (at + kBlockHeader > size || (get32(b + at) & ~kFreeBit) != prev) return kHeapCorrupt;
        if ((get32(b + at) & kFreeBit) == 0) ++n;
        const uint32_t next = get32(b + at + kBlockNext);
        if (next <= at || next > size) return kHeapCorrupt;
        prev = uint32_t(at);
        at = next;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SeedSchema schema;
    Count seen;
    const Image file{data, size};
    checkChain(file, Blocks(data, size), schema, seen);
    for (bool convert : {false, true}) {
        MemoryHeap work;
        Count kept;
        const bool whole = convert ? convertRecords(file, work, schema, kept)
                                   : recoverRecords(file, work, schema, kept);
        if (!whole) continue;
        Count again;
        const Image out{work.bytes.data(), work.bytes.size()};
        if (!checkChain(out, work.blocks, schema, again) || again.records != kept.records)
            __builtin_trap();
    }
    return 0;
}
