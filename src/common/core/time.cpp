/*
 * Turns seconds and nanoseconds since 1970 into calendar fields and RFC 3339 text, and back. An
 * instant is kept as floored seconds plus a nanosecond part of 0..999999999, and the arithmetic
 * here carries or borrows to restore that form, since comparison looks at seconds first and
 * nanoseconds second. The offset is only added when calendar fields are computed, so the
 * formatters go through Civil() while Add and Sub ignore it. Parsing runs the other way: fields to
 * days, days to seconds, less the written offset.
 */
#include "common/core/time.hpp"

#include <ctime>
#include <limits>

namespace trevask {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // The year is counted from March, so January and February belong to the year before and the
    // leap day falls last, where it shifts no other month. 1970-01-01 becomes year 1969 with era
    // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy =
        (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, for days before 1970 too.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era. On
    // the last day, 146096, this is (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
}

// C++ division rounds toward zero; this rounds down, so that what remains is never negative for a
// positive b. floorDiv(-1, 86400) is -1, leaving 86399 seconds into the day before. b must not be
// 0.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        q--;
    }
    return q;
}

// Writes value in width decimal digits, zeros first, and returns the end; value must fit.
char* putDigits(char* at, int64_t value, int width) {
    for (int i = width - 1; i >= 0; i--) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

// A year beyond 9999 (or before 0) has more digits, or a sign, than the four of RFC 3339.
char* putYear(char* at, int64_t year) {
    if (year >= 0 && year <= 9999) {
        return putDigits(at, year, 4);
    }
    std::string digits = std::to_string(year);
    if (year < 0 && digits.size() < 5) {
        digits.insert(1, 5 - digits.size(), '0');  // -0042, as four digits after the sign
    }
    return std::copy(digits.begin(), digits.end(), at);
}

void appendFormatted(std::string& out, const Time& t, bool with_fraction) {
    const CivilTime c = t.Civil();
    // The longest text is 42 characters: 11 for an int year with its sign, 15 for the rest of date
    // and time, 10 for the fraction and 6 for the offset.
    char text[48];
    char* at = putYear(text, c.year);
    *at++ = '-';
    at = putDigits(at, c.month, 2);
    *at++ = '-';
    at = putDigits(at, c.day, 2);
    *at++ = 'T';
    at = putDigits(at, c.hour, 2);
    *at++ = ':';
    at = putDigits(at, c.minute, 2);
    *at++ = ':';
    at = putDigits(at, c.second, 2);
    if (with_fraction && c.nanosecond != 0) {
        *at++ = '.';
        char* fraction = at;
        at = putDigits(at, c.nanosecond, 9);
        // The nanoseconds are not 0 here, so a digit other than zero stops the loop before the
        // point: 250000000 leaves ".25".
        while (at > fraction && at[-1] == '0') {
            at--;
        }
    }
    const int32_t off = t.OffsetSeconds();
    if (off == 0) {
        *at++ = 'Z';
    } else {
        *at++ = off < 0 ? '-' : '+';
        const int32_t abs = off < 0 ? -off : off;
        at = putDigits(at, abs / 3600 % 100, 2);
        *at++ = ':';
        at = putDigits(at, (abs / 60) % 60, 2);
    }
    out.append(text, at);
}

std::string format(const Time& t, bool with_fraction) {
    std::string out;
    appendFormatted(out, t, with_fraction);
    return out;
}

Error parseError(std::string_view text) {
    return Error::New(fmt::format("parsing time \"{}\" as RFC 3339: invalid format", text));
}

// Accepts exactly n digits at pos, without sign or space; out is left alone on failure.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = pos; i < pos + n; i++) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

// Takes nanoseconds outside 0..999999999 and moves the excess into the seconds: FromUnix(5, -1)
// holds 4 s and 999999999 ns.
Time Time::FromUnix(int64_t seconds, int32_t nanoseconds) {
    Time t;
    t.sec_ = seconds + floorDiv(nanoseconds, 1'000'000'000);
    int64_t ns = nanoseconds % 1'000'000'000;
    if (ns < 0) {
        ns += 1'000'000'000;
    }
    t.nsec_ = static_cast<int32_t>(ns);
    return t;
}

Time Time::FromUnixNano(int64_t nanoseconds) {
    Time t;
    t.sec_ = floorDiv(nanoseconds, 1'000'000'000);
    t.nsec_ = static_cast<int32_t>(nanoseconds - t.sec_ * 1'000'000'000);
    return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
    return FromUnixNano(
        std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

int64_t Time::UnixNano() const {
    constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    // Saturates a second inside the limit, so that the product plus nsec_ below cannot overflow.
    // The zero Time lies far below the range and gives the int64 minimum.
    if (sec_ > kMaxSec - 1) {
        return std::numeric_limits<int64_t>::max();
    }
    if (sec_ < -kMaxSec + 1) {
        return std::numeric_limits<int64_t>::min();
    }
    return sec_ * 1'000'000'000 + nsec_;
}

Time Time::UTC() const {
    return In(0);
}

Time Time::Local() const {
    std::tm tm{};
    auto secs = static_cast<std::time_t>(sec_);
    // Asks for the offset in force at this instant, so summer and winter times differ. When the
    // year does not fit a tm, the result is shown in UTC.
    if (localtime_r(&secs, &tm) == nullptr) {
        return UTC();
    }
    return In(static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::In(int32_t offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
}

CivilTime Time::Civil() const {
    // Shifts to the shown zone first, so that the day can change with the offset; the floored
    // division then keeps rem in 0..86399.
    int64_t local = sec_ + offset_;
    int64_t days = floorDiv(local, 86400);
    int64_t rem = local - days * 86400;
    CivilTime c;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>((rem / 60) % 60);
    c.second = static_cast<int>(rem % 60);
    c.nanosecond = nsec_;
    return c;
}

std::string Time::FormatRFC3339Nano() const {
    return format(*this, true);
}
void Time::AppendRFC3339Nano(std::string& out) const {
    appendFormatted(out, *this, true);
}
std::string Time::FormatRFC3339() const {
    return format(*this, false);
}

Time Time::Add(Duration d) const {
    int64_t ns = d.count();
    Time t = *this;
    t.sec_ += ns / 1'000'000'000;
    // The remainder has the sign of d, so n lies between -999999999 and 1999999998 and one carry
    // or borrow is enough. Adding -500 ms to 200000000 ns gives -300000000, which becomes
    // 700000000 one second earlier.
    int64_t n = t.nsec_ + ns % 1'000'000'000;
    if (n >= 1'000'000'000) {
        t.sec_++;
        n -= 1'000'000'000;
    } else if (n < 0) {
        t.sec_--;
        n += 1'000'000'000;
    }
    t.nsec_ = static_cast<int32_t>(n);
    return t;
}

Duration Time::Sub(const Time& other) const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // 128 bits hold the difference before it is clamped: from the zero Time to 2024 is about
    // 6.4e19 ns, beyond the int64 limit of about 9.2e18.
    __int128 diff =
        (static_cast<__int128>(sec_) - other.sec_) * 1'000'000'000 + (nsec_ - other.nsec_);
    if (diff > kMax) {
        return Duration(kMax);
    }
    if (diff < kMin) {
        return Duration(kMin);
    }
    return Duration(static_cast<int64_t>(diff));
}

Result<Time> ParseRFC3339(std::string_view text) {
    // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const std::string_view s = text;
    // The length check must come before the separators are indexed. 20 is the shortest form: 19
    // characters of date and time, then "Z".
    if (!readDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
        s[7] != '-' || !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) ||
        s[13] != ':' || !readDigits(s, 14, 2, minute) || s[16] != ':' ||
        !readDigits(s, 17, 2, second)) {
        return parseError(text);
    }
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        pos++;
        size_t start = pos;
        int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are read but dropped, not rounded. ".25" adds 2 * 100000000
            // and 5 * 10000000.
            if (pos - start < 9) {
                nanos += (s[pos] - '0') * scale;
                scale /= 10;
            }
            pos++;
        }
        if (pos == start) {
            return parseError(text);
        }
    }
    int32_t offset = 0;
    // Either zone form must end the text, so trailing characters fail. The length test for a
    // numeric offset also keeps s[pos + 3] in range.
    if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
        offset = 0;
    } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
        int oh = 0, om = 0;
        if (!readDigits(s, pos + 1, 2, oh) || !readDigits(s, pos + 4, 2, om) || oh > 23 ||
            om > 59) {
            return parseError(text);
        }
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    } else {
        return parseError(text);
    }
    static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes kDaysIn, whose 29 for February is then refused
    // outside leap years. A leap second, 60, is out of range.
    if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
        return Error::New(fmt::format("parsing time \"{}\": value out of range", text));
    }
    // The fields are local to the written offset, so it is subtracted to reach UTC: 14:30:05+02:00
    // is 52205 - 7200 = 45005 s, or 12:30:05Z. In() then restores the offset for display.
    int64_t secs =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return Time::FromUnix(secs, static_cast<int32_t>(nanos)).In(offset);
}

}  // namespace trevask
