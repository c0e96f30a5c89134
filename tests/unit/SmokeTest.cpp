/*
 * Checks that a plain loopback address with a port parses.
 */
#include <gtest/gtest.h>
#include "core/base/Url.h"
TEST(Url, Smoke) { EXPECT_TRUE(halcyra::Url::parse("http://127.0.0.1:1").has_value()); }
