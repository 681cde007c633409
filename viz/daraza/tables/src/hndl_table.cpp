/*
 * Packs a heap index and a generation byte into each handle and resolves handles through the
 * indexed heap. Every used slot points to a separately allocated entry that keeps the full handle
 * beside the object, and find, disable and destroy share one lookup that compares this stored
 * value. The heap is set up on the first create, and until then lookups and walks report nothing.
 */
#include "viztables/hndl_table.h"

#include <cstdlib>
#include <new>

namespace viztables {

// ih_clean frees segments but not what they point to, so the entries are collected and deleted
// first. The objects are left alone.
HandleTable::~HandleTable() {
    if (!initialized_) return;
    void** entries = nullptr;
    uint32_t n = 0;
    if (ih_get_array(&heap_, &entries, &n) == 0) {
        for (uint32_t i = 0; i < n; ++i) delete static_cast<Entry*>(entries[i]);
        std::free(entries);
    }
    ih_clean(&heap_);
}

// Handle 0x00000305 means index 3, generation 5. If slot 3 now holds 0x00000309, the heap lookup
// succeeds but the comparison refuses the handle.
HandleTable::Entry* HandleTable::entry(uint32_t handle) const {
    void* p = nullptr;
    if (!initialized_ || ih_get_elem(&heap_, handle >> 8, &p) != 1) return nullptr;
    auto* e = static_cast<Entry*>(p);
    return e->handle == handle ? e : nullptr;
}

int HandleTable::create(void* object, uint32_t* handle) {
    if (object == nullptr || handle == nullptr) return kHandleBadArgument;
    if (!initialized_) {
        if (ih_init(&heap_, max_index_) != 0) return kHandleNoMemory;
        initialized_ = true;
    }
    // The heap needs the entry before it can tell the index, so the entry carries kNoHandle until
    // the real handle is composed.
    auto* e = new (std::nothrow) Entry{kNoHandle, object};
    if (e == nullptr) return kHandleNoMemory;
    uint32_t index = 0;
    int rc = ih_add_elem(&heap_, &index, e);
    if (rc != 0) {
        delete e;
        return rc == -1 ? kHandleFull : kHandleNoMemory;
    }
    // destroy does not lower this mark; next uses it as the end of its walk.
    if (index > max_used_) max_used_ = index;
    // The handle reaches callers as a pointer-sized value, and a null one is
    // what they keep for "none": generation 0 would make the 256th handle at
    // index 0 null, so the generation runs 1 to 255.
    if ((++randomizer_ & 0xFFu) == 0) ++randomizer_;
    // With index 3 and the counter at 0x1FF, the step to 0x200 is skipped to 0x201, giving handle
    // 0x00000301.
    e->handle = (index << 8) | (randomizer_ & 0xFFu);
    *handle = e->handle;
    return kHandleOk;
}

bool HandleTable::find(uint32_t handle, void** object) const {
    Entry* e = entry(handle);
    if (e == nullptr) return false;
    *object = e->object;
    return true;
}

bool HandleTable::disable(uint32_t handle) {
    Entry* e = entry(handle);
    if (e == nullptr) return false;
    // The slot stays occupied, so its index is not handed out again until destroy.
    e->object = nullptr;
    return true;
}

bool HandleTable::destroy(uint32_t handle, bool only_disabled) {
    Entry* e = entry(handle);
    if (e == nullptr || (only_disabled && e->object != nullptr)) return false;
    void* removed = nullptr;
    ih_rem_elem(&heap_, handle >> 8, &removed);
    e->handle = kNoHandle;
    delete e;
    return true;
}

bool HandleTable::next(uint32_t* handle, bool first) const {
    if (!initialized_) return false;
    uint32_t from = 0;
    if (!first) {
        // No index follows 0xFFFFFE, and kNoHandle ends the walk here too. Only the index part is
        // used, so the walk can continue from a handle destroyed meanwhile.
        if (*handle >= 0xFFFFFE00u) return false;
        from = (*handle >> 8) + 1;
    }
    for (uint64_t i = from; i <= max_used_; ++i) {
        void* p = nullptr;
        if (ih_get_elem(&heap_, static_cast<uint32_t>(i), &p) != 1) continue;
        auto* e = static_cast<Entry*>(p);
        if (e->object != nullptr) {
            *handle = e->handle;
            return true;
        }
    }
    return false;
}

}  // namespace viztables
