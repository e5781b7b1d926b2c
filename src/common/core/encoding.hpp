#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/core/result.hpp"

namespace trevask {

// RFC 4648 encodings. "Raw" forms leave out the "=" padding; decoders are strict: a padded
// input to a raw decoder, or a missing pad to a padded one, is an error.
std::string Base32Encode(std::span<const uint8_t> data, bool pad = true);

std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data, bool pad = false);
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text, bool padded = false);

// Random bytes from the kernel's cryptographically secure source.
void RandomBytes(std::span<uint8_t> out);

// A random version 4 UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace trevask
