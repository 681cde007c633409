// Evaluation of a compiled expression over one set of values.  Runs on every
// row of a registry selection, so it allocates nothing: operands are views
// into the caller's values and the compiled block.
#include <cmath>

#include "expr_value.h"
#include "messages.h"

namespace cuexpr {
namespace {

struct Ctx {
    const cu_expr_t* x;
    const Node* nd;
    unsigned mode;
    const uint8_t* values;
    unsigned count;
    const uint8_t* base;
    const cu_expr_posmap_entry_t* posmap;
};

// A stored value whose offset is 0, which is none: zeros read as the absent
// form of every indirect type (an empty string, a length or count of 0, a
// handle of zeros), where base + 0 would be the store's own first bytes.
alignas(8) const uint8_t kNone[24] = {};

int fetch_top(const Ctx& c, const Node& n, Val* out) {
    uint32_t t = n.base_type;
    if (n.id >= c.count) return CU_EXPR_CORRUPT;
    const uint8_t* slot;
    switch (c.mode) {
        case CU_EXEC_VECTOR:
        case CU_EXEC_CLIENT: {
            slot = c.values + 8 * uint64_t(n.id);
            if (is_numeric_type(t) || t == QV_NONE) return scalar_from_slot(t, slot, out);
            const void* p = ldptr(slot);
            if (!p) return CU_EXPR_MISSING;
            // The daemon's vector points at the protocol form of indirect values.
            return pointer_val(t, static_cast<const uint8_t*>(p),
                               c.mode == CU_EXEC_VECTOR ? F_PROTO : F_CLIENT, kUnbounded, out);
        }
        case CU_EXEC_SLOTS: {
            slot = c.values + 8 * uint64_t(n.id);
            if (is_numeric_type(t) || t == QV_NONE) return scalar_from_slot(t, slot, out);
            uint32_t off = ld32(slot);
            if (off == 0xFFFFFFFFu) return CU_EXPR_MISSING;
            if (off == 0) return pointer_val(t, kNone, F_PROTO, sizeof kNone, out);
            // A stored blob is its length word, then the protocol form.
            const uint8_t* p = c.base + off;
            return pointer_val(t, p, F_PROTO, ld32(p - 4), out);
        }
        default: {  // position map
            const cu_expr_posmap_entry_t& e = c.posmap[n.id];
            if (e.position < 0) {
                if (!e.constant) return CU_EXPR_MISSING;
                if (is_numeric_type(t) || t == QV_NONE) return scalar_from_slot(t, e.constant, out);
                return pointer_val(t, static_cast<const uint8_t*>(e.constant), F_PROTO, kUnbounded,
                                   out);
            }
            slot = c.values + 8 * uint64_t(e.position);
            if (is_numeric_type(t) || t == QV_NONE) return scalar_from_slot(t, slot, out);
            uint32_t off = ld32(slot);
            if (off == 0xFFFFFFFFu) return CU_EXPR_MISSING;
            return pointer_val(t, off != 0 ? c.base + off : kNone, F_PROTO, kUnbounded, out);
        }
    }
}

int fetch(const Ctx& c, const Node& n, Val* out) {
    Val v;
    int rc = fetch_top(c, n, &v);
    if (rc) return rc;
    const Step* st = steps(c.x, n);
    for (unsigned k = 0; k < n.nsteps; ++k) {
        Val w;
        rc = st[k].kind == S_INDEX
                 ? (v.k == K_ARR ? array_elem(v, st[k].value, &w) : CU_EXPR_TYPE_MISMATCH)
                 : (v.k == K_SD ? sd_field(v, st[k].value, st[k].type, &w) : CU_EXPR_TYPE_MISMATCH);
        if (rc) return rc;
        v = w;
    }
    *out = v;
    return 0;
}

Val boolean(bool b) {
    Val v;
    v.k = K_INT;
    v.i = b;
    return v;
}

// Integer result of arithmetic, or an overflow.
int int_result(__int128 r, Val* out) {
    Val v;
    if (r >= INT64_MIN && r <= INT64_MAX) {
        v.k = K_INT;
        v.i = int64_t(r);
    } else if (r >= 0 && r <= (__int128)UINT64_MAX) {
        v.k = K_UINT;
        v.u = uint64_t(r);
    } else {
        return CU_EXPR_ARITHMETIC;
    }
    *out = v;
    return 0;
}

__int128 wide(const Val& v) { return v.k == K_INT ? __int128(v.i) : __int128(v.u); }
double dbl(const Val& v) { return v.k == K_DBL ? v.d : v.k == K_INT ? double(v.i) : double(v.u); }

int arith(uint8_t op, const Val& a, const Val& b, Val* out) {
    if (a.k == K_MISSING || b.k == K_MISSING) return CU_EXPR_MISSING;
    if (!is_number(a) || !is_number(b)) return CU_EXPR_TYPE_MISMATCH;
    if (a.k == K_DBL || b.k == K_DBL) {
        double x = dbl(a), y = dbl(b), r;
        switch (op) {
            case OP_ADD:
                r = x + y;
                break;
            case OP_SUB:
                r = x - y;
                break;
            case OP_MUL:
                r = x * y;
                break;
            case OP_DIV:
                if (y == 0) return CU_EXPR_ARITHMETIC;
                r = x / y;
                break;
            default:
                if (y == 0) return CU_EXPR_ARITHMETIC;
                r = std::fmod(x, y);
                break;
        }
        Val v;
        v.k = K_DBL;
        v.d = r;
        *out = v;
        return 0;
    }
    __int128 x = wide(a), y = wide(b), r;
    switch (op) {
        case OP_ADD:
            r = x + y;
            break;
        case OP_SUB:
            r = x - y;
            break;
        case OP_MUL: {
            // |x|, |y| < 2^64, so the product fits 128 bits unless both are
            // large; check through division.
            if (x != 0 && y != 0) {
                __int128 ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
                if (ax > ((__int128)1 << 64) / ay + 1) return CU_EXPR_ARITHMETIC;
            }
            r = x * y;
            break;
        }
        case OP_DIV:
            if (y == 0) return CU_EXPR_ARITHMETIC;
            r = x / y;
            break;
        default:
            if (y == 0) return CU_EXPR_ARITHMETIC;
            r = x % y;
            break;
    }
    return int_result(r, out);
}

int eval(const Ctx& c, int idx, Val* out) {
    const Node& n = c.nd[idx];
    Val a, b;
    bool r = false;
    int rc;
    switch (n.op) {
        case OP_LIT:
            *out = n.lit;
            return 0;
        case OP_ATTR:
            return fetch(c, n, out);
        case OP_AND:
        case OP_OR: {
            if ((rc = eval(c, n.a, &a)) || (rc = truth(a, &r))) return rc;
            if (r == (n.op == OP_OR)) return *out = boolean(r), 0;
            if ((rc = eval(c, n.b, &b)) || (rc = truth(b, &r))) return rc;
            return *out = boolean(r), 0;
        }
        case OP_NOT:
            if ((rc = eval(c, n.a, &a)) || (rc = truth(a, &r))) return rc;
            return *out = boolean(!r), 0;
        case OP_NEG:
            if ((rc = eval(c, n.a, &a))) return rc;
            if (a.k == K_MISSING) return CU_EXPR_MISSING;
            if (a.k == K_DBL) {
                out->k = K_DBL;
                out->d = -a.d;
                return 0;
            }
            if (!is_number(a)) return CU_EXPR_TYPE_MISMATCH;
            return int_result(-wide(a), out);
        default:
            break;
    }
    if ((rc = eval(c, n.a, &a)) || (rc = eval(c, n.b, &b))) return rc;
    switch (n.op) {
        case OP_BITAND:
        case OP_BITOR: {
            if (a.k == K_MISSING || b.k == K_MISSING) return CU_EXPR_MISSING;
            if ((a.k != K_INT && a.k != K_UINT) || (b.k != K_INT && b.k != K_UINT))
                return CU_EXPR_TYPE_MISMATCH;
            uint64_t x = a.u, y = b.u, z = n.op == OP_BITAND ? x & y : x | y;
            Val v;
            v.k = a.k == K_INT && b.k == K_INT ? K_INT : K_UINT;
            v.u = z;
            return *out = v, 0;
        }
        case OP_EQ:
            rc = op_eq(a, b, &r);
            break;
        case OP_NE:
            rc = op_eq(a, b, &r);
            r = !r;
            break;
        case OP_CONTAINS:
            rc = op_contains(a, b, &r);
            break;
        case OP_MATCH:
            rc = op_match(a, b, &r);
            break;
        case OP_LT:
        case OP_LE:
        case OP_GT:
        case OP_GE:
            rc = op_order(n.op, a, b, &r);
            break;
        default:
            return arith(n.op, a, b, out);
    }
    if (rc) return rc;
    return *out = boolean(r), 0;
}

int report(int rc) {
    switch (rc) {
        case CU_EXPR_MISSING:
            return cuext::fail(rc, cuext::M_MISSING);
        case CU_EXPR_TYPE_MISMATCH:
            return cuext::fail(rc, cuext::M_TYPE_MISMATCH);
        case CU_EXPR_OUT_OF_RANGE:
            return cuext::fail(rc, cuext::M_OUT_OF_RANGE);
        case CU_EXPR_ARITHMETIC:
            return cuext::fail(rc, cuext::M_ARITHMETIC);
        case CU_EXPR_CORRUPT:
            return cuext::fail(rc, cuext::M_CORRUPT,
                               "an id beyond the values or value data outside its bounds");
        default:
            return cuext::fail(CU_EXPR_INTERNAL, cuext::M_INTERNAL, "evaluation");
    }
}

}  // namespace
}  // namespace cuexpr

extern "C" int cu_exec_expr_1(const cu_expr_t* expr, unsigned int mode, const void* values,
                              unsigned int count, int* result, const void* arg1, const void* arg2) {
    using namespace cuexpr;
    if (!valid(expr))
        return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "compiled expression");
    if (!result) return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "result pointer");
    if (mode != CU_EXEC_VECTOR && mode != CU_EXEC_CLIENT && mode != CU_EXEC_SLOTS &&
        mode != (CU_EXEC_SLOTS | CU_EXEC_POSMAP))
        return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "mode");
    if (!values && count) return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "values");
    if ((mode & CU_EXEC_SLOTS) && !arg1)
        return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "base address");
    if ((mode & CU_EXEC_POSMAP) && !arg2)
        return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "position map");
    Ctx c{expr,
          nodes(expr),
          mode,
          static_cast<const uint8_t*>(values),
          count,
          static_cast<const uint8_t*>(arg1),
          static_cast<const cu_expr_posmap_entry_t*>(arg2)};
    Val v;
    bool r = false;
    int rc = eval(c, expr->h.root, &v);
    if (!rc) rc = truth(v, &r);
    if (rc) return report(rc);
    *result = r;
    return cuext::ok();
}
