// Montgomery arithmetic on fixed-size limb arrays: the engine behind modular
// powers and the RSA operations.  Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kryl {

#if defined(__SIZEOF_INT128__)
using limb = uint64_t;
using dlimb = unsigned __int128;
#else
using limb = uint32_t;
using dlimb = uint64_t;
#endif
inline constexpr int kLimbBits = int(sizeof(limb) * 8);

// Gives a buffer of the arithmetic back: cleared in a way the compiler
// keeps (every temporary may hold key material), then shown to this
// thread's release sink when a test has set one.
void release(void* p, size_t bytes);
extern thread_local void (*g_releaseTrace)(const void* bytes, size_t length);

// The allocator of every vector of numbers: what it gives back is cleared,
// on every path (a reallocation, a moved-from temporary, an exception).
template <class T>
struct Wiping {
    using value_type = T;
    Wiping() = default;
    template <class U>
    Wiping(const Wiping<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        release(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const Wiping<U>&) const {
        return true;
    }
};

using Limbs = std::vector<limb, Wiping<limb>>;
// 32-bit digits, least significant first (the big numbers' magnitudes).
using Digits = std::vector<uint32_t, Wiping<uint32_t>>;
using Bytes = std::vector<uint8_t, Wiping<uint8_t>>;

inline size_t limbsFor(size_t bytes) { return (bytes + sizeof(limb) - 1) / sizeof(limb); }

// Big-endian bytes to `n` limbs (the value must fit) and back, `len` bytes
// wide with zeros in front.
void fromBytes(limb* r, size_t n, const uint8_t* be, size_t len);
void toBytes(const limb* a, size_t n, uint8_t* be, size_t len);
// 32-bit digits (least significant first) to `n` limbs and back.
void fromDigits(limb* r, size_t n, const uint32_t* d, size_t nd);
Digits toDigits(const limb* a, size_t n);

// r = a mod m (variable time: for public values and one-off set-up).  `r`
// has `nm` limbs; a has `na`.
void modReduce(limb* r, const limb* a, size_t na, const limb* m, size_t nm);
// The remainder of the big-number division (32-bit digits, trimmed).
Digits modDigits(const Digits& a, const Digits& m);
// Overwrites with zeros in a way the compiler keeps.
void wipe(Limbs& v);
void wipe(Bytes& v);
// Returns a < b over n limbs (variable time).
bool less(const limb* a, const limb* b, size_t n);
// r (na + nb limbs) = a * b; constant time.
void mulPlain(limb* r, const limb* a, size_t na, const limb* b, size_t nb);

// Reduction context for one odd modulus above 1.  Every routine runs the same
// instructions and touches the same memory whatever the values are, apart
// from set-up.  Not shared between threads (it keeps its scratch space).
class Mont {
  public:
    Mont() = default;
    Mont(const Mont&) = delete;
    Mont& operator=(const Mont&) = delete;
    ~Mont();
    // False when the modulus is even or below 2.
    bool init(const limb* m, size_t n);
    size_t size() const { return n_; }
    const limb* modulus() const { return m_.data(); }

    // r = a * b / R mod m, for a, b < m; r may alias a or b.
    void mul(limb* r, const limb* a, const limb* b) const;
    void sqr(limb* r, const limb* a) const;
    // Montgomery form of a < m, and back.
    void toMont(limb* r, const limb* a) const { mul(r, a, rr_.data()); }
    void fromMont(limb* r, const limb* a) const;
    // r = x mod m for x of up to 2n limbs with x < m * R.
    void reduceWide(limb* r, const limb* x, size_t nx) const;
    // r = a^e mod m for a < m, reading `ebits` bits of e (a bound known to
    // the caller, never the exponent's own length): fixed windows, every
    // table entry read for each selection.
    void powConst(limb* r, const limb* a, const limb* e, int ebits) const;

  private:
    void finish(limb* r, const limb* t, limb top) const;
    void redc(limb* r, limb* t) const;

    size_t n_ = 0;
    limb m0inv_ = 0;  // -m^-1 mod 2^kLimbBits
    Limbs m_, rr_;    // modulus, R^2 mod m
    Limbs one_;       // the plain number 1
    mutable Limbs t_;
    // The unrolled forms for the usual sizes.
    using MulFn = void (*)(limb*, const limb*, const limb*, const limb*, limb);
    using SqrFn = void (*)(limb*, const limb*, const limb*, limb);
    MulFn fixed_ = nullptr;
    SqrFn fixedSqr_ = nullptr;
};

// Test hook: while set, every Montgomery operation of this thread reports its
// kind ('S' squaring, 'M' multiplication, 'T' table selection).
extern thread_local void (*g_opTrace)(char op);

}  // namespace kryl
