// subsysmethadd, subsysmethchange and subsysmethrm: the extended-method
// objects of a subsystem.  One program text; the build makes one program of
// each (METH_ADD, METH_CHANGE, METH_RM).  Every message goes to standard
// error; the exit status tells the outcome.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdutil.h"

namespace {

#if defined(METH_ADD)
constexpr int kUsage = SRC_USAGE_METHADD;
#elif defined(METH_CHANGE)
constexpr int kUsage = SRC_USAGE_METHCHANGE;
#else
constexpr int kUsage = SRC_USAGE_METHRM;
#endif

void err(int code) { std::fputs(srccmd::text(code).c_str(), stderr); }

// Prints the given message, if any, followed by the usage text. It returns the exit status 1, so
// the callers can return its result directly.
int usage(int code = 0) {
    if (code != 0) err(code);
    err(kUsage);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
#if defined(METH_RM)
    // The leading colon makes getopt return ':' for a missing argument, apart from the '?' of an
    // unknown option; together with opterr = 0 it keeps getopt from printing messages of its own.
    const char* letters = ":s:A:";
#else
    const char* letters = ":s:A:m:a:u:";
#endif
    std::string name, method, user, methargs;
    long action = 0;
    bool have_s = false, have_A = false, have_m = false, have_u = false, have_a = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, letters)) != -1) {
        switch (c) {
            case 's':
                if (have_s) return usage();
                have_s = true;
                name = optarg;
                if (name.size() > 29) return usage(SRC_METH_NAME_LEN);
                // The name goes into search criteria.
                if (!src_name_ok(name.c_str())) return usage(SRC_METH_NAME_LEN);
                break;
            case 'A': {
                if (have_A) return usage();
                have_A = true;
                char* end = nullptr;
                action = std::strtol(optarg, &end, 10);
                // The whole argument must be a number: an empty one is refused by the first test,
                // and "3x" by the second, because end stops at the x.
                if (*optarg == '\0' || *end != '\0') return usage(SRC_METH_BADACTION);
#if !defined(METH_RM)
                if (action < 1 || action > 6) return usage(SRC_METH_BADACTION);
#endif
                break;
            }
            case 'm':
                if (have_m) return usage();
                have_m = true;
                method = optarg;
                if (method.size() > 199) return usage(SRC_METH_PATH_LEN);
                break;
            case 'u':
                if (have_u) return usage();
                have_u = true;
                user = optarg;
                if (user.size() > 29) return usage(SRC_METH_USER_LEN);
                break;
            case 'a':
                // Unlike the other options, -a may be repeated, and its values are joined with
                // blanks: -a x -a y gives "x y". The blanks count towards the length limit.
                if (have_a) methargs += ' ';
                have_a = true;
                methargs += optarg;
                if (methargs.size() > 8190) return usage(SRC_METH_ARGS_LEN);
                break;
            case ':':
                return usage();
            default:
                return usage(SRC_BADOPTION);
        }
    }
    if (optind < argc) return usage();
    if (!have_s) return err(SRC_METH_NEED_NAME), 1;
    if (!have_A) return err(SRC_METH_NEED_ACTION), 1;
#if defined(METH_ADD)
    if (!have_m) return err(SRC_METH_NEED_PATH), 1;
    if (!have_u) return usage();
#endif
    // The exit status tells the stage: 1 for bad options, 2 when the database cannot be opened, 3
    // when the lookup or removal fails or the object's presence is not as required, and 4 when the
    // write fails.
    if (src_quib_init() == -1) return 2;
    // The action is written from the parsed number, so "03" searches for 3. The name has already
    // passed src_name_ok, so it cannot end the quoted text early.
    std::string criteria =
        "subsysname = '" + name + "' and action = '" + std::to_string(action) + "'";
    // Prints the database error, closes the database and hands back the status, so that a caller
    // can return it in one step.
    auto dbfail = [&](int status) {
        std::fputs(srccmd::db_text().c_str(), stderr);
        src_quib_terminate(1);
        return status;
    };
#if defined(METH_RM)
    int n = quib_rm_obj(SRCextmeth_CLASS, criteria.c_str());
    // Only a negative result is a failure; a result of zero ends with status 0 like any other.
    if (n < 0) return dbfail(3);
    src_auditlog("SRC_Subsysmethrm", 0, criteria.c_str(), (int)criteria.size());
    src_quib_terminate(1);
    return 0;
#else
    SRCextmeth cur;
    void* r = quib_get_first(SRCextmeth_CLASS, criteria.c_str(), &cur);
    if (r == QUIB_ERR_PTR) return dbfail(3);
#if defined(METH_ADD)
    if (r != nullptr) {
        err(SRC_METH_EXISTS);
        src_quib_terminate(1);
        return 3;
    }
    SRCextmeth rec{};
    rec.action = (int32_t)action;
    std::strcpy(rec.subsysname, name.c_str());
    std::strcpy(rec.method, method.c_str());
    std::strcpy(rec.methargs, methargs.c_str());
    std::strcpy(rec.user, user.c_str());
    if (quib_add_obj(SRCextmeth_CLASS, &rec) < 0) return dbfail(4);
    src_quib_auditlog("SRC_Subsysmethadd", 0, criteria.c_str(), SRCextmeth_CLASS, &rec, nullptr);
#else
    if (r == nullptr) {
        err(SRC_METH_NOTFOUND);
        src_quib_terminate(1);
        return 3;
    }
    // Keeps the stored state for the audit record before the given fields are replaced.
    SRCextmeth old = cur;
    // A field is replaced only if its option was given, and the others keep their stored values.
    // Clearing it first leaves nothing of a longer old text behind the new one.
    if (have_m) {
        std::memset(cur.method, 0, sizeof cur.method);
        std::strcpy(cur.method, method.c_str());
    }
    // The given arguments replace the stored ones as a whole and are not added to them.
    if (have_a) {
        std::memset(cur.methargs, 0, sizeof cur.methargs);
        std::strcpy(cur.methargs, methargs.c_str());
    }
    if (have_u) {
        std::memset(cur.user, 0, sizeof cur.user);
        std::strcpy(cur.user, user.c_str());
    }
    if (quib_change_obj(SRCextmeth_CLASS, &cur) < 0) return dbfail(4);
    src_quib_auditlog("SRC_Subsysmethchange", 0, criteria.c_str(), SRCextmeth_CLASS, &cur, &old);
#endif
    src_quib_terminate(1);
    return 0;
#endif
}
