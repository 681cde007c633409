/*
 * Turns raw slots and buffers into Val views and evaluates equality, containment, order, matching
 * and truth over them. Array and structured-data views point back into the data they were read
 * from, and their children are decoded on demand, with each protocol anchor resolved against the
 * start and byte limit of its container. Operators return 0 with the answer in *res, or a code
 * that callers pass straight up, so *res counts only after a 0. op_eq sends two sequences to a
 * pairwise walk, a sequence and a scalar to op_contains, and the rest to eq_scalar, which comes
 * back to op_eq for the fields of structured data.
 */
#include "expr_value.h"

#include <cmath>
#include <cstring>

namespace cuexpr {

bool is_number(const Val& v) { return v.k == K_INT || v.k == K_UINT || v.k == K_DBL; }

// *out: -1, 0, 1, or 2 when unordered (NaN).  Integers of any width and
// signedness and doubles compare by their mathematical values; long double
// holds every 64-bit integer exactly.
int cmp_num(const Val& a, const Val& b, int* out) {
    if (!is_number(a) || !is_number(b)) return CU_EXPR_TYPE_MISMATCH;
    if (a.k == K_DBL || b.k == K_DBL) {
        auto wide = [](const Val& v) -> long double {
            return v.k == K_DBL   ? (long double)v.d
                   : v.k == K_INT ? (long double)v.i
                                  : (long double)v.u;
        };
        long double x = wide(a), y = wide(b);
        if (std::isnan(x) || std::isnan(y))
            *out = 2;
        else
            *out = x < y ? -1 : x > y ? 1 : 0;
        return 0;
    }
    // The last two branches mix signedness. A negative signed value is settled before the cast to
    // uint64_t; without that, -1 against 5 would become 2^64-1 and compare as greater.
    if (a.k == K_INT && b.k == K_INT)
        *out = a.i < b.i ? -1 : a.i > b.i;
    else if (a.k == K_UINT && b.k == K_UINT)
        *out = a.u < b.u ? -1 : a.u > b.u;
    else if (a.k == K_INT)
        *out = a.i < 0 ? -1 : (uint64_t(a.i) < b.u ? -1 : uint64_t(a.i) > b.u);
    else
        *out = b.i < 0 ? 1 : (a.u < uint64_t(b.i) ? -1 : a.u > uint64_t(b.i));
    return 0;
}

int scalar_from_slot(uint32_t t, const void* slot, Val* out) {
    // Built in a local so that *out stays untouched when a code is returned.
    Val v;
    switch (t) {
        case QV_INT32: {
            int32_t x;
            std::memcpy(&x, slot, 4);
            v.k = K_INT;
            v.i = x;
            break;
        }
        case QV_UINT32:
            v.k = K_UINT;
            v.u = ld32(slot);
            break;
        case QV_INT64:
            v.k = K_INT;
            v.i = int64_t(ld64(slot));
            break;
        case QV_UINT64:
            v.k = K_UINT;
            v.u = ld64(slot);
            break;
        case QV_FLOAT32: {
            float f;
            std::memcpy(&f, slot, 4);
            v.k = K_DBL;
            v.d = f;
            break;
        }
        case QV_FLOAT64: {
            double d;
            std::memcpy(&d, slot, 8);
            v.k = K_DBL;
            v.d = d;
            break;
        }
        // An empty value is reported as missing, apart from types that are no scalar at all.
        case QV_NONE:
            return CU_EXPR_MISSING;
        default:
            return CU_EXPR_TYPE_MISMATCH;
    }
    *out = v;
    return 0;
}

int pointer_val(uint32_t t, const uint8_t* p, uint8_t form, uint32_t limit, Val* out) {
    // Only protocol data with a known limit is checked. Client pointers carry no size, so their
    // contents are taken as they are.
    bool bounded = form == F_PROTO && limit != kUnbounded;
    Val v;
    switch (t) {
        case QV_CHAR_PTR:
            // The terminator must lie inside the limit, because strcmp and wildcard_match later
            // read the string with no length.
            if (bounded && !std::memchr(p, 0, limit)) return CU_EXPR_CORRUPT;
            v.k = K_STR;
            v.s = reinterpret_cast<const char*>(p);
            break;
        case QV_BINARY_PTR: {
            if (bounded && limit < 4) return CU_EXPR_CORRUPT;
            uint32_t n = ld32(p);
            // The sum is made in 64 bits: a length of 0xFFFFFFFF plus the 4-byte prefix would wrap
            // to 3 in 32 bits and pass.
            if (bounded && uint64_t(n) + 4 > limit) return CU_EXPR_CORRUPT;
            v.k = K_BIN;
            v.len = n;
            v.p = p + 4;
            break;
        }
        case QV_RSRC_HANDLE_PTR:
            if (bounded && limit < 20) return CU_EXPR_CORRUPT;
            v.k = K_HND;
            v.p = p;
            break;
        case QV_SD_PTR:
        case QV_INT32_ARRAY:
        case QV_UINT32_ARRAY:
        case QV_INT64_ARRAY:
        case QV_UINT64_ARRAY:
        case QV_FLOAT32_ARRAY:
        case QV_FLOAT64_ARRAY:
        case QV_CHAR_PTR_ARRAY:
        case QV_BINARY_PTR_ARRAY:
        case QV_RSRC_HANDLE_PTR_ARRAY:
        case QV_SD_PTR_ARRAY: {
            if (bounded && limit < 8) return CU_EXPR_CORRUPT;
            uint64_t n = ld32(p);
            // An 8-byte header holding the count, then 16 bytes per field or 8 per array element:
            // three fields need 8 + 48 = 56 bytes. Checking the whole table here lets array_elem
            // and sd_field test an index against the count alone.
            uint64_t need = 8 + n * (t == QV_SD_PTR ? 16 : 8);
            if (bounded && need > limit) return CU_EXPR_CORRUPT;
            v.k = t == QV_SD_PTR ? K_SD : K_ARR;
            // Array type codes lie 11 above the code of their element type, and array_elem decodes
            // slots by the latter.
            v.etype = uint16_t(t == QV_SD_PTR ? 0 : t - 11);
            v.form = form;
            // For arrays and structured data len is the byte limit that child anchors are checked
            // against, not a count. The count is read from the data, while len is the byte length
            // for K_BIN and the number of elements for K_SET.
            v.len = limit;
            v.p = p;
            break;
        }
        default:
            return CU_EXPR_TYPE_MISMATCH;
    }
    *out = v;
    return 0;
}

int child_from_slot(uint32_t t, const uint8_t* slot, const Val& c, Val* out) {
    // Numbers sit in the slot itself in both forms; other types hold a pointer or an anchor there.
    if (is_numeric_type(t)) return scalar_from_slot(t, slot, out);
    if (c.form == F_CLIENT) {
        const void* p = ldptr(slot);
        if (!p) return CU_EXPR_MISSING;
        return pointer_val(t, static_cast<const uint8_t*>(p), F_CLIENT, kUnbounded, out);
    }
    // A protocol slot is an offset from the start of the container followed by a length. That
    // length becomes the limit of the child, so nested values are held to their own extent.
    uint32_t off = ld32(slot), len = ld32(slot + 4);
    if (off == 0xFFFFFFFFu) return CU_EXPR_MISSING;
    // In a container of 64 bytes, offset 56 with length 16 ends at 72 and is refused. The 64-bit
    // sum keeps a large offset from wrapping round.
    if (c.len != kUnbounded && uint64_t(off) + len > c.len) return CU_EXPR_CORRUPT;
    return pointer_val(t, c.p + off, F_PROTO, len, out);
}

int array_elem(const Val& arr, uint32_t k, Val* out) {
    if (k >= ld32(arr.p)) return CU_EXPR_OUT_OF_RANGE;
    return child_from_slot(arr.etype, arr.p + 8 + 8 * uint64_t(k), arr, out);
}

int sd_field(const Val& sd, uint32_t pos, uint32_t type, Val* out) {
    if (pos >= ld32(sd.p)) return CU_EXPR_OUT_OF_RANGE;
    // Field 1 starts at byte 8 + 16 = 24, with its type in the first 4 bytes and its slot 8 bytes
    // further on, at 32.
    const uint8_t* e = sd.p + 8 + 16 * uint64_t(pos);
    // A field of another type gives the same code as a position past the end.
    if (ld32(e) != type) return CU_EXPR_OUT_OF_RANGE;
    return child_from_slot(type, e + 8, sd, out);
}

namespace {

bool is_seq(const Val& v) { return v.k == K_ARR || v.k == K_SET; }

// Declared early because eq_scalar and sd_eq reach each other through nested structured data.
int eq_scalar(const Val& a, const Val& b, bool* res);

int sd_eq(const Val& a, const Val& b, bool* res) {
    uint32_t n = ld32(a.p);
    if (n != ld32(b.p)) {
        *res = false;
        return 0;
    }
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t ta = ld32(a.p + 8 + 16 * uint64_t(k)), tb = ld32(b.p + 8 + 16 * uint64_t(k));
        // Types must agree exactly, field by field in order. An INT32 5 and an INT64 5 make the
        // structures unequal, although eq_scalar would call the two numbers equal.
        if (ta != tb) {
            *res = false;
            return 0;
        }
        Val x, y;
        int rc = sd_field(a, k, ta, &x);
        if (!rc) rc = sd_field(b, k, tb, &y);
        // op_eq rather than eq_scalar, so that fields holding arrays are compared element by
        // element.
        if (!rc) rc = op_eq(x, y, res);
        if (rc) return rc;
        if (!*res) return 0;
    }
    *res = true;
    return 0;
}

int eq_scalar(const Val& a, const Val& b, bool* res) {
    if (a.k == K_MISSING || b.k == K_MISSING) return CU_EXPR_MISSING;
    if (is_number(a) && is_number(b)) {
        int c;
        // The return code can be ignored since both are numbers. Unordered gives 2, so NaN equals
        // nothing, itself included, and no code is raised.
        cmp_num(a, b, &c);
        *res = c == 0;
        return 0;
    }
    if (a.k != b.k) return CU_EXPR_TYPE_MISMATCH;
    switch (a.k) {
        case K_STR:
            *res = std::strcmp(a.s, b.s) == 0;
            return 0;
        case K_BIN:
            *res = a.len == b.len && std::memcmp(a.p, b.p, a.len) == 0;
            return 0;
        case K_HND:
            *res = cu_rsrcs_are_same_1(reinterpret_cast<const qv_resource_handle_t*>(a.p),
                                       reinterpret_cast<const qv_resource_handle_t*>(b.p)) != 0;
            return 0;
        case K_SD:
            return sd_eq(a, b, res);
        default:
            return CU_EXPR_TYPE_MISMATCH;
    }
}

// Walks the scalars of an array or a set literal in order, integer ranges
// of a set one number at a time.
struct Walk {
    // Held by reference, so the value walked must outlive the Walk.
    const Val& v;
    uint32_t idx = 0;
    bool in_range = false;
    // 128 bits let one range run from negative int64 values up into the top half of uint64, and
    // let cur step past hi even when hi is the largest uint64.
    __int128 cur = 0, hi = 0;
    explicit Walk(const Val& val) : v(val) {}

    // 0 with *end or *out; or a code.
    int next(Val* out, bool* end) {
        *end = false;
        if (v.k == K_ARR) {
            if (idx >= ld32(v.p)) {
                *end = true;
                return 0;
            }
            return array_elem(v, idx++, out);
        }
        if (in_range) {
            emit(out);
            // The upper bound is included: -1 .. 1 yields -1 as K_INT, then 0 and 1 as K_UINT, and
            // only then moves on to the next element.
            if (cur++ == hi) {
                in_range = false;
                ++idx;
            }
            return 0;
        }
        if (idx >= v.len) {
            *end = true;
            return 0;
        }
        const SetElem& e = v.set[idx];
        if (e.hi.k == K_MISSING) {
            *out = e.lo;
            ++idx;
            return 0;
        }
        // A range with a double bound has no next number to step to. in_set and overlap can still
        // use one, as they only compare bounds.
        if (e.lo.k == K_DBL || e.hi.k == K_DBL) return CU_EXPR_TYPE_MISMATCH;
        cur = e.lo.k == K_INT ? __int128(e.lo.i) : __int128(e.lo.u);
        hi = e.hi.k == K_INT ? __int128(e.hi.i) : __int128(e.hi.u);
        in_range = true;
        // The range is now open, so this second call emits its first number and goes no deeper.
        return next(out, end);
    }
    void emit(Val* out) const {
        Val x;
        if (cur < 0) {
            x.k = K_INT;
            x.i = int64_t(cur);
        } else {
            x.k = K_UINT;
            x.u = uint64_t(cur);
        }
        *out = x;
    }
};

// Order and length both count: an array 1, 2, 3 equals the set literal 1 .. 3, but 3, 2, 1 does
// not. Pairs are compared before a difference in length shows, so a type mismatch in an early pair
// is returned as a code.
int seq_eq(const Val& a, const Val& b, bool* res) {
    Walk wa(a), wb(b);
    for (;;) {
        Val x, y;
        bool ea, eb;
        int rc = wa.next(&x, &ea);
        if (!rc) rc = wb.next(&y, &eb);
        if (rc) return rc;
        if (ea || eb) {
            *res = ea && eb;
            return 0;
        }
        bool same;
        if ((rc = eq_scalar(x, y, &same))) return rc;
        if (!same) {
            *res = false;
            return 0;
        }
    }
}

// x lies in one element of set s.
int in_set(const Val& x, const Val& s, bool* res) {
    // The first match ends the search, and so does the first code: 5 against the elements 5, "a"
    // is true, but against "a", 5 it is a type mismatch.
    for (uint32_t k = 0; k < s.len; ++k) {
        const SetElem& e = s.set[k];
        if (e.hi.k == K_MISSING) {
            int rc = eq_scalar(x, e.lo, res);
            if (rc) return rc;
        } else {
            // Tested here because cmp_num would report a missing value as a type mismatch.
            if (x.k == K_MISSING) return CU_EXPR_MISSING;
            int lo, hi;
            if (cmp_num(x, e.lo, &lo) || cmp_num(x, e.hi, &hi)) return CU_EXPR_TYPE_MISMATCH;
            *res = (lo == 0 || lo == 1) && (hi == 0 || hi == -1);
        }
        if (*res) return 0;
    }
    *res = false;
    return 0;
}

// Some scalar of `a` (an array, or a scalar as a one-element set) lies in
// set literal `s`.
int any_in_set(const Val& a, const Val& s, bool* res) {
    if (a.k != K_ARR) return in_set(a, s, res);
    Walk w(a);
    for (;;) {
        Val x;
        bool end;
        int rc = w.next(&x, &end);
        if (rc) return rc;
        if (end) break;
        if ((rc = in_set(x, s, res))) return rc;
        if (*res) return 0;
    }
    *res = false;
    return 0;
}

bool overlap(const SetElem& a, const SetElem& b, int* rc) {
    // An element without an upper bound is a single value and serves as both of its bounds.
    const Val& ahi = a.hi.k == K_MISSING ? a.lo : a.hi;
    const Val& bhi = b.hi.k == K_MISSING ? b.lo : b.hi;
    // Two single values may be of any scalar kind, so they go to eq_scalar; cmp_num takes numbers
    // only.
    if (a.hi.k == K_MISSING && b.hi.k == K_MISSING) {
        bool r = false;
        *rc = eq_scalar(a.lo, b.lo, &r);
        return r;
    }
    // Ranges meet when each starts no later than the other ends: 1 .. 5 and 4 .. 9 pass as 1 <= 9
    // and 4 <= 5, while 1 .. 3 fails as 4 > 3. Naming -1 and 0 keeps the unordered result 2 out.
    int c1, c2;
    if (cmp_num(a.lo, bhi, &c1) || cmp_num(b.lo, ahi, &c2)) {
        *rc = CU_EXPR_TYPE_MISMATCH;
        return false;
    }
    return (c1 == -1 || c1 == 0) && (c2 == -1 || c2 == 0);
}

}  // namespace

int op_eq(const Val& a, const Val& b, bool* res) {
    bool sa = is_seq(a), sb = is_seq(b);
    if (sa && sb) return seq_eq(a, b, res);
    // A sequence equals a scalar when some element of it does.
    if (sa || sb) return op_contains(a, b, res);
    return eq_scalar(a, b, res);
}

// Symmetric: true when the two sides share at least one value, a scalar counting as a sequence of
// one.
int op_contains(const Val& a0, const Val& b0, bool* res) {
    if (a0.k == K_MISSING || b0.k == K_MISSING) return CU_EXPR_MISSING;
    const Val *a = &a0, *b = &b0;
    // Puts a lone set literal in b, so only one mixed case is left to handle.
    if (a->k == K_SET && b->k != K_SET) std::swap(a, b);
    if (b->k == K_SET) {
        if (a->k == K_SET) {
            // Ranges are compared by their bounds and never walked, so the width of a range adds
            // no work.
            for (uint32_t i = 0; i < a->len; ++i)
                for (uint32_t j = 0; j < b->len; ++j) {
                    int rc = 0;
                    bool r = overlap(a->set[i], b->set[j], &rc);
                    if (rc) return rc;
                    if (r) return *res = true, 0;
                }
            *res = false;
            return 0;
        }
        return any_in_set(*a, *b, res);
    }
    // Neither is a set literal: arrays or scalars.
    Walk wa(*a);
    bool ea = false;
    // For a scalar a this is the one value tested, and wa must not be advanced, since outside
    // arrays Walk reads set elements. For an array each step overwrites it.
    Val x = *a;
    for (;;) {
        if (a->k == K_ARR) {
            int rc = wa.next(&x, &ea);
            if (rc) return rc;
            if (ea) break;
        }
        if (b->k == K_ARR) {
            // A fresh walk for each x, because b has to be searched from its start every time.
            Walk wb(*b);
            for (;;) {
                Val y;
                bool eb;
                int rc = wb.next(&y, &eb);
                if (rc) return rc;
                if (eb) break;
                bool r;
                if ((rc = eq_scalar(x, y, &r))) return rc;
                if (r) return *res = true, 0;
            }
        } else {
            bool r;
            int rc = eq_scalar(x, *b, &r);
            if (rc) return rc;
            if (r) return *res = true, 0;
        }
        if (a->k != K_ARR) break;
    }
    *res = false;
    return 0;
}

int op_order(uint8_t op, const Val& a, const Val& b, bool* res) {
    if (a.k == K_MISSING || b.k == K_MISSING) return CU_EXPR_MISSING;
    int c;
    if (is_number(a) && is_number(b)) {
        cmp_num(a, b, &c);
        // NaN makes all four comparisons false. Left in c, the 2 would satisfy both > and >=.
        if (c == 2) {
            *res = false;
            return 0;
        }
    } else if (a.k != b.k) {
        return CU_EXPR_TYPE_MISMATCH;
    } else if (a.k == K_STR) {
        c = std::strcmp(a.s, b.s);
    } else if (a.k == K_BIN) {
        // Length decides first, so a single byte ff sorts before the two bytes 00 00. Contents
        // matter only at equal length, which also keeps memcmp inside both buffers.
        c = a.len != b.len ? (a.len < b.len ? -1 : 1) : std::memcmp(a.p, b.p, a.len);
    } else if (a.k == K_HND) {
        c = cu_rsrc_hndl_cmp_1(reinterpret_cast<const qv_resource_handle_t*>(a.p),
                               reinterpret_cast<const qv_resource_handle_t*>(b.p));
    } else {
        return CU_EXPR_TYPE_MISMATCH;
    }
    switch (op) {
        case OP_LT:
            *res = c < 0;
            break;
        case OP_LE:
            *res = c <= 0;
            break;
        case OP_GT:
            *res = c > 0;
            break;
        default:
            *res = c >= 0;
            break;
    }
    return 0;
}

namespace {

// Length of the UTF-8 character at s (1 for a stray byte).
size_t char_len(const char* s) {
    unsigned char c = static_cast<unsigned char>(*s);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A lead byte without its full run of continuation bytes counts as one byte. The terminator is
    // no continuation byte, so the loop stops there and a cut-off character cannot carry the
    // caller past the end.
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

// '*' any sequence, '?' one character, '\' takes the next character as it
// is.  Iterative with one back-track point, so it runs in O(n*m) at worst.
bool wildcard_match(const char* p, const char* t) {
    const char *star_p = nullptr, *star_t = nullptr;
    while (*t) {
        if (*p == '*') {
            // The star first matches nothing; the pattern after it and the text position are kept
            // for retries.
            star_p = ++p;
            star_t = t;
            continue;
        }
        if (*p == '?') {
            ++p;
            t += char_len(t);
            continue;
        }
        const char* lit = p;
        // A backslash at the very end of the pattern has nothing to escape and stands for itself.
        if (*lit == '\\' && lit[1]) ++lit;
        if (*lit && *lit == *t) {
            p = lit + 1;
            ++t;
            continue;
        }
        // On a mismatch the latest star takes one more byte and matching resumes behind it. With
        // "a*c" on "abcc" the star grows over "b", then "bc", until the last c ends both strings.
        // Earlier stars need no retry, as the latest can absorb whatever they would.
        if (!star_p) return false;
        p = star_p;
        t = ++star_t;
    }
    while (*p == '*') ++p;
    // The text is used up, so only trailing stars, which match nothing, may remain in the pattern.
    return *p == '\0';
}

int op_match(const Val& a, const Val& b, bool* res) {
    if (a.k == K_MISSING || b.k == K_MISSING) return CU_EXPR_MISSING;
    if (b.k != K_STR) return CU_EXPR_TYPE_MISMATCH;
    if (a.k == K_STR) {
        *res = wildcard_match(b.s, a.s);
        return 0;
    }
    // The element type check is what makes x.s below a valid string for each element read.
    if (a.k != K_ARR || a.etype != QV_CHAR_PTR) return CU_EXPR_TYPE_MISMATCH;
    uint32_t n = ld32(a.p);
    for (uint32_t k = 0; k < n; ++k) {
        Val x;
        int rc = array_elem(a, k, &x);
        if (rc) return rc;
        if (wildcard_match(b.s, x.s)) return *res = true, 0;
    }
    *res = false;
    return 0;
}

// Numbers are true when nonzero, the rest by being non-empty or a valid handle. The string "0" is
// therefore true, and so is an array holding a single 0.
int truth(const Val& v, bool* res) {
    switch (v.k) {
        case K_INT:
            *res = v.i != 0;
            return 0;
        case K_UINT:
            *res = v.u != 0;
            return 0;
        case K_DBL:
            *res = v.d != 0;
            return 0;
        case K_STR:
            *res = v.s[0] != '\0';
            return 0;
        case K_BIN:
            *res = v.len != 0;
            return 0;
        case K_HND:
            *res = !cu_rsrcs_are_same_1(reinterpret_cast<const qv_resource_handle_t*>(v.p),
                                        cu_ptr_invld_rsrc_hndl_1);
            return 0;
        // The count comes from the data, since len is a byte limit for these kinds.
        case K_SD:
        case K_ARR:
            *res = ld32(v.p) != 0;
            return 0;
        case K_SET:
            *res = v.len != 0;
            return 0;
        default:
            return CU_EXPR_MISSING;
    }
}

}  // namespace cuexpr
