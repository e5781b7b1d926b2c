#pragma once

#include <cstdint>
#include <functional>

#include "common/core/duration.hpp"

// Timers below Context: the interface the Scheduler (tasks.hpp) implements, and the process's
// timers that end contexts at their deadlines.
namespace trevask {

// One-shot timers: After(delay, callback) and Cancel. Implemented by the Scheduler, and by
// fakes in tests.
class Timers {
 public:
    using TimerID = uint64_t;
    virtual ~Timers() = default;
    virtual TimerID After(Duration delay, std::function<void()> callback) = 0;
    // True when the timer was still waiting and will now never fire.
    virtual bool Cancel(TimerID id) = 0;
};

namespace detail {
// The timers that end contexts whose own deadline passes, so that waiters, children and
// callbacks learn of it without polling: one Scheduler on the real clock for the process, made
// at the first deadline, never destroyed (contexts may end during static destruction), and
// stopped and joined when the process exits. Defined with the Scheduler, in tasks.cpp.
Timers& DeadlineTimers();
}  // namespace detail

}  // namespace trevask
