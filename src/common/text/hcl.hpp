#pragma once

#include <string>
#include <string_view>

namespace trevask::text {

// Escapes text for the inside of an HCL quoted string: quote, backslash, control characters,
// and the "${" and "%{" template openers, so that no value can end its string or open an
// interpolation.
std::string EscapeHCLString(std::string_view text);

}  // namespace trevask::text
