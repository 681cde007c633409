/*
 * Items whose count is most often small: in the fixed room of their holder,
 * else in a heap block of their own.  A plain aggregate that holds nothing
 * when cleared (by {} or memset), so that records cleared as a whole and the
 * records of pthread_cleanup_push handlers may carry one.
 */
#ifndef RESCLIENT_IMC_ROOM_H
#define RESCLIENT_IMC_ROOM_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "qv/clear_alloc.h"

template <class T, size_t N>
struct imc_room_t {
    T* at; /* null, room, or a block of its own */
    alignas(8) T room[N];

    /* n items, cleared or not (what was held is let go first); null without memory. */
    T* take(size_t n, bool clear) {
        release();
        if (n <= N) {
            /* The whole room: a clear of a known size is a few stores. */
            if (clear) std::memset(static_cast<void*>(room), 0, sizeof room);
            at = room;
        } else {
            at =
                static_cast<T*>(clear ? qv::clear_alloc(n, sizeof(T)) : std::malloc(n * sizeof(T)));
        }
        return at;
    }
    void release() {
        if (at != nullptr && at != room) std::free(at);
        at = nullptr;
    }
};

#endif /* RESCLIENT_IMC_ROOM_H */
