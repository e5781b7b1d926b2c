#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/auth/jwks.hpp"
#include "common/auth/jws.hpp"
#include "common/auth/provider.hpp"
#include "common/auth/settings.hpp"
#include "common/auth/validation_cache.hpp"
#include "common/core/clock.hpp"

namespace trevask::auth {

inline const Error ErrIDPConfig = Error::New("IDP configuration error");
inline const Error ErrIDPTokenInvalid = Error::New("IDP token is invalid");

struct ProviderOptions {
    // The source of "now" for token times and key lifetimes; the system clock when null.
    const Clock* clock = nullptr;
    // Successful validations remembered for repeated tokens; 0 turns that cache off.
    size_t validation_cache_size = 10000;
    // The key set download's limits.
    JWKSOptions jwks;
};

// Completes a verified claims record: Username falls back to "preferred_username", UserID to
// "sub".
void ParseClaims(Claims& claims);

// Validates bearer tokens issued by an OpenID Connect identity provider against its RSA
// signing keys. Made by NewAuthProvider; thread-safe. ValidateToken blocks while a key set
// downloads, which happens only for a key that is not cached.
class IDPProvider final : public Provider {
 public:
    std::string GetName() const override { return name_; }
    std::string GetIssuer() const override { return issuer_; }
    std::vector<std::string> GetAudience() const override { return audience_; }
    Result<Claims> ValidateToken(const Context& ctx, std::string_view token) override;

    const std::string& JWKSURI() const { return jwks_.JWKSURI(); }
    // Empties the key cache, and with it every remembered validation.
    void ClearCache();
    size_t CacheSize() const { return jwks_.CacheSize(); }
    Result<RSAPublicKeyPtr> PublicKey(const Context& ctx, std::string_view key_id) {
        return jwks_.PublicKey(ctx, key_id);
    }
    size_t ValidationCacheSize() const { return validations_.Size(); }
    uint64_t ValidationCacheHits() const { return validations_.Hits(); }

    IDPProvider(const IDP& settings, const ProviderOptions& options);

 private:
    Result<RSAPublicKeyPtr> selectKey(const Context& ctx, const ParsedToken& token);
    bool audienceMatches(const Claims& claims) const;

    const std::string name_;
    const std::string issuer_;
    const std::vector<std::string> audience_;
    const Clock& clock_;
    JWKSManager jwks_;
    ValidationCache validations_;
};

// The provider for the identity provider settings; fails without an issuer or an audience.
// Makes no network call.
Result<std::shared_ptr<IDPProvider>> NewAuthProvider(const IDP& settings,
                                                     const ProviderOptions& options = {});

}  // namespace trevask::auth
