// A station's name and the ids that keep the reads of many stations apart.
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>

#include "output/identity.hpp"
#include "tests/support/scratch.hpp"

namespace {

const std::regex kUuidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The version and variant bits win over whatever the random bytes hold there, and every other
// bit is the random one's.
TEST(Uuid, VersionAndVariantBitsOverTheRandomOnes) {
    std::array<uint8_t, kUuidBytes> zeros{};
    std::array<uint8_t, kUuidBytes> ones{};
    ones.fill(0xFF);
    std::array<uint8_t, kUuidBytes> counting{};
    for (size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<uint8_t>(i * 0x11);
    }
    EXPECT_EQ(UuidText(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(UuidText(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(UuidText(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

// Many ids: each of version 4 in lower case, none twice, and every random digit seen in
// every place (a source stuck at one value, or bytes left unfilled, would show).
TEST(Uuid, NewIdsAreVersion4AndUnique) {
    constexpr int kIds = 20000;
    std::set<std::string> seen;
    std::array<std::set<char>, 36> digitsAt;
    for (int i = 0; i < kIds; ++i) {
        const std::optional<std::string> id = NewUuid();
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(std::regex_match(*id, kUuidForm)) << *id;
        EXPECT_TRUE(seen.insert(*id).second) << *id << " came twice";
        for (size_t place = 0; place < id->size(); ++place) {
            digitsAt[place].insert((*id)[place]);
        }
    }
    for (size_t place = 0; place < digitsAt.size(); ++place) {
        const size_t expected = place == 8 || place == 13 || place == 18 || place == 23 ? 1
                                : place == 14                                           ? 1
                                : place == 19                                           ? 4
                                                                                        : 16;
        EXPECT_EQ(digitsAt[place].size(), expected) << "place " << place;
    }
}

// The kernel's own record of the name, not the call the code makes.
TEST(Station, HostNameIsTheKernelsHostName) {
    std::optional<std::string> kernel = support::ReadFile("/proc/sys/kernel/hostname");
    ASSERT_TRUE(kernel.has_value());
    if (!kernel->empty() && kernel->back() == '\n') {
        kernel->pop_back();
    }
    EXPECT_EQ(HostName(), kernel);
}

}  // namespace
