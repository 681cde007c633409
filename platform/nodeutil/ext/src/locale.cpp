// Locale facts: what the process's locale is, its UTF-8 form, catalogues
// opened in a given locale, and the process-wide string policy.
#include <langinfo.h>
#include <locale.h>
#include <nl_types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "messages.h"
#include "nodeutil/cu_ext.h"

namespace {

// Answers questions about the process's locale and opens message catalogues for a locale that the
// caller names. The info query copies names and texts into allocated arrays, which the matching
// release function frees. Reads through setlocale and nl_langinfo take g_locale_mutex, while the
// three policy flags are atomics that are set once and not cleared here. The UTF-8 search and the
// catalogue search work from a split locale name and leave the process's locale alone.
std::atomic<bool> g_assume_utf8{false};
std::atomic<bool> g_not_modified{false};
std::atomic<bool> g_bmp_only{false};
std::mutex g_locale_mutex;  // setlocale(cat, NULL) hands out shared storage

// The categories a peer needs, in the order of the protocol's locale block.
constexpr int kCategories[] = {LC_COLLATE, LC_CTYPE, LC_MESSAGES, LC_MONETARY, LC_NUMERIC, LC_TIME};
// The length of this array sets the item count that callers receive, so an item added here is
// reported without further change.
constexpr int kItems[] = {RADIXCHAR};

// A null source becomes an empty string, so a null result means only that memory ran out; the
// callers test for just that.
char* dup(const char* s) { return strdup(s ? s : ""); }

// The parts are kept without their leading separators, and an absent part is empty:
// "de_DE.UTF-8@euro" gives de, DE, UTF-8 and euro, while "C" fills lang alone.
struct LocaleName {
    std::string lang, territory, codeset, modifier;
};

// language[_territory][.codeset][@modifier]
LocaleName split(const std::string& name) {
    LocaleName n;
    std::string rest = name;
    // The name is cut from its end towards its start. The modifier goes first, so a '.' or '_'
    // inside it is not taken for the start of another part.
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        n.modifier = rest.substr(at + 1);
        rest.resize(at);
    }
    // The codeset must go before the territory is looked for: in "en.ISO_8859-1" the only '_'
    // belongs to the codeset.
    size_t dot = rest.find('.');
    if (dot != std::string::npos) {
        n.codeset = rest.substr(dot + 1);
        rest.resize(dot);
    }
    size_t us = rest.find('_');
    if (us != std::string::npos) {
        n.territory = rest.substr(us + 1);
        rest.resize(us);
    }
    n.lang = rest;
    return n;
}

// Builds the locale and frees it at once; newlocale does not change the locale in use. LC_ALL_MASK
// asks for every category, so a locale that lacks one counts as absent.
bool exists(const std::string& name) {
    locale_t l = newlocale(LC_ALL_MASK, name.c_str(), nullptr);
    if (!l) return false;
    freelocale(l);
    return true;
}

}  // namespace

extern "C" int cu_prepare_locale_1(void) {
    // Nothing is cached across a later setlocale(); the queries read the
    // locale when they are asked.
    return cuext::ok();
}

// Everything is built in local variables and stored through the seven output pointers only after
// success, so a failure leaves the caller's variables as they were. On success the caller owns the
// arrays and returns them, with their counts, to cu_rel_locale_info_1.
extern "C" int cu_get_locale_info_1(int* category_count, int** category_ids, char*** category_names,
                                    int* item_count, int** item_ids, char*** item_texts,
                                    char** code_set) {
    if (!category_count || !category_ids || !category_names || !item_count || !item_ids ||
        !item_texts || !code_set)
        return cuext::fail(21, cuext::M_LOCALE);
    constexpr int nc = sizeof kCategories / sizeof kCategories[0];
    constexpr int ni = sizeof kItems / sizeof kItems[0];
    // calloc leaves the unfilled string slots null, which lets the clean-up after a partial
    // failure free the whole array.
    int* cids = static_cast<int*>(std::calloc(nc, sizeof(int)));
    char** cnames = static_cast<char**>(std::calloc(nc, sizeof(char*)));
    int* iids = static_cast<int*>(std::calloc(ni, sizeof(int)));
    char** itexts = static_cast<char**>(std::calloc(ni, sizeof(char*)));
    char* cs = nullptr;
    bool failed = !cids || !cnames || !iids || !itexts;
    if (!failed) {
        // The lock lasts until the strings are copied, because a later call may overwrite the
        // storage that setlocale and nl_langinfo return.
        std::lock_guard<std::mutex> lock(g_locale_mutex);
        for (int k = 0; k < nc; ++k) {
            cids[k] = kCategories[k];
            cnames[k] = dup(setlocale(kCategories[k], nullptr));
            failed = failed || !cnames[k];
        }
        for (int k = 0; k < ni; ++k) {
            iids[k] = kItems[k];
            itexts[k] = dup(nl_langinfo(kItems[k]));
            failed = failed || !itexts[k];
        }
        cs = dup(nl_langinfo(CODESET));
        failed = failed || !cs;
    }
    if (failed) {
        cu_rel_locale_info_1(nc, cids, cnames, ni, iids, itexts, cs);
        return cuext::fail(22, cuext::M_NO_MEMORY);
    }
    *category_count = nc;
    *category_ids = cids;
    *category_names = cnames;
    *item_count = ni;
    *item_ids = iids;
    *item_texts = itexts;
    *code_set = cs;
    return cuext::ok();
}

// Accepts null arrays and null entries, as cu_get_locale_info_1 also calls it with whatever it
// managed to allocate. The strings go before the arrays that hold their addresses.
extern "C" void cu_rel_locale_info_1(int category_count, int* category_ids, char** category_names,
                                     int item_count, int* item_ids, char** item_texts,
                                     char* code_set) {
    for (int k = 0; category_names && k < category_count; ++k) std::free(category_names[k]);
    for (int k = 0; item_texts && k < item_count; ++k) std::free(item_texts[k]);
    std::free(category_ids);
    std::free(category_names);
    std::free(item_ids);
    std::free(item_texts);
    std::free(code_set);
}

// Acts on the whole process: from here on cu_utf8_is_assumed_1 answers 1 without looking at the
// locale.
extern "C" int cu_assume_utf8_1(void) {
    g_assume_utf8 = true;
    return 0;
}
extern "C" int cu_do_not_modify_utf8_1(void) {
    g_not_modified = true;
    return 0;
}
extern "C" int cu_limit_utf8_to_bmp_1(void) {
    g_bmp_only = true;
    return 0;
}
extern "C" int cu_utf8_is_not_modified_1(void) { return g_not_modified ? 1 : 0; }
extern "C" int cu_utf8_is_limited_to_bmp_1(void) { return g_bmp_only ? 1 : 0; }

// Without the explicit switch, the codeset of the current locale decides at each call, so the
// answer can change after a setlocale.
extern "C" int cu_utf8_is_assumed_1(void) {
    if (g_assume_utf8) return 1;
    std::lock_guard<std::mutex> lock(g_locale_mutex);
    const char* cs = nl_langinfo(CODESET);
    return cs && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "utf8") == 0) ? 1 : 0;
}

// Finding no UTF-8 locale is not an error: the result is 0 with *utf8 null, so callers must test
// the pointer too. A returned string is released with cu_rel_utf8_locale_1. For
// "de_DE.ISO-8859-1@euro" the names tried are de_DE.UTF-8@euro and de_DE.utf8@euro.
extern "C" int cu_get_utf8_locale_1(const char* locale, char** utf8) {
    if (!utf8) return cuext::fail(1, cuext::M_BAD_HANDLE_ARG, "cu_get_utf8_locale_1");
    *utf8 = nullptr;
    if (!locale) return cuext::fail(1, cuext::M_BAD_HANDLE_ARG, "cu_get_utf8_locale_1");
    LocaleName n = split(locale);
    std::string base = (n.lang.empty() || n.lang == "POSIX") ? std::string("C") : n.lang;
    if (!n.territory.empty()) base += "_" + n.territory;
    std::string mod = n.modifier.empty() ? "" : "@" + n.modifier;
    for (const char* cs : {"UTF-8", "utf8"}) {
        std::string name = base + "." + cs + mod;
        if (exists(name)) {
            *utf8 = strdup(name.c_str());
            if (!*utf8) return cuext::fail(15, cuext::M_NO_MEMORY);
            return cuext::ok();
        }
    }
    return cuext::ok();
}

extern "C" void cu_rel_utf8_locale_1(char* utf8) { std::free(utf8); }

// An empty name passes, and cu_catopen_1 relies on that: a locale without a codeset has an empty
// one.
extern "C" int cu_locale_is_path_component_1(const char* name) {
    if (!name || std::strchr(name, '/')) return 0;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// NLSPATH is searched with the given locale's parts, never the process's,
// so threads serving clients of different languages do not disturb each
// other.  A catalogue name with a '/' is opened as it is.
extern "C" nl_catd cu_catopen_1(const char* locale, const char* catalogue, int flag) {
    (void)flag;
    // This is the value catopen itself returns on failure, so callers have one value to test.
    if (!catalogue) return reinterpret_cast<nl_catd>(-1);
    if (std::strchr(catalogue, '/')) return catopen(catalogue, 0);
    const char* env = getenv("NLSPATH");
    std::string paths =
        env && *env ? env
                    : "/usr/share/locale/%L/%N:/usr/share/locale/%l_%t/%N:/usr/share/locale/%l/%N";
    LocaleName n = split(locale ? locale : "C");
    std::string full = locale ? locale : "C";
    // Language and territory end at the first '.', so of the parts only the
    // code set can be "." or "..".
    if (!cu_locale_is_path_component_1(full.c_str()) ||
        !cu_locale_is_path_component_1(n.codeset.c_str()))
        return reinterpret_cast<nl_catd>(-1);
    size_t start = 0;
    // The test is <= so that an empty last template is still seen. After the last one, start is
    // paths.size() + 1 and the loop ends.
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string tmpl = paths.substr(start, end - start), path;
        for (size_t k = 0; k < tmpl.size(); ++k) {
            // A '%' at the very end has no letter after it and is copied as it stands.
            if (tmpl[k] != '%' || k + 1 == tmpl.size()) {
                path += tmpl[k];
                continue;
            }
            // The increment consumes the letter as well. With locale de_DE.UTF-8 and catalogue
            // qv_cu.cat, "/usr/share/locale/%l_%t/%N" becomes /usr/share/locale/de_DE/qv_cu.cat.
            switch (tmpl[++k]) {
                case 'N':
                    path += catalogue;
                    break;
                case 'L':
                    path += full;
                    break;
                case 'l':
                    path += n.lang;
                    break;
                case 't':
                    path += n.territory;
                    break;
                case 'c':
                    path += n.codeset;
                    break;
                case '%':
                    path += '%';
                    break;
                default:
                    path += '%';
                    path += tmpl[k];
                    break;
            }
        }
        // Without a '/', catopen would start a search of its own with the process's locale, so
        // such a path is skipped.
        if (!path.empty() && path.find('/') != std::string::npos &&
            access(path.c_str(), R_OK) == 0) {
            nl_catd d = catopen(path.c_str(), 0);
            // A readable file that is not a catalogue does not end the search; the next template
            // is tried.
            if (d != reinterpret_cast<nl_catd>(-1)) return d;
        }
        start = end + 1;
    }
    return reinterpret_cast<nl_catd>(-1);
}
