#include "common/core/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace trevask {
namespace {

// Writes the fraction v / 10^prec into buf ending at w, dropping trailing zeros; returns the new
// end position and leaves the integer part in v.
size_t formatFraction(std::array<char, 32>& buf, size_t w, uint64_t& v, int prec) {
    // Turns true at the first non-zero digit from the right and stays true, so inner zeros are
    // kept. With v = 1'050'000'000 and prec = 9, seven zeros are skipped, then "05" and the point
    // are written, and v ends as 1.
    bool print = false;
    for (int i = 0; i < prec; i++) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) {
            buf[--w] = static_cast<char>('0' + digit);
        }
        v /= 10;
    }
    if (print) {
        buf[--w] = '.';
    }
    return w;
}

size_t formatInt(std::array<char, 32>& buf, size_t w, uint64_t v) {
    // The loop below writes nothing for zero, yet "0.5s" and "1m0s" need the digit.
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

Error invalidDuration(std::string_view text) {
    return Error::New(fmt::format("time: invalid duration \"{}\"", text));
}

constexpr uint64_t kMaxDurationNs = uint64_t{1} << 63;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The number before a unit: an integer part, then an optional fraction frac / scale.
struct Number {
    uint64_t whole = 0;
    uint64_t frac = 0;
    double scale = 1;
};

// Reads the number at the start of s and removes it; nothing when there is none or it is too
// large.
std::optional<Number> readNumber(std::string_view& s) {
    if (!(s[0] == '.' || isDigit(s[0]))) {
        return std::nullopt;
    }
    Number n;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && isDigit(s[i])) {
        if (n.whole > (kMaxDurationNs - 1) / 10) {
            overflow = true;
        }
        n.whole = n.whole * 10 + static_cast<uint64_t>(s[i] - '0');
        if (n.whole > kMaxDurationNs) {
            overflow = true;
        }
        i++;
    }
    if (overflow) {
        return std::nullopt;
    }
    bool had_whole = i > 0;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
        i++;
        size_t start = i;
        while (i < s.size() && isDigit(s[i])) {
            // Digits beyond what fits are dropped, as they cannot change the nanoseconds.
            if (n.frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && n.scale < 1e18) {
                n.frac = n.frac * 10 + static_cast<uint64_t>(s[i] - '0');
                n.scale *= 10;
            }
            i++;
        }
        had_frac = i > start;
    }
    if (!had_whole && !had_frac) {
        return std::nullopt;
    }
    s.remove_prefix(i);
    return n;
}

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t unitNanoseconds(std::string_view unit) {
    if (unit == "ns") {
        return 1;
    }
    if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
        return 1'000;
    }
    if (unit == "ms") {
        return 1'000'000;
    }
    if (unit == "s") {
        return 1'000'000'000;
    }
    if (unit == "m") {
        return 60'000'000'000;
    }
    if (unit == "h") {
        return 3'600'000'000'000;
    }
    return 0;
}

// Reads the unit at the start of s and removes it; its nanoseconds.
Result<uint64_t> readUnit(std::string_view& s, std::string_view text) {
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) {
        u++;
    }
    if (u == 0) {
        return Error::New(fmt::format("time: missing unit in duration \"{}\"", text));
    }
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t scale_ns = unitNanoseconds(unit);
    if (scale_ns == 0) {
        return Error::New(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, text));
    }
    return scale_ns;
}

// The nanoseconds of one number of a unit; nothing when they exceed the range.
std::optional<uint64_t> nanoseconds(const Number& n, uint64_t scale_ns) {
    if (n.whole > kMaxDurationNs / scale_ns) {
        return std::nullopt;
    }
    uint64_t value = n.whole * scale_ns;
    if (n.frac > 0) {
        value += static_cast<uint64_t>(static_cast<double>(n.frac) *
                                       (static_cast<double>(scale_ns) / n.scale));
        if (value > kMaxDurationNs) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::string FormatDuration(Duration d) {
    std::array<char, 32> buf{};
    // w is the index of the first byte in use. The longest result, "-2562047h47m16.854775808s",
    // takes 25 of the 32 bytes.
    size_t w = buf.size();
    int64_t ns = d.count();
    bool neg = ns < 0;
    // Negating the smallest int64_t directly would overflow, so one is added before the negation
    // and put back once the value is unsigned.
    uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);

    if (u < 1'000'000'000ULL) {
        // Below one second: a single unit, with a fraction where needed.
        int prec = 0;
        buf[--w] = 's';
        // Reserves the byte in front of "s" for the prefix, which the branches below fill in.
        w--;
        if (u == 0) {
            return "0s";
        } else if (u < 1'000ULL) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < 1'000'000ULL) {
            // "µs" is two bytes in UTF-8.
            prec = 3;
            w--;
            buf[w] = '\xc2';
            buf[w + 1] = '\xb5';
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        w = formatFraction(buf, w, u, prec);
        w = formatInt(buf, w, u);
    } else {
        buf[--w] = 's';
        w = formatFraction(buf, w, u, 9);
        w = formatInt(buf, w, u % 60);
        u /= 60;
        // Minutes and hours appear only once they are reached, but the smaller units then stay
        // even at zero: 3600 seconds gives "1h0m0s".
        if (u > 0) {
            buf[--w] = 'm';
            w = formatInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = formatInt(buf, w, u);
            }
        }
    }
    if (neg) {
        buf[--w] = '-';
    }
    return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> ParseDuration(std::string_view text) {
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") {
        return Duration::zero();
    }
    if (s.empty()) {
        return invalidDuration(text);
    }

    uint64_t total = 0;
    while (!s.empty()) {
        auto number = readNumber(s);
        if (!number) {
            return invalidDuration(text);
        }
        auto scale_ns = readUnit(s, text);
        if (!scale_ns) {
            return scale_ns.error();
        }
        auto value = nanoseconds(*number, *scale_ns);
        if (!value) {
            return invalidDuration(text);
        }
        total += *value;
        if (total > kMaxDurationNs) {
            return invalidDuration(text);
        }
    }
    if (total == kMaxDurationNs && !neg) {
        return invalidDuration(text);
    }
    if (total == kMaxDurationNs) {
        return Duration(std::numeric_limits<int64_t>::min());
    }
    auto signed_total = static_cast<int64_t>(total);
    return Duration(neg ? -signed_total : signed_total);
}

}  // namespace trevask
