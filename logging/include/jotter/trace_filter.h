// Which records the trace daemon writes: its configuration file names an
// application whose records all pass and a detail level that any other
// record must reach.  The daemon filters with it; a client asks first
// (trace_wanted) so that a record the daemon would drop is never built.
#pragma once

#include <string>

#include "jotter/trace_rec.h"

// The daemon's configuration file.
inline constexpr const char* TRACE_CONFIG_FILE = "/opt/vyt/data/jotterd.config";

// The most TRACE_CONFIG_FILE may hold: a few short lines are all it needs,
// and the whole text is held in memory.
inline constexpr unsigned TRACE_CONFIG_MAX_BYTES = 64 * 1024;

// What reading the configuration file's text found.
enum class ConfigText {
    kRead,        // the text is the whole file
    kNotRegular,  // a FIFO, device or directory stands at the name
    kTooLarge,    // over TRACE_CONFIG_MAX_BYTES
    kFailed,      // errno tells why
};

// Opens TRACE_CONFIG_FILE for read_config_text, without waiting for a
// writer of a FIFO planted at the name; -1 with errno.
int open_config_file();

// The text of the configuration file open on fd: only a regular file of at
// most TRACE_CONFIG_MAX_BYTES is read, since a FIFO would hold the reader
// and a device such as /dev/zero would never end.  fd stays open.
ConfigText read_config_text(int fd, std::string& text);

// The settings of TRACE_CONFIG_FILE; the defaults stand for a missing file.
struct JotterdSettings {
    int level = 1;
    std::string appl = "VNM";
    int byte_limit = 6000000;
};

// Applies one configuration line ("key=value") to the settings; unknown keys,
// lines without "=" or without a value change nothing.  A byte_limit that is
// not a whole number keeps the previous value.
void apply_config_line(const std::string& line, JotterdSettings& s);

// True when a record passes the filter: its application is the configured
// one, or its level is at least the configured level.
bool record_passes(const trace_rec_t& rec, const JotterdSettings& s);
bool record_passes(unsigned level, const char* appl, const JotterdSettings& s);

// Whether the daemon of this host would write a record of this level and
// application, by its configuration file as read at most a second ago.  A
// file that cannot be read counts as missing (the defaults, which pass
// every level but 0).  Thread-safe; a record at or above the level read
// last costs no lock.
bool trace_wanted(unsigned level, const char* appl);
