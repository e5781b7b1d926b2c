/*
 * Decides whether this replica is the leader by holding a Consul key locked with a session. The
 * campaign loop creates the session, tries to lock the key and then follows its holder with
 * blocking reads, while the renewal loop keeps the session alive and marks or drops it when that
 * fails. The loops share session_ and wake_ under mu_, and role changes from either go through
 * setRole, which takes role_mu_ before mu_. Shutdown runs in two halves: StepDown gives up the
 * role and the key, then Stop ends the renewal and the session.
 */
#include "common/consul/leadership.hpp"

namespace trevask::consul {

std::string_view RoleName(Role role) {
    return role == Role::kLeader ? "leader" : "follower";
}

Leadership::Leadership(std::shared_ptr<Client> client, logger::Logger log,
                       LeadershipSettings settings, LeadershipCallbacks callbacks)
    : client_(std::move(client)),
      logger_(std::move(log)),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)) {}

// Hands Stop a context that has already ended, so the loops are stopped without waiting on Consul.
// An owner that wants the key released and the session destroyed calls Stop with a live context
// beforehand.
Leadership::~Leadership() {
    auto [ended, cancel] = WithCancel(Context::Background());
    cancel();
    Stop(ended);
}

void Leadership::Start() {
    {
        std::lock_guard lock(mu_);
        // A replica that has stepped down does not campaign again.
        if (stepped_down_) {
            return;
        }
    }
    renew_.Start([this](const Context& ctx) { renewLoop(ctx); });
    campaign_.Start([this](const Context& ctx) { campaign(ctx); });
}

// The order matters. The campaign ends first so that it does not take the key again, and the role
// is dropped before the release, so on_demoted has returned before another replica can get the
// key. The renewal goes on until Stop.
void Leadership::StepDown(const Context& ctx) {
    {
        std::lock_guard lock(mu_);
        if (stepped_down_) {
            return;
        }
        // Set under the lock, so that of several callers one does the work; the others return at
        // once, possibly before it is done.
        stepped_down_ = true;
    }
    campaign_.Stop();
    setRole(Role::kFollower, "", "replica stopping");
    SessionState s = session();
    if (s.id.empty()) {
        return;
    }
    // Released rather than left to the session's end: a key given back this way carries no lock
    // delay, so another replica takes it at once.
    if (auto released = client_->ReleaseKey(ctx, leaderKey(), s.id); !released) {
        logger_.Warn("Failed to release the leader key", {{"error", released.error()}});
    }
}

void Leadership::Stop(const Context& ctx) {
    StepDown(ctx);
    {
        std::lock_guard lock(mu_);
        // A flag of its own, so that Stop still does its half after an earlier StepDown.
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    // Ended before the session is destroyed, or a renewal could find the session gone and report
    // it as expired.
    renew_.Stop();
    SessionState s = session();
    if (s.id.empty()) {
        return;
    }
    if (Status destroyed = client_->DestroySession(ctx, s.id); !destroyed) {
        logger_.Warn("Failed to destroy Consul session",
                     {{"session_id", s.id}, {"error", destroyed.error()}});
    } else {
        logger_.Info("Consul session destroyed", {{"session_id", s.id}});
    }
    // Forgotten even when the call failed: nobody renews the session any more, so it runs out with
    // its TTL.
    std::lock_guard lock(mu_);
    session_ = {};
}

Role Leadership::CurrentRole() const {
    std::lock_guard lock(mu_);
    return role_;
}

// A session whose last renewal failed does not count, although SessionID still returns its ID.
bool Leadership::HasSession() const {
    std::lock_guard lock(mu_);
    return !session_.id.empty() && session_.renewed;
}

std::string Leadership::SessionID() const {
    std::lock_guard lock(mu_);
    return session_.id;
}

// Returns a copy so that requests to Consul run without mu_. The copy can be outdated by the time
// an answer arrives, which is why results are applied only after comparing IDs.
Leadership::SessionState Leadership::session() const {
    std::lock_guard lock(mu_);
    return session_;
}

// Cuts short a blocking read of the key, so that the campaign notices a changed session now and
// not after watch_wait. Takes mu_, so callers must have released it.
void Leadership::wake() {
    std::lock_guard lock(mu_);
    wake_();  // nothing between two reads
}

// role_mu_ stays locked through the callbacks, so changes from the two loops are reported one at a
// time and in order. mu_ is released before them, so a callback may ask for CurrentRole, but it
// must not lead back into setRole.
void Leadership::setRole(Role role, const std::string& session_id, std::string_view reason) {
    std::lock_guard change(role_mu_);
    Role previous;
    {
        std::lock_guard lock(mu_);
        // Both loops name the role again on each round; only a real change is logged and reported.
        if (role_ == role) {
            return;
        }
        // The session may have been lost, or the replica stopped, since the key was acquired.
        if (role == Role::kLeader && (stopped_ || !session_.renewed || session_.id != session_id)) {
            return;
        }
        previous = role_;
        role_ = role;
    }
    logger_.Info("Replica role changed", {{"replica_id", settings_.replica_id},
                                          {"role", RoleName(role)},
                                          {"previous_role", RoleName(previous)},
                                          {"reason", reason}});
    const auto& switched = role == Role::kLeader ? callbacks_.on_elected : callbacks_.on_demoted;
    if (switched) {
        switched();
    }
    if (callbacks_.on_role_changed) {
        callbacks_.on_role_changed(role);
    }
}

// Called from the campaign loop alone, so no second session is created while mu_ is free during
// the request. True only means that a session exists; the campaign checks separately whether it is
// renewed.
bool Leadership::ensureSession(const Context& ctx) {
    {
        std::lock_guard lock(mu_);
        if (!session_.id.empty()) {
            return true;
        }
    }
    auto id = client_->CreateSession(ctx, {.Name = settings_.session_name,
                                           .TTL = settings_.session_ttl,
                                           .Behavior = "release",
                                           .LockDelay = settings_.lock_delay});
    if (!id) {
        // A failure caused by stopping is expected and not logged.
        if (!ctx.Done()) {
            logger_.Warn("Failed to create Consul session", {{"error", id.error()}});
        }
        return false;
    }
    {
        std::lock_guard lock(mu_);
        session_ = {.id = *id, .renewed = true};
    }
    logger_.Info("Consul session created", {{"session_id", *id},
                                            {"replica_id", settings_.replica_id},
                                            {"ttl", settings_.session_ttl}});
    return true;
}

void Leadership::pause(const Context& ctx) const {
    SleepFor(ctx, *settings_.clock, settings_.retry_pause);
}

void Leadership::campaign(const Context& ctx) {
    Campaign state;
    while (!ctx.Done()) {
        if (!ensureSession(ctx)) {
            pause(ctx);
            continue;
        }
        SessionState s = session();
        if (!s.renewed) {
            // The renewal loop brings the session back, or drops it so that a new one is made.
            setRole(Role::kFollower, "", "session could not be renewed");
            // The role was given up, so once the session is back the key is locked anew rather
            // than presumed held.
            state.acquire = true;
            pause(ctx);
            continue;
        }
        if (state.acquire && !acquireKey(ctx, s, state)) {
            continue;
        }
        watchKey(ctx, s, state);
    }
}

bool Leadership::acquireKey(const Context& ctx, const SessionState& s, Campaign& state) {
    auto got = client_->AcquireKey(ctx, leaderKey(), s.id, settings_.replica_id);
    // Stopping makes the answer irrelevant: if the key was taken after all, StepDown releases it.
    if (ctx.Done()) {
        return false;
    }
    if (!got) {
        logger_.Warn("Failed to acquire the leader key", {{"error", got.error()}});
        setRole(Role::kFollower, "", "leader key could not be acquired");
        pause(ctx);
        return false;
    }
    if (*got) {
        setRole(Role::kLeader, s.id, "leader key acquired");
    }
    // The refusal is remembered for followHolder. Index 0 makes the next read answer at once and
    // show who holds the key now.
    state.refused = !*got;
    state.acquire = false;
    state.index = 0;
    return true;
}

void Leadership::watchKey(const Context& ctx, const SessionState& s, Campaign& state) {
    bool woken = false;
    auto read = readKey(ctx, s, state.index, woken);
    if (ctx.Done()) {
        return;
    }
    if (!read) {
        state.acquire = true;
        // The read was cut short by wake, not by a fault, so the next round looks at the session
        // without a warning or a pause.
        if (woken) {
            return;
        }
        // Whether the key is still ours cannot be told: the singleton work stops until it can.
        logger_.Warn("Failed to read the leader key", {{"error", read.error()}});
        setRole(Role::kFollower, "", "leader key could not be read");
        pause(ctx);
        return;
    }
    followHolder(ctx, s, *read, state);
}

Result<consul::KVRead> Leadership::readKey(const Context& ctx, const SessionState& s,
                                           uint64_t index, bool& woken) {
    auto [watch_ctx, cancel] = WithCancel(ctx);
    {
        std::lock_guard lock(mu_);
        // Setting wake_ and checking the session under one lock leaves no gap: an earlier change
        // is seen here, a later one finds wake_ in place.
        wake_ = cancel;
        if (session_.id != s.id || !session_.renewed) {
            cancel();
        }
    }
    auto read = client_->GetKey(watch_ctx, leaderKey(),
                                {.WaitIndex = index, .WaitTime = settings_.watch_wait});
    {
        std::lock_guard lock(mu_);
        wake_ = CancelFunc();
    }
    // Must be asked before the cancel below, after which it would be true in any case.
    woken = watch_ctx.Done();
    cancel();
    return read;
}

// For example, with index 40 an answer of 42 gives 42 and an answer of 12 gives 0; at index 0 an
// answer of 0 gives 1.
void Leadership::followHolder(const Context& ctx, const SessionState& s, const consul::KVRead& read,
                              Campaign& state) {
    const uint64_t next = read.Meta.LastIndex;
    // An index that goes backwards starts over with a read that does not block; one of 0
    // would never block again.
    state.index = next < state.index ? 0 : std::max<uint64_t>(next, 1);
    const std::string holder = read.Pair ? read.Pair->Session : "";
    if (holder == s.id) {
        setRole(Role::kLeader, s.id, "leader key held");
        return;
    }
    if (!holder.empty()) {
        setRole(Role::kFollower, "", "leader key held by another replica");
        return;
    }
    setRole(Role::kFollower, "", "leader key released");
    // Without a refusal just before, the key is tried again at once.
    if (state.refused) {
        // The lock delay of a released key still runs.
        pause(ctx);
    }
    state.acquire = true;
}

void Leadership::renewLoop(const Context& ctx) {
    for (;;) {
        SessionState s = session();
        // With a TTL of 15 s a renewal goes out about every 5 s, which leaves time for retries
        // when one fails.
        if (!SleepFor(ctx, *settings_.clock,
                      s.renewed ? settings_.session_ttl / 3 : settings_.retry_pause)) {
            return;
        }
        // Read again, as the session may have been created during the sleep.
        s = session();
        if (s.id.empty()) {
            continue;
        }
        auto alive = client_->RenewSession(ctx, s.id);
        if (ctx.Done()) {
            return;
        }
        if (alive && *alive) {
            bool recovered = false;
            {
                std::lock_guard lock(mu_);
                if (session_.id == s.id && !session_.renewed) {
                    session_.renewed = recovered = true;
                }
            }
            if (recovered) {
                logger_.Info("Consul session renewed again", {{"session_id", s.id}});
                wake();
            }
            continue;
        }
        if (alive) {
            logger_.Warn("Consul session expired", {{"session_id", s.id}});
            {
                // Cleared before the role is dropped, so that a late setRole to leader with the
                // old ID is refused. The campaign then creates a new session.
                std::lock_guard lock(mu_);
                if (session_.id == s.id) {
                    session_ = {};
                }
            }
            setRole(Role::kFollower, "", "session expired");
            wake();
            continue;
        }
        // The session may still live in Consul, so its ID is kept and a later renewal can recover
        // it. The old flag limits the warning to the first failure in a row.
        bool was_renewed = false;
        {
            std::lock_guard lock(mu_);
            if (session_.id == s.id) {
                was_renewed = session_.renewed;
                session_.renewed = false;
            }
        }
        if (was_renewed) {
            logger_.Warn("Failed to renew Consul session",
                         {{"session_id", s.id}, {"error", alive.error()}});
        }
        setRole(Role::kFollower, "", "session could not be renewed");
        wake();
    }
}

}  // namespace trevask::consul
