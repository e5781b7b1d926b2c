#pragma once

#include "common/http/router.hpp"

namespace trevask::execution::handler {

// GET /health: 200 "OK" as plain text. It says that the process serves HTTP, not that Nomad,
// Consul or Redis answer, so it consults nothing and never blocks.
void HealthHandler(http::RequestContext& c);

}  // namespace trevask::execution::handler
