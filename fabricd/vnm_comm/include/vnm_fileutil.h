// Opening of the daemon's own output files (dumps, scripts, results).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

// Opens path for writing, created or emptied with mode 0664 (less the
// creation mask); a stream alone cannot choose the mode of what it creates.
// A file that cannot be opened leaves a closed stream whose writes have no
// effect.
inline bool vnm_open_fresh(std::ofstream& out, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) return false;
    ::close(fd);
    out.open(path, std::ios::out | std::ios::trunc);
    return out.is_open();
}
