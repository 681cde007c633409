// msgshow: prints one message of a message catalogue for shell scripts, with
// positional or sequential %s arguments and, in a default text, backslash
// escapes; the message identifier is hidden unless QV_MSGIDS is set.
#include <nl_types.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// msgshow's own messages: "msgshow.cat", set 1.
const char* const kOwnMessages[] = {
    nullptr,
    "Usage: msgshow [-s SetNumber] CatalogName MessageNumber ['default' [Argument...]]",
    "\nmsgshow: 1312-040 Either all conversion specification in the message\nmust be in the %n$ "
    "format or none of "
    "them should be in this format.",
    "\nmsgshow: 1312-041 The message is missing a $ in a conversion\nspecification of type %n$",
    "\nmsgshow: 1312-042 Invalid argument index in message.  May need\nmore arguments on the "
    "command line.",
    "\nmsgshow: 1312-043 Messages must use a supported conversion\nspecifier, either %s or %ld.",
    "\nmsgshow: 1312-044 Missing a default message.",
};
// The values index kOwnMessages and are also the message numbers asked of the catalogue, so the
// two lists must stay in step. Slot 0 is null because the numbers start at 1.
enum { kUsage = 1, kMixed = 2, kNoDollar = 3, kBadIndex = 4, kBadConv = 5, kNoDefault = 6 };

nl_catd g_own = (nl_catd)-1;

// Ends the program with status 1 and one message on standard error. The built-in text is the
// fallback that catgets hands back when the catalogue lacks the number; t holds a copy because the
// catalogue's own text need not outlive catclose.
[[noreturn]] void fail(int num) {
    std::string t = kOwnMessages[num];
    if (g_own != (nl_catd)-1) {
        t = catgets(g_own, 1, num, t.c_str());
        catclose(g_own);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", t.c_str());
    std::exit(1);
}

// Accepts digits only, so a sign, a blank or an empty string is refused, and out stays untouched
// on failure. strtol clamps an overlong number to LONG_MAX, which the range test refuses where
// long has 64 bits.
bool whole_number(const char* s, int& out) {
    if (s == nullptr || *s == '\0') return false;
    for (const char* p = s; *p; ++p)
        if (!std::isdigit((unsigned char)*p)) return false;
    long v = std::strtol(s, nullptr, 10);
    if (v > 0x7fffffff) return false;
    out = (int)v;
    return true;
}

// Skips the first "nnnn-nnn" identifier in the text and the blanks after it.
std::string hide_msgid(const std::string& t) {
    // The bound keeps the eight-character window inside the text. In "msgshow: 1312-044 Missing"
    // the window matches at i = 9 and the result is "msgshow: Missing".
    for (size_t i = 0; i + 8 <= t.size(); ++i) {
        bool id = true;
        for (size_t k = 0; k < 8 && id; ++k)
            id = k == 4 ? t[i + k] == '-' : std::isdigit((unsigned char)t[i + k]) != 0;
        if (!id) continue;
        size_t j = i + 8;
        while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
        return t.substr(0, i) + t.substr(j);
    }
    return t;
}

// The caller must pass a hexadecimal digit, which escape ensures with isxdigit; 'B' gives 1 + 10 =
// 11.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower((unsigned char)c) - 'a' + 10;
}

// Collects the finished text in out and writes it only in flush. main walks the text and calls
// conversion at a % and escape at a backslash; both return the index at which to go on. args is a
// reference, so the vector must outlive the Printer.
struct Printer {
    const std::vector<const char*>& args;
    std::string out;
    int mode = 0;  // 0 none yet, 1 sequential, 2 positional
    size_t next = 0;

    explicit Printer(const std::vector<const char*>& a) : args(a) {}

    void flush() {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    }
    // Flushes first, so the text before the faulty conversion still reaches standard output ahead
    // of the message.
    [[noreturn]] void error(int num) {
        flush();
        fail(num);
    }
    // The first conversion fixes the mode for the whole text: after %1$s, a plain %s ends with
    // kMixed. %% does not come through here and fits either mode.
    void use(int kind) {
        if (mode != 0 && mode != kind) error(kMixed);
        mode = kind;
    }

    // Handles the conversion at t[i] == '%'; returns the index after it.
    size_t conversion(const std::string& t, size_t i) {
        size_t j = i + 1;
        if (j < t.size() && t[j] == '%') {
            out += '%';
            return j + 1;
        }
        // compare stops at the end of the text, so a lone % there matches neither form and ends in
        // kBadConv. %ld inserts its argument as the string it is, without checking that it is a
        // number.
        if (t.compare(j, 1, "s") == 0 || t.compare(j, 2, "ld") == 0) {
            use(1);
            if (next >= args.size()) error(kBadIndex);
            out += args[next++];
            return j + (t[j] == 's' ? 1 : 2);
        }
        if (j < t.size() && std::isdigit((unsigned char)t[j])) {
            size_t k = j;
            while (k < t.size() && std::isdigit((unsigned char)t[k])) ++k;
            if (k >= t.size() || t[k] != '$') error(kNoDollar);
            // With the arguments a and b, %2$s gives n = 2 and so args[1], which is b. strtol
            // clamps a huge number, which then fails the range test below.
            long n = std::strtol(t.substr(j, k - j).c_str(), nullptr, 10);
            size_t c = k + 1;
            size_t len;
            if (t.compare(c, 1, "s") == 0)
                len = 1;
            else if (t.compare(c, 2, "ld") == 0)
                len = 2;
            else
                error(kBadConv);
            use(2);
            if (n < 1 || (size_t)n > args.size()) error(kBadIndex);
            out += args[(size_t)n - 1];
            return c + len;
        }
        error(kBadConv);
    }

    // Handles the escape at t[i] == '\\' of a default text.
    size_t escape(const std::string& t, size_t i) {
        size_t j = i + 1;
        if (j >= t.size()) {
            out += '\\';
            return j;
        }
        char c = t[j];
        static const char from[] = "ntbfrv", to[] = "\n\t\b\f\r\v";
        // from and to run in parallel, so the position found in one picks the byte in the other.
        // strchr also finds the terminating null, hence the extra test on c.
        if (const char* p = std::strchr(from, c); p != nullptr && c != '\0') {
            out += to[p - from];
            return j + 1;
        }
        if (c >= '0' && c <= '7') {
            size_t k = j;
            unsigned long v = 0;
            while (k < t.size() && t[k] >= '0' && t[k] <= '7') {
                // Growth stops once v is past 0xffff, so a long run of digits cannot overflow it
                // and still counts as above 255. \101 gives 65, while \400 gives 256 and comes out
                // as the plain text 400.
                if (v <= 0xffff) v = v * 8 + (unsigned long)(t[k] - '0');
                ++k;
            }
            if (v <= 255) {
                out += (char)v;
                return k;
            }
            out += c;  // the other digits follow as plain text
            return j + 1;
        }
        if (c == 'x') {
            size_t k = j + 1;
            while (k < t.size() && std::isxdigit((unsigned char)t[k])) ++k;
            size_t n = k - (j + 1);
            // Of four digits only the last two make the byte: \x0041 gives 4 * 16 + 1 = 65. With
            // another count the x is put out and the digits follow as plain text.
            if (n == 2 || n == 4) {
                int v = 0;
                for (size_t m = k - 2; m < k; ++m) v = v * 16 + hexval(t[m]);
                out += (char)v;
                return k;
            }
            out += 'x';
            return j + 1;
        }
        // An unknown escape loses its backslash and keeps the character, which also turns a double
        // backslash into one.
        out += c;
        return j + 1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    // Comes after setlocale, because NL_CAT_LOCALE picks the language from the locale, and before
    // the argument check, so that the usage message can be a translated one.
    g_own = catopen("msgshow.cat", NL_CAT_LOCALE);
    if (argc < 3) fail(kUsage);

    std::vector<const char*> words(argv + 1, argv + argc);
    const char* setarg = nullptr;
    const char* catname = nullptr;
    const char* numarg = nullptr;
    size_t i = 0;
    // Takes "-s 2" or "-s2" at words[i] and moves i past it. It is tried before the catalogue name
    // and, if no set was found there, once more after it.
    auto take_set = [&]() {
        if (std::strcmp(words[i], "-s") == 0) {
            if (i + 1 >= words.size()) fail(kUsage);
            setarg = words[i + 1];
            i += 2;
            return true;
        }
        if (std::strncmp(words[i], "-s", 2) == 0) {
            setarg = words[i] + 2;
            i += 1;
            return true;
        }
        return false;
    };
    if (i < words.size()) take_set();
    if (i >= words.size()) fail(kUsage);
    catname = words[i++];
    if (setarg == nullptr && i < words.size()) take_set();
    if (i >= words.size()) fail(kUsage);
    numarg = words[i++];
    int set = 1, num = 0;
    if ((setarg != nullptr && !whole_number(setarg, set)) || !whole_number(numarg, num))
        fail(kUsage);
    const char* deftext = i < words.size() ? words[i++] : nullptr;
    std::vector<const char*> args(words.begin() + (long)i, words.end());

    const char* text = deftext;
    nl_catd cd = catopen(catname, NL_CAT_LOCALE);
    if (cd != (nl_catd)-1) text = catgets(cd, set, num, deftext);
    // catgets returns the deftext pointer itself when it finds no message, so comparing pointers
    // tells a default text, whose backslashes are expanded, from a catalogue text.
    bool is_default = text == deftext;
    // The copy must be made before catclose, which may release the catalogue's text.
    std::string t = text != nullptr ? text : "";
    if (cd != (nl_catd)-1) catclose(cd);
    if (text == nullptr) fail(kNoDefault);
    if (getenv("QV_MSGIDS") == nullptr) t = hide_msgid(t);

    Printer pr(args);
    std::mbstate_t st{};
    for (size_t k = 0; k < t.size();) {
        char c = t[k];
        if (c == '%') {
            k = pr.conversion(t, k);
            continue;
        }
        if (c == '\\' && is_default) {
            k = pr.escape(t, k);
            continue;
        }
        // Steps over a whole character of the locale, so that a later byte equal to % or a
        // backslash is not taken for one. Bytes that form no character are copied singly with a
        // fresh state, as the old one is unusable after an error.
        size_t len = std::mbrlen(t.data() + k, t.size() - k, &st);
        if (len == (size_t)-1 || len == (size_t)-2 || len == 0) {
            st = std::mbstate_t{};
            len = 1;
        }
        pr.out.append(t, k, len);
        k += len;
    }
    pr.flush();
    std::fflush(stdout);
    if (g_own != (nl_catd)-1) catclose(g_own);
    return 0;
}
