// File steps shared by the persistent maps and the table's key file.
#ifndef REGENGINE_MAP_FILES_H
#define REGENGINE_MAP_FILES_H

#include <sys/types.h>

namespace sr_files {

// Result code of a failed open: 22 for EACCES/EPERM, 666 (thrown) for
// ENOSPC, else `other`.
int OpenFailure(int error, int other);

// Opens one of a table's or a tree's files (flags as for open, O_CLOEXEC
// added), never through a link left at its name: a writer would change, or
// make, the file the link names (ELOOP, so 600 or 1077 to the caller).
int OpenTableFile(const char* path, int flags, mode_t mode = 0);

// Opens a lock file as OpenTableFile does, and without waiting:
// a FIFO at a lock file's path would hold an open for reading or writing
// until someone opened its other end, and every command on the tree with
// it.  The flock taken through the descriptor still waits as asked.
int OpenLockFile(const char* path, int flags, mode_t mode = 0);

// Writes all bytes at offset; false with errno set when short.
bool WriteAll(int fd, const void* data, size_t length, off_t offset);

// Throws SRException 666 for ENOSPC, else returns 603.
int WriteFailure(int error);

// Renames without replacing an existing file: 0, or the errno.
int RenameNoReplace(const char* from, const char* to);

// fsync of the directory that holds `path`: 0 or -1.
int SyncDirectoryOf(const char* path);

}  // namespace sr_files

#endif
