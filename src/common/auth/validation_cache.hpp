#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/auth/claims.hpp"
#include "common/auth/jwks.hpp"
#include "common/core/time.hpp"

namespace trevask::auth {

// Remembers tokens that passed every check, so that a token presented again costs a digest and
// a lookup instead of a signature check. Entries are keyed by the SHA-256 digest of the exact
// token text. A hit still re-checks "exp" and "nbf" against now, and holds only while the key
// that verified the token is the same, unexpired cache entry of the key cache. Bounded: when
// full, the oldest entry gives way. Thread-safe; lookups share a reader lock.
class ValidationCache {
 public:
    using Digest = std::array<uint8_t, 32>;

    explicit ValidationCache(size_t capacity) : capacity_(capacity) {}

    static Digest DigestOf(std::string_view token);

    // The claims remembered for the token, when it is still valid at now.
    std::optional<Claims> Lookup(const Digest& digest, Time now, const JWKSManager& keys) const;

    // Remembers a token that passed every check at now.
    void Store(const Digest& digest, const Claims& claims, RSAPublicKeyPtr key, std::string key_id);

    void Clear();
    size_t Size() const;
    size_t Capacity() const { return capacity_; }
    // Lookups that answered from the cache.
    uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
    struct DigestHash {
        size_t operator()(const Digest& d) const;
    };
    struct Entry {
        Claims claims;
        RSAPublicKeyPtr key;
        std::string key_id;
    };

    const size_t capacity_;
    mutable std::shared_mutex mu_;
    std::unordered_map<Digest, Entry, DigestHash> entries_;  // Guarded by mu_.
    std::deque<Digest> order_;  // Insertion order of entries_; guarded by mu_.
    mutable std::atomic<uint64_t> hits_{0};
};

}  // namespace trevask::auth
