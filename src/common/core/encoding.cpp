/*
 * Encodes bytes as Base32 and Base64 text, decodes Base64, and produces random bytes and UUIDs.
 * The public Base64 functions share one encoder and one decoder, choosing only the alphabet or its
 * lookup table and the padding. Random bytes come from the kernel, with small requests served from
 * a block kept by each thread, and NewUUID draws on that same path.
 */
#include "common/core/encoding.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trevask {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Encode(std::string_view data, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through uint8_t prevents sign extension: where char is signed, 0xff would otherwise
    // set all the upper bits of the group.
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
    // Whole groups are written in place: this runs for every message on the bus.
    out.resize(data.size() / 3 * 4);
    char* dst = out.data();
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        *dst++ = alphabet[v >> 18 & 63];
        *dst++ = alphabet[v >> 12 & 63];
        *dst++ = alphabet[v >> 6 & 63];
        *dst++ = alphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest > 0) {
        // One leftover byte gives two characters and two give three, with the missing low bits as
        // zero. The single byte "A" (0x41) becomes "QQ", then "==" when padded.
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        if (rest == 2) {
            out.push_back(alphabet[v >> 6 & 63]);
        }
        if (pad) {
            out.append(3 - rest, '=');
        }
    }
    return out;
}

// The value of each byte in an alphabet, -1 for bytes outside it.
constexpr std::array<int8_t, 256> decodeTable(std::string_view alphabet) {
    std::array<int8_t, 256> index{};
    for (auto& v : index) {
        v = -1;
    }
    for (size_t k = 0; k < alphabet.size(); k++) {
        index[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);
    }
    return index;
}

constexpr auto kBase64Index = decodeTable(kBase64);
constexpr auto kBase64URLIndex = decodeTable(kBase64URL);

Result<std::string> base64Decode(std::string_view text, const std::array<int8_t, 256>& index,
                                 bool padded) {
    auto illegal = [](size_t at) {
        return Error::New(fmt::format("illegal base64 data at input byte {}", at));
    };

    size_t data_len = text.size();
    if (padded) {
        // Whole quanta of four, the last one ending in at most two "=" signs.
        if (text.size() % 4 != 0) {
            return illegal(text.size() - text.size() % 4);
        }
        size_t pads = 0;
        // Stops after two signs. A third stays in the data and is refused by the table lookup, as
        // is any "=" in unpadded input.
        while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
            data_len--;
            pads++;
        }
    }
    // A lone last character carries six bits, too few for a byte.
    if (data_len % 4 == 1) {
        return illegal(data_len);
    }
    std::string out;
    out.reserve(data_len * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t k = 0; k < data_len; k++) {
        int8_t v = index[static_cast<uint8_t>(text[k])];
        if (v < 0) {
            return illegal(k);
        }
        // acc is never cleared. Older bits shift out at the top, and the mask below picks just the
        // newest whole byte. The two or four bits left at the end are dropped whatever their
        // value.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xff));
        }
    }
    return out;
}

}  // namespace

std::string Base32Encode(std::span<const uint8_t> data, bool pad) {
    std::string out;
    uint64_t acc = 0;
    int bits = 0;
    for (uint8_t b : data) {
        acc = acc << 8 | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32[acc >> bits & 31]);
        }
    }
    if (bits > 0) {
        // Fills the last group with zero bits on the right. One input byte leaves three bits here,
        // giving two characters in total and six "=" signs when padded.
        out.push_back(kBase32[acc << (5 - bits) & 31]);
    }
    if (pad) {
        while (out.size() % 8 != 0) {
            out.push_back('=');
        }
    }
    return out;
}

std::string Base64Encode(std::string_view data) {
    return base64Encode(data, kBase64, true);
}

std::string Base64URLEncode(std::string_view data, bool pad) {
    return base64Encode(data, kBase64URL, pad);
}

Result<std::string> Base64Decode(std::string_view text) {
    return base64Decode(text, kBase64Index, true);
}

Result<std::string> Base64URLDecode(std::string_view text, bool padded) {
    return base64Decode(text, kBase64URLIndex, padded);
}

namespace {

void fillFromKernel(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // The kernel may return fewer bytes than asked, so the loop continues from where the last
        // call stopped.
        ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without a secure random source no identifier can be trusted; this cannot
            // happen on a supported kernel.
            std::abort();
        }
        filled += static_cast<size_t>(n);
    }
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
    // Small draws (identifiers, one per request) come from a per-thread block of the kernel's
    // random bytes, so that a request costs no system call; every byte is handed out once.
    constexpr size_t kBlock = 4096;
    struct Pool {
        std::array<uint8_t, kBlock> bytes;
        // Starts as fully used, so the first small draw on each thread fills the block.
        size_t used = kBlock;
    };
    thread_local Pool pool;
    // Draws above 256 bytes bypass the pool and leave its position unchanged.
    if (out.size() > kBlock / 16) {
        fillFromKernel(out);
        return;
    }
    // A draw is never split across two blocks. With 10 bytes left and 16 wanted, the 10 are
    // overwritten by the refill.
    if (kBlock - pool.used < out.size()) {
        fillFromKernel(pool.bytes);
        pool.used = 0;
    }
    std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
    // The bytes handed out leave the pool for good.
    std::memset(pool.bytes.data() + pool.used, 0, out.size());
    pool.used += out.size();
}

std::string NewUUID() {
    std::array<uint8_t, 16> b{};
    RandomBytes(b);
    // Marks the UUID as version 4: the high half of byte 6 becomes 4, and the top two bits of byte
    // 8 become binary 10, so its first hex digit is 8, 9, a or b. The other 122 bits stay random.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); i++) {
        // Hyphens go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits: 32 digits and
        // 4 hyphens fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 15]);
    }
    return out;
}

}  // namespace trevask
