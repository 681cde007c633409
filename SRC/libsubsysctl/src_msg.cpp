// Messages of the controller family: the default texts, catalogue lookups and
// the one routine that reports an error to a user or to the system log.
#include <libgen.h>
#include <nl_types.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "srcint.h"
#include "subsysobj/quib.h"

namespace {

struct MsgText {
    int code;
    const char* text;
};

const MsgText kMessages[] = {
#include "src_msgtab.inc"
};

// Status texts (set 1, number = status code) and the status heading (set 2,
// number 1).
const char* const kStatusTexts[16] = {"",
                                      "active",
                                      "inactive",
                                      "stopping",
                                      "",
                                      "warned to stop",
                                      "starting",
                                      "opened",
                                      "closed",
                                      "open pending",
                                      "close pending",
                                      "inoperative",
                                      "open but inactive",
                                      "",
                                      "test pending",
                                      "testing"};
const char kStatusHeading[] = "Subsystem         :Group            PID     Status";

char g_stattxt[SRC_STATTXT_MAX];

const char* default_text(int code) {
    for (const auto& m : kMessages)
        if (m.code == code) return m.text;
    return nullptr;
}

thread_local std::string g_msgbuf;
std::string g_errbuf;

}  // namespace

namespace srcint {

bool cat_text(const char* catalog, int set, int num, const char* deftext, std::string& out) {
    nl_catd cd = catopen(catalog, NL_CAT_LOCALE);
    if (cd != (nl_catd)-1) {
        // catgets hands back our sentinel when the catalogue has no such message.
        static const char kNone[] = "";
        const char* t = catgets(cd, set, num, kNone);
        if (t != nullptr && t != kNone) {
            out = t;
            catclose(cd);
            return true;
        }
        catclose(cd);
    }
    if (deftext == nullptr) return false;
    out = deftext;
    return true;
}

std::string format(const char* text, const char* a1, const char* a2, const char* a3) {
    const char* args[3] = {a1 ? a1 : "", a2 ? a2 : "", a3 ? a3 : ""};
    std::string out;
    int next = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        if (p[1] == 's') {
            if (next < 3) out += args[next++];
            ++p;
            continue;
        }
        if (p[1] >= '1' && p[1] <= '3' && p[2] == '$' && p[3] == 's') {
            out += args[p[1] - '1'];
            p += 3;
            continue;
        }
        out += *p;  // any other conversion stays as written
    }
    return out;
}

void copy_field(char* dst, size_t n, const char* src) {
    if (n == 0) return;
    std::memset(dst, 0, n);
    if (src != nullptr) std::strncpy(dst, src, n - 1);
}

}  // namespace srcint

extern "C" {

char* src_format_msg(const char* text, const char* a1, const char* a2, const char* a3) {
    return strdup(srcint::format(text ? text : "", a1, a2, a3).c_str());
}

char* src_get_msg(int set, int num, const char* deftext) {
    if (!srcint::cat_text(SRC_CATALOG, set, num, deftext, g_msgbuf)) g_msgbuf.clear();
    return g_msgbuf.data();
}

int src_get_msg_r(int set, int num, const char* deftext, char* buf, size_t size) {
    std::string t;
    if (!srcint::cat_text(SRC_CATALOG, set, num, deftext, t)) t.clear();
    if (buf != nullptr && size > 0) srcint::copy_field(buf, size, t.c_str());
    return 0;
}

int src_err_msg(int code, char** text) {
    if (code > SRC_FIRST_ERROR || code < SRC_LAST_ERROR) return -1;
    if (!srcint::cat_text(SRC_CATALOG, SRC_ERR_SET, -code - 9000, default_text(code), g_errbuf))
        return -1;
    if (text != nullptr) *text = g_errbuf.data();
    return 0;
}

int src_err_msg_r(int code, char* buf, size_t size) {
    if (buf == nullptr || size == 0 || code > SRC_FIRST_ERROR || code < SRC_LAST_ERROR) return -1;
    std::string t;
    if (!srcint::cat_text(SRC_CATALOG, SRC_ERR_SET, -code - 9000, default_text(code), t)) return -1;
    srcint::copy_field(buf, size, t.c_str());
    return 0;
}

void srcerr(int kind, int code, int display, const char* a1, const char* a2, const char* a3,
            const char* deftext) {
    std::string text;
    char codetext[16];
    if (kind == SRC_MSG_KIND) {
        bool known = code <= SRC_FIRST_ERROR && code >= SRC_LAST_ERROR;
        if (!known ||
            !srcint::cat_text(SRC_CATALOG, SRC_ERR_SET, -code - 9000, default_text(code), text)) {
            std::printf("SRC Message or Error code: %d\n", code);
            std::fflush(stdout);
            return;
        }
    } else if (kind == QUIB_MSG_KIND) {
        char* qt = nullptr;
        if (quib_err_msg(code, &qt) != -1 && qt != nullptr) {
            text = qt;
        } else {
            std::snprintf(codetext, sizeof codetext, "%d", code);
            a1 = codetext;
            if (!srcint::cat_text(SRC_CATALOG, SRC_ERR_SET, 90, default_text(SRC_QUIBERR), text)) {
                std::printf("Quib Error code: %d\n", code);
                std::fflush(stdout);
                return;
            }
        }
    } else {
        bool have = false;
        if (code != -1 && code <= SRC_FIRST_ERROR && code >= SRC_LAST_ERROR)
            have =
                srcint::cat_text(SRC_CATALOG, SRC_ERR_SET, -code - 9000, default_text(code), text);
        if (!have) {
            if (deftext == nullptr) {
                std::printf("Unknown message or error code: %d\n", code);
                std::fflush(stdout);
                return;
            }
            text = deftext;
        }
    }
    std::string out = srcint::format(text.c_str(), a1, a2, a3);
    if (display == 1) {
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    } else {
        syslog(LOG_DAEMON | LOG_WARNING, "%s", out.c_str());
    }
}

void srcelog(const char* name, int /*value*/, int code, int err, const char* module, int line) {
    char mod[40];
    if (module != nullptr) {
        std::string copy = module;
        std::snprintf(mod, sizeof mod, "'%s'@line:'%d'", basename(copy.data()), line);
    } else {
        std::snprintf(mod, sizeof mod, "@line:'%d'", line);
    }
    char* msg = nullptr;
    std::string msgtext = src_err_msg(code, &msg) == 0 ? msg : "";
    char buf[300];
    std::snprintf(buf, sizeof buf, "src_error=%d, errno=%d, module=%s, %s", code, err, mod,
                  msgtext.c_str());
    std::string lineout = buf;
    src_trace("%s%s", lineout.c_str(), (!lineout.empty() && lineout.back() == '\n') ? "" : "\n");
    syslog(LOG_DAEMON | LOG_WARNING, "%s",
           srcint::format(buf, name ? name : "", nullptr, nullptr).c_str());
}

void srcstathdr(char* first, char* second) {
    std::string h;
    if (!srcint::cat_text(SRC_CATALOG, SRC_HDR_SET, 1, kStatusHeading, h)) h.clear();
    size_t colon = h.find(':');
    std::string a = colon == std::string::npos ? h : h.substr(0, colon);
    std::string b = colon == std::string::npos ? "" : h.substr(colon + 1);
    if (!a.empty()) a.pop_back();
    if (first) srcint::copy_field(first, SRC_STATHDR_MAX, a.c_str());
    if (second) srcint::copy_field(second, SRC_STATHDR_MAX, b.c_str());
}

char* srcstattxt_r(short status, char* buf) {
    if (buf == nullptr) return nullptr;
    std::string t;
    if (status == 0) {
        t.clear();
    } else if (status >= 1 && status <= 15) {
        if (!srcint::cat_text(SRC_CATALOG, SRC_STAT_SET, status, kStatusTexts[status], t))
            return nullptr;
    } else {
        t = SRCUNKNOWN_TEXT;
    }
    srcint::copy_field(buf, SRC_STATTXT_MAX, t.c_str());
    return buf;
}

char* srcstattxt(short status) {
    if (srcstattxt_r(status, g_stattxt) == nullptr) g_stattxt[0] = '\0';
    return g_stattxt;
}

}  // extern "C"
