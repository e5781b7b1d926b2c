#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/core/tasks.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/message_bus.hpp"
#include "execution/service/environment.hpp"

namespace trevask::execution::runtime {

struct OutboxSettings {
    size_t capacity = 1000;  // events kept for a later publish; the oldest goes first when full
    Duration retry_backoff = std::chrono::seconds(1);  // doubled after each failed retry
    Duration max_retry_backoff = std::chrono::seconds(30);
};

// Publishes the service's own events on the bus and keeps those that fail (a Redis outage
// outlasting the publisher's own retries) in a bounded queue, publishing them again in order,
// with back-off, until they go out or the process stops. While events wait, later ones queue
// behind them, so that events of one server never overtake each other. An event pushed out of
// the full queue, or still queued when Flush gives up, is dropped: logged and counted through
// on_drop; each event that goes out is told to on_published with its topic. Thread-safe; Publish
// blocks on Redis.
class Outbox final : public service::EventSink {
 public:
    Outbox(std::shared_ptr<messaging::MessageBus> bus, logger::Logger log, OutboxSettings settings,
           std::function<void()> on_drop = nullptr,
           std::function<void(const std::string& topic)> on_published = nullptr);
    ~Outbox() override;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    Status Publish(const Context& ctx, messaging::Message message) override;

    // Starts publishing queued events again in the background.
    void Start();
    // Stops the background retries and publishes what is queued, in order, within ctx; what is
    // left then is dropped. Later events are published at once or dropped.
    void Flush(const Context& ctx);

    size_t Pending() const;

 private:
    struct Entry {
        uint64_t seq = 0;
        messaging::Message message;
    };

    Status publishNow(const Context& ctx, const messaging::Message& message);
    void enqueueLocked(messaging::Message message);
    void dropLocked(const messaging::Message& message, std::string_view why);
    void retryLoop(const Context& ctx);
    // Removes the head when it is still the entry that was published.
    void popIfHead(uint64_t seq);

    const std::shared_ptr<messaging::MessageBus> bus_;
    logger::Logger log_;
    const OutboxSettings settings_;
    const std::function<void()> on_drop_;
    const std::function<void(const std::string&)> on_published_;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Entry> queue_;  // Guarded by mu_.
    uint64_t next_seq_ = 0;    // Guarded by mu_.
    bool flushed_ = false;     // Guarded by mu_.
    LoopThread retry_{"outbox-retry"};
};

}  // namespace trevask::execution::runtime
