/*
 * Answers with a constant, touching neither the request nor shared state.
 */
#include "execution/handler/health.hpp"

namespace trevask::execution::handler {

void HealthHandler(http::RequestContext& c) {
    c.String(200, "OK");
}

}  // namespace trevask::execution::handler
