// GSString, GSLocalVar<char>, GSBitSet, the per-thread buffers and the
// time helpers.
#include <pthread.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gscl/GSUtil.h"

namespace telk_gscl_V1 {

GSString::GSString() = default;

// `_size` is the capacity, terminator included, not the text length. The area starts zeroed and so
// reads as an empty string; a size of zero or less leaves no area at all.
GSString::GSString(int sz) { allocate(sz); }

GSString::GSString(const char* s) { set_string(s, 0); }

GSString::GSString(const GSString& o) { set_string(o._area, 0); }

GSString& GSString::operator=(const GSString& o) {
    if (this != &o) set_string(o._area, 0);
    return *this;
}

GSString::~GSString() { deallocate(); }

void GSString::allocate(int sz) {
    delete[] _area;
    // Cleared before the new allocation, so that if `new` throws, the destructor does not free the
    // old area twice.
    _area = nullptr;
    _size = 0;
    if (sz > 0) {
        _area = new char[static_cast<size_t>(sz)]();
        _size = sz;
    }
}

// A null `s` releases the area, which operator== tells apart from an empty string. A `maxlen` of
// zero or less means no limit.
void GSString::set_string(const char* s, int maxlen) {
    if (s == nullptr) {
        deallocate();
        return;
    }
    const size_t len = std::strlen(s);
    if (static_cast<size_t>(_size) < len + 1) {
        // s may lie inside the area being replaced.
        char* keep = newCopyString(s);
        allocate(static_cast<int>(len + 1));
        std::memcpy(_area, keep, len + 1);
        delete[] keep;
    } else if (s != _area) {
        // memmove, because `s` may point further into this same area. When it is the area itself
        // there is nothing to copy, though the cut below still applies.
        std::memmove(_area, s, len + 1);
    }
    // The cut comes after the full copy: "abcdef" with maxlen 3 gets an area of 7 bytes that reads
    // "abc".
    if (maxlen > 0 && static_cast<size_t>(maxlen) < len) _area[maxlen] = '\0';
}

GSString& GSString::operator=(const char* s) {
    set_string(s, 0);
    return *this;
}

GSString& GSString::operator+=(const char* s) {
    if (s == nullptr) return *this;
    if (_area == nullptr) return *this = s;
    // Both texts and one terminator: "ab" and "cd" need 5 bytes.
    const size_t need = std::strlen(_area) + std::strlen(s) + 1;
    if (static_cast<size_t>(_size) < need) {
        // Joined in a separate buffer, because set_string gives up the old area while both parts
        // must still be readable.
        GSLocalVar<char> joined(static_cast<unsigned int>(need));
        std::snprintf(joined, need, "%s%s", _area, s);
        set_string(joined, 0);
    } else {
        std::strcat(_area, s);
    }
    return *this;
}

int GSString::length() const { return _area == nullptr ? 0 : static_cast<int>(std::strlen(_area)); }

char* GSString::newCopyString(const char* s) {
    if (s == nullptr) return nullptr;
    const size_t len = std::strlen(s);
    char* c = new char[len + 1];
    std::memcpy(c, s, len + 1);
    return c;
}

GSString operator+(const GSString& left, const char* s) {
    GSString r(left);
    r += s;
    return r;
}

int operator==(const GSString& left, const char* s) {
    const char* a = left;
    if (a != nullptr && s != nullptr) return std::strcmp(a, s) == 0 ? 1 : 0;
    // Null equals only null: a string without an area does not equal "".
    return a == nullptr && s == nullptr ? 1 : 0;
}

void GSLocalVar<char>::allocate(unsigned int sz) {
    deallocate();
    if (sz > 0) {
        _data = new char[sz]();
        _size = sz;
    }
}

void GSLocalVar<char>::deallocate() {
    delete[] _data;
    _data = nullptr;
    _size = 0;
}

GSBitSet::GSBitSet(unsigned int nbits, int val) {
    // Rounds up to whole words: 33 bits give 32 / 32 + 1 = 2 words. The test for zero keeps the
    // unsigned subtraction from wrapping.
    if (nbits > 0) prepare(static_cast<int>((nbits - 1) / 32 + 1));
    fillall(val);
}

GSBitSet::~GSBitSet() { eraseall(); }

void GSBitSet::eraseall() {
    delete[] _data;
    _data = nullptr;
    _nalloc = 0;
}

// Only grows, to exactly `nwords`. Old bits are kept and the added words are zero, which get, set
// and AreTheySame count on.
int GSBitSet::prepare(int nwords) {
    if (_nalloc < nwords) {
        auto* d = new uint32_t[static_cast<size_t>(nwords)]();
        if (_nalloc > 0) std::memcpy(d, _data, sizeof(uint32_t) * static_cast<size_t>(_nalloc));
        delete[] _data;
        _data = d;
        _nalloc = nwords;
    }
    return _nalloc;
}

// Fills whole words, so a set built with 33 bits and val 1 has all 64 bits on. Words added later
// still start at zero.
void GSBitSet::fillall(int val) {
    for (int i = 0; i < _nalloc; ++i) _data[i] = val != 0 ? 0xffffffffu : 0u;
}

int GSBitSet::get(int idx) const {
    if (idx < 0 || idx / 32 >= _nalloc) return 0;
    // Index 37 is bit 5 of word 1.
    return (_data[idx / 32] >> (idx % 32)) & 1u;
}

void GSBitSet::set(int idx, int v) {
    if (idx < 0) return;
    // Grows even when a bit is being cleared, so the word written below always exists.
    prepare(idx / 32 + 1);
    const uint32_t bit = 1u << (idx % 32);
    if (v != 0)
        _data[idx / 32] |= bit;
    else
        _data[idx / 32] &= ~bit;
}

int GSBitSet::AreAllZero() const {
    for (int i = 0; i < _nalloc; ++i)
        if (_data[i] != 0) return 0;
    return 1;
}

// Words that one set lacks count as zero, so {5} and {5, 0} are the same.
int GSBitSet::AreTheySame(GSBitSet& other) const {
    const int n = _nalloc > other._nalloc ? _nalloc : other._nalloc;
    for (int i = 0; i < n; ++i) {
        const uint32_t a = i < _nalloc ? _data[i] : 0u;
        const uint32_t b = i < other._nalloc ? other._data[i] : 0u;
        if (a != b) return 0;
    }
    return 1;
}

void GSBitSet::CopyFrom(GSBitSet& x) {
    // Without this, eraseall would free the words about to be copied.
    if (&x == this) return;
    eraseall();
    prepare(x._nalloc);
    if (x._nalloc > 0)
        std::memcpy(_data, x._data, sizeof(uint32_t) * static_cast<size_t>(x._nalloc));
}

}  // namespace telk_gscl_V1

namespace telk_gscl {

namespace {

struct ThrBufItem {
    int size;
    void* buf;
};

// Shared by all threads: it sizes each thread's table at first use and bounds the loop in the
// cleanup, so it must not change once a table exists.
int thr_buf_entries = 0;
pthread_key_t thr_buf_key;
int thr_buf_ok = 0;

ThrBufItem* get_or_alloc_specific_area() {
    if (!thr_buf_ok) return nullptr;
    auto* items = static_cast<ThrBufItem*>(pthread_getspecific(thr_buf_key));
    if (items == nullptr) {
        // Zeroed, so each slot starts with size 0 and a null buffer, which realloc and free both
        // accept.
        items = static_cast<ThrBufItem*>(
            std::calloc(static_cast<size_t>(thr_buf_entries), sizeof(ThrBufItem)));
        if (items == nullptr || pthread_setspecific(thr_buf_key, items) != 0) {
            std::free(items);
            return nullptr;
        }
    }
    return items;
}

}  // namespace

int gscl_thr_specific_init_buffer(int max_entries) {
    thr_buf_entries = max_entries > 0 ? max_entries : 0;
    // The key's destructor runs at the exit of each thread that has a table. Returns 1 on success
    // and 0 when no key could be made, in which case no buffers are handed out.
    if (pthread_key_create(&thr_buf_key, gscl_thr_buf_cleanup) != 0) return 0;
    thr_buf_ok = 1;
    return 1;
}

// The calling thread's buffer `idx` only grows: asking for 100, then 40, returns the same buffer,
// and 200 then reallocates it with its contents kept. That may move it, so a pointer from an
// earlier call must not be used afterwards. Size 0 frees the buffer and returns null.
void* gscl_thr_specific_realloc_buffer(unsigned int idx, unsigned int size) {
    // An index outside the table or a failed reallocation gives null; the
    // buffer held stays as it was.
    if (idx >= static_cast<unsigned int>(thr_buf_entries)) return nullptr;
    ThrBufItem* items = get_or_alloc_specific_area();
    if (items == nullptr) return nullptr;
    ThrBufItem& it = items[idx];
    if (size == 0) {
        std::free(it.buf);
        it = {0, nullptr};
        return nullptr;
    }
    if (static_cast<unsigned int>(it.size) < size) {
        void* b = std::realloc(it.buf, size);
        if (b == nullptr) return nullptr;
        it = {static_cast<int>(size), b};
    }
    return it.buf;
}

int gscl_thr_specific_free_buffer(unsigned int idx) {
    if (idx >= static_cast<unsigned int>(thr_buf_entries)) return -1;
    ThrBufItem* items = get_or_alloc_specific_area();
    if (items == nullptr) return -1;
    std::free(items[idx].buf);
    // Reset so that the next request allocates afresh and the cleanup does not free the buffer
    // again. Freeing an empty slot also returns 0.
    items[idx] = {0, nullptr};
    return 0;
}

void gscl_thr_buf_cleanup(void* p) {
    auto* items = static_cast<ThrBufItem*>(p);
    if (items == nullptr) return;
    for (int i = 0; i < thr_buf_entries; ++i) std::free(items[i].buf);
    std::free(items);
}

// An `after_secs` of -1 means no limit and returns null, which the waits above take as "wait
// forever". Otherwise the result is `abstime` itself, set on the realtime clock that timed waits
// use by default.
timespec* GSGetAbsTime(timespec* abstime, int after_secs) {
    if (after_secs == -1) {
        abstime->tv_sec = -1;
        abstime->tv_nsec = 0;
        return nullptr;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    abstime->tv_sec = now.tv_sec + after_secs;
    // Microseconds to nanoseconds: 250000 becomes 250000000, always below one second.
    abstime->tv_nsec = now.tv_usec * 1000;
    return abstime;
}

unsigned long gscl_thread_self() { return static_cast<unsigned long>(pthread_self()); }

}  // namespace telk_gscl
