// What eventconvert and handleconvert share: their trace ("_RT1"), the
// exit status a code gives, the list of kept table names, the copy of the
// local tree made, verified and put in place before anything changes, row
// buffers sized by the table, and the values the registry hands out.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "nodeutil/qv_value.h"
#include "regengine/sr_face.h"

namespace migration {

// The local tree on disk and its copy.
inline constexpr char kLocalTree[] = "/var/qv/IW/registry/local_tree";
inline constexpr char kOldTree[] = "/var/qv/IW/registry/local_tree.old";
// The mount point of the local tree and the tables the tools know.
inline constexpr char kMountPoint[] = "Server";
inline constexpr char kMountPath[] = "/Server";
inline constexpr char kEventsTable[] = "/Server/Zyb/ServiceEvent/Resources";
inline constexpr char kClassTable[] = "/Server/Zyb/ServiceEvent/Class";
inline constexpr char kEventsDirectory[] = "/Server/Zyb/ServiceEvent";

// Codes of the tools' own failures (the registry's codes pass as they are).
inline constexpr int kWriteFailed = 26;  // also a failed or unverified copy of the tree
inline constexpr int kNoMemory = 27;
inline constexpr int kListNoMemory = 999;  // a list or definition could not be had
inline constexpr int kUnfitTable = 419;    // the table's columns or values do not fit

// The exit status of a run that ended with `rc` (0, 2 write, 3 memory, 4 other).
int ExitStatus(int rc);

// The tool's trace: component "_RT1" (categories "Errors" and "Info"), all
// levels on, into `file`; each line one record holding the text as it
// stands.  `prefix` starts every line, which is cut to `room` characters
// (prefix included).  With `echo` every line also goes to standard output
// as "tMsg=<line>".
class Trace {
  public:
    Trace(const char* prefix, size_t room) : prefix_(prefix), room_(room) {}
    void setUp(const char* file, bool echo);
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vline(const char* format, va_list args);
    // "<routine> failed, return code is <rc> "
    void failed(const char* routine, int rc);

  private:
    std::string prefix_;
    size_t room_;
    bool echo_ = false;
};

// The end of a run of either tool: closes the tree when one was opened and
// traces the status's last line: `success_line` after 0, `nothing_line`
// after -1 (nothing to do, status 0), `write_line` for status 2; a null
// line traces nothing.  `run` may throw std::bad_alloc: no memory.
int EndRun(Trace& trace, int (*run)(), const sr_opaque_handle_t& tree, const char* success_line,
           const char* nothing_line, const char* write_line);

// Owned copies of the table paths a removal keeps.
class TblList {
  public:
    explicit TblList(size_t room) { names_.reserve(room); }
    int addObj(const std::string& name);
    int findTblName(const std::string& name) const;

  private:
    std::vector<std::string> names_;
};

// Makes "local_tree.old" a copy of the local tree: written beside it as
// "local_tree.old.new", compared with the tree (entries, types, sizes,
// contents) and only then put in the place of the earlier copy.  A failed
// or unverified copy leaves the earlier copy and the tree as they were;
// false, with the reason traced.
bool BackUpLocalTree(Trace& trace);

// Moves `from` to `to` (both files); a missing `from` is no failure.  0, or
// errno.
int MoveFile(const char* from, const char* to);
// Removes a file; a missing one is no failure.  0, or errno.
int RemoveFile(const char* path);

// Frees what the registry handed out for one value (one block each).
void FreeRegistryValue(qv_data_type_t type, qv_value_t* value);

// The user columns (after column 0) of a table's metadata.
struct Columns {
    std::vector<std::string> names;
    std::vector<qv_data_type_t> types;
    // The position among the user columns, or -1 (`findColId`).
    int findColId(const char* name) const;
};
Columns UserColumns(const sr_table_metadata_t* md);

// The directory listing of `path` (recursive), freed on destruction.
struct DirectoryList {
    sr_entry_metadata_t* list = nullptr;
    int count = 0;
    ~DirectoryList();
};
int ListDirectory(sr_opaque_handle_t tree, const char* path, DirectoryList& out);

// Whether a table exists at `path` of the tree.
bool TableExists(sr_opaque_handle_t tree, const char* path);

}  // namespace migration
