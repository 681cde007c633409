/*
 * Directory snapshots used to trim a daemon's run and log directories.
 */
#ifndef TELK_BASE_FSDIRECTORYINFO_H
#define TELK_BASE_FSDIRECTORYINFO_H

#include <sys/types.h>
#include <time.h>

namespace telk_base {

/* One directory entry with its stat record (symbolic links followed). */
class FSFileInfo {
  public:
    FSFileInfo(const char* directory, const char* name);
    ~FSFileInfo();
    FSFileInfo(const FSFileInfo&) = delete;
    FSFileInfo& operator=(const FSFileInfo&) = delete;

    char* getName();
    off_t getSize();
    time_t getModTime();

  private:
    struct FileData* pItsData;
};

/* The entries of one directory (without "." and ".."), taken at
 * construction. */
class FSDirectoryInfo {
  public:
    explicit FSDirectoryInfo(const char* path);
    ~FSDirectoryInfo();
    FSDirectoryInfo(const FSDirectoryInfo&) = delete;
    FSDirectoryInfo& operator=(const FSDirectoryInfo&) = delete;

    const char* getPath();
    unsigned int getNumberOfEntries();
    long long getTotalDiskUsage();
    FSFileInfo* getEntry(unsigned int index);

    int FindFileEntry(const char* name);
    int FindFileEntry(const char* prefix, const char* suffix);

    void MostRecentOrder();
    void LexicographicalOrder();
    void ReverseLexOrder();

  private:
    struct DirectoryData* pItsData;
};

/* Moves directory/name[.fromSeq] to directory/base[.toSeq]; see the
 * implementation for the limits. */
int renameFileWithSeq(const char* directory, const char* name, int fromSeq, int toSeq);
void deleteFile(const char* directory, const char* name);

/* Names shared with the daemon class. */
extern const char* theTraceFileName;
extern const int lenTraceFileName;
extern const char* theTracePrefix;
extern const int lenTracePrefix;
extern const char* theCoreFileName;
extern const int lenCoreFileName;

}  // namespace telk_base

#endif
