// A count of bytes of working memory that cannot wrap round: a sum or
// product beyond the address space stays at the largest value, which then
// exceeds every memory limit, so a size that overflows is refused rather
// than allocated small.
#ifndef DROVAN_NUMERIC_BYTE_COUNT_H
#define DROVAN_NUMERIC_BYTE_COUNT_H

#include <algorithm>
#include <cstddef>
#include <limits>

namespace drovan {

class ByteCount {
public:
    constexpr ByteCount() = default;
    constexpr explicit ByteCount(std::size_t bytes) : bytes_(bytes) {}

    // ensures: the bytes of count elements of elementBytes each.
    static constexpr ByteCount of(std::size_t count, std::size_t elementBytes) {
        return ByteCount(count) * elementBytes;
    }
    static constexpr ByteCount largest() { return ByteCount(kMost); }

    constexpr std::size_t value() const { return bytes_; }
    // ensures: whether a sum or product on the way to this count overflowed.
    constexpr bool saturated() const { return bytes_ == kMost; }

    constexpr ByteCount operator+(ByteCount other) const {
        return ByteCount(bytes_ > kMost - other.bytes_ ? kMost : bytes_ + other.bytes_);
    }
    constexpr ByteCount& operator+=(ByteCount other) { return *this = *this + other; }
    constexpr ByteCount operator*(std::size_t factor) const {
        return ByteCount(factor != 0 && bytes_ > kMost / factor ? kMost : bytes_ * factor);
    }

    friend constexpr bool operator<(ByteCount a, ByteCount b) { return a.bytes_ < b.bytes_; }
    friend constexpr bool operator>(ByteCount a, ByteCount b) { return b < a; }
    friend constexpr bool operator<=(ByteCount a, ByteCount b) { return !(b < a); }
    friend constexpr bool operator==(ByteCount a, ByteCount b) { return a.bytes_ == b.bytes_; }
    friend constexpr ByteCount max(ByteCount a, ByteCount b) { return a < b ? b : a; }

private:
    static constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
    std::size_t bytes_ = 0;
};

}  // namespace drovan

#endif
