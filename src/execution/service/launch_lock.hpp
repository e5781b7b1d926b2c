#pragma once

#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/result.hpp"

namespace trevask::execution::service {

// A held launch lock. Destroying it releases the lock.
class LaunchLease {
 public:
    virtual ~LaunchLease() = default;
};

// Lets one launch of a hosted server run at a time: in this process, or, with a shared
// implementation, across every replica of the service.
class LaunchLock {
 public:
    virtual ~LaunchLock() = default;

    // Takes the lock of one server's launch. A null lease when another launch of that server
    // holds it; an error when the lock itself cannot be asked.
    virtual Result<std::unique_ptr<LaunchLease>> TryAcquire(const Context& ctx,
                                                            const std::string& server_name) = 0;
};

// The lock of one process: launches in other processes are not seen.
std::shared_ptr<LaunchLock> NewInProcessLaunchLock();

}  // namespace trevask::execution::service
