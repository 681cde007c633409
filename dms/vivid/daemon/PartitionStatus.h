/*
 * On the console the managed nodes are partitions of the servers (CECs) the
 * console manages.  PartitionStatus keeps the known hosts with their
 * partition and its state, learns the partitions and servers from the
 * console command "getcimstatus" (which leaves three list files in /tmp),
 * and tells its owner what changed.
 *
 * A listing that fails or leaves no file is "unknown": it changes nothing.
 * A host's partition counts as gone only after it is missing from two
 * consecutive successful listings, so one bad run of the console command
 * never costs a node.
 *
 * The server list is kept too: serverSnapshot() copies it under its own
 * lock, and the server-list callback receives each new successful listing.
 * Callbacks run without any lock of this object held, so they may call
 * back into it.
 */
#ifndef QV_VIVID_PARTITIONSTATUS_H
#define QV_VIVID_PARTITIONSTATUS_H

#include <stdint.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vivid {

inline constexpr int32_t kPartitionActive = 1;
inline constexpr int32_t kPartitionInactive = 0;
inline constexpr int32_t kPartitionUnknown = 127;
/* The longest partition, server or list line taken from the console. */
inline constexpr std::size_t kConsoleNameMax = 127;

struct PartitionEntry {
    std::string hostname;      /* the node's host name as the class knows it */
    std::string partitionName; /* LParID*HWModel*HWSerialNum */
    int32_t status = kPartitionUnknown;
    int missed = 0; /* consecutive successful listings without the partition */
};

/* Where the console command and its files are; the daemon uses the fixed
 * console paths, a test may point them at a directory of its own. */
struct ConsolePaths {
    std::string getcimstatus = "/opt/dyx/bin/getcimstatus";
    std::string setkeyoncec = "/opt/dyx/bin/setkeyoncec";
    std::string actptnlist = "/tmp/actptnlist.txt";
    std::string ptnlist = "/tmp/ptnlist.txt";
    std::string ceclist = "/tmp/ceclist.txt";
    std::string setkeyresult = "/tmp/setkeyresult.txt";
    /* Owner a list or result file must have (root on the console). */
    uid_t owner = 0;
};

class PartitionStatus {
  public:
    using StatusChangeCB = void (*)(void* arg, const std::vector<std::string>& hostnames);
    using DeleteCB = void (*)(void* arg, const char* hostname);
    using CECListCB = void (*)(void* arg, const std::vector<std::string>& servers);

    PartitionStatus();
    ~PartitionStatus();
    PartitionStatus(const PartitionStatus&) = delete;
    PartitionStatus& operator=(const PartitionStatus&) = delete;

    /* Filled by the owner right after construction; either may stay null. */
    StatusChangeCB partitionStatusCB = nullptr;
    void* partitionStatusCBArg = nullptr;
    DeleteCB partitionDeleteCB = nullptr;
    void* partitionDeleteCBArg = nullptr;

    /* Class-wide: the last registration wins; null unregisters. */
    static void registerForCECList(CECListCB callback, void* arg);
    /* Class-wide: the console test of the daemon (the same answer for every
     * class). */
    static bool runningOnVyt();
    /* Class-wide: the paths every object uses (tests only). */
    static void setConsolePaths(const ConsolePaths& paths);
    static ConsolePaths consolePaths();

    /* The adders skip (and trace) an entry whose host name the managed-node
     * class would refuse or whose partition key is empty or over 127
     * characters. */
    void addInitialHosts(const std::vector<PartitionEntry>& entries);
    void addHost(const char* hostname, const char* partitionName);
    void addPartitionEntry(const char* hostname, const char* partitionName, int32_t status);
    void removeHost(const char* hostname);
    void changeHostname(const char* oldName, const char* newName);
    /* 127 when no entry has the host name. */
    int32_t getHostStatus(const char* hostname) const;
    void freePartitionEntLst();
    std::vector<PartitionEntry> entries() const;

    /* One poll: runs getcimstatus, then status changes, deletions and the
     * server list, each only from a file the command wrote this run. */
    void updateStatus();

    /* Class-wide: the servers of the last successful listing, in its order. */
    static std::vector<std::string> serverSnapshot();

    /* Class-wide: pushes one server's key: "setkeyoncec SERVER LENGTH" with
     * the key as hex text and "\n" on standard input.  The result file's
     * last number; 1 when the file is missing, not a regular file, not the
     * owner's or writable by others. */
    static int setKeyOnCEC(const char* server, const unsigned char* key, std::size_t keyLength);

    /* Whether a server name has the MTMS form: letters, digits, "-", "*",
     * 1 .. 127 characters. */
    static bool validServerName(const char* name);

  private:
    /* A host name the managed-node class would take and a partition key of
     * 1 .. 127 characters; otherwise traced and false. */
    static bool acceptable(const char* hostname, const char* partitionName);
    void updateForStatusChange(const std::vector<std::string>* active);
    void updateForDeletions(const std::vector<std::string>& all);
    void updateForCECListChange(std::vector<std::string>& servers);

    mutable std::mutex itsMutex; /* itsList */
    std::vector<PartitionEntry> itsList;
};

/* The one reader of a console list or result file: opened without following
 * a link, used only when it is a regular file of the given owner that others
 * cannot write.  Each line loses its line end; a line over `lineMax`
 * characters is skipped.  False when the file is missing or refused (nothing is read). */
bool readConsoleFile(const std::string& path, uid_t owner, std::size_t lineMax,
                     std::vector<std::string>& lines);

}  // namespace vivid

#endif
