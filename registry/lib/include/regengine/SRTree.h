/*
 * Registries and trees.  One SRRegistry per process owns the trees it has
 * handed out, keyed by name.  A tree is a hierarchy of directories and tables
 * whose structure lives in its topology table; a persistent tree keeps
 * everything in files below one root directory and may be shared by several
 * processes through lock files, a transient tree lives in one process.  A
 * nested tree mounts other trees at directories of its own.
 *
 * Lock order: the registry (only while a tree is looked up or built), then
 * trees (two trees in the order of their names), then tables (in the order
 * of their absolute paths).
 */
#ifndef REGENGINE_SRTREE_H
#define REGENGINE_SRTREE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodeutil/cu_iconv.h"
#include "regengine/SRLock.h"
#include "regengine/SRReference.h"
#include "regengine/SRResource.h"
#include "regengine/SRResourceCache.h"
#include "regengine/SRString.h"
#include "regengine/SRTable.h"
#include "regengine/SRTopologyTable.h"
#include "regengine/SRTransaction.h"
#include "regengine/sr_types.h"

class SRTree;

class SRRegistry : public SRResource {
  public:
    explicit SRRegistry(const SRString& name);
    ~SRRegistry() override;

    int lockRead() override { return registryLock_.lock(); }
    int lockWrite(unsigned char) override { return registryLock_.lock(); }
    int unlockRead() override { return registryLock_.unlock(); }
    int unlockWrite() override { return registryLock_.unlock(); }
    int checkpoint() override { return 0; }
    int synchronize() override { return 0; }
    int recover() override { return 0; }

    SRReference<SRTree> transientTreeReference(const SRString& name);
    SRReference<SRTree> nestedTreeReference(const SRString& name);
    // The tree's name is its root directory.
    SRReference<SRTree> persistentTreeReference(const SRString& root,
                                                unsigned char lockAcrossProcesses);
    // ResourceNotFound when no live tree of that name is cached.
    SRReference<SRTree> treeReference(const SRString& name);

    // Mounts of one tree, counted over every nested tree of the process: the
    // registry forgets the tree at its last unmount.
    void countMount(const SRString& name);
    void dropMount(const SRString& name);
    // Forgets a tree (a closed nested tree); it dies with its last reference.
    void forgetTree(const SRString& name);

    static int GetStringConversionHandles(cu_iconv_t** toUtf8, cu_iconv_t** fromUtf8);
    // The registry of this process.
    static SRRegistry& Process();

    class Lock {
      public:
        explicit Lock(SRLock* lock) : lock_(lock) { lock_->lock(); }
        ~Lock() { lock_->unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        SRLock* lock_;
    };

  private:
    template <class Make>
    SRReference<SRTree> findOrBuild(const SRString& name, Make make);

    SRLock registryLock_;
    SRResourceCache<SRTree> trees_;
    std::map<std::string, int> mounts_;
};

class SRTree : public SRResource {
  public:
    SRTree(SRRegistry& registry, const SRString& name, SRRWLock* treeLock);
    ~SRTree() override;

    int lockRead() override;
    int lockWrite(unsigned char flag) override;
    int unlockRead() override;
    int unlockWrite() override;

    virtual SRReference<SRTable> tableReference(const SRString& path) = 0;
    virtual int dump() = 0;
    virtual int nestTransientTree(const SRString& path, const SRString& treeName);
    virtual int nestPersistentTree(const SRString& path, const SRString& treeName,
                                   const SRString& root, unsigned char lockAcrossProcesses);
    virtual int unnestTree(const SRString& path);
    virtual SRReference<SRTree> nestedTree(const SRString& path, SRString& rest);
    virtual int copyResourcesImplementation(SRReference<SRTree> source, const SRString& sourcePath,
                                            const SRString& targetPath, unsigned char removeSource,
                                            unsigned char replaceExisting) = 0;
    virtual int copyResources(const SRString& sourcePath, const SRString& targetPath,
                              unsigned char removeSource, unsigned char replaceExisting);
    virtual int copyTable(SRReference<SRTable> table, const SRString& targetPath,
                          unsigned char removeSource, unsigned char replaceExisting);
    virtual int copyTableImplementation(SRReference<SRTable> table, const SRString& targetPath,
                                        unsigned char removeSource,
                                        unsigned char replaceExisting) = 0;
    virtual int createDirectoryImplementation(const SRString& path, int createParents) = 0;
    virtual int deleteDirectoryImplementation(const SRString& path, int recursive) = 0;
    virtual int listDirectoryImplementation(const SRString& path, sr_directory_list_t* out,
                                            unsigned recursive) = 0;
    virtual int isInDirectoryImplementation(const SRString& directory, const SRString& name,
                                            sr_entry_list_t* kind) = 0;
    virtual SRReference<SRTable> createTableImplementation(const SRString& path,
                                                           sr_column_struct_t* columns,
                                                           unsigned count) = 0;
    virtual int deleteTableImplementation(const SRString& path) = 0;
    // Without the tree's lock: the caller holds it.
    virtual SRReference<SRTable> tableReference(const SRString& path, unsigned mode) = 0;

    SRString getCurrentDirectory();
    int changeCurrentDirectory(const SRString& path);
    SRString absolutePath(const SRString& path) const;
    static int CheckPathSyntax(const SRString& path);
    static int CheckFieldType(qv_data_type_t type);
    static int CheckFieldTypes(const qv_data_type_t* types, int count);
    static int CreateResourceHandle(qv_resource_handle_t* handle);

    int createDirectory(const SRString& path, int createParents);
    int deleteDirectory(const SRString& path, int recursive);
    int listDirectory(const SRString& path, sr_directory_list_t* out, unsigned recursive);
    int isInDirectory(const SRString& directory, const SRString& name, sr_entry_list_t* kind);
    int deleteTable(const SRString& path);
    SRReference<SRTable> createTable(const SRString& path, sr_column_struct_t* columns,
                                     unsigned count);
    // Copies (or with removeSource moves) the entry at sourcePath of `source`
    // to targetPath of this tree.
    int copyResources(SRReference<SRTree> source, const SRString& sourcePath,
                      const SRString& targetPath, unsigned char removeSource,
                      unsigned char replaceExisting);

    // Transaction forms: queue and return 0 (or the transaction's code).
    int createDirectory(SRReference<SRTransaction> t, const SRString& path, int createParents);
    int deleteDirectory(SRReference<SRTransaction> t, const SRString& path, int recursive);
    int createTable(SRReference<SRTransaction> t, const SRString& path, sr_column_struct_t* columns,
                    unsigned count);
    int deleteTable(SRReference<SRTransaction> t, const SRString& path);
    int copyResources(SRReference<SRTransaction> t, SRReference<SRTree> source,
                      const SRString& sourcePath, const SRString& targetPath,
                      unsigned char removeSource, unsigned char replaceExisting);
    int copyTable(SRReference<SRTransaction> t, SRReference<SRTable> table,
                  const SRString& targetPath, unsigned char removeSource,
                  unsigned char replaceExisting);

    SRReference<SRTransaction> transactionReference();
    static SRReference<SRTree> TreeReference(SRReference<SRTable> table);

    SRRegistry& registry() const { return registry_; }
    SRRWLock* treeLock() const { return treeLock_; }

    // A copy between two trees (or within one): locks both in the order of
    // their names, and a move deletes its source only after the target has
    // committed.
    static int CopyBetween(SRTree* target, SRReference<SRTree> source, const SRString& sourcePath,
                           const SRString& targetPath, unsigned char removeSource,
                           unsigned char replaceExisting);

  protected:
    SRRegistry& registry_;
    SRString currentDirectory_;
    SRResourceCache<SRTable> tables_;
    std::mutex tablesMutex_;  // the cache; lookups run under the tree's read lock
    SRRWLock* treeLock_;
    cu_iconv_t* toUtf8_ = nullptr;
    cu_iconv_t* fromUtf8_ = nullptr;
};

class SRLocalTree : public SRTree {
  public:
    // Transient tree.
    SRLocalTree(SRRegistry& registry, const SRString& name);
    // Persistent tree below `root`.
    SRLocalTree(SRRegistry& registry, const SRString& name, const SRString& root,
                unsigned char lockAcrossProcesses);
    ~SRLocalTree() override;

    int lockRead() override;
    int lockWrite(unsigned char flag) override;
    int unlockRead() override;
    int unlockWrite() override;
    int checkpoint() override;
    int synchronize() override;
    int recover() override;

    SRReference<SRTable> tableReference(const SRString& path) override;
    SRReference<SRTable> tableReference(const SRString& path, unsigned mode) override;
    int dump() override;
    int copyResourcesImplementation(SRReference<SRTree> source, const SRString& sourcePath,
                                    const SRString& targetPath, unsigned char removeSource,
                                    unsigned char replaceExisting) override;
    int copyTableImplementation(SRReference<SRTable> table, const SRString& targetPath,
                                unsigned char removeSource, unsigned char replaceExisting) override;
    int createDirectoryImplementation(const SRString& path, int createParents) override;
    int deleteDirectoryImplementation(const SRString& path, int recursive) override;
    int listDirectoryImplementation(const SRString& path, sr_directory_list_t* out,
                                    unsigned recursive) override;
    int isInDirectoryImplementation(const SRString& directory, const SRString& name,
                                    sr_entry_list_t* kind) override;
    SRReference<SRTable> createTableImplementation(const SRString& path,
                                                   sr_column_struct_t* columns,
                                                   unsigned count) override;
    int deleteTableImplementation(const SRString& path) override;

    int copyTableContents(SRReference<SRTable> from, SRReference<SRTable> to);
    static int TargetPath(const SRString& source, const SRString& target, const SRString& path,
                          SRString& out);
    static int FreeDirectoryList(sr_directory_list_t* list, unsigned);

    SRTopologyTable* topology() const { return topologyTable_; }
    sr_storage_t storage() const { return storage_; }
    const SRString& fileSystemRoot() const { return fileSystemRoot_; }

  protected:
    int commonCreateDirectory(const SRString& path, int createParents, sr_entry_t type);
    SRReference<SRTable> commonCreateTable(const SRString& path, sr_column_struct_t* columns,
                                           unsigned count);
    void commonConstructor();
    // Takes a table out of the tree: marked deleted, uncached, its files
    // unlinked once the tree's change has committed.
    void dropTable(const SRString& path);

  private:
    SRReference<SRTable> cacheTableReference(const SRString& path);
    void removeUnnamedFiles();
    SRString dataBase(const char* persistentPath) const;
    char* tableLockPath(const char* persistentPath) const;

    SRTopologyTable* topologyTable_ = nullptr;
    std::recursive_mutex readers_;  // see lockRead
    SRString fileSystemRoot_;
    sr_storage_t storage_;
    unsigned char lockAcrossProcesses_ = 0;

    // What the write bracket in progress must finish or undo (only the
    // holder of the tree's write lock touches it).
    struct Pending {
        std::vector<std::string> unlinkOnCommit;                       // file bases
        std::vector<SRReference<SRTable>> created;                     // removed on rollback
        std::vector<std::pair<SRReference<SRTable>, char*>> replaced;  // old images
    };
    Pending pending_;
    void clearPending(bool committed);
};

class SRPersistentTree : public SRLocalTree {
  public:
    SRPersistentTree(SRRegistry& registry, const SRString& name, const SRString& root,
                     unsigned char lockAcrossProcesses)
        : SRLocalTree(registry, name, root, lockAcrossProcesses) {}
};

class SRTransientTree : public SRLocalTree {
  public:
    SRTransientTree(SRRegistry& registry, const SRString& name) : SRLocalTree(registry, name) {}
};

class SRNestedTree : public SRLocalTree {
  public:
    class PathNotNested {};

    class MountPoint : public SRResource {
      public:
        MountPoint(const SRString& name, const SRString& path, bool persistent)
            : SRResource(name), path(path), persistent(persistent) {}
        int lockRead() override { return 0; }
        int lockWrite(unsigned char) override { return 0; }
        int unlockRead() override { return 0; }
        int unlockWrite() override { return 0; }
        int checkpoint() override { return 0; }
        int synchronize() override { return 0; }
        int recover() override { return 0; }
        SRString path;
        bool persistent;
    };

    SRNestedTree(SRRegistry& registry, const SRString& name);
    ~SRNestedTree() override;

    SRReference<SRTable> tableReference(const SRString& path) override;
    SRReference<SRTable> tableReference(const SRString& path, unsigned mode) override;
    int dump() override;
    int nestTransientTree(const SRString& path, const SRString& treeName) override;
    int nestPersistentTree(const SRString& path, const SRString& treeName, const SRString& root,
                           unsigned char lockAcrossProcesses) override;
    int unnestTree(const SRString& path) override;
    SRReference<SRTree> nestedTree(const SRString& path, SRString& rest) override;
    SRReference<SRTree> nestedTreeGetResourceName(const SRString& path, SRString& rest,
                                                  SRString& name);
    int copyResources(const SRString& sourcePath, const SRString& targetPath,
                      unsigned char removeSource, unsigned char replaceExisting) override;
    int copyTable(SRReference<SRTable> table, const SRString& targetPath,
                  unsigned char removeSource, unsigned char replaceExisting) override;
    int createDirectoryImplementation(const SRString& path, int createParents) override;
    int deleteDirectoryImplementation(const SRString& path, int recursive) override;
    int listDirectoryImplementation(const SRString& path, sr_directory_list_t* out,
                                    unsigned recursive) override;
    int isInDirectoryImplementation(const SRString& directory, const SRString& name,
                                    sr_entry_list_t* kind) override;
    SRReference<SRTable> createTableImplementation(const SRString& path,
                                                   sr_column_struct_t* columns,
                                                   unsigned count) override;
    int deleteTableImplementation(const SRString& path) override;

    // Unmounts everything (a closing tree handle).
    void unnestAll();

  private:
    // The mounted tree and the path inside it for a path under a mount
    // point (held in `holder`), else this tree and the path itself.
    SRTree* resolve(const SRString& absolute, SRString& rest, SRReference<SRTree>& holder);

    std::mutex mountsMutex_;
    SRResourceCache<SRTree> mountedTrees_;
    SRResourceCache<MountPoint> mountPoints_;
};

#endif
