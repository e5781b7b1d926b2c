#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace trevask::testing {

// How long a test waits for what it expects: only a hang lasts that long.
inline constexpr std::chrono::minutes kHangLimit{2};

// Polls pred, giving way to other threads in between, and runs step (when given) before each
// look again; false only when the limit ran out, which only a hang reaches.
inline bool Eventually(const std::function<bool()>& pred, const std::function<void()>& step = {}) {
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        if (step) {
            step();
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace trevask::testing
