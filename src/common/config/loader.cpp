/*
 * Assembles the configuration store of one service from at most one YAML file and the environment.
 * Load first chooses the file, then registers the environment, and only then has the store read
 * its sources. Problems with finding or opening a file are logged and passed over, so a service
 * can start on environment variables alone; a failure of the store's own load is returned to the
 * caller.
 */
#include "common/config/loader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/config/sources.hpp"

namespace trevask::config {
namespace {

Status statPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Any stat failure counts, a denied permission as much as a missing file; errno is read
        // before another call can change it.
        return Error::New(fmt::format("stat {}: {}", path, std::strerror(errno)));
    }
    return Ok();
}

}  // namespace

Result<std::shared_ptr<Config>> ServiceConfigLoader::Load(const std::string& user_path) const {
    auto store = std::make_shared<LayeredConfig>();
    const std::string& service = service_name_;

    // Stays false when no path was given, or when the file could not be found or opened; each of
    // these leads to the example file. Once the user's file is registered, the example is not
    // consulted, so it does not fill in settings the user left out.
    bool registered = false;
    if (!user_path.empty()) {
        if (auto found = statPath(user_path); !found) {
            logger_.Warn("User config file not found, falling back to example",
                         {{"service", service}, {"file", user_path}, {"error", found.error()}});
        } else if (auto source = NewFileSource(user_path); !source) {
            logger_.Warn("Failed to load user config file",
                         {{"service", service}, {"file", user_path}, {"error", source.error()}});
        } else {
            store->RegisterSource(*source);
            registered = true;
            logger_.Info("Using user configuration file",
                         {{"service", service}, {"file", user_path}});
        }
    }

    if (!registered) {
        // A relative path, so it depends on the working directory of the process.
        std::string example = fmt::format("docker/{}.example.yaml", service);
        if (auto found = statPath(example); !found) {
            logger_.Warn("Example config file not found",
                         {{"service", service}, {"file", example}, {"error", found.error()}});
        } else if (auto source = NewFileSource(example); !source) {
            logger_.Warn("Failed to load example config file",
                         {{"service", service}, {"file", example}, {"error", source.error()}});
        } else {
            store->RegisterSource(*source);
            logger_.Info("Using example configuration as default",
                         {{"service", service}, {"file", example}});
        }
    }

    // Must come after the file, because the environment is meant to override it.
    store->RegisterSource(NewEnvSource("MCP_", "_"));
    logger_.Debug("Registered environment variable source",
                  {{"service", service}, {"prefix", "MCP_"}});

    if (auto loaded = store->Load(); !loaded) {
        return Errorf("failed to load configuration for {}: {}", service, loaded.error());
    }
    logger_.Info("Configuration loaded successfully", {{"service", service}});
    return std::shared_ptr<Config>(store);
}

}  // namespace trevask::config
