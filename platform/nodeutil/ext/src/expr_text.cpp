// Properties, structural comparison and expansion back to text of compiled
// expressions, and the one quoting rule for building selections from names.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "expr_internal.h"
#include "handle_text.h"
#include "messages.h"

namespace cuexpr {
namespace {

// The default is not met when writing text: node() deals with literals, attributes and the unary
// operators before it asks for a binary operator's text.
const char* op_text(uint8_t op) {
    switch (op) {
        case OP_OR:
            return "||";
        case OP_AND:
            return "&&";
        case OP_BITOR:
            return "|";
        case OP_BITAND:
            return "&";
        case OP_EQ:
            return "==";
        case OP_NE:
            return "!=";
        case OP_CONTAINS:
            return "|<";
        case OP_MATCH:
            return "?=";
        case OP_LT:
            return "<";
        case OP_LE:
            return "<=";
        case OP_GT:
            return ">";
        case OP_GE:
            return ">=";
        case OP_ADD:
            return "+";
        case OP_SUB:
            return "-";
        case OP_MUL:
            return "*";
        case OP_DIV:
            return "/";
        case OP_MOD:
            return "%";
        default:
            return "?";
    }
}

// Puts a backslash before each double quote and backslash and copies all else unchanged: a"b
// becomes "a\"b".
std::string quote(const char* s) {
    std::string out = "\"";
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') out += '\\';
        out += *s;
    }
    out += '"';
    return out;
}

// ---- structural comparison -------------------------------------------------

std::string suffix_of(const cu_expr_t* x, const Node& n) {
    // The suffix is the tail of the stored name. A bare '@' gives the same empty string as no
    // suffix at all, so code that must tell them apart looks at has_suffix.
    if (!n.has_suffix) return std::string();
    return std::string(text_at(x, n.name_off) + n.name_len - n.suffix_len, n.suffix_len);
}

bool same_node(const cu_expr_t* xa, int ia, const cu_expr_t* xb, int ib);

// Lists the operands of a chain of one operator from left to right, however it was grouped: both
// (p && q) && r and p && (q && r) give p, q, r. A node with another operator is taken whole.
void flatten(const cu_expr_t* x, int i, uint8_t op, std::vector<int>& out) {
    const Node& n = nodes(x)[i];
    if (n.op == op) {
        flatten(x, n.a, op, out);
        flatten(x, n.b, op, out);
    } else {
        out.push_back(i);
    }
}

// An empty set literal has no elements to show whether it holds numbers or texts, so it matches a
// set of either sort.
bool same_cat(uint8_t a, uint8_t b) {
    if (a == b) return true;
    auto is_set = [](uint8_t c) { return c == C_NUMSET || c == C_STRSET || c == C_EMPTYSET; };
    return (a == C_EMPTYSET && is_set(b)) || (b == C_EMPTYSET && is_set(a));
}

// Compares shape, not values: x == 1 and x == 2 are the same, while x == 1 and x == "a" are not.
// The two nodes may belong to different compiled blocks, so each index goes with its own
// expression.
bool same_node(const cu_expr_t* xa, int ia, const cu_expr_t* xb, int ib) {
    const Node &a = nodes(xa)[ia], &b = nodes(xb)[ib];
    if (a.op != b.op) return false;
    switch (a.op) {
        case OP_LIT:
            return same_cat(a.cat, b.cat) && (a.lflags & LF_NODEID) == (b.lflags & LF_NODEID);
        case OP_ATTR: {
            // Attributes are matched by the resolver's id, so their spelling does not matter apart
            // from the suffix.
            if (a.id != b.id || a.nsteps != b.nsteps || suffix_of(xa, a) != suffix_of(xb, b))
                return false;
            const Step *sa = steps(xa, a), *sb = steps(xb, b);
            for (unsigned k = 0; k < a.nsteps; ++k)
                if (sa[k].kind != sb[k].kind || sa[k].value != sb[k].value) return false;
            return true;
        }
        case OP_AND:
        case OP_OR: {
            std::vector<int> la, lb;
            flatten(xa, ia, a.op, la);
            flatten(xb, ib, b.op, lb);
            if (la.size() != lb.size()) return false;
            // Operands of "&&" and "||" may come in any order, but each one on the right can be
            // matched once. Without the marks, p && p && q would equal p && q && q.
            std::vector<bool> used(lb.size());
            for (int i : la) {
                bool found = false;
                for (size_t k = 0; k < lb.size() && !found; ++k)
                    if (!used[k] && same_node(xa, i, xb, lb[k])) used[k] = found = true;
                if (!found) return false;
            }
            return true;
        }
        case OP_NOT:
        case OP_NEG:
            // Unary nodes have no second operand; b is -1 and must not be followed.
            return same_node(xa, a.a, xb, b.a);
        default:
            // Order counts for all other operators: x == 1 and 1 == x are different, and so are a
            // + b and b + a.
            return same_node(xa, a.a, xb, b.a) && same_node(xa, a.b, xb, b.b);
    }
}

// ---- expansion ---------------------------------------------------------------

struct Failed {
    // Thrown from any depth of the expansion when a value has no written form, and turned into a
    // result code in cu_expand_expr_1.
    int code;
};

// Writes a tree back as text, using the caller's callbacks for names and translated literals. It
// keeps only borrowed pointers, so the expression and the context must outlive it.
class Expander {
  public:
    Expander(const cu_expr_t* x, cu_map_id_to_name_cb_t map, cu_translate_value_cb_t tr,
             cu_free_value_cb_t fr, void* ctx)
        : x_(x), nd_(nodes(x)), map_(map), tr_(tr), fr_(fr), ctx_(ctx) {}

    std::string node(int i);

  private:
    std::string operand(int i, int above, bool right);
    std::string attr(const Node& n);
    std::string lit(const Node& n);
    std::string number(const Val& v, uint32_t type) const;
    std::string client_value(uint32_t type, const qv_value_t& v) const;
    bool translated(const Node& lit, std::string* text, bool* became_array);

    const cu_expr_t* x_;
    const Node* nd_;
    cu_map_id_to_name_cb_t map_;
    cu_translate_value_cb_t tr_;
    cu_free_value_cb_t fr_;
    void* ctx_;
};

std::string fmt_double(double d) {
    // Infinity has no digits, so a number beyond the range of a double stands for it.
    if (std::isinf(d)) return d < 0 ? "-1e999" : "1e999";
    char buf[64];
    // 17 significant digits are enough to tell any two doubles apart, so no precision is lost.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string s = buf;
    // Keeps a whole double from looking like an integer: 2 is written as 2.0, whereas 1e+20
    // already shows what it is.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string Expander::number(const Val& v, uint32_t type) const {
    char buf[64];
    if (v.k == K_DBL) return fmt_double(v.d);
    // Unsigned values are written in hex at full width: 255 becomes 0x00000000000000ff. A
    // non-negative K_INT of type QV_UINT64 may be read through v.u, as both union members then
    // have the same bits.
    if (v.k == K_UINT || (type == QV_UINT64 && v.i >= 0))
        std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v.u);
    else
        std::snprintf(buf, sizeof buf, "%" PRId64, v.i);
    return buf;
}

std::string Expander::lit(const Node& n) {
    const Val& v = n.lit;
    switch (v.k) {
        case K_INT:
        case K_UINT:
        case K_DBL:
            // The literal was marked as the node id, so the symbol is written and not the number
            // it held at compilation.
            if (n.lflags & LF_NODEID) return "__NodeID";
            return number(v, n.type);
        case K_STR:
            return quote(v.s);
        case K_HND:
            return quote(
                cuext::handle_text(*reinterpret_cast<const qv_resource_handle_t*>(v.p)).c_str());
        case K_BIN:
            return quote(cuext::binary_text(v.p, v.len).c_str());
        case K_SET: {
            uint32_t et = elem_type(n.type);
            std::string s = "{";
            for (uint32_t k = 0; k < v.len; ++k) {
                if (k) s += ",";
                const SetElem& e = v.set[k];
                // Each element is dressed up as a literal node of its own so that the recursion
                // formats it by kind.
                Node one;
                one.lit = e.lo;
                one.type = et;
                // A set element has no lflags; its node id mark travels in etype, which is
                // otherwise used for arrays.
                one.lflags = e.lo.etype == 1 ? LF_NODEID : 0;
                s += lit(one);
                // The upper end skips lit() and goes straight to number(), so ranges are taken to
                // be numeric.
                if (e.hi.k != K_MISSING) s += ".." + number(e.hi, et);
            }
            return s + "}";
        }
        default:
            throw Failed{CU_EXPR_INTERNAL};
    }
}

// Writes the name, its suffix and then the steps, in the order in which they apply.
std::string Expander::attr(const Node& n) {
    const char* stored = text_at(x_, n.name_off);
    // Drops the suffix and the '@', which suffix_len does not count: for x@ab, 4 - 2 - 1 leaves 1
    // letter.
    std::string base(stored, n.has_suffix ? n.name_len - n.suffix_len - 1 : n.name_len);
    // Position -1 asks for the name of the attribute itself; a field step passes its position
    // instead. Without a callback, or when it returns null, the name stored at compilation is
    // used.
    const char* name = map_ ? map_(ctx_, n.id, -1, qv_data_type_t(n.base_type)) : nullptr;
    std::string s = name ? name : base;
    if (n.has_suffix) s += "@" + suffix_of(x_, n);
    const Step* st = steps(x_, n);
    for (unsigned k = 0; k < n.nsteps; ++k) {
        if (st[k].kind == S_INDEX) {
            s += "[" + std::to_string(st[k].value) + "]";
        } else {
            const char* f =
                map_ ? map_(ctx_, n.id, int32_t(st[k].value), qv_data_type_t(st[k].type)) : nullptr;
            s += ".";
            s += f ? f : text_at(x_, st[k].name_off);
        }
    }
    return s;
}

// Formats a value handed back by the caller's translation. A null pointer or a type without a
// written form leaves the switch and ends in the throw below.
std::string Expander::client_value(uint32_t type, const qv_value_t& v) const {
    char buf[64];
    switch (type) {
        case QV_INT32:
            std::snprintf(buf, sizeof buf, "%" PRId32, v.val_int32);
            return buf;
        case QV_UINT32:
            std::snprintf(buf, sizeof buf, "%" PRIu32, v.val_uint32);
            return buf;
        case QV_INT64:
            std::snprintf(buf, sizeof buf, "%" PRId64, v.val_int64);
            return buf;
        case QV_UINT64:
            std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v.val_uint64);
            return buf;
        case QV_FLOAT32:
            return fmt_double(v.val_float32);
        case QV_FLOAT64:
            return fmt_double(v.val_float64);
        case QV_CHAR_PTR:
            if (!v.ptr_char) break;
            return quote(v.ptr_char);
        case QV_BINARY_PTR:
            if (!v.ptr_binary) break;
            return quote(cuext::binary_text(v.ptr_binary->data, v.ptr_binary->length).c_str());
        case QV_RSRC_HANDLE_PTR:
            if (!v.ptr_rsrc_handle) break;
            return quote(cuext::handle_text(*v.ptr_rsrc_handle).c_str());
        default:
            // The range stops before the structured data arrays, whose elements could not be
            // written.
            if (type >= QV_INT32_ARRAY && type <= QV_RSRC_HANDLE_PTR_ARRAY && v.ptr_array) {
                std::string s = "{";
                for (uint32_t k = 0; k < v.ptr_array->element_count; ++k) {
                    if (k) s += ",";
                    // Taking 11 from an array type gives its element type, the same step as in
                    // elem_type().
                    s += client_value(type - 11, v.ptr_array->elements[k]);
                }
                return s + "}";
            }
            break;
    }
    throw Failed{CU_EXPR_INTERNAL};
}

// Literals compared with the translated attribute: handed to the caller's
// translation in client form, written as the caller's new value.
bool Expander::translated(const Node& n, std::string* text, bool* became_array) {
    // Returning false is no error: it tells node() to write the comparison in the ordinary way.
    if (!tr_) return false;
    qv_value_t in{};
    uint32_t type;
    std::vector<char> block;
    if (n.lit.k == K_STR) {
        type = QV_CHAR_PTR;
        // The callback receives pointers into the compiled block, which other threads may be
        // reading, so it must not write through them.
        in.ptr_char = const_cast<char*>(n.lit.s);
    } else if (n.lit.k == K_SET && n.cat == C_STRSET) {
        type = QV_CHAR_PTR_ARRAY;
        // Eight bytes for the count and eight for each element: three names take 32. The block has
        // to live until the callback returns.
        block.resize(8 + 8 * size_t(n.lit.len));
        qv_array_t* arr = reinterpret_cast<qv_array_t*>(block.data());
        arr->element_count = n.lit.len;
        for (uint32_t k = 0; k < n.lit.len; ++k)
            arr->elements[k].ptr_char = const_cast<char*>(n.lit.set[k].lo.s);
        in.ptr_array = arr;
    } else {
        return false;
    }
    qv_data_type_t nt = QV_UNKNOWN;
    qv_value_t nv{};
    if (tr_(ctx_, CU_EXPR_TRANSLATED_ID, -1, qv_data_type_t(type), in, &nt, &nv) != 0)
        throw Failed{CU_EXPR_INTERNAL};
    // The new value belongs to the caller, so it is handed back through fr_ on both paths, also
    // when client_value() throws. After a failed translation there is nothing to hand back.
    try {
        *text = client_value(nt, nv);
    } catch (...) {
        if (fr_) fr_(ctx_, nt, &nv);
        throw;
    }
    if (fr_) fr_(ctx_, nt, &nv);
    *became_array = type == QV_CHAR_PTR && nt >= QV_INT32_ARRAY && nt <= QV_SD_PTR_ARRAY;
    return true;
}

// Binding strength of a node's operator, loosest first, as the compiler's
// levels take them.
enum Level {
    // The numbers matter: operand() compares them, and a higher level binds tighter.
    L_OR = 1,
    L_AND,
    L_BITOR,
    L_BITAND,
    L_EQUALITY,
    L_ORDER,
    L_ADD,
    L_MUL,
    L_UNARY,
    L_OPERAND
};

// Literals and attributes fall to L_OPERAND, the highest level, and so never get parentheses.
Level level(uint8_t op) {
    switch (op) {
        case OP_OR:
            return L_OR;
        case OP_AND:
            return L_AND;
        case OP_BITOR:
            return L_BITOR;
        case OP_BITAND:
            return L_BITAND;
        case OP_EQ:
        case OP_NE:
        case OP_CONTAINS:
        case OP_MATCH:
            return L_EQUALITY;
        case OP_LT:
        case OP_LE:
        case OP_GT:
        case OP_GE:
            return L_ORDER;
        case OP_ADD:
        case OP_SUB:
            return L_ADD;
        case OP_MUL:
        case OP_DIV:
        case OP_MOD:
            return L_MUL;
        case OP_NOT:
        case OP_NEG:
            return L_UNARY;
        default:
            return L_OPERAND;
    }
}

// Operands are parenthesised only where the compiler would otherwise build
// another tree: every pair written is one level of nesting when the text is
// compiled again, and that nesting is bounded.  Binary levels chain to the
// left, so a right operand of the same level keeps its parentheses; the
// comparison levels do not chain at all.
std::string Expander::operand(int i, int above, bool right) {
    // With "-" above, a - b on the left stays bare, giving a - b - c, while on the right it gives
    // a - (b - c). A comparison inside another of its own level is wrapped on either side, and a
    // looser operator always is: (p || q) && r.
    int own = level(nd_[i].op);
    bool chains = above != L_EQUALITY && above != L_ORDER;
    bool wrap = own < above || (own == above && (right || !chains));
    std::string s = node(i);
    return wrap ? "(" + s + ")" : s;
}

// Recursive writer. A comparison of the translated attribute with a literal is tried first; all
// other binary nodes take the general form at the end.
std::string Expander::node(int i) {
    const Node& n = nd_[i];
    switch (n.op) {
        case OP_LIT:
            return lit(n);
        case OP_ATTR:
            return attr(n);
        case OP_NOT:
            return "!" + operand(n.a, L_UNARY, false);
        case OP_NEG: {
            // "--" is two signs to the compiler; the blank is for the reader.
            std::string s = operand(n.a, L_UNARY, false);
            return (s[0] == '-' ? "- " : "-") + s;
        }
        default:
            break;
    }
    // The text after "?=" is not handed to the translation but written back as it stands.
    if (is_comparison(n.op) && n.op != OP_MATCH) {
        const Node &a = nd_[n.a], &b = nd_[n.b];
        // Remembers which side holds the attribute, so that the operands keep their order in the
        // text. A subscript or field step rules the translation out.
        int attr_side = -1;
        if (a.op == OP_ATTR && b.op == OP_LIT && a.id == CU_EXPR_TRANSLATED_ID && !a.nsteps)
            attr_side = 0;
        if (b.op == OP_ATTR && a.op == OP_LIT && b.id == CU_EXPR_TRANSLATED_ID && !b.nsteps)
            attr_side = 1;
        std::string lt;
        bool became_array = false;
        if (attr_side >= 0 && translated(attr_side == 0 ? b : a, &lt, &became_array)) {
            std::string at = attr(attr_side == 0 ? a : b);
            std::string l = attr_side == 0 ? at : lt, r = attr_side == 0 ? lt : at;
            // A name that now stands for several ids keeps meaning "any of them".
            if (became_array && n.op == OP_EQ) return l + " |< " + r;
            // "!=" against several ids means "none of them", which needs the negated "|<". The
            // leading "!" and the closed parentheses let it stand wherever the "!=" stood.
            if (became_array && n.op == OP_NE) return "!(" + l + " |< " + r + ")";
            return l + " " + op_text(n.op) + " " + r;
        }
    }
    // The parts are joined from operands that have already decided on their own parentheses for
    // this level.
    int own = level(n.op);
    return operand(n.a, own, false) + " " + op_text(n.op) + " " + operand(n.b, own, true);
}

}  // namespace
}  // namespace cuexpr

// Counts the whole node table without walking the tree. For x > 1 && !y the nodes are three
// operators, two references and one literal.
extern "C" int cu_get_expr_props_1(const cu_expr_t* expr, unsigned int* operators,
                                   unsigned int* references, unsigned int* literals) {
    using namespace cuexpr;
    if (!valid(expr) || !operators || !references || !literals)
        return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "cu_get_expr_props_1");
    unsigned o = 0, r = 0, l = 0;
    const Node* nd = nodes(expr);
    for (uint32_t k = 0; k < expr->h.nnodes; ++k) {
        if (nd[k].op == OP_ATTR)
            ++r;
        else if (nd[k].op == OP_LIT)
            ++l;
        else
            ++o;
    }
    *operators = o;
    *references = r;
    *literals = l;
    return cuext::ok();
}

// The return value says only whether the comparison could be made; the verdict is in *same, which
// is not written on failure.
extern "C" int cu_same_expr_1(const cu_expr_t* a, const cu_expr_t* b, int* same) {
    using namespace cuexpr;
    if (!valid(a) || !valid(b) || !same)
        return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "cu_same_expr_1");
    // Matching builds temporary lists and strings, so it can run out of memory.
    try {
        *same = same_node(a, a->h.root, b, b->h.root) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return cuext::fail(CU_EXPR_NO_MEMORY, cuext::M_NO_MEMORY);
    }
    return cuext::ok();
}

// Builds the text in a string first and copies it into the caller's memory at the end, so a failed
// expansion has no block to release and leaves *text null.
extern "C" int cu_expand_expr_1(const cu_expr_t* expr, cu_map_id_to_name_cb_t map_id_to_name,
                                cu_translate_value_cb_t translate_value,
                                cu_free_value_cb_t free_value, void* context, char** text,
                                const cu_mem_funcs_t* mf) {
    using namespace cuexpr;
    if (!valid(expr) || !text)
        return cuext::fail(CU_EXPR_BAD_ARGUMENT, cuext::M_BAD_ARGUMENT, "cu_expand_expr_1");
    *text = nullptr;
    std::string s;
    try {
        Expander e(expr, map_id_to_name, translate_value, free_value, context);
        s = e.node(expr->h.root);
    } catch (const Failed& f) {
        // Reports failures thrown anywhere below, including a translation callback that returned
        // non-zero.
        return cuext::fail(f.code, cuext::M_INTERNAL,
                           "a value handed back for expansion cannot be written");
    } catch (const std::bad_alloc&) {
        return cuext::fail(CU_EXPR_NO_MEMORY, cuext::M_NO_MEMORY);
    }
    Mem mem(mf);
    char* out = static_cast<char*>(mem.alloc(s.size() + 1));
    if (!out) return cuext::fail(CU_EXPR_NO_MEMORY, cuext::M_NO_MEMORY);
    // The extra byte is the terminating zero.
    std::memcpy(out, s.c_str(), s.size() + 1);
    *text = out;
    return cuext::ok();
}

// Applies the same quote() as the expansion, so both write texts by one rule. A null text is
// quoted like an empty one.
extern "C" char* cu_quote_expr_string_1(const char* text) {
    try {
        std::string q = cuexpr::quote(text ? text : "");
        // The result comes from strdup, not from the caller's memory functions, so it is released
        // with free(). Null means out of memory.
        return strdup(q.c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
