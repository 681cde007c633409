// The files the frame microcode tools read (a control file, the
// last-install record, a microcode image): a regular file, looked at
// without waiting, so that a pipe, a device or a directory at the name is
// refused rather than waited on or read without end.
#pragma once

#include <cstddef>
#include <string>

enum class FileRead {
    Ok,
    NoFile,       // it cannot be opened
    NotRegular,   // a device, a pipe, a directory
    TooLarge,     // more than the bytes allowed
    LineTooLong,  // a line of more than the bytes allowed
    Unreadable,   // a read failed
};

// The whole text of the file at `path` into `text`: at most `max_size`
// bytes, each line at most `max_line` (0: lines unbounded).
FileRead read_regular_file(const std::string& path, size_t max_size, size_t max_line,
                           std::string& text);

// What is at `path` now: Ok for a regular file, else NoFile or NotRegular.
FileRead regular_file_at(const std::string& path);
