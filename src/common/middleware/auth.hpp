#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/provider.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"

namespace trevask::middleware {

struct AuthConfig {
    // The token validator; without one every request that reaches validation answers 500.
    std::shared_ptr<auth::Provider> AuthProvider;
    // Put the validation error's text into 401 answers instead of "invalid token".
    bool DetailedErrors = false;
    // Paths that pass without a token; absent means DefaultAuthConfig's, empty means none.
    std::optional<std::vector<std::string>> SkipPaths;
    logger::Logger Logger = logger::NewNop();
};

// Skips "/health" and "/swagger".
AuthConfig DefaultAuthConfig();

// What credential headers show as in the debug record of request headers.
inline constexpr std::string_view kMaskedHeaderValue = "[REDACTED]";

// The stage that admits a request only with a valid bearer token. It answers 401 (or 500
// without a provider) with {"success": false, "error": "..."} and stops the chain; on success
// the request's context carries the user, the claims and the raw token. Holds no mutable state;
// validation may block on a key set download, so routes behind it run on the worker pool.
http::Handler AuthMiddleware(AuthConfig config);

}  // namespace trevask::middleware
