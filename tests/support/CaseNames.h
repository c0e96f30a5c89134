#pragma once

// Names each case of a parameterised table after its `name` field, in test names
// and in messages. A test file brings PrintTo into the namespace of its case types
// (`using test::PrintTo;`) so that GoogleTest finds it there.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace halcyra::test {

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

template <typename Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

}  // namespace halcyra::test
