#pragma once

#include <memory>
#include <string>

#include "common/config/store.hpp"
#include "common/logger/logger.hpp"

namespace trevask::config {

// Builds a service's layered store: the user's file (or, failing that, the example file
// "docker/<service>.example.yaml"), then the MCP_ environment over it. Reports what it uses
// through the given logger.
class ServiceConfigLoader {
 public:
    ServiceConfigLoader(std::string service_name, logger::Logger log)
        : service_name_(std::move(service_name)), logger_(std::move(log)) {}

    Result<std::shared_ptr<Config>> Load(const std::string& user_path) const;

 private:
    std::string service_name_;
    logger::Logger logger_;
};

inline ServiceConfigLoader NewConfigLoader(std::string service_name, logger::Logger log) {
    return ServiceConfigLoader(std::move(service_name), std::move(log));
}

}  // namespace trevask::config
