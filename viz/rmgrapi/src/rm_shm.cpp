// Cells of the daemon's shared-memory segment for Counter and Quantity values.

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "rm_proto.h"

namespace rmi {

namespace {
constexpr uint32_t kChainEnd = 0xFFFFFFFFu;
constexpr uint16_t kNoHead = 0xFFFF;
constexpr uint32_t kCellSize[2] = {4, 8};
// The most pages a segment of the daemon has.
constexpr uint32_t kMostPages = 0xFFFF;
}  // namespace

int cell_class_of(uint32_t data_type) {
    switch (data_type) {
        case QV_INT32:
        case QV_UINT32:
        case QV_FLOAT32:
            return kCell4;
        case QV_INT64:
        case QV_UINT64:
        case QV_FLOAT64:
            return kCell8;
        default:
            return -1;
    }
}

void store_cell(void* cell, uint32_t data_type, const qv_value_t& v) {
    // One aligned atomic store per cell: the daemon reads at any time and
    // must never see half of a 64-bit value.
    switch (data_type) {
        case QV_INT32:
        case QV_UINT32:
        case QV_FLOAT32:
            std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(cell))
                .store(v.val_uint32, std::memory_order_relaxed);
            break;
        case QV_INT64:
        case QV_UINT64:
        case QV_FLOAT64:
            std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(cell))
                .store(v.val_uint64, std::memory_order_relaxed);
            break;
        default:
            break;
    }
}

ShmCells::ShmCells() {
    long ps = sysconf(_SC_PAGESIZE);
    page_size_ = ps > 0 && ps <= 32768 ? uint16_t(ps) : 4096;
    cells_per_page_[0] = uint16_t(page_size_ / 4);
    cells_per_page_[1] = uint16_t(page_size_ / 8);
}

ShmCells::~ShmCells() { detach(); }

void ShmCells::set_exhausted_hook(ExhaustedHook hook, void* ctx) {
    std::lock_guard<std::mutex> g(mu_);
    hook_ = hook;
    hook_ctx_ = ctx;
}

// Only the daemon's segment: owned by root, whole pages, more than one.
int ShmCells::check_segment(int shmid, uint64_t* size, Fault* f) {
    shmid_ds ds{};
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return fail(f, kErrSystem, 0, "shmctl", errno);
    if (ds.shm_perm.uid != 0 || ds.shm_perm.cuid != 0) return fail(f, kErrInternal);
    if (ds.shm_segsz % page_size_ != 0 || ds.shm_segsz <= page_size_ ||
        ds.shm_segsz / page_size_ > kMostPages)
        return fail(f, kErrInternal);
    *size = ds.shm_segsz;
    return 0;
}

namespace {

// The size read before attaching could have been of another segment
// reusing the id: read again now that it is mapped.
bool still_sized(int shmid, uint64_t size) {
    shmid_ds ds{};
    return shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_segsz == size && ds.shm_perm.uid == 0;
}

void* const kShmFailed = reinterpret_cast<void*>(-1);

// Address space of no access, taking the place of what was mapped there.
bool cover(void* at, uint64_t len) {
    return mmap(at, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
                0) != MAP_FAILED;
}

}  // namespace

int ShmCells::attach_new(int shmid, Fault* f) {
    uint64_t size = 0;
    if (int rc = check_segment(shmid, &size, f)) return rc;
    // The segment goes at the start of address space kept for the largest
    // one the daemon makes, so that a larger one can later take its place
    // at the same address (the attribute records point at their cells).
    const uint64_t keep = uint64_t{kMostPages} * page_size_;
    void* room = mmap(nullptr, keep, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* b = room == MAP_FAILED ? kShmFailed : shmat(shmid, room, SHM_REMAP);
    if (b == kShmFailed && room != MAP_FAILED) {
        // Without the kept space the segment is only never moved.
        munmap(room, keep);
        room = MAP_FAILED;
    }
    if (b == kShmFailed) b = shmat(shmid, nullptr, 0);
    if (b == kShmFailed) return fail(f, kErrSystem, 0, "shmat", errno);
    base_ = static_cast<uint8_t*>(b);
    mapped_ = size;
    reserved_ = room == MAP_FAILED ? 0 : keep;
    if (!still_sized(shmid, size)) {
        int e = errno;
        unmap();
        return fail(f, kErrSystem, 0, "shmctl", e);
    }
    pages_.assign(1, PageRec{nullptr, 0, 0, 0});
    shmid_ = shmid;
    pages_taken_ = 1;
    pages_in_segment_ = uint16_t(size / page_size_);
    in_use_ = 0;
    attached_ = true;
    return 0;
}

// The cells keep their offsets: the pages taken are copied into the new
// segment, which then replaces the old one at the same address.  A value
// stored in the moment between the copy and the replacement is found in
// its cell only from the attribute's next store.
int ShmCells::move_to(int shmid, Fault* f) {
    uint64_t size = 0;
    if (int rc = check_segment(shmid, &size, f)) return rc;
    if (size / page_size_ < pages_taken_ || size > reserved_) return fail(f, kErrInternal);
    void* tmp = shmat(shmid, nullptr, 0);
    if (tmp == kShmFailed) return fail(f, kErrSystem, 0, "shmat", errno);
    const uint64_t used = uint64_t{pages_taken_} * page_size_;
    std::memcpy(static_cast<uint8_t*>(tmp) + page_size_, base_ + page_size_, used - page_size_);
    void* b = still_sized(shmid, size) ? shmat(shmid, base_, SHM_REMAP) : kShmFailed;
    int e = errno;
    shmdt(tmp);
    if (b == kShmFailed) return fail(f, kErrSystem, 0, "shmat", e);
    // What a smaller segment leaves of the old one goes too.
    if (size < mapped_) cover(base_ + size, mapped_ - size);
    mapped_ = size;
    shmid_ = shmid;
    pages_in_segment_ = uint16_t(size / page_size_);
    return 0;
}

int ShmCells::attach(int shmid, Fault* f) {
    std::lock_guard<std::mutex> g(mu_);
    if (!attached_) return attach_new(shmid, f);
    if (shmid == shmid_) return 0;
    // The segment the daemon gave before stays ours while it has it.
    if (!removed()) return fail(f, kErrInternal);
    if (in_use_ == 0) {
        detach_locked();
        return attach_new(shmid, f);
    }
    return move_to(shmid, f);
}

// The daemon removes a segment that is exhausted, damaged or of a manager
// it found gone; ours stays mapped until we leave it.
bool ShmCells::removed() {
    shmid_ds ds{};
    if (shmctl(shmid_, IPC_STAT, &ds) != 0) return errno == EINVAL || errno == EIDRM;
    return (ds.shm_perm.mode & SHM_DEST) != 0;
}

int ShmCells::query_id() {
    std::lock_guard<std::mutex> g(mu_);
    return attached_ ? shmid_ : -1;
}

int ShmCells::id_to_report() {
    std::lock_guard<std::mutex> g(mu_);
    if (!attached_) return -1;
    if (!removed()) return shmid_;
    if (in_use_ == 0) detach_locked();
    return -1;
}

void ShmCells::unmap() {
    // Covering the segment first leaves no hole that another thread's
    // mapping could take before the kept space goes.
    if (reserved_ != 0) {
        if (!cover(base_, mapped_)) shmdt(base_);
        munmap(base_, reserved_);
    } else {
        shmdt(base_);
    }
    base_ = nullptr;
    mapped_ = reserved_ = 0;
}

void ShmCells::detach() {
    std::lock_guard<std::mutex> g(mu_);
    detach_locked();
}

void ShmCells::detach_locked() {
    if (!attached_) return;
    unmap();
    pages_.clear();
    free_cells_[0] = free_cells_[1] = 0;
    current_page_[0] = current_page_[1] = -1;
    pages_taken_ = 0;
    in_use_ = 0;
    shmid_ = -1;
    attached_ = false;
}

int ShmCells::extend(int c, Fault* f) {
    uint32_t n = pages_taken_;
    if (n + 1 > pages_in_segment_) {
        if (hook_) hook_(hook_ctx_);
        return fail(f, kErrInternal);
    }
    try {
        pages_.push_back(PageRec{});
    } catch (...) {
        return fail(f, kErrNoMemory);
    }
    uint8_t* page = base_ + uint64_t{n} * page_size_;
    uint32_t cells = cells_per_page_[c];
    for (uint32_t i = 0; i < cells; ++i)
        wr32(page + i * kCellSize[c], i + 1 == cells ? kChainEnd : i + 1);
    pages_[n] = PageRec{page, 0, uint16_t(cells), uint32_t(c)};
    pages_taken_ = uint16_t(n + 1);
    current_page_[c] = int32_t(n);
    free_cells_[c] += int32_t(cells);
    return 0;
}

int ShmCells::locate_free_page(int c, Fault* f) {
    if (free_cells_[c] == 0)
        if (int rc = extend(c, f)) return rc;
    int32_t cur = current_page_[c];
    if (cur >= 1 && cur < pages_taken_ && pages_[cur].free && pages_[cur].cls == uint32_t(c))
        return 0;
    for (uint32_t i = 1; i < pages_taken_; ++i)
        if (pages_[i].cls == uint32_t(c) && pages_[i].free) {
            current_page_[c] = int32_t(i);
            return 0;
        }
    return fail(f, kErrInternal);
}

int ShmCells::alloc(CellClass c, void** cell, uint32_t* ref, Fault* f) {
    std::lock_guard<std::mutex> g(mu_);
    if (!attached_) return fail(f, kErrInternal);
    if (int rc = locate_free_page(c, f)) return rc;
    PageRec& pg = pages_[current_page_[c]];
    if (pg.head >= cells_per_page_[c]) return fail(f, kErrInternal);
    uint8_t* cl = pg.addr + uint32_t{pg.head} * kCellSize[c];
    uint32_t next = rd32(cl);
    if (next == kChainEnd) {
        if (pg.free != 1) return fail(f, kErrInternal);
        pg.head = kNoHead;
    } else {
        pg.head = uint16_t(next & 0xFFFF);
    }
    --pg.free;
    --free_cells_[c];
    ++in_use_;
    *cell = cl;
    if (ref) *ref = uint32_t(cl - base_);
    return 0;
}

int ShmCells::free_cell(void* cell, Fault* f) {
    std::lock_guard<std::mutex> g(mu_);
    if (!attached_) return fail(f, kErrInternal);
    auto* cl = static_cast<uint8_t*>(cell);
    if (cl < base_) return fail(f, kErrInternal);
    uint64_t off = uint64_t(cl - base_);
    uint64_t page = off / page_size_;
    if (page == 0 || page >= pages_taken_) return fail(f, kErrInternal);
    PageRec& pg = pages_[page];
    uint32_t size = kCellSize[pg.cls];
    uint64_t in = off % page_size_;
    if (in % size != 0) return fail(f, kErrInternal);
    wr32(cl, pg.head == kNoHead ? 0x0000FFFFu : uint32_t{pg.head});
    pg.head = uint16_t(in / size);
    ++pg.free;
    ++free_cells_[pg.cls];
    if (in_use_ != 0) --in_use_;
    if (int64_t(page) < current_page_[pg.cls] || current_page_[pg.cls] < 0)
        current_page_[pg.cls] = int32_t(page);
    return 0;
}

int start_monitor_dyn_attr(ShmCells& shm, DynAttrCell& rec, uint8_t session_bit,
                           const AttrValue& answered, uint32_t mode, Fault* f) {
    if (rec.variable_type != kVarCounter && rec.variable_type != kVarQuantity) {
        rec.monitoring |= session_bit;
        return 0;
    }
    if (mode == kModeRefused) return fail(f, kErrInternal);
    if (mode != kModeShm) return 0;
    if (rec.monitoring == 0) {
        int c = cell_class_of(rec.data_type);
        // A Counter or Quantity of no cell type gets no cell: its values
        // keep travelling in notifications.
        if (c < 0) {
            RMI_TRACE_INCONSISTENCY(rec.data_type);
            rec.monitoring |= session_bit;
            return 0;
        }
        void* cell;
        uint32_t ref;
        if (int rc = shm.alloc(CellClass(c), &cell, &ref, f)) return rc;
        rec.value_cell = cell;
        rec.cell_reference = int32_t(ref);
        if (answered.rm_data_type >= QV_INT32 && answered.rm_data_type <= QV_FLOAT64 &&
            cell_class_of(answered.rm_data_type) == c)
            store_cell(cell, answered.rm_data_type, answered.rm_value);
    }
    rec.monitoring |= session_bit;
    return 0;
}

int stop_monitor_dyn_attr(ShmCells& shm, DynAttrCell& rec, uint8_t session_bit, uint32_t mode,
                          Fault* f) {
    if (mode != kModeShm && mode != kModeSessionEnd) return 0;
    if (!(rec.monitoring & session_bit)) return 0;
    rec.monitoring &= uint8_t(~session_bit);
    if (rec.monitoring == 0 && rec.value_cell) {
        int rc = shm.free_cell(rec.value_cell, f);
        rec.value_cell = nullptr;
        rec.cell_reference = -1;
        return rc;
    }
    return 0;
}

}  // namespace rmi
