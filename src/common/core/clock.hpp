#pragma once

#include <mutex>

#include "common/core/time.hpp"

namespace trevask {

// The source of "now" for logic that compares wall-clock times (expiry of cached keys, the age
// of processed events, the age of stale jobs). Tests substitute a ManualClock.
class Clock {
 public:
    virtual ~Clock() = default;
    virtual Time Now() const = 0;
};

// The real wall clock, in UTC. Shared by everything; lives for the whole process.
const Clock& SystemClock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
    explicit ManualClock(Time start = Time::FromUnix(1'700'000'000)) : now_(start) {}

    Time Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void Set(Time t) {
        std::lock_guard lock(mu_);
        now_ = t;
    }
    void Advance(Duration d) {
        std::lock_guard lock(mu_);
        now_ = now_.Add(d);
    }

 private:
    mutable std::mutex mu_;
    Time now_;  // Guarded by mu_.
};

}  // namespace trevask
