#pragma once

#include <string_view>

#include "common/http/router.hpp"

namespace trevask::middleware {

struct SecurityConfig {
    // "default-src 'self'" for every path outside the API browser.
    bool StrictCSP = false;
    // Lets pages under /.well-known/ reach any https origin (OAuth discovery).
    bool AllowOAuth = false;
};

// The API browser's policy: its own files, inline styles and scripts, and web fonts from Google
// Fonts.
inline constexpr std::string_view kSwaggerCSP =
    "default-src 'self'; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; "
    "script-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:";

// Sets X-Content-Type-Options, X-Frame-Options, Referrer-Policy and Content-Security-Policy on
// every response before passing the request on.
http::Handler SecurityHeaders(SecurityConfig config);

// The headers the stage sets for a path outside the API browser, for the answers that the
// server and the router write without running any stage.
http::Headers SecurityAnswerHeaders(SecurityConfig config);

}  // namespace trevask::middleware
