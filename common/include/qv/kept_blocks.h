// A thread's last few freed blocks, kept for its next ones: a path that
// allocates and frees the same few blocks for every request then reaches
// the allocator only when a block of another size comes along.
#ifndef QV_KEPT_BLOCKS_H
#define QV_KEPT_BLOCKS_H

#include <cstddef>

namespace qv {

struct KeptSlot {
    void* block = nullptr;
    std::size_t size = 0;
};

// The slots given up in turn: a victim for a policy that takes turns.
inline KeptSlot* next_in_turn(KeptSlot* first, KeptSlot* last, unsigned& turn) {
    KeptSlot* k = first + turn;
    turn = (turn + 1) % unsigned(last - first);
    return k;
}

// The policy says which blocks are kept at all (keeps), which kept block
// serves a request (serving), which kept block a full cache gives up for a
// new one, null to give up the new one (victim, with a turn counter of the
// cache's own), and how a block is given back (release).
template <std::size_t N, class Policy>
class KeptBlocks {
  public:
    KeptBlocks() = default;
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;
    ~KeptBlocks() {
        for (KeptSlot& s : slots_) {
            if (s.block != nullptr) Policy::release(s.block);
            s = {};
        }
    }

    // A kept block that serves `size`, out of the cache; null when none does.
    void* take(std::size_t size) {
        KeptSlot* s = Policy::serving(slots_, slots_ + N, size);
        if (s == nullptr) return nullptr;
        void* b = s->block;
        *s = {};
        return b;
    }

    // Keeps b (null is nothing); the block it displaces, or b itself when
    // the policy keeps neither, is released.
    void keep(void* b, std::size_t size) {
        if (b == nullptr) return;
        if (!Policy::keeps(size)) {
            Policy::release(b);
            return;
        }
        for (KeptSlot& s : slots_) {
            if (s.block == nullptr) {
                s = {b, size};
                return;
            }
        }
        KeptSlot* v = Policy::victim(slots_, slots_ + N, turn_, size);
        if (v == nullptr) {
            Policy::release(b);
            return;
        }
        Policy::release(v->block);
        *v = {b, size};
    }

  private:
    KeptSlot slots_[N];
    unsigned turn_ = 0;
};

}  // namespace qv

#endif
