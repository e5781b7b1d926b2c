/*
 * Guards a server's launch with two locks taken in order: an in-process one, then a Consul key
 * held under this replica's session. TryAcquire puts both holds into one lease, and destroying
 * that lease gives back the key first and the in-process hold second. A successful result with a
 * null lease means the lock was not obtained, which callers must tell apart from an error.
 */
#include "execution/adapters/consul_launch_lock.hpp"

#include "common/http/api.hpp"

namespace trevask::execution::adapters {
namespace {

// How long a lease may take to give its key back once the launch is over.
constexpr Duration kReleaseLimit = std::chrono::seconds(5);

class ConsulLease final : public service::LaunchLease {
 public:
    ConsulLease(std::unique_ptr<service::LaunchLease> local, std::shared_ptr<consul::Client> client,
                std::string key, std::string session, logger::Logger log)
        : local_(std::move(local)),
          client_(std::move(client)),
          key_(std::move(key)),
          session_(std::move(session)),
          logger_(std::move(log)) {}

    // Releases under a background context, so the attempt is made even when the launch's own
    // context has ended. It may block its thread for up to kReleaseLimit, and a failure can only
    // be logged.
    ~ConsulLease() override {
        auto [ctx, cancel] = WithTimeout(Context::Background(), kReleaseLimit);
        ScopedCancel release(cancel);
        // A key that cannot be released now goes with the session at the latest.
        if (auto released = client_->ReleaseKey(ctx, key_, session_); !released) {
            logger_.Warn("Failed to release launch lock",
                         {{"key", key_}, {"error", released.error()}});
        }
        // local_ goes after the key: no launch of this process takes the key meanwhile.
    }

 private:
    // The destructor's body runs before members are destroyed, so this hold outlasts the release
    // call.
    std::unique_ptr<service::LaunchLease> local_;
    std::shared_ptr<consul::Client> client_;
    const std::string key_;
    // The session that took the key, kept because the provider may return a different one by the
    // time of release.
    const std::string session_;
    logger::Logger logger_;
};

class ConsulLaunchLock final : public service::LaunchLock {
 public:
    ConsulLaunchLock(std::shared_ptr<consul::Client> client, std::string key_prefix,
                     std::function<std::string()> session, logger::Logger log)
        : client_(std::move(client)),
          key_prefix_(std::move(key_prefix)),
          session_(std::move(session)),
          logger_(std::move(log)) {}

    Result<std::unique_ptr<service::LaunchLease>> TryAcquire(
        const Context& ctx, const std::string& server_name) override {
        auto key = LaunchLockKey(key_prefix_, server_name);
        if (!key) {
            return key.error();
        }
        const std::string session = session_();
        if (session.empty()) {
            return Error::New("cannot take the launch lock: this replica has no Consul session");
        }
        // Consul gives a key again to the session that holds it, so two launches of this
        // replica are kept apart here first.
        auto local = local_->TryAcquire(ctx, server_name);
        // An error or a null lease goes back as it is, without a call to Consul.
        if (!local || !*local) {
            return local;
        }
        auto acquired = client_->AcquireKey(ctx, *key, session, server_name);
        // On this return and the next, local is destroyed, and the in-process hold goes with it.
        if (!acquired) {
            return Wrap("failed to acquire launch lock", acquired.error());
        }
        if (!*acquired) {
            return std::unique_ptr<service::LaunchLease>();
        }
        return std::unique_ptr<service::LaunchLease>(std::make_unique<ConsulLease>(
            std::move(*local), client_, std::move(*key), session, logger_));
    }

 private:
    std::shared_ptr<consul::Client> client_;
    const std::string key_prefix_;
    const std::function<std::string()> session_;
    logger::Logger logger_;
    const std::shared_ptr<service::LaunchLock> local_ = service::NewInProcessLaunchLock();
};

}  // namespace

// Prefix "a/b" and segment "files" give "a/b/launch/files". The prefix is joined as given, so a
// trailing slash would be doubled.
Result<std::string> LaunchLockKey(const std::string& key_prefix, const std::string& server_name) {
    auto segment = http::PathSegment("server name", server_name);
    if (!segment) {
        return segment.error();
    }
    return key_prefix + "/launch/" + *segment;
}

// session is called on each attempt that has a valid key, so it must hold a callable; an empty
// string from it makes TryAcquire fail.
std::shared_ptr<service::LaunchLock> NewConsulLaunchLock(std::shared_ptr<consul::Client> client,
                                                         std::string key_prefix,
                                                         std::function<std::string()> session,
                                                         logger::Logger log) {
    return std::make_shared<ConsulLaunchLock>(std::move(client), std::move(key_prefix),
                                              std::move(session), std::move(log));
}

}  // namespace trevask::execution::adapters
