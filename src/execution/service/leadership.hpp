#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/consul/client.hpp"
#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/tasks.hpp"
#include "common/logger/logger.hpp"

namespace trevask::execution::service {

enum class Role { kFollower, kLeader };

std::string_view RoleName(Role role);

struct LeadershipSettings {
    std::string key_prefix = "trevask/execution";
    std::string replica_id;
    Duration session_ttl = std::chrono::seconds(15);
    Duration lock_delay = std::chrono::seconds(1);
    // Between attempts while Consul fails, and before acquiring again a key whose lock delay
    // refused the last attempt.
    Duration retry_pause = std::chrono::milliseconds(500);
    // The wait of one blocking read of the leader key.
    Duration watch_wait = std::chrono::seconds(30);
};

// What a change of role switches: called on the leadership's own threads, one at a time, never
// while a Consul call is in progress. on_demoted returns once the singleton work has stopped.
struct LeadershipCallbacks {
    std::function<void()> on_elected;
    std::function<void()> on_demoted;
    std::function<void(Role)> on_role_changed;  // after either of the two; for metrics
};

// Elects one replica of the service through Consul: each replica holds a session (renewed at a
// third of its TTL) and tries to hold the key "<prefix>/leader" with it, watching the key with
// blocking queries. The holder is the leader. A replica that cannot renew its session, or sees
// the key held by another session, stops being leader at once. StepDown demotes and releases
// the key, so another replica takes over without waiting for the TTL; Stop then destroys the
// session.
// Thread-safe; two threads of its own while running.
class Leadership {
 public:
    Leadership(std::shared_ptr<consul::Client> client, logger::Logger log,
               LeadershipSettings settings, LeadershipCallbacks callbacks);
    ~Leadership();
    Leadership(const Leadership&) = delete;
    Leadership& operator=(const Leadership&) = delete;

    void Start();
    // Leaves the election: demotes and gives the leader key back within ctx. The session lives
    // on (the launch locks of work in progress hold it) until Stop. Later calls do nothing.
    void StepDown(const Context& ctx);
    // Steps down if not done yet, then destroys the session within ctx. Later calls do nothing.
    void Stop(const Context& ctx);

    Role CurrentRole() const;
    // True while the replica holds a session it could renew the last time it tried.
    bool HasSession() const;
    // The session's ID; empty without one.
    std::string SessionID() const;
    std::string LeaderKey() const { return settings_.key_prefix + "/leader"; }
    const LeadershipSettings& Settings() const { return settings_; }

 private:
    struct SessionState {
        std::string id;
        bool renewed = false;  // the last renewal (or the creation) succeeded
    };

    void campaign(const Context& ctx);
    void renewLoop(const Context& ctx);
    bool ensureSession(const Context& ctx);
    // A change to leader happens only while session_id is the live session.
    void setRole(Role role, const std::string& session_id, std::string_view reason);
    // Ends the blocking read in progress, so that the campaign looks at the session again.
    void wake();
    SessionState session() const;

    std::shared_ptr<consul::Client> client_;
    logger::Logger logger_;
    const LeadershipSettings settings_;
    const LeadershipCallbacks callbacks_;

    mutable std::mutex mu_;
    SessionState session_;         // Guarded by mu_.
    CancelFunc wake_;              // Guarded by mu_.
    bool stepped_down_ = false;    // Guarded by mu_.
    bool stopped_ = false;         // Guarded by mu_.
    Role role_ = Role::kFollower;  // Guarded by mu_; written under role_mu_ as well.

    // Serialises changes of role and their callbacks; taken before mu_.
    std::mutex role_mu_;
    LoopThread campaign_{"leader-campaign"};
    LoopThread renew_{"session-renew"};
};

}  // namespace trevask::execution::service
