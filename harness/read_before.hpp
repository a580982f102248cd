// The cards a watch has read, by serial number, to tell a card read before: the last
// kSerialsKept serial numbers read, the one read longest ago forgotten first, each with the
// sequence of its first read. Each look-up costs the same however many are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

inline constexpr size_t kSerialsKept = 100000;

class SerialsRead {
  public:
    explicit SerialsRead(size_t bound = kSerialsKept) : bound_(bound) {}

    // A card with this serial number was read now, as read `sequence`: the sequence of its
    // first read when it was read before (and is kept), else none (and it is kept from now).
    std::optional<uint32_t> Read(const std::string& serial, uint32_t sequence);

    // The sequence of the first read of a card with this serial number, when it is kept (and
    // then counts as read again now), else none (and it is not kept by this).
    std::optional<uint32_t> ReadBefore(const std::string& serial);

    size_t Kept() const { return index_.size(); }

  private:
    using Order = std::list<std::pair<std::string, uint32_t>>;  // the latest read first

    const size_t bound_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> index_;
};
