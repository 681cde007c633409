// One trace record of the frame microcode tools through the program's
// `trace` object: the application, its version, the entity, the source
// file's name and line, the host (`current_hostname`), the time of day, the
// text and the data attached.  Type 1 is a line of text, type 3 a record
// that may carry data.
#pragma once

void frame_trace(const char* appl, const char* version, const char* entity, const char* file,
                 unsigned line, unsigned level, unsigned char type, const void* data,
                 unsigned data_len, const char* fmt, ...) __attribute__((format(printf, 10, 11)));

// A source file's own name, without the build's path to it.
const char* source_name(const char* path);
