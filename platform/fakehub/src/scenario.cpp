/*
 * Reads the line-based scenario text into a Scenario. parse_scenario splits a line into words and
 * treats it by where it stands: in a class block it goes to class_line, in an answer script it
 * becomes a step or part of a response, and elsewhere it is a setting. Typed values go through
 * parse_value, in several places as raw line text so that their quotes survive. The first bad line
 * stops the reading and leaves the scenario partly filled. answer_for later picks the script for a
 * command code.
 */
#include "scenario.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fakehub {

namespace {

// The position of a name is the numeric value of its Fault, since fault_named and fault_name cast
// between the two. The order must match the enumeration.
const char* const kFaultNames[] = {
    "bad_magic",  "version20", "hdr_length",  "unit_count",  "short_unit", "rh_length",
    "sig_marker", "sig_4097",  "unknown_cmd", "unknown_reg", "bad_seq",    "len_4g",
    "trickle",    "close_mid", "flip",        "protection0", "pver20"};

// Base 0, so 0x10 and 020 both give sixteen. A minus sign gives the two's complement in 64 bits:
// -1 becomes 0xFFFFFFFFFFFFFFFF. Callers that need fewer bits cast or check the range themselves.
bool number(const std::string& s, uint64_t& v) {
    if (s.empty()) return false;
    const bool neg = s[0] == '-';
    const char* p = s.c_str() + (neg ? 1 : 0);
    if (*p == '\0') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = std::strtoull(p, &end, 0);
    if (*end != '\0' || errno != 0) return false;
    v = neg ? static_cast<uint64_t>(-static_cast<int64_t>(x)) : x;
    return true;
}

// An empty text is valid and gives no bytes.
bool hex_bytes(const std::string& s, Bytes& out) {
    out.clear();
    if (s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        // Both digits are checked first because std::stoi would throw on a pair that is no number.
        if (!isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1])) return false;
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Splits a line into words and where each starts and ends (`at` holds the
// pairs); double quotes group
// blanks and take \" \\ \n.
bool words_of(const std::string& line, std::vector<std::string>& out, std::vector<size_t>& at,
              std::string& why) {
    // Word n starts at at[2 * n] and ends before at[2 * n + 1]. The line text "a b" gives two
    // words and the positions 0, 4, 5, 10: the quotes count in the positions but are gone from the
    // words.
    out.clear();
    at.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace((unsigned char)line[i])) ++i;
        // A # opens a comment only where a word would start, so a#b is an ordinary word.
        if (i >= line.size() || line[i] == '#') break;
        at.push_back(i);
        std::string w;
        bool quoted = false;
        for (; i < line.size() && (quoted || !isspace((unsigned char)line[i])); ++i) {
            char ch = line[i];
            if (ch == '"') {
                // Quotes can open inside a word, which makes msg="a b" the single word msg=a b.
                quoted = !quoted;
            } else if (quoted && ch == '\\' && i + 1 < line.size()) {
                ch = line[++i];
                w += ch == 'n' ? '\n' : ch;
            } else {
                w += ch;
            }
        }
        if (quoted) return why = "unterminated quote", false;
        out.push_back(w);
        at.push_back(i);  // its end
    }
    return true;
}

// Recursive reader of the value syntax.
struct ValueReader {
    // Only a reference, so the text must outlive the reader. `i` is the next character to read,
    // and `why` is set when a method returns false.
    const std::string& s;
    size_t i = 0;
    std::string why;

    void blanks() {
        while (i < s.size() && isspace((unsigned char)s[i])) ++i;
    }
    // May return an empty name, which type_of then refuses.
    std::string name() {
        blanks();
        size_t b = i;
        while (i < s.size() && (isalnum((unsigned char)s[i]) || s[i] == '_')) ++i;
        return s.substr(b, i - b);
    }
    // A scalar's text: quoted, or up to a separator.
    bool atom(std::string& out) {
        blanks();
        out.clear();
        if (i < s.size() && s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                // A backslash takes the next character as it stands, so here \n gives the letter
                // n.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                out += s[i];
            }
            if (i >= s.size()) return why = "unterminated quote", false;
            ++i;
            return true;
        }
        // The result may be empty, and so string: with nothing after it is an empty string, while
        // a numeric type refuses it in number.
        while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != ')' &&
               !isspace((unsigned char)s[i]))
            out += s[i++];
        return true;
    }
    // The index in the table is the type number used in Value and in the switch of scalar, so the
    // order is fixed. The answer for a name not in it is -1.
    static int type_of(const std::string& n) {
        static const char* const names[] = {"unknown", "none",    "int32",   "uint32", "int64",
                                            "uint64",  "float32", "float64", "string", "binary",
                                            "handle",  "sd",      "sbs"};
        for (int t = 0; t <= 12; ++t)
            if (n == names[t]) return t;
        return -1;
    }
    bool scalar(int type, Value& v) {
        std::string a;
        if (!atom(a)) return false;
        v.type = static_cast<uint32_t>(type);
        uint64_t x = 0;
        switch (type) {
            case 2:
            case 3:
            case 4:
            case 5:
                if (!number(a, x)) return why = "bad number " + a, false;
                // The 64-bit pattern is kept whole: int32:-1 sets all 64 bits, and the type tells
                // how many of them count.
                v.bits = x;
                return true;
            case 6: {
                float f = std::strtof(a.c_str(), nullptr);
                uint32_t u;
                std::memcpy(&u, &f, 4);
                // The bit pattern of the float goes into the low 32 bits, not its numeric value:
                // 1.0 is stored as 0x3F800000.
                v.bits = u;
                return true;
            }
            case 7: {
                double d = std::strtod(a.c_str(), nullptr);
                std::memcpy(&v.bits, &d, 8);
                return true;
            }
            case 8:
                v.data.assign(a.begin(), a.end());
                return true;
            case 9:
            case 12:
                if (!hex_bytes(a, v.data)) return why = "bad hex " + a, false;
                return true;
            case 10: {
                std::vector<uint64_t> n;
                std::stringstream in(a);
                for (std::string part; std::getline(in, part, '/');) {
                    if (!number(part, x)) return why = "bad handle " + a, false;
                    n.push_back(x);
                }
                // 1/2/3/4/5/6 puts 1 and 2 into the 16-bit words and 3 to 6 into the 32-bit ones.
                if (n.size() != 6) return why = "a handle has six numbers: " + a, false;
                v.h16[0] = static_cast<uint16_t>(n[0]);
                v.h16[1] = static_cast<uint16_t>(n[1]);
                for (int k = 0; k < 4; ++k) v.h32[k] = static_cast<uint32_t>(n[2 + k]);
                return true;
            }
            default:
                // Reached for none, sd and unknown, which cannot be written as NAME:TEXT.
                return why = "no scalar form for this type", false;
        }
    }
    bool sd_body(Value& v) {  // after '('
        v.type = 11;
        blanks();
        // sd() is a valid value with no elements, unlike sd:-, which sets `null`.
        if (i < s.size() && s[i] == ')') return ++i, true;
        for (;;) {
            Value e;
            // Elements carry their own type names and may be structured data again, so value and
            // sd_body call each other.
            if (!value(e)) return false;
            v.elems.push_back(e);
            blanks();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == ')') return ++i, true;
            return why = "expected , or )", false;
        }
    }
    // Takes the forms none, int32:5, int32[1,2], sd(int32:1) and sd:-. It stops after the value;
    // parse_value checks that nothing follows.
    bool value(Value& v) {
        const std::string n = name();
        const int t = type_of(n);
        if (t < 0) return why = "unknown type " + n, false;
        blanks();
        if (t == 1) return v.type = 1, true;
        if (i < s.size() && s[i] == '[') {
            ++i;
            if (t < 2 || t > 11) return why = "no array of " + n, false;
            // Array types lie 11 above their element type: an int32 array is 2 + 11 = 13 and an sd
            // array 11 + 11 = 22. The check above keeps out types that have no array.
            v.type = static_cast<uint32_t>(t + 11);
            blanks();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                Value e;
                blanks();
                // Elements of an sd array are bare parentheses without the type name, as in
                // sd[(int32:1),(int32:2)].
                if (t == 11) {
                    if (i >= s.size() || s[i] != '(') return why = "expected (", false;
                    ++i;
                    if (!sd_body(e)) return false;
                } else if (!scalar(t, e)) {
                    return false;
                }
                v.elems.push_back(e);
                blanks();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') return ++i, true;
                return why = "expected , or ]", false;
            }
        }
        if (t == 11) {
            if (i < s.size() && s[i] == '(') return ++i, sd_body(v);
            if (s.compare(i, 2, ":-") == 0) return i += 2, v.type = 11, v.null = true, true;
            return why = "structured data is sd(...) or sd:-", false;
        }
        if (i >= s.size() || s[i] != ':') return why = "expected : after " + n, false;
        ++i;
        return scalar(t, v);
    }
};

// key=value words of a response line.
bool response_options(const std::vector<std::string>& w, Step& st, std::string& why) {
    for (size_t k = 1; k < w.size(); ++k) {
        const std::string& a = w[k];
        const size_t eq = a.find('=');
        // Without an equals sign the key is the whole word and the value is empty, which number
        // refuses, so a bare "code" ends as an unknown option.
        const std::string key = a.substr(0, eq),
                          val = eq == std::string::npos ? "" : a.substr(eq + 1);
        uint64_t x = 0;
        if (a == "last") {
            st.rsp.flags |= 1;
        } else if (a == "abbrev") {
            st.rsp.flags |= 2;
        } else if (a == "negotiate") {
            st.rsp.flags |= 4;
        } else if (key == "flags" && number(val, x)) {
            // Replaces the bits set so far, so the order on the line counts: "flags=2 last" gives
            // 3, but "last flags=2" gives 2.
            st.rsp.flags = static_cast<uint32_t>(x);
        } else if (key == "code" && number(val, x)) {
            st.rsp.code = static_cast<uint32_t>(x), st.code_given = true;
        } else if (key == "cmd" && number(val, x)) {
            st.rsp.cmd_id = static_cast<uint32_t>(x), st.cmd = IdFrom::given;
        } else if (key == "reg" && val == "last") {
            st.reg = IdFrom::last_reg;
        } else if (key == "reg" && number(val, x)) {
            st.rsp.reg_id = static_cast<uint32_t>(x), st.reg = IdFrom::given;
        } else {
            return why = "unknown option " + a, false;
        }
    }
    return true;
}

// A declared data type: a value type name, or NAME[] for its array.
bool type_named(const std::string& n, uint32_t& type) {
    // For int32[] the last two characters are cut off, type 2 is found and 2 + 11 = 13 comes out.
    // The type unknown is refused, and so are arrays of none and sbs.
    const bool array = n.size() > 2 && n.compare(n.size() - 2, 2, "[]") == 0;
    const int t = ValueReader::type_of(array ? n.substr(0, n.size() - 2) : n);
    if (t < 1 || (array && (t < 2 || t > 11))) return false;
    type = static_cast<uint32_t>(array ? t + 11 : t);
    return true;
}

// The model's lines inside a class block.
bool class_line(const std::vector<std::string>& w, const std::string& rest, ModelClass& c,
                std::string& why) {
    uint64_t x = 0;
    const std::string& k = w[0];
    // The word count and the number are part of the condition, so a line with a bad number falls
    // through to "unknown class line" at the end.
    if ((k == "persistent" || k == "dynamic") && w.size() == 4 && number(w[2], x)) {
        AttrDef d{w[1], static_cast<uint32_t>(x), 1};
        if (!type_named(w[3], d.type)) return why = "unknown type " + w[3], false;
        (k == "persistent" ? c.persistent : c.dynamic).push_back(d);
        return true;
    }
    if (k == "classattr" && w.size() >= 5 && (w[1] == "persistent" || w[1] == "dynamic") &&
        number(w[3], x)) {
        ClassValue v{{w[2], static_cast<uint32_t>(x), 1}, {}};
        if (!parse_value(rest, v.v, why)) return false;
        // A class attribute is not declared with a type; it takes that of its value.
        v.def.type = v.v.type;
        (w[1] == "persistent" ? c.class_persistent : c.class_dynamic).push_back(v);
        return true;
    }
    if (k == "action" && w.size() == 2) return c.actions.push_back(w[1]), true;
    if (k == "classaction" && w.size() == 2) return c.class_actions.push_back(w[1]), true;
    if (k == "valid" && (w.size() == 4 || w.size() == 5)) {
        ModelClass::Valid v{w[1], w[2], {}, {}};
        if (!parse_value(w[3], v.low, why)) return false;
        // With one value there is no upper end, and `high` is left empty but of the same type as
        // `low`.
        v.high.type = v.low.type;
        if (w.size() == 5 && !parse_value(w[4], v.high, why)) return false;
        c.valid.push_back(v);
        return true;
    }
    if (k == "sdelem" && w.size() == 4) {
        ModelClass::SdElem e{w[1], w[2], 2};
        if (!type_named(w[3], e.type)) return why = "unknown type " + w[3], false;
        c.sd_elems.push_back(e);
        return true;
    }
    if (k == "manager" && w.size() == 4 && number(w[2], x)) {
        uint64_t y = 0;
        if (!number(w[3], y)) return why = "bad key " + w[3], false;
        c.managers.push_back({w[1], static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
        return true;
    }
    if (k == "resource" && w.size() == 2) {
        Resource r;
        // The file gives just the six numbers, and the type name is put in front for the reader.
        if (!parse_value("handle:" + w[1], r.handle, why)) return false;
        c.resources.push_back(r);
        return true;
    }
    if (k == "set" && w.size() >= 3) {
        // Values belong to the resource line just before them, so the order inside the block
        // matters. The attribute has to be declared earlier in the block as well.
        if (c.resources.empty()) return why = "set before any resource", false;
        const AttrDef* d = nullptr;
        for (const auto* list : {&c.persistent, &c.dynamic})
            for (const AttrDef& a : *list)
                if (a.name == w[1]) d = &a;
        if (d == nullptr) return why = "no attribute " + w[1], false;
        Value v;
        if (!parse_value(rest, v, why)) return false;
        // Types must match exactly: an int32 value is refused for an attribute declared uint32.
        if (v.type != d->type) return why = "value of another type for " + w[1], false;
        c.resources.back().values[w[1]] = v;
        return true;
    }
    return why = "unknown class line " + k, false;
}

// The index is the type number of an error argument. The reader of "arg" lines relies on 3 being
// double and 5 being str.
const int kArgTypes = 7;
const char* const kArgNames[kArgTypes] = {"int",        "long", "longlong", "double",
                                          "longdouble", "str",  "ptr"};

}  // namespace

std::optional<Fault> fault_named(const std::string& name) {
    for (size_t i = 0; i < sizeof kFaultNames / sizeof *kFaultNames; ++i)
        if (name == kFaultNames[i]) return static_cast<Fault>(i);
    return std::nullopt;
}

// There is no range check, so the value must be one that has a name in the table.
const char* fault_name(Fault f) { return kFaultNames[static_cast<int>(f)]; }

bool parse_value(const std::string& text, Value& v, std::string& why) {
    ValueReader r{text, 0, {}};
    if (!r.value(v)) return why = r.why, false;
    // Blanks may follow the value but nothing else: "int32:5 x" is refused.
    r.blanks();
    if (r.i != text.size()) return why = "text after the value", false;
    return true;
}

// An exact code wins over the "on *" script, and without either the answer is one response that is
// marked last. An "on" block without lines counts as an exact match and gives an empty script, not
// the fallback.
Script Scenario::answer_for(uint32_t code) const {
    auto it = answers.find(code);
    if (it != answers.end()) return it->second;
    if (fallback) return *fallback;
    Step last;
    last.rsp.flags = 1;
    return {last};
}

bool parse_scenario(const std::string& text, Scenario& s, std::string& why) {
    s = Scenario{};
    std::istringstream in(text);
    std::string line;
    int n = 0;
    // At most one of `script` and `cls` is set, and both are null between blocks. s.classes cannot
    // grow while `cls` points into it, because lines of an open class block go to class_line.
    Script* script = nullptr;
    ModelClass* cls = nullptr;
    std::string problem;
    auto fail = [&](const std::string& what) {
        why = "line " + std::to_string(n) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++n;
        std::vector<std::string> w;
        std::vector<size_t> wat;
        if (!words_of(line, w, wat, problem)) return fail(problem);
        if (w.empty()) continue;
        const std::string& k = w[0];
        // The raw text from word n on, for values (which keep their quotes).
        auto from_word = [&](size_t n) { return line.substr(wat[2 * n], wat.back() - wat[2 * n]); };
        uint64_t x = 0;
        if (cls != nullptr) {
            if (k == "end" && w.size() == 1) {
                cls = nullptr;
            } else {
                // The value starts at word 4 after "classattr persistent NAME ID" and at word 2
                // after "set NAME". The size is checked before from_word, which would otherwise
                // index past the positions.
                const size_t vw = w[0] == "classattr" ? 4 : w[0] == "set" ? 2 : 0;
                if (!class_line(w, vw > 0 && w.size() > vw ? from_word(vw) : "", *cls, problem))
                    return fail(problem);
            }
            continue;
        }
        if (script == nullptr) {
            if (k == "class" && w.size() == 3 && number(w[2], x)) {
                s.classes.emplace_back();
                cls = &s.classes.back();
                cls->name = w[1];
                cls->id = static_cast<uint32_t>(x);
            } else if (k == "handshake") {
                s.handshake.on = true;
                for (size_t j = 1; j < w.size(); ++j) {
                    if (w[j] == "nonegotiate")
                        s.handshake.negotiate = false;
                    else if (w[j] == "noauth")
                        s.handshake.auth = false;
                    else if (w[j].rfind("pver=", 0) == 0 && number(w[j].substr(5), x))
                        s.handshake.pver = static_cast<uint32_t>(x);
                    else
                        return fail("unknown handshake option " + w[j]);
                }
            } else if (k == "split" && w.size() == 3 && number(w[1], x)) {
                s.split_handles = static_cast<uint32_t>(x);
                // `x` is used again for the second number, so the first must be stored before
                // this.
                if (!number(w[2], x)) return fail("bad number " + w[2]);
                s.split_responses = static_cast<uint32_t>(x);
            } else if (k == "on" && w.size() == 3) {
                if (!number(w[1], x)) return fail("bad code " + w[1]);
                script = &s.action_answers[{static_cast<uint32_t>(x), w[2]}];
                // Cleared so that a second block for the same code and name replaces the first one
                // and does not extend it.
                script->clear();
            } else if (k == "on" && w.size() == 2) {
                if (w[1] == "*") {
                    s.fallback.emplace();
                    script = &*s.fallback;
                } else if (number(w[1], x)) {
                    script = &s.answers[static_cast<uint32_t>(x)];
                    script->clear();
                } else {
                    return fail("bad code " + w[1]);
                }
            } else if (k == "block" && w.size() == 2) {
                script = &s.blocks[w[1]];
                script->clear();
            } else if (k == "order" && w.size() == 2 && (w[1] == "big" || w[1] == "little")) {
                s.order = w[1] == "big" ? Order::big : Order::little;
            } else if (k == "version" && w.size() == 2 && number(w[1], x) && x < 256) {
                // The range is part of the condition, so version 300 is reported as an unknown
                // setting.
                s.version = static_cast<int>(x);
            } else if (k == "sign" && w.size() == 2 && number(w[1], x) && x <= 0xFFFF) {
                s.sign = static_cast<uint32_t>(x);
            } else if (k == "tcp" && w.size() == 1) {
                s.tcp = true;
            } else if (k == "fault" && w.size() == 2 && fault_named(w[1])) {
                s.faults.push_back(*fault_named(w[1]));
            } else if (k == "scope" && w.size() == 3 && number(w[1], x)) {
                uint64_t e = 0;
                // An error of 0 is refused, as is one that does not fit 32 bits.
                if (!number(w[2], e) || e == 0 || e > 0xFFFFFFFFu) return fail("bad error " + w[2]);
                s.scope_refusals[static_cast<uint32_t>(x)] = static_cast<uint32_t>(e);
            } else if (k == "register" && (w.size() == 2 || w.size() == 3) && number(w[1], x) &&
                       x != 0 && x <= 0xFFFFFFFFu) {
                s.register_refusal.emplace(static_cast<uint32_t>(x), w.size() == 3 ? w[2] : "");
            } else {
                return fail("unknown setting " + k);
            }
            continue;
        }
        if (k == "end" && w.size() == 1) {
            script = nullptr;
            continue;
        }
        Step st;
        Response* cur = nullptr;
        // Finds the latest response in the script, looking back past delays, sends and other
        // steps, so that a body line after a delay still goes to the response before it. `cur`
        // points into the script and must not be used after another step is appended.
        for (auto it = script->rbegin(); it != script->rend() && cur == nullptr; ++it)
            if (it->kind == Step::respond) cur = &it->rsp;
        if (k == "rsp" || k == "event") {
            // Set before the options are read, so code= and cmd= on an event line override these
            // defaults.
            if (k == "event") st.rsp.code = 0x20000030, st.code_given = true;
            if (k == "event") st.cmd = IdFrom::given, st.rsp.cmd_id = 0;
            if (!response_options(w, st, problem)) return fail(problem);
            script->push_back(st);
            continue;
        }
        if (k == "delay" && w.size() == 2 && number(w[1], x)) {
            st.kind = Step::delay, st.ms = static_cast<uint32_t>(x);
        } else if (k == "send" && (w.size() == 1 || (w.size() == 2 && w[1] == "interleave"))) {
            st.kind = Step::send, st.interleave = w.size() == 2;
        } else if (k == "hold" && w.size() == 1) {
            st.kind = Step::hold;
        } else if (k == "close" && w.size() == 1) {
            st.kind = Step::close;
        } else if (k == "fault" && (w.size() == 2 || (w.size() == 3 && w[2] == "always")) &&
                   fault_named(w[1])) {
            st.kind = Step::fault, st.what = *fault_named(w[1]), st.always = w.size() == 3;
        } else if (cur == nullptr) {
            // The lines handled from here on add to a response, so one must have been opened in
            // this block.
            return fail(k + " outside a response");
        } else {
            Item item;
            // The has_ flags keep an empty text apart from an absent one: msg= with nothing after
            // it sets has_msg and an empty msg.
            if (k == "err" && w.size() >= 2 && number(w[1], x)) {
                cur->errnum = static_cast<uint32_t>(x);
                for (size_t j = 2; j < w.size(); ++j) {
                    if (w[j].rfind("ffdc=", 0) == 0)
                        cur->has_ffdc = true, cur->ffdc = w[j].substr(5);
                    else if (w[j].rfind("msg=", 0) == 0)
                        cur->has_msg = true, cur->msg = w[j].substr(4);
                    else
                        return fail("unknown option " + w[j]);
                }
                continue;
            }
            if (k == "arg" && w.size() == 3) {
                ErrorArg a;
                int t = -1;
                for (int j = 0; j < kArgTypes; ++j)
                    if (w[1] == kArgNames[j]) t = j;
                // A type outside the table can be given by number below 256. A number from the
                // table acts like its name: "arg 3 1.5" is read as a double.
                if (t < 0 && number(w[1], x) && x < 256) t = static_cast<int>(x);
                if (t < 0) return fail("unknown argument type " + w[1]);
                a.type = static_cast<uint32_t>(t);
                if (t == 5) {
                    a.text = w[2];
                } else if (t == 3) {
                    double d = std::strtod(w[2].c_str(), nullptr);
                    // The bit pattern is kept, as for float64 values.
                    std::memcpy(&a.bits, &d, 8);
                } else if (!number(w[2], a.bits)) {
                    return fail("bad argument " + w[2]);
                }
                cur->args.push_back(a);
                continue;
            }
            if ((k == "u8" || k == "u16" || k == "u32" || k == "u64") && w.size() == 2 &&
                number(w[1], x)) {
                item.kind = k == "u8"    ? Item::u8
                            : k == "u16" ? Item::u16
                            : k == "u32" ? Item::u32
                                         : Item::u64;
                // The number is kept in 64 bits here, and `kind` alone tells the width.
                item.num = x;
            } else if (k == "text" && w.size() == 2) {
                item.kind = Item::text;
                // A bare dash is a null text and a quoted one is the dash itself. The raw line is
                // searched because words_of has dropped the quotes.
                item.null = w[1] == "-" && line.find('"') == std::string::npos;
                item.str = w[1];
            } else if (k == "bytes" && w.size() == 2 && hex_bytes(w[1], item.raw)) {
                item.kind = Item::bytes;
            } else if (k == "handle" && w.size() == 2) {
                item.kind = Item::handle;
                if (!parse_value("handle:" + w[1], item.val, problem)) return fail(problem);
            } else if (k == "value" && w.size() >= 2) {
                item.kind = Item::value;
                // The word itself would read string:a b for string:"a b", and the value would end
                // at the blank, so the raw text is used.
                if (!parse_value(from_word(1), item.val, problem)) return fail(problem);
            } else if (k == "attr" && w.size() >= 4 && number(w[2], x)) {
                item.kind = Item::attr;
                item.str = w[1];
                // A dash stands for a null name; `str` still holds the dash.
                item.null = w[1] == "-";
                item.num = x;
                if (!parse_value(from_word(3), item.val, problem)) return fail(problem);
            } else {
                return fail("unknown step " + k);
            }
            // Items are appended, so the body keeps the order of the lines.
            cur->body.push_back(item);
            continue;
        }
        // Reached by the steps that are not responses: delay, send, hold, close and fault. The
        // other lines have left the loop by now.
        script->push_back(st);
    }
    // The text ended inside a block; the line number reported is that of the last line.
    if (script != nullptr || cls != nullptr) return fail("block not ended");
    return true;
}

bool load_scenario(const std::string& path, Scenario& s, std::string& why) {
    std::ifstream in(path);
    // A file that cannot be opened leaves `s` as it was, whereas parse_scenario resets it before
    // reading.
    if (!in) return why = "cannot read " + path, false;
    std::stringstream text;
    text << in.rdbuf();
    return parse_scenario(text.str(), s, why);
}

}  // namespace fakehub
