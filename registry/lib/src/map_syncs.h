// Helpers for the syncs of a commit's changed maps, which must all be on
// the device before the key names them, but in no order among themselves.
#ifndef REGENGINE_MAP_SYNCS_H
#define REGENGINE_MAP_SYNCS_H

#include <cstddef>

namespace sr_files {

// Starts writing the file's dirty pages in [0, length) to the device and
// returns without waiting (sync_file_range, write only): the sync that
// follows then finds them on their way.  Syncs nothing by itself; failures
// are left to that sync to report.
void StartWriteback(const char* path, std::size_t length);

// Whether the file system holding `path` keeps files in memory (tmpfs,
// ramfs), where a sync returns at once and starting it early only costs an
// open.
bool InMemoryFileSystem(const char* path);

}  // namespace sr_files

#endif
