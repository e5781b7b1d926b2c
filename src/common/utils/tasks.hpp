#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"

namespace trevask::utils {

// Runs short tasks, each on a thread of its own, and joins them all in Wait (or on
// destruction), so that nothing outlives its owner. Finished threads are reaped as new tasks
// start. Thread-safe.
class TaskGroup {
 public:
    TaskGroup() = default;
    ~TaskGroup() { Wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void Go(std::function<void()> task);
    // Joins every task, also those started while waiting.
    void Wait();
    // Tasks started and not yet joined.
    size_t Running() const;

 private:
    struct Task {
        std::thread thread;
        bool done = false;  // Guarded by mu_.
    };
    void reapLocked(std::list<Task>& finished);

    mutable std::mutex mu_;
    std::list<Task> tasks_;  // Guarded by mu_.
};

// An event loop for timers: runs each callback on its one thread once its delay has passed,
// unless it was cancelled first. Callbacks must be short; hand long work to a TaskGroup.
// Thread-safe; Stop (or destruction) drops what has not fired and joins the thread.
class Scheduler {
 public:
    using TimerID = uint64_t;

    Scheduler();
    ~Scheduler() { Stop(); }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    TimerID After(Duration delay, std::function<void()> callback);
    // True when the timer was still waiting and will now never fire.
    bool Cancel(TimerID id);
    void Stop();

 private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<SteadyTime, TimerID>, std::function<void()>> timers_;  // Guarded by mu_.
    std::map<TimerID, SteadyTime> due_;                                       // Guarded by mu_.
    TimerID next_id_ = 0;                                                     // Guarded by mu_.
    bool stopped_ = false;                                                    // Guarded by mu_.
    std::thread thread_;
};

}  // namespace trevask::utils
