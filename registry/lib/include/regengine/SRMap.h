// Byte areas ("maps") that hold a table's contents: the abstract map, the
// file-backed map with two copies, and the heap map of transient tables.
#ifndef REGENGINE_SRMAP_H
#define REGENGINE_SRMAP_H

#include <cstddef>
#include <cstdint>

#include "regengine/SRString.h"

// 0, 1, ... 255: every byte a persistent map adds to one of its files.
extern "C" const unsigned char ResizeBytes[256];

class SRMap {
  public:
    explicit SRMap(unsigned length) : length_(length) {}
    SRMap(const SRMap&) = delete;
    SRMap& operator=(const SRMap&) = delete;
    virtual ~SRMap();

    // Grows the area by at least `bytes`; `displacement` gets how far base
    // moved (new - old), or 0.  A pointer distance: on a 64-bit host two
    // mappings may lie further apart than an int reaches.
    virtual int increase(std::ptrdiff_t& displacement, unsigned bytes) = 0;
    virtual int truncateTo(unsigned size, unsigned char copy) = 0;
    virtual int beginRead(unsigned char copy) = 0;
    virtual int beginWrite(unsigned char copy) = 0;
    virtual int commitWrite(unsigned char copy) = 0;
    virtual void markDeleted() = 0;

    // base + offset, unchecked; valid until the map next grows, shrinks or is
    // remapped.
    unsigned char* locate(unsigned offset) const { return base_ + offset; }
    // Stores count bytes at offset, growing the area first when needed.  A
    // source inside this map (sourceInMap) follows the area when it moves.
    int set(unsigned offset, const void* source, unsigned count, std::ptrdiff_t& displacement,
            unsigned char sourceInMap = 0, unsigned char overlapping = 0);
    void copy(unsigned to, unsigned from, unsigned count);
    void move(unsigned to, unsigned from, unsigned count);
    bool contains(unsigned offset, unsigned count) const {
        return std::uint64_t(offset) + count <= length_;
    }
    unsigned available(unsigned offset) const { return offset < length_ ? length_ - offset : 0; }
    bool containsAddress(const void* p) const {
        auto* b = static_cast<const unsigned char*>(p);
        return base_ != nullptr && b >= base_ && b < base_ + length_;
    }
    unsigned totalBytes() const { return length_; }

    void dump() const;
    static void DumpStorage(const void* data, unsigned length, unsigned wordsPerLine);

    // The system page size, read once at load time.
    static const unsigned PageSize;

  protected:
    unsigned char* base_ = nullptr;
    unsigned length_;
};

enum class SRMapMode {
    Open,    // both copies must exist; nothing is created
    Create,  // the copies are made under temporary names until published
};

// A map kept in a file mapped into memory, in two copies path.0 and path.1.
class SRPersistentMap : public SRMap {
  public:
    // Open: finds both copies and learns whether this process may write
    // them (601 when a copy is missing, 22 when one copy is writable and the
    // other not, 600 for other open failures).  Create: writes both copies
    // under temporary names (path.0.new, path.1.new), replacing leftovers of
    // an unfinished creation, each ceil(initialSize / PageSize) pages (at
    // least one) of the ResizeBytes pattern.  Throws SRException.
    SRPersistentMap(const SRString& path, unsigned initialSize, SRMapMode mode = SRMapMode::Open);
    ~SRPersistentMap() override;

    int increase(std::ptrdiff_t& displacement, unsigned bytes) override;
    int truncateTo(unsigned size, unsigned char copy) override;
    int beginRead(unsigned char copy) override;
    int beginWrite(unsigned char copy) override;
    int commitWrite(unsigned char copy) override;  // msync of the whole mapping
    void markDeleted() override { deleted_ = 1; }

    // beginWrite in two steps: map the copy for writing, then make the other
    // copy a synced snapshot of it (only the pages that differ are written).
    int mapForWrite(unsigned char copy);
    int snapshotToOther();

    // Creation: makes copy 1 equal to the mapped copy 0 and syncs both, then
    // renames both into place without replacing anything (204 when a file of
    // that name exists).  Afterwards the map is an ordinary open map.
    int prepareToPublish();
    int publish();
    bool creating() const { return creating_ != 0; }

    bool writable() const { return writable_ != 0; }
    bool mapped() const { return mapped_ != 0; }
    unsigned char currentCopy() const { return currentCopy_; }
    const SRString& copyPath(unsigned char copy) const;

    static int InitializePages(int fd, int offset, int whence, unsigned pages);

  private:
    int doReadMap(const SRString& file, unsigned size);
    int doWriteMap(const SRString& file, unsigned size);
    int mapFile(const SRString& file, unsigned size, bool forWrite);
    int mapCopy(unsigned char copy, bool forWrite);
    void unmap();
    void createCopy(const SRString& file, unsigned initialSize);

    unsigned char mapped_ = 0;
    unsigned char writable_ = 1;
    unsigned char currentCopy_ = 0;
    unsigned char deleted_ = 0;
    unsigned char creating_ = 0;
    SRString copyPath0_;
    SRString copyPath1_;
    SRString finalPath0_;  // while creating: the names the copies get
    SRString finalPath1_;
};

// The same interface over a heap block of exactly `length` bytes.
class SRTransientMap : public SRMap {
  public:
    explicit SRTransientMap(unsigned size);  // throws SRException 27
    ~SRTransientMap() override;

    int increase(std::ptrdiff_t& displacement, unsigned bytes) override;
    int truncateTo(unsigned size, unsigned char copy) override;
    int beginRead(unsigned char) override { return 0; }
    int beginWrite(unsigned char) override { return 0; }
    int commitWrite(unsigned char) override { return 0; }
    void markDeleted() override {}
};

#endif
