#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/consul/client.hpp"
#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/tasks.hpp"
#include "common/logger/logger.hpp"

namespace trevask::consul {

enum class Role { kFollower, kLeader };

std::string_view RoleName(Role role);

struct LeadershipSettings {
    // The leader key is "<key_prefix>/leader".
    std::string key_prefix;
    // Who the replica is, in its log records, and the name its session has in Consul.
    std::string replica_id;
    std::string session_name;
    Duration session_ttl = std::chrono::seconds(15);
    Duration lock_delay = std::chrono::seconds(1);
    // Between attempts while Consul fails, and before acquiring again a key whose lock delay
    // refused the last attempt.
    Duration retry_pause = std::chrono::milliseconds(500);
    // The wait of one blocking read of the leader key.
    Duration watch_wait = std::chrono::seconds(30);
    // What the pauses and the renewals follow.
    const Clock* clock = &SystemClock();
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
    Leadership(std::shared_ptr<Client> client, logger::Logger log, LeadershipSettings settings,
               LeadershipCallbacks callbacks);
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

 private:
    struct SessionState {
        std::string id;
        bool renewed = false;  // the last renewal (or the creation) succeeded
    };
    // Where the campaign stands between two of its steps.
    struct Campaign {
        bool acquire = true;   // the next step takes the key rather than watching it
        bool refused = false;  // the last attempt was refused
        uint64_t index = 0;    // the index of the last read of the key
    };

    std::string leaderKey() const { return settings_.key_prefix + "/leader"; }
    // Until ctx ends: holds a session, takes the key when it is free and watches it.
    void campaign(const Context& ctx);
    // Tries to take the key with session s; false when ctx ended or the attempt failed, after
    // the retry pause.
    bool acquireKey(const Context& ctx, const SessionState& s, Campaign& state);
    // One blocking read of the key, and the role it tells.
    void watchKey(const Context& ctx, const SessionState& s, Campaign& state);
    // The read of the key, ended early by wake(); woken tells whether it was.
    Result<consul::KVRead> readKey(const Context& ctx, const SessionState& s, uint64_t index,
                                   bool& woken);
    // The role that the key's holder gives, and whether to take the key next.
    void followHolder(const Context& ctx, const SessionState& s, const consul::KVRead& read,
                      Campaign& state);
    // The pause between attempts, on the settings' clock, or until ctx ends.
    void pause(const Context& ctx) const;
    void renewLoop(const Context& ctx);
    bool ensureSession(const Context& ctx);
    // A change to leader happens only while session_id is the live session.
    void setRole(Role role, const std::string& session_id, std::string_view reason);
    // Ends the blocking read in progress, so that the campaign looks at the session again.
    void wake();
    SessionState session() const;

    std::shared_ptr<Client> client_;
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

}  // namespace trevask::consul
