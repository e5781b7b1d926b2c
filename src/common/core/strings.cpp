/*
 * Text helpers without shared state: case folding, trimming, splitting, UTF-8 repair and the
 * parsing of network addresses. The UTF-8 functions all rest on one routine that measures the
 * sequence at the front of a view: the checker stops at the first 0 it returns, the repairer puts
 * a replacement there, and truncation repairs first and cuts afterwards.
 */
#include "common/core/strings.hpp"

#include <algorithm>
#include <cctype>

namespace trevask {

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // The cast to unsigned char is needed: std::tolower is undefined for negative values other
        // than EOF, which bytes from 0x80 up become where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

namespace {
// ASCII lower case, without the locale lookup of std::tolower: header names are ASCII.
constexpr char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        // Bytes outside A-Z fold to themselves, so non-ASCII text matches only byte for byte.
        if (a[i] != b[i] && lowerASCII(a[i]) != lowerASCII(b[i])) {
            return false;
        }
    }
    return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
    std::vector<std::string> parts;
    // An empty separator is found at start every time, so the loop below would never advance.
    if (sep.empty()) {
        parts.emplace_back(s);
        return parts;
    }
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        // For the last part, at is npos and the count is huge; substr cuts it to what is left.
        parts.emplace_back(s.substr(start, at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + sep.size();
    }
}

}  // namespace trevask

namespace trevask {
namespace {

// The length of the well-formed UTF-8 sequence at the start of text, or 0 when it starts with
// a byte that belongs to none.
size_t utf8SequenceLength(std::string_view text) {
    // Reads byte 0 unchecked, so text must not be empty; the callers' loops ensure that.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    size_t n = 0;
    // Bounds of the second byte, narrowed below for some lead bytes; later bytes take the full
    // 0x80 to 0xBF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first, so that a sequence cut short is never read past its end.
    if (text.size() < n || byte(1) < lo || byte(1) > hi) {
        return 0;
    }
    for (size_t i = 2; i < n; i++) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

bool IsValidUTF8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text.substr(i));
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string ToValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text.substr(i));
        if (n == 0) {
            out += kReplacementCharacter;
            // Skips one byte only, so a valid character right after a bad byte survives; E2 82 at
            // the end of text becomes two replacements.
            i++;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string TruncateUTF8(std::string_view text, size_t max_bytes) {
    // Repair comes before measuring because a replacement takes three bytes for one.
    std::string valid = ToValidUTF8(text);
    if (valid.size() <= max_bytes) {
        return valid;
    }
    // valid[end] is the first byte dropped. With 61 C3 A9 and a limit of 2, it is A9, so end backs
    // up to 1 and "a" remains.
    size_t end = max_bytes;
    // Back up over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) {
        end--;
    }
    valid.resize(end);
    return valid;
}

Result<HostPort> SplitHostPort(std::string_view address) {
    auto fail = [&](std::string_view why) { return Errorf("address {}: {}", address, why); };
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("missing port in address");
    }
    HostPort out;
    size_t after_host = 0;  // where a ']' may no longer appear
    size_t host_start = 0;  // where a '[' may no longer appear
    if (address.starts_with('[')) {
        size_t close = address.find(']');
        if (close == std::string_view::npos) {
            return fail("missing ']' in address");
        }
        if (close + 1 == address.size()) {
            return fail("missing port in address");
        }
        // The last colon must directly follow the bracket: "[::1]:80" has them at 5 and 4. In
        // "[::1]:80:90" the last colon is at 8.
        if (close + 1 != colon) {
            return fail(address[close + 1] == ':' ? "too many colons in address"
                                                  : "missing port in address");
        }
        out.host = std::string(address.substr(1, close - 1));
        host_start = 1;
        after_host = close + 1;
    } else {
        out.host = std::string(address.substr(0, colon));
        if (out.host.find(':') != std::string::npos) {
            return fail("too many colons in address");
        }
    }
    // Both searches run to the end of the address, so brackets in the port fail too. Without a
    // leading '[' they start at 0 and refuse every bracket.
    if (address.find('[', host_start) != std::string_view::npos) {
        return fail("unexpected '[' in address");
    }
    if (address.find(']', after_host) != std::string_view::npos) {
        return fail("unexpected ']' in address");
    }
    out.port = std::string(address.substr(colon + 1));
    return out;
}

}  // namespace trevask
