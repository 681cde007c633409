// The side file B.latch of a persistent table: slots that let a reader in
// any process read the committed copies without the table's file lock.
#ifndef REGENGINE_READ_LATCH_H
#define REGENGINE_READ_LATCH_H

#include <pthread.h>

#include <string>

namespace sr_latch {

// A reader holds one slot (a robust process-shared mutex of its own choice)
// while it reads the committed copy without the file lock; readers never
// wait for each other (a busy slot is passed by, all busy means the locked
// read).  A writer that has given the committed copy a new stamp waits once
// for every slot before anything may change that copy's pages or size:
// whoever holds a slot either saw the old stamp and finishes its read
// first, or takes the slot afterwards and sees the new stamp.
class ReadLatch {
  public:
    static constexpr unsigned kSlots = 32;

    ReadLatch() = default;
    ReadLatch(const ReadLatch&) = delete;
    ReadLatch& operator=(const ReadLatch&) = delete;
    ~ReadLatch();

    // Maps `path` when it exists (false otherwise, or when it is not a latch
    // this process may use).  `create`: a missing file is made first, with
    // the access rights of `like`, and appears whole under its name.
    bool attach(const std::string& path, bool create, const char* like);
    bool attached() const { return slots_ != nullptr; }
    // The last attach (to write) found a latch of this boot, or a file it
    // could not look at, that this process may not open for writing.
    bool forbidden() const { return forbidden_; }
    void detach();

    // A slot for one read, or -1 (then read under the file lock).
    int enter();
    void leave(int slot);
    // Waits until no read that began before it is still inside a slot.
    void waitForReaders();

  private:
    struct Slot;
    Slot* slots_ = nullptr;
    void* mapping_ = nullptr;
    bool forbidden_ = false;
    bool createFailed_ = false;  // not tried again: each try costs a commit its calls
};

}  // namespace sr_latch

#endif
