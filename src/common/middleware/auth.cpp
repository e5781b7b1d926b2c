/*
 * Builds a handler that lets a request continue down the chain when its bearer token validates,
 * and otherwise answers with a JSON error. AuthMiddleware wraps one Authenticator, whose Handle
 * goes through skip check, header check, provider check and validation in that order and stops at
 * the first refusal. On success the claims and the raw token are put in the request's context
 * before the next stage runs. Debug logging of headers goes through a masking step that relies on
 * canonical header names.
 */
#include "common/middleware/auth.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <unordered_set>

#include "common/auth/context.hpp"

namespace trevask::middleware {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// "content-type" -> "Content-Type", the form header names are logged in.
std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    // Letters after the first of each part are lowered too, so "WWW-AUTHENTICATE" becomes
    // "Www-Authenticate".
    bool upper = true;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
        upper = c == '-';
    }
    return out;
}

// Headers whose values are credentials and never reach a log.
bool isCredentialHeader(std::string_view canonical_name) {
    // Compares exact spelling, so the name must already have gone through canonicalHeaderName;
    // "cookie" would not match.
    return canonical_name == "Authorization" || canonical_name == "Proxy-Authorization" ||
           canonical_name == "Cookie";
}

// The request's headers as {"Name": ["value", ...]}, credentials masked.
nlohmann::json maskedHeaders(const http::Headers& headers) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, value] : headers.All()) {
        std::string key = canonicalHeaderName(name);
        bool secret = isCredentialHeader(key);
        // Names that differ just in case share one key, and push_back turns a new null entry into
        // an array.
        out[key].push_back(secret ? std::string(kMaskedHeaderValue) : value);
    }
    return out;
}

class Authenticator {
 public:
    explicit Authenticator(AuthConfig config)
        : provider_(std::move(config.AuthProvider)),
          detailed_errors_(config.DetailedErrors),
          skip_paths_(makeSkipSet(config.SkipPaths)),
          log_(std::move(config.Logger)) {}

    void Handle(http::RequestContext& c) const {
        // Browsers send CORS preflights without credentials, so OPTIONS passes without a token.
        // Skip paths match whole: "/health" is exempt, "/health/x" is not.
        if (c.Method() == "OPTIONS" || skip_paths_.contains(c.Path())) {
            c.Next();
            return;
        }
        // Spares the copying and masking of headers when debug records are off.
        if (log_.Enabled(logger::Level::kDebug)) {
            nlohmann::json headers = maskedHeaders(c.Req().headers);
            log_.Debug("headers", {{"headers", headers}});
        }

        std::string header = c.Header("Authorization");
        if (header.empty()) {
            log_.Warn("Missing authorization header",
                      {{"path", c.Path()}, {"remote_addr", c.ClientIP()}});
            refuse(c, 401, "authentication required");
            return;
        }
        // The prefix is 7 characters, so at least 8 are needed: a bare "Bearer " is refused, and
        // so is "bearer abc", since the match is case-sensitive.
        if (header.size() < kBearerPrefix.size() + 1 || !header.starts_with(kBearerPrefix)) {
            log_.Warn("Invalid authorization header format",
                      {{"path", c.Path()}, {"remote_addr", c.ClientIP()}});
            refuse(c, 401, "invalid authorization header format");
            return;
        }
        if (provider_ == nullptr) {
            log_.Error("Auth provider not configured");
            refuse(c, 500, "authentication service not configured");
            return;
        }

        // The token is taken as sent: a second space stays part of it and fails validation.
        std::string token = header.substr(kBearerPrefix.size());
        auto claims = provider_->ValidateToken(c.Ctx(), token);
        if (!claims) {
            const Error& err = claims.error();
            log_.Warn("Token validation failed", {{"path", c.Path()},
                                                  {"remote_addr", c.ClientIP()},
                                                  {"error_details", err.Text()},
                                                  {"error", err}});
            refuse(c, 401, detailed_errors_ ? err.Text() : std::string("invalid token"));
            return;
        }
        Context ctx =
            auth::WithClaims(c.Ctx(), std::make_shared<const auth::Claims>(*std::move(claims)));
        // Must precede Next, or the following stages would run without the claims and the token.
        c.SetCtx(WithValue(ctx, auth::kTokenKey, std::move(token)));
        c.Next();
    }

 private:
    static std::unordered_set<std::string> makeSkipSet(
        const std::optional<std::vector<std::string>>& paths) {
        const auto& list = paths ? *paths : *DefaultAuthConfig().SkipPaths;
        return {list.begin(), list.end()};
    }

    static void refuse(http::RequestContext& c, int status, const std::string& message) {
        // ordered_json keeps "success" ahead of "error"; plain json would sort the keys.
        c.AbortWithStatusJSON(status,
                              nlohmann::ordered_json{{"success", false}, {"error", message}});
    }

    const std::shared_ptr<auth::Provider> provider_;
    const bool detailed_errors_;
    const std::unordered_set<std::string> skip_paths_;
    const logger::Logger log_;
};

}  // namespace

AuthConfig DefaultAuthConfig() {
    return AuthConfig{.SkipPaths = std::vector<std::string>{"/health", "/swagger"}};
}

http::Handler AuthMiddleware(AuthConfig config) {
    // Copies of the returned handler share this one Authenticator, which stays alive as long as
    // one of them does.
    auto authenticator = std::make_shared<const Authenticator>(std::move(config));
    return [authenticator](http::RequestContext& c) { authenticator->Handle(c); };
}

}  // namespace trevask::middleware
