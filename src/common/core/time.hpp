#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/duration.hpp"
#include "common/core/result.hpp"

namespace trevask {

// Calendar fields of a Time in its own zone.
struct CivilTime {
    int year = 1;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int nanosecond = 0;
};

// An instant with the zone offset it is shown in, like the times in the platform's JSON. The
// zero value is 0001-01-01T00:00:00Z, which is what a time that was never set prints as. Values
// are compared by instant; the offset only changes how they print.
class Time {
 public:
    Time() = default;

    static Time FromUnix(int64_t seconds, int32_t nanoseconds = 0);
    static Time FromUnixNano(int64_t nanoseconds);
    static Time FromSystem(std::chrono::system_clock::time_point tp);

    bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }

    int64_t Unix() const { return sec_; }
    int32_t Nanosecond() const { return nsec_; }
    // Nanoseconds since 1970, saturated to the int64 range.
    int64_t UnixNano() const;
    int32_t OffsetSeconds() const { return offset_; }

    // The same instant shown in UTC, in the process's local zone, or at a fixed offset.
    Time UTC() const;
    Time Local() const;
    Time In(int32_t offset_seconds) const;

    CivilTime Civil() const;

    // RFC 3339 with up to nine fractional digits, trailing zeros dropped; "Z" for a zero offset.
    std::string FormatRFC3339Nano() const;
    // The same text appended to out, for writers of many times.
    void AppendRFC3339Nano(std::string& out) const;
    // RFC 3339 without fractional seconds.
    std::string FormatRFC3339() const;

    Time Add(Duration d) const;
    // this - other, saturated to the Duration range.
    Duration Sub(const Time& other) const;

    bool Before(const Time& other) const { return *this < other; }
    bool After(const Time& other) const { return *this > other; }

    friend bool operator==(const Time& a, const Time& b) {
        return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
    }
    friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
        if (auto c = a.sec_ <=> b.sec_; c != 0) {
            return c;
        }
        return a.nsec_ <=> b.nsec_;
    }

 private:
    // Seconds from 1970 to 0001-01-01 (proleptic Gregorian calendar).
    static constexpr int64_t kZeroSec = -62135596800;

    int64_t sec_ = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
    int32_t nsec_ = 0;        // 0..999999999
    int32_t offset_ = 0;      // seconds east of UTC
};

// Parses RFC 3339 text ("2024-05-01T14:30:05.25+02:00", "2024-05-01T12:30:05Z"); the result
// keeps the offset it was written with.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace trevask
