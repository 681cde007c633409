// MCMmap: a byte store backed by a file mapped into memory or, without a
// path, by a heap buffer.
//
// A file store is mapped for twice the file's length, but only the bytes
// below the file's end are ever touched (the pages past it are not backed).
// Writing past the end grows the file first, a whole page at a time, and
// maps it again: the store's address changes, so callers keep offsets, not
// addresses, across a `set`; a source inside the store itself is named as
// such and follows the move.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

class MCMmap {
  public:
    enum Mapping { SHARED, PRIVATE };

    class Exception {
      public:
        enum Code {
            NO_MEMORY = 1,
            SEEK_FAILED = 2,
            WRITE_FAILED = 3,
            MAP_NEW_FAILED = 4,
            ACCESS_DENIED = 5,  // on open, or mapping an existing file
            OPEN_FAILED = 6,
            STAT_FAILED = 7,
            NO_SPACE = 8,  // while filling pages
        };
        Exception(Code code, int error) : code_(code), error_(error) {}
        Code code() const { return code_; }
        int error() const { return error_; }  // errno of the failed call

      private:
        Code code_;
        int error_;
    };

    // A heap store of `initial_size` bytes.
    explicit MCMmap(uint64_t initial_size = 0);
    // A file store.  SHARED opens the file read-write and creates it (mode
    // 0644); PRIVATE opens it read-only and maps a copy-on-write image that
    // never reaches the file.  An empty file is first filled to
    // `initial_size` rounded up to whole pages (at least one) with the bytes
    // 0x00, 0x01 ... 0xFF over and over.
    MCMmap(const char* path, Mapping mapping, uint64_t initial_size);
    // A SHARED store on the file the caller has just created and holds open
    // read-write as `fd` (the descriptor stays the caller's); `path` names
    // it for growing.
    MCMmap(int fd, const char* path, uint64_t initial_size);
    // Writes a shared mapping back synchronously and unmaps it.
    ~MCMmap();
    MCMmap(const MCMmap&) = delete;
    MCMmap& operator=(const MCMmap&) = delete;

    // The address of the byte at `offset` (valid until the next `set` that
    // grows the store).
    uint8_t* locate(uint64_t offset) const { return base_ + offset; }
    // Copies `length` bytes from `source` to `offset`, growing the store when
    // they reach past its end.  `source_inside`: the source lies in this
    // store and moves with it.
    void set(uint64_t offset, const void* source, uint64_t length, bool source_inside = false);

    bool contains(uint64_t offset) const { return offset < size_; }
    uint64_t available(uint64_t offset) const { return offset < size_ ? size_ - offset : 0; }
    bool containsAddress(const void* p) const;
    uint64_t totalBytes() const { return size_; }

    // A file store shrinks to `size` rounded up to whole pages, a heap store
    // to exactly `size`; a larger size changes nothing.
    void truncateTo(uint64_t size);
    // Cuts the file to exactly `length` bytes and flushes it to disk.
    static void TruncateTo(const char* path, uint64_t length);
    static void TruncateTo(int fd, uint64_t length);

    // The store in hexadecimal: 32 bytes a line, a blank after every 4.
    void dump(FILE* out) const;

  private:
    // The one routine through which a file store changes length: the file
    // becomes `length` bytes (filled with the pattern when it grows) and is
    // mapped again.
    void resize_file(uint64_t length);
    // Fills the open file when it is empty and maps it.
    void open_mapped(int fd, uint64_t initial_size);
    void map_file(int fd, uint64_t length, bool fresh);
    int reopen() const;

    std::string path_;
    Mapping mapping_ = SHARED;
    bool file_ = false;
    uint8_t* base_ = nullptr;
    uint64_t size_ = 0;      // bytes of the file, or of the heap buffer
    uint64_t mapped_ = 0;    // bytes mapped (twice the file's length)
    uint64_t capacity_ = 0;  // bytes allocated for a heap store
    dev_t dev_ = 0;          // the file, so that a reopen finds the same one
    ino_t ino_ = 0;
};
