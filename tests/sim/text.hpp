#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Texts read and written the way the simulated products, Go programs, read and write them.
namespace trevask::sim {

// A boolean as Go's strconv.ParseBool reads it, which is how Nomad and Consul read boolean
// query parameters; nullopt for anything else, the empty text included.
std::optional<bool> ParseBool(std::string_view text);

// Appends a Unicode code point (at most U+10FFFF) in UTF-8.
void AppendUTF8(std::string& out, uint32_t code_point);

}  // namespace trevask::sim
