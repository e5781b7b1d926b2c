#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// What a key ID that the last download did not bring fails with, until the next download is
// allowed.
inline const Error ErrSigningKeyNotFound = Error::New("signing key not found");

struct JWKSOptions {
    // The limit of one key set download; callers waiting for it wait no longer.
    Duration download_timeout = std::chrono::seconds(5);
    // After a download, a key ID it did not bring fails at once for this long, so that made-up
    // key IDs cannot make the service download the key set again and again.
    Duration min_refresh_interval = std::chrono::seconds(10);
    // Callers with a key ID the last download did not bring that wait for the download in
    // flight, at most; further ones fail at once with ErrSigningKeyNotFound. Each waiter holds
    // a request's thread, and the threads are shared with requests whose key is cached.
    int max_waiters = 4;
};

// The identity provider's signing keys, downloaded on demand and kept for a fixed lifetime.
// Owned by the token validator. Thread-safe: lookups of cached keys share a reader lock and
// never wait for a download. At most one download runs at a time; a caller that misses while one
// runs waits for it (bounded by its timeout; for a key ID the last download did not bring, by
// max_waiters too) and then looks again. A key ID
// that the last download did not bring fails with ErrSigningKeyNotFound until
// min_refresh_interval has passed.
class JWKSManager {
 public:
    JWKSManager(std::string_view issuer, Duration cache_ttl, const Clock& clock = SystemClock(),
                JWKSOptions options = {});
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
    Duration DownloadTimeout() const { return options_.download_timeout; }
    Duration CacheTTL() const { return cache_ttl_; }

 private:
    struct CachedKey {
        RSAPublicKeyPtr Key;
        Time ExpiresAt;
        std::string KeyID;
    };

    std::optional<RSAPublicKeyPtr> lookup(std::string_view key_id, Time now) const;
    // True while key_id is known to be missing from the key set: the last download, less than
    // min_refresh_interval ago, did not bring it. Requires refresh_mutex_.
    bool knownMissing(std::string_view key_id, Time now) const;
    Result<RSAPublicKeyPtr> fetchAndCacheKey(const Context& ctx, std::string_view key_id);
    using StoredKeys = std::map<std::string, RSAPublicKeyPtr, std::less<>>;
    // Looks for the key until no download is in flight, waiting for each one: the answer, or
    // nothing when the caller is to download. Requires refresh_mutex_, held by lock.
    std::optional<Result<RSAPublicKeyPtr>> awaitDownloads(const Context& ctx,
                                                          std::string_view key_id,
                                                          std::unique_lock<std::mutex>& lock);
    // Waits for the download in flight to end; its failure, or why the caller cannot wait.
    Status awaitDownload(const Context& ctx, std::string_view key_id,
                         std::unique_lock<std::mutex>& lock);
    // What the download found, for the callers that wait on it. Requires refresh_mutex_.
    void recordDownload(const Result<StoredKeys>& stored);
    // Downloads the key set and stores its keys; the keys stored by ID, or the failure.
    Result<StoredKeys> refresh(const Context& ctx);
    Result<JWKS> fetchJWKS(const Context& ctx) const;

    const JWKSOptions options_;
    const http::Client http_client_;
    std::map<std::string, CachedKey, std::less<>> cache_;  // Guarded by cache_mutex_.
    mutable std::shared_mutex cache_mutex_;  // Taken after refresh_mutex_, never before.
    const Duration cache_ttl_;
    const std::string jwks_uri_;
    const Clock& clock_;

    // The download in flight, and what the last one found. Never held during a download.
    std::mutex refresh_mutex_;
    std::condition_variable download_finished_;
    bool downloading_ = false;                         // Guarded by refresh_mutex_.
    int stranger_waiters_ = 0;                         // Guarded by refresh_mutex_.
    uint64_t downloads_finished_ = 0;                  // Guarded by refresh_mutex_.
    std::optional<Error> last_failure_;                // Guarded by refresh_mutex_.
    std::optional<Time> last_success_;                 // Guarded by refresh_mutex_.
    std::set<std::string, std::less<>> last_key_ids_;  // Guarded by refresh_mutex_.
};

}  // namespace trevask::auth
