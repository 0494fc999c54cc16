// Owned, cache-line aligned storage for the large arrays of a detection.
#ifndef DROVAN_NUMERIC_ALIGNED_ARRAY_H
#define DROVAN_NUMERIC_ALIGNED_ARRAY_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace drovan {

// Vector loads of a whole cache line never straddle two lines when the
// array starts on one.
constexpr std::size_t kCacheLine = 64;

// An array of trivially copyable T that starts on a cache line. Its elements
// are not initialised: every user writes before it reads.
template <typename T>
class AlignedArray {
public:
    AlignedArray() = default;

    // ensures: size() == count; the elements hold unspecified values.
    // throws: std::bad_alloc when the memory cannot be had.
    explicit AlignedArray(std::size_t count) : data_(allocate(count)), size_(count) {}

    AlignedArray(AlignedArray&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
    AlignedArray& operator=(AlignedArray&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t k) { return data_[k]; }
    const T& operator[](std::size_t k) const { return data_[k]; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };

    static T* allocate(std::size_t count) {
        if (count == 0) {
            return nullptr;
        }
        if (count > (static_cast<std::size_t>(-1) - kCacheLine) / sizeof(T)) {
            throw std::bad_alloc();
        }
        const std::size_t bytes = (count * sizeof(T) + kCacheLine - 1) / kCacheLine * kCacheLine;
        void* p = std::aligned_alloc(kCacheLine, bytes);
        if (!p) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }

    std::unique_ptr<T[], Free> data_;
    std::size_t size_ = 0;
};

}  // namespace drovan

#endif
