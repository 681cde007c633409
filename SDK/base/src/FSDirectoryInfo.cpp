#include "telk_base/FSDirectoryInfo.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "telk_base/CException.h"

namespace telk_base {

const char* theTraceFileName = "trace";
const int lenTraceFileName = 5;
const char* theTracePrefix = "trace.";
const int lenTracePrefix = 6;
const char* theCoreFileName = "core";
const int lenCoreFileName = 4;

namespace {
constexpr size_t kPathMax = 4095;

bool endsWithSlash(const char* s) {
    size_t n = strlen(s);
    return n > 0 && s[n - 1] == '/';
}
}  // namespace

// ---- FSFileInfo -------------------------------------------------------------

struct FileData {
    char* name;
    struct stat st;
};

FSFileInfo::FSFileInfo(const char* directory, const char* name) : pItsData(nullptr) {
    size_t dirLen = directory ? strlen(directory) : 0;
    if (name == nullptr || *name == '\0' || dirLen + strlen(name) + 2 > kPathMax)
        throw CInvalidParameter();
    std::string path;
    if (dirLen > 0) {
        path = directory;
        if (!endsWithSlash(directory)) path += '/';
    }
    path += name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw CBadStat(errno);
    pItsData = new (std::nothrow) FileData;
    if (pItsData == nullptr) throw CNoMemory();
    pItsData->name = strdup(name);
    if (pItsData->name == nullptr) {
        delete pItsData;
        throw CNoMemory();
    }
    pItsData->st = st;
}

FSFileInfo::~FSFileInfo() {
    free(pItsData->name);
    delete pItsData;
}

char* FSFileInfo::getName() { return pItsData->name; }
off_t FSFileInfo::getSize() { return pItsData->st.st_size; }
time_t FSFileInfo::getModTime() { return pItsData->st.st_mtime; }

// ---- FSDirectoryInfo --------------------------------------------------------

struct DirectoryData {
    char* path;
    unsigned int count;
    long long total;
    FSFileInfo** entries;
    unsigned int capacity;
};

namespace {

void releaseDirectory(DirectoryData* d) {
    if (d == nullptr) return;
    for (unsigned int i = 0; i < d->count; ++i) delete d->entries[i];
    free(d->entries);
    free(d->path);
    delete d;
}

int stubMostRecentSort(const void* a, const void* b) {
    FSFileInfo* x = *static_cast<FSFileInfo* const*>(a);
    FSFileInfo* y = *static_cast<FSFileInfo* const*>(b);
    if (x->getModTime() != y->getModTime()) return x->getModTime() > y->getModTime() ? -1 : 1;
    return strcoll(x->getName(), y->getName());
}
int stubLexSort(const void* a, const void* b) {
    return strcoll((*static_cast<FSFileInfo* const*>(a))->getName(),
                   (*static_cast<FSFileInfo* const*>(b))->getName());
}
int stubRevLexSort(const void* a, const void* b) { return stubLexSort(b, a); }

}  // namespace

FSDirectoryInfo::FSDirectoryInfo(const char* path) : pItsData(nullptr) {
    if (path == nullptr || *path == '\0') throw CInvalidParameter();
    auto* d = new (std::nothrow) DirectoryData{nullptr, 0, 0, nullptr, 0};
    if (d == nullptr) throw CNoMemory();
    size_t len = strlen(path);
    d->path = static_cast<char*>(malloc(len + 2));
    if (d->path == nullptr) {
        releaseDirectory(d);
        throw CNoMemory();
    }
    memcpy(d->path, path, len + 1);
    if (!endsWithSlash(path)) strcat(d->path, "/");
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        int e = errno;
        releaseDirectory(d);
        throw CBadOpenDir(e);
    }
    try {
        while (struct dirent* ent = readdir(dir)) {
            if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
            FSFileInfo* info;
            try {
                info = new FSFileInfo(path, ent->d_name);
            } catch (CBadStat& e) {
                // Gone between readdir and stat (another process cleaning
                // up): nothing left to account for.
                if (e.getErrorCode() == ENOENT) continue;
                throw;
            } catch (std::bad_alloc&) {
                throw CNoMemory();
            }
            if (d->count == d->capacity) {
                unsigned int cap = d->capacity ? d->capacity * 2 : 16;
                auto* grown =
                    static_cast<FSFileInfo**>(realloc(d->entries, cap * sizeof(FSFileInfo*)));
                if (grown == nullptr) {
                    delete info;
                    throw CNoMemory();
                }
                d->entries = grown;
                d->capacity = cap;
            }
            d->entries[d->count++] = info;
            d->total += info->getSize();
        }
    } catch (...) {
        closedir(dir);
        releaseDirectory(d);
        throw;
    }
    closedir(dir);
    pItsData = d;
}

FSDirectoryInfo::~FSDirectoryInfo() { releaseDirectory(pItsData); }

const char* FSDirectoryInfo::getPath() { return pItsData->path; }
unsigned int FSDirectoryInfo::getNumberOfEntries() { return pItsData->count; }
long long FSDirectoryInfo::getTotalDiskUsage() { return pItsData->total; }

FSFileInfo* FSDirectoryInfo::getEntry(unsigned int index) {
    return index < pItsData->count ? pItsData->entries[index] : nullptr;
}

int FSDirectoryInfo::FindFileEntry(const char* name) {
    for (unsigned int i = 0; i < pItsData->count; ++i)
        if (strcmp(pItsData->entries[i]->getName(), name) == 0) return static_cast<int>(i);
    return -1;
}

int FSDirectoryInfo::FindFileEntry(const char* prefix, const char* suffix) {
    size_t plen = strlen(prefix);
    for (unsigned int i = 0; i < pItsData->count; ++i) {
        const char* name = pItsData->entries[i]->getName();
        if (strncmp(name, prefix, plen) != 0) continue;
        const char* dot = strrchr(name, '.');
        if (dot == nullptr || dot != name + plen) continue;
        if (strcmp(dot, suffix) == 0) return static_cast<int>(i);
    }
    return -1;
}

void FSDirectoryInfo::MostRecentOrder() {
    if (pItsData->count > 1)
        qsort(pItsData->entries, pItsData->count, sizeof(FSFileInfo*), stubMostRecentSort);
}
void FSDirectoryInfo::LexicographicalOrder() {
    if (pItsData->count > 1)
        qsort(pItsData->entries, pItsData->count, sizeof(FSFileInfo*), stubLexSort);
}
void FSDirectoryInfo::ReverseLexOrder() {
    if (pItsData->count > 1)
        qsort(pItsData->entries, pItsData->count, sizeof(FSFileInfo*), stubRevLexSort);
}

// ---- renaming and deleting ----------------------------------------------------

int renameFileWithSeq(const char* directory, const char* name, int fromSeq, int toSeq) {
    if (fromSeq > 999 || toSeq > 999) return -1;
    size_t dirLen = strlen(directory);
    if (dirLen > kPathMax - 1) return 0;
    std::string dir = directory;
    if (!endsWithSlash(directory)) dir += '/';
    const char* dot = strchr(name, '.');
    std::string base = dot ? std::string(name, static_cast<size_t>(dot - name)) : std::string(name);
    std::string target = dir + base;
    if (target.size() + 5 > kPathMax) return -1;
    if (toSeq >= 0) target += "." + std::to_string(toSeq);
    std::string source = dir + name;
    if (fromSeq >= 0) source += "." + std::to_string(fromSeq);
    if (source.size() > kPathMax) return -1;
    unlink(target.c_str());
    // Drop the source only once it has its new name: a failed link must not
    // lose a saved core or trace.
    if (link(source.c_str(), target.c_str()) == 0) unlink(source.c_str());
    return 0;
}

void deleteFile(const char* directory, const char* name) {
    size_t dirLen = strlen(directory);
    if (dirLen > kPathMax - 1 || dirLen + strlen(name) > kPathMax - 1) return;
    std::string path = directory;
    if (!endsWithSlash(directory)) path += '/';
    path += name;
    unlink(path.c_str());
}

}  // namespace telk_base
