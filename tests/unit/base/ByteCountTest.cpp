/*
 * Pins down the text formatFileSize gives, from a negative count to the largest 64-bit one. Each
 * table row runs as a test of its own, so a failure names the boundary that moved.
 */
#include "core/base/ByteCount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/CaseNames.h"

namespace halcyra {
namespace {

using test::caseName;
using test::PrintTo;

// The name ends up in the test's name, where the test library wants it unique within the suite and
// free of spaces and punctuation.
struct SizeCase {
    const char* name;
    std::int64_t bytes;
    const char* shown;
};

class FileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSize, IsShownInDecimalUnits) {
    EXPECT_EQ(formatFileSize(GetParam().bytes), GetParam().shown);
}

// The unit is settled after rounding: 999,499 bytes round to 999 KB, but 999,500 would round to
// 1000 KB and so are shown as 1 MB. Megabytes keep at most one digit after the point and larger
// units at most two, with trailing zeros dropped, so 1,500,000,000 bytes are 1.5 GB. Terabytes run
// on past a thousand because no larger unit follows.
INSTANTIATE_TEST_SUITE_P(
    ByteCount, FileSize,
    ::testing::Values(SizeCase{"Zero", 0, "Zero KB"}, SizeCase{"Negative", -5, "Zero KB"},
                      SizeCase{"OneByte", 1, "1 byte"}, SizeCase{"TwoBytes", 2, "2 bytes"},
                      SizeCase{"LargestByteCount", 999, "999 bytes"},
                      SizeCase{"OneKilobyte", 1000, "1 KB"},
                      SizeCase{"KilobytesRoundDown", 1499, "1 KB"},
                      SizeCase{"KilobytesRoundHalfUp", 1500, "2 KB"},
                      SizeCase{"LargestKilobyteCount", 999'499, "999 KB"},
                      SizeCase{"KilobytesRoundingToAThousandAreMegabytes", 999'500, "1 MB"},
                      SizeCase{"MegabytesKeepOneDigit", 209'715'201, "209.7 MB"},
                      SizeCase{"MegabytesRoundHalfUp", 1'250'000, "1.3 MB"},
                      SizeCase{"WholeMegabytesDropTheZero", 250'000'000, "250 MB"},
                      SizeCase{"LargestMegabyteCount", 999'949'999, "999.9 MB"},
                      SizeCase{"MegabytesRoundingToAThousandAreGigabytes", 999'950'000, "1 GB"},
                      SizeCase{"GigabytesDropATrailingZero", 1'500'000'000, "1.5 GB"},
                      SizeCase{"WholeGigabytes", 2'000'000'000, "2 GB"},
                      SizeCase{"GigabytesKeepTwoDigits", 1'234'567'890, "1.23 GB"},
                      SizeCase{"GigabytesRoundHalfUp", 1'235'000'000, "1.24 GB"},
                      SizeCase{"GigabytesRoundingToAThousandAreTerabytes", 999'995'000'000, "1 TB"},
                      SizeCase{"Terabytes", 2'505'000'000'000, "2.51 TB"},
                      SizeCase{"TerabytesAreTheLargestUnit", 1'500'000'000'000'000, "1500 TB"},
                      SizeCase{"LargestCount", std::numeric_limits<std::int64_t>::max(),
                               "9223372.04 TB"}),
    caseName<SizeCase>);

}  // namespace
}  // namespace halcyra
