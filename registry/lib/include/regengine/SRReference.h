// A counted, shared handle to one heap object; the last handle deletes it.
#ifndef REGENGINE_SRREFERENCE_H
#define REGENGINE_SRREFERENCE_H

#include <pthread.h>

template <class T>
class SRResourceCache;

template <class T>
class SRReference {
  public:
    SRReference() = default;
    // Takes ownership of a new object: count 1.
    explicit SRReference(T* object) : object_(object) {
        if (object_ == nullptr) return;
        count_ = new int(1);
        countLock_ = new pthread_mutex_t;
        pthread_mutex_init(countLock_, nullptr);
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
        pthread_mutex_lock(countLock_);
        const int n = *count_;
        pthread_mutex_unlock(countLock_);
        return n;
    }

  private:
    friend class SRResourceCache<T>;

    void share(const SRReference& other) {
        next_ = nullptr;
        object_ = other.object_;
        count_ = other.count_;
        countLock_ = other.countLock_;
        if (count_ == nullptr) return;
        pthread_mutex_lock(countLock_);
        ++*count_;
        pthread_mutex_unlock(countLock_);
    }
    void release() {
        if (count_ == nullptr) return;
        pthread_mutex_lock(countLock_);
        if (--*count_ == 0) {
            delete object_;
            delete count_;
            pthread_mutex_unlock(countLock_);
            pthread_mutex_destroy(countLock_);
            delete countLock_;
        } else {
            pthread_mutex_unlock(countLock_);
        }
        object_ = nullptr;
        count_ = nullptr;
        countLock_ = nullptr;
    }

    SRReference* next_ = nullptr;  // chain link while held by a cache
    T* object_ = nullptr;
    int* count_ = nullptr;
    pthread_mutex_t* countLock_ = nullptr;
};

#endif
