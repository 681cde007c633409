// Probe: the values of one attribute that can satisfy a compiled expression.
//
// The answer must never be narrower than the truth: the daemon sends a
// command only to the nodes in it.  Atoms that compare the attribute itself
// with literals give exact sets; everything else gives "unconstrained".
// Negations are pushed down to the atoms first, because the complement of an
// over-approximation would be an under-approximation.  Sets are kept as
// sorted disjoint ranges, optionally complemented, over a discrete domain
// (integers, or doubles stepped with nextafter), so that set algebra on them
// is exact.  Texts, binaries and resource handles have no successor: their
// sets are only ever single values (an order test on them is
// unconstrained), which the same algebra keeps exact.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "expr_value.h"
#include "messages.h"

namespace cuexpr {
namespace {

// D_UNSET means both "no literal has fixed the domain yet" in the prober and "no set can be kept"
// for a type without a domain. The integer types stay apart because each is clipped against its
// own smallest and largest value.
enum Dom { D_UNSET, D_I32, D_U32, D_I64, D_U64, D_DBL, D_STR, D_BIN, D_HND };

// Domains whose values are compared as a whole, never stepped.
bool is_opaque(Dom d) { return d == D_STR || d == D_BIN || d == D_HND; }

// Array types go through elem_type(), so a set always describes single elements, never whole
// arrays. Both float types share D_DBL. Any other type gives D_UNSET, which atom() turns into
// "unconstrained".
Dom dom_of_type(uint32_t t) {
    switch (elem_type(t)) {
        case QV_INT32:
            return D_I32;
        case QV_UINT32:
            return D_U32;
        case QV_INT64:
            return D_I64;
        case QV_UINT64:
            return D_U64;
        case QV_FLOAT32:
        case QV_FLOAT64:
            return D_DBL;
        case QV_CHAR_PTR:
            return D_STR;
        case QV_BINARY_PTR:
            return D_BIN;
        case QV_RSRC_HANDLE_PTR:
            return D_HND;
        default:
            return D_UNSET;
    }
}

// The answer is a list of values, hence an array type even for a scalar attribute. A 32-bit float
// attribute is therefore answered in 64-bit floats. The default serves D_STR; D_UNSET has been
// replaced by set_default_dom() before this is called.
uint32_t array_type_of(Dom d) {
    switch (d) {
        case D_I32:
            return QV_INT32_ARRAY;
        case D_U32:
            return QV_UINT32_ARRAY;
        case D_I64:
            return QV_INT64_ARRAY;
        case D_U64:
            return QV_UINT64_ARRAY;
        case D_DBL:
            return QV_FLOAT64_ARRAY;
        case D_BIN:
            return QV_BINARY_PTR_ARRAY;
        case D_HND:
            return QV_RSRC_HANDLE_PTR_ARRAY;
        default:
            return QV_CHAR_PTR_ARRAY;
    }
}

// One key type for every domain: integers as 128-bit, doubles, and the
// bytes of a text, a binary or a handle.
struct Key {
    // 128 bits hold both the signed and unsigned 64-bit ranges and one step past either end: the
    // successor of UINT64_MAX is 2^64 here instead of wrapping to 0.
    __int128 i = 0;
    double d = 0;
    std::string s;
};

// Order and stepping of keys in the current domain. Keys must be compared through it, since
// key_of() fills just the field that the domain uses.
struct Traits {
    Dom dom;
    bool less(const Key& a, const Key& b) const {
        if (dom == D_STR) return a.s < b.s;
        // The order (and so the sameness) the tables and the evaluator use:
        // a binary by length first, a handle by class and id only.
        if (dom == D_BIN) return a.s.size() != b.s.size() ? a.s.size() < b.s.size() : a.s < b.s;
        if (dom == D_HND) {
            qv_resource_handle_t x, y;  // the bytes need not be aligned for one
            std::memcpy(&x, a.s.data(), sizeof x);
            std::memcpy(&y, b.s.data(), sizeof y);
            return cu_rsrc_hndl_cmp_1(&x, &y) < 0;
        }
        if (dom == D_DBL) return a.d < b.d;
        return a.i < b.i;
    }
    // Sameness follows from less() and not from the bytes, so two handles that cu_rsrc_hndl_cmp_1
    // ranks equal count as one value.
    bool eq(const Key& a, const Key& b) const { return !less(a, b) && !less(b, a); }
    // The step is not clamped: the successor of INT32_MAX lies outside D_I32. Callers compare with
    // max() first or step only where a further value is known to exist. In an opaque domain a step
    // would alter a field that less() does not read.
    Key succ(Key k) const {
        if (dom == D_DBL)
            k.d = std::nextafter(k.d, std::numeric_limits<double>::infinity());
        else
            k.i += 1;
        return k;
    }
    Key pred(Key k) const {
        if (dom == D_DBL)
            k.d = std::nextafter(k.d, -std::numeric_limits<double>::infinity());
        else
            k.i -= 1;
        return k;
    }
    // Opaque values have no neighbours, so normalize() merges them just when they are equal.
    bool adjacent(const Key& hi, const Key& lo) const {  // lo == succ(hi)
        if (is_opaque(dom)) return false;
        return eq(succ(hi), lo);
    }
    // The default gives 0 for the unsigned domains. Opaque domains reach it too, but their result
    // is not used.
    Key min() const {
        Key k;
        switch (dom) {
            case D_I32:
                k.i = INT32_MIN;
                break;
            case D_I64:
                k.i = INT64_MIN;
                break;
            case D_DBL:
                k.d = -std::numeric_limits<double>::infinity();
                break;
            default:
                k.i = 0;
                break;
        }
        return k;
    }
    // Doubles take the default, so both infinities belong to the domain as its ends.
    Key max() const {
        Key k;
        switch (dom) {
            case D_I32:
                k.i = INT32_MAX;
                break;
            case D_U32:
                k.i = UINT32_MAX;
                break;
            case D_I64:
                k.i = INT64_MAX;
                break;
            case D_U64:
                k.i = (__int128)UINT64_MAX;
                break;
            default:
                k.d = std::numeric_limits<double>::infinity();
                break;
        }
        return k;
    }
};

using Range = std::pair<Key, Key>;

// compl == false: the union of r.  compl == true: the domain without r.
struct Set {
    // In both forms r is kept sorted and disjoint; inter() and diff() walk it in one pass and
    // depend on that. With compl_ false, an empty r means that no value fits.
    bool compl_ = false;
    std::vector<Range> r;
    static Set all() {
        Set s;
        s.compl_ = true;
        return s;
    }
    // Only the complement of nothing counts as unconstrained. A plain set that happens to span the
    // domain, as from x >= INT32_MIN, is still reported as one range.
    bool is_all() const { return compl_ && r.empty(); }
};

// Walks the expression tree and returns a Set for each subtree. The domain is shared by all sets
// of one walk, because conj() and disj() can combine only keys of the same kind; an instance
// therefore serves a single expression and attribute.
class Prober {
  public:
    Prober(const cu_expr_t* x, uint32_t attr) : nd_(nodes(x)), attr_(attr) {}
    Set probe(int i, bool neg);
    Dom dom() const { return tr_.dom; }
    // A comparison with an empty set literal can give a constrained answer without fixing a
    // domain, yet the result still needs a data type. The attribute's own type is taken, or text
    // when that has no domain either.
    void set_default_dom() {
        if (tr_.dom == D_UNSET) tr_.dom = attr_dom_ == D_UNSET ? D_STR : attr_dom_;
    }

  private:
    Set atom(const Node& cmp, const Node& lit, bool attr_left, bool neg);
    bool boolean_valued(int i) const;
    bool key_of(const Val& v, Key* k) const;
    void normalize(std::vector<Range>& r) const;
    std::vector<Range> inter(const std::vector<Range>& a, const std::vector<Range>& b) const;
    std::vector<Range> uni(std::vector<Range> a, const std::vector<Range>& b) const;
    std::vector<Range> diff(const std::vector<Range>& a, const std::vector<Range>& b) const;
    Set conj(const Set& a, const Set& b) const;
    Set disj(const Set& a, const Set& b) const;

    const Node* nd_;
    uint32_t attr_;
    Dom attr_dom_ = D_UNSET;
    // Learned from the attribute's comparisons during the walk, so it may be read only after the
    // operands have been probed.
    bool attr_is_array_ = false;
    Traits tr_{D_UNSET};
};

// Turns a run-time value into a key of the current domain. It returns false when the kind does not
// fit or the value is NaN, which has no place in an order; the caller then gives up on the atom.
bool Prober::key_of(const Val& v, Key* k) const {
    if (tr_.dom == D_STR) {
        if (v.k != K_STR) return false;
        k->s = v.s;
        return true;
    }
    if (tr_.dom == D_BIN) {
        if (v.k != K_BIN) return false;
        // The length is given explicitly because a binary may contain zero bytes.
        k->s.assign(reinterpret_cast<const char*>(v.p), v.len);
        return true;
    }
    if (tr_.dom == D_HND) {
        if (v.k != K_HND) return false;
        k->s.assign(reinterpret_cast<const char*>(v.p), sizeof(qv_resource_handle_t));
        return true;
    }
    if (tr_.dom == D_DBL) {
        if (!is_number(v)) return false;
        k->d = v.k == K_DBL ? v.d : v.k == K_INT ? double(v.i) : double(v.u);
        return !std::isnan(k->d);
    }
    if (v.k == K_INT)
        k->i = v.i;
    else if (v.k == K_UINT)
        k->i = v.u;
    else
        return false;
    return true;
}

// Restores the sorted, disjoint form. In an integer domain [4,6], [1,3], [10,12] becomes [1,6],
// [10,12]: 4 is the successor of 3, so the first two join.
void Prober::normalize(std::vector<Range>& r) const {
    std::sort(r.begin(), r.end(),
              [this](const Range& a, const Range& b) { return tr_.less(a.first, b.first); });
    std::vector<Range> out;
    for (Range& x : r) {
        if (!out.empty() &&
            (!tr_.less(out.back().second, x.first) || tr_.adjacent(out.back().second, x.first))) {
            // The sort looks at lower ends only, so a range may end inside the one before it; the
            // larger upper end has to win.
            if (tr_.less(out.back().second, x.second)) out.back().second = x.second;
        } else {
            out.push_back(std::move(x));
        }
    }
    r.swap(out);
}

// Intersects two sorted lists in step: [1,10] with [3,5], [8,20] gives [3,5], [8,10].
std::vector<Range> Prober::inter(const std::vector<Range>& a, const std::vector<Range>& b) const {
    std::vector<Range> out;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const Key& lo = tr_.less(a[i].first, b[j].first) ? b[j].first : a[i].first;
        const Key& hi = tr_.less(a[i].second, b[j].second) ? a[i].second : b[j].second;
        if (!tr_.less(hi, lo)) out.emplace_back(lo, hi);
        // The range that ends first cannot meet anything further on in the other list, so it is
        // the one to leave behind.
        if (tr_.less(a[i].second, b[j].second))
            ++i;
        else
            ++j;
    }
    return out;
}

std::vector<Range> Prober::uni(std::vector<Range> a, const std::vector<Range>& b) const {
    a.insert(a.end(), b.begin(), b.end());
    normalize(a);
    return a;
}

// Cuts the ranges of b out of those of a. For [1,10] without [3,5], [8,20], lo starts at 1, [1,2]
// is written, lo moves to 6, [6,7] is written, and the last cut reaches past 10, so nothing
// remains.
std::vector<Range> Prober::diff(const std::vector<Range>& a, const std::vector<Range>& b) const {
    std::vector<Range> out;
    for (const Range& x : a) {
        Key lo = x.first;
        bool alive = true;
        for (const Range& y : b) {
            if (tr_.less(x.second, y.first)) break;
            if (tr_.less(y.second, lo)) continue;
            // pred() and succ() are not reached for opaque values: both ranges are single values
            // there, so they either miss each other or are equal and end the loop through the test
            // below.
            if (tr_.less(lo, y.first)) out.emplace_back(lo, tr_.pred(y.first));
            if (!tr_.less(y.second, x.second)) {
                alive = false;
                break;
            }
            // This cut ends before x does, so the new lo is at most x.second.
            lo = tr_.succ(y.second);
        }
        if (alive) out.emplace_back(lo, x.second);
    }
    return out;
}

// Intersection without expanding complements: A and not B is A minus B, and not A and not B is the
// complement of their union. For a 32-bit x, x > 3 && x != 5 is [4,max] minus [5,5], giving [4,4],
// [6,max].
Set Prober::conj(const Set& a, const Set& b) const {
    Set s;
    if (!a.compl_ && !b.compl_)
        s.r = inter(a.r, b.r);
    else if (!a.compl_)
        s.r = diff(a.r, b.r);
    else if (!b.compl_)
        s.r = diff(b.r, a.r);
    else
        s.compl_ = true, s.r = uni(a.r, b.r);
    return s;
}

// Union by the same means: A or not B is the complement of B minus A. The value 5 joined with "not
// 5 or 7" gives "not 7".
Set Prober::disj(const Set& a, const Set& b) const {
    Set s;
    if (!a.compl_ && !b.compl_)
        s.r = uni(a.r, b.r);
    else if (!a.compl_)
        s.compl_ = true, s.r = diff(b.r, a.r);
    else if (!b.compl_)
        s.compl_ = true, s.r = diff(a.r, b.r);
    else
        s.compl_ = true, s.r = inter(a.r, b.r);
    return s;
}

// Tells whether "&" and "|" can be treated as "&&" and "||". On truth values they agree, but on
// plain integers they do not: 2 and 1 are both non-zero while their bitwise and is 0.
bool Prober::boolean_valued(int i) const {
    const Node& n = nd_[i];
    if (is_comparison(n.op) || is_logical(n.op)) return true;
    if (n.op == OP_BITAND || n.op == OP_BITOR) return boolean_valued(n.a) && boolean_valued(n.b);
    return false;
}

// Builds the set for one comparison of the attribute with a literal, with the negation already
// applied. Whatever it cannot express exactly, or at least too widely, becomes Set::all().
Set Prober::atom(const Node& cmp, const Node& lit, bool attr_left, bool neg) {
    uint8_t op = cmp.op;
    // Mirrors the order test when the attribute stands on the right: 5 < x is handled as x > 5.
    // The other operators stay as they are.
    if (!attr_left) {
        if (op == OP_LT)
            op = OP_GT;
        else if (op == OP_GT)
            op = OP_LT;
        else if (op == OP_LE)
            op = OP_GE;
        else if (op == OP_GE)
            op = OP_LE;
    }
    if (op == OP_MATCH) return Set::all();
    const Val& v = lit.lit;
    if (v.k == K_SET && v.len == 0) {
        // Nothing is in an empty set; "==" with it is an empty array.
        if (op == OP_CONTAINS || (op == OP_EQ && !attr_is_array_)) return neg ? Set::all() : Set();
        // A scalar differs from an empty set whatever its value, so "!=" excludes nothing and its
        // negation admits nothing.
        if (op == OP_NE && !attr_is_array_) return neg ? Set() : Set::all();
        return Set::all();
    }
    Dom d = dom_of_type(lit.type);
    if (d == D_UNSET) return Set::all();
    // The first literal with a domain decides it for the whole walk. This must precede push(),
    // since key_of(), min() and max() all read tr_.dom. A later literal of another domain cannot
    // be combined with the earlier sets and is widened instead.
    if (tr_.dom == D_UNSET) tr_.dom = d;
    if (tr_.dom != d) return Set::all();

    // The literal's values, clipped to the domain.
    std::vector<Range> vals;
    auto push = [&](const Val& lo, const Val& hi) -> bool {
        Key a, b;
        if (!key_of(lo, &a) || !key_of(hi, &b)) return false;
        Key mn = tr_.min(), mx = tr_.max();
        if (!is_opaque(tr_.dom)) {
            // A range reaching past an end is cut there. One lying wholly outside ends up with b
            // below a and is dropped below, still counting as a success because no value of the
            // domain can equal it.
            if (tr_.less(a, mn)) a = mn;
            if (tr_.less(mx, b)) b = mx;
        } else if (tr_.less(a, b) || tr_.less(b, a)) {
            return false;  // a stretch between two such values is not stepped through
        }
        if (!tr_.less(b, a)) vals.emplace_back(a, b);
        return true;
    };
    if (v.k == K_SET) {
        for (uint32_t k = 0; k < v.len; ++k) {
            const SetElem& e = v.set[k];
            // Leaving out an element that has no key would make the set too narrow, so the whole
            // literal is given up.
            if (!push(e.lo, e.hi.k == K_MISSING ? e.lo : e.hi)) return Set::all();
        }
    } else if (!push(v, v)) {
        return Set::all();
    }
    // Elements of a set literal may be unsorted, repeated or overlapping.
    normalize(vals);

    Set s;
    switch (op) {
        case OP_EQ:
        case OP_NE: {
            bool exact = !(attr_is_array_ && v.k == K_SET);  // array == array is a sequence
            // "==" and a negated "!=" both ask for the values themselves: !(x != 5) gives 5. For
            // an array equal to a set literal, vals is still wide enough, but the negation is not:
            // an array different from {1,2} may be {2,1}, made of the same elements.
            bool positive = (op == OP_EQ) != neg;
            if (positive)
                s.r = vals;
            else if (exact)
                s.compl_ = true, s.r = vals;
            else
                s = Set::all();
            return s;
        }
        case OP_CONTAINS:
            s.r = vals;
            s.compl_ = neg;
            return s;
        default: {
            if (attr_is_array_ || v.k == K_SET || is_opaque(tr_.dom)) return Set::all();
            const Key& c = vals.empty() ? Key() : vals.front().first;
            if (vals.empty()) {
                // The literal lies outside the domain: the order test still
                // has an answer; give up precision rather than reason about it.
                return Set::all();
            }
            // The negation of an order test is the opposite order test.
            if (neg) {
                op = op == OP_LT ? OP_GE : op == OP_LE ? OP_GT : op == OP_GT ? OP_LE : OP_LT;
                neg = false;
            }
            Key mn = tr_.min(), mx = tr_.max();
            Range rg;
            bool empty = false;
            switch (op) {
                case OP_LT:
                    // Nothing lies below the smallest value, and pred() would leave the domain: an
                    // unsigned x < 0 is the empty set. The OP_GT case guards the upper end
                    // likewise.
                    if (tr_.eq(c, mn))
                        empty = true;
                    else
                        rg = {mn, tr_.pred(c)};
                    break;
                case OP_LE:
                    rg = {mn, c};
                    break;
                case OP_GT:
                    if (tr_.eq(c, mx))
                        empty = true;
                    else
                        rg = {tr_.succ(c), mx};
                    break;
                default:
                    rg = {c, mx};
                    break;
            }
            if (!empty) s.r.push_back(rg);
            s.compl_ = neg;
            return s;
        }
    }
}

// Returns the set of attribute values for which node i can be true, or can be false when neg is
// set.
Set Prober::probe(int i, bool neg) {
    const Node& n = nd_[i];
    switch (n.op) {
        case OP_NOT:
            return probe(n.a, !neg);
        case OP_AND:
        case OP_OR:
        case OP_BITAND:
        case OP_BITOR: {
            if ((n.op == OP_BITAND || n.op == OP_BITOR) &&
                !(boolean_valued(n.a) && boolean_valued(n.b)))
                return Set::all();
            // De Morgan: under a negation "and" becomes "or" and the reverse, with neg handed on
            // to both operands.
            bool is_and = (n.op == OP_AND || n.op == OP_BITAND) != neg;
            // Both operands come before the test of attr_is_array_, which they may set.
            Set a = probe(n.a, neg), b = probe(n.b, neg);
            // An array matches through any one element; its elements need not
            // lie in both sets, so a conjunction can only be widened.
            if (!is_and) return disj(a, b);
            if (!attr_is_array_) return conj(a, b);
            // An array satisfying both sides has an element in each set, so either set alone is a
            // valid bound and the unconstrained one can be dropped. Otherwise the union is used:
            // {1,9} meets |< {1} and |< {9}, though the two sets share no value.
            if (a.is_all()) return b;
            if (b.is_all()) return a;
            return disj(a, b);
        }
        default:
            break;
    }
    if (is_comparison(n.op)) {
        const Node &a = nd_[n.a], &b = nd_[n.b];
        // An attribute with a subscript or field step is not the probed value itself, so it does
        // not count.
        auto ours = [this](const Node& m) {
            return m.op == OP_ATTR && m.id == attr_ && m.nsteps == 0;
        };
        if (ours(a) || ours(b)) {
            const Node& at = ours(a) ? a : b;
            attr_dom_ = dom_of_type(at.base_type);
            attr_is_array_ = is_array_type(at.base_type);
        }
        if (ours(a) && b.op == OP_LIT) return atom(n, b, true, neg);
        if (ours(b) && a.op == OP_LIT) return atom(n, a, false, neg);
    }
    return Set::all();
}

}  // namespace
}  // namespace cuexpr

// Success with *out left null means unconstrained; a result with count 0 and complement 0 means
// that no value can satisfy the expression.
extern "C" int cu_probe_expr_1(const cu_expr_t* expr, unsigned int flags, uint32_t attr_id,
                               cu_probe_t** out, const cu_mem_funcs_t* mf) {
    using namespace cuexpr;
    (void)flags;
    if (!valid(expr) || !out)
        return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "cu_probe_expr_1");
    *out = nullptr;
    try {
        Prober p(expr, attr_id);
        Set s = p.probe(expr->h.root, false);
        if (s.is_all()) return cuext::ok();
        p.set_default_dom();
        Dom d = p.dom();
        // An opaque value is one entry; its bytes follow the entries (a
        // binary's after its 4-byte length, aligned like a qv_binary_t).
        const bool opaque = is_opaque(d);
        // An integer or double range takes two entries, its lower and upper end, even for a single
        // value.
        size_t count = opaque ? s.r.size() : 2 * s.r.size();
        auto bytes_of = [d](const Key& key) -> size_t {
            if (d == D_STR) return key.s.size() + 1;
            // A binary of 5 bytes takes 4 + 5 = 9, rounded up to 12, which keeps the next length
            // word aligned.
            if (d == D_BIN) return (4 + key.s.size() + 3) & ~size_t(3);
            return key.s.size();
        };
        size_t strings = 0;
        if (opaque)
            for (const Range& r : s.r) strings += bytes_of(r.first);
        size_t size = 16 + 8 * count + strings;
        Mem mem(mf);
        cu_probe_t* res = static_cast<cu_probe_t*>(
            mem.alloc(size < sizeof(cu_probe_t) ? sizeof(cu_probe_t) : size));
        if (!res) return cuext::fail(CU_EXPR_NO_MEMORY, cuext::M_NO_MEMORY);
        // The zeros are needed: they end each text, whose terminator is not copied below, and fill
        // the unused half of entries holding 32-bit values.
        std::memset(res, 0, size < sizeof(cu_probe_t) ? sizeof(cu_probe_t) : size);
        res->complement = s.compl_ ? 1 : 0;
        res->data_type = array_type_of(d);
        res->count = uint32_t(count);
        char* text = reinterpret_cast<char*>(res) + 16 + 8 * count;
        size_t k = 0;
        for (const Range& r : s.r) {
            if (opaque) {
                // The entry holds an offset counted from the count field, not from the start of
                // the block.
                uint32_t off = uint32_t(text - reinterpret_cast<char*>(&res->count));
                res->values[k++].val_uint32 = off;
                char* at = text;
                if (d == D_BIN) {
                    const uint32_t length = uint32_t(r.first.s.size());
                    std::memcpy(at, &length, 4);
                    at += 4;
                }
                std::memcpy(at, r.first.s.data(), r.first.s.size());
                text += bytes_of(r.first);
                continue;
            }
            for (const Key* key : {&r.first, &r.second}) {
                qv_value_t& v = res->values[k++];
                switch (d) {
                    case D_I32:
                        v.val_int32 = int32_t(key->i);
                        break;
                    case D_U32:
                        v.val_uint32 = uint32_t(key->i);
                        break;
                    case D_I64:
                        v.val_int64 = int64_t(key->i);
                        break;
                    case D_U64:
                        v.val_uint64 = uint64_t(key->i);
                        break;
                    default:
                        v.val_float64 = key->d;
                        break;
                }
            }
        }
        *out = res;
    } catch (const std::bad_alloc&) {
        return cuext::fail(CU_EXPR_NO_MEMORY, cuext::M_NO_MEMORY);
    }
    return cuext::ok();
}
