/*
 * A process-wide handle table: hands out 32-bit handles (index << 8) |
 * generation for objects and finds the object again.  The index is the
 * lowest free slot of an indexed heap; the generation is the low byte of a
 * counter bumped once per handle, skipping 0 so that no handle is 0 (a null
 * handle to the callers), and a handle stays valid only while its slot
 * holds exactly the same 32-bit value and a stale one is refused.
 *
 * The caller holds mutex() around every call and keeps holding it while it
 * locks the object it found, so that the object cannot go away in between.
 */
#ifndef VIZTABLES_HNDL_TABLE_H
#define VIZTABLES_HNDL_TABLE_H

#include <cstdint>
#include <mutex>

#include "viztables/ih.h"

namespace viztables {

/* Index 0xFFFFFF with generation 0: no handle. */
constexpr uint32_t kNoHandle = 0xFFFFFF00u;
/* The largest index a table hands out, so that no handle equals kNoHandle. */
constexpr uint32_t kHandleIndexMax = 0xFFFFFEu;
static_assert(((kHandleIndexMax << 8) | 0xFFu) < kNoHandle, "no handle is kNoHandle");

/* create() results. */
constexpr int kHandleOk = 0;
constexpr int kHandleFull = -1;     /* every index up to the maximum is in use:
                                     * callers report their allocation error */
constexpr int kHandleNoMemory = -2; /* the table or its entry could not be allocated */
constexpr int kHandleBadArgument = -3;

class HandleTable {
  public:
    explicit constexpr HandleTable(uint32_t max_index = kHandleIndexMax)
        : max_index_(max_index < kHandleIndexMax ? max_index : kHandleIndexMax) {}
    ~HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    std::mutex& mutex() { return mutex_; }

    /* Everything below expects mutex() held. */

    /* A new handle for object (not null) at the lowest free index. */
    int create(void* object, uint32_t* handle);
    /* True when the handle's slot carries exactly this handle; *object is
     * its object, null once disabled. */
    bool find(uint32_t handle, void** object) const;
    /* The handle stays in the table but names no object any more. */
    bool disable(uint32_t handle);
    /* Frees the slot when it carries exactly this handle and, with
     * only_disabled, names no object; the object is the caller's. */
    bool destroy(uint32_t handle, bool only_disabled);
    /* Walks the handles that name an object in index order: from index 0
     * with first, else from the index after *handle's; up to the highest
     * index ever used.  False at the end. */
    bool next(uint32_t* handle, bool first) const;

    uint32_t max_used_index() const { return max_used_; }
    uint32_t count() const { return heap_.ih_element_cnt; }

  private:
    struct Entry {
        uint32_t handle;
        void* object;
    };
    Entry* entry(uint32_t handle) const;

    std::mutex mutex_;
    ih_heap_t heap_{};
    bool initialized_ = false;
    uint32_t max_index_;
    uint32_t max_used_ = 0;
    uint32_t randomizer_ = 0;
};

}  // namespace viztables

#endif /* VIZTABLES_HNDL_TABLE_H */
