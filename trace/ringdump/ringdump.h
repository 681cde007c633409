// The trace report tool: shared declarations.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodeutil/cu_info.h"
#include "tr_file.h"

namespace rd {

// ---- messages (catalogue "qv_tr.cat", set 2) ----------------------------------
// The text of message n: the catalogue's when it agrees with the default.
const char* msg(int n);
// Prints message n formatted with the arguments to `out`.
void print_msg(FILE* out, int n, ...);
// Prints message n, then the system's text for `err` in what is left of a
// 128-byte line, then a newline, to standard error.
void print_sys_msg(int n, int err, ...);
void print_usage();
extern std::string g_program;
// The two reports of a damaged file, which have no catalogue number and are
// never translated (formats: offset twice; then length, type, sequence twice).
extern const char kBadRecordPastEnd[];
extern const char kBadRecordLength[];

// ---- settings -----------------------------------------------------------
enum class StartMode { All, Count, Time };
enum class StartKind { None, Now, PlusRecords, PlusSeconds, MinusRecords, MinusSeconds, Absolute };

struct StartSelection {
    StartKind kind = StartKind::None;
    uint64_t n = 0;
    int64_t sec = 0;  // absolute
    int32_t nsec = 0;
};
// Parses a -s value; 0 ok, else the message number (52 or 53).
int parse_start(const char* text, StartSelection& out);

struct Settings {
    std::string fields = "tic";
    bool follow = false;
    bool brief = false;
    bool raw = false;
    StartSelection start;
    std::string template_path = "/usr/sbin/telk/trctmplts:.";
};
extern Settings g_settings;

// ---- templates ------------------------------------------------------------
constexpr int kWholeRecord = -1;

struct TemplateConversion {
    int param = -1;            // parameter index (0-based), -1 for "z"
    int width_param = -1;      // "*" width parameter
    int precision_param = -1;  // "*" precision parameter
    size_t offset = 0;         // in the text
    size_t length = 0;
    std::string flags, width, precision, length_mod;
    char conv = 0;
    int type = 0;  // parameter type (low four bits), 0x10 unsigned
};

struct FormatEntry {
    uint32_t trace_point = 0;
    int block = kWholeRecord;
    bool positional = false;
    std::vector<int> param_types;  // one per parameter
    std::vector<TemplateConversion> convs;
    std::string text;
};

// Parses the format text of an entry; false (message printed) when it is in
// error.  `line` and `file` are for messages.
bool parse_format_entry(FormatEntry& e, int line);
// Parses a whole template file's contents into entries (later ones replace
// earlier ones with the same trace point and block).
void parse_template_text(const std::string& text, const std::string& file,
                         std::map<std::pair<uint32_t, int>, FormatEntry>& out);
// The entry for a component's trace point and block, or null.
const FormatEntry* find_template(const char component[4], uint32_t trace_point, int block);

// A parameter value for a template.
struct Param {
    enum Kind { Missing, Number, String, Bytes } kind = Missing;
    uint64_t bits = 0;
    std::string str;
    const uint8_t* data = nullptr;
    size_t size = 0;
};
// Takes packed parameters from `data` by the entry's parameter types;
// returns the bytes consumed.
size_t unpack_params(const FormatEntry& e, const uint8_t* data, size_t size, bool file64,
                     std::vector<Param>& out);
// Appends the entry's text with the parameters.
void render_template(std::string& out, const FormatEntry& e, const std::vector<Param>& params,
                     bool file64);
void hex_dump(std::string& out, const uint8_t* data, size_t size);
// Appends printf-formatted text of any length.
void append_fmt(std::string& out, const char* spec, ...) __attribute__((format(printf, 2, 3)));

// ---- files ----------------------------------------------------------------
struct Queued {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;  // the record (or a discard marker)
    size_t cost() const { return 16 + bytes.size(); }
};

struct ThreadIndent {
    uint16_t level = 0;
    bool indent_after = false;
    bool blank_after = false;
};

struct TraceFile {
    std::string path;
    int fd = -1;
    uint8_t* map = nullptr;
    uint32_t length = 0;
    int index = 0;
    cu_procspeed_t speed{};         // the formatter's, replaced by process starts
    cu_procspeed_t reader_speed{};  // the reader's, from the header
    bool file64 = false;
    StartMode mode = StartMode::All;
    uint64_t count_threshold = 0;
    int64_t start_sec = 0;
    int32_t start_nsec = 0;
    uint64_t seen = 0;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::list<Queued> queue;
    size_t queued_bytes = 0;
    bool discard = false;
    pthread_t thread{};
    bool thread_started = false;
    int64_t latest_sec = 0;
    int32_t latest_nsec = 0;
    bool latest_known = false;
    std::map<uint32_t, ThreadIndent> indents;

    tr::FileHeader* header() { return reinterpret_cast<tr::FileHeader*>(map); }
};

// Opens, checks and prints the header of a file, and starts its reader;
// false after printing the message.
bool open_trace_file(TraceFile& f);
void close_trace_file(TraceFile& f);
void* reader_main(void* arg);
// Removes the formatted oldest record of `f`'s queue.
void after_format(TraceFile& f, size_t cost);

// ---- formatting ----------------------------------------------------------
// Formats one queued record of `f` to standard output.
void format_record(TraceFile& f, const Queued& q, size_t file_count);
void record_time(const cu_procspeed_t& speed, const tr::RecordHeader& r, int64_t& sec,
                 int32_t& nsec);

}  // namespace rd
