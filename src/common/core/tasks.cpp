#include "common/core/tasks.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace trevask {

int UsableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        return std::max(1, CPU_COUNT(&cores));
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// --- tasks that fail ---

namespace {

std::mutex& reporterMutex() {
    static std::mutex mu;
    return mu;
}

// Guarded by reporterMutex(); a copy is called outside the lock.
std::shared_ptr<const TaskFailureReporter>& reporter() {
    static std::shared_ptr<const TaskFailureReporter> current;
    return current;
}

}  // namespace

void SetTaskFailureReporter(TaskFailureReporter r) {
    std::lock_guard lock(reporterMutex());
    reporter() = r ? std::make_shared<const TaskFailureReporter>(std::move(r)) : nullptr;
}

void NameThisThread(std::string_view name) noexcept {
    char text[16] = {};
    name.copy(text, std::min(name.size(), sizeof(text) - 1));
    pthread_setname_np(pthread_self(), text);
}

void ReportTaskFailure(std::string_view task, std::string_view what) noexcept {
    std::shared_ptr<const TaskFailureReporter> current;
    {
        std::lock_guard lock(reporterMutex());
        current = reporter();
    }
    try {
        if (current) {
            (*current)(task, what);
            return;
        }
    } catch (...) {
        // The reporter failed too: the line below still tells.
    }
    std::fprintf(stderr, "task %.*s failed: %.*s\n", static_cast<int>(task.size()), task.data(),
                 static_cast<int>(what.size()), what.data());
}

bool SleepFor(const Context& ctx, const Clock& clock, Duration d) {
    const SteadyTime due = clock.Monotonic() + d;
    // Shared with the callbacks, which a context that ends on another thread may still run
    // after this returns.
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
    };
    auto waiter = std::make_shared<Waiter>();
    auto wake = [waiter] {
        std::lock_guard lock(waiter->mu);
        waiter->cv.notify_all();
    };
    const uint64_t watch = clock.Watch(wake);
    CallbackHandle on_done = ctx.OnDone(wake);
    bool ended = false;
    {
        std::unique_lock lock(waiter->mu);
        for (;;) {
            if (ctx.Done()) {
                ended = true;
                break;
            }
            const SteadyTime now = clock.Monotonic();
            if (now >= due) {
                break;
            }
            // With a manual clock this is only an upper bound: advancing it wakes the wait.
            waiter->cv.wait_for(lock, due - now);
        }
    }
    on_done.Reset();
    clock.Unwatch(watch);
    return !ended;
}

// --- LoopThread ---

LoopThread::~LoopThread() {
    Stop();
    std::lock_guard lock(mu_);
    if (thread_.joinable()) {
        thread_.detach();  // destroyed from the loop itself, which ends once it returns
    }
}

bool LoopThread::Start(Loop loop) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) {
        return false;
    }
    thread_ = std::jthread(
        [name = name_, backoff = restart_backoff_, loop = std::move(loop)](std::stop_token stop) {
            auto [loop_ctx, cancel] = WithCancel(Context::Background());
            // A plain variable: lambdas may not capture a structured binding in C++20 clang.
            const Context ctx = loop_ctx;
            // Runs on the thread that asks for the stop, or at once when it was asked already.
            std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
            NameThisThread(name);
            // A loop that returns is done; one that throws goes on after the back-off.
            while (!RunGuarded(name, [&] { loop(ctx); }) && SleepFor(ctx, backoff)) {
            }
        });
    return true;
}

void LoopThread::RequestStop() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) {
        thread_.request_stop();
    }
}

void LoopThread::Stop() {
    if (OnLoopThread()) {
        RequestStop();
        return;
    }
    std::lock_guard join(join_mu_);
    std::jthread thread;
    {
        std::lock_guard lock(mu_);
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

bool LoopThread::Running() const {
    std::lock_guard lock(mu_);
    return thread_.joinable();
}

bool LoopThread::OnLoopThread() const {
    std::lock_guard lock(mu_);
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

// --- TaskGroup ---

struct TaskGroup::Task {
    // Set under the group's lock and the finished list's, before anyone else reads it: the
    // group's readers take the one, the tasks that join it the other.
    std::thread thread;
    std::atomic<bool> done{false};
    // Taken by whoever joins (or detaches) the thread, which happens once.
    std::atomic<bool> claimed{false};

    // Joins the thread unless someone else has taken it. Whoever takes another's thread joins
    // it before its own thread ends, so that a Wait which joins every task of the group also
    // waits, through them, for the threads they took.
    void claimAndJoin() {
        if (!claimed.exchange(true, std::memory_order_acq_rel)) {
            thread.join();
        }
    }
};

struct TaskGroup::Finished {
    std::mutex mu;
    std::vector<std::shared_ptr<Task>> tasks;  // Guarded by mu.
};

TaskGroup::TaskGroup() : finished_(std::make_shared<Finished>()) {}

TaskGroup::~TaskGroup() {
    Close();
    Wait();
}

void TaskGroup::reapLocked(std::list<std::shared_ptr<Task>>& finished) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->done.load(std::memory_order_acquire)) {
            finished.splice(finished.end(), tasks_, it++);
        } else {
            ++it;
        }
    }
}

bool TaskGroup::Go(std::string_view name, std::function<void()> task) {
    return tryGo(name, task);
}

void TaskGroup::GoOrRun(std::string_view name, std::function<void()> task) {
    if (!tryGo(name, task)) {
        RunGuarded(name, task);
    }
}

bool TaskGroup::tryGo(std::string_view name, std::function<void()>& task) {
    std::list<std::shared_ptr<Task>> finished;
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return false;
        }
        reapLocked(finished);
        auto slot = std::make_shared<Task>();
        // The thread holds its slot, not the group: once the task has run, it touches nothing
        // of the group, which the task's last captures may have destroyed.
        // Under the finished list's lock too: a short task may end, and another join its thread,
        // before this thread has stored it.
        std::lock_guard stored(finished_->mu);
        slot->thread = std::thread([slot, finished = finished_, name = std::string(name),
                                    run = std::move(task)]() mutable {
            NameThisThread(name);
            RunGuarded(name, run);
            run = nullptr;
            slot->done.store(true, std::memory_order_release);
            // This thread waits to be joined; the ones that ended before it are joined here.
            std::vector<std::shared_ptr<Task>> earlier;
            {
                std::lock_guard lock(finished->mu);
                earlier.swap(finished->tasks);
                finished->tasks.push_back(slot);
            }
            for (auto& t : earlier) {
                t->claimAndJoin();
            }
        });
        tasks_.push_back(std::move(slot));
    }
    for (auto& t : finished) {
        t->claimAndJoin();
    }
    return true;
}

void TaskGroup::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

void TaskGroup::Wait() {
    for (;;) {
        std::list<std::shared_ptr<Task>> all;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) {
                return;
            }
            all.swap(tasks_);
        }
        for (auto& t : all) {
            // A thread another task has taken is that task's to join, and that task is joined
            // here in turn.
            if (t->claimed.exchange(true, std::memory_order_acq_rel)) {
                continue;
            }
            if (t->thread.get_id() == std::this_thread::get_id()) {
                t->thread.detach();  // a task waiting for its own group
            } else {
                t->thread.join();
            }
        }
    }
}

size_t TaskGroup::Running() const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) {
        return !t->claimed.load(std::memory_order_acquire);
    }));
}

// --- Scheduler ---

Scheduler::Scheduler(const Clock& clock) : clock_(clock) {
    watch_id_ = clock_.Watch([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    loop_.Start([this](const Context& ctx) { run(ctx); });
}

Scheduler::~Scheduler() {
    Stop();
}

Scheduler::TimerID Scheduler::After(Duration delay, std::function<void()> callback) {
    std::lock_guard lock(mu_);
    TimerID id = ++next_id_;
    if (stopped_) {
        return id;
    }
    SteadyTime when = clock_.Monotonic() + delay;
    bool earliest = timers_.empty() || when < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(when, id), std::move(callback));
    due_[id] = when;
    if (earliest) {
        cv_.notify_all();
    }
    return id;
}

bool Scheduler::Cancel(TimerID id) {
    std::lock_guard lock(mu_);
    auto it = due_.find(id);
    if (it == due_.end()) {
        return false;
    }
    timers_.erase(std::make_pair(it->second, id));
    due_.erase(it);
    return true;
}

void Scheduler::Stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        timers_.clear();
        due_.clear();
        cv_.notify_all();
    }
    loop_.Stop();
    clock_.Unwatch(watch_id_);
}

void Scheduler::run(const Context& ctx) {
    CallbackHandle wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (!stopped_ && !ctx.Done()) {
        if (timers_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = timers_.begin();
        // A copy: the entry may be gone by the time the wait returns.
        const SteadyTime due = first->first.first;
        const SteadyTime now = clock_.Monotonic();
        if (now < due) {
            // With a manual clock this is only an upper bound: advancing the clock wakes it.
            cv_.wait_for(lock, due - now);
            continue;
        }
        std::function<void()> callback = std::move(first->second);
        due_.erase(first->first.second);
        timers_.erase(first);
        lock.unlock();
        callback();
        lock.lock();
    }
}

// --- the timers of context deadlines ---

namespace {

struct DeadlineScheduler {
    const pid_t pid = ::getpid();
    // Its loop's own context has no deadline, so running it never comes back here.
    Scheduler timers;
};

DeadlineScheduler& deadlineScheduler() {
    static auto* made = [] {
        auto* d = new DeadlineScheduler();
        std::atexit([] {
            DeadlineScheduler& d = deadlineScheduler();
            if (::getpid() == d.pid) {  // a forked child has no thread to join
                d.timers.Stop();
            }
        });
        return d;
    }();
    return *made;
}

}  // namespace

Timers& detail::DeadlineTimers() {
    return deadlineScheduler().timers;
}

}  // namespace trevask
