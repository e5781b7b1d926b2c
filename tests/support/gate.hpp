#pragma once

#include <condition_variable>
#include <mutex>

namespace trevask::testing {

// A gate a handler waits at until the test opens it: what the handler answers waits on the
// test's own step, never on time, however slow the machine.
class Gate {
 public:
    void Wait() {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // Until a handler has come to the gate.
    void AwaitEntered() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

 private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

}  // namespace trevask::testing
