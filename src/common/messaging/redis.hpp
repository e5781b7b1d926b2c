#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/context.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/config.hpp"
#include "common/messaging/message_bus.hpp"
#include "common/messaging/redis_client.hpp"

namespace trevask::messaging {

class RedisPublisher;
class RedisSubscriber;

// Redis tells kinds of failure apart only by the text of its error replies ("NOGROUP ...",
// "BUSYGROUP ...", "ERR no such key").
inline bool errorContains(const trevask::Error& err, std::string_view text) {
    return err.Text().find(text) != std::string::npos;
}

// Short tasks (asynchronous publishes), one thread each, joined when the group is closed.
// Once closed, a spawned task runs on the caller's thread instead.
class TaskGroup {
 public:
    ~TaskGroup() { CloseAndJoin(); }

    void Spawn(std::function<void()> task);
    void CloseAndJoin();

 private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::vector<Task> tasks_;  // Guarded by mu_.
    bool closed_ = false;      // Guarded by mu_.
};

// The bus over one Redis server. Owns the current client, which the health monitor replaces
// after a reconnection, and the monitor's thread. Publishers and subscribers hold the bus
// through a shared reference. Thread-safe.
class RedisMessage final : public MessageBus, public std::enable_shared_from_this<RedisMessage> {
 public:
    RedisMessage(std::shared_ptr<redis::Client> client, RedisConfig config, logger::Logger log,
                 Timings timings);
    ~RedisMessage() override;
    RedisMessage(const RedisMessage&) = delete;
    RedisMessage& operator=(const RedisMessage&) = delete;

    std::shared_ptr<messaging::Publisher> Publisher(std::string topic) override;
    std::shared_ptr<messaging::Subscriber> Subscriber(std::vector<std::string> topics,
                                                      std::string groupID) override;
    Status Health(const Context& ctx) override;
    Status Close() override;

    // Starts the health monitor; called once by the constructor function.
    void StartHealthMonitor();

    // Creates the stream with its "_init" entry when it does not exist.
    Status ensureStreamExists(const Context& ctx, const std::string& topic);
    // Creates the group at ID 0 (and the stream first) when it does not exist.
    Status ensureConsumerGroup(const Context& ctx, const std::string& topic,
                               const std::string& groupID);

 private:
    friend class RedisPublisher;
    friend class RedisSubscriber;

    // The current client; a reconnection replaces it.
    std::shared_ptr<redis::Client> client() const;
    // Runs attempt with the current client while holding the lock in shared mode, so that
    // neither Close nor a client replacement happens meanwhile. ErrMessageBusClosed when closed.
    Status withClient(const std::function<Status(redis::Client&)>& attempt);
    Status ensureStreamExists(const Context& ctx, redis::Client& client, const std::string& topic);
    bool isClosed() const;
    void healthCheckLoop();
    Result<std::shared_ptr<redis::Client>> createClient() const;

    std::shared_ptr<redis::Client> client_;  // Guarded by mu_.
    const RedisConfig config_;
    bool closed_ = false;             // Guarded by mu_.
    CancelableContext close_signal_;  // Ends when Close runs.
    mutable std::shared_mutex mu_;
    logger::Logger log_;
    const Timings timings_;

    std::mutex stop_mu_;  // Serialises joining the threads below.
    std::thread health_thread_;
    TaskGroup tasks_;
};

// Appends messages to one stream, trimmed to MaxStreamLength. Thread-safe; publishing blocks on
// Redis I/O and on back-off waits between attempts.
class RedisPublisher final : public messaging::Publisher,
                             public std::enable_shared_from_this<RedisPublisher> {
 public:
    RedisPublisher(std::string topic, std::shared_ptr<RedisMessage> bus, RedisConfig config,
                   logger::Logger log);

    Status Publish(const Context& ctx, Message message) override;
    std::shared_ptr<PublishResultQueue> PublishAsync(const Context& ctx, Message message) override;
    Status PublishBatch(const Context& ctx, std::span<Message> messages) override;
    std::string Topic() const override { return topic_; }
    Status Close() override;

 private:
    redis::Command appendCommand(std::string json) const;

    const std::string topic_;
    const std::shared_ptr<RedisMessage> bus_;
    const RedisConfig config_;
    bool closed_ = false;           // Guarded by mu_.
    mutable std::shared_mutex mu_;  // Taken before the bus's lock, never after.
    logger::Logger log_;
};

// A member of a consumer group over one or more streams. Subscribe starts a read loop and a
// reclaim loop, each on a thread of its own; Unsubscribe (or destruction) stops and joins them.
// The handler is called from both threads. Thread-safe.
class RedisSubscriber final : public messaging::Subscriber {
 public:
    RedisSubscriber(std::vector<std::string> topics, std::string groupID,
                    std::shared_ptr<RedisMessage> bus, RedisConfig config, logger::Logger log);
    ~RedisSubscriber() override;
    RedisSubscriber(const RedisSubscriber&) = delete;
    RedisSubscriber& operator=(const RedisSubscriber&) = delete;

    Status Subscribe(MessageHandler handler) override;
    Status Unsubscribe() override;
    Status Acknowledge(const Context& ctx, const Message& message) override;
    Status Pause() override;
    Status Resume() override;
    bool IsSubscribed() const override;
    std::vector<std::string> Topics() const override { return topics_; }
    std::string GroupID() const override { return groupID_; }

    // This subscription's consumer name; empty before the first Subscribe.
    std::string ConsumerID() const;

 private:
    void consumeMessages(const Context& ctx);
    void processPendingMessages(const Context& ctx);
    void reclaimTopic(const Context& ctx, const std::string& topic);
    void processStreamMessages(const Context& ctx, const std::string& topic,
                               const redis::Reply& entries);
    Status processMessage(const Context& ctx, Message message);
    void ackMessage(const Context& ctx, const std::string& topic, const std::string& id);
    bool isPaused() const;
    bool onLoopThread() const;

    const std::vector<std::string> topics_;
    const std::string groupID_;
    const std::shared_ptr<RedisMessage> bus_;
    const RedisConfig config_;
    const Timings timings_;
    const Duration claim_min_idle_;
    logger::Logger log_;

    // Serialises Subscribe and Unsubscribe, which run long (group set-up, joining the loops)
    // and must not hold mu_ meanwhile: the loops take it.
    std::mutex lifecycle_mu_;
    mutable std::shared_mutex mu_;
    bool is_subscribed_ = false;  // Guarded by mu_.
    bool is_paused_ = false;      // Guarded by mu_.
    // Set by Subscribe before the loops start and read by them without the lock.
    std::string consumerID_;  // Guarded by mu_ for readers outside the loops.
    MessageHandler handler_;
    CancelableContext subscription_;
    std::thread read_thread_;
    std::thread reclaim_thread_;
};

}  // namespace trevask::messaging
