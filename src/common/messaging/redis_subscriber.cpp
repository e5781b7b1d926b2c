#include <unistd.h>

#include <charconv>
#include <climits>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/core/clock.hpp"
#include "common/core/short_uid.hpp"
#include "common/messaging/redis.hpp"

namespace trevask::messaging {

namespace {

constexpr const char* kReadCount = "10";  // entries per XREADGROUP
constexpr int kPendingPage = 100;         // pending entries looked at per XPENDING

// Confirms that the consumer ARGV[2] of group ARGV[1] still holds entry ARGV[3] of stream
// KEYS[1], and if so resets the entry's idle time without counting a delivery (XCLAIM with
// JUSTID), in one step that no other consumer's claim can come between. Returns the entry's
// deliveries, or 0 when the entry is not pending for that consumer.
constexpr const char* kConfirmScript = R"lua(
local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[3], ARGV[3], 1)
if #p == 0 or p[1][2] ~= ARGV[2] then
    return 0
end
redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[3], 'JUSTID')
return p[1][4]
)lua";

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

// A stream entry ID "<milliseconds>-<sequence>" as a pair of numbers; {0, 0} when malformed.
std::pair<uint64_t, uint64_t> parseStreamID(std::string_view id) {
    std::pair<uint64_t, uint64_t> out{0, 0};
    size_t dash = id.find('-');
    std::string_view ms = id.substr(0, dash);
    std::from_chars(ms.data(), ms.data() + ms.size(), out.first);
    if (dash != std::string_view::npos) {
        std::string_view seq = id.substr(dash + 1);
        std::from_chars(seq.data(), seq.data() + seq.size(), out.second);
    }
    return out;
}

}  // namespace

std::string NewConsumerName() {
    char host[HOST_NAME_MAX + 1] = {};
    std::string name = ::gethostname(host, sizeof host - 1) == 0 ? host : "unknown";
    return fmt::format("{}-{}-{}", name, ::getpid(), ShortUID());
}

RedisSubscriber::RedisSubscriber(std::vector<std::string> topics, std::string groupID,
                                 std::shared_ptr<RedisMessage> bus, RedisConfig config,
                                 logger::Logger log, SubscriberOptions options)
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
      max_deliveries_(config_.MaxDeliveries > 0 ? config_.MaxDeliveries : kDefaultMaxDeliveries),
      options_(std::move(options)),
      log_(std::move(log)),
      handlers_(WithCancel(Context::Background())) {}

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
    CancelableContext setup = WithCancel(Context::Background());
    for (const auto& topic : topics_) {
        // A group lost since an earlier subscription is made again where that one left off.
        std::string start = lastRead(topic);
        std::string position;
        Status ready = RunWithRetry(
            setup.ctx,
            [&](const Context& ctx) {
                return bus_->ensureConsumerGroup(ctx, topic, groupID_, start.empty() ? "0" : start,
                                                 &position);
            },
            timings_.Retry);
        if (!ready) {
            setup.cancel();
            return NewSubscribeError(ready.error(), topics_, true);
        }
        noteRead(topic, position);
    }
    {
        std::unique_lock lock(mu_);
        handler_ = std::move(handler);
        consumerID_ = options_.ConsumerName.empty() ? NewConsumerName() : options_.ConsumerName;
        handlers_ = WithCancel(Context::Background());
        is_subscribed_ = true;
    }
    read_loop_.Start([this](const Context& ctx) { consumeMessages(ctx); });
    reclaim_loop_.Start([this](const Context& ctx) { processPendingMessages(ctx); });
    return Ok();
}

Status RedisSubscriber::Drain(const Context& ctx) {
    if (onLoopThread()) {
        // Waiting for the loops from inside one of them would never end.
        return trevask::Error::New("cannot unsubscribe from within a message handler");
    }
    std::lock_guard lifecycle(lifecycle_mu_);
    if (!IsSubscribed()) {
        return ErrNotSubscribed;
    }
    CancelFunc cancel_handlers;
    {
        std::shared_lock lock(mu_);
        cancel_handlers = handlers_.cancel;
    }
    // Runs at once when ctx has ended already.
    CallbackHandle deadline = ctx.OnDone([cancel_handlers] { cancel_handlers(); });
    read_loop_.RequestStop();
    reclaim_loop_.RequestStop();
    // The loops take mu_ in shared mode, so it is not held while they finish.
    read_loop_.Stop();
    reclaim_loop_.Stop();
    deadline.Reset();
    cancel_handlers();
    std::unique_lock lock(mu_);
    is_subscribed_ = false;
    return Ok();
}

Status RedisSubscriber::Unsubscribe() {
    auto [ended, cancel] = WithCancel(Context::Background());
    cancel();
    return Drain(ended);
}

bool RedisSubscriber::onLoopThread() const {
    return read_loop_.OnLoopThread() || reclaim_loop_.OnLoopThread();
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

// --- progress ---

void RedisSubscriber::markInFlight(const std::string& topic, const std::vector<std::string>& ids) {
    std::lock_guard lock(progress_mu_);
    for (const auto& id : ids) {
        in_flight_.emplace(topic, id);
    }
}

void RedisSubscriber::clearInFlight(const std::string& topic, const std::string& id) {
    std::lock_guard lock(progress_mu_);
    in_flight_.erase({topic, id});
}

bool RedisSubscriber::inFlight(const std::string& topic, const std::string& id) const {
    std::lock_guard lock(progress_mu_);
    return in_flight_.contains({topic, id});
}

void RedisSubscriber::noteRead(const std::string& topic, const std::string& id) {
    if (id.empty()) {
        return;
    }
    std::lock_guard lock(progress_mu_);
    std::string& last = last_read_[topic];
    if (last.empty() || parseStreamID(last) < parseStreamID(id)) {
        last = id;
    }
}

std::string RedisSubscriber::lastRead(const std::string& topic) const {
    std::lock_guard lock(progress_mu_);
    auto it = last_read_.find(topic);
    return it == last_read_.end() ? "" : it->second;
}

// --- loops ---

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
                if (stream.elements.size() == 2 && !stream.elements[1].elements.empty()) {
                    const auto& entries = stream.elements[1];
                    noteRead(stream.elements[0].str, entries.elements.back().elements[0].str);
                    processStreamMessages(ctx, stream.elements[0].str, entries);
                }
            }
            continue;
        }
        const trevask::Error& err = reply.error();
        if (errorContains(err, "NOGROUP")) {
            recreateGroups(ctx);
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

void RedisSubscriber::recreateGroups(const Context& ctx) {
    // A group made at ID 0 would deliver the whole stream again; once this subscriber has read
    // from a stream, its group is made again after the last entry it read.
    for (const auto& topic : topics_) {
        std::string start = lastRead(topic);
        if (auto made =
                bus_->ensureConsumerGroup(ctx, topic, groupID_, start.empty() ? "0" : start);
            !made) {
            log_.Error("Error creating consumer group for topic",
                       {{"topic", topic}, {"error", made.error()}});
        }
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
    // Pages through every entry pending long enough, whoever holds it, so that entries that keep
    // failing cannot hide the ones behind them.
    std::string start = "-";
    while (!ctx.Done()) {
        auto client = bus_->client();
        std::vector<std::string> ids;
        size_t listed = 0;
        {
            auto [pending_ctx, cancel] = WithTimeout(ctx, timings_.ReclaimTimeout);
            ScopedCancel release(cancel);
            auto pending = client->Do(
                pending_ctx, {"XPENDING", topic, groupID_, "IDLE", milliseconds(claim_min_idle_),
                              start, "+", std::to_string(kPendingPage)});
            if (!pending) {
                if (!errorContains(pending.error(), "NOGROUP") &&
                    !(ctx.Done() && Is(pending.error(), ErrCanceled))) {
                    log_.Error("Error getting pending messages for topic",
                               {{"topic", topic},
                                {"error", pending.error()},
                                {"group_id", groupID_},
                                {"consumer_id", consumerID_}});
                }
                return;
            }
            // Each entry: ID, consumer, milliseconds idle, deliveries.
            listed = pending->elements.size();
            for (const auto& entry : pending->elements) {
                if (entry.elements.empty()) {
                    continue;
                }
                const std::string& id = entry.elements[0].str;
                start = "(" + id;
                if (!inFlight(topic, id)) {
                    ids.push_back(id);
                }
            }
        }
        if (!ids.empty()) {
            redis::Command claim = {"XCLAIM", topic, groupID_, consumerID_,
                                    milliseconds(claim_min_idle_)};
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
        if (listed < static_cast<size_t>(kPendingPage)) {
            return;
        }
    }
}

// --- entries ---

void RedisSubscriber::processStreamMessages(const Context& ctx, const std::string& topic,
                                            const redis::Reply& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries.elements) {
        if (entry.elements.size() == 2) {
            ids.push_back(entry.elements[0].str);
        }
    }
    markInFlight(topic, ids);
    for (const auto& entry : entries.elements) {
        if (entry.elements.size() != 2) {
            continue;  // an entry deleted while it was pending
        }
        // Entries not yet begun when the subscription stops stay pending for a later delivery.
        if (!ctx.Done()) {
            processEntry(topic, entry);
        }
        clearInFlight(topic, entry.elements[0].str);
    }
}

void RedisSubscriber::processEntry(const std::string& topic, const redis::Reply& entry) {
    const std::string& id = entry.elements[0].str;
    auto fields = fieldsOf(entry.elements[1]);

    if (const auto* init = findField(fields, "_init"); init != nullptr && *init == "stream") {
        log_.Debug("Skipping initialization message", {{"topic", topic}, {"message_id", id}});
        ackMessage(topic, id);
        return;
    }
    const auto* data = findField(fields, "data");
    if (data == nullptr) {
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [key, value] : fields) {
            values[std::string(key)] = value;
        }
        log_.Debug("Message has no 'data' field, skipping",
                   {{"topic", topic}, {"message_id", id}, {"values", values}});
        ackMessage(topic, id);
        return;
    }

    Ownership ownership = confirmOwnership(topic, id);
    if (!ownership.owned) {
        return;  // another consumer has it now, or Redis could not say: it stays pending
    }
    auto message = Unmarshal(*data);
    if (!message) {
        log_.Error("Error deserializing message", {{"error", message.error()}});
        deadLetter(topic, id, entry.elements[1], ownership.deliveries, message.error());
        return;
    }
    message->Topic = topic;
    message->SetInternal(std::string(kRedisMessageIDKey), id);
    Status handled = processMessage(std::move(*message));
    if (handled) {
        ackMessage(topic, id);
        return;
    }
    log_.Error("Error processing message", {{"error", handled.error()},
                                            {"topic", topic},
                                            {"message_id", id},
                                            {"consumer_id", consumerID_}});
    // A handler cut short by the end of the subscription has not failed on its own account; a
    // refusal is final at once.
    const bool final =
        Is(handled.error(), ErrUnprocessable) || ownership.deliveries >= max_deliveries_;
    if (final && !handlers_.ctx.Done()) {
        deadLetter(topic, id, entry.elements[1], ownership.deliveries, handled.error());
    }
    // Otherwise the entry stays pending, to be claimed again.
}

RedisSubscriber::Ownership RedisSubscriber::confirmOwnership(const std::string& topic,
                                                             const std::string& id) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timings_.AckTimeout);
    ScopedCancel release(cancel);
    auto reply =
        bus_->client()->Do(ctx, {"EVAL", kConfirmScript, "1", topic, groupID_, consumerID_, id});
    if (!reply) {
        if (errorContains(reply.error(), "NOGROUP")) {
            // The group is gone, and with it every claim: nobody else can hold the entry, and the
            // group made again starts after it, so it is handled here or never.
            return {.owned = true, .deliveries = 1};
        }
        log_.Error("Error confirming message ownership", {{"error", reply.error()},
                                                          {"topic", topic},
                                                          {"message_id", id},
                                                          {"consumer_id", consumerID_}});
        return {};
    }
    if (reply->integer <= 0) {
        log_.Debug("Message taken over by another consumer",
                   {{"topic", topic}, {"message_id", id}, {"consumer_id", consumerID_}});
        return {};
    }
    return {.owned = true, .deliveries = reply->integer};
}

Status RedisSubscriber::processMessage(Message message) {
    const Context& subscription = handlers_.ctx;
    if (subscription.Done()) {
        return subscription.Err();
    }
    auto [handler_ctx, cancel] = WithTimeout(subscription, timings_.HandlerTimeout);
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

void RedisSubscriber::ackMessage(const std::string& topic, const std::string& id) {
    // A fresh context: an entry whose handler finished while the subscription stops is still
    // acknowledged.
    auto [ack_ctx, cancel] = WithTimeout(Context::Background(), timings_.AckTimeout);
    ScopedCancel release(cancel);
    if (auto acked = bus_->client()->Do(ack_ctx, {"XACK", topic, groupID_, id}); !acked) {
        log_.Error("Error acknowledging message", {{"error", acked.error()},
                                                   {"topic", topic},
                                                   {"message_id", id},
                                                   {"group_id", groupID_},
                                                   {"consumer_id", consumerID_}});
    }
}

void RedisSubscriber::deadLetter(const std::string& topic, const std::string& id,
                                 const redis::Reply& fields, int64_t deliveries,
                                 const trevask::Error& cause) {
    const std::string dead_topic = topic + std::string(kDeadLetterSuffix);
    redis::Command add = {"XADD", dead_topic};
    if (config_.MaxStreamLength > 0) {
        add.insert(add.end(), {"MAXLEN", std::to_string(config_.MaxStreamLength)});
    }
    add.emplace_back("*");
    for (const auto& field : fields.elements) {
        add.push_back(field.str);
    }
    add.insert(add.end(), {"source_id", id, "deliveries", std::to_string(deliveries), "error",
                           cause.Text(), "consumer", consumerID_, "failed_at",
                           SystemClock().Now().UTC().FormatRFC3339Nano()});
    // The copy and the acknowledgement in one transaction: the entry is never lost between them
    // and never acknowledged without its copy.
    const redis::Command commands[] = {
        {"MULTI"}, std::move(add), {"XACK", topic, groupID_, id}, {"EXEC"}};
    auto [ctx, cancel] = WithTimeout(Context::Background(), timings_.AckTimeout);
    ScopedCancel release(cancel);
    auto replies = bus_->client()->Pipeline(ctx, commands);
    trevask::Error failure;
    if (!replies) {
        failure = replies.error();
    } else if (replies->size() != 4 || !replies->back().IsArray() ||
               replies->back().elements.size() != 2) {
        failure = trevask::Error::New(replies->size() == 4 && replies->back().IsError()
                                          ? replies->back().str
                                          : "transaction did not run");
    } else {
        for (const auto& result : replies->back().elements) {
            if (result.IsError()) {
                failure = trevask::Error::New(result.str);
            }
        }
    }
    if (failure) {
        // The entry stays pending and comes back; the move is tried again then.
        log_.Error("Error moving message to dead-letter stream", {{"error", failure},
                                                                  {"topic", topic},
                                                                  {"message_id", id},
                                                                  {"consumer_id", consumerID_}});
        return;
    }
    log_.Error("Moved message to dead-letter stream", {{"topic", topic},
                                                       {"message_id", id},
                                                       {"dead_letter_topic", dead_topic},
                                                       {"deliveries", deliveries},
                                                       {"error", cause},
                                                       {"consumer_id", consumerID_}});
    if (options_.OnDeadLetter) {
        options_.OnDeadLetter(topic);
    }
}

}  // namespace trevask::messaging
