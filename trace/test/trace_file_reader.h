// Test-side reading of trace files by raw byte offsets, independent of the
// library's own structures.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"

namespace trtest {

// A new directory under /tmp for one test program's files, removed with
// them when the program ends: each test runs as a program of its own, and
// the trace files it leaves take megabytes.  Children the program forks
// share the directory and leave it alone.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix) : owner_(getpid()) {
        std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (path_ == "/tmp" || getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    pid_t owner_;
    std::string path_ = "/tmp";
};

// A fresh name under /tmp for a trace file the library creates.
inline std::string temp_file_path(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return "";
    close(fd);
    unlink(tmpl.c_str());
    return tmpl;
}

inline std::vector<uint8_t> read_file(const std::string& path) { return qvtest::slurp_bytes(path); }

inline uint32_t u32(const std::vector<uint8_t>& f, size_t off) {
    uint32_t v;
    std::memcpy(&v, f.data() + off, 4);
    return v;
}
inline uint16_t u16(const std::vector<uint8_t>& f, size_t off) {
    uint16_t v;
    std::memcpy(&v, f.data() + off, 2);
    return v;
}
inline uint64_t u64(const std::vector<uint8_t>& f, size_t off) {
    uint64_t v;
    std::memcpy(&v, f.data() + off, 8);
    return v;
}

struct Rec {
    uint32_t offset, length;
    uint16_t type;
    uint32_t seq;
    std::string component;
    uint32_t tid;
    uint64_t time;
    uint32_t trace_point;
};

// The records from the oldest (next write position) around to it again;
// `ok` is false when the records do not tile the data area soundly.
inline std::vector<Rec> records(const std::vector<uint8_t>& f, bool& ok) {
    std::vector<Rec> out;
    ok = false;
    if (f.size() < 84) return out;
    uint32_t len = u32(f, 20);
    uint32_t start = u32(f, 44);
    if (len != f.size() || start < 84 || start > len) return out;
    if (start == len) start = 84;
    uint32_t pos = start;
    for (size_t steps = 0; steps < f.size() / 28 + 2; ++steps) {
        if (pos + 28 > len) return out;
        uint32_t rl = u32(f, pos);
        if (rl < 28 || rl % 4 != 0 || rl > len - pos) return out;
        Rec r{pos, rl, u16(f, pos + 4), u32(f, pos + 8), "", 0, 0, 0};
        if (rl >= 32) {
            r.component.assign(reinterpret_cast<const char*>(f.data() + pos + 12),
                               strnlen(reinterpret_cast<const char*>(f.data() + pos + 12), 4));
            r.tid = u32(f, pos + 16);
            r.time = u64(f, pos + 20);
            r.trace_point = u32(f, pos + 28);
        }
        out.push_back(r);
        pos += rl;
        if (pos == len) pos = 84;
        if (pos == start) {
            ok = true;
            return out;
        }
    }
    return out;
}

// Only the records of a type other than free space.
inline std::vector<Rec> used_records(const std::vector<uint8_t>& f, bool& ok) {
    std::vector<Rec> all = records(f, ok), out;
    for (const Rec& r : all)
        if (r.type != 0) out.push_back(r);
    return out;
}

}  // namespace trtest
