#pragma once

#include <memory>

#include "common/core/context.hpp"
#include "common/logger/logger.hpp"
#include "execution/config/config.hpp"

namespace trevask::execution {

// Owns every long-lived component of the process, fixes the order in which they start and
// stop, and nothing else. Built and used on the main thread only.
class Application {
public:
    Application(std::shared_ptr<const Config> config, logger::Logger logger)
        : config_(std::move(config)), logger_(std::move(logger)) {}

    // Stops the components within the context's deadline; the last error that mattered is
    // returned.
    Status Shutdown(const Context& ctx);

    const Config& GetConfig() const { return *config_; }
    const logger::Logger& Logger() const { return logger_; }

private:
    std::shared_ptr<const Config> config_;
    logger::Logger logger_;
};

std::unique_ptr<Application> NewApplication(std::shared_ptr<const Config> config,
                                            logger::Logger logger);

}  // namespace trevask::execution
