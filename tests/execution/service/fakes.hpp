#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/api.hpp"
#include "common/messaging/message_bus.hpp"
#include "execution/adapters/nomad.hpp"
#include "execution/service/environment.hpp"
#include "tests/support/eventually.hpp"

namespace trevask::execution::service::testing {

using trevask::testing::Eventually;
using trevask::testing::kHangLimit;

// A configuration for the rules and the runtime: a short launch limit, a cleanup that does not
// tick by itself, a watch that blocks briefly.
inline std::shared_ptr<const Config> TestConfig() {
    auto cfg = std::make_shared<Config>();
    cfg->Nomad.StartupTimeout = std::chrono::seconds(5);
    cfg->CleanupInterval = std::chrono::hours(1);
    cfg->Consul.MonitorInterval = std::chrono::seconds(1);
    // Filled in through a mutable pointer and returned as a pointer to const, so holders of the
    // shared configuration cannot change it through this pointer.
    return cfg;
}

// A container manager whose answers the test sets and whose calls it can read back.
class FakeContainer final : public Container {
 public:
    // EachContainer hands out info and status together, while ContainerStatus answers with status
    // alone.
    struct Job {
        model::ContainerInfo info;
        model::ContainerStatus status;
        bool status_fails = false;  // a status read of the job fails
    };

    // Guards the fields below. The methods lock it themselves and it is not recursive, so a test
    // must release it before calling any of them.
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, Job> jobs;  // by ID, kept in ID order like Nomad's list
    // Kept apart from jobs: AddRunning fills both, so a test can also fill just one to make the
    // two queries disagree.
    std::map<std::string, std::vector<model::ContainerInfo>> running_by_server;
    std::map<std::string, Error> by_server_errors;
    Error list_error;
    Error status_error;  // what a status read of a job with status_fails answers; 404 when unset
    std::function<Result<StartedContainer>(const model::MCPInstance&)> on_start;
    std::vector<std::string> started;  // server names, in order
    std::vector<std::string> stopped;  // job IDs, in order
    std::vector<std::string> calls;    // "start weather", "stop id", "by-server weather"

    // An ID that is not in jobs gets a 404 even when status_error is set, because that error
    // applies only to a listed job with status_fails. With status_fails set and status_error
    // unset, the job reads as if it did not exist.
    Result<model::ContainerStatus> ContainerStatus(const Context&, const std::string& id) override {
        std::lock_guard lock(mu);
        auto it = jobs.find(id);
        if (it != jobs.end() && it->second.status_fails && status_error) {
            return status_error;
        }
        if (it == jobs.end() || it->second.status_fails) {
            return http::UnexpectedResponse(404, "job not found");
        }
        return it->second.status;
    }

    Result<std::vector<model::ContainerInfo>> ContainersByServerName(
        const Context&, const std::string& server) override {
        std::lock_guard lock(mu);
        calls.push_back("by-server " + server);
        if (auto it = by_server_errors.find(server); it != by_server_errors.end()) {
            return it->second;
        }
        // For a server without an entry this inserts and returns an empty list, so "nothing
        // running" is a success and not an error.
        return running_by_server[server];
    }

    // Every job in ID order, as the query selects it; the list fails as a whole with list_error.
    Status EachContainer(const Context&, const ContainerQuery& query,
                         const std::function<void(ListedContainer&&)>& each) override {
        // Held while the callback runs, so the callback must not call back into this fake.
        std::lock_guard lock(mu);
        calls.push_back("list");
        if (list_error) {
            return list_error;
        }
        for (auto& [id, job] : jobs) {
            auto server = job.status.Meta.find("server_id");
            // An empty filter field matches every job, and when both are set both must match. A
            // job without "server_id" in its Meta never matches a ServerID filter; AddRunning sets
            // no Meta, so its jobs are listed only when ServerID is empty.
            if ((!query.JobID.empty() && id != query.JobID) ||
                (!query.ServerID.empty() &&
                 (server == job.status.Meta.end() || server->second != query.ServerID))) {
                continue;
            }
            each({job.info, job.status});
        }
        return Ok();
    }

    // The operations on one instance are the instance operations' own tests' concern.
    Result<nomad::Job> JobInfo(const Context&, const std::string&) override {
        return Error::New("not faked");
    }
    Result<std::vector<nomad::AllocationListStub>> JobAllocations(const Context&,
                                                                  const std::string&) override {
        return Error::New("not faked");
    }
    Status RestartAllocation(const Context&, const std::string&) override {
        return Error::New("not faked");
    }
    Result<std::string> TaskLog(const Context&, const LogRead&) override {
        return Error::New("not faked");
    }
    Result<http::ClientRequest> FollowLogRequest(const std::string&, const std::string&,
                                                 const std::string&) override {
        return Error::New("not faked");
    }
    Status Ping(const Context&) override { return Ok(); }

    Result<StartedContainer> StartContainer(const Context&,
                                            const model::MCPInstance& instance) override {
        // The hook is copied under the lock and called after it is released, so it may block to
        // hold a launch open, or use this fake, without deadlock.
        std::function<Result<StartedContainer>(const model::MCPInstance&)> start;
        {
            std::lock_guard lock(mu);
            calls.push_back("start " + instance.ServerName);
            start = on_start;
        }
        // Without a hook the start succeeds: server "weather" with instance ID "42" yields the job
        // ID "mcp-trevask-weather-42". The job is not added to jobs, so a later status read of it
        // answers 404 unless the test adds it.
        Result<StartedContainer> result =
            start ? start(instance)
                  : Result<StartedContainer>(
                        StartedContainer{"mcp-trevask-" + instance.ServerName + "-" + instance.ID,
                                         "http://127.0.0.1:9999"});
        // Recorded only once the hook has returned, whether it succeeded or failed. A launch in
        // progress therefore shows in calls but not yet in started.
        std::lock_guard lock(mu);
        started.push_back(instance.ServerName);
        changed.notify_all();
        return result;
    }

    // The attempt is recorded before the lookup, so stopped also holds IDs whose stop failed.
    // Stopping the same ID twice succeeds once, then gives the wrapped 404.
    Status StopContainer(const Context&, const std::string& id) override {
        std::lock_guard lock(mu);
        calls.push_back("stop " + id);
        stopped.push_back(id);
        if (jobs.erase(id) == 0) {
            return Wrap("failed to deregister job", http::UnexpectedResponse(404, "job not found"));
        }
        // Keeps the per-server query in step with the job list. An ID found only in
        // running_by_server never gets here, since the erase above finds no job.
        for (auto& [server, list] : running_by_server) {
            std::erase_if(list, [&](const model::ContainerInfo& c) { return c.ID == id; });
        }
        return Ok();
    }

    // A running job of a server, listed both by the per-server query and the job list.
    void AddRunning(const std::string& server, const std::string& id, const std::string& endpoint,
                    Time created = Time::FromUnix(1'700'000'000)) {
        std::lock_guard lock(mu);
        model::ContainerInfo info;
        info.ID = id;
        info.Name = id;
        info.Status = "running";
        info.CreatedAt = created;
        // Stored before the server name and endpoint are filled in, so the job list's copy lacks
        // them and only the per-server entry has them. Adding an ID again replaces the job here
        // but appends a second per-server entry.
        jobs[id] = {info, {.ID = id, .Status = "running", .CreatedAt = created}, false};
        info.ServerName = server;
        info.EndpointURL = endpoint;
        running_by_server[server].push_back(info);
    }

    // Counts all finished starts since the fake was made, not those since this call. Starts that
    // already happened satisfy it at once; false means kHangLimit ran out.
    bool AwaitStarts(size_t n) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, kHangLimit, [&] { return started.size() >= n; });
    }
};

// What a fake publishes, kept by topic for the test to read back and wait for; refused with
// publish_error when that is set.
class PublishedLog {
 public:
    struct Published {
        std::string topic;
        nlohmann::json payload;
    };

    // A refused message leaves no trace in published. An accepted payload must be valid JSON,
    // because parse throws otherwise.
    Status Keep(const std::string& topic, const messaging::Message& message) {
        std::lock_guard lock(mu);
        if (publish_error) {
            return publish_error;
        }
        published.push_back({topic, nlohmann::json::parse(message.Payload)});
        changed.notify_all();
        return Ok();
    }

    // Returns copies in publishing order, so the test can examine them without the lock while
    // publishing goes on.
    std::vector<Published> On(std::string_view topic) {
        std::lock_guard lock(mu);
        std::vector<Published> out;
        for (auto& p : published) {
            if (p.topic == topic) {
                out.push_back(p);
            }
        }
        return out;
    }
    bool AwaitPublished(std::string_view topic, size_t n) {
        std::unique_lock lock(mu);
        // Each kept message wakes the waiter whatever its topic, so the count for this topic is
        // taken afresh every time.
        return changed.wait_for(lock, kHangLimit, [&] {
            return std::count_if(published.begin(), published.end(), [&](const Published& p) {
                       return p.topic == topic;
                   }) >= static_cast<long>(n);
        });
    }

    // FakeBus guards its subscription state with this mutex too and signals it through changed.
    // Waiters with different conditions share that variable, hence notify_all.
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Published> published;  // Guarded by mu.
    Error publish_error;               // Guarded by mu.
};

// A message bus that keeps what is published and hands subscriptions to the test.
class FakeBus final : public messaging::MessageBus, public PublishedLog {
 public:
    class FakePublisher final : public messaging::Publisher {
     public:
        // Holds a plain reference, so the bus must outlive its publishers; the same goes for its
        // subscribers.
        FakePublisher(FakeBus& bus, std::string topic) : bus_(bus), topic_(std::move(topic)) {}
        Status Publish(const Context&, messaging::Message message) override {
            return bus_.Keep(topic_, message);
        }
        // Messages sent this way or by PublishBatch are not kept; only Publish reaches the log.
        std::shared_ptr<messaging::PublishResultQueue> PublishAsync(const Context&,
                                                                    messaging::Message) override {
            return nullptr;
        }
        Status PublishBatch(const Context&, std::span<messaging::Message>) override { return Ok(); }
        std::string Topic() const override { return topic_; }
        Status Close() override { return Ok(); }

     private:
        FakeBus& bus_;
        std::string topic_;
    };

    class FakeSubscriber final : public messaging::Subscriber {
     public:
        FakeSubscriber(FakeBus& bus, std::vector<std::string> topics, std::string group)
            : bus_(bus), topics_(std::move(topics)), group_(std::move(group)) {}
        Status Subscribe(messaging::MessageHandler handler) override {
            std::lock_guard lock(bus_.mu);
            bus_.subscribe_attempts++;
            // With subscribe_failures at 2, the first two calls fail and the third registers its
            // handlers, leaving subscribe_attempts at 3.
            if (bus_.subscribe_failures > 0) {
                bus_.subscribe_failures--;
                return Error::New("subscribe: consumer group operation failed");
            }
            for (auto& t : topics_) {
                // One handler per topic: a later subscriber to the same topic replaces the earlier
                // one, whatever its group.
                bus_.handlers[t] = handler;
                bus_.groups[t] = group_;
            }
            bus_.changed.notify_all();
            return Ok();
        }
        // Removes the handlers by topic but leaves groups, so a test can still see which group had
        // subscribed. Every call adds to drained, including those made through Unsubscribe.
        Status Drain(const Context&) override {
            std::lock_guard lock(bus_.mu);
            for (auto& t : topics_) {
                bus_.handlers.erase(t);
            }
            bus_.drained++;
            return Ok();
        }
        Status Unsubscribe() override { return Drain(Context::Background()); }
        Status Acknowledge(const Context&, const messaging::Message&) override { return Ok(); }
        Status Pause() override { return Ok(); }
        Status Resume() override { return Ok(); }
        bool IsSubscribed() const override { return true; }
        std::vector<std::string> Topics() const override { return topics_; }
        std::string GroupID() const override { return group_; }

     private:
        FakeBus& bus_;
        std::vector<std::string> topics_;
        std::string group_;
    };

    std::shared_ptr<messaging::Publisher> Publisher(std::string topic) override {
        return std::make_shared<FakePublisher>(*this, std::move(topic));
    }
    std::shared_ptr<messaging::Subscriber> Subscriber(std::vector<std::string> topics,
                                                      std::string group,
                                                      messaging::SubscriberOptions = {}) override {
        return std::make_shared<FakeSubscriber>(*this, std::move(topics), std::move(group));
    }
    Status Health(const Context&) override { return Ok(); }
    Status Close() override { return Ok(); }

    // Counts topics with a handler, not Subscribe calls: one subscriber to two topics satisfies n
    // = 2.
    bool AwaitHandlers(size_t n) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, kHangLimit, [&] { return handlers.size() >= n; });
    }

    // All guarded by mu.
    std::map<std::string, messaging::MessageHandler> handlers;
    std::map<std::string, std::string> groups;
    int subscribe_failures = 0;  // Subscribe calls that fail before the first success
    int subscribe_attempts = 0;
    int drained = 0;
};

// Where the rules' server events go in tests: kept, or refused with publish_error.
class FakeSink final : public EventSink, public PublishedLog {
 public:
    // Files the message under the topic it carries itself, whereas FakePublisher uses the topic it
    // was created with.
    Status Publish(const Context&, messaging::Message message) override {
        return Keep(message.Topic, message);
    }
};

}  // namespace trevask::execution::service::testing
