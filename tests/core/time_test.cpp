/*
 * Checks how Time moves between Unix seconds with nanoseconds, RFC 3339 text and civil fields. An
 * offset changes the printed clock but not the instant, and arithmetic carries between seconds and
 * nanoseconds. Each test builds its own values, so they share no state.
 */
#include "common/core/time.hpp"

#include <gtest/gtest.h>

namespace trevask {
namespace {

TEST(Time, ZeroValuePrintsAsYearOne) {
    Time zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
    // Unix second 0 falls in 1970, a real instant that must stay distinct from the unset value.
    EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, FormatsFractionsWithoutTrailingZeros) {
    const struct {
        int64_t sec;
        int32_t nsec;
        int32_t offset;
        std::string_view want;
    } cases[] = {
        {1714566605, 0, 0, "2024-05-01T12:30:05Z"},
        {1714566605, 500'000'000, 0, "2024-05-01T12:30:05.5Z"},
        {1714566605, 123'456'789, 0, "2024-05-01T12:30:05.123456789Z"},
        {1714566605, 120'000, 0, "2024-05-01T12:30:05.00012Z"},
        {1714566605, 0, 7200, "2024-05-01T14:30:05+02:00"},
        {1714566605, 0, -(5 * 3600 + 30 * 60), "2024-05-01T07:00:05-05:30"},
        {-1, 0, 0, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(Time::FromUnix(c.sec, c.nsec).In(c.offset).FormatRFC3339Nano(), c.want);
    }
}

TEST(Time, ParseKeepsTheWrittenOffset) {
    auto t = ParseRFC3339("2024-05-01T14:30:05.25+02:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Unix(), 1714566605);
    EXPECT_EQ(t->Nanosecond(), 250'000'000);
    EXPECT_EQ(t->OffsetSeconds(), 7200);
    EXPECT_EQ(t->Civil().hour, 14);
    EXPECT_EQ(t->FormatRFC3339Nano(), "2024-05-01T14:30:05.25+02:00");
    EXPECT_EQ(t->UTC().FormatRFC3339Nano(), "2024-05-01T12:30:05.25Z");

    auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->IsZero());
}

TEST(Time, ParseRejectsMalformedText) {
    // Among these, 2023 is no leap year, a dot needs digits after it, and a numeric offset needs
    // its colon.
    for (std::string_view bad :
         {"", "2024-05-01", "2024-05-01 14:30:05Z", "2024-05-01T14:30:05", "2024-13-01T00:00:00Z",
          "2023-02-29T00:00:00Z", "2024-05-01T14:30:05.Z", "2024-05-01T14:30:05+0200"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseRFC3339(bad));
    }
}

TEST(Time, ArithmeticSaturates) {
    Time a = Time::FromUnix(100, 900'000'000);
    EXPECT_EQ(a.Add(Duration(200'000'000)).Sub(a), Duration(200'000'000));
    // 100.9 s less 1.95 s is 98.95 s, so the nanoseconds have to borrow from the seconds.
    EXPECT_EQ(a.Add(-Duration(1'950'000'000)), Time::FromUnix(98, 950'000'000));
    // Some two thousand years exceed the roughly 292 that signed 64-bit nanoseconds can hold, so
    // the difference clamps.
    EXPECT_EQ(Time::FromUnix(1'700'000'000).Sub(Time()), Duration::max());
    EXPECT_TRUE(Time().Before(a));
    // Seconds round down, which makes -1 ns second -1 plus 999,999,999 ns.
    EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
    EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999'999'999);
}

}  // namespace
}  // namespace trevask
