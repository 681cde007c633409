/*
 * A heap of variable-size blocks inside an ordinary file mapped shared into
 * memory, so that what is stored there survives the process.  Blocks refer
 * to each other by file offsets, never addresses: growing the file may map
 * it at a new address, so callers keep offsets too.
 */
#ifndef TELK_BASE_CMEMMAP_H
#define TELK_BASE_CMEMMAP_H

namespace telk_base {

class CMemMap {
  public:
    CMemMap(const char* path, int headerSize, int maxSize, char* address);
    ~CMemMap();
    CMemMap(const CMemMap&) = delete;
    CMemMap& operator=(const CMemMap&) = delete;

    /* At least `size` usable bytes, or null; only extend == 1 may grow the
     * file (and move the mapping). */
    void* alloc(unsigned int size, int extend);
    void free(void* p);
    void extend(unsigned int size);
    void compress(int) {}

    unsigned int getBlkSize(void* p);
    unsigned int getFreeSize();
    void* getHeader();
    int offset(void* p);
    void* getPtr(int offset);
    void* getPtr(void* where);
    void putPtr(void* where, void* p);
    unsigned int getTotalSize();
    int isCorrupted();
    int getBlockCount();
    int getBlkHdrSize() { return 8; }

    /* `length` bytes at `offset` of the heap, written through the file's
     * descriptor (the mapping shows them at once); false when they do not
     * lie inside the heap, or the descriptor refused them (they are then in
     * the mapping all the same).  Writing so
     * keeps a flush of the written pages at the cost of the data alone. */
    bool write(unsigned int offset, const void* data, unsigned int length);
    /* The whole mapping to disk; false when the flush failed (errno says
     * why): what it held may not be on disk. */
    bool sync();
    /* The mapped file's descriptor (an fdatasync writes the pages changed
     * through the mapping), -1 while none is open. */
    int getFd();
    /* 0 when every invariant holds, else the trace id of the first broken
     * one (the open-time check's ids); a broken heap is then corrupt. */
    int check(int = 0);

    void mutexLock();
    void mutexUnlock();

  private:
    void initialise(int headerSize);
    void openCheck(unsigned int firstNeeded);
    int brokenInvariant();
    void release();

    struct MemMapData* pItsData;
};

/* Holds a heap's lock for its scope. */
class CLockMemMap {
  public:
    explicit CLockMemMap(CMemMap* heap) : itsHeap(heap) { itsHeap->mutexLock(); }
    ~CLockMemMap() {
        try {
            itsHeap->mutexUnlock();
        } catch (...) {
            // A destructor must not throw; the lock was ours to give back.
        }
    }
    CLockMemMap(const CLockMemMap&) = delete;
    CLockMemMap& operator=(const CLockMemMap&) = delete;

  private:
    CMemMap* itsHeap;
};

}  // namespace telk_base

#endif
