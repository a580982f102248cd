// How the fuzz targets read their input: from the front, and past its end every byte is 0, so
// that any input, however short, describes a whole case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/bytes.hpp"

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Four bytes, the first one highest.
    uint32_t Word() {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            word = word << 8 | Byte();
        }
        return word;
    }
    // Up to `count` bytes: fewer where the input ends.
    support::Bytes Take(size_t count) {
        const size_t taken = std::min(count, size_ - at_);
        support::Bytes bytes(data_ + at_, data_ + at_ + taken);
        at_ += taken;
        return bytes;
    }
    std::string Text(size_t count) {
        const support::Bytes bytes = Take(count);
        return std::string(bytes.begin(), bytes.end());
    }
    bool Empty() const { return at_ >= size_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};
