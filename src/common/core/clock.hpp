#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "common/core/time.hpp"

namespace trevask {

// The source of "now" for logic that compares wall-clock times (expiry of cached keys, the age
// of processed events, the age of stale jobs) and of the monotonic time that timers run on
// (aggregation windows). Tests substitute a ManualClock.
class Clock {
 public:
    virtual ~Clock() = default;
    virtual Time Now() const = 0;
    // Monotonic time for timers; never goes back.
    virtual std::chrono::steady_clock::time_point Monotonic() const = 0;

    // Registers fn to run whenever the clock moves other than with the passage of time (a test
    // advancing a ManualClock), so that a timer waiting on it looks again. The real clock never
    // calls it. Returns an id for Unwatch; 0 when the clock never moves that way.
    virtual uint64_t Watch(std::function<void()> fn) const;
    // Unregisters; waits for a call of fn in progress, so fn's captures may go afterwards.
    virtual void Unwatch(uint64_t id) const;
};

// The real wall clock, in UTC. Shared by everything; lives for the whole process.
const Clock& SystemClock();

// A clock that moves only when told to. Its monotonic time starts at the real one and moves
// with Advance (and with Set, forward only). Thread-safe.
class ManualClock final : public Clock {
 public:
    explicit ManualClock(Time start = Time::FromUnix(1'700'000'000));

    Time Now() const override;
    std::chrono::steady_clock::time_point Monotonic() const override;
    uint64_t Watch(std::function<void()> fn) const override;
    void Unwatch(uint64_t id) const override;

    void Set(Time t);
    void Advance(Duration d);
    // How many waits watch the clock now: a test advances it once a wait has begun.
    size_t Watchers() const;

 private:
    void notify() const;

    mutable std::mutex mu_;
    Time now_;                                                    // Guarded by mu_.
    std::chrono::steady_clock::time_point mono_;                  // Guarded by mu_.
    mutable std::map<uint64_t, std::function<void()>> watchers_;  // Guarded by mu_.
    mutable uint64_t next_watch_ = 0;                             // Guarded by mu_.
    // Held while watchers run, so that Unwatch can wait for a call in progress.
    mutable std::mutex notify_mu_;
};

}  // namespace trevask
