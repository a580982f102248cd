#include "harness/read_before.hpp"

std::optional<uint32_t> SerialsRead::ReadBefore(const std::string& serial) {
    const auto found = index_.find(serial);
    if (found == index_.end()) {
        return std::nullopt;
    }
    // Read again: the latest read now, so a card that keeps coming back is not forgotten.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
}

std::optional<uint32_t> SerialsRead::Read(const std::string& serial, uint32_t sequence) {
    if (const auto first = ReadBefore(serial)) {
        return first;
    }
    if (bound_ == 0) {
        return std::nullopt;
    }
    if (index_.size() == bound_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(serial, sequence);
    index_.emplace(serial, order_.begin());
    return std::nullopt;
}
