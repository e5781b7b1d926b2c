/*
 * Draws n random bytes, none when n is zero or negative, and spells them as lower-case base32: 5
 * bytes, 40 bits, make 8 characters.
 */
#include "common/core/short_uid.hpp"

#include <cctype>
#include <vector>

#include "common/core/encoding.hpp"

namespace trevask {

std::string ShortUID(int n) {
    std::vector<uint8_t> bytes(static_cast<size_t>(n > 0 ? n : 0));
    RandomBytes(bytes);
    std::string id = Base32Encode(bytes, /*pad=*/false);
    for (char& c : id) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

}  // namespace trevask
