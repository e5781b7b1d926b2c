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
};

}  // namespace trevask::vault
