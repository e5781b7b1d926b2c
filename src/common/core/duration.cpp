/*
 * Converts nanosecond durations to compact text and back. Formatting fills a fixed buffer from its
 * end towards its start, so the smallest unit is written first and each helper returns the new
 * start position. Parsing reads number and unit pairs from left to right and adds them up as an
 * unsigned magnitude, with the sign applied last. Malformed text comes back as an error that
 * quotes the whole input.
 */
#include "common/core/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>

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
    // The sign is already gone, so "-0" and "+0" are accepted too, while "00" goes on to fail for
    // its missing unit.
    if (s == "0") {
        return Duration::zero();
    }
    if (s.empty()) {
        return invalidDuration(text);
    }

    // 2^63 is the magnitude of the most negative duration and one more than the largest positive
    // one. The loop accepts it for either sign, and the check after the loop refuses it for
    // positive values.
    constexpr uint64_t kMax = uint64_t{1} << 63;
    uint64_t total = 0;
    while (!s.empty()) {
        // The number: integer part, then an optional fraction.
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
            return invalidDuration(text);
        }
        uint64_t whole = 0;
        size_t i = 0;
        bool overflow = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Up to this bound, whole * 10 + 9 still fits in 64 bits, so the comparison after the
            // step is reliable. Beyond it the product may wrap, but the flag stays set and the
            // number is refused once its digits are consumed.
            if (whole > (kMax - 1) / 10) {
                overflow = true;
            }
            whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
            if (whole > kMax) {
                overflow = true;
            }
            i++;
        }
        if (overflow) {
            return invalidDuration(text);
        }
        bool had_whole = i > 0;
        uint64_t frac = 0;
        double scale = 1;
        bool had_frac = false;
        if (i < s.size() && s[i] == '.') {
            i++;
            size_t start = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                // Digits beyond what fits are dropped, as they cannot change the nanoseconds.
                if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
                    // frac / scale is the fraction: ".25" gives 25 and 100.
                    frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
                    scale *= 10;
                }
                i++;
            }
            had_frac = i > start;
        }
        // Either side of the point may be missing, as in "1.s" or ".5s", but not both.
        if (!had_whole && !had_frac) {
            return invalidDuration(text);
        }
        s.remove_prefix(i);

        // The unit.
        size_t u = 0;
        // A unit runs up to the next digit or point, which is how "1h30m" splits. A space becomes
        // part of the unit, so "1h 30m" fails on the unknown unit "h ".
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) {
            u++;
        }
        if (u == 0) {
            return Error::New(fmt::format("time: missing unit in duration \"{}\"", text));
        }
        std::string_view unit = s.substr(0, u);
        s.remove_prefix(u);
        uint64_t scale_ns = 0;
        if (unit == "ns") {
            scale_ns = 1;
        } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
            scale_ns = 1'000;
        } else if (unit == "ms") {
            scale_ns = 1'000'000;
        } else if (unit == "s") {
            scale_ns = 1'000'000'000;
        } else if (unit == "m") {
            scale_ns = 60'000'000'000;
        } else if (unit == "h") {
            scale_ns = 3'600'000'000'000;
        } else {
            return Error::New(
                fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, text));
        }

        // Checked by division before multiplying, because the product itself could wrap.
        if (whole > kMax / scale_ns) {
            return invalidDuration(text);
        }
        uint64_t value = whole * scale_ns;
        if (frac > 0) {
            // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 ns to the whole hour. The cast drops
            // anything below a nanosecond.
            value += static_cast<uint64_t>(static_cast<double>(frac) *
                                           (static_cast<double>(scale_ns) / scale));
            if (value > kMax) {
                return invalidDuration(text);
            }
        }
        total += value;
        if (total > kMax) {
            return invalidDuration(text);
        }
    }
    if (total == kMax && !neg) {
        return invalidDuration(text);
    }
    // This magnitude has no positive int64_t counterpart to negate, so the minimum is returned
    // directly.
    if (total == kMax) {
        return Duration(std::numeric_limits<int64_t>::min());
    }
    auto signed_total = static_cast<int64_t>(total);
    return Duration(neg ? -signed_total : signed_total);
}

}  // namespace trevask
