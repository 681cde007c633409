// faultpurge: removes FFDC error stacks and dump files of the local node by
// name, by the identifiers stored in them, or by age.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "fc_cmdutil.h"
#include "fc_msgtab.h"
#include "fc_stackread.h"

namespace {

constexpr int S = FC_SET_PURGE;
static const char* me = "faultpurge";

// The command runs as root and removes what it is given: a name must stay a
// plain entry of its directory.  Only "." and ".." themselves lead elsewhere;
// a name that merely holds two dots (the stack of a process named "nightly."
// is "nightly..<pid>...") is an entry like any other, and refusing it left
// it out of the keep set, so an age purge removed the file it was to keep.
bool plain_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// A name whose directory part is the list's directory is used as its base
// name; any other name is taken under that directory, and refused when it
// would leave it.
bool full_path(const fc_dbg& dbg, const std::string& dir, const std::string& name,
               std::string& path) {
    std::string base = name;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos && name.substr(0, slash) == dir) base = name.substr(slash + 1);
    if (!plain_name(base)) {
        fc_note(dbg, me, "name %s refused", name.c_str());
        return false;
    }
    path = dir + "/" + base;
    return true;
}

// The stack file that holds the identifier, searched inside the file even
// when only one file carries its i-node number.  Returns 1 when found, 0 when
// the identifier is skipped, or the failure that left the question open.
int stack_of(const fc_dbg& dbg, void* cat, const std::string& fid, std::string& path) {
    if (fid.size() != 42) return 0;
    int local = 0, version = 0, location = -1, fac = 0, pri = 0, v6 = 0;
    char names[4 * FC_NAME_SLOT];
    uint32_t templ = 0, stamp[2] = {};
    unsigned char addr[16];
    int rc = fc_decode_eid_2(dbg, fid.c_str(), &local, &version, &location, names, 4, &templ, &fac,
                             &pri, stamp, addr, &v6);
    fc_note(dbg, me, "identifier %s: %s(%d), location %d, local %d", fid.c_str(),
            fc_inner_code_name(rc), rc, location, local);
    if (rc == FFDC_FAILURE || rc == FFDC_DIR_PERM || rc == FFDC_DIR_MISSING || rc == FFDC_NO_MEMORY)
        return rc;
    if (rc != FFDC_SUCCESS || location != 1 || !local || names[0] == '\0') return 0;
    char file[FC_FILE_MAX] = {};
    rc = fc_scan_files_for_fid(dbg, fid.c_str(), names, 4, nullptr, file, cat, true);
    if (rc == FFDC_INV_FID || rc == FFDC_FILE_MISSING) return 0;
    if (rc != FFDC_SUCCESS) return rc;
    if (!plain_name(file)) return 0;
    path = std::string(FC_STACK_DIR) + "/" + file;
    return 1;
}

// The two directories, each opened once: every user may write the directory
// above them and exchange either for a link between a test by name and a
// removal by path, so entries are examined and removed relative to the
// descriptors only.
struct purge_dir {
    const char* path;
    int fd;
};

void remove_entry(const fc_dbg& dbg, const purge_dir& dir, const char* name) {
    int rc = unlinkat(dir.fd, name, 0);
    fc_note(dbg, me, "removing %s/%s: %s", dir.path, name, rc == 0 ? "removed" : strerror(errno));
}

// A full path of either set: its directory is one of the two (the sets are
// built that way), its base name a plain entry.
void remove_file(const fc_dbg& dbg, const purge_dir (&dirs)[2], const std::string& path) {
    size_t slash = path.rfind('/');
    for (const purge_dir& dir : dirs)
        if (path.compare(0, slash, dir.path) == 0 && strlen(dir.path) == slash)
            remove_entry(dbg, dir, path.c_str() + slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    auto usage = [&](int code) {
        cmd.out(1);
        return finish(code);
    };
    if (argc < 2) {
        cmd.err(3);
        return usage(10);
    }
    std::string lists[6];  // d D f F s S
    bool given[6] = {};
    const char letters[] = "dDfFsS";
    bool age_given = false;
    std::string age;
    int c;
    while ((c = getopt(argc, argv, "d:D:f:F:hs:S:t:")) != -1) {
        if (c == 'h') {
            return cmd.help();
        }
        if (c == 't') {
            if (age_given) {
                cmd.err(5, 't');
                return usage(26);
            }
            age_given = true;
            age = optarg;
            for (char ch : age) {
                if (!isdigit(static_cast<unsigned char>(ch))) {
                    cmd.err(6, 't');
                    return usage(11);
                }
            }
            continue;
        }
        const char* at = c == '?' || c == ':' ? nullptr : strchr(letters, c);
        if (at == nullptr) {
            cmd.err(4, optopt);
            return usage(12);
        }
        size_t k = static_cast<size_t>(at - letters);
        if (given[k]) {
            cmd.err(5, c);
            return usage(26);
        }
        given[k] = true;
        lists[k] = optarg;
    }
    purge_dir dirs[2] = {{FC_STACK_DIR, -1}, {FC_DUMP_DIR, -1}};
    for (purge_dir& dir : dirs) {
        int rc = fc_test_for_dir(cmd.dbg, dir.path);
        if (rc == FFDC_FAILURE) {
            cmd.err(8, "fc_test_for_dir", rc);
            return finish(99);
        }
        if (rc == FFDC_SUCCESS) dir.fd = fc_open_dir(cmd.dbg, dir.path, &rc);
        if (rc != FFDC_SUCCESS) {
            cmd.err(9, dir.path);
            return finish(19);
        }
    }
    std::set<std::string> keep, remove;
    auto add_names = [&](std::set<std::string>& set, const std::string& list, const char* dir) {
        for (const std::string& name : fc_split_list(list)) {
            std::string path;
            if (full_path(cmd.dbg, dir, name, path)) set.insert(path);
        }
    };
    // Returns the failure that left the set incomplete, else 0.
    auto add_fids = [&](std::set<std::string>& set, const std::string& list) {
        for (const std::string& fid : fc_split_list(list)) {
            std::string path;
            int rc = stack_of(cmd.dbg, cmd.cat, fid, path);
            if (rc == 1)
                set.insert(path);
            else if (rc < 0)
                return rc;
        }
        return 0;
    };
    add_names(keep, lists[1], FC_DUMP_DIR);
    add_names(keep, lists[5], FC_STACK_DIR);
    // Nothing is removed on the strength of an incomplete keep set.
    if (int rc = add_fids(keep, lists[3]); rc != 0) {
        cmd.err(8, "fc_decode_eid_2", rc);
        return finish(99);
    }
    add_names(remove, lists[0], FC_DUMP_DIR);
    add_names(remove, lists[4], FC_STACK_DIR);
    add_fids(remove, lists[2]);
    for (const std::string& k : keep) {
        if (remove.count(k) != 0) {
            cmd.err(7);
            return finish(28);
        }
    }
    for (const std::string& path : remove) remove_file(cmd.dbg, dirs, path);
    if (age_given) {
        long days = age.empty() ? 0 : strtol(age.c_str(), nullptr, 10);
        struct timespec limit;
        clock_gettime(CLOCK_REALTIME, &limit);
        // An age beyond what a time can hold reaches back before every file;
        // wrapped round, it named a time to come and took new files too.
        time_t span = 0;
        bool reachable = !__builtin_mul_overflow(static_cast<time_t>(days), time_t{86400}, &span) &&
                         !__builtin_sub_overflow(limit.tv_sec, span, &limit.tv_sec);
        for (const purge_dir& dir : dirs) {
            if (!reachable) break;
            int list = dup(dir.fd);
            DIR* d = list < 0 ? nullptr : fdopendir(list);
            if (d == nullptr) {
                if (list >= 0) close(list);
                continue;
            }
            while (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                struct stat st;
                if (fstatat(dir.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISREG(st.st_mode) || st.st_mtim.tv_sec > limit.tv_sec ||
                    (st.st_mtim.tv_sec == limit.tv_sec && st.st_mtim.tv_nsec >= limit.tv_nsec))
                    continue;
                if (keep.count(std::string(dir.path) + "/" + e->d_name) == 0)
                    remove_entry(cmd.dbg, dir, e->d_name);
            }
            closedir(d);
        }
    }
    for (const purge_dir& dir : dirs) close(dir.fd);
    return finish(0);
}
