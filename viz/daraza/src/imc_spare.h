/*
 * One block kept for the next use of its kind: a session keeps the last
 * blocking command's group, command and message blocks so that the next one
 * reuses them instead of making them anew.  Any thread may take the block or
 * give one back without a lock (the writer gives a message back outside the
 * session's mutex).  A plain aggregate that holds nothing when cleared, so
 * that records made by clear_alloc may carry one; its holder lets the block
 * go with clear() before it frees itself.
 */
#ifndef RESCLIENT_IMC_SPARE_H
#define RESCLIENT_IMC_SPARE_H

#include <atomic>
#include <cstdlib>

/* Frees a block that holds nothing else. */
template <class T>
void imc_free_block(T* p) {
    std::free(p);
}

template <class T, void (*Drop)(T*) = imc_free_block<T>>
struct imc_spare_t {
    std::atomic<T*> slot;

    /* The kept block, or null; the slot is left empty. */
    T* take() { return slot.exchange(nullptr, std::memory_order_acquire); }
    /* p (null: none) is kept for the next take(); a block kept before it is
     * dropped, so that at most one waits. */
    void give(T* p) {
        if (T* old = slot.exchange(p, std::memory_order_acq_rel)) Drop(old);
    }
    void clear() { give(nullptr); }
};

#endif /* RESCLIENT_IMC_SPARE_H */
