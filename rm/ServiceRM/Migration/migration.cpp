/*
 * Serves tools that change registry tables: it records their progress, copies the local tree on
 * disk beforehand, moves and removes files, reads table metadata and turns a result code into an
 * exit status. BackUpLocalTree has the most steps: it copies the tree into a new directory beside
 * it, compares the two and renames the copy into place last. The directory helpers recurse through
 * open descriptors and pass the reason of a failure up in `why`, which BackUpLocalTree traces.
 * EndRun wraps a whole run, so that the tree is closed and the last line traced whichever code the
 * run returns.
 */
#include "migration.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "nodeutil/cu_ext.h"
#include "regengine/sr_codes.h"
#include "ringlog/ringlog.h"

namespace migration {

// Folds the codes of the tools and of the registry into four statuses: 0 stays 0, 26 gives 2, 27
// and 999 give 3, and the rest, such as 419, gives 4. The -1 of a run with nothing to do would
// also give 4, so EndRun turns it into 0 before asking.
int ExitStatus(int rc) {
    if (rc == 0) return 0;
    // A full device is a failed write as much as code 26 is.
    if (rc == kWriteFailed || rc == SR_NO_SPACE) return 2;
    if (rc == kNoMemory || rc == kListNoMemory) return 3;
    return 4;
}

// `tree` is a reference because `run` may open the tree while it works: the handle is read after
// `run` has returned, not when EndRun is called. With a copy taken at the call, a tree opened by
// `run` would stay open.
int EndRun(Trace& trace, int (*run)(), const sr_opaque_handle_t& tree, const char* success_line,
           const char* nothing_line, const char* write_line) {
    int rc;
    try {
        rc = run();
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes code 27, so closing the tree, the last line and status 3
        // follow just as for a returned code.
        rc = kNoMemory;
    }
    if (tree != 0) sr_close_tree(tree);
    const char* last = nullptr;
    if (rc == -1) {
        rc = 0;
        last = nothing_line;
    } else {
        switch (ExitStatus(rc)) {
            case 0:
                last = success_line;
                break;
            case 2:
                last = write_line;
                break;
            case 3:
                last = " Error to malloc ";
                break;
            default:
                last = " Any other error... ";
                break;
        }
    }
    if (last != nullptr) trace.line("%s", last);
    // Echoed lines may still sit in the buffer when standard output is a file or a pipe.
    std::fflush(stdout);
    return ExitStatus(rc);
}

// ---- trace ---------------------------------------------------------------------------

namespace {

const char kComponent[] = "_RT1";
// Two entries, one for each category; setUp passes the same 2 as the count, so the three change
// together. The arrays are handed over by address and stay valid after setUp returns because they
// live at namespace scope.
tr_detail_level_t gLevels[2];
tr_category_description_t kCategories[2] = {{0, "Errors", 1, 1}, {1, "Info", 1, 1}};

}  // namespace

// echo_ is set first, so that a failure of the calls below can already be echoed. A failing call
// is traced and the next one still runs: trouble with the trace does not stop the tool.
void Trace::setUp(const char* file, bool echo) {
    echo_ = echo;
    int rc = tr_register_component_1(kComponent, gLevels, kCategories, 2);
    if (rc != 0) failed("tr_register_component_1", rc);
    rc = tr_set_trace_levels_1("_RT1:*=255");
    if (rc != 0) failed("tr_set_trace_levels_1", rc);
    rc = tr_set_filename_1(file);
    if (rc != 0) failed("tr_set_filename_1", rc);
}

// The text is cut twice: vsnprintf keeps at most 1023 characters of it, then prefix and text
// together are cut to room_. With a prefix of 6 characters and a room of 80, 74 characters of the
// text remain.
void Trace::vline(const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string out = prefix_ + text;
    if (out.size() > room_) out.resize(room_);
    // The finished text is recorded as it stands, never read as a format.
    tr_record_fmt_string_1(kComponent, uint32_t(-1), "%s", out.c_str());
    if (echo_) std::printf("tMsg=%s\n", out.c_str());
}

void Trace::line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vline(format, args);
    va_end(args);
}

void Trace::failed(const char* routine, int rc) {
    line("%s failed, return code is %d ", routine, rc);
}

// ---- kept names ------------------------------------------------------------------------

int TblList::addObj(const std::string& name) {
    try {
        // push_back leaves the list as it was when it throws, so names added before a 999 can
        // still be found. A name added twice is stored twice, and findTblName gives the first
        // position.
        names_.push_back(name);
    } catch (const std::bad_alloc&) {
        return kListNoMemory;
    }
    return 0;
}

int TblList::findTblName(const std::string& name) const {
    auto at = std::find(names_.begin(), names_.end(), name);
    return at == names_.end() ? -1 : int(at - names_.begin());
}

// ---- the copy of the local tree ----------------------------------------------------------

namespace {

// Closes its descriptor at the end of the scope, which lets the functions below return from the
// middle. A failed open leaves -1, which is not closed. Copying is ruled out because two owners
// would close the same number twice, the second time perhaps after it was given to another file.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The names in a directory (open descriptor), without "." and "..".
bool Names(int dir, std::vector<std::string>& out, std::string& why) {
    // closedir also closes the descriptor that fdopendir took over, while the caller goes on using
    // `dir`; hence the duplicate. It shares its read position with `dir`, so the stream is rewound
    // before reading: BackUpLocalTree has the tree listed once to copy it and again to compare it,
    // and the second listing would otherwise start at the end.
    const int again = ::dup(dir);
    if (again < 0) {
        why = std::string("dup: ") + std::strerror(errno);
        return false;
    }
    DIR* d = ::fdopendir(again);
    if (d == nullptr) {
        why = std::string("fdopendir: ") + std::strerror(errno);
        ::close(again);
        return false;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    }
    ::closedir(d);
    // readdir promises no order; sorted lists let SameContents compare two directories with a
    // single `!=`.
    std::sort(out.begin(), out.end());
    return true;
}

// Removes `name` below `dir` with everything in it; symbolic links are
// removed, never followed.  A missing name is no failure.
bool RemoveAt(int dir, const char* name, std::string& why) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        why = std::string("stat ") + name + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) {
            why = std::string("open ") + name + ": " + std::strerror(errno);
            return false;
        }
        // The list is complete before the first removal, so deleting entries cannot disturb the
        // reading of the directory. The entries go before the directory itself, since AT_REMOVEDIR
        // fails on one that is not empty.
        std::vector<std::string> names;
        if (!Names(sub.fd, names, why)) return false;
        for (const std::string& n : names) {
            if (!RemoveAt(sub.fd, n.c_str(), why)) return false;
        }
    }
    // An entry that vanished after the fstatat above counts as removed, like one missing from the
    // start.
    if (::unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        why = std::string("remove ") + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// `st` is the caller's stat of the source, taken before the file is read, so the access time put
// on the copy is the one from before this reading.
bool CopyFile(int from, int to, const char* name, const struct stat& st, std::string& why) {
    Fd in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) {
        why = std::string("open ") + name + ": " + std::strerror(errno);
        return false;
    }
    // O_EXCL makes an entry already present under this name a failure, so nothing in the new
    // directory is overwritten. The umask may take bits from the mode given here; the fchmod below
    // sets it in full.
    Fd out(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 07777));
    if (out.fd < 0) {
        why = std::string("create ") + name + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("read ") + name + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so the rest is offered again: after 4096 of 10000
        // bytes the next call gets the remaining 5904. A return of 0 sets no errno and could
        // repeat without end, so it is reported as a full device.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                why = std::string("write ") + name + ": " + std::strerror(w < 0 ? errno : ENOSPC);
                return false;
            }
            done += w;
        }
    }
    // cp -p keeps owner, mode and times; an owner this process may not give
    // is left to it.
    if (::fchown(out.fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        why = std::string("chown ") + name + ": " + std::strerror(errno);
        return false;
    }
    // The order matters: chown can clear the set-user-ID and set-group-ID bits, so the mode is set
    // after it, and the times follow the last write, which would change them again. fsync brings
    // out write errors that were held back until now.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.fd, st.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0 ||
        ::fsync(out.fd) != 0) {
        why = std::string("finish ") + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Copies the contents of directory `from` into the empty directory `to`.
bool CopyContents(int from, int to, std::string& why) {
    std::vector<std::string> names;
    if (!Names(from, names, why)) return false;
    for (const std::string& n : names) {
        const char* name = n.c_str();
        struct stat st;
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = std::string("stat ") + name + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            if (!CopyFile(from, to, name, st, why)) return false;
        } else if (S_ISDIR(st.st_mode)) {
            // Created with 0700 so that this process can fill it even where the source directory
            // denies writing; the source's mode is set once the contents are in.
            if (::mkdirat(to, name, 0700) != 0) {
                why = std::string("mkdir ") + name + ": " + std::strerror(errno);
                return false;
            }
            Fd in(::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Fd out(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (in.fd < 0 || out.fd < 0) {
                why = std::string("open ") + name + ": " + std::strerror(errno);
                return false;
            }
            if (!CopyContents(in.fd, out.fd, why)) return false;
            // Applied after the recursion, because creating entries in the directory changes its
            // modification time.
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if ((::fchown(out.fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) ||
                ::fchmod(out.fd, st.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0 ||
                ::fsync(out.fd) != 0) {
                why = std::string("finish ") + name + ": " + std::strerror(errno);
                return false;
            }
        } else if (S_ISLNK(st.st_mode)) {
            // One byte more than the length fstatat reported: a link that has grown since fills
            // the buffer and is taken as a failure, not copied with a shortened target. For a
            // target of 5 characters the buffer has 6, and n may be at most 5, which leaves room
            // for the terminator that readlinkat does not write.
            std::vector<char> target(size_t(st.st_size) + 1);
            const ssize_t n = ::readlinkat(from, name, target.data(), target.size());
            if (n < 0 || size_t(n) >= target.size()) {
                why = std::string("readlink ") + name + ": " + std::strerror(errno);
                return false;
            }
            target[size_t(n)] = '\0';
            if (::symlinkat(target.data(), to, name) != 0) {
                why = std::string("symlink ") + name + ": " + std::strerror(errno);
                return false;
            }
        } else {
            // Devices, pipes and sockets have no place in a registry tree.
            why = std::string("not a file, directory or link: ") + name;
            return false;
        }
    }
    return true;
}

// The end of the first file decides: once it is reached, nothing more is read from the second. The
// caller must therefore have found the sizes equal, as SameContents does before it calls.
bool SameFile(int a, int b, const char* name, std::string& why) {
    Fd x(::openat(a, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Fd y(::openat(b, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (x.fd < 0 || y.fd < 0) {
        why = std::string("open ") + name + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> p(1 << 16), q(1 << 16);
    for (;;) {
        const ssize_t n = ::read(x.fd, p.data(), p.size());
        if (n < 0) {
            why = std::string("read ") + name + ": " + std::strerror(errno);
            return false;
        }
        ssize_t m = 0;
        while (m < n) {
            // A read may return less than asked, so the second buffer is filled until it holds as
            // many bytes as the first. An early end or an error leaves m below n and counts as a
            // difference.
            const ssize_t r = ::read(y.fd, q.data() + m, size_t(n - m));
            if (r <= 0) break;
            m += r;
        }
        if (m != n || std::memcmp(p.data(), q.data(), size_t(n)) != 0) {
            why = std::string("contents differ: ") + name;
            return false;
        }
        if (n == 0) return true;
    }
}

// The two directories hold the same entries of the same kinds, sizes and
// contents (links with the same targets).
bool SameContents(int a, int b, std::string& why) {
    std::vector<std::string> left, right;
    if (!Names(a, left, why) || !Names(b, right, why)) return false;
    if (left != right) {
        why = "the entries differ";
        return false;
    }
    // Owner, permissions and times are not compared here. CopyFile and CopyContents already fail
    // when these cannot be set, apart from an owner refused with EPERM.
    for (const std::string& n : left) {
        const char* name = n.c_str();
        struct stat sa, sb;
        if (::fstatat(a, name, &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::fstatat(b, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            why = std::string("stat ") + name + ": " + std::strerror(errno);
            return false;
        }
        // The size of a directory is left out: it depends on how the file system stores the
        // entries and can differ between equal directories.
        if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT) ||
            (!S_ISDIR(sa.st_mode) && sa.st_size != sb.st_size)) {
            why = std::string("kind or size differs: ") + name;
            return false;
        }
        if (S_ISREG(sa.st_mode)) {
            if (!SameFile(a, b, name, why)) return false;
        } else if (S_ISDIR(sa.st_mode)) {
            Fd x(::openat(a, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Fd y(::openat(b, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (x.fd < 0 || y.fd < 0) {
                why = std::string("open ") + name + ": " + std::strerror(errno);
                return false;
            }
            if (!SameContents(x.fd, y.fd, why)) return false;
        } else if (S_ISLNK(sa.st_mode)) {
            char ta[4096], tb[4096];
            const ssize_t na = ::readlinkat(a, name, ta, sizeof ta);
            const ssize_t nb = ::readlinkat(b, name, tb, sizeof tb);
            // The lengths are checked before memcmp, so the -1 of a failed readlinkat is not used
            // as a size. Neither target is terminated, hence the comparison by length and bytes.
            if (na < 0 || na != nb || std::memcmp(ta, tb, size_t(na)) != 0) {
                why = std::string("link differs: ") + name;
                return false;
            }
        }
    }
    return true;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

bool BackUpLocalTree(Trace& trace) {
    const std::string tree = kLocalTree, old = kOldTree;
    const std::string parentPath = tree.substr(0, tree.rfind('/'));
    const std::string treeName = Leaf(tree), oldName = Leaf(old);
    // `.new` holds the copy while it is written and compared, and after an exchange the earlier
    // copy that is about to go. `.gone` holds the earlier copy where the names cannot be
    // exchanged.
    const std::string freshName = oldName + ".new", goneName = oldName + ".gone";
    std::string why;
    // Reads `why` when it is called, so the reason has to be stored before the call.
    auto fail = [&](const char* step) {
        trace.line("The copy of %s to %s failed (%s): %s", kLocalTree, kOldTree, step, why.c_str());
        return false;
    };
    // The steps below name their entries relative to this descriptor. Tree and copies share this
    // one directory, which lets a rename put the copy in place without moving data.
    Fd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) {
        why = std::strerror(errno);
        return fail("open the parent directory");
    }
    // Left over by a run that was cut short: never a copy to keep.
    if (!RemoveAt(parent.fd, freshName.c_str(), why) || !RemoveAt(parent.fd, goneName.c_str(), why))
        return fail("remove an unfinished copy");
    Fd from(::openat(parent.fd, treeName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (from.fd < 0 || ::fstat(from.fd, &st) != 0) {
        why = std::strerror(errno);
        return fail("open the tree");
    }
    if (::mkdirat(parent.fd, freshName.c_str(), 0700) != 0) {
        why = std::strerror(errno);
        return fail("make the copy's directory");
    }
    bool copied = false;
    {
        Fd to(::openat(parent.fd, freshName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // CopyContents handles what lies below the root directory but not the root itself, so its
        // owner, mode and times are set here, after the contents.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        copied = to.fd >= 0 && CopyContents(from.fd, to.fd, why) &&
                 (::fchown(to.fd, st.st_uid, st.st_gid) == 0 || errno == EPERM) &&
                 ::fchmod(to.fd, st.st_mode & 07777) == 0 && ::futimens(to.fd, times) == 0 &&
                 ::fsync(to.fd) == 0;
        if (copied) copied = SameContents(from.fd, to.fd, why);
        // CopyContents and SameContents fill `why` themselves; it is still empty when opening the
        // directory or setting its attributes failed. errno is read inside this block, before the
        // close of `to` can overwrite it.
        if (!copied && why.empty()) why = std::strerror(errno);
    }
    if (!copied) {
        // The failure of the copy is the one to report, so trouble in this clean-up must not
        // overwrite `why`.
        std::string ignored;
        RemoveAt(parent.fd, freshName.c_str(), ignored);
        return fail("copy and compare");
    }
    // The verified copy takes the place of the earlier one; until then the
    // earlier one stays as it was.
    struct stat oldSt;
    // With no earlier copy a plain rename is enough. Otherwise an exchange swaps the two names in
    // one step, after which `.new` names the earlier copy and is removed. Where the exchange
    // fails, for example on a file system that does not offer it, the earlier copy is moved aside
    // first, since rename cannot replace a directory that has entries.
    if (::fstatat(parent.fd, oldName.c_str(), &oldSt, AT_SYMLINK_NOFOLLOW) != 0) {
        if (::renameat(parent.fd, freshName.c_str(), parent.fd, oldName.c_str()) != 0) {
            why = std::strerror(errno);
            return fail("rename the copy");
        }
    } else if (::renameat2(parent.fd, freshName.c_str(), parent.fd, oldName.c_str(),
                           RENAME_EXCHANGE) == 0) {
        if (!RemoveAt(parent.fd, freshName.c_str(), why)) return fail("remove the earlier copy");
    } else {
        if (::renameat(parent.fd, oldName.c_str(), parent.fd, goneName.c_str()) != 0 ||
            ::renameat(parent.fd, freshName.c_str(), parent.fd, oldName.c_str()) != 0) {
            why = std::strerror(errno);
            return fail("rename the copy");
        }
        if (!RemoveAt(parent.fd, goneName.c_str(), why)) return fail("remove the earlier copy");
    }
    ::fsync(parent.fd);
    trace.line("The local tree %s was copied to %s and verified.", kLocalTree, kOldTree);
    return true;
}

// ---- files -------------------------------------------------------------------------------

int MoveFile(const char* from, const char* to) {
    // rename replaces an existing `to`. It does not copy, so paths on different file systems give
    // EXDEV.
    if (::rename(from, to) == 0 || errno == ENOENT) return 0;
    return errno;
}

int RemoveFile(const char* path) {
    if (::unlink(path) == 0 || errno == ENOENT) return 0;
    return errno;
}

// ---- registry values and tables ------------------------------------------------------------

void FreeRegistryValue(qv_data_type_t type, qv_value_t* value) {
    // The range check protects the table lookup. ptr_char stands for whichever pointer the value
    // holds; clearing it makes a second call for the same value harmless, as free accepts null.
    if (value == nullptr || type < 0 || type >= QV_DATA_TYPE_COUNT) return;
    if (cu_dtc_table_1[type] & CU_DTC_POINTER) std::free(value->ptr_char);
    value->ptr_char = nullptr;
}

int Columns::findColId(const char* name) const {
    // Positions count from the first user column, so the metadata index is one higher: for user
    // columns "Name" and "Value", "Value" gives 1 and is metadata column 2.
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return int(i);
    }
    return -1;
}

Columns UserColumns(const sr_table_metadata_t* md) {
    Columns c;
    for (uint32_t i = 1; md != nullptr && i < md->number_of_columns; ++i) {
        const sr_column_t& col = md->column_definitions[i];
        // A column without a name is kept as an empty one, so that position i in both vectors
        // still means metadata column i + 1. Null metadata gives no columns.
        c.names.push_back(col.name != nullptr ? col.name : "");
        c.types.push_back(col.type);
    }
    return c;
}

DirectoryList::~DirectoryList() {
    // Pass the struct by reference, as ListDirectory does: a copy would hold the same pointer and
    // free it again.
    if (list != nullptr) sr_free_directory_list(list, count);
}

int ListDirectory(sr_opaque_handle_t tree, const char* path, DirectoryList& out) {
    // `out` should be fresh, because a list it already holds is not freed before the call is given
    // its address.
    return sr_get_directory_list(tree, const_cast<char*>(path), 1, &out.list, &out.count);
}

bool TableExists(sr_opaque_handle_t tree, const char* path) {
    sr_opaque_handle_t t = 0;
    // A failure to open counts as absent, whatever its code. The handle is closed at once, so the
    // caller opens the table itself.
    if (sr_open_table(tree, const_cast<char*>(path), 1, &t) != 0) return false;
    sr_close_table(t);
    return true;
}

}  // namespace migration
