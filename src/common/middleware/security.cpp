#include "common/middleware/security.hpp"

namespace trevask::middleware {

http::Handler SecurityHeaders(SecurityConfig config) {
    return [config](http::RequestContext& c) {
        c.SetHeader("X-Content-Type-Options", "nosniff");
        c.SetHeader("X-Frame-Options", "DENY");
        c.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
        std::string_view policy;
        const std::string& path = c.Path();
        if (path.starts_with("/swagger/")) {
            policy = kSwaggerCSP;
        } else if (config.AllowOAuth && path.starts_with("/.well-known/")) {
            policy = "default-src 'self'; connect-src 'self' https://*; frame-ancestors 'none'";
        } else if (config.StrictCSP) {
            policy = "default-src 'self'";
        } else {
            policy = "default-src 'self'; img-src 'self' data:";
        }
        c.SetHeader("Content-Security-Policy", policy);
        c.Next();
    };
}

}  // namespace trevask::middleware
