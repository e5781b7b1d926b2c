#pragma once

#include <functional>
#include <string_view>

#include "common/core/context.hpp"
#include "common/core/result.hpp"

namespace trevask::execution::service {

// The endpoint URL ("http://host:port") of a registered instance by its Nomad job ID, or empty;
// it answers as of the moment it was made, and the text stays valid as long as it does.
using EndpointLookup = std::function<std::string_view(std::string_view job_id)>;

// Where the instances of MCP servers answer, as their Consul services say. Implementations are
// thread-safe and may block on Consul.
class ServiceEndpoints {
 public:
    virtual ~ServiceEndpoints() = default;
    virtual Result<EndpointLookup> ByJobID(const Context& ctx) = 0;
};

}  // namespace trevask::execution::service
