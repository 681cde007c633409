// The seam of cfgprovdrv between the provider and the group-services class
// layer (provseam.cpp): a send whose wait for its protocol gives up while
// the protocol goes on, and the phase that then arrives late.
#pragma once

#include <chrono>

// The next send of the calling thread: its wait for the protocol's end
// answers an error (the send throws) once the provider has voted the
// message's first phase; the message's second phase waits for
// lateSendEnded.
void armLateSend();
// The send is over and its segment buffer out of scope.
void lateSendEnded();
// The provider's vote in that second phase (its value, and whether it
// carried a segment): false when none came within `limit`.
bool lateVote(int* vote, bool* withMessage, std::chrono::seconds limit);
