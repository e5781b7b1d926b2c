/*
 * Runs background work in two ways: a group that gives each task its own thread, and a timer loop
 * that runs callbacks one after another on a single thread. In both, one mutex guards the state
 * and is released before threads are joined or callbacks run, so that the work can start or
 * schedule more. Wait and Stop join threads, so neither may be called from the work they would
 * join.
 */
#include "common/utils/tasks.hpp"

namespace trevask::utils {

void TaskGroup::reapLocked(std::list<Task>& finished) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done) {
            finished.splice(finished.end(), tasks_, it++);
        } else {
            ++it;
        }
    }
}

void TaskGroup::Go(std::function<void()> task) {
    std::list<Task> finished;
    {
        std::lock_guard lock(mu_);
        reapLocked(finished);
        // List nodes never move in memory, so slot stays valid for the thread even when reapLocked
        // or Wait hands the node to another list.
        Task& slot = tasks_.emplace_back();
        slot.thread = std::thread([this, &slot, task = std::move(task)] {
            task();
            std::lock_guard lock(mu_);
            slot.done = true;
        });
    }
    // Only threads that have set done get here, so a join waits just for a thread's last
    // instructions.
    for (Task& t : finished) {
        t.thread.join();
    }
}

void TaskGroup::Wait() {
    for (;;) {
        std::list<Task> all;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) {
                return;
            }
            all.swap(tasks_);
        }
        for (Task& t : all) {
            t.thread.join();
        }
    }
}

size_t TaskGroup::Running() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
}

Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::TimerID Scheduler::After(Duration delay, std::function<void()> callback) {
    std::lock_guard lock(mu_);
    TimerID id = ++next_id_;
    if (stopped_) {
        return id;
    }
    SteadyTime when = SteadyClock::now() + delay;
    // A timer due before the current first must wake run, which sleeps until the old time; a later
    // one needs no wake-up.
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
        if (stopped_) {
            return;
        }
        stopped_ = true;
        timers_.clear();
        due_.clear();
    }
    cv_.notify_all();
    thread_.join();
}

void Scheduler::run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
        if (timers_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = timers_.begin();
        // A copy: the entry may be gone by the time the wait returns.
        const SteadyTime due = first->first.first;
        if (SteadyClock::now() < due) {
            cv_.wait_until(lock, due);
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

}  // namespace trevask::utils
