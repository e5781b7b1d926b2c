/*
 * Runs submitted tasks on a fixed set of threads, in the order they were queued. Submit puts the
 * task in the shared queue and wakes one idle worker, if there is one; a worker that finishes a
 * task looks at the queue again before it sleeps. Stop lets the workers empty the queue before
 * they exit.
 */
#include "common/http/worker_pool.hpp"

#include <algorithm>

#include "common/core/tasks.hpp"

namespace trevask::http::detail {

WorkerPool::WorkerPool(int threads, size_t queue_limit) : limit_(queue_limit) {
    workers_.reserve(static_cast<size_t>(std::max(1, threads)));
    for (int i = 0; i < std::max(1, threads); i++) {
        // Held by pointer, so the address given to the thread and to idle_ stays fixed.
        workers_.push_back(std::make_unique<Worker>());
    }
    for (auto& w : workers_) {
        w->thread = std::thread([this, raw = w.get()] {
            NameThisThread("http-worker");
            run(*raw);
        });
    }
}

bool WorkerPool::Submit(std::function<void()> task) {
    Worker* idle = nullptr;
    {
        std::lock_guard lock(mu_);
        // The limit counts waiting tasks only, not those already running.
        if (stopped_ || queue_.size() >= limit_) {
            return false;
        }
        queue_.push_back(std::move(task));
        if (!idle_.empty()) {
            idle = idle_.back();
            idle_.pop_back();
        }
    }
    if (idle != nullptr) {
        idle->Wake();
    }
    return true;
}

void WorkerPool::Stop() {
    std::vector<Worker*> idle;
    {
        std::lock_guard lock(mu_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        idle.swap(idle_);
    }
    for (Worker* w : idle) {
        w->Wake();
    }
    // Must not be reached from a pool task, as a thread cannot join itself.
    for (auto& w : workers_) {
        w->thread.join();
    }
}

void WorkerPool::Worker::Wake() {
    {
        std::lock_guard lock(mu);
        woken = true;
    }
    cv.notify_one();
}

void WorkerPool::Worker::Sleep() {
    std::unique_lock lock(mu);
    // The flag keeps a Wake that comes before this wait from being lost.
    cv.wait(lock, [&] { return woken; });
    woken = false;
}

void WorkerPool::run(Worker& self) {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mu_);
            // The queue is checked before stopped_, so queued tasks still run after Stop.
            if (!queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
            } else if (stopped_) {
                return;
            } else {
                // Registered under the same lock that saw the queue empty, so no Submit or Stop
                // can slip in between unnoticed.
                idle_.push_back(&self);
            }
        }
        if (task) {
            // A task that throws is reported and the worker takes the next one.
            RunGuarded("http-worker", task);
        } else {
            self.Sleep();
        }
    }
}

}  // namespace trevask::http::detail
