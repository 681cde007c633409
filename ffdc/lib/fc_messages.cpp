// Catalogue path, catalogue access and message printing.
#include <nl_types.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fc_msgtab.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"

char* fc_get_msgcat_name(char* dstring, const char* catstring) {
    const char* locale = getenv("LC_MESSAGES");
    if (locale == nullptr) locale = getenv("LANG");
    if (locale == nullptr) locale = "C";
    // A locale naming no single directory would lead the path out of the
    // catalogue tree: no catalogue then, so the built-in texts are shown.
    if (!cu_locale_is_path_component_1(locale)) {
        dstring[0] = '\0';
        return dstring;
    }
    snprintf(dstring, 4096, "/usr/lib/nls/msg/%s/%s", locale, catstring ? catstring : "");
    return dstring;
}

void* fc_open_catalog() {
    char path[4096];
    if (fc_get_msgcat_name(path, "ffdc.cat")[0] == '\0') return reinterpret_cast<void*>(-1);
    nl_catd catd = catopen(path, 0);
    return reinterpret_cast<void*>(catd);
}

void fc_close_catalog(void* catd) {
    if (catd != nullptr && catd != reinterpret_cast<void*>(-1))
        catclose(reinterpret_cast<nl_catd>(catd));
}

namespace {

const std::map<std::pair<int, int>, const char*>& index_table() {
    static const std::map<std::pair<int, int>, const char*> index = [] {
        std::map<std::pair<int, int>, const char*> m;
        unsigned count = 0;
        const fc_msg_entry* t = fc_msg_table(&count);
        for (unsigned i = 0; i < count; ++i) m[{t[i].set, t[i].number}] = t[i].text;
        return m;
    }();
    return index;
}

}  // namespace

const char* fc_default_msg(int set, int number) {
    const auto& idx = index_table();
    auto it = idx.find({set, number});
    if (it != idx.end()) return it->second;
    // One stable text per set for numbers outside its table.
    static std::mutex mu;
    static std::map<int, std::string> bad;
    std::lock_guard<std::mutex> lock(mu);
    auto b = bad.find(set);
    if (b == bad.end())
        b = bad.emplace(set, std::string("Bad message id for message set ") + fc_msg_set_name(set))
                .first;
    return b->second.c_str();
}

const char* fc_catalog_text(void* catd, int set, int number, const char* def) {
    if (catd == nullptr || catd == reinterpret_cast<void*>(-1)) return def;
    const char* text = catgets(reinterpret_cast<nl_catd>(catd), set, number, nullptr);
    // Catalogue texts come from outside: they are used only when they take
    // the same inserts as the default text.
    if (text != nullptr && (def == nullptr || cu_msg_conversions_match_1(text, def))) return text;
    return def;
}

const char* fc_msg(void* catd, int set, int number) {
    return fc_catalog_text(catd, set, number, fc_default_msg(set, number));
}

void fc_vprint_msg(FILE* out, void* catd, int set, int number, va_list ap) {
    // A "%c" given no character (an unknown option has no value letter)
    // would put a NUL byte on the terminal; it shows nothing instead.
    va_list again;
    va_copy(again, ap);
    const char* text = fc_msg(catd, set, number);
    const int n = vsnprintf(nullptr, 0, text, ap);
    if (n > 0) {
        std::string line(size_t(n) + 1, '\0');
        vsnprintf(line.data(), line.size(), text, again);
        line.resize(size_t(n));
        std::erase(line, '\0');
        fwrite(line.data(), 1, line.size(), out);
    }
    va_end(again);
}

void fc_print_msg(FILE* out, void* catd, int set, int number, ...) {
    va_list ap;
    va_start(ap, number);
    fc_vprint_msg(out, catd, set, number, ap);
    va_end(ap);
}
