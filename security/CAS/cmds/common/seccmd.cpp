#include "seccmd.h"

#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"

namespace seccmd {

std::string cataloguePath(const char* file) {
    const char* loc = std::getenv("LC_MESSAGES");
    if (loc == nullptr || *loc == '\0') loc = std::getenv("LANG");
    if (loc == nullptr || *loc == '\0') loc = "C";
    // A locale name leading out of the catalogue tree opens no catalogue:
    // the compiled-in texts are shown.
    if (!cu_locale_is_path_component_1(loc)) return std::string();
    return std::string("/usr/lib/nls/msg/") + loc + "/" + file;
}

const char* Messages::find(int n) const {
    for (size_t i = 0; i < count; ++i)
        if (texts[i].number == n) return texts[i].text;
    return nullptr;
}

void say(const Messages& m, FILE* to, int n, ...) {
    const char* def = m.find(n);
    if (def == nullptr) return;
    const std::string path = cataloguePath(m.catalogue);
    const char* text = cu_get_msg_1(path.c_str(), 1, n, def);
    va_list ap;
    va_start(ap, n);
    std::vfprintf(to, text, ap);
    va_end(ap);
}

std::string directoryOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

bool fits(const std::string& value) { return value.size() <= kValueMax; }

bool isValue(const char* arg) {
    return arg != nullptr && *arg != '\0' && *arg != '-' && std::strlen(arg) <= kValueMax;
}

void parse(int argc, char** argv, const char* spec, Options& out,
           const std::function<bool(Event, const char* name)>& report) {
    opterr = 0;
    const std::string withColon = std::string(":") + spec;
    int opt;
    while ((opt = getopt(argc, argv, withColon.c_str())) != -1) {
        const char name[3] = {'-', char(opt == ':' || opt == '?' ? optopt : opt), '\0'};
        bool go;
        if (opt == ':' || opt == '?') {
            go = report(Event::kInvalid, name);
        } else if (opt == 'h') {
            go = report(Event::kHelp, name);
        } else {
            const auto k = static_cast<unsigned char>(opt);
            go = !out.given[k] || report(Event::kRepeated, name);
            out.given[k] = true;
            if (optarg != nullptr) out.value[k] = optarg;
        }
        if (!go) return;
    }
}

int parseCounting(int argc, char** argv, const char* spec, Options& out, const Messages& m,
                  int invalid, int repeated) {
    int errors = 0;
    bool help = false;
    parse(argc, argv, spec, out, [&](Event e, const char* name) {
        if (e == Event::kHelp) {
            help = true;
            return false;
        }
        if (e == Event::kInvalid)
            say(m, stderr, invalid);
        else
            say(m, stderr, repeated, name);
        ++errors;
        return true;
    });
    return help ? -1 : errors;
}

bool hostIdMethod(const char* text, uint32_t* type) {
    std::string m;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
        m += char(std::tolower(static_cast<unsigned char>(*p)));
    }
    if (m == "rsa512")
        *type = 0x2001;
    else if (m == "rsa1024")
        *type = 0x2002;
    else
        return false;
    return true;
}

}  // namespace seccmd
