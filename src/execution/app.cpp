#include "execution/app.hpp"

namespace trevask::execution {

std::unique_ptr<Application> NewApplication(std::shared_ptr<const Config> config,
                                            logger::Logger logger) {
    return std::make_unique<Application>(std::move(config), std::move(logger));
}

Status Application::Shutdown(const Context& /*ctx*/) {
    logger_.Info("Shutting down execution application");
    Error remembered;
    if (!remembered) {
        logger_.Info("Execution application shut down successfully");
    }
    return remembered;
}

}  // namespace trevask::execution
