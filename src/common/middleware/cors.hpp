#pragma once

#include "common/http/router.hpp"
#include "common/middleware/config.hpp"

namespace trevask::middleware {

// Any origin, the usual methods and headers, credentials allowed, one day of preflight caching.
CORSConfig DefaultCORSConfig();

// Sets the cross-origin headers on every response and answers OPTIONS requests with 200 and no
// body. Empty lists and a non-positive MaxAge take DefaultCORSConfig's values; AllowCredentials
// is taken as given. The header texts are prepared once, here.
http::Handler CORS(CORSConfig config);

}  // namespace trevask::middleware
