// Byte areas ("maps") that hold a table's contents: the abstract map, the
// file-backed map with two copies, and the heap map of transient tables.
#ifndef REGENGINE_SRMAP_H
#define REGENGINE_SRMAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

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
    // Told of every byte range the table layer changes in place: a
    // persistent map brings its other copy up to date from these alone.
    virtual void touched(unsigned offset, unsigned count) {
        (void)offset;
        (void)count;
    }

    // base + offset, unchecked; valid until the map next grows, shrinks or is
    // remapped.
    unsigned char* locate(unsigned offset) const { return base_ + offset; }
    // locate() for a store of `count` bytes the caller makes itself.
    unsigned char* locateForWrite(unsigned offset, unsigned count) {
        touched(offset, count);
        return base_ + offset;
    }
    // Stores a 32-bit value in the host's byte order (inside the area).
    void put32(unsigned offset, std::uint32_t value);
    // Stores count bytes at offset, growing the area first when needed.  A
    // source inside this map (sourceInMap) follows the area when it moves.
    int set(unsigned offset, const void* source, unsigned count, std::ptrdiff_t& displacement,
            unsigned char sourceInMap = 0, unsigned char overlapping = 0);
    void copy(unsigned to, unsigned from, unsigned count);
    // Moves count bytes inside the area (the ranges may overlap).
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
    // A move of a large range made without storing through the area, or
    // false to have move() store it; the range is then touched().
    virtual bool moveElsewhere(unsigned to, unsigned from, unsigned count) {
        (void)to;
        (void)from;
        (void)count;
        return false;
    }

    unsigned char* base_ = nullptr;
    unsigned length_;
};

enum class SRMapMode {
    Open,    // both copies must exist; nothing is created
    Create,  // the copies are made under temporary names until published
};

// A map kept in a file mapped into memory, in two copies path.0 and path.1.
// Both copies stay mapped once used; `base` and `length` show the one the
// table reads (the committed copy) or, inside a write bracket, the one it
// changes.  A write changes only the copy the key does not name, so the
// committed copy is never touched before the key moves to the other one.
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
    // Maps `copy` at its file's current size (remapping when the size
    // changed) and shows it.
    int beginRead(unsigned char copy) override;
    // The same for writing; the changes made from here are tracked.
    int beginWrite(unsigned char copy) override;
    // msync of the shown copy when this bracket changed any of its bytes.
    int commitWrite(unsigned char copy) override;
    // The range commitWrite would sync (false: nothing changed since the
    // last sync), for a caller that syncs several maps at once; synced()
    // then records that its sync returned.
    bool pendingSync(void*& base, std::size_t& length) const {
        if (!mapped_ || base_ == nullptr || length_ == 0 || !dirty_) return false;
        base = base_;
        length = length_;
        return true;
    }
    void synced() { dirty_ = 0; }
    // Whether the shown copy's file has had its size and blocks synced by
    // this object since it last grew, shrank, was mapped anew or written by
    // anyone this object does not know of: then a sync of its rewritten
    // pages changes no metadata, and writeOut and a later device flush make
    // them durable.
    bool settled() const { return mapped_ && settled_[currentCopy_]; }
    // Writes the shown copy's changed pages and waits for the device to have
    // them (no cache flush): what commitWrite does but its flush, for a
    // commit whose next sync flushes the device.  0, or -1.
    int writeOut();
    // Starts writing the shown copy's changed pages without waiting, so
    // that its sync finds them on their way.
    void startWriteOut();
    // Whether the open write bracket stored anything into this map.
    bool changedInBracket() const {
        for (std::uint64_t word : changed_)
            if (word != 0) return true;
        return false;
    }
    void markDeleted() override { deleted_ = 1; }
    void touched(unsigned offset, unsigned count) override;

    // Shows `copy` through the mapping it already has (the caller knows that
    // its file has not changed since); false when it is not mapped.
    bool show(unsigned char copy);
    bool hasMapping(unsigned char copy, bool forWrite = false) const {
        const Mapping& m = mappings_[copy ? 1 : 0];
        return m.present && (m.forWrite || !forWrite);
    }
    // `count` bytes at `offset` of copy's mapping, or null when it does not
    // reach that far.
    const unsigned char* mappedBytes(unsigned char copy, unsigned offset, unsigned count) const {
        const Mapping& m = mappings_[copy ? 1 : 0];
        if (!m.present || m.base == nullptr || std::uint64_t(offset) + count > m.length)
            return nullptr;
        return m.base + offset;
    }
    // Maps `copy` for writing at its file's size (22 when the files may
    // only be read); startWrite shows it and tracks the changes from here.
    int mapForWrite(unsigned char copy);
    void startWrite(unsigned char copy);
    // Puts a stamp into the filler of copy's mapping (the state map's).
    int stamp(unsigned char copy, const unsigned char bytes[16]);
    // Makes the file of copy `to` equal to copy `from` over from's length:
    // every page is compared when `everyPage` is set, else only the pages in
    // which this map's last committed write bracket changed `from` (the
    // caller knows that `to` held the contents from before that bracket).
    // Only pages that differ are written, with pwrite; nothing is synced.
    // 666 is thrown when the device is full (the copy gets its old size
    // back).  Until the bracket that follows (startWrite of `to`) ends, the
    // two copies differ only in the pages that bracket changes.
    int bringUp(unsigned char from, unsigned char to, bool everyPage);
    // After the key names the copy this bracket wrote: its changed pages are
    // where the other copy now lags.  forgetLag: nothing is known of it.
    void keepLag();
    void forgetLag();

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

    // The descriptor kept open for copy's file while it is mapped for
    // writing, opened at its first use (read and write); -1 when the process
    // keeps as many descriptors as it may for its maps, or the open failed:
    // the caller then opens the file by its name for that use alone.
    int keptDescriptor(unsigned char copy);
    // Descriptors all persistent maps of a process keep at most: a process
    // may have many tables open, and each commit needs only those of the
    // copies it writes.
    static constexpr unsigned MaxKeptDescriptors = 64;

  protected:
    bool moveElsewhere(unsigned to, unsigned from, unsigned count) override;

  private:
    struct Mapping {
        unsigned char* base = nullptr;
        unsigned length = 0;
        bool present = false;  // mapped (an empty file is present with no base)
        bool forWrite = false;
        int fd = -1;  // kept open for writes and syncs (keptDescriptor)
    };
    int mapCopy(unsigned char copy, bool forWrite);
    int mapFile(unsigned char copy, unsigned size, bool forWrite);
    void unmap(unsigned char copy);
    void showMapping(unsigned char copy);
    void createCopy(const SRString& file, unsigned initialSize);
    void markPages(std::vector<std::uint64_t>& pages, unsigned offset, unsigned count);

    Mapping mappings_[2];
    // Pages changed in the open write bracket, and the pages in which the
    // copy not shown lags the shown one after the last commit.
    std::vector<std::uint64_t> changed_;
    std::vector<std::uint64_t> lag_;
    unsigned char tracking_ = 0;
    // bringUp made copy mirrored_ - 1 equal to the other; its open bracket's
    // changes are in changed_ (0: no such copy).
    unsigned char mirrored_ = 0;
    unsigned char dirty_ = 0;  // the shown copy's file differs from its last sync
    unsigned char settled_[2] = {0, 0};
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
