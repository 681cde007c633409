// The reader/writer lock of the security layer.  Writers go first: a reader
// waits while a writer holds the lock or waits for it.  Every wait is a
// cancellation point; a cancelled waiter gives back what it had counted and
// the mutex through its clean-up handler.
#include "sec_rwlock.h"

#include <cstring>

namespace {

void unlock_mutex(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

// A writer cancelled while waiting: it no longer waits, so readers held back
// by it may go, and a wake-up it may have taken passes to the next writer.
void writer_gave_up(void* p) {
    auto* l = static_cast<sec_rwlock_desc*>(p);
    l->writers--;
    if (l->count == 0 && l->writers > 0)
        pthread_cond_signal(&l->w_cond);
    else if (l->writers == 0 && l->count >= 0)
        pthread_cond_broadcast(&l->r_cond);
    pthread_mutex_unlock(&l->mutex);
}

// Called with the mutex held: waits as a reader and counts the hold.
void wait_read(sec_rwlock_desc* l) {
    while (l->count < 0 || l->writers > 0) pthread_cond_wait(&l->r_cond, &l->mutex);
    l->count++;
}

// Called with the mutex held: waits as a writer and takes the lock.
void wait_write(sec_rwlock_desc* l) {
    l->writers++;
    pthread_cleanup_push(writer_gave_up, l);
    while (l->count != 0) pthread_cond_wait(&l->w_cond, &l->mutex);
    pthread_cleanup_pop(0);
    l->count = -1;
    l->writers--;
}

}  // namespace

int sec__lock_init(sec_rwlock_desc* l) {
    memset(l, 0, sizeof *l);
    pthread_mutex_init(&l->mutex, nullptr);
    pthread_cond_init(&l->r_cond, nullptr);
    pthread_cond_init(&l->w_cond, nullptr);
    return 0;
}

int sec__lock_destroy(sec_rwlock_desc* l) {
    pthread_mutex_destroy(&l->mutex);
    pthread_cond_destroy(&l->r_cond);
    pthread_cond_destroy(&l->w_cond);
    memset(l, 0, sizeof *l);
    return 0;
}

int sec__lock_read(sec_rwlock_desc* l) {
    pthread_mutex_lock(&l->mutex);
    pthread_cleanup_push(unlock_mutex, &l->mutex);
    wait_read(l);
    pthread_cleanup_pop(1);
    return 0;
}

int sec__unlock_read(sec_rwlock_desc* l) {
    pthread_mutex_lock(&l->mutex);
    if (--l->count == 0) pthread_cond_signal(&l->w_cond);
    pthread_mutex_unlock(&l->mutex);
    return 0;
}

int sec__lock_write(sec_rwlock_desc* l) {
    pthread_mutex_lock(&l->mutex);
    wait_write(l);  // its clean-up handler releases the mutex on cancellation
    pthread_mutex_unlock(&l->mutex);
    return 0;
}

int sec__trylock_write(sec_rwlock_desc* l) {
    pthread_mutex_lock(&l->mutex);
    int rc = -1;
    if (l->count == 0) {
        l->count = -1;
        rc = 0;
    }
    pthread_mutex_unlock(&l->mutex);
    return rc;
}

int sec__unlock_write(sec_rwlock_desc* l) {
    pthread_mutex_lock(&l->mutex);
    l->count = 0;
    if (l->writers > 0)
        pthread_cond_signal(&l->w_cond);
    else
        pthread_cond_broadcast(&l->r_cond);
    pthread_mutex_unlock(&l->mutex);
    return 0;
}

// Not atomic: another writer may run between giving up the read hold and
// taking the write hold, so the caller checks again what it saw.
int sec__lock_promote(sec_rwlock_desc* l) {
    pthread_mutex_lock(&l->mutex);
    if (--l->count == 0) pthread_cond_signal(&l->w_cond);
    wait_write(l);
    pthread_mutex_unlock(&l->mutex);
    return 0;
}

int sec__lock_demote(sec_rwlock_desc* l) {
    pthread_mutex_lock(&l->mutex);
    l->count = 0;
    if (l->writers > 0)
        pthread_cond_signal(&l->w_cond);
    else
        pthread_cond_broadcast(&l->r_cond);
    pthread_cleanup_push(unlock_mutex, &l->mutex);
    wait_read(l);
    pthread_cleanup_pop(1);
    return 0;
}
