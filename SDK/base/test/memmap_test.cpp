// Heap in a mapped file: golden bytes, reopen, corruption, growth, refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telk_base/CException.h"
#include "telk_base/CMemMap.h"

using namespace telk_base;

namespace {

class TelkHeapFile : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/telk_heap.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/heap";
        if (sysconf(_SC_PAGESIZE) != 4096)
            GTEST_SKIP() << "the golden layouts assume 4096-byte pages";
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    std::vector<uint8_t> bytes() {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // A new heap whose mapping is followed by an unreadable page (the test
    // shim linked in): a read past the file ends the test.
    std::unique_ptr<CMemMap> freshGuardedHeap() {
        unlink(path.c_str());
        setenv("QV_TEST_GUARD_MAP", path.c_str(), 1);
        auto heap = std::make_unique<CMemMap>(path.c_str(), 20, 0, nullptr);
        unsetenv("QV_TEST_GUARD_MAP");
        return heap;
    }
    // Three blocks of 40 bytes allocated in a row (the last null when the
    // heap refused one).
    static std::array<char*, 3> threeBlocks(CMemMap& heap) {
        std::array<char*, 3> p{};
        for (char*& q : p)
            if ((q = static_cast<char*>(heap.alloc(40, 0))) == nullptr) break;
        return p;
    }
    void putWord(uint32_t off, uint32_t v) {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_EQ(4, pwrite(fd, &v, 4, off));
        close(fd);
    }

    std::string dir, path;
};

// Expected file image built independently of the class.
struct Image {
    std::vector<uint8_t> b;
    explicit Image(size_t n) : b(n) {
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i & 0xFF);
    }
    void w(uint32_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[off + i] = static_cast<uint8_t>(v >> (8 * i));  // little-endian
    }
    void zero(uint32_t off, uint32_t n) { memset(b.data() + off, 0, n); }
};

Image freshImage() {
    Image img(4096);
    img.w(0, 0x0AB00FE0);
    img.w(4, 76);
    img.w(8, 76);
    img.w(12, 76);
    img.w(16, 4020);
    img.w(32, 0);
    img.w(44, 0);
    img.w(48, 0);
    img.w(52, 0);
    img.zero(56, 20);
    img.w(76, 0x80000000);
    img.w(80, 4096);
    img.w(84, 0);
    img.w(88, 0);
    img.w(92, 4020);
    return img;
}

}  // namespace

TEST_F(TelkHeapFile, GoldenBytesOfTheAllocationSequence) {
    {
        CMemMap heap(path.c_str(), 20, 0, nullptr);
        EXPECT_EQ(4096u, heap.getTotalSize());
        EXPECT_EQ(4000u, heap.getFreeSize());
        EXPECT_EQ(0, heap.getBlockCount());
        heap.sync();
        EXPECT_EQ(freshImage().b, bytes());

        void* p = heap.alloc(100, 0);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(84, heap.offset(p));
        EXPECT_EQ(108u, heap.getBlkSize(p));
        EXPECT_EQ(1, heap.getBlockCount());
        heap.sync();
        Image after = freshImage();
        after.w(4, 184);
        after.w(12, 184);
        after.w(16, 3912);
        after.w(76, 0);
        after.w(80, 184);
        after.w(184, 0x80000000 | 76);
        after.w(188, 4096);
        after.w(192, 0);
        after.w(196, 0);
        after.w(200, 3912);
        EXPECT_EQ(after.b, bytes());

        heap.free(p);
        heap.sync();
        Image back = after;
        back.w(4, 76);
        back.w(12, 76);
        back.w(16, 4020);
        back.w(76, 0x80000000);
        back.w(80, 4096);
        back.w(84, 0);
        back.w(88, 0);
        back.w(92, 4020);
        EXPECT_EQ(back.b, bytes());
        EXPECT_EQ(0, heap.check());
    }
}

TEST_F(TelkHeapFile, BlockSizesAndWholeBlocks) {
    CMemMap heap(path.c_str(), 20, 0, nullptr);
    struct {
        unsigned int size;
        unsigned int block;
    } cases[] = {{0, 20}, {1, 20}, {12, 20}, {13, 24}, {100, 108}};
    for (auto c : cases) {
        void* p = heap.alloc(c.size, 0);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.block, heap.getBlkSize(p)) << c.size;
    }
    // A free block exceeding the need by 20 bytes or less is handed out whole.
    unsigned int rest = heap.getFreeSize() + 20;
    void* whole = heap.alloc(rest - 8 - 20, 0);
    ASSERT_NE(nullptr, whole);
    EXPECT_EQ(rest, heap.getBlkSize(whole));
    EXPECT_EQ(0u, heap.getFreeSize());  // saturates instead of wrapping
    EXPECT_EQ(nullptr, heap.alloc(1, 0));
    EXPECT_EQ(0, heap.check());
}

TEST_F(TelkHeapFile, ReopenKeepsTheHeapAndTheCallersHeader) {
    int offset;
    {
        CMemMap heap(path.c_str(), 20, 0, nullptr);
        char* p = static_cast<char*>(heap.alloc(32, 0));
        strcpy(p, "kept across runs");
        offset = heap.offset(p);
        heap.putPtr(heap.getHeader(), p);
        heap.alloc(50, 0);
    }
    CMemMap again(path.c_str(), 20, 0, nullptr);
    EXPECT_EQ(0, again.isCorrupted());
    EXPECT_EQ(2, again.getBlockCount());
    EXPECT_EQ(offset, again.offset(again.getPtr(again.getHeader())));
    EXPECT_STREQ("kept across runs", static_cast<char*>(again.getPtr(offset)));
}

TEST_F(TelkHeapFile, GrowthMovesTheMappingAndKeepsOffsets) {
    CMemMap heap(path.c_str(), 20, 0, nullptr);
    char* first = static_cast<char*>(heap.alloc(100, 0));
    strcpy(first, "first");
    int firstOff = heap.offset(first);
    EXPECT_EQ(nullptr, heap.alloc(8000, 0));
    void* big = heap.alloc(8000, 1);
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(20480u, heap.getTotalSize());
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(20480, st.st_size);
    EXPECT_STREQ("first", static_cast<char*>(heap.getPtr(firstOff)));
    EXPECT_EQ(0, heap.check());
    // Growth when the last block is in use appends a new free block.
    void* tail = heap.alloc(heap.getFreeSize(), 0);
    ASSERT_NE(nullptr, tail);
    ASSERT_NE(nullptr, heap.alloc(100, 1));
    EXPECT_EQ(20480u + 16384u, heap.getTotalSize());
    EXPECT_EQ(0, heap.check());
}

TEST_F(TelkHeapFile, DoubleFreeAndStrayPointersAreRefused) {
    CMemMap heap(path.c_str(), 20, 0, nullptr);
    char* a = static_cast<char*>(heap.alloc(40, 0));
    char* b = static_cast<char*>(heap.alloc(40, 0));
    char* c = static_cast<char*>(heap.alloc(40, 0));
    heap.free(b);
    std::vector<uint8_t> before = (heap.sync(), bytes());
    heap.free(b);                                 // already free
    heap.free(a + 4);                             // inside a block
    heap.free(reinterpret_cast<char*>(&before));  // not in the heap at all
    heap.sync();
    EXPECT_EQ(before, bytes());
    EXPECT_EQ(2, heap.getBlockCount());
    heap.free(a);  // merges with b's free block
    before = (heap.sync(), bytes());
    heap.free(b);  // b's header now lies inside a's free block
    heap.sync();
    EXPECT_EQ(before, bytes());
    heap.free(c);
    EXPECT_EQ(0, heap.getBlockCount());
    EXPECT_EQ(4000u, heap.getFreeSize());
    EXPECT_EQ(0, heap.check());
}

// A block header damaged after the heap was opened: the free reads and
// writes only words of the file, and changes no block still allocated.
TEST_F(TelkHeapFile, AFreeNextToADamagedHeaderStaysWithinTheFile) {
    struct Case {
        const char* name;
        uint32_t fromEnd;  // a's next-block word: the file's size less this
        bool looksFree;    // that "block" says it is free, after a
    } cases[] = {
        {"next block at the file's last half-word", 2, false},
        {"a free-looking next block at the file's last two words", 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CMemMap> guarded = freshGuardedHeap();
        CMemMap& heap = *guarded;
        char* a = static_cast<char*>(heap.alloc(40, 0));
        ASSERT_NE(nullptr, a);
        char* base = static_cast<char*>(heap.getPtr(0));
        uint32_t total = heap.getTotalSize(), blockA = static_cast<uint32_t>(a - base) - 8;
        putWord(blockA + 4, total - c.fromEnd);
        if (c.looksFree) putWord(total - c.fromEnd, blockA | 0x80000000u);
        std::vector<uint8_t> damaged = bytes();
        heap.free(a);
        heap.sync();
        EXPECT_EQ(damaged, bytes());  // refused: a's extent is not known
        EXPECT_EQ(1, heap.getBlockCount());
    }
}

TEST_F(TelkHeapFile, AMergeLeavesAFreeBlockWhoseLinksDoNotHold) {
    CMemMap heap(path.c_str(), 20, 0, nullptr);
    const auto [a, b, c] = threeBlocks(heap);
    ASSERT_NE(nullptr, c);
    char* base = static_cast<char*>(heap.getPtr(0));
    std::vector<char> cData(40, '\xAB');
    for (int i = 0; i < 40; i += 4) putWord(c - base + i, 0xABABABABu);
    heap.free(b);
    // b's next-free link now names a word inside c: unlinking b would write
    // the list's links into c's data.
    putWord(b - base - 8 + 12, static_cast<uint32_t>(c - base) + 8);
    heap.free(a);
    EXPECT_EQ(0, memcmp(cData.data(), c, 40));
    EXPECT_EQ(1, heap.getBlockCount());
    // a went onto the free list by itself and is handed out again.
    EXPECT_EQ(a, heap.alloc(40, 0));
    EXPECT_EQ(0, memcmp(cData.data(), c, 40));
}

TEST_F(TelkHeapFile, AMergeLeavesAPreviousFreeBlockWhoseSizeDoesNotHold) {
    CMemMap heap(path.c_str(), 20, 0, nullptr);
    const auto [a, b, c] = threeBlocks(heap);
    ASSERT_NE(nullptr, c);
    char* base = static_cast<char*>(heap.getPtr(0));
    memset(c, 0x5A, 40);
    const std::vector<char> cData(c, c + 40);
    heap.free(a);
    // a's size word reaching far past b: merged with it, b would take that
    // size, and the next alloc would split the block over c.
    const uint32_t aSize = static_cast<uint32_t>(a - base) - 8 + 16;
    putWord(aSize, 4000);
    heap.free(b);
    EXPECT_EQ(1, heap.getBlockCount());
    EXPECT_EQ(0, heap.isCorrupted());
    // b went onto the free list by itself and is handed out again.
    EXPECT_EQ(b, heap.alloc(40, 0));
    uint32_t size;
    memcpy(&size, base + aSize, 4);
    EXPECT_EQ(4000u, size);  // as it was found
    EXPECT_EQ(0, memcmp(cData.data(), c, 40));
}

// Words of the heap damaged after it was opened, beside three allocated
// blocks a, b, c of which b was freed since, then the free tail block: the
// heap's next change is refused and writes nothing, neither outside the
// file nor into a block still allocated, and the file does not grow.
TEST_F(TelkHeapFile, AChangeThroughADamagedHeapIsRefusedAndWritesNothing) {
    struct Blocks {
        uint32_t a, b, c, tail, total;  // block offsets, the file's size
    };
    struct Case {
        const char* name;
        std::function<void(const Blocks&)> damage;
        // The change: an alloc of that many bytes, the file let grow (b's 40
        // are too few for either), or when 0 a's free.
        unsigned alloc;
    } cases[] = {
        {"b's size word beyond its extent, over c",
         [this](const Blocks& k) { putWord(k.b + 16, 1000); }, 100},
        {"the list's head inside c's data, where a free block is mimicked",
         [this](const Blocks& k) {
             // Free, first in the file, off the list; next-block word 0.
             for (uint32_t i = 0; i < 16; i += 4) putWord(k.c + 16 + i, i == 0 ? 0x80000000u : 0);
             putWord(k.c + 16 + 16, 1000);
             putWord(4, k.c + 16);
         },
         100},
        {"the list's head past the file's end",
         [this](const Blocks& k) { putWord(4, k.total + 4096); }, 0},
        {"the list's head inside c's data", [this](const Blocks& k) { putWord(4, k.c + 16); }, 0},
        {"the last-block word naming c, for a growth",
         [this](const Blocks& k) { putWord(12, k.c); }, 8000},
        // Last: before the heap checked it, its read ended the test.
        {"the tail's next-block word past the file's end",
         [this](const Blocks& k) { putWord(k.tail + 4, k.total + 8); }, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CMemMap> guarded = freshGuardedHeap();
        CMemMap& heap = *guarded;
        char* base = static_cast<char*>(heap.getPtr(0));
        const std::array<char*, 3> p = threeBlocks(heap);
        ASSERT_NE(nullptr, p[2]);
        for (char* q : p) memset(q, 0x5A, 40);
        const auto at = [&](char* q) { return static_cast<uint32_t>(q - base) - 8; };
        const Blocks k{at(p[0]), at(p[1]), at(p[2]), at(p[2]) + 48, heap.getTotalSize()};
        heap.free(p[1]);
        c.damage(k);
        const std::vector<uint8_t> damaged = bytes();
        if (c.alloc)
            EXPECT_EQ(nullptr, heap.alloc(c.alloc, 1));
        else
            heap.free(p[0]);
        EXPECT_EQ(1, heap.isCorrupted());
        EXPECT_EQ(damaged, bytes());
    }
}

TEST_F(TelkHeapFile, CorruptionIsDetectedAtOpen) {
    struct Case {
        const char* name;
        uint32_t offset, value;
    } cases[] = {
        {"lastBlk does not match the file order", 12, 76},
        {"a block's prev is wrong", 184, 0x80000000 | 80},
        {"a free-list link points outside", 4, 8},
        {"a free-list loop", 188 + 8, 184},  // nextFree of the free block points at itself
        {"next runs backwards", 80, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        {
            CMemMap heap(path.c_str(), 20, 0, nullptr);
            heap.alloc(100, 0);
        }
        putWord(c.offset, c.value);
        std::vector<uint8_t> damaged = bytes();
        {
            CMemMap heap(path.c_str(), 20, 0, nullptr);
            EXPECT_EQ(1, heap.isCorrupted());
            EXPECT_EQ(nullptr, heap.alloc(10, 1));
            heap.free(heap.getPtr(84));
        }
        EXPECT_EQ(damaged, bytes());  // neither repaired nor written back
    }
}

TEST_F(TelkHeapFile, ReopenWithAnotherHeaderSizeIsCorrupt) {
    struct Case {
        int created, reopened;
        int corrupt;
    } cases[] = {{0, 64, 1}, {64, 0, 1}, {20, 24, 1}, {21, 24, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.created) + " then " + std::to_string(c.reopened));
        unlink(path.c_str());
        int kept;
        {
            CMemMap heap(path.c_str(), c.created, 0, nullptr);
            kept = heap.offset(heap.alloc(100, 0));
        }
        std::vector<uint8_t> before = bytes();
        {
            CMemMap heap(path.c_str(), c.reopened, 0, nullptr);
            EXPECT_EQ(c.corrupt, heap.isCorrupted());
            if (c.corrupt) {
                // The caller's header overlaps the blocks: nothing is
                // handed out or given back.
                EXPECT_EQ(nullptr, heap.alloc(10, 1));
                heap.free(heap.getPtr(kept));
            } else {
                EXPECT_NE(nullptr, heap.alloc(10, 0));
            }
        }
        if (c.corrupt) {
            EXPECT_EQ(before, bytes());
        }
    }
}

TEST_F(TelkHeapFile, AFailedCheckStopsAllocation) {
    CMemMap heap(path.c_str(), 20, 0, nullptr);
    char* a = static_cast<char*>(heap.alloc(40, 0));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, heap.check());
    // A caller writing past its block breaks the next block's links.
    memset(a, 0x5A, 60);
    EXPECT_NE(0, heap.check());
    EXPECT_EQ(1, heap.isCorrupted());
    EXPECT_EQ(nullptr, heap.alloc(10, 1));
}

TEST_F(TelkHeapFile, FileShapes) {
    // A partial last page is neither mapped nor used.
    { CMemMap heap(path.c_str(), 20, 0, nullptr); }
    truncate(path.c_str(), 10000);
    {
        CMemMap heap(path.c_str(), 20, 0, nullptr);
        EXPECT_EQ(8192u, heap.getTotalSize());
    }
    // A short file is overwritten with a fresh heap; a page without the
    // magic is initialised in place.
    {
        std::ofstream(path, std::ios::trunc) << "short";
        CMemMap heap(path.c_str(), 20, 0, nullptr);
        EXPECT_EQ(4096u, heap.getTotalSize());
        EXPECT_EQ(4000u, heap.getFreeSize());
    }
    {
        std::ofstream out(path, std::ios::trunc);
        out << std::string(8192, 'x');
    }
    {
        CMemMap heap(path.c_str(), 20, 0, nullptr);
        EXPECT_EQ(8192u, heap.getTotalSize());
        EXPECT_EQ(8192u - 76u - 20u, heap.getFreeSize());
        EXPECT_EQ(0, heap.isCorrupted());
    }
    EXPECT_THROW(CMemMap("/dev/null", 20, 0, nullptr), CNotRegFile);
    EXPECT_THROW(CMemMap(dir.c_str(), 20, 0, nullptr), COpenError);
    // The heap file is never reached through a symbolic link.
    std::string link = dir + "/link";
    symlink(path.c_str(), link.c_str());
    try {
        CMemMap heap(link.c_str(), 20, 0, nullptr);
        FAIL() << "opened through a link";
    } catch (COpenError& e) {
        EXPECT_EQ(ELOOP, e.getErrorCode());
    }
}
