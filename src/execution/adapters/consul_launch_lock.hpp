#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/consul/client.hpp"
#include "common/logger/logger.hpp"
#include "execution/service/launch_lock.hpp"

namespace trevask::execution::adapters {

// The launch lock shared by every replica: the Consul key "<prefix>/launch/<server name>",
// acquired with this replica's session for the duration of the check-and-launch and released
// when the lease goes. A replica that dies leaves its keys to its session's TTL. session gives
// the replica's current session ID, empty while it has none (the lock cannot be asked then).
// Thread-safe; TryAcquire and the lease's release block on Consul.
std::shared_ptr<service::LaunchLock> NewConsulLaunchLock(std::shared_ptr<consul::Client> client,
                                                         std::string key_prefix,
                                                         std::function<std::string()> session,
                                                         logger::Logger log);

// The key of one server's launch lock; the server name is one percent-encoded key segment.
Result<std::string> LaunchLockKey(const std::string& key_prefix, const std::string& server_name);

}  // namespace trevask::execution::adapters
