// Name-keyed hash table of shared objects (trees, tables, transactions,
// mount points).  Guarded by its owner's lock.
#ifndef REGENGINE_SRRESOURCECACHE_H
#define REGENGINE_SRRESOURCECACHE_H

#include "regengine/SRException.h"
#include "regengine/SRReference.h"
#include "regengine/SRString.h"
#include "regengine/sr_codes.h"

class SRResourceCacheBase {
  public:
    // A lookup found nothing (or only an object marked deleted); code 0.
    class ResourceNotFound : public SRException {
      public:
        ResourceNotFound() : SRException(SR_OK) {}
    };
    static constexpr unsigned DefaultBucketCount = 1009;
};

// T offers name() (SRString) and isMarkedDeleted(), as SRResource does.
template <class T>
class SRResourceCache : public SRResourceCacheBase {
  public:
    explicit SRResourceCache(unsigned bucketCount = DefaultBucketCount)
        : bucketCount_(bucketCount ? bucketCount : 1),
          buckets_(new SRReference<T>*[bucketCount_]()) {}
    SRResourceCache(const SRResourceCache&) = delete;
    SRResourceCache& operator=(const SRResourceCache&) = delete;
    virtual ~SRResourceCache() {
        for (unsigned b = 0; b < bucketCount_; ++b) {
            for (SRReference<T>* r = buckets_[b]; r != nullptr;) {
                SRReference<T>* next = r->next_;
                delete r;
                r = next;
            }
        }
        delete[] buckets_;
    }

    // A copy of the cached reference; ResourceNotFound when none, or when the
    // object found is marked deleted.
    SRReference<T> lookup(const SRString& name) const {
        for (SRReference<T>* r = buckets_[bucket(name)]; r != nullptr; r = r->next_) {
            if (r->object_->name() == name) {
                if (r->object_->isMarkedDeleted()) throw ResourceNotFound();
                return SRReference<T>(*r);
            }
        }
        throw ResourceNotFound();
    }

    // Caches a new object under its name and returns a reference to it; -1
    // (and the object deleted) when the name is cached already, deleted or
    // not.
    SRReference<T> add(T* object) {
        const unsigned b = bucket(object->name());
        for (SRReference<T>* r = buckets_[b]; r != nullptr; r = r->next_) {
            if (r->object_->name() == object->name()) {
                delete object;
                throw SRException(SR_INTERNAL);
            }
        }
        auto* ref = new SRReference<T>(object);
        ref->next_ = buckets_[b];
        buckets_[b] = ref;
        return SRReference<T>(*ref);
    }

    // Caches one more reference to an object held elsewhere; -1 when the
    // name is cached already.
    SRReference<T> addShared(const SRReference<T>& reference) {
        const unsigned b = bucket(reference->name());
        for (SRReference<T>* r = buckets_[b]; r != nullptr; r = r->next_) {
            if (r->object_->name() == reference->name()) throw SRException(SR_INTERNAL);
        }
        auto* ref = new SRReference<T>(reference);
        ref->next_ = buckets_[b];
        buckets_[b] = ref;
        return SRReference<T>(*ref);
    }

    // Drops the cache's reference of the first entry with that name.
    void remove(const SRString& name) {
        for (SRReference<T>** at = &buckets_[bucket(name)]; *at != nullptr; at = &(*at)->next_) {
            if ((*at)->object_->name() == name) {
                SRReference<T>* gone = *at;
                *at = gone->next_;
                delete gone;
                return;
            }
        }
    }

    // Calls f(T*) for every cached object, deleted ones included.
    template <class F>
    void forEach(F f) const {
        for (unsigned b = 0; b < bucketCount_; ++b) {
            for (SRReference<T>* r = buckets_[b]; r != nullptr; r = r->next_) f(r->object_);
        }
    }

  private:
    unsigned bucket(const SRString& name) const {
        return static_cast<unsigned>(name.hashValue() & 0xffffffffu) % bucketCount_;
    }

    unsigned bucketCount_;
    SRReference<T>** buckets_;
};

#endif
