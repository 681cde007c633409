/*
 * The framework's handle on one registry tree: the registry opened once,
 * the tree's directory mounted at "/Server" while any user needs it.
 */
#ifndef RMF_RMTREE_H
#define RMF_RMTREE_H

#include <pthread.h>

#include "regengine/sr_face.h"

namespace telk_rmf {

struct RMTreeData;

class RMTree {
  public:
    explicit RMTree(const char* path);
    virtual ~RMTree();
    RMTree(const RMTree&) = delete;
    RMTree& operator=(const RMTree&) = delete;

    static const char* getMountPoint() { return "/Server"; }
    const char* getPath() const;
    sr_opaque_handle_t getRegistryTree() const;
    /* Nested: the first mount mounts, the last unmount unmounts. */
    void mountTree();
    void unmountTree();
    unsigned int getMountCount() const;
    void mutexLock();
    void mutexUnlock();

  private:
    RMTreeData* pItsData;
};

/* Holds the tree mutex for a scope. */
class RMlockTree {
  public:
    explicit RMlockTree(RMTree* tree) : pTree(tree) { pTree->mutexLock(); }
    ~RMlockTree() { pTree->mutexUnlock(); }
    RMlockTree(const RMlockTree&) = delete;
    RMlockTree& operator=(const RMlockTree&) = delete;

  private:
    RMTree* pTree;
};

}  // namespace telk_rmf

#endif /* RMF_RMTREE_H */
