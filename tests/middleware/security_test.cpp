/*
 * Checks which Content-Security-Policy the security stage picks from the request path and its
 * settings, and that the other three headers stay the same throughout. Paths below /swagger/ get a
 * looser policy even under StrictCSP, and the OpenID configuration path gets its own when
 * AllowOAuth is set.
 */
#include "common/middleware/security.hpp"

#include <gtest/gtest.h>

#include "tests/middleware/chain.hpp"

namespace trevask::middleware {
namespace {

TEST(SecurityHeaders, PolicyByPathAndSettings) {
    const std::string swagger =
        "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
        "font-src 'self' https://fonts.gstatic.com; script-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:";
    const struct {
        SecurityConfig config;
        std::string path;
        std::string policy;
    } cases[] = {
        {{.StrictCSP = true}, "/swagger/index.html", swagger},
        {{.StrictCSP = true}, "/v1/instances", "default-src 'self'"},
        {{.StrictCSP = true}, "/swagger", "default-src 'self'"},
        {{.StrictCSP = true, .AllowOAuth = true},
         "/.well-known/openid-configuration",
         "default-src 'self'; connect-src 'self' https://*; frame-ancestors 'none'"},
        {{.StrictCSP = true}, "/.well-known/openid-configuration", "default-src 'self'"},
        {{}, "/v1/instances", "default-src 'self'; img-src 'self' data:"},
        {{}, "/swagger/doc.json", swagger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // No route is registered, so the request ends in a 404 and the headers can only come from
        // the stage.
        auto r = testing::NewRouter();
        r->Use(SecurityHeaders(c.config));
        http::Response resp = testing::Serve(*r, {.path = c.path});
        EXPECT_EQ(resp.status, 404) << "unmatched requests get the headers too";
        EXPECT_EQ(resp.headers.Get("Content-Security-Policy"), c.policy);
        EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(resp.headers.Get("X-Frame-Options"), "DENY");
        EXPECT_EQ(resp.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    }
}

}  // namespace
}  // namespace trevask::middleware
