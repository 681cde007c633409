// Helpers for the syncs of a commit's changed maps, which must all be on
// the device before the key names them, but in no order among themselves.
#ifndef REGENGINE_MAP_SYNCS_H
#define REGENGINE_MAP_SYNCS_H

#include <cstddef>

namespace sr_files {

// Starts writing the dirty pages of the open file `fd` in [0, length) to the
// device and returns without waiting (sync_file_range, write only): the
// sync that follows then finds them on their way.  Syncs nothing by itself;
// failures are left to that sync to report.
void StartWriteback(int fd, std::size_t length);

// Writes the dirty pages of `fd` in [0, length) and waits until the device
// has them (sync_file_range: wait, write, wait).  The device may still hold
// them in its volatile cache, and no metadata is written: only a later sync
// that flushes the device's cache makes them durable, and only where the
// file's size and blocks were already durable.  0, or -1 when a write
// failed.
int WriteAndWait(int fd, std::size_t length);

// How the file system holding a directory takes syncs.
enum class SyncKind {
    Memory,  // tmpfs, ramfs: a sync returns at once
    Disk,    // any other: each file is synced on its own
    // ext2/3/4: every data sync ends with a flush of the whole device's
    // write cache after its own writes completed (or a journal commit that
    // flushes it), and rewriting blocks a file already has changes no
    // metadata, so one sync can make several files' written pages durable.
    DiskFlushedAsAWhole,
};
SyncKind KindOfFileSystem(const char* directory);

}  // namespace sr_files

#endif
