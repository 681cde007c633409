// Scopes over the domain's registry: a server table read with its tree
// mounted, and the current domain's versioned-update object borrowed; both
// are given back when the scope ends, also by an exception.
#pragma once

#include <errno.h>

#include <exception>

#include "CurrentDomain.h"
#include "cfd_errors.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"

// The named server table of `tree`, opened with the tree mounted.
class MountedTable {
  public:
    MountedTable(telk_rmf::RMTree* tree, const char* path, unsigned int mode) : itsTree(tree) {
        tree->mountTree();
        try {
            itsTable = tree->openServerTable(path, mode);
        } catch (...) {
            tree->unmountTree();
            throw;
        }
    }
    ~MountedTable() {
        try {
            itsTree->closeTable(itsTable);
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
        try {
            itsTree->unmountTree();
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
    }
    MountedTable(const MountedTable&) = delete;
    MountedTable& operator=(const MountedTable&) = delete;
    telk_rmf::RMBaseTable* get() const { return itsTable; }

  private:
    telk_rmf::RMTree* itsTree;
    telk_rmf::RMBaseTable* itsTable = nullptr;
};

// The current domain's telk_rmf::RMVerUpd, borrowed from its journal; a
// domain whose journal is not one throws.
class BorrowedVerUpd {
  public:
    explicit BorrowedVerUpd(const char* where) {
        auto* journal = dynamic_cast<VerUpdJournal*>(pCurrentDomain->getJournal());
        itsVerUpd = journal != nullptr ? journal->getVerUpd() : nullptr;
        if (itsVerUpd == nullptr) {
            pCurrentDomain->relJournal();
            throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "PeerDomainRcp::getVerUpd",
                                        EINVAL);
        }
    }
    ~BorrowedVerUpd() { pCurrentDomain->relJournal(); }
    BorrowedVerUpd(const BorrowedVerUpd&) = delete;
    BorrowedVerUpd& operator=(const BorrowedVerUpd&) = delete;
    telk_rmf::RMVerUpd* operator->() const { return itsVerUpd; }
    telk_rmf::RMVerUpd* get() const { return itsVerUpd; }

  private:
    telk_rmf::RMVerUpd* itsVerUpd;
};
