#pragma once

#include <string>
#include <vector>

#include "common/core/duration.hpp"

namespace trevask::auth {

// The identity provider settings, from the auth section of the configuration.
struct IDP {
    std::string Name;
    std::string Issuer;  // must equal a token's "iss" byte for byte; base of the key set URL
    std::vector<std::string> Audience;
    Duration CacheTTL{};
    // After a key set download, a key ID it did not bring fails at once for this long; zero
    // means 10 s.
    Duration KeyRefreshInterval{};
    // How long one download of the key set may take; zero means 5 s.
    Duration KeyDownloadTimeout{};
    std::string ServerURL;
    std::string ClientID;
    std::string ClientSecret;  // never logged
    bool IsDebug = false;
};

}  // namespace trevask::auth
