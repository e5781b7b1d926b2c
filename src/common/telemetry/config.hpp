#pragma once

#include <map>
#include <string>

namespace trevask::telemetry {

// Metrics and tracing settings, from the telemetry section of the configuration.
struct Config {
    std::string ServiceName;
    std::string ServiceVersion;
    std::string Environment;
    bool MetricsEnabled = false;
    std::string MetricsPath;
    bool TracingEnabled = false;
    std::string OTLPEndpoint;
    bool TracingSecure = false;
    bool TracingConsole = false;
    std::map<std::string, std::string> ResourceAttributes;
};

}  // namespace trevask::telemetry
