// Tables of test cases: each case carries a `name`, and that name is what a parameterised test
// shows in its own name, in CTest's list and in every failure message.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace support {

// The name generator for INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace support
