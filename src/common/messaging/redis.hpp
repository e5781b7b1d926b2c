#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/tasks.hpp"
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
                                                      std::string groupID,
                                                      SubscriberOptions options = {}) override;
    Status Health(const Context& ctx) override;
    Status Close() override;
    Result<std::vector<std::string>> RemoveIdleConsumers(const Context& ctx,
                                                         const std::string& topic,
                                                         const std::string& group, Duration idle,
                                                         const std::string& keep) override;

    // Starts the health monitor; called once by the constructor function.
    void StartHealthMonitor();

    // Creates the stream with its "_init" entry when it does not exist.
    Status ensureStreamExists(const Context& ctx, const std::string& topic);
    // Creates the group at start (and the stream first) when it does not exist. position, when
    // given, receives the ID of the last entry the group has delivered (start for a new group).
    Status ensureConsumerGroup(const Context& ctx, const std::string& topic,
                               const std::string& groupID, const std::string& start = "0",
                               std::string* position = nullptr);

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
    void healthCheckLoop(const Context& ctx);
    Result<std::shared_ptr<redis::Client>> createClient() const;

    std::shared_ptr<redis::Client> client_;  // Guarded by mu_.
    const RedisConfig config_;
    bool closed_ = false;  // Guarded by mu_.
    mutable std::shared_mutex mu_;
    logger::Logger log_;
    const Timings timings_;

    LoopThread health_loop_{"redis-health"};  // ends with Close
    TaskGroup tasks_;  // asynchronous publishes; run inline once the bus is closed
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
// reclaim loop, each on a loop thread; Drain, Unsubscribe (or destruction) stops and joins them.
// An entry is handled by one handler at a time: the reclaim loop never claims an entry this
// subscriber is still working on, and before each entry is handed over the subscriber confirms
// in Redis that it still owns it, which also resets its idle time so that no other consumer
// claims it meanwhile. An entry whose handler keeps failing, or that cannot be decoded, is moved
// to "<topic>.dead-letter". The handler is called from both threads. Thread-safe.
class RedisSubscriber final : public messaging::Subscriber {
 public:
    RedisSubscriber(std::vector<std::string> topics, std::string groupID,
                    std::shared_ptr<RedisMessage> bus, RedisConfig config, logger::Logger log,
                    SubscriberOptions options = {});
    ~RedisSubscriber() override;
    RedisSubscriber(const RedisSubscriber&) = delete;
    RedisSubscriber& operator=(const RedisSubscriber&) = delete;

    Status Subscribe(MessageHandler handler) override;
    Status Drain(const Context& ctx) override;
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
    // Whether this consumer may hand an entry to the handler, and how often it was delivered.
    struct Ownership {
        bool owned = false;
        int64_t deliveries = 0;
    };

    void consumeMessages(const Context& ctx);
    void processPendingMessages(const Context& ctx);
    void reclaimTopic(const Context& ctx, const std::string& topic);
    void recreateGroups(const Context& ctx);
    // Handles the entries in order until ctx ends; each is marked in flight until it is done.
    void processStreamMessages(const Context& ctx, const std::string& topic,
                               const redis::Reply& entries);
    void processEntry(const std::string& topic, const redis::Reply& entry);
    Ownership confirmOwnership(const std::string& topic, const std::string& id);
    Status processMessage(Message message);
    void ackMessage(const std::string& topic, const std::string& id);
    void deadLetter(const std::string& topic, const std::string& id, const redis::Reply& fields,
                    int64_t deliveries, const trevask::Error& cause);
    bool isPaused() const;
    bool onLoopThread() const;

    void markInFlight(const std::string& topic, const std::vector<std::string>& ids);
    void clearInFlight(const std::string& topic, const std::string& id);
    bool inFlight(const std::string& topic, const std::string& id) const;
    void noteRead(const std::string& topic, const std::string& id);
    std::string lastRead(const std::string& topic) const;

    const std::vector<std::string> topics_;
    const std::string groupID_;
    const std::shared_ptr<RedisMessage> bus_;
    const RedisConfig config_;
    const Timings timings_;
    const Duration claim_min_idle_;
    const int max_deliveries_;
    const SubscriberOptions options_;
    logger::Logger log_;

    // Serialises Subscribe and Drain, which run long (group set-up, joining the loops) and must
    // not hold mu_ meanwhile: the loops take it.
    std::mutex lifecycle_mu_;
    mutable std::shared_mutex mu_;
    bool is_subscribed_ = false;  // Guarded by mu_.
    bool is_paused_ = false;      // Guarded by mu_.
    // Set by Subscribe before the loops start and read by them without the lock.
    std::string consumerID_;  // Guarded by mu_ for readers outside the loops.
    MessageHandler handler_;
    // The handlers' contexts derive from it; Drain cancels it once its own context ends.
    CancelableContext handlers_;

    mutable std::mutex progress_mu_;
    std::set<std::pair<std::string, std::string>> in_flight_;  // Guarded by progress_mu_.
    // The last entry ID delivered to this subscriber per topic, where a lost group is made
    // again: kept across subscriptions.
    std::map<std::string, std::string> last_read_;  // Guarded by progress_mu_.

    LoopThread read_loop_{"subscriber-read"};
    LoopThread reclaim_loop_{"subscriber-reclaim"};
};

}  // namespace trevask::messaging
