// Option parsing shared by the controller's commands.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "srcint.h"
#include "subsysctl/srcobj.h"

int16_t Doviformat = 0, Justpid = 1, Long = 0, Nolong = 1, Stopforce = 0, Stopcancel = 0,
        Contact = 0;
int16_t srcflag_q = 0, srcflag_Q = 0, srcflag_I = 0;

namespace {

int32_t g_subsrvpid;
char g_subtype[SRCNAMESZ];
char g_group[SRCNAMESZ];
char g_notify[SRCNAMESZ];
int16_t g_all, g_print_S, g_print_T, g_print_N, g_print_d;

constexpr char T_TEXT = 0, T_LONG = 4;

// The request commands' option table; the entries for the caller's buffers
// are pointed at them by cmdargs.
argview g_table[] = {
    {2, &Stopforce, 'S', 'f', 0, 0, 0, 0, 0, nullptr},
    {2, &Stopcancel, 'S', 'c', 0, 0, 0, 0, 0, nullptr},
    {2, &Long, 'S', 'l', 0, 0, 0, 0, 0, nullptr},
    {4, &g_subsrvpid, T_LONG, 'P', 0, 0, 0, 0, 0, nullptr},
    {SRCNAMESZ, g_subtype, T_TEXT, 't', 0, 0, 0, 29, SRC_SUBSVRTYPE_LEN, nullptr},
    {SRCNAMESZ, nullptr, T_TEXT, 's', 0, 0, 0, 29, SRC_SUBSYSNAME_LEN, nullptr},
    {SRCNAMESZ, g_group, T_TEXT, 'g', 0, 0, 0, 29, SRC_GROUPNAME_LEN, nullptr},
    {2401, nullptr, T_TEXT, 'e', 0, 0, 0, 2400, SRC_ENV_LEN, nullptr},
    {SRCNAMESZ, nullptr, T_TEXT, 'o', 0, 0, 0, 29, SRC_SUBSVROBJ_LEN, nullptr},
    {4, nullptr, T_LONG, 'p', 0, 0, 0, 0, 0, nullptr},
    {2401, nullptr, T_TEXT, 'a', 0, 0, 0, 2400, SRC_ARG_LEN, nullptr},
    {2, &g_all, 'S', 'a', 0, 0, 0, 0, 0, nullptr},
    {256, nullptr, T_TEXT, 'h', 0, 0, 0, 255, SRC_HOSTNAME_LEN, nullptr},
    {SRCNAMESZ, g_notify, T_TEXT, 'n', 0, 0, 0, 29, SRC_NOTIFYNAME_LEN, nullptr},
    {2, &g_print_S, 'S', 'S', 0, 0, 0, 0, 0, nullptr},
    {2, &g_print_T, 'S', 'T', 0, 0, 0, 0, 0, nullptr},
    {2, &g_print_N, 'S', 'N', 0, 0, 0, 0, 0, nullptr},
    {2, &g_print_d, 'S', 'd', 0, 0, 0, 0, 0, nullptr},
    {2, &srcflag_q, 'S', 'q', 0, 0, 0, 0, 0, nullptr},
    {2, &srcflag_Q, 'S', 'Q', 0, 0, 0, 0, 0, nullptr},
    {2, &srcflag_R, 'S', 'R', 0, 0, 0, 0, 0, nullptr},
    {SRCNAMESZ, srcargusername, T_TEXT, 'u', 0, 0, 0, 29, SRC_USERNAME_LEN, nullptr},
    {SRCNAMESZ, srcarguserpass, T_TEXT, 'U', 0, 0, 0, 29, SRC_PASSWORD_LEN, nullptr},
    {2, &srcflag_I, 'S', 'I', 0, 0, 0, 0, 0, nullptr},
    {0, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr},
};

argview* entry(char letter, int nth = 0) {
    for (argview* a = g_table; a->size != 0; ++a)
        if (a->flag == letter && nth-- == 0) return a;
    return nullptr;
}

bool given(char letter) {
    for (argview* a = g_table; a->size != 0; ++a)
        if (a->flag == letter && a->newval != 0) return true;
    return false;
}

bool parse_long(const char* v, long long& out) {
    if (v == nullptr || *v == '\0' || notnum(v)) return false;
    char* end = nullptr;
    out = std::strtoll(v, &end, 10);
    return *end == '\0';
}

bool out_of_bounds(long long v, const argview* e) {
    return v < e->min || (e->max != 0 && v > e->max);
}

// Reports a bad option value; the value is refused.
int report(const argview* e) {
    if (e->xerrno != 0) srcerr(SRC_MSG_KIND, e->xerrno, 1, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

// The first subsystem whose field equals the value: 0 found, SRC_NOMATCH none,
// -1 database error.
int first_subsys(const char* field, const char* value, SRCsubsys* rec) {
    if (!src_name_ok(value) || src_quib_init() != 0) return src_name_ok(value) ? -1 : SRC_NOMATCH;
    std::string c = std::string(field) + " = '" + value + "'";
    void* r = quib_get_first(SRCsubsys_CLASS, c.c_str(), rec);
    src_quib_terminate(1);
    return r == QUIB_ERR_PTR ? -1 : r == nullptr ? SRC_NOMATCH : 0;
}

// Reports a failed lookup of a target: the database error, or the target's
// not-on-file message.
int report_lookup(int rc, int notfound, const char* arg, QuibClass* cls = SRCsubsys_CLASS) {
    if (rc == -1)
        srcerr(QUIB_MSG_KIND, quiberrno, 1, cls->classname, nullptr, nullptr, nullptr);
    else
        srcerr(SRC_MSG_KIND, notfound, 1, arg, nullptr, nullptr, nullptr);
    return -1;
}

}  // namespace

extern "C" {

int notnum(const char* text) {
    if (text == nullptr || *text == '\0') return 1;
    for (const char* p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return 1;
    return 0;
}

int srccvtname2uid(const char* user, int32_t* uid) {
    struct passwd* pw = user != nullptr ? getpwnam(user) : nullptr;
    if (pw == nullptr) return -1;
    *uid = (int32_t)pw->pw_uid;
    return 0;
}

int cpydata(struct argview* e, const char* value) {
    long long v = 0;
    switch (e->type) {
        case 3:
            if (!parse_long(value, v)) return 0;
            if (v > INT16_MAX) return report(e);
            *static_cast<int16_t*>(e->bufaddr) = (int16_t)v;
            if (out_of_bounds(v, e)) return report(e);
            return 1;
        case 4:
            if (!parse_long(value, v)) {
                int32_t cv = 0;
                if (e->namecvt == nullptr || e->namecvt(value, &cv) < 0) return 0;
                v = cv;
            }
            if (v > INT32_MAX) return report(e);
            *static_cast<int32_t*>(e->bufaddr) = (int32_t)v;
            if (out_of_bounds(v, e)) return report(e);
            return 1;
        case 0:
        case 6: {
            size_t len = value != nullptr ? std::strlen(value) : 0;
            if ((long long)len < e->min || (long long)len > e->max || len >= (size_t)e->size)
                return report(e);
            std::memcpy(e->bufaddr, value, len + 1);
            return 1;
        }
        case 'S':
            *static_cast<int16_t*>(e->bufaddr) = 1;
            return 1;
        case 'L':
            *static_cast<int32_t*>(e->bufaddr) = 1;
            return 1;
        case 'F':
            return 1;
        default:
            return 0;
    }
}

int parseopt(int argc, char** argv, struct argview* table, const char* letters) {
    int count = 0;
    bool ok = true;
    opterr = 0;
    optind = 0;  // full reset, so that the parser can run more than once
    int c;
    while ((c = getopt(argc, argv, letters)) != -1) {
        argview* hit = nullptr;
        if (c != '?' && c != ':') {
            for (argview* a = table; a->size != 0; ++a) {
                if (a->flag == (char)c && a->flag != ' ' && a->newval == 0) {
                    hit = a;
                    break;
                }
            }
        }
        if (hit == nullptr) {
            ok = false;
            continue;
        }
        if (!cpydata(hit, optarg)) ok = false;
        hit->newval = 1;
        ++count;
    }
    if (optind < argc) ok = false;
    return ok ? count : 0;
}

int cmdargs(int argc, char** argv, char* host, char* name, pid_t* pid, short* object, char* subobj,
            char* env, char* args, const char* letters) {
    static char no_text[2401];
    static int32_t no_pid;
    static int32_t pidbuf;
    for (argview* a = g_table; a->size != 0; ++a) a->newval = 0;
    entry('s')->bufaddr = name ? name : no_text;
    entry('h')->bufaddr = host ? host : no_text;
    entry('o')->bufaddr = subobj ? subobj : no_text;
    entry('e')->bufaddr = env ? env : no_text;
    entry('p')->bufaddr = pid ? &pidbuf : &no_pid;
    argview *atext = entry('a', 0), *aall = entry('a', 1);
    atext->bufaddr = args ? args : no_text;
    atext->flag = args ? 'a' : ' ';
    aall->flag = args ? ' ' : 'a';
    srcargusername[0] = srcarguserpass[0] = '\0';
    if (host) host[0] = '\0';
    if (name) name[0] = '\0';
    if (subobj) subobj[0] = '\0';
    if (env) env[0] = '\0';
    if (args) args[0] = '\0';
    g_all = 0;
    g_subsrvpid = 0;
    pidbuf = 0;
    g_subtype[0] = g_group[0] = g_notify[0] = '\0';
    g_print_S = g_print_T = g_print_N = g_print_d = 0;
    Doviformat = 0;

    int n = parseopt(argc, argv, g_table, letters);
    if (n <= 0) return SRC_PARMLEN;
    if (pid) *pid = pidbuf;

    if (given('T') || given('S') || given('N') || given('d')) {
        if (given('T') && (n == 1 || (n == 2 && given('t')))) {
            if (subobj) srcint::copy_field(subobj, SRCNAMESZ, g_subtype);
            Doviformat = 3;
            return 0;
        }
        if (given('S') && (n == 1 || (n == 2 && given('s')))) {
            Doviformat = 2;
            return 0;
        }
        if (given('S') && n == 2 && given('d')) {
            Doviformat = 1;
            return 0;
        }
        if (given('N') && (n == 1 || (n == 2 && given('n')))) {
            if (subobj) srcint::copy_field(subobj, SRCNAMESZ, g_notify);
            Doviformat = 4;
            return 0;
        }
        return SRC_PARMLEN;
    }

    if (object) *object = SRC_SUBSYSTEM;
    if (Stopforce && Stopcancel) return SRC_PARMLEN;
    if ((srcflag_R || given('u') || given('U')) && !given('h')) return SRC_PARMLEN;

    int targets = n;
    for (char l : {'f', 'c', 'l', 'e', 'h', 'u', 'q', 'Q', 'R', 'U', 'I'})
        if (given(l)) --targets;
    if (atext->newval) --targets;
    if (targets <= 0) return SRC_PARMLEN;

    if (aall->newval) {
        if (targets != 1 || (Nolong && Long)) return SRC_PARMLEN;
        if (name) {
            name[0] = SRCALLMARK;
            name[1] = '\0';
        }
        return 0;
    }

    if (given('t')) {
        int others = targets;
        for (char l : {'t', 'o', 'p', 'P'})
            if (given(l)) --others;
        if (Stopcancel || others != 0) return SRC_PARMLEN;
        struct SRCsubsvr sv;
        int rc = getsubsvr(g_subtype, &sv);
        if (rc != 0) return report_lookup(rc, SRC_NOSUBSVRTYPE, g_subtype, SRCsubsvr_CLASS);
        if (name) srcint::copy_field(name, SRCNAMESZ, sv.subsysname);
        if (object) *object = sv.sub_code;
        if (given('P') && subobj) std::snprintf(subobj, SRCNAMESZ, "%d", (int)g_subsrvpid);
        return 0;
    }

    if (targets != 1) return SRC_PARMLEN;
    if (given('p')) return Justpid ? 0 : SRC_PARMLEN;
    if (given('s')) {
        if (given('h')) return 0;
        struct SRCsubsys rec;
        int rc = getssys(name, &rec);
        if (rc == SRC_NOMATCH) rc = first_subsys("synonym", name, &rec);
        if (rc != 0) return report_lookup(rc, SRC_NOSUBSYS, name);
        srcint::copy_field(name, SRCNAMESZ, rec.subsysname);
        srcint::copy_field(g_group, SRCNAMESZ, rec.grpname);
        Contact = rec.contact;
        return 0;
    }
    if (given('g')) {
        if (Nolong && Long) return SRC_PARMLEN;
        struct SRCsubsys rec;
        int rc = first_subsys("grpname", g_group, &rec);
        if (rc != 0) return report_lookup(rc, SRC_NOGROUP, g_group);
        if (name) {
            name[0] = SRCGROUPMARK;
            srcint::copy_field(name + 1, SRCNAMESZ - 1, g_group);
        }
        return 0;
    }
    return SRC_PARMLEN;
}

}  // extern "C"
