// Whole-file reads, replacements and the editors' lock shared by the
// properties and inittab edits (internal to agentutil).
#pragma once

#include <signal.h>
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

// An edit's hold of `path`: the lock of PATH.twl.lock (a file beside it that
// only its maker may open, never a link, removed by its holder before it lets
// go), waited for; the terminal's signals (stops, interrupt, quit, hangup)
// and a SIGPIPE from an error told to a reader that has gone wait from the
// start of that wait until the lock is given up at the end of the hold, so
// an edit is done whole or not begun and no lock file is left.
class EditLock {
  public:
    explicit EditLock(const std::string& path);
    ~EditLock();
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;

    // False when the lock could not be taken (errno set).
    bool held() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

  private:
    sigset_t old_mask_{};
    std::string name_;
    int fd_ = -1;
};

}  // namespace callhome::files
