#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/timers.hpp"

namespace trevask {

// The cores this process may run on: its affinity, which a cpuset (a container's, a job's)
// narrows, else every core of the machine. At least 1.
int UsableCores();

// --- tasks that fail ---

// Where an exception that escapes a thread's task goes: the task's name and the exception's
// text. Set once at start-up by the process, which logs and counts it; while none is set, a
// line goes to standard error. The reporter must not block and may run on any thread.
using TaskFailureReporter = std::function<void(std::string_view task, std::string_view what)>;
void SetTaskFailureReporter(TaskFailureReporter reporter);
// Hands a failure of task to the reporter; never throws.
void ReportTaskFailure(std::string_view task, std::string_view what) noexcept;

// Names the calling thread for ps, top -H and a profiler; the kernel keeps the first 15 bytes.
void NameThisThread(std::string_view name) noexcept;

// Runs fn and reports whatever escapes it as a failure of task, so that no exception ends the
// process from a thread's entry. True when fn returned normally.
template <class F>
bool RunGuarded(std::string_view task, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return true;
    } catch (const std::exception& e) {
        ReportTaskFailure(task, e.what());
    } catch (...) {
        ReportTaskFailure(task, "unknown exception");
    }
    return false;
}

// Waits for d on clock's monotonic time, or until ctx ends; false when ctx ended first. With a
// ManualClock the wait ends when the test advances the clock past it.
bool SleepFor(const Context& ctx, const Clock& clock, Duration d);

// How long a loop that failed waits before it runs again.
inline constexpr Duration kLoopRestartBackoff = std::chrono::seconds(1);

// Runs one long-lived loop on a thread of its own. The loop receives a Context that ends when
// Stop (or RequestStop) is called or the LoopThread is destroyed; it returns once that context
// has ended. A loop that throws is reported as a failure of the task `name` and runs again
// after the back-off. Stop and the destructor join the thread. Starting a running loop,
// stopping a stopped one, and stopping before starting do nothing; a stopped loop may be
// started again. Thread-safe.
class LoopThread {
 public:
    using Loop = std::function<void(const Context& ctx)>;

    explicit LoopThread(std::string name, Duration restart_backoff = kLoopRestartBackoff)
        : name_(std::move(name)), restart_backoff_(restart_backoff) {}
    // Stops and joins; destroyed by its own loop, it lets the thread end on its own.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Starts loop on a new thread; false (and loop dropped) when a loop already runs.
    bool Start(Loop loop);
    // Ends the loop's context without waiting for the loop to return.
    void RequestStop();
    // Ends the loop's context and joins the thread. Called from the loop itself, it only
    // requests the stop: a thread cannot join itself.
    void Stop();

    // True from Start until Stop.
    bool Running() const;
    // True on the loop's own thread.
    bool OnLoopThread() const;

 private:
    const std::string name_;
    const Duration restart_backoff_;
    mutable std::mutex mu_;
    std::jthread thread_;  // Guarded by mu_.
    // Serialises joining, so that a second Stop returns only once the thread has ended.
    std::mutex join_mu_;
};

// Runs short tasks, each on a thread of its own, and joins them in Wait (or on destruction), so
// that nothing outlives its owner. A thread whose task has ended is joined by the next one to
// end, or by the next start or Wait, so that after a burst of tasks no more than one finished
// thread keeps its stack. Once closed, the group refuses new tasks (Go) or runs them on the
// caller's thread (GoOrRun). A task that throws ends, reported as a failure of its name.
// Thread-safe.
class TaskGroup {
 public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts task on a thread of its own; false, with the task not run, once the group is closed.
    bool Go(std::string_view name, std::function<void()> task);
    // Starts task on a thread of its own, or runs it here once the group is closed.
    void GoOrRun(std::string_view name, std::function<void()> task);
    // Refuses tasks from now on; the running ones go on.
    void Close();
    // Joins every task, also those started while waiting. A task that waits for its own group
    // is not joined by itself.
    void Wait();
    // Tasks started whose threads nobody has joined yet.
    size_t Running() const;

 private:
    struct Task;
    struct Finished;
    // Starts task and takes it, or leaves it with the caller when the group is closed.
    bool tryGo(std::string_view name, std::function<void()>& task);
    void reapLocked(std::list<std::shared_ptr<Task>>& finished);

    mutable std::mutex mu_;
    std::list<std::shared_ptr<Task>> tasks_;  // Guarded by mu_.
    bool closed_ = false;                     // Guarded by mu_.
    // Where ended tasks wait for another to join them; the threads hold it too, since the group
    // may be gone when their task has run.
    std::shared_ptr<Finished> finished_;
};

// An event loop for timers on the monotonic time of a clock: runs each callback on its one
// thread once its delay has passed, unless it was cancelled first. With a ManualClock the
// timers fire when the test advances the clock. Callbacks must be short; hand long work to a
// TaskGroup. Thread-safe; Stop (or destruction) drops what has not fired and joins the thread.
// Timers set after Stop never fire.
class Scheduler final : public Timers {
 public:
    explicit Scheduler(const Clock& clock = SystemClock());
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    TimerID After(Duration delay, std::function<void()> callback) override;
    bool Cancel(TimerID id) override;
    void Stop();

 private:
    void run(const Context& ctx);

    const Clock& clock_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<SteadyTime, TimerID>, std::function<void()>> timers_;  // Guarded by mu_.
    std::map<TimerID, SteadyTime> due_;                                       // Guarded by mu_.
    TimerID next_id_ = 0;                                                     // Guarded by mu_.
    bool stopped_ = false;                                                    // Guarded by mu_.
    uint64_t watch_id_ = 0;
    LoopThread loop_{"timers"};
};

}  // namespace trevask
