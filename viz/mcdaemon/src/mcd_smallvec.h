// A list that keeps its first N elements in itself: the hub's per-command
// lists (a query has one or two of each) then cost no block, and a longer
// one grows on the hub's block cache.  Elements are plain values.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "mcd_parts.h"

template <typename T, size_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T> && N > 0);

  public:
    SmallVec() = default;
    SmallVec(const T* from, size_t n) {
        reserve(n);
        if (n != 0) std::memcpy(data_, from, n * sizeof(T));
        size_ = n;
    }
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() {
        if (data_ != inline_) monitord_free(data_);
    }

    void push_back(const T& v) {
        if (size_ == capacity_) reserve(capacity_ * 2);
        data_[size_++] = v;
    }
    void reserve(size_t n) {
        if (n <= capacity_) return;
        auto* grown = static_cast<T*>(monitord_malloc(n * sizeof(T)));
        if (size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
        if (data_ != inline_) monitord_free(data_);
        data_ = grown;
        capacity_ = n;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

  private:
    T inline_[N];
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};
