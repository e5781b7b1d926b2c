#pragma once

#include <string>

#include "common/core/duration.hpp"

namespace trevask::vault {

struct SecretEngineConfig {
    std::string Type;
    int Version = 0;
    std::string Path;
};

// Vault client settings, from the vault section of the configuration.
struct Config {
    std::string Address;
    std::string Namespace;
    Duration Timeout{};
    int MaxRetries = 0;
    bool TLSInsecure = false;
    std::string JWTRole;
    SecretEngineConfig SecretEngine;
    // Sent as X-Vault-Token when not empty. A credential: never logged, printed or written into
    // an event or a job.
    std::string Token;
};

}  // namespace trevask::vault
