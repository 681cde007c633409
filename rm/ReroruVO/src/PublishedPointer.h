#pragma once
// A pointer to one of the daemon's singletons that one thread sets and
// clears while other threads read it: every use is one atomic load, so a
// reader that needs it twice takes it once into a local.

#include <atomic>

template <class T>
class PublishedPointer {
  public:
    constexpr PublishedPointer() = default;
    PublishedPointer(const PublishedPointer&) = delete;
    PublishedPointer& operator=(const PublishedPointer&) = delete;
    PublishedPointer& operator=(T* object) {
        itsObject.store(object);
        return *this;
    }
    T* load() const { return itsObject.load(); }
    operator T*() const { return itsObject.load(); }
    T* operator->() const { return itsObject.load(); }

  private:
    std::atomic<T*> itsObject{nullptr};
};
