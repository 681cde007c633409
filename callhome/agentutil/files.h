// Whole-file reads and replacements shared by the properties and inittab
// edits (internal to agentutil).
#pragma once

#include <sys/stat.h>

#include <string>

namespace callhome::files {

// Reads the descriptor to its end; false on a read error.
bool read_all(int fd, std::string& out);

// Writes all of `data`; false on an error.
bool write_all(int fd, const std::string& data);

// Replaces `path` by a file holding `content`: a scratch file beside it
// (made by mkstemp, so no planted name is ever opened) gets the mode of
// `like` (and its owner when `keep_owner`), is written and synced, and is
// renamed over `path`.  False, with the error told on standard error and the
// file as it was, when any step fails.
bool replace(const std::string& path, const std::string& content, const struct stat& like,
             bool keep_owner);

}  // namespace callhome::files
