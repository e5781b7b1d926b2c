#include <unistd.h>

#include <climits>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/core/clock.hpp"
#include "common/messaging/redis.hpp"

namespace trevask::messaging {

namespace {

constexpr const char* kReadCount = "10";     // entries per XREADGROUP
constexpr const char* kPendingCount = "10";  // pending entries looked at per topic and tick

// The subscriber whose loop runs on this thread, if any.
thread_local const void* loop_owner = nullptr;

// "host-pid-nanoseconds": unique per process and subscription.
std::string generateConsumerID() {
    char host[HOST_NAME_MAX + 1] = {};
    std::string name = ::gethostname(host, sizeof host - 1) == 0 ? host : "unknown";
    return fmt::format("{}-{}-{}", name, ::getpid(), SystemClock().Now().UnixNano());
}

std::string milliseconds(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The entry's fields in order, from the flat list Redis sends.
std::vector<std::pair<std::string_view, std::string_view>> fieldsOf(const redis::Reply& fields) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
        out.emplace_back(fields.elements[i].str, fields.elements[i + 1].str);
    }
    return out;
}

const std::string_view* findField(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields,
    std::string_view name) {
    const std::string_view* found = nullptr;
    for (const auto& [key, value] : fields) {
        if (key == name) {
            found = &value;  // the last of repeated names wins, as in a map
        }
    }
    return found;
}

}  // namespace

RedisSubscriber::RedisSubscriber(std::vector<std::string> topics, std::string groupID,
                                 std::shared_ptr<RedisMessage> bus, RedisConfig config,
                                 logger::Logger log)
    : topics_(std::move(topics)),
      groupID_(std::move(groupID)),
      bus_(std::move(bus)),
      config_(std::move(config)),
      timings_(bus_->timings_),
      // Never claim an entry whose handler may still be running on its first delivery.
      claim_min_idle_(std::max(config_.ClaimMinIdleTime > Duration::zero()
                                   ? config_.ClaimMinIdleTime
                                   : kDefaultClaimMinIdleTime,
                               timings_.HandlerTimeout)),
      log_(std::move(log)),
      subscription_(WithCancel(Context::Background())) {}

RedisSubscriber::~RedisSubscriber() {
    if (IsSubscribed()) {
        (void)Unsubscribe();
    }
}

Status RedisSubscriber::Subscribe(MessageHandler handler) {
    std::lock_guard lifecycle(lifecycle_mu_);
    if (IsSubscribed()) {
        return ErrAlreadySubscribed;
    }
    if (!handler) {
        return NewSubscribeError(trevask::Error::New("handler cannot be nil"), topics_, false);
    }
    CancelableContext subscription = WithCancel(Context::Background());
    for (const auto& topic : topics_) {
        Status ready = RunWithRetry(
            subscription.ctx,
            [&](const Context& ctx) { return bus_->ensureConsumerGroup(ctx, topic, groupID_); },
            timings_.Retry);
        if (!ready) {
            subscription.cancel();
            return NewSubscribeError(ready.error(), topics_, true);
        }
    }
    {
        std::unique_lock lock(mu_);
        handler_ = std::move(handler);
        consumerID_ = groupID_ + "-" + generateConsumerID();
        subscription_ = std::move(subscription);
        is_subscribed_ = true;
    }
    const Context ctx = subscription_.ctx;
    read_thread_ = std::thread([this, ctx] {
        loop_owner = this;
        consumeMessages(ctx);
    });
    reclaim_thread_ = std::thread([this, ctx] {
        loop_owner = this;
        processPendingMessages(ctx);
    });
    return Ok();
}

Status RedisSubscriber::Unsubscribe() {
    if (onLoopThread()) {
        // Waiting for the loops from inside one of them would never end.
        return trevask::Error::New("cannot unsubscribe from within a message handler");
    }
    std::lock_guard lifecycle(lifecycle_mu_);
    if (!IsSubscribed()) {
        return ErrNotSubscribed;
    }
    subscription_.cancel();
    // The loops take mu_ in shared mode, so it is not held while they finish.
    read_thread_.join();
    reclaim_thread_.join();
    std::unique_lock lock(mu_);
    is_subscribed_ = false;
    return Ok();
}

bool RedisSubscriber::onLoopThread() const {
    return loop_owner == this;
}

Status RedisSubscriber::Pause() {
    std::unique_lock lock(mu_);
    if (!is_subscribed_) {
        return ErrNotSubscribed;
    }
    is_paused_ = true;
    return Ok();
}

Status RedisSubscriber::Resume() {
    std::unique_lock lock(mu_);
    if (!is_subscribed_) {
        return ErrNotSubscribed;
    }
    is_paused_ = false;
    return Ok();
}

bool RedisSubscriber::IsSubscribed() const {
    std::shared_lock lock(mu_);
    return is_subscribed_;
}

bool RedisSubscriber::isPaused() const {
    std::shared_lock lock(mu_);
    return is_paused_;
}

std::string RedisSubscriber::ConsumerID() const {
    std::shared_lock lock(mu_);
    return consumerID_;
}

Status RedisSubscriber::Acknowledge(const Context& ctx, const Message& message) {
    if (!IsSubscribed()) {
        return ErrNotSubscribed;
    }
    auto id = message.RedisMessageID();
    if (!id) {
        return NewAcknowledgeError(trevask::Error::New("message does not have Redis ID"),
                                   message.Topic, false);
    }
    if (auto acked = bus_->client()->Do(ctx, {"XACK", message.Topic, groupID_, *id}); !acked) {
        return NewAcknowledgeError(acked.error(), message.Topic, true);
    }
    return Ok();
}

void RedisSubscriber::consumeMessages(const Context& ctx) {
    redis::Command read = {"XREADGROUP", "GROUP",    groupID_, consumerID_,
                           "COUNT",      kReadCount, "BLOCK",  milliseconds(timings_.ReadBlock),
                           "STREAMS"};
    read.insert(read.end(), topics_.begin(), topics_.end());
    read.insert(read.end(), topics_.size(), ">");

    while (!ctx.Done()) {
        if (isPaused()) {
            SleepFor(ctx, timings_.PausePoll);
            continue;
        }
        // The read may take the block time longer than a plain command; the client bounds it
        // by its read timeout on top, so that a reply Redis sends in time is never cut off (that
        // would leave the entries it carries pending until they are reclaimed).
        auto reply = bus_->client()->DoBlocking(ctx, read, timings_.ReadBlock);
        if (reply) {
            for (const auto& stream : reply->elements) {
                if (stream.elements.size() == 2) {
                    processStreamMessages(ctx, stream.elements[0].str, stream.elements[1]);
                }
            }
            continue;
        }
        const trevask::Error& err = reply.error();
        if (errorContains(err, "NOGROUP")) {
            for (const auto& topic : topics_) {
                if (auto made = bus_->ensureConsumerGroup(ctx, topic, groupID_); !made) {
                    log_.Error("Error creating consumer group for topic",
                               {{"topic", topic}, {"error", made.error()}});
                }
            }
            continue;
        }
        if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) {
            continue;  // the loop ends here when the subscription is over
        }
        log_.Error("Error reading from Redis streams", {{"error", err},
                                                        {"topics", topics_},
                                                        {"group_id", groupID_},
                                                        {"consumer_id", consumerID_}});
        SleepFor(ctx, timings_.ReadErrorPause);
    }
}

void RedisSubscriber::processPendingMessages(const Context& ctx) {
    SteadyTime next = SteadyClock::now() + timings_.ReclaimInterval;
    while (!ctx.WaitUntil(next)) {
        // A tick that was missed while claimed entries were handled is dropped, like a ticker's.
        next += timings_.ReclaimInterval;
        if (auto now = SteadyClock::now(); next <= now) {
            next = now + timings_.ReclaimInterval;
        }
        if (isPaused()) {
            continue;
        }
        for (const auto& topic : topics_) {
            if (ctx.Done()) {
                return;
            }
            reclaimTopic(ctx, topic);
        }
    }
}

void RedisSubscriber::reclaimTopic(const Context& ctx, const std::string& topic) {
    auto client = bus_->client();
    std::vector<std::string> ids;
    {
        auto [pending_ctx, cancel] = WithTimeout(ctx, timings_.ReclaimTimeout);
        ScopedCancel release(cancel);
        auto pending =
            client->Do(pending_ctx, {"XPENDING", topic, groupID_, "-", "+", kPendingCount});
        if (!pending) {
            if (!errorContains(pending.error(), "NOGROUP")) {
                log_.Error("Error getting pending messages for topic",
                           {{"topic", topic},
                            {"error", pending.error()},
                            {"group_id", groupID_},
                            {"consumer_id", consumerID_}});
            }
            return;
        }
        // Each entry: ID, consumer, milliseconds idle, deliveries.
        for (const auto& entry : pending->elements) {
            if (entry.elements.size() >= 3 &&
                std::chrono::milliseconds(entry.elements[2].integer) > claim_min_idle_) {
                ids.push_back(entry.elements[0].str);
            }
        }
    }
    if (ids.empty()) {
        return;
    }
    redis::Command claim = {"XCLAIM", topic, groupID_, consumerID_, milliseconds(claim_min_idle_)};
    claim.insert(claim.end(), ids.begin(), ids.end());
    auto [claim_ctx, cancel] = WithTimeout(ctx, timings_.ReclaimTimeout);
    ScopedCancel release(cancel);
    auto claimed = client->Do(claim_ctx, claim);
    if (!claimed) {
        log_.Error("Error claiming messages for topic", {{"topic", topic},
                                                         {"error", claimed.error()},
                                                         {"group_id", groupID_},
                                                         {"consumer_id", consumerID_},
                                                         {"message_count", ids.size()}});
        return;
    }
    processStreamMessages(ctx, topic, *claimed);
}

void RedisSubscriber::processStreamMessages(const Context& ctx, const std::string& topic,
                                            const redis::Reply& entries) {
    for (const auto& entry : entries.elements) {
        if (entry.elements.size() != 2) {
            continue;  // an entry deleted while it was pending
        }
        const std::string& id = entry.elements[0].str;
        auto fields = fieldsOf(entry.elements[1]);

        if (const auto* init = findField(fields, "_init"); init != nullptr && *init == "stream") {
            log_.Debug("Skipping initialization message", {{"topic", topic}, {"message_id", id}});
            ackMessage(ctx, topic, id);
            continue;
        }
        const auto* data = findField(fields, "data");
        if (data == nullptr) {
            nlohmann::json values = nlohmann::json::object();
            for (const auto& [key, value] : fields) {
                values[std::string(key)] = value;
            }
            log_.Debug("Message has no 'data' field, skipping",
                       {{"topic", topic}, {"message_id", id}, {"values", values}});
            ackMessage(ctx, topic, id);
            continue;
        }
        auto message = Unmarshal(*data);
        if (!message) {
            log_.Error("Error deserializing message", {{"error", message.error()}});
            ackMessage(ctx, topic, id);
            continue;
        }
        message->Topic = topic;
        message->SetInternal(std::string(kRedisMessageIDKey), id);
        if (auto handled = processMessage(ctx, std::move(*message)); !handled) {
            log_.Error("Error processing message", {{"error", handled.error()},
                                                    {"topic", topic},
                                                    {"message_id", id},
                                                    {"consumer_id", consumerID_}});
            continue;  // stays pending, to be claimed again
        }
        ackMessage(ctx, topic, id);
    }
}

Status RedisSubscriber::processMessage(const Context& ctx, Message message) {
    if (ctx.Done()) {
        return ctx.Err();
    }
    auto [handler_ctx, cancel] = WithTimeout(ctx, timings_.HandlerTimeout);
    ScopedCancel release(cancel);
    // The loops are task entry points: a handler that throws fails this delivery only.
    try {
        return handler_(handler_ctx, std::move(message));
    } catch (const std::exception& e) {
        return Errorf("message handler failed: {}", e.what());
    } catch (...) {
        return trevask::Error::New("message handler failed");
    }
}

void RedisSubscriber::ackMessage(const Context& ctx, const std::string& topic,
                                 const std::string& id) {
    auto [ack_ctx, cancel] = WithTimeout(ctx, timings_.AckTimeout);
    ScopedCancel release(cancel);
    if (auto acked = bus_->client()->Do(ack_ctx, {"XACK", topic, groupID_, id}); !acked) {
        log_.Error("Error acknowledging message", {{"error", acked.error()},
                                                   {"topic", topic},
                                                   {"message_id", id},
                                                   {"group_id", groupID_},
                                                   {"consumer_id", consumerID_}});
    }
}

}  // namespace trevask::messaging
