// The reader/writer lock of the security layer (writers preferred).  secgate
// exports it for its tests; usermapper compiles the same source in with
// SEC_RWLOCK_API defined empty, so that its copy stays hidden.
#ifndef QV_SEC_RWLOCK_H
#define QV_SEC_RWLOCK_H

#include <pthread.h>

#ifndef SEC_RWLOCK_API
#define SEC_RWLOCK_API __attribute__((visibility("default")))
#endif

struct sec_rwlock_desc {
    pthread_mutex_t mutex;
    pthread_cond_t r_cond;  // readers wait
    pthread_cond_t w_cond;  // writers wait
    int count;              // readers holding it, -1 while a writer holds it
    int writers;            // writers waiting, promoting readers included
};
SEC_RWLOCK_API int sec__lock_init(sec_rwlock_desc* lock);
SEC_RWLOCK_API int sec__lock_destroy(sec_rwlock_desc* lock);
SEC_RWLOCK_API int sec__lock_read(sec_rwlock_desc* lock);
SEC_RWLOCK_API int sec__unlock_read(sec_rwlock_desc* lock);
SEC_RWLOCK_API int sec__lock_write(sec_rwlock_desc* lock);
SEC_RWLOCK_API int sec__trylock_write(sec_rwlock_desc* lock);
SEC_RWLOCK_API int sec__unlock_write(sec_rwlock_desc* lock);
SEC_RWLOCK_API int sec__lock_promote(sec_rwlock_desc* lock);
SEC_RWLOCK_API int sec__lock_demote(sec_rwlock_desc* lock);

#endif
