#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trevask {

// ASCII case and white-space helpers for protocol text (header names, keys, flags).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

// Splits at every separator, keeping empty parts: Split("a,,b", ",") is {"a", "", "b"} and
// Split("", ",") is {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace trevask
