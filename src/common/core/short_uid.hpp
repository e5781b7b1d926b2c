#pragma once

#include <string>

namespace trevask {

// A short random identifier: n bytes from the secure random source, in base32 (RFC 4648
// alphabet, no padding), lower-cased. Five bytes give exactly eight characters from a-z and 2-7,
// never a "-", so an identifier can follow a "-" separator in a job ID.
std::string ShortUID(int n = 5);

}  // namespace trevask
