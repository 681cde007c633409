// Key generation: symmetric keys from the true random source or the shared
// generator, RSA key pairs from a generator of the calling thread.
#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mss_internal.h"
#include "nodeutil/cu_error.h"
#include "vesmora/kryl.h"

// Guards the one-time creation of mss__prng_key. mss__prng_ok becomes true once the key exists and
// is not reset here; a failed creation leaves it false, so the next call tries again.
pthread_mutex_t mss__prng_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t mss__prng_key;
bool mss__prng_ok = false;

namespace {

Kryl_prng_t MSS_PRNGSTATE;         // zero: seeded on first draw, no mixing afterwards
unsigned MSS_PRNGSTATE_forks = 0;  // the fork generation it was seeded in
// Covers the shared state and its fork generation together; the two must change as a pair, or a
// draw could judge the state by the wrong generation.
pthread_mutex_t MSS_PRNGSTATE_lock = PTHREAD_MUTEX_INITIALIZER;

// A generator of one thread, with the fork generation it was seeded in.
struct ThreadPrng {
    // Kept first in a zero-filled block that belongs to one thread, so no lock is taken around its
    // draws.
    Kryl_prng_t state;
    unsigned forks;
};

// A state seeded before a fork of this process is seeded anew, with fresh
// bytes of the kernel's, in the child: the child's copy would otherwise give
// the bytes the parent goes on to draw, so that keys made on both sides
// after the fork would be the same, and two RSA pairs would share a prime
// (each modulus factored by their greatest common divisor).
void reseedAfterFork(Kryl_prng_t* state, unsigned* forks, size_t seedBytes) {
    const unsigned now = Kryl_forkGeneration();
    // A zero ri marks a state that has not been seeded yet; it is left to the first draw. With ri
    // nonzero, a stored generation of 0 and a current one of 1, the state is reseeded and 1 is
    // stored, so the next call does nothing. For the shared state the caller must hold its lock.
    if (state->ri != 0 && *forks != now) Kryl_seedPrng(state, nullptr, seedBytes);
    *forks = now;
}

// Gives pthread_mutex_unlock the void (*)(void*) shape that pthread_cleanup_push needs.
void unlockMutex(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

// Draws for one symmetric generator: a fresh gatherer per key (true random)
// or the shared generator under its lock.
struct Source {
    bool trueRandom;
    Kryl_trng_t trng{};
    void draw(uint8_t* out, size_t n) {
        if (trueRandom)
            Kryl_trng(&trng, out, n);
        else
            sec__mss_prandom_generator(out, n);
    }
    // explicit_bzero is used because a plain memset on an object about to die may be optimised
    // away.
    ~Source() { explicit_bzero(&trng, sizeof trng); }
};

// Trace ids of one generator: entry at levels 1 and 8, then exit at levels 1 and 8.
struct Ids {
    uint32_t e1, e8, x1, x8;
};

// Parity is fixed before the weak-key test because fixing it alters bits, and the test must see
// the key as it will be used. A weak result discards all eight bytes and draws again.
void makeDesPart(Source& src, uint8_t* key) {
    do {
        src.draw(key, 8);
        mss__des_fix_key_parity(key);
    } while (mss__des_is_weak_key(key));
}

// For DES families size must be a multiple of 8: 24 bytes give parts at offsets 0, 8 and 16, each
// tested on its own. On success the block passes to the caller through first; on a failed
// allocation first is not written.
int generateSym(const char* name, const Ids& ids, bool trueRandom, size_t size, bool des,
                sec_buffer_t first) {
    mss__trace(ids.e1, ids.e8, {mss__tv(first)});
    int rc = 0;
    auto* key = static_cast<uint8_t*>(std::calloc(1, size));
    if (!key) {
        rc = mss__memory_error(name, long(size));
    } else {
        Source src{trueRandom};
        if (des) {
            for (size_t off = 0; off < size; off += 8) makeDesPart(src, key + off);
        } else {
            src.draw(key, size);
        }
        first->length = int32_t(size);
        first->value = key;
    }
    mss__trace(ids.x1, ids.x8, {uint32_t(rc)});
    return rc;
}

// A nonzero variant selects generate_key, zero selects generate_key2; trace ids and the reported
// name follow the same choice.
int generateSymKey(int variant, uint32_t type, sec_key_t key) {
    const char* name = variant ? "sec_generate_sym_key" : "sec_generate_sym_key2";
    mss__init();
    cu_set_no_error_1();
    if (variant)
        mss__trace(18, 22, {type, mss__tv(key)});
    else
        mss__trace(19, 23, {type, mss__tv(key)});
    int rc;
    if (!mss__sym_key_type_valid(type)) {
        rc = mss__arg_error(name, 1, type);
    } else if (!key) {
        rc = mss__arg_error(name, 2, 0);
    } else {
        // Earlier contents are overwritten without being freed, so the caller must pass a
        // descriptor that owns nothing. Clearing it also means a generator failure releases an
        // empty key rather than stale pointers.
        std::memset(key, 0, sizeof *key);
        auto& slot = mss__state.e_algos[mss__family_slot(type)];
        sec_buffer_desc buf{0, nullptr};
        rc = (variant ? slot.generate_key : slot.generate_key2)(&buf, nullptr);
        if (rc == 0) {
            // Filled in before the schedule is computed, because that routine is given only the
            // descriptor.
            key->type = type;
            key->version = -1;
            key->length = buf.length;
            key->value = buf.value;
            rc = slot.compute_schedule(key);
        }
        // Serves both failures: the generator's, with the descriptor still zero, and the
        // schedule's, with the new key bytes already attached.
        if (rc != 0) sec_release_typed_key(key);
    }
    if (variant)
        mss__trace(20, 26, {uint32_t(rc)});
    else
        mss__trace(21, 27, {uint32_t(rc)});
    return rc;
}

}  // namespace

void mss__des_fix_key_parity(uint8_t* key) { Kryl_desFixParity(key); }

bool mss__des_is_weak_key(const uint8_t* key) { return Kryl_desIsWeakKey(key); }

void sec__mss_prandom_generator(uint8_t* out, size_t count) {
    if (count == 0) return;
    // Read once, so that the entry and exit records stay paired even if the level changes during
    // the draw.
    const int level = mss__api_level();
    if (level) mss__trace(377, 377);
    pthread_mutex_lock(&MSS_PRNGSTATE_lock);
    // Done under the lock and before the draw, so a child process never draws from the state it
    // inherited already seeded.
    reseedAfterFork(&MSS_PRNGSTATE, &MSS_PRNGSTATE_forks, 16);
    Kryl_prng(&MSS_PRNGSTATE, out, count);
    pthread_mutex_unlock(&MSS_PRNGSTATE_lock);
    if (level) mss__trace(378, 378);
}

void sec_mss_seed_prng(void) {
    mss__init();
    if (mss__api_level()) mss__trace(375, 375);
    pthread_mutex_lock(&MSS_PRNGSTATE_lock);
    Kryl_seedPrng(&MSS_PRNGSTATE, nullptr, 16);
    // Recorded with the new seed; otherwise the next draw could take the state for one from before
    // a fork and seed it again.
    MSS_PRNGSTATE_forks = Kryl_forkGeneration();
    pthread_mutex_unlock(&MSS_PRNGSTATE_lock);
    if (mss__api_level()) mss__trace(376, 376);
}

int mss__generate_des_key(sec_buffer_t f, sec_buffer_t) {
    return generateSym("mss__generate_des_key", {36, 38, 42, 44}, true, 8, true, f);
}
int mss__generate_des_key2(sec_buffer_t f, sec_buffer_t) {
    return generateSym("mss__generate_des_key2", {37, 40, 43, 45}, false, 8, true, f);
}
int mss__generate_3des_key(sec_buffer_t f, sec_buffer_t) {
    return generateSym("mss__generate_3des_key", {46, 48, 52, 54}, true, 24, true, f);
}
int mss__generate_3des_key2(sec_buffer_t f, sec_buffer_t) {
    return generateSym("mss__generate_3des_key2", {47, 50, 53, 55}, false, 24, true, f);
}
int mss__generate_aes256_key(sec_buffer_t f, sec_buffer_t) {
    return generateSym("mss__generate_aes256_key", {56, 58, 62, 64}, true, 32, false, f);
}
int mss__generate_aes256_key2(sec_buffer_t f, sec_buffer_t) {
    return generateSym("mss__generate_aes256_key2", {57, 60, 63, 65}, false, 32, false, f);
}

// Runs at thread exit for a thread that holds a state. Clearing the slot also covers a direct
// call, after which the thread would otherwise keep a pointer to freed memory.
void mss__prng_cleanup(void* state) {
    mss__wipe_free(state, sizeof(ThreadPrng));
    if (mss__prng_ok) pthread_setspecific(mss__prng_key, nullptr);
}

// Leaves the calling thread with a seeded generator. The first caller creates the process-wide
// key, a thread's first call allocates its state, and later calls only check for a fork.
int mss__init_prng_state() {
    mss__trace(33, 33);
    int rc = 0;
    pthread_mutex_lock(&mss__prng_mutex);
    // Releases the mutex if the thread is cancelled while holding it. Push and pop are macros that
    // must stay paired in the same block; the pop with 1 does the ordinary unlock, so no return
    // may be placed between them.
    pthread_cleanup_push(unlockMutex, &mss__prng_mutex);
    if (!mss__prng_ok) {
        const int err = pthread_key_create(&mss__prng_key, mss__prng_cleanup);
        if (err == 0)
            mss__prng_ok = true;
        else if (err == EAGAIN)
            rc = mss__error(SEC_S_INTERNAL_ERR, MSS_MSG_PRNG_KEY);
        else if (err == ENOMEM)
            rc = mss__memory_error("mss__init_prng_state", 4);
        else
            rc = err;
    }
    pthread_cleanup_pop(1);
    // The slot is read only when rc is 0, as the key is known to exist only then. Null means this
    // thread has no state yet.
    auto* held = rc == 0 ? static_cast<ThreadPrng*>(pthread_getspecific(mss__prng_key)) : nullptr;
    if (held) {
        reseedAfterFork(&held->state, &held->forks, 4);
    } else if (rc == 0) {
        auto* st = static_cast<ThreadPrng*>(std::calloc(1, sizeof(ThreadPrng)));
        if (!st) {
            rc = mss__memory_error("mss__init_prng_state", long(sizeof(ThreadPrng)));
        } else {
            st->state.trngMix = 10;
            Kryl_seedPrng(&st->state, nullptr, 4);  // also mixed with kernel bytes
            st->forks = Kryl_forkGeneration();
            // From here the slot owns the state and the key's destructor frees it at thread exit.
            // If storing fails nothing else refers to the block, so it is wiped and freed at once.
            const int err = pthread_setspecific(mss__prng_key, st);
            if (err != 0) {
                mss__wipe_free(st, sizeof *st);
                rc = err == ENOMEM ? mss__error(SEC_S_MEMORY_ERR, MSS_MSG_PRNG_SET_MEMORY)
                                   : mss__error(SEC_S_INTERNAL_ERR, MSS_MSG_PRNG_SET_INTERNAL);
            }
        }
    }
    mss__trace(34, 35, {uint32_t(rc)});
    return rc;
}

uint8_t mss__random_byte() {
    // The flag is tested first because mss__prng_key has no meaning until it is created.
    // mss__generate_rsa_keys runs mss__init_prng_state on the same thread beforehand, so the
    // callback finds a state.
    auto* st =
        mss__prng_ok ? static_cast<ThreadPrng*>(pthread_getspecific(mss__prng_key)) : nullptr;
    if (!st) return 0;
    uint8_t b;
    Kryl_prng(&st->state, &b, 1);
    return b;
}

int mss__generate_rsa_keys(int bits, sec_buffer_t priv, sec_buffer_t pub) {
    mss__trace(66, 67, {uint32_t(bits), mss__tv(priv), mss__tv(pub)});
    const size_t n = size_t(bits + 7) / 8;
    // For 512 bits n is 64, so the private blob takes 2 * 64 + 3 = 131 bytes; for 1024 bits it
    // takes 259. The public blob is n + 4 plus the first byte of the exponent constant, which
    // counts as a length here.
    const size_t privSize = 2 * n + 3, pubSize = n + 4 + Kryl_RSA_PUB_EXP_3[0];
    int rc = mss__init_prng_state();
    uint8_t *a = nullptr, *b = nullptr;
    if (rc == 0) {
        if (!(a = static_cast<uint8_t*>(std::calloc(1, privSize)))) {
            rc = mss__memory_error("mss__generate_rsa_keys", long(privSize));
        } else if (!(b = static_cast<uint8_t*>(std::calloc(1, pubSize)))) {
            rc = mss__memory_error("mss__generate_rsa_keys", long(pubSize));
        } else if (!Kryl_rsaKeyGen(bits, Kryl_RSA_FORM_PRIVATE, Kryl_RSA_PUB_EXP_3, a,
                                   mss__random_byte) ||
                   !Kryl_rsaMakePublicKey(a, Kryl_RSA_PUB_EXP_3, b)) {
            rc = mss__error(MSS_S_CIPHER_ERR, MSS_MSG_CIPHER_FAILED);
        }
    }
    // Both buffers are handed over together, and the caller then owns them. On failure neither is
    // touched.
    if (rc == 0) {
        *priv = {int32_t(privSize), a};
        *pub = {int32_t(pubSize), b};
    } else {
        mss__wipe_free(a, privSize);
        mss__wipe_free(b, pubSize);
    }
    mss__trace(69, 70, {uint32_t(rc)});
    return rc;
}

int mss__generate_rsa512_keys(sec_buffer_t priv, sec_buffer_t pub) {
    return mss__generate_rsa_keys(512, priv, pub);
}
int mss__generate_rsa1024_keys(sec_buffer_t priv, sec_buffer_t pub) {
    return mss__generate_rsa_keys(1024, priv, pub);
}

int sec_generate_sym_key(uint32_t type, sec_key_t key) { return generateSymKey(1, type, key); }
int sec_generate_sym_key2(uint32_t type, sec_key_t key) { return generateSymKey(0, type, key); }

// Unlike the symmetric path, no schedule is computed; both keys leave with a null last field.
int sec_generate_asym_keys(uint32_t type, sec_key_t priv, sec_key_t pub) {
    mss__init();
    cu_set_no_error_1();
    mss__trace(28, 30, {type, mss__tv(priv), mss__tv(pub)});
    int rc;
    if (!mss__asym_key_type_valid(type)) {
        rc = mss__arg_error("sec_generate_asym_key", 1, type);
    } else if (!priv) {
        rc = mss__arg_error("sec_generate_asym_key", 2, 0);
    } else {
        // Cleared before pub is checked, so a call with a null pub still empties priv. As with
        // symmetric keys, whatever priv held is not freed.
        std::memset(priv, 0, sizeof *priv);
        if (!pub) {
            rc = mss__arg_error("sec_generate_asym_key", 3, 0);
        } else {
            std::memset(pub, 0, sizeof *pub);
            sec_buffer_desc a{0, nullptr}, b{0, nullptr};
            rc = mss__state.e_algos[mss__family_slot(type)].generate_key(&a, &b);
            // If generation fails, both descriptors stay zeroed and hold nothing to release.
            if (rc == 0) {
                *priv = {type, -1, a.length, a.value, nullptr};
                *pub = {type, -1, b.length, b.value, nullptr};
            }
        }
    }
    mss__trace(29, 32, {uint32_t(rc)});
    return rc;
}
