// The objects of a domain's versioned-update journal (telk_rmf::RMVerUpd):
// the classes and files whose changes travel as versioned updates.  The
// domain resource builds its journal from them; so do the test drivers.
#pragma once

#include <vector>

#include "rmf/RMVerUpd.h"

// One row per class or file of the journal; each class adds its own.
std::vector<telk_rmf::RMVuObject> domainJournalObjects();

// A domain's journal named by its id, over the objects above, for the
// daemon's control point `pRmcp`.  The daemon makes it the maker of the
// domain set-up (makeDomainVerUpd).
telk_rmf::RMVerUpd* newDomainVerUpd(const char* id);
