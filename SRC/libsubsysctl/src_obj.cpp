// The subsystem object classes, their database calls, the change audit and
// the colon-format printing.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "srcint.h"
#include "subsysctl/srcobj.h"

#define ELEM(rec, field, type)                                                                    \
    {                                                                                             \
#field, type, (int)offsetof(rec, field), (int)sizeof(((rec*)0)->field), nullptr, nullptr, \
            0, nullptr, -1, 0                                                                     \
    }

namespace {

QuibElem g_subsys_elems[] = {
    ELEM(SRCsubsys, subsysname, QUIB_CHAR), ELEM(SRCsubsys, synonym, QUIB_CHAR),
    ELEM(SRCsubsys, cmdargs, QUIB_CHAR),    ELEM(SRCsubsys, path, QUIB_CHAR),
    ELEM(SRCsubsys, uid, QUIB_LONG),        ELEM(SRCsubsys, auditid, QUIB_LONG),
    ELEM(SRCsubsys, standin, QUIB_CHAR),    ELEM(SRCsubsys, standout, QUIB_CHAR),
    ELEM(SRCsubsys, standerr, QUIB_CHAR),   ELEM(SRCsubsys, action, QUIB_SHORT),
    ELEM(SRCsubsys, multi, QUIB_SHORT),     ELEM(SRCsubsys, contact, QUIB_SHORT),
    ELEM(SRCsubsys, svrkey, QUIB_LONG),     ELEM(SRCsubsys, svrmtype, QUIB_LONG),
    ELEM(SRCsubsys, priority, QUIB_SHORT),  ELEM(SRCsubsys, signorm, QUIB_SHORT),
    ELEM(SRCsubsys, sigforce, QUIB_SHORT),  ELEM(SRCsubsys, display, QUIB_SHORT),
    ELEM(SRCsubsys, waittime, QUIB_SHORT),  ELEM(SRCsubsys, grpname, QUIB_CHAR),
};
QuibElem g_subsvr_elems[] = {
    ELEM(SRCsubsvr, sub_type, QUIB_CHAR),
    ELEM(SRCsubsvr, subsysname, QUIB_CHAR),
    ELEM(SRCsubsvr, sub_code, QUIB_SHORT),
};
QuibElem g_notify_elems[] = {
    ELEM(SRCnotify, notifyname, QUIB_CHAR),
    ELEM(SRCnotify, notifymethod, QUIB_METHOD),
};
QuibElem g_extmeth_elems[] = {
    ELEM(SRCextmeth, action, QUIB_LONG), ELEM(SRCextmeth, subsysname, QUIB_CHAR),
    ELEM(SRCextmeth, method, QUIB_CHAR), ELEM(SRCextmeth, methargs, QUIB_CHAR),
    ELEM(SRCextmeth, user, QUIB_CHAR),
};

constexpr QuibClass make_class(const char* name, int size, int nelem, QuibElem* elems) {
    QuibClass c{};
    c.begin_magic = QUIB_CLASS_BEGIN;
    c.classname = name;
    c.structsize = size;
    c.nelem = nelem;
    c.elem = elems;
    c.fd = 0;
    c.end_magic = QUIB_CLASS_END;
    return c;
}

const cvt_entry g_subsys_cvt[] = {
    {9, {"", "-R", "-O", nullptr}},
    {10, {"-Q", "-q", nullptr, nullptr}},
    {11, {"", "", "-S", "-K"}},
    {17, {"-D", "-d", nullptr, nullptr}},
    {-1, {nullptr, nullptr, nullptr, nullptr}},
};

int g_depth = 0;  // nesting of src_quib_init
int g_lockid = -1;
char* g_prevpath = nullptr;
bool g_subsys_open = false;

// Criteria "field = 'name'" from a format of that one form; callers check
// the name with src_name_ok first.
std::string crit(const char* fmt, const char* name) {
    std::string f = fmt;
    size_t at = f.find("%s");
    return f.substr(0, at) + name + f.substr(at + 2);
}

// Reads the first object matching the criteria: 1 found, 0 none, -1 error.
int read_one(QuibClass* cls, const std::string& criteria, void* buf) {
    void* r = quib_get_first(cls, criteria.c_str(), buf);
    if (r == QUIB_ERR_PTR) return -1;
    return r == nullptr ? 0 : 1;
}

std::string crit(const char* fmt, const char* name);

// Whether a synonym already names a subsystem, as its name or its synonym:
// 1 yes, 0 no, -1 database error.
int synonym_used(const char* syn) {
    struct SRCsubsys tmp;
    int rc = read_one(SRCsubsys_CLASS, crit("synonym = '%s'", syn), &tmp);
    if (rc == 0) rc = read_one(SRCsubsys_CLASS, crit("subsysname = '%s'", syn), &tmp);
    return rc;
}

bool field_too_long(const char* f, size_t size) { return strnlen(f, size) >= size; }

}  // namespace

QuibClass SRCsubsys_CLASS[1] = {make_class("SRCsubsys", sizeof(SRCsubsys), 20, g_subsys_elems)};
QuibClass SRCsubsvr_CLASS[1] = {make_class("SRCsubsvr", sizeof(SRCsubsvr), 3, g_subsvr_elems)};
QuibClass SRCnotify_CLASS[1] = {make_class("SRCnotify", sizeof(SRCnotify), 2, g_notify_elems)};
QuibClass SRCextmeth_CLASS[1] = {make_class("SRCextmeth", sizeof(SRCextmeth), 5, g_extmeth_elems)};

extern "C" {

int src_name_ok(const char* name) {
    if (name == nullptr) return 0;
    for (const unsigned char* p = (const unsigned char*)name; *p != '\0'; ++p)
        if (*p == '\'' || *p == '"' || *p == '\\' || *p <= ' ' || *p == 0x7f) return 0;
    return 1;
}

int src_quib_init(void) {
    if (g_depth > 0) {
        ++g_depth;
        return 0;
    }
    if (quib_initialize() == -1) return -1;
    char* prev = quib_set_path(SRC_OBJREPOS);
    if (prev == (char*)-1) {
        quib_terminate();
        return -1;
    }
    int lock = quib_lock(SRC_QUIBLOCK, -1);
    if (lock == -1) {
        int e = quiberrno;
        if (prev != nullptr) {
            quib_set_path(prev);
            std::free(prev);
        }
        quib_terminate();
        quiberrno = e;
        return -1;
    }
    g_prevpath = prev;
    g_lockid = lock;
    g_depth = 1;
    return 0;
}

void src_quib_terminate(int terminate) {
    if (g_depth == 0) return;
    if (--g_depth > 0) return;
    int e = quiberrno;
    if (g_prevpath != nullptr) {
        char* p = quib_set_path(g_prevpath);
        if (p != nullptr && p != (char*)-1) std::free(p);
        std::free(g_prevpath);
        g_prevpath = nullptr;
    }
    quib_unlock(g_lockid);
    g_lockid = -1;
    if (terminate == 1) quib_terminate();
    quiberrno = e;
}

void defssys(struct SRCsubsys* rec) {
    std::memset(rec, 0, sizeof *rec);
    std::strcpy(rec->standin, "/dev/console");
    std::strcpy(rec->standout, "/dev/console");
    std::strcpy(rec->standerr, "/dev/console");
    rec->action = ONCE;
    rec->multi = 0;
    rec->contact = SRCSOCKET;
    rec->priority = 20;
    rec->display = 1;
    rec->waittime = 20;
}

int getssys(const char* name, struct SRCsubsys* rec) {
    if (!src_name_ok(name)) return SRC_NOMATCH;
    if (src_quib_init() == -1) return -1;
    int rc = read_one(SRCsubsys_CLASS, crit("subsysname = '%s'", name), rec);
    src_quib_terminate(1);
    return rc < 0 ? -1 : rc == 0 ? SRC_NOMATCH : 0;
}

int getsubsvr(const char* type, struct SRCsubsvr* rec) {
    if (!src_name_ok(type)) return SRC_NOMATCH;
    if (src_quib_init() == -1) return -1;
    int rc = read_one(SRCsubsvr_CLASS, crit("sub_type = '%s'", type), rec);
    src_quib_terminate(1);
    return rc < 0 ? -1 : rc == 0 ? SRC_NOMATCH : 0;
}

int required(struct SRCsubsys* rec) {
    if (rec->subsysname[0] == '\0') return SRC_NEED_SUBSYSNAME;
    if (rec->path[0] == '\0') return SRC_NEED_PATH;
    return 0;
}

int ckcontact(struct SRCsubsys* rec) {
    struct sigaction old;
    switch (rec->contact) {
        case SRCIPC:
            rec->signorm = 0;
            rec->sigforce = 0;
            return 0;
        case SRCSIGNAL:
            if (rec->signorm <= 0 || sigaction(rec->signorm, nullptr, &old) != 0)
                return SRC_BADNSIG;
            if (rec->sigforce <= 0 || sigaction(rec->sigforce, nullptr, &old) != 0)
                return SRC_BADFSIG;
            rec->svrkey = 0;
            rec->svrmtype = 0;
            return 0;
        case SRCSOCKET:
            rec->signorm = 0;
            rec->sigforce = 0;
            rec->svrkey = 0;
            rec->svrmtype = 0;
            return 0;
        default:
            return SRC_NEED_CONTACT;
    }
}

int checkssys(struct SRCsubsys* rec) {
    int rc = required(rec);
    if (rc == 0) rc = ckcontact(rec);
    if (rc != 0) return rc;
    const struct {
        const char* f;
        size_t n;
        int code;
    } lengths[] = {
        {rec->subsysname, sizeof rec->subsysname, SRC_SUBSYSNAME_LEN},
        {rec->synonym, sizeof rec->synonym, SRC_SYNONYM_LEN},
        {rec->grpname, sizeof rec->grpname, SRC_GROUPNAME_LEN},
        {rec->cmdargs, sizeof rec->cmdargs, SRC_CMDARGS_LEN},
        {rec->path, sizeof rec->path, SRC_PATH_LEN},
        {rec->standin, sizeof rec->standin, SRC_STDIN_LEN},
        {rec->standout, sizeof rec->standout, SRC_STDOUT_LEN},
        {rec->standerr, sizeof rec->standerr, SRC_STDERR_LEN},
    };
    for (const auto& l : lengths)
        if (field_too_long(l.f, l.n)) return l.code;
    // Names are used in search criteria; one that could change them is refused.
    if (!src_name_ok(rec->subsysname)) return SRC_SUBSYSNAME_LEN;
    if (rec->synonym[0] != '\0' && !src_name_ok(rec->synonym)) return SRC_SYNONYM_LEN;
    if (rec->grpname[0] != '\0' && !src_name_ok(rec->grpname)) return SRC_GROUPNAME_LEN;
    return 0;
}

int addssys(struct SRCsubsys* rec) {
    int rc = checkssys(rec);
    if (rc != 0) return rc;
    if (src_quib_init() == -1) return -1;
    struct SRCsubsys tmp;
    rc = read_one(SRCsubsys_CLASS, crit("subsysname = '%s'", rec->subsysname), &tmp);
    if (rc == 1) rc = SRC_NAME_EXISTS;
    if (rc == 0 && rec->synonym[0] != '\0') {
        rc = synonym_used(rec->synonym);
        if (rc == 1) rc = SRC_SYNONYM_EXISTS;
    }
    if (rc != 0) {
        src_quib_terminate(1);
        return rc;
    }
    rec->auditid = (int32_t)getuid();
    if (quib_add_obj(SRCsubsys_CLASS, rec) < 0) {
        src_quib_terminate(1);
        return -1;
    }
    src_quib_terminate(1);
    src_quib_auditlog("SRC_Addssys", 0, rec->subsysname, SRCsubsys_CLASS, rec, nullptr);
    tellsrc(SRCADDSSYS, rec->subsysname);
    return 0;
}

void finishupdate(const char* oldname, struct SRCsubsys* rec) {
    std::string old = oldname;
    if (tellsrc(SRCDELSSYS, old.c_str()) != -1) {
        bool renamed = rec->subsysname[0] != '\0' && old != rec->subsysname;
        tellsrc(SRCADDSSYS, renamed ? rec->subsysname : old.c_str());
    }
    if (!src_name_ok(old.c_str())) return;
    if (src_quib_init() == -1) return;
    std::string bysys = crit("subsysname = '%s'", old.c_str());
    if (rec->contact == SRCSIGNAL) quib_rm_obj(SRCsubsvr_CLASS, bysys.c_str());
    if (rec->subsysname[0] != '\0' && old != rec->subsysname) {
        char newname[30];
        srcint::copy_field(newname, sizeof newname, rec->subsysname);
        if (rec->contact != SRCSIGNAL) {
            struct SRCsubsvr sv;
            struct fieldview fv[] = {{newname, sv.subsysname, sizeof newname},
                                     {nullptr, nullptr, 0}};
            struct objview ov = {&sv, fv};
            update_obj(SRCsubsvr_CLASS, &ov, bysys.c_str());
        }
        struct SRCnotify nt;
        struct fieldview fv[] = {{newname, nt.notifyname, sizeof newname}, {nullptr, nullptr, 0}};
        struct objview ov = {&nt, fv};
        update_obj(SRCnotify_CLASS, &ov, crit("notifyname = '%s'", old.c_str()).c_str());
    }
    src_quib_terminate(1);
}

int subsyschange(const char* name, struct SRCsubsys* rec) {
    int rc = checkssys(rec);
    if (rc != 0) return rc;
    if (!src_name_ok(name)) return SRC_SUBSYS_MUSTEXIST;
    if (src_quib_init() == -1) return -1;
    struct SRCsubsys cur, tmp;
    rc = read_one(SRCsubsys_CLASS, crit("subsysname = '%s'", name), &cur);
    if (rc <= 0) {
        int e = rc == 0 ? SRC_SUBSYS_MUSTEXIST : quiberrno;
        src_quib_terminate(1);
        return e;
    }
    if (std::strcmp(rec->subsysname, name) != 0) {
        rc = read_one(SRCsubsys_CLASS, crit("subsysname = '%s'", rec->subsysname), &tmp);
        if (rc != 0) {
            src_quib_terminate(1);
            return rc < 0 ? -1 : SRC_NAME_EXISTS;
        }
    }
    if (rec->synonym[0] != '\0' && std::strcmp(rec->synonym, cur.synonym) != 0) {
        rc = synonym_used(rec->synonym);
        if (rc != 0) {
            src_quib_terminate(1);
            return rc < 0 ? -1 : SRC_SYNONYM_EXISTS;
        }
    }
    rec->_id = cur._id;
    rec->auditid = cur.auditid;
    if (quib_change_obj(SRCsubsys_CLASS, rec) < 0) {
        src_quib_terminate(1);
        return -1;
    }
    src_quib_auditlog("SRC_Subsyschange", 0, name, SRCsubsys_CLASS, rec, &cur);
    finishupdate(name, rec);
    src_quib_terminate(1);
    return 0;
}

int delssys(const char* name) {
    if (!src_name_ok(name)) return 0;
    if (src_quib_init() == -1) return -1;
    int n = quib_rm_obj(SRCsubsys_CLASS, crit("subsysname = '%s'", name).c_str());
    if (n > 0) {
        src_auditlog("SRC_Delssys", 0, name, (int)std::strlen(name));
        tellsrc(SRCDELSSYS, name);
        quib_rm_obj(SRCsubsvr_CLASS, crit("subsysname = '%s'", name).c_str());
        quib_rm_obj(SRCnotify_CLASS, crit("notifyname = '%s'", name).c_str());
    }
    src_quib_terminate(1);
    return n;
}

int opensubsys(void) {
    if (src_quib_init() == -1) return -1;
    if (quib_open_class(SRCsubsys_CLASS) == -1) {
        src_quib_terminate(1);
        return -1;
    }
    g_subsys_open = true;
    return 1;
}

void closeclass(void) {
    if (!g_subsys_open) return;
    quib_close_class(SRCsubsys_CLASS);
    g_subsys_open = false;
    src_quib_terminate(1);
}

int readclass(int mode, const char* name, void* buf) {
    struct SRCsubsys rec;
    void* r;
    if (mode == 2) {
        r = quib_get_next(SRCsubsys_CLASS, &rec);
    } else {
        if (name != nullptr && !src_name_ok(name)) return 0;
        std::string c = name != nullptr ? crit("subsysname = '%s'", name) : std::string();
        r = quib_get_first(SRCsubsys_CLASS, c.c_str(), &rec);
    }
    if (r == QUIB_ERR_PTR) return -1;
    if (r == nullptr) return 0;
    std::memcpy(buf, reinterpret_cast<char*>(&rec) + 12, SRC_SUBSYS_BODY);
    return 1;
}

void getdbfields(struct fieldview* view) {
    for (; view != nullptr && view->c_addr != nullptr; ++view)
        std::memcpy(view->c_addr, view->db_addr, (size_t)view->size);
}

void putdbfields(struct fieldview* view) {
    for (; view != nullptr && view->c_addr != nullptr; ++view)
        std::memcpy(view->db_addr, view->c_addr, (size_t)view->size);
}

int readrec(struct QuibClass* cls, struct objview* view, const char* criteria, int first) {
    void* r = quib_get_obj(cls, criteria, view->obj, first);
    if (r == QUIB_ERR_PTR) return -1;
    if (r == nullptr) return 0;
    getdbfields(view->view);
    return 1;
}

int update_obj(struct QuibClass* cls, struct objview* view, const char* criteria) {
    // Collect the matches first: changing objects must not disturb the search.
    std::vector<std::vector<char>> objs;
    void* r = quib_get_first(cls, criteria, view->obj);
    while (r != nullptr && r != QUIB_ERR_PTR) {
        const char* p = static_cast<const char*>(view->obj);
        objs.emplace_back(p, p + cls->structsize);
        r = quib_get_next(cls, view->obj);
    }
    if (r == QUIB_ERR_PTR) return -1;
    for (auto& o : objs) {
        std::memcpy(view->obj, o.data(), o.size());
        putdbfields(view->view);
        if (quib_change_obj(cls, view->obj) < 0) return -1;
    }
    return objs.empty() ? 0 : 1;
}

int bldview(struct argview* table, struct fieldview** view, void* newrec, void* dbrec) {
    std::vector<fieldview> v;
    for (struct argview* a = table; a->size != 0; ++a) {
        if (a->view != 1 || a->newval == 0 || a->flag == ' ') continue;
        char* c = static_cast<char*>(a->bufaddr);
        char* d = static_cast<char*>(dbrec) + (c - static_cast<char*>(newrec));
        for (const auto& f : v)
            if (f.c_addr == c) return -1;
        v.push_back({c, d, a->size});
    }
    v.push_back({nullptr, nullptr, 0});
    auto* out = static_cast<fieldview*>(std::malloc(v.size() * sizeof(fieldview)));
    if (out == nullptr) return -2;
    std::memcpy(out, v.data(), v.size() * sizeof(fieldview));
    *view = out;
    return (int)v.size();
}

// ---- audit ----

void src_auditlog(const char* event, int result, const char* text, int len) {
    std::string t(text ? text : "", text ? (size_t)len : 0);
    src_trace("AUDIT %s: %s Result=%d\n", event, t.c_str(), result);
}

void src_quib_auditlog(const char* event, int result, const char* objname, struct QuibClass* cls,
                       const void* newrec, const void* oldrec) {
    std::string text = objname ? objname : "";
    const char* n = static_cast<const char*>(newrec);
    const char* o = static_cast<const char*>(oldrec);
    for (int i = 0; i < cls->nelem; ++i) {
        const QuibElem& e = cls->elem[i];
        if (o != nullptr && std::memcmp(n + e.offset, o + e.offset, (size_t)e.size) == 0) continue;
        char buf[64];
        if (e.type == QUIB_SHORT) {
            int16_t v;
            std::memcpy(&v, n + e.offset, sizeof v);
            std::snprintf(buf, sizeof buf, " %s=%d", e.elemname, v);
            text += buf;
        } else if (e.type == QUIB_LONG) {
            int32_t v;
            std::memcpy(&v, n + e.offset, sizeof v);
            std::snprintf(buf, sizeof buf, " %s=%ld", e.elemname, (long)v);
            text += buf;
        } else {
            text += ' ';
            text += e.elemname;
            text += '=';
            text.append(n + e.offset, strnlen(n + e.offset, (size_t)e.size));
        }
    }
    src_auditlog(event, result, text.c_str(), (int)text.size());
}

// ---- colon-format printing ----

const struct cvt_entry* get_convert_subsys(void) { return g_subsys_cvt; }

void src_print_names(struct QuibClass* cls) {
    std::string s = "#";
    for (int i = 0; i < cls->nelem; ++i) {
        s += cls->elem[i].elemname;
        s += ':';
    }
    std::printf("%s\n", s.c_str());
}

void src_print_values(struct QuibClass* cls, const void* rec, const struct cvt_entry* cvt) {
    const char* r = static_cast<const char*>(rec);
    for (int i = 0; i < cls->nelem; ++i) {
        const QuibElem& e = cls->elem[i];
        const char* p = r + e.offset;
        if (e.type == QUIB_SHORT) {
            int16_t v;
            std::memcpy(&v, p, sizeof v);
            const char* text = nullptr;
            for (const cvt_entry* c = cvt; c != nullptr && c->elem >= 0; ++c)
                if (c->elem == i && v >= 0 && v < 4) text = c->text[v];
            if (text != nullptr)
                std::printf("%s:", text);
            else
                std::printf("%d:", v);
        } else if (e.type == QUIB_LONG) {
            int32_t v;
            std::memcpy(&v, p, sizeof v);
            std::printf("%ld:", (long)v);
        } else {
            std::printf("%.*s:", (int)strnlen(p, (size_t)e.size), p);
        }
    }
    std::printf("\n");
}

}  // extern "C"

namespace {

void print_all(QuibClass* cls, void* buf, const cvt_entry* cvt) {
    src_print_names(cls);
    if (src_quib_init() == -1) return;
    void* r = quib_get_first(cls, "", buf);
    while (r != nullptr && r != QUIB_ERR_PTR) {
        src_print_values(cls, buf, cvt);
        r = quib_get_next(cls, buf);
    }
    src_quib_terminate(1);
}

}  // namespace

extern "C" {

void src_print_all_subsystem(void) {
    struct SRCsubsys rec;
    print_all(SRCsubsys_CLASS, &rec, g_subsys_cvt);
}

void src_print_all_subsvr(void) {
    struct SRCsubsvr rec;
    print_all(SRCsubsvr_CLASS, &rec, nullptr);
}

void src_print_all_notify(void) {
    struct SRCnotify rec;
    print_all(SRCnotify_CLASS, &rec, nullptr);
}

int src_print_one_subsystem(const char* name) {
    src_print_names(SRCsubsys_CLASS);
    struct SRCsubsys rec;
    int rc = getssys(name, &rec);
    if (rc == 0) src_print_values(SRCsubsys_CLASS, &rec, g_subsys_cvt);
    return rc;
}

int src_print_one_subsvr(const char* type) {
    src_print_names(SRCsubsvr_CLASS);
    struct SRCsubsvr rec;
    int rc = getsubsvr(type, &rec);
    if (rc == 0) src_print_values(SRCsubsvr_CLASS, &rec, nullptr);
    return rc;
}

int src_print_one_notify(const char* name) {
    if (!src_name_ok(name) || src_quib_init() == -1) return 0;
    struct SRCnotify rec;
    int rc = read_one(SRCnotify_CLASS, crit("notifyname = '%s'", name), &rec);
    src_quib_terminate(1);
    if (rc == 1) {
        src_print_names(SRCnotify_CLASS);
        src_print_values(SRCnotify_CLASS, &rec, nullptr);
    }
    return 0;
}

void src_print_default_subsystem(void) {
    struct SRCsubsys rec;
    defssys(&rec);
    src_print_names(SRCsubsys_CLASS);
    src_print_values(SRCsubsys_CLASS, &rec, g_subsys_cvt);
}

}  // extern "C"
