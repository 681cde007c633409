// The seam of domclassdrv between the domain's senders and the journal
// (updseam.cpp): a sender held between its take of the pending updates and
// its send until a second sender comes to the journal.
#pragma once

#include <chrono>

// The next sender to set up its message is held there (after its take)
// until another thread begins a send or takes the pending updates, or 120
// seconds pass.
void armHeldSend();
// Whether a sender is held, waiting up to `limit` for one.
bool waitHeldSend(std::chrono::seconds limit);
void disarmHeldSend();
