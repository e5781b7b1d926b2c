/*
 * Keeps a set of the server names being launched in this process. TryAcquire adds a name without
 * waiting for its holder and hands out a Lease, whose destructor removes the name again.
 */
#include "execution/service/launch_lock.hpp"

#include <mutex>
#include <set>

namespace trevask::execution::service {
namespace {

// Must be owned by a shared_ptr, as NewInProcessLaunchLock arranges, or shared_from_this throws.
class InProcessLaunchLock : public LaunchLock,
                            public std::enable_shared_from_this<InProcessLaunchLock> {
 public:
    Result<std::unique_ptr<LaunchLease>> TryAcquire(const Context&,
                                                    const std::string& server_name) override {
        std::lock_guard lock(mu_);
        // An insert that finds the name already there means a launch is running, which is a null
        // lease and not an error.
        if (!held_.insert(server_name).second) {
            return std::unique_ptr<LaunchLease>();
        }
        return std::unique_ptr<LaunchLease>(new Lease(shared_from_this(), server_name));
    }

 private:
    class Lease : public LaunchLease {
     public:
        Lease(std::shared_ptr<InProcessLaunchLock> owner, std::string server_name)
            : owner_(std::move(owner)), server_name_(std::move(server_name)) {}
        ~Lease() override { owner_->release(server_name_); }

     private:
        // Keeps the lock object alive until the last lease has released its name.
        std::shared_ptr<InProcessLaunchLock> owner_;
        std::string server_name_;
    };

    void release(const std::string& server_name) {
        std::lock_guard lock(mu_);
        held_.erase(server_name);
    }

    std::mutex mu_;
    std::set<std::string> held_;  // Guarded by mu_.
};

}  // namespace

std::shared_ptr<LaunchLock> NewInProcessLaunchLock() {
    return std::make_shared<InProcessLaunchLock>();
}

}  // namespace trevask::execution::service
