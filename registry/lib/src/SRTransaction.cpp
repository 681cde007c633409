/*
 * Collects requests in a linked list and, on commit, runs them in queue order as one unit.
 * commit() derives from the opcodes which tables to lock and how, locks and checkpoints what may
 * change, and passes the requests to Execute until one fails. It then synchronizes or recovers the
 * tables first and the tree last, so the tree's lock covers the entire commit. No request runs
 * before commit(), and both commit() and cancel() leave the list empty with its requests deleted.
 */
#include "regengine/SRTransaction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "regengine/SRException.h"
#include "regengine/SRTree.h"
#include "regengine/sr_codes.h"

SRTransaction::Request::Request(SRResource* r, sr_opcode_t code) : resource(r), opcode(code) {}

// The request owns selection, which must come from malloc or a relative such as strdup because
// free releases it; null is fine.
SRTransaction::Request::~Request() { std::free(selection); }

SRTransaction::SRTransaction(SRTree* tree) : tree_(tree) {}

// Requests still queued here are dropped without being run.
SRTransaction::~SRTransaction() {
    if (head_ != nullptr) cancel();
}

// Takes ownership of the request, which discardRequests() later deletes. Appending at the tail
// keeps the order in which commit() executes.
int SRTransaction::queueRequest(Request* request) {
    request->next = nullptr;
    if (tail_ == nullptr) {
        head_ = request;
    } else {
        tail_->next = request;
    }
    tail_ = request;
    return 0;
}

void SRTransaction::discardRequests() {
    while (head_ != nullptr) {
        // The link is read before the delete, since it lives inside the deleted request.
        Request* next = head_->next;
        delete head_;
        head_ = next;
    }
    // Without this reset the next queueRequest() would see a non-empty list and write through a
    // deleted request.
    tail_ = nullptr;
}

int SRTransaction::cancel() {
    discardRequests();
    return 0;
}

namespace {

// A code that is not listed here runs with the tree locked just for reading and without a tree
// checkpoint, so an operation that adds or removes topology entries has to be listed.
bool ChangesTree(sr_opcode_t code) {
    return code == 263 || code == SR_OP_CREATE_DIRECTORY || code == SR_OP_CREATE_TABLE ||
           code == SR_OP_DELETE_TABLE || code == SR_OP_DELETE_DIRECTORY || code == SR_OP_COPY;
}

// These codes make commit() lock the request's resource for writing. The merge is listed too, but
// commit() tests for it earlier because its resource is locked for reading.
bool IsTableCode(sr_opcode_t code) {
    switch (code) {
        case SR_OP_ADD_ROW:
        case SR_OP_ADD_COLUMNS:
        case SR_OP_SET_FIELDS_BY_KEY:
        case SR_OP_SET_FIELDS_BY_INDEX:
        case SR_OP_MERGE_TABLE:
        case SR_OP_DELETE_ROWS:
        case SR_OP_SET_FIELD_BY_KEY:
        case SR_OP_SET_FIELD_BY_INDEX:
        case SR_OP_SET_COLUMN_DEFAULT:
        case SR_OP_DELETE_COLUMNS:
        case SR_OP_CHANGE_COLUMN_NAME:
            return true;
        default:
            return false;
    }
}

const char* TreeName(const SRTable* t) { return t->tree() ? t->tree()->name().c_str() : ""; }

// One table the commit locks: write (checkpointed) or read.
struct Held {
    SRTable* table;
    bool write;
    // Set once the lock is held and, for a write, the checkpoint has succeeded; releaseTables
    // skips entries without it.
    bool locked = false;
};

// Runs one request; an SRException becomes its code.
int Execute(SRTree* tree, const SRTransaction::Request& r) {
    // The cast gives null for a request whose resource is the tree, and the tree cases below do
    // not touch table.
    auto* table = dynamic_cast<SRTable*>(r.resource);
    try {
        switch (r.opcode) {
            case SR_OP_ADD_ROW:
                return table->addRowImplementation(r.names, r.values, r.count, r.types);
            case SR_OP_ADD_COLUMNS:
                return table->addColumnsImplementation(r.columns, r.count);
            case SR_OP_SET_FIELDS_BY_KEY:
                return table->setFieldsByKeyImplementation(*r.key, r.names, r.count, r.values,
                                                           r.keyType, r.types);
            case SR_OP_SET_FIELDS_BY_INDEX:
                return table->setFieldsByIndexImplementation(r.rowIndex, r.names, r.count, r.values,
                                                             r.types);
            case SR_OP_MERGE_TABLE:
                // For a merge commit() has locked r.table for writing and the resource for
                // reading, the reverse of the other table requests.
                if (!r.table || r.table->mergeTarget() == nullptr) return SR_TABLE_NOT_FOUND;
                return table->mergeTableImplementation(r.table->mergeTarget());
            case SR_OP_DELETE_ROWS:
                return table->deleteRowsImplementation(r.selection);
            case SR_OP_SET_FIELD_BY_KEY:
                return table->setFieldByKeyImplementation(*r.key, r.column, r.value, r.keyType,
                                                          r.valueType);
            case SR_OP_SET_FIELD_BY_INDEX:
                return table->setFieldByIndexImplementation(r.rowIndex, r.column, r.value,
                                                            r.valueType);
            case SR_OP_SET_COLUMN_DEFAULT:
                return table->setColumnDefaultValueImplementation(r.column, *r.value, r.valueType);
            case SR_OP_DELETE_COLUMNS:
                return table->deleteColumnsImplementation(r.names, r.count);
            case SR_OP_CHANGE_COLUMN_NAME:
                return table->changeColumnNameImplementation(r.column, r.newColumn);
            case SR_OP_CREATE_DIRECTORY:
                // Directory requests reuse rowIndex as a flag: createParents here, recursive for
                // the deletion below.
                return tree->createDirectoryImplementation(r.targetPath, r.rowIndex);
            case SR_OP_CREATE_TABLE:
                // The returned table reference is dropped, and a failure arrives as an exception,
                // so reaching the next line means success.
                tree->createTableImplementation(r.targetPath, r.columns, r.count);
                return SR_OK;
            case SR_OP_DELETE_TABLE:
                return tree->deleteTableImplementation(r.targetPath);
            case SR_OP_DELETE_DIRECTORY:
                return tree->deleteDirectoryImplementation(r.targetPath, r.rowIndex);
            case SR_OP_COPY:
                if (r.copyKind == SRTransaction::CopyKind::Table) {
                    return tree->copyTableImplementation(r.table, r.targetPath, r.flag1, r.flag2);
                }
                if (r.copyKind == SRTransaction::CopyKind::Resources) {
                    if (!r.sourceTree) return SR_MISSING_ARGUMENT;
                    // Within one tree commit() already holds the write lock, so no second bracket
                    // is opened on it.
                    if (r.sourceTree.get() == tree) {
                        return tree->copyResourcesImplementation(r.sourceTree, r.sourcePath,
                                                                 r.targetPath, r.flag1, r.flag2);
                    }
                    // Another tree is the source: read it (a move's removal
                    // needs its write bracket).
                    int rc = SR_OK;
                    if (r.flag1) {
                        SRResource::WriteOperationRC bracket(r.sourceTree.get(), rc);
                        rc = tree->copyResourcesImplementation(r.sourceTree, r.sourcePath,
                                                               r.targetPath, r.flag1, r.flag2);
                    } else {
                        SRResource::ReadOperation guard(r.sourceTree.get());
                        rc = tree->copyResourcesImplementation(r.sourceTree, r.sourcePath,
                                                               r.targetPath, r.flag1, r.flag2);
                    }
                    return rc;
                }
                return SR_BAD_TRANSACTION_OP;
            default:
                return SR_BAD_TRANSACTION_OP;
        }
    } catch (const SRException& e) {
        // A zero code would pass for success and let commit() keep a failed request's changes.
        return e.code() ? e.code() : SR_INTERNAL;
    }
}

}  // namespace

// The tree first (written when a request changes its structure), then every
// table a request touches, in the order of their paths (then trees' names),
// so two commits over the same tables never wait for each other.  Tables
// are locked and checkpointed also under the tree's write lock, so a failed
// commit rolls them back too.
int SRTransaction::commit() {
    if (tree_ == nullptr) {
        discardRequests();
        return SR_MISSING_ARGUMENT;
    }
    bool treeWrite = false;
    std::vector<Held> held;
    // Keeps one entry per table and only ever raises it from read to write. A merge that reads T
    // followed by an added row in T gives one entry with write set, so T is not locked twice.
    auto want = [&](SRTable* t, bool write) {
        for (Held& h : held) {
            if (h.table == t) {
                h.write = h.write || write;
                return;
            }
        }
        held.push_back(Held{t, write});
    };
    for (Request* r = head_; r != nullptr; r = r->next) {
        if (ChangesTree(r->opcode)) treeWrite = true;
        // This test must precede IsTableCode, which also accepts the merge and would ask for a
        // write lock on the table that is only read.
        if (r->opcode == SR_OP_MERGE_TABLE) {
            if (r->table) want(r->table.get(), true);
            if (auto* t = dynamic_cast<SRTable*>(r->resource)) want(t, false);
        } else if (IsTableCode(r->opcode)) {
            if (auto* t = dynamic_cast<SRTable*>(r->resource)) want(t, true);
        }
    }
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
        int order = std::strcmp(a.table->name().c_str(), b.table->name().c_str());
        if (order == 0) order = std::strcmp(TreeName(a.table), TreeName(b.table));
        // Addresses decide only between tables with equal names in trees with equal names, so that
        // the order is still strict.
        return order != 0 ? order < 0 : a.table < b.table;
    });

    int rc = treeWrite ? tree_->lockWrite(0) : tree_->lockRead();
    if (rc != SR_OK) {
        discardRequests();
        return rc;
    }
    auto unlockTree = [&] { treeWrite ? tree_->unlockWrite() : tree_->unlockRead(); };
    if (treeWrite) {
        rc = tree_->checkpoint();
        if (rc != SR_OK) {
            tree_->recover();
            unlockTree();
            discardRequests();
            return rc;
        }
    }
    // Releases in reverse order of locking and carries on after a failure, so no lock stays
    // behind; the first error is the one returned.
    auto releaseTables = [&](bool commit) {
        int first = SR_OK;
        for (auto h = held.rbegin(); h != held.rend(); ++h) {
            if (!h->locked) continue;
            if (h->write) {
                const int done = commit ? h->table->synchronize() : h->table->recover();
                if (first == SR_OK) first = done;
                h->table->unlockWrite();
            } else {
                h->table->unlockRead();
            }
            h->locked = false;
        }
        return first;
    };
    for (Held& h : held) {
        if (h.write) {
            rc = h.table->lockWrite(0);
            if (rc == SR_OK) {
                rc = h.table->checkpoint();
                // locked is still false for this table, so releaseTables would pass it by and the
                // lock has to be given back here.
                if (rc != SR_OK) h.table->unlockWrite();
            }
        } else {
            rc = h.table->lockRead();
        }
        if (rc != SR_OK) break;
        h.locked = true;
    }
    if (rc == SR_OK) {
        for (Request* r = head_; r != nullptr && rc == SR_OK; r = r->next) {
            rc = Execute(tree_, *r);
        }
    }
    const bool ok = rc == SR_OK;
    const int released = releaseTables(ok);
    // A table that fails to synchronize turns the commit into a failure, which sends the tree to
    // recover() below.
    if (ok && released != SR_OK) rc = released;
    if (treeWrite) {
        const int done = rc == SR_OK ? tree_->synchronize() : tree_->recover();
        // An earlier error is kept, and the result of recover() is not reported.
        if (rc == SR_OK) rc = done;
    }
    unlockTree();
    discardRequests();
    return rc;
}
