// Inner form of compiled expressions, shared by the compiler, the evaluator,
// the prober and the text routines.
//
// A compiled expression is one block allocated with the caller's memory
// functions: a header, the node table, then the bytes that literals and
// names point into.  Nothing in it changes after compilation, so any number
// of threads may evaluate it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nodeutil/cu_ext.h"

namespace cuexpr {

enum Op : uint8_t {
    OP_ATTR,
    OP_LIT,
    OP_OR,
    OP_AND,
    OP_BITOR,
    OP_BITAND,
    OP_EQ,
    OP_NE,
    OP_CONTAINS,
    OP_MATCH,
    OP_LT,
    OP_LE,
    OP_GT,
    OP_GE,
    OP_ADD,
    OP_SUB,
    OP_MUL,
    OP_DIV,
    OP_MOD,
    OP_NOT,
    OP_NEG,
    OP_COUNT
};

// What a value is at run time.  Views never own memory: they point into the
// caller's values, the caller's stored rows or the compiled block.
enum Kind : uint8_t { K_MISSING, K_INT, K_UINT, K_DBL, K_STR, K_BIN, K_HND, K_SD, K_ARR, K_SET };
// Structured data and arrays: client form (pointers) or protocol form
// (anchors relative to the value's own start, bounded by `len`).
enum Form : uint8_t { F_CLIENT, F_PROTO };

struct SetElem;

struct Val {
    uint8_t k = K_MISSING;
    uint8_t form = F_CLIENT;
    uint16_t etype = 0;  // K_ARR: element type
    uint32_t len = 0;    // K_BIN: length; K_SD/K_ARR in protocol form: byte limit; K_SET: count
    union {
        int64_t i;
        uint64_t u;
        double d;
        const char* s;
        const uint8_t* p;
        const SetElem* set;
        uintptr_t off;  // while compiling: offset into the data area
    };
    Val() : u(0) {}
};

// One element of a set literal; `hi` is K_MISSING for a single value.
struct SetElem {
    Val lo;
    Val hi;
};

// Category of a literal as written, for structural comparison.
enum Cat : uint8_t { C_NONE, C_NUM, C_STR, C_NUMSET, C_STRSET, C_EMPTYSET };

enum LitFlag : uint8_t { LF_NODEID = 1, LF_HEX = 2 };

enum StepKind : uint32_t { S_INDEX = 0, S_FIELD = 1 };
struct Step {
    uint32_t kind;
    uint32_t value;     // subscript, or the field's position
    uint32_t type;      // type after the step
    uint32_t name_off;  // field name (S_FIELD)
};
constexpr unsigned kMaxSteps = 4;

struct Node {
    uint8_t op = OP_LIT;
    uint8_t cat = C_NONE;    // OP_LIT
    uint8_t nsteps = 0;      // OP_ATTR
    uint8_t lflags = 0;      // OP_LIT: LitFlag
    int32_t a = -1, b = -1;  // operands
    uint32_t type = 0;       // OP_ATTR: type after the steps; OP_LIT: its data type
    uint32_t id = 0;         // OP_ATTR: the resolver's id
    uint32_t base_type = 0;  // OP_ATTR: the resolver's type
    uint32_t name_off = 0;   // OP_ATTR: name as written, suffix included
    uint32_t name_len = 0;
    uint32_t suffix_len = 0;  // letters after '@' (0 without; '@' itself not counted)
    uint32_t has_suffix = 0;
    uint32_t steps_off = 0;  // OP_ATTR: Step[nsteps]
    Val lit;                 // OP_LIT
};

constexpr uint32_t kMagic = 0x43555850;  // "CUXP"

struct Header {
    uint32_t magic;
    uint32_t flags;
    uint32_t nnodes;
    int32_t root;
    uint64_t size;
};

}  // namespace cuexpr

// The opaque public type.
struct cu_expr {
    cuexpr::Header h;
};

namespace cuexpr {

inline const Node* nodes(const cu_expr_t* x) {
    return reinterpret_cast<const Node*>(reinterpret_cast<const char*>(x) + sizeof(cu_expr));
}
inline const char* data(const cu_expr_t* x) {
    return reinterpret_cast<const char*>(nodes(x) + x->h.nnodes);
}
inline const Step* steps(const cu_expr_t* x, const Node& n) {
    return reinterpret_cast<const Step*>(data(x) + n.steps_off);
}
inline const char* text_at(const cu_expr_t* x, uint32_t off) { return data(x) + off; }

// Memory functions with the defaults filled in.
struct Mem {
    void* (*alloc)(size_t);
    void (*release)(void*);
    void* (*resize)(void*, size_t);
    explicit Mem(const cu_mem_funcs_t* mf);
};

bool valid(const cu_expr_t* x);

inline bool is_numeric_type(uint32_t t) { return t >= QV_INT32 && t <= QV_FLOAT64; }
inline bool is_array_type(uint32_t t) { return t >= QV_INT32_ARRAY && t <= QV_SD_PTR_ARRAY; }
inline uint32_t elem_type(uint32_t t) { return is_array_type(t) ? t - 11 : t; }
inline bool is_comparison(uint8_t op) { return op >= OP_EQ && op <= OP_GE; }
inline bool is_logical(uint8_t op) { return op == OP_AND || op == OP_OR || op == OP_NOT; }

// Loads of possibly unaligned words from value data.
inline uint32_t ld32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t ld64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline const void* ldptr(const void* p) {
    const void* v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Comparisons shared by the evaluator and the prober.  Each returns 0 with
// *out set, or an expression result code.
int cmp_num(const Val& a, const Val& b, int* out);  // CU_EXPR_TYPE_MISMATCH for NaN
bool is_number(const Val& v);

}  // namespace cuexpr
