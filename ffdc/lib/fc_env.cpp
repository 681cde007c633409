// The FFDC environment: variables that say which error stack a process family
// records to and who owns it; children inherit them.
#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fc_internal.h"
#include "fc_msgtab.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_info.h"

namespace {

// Sets up, inherits and tests the five variables through which related processes share an error
// stack. fc_init_main_1 picks the case: logging only, creating or inheriting, and a create request
// turns into an inherit one when FFDCSTACK is already set. Once their checks pass, all three reach
// fc_set_env_values, which takes a mask of the bits in env_vars and prints or stores those
// variables. Failures travel up as plain codes, and only the entry points turn them into an error
// object. fc_test_stack_main_1 reads the variables back to say whether a given process has its
// place in the environment.
struct env_var {
    int bit;
    const char* name;
    size_t size;
};
const env_var env_vars[] = {
    {1, "FFDCSTACK", 4096}, {2, "FFDCORIG", 4095},   {4, "FFDCPID", 4095},
    {8, "FFDCADDR", 4095},  {16, "FFDCPNAME", 4095},
};

std::string base_name(const char* name) {
    std::string copy(name);  // basename may change its argument
    return std::string(basename(copy.data()));
}

// The finished text of a message goes into the error object as its default
// text, so any "%" in it must stay literal.
int set_init_error(int code, int msgnum, const char* i1 = nullptr, const char* i2 = nullptr,
                   const char* i3 = nullptr) {
    char text[1024];
    snprintf(text, sizeof text, fc_default_msg(FC_SET_LIB, msgnum), i1, i2, i3);
    std::string escaped;
    for (const char* p = text; *p; ++p) {
        escaped += *p;
        if (*p == '%') escaped += '%';
    }
    cu_set_error_1(code, nullptr, "ffdc.cat", FC_SET_LIB, msgnum, escaped.c_str());
    return code;
}

// The error for a failure of one of the routines that set up the
// environment; routine names it in the catch-all message.
int set_env_error(int code, const char* routine) {
    switch (code) {
        case FC_ENV_FAILED:
            return set_init_error(code, 27);
        case FC_ENV_CORRUPT:
            return set_init_error(code, 25);
        case FC_NO_MEMORY:
            return set_init_error(code, 26);
        case FC_STACK_DIR_ACCESS:
            return set_init_error(code, 29, FC_STACK_DIR);
        case FC_STACK_EXISTS:
            return set_init_error(code, 28, FC_STACK_DIR);
        default:
            return set_init_error(code, 30, routine);
    }
}

}  // namespace

// An empty value counts as unset. The pointer leads into the environment, so it holds only until
// the variable is changed.
const char* fc_env_set(const char* name) {
    const char* v = getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Gives dir/name.pid.YYYYMMDD.hhmmss in local time. The resolution is one second, so the same
// process asking twice within a second gets the same name, and fc_set_env_values tests for an
// existing file.
void fc_make_timed_name(char* out, size_t size, const char* dir, const char* name, long pid) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(out, size, "%s/%s.%d.%4d%.2d%.2d.%.2d%.2d%.2d", dir, name, static_cast<int>(pid),
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The mask 31 selects all five variables, 24 the address and name, 20 the pid and name. With
// display_only equal to 1 the settings are printed and the environment stays as it was. Otherwise
// a failure midway leaves the variables already stored in place.
int fc_set_env_values(const fc_dbg& dbg, int which, const char* proc_name, pid_t mypid,
                      int display_only) {
    static const char* me = "fc_set_env_values";
    if (which < 0 || which > 31) return FC_INTERNAL;
    char* bufs[5] = {};
    auto free_all = [&] {
        for (char*& b : bufs) {
            free(b);
            b = nullptr;
        }
    };
    // All buffers are allocated before the first variable changes, so running out of memory leaves
    // the environment untouched.
    for (int k = 0; k < 5; ++k) {
        if (!(which & env_vars[k].bit)) continue;
        // The 16 extra bytes hold the name, '=' and the terminator; the longest name, FFDCSTACK,
        // needs 9 + 1 + 1 = 11.
        bufs[k] = static_cast<char*>(calloc(1, env_vars[k].size + 16));
        if (bufs[k] == nullptr) {
            free_all();
            return FC_NO_MEMORY;
        }
    }
    cu_proc_info_t info;
    memset(&info, 0, sizeof info);
    if (cu_get_proc_info_1(&info, mypid) != 1) {
        fc_note(dbg, me, "no process record for pid %d, errno %d", static_cast<int>(mypid), errno);
        free_all();
        return FC_ENV_FAILED;
    }
    std::string name = (proc_name != nullptr && *proc_name != '\0') ? base_name(proc_name)
                                                                    : std::string(info.cu_comm);
    for (int k = 0; k < 5; ++k) {
        if (!(which & env_vars[k].bit)) continue;
        char value[4096] = {};
        switch (env_vars[k].bit) {
            case 1: {
                fc_make_timed_name(value, sizeof value, FC_STACK_DIR, name.c_str(), mypid);
                int rc = fc_test_for_file(dbg, value);
                // Success means that the file is already there, which is the failing case here:
                // the name has to be unused.
                if (rc == FFDC_SUCCESS) {
                    free_all();
                    return FC_STACK_EXISTS;
                }
                if (rc == FFDC_FILE_PERM || rc == FFDC_DIR_PERM || rc == FFDC_DIR_MISSING) {
                    free_all();
                    return FC_STACK_DIR_ACCESS;
                }
                if (rc == FFDC_FAILURE) {
                    free_all();
                    return FC_INTERNAL;
                }
                break;
            }
            case 2:
            case 4:
                snprintf(value, sizeof value, "%d", static_cast<int>(mypid));
                break;
            case 8: {
                // 24 digits and a terminator; the family character is added behind them, giving
                // the 25 characters fc_generate_eid_2 insists on.
                char field[25];
                char type = '.';
                if (fc_get_ipaddr(dbg, field, &type) != FFDC_SUCCESS) {
                    free_all();
                    return FC_ENV_FAILED;
                }
                snprintf(value, sizeof value, "%s%c", field, type);
                break;
            }
            case 16:
                snprintf(value, sizeof value, "%s", name.c_str());
                break;
        }
        snprintf(bufs[k], env_vars[k].size + 16, "%s=%s", env_vars[k].name, value);
        if (display_only == 1) {
            printf("%s\n", bufs[k]);
            fc_note(dbg, me, "displayed %s", bufs[k]);
        } else {
            // putenv keeps the string itself, not a copy, so once stored it must not be freed.
            // Clearing the slot below hides it from a free_all for a later variable.
            if (putenv(bufs[k]) != 0) {
                free_all();
                return FC_ENV_FAILED;
            }
            bufs[k] = nullptr;  // the environment owns it from now on
        }
    }
    if (display_only == 1) {
        fflush(stdout);
        free_all();
    } else if (dbg.active == 1) {
        for (const env_var& v : env_vars) {
            if (which & v.bit) {
                const char* now = getenv(v.name);
                fc_note(dbg, me, "%s read back as %s", v.name, now ? now : "NULL");
            }
        }
    }
    return 0;
}

// FFDCSTACK decides whether an environment exists. FFDCORIG or FFDCPID without it is a remnant
// that cannot be used, hence FC_ENV_CORRUPT.
int fc_create_env(const fc_dbg& dbg, const char* proc_name, pid_t mypid, int display_only) {
    if (fc_env_set("FFDCSTACK")) return FC_ENV_EXIST;
    if (fc_env_set("FFDCORIG") || fc_env_set("FFDCPID")) return FC_ENV_CORRUPT;
    return fc_set_env_values(dbg, 31, proc_name, mypid, display_only);
}

// Keeps the stack, its originator and the address, and replaces only the pid and name (4 + 16 =
// 20).
int fc_inherit_env(const fc_dbg& dbg, const char* proc_name, pid_t mypid, int display_only) {
    if (!fc_env_set("FFDCSTACK")) return FC_NO_FC_ENVIR;
    const char* owner = fc_env_set("FFDCPID");
    if (!fc_env_set("FFDCORIG") || owner == nullptr) return FC_ENV_CORRUPT;
    if (atol(owner) == static_cast<long>(mypid)) return FC_ENV_EXIST;
    int rc = fc_set_env_values(dbg, 20, proc_name, mypid, display_only);
    // Success is reported as FC_INHERIT_SUCCESS, which fc_init_main_1 passes on with a message of
    // its own.
    return rc != 0 ? rc : FC_INHERIT_SUCCESS;
}

extern "C" int fc_init_main_1(int option_code, const char* proc_name, pid_t pid_to_use,
                              int display_only) {
    static const char* me = "fc_init_main_1";
    fc_dbg dbg;
    fc_debug_setup(dbg);
    if (dbg.active == 1) {
        std::string opts;
        if (option_code == 0) opts = "FC_LOG";
        if (option_code & 1) opts += " FC_STACK_CREAT";
        if (option_code & 2) opts += " FC_STACK_INHERIT";
        std::string pn = (proc_name && *proc_name) ? std::string("procname=") + proc_name
                                                   : std::string("No procname provided");
        fc_note(dbg, me, "option 0x%x, %s, options %s%s", option_code, pn.c_str(), opts.c_str(),
                display_only == 1 ? ", display environment only" : ", set environment");
    }
    // Both option checks come before FFDCSDISABLE is looked at, so a bad option is reported even
    // when stacks are disabled.
    if (option_code < 0 || option_code > 3) return set_init_error(FC_UNKNOWN_OPTION, 20);
    if (option_code == 3)
        return set_init_error(FC_INHERIT_INV, 22, "FC_STACK_CREATE", "FC_STACK_INHERIT",
                              "fc_init_main");
    bool disabled = false;
    // Presence is enough: with getenv in place of fc_env_set, an empty value counts as well.
    if (option_code != 0 && getenv("FFDCSDISABLE") != nullptr) {
        fc_note(dbg, me, "FFDCSDISABLE is present: logging only");
        disabled = true;
        option_code = 0;
    }
    int rc;
    if (option_code == 0) {
        // 24 is 8 + 16: logging gets the address that identifiers need and the process name, but
        // no stack.
        rc = fc_set_env_values(dbg, 24, proc_name, pid_to_use, display_only);
        if (rc == 0) {
            // The address and name are set by now; the code tells the caller that its stack
            // request was dropped.
            if (disabled) return set_init_error(FC_STACK_DISABLED, 44);
            cu_set_no_error_1();
            return 0;
        }
        return set_env_error(rc, "fc_set_env_values");
    }
    if (option_code == 1) {
        std::string base = (proc_name && *proc_name) ? base_name(proc_name) : std::string();
        rc = fc_create_env(dbg, base.empty() ? nullptr : base.c_str(), pid_to_use, display_only);
        fc_note(dbg, me, "fc_create_env returned %s(%d)", fc_public_code_name(rc), rc);
        if (rc == 0) {
            cu_set_no_error_1();
            return 0;
        }
        if (rc != FC_ENV_EXIST)  // an existing environment is inherited instead
            return set_env_error(rc, "fc_create_env");
    }
    rc = fc_inherit_env(dbg, proc_name, pid_to_use, display_only);
    fc_note(dbg, me, "fc_inherit_env returned %s(%d)", fc_public_code_name(rc), rc);
    switch (rc) {
        case FC_INHERIT_SUCCESS:
            return set_init_error(rc, 17);
        case FC_ENV_EXIST:
            return set_init_error(rc, 24);
        case FC_NO_FC_ENVIR:
            return set_init_error(rc, 23);
        default:
            return set_env_error(rc, "fc_inherit_env");
    }
}

// Acts for the calling process itself, which is named from its process record because no name is
// passed.
extern "C" int fc_init_1(int option_code) {
    return fc_init_main_1(option_code, nullptr, getpid(), 0);
}

extern "C" int fc_test_stack_main_1(pid_t pid_to_check) {
    fc_dbg dbg;
    fc_debug_setup(dbg);
    const char* stack = fc_env_set("FFDCSTACK");
    const char* orig = fc_env_set("FFDCORIG");
    const char* owner = fc_env_set("FFDCPID");
    const char* addr = fc_env_set("FFDCADDR");
    const char* pname = fc_env_set("FFDCPNAME");
    int rc;
    // These three belong together, so a mix means damage. An address and name alone are what
    // logging only leaves behind, and count as no environment. With all five set the pid still has
    // to match: a child that has not yet inherited sees its parent's pid and gets FC_NO_FC_ENVIR.
    if ((stack == nullptr) != (orig == nullptr) || (owner == nullptr) != (stack == nullptr))
        rc = FC_ENV_CORRUPT;
    else if (stack == nullptr)
        rc = FC_NO_FC_ENVIR;
    else if (addr == nullptr || pname == nullptr)
        rc = FC_ENV_CORRUPT;
    else if (atol(owner) != static_cast<long>(pid_to_check))
        rc = FC_NO_FC_ENVIR;
    else
        rc = 0;
    fc_note(dbg, "fc_test_stack_main_1",
            "FFDCSTACK=%s FFDCORIG=%s FFDCPID=%s FFDCADDR=%s FFDCPNAME=%s: %s(%d)",
            stack ? stack : "NULL", orig ? orig : "NULL", owner ? owner : "NULL",
            addr ? addr : "NULL", pname ? pname : "NULL", fc_public_code_name(rc), rc);
    if (rc == 0) return cu_set_no_error_1();
    if (rc == FC_NO_FC_ENVIR) return fc_set_lib_error(rc, 1);
    return fc_set_lib_error(rc, 25);
}

extern "C" int fc_test_stack_1(void) { return fc_test_stack_main_1(getpid()); }
