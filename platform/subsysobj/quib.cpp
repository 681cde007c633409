// Stand-in for the subsystem object database.  Each class is one file in the
// repository directory named after the class, holding the class's fixed-size
// records one after another in the caller's layout.  Changes are written to a
// temporary file and renamed over the old one, so a reader never sees half a
// file; callers serialise writers with quib_lock.
#include "subsysobj/quib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

int quiberrno = 0;

namespace {

bool g_initialised = false;
std::string g_path = "/etc/objrepos";
std::string g_trace;

struct Cursor {
    std::vector<std::vector<char>> matches;
    size_t pos = 0;
};
std::map<const QuibClass*, Cursor> g_cursors;

void trace(const char* fmt, ...) {
    if (g_trace.empty()) return;
    FILE* f = std::fopen(g_trace.c_str(), "a");
    if (f == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

bool fail(int code) {
    quiberrno = code;
    return false;
}

bool valid_class(const QuibClass* cls) {
    if (cls == nullptr || cls->begin_magic != QUIB_CLASS_BEGIN ||
        cls->end_magic != QUIB_CLASS_END || cls->classname == nullptr ||
        cls->structsize < (int)sizeof(QuibObjHead) || cls->nelem < 0 ||
        (cls->nelem > 0 && cls->elem == nullptr))
        return fail(QUIB_E_BADCLASS);
    for (int i = 0; i < cls->nelem; ++i) {
        const QuibElem& e = cls->elem[i];
        if (e.elemname == nullptr || e.offset < 0 || e.size <= 0 ||
            e.offset + e.size > cls->structsize)
            return fail(QUIB_E_BADCLASS);
    }
    // The class name becomes a file name in the repository.
    if (std::strchr(cls->classname, '/') != nullptr || cls->classname[0] == '.' ||
        cls->classname[0] == '\0')
        return fail(QUIB_E_BADCLASS);
    return true;
}

std::string class_file(const QuibClass* cls) { return g_path + "/" + cls->classname; }

bool load(const QuibClass* cls, std::vector<std::vector<char>>& out) {
    out.clear();
    int fd = ::open(class_file(cls).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;  // a class with no objects yet
        return fail(QUIB_E_IO);
    }
    std::vector<char> all;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return fail(QUIB_E_IO);
        }
        if (n == 0) break;
        all.insert(all.end(), buf, buf + n);
    }
    ::close(fd);
    size_t sz = (size_t)cls->structsize;
    if (all.size() % sz != 0) return fail(QUIB_E_CORRUPT);
    for (size_t off = 0; off < all.size(); off += sz)
        out.emplace_back(all.begin() + off, all.begin() + off + sz);
    return true;
}

bool store(const QuibClass* cls, const std::vector<std::vector<char>>& recs) {
    std::string file = class_file(cls);
    std::string tmp = file + ".new." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(QUIB_E_IO);
    for (const auto& r : recs) {
        size_t done = 0;
        while (done < r.size()) {
            ssize_t n = ::write(fd, r.data() + done, r.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                ::unlink(tmp.c_str());
                return fail(QUIB_E_IO);
            }
            done += (size_t)n;
        }
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return fail(QUIB_E_IO);
    }
    return true;
}

int32_t rec_id(const std::vector<char>& r) {
    int32_t id;
    std::memcpy(&id, r.data(), sizeof id);
    return id;
}

// ---- criteria: "field op value [and field op value ...]" or empty ----

struct Term {
    const QuibElem* elem;
    std::string op;
    std::string value;
};

bool parse_criteria(const QuibClass* cls, const char* crit, std::vector<Term>& terms) {
    terms.clear();
    if (crit == nullptr) return true;
    const char* p = crit;
    auto skip = [&] {
        while (std::isspace((unsigned char)*p)) ++p;
    };
    skip();
    if (*p == '\0') return true;
    for (;;) {
        skip();
        const char* s = p;
        while (std::isalnum((unsigned char)*p) || *p == '_') ++p;
        std::string name(s, p);
        if (name.empty()) return fail(QUIB_E_BADCRIT);
        const QuibElem* elem = nullptr;
        for (int i = 0; i < cls->nelem; ++i)
            if (name == cls->elem[i].elemname) elem = &cls->elem[i];
        if (elem == nullptr) return fail(QUIB_E_BADCRIT);
        skip();
        std::string op;
        if (std::strncmp(p, "!=", 2) == 0 || std::strncmp(p, "<>", 2) == 0) {
            op = "!=";
            p += 2;
        } else if (*p == '=') {
            op = "=";
            ++p;
        } else {
            return fail(QUIB_E_BADCRIT);
        }
        skip();
        std::string value;
        if (*p == '\'') {
            const char* e = std::strchr(p + 1, '\'');
            if (e == nullptr) return fail(QUIB_E_BADCRIT);
            value.assign(p + 1, e);
            p = e + 1;
        } else {
            s = p;
            while (*p != '\0' && !std::isspace((unsigned char)*p) && *p != '\'') ++p;
            value.assign(s, p);
            if (value.empty()) return fail(QUIB_E_BADCRIT);
        }
        if (elem->type == QUIB_SHORT || elem->type == QUIB_LONG) {
            char* end = nullptr;
            errno = 0;
            std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0) return fail(QUIB_E_BADCRIT);
        }
        terms.push_back({elem, op, value});
        skip();
        if (*p == '\0') return true;
        if (std::strncmp(p, "and", 3) != 0 || !std::isspace((unsigned char)p[3]))
            return fail(QUIB_E_BADCRIT);
        p += 3;
    }
}

bool matches(const std::vector<char>& r, const std::vector<Term>& terms) {
    for (const Term& t : terms) {
        const char* f = r.data() + t.elem->offset;
        bool eq;
        if (t.elem->type == QUIB_SHORT) {
            int16_t v;
            std::memcpy(&v, f, sizeof v);
            eq = v == std::strtol(t.value.c_str(), nullptr, 10);
        } else if (t.elem->type == QUIB_LONG) {
            int32_t v;
            std::memcpy(&v, f, sizeof v);
            eq = v == std::strtol(t.value.c_str(), nullptr, 10);
        } else {
            eq = std::string(f, strnlen(f, (size_t)t.elem->size)) == t.value;
        }
        if (eq != (t.op == "=")) return false;
    }
    return true;
}

void* hand_out(const QuibClass* cls, Cursor& c, void* obj) {
    if (c.pos >= c.matches.size()) return nullptr;
    const auto& r = c.matches[c.pos++];
    if (obj == nullptr) {
        obj = std::malloc((size_t)cls->structsize);
        if (obj == nullptr) {
            quiberrno = QUIB_E_NOMEM;
            return QUIB_ERR_PTR;
        }
    }
    std::memcpy(obj, r.data(), r.size());
    return obj;
}

}  // namespace

extern "C" {

int quib_initialize(void) {
    g_initialised = true;
    quiberrno = 0;
    return 0;
}

char* quib_set_path(const char* path) {
    char* prev = strdup(g_path.c_str());
    if (prev == nullptr) {
        quiberrno = QUIB_E_NOMEM;
        return (char*)-1;
    }
    if (path != nullptr) g_path = path;
    return prev;
}

int quib_lock(const char* path, int timeout) {
    if (path == nullptr) {
        quiberrno = QUIB_E_LOCK;
        return -1;
    }
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        quiberrno = QUIB_E_LOCK;
        return -1;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (timeout < 0) {
        while (fcntl(fd, F_SETLKW, &fl) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                quiberrno = QUIB_E_LOCK;
                return -1;
            }
        }
        return fd;
    }
    time_t until = time(nullptr) + timeout;
    while (fcntl(fd, F_SETLK, &fl) != 0) {
        if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || time(nullptr) >= until) {
            ::close(fd);
            quiberrno = QUIB_E_LOCK;
            return -1;
        }
        usleep(50000);
    }
    return fd;
}

int quib_unlock(int lockid) {
    if (lockid < 0) return -1;
    return ::close(lockid);  // closing drops the record lock
}

int quib_terminate(void) {
    g_cursors.clear();
    g_initialised = false;
    return 0;
}

int quib_open_class(QuibClass* cls) {
    if (!valid_class(cls)) return -1;
    if (!g_initialised) {
        quiberrno = QUIB_E_NOINIT;
        return -1;
    }
    cls->open = 1;
    trace("open_class %s", cls->classname);
    return 0;
}

int quib_close_class(QuibClass* cls) {
    if (!valid_class(cls)) return -1;
    cls->open = 0;
    g_cursors.erase(cls);
    return 0;
}

void* quib_get_first(QuibClass* cls, const char* criteria, void* obj) {
    if (!valid_class(cls)) return QUIB_ERR_PTR;
    std::vector<Term> terms;
    std::vector<std::vector<char>> recs;
    if (!parse_criteria(cls, criteria, terms) || !load(cls, recs)) {
        trace("get_first %s \"%s\": error %d", cls->classname, criteria ? criteria : "", quiberrno);
        return QUIB_ERR_PTR;
    }
    Cursor& c = g_cursors[cls];
    c = Cursor{};
    for (auto& r : recs)
        if (matches(r, terms)) c.matches.push_back(std::move(r));
    std::snprintf(cls->critstring, sizeof cls->critstring, "%s", criteria ? criteria : "");
    trace("get_first %s \"%s\": %zu", cls->classname, cls->critstring, c.matches.size());
    return hand_out(cls, c, obj);
}

void* quib_get_next(QuibClass* cls, void* obj) {
    if (!valid_class(cls)) return QUIB_ERR_PTR;
    auto it = g_cursors.find(cls);
    if (it == g_cursors.end()) {
        quiberrno = QUIB_E_NOCRIT;
        return QUIB_ERR_PTR;
    }
    return hand_out(cls, it->second, obj);
}

void* quib_get_obj(QuibClass* cls, const char* criteria, void* obj, int first) {
    return first ? quib_get_first(cls, criteria, obj) : quib_get_next(cls, obj);
}

int quib_add_obj(QuibClass* cls, void* obj) {
    if (!valid_class(cls) || obj == nullptr) return -1;
    std::vector<std::vector<char>> recs;
    if (!load(cls, recs)) return -1;
    int32_t id = 0;
    for (const auto& r : recs) id = std::max(id, rec_id(r));
    ++id;
    std::vector<char> r((const char*)obj, (const char*)obj + cls->structsize);
    std::memcpy(r.data(), &id, sizeof id);
    recs.push_back(std::move(r));
    if (!store(cls, recs)) return -1;
    std::memcpy(obj, &id, sizeof id);
    trace("add_obj %s: id %d", cls->classname, id);
    return id;
}

int quib_change_obj(QuibClass* cls, void* obj) {
    if (!valid_class(cls) || obj == nullptr) return -1;
    std::vector<std::vector<char>> recs;
    if (!load(cls, recs)) return -1;
    int32_t id;
    std::memcpy(&id, obj, sizeof id);
    for (auto& r : recs) {
        if (rec_id(r) == id) {
            std::memcpy(r.data(), obj, (size_t)cls->structsize);
            if (!store(cls, recs)) return -1;
            trace("change_obj %s: id %d", cls->classname, id);
            return 0;
        }
    }
    quiberrno = QUIB_E_NOOBJ;
    return -1;
}

int quib_rm_obj(QuibClass* cls, const char* criteria) {
    if (!valid_class(cls)) return -1;
    std::vector<Term> terms;
    std::vector<std::vector<char>> recs, kept;
    if (!parse_criteria(cls, criteria, terms) || !load(cls, recs)) return -1;
    int removed = 0;
    for (auto& r : recs) {
        if (matches(r, terms))
            ++removed;
        else
            kept.push_back(std::move(r));
    }
    if (removed > 0 && !store(cls, kept)) return -1;
    trace("rm_obj %s \"%s\": %d", cls->classname, criteria ? criteria : "", removed);
    return removed;
}

int quib_err_msg(int code, char** text) {
    static const struct {
        int code;
        const char* text;
    } texts[] = {
        {QUIB_E_NOINIT, "The object database has not been initialised."},
        {QUIB_E_BADCLASS, "The object class descriptor is not valid."},
        {QUIB_E_IO, "The object class file cannot be read or written."},
        {QUIB_E_CORRUPT, "The object class file is damaged."},
        {QUIB_E_BADCRIT, "The search criteria are not valid."},
        {QUIB_E_NOMEM, "The object database cannot get the memory it needs."},
        {QUIB_E_NOOBJ, "The object to change is not in the database."},
        {QUIB_E_LOCK, "The object database lock cannot be taken."},
        {QUIB_E_NOCRIT, "No search is in progress for the object class."},
        {QUIB_E_METHOD, "The method cannot be run."},
    };
    for (const auto& t : texts) {
        if (t.code == code) {
            if (text != nullptr) *text = (char*)t.text;
            return 0;
        }
    }
    return -1;
}

int quib_run_method(const char* command, const char* args, char**, char**) {
    if (command == nullptr || *command == '\0') {
        quiberrno = QUIB_E_METHOD;
        return -1;
    }
    // The method runs directly with its arguments split at blanks; no shell
    // gets to reinterpret them.
    std::vector<std::string> words{command};
    if (args != nullptr) {
        const char* p = args;
        while (*p != '\0') {
            while (*p == ' ' || *p == '\t') ++p;
            const char* s = p;
            while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
            if (p > s) words.emplace_back(s, p);
        }
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        quiberrno = QUIB_E_METHOD;
        return -1;
    }
    if (pid == 0) {
        execv(command, argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            quiberrno = QUIB_E_METHOD;
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int set_subsysobj_trace_file(const char* path) {
    g_trace = path != nullptr ? path : "";
    return 0;
}

}  // extern "C"
