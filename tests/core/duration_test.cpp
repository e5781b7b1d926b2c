/*
 * Checks the conversion between nanosecond counts and compact duration text in both directions.
 * Tables fix the exact output, the accepted spellings and the exact error messages, and a last
 * test feeds formatted text back into the parser. The extremes of int64_t are included because the
 * count is held in that type.
 */
#include "common/core/duration.hpp"

#include <gtest/gtest.h>

namespace trevask {
namespace {

TEST(FormatDuration, MatchesTheCompactForm) {
    // Below one second a single unit is chosen; from one second up the text runs from the largest
    // unit down and keeps zero parts, so 3600s becomes 1h0m0s. Trailing zeros of a fraction are
    // dropped. INT64_MIN ends in 8 where INT64_MAX ends in 7, as its magnitude does not fit a
    // positive int64_t.
    const struct {
        int64_t ns;
        std::string_view want;
    } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {1'100, "1.1µs"},
        {2'200'000, "2.2ms"},
        {250'000'000, "250ms"},
        {1'500'000'000, "1.5s"},
        {30'000'000'000, "30s"},
        {90'000'000'000, "1m30s"},
        {180'412'000'000, "3m0.412s"},
        {3'600'000'000'000, "1h0m0s"},
        {-1'500'000'000, "-1.5s"},
        {INT64_MAX, "2562047h47m16.854775807s"},
        {INT64_MIN, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want);
    }
}

TEST(ParseDuration, AcceptsGoDurationText) {
    // A fraction may stand on any of these units: 1.5h is 5400s, the same as 1h30m. Zero alone
    // needs no unit. The last two one-microsecond rows look alike but use different characters,
    // the micro sign and the Greek mu.
    const struct {
        std::string_view in;
        int64_t want;
    } cases[] = {
        {"0", 0},
        {"30s", 30'000'000'000},
        {"1m30s", 90'000'000'000},
        {"250ms", 250'000'000},
        {"3m0.412s", 180'412'000'000},
        {"1h30m", 5'400'000'000'000},
        {"1.5h", 5'400'000'000'000},
        {"-1.5s", -1'500'000'000},
        {"+5s", 5'000'000'000},
        {"1us", 1'000},
        {"1µs", 1'000},
        {"1μs", 1'000},
        {".5s", 500'000'000},
        {"2562047h47m16.854775807s", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseDuration(c.in);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->count(), c.want);
    }
}

TEST(ParseDuration, RejectsMalformedText) {
    // A unit name runs on to the next digit or dot, which is why the sign in 1h-5m ends up in the
    // unit "h-". The row with 9999999999999h is well formed but exceeds an int64_t of nanoseconds,
    // and it gets the general message.
    const struct {
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"", "time: invalid duration \"\""},
        {"30", "time: missing unit in duration \"30\""},
        {"5x", "time: unknown unit \"x\" in duration \"5x\""},
        {"s", "time: invalid duration \"s\""},
        {".s", "time: invalid duration \".s\""},
        {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
        {"9999999999999h", "time: invalid duration \"9999999999999h\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseDuration(c.in);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.want);
    }
}

TEST(ParseDuration, RoundTripsTheFormattedText) {
    // The values cover a single nanosecond, a fraction of a millisecond, a nanosecond beyond a
    // minute, and a full day, which has to be written in hours.
    for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1'234'567}, int64_t{61'000'000'001},
                       int64_t{86'400'000'000'000}}) {
        SCOPED_TRACE(ns);
        auto parsed = ParseDuration(FormatDuration(Duration(ns)));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->count(), ns);
    }
}

}  // namespace
}  // namespace trevask
