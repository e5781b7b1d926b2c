/*
 * Downloads an issuer's RSA signing keys, converts them to OpenSSL keys and caches them by key ID.
 * A lookup tries the cache first; on a miss, one caller downloads the key set while the others
 * wait for its outcome and look again. cache_mutex_ guards just the key map, while refresh_mutex_
 * guards the record of downloads and is released while one runs. A finished download must reach
 * the cache before it is recorded, because the record is what lets waiters go back to the cache.
 */
#include "common/auth/jwks.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"
#include "common/http/api.hpp"

namespace trevask::auth {
namespace {

constexpr std::string_view kCertsPath = "/protocol/openid-connect/certs";

// The reason OpenSSL gave for its last failure on this thread; clears its error queue.
std::string opensslReason(std::string_view fallback) {
    unsigned long code = ERR_peek_last_error();
    std::string reason(fallback);
    // The fallback stands when the queue is empty or OpenSSL has no text for the code.
    if (code != 0) {
        if (const char* text = ERR_reason_error_string(code)) {
            reason = text;
        }
    }
    // Entries left behind would be reported as the reason for some later, unrelated failure on
    // this thread.
    ERR_clear_error();
    return reason;
}

// These deleters let RSAPublicKey::New return early from any step without leaking the OpenSSL
// objects made so far.
struct BNFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

bool hasControlCharacter(std::string_view url) {
    return std::any_of(url.begin(), url.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // pass for control characters.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace

// --- RSAPublicKey ---

Result<RSAPublicKeyPtr> RSAPublicKey::New(std::string_view modulus, uint64_t exponent) {
    // Leading zeros do not change the number but would defeat SameAs, which compares bytes: 00 C5
    // 11 and C5 11 must give the same key.
    size_t zeros = 0;
    while (zeros < modulus.size() && modulus[zeros] == '\0') {
        zeros++;
    }
    modulus.remove_prefix(zeros);

    std::unique_ptr<BIGNUM, BNFree> n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                  static_cast<int>(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BNFree> e(BN_new());
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    // The null checks come first so that no later call gets a null pointer. The builder keeps
    // pointers to n and e, so both must live until OSSL_PARAM_BLD_to_param has run.
    if (!n || !e || !build || BN_set_word(e.get(), exponent) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return Error::New("cannot build RSA key parameters: " + opensslReason("out of memory"));
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return Error::New("cannot make RSA public key: " + opensslReason("rejected"));
    }
    // The constructor is private, so make_shared could not reach it. The new object takes over
    // pkey and frees it in its destructor.
    return RSAPublicKeyPtr(new RSAPublicKey(pkey, std::string(modulus), exponent));
}

RSAPublicKey::~RSAPublicKey() {
    EVP_PKEY_free(pkey_);
}

// --- key set documents ---

Result<JWKS> ParseJWKS(std::string_view body) {
    auto doc = ParseJSON(body);
    if (!doc) {
        return doc.error();
    }
    if (!doc->is_object()) {
        return Error::New("key set must be a JSON object");
    }
    JWKS out;
    JSONReader in(*doc);
    // Trouble met while reading members shows up at in.Done(), so out is not to be used before
    // that check.
    in.Each("keys", [&](JSONReader& key) {
        JWK& jwk = out.Keys.emplace_back();
        key.Read("kty", jwk.Kty)
            .Read("use", jwk.Use)
            .Read("kid", jwk.Kid)
            .Read("alg", jwk.Alg)
            .Read("n", jwk.N)
            .Read("e", jwk.E);
    });
    if (Status read = in.Done(); !read) {
        return read.error();
    }
    return out;
}

Result<RSAPublicKeyPtr> JWKToRSAPublicKey(const JWK& jwk) {
    auto modulus = Base64URLDecode(jwk.N);
    if (!modulus) {
        return Wrap("failed to decode modulus", modulus.error());
    }
    auto exponent_bytes = Base64URLDecode(jwk.E);
    if (!exponent_bytes) {
        return Wrap("failed to decode exponent", exponent_bytes.error());
    }
    // The low 64 bits of the big-endian exponent.
    uint64_t exponent = 0;
    // The bytes 01 00 01 give 1, then 256, then 65537. The cast keeps a byte of 0x80 or more from
    // being sign-extended over the higher bits.
    for (char byte : *exponent_bytes) {
        exponent = exponent << 8 | static_cast<uint8_t>(byte);
    }
    return RSAPublicKey::New(*modulus, exponent);
}

// --- JWKSManager ---

namespace {

// One text for a key the key set does not have, whether a download just told or the last one
// did; ErrSigningKeyNotFound is in its chain.
Error keyNotFound(std::string_view key_id) {
    return Error::WithCauses(fmt::format("key with ID {} not found in JWKS", key_id),
                             {ErrSigningKeyNotFound});
}

}  // namespace

// options_ is declared before http_client_, so it is already set when the client's timeout is read
// from it. The clock is kept by reference and must outlive the manager.
JWKSManager::JWKSManager(std::string_view issuer, Duration cache_ttl, const Clock& clock,
                         JWKSOptions options)
    : options_(options),
      http_client_(http::ClientOptions{.timeout = options_.download_timeout}),
      cache_ttl_(cache_ttl),
      jwks_uri_(std::string(issuer) + std::string(kCertsPath)),
      clock_(clock) {}

std::optional<RSAPublicKeyPtr> JWKSManager::lookup(std::string_view key_id, Time now) const {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(key_id);
    // The comparison is strict: an entry expiring at second 100 is already stale at 100. Stale
    // entries stay in the map, where refresh can still reuse their key object.
    if (it != cache_.end() && now.Before(it->second.ExpiresAt)) {
        return it->second.Key;
    }
    return std::nullopt;
}

Result<RSAPublicKeyPtr> JWKSManager::PublicKey(const Context& ctx, std::string_view key_id) {
    if (auto key = lookup(key_id, clock_.Now())) {
        return *key;
    }
    return fetchAndCacheKey(ctx, key_id);
}

bool JWKSManager::IsCurrent(std::string_view key_id, const RSAPublicKeyPtr& key, Time now) const {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(key_id);
    // Compares pointers, not key material. refresh keeps the pointer of an unchanged key, but
    // after ClearCache the next download makes a new object, so results tied to the old one stop
    // being current.
    return it != cache_.end() && it->second.Key == key && now.Before(it->second.ExpiresAt);
}

bool JWKSManager::knownMissing(std::string_view key_id, Time now) const {
    // With an interval of 10 seconds and a success at second 100, an absent ID is refused at 109
    // and may trigger a download at 110. Before the first success nothing counts as missing.
    return last_success_ && now.Before(last_success_->Add(options_.min_refresh_interval)) &&
           !last_key_ids_.contains(key_id);
}

Result<RSAPublicKeyPtr> JWKSManager::fetchAndCacheKey(const Context& ctx, std::string_view key_id) {
    std::unique_lock lock(refresh_mutex_);
    // No answer means this caller is the downloader. The lock is still held, so downloading_ is
    // set before another caller can check it.
    if (auto answer = awaitDownloads(ctx, key_id, lock)) {
        return *std::move(answer);
    }
    downloading_ = true;
    lock.unlock();
    auto stored = refresh(ctx);
    lock.lock();
    // Runs after refresh has filled the cache, so a waiter released by the new count finds the
    // keys there.
    recordDownload(stored);
    lock.unlock();
    download_finished_.notify_all();

    if (!stored) {
        return Wrap("failed to fetch JWKS", stored.error());
    }
    // The download's own key is the answer, even when a zero lifetime has expired it already.
    if (auto it = stored->find(key_id); it != stored->end()) {
        return it->second;
    }
    return keyNotFound(key_id);
}

std::optional<Result<RSAPublicKeyPtr>> JWKSManager::awaitDownloads(
    const Context& ctx, std::string_view key_id, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        // Callers that missed together meet here; after a download most find their key.
        if (auto key = lookup(key_id, clock_.Now())) {
            return *key;
        }
        // Asked after the cache, so a key that is still fresh is returned even if the last
        // download no longer listed it.
        if (knownMissing(key_id, clock_.Now())) {
            return keyNotFound(key_id);
        }
        if (!downloading_) {
            return std::nullopt;
        }
        // A successful wait only means that a download ended; the loop then looks again, and may
        // wait again or become the downloader.
        if (Status waited = awaitDownload(ctx, key_id, lock); !waited) {
            return waited.error();
        }
    }
}

Status JWKSManager::awaitDownload(const Context& ctx, std::string_view key_id,
                                  std::unique_lock<std::mutex>& lock) {
    // The download in flight is bounded by its own timeout. Key IDs the last download knew (an
    // expired key, or none downloaded yet) are the ordinary traffic and all wait; of the
    // others, made up or brand new, only a few hold a thread for it.
    const bool stranger = last_success_ && !last_key_ids_.contains(key_id);
    if (stranger && stranger_waiters_ >= options_.max_waiters) {
        return keyNotFound(key_id);
    }
    // Waits on a count rather than on downloading_, since another download may start before this
    // thread wakes. With 7 finished it waits for 8, and finding 9 releases it too.
    const uint64_t awaited = downloads_finished_ + 1;
    stranger_waiters_ += stranger ? 1 : 0;
    while (downloads_finished_ < awaited && !ctx.Done()) {
        // Nothing signals the condition variable when ctx ends, so the wait wakes every 20 ms to
        // check it.
        download_finished_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Uses the value taken before the wait: last_key_ids_ may have changed since, and a fresh test
    // could unbalance the count.
    stranger_waiters_ -= stranger ? 1 : 0;
    if (downloads_finished_ < awaited) {
        return Wrap("failed to fetch JWKS", ctx.Err());
    }
    // last_failure_ describes the latest download only. If the count has moved past the awaited
    // one, the failure belongs to another download and the caller looks again instead.
    if (downloads_finished_ == awaited && last_failure_) {
        return Wrap("failed to fetch JWKS", *last_failure_);
    }
    return Ok();
}

void JWKSManager::recordDownload(const Result<StoredKeys>& stored) {
    downloading_ = false;
    downloads_finished_++;
    if (!stored) {
        // A failure leaves last_success_ and last_key_ids_ alone, so it starts no new refusal
        // interval and the next caller may download at once.
        last_failure_ = stored.error();
        return;
    }
    last_failure_.reset();
    last_success_ = clock_.Now();
    // The set is replaced, not merged, so an ID dropped from the key set becomes a stranger.
    last_key_ids_.clear();
    for (const auto& entry : *stored) {
        last_key_ids_.insert(entry.first);
    }
}

Result<JWKSManager::StoredKeys> JWKSManager::refresh(const Context& ctx) {
    auto jwks = fetchJWKS(ctx);
    if (!jwks) {
        return jwks.error();
    }
    // Conversion happens before the cache lock, so lookups are not held up by it.
    std::vector<std::pair<std::string, RSAPublicKeyPtr>> converted;
    for (const JWK& jwk : jwks->Keys) {
        if (jwk.Kty != "RSA") {
            continue;
        }
        // A key that cannot be converted is skipped without failing the rest. Its ID, like that of
        // a non-RSA key, then counts as not brought by the download.
        if (auto key = JWKToRSAPublicKey(jwk)) {
            converted.emplace_back(jwk.Kid, *std::move(key));
        }
    }

    StoredKeys stored;
    Time expires_at = clock_.Now().UTC().Add(cache_ttl_);
    std::unique_lock lock(cache_mutex_);
    for (auto& [kid, key] : converted) {
        // Creates an empty slot for a new ID, hence the null check below. IDs missing from this
        // download are not touched and keep their earlier expiry.
        CachedKey& slot = cache_[kid];
        // An unchanged key keeps its identity, so results derived from it stay current across
        // the renewal.
        if (slot.Key != nullptr && slot.Key->SameAs(*key)) {
            key = slot.Key;
        }
        // With two keys of one ID, the later one wins.
        slot = CachedKey{.Key = key, .ExpiresAt = expires_at, .KeyID = kid};
        stored[kid] = key;
    }
    return stored;
}

Result<JWKS> JWKSManager::fetchJWKS(const Context& ctx) const {
    if (hasControlCharacter(jwks_uri_)) {
        return Errorf("failed to create request: parse \"{}\": invalid control character in URL",
                      jwks_uri_);
    }
    auto [download_ctx, cancel] = WithTimeout(ctx, options_.download_timeout);
    ScopedCancel cancel_on_return(cancel);

    http::Headers headers;
    headers.Set("Accept", "application/json");
    headers.Set("User-Agent", "trevask-tools/1.0");
    auto response = http_client_.Get(download_ctx, jwks_uri_, std::move(headers));
    if (!response) {
        const auto* transport = As<http::TransportError>(response.error());
        // An oversized answer did arrive, so it is reported as a read failure rather than a fetch
        // failure.
        if (transport != nullptr && transport->kind == http::TransportError::Kind::kTooLarge) {
            return Wrap("failed to read JWKS response", response.error());
        }
        return Wrap("failed to fetch JWKS", response.error());
    }
    if (response->status != 200) {
        return Errorf("JWKS endpoint returned status {}{}", response->status,
                      http::RedirectNote(response->status, response->headers));
    }
    auto jwks = ParseJWKS(response->body);
    if (!jwks) {
        return Wrap("failed to parse JWKS", jwks.error());
    }
    return jwks;
}

// The download record is kept, so IDs the last download brought can be fetched again at once,
// while others still wait out the interval.
void JWKSManager::ClearCache() {
    std::unique_lock lock(cache_mutex_);
    cache_.clear();
}

size_t JWKSManager::CacheSize() const {
    std::shared_lock lock(cache_mutex_);
    return cache_.size();
}

void JWKSManager::CleanupExpiredKeys() {
    Time now = clock_.Now();
    std::unique_lock lock(cache_mutex_);
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.ExpiresAt.Before(now); });
}

}  // namespace trevask::auth
