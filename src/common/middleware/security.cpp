/*
 * Sets three fixed headers and a path-dependent Content-Security-Policy, either on a live response
 * before the chain runs or in a standalone header set; the fixed values are written out in both
 * functions and must change together.
 */
#include "common/middleware/security.hpp"

namespace trevask::middleware {
namespace {

constexpr std::string_view kOAuthCSP =
    "default-src 'self'; connect-src 'self' https://*; frame-ancestors 'none'";
constexpr std::string_view kStrictCSP = "default-src 'self'";
constexpr std::string_view kDefaultCSP = "default-src 'self'; img-src 'self' data:";

// The path prefixes are tested first, so they win over StrictCSP. The closing slash counts:
// /swagger/index.html gets the API browser's policy, /swagger does not.
std::string_view policyFor(const SecurityConfig& config, std::string_view path) {
    if (path.starts_with("/swagger/")) {
        return kSwaggerCSP;
    }
    if (config.AllowOAuth && path.starts_with("/.well-known/")) {
        return kOAuthCSP;
    }
    return config.StrictCSP ? kStrictCSP : kDefaultCSP;
}

}  // namespace

http::Handler SecurityHeaders(SecurityConfig config) {
    return [config](http::RequestContext& c) {
        c.SetHeader("X-Content-Type-Options", "nosniff");
        c.SetHeader("X-Frame-Options", "DENY");
        c.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
        c.SetHeader("Content-Security-Policy", policyFor(config, c.Path()));
        c.Next();
    };
}

http::Headers SecurityAnswerHeaders(SecurityConfig config) {
    http::Headers headers;
    headers.Set("X-Content-Type-Options", "nosniff");
    headers.Set("X-Frame-Options", "DENY");
    headers.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    // "/" matches neither prefix, so StrictCSP alone decides the policy here.
    headers.Set("Content-Security-Policy", policyFor(config, "/"));
    return headers;
}

}  // namespace trevask::middleware
