/*
 * Keeps a list of hosts with their partitions and brings it up to date by running a console
 * command and reading the files it leaves. A poll deletes the old files, runs the command, reads
 * all three lists, and only then applies states, deletions and servers in that order. Each step
 * changes the shared data under a lock, gathers what it has to report, and calls the owner after
 * the lock is released. The host list belongs to one object under its own mutex, while the server
 * list, its callback and the paths are shared by all objects under two others. Pushing a key to a
 * server uses the same command runner and file reader but does not touch the host list.
 */
#include "PartitionStatus.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "ManagedNode.h"
#include "VividRmcp.h"
#include "vivid/cmd_exec.h"
#include "vivid/dyx_common.h"
#include "vivid/vivid_log.h"

namespace vivid {
namespace {

// Class-wide state, each part under its own lock: the server-list callback,
// the last good server listing, and the console paths.
std::mutex gCecMutex;
// The callback and its argument are set and copied as a pair under gCecMutex, so a callback is not
// handed the argument of another registration.
PartitionStatus::CECListCB gCecListCB = nullptr;
void* gCecListCBArg = nullptr;
std::vector<std::string> gServers;

std::mutex gPathMutex;
ConsolePaths gPaths;

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The command writes its files afresh: what an earlier run (or anyone else)
// left must not be read as this run's answer.
void removeStale(const std::string& path) {
    // ENOENT is the ordinary case of no earlier run. Any other failure is traced and the caller
    // goes on.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        dmsrminfo_trace("PartitionStatus: cannot remove %s, errno %d", path.c_str(), errno);
}

// Kept apart from -1 so that setKeyOnCEC can fail a run that was cut off without looking at its
// result file.
constexpr int kEndedAtLimit = -2;

// Runs a console command by its path (no shell sees any argument); its
// exit status, -1 when it could not be run, kEndedAtLimit when it was ended
// at the runner's time limit (what it left is no answer).
int runConsoleCommand(const char* path, const char* const* argv, const char* input) {
    // Every exception ends here as -1, so callers have only a number to test.
    try {
        CmdExec exec;
        const int status = exec.Execute(path, argv, input, nullptr, nullptr);
        return exec.timedOut() ? kEndedAtLimit : status;
    } catch (const std::exception& e) {
        dmsrminfo_trace("PartitionStatus: %s could not run: %s", path, e.what());
    } catch (...) {
        dmsrminfo_trace("PartitionStatus: %s could not run", path);
    }
    return -1;
}

}  // namespace

// The file is opened first and examined through its descriptor, so the file that was checked is
// the one that is read, even if the path is changed in between.
bool readConsoleFile(const std::string& path, uid_t owner, std::size_t lineMax,
                     std::vector<std::string>& lines) {
    lines.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_CLOEXEC keeps the
    // descriptor out of commands started by other threads meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
        (st.st_mode & S_IWOTH) != 0) {
        dmsrminfo_trace(
            "PartitionStatus: %s refused (not a regular file of uid %u closed to "
            "others)",
            path.c_str(), unsigned(owner));
        ::close(fd);
        return false;
    }
    // Once fdopen succeeds, the stream owns the descriptor and fclose closes both; only on failure
    // must it be closed by hand.
    std::FILE* file = ::fdopen(fd, "r");
    if (file == nullptr) {
        ::close(fd);
        return false;
    }
    // A longer line is no name at all: cut short it would name something
    // else.
    std::string line;
    bool tooLong = false;
    // Ends one line, and must reset both variables for the next. With lineMax 4, "1234" is kept,
    // while the fifth character of "12345" sets tooLong and the whole line is dropped.
    auto finish = [&] {
        if (tooLong)
            dmsrminfo_trace("PartitionStatus: %s: a line over %zu characters skipped", path.c_str(),
                            lineMax);
        else
            lines.push_back(line);
        line.clear();
        tooLong = false;
    };
    // `c` must be an int: as a char, a byte of 0xFF could not be told from EOF.
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\n')
            finish();
        else if (line.size() < lineMax)
            line.push_back(char(c));
        else
            tooLong = true;
    }
    // Takes in a last line that has no line end. Empty lines in the middle are kept, so "a", a
    // blank line and "b" give three entries, and callers must cope with empty ones.
    if (!line.empty() || tooLong) finish();
    std::fclose(file);
    return true;
}

PartitionStatus::PartitionStatus() = default;

PartitionStatus::~PartitionStatus() { freePartitionEntLst(); }

void PartitionStatus::registerForCECList(CECListCB callback, void* arg) {
    std::lock_guard<std::mutex> hold(gCecMutex);
    gCecListCB = callback;
    gCecListCBArg = arg;
}

bool PartitionStatus::runningOnVyt() {
    const bool on = isOnAnPym();
    dmsrminfo_trace(on ? "PartitionStatus: running on the Vyt"
                       : "PartitionStatus: NOT running on the Vyt");
    return on;
}

void PartitionStatus::setConsolePaths(const ConsolePaths& paths) {
    std::lock_guard<std::mutex> hold(gPathMutex);
    gPaths = paths;
}

// Returns a copy, so a poll or key push works with one set of paths from start to end even if
// setConsolePaths runs meanwhile.
ConsolePaths PartitionStatus::consolePaths() {
    std::lock_guard<std::mutex> hold(gPathMutex);
    return gPaths;
}

bool PartitionStatus::validServerName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    std::size_t n = 0;
    for (const char* p = name; *p != '\0'; ++p, ++n) {
        // isalnum is undefined for a negative value, which a plain char above 127 may have.
        const unsigned char c = static_cast<unsigned char>(*p);
        // `n` is the number of characters already accepted, so a name of 127 passes and the 128th
        // character refuses it without reading further.
        if (n >= kConsoleNameMax || !(std::isalnum(c) || c == '-' || c == '*')) return false;
    }
    return true;
}

// Host names go to the owner's callbacks and from there into selections;
// a partition key longer than the console's names can never match one.
bool PartitionStatus::acceptable(const char* hostname, const char* partitionName) {
    // This test has to come first: the callers build std::string objects from both pointers once
    // the entry is accepted.
    if (hostname == nullptr || partitionName == nullptr) return false;
    if (!validHostname(hostname)) {
        dmsrminfo_trace("PartitionStatus: host name \"%.*s\" skipped", 255, hostname);
        return false;
    }
    if (*partitionName == '\0' || std::strlen(partitionName) > kConsoleNameMax) {
        dmsrminfo_trace(
            "PartitionStatus: partition key of %s skipped (empty or over %zu "
            "characters)",
            hostname, kConsoleNameMax);
        return false;
    }
    return true;
}

// Entries are appended without looking for duplicates, so a host given twice is listed twice. The
// given status is kept as the starting point for the next comparison.
void PartitionStatus::addInitialHosts(const std::vector<PartitionEntry>& entries) {
    std::lock_guard<std::mutex> hold(itsMutex);
    for (const PartitionEntry& e : entries) {
        if (!acceptable(e.hostname.c_str(), e.partitionName.c_str())) continue;
        PartitionEntry copy = e;
        // A count brought along from elsewhere would shorten the wait: with 1 left in it, a single
        // listing without the partition would reach 2 and report it gone.
        copy.missed = 0;
        itsList.push_back(std::move(copy));
    }
    for (const PartitionEntry& e : itsList)
        dmsrminfo_trace("PartitionStatus: host %s partition %s status is %d", e.hostname.c_str(),
                        e.partitionName.c_str(), int(e.status));
}

void PartitionStatus::addHost(const char* hostname, const char* partitionName) {
    addPartitionEntry(hostname, partitionName, kPartitionActive);
}

// Adding calls no callback. The owner hears of the host when a poll finds a status other than the
// one given here.
void PartitionStatus::addPartitionEntry(const char* hostname, const char* partitionName,
                                        int32_t status) {
    if (!acceptable(hostname, partitionName)) return;
    std::lock_guard<std::mutex> hold(itsMutex);
    itsList.push_back(PartitionEntry{hostname, partitionName, status, 0});
}

void PartitionStatus::removeHost(const char* hostname) {
    if (hostname == nullptr) return;
    std::lock_guard<std::mutex> hold(itsMutex);
    // Drops every entry of that host, while changeHostname and getHostStatus stop at the first
    // match.
    std::erase_if(itsList, [&](const PartitionEntry& e) { return e.hostname == hostname; });
}

void PartitionStatus::changeHostname(const char* oldName, const char* newName) {
    if (oldName == nullptr || newName == nullptr) return;
    std::lock_guard<std::mutex> hold(itsMutex);
    for (PartitionEntry& e : itsList)
        if (e.hostname == oldName) {
            // Partition key, status and missed count stay as they are, so a rename neither
            // restarts the deletion count nor reports a change.
            e.hostname = newName;
            return;
        }
}

int32_t PartitionStatus::getHostStatus(const char* hostname) const {
    if (hostname == nullptr) return kPartitionUnknown;
    std::lock_guard<std::mutex> hold(itsMutex);
    for (const PartitionEntry& e : itsList)
        if (e.hostname == hostname) return e.status;
    return kPartitionUnknown;
}

void PartitionStatus::freePartitionEntLst() {
    std::lock_guard<std::mutex> hold(itsMutex);
    itsList.clear();
}

std::vector<PartitionEntry> PartitionStatus::entries() const {
    std::lock_guard<std::mutex> hold(itsMutex);
    return itsList;
}

// Empty until a listing with at least one acceptable server name has come in.
std::vector<std::string> PartitionStatus::serverSnapshot() {
    std::lock_guard<std::mutex> hold(gCecMutex);
    return gServers;
}

// itsMutex is not held while the command runs or the files are read, so getHostStatus and the
// adders do not wait for the console.
void PartitionStatus::updateStatus() {
    dmsrminfo_trace("PartitionStatus::updateStatus entered");
    const ConsolePaths paths = consolePaths();
    for (const std::string* p : {&paths.actptnlist, &paths.ptnlist, &paths.ceclist})
        removeStale(*p);
    const char* const argv[] = {paths.getcimstatus.c_str(), nullptr};
    const int rc = runConsoleCommand(paths.getcimstatus.c_str(), argv, nullptr);
    dmsrminfo_trace("PartitionStatus::updateStatus, after running command");
    // Covers the command's own nonzero exit as well as -1 and kEndedAtLimit from the runner.
    if (rc != 0) {
        // A failed listing says nothing about the partitions.
        dmsrminfo_trace("PartitionStatus: getcimstatus ended with %d, nothing changes", rc);
        return;
    }
    // An empty listing is as unknown as a missing one; a run that leaves
    // none of the three lists changes nothing.
    std::vector<std::string> active, all, servers;
    // All three files are read before any is applied, because whether the run told anything at all
    // depends on the three together.
    const bool haveActive =
        readConsoleFile(paths.actptnlist, paths.owner, kConsoleNameMax, active) && !active.empty();
    const bool haveAll =
        readConsoleFile(paths.ptnlist, paths.owner, kConsoleNameMax, all) && !all.empty();
    const bool haveServers =
        readConsoleFile(paths.ceclist, paths.owner, kConsoleNameMax, servers) && !servers.empty();
    if (!haveActive && !haveAll && !haveServers) {
        dmsrminfo_trace("PartitionStatus: getcimstatus listed nothing, nothing changes");
        return;
    }
    if (!haveActive) dmsrminfo_trace("PartitionStatus: error - /tmp/actptnlist not found");
    // If only the active list is missing, this still runs and turns every host to 127, and the
    // other two lists are applied as usual.
    updateForStatusChange(haveActive ? &active : nullptr);
    if (haveAll)
        updateForDeletions(all);
    else
        dmsrminfo_trace("PartitionStatus: error - /tmp/ptnlist not found");
    if (haveServers)
        updateForCECListChange(servers);
    else
        dmsrminfo_trace("PartitionStatus: error - /tmp/ceclist not found");
}

// `active` null: the active partitions are unknown, every host becomes 127
// and none counts as inactive.
void PartitionStatus::updateForStatusChange(const std::vector<std::string>* active) {
    std::vector<std::string> changed, inactive;
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        for (PartitionEntry& e : itsList) {
            int32_t now = kPartitionUnknown;
            if (active != nullptr) {
                now = contains(*active, e.partitionName) ? kPartitionActive : kPartitionInactive;
                dmsrminfo_trace("current status for %s is %d", e.partitionName.c_str(), int(now));
            }
            // Only transitions are reported. A partition that stays inactive over five polls is
            // announced at the first and not at the next four.
            if (now == e.status) continue;
            e.status = now;
            changed.push_back(e.hostname);
            // A host going from 1 to 0 lands in both lists; one going to 127 lands in `changed`
            // alone, so an unknown state does not reach the delete callback.
            if (now == kPartitionInactive) inactive.push_back(e.hostname);
        }
        for (const PartitionEntry& e : itsList)
            dmsrminfo_trace("PartitionStatus: host %s partition %s status is %d",
                            e.hostname.c_str(), e.partitionName.c_str(), int(e.status));
    }
    // The names were copied out under the lock because itsMutex is not recursive: a callback that
    // asked for getHostStatus with it held would deadlock. Status changes are told before
    // deletions.
    if (!changed.empty() && partitionStatusCB != nullptr) {
        dmsrminfo_trace("PartitionStatus: invoking partitionStatusCB");
        partitionStatusCB(partitionStatusCBArg, changed);
        dmsrminfo_trace("PartitionStatus: after invoking partitionStatusCB");
    }
    if (partitionDeleteCB != nullptr)
        for (const std::string& h : inactive) partitionDeleteCB(partitionDeleteCBArg, h.c_str());
}

// A partition is gone only when two consecutive listings lack it; the
// entries stay until the owner removes them.
void PartitionStatus::updateForDeletions(const std::vector<std::string>& all) {
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        for (PartitionEntry& e : itsList) {
            if (contains(all, e.partitionName)) {
                // One sighting starts the count again: missing, present, missing leaves it at 1
                // and nothing is reported.
                e.missed = 0;
                continue;
            }
            // The count goes on past 2, so the host is reported again at each further listing that
            // lacks it until the owner removes the entry. The delete callback must accept repeats.
            if (++e.missed >= 2) gone.push_back(e.hostname);
            dmsrminfo_trace("PartitionStatus: partition %s of %s missing from %d listing(s)",
                            e.partitionName.c_str(), e.hostname.c_str(), e.missed);
        }
    }
    if (partitionDeleteCB != nullptr)
        for (const std::string& h : gone) partitionDeleteCB(partitionDeleteCBArg, h.c_str());
}

// Filters the caller's vector in place. If no name survives, the last good list stays and the
// callback is not called.
void PartitionStatus::updateForCECListChange(std::vector<std::string>& servers) {
    std::erase_if(servers, [](const std::string& s) {
        if (validServerName(s.c_str())) return false;
        dmsrminfo_trace(
            "PartitionStatus: server name \"%.*s\" skipped (not a machine type, "
            "model and serial number)",
            int(kConsoleNameMax), s.c_str());
        return true;
    });
    CECListCB callback = nullptr;
    void* arg = nullptr;
    {
        std::lock_guard<std::mutex> hold(gCecMutex);
        if (!servers.empty()) gServers = servers;
        // Copied under the lock and called after it is released, so the callback may use
        // serverSnapshot or register anew.
        callback = gCecListCB;
        arg = gCecListCBArg;
    }
    if (callback != nullptr && !servers.empty()) callback(arg, servers);
}

// Failures found on this side return 1; otherwise the number comes from the result file and not
// from the exit status.
int PartitionStatus::setKeyOnCEC(const char* server, const unsigned char* key,
                                 std::size_t keyLength) {
    dmsrminfo_trace("PartitionStatus::setKeyOnCEC entered");
    if (!validServerName(server) || key == nullptr || keyLength == 0) {
        dmsrminfo_trace("PartitionStatus::setKeyOnCEC: server name or key refused");
        return 1;
    }
    const ConsolePaths paths = consolePaths();
    // With the old file gone, a command that ends without writing a result is seen as failed
    // instead of repeating the last answer.
    removeStale(paths.setkeyresult);
    // The hex text is released with std::free on each way out of the function.
    std::unique_ptr<char, void (*)(void*)> hex(
        DYX_COMMON::SecBufferConvert::convertKeyToASCII(key, keyLength), std::free);
    if (!hex) return 1;
    std::string input = std::string(hex.get()) + "\n";
    // The length is in key bytes, not hex digits: a 16-byte key gives "16" as the argument and 32
    // digits on standard input. An argument can be seen in the process list, which is why the key
    // is not one.
    const std::string length = std::to_string(keyLength);
    const char* const argv[] = {paths.setkeyoncec.c_str(), server, length.c_str(), nullptr};
    int result = runConsoleCommand(paths.setkeyoncec.c_str(), argv, input.c_str());
    // The key text leaves no copy behind.
    std::fill(input.begin(), input.end(), '\0');
    std::fill(hex.get(), hex.get() + 2 * keyLength, '\0');
    std::vector<std::string> lines;
    if (result == kEndedAtLimit) {
        // A push cut off is a failed one, whatever it had written.
        dmsrminfo_trace("PartitionStatus: setkeyoncec was ended at its time limit");
        result = 1;
    } else if (!readConsoleFile(paths.setkeyresult, paths.owner, 4, lines)) {
        dmsrminfo_trace("PartitionStatus: error - /tmp/setkeyresult not found");
        result = 1;
    } else {
        // The command's own exit status says nothing about the push: a
        // result file without a code is as failed as a missing one.
        result = 1;
        // The last line that is not empty decides: "1" followed by "0" gives 0, and "0" followed
        // by "x" gives 1.
        for (const std::string& line : lines) {
            if (line.empty()) continue;
            char* end = nullptr;
            const long value = std::strtol(line.c_str(), &end, 10);
            // A line that is no number is no success either.
            result = (end != nullptr && *end == '\0') ? int(value) : 1;
            dmsrminfo_trace("setkey return code is %d", result);
        }
    }
    dmsrminfo_trace("PartitionStatus::setKeyOnCEC leaving");
    return result;
}

}  // namespace vivid
