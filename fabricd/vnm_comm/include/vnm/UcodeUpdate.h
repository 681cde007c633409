// The adapter microcode update list: which CECs still have to receive new
// adapter microcode, and at which level, kept across restarts in
// "/var/vyt/correctiveservice/adapter/ucode.updates" ("%d %d %s" lines).
// Any task may make an instance; the file and its lock are process-wide, and
// a skipped line is reported after the lock is given back.
#pragma once

#include <functional>
#include <list>
#include <string>

#include "vnm/ucode_info.h"

class UcodeUpdate {
  public:
    static constexpr const char* UCODE_FILE = "/var/vyt/correctiveservice/adapter/ucode.updates";

    UcodeUpdate();
    // Appends the file's entries in file order; -1 when it cannot be opened.
    // A line whose level is not a safe file-name token is skipped.
    int ucodeRead(std::list<ucodeInfo>& out);
    // Replaces the file by the list: written to a temporary file in the same
    // directory, synced and renamed over it, so the list is never lost.  -1
    // when a step fails or an entry's level is not a safe token.
    int ucodeWrite(std::list<ucodeInfo> entries);
    // In one hold of the file's lock (so that no other task's change falls
    // between the read and the write): `edit` gets the file's entries (none
    // when there is no file) and turns them into the list to write, written
    // as ucodeWrite does, or returns false to leave the file as it is.  0
    // written, 1 left, -1 when the write failed.
    int ucodeEdit(const std::function<bool(std::list<ucodeInfo>& entries)>& edit);
    // Removes every entry of the CEC; the file goes when it becomes empty.
    int ucodeUpdate(int frame, int cage);
    void removeUcodeFile();

    // The level rule: [A-Za-z0-9._-], at most 63 characters, no "..".
    static bool validLevel(const std::string& level);
    // Where a skipped line is reported (the initialisation log once the
    // initialisation task runs); null: nowhere.
    static void (*trace)(const char* line);
};
