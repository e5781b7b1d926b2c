#pragma once

#include <openssl/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/core/time.hpp"
#include "common/http/client.hpp"

namespace trevask::auth {

// An RSA public key (modulus and public exponent) ready for signature checks. Immutable and
// safe to use from many threads at once.
class RSAPublicKey {
 public:
    // The key for a big-endian unsigned modulus and an exponent.
    static Result<std::shared_ptr<const RSAPublicKey>> New(std::string_view modulus,
                                                           uint64_t exponent);
    ~RSAPublicKey();
    RSAPublicKey(const RSAPublicKey&) = delete;
    RSAPublicKey& operator=(const RSAPublicKey&) = delete;

    // The modulus as big-endian bytes without leading zeros.
    const std::string& Modulus() const { return modulus_; }
    uint64_t Exponent() const { return exponent_; }
    bool SameAs(const RSAPublicKey& other) const {
        return exponent_ == other.exponent_ && modulus_ == other.modulus_;
    }
    EVP_PKEY* Native() const { return pkey_; }

 private:
    RSAPublicKey(EVP_PKEY* pkey, std::string modulus, uint64_t exponent)
        : pkey_(pkey), modulus_(std::move(modulus)), exponent_(exponent) {}

    EVP_PKEY* pkey_;  // Owned.
    std::string modulus_;
    uint64_t exponent_;
};

using RSAPublicKeyPtr = std::shared_ptr<const RSAPublicKey>;

// One member of a key set document. Members other than these are ignored.
struct JWK {
    std::string Kty;  // "kty"
    std::string Use;  // "use"
    std::string Kid;  // "kid"
    std::string Alg;  // "alg"
    std::string N;    // "n", base64url without padding
    std::string E;    // "e", base64url without padding
};

// A key set document: {"keys": [...]}.
struct JWKS {
    std::vector<JWK> Keys;
};

// Reads a key set document; a member of the wrong type fails the whole document.
Result<JWKS> ParseJWKS(std::string_view body);

// The RSA public key a JWK describes; "n" and "e" must be unpadded base64url.
Result<RSAPublicKeyPtr> JWKToRSAPublicKey(const JWK& jwk);

// The limit of one key set download for a key lifetime.
Duration JWKSHTTPTimeout(Duration cache_ttl);

// The identity provider's signing keys, downloaded on demand and kept for a fixed lifetime.
// Owned by the token validator. Thread-safe: lookups of cached keys share a reader lock; at most
// one download runs at a time, and lookups of cached keys go on during it. PublicKey blocks on
// that download when it misses.
class JWKSManager {
 public:
    JWKSManager(std::string_view issuer, Duration cache_ttl, const Clock& clock = SystemClock());
    JWKSManager(const JWKSManager&) = delete;
    JWKSManager& operator=(const JWKSManager&) = delete;

    // The key for keyID: a fresh cached one, or the one a new download of the key set brings.
    Result<RSAPublicKeyPtr> PublicKey(const Context& ctx, std::string_view key_id);

    // True while key is still the unexpired cache entry for keyID; a cheap check for results
    // derived from the key.
    bool IsCurrent(std::string_view key_id, const RSAPublicKeyPtr& key, Time now) const;

    void ClearCache();
    // Cached entries, expired ones included.
    size_t CacheSize() const;
    void CleanupExpiredKeys();

    const std::string& JWKSURI() const { return jwks_uri_; }
    Duration HTTPTimeout() const { return http_timeout_; }
    Duration CacheTTL() const { return cache_ttl_; }

 private:
    struct CachedKey {
        RSAPublicKeyPtr Key;
        Time ExpiresAt;
        std::string KeyID;
    };

    std::optional<RSAPublicKeyPtr> lookup(std::string_view key_id, Time now) const;
    Result<RSAPublicKeyPtr> fetchAndCacheKey(const Context& ctx, std::string_view key_id);
    Result<JWKS> fetchJWKS(const Context& ctx) const;

    const Duration http_timeout_;
    const http::Client http_client_;
    std::map<std::string, CachedKey, std::less<>> cache_;  // Guarded by cache_mutex_.
    mutable std::shared_mutex cache_mutex_;  // Taken after refresh_mutex_, never before.
    const Duration cache_ttl_;
    const std::string jwks_uri_;
    std::mutex refresh_mutex_;  // Lets one download run at a time.
    const Clock& clock_;
};

}  // namespace trevask::auth
