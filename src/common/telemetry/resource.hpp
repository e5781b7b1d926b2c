#pragma once

#include <map>
#include <string>

#include "common/core/result.hpp"
#include "common/telemetry/tracing.hpp"

namespace trevask::telemetry {

struct ResourceSettings {
    std::string service_name;
    std::string service_version;
    std::string environment;
    std::map<std::string, std::string> attributes;
};

// The attributes describing this process, from these sources in order, a later one replacing an
// earlier one's value: the service's own (service.name, service.version,
// deployment.environment, then the configured attributes), OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME, the host, the operating system, the process, the tracing library. A source
// that cannot be read fails the whole resource.
Result<Attributes> BuildResource(const ResourceSettings& settings);

}  // namespace trevask::telemetry
