/*
 * Joins other trees to a local tree at mount points, so that one path space spans them. A table or
 * directory operation makes its path absolute and asks resolve for the owner: this tree, with the
 * path unchanged, or a mounted tree, with the path cut to what follows the mount point. Mounting
 * writes a topology entry first and then records the tree in mountPoints_ and mountedTrees_, which
 * share the tree's name as key and are guarded by mountsMutex_. Mounting or unmounting a single
 * tree also holds the write lock, taken before the mutex.
 */
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "regengine/SRException.h"
#include "regengine/SRTree.h"
#include "regengine/sr_codes.h"

namespace {

bool IsRoot(const SRString& p) { return std::strcmp(p.c_str(), "/") == 0; }

// A mount point covers a path only when the path is the mount point or goes
// on with "/" after it: "/ServerX/t" is not below "/Server".
bool Covers(const SRString& mountPoint, const char* path) {
    const size_t n = mountPoint.length();
    if (std::strncmp(path, mountPoint.c_str(), n) != 0) return false;
    return path[n] == '\0' || path[n] == '/';
}

// Turns an SRException into a return code. A zero code becomes SR_INTERNAL, since a caller would
// read 0 as success; exceptions of other types pass through.
template <class Operation>
int Quietly(Operation operation) {
    try {
        return operation();
    } catch (const SRException& e) {
        return e.code() ? e.code() : SR_INTERNAL;
    }
}

}  // namespace

SRNestedTree::SRNestedTree(SRRegistry& registry, const SRString& name)
    : SRLocalTree(registry, name) {}

SRNestedTree::~SRNestedTree() { unnestAll(); }

// With a mount at "/a/x", "/a/x/t/u" gives the mounted tree and rest "/t/u", while "/a/xy" gives
// this tree and rest "/a/xy". The result is a bare pointer: holder owns the reference behind it,
// so the caller must keep holder for as long as it uses the pointer.
SRTree* SRNestedTree::resolve(const SRString& absolute, SRString& rest,
                              SRReference<SRTree>& holder) {
    try {
        SRString name;
        holder = nestedTreeGetResourceName(absolute, rest, name);
        return holder.get();
    } catch (const PathNotNested&) {
        rest = absolute;
        return this;
    }
}

SRReference<SRTree> SRNestedTree::nestedTree(const SRString& path, SRString& rest) {
    SRString name;
    return nestedTreeGetResourceName(path, rest, name);
}

// The longest mount point that covers the path wins.
SRReference<SRTree> SRNestedTree::nestedTreeGetResourceName(const SRString& path, SRString& rest,
                                                            SRString& name) {
    // The lock spans the search and the lookup, so the chosen mount cannot be removed between
    // them. The mutex is not recursive: do not call this function while holding it.
    std::lock_guard<std::mutex> lock(mountsMutex_);
    const MountPoint* best = nullptr;
    mountPoints_.forEach([&](MountPoint* m) {
        if (m->isMarkedDeleted() || !Covers(m->path, path.c_str())) return;
        if (best == nullptr || m->path.length() > best->path.length()) best = m;
    });
    if (best == nullptr) throw PathNotNested();
    const char* after = path.c_str() + best->path.length();
    // A path that ends at the mount point leaves nothing over and means the mounted tree's root,
    // which unnestTree relies on.
    rest = *after ? SRString(after) : SRString("/");
    name = best->name();
    return mountedTrees_.lookup(best->name());
}

namespace {

// The root needs its own case: "/" and "x" give "/x", not "//x", while "/a" and "x" give "/a/x".
SRString MountPath(const SRString& at, const SRString& name) {
    return IsRoot(at) ? SRString("/") + name : at + "/" + name;
}

}  // namespace

// The empty root is what selects a transient tree; the lock flag is not used in that case.
int SRNestedTree::nestTransientTree(const SRString& path, const SRString& treeName) {
    return nestPersistentTree(path, treeName, SRString(), 0);
}

// Mounts the persistent tree of `root` (or, with an empty root, a new
// transient tree) at path/treeName.
int SRNestedTree::nestPersistentTree(const SRString& path, const SRString& treeName,
                                     const SRString& root, unsigned char lockAcrossProcesses) {
    const bool persistent = root.length() > 0;
    WriteLock guard(this);
    const SRString at = absolutePath(path);
    {
        SRReference<SRTree> holder;
        SRString rest;
        // The parent directory must belong to this tree itself. A mount below a mounted tree is
        // refused here, because its entry would have to go into the other tree's topology.
        if (resolve(at, rest, holder) != this) return SR_ALREADY_NESTED;
    }
    const SRString mp = MountPath(at, treeName);
    if (CheckPathSyntax(mp) != SR_OK) return SR_BAD_PATH;
    // The directory entry is made between checkpoint and synchronize; a failure before synchronize
    // is taken back with recover.
    int rc = checkpoint();
    if (rc != SR_OK) return rc;
    rc = commonCreateDirectory(mp, 0, SR_MOUNT_POINT);
    if (rc != SR_OK) {
        recover();
        return rc;
    }
    synchronize();
    // Once synchronize has run, a later failure has to delete the entry in a checkpoint and
    // synchronize pair of its own.
    auto undoEntry = [&] {
        checkpoint();
        topology()->deleteEntry(mp.c_str(), 0, 0, 0);
        synchronize();
    };
    SRReference<SRTree> tree;
    try {
        if (persistent) {
            tree = registry_.persistentTreeReference(root, lockAcrossProcesses);
        } else {
            char unique[32];
            // The address of this object goes in front of the mount path, so two nested trees
            // alive in one process that mount at the same path ask for differently named transient
            // trees.
            std::snprintf(unique, sizeof unique, "%lld",
                          static_cast<long long>(reinterpret_cast<std::intptr_t>(this)));
            tree = registry_.transientTreeReference(SRString(unique) + mp);
        }
    } catch (const SRException& e) {
        undoEntry();
        return e.code() ? e.code() : SR_INTERNAL;
    }
    {
        std::lock_guard<std::mutex> lock(mountsMutex_);
        bool present = false;
        // Mounts are found and removed by tree name, so one tree can have only one mount point
        // here. A second mount of it would make the name ambiguous.
        mountedTrees_.forEach([&](SRTree* t) { present = present || t->name() == tree->name(); });
        if (present) {
            // This runs with mountsMutex_ held, as does the call in the handler below, so nothing
            // undoEntry calls may take that mutex.
            undoEntry();
            return SR_INTERNAL;
        }
        try {
            // The cache holds a reference of its own to the registry's tree.
            mountedTrees_.addShared(tree);
            mountPoints_.add(new MountPoint(tree->name(), mp, persistent));
        } catch (const SRException& e) {
            mountedTrees_.remove(tree->name());
            undoEntry();
            return e.code() ? e.code() : SR_INTERNAL;
        }
    }
    // Counted only once the mount is complete, so the failure paths above have no count to give
    // back. unnestTree and unnestAll match it with dropMount.
    registry_.countMount(tree->name());
    return SR_OK;
}

int SRNestedTree::unnestTree(const SRString& path) {
    WriteLock guard(this);
    const SRString abs = absolutePath(path);
    SRString rest, name;
    try {
        nestedTreeGetResourceName(abs, rest, name);
    } catch (...) {
        return SR_DIR_MISSING;
    }
    // Only the mount point itself can be unmounted. With a mount at "/a/x", the path "/a/x/t"
    // leaves "/t" and is refused.
    if (!IsRoot(rest)) return SR_NOT_ALLOWED;
    if (checkpoint() != SR_OK) return SR_DIR_MISSING;
    // The topology entry goes first: if that fails, the mount is still recorded and goes on
    // working.
    if (topology()->deleteEntry(abs.c_str(), 0, 0, 0) != SR_OK) {
        recover();
        return SR_DIR_MISSING;
    }
    synchronize();
    {
        std::lock_guard<std::mutex> lock(mountsMutex_);
        mountPoints_.remove(name);
        mountedTrees_.remove(name);
    }
    registry_.dropMount(name);
    return SR_OK;
}

// Drops the mounts from memory and gives back their counts, but unlike unnestTree leaves the
// topology entries in place. Names are gathered first so that nothing is removed while forEach is
// still walking the container.
void SRNestedTree::unnestAll() {
    std::vector<SRString> names;
    {
        std::lock_guard<std::mutex> lock(mountsMutex_);
        mountPoints_.forEach([&](MountPoint* m) { names.push_back(m->name()); });
        for (const SRString& n : names) {
            mountPoints_.remove(n);
            mountedTrees_.remove(n);
        }
    }
    for (const SRString& n : names) registry_.dropMount(n);
}

SRReference<SRTable> SRNestedTree::tableReference(const SRString& path) {
    const SRString a = absolutePath(path);
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* tree = resolve(a, rest, holder);
    // The qualified call matters: a plain one would dispatch to this override again and recurse
    // without end.
    if (tree == this) return SRLocalTree::tableReference(a);
    return tree->tableReference(rest);
}

SRReference<SRTable> SRNestedTree::tableReference(const SRString& path, unsigned mode) {
    const SRString a = absolutePath(path);
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* tree = resolve(a, rest, holder);
    if (tree == this) return SRLocalTree::tableReference(a, mode);
    return tree->tableReference(rest, mode);
}

int SRNestedTree::dump() {
    std::cout << "Parent tree:" << std::endl;
    int rc = SRLocalTree::dump();
    std::cout << "Nested trees:" << std::endl;
    std::vector<SRReference<SRTree>> trees;
    {
        std::lock_guard<std::mutex> lock(mountsMutex_);
        // References are gathered under the lock and dumped after it is released. They keep the
        // trees alive even if one is unmounted meanwhile.
        mountedTrees_.forEach([&](SRTree* t) { trees.push_back(mountedTrees_.lookup(t->name())); });
    }
    for (auto& t : trees) {
        std::cout << "Nested tree(" << t->name().c_str() << "):" << std::endl;
        const int done = t->dump();
        // The first failure is the one returned, but the remaining trees are still dumped.
        if (rc == SR_OK) rc = done;
    }
    return rc;
}

int SRNestedTree::createDirectoryImplementation(const SRString& path, int createParents) {
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* tree = resolve(absolutePath(path), rest, holder);
    // When this tree is the owner, rest holds the whole absolute path, so it can be passed on as
    // it is. The other Implementation methods rely on the same rule.
    if (tree == this) return SRLocalTree::createDirectoryImplementation(rest, createParents);
    return tree->createDirectory(rest, createParents);
}

int SRNestedTree::deleteDirectoryImplementation(const SRString& path, int recursive) {
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* tree = resolve(absolutePath(path), rest, holder);
    if (tree == this) return SRLocalTree::deleteDirectoryImplementation(rest, recursive);
    return tree->deleteDirectory(rest, recursive);
}

int SRNestedTree::listDirectoryImplementation(const SRString& path, sr_directory_list_t* out,
                                              unsigned recursive) {
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* tree = resolve(absolutePath(path), rest, holder);
    if (tree == this) return SRLocalTree::listDirectoryImplementation(rest, out, recursive);
    return tree->listDirectory(rest, out, recursive);
}

int SRNestedTree::isInDirectoryImplementation(const SRString& directory, const SRString& name,
                                              sr_entry_list_t* kind) {
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* tree = resolve(absolutePath(directory), rest, holder);
    if (tree == this) return SRLocalTree::isInDirectoryImplementation(rest, name, kind);
    // A full name is taken into the mounted tree's path space too.
    if (name[0] == '/') {
        SRString nameRest;
        SRReference<SRTree> nameHolder;
        // With a mount at "/a/x", directory "/a/x/d" and name "/a/x/d/t" become "/d" and "/d/t". A
        // name owned by another tree cannot be in this directory.
        if (resolve(name, nameRest, nameHolder) != tree) return SR_NO_ENTRY;
        return tree->isInDirectory(rest, nameRest, kind);
    }
    return tree->isInDirectory(rest, name, kind);
}

SRReference<SRTable> SRNestedTree::createTableImplementation(const SRString& path,
                                                             sr_column_struct_t* columns,
                                                             unsigned count) {
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* tree = resolve(absolutePath(path), rest, holder);
    if (tree == this) return SRLocalTree::createTableImplementation(rest, columns, count);
    return tree->createTable(rest, columns, count);
}

int SRNestedTree::deleteTableImplementation(const SRString& path) {
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* tree = resolve(absolutePath(path), rest, holder);
    if (tree == this) return SRLocalTree::deleteTableImplementation(rest);
    return tree->deleteTable(rest);
}

int SRNestedTree::copyResources(const SRString& sourcePath, const SRString& targetPath,
                                unsigned char removeSource, unsigned char replaceExisting) {
    const SRString s = absolutePath(sourcePath), t = absolutePath(targetPath);
    SRReference<SRTree> sourceHolder, targetHolder;
    SRString sourceRest, targetRest;
    SRTree* from = resolve(s, sourceRest, sourceHolder);
    SRTree* to = resolve(t, targetRest, targetHolder);
    // Compared after resolving, so source and target count as the same only if both the owner and
    // the path inside it match.
    if (from == to && sourceRest == targetRest) return SR_WOULD_OVERWRITE;
    if (from == this || to == this) {
        // Paths of the nested tree itself: its own entries only.
        if (from != to) return SR_NOT_ALLOWED;
        return Quietly([&] {
            int rc = SR_OK;
            WriteOperationRC bracket(this, rc);
            // The inner Quietly puts a failed copy into rc while the bracket is still open, so the
            // bracket is not left by an exception. The outer one catches what opening the bracket
            // throws.
            rc = Quietly([&] {
                return copyResourcesImplementation(registry_.treeReference(name()), s, t,
                                                   removeSource, replaceExisting);
            });
            return rc;
        });
    }
    return Quietly([&] {
        SRReference<SRTree> source = from == sourceHolder.get() ? sourceHolder : targetHolder;
        // The source goes in as a counted reference and the target as a bare pointer, which
        // targetHolder keeps alive during the copy.
        return CopyBetween(to, source, sourceRest, targetRest, removeSource, replaceExisting);
    });
}

int SRNestedTree::copyTable(SRReference<SRTable> table, const SRString& targetPath,
                            unsigned char removeSource, unsigned char replaceExisting) {
    SRReference<SRTree> holder;
    SRString rest;
    SRTree* to = resolve(absolutePath(targetPath), rest, holder);
    if (to == this) return SRTree::copyTable(table, rest, removeSource, replaceExisting);
    return to->copyTable(table, rest, removeSource, replaceExisting);
}
