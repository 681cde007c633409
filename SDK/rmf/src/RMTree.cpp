// The framework's registry tree: one opened registry, the tree's directory
// mounted at "/Server" while mounts are outstanding.
#include "rmf/RMTree.h"

#include <cstdlib>
#include <cstring>

#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"

namespace telk_rmf {

namespace {
const char kFile[] = "SDK/rmf/RMRegistry";
}

struct RMTreeData {
    unsigned int itsMountCount;
    sr_opaque_handle_t itsTree;
    pthread_mutex_t itsMutex;
    unsigned int itsDeleteFlag;
    char* pItsDirPath;
};

RMTree::RMTree(const char* path) : pItsData(nullptr) {
    if (pRmfTrace == nullptr) RMTraceInit();
    if (RMInfoLevel() >= 1) pRmfTrace->recordId(kRmfInfo, 1, 420);
    RMTreeData* d = static_cast<RMTreeData*>(calloc(1, sizeof(RMTreeData)));
    if (d == nullptr) throw RMOperError("RMTree::RMTree", __LINE__, kFile, "malloc", 0);
    try {
        RMInitMutex(&d->itsMutex);
    } catch (...) {
        free(d);
        throw;
    }
    d->pItsDirPath = strdup(path ? path : "");
    if (d->pItsDirPath == nullptr) {
        pthread_mutex_destroy(&d->itsMutex);
        free(d);
        throw RMOperError("RMTree::RMTree", __LINE__, kFile, "strdup", 0);
    }
    const int rc = sr_open_tree(&d->itsTree, 0, nullptr, nullptr);
    if (rc != 0) {
        free(d->pItsDirPath);
        pthread_mutex_destroy(&d->itsMutex);
        free(d);
        throw RMOperError("RMTree::RMTree", __LINE__, kFile, "sr_open_tree", rc);
    }
    pItsData = d;
    if (RMInfoLevel() >= 1) pRmfTrace->recordId(kRmfInfo, 1, 422);
}

RMTree::~RMTree() {
    if (RMInfoLevel() >= 1) pRmfTrace->recordId(kRmfInfo, 1, 423);
    RMTreeData* d = pItsData;
    if (pthread_mutex_lock(&d->itsMutex) != 0) return;
    if (d->itsMountCount > 0) {
        const int rc = sr_unmount_directory(d->itsTree, const_cast<char*>(getMountPoint()));
        if (rc != 0 && pRmfTrace) pRmfTrace->recordInt32(kRmfErrors, 1, 1, rc);
        d->itsMountCount = 0;
    }
    free(d->pItsDirPath);
    sr_close_tree(d->itsTree);
    pthread_mutex_unlock(&d->itsMutex);
    pthread_mutex_destroy(&d->itsMutex);
    free(d);
    if (RMInfoLevel() >= 1) pRmfTrace->recordId(kRmfInfo, 1, 425);
}

const char* RMTree::getPath() const { return pItsData->pItsDirPath; }
sr_opaque_handle_t RMTree::getRegistryTree() const { return pItsData->itsTree; }
unsigned int RMTree::getMountCount() const { return pItsData->itsMountCount; }
void RMTree::mutexLock() { pthread_mutex_lock(&pItsData->itsMutex); }
void RMTree::mutexUnlock() { pthread_mutex_unlock(&pItsData->itsMutex); }

void RMTree::mountTree() {
    RMlockTree hold(this);
    if (RMInfoLevel() >= 3) pRmfTrace->recordId(kRmfInfo, 3, 426);
    if (++pItsData->itsMountCount == 1) {
        const int rc = sr_mount_local_tree(pItsData->itsTree, const_cast<char*>(getMountPoint()),
                                           pItsData->pItsDirPath, 1);
        if (rc != 0) {
            --pItsData->itsMountCount;
            RMMapErrorToException("RMTree::mountTree", __LINE__, kFile, "sr_mount_local_tree", rc);
        }
        const uint64_t self = reinterpret_cast<uintptr_t>(this);
        if (RMInfoLevel() >= 1) pRmfTrace->recordData(kRmfInfo, 1, 430, 1, &self, 8);
    }
    if (RMInfoLevel() >= 3) pRmfTrace->recordId(kRmfInfo, 3, 427);
}

void RMTree::unmountTree() {
    RMlockTree hold(this);
    if (RMInfoLevel() >= 3) pRmfTrace->recordId(kRmfInfo, 3, 428);
    if (pItsData->itsMountCount > 0 && --pItsData->itsMountCount == 0) {
        const int rc = sr_unmount_directory(pItsData->itsTree, const_cast<char*>(getMountPoint()));
        if (rc != 0)
            RMMapErrorToException("RMTree::unmountTree", __LINE__, kFile, "sr_unmount_directory",
                                  rc);
        const uint64_t self = reinterpret_cast<uintptr_t>(this);
        if (RMInfoLevel() >= 1) pRmfTrace->recordData(kRmfInfo, 1, 431, 1, &self, 8);
    }
    if (RMInfoLevel() >= 3) pRmfTrace->recordId(kRmfInfo, 3, 429);
}

}  // namespace telk_rmf
