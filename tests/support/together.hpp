#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace trevask::testing {

// Runs fn(0) … fn(n - 1) on n threads that all start fn at the same moment, the way concurrent
// callers race, and returns once every one has ended.
inline void RunTogether(int n, const std::function<void(int)>& fn) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            ready++;
            while (ready.load() < n) {
                std::this_thread::yield();  // on two cores, spinning would starve the rest
            }
            fn(i);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace trevask::testing
