/*
 * Supplies wall and monotonic time, either from the system clocks or from a clock moved by hand. A
 * manual move changes both times under mu_, releases it, then runs copies of the registered
 * watchers so that waiting timers look again. notify_mu_ is held across those calls and is taken
 * before mu_ wherever both are needed.
 */
#include "common/core/clock.hpp"

#include <vector>

namespace trevask {
namespace {

class RealClock final : public Clock {
 public:
    Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
    std::chrono::steady_clock::time_point Monotonic() const override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace

uint64_t Clock::Watch(std::function<void()> /*fn*/) const {
    return 0;
}

void Clock::Unwatch(uint64_t /*id*/) const {}

const Clock& SystemClock() {
    static const RealClock clock;
    return clock;
}

ManualClock::ManualClock(Time start) : now_(start), mono_(std::chrono::steady_clock::now()) {}

Time ManualClock::Now() const {
    std::lock_guard lock(mu_);
    return now_;
}

std::chrono::steady_clock::time_point ManualClock::Monotonic() const {
    std::lock_guard lock(mu_);
    return mono_;
}

uint64_t ManualClock::Watch(std::function<void()> fn) const {
    std::lock_guard lock(mu_);
    // Ids start at 1, which leaves 0 to mean that nothing was registered.
    uint64_t id = ++next_watch_;
    watchers_.emplace(id, std::move(fn));
    return id;
}

void ManualClock::Unwatch(uint64_t id) const {
    // This mutex is not recursive, so a watcher must not call Unwatch, Set or Advance itself.
    std::lock_guard calls(notify_mu_);
    std::lock_guard lock(mu_);
    watchers_.erase(id);
}

void ManualClock::Set(Time t) {
    {
        std::lock_guard lock(mu_);
        if (Duration forward = t.Sub(now_); forward > Duration::zero()) {
            mono_ += forward;
        }
        now_ = t;
    }
    notify();
}

size_t ManualClock::Watchers() const {
    std::lock_guard lock(mu_);
    return watchers_.size();
}

void ManualClock::Advance(Duration d) {
    {
        std::lock_guard lock(mu_);
        now_ = now_.Add(d);
        if (d > Duration::zero()) {
            mono_ += d;
        }
    }
    notify();
}

void ManualClock::notify() const {
    std::lock_guard calls(notify_mu_);
    // Running copies with mu_ released lets a watcher call Now, Monotonic or Watch.
    std::vector<std::function<void()>> watchers;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, fn] : watchers_) {
            watchers.push_back(fn);
        }
    }
    for (const auto& fn : watchers) {
        fn();
    }
}

}  // namespace trevask
