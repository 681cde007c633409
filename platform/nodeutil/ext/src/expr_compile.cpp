// Compiler of the selection and event-expression language: lexer, recursive
// descent parser, name resolution through the caller's resolver, literal
// conversion to the type of the attribute a literal is compared with, and
// the final copy into one block made with the caller's memory functions.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "expr_internal.h"
#include "handle_text.h"
#include "messages.h"

namespace cuexpr {

using cuext::fail;

// Each of the three functions falls back to the C library on its own, so a struct with one null
// member still supplies the other two. An expression must be released through the same set that
// allocated it.
Mem::Mem(const cu_mem_funcs_t* mf)
    : alloc(mf && mf->cu_malloc ? mf->cu_malloc : ::malloc),
      release(mf && mf->cu_free ? mf->cu_free : ::free),
      resize(mf && mf->cu_realloc ? mf->cu_realloc : ::realloc) {}

// Accepts only a non-null expression that carries the mark set at the end of run() and has a root
// node; cu_free_expr_1 clears that mark.
bool valid(const cu_expr_t* x) { return x && x->h.magic == kMagic && x->h.root >= 0; }

namespace {

constexpr size_t kMaxText = 64 * 1024;
// Counts open or_expr() calls and unary operators. The outermost expression takes one level, so
// 255 nested parentheses around a plain name still compile and 256 do not.
constexpr int kMaxDepth = 256;
// Bounds the height of the tree, not the nesting in the text. A chain leans to the left, so `a ||
// b || c` has height 3 and each further operator adds one.
constexpr uint32_t kMaxTreeDepth = 4096;

enum Tok {
    T_END,
    T_IDENT,
    T_INT,
    T_FLOAT,
    T_STRING,
    T_OROR,
    T_ANDAND,
    T_BITOR,
    T_BITAND,
    T_CONTAINS,
    T_EQEQ,
    T_EQ,
    T_NE,
    T_NOT,
    T_LE,
    T_LT,
    T_GE,
    T_GT,
    T_MATCH,
    T_DOTDOT,
    T_PLUS,
    T_MINUS,
    T_STAR,
    T_SLASH,
    T_PERCENT,
    T_LPAREN,
    T_RPAREN,
    T_LBRACK,
    T_RBRACK,
    T_LBRACE,
    T_RBRACE,
    T_COMMA,
    T_DOT,
    T_BAD
};

// One token of look-ahead. `pos` and `end` delimit the source bytes for error messages; `u` is set
// for T_INT, `d` for T_FLOAT, and `text` for names and strings.
struct Token {
    Tok t = T_END;
    size_t pos = 0;  // byte offset in the text
    size_t end = 0;
    std::string text;      // identifier (with suffix) or unescaped string
    bool is_uint = false;  // T_INT beyond int64
    uint64_t u = 0;
    double d = 0;
};

// Thrown inside the compiler only; turned into a result code at the edge.
struct Failure {
    // The code returned by fail(), which was called with the message before the throw; the catch
    // in run() only has to pass the number on.
    int code;
};

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// The type a literal has before it meets an attribute, taken from how its value is held: 5 gives
// QV_INT64 and 9223372036854775808 gives QV_UINT64. A set falls to the default, since
// set_literal() works out its type itself.
uint32_t own_type(const Val& v) {
    switch (v.k) {
        case K_INT:
            return QV_INT64;
        case K_UINT:
            return QV_UINT64;
        case K_DBL:
            return QV_FLOAT64;
        case K_STR:
            return QV_CHAR_PTR;
        case K_BIN:
            return QV_BINARY_PTR;
        case K_HND:
            return QV_RSRC_HANDLE_PTR;
        default:
            return QV_UNKNOWN;
    }
}

// Holds one compilation and is run once. Nodes refer to each other by index into nodes_, and to
// strings, steps and set elements by offset into data_, because both containers move as they grow.
// Only when everything is copied into the final block does fix() turn literal offsets into
// pointers. A reference into nodes_ or data_ must therefore not be kept across a call that may
// append to it.
class Compiler {
  public:
    Compiler(const char* text, unsigned flags, cu_validate_cb_t cb, void* ctx)
        : src_(text), flags_(flags), cb_(cb), ctx_(ctx) {}

    int run(cu_expr_t** out, const cu_mem_funcs_t* mf);

  private:
    // ---- lexer ----
    void next();
    [[noreturn]] void syntax(const Token& t);
    [[noreturn]] void syntax_at(size_t pos, const std::string& near);
    void lex_number(Token& t, size_t& i);
    void lex_string(Token& t, size_t& i);

    // ---- parser ----
    int expr();
    int chain(int (Compiler::*operand)(), int t, uint8_t op);
    int or_expr();
    int and_expr();
    int bitor_expr();
    int bitand_expr();
    int eq_expr();
    int rel_expr();
    int add_expr();
    int mul_expr();
    int unary();
    int postfix();
    int primary();
    int set_literal();
    Val number_val(const Token& t, bool negative);
    int binary(uint8_t op, int a, int b, size_t pos);
    void convert(int attr, int lit, size_t pos);
    bool convert_val(Val& v, uint32_t etype, uint32_t* type, size_t pos);
    // Guards the recursion of the parser itself against running the stack out. A throw leaves
    // depth_ raised, which does not matter because the compilation ends there.
    void enter() {
        if (++depth_ > kMaxDepth) {
            throw Failure{
                fail(CU_EXPR_TOO_COMPLEX, cuext::M_TOO_COMPLEX, "nesting deeper than 256")};
        }
    }
    void leave() { --depth_; }

    // ---- building ----
    int add(const Node& n) {
        // Chains such as "a || b || ..." are not nesting, but every level of
        // the tree is a level of recursion in evaluation: bound it.
        uint32_t d = 1 + std::max(n.a >= 0 ? depth_of_[size_t(n.a)] : 0u,
                                  n.b >= 0 ? depth_of_[size_t(n.b)] : 0u);
        if (d > kMaxTreeDepth)
            throw Failure{fail(CU_EXPR_TOO_COMPLEX, cuext::M_TOO_COMPLEX,
                               "more than 4096 levels of operators")};
        // nodes_ and depth_of_ grow together, so one index serves both. Children are added before
        // their parent, hence their heights are already known here.
        nodes_.push_back(n);
        depth_of_.push_back(d);
        return int(nodes_.size() - 1);
    }
    // Appends bytes to the data area and returns their offset. Padding to a multiple of 8 keeps
    // the next offset aligned, which Step and SetElem records need because they are read in place:
    // the 5 bytes of "abcd" with its NUL are followed by 3 zero bytes.
    uint32_t put(const void* p, size_t n) {
        size_t off = data_.size();
        data_.append(static_cast<const char*>(p), n);
        data_.append((8 - data_.size() % 8) % 8, '\0');
        return uint32_t(off);
    }
    uint32_t put_str(const std::string& s) { return put(s.c_str(), s.size() + 1); }
    void fix(Val& v, const char* base);

    // Borrowed from the caller, and must end in a NUL: the lexer looks ahead one character at a
    // time and relies on that end mark instead of a length.
    const char* src_;
    size_t len_ = 0;
    unsigned flags_;
    cu_validate_cb_t cb_;
    void* ctx_;
    // Offset of the first byte after tok_, where next() continues.
    size_t i_ = 0;
    Token tok_;
    int depth_ = 0;
    std::vector<Node> nodes_;
    std::vector<uint32_t> depth_of_;
    std::string data_;
};

// Records the byte offset and the offending piece of text in the thread's error, then unwinds to
// run(). It never returns, so callers need no break or return after it.
void Compiler::syntax_at(size_t pos, const std::string& near) {
    throw Failure{fail(CU_EXPR_SYNTAX, cuext::M_SYNTAX, int(pos), near.c_str())};
}

// Quotes at most 40 bytes of the token, so a long string literal does not flood the message.
void Compiler::syntax(const Token& t) {
    std::string near = t.t == T_END
                           ? std::string("end of text")
                           : std::string(src_ + t.pos, std::min<size_t>(t.end - t.pos, 40));
    syntax_at(t.pos, near);
}

// Reads an unsigned number; a sign is a separate token. `i` starts at the first character and ends
// just past the number. Hexadecimal numbers, decimal integers and floating-point numbers are told
// apart here, and a malformed one is reported with the text read so far.
void Compiler::lex_number(Token& t, size_t& i) {
    const char* s = src_;
    size_t start = i;
    if (s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        size_t digits = i;
        uint64_t v = 0;
        bool overflow = false;
        while (std::isxdigit(static_cast<unsigned char>(s[i]))) {
            // Setting bit 0x20 turns an upper-case letter into lower case, so both 'F' and 'f'
            // give 15.
            unsigned d = is_digit(s[i]) ? s[i] - '0' : (s[i] | 0x20) - 'a' + 10;
            // Tested before the shift: if any of the top four bits is in use, one more digit would
            // push it out. Sixteen significant digits fit, and leading zeros do not count.
            if (v >> 60) overflow = true;
            v = v << 4 | d;
            ++i;
        }
        // Letters or a fraction glued to the digits are errors, but two dots are left alone so
        // that a range such as `0x1..0x5` works.
        if (i == digits || overflow || is_ident_char(s[i]) || (s[i] == '.' && s[i + 1] != '.')) {
            while (is_ident_char(s[i]) || s[i] == '.') ++i;
            syntax_at(start, std::string(s + start, i - start));
        }
        t.t = T_INT;
        t.u = v;
        t.is_uint = v > uint64_t(INT64_MAX);
        return;
    }
    while (is_digit(s[i])) ++i;
    bool is_float = false;
    // A single dot starts a fraction, while two dots belong to a range: in `1..5` the number ends
    // after the 1 and T_DOTDOT comes next. A number written `.5` also arrives here, having no
    // digits before the dot.
    if (s[i] == '.' && s[i + 1] != '.') {
        // "1." without digits after it is not a number of the language.
        if (!is_digit(s[i + 1])) syntax_at(start, std::string(s + start, i + 1 - start));
        is_float = true;
        ++i;
        while (is_digit(s[i])) ++i;
    }
    if (s[i] == 'e' || s[i] == 'E') {
        size_t j = i + 1;
        if (s[j] == '+' || s[j] == '-') ++j;
        if (!is_digit(s[j])) syntax_at(start, std::string(s + start, j - start));
        while (is_digit(s[j])) ++j;
        i = j;
        is_float = true;
    }
    // Rejects `12abc` as a whole instead of reading it as the number 12 followed by a name.
    if (is_ident_char(s[i])) {
        while (is_ident_char(s[i])) ++i;
        syntax_at(start, std::string(s + start, i - start));
    }
    std::string digits(s + start, i - start);
    if (is_float) {
        t.t = T_FLOAT;
        t.d = std::strtod(digits.c_str(), nullptr);
        return;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE has to be
    // removed first. Base 10 is fixed, so `010` means ten; 18446744073709551615 is the largest
    // number accepted.
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) syntax_at(start, digits);
    t.t = T_INT;
    t.u = v;
    t.is_uint = v > uint64_t(INT64_MAX);
}

// Either quote character opens a string and only the same one closes it, so "it's" needs no
// escape. The token gets the unescaped text; line breaks inside the quotes are kept as they are.
void Compiler::lex_string(Token& t, size_t& i) {
    const char* s = src_;
    char q = s[i];
    size_t start = i++;
    std::string out;
    for (;;) {
        char c = s[i];
        if (c == '\0') syntax_at(start, "unterminated string");
        if (c == q) {
            ++i;
            break;
        }
        if (c == '\\') {
            char e = s[i + 1];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\'':
                    out += '\'';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    // When the backslash is the last character of the text, only that one byte is
                    // quoted, so the message does not take in the terminating NUL.
                    syntax_at(i, std::string(s + i, e ? 2 : 1));
            }
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    t.t = T_STRING;
    t.text = std::move(out);
}

// Replaces tok_ with the next token and moves i_ behind it. Text that a parser method still needs
// from the current token has to be copied before this is called.
void Compiler::next() {
    const char* s = src_;
    size_t i = i_;
    while (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n') ++i;
    Token t;
    t.pos = i;
    char c = s[i];
    auto op = [&](Tok k, size_t n) {
        t.t = k;
        i += n;
    };
    if (c == '\0') {
        t.t = T_END;
    } else if (is_ident_start(c)) {
        size_t st = i;
        while (is_ident_char(s[i])) ++i;
        // The suffix becomes part of the name token, whatever the compile flags; primary() decides
        // whether it is allowed. It holds letters and digits only and may be empty.
        if (s[i] == '@') {
            ++i;
            while ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z') || is_digit(s[i]))
                ++i;
        }
        t.t = T_IDENT;
        t.text.assign(s + st, i - st);
    } else if (is_digit(c) || (c == '.' && is_digit(s[i + 1]))) {
        // A dot followed by a digit is taken as a number, so a field name after a dot cannot begin
        // with a digit.
        lex_number(t, i);
    } else if (c == '"' || c == '\'') {
        lex_string(t, i);
    } else {
        char d = s[i + 1];
        // Two-character operators are tried before their one-character beginnings. Otherwise `||`
        // would come out as two T_BITOR tokens and `|<` as T_BITOR and T_LT.
        switch (c) {
            case '|':
                d == '|' ? op(T_OROR, 2) : d == '<' ? op(T_CONTAINS, 2) : op(T_BITOR, 1);
                break;
            case '&':
                d == '&' ? op(T_ANDAND, 2) : op(T_BITAND, 1);
                break;
            case '=':
                d == '=' ? op(T_EQEQ, 2) : op(T_EQ, 1);
                break;
            case '!':
                d == '=' ? op(T_NE, 2) : op(T_NOT, 1);
                break;
            case '<':
                d == '=' ? op(T_LE, 2) : op(T_LT, 1);
                break;
            case '>':
                d == '=' ? op(T_GE, 2) : op(T_GT, 1);
                break;
            case '?':
                d == '=' ? op(T_MATCH, 2) : op(T_BAD, 1);
                break;
            case '.':
                d == '.' ? op(T_DOTDOT, 2) : op(T_DOT, 1);
                break;
            case '+':
                op(T_PLUS, 1);
                break;
            case '-':
                op(T_MINUS, 1);
                break;
            case '*':
                op(T_STAR, 1);
                break;
            case '/':
                op(T_SLASH, 1);
                break;
            case '%':
                op(T_PERCENT, 1);
                break;
            case '(':
                op(T_LPAREN, 1);
                break;
            case ')':
                op(T_RPAREN, 1);
                break;
            case '[':
                op(T_LBRACK, 1);
                break;
            case ']':
                op(T_RBRACK, 1);
                break;
            case '{':
                op(T_LBRACE, 1);
                break;
            case '}':
                op(T_RBRACE, 1);
                break;
            case ',':
                op(T_COMMA, 1);
                break;
            default:
                op(T_BAD, 1);
                break;
        }
    }
    t.end = i;
    i_ = i;
    // Stored before the check because syntax() takes the position and the text of the bad token
    // from it.
    tok_ = std::move(t);
    if (tok_.t == T_BAD) syntax(tok_);
}

// ---- parser ---------------------------------------------------------------

int Compiler::expr() { return or_expr(); }

// Makes the node of a two-operand operator. In a comparison of an attribute with a literal, on
// either side, the literal is first fitted to the attribute's type. An operand that is itself an
// operation gets no conversion, so in `a + 1 == 2` both numbers keep their own types.
int Compiler::binary(uint8_t op, int a, int b, size_t pos) {
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    if (is_comparison(op)) {
        const Node &na = nodes_[a], &nb = nodes_[b];
        // The right side of a match is a pattern, not a value of the attribute's type, so it stays
        // a string.
        if (op != OP_MATCH) {
            if (na.op == OP_ATTR && nb.op == OP_LIT)
                convert(a, b, pos);
            else if (nb.op == OP_ATTR && na.op == OP_LIT)
                convert(b, a, pos);
        }
    }
    return add(n);
}

// One level of left-associative operators written with token `t`.
int Compiler::chain(int (Compiler::*operand)(), int t, uint8_t op) {
    // Each result becomes the left operand of the next round, so `a && b && c` is built as `(a &&
    // b) && c`. The position is saved before next() so that a failed conversion can be reported at
    // the operator.
    int a = (this->*operand)();
    while (tok_.t == t) {
        size_t pos = tok_.pos;
        next();
        a = binary(op, a, (this->*operand)(), pos);
    }
    return a;
}

// Lowest precedence level and the point where parentheses re-enter the grammar, which is why
// nesting is counted here. Below it come &&, |, &, equality, order, sum, product and sign, as in
// C: `a | b == c` means `a | (b == c)`.
int Compiler::or_expr() {
    enter();
    int a = chain(&Compiler::and_expr, T_OROR, OP_OR);
    leave();
    return a;
}

int Compiler::and_expr() { return chain(&Compiler::bitor_expr, T_ANDAND, OP_AND); }
int Compiler::bitor_expr() { return chain(&Compiler::bitand_expr, T_BITOR, OP_BITOR); }
int Compiler::bitand_expr() { return chain(&Compiler::eq_expr, T_BITAND, OP_BITAND); }

// Takes at most one operator of this level. `=` and `==` mean the same; `a == b == c` is refused,
// though parentheses make it possible.
int Compiler::eq_expr() {
    int a = rel_expr();
    uint8_t op;
    switch (tok_.t) {
        case T_EQEQ:
        case T_EQ:
            op = OP_EQ;
            break;
        case T_NE:
            op = OP_NE;
            break;
        case T_CONTAINS:
            op = OP_CONTAINS;
            break;
        case T_MATCH:
            op = OP_MATCH;
            break;
        default:
            return a;
    }
    size_t pos = tok_.pos;
    next();
    int b = rel_expr();
    a = binary(op, a, b, pos);
    switch (tok_.t) {
        case T_EQEQ:
        case T_EQ:
        case T_NE:
        case T_CONTAINS:
        case T_MATCH:
            syntax(tok_);
        default:
            break;
    }
    return a;
}

// Like eq_expr(), refuses a second operator at its own level, so `1 < a < 5` is a syntax error and
// has to be written with &&.
int Compiler::rel_expr() {
    int a = add_expr();
    uint8_t op;
    switch (tok_.t) {
        case T_LT:
            op = OP_LT;
            break;
        case T_LE:
            op = OP_LE;
            break;
        case T_GT:
            op = OP_GT;
            break;
        case T_GE:
            op = OP_GE;
            break;
        default:
            return a;
    }
    size_t pos = tok_.pos;
    next();
    int b = add_expr();
    a = binary(op, a, b, pos);
    switch (tok_.t) {
        case T_LT:
        case T_LE:
        case T_GT:
        case T_GE:
            syntax(tok_);
        default:
            break;
    }
    return a;
}

// The loop makes subtraction group to the left: `10 - 3 - 2` gives 5, not 9.
int Compiler::add_expr() {
    int a = mul_expr();
    while (tok_.t == T_PLUS || tok_.t == T_MINUS) {
        uint8_t op = tok_.t == T_PLUS ? OP_ADD : OP_SUB;
        size_t pos = tok_.pos;
        next();
        a = binary(op, a, mul_expr(), pos);
    }
    return a;
}

int Compiler::mul_expr() {
    int a = unary();
    while (tok_.t == T_STAR || tok_.t == T_SLASH || tok_.t == T_PERCENT) {
        uint8_t op = tok_.t == T_STAR ? OP_MUL : tok_.t == T_SLASH ? OP_DIV : OP_MOD;
        size_t pos = tok_.pos;
        next();
        a = binary(op, a, unary(), pos);
    }
    return a;
}

int Compiler::unary() {
    if (tok_.t == T_NOT || tok_.t == T_MINUS || tok_.t == T_PLUS) {
        Tok t = tok_.t;
        size_t pos = tok_.pos;
        next();
        enter();
        int a = unary();
        leave();
        if (t == T_PLUS) return a;
        // Looked up only after the recursive unary() has returned, since parsing the operand may
        // have moved nodes_.
        Node& na = nodes_[a];
        // __NodeID is left out so that it remains recognizable in the tree; its negation becomes
        // an OP_NEG node. A sign before parentheses is folded too, as `-(5)` leaves no trace of
        // the parentheses.
        if (t == T_MINUS && na.op == OP_LIT && (na.cat == C_NUM) && !(na.lflags & LF_NODEID)) {
            // Fold the sign into the literal, so that probe sees a constant.
            Val& v = na.lit;
            if (v.k == K_DBL) {
                v.d = -v.d;
            } else if (v.k == K_INT) {
                // The smallest int64 has no positive counterpart in that type, so negating it
                // changes to the unsigned form, 9223372036854775808.
                if (v.i == INT64_MIN) {
                    v.k = K_UINT;
                    v.u = uint64_t(INT64_MAX) + 1;
                } else {
                    v.i = -v.i;
                }
            } else if (v.k == K_UINT) {
                if (v.u > uint64_t(INT64_MAX) + 1) syntax_at(pos, "-" + std::to_string(v.u));
                // Exactly 2^63 becomes INT64_MIN by a special case, because casting it and then
                // negating would overflow. Larger values were refused just above.
                v.i = v.u == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v.u);
                v.k = K_INT;
            }
            // The sign may have moved the value between the signed and unsigned kinds, so its type
            // is worked out again.
            na.type = own_type(v);
            na.lflags &= uint8_t(~LF_HEX);
            return a;
        }
        Node n;
        n.op = t == T_NOT ? OP_NOT : OP_NEG;
        n.a = a;
        return add(n);
    }
    return postfix();
}

// Adds subscripts and fields to an attribute reference in place. After each step the node's `type`
// is that of the value reached so far, and base_type keeps the attribute's own type.
int Compiler::postfix() {
    int a = primary();
    while (tok_.t == T_LBRACK || tok_.t == T_DOT) {
        Node& n = nodes_[a];
        size_t pos = tok_.pos;
        if (n.op != OP_ATTR) syntax(tok_);
        if (n.nsteps >= kMaxSteps)
            throw Failure{
                fail(CU_EXPR_TOO_COMPLEX, cuext::M_TOO_COMPLEX, "too many subscripts and fields")};
        Step st{};
        Step* prev = n.nsteps ? reinterpret_cast<Step*>(&data_[n.steps_off]) : nullptr;
        uint32_t cur = n.type;
        if (tok_.t == T_LBRACK) {
            next();
            // Takes a plain non-negative integer up to 4294967295. `a[-1]` fails because the minus
            // sign is a token of its own.
            if (tok_.t != T_INT || tok_.is_uint || tok_.u > UINT32_MAX) syntax(tok_);
            st.kind = S_INDEX;
            st.value = uint32_t(tok_.u);
            next();
            if (tok_.t != T_RBRACK) syntax(tok_);
            next();
            if (!is_array_type(cur))
                throw Failure{fail(CU_EXPR_BAD_LITERAL, cuext::M_BAD_LITERAL, int(pos),
                                   "a subscript of a value that is no array")};
            // An array type's code minus 11 is its element type: QV_INT32_ARRAY, 13, gives
            // QV_INT32, 2. QV_SD_PTR_ARRAY gives QV_SD_PTR, so `list[0].name` can continue with a
            // field.
            st.type = cur - 11;
        } else {
            next();
            if (tok_.t != T_IDENT || tok_.text.find('@') != std::string::npos) syntax(tok_);
            std::string field = tok_.text;
            size_t fpos = tok_.pos;
            next();
            if (cur != QV_SD_PTR)
                throw Failure{fail(CU_EXPR_BAD_LITERAL, cuext::M_BAD_LITERAL, int(fpos),
                                   "a field of a value that is no structured data")};
            cu_validate_data out{QV_UNKNOWN, 0};
            int rc =
                cb_ ? cb_(ctx_, std::string(field).data(), unsigned(field.size()), n.id, &out) : -1;
            if (rc != 0)
                throw Failure{fail(CU_EXPR_NAME_REFUSED, cuext::M_NAME_REFUSED, field.c_str(), rc)};
            // Structured data does not nest, so a field may not be structured data again. Other
            // array types are allowed, which makes `a.f[2]` possible.
            if (out.type <= QV_NONE || out.type > QV_SD_PTR_ARRAY || out.type == QV_SD_PTR ||
                out.type == QV_SD_PTR_ARRAY || out.type == QV_SBS_PTR)
                throw Failure{fail(CU_EXPR_BAD_LITERAL, cuext::M_BAD_LITERAL, int(fpos),
                                   "a field of a type that cannot be selected")};
            st.kind = S_FIELD;
            st.value = out.id;
            st.type = out.type;
            st.name_off = put_str(field);
        }
        // Steps of one reference sit together: copy the old ones with the new.
        std::vector<Step> all;
        Node& m = nodes_[a];
        // Fetched again because put_str() may have moved data_ while the field name was stored.
        prev = m.nsteps ? reinterpret_cast<Step*>(&data_[m.steps_off]) : nullptr;
        for (unsigned k = 0; k < m.nsteps; ++k) all.push_back(prev[k]);
        all.push_back(st);
        // Collected in a separate vector first, since appending can move the bytes being copied.
        // The earlier, shorter list stays in data_ without a reference to it.
        m.steps_off = put(all.data(), all.size() * sizeof(Step));
        m.nsteps = uint8_t(all.size());
        m.type = st.type;
    }
    return a;
}

Val Compiler::number_val(const Token& t, bool negative) {
    Val v;
    if (t.t == T_FLOAT) {
        v.k = K_DBL;
        v.d = negative ? -t.d : t.d;
    } else if (!negative) {
        if (t.is_uint) {
            v.k = K_UINT;
            v.u = t.u;
        } else {
            v.k = K_INT;
            v.i = int64_t(t.u);
        }
    } else {
        // Magnitudes up to 2^63 are allowed after a minus sign, one more than the largest positive
        // int64.
        if (t.u > uint64_t(INT64_MAX) + 1) syntax(t);
        v.k = K_INT;
        v.i = t.u == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(t.u);
    }
    return v;
}

// Reads `{...}` with values and, for numbers, ranges. Elements are gathered in a local vector and
// written to the data area in one piece, so that they lie side by side there. A comma before the
// closing brace is accepted, and `{}` is a set of its own category.
int Compiler::set_literal() {
    size_t pos = tok_.pos;
    next();  // '{'
    std::vector<SetElem> elems;
    bool strings = false, numbers = false;
    while (tok_.t != T_RBRACE) {
        SetElem e;
        if (tok_.t == T_STRING) {
            strings = true;
            e.lo.k = K_STR;
            e.lo.off = put_str(tok_.text);
            e.lo.len = uint32_t(tok_.text.size());
            next();
        } else if (tok_.t == T_IDENT && tok_.text == "__NodeID") {
            numbers = true;
            uint64_t id = 0;
            if (cu_get_node_id_1(&id) != 0)
                throw Failure{fail(CU_EXPR_INTERNAL, cuext::M_INTERNAL,
                                   "the node id for __NodeID is not available")};
            e.lo.k = K_UINT;
            e.lo.u = id;
            e.lo.etype = 1;  // written as __NodeID
            next();
        } else {
            bool neg = false;
            if (tok_.t == T_MINUS) {
                neg = true;
                next();
            }
            if (tok_.t != T_INT && tok_.t != T_FLOAT) syntax(tok_);
            numbers = true;
            e.lo = number_val(tok_, neg);
            // Marks a number written in hexadecimal; 0x20 makes the test accept both `0x` and
            // `0X`.
            if (tok_.t == T_INT && src_[tok_.pos] == '0' && (src_[tok_.pos + 1] | 0x20) == 'x')
                e.lo.etype = 2;
            next();
            if (tok_.t == T_DOTDOT) {
                next();
                bool neg2 = false;
                if (tok_.t == T_MINUS) {
                    neg2 = true;
                    next();
                }
                if (tok_.t != T_INT && tok_.t != T_FLOAT) syntax(tok_);
                e.hi = number_val(tok_, neg2);
                if (tok_.t == T_INT && src_[tok_.pos] == '0' && (src_[tok_.pos + 1] | 0x20) == 'x')
                    e.hi.etype = 2;
                int c = 0;
                // Equal ends are allowed, so `5..5` is a valid range. Ends that cannot be compared
                // are refused along with reversed ones.
                if (cmp_num(e.lo, e.hi, &c) != 0 || c > 0)
                    throw Failure{fail(CU_EXPR_BAD_LITERAL, cuext::M_BAD_LITERAL, int(tok_.pos),
                                       "a range whose low end is above its high end")};
                next();
            }
        }
        if (strings && numbers) syntax_at(pos, "a set of both strings and numbers");
        elems.push_back(e);
        if (tok_.t == T_COMMA) {
            next();
            continue;
        }
        if (tok_.t != T_RBRACE) syntax(tok_);
    }
    next();  // '}'
    Node n;
    n.op = OP_LIT;
    n.cat = elems.empty() ? C_EMPTYSET : strings ? C_STRSET : C_NUMSET;
    n.lit.k = K_SET;
    n.lit.len = uint32_t(elems.size());
    // An empty set still stores one byte, which gives it an offset inside the data area.
    n.lit.off = elems.empty() ? put("", 1) : put(elems.data(), elems.size() * sizeof(SetElem));
    // The set's type: the array of its elements' common type.
    uint32_t t = strings ? QV_CHAR_PTR : QV_INT64;
    for (const SetElem& e : elems) {
        // One floating-point end makes the whole set QV_FLOAT64, and later elements cannot lower
        // it. Otherwise one unsigned value is enough for QV_UINT64. Thus `{1, 2.5}` gets 7 + 11 =
        // 18, the code of QV_FLOAT64_ARRAY.
        if (e.lo.k == K_DBL || e.hi.k == K_DBL)
            t = QV_FLOAT64;
        else if (t == QV_INT64 && (e.lo.k == K_UINT || e.hi.k == K_UINT))
            t = QV_UINT64;
    }
    n.type = elems.empty() ? uint32_t(QV_UNKNOWN) : t + 11;
    return add(n);
}

int Compiler::primary() {
    switch (tok_.t) {
        case T_LPAREN: {
            next();
            int a = expr();
            if (tok_.t != T_RPAREN) syntax(tok_);
            next();
            // Returns the inner node itself; grouping shows only in the shape of the tree.
            return a;
        }
        case T_LBRACE:
            return set_literal();
        case T_STRING: {
            Node n;
            n.op = OP_LIT;
            n.cat = C_STR;
            n.lit.k = K_STR;
            n.lit.off = put_str(tok_.text);
            n.lit.len = uint32_t(tok_.text.size());
            n.type = QV_CHAR_PTR;
            next();
            return add(n);
        }
        case T_INT:
        case T_FLOAT: {
            Node n;
            n.op = OP_LIT;
            n.cat = C_NUM;
            n.lit = number_val(tok_, false);
            n.type = own_type(n.lit);
            if (tok_.t == T_INT && src_[tok_.pos] == '0' && (src_[tok_.pos + 1] | 0x20) == 'x')
                n.lflags |= LF_HEX;
            next();
            return add(n);
        }
        case T_IDENT: {
            const std::string name = tok_.text;
            size_t pos = tok_.pos;
            // Names that begin with two underscores are reserved and never reach the resolver;
            // __NodeID is the only one accepted. Its value is read now and fixed in the compiled
            // expression.
            if (name.compare(0, 2, "__") == 0) {
                if (name != "__NodeID") syntax(tok_);
                uint64_t id = 0;
                if (cu_get_node_id_1(&id) != 0)
                    throw Failure{fail(CU_EXPR_INTERNAL, cuext::M_INTERNAL,
                                       "the node id for __NodeID is not available")};
                Node n;
                n.op = OP_LIT;
                n.cat = C_NUM;
                n.lflags = LF_NODEID;
                // Always held as unsigned, even when the id would fit into an int64, so
                // convert_val() leaves it QV_UINT64 beside an int32, uint32 or int64 attribute.
                n.lit.k = K_UINT;
                n.lit.u = id;
                n.type = QV_UINT64;
                next();
                return add(n);
            }
            size_t at = name.find('@');
            if (at != std::string::npos && !(flags_ & CU_EXPR_EVENT)) syntax(tok_);
            next();
            cu_validate_data out{QV_UNKNOWN, 0};
            std::string callee_name = name;  // the resolver may write into its copy
            int rc =
                cb_ ? cb_(ctx_, callee_name.data(), unsigned(name.size()), 0xFFFFFFFFu, &out) : -1;
            if (rc != 0)
                throw Failure{fail(CU_EXPR_NAME_REFUSED, cuext::M_NAME_REFUSED, name.c_str(), rc)};
            // On this path the error carries the type the resolver gave, in place of its return
            // code.
            if (out.type == QV_UNKNOWN || out.type > QV_SD_PTR_ARRAY)
                throw Failure{
                    fail(CU_EXPR_NAME_REFUSED, cuext::M_NAME_REFUSED, name.c_str(), int(out.type))};
            if (out.type == QV_SBS_PTR)
                throw Failure{fail(CU_EXPR_BAD_LITERAL, cuext::M_BAD_LITERAL, int(pos),
                                   "a structured byte string cannot be selected")};
            Node n;
            n.op = OP_ATTR;
            n.id = out.id;
            n.type = n.base_type = out.type;
            n.name_off = put_str(name);
            // Covers the suffix as well. For `cpu@P` the length is 5 and suffix_len is 1, so the
            // suffix is the tail of the stored name.
            n.name_len = uint32_t(name.size());
            if (at != std::string::npos) {
                n.has_suffix = 1;
                n.suffix_len = uint32_t(name.size() - at - 1);
            }
            return add(n);
        }
        default:
            syntax(tok_);
    }
}

// A literal compared with an attribute takes the attribute's type when it can
// be converted; otherwise it keeps its own and the comparison fails when it is
// evaluated (type mismatch), not here.
bool Compiler::convert_val(Val& v, uint32_t et, uint32_t* type, size_t pos) {
    // Numbers meet numeric types here. For integer types only `type` changes and the value stays
    // held as it is; for floating-point types the value becomes a double, and the literal is
    // QV_FLOAT64 even beside a QV_FLOAT32 attribute.
    if (is_numeric_type(et) && is_number(v)) {
        if (et == QV_FLOAT32 || et == QV_FLOAT64) {
            if (v.k == K_INT)
                v.d = double(v.i);
            else if (v.k == K_UINT)
                v.d = double(v.u);
            v.k = K_DBL;
            *type = QV_FLOAT64;
            return true;
        }
        // A floating-point literal is never cut down to an integer: in `count > 2.5` it stays 2.5,
        // and `2.0` is left alone in the same way.
        if (v.k == K_DBL) return false;
        bool fits;
        switch (et) {
            case QV_INT32:
                // A value outside the range keeps its wider type: 3000000000 beside an int32
                // attribute remains QV_INT64 and is not wrapped.
                fits = v.k == K_INT && v.i >= INT32_MIN && v.i <= INT32_MAX;
                break;
            case QV_UINT32:
                fits = (v.k == K_INT && v.i >= 0 && v.i <= int64_t(UINT32_MAX));
                break;
            case QV_INT64:
                fits = v.k == K_INT;
                break;
            default:
                fits = v.k == K_UINT || (v.k == K_INT && v.i >= 0);
                break;
        }
        if (fits) *type = et;
        return fits;
    }
    if (v.k != K_STR) return false;
    if (et == QV_RSRC_HANDLE_PTR) {
        qv_resource_handle_t h;
        // Unlike a number that does not fit, a malformed handle or binary text stops the
        // compilation, because such a text could not stand for any value of that type.
        if (!cuext::parse_handle_text(data_.c_str() + v.off, &h))
            throw Failure{fail(CU_EXPR_BAD_LITERAL, cuext::M_BAD_LITERAL, int(pos),
                               "a resource handle must be six hexadecimal numbers")};
        v.k = K_HND;
        v.off = put(&h, sizeof h);
        *type = QV_RSRC_HANDLE_PTR;
        return true;
    }
    if (et == QV_BINARY_PTR) {
        std::string bytes;
        if (!cuext::parse_binary_text(data_.c_str() + v.off, &bytes))
            throw Failure{fail(CU_EXPR_BAD_LITERAL, cuext::M_BAD_LITERAL, int(pos),
                               "a binary must be written as 0x and pairs of hexadecimal digits")};
        v.k = K_BIN;
        v.len = uint32_t(bytes.size());
        // One extra byte, the string's NUL, is stored but not counted in `len`, so an empty binary
        // also has a place in the data area.
        v.off = put(bytes.data(), bytes.size() + 1);
        *type = QV_BINARY_PTR;
        return true;
    }
    if (et == QV_CHAR_PTR) {
        *type = QV_CHAR_PTR;
        return true;
    }
    return false;
}

void Compiler::convert(int attr, int lit, size_t pos) {
    // Beside an array attribute the literal is fitted to the element type. A reference with steps
    // counts as the type it ends in, so `a[0] == 5` uses the element's type as well.
    uint32_t et = elem_type(nodes_[attr].type);
    Node& n = nodes_[lit];
    if (n.lit.k != K_SET) {
        uint32_t t = n.type;
        if (convert_val(n.lit, et, &t, pos)) n.type = t;
        return;
    }
    if (n.lit.len == 0) return;
    // Elements are converted one by one in the data area.
    std::vector<SetElem> elems(n.lit.len);
    // Worked on as a copy because convert_val() may append handles or binaries to data_ and move
    // it. The number of elements does not change, so the result goes back to the same offset.
    std::memcpy(elems.data(), &data_[n.lit.off], elems.size() * sizeof(SetElem));
    bool all = true;
    uint32_t t = 0;
    for (SetElem& e : elems) {
        uint32_t t1 = 0, t2 = 0;
        bool ok = convert_val(e.lo, et, &t1, pos);
        // A single value has K_MISSING as its high end. The conversion stands before `&& ok` so
        // that the high end is converted even when the low end was not.
        if (e.hi.k != K_MISSING) ok = convert_val(e.hi, et, &t2, pos) && ok;
        all = all && ok;
        t = t1;
    }
    std::memcpy(&data_[n.lit.off], elems.data(), elems.size() * sizeof(SetElem));
    // The set takes the new type only when each element was converted; `{1, 2}` beside a uint32
    // attribute gets 3 + 11 = 14. With one misfit the type stays as set_literal() chose it, though
    // the elements that did convert are kept in converted form.
    if (all) n.type = t + 11;
}

// Turns offsets into pointers below `base`, which must be the data area of the final block. A set
// is followed into its elements, and those are never sets, so the recursion goes one level deep.
// It runs once per value, since the pointer is computed from the offset.
void Compiler::fix(Val& v, const char* base) {
    switch (v.k) {
        case K_STR:
        case K_BIN:
        case K_HND:
            v.p = reinterpret_cast<const uint8_t*>(base + v.off);
            break;
        case K_SET: {
            SetElem* e = reinterpret_cast<SetElem*>(const_cast<char*>(base) + v.off);
            v.set = e;
            for (uint32_t k = 0; k < v.len; ++k) {
                fix(e[k].lo, base);
                fix(e[k].hi, base);
            }
            break;
        }
        default:
            break;
    }
}

int Compiler::run(cu_expr_t** out, const cu_mem_funcs_t* mf) {
    if (!src_) return fail(CU_EXPR_SYNTAX, cuext::M_SYNTAX, 0, "no text");
    len_ = std::strlen(src_);
    // Exactly 65536 bytes still compile.
    if (len_ > kMaxText)
        return fail(CU_EXPR_TOO_COMPLEX, cuext::M_TOO_COMPLEX, "text longer than 64 KiB");
    int root;
    try {
        // Takes heap memory from the start, which is aligned for the records that are read in
        // place from data_; a string's small internal buffer need not be.
        data_.reserve(256);
        next();
        root = expr();
        // The grammar stops at the first token it cannot use, so leftovers as in `a == 1 b` have
        // to be refused here.
        if (tok_.t != T_END) syntax(tok_);
    } catch (const Failure& f) {
        return f.code;
    } catch (const std::bad_alloc&) {
        return fail(CU_EXPR_NO_MEMORY, cuext::M_NO_MEMORY);
    }
    // With a null `out` the text is only checked: the resolver has been called and errors are
    // reported, but no block is allocated.
    if (out) {
        Mem mem(mf);
        // One block holds the header, then the nodes, then the data area, so a single release
        // frees everything. The nodes can be copied byte by byte because they hold indexes and
        // offsets at this point.
        size_t size = sizeof(cu_expr) + nodes_.size() * sizeof(Node) + data_.size();
        void* block = mem.alloc(size);
        if (!block) return fail(CU_EXPR_NO_MEMORY, cuext::M_NO_MEMORY);
        cu_expr* x = static_cast<cu_expr*>(block);
        x->h.magic = kMagic;
        x->h.flags = flags_;
        x->h.nnodes = uint32_t(nodes_.size());
        x->h.root = root;
        x->h.size = size;
        Node* nd = reinterpret_cast<Node*>(x + 1);
        std::memcpy(static_cast<void*>(nd), nodes_.data(), nodes_.size() * sizeof(Node));
        char* d = reinterpret_cast<char*>(nd + nodes_.size());
        std::memcpy(d, data_.data(), data_.size());
        // Only literals are given pointers. Names and steps remain offsets into the data area, and
        // child nodes remain indexes.
        for (size_t k = 0; k < nodes_.size(); ++k)
            if (nd[k].op == OP_LIT) fix(nd[k].lit, d);
        *out = x;
    }
    return cuext::ok();
}

}  // namespace
}  // namespace cuexpr

extern "C" int cu_comp_expr_1(const char* text, unsigned int flags, cu_validate_cb_t resolver,
                              void* context, cu_expr_t** expr, const cu_mem_funcs_t* mf) {
    // Cleared first, so the caller finds null after any failure; run() stores the block only once
    // it is complete.
    if (expr) *expr = nullptr;
    try {
        cuexpr::Compiler c(text, flags, resolver, context);
        return c.run(expr, mf);
    } catch (const std::bad_alloc&) {
        return cuext::fail(CU_EXPR_NO_MEMORY, cuext::M_NO_MEMORY);
    }
}

// `mf` has to be the set used for the compile, since the whole block is handed to its release
// function.
extern "C" void cu_free_expr_1(cu_expr_t* expr, const cu_mem_funcs_t* mf) {
    if (!expr) return;
    cuexpr::Mem mem(mf);
    expr->h.magic = 0;
    mem.release(expr);
}
