/*
 * The one way every writer changes the hub's ACL file: an exclusive flock on
 * the file itself for the whole read-modify-write, the locked descriptor
 * checked to still be the path's file, the output created next to it only
 * once the lock is held, flushed to disk and renamed over the path.  A
 * reader (the hub takes no lock) sees the old file or the new one, never a
 * half-written one; concurrent writers are serialised and none loses
 * another's change.
 */
#ifndef QV_ACLREWRITE_H
#define QV_ACLREWRITE_H

#include <cstdio>
#include <functional>

namespace aclrewrite {

enum Result : int {
    kDone = 0,
    kCannotOpen = 1,  // the file (or its default copy) cannot be opened or created
    kCannotLock = 2,  // another writer kept the lock through every attempt
    kCopyFailed = 3,  // reading or writing lines failed
    kSwapFailed = 4,  // the backup link, flush or rename failed
};

struct Options {
    /* Copied into place first when the file is missing or empty; null: no
     * default (a missing file is then kCannotOpen). */
    const char* defaultPath = nullptr;
    /* Made a hard link to the file as it was before this change; null: none. */
    const char* backupPath = nullptr;
    /* How long a change waits for another writer's lock, trying every few
     * milliseconds, so that a writer that edits again at once does not keep
     * the lock through every try. */
    unsigned int waitMilliseconds = 3000;
};

/* edit reads the current file from in and writes the new one to out; its
 * non-zero result ends the change with that result and the file as it was.
 * The output file of a failed change is removed. */
int rewrite(const char* path, const Options& options,
            const std::function<int(std::FILE* in, std::FILE* out)>& edit);

}  // namespace aclrewrite

#endif
