// A counted, shared handle to one heap object; the last handle deletes it.
#ifndef REGENGINE_SRREFERENCE_H
#define REGENGINE_SRREFERENCE_H

#include <atomic>

template <class T>
class SRResourceCache;

template <class T>
class SRReference {
  public:
    SRReference() = default;
    // Takes ownership of a new object: count 1.
    explicit SRReference(T* object) : object_(object) {
        if (object_ == nullptr) return;
        count_ = new std::atomic<int>(1);
    }
    SRReference(const SRReference& other) { share(other); }
    SRReference& operator=(const SRReference& other) {
        if (this != &other && other.object_ != object_) {
            release();
            share(other);
        }
        return *this;
    }
    virtual ~SRReference() { release(); }

    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    int useCount() const {
        if (count_ == nullptr) return 0;
        return count_->load(std::memory_order_acquire);
    }

  private:
    friend class SRResourceCache<T>;

    void share(const SRReference& other) {
        next_ = nullptr;
        object_ = other.object_;
        count_ = other.count_;
        // A new handle comes from one that holds the object: no order needed.
        if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
    }
    // The count is an atomic rather than a locked int: every table read
    // copies and drops handles, each a lock pair before.  The last one out
    // sees every other's writes to the object before deleting it (acquire
    // and release on the decrement).
    void release() {
        if (count_ == nullptr) return;
        if (count_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete object_;
            delete count_;
        }
        object_ = nullptr;
        count_ = nullptr;
    }

    SRReference* next_ = nullptr;  // chain link while held by a cache
    T* object_ = nullptr;
    std::atomic<int>* count_ = nullptr;
};

#endif
