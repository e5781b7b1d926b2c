#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace trevask {

// ASCII case and white-space helpers for protocol text (header names, keys, flags).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

// Splits at every separator, keeping empty parts: Split("a,,b", ",") is {"a", "", "b"} and
// Split("", ",") is {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUTF8(std::string_view text);
// text with every byte that does not belong to a well-formed UTF-8 sequence replaced by U+FFFD,
// for text from outside that goes where only UTF-8 is allowed (metric labels, span data).
std::string ToValidUTF8(std::string_view text);
// At most max_bytes of text, cut at a character boundary; well-formed UTF-8 as ToValidUTF8 makes
// it.
std::string TruncateUTF8(std::string_view text, size_t max_bytes);

// A network address split into host and port.
struct HostPort {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
};

// Splits "host:port", "[v6-host]:port" or ":port" (an empty host), as Go's net.SplitHostPort
// does; an IPv6 host needs its brackets. Fails with "address <text>: missing port in address"
// and the like.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace trevask
