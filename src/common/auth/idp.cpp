/*
 * Validates bearer tokens for one issuer. ValidateToken first asks the validation cache; on a miss
 * it has VerifyToken check the token with a key chosen by selectKey, completes the claims,
 * compares issuer and audience, and only then stores the result. The keys come from the
 * JWKSManager, which may download them, and both caches work with the provider's one clock.
 */
#include "common/auth/idp.hpp"

#include "common/core/json.hpp"

namespace trevask::auth {
namespace {

// Longer tokens are validated every time rather than held in memory.
constexpr size_t kMaxCachedTokenBytes = 16 << 10;

// Settings override the caller's options only when positive; a zero or negative duration keeps the
// value from options.jwks.
JWKSOptions jwksOptions(const IDP& settings, const ProviderOptions& options) {
    JWKSOptions jwks = options.jwks;
    if (settings.KeyRefreshInterval > Duration::zero()) {
        jwks.min_refresh_interval = settings.KeyRefreshInterval;
    }
    if (settings.KeyDownloadTimeout > Duration::zero()) {
        jwks.download_timeout = settings.KeyDownloadTimeout;
    }
    return jwks;
}

}  // namespace

// Only empty fields are filled, so a claim the token did carry is never replaced.
void ParseClaims(Claims& claims) {
    if (claims.Username.empty() && !claims.PreferredUsername.empty()) {
        claims.Username = claims.PreferredUsername;
    }
    if (claims.UserID.empty() && !claims.Subject.empty()) {
        claims.UserID = claims.Subject;
    }
}

Result<std::shared_ptr<IDPProvider>> NewAuthProvider(const IDP& settings,
                                                     const ProviderOptions& options) {
    if (settings.Issuer.empty()) {
        return Errorf("{}: issuer is required", ErrIDPConfig);
    }
    if (settings.Audience.empty()) {
        return Errorf("{}: at least one audience is required", ErrIDPConfig);
    }
    return std::make_shared<IDPProvider>(settings, options);
}

// The clock is held by reference, so one passed in options must outlive the provider. clock_ must
// also be declared before jwks_, which is built from it.
IDPProvider::IDPProvider(const IDP& settings, const ProviderOptions& options)
    : name_(settings.Name),
      issuer_(settings.Issuer),
      audience_(settings.Audience),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      jwks_(settings.Issuer, settings.CacheTTL, clock_, jwksOptions(settings, options)),
      validations_(options.validation_cache_size) {}

void IDPProvider::ClearCache() {
    jwks_.ClearCache();
    validations_.Clear();
}

Result<Claims> IDPProvider::ValidateToken(const Context& ctx, std::string_view token) {
    // The size limit is inclusive: a token of 16384 bytes is cached, one of 16385 is not.
    const bool cacheable = validations_.Capacity() > 0 && token.size() <= kMaxCachedTokenBytes;
    ValidationCache::Digest digest{};
    if (cacheable) {
        digest = ValidationCache::DigestOf(token);
        // A hit skips the issuer and audience checks below. That holds because Store is reached
        // only after both have passed, against settings that are const for the provider's life.
        if (auto claims = validations_.Lookup(digest, clock_.Now(), jwks_)) {
            return *std::move(claims);
        }
    }

    // selectKey runs as a callback, once the token has been parsed, and ctx lets the caller's
    // cancellation reach a key download.
    auto verified = VerifyToken(
        token, [&](const ParsedToken& parsed) { return selectKey(ctx, parsed); }, clock_);
    if (!verified) {
        return Wrap("failed to parse token", verified.error());
    }
    if (!verified->Valid) {
        return Errorf("{}: token is not valid", ErrIDPTokenInvalid);
    }
    Claims claims = std::move(verified->Claims);
    // This must precede Store, so that a cached answer carries the same fallbacks as a fresh one.
    ParseClaims(claims);

    // Byte for byte: a trailing "/" or a change of letter case is another issuer.
    if (claims.Issuer != issuer_) {
        return Errorf("{}: invalid issuer, expected {} got {}", ErrIDPTokenInvalid, issuer_,
                      claims.Issuer);
    }
    if (!audienceMatches(claims)) {
        return Errorf("{}: invalid audience", ErrIDPTokenInvalid);
    }
    if (cacheable) {
        validations_.Store(digest, claims, std::move(verified->Key), std::move(verified->KeyID));
    }
    return claims;
}

Result<RSAPublicKeyPtr> IDPProvider::selectKey(const Context& ctx, const ParsedToken& token) {
    // Only RSA PKCS #1 v1.5 signatures are accepted; this is settled before any key is looked
    // up, so a token cannot make the service download keys for an algorithm it refuses.
    if (!IsRSAPKCS1Algorithm(token.Algorithm)) {
        return Errorf("unexpected signing method: {}", token.Algorithm);
    }
    // The kid is needed because keys are looked up by ID alone; no key is tried by default.
    auto kid = token.Header.find("kid");
    if (kid == token.Header.end()) {
        return Error::New("token missing key ID (kid) in header");
    }
    std::string key_id;
    if (!ReadJSONValue(*kid, key_id)) {
        return Error::New("key ID (kid) is not a string");
    }
    auto key = jwks_.PublicKey(ctx, key_id);
    if (!key) {
        return Wrap("failed to get public key", key.error());
    }
    return key;
}

// One match is enough. The authorized party is tried only when no "aud" entry matches: with
// audience_ {"api"}, a token with "aud" ["account"] and "azp" "api" is accepted.
bool IDPProvider::audienceMatches(const Claims& claims) const {
    for (const std::string& want : audience_) {
        for (const std::string& got : claims.Audience) {
            if (want == got) {
                return true;
            }
        }
    }
    // Without this return, an empty entry in audience_ would match a token that has no "azp".
    if (claims.AuthorizedParty.empty()) {
        return false;
    }
    for (const std::string& want : audience_) {
        if (want == claims.AuthorizedParty) {
            return true;
        }
    }
    return false;
}

}  // namespace trevask::auth
