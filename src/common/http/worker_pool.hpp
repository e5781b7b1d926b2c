#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace trevask::http::detail {

// A fixed set of threads taking tasks from a bounded queue; the server's routes dispatched to
// workers run here. A task handed to an idle worker wakes that one worker through its own
// signal: no thread contends for a shared condition variable, and the most recently idle worker,
// whose stack and caches are warm, goes first. Thread-safe; Submit never blocks on a task.
class WorkerPool {
 public:
    WorkerPool(int threads, size_t queue_limit);
    ~WorkerPool() { Stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue is full or the pool has stopped.
    bool Submit(std::function<void()> task);

    // Runs what is queued, then joins the threads.
    void Stop();

 private:
    // A condition variable with one waiter, which sleeps in the kernel at once (a semaphore
    // of libstdc++ spins and yields first, which costs a core on a small machine).
    struct Worker {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;  // Guarded by mu.
        std::thread thread;

        void Wake();
        void Sleep();
    };

    void run(Worker& self);

    const size_t limit_;
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;  // Guarded by mu_.
    std::vector<Worker*> idle_;                // Guarded by mu_; the most recent last.
    bool stopped_ = false;                     // Guarded by mu_.
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace trevask::http::detail
