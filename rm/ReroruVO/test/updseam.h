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
// The next record of a new resource in the journal fails (an operation
// error), as a record the journal refuses.
void failNextAdd();
// Whether a failure's clear is over, waiting up to `limit` for one.
bool waitFailureClear(std::chrono::seconds limit);
// The held sender goes on (if no other thread came to the journal first).
void releaseHeldSend();
