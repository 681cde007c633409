/*
 * Keeps a hierarchy of directories and tables as rows of a topology table, in memory or in files
 * under a root directory, and hands out shared table references. The outer SRTree calls make paths
 * absolute, take the tree's lock or write bracket and go on to the Implementation methods, which
 * expect that lock to be held. The overloads taking a transaction queue a request that reaches the
 * same methods at commit. During a bracket SRLocalTree notes created, deleted and replaced tables
 * in pending_, and synchronize() or recover() settles them together with the topology. SRRegistry
 * keeps the process's trees by name, so equal names share one tree.
 */
#include "regengine/SRTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "map_files.h"
#include "nodeutil/cu_ext.h"
#include "queue_request.h"
#include "regengine/SRException.h"
#include "regengine/SRPath.h"
#include "regengine/sr_codes.h"

namespace {

// Each suffix stands for two files, .0 and .1, and a .new form of both.
const char* const kMapSuffixes[4] = {".state", ".columns", ".rows", ".variable"};

bool IsRoot(const SRString& p) { return std::strcmp(p.c_str(), "/") == 0; }

// What lies below a directory begins with this prefix ("/" for the root).
std::string Below(const SRString& directory) {
    // The closing slash keeps siblings apart: for "/a" the prefix is "/a/", which "/a/b" begins
    // with and "/ab" does not.
    std::string prefix = directory.c_str();
    if (prefix != "/") prefix += '/';
    return prefix;
}

bool StartsWith(const char* text, const std::string& prefix) {
    return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// The directory part of an absolute path ("/" for "/x").
SRString DirectoryOf(const SRString& path) {
    const char* text = path.c_str();
    const char* slash = std::strrchr(text, '/');
    // A path with its sole slash in front, such as "/x", lies in the root. For "/a/b" the last
    // slash is at index 2, so the first two characters, "/a", are returned.
    if (slash == nullptr || slash == text) return SRString("/");
    SRString out;
    out.assign(text, unsigned(slash - text));
    return out;
}

// Gives "b" for "/a/b", an empty string for "/", and the whole text when there is no slash.
SRString LeafOf(const SRString& path) {
    const char* slash = std::strrchr(path.c_str(), '/');
    return SRString(slash ? slash + 1 : path.c_str());
}

// The root already ends in a slash; adding another would give "//x", which matches no topology
// row.
SRString Join(const SRString& directory, const SRString& leaf) {
    return IsRoot(directory) ? SRString("/") + leaf : directory + "/" + leaf;
}

// base is the path without a suffix. Results of unlink are ignored, so missing files are no error
// and a removal that was cut short can simply be run again.
void UnlinkTableFiles(const std::string& base) {
    SRTableMaps::MarkRemoved(base.c_str());
    for (const char* suffix : kMapSuffixes) {
        ::unlink((base + suffix + ".0").c_str());
        ::unlink((base + suffix + ".1").c_str());
        ::unlink((base + suffix + ".0.new").c_str());
        ::unlink((base + suffix + ".1.new").c_str());
    }
    ::unlink((base + ".key.new").c_str());
    ::unlink((base + ".latch").c_str());
    ::unlink((base + ".lock").c_str());
    // The key last: a table exists exactly while its key does.
    ::unlink((base + ".key").c_str());
}

bool AnyFileOf(const std::string& base) {
    struct stat st;
    for (const char* suffix : {".key", ".lock", ".state.0", ".key.new"}) {
        if (::stat((base + suffix).c_str(), &st) == 0) return true;
    }
    return false;
}

// mkdir of every missing prefix (mode 0755); only a full device counts.
void MakeDirectories(const std::string& path) {
    // Starting at 1 skips the empty prefix before the leading slash, and running up to size()
    // includes the last component. For "/r/Data" the calls are made at i = 2 for "/r" and at i = 7
    // for the whole path.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        if (::mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno == ENOSPC) {
            throw SRException(SR_NO_SPACE);
        }
    }
}

}  // namespace

// ---- SRRegistry ----

SRRegistry::SRRegistry(const SRString& name) : SRResource(name) {}
SRRegistry::~SRRegistry() = default;

// The registry is created on first use and never deleted, so code that runs while static objects
// are destroyed can still reach it.
SRRegistry& SRRegistry::Process() {
    static SRRegistry* registry = new SRRegistry(SRString("registry"));
    return *registry;
}

// Lookup and building happen under one hold of registryLock_, so two threads asking for the same
// name cannot both build a tree. A tree that is found is returned as it is: a persistent tree
// keeps the lockAcrossProcesses it was first opened with. If make() throws, nothing is added.
template <class Make>
SRReference<SRTree> SRRegistry::findOrBuild(const SRString& name, Make make) {
    Lock guard(&registryLock_);
    try {
        return trees_.lookup(name);
    } catch (const SRResourceCacheBase::ResourceNotFound&) {
    }
    return trees_.add(make());
}

SRReference<SRTree> SRRegistry::transientTreeReference(const SRString& name) {
    return findOrBuild(name, [&] { return new SRTransientTree(*this, name); });
}

SRReference<SRTree> SRRegistry::nestedTreeReference(const SRString& name) {
    return findOrBuild(name, [&] { return new SRNestedTree(*this, name); });
}

SRReference<SRTree> SRRegistry::persistentTreeReference(const SRString& root,
                                                        unsigned char lockAcrossProcesses) {
    return findOrBuild(
        root, [&] { return new SRPersistentTree(*this, root, root, lockAcrossProcesses); });
}

// Never builds a tree; for an unknown name the ResourceNotFound of the lookup goes to the caller.
SRReference<SRTree> SRRegistry::treeReference(const SRString& name) {
    Lock guard(&registryLock_);
    return trees_.lookup(name);
}

void SRRegistry::countMount(const SRString& name) {
    Lock guard(&registryLock_);
    // The map starts a new name at 0, so the first mount makes the count 1.
    ++mounts_[name.c_str()];
}

void SRRegistry::dropMount(const SRString& name) {
    Lock guard(&registryLock_);
    auto it = mounts_.find(name.c_str());
    // With two mounts the first call lowers 2 to 1 and returns, and the second reaches 0 and
    // removes the tree. A name that was never counted falls through as well and is removed at
    // once.
    if (it != mounts_.end() && --it->second > 0) return;
    if (it != mounts_.end()) mounts_.erase(it);
    trees_.remove(name);
}

// Removes the tree from the registry without looking at its mount count.
void SRRegistry::forgetTree(const SRString& name) {
    Lock guard(&registryLock_);
    trees_.remove(name);
}

// Opens one handle for each direction between the locale's code set and UTF-8. If the second open
// fails the first handle stays open, and the caller has to close it.
int SRRegistry::GetStringConversionHandles(cu_iconv_t** toUtf8, cu_iconv_t** fromUtf8) {
    int categories = 0, items = 0;
    int *categoryIds = nullptr, *itemIds = nullptr;
    char **categoryNames = nullptr, **itemTexts = nullptr;
    char* codeSet = nullptr;
    int rc = cu_get_locale_info_1(&categories, &categoryIds, &categoryNames, &items, &itemIds,
                                  &itemTexts, &codeSet);
    if (rc != 0) return rc;
    const bool keep = cu_utf8_is_not_modified_1() != 0;
    rc = cu_iconv_open_1(codeSet, keep ? 8 : 0, toUtf8);
    if (rc == 0) rc = cu_iconv_open_1(codeSet, keep ? 9 : 1, fromUtf8);
    // Released only after both opens, because codeSet belongs to this locale data; a failed open
    // passes through here too.
    cu_rel_locale_info_1(categories, categoryIds, categoryNames, items, itemIds, itemTexts,
                         codeSet);
    return rc;
}

// ---- SRTree ----

SRTree::SRTree(SRRegistry& registry, const SRString& name, SRRWLock* treeLock)
    : SRResource(name), registry_(registry), currentDirectory_("/"), treeLock_(treeLock) {
    // The destructor does not run when a constructor throws, so the first handle and the lock
    // object handed in are released here. The second handle is the last thing opened and needs no
    // cleanup.
    if (SRRegistry::GetStringConversionHandles(&toUtf8_, &fromUtf8_) != 0) {
        if (toUtf8_) cu_iconv_close_1(toUtf8_);
        delete treeLock_;
        throw SRException(SR_INTERNAL);
    }
}

SRTree::~SRTree() {
    delete treeLock_;
    if (toUtf8_) cu_iconv_close_1(toUtf8_);
    if (fromUtf8_) cu_iconv_close_1(fromUtf8_);
}

// A deleted tree is refused before any waiting, so callers must test the result and must not
// unlock after a failure.
int SRTree::lockRead() {
    if (isMarkedDeleted()) return SR_TREE_DELETED;
    return treeLock_->lockRead(1, 0);
}

// The argument has no effect at this level; SRLocalTree::lockWrite() stores it for its
// unlockRead().
int SRTree::lockWrite(unsigned char) {
    if (isMarkedDeleted()) return SR_TREE_DELETED;
    return treeLock_->lockWrite(1, 0);
}

// Unlocking does not test for deletion, because a tree marked deleted while it is locked must
// still be released.
int SRTree::unlockRead() { return treeLock_->unlockRead(); }
int SRTree::unlockWrite() { return treeLock_->unlockWrite(); }

// Nesting is refused here by default; a tree kind that supports it overrides these methods.
int SRTree::nestTransientTree(const SRString&, const SRString&) { return SR_NOT_ALLOWED; }
int SRTree::nestPersistentTree(const SRString&, const SRString&, const SRString&, unsigned char) {
    return SR_NOT_ALLOWED;
}
int SRTree::unnestTree(const SRString&) { return SR_NOT_ALLOWED; }
SRReference<SRTree> SRTree::nestedTree(const SRString&, SRString&) {
    throw SRException(SR_INTERNAL);
}
int SRTree::copyResources(const SRString&, const SRString&, unsigned char, unsigned char) {
    return SR_NOT_ALLOWED;
}

SRString SRTree::getCurrentDirectory() {
    // The string is copied while the guard is held, since changeCurrentDirectory() rewrites it
    // under the write lock.
    ReadOperation guard(this);
    return currentDirectory_;
}

SRString SRTree::absolutePath(const SRString& path) const {
    SRString result;
    if (path[0] == '/') {
        result = path;
    } else if (IsRoot(currentDirectory_)) {
        result = SRString("/") + path;
    } else {
        result = currentDirectory_ + "/" + path;
    }
    const unsigned n = result.length();
    // One trailing slash is cut so that a path has a single spelling in the topology: with "/a" as
    // current directory, "b/" becomes "/a/b/" and then "/a/b". The length test leaves "/" alone.
    if (n > 1 && result[n - 1] == '/') {
        SRString cut;
        cut.assign(result.c_str(), n - 1);
        return cut;
    }
    return result;
}

// Checks only the text of the path; the topology is not asked whether the directory exists.
int SRTree::changeCurrentDirectory(const SRString& path) {
    if (std::strstr(path.c_str(), "//") != nullptr || path.length() > 255) {
        return SR_BAD_CURRENT_DIR;
    }
    WriteLock guard(this);
    if (IsRoot(path)) {
        currentDirectory_ = "/";
    } else if (path != currentDirectory_) {
        // A relative path is taken from the old current directory: from "/a", "b" leads to "/a/b".
        currentDirectory_ = absolutePath(path);
    }
    return SR_OK;
}

// Accepts 1 to 255 characters out of letters, digits, underscores and slashes. A double slash is
// refused because it would enclose an empty name.
int SRTree::CheckPathSyntax(const SRString& path) {
    const unsigned n = path.length();
    if (n == 0 || n >= 256) return SR_BAD_PATH;
    for (unsigned i = 0; i < n; ++i) {
        // The cast matters because isspace and isalnum are undefined for negative values, which a
        // plain char can hold.
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (std::isspace(c) || !(std::isalnum(c) || c == '_' || c == '/')) return SR_BAD_PATH;
    }
    if (std::strstr(path.c_str(), "//") != nullptr) return SR_BAD_PATH;
    return SR_OK;
}

int SRTree::CheckFieldType(qv_data_type_t type) {
    return (type >= 2 && type <= 22) ? SR_OK : SR_BAD_TYPE;
}

// Returns the code of the first bad type; a count of 0 passes.
int SRTree::CheckFieldTypes(const qv_data_type_t* types, int count) {
    for (int i = 0; i < count; ++i) {
        const int rc = CheckFieldType(types[i]);
        if (rc != SR_OK) return rc;
    }
    return SR_OK;
}

// The id words come from the resource-id generator, which never repeats
// within a node; the header keeps the handle's own address as a hint.
int SRTree::CreateResourceHandle(qv_resource_handle_t* handle) {
    if (handle == nullptr) return SR_INTERNAL;
    handle->header = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
    // If the generator fails, the process id and the current time to the microsecond take the
    // place of its words. commonCreateTable() tests for existing files before it uses a name made
    // from the handle.
    if (cu_gen_rsrc_ids_1(&handle->id, 1) != 0) {
        struct timeval now;
        ::gettimeofday(&now, nullptr);
        handle->id.id1 = 0;
        handle->id.id2 = static_cast<std::uint32_t>(::getpid());
        handle->id.id3 = static_cast<std::uint32_t>(now.tv_sec);
        handle->id.id4 = static_cast<std::uint32_t>(now.tv_usec);
    }
    return SR_OK;
}

namespace {

// Runs `operation` in a write bracket on `tree`: an SRException becomes the
// result, and any result but 0 rolls the tree back.
template <class Operation>
int TreeWrite(SRResource* tree, Operation operation) {
    // Declared ahead of the bracket, which refers to it and decides by its value when the bracket
    // ends.
    int result = SR_OK;
    try {
        SRResource::WriteOperationRC bracket(tree, result);
        // The exception has to become a result inside the bracket. Caught further out, it would
        // leave the bracket with result still at SR_OK, and a failed operation would be committed.
        try {
            result = operation();
        } catch (const SRException& e) {
            result = e.code() ? e.code() : SR_INTERNAL;
        }
    } catch (const SRException& e) {
        // Handles failures of the bracket itself, such as a lock that was refused, and does not
        // replace an error the operation already reported.
        if (result == SR_OK) result = e.code();
    }
    return result;
}

}  // namespace

int SRTree::createDirectory(const SRString& path, int createParents) {
    // The check covers the path as given, before the current directory is put in front of it.
    const int rc = CheckPathSyntax(path);
    if (rc != SR_OK) return rc;
    const SRString a = absolutePath(path);
    return TreeWrite(this, [&] { return createDirectoryImplementation(a, createParents); });
}

int SRTree::deleteDirectory(const SRString& path, int recursive) {
    const SRString a = absolutePath(path);
    return TreeWrite(this, [&] { return deleteDirectoryImplementation(a, recursive); });
}

int SRTree::listDirectory(const SRString& path, sr_directory_list_t* out, unsigned recursive) {
    try {
        ReadOperation guard(this);
        // The names and the array placed in out are the caller's to release with
        // FreeDirectoryList().
        return listDirectoryImplementation(absolutePath(path), out, recursive);
    } catch (const SRException& e) {
        return e.code() ? e.code() : SR_INTERNAL;
    }
}

int SRTree::isInDirectory(const SRString& directory, const SRString& name, sr_entry_list_t* kind) {
    try {
        ReadOperation guard(this);
        return isInDirectoryImplementation(absolutePath(directory), name, kind);
    } catch (const SRException& e) {
        return e.code() ? e.code() : SR_INTERNAL;
    }
}

int SRTree::deleteTable(const SRString& path) {
    const SRString a = absolutePath(path);
    return TreeWrite(this, [&] { return deleteTableImplementation(a); });
}

// Since it returns a reference, this overload reports errors by throwing, unlike the one that
// takes a transaction.
SRReference<SRTable> SRTree::createTable(const SRString& path, sr_column_struct_t* columns,
                                         unsigned count) {
    const int rc = CheckPathSyntax(path);
    if (rc != SR_OK) throw SRException(rc);
    const SRString a = absolutePath(path);
    WriteOperation bracket(this);
    try {
        return createTableImplementation(a, columns, count);
    } catch (...) {
        // This bracket has no result code to look at, so it must be told to roll back before the
        // exception leaves.
        bracket.cancel();
        throw;
    }
}

// Both paths are resolved against this tree's current directory, the source path too when the
// source is another tree.
int SRTree::copyResources(SRReference<SRTree> source, const SRString& sourcePath,
                          const SRString& targetPath, unsigned char removeSource,
                          unsigned char replaceExisting) {
    return CopyBetween(this, source, absolutePath(sourcePath), absolutePath(targetPath),
                       removeSource, replaceExisting);
}

namespace {

// Runs `copy` with the target tree's write bracket and the source tree's
// read lock, taken in the order of the trees' names (so opposite copies
// never wait for each other) and left in reverse.
template <class Copy>
int UnderTwoTrees(SRTree* target, SRTree* source, Copy copy) {
    int result = SR_OK;
    try {
        // With trees "a" and "b", a copy either way takes "a" first: as target in one case, as
        // source in the other.
        const bool targetFirst = std::strcmp(target->name().c_str(), source->name().c_str()) <= 0;
        // Pointers are used because the order in which the two are opened and closed is known only
        // at run time.
        std::unique_ptr<SRResource::WriteOperationRC> targetBracket;
        std::unique_ptr<SRResource::ReadOperation> sourceGuard;
        if (!targetFirst) sourceGuard.reset(new SRResource::ReadOperation(source));
        targetBracket.reset(new SRResource::WriteOperationRC(target, result));
        if (targetFirst) sourceGuard.reset(new SRResource::ReadOperation(source));
        try {
            result = copy();
        } catch (const SRException& e) {
            result = e.code() ? e.code() : SR_INTERNAL;
        }
        if (targetFirst) {
            sourceGuard.reset();
            // The bracket commits or rolls back by the value of result, so result must be final
            // before this point.
            targetBracket.reset();
        } else {
            targetBracket.reset();
            sourceGuard.reset();
        }
    } catch (const SRException& e) {
        if (result == SR_OK) result = e.code();
    }
    return result;
}

}  // namespace

int SRTree::CopyBetween(SRTree* target, SRReference<SRTree> source, const SRString& s,
                        const SRString& t, unsigned char removeSource,
                        unsigned char replaceExisting) {
    if (!source) return SR_MISSING_ARGUMENT;
    SRTree* from = source.get();
    if (from == target) {
        if (s == t) return SR_WOULD_OVERWRITE;
        // Within one tree a single write bracket covers the copy and the removal, so a move is
        // committed or undone as a whole.
        return TreeWrite(target, [&] {
            return target->copyResourcesImplementation(source, s, t, removeSource, replaceExisting);
        });
    }
    // Two trees: the source is only read here; a move deletes it once the
    // target has committed.
    const int result = UnderTwoTrees(target, from, [&] {
        // removeSource is passed as 0 because the source tree holds just a read lock at this
        // point.
        return target->copyResourcesImplementation(source, s, t, 0, replaceExisting);
    });
    if (result != SR_OK || !removeSource) return result;
    auto* local = dynamic_cast<SRLocalTree*>(from);
    if (local == nullptr) return SR_NOT_ALLOWED;
    return TreeWrite(from, [&] {
        // The source was unlocked after the copy, so its entry is looked up again under the write
        // bracket: it may be gone or may have changed its kind.
        SRTopologyTable::Entry entry;
        if (!local->topology()->locateEntry(s.c_str(), entry)) return int(SR_NO_ENTRY);
        if (entry.type == SR_TABLE) return local->deleteTableImplementation(s);
        return local->deleteDirectoryImplementation(s, 1);
    });
}

int SRTree::copyTable(SRReference<SRTable> table, const SRString& targetPath,
                      unsigned char removeSource, unsigned char replaceExisting) {
    if (!table) return SR_MISSING_ARGUMENT;
    const SRString t = absolutePath(targetPath);
    auto* other = dynamic_cast<SRTree*>(table->tree());
    // One bracket is enough for a table of this tree, for a table without a tree, and for one
    // whose name is not an absolute path.
    if (other == this || other == nullptr || table->name()[0] != '/') {
        return TreeWrite(
            this, [&] { return copyTableImplementation(table, t, removeSource, replaceExisting); });
    }
    // A table of another tree: copy under both trees (by name), then remove
    // the source once the target has committed.
    const int result = UnderTwoTrees(
        this, other, [&] { return copyTableImplementation(table, t, 0, replaceExisting); });
    if (result != SR_OK || !removeSource) return result;
    const SRString sourceName = table->name();
    return TreeWrite(other, [&] { return other->deleteTableImplementation(sourceName); });
}

int SRTree::createDirectory(SRReference<SRTransaction> t, const SRString& path, int createParents) {
    const int rc = CheckPathSyntax(path);
    if (rc != SR_OK) return rc;
    return QueueRequest(t, this, SR_OP_CREATE_DIRECTORY, [&](SRTransaction::Request& r) {
        // The path is made absolute as the request is filled in, so a later change of the current
        // directory does not move the target.
        r.targetPath = absolutePath(path);
        r.rowIndex = createParents;
    });
}

int SRTree::deleteDirectory(SRReference<SRTransaction> t, const SRString& path, int recursive) {
    return QueueRequest(t, this, SR_OP_DELETE_DIRECTORY, [&](SRTransaction::Request& r) {
        r.targetPath = absolutePath(path);
        r.rowIndex = recursive;
    });
}

int SRTree::createTable(SRReference<SRTransaction> t, const SRString& path,
                        sr_column_struct_t* columns, unsigned count) {
    const int rc = CheckPathSyntax(path);
    if (rc != SR_OK) return rc;
    return QueueRequest(t, this, SR_OP_CREATE_TABLE, [&](SRTransaction::Request& r) {
        r.targetPath = absolutePath(path);
        // Only the pointer is stored and the request does not free it, so the caller's column
        // array has to stay valid until the transaction has been committed or cancelled.
        r.columns = columns;
        r.count = count;
    });
}

int SRTree::deleteTable(SRReference<SRTransaction> t, const SRString& path) {
    return QueueRequest(t, this, SR_OP_DELETE_TABLE,
                        [&](SRTransaction::Request& r) { r.targetPath = absolutePath(path); });
}

int SRTree::copyResources(SRReference<SRTransaction> t, SRReference<SRTree> source,
                          const SRString& sourcePath, const SRString& targetPath,
                          unsigned char removeSource, unsigned char replaceExisting) {
    return QueueRequest(t, this, SR_OP_COPY, [&](SRTransaction::Request& r) {
        r.copyKind = SRTransaction::CopyKind::Resources;
        // The request holds a reference to the source tree until it is deleted.
        r.sourceTree = source;
        r.sourcePath = absolutePath(sourcePath);
        r.targetPath = absolutePath(targetPath);
        r.flag1 = removeSource;
        r.flag2 = replaceExisting;
    });
}

int SRTree::copyTable(SRReference<SRTransaction> t, SRReference<SRTable> table,
                      const SRString& targetPath, unsigned char removeSource,
                      unsigned char replaceExisting) {
    return QueueRequest(t, this, SR_OP_COPY, [&](SRTransaction::Request& r) {
        r.copyKind = SRTransaction::CopyKind::Table;
        r.table = table;
        r.targetPath = absolutePath(targetPath);
        r.flag1 = removeSource;
        r.flag2 = replaceExisting;
    });
}

SRReference<SRTransaction> SRTree::transactionReference() {
    // The transaction works on a plain pointer to this tree, so the tree has to outlive it.
    return SRReference<SRTransaction>(new SRTransaction(this));
}

SRReference<SRTree> SRTree::TreeReference(SRReference<SRTable> table) {
    if (!table || table->tree() == nullptr) throw SRResourceCacheBase::ResourceNotFound();
    auto* tree = dynamic_cast<SRTree*>(table->tree());
    if (tree == nullptr) throw SRResourceCacheBase::ResourceNotFound();
    // The table knows its tree by a plain pointer, so the counted reference is fetched from the
    // registry by name. That lookup fails with ResourceNotFound once the tree has left the
    // registry.
    return tree->registry().treeReference(tree->name());
}

// ---- SRLocalTree ----

SRLocalTree::SRLocalTree(SRRegistry& registry, const SRString& name)
    : SRTree(registry, name, new SRRWLock(nullptr)), storage_(SR_TRANSIENT) {
    // Paths are ASCII (CheckPathSyntax): the topology needs no conversion,
    // and its readers, who share the tree's read lock, share no handle.
    topologyTable_ = new SRTopologyTable(name, SR_TRANSIENT, nullptr, nullptr);
    commonConstructor();
}

namespace {

// The tree's directories come first: the lock creates its file there.
char* LockPathOrNull(const SRString& root, unsigned char lockAcrossProcesses) {
    // Called from the constructor's initializer list, so both directories exist before the lock,
    // the topology or any table file is created.
    MakeDirectories(std::string(root.c_str()) + "/Metadata");
    MakeDirectories(std::string(root.c_str()) + "/Data");
    if (!lockAcrossProcesses) return nullptr;
    char* path = ::strdup((root + "/Metadata/TopologyTable.lock").c_str());
    if (path == nullptr) throw SRException(SR_NO_MEMORY);
    return path;
}

std::string DataDirectory(const SRString& root) { return std::string(root.c_str()) + "/Data"; }

// The tables whose files lie in a tree's "Data" directory: the base names
// (five dot-separated numbers) before the files' suffixes.
std::set<std::string> TableFileBases(const std::string& data) {
    std::set<std::string> bases;
    DIR* dir = ::opendir(data.c_str());
    // A directory that cannot be opened yields an empty set, the same as one without table files.
    if (dir == nullptr) return bases;
    while (struct dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.') continue;
        const char* p = name;
        int dots = 0;
        // Stops on the fifth dot without stepping over it: in "1.2.3.4.5.rows.0" p ends at index 9
        // and the base is "1.2.3.4.5". The set folds the many files of one table into a single
        // base.
        while (*p && dots < 5) {
            if (*p == '.') ++dots;
            if (dots < 5) ++p;
        }
        if (dots == 5) bases.insert(std::string(name, size_t(p - name)));
    }
    ::closedir(dir);
    return bases;
}

// The creation lock file, held while a tree is opened or built.
class CreationLock {
  public:
    CreationLock(const SRString& root, bool use) {
        // Without locking across processes no file is opened, and fd_ stays -1, which the
        // destructor takes as nothing to release.
        if (!use) return;
        const std::string path =
            std::string(root.c_str()) + "/Metadata/registry_creation_lock_file";
        fd_ = sr_files::OpenLockFile(path.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd_ < 0) throw SRException(errno == ENOSPC ? SR_NO_SPACE : SR_NO_PERMISSION);
        // A signal can interrupt the wait, so an EINTR leads to another try.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Closing the descriptor gives up the flock; the lock file itself stays on disk.
    ~CreationLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor and end the lock too early.
    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace

// Opens the tree under root, or builds it when the topology has no key file. The creation lock is
// taken before the tree's write lock, and both are held until the topology is usable and leftover
// files are gone, so another opener that uses the creation lock cannot see a half-built tree.
SRLocalTree::SRLocalTree(SRRegistry& registry, const SRString& name, const SRString& root,
                         unsigned char lockAcrossProcesses)
    : SRTree(registry, name, new SRRWLock(LockPathOrNull(root, lockAcrossProcesses))),
      fileSystemRoot_(root),
      storage_(SR_PERSISTENT),
      lockAcrossProcesses_(lockAcrossProcesses) {
    CreationLock creation(root, lockAcrossProcesses != 0);
    const int locked = treeLock_->lockWrite(1, 0);
    if (locked != SR_OK) throw SRException(locked);
    try {
        const SRString base = root + "/Metadata/TopologyTable";
        struct stat st;
        // The key file is the mark of an existing table, so it decides between opening and
        // building.
        if (::stat((base + ".key").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            topologyTable_ = new SRTopologyTable(base, nullptr, nullptr);
            const int rc = topologyTable_->obtainCurrentMaps();
            if (rc != SR_OK) throw SRException(rc);
        } else {
            // Tables are made only in a tree whose topology is committed, so
            // table files without it mean the topology was lost, not that the
            // tree is new: building a fresh one would take every table for
            // an unfinished creation and remove it.  Nothing is changed.
            if (!TableFileBases(DataDirectory(root)).empty()) {
                throw SRException(SR_FILES_DAMAGED);
            }
            topologyTable_ = new SRTopologyTable(base, SR_PERSISTENT, nullptr, nullptr);
            commonConstructor();
        }
        removeUnnamedFiles();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the topology table is
        // deleted and the lock released by hand.
        delete topologyTable_;
        topologyTable_ = nullptr;
        treeLock_->unlockWrite();
        throw;
    }
    treeLock_->unlockWrite();
}

SRLocalTree::~SRLocalTree() {
    // Whatever a bracket left unsettled counts as not committed and is undone while the topology
    // table still exists.
    clearPending(false);
    // The cached tables go before the topology table they were opened from.
    {
        std::lock_guard<std::mutex> guard(tablesMutex_);
        // Names are collected first because removing tables inside forEach would change the cache
        // while it is being walked.
        std::vector<SRString> names;
        tables_.forEach([&](SRTable* t) { names.push_back(t->name()); });
        for (const SRString& n : names) tables_.remove(n);
    }
    delete topologyTable_;
}

// Commits the row for "/" in a checkpoint of its own. Creating "/x" looks up its parent "/", so
// without this row nothing could be created in the tree.
void SRLocalTree::commonConstructor() {
    topologyTable_->checkpoint(1, 0);
    SRTopologyTable::Entry root("/", SR_DIRECTORY, 0, nullptr);
    topologyTable_->addEntry(root);
    topologyTable_->synchronize();
}

// Files in "Data" that no topology row names were left by a creation that
// never committed (or a deletion cut short): they are removed.  Runs with the
// creation lock and the tree's write lock held, so no other process is in the
// middle of creating a table here.
void SRLocalTree::removeUnnamedFiles() {
    std::set<std::string> named;
    SRTopologyTable::Iterator it(topologyTable_, SRString("/"));
    // first() stands on "/" itself, a directory without files, so the loop can start with the
    // entry after it.
    if (it.first(SRString())) {
        while (it++) {
            if (it.getType() == SR_TABLE && *it.getPersistentPath()) {
                named.insert(it.getPersistentPath());
            }
        }
    }
    const std::string data = DataDirectory(fileSystemRoot_);
    for (const std::string& base : TableFileBases(data)) {
        if (named.count(base) == 0) UnlinkTableFiles(data + "/" + base);
    }
}

// Readers of a persistent tree in this process take turns: the remap of the
// topology table's files may move its maps under another reader.
int SRLocalTree::lockRead() {
    int rc = SRTree::lockRead();
    // A transient tree has no files to remap, so its readers may run side by side.
    if (rc != SR_OK || storage_ != SR_PERSISTENT) return rc;
    // Taken after the tree's shared lock and released before it. Writers do not need it, because
    // the tree's write lock already keeps readers out.
    readers_.lock();
    // Another process may have committed a change since.
    rc = topologyTable_->obtainCurrentMaps();
    // On failure both locks are given back, so the caller holds nothing and must not unlock.
    if (rc != SR_OK) {
        readers_.unlock();
        SRTree::unlockRead();
    }
    return rc;
}

int SRLocalTree::lockWrite(unsigned char flag) {
    const int rc = SRTree::lockWrite(flag);
    // Stored only once the lock is held, since the value belongs to the current writer.
    if (rc == SR_OK) writeFlag(flag);
    return rc;
}

int SRLocalTree::unlockRead() {
    // A write lock taken with a non-zero flag may be left through unlockRead(). It has to be sent
    // on from here, because lockWrite() never locked readers_ and the tree's lock is held for
    // writing.
    if (writeFlag() != 0) return unlockWrite();
    if (storage_ == SR_PERSISTENT) readers_.unlock();
    return SRTree::unlockRead();
}

int SRLocalTree::unlockWrite() {
    // Cleared while the lock is still held; afterwards it could wipe out the flag of the next
    // writer.
    writeFlag(0);
    return SRTree::unlockWrite();
}

int SRLocalTree::checkpoint() {
    // A new bracket starts with empty lists, and leftovers of an earlier one are treated as not
    // committed.
    clearPending(false);
    return topologyTable_->checkpoint(1, 0);
}

int SRLocalTree::synchronize() {
    // The topology commits before any file is unlinked. If the process stops in between, the files
    // have lost their rows and removeUnnamedFiles() deletes them when the tree is next opened.
    const int rc = topologyTable_->synchronize();
    clearPending(rc == SR_OK);
    return rc;
}

int SRLocalTree::recover() {
    const int rc = topologyTable_->recover();
    clearPending(false);
    return rc;
}

// After a commit the deleted tables' files go; after a rollback the tables
// the bracket created go and the replaced ones get their contents back.
void SRLocalTree::clearPending(bool committed) {
    Pending pending;
    // pending_ is emptied before the work starts, so nothing is settled a second time.
    std::swap(pending, pending_);
    if (committed) {
        for (const std::string& base : pending.unlinkOnCommit) UnlinkTableFiles(base);
        for (auto& r : pending.replaced) delete[] r.second;
        return;
    }
    for (auto& r : pending.replaced) {
        // A table that cannot be restored does not keep the others from being handled.
        try {
            r.first->unflatten(r.second, const_cast<char*>(r.first->name().c_str()), 1);
        } catch (const SRException&) {
        }
    }
    for (SRReference<SRTable>& table : pending.created) {
        // The qualified call marks the resource itself and bypasses any override in the table's
        // class. Holders of a reference then find the table deleted.
        table->SRResource::markDeleted();
        {
            std::lock_guard<std::mutex> guard(tablesMutex_);
            tables_.remove(table->name());
        }
        if (auto* local = dynamic_cast<SRLocalTable*>(table.get())) {
            if (local->tableData() && local->tableData()->getStorage() == SR_PERSISTENT) {
                UnlinkTableFiles(local->tableData()->getPath().c_str());
            }
        }
    }
}

// A table's files are named by one plain name inside Data (the tree makes
// them from a resource handle).  A row of the topology that names anything
// else is damaged: followed, its "/" led outside the tree, and a table's
// reads, writes and deletion went to whatever files stood there.
SRString SRLocalTree::dataBase(const char* persistentPath) const {
    if (persistentPath == nullptr || *persistentPath == 0 ||
        std::strchr(persistentPath, '/') != nullptr) {
        throw SRException(SR_FILES_DAMAGED);
    }
    // With root "/r" the name "1.2.3.4.5" gives "/r/Data/1.2.3.4.5", to which the file suffixes
    // are added.
    return fileSystemRoot_ + "/Data/" + persistentPath;
}

char* SRLocalTree::tableLockPath(const char* persistentPath) const {
    // Null means the table has no lock file, because the tree is transient or is not shared
    // between processes.
    if (storage_ != SR_PERSISTENT || !lockAcrossProcesses_) return nullptr;
    char* path = ::strdup((dataBase(persistentPath) + ".lock").c_str());
    if (path == nullptr) throw SRException(SR_NO_MEMORY);
    return path;
}

namespace {

// A cached table still is what the topology says: its row exists and names
// the same files (another process may have deleted or recreated it).
bool StillNamed(SRTopologyTable* topology, SRTable* table, sr_storage_t storage) {
    SRTopologyTable::Entry entry;
    if (!topology->locateEntry(table->name().c_str(), entry) || entry.type != SR_TABLE) {
        return false;
    }
    // Transient tables have no file names to compare, so the row is all there is to check.
    if (storage != SR_PERSISTENT) return true;
    auto* local = dynamic_cast<SRLocalTable*>(table);
    if (local == nullptr || local->tableData() == nullptr) return false;
    const char* path = local->tableData()->getPath().c_str();
    // The table holds a full path and the row a plain name, so the comparison starts after the
    // last slash. A table recreated under the same path has new file names and is recognized as a
    // different one.
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, entry.persistentPath) == 0;
}

}  // namespace

SRReference<SRTable> SRLocalTree::tableReference(const SRString& path) {
    const SRString a = absolutePath(path);
    {
        // The common case, a cached table, needs just the read lock. The guard ends with this
        // block, because asking for the write lock while still holding the read lock would make
        // the thread wait for itself.
        ReadOperation guard(this);
        std::lock_guard<std::mutex> lock(tablesMutex_);
        try {
            SRReference<SRTable> found = tables_.lookup(a);
            if (StillNamed(topologyTable_, found.get(), storage_)) return found;
            found->SRResource::markDeleted();
            tables_.remove(a);
        } catch (const SRResourceCacheBase::ResourceNotFound&) {
        }
    }
    // Another thread may have opened the table between the two locks, so the overload below
    // searches the cache again before opening it.
    WriteLock guard(this);
    return tableReference(a, 0);
}

// For callers that already hold the tree's lock. The unnamed argument serves only to select this
// overload.
SRReference<SRTable> SRLocalTree::tableReference(const SRString& path, unsigned) {
    const SRString a = absolutePath(path);
    {
        std::lock_guard<std::mutex> lock(tablesMutex_);
        try {
            SRReference<SRTable> found = tables_.lookup(a);
            if (StillNamed(topologyTable_, found.get(), storage_)) return found;
            found->SRResource::markDeleted();
        } catch (const SRResourceCacheBase::ResourceNotFound&) {
        }
        // A deleted table may still be chained under the name.
        tables_.remove(a);
    }
    // tablesMutex_ is free again here, which matters because cacheTableReference() locks it and a
    // std::mutex must not be locked twice by one thread.
    return cacheTableReference(a);
}

// Opens a table the topology already names and adds it to the cache; callers have made sure that
// no usable entry for the path is cached.
SRReference<SRTable> SRLocalTree::cacheTableReference(const SRString& a) {
    SRTopologyTable::Entry entry;
    if (!topologyTable_->locateEntry(a.c_str(), entry) || entry.type != SR_TABLE) {
        throw SRException(SR_TABLE_NOT_FOUND);
    }
    SRTableDat* data = nullptr;
    char* lockPath = nullptr;
    if (storage_ == SR_PERSISTENT) {
        data = new SRTableDat(dataBase(entry.persistentPath), toUtf8_, fromUtf8_);
        lockPath = tableLockPath(entry.persistentPath);
    } else if (storage_ == SR_TRANSIENT) {
        data = new SRTableDat(a, SR_TRANSIENT, SRString(), toUtf8_, fromUtf8_, 0);
    } else {
        throw SRException(SR_TABLE_NOT_FOUND);
    }
    auto* table = new SRLocalTable(a, this, data, lockPath);
    std::lock_guard<std::mutex> lock(tablesMutex_);
    return tables_.add(table);
}

int SRLocalTree::dump() {
    ReadOperation guard(this);
    return topologyTable_->dump(std::cout);
}

int SRLocalTree::FreeDirectoryList(sr_directory_list_t* list, unsigned) {
    if (list == nullptr) return SR_MISSING_ARGUMENT;
    // Names and array must come from malloc. Setting the array to null afterwards makes a second
    // call harmless even though length keeps its value.
    for (int i = 0; i < list->length && list->list != nullptr; ++i) std::free(list->list[i].name);
    std::free(list->list);
    list->list = nullptr;
    return SR_OK;
}

SRReference<SRTable> SRLocalTree::createTableImplementation(const SRString& a,
                                                            sr_column_struct_t* columns,
                                                            unsigned count) {
    if (columns == nullptr || count == 0) throw SRException(SR_NO_KEY);
    for (unsigned i = 0; i < count; ++i) {
        const int rc = CheckFieldType(columns[i].type);
        if (rc != SR_OK) throw SRException(rc);
    }
    // The checks from here on decide which error the caller sees: the form of the path first, then
    // the parent directory, then an existing entry.
    SRPath parsed(a);
    if (parsed.namesDirectory()) throw SRException(SR_BAD_PATH);
    SRTopologyTable::Entry entry;
    if (!topologyTable_->locateEntry(DirectoryOf(a).c_str(), entry) || entry.type != SR_DIRECTORY) {
        throw SRException(SR_DIR_MISSING);
    }
    // A directory at this path is reported with the same code as a table.
    if (topologyTable_->locateEntry(a.c_str(), entry)) throw SRException(SR_TABLE_EXISTS);
    return commonCreateTable(a, columns, count);
}

// Builds the table's data, then its topology row, then the cached object. The parent and the path
// are not checked here; createTableImplementation() and the copy methods do that beforehand. It
// must run inside the tree's write bracket, which takes back the row if a later step throws.
SRReference<SRTable> SRLocalTree::commonCreateTable(const SRString& a, sr_column_struct_t* columns,
                                                    unsigned count) {
    SRString persistent;
    SRTableDat* data = nullptr;
    if (storage_ == SR_PERSISTENT) {
        // A name whose files exist belongs to another table (or to what a
        // crash left): draw another.
        for (int attempt = 0;; ++attempt) {
            qv_resource_handle_t handle;
            CreateResourceHandle(&handle);
            persistent = SRTopologyTable::PersistentNameFromResourceId(&handle);
            if (!AnyFileOf(dataBase(persistent).c_str())) break;
            // Gives up after 101 names, attempts 0 to 100, were all found in use.
            if (attempt == 100) throw SRException(SR_INTERNAL);
        }
        data = new SRTableDat(a, SR_PERSISTENT, dataBase(persistent), toUtf8_, fromUtf8_, 0);
    } else if (storage_ == SR_TRANSIENT) {
        data = new SRTableDat(a, SR_TRANSIENT, SRString(), toUtf8_, fromUtf8_, 0);
    } else {
        throw SRException(SR_INTERNAL);
    }
    // Always throws, so the code after a call to it is not reached. It is valid only until data is
    // handed to the SRLocalTable.
    auto discard = [&](int code) {
        data->markDeleted();
        delete data;
        throw SRException(code);
    };
    // The columns are committed in the table's own files before the topology row is added. If the
    // process stops in between, the files are left without a row and are removed at the next
    // opening.
    int rc = data->checkpoint(1, 0);
    if (rc == SR_OK) {
        try {
            rc = data->addColumns(columns, count, 1);
        } catch (const SRException& e) {
            rc = e.code() ? e.code() : SR_INTERNAL;
        }
        if (rc == SR_OK) {
            rc = data->synchronize();
        } else {
            data->recover();
        }
    }
    if (rc != SR_OK) discard(rc);
    SRTopologyTable::Entry row(a.c_str(), SR_TABLE, 0, persistent.c_str());
    rc = topologyTable_->addEntry(row);
    if (rc != SR_OK) discard(rc);
    char* lockPath = nullptr;
    try {
        lockPath = tableLockPath(persistent.c_str());
    } catch (const SRException& e) {
        discard(e.code());
    }
    SRReference<SRTable> reference;
    {
        std::lock_guard<std::mutex> lock(tablesMutex_);
        tables_.remove(a);  // a deleted table of that name may still be chained
        reference = tables_.add(new SRLocalTable(a, this, data, lockPath));
    }
    // From here a rollback of the bracket removes the table and its files. copyTableContents()
    // also uses this list to recognize a new table.
    pending_.created.push_back(reference);
    return reference;
}

// Takes the table out of use but leaves its topology row to the caller. The row must still exist
// at this point, because tableReference() finds the table through it, and throws if it is missing.
void SRLocalTree::dropTable(const SRString& path) {
    SRReference<SRTable> table = tableReference(path, 0);
    table->SRResource::markDeleted();
    {
        std::lock_guard<std::mutex> lock(tablesMutex_);
        tables_.remove(path);
    }
    auto* local = dynamic_cast<SRLocalTable*>(table.get());
    if (storage_ == SR_PERSISTENT && local != nullptr && local->tableData() != nullptr) {
        // The files are only noted here, so a rollback finds them untouched; clearPending()
        // unlinks them after the commit.
        pending_.unlinkOnCommit.push_back(local->tableData()->getPath().c_str());
    }
}

int SRLocalTree::deleteTableImplementation(const SRString& a) {
    dropTable(a);
    const int rc = topologyTable_->deleteEntry(a.c_str(), 0, 1, 0);
    return rc == SR_NO_ENTRY ? SR_TABLE_NOT_FOUND : rc;
}

int SRLocalTree::createDirectoryImplementation(const SRString& a, int createParents) {
    return commonCreateDirectory(a, createParents, SR_DIRECTORY);
}

int SRLocalTree::commonCreateDirectory(const SRString& a, int createParents, sr_entry_t type) {
    SRTopologyTable::Entry entry;
    if (!createParents) {
        // For "/x" the parent is "/", whose row is made when the tree is built.
        if (!topologyTable_->locateEntry(DirectoryOf(a).c_str(), entry) ||
            entry.type != SR_DIRECTORY) {
            return SR_DIR_MISSING;
        }
        SRTopologyTable::Entry row(a.c_str(), type, 0, nullptr);
        const int rc = topologyTable_->addEntry(row);
        // The duplicate may be a table as well as a directory; both give SR_DIR_EXISTS.
        return rc == SR_DUPLICATE_KEY ? SR_DIR_EXISTS : rc;
    }
    // Prefixes shortest first: /c1, /c1/c2, /c1/c2/c3.
    std::vector<std::string> prefixes;
    const std::string text = a.c_str();
    for (size_t i = 1; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/') prefixes.push_back(text.substr(0, i));
    }
    // Starts one past the end, which after the loop means that no prefix is missing. If "/c1"
    // exists and "/c1/c2/c3" is wanted, it becomes 1 and rows are added for "/c1/c2" and
    // "/c1/c2/c3".
    size_t firstMissing = prefixes.size();
    for (size_t i = 0; i < prefixes.size(); ++i) {
        if (!topologyTable_->locateEntry(prefixes[i].c_str(), entry)) {
            firstMissing = i;
            break;
        }
        // A table stands where a directory is needed.
        if (entry.type != SR_DIRECTORY) return SR_DIR_MISSING;
    }
    if (firstMissing == prefixes.size()) return SR_DIR_EXISTS;
    for (size_t i = firstMissing; i < prefixes.size(); ++i) {
        SRTopologyTable::Entry row(prefixes[i].c_str(), SR_DIRECTORY, 0, nullptr);
        topologyTable_->addEntry(row);
    }
    return SR_OK;
}

int SRLocalTree::deleteDirectoryImplementation(const SRString& a, int recursive) {
    SRTopologyTable::Entry entry;
    if (!topologyTable_->locateEntry(a.c_str(), entry) || entry.type != SR_DIRECTORY) {
        return SR_DIR_MISSING;
    }
    const std::string prefix = Below(a);
    std::vector<SRString> tables;
    bool any = false;
    SRTopologyTable::Iterator it(topologyTable_, a);
    // Stands on the directory itself, so the loop sees only what follows it.
    it.first(SRString());
    while (it++) {
        // The prefix test leaves out a neighbour such as "/ab" when "/a" is deleted.
        if (!StartsWith(it.getPath(), prefix)) continue;
        any = true;
        if (it.getType() == SR_TABLE) tables.emplace_back(it.getPath());
    }
    if (!recursive) {
        // Refused before anything has been changed.
        if (any) return SR_DIR_NOT_EMPTY;
        return topologyTable_->deleteEntry(a.c_str(), 0, 0, 1);
    }
    // The tables go before the rows, since dropTable() needs each table's row to find it.
    for (const SRString& t : tables) dropTable(t);
    return topologyTable_->deleteEntry(a.c_str(), recursive, recursive, 1);
}

int SRLocalTree::listDirectoryImplementation(const SRString& a, sr_directory_list_t* out,
                                             unsigned recursive) {
    if (out == nullptr) return SR_MISSING_ARGUMENT;
    return topologyTable_->listDirectory(a.c_str(), out, storage_, recursive);
}

int SRLocalTree::isInDirectoryImplementation(const SRString& d, const SRString& name,
                                             sr_entry_list_t* kind) {
    if (kind == nullptr) return SR_MISSING_ARGUMENT;
    SRTopologyTable::Entry entry;
    if (!topologyTable_->locateEntry(d.c_str(), entry) || entry.type != SR_DIRECTORY) {
        return SR_DIR_MISSING;
    }
    SRString path;
    if (name[0] == '/') {
        const std::string prefix = Below(d);
        const char* text = name.c_str();
        // An absolute name must lie below d. With d as "/a", "/a/b" and "/a/b/c" pass this test,
        // while "/ab", "/a/" and "/a//" are refused.
        if (!StartsWith(text, prefix) || text[prefix.size()] == '\0' ||
            std::strcmp(text + prefix.size(), "/") == 0) {
            return SR_NO_ENTRY;
        }
        path = name;
    } else {
        const unsigned n = d.length();
        path = (n > 0 && d[n - 1] == '/') ? d + name : d + "/" + name;
    }
    if (!topologyTable_->locateEntry(path.c_str(), entry)) return SR_NO_ENTRY;
    // The answer combines the entry's type with the tree's storage; kind is not written when an
    // error is returned.
    if (entry.type == SR_TABLE) {
        *kind = storage_ == SR_PERSISTENT  ? SR_PERSISTENT_TABLE
                : storage_ == SR_TRANSIENT ? SR_TRANSIENT_TABLE
                                           : SR_UNKNOWN_ENTRY_LIST;
    } else if (entry.type == SR_DIRECTORY) {
        *kind = storage_ == SR_PERSISTENT  ? SR_PERSISTENT_DIRECTORY
                : storage_ == SR_TRANSIENT ? SR_TRANSIENT_DIRECTORY
                                           : SR_UNKNOWN_ENTRY_LIST;
    } else {
        return SR_NO_ENTRY;
    }
    return SR_OK;
}

// ---- Copies ----

int SRLocalTree::TargetPath(const SRString& source, const SRString& target, const SRString& path,
                            SRString& out) {
    // Swaps the leading source in path for target. With "/a" and "/x", "/a/b" leaves the rest "/b"
    // and gives "/x/b", while "/a" itself gives "/x".
    const size_t n = source.length();
    if (std::strncmp(path.c_str(), source.c_str(), n) != 0) return SR_NOT_ALLOWED;
    if (IsRoot(source)) {
        out = IsRoot(target) ? path : target + path;
    } else {
        const char* rest = path.c_str() + n;
        // Under the root the rest is the full path: "/a/b" gives "/b", and an empty rest gives
        // "/".
        out = IsRoot(target) ? (*rest ? SRString(rest) : SRString("/")) : target + rest;
    }
    return SR_OK;
}

// Replaces the contents of `to` with those of `from`.  The previous contents
// of `to` are kept until this tree's bracket ends, so a failed copy gives
// them back.
int SRLocalTree::copyTableContents(SRReference<SRTable> from, SRReference<SRTable> to) {
    if (!from || !to) return SR_MISSING_ARGUMENT;
    // Copying a table onto itself would ask for a read and a write lock on the same table.
    if (from.get() == to.get()) return SR_OK;
    bool fresh = false;
    // A table created in this bracket has no contents worth saving, because a rollback removes it
    // entirely.
    for (auto& c : pending_.created) fresh = fresh || c.get() == to.get();
    // The target's present contents, mapped and read under its read lock.
    char* previous = nullptr;
    if (!fresh) {
        int rc = to->lockRead();
        if (rc != SR_OK) return rc;
        previous = to->flatten();
        // This lock is given back before the source is locked, so the two tables are locked
        // together only in the order source, then target.
        to->unlockRead();
    }
    int rc = from->lockRead();
    if (rc != SR_OK) {
        delete[] previous;
        return rc;
    }
    rc = to->lockWrite(0);
    if (rc != SR_OK) {
        from->unlockRead();
        delete[] previous;
        return rc;
    }
    char* image = from->flatten();
    if (image == nullptr) {
        rc = SR_TABLE_NOT_FOUND;
        delete[] previous;
    } else {
        try {
            to->unflatten(image, const_cast<char*>(to->name().c_str()), 1);
            // From here the saved image belongs to pending_, which frees it on commit or puts it
            // back on rollback.
            if (previous != nullptr) pending_.replaced.emplace_back(to, previous);
        } catch (const SRException& e) {
            delete[] previous;
            rc = e.code() ? e.code() : SR_INTERNAL;
        }
    }
    to->unlockWrite();
    from->unlockRead();
    return rc;
}

namespace {

sr_column_struct_t PlaceholderColumn() {
    // Gives commonCreateTable() a key column to build a table with; copyTableContents() then
    // replaces it with the copied contents. The strings are literals and must not be freed.
    sr_column_struct_t c;
    std::memset(&c, 0, sizeof c);
    c.name = const_cast<char*>("bogus");
    c.type = QV_CHAR_PTR;
    c.qualifier = SR_PRIMARY_KEY;
    c.default_value.ptr_char = const_cast<char*>("bogus");
    return c;
}

}  // namespace

int SRLocalTree::copyTableImplementation(SRReference<SRTable> table, const SRString& t,
                                         unsigned char removeSource,
                                         unsigned char replaceExisting) {
    if (!table) return SR_MISSING_ARGUMENT;
    if (table->tree() == this && table->name() == t) return SR_TABLE_EXISTS;
    SRTopologyTable::Entry entry;
    int rc;
    if (topologyTable_->locateEntry(t.c_str(), entry)) {
        if (entry.type != SR_TABLE) return SR_WOULD_OVERWRITE;
        if (!replaceExisting) return SR_TABLE_EXISTS;
        // The existing table object is kept and only its contents change, so references to it stay
        // usable.
        rc = copyTableContents(table, tableReference(t, 0));
    } else {
        if (!topologyTable_->locateEntry(DirectoryOf(t).c_str(), entry)) return SR_DIR_MISSING;
        if (entry.type != SR_DIRECTORY) return SR_NOT_ALLOWED;
        sr_column_struct_t placeholder = PlaceholderColumn();
        rc = copyTableContents(table, commonCreateTable(t, &placeholder, 1));
    }
    if (rc != SR_OK || !removeSource) return rc;
    // A name that begins with a slash is a path in a tree, so its row and files must go through
    // that tree. Any other table has neither and is only marked deleted.
    if (table->name()[0] == '/') {
        auto* owner = dynamic_cast<SRTree*>(table->tree());
        if (owner == nullptr) return SR_INTERNAL;
        return owner->deleteTableImplementation(table->name());
    }
    table->SRResource::markDeleted();
    return SR_OK;
}

// Where the copy lands depends on t. If "/x" is an existing directory, "/a/b" becomes "/x/b"; if
// "/x" does not exist but its parent does, "/a/b" becomes "/x" itself. An existing table is
// replaced only by another table and only with replaceExisting. Both trees must already be locked
// by the caller, the source for writing if it is to be removed.
int SRLocalTree::copyResourcesImplementation(SRReference<SRTree> sourceTree, const SRString& s,
                                             const SRString& t, unsigned char removeSource,
                                             unsigned char replaceExisting) {
    auto* source = dynamic_cast<SRLocalTree*>(sourceTree.get());
    if (source == nullptr) return SR_NOT_ALLOWED;
    SRTopologyTable* from = source->topologyTable_;
    SRTopologyTable::Entry sourceEntry;
    if (!from->locateEntry(s.c_str(), sourceEntry)) return SR_NO_ENTRY;

    auto replaceTable = [&](const SRString& sourcePath, const SRString& targetPath) {
        int rc =
            copyTableContents(source->tableReference(sourcePath, 0), tableReference(targetPath, 0));
        if (rc == SR_OK && removeSource) rc = source->deleteTableImplementation(sourcePath);
        return rc;
    };
    // Every entry at or below s (below "/" only for the root) lands below P.
    auto subtree = [&](const SRString& prefixP, unsigned acls) {
        // The entries are collected before the first row is added. Source and target may be the
        // same tree, and the iterator could otherwise run into the copies being made.
        std::vector<std::pair<SRString, sr_entry_t>> entries;
        const std::string below = Below(s);
        SRTopologyTable::Iterator it(from, s);
        if (it.first(SRString())) {
            // The root's own entry is left out, because the target directory takes its place.
            if (!IsRoot(s)) entries.emplace_back(SRString(it.getPath()), it.getType());
            while (it++) {
                if (StartsWith(it.getPath(), below)) {
                    entries.emplace_back(SRString(it.getPath()), it.getType());
                }
            }
        }
        for (auto& e : entries) {
            SRString target;
            int rc = TargetPath(s, prefixP, e.first, target);
            if (rc != SR_OK) return rc;
            if (e.second == SR_TABLE) {
                sr_column_struct_t placeholder = PlaceholderColumn();
                rc = copyTableContents(source->tableReference(e.first, 0),
                                       commonCreateTable(target, &placeholder, 1));
            } else {
                // Copied directories get the acls passed in, not those of the source: the ones of
                // the existing target directory, or 0 when the target is new.
                SRTopologyTable::Entry row(target.c_str(), e.second, acls, nullptr);
                rc = topologyTable_->addEntry(row);
            }
            if (rc != SR_OK) return rc;
        }
        // The source is removed only after everything has been copied. The cast gives the lambda's
        // returns one common type.
        if (!removeSource) return int(SR_OK);
        if (sourceEntry.type == SR_TABLE) return source->deleteTableImplementation(s);
        return source->deleteDirectoryImplementation(s, 1);
    };

    SRTopologyTable::Entry targetEntry;
    if (topologyTable_->locateEntry(t.c_str(), targetEntry)) {
        if (targetEntry.type == SR_TABLE) {
            if (sourceEntry.type != SR_TABLE) return SR_NOT_ALLOWED;
            if (!replaceExisting) return SR_WOULD_OVERWRITE;
            return replaceTable(s, t);
        }
        if (targetEntry.type != SR_DIRECTORY) return SR_NOT_ALLOWED;
        if (IsRoot(s)) {
            SRTopologyTable::Iterator it(from, s);
            it.first(SRString());
            while (it++) {
                const char* p = it.getPath();
                // Testing the direct children is enough, because "/a/b" can meet an entry in the
                // target only if "/a" does. This runs before the copy, so a collision is found
                // while nothing has been changed.
                if (std::strchr(p + 1, '/') != nullptr) continue;
                SRTopologyTable::Entry existing;
                if (topologyTable_->locateEntry(Join(t, SRString(p + 1)).c_str(), existing) &&
                    !(existing.type == SR_TABLE && replaceExisting && it.getType() == SR_TABLE)) {
                    return SR_WOULD_OVERWRITE;
                }
            }
            return subtree(t, targetEntry.acls);
        }
        const SRString candidate = Join(t, LeafOf(s));
        SRTopologyTable::Entry existing;
        if (!topologyTable_->locateEntry(candidate.c_str(), existing)) {
            return subtree(candidate, targetEntry.acls);
        }
        if (!replaceExisting) return SR_WOULD_OVERWRITE;
        // An existing directory is never merged with or replaced, even with replaceExisting.
        if (existing.type != SR_TABLE || sourceEntry.type != SR_TABLE) return SR_NOT_ALLOWED;
        return replaceTable(s, candidate);
    }
    SRTopologyTable::Entry parent;
    // t does not exist here, so its parent must, and the source takes the name t.
    if (!topologyTable_->locateEntry(DirectoryOf(t).c_str(), parent)) return SR_DIR_MISSING;
    if (parent.type != SR_DIRECTORY) return SR_NOT_ALLOWED;
    return subtree(t, 0);
}
