#pragma once

#include <functional>
#include <string_view>

#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "common/messaging/message.hpp"

namespace trevask::execution::service {

// Runs a short task beside the caller (a launch, a publish), named for the report of its
// failure; false when the task was refused because the service is stopping. The runtime hands
// out its task group; tests run tasks inline.
using Spawn = std::function<bool(std::string_view name, std::function<void()> task)>;

// A Spawn that runs every task at once on the caller's thread.
inline Spawn RunInline() {
    return [](std::string_view, std::function<void()> task) {
        task();
        return true;
    };
}

// Where the service's own events go. An event that cannot be published at once is not lost:
// the runtime's sink keeps it and publishes it later. Thread-safe.
class EventSink {
 public:
    virtual ~EventSink() = default;
    // Publishes the message on its topic; an error says it did not go out now.
    virtual Status Publish(const Context& ctx, messaging::Message message) = 0;
};

}  // namespace trevask::execution::service
