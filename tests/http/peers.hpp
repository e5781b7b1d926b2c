#pragma once

// The tests' way into the HTTP client: what it keeps to itself.

#include <cstdint>

#include "common/http/client.hpp"

namespace trevask::http {

class ClientPeer {
 public:
    static uint64_t ConnectionsOpened(const Client& client) { return client.connectionsOpened(); }
};

}  // namespace trevask::http
